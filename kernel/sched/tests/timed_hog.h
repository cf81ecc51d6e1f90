// Busy threads that spin until a given moment of the monotonic clock,
// counting their loops, for tests that watch how CPU time is shared.
#pragma once

#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>

#include "kthread_fixture.h"

struct timed_hog {
    ktime_t until;
    volatile u32 loops;
    volatile int last_cpu;
    ktime_t first_run, last_run;  // monotonic time of the first and last loop
};

inline int timed_hog_fn(void* arg) {
    auto* h = static_cast<timed_hog*>(arg);
    for (;;) {
        ktime_t now = ktime_get();
        if (!h->first_run) h->first_run = now;
        h->last_run = now;
        // until may be cut short from another CPU.
        if (now >= read_once(h->until)) break;
        for (int i = 0; i < 64; i++) h->loops = h->loops + 1;
        h->last_cpu = static_cast<int>(smp_processor_id());
        cond_resched();
    }
    return 0;
}

// Creates the hog (not yet woken): bound to cpu when cpu >= 0, with the
// given policy and real-time priority.
inline task_struct* timed_hog_create(timed_hog* h, const char* name, int cpu, int policy, int rt_priority) {
    task_struct* k = kthread_create(timed_hog_fn, h, "%s", name);
    if (IS_ERR(k)) return nullptr;
    get_task_struct(k);
    if (cpu >= 0) kthread_bind(k, cpu);
    if (sched_setscheduler_nocheck(k, policy, rt_priority)) {
        wake_up_process(k);
        ktest_threads::finish(k);
        return nullptr;
    }
    return k;
}

inline ktime_t ms_from_now(u32 ms) { return ktime_get() + static_cast<ktime_t>(ms) * 1000000; }

// Waits for the hog's end; its run time in milliseconds.
inline u64 timed_hog_finish(task_struct* k) {
    wait_for_completion(k->vfork_done);
    u64 ms = task_sched_runtime(k) / 1000000;
    put_task_struct(k);
    return ms;
}
