// The connection-oriented socket beneath TCP: the accept queue and SYN
// table of a listener, the retransmit and delayed-ACK timers, the RTO and
// the address-family operations.
#pragma once

#include <net/inet_sock.h>
#include <ulvek/list.h>
#include <ulvek/rwlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

struct dst;
struct fastopen_cookie;
struct inet_bind_bucket;
struct request_sock;
struct skbuff;
struct tcp_cong_ops;
struct tcp_request_sock_af_ops;

// What a protocol does with its pending connections. The cache is made
// when the protocol registers (named after it); the rest is fixed.
struct request_sock_ops {
    int family;
    unsigned obj_size;
    kmem_cache* slab;
    char slab_name[40];
    // The SYN-ACK once more: 0 when it left.
    int (*rtx_syn_ack)(struct sock* sk, request_sock* req);
    // The ACK for a segment outside the request's window.
    void (*send_ack)(const struct sock* sk, skbuff* skb, const request_sock* req);
    void (*send_reset)(const struct sock* sk, skbuff* skb);
    // Frees what the request holds besides itself.
    void (*destructor)(request_sock* req);
    // A SYN-ACK time-out came.
    void (*syn_ack_timeout)(const request_sock* req);
};

struct sockaddr;

// What the connection layer asks of the network layer beneath it: how to
// send and checksum a segment, answer a SYN, make a child, and the
// network header's size. A socket's table is set when it is created.
struct inet_csk_af_ops {
    int (*queue_xmit)(struct sock* sk, skbuff* skb);
    void (*send_check)(struct sock* sk, skbuff* skb);
    // Makes sure the socket has a route: 0 or a negative error.
    int (*rebuild_header)(struct sock* sk);
    void (*sk_rx_dst_set)(struct sock* sk, skbuff* skb);
    int (*conn_request)(struct sock* sk, skbuff* skb);
    // The child of a completed handshake (its route `d` consumed; null:
    // routed here), hashed and locked (its spin lock held); null when none.
    struct sock* (*syn_recv_sock)(struct sock* sk, skbuff* skb, request_sock* req, dst* d);
    u16 net_header_len;
    u16 net_frag_header_len;
    int (*setsockopt)(struct sock* sk, int level, int optname, char* optval, unsigned optlen);
    int (*getsockopt)(struct sock* sk, int level, int optname, char* optval, int* optlen);
    void (*addr2sockaddr)(struct sock* sk, sockaddr* uaddr);
    bool (*bind_conflict)(const struct sock* sk, const inet_bind_bucket* tb, bool relax);
    void (*mtu_reduced)(struct sock* sk);
};

// A pending connection of a listener: SYN received, SYN-ACK sent. The
// addresses and ports come first, as in every socket's common header.
struct request_sock {
    u32 ir_rmt_addr;  // network order
    u32 ir_loc_addr;
    u16 ir_rmt_port;  // network order
    u16 ir_num;       // local port, host order
    int ir_iif;
    request_sock* req_next;  // SYN table or accept queue chain
    u16 req_mss;             // peer's MSS option (0: none)
    u8 req_retrans;          // SYN-ACKs resent
    u8 ts_cookie : 1;        // a SYN cookie's options ride in the SYN-ACK's timestamp
    u8 req_timeouts;         // SYN-ACK time-outs, resent or not
    u32 req_window_clamp;    // the child's receive-window clamp
    u32 req_recv_window;
    u32 req_ts_echo;  // the SYN's timestamp, echoed in the SYN-ACK
    unsigned long req_expires;
    request_sock_ops* req_ops;
    struct sock* req_child;  // the child once the handshake is done
    u8 peer_wscale : 4, own_wscale : 4;
    u8 req_ts_on : 1, req_sack_on : 1, req_wscale_on : 1, req_ecn_on : 1, req_acked : 1;
    u8 req_no_srccheck : 1;        // the listener is transparent: replies may leave from a non-local address
    ip_options_data* req_ip_opts;  // the SYN's IP options reversed for the replies (owned; none: null)
    u32 req_mark;                  // the child's packet mark
    const tcp_request_sock_af_ops* req_af_ops;
    struct sock* req_listener;  // a Fast Open request's listener (held), else null
    u32 peer_isn;               // peer's initial sequence
    u32 own_isn;                // ours
    u32 synack_stamp;           // jiffies when the SYN-ACK was first sent (0: not known)
    u32 synack_stamp_us;        // the same on TCP's microsecond clock
    u32 req_oow_stamp;          // jiffies when a repeated SYN or stray segment was last answered (0: never)
    u32 req_recv_next;          // what the SYN-ACK acknowledges: past the SYN and the data taken with it
};

// Delayed-ACK pending bits.
constexpr u8 ICSK_ACK_SCHED = 1;
constexpr u8 ICSK_ACK_TIMER = 2;
constexpr u8 ICSK_ACK_PUSHED = 4;
constexpr u8 ICSK_ACK_PUSHED2 = 8;

// What the connection timer is armed for.
enum : u8 {
    ICSK_TIME_RETRANS = 1,
    ICSK_TIME_DACK = 2,
    ICSK_TIME_PROBE0 = 3,
    ICSK_TIME_EARLY_RETRANS = 4,
    ICSK_TIME_LOSS_PROBE = 5,
};

// A listener's SYN table: pending requests hashed by the peer's address
// and port with a seed of the table's own, so that a peer cannot aim its
// SYNs at one chain.
struct listen_table {
    u8 max_qlen_log;  // log2 of table_size
    bool synflood_warned;  // the flood notice was logged for this listener
    int qlen;          // requests in the table
    int qlen_young;    // requests whose SYN-ACK has not timed out yet
    int clock_hand;    // the next bucket the pruner visits
    u32 hash_seed;
    u32 table_size;
    request_sock* syn_table[];
};

struct fastopen_queue;

// A listener's pending connections: the accept queue (children ready for
// accept) and the SYN table (requests awaiting the final ACK), both
// changed under the socket lock's spin half; syn_lock (write) also guards
// each link and unlink of a chain, so that readers of the table need not
// stop the listener.
struct request_queue {
    request_sock* accept_head;
    request_sock* accept_tail;
    rwlock_t syn_lock;
    // SYN-ACK time-outs during which a request whose final ACK came bare
    // waits for data before a child is made (0: the ACK makes it).
    u8 defer_accept;
    struct listen_table* listen_table;  // only while listening
    // The listener's Fast Open state (TCP); null until it is enabled.
    struct fastopen_queue* fastopen_queue;
};

struct inet_connection_sock {
    inet_sock icsk_inet;
    request_queue accept_queue;
    inet_bind_bucket* bind_bucket;
    timer_list retransmit_timer;
    timer_list delack_timer;
    u32 rto;
    u32 pmtu_cookie;
    u8 ca_state;
    u8 retransmits;
    u8 pending_event;
    u8 backoff;
    u8 syn_retries;
    u8 probes_out;
    u16 ext_hdr_len;
    unsigned long event_time;
    struct {
        u8 delack_pending;
        u8 quick;
        u8 pingpong;
        u8 delack_blocked;
        u32 ato;
        unsigned long timeout;
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } delack;
    u32 user_timeout;
    // Path MTU probing: whether it runs, the MTU bounds of the search for
    // the largest segment the path carries, and the MTU of the probe in
    // flight (0: none).
    int mtu_probe_enabled;
    int mtu_search_high;
    int mtu_search_low;
    int mtu_probe_size;
    const tcp_cong_ops* ca_ops;
    const inet_csk_af_ops* af_ops;
    bool icsk_ca_dst_locked;  // the route fixed the congestion control
    // The congestion control's own state, zeroed when it is assigned.
    u64 ca_priv[8];
};

static inline inet_connection_sock* inet_csk(const struct sock* sk) {
    return reinterpret_cast<inet_connection_sock*>(const_cast<struct sock*>(sk));
}

// Requests pending in a listener's SYN table (0 when it has none).
static inline int inet_csk_reqsk_queue_len(const struct sock* sk) {
    const listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    return lt ? lt->qlen : 0;
}
static inline int inet_csk_reqsk_queue_young(const struct sock* sk) {
    const listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    return lt ? lt->qlen_young : 0;
}
// The table holds as many requests as it has chains.
static inline bool inet_csk_reqsk_queue_is_full(const struct sock* sk) {
    const listen_table* lt = inet_csk(sk)->accept_queue.listen_table;
    return !lt || (lt->qlen >> lt->max_qlen_log) != 0;
}

extern "C" {
struct sock* inet_csk_accept(struct sock* sk, int flags, int* err);
int inet_csk_listen_start(struct sock* sk, int backlog);
void inet_csk_listen_stop(struct sock* sk);
// Unhashes and frees what a dead sock still holds, then drops the
// reference that kept it alive.
void inet_csk_destroy_sock(struct sock* sk);
// Readies a child dropped right after its creation (unlocked, holding its
// one reference) for the destruction that tcp_done then does.
void inet_csk_prepare_forced_close(struct sock* sk);
void inet_csk_reset_xmit_timer(struct sock* sk, u8 what, unsigned long when);
void inet_csk_clear_xmit_timer(struct sock* sk, u8 what);
void inet_csk_clear_xmit_timers(struct sock* sk);
void inet_csk_reqsk_queue_add(struct sock* sk, request_sock* req, struct sock* child);
// Tells the connection's route of a smaller path MTU; the route to use
// afterwards (held for the caller), or null when there is none.
ip_route_entry* inet_csk_update_pmtu(struct sock* sk, u32 mtu);
// The peer's address and port as an IPv4 socket address.
void inet_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr);
// Frees the request through its operations' destructor and cache.
void reqsk_free(request_sock* req);
// A zeroed request of `ops` (atomic); null when memory is short.
request_sock* reqsk_alloc(request_sock_ops* ops);
// The route of a request from the listener `sk`, its flow in `fl`; null
// when there is none (a reference for the caller otherwise).
dst* inet_csk_route_req(struct sock* sk, ipv4_flow_key* fl, const request_sock* req);
// The same for the child `newsk`, its flow kept as the child's own.
dst* inet_csk_route_child_sock(const struct sock* sk, struct sock* newsk, const request_sock* req);
// Puts a request in the listener's SYN table, its first SYN-ACK time-out
// `timeout` jiffies away.
void inet_csk_reqsk_queue_hash_add(struct sock* sk, request_sock* req, unsigned long timeout);
// The most requests a SYN table is sized for ("tcp_max_syn_backlog");
// TCP's start-up sets it from the size of its connection hash.
extern int sysctl_max_syn_backlog;
// Allocates the SYN table of a listener for `backlog`: 0 or -ENOMEM.
int reqsk_queue_alloc(struct sock* sk, unsigned backlog);
// Frees a SYN table that never held a request (listening failed before
// any peer could see it): no locking.
void __reqsk_queue_destroy(struct sock* sk);
// Detaches the SYN table and frees it with every request in it.
void reqsk_queue_destroy(struct sock* sk);
// The pending request of the peer (rport, raddr) to laddr, and in *prevp
// the link that points at it (for unlinking); null when there is none.
request_sock* inet_csk_search_req(struct sock* sk, request_sock*** prevp, u16 rport, u32 raddr, u32 laddr);
// Takes the request that *prev points at out of the SYN table.
void inet_csk_reqsk_queue_unlink(struct sock* sk, request_sock* req, request_sock** prev);
// A SYN-ACK time-out pass over part of the SYN table; `interval` is the
// timer's period, `timeout` a request's first wait, `max` its longest.
void inet_csk_reqsk_queue_prune(struct sock* sk, unsigned long interval, unsigned long timeout, unsigned long max);
// The request's SYN-ACK once more: 0 when it left.
int inet_rtx_syn_ack(struct sock* sk, request_sock* req);
}
