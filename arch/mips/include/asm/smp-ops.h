// The platform's SMP operations.
#pragma once

#include <ulvek/cpumask.h>
#include <ulvek/types.h>

struct task_struct;

struct plat_smp_ops {
    void (*send_ipi_single)(int cpu, unsigned int action);
    void (*send_ipi_mask)(const cpumask* mask, unsigned int action);
    void (*init_secondary)();
    void (*smp_finish)();
    void (*boot_secondary)(int cpu, task_struct* idle);
    void (*smp_setup)();
    void (*prepare_cpus)(unsigned int max_cpus);
    int (*cpu_disable)();
    void (*cpu_die)(unsigned int cpu);
};

extern "C" {
extern const plat_smp_ops* mp_ops;
extern const plat_smp_ops bmips43xx_smp_ops;
extern int __cpu_logical_map[NR_CPUS];  // logical CPU -> thread number
extern int __cpu_number_map[NR_CPUS];   // thread number -> logical CPU
extern cpumask cpu_callin_map;

void register_smp_ops(const plat_smp_ops* ops);
// The board's exception-base hook for this core (run by trap_init).
void bmips_ebase_setup();
// The set-up step of the registered operations, run by the architecture
// set-up on the boot thread.
void plat_smp_setup();
int __cpu_up(unsigned int cpu, task_struct* idle);
int __cpu_disable();
void __cpu_die(unsigned int cpu);
void smp_cpus_done(unsigned int max_cpus);
__attribute__((noreturn)) void start_secondary();
void play_dead();
// Runs the queued cross-CPU calls from the call-function IPI.
void smp_call_function_interrupt();
int setup_profiling_timer(unsigned int multiplier);
}
