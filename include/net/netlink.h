// Netlink: the datagram family through which programs and kernel units
// exchange messages; kernel sockets, unicast and group broadcast.
#pragma once

#include <net/sock.h>
#include <ulvek/mutex.h>
#include <ulvek/types.h>

constexpr int NETLINK_ROUTE = 0;
constexpr int NETLINK_USERSOCK = 2;
constexpr int NETLINK_KOBJECT_UEVENT = 15;
constexpr int NETLINK_GENERIC = 16;
constexpr int MAX_LINKS = 32;
constexpr int SOL_NETLINK = 270;

// Socket options of level SOL_NETLINK.
constexpr int NETLINK_ADD_MEMBERSHIP = 1;
constexpr int NETLINK_DROP_MEMBERSHIP = 2;
constexpr int NETLINK_PKTINFO = 3;
constexpr int NETLINK_BROADCAST_ERROR = 4;
constexpr int NETLINK_NO_ENOBUFS = 5;

// Unit flags (netlink_unit_config.flags).
constexpr unsigned NL_CFG_F_NONROOT_RECV = 0x1;
constexpr unsigned NL_CFG_F_NONROOT_SEND = 0x2;

struct sockaddr_nl {
    u16 nl_family;
    u16 nl_pad;
    u32 nl_pid;
    u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

struct nlmsghdr {
    u32 nlmsg_len;
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

struct netlink_creds {
    s32 pid;
    u32 uid;
    u32 gid;
};

// The netlink metadata every buffer carries in its ctl_buf.
struct netlink_skb_parms {
    netlink_creds creds;
    u32 portid;
    u32 dst_group;
    u32 flags;  // NETLINK_SKB_DST: the sender named a destination
    struct sock* sk;
};
constexpr u32 NETLINK_SKB_DST = 0x8;
static inline netlink_skb_parms* NETLINK_CB(skbuff* skb) { return reinterpret_cast<netlink_skb_parms*>(skb->ctl_buf); }
static_assert(sizeof(netlink_skb_parms) <= sizeof(skbuff::ctl_buf));

struct netlink_unit_config {
    unsigned groups;
    unsigned flags;
    void (*input)(skbuff* skb);
    mutex* cb_mutex;
    int (*bind)(net* ns, int group);
    void (*unbind)(net* ns, int group);
};

extern "C" {
struct sock* __netlink_kernel_create(net* ns, int unit, void* module, const netlink_unit_config* cfg);
void netlink_kernel_release(struct sock* sk);
int netlink_unicast(struct sock* ssk, skbuff* skb, u32 portid, int nonblock);
int netlink_broadcast(struct sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation);
int netlink_broadcast_filtered(struct sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock* dsk, skbuff* skb, void* data), void* filter_data);
int netlink_set_err(struct sock* ssk, u32 portid, u32 group, int code);
int netlink_has_listeners(struct sock* sk, unsigned group);
}

static inline struct sock* netlink_kernel_create(net* ns, int unit, const netlink_unit_config* cfg) {
    return __netlink_kernel_create(ns, unit, nullptr, cfg);
}
