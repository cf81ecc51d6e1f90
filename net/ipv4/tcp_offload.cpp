// TCP's receive merging: consecutive segments of one connection, alike in
// everything but their payload, join the held aggregate; anything that
// the stack must see by itself (flags, option changes, a gap, a short
// segment) ends it.
#include <net/inet_common.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <ulvek/err.h>
#include <ulvek/string.h>

namespace {

// Bytes 12 to 15 of the header (data offset, flags, window), host order.
constexpr u32 TCP_FLAG_FIN = 0x00010000;
constexpr u32 TCP_FLAG_SYN = 0x00020000;
constexpr u32 TCP_FLAG_RST = 0x00040000;
constexpr u32 TCP_FLAG_PSH = 0x00080000;
constexpr u32 TCP_FLAG_URG = 0x00200000;
constexpr u32 TCP_FLAG_CWR = 0x00800000;

u32 word_at(const void* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
u32 tcp_flag_word(const tcphdr* th) { return ntohl(word_at(reinterpret_cast<const u8*>(th) + 12)); }

}  // namespace

// The segment's checksum from what the device said of it, or computed now
// over the family's pseudo header.
bool tcp_gro_checksum_ok(skbuff* skb, __wsum pseudo) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    if (cb->csum_cnt) {
        cb->csum_cnt--;
        return true;
    }
    if (cb->csum_valid && !csum_fold(csum_add(cb->csum, pseudo))) return true;
    cb->csum = pseudo;
    if (__skb_gro_checksum_complete(skb)) return false;
    // Known good from here: the stack need not sum it again.
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb->sum_depth = 0;
    return true;
}

skbuff** tcp_gro_receive(skbuff** head, skbuff* skb) {
    skbuff** pp = nullptr;
    u32 flush = 1;
    const auto* th = reinterpret_cast<const tcphdr*>(skb_gro_header(skb, sizeof(tcphdr)));
    const u32 thlen = th ? th->doff * 4u : 0;
    if (thlen < sizeof(tcphdr) || !skb_gro_header(skb, thlen)) {
        NAPI_GRO_CB(skb)->flush |= 1;
        return nullptr;
    }
    skb_gro_pull(skb, thlen);
    const u32 len = skb_gro_len(skb);
    const u32 flags = tcp_flag_word(th);

    skbuff** link = head;
    for (; *link; link = &(*link)->q_next) {
        skbuff* p = *link;
        if (!NAPI_GRO_CB(p)->same_flow) continue;
        if (word_at(&tcp_hdr(p)->source) != word_at(&th->source)) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        break;
    }
    skbuff* p = *link;
    u32 mss = 1;
    if (p) {
        tcphdr* th2 = tcp_hdr(p);
        flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
        flush |= flags & TCP_FLAG_CWR;
        flush |= (flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
        flush |= th->ack_seq ^ th2->ack_seq;
        for (u32 i = sizeof(tcphdr); i < thlen; i += 4)
            flush |= word_at(reinterpret_cast<const u8*>(th) + i) ^ word_at(reinterpret_cast<const u8*>(th2) + i);
        mss = skb_shinfo(p)->gso_size;
        // Empty, or larger than the aggregate's segments.
        flush |= (len - 1) >= mss;
        flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);
        if (flush || skb_gro_receive(link, skb)) {
            mss = 1;
        } else {
            th2->flags |= th->flags & (TCPHDR_FIN | TCPHDR_PSH);
        }
    }
    flush = len < mss;
    flush |= flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN);
    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush)) pp = link;
    NAPI_GRO_CB(skb)->flush |= (flush != 0);
    return pp;
}

namespace {

skbuff** tcp4_gro_receive(skbuff** head, skbuff* skb) {
    const iphdr* iph = ip_hdr(skb);
    if (!NAPI_GRO_CB(skb)->flush &&
        !tcp_gro_checksum_ok(skb, tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb_gro_len(skb), 0))) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    return tcp_gro_receive(head, skb);
}

}  // namespace

int tcp_gro_complete(skbuff* skb) {
    tcphdr* th = tcp_hdr(skb);
    // Every segment's sum was checked on the way in: the aggregate goes up
    // as known good, with the field ready for a sender that sums it again.
    skb->sum_start = skb->l4_hdr;
    skb->sum_offset = 16;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skbuff_shared* sh = skb_shinfo(skb);
    sh->gso_count = NAPI_GRO_CB(skb)->count;
    if (th->flags & TCPHDR_CWR) sh->gso_type |= SKB_GSO_TCP_ECN;
    return 0;
}

namespace {

int tcp4_gro_complete(skbuff* skb, int thoff) {
    const iphdr* iph = ip_hdr(skb);
    tcphdr* th = tcp_hdr(skb);
    th->check = static_cast<u16>(~csum_fold(tcp_v4_pseudo_sum(iph->saddr, iph->daddr, skb->len - static_cast<u32>(thoff), 0)));
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}

__wsum tcp4_segment_pseudo(const skbuff* seg, u32 len) {
    const iphdr* iph = ip_hdr(seg);
    return tcp_v4_pseudo_sum(iph->saddr, iph->daddr, len, 0);
}

skbuff* tcp4_gso_segment(skbuff* skb, netdev_features_t features) {
    return tcp_gso_segment(skb, features, tcp4_segment_pseudo);
}

}  // namespace

// Cuts a frame of several segments at the segment size: sequence numbers
// run on, FIN and PSH stay on the last segment and CWR on the first, and
// each segment's checksum is computed here over the pseudo header the
// family gives. The sender's memory stays charged, segment by segment,
// until each is freed.
skbuff* tcp_gso_segment(skbuff* skb, netdev_features_t features, __wsum (*pseudo)(const skbuff* seg, u32 len)) {
    if (skb_headlen(skb) < sizeof(tcphdr)) return ERR_PTR<skbuff>(-EINVAL);
    const tcphdr* th = tcp_hdr(skb);
    const u32 thlen = th->doff * 4u;
    if (thlen < sizeof(tcphdr) || skb_headlen(skb) < thlen) return ERR_PTR<skbuff>(-EINVAL);
    skbuff_shared* sh = skb_shinfo(skb);
    const u32 mss = sh->gso_size;
    const u32 payload = skb->len - thlen;
    if (payload <= mss) return ERR_PTR<skbuff>(-EINVAL);
    const netdev_features_t need = static_cast<netdev_features_t>(sh->gso_type & ~SKB_GSO_DODGY) << 16;
    // A chain of buffers goes to a device only when it can take one.
    if ((features & need) == need && (!sh->frag_chain || (features & NETIF_F_FRAGLIST))) {
        // The device cuts it: only the count is owed, for a buffer that
        // is TCP and carries nothing the device's cut would get wrong.
        // (0x20, 0x4000 and 0x8000: kinds no TCP buffer of this kernel is.)
        constexpr u16 kForeign = SKB_GSO_UDP | 0x20 | SKB_GSO_TUNNEL_REMCSUM | 0x4000 | 0x8000;
        if ((sh->gso_type & kForeign) || !(sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) return ERR_PTR<skbuff>(-EINVAL);
        sh->gso_count = static_cast<u16>((payload + mss - 1) / mss);
        return nullptr;
    }
    skb_pull(skb, thlen);
    skbuff* segs = skb_segment(skb);
    skb_push(skb, thlen);
    if (IS_ERR(segs)) return segs;
    u32 seq = ntohl(th->seq);
    // A software send stamp goes with the segment holding its byte.
    bool stamp = sh->tx_bits & SKBTX_SW_TSTAMP;
    for (skbuff* seg = segs; seg; seg = seg->q_next) {
        tcphdr* t = tcp_hdr(seg);
        t->seq = htonl(seq);
        if (seg != segs) t->flags &= static_cast<u8>(~TCPHDR_CWR);
        if (seg->q_next) t->flags &= static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
        const u32 len = static_cast<u32>(seg->tail - reinterpret_cast<u8*>(t));
        if (stamp && (!seg->q_next || before(sh->stamp_key, seq + len - thlen))) {
            skb_shinfo(seg)->tx_bits |= SKBTX_SW_TSTAMP;
            skb_shinfo(seg)->stamp_key = sh->stamp_key;
            stamp = false;
        }
        seq += len - thlen;
        t->check = 0;
        const __wsum sum = csum_add(pseudo(seg, len), seg->csum);
        t->check = csum_fold(csum_partial(t, static_cast<int>(thlen), sum));
    }
    skb_gso_charge_segments(skb, segs);
    return segs;
}

namespace {

constinit ip_proto_offload tcpv4_offload = {
    .gso_segment = tcp4_gso_segment,
    .gro_receive = tcp4_gro_receive,
    .gro_complete = tcp4_gro_complete,
};

}  // namespace

int tcpv4_offload_init() { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }
