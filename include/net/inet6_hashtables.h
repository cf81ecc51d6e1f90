// IPv6 TCP socks in the shared connection tables: the IPv6 module's TCP
// hashes, finds and connects its socks through these. The chains, locks
// and reference rules are IPv4's; the hash and the match read the socks'
// IPv6 addresses.
#pragma once

#include <net/inet_hashtables.h>
#include <uapi/ulvek/in6.h>

struct net;

extern "C" {
// The four-tuple hash; the local port in host order, the peer's in
// network order.
u32 inet6_ehashfn(const in6_addr* laddr, u16 lport, const in6_addr* faddr, u16 fport);

// A listener goes at the head of its listening bucket; any other sock into
// the established table, taking over the time-wait sock `tw` of the same
// four-tuple (the references `tw` lost are returned).
int __inet6_hash(struct sock* sk, inet_timewait_sock* tw);

// Lookups return a held sock (sock_gen_put or sock_put when done) or null.
// `saddr`/`sport` are the packet's source, `daddr`/`hnum` its destination
// (the port in host order for these two, network order for inet6_lookup).
struct sock* __inet6_lookup_established(net* ns, inet_hashinfo* h, const in6_addr* saddr, u16 sport,
                                        const in6_addr* daddr, u16 hnum, int dif);
struct sock* inet6_lookup_listener(net* ns, inet_hashinfo* h, const in6_addr* saddr, u16 sport,
                                   const in6_addr* daddr, u16 hnum, int dif);
struct sock* inet6_lookup(net* ns, inet_hashinfo* h, const in6_addr* saddr, u16 sport, const in6_addr* daddr,
                          u16 dport, int dif);

// Connect: the check that sk's four-tuple with local port `port` is free
// (taking over a time-wait sock TCP allows), and the port search.
int __inet6_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 port,
                              inet_timewait_sock** twp);
int inet6_hash_connect(inet_timewait_death_row* death_row, struct sock* sk);
}
