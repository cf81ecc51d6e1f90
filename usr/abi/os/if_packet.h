/* Packet sockets: the C library's header has the addresses and options;
 * the auxiliary data record (control message type PACKET_AUXDATA) is here. */
#ifndef ULVEK_ABI_IF_PACKET_H
#define ULVEK_ABI_IF_PACKET_H

#include <netpacket/packet.h>
#include <@OS@/types.h>

#define TP_STATUS_USER            0x01
#define TP_STATUS_CSUMNOTREADY    0x08
#define TP_STATUS_VLAN_VALID      0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40

/* 20 bytes. */
struct tpacket_auxdata {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
};

#endif
