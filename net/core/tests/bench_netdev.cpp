// Network-core costs in simulator instructions: a frame from the backlog
// to its protocol handler (also steered by CPU map and by flow), a frame from dev_queue_xmit through lo's
// transmit back to the handler, and routing-netlink dumps of links, of
// IPv4 routes (with 1,000 more) and of addresses (with 100 more). Prints
// figures; never fails on speed.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rps.h>
#include <net/sock.h>
#include <ulvek/byteorder.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/rtnetlink.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/instruction-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u16 kBenchType = 0x88b6;
constexpr int kBatch = 64;
int delivered;

int bench_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

skbuff* bench_frame(net_device* dev, bool with_header) {
    skbuff* skb = alloc_skb(128, GFP_ATOMIC);
    if (!skb) return nullptr;
    skb_reserve(skb, 16);
    if (with_header) {
        auto* eth = reinterpret_cast<ethhdr*>(skb_put(skb, ETH_HLEN));
        memset(eth, 0, ETH_HLEN);
        eth->h_proto = htons(kBenchType);
    }
    memset(skb_put(skb, 46), 0, 46);
    skb->dev = dev;
    skb->l3_proto = htons(kBenchType);
    return skb;
}

netdev_tx_t drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops bench_ops = {.ndo_start_xmit = drop_xmit};
void bench_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &bench_ops;
}

// The fewest instructions over the rounds, interrupts on: the soft
// interrupt must run inside the measured body.
template <typename F>
unsigned instructions_irqs_on(F body, int rounds) {
    unsigned best = ~0u;
    for (int r = 0; r < rounds; ++r) {
        u32 start = get_cycles();
        body();
        u32 stop = get_cycles();
        if (2 * (stop - start) < best) best = 2 * (stop - start);
    }
    return best;
}

}  // namespace

KTEST_LONG_SUITE(bench_netdev) {
    net_device* lo = init_net.loopback_dev;
    KT_ASSERT(t, lo);
    rtnl_lock();
    bool was_up = lo->flags & IFF_UP;
    KT_ASSERT(t, dev_open(lo) == 0);
    rtnl_unlock();
    static packet_type pt;
    pt = {};
    pt.type = htons(kBenchType);
    pt.func = bench_rcv;
    dev_add_pack(&pt);

    // Frame allocation and freeing, to subtract.
    unsigned alloc_free = instructions_irqs_on([&] {
        for (int i = 0; i < kBatch; i++) kfree_skb(bench_frame(lo, false));
    }, 16);
    // Backlog to handler: queue a batch, then let the soft interrupt
    // deliver it, within one measured body.
    unsigned rx = instructions_irqs_on([&] {
        local_bh_disable();
        for (int i = 0; i < kBatch; i++) netif_rx(bench_frame(lo, false));
        local_bh_enable();
    }, 16);
    // Transmit on lo: dev_queue_xmit, lo's transmit, the backlog, the handler.
    unsigned tx = instructions_irqs_on([&] {
        local_bh_disable();
        for (int i = 0; i < kBatch; i++) dev_queue_xmit(bench_frame(lo, true));
        local_bh_enable();
    }, 16);
    KT_EXPECT(t, delivered >= 32 * kBatch);
    pr_info("bench: lo receive, backlog to protocol handler: %u instructions per frame\n", (rx - alloc_free) / kBatch);
    // The same, steered: by lo's receive-queue map naming only this CPU,
    // then by flow (a socket read the flow here); the frames carry a hash,
    // as from a device that computes one.
    {
        cpu_pin pin(0);
        sysfs_files proc("/tmp/bnproc", "proc");
        sysfs_files sys("/tmp/bnsys");
        auto hashed = [&](int i) {
            skbuff* skb = bench_frame(lo, false);
            skb->flow_hash = 0x9e3779b1u * static_cast<u32>(i + 1);
            skb->hash_sw = 1;
            return skb;
        };
        auto steered = [&] {
            return instructions_irqs_on([&] {
                local_bh_disable();
                for (int i = 0; i < kBatch; i++) netif_rx(hashed(i));
                local_bh_enable();
            }, 16);
        };
        const int before = delivered;
        ignore_result(sys.write("class/net/lo/queues/rx-0/rps_cpus", "1"));
        unsigned rps = steered();
        ignore_result(sys.write("class/net/lo/queues/rx-0/rps_cpus", "0"));
        ignore_result(proc.write("sys/net/core/rps_sock_flow_entries", "4096"));
        ignore_result(sys.write("class/net/lo/queues/rx-0/rps_flow_cnt", "4096"));
        rcu_read_lock();
        for (int i = 0; i < kBatch; i++)
            rps_record_sock_flow(rcu_dereference(rps_sock_flow_table_), 0x9e3779b1u * static_cast<u32>(i + 1));
        rcu_read_unlock();
        unsigned rfs = steered();
        ignore_result(sys.write("class/net/lo/queues/rx-0/rps_flow_cnt", "0"));
        ignore_result(proc.write("sys/net/core/rps_sock_flow_entries", "0"));
        KT_EXPECT_EQ(t, delivered - before, 32 * kBatch);
        pr_info("bench: lo receive steered by the queue's CPU map: %u instructions per frame, by flow: %u\n",
                (rps - alloc_free) / kBatch, (rfs - alloc_free) / kBatch);
    }
    pr_info("bench: lo transmit, dev_queue_xmit through lo to protocol handler: %u instructions per frame\n",
            (tx - alloc_free) / kBatch);
    dev_remove_pack(&pt);

    // A link dump of lo alone, as a user program's request would run it.
    socket* s;
    KT_ASSERT(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
    sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
    auto* buf = static_cast<char*>(kmalloc(16384, GFP_KERNEL));
    KT_ASSERT(t, buf);
    struct {
        nlmsghdr h;
        rtgenmsg g;
        u8 pad[3];
    } req = {{sizeof(nlmsghdr) + 1, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {0}, {}};
    auto dump = [&] {
        msghdr m = {};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        kvec v = {&req, sizeof(req)};
        if (kernel_sendmsg(s, &m, &v, 1, sizeof(req)) < 0) return -1;
        int messages = 0;
        for (;;) {
            msghdr r = {};
            kvec rv = {buf, 16384};
            int n = kernel_recvmsg(s, &r, &rv, 1, 16384, 0);
            if (n <= 0) return -1;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n >= 16 && h->nlmsg_len >= 16 && static_cast<int>(h->nlmsg_len) <= n;) {
                if (h->nlmsg_type == NLMSG_DONE) return messages;
                messages++;
                int step = static_cast<int>(NLMSG_ALIGN(h->nlmsg_len));
                n -= step;
                h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
            }
        }
    };
    // The fewest instructions of a dump of one message type over the
    // rounds; the messages it brought in *count.
    auto timed_dump = [&](u16 type, u8 family, int rounds, int* count) {
        req.h.nlmsg_type = type;
        req.g.rtgen_family = family;
        unsigned best = ~0u;
        for (int r = 0; r < rounds; r++) {
            u32 start = get_cycles();
            *count = dump();
            u32 stop = get_cycles();
            if (2 * (stop - start) < best) best = 2 * (stop - start);
        }
        return best;
    };
    int links = 0;
    const unsigned one = timed_dump(RTM_GETLINK, 0, 8, &links);
    KT_EXPECT(t, links >= 1);
    // With 100 more devices.
    static net_device* extra[100];
    int made = 0;
    for (auto& d : extra) {
        d = alloc_netdev(0, "bn%d", NET_NAME_ENUM, bench_setup);
        if (!d || register_netdev(d)) break;
        made++;
    }
    int links_many = 0;
    const unsigned many = timed_dump(RTM_GETLINK, 0, 8, &links_many);
    KT_EXPECT_EQ(t, links_many, links + made);
    pr_info("bench: rtnetlink link dump: %u instructions for %d link(s), %u for %d links (%u per link)\n", one, links,
            many, links_many, made ? (many - one) / static_cast<unsigned>(made) : 0);

    // IPv4 routes and addresses on one of the new devices, added through
    // the same socket as a program would; dumped before and after.
    struct u32_attr {
        nlattr a;
        u32 v;
    };
    auto ask = [&](void* msg, u32 len) {
        msghdr m = {};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        kvec v = {msg, len};
        if (kernel_sendmsg(s, &m, &v, 1, len) < 0) return -1;
        msghdr r = {};
        kvec rv = {buf, 16384};
        const int n = kernel_recvmsg(s, &r, &rv, 1, 16384, 0);
        const auto* h = reinterpret_cast<nlmsghdr*>(buf);
        if (n < 20 || h->nlmsg_type != NLMSG_ERROR) return -1;
        return *reinterpret_cast<int*>(buf + sizeof(nlmsghdr));
    };
    constexpr int kRoutes = 1000, kAddrs = 100;
    net_device* rd = made ? extra[0] : nullptr;
    KT_ASSERT(t, rd);
    rtnl_lock();
    KT_ASSERT(t, dev_open(rd) == 0);
    rtnl_unlock();
    int routes0 = 0, routes1 = 0, addrs0 = 0, addrs1 = 0;
    const unsigned route_base = timed_dump(RTM_GETROUTE, AF_INET, 4, &routes0);
    int added = 0;
    for (int i = 0; i < kRoutes; i++) {
        struct {
            nlmsghdr h;
            rtmsg r;
            u32_attr dst, oif;
        } m = {{sizeof(m), RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 2, 0},
               {AF_INET, 24, 0, 0, RT_TABLE_MAIN, RTPROT_STATIC, RT_SCOPE_LINK, RTN_UNICAST, 0},
               {{8, RTA_DST}, htonl(0x0A000000u | (100u + i / 256) << 16 | (i % 256) << 8)},
               {{8, RTA_OIF}, static_cast<u32>(rd->ifindex)}};
        added += ask(&m, sizeof(m)) == 0;
    }
    const unsigned route_cost = timed_dump(RTM_GETROUTE, AF_INET, 4, &routes1);
    KT_EXPECT_EQ(t, added, kRoutes);
    KT_EXPECT_EQ(t, routes1, routes0 + kRoutes);
    const unsigned addr_base = timed_dump(RTM_GETADDR, AF_INET, 4, &addrs0);
    added = 0;
    for (int i = 0; i < kAddrs; i++) {
        // ifaddrmsg: family, prefix length, flags, scope, index.
        struct {
            nlmsghdr h;
            u8 ifa_family, ifa_prefixlen, ifa_flags, ifa_scope;
            u32 ifa_index;
            u32_attr local, address;
        } m = {{sizeof(m), RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 3, 0},
               AF_INET, 32, 0, RT_SCOPE_UNIVERSE, static_cast<u32>(rd->ifindex),
               {{8, 2 /* local */}, htonl(0x0A4D0001u + i)},
               {{8, 1 /* address */}, htonl(0x0A4D0001u + i)}};
        added += ask(&m, sizeof(m)) == 0;
    }
    const unsigned addr_cost = timed_dump(RTM_GETADDR, AF_INET, 4, &addrs1);
    KT_EXPECT_EQ(t, added, kAddrs);
    KT_EXPECT_EQ(t, addrs1, addrs0 + kAddrs);
    pr_info("bench: rtnetlink IPv4 route dump: %u instructions for %d routes, %u for %d (%u per route)\n", route_base,
            routes0, route_cost, routes1, (route_cost - route_base) / kRoutes);
    pr_info("bench: rtnetlink IPv4 address dump: %u instructions for %d addresses, %u for %d (%u per address)\n",
            addr_base, addrs0, addr_cost, addrs1, (addr_cost - addr_base) / kAddrs);
    for (int i = 0; i < made; i++) {
        unregister_netdev(extra[i]);
        free_netdev(extra[i]);
    }
    kfree(buf);
    sock_release(s);
    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
}
