// The data-frame helpers drivers share: header lengths of every frame
// kind, 802.11 <-> 802.3 conversion in each direction and encapsulation,
// A-MSDU splitting (and a subframe that overruns), the 802.1d priority of
// a packet, bit rates, and the radiotap iterator over good and broken
// headers.
#include <net/cfg80211.h>
#include <net/ieee80211_radiotap.h>
#include <ulvek/errno.h>
#include <ulvek/if_vlan.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>

namespace {

const u8 own[6] = {0x02, 0, 0, 0, 0, 0x01};
const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x02};
const u8 bss[6] = {0x02, 0, 0, 0, 0, 0x03};
const u8 far[6] = {0x02, 0, 0, 0, 0, 0x04};
const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

skbuff* packet(const u8* bytes, u32 len, u32 headroom = 64) {
    skbuff* skb = alloc_skb(headroom + len + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, headroom);
    memcpy(skb_put(skb, len), bytes, len);
    return skb;
}

// A data frame: frame control, addresses 1-3 (and 4 with both DS bits),
// then the payload.
u32 data_frame(u8* f, u16 fc, const u8* a1, const u8* a2, const u8* a3, const u8* a4, const u8* payload,
               u32 plen) {
    memset(f, 0, 32);
    f[0] = static_cast<u8>(fc);
    f[1] = static_cast<u8>(fc >> 8);
    memcpy(f + 4, a1, 6);
    memcpy(f + 10, a2, 6);
    memcpy(f + 16, a3, 6);
    u32 hl = ieee80211_hdrlen(fc);
    if (a4) memcpy(f + 24, a4, 6);
    memcpy(f + hl, payload, plen);
    return hl + plen;
}

// An IP payload under RFC 1042, an IPX one under the bridge tunnel, and
// one whose encapsulation names AppleTalk ARP under RFC 1042 (kept as an
// 802.3 length frame).
const u8 llc_ip[] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45, 0x00, 1, 2, 3, 4};
const u8 llc_ipx[] = {0xaa, 0xaa, 0x03, 0, 0, 0xf8, 0x81, 0x37, 9, 9, 9, 9};
const u8 llc_aarp[] = {0xaa, 0xaa, 0x03, 0, 0, 0, 0x80, 0xf3, 7, 7};

}  // namespace

KTEST_SUITE(wireless_frame_hdrlen) {
    static constexpr struct {
        u16 fc;
        unsigned int len;
    } cases[] = {
        {0x0008, 24},  // data
        {0x0308, 30},  // data, four addresses
        {0x0088, 26},  // QoS data
        {0x0388, 32},  // QoS data, four addresses
        {0x8388, 36},  //   with the order bit
        {0x0080, 24},  // beacon
        {0x80d0, 28},  // action with the order bit
        {0x00c4, 10},  // CTS
        {0x00d4, 10},  // ACK
        {0x00b4, 16},  // RTS
        {0x0084, 16},  // block-ack request
        {0x000c, 24},  // extension
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, ieee80211_hdrlen(c.fc), c.len);
    u8 f[40] = {0x88, 0x03};
    skbuff* skb = packet(f, 31);
    KT_ASSERT(t, skb);
    KT_EXPECT_EQ(t, ieee80211_get_hdrlen_from_skb(skb), 0u);  // shorter than its header
    skb_put(skb, 1);
    KT_EXPECT_EQ(t, ieee80211_get_hdrlen_from_skb(skb), 32u);
    skb_trim(skb, 9);
    KT_EXPECT_EQ(t, ieee80211_get_hdrlen_from_skb(skb), 0u);
    kfree_skb(skb);
    static const u8 mesh[3][1] = {{0}, {1}, {2}};
    KT_EXPECT_EQ(t, ieee80211_get_mesh_hdrlen(mesh[0]), 6u);
    KT_EXPECT_EQ(t, ieee80211_get_mesh_hdrlen(mesh[1]), 12u);
    KT_EXPECT_EQ(t, ieee80211_get_mesh_hdrlen(mesh[2]), 18u);
}

KTEST_SUITE(wireless_frame_to_8023) {
    struct to_case {
        const char* what;
        u16 fc;
        const u8 *a1, *a2, *a3, *a4;
        nl80211_iftype type;
        const u8* payload;
        u32 plen;
        int want;
        const u8 *dst, *src;
        u16 type_or_len;
    };
    const to_case cases[] = {
        {"from the AP to a station", 0x0208, own, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ip,
         sizeof llc_ip, 0, own, peer, 0x0800},
        {"from a station to the AP", 0x0108, bss, peer, far, nullptr, NL80211_IFTYPE_AP, llc_ip, sizeof llc_ip, 0,
         far, peer, 0x0800},
        {"to the AP on a station", 0x0108, bss, peer, far, nullptr, NL80211_IFTYPE_STATION, llc_ip, sizeof llc_ip,
         -1, nullptr, nullptr, 0},
        {"four addresses", 0x0308, own, bss, peer, far, NL80211_IFTYPE_WDS, llc_ip, sizeof llc_ip, 0, peer, far,
         0x0800},
        {"ad-hoc", 0x0008, own, peer, bss, nullptr, NL80211_IFTYPE_ADHOC, llc_ip, sizeof llc_ip, 0, own, peer,
         0x0800},
        {"ad-hoc frame on an AP", 0x0008, own, peer, bss, nullptr, NL80211_IFTYPE_AP, llc_ip, sizeof llc_ip, -1,
         nullptr, nullptr, 0},
        {"own broadcast coming back", 0x0208, bcast, bss, own, nullptr, NL80211_IFTYPE_STATION, llc_ip,
         sizeof llc_ip, -1, nullptr, nullptr, 0},
        {"someone's broadcast", 0x0208, bcast, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ip, sizeof llc_ip,
         0, bcast, peer, 0x0800},
        {"IPX under the bridge tunnel", 0x0208, own, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ipx,
         sizeof llc_ipx, 0, own, peer, 0x8137},
        {"AppleTalk ARP under RFC 1042 keeps its LLC", 0x0208, own, bss, peer, nullptr, NL80211_IFTYPE_STATION,
         llc_aarp, sizeof llc_aarp, 0, own, peer, sizeof llc_aarp},
        {"a null-data frame", 0x0248, own, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ip, sizeof llc_ip, -1,
         nullptr, nullptr, 0},
        {"a management frame", 0x00d0, own, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ip, sizeof llc_ip, -1,
         nullptr, nullptr, 0},
        {"payload shorter than an encapsulation", 0x0208, own, bss, peer, nullptr, NL80211_IFTYPE_STATION, llc_ip,
         4, -1, nullptr, nullptr, 0},
    };
    for (const to_case& c : cases) {
        u8 f[96];
        u32 len = data_frame(f, c.fc, c.a1, c.a2, c.a3, c.a4, c.payload, c.plen);
        skbuff* skb = packet(f, len);
        KT_ASSERT(t, skb);
        int got = ieee80211_data_to_8023(skb, own, c.type);
        if (!ktest_check_eq(t, got == c.want, c.what, got, c.want, __FILE__, __LINE__) || got) {
            kfree_skb(skb);
            continue;
        }
        KT_EXPECT(t, !memcmp(skb->data, c.dst, 6) && !memcmp(skb->data + 6, c.src, 6));
        KT_EXPECT_EQ(t, (skb->data[12] << 8) | skb->data[13], c.type_or_len);
        kfree_skb(skb);
    }
}

// A driver's frame with only its first bytes in the buffer's head (24:
// all but the fourth address; 2: the frame control alone), the rest in a
// page: the conversion pulls the header in (moving the head) and still
// takes the right addresses.
KTEST_SUITE(wireless_frame_to_8023_paged) {
    u8 f[96];
    const u32 len = data_frame(f, 0x0308, own, bss, peer, far, llc_ip, sizeof llc_ip);
    static constexpr u32 heads[] = {24, 2};
    for (u32 head : heads) {
        skbuff* skb = alloc_skb(head, GFP_KERNEL);
        KT_ASSERT(t, skb);
        memcpy(skb_put(skb, head), f, head);
        page* pg = alloc_page(GFP_KERNEL);
        if (!KT_EXPECT(t, pg)) {
            kfree_skb(skb);
            return;
        }
        memcpy(page_address(pg), f + head, len - head);
        skb_add_rx_frag(skb, 0, pg, 0, static_cast<int>(len - head), PAGE_SIZE);
        KT_EXPECT_EQ(t, ieee80211_data_to_8023(skb, own, NL80211_IFTYPE_WDS), 0);
        KT_EXPECT(t, !memcmp(skb->data, peer, 6) && !memcmp(skb->data + 6, far, 6));
        KT_EXPECT_EQ(t, (skb->data[12] << 8) | skb->data[13], 0x0800);
        kfree_skb(skb);
    }
}

KTEST_SUITE(wireless_frame_from_8023) {
    // An IPv4 frame, an IPX frame and an 802.3 length frame, each out of
    // a station, an AP and an ad-hoc interface; what comes back through
    // the receive conversion on the other side is the frame sent.
    static const u8 ip_body[] = {0x45, 0, 0, 20, 1, 2};
    static const u8 ipx_body[] = {0xff, 0xff, 0, 30};
    static const u8 raw_body[] = {0xe0, 0xe0, 0x03, 1, 2, 3, 4, 5, 6, 7};
    struct body {
        u16 type;
        const u8* b;
        u32 len;
        unsigned int encaps;  // bytes between header and body
    };
    const body bodies[] = {{0x0800, ip_body, sizeof ip_body, 8},
                           {0x8137, ipx_body, sizeof ipx_body, 8},
                           {sizeof raw_body, raw_body, sizeof raw_body, 0}};
    static constexpr struct {
        nl80211_iftype tx, rx;
        u16 fc;
    } ways[] = {{NL80211_IFTYPE_STATION, NL80211_IFTYPE_AP, 0x0108},
                {NL80211_IFTYPE_AP, NL80211_IFTYPE_STATION, 0x0208},
                {NL80211_IFTYPE_ADHOC, NL80211_IFTYPE_ADHOC, 0x0008}};
    for (const auto& w : ways) {
        for (const body& b : bodies) {
            for (int qos = 0; qos < 2; qos++) {
                u8 eth[64];
                memcpy(eth, peer, 6);
                memcpy(eth + 6, w.tx == NL80211_IFTYPE_AP ? far : own, 6);
                eth[12] = static_cast<u8>(b.type >> 8);
                eth[13] = static_cast<u8>(b.type);
                memcpy(eth + 14, b.b, b.len);
                // No headroom: the head is reallocated.
                skbuff* skb = packet(eth, 14 + b.len, 0);
                KT_ASSERT(t, skb);
                const u32 charge = skb->mem_charge;
                const u32 room = skb_headroom(skb) + (b.encaps ? 12 : 14);
                KT_EXPECT_EQ(t, ieee80211_data_from_8023(skb, own, w.tx, bss, qos), 0);
                // The head grew by what the headers needed past the room
                // there was with the Ethernet header removed; the packet's
                // charge too.
                const unsigned int need = (qos ? 26 : 24) + (b.encaps ? 6 : 0);  // the type stays
                KT_EXPECT_EQ(t, skb->mem_charge, charge + (need > room ? need - room : 0));
                u16 fc = static_cast<u16>(skb->data[0] | (skb->data[1] << 8));
                KT_EXPECT_EQ(t, fc, static_cast<u16>(w.fc | (qos ? 0x0080 : 0)));
                unsigned int hl = qos ? 26 : 24;
                KT_EXPECT_EQ(t, skb->len, hl + b.encaps + b.len);
                KT_EXPECT(t, !memcmp(skb->data + hl + b.encaps, b.b, b.len));
                // Receive it as the peer would.
                const u8* me = w.rx == NL80211_IFTYPE_AP ? bss : peer;
                KT_EXPECT_EQ(t, ieee80211_data_to_8023(skb, me, w.rx), 0);
                KT_EXPECT_EQ(t, skb->len, 14 + b.len);
                KT_EXPECT(t, !memcmp(skb->data, eth, 14 + b.len));
                kfree_skb(skb);
            }
        }
    }
    u8 shortframe[13] = {};
    skbuff* skb = packet(shortframe, 13);
    KT_ASSERT(t, skb);
    KT_EXPECT_EQ(t, ieee80211_data_from_8023(skb, own, NL80211_IFTYPE_STATION, bss, false), -EINVAL);
    skb_put(skb, 1);
    KT_EXPECT_EQ(t, ieee80211_data_from_8023(skb, own, NL80211_IFTYPE_MONITOR, bss, false), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, ieee80211_data_from_8023(skb, own, static_cast<nl80211_iftype>(12), bss, false), -EOPNOTSUPP);
    kfree_skb(skb);
}

KTEST_SUITE(wireless_frame_amsdu) {
    // Three subframes (the first two padded to 4 bytes), then the same
    // with the last one's length past the data.
    u8 buf[128];
    u32 n = 0;
    static const u8 lens[3] = {10, 14, 3};
    for (int i = 0; i < 3; i++) {
        memcpy(buf + n, i == 1 ? bcast : own, 6);
        memcpy(buf + n + 6, peer, 6);
        u16 l = static_cast<u16>(lens[i] == 14 ? sizeof llc_ip : lens[i]);
        buf[n + 12] = static_cast<u8>(l >> 8);
        buf[n + 13] = static_cast<u8>(l);
        if (lens[i] == 14)
            memcpy(buf + n + 14, llc_ip, l);
        else
            memset(buf + n + 14, 0x30 + i, l);
        n += 14 + l;
        if (i < 2) n = (n + 3) & ~3u;
    }
    for (int broken = 0; broken < 2; broken++) {
        if (broken) buf[n - 3 - 1] = 9;  // the last subframe's length, low byte
        skbuff* skb = packet(buf, n);
        KT_ASSERT(t, skb);
        skb->tx_priority = 5;
        skbuff_queue q;
        skb_queue_head_init(&q);
        ieee80211_amsdu_to_8023s(skb, &q, own, NL80211_IFTYPE_STATION, 2, false);
        if (broken) {
            KT_EXPECT_EQ(t, q.qlen, 0u);
            continue;
        }
        KT_ASSERT(t, q.qlen == 3);
        skbuff* a = __skb_dequeue(&q);
        skbuff* b = __skb_dequeue(&q);
        skbuff* c = __skb_dequeue(&q);
        KT_EXPECT_EQ(t, a->len, 14u + 10);
        KT_EXPECT_EQ(t, (a->data[12] << 8) | a->data[13], 10);
        KT_EXPECT_EQ(t, a->data[14], 0x30);
        KT_EXPECT_EQ(t, a->tx_priority, 5u);
        KT_EXPECT(t, !memcmp(b->data, bcast, 6));
        KT_EXPECT_EQ(t, (b->data[12] << 8) | b->data[13], 0x0800);  // encapsulation stripped
        KT_EXPECT_EQ(t, b->len, 14u + sizeof llc_ip - 8);
        KT_EXPECT_EQ(t, c->len, 14u + 3);
        KT_EXPECT_EQ(t, c->data[16], 0x32);
        kfree_skb(a);
        kfree_skb(b);
        kfree_skb(c);
    }
}

KTEST_SUITE(wireless_classify8021d) {
    u8 frame[64] = {};
    frame[12] = 0x08;
    skbuff* skb = packet(frame, 40);
    KT_ASSERT(t, skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    skb_push(skb, 14);
    static constexpr struct {
        u16 proto;
        u8 b0, b1;
        u32 prio;
        u16 vlan;
        unsigned int want;
    } cases[] = {
        {0x0800, 0x45, 0xb8, 0, 0, 5},           // IPv4 DSCP 46 (EF)
        {0x0800, 0x45, 0x20, 0, 0, 1},           // DSCP 8 (CS1)
        {0x86dd, 0x6b, 0x80, 0, 0, 5},           // IPv6 traffic class 0xb8
        {0x0800, 0x45, 0xb8, 256 + 2, 0, 2},     // the socket's priority first
        {0x0800, 0x45, 0xb8, 0, 0x1000 | 0x6000, 3},  // then a VLAN tag's
        {0x0800, 0x45, 0xb8, 0, 0x1000, 5},      // a tag of priority 0 does not count
        {0x8917, 0, 0, 0, 0, 7},                 // 802.21
        {0x0806, 0xff, 0xff, 0, 0, 0},           // anything else
    };
    for (const auto& c : cases) {
        skb->l3_proto = htons(c.proto);
        skb_network_header(skb)[0] = c.b0;
        skb_network_header(skb)[1] = c.b1;
        skb->tx_priority = c.prio;
        skb->vlan_tag = c.vlan;
        KT_EXPECT_EQ(t, cfg80211_classify8021d(skb, nullptr), c.want);
    }
    // MPLS: the first label's traffic class.
    skb->l3_proto = htons(0x8847);
    skb->tx_priority = 0;
    skb->vlan_tag = 0;
    skb->data[14 + 2] = static_cast<u8>(6 << 1);
    KT_EXPECT_EQ(t, cfg80211_classify8021d(skb, nullptr), 6u);
    // A QoS map: an exception first, then the ranges.
    cfg80211_qos_map map = {};
    map.num_des = 1;
    map.dscp_exception[0] = {46, 6};
    for (u8 up = 0; up < 8; up++) map.up[up] = {static_cast<u8>(up * 8), static_cast<u8>(up * 8 + 7)};
    skb->l3_proto = htons(0x0800);
    skb_network_header(skb)[1] = 0xb8;
    KT_EXPECT_EQ(t, cfg80211_classify8021d(skb, &map), 6u);
    skb_network_header(skb)[1] = 0x28;  // DSCP 10
    KT_EXPECT_EQ(t, cfg80211_classify8021d(skb, &map), 1u);
    kfree_skb(skb);
}

KTEST_SUITE(wireless_bitrates) {
    static constexpr struct {
        u8 flags, mcs;
        u16 legacy;
        u8 nss, bw;
        u32 want;
    } cases[] = {
        {0, 0, 540, 0, 0, 540},
        {RATE_INFO_FLAGS_MCS, 7, 0, 0, RATE_INFO_BW_20, 650},
        {RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_SHORT_GI, 15, 0, 0, RATE_INFO_BW_40, 3000},
        {RATE_INFO_FLAGS_MCS, 0, 0, 0, RATE_INFO_BW_20, 65},
        {RATE_INFO_FLAGS_MCS, 4, 0, 0, RATE_INFO_BW_40, 810},
        {RATE_INFO_FLAGS_MCS, 31, 0, 0, RATE_INFO_BW_40, 5400},
        {RATE_INFO_FLAGS_VHT_MCS, 9, 0, 1, RATE_INFO_BW_20, 0},
        {RATE_INFO_FLAGS_VHT_MCS, 9, 0, 1, RATE_INFO_BW_80, 3900},
        {RATE_INFO_FLAGS_VHT_MCS | RATE_INFO_FLAGS_SHORT_GI, 9, 0, 2, RATE_INFO_BW_80, 8667},
        {RATE_INFO_FLAGS_VHT_MCS | RATE_INFO_FLAGS_SHORT_GI, 9, 0, 8, RATE_INFO_BW_160, 69333},
        {RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_60G, 12, 0, 0, 0, 46200},
        {RATE_INFO_FLAGS_MCS | RATE_INFO_FLAGS_60G, 0, 0, 0, 0, 275},
    };
    for (const auto& c : cases) {
        rate_info r = {c.flags, c.mcs, c.legacy, c.nss, c.bw};
        KT_EXPECT_EQ(t, cfg80211_calculate_bitrate(&r), c.want);
    }
    nl80211_band band;
    KT_EXPECT(t, ieee80211_operating_class_to_band(81, &band) && band == NL80211_BAND_2GHZ);
    KT_EXPECT(t, ieee80211_operating_class_to_band(115, &band) && band == NL80211_BAND_5GHZ);
    KT_EXPECT(t, ieee80211_operating_class_to_band(180, &band) && band == NL80211_BAND_60GHZ);
    KT_EXPECT(t, !ieee80211_operating_class_to_band(113, &band));
    KT_EXPECT(t, !ieee80211_operating_class_to_band(85, &band));
    ieee80211_rate rates[4] = {{0, 10, 0, 0}, {0, 20, 0, 0}, {0, 55, 0, 0}, {0, 110, 0, 0}};
    ieee80211_supported_band sband = {nullptr, rates, NL80211_BAND_2GHZ, 0, 4, {}, {}};
    KT_EXPECT_EQ(t, ieee80211_get_response_rate(&sband, 0x3, 110)->bitrate, 20);  // fastest basic rate below
    KT_EXPECT_EQ(t, ieee80211_get_response_rate(&sband, 0x4, 20)->bitrate, 10);   // none: the first rate
    KT_EXPECT_EQ(t, ieee80211_get_response_rate(&sband, 0xf, 55)->bitrate, 55);
}

namespace {

// Walks a radiotap header; each argument as "index:size@offset".
int walk(const u8* hdr, int max, const ieee80211_radiotap_vendor_namespaces* vns, char* out, size_t room) {
    ieee80211_radiotap_iterator it;
    int err = ieee80211_radiotap_iterator_init(&it, const_cast<ieee80211_radiotap_header*>(
                                                        reinterpret_cast<const ieee80211_radiotap_header*>(hdr)),
                                               max, vns);
    if (err) return err;
    out[0] = 0;
    size_t used = 0;
    while (!(err = ieee80211_radiotap_iterator_next(&it))) {
        int n = snprintf(out + used, room - used, "%s%d:%d@%d", used ? " " : "", it.this_arg_index,
                         it.this_arg_size, static_cast<int>(it.this_arg - hdr));
        if (n > 0) used += static_cast<size_t>(n);
        if (used >= room) break;
    }
    return err == -ENOENT ? 0 : err;
}

}  // namespace

KTEST_SUITE(wireless_radiotap) {
    char out[128];
    // Flags, rate, channel (aligned to 2), antenna signal: 8 + 1 + 1 + 4 + 1.
    static const u8 basic[] = {0, 0, 15, 0, 0x2e, 0, 0, 0, 0x10, 0x02, 0x6c, 0x09, 0xa0, 0x00, 0xd0};
    KT_EXPECT_EQ(t, walk(basic, sizeof basic, nullptr, out, sizeof out), 0);
    KT_EXPECT_STREQ(t, out, "1:1@8 2:1@9 3:4@10 5:1@14");
    // TSFT aligned to 8 after two presence words; the second word's bit 0
    // is field 32 of the radiotap namespace, past its fields: the end.
    static const u8 two_words[] = {0, 0, 24, 0, 0x01, 0, 0, 0x80, 0x00, 0, 0, 0,
                                   1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    KT_EXPECT_EQ(t, walk(two_words, sizeof two_words, nullptr, out, sizeof out), 0);
    KT_EXPECT_STREQ(t, out, "0:8@16");
    // A vendor namespace (its word: field 0, back to the radiotap
    // namespace, another word) that nobody registered is reported whole,
    // with its data; the third word counts from field 0 again, so the
    // flags field (bit 1) follows the vendor data.
    static const u8 vendor[] = {0,    0,    28,   0,    0x00, 0, 0, 0xc0, 0x01, 0,    0,    0xa0, 0x02, 0,
                                0,    0,    0x00, 0x11, 0x22, 1, 2, 0,    0xaa, 0xbb, 0x5a, 0,    0,    0};
    KT_EXPECT_EQ(t, walk(vendor, sizeof vendor, nullptr, out, sizeof out), 0);
    KT_EXPECT_STREQ(t, out, "30:8@16 1:1@24");
    // A registered one: its fields by its own table.
    static constexpr radiotap_align_size vsizes[] = {{1, 2}};
    static constexpr ieee80211_radiotap_namespace vns_one = {vsizes, 1, 0x001122, 1};
    static constexpr ieee80211_radiotap_vendor_namespaces vns = {&vns_one, 1};
    KT_EXPECT_EQ(t, walk(vendor, sizeof vendor, &vns, out, sizeof out), 0);
    KT_EXPECT_STREQ(t, out, "0:2@22 1:1@24");
    // Broken headers: a version, a length past the buffer, presence
    // words past the header, an argument past its end.
    static const u8 version1[] = {1, 0, 8, 0, 0, 0, 0, 0};
    static const u8 too_long[] = {0, 0, 16, 0, 0, 0, 0, 0};
    static const u8 endless[] = {0, 0, 12, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80};
    static const u8 cut[] = {0, 0, 10, 0, 0x08, 0, 0, 0, 0x6c, 0x09};
    KT_EXPECT_EQ(t, walk(version1, sizeof version1, nullptr, out, sizeof out), -EINVAL);
    KT_EXPECT_EQ(t, walk(too_long, sizeof too_long, nullptr, out, sizeof out), -EINVAL);
    KT_EXPECT_EQ(t, walk(endless, sizeof endless, nullptr, out, sizeof out), -EINVAL);
    KT_EXPECT_EQ(t, walk(cut, sizeof cut, nullptr, out, sizeof out), -EINVAL);
    KT_EXPECT_EQ(t, walk(basic, 7, nullptr, out, sizeof out), -EINVAL);
}

KTEST_SUITE(wireless_rate_masks_p2p) {
    ieee80211_rate rates[4] = {{0, 10, 0, 0}, {0, 20, 0, 0}, {0, 55, 0, 0}, {0, 110, 0, 0}};
    ieee80211_supported_band sband = {nullptr, rates, NL80211_BAND_2GHZ, 0, 4, {}, {}};
    static const u8 basic[] = {0x82, 0x84, 0x16};  // 1, 2 (basic marks) and 11 Mbit/s
    static const u8 unknown[] = {0x02, 0x0c};      // 6 Mbit/s is not in the band
    u32 mask = 0;
    KT_EXPECT_EQ(t, ieee80211_get_ratemask(&sband, basic, 3, &mask), 0);
    KT_EXPECT_EQ(t, mask, 0xbu);
    KT_EXPECT_EQ(t, ieee80211_get_ratemask(&sband, unknown, 2, &mask), -EINVAL);
    KT_EXPECT_EQ(t, ieee80211_get_ratemask(&sband, basic, 0, &mask), -EINVAL);
    KT_EXPECT_EQ(t, ieee80211_get_ratemask(nullptr, basic, 3, &mask), -EINVAL);

    // P2P attributes: attribute 2 (3 bytes) whole in one element; attribute
    // 13 (6 bytes) split across two P2P elements with another element
    // between; a cut header; an element running past the buffer.
    static const u8 ies[] = {
        0, 2, 'h', 'i',                                                  // SSID, not P2P
        221, 15, 0x50, 0x6f, 0x9a, 0x09, 2, 3, 0, 7, 8, 9, 13, 6, 0, 1, 2,  // ...attribute 13 starts
        221, 8, 0x50, 0x6f, 0x9a, 0x09, 3, 4, 5, 6,                      // ...and ends
    };
    u8 out[8] = {};
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies, 2, out, sizeof out), 3);
    KT_EXPECT(t, out[0] == 7 && out[2] == 9);
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies, 13, out, sizeof out), 6);
    KT_EXPECT(t, out[0] == 1 && out[3] == 4 && out[5] == 6);
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies, 13, out, 2), 6);  // what fits, the whole length
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies, 9, out, sizeof out), -ENOENT);
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies - 10, 13, out, sizeof out), -EILSEQ);  // cut in it
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies - 1, 2, out, sizeof out), 3);  // found before the overrun
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(ies, sizeof ies - 1, 9, out, sizeof out), -EILSEQ);
    static const u8 cut_header[] = {221, 6, 0x50, 0x6f, 0x9a, 0x09, 2, 3};
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(cut_header, sizeof cut_header, 2, out, sizeof out), -EILSEQ);
    static const u8 one_byte[] = {221};
    KT_EXPECT_EQ(t, cfg80211_get_p2p_attr(one_byte, 1, 2, out, sizeof out), -EILSEQ);
}
