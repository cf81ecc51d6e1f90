// L2CAP on the wire and the calls between the HCI core and L2CAP.
#pragma once

#include <net/bluetooth/hci_core.h>

constexpr unsigned L2CAP_HDR_SIZE = 4;
constexpr unsigned L2CAP_CMD_HDR_SIZE = 4;
constexpr u16 L2CAP_CID_SIGNALING = 0x0001;

enum : u8 {
    L2CAP_COMMAND_REJ = 0x01,
    L2CAP_CONN_REQ = 0x02,
    L2CAP_CONN_RSP = 0x03,
    L2CAP_DISCONN_REQ = 0x06,
    L2CAP_ECHO_REQ = 0x08,
    L2CAP_ECHO_RSP = 0x09,
    L2CAP_INFO_REQ = 0x0a,
    L2CAP_INFO_RSP = 0x0b,
};
constexpr u16 L2CAP_REJ_NOT_UNDERSTOOD = 0x0000;
constexpr u16 L2CAP_REJ_INVALID_CID = 0x0002;
constexpr u16 L2CAP_IT_FEAT_MASK = 0x0002;
constexpr u16 L2CAP_IT_FIXED_CHAN = 0x0003;

// The socket address of the L2CAP protocol.
struct __attribute__((packed)) sockaddr_l2 {
    u16 l2_family;
    u16 l2_psm;
    bdaddr_t l2_bdaddr;
    u16 l2_cid;
    u8 l2_bdaddr_type;
};

// ACL data of a link (flags: the packet-boundary and broadcast nibble).
void l2cap_recv_acldata(hci_conn* hcon, skbuff* skb, u16 flags);
// A whole frame (basic header included) onto the link, fragmented.
void l2cap_send_frame(hci_conn* hcon, const u8* frame, u32 len);
// The link came up (status 0) or failed; the link is going.
void l2cap_connect_cfm(hci_conn* hcon, u8 status);
void l2cap_conn_del(hci_conn* hcon, int err);

// A fixed channel's receiver (frames without their basic header); 0 or
// -EBUSY when the channel has one.
int l2cap_register_fixed_chan(u16 cid, void (*recv)(hci_conn* hcon, skbuff* skb));

// Raw sockets (net/bluetooth/l2cap_sock.cpp).
void l2cap_raw_deliver(hci_conn* hcon, skbuff* skb);
void l2cap_raw_conn_gone(hci_conn* hcon, int err);
int l2cap_sock_init();

// An outgoing ACL link to `dst` (an existing one when there is), or an
// error pointer.
hci_conn* hci_connect_acl(hci_dev* hdev, const bdaddr_t* dst);
// The controller whose address is `src`, or the first one up that is not
// `dst` when `src` is any; held.
hci_dev* hci_get_route(const bdaddr_t* dst, const bdaddr_t* src);
// Asks the controller to end the link.
int hci_disconnect(hci_conn* conn, u8 reason);
