// The slab allocator: caches of fixed-size objects carved from page
// blocks, with a per-CPU stack of free objects in front of each cache and
// a shared stack behind them, the geometry of a cache's slabs, the sizes of
// its arrays, the reaper and the start-up bootstrap.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/notifier.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/timer.h>
#include <ulvek/vmstat.h>
#include <ulvek/workqueue.h>

#include "internal.h"
#include "slab.h"

extern "C" {
// Steps forward through start-up and decides how setup_cpu_cache equips a new cache. The values
// are compared by order as well as by equality, so their sequence in the enum matters.
constinit slab_state_t slab_state = SLAB_DOWN;
unsigned slab_max_order;
}

namespace {

// Refill limit for an array that has not been used since the last reaper pass: an idle CPU pulls
// in at most 16 objects, even when its batch is 60.
constexpr unsigned BATCHREFILL_LIMIT = 16;
// The free index of a slab is an array of u8, so a slab may hold at most 255 objects, numbered 0
// to 254.
constexpr unsigned SLAB_OBJ_MAX_NUM = 255;
constexpr unsigned CACHE_LINE = 64;
// Stored as the batchcount of shared arrays. The transfer and drain code does not read that field
// there: batch sizes come from the per-CPU array or the cache.
constexpr unsigned SHARED_MARKER = 0xbaadf00d;
constexpr unsigned long REAPTIMEOUT_NODE = 4 * HZ;

constinit bool slab_max_order_set;
// Stays 1 while the first two caches are created, which keeps their free index inside the slab. An
// outside index needs a kmalloc cache to live in, and none exists yet.
constinit int slab_early_init = 1;
constinit kmem_cache kmem_cache_boot;
// Node records for the two caches that must exist before __kmalloc can supply one: [0] serves the
// cache of caches, [1] the first kmalloc cache. kmem_cache_init later moves both out.
constinit kmem_cache_node init_kmem_cache_node[2];

// The result is only meaningful while the caller cannot move to another CPU. The allocation and
// free paths call it with interrupts off, and the reaper from work queued on its own CPU.
inline cpu_obj_cache* cpu_cache(kmem_cache* c) { return per_cpu_ptr(c->cpu_arrays, smp_processor_id()); }

inline void* index_to_obj(kmem_cache* c, page* p, unsigned idx) {
    return static_cast<char*>(slab_first_object(p)) + c->objsize * idx;
}

// Turns the byte offset into an object number by multiplying with the precomputed reciprocal of
// objsize, which avoids a division for each object freed.
inline unsigned obj_to_index(kmem_cache* c, page* p, void* obj) {
    u32 off = static_cast<u32>(static_cast<char*>(obj) - static_cast<char*>(slab_first_object(p)));
    return reciprocal_divide(off, c->objsize_reciprocal);
}

// The index array is a stack with slab_in_use as its position: entries from there up name the free
// objects. With {0,1,2,3} and nothing in use, two calls hand out objects 0 and 1 and leave the
// position at 2. The caller checks that the slab is not full and holds lists_lock.
inline void* slab_get_obj(kmem_cache* c, page* p) {
    void* obj = index_to_obj(c, p, slab_free_index(p)[slab_in_use(p)]);
    slab_in_use(p)++;
    return obj;
}

// Reverse of slab_get_obj. With objects 0 and 1 out, freeing 0 lowers the count to 1 and writes 0
// into entry 1, so the next allocation from this slab gets object 0 again.
inline void slab_put_obj(kmem_cache* c, page* p, void* obj) {
    slab_in_use(p)--;
    slab_free_index(p)[slab_in_use(p)] = static_cast<u8>(obj_to_index(c, p, obj));
}

void kmem_node_init(kmem_cache_node* n) {
    spin_lock_init(&n->lists_lock);
    INIT_LIST_HEAD(&n->slabs_partial);
    INIT_LIST_HEAD(&n->slabs_full);
    INIT_LIST_HEAD(&n->slabs_free);
    n->free_objects = 0;
    // A cap of 0 holds until setup_kmem_cache_node sets a real one. Until then free_block releases
    // a slab as soon as its last object returns.
    n->free_cap = 0;
    n->next_colour = 0;
    n->shared_array = nullptr;
    n->alien_arrays = nullptr;
    n->free_used = 0;
}

void kmem_freepages(kmem_cache* c, page* p) {
    unsigned long nr = 1UL << c->slab_order;
    // When the current task is reclaiming memory, these pages are credited to it, so that slab
    // pages count towards its progress.
    if (current && current->reclaim_state) current->reclaim_state->reclaimed_slab += nr;
    mod_zone_page_state(page_zone(p), (c->flags & KC_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                        -static_cast<long>(nr));
    ClearPageFlag(p, PG_slab);
    ClearPageFlag(p, PG_active);
    atomic_set(&p->_mapcount, -1);
    p->mapping = nullptr;
    __free_pages(p, c->slab_order);
}

void slab_free_now(kmem_cache* c, page* p) {
    // The index pointer is kept with the page, so it is read before the page is handed back. An
    // index inside the slab goes away with the pages; only a separate one needs its own free.
    u8* index = slab_free_index(p);
    kmem_freepages(c, p);
    if (c->flags & KC_OFF_SLAB) kmem_cache_free(c->index_cache, index);
}

// The slab's list link, idle once it is off the node's lists, carries the
// callback record.
static_assert(sizeof(list_link) >= sizeof(rcu_callback));

// Undoes the cast made in slab_destroy: the callback record lies over the page's lru link, so
// container_of on that link gives the page, and the page names its cache.
void kmem_rcu_free(rcu_callback* head) {
    page* p = container_of(reinterpret_cast<list_link*>(head), page, lru);
    slab_free_now(slab_owner(p), p);
}

void slab_destroy(kmem_cache* c, page* p) {
    // Lock-free readers may still be looking at objects of a type-stable
    // cache: its pages go back only after they have all left.
    if (c->flags & KC_RCU_FREE) {
        auto* head = reinterpret_cast<rcu_callback*>(&p->lru);
        call_rcu_sched(head, kmem_rcu_free);
        return;
    }
    slab_free_now(c, p);
}

void slabs_destroy(kmem_cache* c, list_link* list) {
    // The iterator fetches the next link in advance, because slab_destroy either gives the page
    // away or overwrites its lru link with a callback record.
    for (page* p : list_entries_safe<&page::lru>(list)) {
        list_del(&p->lru);
        slab_destroy(c, p);
    }
}

// Returns objects to their slabs; empty slabs beyond free_cap go on `list`
// for the caller to destroy once the lock is dropped. lists_lock held.
void free_block(kmem_cache* c, void** objpp, unsigned nr, list_link* list) {
    kmem_cache_node* n = c->node_lists;
    for (unsigned i = 0; i < nr; ++i) {
        // Bit 0 of an array entry is masked off before the entry is used as an address. Objects
        // are aligned to 4 bytes or more, so no address bit is lost.
        void* obj = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(objpp[i]) & ~1UL);
        page* p = virt_to_head_page(obj);
        // The slab may be on the full or the partial list. Unlinking it first makes that
        // irrelevant, and the new count of used objects then picks its next list.
        list_del(&p->lru);
        slab_put_obj(c, p, obj);
        n->free_objects++;
        if (slab_in_use(p) == 0) {
            // free_objects already includes this slab's objects. With a cap of 332, 32 objects per
            // slab and 340 free, the empty slab leaves and 308 remain; at 332 or fewer it would be
            // kept.
            if (n->free_objects > n->free_cap) {
                n->free_objects -= c->objperslab;
                list_add_tail(&p->lru, list);
            } else {
                list_add(&p->lru, &n->slabs_free);
            }
        } else {
            // The tail is the end that refills reach last, which gives the slab's remaining
            // objects time to come back and empty it.
            list_add_tail(&p->lru, &n->slabs_partial);
        }
    }
}

// Grows the cache by one slab; false when no pages could be had.
bool cache_grow(kmem_cache* c, gfp_t flags) {
    // Slab objects are reached through the kernel's direct mapping, so high-memory and DMA32
    // requests are refused outright, as are bits outside the known gfp set.
    if (flags & (gfp_zone_high | gfp_zone_dma32 | ~gfp_all_bits)) {
        printk(KERN_EMERG "gfp: %u\n", flags & (gfp_zone_high | gfp_zone_dma32 | ~gfp_all_bits));
        BUG();
    }
    gfp_t local_flags = flags & (gfp_reclaim_mask | gfp_hardwall | gfp_this_node);
    kmem_cache_node* n = c->node_lists;
    unsigned offset;
    // A plain lock is enough because the caller already has interrupts off.
    spin_lock(&n->lists_lock);
    offset = n->next_colour;
    // Successive slabs start their contents at different offsets, so equal objects of different
    // slabs fall on different cache lines. With colour_count 3 and colour_step 64 the offsets run
    // 0, 64, 128, 0. A count of 0 or 1 gives offset 0 each time.
    if (++n->next_colour >= c->colour_count) n->next_colour = 0;
    spin_unlock(&n->lists_lock);
    offset *= c->colour_step;
    // The page allocator may sleep for such a request, so interrupts go back on until the slab is
    // ready. The task may resume on another CPU, and other code may refill the array meanwhile.
    // Every return below must turn interrupts off again, since the caller relies on that.
    if (local_flags & gfp_may_sleep) local_irq_enable();
    gfp_t page_flags = local_flags | c->page_gfp | 0x200000;
    if (c->flags & KC_RECLAIMABLE) page_flags |= gfp_reclaimable;
    page* p = alloc_pages(page_flags, c->slab_order);
    if (!p) {
        if (local_flags & gfp_may_sleep) local_irq_disable();
        return false;
    }
    if ((p->index & 0xFF) == 1) SetPageFlag(p, PG_active);
    mod_zone_page_state(page_zone(p), (c->flags & KC_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                        1L << c->slab_order);
    SetPageFlag(p, PG_slab);
    char* addr = static_cast<char*>(page_address(p));
    u8* index;
    if (c->flags & KC_OFF_SLAB) {
        // A nested allocation from another cache. If it fails, the pages just obtained are given
        // back, so no half-built slab remains.
        index = static_cast<u8*>(slab_alloc(c->index_cache, local_flags & ~(gfp_hardwall | gfp_this_node)));
        if (!index) {
            kmem_freepages(c, p);
            if (local_flags & gfp_may_sleep) local_irq_disable();
            return false;
        }
    } else {
        // Layout of a slab with its own index: colour offset, index array, then the objects.
        // index_size is rounded up to the alignment so that the first object is aligned too.
        index = reinterpret_cast<u8*>(addr + offset);
        offset += c->index_size;
    }
    slab_in_use(p) = 0;
    slab_owner(p) = c;
    slab_free_index(p) = index;
    slab_first_object(p) = addr + offset;
    // The constructor runs once per object when the slab is built, not at each allocation, so
    // users must return objects in their constructed state. The index starts as 0, 1, 2 and so on,
    // meaning that all objects are free.
    for (unsigned i = 0; i < c->objperslab; ++i) {
        if (c->constructor) c->constructor(index_to_obj(c, p, i));
        index[i] = static_cast<u8>(i);
    }
    if (local_flags & gfp_may_sleep) local_irq_disable();
    // Until it is linked here the slab is private to this call, which is why it could be filled in
    // without the lock.
    spin_lock(&n->lists_lock);
    list_add_tail(&p->lru, &n->slabs_free);
    n->free_objects += c->objperslab;
    spin_unlock(&n->lists_lock);
    return true;
}

// Takes from the top of the source stack, where the most recently freed objects lie. With 100
// held, max 60 and an empty target of limit 120, entries 40 to 99 move. Returns 0 when the source
// is empty or the target full. The caller holds lists_lock, which guards the shared array.
unsigned transfer_objects(cpu_obj_cache* to, cpu_obj_cache* from, unsigned max) {
    unsigned nr = min(min(from->held, max), to->limit - to->held);
    if (!nr) return 0;
    memcpy(to->entries + to->held, from->entries + from->held - nr, nr * sizeof(void*));
    from->held -= nr;
    to->held += nr;
    return nr;
}

// Slow path of slab_alloc, entered with interrupts off and this CPU's array empty. It tries the
// shared array, then partial slabs, then free slabs, and finally grows the cache and starts over.
// It returns one object and leaves the rest of the batch in the array.
[[gnu::noinline, gnu::cold]] void* cache_alloc_refill(kmem_cache* c, gfp_t flags) {
    for (;;) {
        cpu_obj_cache* ac = cpu_cache(c);
        unsigned batchcount = ac->batchcount;
        if (!ac->recently_used && batchcount > BATCHREFILL_LIMIT) batchcount = BATCHREFILL_LIMIT;
        kmem_cache_node* n = c->node_lists;
        // The array must be empty here, because the whole batch is assumed to fit and the held
        // count is used below as the number of objects taken.
        BUG_ON(ac->held || !n);
        spin_lock(&n->lists_lock);
        if (n->shared_array && transfer_objects(ac, n->shared_array, batchcount)) {
            n->shared_array->recently_used = 1;
        } else {
            while (batchcount > 0) {
                list_link* entry = n->slabs_partial.next;
                if (entry == &n->slabs_partial) {
                    // Tells the reaper that this cache had to turn to its free slabs, or had none,
                    // so the next node round leaves those slabs alone.
                    n->free_used = 1;
                    entry = n->slabs_free.next;
                    if (entry == &n->slabs_free) break;
                }
                page* p = list_entry(entry, page, lru);
                // One slab may not cover the batch, so the outer loop moves to the next. With
                // batch 60 and slabs of 32, the first gives 32 and the second 28, which leaves the
                // second partial.
                while (static_cast<unsigned>(slab_in_use(p)) < c->objperslab && batchcount) {
                    --batchcount;
                    ac->entries[ac->held++] = slab_get_obj(c, p);
                }
                list_del(&p->lru);
                if (static_cast<unsigned>(slab_in_use(p)) == c->objperslab)
                    list_add(&p->lru, &n->slabs_full);
                else
                    list_add(&p->lru, &n->slabs_partial);
            }
            // The array started empty, so held is exactly what came out of slabs. Objects from the
            // shared array are not subtracted, as they left free_objects when they were taken from
            // their slabs.
            n->free_objects -= ac->held;
        }
        spin_unlock(&n->lists_lock);
        if (unlikely(!ac->held)) {
            bool grown = cache_grow(c, flags);
            ac = cpu_cache(c);  // growth may have let interrupts in
            // Even a failed growth is no reason to give up if the array was filled while
            // interrupts were on. A successful growth only put a slab on the free list, so with an
            // empty array the loop goes round again to draw from it.
            if (!grown && !ac->held) return nullptr;
            if (!ac->held) continue;
        }
        ac->recently_used = 1;
        return ac->entries[--ac->held];
    }
}

// Makes room in a full array. The batch comes from the bottom, the objects freed longest ago, so
// the recently used ones at the top stay for reuse.
[[gnu::noinline, gnu::cold]] void cache_flusharray(kmem_cache* c, cpu_obj_cache* ac) {
    unsigned batchcount = ac->batchcount;
    kmem_cache_node* n = c->node_lists;
    LIST_HEAD(list);
    spin_lock(&n->lists_lock);
    cpu_obj_cache* shared = n->shared_array;
    if (shared && shared->limit > shared->held) {
        // Only what fits is moved: with a shared limit of 480 and 460 held, a batch of 60 shrinks
        // to 20. The branch requires some space, so at least one place opens up for the caller
        // when the batch is not zero.
        batchcount = min(batchcount, shared->limit - shared->held);
        memcpy(shared->entries + shared->held, ac->entries, batchcount * sizeof(void*));
        shared->held += batchcount;
    } else {
        free_block(c, ac->entries, batchcount, &list);
    }
    spin_unlock(&n->lists_lock);
    slabs_destroy(c, &list);
    ac->held -= batchcount;
    memmove(ac->entries, ac->entries + batchcount, ac->held * sizeof(void*));
}

}  // namespace

// Interrupts stay off from picking this CPU's array to taking the object; that is the only
// protection the array has, as no lock is used on the fast path.
void* slab_alloc(kmem_cache* c, gfp_t flags) {
    flags &= gfp_allowed_mask;
    unsigned long irq = arch_local_irq_save_inline();
    cpu_obj_cache* ac = cpu_cache(c);
    ac->allocs++;
    void* obj;
    if (likely(ac->held)) {
        ac->recently_used = 1;
        obj = ac->entries[--ac->held];
    } else {
        obj = cache_alloc_refill(c, flags);
    }
    arch_local_irq_restore_inline(irq);
    // Zeroing comes after interrupts are back on, which keeps the time with them off short. It
    // covers user_size, not the padded objsize.
    if (unlikely(flags & gfp_zero) && obj) memset(obj, 0, c->user_size);
    return obj;
}

void* kmem_cache_alloc(kmem_cache* c, gfp_t flags) { return slab_alloc(c, flags); }

// Sums this CPU's slab allocation calls and page allocation events. The result is only useful as a
// difference, and both readings must come from the same CPU.
unsigned long alloc_counter::count() const {
    unsigned cpu = smp_processor_id();
    unsigned long n = 0;
    kmem_cache* c;
    list_for_each_entry(c, &slab_caches, cache_link) if (c->cpu_arrays) n += per_cpu_ptr(c->cpu_arrays, cpu)->allocs;
    const vm_event_state* ev = per_cpu_ptr(&vm_event_states, cpu);
    for (unsigned z = 0; z < MAX_NR_ZONES; z++) n += ev->event[PGALLOC_NORMAL + z];
    return n;
}

// slab_mutex keeps the walk of the cache list stable, and interrupts stay off until stop, so both
// counts are taken on one CPU and other tasks or handlers there add nothing. Each start needs its
// stop, and the code measured between them must not sleep.
void alloc_counter::start() {
    mutex_lock(&slab_mutex);
    irq_ = arch_local_irq_save_inline();
    base_ = count();
}

unsigned long alloc_counter::stop() {
    unsigned long n = count() - base_;
    arch_local_irq_restore_inline(irq_);
    mutex_unlock(&slab_mutex);
    return n;
}

// The object joins the array of the CPU that frees it, whichever CPU allocated it. c must be the
// cache it came from, because free_block later uses c's object size to find its place in the slab.
void kmem_cache_free(kmem_cache* c, void* obj) {
    if (!c || !obj) return;
    unsigned long irq = arch_local_irq_save_inline();
    cpu_obj_cache* ac = cpu_cache(c);
    if (unlikely(ac->held >= ac->limit)) cache_flusharray(c, ac);
    ac->entries[ac->held++] = obj;
    arch_local_irq_restore_inline(irq);
}

// The page behind the address tells where the buffer came from, so no size or cache is needed.
// NULL and the marker for zero-sized buffers are ignored.
void kfree(const void* obj) {
    if (unlikely(ZERO_OR_NULL_PTR(obj))) return;
    page* p = virt_to_head_page(obj);
    if (unlikely(!PageSlab(p))) {
        // A large buffer straight from the page allocator.
        __free_pages(p, compound_order(p));
        return;
    }
    kmem_cache_free(slab_owner(p), const_cast<void*>(obj));
}

// For a slab object this is the cache's user_size, which can exceed what was asked for; for a
// large buffer it is the whole page block.
size_t ksize(const void* obj) {
    BUG_ON(!obj);
    if (unlikely(obj == ZERO_SIZE_PTR)) return 0;
    page* p = virt_to_head_page(obj);
    if (unlikely(!PageSlab(p))) return PAGE_SIZE << compound_order(p);
    return slab_owner(p)->user_size;
}

// --- Draining and shrinking --------------------------------------------

namespace {

void drain_array(kmem_cache* c, cpu_obj_cache* ac, bool force) {
    if (!ac || !ac->held) return;
    // Second chance: the first pass over a used array only clears the mark, and objects are
    // released if no allocation has set it again by the next pass.
    if (ac->recently_used && !force) {
        ac->recently_used = 0;
        return;
    }
    kmem_cache_node* n = c->node_lists;
    LIST_HEAD(list);
    unsigned long flags;
    spin_lock_irqsave(&n->lists_lock, flags);
    // The test at the top was made without the lock, so the array may have been emptied since.
    if (ac->held) {
        // An idle array gives back a fifth of its capacity, or half of
        // what it holds when that is less.
        unsigned tofree = force ? ac->held : min((ac->limit + 4) / 5, (ac->held + 1) / 2);
        free_block(c, ac->entries, tofree, &list);
        ac->held -= tofree;
        memmove(ac->entries, ac->entries + tofree, ac->held * sizeof(void*));
    }
    spin_unlock_irqrestore(&n->lists_lock, flags);
    slabs_destroy(c, &list);
}

// Empties one CPU's array into the slabs.
void drain_cpu_array(kmem_cache* c, unsigned cpu) {
    // Turning interrupts off shields only the running CPU's own array. The callers therefore pass
    // the current CPU or one that is not running.
    cpu_obj_cache* ac = per_cpu_ptr(c->cpu_arrays, cpu);
    kmem_cache_node* n = c->node_lists;
    // A cache whose set-up failed before its node lists has nothing cached.
    if (!n) return;
    LIST_HEAD(list);
    unsigned long flags;
    spin_lock_irqsave(&n->lists_lock, flags);
    free_block(c, ac->entries, ac->held, &list);
    ac->held = 0;
    spin_unlock_irqrestore(&n->lists_lock, flags);
    slabs_destroy(c, &list);
}

// Takes the lock anew for each slab, so that it is never held across a destroy. The list test in
// the loop condition is unlocked and is repeated under the lock. Returns the number of slabs
// destroyed.
int drain_freelist(kmem_cache* c, unsigned long tofree) {
    kmem_cache_node* n = c->node_lists;
    int nr = 0;
    while (nr < static_cast<int>(tofree) && !list_empty(&n->slabs_free)) {
        unsigned long flags;
        spin_lock_irqsave(&n->lists_lock, flags);
        if (list_empty(&n->slabs_free)) {
            spin_unlock_irqrestore(&n->lists_lock, flags);
            break;
        }
        // Slabs are taken from the tail, while refills take theirs from the head.
        page* p = list_last_entry(&n->slabs_free, page, lru);
        list_del(&p->lru);
        n->free_objects -= c->objperslab;
        spin_unlock_irqrestore(&n->lists_lock, flags);
        slab_destroy(c, p);
        ++nr;
    }
    return nr;
}

void do_drain(void* arg) { drain_cpu_array(static_cast<kmem_cache*>(arg), smp_processor_id()); }

// Each running CPU drains its own array (a cross-CPU call); the arrays of
// CPUs that are not running are drained from here.
void drain_cpu_caches(kmem_cache* c) {
    ignore_result(on_each_cpu(do_drain, c, 1));
    unsigned cpu;
    for_each_possible_cpu(cpu)
        if (!cpumask_test_cpu(cpu, cpu_online_mask)) drain_cpu_array(c, cpu);
    // The shared array is forced out whole, without the second chance the reaper gives it.
    if (c->node_lists) drain_array(c, c->node_lists->shared_array, true);
}

}  // namespace

// Returns nonzero while a slab still has objects in use, which makes the result double as a busy
// test for __kmem_cache_shutdown.
int __kmem_cache_shrink(kmem_cache* c) {
    drain_cpu_caches(c);
    kmem_cache_node* n = c->node_lists;
    if (!n) return 0;
    // Rounding up free_objects over objperslab bounds the number of empty slabs, since the free
    // objects counted may also lie in partial ones: 70 free at 32 per slab gives at most 3.
    drain_freelist(c, DIV_ROUND_UP(n->free_objects, c->objperslab));
    return !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial);
}

// Returns 1 without taking the cache apart if objects are still out. It also cleans up after a
// failed __kmem_cache_create, so each part may be absent.
int __kmem_cache_shutdown(kmem_cache* c) {
    if (c->cpu_arrays && __kmem_cache_shrink(c)) return 1;
    if (c->cpu_arrays) free_percpu(c->cpu_arrays);
    c->cpu_arrays = nullptr;
    if (kmem_cache_node* n = c->node_lists) {
        kfree(n->shared_array);
        // The two start-up records are static storage and must not reach kfree.
        if (n != &init_kmem_cache_node[0] && n != &init_kmem_cache_node[1]) kfree(n);
        c->node_lists = nullptr;
    }
    return 0;
}

// --- Arrays ------------------------------------------------------------

namespace {

// The size of an array of entries, or 0 when it cannot be represented
// (limits written to /proc/slabinfo are the caller's numbers).
size_t array_cache_size(unsigned long long entries) {
    unsigned long long size = sizeof(cpu_obj_cache) + entries * sizeof(void*);
    // The arithmetic is done in 64 bits and the entry count is limited to 2^28, so an oversized
    // request shows up as 0 here and not as a wrapped, small size.
    return entries > (1ULL << 28) || size > ~size_t{0} ? 0 : static_cast<size_t>(size);
}

// The arrays start empty, with the same limit and batch for every possible CPU, not only those
// online. A negative limit cast to unsigned by the caller is above the entry bound and gives
// nullptr.
cpu_obj_cache* alloc_kmem_cache_cpus(unsigned entries, unsigned batchcount) {
    size_t size = array_cache_size(entries);
    // No per-CPU allocation exceeds 32 KiB; larger requests just fail.
    constexpr size_t PERCPU_MAX_ALLOC = 32768;
    if (!size || size > PERCPU_MAX_ALLOC) return nullptr;
    auto* cpus = static_cast<cpu_obj_cache*>(__alloc_percpu(size, sizeof(void*)));
    if (!cpus) return nullptr;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        cpu_obj_cache* ac = per_cpu_ptr(cpus, cpu);
        ac->held = 0;
        ac->limit = entries;
        ac->batchcount = batchcount;
        ac->recently_used = 0;
        ac->allocs = 0;
    }
    return cpus;
}

cpu_obj_cache* alloc_arraycache(unsigned long long entries, unsigned batchcount, gfp_t gfp) {
    size_t size = array_cache_size(entries);
    if (!size) return nullptr;
    // Failure is quiet because the size can come from tuning; the callers report it as -ENOMEM.
    auto* ac = static_cast<cpu_obj_cache*>(__kmalloc(size, gfp | gfp_no_warn));
    if (ac) *ac = {0, static_cast<unsigned>(entries), batchcount, 0};
    return ac;
}

// Installs a fresh per-node record, or updates the shared array and cap.
int setup_kmem_cache_node(kmem_cache* c, gfp_t gfp) {
    cpu_obj_cache* shared = nullptr;
    if (c->sharedfactor) {
        shared = alloc_arraycache(static_cast<unsigned long long>(c->sharedfactor) * c->batchcount, SHARED_MARKER, gfp);
        if (!shared) return -ENOMEM;
    }
    // The cap allows one batch per online CPU, one more batch and one slab. With 4 CPUs, batch 60
    // and 32 objects per slab it is 5 * 60 + 32 = 332 free objects.
    unsigned long cap = (1 + num_online_cpus()) * c->batchcount + c->objperslab;
    if (kmem_cache_node* n = c->node_lists) {
        LIST_HEAD(list);
        cpu_obj_cache* old;
        {
            // The old shared array is emptied and replaced in one locked section, so no refill can
            // take an object from it after it has been returned to its slab. Destroying and
            // freeing wait until the lock is dropped.
            spin_irqsave_guard g(&n->lists_lock);
            old = n->shared_array;
            if (old) free_block(c, old->entries, old->held, &list);
            n->shared_array = shared;
            n->free_cap = cap;
        }
        slabs_destroy(c, &list);
        kfree(old);
        return 0;
    }
    auto* n = static_cast<kmem_cache_node*>(__kmalloc(sizeof(kmem_cache_node), gfp));
    if (!n) {
        kfree(shared);
        return -ENOMEM;
    }
    kmem_node_init(n);
    // The cache's address spreads the first node round between 4 and 8 seconds from now, so that
    // caches created together do not all fall due at once.
    n->reap_due = jiffies + REAPTIMEOUT_NODE + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_NODE;
    n->shared_array = shared;
    n->free_cap = cap;
    // Published last, when the record is complete.
    c->node_lists = n;
    return 0;
}

// Bigger objects get smaller arrays, since each cached object ties up more memory. A 192-byte
// object gets limit 120 and batch 60, and on a machine with several CPUs a shared array of 8 * 60
// = 480; a 3000-byte one gets 24, 12 and 96 (4096-byte pages).
int enable_cpucache(kmem_cache* c, gfp_t gfp) {
    unsigned limit;
    if (c->objsize > 131072) limit = 1;
    else if (c->objsize > PAGE_SIZE) limit = 8;
    else if (c->objsize > 1024) limit = 24;
    else if (c->objsize > 256) limit = 54;
    else limit = 120;
    unsigned shared = (c->objsize <= PAGE_SIZE && num_possible_cpus() > 1) ? 8 : 0;
    int err = __do_tune_cpucache(c, static_cast<int>(limit), static_cast<int>((limit + 1) / 2),
                                 static_cast<int>(shared), gfp);
    if (err) pr_err("enable_cpucache failed for %s, error %d.\n", c->name, -err);
    return err;
}

// Before SLAB_FULL a cache gets one-entry arrays and no shared array, enough to work with;
// kmem_cache_init_late replaces them with proper ones. Only the two earliest states use the static
// node records; after them __kmalloc can supply one.
int setup_cpu_cache(kmem_cache* c, gfp_t gfp) {
    if (slab_state >= SLAB_FULL) return enable_cpucache(c, gfp);
    c->cpu_arrays = alloc_kmem_cache_cpus(1, 1);
    if (!c->cpu_arrays) return -ENOMEM;
    if (slab_state == SLAB_DOWN) {
        c->node_lists = &init_kmem_cache_node[0];
    } else if (slab_state == SLAB_PARTIAL) {
        c->node_lists = &init_kmem_cache_node[1];
    } else {
        auto* n = static_cast<kmem_cache_node*>(__kmalloc(sizeof(kmem_cache_node), gfp));
        BUG_ON(!n);
        kmem_node_init(n);
        c->node_lists = n;
    }
    c->node_lists->reap_due = jiffies + REAPTIMEOUT_NODE + reinterpret_cast<unsigned long>(c) % REAPTIMEOUT_NODE;
    c->batchcount = 1;
    c->limit = 1;
    return 0;
}

}  // namespace

// Replaces the per-CPU arrays of a live cache. Objects in the old arrays go back to their slabs,
// not into the new arrays. If the final node step fails, the new arrays and limits stay in force
// and -ENOMEM is returned.
int __do_tune_cpucache(kmem_cache* c, int limit, int batchcount, int shared, gfp_t gfp) {
    cpu_obj_cache* fresh = alloc_kmem_cache_cpus(static_cast<unsigned>(limit), static_cast<unsigned>(batchcount));
    if (!fresh) return -ENOMEM;
    cpu_obj_cache* prev = c->cpu_arrays;
    c->cpu_arrays = fresh;
    // The allocation and free paths use an array with interrupts off, so once every CPU has
    // answered this call none can still be working on the old arrays. Draining them earlier could
    // hand out an object twice.
    kick_all_cpus_sync();
    c->batchcount = static_cast<unsigned>(batchcount);
    c->limit = static_cast<unsigned>(limit);
    // These three are set before setup_kmem_cache_node runs, because it sizes the shared array and
    // the cap from them.
    c->sharedfactor = static_cast<unsigned>(shared);
    if (prev) {
        unsigned cpu;
        for_each_possible_cpu(cpu) {
            cpu_obj_cache* ac = per_cpu_ptr(prev, cpu);
            if (!ac->held) continue;
            kmem_cache_node* n = c->node_lists;
            LIST_HEAD(list);
            {
                spin_irqsave_guard g(&n->lists_lock);
                free_block(c, ac->entries, ac->held, &list);
            }
            slabs_destroy(c, &list);
        }
        free_percpu(prev);
    }
    return setup_kmem_cache_node(c, gfp);
}

// --- Geometry ----------------------------------------------------------

namespace {

// Counts the objects that fit in 2^order pages, and the bytes left. An index inside the slab costs
// one byte per object, rounded up to the alignment. For 128-byte objects in 4096 bytes at
// alignment 4: 4096 / 129 = 31 objects, 128 bytes remain, the index takes 32, and 96 are left.
// With the index outside, 32 fit and nothing is left.
void cache_estimate(unsigned order, unsigned size, unsigned align, bool off_slab, unsigned* left_over,
                    unsigned* num) {
    unsigned slab_size = PAGE_SIZE << order;
    unsigned n;
    if (off_slab) {
        n = slab_size / size;
        *left_over = slab_size - n * size;
    } else {
        n = slab_size / (size + 1);
        if (slab_size - n * size < ALIGN_UP(n, align)) n--;
        *left_over = slab_size - n * size - ALIGN_UP(n, align);
    }
    *num = n;
}

// Tries growing orders and records each acceptable one in the cache, so leaving the loop keeps the
// last that was recorded. If none was, objperslab stays 0, which __kmem_cache_create turns into
// -E2BIG.
unsigned calculate_slab_order(kmem_cache* c, unsigned size, unsigned align, unsigned flags) {
    unsigned left_over = 0;
    bool off_slab = flags & KC_OFF_SLAB;
    for (unsigned order = 0; order < MAX_ORDER; ++order) {
        if (off_slab && (PAGE_SIZE << order) < size) continue;
        unsigned remainder, num;
        cache_estimate(order, size, align, off_slab, &remainder, &num);
        if (!num) continue;
        // Larger orders only hold more objects, so there is no point in going on once the u8 index
        // is outgrown.
        if (num > SLAB_OBJ_MAX_NUM) break;
        if (off_slab && num > size) break;
        c->objperslab = num;
        c->slab_order = order;
        left_over = remainder;
        if (flags & KC_RECLAIMABLE) break;
        if (order >= slab_max_order) break;
        // Stops once the waste is an eighth of the slab or less. Objects of 1100 bytes with an
        // outside index leave 796 of 4096 bytes, which is too much; order 1 holds 7 and leaves 492
        // of 8192, if slab_max_order allows it.
        if (left_over * 8 <= (PAGE_SIZE << order)) break;
    }
    return left_over;
}

}  // namespace

// Fixes the geometry first, then the flags and sizes that depend on it, and sets up the arrays
// last, because the first slab may be built as soon as those exist.
int __kmem_cache_create(kmem_cache* c, unsigned flags) {
    unsigned size = ALIGN_UP(c->objsize, 4u);
    c->alignment = max(c->alignment, 4u);
    unsigned align = c->alignment;
    gfp_t gfp = slab_is_available() ? gfp_kernel : 0;
    if (size >= 128 && !slab_early_init && !(flags & KC_NO_LEAK_TRACE)) flags |= KC_OFF_SLAB;
    size = ALIGN_UP(size, align);
    // The 16-byte minimum also keeps small objects within the index limit: a 4096-byte slab holds
    // 240 of 16 bytes, but 12-byte objects would come to 315, over 255, and no order would be
    // accepted.
    size = max(size, ALIGN_UP(16u, align));
    c->objperslab = 0;
    unsigned left_over = calculate_slab_order(c, size, align, flags);
    if (!c->objperslab) return -E2BIG;
    unsigned index_size = ALIGN_UP(c->objperslab, align);
    // An outside index moves back in when the leftover space can hold it. With 192-byte objects,
    // 21 fit in 4096 bytes and 64 are left; at alignment 4 the index needs 24, so it goes inside
    // and 40 remain.
    if ((flags & KC_OFF_SLAB) && left_over >= index_size) {
        flags &= ~KC_OFF_SLAB;
        left_over -= index_size;
    }
    if (flags & KC_OFF_SLAB) index_size = c->objperslab;
    c->index_size = index_size;
    c->colour_step = max(CACHE_LINE, align);
    // Leftover space smaller than one step gives 0 colours, and every slab then starts at offset
    // 0.
    c->colour_count = left_over / c->colour_step;
    c->flags = flags;
    c->page_gfp = gfp_compound;
    // From here on objsize is the padded distance between objects, and the reciprocal must be
    // computed from this same value.
    c->objsize = size;
    c->objsize_reciprocal = reciprocal_value(size);
    if (flags & KC_OFF_SLAB) {
        // Only looks up the kmalloc cache that will hold the index arrays; cache_grow allocates
        // one from it for each new slab.
        c->index_cache = kmalloc_slab(index_size, 0);
        BUG_ON(ZERO_OR_NULL_PTR(c->index_cache));
    }
    int err = setup_cpu_cache(c, gfp);
    if (err) {
        __kmem_cache_shutdown(c);
        return err;
    }
    return 0;
}

// --- Reaping -----------------------------------------------------------

// One round of the periodic reaper on this CPU: idle objects of its
// arrays, and now and then of the shared arrays and the free slabs, go back.
void cache_reap_local() {
    // Gives up the round instead of waiting when the list is busy; the work runs again two seconds
    // later anyway.
    if (!mutex_trylock(&slab_mutex)) return;
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        // Many caches: the CPU's other work runs between them.
        cond_resched();
        kmem_cache_node* n = c->node_lists;
        // A cache that is only partly set up may already be on the list.
        if (!n || !c->cpu_arrays) continue;
        drain_array(c, cpu_cache(c), false);
        // The per-CPU array is looked at on every round, but the shared array and free slabs
        // belong to all CPUs, so whichever reaper first finds the time passed does them and sets
        // the next.
        if (time_after(n->reap_due, jiffies)) continue;
        n->reap_due = jiffies + REAPTIMEOUT_NODE;
        drain_array(c, n->shared_array, false);
        if (n->free_used) {
            n->free_used = 0;
        } else {
            // Releases about a fifth of the cap, counted in slabs: a cap of 332 at 32 objects per
            // slab gives 332 / 160, rounded up to 3. If a refill used up the partial slabs since
            // the last round, nothing is released.
            drain_freelist(c, DIV_ROUND_UP(n->free_cap, 5 * c->objperslab));
        }
    }
    mutex_unlock(&slab_mutex);
}

// Before the OOM step: every CPU's idle objects and every empty slab go
// back to the page allocator, not the share the periodic reaper returns.
void cache_shrink_all() {
    // An allocation made while creating or tuning a cache holds the mutex.
    if (!mutex_trylock(&slab_mutex)) return;
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches))
        if (c->cpu_arrays) ignore_result(__kmem_cache_shrink(c));
    mutex_unlock(&slab_mutex);
}

// --- Bootstrap ---------------------------------------------------------

void kmem_cache_init() {
    kmem_cache_of_caches = &kmem_cache_boot;
    kmem_node_init(&init_kmem_cache_node[0]);
    kmem_node_init(&init_kmem_cache_node[1]);
    // With more than 32 MiB of memory slabs may use order 1 to waste less; a value from the
    // command line takes precedence.
    if (!slab_max_order_set && totalram_pages > (32UL << 20) >> PAGE_SHIFT) slab_max_order = 1;
    create_boot_cache(kmem_cache_of_caches, "kmem_cache", sizeof(kmem_cache), KC_LINE_ALIGN);
    list_add(&kmem_cache_of_caches->cache_link, &slab_caches);
    slab_state = SLAB_PARTIAL;
    // This cache must come second: it takes the second static node record, and every later node
    // record is allocated with __kmalloc.
    kmalloc_caches[KMALLOC_SHIFT_LOW] = create_kmalloc_cache("kmalloc-node", 1 << KMALLOC_SHIFT_LOW, KC_LINE_ALIGN);
    slab_state = SLAB_PARTIAL_NODE;
    slab_early_init = 0;
    // The two start-up node records move into ordinary memory.
    kmem_cache* boot_users[] = {kmem_cache_of_caches, kmalloc_caches[KMALLOC_SHIFT_LOW]};
    for (kmem_cache* c : boot_users) {
        kmem_cache_node* old = c->node_lists;
        auto* n = static_cast<kmem_cache_node*>(__kmalloc(sizeof(kmem_cache_node), 0));
        BUG_ON(!n);
        // The copy is made after the allocation, which may itself have changed the old record, and
        // with interrupts off so that nothing alters it before the switch.
        unsigned long flags = arch_local_irq_save_inline();
        *n = *old;
        spin_lock_init(&n->lists_lock);
        // The list heads are part of the record, so the copied ones still point into the old one.
        // They are initialised afresh and the slabs spliced over; the counters are kept by the
        // copy.
        INIT_LIST_HEAD(&n->slabs_partial);
        INIT_LIST_HEAD(&n->slabs_full);
        INIT_LIST_HEAD(&n->slabs_free);
        list_splice(&old->slabs_partial, &n->slabs_partial);
        list_splice(&old->slabs_full, &n->slabs_full);
        list_splice(&old->slabs_free, &n->slabs_free);
        c->node_lists = n;
        arch_local_irq_restore_inline(flags);
    }
    create_kmalloc_caches(KC_LINE_ALIGN);
}

namespace {

constexpr unsigned long REAPTIMEOUT_AC = 2 * HZ;
DEFINE_PER_CPU(delayed_work, slab_reap_work);

// Queues itself again on the same CPU, which keeps cache_reap_local working on that CPU's arrays.
// Rounding the delay lets it expire together with other timers.
void cache_reap(work_item* w) {
    cache_reap_local();
    queue_delayed_work_on(static_cast<int>(smp_processor_id()), system_wq, to_delayed_work(w),
                          round_jiffies_relative(REAPTIMEOUT_AC));
}

// Arms a CPU's reaper once the system workqueue exists; an armed work
// keeps its function.
void start_cpu_timer(unsigned cpu) {
    delayed_work* w = &per_cpu(slab_reap_work, cpu);
    // Both cpucache_init and the CPU notifier call this, in either order. The function pointer
    // marks an armed work, so a second call does nothing.
    if (!system_wq || w->work.func) return;
    INIT_DELAYED_WORK(w, cache_reap);
    w->timer.base_flags |= WHEEL_DEFERRABLE;  // never wakes an idle CPU for this
    queue_delayed_work_on(static_cast<int>(cpu), system_wq, w, __round_jiffies_relative(HZ, static_cast<int>(cpu)));
}

// A departed CPU's arrays go back to the slabs, and the empty slabs with
// them; the node keeps one batch less of free objects.
void cpuup_canceled(unsigned cpu) {
    mutex_guard g(&slab_mutex);
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        kmem_cache_node* n = c->node_lists;
        if (!n || !c->cpu_arrays) continue;
        {
            spin_irqsave_guard lg(&n->lists_lock);
            // Stops at 0, since an unsigned subtraction below it would wrap to a huge cap.
            n->free_cap = n->free_cap > c->batchcount ? n->free_cap - c->batchcount : 0;
        }
        drain_cpu_array(c, cpu);
        drain_freelist(c, ~0U);
    }
}

// A CPU about to come up: every cache has its node record, a cap for the
// CPUs online now, and its shared array.
int cpuup_prepare() {
    mutex_guard g(&slab_mutex);
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        kmem_cache_node* n = c->node_lists;
        if (!n) {
            if (setup_kmem_cache_node(c, gfp_kernel)) return -ENOMEM;
            continue;
        }
        spin_irqsave_guard lg(&n->lists_lock);
        n->free_cap = (1 + num_online_cpus()) * c->batchcount + c->objperslab;
    }
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) {
        kmem_cache_node* n = c->node_lists;
        if (!c->sharedfactor || n->shared_array) continue;
        cpu_obj_cache* shared =
            alloc_arraycache(static_cast<unsigned long long>(c->sharedfactor) * c->batchcount, SHARED_MARKER, gfp_kernel);
        if (!shared) return -ENOMEM;
        {
            spin_irqsave_guard lg(&n->lists_lock);
            // The array is allocated before the lock is taken, as gfp_kernel may sleep. Once it is
            // installed the local pointer is cleared, so the kfree below releases it only if it
            // was not needed.
            if (!n->shared_array) {
                n->shared_array = shared;
                shared = nullptr;
            }
        }
        kfree(shared);
    }
    return 0;
}

int cpuup_callback(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu));
    // The frozen bit marks changes made during suspend and resume; with it masked off they are
    // handled like ordinary ones.
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        if (cpuup_prepare()) {
            cpuup_canceled(cpu);
            return notifier_from_errno(-ENOMEM);
        }
        break;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_PREPARE: {
        delayed_work* w = &per_cpu(slab_reap_work, cpu);
        // The work is cancelled while its CPU is still up, waiting for a running round to finish.
        // Clearing the function lets start_cpu_timer arm it again, whether the shutdown fails or
        // the CPU returns later.
        if (w->work.func) cancel_delayed_work_sync(w);
        w->work.func = nullptr;  // un-armed
        break;
    }
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        cpuup_canceled(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

constinit notifier cpucache_notifier = {.notifier_call = cpuup_callback, .next = nullptr, .priority = 0};

}  // namespace

// Gives each cache created so far its full arrays in place of the one-entry ones. A failure this
// early is fatal. After SLAB_FULL, new caches get full arrays at creation.
void kmem_cache_init_late() {
    slab_state = SLAB_UP;
    mutex_lock(&slab_mutex);
    for (kmem_cache* c : list_entries<&kmem_cache::cache_link>(&slab_caches)) BUG_ON(enable_cpucache(c, gfp_nofs));
    mutex_unlock(&slab_mutex);
    slab_state = SLAB_FULL;
    register_cpu_notifier(&cpucache_notifier);
}

// CPUs that came up before the system workqueue existed were skipped by start_cpu_timer, so their
// reapers are armed here.
static int __init cpucache_init() {
    unsigned cpu;
    for_each_online_cpu(cpu) start_cpu_timer(cpu);
    slab_state = SLAB_FULL;
    return 0;
}
device_initcall(cpucache_init);

static int __init slab_max_order_setup(char* str) {
    int order;
    get_option(&str, &order);
    // Clamped to the orders the page allocator can serve: -1 becomes 0, and anything too large
    // becomes MAX_ORDER - 1.
    slab_max_order = static_cast<unsigned>(order < 0 ? 0 : min(order, static_cast<int>(MAX_ORDER - 1)));
    slab_max_order_set = true;
    return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

// Accepted so that the option is recognised; it changes nothing here.
static int __init noaliencache_setup(char*) { return 1; }
__setup("noaliencache", noaliencache_setup);
