// The connection of a station interface (sme.cpp) and the management
// requests it is made of (mlme.cpp), inside the wireless core.
#pragma once

#include "core.h"

#include <net/iw_handler.h>

extern "C" {
// RTNL and the interface lock held.
int cfg80211_connect(cfg80211_rdev* rdev, net_device* dev, cfg80211_connect_params* connect,
                     cfg80211_cached_keys* connkeys, const u8* prev_bssid);
int cfg80211_disconnect(cfg80211_rdev* rdev, net_device* dev, u16 reason, bool wextev);

// Applied under the interface lock.
void __cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                               const u8* resp_ie, size_t resp_ie_len, u16 status, bool wextev, cfg80211_bss* bss);
void __cfg80211_roamed(wireless_dev* wdev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                       const u8* resp_ie, size_t resp_ie_len);
void __cfg80211_disconnected(net_device* dev, const u8* ie, size_t ie_len, u16 reason, bool from_ap);
void cfg80211_upload_connect_keys(wireless_dev* wdev);

// The connection's steps, from scanning and the management reports.
void cfg80211_sme_scan_done(net_device* dev);
void cfg80211_sme_rx_auth(wireless_dev* wdev, const u8* buf, size_t len);
bool cfg80211_sme_rx_assoc_resp(wireless_dev* wdev, u16 status);
void cfg80211_sme_deauth(wireless_dev* wdev);
void cfg80211_sme_auth_timeout(wireless_dev* wdev);
void cfg80211_sme_disassoc(wireless_dev* wdev);
void cfg80211_sme_assoc_timeout(wireless_dev* wdev);
void cfg80211_conn_work(work_item* work);
// Whether an interface has an attempt the core runs (for its tests).
int cfg80211_sme_state(wireless_dev* wdev);

// Management requests (RTNL and the interface lock held).
int cfg80211_mlme_auth(cfg80211_rdev* rdev, net_device* dev, ieee80211_channel* chan, u32 auth_type,
                       const u8* bssid, const u8* ssid, int ssid_len, const u8* ie, int ie_len, const u8* key,
                       int key_len, int key_idx, const u8* sae_data, int sae_data_len);
int cfg80211_mlme_assoc(cfg80211_rdev* rdev, net_device* dev, ieee80211_channel* chan, const u8* bssid,
                        const u8* ssid, int ssid_len, cfg80211_assoc_request* req);
int cfg80211_mlme_deauth(cfg80211_rdev* rdev, net_device* dev, const u8* bssid, const u8* ie, int ie_len,
                         u16 reason, bool local_state_change);
int cfg80211_mlme_disassoc(cfg80211_rdev* rdev, net_device* dev, const u8* bssid, const u8* ie, int ie_len,
                           u16 reason, bool local_state_change);
void cfg80211_mlme_down(cfg80211_rdev* rdev, net_device* dev);
void cfg80211_oper_and_ht_capa(u8* dst, const u8* src);
void cfg80211_oper_and_vht_capa(u8* dst, const u8* src);
}

void cfg80211_hold_bss(cfg80211_internal_bss* bss);
void cfg80211_unhold_bss(cfg80211_internal_bss* bss);
