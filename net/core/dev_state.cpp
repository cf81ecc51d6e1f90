// Opening and closing interfaces: the events around the driver's open and
// stop, and the up and started bits.
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/rtnetlink.h>

#include "dev_internal.h"

int dev_open(net_device* dev) {
    ASSERT_RTNL();
    if (dev->flags & IFF_UP) return 0;
    if (!netif_device_present(dev)) return -ENODEV;
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
    if (ret) return ret;
    set_bit(__LINK_STATE_START, &dev->state);
    const net_device_ops* ops = dev->netdev_ops;
    if (ops->ndo_validate_addr) ret = ops->ndo_validate_addr(dev);
    if (!ret && ops->ndo_open) ret = ops->ndo_open(dev);
    if (ret) {
        clear_bit(__LINK_STATE_START, &dev->state);
        return ret;
    }
    dev->flags |= IFF_UP;
    if (ops->ndo_set_rx_mode) ops->ndo_set_rx_mode(dev);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return 0;
}

void dev_close_prepare(net_device* dev) {
    if (!(dev->flags & IFF_UP)) return;
    call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
    clear_bit(__LINK_STATE_START, &dev->state);
}

void dev_close_finish(net_device* dev) {
    if (!(dev->flags & IFF_UP)) return;
    if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
    call_netdevice_notifiers(NETDEV_DOWN, dev);
}

int dev_close(net_device* dev) {
    ASSERT_RTNL();
    dev_close_prepare(dev);
    dev_close_finish(dev);
    return 0;
}
