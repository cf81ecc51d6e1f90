// Receive and transmit steering: the per-queue sysfs directories and their
// files (with hostile writes), frames received on CPU 0 handled on CPU 1
// by the receive queue's CPU map, a UDP flow following the CPU its reader
// runs on, a flow kept on its old CPU until its queued frames are out, the
// per-CPU flow limit, and the transmit maps choosing a queue.
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/rps.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/byteorder.h>
#include <ulvek/completion.h>
#include <ulvek/cpu.h>
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "fs/proc/tests/proc_fixture.h"
#include <net/iw_handler.h>

#include "net/core/dev_internal.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/second-cpu-offline.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr u16 kTestProto = 0x88b5;

netdev_tx_t drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops steer_ops = {.ndo_start_xmit = drop_xmit};
void steer_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &steer_ops;
}

// A registered device with two receive and four transmit queues.
struct steer_dev {
    net_device* dev = nullptr;
    char path[64];
    steer_dev() {
        dev = alloc_netdev_mqs(0, "st%d", NET_NAME_USER, steer_setup, 4, 2);
        if (dev && register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
        if (dev) snprintf(path, sizeof path, "class/net/%s/queues", dev->name);
    }
    ~steer_dev() {
        if (!dev) return;
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // A file under the device's queues directory.
    const char* at(const char* rel) {
        static char p[128];
        snprintf(p, sizeof p, "%s/%s", path, rel);
        return p;
    }
};

// A directory reads as EISDIR, a missing one as ENOENT.
bool file_exists(sysfs_files& sys, const char* rel) {
    char buf[64];
    return sys.read(rel, buf, sizeof buf) != -ENOENT;
}

}  // namespace

// A device with wireless-extension handlers has an empty "wireless"
// directory, as one with wireless configuration would; others have none.
KTEST_SUITE(wireless_directory) {
    static const wext_handler_table handlers = {};
    sysfs_files sys("/tmp/wlsys");
    KT_ASSERT(t, sys.mounted());
    char path[64];
    for (int wext = 0; wext < 2; wext++) {
        net_device* dev = alloc_netdev(0, "wl%d", NET_NAME_USER, steer_setup);
        KT_ASSERT(t, dev);
        if (wext) dev->wireless_handlers = &handlers;
        KT_ASSERT(t, register_netdev(dev) == 0);
        snprintf(path, sizeof path, "class/net/%s/wireless", dev->name);
        KT_EXPECT_EQ(t, file_exists(sys, path), wext == 1);
        unregister_netdev(dev);
        free_netdev(dev);
    }
}

// The queue directories follow the counts in use; their files show and set
// the steering maps and byte queue limits, and refuse what they must.
KTEST_SUITE(queue_sysfs_files) {
    const int needed_before = atomic_read(&rps_needed);
    {
        steer_dev d;
        KT_ASSERT(t, d.dev);
        sysfs_files sys("/tmp/stsys");
        KT_ASSERT(t, sys.mounted());
        char buf[64];
        static const char* const present[] = {"rx-0", "rx-1", "tx-0", "tx-1", "tx-2", "tx-3"};
        for (const char* q : present) KT_EXPECT(t, file_exists(sys, d.at(q)));
        KT_EXPECT(t, !file_exists(sys, d.at("rx-2")));
        KT_EXPECT(t, !file_exists(sys, d.at("tx-4")));

        // Receive steering: a CPU mask and a flow count rounded up.
        KT_EXPECT_EQ(t, sys.read(d.at("rx-0/rps_cpus"), buf, sizeof buf), 2);
        KT_EXPECT_STREQ(t, buf, "0\n");
        KT_EXPECT_EQ(t, sys.write(d.at("rx-0/rps_cpus"), "3\n"), 2);
        sys.read(d.at("rx-0/rps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, num_online_cpus() > 1 ? "3\n" : "1\n");
        KT_EXPECT_EQ(t, atomic_read(&rps_needed), needed_before + 1);
        KT_EXPECT_EQ(t, sys.write(d.at("rx-1/rps_flow_cnt"), "100"), 3);
        sys.read(d.at("rx-1/rps_flow_cnt"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "128\n");
        KT_EXPECT_EQ(t, sys.write(d.at("rx-1/rps_flow_cnt"), "0"), 1);
        sys.read(d.at("rx-1/rps_flow_cnt"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");
        KT_EXPECT_EQ(t, sys.write(d.at("rx-1/rps_flow_cnt"), "0x40"), 4);
        KT_EXPECT_EQ(t, sys.write(d.at("rx-1/rps_cpus"), "2"), 1);

        // Transmit steering and the queue's timeouts (no newline).
        KT_EXPECT_EQ(t, sys.write(d.at("tx-2/xps_cpus"), "1"), 1);
        sys.read(d.at("tx-2/xps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "1\n");
        sys.read(d.at("tx-1/xps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");
        KT_EXPECT_EQ(t, sys.read(d.at("tx-3/tx_timeout"), buf, sizeof buf), 1);
        KT_EXPECT_STREQ(t, buf, "0");

        // Byte queue limits.
        KT_EXPECT_EQ(t, sys.write(d.at("tx-0/byte_queue_limits/limit_max"), "max"), 3);
        sys.read(d.at("tx-0/byte_queue_limits/limit_max"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "1879048192\n");
        KT_EXPECT_EQ(t, sys.write(d.at("tx-0/byte_queue_limits/limit_min"), "1500\n"), 5);
        KT_EXPECT_EQ(t, netdev_get_tx_queue(d.dev, 0)->dql.limit_floor, 1500u);
        sys.read(d.at("tx-0/byte_queue_limits/hold_time"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "1000\n");
        KT_EXPECT_EQ(t, sys.write(d.at("tx-0/byte_queue_limits/hold_time"), "20"), 2);
        sys.read(d.at("tx-0/byte_queue_limits/hold_time"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "20\n");
        sys.read(d.at("tx-0/byte_queue_limits/inflight"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");

        // Hostile writes change nothing.
        const struct {
            const char* file;
            const char* text;
            long err;
        } refused[] = {
            {"rx-0/rps_cpus", "ffffffffff", -EOVERFLOW},  // longer than any mask
            {"rx-0/rps_cpus", "4", -EOVERFLOW},           // a CPU that does not exist
            {"rx-0/rps_cpus", "80000000", -EOVERFLOW},
            {"rx-0/rps_cpus", "3z", -EINVAL},
            {"rx-0/rps_flow_cnt", "0x20000000", -EINVAL},  // the table size would overflow
            {"rx-0/rps_flow_cnt", "4294967295", -EINVAL},
            {"rx-0/rps_flow_cnt", "-1", -EINVAL},
            {"rx-0/rps_flow_cnt", "many", -EINVAL},
            {"tx-1/xps_cpus", "100000000", -EOVERFLOW},
            {"tx-1/xps_cpus", "g", -EINVAL},
            {"tx-0/byte_queue_limits/limit", "1879048193", -EINVAL},
            {"tx-0/byte_queue_limits/limit_max", "maximal", -EINVAL},
            {"tx-0/byte_queue_limits/hold_time", "-5", -EINVAL},
            {"tx-0/byte_queue_limits/inflight", "0", -EACCES},
            {"tx-0/tx_timeout", "0", -EACCES},
        };
        for (const auto& c : refused) {
            long r = sys.write(d.at(c.file), c.text);
            KT_EXPECT_EQ(t, r, c.err);
            if (r != c.err) printk("ktest: %s <- \"%s\" gave %ld\n", c.file, c.text, r);
        }
        sys.read(d.at("rx-0/rps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, num_online_cpus() > 1 ? "3\n" : "1\n");
        sys.read(d.at("tx-0/byte_queue_limits/limit_max"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "1879048192\n");
        {
            // Root without capabilities: refused by the files themselves.
            user_scope no_cap(0);
            KT_EXPECT_EQ(t, sys.write(d.at("rx-0/rps_cpus"), "0"), -EPERM);
            KT_EXPECT_EQ(t, sys.write(d.at("rx-0/rps_flow_cnt"), "8"), -EPERM);
            KT_EXPECT_EQ(t, sys.write(d.at("tx-1/xps_cpus"), "1"), -EPERM);
        }
        {
            // Another user cannot even open them for writing, but can read.
            user_scope user(1000);
            KT_EXPECT_EQ(t, sys.write(d.at("rx-0/rps_cpus"), "0"), -EACCES);
            KT_EXPECT_EQ(t, sys.write(d.at("tx-1/xps_cpus"), "1"), -EACCES);
            KT_EXPECT_EQ(t, sys.write(d.at("tx-0/byte_queue_limits/limit"), "0"), -EACCES);
            KT_EXPECT(t, sys.read(d.at("rx-0/rps_cpus"), buf, sizeof buf) == 2);
        }
        sys.read(d.at("rx-0/rps_flow_cnt"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");
        sys.read(d.at("tx-1/xps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");

        // Fewer queues in use: their directories go with their maps, and
        // come back empty.
        rtnl_lock();
        KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(d.dev, 2), 0);
        KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(d.dev, 1), 0);
        rtnl_unlock();
        KT_EXPECT(t, !file_exists(sys, d.at("tx-2")));
        KT_EXPECT(t, !file_exists(sys, d.at("rx-1")));
        KT_EXPECT(t, file_exists(sys, d.at("tx-1/byte_queue_limits/limit")));
        KT_EXPECT(t, d.dev->xps_maps == nullptr);  // queue 2 was the only one mapped
        KT_EXPECT_EQ(t, atomic_read(&rps_needed), needed_before + 1);
        rtnl_lock();
        KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(d.dev, 4), 0);
        KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(d.dev, 2), 0);
        rtnl_unlock();
        sys.read(d.at("tx-2/xps_cpus"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");
        sys.read(d.at("rx-1/rps_flow_cnt"), buf, sizeof buf);
        KT_EXPECT_STREQ(t, buf, "0\n");
        KT_EXPECT_EQ(t, sys.write(d.at("tx-3/xps_cpus"), "3"), 1);
        KT_EXPECT(t, d.dev->xps_maps != nullptr);
        // The device goes with maps set (below: nothing left over).
    }
    KT_EXPECT_EQ(t, atomic_read(&rps_needed), needed_before);
}

namespace {

// Counts the test frames each CPU handled.
struct rx_counts {
    atomic_t on_cpu[NR_CPUS];
    atomic_t total;
};
rx_counts counts;

int count_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    atomic_inc(&counts.on_cpu[smp_processor_id()]);
    atomic_inc(&counts.total);
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

struct counting_handler {
    packet_type pt = {};
    explicit counting_handler(net_device* dev) {
        memset(&counts, 0, sizeof counts);
        pt.type = htons(kTestProto);
        pt.dev = dev;
        pt.func = count_rcv;
        dev_add_pack(&pt);
    }
    ~counting_handler() { dev_remove_pack(&pt); }
};

// A frame of the test protocol whose flow hash is `hash`.
skbuff* test_frame(net_device* dev, u32 hash) {
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    memset(skb_put(skb, 46), 0, 46);
    skb->dev = dev;
    skb->l3_proto = htons(kTestProto);
    skb_reset_network_header(skb);
    skb->flow_hash = hash;
    skb->hash_sw = 1;
    return skb;
}

bool wait_for_total(int want) {
    for (int i = 0; i < 2000 && atomic_read(&counts.total) < want; i++) msleep(1);
    return atomic_read(&counts.total) == want;
}

}  // namespace

// Frames handed in on CPU 0 are handled on CPU 1 when the receive queue's
// map names only CPU 1: CPU 1's processed and kick counters grow, CPU 0's
// processed counter does not; with the map gone they stay on CPU 0.
KTEST_SUITE(rps_moves_frames_to_other_cpu) {
    if (!cpu_online(1)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    steer_dev d;
    KT_ASSERT(t, d.dev);
    sysfs_files sys("/tmp/stsys");
    KT_ASSERT(t, sys.mounted());
    counting_handler h(d.dev);
    KT_ASSERT(t, sys.write(d.at("rx-0/rps_cpus"), "2") == 1);
    softnet_data* sd0 = softnet_data_of(0);
    softnet_data* sd1 = softnet_data_of(1);
    const unsigned processed0 = sd0->processed, processed1 = sd1->processed, kicks1 = sd1->received_rps;
    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; i++) {
        skbuff* skb = test_frame(d.dev, 0x1000u + static_cast<u32>(i));
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
    }
    KT_EXPECT(t, wait_for_total(kFrames));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[1]), kFrames);
    KT_EXPECT_EQ(t, sd1->processed - processed1, static_cast<unsigned>(kFrames));
    KT_EXPECT(t, sd1->received_rps - kicks1 >= 1);
    KT_EXPECT_EQ(t, sd0->processed, processed0);
    // The receive queue a driver recorded picks the map: rx-1 has none.
    skbuff* skb = test_frame(d.dev, 0x77);
    KT_ASSERT(t, skb);
    skb->tx_queue = 2;
    KT_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_for_total(kFrames + 1));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[0]), 1);
    // Map gone: handled where received.
    KT_EXPECT(t, sys.write(d.at("rx-0/rps_cpus"), "0") == 1);
    skb = test_frame(d.dev, 0x78);
    KT_ASSERT(t, skb);
    KT_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_for_total(kFrames + 2));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[0]), 2);
}

namespace {

sockaddr_in loopback_addr(u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}

socket* udp_pair_end(u16 port, u16 peer) {
    socket* s = nullptr;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s)) return nullptr;
    sockaddr_in a = loopback_addr(port), p = loopback_addr(peer);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) ||
        kernel_connect(s, reinterpret_cast<sockaddr*>(&p), sizeof p, 0)) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

int send_one(socket* s) {
    char byte = 'x';
    kvec v = {&byte, 1};
    msghdr m = {};
    return kernel_sendmsg(s, &m, &v, 1, 1);
}

// Waits for a datagram and reads it (the reader's CPU is recorded then).
int recv_one(socket* s) {
    for (int i = 0; i < 2000 && skb_queue_empty(&s->sk->sk_receive_queue); i++) msleep(1);
    char byte;
    kvec v = {&byte, 1};
    msghdr m = {};
    return kernel_recvmsg(s, &m, &v, 1, 1, MSG_DONTWAIT);
}

}  // namespace

// Receive flow steering on the loopback device: a connected UDP socket's
// datagrams are taken in on the CPU whose task last read the socket,
// whichever CPU sent them (SO_INCOMING_CPU shows where).
KTEST_SUITE(rfs_follows_the_reader) {
    if (!cpu_online(1)) return;
    sysfs_files proc("/tmp/stproc", "proc");
    sysfs_files sys("/tmp/stsys");
    KT_ASSERT(t, proc.mounted() && sys.mounted());
    char buf[32];
    KT_ASSERT(t, proc.write("sys/net/core/rps_sock_flow_entries", "1000\n") == 5);
    proc.read("sys/net/core/rps_sock_flow_entries", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "1024\n");
    KT_ASSERT(t, sys.write("class/net/lo/queues/rx-0/rps_flow_cnt", "256") == 3);
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    const bool lo_was_up = lo->flags & IFF_UP;
    KT_EXPECT_EQ(t, dev_open(lo), 0);
    rtnl_unlock();
    cpu_pin pin(0);
    socket* rx = udp_pair_end(9301, 9302);
    socket* tx = udp_pair_end(9302, 9301);
    KT_ASSERT(t, rx && tx);
    // The first datagram teaches the socket its flow; read on CPU 1.
    KT_EXPECT_EQ(t, send_one(tx), 1);
    pin.pin(1);
    KT_EXPECT_EQ(t, recv_one(rx), 1);
    KT_EXPECT(t, rx->sk->sk_rxhash != 0);
    const struct {
        unsigned send_on, read_on, want_in;
    } rounds[] = {{0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}};
    // Each round: sent from one CPU, taken in on the last reader's CPU,
    // then read on another.
    for (const auto& r : rounds) {
        pin.pin(r.send_on);
        KT_EXPECT_EQ(t, send_one(tx), 1);
        pin.pin(r.read_on);
        KT_EXPECT_EQ(t, recv_one(rx), 1);
        KT_EXPECT_EQ(t, rx->sk->sk_incoming_cpu, r.want_in);
    }
    pin.unpin();
    sock_release(rx);
    sock_release(tx);
    if (!lo_was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
    KT_EXPECT(t, sys.write("class/net/lo/queues/rx-0/rps_flow_cnt", "0") == 1);
    KT_EXPECT(t, proc.write("sys/net/core/rps_sock_flow_entries", "536870913") == -EINVAL);
    KT_EXPECT(t, proc.write("sys/net/core/rps_sock_flow_entries", "0") == 1);
    proc.read("sys/net/core/rps_sock_flow_entries", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "0\n");
}

namespace {

// Holds CPU 1 in a section with bottom halves off, so what is queued on its
// backlog stays there until released.
struct cpu1_hold {
    volatile bool held = false, release = false;
    completion done;
};

int hold_cpu1(void* arg) {
    auto* h = static_cast<cpu1_hold*>(arg);
    local_bh_disable();
    h->held = true;
    while (!h->release) cpu_relax();
    local_bh_enable();
    complete(&h->done);
    return 0;
}

}  // namespace

// A flow whose reader moves from CPU 1 to CPU 0 keeps going to CPU 1 while
// its earlier frames still wait in CPU 1's backlog (no reordering), and
// moves once they are out.
KTEST_SUITE(rfs_keeps_order_while_moving) {
    if (!cpu_online(1)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    sysfs_files proc("/tmp/stproc", "proc");
    sysfs_files sys("/tmp/stsys");
    KT_ASSERT(t, proc.mounted() && sys.mounted());
    steer_dev d;
    KT_ASSERT(t, d.dev);
    counting_handler h(d.dev);
    KT_ASSERT(t, proc.write("sys/net/core/rps_sock_flow_entries", "64") == 2);
    KT_ASSERT(t, sys.write(d.at("rx-0/rps_flow_cnt"), "64") == 2);
    constexpr u32 kHash = 0x5a5a0000;
    alignas(sock) static u8 sk_mem[sizeof(sock)];
    memset(sk_mem, 0, sizeof sk_mem);
    sock* sk = reinterpret_cast<sock*>(sk_mem);
    sk->sk_rxhash = kHash;
    pin.pin(1);
    sock_rps_record_flow(sk);
    pin.pin(0);
    static cpu1_hold hold;
    hold.held = false;
    hold.release = false;
    init_completion(&hold.done);
    task_struct* k = kthread_create(hold_cpu1, &hold, "rfs-hold");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    while (!hold.held) cpu_relax();
    for (int i = 0; i < 3; i++) KT_EXPECT_EQ(t, netif_rx_ni(test_frame(d.dev, kHash)), NET_RX_SUCCESS);
    // The reader is now on CPU 0, but three frames still wait on CPU 1.
    sock_rps_record_flow(sk);
    KT_EXPECT_EQ(t, netif_rx_ni(test_frame(d.dev, kHash)), NET_RX_SUCCESS);
    msleep(5);
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[0]), 0);
    hold.release = true;
    wait_for_completion(&hold.done);
    KT_EXPECT(t, wait_for_total(4));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[1]), 4);
    // CPU 1's backlog is past the flow's frames: it moves now.
    KT_EXPECT_EQ(t, netif_rx_ni(test_frame(d.dev, kHash)), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_for_total(5));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[0]), 1);
    KT_EXPECT(t, proc.write("sys/net/core/rps_sock_flow_entries", "0") == 1);
}

namespace {

// The eleventh column of CPU 0's softnet_stat line.
unsigned flow_limit_column(sysfs_files& proc) {
    static char text[512];
    if (proc.read("net/softnet_stat", text, sizeof text) <= 0) return ~0u;
    const char* p = text;
    for (int i = 0; i < 10 && p; i++) {
        p = strchr(p, ' ');
        if (p) p++;
    }
    return p ? static_cast<unsigned>(simple_strtoul(p, nullptr, 16)) : ~0u;
}

}  // namespace

// With CPU 0's backlog at least half full, a flow holding more than half
// of the last 128 frames loses frames and others do not; below half no
// flow is limited. The table is wider than 65536 buckets, and a flow in a
// bucket past that taking a quarter of the frames is never limited.
KTEST_SUITE(flow_limit_drops_the_heavy_flow) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    sysfs_files proc("/tmp/stproc", "proc");
    KT_ASSERT(t, proc.mounted());
    char buf[32];
    KT_EXPECT_EQ(t, proc.write("sys/net/core/flow_limit_table_len", "3000"), -EINVAL);
    proc.read("sys/net/core/flow_limit_table_len", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "4096\n");
    KT_ASSERT(t, proc.write("sys/net/core/flow_limit_table_len", "131072") == 6);
    KT_ASSERT(t, proc.write("sys/net/core/flow_limit_cpu_bitmap", "1") == 1);
    proc.read("sys/net/core/flow_limit_cpu_bitmap", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, proc.write("sys/net/core/flow_limit_cpu_bitmap", "7"), -EOVERFLOW);
    steer_dev d;
    KT_ASSERT(t, d.dev);
    counting_handler h(d.dev);
    softnet_data* sd = softnet_data_of(0);
    const unsigned dropped_before = sd->dropped;
    const long dev_drops_before = atomic_read(&d.dev->rx_dropped);
    constexpr u32 kHeavy = 0x11, kModerate = 0x10007;  // bucket 65543
    int sent = 0, light = 1000, moderate_sent = 0;
    auto send = [&](u32 hash) {
        sent++;
        return netif_rx(test_frame(d.dev, hash));
    };
    // Nothing drains while bottom halves are off on this CPU.
    local_bh_disable();
    int refused = 0;
    for (int i = 0; i < 500; i++) refused += send(kHeavy);
    // A quarter of the frames for a while: under the limit.
    for (int i = 0; i < 300; i++) {
        const bool mod = i % 4 == 0;
        moderate_sent += mod;
        refused += send(mod ? kModerate : static_cast<u32>(light++));
    }
    const int refused_moderate = refused;
    // Three quarters: the heavy flow is limited, its neighbours are not.
    int heavy_refused = 0, light_refused = 0;
    for (int i = 0; i < 160; i++) {
        if (i % 4 == 3)
            light_refused += send(static_cast<u32>(light++));
        else
            heavy_refused += send(kHeavy);
    }
    local_bh_enable();
    KT_EXPECT_EQ(t, refused_moderate, 0);
    KT_EXPECT(t, heavy_refused > 40);
    KT_EXPECT_EQ(t, light_refused, 0);
    KT_EXPECT(t, wait_for_total(sent - heavy_refused));
    KT_EXPECT_EQ(t, sd->dropped - dropped_before, static_cast<unsigned>(heavy_refused));
    KT_EXPECT_EQ(t, atomic_read(&d.dev->rx_dropped) - dev_drops_before, heavy_refused);
    KT_EXPECT_EQ(t, flow_limit_column(proc), static_cast<unsigned>(heavy_refused));
    KT_EXPECT(t, moderate_sent > 64);
    KT_EXPECT(t, proc.write("sys/net/core/flow_limit_cpu_bitmap", "0") == 1);
    proc.read("sys/net/core/flow_limit_cpu_bitmap", buf, sizeof buf);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, flow_limit_column(proc), 0u);
    KT_EXPECT(t, proc.write("sys/net/core/flow_limit_table_len", "4096") == 4);
}

namespace {

unsigned picked(net_device* dev, u32 hash, unsigned cpu) {
    skbuff* skb = test_frame(dev, hash);
    if (!skb) return ~0u;
    skb->tx_cpu = cpu + 1;
    netdev_pick_tx(dev, skb, nullptr);
    const unsigned q = skb->tx_queue;
    kfree_skb(skb);
    return q;
}

}  // namespace

// Transmit maps: each CPU's senders use its queues (spread by hash over
// several), a queue listed twice is listed once, a map grows by doubling,
// and queues going out of use leave every map.
KTEST_SUITE(xps_chooses_the_queue) {
    steer_dev d;
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    cpumask cpu0 = CPU_MASK_NONE, cpu1 = CPU_MASK_NONE, none = CPU_MASK_NONE;
    cpumask_set_cpu(0, &cpu0);
    cpumask_set_cpu(1, &cpu1);
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu0, 3), 0);
    KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu0, 3), 0);
    KT_ASSERT(t, dev->xps_maps && dev->xps_maps->cpu_map[0]);
    KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[0]->len, 1u);
    bool seen[4] = {};
    for (u32 h = 1; h < 40; h++) {
        KT_EXPECT_EQ(t, picked(dev, h * 0x9e3779b1u, 0), 3u);
        if (cpu_online(1)) continue;
        seen[picked(dev, h * 0x9e3779b1u, 1) & 3] = true;  // no map: the hash spreads
    }
    if (cpu_online(1)) {
        KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu1, 1), 0);
        KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu1, 2), 0);
        for (u32 h = 1; h < 40; h++) seen[picked(dev, h * 0x9e3779b1u, 1) & 3] = true;
        KT_EXPECT(t, seen[1] && seen[2] && !seen[0] && !seen[3]);
        // Queue 3 moves from CPU 0 to CPU 1.
        KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &cpu1, 3), 0);
        KT_EXPECT(t, !dev->xps_maps->cpu_map[0]);
        KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[1]->len, 3u);
        // Two queues in use: 2 and 3 leave every map.
        rtnl_lock();
        KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
        rtnl_unlock();
        KT_EXPECT_EQ(t, dev->xps_maps->cpu_map[1]->len, 1u);
        KT_EXPECT_EQ(t, picked(dev, 12345, 1), 1u);
        KT_EXPECT_EQ(t, netif_set_xps_queue(dev, &none, 1), 0);
        KT_EXPECT(t, dev->xps_maps == nullptr);
    }
    // The 25th queue of one CPU doubles its map.
    net_device* wide = alloc_netdev_mqs(0, "sw%d", NET_NAME_USER, steer_setup, 32, 1);
    KT_ASSERT(t, wide);
    for (u16 q = 0; q < 25; q++) KT_EXPECT_EQ(t, netif_set_xps_queue(wide, &cpu0, q), 0);
    KT_EXPECT_EQ(t, wide->xps_maps->cpu_map[0]->len, 25u);
    KT_EXPECT_EQ(t, wide->xps_maps->cpu_map[0]->alloc_len, 48u);
    netif_reset_xps_queues_gt(wide, 0);
    KT_EXPECT(t, wide->xps_maps == nullptr);
    free_netdev(wide);
}

// A CPU that goes offline with frames steered to its backlog, its backlog
// scheduled and a frame to free: the frames are handled on a CPU still
// online, and once the CPU is back, steering to it works again.
KTEST_SUITE(offline_cpu_hands_over_its_backlog) {
    if (!cpu_online(1)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    steer_dev d;
    KT_ASSERT(t, d.dev);
    counting_handler h(d.dev);
    softnet_data* sd1 = softnet_data_of(1);
    {
        second_cpu_offline down;
        KT_ASSERT(t, !cpu_online(1));
        // What a CPU dying in the middle of its work leaves behind.
        skbuff* frames[4];
        for (u32 i = 0; i < 4; i++) KT_ASSERT(t, (frames[i] = test_frame(d.dev, 0x300 + i)));
        skbuff* done = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, done);
        done->q_next = nullptr;
        atomic_set(&done->ref_count, 0);  // its last user let it go
        local_irq_disable();
        for (u32 i = 0; i < 3; i++) skb_queue_tail(&sd1->input_pkt_queue, frames[i]);
        __skb_queue_tail(&sd1->process_queue, frames[3]);
        sd1->input_queue_tail += 4;  // each was counted when queued
        set_bit(NAPI_STATE_SCHED, &sd1->backlog.state);
        list_add_tail(&sd1->backlog.poll_list, &sd1->poll_list);
        sd1->completion_queue = done;
        local_irq_enable();
        const unsigned head = sd1->input_queue_head;
        KT_EXPECT_EQ(t, dev_cpu_callback(nullptr, CPU_DEAD, reinterpret_cast<void*>(1ul)), NOTIFY_OK);
        KT_EXPECT(t, wait_for_total(4));
        KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[0]), 4);
        KT_EXPECT_EQ(t, sd1->input_queue_head - head, 4u);
        KT_EXPECT(t, list_empty(&sd1->poll_list) && !sd1->completion_queue);
        KT_EXPECT_EQ(t, sd1->backlog.state, 0ul);
        KT_EXPECT(t, skb_queue_empty(&sd1->input_pkt_queue) && skb_queue_empty(&sd1->process_queue));
    }
    KT_ASSERT(t, cpu_online(1));
    sysfs_files sys("/tmp/stsys");
    KT_ASSERT(t, sys.mounted());
    KT_ASSERT(t, sys.write(d.at("rx-0/rps_cpus"), "2") == 1);
    for (u32 i = 0; i < 5; i++) KT_EXPECT_EQ(t, netif_rx_ni(test_frame(d.dev, 0x400 + i)), NET_RX_SUCCESS);
    KT_EXPECT(t, wait_for_total(9));
    KT_EXPECT_EQ(t, atomic_read(&counts.on_cpu[1]), 5);
}

// The plain rows of net/core: bounds refuse and keep the old value, the
// rate limiter's interval reads in seconds, the key reads as 52 bytes.
KTEST_SUITE(core_sysctl_rows) {
    sysfs_files proc("/tmp/coreproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static const struct {
        const char* file;
        const char* text;
        long want;  // the write's result
    } rows[] = {
        {"wmem_max", "1000", -EINVAL},     // below 4480
        {"rmem_default", "2000", -EINVAL}, // below 2240
        {"somaxconn", "65536", -EINVAL},
        {"somaxconn", "65535", 5},
        {"tstamp_allow_data", "2", -EINVAL},
        {"flow_limit_table_len", "-2147483648", -EINVAL},
    };
    for (auto& r : rows) {
        char path[64], before[32], after[32];
        snprintf(path, sizeof path, "sys/net/core/%s", r.file);
        KT_ASSERT(t, proc.read(path, before, sizeof before) > 0);
        KT_EXPECT_EQ(t, proc.write(path, r.text), r.want);
        KT_ASSERT(t, proc.read(path, after, sizeof after) > 0);
        if (r.want < 0)
            KT_EXPECT_STREQ(t, after, before);
        else
            KT_EXPECT(t, !strncmp(after, r.text, strlen(r.text)) && after[strlen(r.text)] == '\n');
        KT_ASSERT(t, proc.write(path, before) > 0);  // as it was
    }
    char buf[256];
    KT_ASSERT(t, proc.read("sys/net/core/message_cost", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "5\n");
    long n = proc.read("sys/net/core/netdev_rss_key", buf, sizeof buf);
    KT_EXPECT_EQ(t, n, 52 * 3L);  // 52 two-digit bytes, 51 colons, a newline
    int colons = 0;
    for (long i = 0; i < n; i++) colons += buf[i] == ':';
    KT_EXPECT_EQ(t, colons, 51);
    KT_EXPECT_EQ(t, proc.write("sys/net/core/netdev_rss_key", "00"), -EACCES);  // read only, even for root
}

// A module's file in /sys/class/net itself: there while made, gone after.
KTEST_SUITE(net_class_file) {
    sysfs_files sys("/tmp/ncfsys");
    KT_ASSERT(t, sys.mounted());
    static class_attr_string file = {{{"ktclassfile", 0444}, show_class_attr_string, nullptr}, "hello"};
    KT_ASSERT(t, netdev_class_create_file_ns(&file.attr, nullptr) == 0);
    char buf[32];
    KT_EXPECT_EQ(t, sys.read("class/net/ktclassfile", buf, sizeof buf), 6L);
    KT_EXPECT_STREQ(t, buf, "hello\n");
    netdev_class_remove_file_ns(&file.attr, nullptr);
    KT_EXPECT(t, sys.read("class/net/ktclassfile", buf, sizeof buf) < 0);
}

// The device files read in small pieces through one open give the same
// text as one large read: each piece continues at the record after the
// last one that fitted.
KTEST_SUITE(proc_device_files_in_pieces) {
    net_device* devs[5] = {};
    for (auto& d : devs) {
        d = alloc_netdev(0, "procpieces%d", NET_NAME_USER, steer_setup);
        KT_ASSERT(t, d && register_netdev(d) == 0);
        static const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
        KT_ASSERT(t, dev_mc_add(d, group) == 0);
    }
    sysfs_files proc("/tmp/piecesproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char whole[4096], pieces[4096];
    static const char* const files[] = {"net/dev", "net/dev_mcast", "net/softnet_stat", "net/ptype"};
    for (const char* name : files) {
        long n = proc.read(name, whole, sizeof whole);
        KT_ASSERT(t, n > 0 && n < static_cast<long>(sizeof whole) - 1);
        char path[64];
        snprintf(path, sizeof path, "/tmp/piecesproc/%s", name);
        long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        long got = 0, r;
        while ((r = sys_read(static_cast<unsigned>(fd), pieces + got, 37)) > 0) got += r;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        pieces[got] = 0;
        KT_EXPECT_EQ(t, got, n);
        KT_EXPECT_STREQ(t, pieces, whole);
    }
    // Every device has its line, the header first; one line per online CPU.
    proc.read("net/dev", whole, sizeof whole);
    KT_EXPECT(t, !strncmp(whole, "Inter-|", 7));
    for (auto* d : devs) KT_EXPECT(t, strstr(whole, d->name) != nullptr);
    proc.read("net/ptype", whole, sizeof whole);
    KT_EXPECT(t, !strncmp(whole, "Type Device      Function\n", 26));
    KT_EXPECT(t, strstr(whole, "0800          ip_rcv\n") && strstr(whole, "0806          arp_rcv\n"));
    proc.read("net/softnet_stat", whole, sizeof whole);
    int lines = 0;
    for (const char* c = whole; *c; c++) lines += *c == '\n';
    KT_EXPECT_EQ(t, lines, static_cast<int>(num_online_cpus()));
    for (auto* d : devs) {
        unregister_netdev(d);
        free_netdev(d);
    }
}
