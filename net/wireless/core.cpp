// The wireless device registry: allocation, the checks made when a driver
// registers its wiphy, unregistration, renaming, index lookups, the class
// "ieee80211" and the core's start-up.
#include "core.h"
#include "chan.h"
#include "sme.h"
#include "wext.h"

#include <net/genetlink.h>
#include <ulvek/bug.h>
#include <net/net_namespace.h>
#include <ulvek/dcache.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

LIST_HEAD(cfg80211_rdev_list);
u32 cfg80211_rdev_list_generation;
workqueue* cfg80211_wq;

namespace {

atomic_t wiphy_counter = ATOMIC_INIT(0);
bool cfg80211_disable_40mhz_24ghz;
constinit dentry* ieee80211_debugfs_dir;  // the per-wiphy directories' parent

}  // namespace

module_param_prefixed(cfg80211, cfg80211_disable_40mhz_24ghz, cfg80211_disable_40mhz_24ghz, bool, 0644);

cfg80211_rdev* cfg80211_rdev_by_wiphy_idx(int wiphy_idx) {
    ASSERT_RTNL();
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        if (rdev->wiphy_idx == wiphy_idx) return rdev;
    }
    return nullptr;
}

int get_wiphy_idx(wiphy* w) { return wiphy_to_rdev(w)->wiphy_idx; }

wiphy* wiphy_idx_to_wiphy(int wiphy_idx) {
    cfg80211_rdev* rdev = cfg80211_rdev_by_wiphy_idx(wiphy_idx);
    return rdev ? &rdev->wiphy_ : nullptr;
}

int cfg80211_dev_check_name(cfg80211_rdev* rdev, const char* newname) {
    ASSERT_RTNL();
    // A default-style name ("phy" and digits without leading zeros) of
    // another index would clash with that device's own default name.
    if (newname[0] == 'p' && newname[1] == 'h' && newname[2] == 'y' && newname[3] >= '0' && newname[3] <= '9') {
        const char* p = newname + 3;
        long long idx = 0;
        while (*p >= '0' && *p <= '9' && idx < 0x7fffffff) idx = idx * 10 + (*p++ - '0');
        if (!*p && idx != rdev->wiphy_idx) {
            int digits = 1;
            for (long long v = idx; v >= 10; v /= 10) digits++;
            if (static_cast<int>(strlen(newname)) == 3 + digits) return -EINVAL;
        }
    }
    cfg80211_rdev* r;
    list_for_each_entry(r, &cfg80211_rdev_list, list) {
        if (!strcmp(newname, wiphy_name(&r->wiphy_))) return -EINVAL;
    }
    return 0;
}

int cfg80211_dev_rename(cfg80211_rdev* rdev, const char* newname) {
    ASSERT_RTNL();
    if (!strcmp(newname, wiphy_name(&rdev->wiphy_))) return 0;
    if (cfg80211_dev_check_name(rdev, newname) < 0) return -EINVAL;
    if (int err = device_rename(&rdev->wiphy_.dev, newname)) return err;
    if (auto* dir = static_cast<dentry*>(rdev->wiphy_.debugfsdir)) {
        if (!debugfs_rename(dir->d_parent, dir, dir->d_parent, newname))
            pr_err("cfg80211: failed to rename debugfs dir to %s!\n", newname);
    }
    nl80211_notify_wiphy(rdev, 3);
    return 0;
}

int cfg80211_switch_netns(cfg80211_rdev* rdev, net* ns) {
    if (!(rdev->wiphy_.flags & WIPHY_FLAG_NETNS_OK)) return -EOPNOTSUPP;
    wireless_dev* wdev;
    int err = 0;
    list_for_each_entry(wdev, &rdev->wdev_list, list) {
        if (!wdev->netdev) continue;
        wdev->netdev->features &= ~NETIF_F_NETNS_LOCAL;
        err = dev_change_net_namespace(wdev->netdev, ns, "wlan%d");
        if (err) break;
        wdev->netdev->features |= NETIF_F_NETNS_LOCAL;
    }
    if (err) {
        // Back where they came from, the last moved first (one namespace
        // is all this system has).
        for (list_link* l = wdev->list.prev; l != &rdev->wdev_list; l = l->prev) {
            wireless_dev* moved = container_of(l, wireless_dev, list);
            if (!moved->netdev) continue;
            moved->netdev->features &= ~NETIF_F_NETNS_LOCAL;
            WARN_ON(dev_change_net_namespace(moved->netdev, &init_net, "wlan%d"));
            moved->netdev->features |= NETIF_F_NETNS_LOCAL;
        }
        return err;
    }
    // The sysfs entry follows the namespace.
    WARN_ON(device_rename(&rdev->wiphy_.dev, dev_name(&rdev->wiphy_.dev)));
    return 0;
}

namespace {

constinit class_ ieee80211_class;

// The last reference to the device is gone.
void cfg80211_dev_free(cfg80211_rdev* rdev) {
    rfkill_destroy(rdev->rfkill_);
    cfg80211_free_beacon_registrations(rdev);
    cfg80211_bss_flush_all(rdev);
    // A device never registered still owns what its driver set.
    cfg80211_free_wowlan(rdev->wiphy_.wowlan_config);
    cfg80211_free_coalesce(rdev->coalesce);
    kfree(rdev);
}

void wiphy_dev_release(device* dev) { cfg80211_dev_free(wiphy_to_rdev(container_of(dev, wiphy, dev))); }

int wiphy_uevent(device*, kobj_uevent_env*) { return 0; }

const void* wiphy_namespace(device*) { return &init_net; }

void cfg80211_leave_all(cfg80211_rdev* rdev) {
    wireless_dev* wdev;
    list_for_each_entry(wdev, &rdev->wdev_list, list) cfg80211_leave(rdev, wdev);
}

// A system suspend: without wake-up triggers every interface leaves its
// network first; the driver keeps what wakes the system, or refuses
// (1), and then suspends with nothing kept. Resume ages the BSS table
// by the time spent asleep.
int wiphy_suspend(device* dev, pm_message_t) {
    auto* w = container_of(dev, wiphy, dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    int ret = 0;
    rdev->suspend_at = get_seconds();
    rtnl_lock();
    if (w->registered) {
        if (!w->wowlan_config) cfg80211_leave_all(rdev);
        if (rdev->ops->suspend) ret = rdev->ops->suspend(w, w->wowlan_config);
        if (ret == 1) {
            cfg80211_leave_all(rdev);
            ret = rdev->ops->suspend(w, nullptr);
        }
    }
    rtnl_unlock();
    return ret;
}

int wiphy_resume(device* dev) {
    auto* w = container_of(dev, wiphy, dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    int ret = 0;
    cfg80211_bss_age(rdev, get_seconds() - rdev->suspend_at);
    if (rdev->ops->resume) {
        rtnl_lock();
        if (w->registered) ret = rdev->ops->resume(w);
        rtnl_unlock();
    }
    return ret;
}

// A blocked radio may not transmit: every interface goes down (and none
// comes up again while the block lasts, see the pre-up check).
int cfg80211_rfkill_set_block(void* data, bool blocked) {
    if (!blocked) return 0;
    auto* rdev = static_cast<cfg80211_rdev*>(data);
    rtnl_lock();
    cfg80211_shutdown_all_interfaces(&rdev->wiphy_);
    rtnl_unlock();
    return 0;
}

void cfg80211_rfkill_poll(rfkill*, void* data) {
    auto* rdev = static_cast<cfg80211_rdev*>(data);
    rdev->ops->poll_rfkill(&rdev->wiphy_);
}

// Blocks set without the rfkill core asking (the driver's hardware
// switch, wireless extensions' "power off") close the interfaces here.
void cfg80211_rfkill_sync_work(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, rfkill_sync);
    if (rfkill_blocked(rdev->rfkill_)) cfg80211_rfkill_set_block(rdev, true);
}

}  // namespace

extern "C" void wiphy_rfkill_start_polling(wiphy* w) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (!rdev->ops->poll_rfkill) return;
    rdev->rfkill_ops_.poll = cfg80211_rfkill_poll;
    rfkill_resume_polling(rdev->rfkill_);
}
EXPORT_SYMBOL(wiphy_rfkill_start_polling);

extern "C" void wiphy_rfkill_stop_polling(wiphy* w) { rfkill_pause_polling(wiphy_to_rdev(w)->rfkill_); }
EXPORT_SYMBOL(wiphy_rfkill_stop_polling);

extern "C" void wiphy_rfkill_set_hw_state(wiphy* w, bool blocked) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (rfkill_set_hw_state(rdev->rfkill_, blocked)) schedule_work(&rdev->rfkill_sync);
}
EXPORT_SYMBOL(wiphy_rfkill_set_hw_state);

extern "C" wiphy* wiphy_new_nm(const cfg80211_ops* ops, int sizeof_priv, const char* requested_name) {
    // Operations that come in pairs: a driver with one half is broken.
    WARN_ON(ops->add_key && (!ops->del_key || !ops->set_default_key));
    WARN_ON(ops->auth && (!ops->assoc || !ops->deauth || !ops->disassoc));
    WARN_ON(ops->connect && !ops->disconnect);
    WARN_ON(ops->join_ibss && !ops->leave_ibss);
    WARN_ON(ops->add_virtual_intf && !ops->del_virtual_intf);
    WARN_ON(ops->add_station && !ops->del_station);
    WARN_ON(ops->create_mesh_path && !ops->remove_mesh_path);
    WARN_ON(ops->join_mesh && !ops->leave_mesh);
    if (sizeof_priv < 0) return nullptr;
    auto* rdev = static_cast<cfg80211_rdev*>(kzalloc(sizeof(cfg80211_rdev) + sizeof_priv, GFP_KERNEL));
    if (!rdev) return nullptr;
    rdev->ops = ops;
    rdev->wiphy_.wext = &cfg80211_wext_handler;
    int idx = atomic_inc_return(&wiphy_counter);
    if (idx < 0) {
        atomic_dec(&wiphy_counter);
        kfree(rdev);
        return nullptr;
    }
    rdev->wiphy_idx = idx - 1;
    wiphy* w = &rdev->wiphy_;
    device_initialize(&w->dev);
    w->dev.class_ = &ieee80211_class;
    w->dev.platform_data = rdev;
    int rv = -EINVAL;
    if (requested_name && requested_name[0]) {
        rtnl_lock();
        rv = cfg80211_dev_check_name(rdev, requested_name);
        if (rv == 0) rv = dev_set_name(&w->dev, "%s", requested_name);
        rtnl_unlock();
    }
    if (rv < 0 && dev_set_name(&w->dev, "phy%d", rdev->wiphy_idx) < 0) {
        put_device(&w->dev);
        return nullptr;
    }
    INIT_LIST_HEAD(&rdev->wdev_list);
    INIT_LIST_HEAD(&rdev->beacon_registrations);
    spin_lock_init(&rdev->beacon_registrations_lock);
    spin_lock_init(&rdev->bss_lock);
    INIT_LIST_HEAD(&rdev->bss_list);
    INIT_WORK(&rdev->scan_done_wk, __cfg80211_scan_done);
    INIT_WORK(&rdev->sched_scan_results_wk, __cfg80211_sched_scan_results);
    INIT_WORK(&rdev->sched_scan_stop_wk, cfg80211_sched_scan_stop_wk);
    INIT_LIST_HEAD(&rdev->destroy_list);
    spin_lock_init(&rdev->destroy_list_lock);
    INIT_WORK(&rdev->destroy_work, cfg80211_destroy_iface_wk);
    INIT_WORK(&rdev->event_work, cfg80211_event_work);
    INIT_WORK(&rdev->conn_work, cfg80211_conn_work);
    INIT_DELAYED_WORK(&rdev->dfs_update_channels_wk, cfg80211_dfs_channels_update_work);
    init_waitqueue_head(&rdev->dev_wait);
    rdev->rfkill_ops_.set_block = cfg80211_rfkill_set_block;
    rdev->rfkill_ = rfkill_alloc(dev_name(&w->dev), &w->dev, RFKILL_TYPE_WLAN, &rdev->rfkill_ops_, rdev);
    if (!rdev->rfkill_) {
        put_device(&w->dev);
        return nullptr;
    }
    INIT_WORK(&rdev->rfkill_sync, cfg80211_rfkill_sync_work);
    w->flags |= WIPHY_FLAG_PS_ON_BY_DEFAULT;
    w->retry_short = 7;
    w->retry_long = 4;
    w->frag_threshold = ~0u;
    w->rts_threshold = ~0u;
    w->coverage_class = 0;
    w->max_num_csa_counters = 1;
    return w;
}
EXPORT_SYMBOL(wiphy_new_nm);

namespace {

// The per-combination checks of registration (-EINVAL with a warning).
int wiphy_verify_combinations(wiphy* w) {
    for (int i = 0; i < w->n_iface_combinations; i++) {
        const ieee80211_iface_combination* c = &w->iface_combinations[i];
        if (WARN_ON(c->max_interfaces < 2 && !c->radar_detect_widths)) return -EINVAL;
        if (WARN_ON(!c->num_different_channels)) return -EINVAL;
        if (WARN_ON(c->num_different_channels > 10)) return -EINVAL;
        if (WARN_ON(c->radar_detect_widths && c->num_different_channels != 1)) return -EINVAL;
        if (WARN_ON(!c->n_limits)) return -EINVAL;
        u16 all_iftypes = 0;
        unsigned cnt = 0;
        for (int j = 0; j < c->n_limits; j++) {
            u16 types = c->limits[j].types;
            if (WARN_ON(all_iftypes & types)) return -EINVAL;
            all_iftypes |= types;
            if (WARN_ON(!c->limits[j].max)) return -EINVAL;
            if (WARN_ON(types & w->software_iftypes)) return -EINVAL;
            if (WARN_ON((types & (1u << NL80211_IFTYPE_P2P_DEVICE)) && c->limits[j].max > 1)) return -EINVAL;
            cnt += c->limits[j].max;
            if (WARN_ON((w->interface_modes & types) != types)) return -EINVAL;
        }
        if (WARN_ON(cnt < c->max_interfaces)) return -EINVAL;
    }
    return 0;
}

}  // namespace

extern "C" int wiphy_register(wiphy* w) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (WARN_ON(w->wowlan && (w->wowlan->flags & (1u << 4)) && !(w->wowlan->flags & (1u << 3)))) return -EINVAL;
    if (WARN_ON(w->wowlan && !w->wowlan->flags && !w->wowlan->n_patterns && !w->wowlan->tcp)) return -EINVAL;
    if (WARN_ON((w->features & NL80211_FEATURE_TDLS_CHANNEL_SWITCH) &&
                (!rdev->ops->tdls_switch_channel || !rdev->ops->tdls_cancel_switch)))
        return -EINVAL;
    if (w->interface_modes & 0xF8A1 & ~((1u << NL80211_IFTYPE_STATION) | (1u << NL80211_IFTYPE_P2P_CLIENT) |
                                         (1u << NL80211_IFTYPE_AP) | (1u << NL80211_IFTYPE_P2P_GO) |
                                         (1u << NL80211_IFTYPE_ADHOC) | (1u << NL80211_IFTYPE_P2P_DEVICE) |
                                         (1u << NL80211_IFTYPE_AP_VLAN) | (1u << NL80211_IFTYPE_MONITOR)))
        w->regulatory_flags |= REGULATORY_IGNORE_STALE_KICKOFF;
    if (WARN_ON((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) &&
                (w->regulatory_flags & (REGULATORY_CUSTOM_REG | REGULATORY_STRICT_REG |
                                        REGULATORY_COUNTRY_IE_FOLLOW_POWER | REGULATORY_COUNTRY_IE_IGNORE))))
        return -EINVAL;
    if (WARN_ON(w->coalesce && (!w->coalesce->n_rules || !w->coalesce->n_patterns) &&
                (!w->coalesce->pattern_min_len || w->coalesce->pattern_min_len > w->coalesce->pattern_max_len)))
        return -EINVAL;
    if (WARN_ON(w->ap_sme_capa && !(w->flags & WIPHY_FLAG_HAVE_AP_SME))) return -EINVAL;
    if (WARN_ON(w->addresses && !w->n_addresses)) return -EINVAL;
    if (WARN_ON(w->addresses && !is_zero_ether_addr(w->perm_addr) &&
                memcmp(w->perm_addr, w->addresses[0].addr, 6)))
        return -EINVAL;
    if (WARN_ON(w->max_acl_mac_addrs && (!(w->flags & WIPHY_FLAG_HAVE_AP_SME) || !rdev->ops->configure_mac_acl)))
        return -EINVAL;
    if (w->addresses) memcpy(w->perm_addr, w->addresses[0].addr, 6);
    WARN_ON(!w->interface_modes);
    if (w->interface_modes & ~0x0FFEu) {
        WARN_ON(1);
        w->interface_modes &= 0x0FFE;
    }
    if (int err = wiphy_verify_combinations(w)) return err;
    bool have_band = false;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
        ieee80211_supported_band* sband = w->bands[b];
        if (!sband) continue;
        sband->band = static_cast<nl80211_band>(b);
        if (WARN_ON(!sband->n_channels)) return -EINVAL;
        if (WARN_ON(b != NL80211_BAND_60GHZ && !sband->n_bitrates)) return -EINVAL;
        if (b == NL80211_BAND_2GHZ && sband->ht_cap.ht_supported && cfg80211_disable_40mhz_24ghz)
            sband->ht_cap.cap &= static_cast<u16>(~((1u << 1) | (1u << 6)));
        if (WARN_ON(sband->n_bitrates > 32)) return -EINVAL;
        for (int i = 0; i < sband->n_channels; i++) {
            ieee80211_channel* ch = &sband->channels[i];
            ch->band = static_cast<nl80211_band>(b);
            ch->orig_flags = ch->flags;
            ch->orig_mag = 0x7fffffff;
            ch->orig_mpwr = ch->max_power;
        }
        have_band = true;
    }
    if (WARN_ON(!have_band)) return -EINVAL;
    if (WARN_ON(w->wowlan && w->wowlan->n_patterns &&
                (!w->wowlan->pattern_min_len || w->wowlan->pattern_min_len > w->wowlan->pattern_max_len)))
        return -EINVAL;
    ieee80211_set_bitrate_flags(w);
    w->features |= NL80211_FEATURE_SCAN_FLUSH;
    rtnl_lock();
    if (int err = device_add(&w->dev)) {
        rtnl_unlock();
        return err;
    }
    wiphy_regulatory_register(w);
    list_add_rcu(&rdev->list, &cfg80211_rdev_list);
    cfg80211_rdev_list_generation++;
    {
        dentry* dir = debugfs_create_dir(wiphy_name(w), ieee80211_debugfs_dir);
        w->debugfsdir = IS_ERR_OR_NULL(dir) ? nullptr : dir;
    }
    nl80211_notify_wiphy(rdev, 3);
    if (w->regulatory_flags & REGULATORY_CUSTOM_REG) {
        regulatory_request request = {};
        request.wiphy_idx = get_wiphy_idx(w);
        request.initiator = NL80211_REGDOM_SET_BY_DRIVER;
        request.alpha2[0] = '9';
        request.alpha2[1] = '9';
        nl80211_send_reg_change_event(&request);
    }
    w->registered = true;
    rtnl_unlock();
    if (int err = rfkill_register(rdev->rfkill_)) {
        rfkill_destroy(rdev->rfkill_);
        rdev->rfkill_ = nullptr;
        wiphy_unregister(w);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL(wiphy_register);

extern "C" void wiphy_unregister(wiphy* w) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    wait_event(rdev->dev_wait, ({
                   rtnl_lock();
                   int n = rdev->opencount;
                   rtnl_unlock();
                   n == 0;
               }));
    if (rdev->rfkill_) rfkill_unregister(rdev->rfkill_);
    rtnl_lock();
    nl80211_notify_wiphy(rdev, 4);
    w->registered = false;
    WARN_ON(!list_empty(&rdev->wdev_list));
    debugfs_remove_recursive(static_cast<dentry*>(w->debugfsdir));
    w->debugfsdir = nullptr;
    // A netlink socket's release walks the list under RCU.
    list_del_rcu(&rdev->list);
    synchronize_rcu();
    wiphy_regulatory_deregister(w);
    cfg80211_rdev_list_generation++;
    device_del(&w->dev);
    rtnl_unlock();
    flush_work(&rdev->scan_done_wk);
    cancel_work_sync(&rdev->sched_scan_results_wk);
    cancel_work_sync(&rdev->sched_scan_stop_wk);
    flush_work(&rdev->event_work);
    cancel_work_sync(&rdev->conn_work);
    cancel_delayed_work_sync(&rdev->dfs_update_channels_wk);
    flush_work(&rdev->destroy_work);
    cancel_work_sync(&rdev->rfkill_sync);
    // Wake-up triggers end with the registration: the driver hears so.
    if (w->wowlan_config) {
        if (rdev->ops->set_wakeup) rdev->ops->set_wakeup(w, false);
        cfg80211_free_wowlan(w->wowlan_config);
        w->wowlan_config = nullptr;
    }
    cfg80211_free_coalesce(rdev->coalesce);
    rdev->coalesce = nullptr;
}
EXPORT_SYMBOL(wiphy_unregister);

extern "C" void wiphy_free(wiphy* w) { put_device(&w->dev); }
EXPORT_SYMBOL(wiphy_free);

namespace {

long index_show(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, 4096, "%d\n", wiphy_to_rdev(container_of(dev, wiphy, dev))->wiphy_idx);
}
long macaddress_show(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, 4096, "%pM\n", container_of(dev, wiphy, dev)->perm_addr);
}
long address_mask_show(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, 4096, "%pM\n", container_of(dev, wiphy, dev)->addr_mask);
}
long addresses_show(device* dev, device_attr*, char* buf) {
    wiphy* w = container_of(dev, wiphy, dev);
    if (!w->addresses) return scnprintf(buf, 4096, "%pM\n", w->perm_addr);
    long n = 0;
    for (int i = 0; i < w->n_addresses; i++) n += scnprintf(buf + n, 4096 - n, "%pM\n", w->addresses[i].addr);
    return n;
}
long name_show(device* dev, device_attr*, char* buf) {
    return scnprintf(buf, 4096, "%s\n", wiphy_name(container_of(dev, wiphy, dev)));
}

constinit device_attr dev_attr_index = {{"index", 0444}, index_show, nullptr};
constinit device_attr dev_attr_macaddress = {{"macaddress", 0444}, macaddress_show, nullptr};
constinit device_attr dev_attr_address_mask = {{"address_mask", 0444}, address_mask_show, nullptr};
constinit device_attr dev_attr_addresses = {{"addresses", 0444}, addresses_show, nullptr};
constinit device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit attribute* ieee80211_attrs[] = {&dev_attr_index.attr, &dev_attr_macaddress.attr,
                                          &dev_attr_address_mask.attr, &dev_attr_addresses.attr,
                                          &dev_attr_name.attr, nullptr};
constinit const attribute_group ieee80211_group = {nullptr, nullptr, ieee80211_attrs, nullptr};
constinit const attribute_group* ieee80211_groups[] = {&ieee80211_group, nullptr};

}  // namespace

int wiphy_sysfs_init() {
    ieee80211_class.name = "ieee80211";
    ieee80211_class.dev_groups = ieee80211_groups;
    ieee80211_class.dev_release = wiphy_dev_release;
    ieee80211_class.dev_uevent = wiphy_uevent;
    ieee80211_class.namespace_ = wiphy_namespace;
    ieee80211_class.suspend = wiphy_suspend;
    ieee80211_class.resume = wiphy_resume;
    return class_register(&ieee80211_class);
}

void wiphy_sysfs_exit() { class_unregister(&ieee80211_class); }

namespace {

int __init cfg80211_init() {
    if (int err = wiphy_sysfs_init()) return err;
    if (int err = cfg80211_netdev_notifier_init()) return err;
    if (int err = nl80211_init()) return err;
    // Drivers put their per-wiphy files under it; without debugfs they go without.
    ieee80211_debugfs_dir = debugfs_create_dir("ieee80211", nullptr);
    if (int err = regulatory_init()) return err;
    cfg80211_wq = alloc_ordered_workqueue("cfg80211", WQ_MEM_RECLAIM);
    if (!cfg80211_wq) return -ENOMEM;
    return 0;
}

}  // namespace

subsys_initcall(cfg80211_init);
