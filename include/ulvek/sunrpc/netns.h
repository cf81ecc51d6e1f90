// The RPC layer's state of one network namespace.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/spinlock.h>
#include <net/net_namespace.h>

struct proc_dir_entry;
struct cache_detail;
struct super_block;
struct rpc_pipe;
struct rpc_clnt;

struct sunrpc_net {
    proc_dir_entry* proc_net_rpc;

    cache_detail* ip_map_cache;
    cache_detail* unix_gid_cache;
    cache_detail* rsc_cache;
    cache_detail* rsi_cache;

    super_block* pipefs_super;
    rpc_pipe* gssd_probe_pipe;
    mutex pipefs_sb_lock;

    list_link clients;
    spinlock client_list_lock;

    rpc_clnt* local_rpcb;
    rpc_clnt* local_rpcb4;
    spinlock rpcb_lock;
    int rpcb_users;
    unsigned rpcb_is_local : 1;

    mutex gssp_lock;
    rpc_clnt* gssp_client;
    int use_gss_proxy;
    int gss_pipe_version;
    atomic_t gss_pipe_users;
    proc_dir_entry* use_gssp_entry;
};

extern unsigned sunrpc_net_id;

static inline sunrpc_net* sunrpc_net_of(const net* ns) {
    return static_cast<sunrpc_net*>(net_generic_ptr(ns, sunrpc_net_id));
}

// Per-namespace pieces that other files of the layer set up; each returns 0
// or a negative error and is undone by its _exit/_destroy partner. The
// server side fills the caches and rpc_pipefs; weak stand-ins do nothing
// until those parts are linked in.
int ip_map_cache_create(net* ns);
void ip_map_cache_destroy(net* ns);
int unix_gid_cache_create(net* ns);
void unix_gid_cache_destroy(net* ns);
int rpc_pipefs_init_net(net* ns);
void rpc_pipefs_exit_net(net* ns);
int register_rpc_pipefs();
void unregister_rpc_pipefs();
int svc_init_xprt_sock();
void svc_cleanup_xprt_sock();
void cache_initialize();
