// Both CPUs allocating and freeing pages at once, through their per-CPU
// lists and the zone lists: no frame is handed to both, and once both
// CPUs' lists are drained the zone has exactly the free frames it had.
#include <asm/mipsregs.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/vmstat.h>

#include "mm/internal.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr u32 ROUNDS = 400;
constexpr unsigned HELD = 6;

constinit volatile u32 go;
constinit u32 errors[2], failed[2];
alignas(8) constinit u8 tp1_stack[8192] = {};

void stamp(page* p, unsigned order, u32 tag) {
    for (unsigned i = 0; i < (1u << order); ++i) *static_cast<volatile u32*>(page_address(p + i)) = tag + i;
}

bool stamped(page* p, unsigned order, u32 tag) {
    for (unsigned i = 0; i < (1u << order); ++i)
        if (*static_cast<volatile u32*>(page_address(p + i)) != tag + i) return false;
    return true;
}

void churn(unsigned cpu) {
    for (u32 r = 0; r < ROUNDS; ++r) {
        page* held[HELD];
        unsigned order[HELD];
        for (unsigned i = 0; i < HELD; ++i) {
            order[i] = (r + i) % 7 == 0 ? (r % 3) + 1 : 0;  // mostly single frames
            held[i] = alloc_pages(gfp_kernel | gfp_no_warn, order[i]);
            if (!held[i]) {
                failed[cpu]++;
                return;
            }
            stamp(held[i], order[i], (cpu + 1) << 28 | r << 8 | i << 4);
        }
        for (unsigned i = 0; i < HELD; ++i) {
            if (!stamped(held[i], order[i], (cpu + 1) << 28 | r << 8 | i << 4)) errors[cpu]++;
            __free_pages(held[i], order[i]);
        }
    }
}

void tp1_churn(void*) {
    while (!go) second_thread_pause();
    churn(1);
}

zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

void settle_local(void*) {
    drain_local_pages(nullptr);
    refresh_cpu_vm_stats();
}

// The zone's free frames with every CPU's lists and counter deltas folded
// in, once frees waiting for a grace period are done. A thread job's CPU 1
// drains its own lists; a bare job's does not touch them while this runs
// (it waits for the start or has finished), so they are drained from here.
long settled_free_frames(const second_thread& tp1) {
    rcu_barrier();
    if (tp1.in_thread()) {
        ignore_result(on_each_cpu(settle_local, nullptr, 1));
    } else {
        settle_local(nullptr);
        drain_pages_zone(1, normal());
        cpu_vm_stats_fold(1);
    }
    return atomic_read(&normal()->vm_stat[NR_FREE_PAGES]);
}

long free_list_frames(zone* z) {
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    long n = 0;
    for (unsigned o = 0; o < MAX_ORDER; ++o) n += static_cast<long>(z->free_area[o].free_blocks << o);
    spin_unlock_irqrestore(&z->lock, flags);
    return n;
}

}  // namespace

KTEST_SUITE(pages_two_cpus) {
    go = 0;
    errors[0] = errors[1] = failed[0] = failed[1] = 0;
    // Counted while the job waits and again once it is done: starting it
    // (a thread, its stack) costs frames of its own.
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_churn, nullptr, tp1_stack, sizeof(tp1_stack)));
    KT_ASSERT(t, tp1.wait_running(10000000));
    long before = settled_free_frames(tp1);
    KT_EXPECT_EQ(t, before, free_list_frames(normal()));

    go = 1;
    churn(0);
    u32 state = tp1.wait(200000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("pages_two_cpus: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause, tp1.job().epc,
               tp1.job().badvaddr);
    KT_EXPECT_EQ(t, errors[0] + errors[1], 0u);
    KT_EXPECT_EQ(t, failed[0] + failed[1], 0u);

    long after = settled_free_frames(tp1);
    KT_EXPECT_EQ(t, after, before);
    KT_EXPECT_EQ(t, after, free_list_frames(normal()));
}
