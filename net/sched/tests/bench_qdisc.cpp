// Transmit costs in simulator instructions, less the frame's freeing where
// the driver frees it: a frame through an empty pfifo_fast straight to the driver
// (the bypass), a frame queued behind a stopped queue, a queued frame run
// out to the driver, and a frame to a queue-less device. Prints figures;
// never fails on speed.
#include <net/sch_generic.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "test_dev.h"
#include "tests/kernel/instruction-count.h"

namespace {

netdev_tx_t bench_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops bench_ops = {.ndo_start_xmit = bench_xmit};

void bench_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &bench_ops;
}

constexpr int kBatch = 64;
skbuff* frames[kBatch];

void make_batch(net_device* dev) {
    for (auto& f : frames) {
        f = alloc_skb(192, GFP_KERNEL);
        skb_reserve(f, 64);
        memset(skb_put(f, 100), 0, 100);
        f->dev = dev;
    }
}

// The fewest instructions one frame of a batch took through fn.
template <typename Fn>
unsigned per_frame(net_device* dev, Fn fn) {
    make_batch(dev);
    int i = 0;
    return instructions_sleeping([&] { fn(frames[i++]); }, kBatch);
}

}  // namespace

KTEST_LONG_SUITE(bench_qdisc) {
    qdisc_test::test_dev queued(bench_setup, 0, 1, 1000), queueless(bench_setup, 0, 1, 0);
    net_device* dev = queued.dev;
    net_device* raw = queueless.dev;
    KT_ASSERT(t, dev && raw);
    netdev_queue* txq = netdev_get_tx_queue(dev, 0);
    qdisc* q = txq->qdisc_;
    KT_ASSERT(t, q->ops == &pfifo_fast_ops);

    unsigned free_only = per_frame(dev, [](skbuff* skb) { kfree_skb(skb); });
    unsigned bypass = per_frame(dev, [](skbuff* skb) { dev_queue_xmit(skb); });
    unsigned direct = per_frame(raw, [](skbuff* skb) { dev_queue_xmit(skb); });

    // Queued behind the stopped queue: one requeued frame sits first, the
    // rest go through pfifo_fast's enqueue.
    netif_tx_stop_queue(txq);
    unsigned enqueue = per_frame(dev, [](skbuff* skb) { dev_queue_xmit(skb); });
    KT_EXPECT(t, qdisc_qlen(q) >= kBatch - 1u);
    // Run out: dequeue and hand-off of the held frames, per frame.
    const u32 held = qdisc_qlen(q);
    netif_tx_start_queue(txq);
    // With interrupts off (no tick inside the figure); a run may still
    // stop at its quota, so it runs until the qdisc is empty.
    unsigned run = instructions(
        [&] {
            while (qdisc_qlen(q)) {
                spin_lock(qdisc_lock(q));
                qdisc_run(q);
                spin_unlock(qdisc_lock(q));
            }
        },
        1);
    KT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    pr_info("bench: frame through an empty pfifo_fast to the driver: %u instructions (freeing the frame %u)\n",
            bypass - free_only, free_only);
    pr_info("bench: frame queued in pfifo_fast behind a stopped queue: %u instructions\n", enqueue);
    pr_info("bench: queued frame run out of pfifo_fast to the driver: %u instructions (%u frames)\n",
            held ? run / held - free_only : 0, held);
    pr_info("bench: frame to a queue-less device's driver: %u instructions\n", direct - free_only);
}
