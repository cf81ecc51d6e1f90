// L2CAP: the channel and per-link connection records, the wire layouts,
// and the calls between the HCI core, L2CAP and its channel owners
// (sockets, the security manager's fixed channels).
#pragma once

#include <net/bluetooth/hci_core.h>
#include <ulvek/mutex.h>

constexpr unsigned L2CAP_HDR_SIZE = 4;
constexpr unsigned L2CAP_CMD_HDR_SIZE = 4;
constexpr unsigned L2CAP_ENH_HDR_SIZE = 6;
constexpr unsigned L2CAP_EXT_HDR_SIZE = 8;
constexpr unsigned L2CAP_SDULEN_SIZE = 2;
constexpr unsigned L2CAP_FCS_SIZE = 2;
constexpr unsigned L2CAP_BREDR_MAX_PAYLOAD = 1019;

constexpr u16 L2CAP_CID_SIGNALING = 0x0001;
constexpr u16 L2CAP_CID_CONN_LESS = 0x0002;
constexpr u16 L2CAP_CID_A2MP = 0x0003;
constexpr u16 L2CAP_CID_ATT = 0x0004;
constexpr u16 L2CAP_CID_LE_SIGNALING = 0x0005;
constexpr u16 L2CAP_CID_SMP = 0x0006;
constexpr u16 L2CAP_CID_SMP_BREDR = 0x0007;
constexpr u16 L2CAP_CID_DYN_START = 0x0040;
constexpr u16 L2CAP_CID_DYN_END = 0xfffe;
constexpr u16 L2CAP_CID_LE_DYN_END = 0x007e;

constexpr u16 L2CAP_PSM_SDP = 0x0001;
constexpr u16 L2CAP_PSM_RFCOMM = 0x0003;
constexpr u16 L2CAP_PSM_3DSP = 0x0021;

constexpr u16 L2CAP_DEFAULT_MTU = 672;
constexpr u16 L2CAP_DEFAULT_MIN_MTU = 48;
constexpr u16 L2CAP_LE_MIN_MTU = 23;
constexpr u16 L2CAP_DEFAULT_FLUSH_TO = 0xffff;
constexpr u16 L2CAP_DEFAULT_TX_WINDOW = 63;
constexpr u16 L2CAP_DEFAULT_EXT_WINDOW = 0x3fff;
constexpr u16 L2CAP_DEFAULT_MAX_PDU_SIZE = 1492;
constexpr u16 L2CAP_DEFAULT_RETRANS_TO = 2000;
constexpr u16 L2CAP_DEFAULT_MONITOR_TO = 12000;
constexpr u16 L2CAP_DEFAULT_ACK_TO = 200;
constexpr u8 L2CAP_DEFAULT_MAX_TX = 3;

// Signalling command codes.
enum : u8 {
    L2CAP_COMMAND_REJ = 0x01,
    L2CAP_CONN_REQ = 0x02,
    L2CAP_CONN_RSP = 0x03,
    L2CAP_CONF_REQ = 0x04,
    L2CAP_CONF_RSP = 0x05,
    L2CAP_DISCONN_REQ = 0x06,
    L2CAP_DISCONN_RSP = 0x07,
    L2CAP_ECHO_REQ = 0x08,
    L2CAP_ECHO_RSP = 0x09,
    L2CAP_INFO_REQ = 0x0a,
    L2CAP_INFO_RSP = 0x0b,
    L2CAP_CREATE_CHAN_REQ = 0x0c,
    L2CAP_CREATE_CHAN_RSP = 0x0d,
    L2CAP_MOVE_CHAN_REQ = 0x0e,
    L2CAP_MOVE_CHAN_RSP = 0x0f,
    L2CAP_MOVE_CHAN_CFM = 0x10,
    L2CAP_MOVE_CHAN_CFM_RSP = 0x11,
    L2CAP_CONN_PARAM_UPDATE_REQ = 0x12,
    L2CAP_CONN_PARAM_UPDATE_RSP = 0x13,
    L2CAP_LE_CONN_REQ = 0x14,
    L2CAP_LE_CONN_RSP = 0x15,
    L2CAP_LE_CREDITS = 0x16,
};
constexpr u16 L2CAP_REJ_NOT_UNDERSTOOD = 0x0000;
constexpr u16 L2CAP_REJ_INVALID_CID = 0x0002;
constexpr u16 L2CAP_IT_FEAT_MASK = 0x0002;
constexpr u16 L2CAP_IT_FIXED_CHAN = 0x0003;

// Connection results and statuses.
constexpr u16 L2CAP_CR_SUCCESS = 0x0000;
constexpr u16 L2CAP_CR_PEND = 0x0001;
constexpr u16 L2CAP_CR_BAD_PSM = 0x0002;
constexpr u16 L2CAP_CR_SEC_BLOCK = 0x0003;
constexpr u16 L2CAP_CR_NO_MEM = 0x0004;
constexpr u16 L2CAP_CS_NO_INFO = 0x0000;
constexpr u16 L2CAP_CS_AUTHEN_PEND = 0x0001;
constexpr u16 L2CAP_CS_AUTHOR_PEND = 0x0002;
constexpr u16 L2CAP_CR_LE_BAD_PSM = 0x0002;
constexpr u16 L2CAP_CR_LE_NO_MEM = 0x0004;
constexpr u16 L2CAP_CR_LE_AUTHENTICATION = 0x0005;
constexpr u16 L2CAP_CR_LE_AUTHORIZATION = 0x0006;
constexpr u16 L2CAP_CR_LE_ENCRYPTION = 0x0008;

// Configuration options and results.
enum : u8 {
    L2CAP_CONF_MTU = 0x01,
    L2CAP_CONF_FLUSH_TO = 0x02,
    L2CAP_CONF_QOS = 0x03,
    L2CAP_CONF_RFC = 0x04,
    L2CAP_CONF_FCS = 0x05,
    L2CAP_CONF_EFS = 0x06,
    L2CAP_CONF_EWS = 0x07,
};
constexpr u8 L2CAP_CONF_HINT = 0x80;
constexpr u16 L2CAP_CONF_SUCCESS = 0x0000;
constexpr u16 L2CAP_CONF_UNACCEPT = 0x0001;
constexpr u16 L2CAP_CONF_REJECT = 0x0002;
constexpr u16 L2CAP_CONF_UNKNOWN = 0x0003;
constexpr u16 L2CAP_CONF_PENDING = 0x0004;
constexpr u16 L2CAP_CONF_FLAG_CONTINUATION = 0x0001;
constexpr unsigned L2CAP_CONF_MAX_CONF_REQ = 2;
// The smallest PDU payload a peer may ask us to send in: an SDU of the
// smallest MTU still fits one PDU.
constexpr u16 L2CAP_MIN_MPS = 48;
constexpr unsigned L2CAP_CONF_OPTS_SIZE = 64;

// Extended feature mask bits.
constexpr u32 L2CAP_FEAT_ERTM = 0x00000008;
constexpr u32 L2CAP_FEAT_STREAMING = 0x00000010;
constexpr u32 L2CAP_FEAT_FCS = 0x00000020;
constexpr u32 L2CAP_FEAT_EXT_FLOW = 0x00000040;
constexpr u32 L2CAP_FEAT_FIXED_CHAN = 0x00000080;
constexpr u32 L2CAP_FEAT_EXT_WINDOW = 0x00000100;
constexpr u32 L2CAP_FEAT_UCD = 0x00000200;

// Fixed-channel mask bits (first byte).
constexpr u8 L2CAP_FC_SIG_BREDR = 0x02;
constexpr u8 L2CAP_FC_CONNLESS = 0x04;
constexpr u8 L2CAP_FC_A2MP = 0x08;
constexpr u8 L2CAP_FC_SMP_BREDR = 0x80;

// Channel states: those of the family's sockets.
enum : u8 {
    STATE_CONNECTED = BT_CONNECTED,
    STATE_OPEN = BT_OPEN,
    STATE_BOUND = BT_BOUND,
    STATE_LISTEN = BT_LISTEN,
    STATE_CONNECTING = BT_CONNECT,
    STATE_CONNECT_WAIT = BT_CONNECT2,
    STATE_CONFIG = BT_CONFIG,
    STATE_DISCONNECTING = BT_DISCONN,
    STATE_CLOSED = BT_CLOSED,
};

enum : u8 { CHAN_RAW = 1, CHAN_CONNLESS = 2, CHAN_CONN_ORIENTED = 3, CHAN_FIXED = 4 };
enum : u8 { MODE_BASIC = 0, MODE_ERTM = 3, MODE_STREAMING = 4, MODE_LE_CREDIT = 0x80 };
enum : u8 { POLICY_BREDR_ONLY = 0, POLICY_BREDR_PREFERRED = 1, POLICY_AMP_PREFERRED = 2 };
enum : u8 { L2CAP_FCS_NONE = 0, L2CAP_FCS_CRC16 = 1 };

// cfg_flags bits.
enum : int {
    CFG_REQ_SENT = 0,
    CFG_INPUT_DONE,
    CFG_OUTPUT_DONE,
    CFG_MTU_DONE,
    CFG_MODE_DONE,
    CFG_CONNECT_PENDING,
    CFG_PEER_NO_FCS,
    CFG_MODE_LOCKED,
    CFG_EXT_WINDOW_RECEIVED,
    CFG_LOCAL_PENDING,
    CFG_REMOTE_PENDING,
    CFG_INCOMPLETE,
};

// chan_flags bits.
enum : int {
    CHF_ROLE_SWITCH = 0,
    CHF_FORCE_ACTIVE,
    CHF_FORCE_RELIABLE,
    CHF_FLUSHABLE,
    CHF_EXT_CTRL,
    CHF_EFS_ENABLED,
    CHF_DEFER_SETUP,
    CHF_LE_CONN_SENT,
    CHF_PENDING_SECURITY,
    CHF_HOLD_HCI_CONN,
};

// ertm_flags bits.
enum : int {
    ERTM_SREJ_ACTIONED = 2,
    ERTM_REMOTE_BUSY = 4,
    ERTM_LOCAL_BUSY = 5,
    ERTM_REJ_ACTIONED = 6,
    ERTM_SEND_FINAL = 7,
    ERTM_RNR_SENT = 8,
};

enum : u8 { ERTM_TX_XMIT = 0, ERTM_TX_WAIT_F = 1 };
enum : u8 { ERTM_RX_RECV = 0, ERTM_RX_SREJ_SENT, ERTM_RX_MOVE, ERTM_RX_WAIT_P, ERTM_RX_WAIT_F };
enum : u8 { MOVE_STABLE = 0, MOVE_WAIT_PREPARE = 9 };

// A list of sequence numbers with constant-time append, pop and test.
struct seq_list {
    u16 list_first;
    u16 list_last;
    u16 index_mask;
    u16* index_slots;
};
constexpr u16 SEQ_LIST_END = 0x8000;
constexpr u16 SEQ_LIST_EMPTY = 0xffff;

// The per-frame control record, in the packet's control area.
struct ertm_control {
    u8 frame_is_s : 1, p_bit : 1, f_bit : 1, sar_code : 2, s_function : 2;
    u16 req_seq;
    u16 tx_seq;
    u8 tx_count;
};
static_assert(sizeof(ertm_control) <= sizeof(bt_skb_cb::control));

struct l2cap_chan;
struct l2cap_conn;

// What the owner of a channel (a socket, a fixed-channel protocol) is told.
struct l2cap_owner_ops {
    const char* name;
    l2cap_chan* (*new_connection)(l2cap_chan* parent);
    int (*recv)(l2cap_chan* chan, skbuff* skb);
    void (*teardown)(l2cap_chan* chan, int err);
    void (*close)(l2cap_chan* chan);
    void (*state_change)(l2cap_chan* chan, int state, int err);
    void (*ready)(l2cap_chan* chan);
    void (*defer)(l2cap_chan* chan);
    void (*resume)(l2cap_chan* chan);
    void (*suspend)(l2cap_chan* chan);
    void (*set_shutdown)(l2cap_chan* chan);
    long (*get_sndtimeo)(l2cap_chan* chan);
    skbuff* (*alloc_skb)(l2cap_chan* chan, unsigned hdr_len, unsigned len, int nb, int* err);
};

struct l2cap_chan {
    l2cap_conn* conn;
    atomic_t refs;
    int lock_nesting;
    u8 state;
    bdaddr_t dst;
    u8 dst_type;
    bdaddr_t src;
    u8 src_type;
    u16 chan_psm;
    u16 bound_psm;
    u16 peer_cid;
    u16 local_cid;
    u16 in_mtu;
    u16 out_mtu;
    u16 flush_timeout;
    u8 mode;
    u8 channel_kind;
    u8 amp_policy;
    u8 sec_level;
    u8 sig_ident;
    u8 conf_opts[L2CAP_CONF_OPTS_SIZE];
    u8 conf_opts_len;
    u8 conf_req_count, conf_rsp_count;
    u8 conf_unaccept_count;  // the peer's unacceptable-parameters answers to us
    u8 fcs_type;
    u16 tx_window, tx_window_max, ack_window;
    u8 max_transmit;
    u16 retrans_timeout_ms, monitor_timeout_ms;
    u16 local_mps;
    u16 send_credits, recv_credits;
    u8 ertm_tx_state, ertm_rx_state;
    unsigned long cfg_flags;
    unsigned long ertm_flags;
    unsigned long chan_flags;
    u8 local_controller_id;
    u8 amp_move_state, amp_move_role;
    // Channels on AMP controllers (net/bluetooth/l2cap_amp.cpp).
    u8 peer_controller_id, amp_move_target;
    hci_conn* amp_link;     // the AMP physical link, or none
    hci_chan* amp_logical;  // its logical link, once up
    u16 seq_next_tx, seq_expected_ack, seq_expected_tx, seq_buffer, seq_srej_saved, seq_last_acked;
    u16 count_sent, count_unacked;
    u8 poll_retries;
    u16 reasm_sdu_len;
    skbuff* reasm_sdu;
    u16 peer_tx_window;
    u8 peer_max_transmit;
    u16 peer_mps;
    u8 local_efs_id, local_service_type;
    u16 local_max_sdu;
    u32 local_sdu_interval, local_access_latency, local_flush_timeout;
    u8 peer_efs_id, peer_service_type;
    u16 peer_max_sdu;
    u32 peer_sdu_interval, peer_access_latency, peer_flush_timeout;
    delayed_work chan_timer;
    delayed_work retrans_work, monitor_work, ack_work;
    skbuff* tx_unsent_head;
    skbuff_queue tx_queue;
    skbuff_queue srej_hold_queue;
    seq_list srej_seq_list, resend_seq_list;
    list_link conn_node;
    list_link global_node;
    void* owner_data;
    const l2cap_owner_ops* ops;
    mutex lock;
};

// Connection users (a protocol above that must hear of the link's end).
struct l2cap_conn_user {
    list_link list;
    int (*probe)(l2cap_conn* conn, l2cap_conn_user* user);
    void (*remove)(l2cap_conn* conn, l2cap_conn_user* user);
};

struct l2cap_conn {
    hci_conn* link;
    hci_dev* hdev;  // held for the connection's life
    hci_chan* data_channel;  // every PDU goes through it; none once the connection is deleted
    u32 link_mtu;
    u32 peer_feat_mask;
    u8 peer_fixed_mask;
    u8 local_fixed_mask;
    u8 info_flags;
    u8 info_req_ident;
    delayed_work info_work;
    skbuff* rx_frame;
    u32 rx_remaining;
    u8 last_ident;
    mutex ident_lock;
    // Frames that came before the link was up, replayed in order by
    // early_rx_work once it is (from the controller's queue, where the
    // receive path runs, and so without the controller lock held).
    skbuff_queue early_rx_queue;
    work_item early_rx_work;
    u8 disconnect_reason;
    l2cap_chan* smp_channel;
    list_link channels;
    mutex chan_lock;
    atomic_t refs;
    atomic_t link_users;  // channels holding the link up
    delayed_work disc_work;
    work_item id_addr_work;  // the peer's identity reaches the channels
    list_link conn_users;
};
constexpr u8 INFO_FEAT_SENT = 0x04;
constexpr u8 INFO_FEAT_DONE = 0x08;

// The socket address of the protocol.
struct __attribute__((packed)) sockaddr_l2 {
    u16 l2_family;
    u16 l2_psm;
    bdaddr_t l2_bdaddr;
    u16 l2_cid;
    u8 l2_bdaddr_type;
    u8 pad;
};
static_assert(sizeof(sockaddr_l2) == 14);

// An extended flow specification as it stands on the air.
struct efs_opt {
    u8 id, stype;
    u16 msdu;
    u32 sdu_itime, acc_lat, flush_to;
    void to(u8* b) const {
        b[0] = id;
        b[1] = stype;
        put_le16(msdu, b + 2);
        put_le32(sdu_itime, b + 4);
        put_le32(acc_lat, b + 8);
        put_le32(flush_to, b + 12);
    }
    void from(const u8* b) {
        id = b[0];
        stype = b[1];
        msdu = get_le16(b + 2);
        sdu_itime = get_le32(b + 4);
        acc_lat = get_le32(b + 8);
        flush_to = get_le32(b + 12);
    }
};

extern bool disable_ertm;
extern u16 le_max_credits, le_default_mps;

// Channels (net/bluetooth/l2cap_core.cpp).
extern "C" {
l2cap_chan* l2cap_chan_create();
void l2cap_chan_set_defaults(l2cap_chan* chan);
void l2cap_chan_hold(l2cap_chan* chan);
void l2cap_chan_put(l2cap_chan* chan);
int l2cap_add_psm(l2cap_chan* chan, const bdaddr_t* src, u16 psm);
int l2cap_add_scid(l2cap_chan* chan, u16 scid);
void l2cap_chan_close(l2cap_chan* chan, int reason);
void l2cap_chan_del(l2cap_chan* chan, int err);
int l2cap_chan_connect(l2cap_chan* chan, u16 psm, u16 cid, const bdaddr_t* dst, u8 dst_type);
int l2cap_chan_send(l2cap_chan* chan, msghdr* msg, size_t len);
void l2cap_conn_get(l2cap_conn* conn);
void l2cap_conn_put(l2cap_conn* conn);
// The link took the peer's identity address: so do its channels.
void l2cap_conn_update_id_addr(hci_conn* hcon);
int l2cap_register_user(l2cap_conn* conn, l2cap_conn_user* user);
void l2cap_unregister_user(l2cap_conn* conn, l2cap_conn_user* user);
}
static inline void l2cap_chan_lock(l2cap_chan* c) { mutex_lock(&c->lock); }
static inline void l2cap_chan_unlock(l2cap_chan* c) { mutex_unlock(&c->lock); }
void l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan);
void __l2cap_chan_add(l2cap_conn* conn, l2cap_chan* chan);
void l2cap_chan_ready(l2cap_chan* chan);
void l2cap_state_change(l2cap_chan* chan, int state, int err = 0);
void l2cap_set_timer(l2cap_chan* chan, delayed_work* w, unsigned long ms);
void l2cap_clear_timer(l2cap_chan* chan, delayed_work* w);
bool l2cap_chan_check_security(l2cap_chan* chan, bool initiator);
void l2cap_do_send(l2cap_chan* chan, skbuff* skb);
void l2cap_do_start(l2cap_chan* chan);
void l2cap_start_connection(l2cap_chan* chan);
void l2cap_le_start(l2cap_chan* chan);
// The addresses a channel shows for its link: the peer's address type, and
// the link's own address with its type.
u8 l2cap_peer_addr_type(const hci_conn* hcon);
void l2cap_link_src(const hci_conn* hcon, bdaddr_t* addr, u8* type);
l2cap_chan* l2cap_global_chan_by_psm(int state, u16 psm, const bdaddr_t* src, const bdaddr_t* dst, u8 link_type);
l2cap_chan* __l2cap_get_chan_by_scid(l2cap_conn* conn, u16 cid);
l2cap_chan* __l2cap_get_chan_by_dcid(l2cap_conn* conn, u16 cid);
l2cap_chan* __l2cap_get_chan_by_ident(l2cap_conn* conn, u8 ident);
void l2cap_conn_unreliable(l2cap_conn* conn, int err);
void l2cap_le_flowctl_init(l2cap_chan* chan);
// The controller carrying the connection.
static inline hci_dev* l2cap_hdev(l2cap_conn* conn) { return conn->link->hdev; }

// Signalling and configuration (net/bluetooth/l2cap_sig.cpp).
u8 l2cap_get_ident(l2cap_conn* conn);
void l2cap_send_cmd(l2cap_conn* conn, u8 ident, u8 code, u16 len, const void* data);
void l2cap_sig_channel(l2cap_conn* conn, skbuff* skb);
void l2cap_le_sig_channel(l2cap_conn* conn, skbuff* skb);
void l2cap_request_info(l2cap_conn* conn);
void l2cap_conn_start(l2cap_conn* conn);
void l2cap_send_conn_req(l2cap_chan* chan);
void l2cap_send_disconn_req(l2cap_chan* chan, int err);
void __l2cap_connect_rsp_defer(l2cap_chan* chan);
void __l2cap_le_connect_rsp_defer(l2cap_chan* chan);
void l2cap_send_conf_req(l2cap_chan* chan);
void l2cap_info_timeout(work_item* w);
void l2cap_info_timer_arm(l2cap_conn* conn);
void l2cap_info_timer_cancel(l2cap_conn* conn);
void l2cap_le_credits_return(l2cap_chan* chan);

// The enhanced retransmission and streaming engine (net/bluetooth/l2cap_ertm.cpp).
void l2cap_ertm_prepare(l2cap_chan* chan);
int l2cap_ertm_init(l2cap_chan* chan);
void l2cap_ertm_free(l2cap_chan* chan);
void l2cap_ertm_stop_timers(l2cap_chan* chan);
int l2cap_data_rcv(l2cap_chan* chan, skbuff* skb);
void l2cap_ertm_data_request(l2cap_chan* chan, skbuff_queue* pdus);
void l2cap_streaming_send(l2cap_chan* chan, skbuff_queue* pdus);
void l2cap_chan_busy(l2cap_chan* chan, int busy);
int l2cap_seq_list_init(seq_list* l, u16 size);
void l2cap_seq_list_free(seq_list* l);
static inline ertm_control* l2cap_ctrl(skbuff* skb) { return reinterpret_cast<ertm_control*>(&bt_cb(skb)->control); }

// Security of links, from the pairing code and the security manager.
int hci_conn_security(hci_conn* hcon, u8 sec_level, u8 auth_type, bool initiator);
bool hci_conn_check_link_mode(hci_conn* hcon);
int smp_conn_security(hci_conn* hcon, u8 sec_level);
// A BR/EDR link's information exchange ended: the Security Manager may
// pair over it for the LE keys (takes the controller lock).
void smp_bredr_ready(l2cap_conn* conn);
// Whether an LE link is secure enough for `sec_level`; preferring a
// long-term key, a link still on the pairing's short-term key is not
// when a long-term key is stored for the peer.
enum class smp_key_pref : u8 { allow_stk, use_ltk };
bool smp_sufficient_security(hci_conn* hcon, u8 sec_level, smp_key_pref pref = smp_key_pref::allow_stk);

// Fixed channels served outside L2CAP (the Security Manager's): a
// receiver of frames without their basic header; 0, or -EBUSY when the
// table is full.
int l2cap_register_fixed_chan(u16 cid, void (*recv)(hci_conn* hcon, skbuff* skb));
// A whole frame (basic header included) onto the link, in ACL packets of
// the link's size.
void l2cap_send_frame(hci_conn* hcon, const u8* frame, u32 len);

// The HCI core's calls into L2CAP.
void l2cap_recv_acldata(hci_conn* hcon, skbuff* skb, u16 flags);
void l2cap_connect_cfm(hci_conn* hcon, u8 status);
void l2cap_conn_del(hci_conn* hcon, int err);
// The link is gone for `reason` (an HCI status): its channels learn why.
void l2cap_disconn_cfm(hci_conn* hcon, u8 reason);
int l2cap_connect_ind(hci_dev* hdev, const bdaddr_t* bdaddr);
u8 l2cap_disconn_ind(hci_conn* hcon);
int l2cap_security_cfm(hci_conn* hcon, u8 status, u8 encrypt);

// The retransmission and flow-control configuration option.
struct rfc_opt {
    u8 mode, txwin_size, max_transmit;
    u16 retrans_timeout, monitor_timeout, max_pdu_size;
    void to(u8* b) const {
        b[0] = mode;
        b[1] = txwin_size;
        b[2] = max_transmit;
        put_le16(retrans_timeout, b + 3);
        put_le16(monitor_timeout, b + 5);
        put_le16(max_pdu_size, b + 7);
    }
    void from(const u8* b) {
        mode = b[0];
        txwin_size = b[1];
        max_transmit = b[2];
        retrans_timeout = get_le16(b + 3);
        monitor_timeout = get_le16(b + 5);
        max_pdu_size = get_le16(b + 7);
    }
};

// Its retransmission and monitor time-outs for the channel's controller.
void __l2cap_set_ertm_timeouts(l2cap_chan* chan, rfc_opt* rfc);

// Start-up: the sockets and the debug files.
int l2cap_init();

// Sockets (net/bluetooth/l2cap_sock.cpp).
int l2cap_sock_init();
bool l2cap_is_socket(socket* sock);
// The channel of an L2CAP socket.
l2cap_chan* l2cap_sock_chan(socket* sock);

// An outgoing ACL link to `dst` (an existing one when there is), asked
// for with the level and authentication requirement a new one starts
// with, or an error pointer.
hci_conn* hci_connect_acl(hci_dev* hdev, const bdaddr_t* dst, u8 sec_level, u8 auth_type);
// The controller whose address is `src`, or the first one up that is not
// `dst` when `src` is any; held.
hci_dev* hci_get_route(const bdaddr_t* dst, const bdaddr_t* src);
// Asks the controller to end the link.
int hci_disconnect(hci_conn* conn, u8 reason);
