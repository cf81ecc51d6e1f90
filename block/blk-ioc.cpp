// Per-task I/O contexts: the priority and request batching of a task (or of
// threads that share one), and the links to queues whose scheduler keeps
// per-task state. Links are torn down from either side; the queue lock
// comes before the context lock, so the context side only tries it.
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/iocontext.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "blk.h"

namespace {

// Ties a task's I/O context to the queues it uses. Each icq sits in the context's radix tree and
// list and in the queue's list at once, so unlinking one takes both locks. A context keeps
// task_count and active_users for attached tasks and refs for its memory. When the last active
// user leaves, the scheduler's exit hook runs on the icqs; when the last reference goes, the
// context is freed, through a work item if icqs are still linked.
kmem_cache* iocontext_cachep;

void icq_free_icq_rcu(rcu_callback* head) {
    // Runs after a grace period, when lookups that found this icq under rcu_read_lock have
    // finished with it.
    io_cq* icq = container_of(head, io_cq, rcu);
    kmem_cache_free(icq->free_cache, icq);
}

void ioc_exit_icq(io_cq* icq) {
    // Both the last active user's exit and the final teardown come here; the flag keeps the
    // scheduler's hook from running twice.
    if (icq->link_state & ICQ_EXITED) return;
    elevator* e = icq->link_queue->scheduler;
    if (e && e->type->ops.exit_icq) e->type->ops.exit_icq(icq);
    icq->link_state |= ICQ_EXITED;
}

// Both ctx_lock and the queue lock held.
void ioc_destroy_icq(io_cq* icq) {
    io_context* ioc = icq->link_ctx;
    blkdev_queue* q = icq->link_queue;
    elevator* e = q->scheduler;
    radix_tree_delete(&ioc->link_tree, static_cast<unsigned long>(q->queue_id));
    list_del_init(&icq->on_ctx);
    list_del_init(&icq->on_queue);
    // A stale hint would hand later lookups an icq that is about to be freed.
    if (ioc->link_hint == icq) ioc->link_hint = nullptr;
    ioc_exit_icq(icq);
    // The RCU callback receives just the icq, so the cache is noted while the queue's scheduler is
    // at hand.
    icq->free_cache = e->type->icq_cache;
    call_rcu(&icq->rcu, icq_free_icq_rcu);
}

void ioc_release_fn(work_item* w) {
    io_context* ioc = container_of(w, io_context, releaser);
    unsigned long flags;
    spin_lock_irqsave(&ioc->ctx_lock, flags);
    while (!list_empty(&ioc->link_list)) {
        io_cq* icq = list_first_entry(&ioc->link_list, io_cq, on_ctx);
        blkdev_queue* q = icq->link_queue;
        if (spin_trylock(q->qlock)) {
            ioc_destroy_icq(icq);
            spin_unlock(q->qlock);
        } else {
            // The holder of the queue lock may itself be waiting for ctx_lock, as in
            // ioc_clear_queue. Dropping it lets that side proceed; the list may change meanwhile,
            // so the loop starts again from its head.
            spin_unlock_irqrestore(&ioc->ctx_lock, flags);
            cpu_relax();
            spin_lock_irqsave(&ioc->ctx_lock, flags);
        }
    }
    spin_unlock_irqrestore(&ioc->ctx_lock, flags);
    kmem_cache_free(iocontext_cachep, ioc);
}

int blk_ioc_init() {
    iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
    return 0;
}
subsys_initcall(blk_ioc_init);

}  // namespace

void get_io_context(io_context* ioc) {
    BUG_ON(atomic_read(&ioc->refs) <= 0);
    atomic_inc(&ioc->refs);
}

void put_io_context(io_context* ioc) {
    if (!ioc) return;
    BUG_ON(atomic_read(&ioc->refs) <= 0);
    if (!atomic_dec_and_test(&ioc->refs)) return;
    bool free_now;
    {
        spin_irqsave_guard g(&ioc->ctx_lock);
        free_now = list_empty(&ioc->link_list);
        // From here the context belongs to ioc_release_fn, which unlinks the icqs and frees it.
        if (!free_now) schedule_work(&ioc->releaser);
    }
    if (free_now) kmem_cache_free(iocontext_cachep, ioc);
}

void put_io_context_active(io_context* ioc) {
    if (!atomic_dec_and_test(&ioc->active_users)) {
        put_io_context(ioc);
        return;
    }
    unsigned long flags;
retry:
    spin_lock_irqsave(&ioc->ctx_lock, flags);
    io_cq* icq;
    list_for_each_entry(icq, &ioc->link_list, on_ctx) {
        // Makes the retry below harmless: a walk restarted from the head passes over icqs already
        // handled.
        if (icq->link_state & ICQ_EXITED) continue;
        if (spin_trylock(icq->link_queue->qlock)) {
            ioc_exit_icq(icq);
            spin_unlock(icq->link_queue->qlock);
        } else {
            spin_unlock_irqrestore(&ioc->ctx_lock, flags);
            cpu_relax();
            goto retry;
        }
    }
    spin_unlock_irqrestore(&ioc->ctx_lock, flags);
    put_io_context(ioc);
}

void exit_io_context(task_struct* t) {
    io_context* ioc;
    task_lock(t);
    ioc = t->io_ctx;
    // Cleared under the task lock, so a concurrent get_task_io_context either has its own
    // reference already or finds null.
    t->io_ctx = nullptr;
    task_unlock(t);
    if (!ioc) return;
    atomic_dec(&ioc->task_count);
    put_io_context_active(ioc);
}

void ioc_clear_queue(blkdev_queue* q) {
    // The caller holds the queue lock with interrupts off, since the context lock is taken here
    // without disabling them. Each pass unlinks the first entry, which ends the loop.
    while (!list_empty(&q->ctx_links)) {
        io_cq* icq = list_first_entry(&q->ctx_links, io_cq, on_queue);
        io_context* ioc = icq->link_ctx;
        spin_lock(&ioc->ctx_lock);
        ioc_destroy_icq(icq);
        spin_unlock(&ioc->ctx_lock);
    }
}

int create_task_io_context(task_struct* t, gfp_t gfp, int) {
    auto* ioc = static_cast<io_context*>(kmem_cache_alloc(iocontext_cachep, gfp | __GFP_ZERO));
    if (!ioc) return -ENOMEM;
    atomic_set(&ioc->refs, 1);
    atomic_set(&ioc->task_count, 1);
    atomic_set(&ioc->active_users, 1);
    spin_lock_init(&ioc->ctx_lock);
    INIT_RADIX_TREE(&ioc->link_tree, GFP_ATOMIC | __GFP_HIGH);
    INIT_LIST_HEAD(&ioc->link_list);
    INIT_WORK(&ioc->releaser, ioc_release_fn);
    int ret = 0;
    task_lock(t);
    // A task may attach a context to itself even while exiting, but not to another exiting task.
    // If someone attached one first, the new one is dropped and 0 returned, so callers must reread
    // io_ctx.
    if (!t->io_ctx && (t == current || !(t->flags & PF_EXITING))) {
        t->io_ctx = ioc;
    } else {
        kmem_cache_free(iocontext_cachep, ioc);
        ret = t->io_ctx ? 0 : -EBUSY;
    }
    task_unlock(t);
    return ret;
}

io_context* get_task_io_context(task_struct* t, gfp_t gfp, int node) {
    for (;;) {
        task_lock(t);
        io_context* ioc = t->io_ctx;
        if (ioc) {
            get_io_context(ioc);
            task_unlock(t);
            return ioc;
        }
        task_unlock(t);
        if (create_task_io_context(t, gfp, node)) return nullptr;
    }
}

io_context* create_io_context(gfp_t gfp, int node) {
    WARN_ON_ONCE(irqs_disabled() && (gfp & __GFP_WAIT));
    // A failed allocation shows up as the null returned below. No reference is taken for the
    // caller.
    if (unlikely(!current->io_ctx)) ignore_result(create_task_io_context(current, gfp, node));
    return current->io_ctx;
}

io_cq* ioc_lookup_icq(io_context* ioc, blkdev_queue* q) {
    rcu_read_lock();
    io_cq* icq = read_once(ioc->link_hint);
    if (icq && icq->link_queue == q) {
        rcu_read_unlock();
        return icq;
    }
    icq = static_cast<io_cq*>(radix_tree_lookup(&ioc->link_tree, static_cast<unsigned long>(q->queue_id)));
    // An entry under this id counts just when it belongs to this very queue; a match becomes the
    // hint for the next lookup.
    if (icq && icq->link_queue == q)
        write_once(ioc->link_hint, icq);
    else
        icq = nullptr;
    rcu_read_unlock();
    return icq;
}

io_cq* ioc_create_icq(io_context* ioc, blkdev_queue* q, gfp_t gfp) {
    iosched_type* et = q->scheduler->type;
    auto* icq = static_cast<io_cq*>(kmem_cache_alloc(et->icq_cache, gfp | __GFP_ZERO));
    if (!icq) return nullptr;
    // Tree nodes are set aside before the spinlocks are taken, because the insertion under them
    // cannot sleep for memory.
    if (radix_tree_maybe_preload(gfp) < 0) {
        kmem_cache_free(et->icq_cache, icq);
        return nullptr;
    }
    icq->link_ctx = ioc;
    icq->link_queue = q;
    INIT_LIST_HEAD(&icq->on_queue);
    INIT_LIST_HEAD(&icq->on_ctx);
    spin_lock_irq(q->qlock);
    spin_lock(&ioc->ctx_lock);
    if (likely(!radix_tree_insert(&ioc->link_tree, static_cast<unsigned long>(q->queue_id), icq))) {
        list_add(&icq->on_ctx, &ioc->link_list);
        list_add(&icq->on_queue, &q->ctx_links);
        if (et->ops.init_icq) et->ops.init_icq(icq);
    } else {
        // Someone linked first: adopt theirs.
        kmem_cache_free(et->icq_cache, icq);
        // Both locks are still held, so the winner's icq cannot be destroyed before it is found.
        icq = ioc_lookup_icq(ioc, q);
        if (!icq) pr_err("cfq: icq link failed!\n");
    }
    spin_unlock(&ioc->ctx_lock);
    spin_unlock_irq(q->qlock);
    radix_tree_preload_end();
    return icq;
}

int copy_io(unsigned long clone_flags, task_struct* tsk) {
    io_context* ioc = current->io_ctx;
    if (!ioc) return 0;
    if (clone_flags & CLONE_IO) {
        WARN_ON_ONCE(atomic_read(&ioc->active_users) <= 0 || atomic_read(&ioc->task_count) <= 0);
        // The child gets one of each count, which exit_io_context gives back one by one.
        get_io_context(ioc);
        atomic_inc(&ioc->active_users);
        atomic_inc(&ioc->task_count);
        tsk->io_ctx = ioc;
    } else if (ioc->io_priority) {
        io_context* n = get_task_io_context(tsk, GFP_KERNEL, -1);
        if (!n) return -ENOMEM;
        n->io_priority = ioc->io_priority;
        // Creation set refs to 1 and the lookup made it 2; this put leaves the child's own.
        put_io_context(n);
    }
    return 0;
}
