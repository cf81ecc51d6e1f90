// IPv4 multicast membership: the groups an interface has joined (with the
// host side of IGMP versions 1 to 3 reporting them), the groups a socket
// has joined, and the receive decisions made from both.
#pragma once

#include <ulvek/timer.h>
#include <ulvek/types.h>

struct sock;
struct in_device;
struct skbuff;

// Filter modes.
constexpr u32 MCAST_EXCLUDE = 0;
constexpr u32 MCAST_INCLUDE = 1;

// One source of a group's filter on an interface: how many socket filters
// of each mode name it.
struct mc_source_entry {
    mc_source_entry* next;
    u32 addr;                 // network order
    unsigned long count[2];   // by mode: [MCAST_EXCLUDE], [MCAST_INCLUDE]
    u8 was_in : 1;            // in the filter before the change being made
    u8 gsmark : 1;            // named by the pending group-and-source query
    u8 crcount;               // state-change reports still to name it in
};

// One group joined on one interface. Its filter is the union of its
// sockets' filters: exclude mode while any socket excludes.
struct mc_group_entry {
    mc_group_entry* next;
    in_device* interface;
    u32 multiaddr;  // network order
    int users;
    timer_list timer;
    u8 tm_running : 1, reporter : 1, loaded : 1;
    u8 gsquery : 1;  // the pending report answers a group-and-source query
    u8 unsolicit_count;
    u8 crcount;  // state-change reports still to send for it
    u32 sfmode;
    unsigned long sfcount[2];  // socket filters of each mode
    mc_source_entry* sources;
    mc_source_entry* tomb;     // sources left, still to be reported
};

// A membership request (IP_ADD_MEMBERSHIP and the like).
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// A socket's sources for one group, in the order given.
struct mc_source_filter {
    unsigned sl_max;
    unsigned sl_count;
    u32 sl_addr[];
};
constexpr unsigned IP_SFLSIZE(unsigned count) { return 8 + 4 * count; }
constexpr unsigned IP_SFBLOCK = 10;  // a list grows by this many

// One group joined by one socket, with its source filter.
struct mc_membership {
    mc_membership* next;
    ip_mreqn multi;
    u32 sfmode;
    mc_source_filter* sflist;
};

// A source request (IP_ADD_SOURCE_MEMBERSHIP and the like).
struct ip_mreq_source {
    u32 imr_multiaddr;
    u32 imr_interface;
    u32 imr_sourceaddr;
};
static_assert(sizeof(ip_mreq_source) == 12);

// A full-state filter (IP_MSFILTER), followed by its sources.
struct ip_msfilter {
    u32 imsf_multiaddr;
    u32 imsf_interface;
    u32 imsf_fmode;
    u32 imsf_numsrc;
};
static_assert(sizeof(ip_msfilter) == 16);
constexpr unsigned IP_MSFILTER_SIZE(unsigned numsrc) { return 16 + 4 * numsrc; }

// The protocol-independent forms carry 128-byte socket-address storages.
constexpr unsigned SOCKADDR_STORAGE_SIZE = 128;
constexpr unsigned GROUP_SOURCE_REQ_SIZE = 4 + 2 * SOCKADDR_STORAGE_SIZE;
constexpr unsigned GROUP_FILTER_SIZE(unsigned numsrc) { return 140 + SOCKADDR_STORAGE_SIZE * numsrc; }

constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;
constexpr int IP_UNBLOCK_SOURCE = 37;
constexpr int IP_BLOCK_SOURCE = 38;
constexpr int IP_ADD_SOURCE_MEMBERSHIP = 39;
constexpr int IP_DROP_SOURCE_MEMBERSHIP = 40;
constexpr int IP_MSFILTER = 41;
constexpr int MCAST_JOIN_GROUP = 42;
constexpr int MCAST_BLOCK_SOURCE = 43;
constexpr int MCAST_UNBLOCK_SOURCE = 44;
constexpr int MCAST_LEAVE_GROUP = 45;
constexpr int MCAST_JOIN_SOURCE_GROUP = 46;
constexpr int MCAST_LEAVE_SOURCE_GROUP = 47;
constexpr int MCAST_MSFILTER = 48;

// Sources a socket filter may hold.
extern int sysctl_igmp_max_msf;

extern "C" {
// Socket level; each takes RTNL itself.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
// Adds (add) or removes one source of the socket's filter of mode omode
// for the group; ifindex 0 finds the interface from the request.
int ip_mc_source(int add, u32 omode, sock* sk, const ip_mreq_source* mreqs, int ifindex);
// Replaces the socket's filter for the group (sources follow the head).
int ip_mc_msfilter(sock* sk, const ip_msfilter* msf, const u32* sources, int ifindex);
// Reads the socket's filter back: the head given is filled in and written
// with as many sources as it asked for, to user memory.
int ip_mc_msfget(sock* sk, ip_msfilter* msf, char* optval, int* optlen);
int ip_mc_gsfget(sock* sk, u32 ifindex, u32 group, u32 numsrc, char* optval, int* optlen);
// Whether the socket's memberships let a datagram from rmt_addr to the
// group loc_addr through on interface dif.
bool ip_mc_sf_allow(const sock* sk, u32 loc_addr, u32 rmt_addr, int dif);

// Interface level; the caller holds RTNL.
void ip_mc_inc_group(in_device* in_dev, u32 addr);
void ip_mc_dec_group(in_device* in_dev, u32 addr);
void ip_mc_init_dev(in_device* in_dev);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
// Whether the interface wants a datagram to the group (RCU or softirq).
bool ip_check_mc_rcu(in_device* in_dev, u32 mc_addr, u32 src_addr, u8 proto);

int igmp_rcv(skbuff* skb);
void igmp_init();
}
