/* The generic netlink header and its controller family. */
#ifndef ULVEK_GENETLINK_H
#define ULVEK_GENETLINK_H
#include <stdint.h>
#include <linux/netlink.h>
#define GENL_ID_CTRL NLMSG_MIN_TYPE
struct genlmsghdr {
	uint8_t cmd;
	uint8_t version;
	uint16_t reserved;
};
#define GENL_HDRLEN NLMSG_ALIGN(sizeof(struct genlmsghdr))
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
