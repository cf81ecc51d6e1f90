// Ad-hoc networks inside the wireless core (ibss.cpp).
#pragma once

#include "core.h"

#include <net/iw_handler.h>

int cfg80211_join_ibss(cfg80211_rdev* rdev, net_device* dev, cfg80211_ibss_params* params,
                       cfg80211_cached_keys* connkeys);
int __cfg80211_join_ibss(cfg80211_rdev* rdev, net_device* dev, cfg80211_ibss_params* params,
                         cfg80211_cached_keys* connkeys);
int cfg80211_leave_ibss(cfg80211_rdev* rdev, net_device* dev, bool nowext);
int __cfg80211_leave_ibss(cfg80211_rdev* rdev, net_device* dev, bool nowext);
void __cfg80211_clear_ibss(net_device* dev, bool nowext);
void __cfg80211_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel);
// Interface lock held.
int cfg80211_ibss_wext_join(cfg80211_rdev* rdev, wireless_dev* wdev);
int cfg80211_ibss_wext_siwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_ibss_wext_giwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_ibss_wext_siwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_ibss_wext_giwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_ibss_wext_siwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_ibss_wext_giwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
