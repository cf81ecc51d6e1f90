// IPv4 routes as packets carry them: a destination entry with the route's
// type, flags, gateway and learned path MTU, and the lookups that make them.
#pragma once

#include <net/dst.h>
#include <net/flow.h>
#include <net/ip_fib.h>
#include <ulvek/err.h>
#include <ulvek/list.h>
#include <ulvek/types.h>

struct net;
struct net_device;
struct fib_nh;
struct sock;

struct ip_route_entry {
    dst d;
    int rt_genid;
    u32 rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;
    int rt_iif;
    u32 rt_gateway;  // network order
    u32 rt_pmtu;
    list_link rt_uncached;
    void* rt_uncached_list;
};
using rtable = ip_route_entry;

constexpr u32 RTCF_LOCAL = 0x80000000;
constexpr u32 RTCF_MULTICAST = 0x20000000;
constexpr u32 RTCF_BROADCAST = 0x10000000;
constexpr u32 RTCF_REDIRECTED = 0x00040000;
constexpr u32 RTCF_NOTIFY = 0x00010000;
// In a route message only: the packet was to be answered with a redirect.
constexpr u32 RTCF_DOREDIRECT = 0x01000000;

// Flow-key flags.
constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;
constexpr u8 RTO_ONLINK = 0x01;

static inline rtable* skb_rtable(const skbuff* skb) { return reinterpret_cast<rtable*>(skb_dst(skb)); }
static inline rtable* dst_rtable(dst* d) { return reinterpret_cast<rtable*>(d); }
static inline void ip_rt_put(rtable* rt) {
    if (rt) dst_release(&rt->d);
}
// The address the next hop of a packet to daddr is resolved by.
static inline u32 rt_nexthop(const rtable* rt, u32 daddr) { return rt->rt_gateway ? rt->rt_gateway : daddr; }

extern "C" {
extern dst_ops ipv4_dst_ops;
extern dst_ops ipv4_dst_blackhole_ops;
// A copy of dst_orig (whose reference it takes over) that discards every
// packet, for flows whose IPsec states are still being negotiated.
dst* ipv4_blackhole_route(net* ns, dst* dst_orig);
extern const u8 ip_tos2prio[16];

int ip_route_input_noref(skbuff* skb, u32 daddr, u32 saddr, u8 tos, net_device* dev);
rtable* __ip_route_output_key(net* ns, ipv4_flow_key* flp);
rtable* ip_route_output_flow(net* ns, ipv4_flow_key* flp, sock* sk);
void ip_rt_get_source(u8* addr, skbuff* skb, rtable* rt);
void rt_flush_dev(net_device* dev);
// The list of routes no cache holds, which rt_flush_dev moves off a
// departing device (bundle entries of IPsec join it too).
void rt_add_uncached_list(rtable* rt);
void rt_del_uncached_list(rtable* rt);
// The chain of a next hop's exception table a destination hashes to.
unsigned ip_fnhe_bucket(u32 daddr);
// Releases the routes a next hop holds when its route information goes.
void rt_nh_release(fib_nh* nh);
void ip_rt_init();
// Path MTU learned from an error about a packet we sent to daddr.
void ipv4_update_pmtu(skbuff* skb, net* ns, u32 mtu, int oif, u32 mark, u8 protocol);
// The same for an error a datagram socket's handler took: the socket's
// cached route follows what was learnt.
void ipv4_sk_update_pmtu(skbuff* skb, sock* sk, u32 mtu);
void ipv4_redirect(skbuff* skb, net* ns, int oif, u32 mark, u8 protocol);
// The same for a datagram socket's handler (a null socket: no interface,
// mark, TOS or protocol); the socket keeps a valid route.
void ipv4_sk_redirect(skbuff* skb, sock* sk);
void ip_rt_send_redirect(skbuff* skb);
int ip_error(skbuff* skb);
unsigned rt_cache_stat_read(int field);
}

static inline rtable* ip_route_output_key(net* ns, ipv4_flow_key* flp) { return ip_route_output_flow(ns, flp, nullptr); }

static inline unsigned dst_mtu(const dst* d) { return d->ops->mtu(d); }

static inline u8 ip_tos2prio_of(u8 tos) { return ip_tos2prio[(tos & 0x1E) >> 1]; }
