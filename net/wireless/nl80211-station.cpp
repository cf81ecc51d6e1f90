// nl80211: stations, direct-link set-up frames, mesh parameters, mesh paths and OCB.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Stations ----

// A station's rate as a nest of rate attributes (bit rates in 100 kbit/s).
bool nl80211_put_sta_rate(skbuff* msg, const rate_info* rate, int attr) {
    nlattr* n = nl80211_nest_start(msg, attr);
    if (!n) return false;
    const u32 bitrate = cfg80211_calculate_bitrate(rate);
    if (bitrate > 0 && nla_put_u32(msg, 5, bitrate)) return false;
    if (bitrate > 0 && bitrate < 0x10000 && nla_put_u16(msg, 1, static_cast<u16>(bitrate))) return false;
    const int width = rate->bw == RATE_INFO_BW_40 ? 3 : rate->bw == RATE_INFO_BW_80 ? 8
                    : rate->bw == RATE_INFO_BW_160 ? 10 : 0;
    if (width && nla_put(msg, width, 0, nullptr)) return false;
    if ((rate->flags & RATE_INFO_FLAGS_SHORT_GI) && nla_put(msg, 4, 0, nullptr)) return false;
    if ((rate->flags & RATE_INFO_FLAGS_MCS) && nla_put_u8(msg, 2, rate->mcs)) return false;
    if ((rate->flags & RATE_INFO_FLAGS_VHT_MCS) && (nla_put_u8(msg, 6, rate->mcs) || nla_put_u8(msg, 7, rate->nss)))
        return false;
    nla_nest_end(msg, n);
    return true;
}
int nl80211_send_station(skbuff* msg, u8 cmd, u32 portid, u32 seq, int flags, net_device* dev, const u8* mac,
                         const station_info* sinfo) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, cmd);
    if (!hdr) return -1;
    if (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) || nla_put(msg, A::mac_address, 6, mac) ||
        nla_put_u32(msg, A::generation, sinfo->generation))
        goto fail;
    {
        nlattr* si = nl80211_nest_start(msg, A::station_info);
        if (!si) goto fail;
        // The statistics the driver marked filled, by attribute number.
        if (((sinfo->filled & (1u << 16)) && nla_put_u32(msg, 16, sinfo->connected_time)) ||
            ((sinfo->filled & (1u << 1)) && nla_put_u32(msg, 1, sinfo->inactive_time)) ||
            ((sinfo->filled & (1u << 2)) && nla_put_u32(msg, 2, static_cast<u32>(sinfo->rx_bytes))) ||
            ((sinfo->filled & (1u << 3)) && nla_put_u32(msg, 3, static_cast<u32>(sinfo->tx_bytes))) ||
            ((sinfo->filled & (1u << 7)) && nla_put_u8(msg, 7, static_cast<u8>(sinfo->signal))) ||
            ((sinfo->filled & (1u << 9)) && nla_put_u32(msg, 9, sinfo->rx_packets)) ||
            ((sinfo->filled & (1u << 10)) && nla_put_u32(msg, 10, sinfo->tx_packets)) ||
            ((sinfo->filled & (1u << 13)) && nla_put_u8(msg, 13, static_cast<u8>(sinfo->signal_avg))) ||
            ((sinfo->filled & (1u << 8)) && !nl80211_put_sta_rate(msg, &sinfo->txrate, 8)))
            goto fail;
        nla_nest_end(msg, si);
    }
    if (sinfo->assoc_req_ies_len &&
        nla_put(msg, A::information_elements, static_cast<int>(sinfo->assoc_req_ies_len), sinfo->assoc_req_ies))
        goto fail;
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// A station came or went on an access point; the event is dropped when
// it cannot be built.
void station_event(u8 cmd, net_device* dev, const u8* mac, const station_info* sinfo, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    if (nl80211_send_station(msg, cmd, 0, 0, 0, dev, mac, sinfo) < 0) {
        kfree_skb(msg);
        return;
    }
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
int nl80211_get_station(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!info->attrs[A::mac_address]) return -EINVAL;
    const u8* mac = static_cast<const u8*>(nla_data(info->attrs[A::mac_address]));
    if (!rdev->ops->get_station) return -EOPNOTSUPP;
    station_info sinfo = {};
    if (int err = rdev->ops->get_station(&rdev->wiphy_, dev, mac, &sinfo)) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_station(msg, 19, info->snd_portid, info->snd_seq, 0, dev, mac, &sinfo) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}
int nl80211_dump_station(skbuff* skb, netlink_callback* cb) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    if (!wdev->netdev) {
        err = -EINVAL;
    } else if (!rdev->ops->dump_station) {
        err = -EOPNOTSUPP;
    } else {
        for (long idx = cb->args[2];; idx++) {
            station_info sinfo = {};
            u8 mac[6];
            err = rdev->ops->dump_station(&rdev->wiphy_, wdev->netdev, static_cast<int>(idx), mac, &sinfo);
            if (err == -ENOENT) {
                err = 0;
                cb->args[2] = idx;
                break;
            }
            if (err) break;
            if (nl80211_send_station(skb, 19, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
                                     wdev->netdev, mac, &sinfo) < 0) {
                cb->args[2] = idx;
                break;
            }
        }
    }
    rtnl_unlock();
    return err ? err : static_cast<int>(skb->len);
}
int nl80211_del_station(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    const u8* mac =
        info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_AP_VLAN &&
        wdev->iftype != NL80211_IFTYPE_MESH_POINT && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EINVAL;
    if (!rdev->ops->del_station) return -EOPNOTSUPP;
    if (info->attrs[A::mgmt_subtype]) {
        u8 st = nla_get_u8(info->attrs[A::mgmt_subtype]);
        if (st != 10 && st != 12) return -EINVAL;
    }
    if (info->attrs[A::reason_code] && !nla_get_u16(info->attrs[A::reason_code])) return -EINVAL;
    return rdev->ops->del_station(&rdev->wiphy_, dev, mac);
}
// A station's parameters as user space gives them for a new or changed
// station. On a station interface only direct-link peers are added or
// changed (the access point is the firmware's or the driver's own).
int nl80211_parse_station(genl_info* info, station_parameters* p) {
    nlattr** a = info->attrs;
    if (!a[A::mac_address]) return -EINVAL;
    *p = {};
    p->listen_interval = -1;
    if (nlattr* f = a[A::station_flag_update]) {
        const u8* v = static_cast<const u8*>(nla_data(f));
        memcpy(&p->sta_flags_mask, v, 4);
        memcpy(&p->sta_flags_set, v + 4, 4);
        if ((p->sta_flags_set & ~p->sta_flags_mask) || (p->sta_flags_mask & (1u << 0))) return -EINVAL;
    }
    if (nlattr* r = a[A::station_rates]) {
        p->supported_rates = static_cast<const u8*>(nla_data(r));
        p->supported_rates_len = static_cast<u8>(nla_len(r));
    }
    if (a[A::station_listen_interval]) p->listen_interval = nla_get_u16(a[A::station_listen_interval]);
    if (a[A::peer_aid]) p->aid = nla_get_u16(a[A::peer_aid]);
    else if (a[A::station_aid]) p->aid = nla_get_u16(a[A::station_aid]);
    if (p->aid > 2007) return -EINVAL;
    if (a[A::station_capability]) p->capability = nla_get_u16(a[A::station_capability]);
    if (nlattr* e = a[A::station_extended_capabilities]) {
        if (nla_len(e) > 255) return -EINVAL;
        p->ext_capab = static_cast<const u8*>(nla_data(e));
        p->ext_capab_len = static_cast<u8>(nla_len(e));
    }
    if (a[A::ht_capabilities]) p->ht_capa = static_cast<const u8*>(nla_data(a[A::ht_capabilities]));
    return 0;
}
bool tdls_peer_of(const station_parameters& p) {
    return p.sta_flags_set & p.sta_flags_mask & (1u << NL80211_STA_FLAG_TDLS_PEER);
}
int nl80211_new_or_set_station(genl_info* info, bool add) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    station_parameters p;
    if (int err = nl80211_parse_station(info, &p)) return err;
    auto op = add ? rdev->ops->add_station : rdev->ops->change_station;
    if (!op) return -EOPNOTSUPP;
    if (wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) {
        if (!(rdev->wiphy_.flags & 0x8000) || (add && !tdls_peer_of(p))) return -EOPNOTSUPP;
    } else if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_AP_VLAN &&
               wdev->iftype != NL80211_IFTYPE_P2P_GO) {
        return -EOPNOTSUPP;
    }
    return op(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(info->attrs[A::mac_address])), &p);
}
int nl80211_new_station(skbuff*, genl_info* info) { return nl80211_new_or_set_station(info, true); }
int nl80211_set_station(skbuff*, genl_info* info) { return nl80211_new_or_set_station(info, false); }
// Direct links: the frames of their set-up and the link operations, for
// a wiphy that says it supports them.
int nl80211_tdls_mgmt(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!(rdev->wiphy_.flags & 0x8000) || !rdev->ops->tdls_mgmt) return -EOPNOTSUPP;
    if (!a[A::tdls_action_code] || !a[A::tdls_dialog_token] || !a[A::status_code] || !a[A::mac_address] ||
        !is_valid_ie_attr(a[A::information_elements]))
        return -EINVAL;
    nlattr* ie = a[A::information_elements];
    return rdev->ops->tdls_mgmt(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                nla_get_u8(a[A::tdls_action_code]), nla_get_u8(a[A::tdls_dialog_token]),
                                nla_get_u16(a[A::status_code]),
                                a[A::tdls_peer_capability] ? nla_get_u32(a[A::tdls_peer_capability]) : 0,
                                a[A::tdls_initiator] != nullptr, ie ? static_cast<const u8*>(nla_data(ie)) : nullptr,
                                ie ? static_cast<size_t>(nla_len(ie)) : 0);
}
int nl80211_tdls_oper(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if ((rdev->wiphy_.flags & 0x18000) != 0x18000 || !rdev->ops->tdls_oper) return -EOPNOTSUPP;
    if (!a[A::tdls_operation] || !a[A::mac_address]) return -EINVAL;
    return rdev->ops->tdls_oper(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                nla_get_u8(a[A::tdls_operation]));
}
// ---- Mesh points and OCB ----

// Basic rates given as 500 kb/s units, each one of the band's own.
int nl80211_parse_basic_rates(ieee80211_supported_band* sband, const nlattr* nla, u32* mask) {
    const u8* rates = static_cast<const u8*>(nla_data(nla));
    *mask = 0;
    for (int i = 0; i < nla_len(nla); i++) {
        int rate = (rates[i] & 0x7f) * 5;
        int j = 0;
        while (j < sband->n_bitrates && sband->bitrates[j].bitrate != rate) j++;
        if (j == sband->n_bitrates) return -EINVAL;
        *mask |= 1u << j;
    }
    return *mask ? 0 : -EINVAL;
}
#define MP(n, w, lo, hi, field) {n, mesh_width::w, lo, hi, static_cast<u16>(__builtin_offsetof(mesh_config, field))}
constexpr mesh_param mesh_params[] = {
    MP(1, u16, 1, 255, dot11MeshRetryTimeout),
    MP(2, u16, 1, 255, dot11MeshConfirmTimeout),
    MP(3, u16, 1, 255, dot11MeshHoldingTimeout),
    MP(4, u16, 0, 255, dot11MeshMaxPeerLinks),
    MP(5, u8, 0, 16, dot11MeshMaxRetries),
    MP(6, u8, 1, 255, dot11MeshTTL),
    MP(15, u8, 1, 255, element_ttl),
    MP(7, flag, 0, 1, auto_open_plinks),
    MP(21, u32, 1, 255, dot11MeshNbrOffsetMaxNeighbor),
    MP(8, u8, 0, 255, dot11MeshHWMPmaxPREQretries),
    MP(9, u32, 1, 65535, path_refresh_time),
    MP(10, u16, 1, 65535, min_discovery_timeout),
    MP(11, u32, 1, 65535, dot11MeshHWMPactivePathTimeout),
    MP(12, u16, 1, 65535, dot11MeshHWMPpreqMinInterval),
    MP(18, u16, 1, 65535, dot11MeshHWMPperrMinInterval),
    MP(13, u16, 1, 65535, dot11MeshHWMPnetDiameterTraversalTime),
    MP(14, u8, 0, 4, dot11MeshHWMPRootMode),
    MP(16, u16, 1, 65535, dot11MeshHWMPRannInterval),
    MP(17, flag, 0, 1, dot11MeshGateAnnouncementProtocol),
    MP(19, flag, 0, 1, dot11MeshForwarding),
    MP(20, s32, -255, 0, rssi_threshold),
    MP(22, u16, 0, 16, ht_opmode),
    MP(23, u32, 1, 65535, dot11MeshHWMPactivePathToRootTimeout),
    MP(24, u16, 1, 65535, dot11MeshHWMProotInterval),
    MP(25, u16, 1, 65535, dot11MeshHWMPconfirmationInterval),
    MP(26, u32, 1, 3, power_mode),
    MP(27, u16, 0, 65535, dot11MeshAwakeWindowDuration),
    MP(28, u32, 1, 4294967295LL, plink_timeout),
};
#undef MP
constexpr nla_policy mesh_param_policy_entry(mesh_width w) {
    switch (w) {
    case mesh_width::u8:
    case mesh_width::flag: return {NLA_U8, 0};
    case mesh_width::u16: return {NLA_U16, 0};
    case mesh_width::u32: return {NLA_U32, 0};
    case mesh_width::s32: return {NLA_S32, 0};
    }
    return {};
}
constexpr mesh_policy_table make_mesh_policy() {
    mesh_policy_table t{};
    for (const mesh_param& m : mesh_params) t.p[m.attr] = mesh_param_policy_entry(m.width);
    return t;
}
constexpr mesh_policy_table mesh_policy = make_mesh_policy();
s64 mesh_value(const mesh_config* c, const mesh_param& m) {
    const u8* at = reinterpret_cast<const u8*>(c) + m.offset;
    switch (m.width) {
    case mesh_width::u8: return *at;
    case mesh_width::flag: return *reinterpret_cast<const bool*>(at);
    case mesh_width::u16: return *reinterpret_cast<const u16*>(at);
    case mesh_width::u32: return *reinterpret_cast<const u32*>(at);
    case mesh_width::s32: return *reinterpret_cast<const s32*>(at);
    }
    return 0;
}
void set_mesh_value(mesh_config* c, const mesh_param& m, s64 v) {
    u8* at = reinterpret_cast<u8*>(c) + m.offset;
    switch (m.width) {
    case mesh_width::u8: *at = static_cast<u8>(v); break;
    case mesh_width::flag: *reinterpret_cast<bool*>(at) = v != 0; break;
    case mesh_width::u16: *reinterpret_cast<u16*>(at) = static_cast<u16>(v); break;
    case mesh_width::u32: *reinterpret_cast<u32*>(at) = static_cast<u32>(v); break;
    case mesh_width::s32: *reinterpret_cast<s32*>(at) = static_cast<s32>(v); break;
    }
}
s64 attr_value(const nlattr* a, mesh_width w) {
    switch (w) {
    case mesh_width::u8:
    case mesh_width::flag: return nla_get_u8(a);
    case mesh_width::u16: return nla_get_u16(a);
    case mesh_width::u32: return nla_get_u32(a);
    case mesh_width::s32: return static_cast<s32>(nla_get_u32(a));
    }
    return 0;
}
// Only the parameters given are written; the first out of range fails the
// whole request before anything is written.
int nl80211_parse_mesh_config(genl_info* info, mesh_config* conf, u32* mask) {
    const nlattr* n = info->attrs[A::mesh_parameters];
    if (!n) return -EINVAL;
    nlattr* tb[MESH_PARAM_MAX + 1];
    if (nla_parse(tb, MESH_PARAM_MAX, static_cast<const nlattr*>(nla_data(n)), nla_len(n), mesh_policy.p))
        return -EINVAL;
    mesh_config next = *conf;
    u32 changed = 0;
    for (const mesh_param& m : mesh_params) {
        if (!tb[m.attr]) continue;
        s64 v = attr_value(tb[m.attr], m.width);
        if (v < m.min || v > m.max) return -EINVAL;
        set_mesh_value(&next, m, v);
        changed |= 1u << (m.attr - 1);
    }
    *conf = next;
    if (mask) *mask = changed;
    return 0;
}
int nl80211_get_mesh_config(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT || !rdev->ops->read_mesh_parameters) return -EOPNOTSUPP;
    mesh_config conf = default_mesh_config;
    mutex_lock(&wdev->mtx);
    int err = wdev->mesh_id_len ? rdev->ops->read_mesh_parameters(&rdev->wiphy_, dev, &conf) : 0;
    mutex_unlock(&wdev->mtx);
    if (err) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 28);
    nlattr* nest = nullptr;
    if (!hdr || nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        !(nest = nl80211_nest_start(msg, A::mesh_parameters)))
        goto fail;
    for (const mesh_param& m : mesh_params) {
        s64 v = mesh_value(&conf, m);
        int bad = 0;
        switch (m.width) {
        case mesh_width::u8:
        case mesh_width::flag: bad = nla_put_u8(msg, m.attr, static_cast<u8>(v)); break;
        case mesh_width::u16: bad = nla_put_u16(msg, m.attr, static_cast<u16>(v)); break;
        case mesh_width::u32:
        case mesh_width::s32: bad = nla_put_u32(msg, m.attr, static_cast<u32>(v)); break;
        }
        if (bad) goto fail;
    }
    nla_nest_end(msg, nest);
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
fail:
    kfree_skb(msg);
    return -ENOBUFS;
}
int nl80211_update_mesh_config(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT || !rdev->ops->write_mesh_parameters) return -EOPNOTSUPP;
    mesh_config conf = {};
    u32 mask = 0;
    if (int err = nl80211_parse_mesh_config(info, &conf, &mask)) return err;
    mutex_lock(&wdev->mtx);
    int err = wdev->mesh_id_len ? rdev->ops->write_mesh_parameters(&rdev->wiphy_, dev, mask, &conf) : -ENOLINK;
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_send_mpath(skbuff* msg, u32 portid, u32 seq, int flags, net_device* dev, const u8* dst,
                       const u8* next_hop, const mpath_info* p) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, 23);
    if (!hdr) return -1;
    nlattr* info = nullptr;
    static constexpr struct {
        u8 attr;
        u32 bit;
    } figures[] = {{1, MPATH_INFO_FRAME_QLEN}, {2, MPATH_INFO_SN}, {3, MPATH_INFO_METRIC}, {4, MPATH_INFO_EXPTIME},
                   {5, MPATH_INFO_FLAGS}, {6, MPATH_INFO_DISCOVERY_TIMEOUT}, {7, MPATH_INFO_DISCOVERY_RETRIES}};
    if (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) || nla_put(msg, A::mac_address, 6, dst) ||
        nla_put(msg, A::mesh_path_next_hop, 6, next_hop) || nla_put_u32(msg, A::generation, p->generation) ||
        !(info = nl80211_nest_start(msg, A::mesh_path_info)))
        goto fail;
    for (const auto& f : figures) {
        if (!(p->filled & f.bit)) continue;
        int bad = 0;
        switch (f.attr) {
        case 1: bad = nla_put_u32(msg, 1, p->frame_qlen); break;
        case 2: bad = nla_put_u32(msg, 2, p->sn); break;
        case 3: bad = nla_put_u32(msg, 3, p->metric); break;
        case 4: bad = nla_put_u32(msg, 4, p->exptime); break;
        case 5: bad = nla_put_u8(msg, 5, p->flags); break;
        case 6: bad = nla_put_u32(msg, 6, p->discovery_timeout); break;
        case 7: bad = nla_put_u8(msg, 7, p->discovery_retries); break;
        }
        if (bad) goto fail;
    }
    nla_nest_end(msg, info);
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
bool is_mesh_point(net_device* dev) {
    return static_cast<wireless_dev*>(dev->ieee80211_ptr)->iftype == NL80211_IFTYPE_MESH_POINT;
}
// get_mpath and get_mpp: a path or a proxy, by its destination.
int get_path_common(genl_info* info, bool proxy) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!info->attrs[A::mac_address]) return -EINVAL;
    const u8* dst = static_cast<const u8*>(nla_data(info->attrs[A::mac_address]));
    auto query = proxy ? rdev->ops->query_mesh_proxy : rdev->ops->query_mesh_path;
    if (!query || !is_mesh_point(dev)) return -EOPNOTSUPP;
    mpath_info pinfo = {};
    u8 hop[6];
    if (int err = query(&rdev->wiphy_, dev, dst, hop, &pinfo)) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_mpath(msg, info->snd_portid, info->snd_seq, 0, dev, dst, hop, &pinfo) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}
int dump_path_common(skbuff* skb, netlink_callback* cb, bool proxy) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    auto walk = proxy ? rdev->ops->walk_mesh_proxies : rdev->ops->walk_mesh_paths;
    if (!walk || !wdev->netdev || wdev->iftype != NL80211_IFTYPE_MESH_POINT) {
        err = -EOPNOTSUPP;
    } else {
        for (long idx = cb->args[2];; idx++) {
            mpath_info pinfo = {};
            u8 dst[6], hop[6];
            err = walk(&rdev->wiphy_, wdev->netdev, static_cast<int>(idx), dst, hop, &pinfo);
            if (err == -ENOENT) {
                err = 0;
                cb->args[2] = idx;
                break;
            }
            if (err) break;
            if (nl80211_send_mpath(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, wdev->netdev,
                                   dst, hop, &pinfo) < 0) {
                cb->args[2] = idx;
                break;
            }
        }
    }
    rtnl_unlock();
    return err ? err : static_cast<int>(skb->len);
}
int nl80211_get_mpath(skbuff*, genl_info* info) { return get_path_common(info, false); }
int nl80211_get_mpp(skbuff*, genl_info* info) { return get_path_common(info, true); }
int nl80211_dump_mpath(skbuff* skb, netlink_callback* cb) { return dump_path_common(skb, cb, false); }
int nl80211_dump_mpp(skbuff* skb, netlink_callback* cb) { return dump_path_common(skb, cb, true); }
// new_mpath and set_mpath: a destination and its next hop.
int put_path_common(genl_info* info, bool create) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!a[A::mac_address] || !a[A::mesh_path_next_hop]) return -EINVAL;
    auto op = create ? rdev->ops->create_mesh_path : rdev->ops->modify_mesh_path;
    if (!op || !is_mesh_point(dev)) return -EOPNOTSUPP;
    return op(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
              static_cast<const u8*>(nla_data(a[A::mesh_path_next_hop])));
}
int nl80211_new_mpath(skbuff*, genl_info* info) { return put_path_common(info, true); }
int nl80211_set_mpath(skbuff*, genl_info* info) { return put_path_common(info, false); }
int nl80211_del_mpath(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!rdev->ops->remove_mesh_path) return -EOPNOTSUPP;
    const nlattr* d = info->attrs[A::mac_address];
    return rdev->ops->remove_mesh_path(&rdev->wiphy_, dev, d ? static_cast<const u8*>(nla_data(d)) : nullptr);
}
int nl80211_join_mesh(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!a[A::mesh_id] || !nla_len(a[A::mesh_id])) return -EINVAL;
    mesh_config conf = default_mesh_config;
    if (a[A::mesh_parameters]) {
        if (int err = nl80211_parse_mesh_config(info, &conf, nullptr)) return err;
    }
    mesh_setup setup = {};
    setup.mesh_id = static_cast<const u8*>(nla_data(a[A::mesh_id]));
    setup.mesh_id_len = static_cast<u8>(nla_len(a[A::mesh_id]));
    setup.beacon_interval = 1000;
    setup.dtim_period = 2;
    if (a[A::beacon_interval]) {
        u32 v = nla_get_u32(a[A::beacon_interval]);
        if (v < 10 || v > 10000) return -EINVAL;
        setup.beacon_interval = static_cast<u16>(v);
    }
    if (a[A::dtim_period]) {
        u32 v = nla_get_u32(a[A::dtim_period]);
        if (v < 1 || v > 100) return -EINVAL;
        setup.dtim_period = static_cast<int>(v);
    }
    if (a[A::mesh_setup]) {
        // Secure meshes leave authentication and key exchange to user space.
        constexpr int USERSPACE_AMPE = 5, MAX = 8;
        nlattr* tb[MAX + 1];
        const nlattr* n = a[A::mesh_setup];
        if (nla_parse(tb, MAX, static_cast<const nlattr*>(nla_data(n)), nla_len(n), nullptr)) return -EINVAL;
        setup.is_secure = tb[USERSPACE_AMPE] != nullptr;
    }
    if (a[A::frequency]) {
        if (int err = nl80211_parse_chandef(rdev, a, &setup.chandef)) return err;
    }
    if (a[A::basic_rates]) {
        if (!setup.chandef.chan) return -EINVAL;
        if (int err = nl80211_parse_basic_rates(rdev->wiphy_.bands[setup.chandef.chan->band], a[A::basic_rates],
                                                &setup.basic_rates))
            return err;
    }
    return cfg80211_join_mesh(rdev, dev, &setup, &conf);
}
int nl80211_leave_mesh(skbuff*, genl_info* info) {
    return cfg80211_leave_mesh(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                               static_cast<net_device*>(info->user_ptr[1]));
}
int nl80211_join_ocb(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    ocb_setup setup = {};
    if (int err = nl80211_parse_chandef(rdev, info->attrs, &setup.chandef)) return err;
    return cfg80211_join_ocb(rdev, static_cast<net_device*>(info->user_ptr[1]), &setup);
}
int nl80211_leave_ocb(skbuff*, genl_info* info) {
    return cfg80211_leave_ocb(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                              static_cast<net_device*>(info->user_ptr[1]));
}

}  // namespace nl80211_impl

extern "C" void cfg80211_new_sta(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp) {
    station_event(19, dev, mac, sinfo, gfp);
}
EXPORT_SYMBOL(cfg80211_new_sta);
extern "C" void cfg80211_del_sta_sinfo(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp) {
    station_info none = {};
    station_event(20, dev, mac, sinfo ? sinfo : &none, gfp);
}
EXPORT_SYMBOL(cfg80211_del_sta_sinfo);

extern "C" void cfg80211_notify_new_peer_candidate(net_device* dev, const u8* addr, const u8* ie, u8 ie_len,
                                                   gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_MESH_POINT)) return;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 72);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, addr) ||
        (ie && ie_len && nla_put(msg, A::information_elements, ie_len, ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_notify_new_peer_candidate);
