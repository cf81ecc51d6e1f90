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
