// TCP's segmentation of an aggregate as a device's transmit reaches it:
// cut in software, a requested software send stamp goes only with the
// segment that holds the stamp's byte; left to a device that can cut it,
// only aggregates that are TCP and nothing foreign are accepted.
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>


namespace {

constexpr u32 kHeadroom = 64, kHdrs = ETH_HLEN + 20 + 20, kMss = 500, kPayload = 5 * kMss;
constexpr u32 kSeq = 0x01020304;

// An aggregate of kPayload bytes in kMss segments, of GSO type `type`,
// with a software send stamp keyed at sequence `key` when `key` is set.
skbuff* aggregate(u16 type, u32 key) {
    skbuff* skb = alloc_skb(kHeadroom + kHdrs + kPayload, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, kHdrs + kPayload);
    memset(p, 0, kHdrs + kPayload);
    p[12] = 0x08;
    auto* iph = reinterpret_cast<iphdr*>(p + ETH_HLEN);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(static_cast<u16>(40 + kPayload));
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = htonl(0x0A000001);
    iph->daddr = htonl(0x0A000002);
    ip_send_check(iph);
    auto* th = reinterpret_cast<tcphdr*>(p + ETH_HLEN + 20);
    th->source = htons(1000);
    th->dest = htons(80);
    th->seq = htonl(kSeq);
    th->doff = 5;
    th->flags = TCPHDR_ACK;
    th->window = htons(1000);
    skb->l3_proto = htons(ETH_P_IP);
    skb->l2_hdr = static_cast<u16>(kHeadroom);
    skb->l3_hdr = static_cast<u16>(kHeadroom + ETH_HLEN);
    skb->l4_hdr = static_cast<u16>(kHeadroom + ETH_HLEN + 20);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = skb->l4_hdr;
    skb->sum_offset = 16;
    th->check = static_cast<u16>(~csum_fold(tcp_v4_pseudo_sum(iph->saddr, iph->daddr, 20 + kPayload, 0)));
    skbuff_shared* sh = skb_shinfo(skb);
    sh->gso_size = kMss;
    sh->gso_count = kPayload / kMss;
    sh->gso_type = type;
    if (key) {
        sh->tx_bits |= SKBTX_SW_TSTAMP;
        sh->stamp_key = key;
    }
    return skb;
}

void free_list(skbuff* segs) {
    while (segs) {
        skbuff* next = segs->q_next;
        segs->q_next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

}  // namespace

KTEST_SUITE(tcp_gso_send_stamp) {
    // Keys in the first, a middle and the last segment.
    const u32 keys[] = {kSeq, kSeq + 2 * kMss + 17, kSeq + kPayload - 1};
    for (const u32 key : keys) {
        skbuff* skb = aggregate(SKB_GSO_TCPV4, key);
        KT_ASSERT(t, skb);
        skbuff* segs = skb_gso_segment(skb, 0);
        KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
        int n = 0, stamped = 0;
        for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
            const u32 seq = ntohl(tcp_hdr(seg)->seq);
            const bool holds = !before(key, seq) && before(key, seq + kMss);
            const bool has = skb_shinfo(seg)->tx_bits & SKBTX_SW_TSTAMP;
            KT_EXPECT_EQ(t, has, holds);
            if (has) {
                stamped++;
                KT_EXPECT_EQ(t, skb_shinfo(seg)->stamp_key, key);
            }
        }
        KT_EXPECT_EQ(t, n, 5);
        KT_EXPECT_EQ(t, stamped, 1);
        free_list(segs);
        kfree_skb(skb);
    }
}

KTEST_SUITE(tcp_gso_device_cut_types) {
    const struct {
        u16 type;
        bool accepted;
    } rows[] = {
        {SKB_GSO_TCPV4, true},
        {SKB_GSO_TCPV4 | SKB_GSO_TCP_ECN, true},
        {SKB_GSO_TCPV4 | SKB_GSO_UDP, false},
        {SKB_GSO_TCPV4 | SKB_GSO_TUNNEL_REMCSUM, false},
        {SKB_GSO_TCP_ECN, false},
    };
    for (const auto& r : rows) {
        skbuff* skb = aggregate(r.type, 0);
        KT_ASSERT(t, skb);
        skb_shinfo(skb)->gso_count = 0;
        // A device that can cut every kind the aggregate names.
        const netdev_features_t all = static_cast<netdev_features_t>(r.type) << 16;
        skbuff* segs = skb_gso_segment(skb, all);
        if (r.accepted) {
            KT_EXPECT(t, segs == nullptr);
            KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_count, kPayload / kMss);
        } else {
            KT_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
            if (!IS_ERR_OR_NULL(segs)) free_list(segs);
        }
        kfree_skb(skb);
    }
}

// An aggregate whose last segment sits in a chained buffer (as receive
// merging leaves a forwarded one): a device that cannot take a buffer
// chain gets it cut in software, one that can cuts it itself.
KTEST_SUITE(tcp_gso_frag_chain) {
    const netdev_features_t tso = static_cast<netdev_features_t>(SKB_GSO_TCPV4) << 16;
    const netdev_features_t kinds[] = {tso, tso | NETIF_F_FRAGLIST};
    for (const netdev_features_t features : kinds) {
        skbuff* skb = aggregate(SKB_GSO_TCPV4, 0);
        KT_ASSERT(t, skb);
        skbuff* chain = alloc_skb(kMss, GFP_KERNEL);
        KT_ASSERT(t, chain);
        memcpy(skb_put(chain, kMss), skb->tail - kMss, kMss);
        skb_trim(skb, skb->len - kMss);
        skb_shinfo(skb)->frag_chain = chain;
        skb->len += kMss;
        skb->data_len += kMss;
        skbuff* segs = skb_gso_segment(skb, features);
        if (features & NETIF_F_FRAGLIST) {
            KT_EXPECT(t, segs == nullptr);
        } else {
            KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
            u32 n = 0;
            for (skbuff* seg = segs; seg; seg = seg->q_next) n++;
            KT_EXPECT_EQ(t, n, kPayload / kMss);
            free_list(segs);
        }
        kfree_skb(skb);
    }
}
