// Workqueues, the pool side: worker pools and their kworker threads,
// queueing, execution, cancelling and flushing of single work items, and the
// scheduler hooks that keep about one worker running per CPU.
#include "workqueue_internal.h"

#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/mm.h>
#include <ulvek/panic.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/export.h>

constinit mutex wq_pool_mutex = MUTEX_INIT(wq_pool_mutex);
// Nests inside a pool lock: pool_mayday_timeout takes the pool lock first, so the reverse order
// could deadlock.
constinit spinlock wq_mayday_lock = SPINLOCK_UNLOCKED;
// Maps a pool id back to its pool. Items that are off a queue store the id, not a pointer, so a
// pool that has gone gives null instead of a dangling pointer.
constinit idr worker_pool_idr = IDR_INIT;
constinit bool workqueue_freezing = false;

namespace {
constexpr unsigned UNBOUND_POOL_HASH_ORDER = 6;
// Part of the thread count that is not "atomic": the reschedule bit.
constexpr u32 PREEMPT_RESCHED_BIT = 0x200000;

constinit per_cpu_var<worker_pool[NR_STD_WORKER_POOLS]> cpu_worker_pools = {};
constinit hash_list_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER] = {};

// Multiplicative hash to `bits` bits.
inline unsigned hash32(u32 v, unsigned bits) { return (v * 0x9E370001u) >> (32 - bits); }
// Cutting the address to 32 bits can at worst put two items in one bucket;
// find_worker_executing_work compares the full pointers.
inline unsigned busy_hash_of(const work_item* w) {
    return hash32(static_cast<u32>(reinterpret_cast<uintptr_t>(w)), BUSY_WORKER_HASH_ORDER);
}

// ---- the data word ----

inline void set_work_data(work_item* w, unsigned long data, unsigned long flags) {
    // The whole word is overwritten, so the caller must own the pending bit, which keeps other
    // queuers out.
    WARN_ON_ONCE(!work_pending(w));
    write_once(w->data, data | flags);
}
// Queued form of the word: a pool_workqueue pointer with flags in its low bits, so the struct must
// be aligned enough to leave those bits zero. WORK_STRUCT_PWQ tells readers which form they see.
inline void set_work_pwq(work_item* w, pool_workqueue* pwq, unsigned long extra) {
    set_work_data(w, reinterpret_cast<unsigned long>(pwq), WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra);
}
inline void set_work_pool_and_keep_pending(work_item* w, int pool_id) {
    set_work_data(w, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}
inline void set_work_pool_and_clear_pending(work_item* w, int pool_id) {
    smp_wmb();
    set_work_data(w, static_cast<unsigned long>(pool_id) << WORK_OFFQ_POOL_SHIFT, 0);
    // Without a full barrier the work function's reads could move ahead of the clearing. A queuer
    // that still saw pending set would then skip queueing, while the function missed the data it
    // had just stored.
    smp_mb();
}
inline void clear_work_data(work_item* w) {
    smp_wmb();
    write_once(w->data, static_cast<unsigned long>(WORK_STRUCT_NO_POOL));
}
inline unsigned long work_color_to_flags(int color) { return static_cast<unsigned long>(color) << WORK_STRUCT_COLOR_SHIFT; }

worker_pool* get_work_pool(const work_item* w) {
    unsigned long data = read_once(w->data);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
    unsigned long id = data >> WORK_OFFQ_POOL_SHIFT;
    if (id == WORK_OFFQ_POOL_NONE) return nullptr;
    // Also null once put_unbound_pool has removed the id. The pool is freed through
    // call_rcu_sched, so callers keep interrupts off, which holds back that grace period while
    // they use the pointer.
    return static_cast<worker_pool*>(idr_find(&worker_pool_idr, static_cast<int>(id)));
}

int get_work_pool_id(const work_item* w) {
    unsigned long data = read_once(w->data);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue*>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
    return static_cast<int>(data >> WORK_OFFQ_POOL_SHIFT);
}

// The caller must own pending. The pool id is kept because the flush in __cancel_work_timer needs
// it to find a worker still running the item.
void mark_work_canceling(work_item* w) {
    unsigned long pool_id = static_cast<unsigned long>(get_work_pool_id(w)) << WORK_OFFQ_POOL_SHIFT;
    write_once(w->data, pool_id | WORK_OFFQ_CANCELING | WORK_STRUCT_PENDING);
}

bool work_is_canceling(const work_item* w) {
    unsigned long data = read_once(w->data);
    // The cancel flag has a meaning in the off-queue form alone, so the pointer form is ruled out
    // first.
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// ---- pool state ----

bool __need_more_worker(const worker_pool* pool) { return !atomic_read(&pool->nr_running); }
bool may_start_working(const worker_pool* pool) { return pool->nr_idle != 0; }
// The calling worker is itself in nr_running, so 1 means nobody else runs, while 2 lets this one
// stop and leave the list to the other. Where workers are not counted the value is 0, and the list
// is drained.
bool keep_working(const worker_pool* pool) {
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

// Two idle workers stay; beyond that one idle per four busy.
bool too_many_workers(worker_pool* pool) {
    bool managing = mutex_is_locked(&pool->manager_arb);
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    // With 10 workers, 4 of them idle: (4 - 2) * 4 = 8 >= 6 busy, so one is surplus. With 3 idle:
    // 4 < 7, so they stay.
    return nr_idle > 2 && (nr_idle - 2) * 4 >= nr_busy;
}

worker* first_idle_worker(worker_pool* pool) {
    if (list_empty(&pool->idle_list)) return nullptr;
    return list_first_entry(&pool->idle_list, worker, entry);
}

// Flag changes that enter or leave the not-running set move the running count.
void worker_set_flags(worker* w, unsigned flags) {
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING)) atomic_dec(&w->pool->nr_running);
    w->flags |= flags;
}
void worker_clr_flags(worker* w, unsigned flags) {
    WARN_ON_ONCE(w->task != current);
    unsigned oflags = w->flags;
    w->flags &= ~flags;
    // Dropping one of two not-running flags changes nothing: a worker that clears WORKER_PREP but
    // still has WORKER_UNBOUND stays uncounted.
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        atomic_inc(&w->pool->nr_running);
}

worker* current_wq_worker() {
    if (!(current->flags & PF_WQ_WORKER)) return nullptr;
    return static_cast<worker*>(kthread_data(current));
}

worker* find_worker_executing_work(worker_pool* pool, work_item* work) {
    worker* w;
    hlist_for_each_entry(w, &pool->busy_hash[busy_hash_of(work)], hentry) {
        // The address alone is not enough: a function may free its item, and the memory may be
        // reused for a new item while the old one still runs. Comparing the function too makes it
        // unlikely that unrelated items wait for each other.
        if (w->current_work == work && w->current_func == work->func) return w;
    }
    return nullptr;
}

void worker_enter_idle(worker* w) {
    worker_pool* pool = w->pool;
    if (WARN_ON_ONCE(w->flags & WORKER_IDLE) || WARN_ON_ONCE(!list_empty(&w->entry))) return;
    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    // Adding at the front keeps the list sorted by last_active, newest first. Wakeups take the
    // front, and idle_worker_timeout takes the tail.
    list_add(&w->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    // A count left over while the whole pool idles would keep __need_more_worker false and stall
    // the worklist. Disassociated pools are exempt, because unbind_workers resets the count a
    // little later than it sets the flag.
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                 atomic_read(&pool->nr_running));
}

void worker_leave_idle(worker* w) {
    if (WARN_ON_ONCE(!(w->flags & WORKER_IDLE))) return;
    worker_clr_flags(w, WORKER_IDLE);
    w->pool->nr_idle--;
    list_del_init(&w->entry);
}

void idle_worker_timeout(unsigned long data) {
    auto* pool = reinterpret_cast<worker_pool*>(data);
    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        // The tail has been idle longest. If even that one is still within the timeout, the timer
        // is set for its moment: last_active 1000 and a timeout of 300 give 1300.
        worker* w = list_last_entry(&pool->idle_list, worker, entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        // Counts and list are updated at once, so the loop makes progress without waiting for the
        // thread to exit.
        destroy_worker(w);
    }
    spin_unlock_irq(&pool->lock);
}

// Pool lock and wq_mayday_lock held.
void send_mayday(work_item* work) {
    pool_workqueue* pwq = work_pwq(work);
    workqueue* wq = pwq->wq;
    if (!wq->rescuer) return;
    // A linked node means the rescuer was already called for this pwq, and a second add would
    // corrupt the list. The reference keeps the pwq alive while it is on the list.
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

void pool_mayday_timeout(unsigned long data) {
    auto* pool = reinterpret_cast<worker_pool*>(data);
    spin_lock_irq(&pool->lock);
    spin_lock(&wq_mayday_lock);  // guards: maydays
    // Checked under the lock, since a worker may have been created or gone idle before the timer
    // fired.
    if (need_to_create_worker(pool)) {
        work_item* work;
        list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
    spin_unlock(&wq_mayday_lock);
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// The manager: pool lock held on entry and exit, dropped meanwhile.
void maybe_create_worker(worker_pool* pool) {
    for (;;) {
        spin_unlock_irq(&pool->lock);
        // If creating a thread drags on, for example for lack of memory, this timer calls in the
        // rescuers, whose work may free what the creation is waiting for.
        mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
        for (;;) {
            if (create_worker(pool) || !need_to_create_worker(pool)) break;
            __set_current_state(TASK_INTERRUPTIBLE);
            schedule_timeout(CREATE_COOLDOWN);
            if (!need_to_create_worker(pool)) break;
        }
        // Must come before the lock is taken: the timer function takes pool->lock too, so waiting
        // for it with the lock held would deadlock.
        del_timer_sync(&pool->mayday_timer);
        spin_lock_irq(&pool->lock);
        // The tests above ran without the lock and are hints; this one decides. The new worker may
        // be busy already, and then the round starts over.
        if (!need_to_create_worker(pool)) return;
    }
}

// True tells worker_thread that the lock was dropped and its view of the pool is stale. False
// means another worker is managing, and the caller goes on to process items.
bool manage_workers(worker* w) {
    worker_pool* pool = w->pool;
    if (!mutex_trylock(&pool->manager_arb)) return false;
    maybe_create_worker(pool);
    mutex_unlock(&pool->manager_arb);
    return true;
}

void pwq_activate_first_delayed(pool_workqueue* pwq) {
    pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, work_item, entry));
}

// One item of colour `color` left the pool_workqueue (finished or stolen).
void pwq_dec_nr_in_flight(pool_workqueue* pwq, int color) {
    // Barriers carry WORK_NO_COLOR. They were not counted when inserted, so they just give back
    // their reference.
    if (color != WORK_NO_COLOR) {
        pwq->nr_in_flight[color]--;
        pwq->nr_active--;
        // A slot came free: with max_active 4, going from 4 to 3 lets the oldest delayed item in
        // and brings the count back to 4.
        if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active) pwq_activate_first_delayed(pwq);
        if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
            pwq->flush_color = -1;
            pwq_flush_done(pwq);
        }
    }
    // Comes last, because dropping the final reference starts the release of an unbound pwq that
    // the lines above still use.
    put_pwq(pwq);
}

void process_one_work(worker* w, work_item* work) {
    pool_workqueue* pwq = work_pwq(work);
    worker_pool* pool = w->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
    WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && smp_processor_id() != static_cast<unsigned>(pool->cpu));

    // One instance at a time per pool: a second one waits behind the first.
    if (worker* collision = find_worker_executing_work(pool, work)) {
        // Items linked behind this one go along, so a barrier stays right after its target. The
        // busy worker picks them up in process_scheduled_works.
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }

    list_del_init(&work->entry);
    hlist_add_head(&w->hentry, &pool->busy_hash[busy_hash_of(work)]);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    // Taken now, because the data word is rewritten below and the function may free the item.
    int color = work_color(work);

    if (cpu_intensive) worker_set_flags(w, WORKER_CPU_INTENSIVE);
    // Passes the wakeup on: if items remain and nobody counts as running, as on an unbound pool or
    // after the flag above, the next worker starts now. An ordinary per-CPU worker is counted
    // itself, so the test fails.
    if (need_more_worker(pool)) wake_up_worker(pool);

    // Cleared before the function runs, so a request made from now on leads to a fresh run and is
    // not lost. It has to follow the removal from the list, because the next owner of pending may
    // link the item again.
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    // The function may free or requeue its own item, so nothing below touches it.
    w->current_func(work);

    if (preempt_count() & ~PREEMPT_RESCHED_BIT) {
        pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n     last function: %pf\n", current->comm,
               preempt_count(), current->pid, reinterpret_cast<void*>(w->current_func));
        dump_stack();
    }
    // Items that keep requeueing themselves could otherwise hold up other tasks and RCU on a
    // kernel without preemption.
    if (!cond_resched()) rcu_all_qs();

    spin_lock_irq(&pool->lock);
    if (cpu_intensive) worker_clr_flags(w, WORKER_CPU_INTENSIVE);
    hlist_del(&w->hentry);
    INIT_LIST_HEAD(&w->entry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    w->desc_valid = false;
    pwq_dec_nr_in_flight(pwq, color);
}

int worker_thread(void* arg) {
    auto* w = static_cast<worker*>(arg);
    worker_pool* pool = w->pool;
    w->task->flags |= PF_WQ_WORKER;
    for (;;) {
        spin_lock_irq(&pool->lock);
        // destroy_worker has already unlinked the worker and lowered the counts. The thread frees
        // its own structure, and must not use the pool after detaching, as the pool may then be
        // freed.
        if (w->flags & WORKER_DIE) {
            spin_unlock_irq(&pool->lock);
            WARN_ON_ONCE(!list_empty(&w->entry));
            w->task->flags &= ~PF_WQ_WORKER;
            strlcpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
            ida_simple_remove(&pool->worker_ida, w->id);
            worker_detach_from_pool(w, pool);
            kfree(w);
            return 0;
        }
        worker_leave_idle(w);
        for (;;) {
            // A wakeup can be stale: another worker may have emptied the list or be running
            // already.
            if (!need_more_worker(pool)) break;
            // No idle worker left to take over when this one sleeps: make one.
            if (!may_start_working(pool) && manage_workers(w)) continue;
            WARN_ON_ONCE(!list_empty(&w->scheduled));
            // From here the worker counts in nr_running, unless WORKER_UNBOUND keeps it out.
            worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
            do {
                work_item* work = list_first_entry(&pool->worklist, work_item, entry);
                if (!(read_once(work->data) & WORK_STRUCT_LINKED)) {
                    process_one_work(w, work);
                    // While the item ran, a collision or a flush may have put more items on this
                    // worker's own list.
                    if (!list_empty(&w->scheduled)) process_scheduled_works(w);
                } else {
                    // A linked chain moves as a whole, so the same worker runs the target and then
                    // its barrier.
                    move_linked_works(work, &w->scheduled, nullptr);
                    process_scheduled_works(w);
                }
            } while (keep_working(pool));
            worker_set_flags(w, WORKER_PREP);
            break;
        }
        worker_enter_idle(w);
        // Set under the pool lock, which the wakers hold too: a wakeup that comes after the unlock
        // makes the task runnable again, and schedule does not sleep through it.
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&pool->lock);
        schedule();
    }
}

// ---- queueing ----

bool is_chained_work(workqueue* wq) {
    worker* w = current_wq_worker();
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

// The caller owns the pending bit and keeps interrupts off. In that state the item is on no list,
// and others trying to grab it spin until it appears on one.
void __queue_work(int cpu, workqueue* wq, work_item* work) {
    int req_cpu = cpu;
    WARN_ON_ONCE(!irqs_disabled());
    // While a workqueue drains, just items queued by its own running items are let in.
    if ((wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) return;
    pool_workqueue* pwq;
    for (;;) {
        // Any CPU: this one, unless it schedules no tasks (coming up, going
        // down, or running a job with no scheduler): then one that does, so
        // a worker can run the item and waking it never needs this CPU.
        if (req_cpu == WORK_CPU_UNBOUND) {
            cpu = static_cast<int>(smp_processor_id());
            if (!cpu_active(static_cast<unsigned>(cpu))) {
                unsigned other = cpumask_first(cpu_active_mask);
                if (other >= nr_cpu_ids) other = cpumask_first(cpu_online_mask);
                if (other < nr_cpu_ids) cpu = static_cast<int>(other);
            }
        }
        pwq = (wq->flags & WQ_UNBOUND) ? read_once(wq->numa_pwq_tbl[0]) : wq->cpu_pwqs[cpu];

        // An item still running on its last pool is queued there again, so
        // it never runs twice at once for one workqueue.
        worker_pool* last_pool = get_work_pool(work);
        // The last pool's lock is released before the other pool's lock is taken, so no lock order
        // between pools is needed.
        if (last_pool && last_pool != pwq->pool) {
            spin_lock(&last_pool->lock);
            worker* w = find_worker_executing_work(last_pool, work);
            if (w && w->current_pwq->wq == wq) {
                pwq = w->current_pwq;
            } else {
                spin_unlock(&last_pool->lock);
                spin_lock(&pwq->pool->lock);
            }
        } else {
            spin_lock(&pwq->pool->lock);
        }
        // Under the pool lock a nonzero count cannot drop to zero, so the pwq stays valid until
        // insert_work takes the item's own reference.
        if (pwq->refcnt) break;
        if (wq->flags & WQ_UNBOUND) {  // being replaced: take the new one
            spin_unlock(&pwq->pool->lock);
            cpu_relax();
            continue;
        }
        WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
        break;
    }
    if (WARN_ON(!list_empty(&work->entry))) {
        spin_unlock(&pwq->pool->lock);
        return;
    }
    // Delayed items are counted here as well, so a flush of this colour waits for them too.
    pwq->nr_in_flight[pwq->work_color]++;
    unsigned long flags = work_color_to_flags(pwq->work_color);
    list_link* list;
    // With max_active 1 and one item active, the next goes to delayed_works, and
    // pwq_dec_nr_in_flight lets it in when the first ends.
    if (pwq->nr_active < pwq->max_active) {
        pwq->nr_active++;
        list = &pwq->pool->worklist;
    } else {
        flags |= WORK_STRUCT_DELAYED;
        list = &pwq->delayed_works;
    }
    insert_work(pwq, work, list, flags);
    spin_unlock(&pwq->pool->lock);
}

void __queue_delayed_work(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay) {
    timer_list* timer = &dwork->timer;
    WARN_ON_ONCE(timer->callback != delayed_work_timer_fn ||
                 timer->callback_data != reinterpret_cast<unsigned long>(dwork));
    WARN_ON_ONCE(timer_pending(timer));
    WARN_ON_ONCE(!list_empty(&dwork->work.entry));
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    // Kept for delayed_work_timer_fn and flush_delayed_work, which queue the item later.
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expiry = jiffies + delay;
    if (cpu == WORK_CPU_UNBOUND)
        add_timer(timer);
    else
        add_timer_on(timer, cpu);
}

// Claims the pending bit of a work item, stealing it from its timer or
// queue: 1 stolen, 0 was idle (the caller owns pending now; interrupts stay
// off in both cases), -EAGAIN in flux, -ENOENT someone else cancels it.
int try_to_grab_pending(work_item* work, bool is_dwork, unsigned long* flags) {
    local_irq_save(*flags);
    // Deleting a pending timer hands over the pending bit that was set when the delayed work was
    // queued.
    if (is_dwork && del_timer(&to_delayed_work(work)->timer)) return 1;
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data)) return 0;
    if (worker_pool* pool = get_work_pool(work)) {
        spin_lock(&pool->lock);
        pool_workqueue* pwq = work_pwq(work);
        // The word still names a pwq of the locked pool, so the item is on one of its lists.
        // Otherwise it was started or moved between the lookup and the lock.
        if (pwq && pwq->pool == pool) {
            // Activated first, so that barriers linked behind the item move to the worklist
            // instead of being stranded, and so that nr_active matches the decrement below.
            if (read_once(work->data) & WORK_STRUCT_DELAYED) pwq_activate_delayed_work(work);
            list_del_init(&work->entry);
            // The colour has to be read before the next line overwrites the word.
            pwq_dec_nr_in_flight(pwq, work_color(work));
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    // On failure interrupts are restored here; callers restore them just for 0 and 1.
    local_irq_restore(*flags);
    if (work_is_canceling(work)) return -ENOENT;
    cpu_relax();
    return -EAGAIN;
}

// Placed right behind a target, so when a worker reaches it the target has finished, and done
// wakes the flusher. It lives on the stack of flush_work.
struct wq_barrier {
    work_item work;
    completion done;
};

void wq_barrier_func(work_item* work) { complete(&container_of(work, wq_barrier, work)->done); }

// Pool lock held. After a queued target, or at the head of the scheduled
// list of the worker running it.
void insert_wq_barrier(pool_workqueue* pwq, wq_barrier* barr, work_item* target, worker* w) {
    INIT_WORK(&barr->work, wq_barrier_func);
    // Set by hand, as a barrier bypasses queue_work_on and set_work_data warns about an item that
    // is not pending.
    set_bit(WORK_STRUCT_PENDING_BIT, &barr->work.data);
    init_completion(&barr->done);
    list_link* head;
    unsigned long linked = 0;
    if (w) {
        // insert_work adds in front of the given node, so the barrier becomes the first scheduled
        // item, next after the one running. On an empty list this is the list head itself, which
        // works too.
        head = w->scheduled.next;
    } else {
        head = target->entry.next;
        // The barrier inherits the target's linked bit, which keeps an existing chain whole: T, B1
        // becomes T, B2, B1, with both T and B2 linked.
        linked = read_once(target->data) & WORK_STRUCT_LINKED;
        set_bit(WORK_STRUCT_LINKED_BIT, &target->data);
    }
    insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

// Looks for the item in two places: queued on a pool, or running on the pool last recorded in its
// word. False means there is nothing to wait for, and barr was not used.
bool start_flush_work(work_item* work, wq_barrier* barr) {
    local_irq_disable();
    worker_pool* pool = get_work_pool(work);
    if (!pool) {
        local_irq_enable();
        return false;
    }
    spin_lock(&pool->lock);
    pool_workqueue* pwq = work_pwq(work);
    worker* w = nullptr;
    if (pwq) {
        if (pwq->pool != pool) goto already_gone;
    } else {
        w = find_worker_executing_work(pool, work);
        if (!w) goto already_gone;
        pwq = w->current_pwq;
    }
    insert_wq_barrier(pwq, barr, work, w);
    spin_unlock_irq(&pool->lock);
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

// Cancellers that found another cancel in progress sleep here, keyed by item.
constinit waitqueue_head cancel_waitq = WAITQUEUE_HEAD_INIT(cancel_waitq);

struct cwt_wait {
    waitqueue_entry wait;
    work_item* work;
};

int cwt_wakefn(waitqueue_entry* e, unsigned mode, int sync, void* key) {
    cwt_wait* cw = container_of(e, cwt_wait, wait);
    // One wait queue serves the cancellers of different items. Returning 0 leaves a waiter for
    // another item queued and does not use up the single exclusive wakeup.
    if (cw->work != key) return 0;
    return autoremove_wake_function(e, mode, sync, key);
}

bool __cancel_work_timer(work_item* work, bool is_dwork) {
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        if (ret == -ENOENT) {
            cwt_wait cw;
            init_waitqueue_entry(&cw.wait, current);
            cw.wait.wake_fn = cwt_wakefn;
            cw.work = work;
            prepare_to_wait_exclusive(&cancel_waitq, &cw.wait, TASK_UNINTERRUPTIBLE);
            // Tested after joining the queue: if the other canceller finished in between, its
            // wakeup may have passed, and sleeping would hang.
            if (work_is_canceling(work)) schedule();
            finish_wait(&cancel_waitq, &cw.wait);
        }
    } while (ret < 0);

    // From here other cancellers get -ENOENT and sleep instead of spinning, since the flush below
    // can take long.
    mark_work_canceling(work);
    local_irq_restore(flags);
    // Pending is still held, so the item cannot be queued again during the wait, even by its own
    // function.
    flush_work(work);
    clear_work_data(work);
    // Orders the cleared word before the look at the wait queue. A waiter does the reverse,
    // joining first and testing the word second, so one side sees the other.
    smp_mb();
    if (waitqueue_active(&cancel_waitq)) __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret != 0;
}

struct work_for_cpu {
    work_item work;
    long (*fn)(void*);
    void* arg;
    long ret;
};

void work_for_cpu_fn(work_item* work) {
    auto* wfc = container_of(work, work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

void init_pool_timers(worker_pool* pool) {
    // Deferrable, as trimming idle workers is no reason to wake a sleeping CPU. The mayday timer
    // is an ordinary one, because items may be stuck until it fires.
    init_timer_key(&pool->idle_timer, WHEEL_DEFERRABLE, nullptr, nullptr);
    pool->idle_timer.callback = idle_worker_timeout;
    pool->idle_timer.callback_data = reinterpret_cast<unsigned long>(pool);
    init_timer_key(&pool->mayday_timer, 0, nullptr, nullptr);
    pool->mayday_timer.callback = pool_mayday_timeout;
    pool->mayday_timer.callback_data = reinterpret_cast<unsigned long>(pool);
}

// Unbound pools are shared by attributes: nice and CPU mask.
u32 wqattrs_hash(const workqueue_attrs* attrs) {
    // With bits = 32 the shift is zero and the full product is kept for mixing. The return line
    // keeps the top 6 bits, a bucket from 0 to 63.
    u32 h = hash32(static_cast<u32>(attrs->nice), 32);
    h = hash32(h ^ static_cast<u32>(attrs->mask.bits[0]), 32);
    return h >> (32 - UNBOUND_POOL_HASH_ORDER);
}

// no_numa plays no part in the match; get_unbound_pool clears it in the pool's own copy.
bool wqattrs_equal(const workqueue_attrs* a, const workqueue_attrs* b) {
    return a->nice == b->nice && cpumask_equal(&a->mask, &b->mask);
}

void rcu_free_pool(rcu_callback* rcu) {
    worker_pool* pool = container_of(rcu, worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}
}  // namespace

// ---- shared with the workqueue side ----

worker_pool* cpu_worker_pool(int cpu, int highpri) { return &per_cpu(cpu_worker_pools, cpu)[highpri]; }

bool need_more_worker(const worker_pool* pool) {
    return !list_empty(&pool->worklist) && __need_more_worker(pool);
}
bool need_to_create_worker(const worker_pool* pool) { return need_more_worker(pool) && !may_start_working(pool); }

void wake_up_worker(worker_pool* pool) {
    worker* w = first_idle_worker(pool);
    if (!w) return;
    // A CPU with no task (a bare test job) cannot enter the scheduler: an
    // active CPU wakes the worker at its next tick instead.
    if (unlikely(!current)) {
        unsigned cpu = cpumask_first(cpu_active_mask);
        if (cpu < nr_cpu_ids) irq_work_queue_on(&pool->wake_work, static_cast<int>(cpu));
        return;
    }
    wake_up_process(w->task);
}

namespace {
void pool_wake_work_fn(irq_work* work) {
    worker_pool* pool = container_of(work, worker_pool, wake_work);
    spin_lock(&pool->lock);
    // The need may have passed by the time the interrupt arrives.
    if (need_more_worker(pool)) wake_up_worker(pool);
    spin_unlock(&pool->lock);
}
}  // namespace

// Expects zeroed memory: the worker counts, nr_running and detach_completion are not set here. A
// pool starts disassociated, and rebind_workers clears that flag for a CPU's pool.
void init_worker_pool(worker_pool* pool) {
    spin_lock_init(&pool->lock);
    // Negative means unassigned: put_unbound_pool skips the idr removal for such an id, and
    // create_worker names workers of such a cpu as unbound.
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    pool->flags |= POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    init_irq_work(&pool->wake_work, pool_wake_work_fn);
    for (auto& b : pool->busy_hash) INIT_HLIST_HEAD(&b);
    init_pool_timers(pool);
    mutex_init(&pool->manager_arb);
    mutex_init(&pool->attach_mutex);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!pool->attrs);
}

int worker_pool_assign_id(worker_pool* pool) {
    // The upper bound is exclusive, so no pool gets WORK_OFFQ_POOL_NONE, which stands for "no
    // pool" in the data word.
    int ret = idr_alloc(&worker_pool_idr, pool, 0, static_cast<int>(WORK_OFFQ_POOL_NONE), GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

worker* alloc_worker() {
    auto* w = static_cast<worker*>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_LIST_HEAD(&w->node);
        // Keeps a new worker out of the running count until worker_thread takes its first items.
        w->flags = WORKER_PREP;
    }
    return w;
}

void worker_attach_to_pool(worker* w, worker_pool* pool) {
    // unbind_workers sets POOL_DISASSOCIATED under the same mutex, so the flag cannot change
    // between the test and joining the list. Otherwise a new worker could miss WORKER_UNBOUND.
    mutex_lock(&pool->attach_mutex);
    ignore_result(set_cpus_allowed_ptr(w->task, &pool->attrs->mask));
    if (pool->flags & POOL_DISASSOCIATED) w->flags |= WORKER_UNBOUND;
    list_add_tail(&w->node, &pool->workers);
    mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(worker* w, worker_pool* pool) {
    completion* detach_completion = nullptr;
    mutex_lock(&pool->attach_mutex);
    list_del(&w->node);
    // The last worker out signals put_unbound_pool, if that is waiting. The pointer is copied
    // under the mutex because the pool may be freed once complete runs.
    if (list_empty(&pool->workers)) detach_completion = pool->detach_completion;
    mutex_unlock(&pool->attach_mutex);
    w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion) complete(detach_completion);
}

worker* create_worker(worker_pool* pool) {
    worker* w = nullptr;
    int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
    if (id < 0) return nullptr;
    char id_buf[WORKER_ID_LEN];
    w = alloc_worker();
    if (!w) goto fail;
    w->pool = pool;
    w->id = id;
    // Worker 0 of CPU 1 gets "1:0", or "1:0H" in a pool with negative nice; worker 2 of unbound
    // pool 8 gets "u8:2".
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) goto fail;
    set_user_nice(w->task, pool->attrs->nice);
    w->task->flags |= PF_NO_SETAFFINITY;
    worker_attach_to_pool(w, pool);

    spin_lock_irq(&pool->lock);
    pool->nr_workers++;
    // Goes on the idle list before the first wakeup, because worker_thread begins by leaving idle.
    worker_enter_idle(w);
    wake_up_process(w->task);
    spin_unlock_irq(&pool->lock);
    return w;
fail:
    // kfree accepts null, so this path serves a failed allocation and a failed thread creation
    // alike.
    ida_simple_remove(&pool->worker_ida, static_cast<unsigned>(id));
    kfree(w);
    return nullptr;
}

// Pool lock held. Marks an idle worker and wakes it; the thread then cleans up after itself in
// worker_thread, possibly after this returns.
void destroy_worker(worker* w) {
    worker_pool* pool = w->pool;
    if (WARN_ON(w->current_work) || WARN_ON(!list_empty(&w->scheduled)) || WARN_ON(!(w->flags & WORKER_IDLE)))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    list_del_init(&w->entry);
    w->flags |= WORKER_DIE;
    wake_up_process(w->task);
}

// Pool lock held. The item goes in front of head: passing a list head appends, passing an entry
// inserts before it.
void insert_work(pool_workqueue* pwq, work_item* work, list_link* head, unsigned long extra_flags) {
    worker_pool* pool = pwq->pool;
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
    smp_mb();  // the running count is read after the item is visible
    if (__need_more_worker(pool)) wake_up_worker(pool);
}

// Moves work and the items chained to it; the first item without the linked bit ends the run and
// goes along. nextp, if given, receives the entry after it, for callers walking the list that is
// being changed.
void move_linked_works(work_item* work, list_link* head, work_item** nextp) {
    for (;;) {
        // Fetched before the move, which overwrites the links.
        work_item* n = list_next_entry(work, entry);
        list_move_tail(&work->entry, head);
        if (!(read_once(work->data) & WORK_STRUCT_LINKED)) {
            if (nextp) *nextp = n;
            return;
        }
        work = n;
    }
}

void process_scheduled_works(worker* w) {
    while (!list_empty(&w->scheduled)) process_one_work(w, list_first_entry(&w->scheduled, work_item, entry));
}

// nr_in_flight is left alone, since __queue_work counted the item there when it was delayed.
void pwq_activate_delayed_work(work_item* work) {
    pool_workqueue* pwq = work_pwq(work);
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    clear_bit(WORK_STRUCT_DELAYED_BIT, &work->data);
    pwq->nr_active++;
}

void get_pwq(pool_workqueue* pwq) {
    WARN_ON_ONCE(pwq->refcnt <= 0);
    pwq->refcnt++;
}

void put_pwq(pool_workqueue* pwq) {
    // refcnt is a plain counter, so the pool lock must be held.
    if (--pwq->refcnt) return;
    if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND))) return;
    // This runs under the pool lock, where sleeping is not allowed, so the release is handed to a
    // work item.
    schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue* pwq) {
    if (!pwq) return;
    spin_lock_irq(&pwq->pool->lock);
    put_pwq(pwq);
    spin_unlock_irq(&pwq->pool->lock);
}

// The hash and refcnt are used without a lock here, so callers have to serialise this with
// put_unbound_pool.
worker_pool* get_unbound_pool(const workqueue_attrs* attrs) {
    u32 hash = wqattrs_hash(attrs);
    worker_pool* pool;
    hlist_for_each_entry(pool, &unbound_pool_hash[hash], hash_node) {
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    pool = static_cast<worker_pool*>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
    if (!pool) return nullptr;
    init_worker_pool(pool);
    pool->attrs->nice = attrs->nice;
    cpumask_copy(&pool->attrs->mask, &attrs->mask);
    pool->attrs->no_numa = false;
    // The first worker is made here because later ones are created by workers; an empty pool could
    // not grow by itself.
    if (worker_pool_assign_id(pool) < 0 || !create_worker(pool)) {
        put_unbound_pool(pool);
        return nullptr;
    }
    hlist_add_head(&pool->hash_node, &unbound_pool_hash[hash]);
    return pool;
}

void put_unbound_pool(worker_pool* pool) {
    if (--pool->refcnt) return;
    if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist))) return;
    if (pool->id >= 0) idr_remove(&worker_pool_idr, pool->id);
    if (!hlist_unhashed(&pool->hash_node)) hlist_del_init(&pool->hash_node);

    completion detach_completion;
    init_completion(&detach_completion);
    // Waits for a worker that is managing, and keeps others from adding workers while the idle
    // ones are destroyed.
    mutex_lock(&pool->manager_arb);
    spin_lock_irq(&pool->lock);
    while (worker* w = first_idle_worker(pool)) destroy_worker(w);
    WARN_ON(pool->nr_workers || pool->nr_idle);
    spin_unlock_irq(&pool->lock);
    mutex_lock(&pool->attach_mutex);
    // Exiting workers still use the pool, and the last to detach completes this. With the list
    // already empty there is nobody to wait for.
    if (!list_empty(&pool->workers)) pool->detach_completion = &detach_completion;
    mutex_unlock(&pool->attach_mutex);
    if (pool->detach_completion) wait_for_completion(pool->detach_completion);
    mutex_unlock(&pool->manager_arb);

    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);
    call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// The CPU came back: workers bound to it again; UNBOUND becomes REBOUND,
// which keeps them out of the running count until they next go idle.
void rebind_workers(worker_pool* pool) {
    worker* w;
    // Affinity comes first: the workers must be allowed on the CPU before the pool counts as bound
    // to it.
    list_for_each_entry(w, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->mask) < 0);
    spin_lock_irq(&pool->lock);
    pool->flags &= ~POOL_DISASSOCIATED;
    list_for_each_entry(w, &pool->workers, node) {
        if (w->flags & WORKER_IDLE) wake_up_process(w->task);
        if (WARN_ON_ONCE(!(w->flags & WORKER_UNBOUND))) continue;
        // A single store swaps the flags. With neither set for a moment, the scheduler hooks would
        // take the worker as counted and change nr_running wrongly.
        w->flags = (w->flags & ~WORKER_UNBOUND) | WORKER_REBOUND;
    }
    spin_unlock_irq(&pool->lock);
}

void restore_unbound_workers_cpumask(worker_pool* pool, int cpu) {
    if (!cpumask_test_cpu(static_cast<unsigned>(cpu), &pool->attrs->mask)) return;
    cpumask online;
    cpumask_and(&online, &pool->attrs->mask, cpu_online_mask);
    // Exactly one means the CPU that came up is the first of the mask online, so the affinity has
    // to be applied again. With two or more, an earlier one saw to it.
    if (cpumask_weight(&online) != 1) return;
    worker* w;
    list_for_each_entry(w, &pool->workers, node)
        WARN_ON_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->mask) < 0);
}

// Runs on the departing CPU: its pools carry on as unbound ones.
void unbind_workers(int cpu) {
    for (unsigned i = 0; i < NR_STD_WORKER_POOLS; ++i) {
        worker_pool* pool = cpu_worker_pool(cpu, static_cast<int>(i));
        mutex_lock(&pool->attach_mutex);
        spin_lock_irq(&pool->lock);
        worker* w;
        list_for_each_entry(w, &pool->workers, node) w->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&pool->attach_mutex);
        // Passing through the scheduler makes sure its hooks on this CPU see WORKER_UNBOUND before
        // the count is reset.
        schedule();
        // The workers are no longer counted, so an old value would never go down. Zero keeps
        // need_more_worker true while items wait.
        atomic_set(&pool->nr_running, 0);
        spin_lock_irq(&pool->lock);
        // Items may be waiting behind a worker whose sleep no longer triggers a wakeup; waking one
        // worker gets them going.
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
}

// ---- the interface ----

void delayed_work_timer_fn(unsigned long data) {
    auto* dwork = reinterpret_cast<delayed_work*>(data);
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_work_on(int cpu, workqueue* wq, work_item* work) {
    unsigned long flags;
    bool ret = false;
    // Interrupts stay off from claiming the bit to queueing, so an interrupt on this CPU cannot
    // find the item pending but on no list, and spin on it.
    local_irq_save(flags);
    // Whoever turns the bit from 0 to 1 queues the item; others return false, and the pending run
    // serves them too.
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &work->data)) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay) {
    unsigned long flags;
    bool ret = false;
    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, &dwork->work.data)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay) {
    unsigned long flags;
    int ret;
    do {
        // Takes the item from its old timer or queue position, so the new delay replaces the old
        // one.
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (ret == -EAGAIN);
    if (ret >= 0) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    return ret != 0;  // -ENOENT: someone cancels it; counts as pending
}

// 0 means fn has already run; 1 means it is queued, and ew must stay valid until it has run.
int execute_in_process_context(work_func_t fn, execute_work* ew) {
    if (!in_interrupt()) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

bool flush_work(work_item* work) {
    wq_barrier barr;
    if (!start_flush_work(work, &barr)) return false;
    // barr is on this stack, so the function must not return before the barrier has run.
    wait_for_completion(&barr.done);
    return true;
}

bool flush_delayed_work(delayed_work* dwork) {
    local_irq_disable();
    // A timer still pending is cut short: the item is queued now, so that the flush can wait for
    // it.
    if (del_timer_sync(&dwork->timer)) __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

bool cancel_work_sync(work_item* work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(delayed_work* dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(delayed_work* dwork) {
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (ret == -EAGAIN);
    if (ret < 0) return false;
    // The pool id is stored back so that a later queueing still finds an instance running there.
    // That instance is not waited for here, unlike in cancel_delayed_work_sync.
    set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
    local_irq_restore(flags);
    return ret != 0;
}

unsigned int work_busy(work_item* work) {
    unsigned int ret = work_pending(work) ? unsigned(WORK_BUSY_PENDING) : 0u;
    unsigned long flags;
    local_irq_save(flags);
    if (worker_pool* pool = get_work_pool(work)) {
        spin_lock(&pool->lock);
        if (find_worker_executing_work(pool, work)) ret |= WORK_BUSY_RUNNING;
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
    return ret;
}

long work_on_cpu(int cpu, long (*fn)(void*), void* arg) {
    work_for_cpu wfc = {{}, fn, arg, 0};
    INIT_WORK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    // The worker writes ret into this stack frame, so the wait covers both the result and the
    // lifetime of wfc.
    flush_work(&wfc.work);
    return wfc.ret;
}

int schedule_on_each_cpu(work_func_t func) {
    auto* works = static_cast<work_item*>(kcalloc(NR_CPUS, sizeof(work_item), GFP_KERNEL));
    if (!works) return -ENOMEM;
    // Holds the set of online CPUs fixed, so the second loop waits for the same items that the
    // first queued before the array is freed.
    get_online_cpus();
    unsigned cpu;
    for_each_online_cpu(cpu) {
        INIT_WORK(&works[cpu], func);
        schedule_work_on(static_cast<int>(cpu), &works[cpu]);
    }
    for_each_online_cpu(cpu) flush_work(&works[cpu]);
    put_online_cpus();
    kfree(works);
    return 0;
}

bool current_is_workqueue_rescuer() {
    worker* w = current_wq_worker();
    return w && w->rescue_wq;
}

void set_worker_desc(const char* fmt, ...) {
    worker* w = current_wq_worker();
    if (!w) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
    // Set after the text is written; process_one_work clears it when the item ends.
    w->desc_valid = true;
}

// Called from dumps of any task, even one whose worker is going away: every
// read of the worker and its workqueue may fault and is made to survive it.
void print_worker_info(const char* log_lvl, task_struct* task) {
    if (!(task->flags & PF_WQ_WORKER)) return;
    auto* w = static_cast<worker*>(probe_kthread_data(task));
    if (!w) return;
    work_func_t fn = nullptr;
    pool_workqueue* pwq = nullptr;
    workqueue* wq = nullptr;
    bool desc_valid = false;
    // Zeroed, and filled to one byte less than its size below, so the string ends in a NUL even if
    // a read fails.
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    (void)!__probe_kernel_read(&fn, &w->current_func, sizeof(fn));
    (void)!__probe_kernel_read(&pwq, &w->current_pwq, sizeof(pwq));
    // A failed read leaves null, and the steps that depend on that pointer are skipped.
    if (pwq) (void)!__probe_kernel_read(&wq, &pwq->wq, sizeof(wq));
    if (wq) (void)!__probe_kernel_read(name, wq->name, sizeof(name) - 1);
    (void)!__probe_kernel_read(&desc_valid, &w->desc_valid, sizeof(desc_valid));
    if (desc_valid) (void)!__probe_kernel_read(desc, w->desc, sizeof(desc) - 1);
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %pf", log_lvl, name, reinterpret_cast<void*>(fn));
        if (desc[0]) pr_cont(" (%s)", desc);
        pr_cont("\n");
    }
}

void wq_worker_waking_up(task_struct* task, int cpu) {
    auto* w = static_cast<worker*>(kthread_data(task));
    // Matches wq_worker_sleeping: both skip workers with a not-running flag, so the decrement on
    // sleep and the increment on wakeup balance.
    if (!(w->flags & WORKER_NOT_RUNNING)) {
        WARN_ON_ONCE(w->pool->cpu != cpu);
        atomic_inc(&w->pool->nr_running);
    }
}

task_struct* wq_worker_sleeping(task_struct* task, int cpu) {
    auto* w = static_cast<worker*>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING) return nullptr;
    worker_pool* pool = w->pool;
    if (WARN_ON_ONCE(cpu != static_cast<int>(smp_processor_id()) || pool->cpu != cpu)) return nullptr;
    // The last running worker sleeps with work left: start an idle one.
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
        // The count was lowered before the worklist was looked at; insert_work adds the item first
        // and reads the count second. So at least one side notices a new item.
        if (worker* idle = first_idle_worker(pool)) return idle->task;
    }
    return nullptr;
}

work_func_t current_work_func() {
    worker* w = current_wq_worker();
    // Null outside a worker, and also in a worker that is between items.
    return w ? w->current_func : nullptr;
}
EXPORT_SYMBOL(queue_delayed_work_on);
EXPORT_SYMBOL(cancel_delayed_work_sync);
EXPORT_SYMBOL(delayed_work_timer_fn);
EXPORT_SYMBOL(cancel_delayed_work);
