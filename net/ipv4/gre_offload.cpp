// GRE's offloads under IPv4 (the tunnel devices themselves are modules):
// an aggregate inside GRE is cut by its inner packet's segmenter with the
// outer headers and the GRE header, summed when the tunnel sums, repeated
// on every segment; received GRE packets of one tunnel (same flags, type
// and key) merge by their inner protocol's receive merging.
#include <asm/checksum.h>
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

namespace {

constexpr int IPPROTO_GRE = 47;

// The base header; checksum (with 16 reserved bits), key and sequence
// number follow in this order, 4 bytes each, when their flags say so.
struct gre_base_hdr {
    u16 flags;
    u16 protocol;
};
static_assert(sizeof(gre_base_hdr) == 4);
constexpr u16 GRE_CSUM = 0x8000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000;

u32 gre_hdr_len(u16 flags) {
    return 4 + ((flags & htons(GRE_CSUM)) ? 4 : 0) + ((flags & htons(GRE_KEY)) ? 4 : 0) +
           ((flags & htons(GRE_SEQ)) ? 4 : 0);
}

constexpr u16 GRE_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                              SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP;

skbuff* gre_gso_segment(skbuff* skb, netdev_features_t features) {
    if (skb_shinfo(skb)->gso_type & ~GRE_GSO_TYPES) return ERR_PTR<skbuff>(-EINVAL);
    if (!skb->encap) return ERR_PTR<skbuff>(-EINVAL);
    if (!pskb_may_pull(skb, sizeof(gre_base_hdr))) return ERR_PTR<skbuff>(-EINVAL);
    // The GRE header runs from the transport header to the inner packet.
    const int ghl = skb->inner_l2 - skb->l4_hdr;
    if (ghl < static_cast<int>(sizeof(gre_base_hdr)) || !pskb_may_pull(skb, static_cast<u32>(ghl)))
        return ERR_PTR<skbuff>(-EINVAL);
    const auto* greh = reinterpret_cast<const gre_base_hdr*>(skb_transport_header(skb));
    const bool csum = greh->flags & htons(GRE_CSUM);
    if (csum) skb->encap_sum_hdr = 1;
    const u16 mac_off = skb->l2_hdr, net_off = skb->l3_hdr, saved_l2_len = skb->l2_len;
    const u16 protocol = skb->l3_proto;
    // Outer headers from the MAC header to the inner packet, of which the
    // last ghl bytes are GRE's.
    const u32 outer_hlen = skb->inner_l2 - skb->l2_hdr;
    const u32 gre_at = outer_hlen - static_cast<u32>(ghl);

    // The inner packet becomes the packet.
    skb->l3_proto = greh->protocol;
    skb->encap = 0;
    skb_pull(skb, static_cast<u32>(ghl));
    skb_reset_mac_header(skb);
    skb->l3_hdr = skb->inner_l3;
    skb->l2_len = static_cast<u16>(skb->inner_l3 - skb->inner_l2);

    skbuff* segs = skb_gso_segment(skb, features & (skb->dev ? skb->dev->hw_enc_features : 0));
    // A GRE sum covers the inner packet, whose own sum must then be final.
    for (skbuff* seg = IS_ERR(segs) ? nullptr : segs; seg; seg = seg->q_next) {
        int err = skb_headroom(seg) < outer_hlen ? -EINVAL : 0;
        if (!err && csum && seg->ip_summed == CHECKSUM_PARTIAL) err = skb_checksum_help(seg);
        if (err) {
            kfree_skb_list(segs);
            segs = ERR_PTR<skbuff>(err);
            break;
        }
    }
    // The aggregate as it came, whatever the outcome.
    skb_push(skb, static_cast<u32>(ghl));
    skb_reset_transport_header(skb);
    skb->l3_proto = protocol;
    skb->encap = 1;
    skb->l2_hdr = mac_off;
    skb->l3_hdr = net_off;
    skb->l2_len = saved_l2_len;
    if (IS_ERR_OR_NULL(segs)) return segs;
    const u8* outer = skb->head + mac_off;
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        // A device that sums inner packets finds them here.
        seg->encap = 1;
        seg->inner_l2 = seg->l2_hdr;
        seg->inner_l3 = seg->l3_hdr;
        seg->inner_l4 = seg->l4_hdr;
        memcpy(skb_push(seg, outer_hlen), outer, outer_hlen);
        skb_reset_mac_header(seg);
        seg->l3_hdr = static_cast<u16>(seg->l2_hdr + (net_off - mac_off));
        seg->l4_hdr = static_cast<u16>(seg->l2_hdr + gre_at);
        seg->l2_len = saved_l2_len;
        seg->l3_proto = protocol;
        if (csum) {
            u8* sum = skb_transport_header(seg) + sizeof(gre_base_hdr);
            memset(sum, 0, 2);
            const int from = static_cast<int>(seg->l4_hdr - (seg->data - seg->head));
            const u16 check = csum_fold(skb_checksum(seg, from, static_cast<int>(seg->len) - from, 0));
            memcpy(sum, &check, 2);
            seg->ip_summed = CHECKSUM_NONE;
        }
    }
    return segs;
}

skbuff** gre_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    skbuff** pp = nullptr;
    u16 flush = 1;
    const auto* greh = reinterpret_cast<const gre_base_hdr*>(skb_gro_header(skb, sizeof(gre_base_hdr)));
    // Sequence numbers and source routes are never merged over, nor is an
    // unknown version.
    if (!greh || (greh->flags & ~htons(GRE_KEY | GRE_CSUM))) {
        cb->flush |= flush;
        return nullptr;
    }
    const u16 flags = greh->flags, type = greh->protocol;
    const unsigned off = static_cast<unsigned>(skb_gro_offset(skb));
    rcu_read_lock();
    packet_offload* ptype = gro_find_receive_by_type(type);
    const u32 grehlen = gre_hdr_len(flags);
    if (ptype && skb_gro_header(skb, grehlen)) {
        if ((flags & htons(GRE_CSUM)) && !cb->flush) {
            // Known good through the device (checked, or its complete sum
            // over the packet folds to nothing), or summed here; the sum
            // left then covers what follows for the inner layers.
            if (cb->csum_cnt) {
                cb->csum_cnt--;
            } else if (!(cb->csum_valid && !csum_fold(cb->csum))) {
                cb->csum = 0;
                if (__skb_gro_checksum_complete(skb)) {
                    skb->sum_failed = 1;
                    goto out_unlock;
                }
            }
        }
        flush = 0;
        for (skbuff* p = *head; p; p = p->q_next) {
            if (!NAPI_GRO_CB(p)->same_flow) continue;
            const auto* greh2 = reinterpret_cast<const gre_base_hdr*>(p->data + off);
            if (greh2->flags != flags || greh2->protocol != type) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            // The key sits behind the checksum section when there is one.
            if (flags & htons(GRE_KEY)) {
                const u32 key_at = off + sizeof(gre_base_hdr) + ((flags & htons(GRE_CSUM)) ? 4 : 0);
                if (memcmp(p->data + key_at, skb->data + key_at, 4)) NAPI_GRO_CB(p)->same_flow = 0;
            }
        }
        const u8* hdr = skb->data + off;
        skb_gro_pull(skb, grehlen);
        if (cb->csum_valid) cb->csum = csum_add(cb->csum, ~csum_partial(hdr, static_cast<int>(grehlen), 0));
        pp = ptype->gro_receive(head, skb);
    }
out_unlock:
    rcu_read_unlock();
    cb->flush |= flush;
    return pp;
}

int gre_gro_complete(skbuff* skb, int nhoff) {
    const auto* greh = reinterpret_cast<const gre_base_hdr*>(skb->data + nhoff);
    skb->encap = 1;
    skb_shinfo(skb)->gso_type |= SKB_GSO_GRE;
    const int grehlen = static_cast<int>(gre_hdr_len(greh->flags));
    int err = -ENOENT;
    rcu_read_lock();
    packet_offload* ptype = gro_find_complete_by_type(greh->protocol);
    if (ptype) err = ptype->gro_complete(skb, nhoff + grehlen);
    rcu_read_unlock();
    skb->inner_l2 = static_cast<u16>(skb->data - skb->head + nhoff + grehlen);
    return err;
}

constinit const ip_proto_offload gre_offload = {
    .gso_segment = gre_gso_segment,
    .gro_receive = gre_gro_receive,
    .gro_complete = gre_gro_complete,
};

int __init gre_offload_init() {
    if (inet_add_offload(&gre_offload, IPPROTO_GRE) < 0) pr_err("%s: Cannot add GRE protocol offload\n", __func__);
    return 0;
}

}  // namespace

device_initcall(gre_offload_init);
