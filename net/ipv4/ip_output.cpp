// IPv4 output: local output and the device step, fragmentation of
// datagrams larger than the path's MTU, the neighbour step that puts the
// link header in front, and the identification numbers of datagrams.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inet_device.h>
#include <net/ip.h>
#include <ulvek/bug.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/random.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/in6.h>

#include "ipv4_internal.h"

namespace {

// ---- Identification numbers ----

constexpr unsigned IP_IDENTS_SZ = 2048;
struct ip_id_slot {
    atomic_t id;
    u32 stamp;
};
ip_id_slot* ip_idents;
u32 ip_idents_hashrnd;

}  // namespace

u32 ip_idents_reserve(u32 hash, int segs) {
    ip_id_slot* slot = &ip_idents[hash % IP_IDENTS_SZ];
    u32 now = static_cast<u32>(jiffies);
    u32 old = read_once(slot->stamp);
    u32 delta = 0;
    if (old != now && cmpxchg(&slot->stamp, old, now) == old)
        delta = static_cast<u32>((static_cast<u64>(prandom_u32()) * (now - old)) >> 32);
    return static_cast<u32>(atomic_add_return(segs + static_cast<int>(delta), &slot->id)) - segs;
}

u32 ip_seed_once(u32* seed) {
    if (unlikely(!read_once(*seed))) {
        u32 r;
        do get_random_bytes(&r, sizeof(r));
        while (!r);
        cmpxchg(seed, 0u, r);
    }
    return *seed;
}

void __ip_select_ident(iphdr* iph, int segs) {
    u32 hash = jhash_final(iph->daddr + 0xdeadbeef, iph->saddr + 0xdeadbeef, iph->protocol + ip_seed_once(&ip_idents_hashrnd));
    iph->id = htons(static_cast<u16>(ip_idents_reserve(hash, segs)));
}

// A datagram that may not be fragmented anywhere needs no identification
// unique among the peers' fragments: a connected socket counts its own,
// an unconnected one sends 0. The rest draw theirs from the shared table,
// `segs` of them for a datagram that is cut into segments later.
void ip_select_ident_segs(skbuff* skb, sock* sk, int segs) {
    iphdr* iph = ip_hdr(skb);
    if ((iph->frag_off & htons(IP_DF)) && !skb->allow_frag) {
        if (sk && sk->sk_daddr) {
            inet_sock* inet = inet_sk(sk);
            iph->id = htons(inet->inet_id);
            inet->inet_id = static_cast<u16>(inet->inet_id + segs);
        } else {
            iph->id = 0;
        }
        return;
    }
    __ip_select_ident(iph, segs);
}

unsigned ip_ll_reserved_space(const net_device* dev) {
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1u)) + HH_DATA_MOD;
}

void ip_copy_metadata(skbuff* to, const skbuff* from) {
    to->rx_kind = from->rx_kind;
    to->tx_priority = from->tx_priority;
    to->l3_proto = from->l3_proto;
    skb_dst_drop(to);
    skb_dst_copy(to, from);
    to->dev = from->dev;
    to->fwmark = from->fwmark;
    IPCB(to)->flags = IPCB(from)->flags;
    nf_copy_conntrack(to, from);
}

namespace {

// The neighbour step: link header from the neighbour's cache, or
// resolution through its output.
int ip_finish_output2(sock*, skbuff* skb) {
    dst* d = skb_dst(skb);
    rtable* rt = dst_rtable(d);
    net_device* dev = d->dev;
    unsigned hh_len = ip_ll_reserved_space(dev);
    if (rt->rt_type == RTN_MULTICAST) {
        IP_INC_STATS(IPSTATS_MIB_OUTMCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        IP_INC_STATS(IPSTATS_MIB_OUTBCASTPKTS);
        IP_ADD_STATS(IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
    }
    if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops_)) {
        skb = ip_skb_private(skb, hh_len);
        if (!skb) return -ENOMEM;
    }
    rcu_read_lock_bh();
    u32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    neighbour* n = __ipv4_neigh_lookup_noref(dev, nexthop);
    if (unlikely(!n)) n = __neigh_create(&arp_tbl, &nexthop, dev, false);
    if (!IS_ERR(n)) {
        if (d->pending_confirm) {
            d->pending_confirm = 0;
            neigh_confirm(n);
        }
        int res = neigh_output(n, skb);
        rcu_read_unlock_bh();
        return res;
    }
    rcu_read_unlock_bh();
    (void)net_ratelimit();
    kfree_skb(skb);
    return -EINVAL;
}

// The sending socket's own datagrams in the probe, interface and omit
// modes are sized by the device: the path's MTU is not to be trusted (or is
// being probed). A time-wait record, or a received packet's demultiplexed
// socket, is no sender.
bool sized_by_device(const skbuff* skb) {
    const struct sock* sk = skb->owner;
    if (!sk || skb->release_fn == sock_edemux || sk->sk_state == TCP_TIME_WAIT) return false;
    if (sk->sk_family != AF_INET && sk->sk_family != AF_INET6) return false;
    return inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE;
}

unsigned ip_skb_dst_mtu(const skbuff* skb) {
    const dst* d = skb_dst(skb);
    if (sized_by_device(skb)) return d->dev->mtu < IP_MAX_MTU ? d->dev->mtu : IP_MAX_MTU;
    net* ns = dev_net(d->dev);
    bool locked = dst_metric_raw(d, 1) & (1u << RTAX_MTU);
    if (ns->ipv4.sysctl_ip_fwd_use_pmtu || locked || !(IPCB(skb)->flags & IPSKB_FORWARDED)) return dst_mtu(d);
    return d->dev->mtu < IP_MAX_MTU ? d->dev->mtu : IP_MAX_MTU;
}

// A forwarded aggregate whose segments do not fit the MTU: cut into its
// segments here, each then fragmented to the MTU like any datagram.
int ip_finish_output_gso(sock* sk, skbuff* skb) {
    skbuff* segs = skb_gso_segment(skb, netif_skb_features(skb) & ~NETIF_F_GSO_MASK);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);
    int ret = 0;
    while (segs) {
        skbuff* next = segs->q_next;
        segs->q_next = nullptr;
        int err = ip_fragment(sk, segs, ip_finish_output2);
        if (err && !ret) ret = err;
        segs = next;
    }
    return ret;
}

int ip_finish_output(sock* sk, skbuff* skb) {
    // Address translation after routing may have put the packet on an
    // IPsec bundle: it goes through the transformation, never out as is.
    if (skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return skb_dst(skb)->output(sk, skb);
    }
    const unsigned mtu = ip_skb_dst_mtu(skb);
    if (skb_shinfo(skb)->gso_size) {
        // Segments of a local sender are cut to the path already.
        if (!(IPCB(skb)->flags & IPSKB_FORWARDED) || skb->l4_hdr - skb->l3_hdr + skb_gso_transport_seglen(skb) <= mtu)
            return ip_finish_output2(sk, skb);
        return ip_finish_output_gso(sk, skb);
    }
    if (skb->len > mtu) return ip_fragment(sk, skb, ip_finish_output2);
    return ip_finish_output2(sk, skb);
}

// The continuations of the output hooks: the packet's owner is the socket.
int ip_finish_output_okfn(skbuff* skb) { return ip_finish_output(skb->owner, skb); }

// A copy of a broadcast or all-hosts datagram goes to this host too, past
// the post-routing hook like the original; a failed clone is skipped.
void ip_loopback_copy(skbuff* skb) {
    skbuff* n = skb_clone(skb, GFP_ATOMIC);
    if (n) NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, n, nullptr, n->dev, dev_loopback_xmit);
}

}  // namespace

int ip_output(sock*, skbuff* skb) {
    net_device* dev = skb_dst(skb)->dev;
    IP_INC_STATS(IPSTATS_MIB_OUTPKTS);
    IP_ADD_STATS(IPSTATS_MIB_OUTOCTETS, skb->len);
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output_okfn,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_mc_output(sock* sk, skbuff* skb) {
    rtable* rt = skb_rtable(skb);
    net_device* dev = rt->d.dev;
    IP_INC_STATS(IPSTATS_MIB_OUTPKTS);
    IP_ADD_STATS(IPSTATS_MIB_OUTOCTETS, skb->len);
    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    if (rt->rt_flags & RTCF_MULTICAST) {
        // A copy for this host's own members, unless the sender turned
        // multicast loop off or this is a nested transmit.
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (sk_mc_loop(sk) && in_dev &&
            ip_check_mc_rcu(in_dev, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, ip_hdr(skb)->protocol))
            ip_loopback_copy(skb);
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST) ip_loopback_copy(skb);
    return NF_HOOK_COND(NFPROTO_IPV4, NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output_okfn,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int __ip_local_out(skbuff* skb) {
    iphdr* iph = ip_hdr(skb);
    iph->tot_len = htons(static_cast<u16>(skb->len));
    ip_send_check(iph);
    return nf_hook_thresh(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output,
                          NF_IP_PRI_FIRST);
}

int ip_local_out_sk(sock* sk, skbuff* skb) {
    int err = __ip_local_out(skb);
    if (likely(err == 1)) err = skb_dst(skb)->output(sk, skb);
    return err;
}

// Cuts a datagram into fragments of at most the MTU, copying the data:
// this kernel's buffers are linear, so there are no ready-made pieces.
int ip_fragment(sock* sk, skbuff* skb, int (*output)(sock*, skbuff*)) {
    iphdr* iph = ip_hdr(skb);
    unsigned mtu = ip_skb_dst_mtu(skb);
    if (((iph->frag_off & htons(IP_DF)) && !skb->allow_frag) ||
        (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    // Fragments carry no request for the device's sum: it is done here.
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_help(skb)) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EINVAL;
    }
    unsigned hlen = iph->ihl * 4u;
    if (mtu < hlen + 8) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    unsigned data_space = mtu - hlen;
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
    net_device* dev = skb_dst(skb)->dev;
    unsigned ll_rs = ip_ll_reserved_space(dev);
    unsigned left = skb->len - hlen;
    unsigned ptr = hlen;
    unsigned offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    bool not_last_frag = iph->frag_off & htons(IP_MF);
    int err = 0;
    while (left > 0) {
        unsigned len = left < data_space ? left : data_space;
        if (len < left) len &= ~7u;
        skbuff* skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!skb2) {
            err = -ENOMEM;
            goto fail;
        }
        ip_copy_metadata(skb2, skb);
        skb_reserve(skb2, ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->l4_hdr = static_cast<u16>(skb2->l3_hdr + hlen);
        if (skb->owner) skb_set_owner_w(skb2, skb->owner);
        memcpy(skb2->data, skb->data, hlen);
        // The payload may lie in page fragments.
        BUG_ON(skb_copy_bits(skb, static_cast<int>(ptr), skb2->data + hlen, static_cast<int>(len)));
        iphdr* iph2 = ip_hdr(skb2);
        iph2->frag_off = htons(static_cast<u16>(offset >> 3));
        // Options not copied into later fragments are dropped once the
        // first piece has gone.
        if (offset == 0) ip_options_fragment(skb);
        if (left > len || not_last_frag) iph2->frag_off |= htons(IP_MF);
        ptr += len;
        offset += len;
        iph2->tot_len = htons(static_cast<u16>(len + hlen));
        ip_send_check(iph2);
        left -= len;
        err = output(sk, skb2);
        if (err) goto fail;
        IP_INC_STATS(IPSTATS_MIB_FRAGCREATES);
    }
    consume_skb(skb);
    IP_INC_STATS(IPSTATS_MIB_FRAGOKS);
    return 0;
fail:
    kfree_skb(skb);
    IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
    return err;
}

// The socket's cached route while it is valid, else a new lookup cached in
// its place; a held reference for the caller. Only the socket's owner (or
// the softirq holding its spin lock) calls this.
unsigned char ip_sock_rt_tos(const sock* sk) {
    return static_cast<u8>((inet_sk(sk)->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

void ip_sk_flow_key(const sock* sk, ipv4_flow_key* fl) {
    *fl = {};
    const ip_options_data* opt = read_once(inet_sk(sk)->inet_opt);
    fl->daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->sk_daddr;
    fl->saddr = inet_sk(sk)->inet_saddr;
    fl->oif = sk->sk_bound_dev_if;
    fl->proto = sk->sk_protocol;
    // On-link only for SO_DONTROUTE; a transparent socket's source need
    // not be an address of this host.
    fl->tos = ip_sock_rt_tos(sk);
    fl->flags = (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
    fl->mark = sk->sk_mark;
    fl->sport = inet_sk(sk)->inet_sport;
    fl->dport = sk->sk_dport;
}

rtable* ip_sk_route(sock* sk) {
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    if (d && d->obsolete && !d->ops->check(d, 0)) {
        sk->sk_dst_cache = nullptr;
        dst_release(d);
        d = nullptr;
    }
    if (d) {
        dst_hold(d);
        return dst_rtable(d);
    }
    ipv4_flow_key fl;
    ip_sk_flow_key(sk, &fl);
    rtable* rt = ip_route_output_flow(&init_net, &fl, sk);
    if (IS_ERR(rt)) return rt;
    dst_hold(&rt->d);
    sk_setup_caps(sk, &rt->d);
    return rt;
}

void ip_sk_dst_reset(sock* sk) {
    dst* d = static_cast<dst*>(sk->sk_dst_cache);
    sk->sk_dst_cache = nullptr;
    if (d) dst_release(d);
}

namespace {

// The path-MTU mode's don't-fragment rule: always with "do"; with "want"
// unless the route's MTU is locked (the administrator fixed it, so
// nothing is to be learnt); never otherwise.
bool ip_dont_fragment(const sock* sk, const dst* d) {
    const u8 mode = inet_sk(sk)->pmtudisc;
    return mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !dst_metric_locked(d, RTAX_MTU));
}

// The socket's unicast TTL, else the route's hop limit, else the default.
u8 ip_select_ttl(const inet_sock* inet, const dst* d) {
    if (inet->uc_ttl >= 0) return static_cast<u8>(inet->uc_ttl);
    const u32 ttl = dst_metric_raw(d, RTAX_HOPLIMIT);
    return static_cast<u8>(ttl ? ttl : static_cast<u32>(sysctl_ip_default_ttl));
}

}  // namespace

// Sends a transport segment of a connected socket: the IP header in front
// of it on the socket's route, don't-fragment by the path-MTU mode.
int ip_queue_xmit(sock* sk, skbuff* skb) {
    inet_sock* inet = inet_sk(sk);
    const ip_options_data* opt = read_once(inet->inet_opt);
    rtable* rt = ip_sk_route(sk);
    // A strict source route cannot go through a gateway to its first hop.
    if (!IS_ERR(rt) && opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
        ip_rt_put(rt);
        rt = static_cast<rtable*>(ERR_PTR(-EHOSTUNREACH));
    }
    if (IS_ERR(rt)) {
        IP_INC_STATS(IPSTATS_MIB_OUTNOROUTES);
        kfree_skb(skb);
        return -EHOSTUNREACH;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->d);
    unsigned optlen = opt ? opt->opt.optlen : 0;
    auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr) + optlen));
    skb_reset_network_header(skb);
    iph->version = 4;
    iph->ihl = static_cast<u8>(5 + optlen / 4);
    iph->tos = inet->tos;
    const bool df = ip_dont_fragment(sk, &rt->d) && !skb->allow_frag;
    iph->frag_off = df ? htons(IP_DF) : 0;
    iph->ttl = ip_select_ttl(inet, &rt->d);
    iph->protocol = sk->sk_protocol;
    iph->saddr = sk->sk_rcv_saddr;
    iph->daddr = opt && opt->opt.srr ? opt->opt.faddr : sk->sk_daddr;
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (optlen) ip_options_build(skb, &opt->opt, sk->sk_daddr, iph->saddr, false);
    const int segs = skb_shinfo(skb)->gso_count;
    ip_select_ident_segs(skb, sk, segs ? segs : 1);
    skb->tx_priority = sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    // A positive status is the queue's drop or congestion notice: the
    // transport reacts to it (TCP reduces its window).
    return ip_local_out_sk(skb->owner, skb);
}


int ip_build_and_send_pkt(skbuff* skb, const sock* sk, u32 saddr, u32 daddr, const ip_options_data* opt) {
    const inet_sock* inet = inet_sk(sk);
    const dst* d = skb_dst(skb);
    const unsigned optlen = opt ? opt->opt.optlen : 0;
    auto* iph = reinterpret_cast<iphdr*>(skb_push(skb, sizeof(iphdr) + optlen));
    skb_reset_network_header(skb);
    iph->version = 4;
    iph->ihl = static_cast<u8>(5 + optlen / 4);
    iph->tos = inet->tos;
    const bool df = ip_dont_fragment(sk, d);
    iph->frag_off = df ? htons(IP_DF) : 0;
    iph->ttl = ip_select_ttl(inet, d);
    iph->daddr = opt && opt->opt.srr ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = sk->sk_protocol;
    memset(IPCB(skb), 0, sizeof(ip_control_block));
    if (optlen) ip_options_build(skb, &opt->opt, daddr, saddr, false);
    // Nothing reassembles a lone don't-fragment reply, and the sender is
    // not connected: its identification is 0.
    if (df)
        iph->id = 0;
    else
        __ip_select_ident(iph, 1);
    skb->tx_priority = sk->sk_priority;
    skb->fwmark = sk->sk_mark;
    return ip_local_out_sk(skb->owner, skb);
}

void ip_output_init() {
    ip_idents = static_cast<ip_id_slot*>(kmalloc(IP_IDENTS_SZ * sizeof(ip_id_slot), GFP_KERNEL));
    if (!ip_idents) panic("IP: failed to allocate ip_idents\n");
    prandom_bytes(ip_idents, IP_IDENTS_SZ * sizeof(ip_id_slot));
}
