// nl80211: management frames for user space, off-channel periods, client probes, radar
// detection and channel switches.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Management frames for user space ----

int nl80211_register_mgmt(skbuff*, genl_info* info) {
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    nlattr** a = info->attrs;
    if (!a[A::frame_match_prefix]) return -EINVAL;
    u16 frame_type = a[A::frame_type] ? nla_get_u16(a[A::frame_type]) : 0x00D0;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_P2P_DEVICE:
        break;
    default:
        return -EOPNOTSUPP;
    }
    // Receiving frames one cannot answer is of no use.
    if (!rdev->ops->mgmt_tx) return -EOPNOTSUPP;
    return cfg80211_mlme_register_mgmt(wdev, info->snd_portid, frame_type,
                                       static_cast<const u8*>(nla_data(a[A::frame_match_prefix])),
                                       nla_len(a[A::frame_match_prefix]));
}
int nl80211_tx_mgmt(skbuff*, genl_info* info) {
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    nlattr** a = info->attrs;
    if (!a[A::frame]) return -EINVAL;
    if (!rdev->ops->mgmt_tx) return -EOPNOTSUPP;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_P2P_DEVICE:
        if (!a[A::frequency]) return -EINVAL;
        break;
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_P2P_GO:
        break;
    default:
        return -EOPNOTSUPP;
    }
    constexpr u32 OFFCHAN_TX = 0x100000;
    cfg80211_mgmt_tx_params params = {};
    if (a[A::duration]) {
        if (!(rdev->wiphy_.flags & OFFCHAN_TX)) return -EINVAL;
        params.wait = nla_get_u32(a[A::duration]);
        if (params.wait < NL80211_MIN_REMAIN_ON_CHANNEL_TIME || params.wait > rdev->wiphy_.max_remain_on_channel_duration) return -EINVAL;
    }
    params.offchan = a[A::offchannel_tx_allowed] != nullptr;
    if (params.offchan && !(rdev->wiphy_.flags & OFFCHAN_TX)) return -EINVAL;
    params.no_cck = a[A::no_cck_rates] != nullptr;
    params.dont_wait_for_ack = a[A::no_ack_wait] != nullptr;
    if (a[A::frequency]) {
        cfg80211_chan_def chandef;
        if (nl80211_parse_chandef(rdev, a, &chandef)) return -EINVAL;
        params.chan = chandef.chan;
    }
    if (!params.chan && params.offchan) return -EINVAL;
    params.buf = static_cast<const u8*>(nla_data(a[A::frame]));
    params.len = static_cast<size_t>(nla_len(a[A::frame]));
    if (a[A::csa_counter_offsets_tx]) {
        int len = nla_len(a[A::csa_counter_offsets_tx]);
        if (!len || len % sizeof(u16)) return -EINVAL;
        params.n_csa_offsets = len / static_cast<int>(sizeof(u16));
        params.csa_offsets = static_cast<const u16*>(nla_data(a[A::csa_counter_offsets_tx]));
        for (int i = 0; i < params.n_csa_offsets; i++)
            if (params.csa_offsets[i] >= params.len) return -EINVAL;
    }
    skbuff* msg = nullptr;
    void* hdr = nullptr;
    int err;
    if (!params.dont_wait_for_ack) {
        msg = nl80211_cookie_reply_new(info, 59, &hdr, &err);
        if (!msg) return err;
    }
    u64 cookie = 0;
    err = cfg80211_mlme_mgmt_tx(rdev, wdev, &params, &cookie);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    if (!msg) return 0;
    return nl80211_cookie_reply_send(info, msg, hdr, cookie);
}
// ---- Off-channel periods, probes and radar detection ----


// The reply that will carry the cookie a driver gives an operation, made
// before the driver is called so that a started operation always reaches
// its requester.
skbuff* nl80211_cookie_reply_new(genl_info* info, u8 cmd, void** hdr, int* err) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) {
        *err = -ENOMEM;
        return nullptr;
    }
    *hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, cmd);
    if (!*hdr) {
        kfree_skb(msg);
        *err = -ENOBUFS;
        return nullptr;
    }
    return msg;
}
int nl80211_cookie_reply_send(genl_info* info, skbuff* msg, void* hdr, u64 cookie) {
    if (nla_put_u64(msg, A::operation_cookie, cookie)) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
int nl80211_remain_on_channel(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!a[A::frequency] || !a[A::duration]) return -EINVAL;
    u32 duration = nla_get_u32(a[A::duration]);
    if (!rdev->ops->remain_on_channel || !(rdev->wiphy_.flags & WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL)) return -EOPNOTSUPP;
    if (duration < NL80211_MIN_REMAIN_ON_CHANNEL_TIME || duration > rdev->wiphy_.max_remain_on_channel_duration)
        return -EINVAL;
    cfg80211_chan_def chandef;
    if (nl80211_parse_chandef(rdev, a, &chandef)) return -EINVAL;
    void* hdr;
    int err;
    skbuff* msg = nl80211_cookie_reply_new(info, 55, &hdr, &err);
    if (!msg) return err;
    u64 cookie = 0;
    err = rdev->ops->remain_on_channel(&rdev->wiphy_, wdev, chandef.chan, duration, &cookie);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return nl80211_cookie_reply_send(info, msg, hdr, cookie);
}
int nl80211_cancel_remain_on_channel(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!info->attrs[A::operation_cookie]) return -EINVAL;
    if (!rdev->ops->cancel_remain_on_channel) return -EOPNOTSUPP;
    return rdev->ops->cancel_remain_on_channel(&rdev->wiphy_, static_cast<wireless_dev*>(info->user_ptr[1]),
                                               nla_get_u64(info->attrs[A::operation_cookie]));
}
// Ends the wait for an answer after a management frame sent off channel.
int nl80211_tx_mgmt_cancel_wait(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!info->attrs[A::operation_cookie]) return -EINVAL;
    if (!rdev->ops->cancel_mgmt_tx_wait) return -EOPNOTSUPP;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_P2P_DEVICE:
        break;
    default:
        return -EOPNOTSUPP;
    }
    return rdev->ops->cancel_mgmt_tx_wait(&rdev->wiphy_, wdev, nla_get_u64(info->attrs[A::operation_cookie]));
}
// An access point's socket asks to hear of frames from stations it does
// not know; one socket at a time, until it closes.
int nl80211_register_unexpected_frame(skbuff*, genl_info* info) {
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
    if (wdev->ap_unexpected_nlportid) return -EBUSY;
    wdev->ap_unexpected_nlportid = info->snd_portid;
    return 0;
}
int nl80211_probe_client(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!info->attrs[A::mac_address]) return -EINVAL;
    if (!rdev->ops->probe_station) return -EOPNOTSUPP;
    void* hdr;
    int err;
    skbuff* msg = nl80211_cookie_reply_new(info, 84, &hdr, &err);
    if (!msg) return err;
    u64 cookie = 0;
    err = rdev->ops->probe_station(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(info->attrs[A::mac_address])),
                                   &cookie);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    return nl80211_cookie_reply_send(info, msg, hdr, cookie);
}
// A channel availability check: the driver listens for radar on a channel
// that needs one before the interface may beacon there.
int nl80211_start_radar_detection(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    // Radar patterns are a DFS region's: without one there is nothing to
    // listen for.
    if (!reg_get_dfs_region(&rdev->wiphy_)) return -EINVAL;
    cfg80211_chan_def chandef;
    if (nl80211_parse_chandef(rdev, info->attrs, &chandef)) return -EINVAL;
    if (wdev->cac_started || wdev->beacon_interval) return -EBUSY;
    int err = cfg80211_chandef_dfs_required(&rdev->wiphy_, &chandef, wdev->iftype);
    if (err < 0) return err;
    if (err == 0) return -EINVAL;
    if (!cfg80211_chandef_dfs_usable(&rdev->wiphy_, &chandef)) return -EINVAL;
    if (!rdev->ops->start_radar_detection) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    err = cfg80211_can_use_chan(rdev, wdev, chandef.chan, CHAN_MODE_SHARED, static_cast<u8>(1u << chandef.width));
    if (!err) {
        unsigned cac_ms = cfg80211_chandef_dfs_cac_time(&rdev->wiphy_, &chandef);
        if (WARN_ON(!cac_ms)) cac_ms = IEEE80211_DFS_MIN_CAC_TIME_MS;
        err = rdev->ops->start_radar_detection(&rdev->wiphy_, dev, &chandef, cac_ms);
        if (!err) {
            wdev->chandef = chandef;
            wdev->cac_started = true;
            wdev->cac_start_time = jiffies;
            wdev->cac_time_ms = cac_ms;
        }
    }
    mutex_unlock(&wdev->mtx);
    return err;
}
// The switch-count bytes the driver updates while an announcement counts
// down: a whole, non-empty list of offsets into the frame, each on a byte
// holding the count announced.
int csa_counter_offsets(cfg80211_rdev* rdev, const nlattr* attr, const u8* frame, size_t frame_len, u8 count,
                        const u16** offsets, unsigned* n) {
    int len = nla_len(attr);
    if (!len || len % static_cast<int>(sizeof(u16))) return -EINVAL;
    *offsets = static_cast<const u16*>(nla_data(attr));
    *n = static_cast<unsigned>(len) / sizeof(u16);
    if (rdev->wiphy_.max_num_csa_counters && *n > rdev->wiphy_.max_num_csa_counters) return -EINVAL;
    for (unsigned i = 0; i < *n; i++) {
        u16 o = (*offsets)[i];
        if (o >= frame_len || frame[o] != count) return -EINVAL;
    }
    return 0;
}
// A channel switch: an access point announces it in the beacons the
// request carries while the driver counts down; an IBSS or mesh that has
// joined switches on its own.
int nl80211_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!rdev->ops->channel_switch || !(rdev->wiphy_.flags & WIPHY_FLAG_HAS_CHANNEL_SWITCH)) return -EOPNOTSUPP;
    bool need_beacons = false;
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        if (!wdev->beacon_interval) return -ENOTCONN;
        need_beacons = true;
        break;
    case NL80211_IFTYPE_ADHOC:
        if (!wdev->ssid_len) return -ENOTCONN;
        break;
    case NL80211_IFTYPE_MESH_POINT:
        if (!wdev->mesh_id_len) return -ENOTCONN;
        break;
    default:
        return -EOPNOTSUPP;
    }
    if (!a[A::frequency] || !a[A::switch_count] || (need_beacons && !a[A::csa_beacon])) return -EINVAL;
    u32 count = nla_get_u32(a[A::switch_count]);
    if (count > 255) return -EINVAL;
    cfg80211_csa_settings params = {};
    params.count = static_cast<u8>(count);
    params.block_tx = a[A::switch_block_tx];
    nlattr** csa = nullptr;
    int err = 0;
    if (need_beacons) {
        if (nl80211_parse_beacon(a, &params.beacon_after)) return -EINVAL;
        csa = static_cast<nlattr**>(kcalloc(A::max_attr + 1, sizeof(nlattr*), GFP_KERNEL));
        if (!csa) return -ENOMEM;
        err = nla_parse(csa, A::max_attr, static_cast<nlattr*>(nla_data(a[A::csa_beacon])),
                        nla_len(a[A::csa_beacon]), nl80211_policy);
        if (!err && nl80211_parse_beacon(csa, &params.beacon_csa)) err = -EINVAL;
        if (!err && !csa[A::csa_counter_offsets_beacon]) err = -EINVAL;
        if (!err)
            err = csa_counter_offsets(rdev, csa[A::csa_counter_offsets_beacon], params.beacon_csa.tail,
                                      params.beacon_csa.tail_len, params.count, &params.counter_offsets_beacon,
                                      &params.n_counter_offsets_beacon);
        if (!err && csa[A::csa_counter_offsets_probe_response])
            err = csa_counter_offsets(rdev, csa[A::csa_counter_offsets_probe_response], params.beacon_csa.probe_resp,
                                      params.beacon_csa.probe_resp_len, params.count, &params.counter_offsets_presp,
                                      &params.n_counter_offsets_presp);
    }
    if (!err && nl80211_parse_chandef(rdev, a, &params.chandef)) err = -EINVAL;
    if (!err && !cfg80211_reg_can_beacon(&rdev->wiphy_, &params.chandef, wdev->iftype)) err = -EINVAL;
    if (!err) {
        int dfs = cfg80211_chandef_dfs_required(&rdev->wiphy_, &params.chandef, wdev->iftype);
        if (dfs < 0) err = dfs;
        params.radar_required = dfs > 0;
    }
    if (!err) {
        mutex_lock(&wdev->mtx);
        err = rdev->ops->channel_switch(&rdev->wiphy_, dev, &params);
        mutex_unlock(&wdev->mtx);
    }
    kfree(csa);
    return err;
}

}  // namespace nl80211_impl

int nl80211_send_mgmt(cfg80211_rdev* rdev, wireless_dev* wdev, u32 nlportid, int freq, int sig_dbm, const u8* buf,
                      size_t len, u32 flags, gfp_t gfp) {
    skbuff* msg = nlmsg_new(static_cast<int>(100 + len), gfp);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 59);
    if (!hdr) {
        kfree_skb(msg);
        return -ENOMEM;
    }
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev)) || nla_put_u32(msg, A::frequency, static_cast<u32>(freq)) ||
        (sig_dbm && nla_put_u32(msg, A::rx_signal_dbm, static_cast<u32>(sig_dbm))) ||
        nla_put(msg, A::frame, static_cast<int>(len), buf) || (flags && nla_put_u32(msg, A::rx_mgmt_flags, flags))) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_unicast(msg, nlportid);
}
extern "C" void cfg80211_mgmt_tx_status(wireless_dev* wdev, u64 cookie, const u8* buf, size_t len, bool ack,
                                        gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(static_cast<int>(100 + len), gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 60);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev)) || nla_put(msg, A::frame, static_cast<int>(len), buf) ||
        nla_put_u64(msg, A::operation_cookie, cookie) || (ack && nla_put_flag(msg, A::acked))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_mgmt_tx_status);
namespace nl80211_impl {

// Ready on channel (55, with its duration) and expired (56, without).
void nl80211_send_remain_on_chan_event(u8 cmd, cfg80211_rdev* rdev, wireless_dev* wdev, u64 cookie,
                                       ieee80211_channel* chan, unsigned int duration, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_wdev(msg, rdev, wdev) || nla_put_u32(msg, A::frequency, chan->center_freq) ||
        nla_put_u32(msg, A::channel_type, 0) || nla_put_u64(msg, A::operation_cookie, cookie) ||
        (cmd == 55 && nla_put_u32(msg, A::duration, duration))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}

}  // namespace nl80211_impl
extern "C" void cfg80211_ready_on_channel(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan,
                                          unsigned int duration, gfp_t gfp) {
    nl80211_send_remain_on_chan_event(55, wiphy_to_rdev(wdev->wiphy), wdev, cookie, chan, duration, gfp);
}
EXPORT_SYMBOL(cfg80211_ready_on_channel);
extern "C" void cfg80211_remain_on_channel_expired(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan,
                                                   gfp_t gfp) {
    nl80211_send_remain_on_chan_event(56, wiphy_to_rdev(wdev->wiphy), wdev, cookie, chan, 0, gfp);
}
EXPORT_SYMBOL(cfg80211_remain_on_channel_expired);
namespace {

// The wiphy and the interface an event of a network device starts with.
bool put_wiphy_netdev(skbuff* msg, cfg80211_rdev* rdev, net_device* dev) {
    return nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
           nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex));
}

}  // namespace
extern "C" void cfg80211_probe_status(net_device* dev, const u8* addr, u64 cookie, bool acked, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 84);
    if (!hdr || put_wiphy_netdev(msg, wiphy_to_rdev(wdev->wiphy), dev) || nla_put(msg, A::mac_address, 6, addr) ||
        nla_put_u64(msg, A::operation_cookie, cookie) || (acked && nla_put_flag(msg, A::acked))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_probe_status);
// Only an access point's registered socket hears of a stranger's frame.
namespace {

// A frame from a station the AP does not know (or a four-address frame) is
// told to the port that asked for such reports; false when none asked, and
// the caller deals with the frame itself.
bool __nl80211_unexpected_frame(net_device* dev, u8 cmd, const u8* addr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    u32 portid = wdev->ap_unexpected_nlportid;
    if (!portid) return false;
    skbuff* msg = nlmsg_new(100, gfp);
    if (!msg) return true;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || put_wiphy_netdev(msg, wiphy_to_rdev(wdev->wiphy), dev) || nla_put(msg, A::mac_address, 6, addr)) {
        kfree_skb(msg);
        return true;
    }
    genlmsg_end(msg, hdr);
    genlmsg_unicast(msg, portid);
    return true;
}

}  // namespace

extern "C" bool cfg80211_rx_spurious_frame(net_device* dev, const u8* addr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)) return false;
    return __nl80211_unexpected_frame(dev, 83, addr, gfp);
}
EXPORT_SYMBOL(cfg80211_rx_spurious_frame);

extern "C" bool cfg80211_rx_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_AP_VLAN &&
                wdev->iftype != NL80211_IFTYPE_P2P_GO))
        return false;
    return __nl80211_unexpected_frame(dev, 86, addr, gfp);
}
EXPORT_SYMBOL(cfg80211_rx_unexpected_4addr_frame);
void nl80211_radar_notify(cfg80211_rdev* rdev, const cfg80211_chan_def* chandef, u32 event, net_device* netdev,
                          gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 94);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (netdev && (nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
                    nla_put_u64(msg, A::wdev_id, wdev_id(static_cast<wireless_dev*>(netdev->ieee80211_ptr))))) ||
        nla_put_u32(msg, A::radar_event, event) || nl80211_send_chandef(msg, chandef)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
namespace {

// A channel switch done (command 88) or begun (110, with its count).
void nl80211_ch_switch_notify(cfg80211_rdev* rdev, net_device* dev, const cfg80211_chan_def* chandef, u8 cmd,
                              u8 count) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nl80211_send_chandef(msg, chandef) || (cmd == 110 && nla_put_u32(msg, A::switch_count, count))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

}  // namespace

extern "C" void cfg80211_ch_switch_notify(net_device* dev, cfg80211_chan_def* chandef) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    wdev->chandef = *chandef;
    wdev->preset_chandef = *chandef;
    nl80211_ch_switch_notify(wiphy_to_rdev(wdev->wiphy), dev, chandef, 88, 0);
}
EXPORT_SYMBOL(cfg80211_ch_switch_notify);

extern "C" void cfg80211_ch_switch_started_notify(net_device* dev, cfg80211_chan_def* chandef, u8 count) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nl80211_ch_switch_notify(wiphy_to_rdev(wdev->wiphy), dev, chandef, 110, count);
}
EXPORT_SYMBOL(cfg80211_ch_switch_started_notify);
