// The buddy page allocator: zone free lists with split, merge and mobility
// fallback, the per-CPU lists that serve single frames, the watermark test,
// the fast path and the checks on every frame that leaves or enters the
// free lists.
#include <asm/irqflags.h>
#include <ulvek/memcontrol.h>
#include <ulvek/bug.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/smp.h>
#include <ulvek/percpu.h>
#include <ulvek/panic.h>
#include <ulvek/writeback.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/vmstat.h>

#include "internal.h"

extern "C" {
constinit mem_node contig_page_data;
unsigned long totalram_pages;
gfp_t gfp_allowed_mask = gfp_boot_mask;
int page_group_by_mobility_disabled;
}

namespace {
constinit gfp_t saved_gfp_mask;  // 0 while the mask is not restricted
}

// While devices sleep, an allocation must not wait for I/O to them.
void pm_restrict_gfp_mask() {
    WARN_ON_AT(!mutex_is_locked(&pm_mutex), "mm/page_alloc", 150);
    WARN_ON_AT(saved_gfp_mask, "mm/page_alloc", 151);
    saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(gfp_may_io | gfp_may_fs);
}

void pm_restore_gfp_mask() {
    WARN_ON_AT(!mutex_is_locked(&pm_mutex), "mm/page_alloc", 141);
    if (!saved_gfp_mask) return;
    gfp_allowed_mask = saved_gfp_mask;
    saved_gfp_mask = 0;
}

bool pm_suspended_storage() {
    return (gfp_allowed_mask & (gfp_may_io | gfp_may_fs)) != (gfp_may_io | gfp_may_fs);
}

const char* const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char* const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable",
                                                      "Reserve"};

// Every zone uses this set until the per-CPU allocator can give it its own:
// a high of 0 sends each freed frame straight to the zone lists.
DEFINE_PER_CPU_FIRST_CHUNK(per_cpu_pageset, boot_pageset);

namespace {

// The classes an allocation may steal from, in order; Reserve ends a row.
constexpr unsigned fallbacks[MIGRATE_TYPES][MIGRATE_TYPES - 1] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

constexpr unsigned long kBuddyIndexMask = (1UL << MAX_ORDER) - 1;

inline void set_page_order(page* p, unsigned order) {
    p->private_ = order;
    atomic_set(&p->_mapcount, buddy_marker);
}

inline void rmv_page_order(page* p) {
    atomic_set(&p->_mapcount, -1);
    p->private_ = 0;
}

// A free block head of this order in the same zone.
inline bool page_is_buddy(const page* p, const page* buddy, unsigned order) {
    return PageBuddy(buddy) && page_order(buddy) == order && page_zonenum(buddy) == page_zonenum(p);
}

inline bool zone_spans_pfn(const zone* z, unsigned long pfn) {
    return pfn >= z->start_pfn && pfn < zone_end_pfn(z);
}

// The page-block flag word and the position of a block's four bits in it:
// block k of the word owns bits 31-4k down to 28-4k, its bit 0 the highest.
inline unsigned long* pageblock_word(unsigned long pfn, unsigned* top) {
    section_record* ms = __pfn_to_section(pfn);
    unsigned block = (pfn & (PAGES_PER_SECTION - 1)) >> pageblock_order;
    *top = 31 - 4 * (block & 7);
    return &ms->pageblock_flags[block >> 3];
}

}  // namespace

// The field of the block's bits that ends at end_bit, `mask` wide.
unsigned long get_pfnblock_flags_mask(const page*, unsigned long pfn, unsigned long end_bit, unsigned long mask) {
    unsigned top;
    unsigned long* w = pageblock_word(pfn, &top);
    return (read_once(*w) >> (top - end_bit)) & mask;
}

// Neighbouring blocks share the word: replace only this field, by
// compare-and-swap, so that concurrent updates never lose each other.
void set_pfnblock_flags_mask(page*, unsigned long flags, unsigned long pfn, unsigned long end_bit, unsigned long mask) {
    unsigned top;
    unsigned long* w = pageblock_word(pfn, &top);
    unsigned shift = top - static_cast<unsigned>(end_bit);
    mask <<= shift;
    flags = (flags << shift) & mask;
    unsigned long old = read_once(*w);
    for (;;) {
        unsigned long prev = cmpxchg(w, old, (old & ~mask) | flags);
        if (prev == old) break;
        old = prev;
    }
}

unsigned long get_pageblock_migratetype_pfn(unsigned long pfn) {
    return get_pfnblock_flags_mask(nullptr, pfn, PB_migrate_end, MIGRATETYPE_MASK);
}

static inline unsigned get_pageblock_migratetype(const page* p) {
    return static_cast<unsigned>(get_pageblock_migratetype_pfn(page_to_pfn(p)));
}

void set_pageblock_migratetype(page* p, unsigned mt) {
    if (page_group_by_mobility_disabled && mt < MIGRATE_PCPTYPES) mt = MIGRATE_UNMOVABLE;
    set_pfnblock_flags_mask(p, mt, page_to_pfn(p), PB_migrate_end, MIGRATETYPE_MASK);
}

// --- Bad frames ---------------------------------------------------------

namespace {

struct {
    unsigned long resume;  // end of the current window
    unsigned long nr_shown;
    unsigned long nr_unshown;
} bad_page_rs;

void bad_page(page* p, const char* reason, unsigned long bad_flags) {
    constexpr unsigned long kWindow = 60 * HZ;
    constexpr unsigned long kBurst = 60;
    if (bad_page_rs.nr_shown == kBurst) {
        if (time_before(jiffies, bad_page_rs.resume)) {
            bad_page_rs.nr_unshown++;
            goto out;
        }
        if (bad_page_rs.nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", bad_page_rs.nr_unshown);
            bad_page_rs.nr_unshown = 0;
        }
        bad_page_rs.nr_shown = 0;
    }
    if (bad_page_rs.nr_shown++ == 0) bad_page_rs.resume = jiffies + kWindow;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
    dump_page_badflags(p, reason, bad_flags);
    print_modules();
    dump_stack();
out:
    // Whatever the report said, the frame must not look free again.
    atomic_set(&p->_mapcount, -1);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// A frame's fault, the later tests overriding the earlier ones; null when good.
inline const char* frame_fault(const page* p, unsigned long check, unsigned long* bad_flags,
                               const char* flags_reason) {
    const char* reason = nullptr;
    if (unlikely(atomic_read(&p->_mapcount) != -1)) reason = "nonzero mapcount";
    if (unlikely(p->mapping)) reason = "non-NULL mapping";
    // The frame's own count: a tail being freed is checked like any frame.
    if (unlikely(atomic_read(&p->_count) != 0)) reason = "nonzero _count";
    if (unlikely(p->flags & check)) {
        reason = flags_reason;
        *bad_flags = check;
    }
    if (unlikely(p->mem_cgroup)) reason = "page still charged to cgroup";
    return reason;
}

inline bool free_pages_check(page* p) {
    unsigned long bad_flags = 0;
    const char* reason = frame_fault(p, page_check_at_free, &bad_flags, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set");
    if (unlikely(reason)) {
        bad_page(p, reason, bad_flags);
        return false;
    }
    p->flags &= ~page_state_mask;
    return true;
}

// False when the block must be abandoned.
bool free_pages_prepare(page* p, unsigned order) {
    if (reinterpret_cast<unsigned long>(p->mapping) & 1) p->mapping = nullptr;
    bool bad = false;
    for (unsigned long i = 0; i < (1UL << order); ++i) {
        page* q = p + i;
        if (i && PageTail(q)) {
            // Tails carry no state of their own; undo the compound layout.
            q->private_ = 0;
            if (i == 1) INIT_LIST_HEAD(&q->lru);
        }
        bad |= !free_pages_check(q);
    }
    return !bad;
}

inline bool prep_check_new_page(page* p) {
    unsigned long bad_flags = 0;
    const char* reason = frame_fault(p, page_check_at_prep, &bad_flags, "PAGE_FLAGS_CHECK_AT_PREP flag set");
    if (unlikely(reason)) {
        bad_page(p, reason, bad_flags);
        return false;
    }
    return true;
}

}  // namespace

void prep_compound_page(page* p, unsigned order) {
    unsigned long n = 1UL << order;
    page* first_tail = p + 1;
    first_tail->lru.next = reinterpret_cast<list_link*>(&free_compound_page);
    first_tail->lru.prev = reinterpret_cast<list_link*>(static_cast<unsigned long>(order));
    SetPageFlag(p, PG_compound);
    for (unsigned long i = 1; i < n; ++i) {
        page* q = p + i;
        atomic_set(&q->_count, 0);
        q->private_ = reinterpret_cast<unsigned long>(p);
        q->flags |= (1UL << PG_compound) | (1UL << PG_reclaim);
    }
}

unsigned compound_order(const page* p) {
    if (!PageCompound(p)) return 0;
    return static_cast<unsigned>(reinterpret_cast<unsigned long>(p[1].lru.prev));
}

void free_compound_page(page* p) { __free_pages_ok(p, compound_order(p)); }

// False when a frame of the block was bad: the caller takes another.
static inline bool prep_new_page(page* p, unsigned order, gfp_t gfp, int mode) {
    if (likely(order == 0)) {
        if (unlikely(!prep_check_new_page(p))) return false;
    } else {
        for (unsigned long i = 0; i < (1UL << order); ++i)
            if (unlikely(!prep_check_new_page(p + i))) return false;
    }
    p->private_ = 0;
    atomic_set(&p->_count, 1);
    if (gfp & gfp_zero) {
        for (unsigned long i = 0; i < (1UL << order); ++i) {
            preempt_disable();
            memset(page_address(p + i), 0, PAGE_SIZE);
            preempt_enable();
        }
    }
    if ((gfp & gfp_compound) && order) prep_compound_page(p, order);
    p->index = (mode & ALLOC_NO_WATERMARKS) ? 1 : 0;
    return true;
}

// --- Zone free lists ----------------------------------------------------

namespace {

// A one-time warning reported at the place the rule is documented, not at
// the line of this file that checks it.
[[gnu::cold]] void warn_once_at(bool* warned, const char* file, int line) {
    if (*warned) return;
    *warned = true;
    warn_slowpath_null(file, line);
}

// Splits a block of order `high` down to `low`, freeing the upper halves.
inline void expand(page* p, unsigned low, unsigned high, buddy_free_area* area, unsigned mt) {
    unsigned long size = 1UL << high;
    while (high > low) {
        area--;
        high--;
        size >>= 1;
        list_add(&p[size].lru, &area->block_list[mt]);
        area->free_blocks++;
        set_page_order(&p[size], high);
    }
}

page* rmqueue_smallest(zone* z, unsigned order, unsigned mt) {
    for (unsigned o = order; o < MAX_ORDER; ++o) {
        buddy_free_area* area = &z->free_area[o];
        if (list_empty(&area->block_list[mt])) continue;
        page* p = list_first_entry(&area->block_list[mt], page, lru);
        list_del(&p->lru);
        rmv_page_order(p);
        area->free_blocks--;
        expand(p, order, o, area, mt);
        p->index = mt;
        return p;
    }
    return nullptr;
}

void change_pageblock_range(page* p, unsigned order, unsigned mt) {
    unsigned long blocks = max(1UL, (1UL << order) >> pageblock_order);
    for (unsigned long i = 0; i < blocks; ++i) set_pageblock_migratetype(p + (i << pageblock_order), mt);
}

page* rmqueue_fallback(zone* z, unsigned order, unsigned start_mt) {
    for (int o = MAX_ORDER - 1; o >= static_cast<int>(order); --o) {
        for (unsigned i = 0; i < MIGRATE_TYPES - 1; ++i) {
            unsigned mt = fallbacks[start_mt][i];
            if (mt == MIGRATE_RESERVE) break;
            buddy_free_area* area = &z->free_area[o];
            if (list_empty(&area->block_list[mt])) continue;
            page* p = list_first_entry(&area->block_list[mt], page, lru);
            area->free_blocks--;
            if (static_cast<unsigned>(o) >= pageblock_order) {
                change_pageblock_range(p, o, start_mt);
            } else if (static_cast<unsigned>(o) >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
                       start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled) {
                unsigned long moved = move_freepages_block(z, p, start_mt);
                if (moved >= (1UL << (pageblock_order - 1)) || page_group_by_mobility_disabled)
                    set_pageblock_migratetype(p, start_mt);
            }
            list_del(&p->lru);
            rmv_page_order(p);
            expand(p, order, o, area, start_mt);
            p->index = start_mt;
            return p;
        }
    }
    return nullptr;
}

}  // namespace

// Caller holds the zone lock.
page* __rmqueue(zone* z, unsigned order, unsigned mt) {
    page* p = rmqueue_smallest(z, order, mt);
    if (unlikely(!p) && mt != MIGRATE_RESERVE) {
        p = rmqueue_fallback(z, order, mt);
        if (!p) p = rmqueue_smallest(z, order, MIGRATE_RESERVE);
    }
    return p;
}

// Caller holds the zone lock.
void __free_one_page(zone* z, page* p, unsigned long pfn, unsigned order, unsigned mt) {
    unsigned long page_idx = pfn & kBuddyIndexMask;
    unsigned long buddy_idx = 0;
    while (order < MAX_ORDER - 1) {
        buddy_idx = page_idx ^ (1UL << order);
        page* buddy = p + (buddy_idx - page_idx);
        if (!page_is_buddy(p, buddy, order)) break;
        list_del(&buddy->lru);
        z->free_area[order].free_blocks--;
        rmv_page_order(buddy);
        unsigned long combined = buddy_idx & page_idx;
        p = p + (combined - page_idx);
        page_idx = combined;
        order++;
    }
    set_page_order(p, order);
    // A block whose next-order buddy is free goes to the tail: it is
    // likely to merge soon, so it should be handed out last.
    if (order < MAX_ORDER - 2) {
        unsigned long combined = (page_idx ^ (1UL << order)) & page_idx;
        page* higher = p + (combined - page_idx);
        unsigned long hb_idx = combined ^ (1UL << (order + 1));
        page* higher_buddy = higher + (hb_idx - combined);
        if (page_is_buddy(higher, higher_buddy, order + 1)) {
            list_add_tail(&p->lru, &z->free_area[order].block_list[mt]);
            z->free_area[order].free_blocks++;
            return;
        }
    }
    list_add(&p->lru, &z->free_area[order].block_list[mt]);
    z->free_area[order].free_blocks++;
}

unsigned long move_freepages(zone* z, page* start, page* end, unsigned mt) {
    unsigned long moved = 0;
    for (page* p = start; p <= end;) {
        if (!PageBuddy(p)) {
            ++p;
            continue;
        }
        unsigned order = static_cast<unsigned>(page_order(p));
        list_move(&p->lru, &z->free_area[order].block_list[mt]);
        p->index = mt;
        p += 1UL << order;
        moved += 1UL << order;
    }
    return moved;
}

unsigned long move_freepages_block(zone* z, page* p, unsigned mt) {
    unsigned long start_pfn = page_to_pfn(p) & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    page* start = pfn_to_page(start_pfn);
    if (!zone_spans_pfn(z, start_pfn)) start = p;
    if (!zone_spans_pfn(z, end_pfn)) return 0;
    return move_freepages(z, start, pfn_to_page(end_pfn), mt);
}

// Frees n frames from the per-CPU lists, taking turns between the lists.
// Interrupts are off.
[[gnu::noinline]] void free_pcppages_bulk(zone* z, int count, per_cpu_pageset* pcp) {
    unsigned mt = 0;
    int batch_free = 0;
    int to_free = count;
    spin_lock(&z->lock);
    reset_pages_scanned(z);
    while (to_free) {
        list_link* list;
        do {
            batch_free++;
            if (++mt == MIGRATE_PCPTYPES) mt = 0;
            list = &pcp->lists[mt];
        } while (list_empty(list));
        if (batch_free == MIGRATE_PCPTYPES) batch_free = to_free;
        do {
            page* p = list_last_entry(list, page, lru);
            list_del(&p->lru);
            __free_one_page(z, p, page_to_pfn(p), 0, static_cast<unsigned>(p->index));
        } while (--to_free && --batch_free && !list_empty(list));
    }
    __mod_zone_page_state(z, NR_FREE_PAGES, count);
    spin_unlock(&z->lock);
}

void __free_pages_ok(page* p, unsigned order) {
    if (!free_pages_prepare(p, order)) return;
    unsigned long pfn = page_to_pfn(p);
    unsigned mt = get_pageblock_migratetype(p);
    zone* z = page_zone(p);
    unsigned long flags;
    local_irq_save(flags);
    __count_vm_events(PGFREE, 1UL << order);
    p->index = mt;
    spin_lock(&z->lock);  // guards: the zone's free lists
    reset_pages_scanned(z);
    __mod_zone_page_state(z, NR_FREE_PAGES, 1L << order);
    __free_one_page(z, p, pfn, order, mt);
    spin_unlock(&z->lock);
    local_irq_restore(flags);
}

void free_hot_cold_page(page* p, bool cold) {
    if (reinterpret_cast<unsigned long>(p->mapping) & 1) p->mapping = nullptr;
    if (unlikely(!free_pages_check(p))) return;
    // The page's section gives both its frame number and its block's class.
    section_record* ms = &mem_section[p->flags >> SECTION_SHIFT_IN_FLAGS];
    unsigned long idx = static_cast<unsigned long>(p - reinterpret_cast<page*>(ms->section_mem_map & SECTION_MAP_MASK)) &
                        (PAGES_PER_SECTION - 1);
    unsigned block = idx >> pageblock_order;
    unsigned mt = (read_once(ms->pageblock_flags[block >> 3]) >> (29 - 4 * (block & 7))) & 7;
    p->index = mt;
    zone* z = page_zone(p);
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    per_cpu_ptr(&vm_event_states, cpu)->event[PGFREE]++;
    // Reserve frames ride on the Movable list but keep their class.
    unsigned list = mt < MIGRATE_PCPTYPES ? mt : MIGRATE_MOVABLE;
    per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
    if (!cold)
        list_add(&p->lru, &pcp->lists[list]);
    else
        list_add_tail(&p->lru, &pcp->lists[list]);
    pcp->count++;
    if (unlikely(pcp->count >= pcp->high)) {
        int batch = read_once(pcp->batch);
        free_pcppages_bulk(z, batch, pcp);
        pcp->count -= batch;
    }
    local_irq_restore(flags);
}

void free_hot_cold_page_list(list_link* list, bool cold) {
    for (page* p : list_entries_safe<&page::lru>(list)) free_hot_cold_page(p, cold);
}

void __free_pages(page* p, unsigned order) {
    if (put_page_testzero(p)) {
        if (order == 0)
            free_hot_cold_page(p, false);
        else
            __free_pages_ok(p, order);
    }
}

void free_pages(unsigned long addr, unsigned order) {
    if (addr) __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

page* alloc_kmem_pages(gfp_t gfp, unsigned order) { return alloc_pages(gfp, order); }
void __free_kmem_pages(page* p, unsigned order) { __free_pages(p, order); }
void free_kmem_pages(unsigned long addr, unsigned order) { free_pages(addr, order); }

void split_page(page* p, unsigned order) {
    // A compound page's tails belong to its head: handing them out one by
    // one would free frames the head still frees with the whole block.
    if (WARN_ON_ONCE(PageCompound(p))) return;
    for (unsigned long i = 1; i < (1UL << order); ++i) atomic_set(&p[i]._count, 1);
}

namespace {

void* make_alloc_exact(unsigned long addr, unsigned order, size_t size) {
    if (!addr) return nullptr;
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + ALIGN_UP(size, PAGE_SIZE);
    split_page(virt_to_page(reinterpret_cast<void*>(addr)), order);
    for (; used < alloc_end; used += PAGE_SIZE) free_page(used);
    return reinterpret_cast<void*>(addr);
}

}  // namespace

void* alloc_pages_exact(size_t size, gfp_t gfp) {
    unsigned order = get_order(size);
    return make_alloc_exact(__get_free_pages(gfp & ~gfp_compound, order), order, size);
}

void free_pages_exact(void* virt, size_t size) {
    unsigned long addr = reinterpret_cast<unsigned long>(virt);
    unsigned long end = addr + ALIGN_UP(size, PAGE_SIZE);
    for (; addr < end; addr += PAGE_SIZE) free_page(addr);
}

// --- Draining -----------------------------------------------------------

void drain_pages_zone(unsigned cpu, zone* z) {
    unsigned long flags;
    local_irq_save(flags);
    per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
    if (pcp->count) {
        free_pcppages_bulk(z, pcp->count, pcp);
        pcp->count = 0;
    }
    local_irq_restore(flags);
}

void drain_local_pages(zone* z) {
    unsigned cpu = smp_processor_id();
    if (z) {
        drain_pages_zone(cpu, z);
        return;
    }
    for_each_populated_zone(zz) drain_pages_zone(cpu, zz);
}

// Every CPU that holds frames in its lists drains them itself, by a
// cross-CPU call that the caller waits for.
void drain_all_pages(zone* z) {
    static cpumask cpus_with_pcps;  // static: this path must not allocate
    cpumask_clear(&cpus_with_pcps);
    unsigned cpu;
    for_each_online_cpu(cpu) {
        bool has = false;
        for_each_populated_zone(zz) {
            if (z && zz != z) continue;
            if (per_cpu_ptr(zz->cpu_pagesets, cpu)->count) has = true;
        }
        if (has) cpumask_set_cpu(cpu, &cpus_with_pcps);
    }
    on_each_cpu_mask(&cpus_with_pcps, [](void* zz) { drain_local_pages(static_cast<zone*>(zz)); }, z, true);
}

// --- Watermarks and the fast path --------------------------------------

[[gnu::always_inline]] static inline bool __zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone, int mode,
                                long free_pages) {
    long min = static_cast<long>(mark);
    free_pages -= (1L << order) - 1;
    if (mode & ALLOC_HIGH) min -= min / 2;
    if (mode & ALLOC_HARDER) min -= min / 4;
    if (free_pages <= min + z->lowmem_reserve[classzone]) return false;
    for (unsigned o = 0; o < order; ++o) {
        free_pages -= static_cast<long>(z->free_area[o].free_blocks << o);
        min >>= 1;
        if (free_pages <= min) return false;
    }
    return true;
}

bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone, int mode) {
    return __zone_watermark_ok(z, order, mark, classzone, mode, zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int classzone, int mode) {
    long free_pages = zone_page_state(z, NR_FREE_PAGES);
    if (z->drift_mark && static_cast<unsigned long>(free_pages) < z->drift_mark)
        free_pages = zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, classzone, mode, free_pages);
}

namespace {

// What every allocation leaves in the zone's and this CPU's counters;
// interrupts are off.
inline void account_alloc(zone* z, per_cpu_pageset* pcp, unsigned cpu, unsigned order, unsigned zidx) {
    long x = pcp->vm_stat_diff[NR_ALLOC_BATCH] - (1L << order);
    long t = pcp->fold_threshold;
    if (unlikely(x > t || x < -t)) {
        __mod_zone_page_state_fold(z, NR_ALLOC_BATCH, x);
        x = 0;
    }
    pcp->vm_stat_diff[NR_ALLOC_BATCH] = static_cast<s8>(x);
    if (unlikely(atomic_read(&z->vm_stat[NR_ALLOC_BATCH]) <= 0) && !test_bit(ZONE_FAIR_DEPLETED, &z->flags))
        set_bit(ZONE_FAIR_DEPLETED, &z->flags);
    per_cpu_ptr(&vm_event_states, cpu)->event[PGALLOC_NORMAL + zidx] += 1UL << order;
}

// A block of order 1 or more, straight from the zone's free lists.
[[gnu::noinline]] page* rmqueue_block(zone* z, unsigned order, gfp_t gfp, unsigned mt, unsigned zidx) {
    if (unlikely((gfp & gfp_no_fail) && order > 1)) {
        static bool warned;
        warn_once_at(&warned, "mm/page_alloc", 1690);
    }
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);  // guards: the zone's free lists
    page* p = __rmqueue(z, order, mt);
    if (p) __mod_zone_page_state(z, NR_FREE_PAGES, -(1L << order));
    spin_unlock(&z->lock);
    if (p) {
        unsigned cpu = smp_processor_id();
        account_alloc(z, per_cpu_ptr(z->cpu_pagesets, cpu), cpu, order, zidx);
    }
    local_irq_restore(flags);
    return p;
}

// Takes 2^order frames from the zone, or none. Single frames come from this
// CPU's list, refilled in one batch when it runs empty.
inline page* buffered_rmqueue(zone* z, unsigned order, gfp_t gfp, unsigned mt, unsigned zidx) {
    if (unlikely(order)) return rmqueue_block(z, order, gfp, mt, zidx);
    const bool cold = gfp & gfp_cold;
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = smp_processor_id();
    per_cpu_pageset* pcp = per_cpu_ptr(z->cpu_pagesets, cpu);
    list_link* list = &pcp->lists[mt];
    if (unlikely(list_empty(list))) {
        pcp->count += rmqueue_bulk(z, 0, pcp->batch, list, mt, cold);
        if (unlikely(list_empty(list))) {
            local_irq_restore(flags);
            return nullptr;
        }
    }
    page* p = cold ? list_last_entry(list, page, lru) : list_first_entry(list, page, lru);
    list_del(&p->lru);
    pcp->count--;
    account_alloc(z, pcp, cpu, 0, zidx);
    local_irq_restore(flags);
    return p;
}

[[gnu::noinline, gnu::cold]] void reset_alloc_batches(zone* preferred) {
    zone* z = preferred->node->node_zones;
    do {
        mod_zone_page_state(z, NR_ALLOC_BATCH,
                            static_cast<long>(high_wmark_pages(z) - low_wmark_pages(z)) -
                                atomic_read(&z->vm_stat[NR_ALLOC_BATCH]));
        clear_bit(ZONE_FAIR_DEPLETED, &z->flags);
    } while (z++ != preferred);
}

}  // namespace

// Fills a per-CPU list with up to `count` frames, chained in the order
// taken so that devices see neighbouring frames. Returns how many.
[[gnu::noinline]] int rmqueue_bulk(zone* z, unsigned order, int count, list_link* list, unsigned mt, bool cold) {
    spin_lock(&z->lock);  // guards: the zone's free lists; interrupts are off
    int i = 0;
    for (; i < count; ++i) {
        page* p = __rmqueue(z, order, mt);
        if (unlikely(!p)) break;
        if (!cold)
            list_add(&p->lru, list);
        else
            list_add_tail(&p->lru, list);
        list = &p->lru;
    }
    __mod_zone_page_state(z, NR_FREE_PAGES, -(static_cast<long>(i) << order));
    spin_unlock(&z->lock);
    return i;
}

page* get_page_from_freelist(gfp_t gfp, unsigned order, int mode, alloc_context* ac) {
    bool zonelist_rescan;
zonelist_scan:
    zonelist_rescan = false;
    // A page about to be dirtied goes to a zone under its dirty share, so
    // dirty pages spread over the zones instead of filling one; the retry
    // at the min watermark takes any zone.
    const bool consider_zone_dirty = (mode & ALLOC_WMARK_MASK) == ALLOC_WMARK_LOW && (gfp & gfp_write);
    unsigned nr_fair_skipped = 0;
    for (zoneref* zr = ac->zl->refs; zr->z; ++zr) {
        if (zr->zone_idx > ac->high_zoneidx) continue;
        zone* z = zr->z;
        if ((mode & ALLOC_FAIR) && test_bit(ZONE_FAIR_DEPLETED, &z->flags)) {
            nr_fair_skipped++;
            continue;
        }
        if (consider_zone_dirty && !zone_dirty_ok(z)) continue;
        unsigned long mark = z->wmarks[mode & ALLOC_WMARK_MASK];
        if (!(mode & ALLOC_NO_WATERMARKS) &&
            !__zone_watermark_ok(z, order, mark, ac->classzone_idx, mode, zone_page_state(z, NR_FREE_PAGES)))
            continue;
        for (;;) {
            page* p = buffered_rmqueue(z, order, gfp, ac->migratetype, static_cast<unsigned>(zr->zone_idx));
            if (!p) break;
            if (prep_new_page(p, order, gfp, mode)) return p;
        }
    }
    if ((mode & ALLOC_FAIR) && nr_fair_skipped) {
        mode &= ~ALLOC_FAIR;
        reset_alloc_batches(ac->preferred_zone);
        mode = ALLOC_WMARK_LOW | ALLOC_CPUSET;
        zonelist_rescan = true;
    }
    if (zonelist_rescan) goto zonelist_scan;
    return nullptr;
}

// Reported where the class is formed from the flags, the allocation-flags
// header's line, whichever caller reaches it first.
void gfp_both_classes_warning() {
    static bool warned;
    warn_once_at(&warned, "include/ulvek/gfp", 158);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned order) {
    page* p = alloc_pages(gfp, order);
    return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | gfp_zero, 0); }

// --- Counts -------------------------------------------------------------

static unsigned long nr_free_zone_pages(int offset) {
    unsigned long sum = 0;
    for (zoneref* zr = contig_page_data.node_zonelists[0].refs; zr->z; ++zr) {
        if (zr->zone_idx > offset) continue;
        zone* z = zr->z;
        unsigned long size = z->managed_frames, high = high_wmark_pages(z);
        if (size > high) sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }
unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(ZONE_MOVABLE); }

static DEFINE_SPINLOCK(managed_page_count_lock);

void adjust_managed_page_count(page* p, long count) {
    spin_guard g(&managed_page_count_lock);  // guards: managed_frames, totalram_pages
    page_zone(p)->managed_frames += count;
    totalram_pages += count;
}

unsigned long free_reserved_area(void* start, void* end, int poison, const char* s) {
    unsigned long pos = ALIGN_UP(reinterpret_cast<unsigned long>(start), PAGE_SIZE);
    unsigned long last = ALIGN_DOWN(reinterpret_cast<unsigned long>(end), PAGE_SIZE);
    unsigned long pages = 0;
    for (; pos < last; pos += PAGE_SIZE, ++pages) {
        void* v = reinterpret_cast<void*>(pos);
        if (poison >= 0 && poison <= 0xFF) memset(v, poison, PAGE_SIZE);
        page* p = virt_to_page(v);
        ClearPageFlag(p, PG_reserved);
        atomic_set(&p->_count, 1);
        __free_pages(p, 0);
        adjust_managed_page_count(p, 1);
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK (%p - %p)\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)), start, end);
    return pages;
}

// --- Descriptor dump ----------------------------------------------------

namespace {

// The named state bits, 0 to 20 (the architecture's bit 21 and the bits
// above it have no name in the report).
constexpr const char* pageflag_names[] = {
    "locked", "error", "referenced", "uptodate", "dirty", "lru", "active", "slab",
    "owner_priv_1", "arch_1", "reserved", "private", "private_2", "writeback", "compound",
    "swapcache", "mappedtodisk", "reclaim", "swapbacked", "unevictable", "mlocked"};
constexpr unsigned NR_NAMED_PAGEFLAGS = sizeof(pageflag_names) / sizeof(pageflag_names[0]);
static_assert(NR_NAMED_PAGEFLAGS == PG_mlocked + 1);

// The flags line: the whole word, then the names of the state bits that
// `shown` selects, and whatever such bits have no name.
void dump_flag_names(const char* level, unsigned long flags, unsigned long shown) {
    printk("%sflags: %#lx(", level, flags);
    // Bits 0 to 21: the one past the names shows as a number.
    unsigned long rest = flags & ((1UL << (NR_NAMED_PAGEFLAGS + 1)) - 1) & shown;
    const char* delim = "";
    for (unsigned i = 0; i < NR_NAMED_PAGEFLAGS && rest; ++i) {
        if (!(rest & (1UL << i))) continue;
        rest &= ~(1UL << i);
        pr_cont("%s%s", delim, pageflag_names[i]);
        delim = "|";
    }
    if (rest) pr_cont("%s%#lx", delim, rest);
    pr_cont(")\n");
}

}  // namespace

void dump_page_badflags(page* p, const char* reason, unsigned long bad_flags) {
    printk(KERN_EMERG "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", p, atomic_read(&p->_count),
           atomic_read(&p->_mapcount) + 1, p->mapping, p->index);
    dump_flag_names(KERN_EMERG, p->flags, ~0UL);
    if (reason) printk(KERN_ALERT "page dumped because: %s\n", reason);
    if (p->flags & bad_flags) {
        printk(KERN_ALERT "bad because of flags:\n");
        dump_flag_names(KERN_ALERT, p->flags & bad_flags, ~0UL);
    }
    if (p->mem_cgroup) printk(KERN_ALERT "page->mem_cgroup:%p\n", p->mem_cgroup);
}

void dump_page(page* p, const char* reason) { dump_page_badflags(p, reason, 0); }
