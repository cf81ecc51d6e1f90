// A real sleep for suites: a high-resolution timer wakes the caller after
// the given virtual time, whatever the timer wheel's sleeps do.
#pragma once

#include <ulvek/hrtimer.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>

inline void ktest_hr_sleep_ms(unsigned ms) {
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    hrtimer_init_sleeper(&t, current);
    ktime_t expires = ktime_get() + static_cast<ktime_t>(ms) * NSEC_PER_MSEC;
    do {
        set_current_state(TASK_UNINTERRUPTIBLE);
        ignore_result(hrtimer_start(&t.timer, expires, MODE_ABSOLUTE));
        if (t.task) schedule();
        hrtimer_cancel(&t.timer);
    } while (t.task && ktime_get() < expires);
    __set_current_state(TASK_RUNNING);
}
