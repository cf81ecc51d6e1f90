// The CPU priority map: for each level (what the most urgent queued thing
// on a CPU is), the CPUs filed there. Searched without any lock.
#pragma once

#include <ulvek/cpumask.h>
#include <asm/atomic.h>

struct task_struct;

constexpr int CPUPRI_NR_LEVELS = 102;
constexpr int CPUPRI_INVALID = -1;  // the CPU is not filed
constexpr int CPUPRI_IDLE = 0;
constexpr int CPUPRI_NORMAL = 1;

struct cpupri_level {
    atomic_t count;
    cpumask mask;
};

struct cpupri {
    cpupri_level levels[CPUPRI_NR_LEVELS];
    int cpu_level[NR_CPUS];  // the level each CPU is filed under
};

int cpupri_init(cpupri* map);
void cpupri_set(cpupri* map, int cpu, int prio);
// 1 when a CPU the task allows runs something less urgent; lowest_mask
// (when given) then holds the allowed CPUs of the lowest such level.
int cpupri_find(cpupri* map, task_struct* p, cpumask* lowest_mask);
