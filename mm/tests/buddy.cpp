// The buddy allocator's zone lists, on a private zone of 1024 frames taken
// from the real allocator: random splits and merges checked against a
// plain bitmap model, mobility fallback, and the watermark test.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>

#include "lib/tests/test_rng.h"
#include "mm/internal.h"
#include "tests/kernel/log-count.h"

extern "C" unsigned long tainted_mask;

namespace {

constexpr unsigned kFrames = 1024;

// A zone that owns one page block, nothing else.
struct test_zone {
    zone z;
    page* base = nullptr;
    unsigned long base_pfn = 0;

    bool init(unsigned mt) {
        base = alloc_pages(gfp_kernel, pageblock_order);
        if (!base) return false;
        base_pfn = page_to_pfn(base);
        memset(&z, 0, sizeof(z));
        z.name = "test";
        z.node = &contig_page_data;
        z.start_pfn = base_pfn;
        z.spanned_frames = z.present_frames = z.managed_frames = kFrames;
        spin_lock_init(&z.lock);
        for (auto& area : z.free_area)
            for (auto& l : area.block_list) INIT_LIST_HEAD(&l);
        atomic_set(&base->_count, 0);
        set_pageblock_migratetype(base, mt);
        __free_one_page(&z, base, base_pfn, pageblock_order, mt);
        return true;
    }

    // Everything must be free again: one block, handed back.
    bool release() {
        buddy_free_area& top = z.free_area[pageblock_order];
        if (top.free_blocks != 1) return false;
        for (auto& l : top.block_list) {
            if (list_empty(&l)) continue;
            page* p = list_first_entry(&l, page, lru);
            list_del(&p->lru);
            atomic_set(&p->_mapcount, -1);
            p->private_ = 0;
            atomic_set(&p->_count, 1);
            set_pageblock_migratetype(p, MIGRATE_MOVABLE);
            __free_pages(p, pageblock_order);
            return true;
        }
        return false;
    }

    unsigned long free_frames() const {
        unsigned long n = 0;
        for (unsigned o = 0; o < MAX_ORDER; ++o) n += z.free_area[o].free_blocks << o;
        return n;
    }
};

// Walks every free list: heads are marked, aligned, inside the zone and
// disjoint; counts match; and no free block has a free buddy of its own
// order (merging is complete). Fills `is_free` with the frames seen free.
bool lists_consistent(test_zone& tz, bool* is_free) {
    memset(is_free, 0, kFrames);
    for (unsigned o = 0; o < MAX_ORDER; ++o) {
        unsigned long count = 0;
        for (auto& l : tz.z.free_area[o].block_list) {
            for (page* p : list_entries<&page::lru>(&l)) {
                unsigned long off = page_to_pfn(p) - tz.base_pfn;
                if (!PageBuddy(p) || page_order(p) != o || off >= kFrames || (off & ((1UL << o) - 1))) return false;
                for (unsigned long i = off; i < off + (1UL << o); ++i) {
                    if (is_free[i]) return false;
                    is_free[i] = true;
                }
                ++count;
            }
        }
        if (count != tz.z.free_area[o].free_blocks) return false;
    }
    for (unsigned o = 0; o + 1 < MAX_ORDER; ++o) {
        for (auto& l : tz.z.free_area[o].block_list) {
            for (page* p : list_entries<&page::lru>(&l)) {
                unsigned long off = page_to_pfn(p) - tz.base_pfn;
                page* buddy = tz.base + (off ^ (1UL << o));
                if (PageBuddy(buddy) && page_order(buddy) == o) return false;
            }
        }
    }
    return true;
}

// Whether the model holds an aligned free run of 2^order frames.
bool model_has_run(const bool* model_free, unsigned order) {
    for (unsigned s = 0; s < kFrames; s += 1u << order) {
        bool all = true;
        for (unsigned i = s; i < s + (1u << order) && all; ++i) all = model_free[i];
        if (all) return true;
    }
    return false;
}

struct held_block {
    page* p;
    unsigned order;
};

}  // namespace

// Random allocations and frees of orders 0-4 in every class against a
// bitmap model: every block handed out was free in the model and is
// aligned; a failure means the model has no aligned free run; after each
// step the lists agree with the model.
KTEST_SUITE(buddy_random_against_model) {
    static constexpr u32 seeds[] = {0x1234u, 0xbeefu, 7u};
    for (u32 seed : seeds) {
        seed_reporter rep(t, "buddy_random_against_model", seed);
        test_rng rng(seed);
        test_zone tz;
        KT_ASSERT(t, tz.init(MIGRATE_MOVABLE));
        static bool model_free[kFrames], seen_free[kFrames];
        for (bool& b : model_free) b = true;
        static held_block held[kFrames];
        unsigned nheld = 0;
        bool ok = true;
        for (unsigned step = 0; step < 1500 && ok; ++step) {
            if (nheld && (rng.below(5) < 2 || nheld == kFrames)) {
                unsigned i = rng.below(nheld);
                held_block b = held[i];
                held[i] = held[--nheld];
                unsigned long off = page_to_pfn(b.p) - tz.base_pfn;
                __free_one_page(&tz.z, b.p, page_to_pfn(b.p), b.order, MIGRATE_MOVABLE);
                for (unsigned long f = off; f < off + (1UL << b.order); ++f) model_free[f] = true;
            } else {
                unsigned order = rng.below(5);
                unsigned mt = rng.below(MIGRATE_PCPTYPES);
                page* p = __rmqueue(&tz.z, order, mt);
                if (!p) {
                    ok &= KT_EXPECT(t, !model_has_run(model_free, order));
                    continue;
                }
                unsigned long off = page_to_pfn(p) - tz.base_pfn;
                ok &= KT_EXPECT(t, off < kFrames && !(off & ((1UL << order) - 1)));
                for (unsigned long f = off; f < off + (1UL << order) && ok; ++f) {
                    ok &= KT_EXPECT(t, model_free[f]);
                    model_free[f] = false;
                }
                held[nheld++] = {p, order};
            }
            ok &= KT_EXPECT(t, lists_consistent(tz, seen_free));
            ok &= KT_EXPECT(t, memcmp(seen_free, model_free, sizeof(model_free)) == 0);
        }
        while (nheld) {
            held_block b = held[--nheld];
            __free_one_page(&tz.z, b.p, page_to_pfn(b.p), b.order, MIGRATE_MOVABLE);
        }
        KT_EXPECT_EQ(t, tz.free_frames(), static_cast<unsigned long>(kFrames));
        KT_EXPECT(t, tz.release());
    }
}

// Freeing both halves merges; a buddy of another order does not.
KTEST_SUITE(buddy_merge_rules) {
    test_zone tz;
    KT_ASSERT(t, tz.init(MIGRATE_UNMOVABLE));
    page* a = __rmqueue(&tz.z, 0, MIGRATE_UNMOVABLE);
    page* b = __rmqueue(&tz.z, 0, MIGRATE_UNMOVABLE);
    KT_ASSERT(t, a && b);
    // The lowest-addressed part is handed out first.
    KT_EXPECT_EQ(t, page_to_pfn(a), tz.base_pfn);
    KT_EXPECT_EQ(t, page_to_pfn(b), tz.base_pfn + 1);
    page* c = __rmqueue(&tz.z, 1, MIGRATE_UNMOVABLE);  // frames 2-3
    KT_ASSERT(t, c);
    __free_one_page(&tz.z, a, page_to_pfn(a), 0, MIGRATE_UNMOVABLE);
    // Frame 0's buddy (1) is in use: no merge.
    KT_EXPECT(t, PageBuddy(a) && page_order(a) == 0);
    __free_one_page(&tz.z, b, page_to_pfn(b), 0, MIGRATE_UNMOVABLE);
    // 0+1 make order 1; its buddy 2-3 is still in use.
    KT_EXPECT(t, PageBuddy(a) && page_order(a) == 1);
    KT_EXPECT(t, !PageBuddy(b));
    __free_one_page(&tz.z, c, page_to_pfn(c), 1, MIGRATE_UNMOVABLE);
    KT_EXPECT_EQ(t, tz.z.free_area[pageblock_order].free_blocks, 1ul);
    KT_EXPECT(t, tz.release());
}

// A Movable request with only Reclaimable memory steals the largest block
// and the page block changes class; an Unmovable request of a small order
// moves the whole block's free frames to its own lists.
KTEST_SUITE(buddy_fallback_claims_blocks) {
    {
        test_zone tz;
        KT_ASSERT(t, tz.init(MIGRATE_RECLAIMABLE));
        page* p = __rmqueue(&tz.z, 0, MIGRATE_MOVABLE);
        KT_ASSERT(t, p);
        KT_EXPECT_EQ(t, get_pageblock_migratetype_pfn(tz.base_pfn), static_cast<unsigned long>(MIGRATE_MOVABLE));
        KT_EXPECT_EQ(t, p->index, static_cast<unsigned long>(MIGRATE_MOVABLE));
        KT_EXPECT(t, !list_empty(&tz.z.free_area[9].block_list[MIGRATE_MOVABLE]));
        KT_EXPECT(t, list_empty(&tz.z.free_area[9].block_list[MIGRATE_RECLAIMABLE]));
        __free_one_page(&tz.z, p, page_to_pfn(p), 0, MIGRATE_MOVABLE);
        KT_EXPECT(t, tz.release());
    }
    {
        // Split the block into Movable halves first, then ask Unmovable.
        test_zone tz;
        KT_ASSERT(t, tz.init(MIGRATE_MOVABLE));
        page* m = __rmqueue(&tz.z, 0, MIGRATE_MOVABLE);
        KT_ASSERT(t, m);
        page* u = __rmqueue(&tz.z, 0, MIGRATE_UNMOVABLE);
        KT_ASSERT(t, u);
        // Every free frame moved: the block is Unmovable now, and no
        // Movable list holds anything.
        KT_EXPECT_EQ(t, get_pageblock_migratetype_pfn(tz.base_pfn), static_cast<unsigned long>(MIGRATE_UNMOVABLE));
        bool movable_empty = true;
        for (auto& area : tz.z.free_area) movable_empty &= list_empty(&area.block_list[MIGRATE_MOVABLE]);
        KT_EXPECT(t, movable_empty);
        __free_one_page(&tz.z, m, page_to_pfn(m), 0, MIGRATE_UNMOVABLE);
        __free_one_page(&tz.z, u, page_to_pfn(u), 0, MIGRATE_UNMOVABLE);
        KT_EXPECT(t, tz.release());
    }
    {
        // Only Reserve memory left: it is used last, then nothing.
        test_zone tz;
        KT_ASSERT(t, tz.init(MIGRATE_RESERVE));
        page* p = __rmqueue(&tz.z, pageblock_order, MIGRATE_UNMOVABLE);
        KT_EXPECT(t, p == tz.base);
        KT_EXPECT(t, __rmqueue(&tz.z, 0, MIGRATE_UNMOVABLE) == nullptr);
        __free_one_page(&tz.z, p, page_to_pfn(p), pageblock_order, MIGRATE_RESERVE);
        KT_EXPECT(t, tz.release());
    }
}

// The watermark test: free frames after the request's own must exceed the
// mark plus the reserve, and at each lower order the mark halves while the
// smaller blocks stop counting.
KTEST_SUITE(watermark_test_table) {
    static zone z;
    memset(&z, 0, sizeof(z));
    z.free_area[0].free_blocks = 10;
    z.free_area[1].free_blocks = 2;
    struct {
        unsigned order;
        unsigned long mark;
        long free;
        long reserve;
        int mode;
        bool ok;
    } const cases[] = {
        {2, 8, 20, 0, 0, true},              // 17 > 8; 7 > 4; 3 > 2
        {2, 8, 19, 0, 0, false},             // 16 > 8; 6 > 4; 2 > 2 fails
        {0, 8, 9, 0, 0, true},
        {0, 8, 8, 0, 0, false},
        {0, 8, 9, 1, 0, false},              // the lower-zone reserve counts
        {0, 16, 9, 0, ALLOC_HIGH, true},     // half the mark
        {0, 16, 13, 0, ALLOC_HARDER, true},  // three quarters: 13 > 12
        {0, 16, 12, 0, 0, false},
    };
    for (const auto& c : cases) {
        atomic_set(&z.vm_stat[NR_FREE_PAGES], static_cast<int>(c.free));
        z.lowmem_reserve[0] = c.reserve;
        if (!KT_EXPECT_EQ(t, zone_watermark_ok(&z, c.order, c.mark, 0, c.mode), c.ok))
            printk("watermark case order %u mark %lu free %ld\n", c.order, c.mark, c.free);
    }
}

// A block's four flag bits sit at their place in the section's word, and
// writing one field of them leaves the other field and the neighbours alone.
KTEST_SUITE(pageblock_flag_fields) {
    page* base = alloc_pages(gfp_kernel, pageblock_order);
    if (!KT_EXPECT(t, base != nullptr)) return;
    const unsigned long pfn = page_to_pfn(base);
    const unsigned block = (pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order;
    unsigned long* w = &__pfn_to_section(pfn)->pageblock_flags[block >> 3];
    const unsigned top = 31 - 4 * (block & 7);
    const unsigned long saved = *w;
    const unsigned long mt = get_pageblock_migratetype_pfn(pfn);

    set_pfnblock_flags_mask(base, 1, pfn, 3, 1);
    KT_EXPECT_EQ(t, *w, saved | (1UL << (top - 3)));
    KT_EXPECT_EQ(t, get_pageblock_migratetype_pfn(pfn), mt);
    set_pageblock_migratetype(base, MIGRATE_RESERVE);
    KT_EXPECT_EQ(t, (*w >> (top - 2)) & 7, static_cast<unsigned long>(MIGRATE_RESERVE));
    KT_EXPECT_EQ(t, get_pfnblock_flags_mask(base, pfn, 3, 1), 1UL);
    KT_EXPECT_EQ(t, *w & ~(0xFUL << (top - 3)), saved & ~(0xFUL << (top - 3)));

    set_pfnblock_flags_mask(base, 0, pfn, 3, 1);
    set_pageblock_migratetype(base, static_cast<unsigned>(mt));
    KT_EXPECT_EQ(t, *w, saved);
    __free_pages(base, pageblock_order);
}

// A frame freed with a state bit that must be clear is reported in full
// (descriptor, modules, stack) and leaked, never put back on a list.
KTEST_SUITE(bad_page_at_free) {
    const unsigned long taint = tainted_mask;
    page* p = alloc_page(gfp_kernel);
    KT_ASSERT(t, p);
    SetPageFlag(p, PG_lru);
    printk(KERN_INFO "bad page mark\n");
    __free_page(p);
    const char* const lines[] = {"BUG: Bad page state in process ", "page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set\n",
                                 "bad because of flags:\n", "Modules linked in:", " PID: "};
    for (const char* l : lines)
        if (!KT_EXPECT_EQ(t, log_count(l, "bad page mark\n"), 1)) printk("missing: %s\n", l);
    KT_EXPECT(t, test_taint(TAINT_BAD_PAGE));
    KT_EXPECT(t, !PageBuddy(p));
    KT_EXPECT_EQ(t, atomic_read(&p->_count), 0);
    tainted_mask = taint;
}

// An exact allocation keeps just the frames its size needs, each with a
// reference of its own, and gives the rest of the block back at once.
KTEST_SUITE(alloc_pages_exact_trims) {
    void* v = alloc_pages_exact_nid(0, 5 * PAGE_SIZE + 1, gfp_kernel);
    KT_ASSERT(t, v);
    page* p = virt_to_page(v);
    for (unsigned i = 0; i < 8; ++i) KT_EXPECT_EQ(t, atomic_read(&p[i]._count), i < 6 ? 1 : 0);
    KT_EXPECT(t, !PageCompound(p));
    free_pages_exact(v, 5 * PAGE_SIZE + 1);
    for (unsigned i = 0; i < 6; ++i) KT_EXPECT_EQ(t, atomic_read(&p[i]._count), 0);
}

// Zone choice and class choice from the flags.
KTEST_SUITE(gfp_zone_and_class) {
    KT_EXPECT_EQ(t, gfp_zone(0xD0), static_cast<int>(ZONE_NORMAL));
    KT_EXPECT_EQ(t, gfp_zone(0x2D0), static_cast<int>(ZONE_NORMAL));
    KT_EXPECT_EQ(t, gfp_zone(0xDA), static_cast<int>(ZONE_MOVABLE));
    KT_EXPECT_EQ(t, gfp_zone(gfp_kernel | gfp_movable), static_cast<int>(ZONE_NORMAL));
    KT_EXPECT_EQ(t, gfpflags_to_migratetype(gfp_kernel), static_cast<unsigned>(MIGRATE_UNMOVABLE));
    KT_EXPECT_EQ(t, gfpflags_to_migratetype(gfp_kernel | gfp_reclaimable), static_cast<unsigned>(MIGRATE_RECLAIMABLE));
    KT_EXPECT_EQ(t, gfpflags_to_migratetype(gfp_kernel | gfp_movable), static_cast<unsigned>(MIGRATE_MOVABLE));
    // Both bits: a class with a per-CPU list, never index 3.
    KT_EXPECT(t, gfpflags_to_migratetype(gfp_kernel | gfp_movable | gfp_reclaimable) < MIGRATE_PCPTYPES);
    // And the request is served.
    page* p = alloc_pages(gfp_kernel | gfp_movable | gfp_reclaimable, 0);
    KT_EXPECT(t, p != nullptr);
    if (p) __free_pages(p, 0);
}

// The descriptor dump's flags line: the whole word, the named state bits
// in bit order, then what is left of the state bits as a number.
KTEST_SUITE(dump_page_flags_line) {
    struct {
        unsigned long flags;
        const char* line;
    } const cases[] = {
        {(1UL << ZONE_BIT) | (1UL << PG_referenced) | (1UL << PG_lru), "flags: 0x1000024(referenced|lru)\n"},
        {(1UL << 21) | (1UL << PG_referenced), "flags: 0x200004(referenced|0x200000)\n"},
        {1UL << 21, "flags: 0x200000(0x200000)\n"},
        {(1UL << PG_locked) | (1UL << PG_mlocked), "flags: 0x100001(locked|mlocked)\n"},
    };
    for (const auto& c : cases) {
        page p = {};
        p.flags = c.flags;
        atomic_set(&p._mapcount, -1);
        printk(KERN_INFO "dump mark\n");
        dump_page(&p, nullptr);
        KT_EXPECT_EQ(t, log_count(c.line, "dump mark\n"), 1);
    }
}

// A page that will be dirtied skips a zone over its dirty share at the low
// watermark; a clean one, or the retry at the min watermark, takes it.
KTEST_SUITE(fast_path_spares_dirty_zone) {
    static test_zone tz;
    KT_ASSERT(t, tz.init(MIGRATE_UNMOVABLE));
    tz.z.cpu_pagesets = &boot_pageset;
    atomic_set(&tz.z.vm_stat[NR_FREE_PAGES], kFrames);
    static zonelist zl;
    memset(&zl, 0, sizeof(zl));
    zl.refs[0].z = &tz.z;
    zl.refs[0].zone_idx = ZONE_NORMAL;
    alloc_context ac = {&zl, nullptr, &tz.z, ZONE_NORMAL, MIGRATE_UNMOVABLE, ZONE_NORMAL};
    struct {
        long dirty;
        gfp_t gfp;
        int mode;
        bool served;
    } const cases[] = {
        {kFrames, gfp_kernel | gfp_write, ALLOC_WMARK_LOW, false},
        {kFrames, gfp_kernel, ALLOC_WMARK_LOW, true},
        {kFrames, gfp_kernel | gfp_write, ALLOC_WMARK_MIN, true},
        {0, gfp_kernel | gfp_write, ALLOC_WMARK_LOW, true},
    };
    for (const auto& c : cases) {
        atomic_set(&tz.z.vm_stat[NR_FILE_DIRTY], static_cast<int>(c.dirty));
        page* p = get_page_from_freelist(c.gfp, 1, c.mode, &ac);
        KT_EXPECT_EQ(t, p != nullptr, c.served);
        if (!p) continue;
        atomic_set(&p->_count, 0);
        spin_lock_irq(&tz.z.lock);
        __free_one_page(&tz.z, p, page_to_pfn(p), 1, MIGRATE_UNMOVABLE);
        spin_unlock_irq(&tz.z.lock);
    }
    atomic_set(&tz.z.vm_stat[NR_FILE_DIRTY], 0);
    KT_EXPECT(t, tz.release());
}
