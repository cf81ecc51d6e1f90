// nl80211: link-quality monitoring and its reports.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

constexpr nla_policy nl80211_attr_cqm_policy[CQM_MAX + 1] = {{},           {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
                                                {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_FLAG, 0}};
int nl80211_set_cqm(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr* cqm = info->attrs[A::connection_quality_monitor];
    if (!cqm) return -EINVAL;
    nlattr* tb[CQM_MAX + 1] = {};
    if (int err = nla_parse(tb, CQM_MAX, static_cast<nlattr*>(nla_data(cqm)), nla_len(cqm), nl80211_attr_cqm_policy)) return err;
    if (tb[CQM_RSSI_THOLD] && tb[CQM_RSSI_HYST]) {
        s32 thold = static_cast<s32>(nla_get_u32(tb[CQM_RSSI_THOLD]));
        u32 hyst = nla_get_u32(tb[CQM_RSSI_HYST]);
        if (thold > 0) return -EINVAL;
        if (thold == 0) hyst = 0;
        if (!rdev->ops->set_cqm_rssi_config || !is_station_type(wdev)) return -EOPNOTSUPP;
        return rdev->ops->set_cqm_rssi_config(&rdev->wiphy_, dev, thold, hyst);
    }
    if (tb[CQM_TXE_RATE] && tb[CQM_TXE_PKTS] && tb[CQM_TXE_INTVL]) {
        u32 rate = nla_get_u32(tb[CQM_TXE_RATE]), pkts = nla_get_u32(tb[CQM_TXE_PKTS]);
        u32 intvl = nla_get_u32(tb[CQM_TXE_INTVL]);
        if (rate > 100 || intvl > 1800) return -EINVAL;
        if (!rdev->ops->configure_cqm_txe || !is_station_type(wdev)) return -EOPNOTSUPP;
        return rdev->ops->configure_cqm_txe(&rdev->wiphy_, dev, rate, pkts, intvl);
    }
    return -EINVAL;
}

}  // namespace nl80211_impl

namespace {
// Link-quality reports: the event opens the monitor nest that each kind of
// report fills, and is multicast to the "mlme" group once closed.
struct cqm_msg {
    skbuff* msg;
    void* hdr;
    nlattr* nest;
};

bool cfg80211_prepare_cqm(net_device* dev, const u8* peer, gfp_t gfp, cqm_msg* m) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    m->msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!m->msg) return false;
    m->hdr = nl80211hdr_put(m->msg, 0, 0, 0, 64);
    if (m->hdr && !nla_put_u32(m->msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) &&
        !nla_put_u32(m->msg, A::interface_index, static_cast<u32>(dev->ifindex)) &&
        !(peer && nla_put(m->msg, A::mac_address, 6, peer))) {
        m->nest = nla_nest_start(m->msg, A::connection_quality_monitor);
        if (m->nest) return true;
    }
    kfree_skb(m->msg);
    return false;
}

void cfg80211_send_cqm(cqm_msg* m, bool ok, gfp_t gfp) {
    if (!ok) {
        kfree_skb(m->msg);
        return;
    }
    nla_nest_end(m->msg, m->nest);
    genlmsg_end(m->msg, m->hdr);
    nl80211_multicast(m->msg, MCGRP_MLME, gfp);
}
}  // namespace
extern "C" void cfg80211_cqm_rssi_notify(net_device* dev, u32 rssi_event, gfp_t gfp) {
    if (WARN_ON(rssi_event > 1)) return;
    cqm_msg m;
    if (!cfg80211_prepare_cqm(dev, nullptr, gfp, &m)) return;
    cfg80211_send_cqm(&m, !nla_put_u32(m.msg, CQM_RSSI_EVENT, rssi_event), gfp);
}
EXPORT_SYMBOL(cfg80211_cqm_rssi_notify);
extern "C" void cfg80211_cqm_txe_notify(net_device* dev, const u8* peer, u32 num_packets, u32 rate, u32 intvl,
                                        gfp_t gfp) {
    cqm_msg m;
    if (!cfg80211_prepare_cqm(dev, peer, gfp, &m)) return;
    cfg80211_send_cqm(&m,
                      !nla_put_u32(m.msg, CQM_TXE_PKTS, num_packets) && !nla_put_u32(m.msg, CQM_TXE_RATE, rate) &&
                          !nla_put_u32(m.msg, CQM_TXE_INTVL, intvl),
                      gfp);
}
EXPORT_SYMBOL(cfg80211_cqm_txe_notify);
extern "C" void cfg80211_cqm_pktloss_notify(net_device* dev, const u8* peer, u32 num_packets, gfp_t gfp) {
    cqm_msg m;
    if (!cfg80211_prepare_cqm(dev, peer, gfp, &m)) return;
    cfg80211_send_cqm(&m, !nla_put_u32(m.msg, CQM_PKT_LOSS_EVENT, num_packets), gfp);
}
EXPORT_SYMBOL(cfg80211_cqm_pktloss_notify);
extern "C" void cfg80211_cqm_beacon_loss_notify(net_device* dev, gfp_t gfp) {
    cqm_msg m;
    if (!cfg80211_prepare_cqm(dev, nullptr, gfp, &m)) return;
    cfg80211_send_cqm(&m, !nla_put_flag(m.msg, CQM_BEACON_LOSS_EVENT), gfp);
}
EXPORT_SYMBOL(cfg80211_cqm_beacon_loss_notify);
