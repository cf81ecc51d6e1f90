// Zone set-up: min_free_kbytes, the watermarks, the reserve page blocks and
// the per-CPU list sizes, from the formulas' worked values and on the live
// zone of whatever board the run has.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/vmstat.h>

#include "mm/internal.h"

KTEST_SUITE(min_free_kbytes_table) {
    static constexpr struct {
        unsigned long frames;
        int kbytes;
    } cases[] = {{65536, 2048}, {16384, 1024}, {1024, 256}, {16, 128}, {1UL << 24, 32768}};
    for (const auto& c : cases) KT_EXPECT_EQ(t, min_free_kbytes_for(c.frames * 4), c.kbytes);
}

KTEST_SUITE(batch_size_table) {
    static constexpr struct {
        unsigned long managed;
        int batch;
    } cases[] = {{65000, 15}, {131072, 31}, {1UL << 20, 31}, {4095, 0}, {16384, 3}};
    static zone z;
    for (const auto& c : cases) {
        z.managed_frames = c.managed;
        KT_EXPECT_EQ(t, zone_batchsize(&z), c.batch);
    }
}

// The live zone follows min_free_kbytes: one zone holds all of it.
KTEST_SUITE(live_zone_watermarks) {
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long wmin = static_cast<unsigned long>(min_free_kbytes) / 4;
    printk("zone %s: managed %lu, min_free_kbytes %d, watermarks %lu %lu %lu, reserve blocks %d\n", z->name,
           z->managed_frames, min_free_kbytes, min_wmark_pages(z), low_wmark_pages(z), high_wmark_pages(z),
           z->reserve_blocks);
    KT_EXPECT(t, min_free_kbytes >= 128 && min_free_kbytes <= 65536);
    // Sized from the usable memory at start-up (what init gave back since
    // may move the root by one).
    int now = min_free_kbytes_for(z->managed_frames * 4);
    KT_EXPECT(t, min_free_kbytes <= now && min_free_kbytes >= now - 1);
    KT_EXPECT_EQ(t, min_wmark_pages(z), wmin);
    KT_EXPECT_EQ(t, low_wmark_pages(z), wmin + wmin / 4);
    KT_EXPECT_EQ(t, high_wmark_pages(z), wmin + wmin / 2);
    KT_EXPECT_EQ(t, totalreserve_pages, high_wmark_pages(z));
    int want_blocks = static_cast<int>(min(2UL, (wmin + pageblock_nr_pages - 1) / pageblock_nr_pages));
    KT_EXPECT_EQ(t, z->reserve_blocks, want_blocks);
    auto reserved_blocks = [z] {
        int n = 0;
        for (unsigned long pfn = z->start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages)
            if (pfn_valid(pfn) && get_pageblock_migratetype_pfn(pfn) == MIGRATE_RESERVE) ++n;
        return n;
    };
    // At set-up only blocks that held no reserved frame could be set
    // aside: on a small board the test image (its RAM root among its init
    // sections, freed at the end of start-up) may have left none.
    KT_EXPECT(t, reserved_blocks() <= want_blocks);
    // Set up again now that start-up has given its memory back, the zone
    // holds as many as it wants.
    z->reserve_blocks = 0;
    setup_per_zone_wmarks();
    KT_EXPECT_EQ(t, z->reserve_blocks, want_blocks);
    KT_EXPECT_EQ(t, reserved_blocks(), want_blocks);
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
        KT_EXPECT_EQ(t, pcp->batch, max(1, zone_batchsize(z)));
        KT_EXPECT_EQ(t, pcp->high, 6 * zone_batchsize(z));
    }
    KT_EXPECT(t, z->cpu_pagesets != &boot_pageset);
}

// percpu_pagelist_fraction: 1-7 refused, 8 sizes from the zone.
KTEST_SUITE(pagelist_fraction_writes) {
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    KT_EXPECT_EQ(t, percpu_pagelist_fraction_update(5), -EINVAL);
    KT_EXPECT_EQ(t, percpu_pagelist_fraction, 0);
    KT_EXPECT_EQ(t, percpu_pagelist_fraction_update(8), 0);
    per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, 0);
    KT_EXPECT_EQ(t, static_cast<unsigned long>(pcp->high), z->managed_frames / 8);
    KT_EXPECT_EQ(t, pcp->batch, min(96, static_cast<int>(z->managed_frames / 8 / 4)));
    KT_EXPECT_EQ(t, percpu_pagelist_fraction_update(0), 0);
    KT_EXPECT_EQ(t, pcp->high, 6 * zone_batchsize(z));
}

// lowmem_reserve_ratio: 0 counts as 1, so Normal keeps back all of
// Movable's frames from requests that could have used Movable.
KTEST_SUITE(lowmem_reserve_ratio_writes) {
    zone* normal = &contig_page_data.node_zones[ZONE_NORMAL];
    zone* movable = &contig_page_data.node_zones[ZONE_MOVABLE];
    KT_EXPECT_EQ(t, lowmem_reserve_ratio_update(0), 0);
    KT_EXPECT_EQ(t, sysctl_lowmem_reserve_ratio, 1);
    KT_EXPECT_EQ(t, normal->lowmem_reserve[ZONE_MOVABLE], static_cast<long>(movable->managed_frames));
    KT_EXPECT_EQ(t, normal->lowmem_reserve[ZONE_NORMAL], 0L);
    KT_EXPECT_EQ(t, lowmem_reserve_ratio_update(32), 0);
    KT_EXPECT_EQ(t, normal->lowmem_reserve[ZONE_MOVABLE], static_cast<long>(movable->managed_frames / 32));
    KT_EXPECT_EQ(t, normal->dirty_reserve, min(normal->managed_frames, high_wmark_pages(normal) +
                                                   static_cast<unsigned long>(normal->lowmem_reserve[ZONE_MOVABLE])));
}
