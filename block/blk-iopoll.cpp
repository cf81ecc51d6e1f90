// Polled completion: scheduled poll records on a per-CPU list, served by
// their own soft interrupt within a budget, round robin; a record whose
// poll did less than its weight was finished by its driver.
#include <ulvek/blk-iopoll.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/delay.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/notifier.h>
#include <ulvek/percpu.h>
#include <ulvek/string.h>

#include "blk.h"

extern "C" {
// Takes turns polling the records queued on the current CPU. IOPOLL_F_SCHED marks ownership of a
// record: it is claimed before blk_iopoll_sched, released on completion, and held by init or
// disable to keep the record off. The per-CPU lists have no lock, so they are changed with
// interrupts disabled on their own CPU.
int blk_iopoll_enabled = 1;
int blk_iopoll_budget = 256;
}

namespace {

DEFINE_PER_CPU(list_link, blk_cpu_iopoll);

void blk_iopoll_softirq(softirq_action*) {
    list_link* list = &this_cpu(blk_cpu_iopoll);
    int budget = blk_iopoll_budget;
    unsigned long start_time = jiffies;
    bool rearm = false;
    local_irq_disable();
    while (!list_empty(list)) {
        // Yield within the budget and the jiffy: other soft interrupts and
        // tasks wait behind this one.
        if (budget <= 0 || time_after(jiffies, start_time)) {
            // With a budget of 256 and records of weight 64 that fill it, four polls bring the
            // budget to 0; the soft interrupt is raised again for the rest.
            rearm = true;
            break;
        }
        local_irq_enable();
        // Interrupts only append, so the first entry stays where it is.
        blk_iopoll* iop = list_first_entry(list, blk_iopoll, link);
        int weight = iop->weight;
        int work = test_bit(IOPOLL_F_SCHED, &iop->state) ? iop->poll_fn(iop, weight) : 0;
        budget -= work;
        local_irq_disable();
        // The record still belongs to this loop. On a smaller result it must not be touched, as
        // its owner may have requeued it already.
        if (work >= weight) {
            if (test_bit(IOPOLL_F_DISABLE, &iop->state)) __blk_iopoll_complete(iop);
            else list_move_tail(&iop->link, list);
        }
    }
    if (rearm) __raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_enable();
}

int blk_iopoll_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    return blk_take_dead_cpu_list(action, hcpu, blk_cpu_iopoll, BLOCK_IOPOLL_SOFTIRQ);
}

constinit notifier blk_iopoll_cpu_notifier = {.notifier_call = blk_iopoll_cpu_notify};

int __init blk_iopoll_setup() {
    // Covers CPUs not yet online too, so one that comes up later finds a valid list.
    for (int cpu = 0; cpu < NR_CPUS; cpu++) INIT_LIST_HEAD(&per_cpu(blk_cpu_iopoll, cpu));
    open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
    ignore_result(register_cpu_notifier(&blk_iopoll_cpu_notifier));
    return 0;
}
subsys_initcall(blk_iopoll_setup);

}  // namespace

extern "C" {

void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn poll_fn) {
    memset(iop, 0, sizeof(*iop));
    INIT_LIST_HEAD(&iop->link);
    iop->weight = weight;
    iop->poll_fn = poll_fn;
    // A new record starts out claimed, so blk_iopoll_enable must be called before it can be
    // scheduled.
    set_bit(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_init);

void blk_iopoll_sched(blk_iopoll* iop) {
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&iop->link, &this_cpu(blk_cpu_iopoll));
    raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(blk_iopoll_sched);

void __blk_iopoll_complete(blk_iopoll* iop) {
    // Unlink before releasing the bit: once it is clear, another CPU may claim the record and link
    // it elsewhere. Interrupts must be off.
    list_del_init(&iop->link);
    smp_mb__before_atomic();
    clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(__blk_iopoll_complete);

void blk_iopoll_complete(blk_iopoll* iop) {
    unsigned long flags;
    local_irq_save(flags);
    __blk_iopoll_complete(iop);
    local_irq_restore(flags);
}
EXPORT_SYMBOL(blk_iopoll_complete);

void blk_iopoll_disable(blk_iopoll* iop) {
    // Makes the soft interrupt let go of a record that keeps filling its weight. The wait sleeps,
    // so this needs process context, and it returns with IOPOLL_F_SCHED held.
    set_bit(IOPOLL_F_DISABLE, &iop->state);
    while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state)) msleep(1);
    clear_bit(IOPOLL_F_DISABLE, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_disable);

void blk_iopoll_enable(blk_iopoll* iop) {
    BUG_ON(!test_bit(IOPOLL_F_SCHED, &iop->state));
    smp_mb__before_atomic();
    clear_bit_unlock(IOPOLL_F_SCHED, &iop->state);
}
EXPORT_SYMBOL(blk_iopoll_enable);

}  // extern "C"
