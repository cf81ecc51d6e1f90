// TCP over IPv4 through receive merging: real segments, summed as a peer
// would send them, go through napi_gro_receive on a test device; what
// leaves GRO is caught beside ip_rcv and checked as the stack would see it.
#include <net/inet_common.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

namespace {

constexpr u32 kMss = 100;
constexpr u32 kSaddr = 0x0100000a, kDaddr = 0x0200000a;  // 10.0.0.1 → 10.0.0.2

struct seg {
    u32 seq = 1000;
    u32 len = kMss;
    u8 flags = TCPHDR_ACK;
    u16 sport = 4000;
    u16 id = 7;
    u8 ttl = 64;
    u16 frag = IP_DF;
    u32 tsval = 55;       // timestamp option value
    bool ip_option = false;
    bool bad_sum = false;
};

struct caught {
    int n;
    u16 count[8];
    u32 len[8];
    skbuff* first;  // kept for inspection
} got;

int catch_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (got.n < 8) {
        got.count[got.n] = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_count : 1;
        got.len[got.n] = skb->len;
    }
    if (got.n++ == 0)
        got.first = skb;
    else
        kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type catch_pt = {.type = htons(ETH_P_IP), .func = catch_rcv};

skbuff* build(net_device* dev, const seg& s) {
    const u32 iphl = s.ip_option ? 24 : 20, thl = 32;
    skbuff* skb = alloc_skb(2048, GFP_KERNEL);
    skb_reserve(skb, 66);
    u8* p = skb_put(skb, ETH_HLEN + iphl + thl + s.len);
    memset(p, 0, ETH_HLEN + iphl + thl);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    p[12] = 0x08;
    auto* iph = reinterpret_cast<iphdr*>(p + ETH_HLEN);
    iph->version = 4;
    iph->ihl = iphl / 4;
    iph->tot_len = htons(static_cast<u16>(iphl + thl + s.len));
    iph->id = htons(s.id);
    iph->frag_off = htons(s.frag);
    iph->ttl = s.ttl;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = kSaddr;
    iph->daddr = kDaddr;
    if (s.ip_option) memset(iph + 1, 1, 4);  // four no-op options
    ip_send_check(iph);
    auto* th = reinterpret_cast<tcphdr*>(p + ETH_HLEN + iphl);
    th->source = htons(s.sport);
    th->dest = htons(80);
    th->seq = htonl(s.seq);
    th->ack_seq = htonl(5);
    th->doff = thl / 4;
    th->flags = s.flags;
    th->window = htons(1000);
    u8* opt = reinterpret_cast<u8*>(th + 1);
    const u8 ts[12] = {1, 1, 8, 10, 0, 0, 0, static_cast<u8>(s.tsval), 0, 0, 0, 9};
    memcpy(opt, ts, sizeof(ts));
    for (u32 i = 0; i < s.len; i++) opt[12 + i] = static_cast<u8>(s.seq + i);
    th->check = csum_fold(csum_partial(th, static_cast<int>(thl + s.len), tcp_v4_pseudo_sum(kSaddr, kDaddr, thl + s.len, 0)));
    if (s.bad_sum) th->check ^= 0x100;
    skb->dev = dev;
    skb->l3_proto = eth_type_trans(skb, dev);
    skb->flow_hash = s.sport;
    skb->ip_summed = CHECKSUM_NONE;  // checked in software inside GRO
    return skb;
}

struct tcp_gro_env {
    net_device* dev;
    napi_struct napi = {};
    tcp_gro_env() {
        dev = alloc_etherdev(0);
        if (!dev) return;
        dev->features |= NETIF_F_GRO;
        netif_napi_add(dev, &napi, nullptr, 64);
        catch_pt.dev = dev;
        dev_add_pack(&catch_pt);
        got = {};
    }
    ~tcp_gro_env() {
        if (!dev) return;
        if (got.first) kfree_skb(got.first);
        dev_remove_pack(&catch_pt);
        netif_napi_del(&napi);
        free_netdev(dev);
    }
    gro_result rx(const seg& s) {
        local_bh_disable();
        gro_result r = napi_gro_receive(&napi, build(dev, s));
        local_bh_enable();
        return r;
    }
    void flush() {
        local_bh_disable();
        napi_gro_flush(&napi, false);
        local_bh_enable();
    }
};

}  // namespace

// A run of full segments leaves as one aggregate: its IP length and header
// sum rewritten, the TCP sum field primed for the pseudo header, marked
// known good, counting its segments, and the payload in order.
KTEST_SUITE(tcp_gro_merges_a_run) {
    tcp_gro_env e;
    KT_ASSERT(t, e.dev);
    constexpr int kSegs = 30;  // past the received frame's own buffer
    seg s;
    KT_EXPECT_EQ(t, e.rx(s), GRO_HELD);
    for (int i = 1; i < kSegs; i++) {
        s.seq += kMss;
        s.id++;
        s.tsval = 55;
        KT_EXPECT_EQ(t, e.rx(s), GRO_MERGED_FREE);
    }
    KT_EXPECT_EQ(t, got.n, 0);
    e.flush();
    KT_ASSERT(t, got.n == 1);
    skbuff* a = got.first;
    KT_EXPECT_EQ(t, got.count[0], u16(kSegs));
    KT_EXPECT_EQ(t, a->len, 20 + 32 + kSegs * kMss);
    const iphdr* iph = reinterpret_cast<const iphdr*>(a->data);
    KT_EXPECT_EQ(t, ntohs(iph->tot_len), a->len);
    KT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
    const tcphdr* th = reinterpret_cast<const tcphdr*>(a->data + 20);
    KT_EXPECT_EQ(t, th->check, u16(~csum_fold(tcp_v4_pseudo_sum(kSaddr, kDaddr, a->len - 20, 0))));
    KT_EXPECT_EQ(t, a->ip_summed, CHECKSUM_PARTIAL);
    KT_EXPECT_EQ(t, skb_shinfo(a)->gso_size, u16(kMss));
    KT_EXPECT_EQ(t, skb_shinfo(a)->gso_type, SKB_GSO_TCPV4);
    bool in_order = true;
    for (u32 i = 0; i < kSegs * kMss; i++) in_order &= a->data[52 + i] == static_cast<u8>(1000 + i);
    KT_EXPECT(t, in_order);
}

// Frames whose payload a page-based receive ring left in a page (headers
// in the linear area) merge by handing their pages to the aggregate, both
// when GRO sums them and when the device vouched for the sum; the
// aggregate reads back in order.
KTEST_SUITE(tcp_gro_merges_frames_in_pages) {
    constexpr u32 kSegs = 10;
    const u8 summed[] = {CHECKSUM_NONE, CHECKSUM_UNNECESSARY};
    for (u8 how : summed) {
        tcp_gro_env e;
        KT_ASSERT(t, e.dev);
        seg s;
        for (u32 i = 0; i < kSegs; i++) {
            skbuff* skb = build(e.dev, s);
            page* pg = alloc_page(GFP_KERNEL);
            KT_ASSERT(t, skb && pg);
            memcpy(static_cast<u8*>(page_address(pg)) + 128, skb->tail - kMss, kMss);
            skb_trim(skb, skb->len - kMss);
            skb_fill_page_desc(skb, 0, pg, 128, kMss);
            skb->len += kMss;
            skb->data_len += kMss;
            skb->mem_charge += static_cast<u32>(PAGE_SIZE);
            skb->ip_summed = how;
            local_bh_disable();
            const gro_result r = napi_gro_receive(&e.napi, skb);
            local_bh_enable();
            KT_EXPECT_EQ(t, r, i ? GRO_MERGED_FREE : GRO_HELD);
            s.seq += kMss;
            s.id++;
        }
        e.flush();
        KT_ASSERT(t, got.n == 1);
        skbuff* a = got.first;
        KT_EXPECT_EQ(t, got.count[0], u16(kSegs));
        KT_EXPECT_EQ(t, a->len, 20 + 32 + kSegs * kMss);
        KT_EXPECT_EQ(t, skb_shinfo(a)->frag_count, kSegs);
        static u8 payload[kSegs * kMss];
        KT_EXPECT_EQ(t, skb_copy_bits(a, 52, payload, sizeof(payload)), 0);
        bool in_order = true;
        for (u32 i = 0; i < sizeof(payload); i++) in_order &= payload[i] == static_cast<u8>(1000 + i);
        KT_EXPECT(t, in_order);
    }
}

// An aggregate sent on (as forwarding does) to a device that cannot cut
// it leaves as the segments it was made of: the same headers with their
// lengths, identifications, sequence numbers and sums redone, PSH only on
// the last, the payload whole.
KTEST_SUITE(tcp_gso_cuts_an_aggregate) {
    tcp_gro_env e;
    KT_ASSERT(t, e.dev);
    constexpr u32 kSegs = 12;
    seg s;
    for (u32 i = 0; i < kSegs; i++) {
        if (i == kSegs - 1) s.flags |= TCPHDR_PSH;
        e.rx(s);
        s.seq += kMss;
        s.id++;
    }
    e.flush();
    KT_ASSERT(t, got.n == 1 && got.count[0] == kSegs);
    skbuff* a = got.first;
    got.first = nullptr;
    skb_push(a, ETH_HLEN);
    e.dev->features &= ~NETIF_F_TSO;
    skbuff* segs = validate_xmit_skb_list(a, e.dev);
    KT_ASSERT(t, segs);
    u32 n = 0, seq = 1000;
    bool ok = true;
    while (skbuff* g = segs) {
        segs = g->q_next;
        const u8* d = g->data;
        const auto* iph = reinterpret_cast<const iphdr*>(d + ETH_HLEN);
        const auto* th = reinterpret_cast<const tcphdr*>(d + ETH_HLEN + 20);
        const u32 tlen = 32 + kMss;
        ok &= g->len == ETH_HLEN + 20 + tlen && d[12] == 0x08 && !memcmp(d, e.dev->dev_addr, ETH_ALEN);
        ok &= ntohs(iph->tot_len) == 20 + tlen && ntohs(iph->id) == 7 + n && ip_fast_csum(iph, 5) == 0;
        ok &= ntohl(th->seq) == seq && !csum_fold(csum_partial(th, tlen, tcp_v4_pseudo_sum(kSaddr, kDaddr, tlen, 0)));
        ok &= !!(th->flags & TCPHDR_PSH) == (n == kSegs - 1);
        for (u32 i = 0; i < kMss; i++) ok &= d[ETH_HLEN + 52 + i] == static_cast<u8>(seq + i);
        seq += kMss;
        n++;
        kfree_skb(g);
    }
    KT_EXPECT_EQ(t, n, kSegs);
    KT_EXPECT(t, ok);

    // A frame left for the device to sum, to a device that cannot: summed
    // in software on the way out.
    s = seg();
    skbuff* one = build(e.dev, s);
    skb_push(one, ETH_HLEN);
    auto* th = reinterpret_cast<tcphdr*>(one->data + ETH_HLEN + 20);
    const u16 good = th->check;
    const u32 tlen = 32 + kMss;
    th->check = static_cast<u16>(~csum_fold(tcp_v4_pseudo_sum(kSaddr, kDaddr, tlen, 0)));
    one->ip_summed = CHECKSUM_PARTIAL;
    one->sum_start = static_cast<u16>(reinterpret_cast<u8*>(th) - one->head);
    one->sum_offset = 16;
    e.dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM);
    one = validate_xmit_skb_list(one, e.dev);
    KT_ASSERT(t, one);
    KT_EXPECT_EQ(t, th->check, good);
    KT_EXPECT_EQ(t, one->ip_summed, CHECKSUM_NONE);
    kfree_skb(one);
}

// One segment after a held one, differing as the table says: whether it
// joins, and what goes up (deliveries in order, the first one's count).
KTEST_SUITE(tcp_gro_flush_rules) {
    struct row {
        const char* what;
        void (*change)(seg&);
        int delivered;
        u16 first_count;
    };
    static const row rows[] = {
        {"next segment", [](seg&) {}, 1, 2},
        {"shorter one joins and ends it", [](seg& s) { s.len = 40; }, 1, 2},
        {"PSH joins and ends it", [](seg& s) { s.flags |= TCPHDR_PSH; }, 1, 2},
        {"FIN joins and ends it", [](seg& s) { s.flags |= TCPHDR_FIN; }, 1, 2},
        {"longer one", [](seg& s) { s.len = kMss + 1; }, 2, 1},
        {"pure ACK", [](seg& s) { s.len = 0; }, 2, 1},
        {"sequence gap", [](seg& s) { s.seq += 1; }, 2, 1},
        {"other timestamp", [](seg& s) { s.tsval = 56; }, 2, 1},
        {"SYN", [](seg& s) { s.flags |= TCPHDR_SYN; }, 2, 1},
        {"RST", [](seg& s) { s.flags |= TCPHDR_RST; }, 2, 1},
        {"URG", [](seg& s) { s.flags |= TCPHDR_URG; }, 2, 1},
        {"CWR", [](seg& s) { s.flags |= TCPHDR_CWR; }, 2, 1},
        {"other port", [](seg& s) { s.sport++; }, 2, 1},
        {"bad TCP sum", [](seg& s) { s.bad_sum = true; }, 2, 1},
        {"IP options", [](seg& s) { s.ip_option = true; }, 2, 1},
        {"IP fragment", [](seg& s) { s.frag = IP_MF; }, 2, 1},
        {"other TTL", [](seg& s) { s.ttl = 63; }, 2, 1},
        {"identification jumps", [](seg& s) { s.id += 5; }, 2, 1},
    };
    for (const row& r : rows) {
        tcp_gro_env e;
        KT_ASSERT(t, e.dev);
        seg a;
        e.rx(a);
        seg b = a;
        b.seq += kMss;
        b.id++;
        r.change(b);
        e.rx(b);
        e.flush();
        if (!KT_EXPECT_EQ(t, got.n, r.delivered) || !KT_EXPECT_EQ(t, got.count[0], r.first_count))
            pr_err("tcp_gro_flush_rules: case \"%s\"\n", r.what);
    }
}
