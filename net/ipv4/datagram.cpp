// What the IPv4 datagram sockets share: connect (the route to the peer,
// which the socket keeps), the socket's cached route, and its re-routing
// when the owner releases the socket and the route went stale.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/ulvek/in.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>

#include "ipv4_internal.h"

rtable* sk_dst_check_rt(struct sock* sk) {
    dst* d = sk_dst_check(sk, 0);
    return d ? container_of(d, rtable, d) : nullptr;
}

void sk_dst_set_rt(struct sock* sk, rtable* rt) {
    spin_lock_bh(&sk->sk_dst_lock);
    auto* old = static_cast<rtable*>(sk->sk_dst_cache);
    sk->sk_dst_cache = rt;
    spin_unlock_bh(&sk->sk_dst_lock);
    ip_rt_put(old);
}

void sk_dst_reset(struct sock* sk) { sk_dst_set_rt(sk, nullptr); }

namespace {

// The route a connected socket uses for its peer, in the socket's flow.
rtable* ip_route_connect(struct sock* sk, ipv4_flow_key* fl, u32 daddr, u16 dport) {
    inet_sock* inet = inet_sk(sk);
    *fl = {};
    fl->oif = sk->sk_bound_dev_if;
    fl->mark = sk->sk_mark;
    fl->tos = ip_sock_rt_tos(sk);
    fl->proto = sk->sk_protocol;
    fl->flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
    fl->daddr = daddr;
    fl->saddr = inet->inet_saddr;
    fl->sport = inet->inet_sport;
    fl->dport = dport;
    if (ipv4_is_multicast(daddr)) {
        if (!fl->oif) fl->oif = inet->mc_index;
        if (!fl->saddr) fl->saddr = inet->mc_addr;
    }
    return ip_route_output_flow(&init_net, fl, sk);
}

}  // namespace

int ip4_datagram_connect(struct sock* sk, sockaddr* uaddr, int addr_len) {
    if (addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
    auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
    if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
    sk_dst_reset(sk);
    lock_sock(sk);
    inet_sock* inet = inet_sk(sk);
    ipv4_flow_key fl;
    rtable* rt = ip_route_connect(sk, &fl, usin->sin_addr.s_addr, usin->sin_port);
    int err = 0;
    if (IS_ERR(rt)) {
        err = static_cast<int>(PTR_ERR(rt));
        if (err == -ENETUNREACH) IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        err = -EACCES;
        goto out;
    }
    if (!inet->inet_saddr) inet->inet_saddr = fl.saddr;
    if (!sk->sk_rcv_saddr) {
        sk->sk_rcv_saddr = fl.saddr;
        if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    sk->sk_daddr = fl.daddr;
    sk->sk_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_txhash = jhash_3words(inet->inet_saddr, sk->sk_daddr,
                                 (static_cast<u32>(inet->inet_sport) << 16) | sk->sk_dport, 0);
    inet->inet_id = static_cast<u16>(jiffies);
    sk_dst_set_rt(sk, rt);
out:
    release_sock(sk);
    return err;
}

void ip4_datagram_release_cb(struct sock* sk) {
    auto* rt = static_cast<rtable*>(read_once(sk->sk_dst_cache));
    if (!rt || !rt->d.obsolete || rt->d.ops->check(&rt->d, 0)) return;
    // The socket's own flow: a source route's first hop, any source for
    // transparent and header-including sockets.
    ipv4_flow_key fl;
    ip_sk_flow_key(sk, &fl);
    rtable* nrt = ip_route_output_flow(&init_net, &fl, sk);
    sk_dst_set_rt(sk, IS_ERR(nrt) ? nullptr : nrt);
}
