// The real-time class: FIFO and round-robin tasks by strict priority, one
// list per priority and a bitmap that finds the most urgent non-empty one.
//
// Push and pull keep the most urgent real-time tasks spread over the CPUs
// (the priority map tells which CPUs run something less urgent). The
// budget limits real-time work to a runtime per period: a CPU whose
// real-time tasks exceed it takes its whole queue out of the running count
// until the period timer refills it; CPUs lend each other spare budget.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktime.h>
#include <ulvek/math64.h>
#include <ulvek/posix-timers.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/signal_group.h>
#include <ulvek/smp.h>

constinit int sysctl_sched_rt_period = 1000000;
constinit int sysctl_sched_rt_runtime = 950000;
constinit int sched_rr_timeslice = RR_TIMESLICE;
constinit rt_bandwidth def_rt_bandwidth;
// Scratch mask of the lowest-priority search.
DEFINE_PER_CPU(cpumask, local_cpu_mask);

void init_sched_rt_class() {
    unsigned cpu;
    for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

namespace {

constexpr int RT_BITMAP_END = MAX_RT_PRIO;  // always set: ends the search
constexpr int PUSH_TRIES = 3;

runqueue* rq_of_rt(rt_rq* rt) { return container_of(rt, runqueue, rt); }

bool rt_task(const task_struct* p) { return rt_prio(p->prio); }

int first_set_prio(const rt_rq* rt) {
    for (int w = 0; w < RT_BITMAP_WORDS; w++)
        if (rt->prio_bitmap[w]) return w * 32 + __builtin_ctz(rt->prio_bitmap[w]);
    return RT_BITMAP_END;
}
void bitmap_set_prio(rt_rq* rt, int prio) { rt->prio_bitmap[prio / 32] |= 1u << (prio % 32); }
void bitmap_clear_prio(rt_rq* rt, int prio) { rt->prio_bitmap[prio / 32] &= ~(1u << (prio % 32)); }

// --- Overload marks in the root domain --------------------------------

void rt_set_overload(runqueue* rq) { overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count, true); }
void rt_clear_overload(runqueue* rq) { overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count, false); }

void update_rt_migration(rt_rq* rt) {
    runqueue* rq = rq_of_rt(rt);
    overload_track(rq, &rt->overloaded, rt->nr_migratory && rt->nr_total > 1, &rq->rd->rto_mask, &rq->rd->rto_count);
}

// --- Pushable tasks -----------------------------------------------------

void enqueue_pushable(runqueue* rq, task_struct* p) {
    plist_del(&p->pushable_tasks, &rq->rt.pushable);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable);
    if (p->prio < rq->rt.next_highest) rq->rt.next_highest = p->prio;
}

void dequeue_pushable(runqueue* rq, task_struct* p) {
    plist_del(&p->pushable_tasks, &rq->rt.pushable);
    rq->rt.next_highest = plist_head_empty(&rq->rt.pushable)
                              ? MAX_RT_PRIO
                              : container_of(plist_first(&rq->rt.pushable), task_struct, pushable_tasks)->prio;
}

bool has_pushable(const runqueue* rq) { return !plist_head_empty(&rq->rt.pushable); }

// --- Counting in the run queue ---------------------------------------

void rt_uncount(rt_rq* rt) {
    if (!rt->counted) return;
    runqueue* rq = rq_of_rt(rt);
    BUG_ON(!rq->nr_running);
    rq_count_sub(rq, rt->nr_queued);
    rt->counted = 0;
}

void rt_count(rt_rq* rt) {
    if (rt->counted || rt->throttled || !rt->nr_queued) return;
    rq_count_add(rq_of_rt(rt), rt->nr_queued);
    rt->counted = 1;
}

// --- The period timer and the budget ----------------------------------

bool bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

void start_rt_bandwidth(rt_bandwidth* b) {
    if (!bandwidth_enabled() || b->runtime == RUNTIME_INF) return;
    if (hrtimer_active(&b->period_timer)) return;
    unsigned long flags;
    spin_lock_irqsave(&b->period_lock, flags);
    start_bandwidth_timer(&b->period_timer, b->period);
    spin_unlock_irqrestore(&b->period_lock, flags);
}

// Takes spare budget from the other CPUs of the root domain: each gives its
// share of what it has left, until this budget reaches the period.
// Called with rt->budget_lock held; drops and retakes it.
void balance_runtime(rt_rq* rt) {
    if (rt->used_time <= rt->budget) return;
    spin_unlock(&rt->budget_lock);
    root_domain* rd = rq_of_rt(rt)->rd;
    u64 period = static_cast<u64>(def_rt_bandwidth.period);
    int weight = static_cast<int>(cpumask_weight(&rd->span));
    spin_lock(&def_rt_bandwidth.period_lock);
    unsigned cpu;
    for_each_cpu(cpu, &rd->span) {
        rt_rq* other = &cpu_rq(cpu)->rt;
        if (other == rt) continue;
        spin_lock(&other->budget_lock);
        if (other->budget != RUNTIME_INF) {
            s64 diff = static_cast<s64>(other->budget - other->used_time);
            if (diff > 0) {
                diff = div64_s64(diff, weight);
                if (rt->budget + diff > period) diff = static_cast<s64>(period - rt->budget);
                other->budget -= diff;
                rt->budget += diff;
            }
        }
        spin_unlock(&other->budget_lock);
        if (rt->budget == period) break;
    }
    spin_unlock(&def_rt_bandwidth.period_lock);
    spin_lock(&rt->budget_lock);
}

// rt->budget_lock held.
bool rt_budget_exceeded(rt_rq* rt) {
    static bool announced;  // the throttling line is printed once per boot
    if (rt->throttled) return true;
    if (rt->budget >= static_cast<u64>(def_rt_bandwidth.period)) return false;
    balance_runtime(rt);
    if (rt->budget == RUNTIME_INF) return false;
    if (rt->used_time > rt->budget) {
        if (def_rt_bandwidth.runtime) {
            rt->throttled = 1;
            if (!announced) {
                announced = true;
                // Deferred: the run-queue lock is held, and a console
                // unlock could wake a task onto this very queue.
                printk_deferred(KERN_WARNING "sched: RT throttling activated\n");
            }
        } else {
            rt->used_time = 0;
        }
        if (rt->throttled) {
            rt_uncount(rt);
            return true;
        }
    }
    return false;
}

// Refills every online CPU's budget by the periods that passed; 1 when the
// timer may stop.
int refill_periods(rt_bandwidth* b, int overrun) {
    int idle = 1;
    bool any_throttled = false;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        runqueue* rq = cpu_rq(cpu);
        rt_rq* rt = &rq->rt;
        spin_lock(&rq->lock);
        bool enqueue = false;
        if (rt->used_time) {
            spin_lock(&rt->budget_lock);
            if (rt->throttled) balance_runtime(rt);
            u64 give = static_cast<u64>(overrun) * rt->budget;
            rt->used_time -= rt->used_time < give ? rt->used_time : give;
            if (rt->throttled && rt->used_time < rt->budget) {
                rt->throttled = 0;
                enqueue = true;
                if (rt->nr_queued && rq->curr == rq->idle) rq->clock_skip_update &= ~1u;
            }
            if (rt->used_time || rt->nr_queued) idle = 0;
            spin_unlock(&rt->budget_lock);
        } else if (rt->nr_queued) {
            idle = 0;
            if (!rt->throttled) enqueue = true;
        }
        if (rt->throttled) any_throttled = true;
        if (enqueue && rt->nr_queued) {
            rt_count(rt);
            resched_curr(rq);
        }
        spin_unlock(&rq->lock);
    }
    if (!any_throttled && (!bandwidth_enabled() || b->runtime == RUNTIME_INF)) return 1;
    return idle;
}

hrtimer_restart sched_rt_period_timer(hrtimer* timer) {
    rt_bandwidth* b = container_of(timer, rt_bandwidth, period_timer);
    int idle = 0;
    for (;;) {
        u64 overrun = hrtimer_forward_now(timer, b->period);
        if (!overrun) break;
        idle = refill_periods(b, static_cast<int>(overrun));
    }
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// --- Queue bookkeeping ------------------------------------------------

void inc_rt_tasks(rt_rq* rt, task_struct* p) {
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    rt->nr_queued++;
    runqueue* rq = rq_of_rt(rt);
    if (prio < rt->highest) {
        rt->highest = prio;
        if (rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
    }
    rt->nr_total++;
    if (p->nr_cpus_allowed > 1) rt->nr_migratory++;
    update_rt_migration(rt);
    start_rt_bandwidth(&def_rt_bandwidth);
}

void dec_rt_tasks(rt_rq* rt, task_struct* p) {
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    WARN_ON(!rt->nr_queued);
    rt->nr_queued--;
    runqueue* rq = rq_of_rt(rt);
    int prev = rt->highest;
    if (!rt->nr_queued) {
        rt->highest = MAX_RT_PRIO;
    } else {
        WARN_ON(prio < rt->highest);
        if (prio == rt->highest) rt->highest = first_set_prio(rt);
    }
    if (rq->online && rt->highest != prev) cpupri_set(&rq->rd->cpupri, rq->cpu, rt->highest);
    rt->nr_total--;
    if (p->nr_cpus_allowed > 1) rt->nr_migratory--;
    update_rt_migration(rt);
}

void enqueue_entity_rt(rt_rq* rt, task_struct* p, bool head) {
    list_link* q = &rt->queues[p->prio];
    if (head) list_add(&p->rt.run_link, q);
    else list_add_tail(&p->rt.run_link, q);
    bitmap_set_prio(rt, p->prio);
    inc_rt_tasks(rt, p);
}

void dequeue_entity_rt(rt_rq* rt, task_struct* p) {
    list_del_init(&p->rt.run_link);
    if (list_empty(&rt->queues[p->prio])) bitmap_clear_prio(rt, p->prio);
    dec_rt_tasks(rt, p);
}

bool on_rt_rq(const task_struct* p) { return !list_empty(&p->rt.run_link); }

void update_curr_rt(runqueue* rq) {
    task_struct* curr = rq->curr;
    if (curr->sclass != &rt_sched_class) return;
    s64 delta = static_cast<s64>(rq->clock_task - curr->se.stamp);
    if (delta <= 0) return;
    curr->se.total_runtime += delta;
    account_group_exec_runtime(curr, delta);
    curr->se.stamp = rq->clock_task;
    rq->rt_avg += delta;
    sched_avg_update(rq);
    if (!bandwidth_enabled()) return;
    rt_rq* rt = &rq->rt;
    if (rt->budget == RUNTIME_INF) return;
    spin_lock(&rt->budget_lock);
    rt->used_time += delta;
    if (rt_budget_exceeded(rt)) resched_curr(rq);
    spin_unlock(&rt->budget_lock);
}

void enqueue_task_rt(runqueue* rq, task_struct* p, int flags) {
    if (flags & ENQUEUE_WAKEUP) p->rt.watchdog_ticks = 0;
    rt_rq* rt = &rq->rt;
    rt_uncount(rt);
    enqueue_entity_rt(rt, p, flags & ENQUEUE_HEAD);
    rt_count(rt);
    if (rq->curr != p && p->nr_cpus_allowed > 1) enqueue_pushable(rq, p);
}

void dequeue_task_rt(runqueue* rq, task_struct* p, int) {
    update_curr_rt(rq);
    rt_rq* rt = &rq->rt;
    rt_uncount(rt);
    if (on_rt_rq(p)) dequeue_entity_rt(rt, p);
    rt_count(rt);
    dequeue_pushable(rq, p);
}

void requeue_task_rt(runqueue* rq, task_struct* p, bool head) {
    if (!on_rt_rq(p)) return;
    list_link* q = &rq->rt.queues[p->prio];
    if (head) list_move(&p->rt.run_link, q);
    else list_move_tail(&p->rt.run_link, q);
}

void yield_task_rt(runqueue* rq) { requeue_task_rt(rq, rq->curr, false); }

// --- Finding a CPU --------------------------------------------------------

int find_lowest_rq(task_struct* p) {
    cpumask* lowest = &this_cpu(local_cpu_mask);
    if (p->nr_cpus_allowed == 1) return -1;
    if (!cpupri_find(&task_rq(p)->rd->cpupri, p, lowest)) return -1;
    int cpu = static_cast<int>(task_cpu(p));
    if (cpumask_test_cpu(cpu, lowest)) return cpu;
    int this_cpu = static_cast<int>(smp_processor_id());
    if (!cpumask_test_cpu(this_cpu, lowest)) this_cpu = -1;
    rcu_read_lock();
    for (sched_domain* sd = read_once(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
        if (!(sd->flags & SD_WAKE_AFFINE)) continue;
        if (this_cpu != -1 && cpumask_test_cpu(this_cpu, &sd->span)) {
            rcu_read_unlock();
            return this_cpu;
        }
        cpumask both;
        cpumask_and(&both, lowest, &sd->span);
        unsigned best = cpumask_first(&both);
        if (best < nr_cpu_ids) {
            rcu_read_unlock();
            return static_cast<int>(best);
        }
    }
    rcu_read_unlock();
    if (this_cpu != -1) return this_cpu;
    unsigned any = cpumask_first(lowest);
    return any < nr_cpu_ids ? static_cast<int>(any) : -1;
}

int select_task_rq_rt(task_struct* p, int cpu, int sd_flag, int) {
    if (sd_flag != SD_BALANCE_WAKE_FLAG && sd_flag != SD_BALANCE_FORK) return cpu;
    task_struct* curr = read_once(cpu_rq(cpu)->curr);
    if (curr && rt_task(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1 && p->prio < cpu_rq(target)->rt.highest) return target;
    }
    return cpu;
}

// --- Push and pull ------------------------------------------------------

task_struct* pick_pushable(runqueue* rq) {
    if (!has_pushable(rq)) return nullptr;
    task_struct* p = container_of(plist_first(&rq->rt.pushable), task_struct, pushable_tasks);
    BUG_ON(task_cpu(p) != static_cast<unsigned>(rq->cpu));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!rt_task(p));
    return p;
}

// Finds and locks a run queue running something less urgent than p.
runqueue* find_lock_lowest_rq(task_struct* p, runqueue* rq) {
    for (int tries = 0; tries < PUSH_TRIES; tries++) {
        int cpu = find_lowest_rq(p);
        if (cpu == -1 || cpu == rq->cpu) return nullptr;
        runqueue* lowest = cpu_rq(cpu);
        if (lowest->rt.highest <= p->prio) return nullptr;
        if (lock_balance_pair(rq, lowest)) {
            if (task_rq(p) != rq || !cpumask_test_cpu(cpu, tsk_cpus_allowed(p)) || task_running(rq, p) ||
                !task_on_rq_queued(p)) {
                spin_unlock(&lowest->lock);
                return nullptr;
            }
        }
        if (lowest->rt.highest > p->prio) return lowest;
        spin_unlock(&lowest->lock);
    }
    return nullptr;
}

int push_rt_task(runqueue* rq) {
    if (!rq->rt.overloaded) return 0;
    task_struct* next = pick_pushable(rq);
    if (!next) return 0;
    for (;;) {
        if (WARN_ON(next == rq->curr)) return 0;
        if (next->prio < rq->curr->prio) {
            resched_curr(rq);
            return 0;
        }
        get_task_struct(next);
        runqueue* lowest = find_lock_lowest_rq(next, rq);
        if (lowest) {
            move_queued_task_locked(rq, lowest, next);
            resched_curr(lowest);
            spin_unlock(&lowest->lock);
            put_task_struct(next);
            return 1;
        }
        task_struct* p = pick_pushable(rq);
        if ((task_cpu(next) == static_cast<unsigned>(rq->cpu) && p == next) || !p) {
            put_task_struct(next);
            return 0;
        }
        put_task_struct(next);
        next = p;
    }
}

void push_rt_tasks(runqueue* rq) {
    while (push_rt_task(rq)) {
    }
}

bool pull_rt_task(runqueue* this_rq) {
    if (!atomic_read(&this_rq->rd->rto_count)) return false;
    smp_rmb();
    bool moved = false;
    unsigned cpu;
    for_each_cpu(cpu, &this_rq->rd->rto_mask) {
        if (static_cast<int>(cpu) == this_rq->cpu) continue;
        runqueue* src = cpu_rq(cpu);
        if (src->rt.next_highest >= this_rq->rt.highest) continue;
        lock_balance_pair(this_rq, src);
        task_struct* p = nullptr;
        task_struct* t;
        list_for_each_entry(t, &src->rt.pushable.nodes, pushable_tasks.node_link) {
            if (!task_running(src, t) && cpumask_test_cpu(this_rq->cpu, tsk_cpus_allowed(t))) {
                p = t;
                break;
            }
        }
        if (p && p->prio < this_rq->rt.highest) {
            WARN_ON(p == src->curr);
            WARN_ON(!task_on_rq_queued(p));
            if (p->prio >= src->curr->prio) {
                move_queued_task_locked(src, this_rq, p);
                moved = true;
            }
        }
        spin_unlock(&src->lock);
    }
    return moved;
}

// --- Class slots ----------------------------------------------------------

void check_preempt_curr_rt(runqueue* rq, task_struct* p, int) {
    task_struct* curr = rq->curr;
    if (p->prio < curr->prio) {
        resched_curr(rq);
        return;
    }
    if (p->prio == curr->prio && !test_tsk_need_resched(curr)) {
        cpumask* mask = &this_cpu(local_cpu_mask);
        if (curr->nr_cpus_allowed > 1 && cpupri_find(&rq->rd->cpupri, curr, nullptr) &&
            (p->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, p, mask))) {
            requeue_task_rt(rq, p, true);
            resched_curr(rq);
        }
    }
}

task_struct* pick_next_task_rt(runqueue* rq, task_struct* prev) {
    rt_rq* rt = &rq->rt;
    if (rt->highest > prev->prio) {
        pull_rt_task(rq);
        if (rq->stop && task_on_rq_queued(rq->stop)) return RETRY_TASK;
        if (rq->dl.nr_queued) return RETRY_TASK;
    }
    if (prev->sclass == &rt_sched_class) update_curr_rt(rq);
    if (!rt->counted) return nullptr;
    prev->sclass->put_prev_task(rq, prev);
    int prio = first_set_prio(rt);
    BUG_ON(prio >= RT_BITMAP_END);
    task_struct* p = list_first_entry(&rt->queues[prio], task_struct, rt.run_link);
    p->se.stamp = rq->clock_task;
    dequeue_pushable(rq, p);
    rq->post_schedule = has_pushable(rq);
    return p;
}

void put_prev_task_rt(runqueue* rq, task_struct* p) {
    update_curr_rt(rq);
    if (on_rt_rq(p) && p->nr_cpus_allowed > 1) enqueue_pushable(rq, p);
}

void set_curr_task_rt(runqueue* rq) {
    rq->curr->se.stamp = rq->clock_task;
    dequeue_pushable(rq, rq->curr);
}

void post_schedule_rt(runqueue* rq) { push_rt_tasks(rq); }

void task_woken_rt(runqueue* rq, task_struct* p) {
    task_struct* curr = rq->curr;
    if (!task_running(rq, p) && !test_tsk_need_resched(curr) && has_pushable(rq) && p->nr_cpus_allowed > 1 &&
        (dl_prio(curr->prio) || rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio))
        push_rt_tasks(rq);
}

void set_cpus_allowed_rt(task_struct* p, const cpumask* mask) {
    BUG_ON(!rt_task(p));
    if (!task_on_rq_queued(p)) return;
    int weight = static_cast<int>(cpumask_weight(mask));
    if ((p->nr_cpus_allowed > 1) == (weight > 1)) return;
    runqueue* rq = task_rq(p);
    if (weight <= 1) {
        if (!task_current(rq, p)) dequeue_pushable(rq, p);
        BUG_ON(!rq->rt.nr_migratory);
        rq->rt.nr_migratory--;
    } else {
        if (!task_current(rq, p)) enqueue_pushable(rq, p);
        rq->rt.nr_migratory++;
    }
    update_rt_migration(&rq->rt);
}

void rq_online_rt(runqueue* rq) {
    rt_rq* rt = &rq->rt;
    if (rt->overloaded) rt_set_overload(rq);
    if (scheduler_running) {
        spin_lock(&def_rt_bandwidth.period_lock);
        spin_lock(&rt->budget_lock);
        rt->budget = def_rt_bandwidth.runtime;
        rt->used_time = 0;
        rt->throttled = 0;
        spin_unlock(&rt->budget_lock);
        spin_unlock(&def_rt_bandwidth.period_lock);
    }
    cpupri_set(&rq->rd->cpupri, rq->cpu, rt->highest);
}

// Takes back what this CPU lent or borrowed, so the budgets of the CPUs
// that stay add up again.
void rq_offline_rt(runqueue* rq) {
    rt_rq* rt = &rq->rt;
    if (rt->overloaded) rt_clear_overload(rq);
    if (scheduler_running) {
        spin_lock(&def_rt_bandwidth.period_lock);
        spin_lock(&rt->budget_lock);
        u64 def = def_rt_bandwidth.runtime;
        if (rt->budget != RUNTIME_INF && rt->budget != def) {
            s64 want = static_cast<s64>(def - rt->budget);
            unsigned cpu;
            for_each_cpu(cpu, &rq->rd->span) {
                rt_rq* other = &cpu_rq(cpu)->rt;
                if (other == rt || other->budget == RUNTIME_INF) continue;
                spin_lock(&other->budget_lock);
                if (want > 0) {
                    s64 take = static_cast<s64>(other->budget) < want ? static_cast<s64>(other->budget) : want;
                    other->budget -= take;
                    want -= take;
                } else {
                    other->budget -= want;
                    want = 0;
                }
                spin_unlock(&other->budget_lock);
                if (!want) break;
            }
            BUG_ON(want);
        }
        rt->budget = RUNTIME_INF;
        rt->throttled = 0;
        spin_unlock(&rt->budget_lock);
        spin_unlock(&def_rt_bandwidth.period_lock);
        if (rt->nr_queued) {
            rt_count(rt);
            resched_curr(rq);
        }
    }
    cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// Counts the ticks a real-time task runs without sleeping; past its
// RLIMIT_RTTIME the CPU-timer check of this tick enforces the limit.
void rt_watchdog(task_struct* p) {
    const rlimit& lim = p->signal->rlim[RLIMIT_RTTIME];
    unsigned long soft = read_once(lim.rlim_cur);
    if (soft == RLIM_INFINITY) return;
    unsigned long hard = read_once(lim.rlim_max);
    if (p->rt.watchdog_stamp != static_cast<u32>(jiffies)) {
        p->rt.watchdog_ticks++;
        p->rt.watchdog_stamp = static_cast<u32>(jiffies);
    }
    unsigned long usecs = soft < hard ? soft : hard;
    unsigned long limit_ticks = (usecs + USEC_PER_SEC / HZ - 1) / (USEC_PER_SEC / HZ);
    if (p->rt.watchdog_ticks > limit_ticks) p->cputime_expires.sched_exp = p->se.total_runtime;
}

void task_tick_rt(runqueue* rq, task_struct* p, int) {
    update_curr_rt(rq);
    if (p->signal) rt_watchdog(p);
    if (p->policy != SCHED_RR) return;
    if (--p->rt.slice) return;
    p->rt.slice = sched_rr_timeslice;
    if (p->rt.run_link.prev != p->rt.run_link.next) {
        requeue_task_rt(rq, p, false);
        resched_curr(rq);
    }
}

void switched_from_rt(runqueue* rq, task_struct* p) {
    if (!task_on_rq_queued(p) || rq->rt.nr_queued) return;
    if (pull_rt_task(rq)) resched_curr(rq);
}

void switched_to_rt(runqueue* rq, task_struct* p) {
    if (!task_on_rq_queued(p) || rq->curr == p) return;
    if (p->nr_cpus_allowed > 1 && rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p)) return;
    if (p->prio < rq->curr->prio) resched_curr(rq);
}

void prio_changed_rt(runqueue* rq, task_struct* p, int oldprio) {
    if (!task_on_rq_queued(p)) return;
    if (rq->curr == p) {
        if (oldprio < p->prio) pull_rt_task(rq);
        if (rq->curr == p && p->prio > rq->rt.highest) resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

unsigned int get_rr_interval_rt(runqueue*, task_struct* p) {
    return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0;
}

}  // namespace

void init_rt_bandwidth(rt_bandwidth* b, u64 period, u64 runtime) {
    b->period = static_cast<ktime_t>(period);
    b->runtime = runtime;
    spin_lock_init(&b->period_lock);
    hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    b->period_timer.callback = sched_rt_period_timer;
}

void init_rt_rq(rt_rq* rt) {
    for (auto& q : rt->queues) INIT_LIST_HEAD(&q);
    for (auto& w : rt->prio_bitmap) w = 0;
    bitmap_set_prio(rt, RT_BITMAP_END);
    rt->nr_queued = 0;
    rt->highest = rt->next_highest = MAX_RT_PRIO;
    rt->nr_migratory = rt->nr_total = 0;
    rt->overloaded = 0;
    plist_head_init(&rt->pushable);
    rt->counted = 0;
    rt->used_time = 0;
    rt->throttled = 0;
    rt->budget = 0;
    spin_lock_init(&rt->budget_lock);
}

bool sched_rt_bandwidth_account(rt_rq* rt) {
    return hrtimer_active(&def_rt_bandwidth.period_timer) || rt->used_time < def_rt_bandwidth.runtime;
}

// A changed setting: the default record and every CPU's budget.
void sched_rt_apply_bandwidth(u64 period, u64 runtime) {
    unsigned long flags;
    spin_lock_irqsave(&def_rt_bandwidth.period_lock, flags);
    unsigned cpu;
    for_each_possible_cpu(cpu) {
        rt_rq* rt = &cpu_rq(cpu)->rt;
        spin_lock(&rt->budget_lock);
        rt->budget = runtime;
        spin_unlock(&rt->budget_lock);
    }
    def_rt_bandwidth.period = static_cast<ktime_t>(period);
    def_rt_bandwidth.runtime = runtime;
    spin_unlock_irqrestore(&def_rt_bandwidth.period_lock, flags);
    // A running timer still counts the old period (up to a second away):
    // restart it on the new one, so budgets refill at the new rate at once.
    hrtimer* timer = &def_rt_bandwidth.period_timer;
    if (hrtimer_cancel(timer)) {
        hrtimer_set_expires(timer, timer->clock_base->get_time());
        start_rt_bandwidth(&def_rt_bandwidth);
    }
}

constinit const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .migrate_task_rq = nullptr,
    .post_schedule = post_schedule_rt,
    .task_waking = nullptr,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_rt,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
