// Out-of-line CPU mask searches.
#include <ulvek/compiler.h>
#include <asm/bitops.h>
#include <ulvek/cpumask.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>

void cpumask_set_cpu(unsigned int cpu, cpumask* m) { set_bit(cpu, m->bits); }
void cpumask_clear_cpu(unsigned int cpu, cpumask* m) { clear_bit(cpu, m->bits); }
bool cpumask_test_and_set_cpu(unsigned int cpu, cpumask* m) { return test_and_set_bit(cpu, m->bits); }
bool cpumask_test_and_clear_cpu(unsigned int cpu, cpumask* m) { return test_and_clear_bit(cpu, m->bits); }

int __first_cpu(const cpumask* srcp) { return min(NR_CPUS, static_cast<int>(find_first_bit(srcp->bits, NR_CPUS))); }
EXPORT_SYMBOL(__first_cpu);

int __next_cpu(int n, const cpumask* srcp) {
    return min(NR_CPUS, static_cast<int>(find_next_bit(srcp->bits, NR_CPUS, n + 1)));
}
EXPORT_SYMBOL(__next_cpu);

int cpumask_next_and(int n, const cpumask* a, const cpumask* b) {
    return static_cast<int>(__cpumask_next_in(a->bits[0] & b->bits[0], n));
}
EXPORT_SYMBOL(cpumask_next_and);

int cpumask_any_but(const cpumask* mask, unsigned int cpu) {
    unsigned i;
    for_each_cpu(i, mask)
        if (i != cpu) break;
    return i;
}

// This system has one memory node holding every CPU, so the node's CPUs are
// simply the online ones and none lie outside it.
int cpumask_set_cpu_local_first(int i, int, cpumask* dstp) {
    unsigned online = num_online_cpus();
    if (!online) return -EAGAIN;
    i %= online;
    unsigned cpu;
    for_each_cpu(cpu, cpu_online_mask) {
        if (i-- == 0) {
            cpumask_set_cpu(cpu, dstp);
            return 0;
        }
    }
    return -EAGAIN;
}
EXPORT_SYMBOL(cpumask_set_cpu_local_first);
