// High-resolution timers: which base a clock and mode bind a timer to, a
// timer whose callback is running on the other CPU, and the timed sleep's
// two shortcuts.
#include <asm/processor.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/timer.h>

#include "tests/kernel/cpu-pin.h"

KTEST_SUITE(hrtimer_clock_bases) {
    const struct {
        int clock_id, mode, index;
    } rows[] = {
        {CLOCK_MONOTONIC, MODE_ABSOLUTE, 0}, {CLOCK_REALTIME, MODE_ABSOLUTE, 1},
        {CLOCK_REALTIME, MODE_RELATIVE, 0},  // a wall-clock step must not move it
        {CLOCK_BOOTTIME, MODE_RELATIVE, 2},  {CLOCK_TAI, MODE_ABSOLUTE, 3},
        {CLOCK_MONOTONIC_COARSE, MODE_ABSOLUTE, 0},
    };
    for (const auto& r : rows) {
        hrtimer timer;
        hrtimer_init(&timer, r.clock_id, r.mode);
        KT_EXPECT_EQ(t, timer.clock_base->index, r.index);
        KT_EXPECT_EQ(t, timer.status, 0ul);
    }
}

namespace {

struct busy_callback {
    hrtimer timer;
    volatile int entered, release, runs;
};

hrtimer_restart hold_until_released(hrtimer* timer) {
    auto* b = container_of(timer, busy_callback, timer);
    b->runs = b->runs + 1;
    if (b->runs == 1) {
        b->entered = 1;
        for (unsigned spins = 0; !b->release && spins < 50000000; spins++) cpu_relax();
    }
    return HRTIMER_NORESTART;
}

void wake_task(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }

}  // namespace

// While its callback runs on CPU 1, the timer cannot be cancelled, and a
// start from CPU 0 leaves it on CPU 1's base.
KTEST_SUITE(hrtimer_running_on_other_cpu) {
    KT_ASSERT(t, cpu_online(1));
    static busy_callback b;
    b = {};
    {
        cpu_pin on_second(1);
        KT_ASSERT(t, on_second.pinned());
        hrtimer_init(&b.timer, CLOCK_MONOTONIC, MODE_RELATIVE);
        b.timer.callback = hold_until_released;
        hrtimer_start(&b.timer, 1000000, MODE_RELATIVE);
    }
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    unsigned long end = jiffies + HZ;
    while (!b.entered && time_before(jiffies, end)) cpu_relax();
    KT_ASSERT(t, b.entered);
    int cancelled = hrtimer_try_to_cancel(&b.timer);
    hrtimer_start(&b.timer, 2000000, MODE_RELATIVE);
    bool stayed = b.timer.clock_base->owner == hrtimer_cpu_base_of(1);
    b.release = 1;
    KT_EXPECT_EQ(t, cancelled, -1);
    KT_EXPECT(t, stayed);
    end = jiffies + HZ;
    while (b.runs < 2 && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, b.runs, 2);
    KT_EXPECT_EQ(t, hrtimer_cancel(&b.timer), 0);
}

// No expiry: a sleep that only a wake-up ends (-EINTR); a zero expiry:
// no sleep at all.
KTEST_SUITE(hrtimeout_shortcuts) {
    static timer_list waker;
    setup_timer(&waker, wake_task, reinterpret_cast<unsigned long>(current));
    set_current_state(TASK_INTERRUPTIBLE);
    mod_timer(&waker, jiffies + 2);
    KT_EXPECT_EQ(t, schedule_hrtimeout(nullptr, MODE_RELATIVE), -EINTR);
    del_timer_sync(&waker);
    ktime_t zero = 0;
    unsigned long j0 = jiffies;
    set_current_state(TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, schedule_hrtimeout(&zero, MODE_RELATIVE), 0);
    KT_EXPECT_EQ(t, current->state, static_cast<long>(TASK_RUNNING));
    KT_EXPECT(t, jiffies - j0 <= 1);
}
