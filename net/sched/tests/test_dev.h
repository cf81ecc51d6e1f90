// A registered test device for the queueing suites, up unless asked
// otherwise, unregistered and freed at the end of its scope.
#pragma once

#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>

namespace qdisc_test {

struct test_dev {
    using setup_fn = void (*)(net_device*);
    net_device* dev = nullptr;
    test_dev(setup_fn setup, int priv_size, unsigned queues = 1, unsigned long queue_len = 1000, bool carrier = true,
             bool up = true) {
        dev = alloc_netdev_mqs(priv_size, "nq%d", NET_NAME_USER, setup, queues, 1);
        if (!dev) return;
        dev->tx_queue_len = queue_len;
        if (register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
            return;
        }
        if (!carrier) netif_carrier_off(dev);
        if (up) set_up(true);
    }
    ~test_dev() {
        if (!dev) return;
        unregister_netdev(dev);
        free_netdev(dev);
    }
    int set_up(bool up) {
        rtnl_lock();
        int err = up ? dev_open(dev) : dev_close(dev);
        rtnl_unlock();
        return err;
    }
    netdev_queue* txq(unsigned i = 0) { return netdev_get_tx_queue(dev, i); }
};

}  // namespace qdisc_test
