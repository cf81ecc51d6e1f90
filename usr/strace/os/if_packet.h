/* Packet sockets: the ring request, which the box's interface header lacks;
 * the build puts this after an include of that header. */
#ifndef ULVEK_STRACE_IF_PACKET_H
#define ULVEK_STRACE_IF_PACKET_H
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};
#endif
