// Interface state rules: which flag changes announce a change event (not
// the counted promiscuous and all-multicast modes; one that comes with
// going up still does), an MTU a listener refuses is put back for
// everyone, and the user-visible running flag follows the operational
// state.
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/rtnetlink.h>
#include <uapi/ulvek/rtnetlink.h>

namespace {

const net_device_ops state_ops = {};

void state_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &state_ops;
}

net_device* watched;
int change_events, up_events, mtu_events;
unsigned last_flags_changed;
unsigned refused_mtu;

int watch(notifier*, unsigned long event, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    if (dev != watched) return NOTIFY_DONE;
    if (event == NETDEV_CHANGE) {
        change_events++;
        last_flags_changed = static_cast<netdev_notifier_change_info*>(ptr)->flags_changed;
    }
    if (event == NETDEV_UP) up_events++;
    if (event == NETDEV_CHANGEMTU) {
        mtu_events++;
        if (dev->mtu == refused_mtu) return notifier_from_errno(-EBUSY);
    }
    return NOTIFY_DONE;
}

notifier watcher = {.notifier_call = watch};

}  // namespace

KTEST_SUITE(dev_state_rules) {
    net_device* dev = alloc_netdev(0, "nst%d", NET_NAME_USER, state_setup);
    KT_ASSERT(t, dev);
    if (!KT_EXPECT_EQ(t, register_netdev(dev), 0)) {
        free_netdev(dev);
        return;
    }
    watched = dev;
    KT_ASSERT(t, register_netdevice_notifier(&watcher) == 0);
    rtnl_lock();

    // Up together with another user flag: the up event and a change event.
    change_events = up_events = 0;
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP | IFF_NOARP), 0);
    KT_EXPECT_EQ(t, up_events, 1);
    KT_EXPECT_EQ(t, change_events, 1);
    // The change event says which flags changed.
    KT_EXPECT_EQ(t, last_flags_changed, unsigned{IFF_UP | IFF_NOARP});
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev->flags & ~IFF_NOARP), 0);
    KT_EXPECT_EQ(t, change_events, 2);
    KT_EXPECT_EQ(t, last_flags_changed, unsigned{IFF_NOARP});
    change_events = 0;
    // The counted modes announce themselves otherwise: no change event.
    change_events = 0;
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | IFF_PROMISC), 0);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | IFF_ALLMULTI), 0);
    KT_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) & ~(IFF_PROMISC | IFF_ALLMULTI)), 0);
    KT_EXPECT_EQ(t, change_events, 0);

    // A refused MTU goes back, with a second event so listeners revert.
    const unsigned old_mtu = dev->mtu;
    refused_mtu = 1400;
    mtu_events = 0;
    KT_EXPECT_EQ(t, dev_set_mtu(dev, 1400), -EBUSY);
    KT_EXPECT_EQ(t, dev->mtu, old_mtu);
    KT_EXPECT_EQ(t, mtu_events, 2);
    KT_EXPECT_EQ(t, dev_set_mtu(dev, 1300), 0);
    KT_EXPECT_EQ(t, dev->mtu, 1300u);

    // Running as user space sees it follows the operational state.
    struct {
        u8 operstate;
        bool running;
    } const rows[] = {{IF_OPER_UP, true}, {IF_OPER_UNKNOWN, true}, {IF_OPER_DORMANT, false},
                      {IF_OPER_DOWN, false}, {IF_OPER_LOWERLAYERDOWN, false}};
    const u8 saved = dev->operstate;
    for (const auto& r : rows) {
        dev->operstate = r.operstate;
        if (!KT_EXPECT_EQ(t, !!(dev_get_flags(dev) & IFF_RUNNING), r.running))
            printk("  operstate %u\n", r.operstate);
    }
    dev->operstate = saved;

    rtnl_unlock();
    unregister_netdevice_notifier(&watcher);
    watched = nullptr;
    unregister_netdev(dev);
    free_netdev(dev);
}
