// Routing netlink: the handler table by family and message type, replies
// and notifications on the namespace's route-netlink socket.
#pragma once

#include <net/netlink.h>
#include <uapi/ulvek/rtnetlink.h>

struct net;

using rtnl_doit_func = int (*)(skbuff* skb, nlmsghdr* nlh);
using rtnl_dumpit_func = int (*)(skbuff* skb, netlink_callback* cb);
using rtnl_calcit_func = u16 (*)(skbuff* skb, nlmsghdr* nlh);

constexpr int RTNL_FAMILY_MAX = 129;

struct dst;

// The cache-information attribute of a route message.
struct rta_cacheinfo {
    u32 rta_clntref;
    u32 rta_lastuse;
    s32 rta_expires;
    u32 rta_error;
    u32 rta_used;
    u32 rta_id;
    u32 rta_ts;
    u32 rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);

extern "C" {
__must_check int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                                 rtnl_calcit_func calcit);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);
int rtnl_unicast(skbuff* skb, net* ns, u32 portid);
void rtnl_notify(skbuff* skb, net* ns, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags);
void rtnl_set_sk_err(net* ns, u32 group, int error);
int rtnetlink_send(skbuff* skb, net* ns, u32 pid, unsigned group, int echo);
void rtnetlink_init();
// Route-message attribute writers: the metrics nest (16 values, metric i+1
// at index i) and the cache information of a route entry.
int rtnetlink_put_metrics(skbuff* skb, const u32* metrics);
int rtnl_put_cacheinfo(skbuff* skb, dst* d, u32 id, long expires, u32 error);
}

struct net_device;
struct nla_policy;

// A link kind: a software interface type that user space creates by name.
struct rtnl_link_ops {
    list_link list;
    const char* kind;
    size_t priv_size;
    void (*setup)(net_device* dev);
    int maxtype;  // of the kind's data (IFLA_INFO_DATA)
    const nla_policy* policy;
    int (*validate)(nlattr** tb, nlattr** data);
    int (*newlink)(net* src_net, net_device* dev, nlattr** tb, nlattr** data);
    int (*changelink)(net_device* dev, nlattr** tb, nlattr** data);
    void (*dellink)(net_device* dev, list_link* head);
    size_t (*get_size)(const net_device* dev);
    int (*fill_info)(skbuff* skb, const net_device* dev);
    size_t (*get_xstats_size)(const net_device* dev);
    int (*fill_xstats)(skbuff* skb, const net_device* dev);
    unsigned (*get_num_tx_queues)();
    unsigned (*get_num_rx_queues)();
    // Devices enslaved to a device of this kind.
    int slave_maxtype;
    const nla_policy* slave_policy;
    int (*slave_validate)(nlattr** tb, nlattr** data);
    int (*slave_changelink)(net_device* dev, net_device* slave_dev, nlattr** tb, nlattr** data);
    size_t (*get_slave_size)(const net_device* dev, const net_device* slave_dev);
    int (*fill_slave_info)(skbuff* skb, const net_device* dev, const net_device* slave_dev);
    net* (*get_link_net)(const net_device* dev);
};

// Link-kind attributes (nested in IFLA_LINKINFO).
enum : int {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_XSTATS,
    IFLA_INFO_SLAVE_KIND,
    IFLA_INFO_SLAVE_DATA,
    IFLA_INFO_MAX = IFLA_INFO_SLAVE_DATA,
};

extern "C" {
int __rtnl_link_register(rtnl_link_ops* ops);
int rtnl_link_register(rtnl_link_ops* ops);
void __rtnl_link_unregister(rtnl_link_ops* ops);
void rtnl_link_unregister(rtnl_link_ops* ops);
const rtnl_link_ops* rtnl_link_ops_get(const char* kind);
net_device* rtnl_create_link(net* ns, const char* ifname, u8 name_assign_type, const rtnl_link_ops* ops,
                             nlattr** tb);
int rtnl_configure_link(net_device* dev, const struct ifinfomsg* ifm);
// A link attribute stream parsed with the link policy (types 0 to IFLA_MAX).
int rtnl_nla_parse_ifla(nlattr** tb, const nlattr* head, int len);
// The destination namespace a link request names, or src_net.
net* rtnl_link_get_net(net* src_net, nlattr** tb);
}

// Per-family data of a link, nested by family number in IFLA_AF_SPEC.
struct rtnl_af_ops {
    list_link list;
    int family;
    // 0, or -ENODATA when the family has nothing to say of the device.
    int (*fill_link_af)(skbuff* skb, const net_device* dev);
    size_t (*get_link_af_size)(const net_device* dev);
    int (*validate_link_af)(const net_device* dev, const nlattr* attr);
    int (*set_link_af)(net_device* dev, const nlattr* attr);
};

extern "C" {
void rtnl_af_register(rtnl_af_ops* ops);
void __rtnl_af_unregister(rtnl_af_ops* ops);
void rtnl_af_unregister(rtnl_af_ops* ops);
}

// The IPv4 per-link data: the device's settings, value n at index n - 1.
enum : int { IFLA_INET_UNSPEC, IFLA_INET_CONF, IFLA_INET_MAX = IFLA_INET_CONF };
