// A station through wireless extensions: channel, ESSID and BSSID collect
// into stored connect settings, and each change starts the connection
// again; the keys are kept per interface, handed to the driver while
// associated and carried into the next connection.
#include "wext-sme.h"

#include "ibss.h"
#include "mesh.h"
#include "sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/kernel.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// Accepts null, since the failure path of cfg80211_mgd_wext_connect calls it even when no key set
// was stored and ck is still null.
void wipe_keys(cfg80211_cached_keys* keys) {
    if (!keys) return;
    memset(keys, 0, sizeof(*keys));
    kfree(keys);
}

// A new channel or BSSID ends the connection and starts the next one to
// the same ESSID, which the disconnection would otherwise forget.
int reconnect_prepare(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    // The length has to be read before cfg80211_disconnect. It is put back whether or not that
    // call fails, so a refused disconnection leaves the stored ESSID usable too.
    size_t ssid_len = wdev->wext.connect.ssid_len;
    int err = cfg80211_disconnect(rdev, dev, 3, false);
    wdev->wext.connect.ssid_len = ssid_len;
    return err;
}

}  // namespace

// Turns the stored settings into one connection attempt. The set handlers change one setting each
// and end here with wdev->mtx held. An interface that is down or has no ESSID yet is not an error:
// the result is 0 and the settings stay stored for a later call.
int cfg80211_mgd_wext_connect(cfg80211_rdev* rdev, wireless_dev* wdev) {
    ASSERT_RTNL();
    if (!netif_running(wdev->netdev)) return 0;
    wdev->wext.connect.ie = wdev->wext.ie;
    wdev->wext.connect.ie_len = wdev->wext.ie_len;
    wdev->wext.connect.bg_scan_period = -1;
    // A stored key set alone does not ask for privacy; a default key must be chosen as well. The
    // two default indexes are kept outside the set and have to be copied in here before the set is
    // duplicated below.
    if (wdev->wext.keys) {
        wdev->wext.keys->def = wdev->wext.default_key;
        wdev->wext.keys->defmgmt = wdev->wext.default_mgmt_key;
        if (wdev->wext.default_key != -1) wdev->wext.connect.privacy = true;
    }
    if (!wdev->wext.connect.ssid_len) return 0;
    // The attempt gets its own copy, so later key changes on the interface do not alter the keys
    // of a connection being made. It stays null when no set was stored.
    cfg80211_cached_keys* ck = nullptr;
    if (wdev->wext.keys) {
        ck = static_cast<cfg80211_cached_keys*>(kmalloc(sizeof(*ck), GFP_KERNEL));
        if (!ck) return -ENOMEM;
        memcpy(ck, wdev->wext.keys, sizeof(*ck));
        // After the memcpy the key pointers still point into the stored set. Each of the six slots
        // is redirected to the copy's own bytes, otherwise the copy would depend on the lifetime
        // of wext.keys.
        for (int i = 0; i < 6; i++) ck->params[i].key = ck->data[i];
    }
    // The earlier BSSID is passed on only while marked valid; siwessid clears the mark because the
    // next network may be a different one.
    const u8* prev_bssid = wdev->wext.prev_bssid_valid ? wdev->wext.prev_bssid : nullptr;
    int err = cfg80211_connect(rdev, wdev->netdev, &wdev->wext.connect, ck, prev_bssid);
    // The copy is released here only on failure. After success it belongs to the connection and
    // must not be touched here.
    if (err) wipe_keys(ck);
    return err;
}

// Stores the wanted channel, then either reconnects or, with no ESSID set, tunes the monitor
// channel. A frequency of 0 leaves chan null, which removes the fixed channel; a negative one is
// an error passed back unchanged.
int cfg80211_mgd_wext_siwfreq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    int freq = cfg80211_wext_freq(&wrqu->freq);
    if (freq < 0) return freq;
    ieee80211_channel* chan = nullptr;
    if (freq) {
        chan = ieee80211_get_channel(wdev->wiphy, freq);
        if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
    }
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (wdev->conn || wdev->current_bss) {
        // Asking for the channel already stored must not drop a working connection, so it succeeds
        // without doing anything. Two nulls match as well.
        if (wdev->wext.connect.channel == chan) goto out;
        err = reconnect_prepare(rdev, dev);
        if (err) goto out;
    }
    // Stored only after the disconnection succeeded; on failure the earlier channel remains in the
    // settings.
    wdev->wext.connect.channel = chan;
    if (chan && !wdev->wext.connect.ssid_len) {
        // No network to join yet: the channel is the wiphy's monitors'
        // (20 MHz without HT).
        cfg80211_chan_def chandef;
        cfg80211_chandef_create(&chandef, chan, 0);
        err = cfg80211_set_monitor_channel(rdev, &chandef);
    } else {
        err = cfg80211_mgd_wext_connect(rdev, wdev);
    }
out:
    mutex_unlock(&wdev->mtx);
    return err;
}

// Reports the channel of the current BSS when associated, otherwise the one asked for. With
// neither there is nothing to report and the result is -EINVAL.
int cfg80211_mgd_wext_giwfreq(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    ieee80211_channel* chan = wdev->current_bss ? wdev->current_bss->pub.channel : wdev->wext.connect.channel;
    mutex_unlock(&wdev->mtx);
    if (!chan) return -EINVAL;
    // The value is m times ten to the power e, in Hz: a center_freq of 2412 MHz gives m = 2412 and
    // e = 6.
    wrqu->freq.m = chan->center_freq;
    wrqu->freq.e = 6;
    return 0;
}

// Changes the network. An empty ESSID, or data.flags of 0, only disconnects: the length becomes 0
// and the final connect call returns 0 without starting anything.
int cfg80211_mgd_wext_siwessid(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* ssid) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    size_t len = wrqu->data.length;
    if (!wrqu->data.flags) len = 0;
    // Some callers count the terminating zero. "home" sent with length 5 becomes 4. This comes
    // before the limit check, so 32 characters plus a terminator still pass.
    if (len > 0 && ssid[len - 1] == '\0') len--;
    if (len > 32) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (wdev->conn || wdev->current_bss) {
        // The same ESSID again keeps the connection. A length of 0 never takes this shortcut, so
        // clearing the ESSID does disconnect.
        if (len && wdev->wext.connect.ssid_len == len && !memcmp(wdev->wext.ssid, ssid, len)) goto out;
        // Disconnects directly rather than through reconnect_prepare, because the old ESSID length
        // is about to be replaced and need not survive.
        err = cfg80211_disconnect(rdev, dev, 3, false);
        if (err) goto out;
    }
    wdev->wext.prev_bssid_valid = false;
    // The settings point at the interface's own buffer, since the request's buffer is not kept
    // after the call.
    wdev->wext.connect.ssid = wdev->wext.ssid;
    memcpy(wdev->wext.ssid, ssid, len);
    wdev->wext.connect.ssid_len = len;
    wdev->wext.connect.crypto.control_port = false;
    wdev->wext.connect.crypto.control_port_ethertype = 0x888E;
    err = cfg80211_mgd_wext_connect(rdev, wdev);
out:
    mutex_unlock(&wdev->mtx);
    return err;
}

// Reads the ESSID from the current BSS's elements when associated, otherwise from the stored
// settings. A result of 0 with data.flags still 0 means that no ESSID was found.
int cfg80211_mgd_wext_giwessid(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* ssid) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    wrqu->data.flags = 0;
    mutex_lock(&wdev->mtx);
    if (wdev->current_bss) {
        // The elements may be replaced at any time, so the lookup and the copy both stay inside
        // the RCU read section; ie must not be used after the unlock.
        rcu_read_lock();
        const cfg80211_bss_ies* ies = rcu_dereference(wdev->current_bss->pub.ies);
        const u8* ie = ies ? cfg80211_find_ie(0, ies->data, ies->len) : nullptr;
        if (ie) {
            wrqu->data.flags = 1;
            // Byte 1 of an element is its length and the body starts at byte 2. The length came
            // over the air, so it is cut to the 32-byte maximum: 40 would be copied as 32.
            wrqu->data.length = ie[1] > 32 ? 32 : ie[1];
            memcpy(ssid, ie + 2, wrqu->data.length);
        }
        rcu_read_unlock();
    } else if (wdev->wext.connect.ssid && wdev->wext.connect.ssid_len) {
        wrqu->data.flags = 1;
        wrqu->data.length = static_cast<u16>(wdev->wext.connect.ssid_len);
        memcpy(ssid, wdev->wext.connect.ssid, wrqu->data.length);
    }
    mutex_unlock(&wdev->mtx);
    return 0;
}

// Pins the station to one access point, or releases it. The all-zero and broadcast addresses both
// become null, meaning any access point.
int cfg80211_mgd_wext_siwap(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    if (wrqu->ap_addr.sa_family != 1) return -EINVAL;
    const u8* bssid = wrqu->ap_addr.sa_data;
    if (is_zero_ether_addr(bssid) || is_broadcast_ether_addr(bssid)) bssid = nullptr;
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (wdev->conn || wdev->current_bss) {
        // Nothing changes when no BSSID was set and none is wanted, or when both are the same
        // address; the connection is then left alone.
        if (!bssid && !wdev->wext.connect.bssid) goto out;
        if (bssid && wdev->wext.connect.bssid && ether_addr_equal(bssid, wdev->wext.connect.bssid)) goto out;
        err = reconnect_prepare(rdev, dev);
        if (err) goto out;
    }
    if (bssid) {
        // The address is copied because bssid points into the request. connect.bssid is either
        // null or points at wext.bssid, never at the caller's memory.
        memcpy(wdev->wext.bssid, bssid, 6);
        wdev->wext.connect.bssid = wdev->wext.bssid;
    } else {
        wdev->wext.connect.bssid = nullptr;
    }
    err = cfg80211_mgd_wext_connect(rdev, wdev);
out:
    mutex_unlock(&wdev->mtx);
    return err;
}

// Reports the BSSID in use, not the one asked for by siwap. Without an association the address is
// all zeros and the call still succeeds.
int cfg80211_mgd_wext_giwap(net_device* dev, iw_request_info*, wext_request_data* wrqu, char*) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_STATION)) return -EINVAL;
    wrqu->ap_addr.sa_family = 1;
    mutex_lock(&wdev->mtx);
    if (wdev->current_bss)
        memcpy(wrqu->ap_addr.sa_data, wdev->current_bss->pub.bssid, 6);
    else
        memset(wrqu->ap_addr.sa_data, 0, 6);
    mutex_unlock(&wdev->mtx);
    return 0;
}

// ---- Keys ----

namespace {

bool key_iftype(const wireless_dev* wdev) {
    return wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_ADHOC;
}

// Interface lock held.
int __cfg80211_set_encryption(cfg80211_rdev* rdev, net_device* dev, bool pairwise, const u8* addr, bool remove,
                              bool tx_key, int idx, key_params* params) {
    wireless_dev* wdev = dev_wdev(dev);
    if (pairwise && !addr) return -EINVAL;
    // The set is created on first use and stays with the interface between connections. Slots
    // start zeroed, and a cipher of 0 marks an empty slot, which giwencode reports as disabled.
    if (!wdev->wext.keys) {
        wdev->wext.keys = static_cast<cfg80211_cached_keys*>(kzalloc(sizeof(cfg80211_cached_keys), GFP_KERNEL));
        if (!wdev->wext.keys) return -ENOMEM;
        for (int i = 0; i < 6; i++) wdev->wext.keys->params[i].key = wdev->wext.keys->data[i];
    }
    if (!key_iftype(wdev)) return -EOPNOTSUPP;
    // Slots 0 to 3 hold ordinary keys, 4 and 5 the AES-CMAC management keys. The latter are
    // accepted only while associated and only if the driver can choose a default among them.
    if (params->cipher == WLAN_CIPHER_SUITE_AES_CMAC) {
        if (!wdev->current_bss) return -ENOLINK;
        if (!rdev->ops->choose_default_mgmt_key) return -EOPNOTSUPP;
        if (idx < 4 || idx > 5) return -EINVAL;
    } else if (idx < 0 || idx > 3) {
        return -EINVAL;
    }
    cfg80211_cached_keys* keys = wdev->wext.keys;
    // An ad-hoc network's privacy changes with its default WEP key: the
    // interface leaves the IBSS and joins it again with the new setting.
    bool rejoin = false;
    auto leave = [&] {
        __cfg80211_leave_ibss(rdev, dev, true);
        rejoin = true;
    };
    if (remove) {
        int err = 0;
        // Without an association the driver is not called and only the stored state changes.
        if (wdev->current_bss) {
            if (wdev->iftype == NL80211_IFTYPE_ADHOC && idx == wdev->wext.default_key) leave();
            if (!addr && pairwise) err = -ENOENT;
            else if (addr && !pairwise && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) err = -ENOENT;
            else err = rdev->ops->del_key(&rdev->wiphy_, dev, static_cast<u8>(idx), pairwise, addr);
        }
        wdev->wext.connect.privacy = false;
        // A key that was never there is gone all the same.
        if (err == -ENOENT) err = 0;
        // If the driver refuses the removal, the stored key and the default indexes stay as they
        // were. A key for one address has no stored slot, so nothing is cleared for it.
        if (!err) {
            if (!addr) {
                memset(keys->data[idx], 0, sizeof keys->data[idx]);
                keys->params[idx].key_len = 0;
                keys->params[idx].cipher = 0;
            }
            if (idx == wdev->wext.default_key)
                wdev->wext.default_key = -1;
            else if (idx == wdev->wext.default_mgmt_key)
                wdev->wext.default_mgmt_key = -1;
            if (rejoin) err = cfg80211_ibss_wext_join(rdev, wdev);
        }
        return err;
    }
    // A key bound to one address never becomes the default, whatever the caller asked.
    if (addr) tx_key = false;
    if (cfg80211_validate_key_settings(rdev, params, idx, pairwise, addr)) return -EINVAL;
    if (params->key_len > 32) return -EINVAL;
    // The driver is asked before anything is stored, so a key it rejects does not reach the set
    // used by the next connection.
    if (wdev->current_bss) {
        if (int err = rdev->ops->add_key(&rdev->wiphy_, dev, static_cast<u8>(idx), pairwise, addr, params))
            return err;
    }
    if (!addr) {
        // The stored key keeps its own bytes; the request's buffer (and its
        // receive sequence) end with the request.
        keys->params[idx].cipher = params->cipher;
        keys->params[idx].key_len = params->key_len;
        keys->params[idx].seq = nullptr;
        keys->params[idx].seq_len = 0;
        memcpy(keys->data[idx], params->key, static_cast<size_t>(params->key_len));
        keys->params[idx].key = keys->data[idx];
    }
    bool wep = params->cipher == WLAN_CIPHER_SUITE_WEP40 || params->cipher == WLAN_CIPHER_SUITE_WEP104;
    // The first WEP key without an address becomes the default even if not asked for. With
    // default_key at -1, setting slot 2 makes it 2; a later slot 1 without tx_key leaves it at 2.
    if (wep && (tx_key || (!addr && wdev->wext.default_key == -1))) {
        if (wdev->current_bss) {
            if (wdev->iftype == NL80211_IFTYPE_ADHOC && wdev->wext.default_key == -1) leave();
            if (int err = rdev->ops->set_default_key(&rdev->wiphy_, dev, static_cast<u8>(idx), true, true))
                return err;
        }
        // Updated only after the driver accepted the change. The rejoin has to follow, so that it
        // sees the new default.
        wdev->wext.default_key = static_cast<s8>(idx);
        return rejoin ? cfg80211_ibss_wext_join(rdev, wdev) : 0;
    }
    // Management keys follow the same rule with their own index: the first one, or one marked
    // tx_key, becomes the default.
    if (params->cipher == WLAN_CIPHER_SUITE_AES_CMAC &&
        (tx_key || (!addr && wdev->wext.default_mgmt_key == -1))) {
        if (wdev->current_bss)
            if (int err = rdev->ops->choose_default_mgmt_key(&rdev->wiphy_, dev, static_cast<u8>(idx)))
                return err;
        wdev->wext.default_mgmt_key = static_cast<s8>(idx);
    }
    return 0;
}

// Takes the interface lock around the whole change, so the driver, the stored set and the default
// indexes move together. Callers must not hold wdev->mtx already.
int set_encryption(net_device* dev, bool pairwise, const u8* addr, bool remove, bool tx_key, int idx,
                   key_params* params) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_set_encryption(wiphy_to_rdev(wdev->wiphy), dev, pairwise, addr, remove, tx_key, idx, params);
    mutex_unlock(&wdev->mtx);
    return err;
}

// These three operations are called without a further check, so both set handlers test for them
// first. choose_default_mgmt_key is left out because it is tested where it is needed.
bool key_ops(cfg80211_rdev* rdev) { return rdev->ops->del_key && rdev->ops->add_key && rdev->ops->set_default_key; }

}  // namespace

// Sets or removes a WEP key, or only picks the default one. The index in the flags counts from 1,
// so 3 means slot 2; 0 means the current default, or slot 0 if there is none.
int cfg80211_wext_siwencode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* keybuf) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_point* erq = &wrqu->data;
    if (!key_iftype(wdev)) return -EOPNOTSUPP;
    if (!key_ops(rdev)) return -EOPNOTSUPP;
    int idx = erq->flags & IW_ENCODE_INDEX;
    if (idx == 0) {
        idx = wdev->wext.default_key;
        if (idx < 0) idx = 0;
    } else if (idx < 1 || idx > 4) {
        return -EINVAL;
    } else {
        idx--;
    }
    bool remove = erq->flags & IW_ENCODE_DISABLED;
    // No key bytes and no removal means the caller only selects which key to send with.
    if (!remove && erq->length == 0) {
        mutex_lock(&wdev->mtx);
        int err = 0;
        if (wdev->current_bss) err = rdev->ops->set_default_key(&rdev->wiphy_, dev, static_cast<u8>(idx), true, true);
        if (!err) wdev->wext.default_key = static_cast<s8>(idx);
        mutex_unlock(&wdev->mtx);
        return err;
    }
    key_params params = {};
    params.key = reinterpret_cast<const u8*>(keybuf);
    params.key_len = erq->length;
    // The cipher follows from the length alone: 5 bytes is WEP40, 13 is WEP104. Other lengths are
    // accepted only for a removal, which needs no key bytes and leaves the cipher at 0.
    if (erq->length == 5)
        params.cipher = WLAN_CIPHER_SUITE_WEP40;
    else if (erq->length == 13)
        params.cipher = WLAN_CIPHER_SUITE_WEP104;
    else if (!remove)
        return -EINVAL;
    return set_encryption(dev, false, nullptr, remove, wdev->wext.default_key == -1, idx, &params);
}

// Translates the extended request, which names an algorithm and may carry an address and a receive
// sequence, into one set_encryption call.
int cfg80211_wext_siwencodeext(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* extra) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wext_point* erq = &wrqu->data;
    if (!key_iftype(wdev)) return -EOPNOTSUPP;
    if (!key_ops(rdev)) return -EOPNOTSUPP;
    wext_encode_ext ext;
    // Copied into a local structure because a char buffer need not be aligned for direct access to
    // its fields.
    memcpy(&ext, extra, sizeof ext);
    u32 ext_flags = ext.ext_flags;
    u16 alg = ext.alg, key_len = ext.key_len;
    const u8* addr = reinterpret_cast<const u8*>(extra + offsetof(wext_encode_ext, addr.sa_data));
    bool remove = false;
    u32 cipher;
    switch (alg) {
    case 0:
        remove = true;
        cipher = 0;
        break;
    case 1:
        if (key_len == 5) cipher = WLAN_CIPHER_SUITE_WEP40;
        else if (key_len == 13) cipher = WLAN_CIPHER_SUITE_WEP104;
        else return -EINVAL;
        break;
    case 2:
        cipher = WLAN_CIPHER_SUITE_TKIP;
        break;
    case 3:
        cipher = WLAN_CIPHER_SUITE_CCMP;
        break;
    case 5:
        cipher = WLAN_CIPHER_SUITE_AES_CMAC;
        break;
    default:
        return -EOPNOTSUPP;
    }
    // Unlike algorithm 0, this flag removes a key while keeping its cipher, so the index is still
    // read by that cipher's rules.
    if (erq->flags & IW_ENCODE_DISABLED) remove = true;
    int idx = erq->flags & IW_ENCODE_INDEX;
    if (cipher == WLAN_CIPHER_SUITE_AES_CMAC) {
        if (idx < 4 || idx > 5) {
            idx = wdev->wext.default_mgmt_key;
            if (idx < 0) return -EINVAL;
        } else {
            idx--;
        }
    } else {
        // An index outside 1 to 4 falls back to the default key. If there is none the request
        // fails, where siwencode would use slot 0.
        if (idx < 1 || idx > 4) {
            idx = wdev->wext.default_key;
            if (idx < 0) return -EINVAL;
        } else {
            idx--;
        }
    }
    // Broadcast means no particular peer, so the key goes by slot. Such a request needs the group
    // flag: without it the key counts as pairwise, and a pairwise key with no address gets
    // -EINVAL.
    if (is_broadcast_ether_addr(addr)) addr = nullptr;
    key_params params = {};
    params.key = reinterpret_cast<const u8*>(extra + sizeof(wext_encode_ext));
    params.key_len = key_len;
    params.cipher = cipher;
    // The sequence points into the request and serves only this call; set_encryption does not keep
    // the pointer in the stored slot.
    if (ext_flags & IW_ENCODE_EXT_RX_SEQ_VALID) {
        params.seq = reinterpret_cast<const u8*>(extra + offsetof(wext_encode_ext, rx_seq));
        params.seq_len = 6;
    }
    return set_encryption(dev, !(ext_flags & IW_ENCODE_EXT_GROUP_KEY), addr, remove,
                          ext_flags & IW_ENCODE_EXT_SET_TX_KEY, idx, &params);
}

// Reads back a stored key, using siwencode's index rules. The flags return the slot counted from
// 1, so slot 0 is reported as 1.
int cfg80211_wext_giwencode(net_device* dev, iw_request_info*, wext_request_data* wrqu, char* keybuf) {
    wireless_dev* wdev = dev_wdev(dev);
    wext_point* erq = &wrqu->data;
    if (!key_iftype(wdev)) return -EOPNOTSUPP;
    int idx = erq->flags & IW_ENCODE_INDEX;
    if (idx == 0) {
        idx = wdev->wext.default_key;
        if (idx < 0) idx = 0;
    } else if (idx < 1 || idx > 4) {
        return -EINVAL;
    } else {
        idx--;
    }
    erq->flags = static_cast<u16>(idx + 1);
    if (!wdev->wext.keys || !wdev->wext.keys->params[idx].cipher) {
        erq->flags |= IW_ENCODE_DISABLED;
        erq->length = 0;
        return 0;
    }
    // Copies no more than the caller has room for: a 13-byte key with a length of 5 given yields 5
    // bytes, and erq->length says so.
    int len = wdev->wext.keys->params[idx].key_len;
    if (erq->length < len) len = erq->length;
    erq->length = static_cast<u16>(len);
    memcpy(keybuf, wdev->wext.keys->params[idx].key, static_cast<size_t>(len));
    erq->flags |= IW_ENCODE_ENABLED;
    return 0;
}
