// The protocol side of a socket: the common record every transport extends,
// its owner lock and backlog, memory charges, options and the protocol
// registry.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/list.h>
#include <ulvek/net.h>
#include <ulvek/page_frag.h>
#include <ulvek/rwlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>

struct proto;
struct pid;
struct cred;
struct sock_filter_ref;
struct seq_file;
struct dst;

// TCP-numbered states kept in sk_state.
enum : u8 {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT = 2,
    TCP_SYN_RECV = 3,
    TCP_FIN_WAIT1 = 4,
    TCP_TIME_WAIT = 6,
    TCP_CLOSE = 7,
    TCP_CLOSE_WAIT = 8,
    TCP_LAST_ACK = 9,
    TCP_LISTEN = 10,
    TCP_CLOSING = 11,
};

// sk_flags bit numbers.
enum sock_flags {
    SOCK_DEAD = 0,
    SOCK_DONE = 1,
    SOCK_URGINLINE = 2,
    SOCK_KEEPOPEN = 3,
    SOCK_LINGER = 4,
    SOCK_DESTROY = 5,
    SOCK_BROADCAST = 6,
    SOCK_TIMESTAMP = 7,
    SOCK_ZAPPED = 8,
    SOCK_USE_WRITE_QUEUE = 9,
    SOCK_DBG = 10,
    SOCK_RCVTSTAMP = 11,
    SOCK_RCVTSTAMPNS = 12,
    SOCK_LOCALROUTE = 13,
    SOCK_QUEUE_SHRUNK = 14,
    SOCK_MEMALLOC = 15,
    SOCK_TIMESTAMPING_RX_SOFTWARE = 16,
    SOCK_FASYNC = 17,
    SOCK_RXQ_OVFL = 18,
    SOCK_ZEROCOPY = 19,
    SOCK_WIFI_STATUS = 20,
    SOCK_NOFCS = 21,
    SOCK_FILTER_LOCKED = 22,
    SOCK_SELECT_ERR_QUEUE = 23,
};
// The flags that ask the device layer for receive time stamps.
constexpr unsigned long SK_FLAGS_TIMESTAMP = (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);

// sk_shutdown bits and sk_userlocks bits.
constexpr u8 RCV_SHUTDOWN = 1;
constexpr u8 SEND_SHUTDOWN = 2;
constexpr u8 SHUTDOWN_MASK = 3;
constexpr u8 SOCK_SNDBUF_LOCK = 1;
constexpr u8 SOCK_RCVBUF_LOCK = 2;
constexpr u8 SOCK_BINDADDR_LOCK = 4;
constexpr u8 SOCK_BINDPORT_LOCK = 8;

constexpr int SOCK_MIN_SNDBUF = 4480;
constexpr int SOCK_MIN_RCVBUF = 2240;

// The owner lock: a task owns the socket; softirq receivers take only the
// spin lock and queue to the backlog while it is owned.
struct socket_lock {
    spinlock slock;  // guards: owned, the backlog
    int owned;
    waitqueue_head wq;
};

// The head a full sock shares with the time-wait sock that takes its
// place at the end of a connection (<net/inet_timewait_sock.h>): the
// tables, the bind-owner lists, lookups and diagnostics read only these
// fields before they know which kind they hold.
#define SOCK_COMMON_FIELDS                                                       \
    u32 sk_daddr;                                                                \
    u32 sk_rcv_saddr;                                                            \
    union {                                                                      \
        u32 sk_hash;                                                             \
        struct { /* UDP's halves: the local port, the address-port hash */      \
            u16 port_hash;                                                       \
            u16 addr_port_hash;                                                  \
        };                                                                       \
    };                                                                           \
    u16 sk_dport;                                                                \
    u16 sk_num;                                                                  \
    u16 sk_family;                                                               \
    u8 sk_state;                                                                 \
    u8 sk_reuse;                                                                 \
    int sk_bound_dev_if;                                                         \
    union {                                                                      \
        hash_list_link sk_bind_node;                                             \
        hlist_nulls_node addr_port_link; /* UDP's address-port chain */         \
    };                                                                           \
    proto* sk_prot;                                                              \
    u8 sk_v6_daddr[16];                                                          \
    u8 sk_v6_rcv_saddr[16];                                                      \
    union {                                                                      \
        hash_list_link sk_node;                                                  \
        hlist_nulls_node sk_nulls_node; /* TCP's and UDP's lookup chains */      \
    };                                                                           \
    int sk_tx_queue_mapping;                                                     \
    atomic_t sk_refcnt;                                                          \
    u64 sk_cookie; /* diagnostics identity, drawn on first use; 0 until then */

struct sock {
    SOCK_COMMON_FIELDS

    socket_lock sk_lock;
    skbuff_queue sk_receive_queue;
    atomic_t sk_rmem_alloc;
    int sk_backlog_len;
    skbuff* sk_backlog_head;
    skbuff* sk_backlog_tail;
    int sk_forward_alloc;
    u32 sk_rxhash;
    u16 sk_incoming_cpu;
    u32 sk_txhash;
    unsigned sk_napi_id;
    unsigned sk_ll_usec;
    atomic_t sk_drops;
    int sk_rcvbuf;
    struct sock_filter_ref* sk_filter;
    socket_wq* sk_wq;
    void* sk_policy[2];
    unsigned long sk_flags;
    dst* sk_rx_dst;  // input route of the last packet (counted), for early demultiplexing
    void* sk_dst_cache;
    spinlock sk_dst_lock;
    atomic_t sk_wmem_alloc;
    atomic_t sk_omem_alloc;
    int sk_sndbuf;
    skbuff_queue sk_write_queue;
    u8 sk_shutdown : 2, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4;
    u8 sk_protocol;
    u16 sk_type;
    int sk_wmem_queued;
    gfp_t sk_allocation;
    u32 sk_pacing_rate;
    u32 sk_max_pacing_rate;
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    int sk_gso_type;
    unsigned sk_gso_max_size;
    u16 sk_gso_max_segs;
    int sk_rcvlowat;
    unsigned long sk_lingertime;
    skbuff_queue sk_error_queue;
    proto* sk_prot_creator;
    rwlock sk_callback_lock;  // guards: sk_socket and sk_wq against orphaning
    int sk_err;
    int sk_err_soft;
    u16 sk_ack_backlog;
    u16 sk_max_ack_backlog;
    u32 sk_priority;
    pid* sk_peer_pid;
    const cred* sk_peer_cred;
    long sk_rcvtimeo;
    long sk_sndtimeo;
    void* sk_protinfo;
    timer_list sk_timer;
    ktime_t sk_stamp;
    u16 sk_tsflags;
    u32 sk_tskey;
    socket* sk_socket;
    void* sk_user_data;
    page_frag sk_frag;
    skbuff* sk_send_head;
    s32 sk_peek_off;
    int sk_write_pending;
    u32 sk_mark;
    void (*sk_state_change)(struct sock* sk);
    void (*sk_data_ready)(struct sock* sk);
    void (*sk_write_space)(struct sock* sk);
    void (*sk_error_report)(struct sock* sk);
    int (*sk_backlog_rcv)(struct sock* sk, skbuff* skb);
    void (*sk_destruct)(struct sock* sk);
};

// A transport's sock handling and memory pool.
struct proto {
    void (*close)(struct sock* sk, long timeout);
    int (*connect)(struct sock* sk, sockaddr* uaddr, int addr_len);
    int (*disconnect)(struct sock* sk, int flags);
    struct sock* (*accept)(struct sock* sk, int flags, int* err);
    int (*ioctl)(struct sock* sk, int cmd, unsigned long arg);
    int (*init)(struct sock* sk);
    void (*destroy)(struct sock* sk);
    void (*shutdown)(struct sock* sk, int how);
    int (*setsockopt)(struct sock* sk, int level, int optname, char* optval, unsigned optlen);
    int (*getsockopt)(struct sock* sk, int level, int optname, char* optval, int* optlen);
    int (*sendmsg)(kiocb* iocb, struct sock* sk, msghdr* m, size_t len);
    int (*recvmsg)(kiocb* iocb, struct sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len);
    int (*sendpage)(struct sock* sk, page* pg, int offset, size_t size, int flags);
    int (*bind)(struct sock* sk, sockaddr* uaddr, int addr_len);
    int (*backlog_rcv)(struct sock* sk, skbuff* skb);
    void (*release_cb)(struct sock* sk);
    void (*hash)(struct sock* sk);
    void (*unhash)(struct sock* sk);
    void (*rehash)(struct sock* sk);
    // Takes the local port (0: one of the free ones); 0, or 1 when in use.
    int (*get_port)(struct sock* sk, unsigned short snum);
    void (*enter_memory_pressure)(struct sock* sk);
    // A stream protocol's own say on whether a writer may queue more
    // (none: the send limit alone decides).
    bool (*stream_memory_free)(const struct sock* sk);
    atomic_t* memory_allocated;  // pages; none: no pool account
    atomic_t* sockets_allocated;  // live sockets, for the pool's fair share
    int* memory_pressure;
    long* sysctl_mem;  // three page limits
    int* sysctl_wmem;  // minimum, default, maximum
    int* sysctl_rmem;
    int max_header;
    unsigned obj_size;
    unsigned slab_flags;
    kmem_cache* slab;
    void (*clear_sk)(struct sock* sk, int size);
    // Pending connections and time-wait socks of the protocol (none: it
    // has neither); their caches are made at registration.
    struct request_sock_ops* rsk_prot;
    struct timewait_sock_ops* twsk_prot;
    void* owner;
    char name[32];
    list_link node;
    int inuse_idx;
    struct raw_hashinfo* raw_hash;  // a raw socket kind's table (see net/raw.h)
};

// The stock sizes and limits of the core network settings.
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
extern unsigned sysctl_net_busy_read;
extern unsigned sysctl_net_busy_poll;

// sk_reuse holds the address-reuse mode in its low four bits (SO_REUSEADDR;
// forced by TCP repair so that a restored socket takes a port still held)
// and the port-reuse bit above them (SO_REUSEPORT).
enum : u8 { SK_NO_REUSE = 0, SK_CAN_REUSE = 1, SK_FORCE_REUSE = 2 };
static inline u8 sk_reuse_mode(const struct sock* sk) { return sk->sk_reuse & 0xf; }
static inline bool sk_reuseaddr(const struct sock* sk) { return sk_reuse_mode(sk) != SK_NO_REUSE; }
static inline bool sk_reuseport(const struct sock* sk) { return (sk->sk_reuse >> 4) != 0; }
static inline void sk_set_reuse_mode(struct sock* sk, u8 mode) {
    sk->sk_reuse = static_cast<u8>((sk->sk_reuse & 0xf0) | mode);
}

static inline bool sock_flag(const struct sock* sk, sock_flags f) { return (sk->sk_flags >> f) & 1; }
static inline void sock_set_flag(struct sock* sk, sock_flags f) { sk->sk_flags |= 1ul << f; }
static inline void sock_reset_flag(struct sock* sk, sock_flags f) { sk->sk_flags &= ~(1ul << f); }
static inline void sock_valbool_flag(struct sock* sk, sock_flags f, int on) {
    if (on)
        sock_set_flag(sk, f);
    else
        sock_reset_flag(sk, f);
}
static inline void sock_hold(struct sock* sk) { atomic_inc(&sk->sk_refcnt); }
// The clear function of a cache whose socks sit in two lock-free chains:
// zeroes the object but the first words of both links.
extern "C" void sk_prot_clear_portaddr_nulls(struct sock* sk, int size);
// For lock-free lookups: a sock whose count already reached zero is being
// freed (its memory may be reused at once) and must not be taken.
static inline bool sock_hold_unless_zero(struct sock* sk) { return atomic_add_unless(&sk->sk_refcnt, 1, 0); }
static inline void __sock_put(struct sock* sk) { atomic_dec(&sk->sk_refcnt); }
extern "C" void sk_free(struct sock* sk);
struct dst;
// Installs `d` as the socket's route (dropping the one it replaces) and
// takes from its device what the socket may hand down: segmentation
// offload (in software when the device has generic segmentation), its
// size and segment limits.
void sk_setup_caps(struct sock* sk, dst* d);
// The route segments this socket's multi-segment buffers.
static inline bool sk_can_gso(const struct sock* sk) {
    return sk->sk_gso_type && (sk->sk_route_caps & (static_cast<u64>(sk->sk_gso_type) << 16));
}
static inline void sock_put(struct sock* sk) {
    if (atomic_dec_and_test(&sk->sk_refcnt)) sk_free(sk);
}
// The socket early demultiplexing attached to a received packet, with the
// packet's reference on it; none when the packet came without one.
static inline struct sock* skb_steal_sock(skbuff* skb) {
    struct sock* sk = skb->owner;
    if (sk) {
        skb->release_fn = nullptr;
        skb->owner = nullptr;
    }
    return sk;
}
static inline waitqueue_head* sk_sleep(struct sock* sk) { return sk->sk_wq ? &sk->sk_wq->wait : nullptr; }
static inline bool wq_has_sleeper(socket_wq* wq) { return wq && waitqueue_active(&wq->wait); }
static inline int sock_error(struct sock* sk) {
    if (!sk->sk_err) return 0;
    return -xchg(&sk->sk_err, 0);
}
static inline long sock_rcvtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock* sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
static inline int sk_wmem_alloc_get(const struct sock* sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }
static inline int sk_rmem_alloc_get(const struct sock* sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline bool sock_writeable(const struct sock* sk) { return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1); }
static inline int sock_intr_errno(long timeo);
static inline bool sk_has_account(const struct sock* sk) { return sk->sk_prot->memory_allocated != nullptr; }

// Network messages share one rate limit of their own (net.core.message_cost
// and message_burst).
#include <ulvek/printk.h>
struct rate_limit_state;
extern rate_limit_state net_ratelimit_state;
extern int net_msg_warn;
extern "C" int net_ratelimit_fn(const char* func);
// Out of line for modules that call it by name; the macro names the caller.
extern "C" int(net_ratelimit)();
#define net_ratelimit() net_ratelimit_fn(__func__)

// A socket's own trace, at debug level, printed only while SO_DEBUG is on.
#define SOCK_DEBUG(sk, ...)                                       \
    do {                                                          \
        if (sock_flag(sk, SOCK_DBG)) printk(KERN_DEBUG __VA_ARGS__); \
    } while (0)

// The error for a wait a signal broke: restart only a wait without limit.
#include <ulvek/errno.h>
#include <ulvek/sched.h>
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

// The page a socket's writes copy into. A socket whose allocations may
// sleep is written by a task in process context: it uses the task's
// page, which all the task's sockets fill in turn; others keep their own.
static inline page_frag* sk_page_frag(struct sock* sk) {
    return (sk->sk_allocation & __GFP_WAIT) ? &current->task_frag : &sk->sk_frag;
}

extern "C" {
__must_check int proto_register(proto* prot, int alloc_slab);
void proto_unregister(proto* prot);
void sock_prot_inuse_add(proto* prot, int val);
int sock_prot_inuse_get(proto* prot);

struct sock* sk_alloc(net* ns, int family, gfp_t priority, proto* prot);
void sock_init_data(socket* sock, struct sock* sk);
void sk_common_release(struct sock* sk);
void sk_release_kernel(struct sock* sk);
void sock_orphan(struct sock* sk);
void sock_graft(struct sock* sk, socket* parent);

void lock_sock_nested(struct sock* sk, int subclass);
void release_sock(struct sock* sk);
bool lock_sock_fast(struct sock* sk);
void unlock_sock_fast(struct sock* sk, bool slow);
int sk_wait_data(struct sock* sk, long* timeo);
__must_check int sock_queue_rcv_skb(struct sock* sk, skbuff* skb);
int sk_receive_skb(struct sock* sk, skbuff* skb, int nested);
int sk_backlog_add(struct sock* sk, skbuff* skb);

void sock_rfree(skbuff* skb);
void sock_rmem_free(skbuff* skb);
void sock_wfree(skbuff* skb);
void sock_efree(skbuff* skb);
// The release of a packet that early demultiplexing gave a socket reference.
void sock_edemux(skbuff* skb);
void skb_set_owner_r(skbuff* skb, struct sock* sk);
void skb_set_owner_w(skbuff* skb, struct sock* sk);
skbuff* sock_wmalloc(struct sock* sk, u32 size, int force, gfp_t priority);
skbuff* sock_alloc_send_pskb(struct sock* sk, u32 header_len, u32 data_len, int noblock, int* errcode, int max_page_order);
skbuff* sock_alloc_send_skb(struct sock* sk, u32 size, int noblock, int* errcode);
void* sock_kmalloc(struct sock* sk, int size, gfp_t priority);
void sock_kfree_s(struct sock* sk, void* mem, int size);
void sock_kzfree_s(struct sock* sk, void* mem, int size);
// The unit in which sockets take memory from their protocol's pool.
constexpr int SK_MEM_QUANTUM = 4096;
int __sk_mem_schedule(struct sock* sk, int size, int kind);
void __sk_mem_reclaim(struct sock* sk);
// Whole pages of forward allocation beyond one go back to the protocol's
// pool, so that one socket's reads let others' data in.
static inline void sk_mem_reclaim_partial(struct sock* sk) {
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM) __sk_mem_reclaim(sk);
}
// Whole pages left over go back once the socket holds at least one.
static inline void sk_mem_reclaim(struct sock* sk) {
    if (sk_has_account(sk) && sk->sk_forward_alloc >= SK_MEM_QUANTUM) __sk_mem_reclaim(sk);
}
// A buffer's bytes move between the forward allocation and the socket's
// queues; the shared pool is touched only when pages are scheduled or
// reclaimed.
static inline void sk_mem_charge(struct sock* sk, int size) {
    if (sk_has_account(sk)) sk->sk_forward_alloc -= size;
}
static inline void sk_mem_uncharge(struct sock* sk, int size) {
    if (sk_has_account(sk)) sk->sk_forward_alloc += size;
}
// Whether `size` more bytes may be queued for sending (kind 0) or as
// received (kind 1, also for a buffer from the memory reserve).
static inline bool sk_wmem_schedule(struct sock* sk, int size) {
    return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, 0);
}
static inline bool sk_rmem_schedule(struct sock* sk, const skbuff* skb, int size) {
    return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, 1) ||
           skb->reserve_mem;
}
// Sockets whose forward allocation was not back to 0 when they were freed
// (a charge or uncharge missing somewhere); read by the tests.
extern atomic_t sk_forward_alloc_leaks;

// The error queue: 0 or -ENOMEM when the receive buffer is full.
__must_check int sock_queue_err_skb(struct sock* sk, skbuff* skb);
skbuff* sock_dequeue_err_skb(struct sock* sk);

void sock_def_readable(struct sock* sk);
void sock_def_wakeup(struct sock* sk);
void sock_def_write_space(struct sock* sk);
void sock_def_error_report(struct sock* sk);
void sk_send_sigurg(struct sock* sk);
bool sk_mc_loop(struct sock* sk);
void sk_reset_timer(struct sock* sk, timer_list* timer, unsigned long expires);
void sk_stop_timer(struct sock* sk, timer_list* timer);
unsigned long sock_i_ino(struct sock* sk);
u32 sock_i_uid(struct sock* sk);

int sock_setsockopt(socket* sock, int level, int op, char* optval, unsigned optlen);
int sock_getsockopt(socket* sock, int level, int op, char* optval, int* optlen);
void sock_enable_timestamp(struct sock* sk, int flag);
void sock_disable_timestamp(struct sock* sk, unsigned long flags);
int sock_get_timestamp(struct sock* sk, void* userstamp);
int sock_get_timestampns(struct sock* sk, void* userstamp);
void __sock_recv_timestamp(msghdr* m, struct sock* sk, skbuff* skb);
void __sock_recv_ts_and_drops(msghdr* m, struct sock* sk, skbuff* skb);
// Takes the first report of the error queue and copies up to len of its
// bytes: the report and *result the bytes copied, or null and the error.
skbuff* sock_take_err_skb(struct sock* sk, msghdr* m, int len, int* result);
// Reads one report of the error queue: its packet's bytes, its stamps and
// its extended error as a control message of the given level and type.
int sock_recv_errqueue(struct sock* sk, msghdr* m, int len, int level, int type);
// The Wi-Fi transmit status of a packet back on the error queue, for a
// socket that asked for it (SCM_WIFI_STATUS).
void __sock_recv_wifi_status(msghdr* m, struct sock* sk, skbuff* skb);

int sock_no_bind(socket*, sockaddr*, int);
int sock_no_connect(socket*, sockaddr*, int, int);
int sock_no_socketpair(socket*, socket*);
int sock_no_accept(socket*, socket*, int);
int sock_no_getname(socket*, sockaddr*, int*, int);
unsigned sock_no_poll(file*, socket*, poll_wait_table*);
int sock_no_ioctl(socket*, unsigned, unsigned long);
int sock_no_listen(socket*, int);
int sock_no_shutdown(socket*, int);
int sock_no_setsockopt(socket*, int, int, char*, unsigned);
int sock_no_getsockopt(socket*, int, int, char*, int*);
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t);
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int);
int sock_no_mmap(file*, socket*, void*);
ssize_t sock_no_sendpage(socket* sock, page* pg, int offset, size_t size, int flags);
// A family's socket options and receive that the protocol answers.
int sock_common_setsockopt(socket* sock, int level, int optname, char* optval, unsigned optlen);
int sock_common_getsockopt(socket* sock, int level, int optname, char* optval, int* optlen);
int sock_common_recvmsg(kiocb* iocb, socket* sock, msghdr* m, size_t len, int flags);

// The cached output route while its check (with the caller's cookie) keeps
// it valid, else forgotten and null; sk_dst_check's comes with a
// reference, __sk_dst_check's runs under the socket's owner.
dst* __sk_dst_check(struct sock* sk, u32 cookie);
dst* sk_dst_check(struct sock* sk, u32 cookie);

// The socket's opener had the capability and the current task has it now.
bool sk_capable(const struct sock* sk, int cap);
bool sk_net_capable(const struct sock* sk, int cap);

// Stream socket helpers.
// Queued write bytes below the send limit, and the protocol agrees.
bool sk_stream_memory_free(const struct sock* sk);
// Free send space at least half the queued bytes, and memory free.
bool sk_stream_is_writeable(const struct sock* sk);
void sk_stream_write_space(struct sock* sk);
// The waits release the owner lock while asleep; *timeo is what is left.
int sk_stream_wait_connect(struct sock* sk, long* timeo);
int sk_stream_wait_memory(struct sock* sk, long* timeo);
void sk_stream_wait_close(struct sock* sk, long timeout);
// The error a failed send reports: a pending error stands for EPIPE,
// which raises SIGPIPE unless MSG_NOSIGNAL.
int sk_stream_error(struct sock* sk, int flags, int err);
// Frees a dead socket's received and error buffers and returns its
// forward allocation.
void sk_stream_kill_queues(struct sock* sk);

// Datagram receive helpers.
skbuff* __skb_recv_datagram(struct sock* sk, unsigned flags, int* peeked, int* off, int* err);
skbuff* skb_recv_datagram(struct sock* sk, unsigned flags, int noblock, int* err);
void skb_free_datagram(struct sock* sk, skbuff* skb);
void skb_free_datagram_locked(struct sock* sk, skbuff* skb);
// Drops a datagram the reader found bad (counted as a socket drop); with
// MSG_PEEK it leaves the queue too, unless another reader took it first
// (-ENOENT). The caller holds the socket lock (the free uncharges it).
int skb_kill_datagram(struct sock* sk, skbuff* skb, unsigned flags);
// Copies the payload behind `hlen` header bytes to the message while
// checking the packet's checksum: 0, -EINVAL (bad checksum: the message's
// iterator is left where it was) or -EFAULT.
int skb_copy_and_csum_datagram_msg(skbuff* skb, int hlen, msghdr* m);
unsigned datagram_poll(file* f, socket* sock, poll_wait_table* wait);
// The read side of a datagram poll; *connecting when a connection-based
// socket is still connecting (writability is then not asked).
unsigned datagram_poll_read_mask(struct sock* sk, bool* connecting);
}

static inline void lock_sock(struct sock* sk) { lock_sock_nested(sk, 0); }
static inline bool sock_owned_by_user(const struct sock* sk) { return sk->sk_lock.owned; }

// Owns a socket for a scope.
class sock_owner_guard {
  public:
    explicit sock_owner_guard(struct sock* sk) : sk_(sk) { lock_sock(sk_); }
    ~sock_owner_guard() { release_sock(sk_); }
    sock_owner_guard(const sock_owner_guard&) = delete;
    sock_owner_guard& operator=(const sock_owner_guard&) = delete;

  private:
    struct sock* sk_;
};

// SO_TIMESTAMPING flags (sk_tsflags).
constexpr u16 SOF_TIMESTAMPING_TX_HARDWARE = 0x1;
constexpr u16 SOF_TIMESTAMPING_TX_SOFTWARE = 0x2;
constexpr u16 SOF_TIMESTAMPING_SOFTWARE = 0x10;
constexpr u16 SOF_TIMESTAMPING_RAW_HARDWARE_REPORT = 0x40;
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr u16 SOF_TIMESTAMPING_TX_SCHED = 0x100;
constexpr u16 SOF_TIMESTAMPING_TX_ACK = 0x200;
constexpr u16 SOF_TIMESTAMPING_OPT_TSONLY = 0x800;

// The transmit-timestamp requests of the socket's time-stamping flags,
// added to *tx_flags.
static inline void __sock_tx_timestamp(const struct sock* sk, u8* tx_flags) {
    const u16 ts = sk->sk_tsflags;
    if (likely(!ts)) return;
    u8 f = *tx_flags;
    if (ts & SOF_TIMESTAMPING_TX_HARDWARE) f |= SKBTX_HW_TSTAMP;
    if (ts & SOF_TIMESTAMPING_TX_SOFTWARE) f |= SKBTX_SW_TSTAMP;
    if (ts & SOF_TIMESTAMPING_TX_SCHED) f |= SKBTX_SCHED_TSTAMP;
    if (ts & SOF_TIMESTAMPING_TX_ACK) f |= SKBTX_ACK_TSTAMP;
    *tx_flags = f;
}

static inline void sock_recv_ts_and_drops(msghdr* m, struct sock* sk, skbuff* skb) {
    constexpr unsigned long wanted =
        (1ul << SOCK_RXQ_OVFL) | (1ul << SOCK_RCVTSTAMP) | (1ul << SOCK_WIFI_STATUS) | (1ul << SOCK_TIMESTAMP);
    if ((sk->sk_flags & wanted) || sk->sk_tsflags)
        __sock_recv_ts_and_drops(m, sk, skb);
    else
        sk->sk_stamp = skb->stamp;
}
