// The deadline heap of CPUs: a max-heap of the CPUs that have deadline
// tasks, keyed by their earliest deadline, so the root is the CPU a new
// task can most easily preempt; CPUs without deadline tasks sit in a free
// set.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/spinlock.h>

struct task_struct;

struct cpudl_item {
    u64 deadline;
    int cpu;
    int index;  // of the element numbered by CPU: its heap slot, -1 = not in the heap
};

struct cpudl {
    spinlock lock;  // guards: size and the heap; taken with interrupts saved
    int size;
    cpumask free_set;  // changed by atomic bit operations
    cpudl_item elements[NR_CPUS];
};

int cpudl_init(cpudl* heap);
void cpudl_set(cpudl* heap, int cpu, u64 deadline, int valid);
int cpudl_find(cpudl* heap, task_struct* p, cpumask* later_mask);
void cpudl_set_freecpu(cpudl* heap, int cpu);
void cpudl_clear_freecpu(cpudl* heap, int cpu);
