// Forwarding: a received datagram for another host leaves again with its
// TTL decremented, after the checks a router owes the path (TTL, strict
// source routes, don't-fragment against the MTU) and a redirect when it
// leaves through the interface it came in on.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/sock.h>
#include <ulvek/bug.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <ulvek/netdevice.h>
#include <ulvek/xfrm.h>

namespace {

int ip_forward_finish(skbuff* skb) {
    IP_INC_STATS(IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS(IPSTATS_MIB_OUTOCTETS, skb->len);
    if (IPCB(skb)->opt.optlen) ip_forward_options(skb);
    skb->tx_cpu = 0;
    return skb_dst(skb)->output(nullptr, skb);
}

}  // namespace

int ip_forward(skbuff* skb) {
    auto drop = [&]() {
        kfree_skb(skb);
        return NET_RX_DROP;
    };
    if (skb->rx_kind != PACKET_HOST) return drop();
    if (skb_warn_if_lro(skb)) return drop();
    // Claimed by a local socket before routing (its address went away):
    // not another host's packet.
    if (skb->owner) return drop();
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb)) return drop();
    if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb)) return 0;
    // A complete sum stops covering the packet once its TTL changes.
    if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
    if (ip_hdr(skb)->ttl <= 1) {
        IP_INC_STATS(IPSTATS_MIB_INHDRERRORS);
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        return drop();
    }
    if (!xfrm_route_forward(skb, 2)) return drop();
    rtable* rt = skb_rtable(skb);
    if (IPCB(skb)->opt.is_strictroute && rt->rt_uses_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        return drop();
    }
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    net_device* out = rt->d.dev;
    bool locked = dst_metric_raw(&rt->d, 1) & (1u << RTAX_MTU);
    unsigned mtu = (dev_net(out)->ipv4.sysctl_ip_fwd_use_pmtu || locked) ? dst_mtu(&rt->d)
                                                                         : (out->mtu < IP_MAX_MTU ? out->mtu : IP_MAX_MTU);
    // A merged aggregate leaves as its segments: those must fit.
    const u16 gso = skb_shinfo(skb)->gso_size;
    const u32 len = gso ? skb->l4_hdr - skb->l3_hdr + skb_gso_transport_seglen(skb) : skb->len;
    if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && !skb->allow_frag && len > mtu) {
        IP_INC_STATS(IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        return drop();
    }
    skb = ip_skb_private(skb, ip_ll_reserved_space(out) + rt->d.header_len);
    if (!skb) return NET_RX_DROP;
    iphdr* iph = ip_hdr(skb);
    ip_decrease_ttl(iph);
    if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !IPCB(skb)->opt.srr && !skb->secpath) ip_rt_send_redirect(skb);
    skb->tx_priority = ip_tos2prio_of(iph->tos);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, skb, skb->dev, out, ip_forward_finish);
}

void raw_rcv(struct sock* sk, skbuff* skb);

// Hands a router-alert packet to every raw socket on the chain for its
// protocol (and device): clones to all but the last, which takes it.
int ip_call_ra_chain(skbuff* skb) {
    const u8 protocol = ip_hdr(skb)->protocol;
    net_device* dev = skb->dev;
    struct sock* last = nullptr;
    rcu_read_lock();
    for (ip_ra_entry* ra = rcu_dereference(ip_ra_chain); ra; ra = rcu_dereference(ra->next)) {
        struct sock* sk = ra->sk;
        if (!sk || sk->sk_num != protocol || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
            continue;
        if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN)) {
            rcu_read_unlock();
            return 1;  // kept for reassembly
        }
        if (last) {
            if (skbuff* clone = skb_clone(skb, GFP_ATOMIC)) raw_rcv(last, clone);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        rcu_read_unlock();
        return 1;
    }
    rcu_read_unlock();
    return 0;
}
