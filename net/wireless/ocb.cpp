// OCB interfaces (communication outside the context of a BSS): the driver
// tunes to a channel and sends; the core keeps that channel.
#include "mesh.h"

#include <ulvek/bug.h>
#include <ulvek/errno.h>

namespace {
wireless_dev* dev_wdev(net_device* dev) { return static_cast<wireless_dev*>(dev->ieee80211_ptr); }
}  // namespace

// A wiphy may offer the OCB interface type without the operations: such
// a join is refused rather than called through nothing.
int __cfg80211_join_ocb(cfg80211_rdev* rdev, net_device* dev, ocb_setup* setup) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->iftype != NL80211_IFTYPE_OCB) return -EOPNOTSUPP;
    if (!rdev->ops->join_ocb) return -EOPNOTSUPP;
    if (WARN_ON(!setup->chandef.chan)) return -EINVAL;
    int err = rdev->ops->join_ocb(&rdev->wiphy_, dev, setup);
    if (!err) wdev->chandef = setup->chandef;
    return err;
}

int cfg80211_join_ocb(cfg80211_rdev* rdev, net_device* dev, ocb_setup* setup) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_join_ocb(rdev, dev, setup);
    mutex_unlock(&wdev->mtx);
    return err;
}

int __cfg80211_leave_ocb(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    if (wdev->iftype != NL80211_IFTYPE_OCB) return -EOPNOTSUPP;
    if (!rdev->ops->leave_ocb) return -EOPNOTSUPP;
    int err = rdev->ops->leave_ocb(&rdev->wiphy_, dev);
    if (!err) wdev->chandef = {};
    return err;
}

int cfg80211_leave_ocb(cfg80211_rdev* rdev, net_device* dev) {
    wireless_dev* wdev = dev_wdev(dev);
    mutex_lock(&wdev->mtx);
    int err = __cfg80211_leave_ocb(rdev, dev);
    mutex_unlock(&wdev->mtx);
    return err;
}
