// The second hardware thread: the platform's SMP operations and the
// architecture's part of bringing a CPU up and taking it down.
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/smp-ops.h>
#include <asm/time.h>
#include <asm/topology.h>
#include <asm/traps.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

extern "C" {
const plat_smp_ops* mp_ops;
int __cpu_logical_map[NR_CPUS];
int __cpu_number_map[NR_CPUS];
constinit cpumask cpu_callin_map;
constinit cpumask cpu_coherent_mask;
constinit int smp_num_siblings = 1;
}
DEFINE_PER_CPU(cpumask, cpu_sibling_map);
DEFINE_PER_CPU(cpumask, cpu_core_map);

namespace {
// A starting CPU calls in through this. The CPU that started it sleeps
// meanwhile instead of polling: the two CPUs are threads of one pipeline,
// and a spinning sibling would halve the loop rate the new CPU measures
// for its delays (all its udelays would then run half as long as asked).
DECLARE_COMPLETION(cpu_running);

// One sibling per core, one core per package on this processor: each CPU
// is its own sibling, and the CPUs of the package form its core map.
constinit cpumask cpu_sibling_setup_map, cpu_core_setup_map;

void set_cpu_sibling_map(unsigned cpu) {
    cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
    cpumask_clear(&per_cpu(cpu_sibling_map, cpu));
    cpumask_set_cpu(cpu, &per_cpu(cpu_sibling_map, cpu));
}

void set_cpu_core_map(unsigned cpu) {
    cpumask_set_cpu(cpu, &cpu_core_setup_map);
    unsigned other;
    for_each_cpu(other, &cpu_core_setup_map) {
        cpumask_set_cpu(other, &per_cpu(cpu_core_map, cpu));
        cpumask_set_cpu(cpu, &per_cpu(cpu_core_map, other));
    }
}

void stop_this_cpu(void*) {
    set_cpu_online(smp_processor_id(), false);
    local_irq_disable();
    for (;;)
        if (cpu_wait) cpu_wait();
}
}  // namespace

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
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) cpu_context(cpu, &init_mm) = 0;
    set_thread_cpu(current_thread_info(), 0);
    if (mp_ops && mp_ops->prepare_cpus) mp_ops->prepare_cpus(max_cpus);
    set_cpu_sibling_map(0);
    set_cpu_core_map(0);
    cpumask_copy(&cpu_coherent_mask, cpu_possible_mask);
}

void smp_cpus_done(unsigned int) {}

int setup_profiling_timer(unsigned int) { return 0; }

void smp_send_reschedule(int cpu) {
    if (mp_ops && mp_ops->send_ipi_single) mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF);
}

// irq_work_queue_on's kick: the call interrupt, whose handler runs the
// target's irq_work too.
extern "C" void arch_send_call_function_single_ipi(int cpu) {
    if (mp_ops && mp_ops->send_ipi_single) mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION);
}

// Once is enough: a CPU never returns from the first request, so a second
// one (a panic's restart stops the CPUs again) would wait for ever for the
// call entry the first still holds, or warn of interrupts being off.
void smp_send_stop() {
    static bool sent;
    if (__atomic_exchange_n(&sent, true, __ATOMIC_SEQ_CST)) return;
    smp_call_function(stop_this_cpu, nullptr, 0);
}

// The call interrupt also carries irq_work queued for this CPU from the
// other one (run with the call queue), which would otherwise wait for this
// CPU's next tick.
void smp_call_function_interrupt() {
    irq_enter();
    generic_smp_call_function_single_interrupt();
    irq_exit();
}

// The first C code of a started CPU, on its idle task's stack.
void start_secondary() {
    cpu_probe();
    per_cpu_trap_init(false);
    r4k_clockevent_init();
    mp_ops->init_secondary();
    cpu_report();
    calibrate_delay();
    set_cpu_delay_loops(loops_per_jiffy);  // its own BogoMIPS in /proc/cpuinfo

    unsigned cpu = smp_processor_id();
    cpumask_set_cpu(cpu, &cpu_coherent_mask);
    notify_cpu_starting(cpu);
    set_cpu_online(cpu, true);
    set_cpu_sibling_map(cpu);
    set_cpu_core_map(cpu);
    cpumask_set_cpu(cpu, &cpu_callin_map);
    complete(&cpu_running);
    WARN_ON_ONCE(!irqs_disabled());
    mp_ops->smp_finish();
    cpu_startup_entry(0);
}

int __cpu_up(unsigned int cpu, task_struct* idle) {
    if (!mp_ops || !mp_ops->boot_secondary) return -ENOSYS;
    mp_ops->boot_secondary(cpu, idle);
    // The new CPU calls in from start_secondary; there is no time limit.
    wait_for_completion(&cpu_running);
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
