// IPv6's offloads in the device layer: segmentation gives every segment its
// own payload length (and, for a datagram cut into fragments, its fragment
// offset), receive merging compares the fixed header and the extension
// headers and hands the rest to the transport's offload. IPv6 itself is a
// module; these stay in the image so that the device layer can cut and
// merge what the module and the tunnels make.
#include "ip6_offload.h"

#include <net/inet_common.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr u16 ETH_P_IPV6 = 0x86DD;
constexpr u8 IPPROTO_IPV6 = 41;

// The length of the extension header at `p` (hop-by-hop, routing or
// destination options: 8-byte units after the first 8).
u32 ext_len(const u8* p) { return (p[1] + 1u) * 8; }

// Whether the offloads step over this next header: hop-by-hop always,
// the others when their record says so.
const ip_proto_offload* offload_or_skip(u8 proto, bool* skip) {
    const ip_proto_offload* ops = rcu_dereference(inet6_offloads[proto]);
    *skip = proto == NEXTHDR_HOP || (ops && (ops->flags & INET6_PROTO_GSO_EXTHDR));
    return ops;
}

}  // namespace

// Removes the extension headers the offloads may step over from the front
// of the packet; the first next header that is not one of them.
int ipv6_gso_pull_exthdrs(skbuff* skb, int proto) {
    for (;;) {
        bool skip;
        offload_or_skip(static_cast<u8>(proto), &skip);
        if (!skip || !pskb_may_pull(skb, 8)) break;
        const u32 len = ext_len(skb->data);
        if (!pskb_may_pull(skb, len)) break;
        proto = skb->data[0];
        skb_pull(skb, len);
    }
    return proto;
}

namespace {

skbuff* ipv6_gso_segment(skbuff* skb, netdev_features_t features) {
    const skbuff_shared* sh = skb_shinfo(skb);
    if (sh->gso_type & 0xe020) return ERR_PTR<skbuff>(-EINVAL);
    skb_reset_network_header(skb);
    const u32 nhoff = static_cast<u32>(skb->l3_hdr - skb->l2_hdr);
    if (!pskb_may_pull(skb, sizeof(ipv6hdr))) return ERR_PTR<skbuff>(-EINVAL);
    const u8* const start = skb->data;
    const u8 first = reinterpret_cast<const ipv6hdr*>(start)->nexthdr;
    skb_pull(skb, sizeof(ipv6hdr));
    const int proto = ipv6_gso_pull_exthdrs(skb, first);
    const u32 hlen = static_cast<u32>(skb->data - start);
    // A datagram is cut into fragments here unless it rides in a tunnel
    // whose outer layer cuts it (a tunnel carrying IP in IP cuts its inner
    // header as its own).
    const bool fragments = proto == IPPROTO_UDP && (sh->gso_type & SKB_GSO_UDP) &&
                           (!skb->encap || (sh->gso_type & (SKB_GSO_IPIP | SKB_GSO_SIT)));
    skbuff* segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    const ip_proto_offload* ops = rcu_dereference(inet6_offloads[proto]);
    if (ops && ops->gso_segment) {
        skb_reset_transport_header(skb);
        segs = ops->gso_segment(skb, features);
    }
    skb_push(skb, hlen);
    if (IS_ERR_OR_NULL(segs)) return segs;
    u32 offset = 0;
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        seg->l3_hdr = static_cast<u16>(seg->l2_hdr + nhoff);
        auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_network_header(seg));
        const u32 payload = seg->len - nhoff - sizeof(ipv6hdr);
        ip6->payload_len = htons(static_cast<u16>(payload));
        if (fragments) {
            u8* prevhdr;
            const int unfrag = ip6_find_1stfragopt(seg, &prevhdr);
            auto* fh = reinterpret_cast<frag_hdr*>(skb_network_header(seg) + unfrag);
            fh->frag_off = htons(static_cast<u16>(offset | (seg->q_next ? 1 : 0)));
            offset += payload - sizeof(frag_hdr);
        }
    }
    return segs;
}

skbuff** ipv6_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const int off = skb_gro_offset(skb);
    const auto* ip6 = reinterpret_cast<const ipv6hdr*>(skb_gro_header(skb, sizeof(ipv6hdr)));
    if (!ip6) {
        cb->flush |= 1;
        return nullptr;
    }
    skb->l3_hdr = static_cast<u16>(skb->data - skb->head + off);
    skb_gro_pull(skb, sizeof(ipv6hdr));
    skb_set_transport_header(skb, skb_gro_offset(skb));
    // 2 when the payload length disagrees with the frame: a flush even
    // after the step below takes 1 off.
    u16 flush = static_cast<u16>(1 + (ntohs(ip6->payload_len) != skb_gro_len(skb)));
    u8 proto = ip6->nexthdr;
    const ip_proto_offload* ops = rcu_dereference(inet6_offloads[proto]);
    if (!ops || !ops->gro_receive) {
        // Step over the extension headers to the transport's record.
        for (;;) {
            bool skip;
            ops = offload_or_skip(proto, &skip);
            if (!skip) break;
            const u8* ext = skb_gro_header(skb, 8);
            if (!ext || !skb_gro_header(skb, ext_len(ext))) {
                ops = nullptr;
                break;
            }
            proto = ext[0];
            skb_gro_pull(skb, ext_len(ext));
        }
        skb_set_transport_header(skb, skb_gro_offset(skb));
        if (!ops || !ops->gro_receive) {
            cb->flush |= flush;
            return nullptr;
        }
    }
    cb->proto = proto;
    flush--;
    // The fixed header from the next-header byte on, and every extension
    // header: a held frame of the same flow has them all alike.
    const u32 nlen = static_cast<u32>(skb_gro_offset(skb) - off);
    for (skbuff* p = *head; p; p = p->q_next) {
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow) continue;
        const auto* ip62 = reinterpret_cast<const ipv6hdr*>(p->data + off);
        u32 w1, w2;
        memcpy(&w1, ip6, 4);
        memcpy(&w2, ip62, 4);
        // Version and flow label alike, outside the traffic class.
        if (((w1 ^ w2) & htonl(0xF00FFFFF)) ||
            memcmp(&ip6->nexthdr, &ip62->nexthdr, nlen - offsetof(ipv6hdr, nexthdr))) {
            pcb->same_flow = 0;
            continue;
        }
        pcb->flush |= (w1 ^ w2) & htonl(0x0FF00000) ? 1 : 0;
        pcb->flush |= flush;
        pcb->flush_id = 0;  // IPv6 has no identification to run on
    }
    cb->flush |= flush;
    // A complete sum covered the network headers too; the transport's
    // covers only what follows.
    if (cb->csum_valid) cb->csum = csum_add(cb->csum, ~csum_partial(ip6, static_cast<int>(nlen), 0));
    return ops->gro_receive(head, skb);
}

int ipv6_gro_complete(skbuff* skb, int nhoff) {
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb->data + nhoff);
    ip6->payload_len = htons(static_cast<u16>(skb->len - static_cast<u32>(nhoff) - sizeof(ipv6hdr)));
    int off = nhoff + static_cast<int>(sizeof(ipv6hdr));
    u8 proto = ip6->nexthdr;
    const ip_proto_offload* ops;
    for (;;) {
        bool skip;
        ops = offload_or_skip(proto, &skip);
        if (!skip) break;
        const u8* ext = skb->data + off;
        proto = ext[0];
        off += static_cast<int>(ext_len(ext));
    }
    if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
    return ops->gro_complete(skb, off);
}

constinit packet_offload ipv6_packet_offload = {
    .type = htons(ETH_P_IPV6),
    .gso_segment = ipv6_gso_segment,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
    .list = {},
};

// IPv6 in IPv4: the inner packet behind the outer IPv4 header.
constinit ip_proto_offload sit_offload = {
    .gso_segment = ipv6_gso_segment,
    .gro_receive = ipv6_gro_receive,
    .gro_complete = ipv6_gro_complete,
    .flags = 0,
};

// Routing and destination-options headers: nothing to cut or merge of
// their own, only to step over.
constinit ip_proto_offload rthdr_offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                       .flags = INET6_PROTO_GSO_EXTHDR};
constinit ip_proto_offload dstopt_offload = {.gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr,
                                        .flags = INET6_PROTO_GSO_EXTHDR};

}  // namespace

int ipv6_exthdrs_offload_init() {
    int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
    if (ret) return ret;
    ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
    if (ret) inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
    return ret;
}

namespace {

// After IPv4's (both at this level, IPv4's files link first).
int __init ipv6_offload_init() {
    if (tcpv6_offload_init() < 0) pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (udp_offload_init() < 0) pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0) pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
    dev_add_offload(&ipv6_packet_offload);
    if (inet_add_offload(&sit_offload, IPPROTO_IPV6) < 0) pr_crit("%s: Cannot add SIT protocol offload\n", __func__);
    return 0;
}
fs_initcall(ipv6_offload_init);

}  // namespace
