// Access points: stopping one clears what the core kept of its BSS, and
// tells listeners when the stop was not their own request.
#include "mesh.h"

#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/export.h>
#include <ulvek/string.h>
#include <ulvek/utsname.h>

namespace {
wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }
}  // namespace

int __cfg80211_stop_ap(cfg80211_rdev* rdev, net_device* dev, bool notify) {
    wireless_dev* wdev = dev_wdev(dev);
    if (!rdev->ops->stop_ap) return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    // A stop during a channel availability check goes to the driver too:
    // it ends the check (reported aborted) although nothing beacons yet.
    bool beaconing = wdev->beacon_interval;
    if (!beaconing && !wdev->cac_started) return -ENOENT;
    int err = rdev->ops->stop_ap(&rdev->wiphy_, dev);
    if (!err) {
        wdev->beacon_interval = 0;
        if (!wdev->cac_started) wdev->chandef = {};
        wdev->ssid_len = 0;
        if (rdev->ops->configure_qos_map) rdev->ops->configure_qos_map(&rdev->wiphy_, dev, nullptr);
        if (notify && beaconing) nl80211_send_ap_stopped(wdev);
    }
    return err;
}

int cfg80211_stop_ap(cfg80211_rdev* rdev, net_device* dev, bool notify) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_stop_ap(rdev, dev, notify);
    mutex_unlock(&wdev->mtx);
    return err;
}

// For drivers that fill their ethtool operations with it: the parent
// device's driver and name, the wiphy's firmware version.
extern "C" void cfg80211_get_drvinfo(net_device* dev, ethtool_drvinfo* info) {
    wiphy* w = dev_wdev(dev)->wiphy;
    device* parent = w->dev.parent;
    strlcpy(info->driver, parent && parent->driver ? parent->driver->name : "", sizeof info->driver);
    strlcpy(info->version, init_uts_ns.release, sizeof info->version);
    strlcpy(info->fw_version, w->fw_version[0] ? w->fw_version : "N/A", sizeof info->fw_version);
    strlcpy(info->bus_info, parent ? dev_name(parent) : "", sizeof info->bus_info);
}
EXPORT_SYMBOL(cfg80211_get_drvinfo);
