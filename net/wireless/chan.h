// Channel definitions and the channels' radar state (chan.cpp), and the
// radar reports and the work that ends a channel's non-occupancy
// (radar.cpp).
#pragma once

#include "core.h"

void cfg80211_dfs_channels_update_work(work_item* work);
