// Fair load balancing: two hogs started on one CPU end up one per CPU.
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "timed_hog.h"

namespace {
constexpr unsigned SECOND_CPU = 1;
}  // namespace

// Both hogs are held on CPU 0 for 20 ms, then allowed everywhere: the idle
// CPU 1 pulls one within a few balance intervals, and for the rest of the
// run they run side by side, each near a whole CPU.
KTEST_SUITE(balance_two_hogs_spread) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    timed_hog h[2] = {};
    task_struct* k[2];
    cpumask only0 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &only0);
    for (int i = 0; i < 2; i++) {
        h[i].until = ms_from_now(220);
        k[i] = timed_hog_create(&h[i], "balance-hog", -1, SCHED_NORMAL, 0);
        KT_ASSERT(t, k[i]);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], &only0), 0);
    }
    for (auto* kt : k) wake_up_process(kt);
    msleep(20);
    u64 at_release[2];
    for (int i = 0; i < 2; i++) {
        at_release[i] = task_sched_runtime(k[i]);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpu_possible_mask), 0);
    }
    msleep(100);
    KT_EXPECT(t, task_cpu(k[0]) != task_cpu(k[1]));
    u64 ms[2];
    for (int i = 0; i < 2; i++) {
        u64 before = at_release[i];
        ms[i] = timed_hog_finish(k[i]) - before / 1000000;
    }
    pr_info("balance: after the release %llu ms and %llu ms of about 200\n", ms[0], ms[1]);
    KT_EXPECT(t, ms[0] >= 150 && ms[1] >= 150);
}
