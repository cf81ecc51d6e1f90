// Queueing disciplines: the qdisc between the transmit path and each
// transmit queue of a device, its operation table, the built-in disciplines
// (pfifo_fast by default, noop, noqueue for queue-less devices, mq as the
// root of a multiqueue device), the run loop that feeds the driver, the
// activation that attaches and publishes them, and the transmit watchdog.
#pragma once

#include <net/gen_stats.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/skbuff.h>
#include <ulvek/spinlock.h>

struct qdisc;
struct qdisc_class_ops;
struct tcmsg;

struct qdisc_ops {
    qdisc_ops* next;
    const qdisc_class_ops* cl_ops;
    char id[16];
    unsigned priv_size;
    // 0 success, NET_XMIT_DROP or NET_XMIT_CN.
    int (*enqueue)(skbuff* skb, qdisc* q);
    skbuff* (*dequeue)(qdisc* q);
    skbuff* (*peek)(qdisc* q);
    unsigned (*drop)(qdisc* q);
    int (*init)(qdisc* q, const void* opt);
    void (*reset)(qdisc* q);
    void (*destroy)(qdisc* q);
    int (*change)(qdisc* q, const void* opt);
    void (*attach)(qdisc* q);
    // Appends the discipline's options to a netlink message; the message's
    // length, or -1 when it has no room.
    int (*dump)(qdisc* q, skbuff* skb);
    int (*dump_stats)(qdisc* q, void* d);
    void* owner;
};

// A walk over a discipline's classes: fn sees each class from the skip-th
// on; a negative result stops the walk and sets stop.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(qdisc* q, unsigned long cl, qdisc_walker* w);
};

// Class operations of a classful discipline. A class is named by the
// number get returns (0: no such class).
struct qdisc_class_ops {
    netdev_queue* (*select_queue)(qdisc* q, tcmsg* tcm);
    // Caller holds the RTNL; the old leaf comes back through old.
    int (*graft)(qdisc* q, unsigned long cl, qdisc* new_q, qdisc** old);
    qdisc* (*leaf)(qdisc* q, unsigned long cl);
    void (*qlen_notify)(qdisc* q, unsigned long cl);
    unsigned long (*get)(qdisc* q, u32 classid);
    void (*put)(qdisc* q, unsigned long cl);
    int (*change)(qdisc* q, u32 classid, u32 parentid, void* tca, unsigned long* arg);
    int (*delete_class)(qdisc* q, unsigned long cl);
    void (*walk)(qdisc* q, qdisc_walker* w);
    void* (*tcf_chain)(qdisc* q, unsigned long cl);
    unsigned long (*bind_tcf)(qdisc* q, unsigned long parent, u32 classid);
    void (*unbind_tcf)(qdisc* q, unsigned long cl);
    int (*dump)(qdisc* q, unsigned long cl, skbuff* skb, tcmsg* tcm);
    // 0, or -1 when the dump failed (its lock is then released).
    int (*dump_stats)(qdisc* q, unsigned long cl, gnet_dump* d);
};

struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u8 linklayer;
    u8 shift;
};

// Nanoseconds to send len bytes at the rate.
static inline u64 psched_l2t_ns(const psched_ratecfg* r, unsigned len) {
    return (static_cast<u64>(len) * r->mult) >> r->shift;
}

// Enqueue results; callers keep the low four bits.
enum : int {
    NET_XMIT_SUCCESS = 0,
    NET_XMIT_DROP = 1,
    NET_XMIT_CN = 2,
    NET_XMIT_MASK = 0x0f,
};

// Driver results beyond the "taken" range.
constexpr int NETDEV_TX_LOCKED = 0x20;

enum : u32 {
    TCQ_F_BUILTIN = 0x1,
    TCQ_F_CAN_BYPASS = 0x4,
    TCQ_F_MQROOT = 0x8,
    TCQ_F_ONETXQUEUE = 0x10,
};

constexpr u32 TC_H_ROOT = 0xffffffffu;
constexpr u32 TC_H_MAJ_MASK = 0xffff0000u;
constexpr u32 TC_H_MIN_MASK = 0x0000ffffu;
constexpr u32 TC_H_MIN(u32 h) { return h & TC_H_MIN_MASK; }

// qdisc::state bits.
enum : int {
    __QDISC_STATE_SCHED = 0,
    __QDISC_STATE_DEACTIVATED = 1,
};

struct qdisc {
    int (*enqueue)(skbuff* skb, qdisc* q);  // null for noqueue: no queue at all
    skbuff* (*dequeue)(qdisc* q);
    u32 flags;
    const qdisc_ops* ops;
    list_link list;
    u32 handle;
    u32 parent;
    netdev_queue* dev_queue;
    gnet_stats_rate_est64 rate_est;  // kept by an estimator when one is attached
    qdisc* next_sched;   // on a CPU's output queue, waiting for the transmit soft interrupt
    skbuff* gso_skb;     // frames the driver refused, sent first (a chain through q_next)
    unsigned long state;
    skbuff_queue q;      // its lock is the root lock: every enqueue, dequeue, reset and run
    gnet_stats_basic_packed bstats;
    unsigned long running;  // bit 0 while one CPU runs the qdisc
    gnet_stats_queue qstats;
    rcu_callback rcu;
    int padded;
    atomic_t refcnt;
    alignas(64) spinlock busylock;  // contending senders wait here, off the root lock
};

// The discipline's private area: the first 64-byte boundary after the record.
constexpr unsigned QDISC_ALIGNTO = 64;
constexpr unsigned qdisc_priv_offset() { return (sizeof(qdisc) + QDISC_ALIGNTO - 1) & ~(QDISC_ALIGNTO - 1); }
static inline void* qdisc_priv(qdisc* q) { return reinterpret_cast<u8*>(q) + qdisc_priv_offset(); }

static inline net_device* qdisc_dev(const qdisc* q) { return q->dev_queue->dev; }
static inline spinlock* qdisc_lock(qdisc* q) { return &q->q.lock; }
static inline u32 qdisc_qlen(const qdisc* q) { return q->q.qlen; }
static inline bool qdisc_is_running(const qdisc* q) { return q->running & 1; }
// Only one CPU runs a qdisc: the one that set the mark (under the root lock).
static inline bool qdisc_run_begin(qdisc* q) {
    if (qdisc_is_running(q)) return false;
    q->running |= 1;
    return true;
}
static inline void qdisc_run_end(qdisc* q) { q->running &= ~1ul; }

// The length the qdisc accounts for a frame, set by the transmit path.
struct qdisc_skb_cb {
    u32 pkt_len;
};
static inline qdisc_skb_cb* qdisc_cb(skbuff* skb) { return reinterpret_cast<qdisc_skb_cb*>(skb->ctl_buf); }
static inline u32 qdisc_pkt_len(skbuff* skb) { return qdisc_cb(skb)->pkt_len; }

static inline bool netif_xmit_frozen_or_stopped(const netdev_queue* txq) {
    return txq->state & ((1ul << __QUEUE_STATE_DRV_XOFF) | (1ul << __QUEUE_STATE_STACK_XOFF) |
                         (1ul << __QUEUE_STATE_FROZEN));
}

extern "C" {
extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern const qdisc_ops pfifo_fast_ops;
extern const qdisc_ops noop_qdisc_ops;
extern const qdisc_ops noqueue_qdisc_ops;
extern const qdisc_ops mq_qdisc_ops;
extern const qdisc_class_ops mq_class_ops;
extern const qdisc_ops* default_qdisc_ops;

qdisc* qdisc_alloc(netdev_queue* dev_queue, const qdisc_ops* ops);
qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const qdisc_ops* ops, u32 parent);
void qdisc_reset(qdisc* q);
void qdisc_destroy(qdisc* q);
qdisc* dev_graft_qdisc(netdev_queue* dev_queue, qdisc* q);

// Under RTNL, from open and close and from link watch.
void dev_activate(net_device* dev);
void dev_deactivate(net_device* dev);
void dev_deactivate_many(list_link* head);  // devices linked through close_list

// At registration and unregistration.
void dev_init_scheduler(net_device* dev);
void dev_shutdown(net_device* dev);
// Armed when the device is activated or regains carrier.
void __netdev_watchdog_up(net_device* dev);

// The run loop: root lock held and the running mark set; clears the mark.
void __qdisc_run(qdisc* q);
// Sends a batch; root lock held on entry and exit, dropped meanwhile.
// Non-zero when the qdisc may have more to send.
int sch_direct_xmit(skbuff* skb, qdisc* q, net_device* dev, netdev_queue* txq, spinlock* root_lock, bool validate);

// Puts a qdisc on this CPU's output queue for the transmit soft interrupt.
void __netif_schedule(qdisc* q);

// The latest transmit start over the device and its queues, stored as the
// device's.
unsigned long dev_trans_start(net_device* dev);

// A rate turned into a multiply and shift for transmission times, for
// disciplines provided by modules.
void psched_ratecfg_precompute(struct psched_ratecfg* r, const tc_ratespec* conf, u64 rate64);
}

static inline void qdisc_run(qdisc* q) {
    if (qdisc_run_begin(q)) __qdisc_run(q);
}
