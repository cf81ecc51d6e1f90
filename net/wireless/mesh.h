// Mesh points, access points and OCB interfaces: the core's state around
// the driver's join, leave, start and stop operations (mesh.cpp, ap.cpp,
// ocb.cpp), and the channel an interface occupies (chan.cpp).
#pragma once

#include "core.h"

int __cfg80211_join_mesh(cfg80211_rdev* rdev, net_device* dev, mesh_setup* setup, const mesh_config* conf);
int cfg80211_join_mesh(cfg80211_rdev* rdev, net_device* dev, mesh_setup* setup, const mesh_config* conf);
int __cfg80211_leave_mesh(cfg80211_rdev* rdev, net_device* dev);
int cfg80211_leave_mesh(cfg80211_rdev* rdev, net_device* dev);
int cfg80211_set_mesh_channel(cfg80211_rdev* rdev, wireless_dev* wdev, cfg80211_chan_def* chandef);

int __cfg80211_stop_ap(cfg80211_rdev* rdev, net_device* dev, bool notify);
int cfg80211_stop_ap(cfg80211_rdev* rdev, net_device* dev, bool notify);

int __cfg80211_join_ocb(cfg80211_rdev* rdev, net_device* dev, ocb_setup* setup);
int cfg80211_join_ocb(cfg80211_rdev* rdev, net_device* dev, ocb_setup* setup);
int __cfg80211_leave_ocb(cfg80211_rdev* rdev, net_device* dev);
int cfg80211_leave_ocb(cfg80211_rdev* rdev, net_device* dev);

extern "C" int cfg80211_set_monitor_channel(cfg80211_rdev* rdev, cfg80211_chan_def* chandef);

enum cfg80211_chan_mode { CHAN_MODE_UNDEFINED, CHAN_MODE_SHARED, CHAN_MODE_EXCLUSIVE };
extern "C" void cfg80211_get_chan_state(wireless_dev* wdev, ieee80211_channel** chan, cfg80211_chan_mode* chanmode,
                             u8* radar_detect);
// Whether the interface may take the channel in that mode (detecting radar
// on the widths given) beside what the wiphy's other interfaces occupy,
// by the wiphy's interface combinations: 0 or EBUSY.
int cfg80211_can_use_iftype_chan(cfg80211_rdev* rdev, wireless_dev* wdev, nl80211_iftype iftype,
                                 ieee80211_channel* chan, cfg80211_chan_mode chanmode, u8 radar_detect);
inline int cfg80211_can_use_chan(cfg80211_rdev* rdev, wireless_dev* wdev, ieee80211_channel* chan,
                                 cfg80211_chan_mode chanmode, u8 radar_detect) {
    return cfg80211_can_use_iftype_chan(rdev, wdev, wdev->iftype, chan, chanmode, radar_detect);
}
