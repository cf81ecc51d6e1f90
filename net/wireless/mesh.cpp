// Mesh points: the driver joins and leaves the mesh; the core keeps the
// mesh ID (in the interface's SSID field), the channel it is on, and the
// channel set ahead of a join.
#include "mesh.h"

#include <ulvek/errno.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

constinit const mesh_config default_mesh_config = {
    .dot11MeshRetryTimeout = 100, .dot11MeshConfirmTimeout = 100, .dot11MeshHoldingTimeout = 100,
    .dot11MeshMaxPeerLinks = 32, .dot11MeshMaxRetries = 3, .dot11MeshTTL = 31, .auto_open_plinks = true,
    .dot11MeshHWMPmaxPREQretries = 4, .path_refresh_time = 1000, .min_discovery_timeout = 100,
    .dot11MeshHWMPactivePathTimeout = 5000, .dot11MeshHWMPpreqMinInterval = 10,
    .dot11MeshHWMPnetDiameterTraversalTime = 50, .dot11MeshHWMPRootMode = 0, .element_ttl = 31,
    .dot11MeshHWMPRannInterval = 5000, .dot11MeshGateAnnouncementProtocol = false,
    .dot11MeshHWMPperrMinInterval = 100, .dot11MeshForwarding = true, .rssi_threshold = 0,
    .dot11MeshNbrOffsetMaxNeighbor = 50, .ht_opmode = 3, .dot11MeshHWMPactivePathToRootTimeout = 6000,
    .dot11MeshHWMProotInterval = 5000, .dot11MeshHWMPconfirmationInterval = 2000, .power_mode = 1,
    .dot11MeshAwakeWindowDuration = 10, .plink_timeout = 1800,
};

namespace {

constexpr u32 WIPHY_FLAG_MESH_AUTH = 0x0400;
constexpr u32 NO_MESH_CHANNEL = IEEE80211_CHAN_DISABLED | IEEE80211_CHAN_NO_IR | IEEE80211_CHAN_RADAR;

wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }

// The first channel a mesh may start on by itself, bands in order.
ieee80211_channel* first_free_channel(wiphy* w) {
    for (ieee80211_supported_band* sband : w->bands) {
        if (!sband) continue;
        for (int i = 0; i < sband->n_channels; i++)
            if (!(sband->channels[i].flags & NO_MESH_CHANNEL)) return &sband->channels[i];
    }
    return nullptr;
}

}  // namespace

int __cfg80211_join_mesh(cfg80211_rdev* rdev, net_device* dev, mesh_setup* setup, const mesh_config* conf) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT) return -EOPNOTSUPP;
    if (setup->is_secure && !(rdev->wiphy_.flags & WIPHY_FLAG_MESH_AUTH)) return -EOPNOTSUPP;
    if (wdev->mesh_id_len) return -EALREADY;
    if (!setup->mesh_id_len) return -EINVAL;
    if (!rdev->ops->join_mesh) return -EOPNOTSUPP;
    if (!setup->chandef.chan) {
        setup->chandef = wdev->preset_chandef;
        if (!setup->chandef.chan) {
            ieee80211_channel* chan = first_free_channel(&rdev->wiphy_);
            if (!chan) return -EINVAL;
            setup->chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, chan->center_freq, 0};
        }
    }
    if (!setup->basic_rates) {
        u32 scan_width = setup->chandef.width == NL80211_CHAN_WIDTH_5    ? 2
                         : setup->chandef.width == NL80211_CHAN_WIDTH_10 ? 1
                                                                          : 0;
        setup->basic_rates =
            ieee80211_mandatory_rates(rdev->wiphy_.bands[setup->chandef.chan->band], scan_width);
    }
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &setup->chandef, NL80211_IFTYPE_MESH_POINT)) return -EINVAL;
    int err = rdev->ops->join_mesh(&rdev->wiphy_, dev, conf, setup);
    if (!err) {
        memcpy(wdev->ssid, setup->mesh_id, setup->mesh_id_len);
        wdev->mesh_id_len = setup->mesh_id_len;
        wdev->chandef = setup->chandef;
    }
    return err;
}

int cfg80211_join_mesh(cfg80211_rdev* rdev, net_device* dev, mesh_setup* setup, const mesh_config* conf) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_join_mesh(rdev, dev, setup, conf);
    mutex_unlock(&wdev->mtx);
    return err;
}

int __cfg80211_leave_mesh(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT) return -EOPNOTSUPP;
    if (!rdev->ops->leave_mesh) return -EOPNOTSUPP;
    if (!wdev->mesh_id_len) return -ENOTCONN;
    int err = rdev->ops->leave_mesh(&rdev->wiphy_, dev);
    if (!err) {
        wdev->mesh_id_len = 0;
        wdev->chandef = {};
        if (rdev->ops->configure_qos_map) rdev->ops->configure_qos_map(&rdev->wiphy_, dev, nullptr);
    }
    return err;
}

int cfg80211_leave_mesh(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_leave_mesh(rdev, dev);
    mutex_unlock(&wdev->mtx);
    return err;
}

// A driver that tunes a mesh outside the join takes the channel at once;
// otherwise it waits for the next join.
int cfg80211_set_mesh_channel(cfg80211_rdev* rdev, wireless_dev* wdev, cfg80211_chan_def* chandef) {
    if (rdev->ops->set_mesh_channel) {
        if (chandef->width != NL80211_CHAN_WIDTH_20_NOHT) return -EINVAL;
        if (!netif_running(wdev->netdev)) return -ENETDOWN;
        int err = rdev->ops->set_mesh_channel(&rdev->wiphy_, wdev->netdev, chandef->chan);
        if (!err) wdev->chandef = *chandef;
        return err;
    }
    if (wdev->mesh_id_len) return -EBUSY;
    wdev->preset_chandef = *chandef;
    return 0;
}
