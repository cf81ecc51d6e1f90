// CPU sets.
#include <ulvek/cpuset.h>
#include <ulvek/sched.h>

// Filled by CPU sets, on top of control groups.
void cpuset_init() {}
void cpuset_init_smp() {}

// Without CPU sets of their own, the domain sets follow the active CPUs:
// one set of those that are not isolated.
void cpuset_update_active_cpus(bool) {
    cpumask* doms = alloc_sched_domains(1);
    if (doms) sched_non_isolated_active(doms);
    partition_sched_domains(1, doms, nullptr);
}
