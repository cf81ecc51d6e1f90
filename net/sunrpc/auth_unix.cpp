// AUTH_NULL and AUTH_UNIX: one static instance each, shared by every
// client that uses the flavour.
#include <asm/bitops.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>

extern "C" {
extern const rpc_auth_ops authnull_ops;
extern const rpc_auth_ops authunix_ops;
}
extern const rpc_cred_ops unix_credops;
extern rpc_auth unix_auth;

namespace {

constexpr u32 NOGROUP = 0xffffffffu;

struct unix_credential {
    rpc_cred head;
    u32 gid;
    u32 groups[UNX_NGROUPS];
};

// AUTH_NULL

rpc_auth* nul_create(const auth_create_args*, rpc_clnt*) {
    atomic_inc(&null_auth.refcount);
    return &null_auth;
}
void nul_destroy(rpc_auth*) {}

rpc_cred* nul_lookup_cred(rpc_auth*, auth_identity*, int flags) {
    if (flags & LOOKUP_RCU) return &null_cred;
    return get_rpccred(&null_cred);
}

void nul_destroy_cred(rpc_cred*) {}
int nul_match(auth_identity*, rpc_cred*, int) { return 1; }

xdr_word* nul_marshal(rpc_task*, xdr_word* p) {
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

int nul_refresh(rpc_task* task) {
    set_bit(CRED_UPTODATE, &task->rqst->bound_cred->cred_flags);
    return 0;
}

xdr_word* nul_validate(rpc_task*, xdr_word* p) {
    const u32 flavor = be32_to_cpu(*p++);
    if (flavor != RPC_AUTH_NULL) {
        printk("RPC: bad verf flavor: %u\n", flavor);
        return static_cast<xdr_word*>(ERR_PTR(-EIO));
    }
    const u32 size = be32_to_cpu(*p++);
    if (size) {
        printk("RPC: bad verf size: %u\n", size);
        return static_cast<xdr_word*>(ERR_PTR(-EIO));
    }
    return p;
}

const rpc_cred_ops null_credops = {
    "AUTH_NULL", nullptr, nul_destroy_cred, nul_match, rpcauth_generic_bind_cred, nul_marshal,
    nul_refresh, nul_validate, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// AUTH_UNIX

rpc_auth* unx_create(const auth_create_args*, rpc_clnt*) {
    atomic_inc(&unix_auth.refcount);
    return &unix_auth;
}

void unx_destroy(rpc_auth* auth) { rpcauth_clear_credcache(auth->cred_cache); }

rpc_cred* unx_lookup_cred(rpc_auth* auth, auth_identity* id, int flags) {
    return rpcauth_lookup_credcache(auth, id, flags);
}

u32 group_count(const auth_identity* id) {
    if (!id->groups) return 0;
    const u32 n = static_cast<u32>(id->groups->ngroups);
    return n > UNX_NGROUPS ? UNX_NGROUPS : n;
}

rpc_cred* unx_create_cred(rpc_auth* auth, auth_identity* id, int) {
    auto* c = static_cast<unix_credential*>(kmalloc(sizeof(unix_credential), GFP_NOFS));
    if (!c) return static_cast<rpc_cred*>(ERR_PTR(-ENOMEM));
    rpcauth_init_cred(&c->head, id, auth, &unix_credops);
    c->head.cred_flags = 1UL << CRED_UPTODATE;
    c->gid = id->gid;
    const u32 n = group_count(id);
    for (u32 i = 0; i < n; i++) c->groups[i] = id->groups->gid[i];
    if (n < UNX_NGROUPS) c->groups[n] = NOGROUP;
    return &c->head;
}

void free_cred_rcu(rcu_callback* head) { kfree(container_of(head, rpc_cred, rcu)); }

void unx_destroy_cred(rpc_cred* cred) { call_rcu(&cred->rcu, free_cred_rcu); }

int unx_match(auth_identity* id, rpc_cred* rcred, int) {
    auto* c = container_of(rcred, unix_credential, head);
    if (c->head.uid != id->uid || c->gid != id->gid) return 0;
    const u32 n = group_count(id);
    for (u32 i = 0; i < n; i++)
        if (c->groups[i] != id->groups->gid[i]) return 0;
    return n == UNX_NGROUPS || c->groups[n] == NOGROUP;
}

xdr_word* unx_marshal(rpc_task* task, xdr_word* p) {
    rpc_clnt* clnt = task->client;
    auto* c = container_of(task->rqst->bound_cred, unix_credential, head);
    *p++ = cpu_to_be32(RPC_AUTH_UNIX);
    xdr_word* lenp = p++;
    const xdr_word* body = p;
    *p++ = cpu_to_be32(static_cast<u32>(jiffies / HZ));
    p = xdr_encode_opaque(p, clnt->nodename, static_cast<u32>(clnt->nodename_len));
    *p++ = cpu_to_be32(c->head.uid);
    *p++ = cpu_to_be32(c->gid);
    xdr_word* countp = p++;
    u32 n = 0;
    while (n < UNX_NGROUPS && c->groups[n] != NOGROUP) *p++ = cpu_to_be32(c->groups[n++]);
    *countp = cpu_to_be32(n);
    *lenp = cpu_to_be32(static_cast<u32>(reinterpret_cast<const u8*>(p) - reinterpret_cast<const u8*>(body)));
    *p++ = cpu_to_be32(RPC_AUTH_NULL);
    *p++ = 0;
    return p;
}

xdr_word* unx_validate(rpc_task* task, xdr_word* p) {
    const u32 flavor = be32_to_cpu(*p++);
    if (flavor != RPC_AUTH_NULL && flavor != RPC_AUTH_UNIX && flavor != RPC_AUTH_SHORT) {
        printk("RPC: bad verf flavor: %u\n", flavor);
        return static_cast<xdr_word*>(ERR_PTR(-EIO));
    }
    const u32 size = be32_to_cpu(*p++);
    if (size > RPC_MAX_AUTH_SIZE) {
        printk("RPC: giant verf size: %u\n", size);
        return static_cast<xdr_word*>(ERR_PTR(-EIO));
    }
    task->rqst->bound_cred->auth->reply_slack = XDR_QUADLEN(size) + 2;
    return p + XDR_QUADLEN(size);
}

}  // namespace

const rpc_cred_ops unix_credops = {
    "AUTH_UNIX", nullptr, unx_destroy_cred, unx_match, rpcauth_generic_bind_cred, unx_marshal,
    nul_refresh, unx_validate, nullptr, nullptr, nullptr, nullptr, nullptr,
};

extern "C" {

const rpc_auth_ops authnull_ops = {
    nullptr, RPC_AUTH_NULL, "NULL", nul_create, nul_destroy, nul_lookup_cred,
    nullptr, nullptr,       nullptr, nullptr,   nullptr,
};

const rpc_auth_ops authunix_ops = {
    nullptr, RPC_AUTH_UNIX, "UNIX", unx_create, unx_destroy, unx_lookup_cred,
    unx_create_cred, nullptr, nullptr, nullptr, nullptr,
};

int rpc_init_authunix() { return rpcauth_init_credcache(&unix_auth); }
void rpc_destroy_authunix() { rpcauth_destroy_credcache(&unix_auth); }

}  // extern "C"

rpc_auth null_auth = {4, 2, 0, 0, &authnull_ops, RPC_AUTH_NULL, {0}, nullptr};
rpc_cred null_cred = {{}, {&null_cred.lru_link, &null_cred.lru_link}, {}, &null_auth, &null_credops, 0,
                      1UL << CRED_UPTODATE, {1}, 0};
rpc_auth unix_auth = {29, 2, 0, 0, &authunix_ops, RPC_AUTH_UNIX, {0}, nullptr};
