// Scatter lists: entry marks, table allocation and release (one block and
// hand-chained ones), page and piece iteration, tables from pages and the
// copies to and from linear buffers.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"

namespace {

alignas(4096) constinit u8 sg_pages[4][4096] = {};

u8 pattern(u32 i) { return u8(i * 7 + (i >> 8)); }

// Records the blocks a release hands back.
struct freed_blocks {
    scatterlist* block[4];
    unsigned size[4];
    unsigned n;
};
constinit freed_blocks freed = {};
void record_free(scatterlist* sg, unsigned nents) {
    freed.block[freed.n] = sg;
    freed.size[freed.n++] = nents;
}
constinit scatterlist block_a[4] = {}, block_b[2] = {};
scatterlist* give_a(unsigned, gfp_t) { return block_a; }
scatterlist* give_none(unsigned, gfp_t) { return nullptr; }

}  // namespace

KTEST_SUITE(sg_tables) {
    scatterlist one[1];
    memset(one, 0x55, sizeof(one));
    sg_init_table(one, 1);
    KT_EXPECT_EQ(t, one[0].page_word, SG_END);
    KT_EXPECT_EQ(t, one[0].data_offset | one[0].data_len | one[0].bus_addr, 0u);
    KT_EXPECT(t, sg_next(one) == nullptr && sg_nents(one) == 1 && sg_nents(nullptr) == 0);

    // One block of 256 entries is a whole page; 255 come from kmalloc; 257
    // and 0 are refused and leave the table empty.
    for (u32 n : values<u32>(1, 255, 256)) {
        scatterlist_table tb;
        KT_ASSERT(t, sg_alloc_table(&tb, n, GFP_KERNEL) == 0);
        KT_EXPECT(t, tb.used == n && tb.allocated == n);
        KT_EXPECT_EQ(t, sg_nents(tb.first), int(n));
        KT_EXPECT(t, sg_is_last(sg_last(tb.first, n)) && !sg_is_last(tb.first) == (n > 1));
        if (n == 256) KT_EXPECT_EQ(t, reinterpret_cast<u32>(tb.first) & (PAGE_SIZE - 1), 0u);
        sg_free_table(&tb);
        KT_EXPECT(t, tb.first == nullptr);
    }
    pr_info("sg: oversized table mark\n");
    for (u32 n : values<u32>(0, 257, 1000)) {
        scatterlist_table tb;
        KT_EXPECT_EQ(t, sg_alloc_table(&tb, n, GFP_KERNEL), -EINVAL);
        KT_EXPECT(t, tb.first == nullptr && tb.used == 0 && tb.allocated == 0);
    }
    // The refusal warns the first time only, at the named place.
    KT_EXPECT_EQ(t, log_count(" at lib/scatterlist:259 ", "sg: oversized table mark"), 1);
    scatterlist_table tb;
    KT_EXPECT_EQ(t, __sg_alloc_table(&tb, 3, 4, nullptr, GFP_KERNEL, give_none), -ENOMEM);
    KT_EXPECT(t, tb.first == nullptr);

    // A list chained by hand: block A holds three entries and a link to B.
    KT_ASSERT(t, __sg_alloc_table(&tb, 4, 4, nullptr, GFP_KERNEL, give_a) == 0);
    sg_init_table(block_b, 2);
    sg_chain(block_a, 4, block_b);
    tb.allocated = tb.used = 4 + 2 - 1;
    KT_EXPECT_EQ(t, sg_nents(tb.first), 5);
    KT_EXPECT(t, sg_next(&block_a[2]) == &block_b[0]);
    freed = {};
    scatterlist_table copy = tb;
    __sg_free_table(&tb, 4, false, record_free);
    KT_EXPECT(t, freed.n == 2 && freed.block[0] == block_a && freed.size[0] == 4);
    KT_EXPECT(t, freed.block[1] == block_b && freed.size[1] == 2 && tb.first == nullptr);
    // The caller's own first block stays with the caller.
    freed = {};
    __sg_free_table(&copy, 4, true, record_free);
    KT_EXPECT(t, freed.n == 1 && freed.block[0] == block_b);
}

KTEST_SUITE(sg_iteration) {
    // An entry at offset 4000 of 200 bytes spans two pages: pieces of 96
    // and 104 bytes; an empty entry at offset 0 is passed over.
    scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_page(&sg[0], virt_to_page(sg_pages[0]), 200, 4000);
    sg_set_page(&sg[1], virt_to_page(sg_pages[3]), 0, 0);
    sg_set_page(&sg[2], virt_to_page(sg_pages[3]), 10, 50);
    sg_page_iter piter;
    __sg_page_iter_start(&piter, sg, 3, 0);
    page* seen[4];
    unsigned n = 0;
    while (__sg_page_iter_next(&piter) && n < 4) seen[n++] = sg_page_iter_page(&piter);
    KT_ASSERT(t, n == 3);
    KT_EXPECT(t, seen[0] == virt_to_page(sg_pages[0]) && seen[1] == virt_to_page(sg_pages[1]) &&
                     seen[2] == virt_to_page(sg_pages[3]));

    sg_miter m;
    sg_miter_start(&m, sg, 3, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
    u32 base = preempt_count();
    struct {
        void* addr;
        u32 len;
    } const want[] = {{&sg_pages[0][4000], 96}, {sg_pages[1], 104}, {&sg_pages[3][50], 10}};
    for (const auto& w : want) {
        KT_ASSERT(t, sg_miter_next(&m));
        KT_EXPECT(t, m.map_addr == w.addr && m.piece_len == w.len);
        KT_EXPECT_EQ(t, preempt_count(), base + 1);  // page faults off while mapped
    }
    KT_EXPECT(t, !sg_miter_next(&m));
    sg_miter_stop(&m);
    KT_EXPECT_EQ(t, preempt_count(), base);

    // A caller that used part of a piece continues inside it; a skip moves
    // across pages.
    sg_miter_start(&m, sg, 3, SG_MITER_TO_SG);
    KT_ASSERT(t, sg_miter_next(&m));
    m.piece_used = 30;
    KT_ASSERT(t, sg_miter_next(&m));
    KT_EXPECT(t, m.map_addr == &sg_pages[0][4030] && m.piece_len == 66);
    KT_EXPECT(t, sg_miter_skip(&m, 100));  // after the rest of the mapped piece
    KT_ASSERT(t, sg_miter_next(&m));
    KT_EXPECT(t, m.map_addr == &sg_pages[1][100] && m.piece_len == 4);
    KT_EXPECT(t, !sg_miter_skip(&m, 11));
    sg_miter_stop(&m);

    // No direction, and more used than was mapped: a warning each, and the
    // cursor carries on.
    pr_info("sg: miter warnings mark\n");
    sg_miter_start(&m, sg, 3, 0);
    KT_EXPECT_EQ(t, log_count(" at lib/scatterlist:462 ", "sg: miter warnings mark"), 1);
    KT_ASSERT(t, sg_miter_next(&m));
    m.piece_used = m.piece_len + 1;
    sg_miter_stop(&m);
    KT_EXPECT_EQ(t, log_count(" at lib/scatterlist:583 ", "sg: miter warnings mark"), 1);
}

KTEST_SUITE(sg_from_pages_and_copies) {
    // Frames f, f+1, f+3 with offset 100 and 10000 bytes: two runs.
    page* pages[3] = {virt_to_page(sg_pages[0]), virt_to_page(sg_pages[1]), virt_to_page(sg_pages[3])};
    scatterlist_table tb;
    KT_ASSERT(t, sg_alloc_table_from_pages(&tb, pages, 3, 100, 10000, GFP_KERNEL) == 0);
    KT_ASSERT(t, tb.used == 2);
    scatterlist* s = tb.first;
    KT_EXPECT(t, sg_page(&s[0]) == pages[0] && s[0].data_offset == 100 && s[0].data_len == 8092);
    KT_EXPECT(t, sg_page(&s[1]) == pages[2] && s[1].data_offset == 0 && s[1].data_len == 1908);

    // Copies through the list: in, out, with skips, short buffers and a
    // skip past the end.
    static constinit u8 buf[10000] = {}, back[10000] = {};
    for (u32 i = 0; i < sizeof(buf); i++) buf[i] = pattern(i);
    KT_EXPECT_EQ(t, sg_copy_from_buffer(s, 2, buf, 10000), 10000u);
    KT_EXPECT_EQ(t, memcmp(&sg_pages[0][100], buf, 3996), 0);
    KT_EXPECT_EQ(t, memcmp(sg_pages[1], buf + 3996, 4096), 0);
    KT_EXPECT_EQ(t, memcmp(sg_pages[3], buf + 8092, 1908), 0);
    memset(back, 0, sizeof(back));
    KT_EXPECT_EQ(t, sg_copy_to_buffer(s, 2, back, 5000), 5000u);
    KT_EXPECT_EQ(t, memcmp(back, buf, 5000), 0);
    KT_EXPECT_EQ(t, back[5000], 0);
    memset(back, 0, sizeof(back));
    KT_EXPECT_EQ(t, sg_pcopy_to_buffer(s, 2, back, 10000, 8000), 2000u);
    KT_EXPECT_EQ(t, memcmp(back, buf + 8000, 2000), 0);
    KT_EXPECT_EQ(t, sg_pcopy_from_buffer(s, 2, buf, 3, 9998), 2u);
    KT_EXPECT(t, sg_pages[3][1906] == buf[0] && sg_pages[3][1907] == buf[1]);
    KT_EXPECT_EQ(t, sg_pcopy_to_buffer(s, 2, back, 100, 10001), 0u);
    sg_free_table(&tb);

    // A list over a kernel buffer.
    scatterlist one;
    sg_init_one(&one, buf + 5, 20);
    KT_EXPECT(t, sg_page(&one) == virt_to_page(buf + 5) && sg_is_last(&one));
    KT_EXPECT_EQ(t, one.data_offset, (reinterpret_cast<u32>(buf) + 5) & 4095);
    KT_EXPECT_EQ(t, sg_copy_to_buffer(&one, 1, back, 100), 20u);
    KT_EXPECT_EQ(t, memcmp(back, buf + 5, 20), 0);
}
