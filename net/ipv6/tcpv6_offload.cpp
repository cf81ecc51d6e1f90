// TCP's offloads over IPv6: the shared ones with the IPv6 pseudo header.
#include "ip6_offload.h"

#include <net/inet_common.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/tcp.h>

namespace {

const ipv6hdr* ip6_of(const skbuff* skb) { return reinterpret_cast<const ipv6hdr*>(skb_network_header(skb)); }

skbuff** tcp6_gro_receive(skbuff** head, skbuff* skb) {
    const ipv6hdr* ip6 = ip6_of(skb);
    if (!NAPI_GRO_CB(skb)->flush &&
        !tcp_gro_checksum_ok(skb, ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb_gro_len(skb), IPPROTO_TCP))) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(skbuff* skb, int thoff) {
    const ipv6hdr* ip6 = ip6_of(skb);
    tcp_hdr(skb)->check = static_cast<u16>(
        ~csum_fold(ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb->len - static_cast<u32>(thoff), IPPROTO_TCP)));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
    return tcp_gro_complete(skb);
}

__wsum tcp6_segment_pseudo(const skbuff* seg, u32 len) {
    const ipv6hdr* ip6 = ip6_of(seg);
    return ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, len, IPPROTO_TCP);
}

skbuff* tcp6_gso_segment(skbuff* skb, netdev_features_t features) {
    return tcp_gso_segment(skb, features, tcp6_segment_pseudo);
}

constinit ip_proto_offload tcpv6_offload = {
    .gso_segment = tcp6_gso_segment,
    .gro_receive = tcp6_gro_receive,
    .gro_complete = tcp6_gro_complete,
    .flags = 0,
};

}  // namespace

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }
