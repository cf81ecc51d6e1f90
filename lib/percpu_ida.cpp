// Per-CPU tag allocator.
//
// An allocator that may wait sleeps on the pool until a free wakes it (or a
// signal its state allows ends the wait); one that may not wait
// (TASK_RUNNING) gets -ENOSPC at once.
#include <asm/irqflags.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/percpu_ida.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Moves nr tags from the top of src to the top of dst, keeping their order.
inline void move_tags(unsigned* dst, unsigned* dst_nr, unsigned* src, unsigned* src_nr, unsigned nr) {
    *src_nr -= nr;
    memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
    *dst_nr += nr;
}

inline percpu_ida_cpu* cache_of(percpu_ida* pool, unsigned cpu) { return per_cpu_ptr(pool->cpu_caches, cpu); }

// With the pool lock held: empties some other CPU's cache into tags.
void steal_tags(percpu_ida* pool, percpu_ida_cpu* tags) {
    unsigned cpus_have_tags = cpumask_weight(&pool->cpus_with_tags);
    for (; cpus_have_tags; cpus_have_tags--) {
        unsigned cpu = cpumask_next(pool->last_stolen, &pool->cpus_with_tags);
        if (cpu >= nr_cpu_ids) {
            cpu = cpumask_first(&pool->cpus_with_tags);
            if (cpu >= nr_cpu_ids) return;
        }
        pool->last_stolen = cpu;
        percpu_ida_cpu* remote = cache_of(pool, cpu);
        cpumask_clear_cpu(cpu, &pool->cpus_with_tags);
        if (remote == tags) continue;
        spin_lock(&remote->lock);
        if (remote->free_count) {
            memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->free_count);
            tags->free_count = remote->free_count;
            remote->free_count = 0;
        }
        spin_unlock(&remote->lock);
        if (tags->free_count) return;
    }
}

// With the pool lock held: refills this CPU's cache from the global stack.
inline void alloc_global_tags(percpu_ida* pool, percpu_ida_cpu* tags) {
    move_tags(tags->freelist, &tags->free_count, pool->free_stack, &pool->free_count,
              min(pool->free_count, pool->move_batch));
}

inline int alloc_local_tag(percpu_ida_cpu* tags) {
    spin_guard guard(&tags->lock);
    return tags->free_count ? static_cast<int>(tags->freelist[--tags->free_count]) : -ENOSPC;
}

// Pages the global stack takes, as a power of two; counted in 64 bits,
// since a large pool's byte count does not fit in a word.
unsigned stack_pages_order(unsigned long nr_tags) {
    const u64 bytes = static_cast<u64>(nr_tags) * sizeof(unsigned);
    unsigned order = 0;
    while ((static_cast<u64>(PAGE_SIZE) << order) < bytes) order++;
    return order;
}

// The largest stack one allocation could hold: its size must fit in a word.
constexpr unsigned MAX_STACK_ORDER = 31 - PAGE_SHIFT;

}  // namespace

int __percpu_ida_init(percpu_ida* pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size) {
    memset(pool, 0, sizeof(*pool));
    spin_lock_init(&pool->lock);
    pool->tag_count = nr_tags;
    pool->cpu_max = max_size;
    pool->move_batch = batch_size;
    pool->last_stolen = nr_cpu_ids;
    init_waitqueue_head(&pool->wait);
    if (nr_tags > 0x80000000UL) {
        printk(KERN_ERR "percpu_ida_init(): nr_tags too large\n");
        return -EINVAL;
    }
    // The global stack takes whole pages (a power-of-two number of them).
    const unsigned order = stack_pages_order(nr_tags);
    if (order > MAX_STACK_ORDER) return -ENOMEM;
    pool->free_stack = static_cast<unsigned*>(kmalloc(PAGE_SIZE << order, GFP_KERNEL));
    if (!pool->free_stack) return -ENOMEM;
    for (unsigned i = 0; i < nr_tags; i++) pool->free_stack[i] = i;
    pool->free_count = nr_tags;
    pool->cpu_caches = static_cast<percpu_ida_cpu*>(
        __alloc_percpu(sizeof(percpu_ida_cpu) + pool->cpu_max * sizeof(unsigned), sizeof(unsigned)));
    if (!pool->cpu_caches) {
        percpu_ida_destroy(pool);
        return -ENOMEM;
    }
    unsigned cpu;
    for_each_possible_cpu(cpu) spin_lock_init(&cache_of(pool, cpu)->lock);
    return 0;
}
EXPORT_SYMBOL(__percpu_ida_init);

void percpu_ida_destroy(percpu_ida* pool) {
    free_percpu(pool->cpu_caches);
    kfree(pool->free_stack);
    pool->cpu_caches = nullptr;
    pool->free_stack = nullptr;
}
EXPORT_SYMBOL(percpu_ida_destroy);

int percpu_ida_alloc(percpu_ida* pool, int state) {
    unsigned long flags = arch_local_irq_save();
    percpu_ida_cpu* tags = this_cpu_ptr(pool->cpu_caches);
    int tag = alloc_local_tag(tags);
    if (tag >= 0) {
        arch_local_irq_restore(flags);
        return tag;
    }
    DEFINE_WAIT(wait);
    for (;;) {
        spin_lock(&pool->lock);
        // Queued before looking, so that a free in between still wakes us.
        if (state != TASK_RUNNING) prepare_to_wait(&pool->wait, &wait, state);
        if (!tags->free_count) alloc_global_tags(pool, tags);
        if (!tags->free_count) steal_tags(pool, tags);
        if (tags->free_count) {
            tag = tags->freelist[--tags->free_count];
            if (tags->free_count) cpumask_set_cpu(smp_processor_id(), &pool->cpus_with_tags);
        }
        spin_unlock(&pool->lock);
        arch_local_irq_restore(flags);
        if (tag >= 0 || state == TASK_RUNNING) break;
        if (signal_pending_state(state, current)) {
            tag = -ERESTARTSYS;
            break;
        }
        schedule();
        // Again, on whichever CPU this now is.
        flags = arch_local_irq_save();
        tags = this_cpu_ptr(pool->cpu_caches);
    }
    if (state != TASK_RUNNING) finish_wait(&pool->wait, &wait);
    return tag;
}
EXPORT_SYMBOL(percpu_ida_alloc);

void percpu_ida_free(percpu_ida* pool, unsigned int tag) {
    BUG_ON(tag >= pool->tag_count);
    unsigned long flags = arch_local_irq_save();
    percpu_ida_cpu* tags = this_cpu_ptr(pool->cpu_caches);
    spin_lock(&tags->lock);
    tags->freelist[tags->free_count++] = tag;
    unsigned nr_free = tags->free_count;
    spin_unlock(&tags->lock);
    if (nr_free == 1) {
        cpumask_set_cpu(smp_processor_id(), &pool->cpus_with_tags);
        wake_up(&pool->wait);
    }
    if (nr_free == pool->cpu_max) {
        spin_lock(&pool->lock);
        // Re-check: another CPU may have stolen them meanwhile.
        if (tags->free_count == pool->cpu_max) {
            move_tags(pool->free_stack, &pool->free_count, tags->freelist, &tags->free_count, pool->move_batch);
            wake_up(&pool->wait);
        }
        spin_unlock(&pool->lock);
    }
    arch_local_irq_restore(flags);
}
EXPORT_SYMBOL(percpu_ida_free);

int percpu_ida_for_each_free(percpu_ida* pool, int (*fn)(unsigned int, void*), void* data) {
    unsigned long flags = arch_local_irq_save();
    int err = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        percpu_ida_cpu* remote = cache_of(pool, cpu);
        spin_guard guard(&remote->lock);
        for (unsigned i = 0; i < remote->free_count && !err; i++) err = fn(remote->freelist[i], data);
        if (err) break;
    }
    if (!err) {
        spin_guard guard(&pool->lock);
        for (unsigned i = 0; i < pool->free_count && !err; i++) err = fn(pool->free_stack[i], data);
    }
    arch_local_irq_restore(flags);
    return err;
}
EXPORT_SYMBOL(percpu_ida_for_each_free);

unsigned int percpu_ida_free_tags(percpu_ida* pool, int cpu) {
    if (cpu == static_cast<int>(nr_cpu_ids)) return pool->free_count;
    return cache_of(pool, cpu)->free_count;
}
EXPORT_SYMBOL(percpu_ida_free_tags);
