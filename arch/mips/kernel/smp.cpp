// The second hardware thread: the platform's SMP operations and the boot
// CPU's part of bringing it up.
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <ulvek/cpumask.h>
#include <ulvek/kernel.h>
#include <ulvek/smp.h>

extern "C" {
const plat_smp_ops* mp_ops;
int __cpu_logical_map[NR_CPUS];
int __cpu_number_map[NR_CPUS];
}

void register_smp_ops(const plat_smp_ops* ops) {
    if (mp_ops) pr_warn("Overriding previously set SMP ops\n");
    mp_ops = ops;
}

void plat_smp_setup() {
    if (mp_ops && mp_ops->smp_setup) mp_ops->smp_setup();
}

void smp_prepare_boot_cpu() {
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
}

// Filled by the scheduler's SMP bring-up: the second thread stays parked until then.
void smp_prepare_cpus(unsigned int) {}
