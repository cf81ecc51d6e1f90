// nl80211: the wiphy description (whole or split), wiphy settings and the interface commands.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// ---- Channels and interface types ----

int nl80211_msg_put_channel(skbuff* msg, const ieee80211_channel* chan, bool large) {
    namespace F = nl80211_chan_attr;
    // Small-form readers know no channel that forbids 20 or 10 MHz.
    if (!large && (chan->flags & (IEEE80211_CHAN_NO_20MHZ | IEEE80211_CHAN_NO_10MHZ))) return 0;
    // A failure here or below leaves the channel half written. That is harmless to the reader
    // because nl80211_send_wiphy cancels the whole message when a stage fails.
    if (nla_put_u32(msg, F::mhz, chan->center_freq)) return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_DISABLED) && nla_put_flag(msg, F::disabled)) return -ENOBUFS;
    if (chan->flags & IEEE80211_CHAN_NO_IR) {
        // One driver flag becomes two attributes, so that a reader that knows only one of them
        // still sees the restriction.
        if (nla_put_flag(msg, F::no_initiating) || nla_put_flag(msg, F::no_ibss)) return -ENOBUFS;
    }
    if (chan->flags & IEEE80211_CHAN_RADAR) {
        if (nla_put_flag(msg, F::radar)) return -ENOBUFS;
        if (large) {
            // The time spent in the current DFS state, in milliseconds. The unsigned subtraction
            // stays right when jiffies wraps between the two moments.
            u32 time = jiffies_to_msecs(jiffies - chan->dfs_state_entered);
            if (nla_put_u32(msg, F::dfs_state, chan->dfs_state) || nla_put_u32(msg, F::dfs_time, time) ||
                nla_put_u32(msg, F::cac_time, chan->dfs_cac_ms))
                return -ENOBUFS;
        }
    }
    if (large) {
        struct flag_attr {
            u32 flag;
            int attr;
        };
        // Restrictions that are told only in the large form. The last two rows have no small-form
        // counterpart at all, since such channels were already left out by the early return above.
        static constexpr flag_attr large_flags[] = {
            {IEEE80211_CHAN_NO_HT40MINUS, F::no_ht40_below}, {IEEE80211_CHAN_NO_HT40PLUS, F::no_ht40_above},
            {IEEE80211_CHAN_NO_80MHZ, F::no_80},             {IEEE80211_CHAN_NO_160MHZ, F::no_160},
            {IEEE80211_CHAN_INDOOR_ONLY, F::indoor},         {IEEE80211_CHAN_GO_CONCURRENT, F::go_concurrent},
            {IEEE80211_CHAN_NO_20MHZ, F::no_20},             {IEEE80211_CHAN_NO_10MHZ, F::no_10},
        };
        for (const flag_attr& f : large_flags)
            if ((chan->flags & f.flag) && nla_put_flag(msg, f.attr)) return -ENOBUFS;
    }
    // The channel's limit is in dBm and the attribute in hundredths of that, so 20 goes out as
    // 2000.
    if (nla_put_u32(msg, F::max_power, static_cast<u32>(chan->max_power * 100))) return -ENOBUFS;
    return 0;
}
// Turns a bit mask into a nest of flags in which the attribute type is the bit number: 0x0a gives
// flags 1 and 3. An empty mask gives an empty nest, not an error. On failure the nest stays open
// and the caller has to cancel the message.
int nl80211_put_iftypes(skbuff* msg, int attr, u16 ifmodes) {
    nlattr* nl_modes = nl80211_nest_start(msg, attr);
    if (!nl_modes) return -ENOBUFS;
    for (int i = 0; ifmodes; i++, ifmodes >>= 1)
        if ((ifmodes & 1) && nla_put_flag(msg, i)) return -ENOBUFS;
    nla_nest_end(msg, nl_modes);
    return 0;
}
// Writes one nest per combination, each holding a nest of limits followed by the totals for the
// whole combination. Combinations and limits are numbered from 1 although the arrays start at 0. A
// wiphy with no combinations still gets the empty outer nest. The radar fields are added only in
// the large form.
int nl80211_put_iface_combinations(wiphy* w, skbuff* msg, bool large) {
    namespace K = nl80211_comb_attr;
    nlattr* nl_combis = nl80211_nest_start(msg, A::interface_combinations);
    if (!nl_combis) return -ENOBUFS;
    for (int i = 0; i < w->n_iface_combinations; i++) {
        const ieee80211_iface_combination* c = &w->iface_combinations[i];
        nlattr* nl_combi = nl80211_nest_start(msg, i + 1);
        if (!nl_combi) return -ENOBUFS;
        nlattr* nl_limits = nl80211_nest_start(msg, K::limits);
        if (!nl_limits) return -ENOBUFS;
        for (int j = 0; j < c->n_limits; j++) {
            nlattr* nl_limit = nl80211_nest_start(msg, j + 1);
            if (!nl_limit || nla_put_u32(msg, K::limit_max, c->limits[j].max) ||
                nl80211_put_iftypes(msg, K::limit_types, c->limits[j].types))
                return -ENOBUFS;
            nla_nest_end(msg, nl_limit);
        }
        nla_nest_end(msg, nl_limits);
        if (c->beacon_int_infra_match && nla_put_flag(msg, K::beacon_match)) return -ENOBUFS;
        if (nla_put_u32(msg, K::channels, c->num_different_channels) ||
            nla_put_u32(msg, K::max_interfaces, c->max_interfaces))
            return -ENOBUFS;
        // Kept out of the small form, like the other additions that nl80211_put_stage reserves for
        // split dumps.
        if (large && (nla_put_u32(msg, K::radar_widths, c->radar_detect_widths) ||
                      nla_put_u32(msg, K::radar_regions, c->radar_detect_regions)))
            return -ENOBUFS;
        nla_nest_end(msg, nl_combi);
    }
    nla_nest_end(msg, nl_combis);
    return 0;
}
// Writes the part of a band that does not depend on its channels: HT and VHT capabilities where
// supported, then the rate table. In a split dump this fills a message of its own before the first
// channel is sent.
int nl80211_send_band_rateinfo(skbuff* msg, ieee80211_supported_band* sband) {
    namespace B = nl80211_band_attr;
    if (sband->ht_cap.ht_supported &&
        (nla_put(msg, B::ht_mcs_set, sizeof(sband->ht_cap.mcs), sband->ht_cap.mcs) ||
         nla_put_u16(msg, B::ht_capa, sband->ht_cap.cap) || nla_put_u8(msg, B::ampdu_factor, sband->ht_cap.ampdu_factor) ||
         nla_put_u8(msg, B::ampdu_density, sband->ht_cap.ampdu_density)))
        return -ENOBUFS;
    if (sband->vht_cap.vht_supported && (nla_put(msg, B::vht_mcs_set, sizeof(sband->vht_cap.vht_mcs), sband->vht_cap.vht_mcs) ||
                                         nla_put_u32(msg, B::vht_capa, sband->vht_cap.cap)))
        return -ENOBUFS;
    nlattr* nl_rates = nl80211_nest_start(msg, B::rates);
    if (!nl_rates) return -ENOBUFS;
    for (int i = 0; i < sband->n_bitrates; i++) {
        // Rates are numbered from 0, unlike the combinations and limits above, so the entry number
        // equals the index in bitrates.
        nlattr* nl_rate = nl80211_nest_start(msg, i);
        if (!nl_rate) return -ENOBUFS;
        const ieee80211_rate* rate = &sband->bitrates[i];
        // The unit is 100 kb/s, so a rate of 5.5 Mb/s is stored as 55.
        if (nla_put_u32(msg, nl80211_rate_attr::rate_100kbps, rate->bitrate)) return -ENOBUFS;
        if ((rate->flags & IEEE80211_RATE_SHORT_PREAMBLE) && nla_put_flag(msg, nl80211_rate_attr::short_preamble))
            return -ENOBUFS;
        nla_nest_end(msg, nl_rate);
    }
    nla_nest_end(msg, nl_rates);
    return 0;
}
// Makes a test that reports a command as supported when the driver filled in the named callback.
// The lambda captures nothing, which lets the table below be a constant.
#define OP(slot) [](const cfg80211_ops* o, const wiphy*, bool) { return o->slot != nullptr; }
// Pairs each command number with the test that decides whether stage 4 reports it. The order of
// the rows is the order in the message. The third argument of a test is the split setting: rows
// that use it are reported only to readers that asked for a split dump. A command that needs both
// a capability bit and a callback must test both, or user space would be offered something the
// driver cannot carry out.
constexpr cmd_condition supported_cmds[] = {
    {7, OP(add_virtual_intf)},
    {6, OP(change_virtual_intf)},
    {11, OP(add_key)},
    {15, OP(start_ap)},
    {19, OP(add_station)},
    {23, OP(create_mesh_path)},
    {29, OP(write_mesh_parameters)},
    {25, OP(modify_bss)},
    {37, OP(auth)},
    {38, OP(assoc)},
    {39, OP(deauth)},
    {40, OP(disassoc)},
    {43, OP(join_ibss)},
    {68, OP(join_mesh)},
    {52, OP(add_pmksa_entry)},
    {53, OP(remove_pmksa_entry)},
    {54, OP(clear_pmksa_cache)},
    {55, [](const cfg80211_ops* o, const wiphy* w, bool) { return (w->flags & 0x200000) && o->remain_on_channel; }},
    {57, OP(set_bitrate_mask)},
    {59, OP(mgmt_tx)},
    {67, OP(cancel_mgmt_tx_wait)},
    {49, [](const cfg80211_ops*, const wiphy* w, bool) { return (w->flags & WIPHY_FLAG_NETNS_OK) != 0; }},
    {65, [](const cfg80211_ops* o, const wiphy*, bool) { return o->set_monitor_channel || o->start_ap || o->join_mesh; }},
    {66, OP(configure_wds_peer)},
    {82, [](const cfg80211_ops* o, const wiphy* w, bool) { return (w->flags & 0x8000) && o->tdls_mgmt; }},
    {81, [](const cfg80211_ops* o, const wiphy* w, bool) { return (w->flags & 0x8000) && o->tdls_oper; }},
    {75, [](const cfg80211_ops* o, const wiphy* w, bool) {
         // Having the callback is not enough: the wiphy must also declare the capability.
         return (w->flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) && o->start_scheduled_scan;
     }},
    {84, OP(probe_station)},
    {87, OP(configure_noack_map)},
    {85, [](const cfg80211_ops*, const wiphy* w, bool) { return (w->flags & 0x40000) != 0; }},
    {89, OP(p2p_device_start)},
    {92, OP(configure_multicast_rate)},
    {98, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->start_critical_protocol; }},
    {99, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->stop_critical_protocol; }},
    {102, [](const cfg80211_ops* o, const wiphy* w, bool s) { return s && (w->flags & 0x800000) && o->channel_switch; }},
    {104, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->configure_qos_map; }},
    {105, [](const cfg80211_ops* o, const wiphy* w, bool s) {
         // The bit is looked up in features here, not in flags as in the rows above it.
         return s && (w->features & 0x4000000) && o->add_traffic_stream;
     }},
    {46, [](const cfg80211_ops* o, const wiphy*, bool) { return o->connect || o->auth; }},
    {48, [](const cfg80211_ops* o, const wiphy*, bool) { return o->disconnect || o->deauth; }},
};
#undef OP

// One stage of the description; false when an attribute did not fit.
bool nl80211_put_stage(cfg80211_rdev* rdev, skbuff* msg, nl80211_dump_wiphy_state* state, bool* stop) {
    // The position lives in state, so a description can be spread over several messages and calls.
    // A stage that ends in a break moves split_start on at the bottom of the function; stages 3, 8
    // and 12 can return early and then handle the position themselves. After a false return the
    // position may be half updated, and nl80211_send_wiphy puts it back.
    wiphy* w = &rdev->wiphy_;
    const cfg80211_ops* ops = rdev->ops;
    bool split = state->split;
    switch (state->split_start) {
    case 0:
        // Plain limits and thresholds that exist for any wiphy, so they are written without a
        // condition, zero values included.
        if (nla_put_u8(msg, A::short_retry_limit, w->retry_short) || nla_put_u8(msg, A::long_retry_limit, w->retry_long) ||
            nla_put_u32(msg, A::fragmentation_threshold, w->frag_threshold) ||
            nla_put_u32(msg, A::rts_threshold, w->rts_threshold) || nla_put_u8(msg, A::coverage_class, w->coverage_class) ||
            nla_put_u8(msg, A::max_scan_ssids, w->max_scan_ssids) ||
            nla_put_u8(msg, A::max_scheduled_scan_ssids, w->max_sched_scan_ssids) ||
            nla_put_u16(msg, A::max_scan_ie_length, w->max_scan_ie_len) ||
            nla_put_u16(msg, A::max_scheduled_scan_ie_length, w->max_sched_scan_ie_len) ||
            nla_put_u8(msg, A::max_match_sets, w->max_match_sets))
            return false;
        {
            struct flag_attr {
                u32 flag;
                int attr;
            };
            static constexpr flag_attr stage0_flags[] = {
                {WIPHY_FLAG_IBSS_RSN, A::ibss_rsn_supported}, {0x400, A::mesh_auth_supported},
                {0x4000, A::ap_uapsd_supported},              {0x2000, A::firmware_roaming},
                {0x8000, A::tdls_supported},                  {0x10000, A::tdls_external_setup},
            };
            // An absent flag attribute is how the reader learns that the capability is missing.
            for (const flag_attr& f : stage0_flags)
                if ((w->flags & f.flag) && nla_put_flag(msg, f.attr)) return false;
        }
        break;
    case 1: {
        // The length is in bytes: 5 cipher suites of 4 bytes each make 20.
        if (nla_put(msg, A::cipher_suite_list, static_cast<int>(sizeof(u32)) * w->n_cipher_suites, w->cipher_suites) ||
            nla_put_u8(msg, A::max_pmkids, w->max_num_pmkids))
            return false;
        if ((w->flags & 0x80) && nla_put_flag(msg, A::control_port_ethertype)) return false;
        if (nla_put_u32(msg, A::available_tx_antennas, w->available_antennas_tx) ||
            nla_put_u32(msg, A::available_rx_antennas, w->available_antennas_rx))
            return false;
        if ((w->flags & 0x80000) && nla_put_u32(msg, A::probe_response_offload, w->probe_resp_offload)) return false;
        // The configured antennas are extra information. If the driver's query fails, the two
        // attributes are left out and the stage still succeeds.
        if ((w->available_antennas_tx || w->available_antennas_rx) && ops->query_antenna) {
            u32 tx = 0, rx = 0;
            if (!ops->query_antenna(w, &tx, &rx) &&
                (nla_put_u32(msg, A::tx_antennas, tx) || nla_put_u32(msg, A::rx_antennas, rx)))
                return false;
        }
        break;
    }
    case 2:
        if (nl80211_put_iftypes(msg, A::interface_types, w->interface_modes)) return false;
        break;
    case 3: {
        // Bands and channels are walked with two counters. chan_start 0 means the band's rates are
        // still to be sent, and a value n above 0 means channel n - 1 is next. In a split dump a
        // band with 3 channels takes 4 messages: the rates with chan_start 0, then channels 0, 1
        // and 2 with chan_start 1, 2 and 3. Unsplit, the loop writes every band present in one
        // pass.
        nlattr* nl_bands = nl80211_nest_start(msg, A::bands);
        if (!nl_bands) return false;
        for (; state->band_start < IEEE80211_NUM_BANDS; state->band_start++) {
            ieee80211_supported_band* sband = w->bands[state->band_start];
            // A band the wiphy lacks is passed over without an entry, so the band numbers seen by
            // the reader can have gaps.
            if (!sband) continue;
            nlattr* nl_band = nl80211_nest_start(msg, static_cast<int>(state->band_start));
            if (!nl_band) return false;
            bool stopped_in_band = false;
            if (state->chan_start == 0) {
                if (nl80211_send_band_rateinfo(msg, sband)) return false;
                state->chan_start = 1;
                // Split readers get the channels from the next message on, which keeps each
                // message small.
                if (split) stopped_in_band = true;
            }
            if (!stopped_in_band) {
                nlattr* nl_freqs = nl80211_nest_start(msg, nl80211_band_attr::channels);
                if (!nl_freqs) return false;
                long i;
                for (i = state->chan_start - 1; i < sband->n_channels; i++) {
                    // The entry number is the channel's index in the band. When the small form
                    // leaves a channel out, its entry is still made but stays empty, so the later
                    // numbers do not shift.
                    nlattr* nl_freq = nl80211_nest_start(msg, static_cast<int>(i));
                    if (!nl_freq || nl80211_msg_put_channel(msg, &sband->channels[i], split)) return false;
                    nla_nest_end(msg, nl_freq);
                    if (split) break;
                }
                // The loop left i at the channel just sent. The next one is i + 1, stored as i + 2
                // because of the offset of one: after channel 0 of 3, chan_start is 2. After the
                // last channel it returns to 0, which sends the next band's rates first.
                if (i < sband->n_channels - 1 && split)
                    state->chan_start = i + 2;
                else
                    state->chan_start = 0;
                nla_nest_end(msg, nl_freqs);
            }
            nla_nest_end(msg, nl_band);
            if (split) {
                // This cancels out the increment after the loop, which would otherwise move on to
                // the next band with channels still unsent.
                if (state->chan_start) state->band_start--;  // stay on this band
                break;
            }
        }
        nla_nest_end(msg, nl_bands);
        // Reaching the number of bands means that the loop found nothing more to send. Going back
        // to 0 marks the stage as complete and leaves the counters ready for the next wiphy.
        if (state->band_start < IEEE80211_NUM_BANDS)
            state->band_start++;
        else
            state->band_start = 0;
        // Both counters at zero are the sign that the stage is finished. In a split dump, sending
        // the last band only moves band_start forward, so at least one further message, with an
        // empty bands nest, is needed to get here.
        if (state->band_start == 0 && state->chan_start == 0) break;
        // More of the bands follow in the next split message.
        *stop = true;
        // Returns without touching split_start, so the next message enters this same stage again.
        return true;
    }
    case 4: {
        nlattr* nl_cmds = nl80211_nest_start(msg, A::command_list);
        if (!nl_cmds) return false;
        int i = 0;
        // The number is raised only for a command that passes its test, so the entries run 1, 2, 3
        // without gaps whatever the driver supports.
        for (const cmd_condition& c : supported_cmds)
            if (c.have(ops, w, split) && nla_put_u32(msg, ++i, c.cmd)) return false;
        nla_nest_end(msg, nl_cmds);
        break;
    }
    case 5:
        // The same two conditions as for command 55 in the table, so the duration appears exactly
        // when that command is offered.
        if (ops->remain_on_channel && (w->flags & 0x200000) &&
            nla_put_u32(msg, A::max_remain_on_channel, w->max_remain_on_channel_duration))
            return false;
        if ((w->flags & 0x100000) && nla_put_flag(msg, A::offchannel_tx_allowed)) return false;
        if (w->mgmt_stypes) {
            // The first pass lists the frames that can be sent, the second those that can be
            // received. Each interface type gets a nest, even one with no frame types.
            for (int dir = 0; dir < 2; dir++) {
                nlattr* nl_ftypes = nl80211_nest_start(msg, dir ? A::rx_frame_types : A::tx_frame_types);
                if (!nl_ftypes) return false;
                for (int ift = 0; ift < static_cast<int>(NUM_NL80211_IFTYPES); ift++) {
                    nlattr* nl_ift = nl80211_nest_start(msg, ift);
                    if (!nl_ift) return false;
                    u16 stypes = dir ? w->mgmt_stypes[ift].rx : w->mgmt_stypes[ift].tx;
                    // Bit b stands for management subtype b, which sits in bits 4 to 7 of the
                    // frame control field. A mask of 0x2010 has bits 4 and 13 set and gives 0x40
                    // and 0xd0.
                    for (int b = 0; stypes; b++, stypes >>= 1)
                        if ((stypes & 1) && nla_put_u16(msg, A::frame_type, static_cast<u16>(b << 4))) return false;
                    nla_nest_end(msg, nl_ift);
                }
                nla_nest_end(msg, nl_ftypes);
            }
        }
        break;
    case 6:
        if (w->wowlan) {
            nlattr* nl_wowlan = nl80211_nest_start(msg, A::wowlan_capabilities);
            if (!nl_wowlan) return false;
            // Each pair is a driver flag and the attribute type that reports it. The two
            // numberings differ, so neither can be computed from the other: 0x4 maps to 2 but 0x2
            // maps to 3. Type 4 is missing because it carries the pattern limits written below.
            static constexpr u32 wow_flags[][2] = {{0x1, 1}, {0x4, 2}, {0x2, 3}, {0x8, 5},
                                                   {0x10, 6}, {0x20, 7}, {0x40, 8}, {0x80, 9}};
            for (const auto& f : wow_flags)
                if ((w->wowlan->flags & f[0]) && nla_put_flag(msg, static_cast<int>(f[1]))) return false;
            if (w->wowlan->n_patterns) {
                // The four numbers go out as one block of 16 bytes, so their order is part of the
                // interface with user space.
                u32 pat[4] = {static_cast<u32>(w->wowlan->n_patterns), static_cast<u32>(w->wowlan->pattern_min_len),
                              static_cast<u32>(w->wowlan->pattern_max_len), static_cast<u32>(w->wowlan->max_pkt_offset)};
                if (nla_put(msg, 4, sizeof pat, pat)) return false;
            }
            if ((w->wowlan->flags & 0x100) && nla_put_u32(msg, 18, static_cast<u32>(w->wowlan->max_nd_match_sets)))
                return false;
            // Only split readers are told about this, in keeping with the size limit of the single
            // message.
            if (split && w->wowlan->tcp) {
                const wiphy_wowlan_tcp_support* tcp = w->wowlan->tcp;
                nlattr* nl_tcp = nl80211_nest_start(msg, WOWLAN_TRIG_TCP_CONNECTION);
                if (!nl_tcp || nla_put_u32(msg, WOWLAN_TCP_DATA_PAYLOAD, tcp->data_payload_max) ||
                    (tcp->seq && nla_put_flag(msg, WOWLAN_TCP_DATA_PAYLOAD_SEQ)) ||
                    (tcp->tok && nla_put(msg, WOWLAN_TCP_DATA_PAYLOAD_TOKEN, sizeof(*tcp->tok), tcp->tok)) ||
                    nla_put_u32(msg, WOWLAN_TCP_DATA_INTERVAL, tcp->data_interval_max) ||
                    nla_put_u32(msg, WOWLAN_TCP_WAKE_PAYLOAD, tcp->wake_payload_max))
                    return false;
                nla_nest_end(msg, nl_tcp);
            }
            nla_nest_end(msg, nl_wowlan);
        }
        break;
    case 7:
        if (nl80211_put_iftypes(msg, A::software_interface_types, w->software_iftypes)) return false;
        // split is passed on as the large setting, which adds the radar fields.
        if (nl80211_put_iface_combinations(w, msg, split)) return false;
        break;
    case 8:
        if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && nla_put_u32(msg, A::device_ap_sme_flags, w->ap_sme_capa)) return false;
        // Bit 0x4000 is not taken from the driver alone: it is switched on for every split reader.
        if (nla_put_u32(msg, A::feature_flags, w->features | (split ? 0x4000u : 0u))) return false;
        if (w->ht_capa_mod_mask && nla_put(msg, A::ht_capability_mask, 26, w->ht_capa_mod_mask)) return false;
        // The limit is reported only together with the access point flag and only when it is not
        // zero.
        if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && w->max_acl_mac_addrs &&
            nla_put_u32(msg, A::max_acl_entries, w->max_acl_mac_addrs))
            return false;
        // This stage returns early, so it has to advance the position itself. In an unsplit
        // description, stages 0 to 8 share the first message and the later stages are left for
        // further calls.
        state->split_start++;
        *stop = true;  // stage 8 always ends a message
        return true;
    case 9:
        // One length serves both arrays, so the driver must supply a mask as long as the
        // capabilities.
        if (w->extended_capabilities &&
            (nla_put(msg, A::extended_capabilities, w->extended_capabilities_len, w->extended_capabilities) ||
             nla_put(msg, A::extended_capabilities_mask, w->extended_capabilities_len, w->extended_capabilities_mask)))
            return false;
        if (w->vht_capa_mod_mask && nla_put(msg, A::vht_capability_mask, 12, w->vht_capa_mod_mask)) return false;
        break;
    case 10:
        if (w->coalesce) {
            // Six numbers in a fixed order, sent as one block of 24 bytes.
            u32 rule[6] = {static_cast<u32>(w->coalesce->n_rules),        static_cast<u32>(w->coalesce->n_patterns),
                           static_cast<u32>(w->coalesce->pattern_min_len), static_cast<u32>(w->coalesce->pattern_max_len),
                           static_cast<u32>(w->coalesce->max_pkt_offset),  static_cast<u32>(w->coalesce->max_delay)};
            if (nla_put(msg, A::coalesce_rules, sizeof rule, rule)) return false;
        }
        if ((w->flags & WIPHY_FLAG_SUPPORTS_5_10_MHZ) &&
            (nla_put_flag(msg, A::allow_5mhz) || nla_put_flag(msg, A::allow_10mhz)))
            return false;
        // Zero means that no limit was given, so nothing is reported.
        if (w->max_ap_assoc_sta && nla_put_u32(msg, A::max_ap_stations, w->max_ap_assoc_sta)) return false;
        break;
    case 11:
        if (w->n_vendor_commands) {
            nlattr* nl_vcmds = nl80211_nest_start(msg, A::vendor_data);
            if (!nl_vcmds) return false;
            // Entries are numbered from 1, while the arrays, and the idx given to
            // __cfg80211_alloc_event_skb, start at 0: event 0 appears here as entry 1.
            for (int i = 0; i < w->n_vendor_commands; i++)
                if (nla_put(msg, i + 1, sizeof(nl80211_vendor_cmd_info), &w->vendor_commands[i].info)) return false;
            nla_nest_end(msg, nl_vcmds);
        }
        if (w->n_vendor_events) {
            nlattr* nl_vevs = nl80211_nest_start(msg, A::vendor_events);
            if (!nl_vevs) return false;
            for (int i = 0; i < w->n_vendor_events; i++)
                if (nla_put(msg, i + 1, sizeof(nl80211_vendor_cmd_info), &w->vendor_events[i])) return false;
            nla_nest_end(msg, nl_vevs);
        }
        break;
    case 12:
        if ((w->flags & 0x800000) && nla_put_u8(msg, A::max_csa_counters, w->max_num_csa_counters)) return false;
        if ((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            return false;
        if (nla_put(msg, A::extended_features, 0, nullptr)) return false;
        // Going back to 0 is how nl80211_dump_wiphy learns that this wiphy is complete.
        state->split_start = 0;
        *stop = true;
        return true;
    }
    // Common exit of the stages that fit completely.
    state->split_start++;
    return true;
}
// Adds one message to msg and moves state on by what the message holds. Either the message is
// complete and 0 is returned, or it is removed, state is as before the call, and the result is
// negative. A full description may take several calls; it is complete when split_start is 0 again.
// A caller that calls once with a zeroed state gets stages 0 to 8.
int nl80211_send_wiphy(cfg80211_rdev* rdev, u8 cmd, skbuff* msg, u32 portid, u32 seq, int flags,
                       nl80211_dump_wiphy_state* state) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, cmd);
    if (!hdr) return -ENOBUFS;
    // Must be taken before the first stage runs, since stages change the counters as they write.
    nl80211_dump_wiphy_state saved = *state;
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_string(msg, A::wiphy_name, wiphy_name(&rdev->wiphy_)) ||
        nla_put_u32(msg, A::generation, cfg80211_rdev_list_generation))
        goto fail;
    // Any other command, such as the removal notice, carries only the index, the name and the
    // generation.
    if (cmd != C::new_wiphy_event) {
        genlmsg_end(msg, hdr);
        return 0;
    }
    for (;;) {
        bool stop = false;
        // Unsplit, the loop goes through stages 0 to 8 and ends when stage 8 sets stop. A call
        // that starts at stage 9 leaves split_start at 10 and ends after that one stage. Split, a
        // single pass is made each time.
        if (!nl80211_put_stage(rdev, msg, state, &stop)) goto fail;
        // Past the main message every stage goes in one of its own.
        if (stop || state->split || state->split_start > 9) break;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // Nothing of a failed stage survives: the next attempt starts it again.
    *state = saved;
    // Cuts msg back to where this header began, so messages already finished in the same buffer
    // remain valid.
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// Reads the filter and the split wish from the request that started the dump. Runs once per dump
// with the rtnl lock held, which the device lookup by index relies on. A request that is too short
// or cannot be parsed is not an error: it leaves the defaults, an unsplit dump of every wiphy.
int nl80211_dump_wiphy_parse(netlink_callback* cb, nl80211_dump_wiphy_state* state) {
    nlattr** tb = nl80211_fam.attrbuf;
    if (cb->nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return 0;
    if (nlmsg_parse(cb->nlh, static_cast<int>(GENL_HDRLEN), tb, A::max_attr, nl80211_policy)) return 0;
    state->split = tb[A::split_dump];
    // The filters are read in rising order of precedence. If several are present, the interface
    // index wins over the wdev id, and that over the wiphy index.
    if (tb[A::wiphy_index]) state->filter_wiphy = nla_get_u32(tb[A::wiphy_index]);
    // The upper half of a wdev id is the wiphy index: 0x0000000200000005 selects wiphy 2.
    if (tb[A::wdev_id]) state->filter_wiphy = static_cast<s64>(nla_get_u64(tb[A::wdev_id]) >> 32);
    if (tb[A::interface_index]) {
        net_device* netdev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(tb[A::interface_index])));
        if (!netdev) return -ENODEV;
        // A device that exists but is not wireless sets no filter.
        if (netdev->ieee80211_ptr)
            state->filter_wiphy = wiphy_to_rdev(static_cast<wireless_dev*>(netdev->ieee80211_ptr)->wiphy)->wiphy_idx;
    }
    return 0;
}
// Called again and again by netlink until it returns 0. Progress is kept in a state block hung on
// cb->args[0]: start counts the wiphys already finished, and the stage counters say where to go on
// within the current one. Each call deals with at most one matching wiphy, filling the buffer with
// as many of its messages as fit.
int nl80211_dump_wiphy(skbuff* skb, netlink_callback* cb) {
    rtnl_lock();
    auto* state = reinterpret_cast<nl80211_dump_wiphy_state*>(cb->args[0]);
    if (!state) {
        state = static_cast<nl80211_dump_wiphy_state*>(kzalloc(sizeof(*state), GFP_KERNEL));
        if (!state) {
            rtnl_unlock();
            return -ENOMEM;
        }
        // Zero is a valid wiphy index, so "no filter" needs -1 instead of the zero from the
        // allocation.
        state->filter_wiphy = -1;
        // On an error the state is freed before it is stored in cb, so nl80211_dump_wiphy_done
        // cannot free it a second time.
        if (int err = nl80211_dump_wiphy_parse(cb, state)) {
            kfree(state);
            rtnl_unlock();
            return err;
        }
        cb->args[0] = reinterpret_cast<long>(state);
    }
    int idx = 0;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        // idx counts wiphys from 1. With start 2, the first two are passed over and the third is
        // handled.
        if (++idx <= state->start) continue;
        if (state->filter_wiphy != -1 && state->filter_wiphy != rdev->wiphy_idx) continue;
        for (;;) {
            int ret = nl80211_send_wiphy(rdev, C::new_wiphy_event, skb, NETLINK_CB(cb->skb)->portid,
                                         cb->nlh->nlmsg_seq, NLM_F_MULTI, state);
            if (ret < 0) {
                // Nothing fitted, although the buffer was empty, so calling again with the same
                // size would fail for ever. Asking for 4096 bytes and returning 1 makes netlink
                // call once more with a larger buffer. start is not changed, so the same wiphy is
                // tried again. The test on min_dump_alloc limits this to one attempt.
                if (!skb->len && !state->split && cb->min_dump_alloc < 4096) {
                    cb->min_dump_alloc = 4096;
                    state->split_start = 0;
                    rtnl_unlock();
                    return 1;
                }
                // The wiphy is not finished, so it must not be counted. The next call comes back
                // to it and continues at the stage that did not fit.
                idx--;
                break;
            }
            if (state->split_start == 0) break;
        }
        // Ends the walk after one wiphy. With three wiphys and enough room, calls one to three
        // send one each, and the fourth finds none and returns 0.
        break;
    }
    state->start = idx;
    rtnl_unlock();
    // Zero tells netlink that the dump is over.
    return static_cast<int>(skb->len);
}
int nl80211_dump_wiphy_done(netlink_callback* cb) {
    // The pointer is still null when the dump failed before storing its state, which kfree
    // accepts.
    kfree(reinterpret_cast<void*>(cb->args[0]));
    return 0;
}
int nl80211_get_wiphy(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    // All zero asks for an unsplit description from stage 0, and the single call below yields
    // stages 0 to 8.
    nl80211_dump_wiphy_state state = {};
    skbuff* msg = nlmsg_new(4096, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_wiphy(rdev, C::new_wiphy_event, msg, info->snd_portid, info->snd_seq, 0, &state) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    // The message belongs to genlmsg_reply from here on, so there is no free after it.
    return genlmsg_reply(msg, info);
}
namespace {

// An access point's queue parameters, one nested entry per access
// category, applied in order: what the driver took before a bad entry
// stays applied.
int nl80211_set_txq_params(cfg80211_rdev* rdev, net_device* netdev, nlattr* list) {
    // Numbering starts at 1 because attribute type 0 is not used, and the rows of the policy table
    // below must follow the same order.
    enum { TXQ_AC = 1, TXQ_TXOP, TXQ_CWMIN, TXQ_CWMAX, TXQ_AIFS, TXQ_MAX = TXQ_AIFS };
    static constexpr nla_policy txq_params_policy[TXQ_MAX + 1] = {
        {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U16, 0}, {NLA_U8, 0},
    };
    if (!rdev->ops->configure_tx_queue) return -EOPNOTSUPP;
    // netdev is null when the request reached the wiphy without naming a wireless interface, but
    // queues belong to an interface.
    if (!netdev) return -EINVAL;
    auto* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
    if (!netif_running(netdev)) return -ENETDOWN;
    nlattr* entry;
    int rem;
    nla_for_each_nested(entry, list, rem) {
        nlattr* tb[TXQ_MAX + 1];
        if (int err = nla_parse(tb, TXQ_MAX, static_cast<nlattr*>(nla_data(entry)), nla_len(entry), txq_params_policy))
            return err;
        // No defaults are filled in: an entry has to bring all five values.
        if (!tb[TXQ_AC] || !tb[TXQ_TXOP] || !tb[TXQ_CWMIN] || !tb[TXQ_CWMAX] || !tb[TXQ_AIFS]) return -EINVAL;
        ieee80211_txq_params p = {nla_get_u8(tb[TXQ_AC]), nla_get_u16(tb[TXQ_TXOP]), nla_get_u16(tb[TXQ_CWMIN]),
                                  nla_get_u16(tb[TXQ_CWMAX]), nla_get_u8(tb[TXQ_AIFS])};
        // There are four access categories, numbered 0 to 3.
        if (p.ac >= 4) return -EINVAL;
        if (int err = rdev->ops->configure_tx_queue(&rdev->wiphy_, netdev, &p)) return err;
    }
    return 0;
}

}  // namespace

// Applies the groups of settings in a fixed order: name, queues, channel, transmit power,
// antennas, and last the retry, threshold and coverage values. Each group takes effect at once, so
// an error in a later one leaves the earlier ones in place. Only the last group is undone as a
// whole when the driver refuses it. The caller must hold the rtnl lock.
int nl80211_set_wiphy(skbuff*, genl_info* info) {
    ASSERT_RTNL();
    nlattr** a = info->attrs;
    cfg80211_rdev* rdev = nullptr;
    net_device* netdev = nullptr;
    wireless_dev* wdev = nullptr;
    if (a[A::interface_index]) {
        netdev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(a[A::interface_index])));
        if (netdev && netdev->ieee80211_ptr) {
            wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
            rdev = wiphy_to_rdev(wdev->wiphy);
        } else {
            // A device that is missing or not wireless is forgotten here, so that the wiphy is
            // looked up from the other attributes.
            netdev = nullptr;
        }
    }
    if (!rdev) {
        rdev = __cfg80211_rdev_from_attrs(a);
        if (IS_ERR(rdev)) return static_cast<int>(PTR_ERR(rdev));
    }
    wiphy* w = &rdev->wiphy_;
    if (a[A::wiphy_name]) {
        if (int err = cfg80211_dev_rename(rdev, static_cast<const char*>(nla_data(a[A::wiphy_name])))) return err;
    }
    if (a[A::tx_queue_parameters]) {
        if (int err = nl80211_set_txq_params(rdev, netdev, a[A::tx_queue_parameters])) return err;
    }
    if (a[A::frequency]) {
        // Only these types set a channel of their own. For others the call gets no interface and
        // the frequency applies to the wiphy.
        bool own = wdev && (wdev->iftype == NL80211_IFTYPE_AP || wdev->iftype == NL80211_IFTYPE_MONITOR ||
                            wdev->iftype == NL80211_IFTYPE_MESH_POINT || wdev->iftype == NL80211_IFTYPE_P2P_GO);
        if (int err = __nl80211_set_channel(rdev, own ? wdev : nullptr, a)) return err;
    }
    if (a[A::tx_power_setting]) {
        if (!rdev->ops->set_tx_power) return -EOPNOTSUPP;
        u32 type = nla_get_u32(a[A::tx_power_setting]);
        // Type 0 needs no level and passes 0 on. Types 1 and 2 must bring one.
        if (type > 2) return -EINVAL;
        int mbm = 0;
        if (type != 0) {
            if (!a[A::tx_power_level]) return -EINVAL;
            // The cast brings back the sign of a level below 0 dBm, which travels as an unsigned
            // number.
            mbm = static_cast<int>(nla_get_u32(a[A::tx_power_level]));
        }
        // Without the per-interface feature the driver gets null, and the power applies to the
        // whole wiphy even if the request named an interface.
        wireless_dev* target = (w->features & NL80211_FEATURE_PER_IFACE_TX_POWER) ? wdev : nullptr;
        if (int err = rdev->ops->set_tx_power(w, target, type, mbm)) return err;
    }
    // Both masks are needed. A request with only one of them passes this step without effect.
    if (a[A::tx_antennas] && a[A::rx_antennas]) {
        if ((!w->available_antennas_tx && !w->available_antennas_rx) || !rdev->ops->set_antenna) return -EOPNOTSUPP;
        u32 tx = nla_get_u32(a[A::tx_antennas]), rx = nla_get_u32(a[A::rx_antennas]);
        // All ones is accepted as "every antenna" and cut down to what exists below. With 0x3
        // available, 0xffffffff becomes 0x3, 0x1 stays, and 0x4 is refused.
        if ((~tx && (tx & ~w->available_antennas_tx)) || (~rx && (rx & ~w->available_antennas_rx))) return -EINVAL;
        tx &= w->available_antennas_tx;
        rx &= w->available_antennas_rx;
        if (int err = rdev->ops->set_antenna(w, tx, rx)) return err;
    }
    // The new values are first collected in locals and marked in changed. A bad value further down
    // then returns before any of this group has reached the wiphy.
    u32 changed = 0;
    u8 retry_short = 0, retry_long = 0, coverage_class = 0;
    u32 frag_threshold = 0, rts_threshold = 0;
    if (a[A::short_retry_limit]) {
        retry_short = nla_get_u8(a[A::short_retry_limit]);
        // The limit counts the attempts, so at least one is required.
        if (retry_short == 0) return -EINVAL;
        changed |= WIPHY_PARAM_RETRY_SHORT;
    }
    if (a[A::long_retry_limit]) {
        retry_long = nla_get_u8(a[A::long_retry_limit]);
        if (retry_long == 0) return -EINVAL;
        changed |= WIPHY_PARAM_RETRY_LONG;
    }
    if (a[A::fragmentation_threshold]) {
        frag_threshold = nla_get_u32(a[A::fragmentation_threshold]);
        if (frag_threshold < 256) return -EINVAL;
        // 257 becomes 256. All ones is left alone, because clearing its lowest bit would turn a
        // special value into an ordinary threshold.
        if (frag_threshold != ~0u) frag_threshold &= ~1u;  // thresholds are even
        changed |= WIPHY_PARAM_FRAG_THRESHOLD;
    }
    if (a[A::rts_threshold]) {
        rts_threshold = nla_get_u32(a[A::rts_threshold]);
        changed |= WIPHY_PARAM_RTS_THRESHOLD;
    }
    if (a[A::coverage_class]) {
        // A fixed coverage class and the estimated timeout exclude each other, so a request with
        // both is refused.
        if (a[A::dynamic_ack]) return -EINVAL;
        coverage_class = nla_get_u8(a[A::coverage_class]);
        changed |= WIPHY_PARAM_COVERAGE_CLASS;
    }
    if (a[A::dynamic_ack]) {
        if (!(w->features & NL80211_FEATURE_ACKTO_ESTIMATION)) return -EOPNOTSUPP;
        // This setting has no value to store: the driver sees it only as a bit in changed.
        changed |= WIPHY_PARAM_DYN_ACK;
    }
    // A request that held only the earlier groups ends here with success, even if the driver
    // cannot set these parameters.
    if (!changed) return 0;
    if (!rdev->ops->set_wiphy_params) return -EOPNOTSUPP;
    // Saved because the driver's callback reads the new values from the wiphy itself, so they have
    // to be written before it is known whether it accepts them.
    u8 old_short = w->retry_short, old_long = w->retry_long, old_cov = w->coverage_class;
    u32 old_frag = w->frag_threshold, old_rts = w->rts_threshold;
    if (changed & WIPHY_PARAM_RETRY_SHORT) w->retry_short = retry_short;
    if (changed & WIPHY_PARAM_RETRY_LONG) w->retry_long = retry_long;
    if (changed & WIPHY_PARAM_FRAG_THRESHOLD) w->frag_threshold = frag_threshold;
    if (changed & WIPHY_PARAM_RTS_THRESHOLD) w->rts_threshold = rts_threshold;
    if (changed & WIPHY_PARAM_COVERAGE_CLASS) w->coverage_class = coverage_class;
    int err = rdev->ops->set_wiphy_params(w, changed);
    if (err) {
        // Restoring all five is right even if only some changed, as the others still hold their
        // old value.
        w->retry_short = old_short;
        w->retry_long = old_long;
        w->frag_threshold = old_frag;
        w->rts_threshold = old_rts;
        w->coverage_class = old_cov;
    }
    return err;
}
// ---- Interfaces ----

int nl80211_send_iface(skbuff* msg, u32 portid, u32 seq, int flags, cfg80211_rdev* rdev, wireless_dev* wdev,
                       bool removal) {
    // One routine describes an interface for replies, dumps and notices. removal changes only the
    // command, and the contents stay the same. Callers check just for a negative result and own
    // msg in either case.
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, removal ? C::del_interface : C::new_interface);
    if (!hdr) return -1;
    net_device* dev = wdev->netdev;
    // A P2P device may have no network device, hence no index or name. The reader then identifies
    // it by the wdev id, which is sent in both cases.
    if (dev && (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
                nla_put_string(msg, A::interface_name, dev->name)))
        goto fail;
    // The address comes from the network device if there is one, otherwise from the wdev. The
    // generation mixes the counter of this wiphy's interfaces with the global one, shifted by two
    // bits, so that a dump spanning several wiphys reflects both.
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_type, wdev->iftype) || nla_put_u64(msg, A::wdev_id, wdev_id(wdev)) ||
        nla_put(msg, A::mac_address, 6, dev ? dev->dev_addr : wdev->address) ||
        nla_put_u32(msg, A::generation, rdev->devlist_generation ^ (cfg80211_rdev_list_generation << 2)))
        goto fail;
    if (rdev->ops->query_channel) {
        cfg80211_chan_def chandef = {};
        // If the driver cannot tell the channel, the attribute is left out. Only a message without
        // room counts as a failure.
        if (!rdev->ops->query_channel(&rdev->wiphy_, wdev, &chandef) && nl80211_send_chandef(msg, &chandef)) goto fail;
    }
    // The transmit power in use, in mBm, where the driver knows it.
    if (rdev->ops->query_tx_power) {
        int dbm = 0;
        // 15 dBm is sent as 1500.
        if (!rdev->ops->query_tx_power(&rdev->wiphy_, wdev, &dbm) &&
            nla_put_u32(msg, A::tx_power_level, static_cast<u32>(dbm * 100)))
            goto fail;
    }
    if (wdev->ssid_len && nla_put(msg, A::ssid, wdev->ssid_len, wdev->ssid)) goto fail;
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}
// Resumes from two counters in cb->args: the wiphy and the interface within it. If interface 2 of
// wiphy 1 does not fit, the call stores 1 and 2, and the next one passes over wiphy 0 and
// interfaces 0 and 1. Once all are sent, the stored wiphy count skips the whole list, the buffer
// stays empty and the returned 0 ends the dump.
int nl80211_dump_interface(skbuff* skb, netlink_callback* cb) {
    long wp_start = cb->args[0], if_start = cb->args[1];
    long wp_idx = 0;
    rtnl_lock();
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        if (wp_idx < wp_start) {
            wp_idx++;
            continue;
        }
        long if_idx = 0;
        wireless_dev* wdev;
        list_for_each_entry(wdev, &rdev->wdev_list, list) {
            if (if_idx < if_start) {
                if_idx++;
                continue;
            }
            if (nl80211_send_iface(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, rdev, wdev,
                                   false) < 0) {
                // The next call starts again at the one that did not fit.
                if_start = if_idx;
                goto out;
            }
            if_idx++;
        }
        // The offset applies only to the wiphy where the last call stopped. Kept, it would hide
        // the first interfaces of the following ones.
        if_start = 0;
        wp_idx++;
    }
    if_start = 0;
out:
    rtnl_unlock();
    cb->args[0] = wp_idx;
    cb->args[1] = if_start;
    return static_cast<int>(skb->len);
}
int nl80211_get_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_iface(msg, info->snd_portid, info->snd_seq, 0, rdev, wdev, false) < 0) {
        // Freed here because the message was never handed to genlmsg_reply.
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}
int parse_monitor_flags(nlattr* nla, u32* mntrflags) {
    *mntrflags = 0;
    // The result is already 0 at this point. nl80211_new_interface uses this error to tell "no
    // flags given" from "all flags off".
    if (!nla) return -EINVAL;
    static constexpr nla_policy mntr_flags_policy[7] = {
        {}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
    };
    nlattr* flags[7];
    if (nla_parse(flags, 6, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), mntr_flags_policy)) return -EINVAL;
    // The attribute number is also the bit number: flags 1 and 6 give 0x42. Bit 0 is never set.
    for (int flag = 1; flag <= 6; flag++)
        if (flags[flag]) *mntrflags |= 1u << flag;
    return 0;
}
int nl80211_valid_4addr(cfg80211_rdev* rdev, bool use_4addr, nl80211_iftype iftype) {
    // Turning the mode off needs no support. Turning it on needs a matching pair of interface type
    // and wiphy flag.
    if (!use_4addr) return 0;
    if (iftype == NL80211_IFTYPE_AP_VLAN && (rdev->wiphy_.flags & WIPHY_FLAG_4ADDR_AP)) return 0;
    if (iftype == NL80211_IFTYPE_STATION && (rdev->wiphy_.flags & WIPHY_FLAG_4ADDR_STATION)) return 0;
    return -EOPNOTSUPP;
}
// Checks the request completely, then lets the driver create the interface, then records the owner
// and mesh id, and last answers the caller and informs the configuration group. The description is
// built at the end so that it includes what was recorded.
int nl80211_new_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    nlattr** a = info->attrs;
    cfg80211_destroy_ifaces(rdev);
    if (!a[A::interface_name]) return -EINVAL;
    nl80211_iftype type = NL80211_IFTYPE_UNSPECIFIED;
    if (a[A::interface_type]) {
        u32 t = nla_get_u32(a[A::interface_type]);
        // Checked before the type is used as a shift count below.
        if (t > NL80211_IFTYPE_MAX) return -EINVAL;
        type = static_cast<nl80211_iftype>(t);
    }
    // Each type is one bit in interface_modes, so type 2 needs bit 0x4. Without a type in the
    // request, the bit of the unspecified type is tested.
    if (!rdev->ops->add_virtual_intf || !(rdev->wiphy_.interface_modes & (1u << type))) return -EOPNOTSUPP;
    interface_params params = {};
    // -1 means that the request said nothing, as distinct from 0 for an explicit off.
    params.use_4addr = -1;
    // In other cases an address in the request is ignored, not refused.
    if ((type == NL80211_IFTYPE_P2P_DEVICE || (rdev->wiphy_.features & NL80211_FEATURE_MAC_ON_CREATE)) &&
        a[A::mac_address]) {
        memcpy(params.macaddr, nla_data(a[A::mac_address]), 6);
        if (!is_valid_ether_addr(params.macaddr)) return -EADDRNOTAVAIL;
    }
    if (a[A::four_address]) {
        params.use_4addr = !!nla_get_u8(a[A::four_address]);
        if (int err = nl80211_valid_4addr(rdev, params.use_4addr, type)) return err;
    }
    u32 flags = 0;
    bool have_flags = false;
    // Missing or malformed flags are no error when creating: the driver then gets a null pointer
    // in place of a mask.
    if (type == NL80211_IFTYPE_MONITOR) have_flags = parse_monitor_flags(a[A::monitor_flags], &flags) == 0;
    if (have_flags && (flags & (1u << 6)) && !(rdev->wiphy_.features & NL80211_FEATURE_ACTIVE_MONITOR))
        return -EOPNOTSUPP;
    // Allocated before the interface is created, so that running out of memory here leaves nothing
    // to undo.
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    char name[IFNAMSIZ];
    // The copy is limited to the buffer and always terminated; a longer name is cut.
    nla_strlcpy(name, a[A::interface_name], sizeof name);
    wireless_dev* wdev = rdev->ops->add_virtual_intf(&rdev->wiphy_, name, 3, type, have_flags ? &flags : nullptr, &params);
    // A driver reports failure with an error pointer. Null breaks that agreement, so it is logged
    // and turned into an error of its own.
    if (WARN_ON(!wdev)) {
        kfree_skb(msg);
        return -EPROTO;
    }
    if (IS_ERR(wdev)) {
        kfree_skb(msg);
        return static_cast<int>(PTR_ERR(wdev));
    }
    if (a[A::owner_socket]) wdev->owner_nlportid = info->snd_portid;
    // A P2P device has no network interface whose registration would
    // add it to the wiphy.
    if (type == NL80211_IFTYPE_P2P_DEVICE && !wdev->netdev) cfg80211_init_wdev(rdev, wdev);
    if (type == NL80211_IFTYPE_MESH_POINT && a[A::mesh_id]) {
        // The lock keeps the id and its two lengths in step for others that take it.
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = wdev->ssid_len = static_cast<u8>(nla_len(a[A::mesh_id]));
        memcpy(wdev->ssid, nla_data(a[A::mesh_id]), wdev->ssid_len);
        mutex_unlock(&wdev->mtx);
    }
    if (nl80211_send_iface(msg, info->snd_portid, info->snd_seq, 0, rdev, wdev, false) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    // The notice is a separate message, since the reply carries the requester's port and sequence.
    // If it cannot be built, the command still succeeds.
    if (skbuff* ev = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL)) {
        if (nl80211_send_iface(ev, 0, 0, 0, rdev, wdev, false) < 0)
            kfree_skb(ev);
        else
            nl80211_multicast(ev, MCGRP_CONFIG, GFP_KERNEL);
    }
    return genlmsg_reply(msg, info);
}
int nl80211_start_p2p_device(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->p2p_device_start || wdev->iftype != NL80211_IFTYPE_P2P_DEVICE) return -EOPNOTSUPP;
    // Starting twice is harmless and must not reach the counter below a second time.
    if (wdev->p2p_started) return 0;
    if (rfkill_blocked(rdev->rfkill_)) return -ERFKILL;
    if (int err = rdev->ops->p2p_device_start(&rdev->wiphy_, wdev)) return err;
    // Set only after the driver agreed, so a failed start leaves neither the flag nor opencount
    // changed. nl80211_vendor_cmd reads this flag as "running" for interfaces without a network
    // device.
    wdev->p2p_started = true;
    rdev->opencount++;
    return 0;
}
int nl80211_stop_p2p_device(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (wdev->iftype != NL80211_IFTYPE_P2P_DEVICE || !rdev->ops->p2p_device_stop) return -EOPNOTSUPP;
    // The flag and the counter are not touched here; the helper is left to do the stopping.
    cfg80211_stop_p2p_device(rdev, wdev);
    return 0;
}
int nl80211_del_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->del_virtual_intf) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    // Built before the removal, while the interface can still be described. If that fails, the
    // removal goes ahead without a notice.
    if (msg && nl80211_send_iface(msg, 0, 0, 0, rdev, wdev, true) < 0) {
        kfree_skb(msg);
        msg = nullptr;
    }
    // The post-handler must not touch an interface that is now gone.
    if (!wdev->netdev) info->user_ptr[1] = nullptr;
    net_device* dev = wdev->netdev;
    if (dev) {
        // The removal drops the device: the post-handler's reference goes
        // first so that unregistration does not wait for it.
        dev_put(dev);
        // Cleared together with the reference, otherwise the post-handler would drop it again.
        info->user_ptr[1] = nullptr;
    }
    int err = rdev->ops->del_virtual_intf(&rdev->wiphy_, wdev);
    // The notice goes out only once the interface is really gone; after an error it is thrown
    // away.
    if (!err && msg)
        nl80211_multicast(msg, MCGRP_CONFIG, GFP_KERNEL);
    else if (msg)
        kfree_skb(msg);
    return err;
}
// Gathers type, four-address mode and monitor flags first and passes them on in one call. The mesh
// id is the exception: it is written to the interface straight away and does not count as a
// change, so a request with nothing else returns success without calling the driver.
int nl80211_set_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    nl80211_iftype otype = wdev->iftype, ntype = otype;
    bool change = false;
    interface_params params = {};
    params.use_4addr = -1;
    if (a[A::interface_type]) {
        u32 t = nla_get_u32(a[A::interface_type]);
        if (t > NL80211_IFTYPE_MAX) return -EINVAL;
        ntype = static_cast<nl80211_iftype>(t);
        if (ntype != otype) change = true;
    }
    if (a[A::mesh_id]) {
        // Compared with the new type, so one request can switch to mesh and set the id.
        if (ntype != NL80211_IFTYPE_MESH_POINT) return -EINVAL;
        if (netif_running(dev)) return -EBUSY;
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = wdev->ssid_len = static_cast<u8>(nla_len(a[A::mesh_id]));
        memcpy(wdev->ssid, nla_data(a[A::mesh_id]), wdev->ssid_len);
        mutex_unlock(&wdev->mtx);
    }
    if (a[A::four_address]) {
        params.use_4addr = !!nla_get_u8(a[A::four_address]);
        // Counts as a change even if the value equals the current one.
        change = true;
        if (int err = nl80211_valid_4addr(rdev, params.use_4addr, ntype)) return err;
        // A bridge port depends on the four-address format, so the mode cannot be turned off while
        // the device is in a bridge.
        if (!params.use_4addr && (dev->priv_flags & IFF_BRIDGE_PORT)) return -EBUSY;
    }
    u32 flags = 0;
    bool have_flags = false;
    if (a[A::monitor_flags]) {
        if (ntype != NL80211_IFTYPE_MONITOR) return -EINVAL;
        // Stricter than nl80211_new_interface: flags that were given but cannot be parsed end the
        // request.
        if (parse_monitor_flags(a[A::monitor_flags], &flags)) return -EINVAL;
        if ((flags & (1u << 6)) && !(rdev->wiphy_.features & NL80211_FEATURE_ACTIVE_MONITOR)) return -EOPNOTSUPP;
        have_flags = true;
        change = true;
    }
    if (!change) return 0;
    int err = cfg80211_change_iface(rdev, dev, ntype, have_flags ? &flags : nullptr, &params);
    // Recorded only after the change succeeded, and only if the request mentioned the mode.
    if (!err && params.use_4addr != -1) wdev->use_4addr = params.use_4addr;
    return err;
}

}  // namespace nl80211_impl

// Tells the configuration group that a wiphy appeared or went away. An appearance carries stages 0
// to 8 of the description, a removal only the identifying attributes. There is no one to report an
// error to, so if the message cannot be allocated or does not fit, nothing is sent.
void nl80211_notify_wiphy(cfg80211_rdev* rdev, u8 cmd) {
    WARN_ON(cmd != C::new_wiphy_event && cmd != C::del_wiphy_event);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    nl80211_dump_wiphy_state state = {};
    if (nl80211_send_wiphy(rdev, cmd, msg, 0, 0, 0, &state) < 0) {
        kfree_skb(msg);
        return;
    }
    nl80211_multicast(msg, MCGRP_CONFIG, GFP_KERNEL);
}
