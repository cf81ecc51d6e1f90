// The feature set a device ends with: offloads whose prerequisites are
// off are dropped, at registration and on every change of the wanted set,
// and the change is announced.
#include <ulvek/etherdevice.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/rtnetlink.h>

#include "net/sched/tests/test_dev.h"

namespace {

constexpr netdev_features_t kTsoEcn = feature_bit(19), kTso6 = feature_bit(20);
constexpr netdev_features_t kOffloads = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM |
                                        NETIF_F_TSO | kTsoEcn | kTso6 | NETIF_F_GSO;

netdev_tx_t drop_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops drop_ops = {.ndo_start_xmit = drop_xmit};

void plain_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &drop_ops;
}

void offload_setup(net_device* dev) {
    plain_setup(dev);
    dev->hw_features = kOffloads;
    dev->features = NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_TSO | kTsoEcn | kTso6;
}

int feature_changes;
int count_changes(notifier*, unsigned long event, void*) {
    if (event == NETDEV_FEAT_CHANGE) feature_changes++;
    return NOTIFY_DONE;
}

}  // namespace

KTEST_SUITE(feature_dependencies) {
    qdisc_test::test_dev d(offload_setup, 0, 1, 1000, true, false);
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    // Registration settles the set too: generic segmentation, offered to
    // every device, stays only on one that gathers.
    KT_EXPECT(t, dev->features & NETIF_F_GSO);
    {
        qdisc_test::test_dev plain(plain_setup, 0, 1, 1000, true, false);
        KT_ASSERT(t, plain.dev);
        KT_EXPECT(t, plain.dev->hw_features & NETIF_F_GSO);
        KT_EXPECT(t, !(plain.dev->features & NETIF_F_GSO));
    }
    static notifier nb;
    nb = {};
    nb.notifier_call = count_changes;
    KT_ASSERT(t, register_netdevice_notifier(&nb) == 0);
    static const struct {
        netdev_features_t wanted, want;
    } cases[] = {
        // All that rests on scatter-gather goes with it.
        {kOffloads & ~NETIF_F_SG & ~NETIF_F_HW_CSUM, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM},
        // TCP segmentation needs an IPv4 checksum, TCPv6 an IPv6 one; the
        // ECN flavour alone is nothing.
        {NETIF_F_SG | NETIF_F_IPV6_CSUM | NETIF_F_TSO | kTsoEcn | kTso6, NETIF_F_SG | NETIF_F_IPV6_CSUM | kTso6},
        {NETIF_F_SG | NETIF_F_IP_CSUM | kTsoEcn, NETIF_F_SG | NETIF_F_IP_CSUM},
        // The generic checksum rules out the per-protocol ones.
        {NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_TSO, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO},
        {kOffloads & ~NETIF_F_HW_CSUM, kOffloads & ~NETIF_F_HW_CSUM},
    };
    for (auto& c : cases) {
        rtnl_lock();
        feature_changes = 0;
        dev->wanted_features = c.wanted;
        netdev_update_features(dev);
        const int changes = feature_changes;
        netdev_update_features(dev);  // nothing left to change: no notice
        rtnl_unlock();
        KT_EXPECT_EQ(t, dev->features & kOffloads, c.want);
        KT_EXPECT_EQ(t, changes, 1);
        KT_EXPECT_EQ(t, feature_changes, 1);
    }
    unregister_netdevice_notifier(&nb);
}
