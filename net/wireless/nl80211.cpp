// The nl80211 generic-netlink family: its policy, command table and the
// common preparation around every command, the wiphy description (whole or
// split), the interface, regulatory and scan commands and their events.
#include "nl80211.h"

#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/capability.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "core.h"
#include "ibss.h"
#include "mesh.h"
#include "sme.h"

namespace A = nl80211_attr;
namespace C = nl80211_cmd;

namespace {

struct nla_policy_table {
    nla_policy p[A::max_attr + 1];
};
// The policy every request is validated against, one row per attribute.
constexpr nla_policy_table make_nl80211_policy() {
    nla_policy_table t = {};
    t.p[A::wiphy_index] = {NLA_U32, 0};
    t.p[A::wiphy_name] = {NLA_NUL_STRING, 19};
    t.p[A::interface_index] = {NLA_U32, 0};
    t.p[A::interface_name] = {NLA_NUL_STRING, 15};
    t.p[A::interface_type] = {NLA_U32, 0};
    t.p[A::mac_address] = {NLA_UNSPEC, 6};
    t.p[A::key_material] = {NLA_BINARY, 32};
    t.p[A::key_index] = {NLA_U8, 0};
    t.p[A::key_cipher_suite] = {NLA_U32, 0};
    t.p[A::key_sequence_counter] = {NLA_BINARY, 16};
    t.p[A::key_is_default] = {NLA_FLAG, 0};
    t.p[A::beacon_interval] = {NLA_U32, 0};
    t.p[A::dtim_period] = {NLA_U32, 0};
    t.p[A::beacon_head] = {NLA_BINARY, 2304};
    t.p[A::beacon_tail] = {NLA_BINARY, 2304};
    t.p[A::station_aid] = {NLA_U16, 0};
    t.p[A::station_flag_set] = {NLA_NESTED, 0};
    t.p[A::station_listen_interval] = {NLA_U16, 0};
    t.p[A::station_rates] = {NLA_BINARY, 32};
    t.p[A::station_vlan_ifindex] = {NLA_U32, 0};
    t.p[A::mesh_id] = {NLA_BINARY, 32};
    t.p[A::peer_link_action] = {NLA_U8, 0};
    t.p[A::mesh_path_next_hop] = {NLA_U32, 0};
    t.p[A::bss_cts_protection] = {NLA_U8, 0};
    t.p[A::bss_short_preamble] = {NLA_U8, 0};
    t.p[A::bss_short_slot] = {NLA_U8, 0};
    t.p[A::ht_capabilities] = {NLA_UNSPEC, 26};
    t.p[A::country_code] = {NLA_STRING, 2};
    t.p[A::regulatory_rules] = {NLA_NESTED, 0};
    t.p[A::mesh_parameters] = {NLA_NESTED, 0};
    t.p[A::mesh_setup] = {NLA_NESTED, 0};
    t.p[A::basic_rates] = {NLA_BINARY, 32};
    t.p[A::tx_queue_parameters] = {NLA_NESTED, 0};
    t.p[A::frequency] = {NLA_U32, 0};
    t.p[A::channel_type] = {NLA_U32, 0};
    t.p[A::mgmt_subtype] = {NLA_U8, 0};
    t.p[A::information_elements] = {NLA_BINARY, 2304};
    t.p[A::scan_frequencies] = {NLA_NESTED, 0};
    t.p[A::scan_ssids] = {NLA_NESTED, 0};
    t.p[A::frame] = {NLA_BINARY, 2304};
    t.p[A::ssid] = {NLA_BINARY, 32};
    t.p[A::authentication_type] = {NLA_U32, 0};
    t.p[A::reason_code] = {NLA_U16, 0};
    t.p[A::key_kind] = {NLA_U32, 0};
    t.p[A::frequency_fixed] = {NLA_FLAG, 0};
    t.p[A::short_retry_limit] = {NLA_U8, 0};
    t.p[A::long_retry_limit] = {NLA_U8, 0};
    t.p[A::fragmentation_threshold] = {NLA_U32, 0};
    t.p[A::rts_threshold] = {NLA_U32, 0};
    t.p[A::timed_out] = {NLA_FLAG, 0};
    t.p[A::mfp_mode] = {NLA_U32, 0};
    t.p[A::station_flag_update] = {NLA_UNSPEC, 8};
    t.p[A::control_port] = {NLA_FLAG, 0};
    t.p[A::privacy] = {NLA_FLAG, 0};
    t.p[A::group_cipher] = {NLA_U32, 0};
    t.p[A::wpa_version_mask] = {NLA_U32, 0};
    t.p[A::previous_bssid] = {NLA_UNSPEC, 6};
    t.p[A::nested_key] = {NLA_NESTED, 0};
    t.p[A::namespace_pid] = {NLA_U32, 0};
    t.p[A::four_address] = {NLA_U8, 0};
    t.p[A::pmkid] = {NLA_BINARY, 16};
    t.p[A::duration] = {NLA_U32, 0};
    t.p[A::operation_cookie] = {NLA_U64, 0};
    t.p[A::coverage_class] = {NLA_U8, 0};
    t.p[A::tx_rate_masks] = {NLA_NESTED, 0};
    t.p[A::frame_match_prefix] = {NLA_BINARY, 0};
    t.p[A::power_save_state] = {NLA_U32, 0};
    t.p[A::connection_quality_monitor] = {NLA_NESTED, 0};
    t.p[A::local_state_change] = {NLA_FLAG, 0};
    t.p[A::ap_isolation] = {NLA_U8, 0};
    t.p[A::tx_power_setting] = {NLA_U32, 0};
    t.p[A::tx_power_level] = {NLA_U32, 0};
    t.p[A::frame_type] = {NLA_U16, 0};
    t.p[A::control_port_ethertype] = {NLA_U16, 0};
    t.p[A::control_port_unencrypted] = {NLA_FLAG, 0};
    t.p[A::tx_antennas] = {NLA_U32, 0};
    t.p[A::rx_antennas] = {NLA_U32, 0};
    t.p[A::multicast_rate] = {NLA_U32, 0};
    t.p[A::offchannel_tx_allowed] = {NLA_FLAG, 0};
    t.p[A::bss_ht_operation_mode] = {NLA_U16, 0};
    t.p[A::key_default_types] = {NLA_NESTED, 0};
    t.p[A::mesh_auth_supported] = {NLA_FLAG, 0};
    t.p[A::peer_link_state] = {NLA_U8, 0};
    t.p[A::wowlan_triggers] = {NLA_NESTED, 0};
    t.p[A::coalesce_rules] = {NLA_NESTED, 0};
    t.p[A::scheduled_scan_interval] = {NLA_U32, 0};
    t.p[A::rekey_data] = {NLA_NESTED, 0};
    t.p[A::scan_rates] = {NLA_NESTED, 0};
    t.p[A::hidden_ssid] = {NLA_U32, 0};
    t.p[A::probe_response_ies] = {NLA_BINARY, 2304};
    t.p[A::assoc_response_ies] = {NLA_BINARY, 2304};
    t.p[A::firmware_roaming] = {NLA_FLAG, 0};
    t.p[A::scheduled_scan_match_sets] = {NLA_NESTED, 0};
    t.p[A::no_cck_rates] = {NLA_FLAG, 0};
    t.p[A::tdls_action_code] = {NLA_U8, 0};
    t.p[A::tdls_dialog_token] = {NLA_U8, 0};
    t.p[A::tdls_operation] = {NLA_U8, 0};
    t.p[A::tdls_supported] = {NLA_FLAG, 0};
    t.p[A::tdls_external_setup] = {NLA_FLAG, 0};
    t.p[A::no_ack_wait] = {NLA_FLAG, 0};
    t.p[A::probe_response] = {NLA_BINARY, 2304};
    t.p[A::dfs_region] = {NLA_U8, 0};
    t.p[A::ht_disabled] = {NLA_FLAG, 0};
    t.p[A::ht_capability_mask] = {NLA_UNSPEC, 26};
    t.p[A::no_ack_map] = {NLA_U16, 0};
    t.p[A::inactivity_timeout] = {NLA_U16, 0};
    t.p[A::background_scan_period] = {NLA_U16, 0};
    t.p[A::wdev_id] = {NLA_U64, 0};
    t.p[A::user_hint_type] = {NLA_U32, 0};
    t.p[A::sae_data] = {NLA_BINARY, 0};
    t.p[A::vht_capabilities] = {NLA_UNSPEC, 12};
    t.p[A::scan_flags] = {NLA_U32, 0};
    t.p[A::channel_width] = {NLA_U32, 0};
    t.p[A::center_frequency_1] = {NLA_U32, 0};
    t.p[A::center_frequency_2] = {NLA_U32, 0};
    t.p[A::p2p_ct_window] = {NLA_U8, 0};
    t.p[A::p2p_opportunistic_ps] = {NLA_U8, 0};
    t.p[A::acl_policy] = {NLA_U32, 0};
    t.p[A::mac_address_list] = {NLA_NESTED, 0};
    t.p[A::station_capability] = {NLA_U16, 0};
    t.p[A::station_extended_capabilities] = {NLA_BINARY, 0};
    t.p[A::split_dump] = {NLA_FLAG, 0};
    t.p[A::vht_disabled] = {NLA_FLAG, 0};
    t.p[A::vht_capability_mask] = {NLA_UNSPEC, 12};
    t.p[A::mobility_domain] = {NLA_U16, 0};
    t.p[A::ric_ies] = {NLA_BINARY, 2304};
    t.p[A::peer_aid] = {NLA_U16, 0};
    t.p[A::switch_count] = {NLA_U32, 0};
    t.p[A::switch_block_tx] = {NLA_FLAG, 0};
    t.p[A::csa_beacon] = {NLA_NESTED, 0};
    t.p[A::csa_counter_offsets_beacon] = {NLA_BINARY, 0};
    t.p[A::csa_counter_offsets_probe_response] = {NLA_BINARY, 0};
    t.p[A::station_channels] = {NLA_BINARY, 0};
    t.p[A::station_operating_classes] = {NLA_BINARY, 0};
    t.p[A::dfs_by_user] = {NLA_FLAG, 0};
    t.p[A::operating_mode_notification] = {NLA_U8, 0};
    t.p[A::vendor_oui] = {NLA_U32, 0};
    t.p[A::vendor_subcommand] = {NLA_U32, 0};
    t.p[A::vendor_data] = {NLA_BINARY, 0};
    t.p[A::qos_map] = {NLA_BINARY, 58};
    t.p[A::bssid_hint] = {NLA_UNSPEC, 6};
    t.p[A::frequency_hint] = {NLA_U32, 0};
    t.p[A::tdls_peer_capability] = {NLA_U32, 0};
    t.p[A::owner_socket] = {NLA_FLAG, 0};
    t.p[A::csa_counter_offsets_tx] = {NLA_BINARY, 0};
    t.p[A::tdls_initiator] = {NLA_FLAG, 0};
    t.p[A::use_rrm] = {NLA_FLAG, 0};
    t.p[A::dynamic_ack] = {NLA_FLAG, 0};
    t.p[A::traffic_stream_id] = {NLA_U8, 0};
    t.p[A::user_priority] = {NLA_U8, 0};
    t.p[A::admitted_time] = {NLA_U16, 0};
    t.p[A::operating_class] = {NLA_U8, 0};
    t.p[A::smps_mode] = {NLA_U8, 0};
    t.p[A::mac_address_mask] = {NLA_UNSPEC, 6};
    t.p[A::self_managed_regulatory] = {NLA_FLAG, 0};
    t.p[A::netns_fd] = {NLA_U32, 0};
    t.p[A::scheduled_scan_delay] = {NLA_U32, 0};
    return t;
}
constinit const nla_policy_table nl80211_policy_t = make_nl80211_policy();
const nla_policy* const nl80211_policy = nl80211_policy_t.p;

enum : u8 {
    NL80211_FLAG_NEED_WIPHY = 0x01,
    NL80211_FLAG_NEED_NETDEV = 0x02,
    NL80211_FLAG_NEED_RTNL = 0x04,
    NL80211_FLAG_CHECK_NETDEV_UP = 0x08,
    NL80211_FLAG_NEED_WDEV = 0x10,
    NL80211_FLAG_CLEAR_SKB = 0x20,
};
constexpr u8 NEED_NETDEV_UP = NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_CHECK_NETDEV_UP;
constexpr u8 NEED_WDEV_UP = NL80211_FLAG_NEED_WDEV | NL80211_FLAG_CHECK_NETDEV_UP;

enum : unsigned { MCGRP_CONFIG, MCGRP_SCAN, MCGRP_REGULATORY, MCGRP_MLME, MCGRP_VENDOR };
constinit const genl_multicast_group nl80211_mcgrps[] = {{"config"}, {"scan"}, {"regulatory"}, {"mlme"}, {"vendor"}};

genl_family nl80211_fam;

int nla_put_flag(skbuff* skb, int type) { return nla_put(skb, type, 0, nullptr); }
// nl80211's nests carry their plain attribute number: its readers take
// the number of a band, channel or rule nest as an index.
nlattr* nl80211_nest_start(skbuff* skb, int type) {
    auto* start = reinterpret_cast<nlattr*>(skb->tail);
    if (nla_put(skb, type, 0, nullptr) < 0) return nullptr;
    return start;
}

void* nl80211hdr_put(skbuff* skb, u32 portid, u32 seq, int flags, u8 cmd) {
    return genlmsg_put(skb, portid, seq, &nl80211_fam, flags, cmd);
}
nlmsghdr* hdr_nlh(void* hdr) { return reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN); }
void genlmsg_end(skbuff* skb, void* hdr) { nlmsg_end(skb, hdr_nlh(hdr)); }
void genlmsg_cancel(skbuff* skb, void* hdr) { nlmsg_cancel(skb, hdr_nlh(hdr)); }
int genlmsg_reply(skbuff* skb, genl_info* info) {
    int err = netlink_unicast(info->dst_sk, skb, info->snd_portid, MSG_DONTWAIT);
    return err > 0 ? 0 : err;
}
void nl80211_multicast(skbuff* msg, unsigned group, gfp_t gfp) { genlmsg_multicast_allns(&nl80211_fam, msg, 0, group, gfp); }

u64 wdev_id(const wireless_dev* wdev) {
    return static_cast<u64>(wiphy_to_rdev(wdev->wiphy)->wiphy_idx) << 32 | wdev->identifier;
}

// ---- Looking up what a request addresses (RTNL held) ----

wireless_dev* __cfg80211_wdev_from_attrs(nlattr** attrs) {
    ASSERT_RTNL();
    bool have_ifidx = attrs[A::interface_index];
    bool have_wdev_id = attrs[A::wdev_id];
    if (!have_ifidx && !have_wdev_id) return static_cast<wireless_dev*>(ERR_PTR(-EINVAL));
    int ifidx = have_ifidx ? static_cast<int>(nla_get_u32(attrs[A::interface_index])) : -1;
    u64 wid = have_wdev_id ? nla_get_u64(attrs[A::wdev_id]) : 0;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        if (have_wdev_id && rdev->wiphy_idx != static_cast<int>(wid >> 32)) continue;
        wireless_dev* wdev;
        list_for_each_entry(wdev, &rdev->wdev_list, list) {
            if (have_ifidx && wdev->netdev && wdev->netdev->ifindex == ifidx) return wdev;
            if (have_wdev_id && wdev->identifier == static_cast<u32>(wid)) return wdev;
        }
    }
    return static_cast<wireless_dev*>(ERR_PTR(-ENODEV));
}

cfg80211_rdev* __cfg80211_rdev_from_attrs(nlattr** attrs) {
    ASSERT_RTNL();
    if (!attrs[A::wiphy_index] && !attrs[A::interface_index] && !attrs[A::wdev_id])
        return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
    cfg80211_rdev* rdev = nullptr;
    if (attrs[A::wiphy_index]) rdev = cfg80211_rdev_by_wiphy_idx(static_cast<int>(nla_get_u32(attrs[A::wiphy_index])));
    if (attrs[A::wdev_id]) {
        u64 wid = nla_get_u64(attrs[A::wdev_id]);
        cfg80211_rdev* tmp = cfg80211_rdev_by_wiphy_idx(static_cast<int>(wid >> 32));
        if (tmp) {
            bool found = false;
            wireless_dev* wdev;
            list_for_each_entry(wdev, &tmp->wdev_list, list) {
                if (wdev->identifier == static_cast<u32>(wid)) found = true;
            }
            if (!found) tmp = nullptr;
            if (rdev && tmp != rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            rdev = tmp;
        }
    }
    if (attrs[A::interface_index]) {
        net_device* netdev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(attrs[A::interface_index])));
        if (netdev) {
            auto* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
            if (!wdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            cfg80211_rdev* tmp = wiphy_to_rdev(wdev->wiphy);
            if (rdev && tmp != rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            rdev = tmp;
        }
    }
    if (!rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-ENODEV));
    return rdev;
}

int nl80211_pre_doit(const genl_ops* ops, skbuff*, genl_info* info) {
    bool rtnl = ops->internal_flags & NL80211_FLAG_NEED_RTNL;
    if (rtnl) rtnl_lock();
    if (ops->internal_flags & NL80211_FLAG_NEED_WIPHY) {
        cfg80211_rdev* rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            if (rtnl) rtnl_unlock();
            return static_cast<int>(PTR_ERR(rdev));
        }
        info->user_ptr[0] = rdev;
        return 0;
    }
    if (!(ops->internal_flags & (NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_NEED_WDEV))) return 0;
    wireless_dev* wdev = __cfg80211_wdev_from_attrs(info->attrs);
    if (IS_ERR(wdev)) {
        if (rtnl) rtnl_unlock();
        return static_cast<int>(PTR_ERR(wdev));
    }
    net_device* dev = wdev->netdev;
    if (ops->internal_flags & NL80211_FLAG_NEED_NETDEV) {
        if (!dev) {
            if (rtnl) rtnl_unlock();
            return -EINVAL;
        }
        info->user_ptr[1] = dev;
    } else {
        info->user_ptr[1] = wdev;
    }
    if (dev) {
        if ((ops->internal_flags & NL80211_FLAG_CHECK_NETDEV_UP) && !netif_running(dev)) {
            if (rtnl) rtnl_unlock();
            return -ENETDOWN;
        }
        dev_hold(dev);
    } else if ((ops->internal_flags & NL80211_FLAG_CHECK_NETDEV_UP) && !wdev->p2p_started) {
        if (rtnl) rtnl_unlock();
        return -ENETDOWN;
    }
    info->user_ptr[0] = wiphy_to_rdev(wdev->wiphy);
    return 0;
}

void nl80211_post_doit(const genl_ops* ops, skbuff*, genl_info* info) {
    if (info->user_ptr[1]) {
        if (ops->internal_flags & NL80211_FLAG_NEED_WDEV) {
            auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
            if (wdev->netdev) dev_put(wdev->netdev);
        } else {
            dev_put(static_cast<net_device*>(info->user_ptr[1]));
        }
    }
    if (ops->internal_flags & NL80211_FLAG_NEED_RTNL) rtnl_unlock();
    if (ops->internal_flags & NL80211_FLAG_CLEAR_SKB) {
        nlmsghdr* nlh = info->nlhdr;
        if (nlh->nlmsg_len > NLMSG_HDRLEN) memset(nlmsg_data(nlh), 0, nlh->nlmsg_len - NLMSG_HDRLEN);
    }
}

// The first call of a per-interface dump parses the request into the
// family's shared attribute array; later calls find the device again by
// the indexes kept in the dump state.
int nl80211_prepare_wdev_dump(netlink_callback* cb, cfg80211_rdev** rdev, wireless_dev** wdev) {
    rtnl_lock();
    if (!cb->args[0]) {
        if (cb->nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) {
            rtnl_unlock();
            return -EINVAL;
        }
        int err = nlmsg_parse(cb->nlh, static_cast<int>(GENL_HDRLEN), nl80211_fam.attrbuf, A::max_attr, nl80211_policy);
        if (err) {
            rtnl_unlock();
            return err;
        }
        *wdev = __cfg80211_wdev_from_attrs(nl80211_fam.attrbuf);
        if (IS_ERR(*wdev)) {
            rtnl_unlock();
            return static_cast<int>(PTR_ERR(*wdev));
        }
        *rdev = wiphy_to_rdev((*wdev)->wiphy);
        cb->args[0] = (*rdev)->wiphy_idx + 1;
        cb->args[1] = static_cast<long>((*wdev)->identifier);
        return 0;
    }
    wiphy* w = wiphy_idx_to_wiphy(static_cast<int>(cb->args[0] - 1));
    if (!w) {
        rtnl_unlock();
        return -ENODEV;
    }
    *rdev = wiphy_to_rdev(w);
    *wdev = nullptr;
    wireless_dev* tmp;
    list_for_each_entry(tmp, &(*rdev)->wdev_list, list) {
        if (tmp->identifier == static_cast<u32>(cb->args[1])) {
            *wdev = tmp;
            break;
        }
    }
    if (!*wdev) {
        rtnl_unlock();
        return -ENODEV;
    }
    return 0;
}

// ---- Channels and interface types ----

int nl80211_msg_put_channel(skbuff* msg, const ieee80211_channel* chan, bool large) {
    namespace F = nl80211_chan_attr;
    // Small-form readers know no channel that forbids 20 or 10 MHz.
    if (!large && (chan->flags & (IEEE80211_CHAN_NO_20MHZ | IEEE80211_CHAN_NO_10MHZ))) return 0;
    if (nla_put_u32(msg, F::mhz, chan->center_freq)) return -ENOBUFS;
    if ((chan->flags & IEEE80211_CHAN_DISABLED) && nla_put_flag(msg, F::disabled)) return -ENOBUFS;
    if (chan->flags & IEEE80211_CHAN_NO_IR) {
        if (nla_put_flag(msg, F::no_initiating) || nla_put_flag(msg, F::no_ibss)) return -ENOBUFS;
    }
    if (chan->flags & IEEE80211_CHAN_RADAR) {
        if (nla_put_flag(msg, F::radar)) return -ENOBUFS;
        if (large) {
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
        static constexpr flag_attr large_flags[] = {
            {IEEE80211_CHAN_NO_HT40MINUS, F::no_ht40_below}, {IEEE80211_CHAN_NO_HT40PLUS, F::no_ht40_above},
            {IEEE80211_CHAN_NO_80MHZ, F::no_80},             {IEEE80211_CHAN_NO_160MHZ, F::no_160},
            {IEEE80211_CHAN_INDOOR_ONLY, F::indoor},         {IEEE80211_CHAN_GO_CONCURRENT, F::go_concurrent},
            {IEEE80211_CHAN_NO_20MHZ, F::no_20},             {IEEE80211_CHAN_NO_10MHZ, F::no_10},
        };
        for (const flag_attr& f : large_flags)
            if ((chan->flags & f.flag) && nla_put_flag(msg, f.attr)) return -ENOBUFS;
    }
    if (nla_put_u32(msg, F::max_power, static_cast<u32>(chan->max_power * 100))) return -ENOBUFS;
    return 0;
}

int nl80211_put_iftypes(skbuff* msg, int attr, u16 ifmodes) {
    nlattr* nl_modes = nl80211_nest_start(msg, attr);
    if (!nl_modes) return -ENOBUFS;
    for (int i = 0; ifmodes; i++, ifmodes >>= 1)
        if ((ifmodes & 1) && nla_put_flag(msg, i)) return -ENOBUFS;
    nla_nest_end(msg, nl_modes);
    return 0;
}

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
        if (large && (nla_put_u32(msg, K::radar_widths, c->radar_detect_widths) ||
                      nla_put_u32(msg, K::radar_regions, c->radar_detect_regions)))
            return -ENOBUFS;
        nla_nest_end(msg, nl_combi);
    }
    nla_nest_end(msg, nl_combis);
    return 0;
}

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
        nlattr* nl_rate = nl80211_nest_start(msg, i);
        if (!nl_rate) return -ENOBUFS;
        const ieee80211_rate* rate = &sband->bitrates[i];
        if (nla_put_u32(msg, nl80211_rate_attr::rate_100kbps, rate->bitrate)) return -ENOBUFS;
        if ((rate->flags & IEEE80211_RATE_SHORT_PREAMBLE) && nla_put_flag(msg, nl80211_rate_attr::short_preamble))
            return -ENOBUFS;
        nla_nest_end(msg, nl_rate);
    }
    nla_nest_end(msg, nl_rates);
    return 0;
}

struct nl80211_dump_wiphy_state {
    s64 filter_wiphy;
    long start;
    long split_start, band_start, chan_start;
    bool split;
};

struct cmd_condition {
    u8 cmd;
    bool (*have)(const cfg80211_ops* ops, const wiphy* w, bool split);
};
#define OP(slot) [](const cfg80211_ops* o, const wiphy*, bool) { return o->slot != nullptr; }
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
    {67, OP(mgmt_tx_cancel_wait)},
    {49, [](const cfg80211_ops*, const wiphy* w, bool) { return (w->flags & WIPHY_FLAG_NETNS_OK) != 0; }},
    {65, [](const cfg80211_ops* o, const wiphy*, bool) { return o->set_monitor_channel || o->start_ap || o->join_mesh; }},
    {66, OP(configure_wds_peer)},
    {82, [](const cfg80211_ops* o, const wiphy* w, bool) { return (w->flags & 0x8000) && o->tdls_mgmt; }},
    {81, [](const cfg80211_ops* o, const wiphy* w, bool) { return (w->flags & 0x8000) && o->tdls_oper; }},
    {75, [](const cfg80211_ops* o, const wiphy* w, bool) {
         return (w->flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) && o->start_scheduled_scan;
     }},
    {84, OP(probe_client)},
    {87, OP(configure_noack_map)},
    {85, [](const cfg80211_ops*, const wiphy* w, bool) { return (w->flags & 0x40000) != 0; }},
    {89, OP(p2p_device_start)},
    {92, OP(configure_multicast_rate)},
    {98, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->start_critical_protocol; }},
    {99, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->stop_critical_protocol; }},
    {102, [](const cfg80211_ops* o, const wiphy* w, bool s) { return s && (w->flags & 0x800000) && o->channel_switch; }},
    {104, [](const cfg80211_ops* o, const wiphy*, bool s) { return s && o->configure_qos_map; }},
    {105, [](const cfg80211_ops* o, const wiphy* w, bool s) {
         return s && (w->features & 0x4000000) && o->add_traffic_stream;
     }},
    {46, [](const cfg80211_ops* o, const wiphy*, bool) { return o->connect || (o->auth && o->assoc); }},
    {48, [](const cfg80211_ops* o, const wiphy*, bool) { return o->disconnect || o->deauth; }},
};
#undef OP

// One stage of the description; false when an attribute did not fit.
bool nl80211_put_stage(cfg80211_rdev* rdev, skbuff* msg, nl80211_dump_wiphy_state* state, bool* stop) {
    wiphy* w = &rdev->wiphy_;
    const cfg80211_ops* ops = rdev->ops;
    bool split = state->split;
    switch (state->split_start) {
    case 0:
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
            for (const flag_attr& f : stage0_flags)
                if ((w->flags & f.flag) && nla_put_flag(msg, f.attr)) return false;
        }
        break;
    case 1: {
        if (nla_put(msg, A::cipher_suite_list, static_cast<int>(sizeof(u32)) * w->n_cipher_suites, w->cipher_suites) ||
            nla_put_u8(msg, A::max_pmkids, w->max_num_pmkids))
            return false;
        if ((w->flags & 0x80) && nla_put_flag(msg, A::control_port_ethertype)) return false;
        if (nla_put_u32(msg, A::available_tx_antennas, w->available_antennas_tx) ||
            nla_put_u32(msg, A::available_rx_antennas, w->available_antennas_rx))
            return false;
        if ((w->flags & 0x80000) && nla_put_u32(msg, A::probe_response_offload, w->probe_resp_offload)) return false;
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
        nlattr* nl_bands = nl80211_nest_start(msg, A::bands);
        if (!nl_bands) return false;
        for (; state->band_start < IEEE80211_NUM_BANDS; state->band_start++) {
            ieee80211_supported_band* sband = w->bands[state->band_start];
            if (!sband) continue;
            nlattr* nl_band = nl80211_nest_start(msg, static_cast<int>(state->band_start));
            if (!nl_band) return false;
            bool stopped_in_band = false;
            if (state->chan_start == 0) {
                if (nl80211_send_band_rateinfo(msg, sband)) return false;
                state->chan_start = 1;
                if (split) stopped_in_band = true;
            }
            if (!stopped_in_band) {
                nlattr* nl_freqs = nl80211_nest_start(msg, nl80211_band_attr::channels);
                if (!nl_freqs) return false;
                long i;
                for (i = state->chan_start - 1; i < sband->n_channels; i++) {
                    nlattr* nl_freq = nl80211_nest_start(msg, static_cast<int>(i));
                    if (!nl_freq || nl80211_msg_put_channel(msg, &sband->channels[i], split)) return false;
                    nla_nest_end(msg, nl_freq);
                    if (split) break;
                }
                if (i < sband->n_channels - 1 && split)
                    state->chan_start = i + 2;
                else
                    state->chan_start = 0;
                nla_nest_end(msg, nl_freqs);
            }
            nla_nest_end(msg, nl_band);
            if (split) {
                if (state->chan_start) state->band_start--;  // stay on this band
                break;
            }
        }
        nla_nest_end(msg, nl_bands);
        if (state->band_start < IEEE80211_NUM_BANDS)
            state->band_start++;
        else
            state->band_start = 0;
        if (state->band_start == 0 && state->chan_start == 0) break;
        // More of the bands follow in the next split message.
        *stop = true;
        return true;
    }
    case 4: {
        nlattr* nl_cmds = nl80211_nest_start(msg, A::command_list);
        if (!nl_cmds) return false;
        int i = 0;
        for (const cmd_condition& c : supported_cmds)
            if (c.have(ops, w, split) && nla_put_u32(msg, ++i, c.cmd)) return false;
        nla_nest_end(msg, nl_cmds);
        break;
    }
    case 5:
        if (ops->remain_on_channel && (w->flags & 0x200000) &&
            nla_put_u32(msg, A::max_remain_on_channel, w->max_remain_on_channel_duration))
            return false;
        if ((w->flags & 0x100000) && nla_put_flag(msg, A::offchannel_tx_allowed)) return false;
        if (w->mgmt_stypes) {
            for (int dir = 0; dir < 2; dir++) {
                nlattr* nl_ftypes = nl80211_nest_start(msg, dir ? A::rx_frame_types : A::tx_frame_types);
                if (!nl_ftypes) return false;
                for (int ift = 0; ift < static_cast<int>(NUM_NL80211_IFTYPES); ift++) {
                    nlattr* nl_ift = nl80211_nest_start(msg, ift);
                    if (!nl_ift) return false;
                    u16 stypes = dir ? w->mgmt_stypes[ift].rx : w->mgmt_stypes[ift].tx;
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
            static constexpr u32 wow_flags[][2] = {{0x1, 1}, {0x4, 2}, {0x2, 3}, {0x8, 5},
                                                   {0x10, 6}, {0x20, 7}, {0x40, 8}, {0x80, 9}};
            for (const auto& f : wow_flags)
                if ((w->wowlan->flags & f[0]) && nla_put_flag(msg, static_cast<int>(f[1]))) return false;
            if (w->wowlan->n_patterns) {
                u32 pat[4] = {static_cast<u32>(w->wowlan->n_patterns), static_cast<u32>(w->wowlan->pattern_min_len),
                              static_cast<u32>(w->wowlan->pattern_max_len), static_cast<u32>(w->wowlan->max_pkt_offset)};
                if (nla_put(msg, 4, sizeof pat, pat)) return false;
            }
            if ((w->wowlan->flags & 0x100) && nla_put_u32(msg, 18, static_cast<u32>(w->wowlan->max_nd_match_sets)))
                return false;
            nla_nest_end(msg, nl_wowlan);
        }
        break;
    case 7:
        if (nl80211_put_iftypes(msg, A::software_interface_types, w->software_iftypes)) return false;
        if (nl80211_put_iface_combinations(w, msg, split)) return false;
        break;
    case 8:
        if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && nla_put_u32(msg, A::device_ap_sme_flags, w->ap_sme_capa)) return false;
        if (nla_put_u32(msg, A::feature_flags, w->features | (split ? 0x4000u : 0u))) return false;
        if (w->ht_capa_mod_mask && nla_put(msg, A::ht_capability_mask, 26, w->ht_capa_mod_mask)) return false;
        if ((w->flags & WIPHY_FLAG_HAVE_AP_SME) && w->max_acl_mac_addrs &&
            nla_put_u32(msg, A::max_acl_entries, w->max_acl_mac_addrs))
            return false;
        state->split_start++;
        *stop = true;  // stage 8 always ends a message
        return true;
    case 9:
        if (w->extended_capabilities &&
            (nla_put(msg, A::extended_capabilities, w->extended_capabilities_len, w->extended_capabilities) ||
             nla_put(msg, A::extended_capabilities_mask, w->extended_capabilities_len, w->extended_capabilities_mask)))
            return false;
        if (w->vht_capa_mod_mask && nla_put(msg, A::vht_capability_mask, 12, w->vht_capa_mod_mask)) return false;
        break;
    case 10:
        if (w->coalesce) {
            u32 rule[6] = {static_cast<u32>(w->coalesce->n_rules),        static_cast<u32>(w->coalesce->n_patterns),
                           static_cast<u32>(w->coalesce->pattern_min_len), static_cast<u32>(w->coalesce->pattern_max_len),
                           static_cast<u32>(w->coalesce->max_pkt_offset),  static_cast<u32>(w->coalesce->max_delay)};
            if (nla_put(msg, A::coalesce_rules, sizeof rule, rule)) return false;
        }
        if ((w->flags & 0x400000) && (nla_put_flag(msg, A::allow_5mhz) || nla_put_flag(msg, A::allow_10mhz))) return false;
        if (w->max_ap_assoc_sta && nla_put_u32(msg, A::max_ap_stations, w->max_ap_assoc_sta)) return false;
        break;
    case 11:
        // No driver of this build has vendor commands or events.
        break;
    case 12:
        if ((w->flags & 0x800000) && nla_put_u8(msg, A::max_csa_counters, w->max_num_csa_counters)) return false;
        if ((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            return false;
        if (nla_put(msg, A::extended_features, 0, nullptr)) return false;
        state->split_start = 0;
        *stop = true;
        return true;
    }
    state->split_start++;
    return true;
}

int nl80211_send_wiphy(cfg80211_rdev* rdev, u8 cmd, skbuff* msg, u32 portid, u32 seq, int flags,
                       nl80211_dump_wiphy_state* state) {
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, cmd);
    if (!hdr) return -ENOBUFS;
    nl80211_dump_wiphy_state saved = *state;
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_string(msg, A::wiphy_name, wiphy_name(&rdev->wiphy_)) ||
        nla_put_u32(msg, A::generation, cfg80211_rdev_list_generation))
        goto fail;
    if (cmd != C::new_wiphy_event) {
        genlmsg_end(msg, hdr);
        return 0;
    }
    for (;;) {
        bool stop = false;
        if (!nl80211_put_stage(rdev, msg, state, &stop)) goto fail;
        if (stop || state->split) break;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    // Nothing of a failed stage survives: the next attempt starts it again.
    *state = saved;
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

int nl80211_dump_wiphy_parse(netlink_callback* cb, nl80211_dump_wiphy_state* state) {
    nlattr** tb = nl80211_fam.attrbuf;
    if (cb->nlh->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return 0;
    if (nlmsg_parse(cb->nlh, static_cast<int>(GENL_HDRLEN), tb, A::max_attr, nl80211_policy)) return 0;
    state->split = tb[A::split_dump];
    if (tb[A::wiphy_index]) state->filter_wiphy = nla_get_u32(tb[A::wiphy_index]);
    if (tb[A::wdev_id]) state->filter_wiphy = static_cast<s64>(nla_get_u64(tb[A::wdev_id]) >> 32);
    if (tb[A::interface_index]) {
        net_device* netdev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(tb[A::interface_index])));
        if (!netdev) return -ENODEV;
        if (netdev->ieee80211_ptr)
            state->filter_wiphy = wiphy_to_rdev(static_cast<wireless_dev*>(netdev->ieee80211_ptr)->wiphy)->wiphy_idx;
    }
    return 0;
}

int nl80211_dump_wiphy(skbuff* skb, netlink_callback* cb) {
    rtnl_lock();
    auto* state = reinterpret_cast<nl80211_dump_wiphy_state*>(cb->args[0]);
    if (!state) {
        state = static_cast<nl80211_dump_wiphy_state*>(kzalloc(sizeof(*state), GFP_KERNEL));
        if (!state) {
            rtnl_unlock();
            return -ENOMEM;
        }
        state->filter_wiphy = -1;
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
        if (++idx <= state->start) continue;
        if (state->filter_wiphy != -1 && state->filter_wiphy != rdev->wiphy_idx) continue;
        for (;;) {
            int ret = nl80211_send_wiphy(rdev, C::new_wiphy_event, skb, NETLINK_CB(cb->skb)->portid,
                                         cb->nlh->nlmsg_seq, NLM_F_MULTI, state);
            if (ret < 0) {
                if (!skb->len && !state->split && cb->min_dump_alloc < 4096) {
                    cb->min_dump_alloc = 4096;
                    state->split_start = 0;
                    rtnl_unlock();
                    return 1;
                }
                idx--;
                break;
            }
            if (state->split_start == 0) break;
        }
        break;
    }
    state->start = idx;
    rtnl_unlock();
    return static_cast<int>(skb->len);
}

int nl80211_dump_wiphy_done(netlink_callback* cb) {
    kfree(reinterpret_cast<void*>(cb->args[0]));
    return 0;
}

int nl80211_get_wiphy(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    nl80211_dump_wiphy_state state = {};
    skbuff* msg = nlmsg_new(4096, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    if (nl80211_send_wiphy(rdev, C::new_wiphy_event, msg, info->snd_portid, info->snd_seq, 0, &state) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

int __nl80211_set_channel(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a);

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
    // No driver of this build configures transmit queues.
    if (a[A::tx_queue_parameters]) return -EOPNOTSUPP;
    if (a[A::frequency]) {
        bool own = wdev && (wdev->iftype == NL80211_IFTYPE_AP || wdev->iftype == NL80211_IFTYPE_MONITOR ||
                            wdev->iftype == NL80211_IFTYPE_MESH_POINT || wdev->iftype == NL80211_IFTYPE_P2P_GO);
        if (int err = __nl80211_set_channel(rdev, own ? wdev : nullptr, a)) return err;
    }
    if (a[A::tx_power_setting]) {
        if (!rdev->ops->set_tx_power) return -EOPNOTSUPP;
        u32 type = nla_get_u32(a[A::tx_power_setting]);
        if (type > 2) return -EINVAL;
        int mbm = 0;
        if (type != 0) {
            if (!a[A::tx_power_level]) return -EINVAL;
            mbm = static_cast<int>(nla_get_u32(a[A::tx_power_level]));
        }
        wireless_dev* target = (w->features & NL80211_FEATURE_PER_IFACE_TX_POWER) ? wdev : nullptr;
        if (int err = rdev->ops->set_tx_power(w, target, type, mbm)) return err;
    }
    if (a[A::tx_antennas] && a[A::rx_antennas]) {
        if ((!w->available_antennas_tx && !w->available_antennas_rx) || !rdev->ops->set_antenna) return -EOPNOTSUPP;
        u32 tx = nla_get_u32(a[A::tx_antennas]), rx = nla_get_u32(a[A::rx_antennas]);
        if ((~tx && (tx & ~w->available_antennas_tx)) || (~rx && (rx & ~w->available_antennas_rx))) return -EINVAL;
        tx &= w->available_antennas_tx;
        rx &= w->available_antennas_rx;
        if (int err = rdev->ops->set_antenna(w, tx, rx)) return err;
    }
    u32 changed = 0;
    u8 retry_short = 0, retry_long = 0, coverage_class = 0;
    u32 frag_threshold = 0, rts_threshold = 0;
    if (a[A::short_retry_limit]) {
        retry_short = nla_get_u8(a[A::short_retry_limit]);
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
        if (frag_threshold != ~0u) frag_threshold &= ~1u;  // thresholds are even
        changed |= WIPHY_PARAM_FRAG_THRESHOLD;
    }
    if (a[A::rts_threshold]) {
        rts_threshold = nla_get_u32(a[A::rts_threshold]);
        changed |= WIPHY_PARAM_RTS_THRESHOLD;
    }
    if (a[A::coverage_class]) {
        if (a[A::dynamic_ack]) return -EINVAL;
        coverage_class = nla_get_u8(a[A::coverage_class]);
        changed |= WIPHY_PARAM_COVERAGE_CLASS;
    }
    if (a[A::dynamic_ack]) {
        if (!(w->features & NL80211_FEATURE_ACKTO_ESTIMATION)) return -EOPNOTSUPP;
        changed |= WIPHY_PARAM_DYN_ACK;
    }
    if (!changed) return 0;
    if (!rdev->ops->set_wiphy_params) return -EOPNOTSUPP;
    u8 old_short = w->retry_short, old_long = w->retry_long, old_cov = w->coverage_class;
    u32 old_frag = w->frag_threshold, old_rts = w->rts_threshold;
    if (changed & WIPHY_PARAM_RETRY_SHORT) w->retry_short = retry_short;
    if (changed & WIPHY_PARAM_RETRY_LONG) w->retry_long = retry_long;
    if (changed & WIPHY_PARAM_FRAG_THRESHOLD) w->frag_threshold = frag_threshold;
    if (changed & WIPHY_PARAM_RTS_THRESHOLD) w->rts_threshold = rts_threshold;
    if (changed & WIPHY_PARAM_COVERAGE_CLASS) w->coverage_class = coverage_class;
    int err = rdev->ops->set_wiphy_params(w, changed);
    if (err) {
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
    void* hdr = nl80211hdr_put(msg, portid, seq, flags, removal ? C::del_interface : C::new_interface);
    if (!hdr) return -1;
    net_device* dev = wdev->netdev;
    if (dev && (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
                nla_put_string(msg, A::interface_name, dev->name)))
        goto fail;
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_type, wdev->iftype) || nla_put_u64(msg, A::wdev_id, wdev_id(wdev)) ||
        nla_put(msg, A::mac_address, 6, dev ? dev->dev_addr : wdev->address) ||
        nla_put_u32(msg, A::generation, rdev->devlist_generation ^ (cfg80211_rdev_list_generation << 2)))
        goto fail;
    if (rdev->ops->query_channel) {
        cfg80211_chan_def chandef = {};
        if (!rdev->ops->query_channel(&rdev->wiphy_, wdev, &chandef) && chandef.chan &&
            (nla_put_u32(msg, A::frequency, chandef.chan->center_freq) ||
             nla_put_u32(msg, A::channel_width, chandef.width) ||
             nla_put_u32(msg, A::center_frequency_1, chandef.center_freq1)))
            goto fail;
    }
    // The transmit power in use, in mBm, where the driver knows it.
    if (rdev->ops->query_tx_power) {
        int dbm = 0;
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
        kfree_skb(msg);
        return -ENOBUFS;
    }
    return genlmsg_reply(msg, info);
}

int parse_monitor_flags(nlattr* nla, u32* mntrflags) {
    *mntrflags = 0;
    if (!nla) return -EINVAL;
    static constexpr nla_policy mntr_flags_policy[7] = {
        {}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
    };
    nlattr* flags[7];
    if (nla_parse(flags, 6, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), mntr_flags_policy)) return -EINVAL;
    for (int flag = 1; flag <= 6; flag++)
        if (flags[flag]) *mntrflags |= 1u << flag;
    return 0;
}

int nl80211_valid_4addr(cfg80211_rdev* rdev, bool use_4addr, nl80211_iftype iftype) {
    if (!use_4addr) return 0;
    if (iftype == NL80211_IFTYPE_AP_VLAN && (rdev->wiphy_.flags & WIPHY_FLAG_4ADDR_AP)) return 0;
    if (iftype == NL80211_IFTYPE_STATION && (rdev->wiphy_.flags & WIPHY_FLAG_4ADDR_STATION)) return 0;
    return -EOPNOTSUPP;
}

int nl80211_new_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    nlattr** a = info->attrs;
    cfg80211_destroy_ifaces(rdev);
    if (!a[A::interface_name]) return -EINVAL;
    nl80211_iftype type = NL80211_IFTYPE_UNSPECIFIED;
    if (a[A::interface_type]) {
        u32 t = nla_get_u32(a[A::interface_type]);
        if (t > NL80211_IFTYPE_MAX) return -EINVAL;
        type = static_cast<nl80211_iftype>(t);
    }
    if (!rdev->ops->add_virtual_intf || !(rdev->wiphy_.interface_modes & (1u << type))) return -EOPNOTSUPP;
    vif_params params = {};
    params.use_4addr = -1;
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
    if (type == NL80211_IFTYPE_MONITOR) have_flags = parse_monitor_flags(a[A::monitor_flags], &flags) == 0;
    if (have_flags && (flags & (1u << 6)) && !(rdev->wiphy_.features & NL80211_FEATURE_ACTIVE_MONITOR))
        return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    char name[IFNAMSIZ];
    nla_strlcpy(name, a[A::interface_name], sizeof name);
    wireless_dev* wdev = rdev->ops->add_virtual_intf(&rdev->wiphy_, name, 3, type, have_flags ? &flags : nullptr, &params);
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
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = wdev->ssid_len = static_cast<u8>(nla_len(a[A::mesh_id]));
        memcpy(wdev->ssid, nla_data(a[A::mesh_id]), wdev->ssid_len);
        mutex_unlock(&wdev->mtx);
    }
    if (nl80211_send_iface(msg, info->snd_portid, info->snd_seq, 0, rdev, wdev, false) < 0) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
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
    if (wdev->p2p_started) return 0;
    if (rfkill_blocked(rdev->rfkill_)) return -ERFKILL;
    if (int err = rdev->ops->p2p_device_start(&rdev->wiphy_, wdev)) return err;
    wdev->p2p_started = true;
    rdev->opencount++;
    return 0;
}

int nl80211_stop_p2p_device(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (wdev->iftype != NL80211_IFTYPE_P2P_DEVICE || !rdev->ops->p2p_device_stop) return -EOPNOTSUPP;
    cfg80211_stop_p2p_device(rdev, wdev);
    return 0;
}

int nl80211_del_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->del_virtual_intf) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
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
        info->user_ptr[1] = nullptr;
    }
    int err = rdev->ops->del_virtual_intf(&rdev->wiphy_, wdev);
    if (!err && msg)
        nl80211_multicast(msg, MCGRP_CONFIG, GFP_KERNEL);
    else if (msg)
        kfree_skb(msg);
    return err;
}

int nl80211_set_interface(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    nl80211_iftype otype = wdev->iftype, ntype = otype;
    bool change = false;
    vif_params params = {};
    params.use_4addr = -1;
    if (a[A::interface_type]) {
        u32 t = nla_get_u32(a[A::interface_type]);
        if (t > NL80211_IFTYPE_MAX) return -EINVAL;
        ntype = static_cast<nl80211_iftype>(t);
        if (ntype != otype) change = true;
    }
    if (a[A::mesh_id]) {
        if (ntype != NL80211_IFTYPE_MESH_POINT) return -EINVAL;
        if (netif_running(dev)) return -EBUSY;
        mutex_lock(&wdev->mtx);
        wdev->mesh_id_up_len = wdev->ssid_len = static_cast<u8>(nla_len(a[A::mesh_id]));
        memcpy(wdev->ssid, nla_data(a[A::mesh_id]), wdev->ssid_len);
        mutex_unlock(&wdev->mtx);
    }
    if (a[A::four_address]) {
        params.use_4addr = !!nla_get_u8(a[A::four_address]);
        change = true;
        if (int err = nl80211_valid_4addr(rdev, params.use_4addr, ntype)) return err;
        if (!params.use_4addr && (dev->priv_flags & IFF_BRIDGE_PORT)) return -EBUSY;
    }
    u32 flags = 0;
    bool have_flags = false;
    if (a[A::monitor_flags]) {
        if (ntype != NL80211_IFTYPE_MONITOR) return -EINVAL;
        if (parse_monitor_flags(a[A::monitor_flags], &flags)) return -EINVAL;
        if ((flags & (1u << 6)) && !(rdev->wiphy_.features & NL80211_FEATURE_ACTIVE_MONITOR)) return -EOPNOTSUPP;
        have_flags = true;
        change = true;
    }
    if (!change) return 0;
    int err = cfg80211_change_iface(rdev, dev, ntype, have_flags ? &flags : nullptr, &params);
    if (!err && params.use_4addr != -1) wdev->use_4addr = params.use_4addr;
    return err;
}

// ---- Regulatory ----

int nl80211_put_regdom(const ieee80211_regdomain* regdom, skbuff* msg) {
    namespace R = nl80211_rule_attr;
    char alpha2[3] = {regdom->alpha2[0], regdom->alpha2[1], 0};
    if (nla_put(msg, A::country_code, 3, alpha2)) return -EMSGSIZE;
    if (regdom->dfs_region && nla_put_u8(msg, A::dfs_region, static_cast<u8>(regdom->dfs_region))) return -EMSGSIZE;
    nlattr* nl_reg_rules = nl80211_nest_start(msg, A::regulatory_rules);
    if (!nl_reg_rules) return -EMSGSIZE;
    for (u32 i = 0; i < regdom->n_reg_rules; i++) {
        const ieee80211_reg_rule* rule = &regdom->reg_rules[i];
        nlattr* nl_reg_rule = nl80211_nest_start(msg, static_cast<int>(i));
        if (!nl_reg_rule) return -EMSGSIZE;
        u32 bw = rule->freq_range.max_bandwidth_khz;
        if (nla_put_u32(msg, R::flags, rule->flags) || nla_put_u32(msg, R::start_khz, rule->freq_range.start_freq_khz) ||
            nla_put_u32(msg, R::end_khz, rule->freq_range.end_freq_khz) || nla_put_u32(msg, R::max_bandwidth_khz, bw) ||
            nla_put_u32(msg, R::max_antenna_gain, rule->power_rule.max_antenna_gain) ||
            nla_put_u32(msg, R::max_eirp, rule->power_rule.max_eirp) || nla_put_u32(msg, R::dfs_cac_ms, rule->dfs_cac_ms))
            return -EMSGSIZE;
        nla_nest_end(msg, nl_reg_rule);
    }
    nla_nest_end(msg, nl_reg_rules);
    return 0;
}

int nl80211_get_reg_do(skbuff*, genl_info* info) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOBUFS;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::get_reg_do);
    if (!hdr) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    const ieee80211_regdomain* regdom = nullptr;
    if (info->attrs[A::wiphy_index]) {
        cfg80211_rdev* rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            kfree_skb(msg);
            return static_cast<int>(PTR_ERR(rdev));
        }
        wiphy* w = &rdev->wiphy_;
        if (w->regd) {
            regdom = w->regd;
            if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx))) goto put_failure;
        } else if (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) {
            WARN_ON(1);
            kfree_skb(msg);
            return -EINVAL;
        }
    }
    if (!regdom) {
        regulatory_request* lr = get_last_request();
        if (lr && lr->initiator == NL80211_REGDOM_SET_BY_USER && lr->user_reg_hint_type == 1 &&
            nla_put_u32(msg, A::user_hint_type, 1))
            goto put_failure;
        regdom = get_cfg80211_regdom();
    }
    if (!regdom || nl80211_put_regdom(regdom, msg)) goto put_failure;
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
put_failure:
    kfree_skb(msg);
    return -EMSGSIZE;
}

// One domain of the regulatory dump: the global one (w null) or a
// wiphy's own.
int nl80211_send_regdom(skbuff* msg, netlink_callback* cb, u32 seq, int flags, wiphy* w,
                        const ieee80211_regdomain* regdom) {
    void* hdr = nl80211hdr_put(msg, NETLINK_CB(cb->skb)->portid, seq, flags, C::get_reg_do);
    if (!hdr) return -EMSGSIZE;
    // The device list changed since the dump's last record: user space
    // sees the dump was interrupted.
    cb->seq = cfg80211_rdev_list_generation;
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN)->nlmsg_flags |=
            NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
    if (nl80211_put_regdom(regdom, msg)) goto fail;
    if (w) {
        if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(get_wiphy_idx(w)))) goto fail;
        if ((w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            goto fail;
    } else {
        regulatory_request* lr = get_last_request();
        if (lr && lr->initiator == NL80211_REGDOM_SET_BY_USER && lr->user_reg_hint_type == 1 &&
            nla_put_u32(msg, A::user_hint_type, 1))
            goto fail;
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// The global domain (index 0), then each wiphy's own domain (from index
// 2, in device order); args[2] is the next index to send.
int nl80211_get_reg_dump(skbuff* skb, netlink_callback* cb) {
    long start = cb->args[2];
    long idx = 0;
    int err = 0;
    rtnl_lock();
    if (start == 0) {
        if (const ieee80211_regdomain* global = get_cfg80211_regdom()) {
            err = nl80211_send_regdom(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, nullptr, global);
            if (err) goto out;
        }
        start = 1;
    }
    idx = 1;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        wiphy* w = &rdev->wiphy_;
        if (!w->regd) continue;
        if (++idx <= start) continue;
        if (nl80211_send_regdom(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, w, w->regd)) {
            idx--;
            break;
        }
    }
    cb->args[2] = idx;
    err = static_cast<int>(skb->len);
out:
    rtnl_unlock();
    return err;
}

int nl80211_set_reg(skbuff*, genl_info* info) {
    namespace R = nl80211_rule_attr;
    nlattr** a = info->attrs;
    if (!a[A::country_code] || !a[A::regulatory_rules]) return -EINVAL;
    auto* alpha2 = static_cast<const char*>(nla_data(a[A::country_code]));
    if (nla_len(a[A::country_code]) < 2) return -EINVAL;
    u8 dfs_region = a[A::dfs_region] ? nla_get_u8(a[A::dfs_region]) : 0;
    // The rule count comes from the message: bound it before allocating.
    u32 num_rules = 0;
    nlattr* nl_reg_rule;
    int rem;
    nla_for_each_nested(nl_reg_rule, a[A::regulatory_rules], rem) {
        num_rules++;
        if (num_rules > NL80211_MAX_SUPP_REG_RULES) return -EINVAL;
    }
    if (!reg_is_valid_request(alpha2)) return -EINVAL;
    size_t size = sizeof(ieee80211_regdomain) + num_rules * sizeof(ieee80211_reg_rule);
    auto* rd = static_cast<ieee80211_regdomain*>(kzalloc(size, GFP_KERNEL));
    if (!rd) return -ENOMEM;
    rd->n_reg_rules = num_rules;
    rd->alpha2[0] = alpha2[0];
    rd->alpha2[1] = alpha2[1];
    if (reg_supported_dfs_region(dfs_region)) rd->dfs_region = dfs_region;
    static constexpr nla_policy reg_rule_policy[R::max + 1] = {
        {}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
    };
    u32 rule_idx = 0;
    nla_for_each_nested(nl_reg_rule, a[A::regulatory_rules], rem) {
        nlattr* tb[R::max + 1];
        int err = nla_parse(tb, R::max, static_cast<nlattr*>(nla_data(nl_reg_rule)), nla_len(nl_reg_rule), reg_rule_policy);
        if (err) {
            kfree(rd);
            return err;
        }
        if (!tb[R::flags] || !tb[R::start_khz] || !tb[R::end_khz] || !tb[R::max_bandwidth_khz] || !tb[R::max_eirp]) {
            kfree(rd);
            return -EINVAL;
        }
        ieee80211_reg_rule* r = &rd->reg_rules[rule_idx++];
        r->flags = nla_get_u32(tb[R::flags]);
        r->freq_range.start_freq_khz = nla_get_u32(tb[R::start_khz]);
        r->freq_range.end_freq_khz = nla_get_u32(tb[R::end_khz]);
        r->freq_range.max_bandwidth_khz = nla_get_u32(tb[R::max_bandwidth_khz]);
        r->power_rule.max_eirp = nla_get_u32(tb[R::max_eirp]);
        if (tb[R::max_antenna_gain]) r->power_rule.max_antenna_gain = nla_get_u32(tb[R::max_antenna_gain]);
        if (tb[R::dfs_cac_ms]) r->dfs_cac_ms = nla_get_u32(tb[R::dfs_cac_ms]);
    }
    return set_regdom(rd);
}

int nl80211_req_set_reg(skbuff*, genl_info* info) {
    if (!get_cfg80211_regdom()) return -EINPROGRESS;
    u32 type = info->attrs[A::user_hint_type] ? nla_get_u32(info->attrs[A::user_hint_type]) : 0;
    switch (type) {
    case 0:
    case 1: {
        nlattr* cc = info->attrs[A::country_code];
        if (!cc || nla_len(cc) < 2) return -EINVAL;
        auto* alpha2 = static_cast<const char*>(nla_data(cc));
        rtnl_lock();
        int err = regulatory_hint_user(alpha2, type);
        rtnl_unlock();
        return err;
    }
    case 2:
        return regulatory_hint_indoor_user();
    default:
        return -EINVAL;
    }
}

// ---- Scanning ----

bool is_valid_ie_attr(const nlattr* attr) {
    if (!attr) return true;
    auto* pos = static_cast<const u8*>(nla_data(attr));
    int len = nla_len(attr);
    while (len) {
        if (len < 2) return false;
        int elemlen = pos[1];
        len -= 2;
        if (elemlen > len) return false;
        len -= elemlen;
        pos += 2 + elemlen;
    }
    return true;
}

int validate_scan_freqs(const nlattr* freqs) {
    int n_channels = 0;
    nlattr *attr1, *attr2;
    int tmp1, tmp2;
    nla_for_each_nested(attr1, const_cast<nlattr*>(freqs), tmp1) {
        n_channels++;
        // A frequency too short to read is not one the wiphy has.
        if (nla_len(attr1) < 4) return 0;
        nla_for_each_nested(attr2, const_cast<nlattr*>(freqs), tmp2) {
            if (attr1 != attr2 && nla_len(attr2) >= 4 && nla_get_u32(attr1) == nla_get_u32(attr2)) return 0;
        }
    }
    return n_channels;
}

// Channels a scan may ask for: those requested, or every channel of the
// wiphy; the request's channel array is sized for this count.
int scan_channel_count(wiphy* w, const nlattr* freqs) {
    if (freqs) return validate_scan_freqs(freqs);
    int n = 0;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++)
        if (w->bands[b]) n += w->bands[b]->n_channels;
    return n;
}

// Fills the channels to scan (disabled ones left out); how many, or
// -EINVAL for a frequency the wiphy lacks or none left.
int fill_scan_channels(wiphy* w, nlattr* freqs, ieee80211_channel** out) {
    int i = 0;
    if (freqs) {
        nlattr* attr;
        int tmp;
        nla_for_each_nested(attr, freqs, tmp) {
            ieee80211_channel* chan = ieee80211_get_channel(w, static_cast<int>(nla_get_u32(attr)));
            if (!chan) return -EINVAL;
            if (chan->flags & IEEE80211_CHAN_DISABLED) continue;
            out[i++] = chan;
        }
    } else {
        for (int b = 0; b < IEEE80211_NUM_BANDS; b++) {
            if (!w->bands[b]) continue;
            for (int j = 0; j < w->bands[b]->n_channels; j++) {
                ieee80211_channel* chan = &w->bands[b]->channels[j];
                if (!(chan->flags & IEEE80211_CHAN_DISABLED)) out[i++] = chan;
            }
        }
    }
    return i ? i : -EINVAL;
}

int count_nested(const nlattr* n) {
    int count = 0;
    nlattr* attr;
    int tmp;
    if (n) nla_for_each_nested(attr, const_cast<nlattr*>(n), tmp) count++;
    return count;
}

// Copies the SSIDs to scan for; -EINVAL for one longer than 32 bytes.
int fill_scan_ssids(nlattr* ssids, cfg80211_ssid* out) {
    int i = 0;
    nlattr* attr;
    int tmp;
    if (ssids) nla_for_each_nested(attr, ssids, tmp) {
        if (nla_len(attr) > 32) return -EINVAL;
        out[i].ssid_len = static_cast<u8>(nla_len(attr));
        memcpy(out[i].ssid, nla_data(attr), nla_len(attr));
        i++;
    }
    return 0;
}

// The source address of a scan with a random one: the bits outside the
// mask are random; without either attribute all but the locally
// administered and group bits are.
int nl80211_parse_random_mac(nlattr** a, u8* addr, u8* mask) {
    memset(addr, 0, 6);
    memset(mask, 0, 6);
    if (!a[A::mac_address] && !a[A::mac_address_mask]) {
        addr[0] = 0x02;
        mask[0] = 0x03;
        return 0;
    }
    if (!a[A::mac_address] || !a[A::mac_address_mask]) return -EINVAL;
    memcpy(addr, nla_data(a[A::mac_address]), 6);
    memcpy(mask, nla_data(a[A::mac_address_mask]), 6);
    if (!(mask[0] & 1) || (addr[0] & 1)) return -EINVAL;
    for (int k = 0; k < 6; k++) addr[k] &= mask[k];
    return 0;
}

int nl80211_trigger_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    wiphy* w = &rdev->wiphy_;
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!rdev->ops->scan) return -EOPNOTSUPP;
    if (rdev->scan_req || rdev->scan_msg) return -EBUSY;
    int n_channels = scan_channel_count(w, a[A::scan_frequencies]);
    if (!n_channels) return -EINVAL;
    int n_ssids = count_nested(a[A::scan_ssids]);
    if (n_ssids > w->max_scan_ssids) return -EINVAL;
    size_t ie_len = a[A::information_elements] ? static_cast<size_t>(nla_len(a[A::information_elements])) : 0;
    if (ie_len > w->max_scan_ie_len) return -EINVAL;
    size_t size = sizeof(cfg80211_scan_request) + n_channels * sizeof(ieee80211_channel*) +
                  n_ssids * sizeof(cfg80211_ssid) + ie_len;
    auto* request = static_cast<cfg80211_scan_request*>(kzalloc(size, GFP_KERNEL));
    if (!request) return -ENOMEM;
    if (n_ssids) request->ssids = reinterpret_cast<cfg80211_ssid*>(&request->channels[n_channels]);
    request->n_ssids = n_ssids;
    if (ie_len) {
        u8* ie = n_ssids ? reinterpret_cast<u8*>(request->ssids + n_ssids)
                         : reinterpret_cast<u8*>(&request->channels[n_channels]);
        memcpy(ie, nla_data(a[A::information_elements]), ie_len);
        request->ie = ie;
        request->ie_len = ie_len;
    }
    int err = fill_scan_channels(w, a[A::scan_frequencies], request->channels);
    if (err < 0) goto out_free;
    request->n_channels = static_cast<u32>(err);
    err = fill_scan_ssids(a[A::scan_ssids], request->ssids);
    if (err) goto out_free;
    for (int b = 0; b < IEEE80211_NUM_BANDS; b++)
        if (w->bands[b]) request->rates[b] = (1u << w->bands[b]->n_bitrates) - 1;
    if (a[A::scan_flags]) {
        request->flags = nla_get_u32(a[A::scan_flags]);
        if (((request->flags & 0x1) && !(w->features & 0x40)) ||
            ((request->flags & 0x8) && (!(w->features & 0x20000000) || wdev->current_bss))) {
            err = -EOPNOTSUPP;
            goto out_free;
        }
        if (request->flags & 0x8) {
            err = nl80211_parse_random_mac(a, request->mac_addr, request->mac_addr_mask);
            if (err) goto out_free;
        }
    }
    request->no_cck = a[A::no_cck_rates];
    request->wdev = wdev;
    request->wiphy = w;
    request->scan_start = jiffies;
    rdev->scan_req = request;
    err = rdev->ops->scan(w, request);
    if (!err) {
        nl80211_send_scan_start(rdev, wdev);
        if (wdev->netdev) dev_hold(wdev->netdev);
        return 0;
    }
    rdev->scan_req = nullptr;
out_free:
    kfree(request);
    return err;
}

int nl80211_send_bss(skbuff* msg, netlink_callback* cb, u32 seq, int flags, cfg80211_rdev* rdev, wireless_dev* wdev,
                     cfg80211_internal_bss* intbss) {
    namespace S = nl80211_bss_attr;
    cfg80211_bss* res = &intbss->pub;
    void* hdr = nl80211hdr_put(msg, NETLINK_CB(cb->skb)->portid, seq, flags, C::scan_results_event);
    if (!hdr) return -1;
    if (nla_put_u32(msg, A::generation, rdev->bss_generation)) goto fail;
    if (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) goto fail;
    if (nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) goto fail;
    {
        nlattr* bss = nl80211_nest_start(msg, A::bss);
        if (!bss) goto fail;
        if (!is_zero_ether_addr(res->bssid) && nla_put(msg, S::bssid, 6, res->bssid)) goto fail;
        if (res->proberesp_ies && nla_put_flag(msg, S::probe_response_data)) goto fail;
        const cfg80211_bss_ies* ies = res->ies;
        if (ies) {
            if (nla_put_u64(msg, S::tsf, ies->tsf)) goto fail;
            if (ies->len && nla_put(msg, S::information_elements, ies->len, ies->data)) goto fail;
        }
        ies = res->beacon_ies;
        if (ies && ies->from_beacon) {
            if (nla_put_u64(msg, S::beacon_tsf, ies->tsf)) goto fail;
            if (ies->len && nla_put(msg, S::beacon_ies, ies->len, ies->data)) goto fail;
        }
        if (res->beacon_interval && nla_put_u16(msg, S::beacon_interval, res->beacon_interval)) goto fail;
        if (nla_put_u16(msg, S::capability, res->capability) ||
            nla_put_u32(msg, S::frequency, res->channel->center_freq) ||
            nla_put_u32(msg, S::channel_width, res->scan_width) ||
            nla_put_u32(msg, S::seen_ms_ago, jiffies_to_msecs(jiffies - intbss->ts)))
            goto fail;
        switch (rdev->wiphy_.signal_type) {
        case CFG80211_SIGNAL_TYPE_MBM:
            if (nla_put_u32(msg, S::signal_mbm, static_cast<u32>(res->signal))) goto fail;
            break;
        case CFG80211_SIGNAL_TYPE_UNSPEC:
            if (nla_put_u8(msg, S::signal_unspec, static_cast<u8>(res->signal))) goto fail;
            break;
        default:
            break;
        }
        if (intbss == wdev->current_bss) {
            u32 status = (wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT) ? 1
                         : wdev->iftype == NL80211_IFTYPE_ADHOC                                               ? 2
                                                                                                              : 0;
            if (status && nla_put_u32(msg, S::status, status)) goto fail;
        }
        nla_nest_end(msg, bss);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// The scheduled scan a request describes (match sets in entry order; an
// RSSI-only entry sets the threshold of those without their own).
cfg80211_sched_scan_request* nl80211_parse_sched_scan(wiphy* w, wireless_dev* wdev, nlattr** a) {
    if (!is_valid_ie_attr(a[A::information_elements])) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    if (!a[A::scheduled_scan_interval] || !nla_get_u32(a[A::scheduled_scan_interval]))
        return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    int n_channels = scan_channel_count(w, a[A::scan_frequencies]);
    if (!n_channels) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    int n_ssids = count_nested(a[A::scan_ssids]);
    if (n_ssids > w->max_sched_scan_ssids) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    constexpr int MATCH_SSID = 1, MATCH_RSSI = 2, MATCH_MAX = 2;
    static constexpr nla_policy match_policy[MATCH_MAX + 1] = {{}, {NLA_BINARY, 32}, {NLA_U32, 0}};
    constexpr s32 NO_THRESHOLD = -300;
    int n_match = 0;
    s32 default_thold = NO_THRESHOLD;
    nlattr* attr;
    int tmp;
    if (a[A::scheduled_scan_match_sets]) {
        nla_for_each_nested(attr, a[A::scheduled_scan_match_sets], tmp) {
            nlattr* tb[MATCH_MAX + 1];
            int err = nla_parse(tb, MATCH_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), match_policy);
            if (err) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(err));
            if (tb[MATCH_SSID]) n_match++;
            else if (tb[MATCH_RSSI]) default_thold = static_cast<s32>(nla_get_u32(tb[MATCH_RSSI]));
        }
        if (!n_match && default_thold != NO_THRESHOLD) n_match = 1;
    }
    if (n_match > w->max_match_sets) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    size_t ie_len = a[A::information_elements] ? static_cast<size_t>(nla_len(a[A::information_elements])) : 0;
    if (ie_len > w->max_sched_scan_ie_len) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-EINVAL));
    size_t size = sizeof(cfg80211_sched_scan_request) + n_channels * sizeof(ieee80211_channel*) +
                  n_ssids * sizeof(cfg80211_ssid) + n_match * sizeof(cfg80211_match_set) + ie_len;
    auto* req = static_cast<cfg80211_sched_scan_request*>(kzalloc(size, GFP_KERNEL));
    if (!req) return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(-ENOMEM));
    u8* tail = reinterpret_cast<u8*>(&req->channels[n_channels]);
    req->ssids = reinterpret_cast<cfg80211_ssid*>(tail);
    req->n_ssids = n_ssids;
    tail += n_ssids * sizeof(cfg80211_ssid);
    req->match_sets = reinterpret_cast<cfg80211_match_set*>(tail);
    req->n_match_sets = n_match;
    tail += n_match * sizeof(cfg80211_match_set);
    int err = fill_scan_channels(w, a[A::scan_frequencies], req->channels);
    if (err < 0) goto out_free;
    req->n_channels = static_cast<u32>(err);
    err = fill_scan_ssids(a[A::scan_ssids], req->ssids);
    if (err) goto out_free;
    req->min_rssi_thold = NO_THRESHOLD;
    if (a[A::scheduled_scan_match_sets]) {
        int i = 0;
        nla_for_each_nested(attr, a[A::scheduled_scan_match_sets], tmp) {
            nlattr* tb[MATCH_MAX + 1];
            ignore_result(nla_parse(tb, MATCH_MAX, static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), match_policy));
            if (!tb[MATCH_SSID]) continue;
            cfg80211_match_set* m = &req->match_sets[i++];
            m->ssid.ssid_len = static_cast<u8>(nla_len(tb[MATCH_SSID]));
            memcpy(m->ssid.ssid, nla_data(tb[MATCH_SSID]), m->ssid.ssid_len);
            m->rssi_thold = tb[MATCH_RSSI] ? static_cast<s32>(nla_get_u32(tb[MATCH_RSSI])) : default_thold;
        }
        if (!i && n_match == 1) req->match_sets[0].rssi_thold = default_thold;
        req->min_rssi_thold = 2147483647;
        for (int k = 0; k < n_match; k++)
            if (req->match_sets[k].rssi_thold < req->min_rssi_thold) req->min_rssi_thold = req->match_sets[k].rssi_thold;
    }
    if (ie_len) {
        memcpy(tail, nla_data(a[A::information_elements]), ie_len);
        req->ie = tail;
        req->ie_len = ie_len;
    }
    if (a[A::scan_flags]) {
        req->flags = nla_get_u32(a[A::scan_flags]);
        bool random_ok = wdev ? (w->features & 0x40000000) : (w->features & 0x80000000);
        if (((req->flags & 0x1) && !(w->features & 0x40)) ||
            ((req->flags & 0x8) && (!random_ok || (wdev && wdev->current_bss)))) {
            err = -EOPNOTSUPP;
            goto out_free;
        }
        if (req->flags & 0x8) {
            err = nl80211_parse_random_mac(a, req->mac_addr, req->mac_addr_mask);
            if (err) goto out_free;
        }
    }
    if (a[A::scheduled_scan_delay]) req->delay = nla_get_u32(a[A::scheduled_scan_delay]);
    req->interval = nla_get_u32(a[A::scheduled_scan_interval]);
    req->scan_start = jiffies;
    return req;
out_free:
    kfree(req);
    return static_cast<cfg80211_sched_scan_request*>(ERR_PTR(err));
}

int nl80211_start_sched_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    wiphy* w = &rdev->wiphy_;
    if (!(w->flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->start_scheduled_scan) return -EOPNOTSUPP;
    if (rdev->sched_scan_req) return -EINPROGRESS;
    cfg80211_sched_scan_request* req =
        nl80211_parse_sched_scan(w, static_cast<wireless_dev*>(dev->ieee80211_ptr), info->attrs);
    if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
    req->dev = dev;
    req->wiphy = w;
    if (info->attrs[A::owner_socket]) req->owner_nlportid = info->snd_portid;
    if (int err = rdev->ops->start_scheduled_scan(w, dev, req)) {
        kfree(req);
        return err;
    }
    rcu_assign_pointer(rdev->sched_scan_req, req);
    nl80211_send_sched_scan(rdev, dev, 75);
    return 0;
}

int nl80211_stop_sched_scan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!(rdev->wiphy_.flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN) || !rdev->ops->stop_scheduled_scan) return -EOPNOTSUPP;
    return __cfg80211_stop_sched_scan(rdev, false);
}

int nl80211_dump_scan(skbuff* skb, netlink_callback* cb) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    long start = cb->args[2], idx = 0;
    mutex_lock(&wdev->mtx);
    spin_lock_bh(&rdev->bss_lock);
    __cfg80211_bss_expire(rdev, jiffies - IEEE80211_SCAN_RESULT_EXPIRE);
    cfg80211_internal_bss* scan;
    list_for_each_entry(scan, &rdev->bss_list, list) {
        if (++idx <= start) continue;
        if (nl80211_send_bss(skb, cb, cb->nlh->nlmsg_seq, NLM_F_MULTI, rdev, wdev, scan) < 0) {
            idx--;
            break;
        }
    }
    spin_unlock_bh(&rdev->bss_lock);
    mutex_unlock(&wdev->mtx);
    cb->args[2] = idx;
    rtnl_unlock();
    return static_cast<int>(skb->len);
}

int nl80211_send_scan_msg(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev, u8 cmd) {
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr) return -1;
    if (nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    // The request's part is best effort: what fits is sent.
    cfg80211_scan_request* req = rdev->scan_req;
    if (req) {
        if (nlattr* nest = nl80211_nest_start(msg, A::scan_ssids)) {
            for (int i = 0; i < req->n_ssids; i++)
                if (nla_put(msg, i, req->ssids[i].ssid_len, req->ssids[i].ssid)) break;
            nla_nest_end(msg, nest);
        }
        if (nlattr* nest = nl80211_nest_start(msg, A::scan_frequencies)) {
            for (u32 i = 0; i < req->n_channels; i++)
                if (nla_put_u32(msg, static_cast<int>(i), req->channels[i]->center_freq)) break;
            nla_nest_end(msg, nest);
        }
        if (req->ie && nla_put(msg, A::information_elements, static_cast<int>(req->ie_len), req->ie)) {
        }
        if (req->flags && nla_put_u32(msg, A::scan_flags, req->flags)) {
        }
    } else {
        WARN_ON(1);
    }
    genlmsg_end(msg, hdr);
    return 0;
}

int nl80211_get_protocol_features(skbuff*, genl_info* info) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::get_protocol_features);
    if (!hdr || nla_put_u32(msg, A::protocol_features, 1)) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int nl80211_wiphy_netns(skbuff*, genl_info* info) {
    if (info->attrs[A::namespace_pid]) {
        rcu_read_lock();
        bool found = find_task_by_vpid(static_cast<int>(nla_get_u32(info->attrs[A::namespace_pid]))) != nullptr;
        rcu_read_unlock();
        // One namespace: the wiphy is already in the process's.
        return found ? 0 : -ESRCH;
    }
    return -EINVAL;
}

// ---- Keys ----

namespace K = nl80211_key_attr;

struct key_parse {
    key_params p;
    int idx;
    int type;
    bool def, defmgmt;
    bool def_uni, def_multi;
};

int nl80211_parse_key_default_types(const nlattr* nla, key_parse* k) {
    static constexpr nla_policy default_policy[3] = {{}, {NLA_FLAG, 0}, {NLA_FLAG, 0}};
    nlattr* tb[3];
    int err = nla_parse(tb, 2, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), default_policy);
    if (err) return err;
    k->def_uni = tb[1];
    k->def_multi = tb[2];
    return 0;
}

int nl80211_parse_key_new(const nlattr* key, key_parse* k) {
    static constexpr nla_policy key_policy[K::max + 1] = {
        {}, {NLA_BINARY, 32}, {NLA_U8, 0}, {NLA_U32, 0}, {NLA_BINARY, 16}, {NLA_FLAG, 0}, {NLA_FLAG, 0},
        {NLA_U32, 0}, {NLA_NESTED, 0},
    };
    nlattr* tb[K::max + 1];
    int err = nla_parse(tb, K::max, static_cast<nlattr*>(nla_data(key)), nla_len(key), key_policy);
    if (err) return err;
    k->def = tb[K::is_default];
    k->defmgmt = tb[K::is_default_mgmt];
    if (k->def) k->def_uni = k->def_multi = true;
    if (k->defmgmt) k->def_multi = true;
    if (tb[K::index]) k->idx = nla_get_u8(tb[K::index]);
    if (tb[K::data]) {
        k->p.key = static_cast<const u8*>(nla_data(tb[K::data]));
        k->p.key_len = nla_len(tb[K::data]);
    }
    if (tb[K::seq]) {
        k->p.seq = static_cast<const u8*>(nla_data(tb[K::seq]));
        k->p.seq_len = nla_len(tb[K::seq]);
    }
    if (tb[K::cipher]) k->p.cipher = nla_get_u32(tb[K::cipher]);
    if (tb[K::kind]) {
        k->type = static_cast<int>(nla_get_u32(tb[K::kind]));
        if (k->type < 0 || k->type > 2) return -EINVAL;
    }
    if (tb[K::default_types]) {
        if (int e = nl80211_parse_key_default_types(tb[K::default_types], k)) return e;
    }
    return 0;
}

int nl80211_parse_key_old(nlattr** a, key_parse* k) {
    if (a[A::key_material]) {
        k->p.key = static_cast<const u8*>(nla_data(a[A::key_material]));
        k->p.key_len = nla_len(a[A::key_material]);
    }
    if (a[A::key_sequence_counter]) {
        k->p.seq = static_cast<const u8*>(nla_data(a[A::key_sequence_counter]));
        k->p.seq_len = nla_len(a[A::key_sequence_counter]);
    }
    if (a[A::key_index]) k->idx = nla_get_u8(a[A::key_index]);
    if (a[A::key_cipher_suite]) k->p.cipher = nla_get_u32(a[A::key_cipher_suite]);
    k->def = a[A::key_is_default];
    k->defmgmt = a[A::key_is_default_mgmt];
    if (k->def) k->def_uni = k->def_multi = true;
    if (k->defmgmt) k->def_multi = true;
    if (a[A::key_kind]) {
        k->type = static_cast<int>(nla_get_u32(a[A::key_kind]));
        if (k->type < 0 || k->type > 2) return -EINVAL;
    }
    if (a[A::key_default_types]) {
        if (int e = nl80211_parse_key_default_types(a[A::key_default_types], k)) return e;
    }
    return 0;
}

int nl80211_parse_key(genl_info* info, key_parse* k) {
    memset(k, 0, sizeof(*k));
    k->idx = -1;
    k->type = -1;
    int err = info->attrs[A::nested_key] ? nl80211_parse_key_new(info->attrs[A::nested_key], k)
                                         : nl80211_parse_key_old(info->attrs, k);
    if (err) return err;
    if (k->def && k->defmgmt) return -EINVAL;
    if (k->defmgmt && (k->def_uni || !k->def_multi)) return -EINVAL;
    // The index comes from the message as a byte: bound it to the six slots.
    if (k->idx != -1) {
        if (k->defmgmt) {
            if (k->idx < 4 || k->idx > 5) return -EINVAL;
        } else if (k->def) {
            if (k->idx < 0 || k->idx > 3) return -EINVAL;
        } else if (k->idx < 0 || k->idx > 5) {
            return -EINVAL;
        }
    }
    return 0;
}

int nl80211_key_allowed(wireless_dev* wdev) {
    switch (wdev->iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_AP_VLAN:
    case NL80211_IFTYPE_P2P_GO:
    case NL80211_IFTYPE_MESH_POINT:
        return 0;
    case NL80211_IFTYPE_ADHOC:
    case NL80211_IFTYPE_STATION:
    case NL80211_IFTYPE_P2P_CLIENT:
        return wdev->current_bss ? 0 : -ENOLINK;
    default:
        return -EINVAL;
    }
}

struct get_key_cookie {
    skbuff* msg;
    int error;
    int idx;
};

void get_key_callback(void* c, key_params* params) {
    auto* cookie = static_cast<get_key_cookie*>(c);
    skbuff* msg = cookie->msg;
    if ((params->key && nla_put(msg, A::key_material, params->key_len, params->key)) ||
        (params->seq && nla_put(msg, A::key_sequence_counter, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(msg, A::key_cipher_suite, params->cipher))) {
        cookie->error = 1;
        return;
    }
    nlattr* key = nl80211_nest_start(msg, A::nested_key);
    if (!key || (params->key && nla_put(msg, K::data, params->key_len, params->key)) ||
        (params->seq && nla_put(msg, K::seq, params->seq_len, params->seq)) ||
        (params->cipher && nla_put_u32(msg, K::cipher, params->cipher)) ||
        nla_put_u8(msg, K::index, static_cast<u8>(cookie->idx))) {
        cookie->error = 1;
        return;
    }
    nla_nest_end(msg, key);
}

int nl80211_get_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    u8 key_idx = a[A::key_index] ? nla_get_u8(a[A::key_index]) : 0;
    if (key_idx > 5) return -EINVAL;
    const u8* mac_addr = a[A::mac_address] ? static_cast<const u8*>(nla_data(a[A::mac_address])) : nullptr;
    bool pairwise = mac_addr != nullptr;
    if (a[A::key_kind]) {
        u32 kt = nla_get_u32(a[A::key_kind]);
        if (kt > 1) return -EINVAL;
        pairwise = kt == 1;
    }
    if (!rdev->ops->query_key) return -EOPNOTSUPP;
    if (!pairwise && mac_addr && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) return -ENOENT;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, C::new_key);
    if (!hdr || nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put_u8(msg, A::key_index, key_idx) || (mac_addr && nla_put(msg, A::mac_address, 6, mac_addr))) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    get_key_cookie cookie = {msg, 0, key_idx};
    int err = rdev->ops->query_key(&rdev->wiphy_, dev, key_idx, pairwise, mac_addr, &cookie, get_key_callback);
    if (err) {
        kfree_skb(msg);
        return err;
    }
    if (cookie.error) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int nl80211_new_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    if (!key.p.key) return -EINVAL;
    const u8* mac_addr =
        info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (key.type == -1) key.type = mac_addr ? 1 : 0;
    if (key.type != 0 && key.type != 1) return -EINVAL;
    if (!rdev->ops->add_key) return -EOPNOTSUPP;
    int idx = key.idx < 0 ? 0 : key.idx;
    if (cfg80211_validate_key_settings(rdev, &key.p, idx, key.type == 1, mac_addr)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (!err) err = rdev->ops->add_key(&rdev->wiphy_, dev, static_cast<u8>(idx), key.type == 1, mac_addr, &key.p);
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_del_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    const u8* mac_addr =
        info->attrs[A::mac_address] ? static_cast<const u8*>(nla_data(info->attrs[A::mac_address])) : nullptr;
    if (key.type == -1) key.type = mac_addr ? 1 : 0;
    if (key.type != 0 && key.type != 1) return -EINVAL;
    if (!rdev->ops->del_key) return -EOPNOTSUPP;
    int idx = key.idx < 0 ? 0 : key.idx;
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (key.type == 0 && mac_addr && !(rdev->wiphy_.flags & WIPHY_FLAG_IBSS_RSN)) err = -ENOENT;
    if (!err) err = rdev->ops->del_key(&rdev->wiphy_, dev, static_cast<u8>(idx), key.type == 1, mac_addr);
    if (!err) {
        if (idx == wdev->wext.default_key)
            wdev->wext.default_key = -1;
        else if (idx == wdev->wext.default_mgmt_key)
            wdev->wext.default_mgmt_key = -1;
    }
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_set_key(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    key_parse key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    if (key.idx < 0) return -EINVAL;
    if (!key.def && !key.defmgmt) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err;
    if (key.def) {
        err = rdev->ops->set_default_key ? nl80211_key_allowed(wdev) : -EOPNOTSUPP;
        if (!err)
            err = rdev->ops->set_default_key(&rdev->wiphy_, dev, static_cast<u8>(key.idx), key.def_uni, key.def_multi);
        if (!err) wdev->wext.default_key = static_cast<s8>(key.idx);
    } else if (key.def_uni || !key.def_multi) {
        err = -EINVAL;
    } else {
        err = rdev->ops->choose_default_mgmt_key ? nl80211_key_allowed(wdev) : -EOPNOTSUPP;
        if (!err) err = rdev->ops->choose_default_mgmt_key(&rdev->wiphy_, dev, static_cast<u8>(key.idx));
        if (!err) wdev->wext.default_mgmt_key = static_cast<s8>(key.idx);
    }
    mutex_unlock(&wdev->mtx);
    return err;
}

// ---- Access points ----

int nl80211_parse_beacon(nlattr** a, cfg80211_beacon_data* bcn) {
    if (!is_valid_ie_attr(a[A::beacon_tail]) || !is_valid_ie_attr(a[A::information_elements]) ||
        !is_valid_ie_attr(a[A::probe_response_ies]) || !is_valid_ie_attr(a[A::assoc_response_ies]))
        return -EINVAL;
    memset(bcn, 0, sizeof(*bcn));
    bool haveinfo = false;
    if (a[A::beacon_head]) {
        bcn->head = static_cast<const u8*>(nla_data(a[A::beacon_head]));
        bcn->head_len = static_cast<size_t>(nla_len(a[A::beacon_head]));
        if (!bcn->head_len) return -EINVAL;
        haveinfo = true;
    }
    if (a[A::beacon_tail]) {
        bcn->tail = static_cast<const u8*>(nla_data(a[A::beacon_tail]));
        bcn->tail_len = static_cast<size_t>(nla_len(a[A::beacon_tail]));
        haveinfo = true;
    }
    return haveinfo ? 0 : -EINVAL;
}

// A channel definition from its attributes: the control frequency, then
// a legacy channel type or a width with its centre frequencies.
int nl80211_parse_chandef(cfg80211_rdev* rdev, nlattr** a, cfg80211_chan_def* chandef) {
    if (!a[A::frequency]) return -EINVAL;
    ieee80211_channel* chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(a[A::frequency])));
    if (!chan || (chan->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
    *chandef = {chan, NL80211_CHAN_WIDTH_20_NOHT, chan->center_freq, 0};
    if (a[A::channel_type]) {
        u32 type = nla_get_u32(a[A::channel_type]);
        if (type > 3) return -EINVAL;
        cfg80211_chandef_create(chandef, chan, type);
    } else if (a[A::channel_width]) {
        chandef->width = nla_get_u32(a[A::channel_width]);
        if (a[A::center_frequency_1]) chandef->center_freq1 = nla_get_u32(a[A::center_frequency_1]);
        if (a[A::center_frequency_2]) chandef->center_freq2 = nla_get_u32(a[A::center_frequency_2]);
    }
    if (!cfg80211_chandef_valid(chandef)) return -EINVAL;
    if (!cfg80211_chandef_usable(&rdev->wiphy_, chandef, IEEE80211_CHAN_DISABLED)) return -EINVAL;
    return 0;
}

// The security settings of a connection or an AP.
int nl80211_crypto_settings(cfg80211_rdev* rdev, nlattr** a, cfg80211_crypto_settings* c, int max_pairwise) {
    *c = {};
    c->control_port = a[A::control_port];
    c->control_port_ethertype = cpu_to_be16(0x888e);
    if (a[A::control_port_ethertype]) {
        u16 proto = nla_get_u16(a[A::control_port_ethertype]);
        if (proto != 0x888e && !(rdev->wiphy_.flags & 0x80)) return -EINVAL;
        c->control_port_ethertype = cpu_to_be16(proto);
        c->control_port_no_encrypt = a[A::control_port_unencrypted];
    }
    if (nlattr* pc = a[A::pairwise_ciphers]) {
        int n = nla_len(pc) / 4;
        if (nla_len(pc) % 4 || n > max_pairwise) return -EINVAL;
        c->n_ciphers_pairwise = n;
        memcpy(c->ciphers_pairwise, nla_data(pc), static_cast<size_t>(n) * 4);
        for (int i = 0; i < n; i++)
            if (!cfg80211_supported_cipher_suite(&rdev->wiphy_, c->ciphers_pairwise[i])) return -EINVAL;
    }
    if (a[A::group_cipher]) {
        c->cipher_group = nla_get_u32(a[A::group_cipher]);
        if (!cfg80211_supported_cipher_suite(&rdev->wiphy_, c->cipher_group)) return -EINVAL;
    }
    if (a[A::wpa_version_mask]) {
        c->wpa_versions = nla_get_u32(a[A::wpa_version_mask]);
        if (c->wpa_versions > 3) return -EINVAL;
    }
    if (nlattr* akm = a[A::akm_suite_list]) {
        int n = nla_len(akm) / 4;
        if (nla_len(akm) % 4 || n > 2) return -EINVAL;
        c->n_akm_suites = n;
        memcpy(c->akm_suites, nla_data(akm), static_cast<size_t>(n) * 4);
    }
    return 0;
}

// The access-control list of a request (an access point's start or
// set_mac_acl): the caller frees it.
cfg80211_acl_data* parse_acl_data(wiphy* w, genl_info* info) {
    nlattr** a = info->attrs;
    if (!w->max_acl_mac_addrs) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EOPNOTSUPP));
    if (!a[A::acl_policy]) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
    u32 policy = nla_get_u32(a[A::acl_policy]);
    if (policy > 1 || !a[A::mac_address_list]) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
    int n = 0;
    nlattr* attr;
    int tmp;
    nla_for_each_nested(attr, a[A::mac_address_list], tmp) {
        if (nla_len(attr) != 6) return static_cast<cfg80211_acl_data*>(ERR_PTR(-EINVAL));
        n++;
    }
    if (n > w->max_acl_mac_addrs) return static_cast<cfg80211_acl_data*>(ERR_PTR(-ENOTSUPP));
    auto* acl = static_cast<cfg80211_acl_data*>(kzalloc(sizeof(cfg80211_acl_data) + n * 6, GFP_KERNEL));
    if (!acl) return static_cast<cfg80211_acl_data*>(ERR_PTR(-ENOMEM));
    acl->acl_policy = static_cast<int>(policy);
    int i = 0;
    nla_for_each_nested(attr, a[A::mac_address_list], tmp) memcpy(acl->mac_addrs[i++].addr, nla_data(attr), 6);
    acl->n_acl_entries = n;
    return acl;
}

bool is_ap_iftype(u32 iftype) { return iftype == NL80211_IFTYPE_AP || iftype == NL80211_IFTYPE_P2P_GO; }

int nl80211_set_mac_acl(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!is_ap_iftype(wdev->iftype)) return -EOPNOTSUPP;
    if (!wdev->beacon_interval) return -EINVAL;
    cfg80211_acl_data* acl = parse_acl_data(&rdev->wiphy_, info);
    if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
    int err = rdev->ops->configure_mac_acl ? rdev->ops->configure_mac_acl(&rdev->wiphy_, dev, acl) : -EOPNOTSUPP;
    kfree(acl);
    return err;
}

// The P2P group owner's power-save parameters of start_ap and set_bss.
int parse_p2p_ps(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a, s8* ctwindow, s8* opp_ps) {
    if (a[A::p2p_ct_window]) {
        if (wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
        u8 v = nla_get_u8(a[A::p2p_ct_window]);
        if (v > 127 || (v && !(rdev->wiphy_.features & 0x800))) return -EINVAL;
        *ctwindow = static_cast<s8>(v);
    }
    if (a[A::p2p_opportunistic_ps]) {
        if (wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
        u8 v = nla_get_u8(a[A::p2p_opportunistic_ps]);
        if (v > 1 || (v && !(rdev->wiphy_.features & 0x1000))) return -EINVAL;
        *opp_ps = static_cast<s8>(v);
    }
    return 0;
}

int nl80211_set_bss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    bss_parameters params = {-1, -1, -1, nullptr, 0, -1, -1, -1, -1};
    if (a[A::bss_cts_protection]) params.use_cts_prot = nla_get_u8(a[A::bss_cts_protection]);
    if (a[A::bss_short_preamble]) params.use_short_preamble = nla_get_u8(a[A::bss_short_preamble]);
    if (a[A::bss_short_slot]) params.use_short_slot_time = nla_get_u8(a[A::bss_short_slot]);
    if (a[A::basic_rates]) {
        params.basic_rates = static_cast<const u8*>(nla_data(a[A::basic_rates]));
        params.basic_rates_len = static_cast<u8>(nla_len(a[A::basic_rates]));
    }
    if (a[A::ap_isolation]) params.ap_isolate = !!nla_get_u8(a[A::ap_isolation]);
    if (a[A::bss_ht_operation_mode]) params.ht_opmode = nla_get_u16(a[A::bss_ht_operation_mode]);
    if (int err = parse_p2p_ps(rdev, wdev, a, &params.p2p_ctwindow, &params.p2p_opp_ps)) return err;
    if (!rdev->ops->modify_bss || !is_ap_iftype(wdev->iftype)) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->modify_bss(&rdev->wiphy_, dev, &params);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Another BSS's beacons go to the sockets that registered for them.
struct beacon_registration {
    list_link list;
    u32 nlportid;
};

int nl80211_register_beacons(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!(rdev->wiphy_.flags & WIPHY_FLAG_REPORTS_OBSS)) return -EOPNOTSUPP;
    auto* reg = static_cast<beacon_registration*>(kzalloc(sizeof(beacon_registration), GFP_KERNEL));
    if (!reg) return -ENOMEM;
    reg->nlportid = info->snd_portid;
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration* r;
    list_for_each_entry(r, &rdev->beacon_registrations, list) {
        if (r->nlportid == reg->nlportid) {
            spin_unlock_bh(&rdev->beacon_registrations_lock);
            kfree(reg);
            return -EALREADY;
        }
    }
    list_add(&reg->list, &rdev->beacon_registrations);
    spin_unlock_bh(&rdev->beacon_registrations_lock);
    return 0;
}

// A closed socket's registration goes with it.
void unregister_beacons(cfg80211_rdev* rdev, u32 portid) {
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration *r, *n;
    list_for_each_entry_safe(r, n, &rdev->beacon_registrations, list) {
        if (r->nlportid != portid) continue;
        list_del(&r->list);
        kfree(r);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}

int nl80211_start_ap(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!rdev->ops->start_ap) return -EOPNOTSUPP;
    if (wdev->beacon_interval) return -EALREADY;
    if (!a[A::beacon_interval] || !a[A::dtim_period] || !a[A::beacon_head]) return -EINVAL;
    cfg80211_ap_settings params = {};
    if (nl80211_parse_beacon(a, &params.beacon)) return -EINVAL;
    params.beacon_interval = static_cast<int>(nla_get_u32(a[A::beacon_interval]));
    params.dtim_period = static_cast<int>(nla_get_u32(a[A::dtim_period]));
    if (params.beacon_interval <= 0 || cfg80211_validate_beacon_int(rdev, static_cast<u32>(params.beacon_interval)))
        return -EINVAL;
    if (a[A::ssid]) {
        params.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
        params.ssid_len = static_cast<size_t>(nla_len(a[A::ssid]));
        if (params.ssid_len == 0 || params.ssid_len > 32) return -EINVAL;
    }
    if (a[A::hidden_ssid]) {
        params.hidden_ssid = nla_get_u32(a[A::hidden_ssid]);
        if (params.hidden_ssid > 2) return -EINVAL;
    }
    params.privacy = a[A::privacy];
    params.auth_type = 5;
    if (a[A::authentication_type]) {
        params.auth_type = nla_get_u32(a[A::authentication_type]);
        if (params.auth_type > 3) return -EINVAL;
    }
    if (nl80211_crypto_settings(rdev, a, &params.crypto, 5)) return -EINVAL;
    if (a[A::inactivity_timeout]) {
        if (!(rdev->wiphy_.features & NL80211_FEATURE_INACTIVITY_TIMER)) return -EOPNOTSUPP;
        params.inactivity_timeout = nla_get_u16(a[A::inactivity_timeout]);
    }
    // The channel: given, else the one set before. A radar channel needs a
    // finished availability check, and none may be running.
    if (a[A::frequency]) {
        if (int err = nl80211_parse_chandef(rdev, a, &params.chandef)) return err;
    } else if (wdev->preset_chandef.chan) {
        params.chandef = wdev->preset_chandef;
    } else {
        return -EINVAL;
    }
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &params.chandef, wdev->iftype)) return -EINVAL;
    cfg80211_acl_data* acl = nullptr;
    if (a[A::acl_policy]) {
        acl = parse_acl_data(&rdev->wiphy_, info);
        if (IS_ERR(acl)) return static_cast<int>(PTR_ERR(acl));
        params.acl = acl;
    }
    mutex_lock(&wdev->mtx);
    int err = wdev->cac_started ? -EBUSY : rdev->ops->start_ap(&rdev->wiphy_, dev, &params);
    if (!err) {
        wdev->preset_chandef = params.chandef;
        wdev->chandef = params.chandef;
        wdev->beacon_interval = params.beacon_interval;
        wdev->ssid_len = static_cast<u8>(params.ssid_len);
        memcpy(wdev->ssid, params.ssid, params.ssid_len);
    }
    mutex_unlock(&wdev->mtx);
    kfree(acl);
    return err;
}

int nl80211_stop_ap(skbuff*, genl_info* info) {
    return cfg80211_stop_ap(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                            static_cast<net_device*>(info->user_ptr[1]), false);
}

int nl80211_set_beacon(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!rdev->ops->change_beacon) return -EOPNOTSUPP;
    if (!wdev->beacon_interval) return -EINVAL;
    cfg80211_beacon_data params;
    if (nl80211_parse_beacon(info->attrs, &params)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->change_beacon(&rdev->wiphy_, dev, &params);
    mutex_unlock(&wdev->mtx);
    return err;
}

// The channel an access point starts on, set ahead, a mesh point's, or a
// monitor's, for set_channel and set_wiphy; no interface stands for a
// monitor.
int __nl80211_set_channel(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a) {
    nl80211_iftype iftype = wdev ? wdev->iftype : NL80211_IFTYPE_MONITOR;
    if (iftype != NL80211_IFTYPE_AP && iftype != NL80211_IFTYPE_P2P_GO && iftype != NL80211_IFTYPE_MONITOR &&
        iftype != NL80211_IFTYPE_MESH_POINT)
        return -EOPNOTSUPP;
    cfg80211_chan_def chandef;
    if (int err = nl80211_parse_chandef(rdev, a, &chandef)) return err;
    switch (iftype) {
    case NL80211_IFTYPE_AP:
    case NL80211_IFTYPE_P2P_GO:
        if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &chandef, iftype)) return -EINVAL;
        if (wdev->beacon_interval) return -EBUSY;
        wdev->preset_chandef = chandef;
        return 0;
    case NL80211_IFTYPE_MESH_POINT:
        return cfg80211_set_mesh_channel(rdev, wdev, &chandef);
    default:
        return cfg80211_set_monitor_channel(rdev, &chandef);
    }
}

int nl80211_set_channel(skbuff*, genl_info* info) {
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    return __nl80211_set_channel(static_cast<cfg80211_rdev*>(info->user_ptr[0]),
                                 static_cast<wireless_dev*>(dev->ieee80211_ptr), info->attrs);
}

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

// ---- Connecting (drivers that find, authenticate and associate
// themselves) ----

// The WEP keys a connect carries (one of them the default) for the
// driver that joins by itself: any other cipher, an index past 3, a key
// of a length its cipher does not have or a second default is refused.
int nl80211_parse_connkeys(nlattr* list, cfg80211_cached_keys** out) {
    auto* r = static_cast<cfg80211_cached_keys*>(kzalloc(sizeof(cfg80211_cached_keys), GFP_KERNEL));
    if (!r) return -ENOMEM;
    r->def = r->defmgmt = -1;
    nlattr* key;
    int rem;
    nla_for_each_nested(key, list, rem) {
        key_parse k = {};
        k.idx = k.type = -1;
        int err = nl80211_parse_key_new(key, &k);
        bool wep = (k.p.cipher == WLAN_CIPHER_SUITE_WEP40 && k.p.key_len == 5) ||
                   (k.p.cipher == WLAN_CIPHER_SUITE_WEP104 && k.p.key_len == 13);
        if (!err && (k.idx < 0 || k.idx > 3 || k.defmgmt || (k.def && r->def >= 0) || !wep)) err = -EINVAL;
        if (err) {
            kfree(r);
            return err;
        }
        if (k.def) r->def = k.idx;
        r->params[k.idx] = k.p;
        memcpy(r->data[k.idx], k.p.key, static_cast<size_t>(k.p.key_len));
        r->params[k.idx].key = r->data[k.idx];
        r->params[k.idx].seq = nullptr;
        r->params[k.idx].seq_len = 0;
    }
    *out = r;
    return 0;
}

int nl80211_connect(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::ssid] || !nla_len(a[A::ssid])) return -EINVAL;
    cfg80211_connect_params sme = {};
    sme.auth_type = 5;
    if (a[A::authentication_type]) {
        sme.auth_type = nla_get_u32(a[A::authentication_type]);
        if (sme.auth_type > 3) return -EINVAL;
    }
    sme.privacy = a[A::privacy];
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT) return -EOPNOTSUPP;
    if (!rdev->ops->connect && !(rdev->ops->auth && rdev->ops->assoc)) return -EOPNOTSUPP;
    sme.bg_scan_period = -1;
    if (nl80211_crypto_settings(rdev, a, &sme.crypto, 5)) return -EINVAL;
    if (a[A::mac_address])
        sme.bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
    else if (a[A::bssid_hint])
        sme.bssid = static_cast<const u8*>(nla_data(a[A::bssid_hint]));
    sme.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
    sme.ssid_len = static_cast<size_t>(nla_len(a[A::ssid]));
    if (a[A::information_elements]) {
        sme.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        sme.ie_len = static_cast<size_t>(nla_len(a[A::information_elements]));
    }
    if (a[A::mfp_mode] && nla_get_u32(a[A::mfp_mode]) > 1) return -EINVAL;
    nlattr* freq = a[A::frequency] ? a[A::frequency] : a[A::frequency_hint];
    if (freq) {
        sme.channel = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(freq)));
        if (!sme.channel || (sme.channel->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
    }
    if (sme.ssid_len > 32) return -EINVAL;
    if (a[A::mfp_mode]) sme.mfp = nla_get_u32(a[A::mfp_mode]);
    cfg80211_cached_keys* connkeys = nullptr;
    if (a[A::key_list] && sme.privacy) {
        if (int err = nl80211_parse_connkeys(a[A::key_list], &connkeys)) return err;
    }
    mutex_lock(&wdev->mtx);
    int err = wdev->current_bss ? -EALREADY : cfg80211_connect(rdev, dev, &sme, connkeys, nullptr);
    mutex_unlock(&wdev->mtx);
    if (err) kfree(connkeys);
    return err;
}

int nl80211_disconnect(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    u16 reason = 3;
    if (info->attrs[A::reason_code]) {
        reason = nla_get_u16(info->attrs[A::reason_code]);
        if (!reason) return -EINVAL;
    }
    if (wdev->iftype != NL80211_IFTYPE_STATION && wdev->iftype != NL80211_IFTYPE_P2P_CLIENT) return -EOPNOTSUPP;
    if (!rdev->ops->disconnect && !rdev->ops->deauth) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    int err = wdev->ssid_len ? cfg80211_disconnect(rdev, dev, reason, true) : -ENOTCONN;
    mutex_unlock(&wdev->mtx);
    return err;
}

// ---- Ad-hoc networks ----

int nl80211_join_ibss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::ssid] || !nla_len(a[A::ssid]) || nla_len(a[A::ssid]) > 32) return -EINVAL;
    if (!a[A::frequency]) return -EINVAL;
    if (wdev->iftype != NL80211_IFTYPE_ADHOC) return -EOPNOTSUPP;
    if (!rdev->ops->join_ibss) return -EOPNOTSUPP;
    cfg80211_ibss_params ibss = {};
    ibss.beacon_interval = 100;
    if (a[A::beacon_interval]) {
        u32 bi = nla_get_u32(a[A::beacon_interval]);
        if (bi < 1 || bi > 10000 || cfg80211_validate_beacon_int(rdev, bi)) return -EINVAL;
        ibss.beacon_interval = static_cast<u16>(bi);
    }
    ieee80211_channel* chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(a[A::frequency])));
    if (!chan || (chan->flags & (IEEE80211_CHAN_DISABLED | IEEE80211_CHAN_NO_IR))) return -EINVAL;
    cfg80211_chandef_create(&ibss.chandef, chan, 0);
    if (a[A::mac_address]) ibss.bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
    ibss.ssid = static_cast<const u8*>(nla_data(a[A::ssid]));
    ibss.ssid_len = static_cast<u8>(nla_len(a[A::ssid]));
    if (a[A::information_elements]) {
        ibss.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        ibss.ie_len = static_cast<u8>(nla_len(a[A::information_elements]));
    }
    ibss.channel_fixed = a[A::frequency_fixed] != nullptr;
    ibss.privacy = a[A::privacy] != nullptr;
    ibss.control_port = a[A::control_port] != nullptr;
    return cfg80211_join_ibss(rdev, dev, &ibss, nullptr);
}

int nl80211_leave_ibss(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->leave_ibss) return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_ADHOC) return -EOPNOTSUPP;
    return cfg80211_leave_ibss(rdev, dev, false);
}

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
        if (params.wait < 10 || params.wait > rdev->wiphy_.max_remain_on_channel_duration) return -EINVAL;
    }
    params.offchan = a[A::offchannel_tx_allowed] != nullptr;
    if (params.offchan && !(rdev->wiphy_.flags & OFFCHAN_TX)) return -EINVAL;
    params.no_cck = a[A::no_cck_rates] != nullptr;
    params.dont_wait_for_ack = a[A::no_ack_wait] != nullptr;
    if (a[A::frequency]) {
        params.chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(a[A::frequency])));
        if (!params.chan || (params.chan->flags & IEEE80211_CHAN_DISABLED)) return -EINVAL;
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
    if (!params.dont_wait_for_ack) {
        msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
        if (!msg) return -ENOMEM;
        hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 59);
        if (!hdr) {
            kfree_skb(msg);
            return -ENOBUFS;
        }
    }
    u64 cookie = 0;
    if (int err = cfg80211_mlme_mgmt_tx(rdev, wdev, &params, &cookie)) {
        kfree_skb(msg);
        return err;
    }
    if (!msg) return 0;
    if (nla_put_u64(msg, A::operation_cookie, cookie)) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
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

// ---- Mesh parameters and paths ----

// One mesh parameter: its attribute number, width, range and place in the
// record. The table's order is the order they are examined and sent in.
enum class mesh_width : u8 { u8, u16, u32, flag, s32 };
struct mesh_param {
    u8 attr;
    mesh_width width;
    s64 min, max;
    u16 offset;
};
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
constexpr int MESH_PARAM_MAX = 28;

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
struct mesh_policy_table {
    nla_policy p[MESH_PARAM_MAX + 1];
};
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

// ---- Off-channel periods, probes and radar detection ----


// A reply carrying the cookie a driver gave an operation.
int nl80211_reply_cookie(genl_info* info, u8 cmd, u64 cookie) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, cmd);
    if (!hdr || nla_put_u64(msg, A::operation_cookie, cookie)) {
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
    if (!duration || duration > rdev->wiphy_.max_remain_on_channel_duration) return -EINVAL;
    cfg80211_chan_def chandef;
    if (int err = nl80211_parse_chandef(rdev, a, &chandef)) return err;
    u64 cookie = 0;
    if (int err = rdev->ops->remain_on_channel(&rdev->wiphy_, wdev, chandef.chan, duration, &cookie)) return err;
    return nl80211_reply_cookie(info, 55, cookie);
}

int nl80211_cancel_remain_on_channel(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!info->attrs[A::operation_cookie]) return -EINVAL;
    if (!rdev->ops->cancel_remain_on_channel) return -EOPNOTSUPP;
    return rdev->ops->cancel_remain_on_channel(&rdev->wiphy_, static_cast<wireless_dev*>(info->user_ptr[1]),
                                               nla_get_u64(info->attrs[A::operation_cookie]));
}

// Ends the wait for an answer after a management frame sent off channel.
int nl80211_frame_wait_cancel(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!info->attrs[A::operation_cookie]) return -EINVAL;
    if (!rdev->ops->mgmt_tx_cancel_wait) return -EOPNOTSUPP;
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
    return rdev->ops->mgmt_tx_cancel_wait(&rdev->wiphy_, wdev, nla_get_u64(info->attrs[A::operation_cookie]));
}

// An access point's socket asks to hear of frames from stations it does
// not know; one socket at a time, until it closes.
int nl80211_register_unexpected_frame(skbuff*, genl_info* info) {
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EINVAL;
    if (wdev->ap_unexpected_nlportid) return -EALREADY;
    wdev->ap_unexpected_nlportid = info->snd_portid;
    return 0;
}

int nl80211_probe_client(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!info->attrs[A::mac_address]) return -EINVAL;
    if (!rdev->ops->probe_client) return -EOPNOTSUPP;
    u64 cookie = 0;
    if (int err = rdev->ops->probe_client(&rdev->wiphy_, dev,
                                          static_cast<const u8*>(nla_data(info->attrs[A::mac_address])), &cookie))
        return err;
    return nl80211_reply_cookie(info, 84, cookie);
}

// A channel availability check: the driver listens for radar on a channel
// that needs one before the interface may beacon there.
int nl80211_start_radar_detection(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_chan_def chandef;
    if (int err = nl80211_parse_chandef(rdev, info->attrs, &chandef)) return err;
    int err = cfg80211_chandef_dfs_required(&rdev->wiphy_, &chandef, wdev->iftype);
    if (err < 0) return err;
    if (err == 0) return -EINVAL;
    if (!cfg80211_chandef_dfs_usable(&rdev->wiphy_, &chandef)) return -EINVAL;
    if (!rdev->ops->start_radar_detection) return -EOPNOTSUPP;
    mutex_lock(&wdev->mtx);
    err = wdev->cac_started || wdev->beacon_interval ? -EBUSY
                                                     : cfg80211_can_use_chan(rdev, wdev, chandef.chan,
                                                                             CHAN_MODE_SHARED,
                                                                             static_cast<u8>(1u << chandef.width));
    if (!err) {
        unsigned cac_ms = cfg80211_chandef_dfs_cac_time(&rdev->wiphy_, &chandef);
        if (!cac_ms) cac_ms = IEEE80211_DFS_MIN_CAC_TIME_MS;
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

// An access point moves to another channel, announcing it in the beacon
// the request carries (nested) while the driver counts down.
int nl80211_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!rdev->ops->channel_switch || !(rdev->wiphy_.flags & WIPHY_FLAG_HAS_CHANNEL_SWITCH)) return -EOPNOTSUPP;
    if (wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO) return -EOPNOTSUPP;
    if (!wdev->beacon_interval) return -ENOTCONN;
    if (!a[A::switch_count] || !a[A::csa_beacon]) return -EINVAL;
    u32 count = nla_get_u32(a[A::switch_count]);
    if (count > 255) return -EINVAL;
    cfg80211_csa_settings params = {};
    params.count = static_cast<u8>(count);
    params.block_tx = a[A::switch_block_tx];
    if (int err = nl80211_parse_beacon(a, &params.beacon_after)) return err;
    auto** csa = static_cast<nlattr**>(kcalloc(A::max_attr + 1, sizeof(nlattr*), GFP_KERNEL));
    if (!csa) return -ENOMEM;
    int err = nla_parse(csa, A::max_attr, static_cast<nlattr*>(nla_data(a[A::csa_beacon])),
                        nla_len(a[A::csa_beacon]), nl80211_policy);
    if (!err) err = nl80211_parse_beacon(csa, &params.beacon_csa);
    // The counters the driver or firmware updates must lie in the tail
    // and hold the count announced.
    if (!err && csa[A::csa_counter_offsets_beacon]) {
        nlattr* off = csa[A::csa_counter_offsets_beacon];
        int len = nla_len(off);
        params.counter_offsets_beacon = static_cast<const u16*>(nla_data(off));
        params.n_counter_offsets_beacon = static_cast<unsigned>(len) / sizeof(u16);
        if (len % static_cast<int>(sizeof(u16)) || params.n_counter_offsets_beacon > rdev->wiphy_.max_num_csa_counters)
            err = -EINVAL;
        for (unsigned i = 0; !err && i < params.n_counter_offsets_beacon; i++) {
            u16 o = params.counter_offsets_beacon[i];
            if (o >= params.beacon_csa.tail_len || params.beacon_csa.tail[o] != params.count) err = -EINVAL;
        }
    }
    if (!err) err = nl80211_parse_chandef(rdev, a, &params.chandef);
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

// ---- Wake-on-WLAN and coalescing ----

// Attributes of a packet pattern, of the triggers and of a coalescing rule.
enum : int { PKTPAT_MASK = 1, PKTPAT_PATTERN = 2, PKTPAT_OFFSET = 3, PKTPAT_MAX = 3 };
enum : int { WOWLAN_TRIG_ANY = 1, WOWLAN_TRIG_DISCONNECT = 2, WOWLAN_TRIG_MAGIC_PKT = 3, WOWLAN_TRIG_PKT_PATTERN = 4,
             WOWLAN_TRIG_MAX = 18 };
enum : int { COALESCE_RULE_DELAY = 1, COALESCE_RULE_CONDITION = 2, COALESCE_RULE_PKT_PATTERN = 3, COALESCE_RULE_MAX = 3 };
constexpr nla_policy pattern_policy[PKTPAT_MAX + 1] = {{}, {NLA_BINARY, 0}, {NLA_BINARY, 0}, {NLA_U32, 0}};
constexpr nla_policy coalesce_rule_policy[COALESCE_RULE_MAX + 1] = {{}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_NESTED, 0}};
struct wowlan_policy_table {
    nla_policy p[WOWLAN_TRIG_MAX + 1];
};
constexpr wowlan_policy_table make_wowlan_policy() {
    wowlan_policy_table t = {};
    t.p[WOWLAN_TRIG_ANY] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_DISCONNECT] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_MAGIC_PKT] = {NLA_FLAG, 0};
    t.p[WOWLAN_TRIG_PKT_PATTERN] = {NLA_NESTED, 0};
    return t;
}
constexpr wowlan_policy_table wowlan_policy = make_wowlan_policy();

struct pattern_limits {
    int n_patterns, min_len, max_len, max_offset;
};

void free_patterns(cfg80211_pkt_pattern* p, int n) {
    for (int i = 0; p && i < n; i++) kfree(p[i].mask);  // mask and pattern share one block
    kfree(p);
}

// A list of nested patterns within the wiphy's limits: each has a pattern,
// a mask of a bit a byte, and an offset.
int parse_patterns(nlattr* list, const pattern_limits& lim, cfg80211_pkt_pattern** out, int* n_out) {
    int n = 0, rem;
    nlattr* pat;
    nla_for_each_nested(pat, list, rem) n++;
    if (!n || n > lim.n_patterns) return -EINVAL;
    auto* pats = static_cast<cfg80211_pkt_pattern*>(kcalloc(static_cast<size_t>(n), sizeof(cfg80211_pkt_pattern), GFP_KERNEL));
    if (!pats) return -ENOMEM;
    int i = 0, err = 0;
    nla_for_each_nested(pat, list, rem) {
        nlattr* tb[PKTPAT_MAX + 1] = {};
        err = nla_parse(tb, PKTPAT_MAX, static_cast<nlattr*>(nla_data(pat)), nla_len(pat), pattern_policy);
        if (err) break;
        err = -EINVAL;
        if (!tb[PKTPAT_MASK] || !tb[PKTPAT_PATTERN]) break;
        int len = nla_len(tb[PKTPAT_PATTERN]), mask_len = (len + 7) / 8;
        if (len < lim.min_len || len > lim.max_len || nla_len(tb[PKTPAT_MASK]) != mask_len) break;
        u32 off = tb[PKTPAT_OFFSET] ? nla_get_u32(tb[PKTPAT_OFFSET]) : 0;
        if (off > static_cast<u32>(lim.max_offset)) break;
        auto* mem = static_cast<u8*>(kmalloc(static_cast<size_t>(mask_len + len), GFP_KERNEL));
        if (!mem) {
            err = -ENOMEM;
            break;
        }
        memcpy(mem, nla_data(tb[PKTPAT_MASK]), static_cast<size_t>(mask_len));
        memcpy(mem + mask_len, nla_data(tb[PKTPAT_PATTERN]), static_cast<size_t>(len));
        pats[i++] = {mem, mem + mask_len, len, static_cast<int>(off)};
        err = 0;
    }
    if (err) {
        free_patterns(pats, i);
        return err;
    }
    *out = pats;
    *n_out = n;
    return 0;
}

int put_patterns(skbuff* msg, int attr, const cfg80211_pkt_pattern* p, int n) {
    nlattr* list = nla_nest_start(msg, attr);
    if (!list) return -ENOBUFS;
    for (int i = 0; i < n; i++) {
        nlattr* one = nla_nest_start(msg, i + 1);
        if (!one || nla_put(msg, PKTPAT_MASK, (p[i].pattern_len + 7) / 8, p[i].mask) ||
            nla_put(msg, PKTPAT_PATTERN, p[i].pattern_len, p[i].pattern) ||
            nla_put_u32(msg, PKTPAT_OFFSET, static_cast<u32>(p[i].pkt_offset)))
            return -ENOBUFS;
        nla_nest_end(msg, one);
    }
    nla_nest_end(msg, list);
    return 0;
}

int nl80211_set_wowlan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    const wiphy_wowlan_support* sup = w->wowlan;
    if (!sup) return -EOPNOTSUPP;
    nlattr* trig = info->attrs[A::wowlan_triggers];
    cfg80211_wowlan* wow = nullptr;
    if (trig) {
        nlattr* tb[WOWLAN_TRIG_MAX + 1] = {};
        if (int err = nla_parse(tb, WOWLAN_TRIG_MAX, static_cast<nlattr*>(nla_data(trig)), nla_len(trig), wowlan_policy.p))
            return err;
        for (int t = WOWLAN_TRIG_PKT_PATTERN + 1; t <= WOWLAN_TRIG_MAX; t++)
            if (tb[t]) return -EINVAL;  // triggers no wiphy here supports
        wow = static_cast<cfg80211_wowlan*>(kzalloc(sizeof(cfg80211_wowlan), GFP_KERNEL));
        if (!wow) return -ENOMEM;
        wow->any = tb[WOWLAN_TRIG_ANY];
        wow->disconnect = tb[WOWLAN_TRIG_DISCONNECT];
        wow->magic_pkt = tb[WOWLAN_TRIG_MAGIC_PKT];
        int err = 0;
        if ((wow->any && !(sup->flags & WIPHY_WOWLAN_ANY)) ||
            (wow->disconnect && !(sup->flags & WIPHY_WOWLAN_DISCONNECT)) ||
            (wow->magic_pkt && !(sup->flags & WIPHY_WOWLAN_MAGIC_PKT)))
            err = -EINVAL;
        if (!err && tb[WOWLAN_TRIG_PKT_PATTERN])
            err = parse_patterns(tb[WOWLAN_TRIG_PKT_PATTERN],
                                 {sup->n_patterns, sup->pattern_min_len, sup->pattern_max_len, sup->max_pkt_offset},
                                 &wow->patterns, &wow->n_patterns);
        if (err) {
            cfg80211_free_wowlan(wow);
            return err;
        }
    }
    cfg80211_free_wowlan(w->wowlan_config);
    w->wowlan_config = wow;
    if (rdev->ops->set_wakeup) rdev->ops->set_wakeup(w, wow != nullptr);
    return 0;
}

int nl80211_get_wowlan(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    const cfg80211_wowlan* wow = rdev->wiphy_.wowlan_config;
    if (!rdev->wiphy_.wowlan) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 73);
    bool bad = !hdr;
    if (!bad && wow) {
        nlattr* trig = nla_nest_start(msg, A::wowlan_triggers);
        bad = !trig || (wow->any && nla_put_flag(msg, WOWLAN_TRIG_ANY)) ||
              (wow->disconnect && nla_put_flag(msg, WOWLAN_TRIG_DISCONNECT)) ||
              (wow->magic_pkt && nla_put_flag(msg, WOWLAN_TRIG_MAGIC_PKT)) ||
              (wow->n_patterns && put_patterns(msg, WOWLAN_TRIG_PKT_PATTERN, wow->patterns, wow->n_patterns));
        if (!bad) nla_nest_end(msg, trig);
    }
    if (bad) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

int nl80211_set_coalesce(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    const wiphy_coalesce_support* sup = w->coalesce;
    if (!sup || !rdev->ops->set_coalesce) return -EOPNOTSUPP;
    nlattr* rules = info->attrs[A::coalesce_rules];
    if (!rules) {
        int err = rdev->ops->set_coalesce(w, nullptr);
        if (!err) {
            cfg80211_free_coalesce(rdev->coalesce);
            rdev->coalesce = nullptr;
        }
        return err;
    }
    int n = 0, rem;
    nlattr* rule;
    nla_for_each_nested(rule, rules, rem) n++;
    if (!n || n > sup->n_rules) return -EINVAL;
    auto* c = static_cast<cfg80211_coalesce*>(kzalloc(sizeof(cfg80211_coalesce), GFP_KERNEL));
    if (c) c->rules = static_cast<cfg80211_coalesce_rules*>(kcalloc(static_cast<size_t>(n), sizeof(cfg80211_coalesce_rules), GFP_KERNEL));
    if (!c || !c->rules) {
        cfg80211_free_coalesce(c);
        return -ENOMEM;
    }
    int err = 0;
    nla_for_each_nested(rule, rules, rem) {
        nlattr* tb[COALESCE_RULE_MAX + 1] = {};
        err = nla_parse(tb, COALESCE_RULE_MAX, static_cast<nlattr*>(nla_data(rule)), nla_len(rule), coalesce_rule_policy);
        if (err) break;
        cfg80211_coalesce_rules& r = c->rules[c->n_rules++];
        r.delay = tb[COALESCE_RULE_DELAY] ? static_cast<int>(nla_get_u32(tb[COALESCE_RULE_DELAY])) : 0;
        r.condition = tb[COALESCE_RULE_CONDITION] ? nla_get_u32(tb[COALESCE_RULE_CONDITION]) : 0;
        err = -EINVAL;
        if (r.delay < 0 || r.delay > sup->max_delay || r.condition > 1 || !tb[COALESCE_RULE_PKT_PATTERN]) break;
        err = parse_patterns(tb[COALESCE_RULE_PKT_PATTERN],
                             {sup->n_patterns, sup->pattern_min_len, sup->pattern_max_len, sup->max_pkt_offset},
                             &r.patterns, &r.n_patterns);
        if (err) break;
    }
    if (!err) err = rdev->ops->set_coalesce(w, c);
    if (err) {
        cfg80211_free_coalesce(c);
        return err;
    }
    cfg80211_free_coalesce(rdev->coalesce);
    rdev->coalesce = c;
    return 0;
}

int nl80211_get_coalesce(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    if (!rdev->wiphy_.coalesce || !rdev->ops->set_coalesce) return -EOPNOTSUPP;
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return -ENOMEM;
    void* hdr = nl80211hdr_put(msg, info->snd_portid, info->snd_seq, 0, 100);
    bool bad = !hdr;
    if (!bad && rdev->coalesce) {
        nlattr* list = nla_nest_start(msg, A::coalesce_rules);
        bad = !list;
        for (int i = 0; !bad && i < rdev->coalesce->n_rules; i++) {
            const cfg80211_coalesce_rules& r = rdev->coalesce->rules[i];
            nlattr* one = nla_nest_start(msg, i + 1);
            bad = !one || nla_put_u32(msg, COALESCE_RULE_DELAY, static_cast<u32>(r.delay)) ||
                  nla_put_u32(msg, COALESCE_RULE_CONDITION, r.condition) ||
                  put_patterns(msg, COALESCE_RULE_PKT_PATTERN, r.patterns, r.n_patterns);
            if (!bad) nla_nest_end(msg, one);
        }
        if (!bad) nla_nest_end(msg, list);
    }
    if (bad) {
        kfree_skb(msg);
        return -ENOBUFS;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

// ---- Power save, link quality monitoring, transmit rates ----

bool is_station_type(const wireless_dev* wdev) {
    return wdev->iftype == NL80211_IFTYPE_STATION || wdev->iftype == NL80211_IFTYPE_P2P_CLIENT;
}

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
    if (state == wdev->ps) return 0;
    int err = rdev->ops->set_power_mgmt(&rdev->wiphy_, dev, state, wdev->ps_timeout);
    if (!err) wdev->ps = state;
    return err;
}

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

enum : int {
    CQM_RSSI_THOLD = 1, CQM_RSSI_HYST = 2, CQM_RSSI_EVENT = 3, CQM_PKT_LOSS_EVENT = 4,
    CQM_TXE_RATE = 5, CQM_TXE_PKTS = 6, CQM_TXE_INTVL = 7, CQM_BEACON_LOSS_EVENT = 8, CQM_MAX = 8
};
constexpr nla_policy cqm_policy[CQM_MAX + 1] = {{},           {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0},
                                                {NLA_U32, 0}, {NLA_U32, 0}, {NLA_U32, 0}, {NLA_FLAG, 0}};

int nl80211_set_cqm(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr* cqm = info->attrs[A::connection_quality_monitor];
    if (!cqm) return -EINVAL;
    nlattr* tb[CQM_MAX + 1] = {};
    if (int err = nla_parse(tb, CQM_MAX, static_cast<nlattr*>(nla_data(cqm)), nla_len(cqm), cqm_policy)) return err;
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

// The band's whole rate set: every legacy rate, the HT MCS indexes it
// receives, and the VHT MCS indexes its transmit map allows per stream.
void full_rate_mask(const ieee80211_supported_band* sband, u32* legacy, u8* ht, u16* vht) {
    *legacy = sband->n_bitrates >= 32 ? ~0u : (1u << sband->n_bitrates) - 1;
    memcpy(ht, sband->ht_cap.mcs, 10);
    for (int i = 0; i < 8; i++) vht[i] = 0;
    if (!sband->vht_cap.vht_supported) return;
    u16 tx_map = static_cast<u16>(sband->vht_cap.vht_mcs[4] | (sband->vht_cap.vht_mcs[5] << 8));
    for (int i = 0; i < 8; i++) {
        constexpr u16 by_code[4] = {0x00ff, 0x01ff, 0x03ff, 0};
        vht[i] = by_code[(tx_map >> (2 * i)) & 3];
    }
}

enum : int { TXRATE_LEGACY = 1, TXRATE_HT = 2, TXRATE_VHT = 3, TXRATE_GI = 4, TXRATE_MAX = 4 };
constexpr nla_policy txattr_policy[TXRATE_MAX + 1] = {{}, {NLA_BINARY, 32}, {NLA_BINARY, 77}, {NLA_UNSPEC, 16},
                                                      {NLA_U8, 0}};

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
                                    txattr_policy))
                return err;
            auto& c = mask.control[band];
            if (tb[TXRATE_LEGACY]) {
                auto* rates = static_cast<const u8*>(nla_data(tb[TXRATE_LEGACY]));
                int n = nla_len(tb[TXRATE_LEGACY]);
                u32 bits = 0;
                bool missing = false;
                for (int i = 0; i < n; i++) {
                    int rate = (rates[i] & 0x7f) * 5;
                    int j = 0;
                    while (j < sband->n_bitrates && sband->bitrates[j].bitrate != rate) j++;
                    if (j == sband->n_bitrates) missing = true;
                    else if (j < 32) bits |= 1u << j;
                }
                // A rate the band lacks empties the set.
                if (missing) bits = 0;
                if (n && !bits) return -EINVAL;
                c.legacy = bits;
            }
            if (tb[TXRATE_HT]) {
                auto* idx = static_cast<const u8*>(nla_data(tb[TXRATE_HT]));
                u8 ht[10] = {};
                for (int i = 0; i < nla_len(tb[TXRATE_HT]); i++) {
                    u8 m = idx[i];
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
                full_rate_mask(sband, &l, h, allowed);
                auto* want = static_cast<const u8*>(nla_data(tb[TXRATE_VHT]));
                for (int i = 0; i < 8; i++) {
                    u16 m = static_cast<u16>(want[2 * i] | (want[2 * i + 1] << 8));
                    if (m & ~allowed[i]) return -EINVAL;
                    c.vht_mcs[i] = m;
                }
            }
            if (tb[TXRATE_GI]) {
                c.gi = nla_get_u8(tb[TXRATE_GI]);
                if (c.gi > 2) return -EINVAL;
            }
            if (!c.legacy) {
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

// ---- Channel survey ----

enum : int {
    SURVEY_FREQUENCY = 1, SURVEY_NOISE = 2, SURVEY_IN_USE = 3, SURVEY_TIME = 4, SURVEY_TIME_BUSY = 5,
    SURVEY_TIME_EXT_BUSY = 6, SURVEY_TIME_RX = 7, SURVEY_TIME_TX = 8, SURVEY_TIME_SCAN = 9
};

int nl80211_send_survey(skbuff* msg, u32 portid, u32 seq, net_device* dev, const survey_info* s) {
    void* hdr = nl80211hdr_put(msg, portid, seq, NLM_F_MULTI, 51);
    if (!hdr) return -ENOBUFS;
    if (nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex))) goto fail;
    {
        nlattr* nest = nla_nest_start(msg, A::survey_info);
        if (!nest) goto fail;
        const u32 f = s->filled;
        constexpr struct {
            u32 bit;
            int attr;
            u64 survey_info::*field;
        } times[] = {
            {SURVEY_INFO_TIME, SURVEY_TIME, &survey_info::time},
            {SURVEY_INFO_TIME_BUSY, SURVEY_TIME_BUSY, &survey_info::time_busy},
            {SURVEY_INFO_TIME_EXT_BUSY, SURVEY_TIME_EXT_BUSY, &survey_info::time_ext_busy},
            {SURVEY_INFO_TIME_RX, SURVEY_TIME_RX, &survey_info::time_rx},
            {SURVEY_INFO_TIME_TX, SURVEY_TIME_TX, &survey_info::time_tx},
            {SURVEY_INFO_TIME_SCAN, SURVEY_TIME_SCAN, &survey_info::time_scan},
        };
        if ((s->channel && nla_put_u32(msg, SURVEY_FREQUENCY, s->channel->center_freq)) ||
            ((f & SURVEY_INFO_NOISE_DBM) && nla_put_u8(msg, SURVEY_NOISE, static_cast<u8>(s->noise))) ||
            ((f & SURVEY_INFO_IN_USE) && nla_put_flag(msg, SURVEY_IN_USE)))
            goto fail;
        for (const auto& t : times)
            if ((f & t.bit) && nla_put_u64(msg, t.attr, s->*t.field)) goto fail;
        nla_nest_end(msg, nest);
    }
    genlmsg_end(msg, hdr);
    return 0;
fail:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

int nl80211_dump_survey(skbuff* skb, netlink_callback* cb) {
    cfg80211_rdev* rdev;
    wireless_dev* wdev;
    bool first = !cb->args[0];
    int err = nl80211_prepare_wdev_dump(cb, &rdev, &wdev);
    if (err) return err;
    // The request's attributes are parsed on the first part only.
    if (first) cb->args[3] = nl80211_fam.attrbuf[A::radio_statistics] != nullptr;
    bool radio_stats = cb->args[3] != 0;
    if (!wdev->netdev) {
        err = -EINVAL;
    } else if (!rdev->ops->dump_survey) {
        err = -EOPNOTSUPP;
    } else {
        for (long idx = cb->args[2];; idx++) {
            survey_info survey = {};
            err = rdev->ops->dump_survey(&rdev->wiphy_, wdev->netdev, static_cast<int>(idx), &survey);
            if (err == -ENOENT) {
                err = 0;
                cb->args[2] = idx;
                break;
            }
            if (err) break;
            if (survey.channel && (survey.channel->flags & IEEE80211_CHAN_DISABLED)) continue;
            if (!survey.channel && !radio_stats) continue;
            if (nl80211_send_survey(skb, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, wdev->netdev, &survey) < 0) {
                cb->args[2] = idx;
                break;
            }
        }
    }
    rtnl_unlock();
    return err ? err : static_cast<int>(skb->len);
}

// ---- The station's own link steps and its PMK cache ----

// The channel a request names by frequency, unless the wiphy lacks it or
// has it disabled.
ieee80211_channel* request_channel(cfg80211_rdev* rdev, const nlattr* freq) {
    ieee80211_channel* chan = ieee80211_get_channel(&rdev->wiphy_, static_cast<int>(nla_get_u32(freq)));
    return chan && !(chan->flags & IEEE80211_CHAN_DISABLED) ? chan : nullptr;
}

int nl80211_authenticate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::authentication_type] || !a[A::ssid] || !a[A::frequency]) return -EINVAL;
    if (nla_len(a[A::ssid]) > 32) return -EINVAL;
    key_parse key;
    if (int err = nl80211_parse_key(info, &key)) return err;
    const u8* key_data = nullptr;
    int key_len = 0, key_idx = -1;
    if (key.idx >= 0) {
        if (key.type != -1 && key.type != 1) return -EINVAL;
        if (!key.p.key || !key.p.key_len) return -EINVAL;
        bool wep = (key.p.cipher == WLAN_CIPHER_SUITE_WEP40 && key.p.key_len == 5) ||
                   (key.p.cipher == WLAN_CIPHER_SUITE_WEP104 && key.p.key_len == 13);
        if (!wep || key.idx > 4) return -EINVAL;
        bool listed = false;
        for (int i = 0; i < rdev->wiphy_.n_cipher_suites; i++)
            listed |= rdev->wiphy_.cipher_suites[i] == key.p.cipher;
        if (!listed) return -EINVAL;
        key_data = key.p.key;
        key_len = key.p.key_len;
        key_idx = key.idx;
    }
    if (!rdev->ops->auth || !is_station_type(wdev)) return -EOPNOTSUPP;
    ieee80211_channel* chan = request_channel(rdev, a[A::frequency]);
    if (!chan) return -EINVAL;
    u32 auth_type = nla_get_u32(a[A::authentication_type]);
    if (auth_type > 4 || (auth_type == 4 && !(rdev->wiphy_.features & 0x20))) return -EINVAL;
    const u8* sae = nullptr;
    int sae_len = 0;
    if (a[A::sae_data]) {
        if (auth_type != 4 || nla_len(a[A::sae_data]) < 4) return -EINVAL;
        sae = static_cast<const u8*>(nla_data(a[A::sae_data]));
        sae_len = nla_len(a[A::sae_data]);
    } else if (auth_type == 4) {
        return -EINVAL;
    }
    if (a[A::local_state_change]) return 0;
    const u8* ie = a[A::information_elements] ? static_cast<const u8*>(nla_data(a[A::information_elements])) : nullptr;
    int ie_len = a[A::information_elements] ? nla_len(a[A::information_elements]) : 0;
    mutex_lock(&wdev->mtx);
    int err = cfg80211_mlme_auth(rdev, dev, chan, auth_type, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                 static_cast<const u8*>(nla_data(a[A::ssid])), nla_len(a[A::ssid]), ie, ie_len,
                                 key_data, key_len, key_idx, sae, sae_len);
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_associate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::ssid] || !a[A::frequency]) return -EINVAL;
    if (nla_len(a[A::ssid]) > 32) return -EINVAL;
    if (!rdev->ops->assoc || !is_station_type(wdev)) return -EOPNOTSUPP;
    ieee80211_channel* chan = request_channel(rdev, a[A::frequency]);
    if (!chan) return -EINVAL;
    cfg80211_assoc_request req = {};
    if (a[A::information_elements]) {
        req.ie = static_cast<const u8*>(nla_data(a[A::information_elements]));
        req.ie_len = static_cast<size_t>(nla_len(a[A::information_elements]));
    }
    if (a[A::mfp_mode]) {
        u32 mfp = nla_get_u32(a[A::mfp_mode]);
        if (mfp > 1) return -EINVAL;
        req.use_mfp = mfp == 1;
    }
    if (a[A::previous_bssid]) req.prev_bssid = static_cast<const u8*>(nla_data(a[A::previous_bssid]));
    if (a[A::ht_disabled]) req.flags |= 0x1;
    if (a[A::vht_disabled]) req.flags |= 0x2;
    if (a[A::ht_capability_mask]) memcpy(req.ht_capa_mask, nla_data(a[A::ht_capability_mask]), 26);
    if (a[A::ht_capabilities]) {
        if (!a[A::ht_capability_mask]) return -EINVAL;
        memcpy(req.ht_capa, nla_data(a[A::ht_capabilities]), 26);
    }
    if (a[A::vht_capability_mask]) memcpy(req.vht_capa_mask, nla_data(a[A::vht_capability_mask]), 12);
    if (a[A::vht_capabilities]) {
        if (!a[A::vht_capability_mask]) return -EINVAL;
        memcpy(req.vht_capa, nla_data(a[A::vht_capabilities]), 12);
    }
    if (a[A::use_rrm]) {
        if ((rdev->wiphy_.features & 0x280000) != 0x280000) return -EINVAL;
        req.flags |= 0x4;
    }
    if (nl80211_crypto_settings(rdev, a, &req.crypto, 1)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = cfg80211_mlme_assoc(rdev, dev, chan, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                  static_cast<const u8*>(nla_data(a[A::ssid])), nla_len(a[A::ssid]), &req);
    mutex_unlock(&wdev->mtx);
    return err;
}

// Deauthentication and disassociation take the same request.
int nl80211_leave_bss(genl_info* info, bool deauth) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!is_valid_ie_attr(a[A::information_elements])) return -EINVAL;
    if (!a[A::mac_address] || !a[A::reason_code]) return -EINVAL;
    if (!(deauth ? rdev->ops->deauth != nullptr : rdev->ops->disassoc != nullptr) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    u16 reason = nla_get_u16(a[A::reason_code]);
    if (!reason) return -EINVAL;
    const u8* bssid = static_cast<const u8*>(nla_data(a[A::mac_address]));
    const u8* ie = a[A::information_elements] ? static_cast<const u8*>(nla_data(a[A::information_elements])) : nullptr;
    int ie_len = a[A::information_elements] ? nla_len(a[A::information_elements]) : 0;
    bool local = a[A::local_state_change] != nullptr;
    mutex_lock(&wdev->mtx);
    int err = deauth ? cfg80211_mlme_deauth(rdev, dev, bssid, ie, ie_len, reason, local)
                     : cfg80211_mlme_disassoc(rdev, dev, bssid, ie, ie_len, reason, local);
    mutex_unlock(&wdev->mtx);
    return err;
}
int nl80211_deauthenticate(skbuff*, genl_info* info) { return nl80211_leave_bss(info, true); }
int nl80211_disassociate(skbuff*, genl_info* info) { return nl80211_leave_bss(info, false); }

int nl80211_setdel_pmksa(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[A::mac_address] || !info->attrs[A::pmkid]) return -EINVAL;
    if (nla_len(info->attrs[A::pmkid]) != 16) return -EINVAL;
    if (!is_station_type(wdev)) return -EOPNOTSUPP;
    cfg80211_pmksa pmksa = {static_cast<const u8*>(nla_data(info->attrs[A::mac_address])),
                            static_cast<const u8*>(nla_data(info->attrs[A::pmkid]))};
    auto op = info->genlhdr->cmd == 52 ? rdev->ops->add_pmksa_entry : rdev->ops->remove_pmksa_entry;
    if (!op) return -EOPNOTSUPP;
    return op(&rdev->wiphy_, dev, &pmksa);
}

int nl80211_flush_pmksa(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!is_station_type(static_cast<wireless_dev*>(dev->ieee80211_ptr)) || !rdev->ops->clear_pmksa_cache)
        return -EOPNOTSUPP;
    return rdev->ops->clear_pmksa_cache(&rdev->wiphy_, dev);
}


// ---- Link offloads and hints for the driver ----

enum : int { REKEY_KEK = 1, REKEY_KCK = 2, REKEY_REPLAY_CTR = 3, REKEY_MAX = 3 };
constexpr nla_policy rekey_policy[REKEY_MAX + 1] = {{}, {NLA_BINARY, 16}, {NLA_BINARY, 16}, {NLA_BINARY, 8}};

int nl80211_set_rekey_data(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr* rekey = info->attrs[A::rekey_data];
    if (!rekey) return -EINVAL;
    nlattr* tb[REKEY_MAX + 1] = {};
    if (int err = nla_parse(tb, REKEY_MAX, static_cast<nlattr*>(nla_data(rekey)), nla_len(rekey), rekey_policy))
        return err;
    if (!tb[REKEY_REPLAY_CTR] || !tb[REKEY_KEK] || !tb[REKEY_KCK] || nla_len(tb[REKEY_REPLAY_CTR]) != 8 ||
        nla_len(tb[REKEY_KEK]) != 16 || nla_len(tb[REKEY_KCK]) != 16)
        return -ERANGE;
    cfg80211_gtk_rekey_data data = {static_cast<const u8*>(nla_data(tb[REKEY_KEK])),
                                    static_cast<const u8*>(nla_data(tb[REKEY_KCK])),
                                    static_cast<const u8*>(nla_data(tb[REKEY_REPLAY_CTR]))};
    mutex_lock(&wdev->mtx);
    int err = !wdev->current_bss           ? -ENOTCONN
              : !rdev->ops->give_rekey_data ? -EOPNOTSUPP
                                            : rdev->ops->give_rekey_data(&rdev->wiphy_, dev, &data);
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_set_noack_map(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    if (!info->attrs[A::no_ack_map]) return -EINVAL;
    if (!rdev->ops->configure_noack_map) return -EOPNOTSUPP;
    return rdev->ops->configure_noack_map(&rdev->wiphy_, dev, nla_get_u16(info->attrs[A::no_ack_map]));
}

int nl80211_set_wds_peer(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!info->attrs[A::mac_address]) return -EINVAL;
    if (netif_running(dev)) return -EBUSY;
    if (!rdev->ops->configure_wds_peer || wdev->iftype != NL80211_IFTYPE_WDS) return -EOPNOTSUPP;
    return rdev->ops->configure_wds_peer(&rdev->wiphy_, dev,
                                         static_cast<const u8*>(nla_data(info->attrs[A::mac_address])));
}

// The rate (100 kbit/s) as each band's rate index plus one (0: the band
// lacks it); whether any band has it.
bool nl80211_parse_mcast_rate(cfg80211_rdev* rdev, int mcast_rate[3], int rateval) {
    bool found = false;
    for (int b = 0; b < 3; b++) {
        const ieee80211_supported_band* sband = rdev->wiphy_.bands[b];
        if (!sband) continue;
        for (int i = 0; i < sband->n_bitrates; i++) {
            if (sband->bitrates[i].bitrate != rateval) continue;
            mcast_rate[b] = i + 1;
            found = true;
            break;
        }
    }
    return found;
}

int nl80211_set_mcast_rate(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if ((wdev->iftype != NL80211_IFTYPE_ADHOC && wdev->iftype != NL80211_IFTYPE_MESH_POINT) ||
        !rdev->ops->configure_multicast_rate)
        return -EOPNOTSUPP;
    if (!info->attrs[A::multicast_rate]) return -EINVAL;
    int rate[3] = {};
    if (!nl80211_parse_mcast_rate(rdev, rate, static_cast<int>(nla_get_u32(info->attrs[A::multicast_rate]))))
        return -EINVAL;
    return rdev->ops->configure_multicast_rate(&rdev->wiphy_, dev, rate);
}

int nl80211_update_ft_ies(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    nlattr** a = info->attrs;
    if (!rdev->ops->give_ft_ies) return -EOPNOTSUPP;
    if (!a[A::mobility_domain] || !a[A::information_elements] || !is_valid_ie_attr(a[A::information_elements]))
        return -EINVAL;
    cfg80211_update_ft_ies_params ft = {nla_get_u16(a[A::mobility_domain]),
                                        static_cast<const u8*>(nla_data(a[A::information_elements])),
                                        static_cast<size_t>(nla_len(a[A::information_elements]))};
    return rdev->ops->give_ft_ies(&rdev->wiphy_, dev, &ft);
}

int nl80211_crit_protocol_start(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->start_critical_protocol) return -EOPNOTSUPP;
    if (WARN_ON(!rdev->ops->stop_critical_protocol)) return -EINVAL;
    if (rdev->crit_proto_nlportid) return -EBUSY;
    u16 proto = 0;
    if (info->attrs[A::critical_protocol]) {
        proto = nla_get_u16(info->attrs[A::critical_protocol]);
        if (proto > 3) return -EINVAL;
    }
    if (!info->attrs[A::critical_protocol_duration]) return -EINVAL;
    u16 duration = nla_get_u16(info->attrs[A::critical_protocol_duration]);
    if (duration > 5000) return -ERANGE;
    int err = rdev->ops->start_critical_protocol(&rdev->wiphy_, wdev, static_cast<nl80211_crit_proto_id>(proto),
                                                 duration);
    if (!err) rdev->crit_proto_nlportid = info->snd_portid;
    return err;
}

int nl80211_crit_protocol_stop(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
    if (!rdev->ops->stop_critical_protocol) return -EOPNOTSUPP;
    if (rdev->crit_proto_nlportid) {
        rdev->crit_proto_nlportid = 0;
        rdev->ops->stop_critical_protocol(&rdev->wiphy_, wdev);
    }
    return 0;
}

int nl80211_set_qos_map(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->configure_qos_map) return -EOPNOTSUPP;
    cfg80211_qos_map* map = nullptr;
    if (nlattr* attr = info->attrs[A::qos_map]) {
        int len = nla_len(attr);
        if (len % 2 || len < 16 || len > 16 + 2 * 21) return -EINVAL;
        map = static_cast<cfg80211_qos_map*>(kzalloc(sizeof(*map), GFP_KERNEL));
        if (!map) return -ENOMEM;
        auto* p = static_cast<const u8*>(nla_data(attr));
        map->num_des = static_cast<u8>((len - 16) / 2);
        for (int i = 0; i < map->num_des; i++, p += 2) {
            if (p[1] > 7) {
                kfree(map);
                return -EINVAL;
            }
            map->dscp_exception[i] = {p[0], p[1]};
        }
        for (int up = 0; up < 8; up++, p += 2) map->up[up] = {p[0], p[1]};
    }
    mutex_lock(&wdev->mtx);
    int err = nl80211_key_allowed(wdev);
    if (!err) err = rdev->ops->configure_qos_map(&rdev->wiphy_, dev, map);
    mutex_unlock(&wdev->mtx);
    kfree(map);
    return err;
}

// ---- Admitted traffic streams and direct-link channel switches ----

int nl80211_add_tx_ts(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!(rdev->wiphy_.features & 0x4000000)) return -EOPNOTSUPP;
    if (!a[A::traffic_stream_id] || !a[A::mac_address] || !a[A::user_priority]) return -EINVAL;
    u8 tsid = nla_get_u8(a[A::traffic_stream_id]);
    u8 up = nla_get_u8(a[A::user_priority]);
    // Stream ids 8 to 15 (parameterised streams) are not taken either.
    if (tsid >= 8 || up >= 8) return -EINVAL;
    u16 admitted_time = 0;
    if (a[A::admitted_time]) {
        admitted_time = nla_get_u16(a[A::admitted_time]);
        if (!admitted_time) return -EINVAL;
    }
    const u8* peer = static_cast<const u8*>(nla_data(a[A::mac_address]));
    mutex_lock(&wdev->mtx);
    int err = 0;
    if (is_station_type(wdev)) {
        if (!wdev->current_bss) err = -ENOTCONN;
    } else {
        err = -EOPNOTSUPP;
    }
    if (!err && !rdev->ops->add_traffic_stream) err = -EOPNOTSUPP;
    if (!err) err = rdev->ops->add_traffic_stream(&rdev->wiphy_, dev, tsid, peer, up, admitted_time);
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_del_tx_ts(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!a[A::traffic_stream_id] || !a[A::mac_address]) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->remove_traffic_stream
                  ? rdev->ops->remove_traffic_stream(&rdev->wiphy_, dev, nla_get_u8(a[A::traffic_stream_id]),
                                                     static_cast<const u8*>(nla_data(a[A::mac_address])))
                  : -EOPNOTSUPP;
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_tdls_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    nlattr** a = info->attrs;
    if (!rdev->ops->tdls_switch_channel || !(rdev->wiphy_.features & 0x10000000) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    if (!a[A::mac_address] || !a[A::operating_class]) return -EINVAL;
    cfg80211_chan_def chandef = {};
    if (nl80211_parse_chandef(rdev, a, &chandef)) return -EINVAL;
    // On 2.4 GHz a direct link switches only to a 20 MHz channel.
    if (chandef.chan->band == NL80211_BAND_2GHZ && chandef.width != NL80211_CHAN_WIDTH_20_NOHT &&
        chandef.width != NL80211_CHAN_WIDTH_20)
        return -EINVAL;
    if (!cfg80211_reg_can_beacon(&rdev->wiphy_, &chandef, wdev->iftype)) return -EINVAL;
    if (cfg80211_chandef_dfs_required(&rdev->wiphy_, &chandef, wdev->iftype)) return -EINVAL;
    mutex_lock(&wdev->mtx);
    int err = rdev->ops->tdls_switch_channel(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(a[A::mac_address])),
                                             nla_get_u8(a[A::operating_class]), &chandef);
    mutex_unlock(&wdev->mtx);
    return err;
}

int nl80211_tdls_cancel_channel_switch(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    auto* dev = static_cast<net_device*>(info->user_ptr[1]);
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (!rdev->ops->tdls_switch_channel || !rdev->ops->tdls_cancel_switch ||
        !(rdev->wiphy_.features & 0x10000000) || !is_station_type(wdev))
        return -EOPNOTSUPP;
    if (!info->attrs[A::mac_address]) return -EINVAL;
    mutex_lock(&wdev->mtx);
    rdev->ops->tdls_cancel_switch(&rdev->wiphy_, dev, static_cast<const u8*>(nla_data(info->attrs[A::mac_address])));
    mutex_unlock(&wdev->mtx);
    return 0;
}

constexpr u8 RTNL_WIPHY = NL80211_FLAG_NEED_WIPHY | NL80211_FLAG_NEED_RTNL;
constexpr u8 RTNL_WDEV = NL80211_FLAG_NEED_WDEV | NL80211_FLAG_NEED_RTNL;
constexpr u8 RTNL_NETDEV = NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_NEED_RTNL;

// ---- Vendor commands and the driver's own messages ----

// What a vendor message carries between its builder and its sender, in
// the message's control area.
struct vendor_ctl {
    cfg80211_rdev* rdev;
    void* hdr;
    nlattr* nest;
};
static_assert(sizeof(vendor_ctl) <= sizeof(static_cast<skbuff*>(nullptr)->ctl_buf));

vendor_ctl* ctl_of(skbuff* skb) { return reinterpret_cast<vendor_ctl*>(skb->ctl_buf); }

skbuff* alloc_vendor_skb(cfg80211_rdev* rdev, int approxlen, u32 portid, u32 seq, int cmd, int attr,
                         const nl80211_vendor_cmd_info* info, gfp_t gfp) {
    skbuff* skb = nlmsg_new(approxlen + 100, gfp);
    if (!skb) return nullptr;
    void* hdr = nl80211hdr_put(skb, portid, seq, 0, static_cast<u8>(cmd));
    nlattr* nest = nullptr;
    if (!hdr || nla_put_u32(skb, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (info && (nla_put_u32(skb, A::vendor_oui, info->vendor_id) || nla_put_u32(skb, A::vendor_subcommand, info->subcmd))) ||
        !(nest = nl80211_nest_start(skb, attr))) {
        kfree_skb(skb);
        return nullptr;
    }
    *ctl_of(skb) = {rdev, hdr, nest};
    return skb;
}

// Closes the message's nest and headers; its builder's record.
vendor_ctl finish_vendor_skb(skbuff* skb) {
    vendor_ctl c = *ctl_of(skb);
    memset(skb->ctl_buf, 0, sizeof(vendor_ctl));
    nla_nest_end(skb, c.nest);
    genlmsg_end(skb, c.hdr);
    return c;
}

int nl80211_vendor_cmd(skbuff*, genl_info* info) {
    auto* rdev = static_cast<cfg80211_rdev*>(info->user_ptr[0]);
    wiphy* w = &rdev->wiphy_;
    nlattr** a = info->attrs;
    if (!w->vendor_commands) return -EOPNOTSUPP;
    wireless_dev* wdev = __cfg80211_wdev_from_attrs(a);
    if (IS_ERR(wdev)) {
        if (PTR_ERR(wdev) != -EINVAL) return static_cast<int>(PTR_ERR(wdev));
        wdev = nullptr;
    } else if (wdev->wiphy != w) {
        return -EINVAL;
    }
    if (!a[A::vendor_oui] || !a[A::vendor_subcommand]) return -EINVAL;
    u32 oui = nla_get_u32(a[A::vendor_oui]), sub = nla_get_u32(a[A::vendor_subcommand]);
    const wiphy_vendor_command* vcmd = nullptr;
    for (int i = 0; i < w->n_vendor_commands; i++)
        if (w->vendor_commands[i].info.vendor_id == oui && w->vendor_commands[i].info.subcmd == sub) {
            vcmd = &w->vendor_commands[i];
            break;
        }
    if (!vcmd) return -EOPNOTSUPP;
    if (vcmd->flags & (WIPHY_VENDOR_CMD_NEED_WDEV | WIPHY_VENDOR_CMD_NEED_NETDEV)) {
        if (!wdev) return -EINVAL;
        if ((vcmd->flags & WIPHY_VENDOR_CMD_NEED_NETDEV) && !wdev->netdev) return -EINVAL;
        if (vcmd->flags & WIPHY_VENDOR_CMD_NEED_RUNNING) {
            if (wdev->netdev ? !netif_running(wdev->netdev) : !wdev->p2p_started) return -ENETDOWN;
        }
    } else {
        wdev = nullptr;
    }
    const void* data = a[A::vendor_data] ? nla_data(a[A::vendor_data]) : nullptr;
    int len = a[A::vendor_data] ? nla_len(a[A::vendor_data]) : 0;
    rdev->cur_cmd_info = info;
    int err = vcmd->doit(w, wdev, data, len);
    rdev->cur_cmd_info = nullptr;
    return err;
}

constinit const genl_ops nl80211_ops[] = {
    {nl80211_policy_t.p, nl80211_register_mgmt, nullptr, nullptr, 58, RTNL_WDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tx_mgmt, nullptr, nullptr, 59, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_wiphy, nl80211_dump_wiphy, nl80211_dump_wiphy_done, C::get_wiphy, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_wiphy, nullptr, nullptr, C::set_wiphy, NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_interface, nl80211_dump_interface, nullptr, C::get_interface, RTNL_WDEV, 0},
    {nl80211_policy_t.p, nl80211_set_interface, nullptr, nullptr, C::set_interface, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_interface, nullptr, nullptr, C::new_interface, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_interface, nullptr, nullptr, C::del_interface, RTNL_WDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_start_p2p_device, nullptr, nullptr, 89, RTNL_WDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_stop_p2p_device, nullptr, nullptr, 90, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_reg_do, nl80211_get_reg_dump, nullptr, C::get_reg_do, NL80211_FLAG_NEED_RTNL, 0},
    {nl80211_policy_t.p, nl80211_set_reg, nullptr, nullptr, C::set_reg, NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_req_set_reg, nullptr, nullptr, C::req_set_reg, 0, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_trigger_scan, nullptr, nullptr, C::trigger_scan, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nullptr, nl80211_dump_scan, nullptr, C::dump_scan, 0, 0},
    {nl80211_policy_t.p, nl80211_start_sched_scan, nullptr, nullptr, 75, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_stop_sched_scan, nullptr, nullptr, 76, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_wiphy_netns, nullptr, nullptr, C::wiphy_netns, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_protocol_features, nullptr, nullptr, C::get_protocol_features, 0, 0},
    {nl80211_policy_t.p, nl80211_vendor_cmd, nullptr, nullptr, 103, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_key, nullptr, nullptr, C::get_key, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_key, nullptr, nullptr, C::set_key,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_key, nullptr, nullptr, C::new_key,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_key, nullptr, nullptr, C::del_key, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_beacon, nullptr, nullptr, 14, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_start_ap, nullptr, nullptr, 15, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_stop_ap, nullptr, nullptr, 16, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_bss, nullptr, nullptr, 25, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mac_acl, nullptr, nullptr, 93, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_register_beacons, nullptr, nullptr, 85, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_station, nl80211_dump_station, nullptr, 17, RTNL_NETDEV, 0},
    {nl80211_policy_t.p, nl80211_set_channel, nullptr, nullptr, 65, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_connect, nullptr, nullptr, 46, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_disconnect, nullptr, nullptr, 48, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_ibss, nullptr, nullptr, 43, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_ibss, nullptr, nullptr, 44, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_station, nullptr, nullptr, 20, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_station, nullptr, nullptr, 18, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_station, nullptr, nullptr, 19, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_mgmt, nullptr, nullptr, 82, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_oper, nullptr, nullptr, 81, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mpath, nl80211_dump_mpath, nullptr, 21, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mpath, nullptr, nullptr, 22, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_mpath, nullptr, nullptr, 23, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_mpath, nullptr, nullptr, 24, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mpp, nl80211_dump_mpp, nullptr, 107, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mesh_config, nullptr, nullptr, 28, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL, 0},
    {nl80211_policy_t.p, nl80211_update_mesh_config, nullptr, nullptr, 29, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_mesh, nullptr, nullptr, 68, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_mesh, nullptr, nullptr, 69, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_ocb, nullptr, nullptr, 108, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_ocb, nullptr, nullptr, 109, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_remain_on_channel, nullptr, nullptr, 55, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_cancel_remain_on_channel, nullptr, nullptr, 56,
     NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_frame_wait_cancel, nullptr, nullptr, 67, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_register_unexpected_frame, nullptr, nullptr, 83, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_probe_client, nullptr, nullptr, 84, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_start_radar_detection, nullptr, nullptr, 94,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_channel_switch, nullptr, nullptr, 102, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_wowlan, nullptr, nullptr, 73, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_wowlan, nullptr, nullptr, 74, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_coalesce, nullptr, nullptr, 100, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_coalesce, nullptr, nullptr, 101, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_power_save, nullptr, nullptr, 61, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_power_save, nullptr, nullptr, 62, RTNL_NETDEV, 0},
    {nl80211_policy_t.p, nl80211_set_cqm, nullptr, nullptr, 63, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_tx_bitrate_mask, nullptr, nullptr, 57, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nullptr, nl80211_dump_survey, nullptr, 50, 0, 0},
    {nl80211_policy_t.p, nl80211_authenticate, nullptr, nullptr, 37, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_associate, nullptr, nullptr, 38, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_deauthenticate, nullptr, nullptr, 39, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_disassociate, nullptr, nullptr, 40, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_setdel_pmksa, nullptr, nullptr, 52, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_setdel_pmksa, nullptr, nullptr, 53, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_flush_pmksa, nullptr, nullptr, 54, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_rekey_data, nullptr, nullptr, 79,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_noack_map, nullptr, nullptr, 87, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_wds_peer, nullptr, nullptr, 66, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mcast_rate, nullptr, nullptr, 92, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_update_ft_ies, nullptr, nullptr, 96, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_crit_protocol_start, nullptr, nullptr, 98, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_crit_protocol_stop, nullptr, nullptr, 99, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_qos_map, nullptr, nullptr, 104, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_add_tx_ts, nullptr, nullptr, 105, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_tx_ts, nullptr, nullptr, 106, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_channel_switch, nullptr, nullptr, 111, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_cancel_channel_switch, nullptr, nullptr, 112,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
};

int nl80211_netlink_notify(notifier_block*, unsigned long state, void* data) {
    if (state != NETLINK_URELEASE) return NOTIFY_DONE;
    auto* ev = static_cast<netlink_release_event*>(data);
    if (!ev->portid) return NOTIFY_OK;
    rcu_read_lock();
    cfg80211_rdev* rdev;
    list_for_each_entry_rcu(rdev, &cfg80211_rdev_list, list) {
        bool schedule_destroy_work = false;
        unregister_beacons(rdev, ev->portid);
        cfg80211_sched_scan_request* sched = rcu_dereference(rdev->sched_scan_req);
        if (sched && sched->owner_nlportid == ev->portid) schedule_work(&rdev->sched_scan_stop_wk);
        wireless_dev* wdev;
        list_for_each_entry_rcu(wdev, &rdev->wdev_list, list) {
            cfg80211_mlme_unregister_socket(wdev, ev->portid);
            if (wdev->owner_nlportid == ev->portid) schedule_destroy_work = true;
        }
        if (!schedule_destroy_work) continue;
        struct destroy_item {
            list_link list;
            u32 nlportid;
        };
        auto* item = static_cast<destroy_item*>(kzalloc(sizeof(destroy_item), GFP_ATOMIC));
        if (!item) continue;
        item->nlportid = ev->portid;
        spin_lock(&rdev->destroy_list_lock);
        list_add(&item->list, &rdev->destroy_list);
        spin_unlock(&rdev->destroy_list_lock);
        schedule_work(&rdev->destroy_work);
    }
    rcu_read_unlock();
    return NOTIFY_OK;
}

notifier_block nl80211_netlink_notifier = {nl80211_netlink_notify, nullptr, 0};

}  // namespace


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

extern "C" void cfg80211_gtk_rekey_notify(net_device* dev, const u8* bssid, const u8* replay_ctr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 79);
    nlattr* rekey = nullptr;
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) || nla_put(msg, A::mac_address, 6, bssid) ||
        !(rekey = nla_nest_start(msg, A::rekey_data)) || nla_put(msg, REKEY_REPLAY_CTR, 8, replay_ctr)) {
        kfree_skb(msg);
        return;
    }
    nla_nest_end(msg, rekey);
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_gtk_rekey_notify);

// Told to the program that started the period only.
extern "C" void cfg80211_crit_proto_stopped(wireless_dev* wdev, gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    u32 portid = rdev->crit_proto_nlportid;
    if (!portid) return;
    rdev->crit_proto_nlportid = 0;
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 99);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u64(msg, A::wdev_id, wdev_id(wdev))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    genlmsg_unicast(msg, portid);
}
EXPORT_SYMBOL(cfg80211_crit_proto_stopped);

extern "C" void cfg80211_new_sta(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp) {
    station_event(19, dev, mac, sinfo, gfp);
}
EXPORT_SYMBOL(cfg80211_new_sta);

extern "C" void cfg80211_del_sta_sinfo(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp) {
    station_info none = {};
    station_event(20, dev, mac, sinfo ? sinfo : &none, gfp);
}
EXPORT_SYMBOL(cfg80211_del_sta_sinfo);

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

namespace {

// A domain changed: the global one (command 36) or a wiphy's own (113).
void nl80211_common_reg_change_event(u8 cmd, regulatory_request* request) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr) goto fail;
    if (nla_put_u8(msg, A::regulatory_initiator, static_cast<u8>(request->initiator))) goto fail;
    {
        const char* a2 = request->alpha2;
        u8 type = (a2[0] == '0' && a2[1] == '0')                       ? 1
                  : (a2[0] == '9' && a2[1] == '9')                     ? 2
                  : ((a2[0] == '9' && a2[1] == '8') || request->intersect) ? 3
                                                                         : 0;
        if (nla_put_u8(msg, A::regulatory_type, type)) goto fail;
        if (type == 0) {
            char cc[3] = {a2[0], a2[1], 0};
            if (nla_put(msg, A::country_code, 3, cc)) goto fail;
        }
    }
    if (request->wiphy_idx != -1) {
        wiphy* w = wiphy_idx_to_wiphy(request->wiphy_idx);
        if (w && nla_put_u32(msg, A::wiphy_index, static_cast<u32>(request->wiphy_idx))) goto fail;
        if (w && (w->regulatory_flags & REGULATORY_WIPHY_SELF_MANAGED) && nla_put_flag(msg, A::self_managed_regulatory))
            goto fail;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_REGULATORY, GFP_ATOMIC);
    return;
fail:
    kfree_skb(msg);
}

}  // namespace

void nl80211_send_reg_change_event(regulatory_request* request) {
    nl80211_common_reg_change_event(C::reg_change_event, request);
}

void nl80211_send_wiphy_reg_change_event(regulatory_request* request) {
    nl80211_common_reg_change_event(C::wiphy_reg_change_event, request);
}

void nl80211_send_beacon_hint_event(wiphy* w, ieee80211_channel* before, ieee80211_channel* after) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, C::beacon_hint_event);
    nlattr* nest;
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(get_wiphy_idx(w)))) goto fail;
    nest = nl80211_nest_start(msg, A::channel_before);
    if (!nest || nl80211_msg_put_channel(msg, before, false)) goto fail;
    nla_nest_end(msg, nest);
    nest = nl80211_nest_start(msg, A::channel_after);
    if (!nest || nl80211_msg_put_channel(msg, after, false)) goto fail;
    nla_nest_end(msg, nest);
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_REGULATORY, GFP_ATOMIC);
    return;
fail:
    kfree_skb(msg);
}

void nl80211_send_sched_scan(cfg80211_rdev* rdev, net_device* netdev, u8 cmd) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}

void nl80211_send_scan_start(cfg80211_rdev* rdev, wireless_dev* wdev) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    if (nl80211_send_scan_msg(msg, rdev, wdev, C::trigger_scan) < 0) {
        kfree_skb(msg);
        return;
    }
    nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}

skbuff* nl80211_build_scan_msg(cfg80211_rdev* rdev, wireless_dev* wdev, bool aborted) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return nullptr;
    if (nl80211_send_scan_msg(msg, rdev, wdev, aborted ? C::scan_aborted_event : C::scan_results_event) < 0) {
        kfree_skb(msg);
        return nullptr;
    }
    return msg;
}

void nl80211_send_scan_result(cfg80211_rdev*, skbuff* msg) {
    if (msg) nl80211_multicast(msg, MCGRP_SCAN, GFP_KERNEL);
}

void nl80211_send_connect_result(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                                 size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, u16 status) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 46);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (bssid && nla_put(msg, A::mac_address, 6, bssid)) || nla_put_u16(msg, A::status_code, status) ||
        (req_ie && nla_put(msg, A::request_ies, static_cast<int>(req_ie_len), req_ie)) ||
        (resp_ie && nla_put(msg, A::response_ies, static_cast<int>(resp_ie_len), resp_ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

void nl80211_send_disconnected(cfg80211_rdev* rdev, net_device* netdev, u16 reason, const u8* ie, size_t ie_len,
                               bool from_ap) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 48);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (from_ap && reason && nla_put_u16(msg, A::reason_code, reason)) ||
        (from_ap && nla_put_flag(msg, A::disconnected_by_peer)) ||
        (ie && nla_put(msg, A::information_elements, static_cast<int>(ie_len), ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

// A management frame of the link (authentication, association,
// deauthentication, disassociation) as the command of that name.
void nl80211_send_mlme_frame(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* buf, size_t len,
                             int uapsd_queues, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::frame, static_cast<int>(len), buf)) {
        kfree_skb(msg);
        return;
    }
    if (uapsd_queues >= 0) {
        nlattr* sta_wme = nla_nest_start(msg, A::station_wme);
        if (!sta_wme || nla_put_u8(msg, 1, static_cast<u8>(uapsd_queues))) {
            kfree_skb(msg);
            return;
        }
        nla_nest_end(msg, sta_wme);
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}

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

extern "C" void cfg80211_report_obss_beacon(wiphy* w, const u8* frame, size_t len, int freq, int sig_dbm) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    spin_lock_bh(&rdev->beacon_registrations_lock);
    beacon_registration* reg;
    list_for_each_entry(reg, &rdev->beacon_registrations, list) {
        skbuff* msg = nlmsg_new(static_cast<int>(100 + len), GFP_ATOMIC);
        if (!msg) break;
        void* hdr = nl80211hdr_put(msg, 0, 0, 0, 59);
        if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
            (freq && nla_put_u32(msg, A::frequency, static_cast<u32>(freq))) ||
            (sig_dbm && nla_put_u32(msg, A::rx_signal_dbm, static_cast<u32>(sig_dbm))) ||
            nla_put(msg, A::frame, static_cast<int>(len), frame)) {
            kfree_skb(msg);
            break;
        }
        genlmsg_end(msg, hdr);
        genlmsg_unicast(msg, reg->nlportid);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
}
EXPORT_SYMBOL(cfg80211_report_obss_beacon);

extern "C" skbuff* __cfg80211_alloc_reply_skb(wiphy* w, int cmd, int attr, int approxlen) {
    cfg80211_rdev* rdev = wiphy_to_rdev(w);
    if (WARN_ON(!rdev->cur_cmd_info)) return nullptr;
    return alloc_vendor_skb(rdev, approxlen, rdev->cur_cmd_info->snd_portid, rdev->cur_cmd_info->snd_seq, cmd, attr,
                            nullptr, GFP_KERNEL);
}
EXPORT_SYMBOL(__cfg80211_alloc_reply_skb);

extern "C" skbuff* __cfg80211_alloc_event_skb(wiphy* w, int cmd, int attr, int idx, int approxlen, gfp_t gfp) {
    const nl80211_vendor_cmd_info* info = nullptr;
    if (cmd == 45) {
        if (WARN_ON(idx != -1)) return nullptr;
    } else if (cmd == 103) {
        if (WARN_ON(idx < 0 || idx >= w->n_vendor_events)) return nullptr;
        info = &w->vendor_events[idx];
    } else {
        WARN_ON(1);
        return nullptr;
    }
    return alloc_vendor_skb(wiphy_to_rdev(w), approxlen, 0, 0, cmd, attr, info, gfp);
}
EXPORT_SYMBOL(__cfg80211_alloc_event_skb);

// Vendor events go to the "vendor" group; test-mode events have no group
// in this family and are dropped.
extern "C" void __cfg80211_send_event_skb(skbuff* skb, gfp_t gfp) {
    nlattr* nest = ctl_of(skb)->nest;
    bool vendor = nest && nest->nla_type == A::vendor_data;
    finish_vendor_skb(skb);
    if (!vendor) {
        static bool warned;
        if (!warned) WARN_ON(1);
        warned = true;
        kfree_skb(skb);
        return;
    }
    nl80211_multicast(skb, MCGRP_VENDOR, gfp);
}
EXPORT_SYMBOL(__cfg80211_send_event_skb);

extern "C" int cfg80211_vendor_cmd_reply(skbuff* skb) {
    vendor_ctl c = *ctl_of(skb);
    if (WARN_ON(!c.rdev || !c.rdev->cur_cmd_info)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    finish_vendor_skb(skb);
    return genlmsg_reply(skb, c.rdev->cur_cmd_info);
}
EXPORT_SYMBOL(cfg80211_vendor_cmd_reply);

void cfg80211_free_beacon_registrations(cfg80211_rdev* rdev) {
    spin_lock_bh(&rdev->beacon_registrations_lock);
    while (!list_empty(&rdev->beacon_registrations)) {
        beacon_registration* r = list_first_entry(&rdev->beacon_registrations, beacon_registration, list);
        list_del(&r->list);
        kfree(r);
    }
    spin_unlock_bh(&rdev->beacon_registrations_lock);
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

namespace {

// The head every interface event carries: wiphy, interface and wdev.
bool put_wdev(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev) {
    return nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
           (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
           nla_put_u64(msg, A::wdev_id, wdev_id(wdev));
}

void remain_on_channel_event(u8 cmd, wireless_dev* wdev, u64 cookie, ieee80211_channel* chan,
                             unsigned int duration, gfp_t gfp) {
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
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

}  // namespace

extern "C" void cfg80211_ready_on_channel(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan,
                                          unsigned int duration, gfp_t gfp) {
    remain_on_channel_event(55, wdev, cookie, chan, duration, gfp);
}
EXPORT_SYMBOL(cfg80211_ready_on_channel);

extern "C" void cfg80211_remain_on_channel_expired(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan,
                                                   gfp_t gfp) {
    remain_on_channel_event(56, wdev, cookie, chan, 0, gfp);
}
EXPORT_SYMBOL(cfg80211_remain_on_channel_expired);

extern "C" void cfg80211_probe_status(net_device* dev, const u8* addr, u64 cookie, bool acked, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 84);
    if (!hdr || put_wdev(msg, wiphy_to_rdev(wdev->wiphy), wdev) || nla_put(msg, A::mac_address, 6, addr) ||
        nla_put_u64(msg, A::operation_cookie, cookie) || (acked && nla_put_flag(msg, A::acked))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_probe_status);

// Only an access point's registered socket hears of a stranger's frame.
extern "C" bool cfg80211_rx_spurious_frame(net_device* dev, const u8* addr, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    if (WARN_ON(wdev->iftype != NL80211_IFTYPE_AP && wdev->iftype != NL80211_IFTYPE_P2P_GO)) return false;
    u32 portid = wdev->ap_unexpected_nlportid;
    if (!portid) return false;
    skbuff* msg = nlmsg_new(100, gfp);
    if (!msg) return true;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 83);
    if (!hdr || put_wdev(msg, wiphy_to_rdev(wdev->wiphy), wdev) || nla_put(msg, A::mac_address, 6, addr)) {
        kfree_skb(msg);
        return true;
    }
    genlmsg_end(msg, hdr);
    genlmsg_unicast(msg, portid);
    return true;
}
EXPORT_SYMBOL(cfg80211_rx_spurious_frame);

void nl80211_send_ap_stopped(wireless_dev* wdev) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 16);
    if (!hdr || put_wdev(msg, wiphy_to_rdev(wdev->wiphy), wdev)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

// An authentication or association the peer never answered.
void nl80211_send_mlme_timeout(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* addr) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, cmd);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put_flag(msg, A::timed_out) || nla_put(msg, A::mac_address, 6, addr)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

void nl80211_michael_mic_failure(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, u32 key_type, int key_id,
                                 const u8* tsc, gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 50);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        (addr && nla_put(msg, A::mac_address, 6, addr)) || nla_put_u32(msg, A::key_kind, key_type) ||
        nla_put_u8(msg, A::key_index, static_cast<u8>(key_id)) ||
        (tsc && nla_put(msg, A::key_sequence_counter, 6, tsc))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}

void nl80211_send_roamed(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                         size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len) {
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 47);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, bssid) ||
        (req_ie && nla_put(msg, A::request_ies, static_cast<int>(req_ie_len), req_ie)) ||
        (resp_ie && nla_put(msg, A::response_ies, static_cast<int>(resp_ie_len), resp_ie))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

void nl80211_send_ibss_bssid(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 43);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex)) ||
        nla_put(msg, A::mac_address, 6, bssid)) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}

void nl80211_radar_notify(cfg80211_rdev* rdev, const cfg80211_chan_def* chandef, u32 event, net_device* netdev,
                          gfp_t gfp) {
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 94);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        (netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(netdev->ifindex))) ||
        nla_put_u32(msg, A::radar_event, event) || nla_put_u32(msg, A::frequency, chandef->chan->center_freq) ||
        nla_put_u32(msg, A::channel_width, chandef->width) ||
        nla_put_u32(msg, A::center_frequency_1, chandef->center_freq1) ||
        (chandef->center_freq2 && nla_put_u32(msg, A::center_frequency_2, chandef->center_freq2))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}

void cfg80211_free_wowlan(cfg80211_wowlan* wow) {
    if (!wow) return;
    free_patterns(wow->patterns, wow->n_patterns);
    kfree(wow);
}

void cfg80211_free_coalesce(cfg80211_coalesce* c) {
    if (!c) return;
    for (int i = 0; c->rules && i < c->n_rules; i++) free_patterns(c->rules[i].patterns, c->rules[i].n_patterns);
    kfree(c->rules);
    kfree(c);
}

extern "C" void cfg80211_tdls_oper_request(net_device* dev, const u8* peer, int oper, u16 reason_code, gfp_t gfp) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    skbuff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, gfp);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 81);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put_u8(msg, A::tdls_operation, static_cast<u8>(oper)) || nla_put(msg, A::mac_address, 6, peer) ||
        (reason_code && nla_put_u16(msg, A::reason_code, reason_code))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, gfp);
}
EXPORT_SYMBOL(cfg80211_tdls_oper_request);

extern "C" void cfg80211_ch_switch_notify(net_device* dev, cfg80211_chan_def* chandef) {
    auto* wdev = static_cast<wireless_dev*>(dev->ieee80211_ptr);
    cfg80211_rdev* rdev = wiphy_to_rdev(wdev->wiphy);
    wdev->chandef = *chandef;
    wdev->preset_chandef = *chandef;
    skbuff* msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!msg) return;
    void* hdr = nl80211hdr_put(msg, 0, 0, 0, 88);
    if (!hdr || nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
        nla_put_u32(msg, A::interface_index, static_cast<u32>(dev->ifindex)) ||
        nla_put_u32(msg, A::frequency, chandef->chan->center_freq) ||
        nla_put_u32(msg, A::channel_width, chandef->width) ||
        nla_put_u32(msg, A::center_frequency_1, chandef->center_freq1) ||
        (chandef->center_freq2 && nla_put_u32(msg, A::center_frequency_2, chandef->center_freq2))) {
        kfree_skb(msg);
        return;
    }
    genlmsg_end(msg, hdr);
    nl80211_multicast(msg, MCGRP_MLME, GFP_KERNEL);
}
EXPORT_SYMBOL(cfg80211_ch_switch_notify);

int nl80211_init() {
    genl_family* f = &nl80211_fam;
    f->id = GENL_ID_GENERATE;
    f->hdrsize = 0;
    strlcpy(f->name, "nl80211", GENL_NAMSIZ);
    f->version = 1;
    f->maxattr = A::max_attr;
    f->netnsok = true;
    f->parallel_ops = false;
    f->pre_doit = nl80211_pre_doit;
    f->post_doit = nl80211_post_doit;
    f->ops = nl80211_ops;
    f->n_ops = sizeof(nl80211_ops) / sizeof(nl80211_ops[0]);
    f->mcgrps = nl80211_mcgrps;
    f->n_mcgrps = sizeof(nl80211_mcgrps) / sizeof(nl80211_mcgrps[0]);
    if (int err = __genl_register_family(f)) return err;
    if (int err = netlink_register_notifier(&nl80211_netlink_notifier)) {
        genl_unregister_family(f);
        return err;
    }
    return 0;
}
