// Packet buffers with page fragments and chained buffers: every layout of
// the same bytes reads, sums, pulls, trims, splits, shifts, merges, copies
// and segments as the one linear buffer holding them, in single pages and
// in fragments that run across the frames of compound pages, and every
// page reference taken is given back.
#include <asm/checksum.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/skbuff.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <net/sock.h>

#include "mm/internal.h"
#include "skb_fixture.h"
#include "tests/kernel/order-hog.h"

namespace {

constexpr u32 kHeadroom = 64;
constexpr u32 kMax = 3 * 4096;

u8 byte_at(u32 i) { return static_cast<u8>(i * 7 + 3 + (i >> 8)); }

// A layout: linear bytes, then fragment sizes (0 ends), then the linear
// lengths of chained buffers (0 ends).
struct layout {
    const char* name;
    u32 linear;
    u32 frags[5];
    u32 chain[3];
};

constinit const layout kLayouts[] = {
    {"linear", 300, {}, {}},
    {"head+1 frag", 40, {500}, {}},
    {"head+frags", 54, {1, 1000, 3, 4000}, {}},
    {"frags only", 0, {100, 2000, 7}, {}},
    {"odd frag edges", 13, {3, 5, 7, 11}, {}},
    {"head+chain", 20, {}, {33, 400}},
    {"head+frags+chain", 14, {77, 301}, {5}},
    // Only in compound pages: fragments longer than a frame.
    {"frags across frames", 30, {9000, 3000}, {}},
    {"head+long frag+chain", 9, {8200}, {700}},
};

// Pages the fragments point into; each holds one reference of its own, so
// a count back at 1 after a case means every reference came back. They are
// single pages or order-3 compound pages (the socket fragment's size).
page* pool[6];
u32 pool_span = PAGE_SIZE;

void pool_fill(unsigned order) {
    pool_span = PAGE_SIZE << order;
    for (page*& pg : pool) pg = alloc_pages(order ? GFP_KERNEL | __GFP_COMP : GFP_KERNEL, order);
}

bool fits_pool(const layout& l) {
    for (u32 f : l.frags)
        if (f > PAGE_SIZE && pool_span == PAGE_SIZE) return false;
    return true;
}

u32 total_of(const layout& l) {
    u32 n = l.linear;
    for (u32 f : l.frags) n += f;
    for (u32 c : l.chain) n += c;
    return n;
}

// The layout's buffer, filled with byte_at(0..len), its fragments in the
// pool's pages from first_page on.
skbuff* build(const layout& l, unsigned first_page = 0) {
    skbuff* skb = alloc_skb(kHeadroom + l.linear + 64, GFP_KERNEL);
    if (!skb) return nullptr;
    skb_reserve(skb, kHeadroom);
    u32 at = 0;
    u8* p = skb_put(skb, l.linear);
    for (u32 i = 0; i < l.linear; i++) p[i] = byte_at(at++);
    unsigned i = 0;
    for (u32 size : l.frags) {
        if (!size) break;
        page* pg = pool[(first_page + i) % 6];
        // Start fragments at odd page offsets: the sums must follow. In a
        // compound page they start in the first frame and run on.
        const u32 off = ((pool_span > PAGE_SIZE ? 4000 : 0) + i * 333 + 1) % (pool_span - size + 1);
        u8* va = static_cast<u8*>(page_address(pg)) + off;
        for (u32 k = 0; k < size; k++) va[k] = byte_at(at++);
        get_page(pg);
        skb_fill_page_desc(skb, i, pg, off, size);
        skb->len += size;
        skb->data_len += size;
        skb->mem_charge += size;  // charged as a real packet's pages are
        i++;
    }
    append_chain(skb, l.chain, at, byte_at);
    return skb;
}

// Whether the buffer's bytes are byte_at(from..from+len).
bool holds(const skbuff* skb, u32 from, u32 len) {
    static u8 buf[kMax];
    if (skb->len != len || skb_copy_bits(skb, 0, buf, static_cast<int>(len))) return false;
    for (u32 i = 0; i < len; i++)
        if (buf[i] != byte_at(from + i)) return false;
    return true;
}

u16 ref_sum(u32 from, u32 len) {
    static u8 buf[kMax];
    for (u32 i = 0; i < len; i++) buf[i] = byte_at(from + i);
    return csum_fold(csum_partial(buf, static_cast<int>(len), 0));
}

bool pages_back() {
    for (page* pg : pool)
        if (atomic_read(&pg->_count) != 1) return false;
    return true;
}

// The payload behind a header of 8 (even) or 7 (odd) bytes, checked while
// copied against a stored sum that makes the packet good (or one off),
// into an iterator that takes all of it or all but 5 bytes.
void copies_and_sums(ktest* t, skbuff* skb, u32 n) {
    static u8 out[kMax];
    const __wsum all = skb_checksum(skb, 0, static_cast<int>(n), 0);
    const u32 hlens[] = {8, 7};
    const bool bads[] = {false, true};
    for (u32 hlen : hlens) {
        const u32 rooms[] = {n - hlen, n - hlen - 5};
        for (u32 room : rooms) {
            for (bool bad : bads) {
                skb->ip_summed = CHECKSUM_NONE;
                skb->sum_sw_done = 0;
                skb->csum = ~all + (bad ? 1 : 0);
                memset(out, 0, n);
                kvec v = {out, room};
                msghdr m = {};
                iov_iter_kvec(&m.msg_iter, READ | ITER_KVEC, &v, 1, room);
                const int err = skb_copy_and_csum_datagram_msg(skb, static_cast<int>(hlen), &m);
                if (!KT_EXPECT_EQ(t, err, bad ? -EINVAL : 0)) pr_info("ktest:   header %u, room %u\n", hlen, room);
                if (bad) {
                    // A bad one leaves the iterator where it was.
                    KT_EXPECT_EQ(t, iov_iter_count(&m.msg_iter), room);
                } else {
                    bool same = true;
                    for (u32 i = 0; i < room; i++) same &= out[i] == byte_at(hlen + i);
                    KT_EXPECT(t, same && iov_iter_count(&m.msg_iter) == 0);
                }
            }
        }
    }
    skb->ip_summed = CHECKSUM_NONE;
}

void reads(ktest* t, const layout& l) {
    const u32 n = total_of(l);
    skbuff* skb = build(l);
    KT_ASSERT(t, skb);
    KT_EXPECT(t, holds(skb, 0, n));
    // Ranges that start and end inside and across each piece.
    const u32 cuts[][2] = {{0, n}, {1, n - 2}, {n / 3, n / 3}, {n - 1, 1}, {l.linear, n - l.linear}, {n, 0}};
    static u8 buf[kMax];
    for (const auto& c : cuts) {
        KT_EXPECT_EQ(t, skb_copy_bits(skb, static_cast<int>(c[0]), buf, static_cast<int>(c[1])), 0);
        bool same = true;
        for (u32 i = 0; i < c[1]; i++) same &= buf[i] == byte_at(c[0] + i);
        KT_EXPECT(t, same);
        KT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, static_cast<int>(c[0]), static_cast<int>(c[1]), 0)),
                     ref_sum(c[0], c[1]));
        memset(buf, 0, c[1]);
        const u16 copied = csum_fold(skb_copy_and_csum_bits(skb, static_cast<int>(c[0]), buf, static_cast<int>(c[1]), 0));
        KT_EXPECT_EQ(t, copied, ref_sum(c[0], c[1]));
        KT_EXPECT(t, c[1] == 0 || buf[c[1] - 1] == byte_at(c[0] + c[1] - 1));
    }
    KT_EXPECT(t, skb_copy_bits(skb, 1, buf, static_cast<int>(n)) != 0);
    // The user copy, through a segmented iterator, both ways.
    static u8 a[kMax], b[kMax];
    kvec v[2] = {{a, 17}, {b, kMax}};
    iov_iter it;
    iov_iter_kvec(&it, READ | ITER_KVEC, v, 2, n - 2);
    KT_EXPECT_EQ(t, skb_copy_datagram_iter(skb, 2, &it, static_cast<int>(n - 2)), 0);
    KT_EXPECT(t, a[0] == byte_at(2) && (n < 21 || b[0] == byte_at(19)) && b[n - 20] == byte_at(n - 1));
    // An iterator that fills up before the end is no fault; a range past
    // the packet's end is.
    iov_iter_kvec(&it, READ | ITER_KVEC, v, 2, n / 2);
    KT_EXPECT_EQ(t, skb_copy_datagram_iter(skb, 0, &it, static_cast<int>(n)), 0);
    KT_EXPECT(t, a[0] == byte_at(0) && iov_iter_count(&it) == 0);
    iov_iter_kvec(&it, READ | ITER_KVEC, v, 2, n);
    KT_EXPECT_EQ(t, skb_copy_datagram_iter(skb, 1, &it, static_cast<int>(n)), -EFAULT);
    copies_and_sums(t, skb, n);
    for (u32 i = 0; i < n; i++) a[i] = static_cast<u8>(~byte_at(i));
    kvec w = {a, n};
    iov_iter_kvec(&it, WRITE | ITER_KVEC, &w, 1, n);
    KT_EXPECT_EQ(t, skb_copy_datagram_from_iter(skb, 0, &it, static_cast<int>(n)), 0);
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 0, buf, static_cast<int>(n)), 0);
    KT_EXPECT(t, buf[0] == a[0] && buf[n - 1] == a[n - 1] && buf[n / 2] == a[n / 2]);
    kfree_skb(skb);
}

void pulls_and_trims(ktest* t, const layout& l) {
    const u32 n = total_of(l);
    const u32 wants[] = {l.linear + 1, l.linear + 60, n - 1, n};
    for (u32 want : wants) {
        if (want > n) continue;
        skbuff* skb = build(l);
        KT_EXPECT(t, pskb_may_pull(skb, want));
        KT_EXPECT(t, skb_headlen(skb) >= want);
        KT_EXPECT(t, holds(skb, 0, n));
        kfree_skb(skb);
    }
    if (l.chain[0]) {
        // The pull ends inside the last chained buffer, which another
        // holder also has: that holder keeps its bytes as they were.
        skbuff* skb = build(l);
        skbuff* last = skb_shinfo(skb)->frag_chain;
        while (last->q_next) last = last->q_next;
        const u32 last_len = last->len;
        skb_get(last);
        KT_EXPECT(t, pskb_may_pull(skb, n - 1));
        KT_EXPECT(t, skb_headlen(skb) >= n - 1 && holds(skb, 0, n));
        KT_EXPECT(t, last->len == last_len && holds(last, n - last_len, last_len));
        kfree_skb(last);
        kfree_skb(skb);
    }
    {
        skbuff* skb = build(l);
        KT_EXPECT(t, !pskb_may_pull(skb, n + 1));
        // A clone keeps reading the old bytes while the original pulls.
        skbuff* c = skb_clone(skb, GFP_KERNEL);
        KT_EXPECT_EQ(t, skb_linearize(skb), 0);
        KT_EXPECT(t, !skb_is_nonlinear(skb) && holds(skb, 0, n) && holds(c, 0, n));
        kfree_skb(c);
        kfree_skb(skb);
    }
    const u32 keeps[] = {0u, l.linear / 2, l.linear, l.linear + 1, n / 2, n - 1};
    for (u32 keep : keeps) {
        keep = min(keep, n);
        skbuff* skb = build(l);
        skbuff* c = skb_clone(skb, GFP_KERNEL);
        KT_EXPECT_EQ(t, pskb_trim(skb, keep), 0);
        KT_EXPECT(t, holds(skb, 0, keep) && holds(c, 0, n));
        kfree_skb(skb);
        kfree_skb(c);
    }
}

void splits_and_copies(ktest* t, const layout& l) {
    const u32 n = total_of(l);
    if (!l.chain[0]) {
        const u32 ats[] = {l.linear / 2, l.linear, l.linear + 1, n - 1};
        for (u32 at : ats) {
            if (at >= n) continue;
            skbuff* skb = build(l);
            skbuff* tail = alloc_skb(l.linear + 64, GFP_KERNEL);
            skb_split(skb, tail, at);
            KT_EXPECT(t, holds(skb, 0, at));
            bool same = tail->len == n - at;
            static u8 buf[kMax];
            same &= !skb_copy_bits(tail, 0, buf, static_cast<int>(tail->len));
            for (u32 i = 0; same && i < tail->len; i++) same &= buf[i] == byte_at(at + i);
            KT_EXPECT(t, same);
            kfree_skb(skb);
            kfree_skb(tail);
        }
    }
    skbuff* skb = build(l);
    skbuff* copies[] = {skb_copy(skb, GFP_KERNEL), skb_copy_expand(skb, 16, 16, GFP_KERNEL),
                        __pskb_copy_fclone(skb, 32, GFP_KERNEL, false)};
    for (skbuff* c : copies) {
        KT_EXPECT(t, c && holds(c, 0, n));
        kfree_skb(c);
    }
    // Segmentation: each segment carries the headers before the data and
    // its piece, summed.
    const u32 mss = 97;
    skb_push(skb, 14);
    skb_reset_mac_header(skb);
    memset(skb->data, 0xab, 14);
    skb_pull(skb, 14);
    skb_shinfo(skb)->gso_size = mss;
    skbuff* segs = skb_segment(skb);
    KT_ASSERT(t, !IS_ERR(segs));
    u32 at = 0, count = 0;
    bool ok = true;
    for (skbuff* s = segs; s; s = s->q_next, count++) {
        const u32 piece = min(mss, n - at);
        ok &= s->len == 14 + piece && s->data[0] == 0xab && s->data[13] == 0xab && !skb_is_nonlinear(s);
        for (u32 i = 0; ok && i < piece; i++) ok &= s->data[14 + i] == byte_at(at + i);
        ok &= csum_fold(s->csum) == ref_sum(at, piece);
        at += piece;
    }
    KT_EXPECT(t, ok && at == n && count == (n + mss - 1) / mss);
    kfree_skb_list(segs);
    kfree_skb(skb);
}

KTEST_SUITE(skb_frag_layouts) {
    constexpr unsigned kOrders[] = {0, 3};
    for (unsigned order : kOrders) {
        pool_fill(order);
        for (const layout& l : kLayouts) {
            if (!fits_pool(l)) continue;
            const unsigned before = t->failures;
            reads(t, l);
            pulls_and_trims(t, l);
            splits_and_copies(t, l);
            KT_EXPECT(t, pages_back());
            if (t->failures != before)
                pr_info("skb_frag_layouts: layout \"%s\" in order-%u pages failed\n", l.name, order);
        }
        for (page* pg : pool) put_page(pg);
    }
}

// Moving fragments between buffers: a shift takes the first bytes (a
// fragment cut in two is shared, one continuing the last merges), a
// coalesce appends all, and neither moves anything when it cannot.
void moves(ktest* t, unsigned order) {
    pool_fill(order);
    const layout to_l = {"to", 0, {100, 200}, {}};
    const layout from_l = {"from", 0, {50, 60, 70}, {}};
    {
        skbuff* to = build(to_l);
        skbuff* from = build(from_l, 3);
        KT_EXPECT_EQ(t, skb_shift(to, from, 80), 80);
        KT_EXPECT(t, to->len == 380 && from->len == 100 && skb_shinfo(to)->frag_count == 4 &&
                         skb_shinfo(from)->frag_count == 2);
        static u8 buf[512];
        KT_EXPECT_EQ(t, skb_copy_bits(to, 300, buf, 80), 0);
        bool same = true;
        for (u32 i = 0; i < 80; i++) same &= buf[i] == byte_at(i);
        KT_EXPECT(t, same);
        KT_EXPECT(t, holds(from, 80, 100));
        KT_EXPECT_EQ(t, skb_shift(to, from, 101), 0);  // more than it holds
        bool stolen;
        int delta;
        KT_EXPECT(t, skb_try_coalesce(to, from, &stolen, &delta));
        KT_EXPECT(t, !stolen && to->len == 480 && from->len == 0);
        KT_EXPECT_EQ(t, skb_copy_bits(to, 300, buf, 180), 0);
        same = true;
        for (u32 i = 0; i < 180; i++) same &= buf[i] == byte_at(i);
        KT_EXPECT(t, same);
        kfree_skb_partial(from, stolen);
        kfree_skb(to);
    }
    {
        // A source whose head is a page fragment of its own gives that
        // head as a fragment: its bytes follow, and only its head record
        // is left to free.
        skbuff* to = build(to_l);
        page* pg = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, to && pg);
        get_page(pg);  // the head's reference, handed on with it
        skbuff* from = build_skb(static_cast<u8*>(page_address(pg)) + 512, 1024);
        KT_ASSERT(t, from);
        skb_reserve(from, 64);
        u8* p = skb_put(from, 300);
        for (u32 i = 0; i < 300; i++) p[i] = byte_at(i);
        bool stolen;
        int delta;
        KT_EXPECT(t, skb_try_coalesce(to, from, &stolen, &delta));
        KT_EXPECT(t, stolen && to->len == 600 && skb_shinfo(to)->frag_count == 3 && from->mem_charge == SKB_HEAD_OVERHEAD);
        static u8 buf[512];
        KT_EXPECT_EQ(t, skb_copy_bits(to, 300, buf, 300), 0);
        bool same = true;
        for (u32 i = 0; i < 300; i++) same &= buf[i] == byte_at(i);
        KT_EXPECT(t, same);
        kfree_skb_partial(from, stolen);
        kfree_skb(to);
        KT_EXPECT_EQ(t, page_count(pg), 1);
        put_page(pg);
    }
    {
        // A buffer full of fragments takes no more.
        const layout full = {"full", 0, {1, 1, 1, 1, 1}, {}};
        skbuff* to = build(full);
        skb_shinfo(to)->frag_count = MAX_SKB_FRAGS;
        for (unsigned i = 5; i < MAX_SKB_FRAGS; i++) {
            get_page(pool[0]);
            __skb_fill_page_desc(to, i, pool[0], 2000 + i * 2, 1);
            to->len++;
            to->data_len++;
        }
        skbuff* from = build(from_l, 3);
        KT_EXPECT_EQ(t, skb_shift(to, from, 10), 0);
        bool stolen;
        int delta;
        KT_EXPECT(t, !skb_try_coalesce(to, from, &stolen, &delta));
        KT_EXPECT(t, holds(from, 0, 180));
        kfree_skb(from);
        kfree_skb(to);
    }
    KT_EXPECT(t, pages_back());
    for (page* pg : pool) put_page(pg);
}

}  // namespace

KTEST_SUITE(skb_frag_moves) {
    moves(t, 0);
    moves(t, 3);
}

namespace {

// Page-fragment buffers for the socket layer: compound pages as large as
// the order asked and the data allow, single pages once one cannot be had
// (or when no larger one is asked for), up to the fragment table's size.
// Pages of `frames` frames each (the last may hold less): whether the
// buffer's fragments are such pages, each held by the buffer alone.
bool frags_are(const skbuff* skb, unsigned count, unsigned frames) {
    const skbuff_shared* sh = skb_shinfo(skb);
    bool ok = sh->frag_count == count;
    for (unsigned i = 0; ok && i < count; i++) {
        page* p = sh->page_frags[i].frag_page;
        ok = sh->page_frags[i].frag_off == 0 && page_count(p) == 1 &&
             (frames == 1 ? !PageCompound(p) : PageHead(p) && (1u << compound_order(p)) == frames);
    }
    return ok;
}

// The data read back through the fragments once they are counted.
bool fills(skbuff* skb, u32 len) {
    skb_put(skb, 100);
    skb->data_len = len;
    skb->len += len;
    static u8 buf[65636], back[65636];
    for (u32 i = 0; i < 100 + len; i++) buf[i] = byte_at(i);
    kvec v = {buf, 100 + len};
    iov_iter it;
    iov_iter_kvec(&it, WRITE | ITER_KVEC, &v, 1, 100 + len);
    bool ok = skb_copy_datagram_from_iter(skb, 0, &it, static_cast<int>(100 + len)) == 0;
    ok &= skb_copy_bits(skb, 0, back, static_cast<int>(100 + len)) == 0 && !memcmp(back, buf, 100 + len);
    return ok;
}

KTEST_SUITE(skb_frag_alloc) {
    struct alloc_case {
        u32 len;
        int max_order;
        unsigned frags, frames;
    };
    constexpr alloc_case kCases[] = {
        {65536, 3, 2, 8},   // two 32 KiB pages
        {65536, 0, 16, 1},  // single pages when asked for
        {8192, 3, 1, 2},    // no larger than the data need
        {4000, 3, 1, 1},
    };
    int err = 0;
    for (const alloc_case& c : kCases) {
        skbuff* skb = alloc_skb_with_frags(100, c.len, c.max_order, &err, GFP_KERNEL);
        KT_ASSERT(t, skb);
        KT_EXPECT(t, frags_are(skb, c.frags, c.frames));
        KT_EXPECT(t, fills(skb, c.len));
        kfree_skb(skb);
    }
    // Odd sizes: an order-2 page, then single ones for what is left.
    skbuff* skb = alloc_skb_with_frags(100, 6 * 4096 + 10, 3, &err, GFP_KERNEL);
    KT_ASSERT(t, skb);
    const skbuff_shared* sh = skb_shinfo(skb);
    KT_EXPECT(t, sh->frag_count == 3 && compound_order(sh->page_frags[0].frag_page) == 2 &&
                     compound_order(sh->page_frags[1].frag_page) == 1 && sh->page_frags[2].frag_len == 10);
    KT_EXPECT(t, fills(skb, 6 * 4096 + 10));
    kfree_skb(skb);
    {
        // No order-3 block to be had: no order-2 one is tried after the
        // failure either.
        order_hog hog(3);
        skb = alloc_skb_with_frags(100, 65536, 3, &err, order_hog::kQuiet);
        KT_ASSERT(t, skb);
        KT_EXPECT(t, frags_are(skb, 16, 1));
        kfree_skb(skb);
    }
    KT_EXPECT(t, !alloc_skb_with_frags(100, MAX_SKB_FRAGS * PAGE_SIZE + 1, 3, &err, GFP_KERNEL));
    KT_EXPECT_EQ(t, err, -EMSGSIZE);
}

}  // namespace
