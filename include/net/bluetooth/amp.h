// AMP controllers: the AMP manager protocol on the fixed channel 0x0003
// (net/bluetooth/a2mp.cpp), the HCI side of AMP controllers and links
// (net/bluetooth/amp.cpp) and L2CAP channels created on or moved between
// controllers (net/bluetooth/l2cap_amp.cpp).
#pragma once

#include <net/bluetooth/hci_core.h>
#include <net/bluetooth/l2cap.h>

// A2MP commands.
enum : u8 {
    A2MP_COMMAND_REJ = 0x01,
    A2MP_DISCOVER_REQ,
    A2MP_DISCOVER_RSP,
    A2MP_CHANGE_NOTIFY,
    A2MP_CHANGE_RSP,
    A2MP_GETINFO_REQ,
    A2MP_GETINFO_RSP,
    A2MP_GETAMPASSOC_REQ,
    A2MP_GETAMPASSOC_RSP,
    A2MP_CREATEPHYSLINK_REQ,
    A2MP_CREATEPHYSLINK_RSP,
    A2MP_DISCONNPHYSLINK_REQ,
    A2MP_DISCONNPHYSLINK_RSP,
};
enum : u8 {
    A2MP_STATUS_SUCCESS = 0,
    A2MP_STATUS_INVALID_CTRL_ID,
    A2MP_STATUS_UNABLE_START_LINK_CREATION,
    A2MP_STATUS_COLLISION_OCCURED,
};
constexpr u8 A2MP_STATUS_NO_PHYSICAL_LINK_EXISTS = 0x02;
constexpr u16 A2MP_MTU = 670;
constexpr u8 AMP_TYPE_BREDR = 0x00;
constexpr u8 AMP_STATUS_BLUETOOTH_ONLY = 0x01;

// State bits of a manager: the HCI request it waits for.
enum : unsigned { READ_LOC_AMP_INFO = 0, READ_LOC_AMP_ASSOC, READ_LOC_AMP_ASSOC_FINAL, WRITE_REMOTE_AMP_ASSOC };

struct amp_ctrl {
    list_link list;
    atomic_t refs;
    u8 id;
    u16 assoc_len_so_far, assoc_rem_len, assoc_len;
    u8* assoc;
};

struct amp_mgr {
    list_link list;
    l2cap_conn* conn;
    l2cap_chan* a2mp_chan;
    l2cap_chan* bredr_chan;
    atomic_t refs;
    u8 ident;
    u8 handle;
    unsigned long state;
    u8 state_ident[4];  // per state bit: the identifier its answer takes
    list_link amp_ctrls;
    mutex amp_ctrls_lock;
};

// Move states and roles of a channel.
enum : u8 {
    MOVE_WAIT_REQ = 1,
    MOVE_WAIT_RSP,
    MOVE_WAIT_RSP_SUCCESS,
    MOVE_WAIT_CONFIRM,
    MOVE_WAIT_CONFIRM_RSP,
    MOVE_WAIT_LOGICAL_COMP,
    MOVE_WAIT_LOGICAL_CFM,
    MOVE_WAIT_LOCAL_BUSY,
};
enum : u8 { MOVE_ROLE_NONE = 0, MOVE_ROLE_INITIATOR, MOVE_ROLE_RESPONDER };
enum : u16 {
    L2CAP_MR_SUCCESS = 0,
    L2CAP_MR_PEND,
    L2CAP_MR_BAD_ID,
    L2CAP_MR_SAME_ID,
    L2CAP_MR_NOT_SUPP,
    L2CAP_MR_COLLISION,
    L2CAP_MR_NOT_ALLOWED,
};
enum : u16 { L2CAP_MC_CONFIRMED = 0, L2CAP_MC_UNCONFIRMED };
constexpr unsigned L2CAP_MOVE_TIMEOUT = 4000;
constexpr unsigned L2CAP_MOVE_ERTX_TIMEOUT = 60000;

// The manager (a2mp.cpp).
extern list_link amp_mgr_list;
extern mutex amp_mgr_list_lock;
l2cap_chan* a2mp_channel_create(l2cap_conn* conn, skbuff* skb);
void a2mp_discover_amp(l2cap_chan* chan);
amp_mgr* amp_mgr_get(amp_mgr* mgr);
int amp_mgr_put(amp_mgr* mgr);
amp_mgr* amp_mgr_lookup_by_state(u8 state);
bool amp_mgr_state_pending(u8 state);
void amp_mgr_set_state(amp_mgr* mgr, u8 state);
u8 __next_ident(amp_mgr* mgr);
u8 __next_handle(amp_mgr* mgr);
void a2mp_send(amp_mgr* mgr, u8 code, u8 ident, u16 len, const void* data);
int a2mp_chan_recv_cb(l2cap_chan* chan, skbuff* skb);
void a2mp_send_getinfo_rsp(hci_dev* hdev);
void a2mp_send_getampassoc_rsp(hci_dev* hdev, u8 status);
void a2mp_send_create_phy_link_req(hci_dev* hdev, u8 status);
void a2mp_send_create_phy_link_rsp(hci_dev* hdev, u8 status);
amp_ctrl* amp_ctrl_add(amp_mgr* mgr, u8 id);
amp_ctrl* amp_ctrl_lookup(amp_mgr* mgr, u8 id);
void amp_ctrl_get(amp_ctrl* ctrl);
int amp_ctrl_put(amp_ctrl* ctrl);
void amp_ctrl_list_flush(amp_mgr* mgr);

// The HCI side (amp.cpp).
void amp_cmd_complete(hci_dev* hdev, u16 opcode, const u8* rp, unsigned len);
void amp_cmd_status(hci_dev* hdev, u16 opcode, u8 status);
bool amp_event(hci_dev* hdev, u8 event, skbuff* skb);
hci_conn* phylink_add(hci_dev* hdev, amp_mgr* mgr, u8 remote_id, bool out);
int phylink_gen_key(hci_conn* bredr, u8* key, u8* type);
void amp_read_loc_info(hci_dev* hdev, amp_mgr* mgr);
void amp_read_loc_assoc(hci_dev* hdev, amp_mgr* mgr);
void amp_read_loc_assoc_frag(hci_dev* hdev, u8 phy_handle);
void amp_read_loc_assoc_final_data(hci_dev* hdev, hci_conn* hcon);
bool amp_write_rem_assoc_frag(hci_dev* hdev, hci_conn* hcon);
void amp_write_remote_assoc(hci_dev* hdev, u8 handle);
void amp_write_rem_assoc_continue(hci_dev* hdev, u8 handle);
int amp_create_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon);
int amp_accept_phylink(hci_dev* hdev, amp_mgr* mgr, hci_conn* hcon);
void amp_physical_cfm(hci_conn* bredr_hcon, hci_conn* hs_hcon);
void amp_create_logical_link(l2cap_chan* chan);
// A channel's use of a logical link: attached when it comes up; detached
// (and the link disconnected) when the channel leaves the AMP controller
// or goes; and gone when the controller drops it (the channel, if it lives
// there, is closed).
void amp_logical_attach(l2cap_chan* chan, hci_chan* hchan);
void amp_logical_detach(l2cap_chan* chan);
void amp_disconnect_logical_link(hci_chan* hchan);
void amp_logical_link_gone(hci_chan* hchan);
// The controller's Disconnection Logical Link Complete: the channel goes.
void amp_destroy_logical_link(hci_chan* hchan, u8 reason);
hci_conn* amp_link_to(hci_dev* hdev, const bdaddr_t* peer);

// L2CAP on AMP controllers (l2cap_amp.cpp).
int l2cap_move_channel_req(l2cap_conn* conn, u8 ident, const u8* data, u16 len);
void l2cap_move_channel_rsp(l2cap_conn* conn, u8 ident, const u8* data, u16 len);
int l2cap_move_channel_confirm(l2cap_conn* conn, u8 ident, const u8* data, u16 len);
void l2cap_move_channel_confirm_rsp(l2cap_conn* conn, const u8* data, u16 len);
void l2cap_move_start(l2cap_chan* chan);
bool l2cap_amp_ctrl_up(u8 id);
bool l2cap_amp_capable(l2cap_chan* chan);
void l2cap_create_chan_on_amp(l2cap_conn* conn, u8 ident, u16 scid, u8 ctrl_id);
void __l2cap_physical_cfm(l2cap_chan* chan, int result);
void l2cap_logical_cfm(l2cap_chan* chan, hci_chan* hchan, u8 status);
// Configuration steps that wait for a logical link (l2cap_sig.cpp).
int l2cap_conf_done(l2cap_chan* chan);
void l2cap_send_efs_conf_rsp(l2cap_chan* chan, u8 ident, u16 flags);
// ERTM steps of a move (l2cap_ertm.cpp).
void l2cap_ertm_move_setup(l2cap_chan* chan);
void l2cap_ertm_explicit_poll(l2cap_chan* chan);
