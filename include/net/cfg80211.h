// The wireless core as drivers see it: a wiphy describes one radio (bands,
// channels, rates, interface modes and combinations, ciphers), its driver
// fills a table of operations, and every interface of it is a
// wireless_dev. Drivers report scan results into the BSS table.
#pragma once

#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/netdevice.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct wiphy;
struct wireless_dev;
struct cfg80211_rdev;
struct genl_info;

// Interface types, as on the nl80211 wire.
enum nl80211_iftype : u32 {
    NL80211_IFTYPE_UNSPECIFIED,
    NL80211_IFTYPE_ADHOC,
    NL80211_IFTYPE_STATION,
    NL80211_IFTYPE_AP,
    NL80211_IFTYPE_AP_VLAN,
    NL80211_IFTYPE_WDS,
    NL80211_IFTYPE_MONITOR,
    NL80211_IFTYPE_MESH_POINT,
    NL80211_IFTYPE_P2P_CLIENT,
    NL80211_IFTYPE_P2P_GO,
    NL80211_IFTYPE_P2P_DEVICE,
    NL80211_IFTYPE_OCB,
    NUM_NL80211_IFTYPES,
};
constexpr u32 NL80211_IFTYPE_MAX = NUM_NL80211_IFTYPES - 1;

enum nl80211_band : u32 { NL80211_BAND_2GHZ, NL80211_BAND_5GHZ, NL80211_BAND_60GHZ };
constexpr int IEEE80211_NUM_BANDS = 3;

// Channel flags.
constexpr u32 IEEE80211_CHAN_DISABLED = 1u << 0;
constexpr u32 IEEE80211_CHAN_NO_IR = 1u << 1;
constexpr u32 IEEE80211_CHAN_RADAR = 1u << 3;
constexpr u32 IEEE80211_CHAN_NO_HT40PLUS = 1u << 4;
constexpr u32 IEEE80211_CHAN_NO_HT40MINUS = 1u << 5;
constexpr u32 IEEE80211_CHAN_NO_HT40 = IEEE80211_CHAN_NO_HT40PLUS | IEEE80211_CHAN_NO_HT40MINUS;
constexpr u32 IEEE80211_CHAN_NO_OFDM = 1u << 6;
constexpr u32 IEEE80211_CHAN_NO_80MHZ = 1u << 7;
constexpr u32 IEEE80211_CHAN_NO_160MHZ = 1u << 8;
constexpr u32 IEEE80211_CHAN_INDOOR_ONLY = 1u << 9;
constexpr u32 IEEE80211_CHAN_GO_CONCURRENT = 1u << 10;
constexpr u32 IEEE80211_CHAN_NO_20MHZ = 1u << 11;
constexpr u32 IEEE80211_CHAN_NO_10MHZ = 1u << 12;

struct ieee80211_channel {
    nl80211_band band;
    u16 center_freq;
    u16 hw_value;
    u32 flags;
    int max_antenna_gain;
    int max_power;
    int max_reg_power;
    bool beacon_found;
    u32 orig_flags;
    int orig_mag, orig_mpwr;
    u32 dfs_state;
    unsigned long dfs_state_entered;
    unsigned dfs_cac_ms;
};

constexpr u32 IEEE80211_RATE_SHORT_PREAMBLE = 1u << 0;
constexpr u32 IEEE80211_RATE_MANDATORY_A = 1u << 1;
constexpr u32 IEEE80211_RATE_MANDATORY_B = 1u << 2;
constexpr u32 IEEE80211_RATE_MANDATORY_G = 1u << 3;
constexpr u32 IEEE80211_RATE_ERP_G = 1u << 4;

struct ieee80211_rate {
    u32 flags;
    u16 bitrate;  // 100 kbit/s units
    u16 hw_value, hw_value_short;
};

struct ieee80211_sta_ht_cap {
    u16 cap;  // bit 1: 20/40 MHz; bit 6: short guard interval at 40 MHz
    bool ht_supported;
    u8 ampdu_factor;
    u8 ampdu_density;
    u8 mcs[16];
};
struct ieee80211_sta_vht_cap {
    bool vht_supported;
    u32 cap;
    u8 vht_mcs[8];
};

struct ieee80211_supported_band {
    ieee80211_channel* channels;
    ieee80211_rate* bitrates;
    nl80211_band band;
    int n_channels;
    int n_bitrates;
    ieee80211_sta_ht_cap ht_cap;
    ieee80211_sta_vht_cap vht_cap;
};

struct ieee80211_iface_limit {
    u16 max;
    u16 types;
};
struct ieee80211_iface_combination {
    const ieee80211_iface_limit* limits;
    u32 num_different_channels;
    u16 max_interfaces;
    u8 n_limits;
    bool beacon_int_infra_match;
    u8 radar_detect_widths;
    u8 radar_detect_regions;
};

// wiphy flags word.
constexpr u32 WIPHY_FLAG_NETNS_OK = 1u << 3;
constexpr u32 WIPHY_FLAG_PS_ON_BY_DEFAULT = 1u << 4;
constexpr u32 WIPHY_FLAG_4ADDR_AP = 1u << 5;
constexpr u32 WIPHY_FLAG_4ADDR_STATION = 1u << 6;
constexpr u32 WIPHY_FLAG_IBSS_RSN = 1u << 8;
constexpr u32 WIPHY_FLAG_SUPPORTS_FW_ROAM = 1u << 13;
constexpr u32 WIPHY_FLAG_SUPPORTS_SCHED_SCAN = 1u << 11;
constexpr u32 WIPHY_FLAG_AP_UAPSD = 1u << 14;
constexpr u32 WIPHY_FLAG_HAVE_AP_SME = 1u << 17;
constexpr u32 WIPHY_FLAG_AP_PROBE_RESP_OFFLOAD = 1u << 19;
constexpr u32 WIPHY_FLAG_HAS_REMAIN_ON_CHANNEL = 1u << 21;
constexpr u32 WIPHY_FLAG_SUPPORTS_5_10_MHZ = 1u << 22;
constexpr u32 WIPHY_FLAG_HAS_CHANNEL_SWITCH = 1u << 23;
// Regulatory flags.
constexpr u32 REGULATORY_CUSTOM_REG = 1u << 0;
constexpr u32 REGULATORY_STRICT_REG = 1u << 1;
constexpr u32 REGULATORY_DISABLE_BEACON_HINTS = 1u << 2;
constexpr u32 REGULATORY_COUNTRY_IE_FOLLOW_POWER = 1u << 3;
constexpr u32 REGULATORY_COUNTRY_IE_IGNORE = 1u << 4;
constexpr u32 REGULATORY_ENABLE_RELAX_NO_IR = 1u << 5;
constexpr u32 REGULATORY_IGNORE_STALE_KICKOFF = 1u << 6;
constexpr u32 REGULATORY_WIPHY_SELF_MANAGED = 1u << 7;
// Features word.
constexpr u32 NL80211_FEATURE_SK_TX_STATUS = 1u << 0;
constexpr u32 NL80211_FEATURE_HT_IBSS = 1u << 1;
// Radio measurement needs both: the DS parameter set in probes and quiets.
constexpr u32 NL80211_FEATURE_RRM = 1u << 19 | 1u << 21;
// Request flags of an association or connection.
constexpr u32 ASSOC_REQ_DISABLE_HT = 1u << 0, ASSOC_REQ_DISABLE_VHT = 1u << 1, ASSOC_REQ_USE_RRM = 1u << 2;
constexpr u32 NL80211_FEATURE_INACTIVITY_TIMER = 1u << 2;
constexpr u32 NL80211_FEATURE_SCAN_FLUSH = 1u << 7;
constexpr u32 NL80211_FEATURE_PER_IFACE_TX_POWER = 1u << 9;
constexpr u32 NL80211_FEATURE_ACTIVE_MONITOR = 1u << 17;
constexpr u32 NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE = 1u << 18;
constexpr u32 NL80211_FEATURE_ACKTO_ESTIMATION = 1u << 23;
constexpr u32 NL80211_FEATURE_TDLS_CHANNEL_SWITCH = 1u << 28;
constexpr u32 NL80211_FEATURE_STATIC_SMPS = 1u << 24;
constexpr u32 NL80211_FEATURE_DYNAMIC_SMPS = 1u << 25;
constexpr u32 NL80211_FEATURE_MAC_ON_CREATE = 1u << 27;

enum nl80211_signal_type : u32 { CFG80211_SIGNAL_TYPE_NONE, CFG80211_SIGNAL_TYPE_MBM, CFG80211_SIGNAL_TYPE_UNSPEC };

struct ieee80211_regdomain;
// A regulatory hint as the wireless core keeps it; a wiphy's notifier
// sees the one being applied.
enum nl80211_reg_initiator : u32 {
    NL80211_REGDOM_SET_BY_CORE,
    NL80211_REGDOM_SET_BY_USER,
    NL80211_REGDOM_SET_BY_DRIVER,
    NL80211_REGDOM_SET_BY_COUNTRY_IE,
};
struct regulatory_request {
    rcu_head rcu_head_;
    int wiphy_idx;
    nl80211_reg_initiator initiator;
    u32 user_reg_hint_type;
    char alpha2[2];
    u32 dfs_region;
    bool intersect;
    bool processed;
    u32 country_ie_env;
    list_link list;
};


// A device that keeps a TCP connection alive while the host sleeps and
// wakes it on the connection's answer: the limits of what it sends.
struct nl80211_wowlan_tcp_data_token_feature {
    u32 min_len, max_len, bufsize;
};
struct wiphy_wowlan_tcp_support {
    const nl80211_wowlan_tcp_data_token_feature* tok;  // none: no tokens
    u32 data_payload_max, data_interval_max, wake_payload_max;
    bool seq;  // a sequence number can be put in the payload
};
struct wiphy_wowlan_support {
    u32 flags;
    int n_patterns;
    int pattern_max_len;
    int pattern_min_len;
    int max_pkt_offset;
    int max_nd_match_sets;
    const wiphy_wowlan_tcp_support* tcp;
};
// Wake-on-WLAN support flags.
constexpr u32 WIPHY_WOWLAN_ANY = 1u << 0, WIPHY_WOWLAN_MAGIC_PKT = 1u << 1, WIPHY_WOWLAN_DISCONNECT = 1u << 2,
              WIPHY_WOWLAN_SUPPORTS_GTK_REKEY = 1u << 3, WIPHY_WOWLAN_GTK_REKEY_FAILURE = 1u << 4,
              WIPHY_WOWLAN_EAP_IDENTITY_REQ = 1u << 5, WIPHY_WOWLAN_4WAY_HANDSHAKE = 1u << 6,
              WIPHY_WOWLAN_RFKILL_RELEASE = 1u << 7, WIPHY_WOWLAN_NET_DETECT = 1u << 8;
// A pattern of packet bytes: mask bit i selects byte i of pattern, which
// starts pkt_offset bytes into the frame.
struct cfg80211_pkt_pattern {
    const u8* mask;
    const u8* pattern;
    int pattern_len;
    int pkt_offset;
};
// What wakes the system from a suspend (user space's triggers).
struct cfg80211_sched_scan_request;
struct socket;
// Where a sequence number goes in a wake connection's payload, and the
// tokens that take turns at an offset of it (their stream follows).
struct nl80211_wowlan_tcp_data_seq {
    u32 start, offset, len;
};
struct nl80211_wowlan_tcp_data_token {
    u32 offset, len;
    u8 token_stream[];
};
// One allocation: this record, then the token stream, the payload, the
// wake payload and its mask. The socket holds the source port.
struct cfg80211_wowlan_tcp {
    socket* sock;
    u32 src, dst;  // IPv4, network order
    u16 src_port, dst_port;
    u8 dst_mac[6];
    int payload_len;
    const u8* payload;
    nl80211_wowlan_tcp_data_seq payload_seq;
    u32 data_interval;
    u32 wake_len;
    const u8 *wake_data, *wake_mask;
    u32 tokens_size;
    nl80211_wowlan_tcp_data_token payload_tok;  // last: its stream follows
};
struct cfg80211_wowlan {
    bool any, disconnect, magic_pkt, gtk_rekey_failure, eap_identity_req, four_way_handshake, rfkill_release;
    cfg80211_pkt_pattern* patterns;
    int n_patterns;
    // Networks whose appearance wakes the host: a scheduled scan's request.
    cfg80211_sched_scan_request* nd_config;
    cfg80211_wowlan_tcp* tcp;
};
// Received frames the device holds back up to delay ms: those matching
// (condition 0) or not matching (1) the rule's patterns.
struct cfg80211_coalesce_rules {
    int delay;
    u32 condition;
    cfg80211_pkt_pattern* patterns;
    int n_patterns;
};
struct cfg80211_coalesce {
    cfg80211_coalesce_rules* rules;
    int n_rules;
};
struct wiphy_coalesce_support {
    int n_rules;
    int max_delay;
    int n_patterns;
    int pattern_max_len;
    int pattern_min_len;
    int max_pkt_offset;
};

struct ieee80211_txrx_stypes {
    u16 tx, rx;
};

struct wiphy {
    u8 perm_addr[6];
    u8 addr_mask[6];
    struct mac_address {
        u8 addr[6];
    }* addresses;
    const ieee80211_txrx_stypes* mgmt_stypes;
    const ieee80211_iface_combination* iface_combinations;
    int n_iface_combinations;
    u16 software_iftypes;
    u16 n_addresses;
    u16 interface_modes;
    u16 max_acl_mac_addrs;
    u32 flags;
    u32 regulatory_flags;
    u32 features;
    u32 ap_sme_capa;
    nl80211_signal_type signal_type;
    int bss_priv_size;
    u8 max_scan_ssids;
    u8 max_sched_scan_ssids;
    u8 max_match_sets;
    u16 max_scan_ie_len;
    u16 max_sched_scan_ie_len;
    u8 max_adj_channel_rssi_comp;
    int n_cipher_suites;
    const u32* cipher_suites;
    u8 retry_short;
    u8 retry_long;
    u32 frag_threshold;
    u32 rts_threshold;
    u8 coverage_class;
    char fw_version[32];
    u32 hw_version;
    const wiphy_wowlan_support* wowlan;
    cfg80211_wowlan* wowlan_config;
    u16 max_remain_on_channel_duration;
    u8 max_num_pmkids;
    u32 available_antennas_tx;
    u32 available_antennas_rx;
    u32 probe_resp_offload;
    const u8* extended_capabilities;
    const u8* extended_capabilities_mask;
    u8 extended_capabilities_len;
    const void* privid;
    ieee80211_supported_band* bands[IEEE80211_NUM_BANDS];
    void (*reg_notifier)(wiphy* wiphy, regulatory_request* request);
    const ieee80211_regdomain* regd;  // read under RCU
    device dev;
    bool registered;
    void* debugfsdir;
    const void* ht_capa_mod_mask;
    const void* vht_capa_mod_mask;
    const void* wext;
    const wiphy_coalesce_support* coalesce;
    const struct wiphy_vendor_command* vendor_commands;
    const struct nl80211_vendor_cmd_info* vendor_events;
    int n_vendor_commands, n_vendor_events;
    u16 max_ap_assoc_sta;
    u8 max_num_csa_counters;
    alignas(NETDEV_ALIGN) char priv[];
};

static inline void* wiphy_priv(wiphy* w) { return w->priv; }
static inline wiphy* priv_to_wiphy(void* priv) { return container_of(static_cast<char(*)[]>(priv), wiphy, priv); }
static inline void set_wiphy_dev(wiphy* w, device* parent) { w->dev.parent = parent; }
static inline const char* wiphy_name(const wiphy* w) { return dev_name(&w->dev); }

// Interface parameters of add_virtual_intf and the type change.
struct interface_params {
    int use_4addr;  // -1: unchanged
    u8 macaddr[6];
};

struct key_params {
    const u8* key;
    const u8* seq;
    int key_len;
    int seq_len;
    u32 cipher;
};

struct cfg80211_ssid {
    u8 ssid[32];
    u8 ssid_len;
};

struct cfg80211_scan_request {
    cfg80211_ssid* ssids;
    int n_ssids;
    u32 n_channels;
    u32 scan_width;
    const u8* ie;
    size_t ie_len;
    u32 flags;
    u32 rates[IEEE80211_NUM_BANDS];
    wireless_dev* wdev;
    u8 mac_addr[6];
    u8 mac_addr_mask[6];
    struct wiphy* wiphy;
    unsigned long scan_start;
    bool aborted;
    bool notified;
    bool no_cck;
    ieee80211_channel* channels[];
};
constexpr u32 NL80211_SCAN_FLAG_FLUSH = 1u << 1;

// A scheduled (background) scan: what it looks for, how often, and the
// networks it reports (each SSID with its RSSI threshold; -300: none).
struct cfg80211_match_set {
    cfg80211_ssid ssid;
    s32 rssi_thold;
};
struct cfg80211_sched_scan_request {
    cfg80211_ssid* ssids;
    int n_ssids;
    u32 n_channels;
    const u8* ie;
    size_t ie_len;
    u32 flags;
    cfg80211_match_set* match_sets;
    int n_match_sets;
    s32 min_rssi_thold;
    u32 delay, interval;
    u8 mac_addr[6], mac_addr_mask[6];
    struct wiphy* wiphy;
    net_device* dev;
    unsigned long scan_start;
    u32 owner_nlportid;  // the socket whose closing stops it, or 0
    rcu_callback rcu_head;  // socket releases read it under RCU: freed after a grace period
    ieee80211_channel* channels[];
};
// Drivers: results are ready (the core reports them), or the scan
// stopped by itself (the _rtnl form with RTNL held).
// Vendor commands a driver serves, by OUI and sub-command; the handler may
// answer with a reply from cfg80211_vendor_cmd_alloc_reply_skb.
struct nl80211_vendor_cmd_info {
    u32 vendor_id, subcmd;
};
enum : u32 { WIPHY_VENDOR_CMD_NEED_WDEV = 1, WIPHY_VENDOR_CMD_NEED_NETDEV = 2, WIPHY_VENDOR_CMD_NEED_RUNNING = 4 };
struct wiphy_vendor_command {
    nl80211_vendor_cmd_info info;
    u32 flags;
    int (*doit)(struct wiphy* wiphy, wireless_dev* wdev, const void* data, int data_len);
};
extern "C" skbuff* __cfg80211_alloc_reply_skb(struct wiphy* wiphy, int cmd, int attr, int approxlen);
extern "C" skbuff* __cfg80211_alloc_event_skb(struct wiphy* wiphy, int cmd, int attr, int vendor_event_idx,
                                              int approxlen, gfp_t gfp);
extern "C" void __cfg80211_send_event_skb(skbuff* skb, gfp_t gfp);
extern "C" int cfg80211_vendor_cmd_reply(skbuff* skb);
static inline skbuff* cfg80211_vendor_cmd_alloc_reply_skb(struct wiphy* wiphy, int approxlen) {
    return __cfg80211_alloc_reply_skb(wiphy, 103, 197, approxlen);
}
static inline skbuff* cfg80211_vendor_event_alloc(struct wiphy* wiphy, int approxlen, int event_idx, gfp_t gfp) {
    return __cfg80211_alloc_event_skb(wiphy, 103, 197, event_idx, approxlen, gfp);
}
static inline void cfg80211_vendor_event(skbuff* skb, gfp_t gfp) { __cfg80211_send_event_skb(skb, gfp); }

// Drivers: another BSS's beacon, for the sockets that asked for them.
constexpr u32 WIPHY_FLAG_REPORTS_OBSS = 1u << 18;
extern "C" void cfg80211_report_obss_beacon(struct wiphy* wiphy, const u8* frame, size_t len, int freq, int sig_dbm);
extern "C" void cfg80211_sched_scan_results(struct wiphy* wiphy);
extern "C" void cfg80211_sched_scan_stopped(struct wiphy* wiphy);
extern "C" void cfg80211_sched_scan_stopped_rtnl(struct wiphy* wiphy);

struct cfg80211_chan_def {
    ieee80211_channel* chan;
    u32 width;
    u32 center_freq1;
    u32 center_freq2;
};
enum : u32 {
    NL80211_CHAN_WIDTH_20_NOHT,
    NL80211_CHAN_WIDTH_20,
    NL80211_CHAN_WIDTH_40,
    NL80211_CHAN_WIDTH_80,
    NL80211_CHAN_WIDTH_80P80,
    NL80211_CHAN_WIDTH_160,
    NL80211_CHAN_WIDTH_5,
    NL80211_CHAN_WIDTH_10,
};

// Radar (DFS) states of a channel, and the radar notifications.
constexpr u32 NL80211_DFS_USABLE = 0, NL80211_DFS_UNAVAILABLE = 1, NL80211_DFS_AVAILABLE = 2;
enum nl80211_radar_event : u32 {
    NL80211_RADAR_DETECTED,
    NL80211_RADAR_CAC_FINISHED,
    NL80211_RADAR_CAC_ABORTED,
    NL80211_RADAR_NOP_FINISHED,
};
// The non-occupancy period of a channel where radar was heard.
constexpr unsigned IEEE80211_DFS_MIN_NOP_TIME_MS = 30 * 60 * 1000;
// A channel availability check whose channels name no time of their own.
constexpr unsigned IEEE80211_DFS_MIN_CAC_TIME_MS = 60 * 1000;

extern "C" {
void cfg80211_chandef_create(cfg80211_chan_def* chandef, ieee80211_channel* chan, u32 chan_type);
bool cfg80211_chandef_valid(const cfg80211_chan_def* chandef);
const cfg80211_chan_def* cfg80211_chandef_compatible(const cfg80211_chan_def* a, const cfg80211_chan_def* b);
bool cfg80211_chandef_usable(wiphy* wiphy, const cfg80211_chan_def* chandef, u32 prohibited_flags);
int cfg80211_chandef_dfs_required(wiphy* wiphy, const cfg80211_chan_def* chandef, nl80211_iftype iftype);
bool cfg80211_chandef_dfs_usable(wiphy* wiphy, const cfg80211_chan_def* chandef);
unsigned cfg80211_chandef_dfs_cac_time(wiphy* wiphy, const cfg80211_chan_def* chandef);
bool cfg80211_reg_can_beacon(wiphy* wiphy, cfg80211_chan_def* chandef, nl80211_iftype iftype);
void cfg80211_set_dfs_state(wiphy* wiphy, const cfg80211_chan_def* chandef, u32 dfs_state);
// A driver's radar reports (any context).
void cfg80211_radar_event(wiphy* wiphy, cfg80211_chan_def* chandef, gfp_t gfp);
void cfg80211_cac_event(net_device* netdev, const cfg80211_chan_def* chandef, nl80211_radar_event event,
                        gfp_t gfp);
}

// What start_ap hands the driver.
struct cfg80211_beacon_data {
    const u8 *head, *tail;
    size_t head_len, tail_len;
    // Elements added to beacons, probe responses and association
    // responses, and a whole probe response, where user space gives them.
    const u8 *beacon_ies, *proberesp_ies, *assocresp_ies, *probe_resp;
    size_t beacon_ies_len, proberesp_ies_len, assocresp_ies_len, probe_resp_len;
};
// An AP's move to another channel: the beacon to send while the
// announcement counts down (its counters at the given offsets of its
// tail), the one after, the beacons left (count) and whether stations
// must stop sending until then.
struct cfg80211_csa_settings {
    cfg80211_chan_def chandef;
    cfg80211_beacon_data beacon_csa;
    const u16* counter_offsets_beacon;
    unsigned int n_counter_offsets_beacon;
    const u16* counter_offsets_presp;  // in beacon_csa's probe response
    unsigned int n_counter_offsets_presp;
    cfg80211_beacon_data beacon_after;
    bool radar_required;
    bool block_tx;
    u8 count;
};
struct cfg80211_crypto_settings {
    u32 wpa_versions;
    u32 cipher_group;
    int n_ciphers_pairwise;
    u32 ciphers_pairwise[5];
    int n_akm_suites;
    u32 akm_suites[2];
    bool control_port;
    u16 control_port_ethertype;  // network byte order
    bool control_port_no_encrypt;
};
// A MAC access-control list for an access point: 0 accept all but the
// listed addresses, 1 deny all but them.
struct cfg80211_acl_data {
    int acl_policy;
    int n_acl_entries;
    struct {
        u8 addr[6];
    } mac_addrs[];
};

// An access point's contention parameters for one access category
// (0 voice to 3 background); TXOP in units of 32 us.
struct ieee80211_txq_params {
    u8 ac;
    u16 txop;
    u16 cwmin;
    u16 cwmax;
    u8 aifs;
};

// A change of an access point's BSS: -1 (or a null pointer) leaves a
// parameter as it is.
struct bss_parameters {
    int use_cts_prot, use_short_preamble, use_short_slot_time;
    const u8* basic_rates;
    u8 basic_rates_len;
    int ap_isolate, ht_opmode;
    s8 p2p_ctwindow, p2p_opp_ps;
};

struct cfg80211_ap_settings {
    const cfg80211_acl_data* acl;  // or none
    cfg80211_chan_def chandef;
    cfg80211_beacon_data beacon;
    int beacon_interval, dtim_period;
    const u8* ssid;
    size_t ssid_len;
    u32 hidden_ssid;
    bool privacy;
    cfg80211_crypto_settings crypto;
    u32 auth_type;  // 0-3, or 5: automatic
    u16 inactivity_timeout;  // seconds, 0: the driver's default
    u8 p2p_ctwindow;         // a group owner's client traffic window, 0-127
    bool p2p_opp_ps;         // a group owner's opportunistic power save
    u8 smps_mode;            // spatial multiplexing power save: 0 off, 1 static, 2 dynamic
};

// What connect hands a driver that finds, authenticates with and
// associates to the network itself.
struct cfg80211_connect_params {
    ieee80211_channel* channel;
    // What user space prefers when it binds to no channel or BSSID: the
    // driver may take it or leave it.
    ieee80211_channel* channel_hint;
    const u8* bssid;
    const u8* bssid_hint;
    const u8* ssid;
    size_t ssid_len;
    u32 auth_type;
    const u8* ie;
    size_t ie_len;
    bool privacy;
    int bg_scan_period;
    cfg80211_crypto_settings crypto;
    const u8* key;
    u8 key_len, key_idx;
    u32 flags;
    u32 mfp;  // 0 no protection, 1 required
    u8 ht_capa[26], ht_capa_mask[26];
    u8 vht_capa[12], vht_capa_mask[12];
};

struct cfg80211_bss;
// What the core's own connection hands a driver that authenticates and
// associates on request (the core finds the network and orders the steps).
struct cfg80211_auth_request {
    cfg80211_bss* bss;
    const u8* ie;
    size_t ie_len;
    u32 auth_type;
    const u8* key;
    u8 key_len, key_idx;
    const u8* sae_data;
    size_t sae_data_len;
};
struct cfg80211_assoc_request {
    cfg80211_bss* bss;
    const u8 *ie, *prev_bssid;
    size_t ie_len;
    cfg80211_crypto_settings crypto;
    bool use_mfp;
    u32 flags;
    u8 ht_capa[26], ht_capa_mask[26];
    u8 vht_capa[12], vht_capa_mask[12];
};
struct cfg80211_deauth_request {
    const u8* bssid;
    const u8* ie;
    size_t ie_len;
    u16 reason_code;
    bool local_state_change;
};
struct cfg80211_disassoc_request {
    cfg80211_bss* bss;
    const u8* ie;
    size_t ie_len;
    u16 reason_code;
    bool local_state_change;
};

// What join_ibss hands a driver that joins or starts an ad-hoc network.
struct cfg80211_ibss_params {
    const u8* ssid;
    const u8* bssid;  // none: automatic
    cfg80211_chan_def chandef;
    const u8* ie;
    u8 ssid_len, ie_len;
    u16 beacon_interval;
    u32 basic_rates;
    bool channel_fixed, privacy, control_port, userspace_handles_dfs;
    int mcast_rate[IEEE80211_NUM_BANDS];
    u8 ht_capa[26], ht_capa_mask[26];
};

// A mesh point's 28 parameters, in the order of their attribute numbers
// (1..28); a change names those it sets by bit (number - 1).
struct mesh_config {
    u16 dot11MeshRetryTimeout, dot11MeshConfirmTimeout, dot11MeshHoldingTimeout;
    u16 dot11MeshMaxPeerLinks;
    u8 dot11MeshMaxRetries, dot11MeshTTL;
    bool auto_open_plinks;
    u8 dot11MeshHWMPmaxPREQretries;
    u32 path_refresh_time;
    u16 min_discovery_timeout;
    u32 dot11MeshHWMPactivePathTimeout;
    u16 dot11MeshHWMPpreqMinInterval, dot11MeshHWMPnetDiameterTraversalTime;
    u8 dot11MeshHWMPRootMode, element_ttl;
    u16 dot11MeshHWMPRannInterval;
    bool dot11MeshGateAnnouncementProtocol;
    u16 dot11MeshHWMPperrMinInterval;
    bool dot11MeshForwarding;
    s32 rssi_threshold;
    u32 dot11MeshNbrOffsetMaxNeighbor;
    u16 ht_opmode;
    u32 dot11MeshHWMPactivePathToRootTimeout;
    u16 dot11MeshHWMProotInterval, dot11MeshHWMPconfirmationInterval;
    u32 power_mode;
    u16 dot11MeshAwakeWindowDuration;
    u32 plink_timeout;
};
// The parameters of a mesh not joined yet.
extern const mesh_config default_mesh_config;

// A mesh path (or proxy) as the driver reports it; filled says which
// figures it gave (MPATH_INFO_*).
enum : u32 {
    MPATH_INFO_FRAME_QLEN = 0x01, MPATH_INFO_SN = 0x02, MPATH_INFO_METRIC = 0x04, MPATH_INFO_EXPTIME = 0x08,
    MPATH_INFO_DISCOVERY_TIMEOUT = 0x10, MPATH_INFO_DISCOVERY_RETRIES = 0x20, MPATH_INFO_FLAGS = 0x40,
};
struct mpath_info {
    u32 filled;
    u32 frame_qlen, sn, metric, exptime, discovery_timeout;
    u8 discovery_retries, flags;
    int generation;
};
struct mesh_setup {
    cfg80211_chan_def chandef;
    const u8* mesh_id;
    u8 mesh_id_len;
    // Synchronisation, path selection and path metric: 1 the standard
    // method (neighbour offset, HWMP, airtime), 255 the vendor's.
    u8 sync_method, path_sel_proto, path_metric;
    u8 auth_id;  // the authentication protocol user space runs
    const u8* ie;  // extra IEs of the mesh's beacons
    size_t ie_len;
    // Authentication, and with it the secure exchange, done by user space;
    // user_mpm: peer links managed by user space.
    bool is_authenticated, is_secure, user_mpm;
    u16 beacon_interval;
    int dtim_period;
    int mcast_rate[IEEE80211_NUM_BANDS];
    u32 basic_rates;
};
// Communication outside the context of a BSS: a channel and nothing more.
struct ocb_setup {
    cfg80211_chan_def chandef;
};

// A station's parameters for a driver's add_station and change_station.
struct station_parameters {
    const u8* supported_rates;
    net_device* vlan;  // the AP VLAN it moves to, held for the call, or none
    u32 sta_flags_mask, sta_flags_set;
    u32 sta_modify_mask;  // STATION_PARAM_APPLY_*
    int listen_interval;  // -1: not given
    u16 aid;
    u8 supported_rates_len;
    u8 plink_action;  // PLINK_ACTION_*
    u8 plink_state;
    const u8* ht_capa;   // HT capability element body (26 bytes) or none
    const u8* vht_capa;  // VHT capability element body (12 bytes) or none
    u8 uapsd_queues;
    u8 max_sp;
    u32 local_pm;  // 0: not given, else a mesh power mode
    u16 capability;
    const u8* ext_capab;
    u8 ext_capab_len;
    const u8* supported_channels;
    u8 supported_channels_len;
    const u8* supported_oper_classes;
    u8 supported_oper_classes_len;
    u8 opmode_notif;
    bool opmode_notif_used;
};
enum : u32 {
    STATION_PARAM_APPLY_UAPSD = 0x01,
    STATION_PARAM_APPLY_CAPABILITY = 0x02,
    STATION_PARAM_APPLY_PLINK_STATE = 0x04,
};
enum : u8 { PLINK_ACTION_INVALID = 0, PLINK_ACTION_OPEN = 1, PLINK_ACTION_BLOCK = 2 };
// Station flag bits (mask and set of a station's flag update).
constexpr u32 NL80211_STA_FLAG_AUTHORIZED = 1, NL80211_STA_FLAG_SHORT_PREAMBLE = 2, NL80211_STA_FLAG_WME = 3,
              NL80211_STA_FLAG_MFP = 4, NL80211_STA_FLAG_AUTHENTICATED = 5, NL80211_STA_FLAG_TDLS_PEER = 6,
              NL80211_STA_FLAG_ASSOCIATED = 7;
// A station's removal: the peer (none: every station), and the frame sent
// to it (10 disassociation or 12 deauthentication) with its reason.
struct station_del_params {
    const u8* mac;
    u8 subtype;
    u16 reason_code;
};
// What a driver holds the station it changes as, for
// cfg80211_check_station_change.
enum cfg80211_station_type {
    CFG80211_STA_AP_CLIENT,
    CFG80211_STA_AP_MLME_CLIENT,
    CFG80211_STA_AP_STA,
    CFG80211_STA_IBSS,
    CFG80211_STA_TDLS_PEER_SETUP,
    CFG80211_STA_TDLS_PEER_ACTIVE,
    CFG80211_STA_MESH_PEER_KERNEL,
    CFG80211_STA_MESH_PEER_USER,
};
// A station's transmit or receive rate as drivers report it; the flags
// say which kind (RATE_INFO_FLAGS_*), bw its width (RATE_INFO_BW_*).
constexpr u8 RATE_INFO_FLAGS_MCS = 0x1, RATE_INFO_FLAGS_VHT_MCS = 0x2, RATE_INFO_FLAGS_SHORT_GI = 0x4,
             RATE_INFO_FLAGS_60G = 0x8;
constexpr u8 RATE_INFO_BW_5 = 0, RATE_INFO_BW_10 = 1, RATE_INFO_BW_20 = 2, RATE_INFO_BW_40 = 3, RATE_INFO_BW_80 = 4,
             RATE_INFO_BW_160 = 5;
struct rate_info {
    u8 flags, mcs;
    u16 legacy;
    u8 nss, bw;
};

// Bits of station_info::filled, numbered as the station-information
// attributes they stand for.
enum station_info_item : u32 {
    STATION_INFO_INACTIVE_TIME = 1,
    STATION_INFO_RX_BYTES = 2,
    STATION_INFO_TX_BYTES = 3,
    STATION_INFO_LLID = 4,
    STATION_INFO_PLID = 5,
    STATION_INFO_PLINK_STATE = 6,
    STATION_INFO_SIGNAL = 7,
    STATION_INFO_TX_BITRATE = 8,
    STATION_INFO_RX_PACKETS = 9,
    STATION_INFO_TX_PACKETS = 10,
    STATION_INFO_TX_RETRIES = 11,
    STATION_INFO_TX_FAILED = 12,
    STATION_INFO_SIGNAL_AVG = 13,
    STATION_INFO_RX_BITRATE = 14,
    STATION_INFO_BSS_PARAM = 15,
    STATION_INFO_CONNECTED_TIME = 16,
    STATION_INFO_STA_FLAGS = 17,
    STATION_INFO_BEACON_LOSS = 18,
    STATION_INFO_T_OFFSET = 19,
    STATION_INFO_LOCAL_PM = 20,
    STATION_INFO_PEER_PM = 21,
    STATION_INFO_NONPEER_PM = 22,
    STATION_INFO_RX_BYTES64 = 23,
    STATION_INFO_TX_BYTES64 = 24,
    STATION_INFO_CHAIN_SIGNAL = 25,
    STATION_INFO_CHAIN_SIGNAL_AVG = 26,
    STATION_INFO_EXPECTED_THROUGHPUT = 27,
    STATION_INFO_RX_DROP_MISC = 28,
    STATION_INFO_BEACON_RX = 29,
    STATION_INFO_BEACON_SIGNAL_AVG = 30,
    STATION_INFO_TID_STATS = 31,
};
constexpr int IEEE80211_MAX_CHAINS = 4;
constexpr int IEEE80211_NUM_TIDS = 16;
// BSS parameters of a station's link (station_info::bss_param.flags).
enum : u8 { BSS_PARAM_FLAGS_CTS_PROT = 0x1, BSS_PARAM_FLAGS_SHORT_PREAMBLE = 0x2, BSS_PARAM_FLAGS_SHORT_SLOT_TIME = 0x4 };
// Per-TID counts; bit n of filled says TID attribute n is valid.
struct cfg80211_tid_stats {
    u32 filled;
    u64 rx_msdu, tx_msdu, tx_msdu_retries, tx_msdu_failed;
};

struct station_info {
    u32 filled;
    u32 connected_time;
    u32 inactive_time;
    u64 rx_bytes, tx_bytes;
    u16 llid, plid;
    u8 plink_state;
    s8 signal, signal_avg;
    u8 chains;  // which of chain_signal and chain_signal_avg hold values
    s8 chain_signal[IEEE80211_MAX_CHAINS];
    s8 chain_signal_avg[IEEE80211_MAX_CHAINS];
    rate_info txrate, rxrate;
    u32 rx_packets, tx_packets;
    u32 tx_retries, tx_failed;
    u32 rx_dropped_misc;
    struct {
        u8 flags;
        u8 dtim_period;
        u16 beacon_interval;
    } bss_param;
    struct {
        u32 mask, set;
    } sta_flags;
    u32 generation;
    // The peer's association request elements (new-station events).
    const u8* assoc_req_ies;
    size_t assoc_req_ies_len;
    u32 beacon_loss_count;
    s64 t_offset;
    u32 local_pm, peer_pm, nonpeer_pm;
    u32 expected_throughput;
    u64 rx_beacon;
    s8 rx_beacon_signal_avg;
    cfg80211_tid_stats pertid[IEEE80211_NUM_TIDS + 1];  // the last: frames outside QoS
};

// A management frame user space transmits; the driver's mgmt_tx fills a
// cookie that its later transmit status repeats.
struct cfg80211_mgmt_tx_params {
    ieee80211_channel* chan;
    bool offchan;
    unsigned int wait;
    const u8* buf;
    size_t len;
    bool no_cck;
    bool dont_wait_for_ack;
    int n_csa_offsets;
    const u16* csa_offsets;
};

// The transmit rates a driver may use, per band: legacy rates (one bit
// per band bitrate), HT MCS indexes, VHT MCS masks per stream, and the
// guard interval (0 as the driver likes, 1 short, 2 long).
struct cfg80211_bitrate_mask {
    struct {
        u32 legacy;
        u8 ht_mcs[10];
        u16 vht_mcs[8];
        u8 gi;
    } control[3];
};

// One channel's survey as the driver reports it; `filled` says which of
// the figures it knows (SURVEY_INFO_*).
constexpr u32 SURVEY_INFO_NOISE_DBM = 0x1, SURVEY_INFO_IN_USE = 0x2, SURVEY_INFO_TIME = 0x4,
              SURVEY_INFO_TIME_BUSY = 0x8, SURVEY_INFO_TIME_EXT_BUSY = 0x10, SURVEY_INFO_TIME_RX = 0x20,
              SURVEY_INFO_TIME_TX = 0x40, SURVEY_INFO_TIME_SCAN = 0x80;
struct survey_info {
    ieee80211_channel* channel;
    u64 time, time_busy, time_ext_busy, time_rx, time_tx, time_scan;
    u32 filled;
    s8 noise;
};

// A cached pairwise master key's identifier for a BSS.
struct cfg80211_pmksa {
    const u8* bssid;
    const u8* pmkid;
};

// Group-key rekeying offloaded to the device.
struct cfg80211_gtk_rekey_data {
    const u8 *kek, *kck, *replay_ctr;
};
struct cfg80211_update_ft_ies_params {
    u16 md;
    const u8* ie;
    size_t ie_len;
};
// A protocol exchange the driver favours for a while (DHCP, EAPOL ...).
enum class nl80211_crit_proto_id : u16 { unspec = 0, dhcp = 1, eapol = 2, apipa = 3 };

struct cfg80211_qos_map;

// Operations a driver gives with its wiphy, in slot order.
struct cfg80211_ops {
    int (*suspend)(wiphy* wiphy, cfg80211_wowlan* wow);
    int (*resume)(wiphy* wiphy);
    void (*set_wakeup)(wiphy* wiphy, bool enabled);
    wireless_dev* (*add_virtual_intf)(wiphy* wiphy, const char* name, unsigned char name_assign_type,
                                      nl80211_iftype type, u32* flags, interface_params* params);
    int (*del_virtual_intf)(wiphy* wiphy, wireless_dev* wdev);
    int (*change_virtual_intf)(wiphy* wiphy, net_device* dev, nl80211_iftype type, u32* flags, interface_params* params);
    int (*add_key)(wiphy* wiphy, net_device* dev, u8 key_index, bool pairwise, const u8* mac_addr, key_params* params);
    int (*query_key)(wiphy* wiphy, net_device* dev, u8 key_index, bool pairwise, const u8* mac_addr, void* cookie,
                     void (*callback)(void* cookie, key_params*));
    int (*del_key)(wiphy* wiphy, net_device* dev, u8 key_index, bool pairwise, const u8* mac_addr);
    int (*set_default_key)(wiphy* wiphy, net_device* dev, u8 key_index, bool unicast, bool multicast);
    int (*choose_default_mgmt_key)(wiphy* wiphy, net_device* dev, u8 key_index);
    int (*start_ap)(wiphy* wiphy, net_device* dev, cfg80211_ap_settings* settings);
    int (*change_beacon)(wiphy* wiphy, net_device* dev, cfg80211_beacon_data* info);
    int (*stop_ap)(wiphy* wiphy, net_device* dev);
    int (*add_station)(wiphy* wiphy, net_device* dev, const u8* mac, station_parameters* params);
    int (*del_station)(wiphy* wiphy, net_device* dev, station_del_params* params);
    int (*change_station)(wiphy* wiphy, net_device* dev, const u8* mac, station_parameters* params);
    int (*get_station)(wiphy* wiphy, net_device* dev, const u8* mac, station_info* sinfo);
    int (*dump_station)(wiphy* wiphy, net_device* dev, int idx, u8* mac, station_info* sinfo);
    // Mesh paths and proxies: a null destination removes every path; a
    // walk gives entry idx or -ENOENT past the last.
    int (*create_mesh_path)(wiphy* wiphy, net_device* dev, const u8* dst, const u8* next_hop);
    int (*remove_mesh_path)(wiphy* wiphy, net_device* dev, const u8* dst);
    int (*modify_mesh_path)(wiphy* wiphy, net_device* dev, const u8* dst, const u8* next_hop);
    int (*query_mesh_path)(wiphy* wiphy, net_device* dev, const u8* dst, u8* next_hop, mpath_info* pinfo);
    int (*walk_mesh_paths)(wiphy* wiphy, net_device* dev, int idx, u8* dst, u8* next_hop, mpath_info* pinfo);
    int (*query_mesh_proxy)(wiphy* wiphy, net_device* dev, const u8* dst, u8* mpp, mpath_info* pinfo);
    int (*walk_mesh_proxies)(wiphy* wiphy, net_device* dev, int idx, u8* dst, u8* mpp, mpath_info* pinfo);
    int (*read_mesh_parameters)(wiphy* wiphy, net_device* dev, mesh_config* conf);
    int (*write_mesh_parameters)(wiphy* wiphy, net_device* dev, u32 mask, const mesh_config* conf);
    int (*join_mesh)(wiphy* wiphy, net_device* dev, const mesh_config* conf, const mesh_setup* setup);
    int (*leave_mesh)(wiphy* wiphy, net_device* dev);
    int (*join_ocb)(wiphy* wiphy, net_device* dev, ocb_setup* setup);
    int (*leave_ocb)(wiphy* wiphy, net_device* dev);
    int (*modify_bss)(wiphy* wiphy, net_device* dev, bss_parameters* params);
    int (*configure_tx_queue)(wiphy* wiphy, net_device* dev, ieee80211_txq_params* params);
    // A mesh whose channel the driver sets apart from any join.
    int (*set_mesh_channel)(wiphy* wiphy, net_device* dev, ieee80211_channel* chan);
    int (*set_monitor_channel)(wiphy* wiphy, cfg80211_chan_def* chandef);
    int (*scan)(wiphy* wiphy, cfg80211_scan_request* request);
    int (*auth)(wiphy* wiphy, net_device* dev, cfg80211_auth_request* req);
    int (*assoc)(wiphy* wiphy, net_device* dev, cfg80211_assoc_request* req);
    int (*deauth)(wiphy* wiphy, net_device* dev, cfg80211_deauth_request* req);
    int (*disassoc)(wiphy* wiphy, net_device* dev, cfg80211_disassoc_request* req);
    int (*connect)(wiphy* wiphy, net_device* dev, cfg80211_connect_params* sme);
    int (*disconnect)(wiphy* wiphy, net_device* dev, u16 reason_code);
    int (*join_ibss)(wiphy* wiphy, net_device* dev, cfg80211_ibss_params* params);
    int (*leave_ibss)(wiphy* wiphy, net_device* dev);
    int (*configure_multicast_rate)(wiphy* wiphy, net_device* dev, int rate[3]);
    int (*set_wiphy_params)(wiphy* wiphy, u32 changed);
    int (*set_tx_power)(wiphy* wiphy, wireless_dev* wdev, u32 type, int mbm);
    int (*query_tx_power)(wiphy* wiphy, wireless_dev* wdev, int* dbm);
    int (*configure_wds_peer)(wiphy* wiphy, net_device* dev, const u8* addr);
    void (*poll_rfkill)(wiphy* wiphy);
    int (*set_bitrate_mask)(wiphy* wiphy, net_device* dev, const u8* peer, const cfg80211_bitrate_mask* mask);
    int (*dump_survey)(wiphy* wiphy, net_device* dev, int idx, survey_info* info);
    int (*add_pmksa_entry)(wiphy* wiphy, net_device* dev, cfg80211_pmksa* pmksa);
    int (*remove_pmksa_entry)(wiphy* wiphy, net_device* dev, cfg80211_pmksa* pmksa);
    int (*clear_pmksa_cache)(wiphy* wiphy, net_device* dev);
    int (*remain_on_channel)(wiphy* wiphy, wireless_dev* wdev, ieee80211_channel* chan, unsigned int duration,
                             u64* cookie);
    int (*cancel_remain_on_channel)(wiphy* wiphy, wireless_dev* wdev, u64 cookie);
    int (*mgmt_tx)(wiphy* wiphy, wireless_dev* wdev, cfg80211_mgmt_tx_params* params, u64* cookie);
    int (*cancel_mgmt_tx_wait)(wiphy* wiphy, wireless_dev* wdev, u64 cookie);
    int (*set_power_mgmt)(wiphy* wiphy, net_device* dev, bool enabled, int timeout);
    int (*set_cqm_rssi_config)(wiphy* wiphy, net_device* dev, s32 rssi_thold, u32 rssi_hyst);
    int (*configure_cqm_txe)(wiphy* wiphy, net_device* dev, u32 rate, u32 pkts, u32 intvl);
    void (*mgmt_frame_register)(wiphy* wiphy, wireless_dev* wdev, u16 frame_type, bool reg);
    int (*set_antenna)(wiphy* wiphy, u32 tx_ant, u32 rx_ant);
    int (*query_antenna)(wiphy* wiphy, u32* tx_ant, u32* rx_ant);
    int (*start_scheduled_scan)(wiphy* wiphy, net_device* dev, cfg80211_sched_scan_request* request);
    int (*stop_scheduled_scan)(wiphy* wiphy, net_device* dev);
    int (*give_rekey_data)(wiphy* wiphy, net_device* dev, cfg80211_gtk_rekey_data* data);
    // Direct links (the supplicant runs their set-up): a set-up,
    // confirm or teardown frame to send to the peer, and a link
    // operation (enable 3, disable 4).
    int (*tdls_mgmt)(wiphy* wiphy, net_device* dev, const u8* peer, u8 action_code, u8 dialog_token,
                     u16 status_code, u32 peer_capability, bool initiator, const u8* buf, size_t len);
    int (*tdls_oper)(wiphy* wiphy, net_device* dev, const u8* peer, int oper);
    int (*probe_station)(wiphy* wiphy, net_device* dev, const u8* peer, u64* cookie);
    int (*configure_noack_map)(wiphy* wiphy, net_device* dev, u16 noack_map);
    int (*query_channel)(wiphy* wiphy, wireless_dev* wdev, cfg80211_chan_def* chandef);
    int (*p2p_device_start)(wiphy* wiphy, wireless_dev* wdev);
    void (*p2p_device_stop)(wiphy* wiphy, wireless_dev* wdev);
    int (*configure_mac_acl)(wiphy* wiphy, net_device* dev, const cfg80211_acl_data* acl);
    int (*start_radar_detection)(wiphy* wiphy, net_device* dev, cfg80211_chan_def* chandef, u32 cac_time_ms);
    int (*give_ft_ies)(wiphy* wiphy, net_device* dev, cfg80211_update_ft_ies_params* ftie);
    int (*start_critical_protocol)(wiphy* wiphy, wireless_dev* wdev, nl80211_crit_proto_id protocol, u16 duration);
    void (*stop_critical_protocol)(wiphy* wiphy, wireless_dev* wdev);
    int (*set_coalesce)(wiphy* wiphy, cfg80211_coalesce* coalesce);
    int (*channel_switch)(wiphy* wiphy, net_device* dev, cfg80211_csa_settings* params);
    int (*configure_qos_map)(wiphy* wiphy, net_device* dev, cfg80211_qos_map* qos_map);
    // A beaconing access point's new width around the same control channel.
    int (*change_ap_width)(wiphy* wiphy, net_device* dev, cfg80211_chan_def* chandef);
    int (*add_traffic_stream)(wiphy* wiphy, net_device* dev, u8 tsid, const u8* peer, u8 user_prio,
                              u16 admitted_time);
    int (*remove_traffic_stream)(wiphy* wiphy, net_device* dev, u8 tsid, const u8* peer);
    int (*tdls_switch_channel)(wiphy* wiphy, net_device* dev, const u8* addr, u8 oper_class,
                               cfg80211_chan_def* chandef);
    void (*tdls_cancel_switch)(wiphy* wiphy, net_device* dev, const u8* addr);
};
static_assert(sizeof(cfg80211_ops) == 89 * sizeof(void*));

// Change mask of set_wiphy_params.
constexpr u32 WIPHY_PARAM_RETRY_SHORT = 1u << 0;
constexpr u32 WIPHY_PARAM_RETRY_LONG = 1u << 1;
constexpr u32 WIPHY_PARAM_FRAG_THRESHOLD = 1u << 2;
constexpr u32 WIPHY_PARAM_RTS_THRESHOLD = 1u << 3;
constexpr u32 WIPHY_PARAM_COVERAGE_CLASS = 1u << 4;
constexpr u32 WIPHY_PARAM_DYN_ACK = 1u << 5;

// Static WEP keys kept for the next connection or IBSS join: six entries
// whose key bytes live in the record's own buffers.
struct cfg80211_cached_keys {
    key_params params[6];
    u8 data[6][32];
    int def, defmgmt;
};
static_assert(sizeof(key_params) == 20 && sizeof(cfg80211_cached_keys) == 320);

struct cfg80211_internal_bss;
struct sme_conn;

struct wireless_dev {
    struct wiphy* wiphy;
    nl80211_iftype iftype;
    list_link list;
    net_device* netdev;
    u32 identifier;
    list_link mgmt_registrations;
    spinlock mgmt_registrations_lock;
    mutex mtx;
    bool use_4addr, p2p_started;
    u8 address[6];
    u8 ssid[32];
    u8 ssid_len, mesh_id_len, mesh_id_up_len;
    cfg80211_cached_keys* connect_keys;
    list_link event_list;
    spinlock event_lock;
    cfg80211_internal_bss* current_bss;
    cfg80211_chan_def preset_chandef;
    cfg80211_chan_def chandef;
    bool ps;
    int ps_timeout;
    int beacon_interval;
    u32 owner_nlportid;
    u32 ap_unexpected_nlportid;  // the socket told of frames from unknown stations
    sme_conn* conn;  // the core's own connection attempt, if any
    bool ibss_fixed, ibss_dfs_possible;
    // Radar detection on the channel in use.
    bool cac_started;
    unsigned long cac_start_time;
    unsigned cac_time_ms;
    // What the wireless-extensions requests collect between them.
    struct {
        cfg80211_connect_params connect;
        cfg80211_ibss_params ibss;
        cfg80211_cached_keys* keys;
        const u8* ie;
        size_t ie_len;
        u8 bssid[6], prev_bssid[6];
        u8 ssid[32];
        s8 default_key, default_mgmt_key;
        bool prev_bssid_valid;
    } wext;
};

static inline void* wdev_priv(wireless_dev* wdev) { return wiphy_priv(wdev->wiphy); }

struct cfg80211_bss_ies {
    u64 tsf;
    rcu_head rcu_head_;
    int len;
    bool from_beacon;
    u8 data[];
};

struct cfg80211_bss {
    ieee80211_channel* channel;
    u32 scan_width;
    const cfg80211_bss_ies* ies;
    const cfg80211_bss_ies* beacon_ies;
    const cfg80211_bss_ies* proberesp_ies;
    cfg80211_bss* hidden_beacon_bss;
    s32 signal;
    u16 beacon_interval;
    u16 capability;
    u8 bssid[6];
    alignas(8) u8 priv[];
};
constexpr u16 WLAN_CAPABILITY_ESS = 1u << 0;
constexpr u16 WLAN_CAPABILITY_IBSS = 1u << 1;
constexpr u16 WLAN_CAPABILITY_PRIVACY = 1u << 4;

enum cfg80211_bss_frame_type : u32 { CFG80211_BSS_FTYPE_UNKNOWN, CFG80211_BSS_FTYPE_BEACON, CFG80211_BSS_FTYPE_PRESP };

// Cipher suite selectors (organisation 00-0F-AC).
constexpr u32 WLAN_CIPHER_SUITE_WEP40 = 0x000FAC01;
constexpr u32 WLAN_CIPHER_SUITE_TKIP = 0x000FAC02;
constexpr u32 WLAN_AKM_SUITE_8021X = 0x000FAC01, WLAN_AKM_SUITE_PSK = 0x000FAC02;
constexpr u32 WLAN_CIPHER_SUITE_CCMP = 0x000FAC04;
constexpr u32 WLAN_CIPHER_SUITE_WEP104 = 0x000FAC05;
constexpr u32 WLAN_CIPHER_SUITE_AES_CMAC = 0x000FAC06;
constexpr u32 WLAN_CIPHER_SUITE_GCMP = 0x000FAC08;
constexpr u32 WLAN_CIPHER_SUITE_GCMP_256 = 0x000FAC09;
constexpr u32 WLAN_CIPHER_SUITE_CCMP_256 = 0x000FAC0A;
constexpr u32 WLAN_CIPHER_SUITE_BIP_GMAC_128 = 0x000FAC0B;
constexpr u32 WLAN_CIPHER_SUITE_BIP_GMAC_256 = 0x000FAC0C;
constexpr u32 WLAN_CIPHER_SUITE_BIP_CMAC_256 = 0x000FAC0D;

extern "C" {
wiphy* wiphy_new_nm(const cfg80211_ops* ops, int sizeof_priv, const char* requested_name);
int wiphy_register(wiphy* wiphy);
void wiphy_unregister(wiphy* wiphy);
void wiphy_free(wiphy* wiphy);

// The wiphy's radio kill switch: a driver with a hardware switch reports it
// (or lets the core poll it through poll_rfkill); a block closes every
// interface of the wiphy.
void wiphy_rfkill_start_polling(wiphy* wiphy);
void wiphy_rfkill_stop_polling(wiphy* wiphy);
void wiphy_rfkill_set_hw_state(wiphy* wiphy, bool blocked);
void cfg80211_shutdown_all_interfaces(wiphy* wiphy);
extern "C" void cfg80211_unregister_wdev(wireless_dev* wdev);

// Remain-on-channel periods a driver started for user space and their end;
// a probe of an access point's station and its answer; a frame from a
// station the access point does not know (true when a socket was told).
void cfg80211_ready_on_channel(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan, unsigned int duration,
                               gfp_t gfp);
void cfg80211_remain_on_channel_expired(wireless_dev* wdev, u64 cookie, ieee80211_channel* chan, gfp_t gfp);
void cfg80211_probe_status(net_device* dev, const u8* addr, u64 cookie, bool acked, gfp_t gfp);
bool cfg80211_rx_spurious_frame(net_device* dev, const u8* addr, gfp_t gfp);
bool cfg80211_rx_unexpected_4addr_frame(net_device* dev, const u8* addr, gfp_t gfp);
// The ethtool driver information of a wireless interface.
struct ethtool_drvinfo;
void cfg80211_get_drvinfo(net_device* dev, ethtool_drvinfo* info);

// Received management frames go to the sockets that registered for them
// (true when one took it); a transmitted one's outcome goes to every
// listener of the "mlme" group.
bool cfg80211_rx_mgmt(wireless_dev* wdev, int freq, int sig_mbm, const u8* buf, size_t len, u32 flags);
// A driver asks user space to set up (1) or tear down (2) a direct link
// with a peer.
void cfg80211_tdls_oper_request(net_device* dev, const u8* peer, int oper, u16 reason_code, gfp_t gfp);
// A driver's channel switch is done: the interface is on the new channel.
void cfg80211_ch_switch_notify(net_device* dev, cfg80211_chan_def* chandef);
// A driver's channel switch began: COUNT beacons before it moves.
void cfg80211_ch_switch_started_notify(net_device* dev, cfg80211_chan_def* chandef, u8 count);
// A mesh driver heard a possible new peer (its elements, or none).
void cfg80211_notify_new_peer_candidate(net_device* dev, const u8* macaddr, const u8* ie, u8 ie_len, gfp_t gfp);
// Fast transition: the target AP's elements for user space's next step.
struct cfg80211_ft_event_params {
    const u8* ies;
    size_t ies_len;
    const u8* target_ap;
    const u8* ric_ies;
    size_t ric_ies_len;
};
void cfg80211_ft_event(net_device* netdev, cfg80211_ft_event_params* ft_event);
// An access point worth pre-authenticating with, by its place in the
// driver's candidate list.
void cfg80211_pmksa_candidate_notify(net_device* dev, int index, const u8* bssid, bool preauth, gfp_t gfp);
// A deauthentication or disassociation that arrived unprotected where
// management frames are protected (user space decides what it means).
void cfg80211_rx_unprot_mlme_mgmt(net_device* dev, const u8* buf, size_t len);
// Why the box woke from a wake-on-WLAN sleep: the reasons set, the
// pattern's index (or -1), the packet that woke it (its captured bytes and
// full length, an 802.11 frame or an 802.3 one) and net-detect matches.
struct cfg80211_wowlan_nd_match {
    cfg80211_ssid ssid;
    int n_channels;
    u32 channels[];
};
struct cfg80211_wowlan_nd_info {
    int n_matches;
    cfg80211_wowlan_nd_match* matches[];
};
struct cfg80211_wowlan_wakeup {
    bool disconnect, magic_pkt, gtk_rekey_failure, eap_identity_req, four_way_handshake, rfkill_release,
        packet_80211, tcp_match, tcp_connlost, tcp_nomoretokens;
    s32 pattern_idx;
    u32 packet_present_len, packet_len;
    const void* packet;
    cfg80211_wowlan_nd_info* net_detect;
};
void cfg80211_report_wowlan_wakeup(wireless_dev* wdev, cfg80211_wowlan_wakeup* wakeup, gfp_t gfp);
// The driver's station information of a peer on this interface.
int cfg80211_get_station(net_device* dev, const u8* mac_addr, station_info* sinfo);
void cfg80211_mgmt_tx_status(wireless_dev* wdev, u64 cookie, const u8* buf, size_t len, bool ack, gfp_t gfp);

cfg80211_bss* cfg80211_inform_bss_width(wiphy* wiphy, ieee80211_channel* rx_channel, u32 scan_width,
                                        cfg80211_bss_frame_type ftype, const u8* bssid, u64 tsf, u16 capability,
                                        u16 beacon_interval, const u8* ie, size_t ielen, s32 signal, gfp_t gfp);
cfg80211_bss* cfg80211_inform_bss_width_frame(wiphy* wiphy, ieee80211_channel* rx_channel, u32 scan_width,
                                              const u8* frame, size_t len, s32 signal, gfp_t gfp);
cfg80211_bss* cfg80211_get_bss(wiphy* wiphy, ieee80211_channel* channel, const u8* bssid, const u8* ssid,
                               size_t ssid_len, u16 capa_mask, u16 capa_val);
void cfg80211_ref_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_put_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_unlink_bss(wiphy* wiphy, cfg80211_bss* bss);
void cfg80211_scan_done(cfg80211_scan_request* request, bool aborted);
const u8* cfg80211_find_ie(u8 eid, const u8* ies, int len);
// An element of a BSS entry's current elements, or null.
const u8* ieee80211_bss_get_ie(cfg80211_bss* bss, u8 ie);
const u8* cfg80211_find_vendor_ie(unsigned oui, u8 oui_type, const u8* ies, int len);

int ieee80211_channel_to_frequency(int chan, nl80211_band band);
int ieee80211_frequency_to_channel(int freq);
ieee80211_channel* __ieee80211_get_channel(wiphy* wiphy, int freq);
// Scan widths: 20 MHz 0, 10 MHz 1, 5 MHz 2.
u32 ieee80211_mandatory_rates(ieee80211_supported_band* sband, u32 scan_width);
void cfg80211_stop_iface(wiphy* wiphy, wireless_dev* wdev, gfp_t gfp);
int cfg80211_iter_combinations(wiphy* wiphy, int num_different_channels, u8 radar_detect,
                               const int iftype_num[NUM_NL80211_IFTYPES],
                               void (*iter)(const ieee80211_iface_combination* c, void* data), void* data);
int cfg80211_check_combinations(wiphy* wiphy, int num_different_channels, u8 radar_detect,
                                const int iftype_num[NUM_NL80211_IFTYPES]);
const struct ieee80211_reg_rule* freq_reg_info(wiphy* wiphy, u32 center_freq_khz);
int regulatory_hint(wiphy* wiphy, const char* alpha2);
// "core", "user", "driver" or "country IE"; "bug" (with a warning) for anything else.
extern "C" const char* reg_initiator_name(nl80211_reg_initiator initiator);
// A driver's own rules: applied to its channels once (custom), or, for a
// self-managed device, made its domain (by the regulatory work, or at
// once with RTNL held).
void wiphy_apply_custom_regulatory(wiphy* wiphy, const ieee80211_regdomain* regd);
int regulatory_set_wiphy_regd(wiphy* wiphy, ieee80211_regdomain* rd);
int regulatory_set_wiphy_regd_sync_rtnl(wiphy* wiphy, ieee80211_regdomain* rd);
// A full-MAC driver's reports on the link (any context).
void cfg80211_connect_result(net_device* dev, const u8* bssid, const u8* req_ie, size_t req_ie_len,
                             const u8* resp_ie, size_t resp_ie_len, u16 status, gfp_t gfp);
void cfg80211_disconnected(net_device* dev, u16 reason, const u8* ie, size_t ie_len, gfp_t gfp);
// An access point's driver: a station associated, or left.
void cfg80211_new_sta(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp);
void cfg80211_del_sta_sinfo(net_device* dev, const u8* mac, station_info* sinfo, gfp_t gfp);
// A station the driver refused; reason: NL80211_CONN_FAIL_*.
void cfg80211_conn_failed(net_device* dev, const u8* mac_addr, int reason, gfp_t gfp);
// Checks a change_station request against the kind of station the driver
// holds: 0, -EINVAL or -EOPNOTSUPP; the TDLS-peer bit leaves the mask.
int cfg80211_check_station_change(wiphy* wiphy, station_parameters* params, cfg80211_station_type statype);
static inline void cfg80211_del_sta(net_device* dev, const u8* mac, gfp_t gfp) {
    cfg80211_del_sta_sinfo(dev, mac, nullptr, gfp);
}
// 802.11 data frames (net/wireless/frame.cpp).
extern const u8 rfc1042_header[6];
extern const u8 bridge_tunnel_header[6];
struct cfg80211_dscp_exception {
    u8 dscp, up;
};
struct cfg80211_dscp_range {
    u8 low, high;
};
struct cfg80211_qos_map {
    u8 num_des;
    cfg80211_dscp_exception dscp_exception[21];
    cfg80211_dscp_range up[8];
};
unsigned int ieee80211_hdrlen(u16 fc);
unsigned int ieee80211_get_hdrlen_from_skb(const skbuff* skb);
unsigned int ieee80211_get_mesh_hdrlen(const u8* meshhdr);
int ieee80211_data_to_8023(skbuff* skb, const u8* addr, nl80211_iftype iftype);
int ieee80211_data_from_8023(skbuff* skb, const u8* addr, nl80211_iftype iftype, const u8* bssid, bool qos);
void ieee80211_amsdu_to_8023s(skbuff* skb, skbuff_queue* list, const u8* addr, nl80211_iftype iftype,
                              unsigned int extra_headroom, bool has_80211_header);
unsigned int cfg80211_classify8021d(skbuff* skb, const cfg80211_qos_map* qos_map);

u32 cfg80211_calculate_bitrate(const rate_info* rate);
const ieee80211_rate* ieee80211_get_response_rate(const ieee80211_supported_band* sband, u32 basic_rates, int bitrate);
bool ieee80211_operating_class_to_band(u8 operating_class, nl80211_band* band);
unsigned int ieee80211_get_num_supported_channels(wiphy* w);
int ieee80211_get_ratemask(const ieee80211_supported_band* sband, const u8* rates, unsigned int n_rates, u32* mask);
int cfg80211_get_p2p_attr(const u8* ies, unsigned int len, u8 attr, u8* buf, unsigned int bufsize);

// Link-quality reports of a station (any context): the signal crossed
// the threshold (0 below, 1 above), transmit errors, lost packets, lost
// beacons.
void cfg80211_cqm_rssi_notify(net_device* dev, u32 rssi_event, gfp_t gfp);
void cfg80211_cqm_txe_notify(net_device* dev, const u8* peer, u32 num_packets, u32 rate, u32 intvl, gfp_t gfp);
void cfg80211_cqm_pktloss_notify(net_device* dev, const u8* peer, u32 num_packets, gfp_t gfp);
void cfg80211_cqm_beacon_loss_notify(net_device* dev, gfp_t gfp);
// The device rekeyed the group key itself (replay counter, 8 bytes); a
// critical-protocol period ended.
void cfg80211_gtk_rekey_notify(net_device* dev, const u8* bssid, const u8* replay_ctr, gfp_t gfp);
void cfg80211_crit_proto_stopped(wireless_dev* wdev, gfp_t gfp);
// A driver that leaves the connection to the core: the frames and time-outs
// of its authentication and association (interface lock held).
void cfg80211_rx_mlme_mgmt(net_device* dev, const u8* buf, size_t len);
void cfg80211_tx_mlme_mgmt(net_device* dev, const u8* buf, size_t len);
void cfg80211_rx_assoc_resp(net_device* dev, cfg80211_bss* bss, const u8* buf, size_t len, int uapsd_queues);
void cfg80211_auth_timeout(net_device* dev, const u8* addr);
void cfg80211_assoc_timeout(net_device* dev, cfg80211_bss* bss);
void cfg80211_abandon_assoc(net_device* dev, cfg80211_bss* bss);
// An ad-hoc driver's report of the BSSID it joined (any context).
void cfg80211_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel, gfp_t gfp);
void cfg80211_michael_mic_failure(net_device* dev, const u8* addr, u32 key_type, int key_id, const u8* tsc,
                                  gfp_t gfp);
void cfg80211_roamed(net_device* dev, ieee80211_channel* channel, const u8* bssid, const u8* req_ie,
                     size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
void cfg80211_roamed_bss(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                         const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
void regulatory_hint_country_ie(wiphy* wiphy, nl80211_band band, const u8* country_ie, u8 country_ie_len);
}

static inline ieee80211_channel* ieee80211_get_channel(wiphy* wiphy, int freq) {
    return __ieee80211_get_channel(wiphy, freq);
}
static inline wiphy* wiphy_new(const cfg80211_ops* ops, int sizeof_priv) { return wiphy_new_nm(ops, sizeof_priv, nullptr); }
