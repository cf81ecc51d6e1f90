// Wireless extensions of a station: the connect settings they collect and
// the key set they keep (wext-sme.cpp).
#pragma once

#include "core.h"

#include <net/iw_handler.h>

// Callers treat a negative result as an error and 0 as no fixed channel.
int cfg80211_wext_freq(const wext_frequency* freq);
// Needs the RTNL held; the handlers that call it also hold wdev->mtx. Returns 0 without connecting
// while the interface is down or no ESSID is set.
int cfg80211_mgd_wext_connect(cfg80211_rdev* rdev, wireless_dev* wdev);
// The mgd handlers accept station interfaces only and take wdev->mtx themselves.
int cfg80211_mgd_wext_siwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_mgd_wext_giwfreq(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_mgd_wext_siwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_mgd_wext_giwessid(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_mgd_wext_siwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_mgd_wext_giwap(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
// The key handlers serve ad-hoc interfaces as well as stations.
int cfg80211_wext_siwencode(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_wext_siwencodeext(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
int cfg80211_wext_giwencode(net_device* dev, iw_request_info* info, wext_request_data* wrqu, char* extra);
