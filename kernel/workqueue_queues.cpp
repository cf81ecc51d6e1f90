// Workqueues, the queue side: creation and destruction, unbound attributes,
// flushing by colours, draining, the rescuer, freezing, CPU hot-plug and the
// system workqueues.
#include "workqueue_internal.h"

#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

// Builds workqueues out of pool_workqueues, each tying one workqueue to one worker_pool, and runs
// them until they are freed. Per-CPU queues keep one per possible CPU for life; unbound queues use
// a refcounted one that apply_workqueue_attrs can replace. flush_workqueue waits by colour: items
// carry the work colour current when they were queued, and the flush colour follows behind it.
// Draining repeats flushes, and destruction drains first. Freezing sets the limits of freezable
// queues to 0 through pwq_adjust_max_active. Locks nest as wq_pool_mutex, then a queue's mutex,
// then a pool's lock.
constinit list_link workqueues = LIST_HEAD_INIT(workqueues);

workqueue* system_wq;
workqueue* system_highpri_wq;
EXPORT_SYMBOL(system_highpri_wq);
workqueue* system_long_wq;
EXPORT_SYMBOL(system_long_wq);
workqueue* system_unbound_wq;
EXPORT_SYMBOL(system_unbound_wq);
workqueue* system_freezable_wq;
EXPORT_SYMBOL(system_freezable_wq);
workqueue* system_power_efficient_wq;
EXPORT_SYMBOL(system_power_efficient_wq);
workqueue* system_freezable_power_efficient_wq;
EXPORT_SYMBOL(system_freezable_power_efficient_wq);

namespace {
constexpr int RESCUER_NICE_LEVEL = HIGHPRI_NICE_LEVEL;
// The larger of the general limit and four items per CPU, so big machines are not held to the
// general limit: with NR_CPUS at 256 it is at least 1024.
constexpr int WQ_UNBOUND_MAX_ACTIVE = int(WQ_MAX_ACTIVE) > 4 * NR_CPUS ? int(WQ_MAX_ACTIVE) : 4 * NR_CPUS;

constinit kmem_cache* pwq_cache;
// Both tables are indexed by priority, 0 normal and 1 high, and stay null until init_workqueues
// fills them, so no unbound queue can be created before that.
constinit workqueue_attrs* unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
constinit workqueue_attrs* ordered_wq_attrs[NR_STD_WORKER_POOLS];
constinit bool wq_power_efficient = false;
constinit bool wq_disable_numa = false;

// Forces the limit into 1..lim and warns when it had to. A request of 0 through
// workqueue_set_max_active becomes 1; __alloc_workqueue_key swaps 0 for the default before calling
// here.
int wq_clamp_max_active(int max_active, unsigned flags, const char* name) {
    int lim = (flags & WQ_UNBOUND) ? WQ_UNBOUND_MAX_ACTIVE : int(WQ_MAX_ACTIVE);
    if (max_active < 1 || max_active > lim)
        pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
                max_active, name, 1, lim);
    return max_active < 1 ? 1 : max_active > lim ? lim : max_active;
}

void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from) {
    to->nice = from->nice;
    cpumask_copy(&to->mask, &from->mask);
    to->no_numa = from->no_numa;
}

// Resets a raw cache object. The initial reference belongs to the queue's slot that the caller
// fills, cpu_pwqs or numa_pwq_tbl[0].
void init_pwq(pool_workqueue* pwq, workqueue* wq, worker_pool* pool) {
    // The address shares work->data with the flag bits, and work_pwq masks those off, so the low
    // bits of the pointer must be zero.
    BUG_ON(reinterpret_cast<unsigned long>(pwq) & WORK_STRUCT_FLAG_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    // Colour 0 is a real colour, so the zeroed field would read as a pending flush; -1 means none.
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// wq->mutex held.
void link_pwq(pool_workqueue* pwq) {
    workqueue* wq = pwq->wq;
    // A pool_workqueue that is already linked keeps its colour and place, so a repeated call does
    // nothing.
    if (!list_empty(&pwq->pwqs_node)) return;
    // Must match the queue's colour now, since the next flush expects to move every linked
    // pool_workqueue on by exactly one colour.
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    // Linked last, so that a reader walking the list under RCU finds the colour and limit already
    // set.
    list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

// wq_pool_mutex held.
pool_workqueue* alloc_unbound_pwq(workqueue* wq, const workqueue_attrs* attrs) {
    // The pool reference obtained here passes to the new pool_workqueue and is given back by
    // pwq_unbound_release_workfn, or below if the allocation fails.
    worker_pool* pool = get_unbound_pool(attrs);
    if (!pool) return nullptr;
    auto* pwq = static_cast<pool_workqueue*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

void rcu_free_pwq(rcu_callback* rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

void free_workqueue(workqueue* wq) {
    free_workqueue_attrs(wq->unbound_attrs);
    kfree(wq);
}

// On failure the pool_workqueues made so far stay linked; the caller cleans up through
// destroy_workqueue, which copes with a half-built queue.
int alloc_and_link_pwqs(workqueue* wq) {
    int highpri = (wq->flags & WQ_HIGHPRI) ? 1 : 0;
    if (!(wq->flags & WQ_UNBOUND)) {
        unsigned cpu;
        for_each_possible_cpu(cpu) {
            auto* pwq = static_cast<pool_workqueue*>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
            if (!pwq) return -ENOMEM;
            init_pwq(pwq, wq, cpu_worker_pool(static_cast<int>(cpu), highpri));
            wq->cpu_pwqs[cpu] = pwq;
            mutex_lock(&wq->mutex);
            link_pwq(pwq);
            mutex_unlock(&wq->mutex);
        }
        return 0;
    }
    if (wq->flags & __WQ_ORDERED) {
        int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        // Ordering rests on there being a single pool_workqueue, so the default one must be both
        // first and last on the list.
        WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
             "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

// Thread of a WQ_MEM_RECLAIM queue. It sleeps until a pool_workqueue appears on wq->maydays, then
// joins that pool as a temporary worker and runs the queue's items itself, so progress does not
// depend on a new worker being created.
int rescuer_thread(void* arg) {
    auto* rescuer = static_cast<worker*>(arg);
    workqueue* wq = rescuer->rescue_wq;
    set_user_nice(current, RESCUER_NICE_LEVEL);
    rescuer->task->flags |= PF_WQ_WORKER;
    for (;;) {
        // Set before the stop flag and the list are looked at: a wake-up arriving after those
        // checks then makes schedule() return instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Sampled before the list is emptied and acted on after it, so requests already listed
        // when the stop is seen are still served before the thread exits.
        bool should_stop = kthread_should_stop();
        spin_lock_irq(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            pool_workqueue* pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
            worker_pool* pool = pwq->pool;
            __set_current_state(TASK_RUNNING);
            list_del_init(&pwq->mayday_node);
            spin_unlock_irq(&wq_mayday_lock);

            // Attaching comes before the spinlock and detaching after it, because the pool's
            // worker list is guarded by attach_mutex, which may sleep.
            worker_attach_to_pool(rescuer, pool);
            spin_lock_irq(&pool->lock);
            rescuer->pool = pool;
            WARN_ON_ONCE(!list_empty(&rescuer->scheduled));
            // Only this workqueue's items: the pool's own workers do the rest.
            work_item *work, *n;
            list_for_each_entry_safe(work, n, &pool->worklist, entry) {
                // Items linked to this one move along with it, which may include the saved next
                // entry; passing n lets the helper update the cursor so the walk stays on the
                // worklist.
                if (work_pwq(work) == pwq) move_linked_works(work, &rescuer->scheduled, &n);
            }
            if (!list_empty(&rescuer->scheduled)) {
                process_scheduled_works(rescuer);
                if (need_to_create_worker(pool)) {
                    spin_lock(&wq_mayday_lock);  // guards: maydays
                    get_pwq(pwq);
                    list_move_tail(&pwq->mayday_node, &wq->maydays);
                    spin_unlock(&wq_mayday_lock);
                }
            }
            // Gives up the reference that came with the mayday entry. It may be the last one, so
            // the code below uses the local pool and not pwq.
            put_pwq(pwq);
            // Items of other queues may still be waiting here, so a regular worker is woken to go
            // on once the rescuer leaves.
            if (need_more_worker(pool)) wake_up_worker(pool);
            rescuer->pool = nullptr;
            spin_unlock_irq(&pool->lock);
            worker_detach_from_pool(rescuer, pool);
            spin_lock_irq(&wq_mayday_lock);
        }
        spin_unlock_irq(&wq_mayday_lock);
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            rescuer->task->flags &= ~PF_WQ_WORKER;
            return 0;
        }
        WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
        schedule();
    }
}

// Marks the pool_workqueues for a flush of colour flush_color and/or moves
// them to work colour work_color (-1: not given). True if any must be waited for.
bool flush_workqueue_prep_pwqs(workqueue* wq, int flush_color, int work_color) {
    bool wait = false;
    if (flush_color >= 0) {
        WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
        // The count starts at 1 for this function itself, so it cannot reach zero while the walk
        // is still adding to it. With two busy pool_workqueues it goes 1, 2, 3, drops to 2 below,
        // and the second pwq_flush_done completes the flush.
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    pool_workqueue* pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
        worker_pool* pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WARN_ON_ONCE(pwq->flush_color != -1);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
            // Changed under the pool lock together with the in-flight check, so items queued from
            // now on carry the new colour and are not waited for by this flush.
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }
    // Drops the initial count. If nothing was in flight this completes the first flusher here, and
    // false is returned as well.
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush)) complete(&wq->first_flusher->done);
    return wait;
}

int workqueue_cpu_up_callback(notifier*, unsigned long action, void* hcpu) {
    int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        for (unsigned i = 0; i < NR_STD_WORKER_POOLS; ++i) {
            worker_pool* pool = cpu_worker_pool(cpu, static_cast<int>(i));
            // A CPU that was online before may still have its workers; they are rebound once it is
            // online.
            if (pool->nr_workers) continue;
            // NOTIFY_BAD stops the CPU from coming up, since its pool would have no worker to run
            // anything.
            if (!create_worker(pool)) return NOTIFY_BAD;
        }
        break;
    case CPU_DOWN_FAILED:
    case CPU_ONLINE: {
        mutex_lock(&wq_pool_mutex);
        int id;
        void* entry;
        // Covers both kinds of pool: those of this CPU get their workers bound again, while
        // unbound pools, whose cpu is negative, may need the CPU put back into their workers'
        // masks.
        idr_for_each_entry(&worker_pool_idr, entry, id) {
            auto* pool = static_cast<worker_pool*>(entry);
            mutex_lock(&pool->attach_mutex);
            if (pool->cpu == cpu)
                rebind_workers(pool);
            else if (pool->cpu < 0)
                restore_unbound_workers_cpumask(pool, cpu);
            mutex_unlock(&pool->attach_mutex);
        }
        mutex_unlock(&wq_pool_mutex);
        break;
    }
    }
    return NOTIFY_OK;
}

struct unbind_work {
    work_item work;
    int cpu;
};

void wq_unbind_fn(work_item* work) { unbind_workers(container_of(work, unbind_work, work)->cpu); }

int workqueue_cpu_down_callback(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE) {
        unbind_work uw;
        uw.cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
        INIT_WORK(&uw.work, wq_unbind_fn);
        // Unbinding has to run on the CPU that is going away, hence a work item queued there and
        // not a direct call.
        queue_work_on(uw.cpu, system_highpri_wq, &uw.work);
        // uw lives on this stack, so the function must not return before the item has finished.
        flush_work(&uw.work);
    }
    return NOTIFY_OK;
}

// Notifiers with a higher number are called first, so workers are ready before default-priority
// callbacks when a CPU comes up and are unbound after them when it goes down.
constinit notifier wq_cpu_up_nb = {workqueue_cpu_up_callback, nullptr, 5};
constinit notifier wq_cpu_down_nb = {workqueue_cpu_down_callback, nullptr, -5};
}  // namespace

// Read-only at run time: the value is consulted once per queue, at creation, and would not change
// existing ones.
module_param_prefixed(workqueue, power_efficient, wq_power_efficient, bool, 0444);
module_param_prefixed(workqueue, disable_numa, wq_disable_numa, bool, 0444);

// Brings one pool_workqueue in line with the queue's saved limit and the freeze state. Callers
// hold wq->mutex, which keeps saved_max_active steady.
void pwq_adjust_max_active(pool_workqueue* pwq) {
    workqueue* wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;
    // Skips the pool lock when nothing changes. Freezable queues always go on, as their limit also
    // depends on workqueue_freezing.
    if (!freezable && pwq->max_active == wq->saved_max_active) return;
    spin_lock_irq(&pwq->pool->lock);
    if (!freezable || !workqueue_freezing) {
        pwq->max_active = wq->saved_max_active;
        // Fills the room gained, oldest delayed item first. Going from 3 to 5 with 3 active and 4
        // delayed starts two and leaves two.
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_item, entry));
        wake_up_worker(pwq->pool);
    } else {
        // New items are then delayed instead of started; those already active run to their end,
        // which freeze_workqueues_busy watches for.
        pwq->max_active = 0;
    }
    spin_unlock_irq(&pwq->pool->lock);
}

// Takes one pool_workqueue off the count set up by flush_workqueue_prep_pwqs; whoever takes the
// last one wakes the first flusher.
void pwq_flush_done(pool_workqueue* pwq) {
    if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush)) complete(&pwq->wq->first_flusher->done);
}

// Final teardown of an unbound pool_workqueue, run as a work item because it takes mutexes.
void pwq_unbound_release_workfn(work_item* work) {
    pool_workqueue* pwq = container_of(work, pool_workqueue, unbound_release_work);
    workqueue* wq = pwq->wq;
    worker_pool* pool = pwq->pool;
    if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND))) return;
    mutex_lock(&wq->mutex);
    // The freezer's busy check walks the list under RCU: it goes on past it.
    list_del_rcu(&pwq->pwqs_node);
    // Decided under the mutex: once it is dropped, the release of another pool_workqueue may free
    // wq, so wq is touched again only if this was the last.
    bool is_last = list_empty(&wq->pwqs);
    mutex_unlock(&wq->mutex);
    // Taken only after wq->mutex is released, since apply_workqueue_attrs nests the two the other
    // way round and holding both here could deadlock.
    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);
    call_rcu_sched(&pwq->rcu, rcu_free_pwq);
    if (is_last) free_workqueue(wq);
}

workqueue_attrs* alloc_workqueue_attrs(gfp_t gfp) {
    auto* attrs = static_cast<workqueue_attrs*>(kzalloc(sizeof(workqueue_attrs), gfp));
    if (attrs) cpumask_copy(&attrs->mask, cpu_possible_mask);
    return attrs;
}

void free_workqueue_attrs(workqueue_attrs* attrs) { kfree(attrs); }

// Gives an unbound queue a new pool_workqueue on a pool matching attrs and retires the previous
// one. Both the first setup and later changes come through here; on error the queue keeps what it
// had.
int apply_workqueue_attrs(workqueue* wq, const workqueue_attrs* attrs) {
    if (WARN_ON(!(wq->flags & WQ_UNBOUND))) return -EINVAL;
    // An ordered queue may be set up once only: a second pool_workqueue could run items alongside
    // those left in the first.
    if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))) return -EINVAL;
    workqueue_attrs* new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!new_attrs) return -ENOMEM;
    // Works on a private copy, so that limiting the mask to possible CPUs leaves the caller's
    // attributes alone.
    copy_workqueue_attrs(new_attrs, attrs);
    cpumask_and(&new_attrs->mask, &new_attrs->mask, cpu_possible_mask);

    get_online_cpus();
    mutex_lock(&wq_pool_mutex);
    pool_workqueue* pwq = alloc_unbound_pwq(wq, new_attrs);
    if (!pwq) {
        mutex_unlock(&wq_pool_mutex);
        put_online_cpus();
        free_workqueue_attrs(new_attrs);
        return -ENOMEM;
    }
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
    link_pwq(pwq);
    pool_workqueue* old_node = wq->numa_pwq_tbl[0];
    write_once(wq->numa_pwq_tbl[0], pwq);
    // One memory node: the default slot holds the same pool_workqueue.
    spin_lock_irq(&pwq->pool->lock);
    // The second reference, for dfl_pwq; the first one from init_pwq covers the table slot.
    // destroy_workqueue drops both.
    get_pwq(pwq);
    spin_unlock_irq(&pwq->pool->lock);
    pool_workqueue* old_dfl = wq->dfl_pwq;
    wq->dfl_pwq = pwq;
    mutex_unlock(&wq->mutex);
    // The replaced pool_workqueue loses the references of both slots, but stays on wq->pwqs, and
    // so is still flushed and drained, until its release work unlinks it.
    put_pwq_unlocked(old_node);
    put_pwq_unlocked(old_dfl);
    mutex_unlock(&wq_pool_mutex);
    put_online_cpus();
    free_workqueue_attrs(new_attrs);
    return 0;
}

workqueue* __alloc_workqueue_key(const char* fmt, unsigned flags, int max_active, void*, const char* lock_name,
                                 ...) {
    // Done before anything looks at the flags, so such a queue gets unbound attributes and the
    // unbound limit.
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient) flags |= WQ_UNBOUND;
    auto* wq = static_cast<workqueue*>(kzalloc(sizeof(workqueue), GFP_KERNEL));
    if (!wq) return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, lock_name);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);

    if (!max_active) max_active = int(WQ_DFL_ACTIVE);
    max_active = wq_clamp_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    // Self-linked until the queue is published, which lets destroy_workqueue tell whether it has
    // to be unlinked.
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) goto err_destroy;

    if (flags & WQ_MEM_RECLAIM) {
        worker* rescuer = alloc_worker();
        if (!rescuer) goto err_destroy;
        // Must be set before the wake-up below, as the thread reads it first thing.
        rescuer->rescue_wq = wq;
        rescuer->task = kthread_create_on_node(rescuer_thread, rescuer, -1, "%s", wq->name);
        if (IS_ERR(rescuer->task)) {
            // wq->rescuer is still null here, so destroy_workqueue will not try to stop a thread
            // that does not exist.
            kfree(rescuer);
            goto err_destroy;
        }
        wq->rescuer = rescuer;
        rescuer->task->flags |= PF_NO_SETAFFINITY;
        wake_up_process(rescuer->task);
    }

    if ((flags & WQ_SYSFS) && workqueue_sysfs_register(wq)) goto err_destroy;

    // A freeze may have begun or ended since the limits were first set. Adjusting and publishing
    // under one hold of wq_pool_mutex leaves no gap: a later freeze or thaw finds the queue on the
    // list.
    mutex_lock(&wq_pool_mutex);
    {
        mutex_lock(&wq->mutex);
        pool_workqueue* pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
    list_add(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    return wq;

err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

// Drains the queue, takes it out of the global list, stops the rescuer and drops the
// pool_workqueues. It also serves as the error path of creation, so any of these parts may be
// absent.
void destroy_workqueue(workqueue* wq) {
    drain_workqueue(wq);

    mutex_lock(&wq->mutex);
    pool_workqueue* pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
        for (unsigned c = 0; c < WORK_NR_COLORS; ++c) {
            // These checks come before anything is taken apart; if one fires, the queue is left
            // allocated rather than freed with work outstanding.
            if (WARN_ON(pwq->nr_in_flight[c])) {
                mutex_unlock(&wq->mutex);
                return;
            }
        }
        // The default pool_workqueue fills two slots and so has a count of 2 even when idle.
        if (WARN_ON(pwq->refcnt > 1 && pwq != wq->dfl_pwq) || WARN_ON(pwq->nr_active) ||
            WARN_ON(!list_empty(&pwq->delayed_works))) {
            mutex_unlock(&wq->mutex);
            return;
        }
    }
    mutex_unlock(&wq->mutex);

    mutex_lock(&wq_pool_mutex);
    if (!list_empty(&wq->list)) list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);
    workqueue_sysfs_unregister(wq);

    if (wq->rescuer) {
        // Waits until rescuer_thread has returned; only then can its worker be freed.
        kthread_stop(wq->rescuer->task);
        kfree(wq->rescuer);
        wq->rescuer = nullptr;
    }

    if (!(wq->flags & WQ_UNBOUND)) {
        for (auto*& p : wq->cpu_pwqs) {
            if (p) kmem_cache_free(pwq_cache, p);
            p = nullptr;
        }
        free_workqueue(wq);
        return;
    }
    // Unbound: the last reference's release work frees the workqueue.
    pool_workqueue* node = wq->numa_pwq_tbl[0];
    // Both pointers are copied out and the slots cleared first, because wq may be gone once the
    // references are dropped.
    pool_workqueue* dfl = wq->dfl_pwq;
    wq->numa_pwq_tbl[0] = nullptr;
    wq->dfl_pwq = nullptr;
    // Happens when creation failed before any pool_workqueue was linked, so no release work will
    // ever free wq.
    if (!node && !dfl) {
        free_workqueue(wq);
        return;
    }
    put_pwq_unlocked(node);
    put_pwq_unlocked(dfl);
}

int workqueue_max_active(const workqueue* wq) { return read_once(wq->saved_max_active); }

void workqueue_set_max_active(workqueue* wq, int max_active) {
    // Ordered queues depend on their limit, so it cannot be changed.
    if (WARN_ON(wq->flags & __WQ_ORDERED)) return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_lock(&wq->mutex);
    wq->saved_max_active = max_active;
    pool_workqueue* pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
}

// Only a hint: the list is looked at without the pool lock and the answer may be out of date on
// return.
bool workqueue_congested(int cpu, workqueue* wq) {
    // Keeps the CPU number valid and holds back the sched RCU callback that frees a replaced
    // unbound pool_workqueue while it is being read.
    preempt_disable();
    if (cpu == WORK_CPU_UNBOUND) cpu = static_cast<int>(smp_processor_id());
    pool_workqueue* pwq = (wq->flags & WQ_UNBOUND) ? wq->numa_pwq_tbl[0] : wq->cpu_pwqs[cpu];
    bool ret = !list_empty(&pwq->delayed_works);
    preempt_enable();
    return ret;
}

// Waits for the items queued before the call. With both colours at 0, caller A takes 0 and new
// items get 1; a caller B arriving meanwhile takes 1 and queues behind A. When colour 0 is done, A
// moves the flush colour to 1 and makes B the first flusher.
void flush_workqueue(workqueue* wq) {
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    // The colours form a ring. If the next work colour equals the one being flushed, moving on
    // would mix new items with those still waited for.
    if (next_color != wq->flush_color) {
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                // Nothing in flight: done at once.
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            // Only moves new items to the next colour; waiting for this flusher's own colour
            // starts when its turn comes.
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        // Every colour is taken: wait for a slot.
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    // Only the first flusher moves the colours on and wakes the next ones.
    if (read_once(wq->first_flusher) != &this_flusher) return;
    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher) {
        mutex_unlock(&wq->mutex);
        return;
    }
    wq->first_flusher = nullptr;
    WARN_ON_ONCE(!list_empty(&this_flusher.list));
    WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
    for (;;) {
        wq_flusher *next, *tmp;
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
            // Flushers sharing the finished colour are done too. The queue is in colour order, so
            // the first other colour ends the walk.
            if (next->flush_color != wq->flush_color) break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));
        wq->flush_color = work_next_color(wq->flush_color);

        if (!list_empty(&wq->flusher_overflow)) {
            // Advancing the flush colour has freed one colour, and all overflow waiters share it:
            // three waiting callers become three queued flushers of the same colour.
            list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WARN_ON_ONCE(wq->flush_color != wq->work_color);
            break;
        }
        WARN_ON_ONCE(wq->flush_color == wq->work_color);
        next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
        WARN_ON_ONCE(wq->flush_color != next->flush_color);
        list_del_init(&next->list);
        wq->first_flusher = next;
        // Once something is in flight, the new first flusher takes over when it wakes. Otherwise
        // its colour is already finished and it has been completed, so the loop moves on to the
        // next.
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1)) break;
        wq->first_flusher = nullptr;
    }
    mutex_unlock(&wq->mutex);
}

// Flushes until nothing is active or delayed. One flush is not enough when running items queue
// further ones, and a queue that keeps feeding itself never gets through.
void drain_workqueue(workqueue* wq) {
    unsigned flush_cnt = 0;
    mutex_lock(&wq->mutex);
    // Drainers may overlap; the first sets the flag and the last clears it.
    if (!wq->nr_drainers++) wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
    for (;;) {
        flush_workqueue(wq);
        mutex_lock(&wq->mutex);
        bool all_drained = true;
        pool_workqueue* pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
            spin_lock_irq(&pwq->pool->lock);
            bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
            spin_unlock_irq(&pwq->pool->lock);
            if (drained) continue;
            ++flush_cnt;
            // Counts one per unfinished pass and warns at 10, then at 100, 200 and so on up to
            // 1000, after which it stays quiet.
            if (flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
                pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name, flush_cnt);
            all_drained = false;
            break;
        }
        // Leaves with the mutex held, which the counter update after the loop needs.
        if (all_drained) break;
        mutex_unlock(&wq->mutex);
    }
    if (!--wq->nr_drainers) wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

namespace {
// wq_pool_mutex held: every limit follows workqueue_freezing.
void adjust_all_max_active() {
    workqueue* wq;
    list_for_each_entry(wq, &workqueues, list) {
        mutex_lock(&wq->mutex);
        pool_workqueue* pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
}
}  // namespace

void freeze_workqueues_begin() {
    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(workqueue_freezing);
    // Set before the limits are adjusted, since pwq_adjust_max_active reads it to choose 0.
    workqueue_freezing = true;
    adjust_all_max_active();
    mutex_unlock(&wq_pool_mutex);
}

// Tells whether items of freezable queues are still running; meant to be polled after
// freeze_workqueues_begin, as it does not wait itself.
bool freeze_workqueues_busy() {
    bool busy = false;
    mutex_lock(&wq_pool_mutex);
    WARN_ON_ONCE(!workqueue_freezing);
    workqueue* wq;
    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_FREEZABLE)) continue;
        // Without wq->mutex: an unbound queue's pool_workqueues come and go
        // under it meanwhile, and are freed after a grace period.
        rcu_read_lock();
        pool_workqueue* pwq;
        list_for_each_entry_rcu(pwq, &wq->pwqs, pwqs_node) {
            WARN_ON_ONCE(pwq->nr_active < 0);
            if (pwq->nr_active) busy = true;
        }
        rcu_read_unlock();
    }
    mutex_unlock(&wq_pool_mutex);
    return busy;
}

void thaw_workqueues() {
    mutex_lock(&wq_pool_mutex);
    // Harmless when no freeze is in force. Otherwise the saved limits return and the items delayed
    // meanwhile are started.
    if (workqueue_freezing) {
        workqueue_freezing = false;
        adjust_all_max_active();
    }
    mutex_unlock(&wq_pool_mutex);
}

namespace {
// Brings the subsystem up in dependency order: the cache, the per-CPU pools, a first worker for
// each online CPU's pools, the default attributes, and then the system queues that need all of
// these.
int init_workqueues() {
    static constexpr int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
    // Created with the type's own alignment, which keeps the low address bits free as init_pwq
    // demands.
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), alignof(pool_workqueue), SLAB_PANIC,
                                  nullptr);
    register_cpu_notifier(&wq_cpu_up_nb);
    register_cpu_notifier(&wq_cpu_down_nb);

    unsigned cpu;
    for_each_possible_cpu(cpu) {
        for (unsigned i = 0; i < NR_STD_WORKER_POOLS; ++i) {
            worker_pool* pool = cpu_worker_pool(static_cast<int>(cpu), static_cast<int>(i));
            init_worker_pool(pool);
            pool->cpu = static_cast<int>(cpu);
            cpumask_clear(&pool->attrs->mask);
            cpumask_set_cpu(cpu, &pool->attrs->mask);
            pool->attrs->nice = std_nice[i];
            pool->node = 0;
            mutex_lock(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool) < 0);
            mutex_unlock(&wq_pool_mutex);
        }
    }
    // CPUs that are not online yet get their first worker from the CPU_UP_PREPARE callback.
    for_each_online_cpu(cpu) {
        for (unsigned i = 0; i < NR_STD_WORKER_POOLS; ++i) {
            worker_pool* pool = cpu_worker_pool(static_cast<int>(cpu), static_cast<int>(i));
            // The pool now belongs to a running CPU; cleared before the worker is created, so that
            // it starts out bound.
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    for (unsigned i = 0; i < NR_STD_WORKER_POOLS; ++i) {
        unbound_std_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL);
        ordered_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL);
        BUG_ON(!unbound_std_wq_attrs[i] || !ordered_wq_attrs[i]);
        unbound_std_wq_attrs[i]->nice = std_nice[i];
        ordered_wq_attrs[i]->nice = std_nice[i];
        ordered_wq_attrs[i]->no_numa = true;
    }
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    // The rest of the kernel uses these queues without checking, so a failure here stops the boot.
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
           !system_power_efficient_wq || !system_freezable_power_efficient_wq);
    return 0;
}
early_initcall(init_workqueues);
}  // namespace
EXPORT_SYMBOL(system_wq);
