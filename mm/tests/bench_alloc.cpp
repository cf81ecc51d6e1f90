// Allocator costs, in simulator instructions.
//
// The cycle counter (CP0 Count) ticks once per two retired instructions while one thread runs,
// so a pair's cost is twice the Count delta over the pairs. Nothing here
// fails on speed; the checks only make sure the measured work was done.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/vmstat.h>

#include "mm/internal.h"

namespace {

constexpr u32 kPairs = 2000;

u32 per_pair(u32 count_delta) { return count_delta * 2 / kPairs; }

}  // namespace

// One frame allocated and freed again, always through this CPU's list
// (the list holds frames after the first pair, and never reaches high).
KTEST_SUITE(bench_page_pair) {
    __free_pages(alloc_pages(gfp_kernel, 0), 0);  // fills the list
    u32 ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (u32 i = 0; i < kPairs; ++i) {
        page* p = alloc_pages(gfp_kernel, 0);
        ok += p != nullptr;
        __free_pages(p, 0);
    }
    u32 delta = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, ok, kPairs);
    printk(KERN_INFO "bench: order-0 alloc+free (per-CPU list)  %u instructions/pair\n", per_pair(delta));
}

KTEST_SUITE(bench_kmalloc128_pair) {
    kfree(kmalloc(128, gfp_kernel));
    u32 ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (u32 i = 0; i < kPairs; ++i) {
        void* p = kmalloc(128, gfp_kernel);
        ok += p != nullptr;
        kfree(p);
    }
    u32 delta = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, ok, kPairs);
    printk(KERN_INFO "bench: kmalloc-128 alloc+free             %u instructions/pair\n", per_pair(delta));
}

// The figures of the memory left to the system and what the kernel pays
// for tracking it.
KTEST_SUITE(report_memory_figures) {
    refresh_cpu_vm_stats();
    unsigned long free = global_page_state(NR_FREE_PAGES);
    unsigned long present = contig_page_data.node_present_frames;
    KT_EXPECT(t, free > 0 && free < present);
    printk(KERN_INFO "bench: free pages %lu of %lu present, %lu managed\n", free, present,
           contig_page_data.node_zones[ZONE_NORMAL].managed_frames);
    printk(KERN_INFO "bench: page descriptor %u bytes per %lu-byte page (%u.%02u%%)\n",
           static_cast<unsigned>(sizeof(page)), PAGE_SIZE, static_cast<unsigned>(sizeof(page) * 100 / PAGE_SIZE),
           static_cast<unsigned>(sizeof(page) * 10000 / PAGE_SIZE % 100));
}
