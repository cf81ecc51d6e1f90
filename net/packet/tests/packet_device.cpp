// Packet sockets and their devices: a socket bound to one device across
// its events (a bind while the device is down succeeds with ENETDOWN
// pending and the hook starts when it comes up; going down stops the hook
// again with the error; going away leaves the socket bound to index -1
// with no address, until it is bound anew), the direct transmit that
// bypasses the queueing discipline, and the transmit-queue choice.
#include <uapi/ulvek/if_packet.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sch_generic.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

#include "../packet_internal.h"
#include "tests/kernel/log-count.h"

namespace {

// What the test driver does with a frame: its return code, after freeing
// the frame for a completed code as a driver does.
struct xmit_log {
    int calls;
    int ret;
    unsigned frags_seen;
};
xmit_log xlog;
netdev_tx_t test_xmit(skbuff* skb, net_device*) {
    xlog.calls++;
    xlog.frags_seen = skb_shinfo(skb)->frag_count;
    if (dev_xmit_complete(xlog.ret)) kfree_skb(skb);
    return static_cast<netdev_tx_t>(xlog.ret);
}
const net_device_ops quiet_ops = {.ndo_start_xmit = test_xmit};
int releases;
void count_release(skbuff*) { releases++; }

void quiet_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &quiet_ops;
}

bool hook_on(socket* s) { return test_bit(PKT_HOOK_RUNNING, &pkt_sk(s->sk)->flags); }

int take_error(socket* s) { return sock_error(s->sk); }

int bind_to(socket* s, int ifindex, u16 proto) {
    sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex;
    a.sll_protocol = proto;
    return s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

}  // namespace

KTEST_SUITE(packet_device_events) {
    net_device* dev = alloc_netdev(0, "npk%d", NET_NAME_USER, quiet_setup);
    KT_ASSERT(t, dev);
    static const u8 mac[ETH_ALEN] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL), &s) == 0);
    KT_EXPECT(t, hook_on(s));  // created with a protocol: every device

    // Down: bound all the same, with the error pending and no hook.
    KT_EXPECT_EQ(t, bind_to(s, dev->ifindex, 0), 0);
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), -ENETDOWN);
    KT_EXPECT_EQ(t, pkt_sk(s->sk)->bound_proto, htons(ETH_P_ALL));  // protocol 0 keeps the socket's
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT(t, hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), 0);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT_EQ(t, take_error(s), -ENETDOWN);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT(t, hook_on(s));

    // Room for the longest hardware address past the record's 8 bytes.
    struct {
        sockaddr_ll ll;
        u8 rest[24];
    } name = {};
    sockaddr_ll* ll = &name.ll;
    int len = 0;
    KT_EXPECT_EQ(t, s->ops->getname(s, reinterpret_cast<sockaddr*>(&name), &len, 0), 0);
    KT_EXPECT(t, len == 18 && ll->sll_ifindex == dev->ifindex && ll->sll_halen == 6 && ll->sll_hatype == ARPHRD_ETHER &&
                     !memcmp(ll->sll_addr, mac, 6));

    // Gone: the hook stops, and the socket names index -1 with no address.
    unregister_netdev(dev);
    KT_EXPECT(t, !hook_on(s));
    KT_EXPECT(t, !pkt_sk(s->sk)->cached_device && !pkt_sk(s->sk)->hook.dev);
    len = 0;
    KT_EXPECT_EQ(t, s->ops->getname(s, reinterpret_cast<sockaddr*>(&name), &len, 0), 0);
    KT_EXPECT(t, len == 12 && ll->sll_ifindex == -1 && ll->sll_halen == 0 && ll->sll_hatype == 0);
    free_netdev(dev);
    // Bound anew to every device with the same protocol, it receives again.
    KT_EXPECT_EQ(t, bind_to(s, 0, 0), 0);
    KT_EXPECT(t, hook_on(s));
    sock_release(s);
}

// The direct transmit gives the frame to the driver as it is, made linear
// for a driver that cannot gather; it frees what the driver did not take
// (busy) and never what it took (sent or dropped); a device that is not
// running drops the frame and counts it.
KTEST_SUITE(packet_direct_xmit) {
    net_device* dev = alloc_netdev(0, "npx%d", NET_NAME_USER, quiet_setup);
    KT_ASSERT(t, dev);
    dev->features &= ~(NETIF_F_SG | NETIF_F_FRAGLIST);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    auto frame = [&](u32 paged) {
        int err = 0;
        skbuff* skb = alloc_skb_with_frags(64, paged, 0, &err, GFP_KERNEL);
        if (!skb) return skb;
        memset(skb_put(skb, 64), 0x5a, 64);
        skb->data_len = paged;
        skb->len += paged;
        skb->dev = dev;
        skb->tx_queue = 0;
        return skb;
    };
    const unsigned long dropped = static_cast<unsigned long>(atomic_read(&dev->tx_dropped));
    skbuff* skb = frame(0);
    KT_ASSERT(t, skb);
    KT_EXPECT_EQ(t, packet_direct_xmit(skb), NET_XMIT_DROP);  // down
    KT_EXPECT_EQ(t, static_cast<unsigned long>(atomic_read(&dev->tx_dropped)), dropped + 1);
    KT_EXPECT_EQ(t, xlog.calls, 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    netif_carrier_on(dev);

    xlog = {0, NETDEV_TX_OK, 99};
    skb = frame(4096);
    KT_ASSERT(t, skb && skb_shinfo(skb)->frag_count == 1);
    KT_EXPECT_EQ(t, packet_direct_xmit(skb), NETDEV_TX_OK);
    KT_EXPECT(t, xlog.calls == 1 && xlog.frags_seen == 0);

    // Each frame is freed exactly once, by the driver or by the transmit.
    const int rets[] = {NETDEV_TX_OK, NET_XMIT_DROP, NET_XMIT_CN, NETDEV_TX_BUSY};
    for (int ret : rets) {
        xlog = {0, ret, 99};
        releases = 0;
        skb = frame(0);
        KT_ASSERT(t, skb);
        skb->release_fn = count_release;
        KT_EXPECT_EQ(t, packet_direct_xmit(skb), ret);
        KT_EXPECT_EQ(t, xlog.calls, 1);
        KT_EXPECT_EQ(t, releases, 1);
    }
    unregister_netdev(dev);
    free_netdev(dev);
}

namespace {

int forced_queue;
u16 select_queue(net_device* dev, skbuff* skb, void*, u16 (*fallback)(net_device*, skbuff*)) {
    return forced_queue >= 0 ? static_cast<u16>(forced_queue) : fallback(dev, skb);
}
const net_device_ops selecting_ops = {.ndo_start_xmit = test_xmit, .ndo_select_queue = select_queue};
void selecting_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &selecting_ops;
}

}  // namespace

// A driver's own queue choice may fall back on the packet socket's (the
// sending CPU's queue); a choice past the real queues becomes queue 0 with
// a warning.
KTEST_SUITE(packet_tx_queue_choice) {
    net_device* dev = alloc_netdev_mqs(0, "npq%d", NET_NAME_USER, selecting_setup, 4, 1);
    KT_ASSERT(t, dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb);
    forced_queue = -1;
    skb->tx_queue = 9;
    preempt_disable();  // the CPU the choice is checked against
    packet_pick_tx_queue(dev, skb);
    const u16 cpu_queue = static_cast<u16>(smp_processor_id() % 4);
    preempt_enable();
    KT_EXPECT_EQ(t, skb->tx_queue, cpu_queue);
    forced_queue = 3;
    packet_pick_tx_queue(dev, skb);
    KT_EXPECT_EQ(t, skb->tx_queue, 3);
    const int warned = log_count("selects TX queue 7, but real number of TX queues is 4");
    forced_queue = 7;
    packet_pick_tx_queue(dev, skb);
    KT_EXPECT_EQ(t, skb->tx_queue, 0);
    KT_EXPECT_EQ(t, log_count("selects TX queue 7, but real number of TX queues is 4"), warned + 1);
    kfree_skb(skb);
    unregister_netdev(dev);
    free_netdev(dev);
}

// A frame queued on a packet socket keeps no route: one that waits long on
// an unread socket would hold its route (and through it the device).
KTEST_SUITE(packet_queued_frame_refs) {
    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL), &s) == 0);
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    const bool was_up = lo->flags & IFF_UP;
    if (!was_up) ignore_result(dev_change_flags(lo, lo->flags | IFF_UP));
    rtnl_unlock();
    ipv4_flow_key fl = {};
    fl.daddr = htonl(0x7f000001);
    rtable* rt = ip_route_output_key(&init_net, &fl);
    KT_ASSERT(t, !IS_ERR(rt));
    dst* d = &rt->d;
    const int refs = atomic_read(&d->__refcnt);
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, 16);
    skb->l2_hdr = static_cast<u16>(skb->data - skb->head);
    memset(skb_put(skb, 60), 0, 60);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb->dev = lo;
    skb->rx_kind = PACKET_HOST;
    dst_hold(d);
    skb_dst_set(skb, d);
    local_bh_disable();
    packet_rcv(skb, lo, &pkt_sk(s->sk)->hook, lo);
    local_bh_enable();
    skbuff* queued = skb_dequeue(&s->sk->sk_receive_queue);
    KT_ASSERT(t, queued);
    KT_EXPECT(t, !skb_dst(queued));
    KT_EXPECT_EQ(t, atomic_read(&d->__refcnt), refs);
    kfree_skb(queued);
    ip_rt_put(rt);
    sock_release(s);
    if (!was_up) {
        rtnl_lock();
        ignore_result(dev_change_flags(lo, lo->flags & ~IFF_UP));
        rtnl_unlock();
    }
}
