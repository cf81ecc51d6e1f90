// Page reclaim: the LRU lists, shrinkers, direct reclaim and kswapd, and
// the swap totals.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mmzone.h>

struct address_space;

// The five lists of an lruvec: index = 2 x file + active; unevictable
// pages are always on the last.
enum lru_list : unsigned {
    LRU_INACTIVE_ANON,
    LRU_ACTIVE_ANON,
    LRU_INACTIVE_FILE,
    LRU_ACTIVE_FILE,
    LRU_UNEVICTABLE,
    NR_LRU_LISTS
};

struct lruvec {
    list_link lists[NR_LRU_LISTS];
    unsigned long rotated_recently[2];  // 0 anonymous, 1 file
    unsigned long scanned_recently[2];
    zone* z;
};

// Pages per LRU batch.
constexpr unsigned PAGEVEC_SIZE = 14;

// A cache that reclaim may ask to give objects back.
struct shrink_request {
    gfp_t gfp_mask;
    unsigned long scan_target;
    int nid;
    void* memcg;
};

struct shrinker {
    unsigned long (*count_items)(shrinker*, shrink_request*);
    unsigned long (*scan_items)(shrinker*, shrink_request*);
    int seek_cost;
    long batch;
    unsigned long flags;
    list_link list;
    atomic_t* deferred_count;
};

constexpr int DEFAULT_SEEKS = 2;
constexpr unsigned long SHRINK_STOP = ~0UL;

// The mapping flag that keeps a mapping's pages off the evictable lists.
constexpr unsigned AS_UNEVICTABLE = 28;

extern "C" {
// Usable slots of all swap areas, in pages.
extern long total_swap_pages;
extern int vm_swappiness;

// LRU lists.
lruvec* zone_lruvec(zone* z);
lru_list page_lru(const page* p);
void lru_cache_add(page* p);         // to the inactive list of its type
void lru_cache_add_active(page* p);  // to the active list of its type
void lru_add_drain();
void lru_add_drain_all();
void mark_page_accessed(page* p);
void rotate_reclaimable_page(page* p);
// Takes a page whose last reference went off its list (caller frees it).
void __page_cache_release(page* p);
__must_check int isolate_lru_page(page* p);
void putback_lru_page(page* p);
bool page_evictable(page* p);

// Reclaim.
// Frames reclaimed for the request (0 when nothing could be freed).
unsigned long try_to_free_pages(zonelist* zl, unsigned order, gfp_t gfp, void* nodemask);
void wakeup_kswapd(zone* z, unsigned order, int classzone_idx);
// Whether waiting can ever free memory: false while there is no reclaim.
bool reclaim_available();
int kswapd_init();
unsigned long shrink_all_memory(unsigned long nr_pages);
// Times kswapd was woken and balanced the node (for tests and figures).
unsigned long kswapd_runs();

__must_check int register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
unsigned long shrink_slab(gfp_t gfp, int nid, void* memcg, unsigned long scanned, unsigned long eligible);
void drop_slab();
}
