// Re-enabling bottom halves: what was raised while they were off runs at
// the last enable outside interrupt context, not at the next interrupt.
#include <asm/irqflags.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

#include "tests/kernel/cpu-pin.h"

namespace {

struct probe {
    tasklet_struct tasklet;
    unsigned runs;
    bool in_softirq_when_run;
};

void probe_fn(unsigned long data) {
    auto* p = reinterpret_cast<probe*>(data);
    p->runs++;
    p->in_softirq_when_run = in_softirq();
}

void init_probe(probe* p) {
    *p = {};
    tasklet_init(&p->tasklet, probe_fn, reinterpret_cast<unsigned long>(p));
}

// A tasklet that, inside the soft interrupt, schedules another under its
// own bottom-half section and records whether the enable ran it there.
struct nester {
    tasklet_struct tasklet;
    probe* inner;
    unsigned inner_runs_after_enable;
};

void nester_fn(unsigned long data) {
    auto* n = reinterpret_cast<nester*>(data);
    local_bh_disable();
    tasklet_schedule(&n->inner->tasklet);
    local_bh_enable();
    n->inner_runs_after_enable = n->inner->runs;
}

}  // namespace

KTEST_SUITE(bh_enable_runs_pending) {
    probe p;

    // One level: the enable itself runs the tasklet, in soft-interrupt context.
    init_probe(&p);
    local_bh_disable();
    tasklet_schedule(&p.tasklet);
    KT_EXPECT_EQ(t, p.runs, 0u);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 1u);
    KT_EXPECT(t, p.in_softirq_when_run);
    KT_EXPECT(t, !in_interrupt());

    // Nested sections: only the outermost enable runs it.
    init_probe(&p);
    local_bh_disable();
    local_bh_disable();
    tasklet_schedule(&p.tasklet);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 0u);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 1u);

    // The bottom-half lock forms release the same way.
    static DEFINE_SPINLOCK(lock);
    init_probe(&p);
    spin_lock_bh(&lock);
    tasklet_schedule(&p.tasklet);
    spin_unlock_bh(&lock);
    KT_EXPECT_EQ(t, p.runs, 1u);

    // The raw drop never runs anything; interrupts stay off meanwhile so
    // no interrupt exit runs it either.
    init_probe(&p);
    unsigned long flags;
    local_irq_save(flags);
    local_bh_disable();
    tasklet_schedule(&p.tasklet);
    _local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 0u);
    local_bh_disable();
    local_irq_restore(flags);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 1u);
}

KTEST_SUITE(bh_enable_in_softirq_defers) {
    probe inner;
    init_probe(&inner);
    nester n = {};
    n.inner = &inner;
    tasklet_init(&n.tasklet, nester_fn, reinterpret_cast<unsigned long>(&n));
    local_bh_disable();
    tasklet_schedule(&n.tasklet);
    local_bh_enable();
    // Inside the soft interrupt the enable left the inner one for the
    // running pass's restart, which ran it before the outer enable returned
    // (unless a reschedule became due meanwhile: the pass then ends and the
    // soft-interrupt thread runs it).
    KT_EXPECT_EQ(t, n.inner_runs_after_enable, 0u);
    if (!need_resched()) KT_EXPECT_EQ(t, inner.runs, 1u);
    tasklet_kill(&inner.tasklet);  // never left queued on this stack
    KT_EXPECT_EQ(t, inner.runs, 1u);
}

namespace {

struct soft_timer {
    tasklet_hrtimer tt;
    unsigned runs;
    bool all_in_softirq;
    bool any_in_hardirq;
    ktime_t slack_seen;  // hard minus soft expiry on the last run
};

constexpr ktime_t SOFT_TIMER_SLACK = 100 * NSEC_PER_USEC;

hrtimer_restart soft_timer_fn(hrtimer* timer) {
    tasklet_hrtimer* tt = container_of(timer, tasklet_hrtimer, timer);
    soft_timer* s = container_of(tt, soft_timer, tt);
    s->runs++;
    s->all_in_softirq = s->all_in_softirq && in_serving_softirq();
    s->any_in_hardirq = s->any_in_hardirq || in_irq();
    s->slack_seen = hrtimer_get_expires(timer) - hrtimer_get_softexpires(timer);
    if (s->runs == 3) return HRTIMER_NORESTART;
    hrtimer_set_expires_range_ns(timer, timer->clock_base->get_time() + NSEC_PER_MSEC, SOFT_TIMER_SLACK);
    return HRTIMER_RESTART;
}

}  // namespace

// A timer whose function runs from the high-priority tasklet: never in
// the timer's hard interrupt, restarted as long as it asks, with the
// slack it set.
KTEST_SUITE(tasklet_hrtimer_runs_in_softirq) {
    soft_timer s = {};
    s.all_in_softirq = true;
    tasklet_hrtimer_init(&s.tt, soft_timer_fn, CLOCK_MONOTONIC, MODE_RELATIVE);
    KT_ASSERT(t, hrtimer_start(&s.tt.timer, NSEC_PER_MSEC, MODE_RELATIVE) == 0);
    for (int i = 0; i < 50 && s.runs < 3; i++) schedule_timeout_uninterruptible(1);
    schedule_timeout_uninterruptible(5);
    KT_EXPECT_EQ(t, s.runs, 3u);
    KT_EXPECT(t, s.all_in_softirq);
    KT_EXPECT(t, !s.any_in_hardirq);
    KT_EXPECT_EQ(t, s.slack_seen, SOFT_TIMER_SLACK);
    hrtimer_cancel(&s.tt.timer);
    tasklet_kill(&s.tt.tasklet);
}

namespace {
constinit int saw_memalloc = -1;
void note_memalloc(unsigned long) { saw_memalloc = (current->flags & PF_MEMALLOC) != 0; }
}  // namespace

// Soft interrupts run on a task in reclaim do not inherit its right to the
// reserves; the task gets its mark back afterwards.
KTEST_SUITE(softirq_drops_memalloc_mark) {
    tasklet_struct tl;
    tasklet_init(&tl, note_memalloc, 0);
    const unsigned saved = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    local_bh_disable();
    tasklet_schedule(&tl);
    local_bh_enable();  // runs it here, on this task
    const bool kept = current->flags & PF_MEMALLOC;
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    KT_EXPECT_EQ(t, saw_memalloc, 0);
    KT_EXPECT(t, kept);
    tasklet_kill(&tl);
}

namespace {

// A tasklet that schedules itself again from its own function until it
// has run `until` times.
struct again {
    tasklet_struct tasklet;
    unsigned runs, until;
};

void again_fn(unsigned long data) {
    auto* a = reinterpret_cast<again*>(data);
    if (++a->runs < a->until) tasklet_schedule(&a->tasklet);
}

void init_again(again* a, unsigned until) {
    *a = {};
    a->until = until;
    tasklet_init(&a->tasklet, again_fn, reinterpret_cast<unsigned long>(a));
}

}  // namespace

// Scheduled twice before it runs, a tasklet runs once; scheduled from its
// own function, it runs again in a later pass of the same processing, and
// one processing makes at most ten passes before leaving the rest to the
// CPU's soft-interrupt thread.
KTEST_SUITE(tasklet_passes) {
    cpu_pin here(smp_processor_id());
    probe p;
    init_probe(&p);
    local_bh_disable();
    tasklet_schedule(&p.tasklet);
    tasklet_schedule(&p.tasklet);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 1u);

    again a;
    init_again(&a, 2);
    local_bh_disable();
    tasklet_schedule(&a.tasklet);
    local_bh_enable();
    if (!need_resched()) KT_EXPECT_EQ(t, a.runs, 2u);

    // A restart is cut short by a due reschedule or 2 ms: only the ten
    // passes' bound holds in every case.
    init_again(&a, 100);
    local_bh_disable();
    tasklet_schedule(&a.tasklet);
    local_bh_enable();
    const unsigned in_one_call = a.runs;
    KT_EXPECT(t, in_one_call >= 1 && in_one_call <= 10);
    tasklet_kill(&a.tasklet);
    KT_EXPECT_EQ(t, a.runs, 100u);

    // A disabled tasklet stays queued without running, re-raised each pass.
    init_probe(&p);
    tasklet_disable_nosync(&p.tasklet);
    local_bh_disable();
    tasklet_schedule(&p.tasklet);
    local_bh_enable();
    KT_EXPECT_EQ(t, p.runs, 0u);
    KT_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &p.tasklet.state));
    tasklet_enable(&p.tasklet);
    tasklet_kill(&p.tasklet);
    KT_EXPECT_EQ(t, p.runs, 1u);
    tasklet_kill(&p.tasklet);  // idle: returns at once and leaves it so
    KT_EXPECT_EQ(t, p.tasklet.state, 0ul);
}

namespace {

struct raised_in_irq {
    hrtimer timer;
    probe p;
    bool thread_asleep_before, thread_woken, thread_asleep_while_run;
};
raised_in_irq* in_irq_one;

bool softirq_thread_asleep() {
    task_struct* k = this_cpu(ksoftirqd);
    return k && read_once(k->state) != TASK_RUNNING;
}

void note_thread_state(unsigned long) {
    in_irq_one->p.runs++;
    in_irq_one->thread_asleep_while_run = softirq_thread_asleep();
}

hrtimer_restart raise_from_irq(hrtimer*) {
    raised_in_irq* r = in_irq_one;
    r->thread_asleep_before = softirq_thread_asleep();
    tasklet_schedule(&r->p.tasklet);
    r->thread_woken = r->thread_asleep_before && !softirq_thread_asleep();
    return HRTIMER_NORESTART;
}

}  // namespace

// Raised from process context, a soft interrupt wakes the CPU's thread;
// raised from a hard interrupt it does not, and it runs on the way out of
// that interrupt.
KTEST_SUITE(raise_wakes_thread_only_outside_interrupts) {
    cpu_pin here(smp_processor_id());
    local_irq_disable();
    const bool asleep = softirq_thread_asleep();
    raise_softirq_irqoff(TASKLET_SOFTIRQ);
    const bool woken = asleep && !softirq_thread_asleep();
    local_irq_enable();
    if (asleep) KT_EXPECT(t, woken);

    static raised_in_irq r;
    r = {};
    tasklet_init(&r.p.tasklet, note_thread_state, 0);
    in_irq_one = &r;
    bool seen_asleep = false;
    for (int tries = 0; tries < 20 && !seen_asleep; tries++) {
        r.p.runs = 0;
        hrtimer_init(&r.timer, CLOCK_MONOTONIC, MODE_RELATIVE);
        r.timer.callback = raise_from_irq;
        hrtimer_start(&r.timer, 200 * NSEC_PER_USEC, MODE_RELATIVE);
        for (int i = 0; i < 50 && !read_once(r.p.runs); i++) schedule_timeout_uninterruptible(1);
        hrtimer_cancel(&r.timer);
        seen_asleep = r.thread_asleep_before;
        KT_EXPECT_EQ(t, r.p.runs, 1u);
    }
    in_irq_one = nullptr;
    KT_ASSERT(t, seen_asleep);
    KT_EXPECT(t, !r.thread_woken);
    KT_EXPECT(t, r.thread_asleep_while_run);
}
