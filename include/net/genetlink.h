// Generic netlink: unit 16 divided among named families, each with its own
// message type, commands and multicast groups; the controller "nlctrl"
// resolves names.
#pragma once

#include <net/netlink.h>
#include <ulvek/list.h>

constexpr int GENL_NAMSIZ = 16;
constexpr u16 GENL_ID_GENERATE = 0;
constexpr u16 GENL_ID_CTRL = NLMSG_MIN_TYPE;
constexpr u16 GENL_MIN_ID = NLMSG_MIN_TYPE;
constexpr u16 GENL_MAX_ID = 1023;
constexpr u8 GENL_ADMIN_PERM = 0x01;
constexpr u32 GENL_CMD_CAP_DO = 0x02;
constexpr u32 GENL_CMD_CAP_DUMP = 0x04;
constexpr u32 GENL_CMD_CAP_HASPOL = 0x08;

struct genlmsghdr {
    u8 cmd;
    u8 version;
    u16 reserved;
};
static_assert(sizeof(genlmsghdr) == 4);
constexpr u32 GENL_HDRLEN = NLMSG_ALIGN(sizeof(genlmsghdr));

struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    nlmsghdr* nlhdr;
    genlmsghdr* genlhdr;
    void* userhdr;
    nlattr** attrs;
    void* user_ptr[2];
    struct sock* dst_sk;
};

struct genl_ops {
    const nla_policy* policy;
    int (*doit)(skbuff* skb, genl_info* info);
    int (*dumpit)(skbuff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;
};

struct genl_multicast_group {
    char name[GENL_NAMSIZ];
};

struct genl_family {
    unsigned id;
    unsigned hdrsize;
    char name[GENL_NAMSIZ];
    unsigned version;
    unsigned maxattr;
    bool netnsok;
    bool parallel_ops;
    int (*pre_doit)(const genl_ops* ops, skbuff* skb, genl_info* info);
    void (*post_doit)(const genl_ops* ops, skbuff* skb, genl_info* info);
    int (*mcast_bind)(net* ns, int group);
    void (*mcast_unbind)(net* ns, int group);
    nlattr** attrbuf;
    const genl_ops* ops;
    const genl_multicast_group* mcgrps;
    unsigned n_ops;
    unsigned n_mcgrps;
    unsigned mcgrp_offset;
    list_link family_list;
    void* module;
};

extern "C" {
__must_check int __genl_register_family(genl_family* family);
int genl_unregister_family(genl_family* family);
void genl_lock();
void genl_unlock();
void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd);
skbuff* genlmsg_new_unicast(size_t payload, genl_info* info, gfp_t flags);
// A message for one socket of the initial namespace: 0 or an error.
int genlmsg_unicast(skbuff* skb, u32 portid);
int genlmsg_multicast_allns(const genl_family* family, skbuff* skb, u32 portid, unsigned group, gfp_t flags);
void genl_notify(const genl_family* family, skbuff* skb, net* ns, u32 portid, u32 group, nlmsghdr* nlh, gfp_t flags);
}

// A dump record built after what the dump walks changed (cb->seq, set by
// the dump from its generation counter, differs from the last record's):
// the reader learns the dump was interrupted.
static inline void genl_dump_check_consistent(netlink_callback* cb, void* user_hdr) {
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        reinterpret_cast<nlmsghdr*>(static_cast<u8*>(user_hdr) - GENL_HDRLEN - NLMSG_HDRLEN)->nlmsg_flags |=
            NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}
static inline size_t genlmsg_total_size(size_t payload) { return static_cast<size_t>(nlmsg_total_size(static_cast<int>(GENL_HDRLEN + payload))); }
