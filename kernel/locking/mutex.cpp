// Mutexes and wound/wait mutexes.
//
// Unlock does not hand the mutex to the woken waiter: the waiter competes
// again, and a task arriving through the fast path may take it first. A
// waiter beaten that way once is starving: the next unlock makes it the
// owner directly, so a task that takes the mutex back at once, unlock
// after unlock, cannot keep a waiter out for good.
#include <ulvek/errno.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>

void __mutex_init(mutex* lock, const char*, void*) {
    atomic_set(&lock->count, 1);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
}

namespace {

// The back-off rule between two acquire contexts: 0 to keep waiting.
int ww_stamp_check(ww_mutex* ww, ww_acquire_ctx* ctx) {
    ww_acquire_ctx* hold = read_once(ww->ctx);
    if (!hold) return 0;
    if (hold == ctx) return -EALREADY;
    if (ctx->stamp - hold->stamp <= 0x7fffffffu) {
        if (ctx->stamp != hold->stamp || ctx > hold) return -EDEADLK;
    }
    return 0;
}

void ww_mutex_lock_acquired(ww_mutex* ww, ww_acquire_ctx* ctx) {
    ctx->acquired++;
    ww->ctx = ctx;
}

// Every waiter re-runs its stamp check against the new holder.
void ww_wake_all(mutex* lock) {
    mutex_waiter* w;
    list_for_each_entry(w, &lock->wait_list, list) wake_up_process(w->task);
}

__sched int mutex_lock_common(mutex* lock, long state, ww_acquire_ctx* ctx) {
    task_struct* task = current;
    ww_mutex* ww = ctx ? container_of(lock, ww_mutex, base) : nullptr;
    spin_lock(&lock->wait_lock);
    if (!(atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1)) {
        mutex_waiter waiter;
        waiter.task = task;
        waiter.starving = waiter.handed = false;
        list_add_tail(&waiter.list, &lock->wait_list);
        for (bool woken = false;; woken = true) {
            // (Before any signal: a mutex handed over is taken.)
            if (waiter.handed) break;
            if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1) break;
            if (woken) waiter.starving = true;
            int err = 0;
            if (signal_pending_state(state, task)) err = -EINTR;
            else if (ctx && ctx->acquired > 0) err = ww_stamp_check(ww, ctx);
            if (err) {
                list_del(&waiter.list);
                spin_unlock(&lock->wait_lock);
                return err;
            }
            __set_current_state(state);
            spin_unlock(&lock->wait_lock);
            schedule_preempt_disabled();
            spin_lock(&lock->wait_lock);
        }
        __set_current_state(TASK_RUNNING);
        list_del(&waiter.list);
        if (list_empty(&lock->wait_list)) atomic_set(&lock->count, 0);
    }
    if (ctx) {
        ww_mutex_lock_acquired(ww, ctx);
        ww_wake_all(lock);
    }
    spin_unlock(&lock->wait_lock);
    return 0;
}

}  // namespace

__sched void __mutex_lock_slowpath(mutex* lock) { mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }
__sched int __mutex_lock_interruptible_slowpath(mutex* lock) {
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}
__sched int __mutex_lock_killable_slowpath(mutex* lock) {
    return mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

__sched void __mutex_unlock_slowpath(mutex* lock) {
    spin_lock(&lock->wait_lock);
    mutex_waiter* first =
        list_empty(&lock->wait_list) ? nullptr : list_first_entry(&lock->wait_list, mutex_waiter, list);
    if (first && first->starving && !first->handed) {
        // Still locked, with waiters, now by the waiter; the count is not
        // 1 at any moment, so no fast path can take it in between.
        atomic_set(&lock->count, -1);
        first->handed = true;
    } else {
        atomic_set(&lock->count, 1);
    }
    if (first) wake_up_process(first->task);
    spin_unlock(&lock->wait_lock);
}

void mutex_lock(mutex* lock) {
    if (atomic_dec_return(&lock->count) < 0) __mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(mutex* lock) {
    if (atomic_dec_return(&lock->count) < 0) return __mutex_lock_interruptible_slowpath(lock);
    return 0;
}

int mutex_lock_killable(mutex* lock) {
    if (atomic_dec_return(&lock->count) < 0) return __mutex_lock_killable_slowpath(lock);
    return 0;
}

int mutex_trylock(mutex* lock) { return atomic_cmpxchg(&lock->count, 1, 0) == 1; }

void mutex_unlock(mutex* lock) {
    if (atomic_inc_return(&lock->count) <= 0) __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock) {
    for (int c = atomic_read(cnt); c != 1;) {
        int old = atomic_cmpxchg(cnt, c, c - 1);
        if (old == c) return 0;
        c = old;
    }
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

static int ww_lock(ww_mutex* ww, ww_acquire_ctx* ctx, long state) {
    if (atomic_dec_return(&ww->base.count) < 0) return mutex_lock_common(&ww->base, state, ctx);
    ww_mutex_lock_acquired(ww, ctx);
    smp_mb();
    if (atomic_read(&ww->base.count) != 0) {
        spin_lock(&ww->base.wait_lock);
        ww_wake_all(&ww->base);
        spin_unlock(&ww->base.wait_lock);
    }
    return 0;
}

int __ww_mutex_lock(ww_mutex* ww, ww_acquire_ctx* ctx) { return ww_lock(ww, ctx, TASK_UNINTERRUPTIBLE); }
int __ww_mutex_lock_interruptible(ww_mutex* ww, ww_acquire_ctx* ctx) {
    return ww_lock(ww, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(ww_mutex* ww) {
    if (ww->ctx) {
        if (ww->ctx->acquired > 0) ww->ctx->acquired--;
        ww->ctx = nullptr;
    }
    mutex_unlock(&ww->base);
}
