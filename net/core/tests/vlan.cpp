// VLAN tags: inserted into the frame on transmit for a device that cannot
// insert them (with little headroom, into a clone, 802.1ad), left out of
// band for one that can; taken out of received frames, the taps seeing the
// tag and the protocols the frame inside, as another host's unless the tag
// only carries a priority.
#include <ulvek/byteorder.h>
#include <ulvek/delay.h>
#include <ulvek/etherdevice.h>
#include <ulvek/if_vlan.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "net/sched/tests/test_dev.h"

namespace {

constexpr u16 kTestProto = 0x88b5;
constexpr unsigned kPayload = 20;

struct capture_priv {
    u8 frame[64];
    unsigned len;
    u16 proto, vlan_tpid, vlan_tag;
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
