// Test module: the link kind "modlink", Ethernet-like devices that drop
// what they send, with one kind attribute (a non-zero id, changeable) and
// a carrier the administrator switches.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>

namespace {

constexpr int MODLINK_ID = 1;

struct modlink_priv {
    u32 id;
};

netdev_tx_t modlink_xmit(skbuff* skb, net_device* dev) {
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

int modlink_change_carrier(net_device* dev, bool on) {
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

const net_device_ops modlink_netdev_ops = {
    .ndo_start_xmit = modlink_xmit,
    .ndo_change_carrier = modlink_change_carrier,
};

void modlink_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &modlink_netdev_ops;
    dev->destructor = free_netdev;
    eth_hw_addr_random(dev);
    static_cast<modlink_priv*>(netdev_priv(dev))->id = 1;
}

const nla_policy modlink_policy[MODLINK_ID + 1] = {{}, {NLA_U32, 0}};

int modlink_validate(nlattr**, nlattr** data) {
    if (data && data[MODLINK_ID] && !nla_get_u32(data[MODLINK_ID])) return -EINVAL;
    return 0;
}

int modlink_changelink(net_device* dev, nlattr**, nlattr** data) {
    if (data && data[MODLINK_ID]) static_cast<modlink_priv*>(netdev_priv(dev))->id = nla_get_u32(data[MODLINK_ID]);
    return 0;
}

size_t modlink_get_size(const net_device*) { return NLA_ALIGN(NLA_HDRLEN + 4); }

int modlink_fill_info(skbuff* skb, const net_device* dev) {
    return nla_put_u32(skb, MODLINK_ID, static_cast<modlink_priv*>(netdev_priv(dev))->id) ? -EMSGSIZE : 0;
}

rtnl_link_ops modlink_ops = {
    .list = {},
    .kind = "modlink",
    .priv_size = sizeof(modlink_priv),
    .setup = modlink_setup,
    .maxtype = MODLINK_ID,
    .policy = modlink_policy,
    .validate = modlink_validate,
    .newlink = nullptr,
    .changelink = modlink_changelink,
    .dellink = nullptr,
    .get_size = modlink_get_size,
    .fill_info = modlink_fill_info,
};

int __init modtest_link_init() { return rtnl_link_register(&modlink_ops); }

void modtest_link_exit() { rtnl_link_unregister(&modlink_ops); }

}  // namespace

MODULE_LICENSE("GPL");
MODULE_ALIAS("rtnl-link-modlink");

module_init(modtest_link_init);
module_exit(modtest_link_exit);
