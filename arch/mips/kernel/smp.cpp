// The second hardware thread.
#include <asm/setup.h>
#include <ulvek/cpumask.h>
#include <ulvek/start.h>

void smp_prepare_boot_cpu() {
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
}

void smp_prepare_cpus(unsigned int) {}
