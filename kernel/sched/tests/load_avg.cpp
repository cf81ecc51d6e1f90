// Per-entity load tracking: a task queued all the time carries its whole
// weight, the CPU's queued sum is the sum of its tasks' shares, and a
// sleep decays a share by half every 32 ms or so.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "../sched.h"
#include "timed_hog.h"

namespace {

constexpr unsigned SECOND_CPU = 1;
constexpr u32 BUSY_MS = 200;
constexpr u32 SLEEP_MS = 64;  // two half-lives

struct load_probe {
    int nice;
    u32 weight;
    ktime_t busy_until;
    volatile u32 contrib_busy;
    volatile u32 contrib_after_sleep;
};

int busy_then_sleep(void* arg) {
    auto* p = static_cast<load_probe*>(arg);
    while (ktime_get() < p->busy_until) cond_resched();
    p->contrib_busy = current->se.avg.contrib;
    msleep(SLEEP_MS);
    // Read at once: the wake-up brought the share up to date.
    p->contrib_after_sleep = current->se.avg.contrib;
    return 0;
}

}  // namespace

KTEST_SUITE(load_tracking_shares) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    load_probe probes[] = {{0, 1024, 0, 0, 0}, {5, 335, 0, 0, 0}};
    task_struct* k[2];
    for (unsigned i = 0; i < 2; i++) {
        probes[i].busy_until = ms_from_now(BUSY_MS);
        k[i] = kthread_create(busy_then_sleep, &probes[i], "load-probe/%u", i);
        KT_ASSERT(t, !IS_ERR(k[i]));
        kthread_bind(k[i], SECOND_CPU);
        set_user_nice(k[i], probes[i].nice);
        get_task_struct(k[i]);
    }
    for (auto* kt : k) wake_up_process(kt);
    msleep(BUSY_MS - 20);
    u32 queued_sum = read_once(cpu_rq(SECOND_CPU)->cfs.runnable_load);
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    u32 weights = 0;
    for (const auto& p : probes) {
        pr_info("load tracking: nice %d: %u while queued, %u after %u ms asleep (weight %u)\n", p.nice,
                p.contrib_busy, p.contrib_after_sleep, SLEEP_MS, p.weight);
        KT_EXPECT(t, p.contrib_busy >= p.weight * 95 / 100 && p.contrib_busy <= p.weight);
        KT_EXPECT(t, p.contrib_after_sleep >= p.weight * 18 / 100 && p.contrib_after_sleep <= p.weight * 32 / 100);
        weights += p.weight;
    }
    pr_info("load tracking: CPU 1 queued sum %u (weights %u)\n", queued_sum, weights);
    // Other threads may be queued there too, but never a second copy.
    KT_EXPECT(t, queued_sum >= weights * 9 / 10 && queued_sum < weights * 3 / 2);
}
