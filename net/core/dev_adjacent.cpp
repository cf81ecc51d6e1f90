// Stacked devices: each device's direct upper and lower neighbours and,
// transitively, every device above and below it, with the sysfs links of
// the direct relations. Changes hold RTNL; the _rcu walkers read without.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>
#include <uapi/ulvek/rtnetlink.h>

#include "dev_internal.h"

struct netdev_adjacent {
    net_device* dev;
    bool master;
    u16 ref_nr;  // link paths that imply this entry
    void* private_;
    list_link list;
    rcu_callback rcu;
};

namespace {

netdev_adjacent* __netdev_find_adj(const net_device* adj_dev, list_link* adj_list) {
    netdev_adjacent* adj;
    list_for_each_entry(adj, adj_list, list) {
        if (adj->dev == adj_dev) return adj;
    }
    return nullptr;
}

bool is_direct(const net_device* dev, const list_link* list) {
    return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

// "upper_<name>" or "lower_<name>" in dev's directory.
void adj_link_name(char* buf, size_t len, const net_device* dev, const list_link* list, const net_device* adj) {
    snprintf(buf, len, "%s_%s", list == &dev->adj_list.upper ? "upper" : "lower", adj->name);
}

int netdev_adjacent_sysfs_add(net_device* dev, net_device* adj_dev, list_link* list) {
    char name[IFNAMSIZ + 7];
    adj_link_name(name, sizeof name, dev, list, adj_dev);
    return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name);
}

void netdev_adjacent_sysfs_del(net_device* dev, const char* adj_name, list_link* list) {
    char name[IFNAMSIZ + 7];
    snprintf(name, sizeof name, "%s_%s", list == &dev->adj_list.upper ? "upper" : "lower", adj_name);
    sysfs_remove_link(&dev->dev.kobj, name);
}

int __netdev_adjacent_dev_insert(net_device* dev, net_device* adj_dev, list_link* list, void* priv, bool master) {
    netdev_adjacent* adj = __netdev_find_adj(adj_dev, list);
    if (adj) {
        adj->ref_nr++;
        return 0;
    }
    adj = static_cast<netdev_adjacent*>(kmalloc(sizeof(*adj), GFP_KERNEL));
    if (!adj) return -ENOMEM;
    adj->dev = adj_dev;
    adj->master = master;
    adj->ref_nr = 1;
    adj->private_ = priv;
    dev_hold(adj_dev);
    int ret = 0;
    if (is_direct(dev, list)) {
        ret = netdev_adjacent_sysfs_add(dev, adj_dev, list);
        if (ret) goto free_adj;
    }
    if (master) {
        ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
        if (ret) goto remove_symlinks;
    }
    // Published whole to the _rcu walkers; the master comes first.
    if (master)
        list_add_rcu(&adj->list, list);
    else
        list_add_tail_rcu(&adj->list, list);
    return 0;
remove_symlinks:
    if (is_direct(dev, list)) netdev_adjacent_sysfs_del(dev, adj_dev->name, list);
free_adj:
    kfree(adj);
    dev_put(adj_dev);
    return ret;
}

void __netdev_adjacent_dev_remove(net_device* dev, net_device* adj_dev, list_link* list) {
    netdev_adjacent* adj = __netdev_find_adj(adj_dev, list);
    if (!adj) {
        pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
        BUG();
    }
    if (adj->ref_nr > 1) {
        adj->ref_nr--;
        return;
    }
    if (adj->master) sysfs_remove_link(&dev->dev.kobj, "master");
    if (is_direct(dev, list)) netdev_adjacent_sysfs_del(dev, adj_dev->name, list);
    list_del_rcu(&adj->list);  // walkers inside it still find their way on
    dev_put(adj_dev);
    kfree_rcu(adj, rcu);
}

// Links both directions: dev's up list gets upper, upper's down list dev.
int __netdev_adjacent_dev_link_lists(net_device* dev, net_device* upper, list_link* up_list, list_link* down_list,
                                     void* priv, bool master) {
    int ret = __netdev_adjacent_dev_insert(dev, upper, up_list, priv, master);
    if (ret) return ret;
    ret = __netdev_adjacent_dev_insert(upper, dev, down_list, priv, false);
    if (ret) __netdev_adjacent_dev_remove(dev, upper, up_list);
    return ret;
}

void __netdev_adjacent_dev_unlink_lists(net_device* dev, net_device* upper, list_link* up_list,
                                        list_link* down_list) {
    __netdev_adjacent_dev_remove(dev, upper, up_list);
    __netdev_adjacent_dev_remove(upper, dev, down_list);
}

int __netdev_adjacent_dev_link(net_device* dev, net_device* upper) {
    return __netdev_adjacent_dev_link_lists(dev, upper, &dev->all_adj_list.upper, &upper->all_adj_list.lower,
                                            nullptr, false);
}

void __netdev_adjacent_dev_unlink(net_device* dev, net_device* upper) {
    __netdev_adjacent_dev_unlink_lists(dev, upper, &dev->all_adj_list.upper, &upper->all_adj_list.lower);
}

int __netdev_adjacent_dev_link_neighbour(net_device* dev, net_device* upper, void* priv, bool master) {
    int ret = __netdev_adjacent_dev_link(dev, upper);
    if (ret) return ret;
    ret = __netdev_adjacent_dev_link_lists(dev, upper, &dev->adj_list.upper, &upper->adj_list.lower, priv, master);
    if (ret) __netdev_adjacent_dev_unlink(dev, upper);
    return ret;
}

void __netdev_adjacent_dev_unlink_neighbour(net_device* dev, net_device* upper) {
    __netdev_adjacent_dev_unlink(dev, upper);
    __netdev_adjacent_dev_unlink_lists(dev, upper, &dev->adj_list.upper, &upper->adj_list.lower);
}

// Walks the transitive pairs a new link of dev below upper implies: each
// device below dev with each device above upper, dev with each device above
// upper, each device below dev with upper. Stops at the first error of fn
// or after limit calls (negative: no limit); *calls counts the successes.
template <typename Fn>
int mesh_walk(net_device* dev, net_device* upper, Fn fn, int limit, int* calls) {
    netdev_adjacent *i, *j;
    auto one = [&](net_device* lo, net_device* hi) {
        if (limit >= 0 && *calls >= limit) return 1;
        int ret = fn(lo, hi);
        if (!ret) ++*calls;
        return ret;
    };
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        list_for_each_entry(j, &upper->all_adj_list.upper, list) {
            if (int ret = one(i->dev, j->dev)) return ret;
        }
    }
    list_for_each_entry(j, &upper->all_adj_list.upper, list) {
        if (int ret = one(dev, j->dev)) return ret;
    }
    list_for_each_entry(i, &dev->all_adj_list.lower, list) {
        if (int ret = one(i->dev, upper)) return ret;
    }
    return 0;
}

int unlink_pair(net_device* lo, net_device* hi) {
    __netdev_adjacent_dev_unlink(lo, hi);
    return 0;
}

int link_mesh(net_device* dev, net_device* upper) {
    int made = 0;
    int ret = mesh_walk(dev, upper, __netdev_adjacent_dev_link, -1, &made);
    if (ret) {
        int undone = 0;
        mesh_walk(dev, upper, unlink_pair, made, &undone);
    }
    return ret;
}

void unlink_mesh(net_device* dev, net_device* upper) {
    int calls = 0;
    mesh_walk(dev, upper, unlink_pair, -1, &calls);
}

int __netdev_upper_dev_link(net_device* dev, net_device* upper_dev, bool master, void* priv) {
    ASSERT_RTNL();
    if (dev == upper_dev) return -EBUSY;
    // A loop: dev is already above the new upper device.
    if (__netdev_find_adj(dev, &upper_dev->all_adj_list.upper)) return -EBUSY;
    if (__netdev_find_adj(upper_dev, &dev->all_adj_list.upper)) return -EEXIST;
    if (master && netdev_master_upper_dev_get(dev)) return -EBUSY;
    int ret = __netdev_adjacent_dev_link_neighbour(dev, upper_dev, priv, master);
    if (ret) return ret;
    ret = link_mesh(dev, upper_dev);
    if (ret) {
        __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
        return ret;
    }
    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
    return 0;
}

// The next device of a list from *iter (a position in it), or null.
net_device* adj_next_dev(list_link* head, list_link** iter) {
    netdev_adjacent* adj = list_entry(rcu_dereference((*iter)->next), netdev_adjacent, list);
    if (&adj->list == head) return nullptr;
    *iter = &adj->list;
    return adj->dev;
}

void* adj_next_private(list_link* head, list_link** iter) {
    netdev_adjacent* adj = list_entry(rcu_dereference((*iter)->next), netdev_adjacent, list);
    if (&adj->list == head) return nullptr;
    *iter = &adj->list;
    return adj->private_;
}

}  // namespace

int netdev_upper_dev_link(net_device* dev, net_device* upper_dev) {
    return __netdev_upper_dev_link(dev, upper_dev, false, nullptr);
}

int netdev_master_upper_dev_link(net_device* dev, net_device* upper_dev) {
    return __netdev_upper_dev_link(dev, upper_dev, true, nullptr);
}

int netdev_master_upper_dev_link_private(net_device* dev, net_device* upper_dev, void* upper_priv) {
    return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv);
}

void netdev_upper_dev_unlink(net_device* dev, net_device* upper_dev) {
    ASSERT_RTNL();
    __netdev_adjacent_dev_unlink_neighbour(dev, upper_dev);
    // Other paths keep what they imply: each link counts its paths.
    unlink_mesh(dev, upper_dev);
    call_netdevice_notifiers(NETDEV_CHANGEUPPER, dev);
}

bool netdev_has_upper_dev(net_device* dev, net_device* upper_dev) {
    ASSERT_RTNL();
    return __netdev_find_adj(upper_dev, &dev->all_adj_list.upper);
}

net_device* netdev_master_upper_dev_get(net_device* dev) {
    ASSERT_RTNL();
    if (list_empty(&dev->adj_list.upper)) return nullptr;
    netdev_adjacent* upper = list_first_entry(&dev->adj_list.upper, netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}

net_device* netdev_master_upper_dev_get_rcu(net_device* dev) {
    list_link* first = rcu_dereference(dev->adj_list.upper.next);
    if (first == &dev->adj_list.upper) return nullptr;
    netdev_adjacent* upper = list_entry(first, netdev_adjacent, list);
    return upper->master ? upper->dev : nullptr;
}

net_device* netdev_upper_get_next_dev_rcu(net_device* dev, list_link** iter) {
    return adj_next_dev(&dev->adj_list.upper, iter);
}

net_device* netdev_all_upper_get_next_dev_rcu(net_device* dev, list_link** iter) {
    return adj_next_dev(&dev->all_adj_list.upper, iter);
}

net_device* netdev_lower_get_next(net_device* dev, list_link** iter) {
    return adj_next_dev(&dev->adj_list.lower, iter);
}

void* netdev_lower_get_next_private(net_device* dev, list_link** iter) {
    return adj_next_private(&dev->adj_list.lower, iter);
}

void* netdev_lower_get_next_private_rcu(net_device* dev, list_link** iter) {
    return adj_next_private(&dev->adj_list.lower, iter);
}

void* netdev_lower_get_first_private_rcu(net_device* dev) {
    list_link* first = rcu_dereference(dev->adj_list.lower.next);
    if (first == &dev->adj_list.lower) return nullptr;
    return list_entry(first, netdev_adjacent, list)->private_;
}

void* netdev_lower_dev_get_private(net_device* dev, net_device* lower_dev) {
    if (!lower_dev) return nullptr;
    netdev_adjacent* lower = __netdev_find_adj(lower_dev, &dev->adj_list.lower);
    return lower ? lower->private_ : nullptr;
}

void* netdev_adjacent_get_private(list_link* adj_list) {
    return list_entry(adj_list, netdev_adjacent, list)->private_;
}

int dev_get_nest_level(net_device* dev, bool (*type_check)(net_device* dev)) {
    ASSERT_RTNL();
    int max_nest = -1;
    netdev_adjacent* lower;
    list_for_each_entry(lower, &dev->adj_list.lower, list) {
        int nest = dev_get_nest_level(lower->dev, type_check);
        if (max_nest < nest) max_nest = nest;
    }
    return type_check(dev) ? max_nest + 1 : max_nest;
}

void netdev_adjacent_rename_links(net_device* dev, const char* oldname) {
    netdev_adjacent* iter;
    list_for_each_entry(iter, &dev->adj_list.upper, list) {
        netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
        ignore_result(netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower));
    }
    list_for_each_entry(iter, &dev->adj_list.lower, list) {
        netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
        ignore_result(netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper));
    }
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask) {
    constexpr netdev_features_t one_for_all = NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ROBUST | NETIF_F_SG |
                                              NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED;
    constexpr netdev_features_t all_for_all = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;
    if (mask & NETIF_F_HW_CSUM) mask |= NETIF_F_CSUM_MASK;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & (one_for_all | NETIF_F_CSUM_MASK) & mask;
    all &= one | ~all_for_all;
    // A generic checksum covers the IPv4 and IPv6 ones (not the SCTP and
    // FCoE checksums, which it does not compute).
    if (all & NETIF_F_HW_CSUM) all &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return all;
}

void netif_stacked_transfer_operstate(const net_device* rootdev, net_device* dev) {
    bool dormant = rootdev->operstate == IF_OPER_DORMANT;
    if (dormant != test_bit(__LINK_STATE_DORMANT, &dev->state)) {
        if (dormant)
            set_bit(__LINK_STATE_DORMANT, &dev->state);
        else
            clear_bit(__LINK_STATE_DORMANT, &dev->state);
        linkwatch_fire_event(dev);
    }
    if (netif_carrier_ok(rootdev)) {
        if (!netif_carrier_ok(dev)) netif_carrier_on(dev);
    } else {
        if (netif_carrier_ok(dev)) netif_carrier_off(dev);
    }
}

EXPORT_SYMBOL(netdev_upper_dev_link);
EXPORT_SYMBOL(netdev_master_upper_dev_link);
EXPORT_SYMBOL(netdev_master_upper_dev_link_private);
EXPORT_SYMBOL(netdev_upper_dev_unlink);
EXPORT_SYMBOL(netdev_has_upper_dev);
EXPORT_SYMBOL(netdev_master_upper_dev_get);
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);
EXPORT_SYMBOL(netdev_upper_get_next_dev_rcu);
EXPORT_SYMBOL(netdev_all_upper_get_next_dev_rcu);
EXPORT_SYMBOL(netdev_lower_get_next);
EXPORT_SYMBOL(netdev_lower_get_next_private);
EXPORT_SYMBOL(netdev_lower_get_next_private_rcu);
EXPORT_SYMBOL(netdev_lower_get_first_private_rcu);
EXPORT_SYMBOL(netdev_lower_dev_get_private);
EXPORT_SYMBOL(netdev_adjacent_get_private);
EXPORT_SYMBOL(dev_get_nest_level);
EXPORT_SYMBOL(netdev_increment_features);
EXPORT_SYMBOL(netif_stacked_transfer_operstate);
