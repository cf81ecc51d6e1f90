// Server authentication: the flavour table, AUTH_NULL and AUTH_UNIX
// credentials, and the table of named client domains.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/module.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

namespace {

// The 64 chains (2^6) match the six bits that auth_domain_lookup asks name_hash for, so a bucket
// index stays within 0 to 63.
constexpr unsigned DOMAIN_HASH_BITS = 6;

constinit DEFINE_SPINLOCK(authtab_lock);  // guards: authtab
// Indexed by flavour number; a null slot means that flavour is refused. The two built-in entries
// have a null owner, so no module is pinned while they are in use.
constinit const svc_auth_ops* authtab[RPC_AUTH_MAXFLAVOR] = {&svcauth_null, &svcauth_unix};

// The table holds no reference of its own. A domain stays listed while somebody counts it, and
// auth_domain_put unlinks it together with the last count.
constinit hash_list_head auth_domain_table[1u << DOMAIN_HASH_BITS];
constinit DEFINE_SPINLOCK(auth_domain_lock);  // guards: auth_domain_table

// Overwrites the pointers without dropping references, so the request must own none at this point.
// Both accept methods call it before their first failure return, so svcauth_unix_release finds
// null instead of leftovers.
void svc_clear_cred(svc_rqst* rqstp) {
    rqstp->cred.groups = nullptr;
    rqstp->cred.principal = nullptr;
    rqstp->client = nullptr;
}

// The AUTH_NULL verifier of the reply.
void put_null_verifier(svc_rqst* rqstp) {
    svc_putnl(&rqstp->res.head_seg, RPC_AUTH_NULL);
    svc_putnl(&rqstp->res.head_seg, 0);
}

// svc_authenticate has already consumed the flavour word. Three words must remain, 12 bytes in
// all: credential length, verifier flavour and verifier length, with both lengths zero.
int svcauth_null_accept(svc_rqst* rqstp, xdr_word* authp) {
    kvec* argv = &rqstp->arg.head_seg;
    svc_clear_cred(rqstp);
    if (argv->iov_len < 3 * 4) return VERDICT_GARBAGE;
    if (svc_getnl(argv) != 0) {
        *authp = cpu_to_be32(RPC_AUTH_BADCRED);
        return VERDICT_DENIED;
    }
    if (svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) {
        *authp = cpu_to_be32(RPC_AUTH_BADVERF);
        return VERDICT_DENIED;
    }
    // AUTH_NULL names no user, so both ids become 0xffffffff. svcauth_unix_set_client still uses
    // this uid as its key for the group lookup.
    rqstp->cred.uid = ~0u;
    rqstp->cred.gid = ~0u;
    rqstp->cred.groups = groups_alloc(0);
    if (!rqstp->cred.groups) return VERDICT_CLOSE;
    put_null_verifier(rqstp);
    rqstp->cred.flavour = RPC_AUTH_NULL;
    return VERDICT_OK;
}

int svcauth_unix_accept(svc_rqst* rqstp, xdr_word* authp) {
    kvec* argv = &rqstp->arg.head_seg;
    svc_clear_cred(rqstp);
    // left counts the bytes not yet claimed by a check, and runs ahead of the reads. A 5-byte
    // machine name takes 2 words, so with 3 groups the checks claim 12, then 4 * (2 + 3) = 20,
    // then 4 * (3 + 2) = 20 bytes: 52 in total.
    long left = static_cast<long>(argv->iov_len) - 3 * 4;
    if (left < 0) return VERDICT_GARBAGE;
    svc_getnl(argv);  // credential length
    svc_getnl(argv);  // stamp
    u32 slen = svc_getnl(argv);
    // Checked before rounding up to words, so a huge length cannot wrap in XDR_QUADLEN and pass as
    // a small one.
    if (slen > 256) goto badcred;
    {
        u32 words = XDR_QUADLEN(slen);
        left -= 4 * (static_cast<long>(words) + 3);
        if (left < 0) goto badcred;
        argv->iov_base = static_cast<xdr_word*>(argv->iov_base) + words;
        argv->iov_len -= words * 4;
        rqstp->cred.uid = svc_getnl(argv);
        rqstp->cred.gid = svc_getnl(argv);
        u32 count = svc_getnl(argv);
        // The 2 extra words are the verifier's flavour and length, so the reads after the group
        // list need no check of their own.
        if (count > UNX_NGROUPS || left - 4 * (static_cast<long>(count) + 2) < 0) goto badcred;
        group_info* gi = groups_alloc(static_cast<int>(count));
        if (!gi) return VERDICT_CLOSE;
        for (u32 i = 0; i < count; i++) gi->gid[i] = svc_getnl(argv);
        // Stored before the verifier is checked, so that a denial leaves the list where
        // svcauth_unix_release will drop it.
        rqstp->cred.groups = gi;
        if (svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) {
            *authp = cpu_to_be32(RPC_AUTH_BADVERF);
            return VERDICT_DENIED;
        }
    }
    put_null_verifier(rqstp);
    rqstp->cred.flavour = RPC_AUTH_UNIX;
    return VERDICT_OK;
badcred:
    *authp = cpu_to_be32(RPC_AUTH_BADCRED);
    return VERDICT_DENIED;
}

// Undoes both accept and set_client. Each pointer is cleared after its put, so a second call drops
// nothing twice, and a request that failed half way is handled too.
int svcauth_unix_release(svc_rqst* rqstp) {
    if (rqstp->client) auth_domain_put(rqstp->client);
    rqstp->client = nullptr;
    if (rqstp->cred.groups) put_group_info(rqstp->cred.groups);
    rqstp->cred.groups = nullptr;
    return 0;
}

void svcauth_unix_domain_release(auth_domain* dom) {
    kfree(dom->name);
    kfree(dom);
}

}  // namespace

int svcauth_unix_set_client(svc_rqst* rqstp);

constinit const svc_auth_ops svcauth_null = {
    .name = "null",
    .owner = nullptr,
    .flavour_number = RPC_AUTH_NULL,
    .accept = svcauth_null_accept,
    .release = svcauth_unix_release,
    .domain_release = nullptr,
    .set_client = svcauth_unix_set_client,
};

constinit const svc_auth_ops svcauth_unix = {
    .name = "unix",
    .owner = nullptr,
    .flavour_number = RPC_AUTH_UNIX,
    .accept = svcauth_unix_accept,
    .release = svcauth_unix_release,
    .domain_release = svcauth_unix_domain_release,
    .set_client = svcauth_unix_set_client,
};

// Reads the credential flavour and leaves the rest of the header to that flavour's accept. Once
// accept has run, whatever its verdict, svc_authorise must follow to drop the credential and the
// module reference.
int svc_authenticate(svc_rqst* rqstp, xdr_word* authp) {
    *authp = cpu_to_be32(RPC_AUTH_OK);
    u32 flavor = svc_getnl(&rqstp->arg.head_seg);
    spin_lock(&authtab_lock);
    const svc_auth_ops* aops = flavor < RPC_AUTH_MAXFLAVOR ? authtab[flavor] : nullptr;
    // The module reference is taken under the lock, so the entry cannot be unregistered between
    // the table read and the pinning of its owner.
    if (!aops || !try_module_get(aops->owner)) {
        spin_unlock(&authtab_lock);
        *authp = cpu_to_be32(RPC_AUTH_BADCRED);
        return VERDICT_DENIED;
    }
    spin_unlock(&authtab_lock);
    rqstp->auth_slack = 0;
    rqstp->auth_ops = aops;
    return aops->accept(rqstp, authp);
}
EXPORT_SYMBOL(svc_authenticate);

int svc_set_client(svc_rqst* rqstp) { return rqstp->auth_ops->set_client(rqstp); }
EXPORT_SYMBOL(svc_set_client);

int svc_authorise(svc_rqst* rqstp) {
    const svc_auth_ops* aops = rqstp->auth_ops;
    int rv = 0;
    // Cleared first, so a repeated call does nothing and returns 0.
    rqstp->auth_ops = nullptr;
    if (aops) {
        rv = aops->release(rqstp);
        // Must come after release, whose code may live in the module being let go.
        module_put(aops->owner);
    }
    return rv;
}
EXPORT_SYMBOL(svc_authorise);

// The first registration of a flavour wins: a taken slot and a number out of range both give
// -EINVAL.
int svc_auth_register(u32 flavor, const svc_auth_ops* ops) {
    if (flavor >= RPC_AUTH_MAXFLAVOR) return -EINVAL;
    int rv = -EINVAL;
    spin_lock(&authtab_lock);
    if (!authtab[flavor]) {
        authtab[flavor] = ops;
        rv = 0;
    }
    spin_unlock(&authtab_lock);
    return rv;
}
EXPORT_SYMBOL(svc_auth_register);

// Only stops new requests from finding the flavour. Those already past svc_authenticate keep their
// own pointer and module reference.
void svc_auth_unregister(u32 flavor) {
    spin_lock(&authtab_lock);
    if (flavor < RPC_AUTH_MAXFLAVOR) authtab[flavor] = nullptr;
    spin_unlock(&authtab_lock);
}
EXPORT_SYMBOL(svc_auth_unregister);

// Mixes the name in four bytes at a time and returns the top bits of the product, so bits must be
// 1 to 32. For "a" the only word is 0x6101, the hash 0x75376101, and with 6 bits the bucket is 29.
unsigned name_hash(const char* name, int bits) {
    constexpr u32 K = 0x9E370001u;
    u32 hash = 0, word = 0;
    unsigned n = 0;
    for (; name[n]; n++) {
        word = (word << 8) | static_cast<u8>(name[n]);
        if ((n + 1) % 4 == 0) hash = (hash ^ word) * K;
    }
    // Adds the length below the last bytes, so that up to three left-over characters are counted
    // as well.
    word = (word << 8) | (n & 0xff);
    hash = (hash ^ word) * K;
    return hash >> (32 - bits);
}

// Returns the listed domain with a new reference, or lists n and returns it on the caller's own
// reference. With a null n it is a plain search. Search and insertion share one lock hold, so two
// threads cannot list the same name; n->name must equal name, which picks the chain.
auth_domain* auth_domain_lookup(const char* name, auth_domain* n) {
    hash_list_head* head = &auth_domain_table[name_hash(name, DOMAIN_HASH_BITS)];
    spin_lock(&auth_domain_lock);
    auth_domain* hp;
    hlist_for_each_entry(hp, head, hash_link) {
        if (strcmp(hp->name, name) == 0) {
            kref_get(&hp->refs);
            spin_unlock(&auth_domain_lock);
            return hp;
        }
    }
    if (n) hlist_add_head(&n->hash_link, head);
    spin_unlock(&auth_domain_lock);
    return n;
}
EXPORT_SYMBOL(auth_domain_lookup);

auth_domain* auth_domain_find(const char* name) { return auth_domain_lookup(name, nullptr); }
EXPORT_SYMBOL(auth_domain_find);

void auth_domain_put(auth_domain* dom) {
    // The last reference and the unlinking go together under the table lock.
    spin_lock(&auth_domain_lock);
    if (atomic_dec_and_test(&dom->refs.refcount)) {
        hlist_del(&dom->hash_link);
        spin_unlock(&auth_domain_lock);
        // Called after unlocking; the domain is already unlinked, so no lookup can reach it any
        // more.
        if (dom->flavour->domain_release) dom->flavour->domain_release(dom);
        return;
    }
    spin_unlock(&auth_domain_lock);
}
EXPORT_SYMBOL(auth_domain_put);

// Finds or creates a domain of the unix flavour and returns it with a reference. Null means no
// memory, or that the name belongs to another flavour.
auth_domain* unix_domain_find(const char* name) {
    auth_domain* rv = auth_domain_find(name);
    for (;;) {
        if (rv) {
            if (rv->flavour != &svcauth_unix) {
                auth_domain_put(rv);
                return nullptr;
            }
            return rv;
        }
        // Allocated before the table lock is taken, because GFP_KERNEL allocations may sleep.
        auto* n = static_cast<auth_domain*>(kmalloc(sizeof(auth_domain), GFP_KERNEL));
        if (!n) return nullptr;
        kref_init(&n->refs);
        n->name = kstrdup(name, GFP_KERNEL);
        if (!n->name) {
            kfree(n);
            return nullptr;
        }
        n->flavour = &svcauth_unix;
        rv = auth_domain_lookup(name, n);
        // The unused n was never linked, so it is freed directly; auth_domain_put would try to
        // unlink it. The next pass then checks the flavour of the domain that was found.
        if (rv != n) svcauth_unix_domain_release(n);  // another thread listed one first
        else return rv;
    }
}
EXPORT_SYMBOL(unix_domain_find);
