// The voluntary switch points beside schedule(): giving the CPU to a
// chosen task, rescheduling from a soft-interrupt-disabled section and from
// an interrupt return.
#include <asm/irqflags.h>
#include <ulvek/bio.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/preempt.h>
#include <ulvek/rtmutex.h>
#include <ulvek/slab.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "kthread_fixture.h"

namespace {

constinit volatile u32 spins;
constinit volatile bool spin_stop;

// Stays runnable until told to stop, counting its turns.
int spinner(void*) {
    while (!spin_stop) {
        spins = spins + 1;
        yield();
    }
    return 0;
}

constinit volatile int helper_ran;

int mark_ran(void*) {
    helper_ran = 1;
    return 0;
}

// A real-time thread on this CPU: woken, it is the next pick for sure.
task_struct* start_urgent_helper() {
    task_struct* k = kthread_create(mark_ran, nullptr, "urgent");
    if (IS_ERR(k)) return nullptr;
    kthread_bind(k, smp_processor_id());
    if (sched_setscheduler_nocheck(k, SCHED_FIFO, 1)) return nullptr;
    get_task_struct(k);
    helper_ran = 0;
    wake_up_process(k);
    return k;
}

constinit volatile int tasklet_ran;
void note_tasklet(unsigned long) { tasklet_ran = 1; }

}  // namespace

// yield_to gives the turn to a runnable task of the same class on this CPU
// (which then runs before the call returns), refuses one of another class,
// and answers -ESRCH when the CPUs of both hold one task each.
KTEST_SUITE(yield_to_task) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    spins = 0;
    spin_stop = false;
    if (cpu_online(1)) {
        // Alone on CPU 1 while this task is alone on CPU 0; others may be
        // queued here for a moment, so -ESRCH is awaited a bounded time.
        task_struct* far = ktest_threads::start(spinner, nullptr, "yield-far", 1);
        KT_ASSERT(t, far);
        while (!spins) schedule_timeout_uninterruptible(1);
        int r = 0;
        for (int i = 0; i < 1000 && (r = yield_to(far, false)) != -ESRCH; i++) schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, r, -ESRCH);
        spin_stop = true;
        KT_EXPECT_EQ(t, ktest_threads::finish(far), 0);
        spin_stop = false;
    }

    // Back from sleeping, this task may carry up to half a scheduling
    // latency of credit over a new task, and the choice of the next task
    // stays fair: use the credit up first, so that only yield_to decides.
    mdelay(10);
    task_struct* k = ktest_threads::start(spinner, nullptr, "yield-target", 0);
    KT_ASSERT(t, k);
    u32 before = spins;
    KT_EXPECT_EQ(t, yield_to(k, true), 1);
    KT_EXPECT(t, spins != before);  // it ran before the call returned

    // Of another class: refused.
    KT_ASSERT(t, sched_setscheduler_nocheck(k, SCHED_FIFO, 1) == 0);
    KT_EXPECT_EQ(t, yield_to(k, false), 0);
    spin_stop = true;
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
}

// With soft interrupts disabled once and a reschedule due, the pending soft
// interrupts run, the CPU goes to the waiting task, and the section is
// disabled again on return; nested or without a reschedule due, nothing.
KTEST_SUITE(cond_resched_softirq) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    tasklet_struct tl;
    tasklet_init(&tl, note_tasklet, 0);
    tasklet_ran = 0;

    local_bh_disable();
    clear_tsk_need_resched(current);
    KT_EXPECT_EQ(t, __cond_resched_softirq(), 0);
    local_bh_disable();
    set_tsk_need_resched(current);
    KT_EXPECT_EQ(t, __cond_resched_softirq(), 0);  // disabled twice
    local_bh_enable();
    local_bh_enable();

    task_struct* k = start_urgent_helper();
    KT_ASSERT(t, k);
    local_bh_disable();
    tasklet_schedule(&tl);
    KT_EXPECT_EQ(t, tasklet_ran, 0);
    set_tsk_need_resched(current);
    KT_EXPECT_EQ(t, __cond_resched_softirq(), 1);
    KT_EXPECT_EQ(t, tasklet_ran, 1);
    KT_EXPECT_EQ(t, helper_ran, 1);
    KT_EXPECT_EQ(t, preempt_count(), SOFTIRQ_DISABLE_OFFSET);
    local_bh_enable();
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    tasklet_kill(&tl);
}

// From an interrupt return: the waiting task runs, and the caller gets
// its CPU back with interrupts still disabled and no reschedule pending.
KTEST_SUITE(preempt_schedule_from_irq_return) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    task_struct* k = start_urgent_helper();
    KT_ASSERT(t, k);
    unsigned long before = current->nivcsw;
    local_irq_disable();
    set_tsk_need_resched(current);
    preempt_schedule_irq();
    bool off = irqs_disabled();
    bool pending = need_resched();
    local_irq_enable();
    KT_EXPECT(t, off);
    KT_EXPECT(t, !pending);
    KT_EXPECT_EQ(t, helper_ran, 1);
    KT_EXPECT(t, current->nivcsw > before);  // not counted as a sleep
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
}

// The per-CPU I/O sleeper counts and the clocks that all read the
// scheduler clock.
KTEST_SUITE(iowait_counts_and_clocks) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    runqueue* rq = cpu_rq(0);
    unsigned long base = nr_iowait_cpu(0);
    atomic_inc(&rq->nr_iowait);
    KT_EXPECT_EQ(t, nr_iowait_cpu(0), base + 1);
    unsigned long waiters, load;
    get_iowait_load(&waiters, &load);
    KT_EXPECT_EQ(t, waiters, base + 1);
    KT_EXPECT_EQ(t, load, static_cast<unsigned long>(read_once(rq->cpu_load[0])));
    atomic_dec(&rq->nr_iowait);
    KT_EXPECT_EQ(t, nr_iowait_cpu(0), base);

    u64 a = sched_clock();
    u64 c = cpu_clock(1), r = running_clock();
    u64 b = sched_clock();
    KT_EXPECT(t, a <= c && c <= b);
    KT_EXPECT(t, a <= r && r <= b);
    KT_EXPECT_EQ(t, a % 1000000, 0ull);  // whole ticks
}

namespace {
constinit int plug_flushes, plug_from_schedule;
void note_plug_flush(plug_callback* cb, bool from_schedule) {
    plug_flushes++;
    plug_from_schedule = from_schedule;
    kfree(cb);
}
}  // namespace

// An I/O sleep sends what the sleeper held on its plug before it sleeps,
// as a plain flush: the sleep is the caller's own wait for that I/O.
KTEST_SUITE(io_sleep_flushes_plug) {
    blk_plug plug;
    blk_start_plug(&plug);
    KT_ASSERT(t, blk_check_plugged(note_plug_flush, &plug, sizeof(plug_callback)));
    plug_flushes = 0;
    plug_from_schedule = -1;
    set_current_state(TASK_UNINTERRUPTIBLE);
    io_schedule_timeout(1);
    KT_EXPECT_EQ(t, plug_flushes, 1);
    KT_EXPECT_EQ(t, plug_from_schedule, 0);
    KT_EXPECT_EQ(t, current->in_iowait, 0);
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(t, plug_flushes, 1);
}


namespace {
constinit volatile int flushes_while_blocked = -1;

// Holds a plug with one callback on it while it waits for the mutex.
int plugged_locker(void* arg) {
    auto* m = static_cast<rt_mutex*>(arg);
    blk_plug plug;
    blk_start_plug(&plug);
    if (!blk_check_plugged(note_plug_flush, &plug, sizeof(plug_callback))) return 1;
    rt_mutex_lock(m);
    flushes_while_blocked = plug_flushes;
    rt_mutex_unlock(m);
    blk_finish_plug(&plug);
    return 0;
}
}  // namespace

// A task that sleeps while blocked on a priority-inheriting mutex keeps its
// plug: sending the requests could need that very lock chain.
KTEST_SUITE(rt_mutex_sleep_keeps_plug) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    rt_mutex m;
    rt_mutex_init(&m);
    rt_mutex_lock(&m);
    plug_flushes = 0;
    flushes_while_blocked = -1;
    task_struct* k = ktest_threads::start(plugged_locker, &m, "plugged-locker", 0);
    KT_ASSERT(t, k);
    for (int i = 0; i < 1000 && !(read_once(k->pi_blocked_waiter) && !read_once(k->on_rq)); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, k->pi_blocked_waiter != nullptr);
    KT_EXPECT_EQ(t, plug_flushes, 0);
    rt_mutex_unlock(&m);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, flushes_while_blocked, 0);
    KT_EXPECT_EQ(t, plug_flushes, 1);
}

namespace {
constinit volatile int sleeper_sleeping;

// Goes to sleep once in the state it is given and returns when woken.
int sleep_once(void* arg) {
    set_current_state(*static_cast<long*>(arg));
    sleeper_sleeping = 1;
    schedule();
    return 0;
}
}  // namespace

// The wake-up a worker going to sleep gives another worker of its pool,
// done under the run-queue lock: the woken task keeps its place on the
// timeline (its virtual run time was never made relative to the queue)
// and leaves the uninterruptible count exactly once.
KTEST_SUITE(local_wakeup_under_rq_lock) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    runqueue* rq = cpu_rq(0);
    // Far enough from the queue's starting point that a run time counted
    // twice shows.
    while (static_cast<s64>(read_once(rq->cfs.min_vruntime)) < 20000000) mdelay(5);
    static const long sleep_states[] = {TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE};
    for (long state : sleep_states) {
        sleeper_sleeping = 0;
        task_struct* k = ktest_threads::start(sleep_once, &state, "local-wakee", 0);
        KT_ASSERT(t, k);
        for (int i = 0; i < 1000 && !(sleeper_sleeping && !read_once(k->on_rq) && !read_once(k->on_cpu)); i++)
            schedule_timeout_uninterruptible(1);
        KT_ASSERT(t, sleeper_sleeping && !k->on_rq);

        local_irq_disable();
        spin_lock(&rq->lock);
        s64 gap_before = static_cast<s64>(k->se.vruntime - rq->cfs.min_vruntime);
        u32 unint_before = rq->nr_uninterruptible;
        try_to_wake_up_local(k);
        s64 gap = static_cast<s64>(k->se.vruntime - rq->cfs.min_vruntime);
        s32 unint_delta = static_cast<s32>(rq->nr_uninterruptible - unint_before);
        int queued = k->on_rq;
        long woken_state = k->state;
        spin_unlock(&rq->lock);
        local_irq_enable();

        KT_EXPECT_EQ(t, queued, 1);
        KT_EXPECT_EQ(t, woken_state, static_cast<long>(TASK_RUNNING));
        KT_EXPECT(t, gap <= (gap_before > 0 ? gap_before : 0));
        KT_EXPECT_EQ(t, unint_delta, state == TASK_UNINTERRUPTIBLE ? -1 : 0);
        KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    }
}
