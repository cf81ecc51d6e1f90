// Page descriptors, the memory node, its two zones, the buddy free lists
// and the per-CPU page lists.
#pragma once

#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/gfp.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

constexpr unsigned MAX_ORDER = 11;  // orders 0..10
constexpr unsigned pageblock_order = 10;
constexpr unsigned long pageblock_nr_pages = 1UL << pageblock_order;

// One descriptor per 4 KiB frame.
struct page {
    unsigned long flags;  // state bits 0-20, zone bit 24, section bits 25-31
    void* mapping;
    unsigned long index;  // free: the list's migratetype; allocated: reserve flag in the low byte
    atomic_t _mapcount;   // mappings - 1; buddy_marker on a free block head
    atomic_t _count;
    list_link lru;
    unsigned long private_;  // free head: order; compound tail: head page
    void* mem_cgroup;
};

enum pageflags : unsigned {
    PG_locked, PG_error, PG_referenced, PG_uptodate, PG_dirty, PG_lru, PG_active, PG_slab,
    PG_owner_priv_1, PG_arch_1, PG_reserved, PG_private, PG_private_2, PG_writeback,
    PG_compound, PG_swapcache, PG_mappedtodisk, PG_reclaim, PG_swapbacked, PG_unevictable,
    PG_mlocked, PG_icache_clean, NR_PAGEFLAGS
};
constexpr unsigned long page_state_mask = (1UL << NR_PAGEFLAGS) - 1;   // 0x3FFFFF
constexpr unsigned long page_check_at_free = 0x18BCE1;
constexpr unsigned long page_check_at_prep = page_state_mask;
constexpr unsigned ZONE_BIT = 24;
constexpr unsigned SECTION_SHIFT_IN_FLAGS = 25;
constexpr int buddy_marker = -128;

static inline bool PageFlag(const page* p, unsigned bit) { return (p->flags >> bit) & 1; }
static inline void SetPageFlag(page* p, unsigned bit) { set_bit(bit, &p->flags); }
static inline void ClearPageFlag(page* p, unsigned bit) { clear_bit(bit, &p->flags); }
// Private data of the owner: buffers (private) or a mark such as the local
// cache's (private_2); either makes the page cache ask the owner before
// the page leaves.
static inline bool page_has_private(const page* p) {
    return p->flags & ((1UL << PG_private) | (1UL << PG_private_2));
}
static inline bool PageReserved(const page* p) { return PageFlag(p, PG_reserved); }
static inline bool PageSlab(const page* p) { return PageFlag(p, PG_slab); }
static inline bool PageCompound(const page* p) { return PageFlag(p, PG_compound); }
static inline bool PageTail(const page* p) { return PageCompound(p) && PageFlag(p, PG_reclaim); }
static inline bool PageHead(const page* p) { return PageCompound(p) && !PageFlag(p, PG_reclaim); }
static inline bool PageBuddy(const page* p) { return atomic_read(&p->_mapcount) == buddy_marker; }
static inline unsigned page_zonenum(const page* p) { return (p->flags >> ZONE_BIT) & 1; }
static inline page* compound_head(page* p) {
    return PageTail(p) ? reinterpret_cast<page*>(p->private_) : p;
}
static inline const page* compound_head(const page* p) {
    return PageTail(p) ? reinterpret_cast<const page*>(p->private_) : p;
}
// The references of a compound page are counted on its head, whichever
// of its frames is asked about.
static inline int page_count(const page* p) { return atomic_read(&compound_head(p)->_count); }

enum migratetype : unsigned {
    MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_TYPES
};
constexpr unsigned MIGRATE_PCPTYPES = 3;

enum zone_type : unsigned { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };

// Zone counters, indexed as the statistics files list them.
enum zone_stat_item : unsigned {
    NR_FREE_PAGES, NR_ALLOC_BATCH, NR_INACTIVE_ANON, NR_ACTIVE_ANON, NR_INACTIVE_FILE,
    NR_ACTIVE_FILE, NR_UNEVICTABLE, NR_MLOCK, NR_ANON_PAGES, NR_FILE_MAPPED, NR_FILE_PAGES,
    NR_FILE_DIRTY, NR_WRITEBACK, NR_SLAB_RECLAIMABLE, NR_SLAB_UNRECLAIMABLE, NR_PAGETABLE,
    NR_KERNEL_STACK, NR_UNSTABLE_NFS, NR_BOUNCE, NR_VMSCAN_WRITE, NR_VMSCAN_IMMEDIATE,
    NR_WRITEBACK_TEMP, NR_ISOLATED_ANON, NR_ISOLATED_FILE, NR_SHMEM, NR_DIRTIED, NR_WRITTEN,
    NR_PAGES_SCANNED, WORKINGSET_REFAULT, WORKINGSET_ACTIVATE, WORKINGSET_NODERECLAIM,
    NR_ANON_TRANSPARENT_HUGEPAGES, NR_FREE_CMA_PAGES, NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_PAGES_SCANNED == 27 && NR_VM_ZONE_STAT_ITEMS == 33);

enum wmark : unsigned { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct buddy_free_area {
    list_link block_list[MIGRATE_TYPES];
    unsigned long free_blocks;
};

struct per_cpu_pageset {
    int count;
    int high;
    int batch;
    list_link lists[MIGRATE_PCPTYPES];
    s8 fold_threshold;
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct mem_node;
struct waitqueue_head;

// Zone flag bits.
enum : unsigned { ZONE_OOM_LOCKED = 1, ZONE_CONGESTED = 2, ZONE_DIRTY = 3, ZONE_WRITEBACK = 4,
                  ZONE_FAIR_DEPLETED = 5 };

struct zone {
    unsigned long wmarks[NR_WMARK];
    long lowmem_reserve[MAX_NR_ZONES];
    unsigned inactive_ratio;
    mem_node* node;
    per_cpu_pageset* cpu_pagesets;  // per-CPU handle
    unsigned long dirty_reserve;
    unsigned long start_pfn;
    unsigned long managed_frames;
    unsigned long spanned_frames;
    unsigned long present_frames;
    const char* name;
    int reserve_blocks;
    waitqueue_head* wait_hash;  // page lock and writeback waits, hashed by page (wait_hash_bits bits)
    unsigned long wait_hash_size;
    unsigned long wait_hash_bits;
    alignas(64) buddy_free_area free_area[MAX_ORDER];
    unsigned long flags;
    spinlock lock;  // guards: free_area, page-block bits during moves, reserve_blocks
    alignas(64) spinlock lru_list_lock;
    unsigned long drift_mark;
    // Evictions from the file LRU and activations: the clock shadow entries keep.
    atomic_t eviction_clock;
    alignas(64) atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

static inline unsigned long zone_end_pfn(const zone* z) { return z->start_pfn + z->spanned_frames; }
static inline bool populated_zone(const zone* z) { return z->present_frames != 0; }
static inline unsigned long min_wmark_pages(const zone* z) { return z->wmarks[WMARK_MIN]; }
static inline unsigned long low_wmark_pages(const zone* z) { return z->wmarks[WMARK_LOW]; }
static inline unsigned long high_wmark_pages(const zone* z) { return z->wmarks[WMARK_HIGH]; }

struct zoneref {
    zone* z;
    int zone_idx;
};

struct zonelist {
    void* cache;
    zoneref refs[MAX_NR_ZONES + 1];
};

struct mem_node {
    zone node_zones[MAX_NR_ZONES];
    zonelist node_zonelists[1];
    int zone_count;
    void* bdata;
    unsigned long node_first_frame;
    unsigned long node_present_frames;
    unsigned long node_spanned_frames;
    int node_number;
};

extern "C" {
extern mem_node contig_page_data;
extern const char* const zone_names[MAX_NR_ZONES];
extern const char* const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio;
extern int percpu_pagelist_fraction;
// The sysctl writes of the values above: each recomputes what depends on
// it; 0 or -EINVAL (the value is then unchanged).
extern "C" {
__must_check int min_free_kbytes_update(int value);
__must_check int lowmem_reserve_ratio_update(int value);
__must_check int percpu_pagelist_fraction_update(int value);
}
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
extern unsigned long vm_total_pages;
extern unsigned long nr_kernel_pages, nr_all_pages;
extern atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
}

#define NODE_DATA(nid) (&contig_page_data)
// Walks over the nodes and zones (one node here).
mem_node* first_online_pgdat();
mem_node* next_online_pgdat(mem_node* node);
zone* next_zone(zone* z);
// The first zone reference at or below the highest index (the node mask
// changes nothing with one node).
zoneref* next_zones_zonelist(zoneref* z, int highest_zoneidx, void* nodemask);
#define for_each_zone(z) \
    for (zone* z = contig_page_data.node_zones; z < contig_page_data.node_zones + MAX_NR_ZONES; ++z)
#define for_each_populated_zone(z) \
    for_each_zone(z) if (!populated_zone(z)) {} else

static inline unsigned zone_idx(const zone* z) { return static_cast<unsigned>(z - z->node->node_zones); }
