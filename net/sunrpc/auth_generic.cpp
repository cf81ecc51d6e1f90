// Generic credentials: a flavour-independent record of the calling
// identity that long-lived objects keep, turned into a credential of the
// client's own flavour when a task runs.
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/sunrpc/clnt.h>

extern "C" {
// Stores uid, gid and groups, or a machine principal, as credentials of one static instance that
// has no marshalling of its own. The rpc_lookup functions fill an identity and search that
// instance's cache, which calls back into the match and create functions here. At bind time the
// stored identity goes to the client's own flavour, whose credential carries the call. News of an
// expiring key returns through key_flags in the stored identity.
extern const rpc_auth_ops generic_auth_ops;
}
extern const rpc_cred_ops generic_credops;
extern rpc_auth generic_auth;

namespace {

struct generic_credential {
    rpc_cred head;
    auth_identity id;
};

generic_credential* to_generic(rpc_cred* c) { return container_of(c, generic_credential, head); }

rpc_cred* generic_lookup_cred(rpc_auth*, auth_identity* id, int flags) {
    return rpcauth_lookup_credcache(&generic_auth, id, flags);
}

rpc_cred* generic_create_cred(rpc_auth* auth, auth_identity* id, int) {
    auto* g = static_cast<generic_credential*>(kmalloc(sizeof(generic_credential), GFP_KERNEL));
    if (!g) return static_cast<rpc_cred*>(ERR_PTR(-ENOMEM));
    rpcauth_init_cred(&g->head, id, auth, &generic_credops);
    // kmalloc leaves the flags undefined and rpcauth_init_cred does not set them. Without CRED_NEW
    // the lookup skips init, and being up to date lets the last put park the credential.
    g->head.cred_flags = 1UL << CRED_UPTODATE;
    // This copies pointers: the group list gets its own reference below, while the principal
    // string must outlive the credential.
    g->id = *id;
    g->id.key_flags = 0;
    if (g->id.groups) get_group_info(g->id.groups);
    return &g->head;
}

// Runs after a grace period, because generic_match may still be reading the group list under RCU.
void free_rcu(rcu_callback* head) {
    generic_credential* g = to_generic(container_of(head, rpc_cred, rcu));
    if (g->id.groups) put_group_info(g->id.groups);
    kfree(g);
}

void generic_destroy_cred(rpc_cred* cred) { call_rcu(&cred->rcu, free_rcu); }

int generic_match(auth_identity* id, rpc_cred* cred, int) {
    generic_credential* g = to_generic(cred);
    // Principals compare by address, so equal text at two addresses gives two credentials.
    if (id->machine_cred)
        return g->id.machine_cred && g->id.principal == id->principal && g->id.uid == id->uid &&
               g->id.gid == id->gid;
    if (g->id.uid != id->uid || g->id.gid != id->gid || g->id.machine_cred) return 0;
    if (g->id.groups == id->groups) return 1;
    // Separate group lists match when they hold the same gids in the same order; a null list
    // counts as empty.
    const int n = g->id.groups ? g->id.groups->ngroups : 0;
    const int m = id->groups ? id->groups->ngroups : 0;
    if (n != m) return 0;
    for (int i = 0; i < n; i++)
        if (g->id.groups->gid[i] != id->groups->gid[i]) return 0;
    return 1;
}

rpc_cred* generic_bind_cred(rpc_task* task, rpc_cred* cred, int flags) {
    rpc_auth* auth = task->client->auth;
    return auth->ops->lookup_cred(auth, &to_generic(cred)->id, flags);
}

// The outcome goes into the flags. A key about to expire still returns 0, and -EACCES means the
// flavour's lookup failed.
int generic_key_timeout(rpc_auth* auth, rpc_cred* cred) {
    generic_credential* g = to_generic(cred);
    // Both flags skip the lookup: the flavour has no expiry test, or the last test found time
    // left. In the second case gss_match takes over the watch and swaps the flag when time runs
    // short.
    if (test_bit(KEY_NO_TIMEOUT_OP, &g->id.key_flags) || test_bit(KEY_NOTIFY_TIMEOUT, &g->id.key_flags))
        return 0;
    rpc_cred* tcred = auth->ops->lookup_cred(auth, &g->id, 0);
    if (IS_ERR(tcred)) return -EACCES;
    if (!tcred->ops->key_timeout) {
        set_bit(KEY_NO_TIMEOUT_OP, &g->id.key_flags);
    } else if (tcred->ops->key_timeout(tcred)) {
        set_bit(KEY_EXPIRE_SOON, &g->id.key_flags);
    } else {
        clear_bit(KEY_EXPIRE_SOON, &g->id.key_flags);
        set_bit(KEY_NOTIFY_TIMEOUT, &g->id.key_flags);
    }
    put_rpccred(tcred);
    return 0;
}

bool generic_key_to_expire(rpc_cred* cred) {
    get_rpccred(cred);
    const bool soon = test_bit(KEY_EXPIRE_SOON, &to_generic(cred)->id.key_flags);
    put_rpccred(cred);
    return soon;
}

rpc_cred* lookup_current(int flags) {
    const cred* c = current_cred();
    auth_identity id = {};
    id.uid = c->fsuid;
    id.gid = c->fsgid;
    id.groups = c->group_info;
    return generic_auth.ops->lookup_cred(&generic_auth, &id, flags);
}

}  // namespace

const rpc_cred_ops generic_credops = {
    "Generic cred", nullptr, generic_destroy_cred, generic_match, generic_bind_cred, nullptr, nullptr,
    nullptr,        nullptr, nullptr,              nullptr,       generic_key_to_expire, nullptr,
};

extern "C" {

const rpc_auth_ops generic_auth_ops = {
    nullptr, RPC_AUTH_NULL, "Generic", nullptr, nullptr, generic_lookup_cred,
    generic_create_cred, nullptr, nullptr, nullptr, generic_key_timeout,
};

rpc_cred* rpc_lookup_cred() { return lookup_current(0); }
EXPORT_SYMBOL(rpc_lookup_cred);

// Takes no reference, so the caller must be in an RCU read section; a miss gives -ECHILD.
rpc_cred* rpc_lookup_cred_nonblock() { return lookup_current(LOOKUP_RCU); }
EXPORT_SYMBOL(rpc_lookup_cred_nonblock);

rpc_cred* rpc_lookup_machine_cred(const char* service_name) {
    auth_identity id = {};
    id.principal = service_name;
    id.machine_cred = 1;
    return generic_auth.ops->lookup_cred(&generic_auth, &id, 0);
}
EXPORT_SYMBOL(rpc_lookup_machine_cred);

// Must succeed before the first lookup, which dereferences the cache it attaches.
int rpc_init_generic_auth() { return rpcauth_init_credcache(&generic_auth); }
void rpc_destroy_generic_auth() { rpcauth_destroy_credcache(&generic_auth); }

}  // extern "C"

rpc_auth generic_auth = {0, 0, 0, 0, &generic_auth_ops, 0, {0}, nullptr};
