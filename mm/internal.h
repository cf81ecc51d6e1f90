// Declarations shared by the memory-management files only.
#pragma once

#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/vmstat.h>

// How hard an allocation may dig: which watermark, and the reserve rules.
enum alloc_mode : int {
    ALLOC_WMARK_MIN = WMARK_MIN,
    ALLOC_WMARK_LOW = WMARK_LOW,
    ALLOC_WMARK_HIGH = WMARK_HIGH,
    ALLOC_WMARK_MASK = 0x3,
    ALLOC_NO_WATERMARKS = 0x4,
    ALLOC_HARDER = 0x10,
    ALLOC_HIGH = 0x20,  // the same bit as gfp_high
    ALLOC_CPUSET = 0x40,
    ALLOC_FAIR = 0x100,
};
static_assert(static_cast<unsigned>(ALLOC_HIGH) == gfp_high);

template <typename T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))

struct alloc_context {
    zonelist* zl;
    void* nodemask;
    zone* preferred_zone;
    int classzone_idx;
    unsigned migratetype;
    int high_zoneidx;
};

// Pages reclaim scanned in a zone since frames last came back to it. The
// count is kept in the zone's own word, not in CPU differentials: a reset
// through one CPU's differential could stay unseen while the others' sum
// keeps the zone looking hopeless.
static inline void add_pages_scanned(zone* z, unsigned long n) {
    __mod_zone_page_state_fold(z, NR_PAGES_SCANNED, static_cast<long>(n));
}
static inline void reset_pages_scanned(zone* z) {
    long n = atomic_read(&z->vm_stat[NR_PAGES_SCANNED]);
    if (n > 0) __mod_zone_page_state_fold(z, NR_PAGES_SCANNED, -n);
}

static inline const char* current_comm() {
    task_struct* t = current;
    return t ? t->comm : "";
}

extern "C" {
extern int page_group_by_mobility_disabled;
void gfp_both_classes_warning();
}

// Highest usable zone index: Movable only for exactly highmem + movable.
static inline int gfp_zone(gfp_t gfp) { return ((0x400 >> (gfp & gfp_zone_mask)) & 1) ? ZONE_MOVABLE : ZONE_NORMAL; }

static inline unsigned gfpflags_to_migratetype(gfp_t gfp) {
    if (unlikely(page_group_by_mobility_disabled)) return MIGRATE_UNMOVABLE;
    if (unlikely((gfp & (gfp_movable | gfp_reclaimable)) == (gfp_movable | gfp_reclaimable))) {
        // Both together form class 3, which has no per-CPU list: serve it
        // as Movable rather than index past the lists.
        gfp_both_classes_warning();
        return MIGRATE_MOVABLE;
    }
    if (gfp & gfp_movable) return MIGRATE_MOVABLE;
    if (gfp & gfp_reclaimable) return MIGRATE_RECLAIMABLE;
    return MIGRATE_UNMOVABLE;
}

extern "C" {
extern per_cpu_pageset boot_pageset;
extern unsigned long dma_reserve;

page* get_page_from_freelist(gfp_t gfp, unsigned order, int mode, alloc_context* ac);
// The zone search and the merge, for the callers that hold the zone lock.
page* __rmqueue(zone* z, unsigned order, unsigned mt);
void __free_one_page(zone* z, page* p, unsigned long pfn, unsigned order, unsigned mt);
int rmqueue_bulk(zone* z, unsigned order, int count, list_link* list, unsigned mt, bool cold);
void free_pcppages_bulk(zone* z, int count, per_cpu_pageset* pcp);
void __free_pages_ok(page* p, unsigned order);
void drain_pages_zone(unsigned cpu, zone* z);
void free_hot_cold_page_list(list_link* list, bool cold);
unsigned long move_freepages(zone* z, page* start, page* end, unsigned mt);
unsigned long move_freepages_block(zone* z, page* p, unsigned mt);
using compound_page_dtor = void(page*);
void prep_compound_page(page* p, unsigned order);
void free_compound_page(page* p);
unsigned compound_order(const page* p);
// Reference drops: a compound page's (head or tail), and the last one of
// a single page (off its LRU list, to the per-CPU free list).
void put_compound_page(page* p);
void __put_single_page(page* p);
int zone_batchsize(zone* z);
int min_free_kbytes_for(unsigned long lowmem_kbytes);
void pageset_set_high_and_batch(zone* z, per_cpu_pageset* pcp);
// Marks the kernel as having seen a bad page (taint flag 5).
unsigned long free_all_bootmem();
unsigned long bootmem_bootmap_pages(unsigned long pages);
bool slab_is_available();
}

// A new anonymous page of a fault goes to the active list, or, in a locked
// area, straight to the unevictable list counted as locked.
struct vm_area_struct;
void lru_cache_add_active_or_unevictable(page* p, vm_area_struct* area);
