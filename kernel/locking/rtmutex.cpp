// Real-time mutexes with priority inheritance.
//
// Lock order: a lock's wait_lock, then a task's pi_lock. The chain walk
// holds at most one of each; it takes a wait_lock by trylock under a
// pi_lock (the reverse order) and starts again from the pi_lock when that
// fails. Task references keep the tasks of the chain alive while no lock
// is held. The has-waiters bit, set under wait_lock, keeps every fast path
// out while a slow path runs.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/printk.h>
#include <ulvek/rtmutex.h>
#include <ulvek/sched.h>

// Implements sleeping locks that lend the owner the priority of its most urgent waiter. The owner
// word holds a task pointer and a has-waiters bit; uncontended calls settle with one cmpxchg on
// it, the rest go through slow paths under wait_lock. Waiters are sorted in the lock's tree, and
// the top one is also put in the owner's tree, from which the owner's priority is derived. If that
// owner is itself blocked, adjust_prio_chain carries the change on to the next owner. Unlock only
// wakes the top waiter, which takes the lock itself in try_to_take. The proxy functions split
// these steps so that one task can queue another.
int max_lock_depth = 1024;

namespace {

rt_mutex_waiter* lock_waiter_of(rbtree_node* n) { return rb_entry(n, rt_mutex_waiter, lock_node); }
rt_mutex_waiter* pi_waiter_of(rbtree_node* n) { return rb_entry(n, rt_mutex_waiter, owner_node); }

bool lock_has_waiters(const rt_mutex* lock) { return lock->top_waiter != nullptr; }

rt_mutex_waiter* lock_top_waiter(const rt_mutex* lock) {
    rt_mutex_waiter* w = lock_waiter_of(lock->top_waiter);
    BUG_ON(w->lock != lock);
    return w;
}

bool task_has_pi_waiters(const task_struct* p) { return p->pi_first_waiter != nullptr; }
rt_mutex_waiter* task_top_pi_waiter(const task_struct* p) { return pi_waiter_of(p->pi_first_waiter); }

// a before b: more urgent priority; two deadline waiters by their tasks'
// absolute deadlines. Equal waiters keep their arrival order.
bool waiter_before(const rt_mutex_waiter* a, const rt_mutex_waiter* b) {
    if (a->prio < b->prio) return true;
    // Lower numbers are more urgent and deadline tasks are negative. The second test can only mean
    // equal here: two waiters at -1 with deadlines 100 and 200 run in that order, while two at 10
    // are never before each other.
    if (a->prio < 0 && !(b->prio < a->prio)) return a->task->dl.deadline < b->task->dl.deadline;
    return false;
}

void enqueue_lock(rt_mutex* lock, rt_mutex_waiter* w) {
    rb_insert_leftmost(&w->lock_node, &lock->waiters, &lock->top_waiter, [](rbtree_node* a, rbtree_node* b) {
        return waiter_before(lock_waiter_of(a), lock_waiter_of(b));
    });
}
void dequeue_lock(rt_mutex* lock, rt_mutex_waiter* w) {
    // A cleared node means "not queued", so removing such a waiter does nothing. init_waiter
    // clears both nodes for this test, since a waiter on the stack starts with garbage.
    if (!RB_EMPTY_NODE(&w->lock_node)) rb_erase_leftmost(&w->lock_node, &lock->waiters, &lock->top_waiter);
}
void enqueue_pi(task_struct* t, rt_mutex_waiter* w) {
    rb_insert_leftmost(&w->owner_node, &t->pi_waiter_tree, &t->pi_first_waiter, [](rbtree_node* a, rbtree_node* b) {
        return waiter_before(pi_waiter_of(a), pi_waiter_of(b));
    });
}
void dequeue_pi(task_struct* t, rt_mutex_waiter* w) {
    if (!RB_EMPTY_NODE(&w->owner_node)) rb_erase_leftmost(&w->owner_node, &t->pi_waiter_tree, &t->pi_first_waiter);
}

void init_waiter(rt_mutex_waiter* w) {
    RB_CLEAR_NODE(&w->lock_node);
    RB_CLEAR_NODE(&w->owner_node);
    w->task = nullptr;
    w->lock = nullptr;
    w->prio = 0;
}

// Forces concurrent fast paths into the slow path.
void mark_has_waiters(rt_mutex* lock) {
    unsigned long owner;
    // With the bit set the word is neither 0 nor a bare task pointer, the two values the fast
    // paths compare with. The loop retries if one of them changed the word after it was read.
    do {
        owner = lock->owner;
    } while (cmpxchg(&lock->owner, owner, owner | RT_MUTEX_HAS_WAITERS) != owner);
}

void set_owner(rt_mutex* lock, task_struct* owner) {
    unsigned long v = reinterpret_cast<unsigned long>(owner);
    // Without waiters the bit is left out, which opens the fast path for the owner's unlock again.
    if (lock_has_waiters(lock)) v |= RT_MUTEX_HAS_WAITERS;
    lock->owner = v;
}

// wait_lock held: drop a has-waiters bit that no waiter backs any more.
void fixup_has_waiters(rt_mutex* lock) {
    if (!lock_has_waiters(lock)) lock->owner = lock->owner & ~RT_MUTEX_HAS_WAITERS;
}

bool fast_acquire(rt_mutex* lock, task_struct* t) {
    // Also fails on a lock that has waiters but no owner, where the word is just the bit, so a
    // newcomer cannot slip past a woken waiter here.
    return cmpxchg(&lock->owner, 0UL, reinterpret_cast<unsigned long>(t)) == 0;
}
bool fast_release(rt_mutex* lock, task_struct* t) {
    unsigned long me = reinterpret_cast<unsigned long>(t);
    return cmpxchg(&lock->owner, me, 0UL) == me;
}

// The task's pi_lock must be held, or the waiter could go away between the test and the read.
rt_mutex* blocked_lock_of(const task_struct* t) {
    return t->pi_blocked_waiter ? t->pi_blocked_waiter->lock : nullptr;
}

// The task's pi_lock is held: bring its effective priority in line with
// its own and its top waiter's.
void adjust_prio(task_struct* t) {
    int prio = rt_mutex_getprio(t);
    // A deadline task is updated even when the number is the same, because its deadline may differ
    // behind an equal priority.
    if (t->prio != prio || prio < 0) rt_mutex_setprio(t, prio);
}

// Walks the chain of owners from task (which the caller holds a reference
// on; dropped here) and passes the boost along; 0 or -EDEADLK.
int adjust_prio_chain(task_struct* task, rt_chainwalk mode, rt_mutex* orig_lock, rt_mutex* next_lock,
                      rt_mutex_waiter* orig_waiter, task_struct* top_task) {
    static int reported_depth;  // the limit last reported, so each value warns once
    const bool detect = mode == rt_chainwalk::full;
    rt_mutex_waiter* top_waiter = orig_waiter;
    int depth = 0;
    unsigned long flags;

next_step:
    // Bounds the walk, since no lock is held from one step to the next and the chain can change or
    // grow meanwhile. With the default limit the 1025th step gives up.
    if (++depth > max_lock_depth) {
        if (reported_depth != max_lock_depth) {
            reported_depth = max_lock_depth;
            pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                    top_task->pid);
        }
        put_task_struct(task);
        return -EDEADLK;
    }
    // Repeats only when the trylock fails. Each break leads to the common exit, which drops the
    // pi_lock and the reference.
    for (;;) {
        spin_lock_irqsave(&task->pi_lock, flags);
        rt_mutex_waiter* waiter = task->pi_blocked_waiter;
        bool requeue = true;
        // The task ran unlocked since the last step: it may have stopped waiting, the first lock
        // may have lost its owner, or the task may now wait for another lock. In each case this
        // walk has nothing left to do. orig_lock is only looked at when there is an orig_waiter,
        // as rt_mutex_adjust_pi passes null for both.
        if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || waiter->lock != next_lock) break;
        if (top_waiter) {
            if (!task_has_pi_waiters(task)) break;
            // Another waiter decides this task's priority now, so there is no boost to pass on. A
            // full walk goes on, but only to look for a cycle.
            if (top_waiter != task_top_pi_waiter(task)) {
                if (!detect) break;
                requeue = false;
            }
        }
        // The waiter is already queued at the task's priority and need not move.
        if (waiter->prio == task->prio) {
            if (!detect) break;
            requeue = false;
        }
        rt_mutex* lock = waiter->lock;
        if (!spin_trylock(&lock->wait_lock)) {
            spin_unlock_irqrestore(&task->pi_lock, flags);
            cpu_relax();
            continue;
        }
        // The chain has closed. If A holds L1 and blocks on L2 while B holds L2 and blocks on L1,
        // A's walk starts at B, reaches L1 and finds A as its owner.
        if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
            spin_unlock(&lock->wait_lock);
            spin_unlock_irqrestore(&task->pi_lock, flags);
            put_task_struct(task);
            return -EDEADLK;
        }
        rt_mutex_waiter* prerequeue_top = nullptr;
        if (requeue) {
            prerequeue_top = lock_top_waiter(lock);
            // The priority is the tree's sort key, so it may only change while the waiter is out
            // of the tree. The old top is noted first, to tell afterwards whether the top has
            // changed.
            dequeue_lock(lock, waiter);
            waiter->prio = task->prio;
            enqueue_lock(lock, waiter);
        }
        // From here wait_lock alone keeps the waiter valid: its task must take that lock before it
        // can leave the queue.
        spin_unlock_irqrestore(&task->pi_lock, flags);
        put_task_struct(task);

        task_struct* owner = rt_mutex_owner(lock);
        if (!owner) {
            // Being handed over: a new top waiter must retry the take.
            if (requeue && prerequeue_top != lock_top_waiter(lock)) wake_up_process(lock_top_waiter(lock)->task);
            spin_unlock(&lock->wait_lock);
            return 0;
        }
        task = owner;
        // Taken while wait_lock still keeps the owner from releasing the lock and exiting.
        get_task_struct(task);
        spin_lock_irqsave(&task->pi_lock, flags);
        if (requeue) {
            // The waiter is now the top one, so it replaces the former top in the owner's tree.
            // That can be the waiter itself, which is then sorted in again under its new priority.
            if (waiter == lock_top_waiter(lock)) {
                dequeue_pi(task, prerequeue_top);
                enqueue_pi(task, waiter);
                adjust_prio(task);
            } else if (prerequeue_top == waiter) {
                // The waiter was on top and has sunk: with waiters at 10 and 20, if the first
                // drops to 30, the one at 20 takes its place and the owner loses the boost to 10.
                dequeue_pi(task, waiter);
                // Pointing waiter at the new top also makes the test below see a changed top, so
                // the lowered priority travels further along the chain.
                waiter = lock_top_waiter(lock);
                enqueue_pi(task, waiter);
                adjust_prio(task);
            }
        }
        // Remembered under pi_lock, so that the next step can tell whether the owner still waits
        // for the same lock.
        next_lock = blocked_lock_of(task);
        top_waiter = lock_top_waiter(lock);
        spin_unlock_irqrestore(&task->pi_lock, flags);
        spin_unlock(&lock->wait_lock);
        // The walk ends at an owner that is not blocked. A minimal walk also ends where the waiter
        // is not on top, since nothing changes for the owner there.
        if (!next_lock || (!detect && waiter != top_waiter)) {
            put_task_struct(task);
            return 0;
        }
        goto next_step;
    }
    spin_unlock_irqrestore(&task->pi_lock, flags);
    put_task_struct(task);
    return 0;
}

// wait_lock held. waiter: the task's own queued waiter, or none for a take
// without queueing (trylock, the first attempt of a lock).
bool try_to_take(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter) {
    // Done before the owner is tested, so the owner cannot leave by the fast path between this
    // test and the queueing. A failed take leaves the bit set, and the callers clear it through
    // fixup_has_waiters if nobody waits.
    mark_has_waiters(lock);
    if (rt_mutex_owner(lock)) return false;
    if (waiter) {
        if (waiter != lock_top_waiter(lock)) return false;
        dequeue_lock(lock, waiter);
    } else if (lock_has_waiters(lock)) {
        // Equal priority does not overtake a queued waiter.
        if (task->prio >= lock_top_waiter(lock)->prio) return false;
    } else {
        set_owner(lock, task);
        return true;
    }
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    task->pi_blocked_waiter = nullptr;
    // The new owner inherits the remaining waiters, so their top one goes into its tree. Its
    // priority needs no change here, as it was chosen ahead of that waiter.
    if (lock_has_waiters(lock)) enqueue_pi(task, lock_top_waiter(lock));
    spin_unlock_irqrestore(&task->pi_lock, flags);
    set_owner(lock, task);
    return true;
}

// wait_lock held: queues the waiter and boosts the owner (and its chain).
int task_blocks_on_rt_mutex(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, rt_chainwalk mode) {
    task_struct* owner = rt_mutex_owner(lock);
    // Refused before anything is queued, so pi_blocked_waiter stays null; rt_mutex_slowlock
    // recognises this case by that.
    if (owner == task) return -EDEADLK;
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    adjust_prio(task);
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    // The top before this waiter is added. For the first waiter it is the waiter itself, whose
    // owner_node is still clear, so the dequeue_pi below does nothing.
    rt_mutex_waiter* top = lock_has_waiters(lock) ? lock_top_waiter(lock) : waiter;
    enqueue_lock(lock, waiter);
    task->pi_blocked_waiter = waiter;
    spin_unlock_irqrestore(&task->pi_lock, flags);
    // The lock is between owners and there is nobody to boost; the wait loop will try the take
    // again.
    if (!owner) return 0;

    bool walk = false;
    spin_lock_irqsave(&owner->pi_lock, flags);
    if (waiter == lock_top_waiter(lock)) {
        dequeue_pi(owner, top);
        enqueue_pi(owner, waiter);
        adjust_prio(owner);
        walk = owner->pi_blocked_waiter != nullptr;
    } else if (mode == rt_chainwalk::full) {
        // The top has not changed and no boost is due, but a cycle could still exist, and a full
        // walk has to find it.
        walk = true;
    }
    rt_mutex* next_lock = blocked_lock_of(owner);
    spin_unlock_irqrestore(&owner->pi_lock, flags);
    if (!walk || !next_lock) return 0;

    // The reference must be taken before wait_lock is dropped, as the owner may unlock and exit
    // right after. The chain walk gives it back.
    get_task_struct(owner);
    spin_unlock(&lock->wait_lock);
    int res = adjust_prio_chain(owner, mode, lock, next_lock, waiter, task);
    spin_lock(&lock->wait_lock);
    return res;
}

// wait_lock held: unqueue the waiter and undo the boost it gave.
void remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter) {
    task_struct* task = waiter->task;
    // Worked out before the waiter leaves the tree, as afterwards it can no longer be told.
    bool was_top = lock_has_waiters(lock) && waiter == lock_top_waiter(lock);
    task_struct* owner = rt_mutex_owner(lock);
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    dequeue_lock(lock, waiter);
    task->pi_blocked_waiter = nullptr;
    spin_unlock_irqrestore(&task->pi_lock, flags);
    if (!owner || !was_top) return;

    spin_lock_irqsave(&owner->pi_lock, flags);
    dequeue_pi(owner, waiter);
    if (lock_has_waiters(lock)) enqueue_pi(owner, lock_top_waiter(lock));
    adjust_prio(owner);
    rt_mutex* next_lock = blocked_lock_of(owner);
    spin_unlock_irqrestore(&owner->pi_lock, flags);
    if (!next_lock) return;

    get_task_struct(owner);
    spin_unlock(&lock->wait_lock);
    // Passes the lowered priority on. The waiter is already gone, so none is given for the walk to
    // compare with.
    ignore_result(adjust_prio_chain(owner, rt_chainwalk::minimal, lock, next_lock, nullptr, task));
    spin_lock(&lock->wait_lock);
}

// The wait loop: wait_lock held, the task state set, the waiter queued.
__sched int wait_for_lock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter) {
    int ret = 0;
    for (;;) {
        // Tried before signal and timeout are looked at, so a lock that is available wins over
        // both. A sleep in TASK_UNINTERRUPTIBLE ignores them altogether.
        if (try_to_take(lock, current, waiter)) break;
        if (state == TASK_INTERRUPTIBLE) {
            if (signal_pending(current)) ret = -EINTR;
            // The timer clears the sleeper's task when it fires. If a signal is pending too, the
            // timeout is what gets reported.
            if (timeout && !timeout->task) ret = -ETIMEDOUT;
            if (ret) break;
        }
        spin_unlock(&lock->wait_lock);
        schedule();
        spin_lock(&lock->wait_lock);
        // Set before the next attempt, so a wakeup between a failed take and schedule makes
        // schedule return at once.
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

__cold void report_deadlock(rt_mutex* lock) {
    task_struct* owner = rt_mutex_owner(lock);
    WARN(1, "rt_mutex deadlock: %s (%d) waits for a lock held by %s (%d)\n", current->comm, current->pid,
         owner ? owner->comm : "-", owner ? owner->pid : 0);
    if (owner && owner != current) sched_show_task(owner);
}

enum class lock_kind { plain, with_result };

__sched int rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_chainwalk mode,
                              lock_kind kind) {
    rt_mutex_waiter waiter;
    init_waiter(&waiter);
    spin_lock(&lock->wait_lock);
    if (try_to_take(lock, current, nullptr)) {
        spin_unlock(&lock->wait_lock);
        return 0;
    }
    set_current_state(state);
    if (timeout) {
        ignore_result(hrtimer_start_range_ns(&timeout->timer, hrtimer_get_softexpires(&timeout->timer),
                                             static_cast<unsigned long>(hrtimer_get_expires(&timeout->timer) -
                                                                        hrtimer_get_softexpires(&timeout->timer)),
                                             MODE_ABSOLUTE));
        // A timer that had already expired when started is not active. Clearing the task makes the
        // wait loop report the timeout instead of sleeping without one.
        if (!hrtimer_active(&timeout->timer)) timeout->task = nullptr;
    }
    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, mode) ? -EDEADLK : 0;
    if (ret && kind == lock_kind::plain) {
        // A plain lock has no way to report failure, and returning would
        // run the caller's critical section unlocked: report and keep
        // waiting. A cycle through the chain (or a chain past the depth
        // limit) leaves the waiter queued, so the lock is still taken if
        // the chain ever unwinds; waiting on our own lock never ends.
        spin_unlock(&lock->wait_lock);
        report_deadlock(lock);
        spin_lock(&lock->wait_lock);
        // Null here means that the caller already owns this lock and was never queued.
        if (!current->pi_blocked_waiter) {
            spin_unlock(&lock->wait_lock);
            for (;;) {
                set_current_state(TASK_UNINTERRUPTIBLE);
                schedule();
            }
        }
        set_current_state(state);
        ret = 0;
    }
    if (!ret) ret = wait_for_lock(lock, state, timeout, &waiter);
    __set_current_state(TASK_RUNNING);
    // A request for a lock the caller already owns was refused before queueing and leaves nothing
    // to remove.
    if (ret && !RB_EMPTY_NODE(&waiter.lock_node)) remove_waiter(lock, &waiter);
    fixup_has_waiters(lock);
    spin_unlock(&lock->wait_lock);
    // Needed after a successful take as well, or the timer could fire into a sleeper the caller
    // has already given up.
    if (timeout) hrtimer_cancel(&timeout->timer);
    return ret;
}

__sched void rt_mutex_slowunlock(rt_mutex* lock) {
    spin_lock(&lock->wait_lock);
    // With no waiters the bit is cleared, wait_lock dropped and the owner word released last by
    // cmpxchg. After that the lock is not touched again, so the next owner may free the memory it
    // lies in. If a waiter sets the bit in between, the cmpxchg fails and the loop looks again.
    while (!lock_has_waiters(lock)) {
        unsigned long owner = reinterpret_cast<unsigned long>(rt_mutex_owner(lock));
        lock->owner = owner;
        spin_unlock(&lock->wait_lock);
        if (cmpxchg(&lock->owner, owner, 0UL) == owner) return;
        spin_lock(&lock->wait_lock);
    }
    rt_mutex_waiter* top = lock_top_waiter(lock);
    unsigned long flags;
    spin_lock_irqsave(&current->pi_lock, flags);
    dequeue_pi(current, top);
    // Not handed over: the woken top waiter takes the lock itself.
    lock->owner = RT_MUTEX_HAS_WAITERS;
    spin_unlock_irqrestore(&current->pi_lock, flags);
    // Woken under wait_lock, which the waiter needs to leave its wait loop, so its task cannot go
    // away before this call is done.
    wake_up_process(top->task);
    spin_unlock(&lock->wait_lock);
    spin_lock_irqsave(&current->pi_lock, flags);
    // The boost is given up only after the wakeup; otherwise a task of middle priority could
    // preempt this one before the waiter is woken.
    adjust_prio(current);
    spin_unlock_irqrestore(&current->pi_lock, flags);
}

int rt_mutex_slowtrylock(rt_mutex* lock) {
    // A cheap look without the lock, which spares the owner a has-waiters bit and a slow unlock.
    if (rt_mutex_owner(lock)) return 0;
    spin_lock(&lock->wait_lock);
    int ret = try_to_take(lock, current, nullptr);
    fixup_has_waiters(lock);
    spin_unlock(&lock->wait_lock);
    return ret;
}

}  // namespace

void __rt_mutex_init(rt_mutex* lock, const char*) {
    spin_lock_init(&lock->wait_lock);
    lock->waiters = rbtree_root{nullptr};
    lock->top_waiter = nullptr;
    lock->owner = 0;
}

void rt_mutex_destroy(rt_mutex* lock) { WARN_ON(lock->owner != 0); }

__sched void rt_mutex_lock(rt_mutex* lock) {
    if (fast_acquire(lock, current)) return;
    // The result can be ignored: the plain kind turns a deadlock into waiting, and this sleep
    // state ends neither by signal nor by timeout.
    ignore_result(rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, rt_chainwalk::minimal, lock_kind::plain));
}

__sched int rt_mutex_lock_interruptible(rt_mutex* lock) {
    if (fast_acquire(lock, current)) return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, rt_chainwalk::minimal, lock_kind::with_result);
}

__sched int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* sleeper) {
    if (fast_acquire(lock, current)) return 0;
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, sleeper, rt_chainwalk::minimal, lock_kind::with_result);
}

__sched int rt_mutex_timed_futex_lock(rt_mutex* lock, hrtimer_sleeper* sleeper) {
    // The full walk looks for a cycle even when this waiter is not the lock's top one.
    return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, sleeper, rt_chainwalk::full, lock_kind::with_result);
}

int rt_mutex_trylock(rt_mutex* lock) {
    if (fast_acquire(lock, current)) return 1;
    return rt_mutex_slowtrylock(lock);
}

void rt_mutex_unlock(rt_mutex* lock) {
    if (fast_release(lock, current)) return;
    rt_mutex_slowunlock(lock);
}

void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* owner) {
    __rt_mutex_init(lock, nullptr);
    set_owner(lock, owner);
}

void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct*) {
    // Keeps the bit while tasks are queued, so newcomers still go through the slow path. It wakes
    // nobody; that is left to the caller.
    lock->owner = lock_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0;
}

// Returns 1 if task got the lock at once and 0 if it is queued. A queued waiter must stay valid
// until the task itself has been through rt_mutex_finish_proxy_lock.
int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task) {
    init_waiter(waiter);
    spin_lock(&lock->wait_lock);
    if (try_to_take(lock, task, nullptr)) {
        spin_unlock(&lock->wait_lock);
        return 1;
    }
    int ret = task_blocks_on_rt_mutex(lock, waiter, task, rt_chainwalk::full);
    if (ret && !rt_mutex_owner(lock)) {
        // The owner left meanwhile: the waiter sorts it out when it runs.
        ret = 0;
    }
    if (ret) {
        remove_waiter(lock, waiter);
        ret = -EDEADLK;
    }
    fixup_has_waiters(lock);
    spin_unlock(&lock->wait_lock);
    return ret;
}

__sched int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* sleeper, rt_mutex_waiter* waiter) {
    spin_lock(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    // Runs in the waiting task, on the waiter that was queued for it earlier; 0 means it now owns
    // the lock.
    int ret = wait_for_lock(lock, TASK_INTERRUPTIBLE, sleeper, waiter);
    if (ret) remove_waiter(lock, waiter);
    fixup_has_waiters(lock);
    spin_unlock(&lock->wait_lock);
    return ret;
}

task_struct* rt_mutex_next_owner(rt_mutex* lock) {
    if (!lock_has_waiters(lock)) return nullptr;
    // Only tells who is first in line: a more urgent newcomer can still take the free lock before
    // this task does.
    return lock_top_waiter(lock)->task;
}

int rt_mutex_getprio(task_struct* task) {
    if (!task_has_pi_waiters(task)) return task->normal_prio;
    int top = task_top_pi_waiter(task)->task->prio;
    // The more urgent of the two: normal 20 with a top waiter at 10 gives 10, with one at 30 it
    // stays 20.
    return top < task->normal_prio ? top : task->normal_prio;
}

task_struct* rt_mutex_get_top_task(task_struct* task) {
    if (!task_has_pi_waiters(task)) return nullptr;
    return task_top_pi_waiter(task)->task;
}

int rt_mutex_check_prio(task_struct* task, int newprio) {
    if (!task_has_pi_waiters(task)) return 0;
    // Nonzero when the boost already covers newprio: with a top waiter at 10, a change to 15 would
    // not show, while a change to 5 would.
    return task_top_pi_waiter(task)->task->prio <= newprio;
}

void rt_mutex_adjust_pi(task_struct* task) {
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    rt_mutex_waiter* waiter = task->pi_blocked_waiter;
    // An unchanged priority leaves the queue as it is, except for a deadline task, whose deadline
    // may have moved.
    if (!waiter || (waiter->prio == task->prio && task->prio >= 0)) {
        spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    rt_mutex* next_lock = waiter->lock;
    spin_unlock_irqrestore(&task->pi_lock, flags);
    // The reference is for the chain walk, which drops it on each of its exits.
    get_task_struct(task);
    ignore_result(adjust_prio_chain(task, rt_chainwalk::minimal, nullptr, next_lock, nullptr, task));
}

// Starts a task with no boosting waiters and no lock to wait for, so rt_mutex_getprio returns its
// normal priority.
void rt_mutex_init_task(task_struct* task) {
    task->pi_waiter_tree = rbtree_root{nullptr};
    task->pi_first_waiter = nullptr;
    task->pi_blocked_waiter = nullptr;
}
