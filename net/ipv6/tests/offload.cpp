// IPv6 through the device layer's offloads: aggregates cut by
// skb_gso_segment as a transmit would (TCP behind extension headers, a UDP
// datagram cut into fragments), and frames merged by napi_gro_receive on a
// test device and caught beside where the IPv6 module would take them.
#include "../ip6_offload.h"

#include <net/inet_common.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <ulvek/err.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

#include "tests/kernel/skb-page.h"

namespace {

constexpr u16 kEthIpv6 = 0x86DD;
constexpr u32 kHeadroom = 64;

in6_addr addr(u8 last) {
    in6_addr a = {};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[15] = last;
    return a;
}

// The folded ones'-complement sum of an upper-layer packet of `len`
// bytes over the IPv6 pseudo header: 0 when its checksum is right.
u16 upper_sum(const ipv6hdr* ip6, const void* l4, u32 len, u8 proto) {
    return csum_fold(csum_partial(l4, static_cast<int>(len), ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, len, proto)));
}

// An Ethernet frame: IPv6 header, `ext` (extension headers, whose first
// next header is `first`), then `l4_len` bytes of transport, zeroed.
skbuff* frame(u8 first, const u8* ext, u32 ext_len, u32 l4_len) {
    const u32 hdrs = ETH_HLEN + sizeof(ipv6hdr) + ext_len;
    skbuff* skb = alloc_skb(kHeadroom + hdrs + l4_len, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, hdrs + l4_len);
    memset(p, 0, hdrs + l4_len);
    p[12] = kEthIpv6 >> 8;
    p[13] = kEthIpv6 & 0xff;
    auto* ip6 = reinterpret_cast<ipv6hdr*>(p + ETH_HLEN);
    ip6->version_prio = 0x60;
    ip6->payload_len = htons(static_cast<u16>(ext_len + l4_len));
    ip6->nexthdr = first;
    ip6->hop_limit = 64;
    ip6->saddr = addr(1);
    ip6->daddr = addr(2);
    if (ext_len) memcpy(ip6 + 1, ext, ext_len);
    skb->l3_proto = htons(kEthIpv6);
    skb->l2_hdr = static_cast<u16>(kHeadroom);
    skb->l3_hdr = static_cast<u16>(kHeadroom + ETH_HLEN);
    skb->l4_hdr = static_cast<u16>(kHeadroom + hdrs);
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

const ipv6hdr* ip6_of(const skbuff* skb) { return reinterpret_cast<const ipv6hdr*>(skb_network_header(skb)); }

// Hop-by-hop (next: destination options), destination options (next: the
// transport, filled in by the caller).
u8 hop_dest[16] = {NEXTHDR_DEST, 0, 1, 4, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0, 0, 0};

}  // namespace

// A TCP aggregate behind hop-by-hop and destination options: each segment
// carries both headers, its own payload length and a right checksum, and
// the sequence runs on.
KTEST_SUITE(ipv6_tcp_gso_over_extension_headers) {
    constexpr u32 kMss = 700, kPayload = 3 * kMss - 100;
    hop_dest[8] = NEXTHDR_TCP;
    skbuff* skb = frame(NEXTHDR_HOP, hop_dest, sizeof hop_dest, 20 + kPayload);
    KT_ASSERT(t, skb);
    auto* th = reinterpret_cast<tcphdr*>(skb_transport_header(skb));
    th->source = htons(1000);
    th->dest = htons(80);
    th->seq = htonl(5000);
    th->doff = 5;
    th->flags = TCPHDR_ACK | TCPHDR_PSH;
    for (u32 i = 0; i < kPayload; i++) reinterpret_cast<u8*>(th + 1)[i] = static_cast<u8>(i * 7);
    skb_shinfo(skb)->gso_size = kMss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
    skbuff* segs = skb_gso_segment(skb, 0);
    KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
    int n = 0;
    u32 seq = 5000;
    for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
        const ipv6hdr* ip6 = ip6_of(seg);
        const u32 len = seg->len - ETH_HLEN - sizeof(ipv6hdr);
        KT_EXPECT_EQ(t, ntohs(ip6->payload_len), len);
        KT_EXPECT(t, !memcmp(ip6 + 1, hop_dest, sizeof hop_dest));
        const auto* st = reinterpret_cast<const tcphdr*>(reinterpret_cast<const u8*>(ip6 + 1) + sizeof hop_dest);
        KT_EXPECT_EQ(t, ntohl(st->seq), seq);
        KT_EXPECT_EQ(t, upper_sum(ip6, st, len - sizeof hop_dest, IPPROTO_TCP), 0);
        KT_EXPECT_EQ(t, !!(st->flags & TCPHDR_PSH), !seg->q_next);
        seq += len - sizeof hop_dest - 20;
    }
    KT_EXPECT_EQ(t, n, 3);
    KT_EXPECT_EQ(t, seq, 5000 + kPayload);
    free_list(segs);
    kfree_skb(skb);
}

// A datagram cut in software: fragments that share one identifier, with
// offsets running on by each one's payload, more-fragments on all but the
// last, the UDP header (summed over the whole datagram) in the first only.
KTEST_SUITE(ipv6_udp_fragmentation) {
    constexpr u32 kMss = 800, kData = 2400;
    // The datagram in the linear area, then with its data in a page (as a
    // socket's paged writes or a packet socket's large frame carry it).
    constexpr bool variants[] = {false, true};
    for (const bool paged : variants) {
        skbuff* skb = frame(NEXTHDR_UDP, nullptr, 0, 8 + (paged ? 0 : kData));
        KT_ASSERT(t, skb);
        auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
        uh->source = htons(5000);
        uh->dest = htons(53);
        uh->len = htons(8 + kData);
        u8* data = reinterpret_cast<u8*>(uh + 1);
        if (paged) {
            data = skb_add_test_page(skb, kData);
            KT_ASSERT(t, data);
            reinterpret_cast<ipv6hdr*>(skb_network_header(skb))->payload_len = htons(8 + kData);
        }
        for (u32 i = 0; i < kData; i++) data[i] = static_cast<u8>(i);
        static u8 whole[8 + kData];
        skb_shinfo(skb)->gso_size = kMss;
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
        skbuff* segs = skb_gso_segment(skb, 0);
        KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
        int n = 0;
        u32 offset = 0, id = 0;
        for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
            const ipv6hdr* ip6 = ip6_of(seg);
            const u32 payload = seg->len - ETH_HLEN - sizeof(ipv6hdr);
            KT_EXPECT_EQ(t, ntohs(ip6->payload_len), payload);
            KT_EXPECT_EQ(t, ip6->nexthdr, NEXTHDR_FRAGMENT);
            const auto* fh = reinterpret_cast<const frag_hdr*>(ip6 + 1);
            KT_EXPECT_EQ(t, fh->nexthdr, NEXTHDR_UDP);
            KT_EXPECT_EQ(t, ntohs(fh->frag_off) & ~7u, offset);
            KT_EXPECT_EQ(t, ntohs(fh->frag_off) & 1u, seg->q_next ? 1u : 0u);
            if (!n) id = fh->identification;
            KT_EXPECT(t, fh->identification && fh->identification == id);
            const u32 chunk = payload - sizeof(frag_hdr);
            if (offset + chunk <= sizeof whole) memcpy(whole + offset, fh + 1, chunk);
            offset += chunk;
        }
        KT_EXPECT_EQ(t, n, 4);
        KT_EXPECT_EQ(t, offset, 8 + kData);
        // Reassembled: the UDP header first, its checksum right for the whole.
        ipv6hdr pseudo = {};
        pseudo.saddr = addr(1);
        pseudo.daddr = addr(2);
        KT_EXPECT_EQ(t, upper_sum(&pseudo, whole, sizeof whole, IPPROTO_UDP), 0);
        KT_EXPECT_EQ(t, whole[8 + 100], 100);
        free_list(segs);
        kfree_skb(skb);
    }

    // A segment size that is not a multiple of 8 cannot be fragment
    // offsets: refused, not cut into fragments that reassemble wrong.
    skbuff* skb = frame(NEXTHDR_UDP, nullptr, 0, 8 + kData);
    KT_ASSERT(t, skb);
    skb_shinfo(skb)->gso_size = 801;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skbuff* segs = skb_gso_segment(skb, 0);
    KT_EXPECT(t, IS_ERR(segs) && PTR_ERR(segs) == -EINVAL);
    kfree_skb(skb);
}

namespace {

struct caught {
    int n;
    u32 len[4];
    u16 count[4];
    u16 type[4];
    skbuff* first;
} got;

int catch_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (got.n < 4) {
        got.len[got.n] = skb->len;
        got.count[got.n] = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_count : 1;
        got.type[got.n] = skb_shinfo(skb)->gso_type;
    }
    if (got.n++ == 0)
        got.first = skb;
    else
        kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type catch_pt = {.type = htons(kEthIpv6), .func = catch_rcv};

struct gro_env {
    net_device* dev;
    napi_struct napi = {};
    gro_env() {
        dev = alloc_etherdev(0);
        if (!dev) return;
        dev->features |= NETIF_F_GRO;
        netif_napi_add(dev, &napi, nullptr, 64);
        catch_pt.dev = dev;
        dev_add_pack(&catch_pt);
        got = {};
    }
    ~gro_env() {
        if (!dev) return;
        if (got.first) kfree_skb(got.first);
        dev_remove_pack(&catch_pt);
        netif_napi_del(&napi);
        free_netdev(dev);
    }
    gro_result rx(skbuff* skb) {
        skb->dev = dev;
        memcpy(skb->data, dev->dev_addr, ETH_ALEN);
        skb->l3_proto = eth_type_trans(skb, dev);
        skb->flow_hash = 1;
        skb->ip_summed = CHECKSUM_NONE;
        local_bh_disable();
        gro_result r = napi_gro_receive(&napi, skb);
        local_bh_enable();
        return r;
    }
    void flush() {
        local_bh_disable();
        napi_gro_flush(&napi, false);
        local_bh_enable();
    }
};

constexpr u32 kGroMss = 200;

// A full TCP segment of one flow behind a destination-options header,
// with traffic class `tclass`, summed as a peer sends it.
skbuff* tcp_segment(u32 seq, u8 tclass) {
    static const u8 dest[8] = {NEXTHDR_TCP, 0, 1, 4, 0, 0, 0, 0};
    skbuff* skb = frame(NEXTHDR_DEST, dest, sizeof dest, 20 + kGroMss);
    if (!skb) return nullptr;
    auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
    ip6->version_prio = static_cast<u8>(0x60 | tclass >> 4);
    ip6->flow_lbl[0] = static_cast<u8>(tclass << 4);
    auto* th = reinterpret_cast<tcphdr*>(skb_transport_header(skb));
    th->source = htons(1000);
    th->dest = htons(80);
    th->seq = htonl(seq);
    th->ack_seq = htonl(1);
    th->doff = 5;
    th->flags = TCPHDR_ACK;
    th->window = htons(1000);
    for (u32 i = 0; i < kGroMss; i++) reinterpret_cast<u8*>(th + 1)[i] = static_cast<u8>(seq + i);
    th->check = upper_sum(ip6, th, 20 + kGroMss, IPPROTO_TCP);
    return skb;
}

}  // namespace

// Segments of one flow merge into one aggregate whose payload length is
// rewritten and whose type says TCP over IPv6; a segment that differs only
// in its traffic class ends the aggregate and goes up by itself.
KTEST_SUITE(ipv6_tcp_gro) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    u32 seq = 100;
    for (int i = 0; i < 3; i++, seq += kGroMss) {
        skbuff* skb = tcp_segment(seq, 0);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, e.rx(skb), i ? GRO_MERGED_FREE : GRO_HELD);
    }
    skbuff* other = tcp_segment(seq, 0x20);
    KT_ASSERT(t, other);
    e.rx(other);
    e.flush();
    KT_ASSERT(t, got.n == 2);
    skbuff* a = got.first;
    KT_EXPECT_EQ(t, got.count[0], 3);
    KT_EXPECT_EQ(t, got.type[0], SKB_GSO_TCPV6);
    KT_EXPECT_EQ(t, got.count[1], 1);
    const ipv6hdr* ip6 = reinterpret_cast<const ipv6hdr*>(a->data);
    KT_EXPECT_EQ(t, ntohs(ip6->payload_len), a->len - sizeof(ipv6hdr));
    KT_EXPECT_EQ(t, a->len, sizeof(ipv6hdr) + 8 + 20 + 3 * kGroMss);
    const auto* th = reinterpret_cast<const tcphdr*>(a->data + sizeof(ipv6hdr) + 8);
    KT_EXPECT_EQ(t, th->check, u16(~csum_fold(ip6_pseudo_sum(&ip6->saddr, &ip6->daddr, 20 + 3 * kGroMss, IPPROTO_TCP))));
}

namespace {

int tunnel_completes;
skbuff** tunnel_receive(skbuff**, skbuff*, udp_offload*) { return nullptr; }
int tunnel_complete(skbuff*, int, udp_offload*) {
    tunnel_completes++;
    return 0;
}

}  // namespace

// UDP over IPv6 into a tunnel's merging: a zero checksum passes validation
// (IPv6 tunnels may send none) and completes as a tunnel without an outer
// checksum; one with a checksum completes with it primed.
KTEST_SUITE(ipv6_udp_tunnel_gro) {
    udp_offload tunnel = {htons(4789), 4, tunnel_receive, tunnel_complete};
    KT_ASSERT(t, udp_add_offload(&tunnel) == 0);
    static const bool kinds[] = {false, true};
    for (const bool summed : kinds) {
        skbuff* skb = frame(NEXTHDR_UDP, nullptr, 0, 8 + 40);
        KT_ASSERT(t, skb);
        auto* ip6 = reinterpret_cast<ipv6hdr*>(skb_network_header(skb));
        auto* uh = reinterpret_cast<udphdr*>(skb_transport_header(skb));
        uh->source = htons(7000);
        uh->dest = htons(4789);
        uh->len = htons(8 + 40);
        if (summed) uh->check = upper_sum(ip6, uh, 8 + 40, IPPROTO_UDP);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
        skbuff* held = nullptr;
        const packet_offload* po = gro_find_receive_by_type(htons(kEthIpv6));
        KT_ASSERT(t, po);
        rcu_read_lock();
        po->gro_receive(&held, skb);
        rcu_read_unlock();
        KT_EXPECT(t, !NAPI_GRO_CB(skb)->flush);
        KT_EXPECT(t, NAPI_GRO_CB(skb)->is_ipv6);
        tunnel_completes = 0;
        skb_shinfo(skb)->gso_type = 0;
        rcu_read_lock();
        KT_EXPECT_EQ(t, po->gro_complete(skb, 0), 0);
        rcu_read_unlock();
        KT_EXPECT_EQ(t, tunnel_completes, 1);
        KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, summed ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL);
        kfree_skb(skb);
    }
    udp_del_offload(&tunnel);
    synchronize_rcu();
}

// The extension-header records are registered as a pair: when the second
// cannot be, the first is taken back.
KTEST_SUITE(ipv6_exthdr_offloads_register_as_a_pair) {
    const ip_proto_offload* rthdr = inet6_offloads[NEXTHDR_ROUTING];
    const ip_proto_offload* dstopt = inet6_offloads[NEXTHDR_DEST];
    KT_ASSERT(t, rthdr && dstopt && (rthdr->flags & INET6_PROTO_GSO_EXTHDR) && (dstopt->flags & INET6_PROTO_GSO_EXTHDR));
    KT_ASSERT(t, inet6_del_offload(rthdr, NEXTHDR_ROUTING) == 0 && inet6_del_offload(dstopt, NEXTHDR_DEST) == 0);
    static const ip_proto_offload squatter = {};
    KT_ASSERT(t, inet6_add_offload(&squatter, NEXTHDR_DEST) == 0);
    KT_EXPECT(t, ipv6_exthdrs_offload_init() != 0);
    KT_EXPECT(t, inet6_offloads[NEXTHDR_ROUTING] == nullptr);
    KT_EXPECT(t, inet6_del_offload(&squatter, NEXTHDR_DEST) == 0);
    KT_EXPECT_EQ(t, ipv6_exthdrs_offload_init(), 0);
    KT_EXPECT(t, inet6_offloads[NEXTHDR_ROUTING] && inet6_offloads[NEXTHDR_DEST]);
}
