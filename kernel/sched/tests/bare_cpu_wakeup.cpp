// A task that last ran on CPU 1 and sleeps there while CPU 1 is down is
// woken onto CPU 0, also while the test harness runs a bare job on thread
// processor 1 (CPU 1 then counts as online for grace periods, but no
// scheduler runs there).
#include <ulvek/cpumask.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>

#include "tests/kernel/second-cpu-offline.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr unsigned SECOND_CPU = 1;
constexpr u32 TP1_WAIT = 400000000;

constinit volatile int sleeper_runs;

int sleeper(void*) {
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        schedule();
        sleeper_runs = sleeper_runs + 1;
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

constinit volatile u32 spin_release;
void spin_until_released(void*) {
    while (!spin_release) cpu_relax();
}

alignas(16) constinit u8 tp1_stack[4096];

}  // namespace

KTEST_SUITE(wakeup_avoids_a_bare_cpu) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    sleeper_runs = 0;
    task_struct* k = kthread_create(sleeper, nullptr, "kt-sleeper");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    // Asleep on CPU 1, free to run anywhere.
    cpumask one = CPU_MASK_NONE;
    cpumask_set_cpu(SECOND_CPU, &one);
    KT_ASSERT(t, set_cpus_allowed_ptr(k, &one) == 0);
    wake_up_process(k);
    while (!wait_task_inactive(k, TASK_INTERRUPTIBLE)) schedule_timeout_uninterruptible(1);
    KT_ASSERT(t, set_cpus_allowed_ptr(k, cpu_possible_mask) == 0);
    KT_EXPECT_EQ(t, task_cpu(k), SECOND_CPU);
    {
        second_cpu_offline down;
        KT_ASSERT(t, !cpu_online(SECOND_CPU));
        spin_release = 0;
        second_thread tp1;
        KT_ASSERT(t, tp1.start(spin_until_released, nullptr, tp1_stack, sizeof tp1_stack));
        wake_up_process(k);
        unsigned long end = jiffies + HZ / 10;
        while (!sleeper_runs && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, sleeper_runs, 1);
        KT_EXPECT_EQ(t, task_cpu(k), 0u);
        spin_release = 1;
        KT_EXPECT_EQ(t, tp1.wait(TP1_WAIT), static_cast<u32>(TP1_DONE));
    }
    KT_EXPECT(t, !cpu_active(SECOND_CPU) == !cpu_online(SECOND_CPU));
    ignore_result(kthread_stop(k));
    put_task_struct(k);
}
