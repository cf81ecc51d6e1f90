// Packet buffer helpers on linear, paged, chained and cloned buffers:
// padding, headroom, writable headers and data, receive fragments, sums
// with any block routines, finishing partial checksums, scatterlists,
// sequential reads and text search, locked queue edits, VLAN push/pop and
// error-queue reports.
#include <asm/checksum.h>
#include <net/inet_common.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <ulvek/errno.h>
#include <ulvek/filter.h>
#include <ulvek/if_vlan.h>
#include <uapi/ulvek/in.h>
#include <uapi/ulvek/socket.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/net.h>
#include <ulvek/scatterlist.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/textsearch.h>

#include "skb_fixture.h"

namespace {

constexpr u32 kHead = 64;

u8 byte_at(u32 i) { return static_cast<u8>(i * 13 + 5 + (i >> 7)); }

// linear bytes, then up to three fragments (each in a page of its own,
// at an odd offset), then up to two chained linear buffers.
struct shape {
    u32 linear;
    u32 frags[3];
    u32 chain[2];
};

u32 total(const shape& s) {
    return s.linear + s.frags[0] + s.frags[1] + s.frags[2] + s.chain[0] + s.chain[1];
}

skbuff* build(const shape& s, u32 tailroom = 0) {
    skbuff* skb = alloc_skb(kHead + s.linear + tailroom, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHead);
    u32 at = 0;
    u8* p = skb_put(skb, s.linear);
    for (u32 i = 0; i < s.linear; i++) p[i] = byte_at(at++);
    unsigned nf = 0;
    for (u32 size : s.frags) {
        if (!size) break;
        page* pg = alloc_page(GFP_KERNEL);
        const u32 off = 7 + nf * 100;
        u8* va = static_cast<u8*>(page_address(pg)) + off;
        for (u32 k = 0; k < size; k++) va[k] = byte_at(at++);
        skb_add_rx_frag(skb, static_cast<int>(nf++), pg, static_cast<int>(off), static_cast<int>(size), PAGE_SIZE);
    }
    append_chain(skb, s.chain, at, byte_at);
    return skb;
}

bool holds(const skbuff* skb, u32 len) {
    static u8 buf[8192];
    if (skb->len != len || skb_copy_bits(skb, 0, buf, static_cast<int>(len))) return false;
    for (u32 i = 0; i < len; i++)
        if (buf[i] != byte_at(i)) return false;
    return true;
}

// Every byte is the buffer's own to write: private linear area and no
// fragments or chained buffers shared with anyone.
bool all_private(const skbuff* skb) {
    if (skb_cloned(skb) || skb_shinfo(skb)->frag_count) return false;
    for (const skbuff* c = skb_shinfo(skb)->frag_chain; c; c = c->q_next)
        if (skb_shared(c) || skb_cloned(c) || skb_shinfo(c)->frag_count) return false;
    return true;
}

constinit const shape kLinear = {300, {}, {}};
constinit const shape kPaged = {40, {500, 1, 900}, {}};
constinit const shape kChained = {20, {100}, {60, 70}};

}  // namespace

KTEST_SUITE(skb_room) {
    // Padding: in place when there is room and the area is private;
    // a clone with room, or a paged buffer, gets a linear area of its own.
    {
        skbuff* skb = build(kLinear, 64);
        u8* head = skb->head;
        memset(skb->tail, 0xee, 32);
        KT_EXPECT_EQ(t, skb_pad(skb, 32), 0);
        KT_EXPECT(t, skb->head == head && skb->len == 300 && skb->data[300] == 0 && skb->data[331] == 0);
        skbuff* c = skb_clone(skb, GFP_KERNEL);
        KT_EXPECT_EQ(t, skb_pad(skb, 16), 0);
        KT_EXPECT(t, skb->head != head && c->head == head && !skb_cloned(skb) && holds(skb, 300));
        kfree_skb(c);
        kfree_skb(skb);
        skb = build(kPaged);
        KT_EXPECT_EQ(t, skb_pad(skb, 60), 0);
        const u32 n = total(kPaged);
        KT_EXPECT(t, !skb_is_nonlinear(skb) && holds(skb, n) && skb_tailroom(skb) >= 60);
        bool zero = true;
        for (u32 i = 0; i < 60; i++) zero &= skb->data[n + i] == 0;
        KT_EXPECT(t, zero);
        kfree_skb(skb);
    }
    // Writable headers: pulled in from the fragments, and copied away from
    // a clone (which keeps reading the old bytes).
    {
        skbuff* skb = build(kPaged);
        const u32 n = total(kPaged);
        KT_EXPECT_EQ(t, skb_ensure_writable(skb, static_cast<int>(n + 1)), -ENOMEM);
        skbuff* c = skb_clone(skb, GFP_KERNEL);
        KT_EXPECT_EQ(t, skb_ensure_writable(skb, 100), 0);
        KT_EXPECT(t, skb_headlen(skb) >= 100 && !skb_cloned(skb) && skb_headlen(c) == 40);
        skb->data[0] ^= 0xff;
        skb->data[99] ^= 0xff;
        KT_EXPECT(t, holds(c, n));
        kfree_skb(c);
        kfree_skb(skb);
        // A linear buffer alone needs nothing.
        skb = build(kLinear);
        u8* head = skb->head;
        KT_EXPECT(t, skb_ensure_writable(skb, 300) == 0 && skb->head == head);
        kfree_skb(skb);
    }
    // Headroom: a new buffer with at least that much, the old one untouched.
    {
        skbuff* skb = build(kPaged);
        skb->l3_hdr = static_cast<u16>(kHead);
        skb->inner_l3 = static_cast<u16>(kHead + 20);
        const u32 wants[] = {16, 300};
        for (u32 want : wants) {
            skbuff* n = skb_realloc_headroom(skb, want);
            KT_ASSERT(t, n);
            KT_EXPECT(t, skb_headroom(n) >= want && holds(n, total(kPaged)) && n != skb);
            // Header offsets follow the data to its new place.
            KT_EXPECT(t, skb_network_header(n) == n->data && n->head + n->inner_l3 == n->data + 20);
            kfree_skb(n);
        }
        KT_EXPECT(t, skb_headroom(skb) == kHead && holds(skb, total(kPaged)));
        kfree_skb(skb);
    }
    // Whole data writable for in-place transforms, with a trailer.
    {
        struct cow_case {
            const shape* s;
            int trailer;
            int buffers;
        };
        const cow_case cases[] = {{&kLinear, 16, 1}, {&kLinear, 600, 1}, {&kPaged, 20, 1}, {&kChained, 40, 3}};
        for (const cow_case& k : cases) {
            skbuff* skb = build(*k.s, 64);
            u8* head = skb->head;
            // Another holder of the packet's bytes, and of a chained buffer.
            skbuff* c = skb_clone(skb, GFP_KERNEL);
            skbuff* held = skb_has_frag_chain(skb) ? skb_get(skb_shinfo(skb)->frag_chain) : nullptr;
            skbuff* trailer = nullptr;
            KT_EXPECT_EQ(t, skb_cow_data(skb, k.trailer, &trailer), k.buffers);
            KT_EXPECT(t, trailer && skb_tailroom(trailer) >= static_cast<u32>(k.trailer) && !trailer->q_next);
            KT_EXPECT(t, all_private(skb) && holds(skb, total(*k.s)) && holds(c, total(*k.s)));
            KT_EXPECT(t, k.buffers == 1 || trailer != held);
            kfree_skb(held);
            kfree_skb(c);
            // Without another holder and with room nothing is reallocated.
            if (k.s == &kLinear && k.trailer < 64) {
                head = skb->head;
                KT_EXPECT_EQ(t, skb_cow_data(skb, k.trailer, &trailer), 1);
                KT_EXPECT(t, skb->head == head && trailer == skb);
            }
            kfree_skb(skb);
        }
    }
    // Receive fragments and a put on the chain's last buffer count in the
    // packet.
    {
        skbuff* skb = build(kPaged);
        const skbuff_frag last = skb_shinfo(skb)->page_frags[2];
        u8* va = static_cast<u8*>(page_address(last.frag_page)) + last.frag_off + last.frag_len;
        const u32 n = total(kPaged);
        for (u32 i = 0; i < 10; i++) va[i] = byte_at(n + i);
        const u32 charge = skb->mem_charge;
        skb_coalesce_rx_frag(skb, 2, 10, 10);
        KT_EXPECT(t, holds(skb, n + 10) && skb->mem_charge == charge + 10 && skb_shinfo(skb)->frag_count == 3);
        kfree_skb(skb);
        skb = build({10, {}, {20}}, 0);
        skbuff* tail = skb_shinfo(skb)->frag_chain;
        KT_ASSERT(t, skb_tailroom(tail) >= 5);
        u8* p = pskb_put(skb, tail, 5);
        for (u32 i = 0; i < 5; i++) p[i] = byte_at(30 + i);
        KT_EXPECT(t, holds(skb, 35) && skb->data_len == 25);
        kfree_skb(skb);
    }
}

namespace {

u32 ref_sum(u32 from, u32 len) {
    static u8 buf[8192];
    for (u32 i = 0; i < len; i++) buf[i] = byte_at(from + i);
    return csum_partial(buf, static_cast<int>(len), 0);
}

// A sum made by the caller's pair of block routines: counts the blocks.
unsigned blocks_seen;
u32 counting_update(const void* mem, int len, u32 sum) {
    blocks_seen++;
    return csum_partial(mem, len, sum);
}
constinit const checksum_pair kCounting = {counting_update, csum_block_add_ext};

}  // namespace

KTEST_SUITE(skb_sums) {
    // A block at an odd position merges to the sum of the whole.
    {
        u8 buf[37];
        for (u32 i = 0; i < sizeof buf; i++) buf[i] = byte_at(i);
        const u32 cuts[] = {1, 7, 12, 36};
        for (u32 cut : cuts) {
            const u32 merged = csum_block_add_ext(csum_partial(buf, static_cast<int>(cut), 0),
                                                  csum_partial(buf + cut, static_cast<int>(37 - cut), 0),
                                                  static_cast<int>(cut), static_cast<int>(37 - cut));
            KT_EXPECT_EQ(t, csum_fold(merged), csum_fold(csum_partial(buf, 37, 0)));
        }
    }
    const shape* shapes[] = {&kLinear, &kPaged, &kChained};
    for (const shape* s : shapes) {
        skbuff* skb = build(*s);
        const u32 n = total(*s);
        blocks_seen = 0;
        KT_EXPECT_EQ(t, csum_fold(__skb_checksum(skb, 3, static_cast<int>(n - 4), 0, &kCounting)),
                     csum_fold(ref_sum(3, n - 4)));
        KT_EXPECT(t, blocks_seen >= 1 && (s == &kLinear) == (blocks_seen == 1));
        // Pulling a summed header off a complete sum leaves the rest's sum.
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, static_cast<int>(n), 0);
        KT_EXPECT(t, skb_pull_rcsum(skb, 14) == skb->head + kHead + 14 && skb->len == n - 14);
        KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(ref_sum(14, n - 14)));
        kfree_skb(skb);
    }
    // The partial-checksum window must end 2 bytes inside the linear part.
    {
        skbuff* skb = build(kPaged);
        KT_EXPECT(t, skb_partial_csum_set(skb, 20, 18));
        KT_EXPECT(t, skb->ip_summed == CHECKSUM_PARTIAL && skb->sum_start == kHead + 20 && skb->sum_offset == 18 &&
                         skb->l4_hdr == kHead + 20);
        skb->ip_summed = CHECKSUM_NONE;
        KT_EXPECT(t, !skb_partial_csum_set(skb, 20, 19) && skb->ip_summed == CHECKSUM_NONE);
        KT_EXPECT(t, !skb_partial_csum_set(skb, 41, 0));
        // Finished while copied out: the folded sum of bytes 20 on sits at
        // 20 + 18, over the field's bytes as they were.
        KT_ASSERT(t, skb_partial_csum_set(skb, 20, 18));
        static u8 out[2048];
        const u32 n = total(kPaged);
        skb_copy_and_csum_dev(skb, out);
        u16 stored;
        memcpy(&stored, out + 38, 2);
        bool same = true;
        for (u32 i = 0; i < n; i++) same &= i == 38 || i == 39 || out[i] == byte_at(i);
        KT_EXPECT(t, same);
        KT_EXPECT_EQ(t, stored, csum_fold(ref_sum(20, n - 20)));
        kfree_skb(skb);
    }
}

namespace {

// Network-layer packets for checksum set-up, in a paged buffer (the
// headers beyond the first bytes in a fragment, to be pulled).
struct setup_case {
    const char* name;
    bool v6;
    u8 hdr[80];
    u32 hdr_len;
    u32 payload;  // bytes of transport header and data behind hdr
    int err;
    u16 sum_start, sum_offset;
};

void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}

skbuff* setup_packet(const setup_case& c) {
    skbuff* skb = alloc_skb(kHead + 16, GFP_KERNEL);
    skb_reserve(skb, kHead);
    static u8 whole[512];
    memcpy(whole, c.hdr, c.hdr_len);
    for (u32 i = 0; i < c.payload; i++) whole[c.hdr_len + i] = byte_at(i);
    const u32 len = c.hdr_len + c.payload;
    if (c.v6)
        put16(whole + 4, static_cast<u16>(len - 40));
    else
        put16(whole + 2, static_cast<u16>(len));
    memcpy(skb_put(skb, 16), whole, 16);
    page* pg = alloc_page(GFP_KERNEL);
    memcpy(static_cast<u8*>(page_address(pg)) + 3, whole + 16, len - 16);
    skb_add_rx_frag(skb, 0, pg, 3, static_cast<int>(len - 16), PAGE_SIZE);
    skb->l3_proto = htons(c.v6 ? 0x86DD : 0x0800);
    return skb;
}

}  // namespace

KTEST_SUITE(skb_checksum_setup) {
    // IPv4 header: version/IHL, frag field at 6, protocol at 9, addresses.
#define V4(ihl, frag, proto) {static_cast<u8>(0x40 | (ihl)), 0, 0, 0, 0, 0, (frag) >> 8, (frag) & 0xff, 64, proto, 0, 0, \
                              10, 0, 0, 1, 10, 0, 0, 2}
#define V6(next) {0x60, 0, 0, 0, 0, 0, next, 64, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, \
                  0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}
    static const setup_case cases[] = {
        {"v4 tcp", false, V4(5, 0, 6), 20, 40, 0, kHead + 20, 16},
        {"v4 udp, options", false, V4(6, 0, 17), 24, 30, 0, kHead + 24, 6},
        {"v4 more fragments", false, V4(5, 0x2000, 17), 20, 30, -EPROTO, 0, 0},
        {"v4 offset", false, V4(5, 0x0010, 6), 20, 40, -EPROTO, 0, 0},
        {"v4 icmp", false, V4(5, 0, 1), 20, 30, -EPROTO, 0, 0},
        {"v4 short tcp", false, V4(5, 0, 6), 20, 12, -EPROTO, 0, 0},
        {"v6 tcp", true, V6(6), 40, 40, 0, kHead + 40, 16},
        {"v6 fragment", true, V6(44), 40, 40, -EPROTO, 0, 0},
    };
    for (const setup_case& c : cases) {
        skbuff* skb = setup_packet(c);
        const int err = skb_checksum_setup(skb, true);
        KT_EXPECT_EQ(t, err, c.err);
        if (!err) KT_EXPECT(t, skb->sum_start == c.sum_start && skb->sum_offset == c.sum_offset);
        if (err != c.err || (!err && skb->sum_start != c.sum_start)) pr_info("skb_checksum_setup: %s\n", c.name);
        kfree_skb(skb);
    }
    {
        // A hop-by-hop header of 8 bytes before TCP, and the seed the
        // device finishes from: the finished sum then verifies over the
        // pseudo-header and segment.
        setup_case c = {"v6 hop-by-hop", true, V6(0), 48, 40, 0, kHead + 48, 16};
        c.hdr[40] = 6;  // next header: TCP
        c.hdr[41] = 0;  // length: 8 bytes
        skbuff* skb = setup_packet(c);
        KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), 0);
        KT_EXPECT(t, skb->sum_start == kHead + 48 && skb->sum_offset == 16);
        static u8 out[256];
        skb_copy_and_csum_dev(skb, out);
        u8 ph[40];
        memcpy(ph, out + 8, 32);
        const u32 tail[2] = {htonl(40), htonl(6)};
        memcpy(ph + 32, tail, 8);
        KT_EXPECT_EQ(t, csum_fold(csum_partial(out + 48, 40, csum_partial(ph, 40, 0))), 0);
        kfree_skb(skb);
        // The same for IPv4.
        const setup_case v4 = {"v4", false, V4(5, 0, 17), 20, 30, 0, kHead + 20, 6};
        skb = setup_packet(v4);
        KT_EXPECT_EQ(t, skb_checksum_setup(skb, true), 0);
        skb_copy_and_csum_dev(skb, out);
        const u8 ph4[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 17, 0, 30};
        KT_EXPECT_EQ(t, csum_fold(csum_partial(out + 20, 30, csum_partial(ph4, 12, 0))), 0);
        kfree_skb(skb);
    }
    {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        skb->l3_proto = htons(0x0806);
        KT_EXPECT_EQ(t, skb_checksum_setup(skb, false), -EPROTO);
        kfree_skb(skb);
    }
#undef V4
#undef V6
}

KTEST_SUITE(skb_sg_and_seq_read) {
    const shape* shapes[] = {&kLinear, &kPaged, &kChained};
    for (const shape* s : shapes) {
        skbuff* skb = build(*s);
        const u32 n = total(*s);
        // Scatterlist: the entries' bytes are the range's bytes, in order,
        // the last marked as the end.
        scatterlist sg[8];
        memset(sg, 0, sizeof sg);
        const int used = skb_to_sgvec(skb, sg, 5, static_cast<int>(n - 6));
        KT_ASSERT(t, used > 0 && used <= 8);
        u32 at = 5;
        bool same = true;
        for (int i = 0; i < used; i++) {
            const u8* p = static_cast<u8*>(page_address(sg_page(&sg[i]))) + sg[i].data_offset;
            for (u32 k = 0; k < sg[i].data_len; k++) same &= p[k] == byte_at(at++);
            same &= sg_is_last(&sg[i]) == (i == used - 1);
        }
        KT_EXPECT(t, same && at == n - 1);
        // Sequential read of a window that starts and ends inside pieces.
        seq_read_state st;
        skb_prepare_seq_read(skb, 10, n - 3, &st);
        u32 consumed = 0;
        const u8* data;
        same = true;
        while (u32 got = skb_seq_read(consumed, &data, &st)) {
            for (u32 k = 0; k < got && 10 + consumed + k < n; k++) same &= data[k] == byte_at(10 + consumed + k);
            consumed += got;
        }
        KT_EXPECT(t, same && consumed >= n - 13);
        skb_abort_seq_read(&st);
        KT_EXPECT(t, !st.frag_data);
        // Text search: patterns that straddle every piece edge are found
        // where they are; one not present gives all ones.
        ts_config ts;
        u8 pat[8];
        const u32 edges[] = {s->linear - 3, s->linear + s->frags[0] - 4, n - 8};
        for (u32 e : edges) {
            e = min(e, n - 8);
            for (u32 k = 0; k < 8; k++) pat[k] = byte_at(e + k);
            KT_ASSERT(t, textsearch_kmp_init(&ts, pat, 8) == 0);
            // The bytes repeat now and then: the first match may lie
            // earlier, and is a real one.
            const u32 first = skb_find_text(skb, 0, n, &ts);
            u8 at_first[8] = {};
            KT_EXPECT(t, first <= e && !skb_copy_bits(skb, static_cast<int>(first), at_first, 8) &&
                             !memcmp(at_first, pat, 8));
            KT_EXPECT_EQ(t, skb_find_text(skb, e, n, &ts), 0u);
        }
        const u8 absent[4] = {0xde, 0xad, 0xbe, 0xef};
        textsearch_kmp_init(&ts, absent, 4);
        KT_EXPECT_EQ(t, skb_find_text(skb, 0, n, &ts), TS_NO_MATCH);
        kfree_skb(skb);
    }
}

KTEST_SUITE(skb_queue_edits) {
    skbuff_queue q;
    skb_queue_head_init(&q);
    KT_EXPECT(t, !skb_dequeue(&q) && !skb_dequeue_tail(&q) && skb_queue_len(&q) == 0);
    skbuff* p[4];
    for (skbuff*& s : p) s = alloc_skb(0, GFP_KERNEL);
    skb_queue_tail(&q, p[1]);
    skb_queue_head(&q, p[0]);
    skb_append(p[1], p[3], &q);  // 0 1 3
    skb_insert(p[3], p[2], &q);  // 0 1 2 3
    KT_EXPECT_EQ(t, skb_queue_len(&q), 4u);
    skbuff* s;
    int i = 0;
    bool order = true;
    skb_queue_walk(&q, s) order &= s == p[i++];
    KT_EXPECT(t, order && i == 4);
    KT_EXPECT(t, skb_dequeue_tail(&q) == p[3] && !p[3]->q_next && !p[3]->q_prev);
    KT_EXPECT(t, skb_dequeue(&q) == p[0] && skb_queue_len(&q) == 2);
    kfree_skb(p[0]);
    kfree_skb(p[3]);
    skb_queue_purge(&q);
    KT_EXPECT(t, skb_queue_empty(&q) && skb_queue_len(&q) == 0);
}

namespace {

// An Ethernet frame with its data at the link-layer header, as a switch
// path holds it: addresses, then the given tags (type, control) and the
// enclosed type, then payload; the network header behind all that.
skbuff* tagged_frame(const u16 (*tags)[2], unsigned ntags, u16 type, u32 payload, u32 headroom = kHead) {
    skbuff* skb = alloc_skb(headroom + 14 + 4 * ntags + payload + 8, GFP_KERNEL);
    skb_reserve(skb, headroom);
    skb_reset_mac_header(skb);
    u8* p = skb_put(skb, 14 + 4 * ntags + payload);
    for (u32 i = 0; i < 12; i++) p[i] = static_cast<u8>(0xa0 + i);
    u8* q = p + 12;
    for (unsigned i = 0; i < ntags; i++, q += 4) {
        put16(q, tags[i][0]);
        put16(q + 2, tags[i][1]);
    }
    put16(q, type);
    for (u32 i = 0; i < payload; i++) q[2 + i] = byte_at(i);
    skb->l3_proto = htons(ntags ? tags[0][0] : type);
    skb->l3_hdr = static_cast<u16>(skb->l2_hdr + 14 + 4 * ntags);
    skb->l2_len = static_cast<u16>(14 + 4 * ntags);
    return skb;
}

// The frame starts at its data: the addresses, then `type`.
bool frame_is(const skbuff* skb, u16 type) {
    const u8* m = skb_mac_header(skb);
    bool ok = skb->data == m;
    for (u32 i = 0; i < 12; i++) ok &= m[i] == 0xa0 + i;
    return ok && (m[12] << 8 | m[13]) == type;
}

}  // namespace

KTEST_SUITE(skb_vlan_push_pop) {
    constexpr u16 kIPv4 = 0x0800;
    // Two tags in the frame: the outer goes, the inner goes out of band.
    {
        const u16 tags[2][2] = {{ETH_P_8021AD, 100}, {ETH_P_8021Q, 7}};
        skbuff* skb = tagged_frame(tags, 2, kIPv4, 50);
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
        KT_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
        KT_EXPECT(t, skb_vlan_tag_present(skb) && skb_vlan_tag_get(skb) == 7 && skb->vlan_tpid == htons(ETH_P_8021Q));
        KT_EXPECT(t, skb->l3_proto == htons(kIPv4) && frame_is(skb, kIPv4) && skb->len == 64);
        KT_EXPECT(t, skb_network_header(skb) == skb->data + 14 && skb->l2_len == 14 && skb->data[14] == byte_at(0));
        KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)));
        // Popping again clears the out-of-band tag; a third does nothing.
        KT_EXPECT(t, skb_vlan_pop(skb) == 0 && !skb_vlan_tag_present(skb) && skb->len == 64);
        KT_EXPECT(t, skb_vlan_pop(skb) == 0 && skb->len == 64);
        // Pushing twice: the first tag goes into the frame (4 bytes more
        // there), exactly one stays out of band.
        KT_EXPECT_EQ(t, skb_vlan_push(skb, htons(ETH_P_8021Q), 7), 0);
        KT_EXPECT_EQ(t, skb_vlan_push(skb, htons(ETH_P_8021AD), 100), 0);
        KT_EXPECT(t, skb_vlan_tag_get(skb) == 100 && skb->vlan_tpid == htons(ETH_P_8021AD));
        KT_EXPECT(t, frame_is(skb, ETH_P_8021Q) && skb->len == 68 && skb->l3_proto == htons(ETH_P_8021Q));
        const u8* m = skb_mac_header(skb);
        KT_EXPECT(t, (m[14] << 8 | m[15]) == 7 && (m[16] << 8 | m[17]) == kIPv4 && m[18] == byte_at(0));
        KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, static_cast<int>(skb->len), 0)));
        kfree_skb(skb);
    }
    // An 802.3 length behind the tag: raw (0xFFFF next) or LLC.
    {
        const u16 tags[1][2] = {{ETH_P_8021Q, 5}};
        struct {
            u16 next;
            u16 proto;
        } const lens[] = {{0xFFFF, 0x0001}, {0xAAAA, 0x0004}};
        for (const auto& l : lens) {
            skbuff* skb = tagged_frame(tags, 1, 60, 20);
            put16(skb_mac_header(skb) + 18, l.next);
            KT_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
            KT_EXPECT(t, skb->l3_proto == htons(l.proto) && !skb_vlan_tag_present(skb));
            kfree_skb(skb);
        }
    }
    // A clone shares the frame: pushing into it and popping from it copy
    // the header first, the clone keeps its frame. No headroom: grown.
    {
        const u16 tags[1][2] = {{ETH_P_8021Q, 9}};
        skbuff* skb = tagged_frame(tags, 1, kIPv4, 30, 0);
        skbuff* c = skb_clone(skb, GFP_KERNEL);
        KT_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
        KT_EXPECT(t, frame_is(c, ETH_P_8021Q) && frame_is(skb, kIPv4) && (c->data[14] << 8 | c->data[15]) == 9);
        __vlan_hwaccel_put_tag(c, htons(ETH_P_8021Q), 3);
        KT_EXPECT_EQ(t, skb_vlan_push(c, htons(ETH_P_8021Q), 4), 0);
        const u8* m = skb_mac_header(c);
        KT_EXPECT(t, frame_is(c, ETH_P_8021Q) && (m[14] << 8 | m[15]) == 3 && (m[16] << 8 | m[17]) == ETH_P_8021Q);
        KT_EXPECT(t, frame_is(skb, kIPv4) && skb_headroom(c) >= 4);
        kfree_skb(c);
        kfree_skb(skb);
    }
}

namespace {

int copy_from_buffer(void* from, u8* to, int offset, int count, int, skbuff*) {
    memcpy(to, static_cast<u8*>(from) + offset, static_cast<size_t>(count));
    return 0;
}

int copy_fails(void*, u8*, int, int, int, skbuff*) { return -EFAULT; }

}  // namespace

// Payload appended from the socket's page fragment: new fragments in
// order, charged to the packet and the socket's send memory, until the
// fragment table is full.
KTEST_SUITE(skb_append_frags) {
    socket* so = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
    struct sock* sk = so->sk;
    static u8 src[6000];
    for (u32 i = 0; i < sizeof src; i++) src[i] = byte_at(10 + i);
    skbuff* skb = build({10, {}, {}});
    const int wmem = atomic_read(&sk->sk_wmem_alloc);
    const u32 charge = skb->mem_charge;
    KT_EXPECT_EQ(t, skb_append_datato_frags(sk, skb, copy_from_buffer, src, 6000), 0);
    KT_EXPECT(t, holds(skb, 6010) && skb->data_len == 6000 && skb_shinfo(skb)->frag_count >= 1);
    KT_EXPECT(t, skb->mem_charge == charge + 6000 && atomic_read(&sk->sk_wmem_alloc) == wmem + 6000);
    KT_EXPECT_EQ(t, skb_append_datato_frags(sk, skb, copy_fails, src, 10), -EFAULT);
    // A full fragment table takes no more.
    skbuff* full = build({0, {}, {}});
    int err = 0;
    for (unsigned i = 0; i < MAX_SKB_FRAGS && !err; i++) err = skb_append_datato_frags(sk, full, copy_from_buffer, src, 1);
    // Consecutive single bytes may share a fragment's page but never a slot.
    KT_EXPECT(t, !err && skb_shinfo(full)->frag_count == MAX_SKB_FRAGS);
    KT_EXPECT_EQ(t, skb_append_datato_frags(sk, full, copy_from_buffer, src, 1), -EMSGSIZE);
    atomic_sub(static_cast<int>(skb->data_len + full->data_len), &sk->sk_wmem_alloc);
    kfree_skb(full);
    kfree_skb(skb);
    sock_release(so);
}

KTEST_SUITE(skb_error_queue) {
    socket* so = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
    struct sock* sk = so->sk;
    auto report = [&](u32 err) {
        skbuff* skb = alloc_skb(100, GFP_KERNEL);
        SKB_EXT_ERR(skb)->ee.ee_errno = err;
        return skb;
    };
    // Two queued errors: taking the first makes the second pending, taking
    // the second leaves none.
    // Reports count against the receive buffer only, never against the
    // protocol's page pool.
    const int forward = sk->sk_forward_alloc;
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, report(EHOSTUNREACH)), 0);
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, report(EMSGSIZE)), 0);
    KT_EXPECT_EQ(t, sk->sk_forward_alloc, forward);
    skbuff* a = sock_dequeue_err_skb(sk);
    KT_EXPECT(t, a && SKB_EXT_ERR(a)->ee.ee_errno == EHOSTUNREACH && sk->sk_err == EMSGSIZE);
    skbuff* b = sock_dequeue_err_skb(sk);
    KT_EXPECT(t, b && sk->sk_err == 0 && !sock_dequeue_err_skb(sk));
    kfree_skb(a);
    kfree_skb(b);
    KT_EXPECT(t, sk->sk_forward_alloc == forward && atomic_read(&sk->sk_rmem_alloc) == 0);
    // The receive buffer bounds the queue: a report that would reach the
    // limit is refused.
    skbuff* big = report(0);
    const int rcvbuf = sk->sk_rcvbuf;
    sk->sk_rcvbuf = atomic_read(&sk->sk_rmem_alloc) + static_cast<int>(big->mem_charge);
    KT_EXPECT_EQ(t, sock_queue_err_skb(sk, big), -ENOMEM);
    sk->sk_rcvbuf = rcvbuf;
    kfree_skb(big);
    // A driver's stamped clone and a Wi-Fi status come back as reports.
    skbuff* sent = alloc_skb(64, GFP_KERNEL);
    skb_put(sent, 10);
    skb_set_owner_w(sent, sk);
    skb_shinfo(sent)->stamp_key = 42;
    ktime_t stamp = 123456789;
    const int refs = atomic_read(&sk->sk_refcnt);
    skb_complete_tx_timestamp(sent, &stamp);
    skbuff* r = sock_dequeue_err_skb(sk);
    KT_ASSERT(t, r);
    const sock_exterr_skb* serr = SKB_EXT_ERR(r);
    KT_EXPECT(t, serr->ee.ee_errno == ENOMSG && serr->ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING &&
                     serr->ee.ee_info == SCM_TSTAMP_SND && skb_shinfo(r)->hw_stamp == stamp && r->len == 10);
    kfree_skb(r);
    sent = alloc_skb(64, GFP_KERNEL);
    skb_set_owner_w(sent, sk);
    skb_complete_wifi_ack(sent, true);
    r = sock_dequeue_err_skb(sk);
    KT_EXPECT(t, r && r->wifi_ack_known && r->wifi_ack_ok && SKB_EXT_ERR(r)->ee.ee_errno == ENOMSG);
    kfree_skb(r);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);
    sock_release(so);
}

// A packet built from the emergency reserve reaches only a socket that
// may use the reserve (one serving swap); any other refuses it before it
// is queued, filter or no filter.
KTEST_SUITE(sk_filter_reserve_packets) {
    socket* so = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
    struct sock* sk = so->sk;
    const struct {
        bool reserve, memalloc_sock;
        int want;
    } cases[] = {
        {false, false, 0},
        {true, false, -ENOMEM},
        {true, true, 0},
        {false, true, 0},
    };
    for (const auto& c : cases) {
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        KT_ASSERT(t, skb);
        skb_put(skb, 20);
        skb->reserve_mem = c.reserve;
        if (c.memalloc_sock)
            sock_set_flag(sk, SOCK_MEMALLOC);
        else
            sock_reset_flag(sk, SOCK_MEMALLOC);
        KT_EXPECT_EQ(t, sk_filter(sk, skb), c.want);
        kfree_skb(skb);
    }
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sock_release(so);
}

// A local datagram keeps at most 16,192 bytes in its linear part: the rest,
// rounded up to whole pages (69,632 bytes at most), goes to page fragments,
// so a large datagram needs no high-order allocation.
KTEST_SUITE(unix_dgram_layout) {
    socket *a = nullptr, *b = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b) == 0);
    KT_ASSERT(t, a->ops->socketpair(a, b) == 0);
    static u8 data[90000];
    const struct {
        u32 len, paged;
    } cases[] = {
        {16192, 0},
        {16193, 4096},
        {20000, 4096},
        {24480, 12288},
        {90000, 69632},
    };
    for (const auto& c : cases) {
        kvec v = {data, c.len};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(a, &m, &v, 1, c.len), static_cast<int>(c.len));
        skbuff* skb = skb_dequeue(&b->sk->sk_receive_queue);
        KT_ASSERT(t, skb);
        KT_EXPECT_EQ(t, skb->len, c.len);
        KT_EXPECT_EQ(t, skb->data_len, c.paged);
        kfree_skb(skb);
    }
    sock_release(a);
    sock_release(b);
}

// A stream write goes in segments of at most 36,672 bytes (and half the
// send buffer less 64), each with 3,904 linear bytes at most and the rest in
// whole pages of fragments, so no segment needs a high-order allocation.
KTEST_SUITE(unix_stream_layout) {
    socket *a = nullptr, *b = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &a) == 0);
    KT_ASSERT(t, sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &b) == 0);
    KT_ASSERT(t, a->ops->socketpair(a, b) == 0);
    a->sk->sk_sndbuf = 200000;
    static u8 data[100000], back[36672];
    for (unsigned i = 0; i < sizeof(data); i++) data[i] = static_cast<u8>(i * 7 + (i >> 9));
    const struct {
        u32 write;
        u32 seg[3], paged[3];
    } cases[] = {
        {100000, {36672, 36672, 26656}, {32768, 32768, 24576}},
        {3904, {3904}, {0}},
        {3905, {3905}, {3905}},
        {8001, {8001}, {8001}},
        {8193, {8193}, {8192}},
    };
    for (const auto& c : cases) {
        kvec v = {data, c.write};
        msghdr m = {};
        KT_EXPECT_EQ(t, kernel_sendmsg(a, &m, &v, 1, c.write), static_cast<int>(c.write));
        u32 at = 0;
        for (unsigned i = 0; i < 3 && c.seg[i]; i++) {
            skbuff* skb = skb_dequeue(&b->sk->sk_receive_queue);
            KT_ASSERT(t, skb);
            KT_EXPECT_EQ(t, skb->len, c.seg[i]);
            KT_EXPECT_EQ(t, skb->data_len, c.paged[i]);
            KT_EXPECT(t, skb_copy_bits(skb, 0, back, static_cast<int>(skb->len)) == 0 &&
                             !memcmp(back, data + at, skb->len));
            at += skb->len;
            kfree_skb(skb);
        }
        KT_EXPECT(t, skb_queue_empty(&b->sk->sk_receive_queue));
    }
    sock_release(a);
    sock_release(b);
}

// The length of each segment of a GSO packet past its network header: the
// TCP header (inner, past the outer headers, when encapsulated) and the
// segment size; datagram kinds have no transport header of their own.
KTEST_SUITE(skb_gso_segment_lengths) {
    struct seglen_case {
        u16 gso_type;
        bool encap;
        u8 doff;  // of the (inner) TCP header, in words
        unsigned seglen;
    };
    static constexpr seglen_case cases[] = {
        {SKB_GSO_TCPV4, false, 8, 32 + 1000},
        {SKB_GSO_TCPV6, false, 5, 20 + 1000},
        {SKB_GSO_UDP, false, 5, 1000},
        {SKB_GSO_TCPV4 | SKB_GSO_UDP_TUNNEL, true, 5, 50 + 20 + 1000},
        {SKB_GSO_UDP_TUNNEL, true, 5, 50 + 1000},
    };
    for (const seglen_case& c : cases) {
        skbuff* skb = alloc_skb(256, GFP_KERNEL);
        KT_ASSERT(t, skb);
        memset(skb_put(skb, 200), 0, 200);
        skb->l3_hdr = static_cast<u16>(skb->data - skb->head);
        skb->l4_hdr = static_cast<u16>(skb->l3_hdr + 20);
        skb->encap = c.encap;
        skb->inner_l4 = static_cast<u16>(skb->l4_hdr + 50);
        skb->head[(c.encap ? skb->inner_l4 : skb->l4_hdr) + 12] = static_cast<u8>(c.doff << 4);
        skb_shinfo(skb)->gso_type = c.gso_type;
        skb_shinfo(skb)->gso_size = 1000;
        KT_EXPECT_EQ(t, skb_gso_transport_seglen(skb), c.seglen);
        kfree_skb(skb);
    }
}

// A clone for the sender holds its socket until freed; a packet without a
// socket, or whose socket is already being freed, gets no clone.
KTEST_SUITE(skb_clone_for_socket) {
    socket* so = nullptr;
    KT_ASSERT(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so) == 0);
    struct sock* sk = so->sk;
    skbuff* skb = alloc_skb(100, GFP_KERNEL);
    KT_ASSERT(t, skb);
    KT_EXPECT(t, skb_clone_sk(skb) == nullptr);  // no socket

    skb->owner = sk;
    const int refs = atomic_read(&sk->sk_refcnt);
    skbuff* c = skb_clone_sk(skb);
    KT_ASSERT(t, c);
    KT_EXPECT(t, c->owner == sk && c->release_fn == sock_efree);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs + 1);
    kfree_skb(c);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), refs);

    atomic_set(&sk->sk_refcnt, 0);  // as while the socket is being freed
    KT_EXPECT(t, skb_clone_sk(skb) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_refcnt), 0);
    atomic_set(&sk->sk_refcnt, refs);
    skb->owner = nullptr;
    kfree_skb(skb);
    sock_release(so);
}
