// Receive merging through a test protocol's offload: each frame carries a
// flow number and a flush mark after the link header; frames of a held
// flow merge into it (their payload joins it, and they are freed), a
// marked frame is never held. Frames come linear or, from drivers that
// receive into pages, all in page fragments.
#include <ulvek/byteorder.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/netdevice.h>
#include <ulvek/string.h>

#include "tests/kernel/instruction-count.h"

namespace {

constexpr u16 kType = 0x88b6;
constexpr int kHdr = 8;  // flow (4 bytes), flush mark (1), pad

struct seen_frames {
    int delivered;
    u16 counts[32];  // merged count of each delivered frame (1 for a plain one)
    u32 flows[32];
    int completes;
} seen;

// The flow number of the test header at p.
u32 flow_at(const u8* p) {
    u32 f;
    memcpy(&f, p, 4);
    return f;
}

skbuff** test_gro_receive(skbuff** head, skbuff* skb) {
    napi_gro_cb* cb = NAPI_GRO_CB(skb);
    const int off = cb->data_offset;
    const u8* h = skb_gro_header(skb, kHdr);
    if (!h) {
        cb->flush = 1;
        return nullptr;
    }
    u32 flow;
    memcpy(&flow, h, 4);
    cb->data_offset += kHdr;
    if (h[4]) {
        cb->flush = 1;
        return nullptr;
    }
    for (skbuff* p = *head; p; p = p->q_next) {
        napi_gro_cb* pcb = NAPI_GRO_CB(p);
        if (!pcb->same_flow) continue;
        // The held frame's header at the same offset.
        if (flow_at(p->data + off) != flow) {
            pcb->same_flow = 0;
            continue;
        }
        // Merged: the held frame counts it and takes its payload.
        skbuff* held = p;
        if (skb_gro_receive(&held, skb)) cb->flush = 1;
        return nullptr;
    }
    return nullptr;
}

int last_complete_offset;
int test_gro_complete(skbuff*, int nhoff) {
    seen.completes++;
    last_complete_offset = nhoff;
    return 0;
}

packet_offload test_offload = {.type = htons(kType), .gro_receive = test_gro_receive, .gro_complete = test_gro_complete};

u32 last_len;
u8 last_payload[512];
int test_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (seen.delivered < 32) {
        seen.counts[seen.delivered] = NAPI_GRO_CB(skb)->count;
        seen.flows[seen.delivered] = flow_at(skb->data);
    }
    last_len = skb->len;
    if (skb->len <= sizeof last_payload) ignore_result(skb_copy_bits(skb, 0, last_payload, static_cast<int>(skb->len)));
    seen.delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type test_pt = {.type = htons(kType), .func = test_rcv};

skbuff* frame(net_device* dev, u32 flow, bool flush = false) {
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, ETH_HLEN + kHdr + 50);
    memset(p, 0, ETH_HLEN + kHdr + 50);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    p[12] = u8(kType >> 8);
    p[13] = u8(kType);
    memcpy(p + ETH_HLEN, &flow, 4);
    p[ETH_HLEN + 4] = flush;
    skb->dev = dev;
    skb->l3_proto = eth_type_trans(skb, dev);
    skb->flow_hash = flow * 2654435761u;
    return skb;
}

// The test protocol inside a whole Ethernet frame (as a GRE tunnel carries
// it): an inner header with the given source address byte.
skbuff* teb_frame(net_device* dev, u32 flow, u8 inner_src) {
    skbuff* skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8* p = skb_put(skb, 2 * ETH_HLEN + kHdr + 50);
    memset(p, 0, 2 * ETH_HLEN + kHdr + 50);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    p[12] = u8(ETH_P_TEB >> 8);
    p[13] = u8(ETH_P_TEB);
    u8* inner = p + ETH_HLEN;
    memset(inner, 0x02, ETH_ALEN);
    inner[6] = 0x02;
    inner[11] = inner_src;
    inner[12] = u8(kType >> 8);
    inner[13] = u8(kType);
    memcpy(inner + ETH_HLEN, &flow, 4);
    skb->dev = dev;
    skb->l3_proto = eth_type_trans(skb, dev);
    skb->flow_hash = 77;  // one outer flow: only the inner headers tell them apart
    return skb;
}

int teb_rcv(skbuff* skb, net_device*, packet_type*, net_device*) {
    if (seen.delivered < 32) {
        seen.counts[seen.delivered] = NAPI_GRO_CB(skb)->count;
        seen.flows[seen.delivered] = flow_at(skb->data + ETH_HLEN);
    }
    seen.delivered++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

packet_type teb_pt = {.type = htons(ETH_P_TEB), .func = teb_rcv};

struct gro_env {
    net_device* dev;
    napi_struct napi = {};
    gro_env() {
        dev = alloc_etherdev(0);
        if (!dev) return;
        dev->features |= NETIF_F_GRO;
        netif_napi_add(dev, &napi, nullptr, 64);
        dev_add_offload(&test_offload);
        dev_add_pack(&test_pt);
        seen = {};
    }
    ~gro_env() {
        if (!dev) return;
        dev_remove_pack(&test_pt);
        dev_remove_offload(&test_offload);
        netif_napi_del(&napi);
        free_netdev(dev);
    }
    gro_result rx(u32 flow, bool flush = false) {
        local_bh_disable();
        gro_result r = napi_gro_receive(&napi, frame(dev, flow, flush));
        local_bh_enable();
        return r;
    }
    void flush(bool old_only) {
        local_bh_disable();
        napi_gro_flush(&napi, old_only);
        local_bh_enable();
    }
};

}  // namespace

// One flow merges into its first frame and goes up as one frame through
// the offload's completion; a flush-marked frame goes up at once; a ninth
// flow completes the oldest held one; a held frame that never merged goes
// up unchanged with no segment size.
KTEST_SUITE(gro_merge_and_hold) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    KT_EXPECT_EQ(t, e.rx(1), GRO_HELD);
    for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, e.rx(1), GRO_MERGED_FREE);
    KT_EXPECT_EQ(t, e.napi.gro_count, 1u);
    KT_EXPECT_EQ(t, e.rx(2, true), GRO_NORMAL);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    e.flush(false);
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT_EQ(t, seen.counts[1], 5);
    KT_EXPECT_EQ(t, seen.completes, 1);
    KT_EXPECT(t, e.napi.gro_list == nullptr && e.napi.gro_count == 0);

    // Eight flows held; the ninth pushes the oldest (flow 10) out first.
    seen = {};
    for (u32 f = 10; f < 18; f++) KT_EXPECT_EQ(t, e.rx(f), GRO_HELD);
    KT_EXPECT_EQ(t, e.napi.gro_count, 8u);
    KT_EXPECT_EQ(t, e.rx(18), GRO_HELD);
    KT_EXPECT_EQ(t, e.napi.gro_count, 8u);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    KT_EXPECT_EQ(t, seen.flows[0], 10u);
    e.flush(false);
    KT_EXPECT_EQ(t, seen.delivered, 9);
    for (int i = 1; i < 9; i++) KT_EXPECT_EQ(t, seen.flows[i], u32(10 + i));
    KT_EXPECT_EQ(t, seen.completes, 0);  // nothing merged: no completion needed
}

// Frames that must not merge: a device without "rx-gro", a frame already
// carrying a segment size, a protocol without an offload.
KTEST_SUITE(gro_refusals) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    e.dev->features &= ~NETIF_F_GRO;
    KT_EXPECT_EQ(t, e.rx(1), GRO_NORMAL);
    e.dev->features |= NETIF_F_GRO;
    skbuff* skb = frame(e.dev, 1);
    skb_shinfo(skb)->gso_size = 100;
    local_bh_disable();
    KT_EXPECT_EQ(t, napi_gro_receive(&e.napi, skb), GRO_NORMAL);
    skb = frame(e.dev, 1);
    skb->l3_proto = htons(0x88b7);  // no handler either: dropped
    KT_EXPECT_EQ(t, napi_gro_receive(&e.napi, skb), GRO_DROP);
    local_bh_enable();
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT(t, e.napi.gro_list == nullptr);
}

// Flushing only the old: frames held in an earlier jiffy go up, oldest
// first; those of this jiffy stay.
KTEST_SUITE(gro_flush_old) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    e.rx(1);
    e.rx(2);
    unsigned long j = jiffies;
    while (jiffies == j) cpu_relax();
    e.rx(3);
    e.flush(true);
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT_EQ(t, seen.flows[0], 1u);
    KT_EXPECT_EQ(t, seen.flows[1], 2u);
    KT_EXPECT_EQ(t, e.napi.gro_count, 1u);
    e.flush(false);
    KT_EXPECT_EQ(t, seen.delivered, 3);
}

// Whole Ethernet frames inside a tunnel merge by their inner protocol's
// offload when their inner headers are equal; another inner source address
// is another flow; the inner type's completion gets the offset past the
// inner header.
KTEST_SUITE(gro_inner_ethernet) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    dev_add_pack(&teb_pt);
    auto rx = [&](u32 flow, u8 src) {
        local_bh_disable();
        gro_result r = napi_gro_receive(&e.napi, teb_frame(e.dev, flow, src));
        local_bh_enable();
        return r;
    };
    KT_EXPECT_EQ(t, rx(1, 0x10), GRO_HELD);
    KT_EXPECT_EQ(t, rx(1, 0x10), GRO_MERGED_FREE);
    KT_EXPECT_EQ(t, rx(1, 0x10), GRO_MERGED_FREE);
    KT_EXPECT_EQ(t, rx(1, 0x11), GRO_HELD);  // same flow number, other inner header
    KT_EXPECT_EQ(t, e.napi.gro_count, 2u);
    e.flush(false);
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT_EQ(t, seen.counts[0], 3);
    KT_EXPECT_EQ(t, seen.counts[1], 1);
    KT_EXPECT_EQ(t, seen.completes, 1);
    KT_EXPECT_EQ(t, last_complete_offset, ETH_HLEN);
    dev_remove_pack(&teb_pt);
}

namespace {

// A frame of flow 1 received into a page: the Ethernet and test headers
// and `payload` bytes of the given value.
gro_result rx_in_page(napi_struct* napi, u32 payload, u8 value) {
    skbuff* skb = napi_get_frags(napi);
    page* pg = alloc_page(GFP_ATOMIC);
    if (!skb || !pg) return GRO_DROP;
    u8* p = static_cast<u8*>(page_address(pg));
    memset(p, 0, ETH_HLEN + kHdr);
    memcpy(p, napi->dev->dev_addr, ETH_ALEN);
    p[12] = u8(kType >> 8);
    p[13] = u8(kType);
    p[ETH_HLEN] = 1;
    memset(p + ETH_HLEN + kHdr, value, payload);
    skb_add_rx_frag(skb, 0, pg, 0, static_cast<int>(ETH_HLEN + kHdr + payload), PAGE_SIZE);
    skb->flow_hash = 2654435761u;
    return napi_gro_frags(napi);
}

}  // namespace

// Frames received into pages: headers are read in place, a merged frame's
// pages join the held frame and its descriptor comes back for the next
// reception, and the aggregate goes up with its headers linear and every
// byte of payload in order. A frame too short for its link header is
// dropped; a frame that must not be held goes up alone.
KTEST_SUITE(gro_fragment_frames) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    local_bh_disable();
    KT_EXPECT_EQ(t, rx_in_page(&e.napi, 100, 0xa1), GRO_HELD);
    skbuff* recycled = napi_get_frags(&e.napi);
    KT_EXPECT_EQ(t, rx_in_page(&e.napi, 100, 0xa2), GRO_MERGED_FREE);
    KT_EXPECT(t, napi_get_frags(&e.napi) == recycled);
    KT_EXPECT_EQ(t, recycled->len, 0u);
    KT_EXPECT_EQ(t, skb_headroom(recycled), NET_SKB_PAD + NET_IP_ALIGN);
    KT_EXPECT_EQ(t, rx_in_page(&e.napi, 100, 0xa3), GRO_MERGED_FREE);
    napi_gro_flush(&e.napi, false);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    KT_EXPECT_EQ(t, seen.counts[0], 3);
    KT_EXPECT_EQ(t, seen.flows[0], 1u);
    KT_EXPECT_EQ(t, last_len, u32(kHdr + 300));
    bool in_order = true;
    for (u32 i = 0; i < 300; i++) in_order &= last_payload[kHdr + i] == 0xa1 + i / 100;
    KT_EXPECT(t, in_order);

    // Ten bytes: no Ethernet header.
    skbuff* skb = napi_get_frags(&e.napi);
    page* pg = alloc_page(GFP_ATOMIC);
    KT_ASSERT(t, skb && pg);
    skb_add_rx_frag(skb, 0, pg, 0, 10, PAGE_SIZE);
    KT_EXPECT_EQ(t, napi_gro_frags(&e.napi), GRO_DROP);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    // Without GRO the frame goes up as it came, headers readable.
    e.dev->features &= ~NETIF_F_GRO;
    KT_EXPECT_EQ(t, rx_in_page(&e.napi, 20, 0xb0), GRO_NORMAL);
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT_EQ(t, last_len, u32(kHdr + 20));
    local_bh_enable();
}

// A poll that hands over the frames waiting for it, as a driver does.
int waiting_frames;
int feed_poll(napi_struct* napi, int budget) {
    int n = 0;
    for (; waiting_frames > 0 && n < budget; waiting_frames--, n++) napi_gro_receive(napi, frame(napi->dev, 1));
    if (n < budget) napi_complete_done(napi, n);
    return n;
}

// With a flush timeout, a busy poll's merged frames stay held past its end
// (a later poll may add to them) and the timer's poll sends them up; an
// idle end or no timeout sends them up at once.
KTEST_SUITE(gro_flush_timer) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    e.napi.poll = feed_poll;
    napi_enable(&e.napi);
    auto poll_with = [&](int frames) {
        waiting_frames = frames;
        local_bh_disable();
        napi_schedule(&e.napi);
        local_bh_enable();
    };
    e.dev->gro_flush_timeout = 5 * 1000 * 1000;
    poll_with(3);
    KT_EXPECT_EQ(t, seen.delivered, 0);
    poll_with(2);  // joins the held frame
    KT_EXPECT_EQ(t, seen.delivered, 0);
    msleep(20);
    KT_EXPECT_EQ(t, seen.delivered, 1);
    KT_EXPECT_EQ(t, seen.counts[0], 5);
    KT_EXPECT(t, e.napi.gro_list == nullptr);

    e.dev->gro_flush_timeout = 0;
    poll_with(3);
    KT_EXPECT_EQ(t, seen.delivered, 2);
    KT_EXPECT_EQ(t, seen.counts[1], 3);
    napi_disable(&e.napi);
}

// Receive merging's cost per frame, in simulator instructions (figures
// only): a frame merged into a held one, and a flow's frame held then
// delivered alone.
KTEST_LONG_SUITE(bench_gro) {
    gro_env e;
    KT_ASSERT(t, e.dev);
    constexpr int kBatch = 64;
    static skbuff* frames[kBatch];
    auto batch = [&](u32 flow) {
        for (auto& f : frames) f = frame(e.dev, flow);
    };
    int i = 0;
    batch(1);
    unsigned free_only = instructions([&] { kfree_skb(frames[i++]); }, kBatch);
    e.rx(7);
    batch(7);
    i = 0;
    unsigned merge = instructions([&] { napi_gro_receive(&e.napi, frames[i++]); }, kBatch);
    e.flush(false);
    batch(9);
    i = 0;
    unsigned alone = instructions(
        [&] {
            napi_gro_receive(&e.napi, frames[i++]);
            napi_gro_flush(&e.napi, false);
        },
        kBatch);
    pr_info("bench: GRO frame merged into a held one: %u instructions (freeing it %u)\n", merge - free_only, free_only);
    pr_info("bench: GRO frame held, then completed to the protocol handler: %u instructions (freeing it %u)\n",
            alone - free_only, free_only);
}
