// Devices for the IPv4 suites: registered, running Ethernet-like devices
// whose frames go nowhere.
#pragma once

#include <net/net_namespace.h>
#include <uapi/ulvek/in.h>
#include <ulvek/byteorder.h>
#include <ulvek/etherdevice.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

namespace ipv4_fixture {

// An IPv4 socket address; address and port in host order.
inline sockaddr_in sockaddr_of(u32 host, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
}

inline netdev_tx_t test_xmit(skbuff* skb, net_device*) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
inline constexpr net_device_ops test_ops = {.ndo_start_xmit = test_xmit};
inline void test_setup(net_device* dev) {
    ether_setup(dev);
    // Gathering, so segmentation stays on as on the box's own Ethernet.
    dev->features |= NETIF_F_SG;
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

// The loopback device up for a suite, and put back as it was after.
struct loopback_up {
    net_device* lo = init_net.loopback_dev;
    bool was_up = false;
    int err = 0;
    loopback_up() {
        rtnl_lock();
        was_up = lo->flags & IFF_UP;
        if (!was_up) err = dev_change_flags(lo, lo->flags | IFF_UP);
        rtnl_unlock();
    }
    ~loopback_up() {
        if (was_up || err) return;
        rtnl_lock();
        (void)dev_change_flags(lo, lo->flags & ~IFF_UP);
        rtnl_unlock();
    }
};

}  // namespace ipv4_fixture
