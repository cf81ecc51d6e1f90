// The RPC server: services, their pools of threads and each thread's
// request record, and the program tables that a service's owner fills.
#pragma once

#include <asm/atomic.h>
#include <ulvek/list.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/stats.h>
#include <ulvek/sunrpc/svc_xprt.h>
#include <ulvek/sunrpc/xdr.h>

struct module;
struct net;
struct page;
struct task_struct;
struct group_info;
struct auth_domain;
struct svc_auth_ops;
struct svc_rqst;
struct rpc_rqst;

constexpr u32 RPCSVC_MAXPAYLOAD = 1048576;
constexpr unsigned RPCSVC_MAXPAGES = 259;

// Authentication verdicts.
enum : int {
    VERDICT_GARBAGE = 1,
    VERDICT_SYSTEM_ERR = 2,
    VERDICT_OK = 5,
    VERDICT_DROP = 6,
    VERDICT_CLOSE = 7,
    VERDICT_DENIED = 8,
    VERDICT_COMPLETE = 10,
};

struct svc_proc_entry {
    u32 (*handler)(svc_rqst* rqstp, void* argp, void* resp);  // the accept status, wire order
    int (*decode_args)(svc_rqst* rqstp, xdr_word* p, void* argp);
    int (*encode_result)(svc_rqst* rqstp, xdr_word* p, void* resp);
    void (*release_result)(svc_rqst* rqstp, xdr_word* p, void* resp);
    u32 arg_size;
    u32 result_size;
    u32 call_count;
    u32 cache_type;
    u32 max_reply_words;
};

constexpr u32 VERS_HIDDEN = 1u << 0;
constexpr u32 VERS_REG_OPTIONAL = 1u << 1;

struct svc_version {
    u32 number;
    u32 proc_count;
    svc_proc_entry* procs;
    u32 xdr_size;
    u32 version_flags;
    int (*dispatch)(svc_rqst* rqstp, xdr_word* statp);
};

struct svc_program {
    svc_program* next;
    u32 number;
    u32 low_version;
    u32 high_version;
    u32 version_count;
    const svc_version* const* versions;
    const char* name;
    const char* class_name;
    svc_program_stats* stats;
    int (*authenticate)(svc_rqst* rqstp);
};

constexpr unsigned long POOL_TASK_PENDING = 0;

struct alignas(64) svc_pool {
    u32 id;
    spinlock lock;  // guards: ready_transports, thread_count, changes to all_threads
    list_link ready_transports;
    u32 thread_count;
    list_link all_threads;  // newest first; walked under RCU
    atomic_t packets;
    unsigned long transports_queued;
    atomic_t threads_woken;
    unsigned long threads_timed_out;
    unsigned long pool_flags;
};

struct svc_serv {
    svc_program* program;
    svc_program_stats* stats;
    spinlock lock;  // guards: the transport lists, temporary_count, the aging timer's set-up
    u32 thread_count;
    u32 max_connections;
    u32 max_payload;
    u32 max_message;
    u32 xdr_size;
    list_link permanent_transports;
    list_link temporary_transports;
    s32 temporary_count;
    timer_list aging_timer;
    const char* name;
    u32 pool_count;
    svc_pool* pools;
    void (*shutdown)(svc_serv* serv, net* ns);
    module* owner_module;
    int (*thread_function)(void* rqstp);
    list_link callback_requests;
    spinlock callback_lock;
    waitqueue_head callback_wait;
    svc_xprt* backchannel_transport;
};

struct svc_cred {
    u32 uid;
    u32 gid;
    group_info* groups;
    u32 flavour;
    char* principal;
    void* mechanism;
};

// Request flags (req_flags).
enum : unsigned {
    REQ_PRIVILEGED_PORT = 0,
    REQ_LOOPBACK = 1,
    REQ_MAY_DEFER = 2,
    REQ_DROP = 3,
    REQ_SPLICE_OK = 4,
    REQ_VICTIM = 5,
    REQ_BUSY = 6,
};

struct svc_rqst {
    list_link all_link;
    rcu_callback rcu;
    svc_xprt* transport;
    svc_addr peer_addr;
    u32 peer_len;
    svc_addr local_addr;
    u32 local_len;
    svc_serv* server;
    svc_pool* pool;
    const svc_proc_entry* proc_entry;
    const svc_auth_ops* auth_ops;
    svc_cred cred;
    void* transport_context;
    svc_deferred_req* deferred;
    u32 transport_header_len;
    xdr_buf arg;
    xdr_buf res;
    page* pages[RPCSVC_MAXPAGES];
    page** reply_pages;
    page** next_page;
    page** page_end;
    kvec vec[RPCSVC_MAXPAGES];
    // The reply as head, page pieces and tail for the socket; 2 KiB, kept
    // here rather than on the stack under the whole send path.
    kvec send_vec[RPCSVC_MAXPAGES + 2];
    u32 xid;
    u32 program_number;
    u32 version_number;
    u32 proc_number;
    u32 protocol;
    s32 cache_type;
    unsigned long req_flags;
    void* argp;
    void* resp;
    void* auth_data;
    s32 auth_slack;
    s32 reserved;
    struct {
        cache_waiter w;
    } cache_handle;
    auth_domain* client;
    auth_domain* gss_client;
    void* reply_cache_entry;
    task_struct* task;
    spinlock req_lock;
};

static inline svc_rqst* svc_rqst_of(cache_waiter* w) { return container_of(w, svc_rqst, cache_handle.w); }

static inline sockaddr* svc_addr_of(svc_rqst* rqstp) { return svc_sa(&rqstp->peer_addr); }

// Reading the call and writing the reply through the heads of the buffers.
static inline u32 svc_getnl(kvec* v) {
    auto* p = static_cast<xdr_word*>(v->iov_base);
    u32 w = be32_to_cpu(*p);
    v->iov_base = p + 1;
    v->iov_len -= 4;
    return w;
}
static inline void svc_ungetnl(kvec* v) {
    v->iov_base = static_cast<xdr_word*>(v->iov_base) - 1;
    v->iov_len += 4;
}
static inline void svc_putnl(kvec* v, u32 w) {
    auto* p = reinterpret_cast<xdr_word*>(static_cast<u8*>(v->iov_base) + v->iov_len);
    *p = cpu_to_be32(w);
    v->iov_len += 4;
}
static inline void svc_putu32(kvec* v, xdr_word w) {
    auto* p = reinterpret_cast<xdr_word*>(static_cast<u8*>(v->iov_base) + v->iov_len);
    *p = w;
    v->iov_len += 4;
}

// Pool modes.
enum : int { POOL_MODE_AUTO = -1, POOL_MODE_GLOBAL = 0, POOL_MODE_PERCPU = 1, POOL_MODE_PERNODE = 2 };

extern "C" {
svc_serv* svc_create(svc_program* prog, unsigned bufsize, void (*shutdown)(svc_serv*, net*));
svc_serv* svc_create_pooled(svc_program* prog, unsigned bufsize, void (*shutdown)(svc_serv*, net*),
                            int (*func)(void*), module* mod);
void svc_destroy(svc_serv* serv);
svc_rqst* svc_prepare_thread(svc_serv* serv, svc_pool* pool, int node);
void svc_exit_thread(svc_rqst* rqstp);
int svc_set_num_threads(svc_serv* serv, svc_pool* pool, int nrservs);
svc_pool* svc_pool_for_cpu(svc_serv* serv, int cpu);
int svc_bind(svc_serv* serv, net* ns);
int svc_rpcb_setup(svc_serv* serv, net* ns);
void svc_rpcb_cleanup(svc_serv* serv, net* ns);
int svc_register(const svc_serv* serv, net* ns, int family, unsigned short proto, unsigned short port);
void svc_shutdown_net(svc_serv* serv, net* ns);
u32 svc_max_payload(const svc_rqst* rqstp);
int svc_process(svc_rqst* rqstp);
int bc_svc_process(svc_serv* serv, rpc_rqst* req, svc_rqst* rqstp);
void svc_bc_queue_request(svc_serv* serv, rpc_rqst* req);
int svc_pool_stats_open(svc_serv* serv, file* f);
void svc_sock_update_bufs(svc_serv* serv);
int svc_addsock(svc_serv* serv, int fd, char* name_return, size_t len);
bool svc_alien_sock(net* ns, int fd);
int svc_pool_mode_set(const char* val);
int svc_pool_mode_get(char* buf, size_t len);
}

// Shared inside the server.
void svc_unregister(const svc_serv* serv, net* ns);
deferred_wait* svc_defer(cache_waiter* w);
