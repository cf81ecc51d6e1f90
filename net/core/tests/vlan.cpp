// VLAN tags: inserted into the frame on transmit for a device that cannot
// insert them (with little headroom, into a clone, 802.1ad), left out of
// band for one that can; taken out of received frames, the taps seeing the
// tag and the protocols the frame inside, as another host's unless the tag
// only carries a priority.
#include <asm/checksum.h>
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/etherdevice.h>
#include <ulvek/if_vlan.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/printk.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "net/sched/tests/test_dev.h"

namespace {

constexpr u16 kTestProto = 0x88b5;
constexpr unsigned kPayload = 20;

struct capture_priv {
    u8 frame[96];
    unsigned len;
    u16 proto, vlan_tpid, vlan_tag;
    u8 summed;
    int frames;
};

capture_priv* cap_of(net_device* dev) { return static_cast<capture_priv*>(netdev_priv(dev)); }

netdev_tx_t capture_xmit(skbuff* skb, net_device* dev) {
    capture_priv* c = cap_of(dev);
    c->len = min<unsigned>(skb->len, sizeof c->frame);
    memcpy(c->frame, skb->data, c->len);
    c->proto = skb->l3_proto;
    c->vlan_tpid = skb->vlan_tpid;
    c->vlan_tag = skb->vlan_tag;
    c->summed = skb->ip_summed;
    c->frames++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};
void capture_setup(net_device* dev) {
    ether_setup(dev);
    dev->netdev_ops = &capture_ops;
}

const u8 kDst[6] = {0x02, 0, 0, 0, 0, 0x0d}, kSrc[6] = {0x02, 0, 0, 0, 0, 0x05};

// An Ethernet frame of the test protocol, its data at the link header,
// with `headroom` bytes before it.
skbuff* plain_frame(net_device* dev, unsigned headroom) {
    skbuff* skb = alloc_skb(headroom + 14 + kPayload, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, headroom);
    u8* p = skb_put(skb, 14 + kPayload);
    memcpy(p, kDst, 6);
    memcpy(p + 6, kSrc, 6);
    p[12] = kTestProto >> 8;
    p[13] = kTestProto & 0xff;
    for (unsigned i = 0; i < kPayload; i++) p[14 + i] = static_cast<u8>(i + 1);
    skb->dev = dev;
    skb->l3_proto = htons(kTestProto);
    skb_reset_mac_header(skb);
    return skb;
}

// The frame the driver got: addresses, then tpid and tci, then the
// original type and payload.
bool tagged_as_sent(const capture_priv* c, u16 tpid, u16 tci) {
    const u8* f = c->frame;
    return c->len == 18 + kPayload && !memcmp(f, kDst, 6) && !memcmp(f + 6, kSrc, 6) && f[12] == tpid >> 8 &&
           f[13] == (tpid & 0xff) && f[14] == tci >> 8 && f[15] == (tci & 0xff) && f[16] == kTestProto >> 8 &&
           f[17] == (kTestProto & 0xff) && f[18] == 1 && f[18 + kPayload - 1] == kPayload && c->vlan_tag == 0 &&
           c->proto == htons(tpid);
}

}  // namespace

KTEST_SUITE(vlan_tag_inserted_on_transmit) {
    qdisc_test::test_dev d(capture_setup, sizeof(capture_priv));
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    capture_priv* c = cap_of(dev);
    const struct {
        unsigned headroom;
        u16 tpid, tci;
        bool keep_clone;
    } cases[] = {
        {32, ETH_P_8021Q, 0x2005, false},   // room to spare
        {0, ETH_P_8021Q, 0x0fff, false},    // no headroom at all: the head grows
        {32, ETH_P_8021Q, 0xe001, true},    // a clone's data stays as it was
        {2, ETH_P_8021AD, 0x0064, false},   // a service tag
    };
    for (const auto& tc : cases) {
        skbuff* skb = plain_frame(dev, tc.headroom);
        KT_ASSERT(t, skb);
        __vlan_hwaccel_put_tag(skb, htons(tc.tpid), tc.tci);
        skbuff* clone = tc.keep_clone ? skb_clone(skb, GFP_KERNEL) : nullptr;
        const int before = c->frames;
        KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        KT_EXPECT_EQ(t, c->frames, before + 1);
        KT_EXPECT(t, tagged_as_sent(c, tc.tpid, tc.tci));
        if (clone) {
            KT_EXPECT_EQ(t, clone->len, 14 + kPayload);
            KT_EXPECT(t, clone->data[12] == kTestProto >> 8 && !memcmp(clone->data + 6, kSrc, 6));
            kfree_skb(clone);
        }
    }
    // A device that inserts customer tags itself gets the tag out of band;
    // a service tag it cannot insert is still written in.
    dev->features |= NETIF_F_HW_VLAN_CTAG_TX;
    skbuff* skb = plain_frame(dev, 32);
    KT_ASSERT(t, skb);
    __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021Q), 0x0123);
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    KT_EXPECT(t, c->len == 14 + kPayload && c->vlan_tag == (VLAN_TAG_PRESENT | 0x0123));
    KT_EXPECT(t, c->vlan_tpid == htons(ETH_P_8021Q) && c->proto == htons(kTestProto));
    skb = plain_frame(dev, 32);
    KT_ASSERT(t, skb);
    __vlan_hwaccel_put_tag(skb, htons(ETH_P_8021AD), 0x0042);
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    KT_EXPECT(t, tagged_as_sent(c, ETH_P_8021AD, 0x0042));
    dev->features &= ~NETIF_F_HW_VLAN_CTAG_TX;
}

namespace {

struct seen_frame {
    int frames;
    u8 rx_kind;
    u16 vlan_tag, vlan_tpid;
    u8 first;   // first byte at the data
    u8 src5;    // last byte of the source address at the link header
    u32 len;
};
seen_frame tap_seen, proto_seen;

int record(seen_frame* s, skbuff* skb) {
    s->frames++;
    s->rx_kind = skb->rx_kind;
    s->vlan_tag = skb->vlan_tag;
    s->vlan_tpid = skb->vlan_tpid;
    s->first = skb->data[0];
    s->src5 = skb_mac_header(skb)[11];
    s->len = skb->len;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}
int tap_rcv(skbuff* skb, net_device*, packet_type*, net_device*) { return record(&tap_seen, skb); }
int proto_rcv(skbuff* skb, net_device*, packet_type*, net_device*) { return record(&proto_seen, skb); }

// A received frame tagged in band: data at the tag's control word.
skbuff* received_tagged(net_device* dev, u16 tpid, u16 tci, unsigned payload) {
    skbuff* skb = alloc_skb(64 + payload, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    u8* p = skb_put(skb, 18 + payload);
    memcpy(p, kDst, 6);
    memcpy(p + 6, kSrc, 6);
    p[12] = static_cast<u8>(tpid >> 8);
    p[13] = tpid & 0xff;
    p[14] = static_cast<u8>(tci >> 8);
    p[15] = tci & 0xff;
    p[16] = kTestProto >> 8;
    p[17] = kTestProto & 0xff;
    for (unsigned i = 0; i < payload; i++) p[18 + i] = static_cast<u8>(0xa0 + i);
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb->l3_proto = htons(tpid);
    return skb;
}

}  // namespace

KTEST_SUITE(vlan_tag_taken_out_on_receive) {
    qdisc_test::test_dev d(capture_setup, sizeof(capture_priv));
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    static packet_type tap, proto;
    tap = {};
    tap.type = htons(0x0003);  // every protocol
    tap.dev = dev;
    tap.func = tap_rcv;
    proto = {};
    proto.type = htons(kTestProto);
    proto.dev = dev;
    proto.func = proto_rcv;
    dev_add_pack(&tap);
    dev_add_pack(&proto);
    const struct {
        u16 tpid, tci;
        bool shared;
        u8 want_kind;
    } cases[] = {
        {ETH_P_8021Q, 0x0005, false, PACKET_OTHERHOST},  // a VLAN no device here serves
        {ETH_P_8021Q, 0x6000, false, PACKET_HOST},       // priority only: for this host
        {ETH_P_8021AD, 0x0abc, true, PACKET_OTHERHOST},  // shared with someone else: a clone
    };
    for (const auto& c : cases) {
        tap_seen = proto_seen = {};
        skbuff* skb = received_tagged(dev, c.tpid, c.tci, 8);
        KT_ASSERT(t, skb);
        skbuff* extra = c.shared ? skb_get(skb) : nullptr;
        netif_rx_ni(skb);
        for (int i = 0; i < 200 && !proto_seen.frames; i++) msleep(1);
        KT_EXPECT_EQ(t, tap_seen.frames, 1);
        KT_EXPECT_EQ(t, tap_seen.vlan_tag, VLAN_TAG_PRESENT | c.tci);
        KT_EXPECT_EQ(t, tap_seen.vlan_tpid, htons(c.tpid));
        KT_EXPECT_EQ(t, proto_seen.frames, 1);
        KT_EXPECT_EQ(t, proto_seen.rx_kind, c.want_kind);
        KT_EXPECT_EQ(t, proto_seen.vlan_tag, 0);
        KT_EXPECT_EQ(t, proto_seen.first, 0xa0);
        KT_EXPECT_EQ(t, proto_seen.len, 8u);
        KT_EXPECT_EQ(t, proto_seen.src5, 0x05);  // the addresses moved up to the type
        if (extra) {
            KT_EXPECT(t, extra->data[0] == c.tci >> 8 && extra->l3_proto == htons(c.tpid));
            kfree_skb(extra);
        }
    }
    // A tag whose second half lies in a page fragment is pulled into the
    // linear part and taken out like any other.
    {
        tap_seen = proto_seen = {};
        skbuff* skb = received_tagged(dev, ETH_P_8021Q, 0x0007, 8);
        KT_ASSERT(t, skb);
        page* pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, pg);
        const unsigned rest = skb->len - 2;
        memcpy(page_address(pg), skb->data + 2, rest);
        skb_trim(skb, 2);
        skb_add_rx_frag(skb, 0, pg, 0, static_cast<int>(rest), PAGE_SIZE);
        netif_rx_ni(skb);
        for (int i = 0; i < 200 && !proto_seen.frames; i++) msleep(1);
        KT_EXPECT_EQ(t, tap_seen.vlan_tag, VLAN_TAG_PRESENT | 0x0007);
        KT_EXPECT_EQ(t, proto_seen.frames, 1);
        KT_EXPECT_EQ(t, proto_seen.first, 0xa0);
        KT_EXPECT_EQ(t, proto_seen.len, 8u);
    }
    // A tag cut short: the frame is dropped before any handler sees it.
    tap_seen = proto_seen = {};
    skbuff* skb = received_tagged(dev, ETH_P_8021Q, 5, 0);
    KT_ASSERT(t, skb);
    skb_trim(skb, 2);
    KT_EXPECT_EQ(t, netif_receive_skb(skb), NET_RX_DROP);
    KT_EXPECT(t, tap_seen.frames == 0 && proto_seen.frames == 0);
    dev_remove_pack(&proto);
    dev_remove_pack(&tap);
}

namespace {

constexpr netdev_features_t kInsert = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
constexpr netdev_features_t kIpSums = NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
constexpr u16 kUdpAt = 14 + 20;  // from the link header, untagged
constexpr unsigned kUdpLen = 8 + kPayload;

// The offload a driver rules out for some frames of its own.
netdev_features_t no_sg_for_stag(skbuff* skb, net_device*, netdev_features_t features) {
    return skb->vlan_tpid == htons(ETH_P_8021AD) ? features & ~NETIF_F_SG : features;
}
const net_device_ops checking_ops = {.ndo_start_xmit = capture_xmit, .ndo_features_check = no_sg_for_stag};

// A UDP over IPv4 frame whose checksum the device is to fill, tagged in
// band `in_band` times (behind the addresses) and out of band when
// `oob_tpid` is set. The checksum field starts at 0: a pseudo header
// summing to nothing.
skbuff* udp_frame(net_device* dev, unsigned in_band, u16 oob_tpid) {
    const unsigned tags = in_band * VLAN_HLEN;
    skbuff* skb = alloc_skb(32 + 14 + tags + 20 + kUdpLen, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, 32);
    u8* p = skb_put(skb, 14 + tags + 20 + kUdpLen);
    memset(p, 0, skb->len);
    memcpy(p, kDst, 6);
    memcpy(p + 6, kSrc, 6);
    for (unsigned i = 0; i < in_band; i++) {
        p[12 + i * 4] = ETH_P_8021Q >> 8;
        p[13 + i * 4] = ETH_P_8021Q & 0xff;
        p[15 + i * 4] = static_cast<u8>(10 + i);  // VLAN id
    }
    p[12 + tags] = ETH_P_IP >> 8;
    u8* ip = p + 14 + tags;
    ip[0] = 0x45;
    ip[9] = 17;
    u8* udp = ip + 20;
    udp[5] = kUdpLen;
    for (unsigned i = 0; i < kPayload; i++) udp[8 + i] = static_cast<u8>(0x31 * i + 7);
    skb->dev = dev;
    skb->l3_proto = htons(in_band ? ETH_P_8021Q : ETH_P_IP);
    skb_reset_mac_header(skb);
    skb->l3_hdr = static_cast<u16>(skb->l2_hdr + 14 + tags);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->sum_start = static_cast<u16>(udp - skb->head);
    skb->sum_offset = 6;
    if (oob_tpid) __vlan_hwaccel_put_tag(skb, htons(oob_tpid), 0x0020);
    return skb;
}

}  // namespace

// The features a device offers narrow, frame by frame, to what it offers
// for tagged frames, to what stacked tags allow, to what its driver allows
// and to what it can checksum for the frame's protocol.
KTEST_SUITE(vlan_features_per_frame) {
    qdisc_test::test_dev d(capture_setup, sizeof(capture_priv));
    KT_ASSERT(t, d.dev);
    net_device* dev = d.dev;
    capture_priv* c = cap_of(dev);
    const netdev_features_t saved = dev->features, saved_vlan = dev->vlan_features;
    const struct {
        const char* what;
        netdev_features_t dev, vlan;
        unsigned in_band;
        u16 oob_tpid;
        netdev_features_t want;
    } cases[] = {
        {"untagged keeps all", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, NETIF_F_HIGHDMA, 0, 0,
         NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO},
        {"out-of-band tag: the VLAN set", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HW_VLAN_CTAG_TX,
         NETIF_F_SG, 0, ETH_P_8021Q, NETIF_F_SG | NETIF_F_HW_VLAN_CTAG_TX},
        {"tag in the data: the VLAN set", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO, NETIF_F_IP_CSUM, 1, 0,
         NETIF_F_IP_CSUM},
        {"generic sum meets IPv4 sum", NETIF_F_HW_CSUM | NETIF_F_SG, NETIF_F_IP_CSUM | NETIF_F_SG, 0, ETH_P_8021Q,
         NETIF_F_IP_CSUM | NETIF_F_SG},
        {"IPv4 sum meets generic sum", NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, NETIF_F_HW_CSUM, 0, ETH_P_8021Q,
         kIpSums},
        {"generic sum on both stays alone", NETIF_F_HW_CSUM, NETIF_F_HW_CSUM, 0, ETH_P_8021Q, NETIF_F_HW_CSUM},
        {"stacked tags: no segmentation", NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HIGHDMA,
         NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_TSO | NETIF_F_HIGHDMA, 1, ETH_P_8021Q,
         NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_HIGHDMA},
        {"stacked tags keep a generic sum", NETIF_F_HW_CSUM | NETIF_F_TSO, NETIF_F_HW_CSUM | NETIF_F_TSO, 2, 0,
         NETIF_F_HW_CSUM},
        {"the driver's own check", NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM, 0, ETH_P_8021AD,
         NETIF_F_IP_CSUM},
    };
    for (const auto& tc : cases) {
        dev->netdev_ops = tc.oob_tpid == ETH_P_8021AD ? &checking_ops : &capture_ops;
        dev->features = tc.dev;
        dev->vlan_features = tc.vlan;
        skbuff* skb = udp_frame(dev, tc.in_band, tc.oob_tpid);
        KT_ASSERT(t, skb);
        const netdev_features_t got = netif_skb_features(skb);
        if (got != tc.want) pr_info("vlan_features_per_frame: %s: %llx\n", tc.what, static_cast<unsigned long long>(got));
        KT_EXPECT(t, got == tc.want);
        kfree_skb(skb);
    }
    dev->netdev_ops = &capture_ops;

    // The protocol behind the tags decides what can be summed: ARP cannot.
    dev->features = NETIF_F_IP_CSUM;
    skbuff* skb = udp_frame(dev, 0, 0);
    KT_ASSERT(t, skb);
    skb->l3_proto = htons(ETH_P_ARP);
    KT_EXPECT_EQ(t, netif_skb_features(skb), 0ull);
    skb->ip_summed = CHECKSUM_NONE;  // nothing to sum: nothing taken away
    KT_EXPECT_EQ(t, netif_skb_features(skb), NETIF_F_IP_CSUM);
    kfree_skb(skb);
    // More segments than the device takes: no segmentation offload.
    dev->features = NETIF_F_SG | NETIF_F_TSO;
    dev->gso_max_segs = 4;
    skb = udp_frame(dev, 0, 0);
    KT_ASSERT(t, skb);
    skb->ip_summed = CHECKSUM_NONE;
    skb_shinfo(skb)->gso_count = 5;
    KT_EXPECT_EQ(t, netif_skb_features(skb), NETIF_F_SG);
    dev->gso_max_segs = 65535;
    kfree_skb(skb);
    // Tags cut short or stacked past the frame's end are no protocol.
    skb = udp_frame(dev, 2, 0);
    KT_ASSERT(t, skb);
    int depth = 0;
    KT_EXPECT_EQ(t, skb_network_protocol(skb, &depth), htons(ETH_P_IP));
    KT_EXPECT_EQ(t, depth, 14 + 2 * 4);
    skb_trim(skb, 18);
    KT_EXPECT_EQ(t, skb_network_protocol(skb, nullptr), 0);
    kfree_skb(skb);

    // End to end: the device sums untagged frames itself; a tagged one it
    // cannot sum is summed before it reaches the driver, tag inserted.
    dev->features = NETIF_F_SG | NETIF_F_IP_CSUM;
    dev->vlan_features = NETIF_F_SG;
    const u16 tpids[] = {0, ETH_P_8021Q};
    for (u16 tpid : tpids) {
        skb = udp_frame(dev, 0, tpid);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        const unsigned udp_at = kUdpAt + (tpid ? VLAN_HLEN : 0);
        KT_EXPECT_EQ(t, c->len, udp_at + kUdpLen);
        KT_EXPECT_EQ(t, c->summed, tpid ? CHECKSUM_NONE : CHECKSUM_PARTIAL);
        const u16 sum = csum_fold(csum_partial(c->frame + udp_at, kUdpLen, 0));
        KT_EXPECT(t, tpid ? sum == 0 : (c->frame[udp_at + 6] | c->frame[udp_at + 7]) == 0);
        KT_EXPECT_EQ(t, c->frame[12], tpid ? ETH_P_8021Q >> 8 : ETH_P_IP >> 8);
    }
    dev->features = saved;
    dev->vlan_features = saved_vlan;
}

namespace {

int hook_calls;
// Takes the frames whose first payload byte is 0x42, as a module would.
int take_0x42(skbuff* skb) {
    hook_calls++;
    if (skb->data[0] != 0x42) return 0;
    kfree_skb(skb);
    return 1;
}

}  // namespace

// The receive hooks see a frame before the taps and counters; one that
// takes it ends its delivery.
KTEST_SUITE(receive_hooks_take_frames_first) {
    qdisc_test::test_dev d(capture_setup, sizeof(capture_priv));
    KT_ASSERT(t, d.dev);
    static packet_type tap;
    tap = {};
    tap.type = htons(0x0003);
    tap.dev = d.dev;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    brcm_netif_rx_hook[1] = take_0x42;
    static constexpr u8 firsts[] = {0x42, 0x07};
    for (u8 first : firsts) {
        tap_seen = {};
        hook_calls = 0;
        skbuff* skb = plain_frame(d.dev, 32);
        KT_ASSERT(t, skb);
        skb_pull(skb, 14);
        skb->data[0] = first;
        local_bh_disable();
        const softnet_data* sd = softnet_data_of(smp_processor_id());
        const unsigned before = sd->processed;
        int ret = netif_receive_skb(skb);
        const unsigned counted = sd->processed - before;
        local_bh_enable();
        KT_EXPECT_EQ(t, hook_calls, 1);
        KT_EXPECT_EQ(t, ret, first == 0x42 ? 1 : NET_RX_SUCCESS);
        KT_EXPECT_EQ(t, tap_seen.frames, first == 0x42 ? 0 : 1);
        KT_EXPECT_EQ(t, counted, first == 0x42 ? 0u : 1u);
    }
    brcm_netif_rx_hook[1] = nullptr;
    dev_remove_pack(&tap);
}

namespace {

struct headers_seen {
    int frames;
    int network_off, transport_off;
    u16 mac_len;
    int iif;
};
constinit headers_seen hdr_seen;

int headers_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    hdr_seen.frames++;
    hdr_seen.network_off = static_cast<int>(skb_network_header(skb) - skb->data);
    hdr_seen.transport_off =
        skb->l4_hdr == SKB_HDR_UNSET ? -1 : static_cast<int>(skb->head + skb->l4_hdr - skb->data);
    hdr_seen.mac_len = skb->l2_len;
    hdr_seen.iif = skb->in_ifindex;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

}  // namespace

// Whatever the driver left in the header fields, the protocols get the
// network header at the data, the transport header there too when unset,
// and the link header's length; the arrival interface is the device it is
// received on now.
KTEST_SUITE(receive_sets_headers) {
    qdisc_test::test_dev d(capture_setup, sizeof(capture_priv));
    KT_ASSERT(t, d.dev);
    static packet_type proto;
    proto = {};
    proto.type = htons(kTestProto);
    proto.dev = d.dev;
    proto.func = headers_rcv;
    dev_add_pack(&proto);
    const struct {
        u16 l3, l4;
        int want_transport;
    } cases[] = {
        {SKB_HDR_UNSET, SKB_HDR_UNSET, 0},  // nothing set: both at the data
        {2, SKB_HDR_UNSET, 0},              // a stale network header is reset
        {2, 32 + 14 + 8, 8},                // a transport header set is kept
    };
    for (const auto& c : cases) {
        hdr_seen = {};
        skbuff* skb = plain_frame(d.dev, 32);
        KT_ASSERT(t, skb);
        skb_pull(skb, 14);
        skb->l3_hdr = c.l3;
        skb->l4_hdr = c.l4;
        skb->l2_len = 0;
        skb->in_ifindex = d.dev->ifindex + 100;  // left by the device it came through before
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
        KT_EXPECT_EQ(t, hdr_seen.frames, 1);
        KT_EXPECT_EQ(t, hdr_seen.network_off, 0);
        KT_EXPECT_EQ(t, hdr_seen.transport_off, c.want_transport);
        KT_EXPECT_EQ(t, hdr_seen.mac_len, 14);
        KT_EXPECT_EQ(t, hdr_seen.iif, d.dev->ifindex);
    }
    dev_remove_pack(&proto);
}
