// The slab allocator's records, shared by the allocator, its registry and
// its tests.
#pragma once

#include <ulvek/list.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/reciprocal_div.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

// A per-CPU or shared stack of free objects.
struct cpu_obj_cache {
    unsigned held;
    unsigned limit;
    unsigned batchcount;
    unsigned recently_used;
    unsigned long allocs;  // objects asked of this CPU's stack (an allocation counter for tests)
    void* entries[];
};

struct kmem_cache_node {
    spinlock lists_lock;  // guards: everything below, the slabs' free-index arrays and counts
    list_link slabs_partial;
    list_link slabs_full;
    list_link slabs_free;
    unsigned long free_objects;
    unsigned long free_cap;
    unsigned next_colour;
    cpu_obj_cache* shared_array;
    void* alien_arrays;
    unsigned long reap_due;
    int free_used;
};

struct kmem_cache {
    cpu_obj_cache* cpu_arrays;  // per-CPU handle
    unsigned batchcount;
    unsigned limit;
    unsigned sharedfactor;
    unsigned objsize;
    struct reciprocal_value objsize_reciprocal;
    unsigned flags;
    unsigned objperslab;
    unsigned slab_order;
    gfp_t page_gfp;
    unsigned colour_count;
    unsigned colour_step;
    kmem_cache* index_cache;
    unsigned index_size;
    void (*constructor)(void*);
    const char* name;
    list_link cache_link;
    int users;
    unsigned user_size;
    unsigned alignment;
    kmem_cache_node* node_lists;
};

enum slab_state_t { SLAB_DOWN, SLAB_PARTIAL, SLAB_PARTIAL_NODE, SLAB_UP, SLAB_FULL };

constexpr unsigned KC_CHECK_FREE = 0x00000100;
constexpr unsigned KC_RED_ZONE = 0x00000400;
constexpr unsigned KC_POISON = 0x00000800;
constexpr unsigned KC_LINE_ALIGN = 0x00002000;
constexpr unsigned KC_DMA = 0x00004000;
constexpr unsigned KC_STORE_USER = 0x00010000;
constexpr unsigned KC_RECLAIMABLE = 0x00020000;
constexpr unsigned KC_PANIC = 0x00040000;
constexpr unsigned KC_RCU_FREE = 0x00080000;
constexpr unsigned KC_SPREAD = 0x00100000;
constexpr unsigned KC_TRACE = 0x00200000;
constexpr unsigned KC_NO_LEAK_TRACE = 0x00800000;
constexpr unsigned KC_OFF_SLAB = 0x80000000;
constexpr unsigned KC_CREATE_MASK = 0x009e6000;
constexpr unsigned KC_NEVER_MERGE = 0x00a90c00;
constexpr unsigned KC_MERGE_SAME = 0x00024100;

constexpr unsigned KMALLOC_SHIFT_LOW = 7;
constexpr unsigned KMALLOC_SHIFT_HIGH = 22;
constexpr size_t KMALLOC_MAX_SIZE = 1UL << KMALLOC_SHIFT_HIGH;

// Slab state kept in the head page's descriptor.
static inline void*& slab_first_object(page* p) { return p->mapping; }
static inline u8*& slab_free_index(page* p) { return reinterpret_cast<u8*&>(p->index); }
static inline int& slab_in_use(page* p) { return p->_mapcount.counter; }
static inline kmem_cache*& slab_owner(page* p) { return reinterpret_cast<kmem_cache*&>(p->private_); }

// Counts the allocations (slab objects and page frames) made on this CPU
// between start() and stop(). Meanwhile the cache list is held steady and
// the CPU's interrupts stay off, so only the caller's own allocations are
// counted; what runs between must not sleep.
class alloc_counter {
public:
    void start();
    unsigned long stop();

private:
    unsigned long count() const;
    unsigned long base_ = 0;
    unsigned long irq_ = 0;
};

extern "C" {
extern slab_state_t slab_state;
extern mutex slab_mutex;
extern list_link slab_caches;
extern kmem_cache* kmem_cache_of_caches;
extern kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern int slab_nomerge;
extern unsigned slab_max_order;

int __kmem_cache_create(kmem_cache* c, unsigned flags);
int __kmem_cache_shrink(kmem_cache* c);
int __kmem_cache_shutdown(kmem_cache* c);
void* slab_alloc(kmem_cache* c, gfp_t gfp);
int __do_tune_cpucache(kmem_cache* c, int limit, int batchcount, int shared, gfp_t gfp);
kmem_cache* kmalloc_slab(size_t size, gfp_t gfp);
void create_boot_cache(kmem_cache* c, const char* name, size_t size, unsigned flags);
kmem_cache* create_kmalloc_cache(const char* name, size_t size, unsigned flags);
void create_kmalloc_caches(unsigned flags);
void slab_kmem_cache_release(kmem_cache* c);
// Active and total objects, active and total slabs, shared-array objects;
// the first accounting error found, or null.
const char* get_slabinfo(kmem_cache* c, unsigned long counts[5]);
// Returns this CPU's idle objects and empty slabs, as the periodic reaper does.
void cache_reap_local();
// Returns every CPU's idle objects and every empty slab.
void cache_shrink_all();
}
