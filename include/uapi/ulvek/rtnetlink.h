// Routing netlink: message types, groups, the link message header and the
// link attribute numbers, as user programs see them.
#pragma once

#include <stdint.h>

// Numbers the messages, multicast groups and attributes through which programs read and change
// links, addresses, routes and neighbours. A message type selects the fixed header that follows
// the netlink header, and attributes numbered by the enums come after it. Types go in blocks of
// four, ordered new, delete, get, set, so the low two bits give the kind of action: 18 & 3 = 2 is
// a get. Blocks may have gaps.
enum : uint16_t {
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
    RTM_GETLINK = 18,
    RTM_SETLINK = 19,
    RTM_NEWADDR = 20,
    RTM_DELADDR = 21,
    RTM_GETADDR = 22,
    RTM_NEWROUTE = 24,
    RTM_DELROUTE = 25,
    RTM_GETROUTE = 26,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH = 29,
    RTM_GETNEIGH = 30,
    RTM_NEWRULE = 32,
    RTM_DELRULE = 33,
    RTM_GETRULE = 34,
    RTM_NEWNEIGHTBL = 64,
    RTM_GETNEIGHTBL = 66,
    RTM_SETNEIGHTBL = 67,
    RTM_NEWNSID = 88,
    RTM_GETNSID = 90,
    // The last slot of the block that starts at 88, not a message of its own.
    RTM_MAX = 91,
};
// A table indexed by type - RTM_NEWLINK needs 91 + 1 - 16 = 76 entries, including the gaps.
constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_NEWLINK;

// Group numbers, not masks. In the bit mask of a netlink socket address, group n is bit n - 1, so
// RTNLGRP_NEIGH is 1 << 2 = 4.
constexpr unsigned RTNLGRP_LINK = 1;
constexpr unsigned RTNLGRP_NEIGH = 3;
constexpr unsigned RTNLGRP_IPV4_IFADDR = 5;
constexpr unsigned RTNLGRP_IPV4_ROUTE = 7;
constexpr unsigned RTNLGRP_IPV4_RULE = 8;
constexpr unsigned RTNLGRP_IPV4_NETCONF = 24;
constexpr unsigned RTNLGRP_MAX = 26;

struct rtgenmsg {
    uint8_t rtgen_family;
};

// Attributes of the namespace-id messages.
enum : int { NETNSA_NONE, NETNSA_NSID, NETNSA_PID, NETNSA_FD, NETNSA_MAX = NETNSA_FD };

// The header of queueing-discipline and class messages.
struct tcmsg {
    uint8_t tcm_family;
    uint8_t tcm__pad1;
    uint16_t tcm__pad2;
    int32_t tcm_ifindex;
    uint32_t tcm_handle;
    uint32_t tcm_parent;
    uint32_t tcm_info;
};
static_assert(sizeof(tcmsg) == 20);

struct ifinfomsg {
    uint8_t ifi_family;
    uint8_t __ifi_pad;
    uint16_t ifi_type;
    int32_t ifi_index;
    uint32_t ifi_flags;
    // A mask that tells which bits of ifi_flags a change request is about.
    uint32_t ifi_change;
};
static_assert(sizeof(ifinfomsg) == 16);

struct rtnl_link_ifmap {
    uint64_t mem_start;
    uint64_t mem_end;
    uint64_t base_addr;
    uint16_t irq;
    uint8_t dma;
    // The fields end at byte 28 and the 64-bit members round the size up to 32. Those last four
    // bytes have no name, so clear the whole record before filling it.
    uint8_t port;
};
static_assert(sizeof(rtnl_link_ifmap) == 32);

enum : int {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    IFLA_COST,
    IFLA_PRIORITY,
    IFLA_MASTER,
    IFLA_WIRELESS,
    IFLA_PROTINFO,
    IFLA_TXQLEN,
    IFLA_MAP,
    IFLA_WEIGHT,
    IFLA_OPERSTATE,
    IFLA_LINKMODE,
    IFLA_LINKINFO,
    IFLA_NET_NS_PID,
    IFLA_IFALIAS,
    IFLA_NUM_VF,
    IFLA_VFINFO_LIST,
    IFLA_STATS64,
    IFLA_VF_PORTS,
    IFLA_PORT_SELF,
    IFLA_AF_SPEC,
    IFLA_GROUP,
    IFLA_NET_NS_FD,
    IFLA_EXT_MASK,
    IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES,
    IFLA_NUM_RX_QUEUES,
    IFLA_CARRIER,
    IFLA_PHYS_PORT_ID,
    IFLA_CARRIER_CHANGES,
    IFLA_PHYS_SWITCH_ID,
    IFLA_LINK_NETNSID,
    // Must follow the last attribute, now 37, when one is added, as tables are sized by it.
    IFLA_MAX = IFLA_LINK_NETNSID,
};

// IFLA_VFINFO_LIST holds IFLA_VF_INFO entries, each a nest of settings of
// one virtual function.
enum : int { IFLA_VF_INFO = 1 };
enum : int {
    IFLA_VF_MAC = 1,
    IFLA_VF_VLAN,
    IFLA_VF_TX_RATE,
    IFLA_VF_SPOOFCHK,
    IFLA_VF_LINK_STATE,
    IFLA_VF_RATE,
};
// A bit in the IFLA_EXT_MASK attribute of a request, asking for the virtual functions' details in
// the reply.
constexpr uint32_t RTEXT_FILTER_VF = 1;

// Operational states (RFC 2863).
enum : uint8_t {
    // Zero, so a state nobody has set reads as unknown and not as down.
    IF_OPER_UNKNOWN,
    IF_OPER_NOTPRESENT,
    IF_OPER_DOWN,
    IF_OPER_LOWERLAYERDOWN,
    IF_OPER_TESTING,
    IF_OPER_DORMANT,
    IF_OPER_UP,
};
