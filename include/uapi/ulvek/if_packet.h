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
    PACKET_TX_TIMESTAMP = 16,  // control message type of a transmit-stamp report
    PACKET_TIMESTAMP = 17,
    PACKET_FANOUT = 18,
    PACKET_TX_HAS_OFF = 19,
    PACKET_QDISC_BYPASS = 20,
};

// PACKET_ADD_MEMBERSHIP / PACKET_DROP_MEMBERSHIP: at least the 16 bytes
// of this record; an address longer than 8 bytes (up to 32) runs on past
// its end.
struct packet_mreq {
    int32_t mr_ifindex;
    uint16_t mr_type;  // PACKET_MR_*
    uint16_t mr_alen;
    uint8_t mr_address[8];
};
static_assert(sizeof(packet_mreq) == 16);

enum : uint16_t {
    PACKET_MR_MULTICAST = 0,
    PACKET_MR_PROMISC = 1,
    PACKET_MR_ALLMULTI = 2,
    PACKET_MR_UNICAST = 3,
};

// PACKET_VNET_HDR: the 10 bytes (host byte order) before each frame read
// or written: how its checksum is to be completed and how it is cut into
// segments.
struct packet_vnet_hdr {
    uint8_t flags;  // VNET_HDR_F_*
    uint8_t gso_type;  // VNET_HDR_GSO_*, with VNET_HDR_GSO_ECN
    uint16_t hdr_len;  // bytes of headers before the segments' data
    uint16_t gso_size;
    uint16_t csum_start;  // from the start of the frame
    uint16_t csum_offset;  // of the checksum field, from csum_start
};
constexpr unsigned PACKET_VNET_HDR_LEN = 10;
static_assert(sizeof(packet_vnet_hdr) == PACKET_VNET_HDR_LEN);

enum : uint8_t {
    VNET_HDR_F_NEEDS_CSUM = 1,
    VNET_HDR_F_DATA_VALID = 2,
    VNET_HDR_GSO_NONE = 0,
    VNET_HDR_GSO_TCPV4 = 1,
    VNET_HDR_GSO_UDP = 3,
    VNET_HDR_GSO_TCPV6 = 4,
    VNET_HDR_GSO_ECN = 0x80,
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

// Memory-mapped rings (PACKET_RX_RING, PACKET_TX_RING). Versions 1 and 2
// take the 16-byte request; version 3 the 28-byte one.
enum {
    TPACKET_V1 = 0,
    TPACKET_V2 = 1,
    TPACKET_V3 = 2,
};

struct tpacket_req {
    uint32_t tp_block_size;
    uint32_t tp_block_nr;
    uint32_t tp_frame_size;
    uint32_t tp_frame_nr;
};
static_assert(sizeof(tpacket_req) == 16);

struct tpacket_req3 {
    uint32_t tp_block_size;
    uint32_t tp_block_nr;
    uint32_t tp_frame_size;
    uint32_t tp_frame_nr;
    uint32_t tp_retire_blk_tov;  // milliseconds; 0: from the link speed
    uint32_t tp_sizeof_priv;
    uint32_t tp_feature_req_word;
};
static_assert(sizeof(tpacket_req3) == 28);

enum : uint32_t { TP_FT_REQ_FILL_RXHASH = 1 };

// Frame headers of versions 1 and 2; the link-level address follows at 32.
struct ring_frame_v1 {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac;
    uint16_t tp_net;
    uint32_t tp_sec;
    uint32_t tp_usec;
};
static_assert(sizeof(ring_frame_v1) == 24);

struct ring_frame_v2 {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac;
    uint16_t tp_net;
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint8_t tp_padding[4];
};
static_assert(sizeof(ring_frame_v2) == 32);

// One packet inside a version-3 block; the address follows at 48.
struct ring_frame_v3 {
    uint32_t tp_next_offset;
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint32_t tp_snaplen;
    uint32_t tp_len;
    uint32_t tp_status;
    uint16_t tp_mac;
    uint16_t tp_net;
    uint32_t tp_rxhash;
    uint32_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint16_t tp_padding;
    uint8_t tp_padding2[8];
};
static_assert(sizeof(ring_frame_v3) == 48);

// The head of a version-3 block.
struct ring_block_header {
    uint32_t version;
    uint32_t offset_to_priv;
    uint32_t block_status;
    uint32_t num_pkts;
    uint32_t offset_to_first_pkt;
    uint32_t blk_len;
    uint64_t seq_num;
    uint32_t ts_first_sec, ts_first_nsec;
    uint32_t ts_last_sec, ts_last_nsec;
};
static_assert(sizeof(ring_block_header) == 48);

// Frame and block status bits (receive; transmit where named).
enum : uint32_t {
    TP_STATUS_KERNEL = 0,
    TP_STATUS_AVAILABLE = 0,      // transmit: free for the process
    TP_STATUS_SEND_REQUEST = 1,   // transmit
    TP_STATUS_COPY = 2,
    TP_STATUS_SENDING = 2,        // transmit
    TP_STATUS_LOSING = 4,
    TP_STATUS_WRONG_FORMAT = 4,   // transmit
    TP_STATUS_BLK_TMO = 0x20,
    TP_STATUS_TS_SOFTWARE = 1u << 29,
    TP_STATUS_TS_RAW_HARDWARE = 1u << 31,
};

// PACKET_FANOUT: group id in bits 0-15, mode in 16-23, flags in 24-31.
enum {
    PACKET_FANOUT_HASH = 0,
    PACKET_FANOUT_LB = 1,
    PACKET_FANOUT_CPU = 2,
    PACKET_FANOUT_ROLLOVER = 3,
    PACKET_FANOUT_RND = 4,
    PACKET_FANOUT_QM = 5,
};
enum : uint32_t {
    PACKET_FANOUT_FLAG_ROLLOVER = 0x1000,
    PACKET_FANOUT_FLAG_DEFRAG = 0x8000,
};

// PACKET_TIMESTAMP: ring frames take the raw hardware time stamp.
enum : uint32_t { SOF_TIMESTAMPING_RAW_HARDWARE = 0x40 };
