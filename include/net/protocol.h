// The transport protocols' offloads under IPv4: segmentation on transmit
// and receive merging, found by IP protocol number.
#pragma once

#include <net/ip.h>
#include <ulvek/netdevice.h>

struct ip_proto_offload {
    skbuff* (*gso_segment)(skbuff* skb, netdev_features_t features);
    skbuff** (*gro_receive)(skbuff** head, skbuff* skb);
    int (*gro_complete)(skbuff* skb, int thoff);
    unsigned flags;  // INET6_PROTO_GSO_EXTHDR: an IPv6 extension header the offloads step over
};
constexpr unsigned INET6_PROTO_GSO_EXTHDR = 0x1;

extern "C" {
extern const ip_proto_offload* inet_offloads[MAX_INET_PROTOS];
__must_check int inet_add_offload(const ip_proto_offload* prot, unsigned char protocol);
int inet_del_offload(const ip_proto_offload* prot, unsigned char protocol);
// IPv4's own record in the device layer's offload registry, and TCP's
// under it; called once at start-up.
void ipv4_offload_init();
int tcpv4_offload_init();
// The segments made of a sender's frame carry its charge each, so its
// queued bytes shrink as they leave; the frame itself then owes nothing.
void skb_gso_charge_segments(skbuff* skb, skbuff* segs);

// TCP's offloads, shared by both families: each family checks the segment
// against its own pseudo header and cuts with its own.
bool tcp_gro_checksum_ok(skbuff* skb, __wsum pseudo);
skbuff** tcp_gro_receive(skbuff** head, skbuff* skb);
int tcp_gro_complete(skbuff* skb);
skbuff* tcp_gso_segment(skbuff* skb, netdev_features_t features, __wsum (*pseudo)(const skbuff* seg, u32 len));
}
