/* Routing netlink (NETLINK_ROUTE): links, addresses, routes, neighbours
 * and rules. */
#ifndef ULVEK_ABI_RTNETLINK_H
#define ULVEK_ABI_RTNETLINK_H

#include <@OS@/types.h>
#include <@OS@/netlink.h>
#include <@OS@/if_link.h>
#include <@OS@/if_addr.h>
#include <@OS@/neighbour.h>

/* Message types: each object has NEW, DEL, GET (and sometimes SET) in a
 * block of four starting at 16. */
enum {
	RTM_BASE = 16,
	RTM_NEWLINK = 16, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK,
	RTM_NEWADDR = 20, RTM_DELADDR, RTM_GETADDR,
	RTM_NEWROUTE = 24, RTM_DELROUTE, RTM_GETROUTE,
	RTM_NEWNEIGH = 28, RTM_DELNEIGH, RTM_GETNEIGH,
	RTM_NEWRULE = 32, RTM_DELRULE, RTM_GETRULE,
	RTM_NEWQDISC = 36, RTM_DELQDISC, RTM_GETQDISC,
	RTM_NEWTCLASS = 40, RTM_DELTCLASS, RTM_GETTCLASS,
	RTM_NEWTFILTER = 44, RTM_DELTFILTER, RTM_GETTFILTER,
	RTM_NEWACTION = 48, RTM_DELACTION, RTM_GETACTION,
	RTM_NEWPREFIX = 52,
	RTM_GETMULTICAST = 58,
	RTM_GETANYCAST = 62,
	RTM_NEWNEIGHTBL = 64, RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL,
	RTM_NEWNDUSEROPT = 68,
	RTM_NEWADDRLABEL = 72, RTM_DELADDRLABEL, RTM_GETADDRLABEL,
	RTM_GETDCB = 78, RTM_SETDCB,
	RTM_NEWNETCONF = 80, RTM_GETNETCONF = 82,
	RTM_NEWMDB = 84, RTM_DELMDB, RTM_GETMDB,
	RTM_NEWNSID = 88, RTM_DELNSID, RTM_GETNSID,
	__RTM_MAX
};
#define RTM_MAX (((__RTM_MAX + 3) & ~3) - 1)

struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};

#define RTA_ALIGNTO      4U
#define RTA_ALIGN(len)   (((len) + RTA_ALIGNTO - 1) & ~(RTA_ALIGNTO - 1))
#define RTA_OK(rta, len) \
	((len) >= (int)sizeof(struct rtattr) && \
	 (rta)->rta_len >= sizeof(struct rtattr) && \
	 (rta)->rta_len <= (len))
#define RTA_NEXT(rta, attrlen) \
	((attrlen) -= RTA_ALIGN((rta)->rta_len), \
	 (struct rtattr *)((char *)(rta) + RTA_ALIGN((rta)->rta_len)))
#define RTA_LENGTH(len)  (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_SPACE(len)   RTA_ALIGN(RTA_LENGTH(len))
#define RTA_DATA(rta)    ((void *)((char *)(rta) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - RTA_LENGTH(0))

struct rtmsg {
	unsigned char rtm_family;
	unsigned char rtm_dst_len;
	unsigned char rtm_src_len;
	unsigned char rtm_tos;
	unsigned char rtm_table;
	unsigned char rtm_protocol;
	unsigned char rtm_scope;
	unsigned char rtm_type;
	unsigned rtm_flags;
};

enum {
	RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST,
	RTN_MULTICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT,
	RTN_THROW, RTN_NAT, RTN_XRESOLVE, __RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

#define RTPROT_UNSPEC    0
#define RTPROT_REDIRECT  1
#define RTPROT_KERNEL    2
#define RTPROT_BOOT      3
#define RTPROT_STATIC    4
#define RTPROT_DHCP      16

enum rt_scope_t {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255
};

#define RTM_F_NOTIFY    0x100
#define RTM_F_CLONED    0x200
#define RTM_F_EQUALIZE  0x400
#define RTM_F_PREFIX    0x800

enum rt_class_t {
	RT_TABLE_UNSPEC = 0,
	RT_TABLE_COMPAT = 252,
	RT_TABLE_DEFAULT = 253,
	RT_TABLE_MAIN = 254,
	RT_TABLE_LOCAL = 255,
	RT_TABLE_MAX = 0xFFFFFFFF
};

enum rtattr_type_t {
	RTA_UNSPEC, RTA_DST, RTA_SRC, RTA_IIF, RTA_OIF, RTA_GATEWAY,
	RTA_PRIORITY, RTA_PREFSRC, RTA_METRICS, RTA_MULTIPATH, RTA_PROTOINFO,
	RTA_FLOW, RTA_CACHEINFO, RTA_SESSION, RTA_MP_ALGO, RTA_TABLE,
	RTA_MARK, RTA_MFC_STATS, RTA_VIA, RTA_NEWDST, RTA_PREF,
	RTA_ENCAP_TYPE, RTA_ENCAP, RTA_EXPIRES, RTA_PAD,
	__RTA_MAX
};
#define RTA_MAX (__RTA_MAX - 1)

#define RTM_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct rtmsg))))
#define RTM_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct rtmsg))

struct rtnexthop {
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	unsigned char rtnh_hops;
	int rtnh_ifindex;
};

#define RTNH_F_DEAD       1
#define RTNH_F_PERVASIVE  2
#define RTNH_F_ONLINK     4

#define RTNH_ALIGNTO      4
#define RTNH_ALIGN(len)   (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_OK(rtnh, len) \
	((rtnh)->rtnh_len >= sizeof(struct rtnexthop) && \
	 ((int)(rtnh)->rtnh_len) <= (len))
#define RTNH_NEXT(rtnh) \
	((struct rtnexthop *)((char *)(rtnh) + RTNH_ALIGN((rtnh)->rtnh_len)))
#define RTNH_LENGTH(len)  (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_SPACE(len)   RTNH_ALIGN(RTNH_LENGTH(len))
#define RTNH_DATA(rtnh)   ((struct rtattr *)((char *)(rtnh) + RTNH_LENGTH(0)))

struct rta_cacheinfo {
	__u32 rta_clntref;
	__u32 rta_lastuse;
	__s32 rta_expires;
	__u32 rta_error;
	__u32 rta_used;
	__u32 rta_id;
	__u32 rta_ts;
	__u32 rta_tsage;
};

/* Route metrics (nested in RTA_METRICS). */
enum {
	RTAX_UNSPEC, RTAX_LOCK, RTAX_MTU, RTAX_WINDOW, RTAX_RTT, RTAX_RTTVAR,
	RTAX_SSTHRESH, RTAX_CWND, RTAX_ADVMSS, RTAX_REORDERING, RTAX_HOPLIMIT,
	RTAX_INITCWND, RTAX_FEATURES, RTAX_RTO_MIN, RTAX_INITRWND,
	RTAX_QUICKACK, RTAX_CC_ALGO,
	__RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)

#define RTAX_FEATURE_ECN        0x01
#define RTAX_FEATURE_SACK       0x02
#define RTAX_FEATURE_TIMESTAMP  0x04
#define RTAX_FEATURE_ALLFRAG    0x08

struct rtgenmsg {
	unsigned char rtgen_family;
};

struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned ifi_flags;
	unsigned ifi_change;
};

struct tcmsg {
	unsigned char tcm_family;
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	__u32 tcm_handle;
	__u32 tcm_parent;
	__u32 tcm_info;
};

/* Multicast groups as bit masks (the old sockaddr_nl form)... */
#define RTMGRP_LINK           0x1
#define RTMGRP_NOTIFY         0x2
#define RTMGRP_NEIGH          0x4
#define RTMGRP_TC             0x8
#define RTMGRP_IPV4_IFADDR    0x10
#define RTMGRP_IPV4_MROUTE    0x20
#define RTMGRP_IPV4_ROUTE     0x40
#define RTMGRP_IPV4_RULE      0x80
#define RTMGRP_IPV6_IFADDR    0x100
#define RTMGRP_IPV6_MROUTE    0x200
#define RTMGRP_IPV6_ROUTE     0x400
#define RTMGRP_IPV6_IFINFO    0x800
#define RTMGRP_IPV6_PREFIX    0x20000

/* ...and as numbers for NETLINK_ADD_MEMBERSHIP. */
enum rtnetlink_groups {
	RTNLGRP_NONE, RTNLGRP_LINK, RTNLGRP_NOTIFY, RTNLGRP_NEIGH, RTNLGRP_TC,
	RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_MROUTE, RTNLGRP_IPV4_ROUTE,
	RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV6_MROUTE,
	RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV6_IFINFO,
	__RTNLGRP_MAX
};

#endif
