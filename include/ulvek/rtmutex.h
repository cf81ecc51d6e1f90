// Real-time mutexes: sleeping locks with priority inheritance.
//
// While a task waits, the owner runs at least at the waiter's priority; an
// owner that is itself blocked on another rt_mutex passes the boost along
// the chain of owners. Waiters are served by priority (arrival order
// within one priority).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/rbtree.h>
#include <ulvek/spinlock.h>

struct task_struct;
struct hrtimer_sleeper;

// Bit 0 of the owner word: waiters are (or may be) queued; every fast path
// then takes the slow path.
constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

struct rt_mutex {
    spinlock wait_lock;  // guards: waiters, top_waiter and the slow-path owner changes
    rbtree_root waiters;
    rbtree_node* top_waiter;  // leftmost waiter, cached
    volatile unsigned long owner;  // owning task | RT_MUTEX_HAS_WAITERS; 1 = being handed over
};

// A waiting task's record, on its stack (or in a futex queue record).
struct rt_mutex_waiter {
    rbtree_node lock_node;   // in the lock's waiters tree
    rbtree_node owner_node;  // in the owner's pi_waiter_tree while top waiter
    task_struct* task;
    rt_mutex* lock;
    int prio;
};

// Chain-walk modes: the plain lock calls check only what the boost needs;
// the futex calls detect every deadlock.
enum class rt_chainwalk : int { minimal = 0, full = 1 };

#define RT_MUTEX_INITIALIZER(name) {SPINLOCK_UNLOCKED, {nullptr}, nullptr, 0}
#define DEFINE_RT_MUTEX(name) rt_mutex name = RT_MUTEX_INITIALIZER(name)

extern "C" {
extern int max_lock_depth;

void __rt_mutex_init(rt_mutex* lock, const char* name);
void rt_mutex_destroy(rt_mutex* lock);
// Never returns without the lock: a deadlock is reported and the caller
// keeps waiting.
void rt_mutex_lock(rt_mutex* lock);
__must_check int rt_mutex_lock_interruptible(rt_mutex* lock);
__must_check int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* sleeper);
int rt_mutex_trylock(rt_mutex* lock);
void rt_mutex_unlock(rt_mutex* lock);

// The priority-inheritance futex side.
__must_check int rt_mutex_timed_futex_lock(rt_mutex* lock, hrtimer_sleeper* sleeper);
void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* owner);
void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct* owner);
__must_check int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task);
__must_check int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* sleeper, rt_mutex_waiter* waiter);
task_struct* rt_mutex_next_owner(rt_mutex* lock);

// The scheduler's side.
int rt_mutex_getprio(task_struct* task);
task_struct* rt_mutex_get_top_task(task_struct* task);
int rt_mutex_check_prio(task_struct* task, int newprio);
void rt_mutex_adjust_pi(task_struct* task);
// Sets a task's effective priority (the scheduler's half of inheritance).
void rt_mutex_setprio(task_struct* task, int prio);
// Clears the inheritance fields of a new task.
void rt_mutex_init_task(task_struct* task);
}

static inline void rt_mutex_init(rt_mutex* lock) { __rt_mutex_init(lock, nullptr); }
static inline task_struct* rt_mutex_owner(const rt_mutex* lock) {
    return reinterpret_cast<task_struct*>(lock->owner & ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_is_locked(const rt_mutex* lock) { return rt_mutex_owner(lock) != nullptr; }
