// IPv4's offloads: receive merging decides on the IP header (same
// addresses and protocol, no options or fragments, the total length
// matching the frame) and hands the rest to the transport's offload;
// completion rewrites the aggregate's length.
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/udp.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

const ip_proto_offload* inet_offloads[MAX_INET_PROTOS];

int inet_add_offload(const ip_proto_offload* prot, unsigned char protocol) {
    const ip_proto_offload* expected = nullptr;
    return cmpxchg(&inet_offloads[protocol], expected, prot) == nullptr ? 0 : -1;
}

int inet_del_offload(const ip_proto_offload* prot, unsigned char protocol) {
    int ret = cmpxchg(&inet_offloads[protocol], prot, static_cast<const ip_proto_offload*>(nullptr)) == prot ? 0 : -1;
    synchronize_net();
    return ret;
}

namespace {

u32 load_be32(const void* p) {
    u32 v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// The transport's segments each get their own IP header: length,
// identification running on from the frame's, header sum.
skbuff* inet_gso_segment(skbuff* skb, netdev_features_t features) {
    const skbuff_shared* sh = skb_shinfo(skb);
    if (sh->gso_type & 0xe020) return ERR_PTR<skbuff>(-EINVAL);
    skb_reset_network_header(skb);
    const u32 nhoff = static_cast<u32>(skb->l3_hdr - skb->l2_hdr);
    if (skb_headlen(skb) < sizeof(iphdr)) return ERR_PTR<skbuff>(-EINVAL);
    const iphdr* iph = ip_hdr(skb);
    const u32 ihl = iph->ihl * 4u;
    if (ihl < sizeof(iphdr) || skb_headlen(skb) < ihl) return ERR_PTR<skbuff>(-EINVAL);
    u16 id = ntohs(iph->id);
    const ip_proto_offload* ops = inet_offloads[iph->protocol];
    if (!ops || !ops->gso_segment) return ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    skb_pull(skb, ihl);
    skb_reset_transport_header(skb);
    skbuff* segs = ops->gso_segment(skb, features);
    skb_push(skb, ihl);
    if (IS_ERR_OR_NULL(segs)) return segs;
    // A datagram cut into fragments: one identification, offsets running
    // on, more-fragments on all but the last. Segments of a stream each
    // get the next identification, and so do the outer headers of a
    // tunnel's segments: a header marked encapsulated is a tunnel's own
    // unless the tunnel carries IP in IP.
    const bool fragments = (sh->gso_type & SKB_GSO_UDP) && iph->protocol == IPPROTO_UDP &&
                           (!skb->encap || (sh->gso_type & (SKB_GSO_IPIP | SKB_GSO_SIT)));
    u32 offset = 0;
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        // This layer's header, as far behind the segment's MAC header as it
        // was in the frame (an inner layer leaves its own marked).
        seg->l3_hdr = static_cast<u16>(seg->l2_hdr + nhoff);
        auto* h = reinterpret_cast<iphdr*>(skb_network_header(seg));
        const u32 len = seg->len - nhoff;
        h->tot_len = htons(static_cast<u16>(len));
        if (fragments) {
            h->frag_off = htons(static_cast<u16>((offset >> 3) | (seg->q_next ? IP_MF : 0)));
            offset += len - ihl;
        } else {
            h->id = htons(id++);
        }
        ip_send_check(h);
    }
    return segs;
}

skbuff** inet_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    skbuff** pp = nullptr;
    u16 flush = 1;
    const auto* iph = reinterpret_cast<const iphdr*>(skb_gro_header(skb, sizeof(iphdr)));
    const ip_proto_offload* ops = iph ? inet_offloads[iph->protocol] : nullptr;
    // Only option-less headers merge; a bad header sum goes up alone to be
    // counted where the stack counts it.
    if (!ops || !ops->gro_receive || *reinterpret_cast<const u8*>(iph) != 0x45 || ip_fast_csum(iph, 5)) {
        cb->flush |= flush;
        return nullptr;
    }
    // Non-zero when the total length disagrees with the frame or any
    // fragment bit is set.
    const u32 idw = load_be32(&iph->id);
    flush = static_cast<u16>((load_be32(iph) ^ skb_gro_len(skb)) | (idw & ~u32(IP_DF)));
    const u16 id = static_cast<u16>(idw >> 16);
    for (skbuff* p = *head; p; p = p->q_next) {
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow) continue;
        // The held packet's header at the same place: its network header
        // mark is an inner layer's when it was merged through a tunnel.
        const auto* iph2 = reinterpret_cast<const iphdr*>(p->data + skb_gro_offset(skb));
        if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
            pcb->same_flow = 0;
            continue;
        }
        pcb->flush |= (iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) | ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF));
        pcb->flush |= flush;
        // The transport decides on identification runs.
        pcb->flush_id = static_cast<u16>((ntohs(iph2->id) + pcb->count) ^ id);
    }
    cb->flush |= flush;
    skb->l3_hdr = static_cast<u16>(skb->data - skb->head + skb_gro_offset(skb));
    skb_gro_pull(skb, sizeof(iphdr));
    // A complete sum covered the IP header too; the transport's covers
    // only what follows.
    if (cb->csum_valid) cb->csum = csum_add(cb->csum, ~csum_partial(iph, sizeof(iphdr), 0));
    skb_set_transport_header(skb, skb_gro_offset(skb));
    pp = ops->gro_receive(head, skb);
    return pp;
}

int inet_gro_complete(skbuff* skb, int nhoff) {
    auto* iph = reinterpret_cast<iphdr*>(skb->data + nhoff);
    iph->tot_len = htons(static_cast<u16>(skb->len - static_cast<u32>(nhoff)));
    ip_send_check(iph);
    const ip_proto_offload* ops = inet_offloads[iph->protocol];
    if (WARN_ON(!ops || !ops->gro_complete)) return -ENOSYS;
    return ops->gro_complete(skb, nhoff + static_cast<int>(sizeof(iphdr)));
}

// IP in IP: the inner header is cut as the outer one. Its receive merging
// is not offered: merging here looks at one IPv4 header per packet.
constinit ip_proto_offload ipip_offload = {
    .gso_segment = inet_gso_segment,
    .gro_receive = nullptr,
    .gro_complete = nullptr,
};

constinit packet_offload ip_packet_offload = {
    .type = htons(ETH_P_IP),
    .gso_segment = inet_gso_segment,
    .gro_receive = inet_gro_receive,
    .gro_complete = inet_gro_complete,
    .list = {},
};

}  // namespace

void skb_gso_charge_segments(skbuff* skb, skbuff* segs) {
    if (!skb->release_fn) return;
    int delta = -static_cast<int>(skb->mem_charge);
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        seg->owner = skb->owner;
        seg->release_fn = skb->release_fn;
        delta += static_cast<int>(seg->mem_charge);
    }
    atomic_add(delta, &skb->owner->sk_wmem_alloc);
    skb->owner = nullptr;
    skb->release_fn = nullptr;
}

void ipv4_offload_init() {
    if (udpv4_offload_init() < 0) pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
    if (tcpv4_offload_init() < 0) pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
    dev_add_offload(&ip_packet_offload);
    if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0) pr_crit("%s: Cannot add IPIP protocol offload\n", __func__);
}
