// Wireless interfaces: the network-device notifier that follows each
// interface's life, leaving an operation, the driver's event queue, the
// type change, removal of socket-owned interfaces and key validation.
#include "core.h"
#include "ibss.h"
#include "mesh.h"
#include "sme.h"
#include "wext-sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/notifier.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {

// A station or IBSS member in three-address mode cannot be bridged.
constexpr unsigned IFF_DONT_BRIDGE = 0x800;
constexpr u32 WDEV_EVENT_CONNECT_RESULT = 0;
constexpr u32 WDEV_EVENT_ROAMED = 1;
constexpr u32 WDEV_EVENT_DISCONNECTED = 2;
constexpr u32 WDEV_EVENT_IBSS_JOINED = 3;
constexpr u32 WDEV_EVENT_STOPPED = 4;

// The IEs the event carries follow the record in the same allocation.
struct wdev_event {
    list_link list;
    u32 type;
    u8 bssid[6];
    u16 status;  // connect result: the status code; disconnected: the reason
    const u8 *req_ie, *resp_ie;
    size_t req_ie_len, resp_ie_len;
    cfg80211_bss* bss;  // roamed: the new BSS, with the reporter's reference
    ieee80211_channel* channel;  // IBSS joined
};

void queue_event(wireless_dev* wdev, wdev_event* ev) {
    unsigned long flags;
    spin_lock_irqsave(&wdev->event_lock, flags);
    list_add_tail(&ev->list, &wdev->event_list);
    spin_unlock_irqrestore(&wdev->event_lock, flags);
    queue_work(cfg80211_wq, &wiphy_to_rdev(wdev->wiphy)->event_work);
}

void cfg80211_process_wdev_events(wireless_dev* wdev) {
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&wdev->event_lock, flags);
        wdev_event* ev = list_first_entry_or_null(&wdev->event_list, wdev_event, list);
        if (ev) list_del(&ev->list);
        spin_unlock_irqrestore(&wdev->event_lock, flags);
        if (!ev) return;
        mutex_lock(&wdev->mtx);
        switch (ev->type) {
        case WDEV_EVENT_CONNECT_RESULT:
            __cfg80211_connect_result(wdev->netdev, is_zero_ether_addr(ev->bssid) ? nullptr : ev->bssid, ev->req_ie,
                                      ev->req_ie_len, ev->resp_ie, ev->resp_ie_len, ev->status, ev->status == 0,
                                      nullptr);
            break;
        case WDEV_EVENT_ROAMED:
            __cfg80211_roamed(wdev, ev->bss, ev->req_ie, ev->req_ie_len, ev->resp_ie, ev->resp_ie_len);
            break;
        case WDEV_EVENT_DISCONNECTED:
            __cfg80211_disconnected(wdev->netdev, ev->req_ie, ev->req_ie_len, ev->status, true);
            break;
        case WDEV_EVENT_IBSS_JOINED:
            __cfg80211_ibss_joined(wdev->netdev, ev->bssid, ev->channel);
            break;
        case WDEV_EVENT_STOPPED:
            __cfg80211_leave(wiphy_to_rdev(wdev->wiphy), wdev);
            break;
        }
        mutex_unlock(&wdev->mtx);
        kfree(ev);
    }
}

}  // namespace

void cfg80211_process_rdev_events(cfg80211_rdev* rdev) {
    ASSERT_RTNL();
    wireless_dev* wdev;
    list_for_each_entry(wdev, &rdev->wdev_list, list) cfg80211_process_wdev_events(wdev);
}

void cfg80211_event_work(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, event_work);
    rtnl_lock();
    cfg80211_process_rdev_events(rdev);
    rtnl_unlock();
}

extern "C" void cfg80211_stop_iface(wiphy* w, wireless_dev* wdev, gfp_t gfp) {
    (void)w;
    auto* ev = static_cast<wdev_event*>(kzalloc(sizeof(wdev_event), gfp));
    if (!ev) return;
    ev->type = WDEV_EVENT_STOPPED;
    queue_event(wdev, ev);
}
EXPORT_SYMBOL(cfg80211_stop_iface);

namespace {

wdev_event* new_event(u32 type, const u8* a, size_t a_len, const u8* b, size_t b_len, gfp_t gfp) {
    auto* ev = static_cast<wdev_event*>(kzalloc(sizeof(wdev_event) + a_len + b_len, gfp));
    if (!ev) return nullptr;
    ev->type = type;
    u8* data = reinterpret_cast<u8*>(ev + 1);
    if (a_len) {
        memcpy(data, a, a_len);
        ev->req_ie = data;
        ev->req_ie_len = a_len;
    }
    if (b_len) {
        memcpy(data + a_len, b, b_len);
        ev->resp_ie = data + a_len;
        ev->resp_ie_len = b_len;
    }
    return ev;
}

}  // namespace

extern "C" void cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                                        const u8* resp_ie, size_t resp_ie_len, u16 status, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    wdev_event* ev = new_event(WDEV_EVENT_CONNECT_RESULT, req_ie, req_ie_len, resp_ie, resp_ie_len, gfp);
    if (!ev) return;
    if (bssid) memcpy(ev->bssid, bssid, 6);
    ev->status = status;
    queue_event(wdev, ev);
}
EXPORT_SYMBOL(cfg80211_connect_result);

bool cfg80211_queue_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel, gfp_t gfp) {
    wdev_event* ev = new_event(WDEV_EVENT_IBSS_JOINED, nullptr, 0, nullptr, 0, gfp);
    if (!ev) return false;
    memcpy(ev->bssid, bssid, 6);
    ev->channel = channel;
    queue_event(static_cast<wireless_dev*>(dev->ieee80211_ptr), ev);
    return true;
}

bool cfg80211_queue_roamed(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                           const u8* resp_ie, size_t resp_ie_len, gfp_t gfp) {
    wdev_event* ev = new_event(WDEV_EVENT_ROAMED, req_ie, req_ie_len, resp_ie, resp_ie_len, gfp);
    if (!ev) return false;
    ev->bss = bss;
    queue_event(static_cast<wireless_dev*>(dev->ieee80211_ptr), ev);
    return true;
}

extern "C" void cfg80211_disconnected(net_device* dev, u16 reason, const u8* ie, size_t ie_len, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    wdev_event* ev = new_event(WDEV_EVENT_DISCONNECTED, ie, ie_len, nullptr, 0, gfp);
    if (!ev) return;
    ev->status = reason;
    queue_event(wdev, ev);
}
EXPORT_SYMBOL(cfg80211_disconnected);

void __cfg80211_leave(cfg80211_rdev* rdev, wireless_dev* wdev) {
    ASSERT_RTNL();
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        if (wdev->netdev) __cfg80211_stop_ap(rdev, wdev->netdev, true);
        break;
    case NL80211_IFTYPE_MESH_POINT:
        if (wdev->netdev) __cfg80211_leave_mesh(rdev, wdev->netdev);
        break;
    case NL80211_IFTYPE_OCB:
        if (wdev->netdev) __cfg80211_leave_ocb(rdev, wdev->netdev);
        break;
    case NL80211_IFTYPE_ADHOC:
        if (wdev->netdev) __cfg80211_leave_ibss(rdev, wdev->netdev, true);
        break;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        // A scheduled scan on this interface ends with it.
        if (rdev->sched_scan_req && wdev->netdev && rdev->sched_scan_req->dev == wdev->netdev)
            ignore_result(__cfg80211_stop_sched_scan(rdev, false));
        cfg80211_mlme_purge_registrations(wdev);
        kfree(wdev->wext.ie);
        wdev->wext.ie = nullptr;
        wdev->wext.ie_len = 0;
        wdev->wext.connect.auth_type = 5;
        // Leaving: the link is dropped (reason 3) and the core forgets it.
        if (wdev->netdev) {
            cfg80211_disconnect(rdev, wdev->netdev, 3, false);
            if (wdev->current_bss) {
                cfg80211_unhold_bss(wdev->current_bss);
                cfg80211_put_bss(&rdev->wiphy_, &wdev->current_bss->pub);
                wdev->current_bss = nullptr;
            }
            wdev->ssid_len = 0;
        }
        break;
    default:
        break;
    }
}

void cfg80211_leave(cfg80211_rdev* rdev, wireless_dev* wdev) {
    mutex_lock(&wdev->mtx);
    __cfg80211_leave(rdev, wdev);
    mutex_unlock(&wdev->mtx);
}

void cfg80211_update_iface_num(cfg80211_rdev* rdev, nl80211_iftype iftype, int num) {
    ASSERT_RTNL();
    rdev->num_running_ifaces += num;
    if (iftype == NL80211_IFTYPE_MONITOR) rdev->num_running_monitor_ifaces += num;
}

void cfg80211_destroy_ifaces(cfg80211_rdev* rdev) {
    ASSERT_RTNL();
    for (;;) {
        spin_lock_irq(&rdev->destroy_list_lock);
        auto* item = list_first_entry_or_null(&rdev->destroy_list, cfg80211_iface_destroy, list);
        if (item) list_del(&item->list);
        spin_unlock_irq(&rdev->destroy_list_lock);
        if (!item) return;
        wireless_dev *wdev, *tmp;
        list_for_each_entry_safe(wdev, tmp, &rdev->wdev_list, list) {
            if (item->nlportid == wdev->owner_nlportid && rdev->ops->del_virtual_intf)
                rdev->ops->del_virtual_intf(&rdev->wiphy_, wdev);
        }
        kfree(item);
    }
}

void cfg80211_destroy_iface_wk(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, destroy_work);
    rtnl_lock();
    cfg80211_destroy_ifaces(rdev);
    rtnl_unlock();
}

namespace {

void set_dont_bridge(net_device* dev, nl80211_iftype type, bool four_addr) {
    dev->priv_flags &= ~IFF_DONT_BRIDGE;
    if ((type == NL80211_IFTYPE_STATION && !four_addr) || type == NL80211_IFTYPE_ADHOC ||
        type == NL80211_IFTYPE_P2P_CLIENT || type == NL80211_IFTYPE_OCB)
        dev->priv_flags |= IFF_DONT_BRIDGE;
}

}  // namespace

int cfg80211_change_iface(cfg80211_rdev* rdev, net_device* dev, nl80211_iftype ntype, u32* flags,
                          interface_params* params) {
    ASSERT_RTNL();
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nl80211_iftype otype = wdev->iftype;
    if (otype == NL80211_IFTYPE_AP_VLAN) return -EOPNOTSUPP;
    if (ntype == NL80211_IFTYPE_P2P_DEVICE) return -EOPNOTSUPP;
    if (!rdev->ops->change_virtual_intf || !(rdev->wiphy_.interface_modes & (1u << ntype))) return -EOPNOTSUPP;
    if ((dev->priv_flags & IFF_BRIDGE_PORT) &&
        (ntype == NL80211_IFTYPE_ADHOC || ntype == NL80211_IFTYPE_STATION || ntype == NL80211_IFTYPE_P2P_CLIENT))
        return -EBUSY;
    bool running_change = ntype != otype && netif_running(dev);
    if (running_change) {
        wdev->use_4addr = false;
        wdev->mesh_id_up_len = 0;
        mutex_lock(&wdev->mtx);
        if (rdev->ops->configure_qos_map) rdev->ops->configure_qos_map(&rdev->wiphy_, dev, nullptr);
        __cfg80211_leave(rdev, wdev);
        mutex_unlock(&wdev->mtx);
        cfg80211_process_rdev_events(rdev);
    }
    int err = rdev->ops->change_virtual_intf(&rdev->wiphy_, dev, ntype, flags, params);
    if (err) return err;
    WARN_ON(wdev->iftype != ntype);
    if (params && params->use_4addr != -1) wdev->use_4addr = params->use_4addr;
    set_dont_bridge(dev, wdev->iftype, wdev->use_4addr);
    if (running_change) {
        cfg80211_update_iface_num(rdev, ntype, 1);
        cfg80211_update_iface_num(rdev, otype, -1);
    }
    return 0;
}

extern "C" int cfg80211_iter_combinations(wiphy* w, int num_different_channels, u8 radar_detect,
                                          const int iftype_num[NUM_NL80211_IFTYPES],
                                          void (*iter)(const ieee80211_iface_combination* c, void* data),
                                          void* data) {
    u32 region = 0;
    if (radar_detect) {
        const ieee80211_regdomain* regdom = get_cfg80211_regdom();
        if (regdom) region = regdom->dfs_region;
    }
    int num_interfaces = 0;
    u16 used_iftypes = 0;
    for (int i = 0; i < static_cast<int>(NUM_NL80211_IFTYPES); i++) {
        num_interfaces += iftype_num[i];
        if (iftype_num[i] > 0 && !(w->software_iftypes & (1u << i))) used_iftypes |= static_cast<u16>(1u << i);
    }
    for (int i = 0; i < w->n_iface_combinations; i++) {
        const ieee80211_iface_combination* c = &w->iface_combinations[i];
        if (num_interfaces > c->max_interfaces) continue;
        if (num_different_channels > static_cast<int>(c->num_different_channels)) continue;
        // The limits' remaining room, counted down per type.
        auto* limits = static_cast<ieee80211_iface_limit*>(
            kmemdup(c->limits, sizeof(ieee80211_iface_limit) * c->n_limits, GFP_KERNEL));
        if (!limits) return -ENOMEM;
        u16 all_iftypes = 0;
        bool fits = true;
        for (int iftype = 0; iftype < static_cast<int>(NUM_NL80211_IFTYPES) && fits; iftype++) {
            if (w->software_iftypes & (1u << iftype)) continue;
            for (int j = 0; j < c->n_limits; j++) {
                all_iftypes |= limits[j].types;
                if (!(limits[j].types & (1u << iftype))) continue;
                if (limits[j].max < iftype_num[iftype]) {
                    fits = false;
                    break;
                }
                limits[j].max = static_cast<u16>(limits[j].max - iftype_num[iftype]);
            }
        }
        if (fits && (radar_detect & ~c->radar_detect_widths)) fits = false;
        if (fits && radar_detect && c->radar_detect_regions && !(c->radar_detect_regions & (1u << region))) fits = false;
        if (fits && (used_iftypes & ~all_iftypes)) fits = false;
        if (fits) iter(c, data);
        kfree(limits);
    }
    return 0;
}
EXPORT_SYMBOL(cfg80211_iter_combinations);

namespace {

// Counts the combinations that fit.
void cfg80211_iter_sum_ifcombs(const ieee80211_iface_combination*, void* data) { (*static_cast<int*>(data))++; }

}  // namespace

extern "C" int cfg80211_check_combinations(wiphy* w, int num_different_channels, u8 radar_detect,
                                           const int iftype_num[NUM_NL80211_IFTYPES]) {
    int num = 0;
    int err = cfg80211_iter_combinations(w, num_different_channels, radar_detect, iftype_num,
                                         cfg80211_iter_sum_ifcombs, &num);
    if (err) return err;
    return num ? 0 : -EBUSY;
}
EXPORT_SYMBOL(cfg80211_check_combinations);

bool cfg80211_supported_cipher_suite(wiphy* w, u32 cipher) {
    for (int i = 0; i < w->n_cipher_suites; i++)
        if (w->cipher_suites[i] == cipher) return true;
    return false;
}

int cfg80211_validate_beacon_int(cfg80211_rdev* rdev, u32 beacon_int) {
    if (!beacon_int) return -EINVAL;
    wireless_dev* wdev;
    list_for_each_entry(wdev, &rdev->wdev_list, list) {
        if (wdev->beacon_interval && static_cast<u32>(wdev->beacon_interval) != beacon_int) return -EINVAL;
    }
    return 0;
}

int cfg80211_validate_key_settings(cfg80211_rdev* rdev, key_params* params, int key_idx, bool pairwise,
                                   const u8* mac_addr) {
    if (key_idx < 0 || key_idx > 5) return -EINVAL;
    if (!pairwise && mac_addr && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) return -EINVAL;
    if (pairwise && !mac_addr) return -EINVAL;
    switch (params->cipher) {
    case WLAN_CIPHER_SUITE_TKIP:
    case WLAN_CIPHER_SUITE_CCMP:
    case WLAN_CIPHER_SUITE_CCMP_256:
    case WLAN_CIPHER_SUITE_GCMP:
    case WLAN_CIPHER_SUITE_GCMP_256:
        if (pairwise && key_idx) return -EINVAL;
        break;
    case WLAN_CIPHER_SUITE_AES_CMAC:
    case WLAN_CIPHER_SUITE_BIP_CMAC_256:
    case WLAN_CIPHER_SUITE_BIP_GMAC_128:
    case WLAN_CIPHER_SUITE_BIP_GMAC_256:
        if (pairwise) return -EINVAL;
        break;
    default:
        break;
    }
    struct cipher_len {
        u32 cipher;
        int len;
    };
    static constexpr cipher_len lens[] = {
        {WLAN_CIPHER_SUITE_WEP40, 5},          {WLAN_CIPHER_SUITE_TKIP, 32},
        {WLAN_CIPHER_SUITE_CCMP, 16},          {WLAN_CIPHER_SUITE_WEP104, 13},
        {WLAN_CIPHER_SUITE_AES_CMAC, 16},      {WLAN_CIPHER_SUITE_GCMP, 16},
        {WLAN_CIPHER_SUITE_GCMP_256, 32},      {WLAN_CIPHER_SUITE_CCMP_256, 32},
        {WLAN_CIPHER_SUITE_BIP_GMAC_128, 16},  {WLAN_CIPHER_SUITE_BIP_GMAC_256, 32},
        {WLAN_CIPHER_SUITE_BIP_CMAC_256, 32},
    };
    bool known = false;
    for (const cipher_len& c : lens) {
        if (c.cipher != params->cipher) continue;
        known = true;
        if (params->key_len != c.len) return -EINVAL;
    }
    if (params->seq) {
        if (params->cipher == WLAN_CIPHER_SUITE_WEP40 || params->cipher == WLAN_CIPHER_SUITE_WEP104) return -EINVAL;
        if (known && params->seq_len != 6) return -EINVAL;
    }
    if (!cfg80211_supported_cipher_suite(&rdev->wiphy_, params->cipher)) return -EINVAL;
    return 0;
}

// What every wireless device gets as it is added to its wiphy's list.
void cfg80211_init_wdev(cfg80211_rdev* rdev, wireless_dev* wdev) {
    mutex_init(&wdev->mtx);
    INIT_LIST_HEAD(&wdev->event_list);
    spin_lock_init(&wdev->event_lock);
    INIT_LIST_HEAD(&wdev->mgmt_registrations);
    spin_lock_init(&wdev->mgmt_registrations_lock);
    wdev->identifier = ++rdev->wdev_id;
    list_add_rcu(&wdev->list, &rdev->wdev_list);
    rdev->devlist_generation++;
}

void cfg80211_stop_p2p_device(cfg80211_rdev* rdev, wireless_dev* wdev) {
    ASSERT_RTNL();
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_P2P_DEVICE)) return;
    if (!wdev->p2p_started) return;
    rdev->ops->p2p_device_stop(&rdev->wiphy_, wdev);
    wdev->p2p_started = false;
    rdev->opencount--;
    if (rdev->scan_req && rdev->scan_req->wdev == wdev) {
        if (WARN_ON(!rdev->scan_req->notified)) rdev->scan_req->aborted = true;
        ___cfg80211_scan_done(rdev, false);
    }
}
EXPORT_SYMBOL(cfg80211_stop_p2p_device);

// A wireless device without a network device (a P2P device) leaves its
// wiphy: drivers call this from their removal of it.
extern "C" void cfg80211_unregister_wdev(wireless_dev* wdev) {
    ASSERT_RTNL();
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->netdev)) return;
    list_del_rcu(&wdev->list);
    rdev->devlist_generation++;
    cfg80211_mlme_purge_registrations(wdev);
    if (wdev->iftype == NL80211_IFTYPE_P2P_DEVICE) cfg80211_stop_p2p_device(rdev, wdev);
    synchronize_rcu();
}
EXPORT_SYMBOL(cfg80211_unregister_wdev);

extern "C" void cfg80211_shutdown_all_interfaces(wiphy* w) {
    ASSERT_RTNL();
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    wireless_dev* wdev;
    list_for_each_entry(wdev, &rdev->wdev_list, list) {
        if (wdev->netdev) dev_close(wdev->netdev);
        else if (wdev->iftype == NL80211_IFTYPE_P2P_DEVICE) cfg80211_stop_p2p_device(rdev, wdev);
    }
}
EXPORT_SYMBOL(cfg80211_shutdown_all_interfaces);

namespace {

// The type every wireless network device shows (DEVTYPE=wlan).
const device_type wiphy_type = {.name = "wlan"};

int cfg80211_netdev_notifier_call(notifier*, unsigned long state, void* ptr) {
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!wdev) return NOTIFY_DONE;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    WARN_ON(wdev->iftype == NL80211_IFTYPE_UNSPECIFIED);
    switch (state) {
    case NETDEV_POST_INIT:
        dev->dev.type = &wiphy_type;
        break;
    case NETDEV_REGISTER:
        cfg80211_init_wdev(rdev, wdev);
        dev->features |= NETIF_F_NETNS_LOCAL;
        if (sysfs_create_link(&dev->dev.kobj, &rdev->wiphy_.dev.kobj, "phy80211"))
            pr_err("cfg80211: failed to add phy80211 symlink to netdev!\n");
        wdev->netdev = dev;
        wdev->wext.default_key = -1;
        wdev->wext.default_mgmt_key = -1;
        wdev->wext.connect.auth_type = 5;
        wdev->ps = rdev->wiphy_.flags & WIPHY_FLAG_PS_ON_BY_DEFAULT;
        wdev->ps_timeout = -1;
        if ((wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT ||
             wdev->iftype == NL80211_IFTYPE_ADHOC) &&
            !wdev->use_4addr)
            dev->priv_flags |= IFF_DONT_BRIDGE;
        break;
    case NETDEV_UP:
        cfg80211_update_iface_num(rdev, wdev->iftype, 1);
        rdev->opencount++;
        if ((wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) &&
            rdev->ops->set_power_mgmt &&
            rdev->ops->set_power_mgmt(&rdev->wiphy_, dev, wdev->ps, wdev->ps_timeout))
            wdev->ps = false;
        // Settings made through wireless extensions while down take effect.
        if (wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_ADHOC) {
            mutex_lock(&wdev->mtx);
            if (wdev->iftype == NL80211_IFTYPE_STATION)
                cfg80211_mgd_wext_connect(rdev, wdev);
            else
                cfg80211_ibss_wext_join(rdev, wdev);
            mutex_unlock(&wdev->mtx);
        }
        break;
    case NETDEV_GOING_DOWN:
        mutex_lock(&wdev->mtx);
        __cfg80211_leave(rdev, wdev);
        mutex_unlock(&wdev->mtx);
        break;
    case NETDEV_DOWN:
        cfg80211_update_iface_num(rdev, wdev->iftype, -1);
        if (rdev->scan_req && rdev->scan_req->wdev == wdev) {
            if (WARN_ON(!rdev->scan_req->notified)) rdev->scan_req->aborted = true;
            ___cfg80211_scan_done(rdev, false);
        }
        if (WARN_ON(rdev->sched_scan_req && rdev->sched_scan_req->dev == dev))
            ignore_result(__cfg80211_stop_sched_scan(rdev, false));
        rdev->opencount--;
        wake_up(&rdev->dev_wait);
        break;
    case NETDEV_UNREGISTER:
        // A repeated event finds the link reinitialised and only drains.
        if (!list_empty(&wdev->list)) {
            sysfs_remove_link(&dev->dev.kobj, "phy80211");
            list_del_rcu(&wdev->list);
            rdev->devlist_generation++;
            cfg80211_mlme_purge_registrations(wdev);
        }
        synchronize_rcu();
        INIT_LIST_HEAD(&wdev->list);
        if (wdev->wext.keys) {
            memset(wdev->wext.keys, 0, sizeof(*wdev->wext.keys));
            kfree(wdev->wext.keys);
            wdev->wext.keys = nullptr;
        }
        kfree(wdev->wext.ie);
        wdev->wext.ie = nullptr;
        wdev->wext.ie_len = 0;
        cfg80211_process_wdev_events(wdev);
        // Leaving dropped it; an event just drained may not have.
        if (WARN_ON(wdev->current_bss)) {
            cfg80211_unhold_bss(wdev->current_bss);
            cfg80211_put_bss(wdev->wiphy, &wdev->current_bss->pub);
            wdev->current_bss = nullptr;
        }
        break;
    case NETDEV_PRE_UP:
        if (!(rdev->wiphy_.interface_modes & (1u << wdev->iftype))) return notifier_from_errno(-EOPNOTSUPP);
        if (rfkill_blocked(rdev->rfkill_)) return notifier_from_errno(-ERFKILL);
        break;
    default:
        return NOTIFY_DONE;
    }
    return NOTIFY_OK;
}

notifier cfg80211_netdev_notifier = {cfg80211_netdev_notifier_call, nullptr, 0};

}  // namespace

int cfg80211_netdev_notifier_init() { return register_netdevice_notifier(&cfg80211_netdev_notifier); }
