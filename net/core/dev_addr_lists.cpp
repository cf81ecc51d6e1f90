// A device's unicast and multicast address lists: reference-counted
// entries (with one "global" reference for the interface requests), the
// copies that stacked devices make into a lower device's lists, and the
// entry-by-entry sync for drivers that program their filters that way.
// Every change holds the device's address-list lock with bottom halves off
// (the own-address list: RTNL); entries are published and unlinked for
// readers under RCU and freed after a grace period.
#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

namespace {

enum class global { no, yes };
enum class sync { no, yes };

netdev_hw_addr* find(netdev_hw_addr_list* list, const u8* addr, int len, u8 type) {
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, static_cast<size_t>(len)) && (!type || ha->type == type)) return ha;
    }
    return nullptr;
}

int __hw_addr_add_ex(netdev_hw_addr_list* list, const u8* addr, int len, u8 type, global g, sync s, int sync_count) {
    if (len > MAX_ADDR_LEN) return -EINVAL;
    if (netdev_hw_addr* ha = find(list, addr, len, type)) {
        if (g == global::yes) {
            if (ha->global_use) return 0;  // one global reference at most
            ha->global_use = true;
        }
        if (s == sync::yes) {
            if (ha->synced && sync_count) return -EEXIST;
            ha->synced++;
        }
        ha->refcount++;
        return 0;
    }
    auto* ha = static_cast<netdev_hw_addr*>(kzalloc(sizeof(netdev_hw_addr), GFP_ATOMIC));
    if (!ha) return -ENOMEM;
    memcpy(ha->addr, addr, static_cast<size_t>(len));
    ha->type = type;
    ha->refcount = 1;
    ha->global_use = g == global::yes;
    ha->synced = s == sync::yes ? 1 : 0;
    list_add_tail_rcu(&ha->list, &list->list);
    list->count++;
    return 0;
}

int hw_addr_add(netdev_hw_addr_list* list, const u8* addr, int len, u8 type) {
    return __hw_addr_add_ex(list, addr, len, type, global::no, sync::no, 0);
}

int hw_addr_del_entry(netdev_hw_addr_list* list, netdev_hw_addr* ha, global g, sync s) {
    if (g == global::yes) {
        if (!ha->global_use) return -ENOENT;
        ha->global_use = false;
    }
    if (s == sync::yes) {
        if (!ha->synced) return -ENOENT;
        ha->synced--;
    }
    if (--ha->refcount) return 0;
    list_del_rcu(&ha->list);
    kfree_rcu(ha, rcu);
    list->count--;
    return 0;
}

int hw_addr_del_ex(netdev_hw_addr_list* list, const u8* addr, int len, u8 type, global g, sync s) {
    netdev_hw_addr* ha = find(list, addr, len, type);
    return ha ? hw_addr_del_entry(list, ha, g, s) : -ENOENT;
}

int hw_addr_sync_one(netdev_hw_addr_list* to, netdev_hw_addr* ha, int len) {
    int err = __hw_addr_add_ex(to, ha->addr, len, ha->type, global::no, sync::yes, ha->sync_cnt);
    if (err && err != -EEXIST) return err;
    if (!err) {
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}

void hw_addr_unsync_one(netdev_hw_addr_list* to, netdev_hw_addr_list* from, netdev_hw_addr* ha, int len) {
    if (hw_addr_del_ex(to, ha->addr, len, ha->type, global::no, sync::yes)) return;
    ha->sync_cnt--;
    // The reference the copy held.
    hw_addr_del_entry(from, ha, global::no, sync::no);
}

int hw_addr_sync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (!ha->sync_cnt) {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        } else if (ha->refcount == 1) {
            hw_addr_unsync_one(to, from, ha, len);
        }
    }
    return 0;
}

int hw_addr_sync_multiple(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt == ha->refcount) {
            hw_addr_unsync_one(to, from, ha, len);
        } else {
            int err = hw_addr_sync_one(to, ha, len);
            if (err) return err;
        }
    }
    return 0;
}

void hw_addr_unsync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int len) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &from->list, list) {
        if (ha->sync_cnt) hw_addr_unsync_one(to, from, ha, len);
    }
}

void hw_addr_flush(netdev_hw_addr_list* list) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del_rcu(&ha->list);
        kfree_rcu(ha, rcu);
    }
    list->count = 0;
}

void hw_addr_init(netdev_hw_addr_list* list) {
    INIT_LIST_HEAD(&list->list);
    list->count = 0;
}

// One change to a list under the device's lock; a change that took
// reprograms the filter.
template <typename Fn>
int change(net_device* dev, Fn fn) {
    spin_lock_bh(&dev->addr_list_lock);
    int err = fn();
    if (!err) __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
    return err;
}

int add_excl(net_device* dev, netdev_hw_addr_list* list, const u8* addr, u8 type) {
    return change(dev, [&] {
        if (find(list, addr, dev->addr_len, type)) return -EEXIST;
        return __hw_addr_add_ex(list, addr, dev->addr_len, type, global::yes, sync::no, 0);
    });
}

// Lower device first-level sync; the caller's lists must hold addresses of
// the same length.
template <typename Fn>
int sync_lists(net_device* to, net_device* from, Fn fn) {
    if (to->addr_len != from->addr_len) return -EINVAL;
    spin_lock_bh(&to->addr_list_lock);
    int err = fn();
    if (!err) __dev_set_rx_mode(to);
    spin_unlock_bh(&to->addr_list_lock);
    return err;
}

void unsync_lists(net_device* to, net_device* from, netdev_hw_addr_list* to_list, netdev_hw_addr_list* from_list) {
    if (to->addr_len != from->addr_len) return;
    spin_lock_bh(&from->addr_list_lock);
    spin_lock(&to->addr_list_lock);
    hw_addr_unsync(to_list, from_list, to->addr_len);
    __dev_set_rx_mode(to);
    spin_unlock(&to->addr_list_lock);
    spin_unlock_bh(&from->addr_list_lock);
}

void flush_list(net_device* dev, netdev_hw_addr_list* list) {
    spin_lock_bh(&dev->addr_list_lock);
    hw_addr_flush(list);
    spin_unlock_bh(&dev->addr_list_lock);
}

}  // namespace

void __dev_set_rx_mode(net_device* dev) {
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev)) return;
    // A driver without its own unicast filter takes secondary unicast
    // addresses by listening to everything.
    if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
        if (!list_empty(&dev->uc.list) && !dev->uc_promisc) {
            dev->uc_promisc = __dev_set_promiscuity(dev, 1, false) == 0;
        } else if (list_empty(&dev->uc.list) && dev->uc_promisc) {
            if (__dev_set_promiscuity(dev, -1, false) == 0) dev->uc_promisc = false;
        }
    }
    if (dev->netdev_ops->ndo_set_rx_mode) dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device* dev) {
    spin_lock_bh(&dev->addr_list_lock);
    __dev_set_rx_mode(dev);
    spin_unlock_bh(&dev->addr_list_lock);
}

void dev_uc_init(net_device* dev) { hw_addr_init(&dev->uc); }
void dev_mc_init(net_device* dev) { hw_addr_init(&dev->mc); }
void dev_uc_flush(net_device* dev) { flush_list(dev, &dev->uc); }
void dev_mc_flush(net_device* dev) { flush_list(dev, &dev->mc); }

int dev_uc_add(net_device* dev, const u8* addr) {
    return change(dev, [&] { return hw_addr_add(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST); });
}

int dev_uc_add_excl(net_device* dev, const u8* addr) { return add_excl(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST); }

int dev_uc_del(net_device* dev, const u8* addr) {
    return change(dev, [&] {
        return hw_addr_del_ex(&dev->uc, addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST, global::no, sync::no);
    });
}

int dev_mc_add(net_device* dev, const u8* addr) {
    return change(dev, [&] { return hw_addr_add(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST); });
}

int dev_mc_add_excl(net_device* dev, const u8* addr) { return add_excl(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST); }

int dev_mc_add_global(net_device* dev, const u8* addr) {
    return change(dev, [&] {
        return __hw_addr_add_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, global::yes, sync::no, 0);
    });
}

int dev_mc_del(net_device* dev, const u8* addr) {
    return change(dev, [&] {
        return hw_addr_del_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, global::no, sync::no);
    });
}

int dev_mc_del_global(net_device* dev, const u8* addr) {
    return change(dev, [&] {
        return hw_addr_del_ex(&dev->mc, addr, dev->addr_len, NETDEV_HW_ADDR_T_MULTICAST, global::yes, sync::no);
    });
}

int dev_uc_sync(net_device* to, net_device* from) {
    return sync_lists(to, from, [&] { return hw_addr_sync(&to->uc, &from->uc, to->addr_len); });
}

int dev_uc_sync_multiple(net_device* to, net_device* from) {
    return sync_lists(to, from, [&] { return hw_addr_sync_multiple(&to->uc, &from->uc, to->addr_len); });
}

void dev_uc_unsync(net_device* to, net_device* from) { unsync_lists(to, from, &to->uc, &from->uc); }

int dev_mc_sync(net_device* to, net_device* from) {
    return sync_lists(to, from, [&] { return hw_addr_sync(&to->mc, &from->mc, to->addr_len); });
}

int dev_mc_sync_multiple(net_device* to, net_device* from) {
    return sync_lists(to, from, [&] { return hw_addr_sync_multiple(&to->mc, &from->mc, to->addr_len); });
}

void dev_mc_unsync(net_device* to, net_device* from) { unsync_lists(to, from, &to->mc, &from->mc); }

void __hw_addr_init(netdev_hw_addr_list* list) { hw_addr_init(list); }
EXPORT_SYMBOL(__hw_addr_init);

int __hw_addr_sync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len) {
    return hw_addr_sync(to, from, addr_len);
}
EXPORT_SYMBOL(__hw_addr_sync);

int __hw_addr_sync_multiple(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len) {
    return hw_addr_sync_multiple(to, from, addr_len);
}
EXPORT_SYMBOL(__hw_addr_sync_multiple);

void __hw_addr_unsync(netdev_hw_addr_list* to, netdev_hw_addr_list* from, int addr_len) {
    hw_addr_unsync(to, from, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

int __hw_addr_sync_dev(netdev_hw_addr_list* list, net_device* dev, int (*sync_fn)(net_device*, const u8*),
                       int (*unsync_fn)(net_device*, const u8*)) {
    netdev_hw_addr *ha, *tmp;
    // Entries only the sync reference still holds leave the device first;
    // one the device will not let go of is kept for the next attempt.
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt || ha->refcount != 1) continue;
        if (unsync_fn && unsync_fn(dev, ha->addr)) continue;
        ha->sync_cnt--;
        hw_addr_del_entry(list, ha, global::no, sync::no);
    }
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (ha->sync_cnt) continue;
        int err = sync_fn(dev, ha->addr);
        if (err) return err;
        ha->sync_cnt++;
        ha->refcount++;
    }
    return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_dev);

void __hw_addr_unsync_dev(netdev_hw_addr_list* list, net_device* dev, int (*unsync_fn)(net_device*, const u8*)) {
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        if (!ha->sync_cnt) continue;
        if (unsync_fn && unsync_fn(dev, ha->addr)) continue;
        ha->sync_cnt--;
        hw_addr_del_entry(list, ha, global::no, sync::no);
    }
}
EXPORT_SYMBOL(__hw_addr_unsync_dev);

// The own-address list starts with one blank LAN entry that holds the
// current hardware address for the device's whole life.
int dev_addr_init(net_device* dev) {
    static const u8 blank[MAX_ADDR_LEN] = {};
    hw_addr_init(&dev->dev_addrs);
    int err = hw_addr_add(&dev->dev_addrs, blank, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN);
    if (err) return err;
    dev->dev_addr = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list)->addr;
    return 0;
}

void dev_addr_flush(net_device* dev) {
    if (!dev->dev_addrs.list.next) return;  // never initialised
    hw_addr_flush(&dev->dev_addrs);
    dev->dev_addr = nullptr;
}

int dev_addr_add(net_device* dev, const u8* addr, u8 type) {
    ASSERT_RTNL();
    int err = hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, type);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}

int dev_addr_del(net_device* dev, const u8* addr, u8 type) {
    ASSERT_RTNL();
    // The current address stays while it has only its own reference.
    netdev_hw_addr* first = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
    if (!memcmp(first->addr, addr, dev->addr_len) && first->type == type && first->refcount == 1) return -ENOENT;
    int err = hw_addr_del_ex(&dev->dev_addrs, addr, dev->addr_len, type, global::no, sync::no);
    if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return err;
}
