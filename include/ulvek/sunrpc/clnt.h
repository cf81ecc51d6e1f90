// RPC clients: the handle through which kernel code calls one version of
// one program on one server, and the procedure tables protocol users fill.
#pragma once

#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/stats.h>
#include <ulvek/sunrpc/timer.h>
#include <ulvek/sunrpc/xprt.h>
#include <ulvek/wait.h>

struct dentry;
struct super_block;

struct rpc_proc_entry {
    u32 number;
    kxdreproc_t encode;
    kxdrdproc_t decode;
    u32 arg_words;
    u32 reply_words;
    u32 count;
    u32 timer;
    u32 stat_index;
    const char* name;
};

struct rpc_version {
    u32 number;
    u32 proc_count;
    rpc_proc_entry* procs;
    u32* counts;
};

struct rpc_program {
    const char* name;
    u32 number;
    u32 version_count;
    const rpc_version* const* versions;
    rpc_program_stats* stats;
    const char* pipe_dir_name;
};


struct rpc_clnt {
    atomic_t ref_count;
    u32 client_id;
    list_link net_link;
    list_link tasks;
    spinlock lock;
    rpc_transport* transport;  // RCU-published
    rpc_proc_entry* procedures;
    u32 program_number;
    u32 version_number;
    u32 proc_count;
    rpc_auth* auth;
    rpc_program_stats* stats;
    rpc_iostats* metrics;
    unsigned soft_timeouts : 1, disconnect_retry : 1, no_retrans_timeout : 1,
        use_rpcbind : 1, log_failures : 1;
    rpc_rtt* rtt;
    const rpc_retrans_policy* timeout;
    int nodename_len;
    char nodename[UNX_MAXNODENAME + 1];
    rpc_pipe_dir_head pipe_objects;
    rpc_clnt* parent;
    rpc_rtt rtt_default;
    rpc_retrans_policy timeout_default;
    const rpc_program* program;
};

// Creation flags
constexpr unsigned CREATE_HARD = 0x001;
constexpr unsigned CREATE_AUTOBIND = 0x004;
constexpr unsigned CREATE_NONPRIV_PORT = 0x008;
constexpr unsigned CREATE_NO_PING = 0x010;
constexpr unsigned CREATE_DISCONNECT_RETRY = 0x020;
constexpr unsigned CREATE_QUIET = 0x040;
constexpr unsigned CREATE_UNLIMITED_SLOTS = 0x080;
constexpr unsigned CREATE_NO_IDLE_TIMEOUT = 0x100;
constexpr unsigned CREATE_NO_RETRANS_TIMEOUT = 0x200;

struct rpc_create_params {
    net* net_ns;
    int protocol;
    sockaddr* address;
    size_t address_len;
    sockaddr* source_address;
    const rpc_retrans_policy* retrans;
    const char* server_name;
    const char* node_name;
    const rpc_program* program;
    u32 program_override;
    u32 version;
    u32 auth_flavor;
    unsigned create_flags;
    const char* client_name;
    svc_xprt* backchannel;
};

extern const rpc_proc_entry rpcproc_null;
extern const rpc_call_ops rpc_default_ops;

extern "C" {
rpc_clnt* rpc_create(rpc_create_params* args);
rpc_clnt* rpc_clone_client(rpc_clnt* clnt);
rpc_clnt* rpc_clone_client_set_auth(rpc_clnt* clnt, u32 flavor);
rpc_clnt* rpc_bind_new_program(rpc_clnt* old, const rpc_program* program, u32 vers);
int rpc_switch_client_transport(rpc_clnt* clnt, xprt_create_args* args,
                                const rpc_retrans_policy* timeout);
void rpc_release_client(rpc_clnt* clnt);
// Clients made before rpc_pipefs is mounted get their directories then.
int rpc_clients_notifier_register();
void rpc_clients_notifier_unregister();
void rpc_killall_tasks(rpc_clnt* clnt);
void rpc_shutdown_client(rpc_clnt* clnt);

rpc_task* rpc_run_task(const rpc_task_params* params);
void rpc_task_set_client(rpc_task* task, rpc_clnt* clnt);
void rpc_task_release_client(rpc_task* task);
void rpc_task_reset_client(rpc_task* task, rpc_clnt* clnt);
int rpc_call_sync(rpc_clnt* clnt, const rpc_message* msg, int flags);
int rpc_call_async(rpc_clnt* clnt, const rpc_message* msg, int flags, const rpc_call_ops* ops,
                   void* data);
rpc_task* rpc_call_null(rpc_clnt* clnt, rpc_cred* cred, int flags);
int rpc_restart_call(rpc_task* task);
int rpc_restart_call_prepare(rpc_task* task);
void rpc_call_start(rpc_task* task);
rpc_task* rpc_run_bc_task(rpc_rqst* req, const rpc_call_ops* ops);

size_t rpc_peeraddr(rpc_clnt* clnt, sockaddr* buf, size_t bufsize);
const char* rpc_peeraddr2str(rpc_clnt* clnt, rpc_display_format format);
int rpc_localaddr(rpc_clnt* clnt, sockaddr* buf, size_t buflen);
void rpc_setbufsize(rpc_clnt* clnt, unsigned sndsize, unsigned rcvsize);
int rpc_protocol(rpc_clnt* clnt);
net* rpc_net_ns(rpc_clnt* clnt);
size_t rpc_max_payload(rpc_clnt* clnt);
unsigned long rpc_get_timeout(rpc_clnt* clnt);
void rpc_force_rebind(rpc_clnt* clnt);

// The call state machine's first action.
void call_start(rpc_task* task);
void call_bc_transmit(rpc_task* task);

// rpcbind client and addresses.
void rpcb_getport_async(rpc_task* task);
rpc_clnt* rpcb_create(net* ns, const char* nodename, const char* hostname, sockaddr* srvaddr,
                      size_t salen, int proto, u32 version);
int rpcb_create_local(net* ns);
void rpcb_put_local(net* ns);
int rpcb_register(net* ns, u32 prog, u32 vers, int prot, unsigned short port);
int rpcb_v4_register(net* ns, u32 program, u32 version, const sockaddr* address,
                     const char* netid);
size_t rpc_ntop(const sockaddr* sap, char* buf, size_t buflen);
size_t rpc_pton(net* ns, const char* buf, size_t buflen, sockaddr* sap, size_t salen);
char* rpc_sockaddr2uaddr(const sockaddr* sap, gfp_t gfp);
size_t rpc_uaddr2sockaddr(net* ns, const char* uaddr, size_t uaddr_len, sockaddr* sap,
                          size_t salen);

int init_socket_xprt();
void cleanup_socket_xprt();
}
