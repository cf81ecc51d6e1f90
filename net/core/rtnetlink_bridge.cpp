// Routing-netlink messages of the bridge family: forwarding-database
// entries and bridge-port settings of links. A request goes to the device's
// master (a bridge, from a module) or to the device itself; devices without
// operations of their own keep static entries in their address lists.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <uapi/ulvek/neighbour.h>
#include <uapi/ulvek/rtnetlink.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>

namespace {

constexpr u8 AF_BRIDGE = 7;
constexpr u8 NTF_SELF = 0x02;
constexpr u8 NTF_MASTER = 0x04;
// The flags word and mode inside the per-family attribute of a link.
constexpr int IFLA_BRIDGE_FLAGS = 0;
constexpr int IFLA_BRIDGE_MODE = 1;
constexpr u16 BRIDGE_FLAGS_MASTER = 1;
constexpr u16 BRIDGE_FLAGS_SELF = 2;
constexpr u16 BRIDGE_MODE_UNDEF = 0xFFFF;
// Group of forwarding-database notifications.
constexpr size_t FDB_NOTIFY_SIZE = 40;
constexpr size_t BRIDGE_NOTIFY_SIZE = 152;

// Port flag bits and the attributes that report them, in message order.
constexpr struct {
    u32 bit;
    int type;
} port_flag_attrs[] = {
    {1u << 0, 4}, {1u << 1, 5}, {1u << 3, 7}, {1u << 2, 6}, {1u << 5, 8}, {1u << 9, 11}, {1u << 6, 9}, {1u << 8, 10},
};

bool is_bridge_port(const net_device* dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }

// A link-local group address (01:80:c2:00:00:0X) is filtered like a unicast
// one: a bridge must see it but never floods it.
bool is_link_local_ether_addr(const u8* addr) {
    static constexpr u8 base[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
    return !memcmp(addr, base, 5) && (addr[5] & 0xf0) == 0;
}

// Entries kept here are always the device's own and static.
int nlmsg_populate_fdb_fill(skbuff* skb, net_device* dev, const u8* addr, u32 portid, u32 seq, int type,
                            int nlflags) {
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), nlflags);
    if (!nlh) return -EMSGSIZE;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    *ndm = {};
    ndm->ndm_family = AF_BRIDGE;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = NUD_PERMANENT;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

void rtnl_fdb_notify(net_device* dev, const u8* addr, int type) {
    net* ns = dev_net(dev);
    skbuff* skb = nlmsg_new(FDB_NOTIFY_SIZE, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (skb) {
        err = nlmsg_populate_fdb_fill(skb, dev, addr, 0, 0, type, 0);
        if (err >= 0) {
            rtnl_notify(skb, ns, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(ns, RTNLGRP_NEIGH, err);
}

// The checks shared by adding and deleting: the device, the address and
// the VLAN. "what" names the request in the log lines.
int fdb_request(skbuff*, nlmsghdr* nlh, const char* what, ndmsg** ndmp, nlattr** tb, net_device** devp,
                const u8** addrp, u16* vidp) {
    int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0) return err;
    auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex == 0) {
        pr_info("PF_BRIDGE: %s with invalid ifindex\n", what);
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(&init_net, ndm->ndm_ifindex);
    if (!dev) {
        pr_info("PF_BRIDGE: %s with unknown ifindex\n", what);
        return -ENODEV;
    }
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        pr_info("PF_BRIDGE: %s with invalid address\n", what);
        return -EINVAL;
    }
    u16 vid = 0;
    if (tb[NDA_VLAN]) {
        if (nla_len(tb[NDA_VLAN]) != sizeof(u16)) {
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan\n");
            return -EINVAL;
        }
        vid = nla_get_u16(tb[NDA_VLAN]);
        if (!vid || vid >= 4095) {
            pr_info("PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id %d\n", vid);
            return -EINVAL;
        }
    }
    *ndmp = ndm;
    *devp = dev;
    *addrp = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    *vidp = vid;
    return 0;
}

int rtnl_fdb_add(skbuff* skb, nlmsghdr* nlh) {
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(ndmsg)))) return -EINVAL;
    nlattr* tb[NDA_MAX + 1];
    ndmsg* ndm;
    net_device* dev;
    const u8* addr;
    u16 vid;
    int err = fdb_request(skb, nlh, "RTM_NEWNEIGH", &ndm, tb, &dev, &addr, &vid);
    if (err) return err;
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && is_bridge_port(dev)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        const net_device_ops* ops = br_dev->netdev_ops;
        err = ops->ndo_fdb_add ? ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags) : -EOPNOTSUPP;
        if (err) return err;
        ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
    }
    if (ndm->ndm_flags & NTF_SELF) {
        if (dev->netdev_ops->ndo_fdb_add)
            err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        else
            err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        if (!err) {
            rtnl_fdb_notify(dev, addr, RTM_NEWNEIGH);
            ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
        }
    }
    return err;
}

int rtnl_fdb_del(skbuff* skb, nlmsghdr* nlh) {
    if (!netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(ndmsg)))) return -EINVAL;
    nlattr* tb[NDA_MAX + 1];
    ndmsg* ndm;
    net_device* dev;
    const u8* addr;
    u16 vid;
    int err = fdb_request(skb, nlh, "RTM_DELNEIGH", &ndm, tb, &dev, &addr, &vid);
    if (err) return err;
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && is_bridge_port(dev)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        const net_device_ops* ops = br_dev->netdev_ops;
        err = ops->ndo_fdb_del ? ops->ndo_fdb_del(ndm, tb, dev, addr, vid) : -EOPNOTSUPP;
        if (err) return err;
        ndm->ndm_flags &= static_cast<u8>(~NTF_MASTER);
    }
    if (ndm->ndm_flags & NTF_SELF) {
        if (dev->netdev_ops->ndo_fdb_del)
            err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
        else
            err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
        if (!err) {
            rtnl_fdb_notify(dev, addr, RTM_DELNEIGH);
            ndm->ndm_flags &= static_cast<u8>(~NTF_SELF);
        }
    }
    return err;
}

int nlmsg_populate_fdb(skbuff* skb, netlink_callback* cb, net_device* dev, int* idx, netdev_hw_addr_list* list) {
    u32 portid = NETLINK_CB(cb->skb)->portid;
    u32 seq = cb->nlh->nlmsg_seq;
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &list->list, list) {
        if (*idx < cb->args[0]) goto skip;
        if (nlmsg_populate_fdb_fill(skb, dev, ha->addr, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI) < 0)
            return -EMSGSIZE;
    skip:
        ++*idx;
    }
    return 0;
}

int rtnl_fdb_dump(skbuff* skb, netlink_callback* cb) {
    net* ns = &init_net;
    int brport_idx = 0, br_idx = 0;
    net_device* br_dev = nullptr;
    nlattr* tb[IFLA_MAX + 1];
    if (nlmsg_parse(cb->nlh, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) == 0) {
        if (tb[IFLA_MASTER]) br_idx = static_cast<int>(nla_get_u32(tb[IFLA_MASTER]));
    }
    if (cb->nlh->nlmsg_len >= static_cast<u32>(nlmsg_msg_size(sizeof(ifinfomsg))))
        brport_idx = static_cast<const ifinfomsg*>(nlmsg_data(cb->nlh))->ifi_index;
    if (br_idx) {
        br_dev = __dev_get_by_index(ns, br_idx);
        if (!br_dev) return -ENODEV;
    }
    int idx = 0;
    net_device* dev;
    list_for_each_entry(dev, &ns->dev_base_head, dev_list) {
        if (brport_idx && dev->ifindex != brport_idx) continue;
        // A port's bridge is asked about the port: its own master, or the
        // bridge the request names.
        net_device* master = nullptr;
        if (!br_idx) {
            if (is_bridge_port(dev)) master = netdev_master_upper_dev_get(dev);
        } else {
            if (dev != br_dev && !is_bridge_port(dev)) continue;
            if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & IFF_EBRIDGE)) continue;
            master = br_dev;
        }
        if (is_bridge_port(dev) && master && master->netdev_ops->ndo_fdb_dump)
            idx = master->netdev_ops->ndo_fdb_dump(skb, cb, master, dev, idx);
        if (dev->netdev_ops->ndo_fdb_dump)
            idx = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, idx);
        else
            idx = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
    }
    cb->args[0] = idx;
    return static_cast<int>(skb->len);
}

// The bridge flags word of a request's per-family attribute, or null.
nlattr* bridge_flags_attr(nlmsghdr* nlh, int* err) {
    *err = 0;
    nlattr* br_spec = nlmsg_find_attr(nlh, sizeof(ifinfomsg), IFLA_AF_SPEC);
    if (!br_spec) return nullptr;
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, br_spec, rem) {
        if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
            if (nla_len(attr) < static_cast<int>(sizeof(u16))) {
                *err = -EINVAL;
                return nullptr;
            }
            return attr;
        }
    }
    return nullptr;
}

int rtnl_bridge_notify(net_device* dev) {
    if (!dev->netdev_ops->ndo_bridge_getlink) return 0;
    net* ns = dev_net(dev);
    skbuff* skb = nlmsg_new(BRIDGE_NOTIFY_SIZE, GFP_ATOMIC);
    int err = -ENOMEM;
    if (skb) {
        err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0);
        if (err >= 0 && skb->len) {
            rtnl_notify(skb, ns, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
            return 0;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    if (err) rtnl_set_sk_err(ns, RTNLGRP_LINK, err);
    return err;
}

// Set-link and delete-link: the same routing, different operations.
using bridge_op = int (*net_device_ops::*)(net_device*, nlmsghdr*, u16);

int rtnl_bridge_change(nlmsghdr* nlh, bridge_op op) {
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(ifinfomsg)))) return -EINVAL;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    if (ifm->ifi_family != AF_BRIDGE) return -EPFNOSUPPORT;
    net_device* dev = __dev_get_by_index(&init_net, ifm->ifi_index);
    if (!dev) {
        pr_info("PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
        return -ENODEV;
    }
    int err;
    nlattr* flags_attr = bridge_flags_attr(nlh, &err);
    if (err) return err;
    u16 flags = flags_attr ? nla_get_u16(flags_attr) : 0;
    err = -EOPNOTSUPP;
    if (!flags || flags & BRIDGE_FLAGS_MASTER) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev || !(br_dev->netdev_ops->*op)) goto out;
        err = (br_dev->netdev_ops->*op)(dev, nlh, flags);
        if (err) goto out;
        flags &= static_cast<u16>(~BRIDGE_FLAGS_MASTER);
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        if (!(dev->netdev_ops->*op)) {
            err = -EOPNOTSUPP;
        } else {
            err = (dev->netdev_ops->*op)(dev, nlh, flags);
            if (!err) {
                flags &= static_cast<u16>(~BRIDGE_FLAGS_SELF);
                // A notification that cannot be sent is told to the group.
                ignore_result(rtnl_bridge_notify(dev));
            }
        }
    }
out:
    if (flags_attr) memcpy(nla_data(flags_attr), &flags, sizeof(flags));
    return err;
}

int rtnl_bridge_setlink(skbuff*, nlmsghdr* nlh) {
    return rtnl_bridge_change(nlh, &net_device_ops::ndo_bridge_setlink);
}

int rtnl_bridge_dellink(skbuff*, nlmsghdr* nlh) {
    return rtnl_bridge_change(nlh, &net_device_ops::ndo_bridge_dellink);
}

int rtnl_bridge_getlink(skbuff* skb, netlink_callback* cb) {
    net* ns = &init_net;
    u32 portid = NETLINK_CB(cb->skb)->portid;
    u32 seq = cb->nlh->nlmsg_seq;
    u32 filter_mask = 0;
    if (nlmsg_len(cb->nlh) > static_cast<int>(sizeof(ifinfomsg))) {
        nlattr* extfilt = nlmsg_find_attr(cb->nlh, sizeof(ifinfomsg), IFLA_EXT_MASK);
        if (extfilt) {
            if (nla_len(extfilt) < static_cast<int>(sizeof(filter_mask))) return -EINVAL;
            filter_mask = nla_get_u32(extfilt);
        }
    }
    int idx = 0;
    net_device* dev;
    rcu_read_lock();
    list_for_each_entry_rcu(dev, &ns->dev_base_head, dev_list) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] && br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
        if (dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= cb->args[0] && dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask) < 0)
                break;
            idx++;
        }
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return static_cast<int>(skb->len);
}

}  // namespace

int ndo_dflt_fdb_add(ndmsg* ndm, nlattr**, net_device* dev, const u8* addr, u16 vid, u16 flags) {
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (vid) {
        pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
        return -EINVAL;
    }
    int err;
    if (is_unicast_ether_addr(addr) || is_link_local_ether_addr(addr))
        err = dev_uc_add_excl(dev, addr);
    else
        err = dev_mc_add_excl(dev, addr);
    // An entry there already is what the request wanted, unless it said
    // it must be new.
    if (err == -EEXIST && !(flags & NLM_F_EXCL)) err = 0;
    return err;
}

int ndo_dflt_fdb_del(ndmsg* ndm, nlattr**, net_device* dev, const u8* addr, u16) {
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        pr_info("%s: FDB only supports static addresses\n", dev->name);
        return -EINVAL;
    }
    if (is_unicast_ether_addr(addr) || is_link_local_ether_addr(addr)) return dev_uc_del(dev, addr);
    return dev_mc_del(dev, addr);
}

int ndo_dflt_fdb_dump(skbuff* skb, netlink_callback* cb, net_device* dev, net_device*, int idx) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->uc);
    if (!err) nlmsg_populate_fdb(skb, cb, dev, &idx, &dev->mc);
    spin_unlock_bh(&dev->addr_list_lock);
    return idx;
}

int ndo_dflt_bridge_getlink(skbuff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask) {
    u8 operstate = netif_running(dev) ? dev->operstate : static_cast<u8>(IF_OPER_DOWN);
    net_device* br_dev = netdev_master_upper_dev_get(dev);
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(ifinfomsg), NLM_F_MULTI);
    if (!nlh) return -EMSGSIZE;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    *ifm = {};
    ifm->ifi_family = AF_BRIDGE;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;
    nlattr* br_afspec;
    nlattr* protinfo;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
        (br_dev && nla_put_u32(skb, IFLA_MASTER, static_cast<u32>(br_dev->ifindex))) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, static_cast<u32>(dev->iflink))))
        goto nla_put_failure;
    br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
    if (!br_afspec) goto nla_put_failure;
    if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF) ||
        (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode))) {
        nla_nest_cancel(skb, br_afspec);
        goto nla_put_failure;
    }
    nla_nest_end(skb, br_afspec);
    protinfo = nla_nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
    if (!protinfo) goto nla_put_failure;
    for (const auto& f : port_flag_attrs) {
        if (!(mask & f.bit)) continue;
        if (nla_put_u8(skb, f.type, (flags & f.bit) ? 1 : 0)) {
            nla_nest_cancel(skb, protinfo);
            goto nla_put_failure;
        }
    }
    nla_nest_end(skb, protinfo);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void rtnl_bridge_init() {
    rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
    rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
    rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
    rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

EXPORT_SYMBOL(ndo_dflt_fdb_add);
EXPORT_SYMBOL(ndo_dflt_fdb_del);
EXPORT_SYMBOL(ndo_dflt_fdb_dump);
EXPORT_SYMBOL(ndo_dflt_bridge_getlink);
