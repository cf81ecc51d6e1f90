// Client authentication: flavour instances, cached credentials and the
// operations through which the call path binds, refreshes, encodes and
// checks them.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/sunrpc/msg_prot.h>
#include <ulvek/sunrpc/xdr.h>
#include <ulvek/types.h>

struct module;
struct group_info;
struct rpc_task;
struct rpc_clnt;
struct rpc_rqst;
struct rpc_auth;
struct rpc_cred;
struct rpcsec_gss_info;

// Encoders and decoders of procedure arguments and results.
using kxdreproc_t = void (*)(rpc_rqst* req, xdr_stream* xdr, const void* obj);
using kxdrdproc_t = int (*)(rpc_rqst* req, xdr_stream* xdr, void* obj);

// auth_identity.key_flags bits
constexpr unsigned KEY_NO_TIMEOUT_OP = 0;
constexpr unsigned KEY_EXPIRE_SOON = 1;
constexpr unsigned KEY_NOTIFY_TIMEOUT = 2;

struct auth_identity {
    u32 uid;
    u32 gid;
    group_info* groups;
    const char* principal;
    unsigned long key_flags;
    unsigned machine_cred : 1;
};

// rpc_cred.cred_flags bits
constexpr unsigned CRED_NEW = 0;
constexpr unsigned CRED_UPTODATE = 1;
constexpr unsigned CRED_HASHED = 2;
constexpr unsigned CRED_NEGATIVE = 3;

// Lookup flags
constexpr int LOOKUP_NEW = 0x1;
constexpr int LOOKUP_RCU = 0x2;

struct rpc_cred_ops;

struct rpc_cred {
    hash_list_link hash_link;
    list_link lru_link;
    rcu_callback rcu;
    rpc_auth* auth;
    const rpc_cred_ops* ops;
    unsigned long unused_since;
    unsigned long cred_flags;
    atomic_t refcount;
    u32 uid;
};

struct auth_create_args {
    u32 pseudoflavor;
    const char* target;
};

struct rpc_auth_ops {
    module* owner;
    u32 flavor;
    const char* name;
    rpc_auth* (*create)(const auth_create_args* args, rpc_clnt* clnt);
    void (*destroy)(rpc_auth* auth);
    rpc_cred* (*lookup_cred)(rpc_auth* auth, auth_identity* id, int flags);
    rpc_cred* (*create_cred)(rpc_auth* auth, auth_identity* id, int flags);
    int (*list_pseudoflavors)(u32* array, int size);
    u32 (*info2flavor)(rpcsec_gss_info* info);
    int (*flavor2info)(u32 pseudoflavor, rpcsec_gss_info* info);
    int (*key_timeout)(rpc_auth* auth, rpc_cred* cred);
};

struct rpc_cred_ops {
    const char* name;
    int (*init)(rpc_auth* auth, rpc_cred* cred);
    void (*destroy_cred)(rpc_cred* cred);
    int (*match)(auth_identity* id, rpc_cred* cred, int flags);
    rpc_cred* (*bind_cred)(rpc_task* task, rpc_cred* cred, int flags);
    xdr_word* (*marshal)(rpc_task* task, xdr_word* p);
    int (*refresh)(rpc_task* task);
    xdr_word* (*validate)(rpc_task* task, xdr_word* p);
    int (*wrap_req)(rpc_task* task, kxdreproc_t encode, void* rqstp, xdr_word* p, void* obj);
    int (*unwrap_resp)(rpc_task* task, kxdrdproc_t decode, void* rqstp, xdr_word* p, void* obj);
    int (*key_timeout)(rpc_cred* cred);
    bool (*key_to_expire)(rpc_cred* cred);
    char* (*stringify_acceptor)(rpc_cred* cred);
};

struct credential_cache {
    hash_list_head* buckets;
    u32 bucket_bits;
    spinlock_t lock;
};

struct rpc_auth {
    u32 call_slack;
    u32 reply_slack;
    u32 verifier_words;
    u32 auth_flags;
    const rpc_auth_ops* ops;
    u32 pseudoflavor;
    atomic_t refcount;
    credential_cache* cred_cache;
};

// The AUTH_NULL instance and its one credential, shared by every client.
extern rpc_auth null_auth;
extern rpc_cred null_cred;

extern "C" {
int rpcauth_register(const rpc_auth_ops* ops);
int rpcauth_unregister(const rpc_auth_ops* ops);
int rpcauth_list_flavors(u32* array, int size);
u32 rpcauth_get_pseudoflavor(u32 flavor, rpcsec_gss_info* info);
int rpcauth_get_gssinfo(u32 pseudoflavor, rpcsec_gss_info* info);

rpc_auth* rpcauth_create(const auth_create_args* args, rpc_clnt* clnt);
void rpcauth_release(rpc_auth* auth);
int rpcauth_init_credcache(rpc_auth* auth);
void rpcauth_destroy_credcache(rpc_auth* auth);
void rpcauth_clear_credcache(credential_cache* cache);

rpc_cred* rpcauth_lookup_credcache(rpc_auth* auth, auth_identity* id, int flags);
rpc_cred* rpcauth_lookupcred(rpc_auth* auth, int flags);
void rpcauth_init_cred(rpc_cred* cred, const auth_identity* id, rpc_auth* auth,
                       const rpc_cred_ops* ops);
rpc_cred* rpcauth_generic_bind_cred(rpc_task* task, rpc_cred* cred, int flags);
void put_rpccred(rpc_cred* cred);
int rpcauth_key_timeout_notify(rpc_auth* auth, rpc_cred* cred);
bool rpcauth_cred_key_to_expire(rpc_cred* cred);
char* rpcauth_stringify_acceptor(rpc_cred* cred);

int rpcauth_refreshcred(rpc_task* task);
xdr_word* rpcauth_marshcred(rpc_task* task, xdr_word* p);
xdr_word* rpcauth_checkverf(rpc_task* task, xdr_word* p);
int rpcauth_wrap_req(rpc_task* task, kxdreproc_t encode, void* rqstp, xdr_word* p, void* obj);
int rpcauth_unwrap_resp(rpc_task* task, kxdrdproc_t decode, void* rqstp, xdr_word* p, void* obj);
void rpcauth_invalcred(rpc_task* task);
int rpcauth_uptodatecred(rpc_task* task);

int rpcauth_init_module();
void rpcauth_remove_module();

// Generic credentials (flavour-independent identities).
rpc_cred* rpc_lookup_cred();
rpc_cred* rpc_lookup_cred_nonblock();
rpc_cred* rpc_lookup_machine_cred(const char* service_name);
}

static inline rpc_cred* get_rpccred(rpc_cred* cred) {
    if (cred) atomic_inc(&cred->refcount);
    return cred;
}
