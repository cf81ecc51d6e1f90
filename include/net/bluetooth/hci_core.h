// The HCI core: one record per controller, its run-state and setting
// bits, links, requests, and the calls between the core, the transport
// drivers, the sockets and the management interface.
#pragma once

#include <net/bluetooth/hci.h>
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/printk.h>
#include <ulvek/device.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rwlock.h>
#include <ulvek/skbuff.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

struct rfkill;

// Run-state bits (`flags`): user space reads these numbers.
enum : int {
    HCI_UP = 0,
    HCI_INIT = 1,
    HCI_RUNNING = 2,
    HCI_PSCAN = 3,
    HCI_ISCAN = 4,
    HCI_AUTH = 5,
    HCI_ENCRYPT = 6,
    HCI_INQUIRY = 7,
    HCI_RAW = 8,
    HCI_RESET = 9,
};

// Controller setting bits (`dev_flags`).
enum : int {
    HCI_SETUP = 0,
    HCI_CONFIG,
    HCI_AUTO_OFF,
    HCI_RFKILLED,
    HCI_MGMT,
    HCI_BONDABLE,
    HCI_SERVICE_CACHE,
    HCI_KEEP_DEBUG_KEYS,
    HCI_USE_DEBUG_KEYS,
    HCI_UNREGISTER,
    HCI_UNCONFIGURED,
    HCI_USER_CHANNEL,
    HCI_EXT_CONFIGURED,
    HCI_LE_ADV,
    HCI_LE_SCAN,
    HCI_SSP_ENABLED,
    HCI_SC_ENABLED,
    HCI_SC_ONLY,
    HCI_PRIVACY,
    HCI_RPA_EXPIRED,
    HCI_RPA_RESOLVING,
    HCI_HS_ENABLED,
    HCI_LE_ENABLED,
    HCI_ADVERTISING,
    HCI_CONNECTABLE,
    HCI_DISCOVERABLE,
    HCI_LIMITED_DISCOVERABLE,
    HCI_LINK_SECURITY,
    HCI_PERIODIC_INQ,
    HCI_FAST_CONNECTABLE,
    HCI_BREDR_ENABLED,
    HCI_LE_SCAN_INTERRUPTED,
};

// Debug switches (`debug_flags`).
enum : int { DF_DUT_MODE = 0, DF_FORCE_BREDR_SMP, DF_FORCE_STATIC_ADDR };

// Driver quirks.
enum : int {
    HCI_QUIRK_RESET_ON_CLOSE = 0,
    HCI_QUIRK_RAW_DEVICE,
    HCI_QUIRK_FIXUP_BUFFER_SIZE,
    HCI_QUIRK_FIXUP_INQUIRY_MODE,
    HCI_QUIRK_BROKEN_LOCAL_COMMANDS,
    HCI_QUIRK_BROKEN_STORED_LINK_KEY,
    HCI_QUIRK_EXTERNAL_CONFIG,
    HCI_QUIRK_INVALID_BDADDR,
    HCI_QUIRK_STRICT_DUPLICATE_FILTER,
    HCI_QUIRK_SIMULTANEOUS_DISCOVERY,
};

// Socket events of the controller's life.
enum : int { HCI_DEV_REG = 1, HCI_DEV_UNREG, HCI_DEV_UP, HCI_DEV_DOWN, HCI_DEV_SUSPEND, HCI_DEV_RESUME };

// Discovery (inquiry / LE scan on behalf of the management interface).
enum discovery_state : u8 { DISCOVERY_STOPPED, DISCOVERY_STARTING, DISCOVERY_FINDING, DISCOVERY_RESOLVING, DISCOVERY_STOPPING };

struct inquiry_entry {
    list_link all;
    list_link names;  // on unknown or resolve while its name is wanted
    unsigned long timestamp;
    inquiry_info data;
    s8 rssi;
    u8 ssp_mode;  // 0: the device pairs the legacy way
    u8 name_state;
};

// Name states of an inquiry cache entry.
enum : u8 { NAME_NOT_KNOWN, NAME_NEEDED, NAME_PENDING, NAME_KNOWN };

// The most devices the inquiry cache keeps (as many as one inquiry
// request can return).
constexpr unsigned INQUIRY_CACHE_MAX = 255;

struct discovery_state_rec {
    int type;
    discovery_state state;
    list_link all;  // inquiry cache, newest first
    unsigned cached;  // entries on `all`, at most INQUIRY_CACHE_MAX
    list_link unknown;  // entries whose name is not known, newest first
    list_link resolve;  // names to ask for: being asked first, then strongest signal
    unsigned long timestamp;
    s8 rssi;
    // An advertisement held until its scan response (or the next report).
    bdaddr_t pending_adv_addr;  // all zero: none held
    u8 pending_adv_addr_type;
    s8 pending_adv_rssi;
    u32 pending_adv_flags;
    u8 pending_adv_len;
    u8 pending_adv_data[31];
    // The result filter of a service discovery: no RSSI below the
    // threshold (127: none), and only devices naming one of the UUIDs.
    bool report_unknown_rssi;
    s8 rssi_threshold;
    u16 uuid_count;
    u8* uuid_filter;  // uuid_count x 16 bytes, little-endian
    // The planned LE scan of a filtered discovery on a controller whose
    // duplicate filter hides devices already reported: restarts keep
    // within it (scan_start 0: none planned).
    unsigned long scan_start;
    unsigned long scan_length;  // jiffies
};

// Synchronous request states.
constexpr int HCI_REQ_DONE = 0;
constexpr int HCI_REQ_PEND = 1;
constexpr int HCI_REQ_CANCELED = 2;

// Connection states.
constexpr u16 BT_CONN_CONNECTED = 1;
constexpr u16 BT_CONN_CONNECTING = 5;
// Waiting: an outgoing page the busy controller refused, to be retried,
// or an incoming link its user has yet to accept.
constexpr u16 BT_CONN_CONNECT_WAIT = 6;
constexpr u16 BT_CONN_CONFIG = 7;

constexpr u16 BT_CONN_DISCONN = 8;
constexpr u16 BT_CONN_CLOSED = 9;

// Security levels of a link (the values of the socket security option).
enum : u8 { SECURITY_SDP = 0, SECURITY_LOW, SECURITY_MEDIUM, SECURITY_HIGH, SECURITY_FIPS };

// Link flag bits (`link_flags`).
enum : int {
    LF_AUTH_PENDING = 0,
    LF_REAUTH_PENDING = 1,
    LF_ENCRYPT_PENDING = 2,
    LF_MGMT_CONNECTED = 6,
    LF_SSP_ENABLED = 7,
    LF_SC_ENABLED = 8,  // the peer's host does Secure Connections
    LF_AES_CCM = 9,
    LF_REMOTE_OOB = 11,
    LF_FLUSH_KEY = 12,
    LF_ENCRYPT = 13,
    LF_AUTH = 14,
    LF_SECURE = 15,
    LF_FIPS = 16,
    LF_STK_ENCRYPT = 17,
    LF_AUTH_INITIATOR = 18,
    LF_ROLE_SWITCH_PENDING = 3,
    LF_MODE_CHANGE_PENDING = 4,
    LF_SCO_SETUP_PENDING = 5,
    LF_POWER_SAVE = 10,
    LF_PARAM_REMOVAL_PENDING = 20,
    LF_NEW_LINK_KEY = 21,
    LF_DROP = 19,  // a channel of the link was deleted: no new ones
};

// HCI link key types.
enum : u8 {
    HCI_LK_COMBINATION = 0x00,
    HCI_LK_DEBUG_COMBINATION = 0x03,
    HCI_LK_UNAUTH_COMBINATION_P192 = 0x04,
    HCI_LK_AUTH_COMBINATION_P192 = 0x05,
    HCI_LK_CHANGED_COMBINATION = 0x06,
    HCI_LK_UNAUTH_COMBINATION_P256 = 0x07,
    HCI_LK_AUTH_COMBINATION_P256 = 0x08,
};

struct hci_dev;
struct hci_conn;
using hci_conn_cb_t = void (*)(hci_conn* conn, u8 status);

// A link to a remote device.
struct hci_conn {
    list_link list;  // in conn_hash: changes under hdev->lock, the transmit work walks it under RCU
    hci_dev* hdev;
    bdaddr_t dst;
    u8 dst_type;  // LE address type of the peer
    u16 handle;
    u16 state;
    u8 type;
    u8 out;
    u8 role;  // 0 master, 1 slave
    u8 peer_class[3];  // the peer's class of device
    // The advertising that made us connect, told to user space with the link.
    u8 report_data[31];
    u8 report_data_len;
    unsigned sent;   // packets (blocks on AMP) outstanding in the controller
    unsigned users;  // sockets on the link
    skbuff_queue data_q;  // voice links' data; the others queue on channels
    // The link's hci_chan records. Published and unpublished so that the
    // transmit scheduler and handle lookups may walk it without a lock.
    list_link channels;
    void* l2cap_data;
    atomic_t refcnt;

    // Security and pairing.
    atomic_t hold_count;  // holds that keep the link up
    unsigned long link_flags;
    u8 auth_req, peer_auth_req;  // 0xff: not known yet
    u8 io_cap, peer_io_cap;
    u8 key_type;  // 0xff: none
    u8 pin_len;
    u8 security_level, pending_security_level;
    u8 enc_key_len;
    u32 passkey_shown;
    u8 passkey_digits;
    u16 disconnect_delay;  // ms before an unheld link goes
    delayed_work disconnect_work;
    delayed_work auto_accept_work;
    // An LE attempt's time limit (jiffies), run from Command Status or
    // from the directed advertising's start.
    u16 connect_timeout;
    delayed_work le_connect_timeout_work;
    // Hooks of the management interface (pairing in progress).
    hci_conn_cb_t on_connect, on_security, on_disconnect;
    void* user_data;
    void* smp_data;  // the Security Manager's pairing on the link
    // Both sides' addresses on the air (type 0 public, 1 random), which
    // pairing's checks take: ours, and the peer's before it was known by
    // its identity.
    bdaddr_t src, air_dst;
    u8 src_type, air_dst_type;
    void* amp_mgr;   // the A2MP manager of the link (or of an AMP link's BR/EDR link)
    u8 remote_id;    // AMP link: the peer's AMP controller

    u8 peer_features[3][8];  // the peer's LMP feature pages 0-2
    u8 attempts;

    // LE links: the connection's interval, latency and supervision
    // time-out as the controller last reported them.
    u16 le_interval, le_latency, le_supervision_timeout;
    // The interval range this side wants for the link.
    u16 le_min_interval, le_max_interval;

    // Voice links.
    u16 pkt_type;
    u16 voice_setting;
    hci_conn* link;  // the ACL of a SCO link, or the SCO of an ACL
    void* sco_data;

    // Power modes and link information.
    u8 mode;  // 0 active, 1 hold, 2 sniff, 3 park
    u16 link_policy;
    delayed_work idle_work;  // sniff after idleness
    s8 rssi, tx_power, max_tx_power;  // 127: not known
    unsigned long info_timestamp;  // jiffies of the last refresh, 0 never
    u32 piconet_clock;
    u16 clock_accuracy;
    device dev;  // the link in the device model, "hciN:HANDLE"
    bool dev_added;
    struct dentry* debugfs;  // the link's debug directory, by handle
    rcu_callback rcu;        // freed once the transmit scheduler's walks are done with it
};

// A channel on a link, through which its data is queued: the L2CAP
// connection's on a BR/EDR or LE link, one per logical link on an AMP one.
struct hci_chan {
    list_link list;  // in conn->channels
    hci_conn* conn;
    u16 handle;  // the logical link's, on an AMP controller
    u8 state;
    skbuff_queue data_q;
    unsigned pass_sent;    // packets (blocks) sent in the scheduler's current pass
    unsigned passed_over;  // passes in a row it had data and got nothing
    void* amp_owner;       // the L2CAP channel that sends over the logical link
    rcu_callback rcu;      // freed once walkers are done with it
};

// A stored LE long-term key.
enum : u8 { SMP_STK = 0x00, SMP_LTK = 0x01, SMP_LTK_SLAVE = 0x02, SMP_LTK_P256 = 0x03, SMP_LTK_P256_DEBUG = 0x04 };
struct smp_ltk {
    list_link list;
    bdaddr_t bdaddr;
    u8 addr_type;  // LE: 0 public, 1 random
    u8 authenticated;
    u8 type;
    u8 enc_size;
    u16 ediv;
    u64 rand;
    u8 val[16];
    rcu_callback rcu;  // lookups walk the store without the controller lock
};

// A peer's identity resolving key, for its identity address; `rpa` is the
// private address it was last seen with.
struct smp_irk {
    list_link list;
    bdaddr_t rpa;
    bdaddr_t bdaddr;
    u8 addr_type;  // 0 public, 1 random (static)
    u8 val[16];
    rcu_callback rcu;
};

// A signing key: the peer's (master 1) or the one we gave it.
struct smp_csrk {
    list_link list;
    bdaddr_t bdaddr;
    u8 addr_type;
    u8 master;
    u8 val[16];
};

// A stored BR/EDR link key.
struct link_key {
    list_link list;
    bdaddr_t bdaddr;
    u8 type;
    u8 val[16];
    u8 pin_len;
    rcu_callback rcu;
};

// A service the controller announces (class of device hint, EIR list).
struct bt_uuid {
    list_link list;
    u8 uuid[16];  // little-endian, as on the wire
    u8 size;      // 16, 32 or 128
    u8 svc_hint;  // service-class bits it gives the class of device
};

// Pairing data a remote device handed over out of band; `present` bit 0:
// the P-192 values, bit 1: the P-256 values.
struct oob_data {
    list_link list;
    bdaddr_t bdaddr;
    u8 bdaddr_type;
    u8 present;
    u8 hash192[16], rand192[16], hash256[16], rand256[16];
};

// An entry of an address list (blocked devices, the white lists).
struct bdaddr_list_entry {
    list_link list;
    bdaddr_t bdaddr;
    u8 bdaddr_type;
};

// What the controller does with an LE device it scans for.
enum : u8 { HCI_AUTO_CONN_DISABLED = 0, HCI_AUTO_CONN_REPORT, HCI_AUTO_CONN_DIRECT, HCI_AUTO_CONN_ALWAYS };

// Stored LE connection parameters of one device.
struct hci_conn_params {
    list_link list;
    list_link action;  // in pend_le_conns or pend_le_reports, or alone
    bdaddr_t addr;
    u8 addr_type;  // LE: 0 public, 1 random
    u16 conn_min_interval, conn_max_interval, conn_latency, supervision_timeout;
    u8 auto_connect;
    hci_conn* conn;  // the automatic connection under way, held
};

struct hci_conn_hash {
    list_link list;
    unsigned acl_num, amp_num, sco_num, le_num;
};

struct hci_request {
    hci_dev* hdev;
    skbuff_queue cmd_q;
    int err;
};
using hci_req_complete_t = void (*)(hci_dev* hdev, u8 status, u16 opcode);

struct hci_dev {
    list_link list;
    mutex lock;
    char name[8];
    unsigned long flags;
    u16 id;
    u8 bus;
    u8 dev_type;
    bdaddr_t bdaddr;
    bdaddr_t setup_addr;
    bdaddr_t public_addr;
    bdaddr_t random_addr;
    bdaddr_t static_addr;
    u8 dev_name[248];
    u8 short_name[10];
    u8 eir[240];
    u8 dev_class[3];
    u8 major_class;
    u8 minor_class;
    u8 max_page;
    u8 features[3][8];
    u8 le_features[8];
    u8 le_white_list_size;
    u8 le_states[8];
    u8 commands[64];
    u8 hci_ver;
    u16 hci_rev;
    u8 lmp_ver;
    u16 manufacturer;
    u16 lmp_subver;
    u16 voice_setting;
    u8 num_iac;
    u8 io_capability;
    s8 inq_tx_power;
    s8 adv_tx_power;
    // LE data lengths (octets, microseconds): the suggested default for
    // new links and the controller's maximum.
    u16 le_def_tx_len, le_def_tx_time;
    u16 le_max_tx_len, le_max_tx_time, le_max_rx_len, le_max_rx_time;
    u16 page_scan_interval, page_scan_window;
    u8 page_scan_type;
    u16 pkt_type;
    u16 esco_type;
    u16 link_policy;
    u16 link_mode;
    u16 sniff_min_interval, sniff_max_interval;
    u8 flow_ctl_mode;
    u16 stored_max_keys, stored_num_keys;  // link keys the controller itself keeps
    u8 hw_error_code;
    // An AMP controller's own information and its local ASSOC, read in
    // fragments (net/bluetooth/amp.cpp).
    u8 amp_status, amp_type;
    u32 amp_total_bw, amp_max_bw, amp_min_latency, amp_max_pdu;
    u16 amp_pal_cap, amp_assoc_size;
    u32 amp_max_flush_to, amp_be_flush_to;
    struct {
        u16 len, offset, rem_len, len_so_far;
        u8 data[672];
    } amp_assoc;
    u16 block_len, block_mtu, num_blocks, block_cnt;
    unsigned long quirks;
    unsigned long dev_flags;
    atomic_t cmd_cnt;
    unsigned acl_cnt, sco_cnt, le_cnt;
    unsigned acl_mtu, sco_mtu, le_mtu;
    unsigned acl_pkts, sco_pkts, le_pkts;
    unsigned long acl_last_tx, le_last_tx;

    workqueue* wq;
    workqueue* req_wq;
    work_item power_on;
    delayed_work power_off;
    work_item error_reset;
    u16 discov_timeout;
    delayed_work discov_off;
    delayed_work cmd_timer;
    work_item rx_work, cmd_work, tx_work;
    skbuff_queue rx_q, raw_q, cmd_q;
    skbuff* recv_evt;
    skbuff* sent_cmd;
    skbuff* reassembly;

    mutex req_lock;
    waitqueue_head req_wait_q;
    u32 req_status;
    u32 req_result;

    discovery_state_rec discovery;
    u8 discovery_type;  // what the management interface asked for
    u16 discov_interleaved_timeout;  // ms of LE scanning before an interleaved discovery's inquiry
    hci_conn_hash conn_hash;
    list_link mgmt_pending;
    list_link blacklist;
    list_link link_keys;
    list_link long_term_keys;
    list_link identity_resolving_keys;
    list_link signing_keys;
    u8 irk[16];  // our identity resolving key, handed to peers that pair
    // Our private address while privacy is on, its lifetime in seconds,
    // and the work that retires it.
    bdaddr_t rpa;
    u32 rpa_timeout;
    delayed_work rpa_expired;
    u8 adv_addr_type;  // own address type the advertising uses
    u32 auto_accept_delay;  // ms before a confirmation needing no user is answered

    u8 adv_data[31];
    u8 adv_data_len;
    u8 scan_rsp_data[31];
    u8 scan_rsp_data_len;
    u16 adv_min_interval, adv_max_interval;
    u8 adv_channel_map;
    // What an LE link asks for unless the peer's stored parameters say
    // otherwise, and what a new peer's parameters start from.
    u16 conn_min_interval, conn_max_interval, conn_latency, supervision_timeout;
    u8 ssp_debug_mode;  // the simple-pairing debug mode last written
    unsigned long debug_flags;  // DF_*
    delayed_work le_scan_disable;
    delayed_work le_scan_restart;

    // Services, device lists and link information (management interface).
    list_link uuids;
    list_link whitelist;       // BR/EDR devices let in while not connectable
    list_link le_conn_params;  // per LE device
    list_link pend_le_conns, pend_le_reports;
    list_link le_white_list;  // what the controller's LE white list holds
    list_link remote_oob_data;
    u8 le_scan_type;          // of the last scan parameters: 0 passive, 1 active
    u16 devid_source, devid_vendor, devid_product, devid_version;
    delayed_work service_cache;
    u32 clock;  // the local clock of the last Read Clock
    u16 conn_info_min_age, conn_info_max_age;  // ms
    u32 idle_timeout;  // ms of idleness before sniff, 0 never
    u16 le_scan_interval, le_scan_window;

    hci_dev_stats stat;
    atomic_t promisc;
    device dev;
    struct rfkill* rfkill;
    struct dentry* debugfs;
    bool dev_added;
    bool registered;

    // Driver hooks.
    void* driver_data;
    int (*open)(hci_dev* hdev);
    int (*close)(hci_dev* hdev);
    int (*flush)(hci_dev* hdev);
    int (*setup)(hci_dev* hdev);
    int (*send)(hci_dev* hdev, skbuff* skb);
    void (*notify)(hci_dev* hdev, unsigned evt);
    void (*hw_error)(hci_dev* hdev, u8 code);
    int (*set_bdaddr)(hci_dev* hdev, const bdaddr_t* bdaddr);
};

static inline void* hci_get_drvdata(hci_dev* hdev) { return hdev->driver_data; }
static inline void hci_set_drvdata(hci_dev* hdev, void* data) { hdev->driver_data = data; }

// Feature tests (LMP pages).
static inline bool lmp_bredr_capable(const hci_dev* h) { return !(h->features[0][4] & 0x20); }
static inline bool lmp_le_capable(const hci_dev* h) { return h->features[0][4] & 0x40; }
static inline bool lmp_ssp_capable(const hci_dev* h) { return h->features[0][6] & 0x08; }
static inline bool lmp_ext_inq_capable(const hci_dev* h) { return h->features[0][6] & 0x01; }
static inline bool lmp_inq_rssi_capable(const hci_dev* h) { return h->features[0][3] & 0x40; }
static inline bool lmp_inq_tx_pwr_capable(const hci_dev* h) { return h->features[0][7] & 0x01; }
static inline bool lmp_ext_feat_capable(const hci_dev* h) { return h->features[0][7] & 0x80; }
static inline bool lmp_rswitch_capable(const hci_dev* h) { return h->features[0][0] & 0x20; }
static inline bool lmp_hold_capable(const hci_dev* h) { return h->features[0][0] & 0x40; }
static inline bool lmp_sniff_capable(const hci_dev* h) { return h->features[0][0] & 0x80; }
static inline bool lmp_park_capable(const hci_dev* h) { return h->features[0][1] & 0x01; }
static inline bool lmp_encrypt_capable(const hci_dev* h) { return h->features[0][0] & 0x04; }
static inline bool lmp_sniffsubr_capable(const hci_dev* h) { return h->features[0][5] & 0x02; }
static inline bool lmp_pause_enc_capable(const hci_dev* h) { return h->features[0][5] & 0x04; }
static inline bool lmp_no_flush_capable(const hci_dev* h) { return h->features[0][6] & 0x40; }
static inline bool lmp_lsto_capable(const hci_dev* h) { return h->features[0][7] & 0x01 ? true : (h->features[0][6] & 0x02); }
static inline bool lmp_host_le_capable(const hci_dev* h) { return h->features[1][0] & 0x02; }
static inline bool lmp_sc_capable(const hci_dev* h) { return h->features[2][1] & 0x01; }
static inline bool hdev_is_powered(const hci_dev* h) {
    return test_bit(HCI_UP, &h->flags) && !test_bit(HCI_AUTO_OFF, &h->dev_flags);
}

// Registry.
extern list_link hci_dev_list;
extern rwlock hci_dev_list_lock;

// A protocol that wants to hear of its links' security, key and role
// changes (a loadable one; none built in registers).
struct hci_cb {
    list_link list;
    const char* name;
    void (*security_cfm)(hci_conn* conn, u8 status, u8 encrypt);
    void (*key_change_cfm)(hci_conn* conn, u8 status);
    void (*role_switch_cfm)(hci_conn* conn, u8 status, u8 role);
};
extern list_link hci_cb_list;
extern rwlock hci_cb_list_lock;

extern "C" {
hci_dev* hci_alloc_dev();
int hci_register_cb(hci_cb* cb);
int hci_unregister_cb(hci_cb* cb);
void hci_free_dev(hci_dev* hdev);
int hci_register_dev(hci_dev* hdev);
void hci_unregister_dev(hci_dev* hdev);
int hci_recv_frame(hci_dev* hdev, skbuff* skb);
int hci_recv_stream_fragment(hci_dev* hdev, const void* data, int count);
int hci_suspend_dev(hci_dev* hdev);
int hci_resume_dev(hci_dev* hdev);
int hci_reset_dev(hci_dev* hdev);
skbuff* __hci_cmd_sync(hci_dev* hdev, u16 opcode, u32 plen, const void* param, u32 timeout);
skbuff* __hci_cmd_sync_ev(hci_dev* hdev, u16 opcode, u32 plen, const void* param, u8 event, u32 timeout);
}

hci_dev* hci_dev_get(int index);
static inline void hci_dev_put(hci_dev* hdev) { put_device(&hdev->dev); }
static inline hci_dev* hci_dev_hold(hci_dev* hdev) {
    get_device(&hdev->dev);
    return hdev;
}
int hci_dev_do_open(hci_dev* hdev);
int hci_dev_do_close(hci_dev* hdev);
int hci_dev_open(u16 dev);
int hci_dev_close(u16 dev);
int hci_dev_reset(u16 dev);
int hci_dev_reset_stat(u16 dev);
int hci_dev_cmd(unsigned cmd, void* arg);
int hci_get_dev_list(void* arg);
int hci_get_dev_info(void* arg);
int hci_get_conn_list(void* arg);
int hci_get_conn_info(hci_dev* hdev, void* arg);
int hci_get_auth_info(hci_dev* hdev, void* arg);
int hci_inquiry(void* arg);
void hci_req_reset(hci_request* req, unsigned long opt);

// Data path.
int hci_send_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param);
void* hci_sent_cmd_data(hci_dev* hdev, u16 opcode);
bool hci_req_pending(hci_dev* hdev);
void hci_req_cmd_complete(hci_dev* hdev, u16 opcode, u8 status);
// Queues one ACL packet, or a PDU with its fragments on `frags` (each
// already marked start or continuing by the caller), on the channel.
void hci_send_acl(hci_chan* chan, skbuff* skb, u16 flags);
void hci_send_acl_frags(hci_chan* chan, skbuff_queue* frags, u16 flags);
void hci_send_frame(hci_dev* hdev, skbuff* skb);
void hci_rx_work(work_item* w);
void hci_cmd_work(work_item* w);
void hci_tx_work(work_item* w);
void hci_cmd_timeout(work_item* w);

// Requests.
void hci_req_init(hci_request* req, hci_dev* hdev);
void hci_req_add(hci_request* req, u16 opcode, u32 plen, const void* param);
void hci_req_add_ev(hci_request* req, u16 opcode, u32 plen, const void* param, u8 event);
int hci_req_run(hci_request* req, hci_req_complete_t complete);
int __hci_req_sync(hci_dev* hdev, void (*builder)(hci_request* req, unsigned long opt), unsigned long opt,
                   u32 timeout);
int hci_req_sync(hci_dev* hdev, void (*builder)(hci_request* req, unsigned long opt), unsigned long opt,
                 u32 timeout);
void hci_req_sync_cancel(hci_dev* hdev, int err);
// Our LE address for what the request starts (advertising, a scan, a
// connection): the private address while privacy is on, a throw-away
// one where `require_privacy`, else the public one; adds LE Set Random
// Address when the controller's must change. 0 or a negative error.
int hci_update_random_address(hci_request* req, bool require_privacy, u8* own_addr_type);
skbuff* hci_prepare_cmd(hci_dev* hdev, u16 opcode, u32 plen, const void* param);

// Events.
void hci_event_packet(hci_dev* hdev, skbuff* skb);

// Connections.
hci_conn* hci_conn_add(hci_dev* hdev, u8 type, const bdaddr_t* dst);
void hci_conn_del(hci_conn* conn);
hci_conn* hci_conn_hash_lookup_handle(hci_dev* hdev, u16 handle);
// A link coming up on a handle another live link holds (the controller's
// report of that one's end was lost, or the event is wrong): two links
// cannot share a handle, so the new one is refused. Logs it; with `lock`.
bool hci_conn_handle_in_use(hci_dev* hdev, const hci_conn* conn, u16 handle);
// The status a link refused so fails with (unspecified error).
constexpr u8 HCI_ERROR_UNSPECIFIED = 0x1f;
constexpr u8 HCI_ERROR_ADVERTISING_TIMEOUT = 0x3c;
// How long an LE connection attempt may last: one asked for by a user,
// and one made because a device waited for advertised.
constexpr u16 HCI_LE_CONN_TIMEOUT_MS = 20000;
constexpr u16 HCI_LE_AUTOCONN_TIMEOUT_MS = 2000;
hci_conn* hci_conn_hash_lookup_ba(hci_dev* hdev, u8 type, const bdaddr_t* ba);
void hci_conn_hash_flush(hci_dev* hdev);
unsigned hci_conn_num(hci_dev* hdev, u8 type);
// LE links in the peripheral role, connected or being made; with `lock`.
unsigned hci_conn_num_le_slave(hci_dev* hdev);
// Channels of a link. Creation fails (null) once one was deleted, as the
// link is then going; deletion waits out lock-free walkers.
hci_chan* hci_chan_create(hci_conn* conn);
void hci_chan_del(hci_chan* chan);
void hci_chan_list_flush(hci_conn* conn);
// The channel with this logical link handle on any link of the controller.
hci_chan* hci_chan_lookup_handle(hci_dev* hdev, u16 handle);

// Holds keep a link up; the last drop starts the idle teardown.
void hci_conn_hold(hci_conn* conn);
void hci_conn_drop(hci_conn* conn);
// An outgoing ACL link asking for `sec_level` with `auth_type`.
hci_conn* hci_connect_acl_sec(hci_dev* hdev, const bdaddr_t* dst, u8 sec_level, u8 auth_type);
// Create Connection for an outgoing ACL link; the send's result.
int hci_acl_create_connection(hci_conn* conn);
// Restarts the first outgoing ACL link parked by a busy controller; takes hdev->lock.
void hci_conn_check_pending(hci_dev* hdev);
// 1 when the link already has `sec_level`; otherwise starts
// authentication (and encryption) and returns 0.
int hci_conn_security(hci_conn* conn, u8 sec_level, u8 auth_type, bool initiator);
// Whether an outgoing link in set-up must authenticate before it is up.
bool hci_outgoing_auth_needed(hci_conn* conn);
// Confirmation fan-outs to the protocols and the management hooks.
void hci_connect_cfm(hci_conn* conn, u8 status);
void hci_disconn_cfm(hci_conn* conn, u8 reason);
void hci_auth_cfm(hci_conn* conn, u8 status);
void hci_encrypt_cfm(hci_conn* conn, u8 status, u8 encrypt);
void hci_key_change_cfm(hci_conn* conn, u8 status);
void hci_role_switch_cfm(hci_conn* conn, u8 status, u8 role);
// Link mode bits of the connection ioctls: master, auth, encrypt, secure, FIPS.
u32 get_link_mode(const hci_conn* conn);
hci_conn* hci_conn_hash_lookup_state(hci_dev* hdev, u8 type, u16 state);
// Voice links (net/bluetooth/hci_sco.cpp).
hci_conn* hci_connect_sco(hci_dev* hdev, u8 type, const bdaddr_t* dst, u16 voice_setting);
bool hci_setup_sync(hci_conn* conn, u16 acl_handle);
void hci_sco_setup(hci_conn* acl, u8 status);
void hci_send_sco(hci_conn* conn, skbuff* skb);
// A voice socket listening for links to this controller: the link-mode
// accept bit (0 for none), and SCO_DEFER in *flags when its user accepts
// each link itself.
constexpr int HCI_LM_ACCEPT = 0x8000;
constexpr int HCI_LM_MASTER = 0x0001;
constexpr u8 SCO_DEFER = 0x01;
int sco_connect_ind(hci_dev* hdev, const bdaddr_t* ba, u8* flags);
// A deferred incoming voice link accepted by its socket's user.
void hci_sco_accept_deferred(hci_conn* conn, u16 setting);

// Pairing and security events (net/bluetooth/hci_security.cpp); false
// for events that are not theirs.
bool hci_security_event(hci_dev* hdev, u8 event, skbuff* skb);

// Controller stores (net/bluetooth/hci_keys.cpp); called with `lock`.
link_key* hci_find_link_key(hci_dev* hdev, const bdaddr_t* bdaddr);
link_key* hci_add_link_key(hci_dev* hdev, hci_conn* conn, const bdaddr_t* bdaddr, const u8* val, u8 type,
                           u8 pin_len, bool* persistent);
int hci_remove_link_key(hci_dev* hdev, const bdaddr_t* bdaddr);
void hci_link_keys_clear(hci_dev* hdev);
// LE links and keys (net/bluetooth/hci_le.cpp); `role` 0 master, 1 slave.
smp_ltk* hci_find_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 role);
// The controller's own LE identity: its static address (type 1) where it
// has no usable public one, else the public address (type 0).
void hci_copy_identity_address(hci_dev* hdev, bdaddr_t* bdaddr, u8* bdaddr_type);
smp_irk* hci_add_irk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, const u8 val[16], const bdaddr_t* rpa);
smp_irk* hci_find_irk_by_rpa(hci_dev* hdev, const bdaddr_t* rpa);
smp_irk* hci_find_irk_by_addr(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type);
// Moves the peer's stored long-term and signing keys to its identity.
void hci_move_le_keys(hci_dev* hdev, const bdaddr_t* from, u8 from_type, const bdaddr_t* to, u8 to_type);
void hci_smp_irks_clear(hci_dev* hdev);
// Forgets a peer's identity and signing keys.
void hci_remove_le_identity(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type);
smp_csrk* hci_add_csrk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 master, const u8 val[16]);
void hci_smp_csrks_clear(hci_dev* hdev);
void mgmt_new_irk(hci_dev* hdev, const smp_irk* irk, bool persistent);
void mgmt_new_csrk(hci_dev* hdev, const smp_csrk* csrk, bool persistent);
smp_ltk* hci_add_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type, u8 type, u8 authenticated,
                     const u8 val[16], u8 key_size, u16 ediv, u64 rand);
int hci_remove_ltk(hci_dev* hdev, const bdaddr_t* bdaddr, u8 addr_type);
void hci_smp_ltks_clear(hci_dev* hdev);
// `role` 0 connects as central; 1 waits as peripheral, advertising
// straight at the peer. The attempt ends after `conn_timeout_ms`.
hci_conn* hci_connect_le(hci_dev* hdev, const bdaddr_t* dst, u8 dst_type, u8 sec_level, u16 conn_timeout_ms, u8 role);
void hci_le_start_enc(hci_conn* conn, u16 ediv, u64 rand, const u8 ltk[16], u8 key_size);
void hci_le_put_key(u8* dst, const u8 ltk[16], u8 size);

// Services and device lists (net/bluetooth/hci_lists.cpp); with `lock`.
void hci_uuids_clear(hci_dev* hdev);
bdaddr_list_entry* hci_bdaddr_list_lookup(list_link* list, const bdaddr_t* ba, u8 type);
int hci_bdaddr_list_add(list_link* list, const bdaddr_t* ba, u8 type);
int hci_bdaddr_list_del(list_link* list, const bdaddr_t* ba, u8 type);
void hci_bdaddr_list_clear(list_link* list);
hci_conn_params* hci_conn_params_lookup(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type);
hci_conn_params* hci_conn_params_add(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type);
void hci_conn_params_free(hci_conn_params* params);
void hci_conn_params_del(hci_dev* hdev, const bdaddr_t* addr, u8 addr_type);
void hci_conn_params_clear_disabled(hci_dev* hdev);
void hci_conn_params_clear_all(hci_dev* hdev);
void hci_pend_le_actions_clear(hci_dev* hdev);
oob_data* hci_find_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type);
// Absent values are given as null; 0 or -ENOMEM.
int hci_add_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type, const u8* hash192,
                            const u8* rand192, const u8* hash256, const u8* rand256);
int hci_remove_remote_oob_data(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type);
void hci_remote_oob_data_clear(hci_dev* hdev);

// Power modes of a link and the link policy bits.
enum : u8 { HCI_CM_ACTIVE = 0, HCI_CM_HOLD, HCI_CM_SNIFF, HCI_CM_PARK };
enum : u16 { HCI_LP_RSWITCH = 0x0001, HCI_LP_HOLD = 0x0002, HCI_LP_SNIFF = 0x0004, HCI_LP_PARK = 0x0008 };
// Management commands waiting on a link that goes are answered.
void mgmt_conn_gone(hci_conn* conn);
// The controller's local out-of-band values; P-256 ones may be absent.
void mgmt_read_local_oob_data_complete(hci_dev* hdev, const u8* hash192, const u8* rand192, const u8* hash256,
                                       const u8* rand256, u8 status);

// Role switch and power modes (net/bluetooth/hci_conn.cpp).
int hci_conn_switch_role(hci_conn* conn, u8 role);
void hci_conn_enter_active_mode(hci_conn* conn, u8 force_active);
// The link in the device model: prepared with the link, added when it is up.
void hci_conn_init_sysfs(hci_conn* conn);
void hci_conn_add_sysfs(hci_conn* conn);
void hci_debugfs_create_conn(hci_conn* conn);
void hci_conn_del_sysfs(hci_conn* conn);

// Discovery and the inquiry cache.
void hci_discovery_set_state(hci_dev* hdev, discovery_state state);
// A discovery is finding devices or resolving their names.
static inline bool hci_discovery_active(const hci_dev* hdev) {
    return hdev->discovery.state == DISCOVERY_FINDING || hdev->discovery.state == DISCOVERY_RESOLVING;
}
void hci_inquiry_cache_flush(hci_dev* hdev);
// Adds or refreshes the entry of a device found; the device-found flags
// (confirm name while its name is not known).
u32 hci_inquiry_cache_update(hci_dev* hdev, const inquiry_info* data, s8 rssi, u8 ssp_mode, bool name_known);
inquiry_entry* hci_inquiry_cache_lookup(hci_dev* hdev, const bdaddr_t* bdaddr);
inquiry_entry* hci_inquiry_cache_lookup_unknown(hci_dev* hdev, const bdaddr_t* bdaddr);
inquiry_entry* hci_inquiry_cache_lookup_resolve(hci_dev* hdev, const bdaddr_t* bdaddr, u8 name_state);
void hci_inquiry_cache_update_resolve(hci_dev* hdev, inquiry_entry* e);
int hci_resolve_name(hci_dev* hdev, inquiry_entry* e);
bool hci_resolve_next_name(hci_dev* hdev);
unsigned hci_inquiry_cache_dump(hci_dev* hdev, unsigned num, u8* buf);

// Sockets.
void hci_send_to_sock(hci_dev* hdev, skbuff* skb);
void hci_send_to_monitor(hci_dev* hdev, skbuff* skb);
void hci_send_to_control(skbuff* skb, struct sock* skip);
void hci_sock_dev_event(hci_dev* hdev, int event);
int hci_sock_init();

// Management interface (net/bluetooth/mgmt.cpp).
int mgmt_control(struct sock* sk, msghdr* msg, size_t len);
void mgmt_index_added(hci_dev* hdev);
void mgmt_index_removed(hci_dev* hdev);
[[nodiscard]] int mgmt_powered(hci_dev* hdev, u8 powered);
void mgmt_set_powered_failed(hci_dev* hdev, int err);
void mgmt_new_settings(hci_dev* hdev);
void mgmt_discovering(hci_dev* hdev, u8 discovering);
void mgmt_remote_name(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, s8 rssi, const u8* name,
                      u8 name_len);
void mgmt_device_found(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, const u8* dev_class,
                       s8 rssi, u32 flags, const u8* eir, u16 eir_len, const u8* scan_rsp, u8 scan_rsp_len);
void mgmt_set_class_of_dev_complete(hci_dev* hdev, const u8* dev_class, u8 status);
void mgmt_set_local_name_complete(hci_dev* hdev, const u8* name, u8 status);
// `name` (may be null) goes into the event's EIR data.
void mgmt_device_connected(hci_dev* hdev, hci_conn* conn, u32 flags, const u8* name, u8 name_len);
void mgmt_new_conn_param(hci_dev* hdev, const bdaddr_t* bdaddr, u8 bdaddr_type, u8 store_hint, u16 min_interval,
                         u16 max_interval, u16 latency, u16 timeout);
// Asks the controller for new LE link parameters and keeps them for the
// peer; 1 when the peer's stored parameters took them.
u8 hci_le_conn_update(hci_conn* conn, u16 min, u16 max, u16 latency, u16 to_multiplier);
// Whether LE connection parameters are ones a link may take.
bool hci_le_conn_params_valid(u16 min, u16 max, u16 latency, u16 to_multiplier);
// `connected`: the link had been announced as connected.
// A power-off asked through management is under way.
bool mgmt_powering_down(hci_dev* hdev);
void mgmt_device_disconnected(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 reason,
                              bool connected = true);
void mgmt_connect_failed(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u8 status);
void mgmt_write_scan_complete(hci_dev* hdev, u8 scan, u8 status);
// Write Authentication Enable ended (called with `lock`).
void mgmt_auth_enable_complete(hci_dev* hdev, u8 status);
void mgmt_ssp_enable_complete(hci_dev* hdev, u8 enable, u8 status);
// An LE link or an LE scan ended the advertising user space asked for.
void mgmt_reenable_advertising(hci_dev* hdev);
// Pairing (net/bluetooth/mgmt_pairing.cpp).
void mgmt_new_link_key(hci_dev* hdev, const link_key* key, bool persistent);
void mgmt_pin_code_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 secure);
void mgmt_user_confirm_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 value,
                               u8 confirm_hint);
void mgmt_user_passkey_request(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type);
void mgmt_user_passkey_notify(hci_dev* hdev, const bdaddr_t* bdaddr, u8 link_type, u8 addr_type, u32 passkey,
                              u8 entered);
void mgmt_auth_failed(hci_conn* conn, u8 hci_status);
void mgmt_new_ltk(hci_dev* hdev, const smp_ltk* key, bool persistent);
// The Security Manager ended the link's pairing.
void mgmt_smp_complete(hci_conn* conn, bool complete);
// The controller answered a reply command the management interface sent.
void mgmt_reply_complete(hci_dev* hdev, u16 hci_opcode, const bdaddr_t* bdaddr, u8 status);

// Small helpers shared by the core's files.
static inline u16 get_le16(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return static_cast<u16>(b[0] | (b[1] << 8));
}
static inline u32 get_le32(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (u32(b[3]) << 24);
}
static inline void put_le16(u16 v, void* p) {
    u8* b = static_cast<u8*>(p);
    b[0] = static_cast<u8>(v);
    b[1] = static_cast<u8>(v >> 8);
}
static inline void put_le32(u32 v, void* p) {
    u8* b = static_cast<u8*>(p);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(v >> (8 * i));
}

#define bt_info(fmt, ...) pr_info("Bluetooth: " fmt, ##__VA_ARGS__)
#define bt_err(fmt, ...) pr_err("Bluetooth: " fmt, ##__VA_ARGS__)

constexpr u32 HCI_CMD_TIMEOUT_MS = 2000;
constexpr u32 HCI_INIT_TIMEOUT_MS = 10000;
constexpr u32 HCI_POWER_OFF_TIMEOUT_MS = 2000;
constexpr u32 HCI_ACL_TX_TIMEOUT_MS = 45000;
// The priority a queued packet is raised to when its link was passed over.
constexpr u32 HCI_PRIO_STARVED = 6;
