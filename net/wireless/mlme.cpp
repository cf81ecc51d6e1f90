// The link's management requests and reports for drivers that authenticate
// and associate on request: the core checks each request against the
// interface's state before the driver sees it, and turns the frames and
// time-outs the driver reports into nl80211 events and steps of the
// connection (sme.cpp).
#include "core.h"
#include "sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

constexpr u16 STYPE_ASSOC_RESP = 0x10;
constexpr u16 STYPE_REASSOC_RESP = 0x30;
constexpr u16 STYPE_DISASSOC = 0xA0;
constexpr u16 STYPE_AUTH = 0xB0;
constexpr u16 STYPE_DEAUTH = 0xC0;

u16 le16_at(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u16 frame_stype(const u8* buf) { return le16_at(buf) & 0x00FC; }
// Frame layout: destination at 4, source at 10, BSSID at 16, body at 24.
const u8* frame_sa(const u8* buf) { return buf + 10; }
const u8* frame_bssid(const u8* buf) { return buf + 16; }

const u8* wdev_address(wireless_dev* wdev) { return wdev->netdev ? wdev->netdev->dev_addr : wdev->address; }

void process_deauth(wireless_dev* wdev, const u8* buf, size_t len) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    bool from_ap = !ether_addr_equal(frame_sa(buf), wdev_address(wdev));
    u16 reason = len >= 26 ? le16_at(buf + 24) : 0;
    nl80211_send_deauth(rdev, wdev->netdev, buf, len, GFP_KERNEL);
    if (!wdev->current_bss || !ether_addr_equal(wdev->current_bss->pub.bssid, frame_bssid(buf))) return;
    __cfg80211_disconnected(wdev->netdev, nullptr, 0, reason, from_ap);
    cfg80211_sme_deauth(wdev);
}

void process_disassoc(wireless_dev* wdev, const u8* buf, size_t len) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    bool from_ap = !ether_addr_equal(frame_sa(buf), wdev_address(wdev));
    u16 reason = len >= 26 ? le16_at(buf + 24) : 0;
    nl80211_send_disassoc(rdev, wdev->netdev, buf, len, GFP_KERNEL);
    if (WARN_ON(!wdev->current_bss || !ether_addr_equal(wdev->current_bss->pub.bssid, frame_bssid(buf)))) return;
    __cfg80211_disconnected(wdev->netdev, nullptr, 0, reason, from_ap);
    cfg80211_sme_disassoc(wdev);
}

wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

}  // namespace

void cfg80211_hold_bss(cfg80211_internal_bss* bss) { atomic_inc(&bss->hold); }
void cfg80211_unhold_bss(cfg80211_internal_bss* bss) { WARN_ON(atomic_dec_return(&bss->hold) < 0); }

void cfg80211_oper_and_ht_capa(u8* dst, const u8* src) {
    for (int i = 0; i < 26; i++) dst[i] = src ? dst[i] & src[i] : 0;
}
void cfg80211_oper_and_vht_capa(u8* dst, const u8* src) {
    for (int i = 0; i < 12; i++) dst[i] = src ? dst[i] & src[i] : 0;
}

int cfg80211_mlme_auth(cfg80211_rdev* rdev, net_device* dev, ieee80211_channel* chan, u32 auth_type,
                       const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len, const u8* key,
                       int key_len, int key_idx, const u8* sae_data, int sae_data_len) {
    wireless_dev* wdev = dev_wdev(dev);
    if (auth_type == 1 && (!key || !key_len || key_idx < 0 || key_idx > 4)) return -EINVAL;
    if (wdev->current_bss && ether_addr_equal(bssid, wdev->current_bss->pub.bssid)) return -EALREADY;
    cfg80211_bss* bss = cfg80211_get_bss(&rdev->wiphy_, chan, bssid, ssid, static_cast<size_t>(ssid_len),
                                         WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    if (!bss) return -ENOENT;
    cfg80211_auth_request req = {};
    req.bss = bss;
    req.ie = ie;
    req.ie_len = static_cast<size_t>(ie_len);
    req.auth_type = auth_type;
    req.key = key;
    req.key_len = static_cast<u8>(key_len);
    req.key_idx = static_cast<u8>(key_idx);
    req.sae_data = sae_data;
    req.sae_data_len = static_cast<size_t>(sae_data_len);
    int err = rdev->ops->auth(&rdev->wiphy_, dev, &req);
    cfg80211_put_bss(&rdev->wiphy_, bss);
    return err;
}

int cfg80211_mlme_assoc(cfg80211_rdev* rdev, net_device* dev, ieee80211_channel* chan, const u8* bssid,
                        const u8* ssid, int ssid_len, cfg80211_assoc_request* req) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->current_bss &&
        (!req->prev_bssid || !ether_addr_equal(wdev->current_bss->pub.bssid, req->prev_bssid)))
        return -EALREADY;
    cfg80211_oper_and_ht_capa(req->ht_capa_mask, static_cast<const u8*>(rdev->wiphy_.ht_capa_mod_mask));
    cfg80211_oper_and_vht_capa(req->vht_capa_mask, static_cast<const u8*>(rdev->wiphy_.vht_capa_mod_mask));
    req->bss = cfg80211_get_bss(&rdev->wiphy_, chan, bssid, ssid, static_cast<size_t>(ssid_len), WLAN_CAPABILITY_ESS,
                                WLAN_CAPABILITY_ESS);
    if (!req->bss) return -ENOENT;
    int err = rdev->ops->assoc(&rdev->wiphy_, dev, req);
    if (!err)
        cfg80211_hold_bss(container_of(req->bss, cfg80211_internal_bss, pub));
    else
        cfg80211_put_bss(&rdev->wiphy_, req->bss);
    return err;
}

int cfg80211_mlme_deauth(cfg80211_rdev* rdev, net_device* dev, const u8* bssid, const u8* ie, int ie_len,
                         u16 reason, bool local_state_change) {
    wireless_dev* wdev = dev_wdev(dev);
    if (local_state_change &&
        (!wdev->current_bss || !ether_addr_equal(wdev->current_bss->pub.bssid, bssid)))
        return 0;
    cfg80211_deauth_request req = {bssid, ie, static_cast<size_t>(ie_len), reason, local_state_change};
    return rdev->ops->deauth(&rdev->wiphy_, dev, &req);
}

int cfg80211_mlme_disassoc(cfg80211_rdev* rdev, net_device* dev, const u8* bssid, const u8* ie, int ie_len,
                           u16 reason, bool local_state_change) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!wdev->current_bss || !ether_addr_equal(wdev->current_bss->pub.bssid, bssid)) return -ENOTCONN;
    cfg80211_disassoc_request req = {&wdev->current_bss->pub, ie, static_cast<size_t>(ie_len), reason,
                                     local_state_change};
    int err = rdev->ops->disassoc(&rdev->wiphy_, dev, &req);
    if (err) return err;
    // The driver reports the disassociation while it carries it out.
    WARN_ON(wdev->current_bss);
    return 0;
}

void cfg80211_mlme_down(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!rdev->ops->deauth || !wdev->current_bss) return;
    u8 bssid[6];
    memcpy(bssid, wdev->current_bss->pub.bssid, 6);
    cfg80211_mlme_deauth(rdev, dev, bssid, nullptr, 0, 3, false);
}

extern "C" void cfg80211_rx_mlme_mgmt(net_device* dev, const u8* buf, size_t len) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(len < 2)) return;
    switch (frame_stype(buf)) {
    case STYPE_AUTH:
        nl80211_send_rx_auth(wiphy_to_rdev(wdev->wiphy), dev, buf, len, GFP_KERNEL);
        cfg80211_sme_rx_auth(wdev, buf, len);
        break;
    case STYPE_DEAUTH:
        process_deauth(wdev, buf, len);
        break;
    case STYPE_DISASSOC:
        process_disassoc(wdev, buf, len);
        break;
    default:
        break;
    }
}
EXPORT_SYMBOL(cfg80211_rx_mlme_mgmt);

extern "C" void cfg80211_tx_mlme_mgmt(net_device* dev, const u8* buf, size_t len) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(len < 2)) return;
    if (frame_stype(buf) == STYPE_DEAUTH)
        process_deauth(wdev, buf, len);
    else
        process_disassoc(wdev, buf, len);
}
EXPORT_SYMBOL(cfg80211_tx_mlme_mgmt);

extern "C" void cfg80211_rx_assoc_resp(net_device* dev, cfg80211_bss* bss, const u8* buf, size_t len,
                                       int uapsd_queues) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    if (WARN_ON(len < 30)) {
        cfg80211_unhold_bss(container_of(bss, cfg80211_internal_bss, pub));
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    u16 status = le16_at(buf + 26);
    // A refused reassociation that the connection retries as an
    // association stays between the core and the driver.
    if (cfg80211_sme_rx_assoc_resp(wdev, status)) {
        cfg80211_unhold_bss(container_of(bss, cfg80211_internal_bss, pub));
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    nl80211_send_rx_assoc(rdev, dev, buf, len, GFP_KERNEL, uapsd_queues);
    __cfg80211_connect_result(dev, frame_bssid(buf), nullptr, 0, buf + 30, len - 30, status, status == 0, bss);
}
EXPORT_SYMBOL(cfg80211_rx_assoc_resp);

extern "C" void cfg80211_auth_timeout(net_device* dev, const u8* addr) {
    wireless_dev* wdev = dev_wdev(dev);
    nl80211_send_auth_timeout(wiphy_to_rdev(wdev->wiphy), dev, addr, GFP_KERNEL);
    cfg80211_sme_auth_timeout(wdev);
}
EXPORT_SYMBOL(cfg80211_auth_timeout);

extern "C" void cfg80211_assoc_timeout(net_device* dev, cfg80211_bss* bss) {
    wireless_dev* wdev = dev_wdev(dev);
    nl80211_send_assoc_timeout(wiphy_to_rdev(wdev->wiphy), dev, bss->bssid, GFP_KERNEL);
    cfg80211_sme_assoc_timeout(wdev);
    cfg80211_unhold_bss(container_of(bss, cfg80211_internal_bss, pub));
    cfg80211_put_bss(wdev->wiphy, bss);
}
EXPORT_SYMBOL(cfg80211_assoc_timeout);

extern "C" void cfg80211_michael_mic_failure(net_device* dev, const u8* addr, u32 key_type, int key_id,
                                             const u8* tsc, gfp_t gfp) {
    wireless_dev* wdev = dev_wdev(dev);
    if (char* buf = static_cast<char*>(kmalloc(128, gfp))) {
        int n = snprintf(buf, 128, "MLME-MICHAELMICFAILURE.indication(keyid=%d %scast addr=%pM)", key_id,
                         key_type == 0 ? "broad" : "uni", addr);
        wext_request_data wrqu = {};
        wrqu.data.length = static_cast<u16>(n);
        wireless_send_event(dev, IWEVCUSTOM, &wrqu, buf);
        kfree(buf);
    }
    nl80211_michael_mic_failure(wiphy_to_rdev(wdev->wiphy), dev, addr, key_type, key_id, tsc, gfp);
}
EXPORT_SYMBOL(cfg80211_michael_mic_failure);

// A driver that drops an association it was still making (a
// deauthentication overtook it) gives back what the request held.
extern "C" void cfg80211_abandon_assoc(net_device* dev, cfg80211_bss* bss) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_unhold_bss(container_of(bss, cfg80211_internal_bss, pub));
    cfg80211_put_bss(wdev->wiphy, bss);
}
EXPORT_SYMBOL(cfg80211_abandon_assoc);

// ---- Management frames for user space ----

namespace {

struct mgmt_registration {
    list_link list;
    u32 nlportid;
    int match_len;
    u16 frame_type;
    u8 match[];
};

// Type and subtype bits of a frame control field.
constexpr u16 FCTL_FTYPE_STYPE = 0x00FC;
constexpr u16 STYPE_ACTION = 0xD0;
constexpr u8 CATEGORY_PUBLIC = 4;

}  // namespace

int cfg80211_mlme_register_mgmt(wireless_dev* wdev, u32 snd_portid, u16 frame_type, const u8* match_data,
                                int match_len) {
    wiphy* w = wdev->wiphy;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (!w->mgmt_stypes) return -EOPNOTSUPP;
    if ((frame_type & ~FCTL_FTYPE_STYPE) || (frame_type & 0x000C)) return -EINVAL;
    u16 mgmt_type = (frame_type & 0x00F0) >> 4;
    if (!(w->mgmt_stypes[wdev->iftype].rx & (1u << mgmt_type))) return -EINVAL;
    auto* nreg = static_cast<mgmt_registration*>(kzalloc(sizeof(mgmt_registration) + match_len, GFP_KERNEL));
    if (!nreg) return -ENOMEM;
    int err = 0;
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    mgmt_registration* reg;
    list_for_each_entry(reg, &wdev->mgmt_registrations, list) {
        int mlen = min(match_len, reg->match_len);
        if (frame_type != reg->frame_type) continue;
        if (!memcmp(reg->match, match_data, mlen)) {
            err = -EALREADY;
            break;
        }
    }
    if (err) {
        spin_unlock_bh(&wdev->mgmt_registrations_lock);
        kfree(nreg);
        return err;
    }
    memcpy(nreg->match, match_data, match_len);
    nreg->match_len = match_len;
    nreg->nlportid = snd_portid;
    nreg->frame_type = frame_type;
    list_add(&nreg->list, &wdev->mgmt_registrations);
    if (rdev->ops->mgmt_frame_register) rdev->ops->mgmt_frame_register(w, wdev, frame_type, true);
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    return 0;
}

void cfg80211_mlme_unregister_socket(wireless_dev* wdev, u32 nlportid) {
    wiphy* w = wdev->wiphy;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    mgmt_registration *reg, *tmp;
    list_for_each_entry_safe(reg, tmp, &wdev->mgmt_registrations, list) {
        if (reg->nlportid != nlportid) continue;
        if (rdev->ops->mgmt_frame_register) rdev->ops->mgmt_frame_register(w, wdev, reg->frame_type, false);
        list_del(&reg->list);
        kfree(reg);
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    // A critical-protocol period ends with the program that started it.
    if (nlportid && rdev->crit_proto_nlportid == nlportid) {
        rdev->crit_proto_nlportid = 0;
        if (rdev->ops->stop_critical_protocol) rdev->ops->stop_critical_protocol(w, wdev);
    }
    if (nlportid == wdev->ap_unexpected_nlportid) wdev->ap_unexpected_nlportid = 0;
}

void cfg80211_mlme_purge_registrations(wireless_dev* wdev) {
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    mgmt_registration *reg, *tmp;
    list_for_each_entry_safe(reg, tmp, &wdev->mgmt_registrations, list) {
        list_del(&reg->list);
        kfree(reg);
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
}

int cfg80211_mlme_mgmt_tx(cfg80211_rdev* rdev, wireless_dev* wdev, cfg80211_mgmt_tx_params* params, u64* cookie) {
    const u8* buf = params->buf;
    if (!wdev->wiphy->mgmt_stypes || !rdev->ops->mgmt_tx) return -EOPNOTSUPP;
    if (params->len < 24 + 1) return -EINVAL;
    u16 fc = le16_at(buf);
    if ((fc & 0x000C) != 0) return -EINVAL;
    u16 stype = (fc & 0x00F0) >> 4;
    if (!(wdev->wiphy->mgmt_stypes[wdev->iftype].tx & (1u << stype))) return -EINVAL;
    const u8* da = buf + 4;
    if ((fc & FCTL_FTYPE_STYPE) == STYPE_ACTION && buf[24] != CATEGORY_PUBLIC) {
        int err = 0;
        mutex_lock(&wdev->mtx);
        switch (wdev->iftype) {
        case NL80211_IFTYPE_ADHOC:
        case NL80211_IFTYPE_STATION:
        case NL80211_IFTYPE_P2P_CLIENT:
            if (!wdev->current_bss) {
                err = -ENOTCONN;
                break;
            }
            if (!ether_addr_equal(wdev->current_bss->pub.bssid, frame_bssid(buf))) {
                err = -ENOTCONN;
                break;
            }
            // An ad-hoc network has no single peer to check.
            if (wdev->iftype == NL80211_IFTYPE_ADHOC) break;
            if (!ether_addr_equal(wdev->current_bss->pub.bssid, da)) err = -ENOTCONN;
            break;
        case NL80211_IFTYPE_AP:
        case NL80211_IFTYPE_P2P_GO:
        case NL80211_IFTYPE_AP_VLAN:
            if (!ether_addr_equal(frame_bssid(buf), wdev_address(wdev))) err = -EINVAL;
            break;
        case NL80211_IFTYPE_MESH_POINT:
            if (!ether_addr_equal(frame_sa(buf), frame_bssid(buf))) err = -EINVAL;
            break;
        default:
            err = -EOPNOTSUPP;
            break;
        }
        mutex_unlock(&wdev->mtx);
        if (err) return err;
    }
    if (!ether_addr_equal(frame_sa(buf), wdev_address(wdev))) return -EINVAL;
    return rdev->ops->mgmt_tx(&rdev->wiphy_, wdev, params, cookie);
}

extern "C" bool cfg80211_rx_mgmt(wireless_dev* wdev, int freq, int sig_mbm, const u8* buf, size_t len, u32 flags) {
    wiphy* w = wdev->wiphy;
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (!w->mgmt_stypes || len < 24) return false;
    u16 fc = le16_at(buf);
    u16 stype = (fc & 0x00F0) >> 4;
    if (!(w->mgmt_stypes[wdev->iftype].rx & (1u << stype))) return false;
    size_t hdrlen = ieee80211_hdrlen(fc);
    if (len < hdrlen) return false;
    const u8* data = buf + hdrlen;
    size_t data_len = len - hdrlen;
    u16 ftype = fc & FCTL_FTYPE_STYPE;
    bool result = false;
    spin_lock_bh(&wdev->mgmt_registrations_lock);
    mgmt_registration* reg;
    list_for_each_entry(reg, &wdev->mgmt_registrations, list) {
        if (reg->frame_type != ftype) continue;
        if (static_cast<size_t>(reg->match_len) > data_len) continue;
        if (memcmp(reg->match, data, reg->match_len)) continue;
        if (!nl80211_send_mgmt(rdev, wdev, reg->nlportid, freq, sig_mbm / 100, buf, len, flags, GFP_ATOMIC)) {
            result = true;
            break;
        }
    }
    spin_unlock_bh(&wdev->mgmt_registrations_lock);
    return result;
}
EXPORT_SYMBOL(cfg80211_rx_mgmt);
