// Page counts by state, per zone and in total, and per-CPU event counts.
//
// Each CPU keeps small signed differentials per zone and folds them into
// the shared counters only when they pass its threshold, so the common
// update touches no shared cache line.
#pragma once

#include <asm/irqflags.h>
#include <ulvek/mmzone.h>
#include <ulvek/percpu.h>

enum vm_event_item : unsigned {
    PGPGIN, PGPGOUT, PSWPIN, PSWPOUT, PGALLOC_NORMAL, PGALLOC_MOVABLE, PGFREE, PGACTIVATE,
    PGDEACTIVATE, PGFAULT, PGMAJFAULT, PGREFILL_NORMAL, PGREFILL_MOVABLE, PGSTEAL_KSWAPD_NORMAL,
    PGSTEAL_KSWAPD_MOVABLE, PGSTEAL_DIRECT_NORMAL, PGSTEAL_DIRECT_MOVABLE, PGSCAN_KSWAPD_NORMAL,
    PGSCAN_KSWAPD_MOVABLE, PGSCAN_DIRECT_NORMAL, PGSCAN_DIRECT_MOVABLE, PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL, KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN, ALLOCSTALL, PGROTATED, DROP_PAGECACHE, DROP_SLAB,
    UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED, NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 39);

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU_FIRST_CHUNK(vm_event_state, vm_event_states);

extern "C" {
extern const char* const vmstat_text[];
extern int sysctl_stat_interval;

void __mod_zone_page_state_fold(zone* z, zone_stat_item item, long x);
void mod_zone_page_state(zone* z, zone_stat_item item, long delta);
void __inc_zone_state(zone* z, zone_stat_item item);
void __dec_zone_state(zone* z, zone_stat_item item);
void inc_zone_state(zone* z, zone_stat_item item);
void all_vm_events(unsigned long* ret);
void vm_events_fold_cpu(unsigned cpu);
void cpu_vm_stats_fold(unsigned cpu);
void drain_zonestat(zone* z, per_cpu_pageset* pcp);
void refresh_zone_stat_thresholds();
int calculate_normal_threshold(zone* z);
int calculate_pressure_threshold(zone* z);
// The fold threshold of every online CPU, by the formula, for the node's
// zones that have a drift mark (kswapd switches to the pressure one while
// it works).
void set_pgdat_percpu_threshold(mem_node* node, int (*formula)(zone*));
// Folds this CPU's differentials; returns how many global items changed.
int refresh_cpu_vm_stats();
// Every CPU folds its pending deltas in, for a decision that cannot
// afford their lag.
void refresh_all_cpu_vm_stats();
int setup_vmstat();
// The statistics files' texts, written into buf; the length written.
size_t vmstat_show(char* buf, size_t size);
size_t zoneinfo_show(char* buf, size_t size);
size_t buddyinfo_show(char* buf, size_t size);
size_t pagetypeinfo_show(char* buf, size_t size);
}

static inline void __count_vm_events(vm_event_item item, unsigned long delta) {
    per_cpu_ptr(&vm_event_states, smp_processor_id())->event[item] += delta;
}
static inline void __count_vm_event(vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(vm_event_item item, unsigned long delta) {
    unsigned long flags = arch_local_irq_save_inline();
    __count_vm_events(item, delta);
    arch_local_irq_restore_inline(flags);
}
static inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }

// Adds delta on this CPU; the caller keeps interrupts off.
static inline void __mod_zone_page_state(zone* z, zone_stat_item item, long delta) {
    per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, smp_processor_id());
    long x = delta + pcp->vm_stat_diff[item];
    long t = pcp->fold_threshold;
    if (unlikely(x > t || x < -t)) {
        __mod_zone_page_state_fold(z, item, x);
        x = 0;
    }
    pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

static inline long zone_page_state(const zone* z, zone_stat_item item) {
    long x = atomic_read(&z->vm_stat[item]);
    return x < 0 ? 0 : x;
}
static inline long global_page_state(zone_stat_item item) {
    long x = atomic_read(&vm_stat[item]);
    return x < 0 ? 0 : x;
}
// The counter with every online CPU's differential added.
static inline long zone_page_state_snapshot(zone* z, zone_stat_item item) {
    long x = atomic_read(&z->vm_stat[item]);
    unsigned cpu;
    for_each_online_cpu(cpu) x += per_cpu_ptr(z->cpu_pagesets, cpu)->vm_stat_diff[item];
    return x < 0 ? 0 : x;
}
