// Network-core costs in simulator instructions: a frame from the backlog
// to its protocol handler (also steered by CPU map and by flow), a frame from dev_queue_xmit through lo's
// transmit back to the handler, and a routing-netlink link dump. Prints
// figures; never fails on speed.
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
    int links = 0;
    unsigned one = 0;
    {
        unsigned best = ~0u;
        for (int r = 0; r < 8; r++) {
            u32 start = get_cycles();
            links = dump();
            u32 stop = get_cycles();
            if (2 * (stop - start) < best) best = 2 * (stop - start);
        }
        one = best;
    }
    KT_EXPECT(t, links >= 1);
    // With 100 more devices.
    static net_device* extra[100];
    int made = 0;
    for (auto& d : extra) {
        d = alloc_netdev(0, "bn%d", NET_NAME_ENUM, bench_setup);
        if (!d || register_netdev(d)) break;
        made++;
    }
    unsigned many = ~0u;
    int links_many = 0;
    for (int r = 0; r < 8; r++) {
        u32 start = get_cycles();
        links_many = dump();
        u32 stop = get_cycles();
        if (2 * (stop - start) < many) many = 2 * (stop - start);
    }
    KT_EXPECT_EQ(t, links_many, links + made);
    pr_info("bench: rtnetlink link dump: %u instructions for %d link(s), %u for %d links (%u per link)\n", one, links,
            many, links_many, made ? (many - one) / static_cast<unsigned>(made) : 0);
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
