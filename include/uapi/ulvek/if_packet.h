// Packet sockets: link-level addresses, the socket options of level
// SOL_PACKET and the records they carry.
#pragma once

#include <stdint.h>

#define SOL_PACKET 263

// Link-level address: bind, send, receive and the socket's name. An
// address longer than 8 bytes continues past the record.
struct sockaddr_ll {
    uint16_t sll_family;  // AF_PACKET
    uint16_t sll_protocol;  // network byte order
    int32_t sll_ifindex;
    uint16_t sll_hatype;
    uint8_t sll_pkttype;
    uint8_t sll_halen;
    uint8_t sll_addr[8];
};
static_assert(sizeof(sockaddr_ll) == 20);

// The old socket type's address: a device name, and on send optionally
// the protocol after it.
struct sockaddr_pkt {
    uint16_t spkt_family;
    uint8_t spkt_device[14];
    uint16_t spkt_protocol;
};
static_assert(sizeof(sockaddr_pkt) == 18);

// Options of level SOL_PACKET.
enum {
    PACKET_ADD_MEMBERSHIP = 1,
    PACKET_DROP_MEMBERSHIP = 2,
    PACKET_RX_RING = 5,
    PACKET_STATISTICS = 6,
    PACKET_COPY_THRESH = 7,
    PACKET_AUXDATA = 8,
    PACKET_ORIGDEV = 9,
    PACKET_VERSION = 10,
    PACKET_HDRLEN = 11,
    PACKET_RESERVE = 12,
    PACKET_TX_RING = 13,
    PACKET_LOSS = 14,
    PACKET_VNET_HDR = 15,
    PACKET_TIMESTAMP = 17,
    PACKET_FANOUT = 18,
    PACKET_TX_HAS_OFF = 19,
    PACKET_QDISC_BYPASS = 20,
};

// PACKET_STATISTICS: counts since the last read (queue freezes only for
// version-3 rings).
struct tpacket_stats {
    uint32_t tp_packets;  // delivered and dropped
    uint32_t tp_drops;
};
struct tpacket_stats_v3 {
    uint32_t tp_packets;
    uint32_t tp_drops;
    uint32_t tp_freeze_q_cnt;
};

// PACKET_AUXDATA control message (level SOL_PACKET, type PACKET_AUXDATA).
struct tpacket_auxdata {
    uint32_t tp_status;
    uint32_t tp_len;  // before any cut
    uint32_t tp_snaplen;  // delivered
    uint16_t tp_mac;
    uint16_t tp_net;
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
};
static_assert(sizeof(tpacket_auxdata) == 20);

enum : uint32_t {
    TP_STATUS_USER = 1,
    TP_STATUS_CSUMNOTREADY = 8,
    TP_STATUS_VLAN_VALID = 0x10,
    TP_STATUS_VLAN_TPID_VALID = 0x40,
};
