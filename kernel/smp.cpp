// Cross-CPU calls and bringing CPUs up.
#include <ulvek/cpumask.h>
#include <ulvek/irq.h>
#include <ulvek/smp.h>

unsigned int nr_cpu_ids = NR_CPUS;

// nr_cpu_ids = highest possible CPU + 1.
void setup_nr_cpu_ids() { nr_cpu_ids = find_last_bit(cpu_possible_mask->bits, NR_CPUS) + 1; }

void call_function_init() {}
// Filled by the scheduler's SMP bring-up: starts the second hardware thread.
void smp_init() {}
