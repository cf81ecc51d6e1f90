// The address parsers against tables of good and bad texts (part limits,
// "::" and embedded dotted quads, delimiters and where parsing stopped),
// one-time random secrets, and a packet cut into three TSO segments.
#include <net/ip.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <ulvek/err.h>
#include <net/net_random_once.h>
#include <net/tcp.h>
#include <net/secure_seq.h>
#include <net/tso.h>
#include <asm/page.h>
#include <ulvek/byteorder.h>
#include <ulvek/etherdevice.h>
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

namespace {

// The checksum of a UDP datagram over its pseudo header, as a sender
// computes it: the complement of the folded sum.
u16 udp_check(const u8* pseudo, int plen, const u8* udp, int ulen) {
    return csum_fold(csum_partial(udp, ulen, csum_partial(pseudo, plen, 0)));
}

}  // namespace

// An address rewritten in place keeps the checksum right without summing
// the packet again: a 4-byte and a 16-byte field, in each checksum state.
KTEST_SUITE(checksum_replace) {
    // Pseudo header: source, destination, zero, protocol, UDP length.
    u8 pseudo[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 16};
    u8 udp[16] = {0x30, 0x39, 0x00, 0x35, 0, 16, 0, 0, 'h', 'e', 'l', 'l', 'o', '!', '!', '?'};
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KT_ASSERT(t, skb != nullptr);

    u32 from, to;
    memcpy(&from, pseudo, 4);
    const u8 new_src[4] = {192, 168, 7, 9};
    memcpy(&to, new_src, 4);
    u16 sum = udp_check(pseudo, sizeof pseudo, udp, sizeof udp);
    skb->ip_summed = CHECKSUM_NONE;
    inet_proto_csum_replace4(&sum, skb, from, to, true);
    memcpy(pseudo, new_src, 4);
    KT_EXPECT_EQ(t, sum, udp_check(pseudo, sizeof pseudo, udp, sizeof udp));

    // Partial: the field holds the pseudo-header sum for the device to
    // finish; a pseudo-header change moves it, any other is not its own.
    u16 partial = static_cast<u16>(~csum_fold(csum_partial(pseudo, sizeof pseudo, 0)));
    skb->ip_summed = CHECKSUM_PARTIAL;
    inet_proto_csum_replace4(&partial, skb, to, from, false);
    KT_EXPECT_EQ(t, partial, static_cast<u16>(~csum_fold(csum_partial(pseudo, sizeof pseudo, 0))));
    inet_proto_csum_replace4(&partial, skb, to, from, true);
    memcpy(pseudo, &from, 4);
    KT_EXPECT_EQ(t, partial, static_cast<u16>(~csum_fold(csum_partial(pseudo, sizeof pseudo, 0))));

    // Complete: the packet sum (over the datagram with its checksum field)
    // follows the field when a pseudo-header change moves it.
    sum = udp_check(pseudo, sizeof pseudo, udp, sizeof udp);
    memcpy(udp + 6, &sum, 2);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(udp, sizeof udp, 0);
    inet_proto_csum_replace4(&sum, skb, from, to, true);
    memcpy(udp + 6, &sum, 2);
    memcpy(pseudo, new_src, 4);
    KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(csum_partial(udp, sizeof udp, 0)));
    // And the receiver's check of the new datagram holds.
    KT_EXPECT_EQ(t, csum_fold(csum_partial(pseudo, sizeof pseudo, skb->csum)), 0);
    memset(udp + 6, 0, 2);

    // Sixteen bytes: an IPv6-sized address inside the summed data.
    u8 data[40];
    for (unsigned i = 0; i < sizeof data; i++) data[i] = static_cast<u8>(i * 37 + 5);
    u16 dsum = csum_fold(csum_partial(data, sizeof data, 0));
    u32 old16[4], new16[4];
    memcpy(old16, data + 8, 16);
    for (unsigned i = 0; i < 16; i++) data[8 + i] ^= static_cast<u8>(0xa5 + i);
    memcpy(new16, data + 8, 16);
    skb->ip_summed = CHECKSUM_NONE;
    inet_proto_csum_replace16(&dsum, skb, old16, new16, false);
    KT_EXPECT_EQ(t, dsum, csum_fold(csum_partial(data, sizeof data, 0)));
    kfree_skb(skb);
}

// Header lengths for drivers that copy only headers, and the sysfs form of
// a hardware address.
KTEST_SUITE(eth_headlen_and_mac_text) {
    u8 f[100] = {};
    f[12] = 0x08;
    f[14] = 0x45;
    f[14 + 9] = 6;           // TCP
    f[34 + 12] = 8 << 4;     // a 32-byte TCP header
    static const struct {
        u8 proto;            // IP protocol, 0: not IPv4 at all
        unsigned len;
        u32 want;
    } cases[] = {
        {6, 100, 66},  // Ethernet, IPv4, TCP with options
        {6, 10, 10},   // shorter than an Ethernet header: as it is
        {6, 20, 14},   // the IPv4 header cut off: the Ethernet header only
        {17, 100, 42}, // UDP: its 8 bytes
        {0, 100, 14},  // an unknown type: the Ethernet header only
    };
    for (auto& c : cases) {
        f[12] = c.proto ? 0x08 : 0x88;
        f[14 + 9] = c.proto ? c.proto : 6;
        KT_EXPECT_EQ(t, eth_get_headlen(f, c.len), c.want);
    }
    char buf[PAGE_SIZE];
    const u8 mac[6] = {0x02, 0x00, 0x5e, 0xab, 0xcd, 0xef};
    KT_EXPECT_EQ(t, sysfs_format_mac(buf, mac, 6), 18L);
    KT_EXPECT_STREQ(t, buf, "02:00:5e:ab:cd:ef\n");
}

// Receive classification and protocol choice, the header a sender builds
// with and without a destination, and the address and MTU rules.
KTEST_SUITE(eth_frame_rules) {
    net_device* dev = alloc_etherdev_mqs(0, 1, 1);
    KT_ASSERT(t, dev);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
    memcpy(dev->dev_addr, own, ETH_ALEN);
    static const struct {
        u8 dest[6];
        u16 type;
        u8 payload[2];
        u8 kind;
        u16 proto;
    } cases[] = {
        {{0x02, 0, 0, 0, 0, 0x01}, 0x0800, {0x45, 0}, PACKET_HOST, ETH_P_IP},
        {{0x01, 0x00, 0x5e, 0, 0, 0x01}, 0x0800, {0x45, 0}, PACKET_MULTICAST, ETH_P_IP},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, {0, 1}, PACKET_BROADCAST, ETH_P_ARP},
        {{0x02, 0, 0, 0, 0, 0x02}, 0x86dd, {0x60, 0}, PACKET_OTHERHOST, 0x86dd},
        {{0x02, 0, 0, 0, 0, 0x01}, 0x05dc, {0xaa, 0xaa}, PACKET_HOST, ETH_P_802_2},
        {{0x02, 0, 0, 0, 0, 0x01}, 0x05dc, {0xff, 0xff}, PACKET_HOST, ETH_P_802_3},
        {{0x02, 0, 0, 0, 0, 0x01}, 0x0600, {0xff, 0xff}, PACKET_HOST, 0x0600},
    };
    for (auto& c : cases) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        KT_ASSERT(t, skb);
        u8* p = skb_put(skb, ETH_HLEN + 20);
        memset(p, 0, ETH_HLEN + 20);
        memcpy(p, c.dest, ETH_ALEN);
        p[12] = u8(c.type >> 8);
        p[13] = u8(c.type);
        memcpy(p + ETH_HLEN, c.payload, 2);
        KT_EXPECT_EQ(t, ntohs(eth_type_trans(skb, dev)), c.proto);
        KT_EXPECT_EQ(t, skb->rx_kind, c.kind);
        KT_EXPECT_EQ(t, skb->len, 20u);  // the header was pulled off
        kfree_skb(skb);
    }

    // Sending: the length stands in the type field for the raw types; no
    // destination leaves the header incomplete unless the device needs none.
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(t, skb);
    skb_reserve(skb, 64);
    const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x09};
    KT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_802_3, peer, nullptr, 46), ETH_HLEN);
    KT_EXPECT(t, skb->data[12] == 0 && skb->data[13] == 46);
    KT_EXPECT(t, !memcmp(skb->data, peer, 6) && !memcmp(skb->data + 6, own, 6));
    skb_pull(skb, ETH_HLEN);
    KT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0), -ETH_HLEN);
    skb_pull(skb, ETH_HLEN);
    dev->flags |= IFF_NOARP;
    memset(skb->data - ETH_HLEN, 0xee, ETH_HLEN);
    KT_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_IP, nullptr, nullptr, 0), ETH_HLEN);
    KT_EXPECT(t, !memcmp(skb->data, "\0\0\0\0\0\0", 6));
    dev->flags &= ~IFF_NOARP;
    kfree_skb(skb);

    // MTU range and address changes.
    static const struct {
        int mtu, want;
    } mtus[] = {{67, -EINVAL}, {68, 0}, {1500, 0}, {1501, -EINVAL}};
    for (auto& m : mtus) KT_EXPECT_EQ(t, eth_change_mtu(dev, m.mtu), m.want);
    KT_EXPECT_EQ(t, dev->mtu, 1500u);
    static const struct {
        u8 addr[6];
        bool running, live;
        int want;
    } addrs[] = {
        {{0x02, 0, 0, 0, 0, 0x05}, false, false, 0},
        {{0x02, 0, 0, 0, 0, 0x06}, true, false, -EBUSY},
        {{0x02, 0, 0, 0, 0, 0x07}, true, true, 0},
        {{0, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
        {{0x01, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
    };
    for (auto& a : addrs) {
        sockaddr_hw sa = {};
        memcpy(sa.sa_data, a.addr, ETH_ALEN);
        u8 before[6];
        memcpy(before, dev->dev_addr, ETH_ALEN);
        if (a.running) set_bit(__LINK_STATE_START, &dev->state);
        if (a.live) dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
        KT_EXPECT_EQ(t, eth_mac_addr(dev, &sa), a.want);
        KT_EXPECT(t, !memcmp(dev->dev_addr, a.want ? before : a.addr, ETH_ALEN));
        clear_bit(__LINK_STATE_START, &dev->state);
        dev->priv_flags &= ~IFF_LIVE_ADDR_CHANGE;
    }
    free_netdev(dev);
}

// The IPv6 initial sequence number depends on both ports.
KTEST_SUITE(tcpv6_sequence_number) {
    const u32 a[4] = {htonl(0x20010db8), 0, 0, htonl(1)}, b[4] = {htonl(0x20010db8), 0, 0, htonl(2)};
    u32 x = secure_tcpv6_sequence_number(a, b, htons(1000), htons(80));
    u32 y = secure_tcpv6_sequence_number(a, b, htons(1001), htons(80));
    u32 z = secure_tcpv6_sequence_number(a, b, htons(1000), htons(80));
    // The same tuple moves only with the clock (64 ns a step); another
    // port lands anywhere.
    KT_EXPECT(t, z - x < 1000000u);
    KT_EXPECT(t, y - x >= 1000000u);
}

// The link attribute parser for link kinds in modules: the link policy
// applies (an MTU must be 4 bytes), and the destination namespace is the
// request's own unless one is named (by file: none here).
KTEST_SUITE(link_attrs_for_modules) {
    alignas(4) u8 buf[64] = {};
    auto put = [&](unsigned at, u16 type, const void* data, u16 len) {
        nlattr* a = reinterpret_cast<nlattr*>(buf + at);
        a->attr_len = static_cast<u16>(NLA_HDRLEN + len);
        a->attr_type = type;
        memcpy(buf + at + NLA_HDRLEN, data, len);
        return at + NLA_ALIGN(NLA_HDRLEN + len);
    };
    const u32 mtu = 1400;
    unsigned len = put(0, IFLA_MTU, &mtu, 4);
    len = put(len, IFLA_IFNAME, "kt0", 4);
    nlattr* tb[IFLA_MAX + 1];
    KT_ASSERT(t, rtnl_nla_parse_ifla(tb, reinterpret_cast<nlattr*>(buf), static_cast<int>(len)) == 0);
    KT_EXPECT(t, tb[IFLA_MTU] && nla_get_u32(tb[IFLA_MTU]) == 1400);
    KT_EXPECT(t, tb[IFLA_IFNAME] && !strcmp(static_cast<const char*>(nla_data(tb[IFLA_IFNAME])), "kt0"));
    KT_EXPECT(t, !tb[IFLA_ADDRESS]);
    KT_EXPECT_EQ(t, rtnl_link_get_net(&init_net, tb), &init_net);
    const u16 short_mtu = 1400;
    len = put(0, IFLA_MTU, &short_mtu, 2);
    KT_EXPECT_EQ(t, rtnl_nla_parse_ifla(tb, reinterpret_cast<nlattr*>(buf), static_cast<int>(len)), -ERANGE);
    const u32 fd = 3;
    len = put(0, IFLA_NET_NS_FD, &fd, 4);
    KT_ASSERT(t, rtnl_nla_parse_ifla(tb, reinterpret_cast<nlattr*>(buf), static_cast<int>(len)) == 0);
    net* ns = rtnl_link_get_net(&init_net, tb);
    KT_EXPECT(t, IS_ERR(ns) && PTR_ERR(ns) == -EINVAL);
}
