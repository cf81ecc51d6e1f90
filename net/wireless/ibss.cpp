// Ad-hoc networks: the driver joins or starts the IBSS and reports the
// BSSID it ended in; the core keeps the interface's IBSS state, tells
// user space, and keeps the wireless-extensions settings (channel, ESSID,
// BSSID) of the interface, joining again whenever one of them changes.
#include "ibss.h"

#include "sme.h"
#include "wext-sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// Accepts null, so callers can pass connect_keys or a failed join's copy without checking whether
// keys were given.
void wipe_keys(cfg80211_cached_keys* keys) {
    if (!keys) return;
    memset(keys, 0, sizeof(*keys));
    kfree(keys);
}

}  // namespace

// Runs with wdev->mtx held. A nonzero ssid_len marks the interface as joined or joining. Ownership
// of connkeys passes to the interface on success only; after an error the caller still has to free
// them.
int __cfg80211_join_ibss(cfg80211_rdev* rdev, net_device* dev, cfg80211_ibss_params* params,
                         cfg80211_cached_keys* connkeys) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->ssid_len) return -EALREADY;
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    // Without basic rates from the caller, the band's mandatory ones are used. Bit i stands for
    // entry i of the band's rate table, so if entries 0 to 3 carry the flag the mask is 0xf. With
    // no channel given the mask stays as it was.
    if (!params->basic_rates && params->chandef.chan) {
        ieee80211_supported_band* sband = rdev->wiphy_.bands[params->chandef.chan->band];
        u32 flag = params->chandef.chan->band == NL80211_BAND_5GHZ ? IEEE80211_RATE_MANDATORY_A
                                                                   : IEEE80211_RATE_MANDATORY_B;
        for (int i = 0; sband && i < sband->n_bitrates; i++)
            if (sband->bitrates[i].flags & flag) params->basic_rates |= 1u << i;
    }
    // Keys still present from an earlier join would be lost by the assignment below, so they are
    // freed with a warning.
    if (WARN_ON(wdev->connect_keys)) wipe_keys(wdev->connect_keys);
    wdev->connect_keys = connkeys;
    wdev->ibss_fixed = params->channel_fixed;
    wdev->ibss_dfs_possible = params->userspace_handles_dfs;
    wdev->chandef = params->chandef;
    // Keeps the wireless-extensions settings in step when the join came from another interface.
    // When cfg80211_ibss_wext_join is the caller, params is this very record and nothing changes.
    wdev->wext.ibss.chandef = params->chandef;
    int err = rdev->ops->join_ibss(&rdev->wiphy_, dev, params);
    if (err) {
        // Drops the pointer without freeing, because the caller frees the keys on error; keeping
        // it would lead to a second free in __cfg80211_clear_ibss.
        wdev->connect_keys = nullptr;
        return err;
    }
    // After cfg80211_ibss_wext_siwessid the parameters point at wdev->ssid itself, and memcpy must
    // not be given the same buffer twice.
    if (params->ssid != wdev->ssid) memcpy(wdev->ssid, params->ssid, params->ssid_len);
    // Set after the driver accepted, so a failed join leaves the interface free for another try.
    // Until then __cfg80211_ibss_joined ignores reports.
    wdev->ssid_len = params->ssid_len;
    return 0;
}

// The locked form: RTNL must already be held and wdev->mtx must not be, as it is taken here.
int cfg80211_join_ibss(cfg80211_rdev* rdev, net_device* dev, cfg80211_ibss_params* params,
                       cfg80211_cached_keys* connkeys) {
    wireless_dev* wdev = dev_wdev(dev);
    ASSERT_RTNL();
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_join_ibss(rdev, dev, params, connkeys);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Resets the core's state without asking the driver to leave; the leave path calls it once the
// driver has done so. With nowext true the configured ESSID length survives, which is what lets a
// settings change join again.
void __cfg80211_clear_ibss(net_device* dev, bool nowext) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wipe_keys(wdev->connect_keys);
    wdev->connect_keys = nullptr;
    if (rdev->ops->configure_qos_map) rdev->ops->configure_qos_map(&rdev->wiphy_, dev, nullptr);
    // Removes key indexes 0 to 5 whether or not they were set, so the results are ignored.
    if (rdev->ops->del_key)
        for (int i = 0; i < 6; i++) rdev->ops->del_key(&rdev->wiphy_, dev, static_cast<u8>(i), false, nullptr);
    if (wdev->current_bss) {
        // Undoes both things __cfg80211_ibss_joined took: the hold that keeps the entry in the
        // table, then the reference. The reference goes last because the entry may vanish with it.
        cfg80211_unhold_bss(wdev->current_bss);
        cfg80211_put_bss(wdev->wiphy, &wdev->current_bss->pub);
    }
    wdev->current_bss = nullptr;
    // Zeroing the length is enough to mark the interface as not joined. The bytes in wdev->ssid
    // stay, since the wireless-extensions settings may point at them for the next join.
    wdev->ssid_len = 0;
    memset(&wdev->chandef, 0, sizeof wdev->chandef);
    if (!nowext) wdev->wext.ibss.ssid_len = 0;
}

// Needs wdev->mtx held. Gives -ENOLINK when nothing is joined. If the driver refuses, its error is
// returned and the core's state stays as joined.
int __cfg80211_leave_ibss(cfg80211_rdev* rdev, net_device* dev, bool nowext) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev->ssid_len) return -ENOLINK;
    if (!rdev->ops->leave_ibss) return -EOPNOTSUPP;
    int err = rdev->ops->leave_ibss(&rdev->wiphy_, dev);
    if (err) return err;
    __cfg80211_clear_ibss(dev, nowext);
    return 0;
}

int cfg80211_leave_ibss(cfg80211_rdev* rdev, net_device* dev, bool nowext) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_leave_ibss(rdev, dev, nowext);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Makes the reported BSS the current one. It can run again for the same interface when the
// network's BSSID changes. The BSS must already be in the table, or the report is dropped with a
// warning and the previous current_bss remains.
void __cfg80211_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return;
    // A report may arrive after the interface has left; with no ssid_len there is no network it
    // could belong to.
    if (!wdev->ssid_len) return;
    // The new reference is taken before the old one is dropped, so a report naming the same entry
    // again cannot free it in between. The reference passes to current_bss.
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, channel, bssid, nullptr, 0, WLAN_CAPABILITY_IBSS,
                                         WLAN_CAPABILITY_IBSS);
    if (WARN_ON(!bss)) return;
    if (wdev->current_bss) {
        cfg80211_unhold_bss(wdev->current_bss);
        cfg80211_put_bss(wdev->wiphy, &wdev->current_bss->pub);
    }
    cfg80211_hold_bss(container_of(bss, cfg80211_internal_bss, pub));
    wdev->current_bss = container_of(bss, cfg80211_internal_bss, pub);
    // Keys given at join time waited in connect_keys; they are uploaded now that current_bss is
    // set.
    cfg80211_upload_connect_keys(wdev);
    nl80211_send_ibss_bssid(wiphy_to_rdev(wdev->wiphy), dev, bssid);
    wext_request_data wrqu = {};
    memcpy(wrqu.ap_addr.sa_data, bssid, 6);
    wireless_send_event(dev, WEXT_GIWAP, &wrqu, nullptr);
}

// Queues the report with the caller's allocation flags and changes no interface state itself, so a
// driver can call it where it may not sleep.
extern "C" void cfg80211_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel, gfp_t gfp) {
    if (WARN_ON(!channel)) return;
    cfg80211_queue_ibss_joined(dev, bssid, channel, gfp);
}
EXPORT_SYMBOL(cfg80211_ibss_joined);

// Called with wdev->mtx held after each settings change. It completes missing settings and joins
// if enough is known. The defaults are written into wext.ibss itself and so persist for later
// calls.
int cfg80211_ibss_wext_join(cfg80211_rdev* rdev, wireless_dev* wdev) {
    cfg80211_ibss_params* p = &wdev->wext.ibss;
    if (!p->beacon_interval) p->beacon_interval = 100;
    if (!p->chandef.chan) {
        // Takes the first channel, in band order, that is enabled and allows initiating radiation,
        // as starting a network means beaconing. Bands the device lacks are null and are skipped
        // by the loop condition.
        for (ieee80211_supported_band* sband : rdev->wiphy_.bands) {
            for (int i = 0; sband && !p->chandef.chan && i < sband->n_channels; i++) {
                ieee80211_channel* c = &sband->channels[i];
                if (c->flags & (IEEE80211_CHAN_NO_IR | IEEE80211_CHAN_DISABLED)) continue;
                cfg80211_chandef_create(&p->chandef, c, 0);
            }
            if (p->chandef.chan) break;
        }
        if (!p->chandef.chan) return -EINVAL;
    }
    // Without an ESSID or with the interface down this is success, not failure: the settings are
    // kept for a later join. The channel choice comes earlier, so a device with no usable channel
    // gets -EINVAL even then.
    if (!p->ssid_len || !netif_running(wdev->netdev)) return 0;
    if (wdev->wext.keys) {
        wdev->wext.keys->def = wdev->wext.default_key;
        wdev->wext.keys->defmgmt = wdev->wext.default_mgmt_key;
    }
    // A default key of -1 means none is chosen, and the network is then joined without privacy.
    p->privacy = wdev->wext.default_key != -1;
    cfg80211_cached_keys* ck = nullptr;
    if (wdev->wext.keys) {
        // The join takes ownership of the keys it gets and they are freed on leaving, so it
        // receives a copy while the configured set stays for the next join.
        ck = static_cast<cfg80211_cached_keys*>(kmalloc(sizeof(*ck), GFP_KERNEL));
        if (!ck) return -ENOMEM;
        memcpy(ck, wdev->wext.keys, sizeof(*ck));
        // The byte copy still holds pointers into the original's data; each is turned to the
        // copy's own, so the two can be freed independently.
        for (int i = 0; i < 6; i++) ck->params[i].key = ck->data[i];
    }
    int err = __cfg80211_join_ibss(rdev, wdev->netdev, p, ck);
    if (err) wipe_keys(ck);
    return err;
}

// ---- Wireless extensions of an ad-hoc interface ----

int cfg80211_ibss_wext_siwfreq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    int freq = cfg80211_wext_freq(&wrqu->freq);
    if (freq < 0) return freq;
    ieee80211_channel* chan = nullptr;
    if (freq) {
        chan = ieee80211_get_channel(wdev->wiphy, freq);
        if (!chan || (chan->flags & (IEEE80211_CHAN_NO_IR | IEEE80211_CHAN_DISABLED))) return -EINVAL;
    }
    if (wdev->wext.ibss.chandef.chan == chan) return 0;
    mutex_lock(&wdev->mtx);
    int err = 0;
    // Passing true keeps the ESSID setting; with false its length would be cleared and the join
    // below would return without joining.
    if (wdev->ssid_len) err = __cfg80211_leave_ibss(rdev, dev, true);
    mutex_unlock(&wdev->mtx);
    if (err) return err;
    if (chan) {
        cfg80211_chandef_create(&wdev->wext.ibss.chandef, chan, 0);
        wdev->wext.ibss.channel_fixed = true;
    } else {
        // The join picks one.
        wdev->wext.ibss.chandef.chan = nullptr;
        wdev->wext.ibss.channel_fixed = false;
    }
    mutex_lock(&wdev->mtx);
    err = cfg80211_ibss_wext_join(rdev, wdev);
    mutex_unlock(&wdev->mtx);
    return err;
}

int cfg80211_ibss_wext_giwfreq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    // The channel of the network actually joined wins over the configured one, which may differ
    // when the channel is not fixed.
    ieee80211_channel* chan =
        wdev->current_bss ? wdev->current_bss->pub.channel : wdev->wext.ibss.chandef.chan;
    mutex_unlock(&wdev->mtx);
    if (!chan) return -EINVAL;
    // The value is mantissa times ten to the exponent in Hz: 2412 with exponent 6 is 2412 MHz.
    wrqu->freq.m = chan->center_freq;
    wrqu->freq.e = 6;
    return 0;
}

int cfg80211_ibss_wext_siwessid(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* ssid) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    size_t len = wrqu->data.length;
    // Some callers count the terminating NUL: "test" sent with length 5 becomes 4. One NUL at most
    // is dropped, and that happens before the limit of 32 is checked.
    if (len > 0 && ssid[len - 1] == '\0') len--;
    if (len > 32) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (wdev->ssid_len) err = __cfg80211_leave_ibss(rdev, dev, true);
    mutex_unlock(&wdev->mtx);
    if (err) return err;
    // Done after leaving, because wdev->ssid also holds the name of the running network. An empty
    // ESSID leaves the network and stores length 0, so no new join follows.
    memcpy(wdev->ssid, ssid, len);
    wdev->wext.ibss.ssid = wdev->ssid;
    wdev->wext.ibss.ssid_len = static_cast<u8>(len);
    mutex_lock(&wdev->mtx);
    err = cfg80211_ibss_wext_join(rdev, wdev);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Reports the joined ESSID, else the configured one. With neither, flags stays 0 and length is not
// written. The name is copied without a terminating NUL, so readers must go by length.
int cfg80211_ibss_wext_giwessid(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* ssid) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    wrqu->data.flags = 0;
    mutex_lock(&wdev->mtx);
    if (wdev->ssid_len) {
        wrqu->data.flags = 1;
        wrqu->data.length = wdev->ssid_len;
        memcpy(ssid, wdev->ssid, wdev->ssid_len);
    } else if (wdev->wext.ibss.ssid && wdev->wext.ibss.ssid_len) {
        wrqu->data.flags = 1;
        wrqu->data.length = wdev->wext.ibss.ssid_len;
        memcpy(ssid, wdev->wext.ibss.ssid, wdev->wext.ibss.ssid_len);
    }
    mutex_unlock(&wdev->mtx);
    return 0;
}

int cfg80211_ibss_wext_siwap(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    if (wrqu->ap_addr.sa_family != 1) return -EINVAL;
    const u8* bssid = wrqu->ap_addr.sa_data;
    // All zeros and broadcast both mean no preference, kept as a null pointer. This must precede
    // the validity test, which would refuse either address.
    if (is_zero_ether_addr(bssid) || is_broadcast_ether_addr(bssid)) bssid = nullptr;
    if (bssid && !is_valid_ether_addr(bssid)) return -EINVAL;
    // An unchanged setting returns early, which avoids tearing down a running network just to join
    // it again.
    if (!bssid && !wdev->wext.ibss.bssid) return 0;
    if (bssid && wdev->wext.ibss.bssid && ether_addr_equal(bssid, wdev->wext.ibss.bssid)) return 0;
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (wdev->ssid_len) err = __cfg80211_leave_ibss(rdev, dev, true);
    mutex_unlock(&wdev->mtx);
    if (err) return err;
    if (bssid) {
        // The request's buffer does not outlast the call, so the address is stored in the
        // interface and the setting points there.
        memcpy(wdev->wext.bssid, bssid, 6);
        wdev->wext.ibss.bssid = wdev->wext.bssid;
    } else {
        wdev->wext.ibss.bssid = nullptr;
    }
    mutex_lock(&wdev->mtx);
    err = cfg80211_ibss_wext_join(rdev, wdev);
    mutex_unlock(&wdev->mtx);
    return err;
}

// The BSSID in use comes first, then the requested one; zeros tell the caller that there is
// neither.
int cfg80211_ibss_wext_giwap(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_ADHOC)) return -EINVAL;
    wrqu->ap_addr.sa_family = 1;
    mutex_lock(&wdev->mtx);
    if (wdev->current_bss)
        memcpy(wrqu->ap_addr.sa_data, wdev->current_bss->pub.bssid, 6);
    else if (wdev->wext.ibss.bssid)
        memcpy(wrqu->ap_addr.sa_data, wdev->wext.ibss.bssid, 6);
    else
        memset(wrqu->ap_addr.sa_data, 0, 6);
    mutex_unlock(&wdev->mtx);
    return 0;
}
