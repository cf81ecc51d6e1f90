// The transmit path on a test device: the route let go before the queue
// (kept, counted, where the device asks for it), the taps sharing one
// stamped clone and never shown their own socket's frames, a chained
// frame made linear for a device that cannot follow a chain, and LRO
// turned off down a device.
#include <net/inet_common.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/net.h>

#include "neigh_fixture.h"
#include "tests/kernel/log-count.h"

using namespace neigh_test;

namespace {

struct at_driver {
    int frames;
    bool had_route;
    bool linear;
} drv;

netdev_tx_t record_xmit(skbuff* skb, net_device*) {
    drv.frames++;
    drv.had_route = skb_dst(skb) != nullptr;
    drv.linear = !skb_is_nonlinear(skb);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

netdev_features_t keep_lro(net_device*, netdev_features_t f) { return f | NETIF_F_LRO; }

const net_device_ops record_ops = {.ndo_start_xmit = record_xmit};
const net_device_ops stubborn_ops = {.ndo_start_xmit = record_xmit, .ndo_fix_features = keep_lro};

void record_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &record_ops;
}

struct tap_log {
    skbuff* seen[4];
    int count;
    s64 stamp;
} taps;

int tap_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (taps.count < 4) taps.seen[taps.count] = skb;
    taps.count++;
    taps.stamp = skb->stamp;
    if (skb->rx_kind != PACKET_OUTGOING) taps.count += 100;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct sock* own_sock;
bool is_own(packet_type*, struct sock* sk) { return sk == own_sock; }

}  // namespace

KTEST_SUITE(transmit_route_and_taps) {
    net_device* dev = dev_up("xp%d", record_setup);
    KT_ASSERT(t, dev);
    dst* rt = route(dev);
    KT_ASSERT(t, rt);
    // Released before the queue: the driver sees none, the count is back.
    drv = {};
    KT_EXPECT_EQ(t, dev_queue_xmit(packet(dev, rt)), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, drv.frames, 1);
    KT_EXPECT(t, !drv.had_route);
    KT_EXPECT_EQ(t, atomic_read(&rt->__refcnt), 1);
    // A device that uses the route gets it, counted.
    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    KT_EXPECT_EQ(t, dev_queue_xmit(packet(dev, rt)), NET_XMIT_SUCCESS);
    KT_EXPECT(t, drv.had_route);
    KT_EXPECT_EQ(t, atomic_read(&rt->__refcnt), 1);
    dev->priv_flags |= IFF_XMIT_DST_RELEASE;

    // Three taps on the device, one of them the sending socket's own: the
    // other two share one clone, stamped while stamps are wanted.
    static packet_type tap[3];
    for (auto& p : tap) {
        p = {};
        p.type = htons(ETH_P_ALL);
        p.dev = dev;
        p.func = tap_rcv;
    }
    tap[1].id_match = is_own;
    for (auto& p : tap) dev_add_pack(&p);
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    own_sock = s->sk;
    taps = {};
    net_enable_timestamp();
    skbuff* skb = packet(dev, rt);
    KT_ASSERT(t, skb);
    skb->owner = own_sock;  // no charge taken: nothing to give back
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    net_disable_timestamp();
    KT_EXPECT_EQ(t, taps.count, 2);
    KT_EXPECT(t, taps.seen[0] == taps.seen[1]);
    KT_EXPECT(t, taps.stamp != 0);
    // A network header past the frame's end is reported and reset.
    const int buggy = log_count("is buggy, dev xp");
    skb = packet(dev, rt);
    KT_ASSERT(t, skb);
    skb->l3_hdr = static_cast<u16>(skb->tail - skb->head + 8);
    taps = {};
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, taps.count, 3);
    KT_EXPECT_EQ(t, taps.stamp, 0);
    KT_EXPECT_EQ(t, log_count("is buggy, dev xp"), buggy + 1);
    for (auto& p : tap) dev_remove_pack(&p);
    sock_release(s);

    // A chained frame to a device that gathers pages but follows no chain.
    dev->features |= NETIF_F_SG;
    dev->features &= ~NETIF_F_FRAGLIST;
    skb = packet(dev, rt, 60);
    skbuff* tail = alloc_skb(100, GFP_KERNEL);
    KT_ASSERT(t, skb && tail);
    memset(skb_put(tail, 40), 0x6b, 40);
    skb_shinfo(skb)->frag_chain = tail;
    skb->len += 40;
    skb->data_len += 40;
    drv = {};
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, drv.frames, 1);
    KT_EXPECT(t, drv.linear);

    dst_release(rt);
    dev_down(dev);
}

KTEST_SUITE(disable_lro) {
    net_device* dev = dev_up("xp%d", record_setup);
    KT_ASSERT(t, dev);
    rtnl_lock();
    dev->hw_features |= NETIF_F_LRO;
    dev->wanted_features |= NETIF_F_LRO;
    netdev_update_features(dev);
    KT_EXPECT(t, dev->features & NETIF_F_LRO);
    dev_disable_lro(dev);
    KT_EXPECT(t, !(dev->features & NETIF_F_LRO));
    // A driver that keeps it on is named.
    dev->netdev_ops = &stubborn_ops;
    netdev_update_features(dev);
    const int before = log_count("failed to disable LRO!");
    dev_disable_lro(dev);
    KT_EXPECT(t, dev->features & NETIF_F_LRO);
    KT_EXPECT_EQ(t, log_count("failed to disable LRO!"), before + 1);
    KT_EXPECT(t, log_count("netdevice: xp") > 0);
    dev->netdev_ops = &record_ops;
    rtnl_unlock();
    KT_EXPECT_EQ(t, netif_get_num_default_rss_queues(), static_cast<int>(num_online_cpus()));
    dev_down(dev);
}
