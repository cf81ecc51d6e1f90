// irq_work: an item queued for the other CPU runs there in hard-interrupt
// context as soon as the call interrupt arrives, not at its next tick.
#include <asm/irqflags.h>
#include <ulvek/cpu.h>
#include <ulvek/interrupt.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/cpu-pin.h"

namespace {

constexpr int SECOND_CPU = 1;

struct work_probe {
    irq_work work;
    volatile int ran_on;
    volatile bool in_hardirq;
    volatile ktime_t ran_at;
};

void probe_run(irq_work* w) {
    work_probe* p = container_of(w, work_probe, work);
    p->in_hardirq = in_irq() && irqs_disabled();
    p->ran_at = ktime_get();
    p->ran_on = static_cast<int>(smp_processor_id());
}

}  // namespace

// A tick is 1 ms; each of several rounds must run well inside one, so a
// run that waited for the target's tick (or for its idle to end) shows.
KTEST_SUITE(irq_work_queue_on_runs_at_ipi) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    KT_ASSERT(t, on_first.pinned());
    for (int round = 0; round < 5; round++) {
        work_probe p = {};
        p.ran_on = -1;
        init_irq_work(&p.work, probe_run);
        ktime_t queued = ktime_get();
        KT_EXPECT(t, irq_work_queue_on(&p.work, SECOND_CPU));
        while (p.ran_on < 0 && ktime_get() - queued < 20 * NSEC_PER_MSEC) cpu_relax();
        irq_work_sync(&p.work);
        KT_EXPECT_EQ(t, p.ran_on, SECOND_CPU);
        KT_EXPECT(t, p.in_hardirq);
        long long waited_us = (p.ran_at - queued) / NSEC_PER_USEC;
        if (!KT_EXPECT(t, waited_us < 200)) pr_info("irq_work round %d ran after %lld us\n", round, waited_us);
    }
}

namespace {
struct counted {
    irq_work work;
    unsigned runs, requeue;
};
void count_run(irq_work* w) {
    counted* c = container_of(w, counted, work);
    if (++c->runs <= c->requeue) irq_work_queue(w);
}
}  // namespace

// On this CPU, with interrupts off (so no tick runs the lists): a second
// queueing before the run is refused and the item runs once; one queued
// from its own callback runs at the next run; a lazy item runs after the
// ordinary ones; the CPU is needed exactly while something waits.
KTEST_SUITE(irq_work_local_queueing) {
    counted a = {}, lazy = {};
    init_irq_work(&a.work, count_run);
    init_irq_work(&lazy.work, count_run);
    lazy.work.flags = IRQ_WORK_LAZY;
    irq_work_sync(&a.work);  // free: returns at once
    unsigned long flags;
    local_irq_save(flags);
    irq_work_run();  // what others left here (a log line's wake-up) first
    const bool idle_before = !irq_work_needs_cpu();
    const bool first = irq_work_queue(&a.work), second = irq_work_queue(&a.work);
    const bool lazy_queued = irq_work_queue(&lazy.work);
    const bool needed = irq_work_needs_cpu();
    const unsigned runs_before = a.runs + lazy.runs;
    a.requeue = 1;
    irq_work_run();
    const unsigned after_one = a.runs, lazy_after_one = lazy.runs;
    const bool needed_again = irq_work_needs_cpu();
    irq_work_run();
    const unsigned after_two = a.runs;
    const bool idle_after = !irq_work_needs_cpu();
    local_irq_restore(flags);
    KT_EXPECT(t, idle_before);
    KT_EXPECT(t, first && !second && lazy_queued);
    KT_EXPECT(t, needed);
    KT_EXPECT_EQ(t, runs_before, 0u);
    KT_EXPECT_EQ(t, after_one, 1u);
    KT_EXPECT_EQ(t, lazy_after_one, 1u);
    KT_EXPECT(t, needed_again);  // queued again from its callback
    KT_EXPECT_EQ(t, after_two, 2u);
    KT_EXPECT(t, idle_after);
    KT_EXPECT_EQ(t, a.work.flags, 0ul);
    KT_EXPECT_EQ(t, lazy.work.flags, static_cast<unsigned long>(IRQ_WORK_LAZY));
}
