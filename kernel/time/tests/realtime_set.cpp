// A timer on the wall clock follows a setting of that clock: one set for
// 10 s ahead fires at once when the clock is set 20 s on, on the CPU that
// set it and on the other one (whose interrupt must take the new offset
// before it looks at its real-time queue), and one set past a clock moved
// back does not fire early.
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/cpu-pin.h"
#include "tick-running.h"

namespace {

constinit volatile int fired_on = -1;

hrtimer_restart note_cpu(hrtimer*) {
    fired_on = static_cast<int>(smp_processor_id());
    return HRTIMER_NORESTART;
}

// Waits up to `ms` for the timer; true when it fired.
bool fired_within(unsigned ms) {
    unsigned long until = jiffies + msecs_to_jiffies(ms);
    while (fired_on < 0 && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
    return fired_on >= 0;
}

}  // namespace

KTEST_SUITE(realtime_timer_follows_clock_set) {
    if (!tick_running(t)) return;
    struct {
        unsigned timer_cpu;
        s64 ahead_s, step_s;  // the timer's distance, the clock's step
        bool fires;
    } const cases[] = {
        {0, 10, 20, true},
        {1, 10, 20, true},
        {0, 1, -3600, false},
        {1, 1, -3600, false},
    };
    // A box whose clock starts near 0 is first given a date to step back from.
    timespec64 start;
    getnstimeofday64(&start);
    const timespec64 dated = {1000000000, 0};
    if (start.tv_sec < 3 * 3600) KT_ASSERT(t, do_settimeofday64(&dated) == 0);
    for (const auto& c : cases) {
        if (!cpu_online(c.timer_cpu)) continue;
        fired_on = -1;
        hrtimer tm;
        {
            cpu_pin on_timer_cpu(c.timer_cpu);
            hrtimer_init(&tm, CLOCK_REALTIME, MODE_ABSOLUTE);
            tm.callback = note_cpu;
            hrtimer_start(&tm, ktime_get_real() + c.ahead_s * NSEC_PER_SEC, MODE_ABSOLUTE);
        }
        cpu_pin on_zero(0);
        timespec64 now;
        getnstimeofday64(&now);
        const ktime_t mono0 = ktime_get();
        timespec64 moved = {now.tv_sec + c.step_s, now.tv_nsec};
        KT_ASSERT(t, do_settimeofday64(&moved) == 0);
        KT_EXPECT_EQ(t, fired_within(c.fires ? 50 : 1200), c.fires);
        if (c.fires) KT_EXPECT_EQ(t, fired_on, static_cast<int>(c.timer_cpu));
        hrtimer_cancel(&tm);
        // Back to where the clock would be without the step.
        const ktime_t spent = ktime_get() - mono0;
        s64 nsec = now.tv_nsec + spent % NSEC_PER_SEC;
        timespec64 back = {now.tv_sec + spent / NSEC_PER_SEC + nsec / NSEC_PER_SEC,
                           static_cast<s32>(nsec % NSEC_PER_SEC)};
        KT_EXPECT_EQ(t, do_settimeofday64(&back), 0);
    }
}
