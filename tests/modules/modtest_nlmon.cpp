// Test module: the link kind "modnlmon", netlink monitor devices. While up,
// a device is a netlink tap: it is sent a copy of every watched message
// (packet sockets on it capture them) and counts those meant for the
// kernel and for users. A netlink notifier counts released routing sockets.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <ulvek/errno.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/skbuff.h>

namespace {

// Totals across all devices of this kind, counted from module load; the read-only parameters at
// the end expose them.
int to_kernel, to_user, route_releases;

struct modnlmon_priv {
    // Sits in the device's private area, so the tap that open registers is the one stop removes.
    netlink_tap tap;
};

// Consumes the buffer, so its length and kind are read before the free. A message of neither kind
// counts only in the device's statistics.
netdev_tx_t modnlmon_xmit(skbuff* skb, net_device* dev) {
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
    if (skb->rx_kind == PACKET_KERNEL) to_kernel++;
    if (skb->rx_kind == PACKET_USER) to_user++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// The tap is filled in before it is registered, and a registration error becomes the result of
// bringing the device up.
int modnlmon_open(net_device* dev) {
    auto* priv = static_cast<modnlmon_priv*>(netdev_priv(dev));
    priv->tap.dev = dev;
    priv->tap.module = THIS_MODULE;
    return netlink_add_tap(&priv->tap);
}

int modnlmon_stop(net_device* dev) { return netlink_remove_tap(&static_cast<modnlmon_priv*>(netdev_priv(dev))->tap); }

const net_device_ops modnlmon_ops = {
    .ndo_open = modnlmon_open,
    .ndo_stop = modnlmon_stop,
    .ndo_start_xmit = modnlmon_xmit,
};

void modnlmon_setup(net_device* dev) {
    dev->type = ARPHRD_NETLINK;
    dev->netdev_ops = &modnlmon_ops;
    // Frees the device once it is unregistered; nothing else here does.
    dev->destructor = free_netdev;
    dev->flags = IFF_NOARP;
    dev->mtu = 16384;
    dev->tx_queue_len = 0;
}

rtnl_link_ops modnlmon_link_ops = {
    .list = {},
    .kind = "modnlmon",
    .priv_size = sizeof(modnlmon_priv),
    .setup = modnlmon_setup,
    .maxtype = 0,
    .policy = nullptr,
    .validate = nullptr,
    .newlink = nullptr,
    .changelink = nullptr,
    .dellink = nullptr,
    .get_size = nullptr,
    .fill_info = nullptr,
};

// The event is tested first, before ptr is read as a release record. A routing socket with port
// 1234 adds one; port 0, the kernel's own, adds none.
int modnlmon_released(notifier*, unsigned long event, void* ptr) {
    auto* n = static_cast<netlink_release_event*>(ptr);
    if (event == NETLINK_URELEASE && n->protocol == NETLINK_ROUTE && n->portid) route_releases++;
    return NOTIFY_DONE;
}

notifier modnlmon_notifier = {.notifier_call = modnlmon_released};

int __init modtest_nlmon_init() {
    int err = netlink_register_notifier(&modnlmon_notifier);
    if (err) return err;
    err = rtnl_link_register(&modnlmon_link_ops);
    // Without this the notifier chain would keep a pointer into a module that failed to load.
    if (err) ignore_result(netlink_unregister_notifier(&modnlmon_notifier));
    return err;
}

void modtest_nlmon_exit() {
    rtnl_link_unregister(&modnlmon_link_ops);
    ignore_result(netlink_unregister_notifier(&modnlmon_notifier));
}

}  // namespace

module_param(to_kernel, int, 0444);
module_param(to_user, int, 0444);
module_param(route_releases, int, 0444);
MODULE_LICENSE("GPL");
// Lets a request for a link of this kind load the module on demand.
MODULE_ALIAS("rtnl-link-modnlmon");

module_init(modtest_nlmon_init);
module_exit(modtest_nlmon_exit);
