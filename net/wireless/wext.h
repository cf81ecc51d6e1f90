// The wireless extensions inside the wireless core: the core's handler
// table for devices with a wiphy (wext-compat.cpp, wext-sme.cpp).
#pragma once

#include <net/iw_handler.h>
#include <net/wext.h>

extern const wext_handler_table cfg80211_wext_handler;
