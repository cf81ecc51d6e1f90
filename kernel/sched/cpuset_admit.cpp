// What CPU sets ask of the scheduler before they change: whether a task may
// be confined to a set of CPUs, and whether a set's CPUs may shrink, given
// the deadline bandwidth admitted on them.
#include <ulvek/errno.h>
#include <ulvek/sched.h>

#include "sched.h"

namespace {

bool dl_fits(dl_bw* b, u64 cpus, u64 new_bw) {
    return b->bw == RUNTIME_INF || b->bw * cpus >= b->total_bw + new_bw;
}

}  // namespace

int task_can_attach(task_struct* p, const cpumask* cs_cpus_allowed) {
    if (p->flags & PF_NO_SETAFFINITY) return -EINVAL;
    // A move within the root domain it was admitted in keeps its admission;
    // only one that leaves it must be taken by the domain it goes to.
    if (p->policy != SCHED_DEADLINE || cpumask_intersects(&task_rq(p)->rd->span, cs_cpus_allowed)) return 0;
    cpumask dest;
    cpumask_and(&dest, cpu_active_mask, cs_cpus_allowed);
    if (cpumask_empty(&dest)) return -EBUSY;
    root_domain* rd = cpu_rq(cpumask_first(&dest))->rd;
    dl_bw* b = &rd->dl_bw;
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    bool fits = dl_fits(b, dl_bw_cpus(rd), p->dl.dl_bw);
    if (fits) b->total_bw += p->dl.dl_bw;
    spin_unlock_irqrestore(&b->lock, flags);
    return fits ? 0 : -EBUSY;
}

int cpuset_cpumask_can_shrink(const cpumask* cur, const cpumask* trial) {
    if (cpumask_empty(cur)) return 1;
    root_domain* rd = cpu_rq(cpumask_first(cur))->rd;
    dl_bw* b = &rd->dl_bw;
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    int ret = b->bw == RUNTIME_INF || b->bw * cpumask_weight(trial) >= b->total_bw;
    spin_unlock_irqrestore(&b->lock, flags);
    return ret;
}

// One level of domains: the two thread processors share everything.
int sched_domain_level_max = 1;
