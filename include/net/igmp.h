// IPv4 multicast membership: the groups an interface has joined (with the
// host side of IGMP versions 1 to 3 reporting them), the groups a socket
// has joined, and the receive decisions made from both.
#pragma once

#include <ulvek/timer.h>
#include <ulvek/types.h>

struct sock;
struct in_device;
struct skbuff;

// One group joined on one interface.
struct mc_group_entry {
    mc_group_entry* next;
    in_device* interface;
    u32 multiaddr;  // network order
    int users;
    timer_list timer;
    u8 tm_running : 1, reporter : 1, loaded : 1;
    u8 unsolicit_count;
    u8 crcount;  // state-change reports still to send for it
};

// A membership request (IP_ADD_MEMBERSHIP and the like).
struct ip_mreqn {
    u32 imr_multiaddr;
    u32 imr_address;
    int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);

// One group joined by one socket.
struct ip_mc_socklist {
    ip_mc_socklist* next;
    ip_mreqn multi;
};

constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11;
constexpr u8 IGMP_HOST_MEMBERSHIP_REPORT = 0x12;
constexpr u8 IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16;
constexpr u8 IGMP_HOST_LEAVE_MESSAGE = 0x17;
constexpr u8 IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

constexpr int IP_ADD_MEMBERSHIP = 35;
constexpr int IP_DROP_MEMBERSHIP = 36;
constexpr int MCAST_JOIN_GROUP = 42;
constexpr int MCAST_LEAVE_GROUP = 45;

extern "C" {
// Socket level; each takes RTNL itself.
int ip_mc_join_group(sock* sk, ip_mreqn* imr);
int ip_mc_leave_group(sock* sk, ip_mreqn* imr);
void ip_mc_drop_socket(sock* sk);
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
