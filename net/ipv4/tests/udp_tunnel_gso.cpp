// Segmentation of aggregates carried in a UDP tunnel (and of IP in IP),
// through the IPv4 offload path as a device's transmit reaches it: every segment carries
// the outer Ethernet, IPv4 and UDP headers again with its own lengths, the
// next outer and inner identifications, and checksums that a receiver
// accepts (checked here byte by byte, and, where the device was to sum
// the outer datagram, after summing as a device would). Aggregates the
// path cannot cut are refused whole and left as they came.
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

#include "csum_check.h"
#include "packet_fixture.h"
#include "tests/kernel/skb-page.h"

namespace {

using csum_check::be16_at;

constexpr u32 kHeadroom = 64;
constexpr u32 kTunnelHdr = 8;
constexpr u32 kUdpAt = ETH_HLEN + 20;          // outer UDP header, from the outer MAC header
constexpr u32 kOuter = kUdpAt + 8 + kTunnelHdr;  // the inner headers
constexpr u16 kOuterId = 0x1000, kInnerId = 0x2000;
constexpr u32 kSeq = 0x01020304;

u32 be32(u32 host) { return __builtin_bswap32(host); }
const u32 kOuterSrc = be32(0x0A010001), kOuterDst = be32(0x0A010002);
const u32 kInnerSrc = be32(0x0A020001), kInnerDst = be32(0x0A020002);

u8 payload_byte(u32 i) { return static_cast<u8>(i * 13 + 7); }
u32 inner_hdrs(bool frame) { return (frame ? ETH_HLEN : 0) + 20 + 20; }

void put_eth(u8* p, u8 last) {
    const u8 mac[12] = {2, 0, 0, 0, 0, static_cast<u8>(last + 1), 2, 0, 0, 0, 0, last};
    memcpy(p, mac, 12);
    p[12] = 0x08;
    p[13] = 0x00;
}

void put_ip(u8* p, u16 tot_len, u16 id, u8 proto, u32 saddr, u32 daddr) {
    auto* iph = reinterpret_cast<iphdr*>(p);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(tot_len);
    iph->id = htons(id);
    iph->frag_off = htons(IP_DF);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(iph);
}

struct shape {
    bool frame;      // an Ethernet frame inside (else an IPv4 packet: IP in IP)
    bool outer_sum;  // the tunnel sums its datagrams
    u32 payload, mss;
};

// The inner IPv4 packet: a TCP segment of `payload` bytes.
void put_inner(u8* in, u32 payload) {
    put_ip(in, static_cast<u16>(40 + payload), kInnerId, IPPROTO_TCP, kInnerSrc, kInnerDst);
    auto* th = reinterpret_cast<tcphdr*>(in + 20);
    memset(th, 0, sizeof(*th));
    th->source = htons(1000);
    th->dest = htons(80);
    th->seq = htonl(kSeq);
    th->ack_seq = htonl(0x0a0b0c0d);
    th->doff = 5;
    th->flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_CWR;
    th->window = htons(1000);
    for (u32 i = 0; i < payload; i++) in[40 + i] = payload_byte(i);
}

// Segment n of the inner packet, `chunk` bytes from `off`: its own length,
// identification, sequence and checksums; CWR on the first segment only,
// PSH on the last.
void check_inner(ktest* t, const u8* in, u32 n, u32 off, u32 chunk, bool last) {
    KT_EXPECT_EQ(t, be16_at(in + 2), 40 + chunk);
    KT_EXPECT_EQ(t, be16_at(in + 4), kInnerId + n);
    KT_EXPECT(t, csum_check::ip_ok(in));
    const auto* th = reinterpret_cast<const tcphdr*>(in + 20);
    KT_EXPECT_EQ(t, ntohl(th->seq), kSeq + off);
    KT_EXPECT_EQ(t, th->flags, TCPHDR_ACK | (n == 0 ? TCPHDR_CWR : 0) | (last ? TCPHDR_PSH : 0));
    KT_EXPECT(t, csum_check::l4_ok(kInnerSrc, kInnerDst, IPPROTO_TCP, th, 20 + chunk));
    bool same = true;
    for (u32 i = 0; i < chunk; i++) same &= in[40 + i] == payload_byte(off + i);
    KT_EXPECT(t, same);
}

// The outer IPv4 header of segment n, `len` bytes from it on.
void check_outer_ip(ktest* t, const u8* oip, u32 n, u32 len) {
    KT_EXPECT_EQ(t, be16_at(oip + 2), len);
    KT_EXPECT_EQ(t, be16_at(oip + 4), kOuterId + n);
    KT_EXPECT_EQ(t, be16_at(oip + 6), IP_DF);
    KT_EXPECT(t, csum_check::ip_ok(oip));
}

// A TCP aggregate of `payload` bytes inside the tunnel, its outer UDP
// checksum prepared as a tunnel's output prepares it; the data at the outer
// MAC header, as the device's transmit sees it.
skbuff* aggregate(const shape& s, net_device* dev) {
    const u32 total = kOuter + inner_hdrs(s.frame) + s.payload;
    skbuff* skb = alloc_skb(kHeadroom + total, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, total);
    put_eth(p, 0x10);
    put_ip(p + ETH_HLEN, static_cast<u16>(total - ETH_HLEN), kOuterId, IPPROTO_UDP, kOuterSrc, kOuterDst);
    auto* uh = reinterpret_cast<udphdr*>(p + kUdpAt);
    uh->source = htons(49152);
    uh->dest = htons(4789);
    uh->len = htons(static_cast<u16>(total - kUdpAt));
    const u8 vni[kTunnelHdr] = {0x08, 0, 0, 0, 0x12, 0x34, 0x56, 0};
    memcpy(p + kUdpAt + 8, vni, sizeof(vni));
    u8* in = p + kOuter;
    if (s.frame) {
        put_eth(in, 0x20);
        in += ETH_HLEN;
    }
    put_inner(in, s.payload);

    skb->dev = dev;
    skb->l3_proto = htons(ETH_P_IP);
    skb->l2_hdr = static_cast<u16>(kHeadroom);
    skb->l3_hdr = static_cast<u16>(kHeadroom + ETH_HLEN);
    skb->l4_hdr = static_cast<u16>(kHeadroom + kUdpAt);
    skb->encap = 1;
    skb->inner_ip = !s.frame;
    skb->inner_proto = s.frame ? htons(ETH_P_TEB) : static_cast<u16>(IPPROTO_IPIP);
    skb->inner_l2 = static_cast<u16>(kHeadroom + kOuter);
    skb->inner_l3 = static_cast<u16>(skb->inner_l2 + (s.frame ? ETH_HLEN : 0));
    skb->inner_l4 = static_cast<u16>(skb->inner_l3 + 20);
    skbuff_shared* sh = skb_shinfo(skb);
    sh->gso_size = static_cast<u16>(s.mss);
    sh->gso_count = static_cast<u16>((s.payload + s.mss - 1) / s.mss);
    sh->gso_type = SKB_GSO_TCPV4 | (s.outer_sum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
    udp_set_csum(!s.outer_sum, skb, kOuterSrc, kOuterDst, static_cast<int>(total - kUdpAt));
    // The inner checksum is left to whoever cuts it.
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = skb->inner_l4;
    skb->sum_offset = 16;
    return skb;
}

// Every segment of `agg` (its data at the outer MAC header) against the
// aggregate; `device_sums`: the outer checksum was left to the device.
void check_segments(ktest* t, const shape& s, const skbuff* agg, skbuff* segs, bool device_sums) {
    const u32 hdrs = inner_hdrs(s.frame);
    const u8* a = agg->data;
    u32 n = 0, off = 0;
    for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
        const u32 chunk = s.payload - off < s.mss ? s.payload - off : s.mss;
        u8* p = seg->data;
        KT_EXPECT_EQ(t, seg->len, kOuter + hdrs + chunk);
        KT_EXPECT(t, seg->l2_hdr == p - seg->head && seg->l3_hdr == seg->l2_hdr + ETH_HLEN &&
                         seg->l4_hdr == seg->l2_hdr + kUdpAt);
        // Outer Ethernet and IPv4: the aggregate's, with this segment's
        // length and the next identification.
        KT_EXPECT(t, !memcmp(p, a, ETH_HLEN));
        check_outer_ip(t, p + ETH_HLEN, n, seg->len - ETH_HLEN);
        // Outer UDP: ports and tunnel header kept, length and checksum its own.
        u8* udp = p + kUdpAt;
        const u32 ulen = seg->len - kUdpAt;
        KT_EXPECT(t, !memcmp(udp, a + kUdpAt, 4) && !memcmp(udp + 8, a + kUdpAt + 8, kTunnelHdr));
        KT_EXPECT_EQ(t, be16_at(udp + 4), ulen);
        if (!s.outer_sum) {
            KT_EXPECT_EQ(t, be16_at(udp + 6), 0);
        } else {
            if (device_sums) {
                KT_EXPECT(t, seg->ip_summed == CHECKSUM_PARTIAL && seg->sum_start == seg->l4_hdr &&
                                 seg->sum_offset == 6);
                csum_check::device_sum(udp, ulen, 6);
            } else {
                KT_EXPECT(t, seg->ip_summed != CHECKSUM_PARTIAL);
            }
            KT_EXPECT(t, csum_check::l4_ok(kOuterSrc, kOuterDst, IPPROTO_UDP, udp, ulen));
            KT_EXPECT(t, be16_at(udp + 6) != 0);
        }
        // A segment whose outer checksum covers it is no longer a tunnel's
        // to the device; one without keeps its inner headers marked.
        if (s.outer_sum) {
            KT_EXPECT(t, !seg->encap);
        } else {
            KT_EXPECT(t, seg->encap && seg->inner_l2 == seg->l2_hdr + kOuter &&
                             seg->inner_l4 == seg->inner_l2 + hdrs - 20);
        }
        const u8* in = p + kOuter;
        if (s.frame) {
            KT_EXPECT(t, !memcmp(in, a + kOuter, ETH_HLEN));
            in += ETH_HLEN;
        }
        check_inner(t, in, n, off, chunk, !seg->q_next);
        off += chunk;
    }
    KT_EXPECT_EQ(t, n, (s.payload + s.mss - 1) / s.mss);
    KT_EXPECT_EQ(t, off, s.payload);
}

// The aggregate as it came, after its segmentation ended either way.
bool intact(const skbuff* skb, const shape& s, const u8* saved_outer) {
    return skb->data == skb->head + kHeadroom && skb->len == kOuter + inner_hdrs(s.frame) + s.payload &&
           skb->l2_hdr == kHeadroom && skb->l3_hdr == kHeadroom + ETH_HLEN && skb->l4_hdr == kHeadroom + kUdpAt &&
           skb->l3_proto == htons(ETH_P_IP) && !memcmp(skb->data, saved_outer, kOuter);
}

}  // namespace

KTEST_SUITE(udp_tunnel_segments) {
    net_device* dev = ipv4_fixture::up_dev("utun%d");
    KT_ASSERT(t, dev);
    struct {
        shape s;
        netdev_features_t features;  // as the device's transmit passes them
    } cases[] = {
        // A frame inside, with and without the outer checksum, summed here.
        {{true, true, 3001, 1000}, 0},
        {{true, false, 2920, 1460}, 0},
        // The device sums the outer datagram; the inner one is done here.
        {{true, true, 2501, 500}, NETIF_F_IP_CSUM},
        // IP in IP inside the tunnel.
        {{false, true, 1999, 1000}, 0},
        {{false, false, 1001, 1000}, NETIF_F_IP_CSUM},
    };
    for (const auto& c : cases) {
        skbuff* agg = aggregate(c.s, dev);
        KT_ASSERT(t, agg);
        u8 saved[kOuter];
        memcpy(saved, agg->data, kOuter);
        skbuff* segs = skb_gso_segment(agg, c.features);
        KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
        check_segments(t, c.s, agg, segs, c.s.outer_sum && c.features);
        KT_EXPECT(t, intact(agg, c.s, saved));
        kfree_skb_list(segs);
        kfree_skb(agg);
    }

    // The whole transmit path: a device that offers no offload for
    // encapsulated frames gets the segments, summed in software.
    {
        u32 peers[] = {packet_fixture::net9(2)};
        net_device* cap = packet_fixture::up_with("utcap%d", peers, 1);
        KT_ASSERT(t, cap);
        const shape s = {true, true, 4000, 1448};
        skbuff* agg = aggregate(s, cap);
        KT_ASSERT(t, agg);
        skbuff* ref = skb_copy(agg, GFP_KERNEL);
        KT_ASSERT(t, ref);
        KT_EXPECT_EQ(t, dev_queue_xmit(agg), 0);
        skbuff* segs = nullptr;
        skbuff** tail = &segs;
        while (skbuff* seg = packet_fixture::pop()) {
            skb_push(seg, ETH_HLEN);  // back to the outer MAC header
            seg->l2_hdr = static_cast<u16>(seg->data - seg->head);
            *tail = seg;
            tail = &seg->q_next;
        }
        check_segments(t, s, ref, segs, false);
        kfree_skb_list(segs);
        kfree_skb(ref);
        packet_fixture::down(cap);
    }
    ipv4_fixture::remove_dev(dev);
}

KTEST_SUITE(udp_tunnel_refusals) {
    net_device* dev = ipv4_fixture::up_dev("utref%d");
    KT_ASSERT(t, dev);
    const shape s = {true, true, 3000, 1000};
    struct {
        const char* what;
        void (*spoil)(skbuff*);
        int err;
    } cases[] = {
        {"tunnel header shorter than a UDP header", [](skbuff* skb) { skb->inner_l2 = skb->l4_hdr + 4; }, -EINVAL},
        {"inner headers beyond the data", [](skbuff* skb) { skb->inner_l3 = static_cast<u16>(skb->l4_hdr + 0x4000); },
         -EINVAL},
        {"no segmenter for the inner protocol",
         [](skbuff* skb) {
             skb->inner_ip = 1;
             skb->inner_proto = 99;
         },
         -EINVAL},
        {"inner frame of a type nothing cuts", [](skbuff* skb) { skb->inner_proto = htons(0x88b5); }, -EPROTONOSUPPORT},
        {"inner TCP header too short",
         [](skbuff* skb) { reinterpret_cast<tcphdr*>(skb->head + skb->inner_l4)->doff = 2; }, -EINVAL},
        {"inner payload within one segment", [](skbuff* skb) { skb_shinfo(skb)->gso_size = 3000; }, -EINVAL},
        {"remote checksum, which IPv4 does not take",
         [](skbuff* skb) { skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM; }, -EINVAL},
        // Cut as a plain datagram, the pieces would carry no fragment offsets.
        {"tunnel type without the encapsulation mark", [](skbuff* skb) { skb->encap = 0; }, -EINVAL},
    };
    for (const auto& c : cases) {
        skbuff* agg = aggregate(s, dev);
        KT_ASSERT(t, agg);
        c.spoil(agg);
        const bool encap = agg->encap;
        u8 saved[kOuter];
        memcpy(saved, agg->data, kOuter);
        skbuff* segs = skb_gso_segment(agg, 0);
        const bool refused = IS_ERR(segs) && PTR_ERR(segs) == c.err;
        if (!refused) pr_info("udp_tunnel_refusals: %s: %ld\n", c.what, IS_ERR(segs) ? PTR_ERR(segs) : 0L);
        KT_EXPECT(t, refused);
        KT_EXPECT(t, intact(agg, s, saved) && agg->encap == encap);
        if (!IS_ERR_OR_NULL(segs)) kfree_skb_list(segs);
        kfree_skb(agg);
    }
    ipv4_fixture::remove_dev(dev);
}

// IP in IP without UDP: both headers of every segment are its own.
KTEST_SUITE(ipip_segments) {
    constexpr u32 kPayload = 2500, kMss = 1000, kInnerAt = ETH_HLEN + 20;
    const u32 total = kInnerAt + 40 + kPayload;
    skbuff* skb = alloc_skb(kHeadroom + total, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, total);
    put_eth(p, 0x10);
    put_ip(p + ETH_HLEN, static_cast<u16>(total - ETH_HLEN), kOuterId, IPPROTO_IPIP, kOuterSrc, kOuterDst);
    put_inner(p + kInnerAt, kPayload);
    skb->l3_proto = htons(ETH_P_IP);
    skb->l2_hdr = static_cast<u16>(kHeadroom);
    skb->l3_hdr = static_cast<u16>(kHeadroom + ETH_HLEN);
    skb->encap = 1;
    skb->inner_l3 = static_cast<u16>(kHeadroom + kInnerAt);
    skb->inner_l4 = static_cast<u16>(skb->inner_l3 + 20);
    skb_shinfo(skb)->gso_size = kMss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | SKB_GSO_IPIP;
    skbuff* segs = skb_gso_segment(skb, 0);
    KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
    u32 n = 0, off = 0;
    for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
        const u32 chunk = kPayload - off < kMss ? kPayload - off : kMss;
        KT_EXPECT_EQ(t, seg->len, kInnerAt + 40 + chunk);
        KT_EXPECT(t, seg->l3_hdr == seg->l2_hdr + ETH_HLEN);
        check_outer_ip(t, seg->data + ETH_HLEN, n, seg->len - ETH_HLEN);
        check_inner(t, seg->data + kInnerAt, n, off, chunk, !seg->q_next);
        off += chunk;
    }
    KT_EXPECT_EQ(t, n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

// A datagram cut into IP fragments in software, linear and with its data
// in a page (a packet socket's large frame, paged socket writes): the
// fragments reassemble into the datagram with a checksum that holds.
KTEST_SUITE(udp_datagram_fragments_from_pages) {
    constexpr u32 kData = 2400, kMss = 800, kHdrs = ETH_HLEN + 20 + 8;
    constexpr bool variants[] = {false, true};
    for (const bool paged : variants) {
        skbuff* skb = alloc_skb(kHeadroom + kHdrs + (paged ? 0 : kData), GFP_KERNEL);
        KT_ASSERT(t, skb);
        skb_reserve(skb, kHeadroom);
        u8* p = skb_put(skb, kHdrs + (paged ? 0 : kData));
        put_eth(p, 1);
        put_ip(p + ETH_HLEN, static_cast<u16>(20 + 8 + kData), kOuterId, IPPROTO_UDP, kOuterSrc, kOuterDst);
        auto* uh = reinterpret_cast<udphdr*>(p + ETH_HLEN + 20);
        uh->source = htons(5000);
        uh->dest = htons(53);
        uh->len = htons(8 + kData);
        uh->check = 0;
        u8* data = p + kHdrs;
        if (paged) {
            data = skb_add_test_page(skb, kData);
            KT_ASSERT(t, data);
        }
        for (u32 i = 0; i < kData; i++) data[i] = payload_byte(i);
        skb->l3_proto = htons(0x0800);
        skb->l2_hdr = static_cast<u16>(kHeadroom);
        skb->l3_hdr = static_cast<u16>(kHeadroom + ETH_HLEN);
        skb->l4_hdr = static_cast<u16>(kHeadroom + ETH_HLEN + 20);
        skb_shinfo(skb)->gso_size = kMss;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
        skbuff* segs = skb_gso_segment(skb, 0);
        KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
        static u8 whole[8 + kData];
        u32 got = 0;
        for (skbuff* seg = segs; seg; seg = seg->q_next) {
            const u8* ip = skb_network_header(seg);
            const u32 off = (be16_at(ip + 6) & 0x1FFF) * 8u, len = be16_at(ip + 2) - 20u;
            if (off + len <= sizeof whole) memcpy(whole + off, ip + 20, len);
            got += len;
        }
        KT_EXPECT_EQ(t, got, 8 + kData);
        KT_EXPECT(t, csum_check::l4_ok(kOuterSrc, kOuterDst, IPPROTO_UDP, whole, sizeof whole));
        KT_EXPECT_EQ(t, whole[8 + 100], payload_byte(100));
        while (segs) {
            skbuff* next = segs->q_next;
            segs->q_next = nullptr;
            kfree_skb(segs);
            segs = next;
        }
        kfree_skb(skb);
    }
}
