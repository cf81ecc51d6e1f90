// Sets of CPUs (this box has two).
#pragma once

#include <ulvek/types.h>

#define NR_CPUS 2

struct cpumask {
    unsigned long bits[1];
};

extern "C" {
extern const cpumask* const cpu_possible_mask;
extern const cpumask* const cpu_online_mask;
extern const cpumask* const cpu_present_mask;
extern const cpumask* const cpu_active_mask;
extern unsigned int nr_cpu_ids;

void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void setup_nr_cpu_ids();
}

static inline bool cpumask_test_cpu(unsigned int cpu, const cpumask* m) {
    return (m->bits[0] >> cpu) & 1;
}
static inline void cpumask_clear(cpumask* m) { m->bits[0] = 0; }
