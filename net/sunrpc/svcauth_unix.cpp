// The Unix caches: "auth.unix.ip" maps a client class and an address to a
// client domain, "auth.unix.gid" a user to its groups; both are answered
// by a daemon through their channel files. And the set_client step that
// consults them for AUTH_NULL and AUTH_UNIX callers.
#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/inet.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/netns.h>
#include <ulvek/sunrpc/svc.h>
#include <ulvek/sunrpc/svcauth.h>

namespace {

// ip_map_hash shifts by a literal 24, which is 32 - 8, so that shift has to change along with this
// value.
constexpr int IP_HASH_BITS = 8;
constexpr int GID_HASH_BITS = 8;
constexpr u32 K = 0x9E370001u;

// The struct wrapper lets an address be copied by plain assignment, as ip_map_init does.
struct in6_bytes {
    u8 b[16];
};

// Class name and address form the key. The domain is the content: it means something only when
// CE_VALID is set and CE_NEGATIVE is not, and the entry then owns a reference to it.
struct ip_map {
    cache_entry_head head;
    char class_name[8];
    in6_bytes address;
    auth_domain* domain;
};

// Keyed by uid alone. As in ip_map, groups counts only in a valid, non-negative entry, which owns
// a reference to the list.
struct unix_gid {
    cache_entry_head head;
    u32 uid;
    group_info* groups;
};

using unix_caches = sunrpc_net;
unix_caches* caches_of(net* ns) { return sunrpc_net_of(ns); }

ip_map* ip_of(cache_entry_head* h) { return container_of(h, ip_map, head); }
unix_gid* gid_of(cache_entry_head* h) { return container_of(h, unix_gid, head); }

// True for ten zero bytes followed by two 0xff bytes, the form set_v4_mapped writes. The last four
// bytes are then the IPv4 address.
bool is_v4_mapped(const in6_bytes& a) {
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a.b, prefix, 12) == 0;
}

// v4 is in network byte order and is copied as it lies in memory, so no conversion may be done
// before the call.
void set_v4_mapped(in6_bytes* a, u32 v4) {
    memset(a->b, 0, 10);
    a->b[10] = a->b[11] = 0xff;
    memcpy(a->b + 12, &v4, 4);
}

// Both halves are 8-bit values, so their XOR stays within the 256 buckets. Lookup and update must
// both use this hash, or an entry would be sought in the wrong chain.
int ip_map_hash(const char* cls, const in6_bytes& a) {
    u32 w[4];
    memcpy(w, a.b, 16);
    return static_cast<int>(name_hash(cls, IP_HASH_BITS) ^ (((w[0] ^ w[1] ^ w[2] ^ w[3]) * K) >> 24));
}

// The multiplication wraps at 32 bits and the top 8 bits are kept: uid 1 gives 0x9E370001 and
// bucket 158, uid 2 gives 0x3C6E0002 and bucket 60.
int gid_hash(u32 uid) { return static_cast<int>((uid * K) >> (32 - GID_HASH_BITS)); }

// ---- auth.unix.ip ----

void ip_map_put(kref* k) {
    cache_entry_head* h = container_of(k, cache_entry_head, ref_count);
    ip_map* im = ip_of(h);
    if (test_bit(CE_VALID, &h->entry_flags) && !test_bit(CE_NEGATIVE, &h->entry_flags) && im->domain)
        auth_domain_put(im->domain);
    kfree(im);
}

int ip_map_match(cache_entry_head* a, cache_entry_head* b) {
    ip_map* x = ip_of(a);
    ip_map* y = ip_of(b);
    return strcmp(x->class_name, y->class_name) == 0 && memcmp(&x->address, &y->address, 16) == 0;
}

// Copies only the key; the content arrives later through ip_map_update.
void ip_map_init(cache_entry_head* n, cache_entry_head* k) {
    strcpy(ip_of(n)->class_name, ip_of(k)->class_name);
    ip_of(n)->address = ip_of(k)->address;
}

// Takes a reference for the new entry, since the source keeps and later drops its own. The domain
// must not be null, so this cannot serve negative content.
void ip_map_update(cache_entry_head* n, cache_entry_head* c) {
    auth_domain* d = ip_of(c)->domain;
    kref_get(&d->refs);
    ip_of(n)->domain = d;
}

// The zeroed memory leaves domain null and the flags clear, so ip_map_put can free an entry that
// was never filled in.
cache_entry_head* ip_map_alloc() {
    auto* i = static_cast<ip_map*>(kzalloc(sizeof(ip_map), GFP_KERNEL));
    return i ? &i->head : nullptr;
}

void format_address(char* buf, size_t n, const in6_bytes& a) {
    if (is_v4_mapped(a))
        snprintf(buf, n, "%pI4", a.b + 12);
    else
        snprintf(buf, n, "%pI6", a.b);
}

// Writes the question for the daemon, class and address. The separator after the last word is
// overwritten with the newline that ends the request.
void ip_map_request(cache_detail*, cache_entry_head* h, char** bpp, int* blen) {
    ip_map* im = ip_of(h);
    char text[48];
    format_address(text, sizeof text, im->address);
    qword_add(bpp, blen, im->class_name);
    qword_add(bpp, blen, text);
    (*bpp)[-1] = '\n';
}

// The key lives on the stack and serves only for comparison and copying. cls must fit in 8 bytes
// with its terminator. The result carries a reference that the caller has to pass on or drop.
ip_map* __ip_map_lookup(cache_detail* cd, const char* cls, const in6_bytes& addr) {
    ip_map key = {};
    strcpy(key.class_name, cls);
    key.address = addr;
    cache_entry_head* h = sunrpc_cache_lookup(cd, &key.head, ip_map_hash(cls, addr));
    return h ? ip_of(h) : nullptr;
}

// Gives the entry its answer through a scratch entry on the stack. The caller keeps its own
// reference to udom, as ip_map_update takes another for the cache.
int __ip_map_update(cache_detail* cd, ip_map* ipm, auth_domain* udom, s32 expiry) {
    ip_map ip = {};
    ip.domain = udom;
    ip.head.entry_flags = 0;
    // No domain is an answer too: it records that this address is known to have none, which
    // svcauth_unix_set_client turns into a denial.
    if (!udom) set_bit(CE_NEGATIVE, &ip.head.entry_flags);
    ip.head.expiry = expiry;
    cache_entry_head* ch = sunrpc_cache_update(cd, &ip.head, &ipm->head, ip_map_hash(ipm->class_name, ipm->address));
    if (!ch) return -ENOMEM;
    cache_put(ch, cd);
    return 0;
}

// A word as an IPv4 or IPv6 address; false when it is neither.
bool parse_address(const char* text, in6_bytes* out) {
    int len = static_cast<int>(strlen(text));
    const char* end;
    u8 v4[4];
    // Requiring the parse to stop at the end of the text rejects a valid address with something
    // trailing it.
    if (in4_pton(text, len, v4, -1, &end) && end == text + len) {
        u32 w;
        memcpy(&w, v4, 4);
        set_v4_mapped(out, w);
        return true;
    }
    // An IPv6 scope ("%...") is ignored.
    int plen = len;
    for (int i = 0; i < len; i++)
        if (text[i] == '%') {
            plen = i;
            break;
        }
    // Only the part before the scope is parsed and has to be used up: for "::1%lo" plen is 3.
    if (in6_pton(text, plen, out->b, -1, &end) && end == text + plen) return true;
    return false;
}

// Handles one line from the daemon: class, address, expiry and an optional domain name. The line
// must end in a newline, which is replaced by the terminator the word readers need.
int ip_map_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    mesg[mlen - 1] = 0;
    char cls[8];
    int len = qword_get(&mesg, cls, sizeof cls);
    if (len <= 0) return -EINVAL;
    char buf[50];
    len = qword_get(&mesg, buf, sizeof buf);
    if (len <= 0) return -EINVAL;
    in6_bytes addr;
    if (!parse_address(buf, &addr)) return -EINVAL;
    s32 expiry = read_expiry_word(&mesg);
    // Zero is the reader's failure value, so it can't be used as an expiry time.
    if (!expiry) return -EINVAL;
    len = qword_get(&mesg, buf, sizeof buf);
    if (len < 0) return -EINVAL;
    auth_domain* dom = nullptr;
    // An empty or absent name leaves dom null, and the entry becomes negative.
    if (len) {
        dom = unix_domain_find(buf);
        if (!dom) return -ENOENT;
    }
    ip_map* ipm = __ip_map_lookup(cd, cls, addr);
    int err = ipm ? __ip_map_update(cd, ipm, dom, expiry) : -ENOMEM;
    // Drops the reference from unix_domain_find whether or not the update worked; a filled entry
    // has its own.
    if (dom) auth_domain_put(dom);
    cache_flush();
    return err;
}

// Called with a null entry to print the heading. The domain is read only from valid, positive
// entries, as in any other it may be null.
int ip_map_show(seq_file* m, cache_detail*, cache_entry_head* h) {
    if (!h) {
        seq_puts(m, "#class IP domain\n");
        return 0;
    }
    ip_map* im = ip_of(h);
    const char* dom = "-no-domain-";
    if (test_bit(CE_VALID, &h->entry_flags) && !test_bit(CE_NEGATIVE, &h->entry_flags)) dom = im->domain->name;
    char text[48];
    format_address(text, sizeof text, im->address);
    seq_printf(m, "%s %s %s\n", im->class_name, text, dom);
    return 0;
}

// ---- auth.unix.gid ----

void unix_gid_put(kref* k) {
    cache_entry_head* h = container_of(k, cache_entry_head, ref_count);
    unix_gid* ug = gid_of(h);
    if (test_bit(CE_VALID, &h->entry_flags) && !test_bit(CE_NEGATIVE, &h->entry_flags) && ug->groups)
        put_group_info(ug->groups);
    kfree(ug);
}

int unix_gid_match(cache_entry_head* a, cache_entry_head* b) { return gid_of(a)->uid == gid_of(b)->uid; }
void unix_gid_init(cache_entry_head* n, cache_entry_head* k) { gid_of(n)->uid = gid_of(k)->uid; }
// The entry and the source share one group list, each with its own reference, so the list must not
// be changed after this.
void unix_gid_update(cache_entry_head* n, cache_entry_head* c) {
    get_group_info(gid_of(c)->groups);
    gid_of(n)->groups = gid_of(c)->groups;
}
cache_entry_head* unix_gid_alloc() {
    auto* g = static_cast<unix_gid*>(kzalloc(sizeof(unix_gid), GFP_KERNEL));
    return g ? &g->head : nullptr;
}

// The question is just the uid in decimal, at most ten digits, and the last separator becomes the
// newline.
void unix_gid_request(cache_detail*, cache_entry_head* h, char** bpp, int* blen) {
    char tuid[20];
    snprintf(tuid, sizeof tuid, "%u", gid_of(h)->uid);
    qword_add(bpp, blen, tuid);
    (*bpp)[-1] = '\n';
}

// Returns the entry with a reference, creating an empty one if needed; it may still lack an
// answer, so cache_check must come before groups is read.
unix_gid* unix_gid_lookup(cache_detail* cd, u32 uid) {
    unix_gid key = {};
    key.uid = uid;
    cache_entry_head* h = sunrpc_cache_lookup(cd, &key.head, gid_hash(uid));
    return h ? gid_of(h) : nullptr;
}

// Handles one line from the daemon: uid, expiry, group count and then that many gids, as in "1000
// <expiry> 2 10 20". Nothing reaches the cache until the whole list has been read.
int unix_gid_parse(cache_detail* cd, char* mesg, int mlen) {
    if (mlen < 1 || mesg[mlen - 1] != '\n') return -EINVAL;
    mesg[mlen - 1] = 0;
    int id;
    if (read_int_word(&mesg, &id)) return -EINVAL;
    u32 uid = static_cast<u32>(id);
    s32 expiry = read_expiry_word(&mesg);
    if (!expiry) return -EINVAL;
    int gids;
    // The bound limits how much memory a single line can make groups_alloc ask for.
    if (read_int_word(&mesg, &gids) || gids < 0 || gids > 8192) return -EINVAL;
    group_info* gi = groups_alloc(gids);
    if (!gi) return -ENOMEM;
    int err = 0;
    for (int i = 0; i < gids; i++) {
        int gid;
        // -1 would become 0xffffffff, the value used elsewhere for no group, so it is refused.
        // Leaving through out frees the partly filled list.
        if (read_int_word(&mesg, &gid) || gid == -1) {
            err = -EINVAL;
            goto out;
        }
        gi->gid[i] = static_cast<u32>(gid);
    }
    {
        unix_gid* ug = unix_gid_lookup(cd, uid);
        if (!ug) {
            err = -ENOMEM;
            goto out;
        }
        // Lives on the stack and never goes through unix_gid_put, so it borrows gi instead of
        // owning a reference.
        unix_gid scratch = {};
        scratch.uid = uid;
        scratch.groups = gi;
        scratch.head.expiry = expiry;
        cache_entry_head* ch = sunrpc_cache_update(cd, &scratch.head, &ug->head, gid_hash(uid));
        if (!ch)
            err = -ENOMEM;
        else
            cache_put(ch, cd);
    }
out:
    // Drops the reference from groups_alloc on success and failure alike; a cache entry that took
    // the list holds its own.
    put_group_info(gi);
    return err;
}

int unix_gid_show(seq_file* m, cache_detail*, cache_entry_head* h) {
    if (!h) {
        seq_puts(m, "#uid cnt: gids...\n");
        return 0;
    }
    unix_gid* ug = gid_of(h);
    bool valid = test_bit(CE_VALID, &h->entry_flags) && !test_bit(CE_NEGATIVE, &h->entry_flags);
    // Entries without a positive answer print a count of 0, so groups is not touched for them.
    int n = valid ? ug->groups->ngroups : 0;
    seq_printf(m, "%u %d:", ug->uid == ~0u ? OVERFLOW_ID : ug->uid, n);
    for (int i = 0; i < n; i++) {
        u32 g = ug->groups->gid[i];
        seq_printf(m, " %d", g == ~0u ? static_cast<int>(OVERFLOW_ID) : static_cast<int>(g));
    }
    seq_puts(m, "\n");
    return 0;
}

constinit const cache_detail ip_map_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << IP_HASH_BITS,
    .cache_name = "auth.unix.ip",
    .put = ip_map_put,
    .request = ip_map_request,
    .parse = ip_map_parse,
    .show = ip_map_show,
    .alloc = ip_map_alloc,
    .match = ip_map_match,
    .init = ip_map_init,
    .update = ip_map_update,
};

constinit const cache_detail unix_gid_cache_template = {
    .owner = nullptr,
    .bucket_count = 1 << GID_HASH_BITS,
    .cache_name = "auth.unix.gid",
    .put = unix_gid_put,
    .request = unix_gid_request,
    .parse = unix_gid_parse,
    .show = unix_gid_show,
    .alloc = unix_gid_alloc,
    .match = unix_gid_match,
    .init = unix_gid_init,
    .update = unix_gid_update,
};

// Sets the slot only after registration has succeeded, so a cache visible through it is fully set
// up; a failed registration destroys the cache again.
int cache_create(net* ns, const cache_detail* tmpl, cache_detail** slot) {
    cache_detail* cd = cache_create_net(tmpl, ns);
    if (IS_ERR(cd)) return PTR_ERR(cd);
    int err = cache_register_net(cd, ns);
    if (err) {
        cache_destroy_net(cd, ns);
        return err;
    }
    *slot = cd;
    return 0;
}

// An empty slot is accepted, so this may follow a failed or missing create. The slot is cleared
// first, so that svcauth_unix_set_client finds no cache and denies; then entries are purged before
// the cache itself goes.
void cache_destroy(net* ns, cache_detail** slot) {
    cache_detail* cd = *slot;
    if (!cd) return;
    *slot = nullptr;
    cache_purge(cd);
    cache_unregister_net(cd, ns);
    cache_destroy_net(cd, ns);
}

// The caller's address as an IPv6 address (IPv4 mapped).
void caller_address(svc_rqst* rqstp, in6_bytes* out) {
    const sockaddr* sa = svc_addr_of(rqstp);
    if (sa->sa_family == AF_INET6)
        memcpy(out->b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    else
        set_v4_mapped(out, reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// The address entry cached on a connection, while it is still good.
ip_map* ip_map_cached_get(svc_xprt* xprt, cache_detail* cd) {
    if (!test_bit(XF_CACHES_AUTH, &xprt->state_bits)) return nullptr;
    spin_lock(&xprt->xlock);
    cache_entry_head* h = xprt->auth_cache_entry;
    if (h) {
        if (cache_is_expired(cd, h)) {
            // Replaced when it expires or the cache is flushed.
            xprt->auth_cache_entry = nullptr;
            // The slot is emptied under the lock, so only one thread drops the connection's
            // reference, and the put itself happens after unlocking.
            spin_unlock(&xprt->xlock);
            cache_put(h, cd);
            return nullptr;
        }
        // Must happen before unlocking, otherwise another thread could find the entry expired and
        // drop the last reference.
        cache_get(h);
    }
    spin_unlock(&xprt->xlock);
    return h ? ip_of(h) : nullptr;
}

// Consumes the caller's reference either way: it moves into an empty slot, or is dropped when the
// slot is taken or the connection does not cache.
void ip_map_cached_put(svc_xprt* xprt, ip_map* ipm, cache_detail* cd) {
    if (test_bit(XF_CACHES_AUTH, &xprt->state_bits)) {
        spin_lock(&xprt->xlock);
        if (!xprt->auth_cache_entry) {
            xprt->auth_cache_entry = &ipm->head;  // the reference passes to the connection
            ipm = nullptr;
        }
        spin_unlock(&xprt->xlock);
    }
    if (ipm) cache_put(&ipm->head, cd);
}

}  // namespace

int ip_map_cache_create(net* ns) { return cache_create(ns, &ip_map_cache_template, &caches_of(ns)->ip_map_cache); }
void ip_map_cache_destroy(net* ns) { cache_destroy(ns, &caches_of(ns)->ip_map_cache); }
int unix_gid_cache_create(net* ns) {
    return cache_create(ns, &unix_gid_cache_template, &caches_of(ns)->unix_gid_cache);
}
void unix_gid_cache_destroy(net* ns) { cache_destroy(ns, &caches_of(ns)->unix_gid_cache); }

void svcauth_unix_purge(net* ns) {
    if (cache_detail* cd = caches_of(ns)->ip_map_cache) cache_purge(cd);
}
EXPORT_SYMBOL(svcauth_unix_purge);

// Drops the reference the connection got in ip_map_cached_put. It does not take xlock, so no
// request may still be using the slot.
void svcauth_unix_info_release(svc_xprt* xprt) {
    cache_entry_head* h = xprt->auth_cache_entry;
    if (!h) return;
    xprt->auth_cache_entry = nullptr;
    cache_put(h, caches_of(xprt->ns)->ip_map_cache);
}

// Decides which client domain the caller belongs to, then which groups the user has. It runs after
// accept, whose uid it needs. The references it stores in the request are dropped by
// svcauth_unix_release.
int svcauth_unix_set_client(svc_rqst* rqstp) {
    net* ns = rqstp->transport->ns;
    unix_caches* uc = caches_of(ns);
    in6_bytes addr;
    caller_address(rqstp, &addr);
    rqstp->client = nullptr;
    if (rqstp->proc_number == 0) return VERDICT_OK;  // the NULL procedure needs no client
    if (!uc->ip_map_cache || !uc->unix_gid_cache) return VERDICT_DENIED;

    ip_map* ipm = ip_map_cached_get(rqstp->transport, uc->ip_map_cache);
    bool cached = ipm != nullptr;
    if (!ipm) ipm = __ip_map_lookup(uc->ip_map_cache, rqstp->server->program->class_name, addr);
    if (!ipm) return VERDICT_DENIED;
    // Zero means a usable answer. The cache handle lets a request be put aside while the daemon is
    // asked, and the failure cases return without touching the entry again.
    switch (cache_check(uc->ip_map_cache, &ipm->head, &rqstp->cache_handle.w)) {
    case 0:
        break;
    case -EAGAIN:
        return VERDICT_DROP;
    case -ETIMEDOUT:
        return VERDICT_CLOSE;
    default:
        return VERDICT_DENIED;  // negative: no domain for this caller
    }
    rqstp->client = ipm->domain;
    // The request needs its own reference, because the address entry and its domain may go away
    // while the request is still running.
    kref_get(&rqstp->client->refs);
    // An entry that came from the connection is already stored there, so only the extra reference
    // is dropped; a fresh one is offered to the connection.
    if (cached)
        cache_put(&ipm->head, uc->ip_map_cache);
    else
        ip_map_cached_put(rqstp->transport, ipm, uc->ip_map_cache);

    // Supplementary groups from the daemon, when it knows the user.
    unix_gid* ug = unix_gid_lookup(uc->unix_gid_cache, rqstp->cred.uid);
    // A failed allocation drops the request without a reply; the client reference already taken
    // stays with the request for release.
    if (!ug) return VERDICT_DROP;
    switch (cache_check(uc->unix_gid_cache, &ug->head, &rqstp->cache_handle.w)) {
    case -ENOENT:
        return VERDICT_OK;  // the credential's own groups stay
    case 0:
        // The daemon's list replaces the one sent in the credential. The old reference goes first,
        // which is harmless even for the same list because ug still holds one until the cache_put
        // below.
        if (rqstp->cred.groups) put_group_info(rqstp->cred.groups);
        get_group_info(ug->groups);
        rqstp->cred.groups = ug->groups;
        cache_put(&ug->head, uc->unix_gid_cache);
        return VERDICT_OK;
    case -ETIMEDOUT:
        return VERDICT_CLOSE;
    default:
        return VERDICT_DROP;
    }
}
