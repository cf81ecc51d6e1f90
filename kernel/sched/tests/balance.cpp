// Fair load balancing: hogs started on one CPU spread to the other, by the
// idle CPU's periodic balance and by the pull of a CPU about to go idle.
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "timed_hog.h"

namespace {

constexpr unsigned SECOND_CPU = 1;
constexpr ktime_t NS_PER_MS = 1000000;

// Two hogs held on CPU 0 (not yet woken), to run for ms milliseconds.
bool start_hogs_on_cpu0(ktest* t, timed_hog (&h)[2], task_struct* (&k)[2], u32 ms) {
    cpumask only0 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &only0);
    for (int i = 0; i < 2; i++) {
        h[i].until = ms_from_now(ms);
        k[i] = timed_hog_create(&h[i], "balance-hog", -1, SCHED_NORMAL, 0);
        if (!KT_EXPECT(t, k[i])) return false;
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], &only0), 0);
    }
    for (auto* kt : k) wake_up_process(kt);
    return true;
}

// The earliest move of either hog after 'since', in ms (-1: none).
long first_move_ms(const timed_hog (&h)[2], ktime_t since) {
    long best = -1;
    for (const timed_hog& x : h) {
        if (!x.moved_at || x.moved_at < since) continue;
        long ms = static_cast<long>((x.moved_at - since) / NS_PER_MS);
        if (best < 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace

// Both hogs are held on CPU 0 for 20 ms, then allowed everywhere: the idle
// CPU 1 pulls one within a few balance intervals, and for the rest of the
// run they run side by side, each near a whole CPU.
KTEST_SUITE(balance_two_hogs_spread) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    timed_hog h[2] = {};
    task_struct* k[2];
    KT_ASSERT(t, start_hogs_on_cpu0(t, h, k, 220));
    msleep(20);
    u64 at_release[2];
    ktime_t released = ktime_get();
    for (int i = 0; i < 2; i++) {
        at_release[i] = task_sched_runtime(k[i]);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpu_possible_mask), 0);
    }
    msleep(100);
    KT_EXPECT(t, task_cpu(k[0]) != task_cpu(k[1]));
    long moved = first_move_ms(h, released);
    u64 ms[2];
    for (int i = 0; i < 2; i++) ms[i] = timed_hog_finish(k[i]) - at_release[i] / 1000000;
    pr_info("balance: spread %ld ms after the release; then %llu ms and %llu ms of about 200\n", moved, ms[0],
            ms[1]);
    // The idle CPU balances every few ticks, but its tries while both hogs
    // were held on CPU 0 failed as all pinned, which doubled its interval.
    KT_EXPECT(t, moved >= 0 && moved <= 25);
    KT_EXPECT(t, ms[0] >= 150 && ms[1] >= 150);
}

namespace {

// Keeps CPU 1 busy, then lets the waiter go everywhere and exits at once:
// the CPU it leaves pulls the waiter as it goes idle.
struct idle_maker {
    ktime_t until;
    task_struct* waiter;
    volatile ktime_t released;
    int release_err;
};

int busy_then_release(void* arg) {
    auto* m = static_cast<idle_maker*>(arg);
    while (ktime_get() < m->until) cond_resched();
    m->release_err = set_cpus_allowed_ptr(m->waiter, cpu_possible_mask);
    m->released = ktime_get();
    return 0;
}

}  // namespace

// A fair thread waits on CPU 0 behind a real-time hog, never having run (so
// it is not cache-hot there). CPU 1 is busy for 30 ms, which puts its next
// periodic balance tens of ms away, then frees the waiter and ends: the pull
// before going idle starts the waiter on CPU 1 well within the tick.
KTEST_SUITE(balance_newly_idle_pulls) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    timed_hog rt = {}, waiter = {};
    rt.until = ms_from_now(60);
    waiter.until = ms_from_now(80);
    task_struct* rt_hog = timed_hog_create(&rt, "balance-rt", 0, SCHED_FIFO, 10);
    KT_ASSERT(t, rt_hog);
    task_struct* w = timed_hog_create(&waiter, "balance-waiter", -1, SCHED_NORMAL, 0);
    KT_ASSERT(t, w);
    cpumask only0 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &only0);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(w, &only0), 0);
    idle_maker m = {ms_from_now(30), w, 0, 0};
    task_struct* busy = kthread_create(busy_then_release, &m, "idle-maker");
    KT_ASSERT(t, !IS_ERR(busy));
    get_task_struct(busy);
    kthread_bind(busy, SECOND_CPU);
    // Nothing here sleeps until the last line: the waiter stays queued
    // behind the real-time hog from its first wake-up.
    wake_up_process(w);
    wake_up_process(rt_hog);
    wake_up_process(busy);
    KT_EXPECT_EQ(t, ktest_threads::finish(busy), 0);
    timed_hog_finish(rt_hog);
    timed_hog_finish(w);
    KT_EXPECT_EQ(t, m.release_err, 0);
    KT_EXPECT_EQ(t, waiter.first_cpu, static_cast<int>(SECOND_CPU));
    KT_EXPECT(t, m.released && waiter.first_run >= m.released);
    u32 us = static_cast<u32>((waiter.first_run - m.released) / 1000);
    pr_info("balance: the waiter started on CPU %d %u us after CPU 1 went idle\n", waiter.first_cpu, us);
    KT_EXPECT(t, us < 500);
}
