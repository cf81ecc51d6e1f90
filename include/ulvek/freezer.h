// The task freezer: before the system suspends or hibernates, user tasks
// and freezable kernel threads stop at a known safe point (the
// refrigerator) until they are thawed.
#pragma once

#include <asm/atomic.h>
#include <ulvek/sched.h>

// Task flags the freezer owns (beside PF_NOFREEZE and PF_FROZEN): a task
// that sleeps in a freezable way and need not be waited for, and the task
// that runs the freeze.
#define PF_FREEZER_SKIP 0x40000000
#define PF_SUSPEND_TASK 0x80000000

extern "C" {
extern atomic_t system_freezing_cnt;
extern bool pm_freezing;
extern bool pm_nosig_freezing;
extern unsigned int freeze_timeout_msecs;

bool freezing_slow_path(task_struct* p);
bool __refrigerator(bool check_kthr_stop);
bool set_freezable();
bool freeze_task(task_struct* p);
void __thaw_task(task_struct* p);
__must_check int freeze_processes();
void thaw_processes();
__must_check int freeze_kernel_threads();
void thaw_kernel_threads();
}

// Whether the task must freeze now: one read while nothing freezes.
static inline bool freezing(task_struct* p) {
    if (likely(!atomic_read(&system_freezing_cnt))) return false;
    return freezing_slow_path(p);
}

static inline bool frozen(const task_struct* p) { return p->flags & PF_FROZEN; }

// Freezes the current task if it must; whether it did.
static inline bool try_to_freeze() {
    if (likely(!freezing(current))) return false;
    return __refrigerator(false);
}

// Around a sleep the freezer need not wait for: the freezer reads the skip
// flag after a full barrier of its own, so either the sleeper sees the
// freezing condition or the freezer sees the flag cleared.
static inline void freezer_do_not_count() { current->flags |= PF_FREEZER_SKIP; }
static inline void freezer_count() {
    current->flags &= ~PF_FREEZER_SKIP;
    smp_mb();
    try_to_freeze();
}
static inline bool freezer_should_skip(task_struct* p) {
    smp_mb();
    return p->flags & PF_FREEZER_SKIP;
}

static inline void freezable_schedule() {
    freezer_do_not_count();
    schedule();
    freezer_count();
}
static inline long freezable_schedule_timeout(long timeout) {
    freezer_do_not_count();
    long left = schedule_timeout(timeout);
    freezer_count();
    return left;
}
