// The CPU priority map.
//
// A CPU is published under its new level before it is withdrawn from the
// old one, so a concurrent search sees it under at least one of them.
#include "sched.h"

#include <ulvek/bug.h>

namespace {

int level_of(int prio) {
    if (prio == CPUPRI_INVALID) return CPUPRI_INVALID;
    if (prio == MAX_PRIO) return CPUPRI_IDLE;
    if (prio >= MAX_RT_PRIO) return CPUPRI_NORMAL;
    return MAX_RT_PRIO + 1 - prio;
}

}  // namespace

int cpupri_init(cpupri* map) {
    for (auto& l : map->levels) {
        atomic_set(&l.count, 0);
        cpumask_clear(&l.mask);
    }
    for (auto& c : map->cpu_level) c = CPUPRI_INVALID;
    return 0;
}

void cpupri_set(cpupri* map, int cpu, int prio) {
    int level = level_of(prio);
    int old = map->cpu_level[cpu];
    BUG_ON(level >= CPUPRI_NR_LEVELS);
    if (level == old) return;
    if (level != CPUPRI_INVALID) {
        cpumask_set_cpu(cpu, &map->levels[level].mask);
        smp_mb();
        atomic_inc(&map->levels[level].count);
    }
    if (old != CPUPRI_INVALID) {
        if (level != CPUPRI_INVALID) smp_mb();
        atomic_dec(&map->levels[old].count);
        smp_mb();
        cpumask_clear_cpu(cpu, &map->levels[old].mask);
    }
    map->cpu_level[cpu] = level;
}

int cpupri_find(cpupri* map, task_struct* p, cpumask* lowest_mask) {
    int task_level = level_of(p->prio);
    BUG_ON(task_level >= CPUPRI_NR_LEVELS);
    for (int idx = 0; idx < task_level; idx++) {
        cpupri_level* l = &map->levels[idx];
        int count = atomic_read(&l->count);
        smp_rmb();
        if (!count) continue;
        if (!cpumask_intersects(tsk_cpus_allowed(p), &l->mask)) continue;
        if (lowest_mask) {
            cpumask_and(lowest_mask, tsk_cpus_allowed(p), &l->mask);
            if (cpumask_empty(lowest_mask)) continue;
        }
        return 1;
    }
    return 0;
}
