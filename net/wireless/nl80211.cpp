// The nl80211 generic-netlink family: its attribute policy, the command table and the
// common preparation around every command, the message helpers every command family
// shares, and the release of a socket's requests.
#include "nl80211-internal.h"

using namespace nl80211_impl;

namespace nl80211_impl {

// Wraps the rows in a struct because a C++ function cannot return a bare array. The attribute
// number is the index, so the array needs max_attr + 1 rows for the highest number to have one.
struct nla_policy_table {
    nla_policy p[A::max_attr + 1];
};
// The policy every request is validated against, one row per attribute.
constexpr nla_policy_table make_nl80211_policy() {
    // Value initialisation leaves a zero row for a number not set below. A zero row is NLA_UNSPEC
    // without a length, which validation passes at whatever size it arrives, so an attribute added
    // without a row leaves the length check to its reader.
    nla_policy_table t = {};
    t.p[A::wiphy_index] = {NLA_U32, 0};
    // For NLA_NUL_STRING the length excludes the terminator: 19 characters plus the NUL, 20 bytes
    // of payload, is the longest name accepted, and a payload without a NUL is refused.
    t.p[A::wiphy_name] = {NLA_NUL_STRING, 19};
    t.p[A::interface_index] = {NLA_U32, 0};
    t.p[A::interface_name] = {NLA_NUL_STRING, 15};
    t.p[A::interface_type] = {NLA_U32, 0};
    // With NLA_UNSPEC the length is a minimum, not a maximum. A 5 byte address is refused, while a
    // longer payload passes, so a reader may copy 6 bytes but must not size a buffer by the
    // attribute's length.
    t.p[A::mac_address] = {NLA_UNSPEC, 6};
    // With NLA_BINARY the length is an upper limit and there is no lower one. A 3 byte key passes
    // here, so whoever reads it has to compare nla_len with what the cipher needs.
    t.p[A::key_material] = {NLA_BINARY, 32};
    t.p[A::key_index] = {NLA_U8, 0};
    t.p[A::key_cipher_suite] = {NLA_U32, 0};
    t.p[A::key_sequence_counter] = {NLA_BINARY, 16};
    // A flag carries no payload: its presence means true and its absence false. Validation refuses
    // a flag that arrives with data.
    t.p[A::key_is_default] = {NLA_FLAG, 0};
    t.p[A::beacon_interval] = {NLA_U32, 0};
    t.p[A::dtim_period] = {NLA_U32, 0};
    t.p[A::beacon_head] = {NLA_BINARY, 2304};
    t.p[A::beacon_tail] = {NLA_BINARY, 2304};
    t.p[A::station_aid] = {NLA_U16, 0};
    // The row for a nest says nothing about the attributes inside it. The handler that opens it
    // has to parse the contents against a policy of its own.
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
    // NLA_STRING needs no terminating NUL, so the two letters must be read by length and not
    // handed to C string functions.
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
    // A zero length on NLA_BINARY switches the upper limit off instead of demanding an empty
    // payload. Readers of such rows have to bound nla_len themselves.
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
// constinit forces the table to be computed during compilation, so it is ready before any code
// runs. It also catches mistakes: an attribute number above max_attr would write outside the
// array, which is not allowed in a constant expression and stops the build.
constinit const nla_policy_table nl80211_policy_t = make_nl80211_policy();
// A plain const pointer for use at run time. It cannot be read inside a constant expression, which
// is why the constinit command table below names nl80211_policy_t.p itself.
const nla_policy* const nl80211_policy = nl80211_policy_t.p;
// The "up" flag only adds a check to the lookup that the other flag asks for; neither of these two
// combinations takes the RTNL, so rows using them add NL80211_FLAG_NEED_RTNL. The result is held
// in a u8, so a flag above bit 7 would be cut off.
constexpr u8 NEED_NETDEV_UP = NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_CHECK_NETDEV_UP;
constexpr u8 NEED_WDEV_UP = NL80211_FLAG_NEED_WDEV | NL80211_FLAG_CHECK_NETDEV_UP;
// The position in this array is the group number passed to nl80211_multicast: "config" is 0,
// "scan" 1, "regulatory" 2, "mlme" 3 and "vendor" 4. Inserting or reordering entries shifts the
// numbers senders use, while user space finds a group by its name.
constinit const genl_multicast_group nl80211_mcgrps[] = {{"config"}, {"scan"}, {"regulatory"}, {"mlme"}, {"vendor"}};
// Filled in by nl80211_init. Its attrbuf is one array shared by the whole family, so what a parse
// leaves there holds only until the next parse.
genl_family nl80211_fam;
int nla_put_flag(skbuff* skb, int type) { return nla_put(skb, type, 0, nullptr); }
// nl80211's nests carry their plain attribute number: its readers take
// the number of a band, channel or rule nest as an index.
nlattr* nl80211_nest_start(skbuff* skb, int type) {
    // The tail has to be read before nla_put moves it, because that old position is where the
    // nest's header will be. The header goes in with an empty payload; its length is put right
    // when the nest is closed. A null result means the message had no room, and nothing was added.
    auto* start = reinterpret_cast<nlattr*>(skb->tail);
    if (nla_put(skb, type, 0, nullptr) < 0) return nullptr;
    return start;
}
// Returns the position just behind the generic-netlink header, or null if the message has no room.
// That pointer is the handle genlmsg_end and genlmsg_cancel expect.
void* nl80211hdr_put(skbuff* skb, u32 portid, u32 seq, int flags, u8 cmd) {
    return genlmsg_put(skb, portid, seq, &nl80211_fam, flags, cmd);
}
// Steps back over both headers to the start of the message. With a 4 byte generic header and a 16
// byte netlink header, a handle at offset 20 leads back to offset 0.
nlmsghdr* hdr_nlh(void* hdr) { return reinterpret_cast<nlmsghdr*>(static_cast<u8*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN); }
// Sets the message length from the current tail, so it has to come after the last attribute;
// whatever is added later falls outside the recorded length.
void genlmsg_end(skbuff* skb, void* hdr) { nlmsg_end(skb, hdr_nlh(hdr)); }
// Trims the buffer back to where this message began. Messages put into the same buffer earlier
// stay, which lets a dump drop a half-written entry and resume with it in the next buffer.
void genlmsg_cancel(skbuff* skb, void* hdr) { nlmsg_cancel(skb, hdr_nlh(hdr)); }
// Sends to the socket the request came from, without blocking when its receive queue is full. The
// buffer is consumed whether or not the send succeeds, so the caller must not free or reuse it
// afterwards.
int genlmsg_reply(skbuff* skb, genl_info* info) {
    int err = netlink_unicast(info->dst_sk, skb, info->snd_portid, MSG_DONTWAIT);
    // netlink_unicast returns the number of bytes sent. Handlers report 0 for success, so a
    // positive count is folded to 0 and a negative error is passed on.
    return err > 0 ? 0 : err;
}
// Port 0 excludes no listener from delivery, so the socket whose command caused the event hears it
// too if it has joined the group. The message goes to listeners in all network namespaces, and the
// buffer is consumed.
void nl80211_multicast(skbuff* msg, unsigned group, gfp_t gfp) { genlmsg_multicast_allns(&nl80211_fam, msg, 0, group, gfp); }
// Returns true on failure, the reverse of what the name suggests, so that callers can chain it
// with other puts in one condition. The chain stops at the first put that does not fit, leaving
// the message partly filled for the caller to cancel. An interface without a netdev gets no
// interface index and is identified by its wdev id.
bool put_wdev(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev) {
    return nla_put_u32(msg, A::wiphy_index, static_cast<u32>(rdev->wiphy_idx)) ||
           (wdev->netdev && nla_put_u32(msg, A::interface_index, static_cast<u32>(wdev->netdev->ifindex))) ||
           nla_put_u64(msg, A::wdev_id, wdev_id(wdev));
}

u64 wdev_id(const wireless_dev* wdev) {
    // The wiphy index fills the upper 32 bits and the identifier the lower ones: wiphy 2 with
    // identifier 5 gives 0x0000000200000005. The cast has to come before the shift, since shifting
    // an int by 32 is undefined. Both lookups below take the id apart in the same way.
    return static_cast<u64>(wiphy_to_rdev(wdev->wiphy)->wiphy_idx) << 32 | wdev->identifier;
}
// ---- Looking up what a request addresses (RTNL held) ----

wireless_dev* __cfg80211_wdev_from_attrs(nlattr** attrs) {
    // The RTNL keeps the device and interface lists stable during the walk, and the returned
    // pointer stays good only while the caller goes on holding it.
    ASSERT_RTNL();
    bool have_ifidx = attrs[A::interface_index];
    bool have_wdev_id = attrs[A::wdev_id];
    // A request that names no interface is malformed and gets -EINVAL; one that names an interface
    // which is not found gets -ENODEV at the end.
    if (!have_ifidx && !have_wdev_id) return static_cast<wireless_dev*>(ERR_PTR(-EINVAL));
    int ifidx = have_ifidx ? static_cast<int>(nla_get_u32(attrs[A::interface_index])) : -1;
    u64 wid = have_wdev_id ? nla_get_u64(attrs[A::wdev_id]) : 0;
    cfg80211_rdev* rdev;
    list_for_each_entry(rdev, &cfg80211_rdev_list, list) {
        // The upper half of the id names the wiphy, so the other devices can be skipped. Without
        // an id, the search by interface index has to go through every device.
        if (have_wdev_id && rdev->wiphy_idx != static_cast<int>(wid >> 32)) continue;
        wireless_dev* wdev;
        list_for_each_entry(wdev, &rdev->wdev_list, list) {
            // When a request carries both attributes, the first interface matching either one is
            // returned, within the wiphy the id names. An interface without a netdev can be
            // reached only through its id.
            if (have_ifidx && wdev->netdev && wdev->netdev->ifindex == ifidx) return wdev;
            // Comparing the lower half is enough, because the wiphy was already matched in the
            // outer loop. Identifiers alone need not differ between two wiphys.
            if (have_wdev_id && wdev->identifier == static_cast<u32>(wid)) return wdev;
        }
    }
    return static_cast<wireless_dev*>(ERR_PTR(-ENODEV));
}
// Finds the device from up to three attributes and insists that the ones that resolve agree. Each
// step computes a candidate and compares it with the result so far: wiphy index 1 together with an
// interface that belongs to wiphy 0 ends in -EINVAL and not in a silent choice between them.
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
            // The wiphy alone does not make the id valid. If no interface on it has that
            // identifier the candidate is dropped, and the comparison below then fails when a
            // wiphy index had already picked a device.
            if (!found) tmp = nullptr;
            if (rdev && tmp != rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            rdev = tmp;
        }
    }
    if (attrs[A::interface_index]) {
        net_device* netdev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(attrs[A::interface_index])));
        if (netdev) {
            auto* wdev = static_cast<wireless_dev*>(netdev->ieee80211_ptr);
            // A network device without ieee80211_ptr is not a wireless one, so it belongs to no
            // wiphy. Without this test the next line would dereference null.
            if (!wdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            cfg80211_rdev* tmp = wiphy_to_rdev(wdev->wiphy);
            if (rdev && tmp != rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-EINVAL));
            rdev = tmp;
        }
    }
    // Reached with null when the attributes were present but none led to a device.
    if (!rdev) return static_cast<cfg80211_rdev*>(ERR_PTR(-ENODEV));
    return rdev;
}
// Runs before a command's handler and leaves the device in user_ptr[0] and, for interface
// commands, the netdev or wdev in user_ptr[1]. On success the RTNL, if asked for, stays held until
// nl80211_post_doit. Generic netlink does not call post_doit after a failure here, so each error
// path has to drop the lock itself.
int nl80211_pre_doit(const genl_ops* ops, skbuff*, genl_info* info) {
    bool rtnl = ops->internal_flags & NL80211_FLAG_NEED_RTNL;
    if (rtnl) rtnl_lock();
    // The lookups assert the RTNL, so a row that asks for a wiphy, netdev or wdev must also set
    // NL80211_FLAG_NEED_RTNL. The wiphy case returns at once: the interface flags are not looked
    // at and no device reference is taken.
    if (ops->internal_flags & NL80211_FLAG_NEED_WIPHY) {
        cfg80211_rdev* rdev = __cfg80211_rdev_from_attrs(info->attrs);
        if (IS_ERR(rdev)) {
            if (rtnl) rtnl_unlock();
            return static_cast<int>(PTR_ERR(rdev));
        }
        info->user_ptr[0] = rdev;
        return 0;
    }
    // Commands that ask for neither go straight to their handler, which must find what it works on
    // by itself.
    if (!(ops->internal_flags & (NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_NEED_WDEV))) return 0;
    wireless_dev* wdev = __cfg80211_wdev_from_attrs(info->attrs);
    if (IS_ERR(wdev)) {
        if (rtnl) rtnl_unlock();
        return static_cast<int>(PTR_ERR(wdev));
    }
    net_device* dev = wdev->netdev;
    // The flag decides the type stored in user_ptr[1]: a net_device here, a wireless_dev
    // otherwise. Handler and post_doit cast it back without a check, so a row's flag and its
    // handler have to match.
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
        // Taken after the last check that can fail, so no error path has to give it back.
        // nl80211_post_doit drops this reference.
        dev_hold(dev);
    } else if ((ops->internal_flags & NL80211_FLAG_CHECK_NETDEV_UP) && !wdev->p2p_started) {
        // An interface without a netdev has no running state to ask for; p2p_started takes its
        // place in the "up" check.
        if (rtnl) rtnl_unlock();
        return -ENETDOWN;
    }
    info->user_ptr[0] = wiphy_to_rdev(wdev->wiphy);
    return 0;
}
// Undoes nl80211_pre_doit after the handler has returned, whether or not the handler succeeded.
void nl80211_post_doit(const genl_ops* ops, skbuff*, genl_info* info) {
    if (info->user_ptr[1]) {
        // This reads the wdev after the handler has run. A handler that frees the wdev must
        // therefore set user_ptr[1] to null first, or this becomes a use of freed memory.
        if (ops->internal_flags & NL80211_FLAG_NEED_WDEV) {
            auto* wdev = static_cast<wireless_dev*>(info->user_ptr[1]);
            if (wdev->netdev) dev_put(wdev->netdev);
        } else {
            dev_put(static_cast<net_device*>(info->user_ptr[1]));
        }
    }
    // The reference has to be dropped before this. rtnl_unlock finishes pending device removals
    // and waits for their references to go, so a command that unregistered its own interface would
    // otherwise wait for the reference held here.
    if (ops->internal_flags & NL80211_FLAG_NEED_RTNL) rtnl_unlock();
    // Used for commands whose request carries keys: the payload is overwritten so that the secret
    // does not linger in the freed buffer. The parsed attributes point into this payload, so
    // nothing may read them afterwards.
    if (ops->internal_flags & NL80211_FLAG_CLEAR_SKB) {
        nlmsghdr* nlh = info->nlhdr;
        // The netlink header is kept and the rest cleared: a message of 100 bytes has 84 zeroed
        // from offset 16. The comparison keeps the unsigned subtraction from wrapping around on a
        // shorter length.
        if (nlh->nlmsg_len > NLMSG_HDRLEN) memset(nlmsg_data(nlh), 0, nlh->nlmsg_len - NLMSG_HDRLEN);
    }
}
// The first call of a per-interface dump parses the request into the
// family's shared attribute array; later calls find the device again by
// the indexes kept in the dump state.
int nl80211_prepare_wdev_dump(netlink_callback* cb, cfg80211_rdev** rdev, wireless_dev** wdev) {
    // On success this function returns with the RTNL held and the caller has to release it; on
    // failure it has already been released.
    rtnl_lock();
    // The dump state starts zeroed, so a zero here marks the first call.
    if (!cb->args[0]) {
        // The message must hold the netlink and generic headers, 16 + 4 bytes, before the
        // attributes behind them can be parsed.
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
        // The 1 is added so that wiphy 0 is stored as 1 and cannot be mistaken for a dump that has
        // not started. Slots 0 and 1 belong to this helper, so a dump has to keep its own position
        // in later ones.
        cb->args[0] = (*rdev)->wiphy_idx + 1;
        cb->args[1] = static_cast<long>((*wdev)->identifier);
        return 0;
    }
    // Indexes are kept instead of pointers because the RTNL is released between calls, and the
    // device or interface may be gone by now. Either case ends the dump with -ENODEV.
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
// These three look up their target and take the RTNL but do not require the interface to be up,
// unlike the NEED_..._UP combinations.
constexpr u8 RTNL_WIPHY = NL80211_FLAG_NEED_WIPHY | NL80211_FLAG_NEED_RTNL;
constexpr u8 RTNL_WDEV = NL80211_FLAG_NEED_WDEV | NL80211_FLAG_NEED_RTNL;
constexpr u8 RTNL_NETDEV = NL80211_FLAG_NEED_NETDEV | NL80211_FLAG_NEED_RTNL;
// One row per command: policy, handler, dump, end of dump, command number, preparation flags,
// permission. The row is found by its command number, so order is free but a number may appear
// only once. A null handler means the command can only be dumped. The preparation flags act on the
// handler alone: dump callbacks do not pass through nl80211_pre_doit and do their own locking and
// lookup. GENL_ADMIN_PERM demands CAP_NET_ADMIN of the sender.
constinit const genl_ops nl80211_ops[] = {
    {nl80211_policy_t.p, nl80211_get_wiphy, nl80211_dump_wiphy, nl80211_dump_wiphy_done, C::get_wiphy, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_wiphy, nullptr, nullptr, C::set_wiphy, NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_interface, nl80211_dump_interface, nullptr, C::get_interface, RTNL_WDEV, 0},
    {nl80211_policy_t.p, nl80211_set_interface, nullptr, nullptr, C::set_interface, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_interface, nullptr, nullptr, C::new_interface, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_interface, nullptr, nullptr, C::del_interface, RTNL_WDEV, GENL_ADMIN_PERM},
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
    {nl80211_policy_t.p, nl80211_get_station, nl80211_dump_station, nullptr, 17, RTNL_NETDEV, 0},
    {nl80211_policy_t.p, nl80211_set_station, nullptr, nullptr, 18, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_station, nullptr, nullptr, 19, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_station, nullptr, nullptr, 20, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mpath, nl80211_dump_mpath, nullptr, 21, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mpp, nl80211_dump_mpp, nullptr, 107, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mpath, nullptr, nullptr, 22, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_new_mpath, nullptr, nullptr, 23, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_del_mpath, nullptr, nullptr, 24, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_bss, nullptr, nullptr, 25, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_reg_do, nl80211_get_reg_dump, nullptr, C::get_reg_do, NL80211_FLAG_NEED_RTNL, 0},
    {nl80211_policy_t.p, nl80211_set_reg, nullptr, nullptr, C::set_reg, NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_req_set_reg, nullptr, nullptr, C::req_set_reg, 0, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_mesh_config, nullptr, nullptr, 28, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL, 0},
    {nl80211_policy_t.p, nl80211_update_mesh_config, nullptr, nullptr, 29, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_trigger_scan, nullptr, nullptr, C::trigger_scan, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nullptr, nl80211_dump_scan, nullptr, C::dump_scan, 0, 0},
    {nl80211_policy_t.p, nl80211_start_sched_scan, nullptr, nullptr, 75, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_stop_sched_scan, nullptr, nullptr, 76, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_authenticate, nullptr, nullptr, 37, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_associate, nullptr, nullptr, 38, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_deauthenticate, nullptr, nullptr, 39, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_disassociate, nullptr, nullptr, 40, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_ibss, nullptr, nullptr, 43, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_ibss, nullptr, nullptr, 44, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_connect, nullptr, nullptr, 46, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_disconnect, nullptr, nullptr, 48, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_wiphy_netns, nullptr, nullptr, C::wiphy_netns, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nullptr, nl80211_dump_survey, nullptr, 50, 0, 0},
    {nl80211_policy_t.p, nl80211_setdel_pmksa, nullptr, nullptr, 52, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_setdel_pmksa, nullptr, nullptr, 53, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_flush_pmksa, nullptr, nullptr, 54, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_remain_on_channel, nullptr, nullptr, 55, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_cancel_remain_on_channel, nullptr, nullptr, 56,
     NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_tx_bitrate_mask, nullptr, nullptr, 57, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_register_mgmt, nullptr, nullptr, 58, RTNL_WDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tx_mgmt, nullptr, nullptr, 59, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tx_mgmt_cancel_wait, nullptr, nullptr, 67, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_power_save, nullptr, nullptr, 61, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_power_save, nullptr, nullptr, 62, RTNL_NETDEV, 0},
    {nl80211_policy_t.p, nl80211_set_cqm, nullptr, nullptr, 63, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_channel, nullptr, nullptr, 65, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_wds_peer, nullptr, nullptr, 66, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_mesh, nullptr, nullptr, 68, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_mesh, nullptr, nullptr, 69, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_join_ocb, nullptr, nullptr, 108, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_leave_ocb, nullptr, nullptr, 109, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_wowlan, nullptr, nullptr, 73, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_wowlan, nullptr, nullptr, 74, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_rekey_data, nullptr, nullptr, 79,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL | NL80211_FLAG_CLEAR_SKB, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_mgmt, nullptr, nullptr, 82, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_tdls_oper, nullptr, nullptr, 81, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_register_unexpected_frame, nullptr, nullptr, 83, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_probe_client, nullptr, nullptr, 84, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_register_beacons, nullptr, nullptr, 85, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_noack_map, nullptr, nullptr, 87, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_start_p2p_device, nullptr, nullptr, 89, RTNL_WDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_stop_p2p_device, nullptr, nullptr, 90, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mcast_rate, nullptr, nullptr, 92, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_set_mac_acl, nullptr, nullptr, 93, RTNL_NETDEV, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_start_radar_detection, nullptr, nullptr, 94,
     NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_protocol_features, nullptr, nullptr, C::get_protocol_features, 0, 0},
    {nl80211_policy_t.p, nl80211_update_ft_ies, nullptr, nullptr, 96, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_crit_protocol_start, nullptr, nullptr, 98, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_crit_protocol_stop, nullptr, nullptr, 99, NEED_WDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_get_coalesce, nullptr, nullptr, 100, RTNL_WIPHY, 0},
    {nl80211_policy_t.p, nl80211_set_coalesce, nullptr, nullptr, 101, RTNL_WIPHY, GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_channel_switch, nullptr, nullptr, 102, NEED_NETDEV_UP | NL80211_FLAG_NEED_RTNL,
     GENL_ADMIN_PERM},
    {nl80211_policy_t.p, nl80211_vendor_cmd, nullptr, nullptr, 103, RTNL_WIPHY, GENL_ADMIN_PERM},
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
// Runs where the socket is released, possibly atomic: everything that
// sleeps is left to the device's works.
int nl80211_netlink_notify(notifier*, unsigned long state, void* data) {
    if (state != NETLINK_URELEASE) return NOTIFY_DONE;
    auto* ev = static_cast<netlink_release_event*>(data);
    // Port 0 stands for "no owner" in the owner_nlportid fields. Letting it through would match
    // every interface that nobody owns and queue it for removal.
    if (!ev->portid) return NOTIFY_OK;
    // The RTNL is a sleeping lock and cannot be taken here, so RCU keeps the devices, interfaces
    // and the scan request from being freed during the walk.
    rcu_read_lock();
    cfg80211_rdev* rdev;
    list_for_each_entry_rcu(rdev, &cfg80211_rdev_list, list) {
        cfg80211_sched_scan_request* sched = rcu_dereference(rdev->sched_scan_req);
        bool stop_sched = sched && sched->owner_nlportid == ev->portid;
        bool destroy = false;
        wireless_dev* wdev;
        list_for_each_entry_rcu(wdev, &rdev->wdev_list, list) {
            // The loop goes on after an owned interface has been found, because the socket may
            // have frame registrations on the others too.
            cfg80211_mlme_unregister_socket(wdev, ev->portid);
            if (wdev->owner_nlportid == ev->portid) destroy = true;
        }
        unregister_beacons(rdev, ev->portid);
        if (destroy) {
            // Removing the owned interfaces also ends a scan running on them.
            auto* item = static_cast<cfg80211_iface_destroy*>(kzalloc(sizeof(cfg80211_iface_destroy), GFP_ATOMIC));
            if (!item) continue;
            // Set before the item goes on the list: once it is there, the work may pick it up.
            item->nlportid = ev->portid;
            // Each released socket adds its own item, because scheduling a work that is already
            // pending does nothing more. Two sockets closing before the work runs thus both leave
            // their port on the list.
            spin_lock(&rdev->destroy_list_lock);
            list_add(&item->list, &rdev->destroy_list);
            spin_unlock(&rdev->destroy_list_lock);
            schedule_work(&rdev->destroy_work);
        } else if (stop_sched) {
            // With the owner cleared, the release of a later socket that is given the same port
            // number does not match this request again.
            sched->owner_nlportid = 0;
            // The work is queued only if the driver can stop a scheduled scan: the operation must
            // exist and the wiphy must announce the feature.
            if (rdev->ops->stop_scheduled_scan && (rdev->wiphy_.flags & WIPHY_FLAG_SUPPORTS_SCHED_SCAN))
                schedule_work(&rdev->sched_scan_stop_wk);
        }
    }
    rcu_read_unlock();
    return NOTIFY_OK;
}
notifier nl80211_netlink_notifier = {nl80211_netlink_notify, nullptr, 0};

}  // namespace nl80211_impl

// Fills in the family, registers it and then the socket-release notifier. Everything has to be set
// before __genl_register_family, since requests may arrive as soon as it succeeds.
int nl80211_init() {
    genl_family* f = &nl80211_fam;
    // The family number is assigned at registration, so user space has to look it up by the name
    // "nl80211".
    f->id = GENL_ID_GENERATE;
    f->hdrsize = 0;
    strlcpy(f->name, "nl80211", GENL_NAMSIZ);
    f->version = 1;
    f->maxattr = A::max_attr;
    f->netnsok = true;
    // Commands are serialised by generic netlink, and registration allocates the family's attrbuf
    // only in this mode. nl80211_prepare_wdev_dump parses into that array, so turning this on
    // would leave it without one.
    f->parallel_ops = false;
    f->pre_doit = nl80211_pre_doit;
    f->post_doit = nl80211_post_doit;
    f->ops = nl80211_ops;
    // Counted from the array, so adding a row needs no second change here; the same goes for the
    // groups below.
    f->n_ops = sizeof(nl80211_ops) / sizeof(nl80211_ops[0]);
    f->mcgrps = nl80211_mcgrps;
    f->n_mcgrps = sizeof(nl80211_mcgrps) / sizeof(nl80211_mcgrps[0]);
    if (int err = __genl_register_family(f)) return err;
    // If this fails, the family is withdrawn again. Left registered without the notifier, it would
    // hand out interfaces and scans tied to a socket with nothing to clean them up when that
    // socket closes.
    if (int err = netlink_register_notifier(&nl80211_netlink_notifier)) {
        genl_unregister_family(f);
        return err;
    }
    return 0;
}
