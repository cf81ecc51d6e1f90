// The device registry: names and patterns, indexes, the notifier chain's
// replay and vetoes, renames, unregistration, and the receive backlog's
// limit, on test devices of their own beside "lo".
#include <net/inet_common.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/byteorder.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/interrupt.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

struct test_priv {
    int uninit_calls;
};

void test_uninit(net_device* dev) { static_cast<test_priv*>(netdev_priv(dev))->uninit_calls++; }

netdev_tx_t test_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops test_ops = {.ndo_uninit = test_uninit, .ndo_start_xmit = test_xmit};

void test_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

net_device* new_dev(const char* pattern) {
    return alloc_netdev(sizeof(test_priv), pattern, NET_NAME_USER, test_setup);
}

net_device* registered(const char* pattern) {
    net_device* dev = new_dev(pattern);
    if (dev && register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void remove(net_device* dev) {
    unregister_netdev(dev);
    free_netdev(dev);
}

// Records the events it sees and vetoes REGISTER for one device name.
struct recorder {
    notifier nb;
    char veto_name[IFNAMSIZ];
    unsigned long events[32];
    char names[32][IFNAMSIZ];
    int count;
};

int record(notifier* nb, unsigned long event, void* info) {
    auto* r = container_of(nb, recorder, nb);
    net_device* dev = netdev_notifier_info_to_dev(info);
    if (r->count < 32) {
        r->events[r->count] = event;
        strlcpy(r->names[r->count], dev->name, IFNAMSIZ);
        r->count++;
    }
    if ((event == NETDEV_REGISTER || event == NETDEV_CHANGENAME) && !strcmp(dev->name, r->veto_name))
        return notifier_from_errno(-EPERM);
    return NOTIFY_DONE;
}

}  // namespace

KTEST_SUITE(loopback_first) {
    net_device* lo = dev_get_by_index(&init_net, 1);
    KT_ASSERT(t, lo);
    KT_EXPECT_STREQ(t, lo->name, "lo");
    KT_EXPECT(t, lo->flags & IFF_LOOPBACK);
    KT_EXPECT_EQ(t, lo->type, ARPHRD_LOOPBACK);
    // The loopback device does not offer the no-cache copy; others do.
    KT_EXPECT(t, !(lo->hw_features & NETIF_F_NOCACHE_COPY));
    // Its link is always up, it takes no VLANs, and its address may change
    // while it is up.
    KT_EXPECT(t, lo->ethtool_ops_->get_link && lo->ethtool_ops_->get_link(lo) == 1);
    KT_EXPECT(t, lo->features & NETIF_F_VLAN_CHALLENGED);
    {
        u8 old[ETH_ALEN];
        memcpy(old, lo->dev_addr, ETH_ALEN);
        sockaddr_hw sa = {.sa_family = ARPHRD_LOOPBACK, .sa_data = {2, 0, 0, 0, 0, 7}};
        rtnl_lock();
        const bool was_up = netif_running(lo);
        KT_EXPECT(t, was_up || dev_open(lo) == 0);
        KT_EXPECT_EQ(t, dev_set_mac_address(lo, &sa), 0);
        KT_EXPECT_EQ(t, lo->dev_addr[5], 7);
        memcpy(lo->dev_addr, old, ETH_ALEN);  // all zeros: no setter takes them
        if (!was_up) dev_close(lo);
        rtnl_unlock();
    }
    dev_put(lo);
    net_device* dev = registered("tst%d");
    KT_ASSERT(t, dev);
    KT_EXPECT(t, dev->hw_features & NETIF_F_NOCACHE_COPY);
    KT_EXPECT(t, dev->ifindex > 1);
    KT_EXPECT_EQ(t, dev->iflink, dev->ifindex);
    remove(dev);
}

KTEST_SUITE(names) {
    // Invalid names and patterns.
    static const char* const bad[] = {"", ".", "..", "a/b", "a:b", "a b", "a\tb", "0123456789abcdef", "x%s", "x%d%d"};
    for (const char* name : bad) {
        net_device* dev = new_dev("tmp");
        KT_ASSERT(t, dev);
        strlcpy(dev->name, name, IFNAMSIZ);
        if (strlen(name) >= IFNAMSIZ) memcpy(dev->name, name, IFNAMSIZ);  // no terminator within the field
        rtnl_lock();
        int err = register_netdevice(dev);
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, -EINVAL);
        free_netdev(dev);
    }
    // Patterns take the lowest free unit.
    net_device* a = registered("nt%d");
    net_device* b = registered("nt%d");
    net_device* c = registered("nt%d");
    KT_ASSERT(t, a && b && c);
    KT_EXPECT_STREQ(t, a->name, "nt0");
    KT_EXPECT_STREQ(t, c->name, "nt2");
    remove(b);
    net_device* d = registered("nt%d");
    KT_ASSERT(t, d);
    KT_EXPECT_STREQ(t, d->name, "nt1");
    // A fixed name that is taken.
    net_device* e = new_dev("nt0");
    KT_ASSERT(t, e);
    KT_EXPECT_EQ(t, register_netdev(e), -EEXIST);
    free_netdev(e);
    // A 14-character prefix leaves room for units 0 to 9 only: the 11th
    // name is cut back to one that exists.
    net_device* many[11] = {};
    int made = 0, last_err = 0;
    for (auto& m : many) {
        m = new_dev("tmp");
        KT_ASSERT(t, m);
        rtnl_lock();
        last_err = dev_alloc_name(m, "abcdefghijklmn%d");
        if (last_err >= 0) last_err = register_netdevice(m);
        rtnl_unlock();
        if (last_err < 0) {
            free_netdev(m);
            m = nullptr;
            break;
        }
        made++;
    }
    KT_EXPECT_EQ(t, made, 10);
    KT_EXPECT_EQ(t, last_err, -ENFILE);
    for (int i = 0; i < made; i++) remove(many[i]);
    // Lookups by name and index agree; a removed device is gone from both.
    rtnl_lock();
    KT_EXPECT(t, __dev_get_by_name(&init_net, "nt2") == c);
    KT_EXPECT(t, __dev_get_by_index(&init_net, c->ifindex) == c);
    rtnl_unlock();
    int index = c->ifindex;
    remove(c);
    KT_EXPECT(t, !dev_get_by_name(&init_net, "nt2"));
    KT_EXPECT(t, !dev_get_by_index(&init_net, index));
    remove(a);
    remove(d);
}

KTEST_SUITE(explicit_index) {
    net_device* a = registered("ix%d");
    KT_ASSERT(t, a);
    net_device* b = new_dev("ix%d");
    KT_ASSERT(t, b);
    b->ifindex = a->ifindex;
    KT_EXPECT_EQ(t, register_netdev(b), -EBUSY);
    KT_EXPECT_EQ(t, static_cast<test_priv*>(netdev_priv(b))->uninit_calls, 1);
    free_netdev(b);
    remove(a);

    // A driver that offers VLAN filtering without the operations to add
    // and remove an id is refused, and told so by name.
    net_device* v = new_dev("vfbug%d");
    KT_ASSERT(t, v);
    v->hw_features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    KT_EXPECT_EQ(t, register_netdev(v), -EINVAL);
    KT_EXPECT_EQ(t, static_cast<test_priv*>(netdev_priv(v))->uninit_calls, 1);
    KT_EXPECT(t, log_count("netdevice: vfbug0") > 0);
    KT_EXPECT(t, log_count("Buggy VLAN acceleration in driver!") > 0);
    free_netdev(v);
}

KTEST_SUITE(notifier_replay_and_veto) {
    net_device* devs[3];
    for (auto& d : devs) {
        d = registered("nr%d");
        KT_ASSERT(t, d);
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(devs[0]), 0);
    rtnl_unlock();

    // A late notifier sees every device registered (and up when it is).
    static recorder r;
    r = {};
    r.nb.notifier_call = record;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
    int regs = 0, ups = 0;
    for (int i = 0; i < r.count; i++) {
        regs += r.events[i] == NETDEV_REGISTER;
        ups += r.events[i] == NETDEV_UP;
    }
    KT_EXPECT(t, regs >= 4);  // lo and the three
    KT_EXPECT_EQ(t, ups, 1);
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);

    // Vetoing the third rolls the first two back.
    static recorder v;
    v = {};
    v.nb.notifier_call = record;
    strlcpy(v.veto_name, "nr2", IFNAMSIZ);
    KT_EXPECT_EQ(t, register_netdevice_notifier(&v.nb), -EPERM);
    int down = 0, unreg = 0;
    for (int i = 0; i < v.count; i++) {
        down += v.events[i] == NETDEV_DOWN && !strcmp(v.names[i], "nr0");
        unreg += v.events[i] == NETDEV_UNREGISTER;
    }
    KT_EXPECT_EQ(t, down, 1);
    KT_EXPECT(t, unreg >= 3);  // lo, nr0, nr1: not nr2
    KT_EXPECT_EQ(t, v.events[v.count - 1], NETDEV_UNREGISTER);

    // A REGISTER veto of a new device fails its registration.
    static recorder n;
    n = {};
    n.nb.notifier_call = record;
    strlcpy(n.veto_name, "nv0", IFNAMSIZ);
    KT_EXPECT_EQ(t, register_netdevice_notifier(&n.nb), 0);
    net_device* vetoed = new_dev("nv0");
    KT_ASSERT(t, vetoed);
    KT_EXPECT_EQ(t, register_netdev(vetoed), -EPERM);
    KT_EXPECT_EQ(t, vetoed->reg_state, NETREG_UNREGISTERED);
    KT_EXPECT(t, !dev_get_by_name(&init_net, "nv0"));
    free_netdev(vetoed);

    // Renames: refused while up, nothing for the same name, undone on veto.
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_change_name(devs[0], "nrx"), -EBUSY);
    KT_EXPECT_EQ(t, dev_change_name(devs[1], "nr1"), 0);
    KT_EXPECT_EQ(t, dev_change_name(devs[1], "nrenamed"), 0);
    KT_EXPECT(t, __dev_get_by_name(&init_net, "nrenamed") == devs[1]);
    KT_EXPECT(t, !__dev_get_by_name(&init_net, "nr1"));
    strlcpy(n.veto_name, "nvetoed", IFNAMSIZ);
    KT_EXPECT_EQ(t, dev_change_name(devs[2], "nvetoed"), -EPERM);
    KT_EXPECT_STREQ(t, devs[2]->name, "nr2");
    KT_EXPECT(t, __dev_get_by_name(&init_net, "nr2") == devs[2]);
    KT_EXPECT(t, dev_close(devs[0]) == 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&n.nb), 0);
    for (auto* d : devs) remove(d);
}

// A batch closes together: every going-down before any down, nothing for a
// device that was down, and the list comes back empty.
KTEST_SUITE(close_many) {
    net_device* devs[3];
    for (auto& d : devs) {
        d = registered("cm%d");
        KT_ASSERT(t, d);
    }
    static recorder r;
    r = {};
    r.nb.notifier_call = record;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(devs[0]), 0);
    KT_EXPECT_EQ(t, dev_open(devs[2]), 0);
    r.count = 0;
    LIST_HEAD(batch);
    for (auto* d : devs) list_add_tail(&d->close_list, &batch);
    KT_EXPECT_EQ(t, dev_close_many(&batch), 0);
    KT_EXPECT(t, list_empty(&batch));
    char seen[160] = "";
    for (int i = 0; i < r.count; i++) {
        if (r.events[i] != NETDEV_GOING_DOWN && r.events[i] != NETDEV_DOWN) continue;
        strlcat(seen, r.events[i] == NETDEV_DOWN ? " down " : " going ", sizeof seen);
        strlcat(seen, r.names[i], sizeof seen);
    }
    KT_EXPECT_STREQ(t, seen, " going cm0 going cm2 down cm0 down cm2");
    for (auto* d : devs) KT_EXPECT(t, !(d->flags & IFF_UP) && !netif_running(d));
    rtnl_unlock();
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);
    for (auto* d : devs) remove(d);
}

KTEST_SUITE(rtnl_assertion) {
    // Without RTNL the assertion is printed and the lookup still answers.
    int before = log_count("RTNL: assertion failed");
    KT_EXPECT(t, __dev_getfirstbyhwtype(&init_net, ARPHRD_LOOPBACK) == init_net.loopback_dev);
    KT_EXPECT_EQ(t, log_count("RTNL: assertion failed"), before + 1);
    KT_EXPECT(t, log_count("RTNL: assertion failed at net/core/dev (") > 0);
    rtnl_lock();
    KT_EXPECT(t, __dev_getfirstbyhwtype(&init_net, ARPHRD_LOOPBACK) == init_net.loopback_dev);
    KT_EXPECT_EQ(t, log_count("RTNL: assertion failed"), before + 1);
    KT_EXPECT(t, rtnl_is_locked());
    rtnl_unlock();
}

namespace {

int counted;
int count_frame(skbuff* skb, net_device*, packet_type*, net_device*) {
    counted++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

skbuff* frame_for(net_device* dev) {
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_put(skb, 60);
    memset(skb->data, 0, 60);
    skb->dev = dev;
    skb->l3_proto = htons(0x88b5);  // a local experimental type
    return skb;
}

void add_test_pack(packet_type* pt, int (*func)(skbuff*, net_device*, packet_type*, net_device*)) {
    *pt = {};
    pt->type = htons(0x88b5);
    pt->func = func;
    dev_add_pack(pt);
}

}  // namespace

KTEST_SUITE(backlog_limit) {
    net_device* dev = registered("bl%d");
    KT_ASSERT(t, dev);
    static packet_type pt;
    add_test_pack(&pt, count_frame);
    counted = 0;
    // The dropped column of CPU 0's line in /proc/net/softnet_stat (lines
    // of 99 characters, one per online CPU).
    cpu_pin pin(0);
    sysfs_files proc("/tmp/blproc", "proc");
    auto file_dropped = [&] {
        static char text[512];
        return proc.read("net/softnet_stat", text, sizeof text) >= 99 ? simple_strtoul(text + 9, nullptr, 16) : ~0ul;
    };
    const unsigned long file_before = file_dropped();
    // With soft interrupts held off, the backlog takes 1,001 frames and
    // refuses the next, counting it on this CPU and on the device.
    local_bh_disable();
    int cpu = smp_processor_id();
    softnet_data* sd = softnet_data_of(cpu);
    unsigned dropped_before = sd->dropped;
    int accepted = 0, refused = 0;
    for (int i = 0; i < 1002; i++) {
        skbuff* skb = frame_for(dev);
        if (!skb) break;
        (netif_rx(skb) == NET_RX_SUCCESS ? accepted : refused)++;
    }
    unsigned dropped = sd->dropped - dropped_before;
    local_bh_enable();
    KT_EXPECT_EQ(t, accepted, netdev_max_backlog + 1);
    KT_EXPECT_EQ(t, refused, 1);
    KT_EXPECT_EQ(t, dropped, 1u);
    KT_EXPECT_EQ(t, atomic_read(&dev->rx_dropped), 1);
    KT_EXPECT_EQ(t, cpu, 0);
    KT_EXPECT_EQ(t, file_dropped() - file_before, 1ul);
    // The soft interrupt delivers every accepted frame.
    for (int i = 0; i < 100 && counted < accepted; i++) msleep(1);
    KT_EXPECT_EQ(t, counted, accepted);
    dev_remove_pack(&pt);
    remove(dev);
}

namespace {

s64 stamp_seen;
int stamp_frame(skbuff* skb, net_device*, packet_type*, net_device*) {
    stamp_seen = skb->stamp;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

}  // namespace

// Frames are stamped on arrival, before they wait on the backlog, only
// while some socket wants receive stamps; a socket counts once whatever
// flags ask for them, and no longer once it is gone.
KTEST_SUITE(receive_time_stamps) {
    net_device* dev = registered("ts%d");
    KT_ASSERT(t, dev);
    static packet_type pt;
    add_test_pack(&pt, stamp_frame);
    auto arrival = [&](s64* queued_at) {
        stamp_seen = -1;
        local_bh_disable();
        *queued_at = ktime_get_real();
        skbuff* skb = frame_for(dev);
        if (skb) netif_rx(skb);
        local_bh_enable();
        for (int i = 0; i < 100 && stamp_seen == -1; i++) msleep(1);
        return stamp_seen;
    };
    const int users = atomic_read(&netstamp_needed);
    s64 at;
    KT_EXPECT_EQ(t, arrival(&at), 0);

    socket* s = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
    int on = 1, rx_software = 0x8;
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_TIMESTAMP, reinterpret_cast<char*>(&on), sizeof on), 0);
    KT_EXPECT_EQ(t, atomic_read(&netstamp_needed), users + 1);
    KT_EXPECT_EQ(t,
                 kernel_setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char*>(&rx_software),
                                   sizeof rx_software),
                 0);
    KT_EXPECT_EQ(t, atomic_read(&netstamp_needed), users + 1);
    const s64 stamp = arrival(&at);
    // Stamped when queued, not when the soft interrupt got to it.
    KT_EXPECT(t, stamp >= at && stamp - at < 1000000);
    int off = 0;
    KT_EXPECT_EQ(t, kernel_setsockopt(s, SOL_SOCKET, SO_TIMESTAMPING, reinterpret_cast<char*>(&off), sizeof off), 0);
    KT_EXPECT_EQ(t, atomic_read(&netstamp_needed), users + 1);  // SO_TIMESTAMP's flag still holds it
    sock_release(s);
    for (int i = 0; i < 100 && atomic_read(&netstamp_needed) != users; i++) msleep(1);
    KT_EXPECT_EQ(t, atomic_read(&netstamp_needed), users);
    KT_EXPECT_EQ(t, arrival(&at), 0);
    dev_remove_pack(&pt);
    remove(dev);
}

namespace {
int no_poll(napi_struct*, int) { return 0; }
}  // namespace

// Removing a context frees the frame it was building and what it held.
KTEST_SUITE(napi_del_frees_its_frames) {
    net_device* dev = registered("nd%d");
    KT_ASSERT(t, dev);
    static napi_struct napi;
    napi = {};
    netif_napi_add(dev, &napi, no_poll, NAPI_POLL_WEIGHT);
    skbuff* building = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, building);
    napi.skb = skb_get(building);
    netif_napi_del(&napi);
    KT_EXPECT(t, napi.skb == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&building->ref_count), 1);
    kfree_skb(building);
    remove(dev);
}

namespace {

int hold_then_put(void* arg) {
    msleep(11000);
    dev_put(static_cast<net_device*>(arg));
    return 0;
}

}  // namespace

// A reference held for 11 s keeps unregistration waiting, with the unregister
// events repeated about every second and one "waiting" message at 10 s.
KTEST_LONG_SUITE(leaked_reference) {
    net_device* dev = registered("lk%d");
    KT_ASSERT(t, dev);
    static recorder r;
    r = {};
    r.nb.notifier_call = record;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), 0);
    r.count = 0;
    dev_hold(dev);
    KT_ASSERT(t, !IS_ERR(kthread_run(hold_then_put, dev, "dev-holder")));
    unsigned long start = jiffies;
    unregister_netdev(dev);
    unsigned long waited = jiffies - start;
    KT_EXPECT(t, waited >= 11 * HZ && waited < 13 * HZ);
    int finals = 0;
    for (int i = 0; i < r.count; i++) finals += r.events[i] == NETDEV_UNREGISTER_FINAL;
    KT_EXPECT(t, finals >= 8);  // the first and one about every 1.25 s
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), 0);
    free_netdev(dev);
}

namespace {

netdev_bonding_info seen_bonding;
int bonding_events;
int watch_bonding(notifier*, unsigned long event, void* info) {
    if (event == NETDEV_BONDING_INFO) {
        seen_bonding = static_cast<netdev_notifier_bonding_info*>(info)->bonding_info;
        bonding_events++;
    }
    return NOTIFY_DONE;
}

}  // namespace

// The driver's name is the parent's driver, or empty; a bonding report
// reaches the chain with its whole block.
KTEST_SUITE(driver_name_and_bonding_info) {
    net_device* eth = dev_get_by_name(&init_net, "eth0");
    KT_ASSERT(t, eth);
    KT_EXPECT_STREQ(t, netdev_drivername(eth), "bcmgenet");
    dev_put(eth);
    net_device* dev = registered("bi%d");
    KT_ASSERT(t, dev);
    KT_EXPECT_STREQ(t, netdev_drivername(dev), "");

    static notifier nb;
    nb = {};
    nb.notifier_call = watch_bonding;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&nb), 0);
    netdev_bonding_info report;
    for (unsigned i = 0; i < sizeof report.data; i++) report.data[i] = static_cast<u8>(i + 1);
    bonding_events = 0;
    rtnl_lock();
    netdev_bonding_info_change(dev, &report);
    rtnl_unlock();
    KT_EXPECT_EQ(t, bonding_events, 1);
    KT_EXPECT(t, !memcmp(seen_bonding.data, report.data, sizeof report.data));
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&nb), 0);
    remove(dev);
}

// The group's command line gives "netdev=9,0x300,0,0,bs1", settings for
// bs2 to bs8 by "ether=", and a ninth one (bs9) that finds no free slot.
KTEST_SUITE(boot_settings) {
    net_device* dev = new_dev("bs1");
    KT_ASSERT(t, dev);
    KT_EXPECT_EQ(t, netdev_boot_setup_check(dev), 1);
    KT_EXPECT_EQ(t, dev->irq, 9);
    KT_EXPECT_EQ(t, dev->base_addr, 0x300ul);
    KT_EXPECT_EQ(t, dev->mem_start, 0ul);
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_boot_base("bs", 8), 0x208ul);
    KT_EXPECT_EQ(t, netdev_boot_base("bs", 9), 0ul);  // dropped
    KT_EXPECT_EQ(t, netdev_boot_base("lo", 0), 0ul);
    rtnl_unlock();
    strlcpy(dev->name, "bs9", IFNAMSIZ);
    KT_EXPECT_EQ(t, netdev_boot_setup_check(dev), 0);
    // A device by that name exists: the probe must not take its base.
    strlcpy(dev->name, "bs%d", IFNAMSIZ);
    KT_EXPECT_EQ(t, register_netdev(dev), 0);
    KT_EXPECT_STREQ(t, dev->name, "bs0");
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_boot_base("bs", 0), 1ul);
    rtnl_unlock();
    remove(dev);
}

namespace {

int unregister_in_thread(void* arg) {
    remove(static_cast<net_device*>(arg));
    return 0;
}

int put_later(void* arg) {
    msleep(400);
    dev_put(static_cast<net_device*>(arg));
    return 0;
}

void kind_setup(net_device* dev) { test_setup(dev); }

}  // namespace

// A link kind's unregistration (its module may go next) waits until no
// device anywhere is still waiting for its last reference.
KTEST_SUITE(kind_unregister_waits_for_unregistering) {
    net_device* dev = registered("kw%d");
    KT_ASSERT(t, dev);
    dev_hold(dev);
    KT_ASSERT(t, !IS_ERR(kthread_run(put_later, dev, "kw-holder")));
    KT_ASSERT(t, !IS_ERR(kthread_run(unregister_in_thread, dev, "kw-unreg")));
    msleep(50);
    rtnl_lock();
    KT_EXPECT_EQ(t, init_net.dev_unreg_count, 1u);
    rtnl_unlock();
    static rtnl_link_ops ops;
    ops = {};
    ops.kind = "kwtest";
    ops.setup = kind_setup;
    KT_ASSERT(t, rtnl_link_register(&ops) == 0);
    const unsigned long start = jiffies;
    rtnl_link_unregister(&ops);
    KT_EXPECT(t, jiffies - start >= HZ / 4);
    rtnl_lock();
    KT_EXPECT_EQ(t, init_net.dev_unreg_count, 0u);
    KT_EXPECT(t, !rtnl_link_ops_get("kwtest"));
    rtnl_unlock();
}

namespace {

completion rtnl_held, rtnl_release;
int hold_rtnl(void*) {
    rtnl_lock();
    complete(&rtnl_held);
    wait_for_completion(&rtnl_release);
    rtnl_unlock();
    return 0;
}

}  // namespace

// Another holder makes a trylock fail at once; the plain release leaves an
// unregistration pending, the full one returns only when it has finished.
KTEST_SUITE(rtnl_lock_and_release) {
    init_completion(&rtnl_held);
    init_completion(&rtnl_release);
    KT_ASSERT(t, !IS_ERR(kthread_run(hold_rtnl, nullptr, "rtnl-holder")));
    wait_for_completion(&rtnl_held);
    KT_EXPECT_EQ(t, rtnl_trylock(), 0);
    KT_EXPECT(t, rtnl_is_locked());
    complete(&rtnl_release);
    rtnl_lock();  // once the holder lets go
    rtnl_unlock();

    net_device* dev = registered("rl%d");
    KT_ASSERT(t, dev);
    dev_hold(dev);
    KT_ASSERT(t, !IS_ERR(kthread_run(put_later, dev, "rl-holder")));
    KT_ASSERT(t, rtnl_trylock());
    unregister_netdevice(dev);
    unsigned long start = jiffies;
    __rtnl_unlock();
    KT_EXPECT(t, jiffies - start < HZ / 10);
    KT_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERING);
    rtnl_lock();
    rtnl_unlock();
    KT_EXPECT(t, jiffies - start >= HZ / 4);
    KT_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
    free_netdev(dev);
}
