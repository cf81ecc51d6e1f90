/* The security module's netlink messages. */
#ifndef ULVEK_SELINUX_NETLINK_H
#define ULVEK_SELINUX_NETLINK_H
#include <stdint.h>
/* Netlink keeps types below 0x10 for its control messages; SELNL_MSG_MAX is one past the last. */
enum {
	SELNL_MSG_SETENFORCE = 0x10,
	SELNL_MSG_POLICYLOAD,
	SELNL_MSG_MAX
};
struct selnl_msg_setenforce {
	int32_t val;
};
struct selnl_msg_policyload {
	uint32_t seqno;
};
#endif
