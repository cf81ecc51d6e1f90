// The core of the full-MAC driver for chips whose firmware does the
// 802.11 work: the adapter (one per card) and its interfaces, the table of
// operations a bus card module gives, the command engine, scanning,
// association, keys and the data path. Card modules (USB here) are
// loadable modules that call the exported functions below.
#pragma once

#include <net/cfg80211.h>
#include <asm/atomic.h>
#include <ulvek/etherdevice.h>
#include <ulvek/firmware.h>
#include <ulvek/idr.h>
#include <ulvek/list.h>
#include <ulvek/netdevice.h>
#include <ulvek/semaphore.h>
#include <ulvek/skbuff.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

constexpr int MWIFIEX_MAX_BSS_NUM = 3;
constexpr int MWIFIEX_NUM_OF_CMD_BUFFER = 50;
constexpr int MWIFIEX_SIZE_OF_CMD_BUFFER = 2048;
constexpr int MWIFIEX_UPLD_SIZE = 2312;
constexpr int MAX_EVENT_SIZE = 2048;
constexpr int MWIFIEX_MAX_TRIPLET_802_11D = 83;
constexpr u32 MWIFIEX_ARP_FILTER_MAX = 68;
constexpr int MWIFIEX_MAX_TID = 8;
constexpr u32 MWIFIEX_USB_TYPE_CMD = 0xF00DFACE;
constexpr int INTF_HEADER_LEN = 4;
constexpr int MWIFIEX_TXPD_SIZE = 20;
constexpr int MWIFIEX_MIN_DATA_HEADER_LEN = 100;  // transmit headroom
// A net_device transmit queue (one per access category) stops at this
// many of its packets inside the driver and wakes below the second.
constexpr int MAX_TX_PENDING = 100, LOW_TX_PENDING = 80;
// The transmit queue of each 802.1D priority: queue = access category
// (BK 0, BE 1, VI 2, VO 3).
inline constexpr u16 mwifiex_1d_to_wmm_queue[8] = {1, 0, 0, 1, 2, 2, 3, 3};
constexpr int IEEE80211_MAX_SSID_LEN = 32;
constexpr int MWIFIEX_SUPPORTED_RATES = 14;
constexpr int MWIFIEX_MAX_VSIE_LEN = 256;
constexpr int MAX_MGMT_IE_INDEX = 16;
constexpr u32 MWIFIEX_TIMER_10S = 10000;
constexpr u32 MWIFIEX_TIMER_3S = 3000;  // a sleeping firmware's wake-up
constexpr u32 MWIFIEX_SLEEP_CFM_LEN = 12;
constexpr u32 MWIFIEX_SCAN_WAIT_MS = 12000;

enum : u8 { MWIFIEX_SDIO = 0, MWIFIEX_PCIE = 1, MWIFIEX_USB = 2 };
// host_to_card types (SDIO, PCIe) and endpoints (USB).
enum : u8 { MWIFIEX_TYPE_DATA = 0, MWIFIEX_TYPE_CMD = 1 };
enum : u8 { MWIFIEX_USB_EP_CMD_EVENT = 1, MWIFIEX_USB_EP_DATA = 2 };

enum mwifiex_hw_status : u32 {
    MWIFIEX_HW_STATUS_READY,
    MWIFIEX_HW_STATUS_INITIALIZING,
    MWIFIEX_HW_STATUS_INIT_DONE,
    MWIFIEX_HW_STATUS_RESET,
    MWIFIEX_HW_STATUS_CLOSING,
    MWIFIEX_HW_STATUS_NOT_READY,
};
enum : u8 { MWIFIEX_BSS_TYPE_STA = 0, MWIFIEX_BSS_TYPE_UAP = 1, MWIFIEX_BSS_TYPE_P2P = 2, MWIFIEX_BSS_TYPE_ANY = 0xff };
enum : u8 { MWIFIEX_BSS_ROLE_STA = 0, MWIFIEX_BSS_ROLE_UAP = 1, MWIFIEX_BSS_ROLE_ANY = 0xff };
enum : u32 { PS_STATE_AWAKE, PS_STATE_PRE_SLEEP, PS_STATE_SLEEP_CFM, PS_STATE_SLEEP };
enum : u16 { MWIFIEX_802_11_POWER_MODE_CAM = 0, MWIFIEX_802_11_POWER_MODE_PSP = 1 };

// Band bits.
enum : u8 { BAND_B = 0x01, BAND_G = 0x02, BAND_A = 0x04, BAND_GN = 0x08, BAND_AN = 0x10, BAND_AAC = 0x20 };

// Firmware command ids.
enum : u16 {
    FWCMD_GET_HW_SPEC = 0x0003,
    FWCMD_SCAN = 0x0006,
    FWCMD_GET_LOG = 0x000b,
    FWCMD_ASSOCIATE = 0x0012,
    FWCMD_SNMP_MIB = 0x0016,
    FWCMD_MAC_REG_ACCESS = 0x0019,
    FWCMD_BBP_REG_ACCESS = 0x001a,
    FWCMD_RF_REG_ACCESS = 0x001b,
    FWCMD_EEPROM_ACCESS = 0x0059,
    FWCMD_PMIC_REG_ACCESS = 0x00ad,
    FWCMD_CAU_REG_ACCESS = 0x00ed,
    FWCMD_RF_TX_PWR = 0x001e,
    FWCMD_DEAUTHENTICATE = 0x0024,
    FWCMD_MAC_CONTROL = 0x0028,
    FWCMD_MAC_ADDRESS = 0x004d,
    FWCMD_KEY_MATERIAL = 0x005e,
    FWCMD_IBSS_COALESCING_STATUS = 0x0083,
    FWCMD_FUNC_INIT = 0x00a9,
    FWCMD_FUNC_SHUTDOWN = 0x00aa,
    FWCMD_11N_CFG = 0x00cd,
    FWCMD_11N_ADDBA_REQ = 0x00ce,
    FWCMD_11N_ADDBA_RSP = 0x00cf,
    FWCMD_11N_DELBA = 0x00d0,
    FWCMD_TX_RATE_CFG = 0x00d6,
    FWCMD_RECONFIGURE_TX_BUFF = 0x00d9,
    FWCMD_CHAN_REPORT_REQUEST = 0x00dd,
    FWCMD_AMSDU_AGGR_CTRL = 0x00df,
    FWCMD_PS_MODE_ENH = 0x00e4,
    FWCMD_SCAN_EXT = 0x0107,
    FWCMD_UAP_SYS_CONFIG = 0x00b0,
    FWCMD_UAP_BSS_START = 0x00b1,
    FWCMD_UAP_BSS_STOP = 0x00b2,
    FWCMD_UAP_STA_DEAUTH = 0x00b5,
    FWCMD_SET_BSS_MODE = 0x00f7,
    FWCMD_MGMT_FRAME_REG = 0x010c,
    FWCMD_TDLS_OPER = 0x0122,
    FWCMD_REMAIN_ON_CHAN = 0x010d,
    FWCMD_VERSION_EXT = 0x0097,
    FWCMD_HS_CFG_ENH = 0x00e5,
    FWCMD_MEF_CFG = 0x009a,
    FWCMD_COALESCE_CFG = 0x010a,
    FWCMD_TX_RATE_QUERY = 0x007f,
    FWCMD_RF_ANTENNA = 0x0020,
    FWCMD_MAC_MULTICAST_ADR = 0x0010,
    FWCMD_AD_HOC_START = 0x002b,
    FWCMD_AD_HOC_JOIN = 0x002c,
    FWCMD_11AC_CFG = 0x0112,
    FWCMD_AD_HOC_STOP = 0x0040,
    FWCMD_SUBSCRIBE_EVENT = 0x0075,
    FWCMD_TXPWR_CFG = 0x00d1,
    FWCMD_P2P_MODE_CFG = 0x00eb,
    FWCMD_RSSI_INFO = 0x00a4,
    FWCMD_DOMAIN_INFO = 0x005b,
    FWCMD_WMM_GET_STATUS = 0x0071,
    FWCMD_CFG_DATA = 0x008f,
    FWCMD_BG_SCAN_QUERY = 0x006c,
};
enum : u16 { FWACT_GET = 0, FWACT_SET = 1, FWACT_REMOVE = 4 };
constexpr u16 FWCMD_RESPONSE_BIT = 0x8000;

// Events.
enum : u32 {
    EVENT_LINK_LOST = 0x0003,
    EVENT_LINK_SENSED = 0x0004,
    EVENT_DEAUTHENTICATED = 0x0008,
    EVENT_DISASSOCIATED = 0x0009,
    EVENT_PS_AWAKE = 0x000a,
    EVENT_PS_SLEEP = 0x000b,
    EVENT_TDLS_GENERIC_EVENT = 0x0052,
    EVENT_REMAIN_ON_CHAN_EXPIRED = 0x005f,
    EVENT_ADDBA = 0x0033,
    EVENT_DELBA = 0x0034,
    EVENT_BA_STREAM_TIEMOUT = 0x0037,
    EVENT_UAP_STA_DEAUTH = 0x002c,
    EVENT_UAP_STA_ASSOC = 0x002d,
    EVENT_UAP_BSS_START = 0x002e,
    EVENT_UAP_BSS_IDLE = 0x0043,
    EVENT_UAP_BSS_ACTIVE = 0x0044,
    EVENT_RADAR_DETECTED = 0x0053,
    EVENT_CHANNEL_REPORT_RDY = 0x0054,
    EVENT_TX_STATUS_REPORT = 0x0074,
    EVENT_HS_ACT_REQ = 0x0047,
    EVENT_CHANNEL_SWITCH_ANN = 0x0050,
    EVENT_WMM_STATUS_CHANGE = 0x0017,
    EVENT_BG_SCAN_REPORT = 0x0018,
    EVENT_DUMMY_HOST_WAKEUP_SIGNAL = 0x0001,
    EVENT_MIC_ERR_MULTICAST = 0x000d,
    EVENT_MIC_ERR_UNICAST = 0x000e,
    EVENT_DEEP_SLEEP_AWAKE = 0x0010,
    EVENT_ADHOC_BCN_LOST = 0x0011,
    EVENT_RSSI_LOW = 0x0019,
    EVENT_RSSI_HIGH = 0x001c,
    EVENT_IBSS_COALESCED = 0x001e,
    EVENT_AMSDU_AGGR_CTRL = 0x0042,
};

// TLV types.
enum : u16 {
    TLV_TYPE_SSID = 0x0000,
    TLV_TYPE_RATES = 0x0001,
    TLV_TYPE_PHY_DS = 0x0003,
    TLV_TYPE_CF = 0x0004,
    TLV_TYPE_HT_CAPABILITY = 0x002d,
    TLV_TYPE_CHANLIST = 0x0101,
    TLV_TYPE_NUMPROBES = 0x0102,
    TLV_TYPE_WILDCARDSSID = 0x0112,
    TLV_TYPE_TSFTIMESTAMP = 0x0113,
    TLV_TYPE_AUTH_TYPE = 0x011f,
    TLV_TYPE_CHANNELBANDLIST = 0x012a,
    TLV_TYPE_SCAN_CHANNEL_GAP = 0x01c5,
    TLV_TYPE_API_REV = 0x01c7,
    TLV_TYPE_KEY_PARAM_V2 = 0x019c,
    TLV_TYPE_PS_PARAM = 0x0172,
};

// 8-byte command header, little-endian on the wire.
struct mwifiex_fw_cmd_header {
    u16 command;
    u16 size;
    u16 seq_num;
    u16 result;
    u8 params[];
} __attribute__((packed));
constexpr u32 FW_CMD_HEADER_LEN = 8;

struct mwifiex_fw_image {
    u8* helper_buf;
    u32 helper_len;
    const u8* fw_buf;
    u32 fw_len;
};

struct mwifiex_adapter_state;
struct mwifiex_bss_priv;

// A region of the firmware's memory as the card's dump read it out.
struct mwifiex_memory_type_mapping {
    char mem_name[16];
    u8* mem_ptr;
    u32 mem_size;
    u8 done_flag;
};
constexpr int MWIFIEX_MAX_MEM_TYPES = 8;
// Dump selections besides a region's number.
constexpr u8 MWIFIEX_DRV_INFO_IDX = 20, MWIFIEX_FW_DUMP_IDX = 0xff;

// What a card module gives the core, in slot order (see each caller).
struct mwifiex_card_ops {
    int (*card_init)(mwifiex_adapter_state*);
    void (*card_cleanup)(mwifiex_adapter_state*);
    int (*fw_status_check)(mwifiex_adapter_state*, u32 poll_num);
    int (*fw_program)(mwifiex_adapter_state*, mwifiex_fw_image*);
    int (*dev_register)(mwifiex_adapter_state*);
    void (*dev_unregister)(mwifiex_adapter_state*);
    int (*card_irq_enable)(mwifiex_adapter_state*);
    void (*card_irq_disable)(mwifiex_adapter_state*);
    int (*irq_status_process)(mwifiex_adapter_state*);
    int (*host_to_card)(mwifiex_adapter_state*, u8 type, skbuff*, void* tx_param);
    int (*fw_wake)(mwifiex_adapter_state*);
    int (*fw_wake_done)(mwifiex_adapter_state*);
    void (*end_port_update)(mwifiex_adapter_state*, u16);
    void (*aggr_buf_clean)(mwifiex_adapter_state*);
    int (*cmd_resp_done)(mwifiex_adapter_state*, skbuff*);
    int (*event_done)(mwifiex_adapter_state*, skbuff*);
    int (*fw_port_init)(mwifiex_adapter_state*);
    int (*fw_download)(mwifiex_adapter_state*, mwifiex_fw_image*);
    void (*card_reset)(mwifiex_adapter_state*);
    void (*fw_dump)(mwifiex_adapter_state*);
    int (*reg_dump)(mwifiex_adapter_state*, char*);
    void (*ring_clean)(mwifiex_adapter_state*);
    void (*card_work)(work_item*);
    void (*rx_urbs_resubmit)(mwifiex_adapter_state*);
};
static_assert(sizeof(mwifiex_card_ops) == 24 * sizeof(void*));

// A command slot.
struct mwifiex_cmd_node {
    list_link list;
    mwifiex_bss_priv* priv;
    u32 cmd_oid;
    u32 cmd_flag;
    skbuff* cmd_buf;
    skbuff* resp_buf;
    void* data_buf;
    u32 wait_q_enabled;
    skbuff* skb;
    u8* condition;
    u8 cmd_wait_q_woken;
};

// A band's channel as the driver uses it.
struct mwifiex_chan_freq_power {
    u16 channel;
    u32 freq;
    u16 max_tx_power;
};

// The firmware's 11ac configuration (command 0x0112).
struct mwifiex_11ac_vht_cfg {
    u8 band_config, misc_config;
    u32 cap_info, mcs_tx_set, mcs_rx_set;
};

// The driver's parsed view of one BSS.
struct bss_descriptor {
    u8 mac_address[6];
    cfg80211_ssid ssid;
    u32 privacy;
    s32 rssi;
    u32 channel;
    u32 freq;
    u16 beacon_period;
    u8 erp_flags;
    u32 bss_mode;
    u8 supported_rates[MWIFIEX_SUPPORTED_RATES];
    u8 data_rates[MWIFIEX_SUPPORTED_RATES];
    u16 bss_band;
    u64 fw_tsf;
    u64 timestamp;
    u8 phy_param_set[7];
    u8 ss_param_set[8];
    u16 cap_info_bitmap;
    u8 wmm_ie[26];
    u8 disable_11n;
    // HT capability and operation bodies; the 20/40 coexistence and
    // extended capability elements (whole): into beacon_buf.
    const u8* bcn_ht_cap;
    const u8* bcn_ht_oper;
    const u8* bcn_bss_co_2040;
    const u8* bcn_ext_cap;
    u8 disable_11ac;
    const u8* bcn_wpa_ie;
    const u8* bcn_rsn_ie;
    const u8* bcn_wapi_ie;
    // VHT capability and operation bodies, the operating-mode
    // notification element (whole): into beacon_buf.
    const u8* bcn_vht_cap;
    const u8* bcn_vht_oper;
    const u8* oper_mode;
    u8* beacon_buf;
    u32 beacon_buf_size;
    u8 sensed_11h;
    u8 local_constraint;
    u8 chan_sw_ie_present;
};

// A vendor element slot: the frames that carry it, and the element whole.
constexpr int MWIFIEX_MAX_VSIE_NUM = 8;
constexpr u16 MWIFIEX_VSIE_MASK_CLEAR = 0, MWIFIEX_VSIE_MASK_SCAN = 0x01, MWIFIEX_VSIE_MASK_ASSOC = 0x02,
              MWIFIEX_VSIE_MASK_ADHOC = 0x04;
struct mwifiex_vendor_ie {
    u16 mask;
    u16 flag;
    u8 ie[MWIFIEX_MAX_VSIE_LEN];
};

// A scan request as the scan engine takes it.
struct mwifiex_user_scan_chan {
    u8 chan_number;
    u8 radio_type;
    u8 scan_type;
    u8 reserved;
    u32 scan_time;
};
constexpr int MWIFIEX_USER_SCAN_CHAN_MAX = 50;
struct scan_request_config {
    u8 bss_mode;
    u8 num_probes;
    u8 reserved;
    u8 specific_bssid[6];
    cfg80211_ssid* ssid_list;
    u8 num_ssids;
    mwifiex_user_scan_chan chan_list[MWIFIEX_USER_SCAN_CHAN_MAX];
    u16 scan_chan_gap;
};

struct mwifiex_wep_key {
    u32 length;
    u32 key_index;
    u32 key_length;
    u8 key_material[16];
};

// An encryption key as the key command takes it.
struct mwifiex_ds_encrypt_key {
    u32 key_disable;
    u32 key_index;
    u32 key_len;
    u8 key_material[32];
    u8 mac_addr[6];
    u32 is_wapi_key;
    u8 pn[16];
    u8 pn_len;
    u8 is_igtk_key;
    u8 is_current_wep_key;
    u8 is_rx_seq_valid;
};
constexpr u32 MWIFIEX_KEY_INDEX_UNICAST = 0x40000000;

// The micro-AP's BSS configuration, filled from the start-AP request with
// markers for what was not given (only given fields become TLVs).
struct mwifiex_uap_bss_param {
    u8 channel, band_cfg;
    u16 rts_threshold, frag_threshold;
    u8 retry_limit;
    u32 ssid_len;
    u8 ssid[IEEE80211_MAX_SSID_LEN];
    u8 bcast_ssid_ctl, radio_ctl, dtim_period;
    u16 beacon_period;
    u16 auth_mode;
    u16 protocol;
    u16 key_mgmt, key_mgmt_operation;
    u8 wpa_pairwise, rsn_pairwise, group_cipher;
    u32 passphrase_len;
    u8 passphrase[64];
    struct {
        u8 key_index, is_default;
        u16 length;
        u8 key[13];
    } wep_cfg[4];
    u8 ht_cap[26];
    u8 vht_cap[12];
    u8 rates[MWIFIEX_SUPPORTED_RATES];
    u32 sta_ao_timer, ps_sta_ao_timer;
    u8 qos_info;
    u8 wmm_info[24];
};

// A custom IE record as the firmware takes it and as the interface's
// table keeps it (a slot per record).
constexpr u16 MWIFIEX_AUTO_IDX_MASK = 0xffff;
constexpr u16 MGMT_MASK_ASSOC_RESP = 0x0002, MGMT_MASK_PROBE_RESP = 0x0020, MGMT_MASK_BEACON = 0x0100;
constexpr u16 TLV_TYPE_MGMT_IE = 0x0169;
struct mwifiex_ie {
    u16 ie_index;
    u16 mgmt_subtype_mask;
    u16 ie_length;
    u8 ie_buffer[MWIFIEX_MAX_VSIE_LEN];
} __attribute__((packed));
constexpr u32 MWIFIEX_IE_HDR = 6;

// A transmit block-ack stream (A-MPDU towards one receiver and TID).
enum : u32 { BA_SETUP_NONE = 0, BA_SETUP_INPROGRESS = 1, BA_SETUP_COMPLETE = 2 };
struct mwifiex_tx_ba_stream {
    list_link list;
    int tid;
    u8 ra[6];
    u32 ba_status;
    u8 amsdu;
};
constexpr u8 BA_STREAM_NOT_ALLOWED = 0xff;

// A station of the micro-AP.
struct mwifiex_sta_entry {
    list_link list;
    u8 mac_addr[6];
    bool is_11n_enabled;
    u8 ampdu_sta[MWIFIEX_MAX_TID];
    u16 rx_seq[MWIFIEX_MAX_TID];
    u16 max_amsdu;  // 4096 or 8192 (an 802.11n peer), else 0
    // A direct-link peer: its link's state and what its set-up frames
    // said of it.
    u8 tdls_status;
    u16 tdls_capability;
    u8 tdls_rates[32], tdls_rates_len;
    u8 tdls_ht_cap[26];
    u8 tdls_ht_oper[22];  // the peer's, then the one our confirm sent
    u8 tdls_coex_2040, tdls_qos_info;
    u8 tdls_ext_cap[10];  // the element whole: header and up to 8 bytes
    u8 tdls_vht_cap[12], tdls_vht_oper[5];
    bool is_11ac_enabled;
    u16 tdls_aid;
    // Made by a peer's set-up frame and not used by a link since: the
    // first to give way when the list is full.
    bool from_frame;
};

// Received packets waiting: from HIGH the card holds its receive
// transfers back (and a card that is not USB makes the main loop yield);
// below LOW the receive work takes them up again.
constexpr int MWIFIEX_RX_PENDING_HIGH = 50;
constexpr int MWIFIEX_RX_PENDING_LOW = 20;

// Station entries an interface keeps. Any station of the network makes
// one with a direct-link set-up frame, so past this the oldest entry that
// only such a frame made gives way.
constexpr int MWIFIEX_MAX_STA_ENTRIES = 32;

enum : u8 { TDLS_LINK_IDLE = 0, TDLS_LINK_SETTING_UP = 1, TDLS_LINK_ACTIVE = 2, TDLS_LINK_FAILED = 3,
            TDLS_LINK_TORN_DOWN = 4 };
// Link actions of mwifiex_tdls_oper and of the TDLS operation command.
enum : u16 { MWIFIEX_TDLS_DISABLE_LINK = 0, MWIFIEX_TDLS_ENABLE_LINK = 1, MWIFIEX_TDLS_CREATE_LINK = 2,
             MWIFIEX_TDLS_CONFIG_LINK = 3 };
struct mwifiex_tdls_oper_req {
    u16 tdls_action;
    u8 peer_mac[6];
};

// The packets of one interface for one receiver and TID.
struct mwifiex_ra_queue {
    list_link list;
    skbuff_queue skb_head;
    u8 ra[6];
    bool is_11n_enabled;
    u16 max_amsdu;
    u16 ba_pkt_count;  // packets queued since it was made
    u8 ba_packet_thr;  // a block-ack stream is tried after this many
    u16 total_pkt_count;
    bool tdls_link;
};

struct mwifiex_wmm_ac_status {
    u8 disabled, flow_required, flow_created;
};

// Beacon-signal events: action 0 get, 1 set, 2 set bits, 3 clear bits.
constexpr u16 EVT_BCN_RSSI_LOW = 0x0001, EVT_BCN_RSSI_HIGH = 0x0010;
struct mwifiex_ds_subscribe_evt {
    u16 action, events;
    u8 low_rssi, low_rssi_freq, high_rssi, high_rssi_freq;
};
struct mwifiex_bss_priv {
    mwifiex_adapter_state* adapter;
    u8 bss_type, bss_role, bss_priority, bss_num;
    u8 frame_type;
    u8 curr_addr[6];
    bool media_connected;
    net_device* netdev;
    wireless_dev wdev;
    u32 bss_mode;
    u32 num_tx_timeout;
    u8 tx_timeout_cnt;
    u16 pkt_tx_ctrl;
    u16 curr_pkt_filter;
    u16 bcn_avg_factor, data_avg_factor;
    u32 data_rate;
    bool is_data_rate_auto;
    // The firmware's last transmit rate (its index and HT information)
    // and the signal statistics of its last RSSI report (dBm).
    u8 tx_rate, tx_htinfo;
    s16 data_rssi_last, data_nf_last, data_rssi_avg, data_nf_avg;
    s16 bcn_rssi_last, bcn_nf_last, bcn_rssi_avg, bcn_nf_avg;
    u16 listen_interval;
    u16 beacon_period;  // of the ad-hoc networks this interface starts
    u8 adhoc_channel;
    u8 adhoc_state;  // ADHOC_*
    // Security.
    bool sec_wep_enabled, sec_wpa_enabled, sec_wpa2_enabled;
    u32 sec_encryption_mode, sec_authentication_mode;
    mwifiex_wep_key wep_key[4];
    u16 wep_key_curr_index;
    u8 wpa_ie[256];
    u8 wpa_ie_len;
    bool wpa_is_gtk_set;
    bool scan_block;
    // The BSS tried and the one joined.
    bss_descriptor* attempted_bss_desc;
    mwifiex_chan_freq_power cfp;  // the last channel mwifiex_get_cfp found
    bss_descriptor curr_bss_params;
    // The current BSS's beacon: its own copy, kept in place while the BSS
    // is seen again with a beacon of the same size (so the element
    // references into it stay good for whoever holds one); the BSS is
    // replaced under curr_bcn_buf_lock.
    u8* curr_bcn_buf;
    u32 curr_bcn_size;
    spinlock curr_bcn_buf_lock;
    u16 curr_channel;
    u8 curr_band;
    u8 assoc_rsp_buf[500];
    u32 assoc_rsp_size;
    u8 prev_bssid[6];
    cfg80211_ssid prev_ssid;  // the network left last
    bool wmm_required, wmm_enabled;
    u8 wmm_qosinfo;
    u8 tos_to_tid_inv[MWIFIEX_MAX_TID];
    // The WMM transmit queues: per TID a list of receivers' queues.
    // guards: tid_tbl_ptr, the queues and their counts
    spinlock ra_list_spinlock;
    list_link tid_tbl_ptr[MWIFIEX_MAX_TID];
    atomic_t tx_pkts_queued;
    atomic_t wmm_tx_pending[4];  // packets of each net_device queue inside the driver
    atomic_t highest_queued_prio;  // no packet waits above this priority
    u8 queue_priority[4];          // access categories, highest first
    mwifiex_wmm_ac_status ac_status[4];
    u8 ac_down_graded_vals[4];     // the category each one is sent as
    u32 packets_out[MWIFIEX_MAX_TID];
    spinlock tx_lock;
    // Packets for direct-link peers whose link is being set up.
    skbuff_queue tdls_txq;
    // Automatic direct links: the peers set up before with their signal
    // (guarded by auto_tdls_lock), the 10 s check and whether transmit
    // must look at its destinations.
    list_link auto_tdls_list;
    spinlock auto_tdls_lock;
    timer_list auto_tdls_timer;
    bool auto_tdls_timer_active, check_tdls_tx;
    // A discovery request the transmit path wants sent (to discover_peer).
    work_item tdls_discover_work;
    u8 discover_peer[6];
    // Rates.
    u8 data_rates[MWIFIEX_SUPPORTED_RATES];
    // Scans and connects.
    semaphore async_sem;
    cfg80211_scan_request* scan_request;
    bool scan_aborting;
    // Vendor elements user space gave for frames of the kinds in each
    // slot's mask (a scan request's extra elements, for its scan only).
    mwifiex_vendor_ie vs_ie[MWIFIEX_MAX_VSIE_NUM];
    u8 tx_power_level, max_tx_power_level, min_tx_power_level;
    u16 bitmap_rates[18];  // the transmit rates user space allowed (all zero: any)
    // Elements user space gives for the next association: the generic
    // ones (sent as they are), a WPS element (a WPS session runs while
    // it is kept), a WAPI element.
    u8 gen_ie_buf[256];
    u8 gen_ie_buf_len;
    bool wps_session;
    // The network offers interworking (Hotspot 2.0, its extended
    // capabilities): gratuitous address announcements are not taken.
    bool hs2_enabled;
    u8 wps_ie[256];
    u8 wps_ie_len;
    bool sec_wapi_enabled;
    u8 wapi_ie[256];
    u8 wapi_ie_len;
    u8 delete_ie_index;
    // 11n receive reordering: the windows, the lock of their slots, the
    // last sequence number per TID received without one.
    list_link rx_reorder_tbl_ptr;
    spinlock rx_reorder_tbl_lock, rx_pkt_lock;
    u16 rx_seq[MWIFIEX_MAX_TID];
    // Micro-AP: the BSS, its stations, the custom IE slots.
    bool bss_started;
    bool ap_11n_enabled, ap_11ac_enabled;
    mwifiex_uap_bss_param* bss_cfg;  // kept while the AP runs
    list_link sta_list;  // oldest first
    int sta_count;
    spinlock sta_list_spinlock;
    // The wireless core's parameters of a direct link being configured
    // (set only while the configuration command is built).
    station_parameters* sta_params;
    // A running remain-on-channel period: its cookie (0 when none) and
    // channel.
    u64 roc_cookie;
    ieee80211_channel* roc_chan;
    u8 ampdu_user_prio[MWIFIEX_MAX_TID];
    mwifiex_ie mgmt_ie[MAX_MGMT_IE_INDEX];
    u16 gen_idx, beacon_idx, proberesp_idx, assocresp_idx;
    // Bridged frames queued: the receive work counts them in, transmit
    // completions out; the TID whose bridged frames go next at the limit.
    atomic_t pending_bridged_pkts;
    u8 del_list_idx;
    // 11n block-ack: the parameters, the transmit streams, the per-TID
    // priorities and, towards the AP, the packets counted against each
    // TID's threshold for a stream.
    struct {
        u32 tx_win, rx_win, timeout;
        u8 tx_amsdu, rx_amsdu;
    } ba_params;
    list_link tx_ba_stream_tbl_ptr;
    spinlock tx_ba_stream_tbl_lock;
    u8 ampdu_ap_prio[MWIFIEX_MAX_TID], amsdu_prio[MWIFIEX_MAX_TID];
    u16 ba_pkt_count[MWIFIEX_MAX_TID];
    u8 ba_packet_thr[MWIFIEX_MAX_TID];
    bool bss_11n;  // the joined network is an 11n one
    // The beacon-signal threshold user space watches, and its hysteresis.
    s32 cqm_rssi_thold;
    u32 cqm_rssi_hyst;
    // The last beacon-signal event (0 none since the thresholds were set,
    // 1 low, 2 high) and the subscription its signal answer sends.
    u8 subsc_evt_rssi_state;
    mwifiex_ds_subscribe_evt async_subsc_evt;
    u32 mgmt_frame_mask;  // management frame subtypes user space registered for
    // 802.11h: the firmware's extensions, the channel of the running
    // availability check (or of the AP), the check's end.
    bool is_11h_enabled, is_11h_active;
    // The channel the joined network announced it leaves: closed to
    // scans and joins until the time (jiffies).
    u8 csa_chan;
    unsigned long csa_expire_time;
    cfg80211_chan_def dfs_chandef;
    workqueue* dfs_cac_workqueue;
    delayed_work dfs_cac_work;
    // A pending channel switch of the AP: it restarts on dfs_chandef.
    workqueue* dfs_chan_sw_workqueue;
    delayed_work dfs_chan_sw_work;
    struct dentry* dfs_dev_dir;  // the interface's debug files
    // The firmware's extended version string (empty until asked), the
    // receive histogram, the last received frame's rate.
    char version_str[129];
    struct mwifiex_histogram* hist_data;
    u8 rxpd_rate, rxpd_htinfo;
    // Management frames waiting for the firmware's transmit status, by
    // the token their descriptor carries (1..254).
    idr ack_status_frames;
    spinlock ack_status_lock;
    // Where released frames go (the receive path; a test's collector).
    int (*rx_deliver)(mwifiex_bss_priv* priv, skbuff* skb);
};

struct mwifiex_adapter_state {
    u8 iface_type;
    u8 iface_limit_sta, iface_limit_uap, iface_limit_p2p;
    // Interfaces in use per kind (station and ad-hoc; AP; P2P client and
    // GO), each within its limit above.
    u8 curr_iface_sta, curr_iface_uap, curr_iface_p2p;
    mwifiex_bss_priv* priv[MWIFIEX_MAX_BSS_NUM];
    u8 priv_num;
    // Per interface priority level: the interface served last, and the
    // one the pick is looking at (guarded by bss_prio_lock).
    spinlock bss_prio_lock;
    int bss_prio_cursor[MWIFIEX_MAX_BSS_NUM], bss_prio_examined[MWIFIEX_MAX_BSS_NUM];
    u32 fw_dnld_owner;
    device* dev;
    u8 perm_addr[6];
    bool surprise_removed;
    waitqueue_head init_wait_q;
    u16 init_wait_q_woken;
    void* card;
    mwifiex_card_ops card_ops;
    mwifiex_hw_status hw_state;
    semaphore* card_sem;
    const firmware* fw;
    char fw_name[32];
    u8 drv_mode;  // the driver mode this adapter runs with
    bool auto_tdls;  // propose direct links from traffic and signal

    workqueue* wq;
    work_item main_work;
    spinlock main_lock;
    u32 main_running;
    bool more_task_flag;
    u32 irq_status;
    skbuff_queue rx_data_q;
    atomic_t rx_pending, tx_pending, cmd_pending;
    spinlock queue_lock;  // stopping and waking the interfaces' transmit queues
    // Received data is handled by a work of its own (rx_work_on), so
    // that commands and events go on while it runs; rx_paused holds it
    // while a reorder window goes; main_delayed: the main loop yielded
    // to it.
    workqueue* rx_wq;
    work_item rx_work;
    spinlock rx_proc_lock;
    bool rx_work_on, rx_busy, rx_paused, main_delayed;

    bool data_sent, cmd_sent, cmd_resp_received, event_received, rx_data_ready;

    // Command engine.
    mwifiex_cmd_node* cmd_pool;
    list_link cmd_free_q, cmd_pending_q, scan_pending_q;
    spinlock cmd_free_q_lock, cmd_pending_q_lock, scan_pending_q_lock, cmd_lock;
    mwifiex_cmd_node* curr_cmd;
    timer_list cmd_timer;
    work_item fw_dump_work;  // a time-out's dump and reset
    u8 is_cmd_timedout;
    u16 seq_num;
    u16 last_init_cmd;
    waitqueue_head cmd_wait_q;
    int cmd_wait_q_status;
    bool scan_wait_q_woken;
    bool scan_processing;
    // The firmware returns to the channel between scanned ones (API 15):
    // data may go during a scan.
    bool scan_chan_gap_enabled;

    // Events.
    u32 event_cause;
    skbuff* event_skb;
    u8 event_body[MAX_EVENT_SIZE];
    // Host-sleep parameters: wake conditions (bits: broadcast 0x1,
    // unicast 0x2, MAC event 0x4, multicast 0x8), GPIO, gap.
    struct {
        u32 conditions;
        u8 gpio, gap;
    } hs_cfg;
    // Host sleep: the conditions are in the firmware (configured), the
    // firmware confirmed it (activated; any other command ends it), a
    // suspend is setting it up (enabling), and its waiter.
    bool hs_configured, hs_activated, hs_enabling, is_suspended;
    waitqueue_head hs_activate_wait_q;
    u16 hs_activate_wait_q_woken;
    u8 upld_buf[MWIFIEX_UPLD_SIZE];

    // Power save.
    u16 ps_mode;
    u32 ps_state;
    bool need_to_wakeup, is_deep_sleep, pps_uapsd_mode, tx_lock_flag;
    // The firmware sleeps and must be woken before it is spoken to
    // (wakeup_dev_req); a wake-up was asked for and is timed
    // (wakeup_tries, wakeup_timer: the card is reset when it fails).
    bool wakeup_dev_req, wakeup_tries;
    timer_list wakeup_timer;
    work_item wakeup_fail_work;
    u16 sleep_period;  // a U-APSD/PPS sleep period when nonzero
    // The sleep confirmation, built once; each use takes a new sequence.
    u8 sleep_cfm_buf[MWIFIEX_SLEEP_CFM_LEN];
    u16 delay_to_ps, enhanced_ps_mode, multiple_dtim, local_listen_interval, bcn_miss_time_out;
    u16 null_pkt_interval, adhoc_awake_period;

    // Firmware capabilities.
    u32 fw_release_number;
    u8 fw_api_ver;
    u32 fw_cap_info;
    u8 fw_bands, config_bands, adhoc_start_band;
    bool adhoc_11n_enabled;
    u8 sec_chan_offset;  // an ad-hoc network's secondary channel: 1 above, 3 below, 0 none
    u16 number_of_antenna;
    u32 hw_dot_11n_dev_cap;
    u8 hw_dev_mcs_support, user_dev_mcs_support;
    bool is_hw_11ac_capable;
    u32 hw_dot_11ac_dev_cap, hw_dot_11ac_mcs_support, usr_dot_11ac_dev_cap_bg, usr_dot_11ac_dev_cap_a,
        usr_dot_11ac_mcs_support;
    u8 key_api_major_ver, key_api_minor_ver;
    u16 region_code;
    // 802.11d: the country in force, and the domain given to the firmware
    // (the country with a space, then {first channel, count, power}).
    char country_code[3];
    struct {
        u8 country_code[3];
        u8 no_of_triplet;
        u8 triplet[MWIFIEX_MAX_TRIPLET_802_11D][3];
    } domain_reg;
    // The calibration text named by cal_data_cfg, held while the firmware
    // starts.
    const firmware* cal_data;
    // Bytes the firmware answers ARP with while the host sleeps.
    u8 arp_filter[MWIFIEX_ARP_FILTER_MAX];
    u32 arp_filter_size;

    // Scan defaults.
    u8 scan_mode;
    u16 specific_scan_time, active_scan_time, passive_scan_time;
    u8 scan_probes;
    // The pause between channels a scan takes while an interface is in
    // use, when the firmware knows it (scan_chan_gap_enabled).
    u16 scan_chan_gap_time;
    bool ext_scan;

    u16 tx_buf_size, curr_tx_buf_size;
    u16 max_mgmt_ie_index;

    // Debug records of the last commands, responses and events.
    u16 last_cmd_index, last_cmd_id[5], last_cmd_act[5];
    u16 last_cmd_resp_index, last_cmd_resp_id[5];
    u16 last_event_index, last_event[5];
    u32 num_cmd_h2c_fail, num_tx_h2c_fail, num_tx_timeout;
    u32 num_cmd_sleep_cfm_fail, num_evt_deauth, num_evt_disassoc, num_evt_link_lost, num_cmd_deauth,
        num_cmd_assoc_ok, num_cmd_assoc_fail;
    // The driver-information dump and the firmware's memory regions the
    // card read out (the ethtool dumps), the one selected.
    u8* drv_info_dump;
    u32 drv_info_size;
    u8 curr_mem_idx;
    u8 num_mem_types;
    mwifiex_memory_type_mapping mem_type_mapping_tbl[MWIFIEX_MAX_MEM_TYPES];
    u16 timeout_cmd_id, timeout_cmd_act;
    u32 dbg_num_cmd_timeout;

    struct wiphy* wiphy;
    ieee80211_supported_band band_2ghz, band_5ghz;
    void* band_tables;  // their channels and rates
    bool wiphy_registered;
};

static inline mwifiex_bss_priv* mwifiex_netdev_get_priv(net_device* dev) {
    return *static_cast<mwifiex_bss_priv**>(netdev_priv(dev));
}
static inline mwifiex_bss_priv* mwifiex_get_priv(mwifiex_adapter_state* a, u8 role) {
    for (int i = 0; i < a->priv_num; i++)
        if (a->priv[i] && (role == MWIFIEX_BSS_ROLE_ANY || (a->priv[i]->bss_role & 1) == (role & 1)))
            return a->priv[i];
    return nullptr;
}
static inline mwifiex_bss_priv* mwifiex_get_priv_by_id(mwifiex_adapter_state* a, u8 num, u8 type) {
    for (int i = 0; i < a->priv_num; i++)
        if (a->priv[i] && a->priv[i]->bss_num == num && a->priv[i]->bss_type == type) return a->priv[i];
    return nullptr;
}
// Frees every entry (linked by its member "list") of a list, under the
// list's lock.
template <typename T>
void mwifiex_free_list(list_link* head, spinlock* lock) {
    unsigned long flags;
    spin_lock_irqsave(lock, flags);
    while (!list_empty(head)) {
        T* e = list_first_entry(head, T, list);
        list_del(&e->list);
        kfree(e);
    }
    spin_unlock_irqrestore(lock, flags);
}

// A BSS record whose beacon copy is not its own keeps no references
// into it.
static inline void mwifiex_drop_ie_refs(bss_descriptor* d) {
    d->bcn_rsn_ie = d->bcn_wpa_ie = d->bcn_ht_cap = d->bcn_ht_oper = d->bcn_bss_co_2040 = d->bcn_ext_cap = nullptr;
    d->bcn_wapi_ie = nullptr;
    d->bcn_vht_cap = d->bcn_vht_oper = d->oper_mode = nullptr;
}

static inline u16 get_le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
static inline u32 get_le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
static inline void put_le16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
static inline void put_le32(u8* p, u32 v) {
    for (int k = 0; k < 4; k++) p[k] = static_cast<u8>(v >> (8 * k));
}
// A firmware TLV header (16-bit type, 16-bit length) at p; returns where
// its body goes.
static inline u8* mwifiex_put_tlv_hdr(u8* p, u16 type, u16 len) {
    put_le16(p, type);
    put_le16(p + 2, len);
    return p + 4;
}

// Exported to card modules.
extern "C" {
int mwifiex_add_card(void* card, semaphore* sem, mwifiex_card_ops* card_ops, u8 iface_type);
int mwifiex_remove_card(mwifiex_adapter_state* adapter, semaphore* sem);
int mwifiex_main_process(mwifiex_adapter_state* adapter);
void mwifiex_queue_main_work(mwifiex_adapter_state* adapter);
int mwifiex_write_data_complete(mwifiex_adapter_state* adapter, skbuff* skb, int aggr, int status);
int mwifiex_handle_rx_packet(mwifiex_adapter_state* adapter, skbuff* skb);
void mwifiex_dump_drv_info(mwifiex_adapter_state* adapter);
void mwifiex_process_hs_config(mwifiex_adapter_state* adapter);
void mwifiex_process_sleep_confirm_resp(mwifiex_adapter_state* adapter, const u8* buf, u32 len);
void mwifiex_free_mem_dump(mwifiex_adapter_state* adapter);
int mwifiex_init_shutdown_fw(mwifiex_bss_priv* priv, u32 func_init_shutdown);
}
constexpr u32 MWIFIEX_FUNC_INIT = 1, MWIFIEX_FUNC_SHUTDOWN = 2;

// Inside the core.
void mwifiex_queue_rx_work(mwifiex_adapter_state* adapter);
// Holds the receive work (waiting for the packet it handles) while a
// reorder window goes, and lets it go on.
void mwifiex_pause_rx_work(mwifiex_adapter_state* adapter);
void mwifiex_resume_rx_work(mwifiex_adapter_state* adapter);
int mwifiex_init_fw(mwifiex_adapter_state* adapter);
// Downloads the image with the card's status check and programming
// operations (a card without its own download): 0 once the firmware runs.
int mwifiex_dnld_fw(mwifiex_adapter_state* adapter, mwifiex_fw_image* img);
constexpr u32 MWIFIEX_FW_DNLD_POLLS = 100;
int mwifiex_shutdown_drv(mwifiex_adapter_state* adapter);
void mwifiex_init_fw_complete(mwifiex_adapter_state* adapter);
int mwifiex_alloc_cmd_buffer(mwifiex_adapter_state* adapter);
void mwifiex_free_cmd_buffer(mwifiex_adapter_state* adapter);
// Direct links (TDLS).
int mwifiex_tdls_oper(mwifiex_bss_priv* priv, const u8* peer, u8 action);
int mwifiex_send_tdls_data_frame(mwifiex_bss_priv* priv, const u8* peer, u8 action_code, u8 dialog_token,
                                 u16 status_code, const u8* extra_ies, size_t extra_ies_len);
int mwifiex_send_tdls_action_frame(mwifiex_bss_priv* priv, const u8* peer, u8 dialog_token, const u8* extra_ies,
                                   size_t extra_ies_len);
void mwifiex_process_tdls_action_frame(mwifiex_bss_priv* priv, const u8* buf, int len);
int mwifiex_cmd_tdls_oper(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, const mwifiex_tdls_oper_req* oper);
int mwifiex_ret_tdls_oper(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp);
void mwifiex_disable_all_tdls_links(mwifiex_bss_priv* priv);
u8 mwifiex_get_tdls_link_status(mwifiex_bss_priv* priv, const u8* mac);
// A peer heard on the network, a candidate for a direct link.
struct mwifiex_auto_tdls_peer {
    list_link list;
    u8 mac_addr[6];
    u8 tdls_status;
    int rssi;  // the signal's magnitude in dB; 0 unknown
    unsigned long rssi_jiffies;
    u8 failure_count;
    bool do_discover, do_setup;
};
void mwifiex_add_auto_tdls_peer(mwifiex_bss_priv* priv, const u8* mac);
void mwifiex_auto_tdls_update_peer_status(mwifiex_bss_priv* priv, const u8* mac, u8 status);
void mwifiex_auto_tdls_update_peer_signal(mwifiex_bss_priv* priv, const u8* mac, s8 snr, s8 nf);
void mwifiex_setup_auto_tdls_timer(mwifiex_bss_priv* priv);
void mwifiex_clean_auto_tdls(mwifiex_bss_priv* priv);
void mwifiex_tdls_check_tx(mwifiex_bss_priv* priv, const skbuff* skb);
int mwifiex_cfg80211_tdls_mgmt(wiphy* w, net_device* dev, const u8* peer, u8 action_code, u8 dialog_token,
                               u16 status_code, u32 peer_capability, bool initiator, const u8* buf, size_t len);
int mwifiex_cfg80211_tdls_oper(wiphy* w, net_device* dev, const u8* peer, int oper);
int mwifiex_cfg80211_add_station(wiphy* w, net_device* dev, const u8* mac, station_parameters* params);
int mwifiex_cfg80211_change_station(wiphy* w, net_device* dev, const u8* mac, station_parameters* params);
int mwifiex_send_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf, bool sync);
int mwifiex_exec_next_cmd(mwifiex_adapter_state* adapter);
int mwifiex_process_cmdresp(mwifiex_adapter_state* adapter);
int mwifiex_process_event(mwifiex_adapter_state* adapter);
void mwifiex_cancel_all_pending_cmd(mwifiex_adapter_state* adapter);
void mwifiex_cancel_pending_ioctl(mwifiex_adapter_state* adapter);
void mwifiex_insert_cmd_to_free_q(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node);
void mwifiex_insert_cmd_to_pending_q(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node, bool add_tail);
void mwifiex_recycle_cmd_node(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node);
void mwifiex_complete_cmd(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node);
int mwifiex_wait_queue_complete(mwifiex_adapter_state* adapter, mwifiex_cmd_node* node);
int mwifiex_wait_cmd_condition(mwifiex_adapter_state* adapter, const u8* cond);
int mwifiex_sta_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf,
                            mwifiex_fw_cmd_header* cmd);
int mwifiex_process_sta_cmdresp(mwifiex_bss_priv* priv, u16 cmdresp_no, mwifiex_fw_cmd_header* resp);
int mwifiex_process_sta_event(mwifiex_bss_priv* priv);
int mwifiex_sta_init_cmd(mwifiex_bss_priv* priv, bool first_sta, bool init);
int mwifiex_ret_get_hw_spec(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp);

// Scanning, association, keys.
int mwifiex_scan_networks(mwifiex_bss_priv* priv, const scan_request_config* user_scan_in);
int mwifiex_request_scan(mwifiex_bss_priv* priv, cfg80211_ssid* req_ssid);
int mwifiex_cmd_802_11_scan(mwifiex_fw_cmd_header* cmd, const u8* scan_cfg, size_t len);
int mwifiex_cmd_append_vsie_tlv(mwifiex_bss_priv* priv, u16 vsie_mask, u8** buffer);
int mwifiex_cmd_append_wpa_ie(mwifiex_bss_priv* priv, u8** buffer);
void mwifiex_save_curr_bcn(mwifiex_bss_priv* priv);
void mwifiex_free_curr_bcn(mwifiex_bss_priv* priv);
int mwifiex_cfg80211_scan(wiphy* w, cfg80211_scan_request* req);
bool mwifiex_is_any_intf_active(const mwifiex_bss_priv* priv);
void mwifiex_setup_ht_caps(ieee80211_sta_ht_cap* ht, mwifiex_bss_priv* priv);
void mwifiex_setup_vht_caps(ieee80211_sta_vht_cap* vht, const mwifiex_adapter_state* adapter);
int mwifiex_cmd_802_11_bg_scan_query(mwifiex_fw_cmd_header* cmd);
int mwifiex_ret_802_11_scan(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp);
// The scan is over: its waiters woken, its requester told (aborted or not).
void mwifiex_scan_end(mwifiex_bss_priv* priv, bool aborted);
void mwifiex_check_next_scan_command(mwifiex_bss_priv* priv);
void mwifiex_queue_scan_cmd(mwifiex_bss_priv* priv, mwifiex_cmd_node* node);
void mwifiex_free_scan_pending(mwifiex_adapter_state* adapter);
int mwifiex_fill_new_bss_desc(mwifiex_bss_priv* priv, cfg80211_bss* bss, bss_descriptor* desc);
int mwifiex_update_bss_desc_with_ie(mwifiex_adapter_state* adapter, bss_descriptor* desc);
int mwifiex_check_network_compatibility(mwifiex_bss_priv* priv, bss_descriptor* desc);
int mwifiex_associate(mwifiex_bss_priv* priv, bss_descriptor* desc);
int mwifiex_adhoc_join(mwifiex_bss_priv* priv, bss_descriptor* desc);
int mwifiex_adhoc_start(mwifiex_bss_priv* priv, cfg80211_ssid* ssid);

// Channels, regions, 11ac.
constexpr u16 TLV_TYPE_VHT_CAP = 0x00bf, TLV_TYPE_VHT_OPER = 0x00c0, TLV_TYPE_OPMODE_NOTIF = 0x00c7;
const char* mwifiex_11d_code_2_region(u16 code);
// 1 (above), 3 (below) or 0 (none) for a 5 GHz primary channel; the VHT
// centre channel of a primary at width 1 (80 MHz) or 2 (160 MHz), 0 when
// the band has no 11ac; whether the joined network runs 11ac.
u8 mwifiex_get_sec_chan_offset(int chan);
u8 mwifiex_get_center_freq_index(mwifiex_bss_priv* priv, u8 band, u32 pri_chan, u8 chan_bw);
bool mwifiex_is_bss_in_11ac_mode(mwifiex_bss_priv* priv);
// The rates (500 kbit/s units) a station's bands or an ad-hoc network's
// band offer, those of the joined network, and a scan request's.
extern const u16 mwifiex_data_rates[32];
u32 mwifiex_get_supported_rates(mwifiex_bss_priv* priv, u8* rates);
u32 mwifiex_get_active_data_rates(mwifiex_bss_priv* priv, u8* rates);
u32 mwifiex_get_rates_from_cfg80211(mwifiex_bss_priv* priv, u8* rates, u8 radio_type);
bool mwifiex_is_rate_auto(mwifiex_bss_priv* priv);
u8 mwifiex_band_to_radio_type(u8 band);
// 0 when both SSIDs are there and alike; -1 when one is missing or the
// lengths differ, else the bytes' difference.
int mwifiex_ssid_cmp(const cfg80211_ssid* a, const cfg80211_ssid* b);
mwifiex_chan_freq_power* mwifiex_get_cfp(mwifiex_bss_priv* priv, u8 band, u16 channel, u32 freq);
u16 mwifiex_convert_mcsmap_to_maxrate(mwifiex_bss_priv* priv, u8 bands, u16 mcs_map);
void mwifiex_fill_vht_cap_tlv(mwifiex_bss_priv* priv, u8* vht_cap, u8 bands);
int mwifiex_cmd_append_11ac_tlv(mwifiex_bss_priv* priv, const bss_descriptor* d, u8** buffer);
int mwifiex_fill_cap_info(mwifiex_bss_priv* priv, u8 radio_type, u8* ht_cap);
int mwifiex_cmd_append_11n_tlv(mwifiex_bss_priv* priv, const bss_descriptor* d, u8** buffer);
int mwifiex_cmd_11ac_cfg(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, u16 action, const mwifiex_11ac_vht_cfg* cfg);
int mwifiex_cmd_802_11_associate(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, bss_descriptor* desc);
int mwifiex_ret_802_11_associate(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp);
int mwifiex_deauthenticate(mwifiex_bss_priv* priv, const u8* mac);
// Every interface of the adapter leaves its network, in index order.
void mwifiex_deauthenticate_all(mwifiex_adapter_state* adapter);
// Wake-on-LAN as host-sleep conditions, and the firmware dump.
extern const ethtool_ops mwifiex_ethtool_ops;
// Starts the micro-AP of an AP-role interface with the wireless core's settings.
int mwifiex_cfg80211_start_ap(wiphy* w, net_device* dev, cfg80211_ap_settings* params);
int mwifiex_cfg80211_add_key(wiphy* w, net_device* dev, u8 idx, bool pairwise, const u8* mac, key_params* p);
int mwifiex_cfg80211_set_default_key(wiphy* w, net_device* dev, u8 idx, bool unicast, bool multicast);
void mwifiex_reset_connect_state(mwifiex_bss_priv* priv, u16 reason);
int mwifiex_set_encode(mwifiex_bss_priv* priv, key_params* kp, const u8* key, int key_len, u8 key_index,
                       const u8* mac_addr, int disable);
int mwifiex_cmd_802_11_key_material(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd, u16 action, u32 oid,
                                    mwifiex_ds_encrypt_key* enc);

// Data path. A packet's control block: the descriptor's owner (first
// word), the card's word, then the driver's flags, the transmit-status
// token and (management frames) the cookie.
constexpr size_t MWIFIEX_CB_BRIDGED = 2 * sizeof(void*);
constexpr size_t MWIFIEX_CB_FLAGS = MWIFIEX_CB_BRIDGED + 1;
constexpr size_t MWIFIEX_CB_ACK_ID = MWIFIEX_CB_BRIDGED + 2;
constexpr size_t MWIFIEX_CB_PKT_LEN = MWIFIEX_CB_BRIDGED + 4;  // 32-bit
static_assert(MWIFIEX_CB_PKT_LEN + sizeof(u32) <= sizeof(skbuff::ctl_buf));
// A packet entering the driver starts with a clean control block naming
// its interface, and keeps the length it came with: the statistics count
// that, not the descriptor and padding pushed before the card took it.
inline void mwifiex_init_tx_cb(mwifiex_bss_priv* priv, skbuff* skb) {
    memset(skb->ctl_buf, 0, sizeof skb->ctl_buf);
    *reinterpret_cast<mwifiex_bss_priv**>(skb->ctl_buf) = priv;
    const u32 len = skb->len;
    memcpy(skb->ctl_buf + MWIFIEX_CB_PKT_LEN, &len, sizeof len);
}
inline u32 mwifiex_tx_pkt_len(const skbuff* skb) {
    u32 len;
    memcpy(&len, skb->ctl_buf + MWIFIEX_CB_PKT_LEN, sizeof len);
    return len;
}
// (MGMT marks a management frame the driver framed for the firmware.)
// AGGR_PKT marks an A-MSDU the driver built: its packets were completed
// one by one as they went into it.
enum : u8 {
    MWIFIEX_BUF_FLAG_AGGR_PKT = 0x02,
    MWIFIEX_BUF_FLAG_TDLS_PKT = 0x04,
    MWIFIEX_BUF_FLAG_EAPOL_TX_STATUS = 0x08,
    MWIFIEX_BUF_FLAG_ACTION_TX_STATUS = 0x10,
    MWIFIEX_BUF_FLAG_MGMT = 0x80
};
// Descriptor packet types.
enum : u8 { PKT_TYPE_MGMT = 0xe5, PKT_TYPE_AMSDU = 0xe6, PKT_TYPE_BAR = 0xe7 };
u16 mwifiex_netdev_select_wmm_queue(net_device* dev, skbuff* skb, void* accel_priv,
                                    u16 (*fallback)(net_device* dev, skbuff* skb));
void mwifiex_queue_tx_pkt(mwifiex_bss_priv* priv, skbuff* skb);
void mwifiex_set_trans_start(net_device* dev);
// Every transmit queue of the net_device stopped (woken) at once.
void mwifiex_stop_net_dev_queue(net_device* dev, mwifiex_adapter_state* adapter);
void mwifiex_wake_up_net_dev_queue(net_device* dev, mwifiex_adapter_state* adapter);
bool mwifiex_amsdu_wanted(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid);
int mwifiex_11n_aggregate_pkt(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid, unsigned long* flags);
int mwifiex_send_aggregate(mwifiex_bss_priv* priv, mwifiex_ra_queue* q, int tid, skbuff* aggr);
// 1: a stream to (tid, ra) that carries A-MSDUs; 0: no stream; -1: one
// being agreed, or agreed without A-MSDU.
int mwifiex_tx_ba_status(mwifiex_bss_priv* priv, int tid, const u8* ra);
int mwifiex_mgmt_tx(mwifiex_bss_priv* priv, const u8* buf, size_t len, u64* cookie);
skbuff* mwifiex_mgmt_frame_skb(const u8* buf, size_t len);
int mwifiex_process_mgmt_packet(mwifiex_bss_priv* priv, skbuff* skb);
void mwifiex_parse_tx_status_event(mwifiex_bss_priv* priv);
// A data packet whose sender wants to hear whether it was acknowledged:
// the packet waits for the firmware's status and a clone carrying its
// token is what goes out (the packet itself when no token or clone can
// be had).
skbuff* mwifiex_clone_skb_for_tx_status(mwifiex_bss_priv* priv, skbuff* skb, u8 flag);
void mwifiex_free_ack_frames(mwifiex_bss_priv* priv);
netdev_tx_t mwifiex_hard_start_xmit(skbuff* skb, net_device* dev);
bool mwifiex_wmm_process_tx(mwifiex_adapter_state* adapter);
void mwifiex_clean_txrx(mwifiex_bss_priv* priv);
// WMM transmit queues (wmm.cpp).
extern u8 tos_to_tid[MWIFIEX_MAX_TID];
void mwifiex_wmm_init_priv(mwifiex_bss_priv* priv);
void mwifiex_init_lock_list(mwifiex_adapter_state* adapter);
void mwifiex_ralist_add(mwifiex_bss_priv* priv, const u8* ra);
mwifiex_ra_queue* mwifiex_wmm_get_queue_raptr(mwifiex_bss_priv* priv, int tid, const u8* ra);
bool mwifiex_is_ralist_valid(mwifiex_bss_priv* priv, mwifiex_ra_queue* queue, int tid);
u8 mwifiex_wmm_downgrade_tid(mwifiex_bss_priv* priv, u32 priority);
void mwifiex_wmm_add_buf_txqueue(mwifiex_bss_priv* priv, skbuff* skb);
bool mwifiex_wmm_lists_empty(mwifiex_adapter_state* adapter);
bool mwifiex_wmm_pick(mwifiex_adapter_state* adapter, mwifiex_bss_priv** privp, mwifiex_ra_queue** queuep, int* tidp);
void mwifiex_rotate_priolists(mwifiex_bss_priv* priv, mwifiex_ra_queue* queue, int tid);
void mwifiex_wmm_setup_queue_priorities(mwifiex_bss_priv* priv, const u8* wmm_ie);
void mwifiex_wmm_setup_ac_downgrade(mwifiex_bss_priv* priv);
int mwifiex_wmm_process_association_req(mwifiex_bss_priv* priv, u8** cursor, const u8* wmm_ie, bool ht_cap);
int mwifiex_ret_wmm_get_status(mwifiex_bss_priv* priv, const u8* body, int len);
void mwifiex_wmm_del_peer_ra_list(mwifiex_bss_priv* priv, const u8* ra);
// Moves the queued packets for peer (but its set-up frames) to `to`.
void mwifiex_wmm_take_packets(mwifiex_bss_priv* priv, const u8* peer, skbuff_queue* to);
void mwifiex_wmm_clean(mwifiex_bss_priv* priv);
// Packets sent of one access category.
u32 mwifiex_wmm_queued(mwifiex_bss_priv* priv, int ac);
u8* mwifiex_process_sta_txpd(mwifiex_bss_priv* priv, skbuff* skb);
int mwifiex_process_rx_packet(mwifiex_bss_priv* priv, skbuff* skb);
int mwifiex_recv_packet(mwifiex_bss_priv* priv, skbuff* skb);
void mwifiex_process_rx_queue(mwifiex_adapter_state* adapter);

// 11n block-ack.
void mwifiex_11n_init(mwifiex_bss_priv* priv);
// The block-ack windows and time-out of an 11n link (by role) or an 11ac one.
void mwifiex_set_ba_params(mwifiex_bss_priv* priv);
void mwifiex_set_11ac_ba_params(mwifiex_bss_priv* priv);
void mwifiex_choose_ba_params(mwifiex_bss_priv* priv, const bss_descriptor* d);
// The A-MSDU priorities once the card's transmit buffer size is known.
void mwifiex_11n_set_amsdu_prio(mwifiex_adapter_state* adapter);
void mwifiex_11n_tx_check(mwifiex_bss_priv* priv, skbuff* skb);
// Frees every transmit block-ack stream towards RA.
void mwifiex_del_tx_ba_stream_tbl_by_ra(mwifiex_bss_priv* priv, const u8* ra);
// Whether the station entry of MAC is an 802.11n peer.
bool mwifiex_sta_11n(mwifiex_bss_priv* priv, const u8* mac);
// A peer gone: its receive windows and our transmit streams towards it.
void mwifiex_end_peer_agreements(mwifiex_bss_priv* priv, const u8* mac);
void mwifiex_11n_delete_all_tx_ba_stream_tbl(mwifiex_bss_priv* priv);
int mwifiex_11n_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, void* data_buf, mwifiex_fw_cmd_header* cmd);
int mwifiex_11n_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp);
int mwifiex_11n_event(mwifiex_bss_priv* priv, u32 cause);
void mwifiex_process_sta_rx_packet(mwifiex_bss_priv* priv, skbuff* skb);

// Host sleep, statistics and versions (the debug files and suspend).
// Ad-hoc states: none, a network started, one joined, one merged into.
enum : u8 { ADHOC_IDLE = 0, ADHOC_STARTED = 1, ADHOC_JOINED = 2, ADHOC_COALESCED = 3 };
struct mwifiex_power_cfg {
    bool is_power_auto;
    int power_level;  // dBm
};
// Receive filter: mode 1 promiscuous, 4 all multicast, else the list.
constexpr int MWIFIEX_MAX_MULTICAST_LIST_SIZE = 32;
enum : u32 { MWIFIEX_PROMISC_MODE = 1, MWIFIEX_MULTICAST_MODE = 2, MWIFIEX_ALL_MULTI_MODE = 4 };
struct mwifiex_multicast_list {
    u32 mode, num_multicast_addr;
    u8 mac_list[MWIFIEX_MAX_MULTICAST_LIST_SIZE][6];
};
int mwifiex_request_set_multicast_list(mwifiex_bss_priv* priv, mwifiex_multicast_list* list);
void mwifiex_set_multicast_list(net_device* dev);
u32 mwifiex_copy_mcast_addr(mwifiex_multicast_list* list, net_device* dev);
int mwifiex_set_mac_address(net_device* dev, void* addr);
// The 11n configuration command's record: transmit HT capabilities and
// information, and the 11ac hardware's miscellaneous word.
struct mwifiex_ds_11n_tx_cfg {
    u16 tx_htcap, tx_htinfo, misc_config;
};
struct mwifiex_ds_ant_cfg {
    u32 tx_ant, rx_ant;
};
int mwifiex_cfg_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 action, void* data_buf,
                            mwifiex_fw_cmd_header* cmd);
int mwifiex_cfg_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp);
int mwifiex_set_tx_power(mwifiex_bss_priv* priv, const mwifiex_power_cfg* cfg);
int mwifiex_drv_set_power(mwifiex_bss_priv* priv, bool on);
int mwifiex_cfg80211_set_tx_power(wiphy* w, wireless_dev* wdev, u32 type, int mbm);
int mwifiex_cfg80211_set_antenna(wiphy* w, u32 tx_ant, u32 rx_ant);
int mwifiex_cfg80211_set_bitrate_mask(wiphy* w, net_device* dev, const u8* peer, const cfg80211_bitrate_mask* mask);
int mwifiex_cfg80211_set_cqm_rssi_config(wiphy* w, net_device* dev, s32 rssi_thold, u32 rssi_hyst);
int mwifiex_cfg80211_set_power_mgmt(wiphy* w, net_device* dev, bool enabled, int timeout);
int mwifiex_cfg80211_dump_survey(wiphy* w, net_device* dev, int idx, survey_info* survey);
// The firmware's P2P client set-up (device mode, then client).
int mwifiex_cfg80211_init_p2p_client(mwifiex_bss_priv* priv);
int mwifiex_cfg80211_get_channel(wiphy* w, wireless_dev* wdev, cfg80211_chan_def* chandef);
int mwifiex_cfg80211_get_tx_power(wiphy* w, wireless_dev* wdev, int* dbm);
int mwifiex_cfg80211_join_ibss(wiphy* w, net_device* dev, cfg80211_ibss_params* params);
int mwifiex_cfg80211_leave_ibss(wiphy* w, net_device* dev);
int mwifiex_cfg80211_change_virtual_intf(wiphy* w, net_device* dev, nl80211_iftype type, u32* flags,
                                         interface_params* params);

struct mwifiex_ds_hs_cfg {
    u32 is_invoke_hostcmd;
    u32 conditions;
    u32 gpio;
    u32 gap;
};
constexpr u32 HS_CFG_CANCEL = 0xffffffff;
int mwifiex_set_hs_params(mwifiex_bss_priv* priv, u16 action, bool sync, mwifiex_ds_hs_cfg* hs);
int mwifiex_set_gen_ie(mwifiex_bss_priv* priv, const u8* ie, int ie_len);
int mwifiex_cancel_hs(mwifiex_bss_priv* priv, bool sync);
bool mwifiex_enable_hs(mwifiex_adapter_state* adapter);
void mwifiex_hs_activated_event(mwifiex_bss_priv* priv, bool activated);
int mwifiex_ret_802_11_hs_cfg(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp);
int mwifiex_ret_enh_power_mode(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* resp, u32* pm_cfg);
struct mwifiex_ds_get_stats {
    u32 mcast_tx_frame, failed, retry, multi_retry, frame_dup, rts_success, rts_failure, ack_failure, rx_frag,
        mcast_rx_frame, fcs_error, tx_frame, wep_icv_error[4], bcn_rcv_cnt, bcn_miss_cnt;
};
int mwifiex_get_stats_info(mwifiex_bss_priv* priv, mwifiex_ds_get_stats* log);
int mwifiex_get_ver_ext(mwifiex_bss_priv* priv);
void mwifiex_drv_get_driver_version(mwifiex_adapter_state* adapter, char* version, int max_len);

// Wake-on-WLAN and coalescing.
// Wake-up filters as the firmware's MEF_CFG takes them: one entry of up
// to 10 filters (a filter type of 0 ends the list) under the criteria.
constexpr int MWIFIEX_MEF_MAX_FILTERS = 10, MWIFIEX_MEF_MAX_BYTESEQ = 6, MWIFIEX_MEF_MAX_EXPR = 100;
struct mwifiex_mef_filter {
    u16 repeat, offset;
    u8 byte_seq[MWIFIEX_MEF_MAX_BYTESEQ + 1];  // the bytes, their count last
    u8 filt_type, filt_action;
};
struct mwifiex_mef_entry {
    u8 mode, action;
    mwifiex_mef_filter filter[MWIFIEX_MEF_MAX_FILTERS];
};
struct mwifiex_ds_mef_cfg {
    u32 criteria;
    u16 num_entries;
    const mwifiex_mef_entry* mef_entry;
};
// Receive coalescing rules as COALESCE_CFG takes them.
constexpr int MWIFIEX_COALESCE_MAX_RULES = 8, MWIFIEX_COALESCE_MAX_FILTERS = 4, MWIFIEX_COALESCE_OPERAND = 4;
struct mwifiex_coalesce_filt_field {
    u8 operation, operand_len;
    u16 offset;
    u8 operand_byte_stream[MWIFIEX_COALESCE_OPERAND];
};
struct mwifiex_coalesce_rule {
    u16 max_coalescing_delay;
    u8 num_of_fields, pkt_type;
    mwifiex_coalesce_filt_field params[MWIFIEX_COALESCE_MAX_FILTERS];
};
struct mwifiex_ds_coalesce_cfg {
    u16 num_of_rules;
    mwifiex_coalesce_rule rule[MWIFIEX_COALESCE_MAX_RULES];
};
int mwifiex_cmd_mef_cfg(mwifiex_fw_cmd_header* cmd, const mwifiex_ds_mef_cfg* mef);
int mwifiex_cmd_coalesce_cfg(mwifiex_fw_cmd_header* cmd, const mwifiex_ds_coalesce_cfg* cfg);
int mwifiex_cfg80211_suspend(wiphy* w, cfg80211_wowlan* wow);
int mwifiex_cfg80211_resume(wiphy* w);
void mwifiex_cfg80211_set_wakeup(wiphy* w, bool enabled);
int mwifiex_cfg80211_set_coalesce(wiphy* w, cfg80211_coalesce* c);

// The receive histogram: rates, SNR, noise floor, signal.
struct mwifiex_histogram {
    atomic_t rx_rate[74], snr[256], noise_flr[256], sig_str[256], num_samples;
};
void mwifiex_hist_data_add(mwifiex_bss_priv* priv, u8 rx_rate, s8 snr, s8 nf);
void mwifiex_hist_data_reset(mwifiex_bss_priv* priv);
void mwifiex_hist_data_set(mwifiex_bss_priv* priv, u8 rx_rate, s8 snr, s8 nf);
u8 mwifiex_adjust_data_rate(mwifiex_bss_priv* priv, u8 rx_rate, u8 rate_info);
// Data rates (500 kbit/s units) of the firmware's rate index and HT
// information; the second in the 11ac adapters' encoding.
u32 mwifiex_index_to_data_rate(mwifiex_bss_priv* priv, u8 index, u8 ht_info);
u32 mwifiex_index_to_acs_data_rate(mwifiex_bss_priv* priv, u8 index, u8 ht_info);
// The current transmit data rate, asked of the firmware (waits).
int mwifiex_drv_get_data_rate(mwifiex_bss_priv* priv, u32* rate);
// The debug snapshot and its printout.
int mwifiex_debug_info_to_buffer(mwifiex_bss_priv* priv, char* buf, size_t size);

// Register and EEPROM access (the debug files).
constexpr int MAX_EEPROM_DATA = 256;
struct mwifiex_ds_reg_rw {
    u32 type, offset, value;
};
struct mwifiex_ds_read_eeprom {
    u16 offset, byte_count;
    u8 value[MAX_EEPROM_DATA];
};
int mwifiex_reg_write(mwifiex_bss_priv* priv, u32 type, u32 offset, u32 value);
int mwifiex_reg_read(mwifiex_bss_priv* priv, u32 type, u32 offset, u32* value);
int mwifiex_eeprom_read(mwifiex_bss_priv* priv, u16 offset, u16 bytes, u8* value);
int mwifiex_diag_prepare_cmd(u16 cmd_no, u16 action, void* data_buf, mwifiex_fw_cmd_header* cmd);
int mwifiex_diag_cmdresp(mwifiex_bss_priv* priv, u16 cmd_no, mwifiex_fw_cmd_header* resp);
void mwifiex_debugfs_init();
void mwifiex_debugfs_remove();
void mwifiex_dev_debugfs_init(mwifiex_bss_priv* priv);
void mwifiex_dev_debugfs_remove(mwifiex_bss_priv* priv);
constexpr bool mwifiex_is_diag_cmd(u16 c) {
    return c == FWCMD_MAC_REG_ACCESS || c == FWCMD_BBP_REG_ACCESS || c == FWCMD_RF_REG_ACCESS ||
           c == FWCMD_PMIC_REG_ACCESS || c == FWCMD_CAU_REG_ACCESS || c == FWCMD_EEPROM_ACCESS;
}

// 802.11h.
struct mwifiex_radar_params {
    const cfg80211_chan_def* chandef;
    u32 cac_time_ms;
};
void mwifiex_init_11h_params(mwifiex_bss_priv* priv);
u8* mwifiex_11h_process_join(mwifiex_bss_priv* priv, u8* p, bss_descriptor* d);
int mwifiex_dfs_init(mwifiex_bss_priv* priv, const char* name);
void mwifiex_dfs_exit(mwifiex_bss_priv* priv);
int mwifiex_11h_activate(mwifiex_bss_priv* priv, bool on);
int mwifiex_cmd_issue_chan_report_request(mwifiex_bss_priv* priv, mwifiex_fw_cmd_header* cmd,
                                          const mwifiex_radar_params* rp);
int mwifiex_cfg80211_start_radar_detection(wiphy* w, net_device* dev, cfg80211_chan_def* chandef, u32 cac_time_ms);
void mwifiex_abort_cac(mwifiex_bss_priv* priv);
int mwifiex_cfg80211_channel_switch(wiphy* w, net_device* dev, cfg80211_csa_settings* params);
int mwifiex_11h_handle_chanrpt_ready(mwifiex_bss_priv* priv);
int mwifiex_11h_handle_radar_detected(mwifiex_bss_priv* priv);
bool mwifiex_is_channel_closed(mwifiex_bss_priv* priv, u8 chan);

// The micro-AP.
int mwifiex_uap_prepare_cmd(mwifiex_bss_priv* priv, u16 cmd_no, u16 cmd_action, u32 cmd_oid, void* data_buf,
                            mwifiex_fw_cmd_header* cmd);
int mwifiex_process_uap_event(mwifiex_bss_priv* priv);
// Forgets a station of the micro-AP: agreements, queues and its entry.
void mwifiex_uap_del_sta_data(mwifiex_bss_priv* priv, const u8* mac);
void mwifiex_set_sys_config_invalid_data(mwifiex_uap_bss_param* config);
void mwifiex_set_uap_rates(mwifiex_uap_bss_param* config, const cfg80211_ap_settings* params);
void mwifiex_set_ht_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* config, const cfg80211_ap_settings* params);
void mwifiex_set_vht_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* config, const cfg80211_ap_settings* params);
int mwifiex_set_vht_width(mwifiex_bss_priv* priv, u32 width, bool ap_11ac_enable);
void mwifiex_set_wmm_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* config, const cfg80211_ap_settings* params);
void mwifiex_uap_set_channel(mwifiex_uap_bss_param* config, const cfg80211_chan_def& chandef);
int mwifiex_set_secure_params(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* config, const cfg80211_ap_settings* params);
int mwifiex_config_start_uap(mwifiex_bss_priv* priv, mwifiex_uap_bss_param* config);
void mwifiex_uap_init(mwifiex_bss_priv* priv);
mwifiex_sta_entry* mwifiex_get_sta_entry(mwifiex_bss_priv* priv, const u8* mac);
mwifiex_sta_entry* mwifiex_add_sta_entry(mwifiex_bss_priv* priv, const u8* mac);
// With sta_list_spinlock held; from_frame: a peer's frame asks for it.
mwifiex_sta_entry* mwifiex_add_sta_entry_locked(mwifiex_bss_priv* priv, const u8* mac, bool from_frame);
void mwifiex_del_sta_entry(mwifiex_bss_priv* priv, const u8* mac);
void mwifiex_set_sta_ht_cap(mwifiex_bss_priv* priv, const u8* ies, int ies_len, mwifiex_sta_entry* node);
void mwifiex_del_all_sta_list(mwifiex_bss_priv* priv);
int mwifiex_handle_uap_rx_forward(mwifiex_bss_priv* priv, skbuff* skb);
int mwifiex_update_uap_custom_ie(mwifiex_bss_priv* priv, mwifiex_ie* beacon_ie, u16* beacon_idx, mwifiex_ie* pr_ie,
                                 u16* probe_idx, mwifiex_ie* ar_ie, u16* assoc_idx);
int mwifiex_set_mgmt_ies(mwifiex_bss_priv* priv, const cfg80211_beacon_data* data);
int mwifiex_del_mgmt_ies(mwifiex_bss_priv* priv);

// The wireless core's side.
int mwifiex_register_cfg80211(mwifiex_adapter_state* adapter);
extern "C" wireless_dev* mwifiex_add_virtual_intf(wiphy* wiphy, const char* name, unsigned char name_assign_type,
                                       nl80211_iftype type, u32* flags, interface_params* params);
extern "C" int mwifiex_del_virtual_intf(wiphy* wiphy, wireless_dev* wdev);
void mwifiex_init_priv(mwifiex_bss_priv* priv);
void mwifiex_init_priv_params(mwifiex_bss_priv* priv, net_device* dev);
