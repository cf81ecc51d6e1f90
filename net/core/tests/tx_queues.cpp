// Flow hashes and the choice of a transmit queue on a four-queue test
// device: the socket's remembered queue, a driver's out-of-range choice,
// forwarded frames, and the number of queues in use shrinking on one CPU
// while the other sends.
#include <net/flow_keys.h>
#include <net/sock.h>
#include <ulvek/byteorder.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "net/sched/tests/test_dev.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

struct mq_priv {
    int force_queue;          // the driver's own choice, -1 for the core's
    volatile unsigned limit;  // queues in use as the test last settled them
    int sent[4];
    int late;  // frames reaching the driver on a queue no longer in use
};

mq_priv* priv_of(net_device* dev) { return static_cast<mq_priv*>(netdev_priv(dev)); }

netdev_tx_t mq_xmit(skbuff* skb, net_device* dev) {
    mq_priv* p = priv_of(dev);
    if (skb->tx_queue >= p->limit) p->late++;
    if (skb->tx_queue < 4) p->sent[skb->tx_queue]++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

u16 mq_select(net_device* dev, skbuff* skb, void*, u16 (*fallback)(net_device*, skbuff*)) {
    int q = priv_of(dev)->force_queue;
    return q >= 0 ? static_cast<u16>(q) : fallback(dev, skb);
}

const net_device_ops mq_ops = {.ndo_start_xmit = mq_xmit, .ndo_select_queue = mq_select};

void mq_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &mq_ops;
    mq_priv* p = priv_of(dev);
    p->force_queue = -1;
    p->limit = 4;
}

// Ethernet, IPv4 from 10.0.0.src to 10.0.0.dst, then TCP sport -> dport.
skbuff* tcp_frame(net_device* dev, u8 src, u8 dst, u16 sport, u16 dport) {
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    u8* f = static_cast<u8*>(skb_put(skb, 54));
    memset(f, 0, 54);
    f[12] = 0x08;
    u8* ip = f + 14;
    ip[0] = 0x45;
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = ip[16] = 10;
    ip[15] = src;
    ip[19] = dst;
    u8* tcp = ip + 20;
    tcp[0] = static_cast<u8>(sport >> 8);
    tcp[1] = static_cast<u8>(sport);
    tcp[2] = static_cast<u8>(dport >> 8);
    tcp[3] = static_cast<u8>(dport);
    tcp[12] = 0x50;
    skb->l3_hdr = static_cast<u16>(skb->data - skb->head + 14);
    skb->l3_proto = htons(0x0800);
    skb->dev = dev;
    return skb;
}

u32 hash_of(u8 src, u8 dst, u16 sport, u16 dport) {
    skbuff* skb = tcp_frame(nullptr, src, dst, sport, dport);
    if (!skb) return 0;
    u32 h = skb_get_hash(skb);
    kfree_skb(skb);
    return h;
}

}  // namespace

// A flow hashes alike both ways and apart from other flows; fragments of
// one datagram hash alike; the hash is never 0 and is kept once computed.
KTEST_SUITE(flow_hash) {
    const u32 ab = hash_of(1, 2, 1000, 80);
    KT_EXPECT(t, ab != 0);
    KT_EXPECT_EQ(t, hash_of(2, 1, 80, 1000), ab);
    KT_EXPECT_EQ(t, hash_of(1, 2, 1000, 80), ab);
    // Other flows: most of 32 differ from this one and from each other.
    u32 seen[32];
    int alike = 0;
    for (int i = 0; i < 32; i++) {
        seen[i] = hash_of(1, 2, static_cast<u16>(1001 + i), 80);
        alike += seen[i] == ab;
        for (int j = 0; j < i; j++) alike += seen[i] == seen[j];
    }
    KT_EXPECT_EQ(t, alike, 0);
    skbuff* frag = tcp_frame(nullptr, 1, 2, 1000, 80);
    skbuff* frag2 = tcp_frame(nullptr, 1, 2, 5555, 6666);
    KT_ASSERT(t, frag && frag2);
    frag->data[14 + 6] = frag2->data[14 + 6] = 0x20;  // more fragments
    frag2->data[14 + 7] = 0x10;                       // and an offset
    KT_EXPECT_EQ(t, skb_get_hash(frag), skb_get_hash(frag2));
    KT_EXPECT(t, !frag->hash_l4 && frag->hash_sw);
    frag->flow_hash = 77;  // a stored hash is not recomputed
    KT_EXPECT_EQ(t, skb_get_hash(frag), 77u);
    kfree_skb(frag);
    kfree_skb(frag2);
    // Keys that hash symmetric by hand: ports swap with the addresses.
    flow_keys k = {};
    k.src = 9;
    k.dst = 3;
    k.port16[0] = 1;
    k.port16[1] = 2;
    u32 h = flow_hash_from_keys(&k);
    KT_EXPECT(t, k.src == 3 && k.dst == 9 && k.port16[0] == 2 && k.port16[1] == 1);
    KT_EXPECT_EQ(t, flow_hash_from_keys(&k), h);
}

namespace {

// A frame assembled header by header for the walker.
struct walk_frame {
    u8 b[160] = {};
    unsigned n = 0;
    walk_frame& vlan(u16 inner) { return put(0, 5, u8(inner >> 8), u8(inner)); }
    walk_frame& pppoe(u16 ppp) { return put(0x11, 0, 0, 1, 0, 40, u8(ppp >> 8), u8(ppp)); }
    walk_frame& ipv4(u8 proto, u8 ihl = 5) {
        return put(0x40 | ihl, 0, 0, 40, 0, 0, 0, 0, 64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2);
    }
    walk_frame& ipv6(u8 next, u32 label) {
        put(0x60, label >> 16 & 0xf, label >> 8, label, 0, 20, next, 64);
        n += 32;
        return *this;
    }
    walk_frame& gre(u16 flags, u16 proto) {
        put(u8(flags >> 8), u8(flags), u8(proto >> 8), u8(proto));
        n += 4 * (!!(flags & 0x8000) + !!(flags & 0x2000) + !!(flags & 0x1000));
        return *this;
    }
    walk_frame& eth(u16 type) {
        n += 12;
        return put(u8(type >> 8), u8(type));
    }
    walk_frame& tcp() { return put(0x04, 0x00, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x10, 0, 0, 0, 0, 0, 0); }
    walk_frame& raw(unsigned len) {
        n += len;
        return *this;
    }
    template <typename... B>
    walk_frame& put(B... bytes) {
        ((b[n++] = u8(bytes)), ...);
        return *this;
    }
};

}  // namespace

// The walker follows tags, PPPoE, tunnels and bridged frames down to the
// transport header, stops at an IPv6 flow label, and refuses what it
// cannot walk (a data-only walk: addresses and ports stay unread).
KTEST_SUITE(flow_dissect_layers) {
    const struct {
        const char* what;
        u16 proto;
        walk_frame frame;
        bool ok;
        u16 thoff, n_proto;
        u8 ip_proto;
    } cases[] = {
        {"tag, PPPoE, GRE with key, bridged frame, TCP", 0x8100,
         walk_frame().vlan(0x8864).pppoe(0x0021).ipv4(47).gre(0x2000, 0x6558).eth(0x0800).ipv4(6).tcp(), true,
         4 + 8 + 20 + 8 + 14 + 20, 0x0800, 6},
        {"802.1ad tag, IPv6 in IPv4, UDP", 0x88a8, walk_frame().vlan(0x0800).ipv4(41).ipv6(17, 0).raw(8), true,
         4 + 20 + 40, 0x86dd, 17},
        {"IPv4 in IPv4, fragment-free", 0x0800, walk_frame().ipv4(4).ipv4(17).raw(8), true, 40, 0x0800, 17},
        {"GRE with checksum and sequence", 0x0800, walk_frame().ipv4(47).gre(0x9000, 0x0800).ipv4(6).tcp(), true,
         20 + 12 + 20, 0x0800, 6},
        {"GRE with routing: GRE is the transport", 0x0800, walk_frame().ipv4(47).gre(0x4000, 0x0800).raw(40), true,
         20, 0x0800, 47},
        {"GRE version 1: GRE is the transport", 0x0800, walk_frame().ipv4(47).gre(0x0001, 0x880b).raw(40), true,
         20, 0x0800, 47},
        {"IPv4 header length 4", 0x0800, walk_frame().ipv4(6, 4).tcp(), false, 0, 0, 0},
        {"PPPoE with LCP", 0x8864, walk_frame().pppoe(0xc021).raw(20), false, 0, 0, 0},
        {"FCoE: the offset only", 0x8906, walk_frame().raw(60), false, 38, 0, 0},
        {"TIPC", 0x88ca, walk_frame().raw(16), true, 0, 0x88ca, 0},
        {"IPv4 cut short", 0x0800, walk_frame().raw(19), false, 0, 0, 0},
        {"unknown type", 0x88b5, walk_frame().raw(40), false, 0, 0, 0},
    };
    for (auto& c : cases) {
        flow_keys k;
        bool ok = __skb_flow_dissect(nullptr, &k, c.frame.b, htons(c.proto), 0, int(c.frame.n));
        if (ok != c.ok || k.thoff != c.thoff || (c.ok && (ntohs(k.n_proto) != c.n_proto || k.ip_proto != c.ip_proto)))
            printk("  %s: ok %d thoff %u proto %04x/%u\n", c.what, ok, k.thoff, ntohs(k.n_proto), k.ip_proto);
        KT_EXPECT_EQ(t, ok, c.ok);
        KT_EXPECT_EQ(t, k.thoff, c.thoff);
        if (c.ok) {
            KT_EXPECT_EQ(t, ntohs(k.n_proto), c.n_proto);
            KT_EXPECT_EQ(t, k.ip_proto, c.ip_proto);
        }
    }

    // A flow label is the ports and ends the walk, even with a packet whose
    // transport header is missing; without a label the packet's ports are
    // read.
    static const u32 labels[] = {0x12345, 0};
    for (u32 label : labels) {
        walk_frame f = walk_frame().ipv6(6, label);
        if (!label) f.tcp();
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        KT_ASSERT(t, skb);
        memcpy(skb_put(skb, f.n), f.b, f.n);
        skb->l3_proto = htons(0x86dd);
        skb_reset_network_header(skb);
        flow_keys k;
        KT_EXPECT(t, __skb_flow_dissect(skb, &k, nullptr, 0, 0, 0));
        KT_EXPECT_EQ(t, k.thoff, 40);
        KT_EXPECT_EQ(t, k.ports, (label ? htonl(label) : htonl(0x04000050)));
        KT_EXPECT_EQ(t, skb_get_poff(skb), (label ? 40u : 60u));
        kfree_skb(skb);
    }
}

// The socket's remembered queue wins while it is in range and the frame
// may not be reordered; a socket with a route remembers the hashed queue;
// a driver's choice past the queues in use gives queue 0 and a warning; a
// forwarded frame keeps its receive queue folded into range.
KTEST_SUITE(tx_queue_choice) {
    qdisc_test::test_dev d(mq_setup, sizeof(mq_priv), 4);
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    alignas(sock) static u8 sk_mem[sizeof(sock)];
    memset(sk_mem, 0, sizeof sk_mem);
    sock* sk = reinterpret_cast<sock*>(sk_mem);
    int route;
    const struct {
        int cached;
        bool reorder_ok, has_route;
        int want_queue;  // -1: the hash's
        int want_cached;
    } cases[] = {
        {2, false, false, 2, 2},  {2, true, false, -1, 2},  {7, false, false, -1, 7},
        {-1, false, true, -1, -2}, {-1, false, false, -1, -1},
    };
    skbuff* skb = tcp_frame(dev, 1, 2, 1000, 80);
    KT_ASSERT(t, skb);
    const unsigned hashed = static_cast<unsigned>((static_cast<u64>(skb_get_hash(skb)) * 4) >> 32);
    for (const auto& c : cases) {
        sk->sk_tx_queue_mapping = c.cached;
        sk->sk_dst_cache = c.has_route ? &route : nullptr;
        skb->owner = sk;
        skb->reorder_ok = c.reorder_ok;
        skb->tx_queue = 0;
        unsigned q = static_cast<unsigned>(netdev_pick_tx(dev, skb, nullptr) - netdev_get_tx_queue(dev, 0));
        KT_EXPECT_EQ(t, q, c.want_queue < 0 ? hashed : static_cast<unsigned>(c.want_queue));
        KT_EXPECT_EQ(t, skb->tx_queue, q);
        KT_EXPECT_EQ(t, sk->sk_tx_queue_mapping, c.want_cached == -2 ? static_cast<int>(hashed) : c.want_cached);
    }
    skb->owner = nullptr;
    KT_EXPECT(t, skb->tx_cpu != 0);
    // Forwarded: received on queue 3 (recorded as 4), two queues in use.
    rtnl_lock();
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
    rtnl_unlock();
    skb->tx_queue = 4;
    netdev_pick_tx(dev, skb, nullptr);
    KT_EXPECT_EQ(t, skb->tx_queue, 1u);
    // The driver picks queue 3 of the two in use.
    priv_of(dev)->force_queue = 3;
    char text[96];
    snprintf(text, sizeof text, "%s selects TX queue 3, but real number of TX queues is 2", dev->name);
    // (Counted from here: an earlier device of the same name may have said it.)
    int said = log_count(text);
    netdev_pick_tx(dev, skb, nullptr);
    KT_EXPECT_EQ(t, skb->tx_queue, 0u);
    KT_EXPECT_EQ(t, log_count(text), said + 1);
    priv_of(dev)->force_queue = -1;
    kfree_skb(skb);
    // Counts of 0 or past the queues allocated are refused.
    rtnl_lock();
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 0), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 5), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 0), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 2), -EINVAL);
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 1), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev->real_num_tx_queues, 2u);
}

namespace {

struct flow_sender {
    net_device* dev;
    volatile bool stop;
    int accepted;
    completion done;
};

int send_flows(void* arg) {
    auto* job = static_cast<flow_sender*>(arg);
    u16 port = 1;
    while (!job->stop) {
        skbuff* skb = tcp_frame(job->dev, 1, 2, port++, 80);
        if (skb && dev_queue_xmit(skb) == 0) job->accepted++;
        cond_resched();
    }
    complete(&job->done);
    return 0;
}

}  // namespace

// One CPU sends frames of many flows while the other shrinks the queues in
// use to two and grows them back: once the shrink returns, no frame
// reaches the driver on queue 2 or 3, and the frames spread over all four
// queues while they are in use.
KTEST_SUITE(tx_queues_shrink_while_sending) {
    cpu_pin pin(0);
    qdisc_test::test_dev d(mq_setup, sizeof(mq_priv), 4);
    KT_ASSERT(t, d.dev);
    mq_priv* p = priv_of(d.dev);
    static flow_sender job;
    job = {d.dev, false, 0, {}};
    init_completion(&job.done);
    task_struct* k = kthread_create(send_flows, &job, "txq-send");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    for (int i = 0; i < 10; i++) {
        msleep(3);
        rtnl_lock();
        KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(d.dev, 2), 0);
        p->limit = 2;
        rtnl_unlock();
        msleep(3);
        rtnl_lock();
        p->limit = 4;
        KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(d.dev, 4), 0);
        rtnl_unlock();
    }
    job.stop = true;
    wait_for_completion(&job.done);
    msleep(20);
    KT_EXPECT_EQ(t, p->late, 0);
    KT_EXPECT(t, job.accepted > 0);
    for (int i = 0; i < 4; i++) KT_EXPECT(t, p->sent[i] > 0);
}
