// Memory pools: try the allocator, fall back to the reserve, and when both
// fail and the caller may sleep, wait for an element to come back. Freed
// elements refill the reserve before going back to the allocator.
#include <asm/barrier.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mempool.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

namespace {

constexpr gfp_t kPoolFlags = gfp_no_reserves | gfp_no_retry | gfp_no_warn;
constexpr unsigned long kRetryJiffies = 5 * HZ;

void add_element(mempool* pool, void* element) {
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

void* remove_element(mempool* pool) {
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}


}  // namespace

void mempool_destroy(mempool* pool) {
    if (!pool) return;
    while (pool->curr_nr) pool->free(remove_element(pool), pool->pool_data);
    kfree(pool->elements);
    kfree(pool);
}
EXPORT_SYMBOL(mempool_destroy);

mempool* mempool_create_node(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* pool_data, gfp_t gfp,
                             int) {
    auto* pool = static_cast<mempool*>(kzalloc(sizeof(mempool), gfp));
    if (!pool) return nullptr;
    pool->elements = static_cast<void**>(kmalloc_array(static_cast<size_t>(min_nr), sizeof(void*), gfp));
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->wait);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc;
    pool->free = free;
    while (pool->curr_nr < pool->min_nr) {
        void* element = pool->alloc(gfp, pool->pool_data);
        if (!element) {
            mempool_destroy(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}
EXPORT_SYMBOL(mempool_create_node);

mempool* mempool_create(int min_nr, mempool_alloc_t alloc, mempool_free_t free, void* pool_data) {
    return mempool_create_node(min_nr, alloc, free, pool_data, gfp_kernel, -1);
}
EXPORT_SYMBOL(mempool_create);

void* mempool_alloc(mempool* pool, gfp_t gfp) {
    gfp |= kPoolFlags;
    // The first attempt must not sleep or start I/O: the reserve is there.
    gfp_t gfp_temp = gfp & ~(gfp_may_sleep | gfp_may_io);
    for (;;) {
        if (void* element = pool->alloc(gfp_temp, pool->pool_data)) return element;
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr) {
            void* element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            smp_wmb();
            return element;
        }
        if (gfp != gfp_temp) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp;
            continue;
        }
        if (!(gfp & gfp_may_sleep)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        // Queued before the lock drops, so a free that follows wakes us.
        // The timeout retries the allocator: memory may come back without
        // an element coming back to this pool.
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(static_cast<long>(kRetryJiffies));
        finish_wait(&pool->wait, &wait);
    }
}
EXPORT_SYMBOL(mempool_alloc);

void mempool_free(void* element, mempool* pool) {
    if (!element) return;
    smp_rmb();
    if (unlikely(read_once(pool->curr_nr) < pool->min_nr)) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}
EXPORT_SYMBOL(mempool_free);

int mempool_resize(mempool* pool, int new_min_nr, gfp_t gfp) {
    BUG_ON(new_min_nr <= 0);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void* element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    auto** fresh = static_cast<void**>(kmalloc_array(static_cast<size_t>(new_min_nr), sizeof(void*), gfp));
    if (!fresh) return -ENOMEM;
    spin_lock_irqsave(&pool->lock, flags);
    if (unlikely(new_min_nr <= pool->min_nr)) {
        // Another resize won the race.
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(fresh);
        return 0;
    }
    memcpy(fresh, pool->elements, static_cast<size_t>(pool->curr_nr) * sizeof(void*));
    kfree(pool->elements);
    pool->elements = fresh;
    pool->min_nr = new_min_nr;
    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void* element = pool->alloc(gfp, pool->pool_data);
        // The new minimum holds already: frees fill the rest of the
        // reserve, as they would after any allocation from it.
        if (!element) return 0;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}
EXPORT_SYMBOL(mempool_resize);

void* mempool_alloc_slab(gfp_t gfp, void* pool_data) {
    return kmem_cache_alloc(static_cast<kmem_cache*>(pool_data), gfp);
}
EXPORT_SYMBOL(mempool_alloc_slab);
void mempool_free_slab(void* element, void* pool_data) {
    kmem_cache_free(static_cast<kmem_cache*>(pool_data), element);
}
EXPORT_SYMBOL(mempool_free_slab);
void* mempool_kmalloc(gfp_t gfp, void* pool_data) { return kmalloc(reinterpret_cast<size_t>(pool_data), gfp); }
EXPORT_SYMBOL(mempool_kmalloc);
void mempool_kfree(void* element, void*) { kfree(element); }
EXPORT_SYMBOL(mempool_kfree);
void* mempool_alloc_pages(gfp_t gfp, void* pool_data) {
    return alloc_pages(gfp, static_cast<unsigned>(reinterpret_cast<unsigned long>(pool_data)));
}
EXPORT_SYMBOL(mempool_alloc_pages);
void mempool_free_pages(void* element, void* pool_data) {
    __free_pages(static_cast<page*>(element), static_cast<unsigned>(reinterpret_cast<unsigned long>(pool_data)));
}
EXPORT_SYMBOL(mempool_free_pages);
