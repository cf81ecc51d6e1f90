// Shared by the nl80211 family's files: the flags and groups of the command table,
// the message helpers, and every command handler the table dispatches to.
#pragma once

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

namespace nl80211_impl {

enum : u8 {
    NL80211_FLAG_NEED_WIPHY = 0x01,
    NL80211_FLAG_NEED_NETDEV = 0x02,
    NL80211_FLAG_NEED_RTNL = 0x04,
    NL80211_FLAG_CHECK_NETDEV_UP = 0x08,
    NL80211_FLAG_NEED_WDEV = 0x10,
    NL80211_FLAG_CLEAR_SKB = 0x20,
};
enum : unsigned { MCGRP_CONFIG, MCGRP_SCAN, MCGRP_REGULATORY, MCGRP_MLME, MCGRP_VENDOR };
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
// ---- Keys ----

namespace K = nl80211_key_attr;
struct parsed_key {
    key_params p;
    int idx;
    int type;
    bool def, defmgmt;
    bool def_uni, def_multi;
};
struct get_key_cookie {
    skbuff* msg;
    int error;
    int idx;
};
// Another BSS's beacons go to the sockets that registered for them.
struct beacon_registration {
    list_link list;
    u32 nlportid;
};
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
constexpr int MESH_PARAM_MAX = 28;
struct mesh_policy_table {
    nla_policy p[MESH_PARAM_MAX + 1];
};
// ---- Wake-on-WLAN and coalescing ----

// Attributes of a packet pattern, of the triggers and of a coalescing rule.
enum : int { PKTPAT_MASK = 1, PKTPAT_PATTERN = 2, PKTPAT_OFFSET = 3, PKTPAT_MAX = 3 };
enum : int { WOWLAN_TRIG_ANY = 1, WOWLAN_TRIG_DISCONNECT = 2, WOWLAN_TRIG_MAGIC_PKT = 3, WOWLAN_TRIG_PKT_PATTERN = 4,
             WOWLAN_TRIG_GTK_REKEY_SUPPORTED = 5, WOWLAN_TRIG_GTK_REKEY_FAILURE = 6, WOWLAN_TRIG_EAP_IDENT_REQUEST = 7,
             WOWLAN_TRIG_4WAY_HANDSHAKE = 8, WOWLAN_TRIG_RFKILL_RELEASE = 9, WOWLAN_TRIG_TCP_CONNECTION = 14,
             WOWLAN_TRIG_NET_DETECT = 18, WOWLAN_TRIG_MAX = 18 };
// Attributes of a wake-up TCP connection (its trigger's nest, and the
// support limits of the wiphy description).
enum : int { WOWLAN_TCP_SRC_IPV4 = 1, WOWLAN_TCP_DST_IPV4 = 2, WOWLAN_TCP_DST_MAC = 3, WOWLAN_TCP_SRC_PORT = 4,
             WOWLAN_TCP_DST_PORT = 5, WOWLAN_TCP_DATA_PAYLOAD = 6, WOWLAN_TCP_DATA_PAYLOAD_SEQ = 7,
             WOWLAN_TCP_DATA_PAYLOAD_TOKEN = 8, WOWLAN_TCP_DATA_INTERVAL = 9, WOWLAN_TCP_WAKE_PAYLOAD = 10,
             WOWLAN_TCP_WAKE_MASK = 11, WOWLAN_TCP_MAX = 11 };
enum : int { COALESCE_RULE_DELAY = 1, COALESCE_RULE_CONDITION = 2, COALESCE_RULE_PKT_PATTERN = 3, COALESCE_RULE_MAX = 3 };
struct wowlan_policy_table {
    nla_policy p[WOWLAN_TRIG_MAX + 1];
};
struct pattern_limits {
    int n_patterns, min_len, max_len, max_offset;
};
enum : int {
    CQM_RSSI_THOLD = 1, CQM_RSSI_HYST = 2, CQM_RSSI_EVENT = 3, CQM_PKT_LOSS_EVENT = 4,
    CQM_TXE_RATE = 5, CQM_TXE_PKTS = 6, CQM_TXE_INTVL = 7, CQM_BEACON_LOSS_EVENT = 8, CQM_MAX = 8
};
enum : int { TXRATE_LEGACY = 1, TXRATE_HT = 2, TXRATE_VHT = 3, TXRATE_GI = 4, TXRATE_MAX = 4 };
// ---- Channel survey ----

enum : int {
    SURVEY_FREQUENCY = 1, SURVEY_NOISE = 2, SURVEY_IN_USE = 3, SURVEY_TIME = 4, SURVEY_TIME_BUSY = 5,
    SURVEY_TIME_EXT_BUSY = 6, SURVEY_TIME_RX = 7, SURVEY_TIME_TX = 8, SURVEY_TIME_SCAN = 9
};
// ---- Link offloads and hints for the driver ----

enum : int { REKEY_KEK = 1, REKEY_KCK = 2, REKEY_REPLAY_CTR = 3, REKEY_MAX = 3 };
// ---- Vendor commands and the driver's own messages ----

// What a vendor message carries between its builder and its sender, in
// the message's control area.
struct vendor_ctl {
    cfg80211_rdev* rdev;
    void* hdr;
    nlattr* nest;
};
static_assert(sizeof(vendor_ctl) <= sizeof(static_cast<skbuff*>(nullptr)->ctl_buf));

extern genl_family nl80211_fam;
// The head every interface event carries: wiphy, interface and wdev.
bool put_wdev(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev);
// The policy every request is validated against.
extern const nla_policy* const nl80211_policy;

int nla_put_flag(skbuff* skb, int type);
nlattr* nl80211_nest_start(skbuff* skb, int type);
void* nl80211hdr_put(skbuff* skb, u32 portid, u32 seq, int flags, u8 cmd);
nlmsghdr* hdr_nlh(void* hdr);
void genlmsg_end(skbuff* skb, void* hdr);
void genlmsg_cancel(skbuff* skb, void* hdr);
int genlmsg_reply(skbuff* skb, genl_info* info);
void nl80211_multicast(skbuff* msg, unsigned group, gfp_t gfp);
u64 wdev_id(const wireless_dev* wdev);
wireless_dev* __cfg80211_wdev_from_attrs(nlattr** attrs);
cfg80211_rdev* __cfg80211_rdev_from_attrs(nlattr** attrs);
int nl80211_pre_doit(const genl_ops* ops, skbuff*, genl_info* info);
void nl80211_post_doit(const genl_ops* ops, skbuff*, genl_info* info);
int nl80211_prepare_wdev_dump(netlink_callback* cb, cfg80211_rdev** rdev, wireless_dev** wdev);
int nl80211_msg_put_channel(skbuff* msg, const ieee80211_channel* chan, bool large);
int nl80211_put_iftypes(skbuff* msg, int attr, u16 ifmodes);
int nl80211_put_iface_combinations(wiphy* w, skbuff* msg, bool large);
int nl80211_send_band_rateinfo(skbuff* msg, ieee80211_supported_band* sband);
#define OP(slot) [](const cfg80211_ops* o, const wiphy*, bool);
#undef OP

// One stage of the description; false when an attribute did not fit.
bool nl80211_put_stage(cfg80211_rdev* rdev, skbuff* msg, nl80211_dump_wiphy_state* state, bool* stop);
int nl80211_send_wiphy(cfg80211_rdev* rdev, u8 cmd, skbuff* msg, u32 portid, u32 seq, int flags,
                       nl80211_dump_wiphy_state* state);
int nl80211_dump_wiphy_parse(netlink_callback* cb, nl80211_dump_wiphy_state* state);
int nl80211_dump_wiphy(skbuff* skb, netlink_callback* cb);
int nl80211_dump_wiphy_done(netlink_callback* cb);
int nl80211_get_wiphy(skbuff*, genl_info* info);
int nl80211_set_wiphy(skbuff*, genl_info* info);
int nl80211_send_iface(skbuff* msg, u32 portid, u32 seq, int flags, cfg80211_rdev* rdev, wireless_dev* wdev,
                       bool removal);
int nl80211_dump_interface(skbuff* skb, netlink_callback* cb);
int nl80211_get_interface(skbuff*, genl_info* info);
int parse_monitor_flags(nlattr* nla, u32* mntrflags);
int nl80211_valid_4addr(cfg80211_rdev* rdev, bool use_4addr, nl80211_iftype iftype);
int nl80211_new_interface(skbuff*, genl_info* info);
int nl80211_start_p2p_device(skbuff*, genl_info* info);
int nl80211_stop_p2p_device(skbuff*, genl_info* info);
int nl80211_del_interface(skbuff*, genl_info* info);
int nl80211_set_interface(skbuff*, genl_info* info);
int nl80211_put_regdom(const ieee80211_regdomain* regdom, skbuff* msg);
int nl80211_get_reg_do(skbuff*, genl_info* info);
int nl80211_send_regdom(skbuff* msg, netlink_callback* cb, u32 seq, int flags, wiphy* w,
                        const ieee80211_regdomain* regdom);
int nl80211_get_reg_dump(skbuff* skb, netlink_callback* cb);
int nl80211_set_reg(skbuff*, genl_info* info);
int nl80211_req_set_reg(skbuff*, genl_info* info);
bool is_valid_ie_attr(const nlattr* attr);
int validate_scan_freqs(const nlattr* freqs);
int scan_channel_count(wiphy* w, const nlattr* freqs);
int fill_scan_channels(wiphy* w, nlattr* freqs, ieee80211_channel** out);
int count_nested(const nlattr* n);
int fill_scan_ssids(nlattr* ssids, cfg80211_ssid* out);
int nl80211_parse_random_mac(nlattr** a, u8* addr, u8* mask);
int nl80211_trigger_scan(skbuff*, genl_info* info);
int nl80211_send_bss(skbuff* msg, netlink_callback* cb, u32 seq, int flags, cfg80211_rdev* rdev, wireless_dev* wdev,
                     cfg80211_internal_bss* intbss);
cfg80211_sched_scan_request* nl80211_parse_sched_scan(wiphy* w, wireless_dev* wdev, nlattr** a);
int nl80211_start_sched_scan(skbuff*, genl_info* info);
int nl80211_stop_sched_scan(skbuff*, genl_info* info);
int nl80211_dump_scan(skbuff* skb, netlink_callback* cb);
int nl80211_send_scan_msg(skbuff* msg, cfg80211_rdev* rdev, wireless_dev* wdev, u8 cmd);
int nl80211_get_protocol_features(skbuff*, genl_info* info);
int nl80211_wiphy_netns(skbuff*, genl_info* info);
int nl80211_parse_key_default_types(const nlattr* nla, parsed_key* k);
int nl80211_parse_key_new(const nlattr* key, parsed_key* k);
int nl80211_parse_key_old(nlattr** a, parsed_key* k);
int nl80211_parse_key(genl_info* info, parsed_key* k);
int nl80211_key_allowed(wireless_dev* wdev);
void get_key_callback(void* c, key_params* params);
int nl80211_get_key(skbuff*, genl_info* info);
int nl80211_new_key(skbuff*, genl_info* info);
int nl80211_del_key(skbuff*, genl_info* info);
int nl80211_set_key(skbuff*, genl_info* info);
int nl80211_parse_beacon(nlattr** a, cfg80211_beacon_data* bcn);
int nl80211_parse_chandef(cfg80211_rdev* rdev, nlattr** a, cfg80211_chan_def* chandef);
int nl80211_send_chandef(skbuff* msg, const cfg80211_chan_def* chandef);
int nl80211_crypto_settings(cfg80211_rdev* rdev, nlattr** a, cfg80211_crypto_settings* c, int max_pairwise);
cfg80211_acl_data* parse_acl_data(wiphy* w, genl_info* info);
bool is_ap_iftype(u32 iftype);
int nl80211_set_mac_acl(skbuff*, genl_info* info);
int parse_p2p_ps(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a, s8* ctwindow, s8* opp_ps);
int nl80211_set_bss(skbuff*, genl_info* info);
int nl80211_register_beacons(skbuff*, genl_info* info);
void unregister_beacons(cfg80211_rdev* rdev, u32 portid);
int nl80211_start_ap(skbuff*, genl_info* info);
int nl80211_stop_ap(skbuff*, genl_info* info);
int nl80211_set_beacon(skbuff*, genl_info* info);
int __nl80211_set_channel(cfg80211_rdev* rdev, wireless_dev* wdev, nlattr** a);
int nl80211_set_channel(skbuff*, genl_info* info);
bool nl80211_put_sta_rate(skbuff* msg, const rate_info* rate, int attr);
int nl80211_send_station(skbuff* msg, u8 cmd, u32 portid, u32 seq, int flags, const cfg80211_rdev* rdev,
                         net_device* dev, const u8* mac, const station_info* sinfo);
bool nl80211_put_sta_rate(skbuff* msg, const rate_info* rate, int attr);
bool nl80211_put_signal(skbuff* msg, u8 mask, const s8* signal, int attr);
void station_event(u8 cmd, net_device* dev, const u8* mac, const station_info* sinfo, gfp_t gfp);
int nl80211_get_station(skbuff*, genl_info* info);
int nl80211_dump_station(skbuff* skb, netlink_callback* cb);
int nl80211_del_station(skbuff*, genl_info* info);
// The station parameters requests share; each 0 or a negative error.
int parse_station_flags(genl_info* info, u32 iftype, station_parameters* p);
int nl80211_parse_sta_wme(genl_info* info, station_parameters* p);
int nl80211_parse_sta_channel_info(genl_info* info, station_parameters* p);
net_device* get_vlan(genl_info* info, cfg80211_rdev* rdev);
int nl80211_new_station(skbuff*, genl_info* info);
int nl80211_set_station(skbuff*, genl_info* info);
int nl80211_tdls_mgmt(skbuff*, genl_info* info);
int nl80211_tdls_oper(skbuff*, genl_info* info);
int nl80211_parse_connkeys(cfg80211_rdev* rdev, nlattr* list, cfg80211_cached_keys** out, bool* no_ht);
int nl80211_parse_link_overrides(cfg80211_rdev* rdev, nlattr** a, u32* flags, u8* ht_capa, u8* ht_capa_mask,
                                 u8* vht_capa, u8* vht_capa_mask);
int nl80211_connect(skbuff*, genl_info* info);
int nl80211_disconnect(skbuff*, genl_info* info);
int nl80211_join_ibss(skbuff*, genl_info* info);
int nl80211_leave_ibss(skbuff*, genl_info* info);
int nl80211_register_mgmt(skbuff*, genl_info* info);
int nl80211_tx_mgmt(skbuff*, genl_info* info);
int nl80211_parse_basic_rates(ieee80211_supported_band* sband, const nlattr* nla, u32* mask);
s64 mesh_value(const mesh_config* c, const mesh_param& m);
void set_mesh_value(mesh_config* c, const mesh_param& m, s64 v);
s64 attr_value(const nlattr* a, mesh_width w);
int nl80211_parse_mesh_config(genl_info* info, mesh_config* conf, u32* mask);
int nl80211_get_mesh_config(skbuff*, genl_info* info);
int nl80211_update_mesh_config(skbuff*, genl_info* info);
int nl80211_send_mpath(skbuff* msg, u32 portid, u32 seq, int flags, net_device* dev, const u8* dst,
                       const u8* next_hop, const mpath_info* p);
bool is_mesh_point(net_device* dev);
int get_path_common(genl_info* info, bool proxy);
int dump_path_common(skbuff* skb, netlink_callback* cb, bool proxy);
int nl80211_get_mpath(skbuff*, genl_info* info);
int nl80211_get_mpp(skbuff*, genl_info* info);
int nl80211_dump_mpath(skbuff* skb, netlink_callback* cb);
int nl80211_dump_mpp(skbuff* skb, netlink_callback* cb);
int put_path_common(genl_info* info, bool create);
int nl80211_new_mpath(skbuff*, genl_info* info);
int nl80211_set_mpath(skbuff*, genl_info* info);
int nl80211_del_mpath(skbuff*, genl_info* info);
int nl80211_join_mesh(skbuff*, genl_info* info);
int nl80211_leave_mesh(skbuff*, genl_info* info);
int nl80211_join_ocb(skbuff*, genl_info* info);
int nl80211_leave_ocb(skbuff*, genl_info* info);
// Shortest wait after a frame and shortest remain-on-channel period (ms).
constexpr u32 NL80211_MIN_REMAIN_ON_CHANNEL_TIME = 10;
skbuff* nl80211_cookie_reply_new(genl_info* info, u8 cmd, void** hdr, int* err);
int nl80211_cookie_reply_send(genl_info* info, skbuff* msg, void* hdr, u64 cookie);
void nl80211_send_remain_on_chan_event(u8 cmd, cfg80211_rdev* rdev, wireless_dev* wdev, u64 cookie,
                                       ieee80211_channel* chan, unsigned int duration, gfp_t gfp);
int nl80211_remain_on_channel(skbuff*, genl_info* info);
int nl80211_cancel_remain_on_channel(skbuff*, genl_info* info);
int nl80211_tx_mgmt_cancel_wait(skbuff*, genl_info* info);
int nl80211_register_unexpected_frame(skbuff*, genl_info* info);
int nl80211_probe_client(skbuff*, genl_info* info);
int nl80211_start_radar_detection(skbuff*, genl_info* info);
int nl80211_channel_switch(skbuff*, genl_info* info);
void free_patterns(cfg80211_pkt_pattern* p, int n);
int parse_patterns(nlattr* list, const pattern_limits& lim, cfg80211_pkt_pattern** out, int* n_out);
int put_patterns(skbuff* msg, int attr, const cfg80211_pkt_pattern* p, int n);
int nl80211_set_wowlan(skbuff*, genl_info* info);
int nl80211_get_wowlan(skbuff*, genl_info* info);
int nl80211_set_coalesce(skbuff*, genl_info* info);
int nl80211_get_coalesce(skbuff*, genl_info* info);
bool is_station_type(const wireless_dev* wdev);
int nl80211_set_power_save(skbuff*, genl_info* info);
int nl80211_get_power_save(skbuff*, genl_info* info);
int nl80211_set_cqm(skbuff*, genl_info* info);
void full_rate_mask(const ieee80211_supported_band* sband, u32* legacy, u8* ht, u16* vht);
int nl80211_set_tx_bitrate_mask(skbuff*, genl_info* info);
int nl80211_send_survey(skbuff* msg, u32 portid, u32 seq, net_device* dev, const survey_info* s);
int nl80211_dump_survey(skbuff* skb, netlink_callback* cb);
ieee80211_channel* request_channel(cfg80211_rdev* rdev, const nlattr* freq);
int nl80211_authenticate(skbuff*, genl_info* info);
int nl80211_associate(skbuff*, genl_info* info);
int nl80211_leave_bss(genl_info* info, bool deauth);
int nl80211_deauthenticate(skbuff*, genl_info* info);
int nl80211_disassociate(skbuff*, genl_info* info);
int nl80211_setdel_pmksa(skbuff*, genl_info* info);
int nl80211_flush_pmksa(skbuff*, genl_info* info);
int nl80211_set_rekey_data(skbuff*, genl_info* info);
int nl80211_set_noack_map(skbuff*, genl_info* info);
int nl80211_set_wds_peer(skbuff*, genl_info* info);
bool nl80211_parse_mcast_rate(cfg80211_rdev* rdev, int mcast_rate[3], int rateval);
int nl80211_set_mcast_rate(skbuff*, genl_info* info);
int nl80211_update_ft_ies(skbuff*, genl_info* info);
int nl80211_crit_protocol_start(skbuff*, genl_info* info);
int nl80211_crit_protocol_stop(skbuff*, genl_info* info);
int nl80211_set_qos_map(skbuff*, genl_info* info);
int nl80211_add_tx_ts(skbuff*, genl_info* info);
int nl80211_del_tx_ts(skbuff*, genl_info* info);
int nl80211_tdls_channel_switch(skbuff*, genl_info* info);
int nl80211_tdls_cancel_channel_switch(skbuff*, genl_info* info);
vendor_ctl* ctl_of(skbuff* skb);
skbuff* __cfg80211_alloc_vendor_skb(cfg80211_rdev* rdev, int approxlen, u32 portid, u32 seq, int cmd, int attr,
                         const nl80211_vendor_cmd_info* info, gfp_t gfp);
vendor_ctl finish_vendor_skb(skbuff* skb);
int nl80211_vendor_cmd(skbuff*, genl_info* info);
int nl80211_netlink_notify(notifier*, unsigned long state, void* data);

}  // namespace nl80211_impl
