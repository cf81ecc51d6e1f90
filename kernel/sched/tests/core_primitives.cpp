// The core's run-queue primitives on a private run queue and stand-in
// tasks: load weights, the cross-class preemption check with its clock
// skip request, a clock that never runs backwards, and the emulated
// load-linked flag that a switch must break.
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

#include "../sched.h"

namespace {

struct fake_task {
    task_struct* p;
    thread_info* ti;
};

fake_task make_task(const sched_class* c) {
    fake_task f{static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL)),
                static_cast<thread_info*>(kzalloc(sizeof(thread_info), GFP_KERNEL))};
    if (f.p && f.ti) {
        f.p->stack = f.ti;
        f.ti->task = f.p;
        f.p->sclass = c;
    }
    return f;
}

void drop_task(fake_task f) {
    kfree(f.ti);
    kfree(f.p);
}

KTEST_SUITE(sched_load_weights) {
    fake_task f = make_task(&fair_sched_class);
    KT_ASSERT(t, f.p && f.ti);
    const struct {
        u32 policy;
        int nice;
        u32 weight, inv;
    } cases[] = {
        {SCHED_NORMAL, 0, 1024, 4194304},     {SCHED_NORMAL, -20, 88761, 48388},
        {SCHED_BATCH, 19, 15, 286331153},     {SCHED_NORMAL, 13, 56, 76695844},
        {SCHED_IDLE, -20, 3, 1431655765},     {SCHED_IDLE, 0, 3, 1431655765},
        {SCHED_FIFO, 5, 335, 12820798},
    };
    for (const auto& c : cases) {
        f.p->policy = c.policy;
        f.p->static_prio = 120 + c.nice;
        apply_task_weight(f.p);
        KT_EXPECT_EQ(t, f.p->se.weight.weight, c.weight);
        KT_EXPECT_EQ(t, f.p->se.weight.inv_weight, c.inv);
    }
    drop_task(f);
}

KTEST_SUITE(sched_cross_class_preemption) {
    auto* rq = static_cast<runqueue*>(kzalloc(sizeof(runqueue), GFP_KERNEL));
    KT_ASSERT(t, rq);
    fake_task fair = make_task(&fair_sched_class), rt = make_task(&rt_sched_class);
    KT_ASSERT(t, fair.p && fair.ti && rt.p && rt.ti);
    const struct {
        fake_task curr, waking;
        int curr_on_rq;
        bool resched;
        u32 skip;
    } cases[] = {
        {fair, rt, 1, true, 1},   // the better class preempts and asks to skip the clock
        {fair, rt, 0, true, 0},   // a current task off the queue asks nothing of the clock
        {rt, fair, 1, false, 0},  // the weaker class never preempts
    };
    for (const auto& c : cases) {
        c.curr.ti->flags = 0;
        c.curr.p->on_rq = c.curr_on_rq;
        rq->curr = c.curr.p;
        rq->clock_skip_update = 0;
        unsigned long flags;
        local_irq_save(flags);
        rq->cpu = static_cast<int>(smp_processor_id());  // local: no interrupt to send
        check_preempt_curr(rq, c.waking.p, 0);
        local_irq_restore(flags);
        KT_EXPECT_EQ(t, test_tsk_need_resched(c.curr.p), c.resched);
        KT_EXPECT_EQ(t, rq->clock_skip_update, c.skip);
    }
    drop_task(fair);
    drop_task(rt);
    kfree(rq);
}

KTEST_SUITE(sched_rq_clock_monotonic) {
    auto* rq = static_cast<runqueue*>(kzalloc(sizeof(runqueue), GFP_KERNEL));
    KT_ASSERT(t, rq);
    constexpr u64 AHEAD = ~0ULL >> 2;
    const struct {
        u64 clock;
        u32 skip;
        bool moves;
    } cases[] = {
        {0, 0, true},       // behind the scheduler clock: catches up
        {AHEAD, 0, false},  // ahead of it: neither clock goes back
        {0, 2, false},      // a skip in force leaves both alone
    };
    for (const auto& c : cases) {
        rq->clock = rq->clock_task = c.clock;
        rq->clock_skip_update = c.skip;
        rq->clock_tick = static_cast<u32>(jiffies) - 1;  // force a fresh read
        update_rq_clock(rq);
        KT_EXPECT_EQ(t, rq->clock != c.clock, c.moves);
        KT_EXPECT_EQ(t, rq->clock_task, rq->clock);
    }
    kfree(rq);
}

// An emulated ll/sc pair with a switch between them must fail its sc:
// another task may have stored to the word meanwhile.
KTEST_SUITE(sched_switch_breaks_emulated_link) {
    ll_bit = 1;
    ll_task = current;
    msleep(2);
    KT_EXPECT_EQ(t, ll_bit, 0ul);
    ll_task = nullptr;
}

}  // namespace
