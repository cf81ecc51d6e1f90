// Request completion in the block soft interrupt: a driver claims a request
// from its interrupt handler and the queue's completion function runs later,
// on the submitting CPU when the queue asks for that.
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/notifier.h>
#include <ulvek/percpu.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

#include "blk.h"

namespace {

DEFINE_PER_CPU(list_link, blk_cpu_done);

void blk_done_softirq(softirq_action*) {
    LIST_HEAD(local);
    local_irq_disable();
    list_splice_init(&this_cpu(blk_cpu_done), &local);
    local_irq_enable();
    while (!list_empty(&local)) {
        request* rq = list_first_entry(&local, request, done_link);
        list_del_init(&rq->done_link);
        rq->owner_queue->complete_fn(rq);
    }
}

// Appends to this CPU's list; the first entry raises the soft interrupt.
void queue_local_done(request* rq) {
    list_link* list = &this_cpu(blk_cpu_done);
    list_add_tail(&rq->done_link, list);
    if (list->next == &rq->done_link) raise_softirq_irqoff(BLOCK_SOFTIRQ);
}

void trigger_softirq(void* data) {
    unsigned long flags;
    local_irq_save(flags);
    queue_local_done(static_cast<request*>(data));
    local_irq_restore(flags);
}

int blk_cpu_notify(notifier*, unsigned long action, void* hcpu) {
    return blk_take_dead_cpu_list(action, hcpu, blk_cpu_done, BLOCK_SOFTIRQ);
}

constinit notifier blk_cpu_notifier = {.notifier_call = blk_cpu_notify};

int blk_softirq_init() {
    for (int cpu = 0; cpu < NR_CPUS; cpu++) INIT_LIST_HEAD(&per_cpu(blk_cpu_done, cpu));
    open_softirq(BLOCK_SOFTIRQ, blk_done_softirq);
    ignore_result(register_cpu_notifier(&blk_cpu_notifier));
    return 0;
}
subsys_initcall(blk_softirq_init);

}  // namespace

int blk_take_dead_cpu_list(unsigned long action, void* hcpu, per_cpu_var<list_link>& lists, unsigned softirq) {
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN)) {
        int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
        local_irq_disable();
        list_splice_tail_init(&per_cpu(lists, cpu), &this_cpu(lists));
        raise_softirq_irqoff(softirq);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

void __blk_complete_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    BUG_ON(!q->complete_fn);
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    int target = rq->submit_cpu;
    bool local = target == -1 || target == cpu ||
                 (!blk_queue_flag(q, QF_SAME_FORCE) && cpus_share_cache(cpu, target));
    if (!local && cpu_online(static_cast<unsigned>(target))) {
        rq->ipi_call.func = trigger_softirq;
        rq->ipi_call.info = rq;
        rq->ipi_call.flags = 0;
        ignore_result(smp_call_function_single_async(target, &rq->ipi_call));
    } else {
        queue_local_done(rq);
    }
    local_irq_restore(flags);
}

void blk_complete_request(request* rq) {
    // The time-out may have claimed it first.
    if (test_and_set_bit(0, &rq->atomic_bits)) return;
    __blk_complete_request(rq);
}
