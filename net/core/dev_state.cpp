// Interface state changes: opening and closing with the events around the
// driver's open and stop, the user-visible flags, the MTU and the hardware
// address; each change is announced on the notifier chain and as a link
// message.
#include <net/sch_generic.h>
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/notifier.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>
#include <uapi/ulvek/rtnetlink.h>

#include "dev_internal.h"

namespace {

// The flags a user may change directly.
constexpr unsigned USER_FLAGS = IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                                IFF_AUTOMEDIA;

int __dev_open(net_device* dev) {
    ASSERT_RTNL();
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
    dev_set_rx_mode(dev);
    dev_activate(dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

// Sets flag while the counter is non-zero.
int count_rx_mode_user(net_device* dev, unsigned* counter, unsigned flag, int inc, const char* what) {
    dev->flags |= flag;
    *counter += static_cast<unsigned>(inc);
    if (*counter == 0) {
        if (inc < 0) {
            dev->flags &= ~flag;
        } else {
            *counter -= static_cast<unsigned>(inc);
            pr_warn("%s: %s touches roof, set %s failed. %s feature of device might be broken.\n", dev->name, what,
                    what, what);
            return -EOVERFLOW;
        }
    }
    return 0;
}

}  // namespace

int __dev_set_promiscuity(net_device* dev, int inc, bool notify) {
    unsigned old_flags = dev->flags;
    int err = count_rx_mode_user(dev, &dev->promiscuity, IFF_PROMISC, inc, "promiscuity");
    if (err) return err;
    if (dev->flags != old_flags) {
        pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
        if (dev->netdev_ops->ndo_change_rx_flags) dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
    }
    if (notify) __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    return 0;
}

int dev_set_promiscuity(net_device* dev, int inc) {
    ASSERT_RTNL();
    unsigned old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0) return err;
    if (dev->flags != old_flags) dev_set_rx_mode(dev);
    return err;
}

int __dev_set_allmulti(net_device* dev, int inc, bool notify) {
    unsigned old_flags = dev->flags, old_gflags = dev->gflags;
    int err = count_rx_mode_user(dev, &dev->allmulti, IFF_ALLMULTI, inc, "allmulti");
    if (err) return err;
    if (dev->flags != old_flags) {
        if (dev->netdev_ops->ndo_change_rx_flags) dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify) __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

int dev_set_allmulti(net_device* dev, int inc) {
    ASSERT_RTNL();
    return __dev_set_allmulti(dev, inc, true);
}

void __dev_notify_flags(net_device* dev, unsigned old_flags, unsigned gchanges) {
    unsigned changes = dev->flags ^ old_flags;
    if (gchanges) rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
    if (changes & IFF_UP) call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
    // The counted modes have their own messages; going up or down has its
    // own event, which does not hide another bit changed with it.
    if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        netdev_notifier_change_info change = {};
        change.flags_changed = changes;
        call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change.info);
    }
}

int dev_open(net_device* dev) {
    if (dev->flags & IFF_UP) return 0;
    int ret = __dev_open(dev);
    if (ret < 0) return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

int __dev_close_many(list_link* head) {
    ASSERT_RTNL();
    net_device* dev;
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        // Transmitters see the device going before its queues stop.
        clear_bit(__LINK_STATE_START, &dev->state);
    }
    // One wait for every device of the batch: no CPU transmits on them after.
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        if (dev->netdev_ops->ndo_stop) dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
    return 0;
}

int __dev_close(net_device* dev) {
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    int ret = __dev_close_many(&single);
    list_del_init(&dev->close_list);
    return ret;
}

int dev_close_many(list_link* head) {
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_list);
    }
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        list_del_init(&dev->close_list);
    }
    return 0;
}

int dev_close(net_device* dev) {
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single);
    }
    return 0;
}

unsigned dev_get_flags(const net_device* dev) {
    unsigned flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        // Running follows the operational state, which user space may
        // hold dormant (or link watch has not yet brought up); a carrier
        // already lost shows at once, before link watch gets to it.
        bool oper_up = dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
        if (oper_up && netif_carrier_ok(dev) && !test_bit(__LINK_STATE_DORMANT, &dev->state)) flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev)) flags |= IFF_LOWER_UP;
        if (test_bit(__LINK_STATE_DORMANT, &dev->state)) flags |= IFF_DORMANT;
    }
    return flags;
}

int __dev_change_flags(net_device* dev, unsigned flags) {
    ASSERT_RTNL();
    unsigned old_flags = dev->flags;
    dev->flags = (flags & USER_FLAGS) | (dev->flags & ~USER_FLAGS);
    if ((old_flags ^ flags) & IFF_MULTICAST && dev->netdev_ops->ndo_change_rx_flags)
        dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    dev_set_rx_mode(dev);
    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        ret = old_flags & IFF_UP ? __dev_close(dev) : __dev_open(dev);
    }
    // The user's own bits each hold one count, beside the other users'.
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        unsigned before = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        int err = __dev_set_promiscuity(dev, flags & IFF_PROMISC ? 1 : -1, false);
        if (err < 0)
            dev->gflags ^= IFF_PROMISC;  // the count is unchanged: so is the user's bit
        else if (dev->flags != before)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        dev->gflags ^= IFF_ALLMULTI;
        if (__dev_set_allmulti(dev, flags & IFF_ALLMULTI ? 1 : -1, false) < 0) dev->gflags ^= IFF_ALLMULTI;
    }
    return ret;
}

int dev_change_flags(net_device* dev, unsigned flags) {
    unsigned old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags);
    if (ret < 0) return ret;
    unsigned changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes);
    return ret;
}

int dev_change_carrier(net_device* dev, bool new_carrier) {
    ASSERT_RTNL();
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_change_carrier) return -EOPNOTSUPP;
    if (!netif_device_present(dev)) return -ENODEV;
    return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_get_phys_port_id(net_device* dev, netdev_phys_item_id* ppid) {
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops->ndo_get_phys_port_id) return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_id(dev, ppid);
}

namespace {
int set_mtu(net_device* dev, int mtu) {
    if (dev->netdev_ops->ndo_change_mtu) return dev->netdev_ops->ndo_change_mtu(dev, mtu);
    dev->mtu = static_cast<unsigned>(mtu);
    return 0;
}
}  // namespace

int dev_set_mtu(net_device* dev, int new_mtu) {
    ASSERT_RTNL();
    if (new_mtu == static_cast<int>(dev->mtu)) return 0;
    if (new_mtu < 0) return -EINVAL;
    if (!netif_device_present(dev)) return -ENODEV;
    int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
    if (err) return err;
    const int old_mtu = static_cast<int>(dev->mtu);
    err = set_mtu(dev, new_mtu);
    if (err) return err;
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
    if (err) {
        // A listener could not take the new MTU: everyone goes back.
        ignore_result(set_mtu(dev, old_mtu));
        call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
    }
    return err;
}

int dev_set_mac_address(net_device* dev, const sockaddr_hw* sa) {
    ASSERT_RTNL();
    if (!dev->netdev_ops->ndo_set_mac_address) return -EOPNOTSUPP;
    if (sa->sa_family != dev->type) return -EINVAL;
    if (!netif_device_present(dev)) return -ENODEV;
    int err = dev->netdev_ops->ndo_set_mac_address(dev, const_cast<sockaddr_hw*>(sa));
    if (err) return err;
    dev->addr_assign_type = 3;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    add_device_randomness(dev->dev_addr, dev->addr_len);
    return 0;
}

namespace {

constexpr netdev_features_t F_UFO = feature_bit(17), F_TSO_ECN = feature_bit(19), F_TSO6 = feature_bit(20),
                             F_BUSY_POLL = feature_bit(43);

// Offloads that cannot work without the ones they rest on are dropped:
// segmentation needs scatter-gather and a checksum the device can do.
netdev_features_t netdev_fix_features(net_device* dev, netdev_features_t f) {
    if ((f & NETIF_F_HW_CSUM) && (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        f &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    const netdev_features_t tso_all = NETIF_F_TSO | F_TSO_ECN | F_TSO6;
    if ((f & tso_all) && !(f & NETIF_F_SG)) f &= ~tso_all;
    if ((f & NETIF_F_TSO) && !(f & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM))) f &= ~(NETIF_F_TSO | F_TSO_ECN);
    if ((f & F_TSO6) && !(f & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM))) f &= ~F_TSO6;
    if ((f & tso_all) == F_TSO_ECN) f &= ~F_TSO_ECN;
    if ((f & NETIF_F_GSO) && !(f & NETIF_F_SG)) f &= ~NETIF_F_GSO;
    if ((f & F_UFO) && (!(f & NETIF_F_SG) || !((f & NETIF_F_HW_CSUM) ||
                                               (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) ==
                                                   (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))))
        f &= ~F_UFO;
    if (dev->netdev_ops->ndo_busy_poll)
        f |= F_BUSY_POLL;
    else
        f &= ~F_BUSY_POLL;
    return f;
}

}  // namespace

int __netdev_update_features(net_device* dev) {
    ASSERT_RTNL();
    const net_device_ops* ops = dev->netdev_ops;
    netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
    if (ops->ndo_fix_features) features = ops->ndo_fix_features(dev, features);
    features = netdev_fix_features(dev, features);
    if (dev->features == features) return 0;
    if (ops->ndo_set_features) {
        int err = ops->ndo_set_features(dev, features);
        if (err < 0) {
            netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
            return -1;
        }
        if (err > 0) return 1;  // the driver stored what it took itself
    }
    dev->features = features;
    return 1;
}

void netdev_update_features(net_device* dev) {
    if (__netdev_update_features(dev)) netdev_features_change(dev);
}

void netdev_change_features(net_device* dev) {
    __netdev_update_features(dev);
    netdev_features_change(dev);
}
