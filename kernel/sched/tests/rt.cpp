// The real-time class: round-robin slices and FIFO order on one CPU, urgent
// tasks spread over both CPUs, and the real-time budget (throttling, and
// borrowing from a CPU with spare budget). Bandwidth runs use a 100 ms
// period so that they take a fraction of a second.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "timed_hog.h"

namespace {

constexpr int SECOND_CPU = 1;
constexpr u64 MS = 1000000;

u64 runtime_ms(task_struct* k) { return task_sched_runtime(k) / MS; }

// A short real-time period for the bandwidth runs, put back afterwards.
// It starts once no CPU carries real-time run time over from earlier
// suites: a CPU still paying that off has no spare budget to lend.
class short_rt_period {
public:
    short_rt_period() {
        ok_ = sched_rt_bandwidth_write(100000, 95000) == 0;
        for (int ms = 0; ms < 1000 && carried_over(); ms += 10) msleep(10);
        ok_ = ok_ && !carried_over();
    }
    ~short_rt_period() { ignore_result(sched_rt_bandwidth_write(1000000, 950000)); }
    bool ok() const { return ok_; }

private:
    static bool carried_over() {
        unsigned cpu;
        for_each_online_cpu(cpu) if (read_once(cpu_rq(cpu)->rt.used_time)) return true;
        return false;
    }
    bool ok_;
};

struct share_case {
    int policy;
    u64 first_min_ms, first_max_ms;
};

// 400 ms of two equal-priority hogs on one CPU: round-robin alternates in
// 100 ms slices; FIFO runs the first to its end.
constexpr share_case share_cases[] = {
    {SCHED_RR, 150, 250},
    {SCHED_FIFO, 380, 420},
};

}  // namespace

KTEST_SUITE(rt_same_priority_sharing) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    for (const auto& c : share_cases) {
        timed_hog h[2] = {};
        task_struct* k[2];
        for (int i = 0; i < 2; i++) {
            h[i].until = ms_from_now(400);
            k[i] = timed_hog_create(&h[i], "rt-share", SECOND_CPU, c.policy, 30);
            KT_ASSERT(t, k[i]);
        }
        for (auto* kt : k) wake_up_process(kt);
        u64 first = timed_hog_finish(k[0]), second = timed_hog_finish(k[1]);
        pr_info("rt sharing (policy %d): %llu ms / %llu ms\n", c.policy, first, second);
        KT_EXPECT(t, first >= c.first_min_ms && first <= c.first_max_ms);
        KT_EXPECT(t, first + second >= 380);
    }
}

// Two urgent hogs woken on CPU 0, free to move: one is pushed to CPU 1 and
// both run at once.
KTEST_SUITE(rt_push_spreads_urgent_tasks) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    timed_hog h[2] = {};
    task_struct* k[2];
    for (int i = 0; i < 2; i++) {
        h[i].until = ms_from_now(30);
        k[i] = timed_hog_create(&h[i], "rt-push", -1, SCHED_FIFO, 40);
        KT_ASSERT(t, k[i]);
    }
    for (auto* kt : k) wake_up_process(kt);
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    KT_EXPECT(t, h[0].last_cpu != h[1].last_cpu);
    // Both started before either ended: they ran side by side.
    KT_EXPECT(t, h[0].first_run < h[1].last_run && h[1].first_run < h[0].last_run);
    KT_EXPECT(t, h[0].first_run - h[1].first_run < 5 * static_cast<ktime_t>(MS) &&
                     h[1].first_run - h[0].first_run < 5 * static_cast<ktime_t>(MS));
}

// A FIFO hog alone among real-time work borrows the other CPU's spare
// budget up to the whole period and is never throttled; with real-time
// hogs on both CPUs there is none to borrow, and the queue is throttled
// for the rest of each period, which a fair task then gets.
KTEST_SUITE(rt_budget_borrow_and_throttle) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    short_rt_period period;
    KT_ASSERT(t, period.ok());
    cpu_pin pin(0);

    timed_hog rt1 = {}, fair1 = {};
    rt1.until = fair1.until = ms_from_now(250);
    task_struct* k_rt = timed_hog_create(&rt1, "rt-borrow", SECOND_CPU, SCHED_FIFO, 20);
    task_struct* k_fair = timed_hog_create(&fair1, "fair-starved", SECOND_CPU, SCHED_NORMAL, 0);
    KT_ASSERT(t, k_rt && k_fair);
    wake_up_process(k_fair);
    wake_up_process(k_rt);
    ignore_result(timed_hog_finish(k_rt));
    u64 fair_during = runtime_ms(k_fair);
    ignore_result(timed_hog_finish(k_fair));
    pr_info("rt borrow: fair task got %llu ms of 250\n", fair_during);
    KT_EXPECT(t, fair_during <= 3);
    KT_EXPECT_EQ(t, cpu_rq(SECOND_CPU)->rt.budget, 100 * MS);

    // Budgets back to 95 ms each, then real-time hogs on both CPUs: each
    // period leaves the fair hogs the 10 ms the two budgets do not cover
    // (borrowing may shift who gets them).
    KT_ASSERT(t, sched_rt_bandwidth_write(100000, 95000) == 0);
    timed_hog h[2] = {}, fair[2] = {};
    task_struct* k[2];
    task_struct* kf[2];
    ktime_t until = ms_from_now(300);
    for (int i = 0; i < 2; i++) {
        h[i].until = fair[i].until = until;
        k[i] = timed_hog_create(&h[i], "rt-throttled", i, SCHED_FIFO, 20);
        kf[i] = timed_hog_create(&fair[i], "fair-gets-rest", i, SCHED_NORMAL, 0);
        KT_ASSERT(t, k[i] && kf[i]);
    }
    for (auto* kt : kf) wake_up_process(kt);
    for (auto* kt : k) wake_up_process(kt);
    u64 rt_ms = 0, fair_ms = 0;
    for (int i = 0; i < 2; i++) {
        rt_ms += timed_hog_finish(k[i]);
        fair_ms += timed_hog_finish(kf[i]);
    }
    pr_info("rt throttle: fair tasks got %llu ms, real-time %llu ms of 2 x 300\n", fair_ms, rt_ms);
    KT_EXPECT(t, fair_ms >= 20);
    KT_EXPECT(t, rt_ms <= 2 * 300 - 20);
}

// The real-time average halves once for each half second the clock moved
// past its stamp, and the stamp moves by those half seconds, however far
// the clock jumped (a clock behind the stamp leaves both).
KTEST_SUITE(rt_average_decay) {
    auto* rq = static_cast<runqueue*>(kzalloc(sizeof(runqueue), GFP_KERNEL));
    KT_ASSERT(t, rq);
    constexpr u64 HALF = 500 * MS, BASE = 123456789;
    const struct {
        s64 gap;
        u64 halves;
    } cases[] = {
        {-5, 0}, {0, 0}, {HALF, 0}, {HALF + 1, 1}, {2 * HALF, 1}, {2 * HALF + 1, 2},
        {63 * HALF + 1, 63}, {64 * HALF + 1, 64}, {1000000 * HALF + 1, 1000000},
    };
    for (const auto& c : cases) {
        rq->age_stamp = BASE;
        rq->clock = BASE + c.gap;
        rq->rt_avg = 1ULL << 40;
        sched_avg_update(rq);
        KT_EXPECT_EQ(t, rq->age_stamp, BASE + c.halves * HALF);
        KT_EXPECT_EQ(t, rq->rt_avg, c.halves < 64 ? (1ULL << 40) >> c.halves : 0);
    }
    kfree(rq);
}

// The CPU priority map on a private map: levels by priority, the search
// below the task's own level with the lowest level's CPUs, and filings
// that change nothing.
KTEST_SUITE(cpupri_levels_and_search) {
    static cpupri map;
    KT_ASSERT(t, cpupri_init(&map) == 0);
    auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KT_ASSERT(t, p);
    cpumask both = CPU_MASK_NONE, cpu1 = CPU_MASK_NONE;
    cpumask_set_cpu(0, &both);
    cpumask_set_cpu(1, &both);
    cpumask_set_cpu(1, &cpu1);

    cpupri_set(&map, 0, MAX_RT_PRIO);  // no real-time work
    cpupri_set(&map, 1, 50);
    KT_EXPECT_EQ(t, map.cpu_level[0], 1);
    KT_EXPECT_EQ(t, map.cpu_level[1], 51);
    cpupri_set(&map, 1, 50);  // the level it has: no count moves
    KT_EXPECT_EQ(t, atomic_read(&map.levels[51].count), 1);
    cpupri_set(&map, 1, 99);
    KT_EXPECT(t, atomic_read(&map.levels[51].count) == 0 && !cpumask_test_cpu(1, &map.levels[51].mask));
    KT_EXPECT_EQ(t, map.cpu_level[1], 2);
    cpupri_set(&map, 1, 50);

    const struct {
        int prio;
        const cpumask* allowed;
        int found;
        int lowest_cpu;  // the one CPU of the lowest mask, or -1: left as it was
    } cases[] = {
        {50, &both, 1, 0},   // CPU 1 runs the same priority: only CPU 0
        {10, &both, 1, 0},   // the least urgent level first
        {50, &cpu1, 0, -1},  // equal level does not qualify
        {10, &cpu1, 1, 1},
        {120, &both, 0, -1},  // a fair task wants an idle-level CPU
        {-1, &both, 0, -1},   // a deadline task is never placed by the map
    };
    for (const auto& c : cases) {
        p->prio = c.prio;
        p->cpus_allowed = *c.allowed;
        cpumask lowest;
        cpumask_setall(&lowest);
        KT_EXPECT_EQ(t, cpupri_find(&map, p, &lowest), c.found);
        if (c.lowest_cpu < 0) {
            KT_EXPECT_EQ(t, cpumask_weight(&lowest), static_cast<unsigned>(NR_CPUS));
        } else {
            KT_EXPECT_EQ(t, cpumask_weight(&lowest), 1u);
            KT_EXPECT(t, cpumask_test_cpu(static_cast<unsigned>(c.lowest_cpu), &lowest));
        }
    }
    cpupri_set(&map, 0, MAX_PRIO);  // idle level: a fair task may go there
    p->prio = 120;
    KT_EXPECT_EQ(t, cpupri_find(&map, p, nullptr), 1);

    cpupri_set(&map, 0, CPUPRI_INVALID);
    cpupri_set(&map, 0, CPUPRI_INVALID);  // not filed: nothing changes
    KT_EXPECT(t, atomic_read(&map.levels[0].count) == 0 && map.cpu_level[0] == CPUPRI_INVALID);
    KT_EXPECT_EQ(t, atomic_read(&map.levels[51].count), 1);
    kfree(p);
}
