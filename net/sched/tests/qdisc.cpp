// The queueing layer on test devices: pfifo_fast's bands, its length limit
// and requeues, noqueue for queue-less devices, activation that waits for
// carrier, the multiqueue root, and deactivation racing a sender on the
// other CPU.
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "net/core/tests/stats_attrs.h"
#include "test_dev.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

struct qtest_priv {
    int busy_once;      // the next transmit answers busy (and stops the queue)
    bool stopped;       // the driver was stopped: a transmit now is a fault
    int late;           // transmits seen after the stop
    int sent;
    int chained;        // frames handed over with more behind them
    u32 order[64];      // priorities in the order the driver saw them
};

qtest_priv* priv_of(net_device* dev) { return static_cast<qtest_priv*>(netdev_priv(dev)); }

netdev_tx_t qtest_xmit(skbuff* skb, net_device* dev) {
    qtest_priv* p = priv_of(dev);
    if (p->busy_once) {
        p->busy_once = 0;
        netif_tx_stop_queue(netdev_get_tx_queue(dev, skb->tx_queue));
        return NETDEV_TX_BUSY;
    }
    if (p->stopped) p->late++;
    p->chained += skb->more_coming;
    if (p->sent < 64) p->order[p->sent] = skb->tx_priority;
    p->sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

int qtest_open(net_device* dev) {
    priv_of(dev)->stopped = false;
    netif_tx_start_all_queues(dev);
    return 0;
}

int qtest_stop(net_device* dev) {
    priv_of(dev)->stopped = true;
    return 0;
}

void qtest_timeout(net_device*) {}

const net_device_ops qtest_ops = {
    .ndo_open = qtest_open,
    .ndo_stop = qtest_stop,
    .ndo_start_xmit = qtest_xmit,
    .ndo_tx_timeout = qtest_timeout,
};

void qtest_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &qtest_ops;
}

struct qtest_dev : qdisc_test::test_dev {
    explicit qtest_dev(unsigned queues = 1, unsigned long queue_len = 1000, bool carrier = true)
        : test_dev(qtest_setup, sizeof(qtest_priv), queues, queue_len, carrier) {}
    qtest_priv* priv() { return priv_of(dev); }
};

int send(net_device* dev, u32 priority, unsigned queue = 0) {
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    skb_reserve(skb, 64);
    memset(skb_put(skb, 60), 0, 60);
    skb->dev = dev;
    skb->tx_priority = priority;
    skb->tx_queue = static_cast<u16>(queue);
    return dev_queue_xmit(skb);
}

int record_class(qdisc*, unsigned long cl, qdisc_walker* w);

struct class_walker : qdisc_walker {
    unsigned long seen[8];
    int calls;
    int stop_at;  // the call that answers -1 (0: none)
    class_walker(int skip_, int stop_at_, int stop_ = 0) : qdisc_walker{stop_, skip_, 0, record_class}, seen{},
        calls(0), stop_at(stop_at_) {}
};

int record_class(qdisc*, unsigned long cl, qdisc_walker* w) {
    auto* cw = static_cast<class_walker*>(w);
    if (cw->calls < 8) cw->seen[cw->calls] = cl;
    return ++cw->calls == cw->stop_at ? -1 : 0;
}

// The transmit soft interrupt runs a woken queue's qdisc; give it a moment.
bool wait_sent(qtest_priv* p, int n) {
    for (int i = 0; i < 200 && p->sent < n; i++) msleep(5);
    return p->sent == n;
}

}  // namespace

// pfifo_fast is every real queue's default: band 0 (priorities 6 and 7)
// leaves before band 1 (0, 4, 8-15) before band 2 (1, 2, 3, 5), FIFO within
// a band, the priority taken modulo 16; a full qdisc drops the new frame;
// a frame the driver refuses goes out first once the queue wakes.
KTEST_SUITE(pfifo_fast_bands_limit_requeue) {
    qtest_dev d(1, 1000);
    KT_ASSERT(t, d.dev);
    qdisc* q = d.txq()->qdisc_;
    KT_ASSERT(t, q && q->ops == &pfifo_fast_ops);
    KT_EXPECT(t, q == d.txq()->qdisc_sleeping && d.dev->qdisc_ == q);
    KT_EXPECT_EQ(t, q->flags & (TCQ_F_CAN_BYPASS | TCQ_F_ONETXQUEUE), TCQ_F_CAN_BYPASS | TCQ_F_ONETXQUEUE);
    KT_EXPECT(t, (reinterpret_cast<uintptr_t>(q) & 63) == 0);
    qtest_priv* p = d.priv();

    // An empty qdisc on a running queue hands the frame straight over.
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, p->sent, 1);
    KT_EXPECT_EQ(t, q->bstats.packets, 1u);

    // Held behind a stopped queue, then released in band order. The first
    // frame found the qdisc empty and went for the driver, which refused
    // it: it waits in the requeue slot and leaves first.
    static const u32 prios[] = {1, 0, 6, 2, 4, 7, 3, 8, 5, 15, 22, 9};
    static const u32 expect[] = {1, 6, 7, 22, 0, 4, 8, 15, 9, 2, 3, 5};
    netif_tx_stop_queue(d.txq());
    p->sent = 0;
    for (u32 prio : prios) KT_EXPECT_EQ(t, send(d.dev, prio), 0);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 12u);
    KT_EXPECT_EQ(t, q->qstats.requeues, 1u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 11u * 60);
    KT_EXPECT_EQ(t, p->sent, 0);
    netif_tx_wake_queue(d.txq());
    KT_EXPECT(t, wait_sent(p, 12));
    for (int i = 0; i < 12; i++) KT_EXPECT_EQ(t, p->order[i], expect[i]);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 0u);

    // The length limit: the queue length counts what is held.
    d.dev->tx_queue_len = 10;
    netif_tx_stop_queue(d.txq());
    p->sent = 0;
    int results[12];
    for (int& r : results) r = send(d.dev, 0);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(t, results[i], NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, results[10], NET_XMIT_DROP);
    KT_EXPECT_EQ(t, results[11], NET_XMIT_DROP);
    KT_EXPECT_EQ(t, q->qstats.drops, 2u);
    netif_tx_wake_queue(d.txq());
    KT_EXPECT(t, wait_sent(p, 10));

    // Busy: the frame waits in the requeue slot (counted in the length)
    // and leaves first when the driver wakes the queue.
    p->sent = 0;
    p->busy_once = 1;
    const u32 requeues = q->qstats.requeues;
    KT_EXPECT_EQ(t, send(d.dev, 1), 0);
    KT_EXPECT(t, netif_tx_queue_stopped(d.txq()));
    KT_EXPECT_EQ(t, q->qstats.requeues, requeues + 1);
    KT_EXPECT_EQ(t, send(d.dev, 6), 0);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 2u);
    netif_tx_wake_queue(d.txq());
    KT_EXPECT(t, wait_sent(p, 2));
    KT_EXPECT_EQ(t, p->order[0], 1u);
    KT_EXPECT_EQ(t, p->order[1], 6u);

    // Down: the qdisc is reset and stays attached; up again it is the same.
    netif_tx_stop_queue(d.txq());
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, d.set_up(false), 0);
    KT_EXPECT(t, d.txq()->qdisc_ == &noop_qdisc && d.txq()->qdisc_sleeping == q);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    KT_EXPECT_EQ(t, send(d.dev, 0), NET_XMIT_CN);
    KT_EXPECT_EQ(t, d.set_up(true), 0);
    KT_EXPECT(t, d.txq()->qdisc_ == q);
}

// A qdisc that feeds one queue hands the driver a chain of frames up to
// what the queue's byte limit leaves (the requeued frame goes alone); with
// no room left it hands them one by one.
KTEST_SUITE(bulk_dequeue_fills_byte_limit) {
    qtest_dev d(1, 1000);
    KT_ASSERT(t, d.dev);
    qtest_priv* p = d.priv();
    netdev_queue* txq = d.txq();
    netif_tx_stop_queue(txq);
    for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    txq->dql.adjusted_limit = 200;  // the first frame and three more (60 bytes each)
    p->sent = p->chained = 0;
    netif_tx_wake_queue(txq);
    KT_EXPECT(t, wait_sent(p, 5));
    KT_EXPECT_EQ(t, p->chained, 3);
    txq->dql.adjusted_limit = 0;
    netif_tx_stop_queue(txq);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    p->sent = p->chained = 0;
    netif_tx_wake_queue(txq);
    KT_EXPECT(t, wait_sent(p, 3));
    KT_EXPECT_EQ(t, p->chained, 0);
}

// Queue-less devices: lo and any device with a queue length of 0 get
// noqueue (frames straight to the driver) and no watchdog; such a driver
// answering busy drops the frame with a message.
KTEST_SUITE(noqueue_devices) {
    net_device* lo = init_net.loopback_dev;
    KT_ASSERT(t, lo);
    rtnl_lock();
    const bool lo_was_up = lo->flags & IFF_UP;
    KT_EXPECT_EQ(t, dev_open(lo), 0);
    KT_EXPECT(t, netdev_get_tx_queue(lo, 0)->qdisc_ == &noqueue_qdisc);
    KT_EXPECT(t, lo->qdisc_ == &noqueue_qdisc);
    if (!lo_was_up) dev_close(lo);
    rtnl_unlock();

    qtest_dev d(1, 0);
    KT_ASSERT(t, d.dev);
    KT_EXPECT(t, d.txq()->qdisc_ == &noqueue_qdisc);
    KT_EXPECT(t, !timer_pending(&d.dev->watchdog_timer));
    qtest_priv* p = d.priv();
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, p->sent, 1);
    const int dropped = atomic_read(&d.dev->tx_dropped);
    p->busy_once = 1;
    char text[64];
    snprintf(text, sizeof text, "Virtual device %s asks to queue packet!", d.dev->name);
    const int before = log_count(text);
    KT_EXPECT_EQ(t, send(d.dev, 0), -ENETDOWN);
    KT_EXPECT_EQ(t, atomic_read(&d.dev->tx_dropped), dropped + 1);
    KT_EXPECT_EQ(t, log_count(text), before + 1);
    // Stopped: nothing reaches the driver.
    KT_EXPECT_EQ(t, send(d.dev, 0), -ENETDOWN);
    KT_EXPECT_EQ(t, p->sent, 1);
}

// Without carrier, opening attaches the qdisc but leaves the queue on
// noop (frames discarded); carrier on publishes it through link watch.
// A device with several queues gets the mq root and one pfifo_fast per
// queue, whose counters the root sums.
KTEST_SUITE(activation_carrier_and_mq) {
    {
        qtest_dev d(1, 1000, false);
        KT_ASSERT(t, d.dev);
        qdisc* q = d.txq()->qdisc_sleeping;
        KT_EXPECT(t, q->ops == &pfifo_fast_ops);
        KT_EXPECT(t, d.txq()->qdisc_ == &noop_qdisc);
        KT_EXPECT_EQ(t, send(d.dev, 0), NET_XMIT_CN);
        KT_EXPECT_EQ(t, d.priv()->sent, 0);
        netif_carrier_on(d.dev);
        for (int i = 0; i < 200 && d.txq()->qdisc_ != q; i++) msleep(10);
        KT_EXPECT(t, d.txq()->qdisc_ == q);
        KT_EXPECT_EQ(t, send(d.dev, 0), 0);
        KT_EXPECT_EQ(t, d.priv()->sent, 1);
    }
    qtest_dev d(4, 1000);
    KT_ASSERT(t, d.dev);
    qdisc* root = d.dev->qdisc_;
    KT_ASSERT(t, root->ops == &mq_qdisc_ops);
    KT_EXPECT(t, root->flags & TCQ_F_MQROOT);
    for (unsigned i = 0; i < 4; i++) {
        qdisc* q = d.txq(i)->qdisc_;
        KT_EXPECT(t, q->ops == &pfifo_fast_ops && (q->flags & TCQ_F_ONETXQUEUE));
        KT_EXPECT_EQ(t, q->parent, i + 1);
        KT_EXPECT(t, q->dev_queue == d.txq(i));
    }
    // The driver picks no queue of its own: everything goes to queue 0.
    // Behind the stopped queue the first frame is refused and requeued,
    // the second queued.
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    netif_tx_stop_queue(d.txq(0));
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, root->ops->dump(root, nullptr), 0);
    KT_EXPECT_EQ(t, root->bstats.packets, 4u);
    KT_EXPECT_EQ(t, root->q.qlen, 2u);
    KT_EXPECT_EQ(t, root->qstats.backlog, 60u);
    KT_EXPECT_EQ(t, root->qstats.requeues, 1u);
    netif_tx_wake_queue(d.txq(0));
    KT_EXPECT(t, wait_sent(d.priv(), 5));
}

// Link watch handles a plain device's carrier change at most once a
// second, a team port's at once: right after a run, a team port's loss of
// carrier is seen within 50 ms while a plain device's still waits.
KTEST_SUITE(link_watch_team_port_is_urgent) {
    qtest_dev first, plain, port;
    KT_ASSERT(t, first.dev && plain.dev && port.dev);
    port.dev->priv_flags |= IFF_TEAM_PORT;
    // A full run, which holds the next ordinary one off for a second.
    netif_carrier_off(first.dev);
    for (int i = 0; i < 300 && first.dev->operstate != IF_OPER_DOWN; i++) msleep(10);
    KT_ASSERT(t, first.dev->operstate == IF_OPER_DOWN);
    netif_carrier_off(plain.dev);
    netif_carrier_off(port.dev);
    msleep(50);
    KT_EXPECT_EQ(t, port.dev->operstate, IF_OPER_DOWN);
    KT_EXPECT(t, plain.dev->operstate != IF_OPER_DOWN);
    for (int i = 0; i < 200 && plain.dev->operstate != IF_OPER_DOWN; i++) msleep(10);
    KT_EXPECT_EQ(t, plain.dev->operstate, IF_OPER_DOWN);
}

// The operational state link watch computes: up with carrier, down
// without; with link mode 1 (dormant until user space says otherwise) a
// carrier that comes back leaves the device dormant, not up.
KTEST_SUITE(link_watch_operstate) {
    qtest_dev d;
    KT_ASSERT(t, d.dev);
    auto settle = [&](u8 want) {
        for (int i = 0; i < 300 && d.dev->operstate != want; i++) msleep(10);
        return d.dev->operstate;
    };
    netif_carrier_off(d.dev);
    KT_EXPECT_EQ(t, settle(IF_OPER_DOWN), u8{IF_OPER_DOWN});
    netif_carrier_on(d.dev);
    KT_EXPECT_EQ(t, settle(IF_OPER_UP), u8{IF_OPER_UP});
    netif_carrier_off(d.dev);
    KT_EXPECT_EQ(t, settle(IF_OPER_DOWN), u8{IF_OPER_DOWN});
    d.dev->link_mode = 1;
    netif_carrier_on(d.dev);
    KT_EXPECT_EQ(t, settle(IF_OPER_DORMANT), u8{IF_OPER_DORMANT});
    d.dev->link_mode = 0;
}

// mq's classes are its device's transmit queues: class n is queue n - 1.
// Lookups, the walk with its skip and stop, the class dump and its
// statistics (the leaf's, with a rate estimator that moves with the
// traffic and goes with the leaf), and grafting while the device is up.
KTEST_SUITE(mq_classes) {
    using namespace qdisc_test;
    qtest_dev d(4, 1000);
    KT_ASSERT(t, d.dev);
    qdisc* root = d.dev->qdisc_;
    const qdisc_class_ops* cops = root->ops->cl_ops;
    KT_ASSERT(t, cops == &mq_class_ops);

    static const struct {
        u32 classid;
        unsigned long cl;
    } ids[] = {{0x10001, 1}, {4, 4}, {0, 0}, {5, 0}, {0xffff, 0}, {0x80000000, 0}};
    for (const auto& id : ids) KT_EXPECT_EQ(t, cops->get(root, id.classid), id.cl);
    static const struct {
        u32 parent;
        unsigned queue;
    } picks[] = {{3, 2}, {0x10004, 3}, {0, 0}, {9, 0}};
    for (const auto& p : picks) {
        tcmsg tcm = {};
        tcm.tcm_parent = p.parent;
        KT_EXPECT(t, cops->select_queue(root, &tcm) == d.txq(p.queue));
    }
    for (unsigned cl = 1; cl <= 4; cl++) KT_EXPECT(t, cops->leaf(root, cl) == d.txq(cl - 1)->qdisc_sleeping);

    class_walker from_second(1, 0), stopped(0, 2), already(0, 0, 1);
    cops->walk(root, &from_second);
    KT_EXPECT(t, from_second.calls == 3 && from_second.seen[0] == 2 && from_second.seen[2] == 4);
    KT_EXPECT(t, from_second.count == 4 && !from_second.stop);
    cops->walk(root, &stopped);
    KT_EXPECT(t, stopped.calls == 2 && stopped.stop && stopped.count == 1);
    cops->walk(root, &already);
    KT_EXPECT_EQ(t, already.calls, 0);

    qdisc* leaf = cops->leaf(root, 1);
    leaf->handle = 0x20000;
    tcmsg tcm = {};
    tcm.tcm_handle = 0x80010000;
    KT_EXPECT_EQ(t, cops->dump(root, 3, nullptr, &tcm), 0);
    KT_EXPECT(t, tcm.tcm_handle == 0x80010003 && tcm.tcm_parent == TC_H_ROOT);
    KT_EXPECT_EQ(t, tcm.tcm_info, cops->leaf(root, 3)->handle);
    tcm = {};
    KT_EXPECT_EQ(t, cops->dump(root, 1, nullptr, &tcm), 0);
    KT_EXPECT_EQ(t, tcm.tcm_info, 0x20000u);

    // Everything goes to queue 0, class 1's leaf. Three frames leave, then
    // behind the stopped queue one is requeued and one queued.
    estimator_opt quarter(-2, 0);
    KT_ASSERT(t, gen_new_estimator(&leaf->bstats, nullptr, &leaf->rate_est, qdisc_lock(leaf), &quarter.hdr) == 0);
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    netif_tx_stop_queue(d.txq(0));
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    msleep(300);
    spin_lock_bh(qdisc_lock(leaf));
    u64 bytes = leaf->bstats.bytes;
    u32 packets = leaf->bstats.packets;
    spin_unlock_bh(qdisc_lock(leaf));
    KT_EXPECT(t, packets == 4 && bytes == 240);
    KT_EXPECT_EQ(t, leaf->rate_est.bps, bytes * 4);
    KT_EXPECT_EQ(t, leaf->rate_est.pps, u64(packets) * 4);

    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(t, skb);
    for (unsigned long cl = 1; cl <= 2; cl++) {
        qdisc* q = cops->leaf(root, cl);
        gnet_dump dump;
        KT_ASSERT(t, gnet_stats_start_copy(skb, TCA_STATS2, qdisc_lock(q), &dump) == 0);
        KT_ASSERT(t, cops->dump_stats(root, cl, &dump) == 0);
        KT_EXPECT(t, gnet_stats_finish_copy(&dump) == 0);
        const nlattr* nest = find_attr(skb->data, static_cast<int>(skb->len), TCA_STATS2);
        gnet_stats_basic b;
        gnet_stats_queue qs;
        KT_EXPECT(t, attr_as(find_nested(nest, TCA_STATS_BASIC), &b) && attr_as(find_nested(nest, TCA_STATS_QUEUE), &qs));
        KT_EXPECT(t, b.bytes == q->bstats.bytes && b.packets == q->bstats.packets);
        KT_EXPECT(t, qs.qlen == q->q.qlen && qs.backlog == q->qstats.backlog && qs.requeues == q->qstats.requeues);
        if (cl == 1) KT_EXPECT(t, qs.qlen == 2 && qs.backlog == 60 && qs.requeues == 1);
        skb_trim(skb, 0);
    }
    kfree_skb(skb);
    netif_tx_wake_queue(d.txq(0));
    KT_EXPECT(t, wait_sent(d.priv(), 5));

    // A new leaf for class 1 while the device is up takes the queue at once;
    // the old one's estimator goes when it is destroyed.
    qdisc* fresh = qdisc_create_dflt(d.txq(0), &pfifo_fast_ops, 1);
    KT_ASSERT(t, fresh);
    rtnl_lock();
    qdisc* old = nullptr;
    KT_EXPECT_EQ(t, cops->graft(root, 1, fresh, &old), 0);
    KT_EXPECT(t, old == leaf && d.txq(0)->qdisc_sleeping == fresh && d.txq(0)->qdisc_ == fresh);
    KT_EXPECT(t, fresh->flags & TCQ_F_ONETXQUEUE);
    KT_EXPECT(t, gen_estimator_active(&old->bstats, &old->rate_est));
    qdisc_destroy(old);
    KT_EXPECT(t, !gen_estimator_active(&leaf->bstats, &leaf->rate_est));
    // No leaf leaves the queue on noop; the old leaf goes back.
    qdisc* fourth = cops->leaf(root, 4);
    KT_EXPECT_EQ(t, cops->graft(root, 4, nullptr, &old), 0);
    KT_EXPECT(t, old == fourth && d.txq(3)->qdisc_sleeping == &noop_qdisc);
    KT_EXPECT_EQ(t, cops->graft(root, 4, fourth, &old), 0);
    KT_EXPECT(t, old == &noop_qdisc && d.txq(3)->qdisc_ == fourth);
    rtnl_unlock();
    KT_EXPECT_EQ(t, send(d.dev, 0), 0);
    KT_EXPECT(t, wait_sent(d.priv(), 6));
    KT_EXPECT_EQ(t, fresh->bstats.packets, 1u);
}

// Transmission times from a precomputed rate: the multiplier is the
// largest that fits 32 bits (1 Mbit/s: 1,500 bytes take exactly 12 ms), the
// larger of the two rates counts, and rate 0 leaves the identity. The
// device's transmit start is the latest of its own and its queues', across
// the jiffies wrap, ignoring queues that never sent.
KTEST_SUITE(ratecfg_and_trans_start) {
    static const struct {
        u32 rate;
        u64 rate64;
        u32 mult;
        u8 shift;
        unsigned len;
        u64 ns;
    } rates[] = {
        {125000, 0, 4194304000u, 19, 1500, 12000000},
        {0, 125000, 4194304000u, 19, 1500, 12000000},
        {1000, 125000000, 0, 0, 1500, 12000},
        {0, 0, 1, 0, 1500, 1500},
    };
    for (const auto& c : rates) {
        tc_ratespec spec = {};
        spec.rate = c.rate;
        spec.overhead = 24;
        spec.linklayer = 0x31;
        psched_ratecfg r;
        psched_ratecfg_precompute(&r, &spec, c.rate64);
        KT_EXPECT_EQ(t, r.rate_bytes_ps, c.rate > c.rate64 ? u64(c.rate) : c.rate64);
        if (c.mult) KT_EXPECT(t, r.mult == c.mult && r.shift == c.shift);
        KT_EXPECT(t, r.overhead == 24 && r.linklayer == 1);
        KT_EXPECT_EQ(t, psched_l2t_ns(&r, c.len), c.ns);
    }

    qtest_dev d(3, 1000);
    KT_ASSERT(t, d.dev);
    static const struct {
        unsigned long dev, q[3], latest;
    } stamps[] = {
        {100, {0, 150, 120}, 150},
        {200, {0, 0, 0}, 200},
        {0xfffffff0ul, {5, 0, 0xfffffff8ul}, 5},
    };
    for (const auto& c : stamps) {
        d.dev->trans_start = c.dev;
        for (unsigned i = 0; i < 3; i++) d.txq(i)->trans_start = c.q[i];
        KT_EXPECT_EQ(t, dev_trans_start(d.dev), c.latest);
        KT_EXPECT_EQ(t, d.dev->trans_start, c.latest);
    }
}

namespace {

struct sender_job {
    net_device* dev;
    volatile bool stop;
    int accepted;
    completion done;
};

int sender(void* arg) {
    auto* job = static_cast<sender_job*>(arg);
    while (!job->stop) {
        if (send(job->dev, job->accepted & 7) == 0) job->accepted++;
        cond_resched();
    }
    complete(&job->done);
    return 0;
}

}  // namespace

// One CPU sends without pause while the other takes the device down and up
// twenty times: once close has deactivated the qdisc, no frame reaches the
// stopped driver, and every frame is either sent or dropped by the reset.
KTEST_SUITE(deactivate_races_sender) {
    cpu_pin pin(0);
    qtest_dev d(1, 1000);
    KT_ASSERT(t, d.dev);
    static sender_job job;
    job = {d.dev, false, 0, {}};
    init_completion(&job.done);
    task_struct* k = kthread_create(sender, &job, "qdisc-send");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int i = 0; i < 20; i++) {
        msleep(3);
        KT_EXPECT_EQ(t, d.set_up(false), 0);
        msleep(2);
        KT_EXPECT_EQ(t, d.set_up(true), 0);
    }
    msleep(3);
    job.stop = true;
    wait_for_completion(&job.done);
    qdisc* q = d.txq()->qdisc_;
    for (int i = 0; i < 200 && qdisc_qlen(q); i++) msleep(5);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    KT_EXPECT_EQ(t, d.priv()->late, 0);
    KT_EXPECT(t, d.priv()->sent > 0 && d.priv()->sent <= job.accepted);
}
