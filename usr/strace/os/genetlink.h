/* The generic netlink header and its controller family. */
#ifndef ULVEK_GENETLINK_H
#define ULVEK_GENETLINK_H
#include <stdint.h>
/* The controller takes the first type past netlink's own control messages. */
#define GENL_ID_CTRL 0x10
struct genlmsghdr {
	uint8_t cmd;
	uint8_t version;
	uint16_t reserved;
};
/* Netlink aligns to four bytes. */
#define GENL_HDRLEN ((sizeof(struct genlmsghdr) + 3U) & ~3U)
enum {
	CTRL_CMD_UNSPEC,
	CTRL_CMD_NEWFAMILY,
	CTRL_CMD_DELFAMILY,
	CTRL_CMD_GETFAMILY,
};
enum {
	CTRL_ATTR_UNSPEC,
	CTRL_ATTR_FAMILY_ID,
	CTRL_ATTR_FAMILY_NAME,
};
#endif
