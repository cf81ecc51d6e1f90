// Memory upkeep that runs on its own: a CPU taken offline gives back its
// cached frames and counters, counter differentials of an idle CPU are
// folded, and the slab reaper empties idle per-CPU object arrays.
#include <ulvek/cpu.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/vmstat.h>

#include "mm/internal.h"
#include "mm/slab.h"
#include "tests/kernel/cpu-pin.h"

namespace {

zone* normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

unsigned long events(vm_event_item item) {
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

}  // namespace

KTEST_SUITE(offline_cpu_gives_back_frames_and_counts) {
    if (!cpu_online(1)) return;
    // A zone of fewer than 8192 managed frames gets a batch of 0 and so a
    // high mark of 0: its per-CPU lists pass every freed frame straight on
    // and keep none (the 256 MB board with its default reserve leaves
    // about that much). Lists sized from a fraction of the zone keep
    // frames whatever its size, so the drain below has something to do.
    struct fraction_for_test {
        int before = percpu_pagelist_fraction;
        bool set = percpu_pagelist_fraction_update(8) == 0;
        ~fraction_for_test() { ignore_result(percpu_pagelist_fraction_update(before)); }
    } fraction;
    KT_ASSERT(t, fraction.set);
    {
        cpu_pin on(1);
        KT_ASSERT(t, on.pinned());
        page* held[8];
        for (page*& p : held) p = alloc_page(gfp_kernel);
        for (page* p : held)
            if (p) __free_page(p);
        for (int i = 0; i < 5; i++) count_vm_event(PGFAULT);
    }
    KT_EXPECT(t, per_cpu_ptr(normal()->cpu_pagesets, 1)->count > 0);
    unsigned long faults = events(PGFAULT);
    // Frames that move onto the live CPU's lists meanwhile are not lost: a
    // worker started while the CPU goes down refills them from the zone.
    auto free_and_listed = [] {
        return global_page_state(NR_FREE_PAGES) + per_cpu_ptr(normal()->cpu_pagesets, 0)->count;
    };
    long free = free_and_listed();
    KT_ASSERT(t, cpu_down(1) == 0);
    // Drained after the thread parked: nothing it freed on its way out
    // (its last address space) is left on the lists behind the count.
    per_cpu_pageset* pcp = per_cpu_ptr(normal()->cpu_pagesets, 1);
    KT_EXPECT_EQ(t, pcp->count, 0);
    for (const list_link& l : pcp->lists) KT_EXPECT(t, list_empty(&l));
    // The dead CPU's events are now counted on a live one: no step back.
    KT_EXPECT(t, events(PGFAULT) >= faults);
    KT_EXPECT(t, free_and_listed() >= free);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
}

KTEST_SUITE(idle_counter_differentials_are_folded) {
    cpu_pin on(0);
    KT_ASSERT(t, on.pinned());
    long before = atomic_read(&vm_stat[NR_BOUNCE]);
    // One below the threshold: it stays in this CPU's differential.
    mod_zone_page_state(normal(), NR_BOUNCE, 1);
    KT_EXPECT_EQ(t, atomic_read(&vm_stat[NR_BOUNCE]), before);
    msleep(3 * 1000);
    KT_EXPECT_EQ(t, atomic_read(&vm_stat[NR_BOUNCE]), before + 1);
    mod_zone_page_state(normal(), NR_BOUNCE, -1);
}

KTEST_SUITE(reaper_empties_idle_object_arrays) {
    kmem_cache* c = kmem_cache_create("ktest-reap", 64, 0, 0, nullptr);
    KT_ASSERT(t, c);
    {
        cpu_pin on(0);
        KT_ASSERT(t, on.pinned());
        void* objs[16];
        for (void*& o : objs) o = kmem_cache_alloc(c, gfp_kernel);
        for (void* o : objs)
            if (o) kmem_cache_free(c, o);
        KT_EXPECT(t, per_cpu_ptr(c->cpu_arrays, 0)->held > 0);
    }
    // Every 2 s the reaper gives back a fifth of an idle array.
    msleep(20 * 1000);
    KT_EXPECT_EQ(t, per_cpu_ptr(c->cpu_arrays, 0)->held, 0u);
    kmem_cache_destroy(c);
}


// kswapd's switch of the per-CPU fold thresholds: only zones with a drift
// mark change, every online CPU gets the formula's value, and the normal
// formula puts the usual one back.
KTEST_SUITE(pressure_thresholds_switch) {
    zone* z = &contig_page_data.node_zones[ZONE_NORMAL];
    KT_ASSERT(t, populated_zone(z));
    unsigned long saved_mark = z->drift_mark;
    s8 normal = this_cpu_ptr(z->cpu_pagesets)->fold_threshold;
    z->drift_mark = 0;
    set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
    KT_EXPECT_EQ(t, this_cpu_ptr(z->cpu_pagesets)->fold_threshold, normal);
    z->drift_mark = high_wmark_pages(z) + 1;
    set_pgdat_percpu_threshold(&contig_page_data, calculate_pressure_threshold);
    unsigned cpu;
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, static_cast<int>(per_cpu_ptr(z->cpu_pagesets, cpu)->fold_threshold),
                     calculate_pressure_threshold(z));
    set_pgdat_percpu_threshold(&contig_page_data, calculate_normal_threshold);
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, static_cast<int>(per_cpu_ptr(z->cpu_pagesets, cpu)->fold_threshold),
                     calculate_normal_threshold(z));
    z->drift_mark = saved_mark;
}
