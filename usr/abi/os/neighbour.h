/* Neighbour (ARP) table messages of routing netlink. */
#ifndef ULVEK_ABI_NEIGHBOUR_H
#define ULVEK_ABI_NEIGHBOUR_H

#include <@OS@/types.h>
#include <@OS@/netlink.h>

struct ndmsg {
	__u8 ndm_family;
	__u8 ndm_pad1;
	__u16 ndm_pad2;
	__s32 ndm_ifindex;
	__u16 ndm_state;
	__u8 ndm_flags;
	__u8 ndm_type;
};

enum {
	NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES, NDA_VLAN,
	NDA_PORT, NDA_VNI, NDA_IFINDEX, NDA_MASTER, NDA_LINK_NETNSID,
	__NDA_MAX
};
#define NDA_MAX (__NDA_MAX - 1)

#define NTF_USE          0x01
#define NTF_SELF         0x02
#define NTF_MASTER       0x04
#define NTF_PROXY        0x08
#define NTF_EXT_LEARNED  0x10
#define NTF_ROUTER       0x80

#define NUD_NONE         0x00
#define NUD_INCOMPLETE   0x01
#define NUD_REACHABLE    0x02
#define NUD_STALE        0x04
#define NUD_DELAY        0x08
#define NUD_PROBE        0x10
#define NUD_FAILED       0x20
#define NUD_NOARP        0x40
#define NUD_PERMANENT    0x80

struct nda_cacheinfo {
	__u32 ndm_confirmed;
	__u32 ndm_used;
	__u32 ndm_updated;
	__u32 ndm_refcnt;
};

#define NDA_RTA(r) ((struct rtattr *)((char *)(r) + NLMSG_ALIGN(sizeof(struct ndmsg))))
#define NDA_PAYLOAD(n) NLMSG_PAYLOAD(n, sizeof(struct ndmsg))

#endif
