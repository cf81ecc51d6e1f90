// Cache maintenance is issued where it must be: counted through the
// primitives' counts, since the simulator keeps no cache.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/mm_types.h>

KTEST_SUITE(cache_user_flushes) {
    mm_struct mm = {};
    mm.page_dir = swapper_pg_dir;
    vm_area_struct data = {0x10000000, 0x10010000, &mm, AREA_READ | AREA_WRITE};
    vm_area_struct code = {0x00400000, 0x00410000, &mm, AREA_READ | AREA_EXEC};

    // No ASID anywhere: the address space never ran, nothing to flush.
    cache_op_counts before = cache_ops;
    flush_cache_mm(&mm);
    flush_cache_range(&code, code.area_start, code.area_end);
    KT_EXPECT_EQ(t, cache_ops.dcache_all, before.dcache_all);
    KT_EXPECT_EQ(t, cache_ops.icache_all, before.icache_all);

    mm.context.asid[1] = asid_first(1) + 1;  // it ran on the other CPU
    struct {
        vm_area_struct* vma;
        u32 dcache_all, icache_all;
    } cases[] = {{&data, 1, 0}, {&code, 1, 1}};
    for (const auto& c : cases) {
        before = cache_ops;
        flush_cache_range(c.vma, c.vma->area_start, c.vma->area_end);
        KT_EXPECT_EQ(t, cache_ops.dcache_all - before.dcache_all, c.dcache_all);
        KT_EXPECT_EQ(t, cache_ops.icache_all - before.icache_all, c.icache_all);
    }
    before = cache_ops;
    flush_cache_mm(&mm);
    KT_EXPECT_EQ(t, cache_ops.dcache_all - before.dcache_all, 1u);

    // A page whose PTE is not present is left alone.
    before = cache_ops;
    flush_cache_page(&code, code.area_start, 0x100);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines, before.dcache_lines);
}

KTEST_SUITE(cacheflush_call) {
    cache_op_counts before = cache_ops;
    // No bytes: nothing is checked or done.
    KT_EXPECT_EQ(t, sys_cacheflush(0xfffff000, 0, 3), 0);
    // The read-ahead request alone empties only the read-ahead buffer.
    KT_EXPECT_EQ(t, brcm_cacheflush(0x00400000, 4096, 0x80000000u), 0);
    KT_EXPECT_EQ(t, cache_ops.prefetch_inv - before.prefetch_inv, 1u);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines, before.dcache_lines);
    KT_EXPECT_EQ(t, cache_ops.icache_lines, before.icache_lines);
    // The instruction cache (with or without the data cache) goes through
    // the range flush.
    before = cache_ops;
    KT_EXPECT_EQ(t, brcm_cacheflush(0x80100000, 128, 3), 0);
    KT_EXPECT_EQ(t, cache_ops.icache_lines - before.icache_lines, 2u);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, 2u);
    // Data cache over user pages the current directory does not map.
    KT_EXPECT_EQ(t, brcm_cacheflush(0x00400000, 100, 2), -EFAULT);
    // At least the whole data cache: by index, no page walk.
    before = cache_ops;
    KT_EXPECT_EQ(t, brcm_cacheflush(0x00400000, dcache_size, 2), 0);
    KT_EXPECT_EQ(t, cache_ops.dcache_all - before.dcache_all, 1u);
}
