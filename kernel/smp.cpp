// Cross-CPU function calls and bringing the secondary CPUs up at boot.
//
// Each CPU owns a lock-free queue of calls; a caller pushes an entry and,
// when the queue was empty, sends the call-function interrupt. The target
// runs the queue from its interrupt handler with interrupts off.
#include <asm/irqflags.h>
#include <asm/smp-ops.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/irq.h>
#include <ulvek/kernel.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>

unsigned int nr_cpu_ids = NR_CPUS;
constinit unsigned int setup_max_cpus = NR_CPUS;

namespace {

DEFINE_PER_CPU(lockless_list_head, call_single_queue);
DEFINE_PER_CPU(smp_call_entry, csd_data);
// This CPU's entries for calls to several CPUs, one per target.
struct call_function_data {
    smp_call_entry entries[NR_CPUS];
    cpumask targets;
};
DEFINE_PER_CPU(call_function_data, cfd_data);

void csd_lock_wait(smp_call_entry* e) {
    while (read_once(e->flags) & SMP_CALL_LOCKED) cpu_relax();
}

void csd_lock(smp_call_entry* e) {
    csd_lock_wait(e);
    e->flags |= SMP_CALL_LOCKED;
    smp_mb();
}

void csd_unlock(smp_call_entry* e) {
    WARN_ON_AT((e->flags & SMP_CALL_WAITED) && !(e->flags & SMP_CALL_LOCKED), "kernel/smp", 129);
    smp_mb();
    write_once(e->flags, static_cast<u16>(e->flags & ~(SMP_CALL_LOCKED | SMP_CALL_WAITED)));
}

void send_call_ipi(int cpu) {
    if (mp_ops && mp_ops->send_ipi_single) mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION);
}

int generic_exec_single(int cpu, smp_call_entry* e, smp_call_func_t func, void* info, int wait) {
    if (cpu == static_cast<int>(smp_processor_id())) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    if (static_cast<unsigned>(cpu) >= nr_cpu_ids || !cpu_online(cpu)) return -ENXIO;
    smp_call_entry on_stack = {};
    if (!e) e = wait ? &on_stack : &this_cpu(csd_data);
    csd_lock(e);
    e->func = func;
    e->info = info;
    if (wait) e->flags |= SMP_CALL_WAITED;
    if (llist_add(&e->link, &per_cpu(call_single_queue, cpu))) send_call_ipi(cpu);
    if (wait) csd_lock_wait(e);
    return 0;
}

void flush_smp_call_function_queue(bool warn_cpu_offline) {
    WARN_ON_AT(!irqs_disabled(), "kernel/smp", 231);
    lockless_list_node* entry = llist_del_all(&this_cpu(call_single_queue));
    entry = llist_reverse_order(entry);
    if (warn_cpu_offline && entry && !cpu_online(smp_processor_id())) {
        WARN_ONCE_AT(1, "kernel/smp", 241, "IPI on offline CPU %d\n", smp_processor_id());
        for (lockless_list_node* n = entry; n; n = n->next)
            pr_warn("IPI callback %pS sent to offline CPU\n",
                    reinterpret_cast<void*>(container_of(n, smp_call_entry, link)->func));
    }
    while (entry) {
        lockless_list_node* next = entry->next;
        smp_call_entry* e = container_of(entry, smp_call_entry, link);
        e->func(e->info);
        csd_unlock(e);
        entry = next;
    }
    // Interrupt-context work queued from the other CPU rides the same
    // interrupt; a CPU going down runs it here too, so none is stranded.
    irq_work_run();
}

// Waiting with interrupts off can deadlock against a CPU that waits for
// this one; an oops, a panic and early boot may do it all the same.
// Each caller warns once, under its own line.
template <int Line>
void warn_if_irqs_off() {
    WARN_ON_ONCE_AT(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress &&
                        !early_boot_irqs_disabled,
                    "kernel/smp", Line);
}

}  // namespace

// nr_cpu_ids = highest possible CPU + 1.
void setup_nr_cpu_ids() { nr_cpu_ids = find_last_bit(cpu_possible_mask->bits, NR_CPUS) + 1; }

namespace {
// A CPU going down runs what was queued to it, so no call is lost.
int hotplug_cfd(notifier*, unsigned long action, void*) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING) flush_smp_call_function_queue(false);
    return NOTIFY_OK;
}
constinit notifier hotplug_cfd_notifier = {hotplug_cfd, nullptr, 0};
}  // namespace

void call_function_init() {
    unsigned cpu;
    for_each_possible_cpu(cpu) init_llist_head(&per_cpu(call_single_queue, cpu));
    register_cpu_notifier(&hotplug_cfd_notifier);
}

void generic_smp_call_function_single_interrupt() { flush_smp_call_function_queue(true); }


int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait) {
    if (wait) warn_if_irqs_off<292>();
    return generic_exec_single(cpu, nullptr, func, info, wait);
}

int smp_call_function_single_async(int cpu, smp_call_entry* entry) {
    return generic_exec_single(cpu, entry, entry->func, entry->info, 0);
}

int smp_call_function_any(const cpumask* mask, smp_call_func_t func, void* info, int wait) {
    unsigned cpu = smp_processor_id();
    if (!cpumask_test_cpu(cpu, mask)) {
        cpumask online;
        cpumask_and(&online, mask, cpu_online_mask);
        cpu = cpumask_first(&online);
        if (cpu >= nr_cpu_ids) return -ENXIO;
    }
    return smp_call_function_single(cpu, func, info, wait);
}

void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait) {
    unsigned this_cpu = smp_processor_id();
    cpumask targets;
    cpumask_and(&targets, mask, cpu_online_mask);
    cpumask_clear_cpu(this_cpu, &targets);
    unsigned first = cpumask_first(&targets);
    // No other CPU to wait for, no deadlock: the restart after a panic
    // calls here with interrupts off once the others are stopped.
    if (first >= nr_cpu_ids) return;
    warn_if_irqs_off<400>();
    if (cpumask_next(first, &targets) >= nr_cpu_ids) {
        smp_call_function_single(first, func, info, wait);
        return;
    }
    call_function_data& cfd = this_cpu(cfd_data);
    cpumask_copy(&cfd.targets, &targets);
    unsigned cpu;
    for_each_cpu(cpu, &cfd.targets) {
        smp_call_entry* e = &cfd.entries[cpu];
        csd_lock(e);
        e->func = func;
        e->info = info;
        if (wait) e->flags |= SMP_CALL_WAITED;
        llist_add(&e->link, &per_cpu(call_single_queue, cpu));
    }
    if (mp_ops && mp_ops->send_ipi_mask) mp_ops->send_ipi_mask(&cfd.targets, SMP_CALL_FUNCTION);
    if (wait) for_each_cpu(cpu, &cfd.targets) csd_lock_wait(&cfd.entries[cpu]);
}

int smp_call_function(smp_call_func_t func, void* info, int wait) {
    smp_call_function_many(cpu_online_mask, func, info, wait);
    return 0;
}

int on_each_cpu(smp_call_func_t func, void* info, int wait) {
    smp_call_function(func, info, wait);
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
}

void on_each_cpu_mask(const cpumask* mask, smp_call_func_t func, void* info, bool wait) {
    smp_call_function_many(mask, func, info, wait);
    if (cpumask_test_cpu(smp_processor_id(), mask)) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }
}

// The mask lives on the stack (two CPUs), so gfp has nothing to allocate.
void on_each_cpu_cond(bool (*cond)(int cpu, void* info), smp_call_func_t func, void* info, bool wait, gfp_t) {
    cpumask want = CPU_MASK_NONE;
    get_cpu();
    unsigned cpu;
    for_each_online_cpu(cpu) if (cond(static_cast<int>(cpu), info)) cpumask_set_cpu(cpu, &want);
    on_each_cpu_mask(&want, func, info, wait);
    put_cpu();
}

static void do_nothing(void*) {}

void kick_all_cpus_sync() {
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus() {
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if (cpu != smp_processor_id()) wake_up_if_idle(cpu);
    }
}

extern "C" void idle_threads_init();
extern "C" void smp_cpus_done(unsigned int max_cpus);

void smp_init() {
    idle_threads_init();
    unsigned cpu;
    for_each_cpu(cpu, cpu_present_mask) {
        if (num_online_cpus() >= setup_max_cpus) break;
        if (!cpu_online(cpu) && cpu_up(cpu)) pr_warn("CPU%u failed to come up\n", cpu);
    }
    pr_info("Brought up %d CPUs\n", num_online_cpus());
    smp_cpus_done(setup_max_cpus);
}

static int __init nosmp(char*) {
    setup_max_cpus = 0;
    return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char* str) {
    int n;
    if (!get_option(&str, &n) || n < 0) return -EINVAL;
    setup_max_cpus = n;
    return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char* str) {
    int n;
    if (get_option(&str, &n) && n > 0 && static_cast<unsigned>(n) < nr_cpu_ids) nr_cpu_ids = n;
    return 0;
}
early_param("nr_cpus", nrcpus);
