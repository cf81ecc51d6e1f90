// Client transports: the record shared by every kind (request slots, send
// lock with congestion window, reply matching, time-outs, connection state)
// and the operations each kind fills.
#pragma once

#include <asm/atomic.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/xdr.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>
#include <ulvek/err.h>
#include <ulvek/socket.h>

struct net;
struct module;
struct seq_file;
struct skbuff;
struct svc_xprt;
struct svc_serv;
struct rpc_cred;
struct sockaddr;

constexpr u32 RPC_CWNDSHIFT = 8;
constexpr u32 RPC_CWNDSCALE = 1u << RPC_CWNDSHIFT;  // one request
constexpr u32 RPC_MAXCWND(u32 slots) { return slots << RPC_CWNDSHIFT; }
constexpr u32 RPC_MAX_SLOT_TABLE = 65536;
constexpr u32 RPC_MAXNETNAMELEN = 256;

struct rpc_retrans_policy {
    unsigned long initial_timeout;
    unsigned long max_timeout;
    unsigned long increment;
    unsigned int retry_count;
    u8 exponential;
};

struct rpc_transport;

// rpc_rqst.bc_state bits
constexpr unsigned BC_IN_USE = 1;

struct rpc_rqst {
    rpc_transport* transport;
    xdr_buf send_buf;
    xdr_buf recv_buf;
    rpc_task* task;
    rpc_cred* bound_cred;
    u32 xid;  // wire order
    s32 cong_held;
    u32 gss_seqno;
    s32 enc_page_count;
    page** enc_pages;
    void (*release_send_buf)(rpc_rqst* req);
    list_link slot_link;
    void* call_buffer;
    u32 call_size;
    u32 reply_size;
    u32 bytes_xmitted;
    u32 reply_len;
    xdr_buf landing_buf;
    unsigned long major_deadline;
    unsigned long cur_timeout;
    ktime_t rtt;
    u32 retries;
    u32 connect_generation;
    u32 bytes_sent;
    ktime_t xmit_time;
    s32 transmissions;
    list_link bc_link;
    unsigned long bc_state;
    list_link bc_prealloc_link;
};

struct rpc_transport_ops {
    void (*set_buffer_size)(rpc_transport* xprt, size_t sndsize, size_t rcvsize);
    int (*reserve_xprt)(rpc_transport* xprt, rpc_task* task);
    void (*release_xprt)(rpc_transport* xprt, rpc_task* task);
    void (*alloc_slot)(rpc_transport* xprt, rpc_task* task);
    void (*rpcbind)(rpc_task* task);
    void (*set_port)(rpc_transport* xprt, unsigned short port);
    void (*connect)(rpc_transport* xprt, rpc_task* task);
    void* (*buf_alloc)(rpc_task* task, size_t size);
    void (*buf_free)(void* buffer);
    int (*send_request)(rpc_task* task);
    void (*set_retrans_timeout)(rpc_task* task);
    void (*timer)(rpc_transport* xprt, rpc_task* task);
    void (*release_rqst)(rpc_task* task);
    void (*close)(rpc_transport* xprt);
    void (*destroy)(rpc_transport* xprt);
    void (*print_stats)(rpc_transport* xprt, seq_file* seq);
};

// state_bits
constexpr unsigned TS_LOCKED = 0;
constexpr unsigned TS_CONNECTED = 1;
constexpr unsigned TS_CONNECTING = 2;
constexpr unsigned TS_CLOSE_WAIT = 3;
constexpr unsigned TS_BOUND = 4;
constexpr unsigned TS_BINDING = 5;
constexpr unsigned TS_CLOSING = 6;
constexpr unsigned TS_CONGESTED = 9;

enum rpc_display_format {
    DS_ADDR = 0,
    DS_PORT,
    DS_PROTO,
    DS_HEX_ADDR,
    DS_HEX_PORT,
    DS_NETID,
    DS_MAX
};

struct rpc_xprt_stats {
    u32 binds, connects;
    unsigned long connect_started, connect_ticks;
    u32 sent_count, reply_count, unmatched_xids, peak_slots;
    u64 sum_outstanding, sum_backlog, sum_sending, sum_pending;
};

struct rpc_transport {
    atomic_t ref_count;
    const rpc_transport_ops* ops;
    const rpc_retrans_policy* default_timeout;
    u8 peer_addr[128];
    u32 peer_addrlen;
    s32 protocol;
    u32 cong_used;
    u32 cong_window;
    u32 payload_limit;
    u32 marker_words;
    rpc_wait_queue binding_queue;
    rpc_wait_queue sending_queue;
    rpc_wait_queue pending_queue;
    rpc_wait_queue backlog_queue;
    list_link free_slots;
    u32 slot_limit;
    u32 slot_floor;
    atomic_t slot_count;
    unsigned long state_bits;
    unsigned reserved_port : 1;
    u32 swap_users;
    u32 bind_index;
    unsigned long bind_timeout;
    unsigned long reconnect_delay;
    u32 connect_generation;
    work_item cleanup_work;
    timer_list idle_timer;
    unsigned long last_release;
    unsigned long idle_limit;
    spinlock state_lock;
    spinlock slot_lock;
    u32 next_xid;
    void* sender;  // an rpc_task, this transport during a connect, or none
    svc_xprt* bc_server_xprt;
    svc_serv* bc_service;
    u32 bc_prealloc_count;
    spinlock bc_lock;
    list_link bc_free_list;
    list_link reply_waiters;
    rpc_xprt_stats stats;
    net* net_ns;
    const char* server_name;
    const char* display_strings[DS_MAX];
};

// xprt_create_args.flags
constexpr u32 XC_INFINITE_SLOTS = 1;
constexpr u32 XC_NO_IDLE_TIMEOUT = 2;

struct xprt_create_args {
    int ident;
    net* net_ns;
    const sockaddr* dstaddr;
    size_t addrlen;
    const sockaddr* srcaddr;
    const char* server_name;
    svc_xprt* bc_xprt;
    u32 flags;
};

struct xprt_class {
    list_link link;
    int ident;
    rpc_transport* (*setup)(const xprt_create_args* args);
    module* owner;
    char name[32];
};

// Transport identifiers
constexpr int XPRT_TRANSPORT_UDP = 17;
constexpr int XPRT_TRANSPORT_TCP = 6;
constexpr int XPRT_TRANSPORT_LOCAL = 257;
constexpr int XPRT_TRANSPORT_BC_TCP = static_cast<int>(0x80000006u);

struct skb_reader {
    skbuff* skb;
    u32 offset;
    u32 count;
    u32 csum;
};
using skb_read_actor = size_t (*)(skb_reader* desc, void* to, size_t len);

static inline bool xprt_connected(const rpc_transport* x) { return x->state_bits & (1UL << TS_CONNECTED); }
static inline bool xprt_bound(const rpc_transport* x) { return x->state_bits & (1UL << TS_BOUND); }

extern "C" {
int xprt_register_transport(xprt_class* cls);
int xprt_unregister_transport(xprt_class* cls);
int xprt_load_transport(const char* name);
rpc_transport* xprt_create_transport(const xprt_create_args* args);
rpc_transport* xprt_alloc(net* ns, size_t size, unsigned prealloc, unsigned max);
void xprt_free(rpc_transport* xprt);
rpc_transport* xprt_get(rpc_transport* xprt);
void xprt_put(rpc_transport* xprt);

void xprt_reserve(rpc_task* task);
void xprt_retry_reserve(rpc_task* task);
void xprt_connect(rpc_task* task);
bool xprt_prepare_transmit(rpc_task* task);
void xprt_transmit(rpc_task* task);
void xprt_end_transmit(rpc_task* task);
int xprt_adjust_timeout(rpc_rqst* req);
void xprt_release(rpc_task* task);
void xprt_conditional_disconnect(rpc_transport* xprt, u32 generation);
void xprt_force_disconnect(rpc_transport* xprt);
// Lets the transport's socket draw on the memory reserves while it serves swap.
int xs_swapper(rpc_transport* xprt, int enable);

int xprt_reserve_xprt(rpc_transport* xprt, rpc_task* task);
int xprt_reserve_xprt_cong(rpc_transport* xprt, rpc_task* task);
void xprt_release_xprt(rpc_transport* xprt, rpc_task* task);
void xprt_release_xprt_cong(rpc_transport* xprt, rpc_task* task);
void xprt_release_rqst_cong(rpc_task* task);
void xprt_adjust_cwnd(rpc_transport* xprt, rpc_task* task, int result);
bool xprt_lock_connect(rpc_transport* xprt, rpc_task* task, void* cookie);
void xprt_unlock_connect(rpc_transport* xprt, void* cookie);
void xprt_alloc_slot(rpc_transport* xprt, rpc_task* task);
void xprt_lock_and_alloc_slot(rpc_transport* xprt, rpc_task* task);
void xprt_set_retrans_timeout_def(rpc_task* task);
void xprt_set_retrans_timeout_rtt(rpc_task* task);
rpc_rqst* xprt_lookup_rqst(rpc_transport* xprt, u32 xid);
void xprt_complete_rqst(rpc_task* task, int copied);
void xprt_wake_pending_tasks(rpc_transport* xprt, int status);
void xprt_wait_for_buffer_space(rpc_task* task, rpc_action action);
void xprt_write_space(rpc_transport* xprt);
void xprt_disconnect_done(rpc_transport* xprt);

size_t xdr_skb_read_bits(skb_reader* desc, void* to, size_t len);
size_t xdr_skb_read_and_csum_bits(skb_reader* desc, void* to, size_t len);
ssize_t xdr_partial_copy_from_skb(xdr_buf* xdr, u32 base, skb_reader* desc, skb_read_actor actor);
int csum_partial_copy_to_xdr(xdr_buf* xdr, skbuff* skb);

// Backchannel request pool.
int xprt_setup_backchannel(rpc_transport* xprt, unsigned count);
void xprt_destroy_backchannel(rpc_transport* xprt, unsigned count);
rpc_rqst* xprt_lookup_bc_request(rpc_transport* xprt, u32 xid);
void xprt_complete_bc_request(rpc_rqst* req, u32 copied);
void xprt_free_bc_request(rpc_rqst* req);
int bc_send(rpc_rqst* req);
}
