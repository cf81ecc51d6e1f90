// Netlink: the datagram family through which programs and kernel units
// exchange messages; kernel sockets, unicast and group broadcast.
#pragma once

#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct module;
struct net_device;
struct notifier;

constexpr int NETLINK_ROUTE = 0;
constexpr int NETLINK_USERSOCK = 2;
constexpr int NETLINK_SOCK_DIAG = 4;
constexpr int NETLINK_NFLOG = 5;
constexpr int NETLINK_XFRM = 6;
constexpr int NETLINK_FIB_LOOKUP = 10;
constexpr int NETLINK_NETFILTER = 12;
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
// Sets a (negative) error on every member of a group but the skipped one;
// the count of members that suppress ENOBUFS is returned.
int netlink_set_err(struct sock* ssk, u32 portid, u32 group, int error);
int netlink_has_listeners(struct sock* sk, unsigned group);

// A monitor device (type ARPHRD_NETLINK) that is sent a copy of every
// message of the watched units; the module providing it stays pinned.
struct netlink_tap {
    net_device* dev;
    module* module;
    list_link list;
};
int netlink_add_tap(netlink_tap* nt);
int netlink_remove_tap(netlink_tap* nt);

// Event NETLINK_URELEASE with a netlink_release_event: a bound socket went.
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_release_event {
    net* ns;
    u32 portid;
    int protocol;
};
int netlink_register_notifier(notifier* nb);
int netlink_unregister_notifier(notifier* nb);
}

static inline struct sock* netlink_kernel_create(net* ns, int unit, const netlink_unit_config* cfg) {
    return __netlink_kernel_create(ns, unit, nullptr, cfg);
}

// ---- Messages and attributes ----

constexpr u16 NLM_F_REQUEST = 0x1;
constexpr u16 NLM_F_MULTI = 0x2;
constexpr u16 NLM_F_ACK = 0x4;
constexpr u16 NLM_F_ECHO = 0x8;
constexpr u16 NLM_F_DUMP_INTR = 0x10;
constexpr u16 NLM_F_ROOT = 0x100;
constexpr u16 NLM_F_MATCH = 0x200;
constexpr u16 NLM_F_DUMP = NLM_F_ROOT | NLM_F_MATCH;
constexpr u16 NLM_F_REPLACE = 0x100;
constexpr u16 NLM_F_EXCL = 0x200;
constexpr u16 NLM_F_CREATE = 0x400;
constexpr u16 NLM_F_APPEND = 0x800;
constexpr u16 NLMSG_NOOP = 1;
constexpr u16 NLMSG_ERROR = 2;
constexpr u16 NLMSG_DONE = 3;
constexpr u16 NLMSG_MIN_TYPE = 16;
constexpr u32 NLMSG_ALIGNTO = 4;
constexpr u32 NLMSG_ALIGN(u32 len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
constexpr u32 NLMSG_HDRLEN = NLMSG_ALIGN(sizeof(nlmsghdr));
constexpr u32 NLMSG_GOODSIZE = 3904;
constexpr u32 NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

struct nlmsgerr {
    int error;
    nlmsghdr msg;
};
static_assert(sizeof(nlmsgerr) == 20);

struct nlattr {
    u16 attr_len;  // header and payload, without the padding
    u16 attr_type;  // the type in bits 0-13, then the two flags
};
static_assert(sizeof(nlattr) == 4);
constexpr u16 NLA_F_NESTED = 0x8000;
constexpr u16 NLA_F_NET_BYTEORDER = 0x4000;
constexpr u16 NLA_TYPE_MASK = static_cast<u16>(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));
constexpr u32 NLA_ALIGNTO = 4;
constexpr u32 NLA_ALIGN(u32 len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr u32 NLA_HDRLEN = NLA_ALIGN(sizeof(nlattr));

// Attribute validation policy.
enum : u16 {
    NLA_UNSPEC,
    NLA_U8,
    NLA_U16,
    NLA_U32,
    NLA_U64,
    NLA_STRING,
    NLA_FLAG,
    NLA_MSECS,
    NLA_NESTED,
    NLA_NESTED_COMPAT,
    NLA_NUL_STRING,
    NLA_BINARY,
    NLA_S8,
    NLA_S16,
    NLA_S32,
    NLA_S64,
};
struct nla_policy {
    u16 data_type;
    u16 len_bound;  // strings and binaries: the most; others: the least (0: the type's size)
};

static inline void* nlmsg_data(const nlmsghdr* nlh) { return reinterpret_cast<u8*>(const_cast<nlmsghdr*>(nlh)) + NLMSG_HDRLEN; }
static inline int nlmsg_len(const nlmsghdr* nlh) { return static_cast<int>(nlh->nlmsg_len) - static_cast<int>(NLMSG_HDRLEN); }
static inline int nlmsg_msg_size(int payload) { return static_cast<int>(NLMSG_HDRLEN) + payload; }
static inline int nlmsg_total_size(int payload) { return static_cast<int>(NLMSG_ALIGN(static_cast<u32>(nlmsg_msg_size(payload)))); }
static inline nlmsghdr* nlmsg_hdr(const skbuff* skb) { return reinterpret_cast<nlmsghdr*>(skb->data); }
static inline nlattr* nlmsg_attrdata(const nlmsghdr* nlh, int hdrlen) {
    return reinterpret_cast<nlattr*>(static_cast<u8*>(nlmsg_data(nlh)) + NLMSG_ALIGN(static_cast<u32>(hdrlen)));
}
static inline int nlmsg_attrlen(const nlmsghdr* nlh, int hdrlen) {
    return nlmsg_len(nlh) - static_cast<int>(NLMSG_ALIGN(static_cast<u32>(hdrlen)));
}
static inline int nla_attr_size(int payload) { return static_cast<int>(NLA_HDRLEN) + payload; }
static inline int nla_total_size(int payload) { return static_cast<int>(NLA_ALIGN(static_cast<u32>(nla_attr_size(payload)))); }
static inline void* nla_data(const nlattr* nla) { return reinterpret_cast<u8*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN; }
static inline int nla_len(const nlattr* nla) { return nla->attr_len - static_cast<int>(NLA_HDRLEN); }
static inline int nla_type(const nlattr* nla) { return nla->attr_type & NLA_TYPE_MASK; }
static inline bool nla_ok(const nlattr* nla, int remaining) {
    return remaining >= static_cast<int>(sizeof(*nla)) && nla->attr_len >= sizeof(*nla) && nla->attr_len <= remaining;
}
static inline nlattr* nla_next(const nlattr* nla, int* remaining) {
    int totlen = static_cast<int>(NLA_ALIGN(nla->attr_len));
    *remaining -= totlen;
    return reinterpret_cast<nlattr*>(reinterpret_cast<u8*>(const_cast<nlattr*>(nla)) + totlen);
}
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, static_cast<nlattr*>(nla_data(nla)), nla_len(nla), rem)
static inline u8 nla_get_u8(const nlattr* nla) { return *static_cast<const u8*>(nla_data(nla)); }
static inline u16 nla_get_u16(const nlattr* nla) { u16 v; memcpy(&v, nla_data(nla), 2); return v; }
static inline u32 nla_get_u32(const nlattr* nla) { u32 v; memcpy(&v, nla_data(nla), 4); return v; }
static inline s32 nla_get_s32(const nlattr* nla) { return static_cast<s32>(nla_get_u32(nla)); }

// The sender's rights and the dump in progress on a socket.
struct netlink_callback {
    skbuff* skb;
    const nlmsghdr* nlh;
    int (*dump)(skbuff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    void* data;
    void* module;
    u16 family;
    u16 min_dump_alloc;
    u32 prev_seq, seq;
    long args[6];
};
struct netlink_dump_control {
    int (*dump)(skbuff* skb, netlink_callback* cb);
    int (*done)(netlink_callback* cb);
    void* data;
    void* module;
    u16 min_dump_alloc;
};

extern "C" {
// Splits an attribute stream into tb[0..maxtype]; every attribute's length
// is checked against the stream before it is read.
int nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy);
// Every attribute of the stream against the policy; left-over bytes are
// not an error.
__must_check int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy);
// The room the attributes of an n-entry policy need.
int nla_policy_len(const nla_policy* p, int n);
nlattr* nla_find(const nlattr* head, int len, int attrtype);
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize);
int nla_memcpy(void* dest, const nlattr* src, int count);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);
// Building: the underscored forms rely on the caller having checked the
// packet's room; the others give null or -EMSGSIZE without it.
nlattr* __nla_reserve(skbuff* skb, int attrtype, int attrlen);
void* __nla_reserve_nohdr(skbuff* skb, int attrlen);
nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen);
void* nla_reserve_nohdr(skbuff* skb, int attrlen);
void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
__must_check int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
__must_check int nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
__must_check int nla_append(skbuff* skb, int attrlen, const void* data);
nlattr* nla_nest_start(skbuff* skb, int attrtype);
int nla_nest_end(skbuff* skb, nlattr* start);
void nla_nest_cancel(skbuff* skb, nlattr* start);
nlmsghdr* __nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int len, int flags);
nlmsghdr* nlmsg_put(skbuff* skb, u32 portid, u32 seq, int type, int payload, int flags);
void nlmsg_end(skbuff* skb, nlmsghdr* nlh);
void nlmsg_cancel(skbuff* skb, nlmsghdr* nlh);
skbuff* nlmsg_new(size_t payload, gfp_t flags);

void netlink_ack(skbuff* in_skb, nlmsghdr* nlh, int err);
int netlink_rcv_skb(skbuff* skb, int (*cb)(skbuff*, nlmsghdr*));
int __netlink_dump_start(struct sock* ssk, skbuff* skb, const nlmsghdr* nlh, netlink_dump_control* control);
int nlmsg_notify(struct sock* sk, skbuff* skb, u32 portid, unsigned group, int report, gfp_t flags);
bool netlink_capable(const skbuff* skb, int cap);
skbuff* netlink_alloc_skb(struct sock* ssk, unsigned size, u32 dst_portid, gfp_t gfp_mask);
bool netlink_net_capable(const skbuff* skb, int cap);
int netlink_change_ngroups(struct sock* sk, unsigned groups);
// As netlink_change_ngroups; the caller holds the table grab.
int __netlink_change_ngroups(struct sock* sk, unsigned groups);
void netlink_table_grab();
void netlink_table_ungrab();
// Removes every member of a group; the caller holds the table grab.
void __netlink_clear_multicast_users(struct sock* ksk, unsigned group);
// Generic-netlink sockets being released, and their waiters.
extern atomic_t genl_sk_destructing_cnt;
extern waitqueue_head genl_sk_destructing_waitq;
}

// The first attribute of a type after a message's payload header, or null.
static inline nlattr* nlmsg_find_attr(const nlmsghdr* nlh, int hdrlen, int attrtype) {
    return nla_find(nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), attrtype);
}
static inline int nlmsg_parse(const nlmsghdr* nlh, int hdrlen, nlattr** tb, int maxtype, const nla_policy* policy) {
    if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(hdrlen))) return -EINVAL;
    return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}
static inline int nla_put_u8(skbuff* skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_u16(skbuff* skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_u32(skbuff* skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_s32(skbuff* skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_u64(skbuff* skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
static inline u64 nla_get_u64(const nlattr* nla) {
    u64 v;
    memcpy(&v, nla_data(nla), 8);
    return v;
}
static inline int nla_put_string(skbuff* skb, int type, const char* s) {
    return nla_put(skb, type, static_cast<int>(strlen(s)) + 1, s);
}
static inline int netlink_dump_start(struct sock* ssk, skbuff* skb, const nlmsghdr* nlh, netlink_dump_control* c) {
    return __netlink_dump_start(ssk, skb, nlh, c);
}
