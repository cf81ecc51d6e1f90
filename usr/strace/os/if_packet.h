/* Packet sockets: the box's interface header and the ring request. */
#ifndef ULVEK_STRACE_IF_PACKET_H
#define ULVEK_STRACE_IF_PACKET_H
#include_next <linux/if_packet.h>
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};
#endif
