// Page reclaim: the LRU lists, shrinkers, direct reclaim and kswapd, and
// the swap totals.
#pragma once

#include <ulvek/kdev_t.h>
#include <ulvek/list.h>
#include <asm/page.h>
#include <ulvek/mmzone.h>

struct address_space;
struct bdev;
struct swap_device;
struct wb_control;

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

// ---- Swap areas, slots and the swap cache ----

// A slot: area type in bits 25-31, offset in bits 0-24; 0 is no entry.
struct swap_entry {
    unsigned long val;
};
constexpr unsigned SWAP_TYPE_SHIFT = 25;
constexpr unsigned MAX_SWAPFILES = 32;
static inline swap_entry swp_entry(unsigned type, unsigned long offset) {
    return {(static_cast<unsigned long>(type) << SWAP_TYPE_SHIFT) | offset};
}
static inline unsigned swp_type(swap_entry e) { return e.val >> SWAP_TYPE_SHIFT; }
static inline unsigned long swp_offset(swap_entry e) { return e.val & ((1UL << SWAP_TYPE_SHIFT) - 1); }

// In a non-present page-table entry: 5 bits of type from bit 8, 19 bits
// of offset from bit 13 (so an area has at most 524288 slots).
constexpr unsigned PTE_SWAP_TYPE_SHIFT = 8;
constexpr unsigned PTE_SWAP_OFFSET_SHIFT = 13;
constexpr unsigned long MAX_SWAP_SLOTS = 1UL << (32 - PTE_SWAP_OFFSET_SHIFT);
static inline pte_t swp_entry_to_pte(swap_entry e) {
    return (static_cast<pte_t>(swp_type(e)) << PTE_SWAP_TYPE_SHIFT) |
           (static_cast<pte_t>(swp_offset(e)) << PTE_SWAP_OFFSET_SHIFT);
}
static inline swap_entry pte_to_swp_entry(pte_t pte) {
    return swp_entry((pte >> PTE_SWAP_TYPE_SHIFT) & (MAX_SWAPFILES - 1), pte >> PTE_SWAP_OFFSET_SHIFT);
}

// swapon flags.
constexpr int SWAP_FLAG_PREFER = 0x8000;
constexpr int SWAP_FLAG_PRIO_MASK = 0x7fff;
constexpr int SWAP_FLAG_DISCARD = 0x10000;
constexpr int SWAP_FLAG_DISCARD_ONCE = 0x20000;
constexpr int SWAP_FLAG_DISCARD_PAGES = 0x40000;
constexpr int SWAP_FLAGS_VALID = 0x7ffff;

struct sysinfo;
struct mm_struct;
struct vm_area_struct;

extern "C" {
// Usable slots of all swap areas, in pages.
extern long total_swap_pages;
extern atomic_t nr_swap_pages;
extern int page_cluster;

long sys_swapon(const char* path, int flags);
long sys_swapoff(const char* path);
void si_swapinfo(sysinfo* val);
// For hibernation and for file systems doing their own swap I/O: the area,
// file mapping, slot and block of a swap-cache page; the writable area on a
// device whose first extent starts at a block (device 0: the first one, with
// a new reference to its device in *bdev_p), -ENODEV; a slot's block (0 when
// not writable); the usable or free slots of a writable area.
swap_device* page_swap_info(page* p);
address_space* __page_file_mapping(page* p);
unsigned long __page_file_index(page* p);
u64 map_swap_page(page* p, bdev** b);
int swap_type_of(dev_t device, u64 block, bdev** bdev_p);
u64 swapdev_block(int type, unsigned long offset);
unsigned long count_swap_pages(int type, int free);
// A free slot of one writable area (for hibernation's image), or none.
swap_entry get_swap_page_of_type(int type);
// The image's own slots: a slot's block on the device (0: none left),
// all of them given back, whether any are held.
unsigned long alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
bool swsusp_swap_in_use();

// Slots.
swap_entry get_swap_page();
__must_check int swap_duplicate(swap_entry e);
__must_check int swapcache_prepare(swap_entry e);
void swap_free(swap_entry e);
void swapcache_free(swap_entry e);
int free_swap_and_cache(swap_entry e);
int try_to_free_swap(page* p);
bool reuse_swap_page(page* p);
int page_swapcount(page* p);
bool vm_swap_full();
// Address spaces holding swap entries: a new one goes right after near
// (a fork's child after its parent, when the parent is listed), else at
// the head.
void mm_join_swap_list(mm_struct* mm, mm_struct* near = nullptr);
void mm_leave_swap_list(mm_struct* mm);

// The swap cache.
__must_check int add_to_swap(page* p);
__must_check int __add_to_swap_cache(page* p, swap_entry e);
__must_check int add_to_swap_cache(page* p, swap_entry e, gfp_t gfp);
// Marks a cached slot as one tmpfs file page's.
void swap_shmem_alloc(swap_entry e);
// Swapoff of a tmpfs slot: puts the locked page back into its file, then
// unlocks and releases it; 0 or -ENOMEM.
__must_check int shmem_unuse(swap_entry e, page* p);
void __delete_from_swap_cache(page* p);
void delete_from_swap_cache(page* p);
page* lookup_swap_cache(swap_entry e);
// The cached page of e with a reference, without touching the statistics.
page* find_get_swap_page(swap_entry e);
page* read_swap_cache_async(swap_entry e, gfp_t gfp, vm_area_struct* area, unsigned long addr);
page* swapin_readahead(swap_entry e, gfp_t gfp, vm_area_struct* area, unsigned long addr);
__must_check int swap_writepage(page* p, wb_control* wbc);
__must_check int swap_readpage(page* p);
unsigned long total_swapcache_pages();
void show_swap_cache_info();
address_space* swap_address_space(swap_entry e);

extern int vm_swappiness;

// Working-set detection: the shadow entry an evicted page-cache page
// leaves, whether a page read back in place of one is still part of the
// working set (it then starts on the active list), and activations.
void* workingset_eviction(address_space* mapping, page* p);
bool workingset_refault(void* shadow);
void workingset_activation(page* p);

// The page cache's tree changes that touch shadows, so that nodes holding
// nothing but shadows are listed for the shadow shrinker; the mapping's
// tree_lock held (interrupts off).
struct list_lru;
extern list_lru workingset_shadow_nodes;
// Replaces the page by its shadow (evicted by reclaim).
void page_cache_store_shadow(address_space* mapping, page* p, void* shadow);
// Deletes the page, leaving no shadow.
void page_cache_delete_page(address_space* mapping, page* p);
// A page was inserted at index.
void page_cache_page_added(address_space* mapping, unsigned long index);
// Deletes the shadow at index if it is still there; whether it was.
bool page_cache_clear_shadow(address_space* mapping, unsigned long index, void* shadow);

// LRU lists.
lruvec* zone_lruvec(zone* z);
lru_list page_lru(const page* p);
void __lru_cache_add(page* p);       // queues the page on this CPU's add batch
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
// Moves those of the pages that are on the unevictable list but evictable
// now (their mapping was unlocked) back to their inactive lists.
void check_move_unevictable_pages(page** pages, int nr_pages);
// Reclaims the clean file pages of an isolated list (for a contiguous
// allocation); the others stay on it. Returns the number freed.
unsigned long reclaim_clean_pages_from_list(zone* z, list_link* page_list);

// Reclaim.
// Frames reclaimed for the request (0 when nothing could be freed).
unsigned long try_to_free_pages(zonelist* zl, unsigned order, gfp_t gfp, void* nodemask);
// Takes a locked, clean page nobody else uses out of its mapping (1), keeping
// the caller's reference; 0 when it is busy or dirty.
int remove_mapping(address_space* mapping, page* p);
void wakeup_kswapd(zone* z, unsigned order, int classzone_idx);
// Whether waiting can ever free memory: false while there is no reclaim.
bool reclaim_available();
int kswapd_init();
// Starts node nid's reclaim thread unless it runs (0, or the error).
int kswapd_run(int nid);
void kswapd_stop(int nid);
// Node 0's reclaim thread (none while stopped).
task_struct* kswapd_thread();
unsigned long shrink_all_memory(unsigned long nr_pages);
// Times kswapd was woken and balanced the node (for tests and figures).
unsigned long kswapd_runs();

// A reclaiming task's count of slab frames freed meanwhile.
struct reclaim_tally {
    unsigned long reclaimed_slab;
};

__must_check int register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
unsigned long shrink_slab(gfp_t gfp, int nid, void* memcg, unsigned long scanned, unsigned long eligible);
void drop_slab();
}
