// CPU-time accounting: the reported split scaled to the run time, and
// where a tick's charge goes.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <ulvek/cputime.h>
#include <ulvek/kernel_cpustat.h>
#include <ulvek/ktest.h>
#include <ulvek/posix-timers.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>

#include "../sched.h"
#include "unticked_runtime.h"

namespace {
constexpr u64 NS_PER_MS = 1000000;
}  // namespace

KTEST_SUITE(cputime_adjust_split) {
    struct {
        u32 utime, stime;
        u64 runtime_ms;
        u32 want_u, want_s;
    } const cases[] = {
        {3, 1, 10, 8, 2},  // stime = 1 * 10 / 4, truncated
        {0, 0, 7, 0, 7},   // ran only between ticks: all of it as system time
        {5, 0, 9, 9, 0},
        {0, 2, 9, 0, 9},
        {1, 2, 10, 4, 6},  // 2 * 10 / 3 = 6
    };
    for (const auto& c : cases) {
        prev_cputime prev = {};
        task_cputime cur = {c.utime, c.stime, c.runtime_ms * NS_PER_MS};
        u32 ut = ~0u, st = ~0u;
        cputime_adjust(&cur, &prev, &ut, &st);
        KT_EXPECT_EQ(t, ut, c.want_u);
        KT_EXPECT_EQ(t, st, c.want_s);
    }

    // Reports never go down: a run time that did not grow past what was
    // reported, or a split that would move time from one side to the
    // other, returns the stored pair.
    prev_cputime prev = {};
    u32 ut, st;
    task_cputime cur = {3, 1, 10 * NS_PER_MS};
    cputime_adjust(&cur, &prev, &ut, &st);
    cur = {1, 3, 10 * NS_PER_MS};
    cputime_adjust(&cur, &prev, &ut, &st);
    KT_EXPECT_EQ(t, ut, 8u);
    KT_EXPECT_EQ(t, st, 2u);
    cur = {1, 3, 12 * NS_PER_MS};  // would be 3 user, 9 system
    cputime_adjust(&cur, &prev, &ut, &st);
    KT_EXPECT_EQ(t, ut, 8u);
    KT_EXPECT_EQ(t, st, 9u);

    u32 counter = 5;
    cputime_advance(&counter, 4);
    KT_EXPECT_EQ(t, counter, 5u);
    cputime_advance(&counter, 6);
    KT_EXPECT_EQ(t, counter, 6u);
}

// Where one tick's charge goes, by what it interrupted. Interrupts stay
// off throughout, so no real tick adds to this CPU's counters meanwhile.
KTEST_SUITE(cputime_tick_charges) {
    auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KT_ASSERT(t, p);
    p->static_prio = NICE_TO_PRIO(0);
    struct {
        const char* what;
        bool user;
        int nice;
        u32 flags;
        u32 extra_count;  // added to the preempt count, as if inside it
        bool iowait;
        bool idle_task;
        int index;
    } const cases[] = {
        {"user", true, 0, 0, 0, false, false, CPUTIME_USER},
        {"user, nice 5", true, 5, 0, 0, false, false, CPUTIME_NICE},
        {"system", false, 0, 0, 0, false, false, CPUTIME_SYSTEM},
        {"soft interrupt", false, 0, 0, SOFTIRQ_OFFSET, false, false, CPUTIME_SOFTIRQ},
        {"nested hard interrupt", false, 0, 0, HARDIRQ_OFFSET, false, false, CPUTIME_IRQ},
        {"guest", false, 0, PF_VCPU, 0, false, false, CPUTIME_GUEST},
        {"guest, nice 5", false, 5, PF_VCPU, 0, false, false, CPUTIME_GUEST_NICE},
        {"idle", false, 0, 0, 0, false, true, CPUTIME_IDLE},
        {"idle, I/O waiter", false, 0, 0, 0, true, true, CPUTIME_IOWAIT},
        {"soft interrupt on the idle task", false, 0, 0, SOFTIRQ_OFFSET, false, true, CPUTIME_SOFTIRQ},
    };
    for (const auto& c : cases) {
        unsigned long flags;
        local_irq_save(flags);
        runqueue* rq = this_rq();
        task_struct* who = c.idle_task ? rq->idle : p;
        u32 saved_flags = who->flags;
        int saved_prio = who->static_prio;
        u32 saved_u = who->utime, saved_s = who->stime, saved_g = who->gtime;
        u32 saved_us = who->utimescaled, saved_ss = who->stimescaled;
        who->flags |= c.flags;
        who->static_prio = NICE_TO_PRIO(c.nice);
        if (c.iowait) atomic_inc(&rq->nr_iowait);
        cpustat_counters before = *kcpustat_this();
        // The tick's own hard-interrupt level, and whatever it interrupted.
        preempt_count_add(HARDIRQ_OFFSET + c.extra_count);
        account_process_tick(who, c.user);
        preempt_count_sub(HARDIRQ_OFFSET + c.extra_count);
        cpustat_counters after = *kcpustat_this();
        if (c.iowait) atomic_dec(&rq->nr_iowait);
        u32 du = who->utime - saved_u, ds = who->stime - saved_s, dg = who->gtime - saved_g;
        who->flags = saved_flags;
        who->static_prio = saved_prio;
        who->utime = saved_u;
        who->stime = saved_s;
        who->gtime = saved_g;
        who->utimescaled = saved_us;
        who->stimescaled = saved_ss;
        local_irq_restore(flags);

        bool guest = c.flags & PF_VCPU;
        for (int i = 0; i < NR_STATS; i++) {
            u64 want = i == c.index ? 1 : 0;
            if (guest && i == (c.nice > 0 ? CPUTIME_NICE : CPUTIME_USER)) want = 1;
            if (!KT_EXPECT_EQ(t, after.cpustat[i] - before.cpustat[i], want)) printk("case: %s, counter %d\n", c.what, i);
        }
        bool idle = c.index == CPUTIME_IDLE || c.index == CPUTIME_IOWAIT;
        if (!KT_EXPECT_EQ(t, du, (c.user || guest) ? 1u : 0u)) printk("case: %s\n", c.what);
        if (!KT_EXPECT_EQ(t, ds, (c.user || guest || idle) ? 0u : 1u)) printk("case: %s\n", c.what);
        KT_EXPECT_EQ(t, dg, guest ? 1u : 0u);
    }
    kfree(p);
}

// The group's totals: at least the calling thread's own, and its run time
// as the scheduler measures it.
KTEST_SUITE(cputime_thread_group) {
    task_cputime before;
    thread_group_cputime(current, &before);
    u64 mine = task_sched_runtime(current);
    KT_EXPECT(t, before.sum_exec_runtime >= mine);
    KT_EXPECT(t, before.utime >= current->utime && before.stime >= current->stime);
    u32 t0 = static_cast<u32>(get_cycles());
    while (static_cast<u32>(get_cycles()) - t0 < 400000) cpu_relax();  // 2 ms
    task_cputime after;
    thread_group_cputime(current, &after);
    KT_EXPECT(t, after.sum_exec_runtime > before.sum_exec_runtime);
    u32 ut, st;
    thread_group_cputime_adjusted(current, &ut, &st);
    u32 ut2, st2;
    thread_group_cputime_adjusted(current, &ut2, &st2);
    KT_EXPECT(t, ut2 >= ut && st2 >= st);
}

// While a group's CPU timer runs, its run-time total grows by exactly what
// the scheduler charges, not by whole ticks.
KTEST_SUITE(cputime_group_timer_exact) {
    signal_group* sig = current->signal;
    KT_ASSERT(t, sig->nr_threads == 1);
    group_cputimer* timer = &sig->cputimer;
    bool was_running = read_once(timer->running);
    task_cputime ignored;
    thread_group_cputimer(current, &ignored);

    // With interrupts off no tick charges us between the two reads.
    auto sample = [&](u64* runtime, u64* total) {
        unsigned long flags;
        local_irq_save(flags);
        *runtime = task_sched_runtime(current);
        raw_spin_lock(&timer->lock);
        *total = timer->cputime.sum_exec_runtime;
        raw_spin_unlock(&timer->lock);
        local_irq_restore(flags);
    };
    u64 r0, c0, r1, c1;
    sample(&r0, &c0);
    // Ticks charge the time spun (other tasks may take turns meanwhile).
    u32 t0 = static_cast<u32>(get_cycles());
    while (task_sched_runtime(current) - r0 < 3 * NS_PER_MS && static_cast<u32>(get_cycles()) - t0 < 40000000)
        cpu_relax();
    sample(&r1, &c1);
    KT_EXPECT(t, r1 - r0 >= 3 * NS_PER_MS);
    KT_EXPECT_EQ(t, c1 - c0, r1 - r0);

    // A charge between ticks (the clock moved without this CPU's tick).
    unsigned long flags;
    local_irq_save(flags);
    sample(&r0, &c0);
    ktest_sched::charge_unticked(12345);
    sample(&r1, &c1);
    local_irq_restore(flags);
    KT_EXPECT(t, r1 - r0 >= 12345);
    KT_EXPECT_EQ(t, c1 - c0, r1 - r0);

    if (!was_running) {
        raw_spin_lock_irqsave(&timer->lock, flags);
        timer->running = 0;
        raw_spin_unlock_irqrestore(&timer->lock, flags);
    }
}

// The stopper's class charges what it ran to its group's CPU timer as well,
// like every other class.
KTEST_SUITE(cputime_stop_class_charges_group) {
    auto* sig = static_cast<signal_group*>(kzalloc(sizeof(signal_group), GFP_KERNEL));
    auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KT_ASSERT(t, sig && p);
    sig->cputimer.running = 1;
    p->signal = sig;
    p->sighand = current->sighand;
    unsigned long flags;
    local_irq_save(flags);
    runqueue* rq = this_rq();
    p->se.stamp = rq->clock_task - 5000;
    stop_sched_class.put_prev_task(rq, p);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, p->se.total_runtime, 5000ull);
    KT_EXPECT_EQ(t, sig->cputimer.cputime.sum_exec_runtime, 5000ull);
    KT_EXPECT_EQ(t, p->se.stamp, rq->clock_task);
    kfree(p);
    kfree(sig);
}

// Ticks reach the group's CPU timer only from a thread that still has its
// signal handlers: one already released by its exit was folded into the
// group's totals and must not add more.
KTEST_SUITE(cputime_released_thread_skips_group_timer) {
    auto* sig = static_cast<signal_group*>(kzalloc(sizeof(signal_group), GFP_KERNEL));
    auto* p = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    KT_ASSERT(t, sig && p);
    p->static_prio = NICE_TO_PRIO(0);
    p->signal = sig;
    sig->cputimer.running = 1;
    const struct {
        bool released;
        u32 charged;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto& c : cases) {
        sig->cputimer.cputime.utime = sig->cputimer.cputime.stime = 0;
        p->sighand = c.released ? nullptr : current->sighand;
        unsigned long flags;
        local_irq_save(flags);
        preempt_count_add(HARDIRQ_OFFSET);
        account_process_tick(p, 1);
        account_process_tick(p, 0);
        preempt_count_sub(HARDIRQ_OFFSET);
        local_irq_restore(flags);
        KT_EXPECT_EQ(t, sig->cputimer.cputime.utime, c.charged);
        KT_EXPECT_EQ(t, sig->cputimer.cputime.stime, c.charged);
    }
    kfree(p);
    kfree(sig);
}
