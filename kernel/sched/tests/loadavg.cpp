// The load average: three tasks kept active raise the 1, 5 and 15 minute
// figures along their exponential curves, one step every five seconds.
// Tasks asleep uninterruptibly count as active, so the box can idle (and
// the run stay cheap) while the figures climb.
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

#include "../sched.h"
#include "kthread_fixture.h"

namespace {

constexpr int SLEEPERS = 3;
constexpr unsigned STEPS = 3;            // five-second updates watched
constexpr unsigned long GLOBAL_DELAY = 10;  // the update follows the folds by this many ticks
constexpr long FIXED_ONE = 2048;

constinit volatile bool sleepers_stop;

int uninterruptible_sleeper(void*) {
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (read_once(sleepers_stop)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// Sleeps (interruptibly: the waiting task must not count itself) until the
// global update after the next fold has run.
void wait_for_update() {
    unsigned long fold = read_once(calc_load_update);
    while (read_once(calc_load_update) == fold ||
           static_cast<long>(jiffies - (fold + GLOBAL_DELAY + 1)) < 0) {
        long left = static_cast<long>(fold + GLOBAL_DELAY + 1 - jiffies);
        schedule_timeout_interruptible(left > 0 ? left : 1);
    }
}

}  // namespace

KTEST_SUITE(load_average_rise) {
    sleepers_stop = false;
    task_struct* k[SLEEPERS];
    for (auto*& kt : k) {
        kt = ktest_threads::start(uninterruptible_sleeper, nullptr, "loadavg");
        KT_ASSERT(t, kt);
    }
    // The first update may or may not have seen them; every later one has.
    wait_for_update();
    unsigned long start[3];
    get_avenrun(start, 0, 0);
    // Each update closes each figure on the count it folded (the sleepers
    // and whatever else the box ran just then, read back before the next
    // fold) by e^(-5 s / its span) of the distance, in millionths.
    constexpr long kept_ppm[3] = {920044, 983471, 994460};
    constexpr unsigned span_min[3] = {1, 5, 15};
    long expect[3];
    for (int i = 0; i < 3; i++) expect[i] = static_cast<long>(start[i]);
    for (unsigned step = 0; step < STEPS; step++) {
        wait_for_update();
        long active = atomic_read(&calc_load_tasks);
        KT_EXPECT(t, active >= SLEEPERS);
        long target = active * FIXED_ONE;
        for (int i = 0; i < 3; i++)
            expect[i] = target - static_cast<long>(static_cast<s64>(target - expect[i]) * kept_ppm[i] / 1000000);
    }
    unsigned long end[3];
    get_avenrun(end, 0, 0);
    sleepers_stop = true;
    for (auto* kt : k) {
        wake_up_process(kt);
        KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    }
    for (int i = 0; i < 3; i++) {
        long s = static_cast<long>(start[i]);
        long got = static_cast<long>(end[i]);
        pr_info("load average %u min: %ld -> %ld after %u s, expected %ld\n", span_min[i], s, got, STEPS * 5,
                expect[i]);
        KT_EXPECT(t, got - expect[i] <= 16 && expect[i] - got <= 16);
    }
}
