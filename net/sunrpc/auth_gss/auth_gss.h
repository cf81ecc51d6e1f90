// The RPCSEC_GSS client's records, shared by its files.
#pragma once

#include <asm/atomic.h>
#include <ulvek/kref.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/wait.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/gss_api.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <ulvek/sunrpc/sched.h>

struct net;

constexpr u32 RPC_GSS_VERSION = 1;
constexpr u32 RPC_GSS_PROC_DATA = 0;
constexpr u32 RPC_GSS_PROC_INIT = 1;
constexpr u32 RPC_GSS_PROC_CONTINUE_INIT = 2;
constexpr u32 RPC_GSS_PROC_DESTROY = 3;
constexpr u32 GSS_VERF_MAX = 400;  // largest credential or verifier body
constexpr u32 GSS_SEQ_WINDOW = 128;

struct gss_pipe {
    rpc_pipe_dir_object dir_object;
    rpc_pipe* pipe;
    rpc_clnt* clnt;
    const char* name;
    kref kref_count;
};

struct gss_auth {
    kref kref_count;
    hash_list_link hash_link;
    rpc_auth auth;
    gss_mech* mech;
    u32 service;
    rpc_clnt* client;
    net* net_ns;
    gss_pipe* pipes[2];
    char* target;
};

struct gss_client_ctx {
    atomic_t refcount;
    u32 gss_proc;
    u32 next_seq;
    spinlock seq_lock;
    gss_sec_context* mech_ctx;
    xdr_netobj wire_handle;
    xdr_netobj acceptor;
    u32 window;
    unsigned long expiry;
    rcu_callback rcu;
};

struct gss_upcall_message;

struct gss_cred {
    rpc_cred head;
    u32 service;
    gss_client_ctx* ctx;
    gss_upcall_message* pending_upcall;
    const char* principal;
    unsigned long upcall_time;
};

struct gss_upcall_message {
    atomic_t refcount;
    u32 uid;
    rpc_pipe_msg msg;
    list_link link;
    gss_auth* auth;
    rpc_pipe* pipe;
    rpc_wait_queue rpc_waiters;
    waitqueue_head waitqueue;
    gss_client_ctx* ctx;
    char text[128];
};

static inline gss_auth* to_gss_auth(rpc_auth* a) { return container_of(a, gss_auth, auth); }
static inline gss_cred* to_gss_cred(rpc_cred* c) { return container_of(c, gss_cred, head); }

// The upcall side (gss_upcall.cpp) as the credential side calls it.
extern const rpc_pipe_ops gss_upcall_ops_v0;
extern const rpc_pipe_ops gss_upcall_ops_v1;
extern rpc_wait_queue pipe_version_rpc_waitqueue;
extern unsigned expired_cred_retry_delay;

gss_pipe* gss_pipe_get(rpc_clnt* clnt, const char* name, const rpc_pipe_ops* ops);
void gss_pipe_put(gss_pipe* p);
int gss_cred_init(rpc_auth* auth, rpc_cred* cred);
int gss_refresh(rpc_task* task);
void gss_cred_set_ctx(rpc_cred* cred, gss_client_ctx* ctx);
gss_client_ctx* gss_cred_get_ctx(rpc_cred* cred);
gss_client_ctx* gss_alloc_ctx();
void gss_put_ctx(gss_client_ctx* ctx);
void gss_put_auth(gss_auth* a);
