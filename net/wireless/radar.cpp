// Radar reports: a radar heard on a channel takes it out of service for
// the non-occupancy period, after which the wiphy's update work returns
// it; the end of a channel availability check makes its channels
// available. Each change is told to nl80211 listeners.
#include "chan.h"

#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/rtnetlink.h>

void cfg80211_dfs_channels_update_work(work_item* work) {
    cfg80211_rdev* rdev = container_of(to_delayed_work(work), cfg80211_rdev, dfs_update_channels_wk);
    wiphy* w = &rdev->wiphy_;
    bool check_again = false;
    unsigned long next = 0;
    rtnl_lock();
    for (ieee80211_supported_band* sband : w->bands) {
        if (!sband) continue;
        for (int i = 0; i < sband->n_channels; i++) {
            ieee80211_channel* c = &sband->channels[i];
            if (c->dfs_state != NL80211_DFS_UNAVAILABLE) continue;
            unsigned long timeout = c->dfs_state_entered + msecs_to_jiffies(IEEE80211_DFS_MIN_NOP_TIME_MS);
            if (time_after_eq(jiffies, timeout)) {
                c->dfs_state = NL80211_DFS_USABLE;
                c->dfs_state_entered = jiffies;
                cfg80211_chan_def chandef;
                cfg80211_chandef_create(&chandef, c, 0);
                nl80211_radar_notify(rdev, &chandef, NL80211_RADAR_NOP_FINISHED, nullptr, GFP_ATOMIC);
                continue;
            }
            unsigned long left = timeout - jiffies;
            if (!check_again || left < next) next = left;
            check_again = true;
        }
    }
    rtnl_unlock();
    if (check_again) queue_delayed_work(cfg80211_wq, &rdev->dfs_update_channels_wk, next);
}

extern "C" void cfg80211_radar_event(wiphy* w, cfg80211_chan_def* chandef, gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    cfg80211_set_dfs_state(w, chandef, NL80211_DFS_UNAVAILABLE);
    queue_delayed_work(cfg80211_wq, &rdev->dfs_update_channels_wk, msecs_to_jiffies(IEEE80211_DFS_MIN_NOP_TIME_MS));
    nl80211_radar_notify(rdev, chandef, NL80211_RADAR_DETECTED, nullptr, gfp);
}
EXPORT_SYMBOL(cfg80211_radar_event);

extern "C" void cfg80211_cac_event(net_device* netdev, const cfg80211_chan_def* chandef, nl80211_radar_event event,
                                   gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
    wiphy* w = wdev->wiphy;
    if (WARN_ON(!wdev->cac_started) || WARN_ON(!wdev->chandef.chan)) return;
    switch (event) {
    case NL80211_RADAR_CAC_FINISHED: {
        // Early is a driver's fault, but the channels are usable all the same.
        unsigned long end = wdev->cac_start_time + msecs_to_jiffies(wdev->cac_time_ms);
        WARN_ON(!time_after_eq(jiffies, end));
        cfg80211_set_dfs_state(w, chandef, NL80211_DFS_AVAILABLE);
        break;
    }
    case NL80211_RADAR_CAC_ABORTED:
        break;
    default:
        WARN_ON(1);
        return;
    }
    wdev->cac_started = false;
    nl80211_radar_notify(wiphy_to_rdev(w), chandef, event, netdev, gfp);
}
EXPORT_SYMBOL(cfg80211_cac_event);
