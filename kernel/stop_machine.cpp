// Per-CPU stoppers ("migration/N", the highest scheduling class) and
// stop-machine on top of them.
#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kthread.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/stop_machine.h>

// Runs callbacks on chosen CPUs in per-CPU stopper threads, which take work items off a locked
// list and report through a shared stop_done counter. A caller queues a stop_work and, except for
// stop_one_cpu_nowait, waits until the counter reaches zero. Stop-machine queues one function,
// multi_cpu_stop, on the participating CPUs, which step together through the states of a shared
// stop_run so that the callback runs while they hold interrupts off. stop_cpus_mutex protects the
// static per-CPU work items, and stop_cpus_lock keeps overlapping sets of CPUs queued in one
// order.
struct stop_done {
    atomic_t works_left;
    // Stays false when no stopper accepted the work; waiters then return -ENOENT instead of
    // result.
    bool ran;
    int result;
    completion done;
};

namespace {

struct cpu_stopper {
    spinlock lock;  // guards: accepting, pending_works
    // False until the CPU's stopper is set up, and again once it parks; work offered meanwhile is
    // signalled at once as not executed.
    bool accepting;
    list_link pending_works;
};

DEFINE_PER_CPU(cpu_stopper, cpu_stopper_data);
DEFINE_PER_CPU(task_struct*, cpu_stopper_task);
// Reused by each run over a mask, so stop_cpus_mutex must be held from filling these in until the
// last stopper has signalled.
DEFINE_PER_CPU(stop_work, stop_cpus_work);
constinit DEFINE_MUTEX(stop_cpus_mutex);
DEFINE_LGLOCK(stop_cpus_lock);
constinit bool stop_machine_initialized;

// The order is the protocol: ack_state finds the next state by adding one.
enum class multi_stop_state : int { none, prepare, disable_irq, run, exit };

struct stop_run {
    cpu_stop_fn_t fn;
    void* data;
    // Must equal the number of CPUs that enter multi_cpu_stop: if larger, acks_left never reaches
    // zero and they spin forever; if smaller, the state moves on before everyone has seen it.
    unsigned int participants;
    // Null means that the first online CPU alone calls fn.
    const cpumask* run_cpus;
    volatile multi_stop_state state;
    atomic_t acks_left;
};

void cpu_stop_init_done(stop_done* done, unsigned int nr) {
    atomic_set(&done->works_left, nr);
    done->ran = false;
    done->result = 0;
    init_completion(&done->done);
}

void cpu_stop_signal_done(stop_done* done, bool executed) {
    if (!done) return;
    if (executed) done->ran = true;
    // Nothing may touch done after this: the waiter may return at once, and done usually lies in
    // its stack frame.
    if (atomic_dec_and_test(&done->works_left)) complete(&done->done);
}

void cpu_stop_queue_work(unsigned int cpu, stop_work* work) {
    cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
    // Testing accepting and adding to the list under one lock leaves no gap in which the stopper
    // could park between the two.
    spin_irqsave_guard g(&stopper.lock);
    if (stopper.accepting) {
        list_add_tail(&work->link, &stopper.pending_works);
        wake_up_process(per_cpu(cpu_stopper_task, cpu));
    } else {
        cpu_stop_signal_done(work->done, false);
    }
}

void set_state(stop_run* run, multi_stop_state s) {
    atomic_set(&run->acks_left, run->participants);
    // The refilled counter must be visible before the new state, or a CPU could see the state and
    // decrement the old count.
    smp_wmb();
    run->state = s;
}

// The last CPU to acknowledge a state opens the next. With two participants in prepare, the first
// takes acks_left from 2 to 1; the second takes it to 0, refills it to 2 and sets disable_irq. The
// last ack of exit stores a value past the enum, which nobody acts on because each participant has
// already seen exit.
void ack_state(stop_run* run) {
    if (atomic_dec_and_test(&run->acks_left))
        set_state(run, static_cast<multi_stop_state>(static_cast<int>(run->state) + 1));
}

int multi_cpu_stop(void* data) {
    auto* run = static_cast<stop_run*>(data);
    multi_stop_state curstate = multi_stop_state::none;
    unsigned cpu = smp_processor_id();
    unsigned long flags;
    local_irq_save(flags);
    bool is_active = run->run_cpus ? cpumask_test_cpu(cpu, run->run_cpus)
                                         : cpu == cpumask_first(cpu_online_mask);
    int err = 0;
    do {
        cpu_relax();
        if (run->state != curstate) {
            // Reading the state again is consistent with the test above: it cannot advance until
            // this CPU has acknowledged it.
            curstate = run->state;
            switch (curstate) {
                case multi_stop_state::disable_irq:
                    local_irq_disable();
                    break;
                case multi_stop_state::run:
                    if (is_active) err = run->fn(run->data);
                    break;
                default:
                    break;
            }
            ack_state(run);
        }
    } while (curstate != multi_stop_state::exit);
    local_irq_restore(flags);
    return err;
}

void queue_stop_cpus_work(const cpumask* mask, cpu_stop_fn_t fn, void* arg, stop_done* done) {
    unsigned cpu;
    for_each_cpu(cpu, mask) {
        stop_work* work = &per_cpu(stop_cpus_work, cpu);
        work->fn = fn;
        work->arg = arg;
        work->done = done;
    }
    // Keeps stop_two_cpus from queueing in between. Otherwise CPU 0 could get run A before B and
    // CPU 1 B before A, and each stopper would spin for a partner stuck in the other run.
    lg_global_lock(&stop_cpus_lock);
    for_each_cpu(cpu, mask) cpu_stop_queue_work(cpu, &per_cpu(stop_cpus_work, cpu));
    lg_global_unlock(&stop_cpus_lock);
}

// The caller holds stop_cpus_mutex.
int __stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
    stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(mask));
    queue_stop_cpus_work(mask, fn, arg, &done);
    wait_for_completion(&done.done);
    return done.ran ? done.result : -ENOENT;
}

// --- The stopper threads ------------------------------------------------

int cpu_stop_should_run(unsigned int cpu) {
    cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
    spin_irqsave_guard g(&stopper.lock);
    return !list_empty(&stopper.pending_works);
}

void cpu_stopper_thread(unsigned int cpu) {
    cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
    for (;;) {
        stop_work* work = nullptr;
        spin_lock_irq(&stopper.lock);
        if (!list_empty(&stopper.pending_works)) {
            work = list_first_entry(&stopper.pending_works, stop_work, link);
            list_del_init(&work->link);
        }
        spin_unlock_irq(&stopper.lock);
        if (!work) return;
        stop_done* done = work->done;
        // The callback runs with preemption off, so it must not sleep.
        preempt_disable();
        int ret = work->fn(work->arg);
        preempt_enable();
        // A zero never overwrites another CPU's error; among several errors the last one stored is
        // reported.
        if (ret && done) done->result = ret;
        WARN_ONCE_AT(preempt_count(), "kernel/stop_machine", 479, "cpu_stop: %pf(%p) leaked preempt count\n",
                  reinterpret_cast<void*>(work->fn), work->arg);
        cpu_stop_signal_done(done, true);
    }
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, per_cpu(cpu_stopper_task, cpu)); }

// Waiters whose work did not get to run are released as not executed rather than left asleep.
void cpu_stop_park(unsigned int cpu) {
    cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
    spin_irqsave_guard g(&stopper.lock);
    stop_work* work;
    list_for_each_entry(work, &stopper.pending_works, link) cpu_stop_signal_done(work->done, false);
    stopper.accepting = false;
}

void cpu_stop_unpark(unsigned int cpu) {
    cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
    spin_irqsave_guard g(&stopper.lock);
    stopper.accepting = true;
}

constinit percpu_thread_desc cpu_stop_threads = {
    .store = &cpu_stopper_task,
    .list = {nullptr, nullptr},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = cpu_stop_unpark,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .pre_unpark = cpu_stop_unpark,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

struct irq_cpu_stop_queue_work_info {
    int cpu1, cpu2;
    stop_work *work1, *work2;
};

// Queues both halves from one cross-call on one of the pair, so the stopper there cannot preempt
// in between and spin for a partner not yet queued.
void irq_cpu_stop_queue_work(void* arg) {
    auto* info = static_cast<irq_cpu_stop_queue_work_info*>(arg);
    cpu_stop_queue_work(info->cpu1, info->work1);
    cpu_stop_queue_work(info->cpu2, info->work2);
}

}  // namespace

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void* arg) {
    stop_done done;
    stop_work work = {{nullptr, nullptr}, fn, arg, &done};
    cpu_stop_init_done(&done, 1);
    cpu_stop_queue_work(cpu, &work);
    // On the caller's own CPU the stopper outranks the caller: it runs
    // here, while the caller is still queued, so that it can move the
    // caller (exec balancing, affinity) instead of finding it asleep.
    if (cpu == smp_processor_id()) cond_resched();
    wait_for_completion(&done.done);
    return done.ran ? done.result : -ENOENT;
}

// Returns with the work possibly still queued, so the caller must keep it alive; neither fn's
// result nor a refusal is reported.
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void* arg, stop_work* work) {
    *work = {{nullptr, nullptr}, fn, arg, nullptr};
    cpu_stop_queue_work(cpu, work);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void* arg) {
    cpumask first = CPU_MASK_NONE;
    cpumask_set_cpu(cpu1, &first);
    stop_run run = {fn, arg, 2, &first, multi_stop_state::none, ATOMIC_INIT(0)};
    stop_done done;
    stop_work work1 = {{nullptr, nullptr}, multi_cpu_stop, &run, &done};
    stop_work work2 = work1;
    cpu_stop_init_done(&done, 2);
    set_state(&run, multi_stop_state::prepare);
    if (!cpu_active(cpu1) || !cpu_active(cpu2)) return -ENOENT;
    irq_cpu_stop_queue_work_info info = {static_cast<int>(cpu1), static_cast<int>(cpu2), &work1, &work2};
    lg_local_lock(&stop_cpus_lock);
    // Picking the lower number makes calls for (0,1) and (1,0) both queue from CPU 0, one after
    // the other, hence in the same order on both CPUs. The final 1 waits for the cross-call, which
    // lets info live on this stack.
    smp_call_function_single(cpu1 < cpu2 ? cpu1 : cpu2, irq_cpu_stop_queue_work, &info, 1);
    lg_local_unlock(&stop_cpus_lock);
    wait_for_completion(&done.done);
    return done.ran ? done.result : -ENOENT;
}

int stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
    mutex_guard g(&stop_cpus_mutex);
    return __stop_cpus(mask, fn, arg);
}

int try_stop_cpus(const cpumask* mask, cpu_stop_fn_t fn, void* arg) {
    if (!mutex_trylock(&stop_cpus_mutex)) return -EAGAIN;
    int ret = __stop_cpus(mask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int __stop_machine(int (*fn)(void*), void* data, const cpumask* cpus) {
    stop_run run = {fn, data, num_online_cpus(), cpus, multi_stop_state::none, ATOMIC_INIT(0)};
    // Before the stoppers exist just one CPU is expected online, so calling fn with local
    // interrupts off is enough.
    if (!stop_machine_initialized) {
        WARN_ON_ONCE_AT(run.participants != 1, "kernel/stop_machine", 568);
        unsigned long flags;
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    set_state(&run, multi_stop_state::prepare);
    return stop_cpus(cpu_online_mask, multi_cpu_stop, &run);
}

int stop_machine(int (*fn)(void*), void* data, const cpumask* cpus) {
    // The online mask is counted for participants and later walked for queueing; a CPU coming or
    // going in between would make the two disagree.
    get_online_cpus();
    int ret = __stop_machine(fn, data, cpus);
    put_online_cpus();
    return ret;
}

// A CPU that is coming up cannot sleep nor be given stopper work: it takes
// part in the run itself, busy-waiting for the lock and for the others.
int stop_machine_from_inactive_cpu(int (*fn)(void*), void* data, const cpumask* cpus) {
    // The caller is not in the active mask, hence the extra one. With 3 active CPUs there are 4
    // participants, but done below counts 3, since the caller joins without a work item.
    stop_run run = {fn, data, cpumask_weight(cpu_active_mask) + 1, cpus, multi_stop_state::none, ATOMIC_INIT(0)};
    WARN_ON_ONCE(cpu_active(smp_processor_id()));
    while (!mutex_trylock(&stop_cpus_mutex)) cpu_relax();
    set_state(&run, multi_stop_state::prepare);
    stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &run, &done);
    int ret = multi_cpu_stop(&run);
    while (!completion_done(&done.done)) cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
    return ret ? ret : done.result;
}

// The dying CPU's stopper parks itself once the take-down work is done.
void stop_machine_park(unsigned int cpu) { kthread_park(per_cpu(cpu_stopper_task, cpu)); }

static int __init cpu_stop_init() {
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        cpu_stopper& stopper = per_cpu(cpu_stopper_data, cpu);
        spin_lock_init(&stopper.lock);
        INIT_LIST_HEAD(&stopper.pending_works);
    }
    // Locks and lists have to be ready first, as the threads registered here use them.
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);
