// UDP's offloads over IPv6: a large datagram handed to a device that cannot
// fragment it becomes IPv6 fragments here (a fragment header put in behind
// the unfragmentable headers), a tunnel's aggregate is cut by the shared
// tunnel segmenter, and received datagrams go to the tunnels' merging.
#include "ip6_offload.h"

#include <net/inet_common.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

namespace {

const ipv6hdr* ip6_of(const skbuff* skb) { return reinterpret_cast<const ipv6hdr*>(skb_network_header(skb)); }

// A fragment header behind the unfragmentable headers, which move 8 bytes
// to the front to make room; the UDP header and data stay where they are.
int insert_fragment_header(skbuff* skb) {
    const u32 mac_to_data = static_cast<u32>(skb->data - skb_mac_header(skb));
    if (skb_headroom(skb) < mac_to_data + sizeof(frag_hdr) &&
        pskb_expand_head(skb, sizeof(frag_hdr), 0, GFP_ATOMIC))
        return -EINVAL;
    u8* prevhdr;
    const int unfrag = ip6_find_1stfragopt(skb, &prevhdr);
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    u8* mac = skb_mac_header(skb);
    const u32 moved = static_cast<u32>(skb_network_header(skb) + unfrag - mac);
    memmove(mac - sizeof(frag_hdr), mac, moved);
    skb->l2_hdr = static_cast<u16>(skb->l2_hdr - sizeof(frag_hdr));
    skb->l3_hdr = static_cast<u16>(skb->l3_hdr - sizeof(frag_hdr));
    auto* fh = reinterpret_cast<frag_hdr*>(skb_network_header(skb) + unfrag);
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    if (!skb_shinfo(skb)->v6_frag_id) ipv6_proxy_select_ident(skb);
    fh->identification = skb_shinfo(skb)->v6_frag_id;
    return 0;
}

skbuff* udp6_ufo_fragment(skbuff* skb, netdev_features_t features) {
    skbuff_shared* sh = skb_shinfo(skb);
    const u32 mss = sh->gso_size;
    if (skb->len <= mss) return ERR_PTR<skbuff>(-EINVAL);
    const netdev_features_t need = static_cast<netdev_features_t>(sh->gso_type) << 16;
    if ((features & (need | NETIF_F_GSO_ROBUST)) == (need | NETIF_F_GSO_ROBUST)) {
        // The device fragments it: the count is owed, and the identifier
        // its fragments share.
        if (!(sh->gso_type & SKB_GSO_UDP) || (sh->gso_type & 0xE039)) return ERR_PTR<skbuff>(-EINVAL);
        sh->gso_count = static_cast<u16>((skb->len + mss - 1) / mss);
        if (!sh->v6_frag_id) ipv6_proxy_select_ident(skb);
        return nullptr;
    }
    if (skb->encap && (sh->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, true);
    if (!pskb_may_pull(skb, sizeof(udphdr))) return ERR_PTR<skbuff>(-EINVAL);
    // Fragments carry their offset in units of 8 bytes, and only a
    // datagram is cut into them (as under IPv4).
    if (mss % 8 || !(sh->gso_type & SKB_GSO_UDP)) return ERR_PTR<skbuff>(-EINVAL);
    auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
    const ipv6hdr* ip6 = ip6_of(skb);
    uh->check = 0;
    // The sum runs over the whole datagram, its pages included.
    const __wsum pseudo = ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb->len, IPPROTO_UDP);
    const u16 sum = csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), pseudo));
    uh->check = sum ? sum : 0xffff;
    skb->ip_summed = CHECKSUM_NONE;
    if (insert_fragment_header(skb)) return ERR_PTR<skbuff>(-EINVAL);
    skbuff* segs = skb_segment(skb);
    if (IS_ERR(segs)) return segs;
    skb_gso_charge_segments(skb, segs);
    return segs;
}

skbuff** udp6_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    auto* uh = reinterpret_cast<udphdr*>(skb_gro_header(skb, sizeof(udphdr)));
    if (!uh) {
        cb->flush = 1;
        return nullptr;
    }
    if (!cb->flush && uh->check) {
        const ipv6hdr* ip6 = ip6_of(skb);
        if (!udp_gro_checksum_ok(skb, ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb_gro_len(skb), IPPROTO_UDP)))
            return nullptr;
    }
    cb->is_ipv6 = 1;
    return udp_gro_receive(head, skb, uh);
}

int udp6_gro_complete(skbuff* skb, int nhoff) {
    auto* uh = reinterpret_cast<udphdr*>(skb->data + nhoff);
    if (uh->check) {
        const ipv6hdr* ip6 = ip6_of(skb);
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
        const u32 len = skb->len - static_cast<u32>(nhoff);
        uh->check = static_cast<u16>(~csum_fold(ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, len, IPPROTO_UDP)));
    } else {
        skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
    }
    return udp_gro_complete(skb, nhoff);
}

constinit ip_proto_offload udpv6_offload = {
    .gso_segment = udp6_ufo_fragment,
    .gro_receive = udp6_gro_receive,
    .gro_complete = udp6_gro_complete,
    .flags = 0,
};

}  // namespace

int udp_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }
