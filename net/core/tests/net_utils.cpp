// The address parsers against tables of good and bad texts (part limits,
// "::" and embedded dotted quads, delimiters and where parsing stopped),
// one-time random secrets, and a packet cut into three TSO segments.
#include <net/ip.h>
#include <net/net_random_once.h>
#include <net/tcp.h>
#include <net/tso.h>
#include <ulvek/byteorder.h>
#include <ulvek/inet.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

KTEST_SUITE(in_aton) {
    u32 a = in_aton("10.1.2.3");
    const u8* b = reinterpret_cast<const u8*>(&a);
    KT_EXPECT(t, b[0] == 10 && b[1] == 1 && b[2] == 2 && b[3] == 3);
    // No validation: a part above 255 spills into the byte before it, a
    // newline ends the address, missing parts are zero.
    KT_EXPECT_EQ(t, ntohl(in_aton("1.2.0.256")), 0x01020100u);
    KT_EXPECT_EQ(t, ntohl(in_aton("192.168.0.1\nrest")), 0xc0a80001u);
    KT_EXPECT_EQ(t, ntohl(in_aton("7.8")), 0x07080000u);
}

KTEST_SUITE(in4_pton) {
    static const struct {
        const char* text;
        int len, delim;
        int ok;
        u8 addr[4];
        int stop;  // offset where parsing stopped
    } cases[] = {
        {"10.0.0.1", -1, -1, 1, {10, 0, 0, 1}, 8},
        {"255.255.255.255", -1, -1, 1, {255, 255, 255, 255}, 15},
        {"0.0.0.0", -1, -1, 1, {0, 0, 0, 0}, 7},
        {"256.1.1.1", -1, -1, 0, {}, 2},
        {"1.2.3.256", -1, -1, 0, {}, 8},
        {"1..2.3", -1, -1, 0, {}, 2},
        {"1.2.3", -1, -1, 0, {}, 5},
        {"1.2.3.4.5", -1, -1, 0, {}, 7},
        {".1.2.3", -1, -1, 0, {}, 0},
        {"1.2.3.", -1, -1, 0, {}, 6},
        {"1.2.3.a", -1, ' ', 0, {}, 6},
        {"1.2.3.4 more", -1, ' ', 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4x", -1, ' ', 0, {}, 7},
        {"1.2.3.4x", -1, -1, 1, {1, 2, 3, 4}, 7},
        {"1.2.3.4:80", -1, ' ', 1, {1, 2, 3, 4}, 7},
        {"9.8.7.65", 7, -1, 1, {9, 8, 7, 6}, 7},
        {"9.8.7.6", 6, -1, 0, {}, 6},
    };
    for (const auto& c : cases) {
        u8 dst[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        const char* end = nullptr;
        const int ok = in4_pton(c.text, c.len, dst, c.delim, &end);
        if (!KT_EXPECT_EQ(t, ok, c.ok)) printk("  in4_pton \"%s\"\n", c.text);
        KT_EXPECT_EQ(t, end - c.text, c.stop);
        static const u8 untouched[4] = {0xaa, 0xaa, 0xaa, 0xaa};
        KT_EXPECT(t, memcmp(dst, c.ok ? c.addr : untouched, 4) == 0);
    }
}

KTEST_SUITE(in6_pton) {
    static const struct {
        const char* text;
        int delim;
        int ok;
        u8 addr[16];
        int stop;
    } cases[] = {
        {"::", -1, 1, {}, 2},
        {"::1", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3},
        {"fe80::1", -1, 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
        {"1:2:3:4:5:6:7:8", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 15},
        {"1:2:3:4:5:6:7::", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, 15},
        {"ABCD:ef01::", -1, 1, {0xab, 0xcd, 0xef, 0x01}, 11},
        {"::ffff:10.0.0.1", -1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 15},
        {"1:2:3:4:5:6:1.2.3.4", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}, 19},
        {"1:2:3:4:5::1.2.3.4", -1, 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 1, 2, 3, 4}, 18},
        {"1:2:3:4:5:6::1.2.3.4", -1, 0, {}, 13},
        {"1:2:3:4:5:1.2.3.4", -1, 0, {}, 10},
        {"::1.2.3.256", -1, 0, {}, 10},
        {"fe80::1 dev", ' ', 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
        {"fe80::1]:80", ']', 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7},
        {"fe80::1g", ' ', 0, {}, 7},
        {"1::2::3", -1, 0, {}, 4},
        {"12345::", -1, 0, {}, 4},
        {"1:2:3:4:5:6:7:8:9", -1, 0, {}, 16},
        {"1:2:3:4:5:6:7:8::", -1, 0, {}, 17},
        {"1:2:3:4:5:6:7", -1, 0, {}, 13},
        {":1::", -1, 0, {}, 0},
        {":::", -1, 0, {}, 2},
        {"1:", -1, 0, {}, 2},
        {"", -1, 0, {}, 0},
    };
    for (const auto& c : cases) {
        u8 dst[16];
        memset(dst, 0xaa, sizeof(dst));
        const char* end = nullptr;
        const int ok = in6_pton(c.text, -1, dst, c.delim, &end);
        if (!KT_EXPECT_EQ(t, ok, c.ok)) printk("  in6_pton \"%s\"\n", c.text);
        if (!KT_EXPECT_EQ(t, end - c.text, c.stop)) printk("  in6_pton \"%s\"\n", c.text);
        u8 untouched[16];
        memset(untouched, 0xaa, sizeof(untouched));
        KT_EXPECT(t, memcmp(dst, c.ok ? c.addr : untouched, 16) == 0);
    }
    // The length bounds the text as a NUL would.
    u8 dst[16];
    KT_EXPECT_EQ(t, in6_pton("::12345", 4, dst, -1, nullptr), 1);
    KT_EXPECT_EQ(t, dst[15], 0x12);
}

KTEST_SUITE(net_random_once) {
    bool done = false;
    atomic_t check = {1};
    u8 key[16] = {}, zero[16] = {}, first[16];
    KT_EXPECT(t, __net_get_random_once(key, sizeof(key), &done, &check));
    KT_EXPECT(t, done && memcmp(key, zero, sizeof(key)) != 0);
    memcpy(first, key, sizeof(key));
    // A second call before the counter dropped fills nothing.
    KT_EXPECT(t, !__net_get_random_once(key, sizeof(key), &done, &check));
    KT_EXPECT(t, memcmp(key, first, sizeof(key)) == 0);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, atomic_read(&check), 0);
    // The use-site form fills once and then stays quiet.
    int fills = 0;
    for (int i = 0; i < 3; ++i) {
        if (net_get_random_once(key, sizeof(key))) ++fills;
        flush_scheduled_work();
    }
    KT_EXPECT_EQ(t, fills, 1);
}

// 14 + 20 + 20 bytes of headers, 200 payload bytes in the linear part and
// 100 in a page fragment, cut at 100 bytes a segment.
KTEST_SUITE(tso_segments) {
    constexpr int MAC = 14, HDR = 54, MSS = 100;
    skbuff* skb = alloc_skb(512, GFP_KERNEL);
    page* pg = alloc_page(GFP_KERNEL);
    if (!KT_EXPECT(t, skb && pg)) return;
    u8* p = skb_put(skb, HDR + 200);
    memset(p, 0, HDR);
    for (int i = 0; i < 200; ++i) p[HDR + i] = static_cast<u8>(i);
    skb_reset_mac_header(skb);
    skb->l3_hdr = static_cast<u16>(skb->l2_hdr + MAC);
    skb->l4_hdr = static_cast<u16>(skb->l3_hdr + 20);
    iphdr* iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->id = htons(0xfffe);
    tcphdr* th = tcp_hdr(skb);
    th->doff = 5;
    th->seq = htonl(0xffffff80u);
    th->flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN;
    u8* fp = static_cast<u8*>(page_address(pg));
    for (int i = 0; i < MSS; ++i) fp[8 + i] = static_cast<u8>(200 + i);
    skb_fill_page_desc(skb, 0, pg, 8, MSS);
    skb->len += MSS;
    skb->data_len += MSS;
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_count = 3;
    KT_EXPECT_EQ(t, tso_count_descs(skb), 7);

    tso_t tso;
    tso_start(skb, &tso);
    KT_EXPECT(t, tso.data == skb->data + HDR && tso.size == 200u);
    u8 hdr[HDR];
    for (int seg = 0; seg < 3; ++seg) {
        tso_build_hdr(skb, hdr, &tso, MSS, seg == 2);
        const auto* h_ip = reinterpret_cast<const iphdr*>(hdr + MAC);
        const auto* h_tcp = reinterpret_cast<const tcphdr*>(hdr + MAC + 20);
        KT_EXPECT_EQ(t, ntohs(h_ip->id), static_cast<u16>(0xfffe + seg));
        KT_EXPECT_EQ(t, ntohs(h_ip->tot_len), 140);
        KT_EXPECT_EQ(t, ntohl(h_tcp->seq), 0xffffff80u + static_cast<u32>(seg * MSS));
        const u8 want = seg == 2 ? (TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN) : TCPHDR_ACK;
        KT_EXPECT_EQ(t, h_tcp->flags, want);
        // Each segment's payload is the next 100 bytes, across the
        // linear part and the fragment.
        KT_EXPECT_EQ(t, tso.size, static_cast<u32>(seg == 0 ? 200 : 100));
        KT_EXPECT_EQ(t, tso.data[0], seg * MSS);
        tso_build_data(skb, &tso, MSS);
    }
    KT_EXPECT_EQ(t, tso.size, 0u);
    KT_EXPECT_EQ(t, tso.next_frag_idx, 1);
    // The packet's own headers are left as they were.
    KT_EXPECT_EQ(t, th->flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
    kfree_skb(skb);
}
