// Read-copy-update grace periods and callbacks.
//
// Until the tick and the scheduler report quiescent states, a grace period
// is detected at the explicit points named in rcupdate.h: the caller must
// itself be outside any read-side section, and every other online CPU is
// waited for until it has left the read-side section it was in when the
// grace period began (its exit count moves) or is seen outside one.
#include <ulvek/bug.h>
#include <ulvek/irq.h>
#include <ulvek/rcupdate.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>

unsigned int rcu_read_nesting[NR_CPUS];
unsigned int rcu_read_exits[NR_CPUS];

namespace {

// guards: queue_head, queue_tail, queued
DEFINE_SPINLOCK(callback_lock);
constinit rcu_callback* queue_head;
constinit rcu_callback** queue_tail = &queue_head;
constinit unsigned long queued;

// Waits until every other online CPU has passed a quiescent state.
void wait_for_readers() {
    unsigned self = smp_processor_id();
    unsigned exits[NR_CPUS];
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) exits[cpu] = read_once(rcu_read_exits[cpu]);
    smp_mb();
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == self || !cpumask_test_cpu(cpu, cpu_online_mask)) continue;
        while (read_once(rcu_read_nesting[cpu]) != 0 && read_once(rcu_read_exits[cpu]) == exits[cpu]) {
        }
    }
    smp_mb();
}

// One grace period over everything queued so far; true if anything ran.
bool run_one_batch() {
    unsigned long flags;
    spin_lock_irqsave(&callback_lock, flags);
    rcu_callback* list = queue_head;
    queue_head = nullptr;
    queue_tail = &queue_head;
    spin_unlock_irqrestore(&callback_lock, flags);
    if (!list) return false;

    wait_for_readers();
    unsigned long n = 0;
    while (list) {
        rcu_callback* next = list->next;
        list->func(list);
        list = next;
        n++;
    }
    spin_lock_irqsave(&callback_lock, flags);
    queued -= n;
    spin_unlock_irqrestore(&callback_lock, flags);
    return true;
}

bool at_quiescent_point() {
    return !WARN_ON_ONCE(rcu_read_nesting[smp_processor_id()] != 0);
}

}  // namespace

void call_rcu_sched(rcu_callback* head, void (*func)(rcu_callback*)) {
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&callback_lock, flags);
    *queue_tail = head;
    queue_tail = &head->next;
    queued++;
    spin_unlock_irqrestore(&callback_lock, flags);
}

// This kernel does not pre-empt readers, so both flavours share one queue.
void call_rcu(rcu_callback* head, void (*func)(rcu_callback*)) { call_rcu_sched(head, func); }

// Waits for readers only: queued callbacks run at the drain points, never
// under the locks a synchronize_sched caller may hold.
void synchronize_sched() {
    if (!at_quiescent_point()) return;
    wait_for_readers();
}

void synchronize_rcu() { synchronize_sched(); }

// Runs every callback queued before the call, and those they queue.
void rcu_barrier_sched() {
    if (!at_quiescent_point()) return;
    while (run_one_batch()) {
    }
}

void rcu_barrier() { rcu_barrier_sched(); }

unsigned long rcu_pending_callbacks() { return read_once(queued); }

void rcu_init() {}
void rcu_scheduler_starting() {}
