// Devices for the IPv4 suites: registered, running Ethernet-like devices
// whose frames go nowhere.
#pragma once

#include <ulvek/etherdevice.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

namespace ipv4_fixture {

inline netdev_tx_t test_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
inline constexpr net_device_ops test_ops = {.ndo_start_xmit = test_xmit};
inline void test_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

// A registered, running Ethernet-like device (with a random address).
inline net_device* up_dev(const char* pattern, void (*setup)(net_device*) = test_setup) {
    net_device* dev = alloc_netdev(0, pattern, NET_NAME_USER, setup);
    if (!dev) return nullptr;
    eth_hw_addr_random(dev);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

inline void remove_dev(net_device* dev) {
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace ipv4_fixture
