// GENET data-path costs in simulator instructions, on a loopback plug:
// a frame handed to the driver (dev_queue_xmit to the producer index), its
// reclaim after the controller sent it, and a received frame from the
// receive poll (refill included) to its protocol handler, for 64- and
// 1500-byte frames; and how many frames one receive interrupt brings in a
// burst. Prints figures; never fails on speed.
#include <ulvek/byteorder.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "drivers/net/ethernet/broadcom/genet/tests/genet-fixture.h"
#include "tests/kernel/instruction-count.h"

namespace {

constexpr u16 kBenchType = 0x88b6;
constexpr int kBatch = 32;
int delivered;

int bench_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// A frame of `len` bytes to `dst` (the box itself, or a station the
// filter drops).
skbuff* bench_frame(net_device* dev, u32 len, bool to_self) {
    skbuff* skb = alloc_skb(len + 128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, len);
    memset(p, 0x5a, len);
    static const u8 other[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
    memcpy(p, to_self ? dev->dev_addr : other, ETH_ALEN);
    memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    p[12] = u8(kBenchType >> 8);
    p[13] = u8(kBenchType);
    skb->dev = dev;
    skb->l3_proto = htons(kBenchType);
    return skb;
}

void wait_idle_ring(genet_priv* priv) {
    genet_tx_ring* ring = &priv->tx_rings[DESC_INDEX];
    for (int i = 0; i < 200 && ring->free_bds != ring->size; ++i) msleep(5);
}

struct costs {
    unsigned xmit, reclaim, receive;
};

costs measure(genet_fixture& fx, u32 len) {
    net_device* dev = fx.dev;
    genet_priv* priv = fx.priv;
    genet_tx_ring* ring = &priv->tx_rings[DESC_INDEX];
    costs c = {~0u, ~0u, ~0u};

    // Transmit: one frame from dev_queue_xmit to the producer index. The
    // frames go to a station the filter drops, so nothing comes back.
    skbuff* frames[kBatch];
    for (int round = 0; round < 4; ++round) {
        for (auto& f : frames) f = bench_frame(dev, len, false);
        int i = 0;
        unsigned x = instructions_sleeping([&] { dev_queue_xmit(frames[i++]); }, kBatch);
        if (x < c.xmit) c.xmit = x;
        wait_idle_ring(priv);
    }

    // Reclaim: a batch sent with the ring's poll held off, then one poll
    // takes the whole batch back.
    for (int round = 0; round < 4; ++round) {
        napi_disable(&ring->napi);
        for (int i = 0; i < kBatch; ++i) dev_queue_xmit(bench_frame(dev, len, false));
        msleep(20);
        unsigned r = instructions([&] { ring->napi.poll(&ring->napi, NAPI_WEIGHT); }, 1);
        set_bit(NAPI_STATE_SCHED, &ring->napi.state);  // as the disable left it
        napi_enable(&ring->napi);
        if (r / kBatch < c.reclaim) c.reclaim = r / kBatch;
    }

    // Receive: a batch lands in the ring with the receive poll held off;
    // one poll delivers it, refilling every slot.
    for (int round = 0; round < 4; ++round) {
        napi_disable(&priv->napi);
        delivered = 0;
        for (int i = 0; i < kBatch; ++i) dev_queue_xmit(bench_frame(dev, len, true));
        msleep(20);
        wait_idle_ring(priv);
        unsigned r = instructions([&] { priv->napi.poll(&priv->napi, kBatch); }, 1);
        set_bit(NAPI_STATE_SCHED, &priv->napi.state);  // as the disable left it
        napi_enable(&priv->napi);
        if (delivered == kBatch && r / kBatch < c.receive) c.receive = r / kBatch;
        // The poll left the receive interrupt unmasked; a later frame
        // schedules the context again.
    }
    return c;
}

}  // namespace

KTEST_LONG_SUITE(bench_genet) {
    genet_fixture fx;
    KT_ASSERT(t, fx.dev);
    static packet_type pt;
    pt = {};
    pt.type = htons(kBenchType);
    pt.func = bench_rcv;
    dev_add_pack(&pt);
    KT_ASSERT(t, fx.open() == 0 && fx.wait_carrier(true));

    static constexpr u32 lengths[] = {64, 1500};
    for (u32 len : lengths) {
        costs c = measure(fx, len);
        pr_info("ktest_bench: genet %u-byte frame: send %u + reclaim %u instructions, receive %u instructions\n",
                len, c.xmit, c.reclaim, c.receive);
        KT_EXPECT(t, c.xmit != ~0u && c.reclaim != ~0u && c.receive != ~0u);
    }

    // Interrupt moderation: a burst of frames to the box itself, and the
    // receive interrupts it took.
    const unsigned irqs_before = kstat_irqs(unsigned(fx.priv->irq0));
    const unsigned long rx_before = fx.dev->stats.rx_packets;
    delivered = 0;
    constexpr int kBurst = 1000;
    // The transmit queue's qdisc takes frames faster than the box can
    // receive them back: at most half a receive ring is in flight.
    for (int i = 0; i < kBurst; ++i) {
        while (i - delivered >= 128) msleep(1);
        while (dev_queue_xmit(bench_frame(fx.dev, 64, true)) != 0) msleep(1);
    }
    for (int i = 0; i < 200 && delivered < kBurst; ++i) msleep(5);
    const unsigned irqs = kstat_irqs(unsigned(fx.priv->irq0)) - irqs_before;
    const unsigned long rx = fx.dev->stats.rx_packets - rx_before;
    pr_info("ktest_bench: genet burst of %d 64-byte frames: %lu received, %u interrupts on line %d, receive and transmit together (%lu.%02lu frames each)\n",
            kBurst, rx, irqs, fx.priv->irq0, irqs ? rx / irqs : 0, irqs ? (rx * 100 / irqs) % 100 : 0);
    KT_EXPECT_EQ(t, delivered, kBurst);
    dev_remove_pack(&pt);
}
