// CPU masks and CPU hot-plug: bringing CPUs up and taking them down, with
// the notifier chain that follows each step and the hot-plug read lock.
#include <asm/smp-ops.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/signal_group.h>
#include <ulvek/smpboot.h>
#include <ulvek/stop_machine.h>
#include <ulvek/suspend.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>

namespace {
// Holds the processor state masks and runs the steps that bring a processor up or take it down.
// cpu_up and cpu_down take cpu_add_remove_lock, check the disable count and hand over to _cpu_up
// and _cpu_down, which shut out readers with cpu_hotplug_begin, call the notifier chain around the
// architecture's step and roll back on failure. Other code keeps the online CPUs from changing
// between get_online_cpus and put_online_cpus. Suspend uses the same two workers, with a frozen
// bit added to the actions, and remembers which CPUs to bring back.
constinit cpumask possible_bits, present_bits, online_bits, active_bits;

void assign(cpumask& m, unsigned cpu, bool on) {
    if (on)
        cpumask_set_cpu(cpu, &m);
    else
        cpumask_clear_cpu(cpu, &m);
}

constinit DEFINE_MUTEX(cpu_add_remove_lock);  // guards: cpu_chain, up/down operations
constinit notifier* cpu_chain;
constinit int cpu_hotplug_disabled;

// A reader-writer lock made of a mutex and a count. Readers hold the mutex just long enough to
// change refcount; a writer waits for zero and then keeps the mutex, so readers arriving during an
// operation block on it.
struct hotplug_lock {
    // Lets callbacks run by the writer call get_online_cpus and put_online_cpus without
    // deadlocking on the mutex their own task holds.
    task_struct* writer_task;
    waitqueue_head wq;
    mutex lock;  // guards: refcount; held by the writer for a whole operation
    int refcount;
};
constinit hotplug_lock cpu_hotplug = {nullptr, WAITQUEUE_HEAD_INIT(cpu_hotplug.wq),
                                      MUTEX_INIT(cpu_hotplug.lock), 0};

// Calls the chain in priority order; stops at a veto. *called counts the
// callbacks run; nr_to_call < 0 means all.
int notifier_call_chain(unsigned long action, unsigned int cpu, int nr_to_call, int* called) {
    // An empty chain, or nr_to_call of 0, leaves NOTIFY_DONE, which converts to errno 0.
    int ret = NOTIFY_DONE;
    for (notifier* nb = cpu_chain; nb && nr_to_call; nb = nb->next, nr_to_call--) {
        ret = nb->notifier_call(nb, action, reinterpret_cast<void*>(static_cast<unsigned long>(cpu)));
        if (called) (*called)++;
        if (ret & NOTIFY_STOP_MASK) break;
    }
    return ret;
}

// Set while suspend takes processors down and up with every task frozen:
// the callbacks then hear the FROZEN actions and must not wait for tasks.
constinit unsigned long cpu_tasks_frozen;  // guards: cpu_add_remove_lock

int cpu_notify(unsigned long action, unsigned int cpu, int nr_to_call = -1, int* called = nullptr) {
    return notifier_to_errno(notifier_call_chain(action | cpu_tasks_frozen, cpu, nr_to_call, called));
}

// For steps that can no longer be undone: a callback that reports an error here stops the kernel.
void cpu_notify_nofail(unsigned long action, unsigned int cpu) { BUG_ON(cpu_notify(action, cpu)); }

void cpu_hotplug_begin() {
    cpu_hotplug.writer_task = current;
    for (;;) {
        mutex_lock(&cpu_hotplug.lock);
        DEFINE_WAIT(wait);
        // Queue before testing refcount. The reader that drops the last count wakes this queue,
        // and a wake-up arriving between the unlock and schedule() then makes this task runnable
        // again instead of being lost.
        prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
        if (!cpu_hotplug.refcount) {
            finish_wait(&cpu_hotplug.wq, &wait);
            // Returns with the mutex still held; cpu_hotplug_done releases it.
            return;
        }
        mutex_unlock(&cpu_hotplug.lock);
        schedule();
        finish_wait(&cpu_hotplug.wq, &wait);
    }
}

void cpu_hotplug_done() {
    cpu_hotplug.writer_task = nullptr;
    mutex_unlock(&cpu_hotplug.lock);
}

int _cpu_up(unsigned int cpu) {
    cpu_hotplug_begin();
    int ret = 0;
    int nr_calls = 0;
    task_struct* idle;
    if (cpu_online(cpu) || !cpumask_test_cpu(cpu, cpu_present_mask)) {
        ret = -EINVAL;
        goto out;
    }
    idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
        ret = PTR_ERR(idle);
        goto out;
    }
    ret = smpboot_create_threads(cpu);
    if (ret) goto out;
    ret = cpu_notify(CPU_UP_PREPARE, cpu, -1, &nr_calls);
    if (ret) {
        // The callback that vetoed is counted but must not hear the cancel. If the third of five
        // refuses, nr_calls goes from 3 to 2 and the first two get CPU_UP_CANCELED.
        nr_calls--;
        pr_warn("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
        cpu_notify(CPU_UP_CANCELED, cpu, nr_calls, nullptr);
        goto out;
    }
    ret = __cpu_up(cpu, idle);
    if (ret) {
        // The prepare round went through, so nr_calls stays whole and each callback that ran hears
        // the cancel.
        cpu_notify(CPU_UP_CANCELED, cpu, nr_calls, nullptr);
        goto out;
    }
    BUG_ON(!cpu_online(cpu));
    smpboot_unpark_threads(cpu);
    cpu_notify(CPU_ONLINE, cpu);
out:
    cpu_hotplug_done();
    return ret;
}

struct take_cpu_down_param {
    unsigned long mod;
    unsigned int cpu;
};

int take_cpu_down(void* arg) {
    auto* param = static_cast<take_cpu_down_param*>(arg);
    // CPU_DYING is announced only once the CPU is disabled; a negative result travels back through
    // __stop_machine, and _cpu_down rolls back.
    int err = __cpu_disable();
    if (err < 0) return err;
    cpu_notify(CPU_DYING | param->mod, param->cpu);
    // The stopper parks itself: it is running this.
    stop_machine_park(param->cpu);
    return 0;
}

// A task still queued on the CPU just taken down will never run there.
void check_for_tasks(unsigned int cpu) {
    read_lock(&tasklist_lock);
    task_struct* g;
    task_struct* p;
    for_each_process(g) {
        for_each_thread(g, p) {
            if (task_cpu(p) != cpu || p->on_rq != 1) continue;
            pr_warn("Task %s (pid=%d) is on cpu %d (state=%ld, flags=%x)\n", p->comm, p->pid, cpu,
                    p->state, p->flags);
        }
    }
    read_unlock(&tasklist_lock);
}

int _cpu_down(unsigned int cpu) {
    if (num_online_cpus() == 1) return -EBUSY;
    if (!cpu_online(cpu)) return -EINVAL;
    cpu_hotplug_begin();
    int nr_calls = 0;
    take_cpu_down_param param = {0, cpu};
    int err = cpu_notify(CPU_DOWN_PREPARE, cpu, -1, &nr_calls);
    if (err) {
        nr_calls--;
        cpu_notify(CPU_DOWN_FAILED, cpu, nr_calls, nullptr);
        pr_warn("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
        goto out;
    }
    // Waits until sections with preemption off that began before the prepare round have ended, and
    // only then parks the CPU's threads.
    synchronize_sched();
    smpboot_park_threads(cpu);
    {
        cpumask one = CPU_MASK_NONE;
        cpumask_set_cpu(cpu, &one);
        err = __stop_machine(take_cpu_down, &param, &one);
    }
    if (err) {
        // The CPU is still online here, so its threads run again before the chain hears that the
        // take-down failed.
        smpboot_unpark_threads(cpu);
        cpu_notify_nofail(CPU_DOWN_FAILED, cpu);
        goto out;
    }
    BUG_ON(cpu_online(cpu));
    while (!idle_cpu(cpu)) cpu_relax();
    __cpu_die(cpu);
    cpu_notify_nofail(CPU_DEAD, cpu);
    check_for_tasks(cpu);
out:
    cpu_hotplug_done();
    // Sent after the hot-plug lock is dropped, so these callbacks can wait for code that calls
    // get_online_cpus. cpu_add_remove_lock is still held by the caller.
    if (!err) cpu_notify_nofail(CPU_POST_DEAD, cpu);
    return err;
}

}  // namespace

const cpumask* const cpu_possible_mask = &possible_bits;
const cpumask* const cpu_present_mask = &present_bits;
const cpumask* const cpu_online_mask = &online_bits;
const cpumask* const cpu_active_mask = &active_bits;

void set_cpu_possible(unsigned cpu, bool on) { assign(possible_bits, cpu, on); }
void set_cpu_present(unsigned cpu, bool on) { assign(present_bits, cpu, on); }
void set_cpu_online(unsigned cpu, bool on) {
    assign(online_bits, cpu, on);
    // Coming online also makes a CPU active. Going offline leaves the active bit alone;
    // set_cpu_active clears it as a separate step.
    if (on) assign(active_bits, cpu, true);
}
void set_cpu_active(unsigned cpu, bool on) { assign(active_bits, cpu, on); }

void get_online_cpus() {
    if (cpu_hotplug.writer_task == current) return;
    mutex_lock(&cpu_hotplug.lock);
    cpu_hotplug.refcount++;
    mutex_unlock(&cpu_hotplug.lock);
}

// For paths that must not wait for a hot-plug operation in progress.
bool try_get_online_cpus() {
    if (cpu_hotplug.writer_task == current) return true;
    // Also fails when another reader is just changing the count, so false does not prove that an
    // operation is running.
    if (!mutex_trylock(&cpu_hotplug.lock)) return false;
    cpu_hotplug.refcount++;
    mutex_unlock(&cpu_hotplug.lock);
    return true;
}

void put_online_cpus() {
    if (cpu_hotplug.writer_task == current) return;
    mutex_lock(&cpu_hotplug.lock);
    // A put without a get is reported and undone, which keeps the count from staying negative.
    if (WARN_ON_AT(--cpu_hotplug.refcount < 0, "kernel/cpu", 124)) cpu_hotplug.refcount++;
    if (cpu_hotplug.refcount <= 0 && waitqueue_active(&cpu_hotplug.wq)) wake_up(&cpu_hotplug.wq);
    mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_disable() {
    mutex_guard g(&cpu_add_remove_lock);
    cpu_hotplug_disabled = 1;
}

void cpu_hotplug_enable() {
    mutex_guard g(&cpu_add_remove_lock);
    cpu_hotplug_disabled = 0;
}

// Higher priority first; equal priorities in registration order.
int register_cpu_notifier(notifier* nb) {
    mutex_guard g(&cpu_add_remove_lock);
    notifier** p = &cpu_chain;
    while (*p && (*p)->priority >= nb->priority) p = &(*p)->next;
    // With priorities 20, 10, 10 and 0 in the chain, a new 10 lands just before the 0.
    nb->next = *p;
    *p = nb;
    return 0;
}

void unregister_cpu_notifier(notifier* nb) {
    mutex_guard g(&cpu_add_remove_lock);
    for (notifier** p = &cpu_chain; *p; p = &(*p)->next) {
        if (*p == nb) {
            *p = nb->next;
            return;
        }
    }
}

void notify_cpu_starting(unsigned int cpu) { cpu_notify(CPU_STARTING, cpu); }

int cpu_up(unsigned int cpu) {
    if (!cpu_possible(cpu)) {
        pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
        return -EINVAL;
    }
    mutex_guard g(&cpu_add_remove_lock);
    if (cpu_hotplug_disabled) return -EBUSY;
    return _cpu_up(cpu);
}

int cpu_down(unsigned int cpu) {
    mutex_guard g(&cpu_add_remove_lock);
    if (cpu_hotplug_disabled) return -EBUSY;
    return _cpu_down(cpu);
}

// Suspend takes every processor but the first down and brings the same
// ones back; hot-plug from elsewhere waits until then.
namespace {
constinit cpumask frozen_cpus;  // guards: cpu_add_remove_lock, as does the flag
constinit bool hotplug_held;    // disable_nonboot_cpus succeeded and holds hot-plug off
}

int disable_nonboot_cpus() {
    mutex_guard g(&cpu_add_remove_lock);
    const unsigned int first = cpumask_first(cpu_online_mask);
    cpumask_clear(&frozen_cpus);
    pr_info("Disabling non-boot CPUs ...\n");
    cpu_tasks_frozen = CPU_TASKS_FROZEN;
    int error = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == first || !cpu_online(cpu)) continue;
        error = _cpu_down(cpu);
        if (error) {
            printk(KERN_ERR "Error taking CPU%u down: %d\n", cpu, error);
            break;
        }
        // Recorded one at a time, so enable_nonboot_cpus can bring back the CPUs already down even
        // when a later one refused.
        cpumask_set_cpu(cpu, &frozen_cpus);
    }
    cpu_tasks_frozen = 0;
    if (error) {
        printk(KERN_ERR "Non-boot CPUs are not disabled\n");
        return error;
    }
    BUG_ON(num_online_cpus() > 1);
    // Adds to the value instead of setting it. After PM_SUSPEND_PREPARE set 1 this makes 2;
    // enable_nonboot_cpus takes it back to 1, and PM_POST_SUSPEND clears it.
    cpu_hotplug_disabled++;
    hotplug_held = true;
    return 0;
}

namespace {

// No hot-plug from user space between the start of a suspend or
// hibernation and its end: those take the CPUs down and up themselves.
int cpu_hotplug_pm_callback(notifier*, unsigned long action, void*) {
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        cpu_hotplug_disable();
        return NOTIFY_OK;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
        cpu_hotplug_enable();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

constinit notifier cpu_hotplug_pm_nb = {cpu_hotplug_pm_callback, nullptr, 0};

int __init cpu_hotplug_pm_sync_init() {
    register_pm_notifier(&cpu_hotplug_pm_nb);
    return 0;
}

}  // namespace
core_initcall(cpu_hotplug_pm_sync_init);

void enable_nonboot_cpus() {
    mutex_guard g(&cpu_add_remove_lock);
    // A failed disable_nonboot_cpus added nothing, so nothing is taken off, but the CPUs it did
    // take down are still brought up below.
    if (hotplug_held) cpu_hotplug_disabled--;
    hotplug_held = false;
    if (cpumask_empty(&frozen_cpus)) return;
    pr_info("Enabling non-boot CPUs ...\n");
    cpu_tasks_frozen = CPU_TASKS_FROZEN;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, &frozen_cpus)) continue;
        if (int error = _cpu_up(cpu)) printk(KERN_WARNING "Error taking CPU%u up: %d\n", cpu, error);
        else pr_info("CPU%u is up\n", cpu);
    }
    cpu_tasks_frozen = 0;
    cpumask_clear(&frozen_cpus);
}
