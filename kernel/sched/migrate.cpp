// Moving tasks between CPUs: affinity changes, the last-resort CPU, and
// the scheduler's part of taking a CPU down and bringing it up.
#include "sched.h"

#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/cpuset.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/stop_machine.h>

namespace {

struct migration_arg {
    task_struct* task;
    int dest_cpu;
};

// Stands for the previous task while a dying CPU's tasks are picked off.
constinit task_struct fake_task;

}  // namespace

void do_set_cpus_allowed(task_struct* p, const cpumask* mask) {
    if (p->sclass && p->sclass->set_cpus_allowed) p->sclass->set_cpus_allowed(p, mask);
    cpumask_copy(&p->cpus_allowed, mask);
    p->nr_cpus_allowed = cpumask_weight(mask);
}

// Source run queue locked; returns the destination's, locked.
static runqueue* move_queued_task(task_struct* p, int new_cpu) {
    runqueue* rq = task_rq(p);
    dequeue_task(rq, p, 0);
    p->on_rq = 2;
    set_task_cpu(p, new_cpu);
    spin_unlock(&rq->lock);
    rq = cpu_rq(new_cpu);
    spin_lock(&rq->lock);
    BUG_ON(task_cpu(p) != static_cast<unsigned>(new_cpu));
    p->on_rq = 1;
    enqueue_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
    return rq;
}

// Moves p from src_cpu to dest_cpu if it is still there and allowed.
static void __migrate_task(task_struct* p, int src_cpu, int dest_cpu) {
    if (!cpu_active(dest_cpu)) return;
    spin_lock(&p->pi_lock);
    runqueue* rq = cpu_rq(src_cpu);
    spin_lock(&rq->lock);
    if (task_cpu(p) == static_cast<unsigned>(src_cpu) && cpumask_test_cpu(dest_cpu, tsk_cpus_allowed(p))) {
        if (task_on_rq_queued(p)) rq = move_queued_task(p, dest_cpu);
    }
    spin_unlock(&rq->lock);
    spin_unlock(&p->pi_lock);
}

static int migration_cpu_stop(void* data) {
    auto* arg = static_cast<migration_arg*>(data);
    local_irq_disable();
    sched_ttwu_pending();
    __migrate_task(arg->task, smp_processor_id(), arg->dest_cpu);
    local_irq_enable();
    return 0;
}

int set_cpus_allowed_ptr(task_struct* p, const cpumask* mask) {
    unsigned long flags;
    runqueue* rq = lock_task_rq(p, &flags);
    int ret = 0;
    if (cpumask_equal(&p->cpus_allowed, mask)) goto out;
    if (!cpumask_intersects(mask, cpu_active_mask)) {
        ret = -EINVAL;
        goto out;
    }
    do_set_cpus_allowed(p, mask);
    if (cpumask_test_cpu(task_cpu(p), mask)) goto out;
    {
        cpumask dest;
        cpumask_and(&dest, cpu_active_mask, mask);
        int dest_cpu = cpumask_first(&dest);
        if (task_running(rq, p) || p->state == TASK_WAKING) {
            migration_arg arg = {p, dest_cpu};
            int cpu = task_cpu(p);
            unlock_task_rq(rq, p, flags);
            // -ENOENT: the CPU went down, and taking it down moved the task.
            int ran = stop_one_cpu(cpu, migration_cpu_stop, &arg);
            (void)ran;
            return 0;
        }
        if (task_on_rq_queued(p)) rq = move_queued_task(p, dest_cpu);
    }
out:
    unlock_task_rq(rq, p, flags);
    return ret;
}

namespace {

struct migration_swap_arg {
    task_struct *src_task, *dst_task;
    int src_cpu, dst_cpu;
};

// One task of a swap: a queued one moves at once, a sleeping one is only
// pointed at the other CPU, where its wake-up will try to place it.
void swap_one(runqueue* src, runqueue* dst, task_struct* p) {
    if (task_on_rq_queued(p)) {
        deactivate_task(src, p, 0);
        set_task_cpu(p, dst->cpu);
        activate_task(dst, p, 0);
        check_preempt_curr(dst, p, 0);
    } else {
        p->wake_cpu = dst->cpu;
    }
}

// On the stopper of the destination CPU while the source CPU's stopper
// waits: neither task can be running.
int migrate_swap_stop(void* data) {
    auto* arg = static_cast<migration_swap_arg*>(data);
    runqueue* src = cpu_rq(arg->src_cpu);
    runqueue* dst = cpu_rq(arg->dst_cpu);
    task_struct* a = arg->src_task;
    task_struct* b = arg->dst_task;
    // Both PI locks, lower address first, then both run queues.
    task_struct* lo = a < b ? a : b;
    task_struct* hi = a < b ? b : a;
    spin_lock(&lo->pi_lock);
    spin_lock(&hi->pi_lock);
    lock_two_rqs(src, dst);
    int ret = -EAGAIN;
    if (task_cpu(a) == static_cast<unsigned>(arg->src_cpu) && task_cpu(b) == static_cast<unsigned>(arg->dst_cpu) &&
        cpumask_test_cpu(arg->dst_cpu, tsk_cpus_allowed(a)) && cpumask_test_cpu(arg->src_cpu, tsk_cpus_allowed(b))) {
        swap_one(src, dst, a);
        swap_one(dst, src, b);
        ret = 0;
    }
    unlock_two_rqs(src, dst);
    spin_unlock(&hi->pi_lock);
    spin_unlock(&lo->pi_lock);
    return ret;
}

}  // namespace

// Exchanges the CPUs of two tasks: 0, -EINVAL when they share a CPU, a CPU
// is not active or a task may not run on the other's CPU, -EAGAIN when one
// moved meanwhile.
int migrate_swap(task_struct* a, task_struct* b) {
    migration_swap_arg arg = {a, b, static_cast<int>(task_cpu(a)), static_cast<int>(task_cpu(b))};
    if (arg.src_cpu == arg.dst_cpu) return -EINVAL;
    if (!cpu_active(arg.src_cpu) || !cpu_active(arg.dst_cpu)) return -EINVAL;
    if (!cpumask_test_cpu(arg.dst_cpu, tsk_cpus_allowed(a)) || !cpumask_test_cpu(arg.src_cpu, tsk_cpus_allowed(b)))
        return -EINVAL;
    return stop_two_cpus(arg.dst_cpu, arg.src_cpu, migrate_swap_stop, &arg);
}

// Exec is the cheapest moment to move a task: it has no cache footprint
// worth keeping. Its class may pick a less loaded CPU for the new image.
void sched_exec() {
    task_struct* p = current;
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    int dest_cpu = p->sclass->select_task_rq ? p->sclass->select_task_rq(p, task_cpu(p), SD_BALANCE_EXEC, 0)
                                             : static_cast<int>(task_cpu(p));
    spin_unlock_irqrestore(&p->pi_lock, flags);
    if (dest_cpu == static_cast<int>(smp_processor_id()) || !cpu_active(dest_cpu)) return;
    migration_arg arg = {p, dest_cpu};
    // -ENOENT: this CPU went down meanwhile and its tasks were moved anyway.
    ignore_result(stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg));
}

int select_fallback_rq(int cpu, task_struct* p) {
    unsigned dest;
    for_each_cpu(dest, tsk_cpus_allowed(p)) {
        if (cpu_online(dest) && cpu_active(dest)) return dest;
    }
    for (int widened = 0;; widened++) {
        for_each_cpu(dest, tsk_cpus_allowed(p)) {
            if (cpu_online(dest) && cpu_active(dest)) {
                // Shared limit: a CPU taken away from many tasks tells of a few.
                if (widened && p->mm && __printk_ratelimit("select_fallback_rq"))
                    printk("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
                return dest;
            }
        }
        // First the task's CPU set, then every possible CPU.
        BUG_ON(widened >= 2);
        if (!widened) cpuset_cpus_allowed_fallback(p);
        else do_set_cpus_allowed(p, cpu_possible_mask);
    }
}

// Moves every task but the stopper off this dying CPU (run queue locked,
// interrupts off, inside the stop-machine of the take-down).
static void migrate_tasks(int dead_cpu) {
    runqueue* rq = cpu_rq(dead_cpu);
    task_struct* stop = rq->stop;
    rq->stop = nullptr;
    fake_task.prio = MAX_PRIO + 1;
    fake_task.sclass = &fake_sched_class;
    update_rq_clock(rq);
    while (rq->nr_running > 1) {
        task_struct* next = pick_next_task(rq, &fake_task);
        BUG_ON(!next || next == rq->idle);
        next->sclass->put_prev_task(rq, next);
        int dest_cpu = select_fallback_rq(dead_cpu, next);
        spin_unlock(&rq->lock);
        __migrate_task(next, dead_cpu, dest_cpu);
        spin_lock(&rq->lock);
    }
    rq->stop = stop;
}

void sched_cpu_prepare(int cpu) { cpu_rq(cpu)->calc_load_update = calc_load_update; }

void sched_cpu_starting(int cpu) {
    cpu_rq(cpu)->age_stamp = sched_clock_cpu(cpu);
    // Wake-ups queued while this CPU ran no scheduler (a bare test job
    // marks it online) sent an interrupt it never took; later ones send
    // none while the list is not empty. Take them in now.
    sched_ttwu_pending();
}

void sched_cpu_online(int cpu) {
    runqueue* rq = cpu_rq(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_online(rq);
    }
    spin_unlock_irqrestore(&rq->lock, flags);
}

void sched_cpu_dying(int cpu) {
    runqueue* rq = cpu_rq(cpu);
    sched_ttwu_pending();
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
        set_rq_offline(rq);
    }
    migrate_tasks(cpu);
    BUG_ON(rq->nr_running != 1);
    spin_unlock_irqrestore(&rq->lock, flags);
}

void sched_cpu_dead(int cpu) {
    long delta = calc_load_fold_active(cpu_rq(cpu));
    if (delta) atomic_add(static_cast<int>(delta), &calc_load_tasks);
}

void idle_task_exit() {
    BUG_ON(cpu_online(smp_processor_id()));
    // The borrowed space may go while this CPU is down: leave its directory.
    mm_struct* mm = current->active_mm;
    if (mm != &init_mm) switch_mm(mm, &init_mm);
    current->active_mm = nullptr;
    if (mm) mmdrop(mm);
}

// --- CPU notifiers ------------------------------------------------------

namespace {

unsigned int hcpu_of(void* hcpu) { return static_cast<unsigned>(reinterpret_cast<unsigned long>(hcpu)); }

int migration_call(notifier*, unsigned long action, void* hcpu) {
    unsigned cpu = hcpu_of(hcpu);
    switch (action & ~CPU_TASKS_FROZEN) {
        case CPU_UP_PREPARE:
            sched_cpu_prepare(cpu);
            break;
        case CPU_ONLINE:
            sched_cpu_online(cpu);
            break;
        case CPU_DYING:
            sched_cpu_dying(cpu);
            break;
        case CPU_DEAD:
            sched_cpu_dead(cpu);
            break;
        default:
            break;
    }
    update_sysctl();
    if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE || (action & ~CPU_TASKS_FROZEN) == CPU_DEAD)
        update_max_interval();
    return NOTIFY_OK;
}

int sched_cpu_active(notifier*, unsigned long action, void* hcpu) {
    switch (action & ~CPU_TASKS_FROZEN) {
        case CPU_STARTING:
            sched_cpu_starting(hcpu_of(hcpu));
            return NOTIFY_OK;
        case CPU_DOWN_FAILED:
            set_cpu_active(hcpu_of(hcpu), true);
            return NOTIFY_OK;
        default:
            return NOTIFY_DONE;
    }
}

// Down-prepare: no task may be placed on the CPU any more, and the CPUs
// left in its root domain must still carry the admitted deadline tasks.
int sched_cpu_inactive(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE) return NOTIFY_DONE;
    int cpu = hcpu_of(hcpu);
    set_cpu_active(cpu, false);
    if (action & CPU_TASKS_FROZEN) return NOTIFY_OK;
    root_domain* rd = cpu_rq(cpu)->rd;
    dl_bw* b = &rd->dl_bw;
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    u64 cpus = dl_bw_cpus(rd);
    bool overflow = b->bw != RUNTIME_INF && b->bw * cpus < b->total_bw;
    spin_unlock_irqrestore(&b->lock, flags);
    return overflow ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}

// CPUs taken down by suspend and not yet back: while any are, the
// domains are one set over the active CPUs.
constinit int num_cpus_frozen;

// CPUs whose take-down the CPU-set hook saw prepared: a take-down refused
// before it got there (deadline bandwidth) changed no domain, and its
// failure must not rebuild them either.
constinit cpumask cpuset_down_prepared;

int cpuset_cpu_active(notifier*, unsigned long action, void* hcpu) {
    switch (action) {
        case CPU_ONLINE | CPU_TASKS_FROZEN:
        case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
            if (--num_cpus_frozen) {
                partition_sched_domains(1, nullptr, nullptr);
                return NOTIFY_OK;
            }
            [[fallthrough]];
        case CPU_ONLINE:
            cpumask_clear_cpu(hcpu_of(hcpu), &cpuset_down_prepared);
            cpuset_update_active_cpus(true);
            return NOTIFY_OK;
        case CPU_DOWN_FAILED:
            if (!cpumask_test_and_clear_cpu(hcpu_of(hcpu), &cpuset_down_prepared)) return NOTIFY_OK;
            cpuset_update_active_cpus(true);
            return NOTIFY_OK;
        default:
            return NOTIFY_DONE;
    }
}

int cpuset_cpu_inactive(notifier*, unsigned long action, void* hcpu) {
    switch (action) {
        case CPU_DOWN_PREPARE:
            cpumask_set_cpu(hcpu_of(hcpu), &cpuset_down_prepared);
            cpuset_update_active_cpus(false);
            return NOTIFY_OK;
        case CPU_DOWN_PREPARE | CPU_TASKS_FROZEN:
            num_cpus_frozen++;
            partition_sched_domains(1, nullptr, nullptr);
            return NOTIFY_OK;
        default:
            return NOTIFY_DONE;
    }
}

constinit notifier migration_notifier = {migration_call, nullptr, 10};
constinit notifier sched_cpu_active_nb = {sched_cpu_active, nullptr, 0x7fffffff};
constinit notifier sched_cpu_inactive_nb = {sched_cpu_inactive, nullptr, -0x7fffffff};
// No NUMA here: node masks never change with a CPU.
int sched_domains_numa_masks_update(notifier*, unsigned long, void*) { return NOTIFY_DONE; }

constinit notifier numa_masks_nb = {sched_domains_numa_masks_update, nullptr, 0x7fffffff};
constinit notifier cpuset_active_nb = {cpuset_cpu_active, nullptr, 0x7ffffffe};
constinit notifier cpuset_inactive_nb = {cpuset_cpu_inactive, nullptr, static_cast<int>(0x80000000u)};

int __init migration_init() {
    unsigned cpu = smp_processor_id();
    void* hcpu = reinterpret_cast<void*>(static_cast<unsigned long>(cpu));
    migration_call(&migration_notifier, CPU_UP_PREPARE, hcpu);
    migration_call(&migration_notifier, CPU_ONLINE, hcpu);
    register_cpu_notifier(&migration_notifier);
    register_cpu_notifier(&sched_cpu_active_nb);
    register_cpu_notifier(&sched_cpu_inactive_nb);
    return 0;
}
early_initcall(migration_init);

}  // namespace

void sched_register_cpuset_notifiers() {
    register_cpu_notifier(&numa_masks_nb);
    register_cpu_notifier(&cpuset_active_nb);
    register_cpu_notifier(&cpuset_inactive_nb);
}
