// Connecting a station. A driver with its own connect operation gets the
// request as it is; for one that only authenticates and associates on
// request, the core runs the connection itself: it finds the network
// (scanning when it must), then orders authentication and association one
// step at a time from its connection work and turns the answers into one
// connect result. Both kinds of driver end in the same result, roam and
// disconnection paths, which tell nl80211 and wireless-extensions users.
#include "sme.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

enum class conn_state : int {
    WAIT_SCAN,
    NEED_SCAN,
    AUTH_NEXT,
    AUTHENTICATING,
    AUTH_FAILED,
    ASSOC_NEXT,
    ASSOCIATING,
    ASSOC_FAILED,
    DEAUTH_NEXT,
    CONNECTED,
};

struct sme_conn {
    cfg80211_connect_params params;
    conn_state state;
    u8 bssid[6], prev_bssid[6];
    const u8* ie;
    bool auto_auth, prev_bssid_valid;
};

namespace {

constexpr u32 AUTHTYPE_OPEN_SYSTEM = 0, AUTHTYPE_SHARED_KEY = 1, AUTHTYPE_NETWORK_EAP = 3, AUTHTYPE_AUTOMATIC = 5;
constexpr u16 WLAN_STATUS_UNSPECIFIED_FAILURE = 1;
constexpr u16 WLAN_STATUS_NOT_SUPPORTED_AUTH_ALG = 13;
constexpr u16 WLAN_REASON_DEAUTH_LEAVING = 3;

wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }
cfg80211_rdev* wdev_rdev(wireless_dev* wdev) { return wiphy_to_rdev(wdev->wiphy); }

bool is_station(const wireless_dev* wdev) {
    return wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT;
}

void wipe_keys(cfg80211_cached_keys* keys) {
    if (!keys) return;
    memset(keys, 0, sizeof(*keys));
    kfree(keys);
}

void free_conn(wireless_dev* wdev) {
    if (!wdev->conn) return;
    kfree(wdev->conn->ie);
    kfree(wdev->conn);
    wdev->conn = nullptr;
}

void schedule_conn_work(wireless_dev* wdev) { schedule_work(&wdev_rdev(wdev)->conn_work); }

void drop_current_bss(wireless_dev* wdev) {
    if (!wdev->current_bss) return;
    cfg80211_unhold_bss(wdev->current_bss);
    cfg80211_put_bss(wdev->wiphy, &wdev->current_bss->pub);
    wdev->current_bss = nullptr;
}

void send_giwap(net_device* dev, const u8* bssid) {
    wext_request_data wrqu = {};
    wrqu.ap_addr.sa_family = 1;
    if (bssid) memcpy(wrqu.ap_addr.sa_data, bssid, 6);
    wireless_send_event(dev, WEXT_GIWAP, &wrqu, nullptr);
}

void send_ie_event(net_device* dev, unsigned cmd, const u8* ie, size_t len) {
    if (!ie) return;
    wext_request_data wrqu = {};
    wrqu.data.length = static_cast<u16>(len);
    wireless_send_event(dev, cmd, &wrqu, reinterpret_cast<const char*>(ie));
}

// The conn's network in the scan table; a find moves it on to
// authentication (the caller owns the returned reference).
cfg80211_bss* cfg80211_get_conn_bss(wireless_dev* wdev) {
    sme_conn* conn = wdev->conn;
    u16 capa = WLAN_CAPABILITY_ESS | (conn->params.privacy ? WLAN_CAPABILITY_PRIVACY : 0);
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, conn->params.channel, conn->params.bssid, conn->params.ssid,
                                         conn->params.ssid_len, WLAN_CAPABILITY_ESS | WLAN_CAPABILITY_PRIVACY, capa);
    if (!bss) return nullptr;
    memcpy(conn->bssid, bss->bssid, 6);
    conn->params.bssid = conn->bssid;
    conn->params.channel = bss->channel;
    conn->state = conn_state::AUTH_NEXT;
    schedule_conn_work(wdev);
    return bss;
}

int cfg80211_conn_scan(wireless_dev* wdev) {
    cfg80211_rdev* rdev = wdev_rdev(wdev);
    sme_conn* conn = wdev->conn;
    ASSERT_RTNL();
    if (rdev->scan_req || rdev->scan_msg) return -EBUSY;
    u32 n_channels = 0;
    if (conn->params.channel) {
        n_channels = 1;
    } else {
        for (ieee80211_supported_band* band : rdev->wiphy_.bands)
            if (band) n_channels += static_cast<u32>(band->n_channels);
    }
    size_t size = sizeof(cfg80211_scan_request) + n_channels * sizeof(ieee80211_channel*) + sizeof(cfg80211_ssid);
    auto* req = static_cast<cfg80211_scan_request*>(kzalloc(size, GFP_KERNEL));
    if (!req) return -ENOMEM;
    if (conn->params.channel) {
        nl80211_band b = conn->params.channel->band;
        ieee80211_supported_band* band = rdev->wiphy_.bands[b];
        if (!band) {
            kfree(req);
            return -EINVAL;
        }
        req->channels[0] = conn->params.channel;
        req->rates[b] = (1u << band->n_bitrates) - 1;
        req->n_channels = 1;
    } else {
        u32 i = 0;
        for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
            ieee80211_supported_band* band = rdev->wiphy_.bands[b];
            if (!band) continue;
            for (int j = 0; j < band->n_channels; j++) {
                if (band->channels[j].flags & IEEE80211_CHAN_DISABLED) continue;
                req->channels[i++] = &band->channels[j];
            }
            req->rates[b] = (1u << band->n_bitrates) - 1;
        }
        req->n_channels = i;
    }
    req->n_ssids = 1;
    req->ssids = reinterpret_cast<cfg80211_ssid*>(&req->channels[n_channels]);
    memcpy(req->ssids[0].ssid, conn->params.ssid, conn->params.ssid_len);
    req->ssids[0].ssid_len = static_cast<u8>(conn->params.ssid_len);
    req->wdev = wdev;
    req->wiphy = &rdev->wiphy_;
    req->scan_start = jiffies;
    rdev->scan_req = req;
    int err = rdev->ops->scan(&rdev->wiphy_, req);
    if (err) {
        rdev->scan_req = nullptr;
        kfree(req);
        return err;
    }
    conn->state = conn_state::WAIT_SCAN;
    nl80211_send_scan_start(rdev, wdev);
    dev_hold(wdev->netdev);
    return 0;
}

int send_deauth(cfg80211_rdev* rdev, wireless_dev* wdev) {
    return cfg80211_mlme_deauth(rdev, wdev->netdev, wdev->conn->params.bssid, nullptr, 0, WLAN_REASON_DEAUTH_LEAVING,
                                false);
}

// One step of the attempt; non-zero when it failed.
int cfg80211_conn_do_work(wireless_dev* wdev) {
    cfg80211_rdev* rdev = wdev_rdev(wdev);
    sme_conn* conn = wdev->conn;
    if (!conn) return 0;
    cfg80211_connect_params* p = &conn->params;
    switch (conn->state) {
    case conn_state::WAIT_SCAN:
        return -ENOENT;
    case conn_state::NEED_SCAN:
        return cfg80211_conn_scan(wdev);
    case conn_state::AUTH_NEXT:
        if (WARN_ON(!rdev->ops->auth)) return -EOPNOTSUPP;
        conn->state = conn_state::AUTHENTICATING;
        return cfg80211_mlme_auth(rdev, wdev->netdev, p->channel, p->auth_type, p->bssid, p->ssid,
                                  static_cast<int>(p->ssid_len), nullptr, 0, p->key, p->key_len, p->key_idx, nullptr,
                                  0);
    case conn_state::AUTH_FAILED:
        return -ENOTCONN;
    case conn_state::ASSOC_NEXT: {
        if (WARN_ON(!rdev->ops->assoc)) return -EOPNOTSUPP;
        conn->state = conn_state::ASSOCIATING;
        cfg80211_assoc_request req = {};
        if (conn->prev_bssid_valid) req.prev_bssid = conn->prev_bssid;
        req.ie = p->ie;
        req.ie_len = p->ie_len;
        req.use_mfp = p->mfp != 0;
        req.crypto = p->crypto;
        req.flags = p->flags;
        memcpy(req.ht_capa, p->ht_capa, sizeof req.ht_capa);
        memcpy(req.ht_capa_mask, p->ht_capa_mask, sizeof req.ht_capa_mask);
        memcpy(req.vht_capa, p->vht_capa, sizeof req.vht_capa);
        memcpy(req.vht_capa_mask, p->vht_capa_mask, sizeof req.vht_capa_mask);
        int err = cfg80211_mlme_assoc(rdev, wdev->netdev, p->channel, p->bssid, p->ssid,
                                      static_cast<int>(p->ssid_len), &req);
        if (err) send_deauth(rdev, wdev);
        return err;
    }
    case conn_state::ASSOC_FAILED:
        send_deauth(rdev, wdev);
        return -ENOTCONN;
    case conn_state::DEAUTH_NEXT:
        send_deauth(rdev, wdev);
        // The disassociation was reported already.
        free_conn(wdev);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

int cfg80211_sme_state(wireless_dev* wdev) { return wdev->conn ? static_cast<int>(wdev->conn->state) : -1; }

void cfg80211_conn_work(work_item* work) {
    cfg80211_rdev* rdev = container_of(work, cfg80211_rdev, conn_work);
    rtnl_lock();
    wireless_dev* wdev;
    list_for_each_entry(wdev, &rdev->wdev_list, list) {
        if (!wdev->netdev) continue;
        mutex_lock(&wdev->mtx);
        if (!netif_running(wdev->netdev) || !wdev->conn || wdev->conn->state == conn_state::CONNECTED) {
            mutex_unlock(&wdev->mtx);
            continue;
        }
        u8 bssid_buf[6];
        const u8* bssid = nullptr;
        if (wdev->conn->params.bssid) {
            memcpy(bssid_buf, wdev->conn->params.bssid, 6);
            bssid = bssid_buf;
        }
        if (cfg80211_conn_do_work(wdev))
            __cfg80211_connect_result(wdev->netdev, bssid, nullptr, 0, nullptr, 0, WLAN_STATUS_UNSPECIFIED_FAILURE,
                                      false, nullptr);
        mutex_unlock(&wdev->mtx);
    }
    rtnl_unlock();
}

void cfg80211_sme_scan_done(net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    if (wdev->conn && (wdev->conn->state == conn_state::WAIT_SCAN || wdev->conn->state == conn_state::NEED_SCAN)) {
        if (cfg80211_bss* bss = cfg80211_get_conn_bss(wdev))
            cfg80211_put_bss(wdev->wiphy, bss);
        else
            schedule_conn_work(wdev);
    }
    mutex_unlock(&wdev->mtx);
}

void cfg80211_sme_rx_auth(wireless_dev* wdev, const u8* buf, size_t len) {
    sme_conn* conn = wdev->conn;
    if (!conn || conn->state == conn_state::CONNECTED || len < 30) return;
    u16 status = static_cast<u16>(buf[28] | (buf[29] << 8));
    if (status == WLAN_STATUS_NOT_SUPPORTED_AUTH_ALG && conn->auto_auth &&
        conn->params.auth_type != AUTHTYPE_NETWORK_EAP) {
        switch (conn->params.auth_type) {
        case AUTHTYPE_OPEN_SYSTEM:
            conn->params.auth_type = wdev->connect_keys ? AUTHTYPE_SHARED_KEY : AUTHTYPE_NETWORK_EAP;
            break;
        case AUTHTYPE_SHARED_KEY:
            conn->params.auth_type = AUTHTYPE_NETWORK_EAP;
            break;
        default:
            conn->params.auth_type = AUTHTYPE_OPEN_SYSTEM;
            break;
        }
        conn->state = conn_state::AUTH_NEXT;
        schedule_conn_work(wdev);
    } else if (status != 0) {
        __cfg80211_connect_result(wdev->netdev, buf + 16, nullptr, 0, nullptr, 0, status, false, nullptr);
    } else if (conn->state == conn_state::AUTHENTICATING) {
        conn->state = conn_state::ASSOC_NEXT;
        schedule_conn_work(wdev);
    }
}

bool cfg80211_sme_rx_assoc_resp(wireless_dev* wdev, u16 status) {
    sme_conn* conn = wdev->conn;
    if (!conn) return false;
    if (status == 0) {
        conn->state = conn_state::CONNECTED;
        return false;
    }
    if (conn->prev_bssid_valid) {
        // Retry as a plain association; user space sees only its answer.
        conn->prev_bssid_valid = false;
        conn->state = conn_state::ASSOC_NEXT;
        schedule_conn_work(wdev);
        return true;
    }
    conn->state = conn_state::ASSOC_FAILED;
    schedule_conn_work(wdev);
    return false;
}

void cfg80211_sme_deauth(wireless_dev* wdev) { free_conn(wdev); }

namespace {
void sme_lost(wireless_dev* wdev, conn_state state) {
    if (!wdev->conn) return;
    wdev->conn->state = state;
    schedule_conn_work(wdev);
}
}  // namespace

void cfg80211_sme_auth_timeout(wireless_dev* wdev) { sme_lost(wdev, conn_state::AUTH_FAILED); }
void cfg80211_sme_disassoc(wireless_dev* wdev) { sme_lost(wdev, conn_state::DEAUTH_NEXT); }
void cfg80211_sme_assoc_timeout(wireless_dev* wdev) { sme_lost(wdev, conn_state::ASSOC_FAILED); }

int cfg80211_connect(cfg80211_rdev* rdev, net_device* dev, cfg80211_connect_params* connect,
                     cfg80211_cached_keys* connkeys, const u8* prev_bssid) {
    wireless_dev* wdev = dev_wdev(dev);
    if (WARN_ON(wdev->connect_keys)) {
        wipe_keys(wdev->connect_keys);
        wdev->connect_keys = nullptr;
    }
    cfg80211_oper_and_ht_capa(connect->ht_capa_mask, static_cast<const u8*>(rdev->wiphy_.ht_capa_mod_mask));
    if (connkeys && connkeys->def >= 0 && connkeys->def < 6) {
        int idx = connkeys->def;
        u32 cipher = connkeys->params[idx].cipher;
        if (cipher == WLAN_CIPHER_SUITE_WEP40 || cipher == WLAN_CIPHER_SUITE_WEP104) {
            connect->key_idx = static_cast<u8>(idx);
            connect->key = connkeys->params[idx].key;
            connect->key_len = static_cast<u8>(connkeys->params[idx].key_len);
            if (!connect->crypto.cipher_group) connect->crypto.cipher_group = cipher;
            if (!connect->crypto.n_ciphers_pairwise) {
                connect->crypto.n_ciphers_pairwise = 1;
                connect->crypto.ciphers_pairwise[0] = cipher;
            }
        }
    }
    wdev->connect_keys = connkeys;
    memcpy(wdev->ssid, connect->ssid, connect->ssid_len);
    wdev->ssid_len = static_cast<u8>(connect->ssid_len);

    int err;
    if (rdev->ops->connect) {
        err = rdev->ops->connect(&rdev->wiphy_, dev, connect);
    } else {
        err = 0;
        if (!rdev->ops->auth || !rdev->ops->assoc) err = -EOPNOTSUPP;
        else if (wdev->current_bss) err = -EALREADY;
        else if (WARN_ON(wdev->conn)) err = -EINPROGRESS;
        else if (!(wdev->conn = static_cast<sme_conn*>(kzalloc(sizeof(sme_conn), GFP_KERNEL))))
            err = -ENOMEM;
        if (!err) {
            sme_conn* conn = wdev->conn;
            conn->params = *connect;
            if (connect->bssid) {
                memcpy(conn->bssid, connect->bssid, 6);
                conn->params.bssid = conn->bssid;
            }
            if (connect->ie_len) {
                u8* ie = static_cast<u8*>(kmalloc(connect->ie_len, GFP_KERNEL));
                if (!ie) {
                    free_conn(wdev);
                    err = -ENOMEM;
                } else {
                    memcpy(ie, connect->ie, connect->ie_len);
                    conn->ie = ie;
                    conn->params.ie = ie;
                }
            }
        }
        if (!err) {
            sme_conn* conn = wdev->conn;
            if (connect->auth_type == AUTHTYPE_AUTOMATIC) {
                conn->auto_auth = true;
                conn->params.auth_type = AUTHTYPE_OPEN_SYSTEM;
            }
            conn->params.ssid = wdev->ssid;
            conn->params.ssid_len = wdev->ssid_len;
            cfg80211_bss* bss = cfg80211_get_conn_bss(wdev);
            if (prev_bssid) {
                memcpy(conn->prev_bssid, prev_bssid, 6);
                conn->prev_bssid_valid = true;
            }
            if (bss) {
                err = cfg80211_conn_do_work(wdev);
                cfg80211_put_bss(wdev->wiphy, bss);
            } else {
                err = cfg80211_conn_scan(wdev);
                // Another scan runs: the connect scan follows it.
                if (err == -EBUSY) {
                    conn->state = conn_state::NEED_SCAN;
                    err = 0;
                }
            }
            if (err) free_conn(wdev);
        }
    }
    if (err) {
        wdev->connect_keys = nullptr;
        wdev->ssid_len = 0;
    }
    return err;
}

int cfg80211_disconnect(cfg80211_rdev* rdev, net_device* dev, u16 reason, bool wextev) {
    wireless_dev* wdev = dev_wdev(dev);
    (void)wextev;
    wipe_keys(wdev->connect_keys);
    wdev->connect_keys = nullptr;
    if (wdev->conn) {
        if (!rdev->ops->deauth) return -EOPNOTSUPP;
        if (wdev->conn->state == conn_state::WAIT_SCAN || wdev->conn->state == conn_state::NEED_SCAN) {
            free_conn(wdev);
            wdev->ssid_len = 0;
            return 0;
        }
        int err = cfg80211_mlme_deauth(rdev, dev, wdev->conn ? wdev->conn->params.bssid : nullptr, nullptr, 0,
                                       reason, false);
        free_conn(wdev);
        // An attempt that never got as far as a current BSS ends here.
        if (!wdev->current_bss) wdev->ssid_len = 0;
        return err;
    }
    if (!rdev->ops->disconnect) {
        cfg80211_mlme_down(rdev, dev);
        return 0;
    }
    // A driver making the connection itself is stopped while it still
    // searches too.
    if (wdev->current_bss || wdev->ssid_len) return rdev->ops->disconnect(&rdev->wiphy_, dev, reason);
    return 0;
}

void cfg80211_upload_connect_keys(wireless_dev* wdev) {
    cfg80211_rdev* rdev = wdev_rdev(wdev);
    cfg80211_cached_keys* keys = wdev->connect_keys;
    if (!keys || !wdev->netdev) return;
    wdev->connect_keys = nullptr;
    for (int i = 0; i < 6; i++) {
        if (!keys->params[i].cipher || !rdev->ops->add_key) continue;
        if (rdev->ops->add_key(&rdev->wiphy_, wdev->netdev, static_cast<u8>(i), false, nullptr, &keys->params[i])) {
            netdev_err(wdev->netdev, "failed to set key %d\n", i);
            continue;
        }
        if (keys->def == i && rdev->ops->set_default_key &&
            rdev->ops->set_default_key(&rdev->wiphy_, wdev->netdev, static_cast<u8>(i), true, true)) {
            netdev_err(wdev->netdev, "failed to set defkey %d\n", i);
            continue;
        }
        if (keys->defmgmt == i && rdev->ops->choose_default_mgmt_key &&
            rdev->ops->choose_default_mgmt_key(&rdev->wiphy_, wdev->netdev, static_cast<u8>(i)))
            netdev_err(wdev->netdev, "failed to set mgtdef %d\n", i);
    }
    wipe_keys(keys);
}

void __cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                               const u8* resp_ie, size_t resp_ie_len, u16 status, bool wextev, cfg80211_bss* bss) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wdev_rdev(wdev);
    if (WARN_ON(!is_station(wdev))) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    nl80211_send_connect_result(rdev, dev, bssid, req_ie, req_ie_len, resp_ie, resp_ie_len, status);
    if (wextev) {
        if (status == 0) {
            send_ie_event(dev, IWEVASSOCREQIE, req_ie, req_ie_len);
            send_ie_event(dev, IWEVASSOCRESPIE, resp_ie, resp_ie_len);
        }
        send_giwap(dev, status == 0 ? bssid : nullptr);
        if (status == 0 && bssid) {
            memcpy(wdev->wext.prev_bssid, bssid, 6);
            wdev->wext.prev_bssid_valid = true;
        }
    }
    if (status == 0 && !bss) {
        WARN_ON_ONCE(!rdev->ops->connect);
        // A disconnection asked for while the driver still joined forgot
        // the SSID; the driver's report of the join it finished stands, and
        // its BSS is known by its address.
        bss = cfg80211_get_bss(wdev->wiphy, nullptr, bssid, wdev->ssid_len ? wdev->ssid : nullptr, wdev->ssid_len,
                               WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
        if (bss) cfg80211_hold_bss(container_of(bss, cfg80211_internal_bss, pub));
    }
    drop_current_bss(wdev);
    if (status != 0) {
        wipe_keys(wdev->connect_keys);
        wdev->connect_keys = nullptr;
        wdev->ssid_len = 0;
        if (bss) {
            cfg80211_unhold_bss(container_of(bss, cfg80211_internal_bss, pub));
            cfg80211_put_bss(wdev->wiphy, bss);
        }
        free_conn(wdev);
        return;
    }
    if (WARN_ON(!bss)) return;
    wdev->current_bss = container_of(bss, cfg80211_internal_bss, pub);
    cfg80211_upload_connect_keys(wdev);
    rcu_read_lock();
    const cfg80211_bss_ies* ies = rcu_dereference(bss->ies);
    const u8* country = ies ? cfg80211_find_ie(7, ies->data, ies->len) : nullptr;
    u8 copy[257];
    u8 country_len = 0;
    if (country) {
        country_len = country[1];
        memcpy(copy, country + 2, country_len);
    }
    rcu_read_unlock();
    if (country_len) regulatory_hint_country_ie(wdev->wiphy, bss->channel->band, copy, country_len);
}

void __cfg80211_roamed(wireless_dev* wdev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                       const u8* resp_ie, size_t resp_ie_len) {
    if (WARN_ON(!is_station(wdev)) || WARN_ON(!wdev->current_bss)) {
        cfg80211_put_bss(wdev->wiphy, bss);
        return;
    }
    drop_current_bss(wdev);
    cfg80211_hold_bss(container_of(bss, cfg80211_internal_bss, pub));
    wdev->current_bss = container_of(bss, cfg80211_internal_bss, pub);
    nl80211_send_roamed(wdev_rdev(wdev), wdev->netdev, bss->bssid, req_ie, req_ie_len, resp_ie, resp_ie_len);
    send_ie_event(wdev->netdev, IWEVASSOCREQIE, req_ie, req_ie_len);
    send_ie_event(wdev->netdev, IWEVASSOCRESPIE, resp_ie, resp_ie_len);
    send_giwap(wdev->netdev, bss->bssid);
    memcpy(wdev->wext.prev_bssid, bss->bssid, 6);
    wdev->wext.prev_bssid_valid = true;
}

namespace {
// Once no interface of any wiphy is connected or connecting, the
// regulatory code may go back to the world's rules.
void disconnect_work(work_item*) {
    rtnl_lock();
    bool busy = false;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        wireless_dev* wdev;
        list_for_each_entry(wdev, &rdev->wdev_list, list) {
            mutex_lock(&wdev->mtx);
            if (wdev->conn || wdev->current_bss) busy = true;
            mutex_unlock(&wdev->mtx);
        }
    }
    if (!busy) regulatory_hint_disconnect();
    rtnl_unlock();
}
DECLARE_WORK(cfg80211_disconnect_work, disconnect_work);
}  // namespace

void __cfg80211_disconnected(net_device* dev, const u8* ie, size_t ie_len, u16 reason, bool from_ap) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_rdev* rdev = wdev_rdev(wdev);
    if (WARN_ON(!is_station(wdev))) return;
    drop_current_bss(wdev);
    wdev->ssid_len = 0;
    nl80211_send_disconnected(rdev, dev, reason, ie, ie_len, from_ap);
    if (rdev->ops->del_key)
        for (int i = 0; i < 6; i++) rdev->ops->del_key(&rdev->wiphy_, dev, static_cast<u8>(i), false, nullptr);
    if (rdev->ops->configure_qos_map) rdev->ops->configure_qos_map(&rdev->wiphy_, dev, nullptr);
    send_giwap(dev, nullptr);
    wdev->wext.connect.ssid_len = 0;
    schedule_work(&cfg80211_disconnect_work);
}

extern "C" void cfg80211_roamed_bss(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                                    const u8* resp_ie, size_t resp_ie_len, gfp_t gfp) {
    if (WARN_ON(!bss)) return;
    if (!cfg80211_queue_roamed(dev, bss, req_ie, req_ie_len, resp_ie, resp_ie_len, gfp))
        cfg80211_put_bss(static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy, bss);
}
EXPORT_SYMBOL(cfg80211_roamed_bss);

// A roam the driver made to the network it names by channel and BSSID; the
// entry must already be in the scan table, for the SSID being joined.
extern "C" void cfg80211_roamed(net_device* dev, ieee80211_channel* channel, const u8* bssid, const u8* req_ie,
                                size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp) {
    wireless_dev* wdev = dev_wdev(dev);
    cfg80211_bss* bss = cfg80211_get_bss(wdev->wiphy, channel, bssid, wdev->ssid, wdev->ssid_len,
                                         WLAN_CAPABILITY_ESS, WLAN_CAPABILITY_ESS);
    if (WARN_ON(!bss)) return;
    cfg80211_roamed_bss(dev, bss, req_ie, req_ie_len, resp_ie, resp_ie_len, gfp);
}
EXPORT_SYMBOL(cfg80211_roamed);
