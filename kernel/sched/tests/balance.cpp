// Fair load balancing: hogs started on one CPU spread to the other, by the
// idle CPU's periodic balance and by the pull of a CPU about to go idle.
#include <asm/irq.h>
#include <asm/time.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "timed_hog.h"

namespace {

constexpr unsigned SECOND_CPU = 1;

unsigned ticks_on(unsigned cpu) { return kstat_irqs_cpu(MIPS_CPU_IRQ_BASE + cp0_compare_irq, static_cast<int>(cpu)); }
// Periodic balancing is the only user of the scheduler soft interrupt.
unsigned balance_passes_on(unsigned cpu) { return kstat_softirqs_cpu(SCHED_SOFTIRQ, static_cast<int>(cpu)); }

bool spread(task_struct* const (&k)[2]) { return task_cpu(k[0]) != task_cpu(k[1]); }

}  // namespace

// Both hogs are held on CPU 0 for 20 ms, then allowed everywhere: the idle
// CPU 1 takes one within a few of its periodic balance passes (how far
// apart those are depends on how often earlier tries found everything
// pinned, up to 200 ms), and from then on they run side by side, each
// near a whole CPU.
KTEST_SUITE(balance_two_hogs_spread) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    constexpr u32 SPREAD_LIMIT_MS = 700;
    constexpr u32 SHARE_MS = 100;
    constexpr unsigned MAX_PASSES = 3;
    cpu_pin pin(0);
    cpumask only0 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &only0);
    timed_hog h[2] = {};
    task_struct* k[2];
    for (int i = 0; i < 2; i++) {
        h[i].until = ms_from_now(20 + SPREAD_LIMIT_MS + SHARE_MS + 100);
        k[i] = timed_hog_create(&h[i], "balance-hog", -1, SCHED_NORMAL, 0);
        KT_ASSERT(t, k[i]);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], &only0), 0);
    }
    for (auto* kt : k) wake_up_process(kt);
    msleep(20);
    unsigned passes0 = balance_passes_on(SECOND_CPU);
    for (auto* kt : k) KT_EXPECT_EQ(t, set_cpus_allowed_ptr(kt, cpu_possible_mask), 0);
    ktime_t released = ktime_get();
    for (u32 ms = 0; ms < SPREAD_LIMIT_MS && !spread(k); ms++) msleep(1);
    unsigned passes = balance_passes_on(SECOND_CPU) - passes0;
    u32 spread_ms = static_cast<u32>((ktime_get() - released) / 1000000);
    KT_EXPECT(t, spread(k));
    KT_EXPECT(t, passes <= MAX_PASSES);
    u64 before[2];
    for (int i = 0; i < 2; i++) before[i] = task_sched_runtime(k[i]);
    msleep(SHARE_MS);
    u64 ms[2];
    for (int i = 0; i < 2; i++) ms[i] = (task_sched_runtime(k[i]) - before[i]) / 1000000;
    for (auto& x : h) write_once(x.until, ktime_t{0});
    for (auto* kt : k) timed_hog_finish(kt);
    pr_info("balance: spread %u ms after the release, %u periodic passes of CPU 1; then %llu ms and %llu ms of %u\n",
            spread_ms, passes, ms[0], ms[1], SHARE_MS);
    KT_EXPECT(t, ms[0] >= SHARE_MS * 3 / 4 && ms[1] >= SHARE_MS * 3 / 4);
}

namespace {

constexpr u32 BUSY_MS = 30;

// Keeps CPU 1 busy, then lets the waiter go everywhere and exits at once:
// the CPU it leaves pulls the waiter as it goes idle, if its recent idle
// stretches were long enough to pay for the pull.
struct idle_maker {
    task_struct* waiter;
    bool long_idle_history;
    int release_err;
    unsigned passes_at_release;  // CPU 1's periodic balance passes so far
    ktime_t released;
};

// Records where and when it first ran, and how many periodic balance
// passes CPU 1 had made by then.
struct pulled_waiter {
    volatile int cpu = -1;
    volatile unsigned passes = 0;
    volatile ktime_t first_run = 0;
};

int busy_then_release(void* arg) {
    auto* m = static_cast<idle_maker*>(arg);
    ktime_t until = ms_from_now(BUSY_MS);
    while (ktime_get() < until) cond_resched();
    // Release just after a tick: the release, this exit and the pull then
    // all fall before the next tick, so no periodic balance can run here
    // in between.
    unsigned tick = ticks_on(SECOND_CPU);
    while (ticks_on(SECOND_CPU) == tick) cpu_relax();
    // The idle history as long stretches (at its cap) or short ones leave
    // it. Measured, it would also hold the brief sleeps of any other thread
    // on this CPU (the flash's background work wakes several times a tick),
    // which would then decide the pull, not this suite. Nothing moves it
    // before the exit: only a task waking here after an idle stretch does.
    runqueue* rq = this_rq();
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    rq->avg_idle = m->long_idle_history ? 2 * rq->max_idle_balance_cost : 0;
    spin_unlock_irqrestore(&rq->lock, flags);
    m->passes_at_release = balance_passes_on(SECOND_CPU);
    m->release_err = set_cpus_allowed_ptr(m->waiter, cpu_possible_mask);
    m->released = ktime_get();
    return 0;
}

int record_first_run(void* arg) {
    auto* w = static_cast<pulled_waiter*>(arg);
    w->first_run = ktime_get();
    w->passes = balance_passes_on(SECOND_CPU);
    w->cpu = static_cast<int>(smp_processor_id());
    return 0;
}

}  // namespace

// A fair thread waits on CPU 0 behind a real-time hog, never having run (so
// it is not cache-hot there). CPU 1, busy since its last periodic balance,
// frees the waiter and ends. After long idle stretches the pull before
// going idle starts the waiter there, with no periodic balance pass on CPU
// 1 in between; after short ones CPU 1 does not try, and its periodic
// balance takes the waiter a pass or more later.
KTEST_SUITE(balance_newly_idle_pulls) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    constexpr bool histories[] = {true, false};
    for (bool long_history : histories) {
        cpu_pin pin(0);
        timed_hog rt = {};
        rt.until = ms_from_now(BUSY_MS + 40);
        task_struct* rt_hog = timed_hog_create(&rt, "balance-rt", 0, SCHED_FIFO, 10);
        KT_ASSERT(t, rt_hog);
        pulled_waiter waiter;
        task_struct* w = kthread_create(record_first_run, &waiter, "balance-waiter");
        KT_ASSERT(t, !IS_ERR(w));
        get_task_struct(w);
        cpumask only0 = CPU_MASK_NONE;
        cpumask_set_cpu(0, &only0);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(w, &only0), 0);
        idle_maker m = {w, long_history, 0, 0, 0};
        task_struct* busy = kthread_create(busy_then_release, &m, "idle-maker");
        KT_ASSERT(t, !IS_ERR(busy));
        get_task_struct(busy);
        kthread_bind(busy, SECOND_CPU);
        // Nothing here sleeps until the last lines: the waiter stays queued
        // behind the real-time hog from its first wake-up.
        wake_up_process(w);
        wake_up_process(rt_hog);
        wake_up_process(busy);
        KT_EXPECT_EQ(t, ktest_threads::finish(busy), 0);
        KT_EXPECT_EQ(t, ktest_threads::finish(w), 0);
        timed_hog_finish(rt_hog);
        KT_EXPECT_EQ(t, m.release_err, 0);
        KT_EXPECT_EQ(t, waiter.cpu, static_cast<int>(SECOND_CPU));
        KT_EXPECT(t, m.released && waiter.first_run >= m.released);
        if (long_history)
            KT_EXPECT_EQ(t, waiter.passes, m.passes_at_release);
        else
            KT_EXPECT(t, waiter.passes > m.passes_at_release);
        pr_info("balance: after %s idle stretches the waiter started on CPU %d %u us after its release, "
                "%u periodic passes between\n",
                long_history ? "long" : "short", waiter.cpu,
                static_cast<u32>((waiter.first_run - m.released) / 1000), waiter.passes - m.passes_at_release);
    }
}
