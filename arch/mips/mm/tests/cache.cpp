// Cache maintenance is issued where it must be: counted through the
// primitives' counts, since the simulator keeps no cache.
#include <asm/cacheflush.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/sched.h>

#include "tests/kernel/cpu-pin.h"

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

    // It ran on the other CPU, whose shoot-down has since dropped its ASID:
    // its lines are still in the cache.
    mm.context.ran = true;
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

    // A page whose entry has gone (flushed after the shoot-down) is
    // flushed by its frame, under the user address's colour.
    before = cache_ops;
    flush_cache_page(&code, code.area_start, 0x100);
    KT_EXPECT_EQ(t, cache_ops.dcache_lines - before.dcache_lines, PAGE_SIZE / CACHE_LINE);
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

namespace {

// The other CPU's side: sets and clears a bit of its own in the page's
// flags word, and counts the times it finds its own write undone.
constinit volatile int own_bit_stop, own_bit_ready, own_bit_lost;

int toggle_own_bit(void* arg) {
    auto* p = static_cast<page*>(arg);
    own_bit_ready = 1;
    while (!own_bit_stop) {
        SetPageFlag(p, PG_private_2);
        if (!PageFlag(p, PG_private_2)) own_bit_lost = own_bit_lost + 1;
        ClearPageFlag(p, PG_private_2);
        if (PageFlag(p, PG_private_2)) own_bit_lost = own_bit_lost + 1;
    }
    while (!kthread_should_stop()) schedule_timeout_uninterruptible(1);
    return 0;
}

}  // namespace

// A page-cache page nobody maps is only marked data-cache dirty; the mark
// shares the flags word with bits the other CPU changes at the same time
// (PG_lru as the page goes on its list), and may not undo them.
KTEST_SUITE(dcache_dirty_mark_on_both_cpus) {
    KT_ASSERT(t, cpu_online(0) && cpu_online(1));
    cpu_pin pin(0);
    page* p = alloc_page(GFP_KERNEL);
    KT_ASSERT(t, p);
    static u32 file_mapping[4];  // only looked at as "a file's page"
    p->mapping = file_mapping;
    own_bit_stop = 0;
    own_bit_ready = 0;
    own_bit_lost = 0;
    task_struct* k = kthread_create(toggle_own_bit, p, "kt-pgflags");
    if (KT_EXPECT(t, !IS_ERR(k))) {
        get_task_struct(k);
        kthread_bind(k, 1);
        wake_up_process(k);
        while (!own_bit_ready) cpu_relax();
        int unmarked = 0;
        for (int i = 0; i < 100000; i++) {
            ClearPageFlag(p, PG_arch_1);
            flush_dcache_page(p);
            if (!PageFlag(p, PG_arch_1)) unmarked++;
        }
        own_bit_stop = 1;
        ignore_result(kthread_stop(k));
        put_task_struct(k);
        KT_EXPECT_EQ(t, unmarked, 0);
        KT_EXPECT_EQ(t, own_bit_lost, 0);
    }
    ClearPageFlag(p, PG_private_2);
    ClearPageFlag(p, PG_arch_1);
    p->mapping = nullptr;
    __free_page(p);
}

// The protection of each mapping kind (read 1, write 2, exec 4, shared 8):
// none present but unreadable at the fixed attribute, private writable
// ones read-only for copy-on-write, shared writable ones writable.
KTEST_SUITE(cache_protection_map) {
    const pgprot_t d = _page_cachable_default;
    for (unsigned i = 0; i < 16; i++) {
        pgprot_t want = (i & 7) == 0 ? 0x301 : ((i & 2) && (i & 8)) ? (d | 0x7) : (d | 0x3);
        if (!KT_EXPECT_EQ(t, protection_map[i], want)) printk("  entry %u\n", i);
    }
}
