// Waiting for RCU: synchronous grace periods, the expedited wait that sends
// busy CPUs through the scheduler, barriers over queued callbacks, and the
// power-management switch that expedites waits during suspend.
#include <ulvek/export.h>
#include <asm/delay.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/moduleparam.h>
#include <ulvek/notifier.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/stop_machine.h>

#include "tree.h"

constinit int rcu_expedited = 0;
module_param_prefixed(rcupdate, rcu_expedited, rcu_expedited, int, 0);

namespace rcu {
namespace {

struct rcu_wait_record {
    rcu_callback head;
    completion done;
};

void wakeme_after_rcu(rcu_callback* head) { complete(&container_of(head, rcu_wait_record, head)->done); }

constexpr int EXPEDITED_RETRIES = 10;
constexpr u32 EXPEDITED_WRAP_GUARD = 0x1FFFFFFF;

inline bool ticket_after_eq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

// Runs on each busy CPU through its stopper: getting there was the point.
int exp_stop_fn(void*) {
    smp_mb();
    return 0;
}

void rcu_barrier_callback(rcu_callback* cb) {
    rcu_cpu_data* rdp = container_of(cb, rcu_cpu_data, barrier_cb);
    rcu_flavor* f = rdp->flavor;
    if (atomic_dec_and_test(&f->barrier_pending)) complete(&f->barrier_done_event);
}

void rcu_barrier_func(void* arg) {
    auto* f = static_cast<rcu_flavor*>(arg);
    rcu_cpu_data* rdp = rdp_of(f, smp_processor_id());
    atomic_inc(&f->barrier_pending);
    f->queue_fn(&rdp->barrier_cb, rcu_barrier_callback);
}

void _rcu_barrier(rcu_flavor* f) {
    if (on_bare_cpu()) {
        bare_barrier();
        return;
    }
    if (any_bare_cpu()) {
        bare_barrier_here(f);
        return;
    }
    u32 snap = read_once(f->barrier_seq);
    mutex_lock(&f->barrier_gate);
    smp_mb();
    if (gp_after_eq(read_once(f->barrier_seq), (snap + 3) & ~1u)) {
        smp_mb();
        mutex_unlock(&f->barrier_gate);
        return;
    }
    write_once(f->barrier_seq, f->barrier_seq + 1);
    WARN_ON_ONCE(!(f->barrier_seq & 1));
    smp_mb();
    reinit_completion(&f->barrier_done_event);
    atomic_set(&f->barrier_pending, 1);

    get_online_cpus();
    // Callbacks queued where no CPU runs them wait in the orphanage.
    unsigned long flags;
    local_irq_save(flags);
    if (have_orphans(f)) adopt_orphans(f);
    local_irq_restore(flags);
    unsigned cpu;
    for_each_online_cpu(cpu) {
        rcu_cpu_data* rdp = rdp_of(f, cpu);
        if (rdp->bare || !read_once(rdp->cb_count)) continue;
        ignore_result(smp_call_function_single(static_cast<int>(cpu), rcu_barrier_func, f, 1));
    }
    put_online_cpus();

    if (atomic_dec_and_test(&f->barrier_pending)) complete(&f->barrier_done_event);
    smp_mb();
    write_once(f->barrier_seq, f->barrier_seq + 1);
    WARN_ON_ONCE(f->barrier_seq & 1);
    smp_mb();
    wait_for_completion(&f->barrier_done_event);
    mutex_unlock(&f->barrier_gate);
}

}  // namespace
}  // namespace rcu

int rcu_pm_notify(notifier*, unsigned long action, void*) {
    enum : unsigned long { HIBERNATION_PREPARE = 1, POST_HIBERNATION = 2, SUSPEND_PREPARE = 3, POST_SUSPEND = 4 };
    switch (action) {
    case HIBERNATION_PREPARE:
    case SUSPEND_PREPARE:
        if (nr_cpu_ids <= 256) rcu_expedited = 1;
        break;
    case POST_HIBERNATION:
    case POST_SUSPEND:
        rcu_expedited = 0;
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

using namespace rcu;

void wait_rcu_gp(void (*queue_fn)(rcu_callback*, void (*)(rcu_callback*))) {
    rcu_wait_record r;
    init_completion(&r.done);
    queue_fn(&r.head, wakeme_after_rcu);
    wait_for_completion(&r.done);
}
EXPORT_SYMBOL(wait_rcu_gp);

void synchronize_sched() {
    if (any_bare_cpu()) return bare_synchronize();
    if (num_online_cpus() <= 1) return;
    if (read_once(rcu_expedited))
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}
EXPORT_SYMBOL(synchronize_sched);

void synchronize_rcu() { synchronize_sched(); }

void synchronize_rcu_bh() {
    if (any_bare_cpu()) return bare_synchronize();
    if (num_online_cpus() <= 1) return;
    if (read_once(rcu_expedited))
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_bh);
}
EXPORT_SYMBOL(synchronize_rcu_bh);

void synchronize_sched_expedited() {
    if (any_bare_cpu()) return bare_synchronize();
    rcu_flavor* f = &sched_flavor;
    if (ticket_after_eq(static_cast<u32>(atomic_read(&f->exp_tickets)),
                        static_cast<u32>(atomic_read(&f->exp_served)) + EXPEDITED_WRAP_GUARD)) {
        synchronize_sched();
        return;
    }
    u32 firstsnap = static_cast<u32>(atomic_inc_return(&f->exp_tickets));
    u32 snap = firstsnap;
    // A hot-plug operation in progress would hold this wait up: a normal
    // grace period serves as well.
    if (!try_get_online_cpus()) {
        wait_rcu_gp(call_rcu_sched);
        return;
    }
    unsigned self = smp_processor_id();
    WARN_ON_ONCE(!cpu_online(self));
    cpumask busy;
    cpumask_clear(&busy);
    unsigned cpu;
    for_each_online_cpu(cpu)
        if (cpu != self && !cpu_is_idle(cpu)) cpumask_set_cpu(cpu, &busy);
    if (!cpumask_empty(&busy)) {
        int retries = 0;
        while (try_stop_cpus(&busy, exp_stop_fn, nullptr) == -EAGAIN) {
            put_online_cpus();
            if (ticket_after_eq(static_cast<u32>(atomic_read(&f->exp_served)), firstsnap)) return;
            if (retries < EXPEDITED_RETRIES) {
                retries++;
                udelay(static_cast<unsigned long>(retries) * num_online_cpus());
            } else {
                wait_rcu_gp(call_rcu_sched);
                return;
            }
            if (ticket_after_eq(static_cast<u32>(atomic_read(&f->exp_served)), firstsnap)) return;
            if (!try_get_online_cpus()) {
                wait_rcu_gp(call_rcu_sched);
                return;
            }
            snap = static_cast<u32>(atomic_read(&f->exp_tickets));
            smp_mb();
        }
    }
    // Publish: exp_served only moves forward.
    for (;;) {
        int s = atomic_read(&f->exp_served);
        if (ticket_after_eq(static_cast<u32>(s), snap)) break;
        if (atomic_cmpxchg(&f->exp_served, s, static_cast<int>(snap)) == s) break;
    }
    put_online_cpus();
}
EXPORT_SYMBOL(synchronize_sched_expedited);

void synchronize_rcu_expedited() { synchronize_sched_expedited(); }
EXPORT_SYMBOL(synchronize_rcu_expedited);

void cond_synchronize_rcu(unsigned long old) {
    u32 completed = read_once(sched_flavor.gp_completed);
    smp_mb();
    if (gp_after(completed, static_cast<u32>(old))) return;
    synchronize_sched();
}
EXPORT_SYMBOL(cond_synchronize_rcu);

void rcu_barrier_sched() { _rcu_barrier(&sched_flavor); }
EXPORT_SYMBOL(rcu_barrier_sched);
void rcu_barrier() { _rcu_barrier(&sched_flavor); }
EXPORT_SYMBOL(rcu_barrier);
void rcu_barrier_bh() { _rcu_barrier(&bh_flavor); }
EXPORT_SYMBOL(rcu_barrier_bh);
