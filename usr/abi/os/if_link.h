/* Link (network device) attributes of routing netlink. */
#ifndef ULVEK_ABI_IF_LINK_H
#define ULVEK_ABI_IF_LINK_H

#include <@OS@/types.h>
#include <@OS@/netlink.h>

struct rtnl_link_stats {
	__u32 rx_packets, tx_packets, rx_bytes, tx_bytes;
	__u32 rx_errors, tx_errors, rx_dropped, tx_dropped;
	__u32 multicast, collisions;
	__u32 rx_length_errors, rx_over_errors, rx_crc_errors;
	__u32 rx_frame_errors, rx_fifo_errors, rx_missed_errors;
	__u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	__u32 tx_heartbeat_errors, tx_window_errors;
	__u32 rx_compressed, tx_compressed;
};

struct rtnl_link_stats64 {
	__u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
	__u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
	__u64 multicast, collisions;
	__u64 rx_length_errors, rx_over_errors, rx_crc_errors;
	__u64 rx_frame_errors, rx_fifo_errors, rx_missed_errors;
	__u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	__u64 tx_heartbeat_errors, tx_window_errors;
	__u64 rx_compressed, tx_compressed;
};

enum {
	IFLA_UNSPEC, IFLA_ADDRESS, IFLA_BROADCAST, IFLA_IFNAME, IFLA_MTU,
	IFLA_LINK, IFLA_QDISC, IFLA_STATS, IFLA_COST, IFLA_PRIORITY,
	IFLA_MASTER, IFLA_WIRELESS, IFLA_PROTINFO, IFLA_TXQLEN, IFLA_MAP,
	IFLA_WEIGHT, IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_LINKINFO,
	IFLA_NET_NS_PID, IFLA_IFALIAS, IFLA_NUM_VF, IFLA_VFINFO_LIST,
	IFLA_STATS64, IFLA_VF_PORTS, IFLA_PORT_SELF, IFLA_AF_SPEC, IFLA_GROUP,
	IFLA_NET_NS_FD, IFLA_EXT_MASK, IFLA_PROMISCUITY, IFLA_NUM_TX_QUEUES,
	IFLA_NUM_RX_QUEUES, IFLA_CARRIER, IFLA_PHYS_PORT_ID,
	IFLA_CARRIER_CHANGES, IFLA_PHYS_SWITCH_ID, IFLA_LINK_NETNSID,
	IFLA_PHYS_PORT_NAME, IFLA_PROTO_DOWN,
	__IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)

#define IFLA_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct ifinfomsg))))
#define IFLA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ifinfomsg))

/* RFC 2863 operational states (IFLA_OPERSTATE). */
enum {
	IF_OPER_UNKNOWN, IF_OPER_NOTPRESENT, IF_OPER_DOWN,
	IF_OPER_LOWERLAYERDOWN, IF_OPER_TESTING, IF_OPER_DORMANT, IF_OPER_UP
};

enum {
	IF_LINK_MODE_DEFAULT,
	IF_LINK_MODE_DORMANT
};

/* Nested in IFLA_LINKINFO. */
enum {
	IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS,
	IFLA_INFO_SLAVE_KIND, IFLA_INFO_SLAVE_DATA,
	__IFLA_INFO_MAX
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

/* IFLA_INFO_DATA of a "vlan" link. */
enum {
	IFLA_VLAN_UNSPEC, IFLA_VLAN_ID, IFLA_VLAN_FLAGS, IFLA_VLAN_EGRESS_QOS,
	IFLA_VLAN_INGRESS_QOS, IFLA_VLAN_PROTOCOL,
	__IFLA_VLAN_MAX
};
#define IFLA_VLAN_MAX (__IFLA_VLAN_MAX - 1)

struct ifla_vlan_flags {
	__u32 flags;
	__u32 mask;
};

/* IFLA_INFO_DATA of a "vrf" link. */
enum {
	IFLA_VRF_UNSPEC, IFLA_VRF_TABLE,
	__IFLA_VRF_MAX
};
#define IFLA_VRF_MAX (__IFLA_VRF_MAX - 1)

#endif
