// nl80211: power save and transmit rate masks.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Power save, link quality monitoring, transmit rates ----

bool is_station_type(const wireless_dev* wdev) {
    return wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT;
}
// Switches power save through the driver and keeps wdev->ps as the state nl80211_get_power_save
// reports. A missing attribute is refused first, so it gives -EINVAL even where the driver cannot
// change power save.
int nl80211_set_power_save(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[A::power_save_state]) return -EINVAL;
    // Only the low byte is the state; anything past 1 there is no state.
    u32 ps_state = nla_get_u32(info->attrs[A::power_save_state]) & 0xff;
    if (ps_state > 1) return -EINVAL;
    if (!rdev->ops->set_power_mgmt) return -EOPNOTSUPP;
    bool state = ps_state == 1;
    // Asking for the state already recorded succeeds without a driver call.
    if (state == wdev->ps) return 0;
    int err = rdev->ops->set_power_mgmt(&rdev->wiphy_, dev, state, wdev->ps_timeout);
    // The record changes only once the driver has accepted the state. After a failure the same
    // request must reach the driver again instead of ending at the comparison above.
    if (!err) wdev->ps = state;
    return err;
}
// Answers from wdev->ps without asking the driver. A driver that cannot set power save reports
// -EOPNOTSUPP here as well, before a message is allocated.
int nl80211_get_power_save(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->set_power_mgmt) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 62);
    if (!hdr || nla_put_u32(msg, A::power_save_state, wdev->ps ? 1 : 0)) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}
// The band's whole rate set: every legacy rate, the HT MCS indexes it
// receives, and the VHT MCS indexes its transmit map allows per stream.
void full_rate_mask(const ieee80211_supported_band* sband, u32* legacy, u8* ht, u16* vht) {
    *legacy = sband->n_bitrates >= 32 ? ~0u : (1u << sband->n_bitrates) - 1;
    // Ten bytes hold one bit per HT MCS index, 80 in all, which is the bound
    // nl80211_set_tx_bitrate_mask checks indexes against.
    memcpy(ht, sband->ht_cap.mcs, 10);
    // Zeroed before the early return, because a caller may pass an uninitialised array and a band
    // without VHT must still yield an empty set.
    for (int i = 0; i < 8; i++) vht[i] = 0;
    if (!sband->vht_cap.vht_supported) return;
    u16 tx_map = static_cast<u16>(sband->vht_cap.vht_mcs[4] | (sband->vht_cap.vht_mcs[5] << 8));
    for (int i = 0; i < 8; i++) {
        // Each stream has a two-bit code: 0 allows MCS 0-7, 1 allows 0-8, 2 allows 0-9 and 3 means
        // the stream is unused. A map of 0xfffa gives 0x03ff for the first two streams and 0 for
        // the other six.
        constexpr u16 by_code[4] = {0x00ff, 0x01ff, 0x03ff, 0};
        vht[i] = by_code[(tx_map >> (2 * i)) & 3];
    }
}
// Indexed by attribute type. For NLA_BINARY the length is an upper limit, while for NLA_UNSPEC it
// is a minimum, so a VHT attribute that passes holds the eight 16-bit masks read below.
constexpr nla_policy nl80211_txattr_policy[TXRATE_MAX + 1] = {{}, {NLA_BINARY, 32}, {NLA_BINARY, 77}, {NLA_UNSPEC, 16},
                                                      {NLA_U8, 0}};
// Starts from every rate the bands support and lets each nested entry replace parts of its band's
// set. An attribute left out keeps the full set, and a request without entries restores the
// defaults. The driver is called once, at the end, so a refused request changes nothing.
int nl80211_set_tx_bitrate_mask(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!rdev->ops->set_bitrate_mask) return -EOPNOTSUPP;
    cfg80211_bitrate_mask mask = {};
    for (int b = 0; b < 3; b++) {
        const ieee80211_supported_band* sband = rdev->wiphy_.bands[b];
        if (sband) full_rate_mask(sband, &mask.control[b].legacy, mask.control[b].ht_mcs, mask.control[b].vht_mcs);
    }
    nlattr* masks = info->attrs[A::tx_rate_masks];
    if (masks) {
        nlattr* entry;
        int rem;
        nla_for_each_nested(entry, masks, rem) {
            int band = nla_type(entry);
            if (band < 0 || band > 2) return -EINVAL;
            const ieee80211_supported_band* sband = rdev->wiphy_.bands[band];
            if (!sband) return -EINVAL;
            nlattr* tb[TXRATE_MAX + 1] = {};
            if (int err = nla_parse(tb, TXRATE_MAX, static_cast<nlattr*>(nla_data(entry)), nla_len(entry),
                                    nl80211_txattr_policy))
                return err;
            auto& c = mask.control[band];
            if (tb[TXRATE_LEGACY]) {
                auto* rates = static_cast<const u8*>(nla_data(tb[TXRATE_LEGACY]));
                int n = nla_len(tb[TXRATE_LEGACY]);
                u32 bits = 0;
                bool missing = false;
                for (int i = 0; i < n; i++) {
                    // The top bit is dropped and the rest counts 500 kb/s steps; times five it is
                    // in the 100 kb/s units of the bitrate table. For example 0x8b becomes 11,
                    // then 55, which is 5.5 Mb/s.
                    int rate = (rates[i] & 0x7f) * 5;
                    int j = 0;
                    while (j < sband->n_bitrates && sband->bitrates[j].bitrate != rate) j++;
                    if (j == sband->n_bitrates) missing = true;
                    else if (j < 32) bits |= 1u << j;
                }
                // A rate the band lacks empties the set.
                if (missing) bits = 0;
                // An empty list is accepted and turns the legacy rates off; a list that names
                // rates must leave at least one.
                if (n && !bits) return -EINVAL;
                c.legacy = bits;
            }
            if (tb[TXRATE_HT]) {
                auto* idx = static_cast<const u8*>(nla_data(tb[TXRATE_HT]));
                // Collected in a local array so that the list replaces the band's default set
                // instead of adding to it. Repeated indexes just set the same bit again.
                u8 ht[10] = {};
                for (int i = 0; i < nla_len(tb[TXRATE_HT]); i++) {
                    u8 m = idx[i];
                    // The range test has to come first, as it keeps m / 8 inside the ten-byte
                    // array. Index 13, for instance, is bit 5 of byte 1.
                    if (m >= 80 || !(sband->ht_cap.mcs[m / 8] & (1u << (m % 8)))) return -EINVAL;
                    ht[m / 8] = static_cast<u8>(ht[m / 8] | (1u << (m % 8)));
                }
                memcpy(c.ht_mcs, ht, 10);
            }
            if (tb[TXRATE_VHT]) {
                if (!sband->vht_cap.vht_supported) return -EINVAL;
                u32 l;
                u8 h[10];
                u16 allowed[8];
                // Only the VHT part is wanted here; l and h merely receive the other two outputs.
                full_rate_mask(sband, &l, h, allowed);
                auto* want = static_cast<const u8*>(nla_data(tb[TXRATE_VHT]));
                for (int i = 0; i < 8; i++) {
                    u16 m = static_cast<u16>(want[2 * i] | (want[2 * i + 1] << 8));
                    // The request may narrow a stream's set but not name an MCS outside it.
                    if (m & ~allowed[i]) return -EINVAL;
                    c.vht_mcs[i] = m;
                }
            }
            if (tb[TXRATE_GI]) {
                c.gi = nla_get_u8(tb[TXRATE_GI]);
                if (c.gi > 2) return -EINVAL;
            }
            if (!c.legacy) {
                // Without legacy rates the band needs HT or VHT to send anything at all, and the
                // scan below makes sure at least one MCS is left.
                if (!sband->ht_cap.ht_supported && !sband->vht_cap.vht_supported) return -EINVAL;
                bool any = false;
                for (int i = 0; i < 10; i++) any |= c.ht_mcs[i] != 0;
                for (int i = 0; i < 8; i++) any |= c.vht_mcs[i] != 0;
                if (!any) return -EINVAL;
                break;
            }
        }
    }
    return rdev->ops->set_bitrate_mask(&rdev->wiphy_, dev, nullptr, &mask);
}

}  // namespace nl80211_impl

