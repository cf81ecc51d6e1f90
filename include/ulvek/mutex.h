// Sleeping mutual exclusion, taken and released by the same task.
//
// count: 1 free, 0 held, negative held with possible waiters. The fast
// paths are one atomic step; a contended locker queues in arrival order and
// sleeps. Mutexes are for process context only.
#pragma once

#include <ulvek/compiler.h>
#include <asm/atomic.h>
#include <ulvek/guard.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>

struct task_struct;

struct mutex {
    atomic_t count;
    spinlock wait_lock;  // guards: wait_list and the slow-path count changes
    list_link wait_list;
};

struct mutex_waiter {
    list_link list;
    task_struct* task;
    bool starving;  // woken once and beaten to the mutex: the next unlock hands it over
    bool handed;    // the unlocker made it the owner
};

struct ww_acquire_ctx {
    u32 stamp;
    u32 acquired;
};

struct ww_mutex {
    mutex base;
    ww_acquire_ctx* ctx;
};

#define MUTEX_INIT(name) {ATOMIC_INIT(1), SPINLOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_MUTEX(name) mutex name = MUTEX_INIT(name)

extern "C" {
void __mutex_init(mutex* lock, const char* name, void* key);
void mutex_lock(mutex* lock);
__must_check int mutex_lock_interruptible(mutex* lock);
__must_check int mutex_lock_killable(mutex* lock);
int mutex_trylock(mutex* lock);
void mutex_unlock(mutex* lock);
int atomic_dec_and_mutex_lock(atomic_t* cnt, mutex* lock);
__must_check int __ww_mutex_lock(ww_mutex* lock, ww_acquire_ctx* ctx);
__must_check int __ww_mutex_lock_interruptible(ww_mutex* lock, ww_acquire_ctx* ctx);
void ww_mutex_unlock(ww_mutex* lock);
}

static inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }
static inline bool mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }
static inline void ww_mutex_init(ww_mutex* lock) {
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}

using mutex_guard = scoped_lock<mutex, mutex_lock, mutex_unlock>;
