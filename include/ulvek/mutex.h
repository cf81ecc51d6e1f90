// Sleeping mutual exclusion, taken and released by the same task.
//
// Until the scheduler can put a waiter to sleep, a contended mutex spins;
// callers already follow the sleeping rules (process context, no spinlock
// held), so nothing changes for them when waiting becomes sleeping.
#pragma once

#include <ulvek/compiler.h>
#include <asm/atomic.h>
#include <ulvek/guard.h>

struct task_struct;

struct mutex {
    atomic_t count;  // 1 unlocked, 0 locked
    task_struct* owner;
};

#define MUTEX_INIT {ATOMIC_INIT(1), nullptr}
#define DEFINE_MUTEX(name) mutex name = MUTEX_INIT

extern "C" {
void __mutex_init(mutex* lock, const char* name, void* key);
void mutex_lock(mutex* lock);
void mutex_unlock(mutex* lock);
int mutex_trylock(mutex* lock);
}

static inline void mutex_init(mutex* lock) { __mutex_init(lock, nullptr, nullptr); }
static inline bool mutex_is_locked(mutex* lock) { return atomic_read(&lock->count) != 1; }

using mutex_guard = scoped_lock<mutex, mutex_lock, mutex_unlock>;
