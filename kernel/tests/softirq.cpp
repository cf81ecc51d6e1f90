// Re-enabling bottom halves: what was raised while they were off runs at
// the last enable outside interrupt context, not at the next interrupt.
#include <asm/irqflags.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/preempt.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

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
