// UDP over IPv6: the pseudo-header sum, the receive-side check and the
// send-side checksum, for the IPv6 module's UDP and for tunnels.
#include <asm/checksum.h>
#include <net/dst.h>
#include <net/inet_common.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <ulvek/bug.h>
#include <ulvek/byteorder.h>
#include <ulvek/export.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>

__wsum ip6_pseudo_sum(const in6_addr* saddr, const in6_addr* daddr, u32 len, u8 proto) {
    const u32 tail[2] = {htonl(len), htonl(proto)};
    __wsum sum = csum_partial(saddr, sizeof(*saddr), 0);
    sum = csum_partial(daddr, sizeof(*daddr), sum);
    return csum_partial(tail, sizeof(tail), sum);
}

int udp6_csum_init(skbuff* skb, udphdr* uh, int proto) {
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
    if (proto == IPPROTO_UDPLITE) {
        if (uh->check == 0) {
            pr_debug("udplite: zeroed checksum field\n");
            return 1;
        }
        if (udplite_checksum_init(skb, uh)) return 1;
    }
    // Zero is let through: the receiving socket decides whether it may.
    if (uh->check == 0) return 0;
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
        // One level of the device's verification is this header's.
        if (skb->sum_depth)
            skb->sum_depth--;
        else
            skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL && skb->sum_start >= skb->l4_hdr &&
        skb->sum_start < static_cast<u32>(skb->tail - skb->head))
        return 0;
    const auto* ip6 = reinterpret_cast<const ipv6hdr*>(skb_network_header(skb));
    const __wsum pseudo = ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb->len, static_cast<u8>(proto));
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    if (skb->sum_failed) return 1;
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum = pseudo;
    // Short datagrams now; longer ones as they are copied to the reader.
    if (skb->len <= UDP_CSUM_EARLY_MAX) return udp_lib_checksum_complete(skb) ? 1 : 0;
    return 0;
}

void udp6_set_csum(bool nocheck, skbuff* skb, const in6_addr* saddr, const in6_addr* daddr, int len) {
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const __wsum pseudo = ip6_pseudo_sum(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP);
    const dst* d = skb_dst(skb);
    if (nocheck) {
        uh->check = 0;
        return;
    }
    if (skb_shinfo(skb)->gso_size) {
        uh->check = static_cast<u16>(~csum_fold(pseudo));
        return;
    }
    BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
    const bool device = d && d->dev && (d->dev->features & NETIF_F_IPV6_CSUM);
    udp_finish_csum(skb, uh, pseudo, static_cast<u32>(len), device);
}

EXPORT_SYMBOL(ip6_pseudo_sum);
EXPORT_SYMBOL(udp6_csum_init);
EXPORT_SYMBOL(udp6_set_csum);
