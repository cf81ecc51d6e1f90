// The wireless core's private records: the registered-device wrapper
// around a wiphy, the BSS table's entries and the regulatory domain.
#pragma once

#include <net/cfg80211.h>
#include <asm/atomic.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rfkill.h>

struct skbuff;

struct cfg80211_internal_bss {
    list_link list;
    list_link hidden_list;
    unsigned long ts;
    unsigned long refcount;  // under the device's BSS lock; the list holds one
    atomic_t hold;
    cfg80211_bss pub;
};

struct cfg80211_rdev {
    const cfg80211_ops* ops;
    list_link list;
    rfkill_ops rfkill_ops_;
    rfkill* rfkill_;
    work_item rfkill_sync;
    char country_ie_alpha2[2];
    const ieee80211_regdomain* requested_regd;
    u32 env;
    int wiphy_idx;
    list_link wdev_list;
    u32 devlist_generation;
    u32 wdev_id;
    int opencount;
    waitqueue_head dev_wait;
    list_link beacon_registrations;
    spinlock beacon_registrations_lock;
    int num_running_ifaces;
    int num_running_monitor_ifaces;
    spinlock bss_lock;
    list_link bss_list;  // oldest first
    u32 bss_entries;
    u32 bss_generation;
    cfg80211_scan_request* scan_req;
    skbuff* scan_msg;
    cfg80211_sched_scan_request* sched_scan_req;  // under RTNL, read under RCU
    unsigned long suspend_at;
    work_item scan_done_wk;
    work_item sched_scan_results_wk;
    genl_info* cur_cmd_info;
    work_item conn_work;
    work_item event_work;
    u32 crit_proto_nlportid;
    list_link destroy_list;
    spinlock destroy_list_lock;
    work_item destroy_work;
    work_item sched_scan_stop_wk;
    delayed_work dfs_update_channels_wk;
    cfg80211_coalesce* coalesce;  // the rules set, or none
    // Must be last: the driver's private area follows the wiphy.
    wiphy wiphy_;
};

static inline cfg80211_rdev* wiphy_to_rdev(wiphy* w) { return container_of(w, cfg80211_rdev, wiphy_); }
// Wake-on-WLAN triggers and coalescing rules (with their patterns) freed.
void cfg80211_free_wowlan(cfg80211_wowlan* wow);
void cfg80211_free_coalesce(cfg80211_coalesce* c);

// One regulatory rule and a domain of them.
struct ieee80211_freq_range {
    u32 start_freq_khz, end_freq_khz, max_bandwidth_khz;
};
struct ieee80211_power_rule {
    u32 max_antenna_gain, max_eirp;
};
struct ieee80211_reg_rule {
    ieee80211_freq_range freq_range;
    ieee80211_power_rule power_rule;
    u32 flags;
    u32 dfs_cac_ms;
};
constexpr u32 NL80211_RRF_NO_OFDM = 1u << 0;
constexpr u32 NL80211_RRF_NO_CCK = 1u << 1;
constexpr u32 NL80211_RRF_NO_INDOOR = 1u << 2;
constexpr u32 NL80211_RRF_NO_OUTDOOR = 1u << 3;
constexpr u32 NL80211_RRF_DFS = 1u << 4;
constexpr u32 NL80211_RRF_NO_IR = 1u << 7;
constexpr u32 NL80211_RRF_NO_IBSS = 1u << 8;
constexpr u32 NL80211_RRF_AUTO_BW = 1u << 11;
constexpr u32 NL80211_RRF_GO_CONCURRENT = 1u << 12;
constexpr u32 NL80211_RRF_NO_HT40MINUS = 1u << 13;
constexpr u32 NL80211_RRF_NO_HT40PLUS = 1u << 14;
constexpr u32 NL80211_RRF_NO_80MHZ = 1u << 15;
constexpr u32 NL80211_RRF_NO_160MHZ = 1u << 16;
constexpr unsigned NL80211_MAX_SUPP_REG_RULES = 64;

struct ieee80211_regdomain {
    rcu_head rcu_head_;
    u32 n_reg_rules;
    char alpha2[2];
    u32 dfs_region;
    ieee80211_reg_rule reg_rules[];
};

extern "C" {
extern list_link cfg80211_rdev_list;
extern u32 cfg80211_rdev_list_generation;
extern workqueue* cfg80211_wq;

cfg80211_rdev* cfg80211_rdev_by_wiphy_idx(int wiphy_idx);
wiphy* wiphy_idx_to_wiphy(int wiphy_idx);
int get_wiphy_idx(wiphy* wiphy);
int cfg80211_dev_check_name(cfg80211_rdev* rdev, const char* newname);
int cfg80211_dev_rename(cfg80211_rdev* rdev, const char* newname);
// Moves the device's interfaces to `ns`; -EOPNOTSUPP for a device that
// may not leave its namespace.
int cfg80211_switch_netns(cfg80211_rdev* rdev, net* ns);
int wiphy_sysfs_init();
void wiphy_sysfs_exit();

// Interfaces (iface.cpp).
int cfg80211_netdev_notifier_init();
void cfg80211_update_iface_num(cfg80211_rdev* rdev, nl80211_iftype iftype, int num);
int cfg80211_change_iface(cfg80211_rdev* rdev, net_device* dev, nl80211_iftype ntype, u32* flags, interface_params* params);
// A released socket's port whose owned interfaces the destroy work removes.
struct cfg80211_iface_destroy {
    list_link list;
    u32 nlportid;
};
void cfg80211_destroy_ifaces(cfg80211_rdev* rdev);
void cfg80211_destroy_iface_wk(work_item* work);
void cfg80211_process_rdev_events(cfg80211_rdev* rdev);
void cfg80211_event_work(work_item* work);
void __cfg80211_leave(cfg80211_rdev* rdev, wireless_dev* wdev);
// The same, taking the interface's lock.
void cfg80211_leave(cfg80211_rdev* rdev, wireless_dev* wdev);
bool cfg80211_queue_ibss_joined(net_device* dev, const u8* bssid, ieee80211_channel* channel, gfp_t gfp);
bool cfg80211_queue_roamed(net_device* dev, cfg80211_bss* bss, const u8* req_ie, size_t req_ie_len,
                           const u8* resp_ie, size_t resp_ie_len, gfp_t gfp);
// Beaconing interfaces of one device share one interval: 0, or one other
// than theirs, is refused (-EINVAL).
int cfg80211_validate_beacon_int(cfg80211_rdev* rdev, u32 beacon_int);
int cfg80211_validate_key_settings(cfg80211_rdev* rdev, key_params* params, int key_idx, bool pairwise,
                                   const u8* mac_addr);
bool cfg80211_supported_cipher_suite(wiphy* wiphy, u32 cipher);

// Utilities (util.cpp).
void ieee80211_set_bitrate_flags(wiphy* wiphy);

// The BSS table (scan.cpp).
// Entries the BSS table keeps: every beacon of a new BSSID would make
// one, so past this the oldest entry nobody holds gives way.
constexpr u32 CFG80211_BSS_ENTRIES_LIMIT = 1000;
void cfg80211_bss_expire(cfg80211_rdev* rdev);
void __cfg80211_bss_expire(cfg80211_rdev* rdev, unsigned long expire_time);
void cfg80211_bss_age(cfg80211_rdev* rdev, unsigned long age_secs);
void cfg80211_bss_flush_all(cfg80211_rdev* rdev);
// Takes a listed entry out of the table (lock held); a hidden beacon's
// entry stays while probe responses' entries belong to it (false).
bool __cfg80211_unlink_bss(cfg80211_rdev* rdev, cfg80211_internal_bss* bss);
void ___cfg80211_scan_done(cfg80211_rdev* rdev, bool send_message);
void __cfg80211_scan_done(work_item* wk);

// Regulatory (reg.cpp).
int regulatory_init();
void regulatory_hint_disconnect();
void wiphy_regulatory_register(wiphy* wiphy);
void wiphy_regulatory_deregister(wiphy* wiphy);
int set_regdom(const ieee80211_regdomain* rd);
int regulatory_hint_user(const char* alpha2, u32 user_reg_hint_type);
int regulatory_hint_indoor_user();
bool regulatory_indoor_allowed();
int regulatory_hint_found_beacon(wiphy* wiphy, ieee80211_channel* beacon_chan, gfp_t gfp);
const ieee80211_regdomain* get_cfg80211_regdom();
const ieee80211_regdomain* get_wiphy_regdom(wiphy* wiphy);
regulatory_request* get_last_request();
bool reg_supported_dfs_region(u32 dfs_region);
// The DFS region of a device's rules (its own domain's, else the global
// one's); the U-NII band of a 5 GHz frequency in MHz (0-4, -EINVAL).
u32 reg_get_dfs_region(wiphy* wiphy);
int cfg80211_get_unii(int freq);
// Makes the domains self-managed devices asked for their own (RTNL held).
void reg_process_self_managed_hints();
bool is_world_regdom(const char* alpha2);
bool reg_is_valid_request(const char* alpha2);
// The rules two domains both allow ("98"), or none when nothing overlaps.
ieee80211_regdomain* regdom_intersect(const ieee80211_regdomain* rd1, const ieee80211_regdomain* rd2);
// The check a minute after the rules change: interfaces on channels they
// no longer allow leave them (RTNL taken).
void reg_check_chans_work(work_item* work);
// Whether the last hint was a user's from a cellular base station.
bool reg_last_request_cell_base();
// The widest bandwidth a rule and the rules contiguous with it allow.
u32 reg_get_max_bandwidth(const ieee80211_regdomain* rd, const ieee80211_reg_rule* rule);

// Management-frame registrations and transmission (mlme.cpp).
int cfg80211_mlme_register_mgmt(wireless_dev* wdev, u32 snd_portid, u16 frame_type, const u8* match_data,
                                int match_len);
void cfg80211_mlme_unregister_socket(wireless_dev* wdev, u32 nlportid);
void cfg80211_mlme_purge_registrations(wireless_dev* wdev);
// Adds a wireless device to its wiphy's list (a network interface's at
// its registration, a P2P device's at its creation). RTNL held.
void cfg80211_init_wdev(cfg80211_rdev* rdev, wireless_dev* wdev);
void cfg80211_stop_p2p_device(cfg80211_rdev* rdev, wireless_dev* wdev);
int cfg80211_mlme_mgmt_tx(cfg80211_rdev* rdev, wireless_dev* wdev, cfg80211_mgmt_tx_params* params, u64* cookie);

// nl80211 (nl80211.cpp).
int nl80211_init();
void nl80211_notify_wiphy(cfg80211_rdev* rdev, u8 cmd);
void nl80211_send_reg_change_event(regulatory_request* request);
void nl80211_send_wiphy_reg_change_event(regulatory_request* request);
void nl80211_send_beacon_hint_event(wiphy* wiphy, ieee80211_channel* before, ieee80211_channel* after);
void nl80211_send_scan_start(cfg80211_rdev* rdev, wireless_dev* wdev);
skbuff* nl80211_build_scan_msg(cfg80211_rdev* rdev, wireless_dev* wdev, bool aborted);
void nl80211_send_scan_result(cfg80211_rdev* rdev, skbuff* msg);
// A scheduled scan's start (75), results (77) or stop (78) event.
void nl80211_send_sched_scan(cfg80211_rdev* rdev, net_device* netdev, u8 cmd);
// Stops the scheduled scan (asking the driver unless it stopped by
// itself) and frees it; -ENOENT when none runs. RTNL held.
int __cfg80211_stop_sched_scan(cfg80211_rdev* rdev, bool driver_initiated);
void __cfg80211_sched_scan_results(work_item* work);
void cfg80211_sched_scan_stop_wk(work_item* work);
// Every socket's beacon registration on the device dropped.
void cfg80211_free_beacon_registrations(cfg80211_rdev* rdev);
void nl80211_send_connect_result(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                                 size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len, u16 status);
void nl80211_send_mlme_event(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* buf, size_t len,
                             int uapsd_queues, gfp_t gfp);
void nl80211_send_mlme_timeout(cfg80211_rdev* rdev, net_device* netdev, u8 cmd, const u8* addr, gfp_t gfp);
// The link's frames and timeouts, each as the command of its name.
void nl80211_send_rx_auth(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp);
void nl80211_send_rx_assoc(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp,
                           int uapsd_queues);
void nl80211_send_deauth(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp);
void nl80211_send_disassoc(cfg80211_rdev* rdev, net_device* netdev, const u8* buf, size_t len, gfp_t gfp);
void nl80211_send_auth_timeout(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, gfp_t gfp);
void nl80211_send_assoc_timeout(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, gfp_t gfp);
void nl80211_michael_mic_failure(cfg80211_rdev* rdev, net_device* netdev, const u8* addr, u32 key_type, int key_id,
                                 const u8* tsc, gfp_t gfp);
void nl80211_send_roamed(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid, const u8* req_ie,
                         size_t req_ie_len, const u8* resp_ie, size_t resp_ie_len);
void nl80211_send_ibss_bssid(cfg80211_rdev* rdev, net_device* netdev, const u8* bssid);
void nl80211_radar_notify(cfg80211_rdev* rdev, const cfg80211_chan_def* chandef, u32 event, net_device* netdev,
                          gfp_t gfp);
int nl80211_send_mgmt(cfg80211_rdev* rdev, wireless_dev* wdev, u32 nlpid, int freq, int sig_dbm, const u8* buf,
                      size_t len, u32 flags, gfp_t gfp);
void nl80211_send_ap_stopped(wireless_dev* wdev);
void nl80211_send_disconnected(cfg80211_rdev* rdev, net_device* netdev, u16 reason, const u8* ie, size_t ie_len,
                               bool from_ap);
}

// Allocation-free access to the current regulatory domain's DFS region
// under RCU by the combination check.
constexpr unsigned long IEEE80211_SCAN_RESULT_EXPIRE = 30 * 1000;  // jiffies at 1000 Hz
