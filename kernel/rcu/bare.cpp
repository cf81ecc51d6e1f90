// RCU on a bare CPU: thread processor 1 running a test job, with no task,
// no tick and no scheduler. It may neither sleep nor run soft interrupts,
// so its callbacks wait on a private queue that its own barriers run, and
// its waits watch the other CPUs' read-side section counters. When the job
// ends its leftover callbacks move to a CPU that runs callbacks.
//
// While a bare CPU is online, waits on the other CPU take the same road:
// the caller is outside any reader (it may sleep), no other task of its CPU
// is running, and the bare CPU's readers are marked, so once the counters
// show every marked section left, a grace period has passed. The tick-paced
// machinery would make each wait of the bare CPU's test jobs take jiffies.
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <ulvek/bug.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>

#include "tree.h"

namespace rcu {
namespace {

struct bare_queue {
    rcu_callback* head;
    rcu_callback** tail;
    long count;
};
// Touched only by its own CPU, or by the CPU that stops the job.
constinit bare_queue bare_q[NR_CPUS];

bare_queue* queue_of(unsigned cpu) {
    bare_queue* q = &bare_q[cpu];
    if (!q->tail) q->tail = &q->head;
    return q;
}

// Waits until every other online CPU is outside the read-side section it
// was in, or has left it.
void wait_for_readers() {
    unsigned self = smp_processor_id();
    unsigned exits[NR_CPUS];
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) exits[cpu] = read_once(rcu_readers[cpu].exits);
    smp_mb();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == self || !cpu_online(cpu)) continue;
        while (read_once(rcu_readers[cpu].nesting) != 0 && read_once(rcu_readers[cpu].exits) == exits[cpu]) cpu_relax();
    }
    smp_mb();
}

void invoke(rcu_callback* cb) {
    auto fn = reinterpret_cast<unsigned long>(cb->func);
    if (fn < LAZY_OFFSET_LIMIT)
        kfree(reinterpret_cast<char*>(cb) - fn);
    else
        cb->func(cb);
}

}  // namespace

bool on_bare_cpu() { return rdp_of(&sched_flavor, smp_processor_id())->bare; }

void bare_queue_callback(rcu_callback* head) {
    bare_queue* q = queue_of(smp_processor_id());
    *q->tail = head;
    q->tail = &head->next;
    q->count++;
}

long bare_queued() {
    long n = 0;
    for (auto& q : bare_q) n += read_once(q.count);
    return n;
}

void bare_synchronize() { wait_for_readers(); }

// Runs every callback queued here before the call, and those they queue.
void bare_barrier() {
    bare_queue* q = queue_of(smp_processor_id());
    while (rcu_callback* list = q->head) {
        q->head = nullptr;
        q->tail = &q->head;
        wait_for_readers();
        while (list) {
            rcu_callback* next = list->next;
            invoke(list);
            list = next;
            q->count--;
        }
    }
}

bool any_bare_cpu() {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu) && rdp_of(&sched_flavor, cpu)->bare) return true;
    return false;
}

// A barrier on a CPU that runs callbacks, while a bare CPU is online: every
// callback of this CPU (and the orphans) runs after one such grace period.
void bare_barrier_here(rcu_flavor* f) {
    for (;;) {
        unsigned long flags;
        local_irq_save(flags);
        if (have_orphans(f)) adopt_orphans(f);
        rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
        rcu_callback* list = rdp->cb_tail[SEG_NEXT] ? rdp->cb_head : nullptr;
        long count = 0, lazy = 0;
        for (rcu_callback* cb = list; cb; cb = cb->next) {
            count++;
            lazy += reinterpret_cast<unsigned long>(cb->func) < LAZY_OFFSET_LIMIT;
        }
        if (list) {
            rdp->cb_head = nullptr;
            for (auto& tail : rdp->cb_tail) tail = &rdp->cb_head;
        }
        local_irq_restore(flags);
        if (!list) return;
        wait_for_readers();
        local_bh_disable();
        while (list) {
            rcu_callback* next = list->next;
            invoke(list);
            list = next;
        }
        local_bh_enable();
        local_irq_save(flags);
        smp_mb();
        rdp->cb_count -= count;
        rdp->lazy_count -= lazy;
        local_irq_restore(flags);
    }
}

// The job is over (its CPU in reset): an online CPU adopts what is left.
void bare_hand_over(unsigned cpu) {
    bare_queue* q = queue_of(cpu);
    if (!q->head) return;
    rcu_flavor* f = &sched_flavor;
    unsigned long flags;
    spin_lock_irqsave(&f->adopt_lock, flags);
    *f->orphans_waiting.tail = q->head;
    f->orphans_waiting.tail = q->tail;
    f->orphan_count += q->count;
    for (rcu_callback* cb = q->head; cb; cb = cb->next)
        if (reinterpret_cast<unsigned long>(cb->func) < LAZY_OFFSET_LIMIT) f->orphan_lazy_count++;
    spin_unlock_irqrestore(&f->adopt_lock, flags);
    q->head = nullptr;
    q->tail = &q->head;
    q->count = 0;
}

}  // namespace rcu
