// The second hardware thread: the platform's SMP operations and the
// architecture's part of bringing a CPU up and taking it down.
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

extern "C" {
const plat_smp_ops* mp_ops;
int __cpu_logical_map[NR_CPUS];
int __cpu_number_map[NR_CPUS];
constinit cpumask cpu_callin_map;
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
    cpumask_set_cpu(0, &cpu_callin_map);
}

void smp_prepare_cpus(unsigned int max_cpus) {
    current_thread_info()->cpu = 0;
    if (mp_ops && mp_ops->prepare_cpus) mp_ops->prepare_cpus(max_cpus);
}

void smp_cpus_done(unsigned int) {}

void smp_send_reschedule(int cpu) {
    if (mp_ops && mp_ops->send_ipi_single) mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF);
}

int __cpu_up(unsigned int cpu, task_struct* idle) {
    if (!mp_ops || !mp_ops->boot_secondary) return -ENOSYS;
    mp_ops->boot_secondary(cpu, idle);
    // The new CPU calls in from start_secondary.
    while (!cpumask_test_cpu(cpu, &cpu_callin_map)) {
        smp_rmb();
        cpu_relax();
    }
    return 0;
}

int __cpu_disable() {
    if (!mp_ops || !mp_ops->cpu_disable) return -ENOSYS;
    return mp_ops->cpu_disable();
}

void __cpu_die(unsigned int cpu) {
    if (mp_ops && mp_ops->cpu_die) mp_ops->cpu_die(cpu);
}

void arch_cpu_idle_dead() {
    if (!cpumask_test_cpu(smp_processor_id(), &cpu_callin_map)) play_dead();
}
