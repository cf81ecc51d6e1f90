// Test module: the link kind "modlink", Ethernet-like devices that receive
// what they send (through the core's forwarding into a device), with one
// kind attribute (a non-zero id, changeable) and a carrier the
// administrator switches. A modlink device can be master of others: their
// frames go up to it through a receive handler, and it acts as their
// bridge for forwarding entries. Its bridge-port settings
// (hairpin, learning) are set and shown through bridge-link requests.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/skbuff.h>

namespace {

constexpr int MODLINK_ID = 1;

struct modlink_priv {
    u32 id;
    u32 brport_flags;  // bridge-port flag bits set through bridge-link requests
};

// The port flags this kind keeps: hairpin (bit 0, attribute 4) and
// learning (bit 5, attribute 8).
constexpr struct {
    int type;
    u32 bit;
} modlink_port_flags[] = {{4, 1u << 0}, {8, 1u << 5}};
constexpr u32 MODLINK_PORT_MASK = (1u << 0) | (1u << 5);

netdev_tx_t modlink_xmit(skbuff* skb, net_device* dev) {
    u32 len = skb->len;
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += len;
    if (!dev_forward_skb(dev, skb)) {
        dev->stats.rx_packets++;
        dev->stats.rx_bytes += len - ETH_HLEN;
    }
    return NETDEV_TX_OK;
}

// A slave's frames belong to its master: counted there, delivered again
// as the master's.
rx_handler_result_t modlink_handle_frame(skbuff** pskb) {
    skbuff* skb = *pskb;
    auto* master = static_cast<net_device*>(rcu_dereference(skb->dev->rx_handler_data));
    master->stats.rx_packets++;
    skb->dev = master;
    return RX_HANDLER_ANOTHER;
}

int modlink_add_slave(net_device* dev, net_device* slave) {
    int err = netdev_master_upper_dev_link(slave, dev);
    if (err) return err;
    err = netdev_rx_handler_register(slave, modlink_handle_frame, dev);
    if (err) {
        netdev_upper_dev_unlink(slave, dev);
        return err;
    }
    slave->flags |= IFF_SLAVE;
    slave->priv_flags |= IFF_BRIDGE_PORT;
    dev->flags |= IFF_MASTER;
    dev->priv_flags |= IFF_EBRIDGE;
    return 0;
}

int modlink_del_slave(net_device* dev, net_device* slave) {
    if (netdev_master_upper_dev_get(slave) != dev) return -EINVAL;
    netdev_rx_handler_unregister(slave);
    netdev_upper_dev_unlink(slave, dev);
    slave->flags &= ~IFF_SLAVE;
    slave->priv_flags &= ~IFF_BRIDGE_PORT;
    list_link* iter = &dev->adj_list.lower;
    if (!netdev_lower_get_next(dev, &iter)) {
        dev->flags &= ~IFF_MASTER;
        dev->priv_flags &= ~IFF_EBRIDGE;
    }
    return 0;
}

// A master keeps its ports' forwarding entries in its own address lists.
net_device* fdb_owner(net_device* dev) {
    net_device* master = dev->priv_flags & IFF_BRIDGE_PORT ? netdev_master_upper_dev_get(dev) : nullptr;
    return master ? master : dev;
}

int modlink_fdb_add(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid, u16 flags) {
    return ndo_dflt_fdb_add(ndm, tb, fdb_owner(dev), addr, vid, flags);
}

int modlink_fdb_del(ndmsg* ndm, nlattr** tb, net_device* dev, const u8* addr, u16 vid) {
    return ndo_dflt_fdb_del(ndm, tb, fdb_owner(dev), addr, vid);
}

int modlink_fdb_dump(skbuff* skb, netlink_callback* cb, net_device* dev, net_device*, int idx) {
    return ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
}

// A device going away leaves its master and lets its slaves go.
void modlink_uninit(net_device* dev) {
    if (net_device* master = netdev_master_upper_dev_get(dev)) modlink_del_slave(master, dev);
    list_link* iter = &dev->adj_list.lower;
    while (net_device* slave = netdev_lower_get_next(dev, &iter)) {
        modlink_del_slave(dev, slave);
        iter = &dev->adj_list.lower;
    }
}

int modlink_change_carrier(net_device* dev, bool on) {
    if (on)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

// The address is checked before the (imagined) hardware takes it, and
// stored only once it has.
int modlink_set_mac_address(net_device* dev, void* addr) {
    int err = eth_prepare_mac_addr_change(dev, addr);
    if (err) return err;
    eth_commit_mac_addr_change(dev, addr);
    return 0;
}

int modlink_bridge_setlink(net_device* dev, nlmsghdr* nlh, u16) {
    nlattr* protinfo = nlmsg_find_attr(nlh, sizeof(ifinfomsg), IFLA_PROTINFO);
    if (!protinfo) return 0;
    auto* priv = static_cast<modlink_priv*>(netdev_priv(dev));
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, protinfo, rem) {
        for (const auto& f : modlink_port_flags) {
            if (nla_type(attr) != f.type || nla_len(attr) < 1) continue;
            if (nla_get_u8(attr))
                priv->brport_flags |= f.bit;
            else
                priv->brport_flags &= ~f.bit;
        }
    }
    return 0;
}

int modlink_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u32) {
    return ndo_dflt_bridge_getlink(skb, pid, seq, dev, 0, static_cast<modlink_priv*>(netdev_priv(dev))->brport_flags,
                                   MODLINK_PORT_MASK);
}

const net_device_ops modlink_netdev_ops = {
    .ndo_uninit = modlink_uninit,
    .ndo_start_xmit = modlink_xmit,
    .ndo_set_mac_address = modlink_set_mac_address,
    .ndo_change_carrier = modlink_change_carrier,
    .ndo_add_slave = modlink_add_slave,
    .ndo_del_slave = modlink_del_slave,
    .ndo_fdb_add = modlink_fdb_add,
    .ndo_fdb_del = modlink_fdb_del,
    .ndo_fdb_dump = modlink_fdb_dump,
    .ndo_bridge_setlink = modlink_bridge_setlink,
    .ndo_bridge_getlink = modlink_bridge_getlink,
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
