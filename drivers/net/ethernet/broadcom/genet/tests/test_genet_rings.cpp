// eth0 on a loopback plug (--net loop): what the box sends comes back to
// it. Frames cross both rings with their lengths and counters, short
// frames go out padded, bad receive status words and impossible lengths
// are counted and dropped, a failed mapping on either side keeps the rings
// consistent, a stalled transmit completion fills the ring until the
// stack's watchdog calls the driver's time-out once and the released ring
// empties, DMA engines that never stop still leave a closed device that opens
// again, all-multicast lets group frames in, and frames with page
// fragments go out whole whether they are copied first or not.
#include <net/sch_generic.h>
#include <ulvek/byteorder.h>
#include <ulvek/dma-mapping.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ethtool.h>
#include <ulvek/completion.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "drivers/net/ethernet/broadcom/genet/tests/genet-fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "mm/slab.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr u16 kTestType = 0x88b5;  // a local experimental type

struct received {
    int frames;
    u32 bytes;
    u32 last_len;
    u8 last_fill;
};
received got;

int take_frame(skbuff* skb, net_device*, packet_type*, net_device*) {
    got.frames++;
    got.bytes += skb->len;
    got.last_len = skb->len;
    got.last_fill = skb->len ? skb->data[skb->len - 1] : 0;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type tap = {};

// A frame of `len` bytes (header included) to `dst`, its payload filled
// with `fill`.
int send(net_device* dev, u32 len, u8 fill, const u8* dst = nullptr) {
    skbuff* skb = alloc_skb(len + 128, GFP_KERNEL);
    if (!skb) return -ENOMEM;
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, len);
    memset(p, fill, len);
    memcpy(p, dst ? dst : dev->dev_addr, ETH_ALEN);
    memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    p[12] = u8(kTestType >> 8);
    p[13] = u8(kTestType);
    skb->dev = dev;
    skb->l3_proto = htons(kTestType);
    return dev_queue_xmit(skb);
}

bool wait_frames(int n, unsigned long ms = 2000) {
    for (unsigned long w = 0; w <= ms; w += 10) {
        if (got.frames >= n) return true;
        msleep(10);
    }
    return false;
}

// Mappings counted, and failing on demand: the next `fail_maps` mappings
// report an error.
dma_map_ops failing_ops;
dma_map_ops* saved_ops;
int fail_maps;
int mapped;  // mappings made and not yet undone
dma_addr_t failing_map_page(device* d, page* p, unsigned long off, unsigned long size, dma_data_direction dir,
                            unsigned long attrs) {
    if (fail_maps > 0) {
        fail_maps--;
        return ~dma_addr_t(0);
    }
    __atomic_add_fetch(&mapped, 1, __ATOMIC_RELAXED);
    return saved_ops->map_page(d, p, off, size, dir, attrs);
}
void counting_unmap_page(device* d, dma_addr_t a, unsigned long size, dma_data_direction dir, unsigned long attrs) {
    __atomic_sub_fetch(&mapped, 1, __ATOMIC_RELAXED);
    saved_ops->unmap_page(d, a, size, dir, attrs);
}
int failing_mapping_error(device*, dma_addr_t a) { return a == ~dma_addr_t(0); }
void fail_next_maps(int n) {
    if (!saved_ops) {
        saved_ops = mips_dma_map_ops;
        failing_ops = *saved_ops;
        failing_ops.map_page = failing_map_page;
        failing_ops.unmap_page = counting_unmap_page;
        failing_ops.mapping_error = failing_mapping_error;
    }
    fail_maps = n;
    mips_dma_map_ops = &failing_ops;
}
void maps_work_again() {
    if (saved_ops) mips_dma_map_ops = saved_ops;
    fail_maps = 0;
}

struct up_on_loop {
    genet_fixture fx;
    bool ok;
    up_on_loop() : ok(false) {
        if (!fx.dev) return;
        got = {};
        tap = {};
        tap.type = htons(kTestType);
        tap.func = take_frame;
        dev_add_pack(&tap);
        ok = fx.open() == 0 && fx.wait_carrier(true);
    }
    ~up_on_loop() {
        maps_work_again();
        dev_remove_pack(&tap);
    }
};

unsigned up_down_cycles = 20;
int up_down_cycles_setup(char* s) {
    up_down_cycles = max(10u, static_cast<unsigned>(simple_strtoul(s, nullptr, 0)));
    return 1;
}

// Every slab cache's objects in use, its CPUs' arrays drained first (a
// freed object resting there still counts as in use).
struct slab_counts {
    static constexpr int kMax = 160;
    int n;
    const char* name[kMax];
    unsigned long in_use[kMax];
    void take() {
        n = 0;
        mutex_lock(&slab_mutex);
        for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
            if (n == kMax) break;
            __kmem_cache_shrink(c);
            unsigned long k[5];
            get_slabinfo(c, k);
            name[n] = c->name;
            in_use[n++] = k[0];
        }
        mutex_unlock(&slab_mutex);
    }
};

u64 ethtool_stat(net_device* dev, const char* name) {
    const ethtool_ops* ops = dev->ethtool_ops_;
    int n = ops->get_sset_count(dev, ETH_SS_STATS);
    static u8 names[80 * ETH_GSTRING_LEN];
    static u64 values[80];
    ops->get_strings(dev, ETH_SS_STATS, names);
    ops->get_ethtool_stats(dev, nullptr, values);
    for (int i = 0; i < n; ++i)
        if (!strcmp(reinterpret_cast<char*>(names) + i * ETH_GSTRING_LEN, name)) return values[i];
    return ~u64(0);
}

}  // namespace

KTEST_SUITE(frames_cross_both_rings) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    const net_device_stats before = dev->stats;

    // Lengths as they come back: a 42-byte frame leaves padded to 60.
    struct {
        u32 len;
        u32 back;
    } sizes[] = {{42, 60}, {60, 60}, {64, 64}, {1000, 1000}, {1514, 1514}};
    int n = 0;
    for (auto& s : sizes) {
        KT_EXPECT_EQ(t, send(dev, s.len, u8(0x40 + n)), 0);
        n++;
        KT_EXPECT(t, wait_frames(n));
        KT_EXPECT_EQ(t, got.last_len + ETH_HLEN, s.back);
        if (s.len > 60) KT_EXPECT_EQ(t, got.last_fill, u8(0x40 + n - 1));
    }
    // A burst longer than the default ring: the producer index runs on
    // and every frame still arrives.
    for (int i = 0; i < 300; ++i) {
        while (send(dev, 200, u8(i)) != 0) msleep(1);
    }
    n += 300;
    KT_EXPECT(t, wait_frames(n, 5000));
    KT_EXPECT_EQ(t, got.frames, n);
    msleep(20);
    KT_EXPECT_EQ(t, dev->stats.tx_packets - before.tx_packets, unsigned(n));
    KT_EXPECT_EQ(t, dev->stats.rx_packets - before.rx_packets, unsigned(n));
    KT_EXPECT_EQ(t, dev->stats.rx_errors, before.rx_errors);
    // Sent bytes are the frames' own (the short one unpadded); received
    // ones what came off the wire.
    KT_EXPECT_EQ(t, dev->stats.tx_bytes - before.tx_bytes, 42 + 60 + 64 + 1000 + 1514 + 300u * 200);
    KT_EXPECT_EQ(t, dev->stats.rx_bytes - before.rx_bytes, 60 + 60 + 64 + 1000 + 1514 + 300u * 200);

    // The controller's counters agree, through the statistics table.
    const ethtool_ops* ops = dev->ethtool_ops_;
    KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_STATS), 77);
    KT_EXPECT_EQ(t, ops->get_sset_count(dev, ETH_SS_TEST), -EOPNOTSUPP);
    KT_EXPECT(t, ethtool_stat(dev, "tx_pkts") >= u64(n));
    KT_EXPECT(t, ethtool_stat(dev, "rx_pkts") >= u64(n));
    KT_EXPECT_EQ(t, ethtool_stat(dev, "rx_packets"), u64(dev->stats.rx_packets));
    KT_EXPECT_EQ(t, ethtool_stat(dev, "tx_dma_failed"), u64(u.fx.priv->mib.tx_dma_failed));
    ethtool_drvinfo info = {};
    ops->get_drvinfo(dev, &info);
    KT_EXPECT(t, !strcmp(info.driver, "bcmgenet") && info.n_stats == 77);
    ethtool_wolinfo wol = {};
    wol.wolopts = WAKE_MAGIC;
    KT_EXPECT_EQ(t, ops->set_wol(dev, &wol), -EOPNOTSUPP);  // no wake interrupt on this board
    KT_EXPECT_EQ(t, ops->get_link(dev), 1u);

    // The station address does not change under a running device.
    sockaddr_hw sa = {ARPHRD_ETHER, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
    KT_EXPECT_EQ(t, dev->netdev_ops->ndo_set_mac_address(dev, &sa), -EBUSY);
}

// Frames with page fragments: one short enough to be padded and one whose
// header room a clone shares are copied whole into a linear buffer before
// they are mapped (the copy has no fragments to map); one needing neither
// maps its fragment as it is. Each comes back whole.
KTEST_SUITE(paged_frames_copied_or_mapped) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    genet_priv* priv = u.fx.priv;
    KT_ASSERT(t, priv->desc_64b_en);
    const unsigned free_before = priv->tx_rings[DESC_INDEX].free_bds;
    const unsigned long dropped_before = dev->stats.tx_dropped;
    struct {
        u32 linear, paged;
        bool clone;
        u32 back;
    } cases[] = {{24, 10, false, 60}, {64, 200, true, 264}, {64, 200, false, 264}};
    int n = 0;
    for (auto& c : cases) {
        page* pg = alloc_page(GFP_KERNEL);
        skbuff* skb = alloc_skb(c.linear + 128, GFP_KERNEL);
        KT_ASSERT(t, pg && skb);
        const u8 fill = u8(0x60 + n);
        skb_reserve(skb, 64);
        u8* p = skb_put(skb, c.linear);
        memset(p, 0x11, c.linear);
        memcpy(p, dev->dev_addr, ETH_ALEN);
        memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
        p[12] = u8(kTestType >> 8);
        p[13] = u8(kTestType);
        memset(static_cast<u8*>(page_address(pg)) + 100, fill, c.paged);
        skb_fill_page_desc(skb, 0, pg, 100, c.paged);
        skb->len += c.paged;
        skb->data_len = c.paged;
        skb->dev = dev;
        skb->l3_proto = htons(kTestType);
        skbuff* held = c.clone ? skb : nullptr;
        if (c.clone) skb = skb_clone(held, GFP_KERNEL);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        n++;
        KT_EXPECT(t, wait_frames(n));
        KT_EXPECT_EQ(t, got.last_len + ETH_HLEN, c.back);
        if (c.back > 60) KT_EXPECT_EQ(t, got.last_fill, fill);
        if (held) kfree_skb(held);
    }
    msleep(20);
    KT_EXPECT_EQ(t, priv->tx_rings[DESC_INDEX].free_bds, free_before);
    KT_EXPECT_EQ(t, dev->stats.tx_dropped, dropped_before);
}

KTEST_SUITE(bad_receive_status_and_length) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    struct {
        u32 status;  // ORed into the next frame's status (0: none)
        u32 length;  // in place of the real length (0: none)
        unsigned long net_device_stats::*counter;
    } cases[] = {
        {1u << 1, 0, &net_device_stats::rx_crc_errors},
        {0x2000, 0, &net_device_stats::rx_errors},  // start of packet without its end
        {0, 65535, &net_device_stats::rx_length_errors},
        {0, 3000, &net_device_stats::rx_length_errors},
        {0, 10, &net_device_stats::rx_length_errors},
    };
    for (auto& c : cases) {
        const net_device_stats before = dev->stats;
        const int frames = got.frames;
        if (c.status) u.fx.test_port(GENET_TEST_STATUS, c.status);
        if (c.length) u.fx.test_port(GENET_TEST_LENGTH, c.length);
        KT_EXPECT_EQ(t, send(dev, 100, 0x11), 0);
        msleep(50);
        KT_EXPECT_EQ(t, got.frames, frames);  // never delivered
        KT_EXPECT_EQ(t, dev->stats.*c.counter - before.*c.counter, 1u);
        KT_EXPECT_EQ(t, dev->stats.rx_dropped - before.rx_dropped, 1u);
        // The slot took its buffer back: the next frame arrives whole.
        KT_EXPECT_EQ(t, send(dev, 100, 0x22), 0);
        KT_EXPECT(t, wait_frames(frames + 1));
        KT_EXPECT_EQ(t, got.last_len, 100u - ETH_HLEN);
    }
}

KTEST_SUITE(failed_mappings_keep_the_rings_whole) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    genet_priv* priv = u.fx.priv;

    // Transmit: the frame is dropped, its slot given back.
    const unsigned free_before = priv->tx_rings[DESC_INDEX].free_bds;
    const u32 failed_before = priv->mib.tx_dma_failed;
    fail_next_maps(1);
    KT_EXPECT_EQ(t, send(dev, 100, 0x33), 0);
    maps_work_again();
    KT_EXPECT_EQ(t, priv->mib.tx_dma_failed - failed_before, 1u);
    KT_EXPECT_EQ(t, priv->tx_rings[DESC_INDEX].free_bds, free_before);
    msleep(20);
    KT_EXPECT_EQ(t, got.frames, 0);
    KT_EXPECT_EQ(t, send(dev, 100, 0x34), 0);
    KT_EXPECT(t, wait_frames(1));

    // Receive: no fresh buffer for the slot. The frame is dropped, the
    // slot keeps its buffer (mapped again for the controller), and every
    // later frame arrives. The poll is held off until the frame is in the
    // ring, so that the failing mapping is the refill's.
    const net_device_stats before = dev->stats;
    const bcmgenet_mib_counters mib_before = priv->mib;
    const unsigned slot = priv->rx_read_ptr;
    skbuff* kept = priv->rx_cbs[slot].skb;
    napi_disable(&priv->napi);
    KT_EXPECT_EQ(t, send(dev, 100, 0x35), 0);
    msleep(20);
    fail_next_maps(1);
    napi_enable(&priv->napi);
    local_bh_disable();
    napi_schedule(&priv->napi);
    local_bh_enable();
    msleep(20);
    maps_work_again();
    KT_EXPECT_EQ(t, got.frames, 1);
    KT_EXPECT_EQ(t, dev->stats.rx_dropped - before.rx_dropped, 1u);
    // A refill that fails to map counts as both.
    KT_EXPECT_EQ(t, priv->mib.rx_dma_failed - mib_before.rx_dma_failed, 1u);
    KT_EXPECT_EQ(t, priv->mib.alloc_rx_buff_failed - mib_before.alloc_rx_buff_failed, 1u);
    KT_EXPECT_EQ(t, priv->rx_cbs[slot].skb, kept);
    KT_EXPECT(t, priv->rx_cbs[slot].dma_addr != 0);
    for (int i = 0; i < 300; ++i) {
        KT_EXPECT_EQ(t, send(dev, 80, u8(i)), 0);
        msleep(1);
    }
    KT_EXPECT(t, wait_frames(301, 5000));
    KT_EXPECT_EQ(t, got.frames, 301);
}

KTEST_SUITE(stalled_transmit_completion) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    genet_priv* priv = u.fx.priv;
    netdev_queue* txq = netdev_get_tx_queue(dev, 0);

    // Completions held back: the ring fills, the queue stops and later
    // frames wait in the queue's qdisc, never past the ring.
    u.fx.test_port(GENET_TEST_STALL, STALL_TX_COMPLETION);
    int accepted = 0, refused = 0;
    for (int i = 0; i < 200; ++i) (send(dev, 100, u8(i)) == 0 ? accepted : refused)++;
    KT_EXPECT(t, netif_tx_queue_stopped(txq));
    KT_EXPECT_EQ(t, refused, 0);
    KT_EXPECT(t, txq->qdisc_->q.qlen > 0);
    KT_EXPECT(t, priv->tx_rings[DESC_INDEX].free_bds <= TX_WAKE_THRESHOLD);
    // The stack's transmit watchdog finds the queue stopped for longer than
    // the driver's period and calls the driver's time-out: once, one error
    // counted, the queue woken (and stopped again by the full ring).
    const unsigned long errors = dev->stats.tx_errors, timeouts = txq->trans_timeout;
    const char* warning = "NETDEV WATCHDOG: eth0 ";
    const int warned = log_count(warning);
    const unsigned long stalled = jiffies, period = static_cast<unsigned long>(dev->watchdog_timeo);
    // (checked once a period, on whole seconds)
    for (unsigned long w = 0; w < 2 * period + 2000 && dev->stats.tx_errors == errors; w += 50) msleep(50);
    KT_EXPECT_EQ(t, dev->stats.tx_errors - errors, 1u);
    KT_EXPECT(t, jiffies - stalled >= period / 2);
    KT_EXPECT_EQ(t, txq->trans_timeout - timeouts, 1u);
    KT_EXPECT_EQ(t, log_count(warning), warned + 1);
    // Released: everything accepted goes out and the ring is free again;
    // the watchdog has nothing more to find.
    u.fx.test_port(GENET_TEST_STALL, 0);
    KT_EXPECT(t, wait_frames(accepted, 5000));
    msleep(50);
    KT_EXPECT_EQ(t, priv->tx_rings[DESC_INDEX].free_bds, priv->tx_rings[DESC_INDEX].size);
    KT_EXPECT(t, !netif_tx_queue_stopped(txq));
    KT_EXPECT_EQ(t, send(dev, 100, 0x55), 0);
    KT_EXPECT(t, wait_frames(accepted + 1));
    // (past the watchdog's next look)
    const unsigned long next = dev->watchdog_timer.expiry;
    while (!time_after(jiffies, next + 20)) msleep(50);
    KT_EXPECT_EQ(t, dev->stats.tx_errors - errors, 1u);
    KT_EXPECT_EQ(t, txq->trans_timeout - timeouts, 1u);
}

KTEST_SUITE(dma_that_never_stops_and_reopen) {
    genet_fixture fx;
    KT_ASSERT(t, fx.dev);
    // Cycles up and down leave no buffer mapped behind, and no object of
    // any cache: between the first cycle and the last no cache grows by more
    // than the odd object of the rest of the system (a worker thread
    // started meanwhile), well below what a leak in every cycle would add.
    // make check runs 20 cycles, make soak-net 100 ("genet_cycles=").
    fail_next_maps(0);
    mapped = 0;
    static slab_counts first, last;
    for (unsigned i = 0; i < up_down_cycles; ++i) {
        KT_ASSERT(t, fx.open() == 0);
        KT_EXPECT_EQ(t, mapped, int(TOTAL_DESC));  // a buffer in every receive slot
        KT_ASSERT(t, fx.close() == 0);
        KT_EXPECT_EQ(t, mapped, 0);
        if (i == 0) first.take();
    }
    last.take();
    maps_work_again();
    KT_EXPECT_EQ(t, last.n, first.n);
    for (int i = 0; i < first.n && i < last.n; ++i) {
        if (last.in_use[i] != first.in_use[i])
            pr_info("genet cycles: %s: %lu objects in use, %lu after the first cycle\n", last.name[i],
                    last.in_use[i], first.in_use[i]);
        KT_EXPECT(t, last.in_use[i] < first.in_use[i] + 8);
    }

    // Engines that never report themselves stopped: close says so and
    // still releases everything, so the next open succeeds.
    KT_ASSERT(t, fx.open() == 0);
    fx.test_port(GENET_TEST_STALL, STALL_TX_DMA | STALL_RX_DMA);
    int timeouts = log_count("Timed out while disabling TX DMA");
    KT_EXPECT_EQ(t, fx.close(), 0);
    KT_EXPECT_EQ(t, log_count("Timed out while disabling TX DMA"), timeouts + 1);
    KT_EXPECT(t, log_count("DMA did not stop (-145); buffers released") >= 1);
    KT_EXPECT(t, !fx.priv->rx_cbs && !fx.priv->tx_cbs && !fx.priv->irqs_requested);
    fx.test_port(GENET_TEST_STALL, 0);
    KT_EXPECT_EQ(t, fx.open(), 0);
    KT_EXPECT(t, fx.wait_carrier(true));
}

KTEST_SUITE(all_multicast_and_promiscuous) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x7b};
    const u8 other[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

    // The filter passes broadcast, the station address and the groups the
    // stack joined only.
    const u32 filter = u.fx.reg(0xe50);
    KT_EXPECT_EQ(t, send(dev, 100, 1, group), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 2, other), 0);
    msleep(50);
    KT_EXPECT_EQ(t, got.frames, 0);
    const u8 bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    KT_EXPECT_EQ(t, send(dev, 100, 3, bcast), 0);
    KT_EXPECT(t, wait_frames(1));

    // All-multicast: group frames come in, and are counted as multicast.
    const unsigned long mc = dev->stats.multicast;
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags | IFF_ALLMULTI), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 4, group), 0);
    KT_EXPECT(t, wait_frames(2));
    KT_EXPECT_EQ(t, dev->stats.multicast - mc, 1u);
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags & ~IFF_ALLMULTI), 0);
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), filter);  // the entries again

    // Promiscuous: everything; leaving it programs the filter again.
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags | IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), 0u);
    KT_EXPECT_EQ(t, send(dev, 100, 5, other), 0);
    KT_EXPECT(t, wait_frames(3));
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags & ~IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 6, other), 0);
    msleep(50);
    KT_EXPECT_EQ(t, got.frames, 3);
}

// The filter holds the device's address lists: a joined group and (for a
// driver that says it filters unicast itself) a secondary unicast address
// come in without all-multicast or promiscuous mode. Lists longer than the
// filter turn promiscuous mode on rather than lose frames, and off again
// once they fit. As the driver does not say so, the stack makes the device
// promiscuous while it has secondary unicast addresses.
KTEST_SUITE(filter_from_address_lists) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    dev->priv_flags |= IFF_UNICAST_FLT;
    const u8 second[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    const u8 other[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    // The groups the stack joined come first in the list.
    const int joined = dev->mc.count;
    const int fit = 12 - joined;  // beside one unicast address: entries 0-14
    KT_ASSERT(t, fit > 1 && fit < 13);
    u8 groups[13][ETH_ALEN];
    for (int k = 0; k < 13; ++k) {
        const u8 g[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x01, u8(k)};
        memcpy(groups[k], g, ETH_ALEN);
    }
    auto promisc = [&] { return (u.fx.reg(0x808) & (1u << 4)) != 0; };
    auto entries = [](int n) { return ((1u << n) - 1) << (17 - n); };  // entries 0..n-1 enabled
    const u32 base = u.fx.reg(0xe50);
    KT_EXPECT_EQ(t, base, entries(2 + joined));

    KT_EXPECT_EQ(t, dev_uc_add(dev, second), 0);
    KT_EXPECT_EQ(t, dev_mc_add(dev, groups[0]), 0);
    // Broadcast, station, the unicast address, the joined groups, the new one.
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), entries(4 + joined));
    KT_EXPECT(t, u.fx.reg(0xe54 + 8 * 2) == 0x0200u && u.fx.reg(0xe58 + 8 * 2) == 0x00000042u);
    const u32 at = 0xe54 + 8 * u32(3 + joined);
    KT_EXPECT(t, u.fx.reg(at) == 0x0100u && u.fx.reg(at + 4) == 0x5e000100u);
    KT_EXPECT(t, !promisc());
    KT_EXPECT_EQ(t, send(dev, 100, 1, groups[0]), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 2, second), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 3, other), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 4, groups[1]), 0);
    KT_EXPECT(t, wait_frames(2));
    msleep(50);
    KT_EXPECT_EQ(t, got.frames, 2);

    for (int k = 1; k < fit; ++k) KT_EXPECT_EQ(t, dev_mc_add(dev, groups[k]), 0);
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), entries(15));
    KT_EXPECT(t, !promisc());
    // One more does not fit: everything comes in.
    KT_EXPECT_EQ(t, dev_mc_add(dev, groups[fit]), 0);
    KT_EXPECT(t, promisc() && u.fx.reg(0xe50) == 0);
    KT_EXPECT_EQ(t, send(dev, 100, 5, groups[fit]), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 6, other), 0);
    KT_EXPECT(t, wait_frames(4));
    KT_EXPECT_EQ(t, dev_mc_del(dev, groups[fit]), 0);
    KT_EXPECT(t, !promisc() && u.fx.reg(0xe50) == entries(15));

    for (int k = 0; k < fit; ++k) KT_EXPECT_EQ(t, dev_mc_del(dev, groups[k]), 0);
    KT_EXPECT_EQ(t, dev_uc_del(dev, second), 0);
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), base);
    KT_EXPECT_EQ(t, send(dev, 100, 7, groups[0]), 0);
    msleep(50);
    KT_EXPECT_EQ(t, got.frames, 4);

    dev->priv_flags &= ~IFF_UNICAST_FLT;
    const unsigned promiscuity = dev->promiscuity;
    KT_EXPECT_EQ(t, dev_uc_add(dev, second), 0);
    KT_EXPECT(t, promisc() && (dev->flags & IFF_PROMISC) && dev->promiscuity == promiscuity + 1);
    KT_EXPECT_EQ(t, send(dev, 100, 8, second), 0);
    KT_EXPECT(t, wait_frames(5));
    KT_EXPECT_EQ(t, dev_uc_del(dev, second), 0);
    KT_EXPECT(t, !promisc() && !(dev->flags & IFF_PROMISC) && dev->promiscuity == promiscuity);
    KT_EXPECT_EQ(t, u.fx.reg(0xe50), base);
}

// More than 65,536 frames each way: the 16-bit producer and consumer
// indices wrap and nothing is lost or counted twice.
KTEST_LONG_SUITE(indices_wrap) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    genet_priv* priv = u.fx.priv;
    constexpr int kFrames = 70000;
    const unsigned long rx_before = dev->stats.rx_packets, tx_before = dev->stats.tx_packets;
    bool wrapped = false;
    unsigned last_c = priv->rx_c_index;
    for (int i = 0; i < kFrames; ++i) {
        // Paced to what the receive side takes: a full receive ring would
        // drop frames at the controller, as on the real wire.
        while (i - got.frames > 128) msleep(1);
        while (send(dev, 60, u8(i)) != 0) msleep(1);
        if (priv->rx_c_index < last_c) wrapped = true;
        last_c = priv->rx_c_index;
    }
    KT_EXPECT(t, wait_frames(kFrames, 10000));
    msleep(20);
    if (priv->rx_c_index < last_c) wrapped = true;
    KT_EXPECT(t, wrapped);
    KT_EXPECT_EQ(t, got.frames, kFrames);
    KT_EXPECT_EQ(t, dev->stats.rx_packets - rx_before, unsigned(kFrames));
    KT_EXPECT_EQ(t, dev->stats.tx_packets - tx_before, unsigned(kFrames));
    KT_EXPECT_EQ(t, dev->stats.rx_errors + dev->stats.rx_dropped, 0u);
}

KTEST_SUITE(system_sleep_and_back) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    genet_priv* priv = u.fx.priv;
    device* kdev = &priv->pdev->dev;
    const dev_pm_ops* pm = kdev->driver->pm;
    KT_ASSERT(t, pm && pm->suspend && pm->resume);
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags | IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, send(dev, 100, 1), 0);
    KT_EXPECT(t, wait_frames(1));

    // Asleep: buffers released, the device absent, the PHY still connected.
    KT_EXPECT_EQ(t, pm->suspend(kdev), 0);
    KT_EXPECT(t, !priv->rx_cbs && !priv->tx_cbs && !netif_device_present(dev));
    KT_EXPECT(t, priv->phydev->attached_dev == dev && priv->irqs_requested);
    // A frame sent meanwhile waits behind the stopped queue, away from the
    // released rings.
    KT_EXPECT_EQ(t, send(dev, 100, 2), 0);
    KT_EXPECT(t, !priv->tx_cbs);

    // Awake: the rings are rebuilt, the filter as it was, frames flow.
    KT_EXPECT_EQ(t, pm->resume(kdev), 0);
    KT_EXPECT(t, netif_device_present(dev) && priv->rx_cbs);
    KT_EXPECT(t, u.fx.reg(0x808) & (1u << 4));
    // The PHY was reset and negotiates again.
    phy_device* phy = priv->phydev;
    for (int i = 0; i < 100 && !(phy->state == PHY_RUNNING && phy->link && priv->old_link == 1); ++i) msleep(50);
    KT_EXPECT(t, phy->link && netif_carrier_ok(dev));
    const u8 other[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    KT_EXPECT_EQ(t, send(dev, 100, 3, other), 0);
    KT_EXPECT(t, wait_frames(2));
    KT_EXPECT(t, got.frames <= 3);
    KT_EXPECT_EQ(t, u.fx.change_flags(dev->flags & ~IFF_PROMISC), 0);
}

namespace {

struct sender_job {
    net_device* dev;
    int frames;
    int gap_ms;  // between frames
    int sent;
    completion done;
};
int accepted;  // frames both senders handed over

// Paced to the receive side (a full receive ring drops at the controller),
// for a bounded time: frames a close discards never come back.
void pace() {
    for (int w = 0; w < 200 && __atomic_load_n(&accepted, __ATOMIC_RELAXED) - got.frames > 100; ++w) msleep(1);
}

int send_counted(net_device* dev, u32 len, u8 fill) {
    pace();
    int r = send(dev, len, fill);
    if (r == 0) __atomic_add_fetch(&accepted, 1, __ATOMIC_RELAXED);
    return r;
}

int sender(void* arg) {
    auto* job = static_cast<sender_job*>(arg);
    for (int i = 0; i < job->frames; ++i) {
        if (send_counted(job->dev, 64 + (i % 7) * 200, u8(i)) == 0) job->sent++;
        if (job->gap_ms) msleep(job->gap_ms);
    }
    complete(&job->done);
    return 0;
}

}  // namespace

// Both CPUs send at once into the one default ring: the ring lock keeps
// slots, indices and reclaim consistent, every accepted frame comes back
// once. Then one CPU takes eth0 down and up while the other keeps sending:
// frames are refused while it is down (and until its carrier is back),
// never sent into released rings.
KTEST_SUITE(two_cpus_send_and_toggle) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    static sender_job job;
    job = {dev, 1500, 0, 0, {}};
    init_completion(&job.done);
    accepted = 0;
    {
        cpu_pin pin(0);
        task_struct* k = kthread_create(sender, &job, "genet-send");
        KT_ASSERT(t, !IS_ERR(k));
        kthread_bind(k, 1);
        wake_up_process(k);
        int sent = 0;
        for (int i = 0; i < 1500; ++i)
            if (send_counted(dev, 64 + (i % 5) * 300, u8(i)) == 0) sent++;
        wait_for_completion(&job.done);
        KT_EXPECT(t, wait_frames(sent + job.sent, 5000));
        msleep(20);
        KT_EXPECT_EQ(t, got.frames, sent + job.sent);
        KT_EXPECT_EQ(t, sent + job.sent, 3000);
    }

    job = {dev, 400, 10, 0, {}};  // spans the carrier waits after each open
    init_completion(&job.done);
    got = {};
    accepted = 0;
    task_struct* k = kthread_create(sender, &job, "genet-send");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int i = 0; i < 4; ++i) {
        KT_EXPECT_EQ(t, u.fx.close(), 0);
        msleep(5);
        KT_EXPECT_EQ(t, u.fx.open(), 0);
        KT_EXPECT(t, u.fx.wait_carrier(true));
        msleep(20);
    }
    wait_for_completion(&job.done);
    KT_EXPECT(t, u.fx.wait_carrier(true));
    KT_EXPECT(t, job.sent > 0 && job.sent <= 400);
    KT_EXPECT(t, got.frames <= job.sent);
}

namespace {

u8 udp_frame[128];
u32 udp_len;
bool udp_verified;

int take_ip(skbuff* skb, net_device*, packet_type*, net_device*) {
    udp_len = skb->len < sizeof udp_frame ? skb->len : sizeof udp_frame;
    memcpy(udp_frame, skb->data, udp_len);
    udp_verified = skb->ip_summed == CHECKSUM_UNNECESSARY;
    got.frames++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

u32 sum16(const u8* p, u32 n, u32 sum = 0) {
    for (u32 i = 0; i + 1 < n; i += 2) sum += u32(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += u32(p[n - 1]) << 8;
    return sum;
}
u16 fold(u32 sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

}  // namespace

// Checksum offload both ways: a UDP datagram over IPv4 leaves with only the
// pseudo-header sum in its checksum field and the status block naming the
// field; the controller fills it, and on the way back marks the datagram's
// checksum as verified.
KTEST_SUITE(udp_checksum_offload) {
    up_on_loop u;
    KT_ASSERT(t, u.ok);
    net_device* dev = u.fx.dev;
    KT_ASSERT(t, u.fx.priv->desc_64b_en && u.fx.priv->desc_rxchk_en);
    static packet_type ip_tap;
    ip_tap = {};
    ip_tap.type = htons(ETH_P_IP);
    ip_tap.func = take_ip;
    dev_add_pack(&ip_tap);

    constexpr u32 kPayload = 30, kIp = 20, kUdp = 8;
    skbuff* skb = alloc_skb(ETH_HLEN + kIp + kUdp + kPayload + 128, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, ETH_HLEN + kIp + kUdp + kPayload);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    memcpy(p + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    p[12] = 0x08, p[13] = 0x00;
    u8* ip = p + ETH_HLEN;
    const u8 hdr[20] = {0x45, 0, 0, u8(kIp + kUdp + kPayload), 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1};
    memcpy(ip, hdr, sizeof hdr);
    const u16 ipsum = u16(~fold(sum16(ip, kIp)));
    ip[10] = u8(ipsum >> 8), ip[11] = u8(ipsum);
    u8* udp = ip + kIp;
    const u16 ulen = kUdp + kPayload;
    const u8 uh[8] = {0x30, 0x39, 0x00, 0x35, u8(ulen >> 8), u8(ulen), 0, 0};
    memcpy(udp, uh, sizeof uh);
    for (u32 i = 0; i < kPayload; ++i) udp[kUdp + i] = u8(i * 7);
    // The stack's part: the pseudo-header sum, not complemented.
    const u16 pseudo = fold(sum16(ip + 12, 8) + 17 + ulen);
    udp[6] = u8(pseudo >> 8), udp[7] = u8(pseudo);
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    skb->l3_hdr = u16(ip - skb->head);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = u16(udp - skb->head);
    skb->sum_offset = 6;
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    KT_EXPECT(t, wait_frames(1));
    dev_remove_pack(&ip_tap);

    KT_ASSERT(t, udp_len >= kIp + kUdp + kPayload);
    const u8* rip = udp_frame;
    const u8* rudp = rip + kIp;
    KT_EXPECT(t, rudp[6] || rudp[7]);
    KT_EXPECT_EQ(t, fold(sum16(rudp, ulen, sum16(rip + 12, 8) + 17 + ulen)), 0xffff);
    KT_EXPECT(t, udp_verified);
}

__setup("genet_cycles=", up_down_cycles_setup);
