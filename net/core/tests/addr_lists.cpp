// Device address lists: references and the global reference, exclusive
// adds, unicast promiscuity for drivers without a unicast filter, the
// counted promiscuous and all-multicast users, copies into a lower device
// and their removal, the entry-by-entry device sync, /proc/net/dev_mcast,
// and packet-socket memberships of a device that goes away.
#include <uapi/ulvek/if_packet.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/net.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

int rx_mode_calls;
void count_rx_mode(net_device*) { rx_mode_calls++; }
int rx_flags_calls;
void count_rx_flags(net_device*, int) { rx_flags_calls++; }
const net_device_ops addr_ops = {.ndo_change_rx_flags = count_rx_flags, .ndo_set_rx_mode = count_rx_mode};

void addr_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &addr_ops;
}

struct up_dev {
    net_device* dev = nullptr;
    up_dev() {
        dev = alloc_netdev(0, "nal%d", NET_NAME_USER, addr_setup);
        if (!dev) return;
        if (register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
            return;
        }
        rtnl_lock();
        if (dev_open(dev)) dev = nullptr;  // left registered: the test fails on it
        rtnl_unlock();
    }
    ~up_dev() {
        if (!dev) return;
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

netdev_hw_addr* mc_entry(net_device* dev, const u8* addr) {
    netdev_hw_addr* ha;
    netdev_for_each_mc_addr(ha, dev) if (!memcmp(ha->addr, addr, ETH_ALEN)) return ha;
    return nullptr;
}

// Not 01:00:5e:00:00:01: every IPv4 interface that is up joins 224.0.0.1.
const u8 mc1[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x01, 0x01};
const u8 mc2[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x02};
const u8 uc1[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x11};

int synced_to_device, refuse_unsync;
int dev_sync(net_device*, const u8*) { return ++synced_to_device, 0; }
int dev_unsync(net_device*, const u8*) { return refuse_unsync ? -EBUSY : (--synced_to_device, 0); }

}  // namespace

// References: two adds need two deletes; the global reference is taken
// once and given back once; an exclusive add of a present address fails;
// every change that took reprograms the filter.
KTEST_SUITE(addr_list_references) {
    up_dev d;
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    // What the device holds once up (IPv4's all-hosts group).
    const int base = dev->mc.count;
    rx_mode_calls = 0;
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc1), 0);
    KT_EXPECT_EQ(t, dev->mc.count, base + 1);
    KT_EXPECT_EQ(t, mc_entry(dev, mc1)->refcount, 2);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), 0);
    KT_EXPECT(t, mc_entry(dev, mc1) != nullptr);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), 0);
    KT_EXPECT(t, mc_entry(dev, mc1) == nullptr);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc1), -ENOENT);
    KT_EXPECT_EQ(t, rx_mode_calls, 4);

    KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_add_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, mc_entry(dev, mc2)->refcount, 1);
    KT_EXPECT_EQ(t, dev_mc_add(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_add_excl(dev, mc2), -EEXIST);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, mc2), -ENOENT);
    KT_EXPECT_EQ(t, mc_entry(dev, mc2)->refcount, 1);
    KT_EXPECT_EQ(t, dev_mc_del(dev, mc2), 0);
    KT_EXPECT_EQ(t, dev->mc.count, base);

    // No unicast filter in the driver: a secondary unicast address makes
    // the device listen to everything until the last one goes.
    const unsigned promisc = dev->promiscuity;
    KT_EXPECT_EQ(t, dev_uc_add(dev, uc1), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, promisc + 1);
    KT_EXPECT(t, dev->flags & IFF_PROMISC);
    KT_EXPECT_EQ(t, dev_uc_add_excl(dev, uc1), -EEXIST);
    KT_EXPECT_EQ(t, dev_uc_del(dev, uc1), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, promisc);
    KT_EXPECT(t, !(dev->flags & IFF_PROMISC));
    KT_EXPECT_EQ(t, dev_uc_del(dev, uc1), -ENOENT);
}

// Promiscuous and all-multicast mode last while anyone counts on them:
// two users enter promiscuous mode once (one message, one driver call) and
// leave it with the second; the user's own flag is one more count and
// shows in the user-visible flags; a count at its roof is refused.
KTEST_SUITE(promiscuity_counts) {
    up_dev d;
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    char entered[48], left[48];
    snprintf(entered, sizeof entered, "device %s entered promiscuous mode", dev->name);
    snprintf(left, sizeof left, "device %s left promiscuous mode", dev->name);
    const int entered0 = log_count(entered), left0 = log_count(left), calls0 = rx_flags_calls;

    rtnl_lock();
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    KT_EXPECT(t, (dev->flags & IFF_PROMISC) && dev->promiscuity == 2);
    KT_EXPECT_EQ(t, log_count(entered), entered0 + 1);
    // The user's flag on top: a third count, no message, visible as theirs.
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 3u);
    KT_EXPECT(t, dev_get_flags(dev) & IFF_PROMISC);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) & ~IFF_PROMISC), 0);
    KT_EXPECT(t, !(dev_get_flags(dev) & IFF_PROMISC) && (dev->flags & IFF_PROMISC));
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
    KT_EXPECT_EQ(t, log_count(left), left0);
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
    KT_EXPECT(t, !(dev->flags & IFF_PROMISC) && dev->promiscuity == 0);
    KT_EXPECT_EQ(t, log_count(left), left0 + 1);
    KT_EXPECT_EQ(t, log_count(entered), entered0 + 1);
    KT_EXPECT_EQ(t, rx_flags_calls, calls0 + 2);

    // All-multicast the same way, and reprogrammed on each change of the flag.
    const int modes0 = rx_mode_calls;
    KT_EXPECT_EQ(t, dev_set_allmulti(dev, 1), 0);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | IFF_ALLMULTI), 0);
    KT_EXPECT(t, (dev->flags & IFF_ALLMULTI) && dev->allmulti == 2 && rx_mode_calls > modes0);
    KT_EXPECT_EQ(t, dev_set_allmulti(dev, -1), 0);
    KT_EXPECT(t, dev->flags & IFF_ALLMULTI);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) & ~IFF_ALLMULTI), 0);
    KT_EXPECT(t, !(dev->flags & IFF_ALLMULTI) && dev->allmulti == 0);

    // A count that would wrap is refused and leaves everything as it was.
    dev->promiscuity = 0xffffffffu;
    dev->flags |= IFF_PROMISC;
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), -EOVERFLOW);
    KT_EXPECT(t, dev->promiscuity == 0xffffffffu && (dev->flags & IFF_PROMISC));
    KT_EXPECT(t, log_count("promiscuity touches roof") > 0);
    dev->promiscuity = 1;
    KT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
    KT_EXPECT(t, !(dev->flags & IFF_PROMISC));
    rtnl_unlock();
}

// An upper device's list copied down: an address the upper device deletes
// leaves the lower one at the next sync, the lower device's own reference
// keeps it there; unsync takes back what was copied; lists of different
// address lengths do not mix.
KTEST_SUITE(addr_list_sync) {
    up_dev upper, lower;
    KT_ASSERT(t, upper.dev && lower.dev);
    const int base = lower.dev->mc.count, upper_base = upper.dev->mc.count;
    KT_EXPECT_EQ(t, dev_mc_add(upper.dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_add(upper.dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_add(lower.dev, mc2), 0);
    KT_EXPECT_EQ(t, dev_mc_sync(lower.dev, upper.dev), 0);
    KT_EXPECT_EQ(t, lower.dev->mc.count, base + 2);
    KT_EXPECT_EQ(t, mc_entry(lower.dev, mc2)->refcount, 2);
    KT_EXPECT_EQ(t, dev_mc_sync(lower.dev, upper.dev), 0);  // nothing new
    KT_EXPECT_EQ(t, mc_entry(lower.dev, mc1)->refcount, 1);

    KT_EXPECT_EQ(t, dev_mc_del(upper.dev, mc1), 0);
    KT_EXPECT(t, mc_entry(upper.dev, mc1) != nullptr);  // the copy's reference
    KT_EXPECT_EQ(t, dev_mc_sync(lower.dev, upper.dev), 0);
    KT_EXPECT(t, mc_entry(upper.dev, mc1) == nullptr && mc_entry(lower.dev, mc1) == nullptr);

    dev_mc_unsync(lower.dev, upper.dev);
    KT_EXPECT_EQ(t, mc_entry(lower.dev, mc2)->refcount, 1);
    KT_EXPECT_EQ(t, mc_entry(upper.dev, mc2)->refcount, 1);

    const u8 saved = lower.dev->addr_len;
    lower.dev->addr_len = 8;
    KT_EXPECT_EQ(t, dev_uc_sync(lower.dev, upper.dev), -EINVAL);
    lower.dev->addr_len = saved;

    // Entry by entry to a device: a removal the device refuses is tried
    // again at the next sync.
    synced_to_device = 0;
    refuse_unsync = 0;
    netdev_hw_addr_list* list = &upper.dev->mc;
    spin_lock_bh(&upper.dev->addr_list_lock);
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(list, upper.dev, dev_sync, dev_unsync), 0);
    spin_unlock_bh(&upper.dev->addr_list_lock);
    KT_EXPECT_EQ(t, synced_to_device, upper_base + 1);
    KT_EXPECT_EQ(t, dev_mc_del(upper.dev, mc2), 0);
    refuse_unsync = 1;
    spin_lock_bh(&upper.dev->addr_list_lock);
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(list, upper.dev, dev_sync, dev_unsync), 0);
    KT_EXPECT_EQ(t, list->count, upper_base + 1);
    refuse_unsync = 0;
    KT_EXPECT_EQ(t, __hw_addr_sync_dev(list, upper.dev, dev_sync, dev_unsync), 0);
    spin_unlock_bh(&upper.dev->addr_list_lock);
    KT_EXPECT_EQ(t, list->count, upper_base);
    KT_EXPECT_EQ(t, synced_to_device, upper_base);
}

// /proc/net/dev_mcast: index, name, references, global use, the address
// in hexadecimal; nothing once the address is gone.
KTEST_SUITE(proc_dev_mcast) {
    up_dev d;
    KT_ASSERT(t, d.dev);
    KT_EXPECT_EQ(t, dev_mc_add_global(d.dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_add(d.dev, mc1), 0);
    sysfs_files proc("/tmp/mcproc", "proc");
    KT_ASSERT(t, proc.mounted());
    static char text[4096], line[96];
    KT_ASSERT(t, proc.read("net/dev_mcast", text, sizeof text) > 0);
    snprintf(line, sizeof line, "%-4d %-15s 2     1     01005e000101\n", d.dev->ifindex, d.dev->name);
    KT_EXPECT(t, strstr(text, line) != nullptr);
    KT_EXPECT_EQ(t, dev_mc_del(d.dev, mc1), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(d.dev, mc1), 0);
    int n = proc.read("net/dev_mcast", text, sizeof text);
    snprintf(line, sizeof line, "01005e000101\n");
    KT_EXPECT(t, n == 0 || strstr(text, line) == nullptr);
}

// A packet socket's memberships of a device end with the device: what
// they hold of its promiscuous, all-multicast and address counts is given
// back when it is unregistered, and the socket's close later touches
// nothing.
KTEST_SUITE(packet_memberships_device_gone) {
    net_device* dev = alloc_netdev(0, "nal%d", NET_NAME_USER, addr_setup);
    KT_ASSERT(t, dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        KT_ASSERT(t, false);
    }
    socket* sock = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_PACKET, SOCK_RAW, 0, &sock) == 0);
    struct {
        packet_mreq head;
        u8 rest[24];
    } req = {};
    req.head.mr_ifindex = dev->ifindex;
    const u16 types[] = {PACKET_MR_PROMISC, PACKET_MR_ALLMULTI, PACKET_MR_MULTICAST, PACKET_MR_UNICAST};
    for (u16 type : types) {
        req.head.mr_type = type;
        req.head.mr_alen = type == PACKET_MR_UNICAST || type == PACKET_MR_MULTICAST ? ETH_ALEN : 0;
        memcpy(req.head.mr_address, type == PACKET_MR_UNICAST ? uc1 : mc2, ETH_ALEN);
        KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, reinterpret_cast<char*>(&req),
                                          sizeof req),
                     0);
    }
    KT_EXPECT(t, dev->promiscuity >= 1 && dev->allmulti == 1 && mc_entry(dev, mc2));
    unregister_netdev(dev);
    KT_EXPECT_EQ(t, dev->promiscuity, 0u);
    KT_EXPECT_EQ(t, dev->allmulti, 0u);
    KT_EXPECT(t, !mc_entry(dev, mc2) && dev->uc.count == 0);
    sock_release(sock);
    free_netdev(dev);
}

namespace {

net_device* addr_change_dev;
int addr_change_events;
int count_addr_change(notifier*, unsigned long event, void* info) {
    if (event == NETDEV_CHANGEADDR && netdev_notifier_info_to_dev(info) == addr_change_dev) addr_change_events++;
    return 0;
}

}  // namespace

// The own-address list: its first entry is the current address, which
// cannot be deleted while only its own reference holds it; further
// addresses are counted and each change is announced.
KTEST_SUITE(own_addresses) {
    up_dev u;
    net_device* dev = u.dev;
    KT_ASSERT(t, dev);
    const netdev_hw_addr* first = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
    KT_EXPECT(t, dev->dev_addr == first->addr && first->type == NETDEV_HW_ADDR_T_LAN);
    KT_EXPECT_EQ(t, dev->dev_addrs.count, 1);
    u8 cur[ETH_ALEN];
    memcpy(cur, dev->dev_addr, ETH_ALEN);
    const u8 other[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

    static notifier nb = {.notifier_call = count_addr_change};
    addr_change_dev = dev;
    addr_change_events = 0;
    KT_EXPECT_EQ(t, register_netdevice_notifier(&nb), 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    KT_EXPECT_EQ(t, dev_addr_add(dev, other, NETDEV_HW_ADDR_T_LAN), 0);
    KT_EXPECT_EQ(t, dev_addr_add(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);  // a second reference
    KT_EXPECT_EQ(t, dev->dev_addrs.count, 2);
    KT_EXPECT_EQ(t, first->refcount, 2);
    KT_EXPECT_EQ(t, dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);
    KT_EXPECT_EQ(t, dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    KT_EXPECT_EQ(t, dev_addr_del(dev, other, NETDEV_HW_ADDR_T_UNICAST), -ENOENT);  // type must match
    KT_EXPECT_EQ(t, dev_addr_del(dev, other, NETDEV_HW_ADDR_T_LAN), 0);
    KT_EXPECT_EQ(t, dev_addr_del(dev, other, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    rtnl_unlock();
    KT_EXPECT_EQ(t, unregister_netdevice_notifier(&nb), 0);
    KT_EXPECT_EQ(t, dev->dev_addrs.count, 1);
    KT_EXPECT(t, memcmp(dev->dev_addr, cur, ETH_ALEN) == 0);
    KT_EXPECT_EQ(t, addr_change_events, 4);
}

// The list-to-list copies, from a device's multicast list into a plain
// list of the test's: what the device deletes leaves the copy at the next
// sync; unsync takes back the rest; the copy for several lists too.
KTEST_SUITE(hw_addr_list_copies) {
    up_dev upper;
    KT_ASSERT(t, upper.dev);
    netdev_hw_addr_list to;
    __hw_addr_init(&to);
    const u8 a[6] = {0x01, 0x00, 0x5e, 0x11, 0x22, 0x33}, b[6] = {0x01, 0x00, 0x5e, 0x44, 0x55, 0x66};
    KT_ASSERT(t, dev_mc_add(upper.dev, a) == 0 && dev_mc_add(upper.dev, b) == 0);
    spinlock* lock = &upper.dev->addr_list_lock;
    spin_lock_bh(lock);
    const int n = upper.dev->mc.count;  // a, b and the groups the device joined itself
    KT_EXPECT_EQ(t, __hw_addr_sync(&to, &upper.dev->mc, 6), 0);
    spin_unlock_bh(lock);
    KT_EXPECT_EQ(t, to.count, n);
    KT_ASSERT(t, dev_mc_del(upper.dev, a) == 0);  // only the copy's reference is left
    spin_lock_bh(lock);
    KT_EXPECT_EQ(t, upper.dev->mc.count, n);
    KT_EXPECT_EQ(t, __hw_addr_sync(&to, &upper.dev->mc, 6), 0);
    KT_EXPECT_EQ(t, to.count, n - 1);
    KT_EXPECT_EQ(t, upper.dev->mc.count, n - 1);
    __hw_addr_unsync(&to, &upper.dev->mc, 6);
    KT_EXPECT_EQ(t, to.count, 0);
    KT_EXPECT_EQ(t, __hw_addr_sync_multiple(&to, &upper.dev->mc, 6), 0);
    KT_EXPECT_EQ(t, to.count, n - 1);
    __hw_addr_unsync(&to, &upper.dev->mc, 6);
    KT_EXPECT_EQ(t, to.count, 0);
    spin_unlock_bh(lock);
    KT_EXPECT(t, dev_mc_del(upper.dev, b) == 0);
}
