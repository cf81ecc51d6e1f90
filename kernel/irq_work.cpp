// irq_work: callbacks handed over from contexts that may not lock or
// sleep, run soon in hard-interrupt context. This platform has no
// self-interrupt, so local items run at the next tick; items for another
// CPU raise the cross-CPU call interrupt, whose handler runs them.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/interrupt.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>

extern "C" {
__weak void arch_send_call_function_single_ipi(int cpu);
}

namespace {

DEFINE_PER_CPU(llist_head, raised_list);
DEFINE_PER_CPU(llist_head, lazy_list);

bool irq_work_claim(irq_work* work) {
    unsigned long oflags = work->flags & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = oflags | IRQ_WORK_PENDING | IRQ_WORK_BUSY;
        unsigned long found = cmpxchg(&work->flags, oflags, nflags);
        if (found == oflags) return true;
        if (found & IRQ_WORK_PENDING) return false;
        oflags = found;
    }
}

void irq_work_run_list(llist_head* list) {
    BUG_ON(!irqs_disabled());
    if (llist_empty(list)) return;
    llist_node* node = llist_del_all(list);
    while (node) {
        irq_work* work = container_of(node, irq_work, node);
        node = node->next;
        // From here on the item may be claimed again.
        unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
        xchg(&work->flags, flags);
        work->func(work);
        cmpxchg(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

}  // namespace

void init_irq_work(irq_work* work, void (*func)(irq_work*)) {
    work->flags = 0;
    work->node.next = nullptr;
    work->func = func;
}

bool irq_work_queue(irq_work* work) {
    if (!irq_work_claim(work)) return false;
    unsigned long flags;
    local_irq_save(flags);
    llist_head* list = (work->flags & IRQ_WORK_LAZY) ? &this_cpu(lazy_list) : &this_cpu(raised_list);
    llist_add(&work->node, list);  // no self-interrupt to raise: the tick runs it
    local_irq_restore(flags);
    return true;
}

bool irq_work_queue_on(irq_work* work, int cpu) {
    WARN_ON_ONCE(!cpumask_test_cpu(cpu, cpu_online_mask));
    if (!irq_work_claim(work)) return false;
    if (llist_add(&work->node, &per_cpu(raised_list, cpu)) && arch_send_call_function_single_ipi)
        arch_send_call_function_single_ipi(cpu);
    return true;
}

bool irq_work_needs_cpu() {
    if (llist_empty(&this_cpu(raised_list)) && llist_empty(&this_cpu(lazy_list))) return false;
    WARN_ON_ONCE(!cpumask_test_cpu(smp_processor_id(), cpu_online_mask));
    return true;
}

void irq_work_run() {
    irq_work_run_list(&this_cpu(raised_list));
    irq_work_run_list(&this_cpu(lazy_list));
}

namespace {

[[gnu::noinline]] void irq_work_tick_lists(llist_head* raised, llist_head* lazy) {
    if (!llist_empty(raised)) irq_work_run_list(raised);
    irq_work_run_list(lazy);
}

}  // namespace

// Every tick asks; with both lists empty it answers without a frame.
__tick_hot void irq_work_tick() {
    llist_head* raised = &this_cpu(raised_list);
    llist_head* lazy = &this_cpu(lazy_list);
    if (!llist_empty(raised) || !llist_empty(lazy)) irq_work_tick_lists(raised, lazy);
}

void irq_work_sync(irq_work* work) {
    WARN_ON_ONCE(irqs_disabled());
    while (read_once(work->flags) & IRQ_WORK_BUSY) barrier();
}
