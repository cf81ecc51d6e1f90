// Zone and global page counters, their per-CPU differentials and fold
// thresholds, the per-CPU event counters, and the statistics texts.
#include <asm/irqflags.h>
#include <ulvek/export.h>
#include <ulvek/cpu.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/notifier.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "internal.h"
#include "vmscan_internal.h"

extern "C" {
// Totals over all zones. They lag behind the true count by whatever still sits in the per-CPU
// differentials, so a reader gets an approximate value.
constinit atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
// In jiffies, so HZ means one second. It is read at each arming of the work, so a new value takes
// effect from the next arming on.
int sysctl_stat_interval = HZ;
}
EXPORT_SYMBOL(vm_stat);

// No running total is kept for events: all_vm_events() sums these per-CPU counts on request.
DEFINE_PER_CPU_FIRST_CHUNK(vm_event_state, vm_event_states);
EXPORT_SYMBOL(vm_event_states);

// Index order is a contract: first the zone items in enum order, then the two dirty limits, then
// the events. vmstat_show() prints by these offsets and zoneinfo_show() uses the first group.
const char* const vmstat_text[] = {
    "nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
    "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages",
    "nr_dirty", "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable",
    "nr_page_table_pages", "nr_kernel_stack", "nr_unstable", "nr_bounce", "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim", "nr_writeback_temp", "nr_isolated_anon", "nr_isolated_file",
    "nr_shmem", "nr_dirtied", "nr_written", "nr_pages_scanned", "workingset_refault",
    "workingset_activate", "workingset_nodereclaim", "nr_anon_transparent_hugepages",
    "nr_free_cma",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "pgfree",
    "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pgrefill_normal", "pgrefill_movable",
    "pgsteal_kswapd_normal", "pgsteal_kswapd_movable", "pgsteal_direct_normal",
    "pgsteal_direct_movable", "pgscan_kswapd_normal", "pgscan_kswapd_movable",
    "pgscan_direct_normal", "pgscan_direct_movable", "pgscan_direct_throttle", "pginodesteal",
    "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall", "pgrotated", "drop_pagecache",
    "drop_slab", "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded"};
// Catches a missing or surplus name at compile time. Only the count is checked, so names in the
// wrong order would still build and mislabel values.
static_assert(ARRAY_SIZE(vmstat_text) == NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS);

namespace {

// Adds the same amount to the zone and to the global counter, which keeps the global one equal to
// the sum over the zones for everything folded this way.
inline void zone_page_state_add(long x, zone* z, zone_stat_item item) {
    atomic_add(static_cast<int>(x), &z->vm_stat[item]);
    atomic_add(static_cast<int>(x), &vm_stat[item]);
}

// The result belongs to the running CPU only while the caller cannot migrate, hence the disabled
// interrupts around its uses.
inline per_cpu_pageset* this_pcp(zone* z) { return per_cpu_ptr(z->cpu_pagesets, smp_processor_id()); }

// Position of the highest set bit counting from 1; 0 for 0.
inline int fls_ul(unsigned long x) { return x ? 32 - __builtin_clz(x) : 0; }

}  // namespace

// Gives code outside this file a way to add straight to the shared counters, bypassing the per-CPU
// differential.
void __mod_zone_page_state_fold(zone* z, zone_stat_item item, long x) { zone_page_state_add(x, z, item); }

// Disabling interrupts keeps the read-modify-write of the differential on one CPU and stops an
// interrupt handler from updating the same entry halfway through.
void mod_zone_page_state(zone* z, zone_stat_item item, long delta) {
    unsigned long flags = arch_local_irq_save_inline();
    __mod_zone_page_state(z, item, delta);
    arch_local_irq_restore_inline(flags);
}

// Folding overshoots by half the threshold, giving the counter room to move
// the same way again before the next fold.
void __inc_zone_state(zone* z, zone_stat_item item) {
    // The update below is not atomic, so the caller must keep out interrupts and migration, as
    // inc_zone_state() does.
    per_cpu_pageset* pcp = this_pcp(z);
    s8 v = static_cast<s8>(pcp->vm_stat_diff[item] + 1);
    s8 t = pcp->fold_threshold;
    // With a threshold of 20, the step to 21 folds 21 + 10 = 31 and leaves -10, so the sum is
    // still 21. The next fold upwards then comes after 31 more increments. A threshold of 0 folds
    // each step and leaves 0.
    if (unlikely(v > t)) {
        s8 overstep = static_cast<s8>(t >> 1);
        zone_page_state_add(v + overstep, z, item);
        v = static_cast<s8>(-overstep);
    }
    pcp->vm_stat_diff[item] = v;
}

void __dec_zone_state(zone* z, zone_stat_item item) {
    per_cpu_pageset* pcp = this_pcp(z);
    s8 v = static_cast<s8>(pcp->vm_stat_diff[item] - 1);
    s8 t = pcp->fold_threshold;
    // Mirror image of the increment: with a threshold of 20, reaching -21 folds -31 and leaves
    // +10. The caller must keep out interrupts and migration here too.
    if (unlikely(v < -t)) {
        s8 overstep = static_cast<s8>(t >> 1);
        zone_page_state_add(v - overstep, z, item);
        v = overstep;
    }
    pcp->vm_stat_diff[item] = v;
}

void inc_zone_state(zone* z, zone_stat_item item) {
    unsigned long flags = arch_local_irq_save_inline();
    __inc_zone_state(z, item);
    arch_local_irq_restore_inline(flags);
}

// Grows with the logarithm of the CPU count and of the zone size, taken in units of 128 MB. For 2
// CPUs and 1 GB: mem is 8, fls_ul(8) is 4, fls_ul(2) is 2, so 2 * 2 * (1 + 4) = 20. The cap of 125
// lets the threshold, and a differential one step past it, fit in an s8.
int calculate_normal_threshold(zone* z) {
    int mem = static_cast<int>(z->managed_frames >> (27 - PAGE_SHIFT));
    int threshold = 2 * fls_ul(num_online_cpus()) * (1 + fls_ul(mem));
    return min(threshold, 125);
}

// Splits the gap between the low and min watermarks among the online CPUs, so that unfolded counts
// are less able to hide a breach of the min mark. A gap of 128 pages and 4 CPUs give 32. The floor
// of 1 applies when the gap is smaller than the CPU count.
int calculate_pressure_threshold(zone* z) {
    int distance = static_cast<int>(low_wmark_pages(z) - min_wmark_pages(z));
    int threshold = max(1, static_cast<int>(distance / num_online_cpus()));
    return min(threshold, 125);
}

// Must run again when the number of online CPUs changes, since both the threshold and the possible
// drift depend on it; the hot-plug callback does this.
void refresh_zone_stat_thresholds() {
    for_each_populated_zone(z) {
        // The boot set is shared and folds at once.
        if (z->cpu_pagesets == &boot_pageset) continue;
        int t = calculate_normal_threshold(z);
        unsigned cpu;
        for_each_online_cpu(cpu) per_cpu_ptr(z->cpu_pagesets, cpu)->fold_threshold = static_cast<s8>(t);
        // The most the zone counter can be off when each CPU holds back a full threshold. For 2
        // CPUs at 20 that is 40; if low and min are only 32 pages apart, a high mark of 100 gives
        // a drift mark of 140. Zones with a wide enough gap get no mark here.
        unsigned long tolerate = num_online_cpus() * static_cast<unsigned long>(t);
        if (low_wmark_pages(z) - min_wmark_pages(z) < tolerate) z->drift_mark = high_wmark_pages(z) + tolerate;
    }
}

// Switches the thresholds of a node's zones to those given by the formula, for instance the
// tighter pressure one. Zones without a drift mark are left alone, as their watermark gap exceeds
// the possible drift. The formula's result must fit in an s8.
void set_pgdat_percpu_threshold(mem_node* node, int (*formula)(zone*)) {
    for (zone* z = node->node_zones; z < node->node_zones + MAX_NR_ZONES; ++z) {
        if (!z->drift_mark || z->cpu_pagesets == &boot_pageset) continue;
        int t = formula(z);
        unsigned cpu;
        for_each_online_cpu(cpu) per_cpu_ptr(z->cpu_pagesets, cpu)->fold_threshold = static_cast<s8>(t);
    }
}

// Folds the running CPU's differentials and returns how many items changed globally. Changes that
// cancel out across zones, such as +3 in one and -3 in another, reach the zone counters but are
// not counted in the result.
int refresh_cpu_vm_stats() {
    long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    for_each_populated_zone(z) {
        for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i) {
            // Interrupts are off just long enough to take one differential and zero it, so no
            // update is lost in between. The set is looked up anew inside this section because the
            // task may have moved to another CPU since the last item.
            unsigned long flags = arch_local_irq_save_inline();
            per_cpu_pageset* pcp = this_pcp(z);
            int v = pcp->vm_stat_diff[i];
            pcp->vm_stat_diff[i] = 0;
            arch_local_irq_restore_inline(flags);
            if (v) {
                atomic_add(v, &z->vm_stat[i]);
                // Collected across zones so that each shared global counter is touched at most
                // once per call.
                global_diff[i] += v;
            }
        }
    }
    int changes = 0;
    for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i) {
        if (global_diff[i]) {
            atomic_add(static_cast<int>(global_diff[i]), &vm_stat[i]);
            ++changes;
        }
    }
    return changes;
}

namespace {
void refresh_this_cpu_vm_stats(void*) { ignore_result(refresh_cpu_vm_stats()); }
}  // namespace

void refresh_all_cpu_vm_stats() { ignore_result(on_each_cpu(refresh_this_cpu_vm_stats, nullptr, 1)); }

// Works on another CPU's sets without any locking, so that CPU must no longer be updating them.
void cpu_vm_stats_fold(unsigned cpu) {
    for_each_populated_zone(z) drain_zonestat(z, per_cpu_ptr(z->cpu_pagesets, cpu));
}

// Reads and zeroes the differentials in separate plain steps; the caller must make sure nobody
// else updates this set meanwhile.
void drain_zonestat(zone* z, per_cpu_pageset* pcp) {
    for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i) {
        if (pcp->vm_stat_diff[i]) {
            int v = pcp->vm_stat_diff[i];
            pcp->vm_stat_diff[i] = 0;
            zone_page_state_add(v, z, static_cast<zone_stat_item>(i));
        }
    }
}

// The array must hold NR_VM_EVENT_ITEMS entries. The sums are no exact snapshot, since CPUs go on
// counting while they are read.
void all_vm_events(unsigned long* ret) {
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    // A CPU that goes down meanwhile folds its counts into another one:
    // counted from both, or from neither, without the hot-plug read lock.
    get_online_cpus();
    unsigned cpu;
    for_each_online_cpu(cpu) {
        vm_event_state* s = per_cpu_ptr(&vm_event_states, cpu);
        for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; ++i) ret[i] += s->event[i];
    }
    put_online_cpus();
}

// Moves the counts of a CPU that has stopped counting to the running one, so that totals over
// online CPUs do not drop. The two must differ: for the running CPU itself the counts would be
// doubled and then zeroed.
void vm_events_fold_cpu(unsigned cpu) {
    vm_event_state* from = per_cpu_ptr(&vm_event_states, cpu);
    for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; ++i) {
        per_cpu_ptr(&vm_event_states, smp_processor_id())->event[i] += from->event[i];
        from->event[i] = 0;
    }
}

// --- The statistics texts ------------------------------------------------

namespace {

// Appends formatted text to a fixed buffer. len is the length the full text would need, so it may
// exceed size, and a returned length of size or more tells the caller that the text was cut.
struct textbuf {
    char* buf;
    size_t size, len;
    __printf(2, 3) void add(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // With size 10 and len 8, adding 5 characters leaves room for 2: one character and the
        // terminator are stored and len becomes 13. After that room is 0, nothing more is written,
        // and the clamped pointer stays within one past the end.
        size_t room = len < size ? size - len : 0;
        len += vsnprintf(buf + min(len, size), room, fmt, ap);
        va_end(ap);
    }
};

}  // namespace

size_t vmstat_show(char* buf, size_t size) {
    textbuf t{buf, size, 0};
    for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
        t.add("%s %lu\n", vmstat_text[i], global_page_state(static_cast<zone_stat_item>(i)));
    unsigned long background, dirty;
    global_dirty_limits(&background, &dirty);
    // The dirty limit goes first to match the order in vmstat_text, though global_dirty_limits()
    // takes the background one first.
    t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS], dirty);
    t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS + 1], background);
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    // These two are shown at half their counted value, rounded down; the counters themselves stay
    // as they are, since ev is a local copy.
    ev[PGPGIN] /= 2;
    ev[PGPGOUT] /= 2;
    for (unsigned i = 0; i < NR_VM_EVENT_ITEMS; ++i)
        t.add("%s %lu\n", vmstat_text[NR_VM_ZONE_STAT_ITEMS + 2 + i], ev[i]);
    return t.len;
}

size_t buddyinfo_show(char* buf, size_t size) {
    textbuf t{buf, size, 0};
    for_each_populated_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        t.add("Node %d, zone %8s ", 0, z->name);
        // Prints the block count kept per order, with no list walk, unlike pagetypeinfo_show().
        for (unsigned o = 0; o < MAX_ORDER; ++o) t.add("%6lu ", z->free_area[o].free_blocks);
        spin_unlock_irqrestore(&z->lock, flags);
        t.add("\n");
    }
    return t.len;
}

size_t zoneinfo_show(char* buf, size_t size) {
    textbuf t{buf, size, 0};
    for_each_populated_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        t.add("Node %d, zone %8s", 0, z->name);
        t.add("\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
              "        scanned  %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu",
              zone_page_state(z, NR_FREE_PAGES), min_wmark_pages(z), low_wmark_pages(z),
              high_wmark_pages(z), zone_page_state(z, NR_PAGES_SCANNED), z->spanned_frames,
              z->present_frames, z->managed_frames);
        for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
            t.add("\n    %-12s %lu", vmstat_text[i], zone_page_state(z, static_cast<zone_stat_item>(i)));
        t.add("\n        protection: (%ld, %ld)\n  pagesets", z->lowmem_reserve[0], z->lowmem_reserve[1]);
        unsigned cpu;
        for_each_online_cpu(cpu) {
            per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
            t.add("\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
                  cpu, pcp->count, pcp->high, pcp->batch);
            t.add("\n  vm stats threshold: %d", pcp->fold_threshold);
        }
        // The flag is computed at the time of reading as the inverse of zone_reclaimable().
        t.add("\n  all_unreclaimable: %u\n  start_pfn:         %lu\n  inactive_ratio:    %u\n",
              zone_reclaimable(z) ? 0u : 1u,
              z->start_pfn, z->inactive_ratio);
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return t.len;
}

size_t pagetypeinfo_show(char* buf, size_t size) {
    textbuf t{buf, size, 0};
    t.add("Page block order: %d\n", pageblock_order);
    t.add("Pages per block:  %lu\n\n", pageblock_nr_pages);
    t.add("%-43s ", "Free pages count per migrate type at order");
    for (unsigned o = 0; o < MAX_ORDER; ++o) t.add("%6d ", o);
    t.add("\n");
    for_each_populated_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        for (unsigned mt = 0; mt < MIGRATE_TYPES; ++mt) {
            t.add("Node %4d, zone %8s, type %12s ", 0, z->name, migratetype_names[mt]);
            for (unsigned o = 0; o < MAX_ORDER; ++o) {
                unsigned long n = 0;
                list_link* pos;
                // Blocks are counted per type by walking the list, so the time spent under the
                // zone lock with interrupts off grows with the number of free blocks.
                list_for_each(pos, &z->free_area[o].block_list[mt]) ++n;
                t.add("%6lu ", n);
            }
            t.add("\n");
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    t.add("\n%-23s", "Number of blocks type ");
    for (unsigned mt = 0; mt < MIGRATE_TYPES; ++mt) t.add("%12s ", migratetype_names[mt]);
    t.add("\n");
    for_each_populated_zone(z) {
        unsigned long count[MIGRATE_TYPES] = {};
        // Visits one frame per pageblock and takes the type from it. A block whose visited frame
        // is not valid is left out of the counts.
        for (unsigned long pfn = z->start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages) {
            if (!pfn_valid(pfn)) continue;
            unsigned long mt = get_pageblock_migratetype_pfn(pfn);
            // Keeps a type value outside the table from indexing past count[].
            if (mt < MIGRATE_TYPES) count[mt]++;
        }
        t.add("Node %d, zone %8s ", 0, z->name);
        for (unsigned mt = 0; mt < MIGRATE_TYPES; ++mt) t.add("%12lu ", count[mt]);
        t.add("\n");
    }
    return t.len;
}

// ---- Periodic folding --------------------------------------------------
//
// Each CPU folds its own differentials from a work item that re-arms
// itself while there is something to fold; an idle CPU's work stops and
// the shepherd restarts it when differentials appear again.

namespace {

DEFINE_PER_CPU(delayed_work, vmstat_work);
// A set bit hands the CPU to the shepherd; a clear one means its work is armed or running, or the
// CPU is going down. One word holds all bits, so CPU numbers must stay below its width.
constinit unsigned long cpu_stat_off = 0;  // CPUs whose work is not armed; atomic bit operations
constinit delayed_work shepherd = {};

unsigned long stat_interval(int cpu) {
    return __round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval), cpu);
}

// Has to run on the CPU it was queued for, because refresh_cpu_vm_stats() folds the running CPU's
// sets. If nothing changed globally, the work is not re-armed and the bit passes the CPU back to
// the shepherd.
void vmstat_update(work_item*) {
    unsigned cpu = smp_processor_id();
    if (refresh_cpu_vm_stats())
        queue_delayed_work_on(static_cast<int>(cpu), system_wq, &this_cpu(vmstat_work),
                              stat_interval(static_cast<int>(cpu)));
    else
        set_bit(cpu, &cpu_stat_off);
}

// Looks at another CPU's differentials without a lock. A change missed here is still there at the
// shepherd's next round, so a stale read only delays the fold.
bool need_update(unsigned cpu) {
    for_each_populated_zone(z) {
        const per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
        for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; ++i)
            if (read_once(pcp->vm_stat_diff[i])) return true;
    }
    return false;
}

void vmstat_shepherd(work_item*) {
    get_online_cpus();
    unsigned cpu;
    for_each_online_cpu(cpu) {
        // The plain bit test comes first to skip the scan for CPUs whose work is armed. The atomic
        // test-and-clear comes last and claims the CPU just before queueing, so a CPU with nothing
        // to fold keeps its bit.
        if (test_bit(cpu, &cpu_stat_off) && need_update(cpu) && test_and_clear_bit(cpu, &cpu_stat_off))
            queue_delayed_work_on(static_cast<int>(cpu), system_wq, &per_cpu(vmstat_work, cpu), 0);
    }
    put_online_cpus();
    // The shepherd re-arms itself unconditionally, even when no CPU needed work; otherwise idle
    // CPUs would not be picked up again.
    queue_delayed_work(system_wq, &shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

int vmstat_cpuup_callback(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    // Masking the flag treats the hot-plug steps taken with tasks frozen like the ordinary ones.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        refresh_zone_stat_thresholds();
        // The work is not queued here; the shepherd arms it once the new CPU has differentials.
        set_bit(cpu, &cpu_stat_off);
        break;
    case CPU_DOWN_PREPARE:
        // Cancel first, then clear: a work item still finishing may set the bit in
        // vmstat_update(), and clearing it earlier would leave the bit set for a CPU going down.
        cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
        clear_bit(cpu, &cpu_stat_off);
        break;
    case CPU_DOWN_FAILED:
        // The work was cancelled in the prepare step, so the CPU is returned to the shepherd.
        set_bit(cpu, &cpu_stat_off);
        break;
    case CPU_DEAD:
        // Fewer CPUs can mean a smaller threshold: for 1 GB, going from 2 CPUs to 1 lowers it from
        // 20 to 10.
        refresh_zone_stat_thresholds();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

constinit notifier vmstat_notifier = {.notifier_call = vmstat_cpuup_callback, .next = nullptr,
                                            .priority = 0};

}  // namespace

int setup_vmstat() {
    refresh_zone_stat_thresholds();
    // Held from registering the notifier until the bits are set, so no CPU can come or go between
    // the two and be missed or flagged wrongly.
    get_online_cpus();
    register_cpu_notifier(&vmstat_notifier);
    unsigned cpu;
    // Covers possible CPUs, not just online ones, because the online callback only sets a bit and
    // relies on the work being initialised already.
    for_each_possible_cpu(cpu) INIT_DELAYED_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
    for_each_online_cpu(cpu) set_bit(cpu, &cpu_stat_off);
    put_online_cpus();
    INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
    // Queued last, when the work items and bits it relies on are ready. The first round arms the
    // CPUs that have something to fold.
    queue_delayed_work(system_wq, &shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
    return 0;
}
device_initcall(setup_vmstat);
