// The deadline class: a task gets its runtime per period and no more, and
// is throttled and replenished in between.
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <uapi/ulvek/sched.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "timed_hog.h"
#include "../cpudeadline.h"

namespace {
constexpr int SECOND_CPU = 1;
}  // namespace

// 10 ms every 100 ms for 300 ms: about 30 ms of run time, while a fair hog
// on the same CPU gets the rest.
KTEST_SUITE(deadline_runtime_per_period) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(0);
    timed_hog dl = {}, fair = {};
    dl.until = fair.until = ms_from_now(300);
    task_struct* kd = kthread_create(timed_hog_fn, &dl, "dl-hog");
    KT_ASSERT(t, !IS_ERR(kd));
    get_task_struct(kd);
    sched_attr attr = {};
    attr.size = SCHED_ATTR_SIZE_VER0;
    attr.sched_policy = SCHED_DEADLINE;
    attr.sched_runtime = 10 * 1000000ULL;
    attr.sched_deadline = attr.sched_period = 100 * 1000000ULL;
    KT_EXPECT_EQ(t, sched_setattr(kd, &attr), 0);
    kthread_bind(kd, SECOND_CPU);
    task_struct* kf = timed_hog_create(&fair, "dl-fair", SECOND_CPU, SCHED_NORMAL, 0);
    KT_ASSERT(t, kf);
    wake_up_process(kf);
    wake_up_process(kd);
    u64 dl_ms = timed_hog_finish(kd);
    u64 fair_ms = timed_hog_finish(kf);
    pr_info("deadline: %llu ms of run time in 300 ms (fair %llu ms)\n", dl_ms, fair_ms);
    KT_EXPECT(t, dl_ms >= 25 && dl_ms <= 45);
    KT_EXPECT(t, fair_ms >= 240);
}

namespace {
struct dl_change {
    s64 runtime_before, runtime_after;
    u64 deadline_before, deadline_after;
    int set_first, set_second, set_back;
};

sched_attr dl_attr(u64 runtime_ms, u64 period_ms) {
    sched_attr a = {};
    a.size = SCHED_ATTR_SIZE_VER0;
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime_ms * 1000000ULL;
    a.sched_deadline = a.sched_period = period_ms * 1000000ULL;
    return a;
}

// Becomes a deadline task, runs a little, then asks for other parameters.
int change_own_dl_params(void* arg) {
    auto* c = static_cast<dl_change*>(arg);
    sched_attr first = dl_attr(10, 100), second = dl_attr(20, 200), normal = {};
    normal.size = SCHED_ATTR_SIZE_VER0;
    c->set_first = sched_setattr(current, &first);
    mdelay(2);
    c->runtime_before = current->dl.runtime;
    c->deadline_before = current->dl.deadline;
    c->set_second = sched_setattr(current, &second);
    c->runtime_after = current->dl.runtime;
    c->deadline_after = current->dl.deadline;
    c->set_back = sched_setattr(current, &normal);
    return 0;
}
}  // namespace

// New parameters of a task that stays in the deadline class apply from its
// next period: the instance it is in keeps its deadline and what is left
// of its runtime, so changing them cannot buy a fresh budget.
KTEST_SUITE(deadline_params_change_keeps_instance) {
    dl_change c = {};
    task_struct* k = ktest_threads::start(change_own_dl_params, &c, "dl-change");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, c.set_first, 0);
    KT_EXPECT_EQ(t, c.set_second, 0);
    KT_EXPECT_EQ(t, c.set_back, 0);
    KT_EXPECT_EQ(t, c.deadline_after, c.deadline_before);
    KT_EXPECT(t, c.runtime_after <= c.runtime_before);
}

// The heap of CPUs by earliest deadline: a table of insertions, key
// changes and removals, each followed by the whole heap's state.
KTEST_SUITE(deadline_cpu_heap) {
    static cpudl h;  // as a root domain holds it
    KT_ASSERT(t, cpudl_init(&h) == 0);
    constexpr u64 S = 1000000000ull;  // keys past 2^32 ns, as after 4.3 s of uptime
    struct {
        int cpu;
        u64 deadline;
        int valid;
        int size, root_cpu;  // after the step
        bool cpu1_free;
    } const steps[] = {
        {0, 10 * S, 1, 1, 0, false},
        {1, 5 * S, 1, 2, 0, false},
        {1, 20 * S, 1, 2, 1, false},  // later key: up to the root
        {1, 2 * S, 1, 2, 0, false},   // earlier key: down again
        {1, 0, 0, 1, 0, true},        // remove the CPU in the last slot
        {1, 0, 0, 1, 0, true},        // not in the heap: nothing changes
        {1, 30 * S, 1, 2, 1, false},
        {1, 0, 0, 1, 0, true},        // remove the root
        {0, 0, 0, 0, -1, true},
    };
    for (const auto& s : steps) {
        cpudl_set(&h, s.cpu, s.deadline, s.valid);
        KT_EXPECT_EQ(t, h.size, s.size);
        KT_EXPECT(t, !spin_is_locked(&h.lock));
        if (s.size) KT_EXPECT_EQ(t, h.elements[0].cpu, s.root_cpu);
        for (int i = 0; i < h.size; i++) KT_EXPECT_EQ(t, h.elements[h.elements[i].cpu].index, i);
        KT_EXPECT_EQ(t, cpumask_test_cpu(1, &h.free_set), s.cpu1_free);
    }
    KT_EXPECT_EQ(t, h.elements[0].index, -1);
    KT_EXPECT_EQ(t, h.elements[1].index, -1);
}
