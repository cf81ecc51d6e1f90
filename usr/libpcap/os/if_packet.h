/* Packet sockets for libpcap: the ring records (o32 layouts) the box's
 * kernel writes, beside what the box's own header has. */
#ifndef ULVEK_PCAP_IF_PACKET_H
#define ULVEK_PCAP_IF_PACKET_H
/* The C library's addresses and option numbers and the box's auxiliary
 * data record and its status bits. */
#include_next <@OS@/if_packet.h>

/* Reading these through PACKET_STATISTICS resets the kernel's counters, so a caller wanting totals
   must add up the readings. */
struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};
struct tpacket_stats_v3 {
	unsigned int tp_packets;
	unsigned int tp_drops;
	unsigned int tp_freeze_q_cnt;
};

/* Receive and transmit rings reuse the same bits: 0x02 is COPY on receive but SENDING on transmit,
   so a status means nothing without the ring's direction. */
#define TP_STATUS_KERNEL		0
#define TP_STATUS_COPY			0x02
#define TP_STATUS_LOSING		0x04
#define TP_STATUS_BLK_TMO		0x20
#define TP_STATUS_AVAILABLE		0
#define TP_STATUS_SEND_REQUEST		0x01
#define TP_STATUS_SENDING		0x02
#define TP_STATUS_WRONG_FORMAT		0x04

struct tpacket_hdr {
	/* A long, and so 4 bytes only under o32; the size check of 24 below depends on that. */
	unsigned long tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_usec;
};

#define TPACKET_ALIGNMENT	16
/* Rounds up to a multiple of 16, so 24 becomes 32; the mask works only while the alignment is a
   power of two. */
#define TPACKET_ALIGN(x)	(((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket2_hdr {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u32 tp_sec;
	__u32 tp_nsec;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
	__u8 tp_padding[4];
};
#define TPACKET2_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_hdr_variant1 {
	__u32 tp_rxhash;
	__u32 tp_vlan_tci;
	__u16 tp_vlan_tpid;
	__u16 tp_padding;
};

struct tpacket3_hdr {
	/* Distance in bytes from this header to the next one in the block; packets vary in length, so
	   a reader steps by this and by the block's num_pkts. */
	__u32 tp_next_offset;
	__u32 tp_sec;
	__u32 tp_nsec;
	__u32 tp_snaplen;
	__u32 tp_len;
	__u32 tp_status;
	__u16 tp_mac;
	__u16 tp_net;
	union {
		struct tpacket_hdr_variant1 hv1;
	};
	/* Brings the 40 bytes before it to 48, already a multiple of 16. */
	__u8 tp_padding[8];
};
#define TPACKET3_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_bd_ts {
	unsigned int ts_sec;
	union {
		unsigned int ts_usec;
		unsigned int ts_nsec;
	};
};

struct tpacket_hdr_v1 {
	__u32 block_status;
	__u32 num_pkts;
	__u32 offset_to_first_pkt;
	__u32 blk_len;
	/* Sits at offset 16 here and 24 in tpacket_block_desc, so its 8-byte alignment adds no hole. */
	__aligned_u64 seq_num;
	struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};

union tpacket_bd_header_u {
	struct tpacket_hdr_v1 bh1;
};

struct tpacket_block_desc {
	__u32 version;
	__u32 offset_to_priv;
	union tpacket_bd_header_u hdr;
};

enum tpacket_versions {
	TPACKET_V1,
	TPACKET_V2,
	TPACKET_V3
};

/* The kernel refuses a ring unless tp_frame_nr equals frames per block times blocks: 4096-byte
   blocks of 2048-byte frames, 64 of them, need 128. */
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};

struct tpacket_req3 {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
	/* Milliseconds after which a partly filled block is handed over anyway. */
	unsigned int tp_retire_blk_tov;
	unsigned int tp_sizeof_priv;
	unsigned int tp_feature_req_word;
};

#define PACKET_FANOUT_HASH		0
#define PACKET_FANOUT_LB		1
#define PACKET_FANOUT_CPU		2
#define PACKET_FANOUT_ROLLOVER		3
#define PACKET_FANOUT_RND		4
#define PACKET_FANOUT_QM		5
/* Flags are combined with one mode above, in the upper 16 bits of the PACKET_FANOUT value; the
   group id takes the lower 16. */
#define PACKET_FANOUT_FLAG_ROLLOVER	0x1000
#define PACKET_FANOUT_FLAG_DEFRAG	0x8000

/* The layouts the kernel writes (its own header checks the same sizes). */
_Static_assert(sizeof(struct tpacket_hdr) == 24, "tpacket_hdr");
_Static_assert(sizeof(struct tpacket2_hdr) == 32, "tpacket2_hdr");
_Static_assert(sizeof(struct tpacket3_hdr) == 48, "tpacket3_hdr");
_Static_assert(sizeof(struct tpacket_block_desc) == 48, "tpacket_block_desc");
_Static_assert(sizeof(struct tpacket_req3) == 28, "tpacket_req3");
/* This record comes from the included header, not from here. */
_Static_assert(sizeof(struct tpacket_auxdata) == 20, "tpacket_auxdata");
#endif
