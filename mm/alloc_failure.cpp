// The allocation-failure report and the free-memory summary it prints.
#include <asm/irqflags.h>
#include <ulvek/blkdev.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/swap.h>
#include <ulvek/vmstat.h>

#include <uapi/ulvek/sysinfo.h>

#include "internal.h"
#include "vmscan_internal.h"

namespace {

// Turns a failed page allocation into a rate-limited log report, and formats the kernel's page
// counters for the log and for the sysinfo record. The failure path prints the caller's message,
// the task, the request and a stack trace, then hands over to show_mem. The free-area dump walks
// the populated zones three times, for per-cpu lists, counters and free blocks, with the global
// totals printed after the first pass. The counters are kept in pages and mostly converted to kB
// on printing. The free-list pass takes the zone lock, and the shared rate limit covers failures
// from every caller.
constinit rate_limit_state nopage_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// A page is 2^PAGE_SHIFT bytes and a kB 2^10, so the difference is the shift. With 4 KiB pages it
// is 2, and 3 pages give 12.
inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

}  // namespace

void warn_alloc_failed(gfp_t gfp, unsigned order, const char* fmt, ...) {
    // The flag is tested first, so a caller that asked for silence uses up none of the shared
    // burst that other failures need.
    if ((gfp & gfp_no_warn) || !__ratelimit(&nopage_rs)) return;
    // One node: the only-allowed-nodes filter changes nothing here.
    unsigned filter = SHOW_MEM_FILTER_NODES;
    // The current task's node restrictions do not bind an interrupt or a request that cannot
    // sleep, so the filter is dropped for them.
    if (in_interrupt() || !(gfp & gfp_may_sleep)) filter &= ~SHOW_MEM_FILTER_NODES;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        // The level goes out by itself, so callers pass a plain format without a level prefix.
        printk(KERN_WARNING);
        vprintk(fmt, args);
        va_end(args);
    }
    pr_warn("%s: page allocation failure: order:%u, mode:0x%x\n", current_comm(), order, gfp);
    dump_stack();
    show_mem(filter);
}

void show_free_areas(unsigned) {
    // The per-cpu sets are read without a lock while their CPUs keep using them, so the counts are
    // a momentary picture and need not add up with the later passes.
    for_each_populated_zone(z) {
        printk("%s per-cpu:\n", z->name);
        unsigned cpu;
        for_each_online_cpu(cpu) {
            per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
            printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, pcp->high, pcp->batch, pcp->count);
        }
    }
    // These totals are raw page counts, unlike the per-zone lines below, which carry a kB suffix.
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
           " free_cma:%lu\n",
           global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
           global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
           global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
           global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY),
           global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS),
           global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_RECLAIMABLE),
           global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
           global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
           global_page_state(NR_FREE_CMA_PAGES));
    for_each_populated_zone(z) {
        auto s = [z](zone_stat_item i) { return K(zone_page_state(z, i)); };
        // Two values bypass the page conversion: the kernel stack counter is multiplied by 8, so 5
        // prints as 40kB, and pages_scanned stays a plain count. The last label asks the opposite
        // of what zone_reclaimable answers, hence "no" for true.
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
               "active_file:%lukB inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB "
               "isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB dirty:%lukB "
               "writeback:%lukB mapped:%lukB shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB "
               "kernel_stack:%lukB pagetables:%lukB unstable:%lukB bounce:%lukB free_cma:%lukB "
               "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
               z->name, s(NR_FREE_PAGES), K(min_wmark_pages(z)), K(low_wmark_pages(z)), K(high_wmark_pages(z)),
               s(NR_ACTIVE_ANON), s(NR_INACTIVE_ANON), s(NR_ACTIVE_FILE), s(NR_INACTIVE_FILE),
               s(NR_UNEVICTABLE), s(NR_ISOLATED_ANON), s(NR_ISOLATED_FILE), K(z->present_frames),
               K(z->managed_frames), s(NR_MLOCK), s(NR_FILE_DIRTY), s(NR_WRITEBACK), s(NR_FILE_MAPPED),
               s(NR_SHMEM), s(NR_SLAB_RECLAIMABLE), s(NR_SLAB_UNRECLAIMABLE),
               zone_page_state(z, NR_KERNEL_STACK) * 8, s(NR_PAGETABLE), s(NR_UNSTABLE_NFS), s(NR_BOUNCE),
               s(NR_FREE_CMA_PAGES), s(NR_WRITEBACK_TEMP), zone_page_state(z, NR_PAGES_SCANNED),
               zone_reclaimable(z) ? "no" : "yes");
        // The reserves are printed in pages, one for each zone index, on a single continued line.
        printk("lowmem_reserve[]:");
        for (unsigned i = 0; i < MAX_NR_ZONES; ++i) pr_cont(" %ld", z->lowmem_reserve[i]);
        pr_cont("\n");
    }
    for_each_populated_zone(z) {
        // The counts are copied to the stack so that the slow printing happens after the zone lock
        // is dropped and interrupts are back on.
        unsigned long nr[MAX_ORDER];
        unsigned char types[MAX_ORDER];
        unsigned long total = 0;
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);  // guards: a consistent copy of the free lists
        for (unsigned o = 0; o < MAX_ORDER; ++o) {
            nr[o] = z->free_area[o].free_blocks;
            // A block of order o spans 2^o pages: 5 blocks of order 0 and 3 of order 2 make 5 + 12
            // = 17 pages, or 68kB with 4 KiB pages.
            total += nr[o] << o;
            types[o] = 0;
            // Bit t records that type t has at least one free block of this order; the blocks of
            // each type are not counted.
            for (unsigned t = 0; t < MIGRATE_TYPES; ++t)
                if (!list_empty(&z->free_area[o].block_list[t])) types[o] |= 1 << t;
        }
        spin_unlock_irqrestore(&z->lock, flags);
        printk("%s: ", z->name);
        for (unsigned o = 0; o < MAX_ORDER; ++o) {
            pr_cont("%lu*%lukB ", nr[o], K(1UL << o));
            // An order without free blocks prints only its zero count. Otherwise the set bits
            // become letters by position, so a mask with bits 0 and 2 prints as (UM).
            if (nr[o]) {
                char letters[MIGRATE_TYPES + 1];
                unsigned n = 0;
                for (unsigned t = 0; t < MIGRATE_TYPES; ++t)
                    if (types[o] & (1 << t)) letters[n++] = "UEMR"[t];
                letters[n] = '\0';
                pr_cont("(%s) ", letters);
            }
        }
        pr_cont("= %lukB\n", K(total));
    }
    printk("%ld total pagecache pages\n", global_page_state(NR_FILE_PAGES));
    show_swap_cache_info();
}

// Amounts are in pages, and mem_unit tells the reader what to multiply by: 262144 with a 4096-byte
// unit is 1 GiB. The high-memory fields are set to zero, and fields not assigned here keep what
// the caller put there.
void si_meminfo(sysinfo* val) {
    val->totalram = static_cast<u32>(totalram_pages);
    val->sharedram = static_cast<u32>(global_page_state(NR_SHMEM));
    val->freeram = static_cast<u32>(global_page_state(NR_FREE_PAGES));
    val->bufferram = static_cast<u32>(nr_blockdev_pages());
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}
