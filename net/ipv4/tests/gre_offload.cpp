// GRE through the IPv4 offloads, and the tunnel devices' helpers: TCP
// segments inside GRE merge on receive when their tunnel (flags, type, key)
// is the same and its checksum holds, never with sequence numbers; an
// aggregate inside GRE is cut with the outer headers and a GRE checksum on
// every segment, or left whole when its inner packet cannot be cut; the
// header pull, the offload set-up and the statistics of tunnel devices.
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

#include "csum_check.h"
#include "ipv4_fixture.h"
#include "packet_fixture.h"

namespace {

using csum_check::be16_at;

constexpr u8 IPPROTO_GRE = 47;
constexpr u16 F_CSUM = 0x8000, F_KEY = 0x2000, F_SEQ = 0x1000;
constexpr u32 kHeadroom = 64;
const u32 kSrc = __builtin_bswap32(0x0A010001), kDst = __builtin_bswap32(0x0A010002);
const u32 kInSrc = __builtin_bswap32(0x0A020001), kInDst = __builtin_bswap32(0x0A020002);

u32 gre_len(u16 flags) {
    return 4 + (flags & F_CSUM ? 4 : 0) + (flags & F_KEY ? 4 : 0) + (flags & F_SEQ ? 4 : 0);
}
u8 payload_byte(u32 i) { return static_cast<u8>(i * 7 + 3); }

void put_ip(u8* p, u32 tot_len, u16 id, u8 proto, u32 saddr, u32 daddr) {
    auto* iph = reinterpret_cast<iphdr*>(p);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons(static_cast<u16>(tot_len));
    iph->id = htons(id);
    iph->frag_off = htons(IP_DF);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(iph);
}

struct gre_pkt {
    u16 flags = F_CSUM | F_KEY;
    u32 key = 0x11223344;
    u32 tcp_seq = 1000;
    u32 payload = 100;
    u16 id = 1;
    bool bad_gre_sum = false;
    bool tcp_sum = true;  // else the TCP checksum is left to whoever cuts it
};

// Ethernet, IPv4 (GRE), the GRE header, then an inner IPv4 TCP segment.
skbuff* gre_packet(net_device* dev, const gre_pkt& g) {
    const u32 gl = gre_len(g.flags), inner = 40 + g.payload;
    const u32 total = ETH_HLEN + 20 + gl + inner;
    skbuff* skb = alloc_skb(kHeadroom + total + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHeadroom);
    u8* p = skb_put(skb, total);
    memset(p, 0, total);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    p[12] = 0x08;
    put_ip(p + ETH_HLEN, 20 + gl + inner, g.id, IPPROTO_GRE, kSrc, kDst);
    u8* gre = p + ETH_HLEN + 20;
    gre[0] = static_cast<u8>(g.flags >> 8);
    gre[1] = static_cast<u8>(g.flags);
    gre[2] = 0x08;  // IPv4 inside
    u8* opt = gre + 4 + (g.flags & F_CSUM ? 4 : 0);
    if (g.flags & F_KEY) {
        const u32 key = htonl(g.key);
        memcpy(opt, &key, 4);
        opt += 4;
    }
    if (g.flags & F_SEQ) opt[3] = static_cast<u8>(g.tcp_seq);
    u8* in = gre + gl;
    put_ip(in, inner, static_cast<u16>(0x2000 + g.id), IPPROTO_TCP, kInSrc, kInDst);
    auto* th = reinterpret_cast<tcphdr*>(in + 20);
    th->source = htons(1000);
    th->dest = htons(80);
    th->seq = htonl(g.tcp_seq);
    th->ack_seq = htonl(5);
    th->doff = 5;
    th->flags = TCPHDR_ACK;
    th->window = htons(1000);
    for (u32 i = 0; i < g.payload; i++) in[40 + i] = payload_byte(g.tcp_seq - 1000 + i);
    if (g.tcp_sum)
        th->check = csum_fold(csum_partial(th, static_cast<int>(20 + g.payload),
                                           tcp_v4_pseudo_sum(kInSrc, kInDst, 20 + g.payload, 0)));
    if (g.flags & F_CSUM) {
        u16 sum = csum_fold(csum_partial(gre, static_cast<int>(gl + inner), 0));
        if (g.bad_gre_sum) sum ^= 0x10;
        memcpy(gre + 4, &sum, 2);
    }
    skb->dev = dev;
    return skb;
}

struct caught {
    int n;
    u16 count[8];
    u16 gso_type[8];
    bool encap[8];
} got;

int catch_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (got.n < 8) {
        got.count[got.n] = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_count : 1;
        got.gso_type[got.n] = skb_shinfo(skb)->gso_type;
        got.encap[got.n] = skb->encap;
    }
    got.n++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type catch_pt = {.type = htons(ETH_P_IP), .func = catch_rcv};

}  // namespace

KTEST_SUITE(gre_gro) {
    net_device* dev = alloc_etherdev(0);
    KT_ASSERT(t, dev);
    dev->features |= NETIF_F_GRO;
    static napi_struct napi;
    napi = {};
    netif_napi_add(dev, &napi, nullptr, 64);
    catch_pt.dev = dev;
    dev_add_pack(&catch_pt);
    auto rx = [&](gre_pkt g) {
        skbuff* skb = gre_packet(dev, g);
        skb->l3_proto = eth_type_trans(skb, dev);
        skb->flow_hash = 9;
        local_bh_disable();
        gro_result r = napi_gro_receive(&napi, skb);
        local_bh_enable();
        return r;
    };
    auto flush = [&] {
        local_bh_disable();
        napi_gro_flush(&napi, false);
        local_bh_enable();
    };
    struct {
        const char* what;
        gre_pkt second;  // after a first packet with key and checksum, sequence 1000, id 1
        int delivered;   // frames going up
        u16 first_count;
    } cases[] = {
        {"same tunnel: merged", {.tcp_seq = 1100, .id = 2}, 1, 2},
        {"another key: another flow", {.key = 0x55, .tcp_seq = 1100, .id = 2}, 2, 1},
        {"a bad GRE checksum: alone", {.tcp_seq = 1100, .id = 2, .bad_gre_sum = true}, 2, 1},
        {"no checksum: other flags", {.flags = F_KEY, .tcp_seq = 1100, .id = 2}, 2, 1},
    };
    for (const auto& c : cases) {
        got = {};
        rx({});
        rx(c.second);
        flush();
        ktest_check(t, got.n == c.delivered && got.count[0] == c.first_count, c.what, __FILE__, __LINE__);
    }
    // The merged aggregate is marked as GRE's, to be cut again if forwarded.
    got = {};
    rx({});
    rx({.tcp_seq = 1100, .id = 2});
    rx({.tcp_seq = 1200, .id = 3});
    flush();
    KT_EXPECT(t, got.n == 1 && got.count[0] == 3 && got.encap[0]);
    KT_EXPECT(t, (got.gso_type[0] & (SKB_GSO_GRE | SKB_GSO_TCPV4)) == (SKB_GSO_GRE | SKB_GSO_TCPV4));
    // Sequence numbers: never merged.
    got = {};
    rx({.flags = F_SEQ, .tcp_seq = 1000});
    rx({.flags = F_SEQ, .tcp_seq = 1100, .id = 2});
    flush();
    KT_EXPECT(t, got.n == 2 && got.count[0] == 1 && got.count[1] == 1);
    dev_remove_pack(&catch_pt);
    netif_napi_del(&napi);
    free_netdev(dev);
}

namespace {

// A TCP aggregate of `payload` bytes inside GRE with a checksum, as a GRE
// device hands it to its transmit: data at the outer MAC header.
skbuff* gre_aggregate(net_device* dev, u32 payload, u32 mss) {
    gre_pkt g = {.flags = F_CSUM | F_KEY, .payload = payload, .id = 0x100, .tcp_sum = false};
    skbuff* skb = gre_packet(dev, g);
    if (!skb) return nullptr;
    const u16 at = static_cast<u16>(kHeadroom);
    skb->l3_proto = htons(ETH_P_IP);
    skb->l2_hdr = at;
    skb->l3_hdr = static_cast<u16>(at + ETH_HLEN);
    skb->l4_hdr = static_cast<u16>(at + ETH_HLEN + 20);
    skb->inner_l2 = skb->inner_l3 = static_cast<u16>(skb->l4_hdr + gre_len(g.flags));
    skb->inner_l4 = static_cast<u16>(skb->inner_l3 + 20);
    skb->inner_ip = 1;
    skb->inner_proto = IPPROTO_TCP;
    skb->encap = 1;
    skbuff_shared* sh = skb_shinfo(skb);
    sh->gso_size = static_cast<u16>(mss);
    sh->gso_count = static_cast<u16>((payload + mss - 1) / mss);
    sh->gso_type = SKB_GSO_TCPV4 | SKB_GSO_GRE_CSUM;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = skb->inner_l4;
    skb->sum_offset = 16;
    return skb;
}

}  // namespace

KTEST_SUITE(gre_gso) {
    net_device* dev = ipv4_fixture::up_dev("gre%d");
    KT_ASSERT(t, dev);
    constexpr u32 kPayload = 350, kMss = 100, kGre = 12, kOuter = ETH_HLEN + 20 + kGre;
    skbuff* agg = gre_aggregate(dev, kPayload, kMss);
    KT_ASSERT(t, agg);
    u8 saved[kOuter];
    memcpy(saved, agg->data, kOuter);
    skbuff* segs = skb_gso_segment(agg, 0);
    KT_ASSERT(t, !IS_ERR_OR_NULL(segs));
    u32 n = 0, off = 0;
    for (skbuff* seg = segs; seg; seg = seg->q_next, n++) {
        const u32 chunk = kPayload - off < kMss ? kPayload - off : kMss;
        const u8* p = seg->data;
        KT_EXPECT_EQ(t, seg->len, kOuter + 40 + chunk);
        KT_EXPECT(t, seg->l4_hdr == seg->l2_hdr + ETH_HLEN + 20 && seg->encap);
        // Outer IPv4: this segment's length and identification.
        KT_EXPECT_EQ(t, be16_at(p + ETH_HLEN + 2), seg->len - ETH_HLEN);
        KT_EXPECT_EQ(t, be16_at(p + ETH_HLEN + 4), 0x100 + n);
        KT_EXPECT(t, csum_check::ip_ok(p + ETH_HLEN));
        // GRE: flags, type and key kept; its checksum covers this segment.
        const u8* gre = p + ETH_HLEN + 20;
        KT_EXPECT(t, !memcmp(gre, saved + ETH_HLEN + 20, 4) && !memcmp(gre + 8, saved + ETH_HLEN + 28, 4));
        KT_EXPECT_EQ(t, csum_check::fold(csum_check::add(0, gre, seg->len - ETH_HLEN - 20)), 0xffff);
        // The inner segment: its length, sequence and checksum.
        const u8* in = gre + kGre;
        KT_EXPECT_EQ(t, be16_at(in + 2), 40 + chunk);
        const auto* th = reinterpret_cast<const tcphdr*>(in + 20);
        KT_EXPECT_EQ(t, ntohl(th->seq), 1000 + off);
        KT_EXPECT(t, csum_check::l4_ok(kInSrc, kInDst, IPPROTO_TCP, th, 20 + chunk));
        bool same = true;
        for (u32 i = 0; i < chunk; i++) same &= in[40 + i] == payload_byte(off + i);
        KT_EXPECT(t, same);
        off += chunk;
    }
    KT_EXPECT_EQ(t, n, 4u);
    KT_EXPECT(t, agg->data == agg->head + kHeadroom && !memcmp(agg->data, saved, kOuter) && agg->encap &&
                     agg->l4_hdr == kHeadroom + ETH_HLEN + 20);
    kfree_skb_list(segs);
    kfree_skb(agg);

    // An inner packet nobody can cut: refused, the aggregate left whole and
    // still marked as a tunnel's.
    agg = gre_aggregate(dev, kPayload, kMss);
    KT_ASSERT(t, agg);
    agg->data[ETH_HLEN + 20 + 3] = 0x99;  // GRE type 0x0899
    memcpy(saved, agg->data, kOuter);
    segs = skb_gso_segment(agg, 0);
    KT_EXPECT(t, IS_ERR(segs));
    KT_EXPECT(t, agg->data == agg->head + kHeadroom && agg->len == kOuter + 40 + kPayload &&
                     !memcmp(agg->data, saved, kOuter) && agg->encap && agg->l3_proto == htons(ETH_P_IP) &&
                     agg->l2_hdr == kHeadroom && agg->l3_hdr == kHeadroom + ETH_HLEN);
    // Not marked as a tunnel's: refused.
    agg->data[ETH_HLEN + 20 + 3] = 0x00;
    agg->encap = 0;
    KT_EXPECT(t, IS_ERR(skb_gso_segment(agg, 0)));
    kfree_skb(agg);
    ipv4_fixture::remove_dev(dev);
}

// The header pull of a tunnel's receive: the inner protocol, a bridged
// frame's own type (802.2 for a length field), and too short a packet.
KTEST_SUITE(iptunnel_pull_header) {
    struct {
        u16 proto, inner_type;
        u32 after;  // bytes behind the 8-byte tunnel header
        int err;
        u16 want;
    } cases[] = {
        {ETH_P_IP, 0, 40, 0, ETH_P_IP},
        {ETH_P_TEB, 0x0800, 40, 0, ETH_P_IP},
        {ETH_P_TEB, 0x05dc, 40, 0, ETH_P_802_2},
        {ETH_P_TEB, 0x0800, 10, -ENOMEM, 0},
    };
    for (const auto& c : cases) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        KT_ASSERT(t, skb);
        u8* p = skb_put(skb, 8 + c.after);
        memset(p, 0, 8 + c.after);
        if (c.after >= 14) {
            p[8 + 12] = static_cast<u8>(c.inner_type >> 8);
            p[8 + 13] = static_cast<u8>(c.inner_type);
        }
        skb->fwmark = 5;
        skb->vlan_tag = 0x1005;
        int err = iptunnel_pull_header(skb, 8, htons(c.proto));
        KT_EXPECT_EQ(t, err, c.err);
        if (!err) {
            KT_EXPECT(t, skb->l3_proto == htons(c.want) && skb->len == c.after && !skb->vlan_tag);
            KT_EXPECT_EQ(t, skb->rx_kind, PACKET_HOST);
        }
        kfree_skb(skb);
    }
}

// Offload set-up: a GSO packet keeps its segments and gains the tunnel's
// type; a lone packet left for the device to sum is summed here when the
// tunnel asks, and otherwise keeps its request.
KTEST_SUITE(iptunnel_offloads_and_stats) {
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, 60);
    memset(p, 0xab, 60);
    skb_reset_network_header(skb);
    skb_shinfo(skb)->gso_size = 20;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
    KT_ASSERT(t, !IS_ERR(skb));
    KT_EXPECT(t, skb->encap && skb->inner_l3 == skb->l3_hdr);
    KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_GRE);
    skb_shinfo(skb)->gso_size = 0;
    skb->encap = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = static_cast<u16>(skb->data - skb->head);
    skb->sum_offset = 16;
    memset(skb->data + 16, 0, 2);
    skb = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
    KT_ASSERT(t, !IS_ERR(skb));
    KT_EXPECT(t, !skb->encap && skb->ip_summed == CHECKSUM_NONE);
    KT_EXPECT_EQ(t, csum_check::fold(csum_check::add(0, skb->data, 60)), 0xffff);
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    skb = iptunnel_handle_offloads(skb, false, 0);
    KT_EXPECT(t, skb->encap && skb->ip_summed == CHECKSUM_NONE);
    kfree_skb(skb);

    // Statistics: the per-CPU counters summed, the device's errors copied.
    net_device* dev = alloc_etherdev(0);
    KT_ASSERT(t, dev);
    static pcpu_sw_netstats tstats[NR_CPUS];
    for (int cpu = 0; cpu < NR_CPUS; cpu++) tstats[cpu] = {.rx_packets = 3, .rx_bytes = 300, .tx_packets = 2, .tx_bytes = 200, .syncp = {}};
    dev->tstats = tstats;
    dev->stats.rx_crc_errors = 4;
    dev->stats.tx_dropped = 6;
    dev->stats.collisions = 1;
    rtnl_link_stats64 st = {};
    KT_EXPECT(t, ip_tunnel_get_stats64(dev, &st) == &st);
    KT_EXPECT(t, st.rx_packets == 3u * NR_CPUS && st.rx_bytes == 300u * NR_CPUS && st.tx_packets == 2u * NR_CPUS &&
                     st.tx_bytes == 200u * NR_CPUS);
    KT_EXPECT(t, st.rx_crc_errors == 4 && st.tx_dropped == 6 && st.collisions == 1);
    dev->tstats = nullptr;
    free_netdev(dev);
}

// A tunnel's transmit: the outer header as asked for, sent through local
// output to a capturing device, the inner length returned.
KTEST_SUITE(iptunnel_xmit) {
    u32 peers[] = {packet_fixture::net9(2)};
    net_device* cap = packet_fixture::up_with("gretx%d", peers, 1);
    KT_ASSERT(t, cap);
    ipv4_flow_key fl = {};
    fl.daddr = packet_fixture::net9(2);
    rtable* rt = ip_route_output_key(&init_net, &fl);
    KT_ASSERT(t, !IS_ERR(rt));
    skbuff* skb = alloc_skb(128 + 20, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, 128);
    memset(skb_put(skb, 20), 0x5a, 20);
    KT_EXPECT_EQ(t, iptunnel_xmit(nullptr, rt, skb, packet_fixture::net9(1), packet_fixture::net9(2), 253, 0x10, 9,
                                  htons(IP_DF), false),
                 20);
    skbuff* out = packet_fixture::pop();
    KT_ASSERT(t, out);
    const auto* iph = reinterpret_cast<const iphdr*>(out->data);
    KT_EXPECT(t, iph->protocol == 253 && iph->tos == 0x10 && iph->ttl == 9 && iph->frag_off == htons(IP_DF) &&
                     ntohs(iph->tot_len) == 40 && iph->daddr == packet_fixture::net9(2) && csum_check::ip_ok(iph));
    kfree_skb(out);
    packet_fixture::down(cap);
}
