/* The extended error record of a socket's error queue (IP_RECVERR), as the
 * RPC library reads it after a datagram call meets an ICMP error. */
#ifndef ULVEK_ABI_ERRQUEUE_H
#define ULVEK_ABI_ERRQUEUE_H

#include <stdint.h>

struct sock_extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin;
	uint8_t ee_type;
	uint8_t ee_code;
	uint8_t ee_pad;
	uint32_t ee_info;
	uint32_t ee_data;
};

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3

#endif
