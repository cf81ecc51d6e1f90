// nl80211: stations, direct-link set-up frames, mesh parameters, mesh paths and OCB.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Stations ----

// The width attribute of a rate's bandwidth; 0 for 20 MHz, which has none.
int rate_width_attr(u8 bw) {
    // The returned numbers are flag attribute types inside the rate nest, so 0 can double as "add
    // no flag", which nl80211_put_sta_rate tests before putting one. A bandwidth without a case
    // here warns and is reported as 20 MHz, so the station's other figures still go out.
    switch (bw) {
    case RATE_INFO_BW_5: return 12;
    case RATE_INFO_BW_10: return 11;
    case RATE_INFO_BW_20: return 0;
    case RATE_INFO_BW_40: return 3;
    case RATE_INFO_BW_80: return 8;
    case RATE_INFO_BW_160: return 10;
    default:
        WARN(1, "cfg80211: rate of unknown bandwidth %u, taken as 20 MHz\n", bw);
        return 0;
    }
}

// A station's rate as a nest of rate attributes (bit rates in 100 kbit/s).
bool nl80211_put_sta_rate(skbuff* msg, const rate_info* rate, int attr) {
    // Failing paths leave this nest open. That is fine as long as the caller then cancels or frees
    // the whole message, as nl80211_send_station does for put_station_info.
    nlattr* n = nl80211_nest_start(msg, attr);
    if (!n) return false;
    // A calculated rate of 0 adds neither attribute. Other rates go out as the 32-bit attribute 5,
    // and also as the 16-bit attribute 1 when they fit: 8667 (866.7 Mbit/s) is sent as both, while
    // 69333 is above 65535 and is sent as attribute 5 alone, since a cast would turn it into 3797.
    const u32 bitrate = cfg80211_calculate_bitrate(rate);
    if (bitrate > 0 && nla_put_u32(msg, 5, bitrate)) return false;
    if (bitrate > 0 && bitrate < 0x10000 && nla_put_u16(msg, 1, static_cast<u16>(bitrate))) return false;
    const int width = rate_width_attr(rate->bw);
    if (width && nla_put_flag(msg, width)) return false;
    // Short guard interval is reported only together with an MCS or VHT index; for a rate with
    // neither flag it is dropped. If both index flags are set, the MCS branch wins and no stream
    // count is sent.
    const bool short_gi = rate->flags & RATE_INFO_FLAGS_SHORT_GI;
    if (rate->flags & RATE_INFO_FLAGS_MCS) {
        if (nla_put_u8(msg, 2, rate->mcs) || (short_gi && nla_put_flag(msg, 4))) return false;
    } else if (rate->flags & RATE_INFO_FLAGS_VHT_MCS) {
        if (nla_put_u8(msg, 6, rate->mcs) || nla_put_u8(msg, 7, rate->nss) || (short_gi && nla_put_flag(msg, 4)))
            return false;
    }
    nla_nest_end(msg, n);
    return true;
}

// One attribute a chain, numbered by chain; nothing without chains.
bool nl80211_put_signal(skbuff* msg, u8 mask, const s8* signal, int attr) {
    // An empty mask counts as success and leaves out even the empty nest, so a caller must not
    // read true as "something was added".
    if (!mask) return true;
    nlattr* n = nl80211_nest_start(msg, attr);
    if (!n) return false;
    // The chain number itself is the attribute type, counted from 0, so gaps in the mask stay
    // visible: mask 0x5 gives attributes 0 and 2. The signed level travels as its raw byte, so -60
    // is sent as 196 and the receiver has to read it back as signed.
    for (int i = 0; i < IEEE80211_MAX_CHAINS; i++)
        if ((mask & (1u << i)) && nla_put_u8(msg, i, static_cast<u8>(signal[i]))) return false;
    nla_nest_end(msg, n);
    return true;
}

namespace {

// The statistics of one station, in the order receivers expect them.
bool put_station_info(skbuff* msg, const cfg80211_rdev* rdev, const station_info* s) {
    // Bit n of filled says that the value sent below as attribute n is present, so one literal
    // serves as both bit and attribute number. A new figure has to keep the two equal. The shift
    // uses 1u because bit 31 is in use.
    const u32 f = s->filled;
    auto has = [f](int bit) { return (f & (1u << bit)) != 0; };
    // This helper returns true on success, the reverse of the nla_put calls around it, which
    // return 0 on success. That is why its uses are negated in the conditions.
    auto u8s = [msg](int a, s8 v) { return nla_put_u8(msg, a, static_cast<u8>(v)) == 0; };
    // Byte counters go out in two sizes. Either fill bit, 2 or 23 for receive and 3 or 24 for
    // transmit, triggers the 32-bit form, which holds just the low half: 5000000000 bytes appear
    // there as 705032704. The full value is added only if the 64-bit bit is set.
    if ((has(16) && nla_put_u32(msg, 16, s->connected_time)) || (has(1) && nla_put_u32(msg, 1, s->inactive_time)) ||
        ((has(2) || has(23)) && nla_put_u32(msg, 2, static_cast<u32>(s->rx_bytes))) ||
        ((has(3) || has(24)) && nla_put_u32(msg, 3, static_cast<u32>(s->tx_bytes))) ||
        (has(23) && nla_put_u64(msg, 23, s->rx_bytes)) || (has(24) && nla_put_u64(msg, 24, s->tx_bytes)) ||
        (has(4) && nla_put_u16(msg, 4, s->llid)) || (has(5) && nla_put_u16(msg, 5, s->plid)) ||
        (has(6) && nla_put_u8(msg, 6, s->plink_state)))
        return false;
    // Signal figures are left out, even when filled, unless the wiphy reports its signal as MBM.
    if (rdev->wiphy_.signal_type == CFG80211_SIGNAL_TYPE_MBM &&
        ((has(7) && !u8s(7, s->signal)) || (has(13) && !u8s(13, s->signal_avg))))
        return false;
    if ((has(25) && !nl80211_put_signal(msg, s->chains, s->chain_signal, 25)) ||
        (has(26) && !nl80211_put_signal(msg, s->chains, s->chain_signal_avg, 26)) ||
        (has(8) && !nl80211_put_sta_rate(msg, &s->txrate, 8)) || (has(14) && !nl80211_put_sta_rate(msg, &s->rxrate, 14)))
        return false;
    if ((has(9) && nla_put_u32(msg, 9, s->rx_packets)) || (has(10) && nla_put_u32(msg, 10, s->tx_packets)) ||
        (has(11) && nla_put_u32(msg, 11, s->tx_retries)) || (has(12) && nla_put_u32(msg, 12, s->tx_failed)) ||
        (has(27) && nla_put_u32(msg, 27, s->expected_throughput)) ||
        (has(18) && nla_put_u32(msg, 18, s->beacon_loss_count)) || (has(20) && nla_put_u32(msg, 20, s->local_pm)) ||
        (has(21) && nla_put_u32(msg, 21, s->peer_pm)) || (has(22) && nla_put_u32(msg, 22, s->nonpeer_pm)))
        return false;
    // Once bit 15 is set, the DTIM period and beacon interval are put unconditionally, while the
    // three protection and timing flags show their state by being present or absent.
    if (has(15)) {
        nlattr* bss = nl80211_nest_start(msg, 15);
        const u8 bf = s->bss_param.flags;
        if (!bss || ((bf & BSS_PARAM_FLAGS_CTS_PROT) && nla_put_flag(msg, 1)) ||
            ((bf & BSS_PARAM_FLAGS_SHORT_PREAMBLE) && nla_put_flag(msg, 2)) ||
            ((bf & BSS_PARAM_FLAGS_SHORT_SLOT_TIME) && nla_put_flag(msg, 3)) ||
            nla_put_u8(msg, 4, s->bss_param.dtim_period) || nla_put_u16(msg, 5, s->bss_param.beacon_interval))
            return false;
        nla_nest_end(msg, bss);
    }
    // The flags go out as the raw bytes of the structure, so its layout is part of what receivers
    // see. The signed time offset keeps its bit pattern in an unsigned 64-bit attribute.
    if ((has(17) && nla_put(msg, 17, sizeof s->sta_flags, &s->sta_flags)) ||
        (has(19) && nla_put_u64(msg, 19, static_cast<u64>(s->t_offset))) ||
        (has(28) && nla_put_u64(msg, 28, s->rx_dropped_misc)) || (has(29) && nla_put_u64(msg, 29, s->rx_beacon)) ||
        (has(30) && !u8s(30, s->rx_beacon_signal_avg)))
        return false;
    // One nest for each traffic identifier that has figures. Its type is the index plus one, so
    // that numbering starts at 1: index 0 is sent as 1, and the extra last slot, index
    // IEEE80211_NUM_TIDS, as that number plus one. Receivers must subtract one.
    if (has(31)) {
        nlattr* tids = nl80211_nest_start(msg, 31);
        if (!tids) return false;
        for (int i = 0; i < IEEE80211_NUM_TIDS + 1; i++) {
            const cfg80211_tid_stats& t = s->pertid[i];
            if (!t.filled) continue;
            nlattr* tid = nl80211_nest_start(msg, i + 1);
            // The order of this array is fixed by the loop below: fill bit a, attribute a and v[a
            // - 1] must mean the same counter. Bit 3 set, for example, sends v[2], the retries, as
            // attribute 3.
            const u64 v[4] = {t.rx_msdu, t.tx_msdu, t.tx_msdu_retries, t.tx_msdu_failed};
            if (!tid) return false;
            for (int a = 1; a <= 4; a++)
                if ((t.filled & (1u << a)) && nla_put_u64(msg, a, v[a - 1])) return false;
            nla_nest_end(msg, tid);
        }
        nla_nest_end(msg, tids);
    }
    return true;
}

}  // namespace

// Builds one complete station message and is shared by events, single replies and dumps. It never
// frees msg: on a negative result the caller decides whether to free the buffer or, in a dump, to
// send what is already in it.
int nl80211_send_station(skbuff* msg, u8 cmd, u32 portid, u32 seq, int flags, const cfg80211_rdev* rdev,
                         net_device* dev, const u8* mac, const station_info* sinfo) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, cmd);
    if (!hdr) return -1;
    if (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) || nla_put(msg, A::mac_address, 6, mac) ||
        nla_put_u32(msg, A::generation, sinfo->generation))
        goto fail;
    {
        // The braces end the scope of si before the fail label. Without them the earlier goto
        // would jump past its initialisation into its scope, which C++ rejects.
        nlattr* si = nl80211_nest_start(msg, A::station_info);
        if (!si || !put_station_info(msg, rdev, sinfo)) goto fail;
        nla_nest_end(msg, si);
    }
    // The association request elements sit beside the statistics nest, not inside it, and are
    // skipped when their length is 0.
    if (sinfo->assoc_req_ies_len &&
        nla_put(msg, A::information_elements, static_cast<int>(sinfo->assoc_req_ies_len), sinfo->assoc_req_ies))
        goto fail;
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // Cancelling cuts the message back to where this header began. In a dump the buffer may
    // already hold earlier stations, and those stay intact.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// A station came or went on an access point; the event is dropped when
// it cannot be built.
void station_event(u8 cmd, net_device* dev, const u8* mac, const station_info* sinfo, gfp_t gfp) {
    const cfg80211_rdev* rdev = wiphy_to_rdev(static_cast<wireless_dev*>(dev->ieee80211_ptr)->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    // Port and sequence 0 mark a message that answers no request. The buffer is freed here only
    // when building fails; after it is passed to the multicast call it is not touched again.
    if (nl80211_send_station(msg, cmd, 0, 0, 0, rdev, dev, mac, sinfo) < 0) {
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
    // Zeroing matters because put_station_info trusts the fill bits: whatever the driver does not
    // set stays marked as absent. The driver is asked before a message is allocated, so its error
    // can be returned with nothing to undo.
    station_info sinfo = {};
    if (int err = rdev->ops->get_station(&rdev->wiphy_, dev, mac, &sinfo)) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_station(msg, 19, info->snd_portid, info->snd_seq, 0, rdev, dev, mac, &sinfo) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}
// Netlink calls this repeatedly until it returns 0. Position is kept between calls in cb->args[2],
// the index of the next station to ask the driver for. A successful prepare leaves the RTNL lock
// held, so every path after it must reach the unlock at the end; a failed prepare returns without
// unlocking.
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
            // Declared inside the loop so that each station starts from zero. Outside it, fill
            // bits and element pointers of one station could leak into the next.
            station_info sinfo = {};
            u8 mac[6];
            err = rdev->ops->dump_station(&rdev->wiphy_, wdev->netdev, static_cast<int>(idx), mac, &sinfo);
            // -ENOENT is the driver's way of saying the index is past the last station, so it
            // becomes success. The saved index makes the next call end at once with an empty
            // buffer and a return of 0, which finishes the dump.
            if (err == -ENOENT) {
                err = 0;
                cb->args[2] = idx;
                break;
            }
            if (err) break;
            // A station that does not fit is not an error: its index is saved and it is asked for
            // again with a fresh buffer. If stations 0 to 4 fit and 5 does not, the next call
            // starts at 5.
            if (nl80211_send_station(skb, 19, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, rdev,
                                     wdev->netdev, mac, &sinfo) < 0) {
                cb->args[2] = idx;
                break;
            }
        }
    }
    rtnl_unlock();
    // A driver error other than -ENOENT is returned in place of the length, even if some stations
    // had been written. Otherwise the length tells netlink that there is data to send.
    return err ? err : static_cast<int>(skb->len);
}
int nl80211_del_station(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    station_del_params params = {};
    // The address is optional: without it the driver receives a null mac, so a del_station method
    // has to be ready for that.
    params.mac = info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_AP_VLAN &&
        wdev->iftype != NL80211_IFTYPE_MESH_POINT && wdev->iftype != NL80211_IFTYPE_P2P_GO)
        return -EINVAL;
    if (!rdev->ops->del_station) return -EOPNOTSUPP;
    params.subtype = 12;  // deauthentication
    // The subtype may be replaced only by 10, disassociation, or 12, the default set above. Both
    // are management frame subtypes of IEEE 802.11.
    if (info->attrs[A::mgmt_subtype]) {
        params.subtype = nla_get_u8(info->attrs[A::mgmt_subtype]);
        if (params.subtype != 10 && params.subtype != 12) return -EINVAL;
    }
    params.reason_code = 2;  // previous authentication no longer valid
    // A given reason replaces the default, but 0 is refused, so the driver always sees a nonzero
    // code.
    if (info->attrs[A::reason_code]) {
        params.reason_code = nla_get_u16(info->attrs[A::reason_code]);
        if (!params.reason_code) return -EINVAL;
    }
    return rdev->ops->del_station(&rdev->wiphy_, dev, &params);
}

namespace {

constexpr u32 bit(u32 flag) { return 1u << flag; }
// Masks made from flag numbers. The same numbers index the attribute nest in parse_station_flags,
// where bit 0 stands for no flag.
constexpr u32 STA_AUTHORIZED = bit(NL80211_STA_FLAG_AUTHORIZED), STA_SHORT_PREAMBLE = bit(NL80211_STA_FLAG_SHORT_PREAMBLE),
              STA_WME = bit(NL80211_STA_FLAG_WME), STA_MFP = bit(NL80211_STA_FLAG_MFP),
              STA_AUTHENTICATED = bit(NL80211_STA_FLAG_AUTHENTICATED), STA_TDLS_PEER = bit(NL80211_STA_FLAG_TDLS_PEER),
              STA_ASSOCIATED = bit(NL80211_STA_FLAG_ASSOCIATED);

// Indexed by flag number, with entry 0 unused. The size has to stay one above the highest flag
// that parse_station_flags passes to nla_parse, which is 7.
constexpr nla_policy sta_flags_policy[8] = {{}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
                                            {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}};
constexpr nla_policy nl80211_sta_wme_policy[3] = {{}, {NLA_U8, 0}, {NLA_U8, 0}};

// Mesh points, IBSS and OCB belong neither here nor to client_type, so callers need a branch of
// their own for them.
bool ap_type(u32 iftype) {
    return iftype == NL80211_IFTYPE_AP || iftype == NL80211_IFTYPE_AP_VLAN || iftype == NL80211_IFTYPE_P2P_GO;
}
bool client_type(u32 iftype) { return iftype == NL80211_IFTYPE_STATION || iftype == NL80211_IFTYPE_P2P_CLIENT; }

}  // namespace

// The flags a request sets: the mask-and-set word wins over the older
// nest of flag attributes, whose mask follows the interface type.
int parse_station_flags(genl_info* info, u32 iftype, station_parameters* p) {
    // The payload is two 32-bit words, mask then set. Set bits outside the mask are dropped: mask
    // 0x2 with set 0x6 leaves set 0x2. Bit 0 names no flag, so a mask that contains it is refused.
    // When this attribute is present the older nest is not looked at.
    if (nlattr* f = info->attrs[A::station_flag_update]) {
        const u8* v = static_cast<const u8*>(nla_data(f));
        memcpy(&p->sta_flags_mask, v, 4);
        memcpy(&p->sta_flags_set, v + 4, 4);
        p->sta_flags_set &= p->sta_flags_mask;
        return (p->sta_flags_mask & 1u) ? -EINVAL : 0;
    }
    nlattr* nla = info->attrs[A::station_flag_set];
    if (!nla) return 0;
    nlattr* flags[8] = {};
    if (nla_parse(flags, 7, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), sta_flags_policy)) return -EINVAL;
    // In the old form the mask is the whole list the interface type may control, whatever the nest
    // contains. A flag that is in the mask but missing from the nest is therefore cleared, not
    // left alone. An access point request that names just AUTHORIZED also asks for short preamble,
    // WME and MFP to be off.
    if (ap_type(iftype))
        p->sta_flags_mask = STA_AUTHORIZED | STA_SHORT_PREAMBLE | STA_WME | STA_MFP;
    else if (client_type(iftype))
        p->sta_flags_mask = STA_AUTHORIZED | STA_TDLS_PEER;
    else if (iftype == NL80211_IFTYPE_MESH_POINT)
        p->sta_flags_mask = STA_AUTHENTICATED | STA_MFP | STA_AUTHORIZED;
    else
        return -EINVAL;
    for (u32 flag = 1; flag <= 7; flag++) {
        if (!flags[flag]) continue;
        // Association has no place in the old form.
        if (flag == NL80211_STA_FLAG_ASSOCIATED) return -EINVAL;
        // Here set is not narrowed to the mask, unlike in the word form. A direct-link flag on an
        // access point shows up in set alone, which is why later checks look at both words.
        p->sta_flags_set |= bit(flag);
    }
    return 0;
}

// Reads the WME nest. No nest leaves the parameters untouched and the apply bit clear; an empty
// nest is a request for zeros, because the apply bit is still set.
int nl80211_parse_sta_wme(genl_info* info, station_parameters* p) {
    nlattr* nla = info->attrs[A::station_wme];
    if (!nla) return 0;
    nlattr* tb[3] = {};
    if (int err = nla_parse(tb, 2, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), nl80211_sta_wme_policy))
        return err;
    if (tb[1]) p->uapsd_queues = nla_get_u8(tb[1]);
    // The range checks also run when the attribute was missing, which is harmless as long as the
    // caller passes zeroed parameters. At most 0x0f is accepted for the queues and 3 for max_sp.
    if (p->uapsd_queues & ~0x0f) return -EINVAL;
    if (tb[2]) p->max_sp = nla_get_u8(tb[2]);
    if (p->max_sp & ~0x03) return -EINVAL;
    p->sta_modify_mask |= STATION_PARAM_APPLY_UAPSD;
    return 0;
}

// The parameters only borrow these lists: the pointers lead into the request message, and so are
// good no longer than that message. Lengths are checked first because they are stored in one byte.
int nl80211_parse_sta_channel_info(genl_info* info, station_parameters* p) {
    if (nlattr* c = info->attrs[A::station_channels]) {
        // Odd lengths are refused, so the longest list accepted is 254 bytes, 127 pairs. Four
        // bytes, for example, are two pairs.
        const int len = nla_len(c);
        // Pairs of first channel and count.
        if (len < 2 || len % 2 || len > 255) return -EINVAL;
        p->supported_channels = static_cast<const u8*>(nla_data(c));
        p->supported_channels_len = static_cast<u8>(len);
    }
    if (nlattr* c = info->attrs[A::station_operating_classes]) {
        const int len = nla_len(c);
        if (len < 2 || len > 253) return -EINVAL;
        p->supported_oper_classes = static_cast<const u8*>(nla_data(c));
        p->supported_oper_classes_len = static_cast<u8>(len);
    }
    return 0;
}

// The AP VLAN interface a station moves to, held for the driver call, or
// none; an error pointer when the request names a wrong one.
net_device* get_vlan(genl_info* info, cfg80211_rdev* rdev) {
    nlattr* vlanattr = info->attrs[A::station_vlan_ifindex];
    if (!vlanattr) return nullptr;
    // The lookup takes a reference on the device. It is handed to the caller along with the
    // pointer, or dropped below when the interface turns out not to fit: one of another wiphy, not
    // of an access point type, or not running.
    net_device* v = dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(vlanattr)));
    if (!v) return static_cast<net_device*>(ERR_PTR(-ENODEV));
    int err = 0;
    auto* wdev = static_cast<wireless_dev*>(v->ieee80211_ptr);
    if (!wdev || wdev->wiphy != &rdev->wiphy_ || !ap_type(wdev->iftype))
        err = -EINVAL;
    else if (!netif_running(v))
        err = -ENETDOWN;
    // There are three outcomes: null, a held device, or an error pointer. An error pointer is not
    // null, so a caller has to test IS_ERR before it treats the result as a device or drops a
    // reference.
    if (!err) return v;
    dev_put(v);
    return static_cast<net_device*>(ERR_PTR(err));
}

namespace {

// The parts of a station request that set_station and new_station read
// alike: flags, mesh link settings, direct-link data, channels and WME.
int parse_common(genl_info* info, u32 iftype, station_parameters* p) {
    // Pure parsing: it takes no references, so callers can return at once when it fails. It
    // expects zeroed parameters, and the pointers it stores lead into the request. Most failures
    // of the helpers come back as -EINVAL.
    nlattr** a = info->attrs;
    if (nlattr* r = a[A::station_rates]) {
        p->supported_rates = static_cast<const u8*>(nla_data(r));
        p->supported_rates_len = static_cast<u8>(nla_len(r));
    }
    if (a[A::station_capability]) {
        // A capability of 0 is a valid request, so the modify mask, not the value, tells the
        // driver that one was given.
        p->capability = nla_get_u16(a[A::station_capability]);
        p->sta_modify_mask |= STATION_PARAM_APPLY_CAPABILITY;
    }
    if (nlattr* e = a[A::station_extended_capabilities]) {
        if (nla_len(e) > 255) return -EINVAL;
        p->ext_capab = static_cast<const u8*>(nla_data(e));
        p->ext_capab_len = static_cast<u8>(nla_len(e));
    }
    if (parse_station_flags(info, iftype, p)) return -EINVAL;
    // The action is compared with the highest known one, so a driver does not meet values beyond
    // PLINK_ACTION_BLOCK.
    if (a[A::peer_link_action]) {
        p->plink_action = nla_get_u8(a[A::peer_link_action]);
        if (p->plink_action > PLINK_ACTION_BLOCK) return -EINVAL;
    }
    if (a[A::ht_capabilities]) p->ht_capa = static_cast<const u8*>(nla_data(a[A::ht_capabilities]));
    if (a[A::vht_capabilities]) p->vht_capa = static_cast<const u8*>(nla_data(a[A::vht_capabilities]));
    if (nl80211_parse_sta_channel_info(info, p)) return -EINVAL;
    return nl80211_parse_sta_wme(info, p);
}

}  // namespace

int nl80211_set_station(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    const u32 iftype = static_cast<wireless_dev*>(dev->ieee80211_ptr)->iftype;
    nlattr** a = info->attrs;
    station_parameters p = {};
    // -1 means "no listen interval given". cfg80211_check_station_change refuses any other value,
    // so the 0 left by zeroing would make every change fail there.
    p.listen_interval = -1;
    if (!rdev->ops->change_station) return -EOPNOTSUPP;
    // Neither an association id nor a listen interval changes afterwards.
    if (a[A::station_aid] || a[A::station_listen_interval] || !a[A::mac_address]) return -EINVAL;
    // The apply bit is needed because state 0 is a legal value and could not be told from "not
    // given" otherwise.
    if (a[A::peer_link_state]) {
        p.plink_state = nla_get_u8(a[A::peer_link_state]);
        if (p.plink_state > 6) return -EINVAL;
        p.sta_modify_mask |= STATION_PARAM_APPLY_PLINK_STATE;
    }
    // The length is checked here before four bytes are read. Modes 1 to 3 are accepted, which
    // leaves 0 in local_pm to mean that no mode was given.
    if (nlattr* pm = a[A::mesh_power_mode]) {
        if (nla_len(pm) < 4) return -EINVAL;
        p.local_pm = nla_get_u32(pm);
        if (p.local_pm < 1 || p.local_pm > 3) return -EINVAL;
    }
    // Stored for any interface type; cfg80211_check_station_change later refuses an association id
    // for stations that are not direct-link peers.
    if (a[A::peer_aid]) p.aid = nla_get_u16(a[A::peer_aid]);
    if (int err = parse_common(info, iftype, &p)) return err;
    // Taken after all parsing, so the error returns above have no reference to drop. From here on
    // every way out has to release it, including the default case below.
    p.vlan = get_vlan(info, rdev);
    if (IS_ERR(p.vlan)) return static_cast<int>(PTR_ERR(p.vlan));
    switch (iftype) {
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_MESH_POINT:
    case NL80211_IFTYPE_P2P_CLIENT:
    case NL80211_IFTYPE_P2P_GO: break;
    default:
        if (p.vlan) dev_put(p.vlan);
        return -EOPNOTSUPP;
    }
    // The reference covers just the duration of this call. A driver that wants to keep using the
    // VLAN interface needs its own.
    int err = rdev->ops->change_station(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])), &p);
    if (p.vlan) dev_put(p.vlan);
    return err;
}

int nl80211_new_station(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    const u32 iftype = static_cast<wireless_dev*>(dev->ieee80211_ptr)->iftype;
    nlattr** a = info->attrs;
    station_parameters p = {};
    if (!rdev->ops->add_station) return -EOPNOTSUPP;
    // A new station needs an address, a listen interval and rates, and one of the two forms of
    // association id.
    if (!a[A::mac_address] || !a[A::station_listen_interval] || !a[A::station_rates] ||
        (!a[A::station_aid] && !a[A::peer_aid]))
        return -EINVAL;
    p.listen_interval = nla_get_u16(a[A::station_listen_interval]);
    // If both ids are given, the peer id wins. Access points and mesh points refuse it further
    // down, so it is of use for direct-link peers only. The range 1 to 2007 is that of association
    // ids in IEEE 802.11.
    p.aid = nla_get_u16(a[A::peer_aid] ? a[A::peer_aid] : a[A::station_aid]);
    if (p.aid < 1 || p.aid > 2007) return -EINVAL;
    if (a[A::operating_mode_notification]) {
        p.opmode_notif_used = true;
        p.opmode_notif = nla_get_u8(a[A::operating_mode_notification]);
    }
    // This has to come before the checks below, which judge the flag words it fills in.
    if (int err = parse_common(info, iftype, &p)) return err;
    // Without WMM there is neither HT nor VHT.
    if (!(p.sta_flags_set & STA_WME)) p.ht_capa = p.vht_capa = nullptr;
    // The two constants of value 0x8000 are no duplicates: one is tested against the wiphy's
    // features word, the other against its flags word.
    const u32 flag_ap_uapsd = 0x4000, feature_full_ap_client_state = 0x8000;
    const u32 flag_tdls = 0x8000, flag_tdls_external_setup = 0x10000;
    if (ap_type(iftype)) {
        // Clearing the apply bit drops the U-APSD values without failing the request when the
        // wiphy lacks the support or the station does not use WME.
        if (!(rdev->wiphy_.flags & flag_ap_uapsd) || !(p.sta_flags_set & STA_WME))
            p.sta_modify_mask &= ~STATION_PARAM_APPLY_UAPSD;
        // Set is checked for the direct-link flag and the mask is then stripped of it. A request
        // that merely asks for the flag to be off thus passes, and the driver never sees it.
        if ((p.sta_flags_set & STA_TDLS_PEER) || a[A::peer_aid]) return -EINVAL;
        p.sta_flags_mask &= ~STA_TDLS_PEER;
        // Without the full client state feature, a request may not even mention the authenticated
        // and associated states, whether to set or to clear them.
        if (!(rdev->wiphy_.features & feature_full_ap_client_state) &&
            (p.sta_flags_mask & (STA_AUTHENTICATED | STA_ASSOCIATED)))
            return -EINVAL;
        // The last step of this branch that can fail, so no later return has to drop the
        // reference. The other branches leave vlan null from the zeroing above.
        p.vlan = get_vlan(info, rdev);
        if (IS_ERR(p.vlan)) return static_cast<int>(PTR_ERR(p.vlan));
    } else if (iftype == NL80211_IFTYPE_MESH_POINT) {
        p.sta_modify_mask &= ~STATION_PARAM_APPLY_UAPSD;
        if ((p.sta_flags_mask & STA_ASSOCIATED) || (p.sta_flags_set & STA_TDLS_PEER) || a[A::peer_aid]) return -EINVAL;
    } else if (client_type(iftype)) {
        p.sta_modify_mask &= ~STATION_PARAM_APPLY_UAPSD;
        // On a client interface a station can only be added as a direct-link peer, and user space
        // has to say so with the flag.
        if ((p.sta_flags_mask & (STA_AUTHENTICATED | STA_ASSOCIATED)) || !(p.sta_flags_set & STA_TDLS_PEER))
            return -EINVAL;
        // Both bits are required, hence the comparison with the full mask instead of a test for
        // nonzero. A wiphy with direct links but without external set-up gets -EOPNOTSUPP.
        if ((rdev->wiphy_.flags & (flag_tdls | flag_tdls_external_setup)) != (flag_tdls | flag_tdls_external_setup))
            return -EOPNOTSUPP;
        // A direct-link peer is authorised by its set-up, later.
        p.sta_flags_mask &= ~STA_AUTHORIZED;
    } else {
        return -EOPNOTSUPP;
    }
    int err = rdev->ops->add_station(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])), &p);
    if (p.vlan) dev_put(p.vlan);
    return err;
}
// Direct links: the frames of their set-up and the link operations, for
// a wiphy that says it supports them.
int nl80211_tdls_mgmt(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    // The bit is the one nl80211_new_station calls flag_tdls. External set-up is not asked for
    // here.
    if (!(rdev->wiphy_.flags & 0x8000) || !rdev->ops->tdls_mgmt) return -EOPNOTSUPP;
    // The status code has no rule of its own: its two bytes are checked here.
    if (!a[A::tdls_action_code] || !a[A::tdls_dialog_token] || !a[A::status_code] || nla_len(a[A::status_code]) < 2 ||
        !a[A::mac_address] || !a[A::information_elements] || !is_valid_ie_attr(a[A::information_elements]))
        return -EINVAL;
    // The checks above must stay ahead of this call, which reads the attributes without looking
    // again. The peer capability is optional and becomes 0 when absent; for the initiator
    // attribute, being present is the whole message.
    const nlattr* ie = a[A::information_elements];
    return rdev->ops->tdls_mgmt(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                nla_get_u8(a[A::tdls_action_code]), nla_get_u8(a[A::tdls_dialog_token]),
                                nla_get_u16(a[A::status_code]),
                                a[A::tdls_peer_capability] ? nla_get_u32(a[A::tdls_peer_capability]) : 0,
                                a[A::tdls_initiator] != nullptr, static_cast<const u8*>(nla_data(ie)),
                                static_cast<size_t>(nla_len(ie)));
}
int nl80211_tdls_oper(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!(rdev->wiphy_.flags & 0x8000) || !rdev->ops->tdls_oper) return -EOPNOTSUPP;
    if (!a[A::tdls_operation] || !a[A::mac_address]) return -EINVAL;
    return rdev->ops->tdls_oper(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                nla_get_u8(a[A::tdls_operation]));
}
// ---- Mesh points and OCB ----

// Basic rates given as 500 kb/s units, each one of the band's own.
int nl80211_parse_basic_rates(ieee80211_supported_band* sband, const nlattr* nla, u32* mask) {
    // Each byte is matched with the band's table, and its index there becomes the bit in the mask.
    // Duplicates set the same bit again. An empty list ends with mask 0 and fails, as does the
    // first rate the band does not have.
    const u8* rates = static_cast<const u8*>(nla_data(nla));
    *mask = 0;
    for (int i = 0; i < nla_len(nla); i++) {
        // The top bit is only a marker, so it is masked off, and times 5 turns 500 kb/s units into
        // the table's 100 kb/s units. Byte 0x96 gives 22, then 110, which is 11 Mbit/s; if that is
        // entry 3 of the table, the mask gains 0x8.
        int rate = (rates[i] & 0x7f) * 5;
        int j = 0;
        while (j < sband->n_bitrates && sband->bitrates[j].bitrate != rate) j++;
        if (j == sband->n_bitrates) return -EINVAL;
        *mask |= 1u << j;
    }
    return *mask ? 0 : -EINVAL;
}
// Expands to a row of attribute number, width, lowest and highest value, and the field's byte
// offset. The width has to match the field's real type, since mesh_value and set_mesh_value access
// the field through it.
#define MP(n, w, lo, hi, field) {n, mesh_width::w, lo, hi, static_cast<u16>(__builtin_offsetof(mesh_config, field))}
// The single source for mesh parameters: the attribute policy, the parser and the reply of
// nl80211_get_mesh_config all walk it, so a new parameter is one new row. Its number must stay
// within MESH_PARAM_MAX and at most 32, because the change mask has one bit for each. Row order is
// the order of the reply.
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
// Flags are carried as a byte, not as a bare flag attribute. That separates "given and off" from
// "not given"; the table's limits of 0 and 1 refuse other bytes.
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
// Evaluated at compile time. Numbers without a row keep an empty entry.
constexpr mesh_policy_table make_mesh_policy() {
    mesh_policy_table t{};
    for (const mesh_param& m : mesh_params) t.p[m.attr] = mesh_param_policy_entry(m.width);
    return t;
}
constexpr mesh_policy_table nl80211_meshconf_params_policy = make_mesh_policy();
// Reads one field through its offset and widens it to 64 bits, the one type here that holds both
// -255 and 4294967295 without change.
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
// The casts cut silently, so the value has to be checked against the row's limits first: 300
// written to a one-byte field would become 44.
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
    // The cast to s32 comes before widening so that the sign survives: 0xFFFFFFC4 becomes -60.
    // Widened directly it would be 4294967236 and fail the row's limits.
    case mesh_width::s32: return static_cast<s32>(nla_get_u32(a));
    }
    return 0;
}
// Only the parameters given are written; the first out of range fails the
// whole request before anything is written.
int nl80211_parse_mesh_config(genl_info* info, mesh_config* conf, u32* mask) {
    const nlattr* n = info->attrs[A::mesh_parameters];
    if (!n) return -EINVAL;
    // No initialiser is needed: nla_parse clears the table before filling it, so parameters that
    // were not sent read as null.
    nlattr* tb[MESH_PARAM_MAX + 1];
    if (nla_parse(tb, MESH_PARAM_MAX, static_cast<const nlattr*>(nla_data(n)), nla_len(n), nl80211_meshconf_params_policy.p))
        return -EINVAL;
    // Values are collected in a copy that is assigned back after the last check, so a failure
    // halfway leaves the caller's configuration as it was.
    mesh_config next = *conf;
    u32 changed = 0;
    for (const mesh_param& m : mesh_params) {
        if (!tb[m.attr]) continue;
        s64 v = attr_value(tb[m.attr], m.width);
        if (v < m.min || v > m.max) return -EINVAL;
        set_mesh_value(&next, m, v);
        // Attribute n is recorded as bit n - 1. A request with just attribute 6, the TTL, yields
        // 0x20.
        changed |= 1u << (m.attr - 1);
    }
    *conf = next;
    // nl80211_join_mesh passes null, as it uses the whole configuration;
    // nl80211_update_mesh_config needs the mask to tell the driver which fields count.
    if (mask) *mask = changed;
    return 0;
}
int nl80211_get_mesh_config(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_MESH_POINT || !rdev->ops->read_mesh_parameters) return -EOPNOTSUPP;
    mesh_config conf = default_mesh_config;
    // A nonzero mesh_id_len means the interface has joined a mesh, and wdev->mtx keeps that from
    // changing between the test and the driver call. When not joined, the defaults are reported
    // and the driver is not asked.
    mutex_lock(&wdev->mtx);
    int err = wdev->mesh_id_len ? rdev->ops->read_mesh_parameters(&rdev->wiphy_, dev, &conf) : 0;
    mutex_unlock(&wdev->mtx);
    if (err) return err;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 28);
    // Declared ahead of the first goto, because a jump to fail may not skip an initialisation.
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
        // Signed values share the 32-bit put: -60 goes out as 0xFFFFFFC4, the form attr_value
        // turns back into -60.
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
    // Starts from zero, not from the defaults: fields whose bit is clear in mask hold no
    // meaningful value, and the driver must go by the mask.
    mesh_config conf = {};
    u32 mask = 0;
    if (int err = nl80211_parse_mesh_config(info, &conf, &mask)) return err;
    mutex_lock(&wdev->mtx);
    // Unlike reading, writing needs a joined mesh; otherwise the result is -ENOLINK and the
    // request has no effect.
    int err = wdev->mesh_id_len ? rdev->ops->write_mesh_parameters(&rdev->wiphy_, dev, mask, &conf) : -ENOLINK;
    mutex_unlock(&wdev->mtx);
    return err;
}
// The mesh path counterpart of nl80211_send_station, with the same contract: negative on failure,
// the partial message cancelled, and msg left to the caller.
int nl80211_send_mpath(skbuff* msg, u32 portid, u32 seq, int flags, net_device* dev, const u8* dst,
                       const u8* next_hop, const mpath_info* p) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, 23);
    if (!hdr) return -1;
    nlattr* info = nullptr;
    // Pairs each attribute with the fill bit that announces it. Here the two numberings are kept
    // apart, so they need not match. The switch below picks field and size; a new row needs a case
    // there too, or it is skipped without an error.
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
    // Both driver methods have the same signature, so one pointer chosen here lets the rest serve
    // paths and proxies alike. A missing method and a wrong interface type give the same error.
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
    // From here on the RTNL lock is held, so the unsupported case sets err and falls through to
    // the unlock instead of returning.
    auto walk = proxy ? rdev->ops->walk_mesh_proxies : rdev->ops->walk_mesh_paths;
    if (!walk || !wdev->netdev || wdev->iftype != NL80211_IFTYPE_MESH_POINT) {
        err = -EOPNOTSUPP;
    } else {
        // Resumes and ends like nl80211_dump_station: the index is saved both when an entry does
        // not fit and when the driver reports the end with -ENOENT.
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
    // The next hop is read as an address: the attribute's rule only
    // guarantees four bytes.
    if (!a[A::mac_address] || !a[A::mesh_path_next_hop] || nla_len(a[A::mesh_path_next_hop]) < 6) return -EINVAL;
    // Creating and modifying take the same arguments, so only the method differs. As in
    // get_path_common, the attributes are checked before support is.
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
    // The address is optional, and a null one is passed on, so the driver's method must cope with
    // both.
    const nlattr* d = info->attrs[A::mac_address];
    return rdev->ops->remove_mesh_path(&rdev->wiphy_, dev, d ? static_cast<const u8*>(nla_data(d)) : nullptr);
}
namespace {

// The choices of a mesh join: the vendor's methods where named, extra
// IEs, and what user space does itself (a secure mesh implies it also
// manages the peer links).
int nl80211_parse_mesh_setup(cfg80211_rdev* rdev, const nlattr* nest, mesh_setup* setup) {
    enum {
        // These are attribute numbers: the first is set to 1 and the others count up, so their
        // order must not change. The policy below is indexed by them.
        VENDOR_PATH_SEL = 1, VENDOR_METRIC, IES, USERSPACE_AUTH, USERSPACE_AMPE, VENDOR_SYNC, USERSPACE_MPM,
        AUTH_PROTOCOL, MAX = AUTH_PROTOCOL
    };
    static constexpr nla_policy nl80211_mesh_setup_params_policy[MAX + 1] = {
        {}, {NLA_U8, 0}, {NLA_U8, 0}, {NLA_BINARY, 2304}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_U8, 0}, {NLA_FLAG, 0},
        {NLA_U8, 0},
    };
    constexpr u32 feature_user_mpm = 0x10000;
    nlattr* tb[MAX + 1];
    if (nla_parse(tb, MAX, static_cast<const nlattr*>(nla_data(nest)), nla_len(nest), nl80211_mesh_setup_params_policy))
        return -EINVAL;
    // 255 selects the vendor's method and 1 the standard one. An attribute sent with value 0
    // counts as absent and also gives 1.
    auto method = [&](int attr) -> u8 { return tb[attr] && nla_get_u8(tb[attr]) ? 255 : 1; };
    setup->sync_method = method(VENDOR_SYNC);
    setup->path_sel_proto = method(VENDOR_PATH_SEL);
    setup->path_metric = method(VENDOR_METRIC);
    if (tb[IES]) {
        if (!is_valid_ie_attr(tb[IES])) return -EINVAL;
        setup->ie = static_cast<const u8*>(nla_data(tb[IES]));
        setup->ie_len = static_cast<size_t>(nla_len(tb[IES]));
    }
    // The order of these lines matters. The explicit flag is checked against the wiphy's feature
    // first, then a secure mesh turns user_mpm on, and only then is the authentication protocol
    // judged. A secure mesh may therefore name a protocol without sending the explicit flag.
    if (tb[USERSPACE_MPM] && !(rdev->wiphy_.features & feature_user_mpm)) return -EINVAL;
    setup->user_mpm = tb[USERSPACE_MPM] != nullptr;
    setup->is_authenticated = tb[USERSPACE_AUTH] != nullptr;
    setup->is_secure = tb[USERSPACE_AMPE] != nullptr;
    if (setup->is_secure) setup->user_mpm = true;
    if (tb[AUTH_PROTOCOL]) {
        if (!setup->user_mpm) return -EINVAL;
        setup->auth_id = nla_get_u8(tb[AUTH_PROTOCOL]);
    }
    return 0;
}

}  // namespace

int nl80211_join_mesh(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    mesh_config conf = default_mesh_config;
    mesh_setup setup = {};
    // Needed for requests without a set-up nest, since the parser that otherwise chooses these
    // methods does not run then.
    setup.sync_method = setup.path_sel_proto = setup.path_metric = 1;
    setup.beacon_interval = 1000;
    setup.dtim_period = 2;
    // Given parameters are laid over the defaults, so a request names only what differs. The
    // set-up block below runs later on purpose: its change to auto_open_plinks must win over a
    // value given here.
    if (a[A::mesh_parameters]) {
        if (int err = nl80211_parse_mesh_config(info, &conf, nullptr)) return err;
    }
    if (!a[A::mesh_id] || !nla_len(a[A::mesh_id])) return -EINVAL;
    setup.mesh_id = static_cast<const u8*>(nla_data(a[A::mesh_id]));
    setup.mesh_id_len = static_cast<u8>(nla_len(a[A::mesh_id]));
    if (a[A::multicast_rate] &&
        !nl80211_parse_mcast_rate(rdev, setup.mcast_rate, static_cast<int>(nla_get_u32(a[A::multicast_rate]))))
        return -EINVAL;
    // The accepted range of 10 to 10000 also guarantees that the value fits the 16-bit field.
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
        if (int err = nl80211_parse_mesh_setup(rdev, a[A::mesh_setup], &setup)) return err;
        // Peer links user space manages are not opened by the kernel.
        if (setup.user_mpm) conf.auto_open_plinks = false;
    }
    if (a[A::frequency]) {
        if (int err = nl80211_parse_chandef(rdev, a, &setup.chandef)) return err;
    }
    // Has to follow the channel: the rates are looked up in the table of that channel's band.
    // Without a frequency the channel is still null from the zeroing, and the request is refused.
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
    // The channel is parsed unconditionally, in contrast to a mesh join, where it is optional.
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
    // Stands in when the driver has no final figures. With no fill bits set, the message still
    // names the station but carries an empty statistics nest.
    station_info none = {};
    station_event(20, dev, mac, sinfo ? sinfo : &none, gfp);
}
EXPORT_SYMBOL(cfg80211_del_sta_sinfo);

extern "C" void cfg80211_conn_failed(net_device* dev, const u8* mac_addr, int reason, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 91);
    if (!hdr || nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, mac_addr) ||
        nla_put_u32(msg, A::connection_failure_reason, static_cast<u32>(reason))) {
        // Nothing else is in this buffer, so a failure frees it whole and no cancel is needed. The
        // caller is not told that the event was lost.
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_conn_failed);

// Checks a requested change against what the kind of station allows. It also edits the parameters:
// when it succeeds, the direct-link flag has been removed from the mask, because it cannot change
// on an existing station.
extern "C" int cfg80211_check_station_change(wiphy* wiphy, station_parameters* params, cfg80211_station_type statype) {
    const bool tdls = statype == CFG80211_STA_TDLS_PEER_SETUP || statype == CFG80211_STA_TDLS_PEER_ACTIVE;
    const bool mesh = statype == CFG80211_STA_MESH_PEER_KERNEL || statype == CFG80211_STA_MESH_PEER_USER;
    if (params->listen_interval != -1) return -EINVAL;
    // An association id is accepted only together with the direct-link flag. Lines further down
    // refuse that flag for other kinds of station, so in effect only direct-link peers can pass
    // one.
    if (params->aid && !(params->sta_flags_set & STA_TDLS_PEER)) return -EINVAL;
    if (mesh) {
        if (params->sta_flags_mask & ~(STA_AUTHENTICATED | STA_MFP | STA_AUTHORIZED)) return -EINVAL;
    } else if (tdls) {
        if (!(params->sta_flags_set & STA_TDLS_PEER)) return -EINVAL;
        params->sta_flags_mask &= ~STA_TDLS_PEER;
    } else if (params->plink_action != PLINK_ACTION_INVALID || params->local_pm ||
               (params->sta_modify_mask & STATION_PARAM_APPLY_PLINK_STATE)) {
        return -EINVAL;
    }
    if (!tdls) {
        if (params->sta_flags_set & STA_TDLS_PEER) return -EINVAL;
        params->sta_flags_mask &= ~STA_TDLS_PEER;
    }
    // Capabilities, rates and U-APSD settings can still be filled in while a direct link is being
    // set up. For any other station they are settled, so their presence is an error and not
    // something to ignore.
    if (statype != CFG80211_STA_TDLS_PEER_SETUP &&
        ((params->sta_modify_mask & (STATION_PARAM_APPLY_UAPSD | STATION_PARAM_APPLY_CAPABILITY)) ||
         params->supported_rates || params->ext_capab || params->ht_capa || params->vht_capa))
        return -EINVAL;
    // Moving to another VLAN interface is open to one kind of access point client only;
    // CFG80211_STA_AP_MLME_CLIENT is refused as well.
    if (statype != CFG80211_STA_AP_CLIENT && params->vlan) return -EINVAL;
    switch (statype) {
    case CFG80211_STA_AP_MLME_CLIENT:
        // A driver that manages association only lets authorisation change.
        if (!(params->sta_flags_mask & STA_AUTHORIZED)) return -EOPNOTSUPP;
        break;
    case CFG80211_STA_AP_CLIENT:
        if (params->sta_flags_mask & ~(STA_AUTHORIZED | STA_SHORT_PREAMBLE | STA_WME | STA_MFP |
                                       STA_AUTHENTICATED | STA_ASSOCIATED))
            return -EINVAL;
        // The same feature bit as in nl80211_new_station guards changes of the authenticated and
        // associated states.
        if ((params->sta_flags_mask & (STA_AUTHENTICATED | STA_ASSOCIATED)) && !(wiphy->features & 0x8000))
            return -EINVAL;
        break;
    case CFG80211_STA_IBSS:
    case CFG80211_STA_AP_STA:
        if (params->sta_flags_mask & ~STA_AUTHORIZED) return -EINVAL;
        break;
    case CFG80211_STA_TDLS_PEER_SETUP:
        if (params->sta_flags_mask & ~(STA_AUTHORIZED | STA_WME)) return -EINVAL;
        // The peer's rates have to arrive in the same request that authorises it. Clearing the
        // flag, or leaving it alone, needs none.
        if ((params->sta_flags_set & STA_AUTHORIZED) && !params->supported_rates) return -EINVAL;
        break;
    // Once the link is up nothing can be changed, so even a request that passed the checks above
    // fails.
    case CFG80211_STA_TDLS_PEER_ACTIVE: return -EINVAL;
    // The two mesh cases mirror each other. If the kernel manages peer links, user space may
    // request an action but not set the state; if user space manages them, it sets the state and
    // actions are refused.
    case CFG80211_STA_MESH_PEER_KERNEL:
        if (params->sta_modify_mask & STATION_PARAM_APPLY_PLINK_STATE) return -EINVAL;
        break;
    case CFG80211_STA_MESH_PEER_USER:
        if (params->plink_action != PLINK_ACTION_INVALID) return -EINVAL;
        break;
    }
    return 0;
}
EXPORT_SYMBOL(cfg80211_check_station_change);

extern "C" void cfg80211_notify_new_peer_candidate(net_device* dev, const u8* addr, const u8* ie, u8 ie_len,
                                                   gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    // A call for an interface that is not a mesh point is a driver mistake: it leaves a kernel
    // warning and sends no event.
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_MESH_POINT)) return;
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 72);
    // The peer's elements are optional: a null pointer or a length of 0 leaves the attribute out,
    // and the event is still sent.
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
