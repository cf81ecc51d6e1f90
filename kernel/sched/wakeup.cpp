// Wake-ups, the first activation of new tasks, the scheduler tick and the
// load average.
#include "sched.h"

#include <ulvek/rtmutex.h>

#include <asm/irqflags.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/smp.h>
#include <ulvek/workqueue.h>

// Load average: 11 fractional bits; refreshed every 5 s plus a tick.
namespace {
constexpr unsigned FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;
constexpr unsigned long GLOBAL_DELAY = 10;
}  // namespace

constinit unsigned long calc_load_update;
constinit atomic_t calc_load_tasks = ATOMIC_INIT(0);
constinit unsigned long avenrun[3];

// --- Wake-up ----------------------------------------------------------

void ttwu_do_wakeup_rq(runqueue* rq, task_struct* p, int wake_flags) {
    check_preempt_curr(rq, p, wake_flags);
    p->state = TASK_RUNNING;
    if (p->sclass->task_woken) p->sclass->task_woken(rq, p);
    if (rq->idle_stamp) {
        s64 delta = static_cast<s64>(rq->clock - rq->idle_stamp);
        s64 avg = static_cast<s64>(rq->avg_idle);
        avg += (delta - avg) >> 3;
        u64 max = 2 * rq->max_idle_balance_cost;
        rq->avg_idle = static_cast<u64>(avg) > max ? max : static_cast<u64>(avg);
        rq->idle_stamp = 0;
    }
}

void ttwu_do_activate(runqueue* rq, task_struct* p) {
    if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
    activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    p->on_rq = 1;
    if (p->flags & PF_WQ_WORKER) wq_worker_waking_up(p, rq->cpu);
    ttwu_do_wakeup_rq(rq, p, 0);
}

// Only an active CPU takes wake-ups: one on its way down, or one lent to a
// bare test job (online for grace periods, with no scheduler running),
// would leave the task queued where nothing picks it. A per-CPU thread
// still goes to its online CPU, which parks it there.
static bool cpu_takes_wakeup(const task_struct* p, int cpu) {
    if (!cpumask_test_cpu(cpu, tsk_cpus_allowed(p)) || !cpu_online(cpu)) return false;
    return cpu_active(cpu) || ((p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1);
}

static int select_task_rq(task_struct* p, int cpu, int sd_flags, int wake_flags) {
    if (p->nr_cpus_allowed > 1) cpu = p->sclass->select_task_rq(p, cpu, sd_flags, wake_flags);
    if (!cpu_takes_wakeup(p, cpu)) cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

static int try_to_wake_up(task_struct* p, unsigned int state, int wake_flags) {
    smp_mb();
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    if (!(p->state & state)) {
        spin_unlock_irqrestore(&p->pi_lock, flags);
        return 0;
    }
    if (p->on_rq) {
        runqueue* rq = lock_task_rq_held(p);
        bool queued = task_on_rq_queued(p);
        if (queued) {
            update_rq_clock(rq);
            ttwu_do_wakeup_rq(rq, p, wake_flags);
        }
        spin_unlock(&rq->lock);
        if (queued) {
            spin_unlock_irqrestore(&p->pi_lock, flags);
            return 1;
        }
    }
    while (read_once(p->on_cpu)) cpu_relax();
    smp_rmb();

    p->sched_contributes_to_load = (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
    p->state = TASK_WAKING;
    if (p->sclass->task_waking) p->sclass->task_waking(p);

    int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE_FLAG, wake_flags);
    if (task_cpu(p) != static_cast<unsigned>(cpu)) set_task_cpu(p, cpu);

    runqueue* rq = cpu_rq(cpu);
    if (!cpus_share_cache(smp_processor_id(), cpu)) {
        sched_clock_cpu(cpu);
        // One interrupt serves the whole batch: only the first push sends it.
        if (llist_add(&p->wake_entry, &rq->wake_list)) smp_send_reschedule(cpu);
    } else {
        spin_lock(&rq->lock);
        ttwu_do_activate(rq, p);
        spin_unlock(&rq->lock);
    }
    spin_unlock_irqrestore(&p->pi_lock, flags);
    return 1;
}

void try_to_wake_up_local(task_struct* p) {
    runqueue* rq = task_rq(p);
    if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current)) return;
    if (!spin_trylock(&p->pi_lock)) {  // pi_lock nests outside rq->lock
        spin_unlock(&rq->lock);
        spin_lock(&p->pi_lock);
        spin_lock(&rq->lock);
    }
    if (p->state & TASK_NORMAL) {
        // No task_waking step ran: the task keeps its own virtual run time
        // and its sleep state, from which activate_task counts it out.
        if (!task_on_rq_queued(p)) {
            activate_task(rq, p, ENQUEUE_WAKEUP);
            p->on_rq = 1;
            if (p->flags & PF_WQ_WORKER) wq_worker_waking_up(p, rq->cpu);
        }
        ttwu_do_wakeup_rq(rq, p, 0);
    }
    spin_unlock(&p->pi_lock);
}

int wake_up_process(task_struct* p) {
    WARN_ON(p->state & (__TASK_STOPPED | __TASK_TRACED));
    return try_to_wake_up(p, TASK_NORMAL, 0);
}

int wake_up_state(task_struct* p, unsigned int state) { return try_to_wake_up(p, state, 0); }

extern "C" int default_wake_function_task(task_struct* p, unsigned mode, int wake_flags) {
    return try_to_wake_up(p, mode, wake_flags);
}

void sched_ttwu_pending() {
    runqueue* rq = this_rq();
    // The list is pushed newest first: activate in wake-up order, so tasks
    // of one real-time priority queue in the order they were woken.
    lockless_list_node* list = llist_reverse_order(llist_del_all(&rq->wake_list));
    if (!list) return;
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    while (list) {
        task_struct* p = container_of(list, task_struct, wake_entry);
        list = list->next;
        ttwu_do_activate(rq, p);
    }
    spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi() {
    // The interrupt dispatch around the handler already counts as
    // interrupt context; an empty list means the interrupt only made the
    // interrupted code notice need-resched.
    if (llist_empty(&this_rq()->wake_list)) return;
    sched_ttwu_pending();
}

void wake_up_if_idle(int cpu) {
    runqueue* rq = cpu_rq(cpu);
    if (!is_idle_task(read_once(rq->curr))) return;
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (is_idle_task(rq->curr)) smp_send_reschedule(cpu);
    spin_unlock_irqrestore(&rq->lock, flags);
}

void kick_process(task_struct* p) {
    int cpu = get_cpu();
    if (static_cast<int>(task_cpu(p)) != cpu && task_curr(p)) smp_send_reschedule(task_cpu(p));
    put_cpu();
}

// --- New tasks --------------------------------------------------------

// Scheduling fields of a task that has never run (also used for idle tasks).
void sched_reset_entity(task_struct* p) {
    p->on_rq = 0;
    p->se.queued = 0;
    p->se.stamp = 0;
    p->se.total_runtime = 0;
    p->se.runtime_at_pick = 0;
    p->se.migrations = 0;
    p->se.vruntime = 0;
    p->se.avg = {};
    RB_CLEAR_NODE(&p->se.timeline_node);
    INIT_LIST_HEAD(&p->se.task_link);
    RB_CLEAR_NODE(&p->dl.rb_node);
    p->dl = {};
    RB_CLEAR_NODE(&p->dl.rb_node);
    p->dl.dl_new = 1;
    init_dl_task_timer(&p->dl);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    INIT_LIST_HEAD(&p->rt.run_link);
}

int sched_fork(unsigned long, task_struct* p) {
    sched_reset_entity(p);
    p->state = TASK_RUNNING;
    rt_mutex_init_task(p);
    p->prio = current->normal_prio;
    if (p->sched_reset_on_fork) {
        if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (p->static_prio < NICE_TO_PRIO(0)) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->static_prio;
        apply_task_weight(p);
        p->sched_reset_on_fork = 0;
    }
    if (dl_prio(p->prio)) return -EAGAIN;
    p->sclass = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
    if (p->sclass->task_fork) p->sclass->task_fork(p);

    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    set_task_cpu(p, smp_processor_id());
    spin_unlock_irqrestore(&p->pi_lock, flags);
    p->on_cpu = 0;
    task_thread_info(p)->preempt_count = 0;
    return 0;
}

void wake_up_new_task(task_struct* p) {
    unsigned long flags;
    spin_lock_irqsave(&p->pi_lock, flags);
    set_task_cpu(p, select_task_rq(p, task_cpu(p), SD_BALANCE_FORK, 0));
    runqueue* rq = lock_task_rq_held(p);
    init_task_runnable_average(p);
    activate_task(rq, p, 0);
    p->on_rq = 1;
    check_preempt_curr(rq, p, WF_FORK);
    if (p->sclass->task_woken) p->sclass->task_woken(rq, p);
    spin_unlock(&rq->lock);
    spin_unlock_irqrestore(&p->pi_lock, flags);
}

// --- The tick and the load figures ------------------------------------

long calc_load_fold_active(runqueue* rq) {
    long active = static_cast<long>(rq->nr_running) + static_cast<int>(rq->nr_uninterruptible);
    long delta = 0;
    if (active != rq->calc_load_active) {
        delta = active - rq->calc_load_active;
        rq->calc_load_active = active;
    }
    return delta;
}

namespace {

// A busy or settling history decays towards the current load.
[[gnu::noinline]] void decay_cpu_load(runqueue* rq, u32 load) {
    for (unsigned i = 1; i < 5; i++) {
        u32 scale = 1u << i;
        u32 old = rq->cpu_load[i];
        u32 fresh = load > old ? load + scale - 1 : load;
        rq->cpu_load[i] = static_cast<u32>((static_cast<u64>(old) * (scale - 1) + fresh) >> i);
    }
}

[[gnu::noinline]] void fold_calc_load(runqueue* rq) {
    long delta = calc_load_fold_active(rq);
    if (delta) atomic_add(static_cast<int>(delta), &calc_load_tasks);
    rq->calc_load_update += LOAD_FREQ;
}

// The rare steps are out of line, so the tick keeps few registers here.
inline void update_cpu_load_active(runqueue* rq) {
    u32 load = rq->cfs.runnable_load;
    rq->last_load_update = jiffies;
    rq->nr_load_updates++;
    rq->cpu_load[0] = load;
    // An idle CPU's history is all zero and stays so: skip the decay.
    if (load || (rq->cpu_load[1] | rq->cpu_load[2] | rq->cpu_load[3] | rq->cpu_load[4])) decay_cpu_load(rq, load);
    sched_avg_update(rq);
    if (static_cast<long>(jiffies - rq->calc_load_update) >= 0) fold_calc_load(rq);
}

}  // namespace

__tick_hot void scheduler_tick() {
    int cpu = smp_processor_id();
    runqueue* rq = cpu_rq(cpu);
    // One register holds the run queue throughout: without this the
    // compiler derives its address from the CPU number again at each use.
    asm("" : "+r"(rq));
    ticket_lock(&rq->lock);
    update_rq_clock(rq);
    rq->curr->sclass->task_tick(rq, rq->curr, 0);
    update_cpu_load_active(rq);
    ticket_unlock(&rq->lock);
    rq->idle_balance = rq_idle(rq);
    trigger_load_balance(rq);
}

static unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active) {
    return static_cast<u32>(load * exp + active * (FIXED_1 - exp) + (FIXED_1 >> 1)) >> FSHIFT;
}

__tick_hot_later void calc_global_load(unsigned long) {
    if (static_cast<long>(jiffies - (calc_load_update + GLOBAL_DELAY)) < 0) return;
    long active = atomic_read(&calc_load_tasks);
    unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long* loads, unsigned long offset, int shift) {
    for (int i = 0; i < 3; i++) loads[i] = (avenrun[i] + offset) << shift;
}

unsigned long wait_task_inactive(task_struct* p, long match_state) {
    for (;;) {
        while (read_once(p->on_cpu)) {
            if (match_state && read_once(p->state) != match_state) return 0;
            cpu_relax();
        }
        unsigned long flags;
        runqueue* rq = lock_task_rq(p, &flags);
        bool running = p->on_cpu;
        bool queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (!match_state || p->state == match_state) ncsw = p->nvcsw | 0x80000000UL;
        unlock_task_rq(rq, p, flags);
        if (!ncsw) return 0;
        if (running) continue;
        if (queued) {
            // Runnable but not running: let it run, then look again.
            schedule_timeout_uninterruptible(1);
            continue;
        }
        return ncsw;
    }
}
