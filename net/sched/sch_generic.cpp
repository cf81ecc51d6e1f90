// The generic queueing layer: the qdisc object and its life, the built-in
// disciplines (pfifo_fast, noop, noqueue), the run loop that moves frames
// from a qdisc to the driver, the activation and deactivation of a
// device's qdiscs, and the transmit watchdog that calls a driver's
// time-out when a stopped queue stays stopped too long.
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/math64.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>

namespace {

// --- noop and noqueue -------------------------------------------------

int noop_enqueue(skbuff* skb, qdisc*) {
    kfree_skb(skb);
    return NET_XMIT_CN;
}

skbuff* noop_dequeue(qdisc*) { return nullptr; }

}  // namespace

constinit const qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

constinit const qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

namespace {
constinit netdev_queue noop_netdev_queue = {.qdisc_ = &noop_qdisc, .qdisc_sleeping = &noop_qdisc};
constinit netdev_queue noqueue_netdev_queue = {.qdisc_ = &noqueue_qdisc, .qdisc_sleeping = &noqueue_qdisc};
}  // namespace

constinit qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .list = {&noop_qdisc.list, &noop_qdisc.list},
    .dev_queue = &noop_netdev_queue,
};
EXPORT_SYMBOL(noop_qdisc);

// No enqueue function: the transmit path sends straight to the driver.
// Neither built-in qdisc ever holds a frame: their queues stay empty and
// only their root locks are used.
constinit qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .list = {&noqueue_qdisc.list, &noqueue_qdisc.list},
    .dev_queue = &noqueue_netdev_queue,
};

// --- pfifo_fast: three bands by priority ------------------------------

namespace {

constexpr int PFIFO_FAST_BANDS = 3;
constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
// The lowest non-empty band for each bitmap of non-empty bands.
constexpr int bitmap2band[8] = {-1, 0, 1, 0, 2, 0, 1, 0};
constexpr int TCA_OPTIONS = 2;

struct pfifo_fast_priv {
    u32 bitmap;
    skbuff_queue band[PFIFO_FAST_BANDS];
};

pfifo_fast_priv* pfifo_priv(qdisc* q) { return static_cast<pfifo_fast_priv*>(qdisc_priv(q)); }

u32 skb_segs(const skbuff* skb) {
    const skbuff_shared* sh = skb_shinfo(const_cast<skbuff*>(skb));
    return sh->gso_size ? sh->gso_count : 1;
}

int pfifo_fast_enqueue(skbuff* skb, qdisc* q) {
    if (qdisc_qlen(q) >= qdisc_dev(q)->tx_queue_len) {
        q->qstats.drops++;
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    pfifo_fast_priv* priv = pfifo_priv(q);
    int band = prio2band[skb->tx_priority & 15];
    priv->bitmap |= 1u << band;
    q->q.qlen++;
    __skb_queue_tail(&priv->band[band], skb);
    q->qstats.backlog += qdisc_pkt_len(skb);
    return NET_XMIT_SUCCESS;
}

skbuff* pfifo_fast_dequeue(qdisc* q) {
    pfifo_fast_priv* priv = pfifo_priv(q);
    int band = bitmap2band[priv->bitmap];
    if (band < 0) return nullptr;
    skbuff_queue* list = &priv->band[band];
    skbuff* skb = __skb_dequeue(list);
    q->qstats.backlog -= qdisc_pkt_len(skb);
    q->bstats.bytes += qdisc_pkt_len(skb);
    q->bstats.packets += skb_segs(skb);
    q->q.qlen--;
    if (skb_queue_empty(list)) priv->bitmap &= ~(1u << band);
    return skb;
}

skbuff* pfifo_fast_peek(qdisc* q) {
    pfifo_fast_priv* priv = pfifo_priv(q);
    int band = bitmap2band[priv->bitmap];
    return band < 0 ? nullptr : skb_peek(&priv->band[band]);
}

int pfifo_fast_init(qdisc* q, const void*) {
    for (auto& band : pfifo_priv(q)->band) skb_queue_head_init(&band);
    q->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

void pfifo_fast_reset(qdisc* q) {
    pfifo_fast_priv* priv = pfifo_priv(q);
    for (auto& band : priv->band) skb_queue_purge(&band);
    priv->bitmap = 0;
    q->qstats.backlog = 0;
    q->q.qlen = 0;
}

int pfifo_fast_dump(qdisc*, skbuff* skb) {
    struct {
        u32 bands;
        u8 priomap[16];
    } opt = {PFIFO_FAST_BANDS, {}};
    static_assert(sizeof(opt) == 20);
    memcpy(opt.priomap, prio2band, sizeof(prio2band));
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt)) return -1;
    return static_cast<int>(skb->len);
}

}  // namespace

constinit const qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
};

constinit const qdisc_ops* default_qdisc_ops = &pfifo_fast_ops;

// --- The qdisc object ---------------------------------------------------

qdisc* qdisc_alloc(netdev_queue* dev_queue, const qdisc_ops* ops) {
    size_t size = qdisc_priv_offset() + ops->priv_size;
    void* p = kzalloc(size, GFP_KERNEL);
    if (!p) return static_cast<qdisc*>(ERR_PTR(-ENOBUFS));
    qdisc* q = static_cast<qdisc*>(p);
    if (reinterpret_cast<uintptr_t>(p) & (QDISC_ALIGNTO - 1)) {
        kfree(p);
        p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL);
        if (!p) return static_cast<qdisc*>(ERR_PTR(-ENOBUFS));
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + QDISC_ALIGNTO - 1) & ~uintptr_t(QDISC_ALIGNTO - 1);
        q = reinterpret_cast<qdisc*>(aligned);
        q->padded = static_cast<int>(aligned - reinterpret_cast<uintptr_t>(p));
    }
    INIT_LIST_HEAD(&q->list);
    skb_queue_head_init(&q->q);
    spin_lock_init(&q->busylock);
    q->enqueue = ops->enqueue;
    q->dequeue = ops->dequeue;
    q->ops = ops;
    q->dev_queue = dev_queue;
    dev_hold(qdisc_dev(q));
    atomic_set(&q->refcnt, 1);
    return q;
}

qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const qdisc_ops* ops, u32 parent) {
    // A discipline from a module keeps it loaded while a qdisc uses it.
    module* owner = static_cast<module*>(ops->owner);
    if (!try_module_get(owner)) return nullptr;
    qdisc* q = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(q)) {
        module_put(owner);
        return nullptr;
    }
    q->parent = parent;
    if (!ops->init || ops->init(q, nullptr) == 0) return q;
    qdisc_destroy(q);
    return nullptr;
}
EXPORT_SYMBOL(qdisc_create_dflt);

namespace {

void free_requeued(qdisc* q) {
    kfree_skb_list(q->gso_skb);
    q->gso_skb = nullptr;
}

void qdisc_rcu_free(rcu_callback* head) {
    qdisc* q = container_of(head, qdisc, rcu);
    kfree(reinterpret_cast<u8*>(q) - q->padded);
}

}  // namespace

unsigned long dev_trans_start(net_device* dev) {
    unsigned long res = dev->trans_start;
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        unsigned long val = netdev_get_tx_queue(dev, i)->trans_start;
        if (val && time_after(val, res)) res = val;
    }
    dev->trans_start = res;
    return res;
}
EXPORT_SYMBOL(dev_trans_start);

void psched_ratecfg_precompute(psched_ratecfg* r, const tc_ratespec* conf, u64 rate64) {
    *r = {};
    r->overhead = conf->overhead;
    r->linklayer = conf->linklayer & 0x0f;
    r->rate_bytes_ps = rate64 > conf->rate ? rate64 : conf->rate;
    r->mult = 1;
    if (!r->rate_bytes_ps) return;
    // The largest multiplier that fits 32 bits keeps the most precision.
    u64 factor = 1000000000ull;  // nanoseconds per second
    for (;;) {
        r->mult = static_cast<u32>(div64_u64(factor, r->rate_bytes_ps));
        if ((r->mult & (1u << 31)) || (factor & (1ull << 63))) break;
        factor <<= 1;
        r->shift++;
    }
}
EXPORT_SYMBOL(psched_ratecfg_precompute);

void qdisc_reset(qdisc* q) {
    if (q->ops->reset) q->ops->reset(q);
    free_requeued(q);
    q->q.qlen = 0;
}
EXPORT_SYMBOL(qdisc_reset);

void qdisc_destroy(qdisc* q) {
    if ((q->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&q->refcnt)) return;
    gen_kill_estimator(&q->bstats, &q->rate_est);
    if (q->ops->reset) q->ops->reset(q);
    if (q->ops->destroy) q->ops->destroy(q);
    module_put(static_cast<module*>(q->ops->owner));
    dev_put(qdisc_dev(q));
    free_requeued(q);
    call_rcu(&q->rcu, qdisc_rcu_free);
}
EXPORT_SYMBOL(qdisc_destroy);

qdisc* dev_graft_qdisc(netdev_queue* dev_queue, qdisc* q) {
    qdisc* oqdisc = dev_queue->qdisc_sleeping;
    spinlock* root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    if (atomic_read(&oqdisc->refcnt) <= 1) qdisc_reset(oqdisc);
    dev_queue->qdisc_sleeping = q ? q : &noop_qdisc;
    rcu_assign_pointer(dev_queue->qdisc_, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}
EXPORT_SYMBOL(dev_graft_qdisc);

// --- The run loop -------------------------------------------------------

namespace {

netdev_queue* skb_txq(net_device* dev, const skbuff* skb) { return netdev_get_tx_queue(dev, skb->tx_queue); }

// A qdisc feeding one queue fills what the queue's byte limit leaves.
void try_bulk_dequeue_skb(qdisc* q, skbuff* skb, int* packets) {
    const dql* limits = &q->dev_queue->dql;
    int bytelimit = static_cast<int>(limits->adjusted_limit - limits->queued_total) - static_cast<int>(skb->len);
    while (bytelimit > 0) {
        skbuff* nskb = q->dequeue(q);
        if (!nskb) break;
        bytelimit -= static_cast<int>(nskb->len);
        skb->q_next = nskb;
        skb = nskb;
        ++*packets;
    }
    skb->q_next = nullptr;
}

// The next batch, or null; *validate says whether it still needs the
// device layer's checks (requeued frames had them).
skbuff* dequeue_skb(qdisc* q, bool* validate, int* packets) {
    *packets = 1;
    *validate = true;
    skbuff* skb = q->gso_skb;
    if (skb) {
        if (netif_xmit_frozen_or_stopped(skb_txq(qdisc_dev(q), skb))) return nullptr;
        q->gso_skb = nullptr;
        q->q.qlen--;
        *validate = false;
        return skb;
    }
    if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue)) return nullptr;
    skb = q->dequeue(q);
    if (!skb) return nullptr;
    skb->q_next = nullptr;
    if (q->flags & TCQ_F_ONETXQUEUE) try_bulk_dequeue_skb(q, skb, packets);
    return skb;
}

int dev_requeue_skb(skbuff* skb, qdisc* q) {
    q->gso_skb = skb;
    q->qstats.requeues++;
    q->q.qlen++;  // the requeued chain counts as one frame
    __netif_schedule(q);
    return 0;
}

int handle_dev_cpu_collision(skbuff* skb, netdev_queue* txq, qdisc* q) {
    if (txq->xmit_lock_owner == static_cast<int>(smp_processor_id())) {
        // The driver's own lock is held by this CPU: sending again would
        // loop for ever.
        kfree_skb_list(skb);
        if (net_ratelimit()) pr_warn("Dead loop on netdevice %s, fix it urgently!\n", qdisc_dev(q)->name);
        return static_cast<int>(qdisc_qlen(q));
    }
    softnet_data_of(static_cast<int>(smp_processor_id()))->cpu_collision++;
    return dev_requeue_skb(skb, q);
}

}  // namespace

int sch_direct_xmit(skbuff* skb, qdisc* q, net_device* dev, netdev_queue* txq, spinlock* root_lock, bool validate) {
    int ret = NETDEV_TX_BUSY;
    spin_unlock(root_lock);
    if (validate) skb = validate_xmit_skb_list(skb, dev);
    if (skb) {
        bool lockless = dev->features & NETIF_F_LLTX;
        if (!lockless) {
            spin_lock(&txq->_xmit_lock);
            txq->xmit_lock_owner = static_cast<int>(smp_processor_id());
        }
        if (!netif_xmit_frozen_or_stopped(txq)) skb = dev_hard_start_xmit(skb, dev, txq, &ret);
        if (!lockless) {
            txq->xmit_lock_owner = -1;
            spin_unlock(&txq->_xmit_lock);
        }
    }
    spin_lock(root_lock);
    if (!skb || dev_xmit_complete(ret)) {
        ret = static_cast<int>(qdisc_qlen(q));
    } else if (ret == NETDEV_TX_LOCKED) {
        ret = handle_dev_cpu_collision(skb, txq, q);
    } else {
        if (ret != NETDEV_TX_BUSY && net_ratelimit())
            pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, static_cast<int>(qdisc_qlen(q)));
        ret = dev_requeue_skb(skb, q);
    }
    if (ret && netif_xmit_frozen_or_stopped(txq)) ret = 0;
    return ret;
}

namespace {

// One batch from the qdisc to the driver; false when the run should stop.
bool qdisc_restart(qdisc* q, int* packets) {
    bool validate;
    skbuff* skb = dequeue_skb(q, &validate, packets);
    if (!skb) return false;
    net_device* dev = qdisc_dev(q);
    return sch_direct_xmit(skb, q, dev, skb_txq(dev, skb), qdisc_lock(q), validate) != 0;
}

}  // namespace

void __qdisc_run(qdisc* q) {
    int quota = weight_p;
    int packets;
    while (qdisc_restart(q, &packets)) {
        quota -= packets;
        if (quota <= 0 || need_resched()) {
            __netif_schedule(q);
            break;
        }
    }
    qdisc_run_end(q);
}

// --- The transmit watchdog ------------------------------------------------

namespace {

constexpr long DEFAULT_WATCHDOG_TIMEO = 5 * HZ;

long watchdog_period(const net_device* dev) {
    long timeo = static_cast<long>(dev->watchdog_timeo);
    return timeo <= 0 ? DEFAULT_WATCHDOG_TIMEO : timeo;
}

// Every queue's transmit lock is taken once and the queue marked frozen,
// so no driver transmit runs while the queues are looked at.
void netif_tx_freeze_all(net_device* dev) {
    spin_lock(&dev->tx_global_lock);
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        spin_lock(&txq->_xmit_lock);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        spin_unlock(&txq->_xmit_lock);
    }
}

// Thawed queues run their qdiscs again: frames may wait behind the freeze.
void netif_tx_thaw_all(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue* txq = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        netif_schedule_queue(txq);
    }
    spin_unlock(&dev->tx_global_lock);
}

void arm(net_device* dev) {
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(watchdog_period(dev)))))
        dev_hold(dev);
}

bool has_real_qdisc(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++)
        if (netdev_get_tx_queue(dev, i)->qdisc_ != &noop_qdisc) return true;
    return false;
}

void dev_watchdog(unsigned long arg) {
    auto* dev = reinterpret_cast<net_device*>(arg);
    netif_tx_freeze_all(dev);
    if (has_real_qdisc(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        long timeo = watchdog_period(dev);
        bool timed_out = false;
        unsigned i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue* txq = netdev_get_tx_queue(dev, i);
            unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
            if (netif_tx_queue_stopped(txq) && time_after(jiffies, trans_start + static_cast<unsigned long>(timeo))) {
                timed_out = true;
                txq->trans_timeout++;
                break;
            }
        }
        if (timed_out) {
            WARN_ONCE_AT(true, "net/sched/sch_generic", 302, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n",
                         dev->name, netdev_drivername(dev), i);
            dev->netdev_ops->ndo_tx_timeout(dev);
        }
        arm(dev);
    }
    netif_tx_thaw_all(dev);
    dev_put(dev);
}

void dev_watchdog_down(net_device* dev) {
    local_bh_disable();
    netif_tx_freeze_all(dev);
    if (del_timer(&dev->watchdog_timer)) dev_put(dev);
    netif_tx_thaw_all(dev);
    local_bh_enable();
}

}  // namespace

void __netdev_watchdog_up(net_device* dev) {
    if (!dev->netdev_ops->ndo_tx_timeout) return;
    arm(dev);
}

// --- Activation and deactivation ------------------------------------------

namespace {

template <typename Fn>
void for_each_tx_queue(net_device* dev, Fn fn) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) fn(dev, netdev_get_tx_queue(dev, i));
}

void attach_one_default_qdisc(net_device* dev, netdev_queue* txq) {
    qdisc* q = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        q = qdisc_create_dflt(txq, default_qdisc_ops, TC_H_ROOT);
        if (!q) {
            netdev_info(dev, "activation failed\n");
            return;
        }
        if (dev->num_tx_queues <= 1) q->flags |= TCQ_F_ONETXQUEUE;
    }
    txq->qdisc_sleeping = q;
}

void attach_default_qdiscs(net_device* dev) {
    if (dev->num_tx_queues <= 1 || !dev->tx_queue_len) {
        for_each_tx_queue(dev, attach_one_default_qdisc);
        dev->qdisc_ = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
        atomic_inc(&dev->qdisc_->refcnt);
    } else {
        qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
        if (q) {
            dev->qdisc_ = q;
            q->ops->attach(q);
        }
    }
}

bool transition_one_qdisc(netdev_queue* txq) {
    qdisc* new_qdisc = txq->qdisc_sleeping;
    if (!(new_qdisc->flags & TCQ_F_BUILTIN)) clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
    rcu_assign_pointer(txq->qdisc_, new_qdisc);
    if (new_qdisc == &noqueue_qdisc) return false;
    txq->trans_start = 0;
    return true;
}

void dev_deactivate_queue(net_device*, netdev_queue* txq) {
    qdisc* q = txq->qdisc_;
    if (!q) return;
    spinlock* root_lock = qdisc_lock(q);
    spin_lock_bh(root_lock);
    if (!(q->flags & TCQ_F_BUILTIN)) set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
    rcu_assign_pointer(txq->qdisc_, &noop_qdisc);
    qdisc_reset(q);
    spin_unlock_bh(root_lock);
}

bool some_qdisc_is_busy(net_device* dev) {
    for (unsigned i = 0; i < dev->num_tx_queues; i++) {
        qdisc* q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        spinlock* root_lock = qdisc_lock(q);
        spin_lock_bh(root_lock);
        bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
        spin_unlock_bh(root_lock);
        if (busy) return true;
    }
    return false;
}

void shutdown_scheduler_queue(net_device*, netdev_queue* txq) {
    qdisc* q = txq->qdisc_sleeping;
    if (!q) return;
    rcu_assign_pointer(txq->qdisc_, &noop_qdisc);
    txq->qdisc_sleeping = &noop_qdisc;
    qdisc_destroy(q);
}

}  // namespace

void dev_activate(net_device* dev) {
    if (dev->qdisc_ == &noop_qdisc) attach_default_qdiscs(dev);
    if (!netif_carrier_ok(dev)) return;  // link watch activates at carrier on
    bool need_watchdog = false;
    for_each_tx_queue(dev, [&](net_device*, netdev_queue* txq) { need_watchdog |= transition_one_qdisc(txq); });
    if (need_watchdog) {
        dev->trans_start = jiffies;
        __netdev_watchdog_up(dev);
    }
}

void dev_deactivate_many(list_link* head) {
    net_device* dev;
    bool sync_needed = false;
    list_for_each_entry(dev, head, close_list) {
        for_each_tx_queue(dev, dev_deactivate_queue);
        dev_watchdog_down(dev);
        sync_needed |= !dev->dismantle;
    }
    // Senders that found the old qdisc finish first.
    if (sync_needed) synchronize_net();
    list_for_each_entry(dev, head, close_list) {
        while (some_qdisc_is_busy(dev)) yield();
    }
}

void dev_deactivate(net_device* dev) {
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    list_del_init(&dev->close_list);
}

void dev_init_scheduler(net_device* dev) {
    dev->qdisc_ = &noop_qdisc;
    for_each_tx_queue(dev, [](net_device*, netdev_queue* txq) {
        txq->qdisc_ = &noop_qdisc;
        txq->qdisc_sleeping = &noop_qdisc;
    });
    setup_timer(&dev->watchdog_timer, dev_watchdog, reinterpret_cast<unsigned long>(dev));
}

void dev_shutdown(net_device* dev) {
    for_each_tx_queue(dev, shutdown_scheduler_queue);
    qdisc_destroy(dev->qdisc_);
    dev->qdisc_ = &noop_qdisc;
    WARN_ON_AT(timer_pending(&dev->watchdog_timer), "net/sched/sch_generic", 953);
}
