// IPv4's entry in the netfilter family table: checksum helpers for
// filtering modules, routing for them, and the rerouting of local output
// that a module (or a queue's user-space program) changed: addresses,
// mark or type of service decide the route, so a changed packet is routed
// again.
#include <net/dst.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter_ipv4.h>
#include <net/route.h>
#include <net/sock.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/netdevice.h>
#include <ulvek/xfrm.h>
#include <uapi/ulvek/in.h>

namespace {

// What routed a queued local-output packet, to see whether it changed.
struct ip_rt_info {
    u32 daddr;
    u32 saddr;
    u8 tos;
    u32 mark;
};
static_assert(sizeof(ip_rt_info) == 16);

net* skb_net(const skbuff* skb) {
    if (skb->dev) return dev_net(skb->dev);
    if (dst* d = skb_dst(skb)) return dev_net(d->dev);
    return &init_net;
}

__wsum pseudo_sum(const iphdr* iph, u32 len, u8 proto) {
    u32 s[3] = {iph->saddr, iph->daddr, htonl((static_cast<u32>(proto) << 16) | len)};
    return csum_partial(s, sizeof(s), 0);
}

}  // namespace

int ip_route_me_harder(skbuff* skb, unsigned addr_type) {
    const iphdr* iph = ip_hdr(skb);
    net* ns = skb_net(skb);
    struct sock* sk = skb->owner;
    u8 flags = 0;
    if (sk && (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl)) flags |= FLOWI_FLAG_ANYSRC;
    if (addr_type == RTN_UNSPEC) addr_type = inet_addr_type(ns, iph->saddr);
    ipv4_flow_key fl = {};
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl.saddr = iph->saddr;
        flags |= FLOWI_FLAG_ANYSRC;
    }
    fl.daddr = iph->daddr;
    fl.tos = iph->tos & 0x1e;
    fl.oif = sk ? sk->sk_bound_dev_if : 0;
    fl.mark = skb->fwmark;
    fl.flags = flags;
    fl.iif = 1;
    rtable* rt = ip_route_output_flow(ns, &fl, sk);
    if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->d);
    if (rt->d.error) return rt->d.error;
    // The changed packet's own selectors (protocol, ports) choose its
    // output policy, unless it already went through a transformation.
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)) {
        flow_desc xfl;
        if (__xfrm_decode_session(skb, &xfl, AF_INET, 0) == 0) {
            dst* orig = skb_dst(skb);
            skb->route = 0;
            dst* d = xfrm_lookup(ns, orig, &xfl, sk, 0);
            if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
            skb_dst_set(skb, d);
        }
    }
    net_device* dev = skb_dst(skb)->dev;
    unsigned hh_len = dev->hard_header_len;
    if (skb_headroom(skb) < hh_len) {
        unsigned grow = (hh_len - skb_headroom(skb) + 15) & ~15u;
        if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL(ip_route_me_harder);

namespace {

void nf_ip_saveroute(const skbuff* skb, nf_queue_entry* entry) {
    if (entry->hook != NF_INET_LOCAL_OUT) return;
    auto* rt_info = static_cast<ip_rt_info*>(nf_queue_entry_reroute(entry));
    const iphdr* iph = ip_hdr(skb);
    rt_info->tos = iph->tos;
    rt_info->daddr = iph->daddr;
    rt_info->saddr = iph->saddr;
    rt_info->mark = skb->fwmark;
}

int nf_ip_reroute(skbuff* skb, const nf_queue_entry* entry) {
    if (entry->hook != NF_INET_LOCAL_OUT) return 0;
    const auto* rt_info = static_cast<const ip_rt_info*>(nf_queue_entry_reroute(entry));
    const iphdr* iph = ip_hdr(skb);
    if (iph->tos != rt_info->tos || iph->daddr != rt_info->daddr || iph->saddr != rt_info->saddr ||
        skb->fwmark != rt_info->mark)
        return ip_route_me_harder(skb, RTN_UNSPEC);
    return 0;
}

int nf_ip_route(net* ns, dst** out, void* flow_key, bool) {
    rtable* rt = ip_route_output_key(ns, static_cast<ipv4_flow_key*>(flow_key));
    if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
    *out = &rt->d;
    return 0;
}

}  // namespace

u16 nf_ip_checksum(skbuff* skb, unsigned hook, unsigned dataoff, u8 protocol) {
    const iphdr* iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
    case CHECKSUM_PARTIAL: return 0;
    case CHECKSUM_COMPLETE:
        // A device's sum is trusted only where it is the receiving device's.
        if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN) return 0;
        if ((protocol == 0 && !csum_fold(skb->csum)) ||
            !csum_fold(csum_add(pseudo_sum(iph, skb->len - dataoff, protocol), skb->csum))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        break;
    default: break;
    }
    skb->csum = protocol == 0 ? 0 : pseudo_sum(iph, skb->len - dataoff, protocol);
    return __skb_checksum_complete(skb);
}
EXPORT_SYMBOL(nf_ip_checksum);

u16 nf_ip_checksum_partial(skbuff* skb, unsigned hook, unsigned dataoff, unsigned len, u8 protocol) {
    switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
    case CHECKSUM_PARTIAL: return 0;
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff) return nf_ip_checksum(skb, hook, dataoff, protocol);
        break;
    default: break;
    }
    skb->csum = pseudo_sum(ip_hdr(skb), skb->len - dataoff, protocol);
    skb->ip_summed = CHECKSUM_NONE;
    return __skb_checksum_complete_head(skb, dataoff + len);
}
EXPORT_SYMBOL(nf_ip_checksum_partial);

namespace {

constexpr nf_family_info nf_ip_afinfo = {
    .family = NFPROTO_IPV4,
    .checksum = nf_ip_checksum,
    .checksum_partial = nf_ip_checksum_partial,
    .route = nf_ip_route,
    .saveroute = nf_ip_saveroute,
    .reroute = nf_ip_reroute,
    .route_key_size = sizeof(ip_rt_info),
};

int ipv4_netfilter_init() { return nf_register_afinfo(&nf_ip_afinfo); }

}  // namespace

void ipv4_netfilter_fini() { nf_unregister_afinfo(&nf_ip_afinfo); }

device_initcall(ipv4_netfilter_init);
