// The deadline class: earliest deadline first, each task isolated by a
// constant-bandwidth server. Every instance gets an absolute deadline and
// a fresh budget; a task that used up its budget is throttled until its
// replenishment timer fires at the deadline. Push and pull keep the
// earliest deadlines spread over the CPUs, using the deadline heap.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/posix-timers.h>
#include <ulvek/printk.h>
#include <ulvek/rtmutex.h>

// Runnable deadline tasks with budget left sit in their run queue's tree, and the running one
// stays there while off the pushable tree of movable waiting tasks. Enqueueing settles deadline
// and budget, then updates the cached earliest deadlines, the root domain's heap and its overload
// mark, which push and pull use to choose CPUs. update_curr_dl charges the running task; at zero
// budget it takes the task out and arms the timer, whose handler requeues it through
// enqueue_task_dl. The tree and its counters change under the run-queue lock, which push, pull and
// a class change can drop for a while.
constinit dl_bandwidth def_dl_bandwidth;
// Scratch mask of the later-CPU search.
DEFINE_PER_CPU(cpumask, local_cpu_mask_dl);

void init_sched_dl_class() {
    unsigned cpu;
    // Goes over possible CPUs rather than online ones, so a CPU brought up later starts with an
    // empty mask too.
    for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

namespace {

constexpr int PUSH_TRIES = 3;

task_struct* dl_task_of(dl_entity* dl) { return container_of(dl, task_struct, dl); }
runqueue* rq_of_dl(dl_rq* d) { return container_of(d, runqueue, dl); }
// Relies on erased nodes being marked empty. A throttled task is off this tree even while
// task_on_rq_queued still holds for it.
bool on_dl_rq(const dl_entity* dl) { return !RB_EMPTY_NODE(&dl->rb_node); }
// Tests the effective priority, so a task boosted into the class counts as well; enqueue_task_dl
// looks at normal_prio when it needs the task's own class.
bool dl_task(const task_struct* p) { return dl_prio(p->prio); }

// --- Overload marks -------------------------------------------------------

void dl_set_overload(runqueue* rq) { overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count, true); }
void dl_clear_overload(runqueue* rq) { overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count, false); }

void update_dl_migration(dl_rq* d) {
    runqueue* rq = rq_of_dl(d);
    // Overloaded means at least two queued tasks, one or more of them movable. Two tasks both
    // bound to this CPU leave it unmarked, since another CPU would find nothing to pull.
    overload_track(rq, &d->overloaded, d->nr_migratory && d->nr_queued > 1, &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

// --- Ordered trees ------------------------------------------------------

dl_entity* entity_of_node(rbtree_node* n) { return rb_entry(n, dl_entity, rb_node); }
dl_entity* entity_of_pushable(rbtree_node* n) { return &rb_entry(n, task_struct, pushable_dl_tasks)->dl; }

// The deadline of the earliest task after the leftmost that could be
// pulled to this CPU; 0 when none.
u64 next_pullable_deadline(runqueue* rq) {
    if (!rq->dl.leftmost) return 0;
    // The leftmost is skipped because it is the one this CPU should run. The walk follows deadline
    // order, so the first match is the earliest.
    for (rbtree_node* n = rb_next(rq->dl.leftmost); n; n = rb_next(n)) {
        task_struct* p = dl_task_of(entity_of_node(n));
        if (!task_running(rq, p) && cpumask_test_cpu(rq->cpu, tsk_cpus_allowed(p))) return p->dl.deadline;
    }
    return 0;
}

void inc_dl_tasks(dl_rq* d, dl_entity* dl) {
    runqueue* rq = rq_of_dl(d);
    task_struct* p = dl_task_of(dl);
    WARN_ON(!dl_prio(p->prio));
    d->nr_queued++;
    rq_count_add(rq, 1);
    // Zero stands for no deadline. With 500 cached as earliest, an arriving 300 takes its place
    // and 500 moves to next_earliest; a 400 after that is not before 300 but is before 500, so the
    // pullable walk runs again.
    if (d->earliest == 0 || dl_time_before(dl->deadline, d->earliest)) {
        d->next_earliest = d->earliest;
        d->earliest = dl->deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, dl->deadline, 1);
    } else if (d->next_earliest == 0 || dl_time_before(dl->deadline, d->next_earliest)) {
        d->next_earliest = next_pullable_deadline(rq);
    }
    // dec_dl_tasks subtracts by the same test, so set_cpus_allowed_dl has to correct the count
    // when the mask of a queued task changes.
    if (p->nr_cpus_allowed > 1) d->nr_migratory++;
    update_dl_migration(d);
}

void dec_dl_tasks(dl_rq* d, dl_entity* dl) {
    runqueue* rq = rq_of_dl(d);
    task_struct* p = dl_task_of(dl);
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!d->nr_queued);
    d->nr_queued--;
    rq_count_sub(rq, 1);
    // The node is already erased, so leftmost is the new head and both deadlines are read afresh.
    // An empty queue withdraws the CPU's deadline from the heap.
    if (!d->nr_queued) {
        d->earliest = d->next_earliest = 0;
        cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    } else {
        d->earliest = entity_of_node(d->leftmost)->deadline;
        d->next_earliest = next_pullable_deadline(rq);
        cpudl_set(&rq->rd->cpudl, rq->cpu, d->earliest, 1);
    }
    if (p->nr_cpus_allowed > 1) d->nr_migratory--;
    update_dl_migration(d);
}

void enqueue_entity_tree(dl_rq* d, dl_entity* dl) {
    // The tree comes before the counters: inc_dl_tasks may walk from leftmost and needs the new
    // node in place.
    rb_insert_leftmost(&dl->rb_node, &d->tree, &d->leftmost, [](rbtree_node* a, rbtree_node* b) {
        return dl_time_before(entity_of_node(a)->deadline, entity_of_node(b)->deadline);
    });
    inc_dl_tasks(d, dl);
}

void dequeue_entity_tree(dl_rq* d, dl_entity* dl) {
    // dequeue_task_dl charges the task first, which may already have thrown it out of the tree;
    // counting it down a second time would corrupt nr_queued.
    if (!on_dl_rq(dl)) return;
    rb_erase_leftmost(&dl->rb_node, &d->tree, &d->leftmost);
    dec_dl_tasks(d, dl);
}

void enqueue_pushable_dl(runqueue* rq, task_struct* p) {
    // Linking a node twice would corrupt the tree. The running task is kept out by
    // pick_next_task_dl and put back by put_prev_task_dl.
    BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
    rb_insert_leftmost(&p->pushable_dl_tasks, &rq->dl.pushable_tree, &rq->dl.pushable_leftmost,
                       [](rbtree_node* a, rbtree_node* b) {
                           return dl_time_before(entity_of_pushable(a)->deadline, entity_of_pushable(b)->deadline);
                       });
}

void dequeue_pushable_dl(runqueue* rq, task_struct* p) {
    if (RB_EMPTY_NODE(&p->pushable_dl_tasks)) return;
    rb_erase_leftmost(&p->pushable_dl_tasks, &rq->dl.pushable_tree, &rq->dl.pushable_leftmost);
}

bool has_pushable_dl(const runqueue* rq) { return rq->dl.pushable_leftmost != nullptr; }

// --- Instances, budgets and the replenishment timer ---------------------

// Whether the budget left would exceed the bandwidth over the time left
// before the deadline (both sides scaled down to stay in 64 bits).
bool dl_overflow_at(const dl_entity* dl, const dl_entity* pi, u64 t) {
    // Compares runtime / (deadline - t) with dl_runtime / dl_period by cross-multiplying. Scaling
    // aside, a reservation of 10 per 100 with 5 left and 20 to go gives 100 * 5 = 500 against 20 *
    // 10 = 200, so the old deadline cannot be kept.
    u64 left = (pi->dl_period >> DL_SCALE) * (static_cast<u64>(dl->runtime) >> DL_SCALE);
    u64 right = ((dl->deadline - t) >> DL_SCALE) * (pi->dl_runtime >> DL_SCALE);
    return dl_time_before(right, left);
}

void new_instance(dl_entity* dl, const dl_entity* pi, runqueue* rq) {
    // Counts from the current clock and drops leftover budget or debt. The parameters come from
    // pi, which may be a donor's, while the result is stored in dl.
    dl->deadline = rq->clock + pi->dl_deadline;
    dl->runtime = static_cast<s64>(pi->dl_runtime);
}

void replenish_dl_entity(dl_entity* dl, const dl_entity* pi) {
    static bool lag_reported;  // once per boot
    runqueue* rq = task_rq(dl_task_of(dl));
    // A zero dl_runtime would keep the loop below from ever raising the budget, so it would not
    // end.
    BUG_ON(pi->dl_runtime == 0);
    // A boosted task of another class has no deadline parameters of its own, hence no deadline to
    // carry forward; it starts from pi's.
    if (dl->dl_deadline == 0) new_instance(dl, pi, rq);
    // Debt is carried over, not forgiven. With 10 per 100, a runtime of -25 takes three rounds to
    // reach 5 and moves the deadline 300 later.
    while (dl->runtime <= 0) {
        dl->deadline += pi->dl_period;
        dl->runtime += static_cast<s64>(pi->dl_runtime);
    }
    // A deadline still in the past after catching up would sort ahead of current ones, so the
    // entity starts over from now.
    if (dl_time_before(dl->deadline, rq->clock)) {
        if (!lag_reported) {
            lag_reported = true;
            printk_deferred(KERN_WARNING "sched: DL replenish lagged to much\n");  // run-queue lock held
        }
        new_instance(dl, pi, rq);
    }
    dl->dl_yielded = 0;
    dl->dl_throttled = 0;
}

// Starts the timer at the absolute deadline (translated to the timer's
// clock); false when the deadline already passed or the entity is boosted.
bool start_replenish_timer(dl_entity* dl, bool boosted) {
    // A boosted task holds a lock that a more urgent task waits for, so it must not sit out a
    // throttle; false tells the caller to replenish at once.
    if (boosted) return false;
    runqueue* rq = task_rq(dl_task_of(dl));
    ktime_t now = dl->dl_timer.clock_base ? dl->dl_timer.clock_base->get_time() : 0;
    // The distance to the deadline is carried over, not its value. Deadline 1000 at queue clock
    // 900 and timer clock 5000 gives 5100, still 100 ahead.
    ktime_t act = static_cast<ktime_t>(dl->deadline) + (now - static_cast<ktime_t>(rq->clock));
    if ((act - now) / 1000 < 0) return false;
    ignore_result(hrtimer_start_range_ns(&dl->dl_timer, act, 0, MODE_ABSOLUTE));
    return hrtimer_active(&dl->dl_timer);
}

void enqueue_task_dl(runqueue* rq, task_struct* p, int flags);
void check_preempt_curr_dl(runqueue* rq, task_struct* p, int flags);
int push_dl_task(runqueue* rq);

hrtimer_restart dl_task_timer(hrtimer* timer) {
    dl_entity* dl = container_of(timer, dl_entity, dl_timer);
    task_struct* p = dl_task_of(dl);
    // The task's own run queue, wherever the timer fired: a throttled task
    // may have been charged from the other CPU or woken there meanwhile.
    unsigned long flags;
    local_irq_save(flags);
    runqueue* rq = lock_task_rq_held(p);
    // Before the lock was taken the task may have left the class, been reset, boosted or
    // replenished; the expiry is then stale and must change nothing.
    if (!dl_task(p) || dl->dl_new || dl->dl_boosted || !dl->dl_throttled) goto out;
    update_rq_clock(rq);
    // The task sleeps: it gets its budget back and loses the throttle, but stays out of the tree
    // until a wakeup queues it.
    if (!task_on_rq_queued(p)) {
        replenish_dl_entity(dl, dl);
        goto out;
    }
    // ENQUEUE_REPLENISH is what carries a throttled task past the early return in enqueue_task_dl.
    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
    if (dl_task(rq->curr)) check_preempt_curr_dl(rq, p, 0);
    else resched_curr(rq);
    if (has_pushable_dl(rq)) push_dl_task(rq);
out:
    spin_unlock(&rq->lock);
    local_irq_restore(flags);
    return HRTIMER_NORESTART;
}

void update_curr_dl(runqueue* rq) {
    task_struct* curr = rq->curr;
    dl_entity* dl = &curr->dl;
    // A throttled task can still be current until the switch happens; being off the tree, it is
    // not charged or throttled again.
    if (!dl_task(curr) || !on_dl_rq(dl)) return;
    s64 delta = static_cast<s64>(rq->clock_task - curr->se.stamp);
    if (delta <= 0) return;
    curr->se.total_runtime += delta;
    account_group_exec_runtime(curr, delta);
    curr->se.stamp = rq->clock_task;
    rq->rt_avg += delta;
    sched_avg_update(rq);
    // After a yield the budget is already zero, and charging on top would cost the task part of
    // its next instance.
    if (!dl->dl_yielded) dl->runtime -= delta;
    if (dl->runtime <= 0) {
        dl->dl_throttled = 1;
        dequeue_entity_tree(&rq->dl, dl);
        dequeue_pushable_dl(rq, curr);
        // Without a timer the task is replenished and requeued right away, usually with a later
        // deadline.
        if (!start_replenish_timer(dl, dl->dl_boosted)) enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        // Holds both when the task left the tree and when its new deadline put it behind another.
        if (rq->dl.leftmost != &dl->rb_node) resched_curr(rq);
    }
    // Deadline time counts against the real-time budget too.
    if (sysctl_sched_rt_runtime >= 0) {
        rt_rq* rt = &rq->rt;
        spin_lock(&rt->budget_lock);
        if (sched_rt_bandwidth_account(rt)) rt->used_time += delta;
        spin_unlock(&rt->budget_lock);
    }
}

void enqueue_task_dl(runqueue* rq, task_struct* p, int flags) {
    dl_entity* dl = &p->dl;
    const dl_entity* pi = dl;
    task_struct* donor = rt_mutex_get_top_task(p);
    // While boosted by a deadline task, the entity runs on that donor's period and budget instead
    // of its own.
    if (dl->dl_boosted && donor && dl_prio(donor->normal_prio)) {
        pi = &donor->dl;
    } else if (!dl_prio(p->normal_prio)) {
        // A boosted task losing its boost: only the replenishment may
        // reach here, and the task is not queued.
        BUG_ON(!dl->dl_boosted || flags != ENQUEUE_REPLENISH);
        return;
    }
    // A throttled task that wakes stays out until its timer fires; otherwise a short sleep would
    // be a way around the throttle.
    if (dl->dl_throttled && !(flags & ENQUEUE_REPLENISH)) return;
    BUG_ON(on_dl_rq(dl));
    if (dl->dl_new) {
        WARN_ON(dl->dl_throttled);
        new_instance(dl, pi, rq);
        dl->dl_new = 0;
    } else if (flags & ENQUEUE_WAKEUP) {
        // A waking task keeps its deadline and budget if they still fit its bandwidth. Without the
        // test it could save budget while asleep and spend it close to the deadline, taking more
        // than its share from others.
        if (dl_time_before(dl->deadline, rq->clock) || dl_overflow_at(dl, pi, rq->clock)) new_instance(dl, pi, rq);
    } else if (flags & ENQUEUE_REPLENISH) {
        replenish_dl_entity(dl, pi);
    }
    enqueue_entity_tree(&rq->dl, dl);
    if (!task_current(rq, p) && p->nr_cpus_allowed > 1) enqueue_pushable_dl(rq, p);
}

void dequeue_task_dl(runqueue* rq, task_struct* p, int) {
    // Charging comes first because update_curr_dl ignores an entity that is no longer in the tree.
    update_curr_dl(rq);
    dequeue_entity_tree(&rq->dl, &p->dl);
    dequeue_pushable_dl(rq, p);
}

void yield_task_dl(runqueue* rq) {
    task_struct* p = rq->curr;
    // Giving up the rest of the instance works by emptying the budget, so that the charge below
    // throttles the task until its deadline.
    if (p->dl.runtime > 0) {
        p->dl.dl_yielded = 1;
        p->dl.runtime = 0;
    }
    // update_curr_dl returns early on a zero delta, before it tests the budget, so the clock is
    // brought up to date first.
    update_rq_clock(rq);
    update_curr_dl(rq);
}

// --- Finding a CPU, push and pull --------------------------------------

int find_later_rq(task_struct* p) {
    cpumask* later = &this_cpu(local_cpu_mask_dl);
    if (p->nr_cpus_allowed == 1) return -1;
    // The heap fills later with candidate CPUs. The choice then goes from near to far: the task's
    // last CPU, then by domain this CPU or the heap's best, and finally the first CPU in the mask.
    int best = cpudl_find(&task_rq(p)->rd->cpudl, p, later);
    if (best == -1) return -1;
    int cpu = static_cast<int>(task_cpu(p));
    if (cpumask_test_cpu(cpu, later)) return cpu;
    int this_cpu = static_cast<int>(smp_processor_id());
    if (!cpumask_test_cpu(this_cpu, later)) this_cpu = -1;
    for (sched_domain* sd = read_once(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
        if (!(sd->flags & SD_WAKE_AFFINE)) continue;
        if (this_cpu != -1 && cpumask_test_cpu(this_cpu, &sd->span)) return this_cpu;
        if (cpumask_test_cpu(best, &sd->span)) return best;
    }
    if (this_cpu != -1) return this_cpu;
    unsigned any = cpumask_first(later);
    return any < nr_cpu_ids ? static_cast<int>(any) : -1;
}

int select_task_rq_dl(task_struct* p, int cpu, int sd_flag, int) {
    if (sd_flag != SD_BALANCE_WAKE_FLAG) return cpu;
    task_struct* curr = read_once(cpu_rq(cpu)->curr);
    // A search pays off when the current deadline task is pinned or at least as urgent as p.
    // Otherwise p stays and preempts. curr is read without the lock, so this is a hint that push
    // can correct later.
    if (curr && dl_task(curr) && (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)) &&
        p->nr_cpus_allowed > 1) {
        int target = find_later_rq(p);
        if (target != -1) return target;
    }
    return cpu;
}

task_struct* pick_pushable_dl(runqueue* rq) {
    if (!has_pushable_dl(rq)) return nullptr;
    task_struct* p = rb_entry(rq->dl.pushable_leftmost, task_struct, pushable_dl_tasks);
    BUG_ON(task_cpu(p) != static_cast<unsigned>(rq->cpu));
    BUG_ON(task_current(rq, p));
    BUG_ON(p->nr_cpus_allowed <= 1);
    BUG_ON(!task_on_rq_queued(p));
    BUG_ON(!dl_task(p));
    return p;
}

// On success both run queues are locked and the caller must unlock the returned one; on null just
// rq is locked.
runqueue* find_lock_later_rq(task_struct* p, runqueue* rq) {
    for (int tries = 0; tries < PUSH_TRIES; tries++) {
        int cpu = find_later_rq(p);
        if (cpu == -1 || cpu == rq->cpu) return nullptr;
        runqueue* later = cpu_rq(cpu);
        // A true result means rq's lock may have been let go, so p could have moved, started
        // running or changed its mask; it has to be checked again.
        if (lock_balance_pair(rq, later)) {
            if (task_rq(p) != rq || !cpumask_test_cpu(cpu, tsk_cpus_allowed(p)) || task_running(rq, p) ||
                !task_on_rq_queued(p)) {
                spin_unlock(&later->lock);
                return nullptr;
            }
        }
        // The heap was searched without this lock, so the deadline is compared again. If it no
        // longer wins, the next try searches anew.
        if (!later->dl.nr_queued || dl_time_before(p->dl.deadline, later->dl.earliest)) return later;
        spin_unlock(&later->lock);
    }
    return nullptr;
}

int push_dl_task(runqueue* rq) {
    if (!rq->dl.overloaded) return 0;
    task_struct* next = pick_pushable_dl(rq);
    if (!next) return 0;
    for (;;) {
        if (WARN_ON(next == rq->curr)) return 0;
        task_struct* curr = rq->curr;
        // next would win this CPU anyway and the current task can move, so a reschedule is enough;
        // the preempted task can be pushed afterwards.
        if (dl_task(curr) && dl_time_before(next->dl.deadline, curr->dl.deadline) && curr->nr_cpus_allowed > 1) {
            resched_curr(rq);
            return 0;
        }
        get_task_struct(next);
        runqueue* later = find_lock_later_rq(next, rq);
        if (later) {
            move_queued_task_locked(rq, later, next);
            resched_curr(later);
            spin_unlock(&later->lock);
            put_task_struct(next);
            return 1;
        }
        // No CPU was found, or the queue changed while unlocked. The same task at the head means
        // there is nowhere to go; a different one deserves another round.
        task_struct* p = pick_pushable_dl(rq);
        // next is read before its reference goes: with this lock dropped
        // on the way, it may have exited meanwhile.
        bool stuck = (task_cpu(next) == static_cast<unsigned>(rq->cpu) && p == next) || !p;
        put_task_struct(next);
        if (stuck) return 0;
        next = p;
    }
}

void push_dl_tasks(runqueue* rq) {
    while (push_dl_task(rq)) {
    }
}

bool pull_dl_task(runqueue* this_rq) {
    if (!atomic_read(&this_rq->rd->dlo_count)) return false;
    // Keeps the mask from being read ahead of the count, which could pair a fresh count with an
    // old mask.
    smp_rmb();
    bool moved = false;
    u64 bound = 0;
    bool have_bound = false;
    unsigned cpu;
    for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
        if (static_cast<int>(cpu) == this_rq->cpu) continue;
        runqueue* src = cpu_rq(cpu);
        // A cheap look without src's lock; the deadlines are compared again below once both locks
        // are held.
        if (this_rq->dl.nr_queued && dl_time_before(this_rq->dl.earliest, src->dl.next_earliest)) continue;
        lock_balance_pair(this_rq, src);
        if (src->dl.nr_queued > 1) {
            task_struct* p = nullptr;
            for (rbtree_node* n = rb_next(src->dl.leftmost); n; n = rb_next(n)) {
                task_struct* t = dl_task_of(entity_of_node(n));
                if (!task_running(src, t) && cpumask_test_cpu(this_rq->cpu, tsk_cpus_allowed(t))) {
                    p = t;
                    break;
                }
            }
            // Further pulls must beat the last one: sources offering 400, 500 and 300 in turn give
            // up 400 and 300, as 500 would just wait behind.
            if (p && (!have_bound || dl_time_before(p->dl.deadline, bound)) &&
                (!this_rq->dl.nr_queued || dl_time_before(p->dl.deadline, this_rq->dl.earliest))) {
                WARN_ON(p == src->curr);
                WARN_ON(!task_on_rq_queued(p));
                // A task earlier than the deadline task running on src is about to preempt it
                // there, so it is left alone.
                if (!dl_time_before(p->dl.deadline, src->curr->dl.deadline) || !dl_task(src->curr)) {
                    move_queued_task_locked(src, this_rq, p);
                    moved = true;
                    bound = p->dl.deadline;
                    have_bound = true;
                }
            }
        }
        spin_unlock(&src->lock);
    }
    return moved;
}

// --- Class slots ----------------------------------------------------------

void check_preempt_curr_dl(runqueue* rq, task_struct* p, int) {
    task_struct* curr = rq->curr;
    if (dl_time_before(p->dl.deadline, curr->dl.deadline)) {
        resched_curr(rq);
        return;
    }
    // On a tie the current task keeps the CPU unless it can go elsewhere and p cannot, as when p
    // is pinned here.
    if (p->dl.deadline == curr->dl.deadline && !test_tsk_need_resched(curr)) {
        cpudl* heap = &rq->rd->cpudl;
        if (curr->nr_cpus_allowed > 1 && cpudl_find(heap, curr, nullptr) != -1 &&
            (p->nr_cpus_allowed == 1 || cpudl_find(heap, p, nullptr) == -1))
            resched_curr(rq);
    }
}

task_struct* pick_next_task_dl(runqueue* rq, task_struct* prev) {
    if (dl_task(prev)) {
        pull_dl_task(rq);
        // Pulling may drop the lock, and a stop task that arrived meanwhile outranks this class,
        // so the pick starts over.
        if (rq->stop && task_on_rq_queued(rq->stop)) return RETRY_TASK;
    }
    // Charging may throttle prev and empty the queue, so it precedes the count test.
    if (prev->sclass == &dl_sched_class) update_curr_dl(rq);
    if (!rq->dl.nr_queued) return nullptr;
    prev->sclass->put_prev_task(rq, prev);
    BUG_ON(!rq->dl.leftmost);
    task_struct* p = dl_task_of(entity_of_node(rq->dl.leftmost));
    p->se.stamp = rq->clock_task;
    dequeue_pushable_dl(rq, p);
    rq->post_schedule = has_pushable_dl(rq);
    return p;
}

void put_prev_task_dl(runqueue* rq, task_struct* p) {
    update_curr_dl(rq);
    // The charge may just have throttled p, and a task off the tree must not be offered for
    // pushing.
    if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1) enqueue_pushable_dl(rq, p);
}

void set_curr_task_dl(runqueue* rq) {
    rq->curr->se.stamp = rq->clock_task;
    dequeue_pushable_dl(rq, rq->curr);
}

void post_schedule_dl(runqueue* rq) { push_dl_tasks(rq); }

void task_woken_dl(runqueue* rq, task_struct* p) {
    task_struct* curr = rq->curr;
    if (!task_running(rq, p) && !test_tsk_need_resched(curr) && has_pushable_dl(rq) && p->nr_cpus_allowed > 1 &&
        dl_task(curr) && (curr->nr_cpus_allowed < 2 || !dl_time_before(p->dl.deadline, curr->dl.deadline)))
        push_dl_tasks(rq);
}

void set_cpus_allowed_dl(task_struct* p, const cpumask* mask) {
    BUG_ON(!dl_task(p));
    runqueue* rq = task_rq(p);
    // The new mask lies outside this root domain, so the task's bandwidth is given back to it.
    if (!cpumask_intersects(&rq->rd->span, mask)) {
        dl_bw* b = &rq->rd->dl_bw;
        spin_lock(&b->lock);
        b->total_bw -= p->dl.dl_bw;
        spin_unlock(&b->lock);
    }
    if (!on_dl_rq(&p->dl)) return;
    int weight = static_cast<int>(cpumask_weight(mask));
    // nr_cpus_allowed still holds the old count here. Going from 4 CPUs to 2 changes nothing;
    // going from 4 to 1 makes the task unpushable.
    if ((p->nr_cpus_allowed > 1) == (weight > 1)) return;
    if (weight <= 1) {
        if (!task_current(rq, p)) dequeue_pushable_dl(rq, p);
        BUG_ON(!rq->dl.nr_migratory);
        rq->dl.nr_migratory--;
    } else {
        if (!task_current(rq, p)) enqueue_pushable_dl(rq, p);
        rq->dl.nr_migratory++;
    }
    update_dl_migration(&rq->dl);
}

void rq_online_dl(runqueue* rq) {
    // Going offline clears the root domain's mark but leaves the overloaded flag set, so the mark
    // can be restored from it.
    if (rq->dl.overloaded) dl_set_overload(rq);
    cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
    if (rq->dl.nr_queued) cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest, 1);
}

void rq_offline_dl(runqueue* rq) {
    if (rq->dl.overloaded) dl_clear_overload(rq);
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

void task_tick_dl(runqueue* rq, task_struct*, int) { update_curr_dl(rq); }

void task_fork_dl(task_struct*) {}

void task_dead_dl(task_struct* p) {
    dl_bw* b = &task_rq(p)->rd->dl_bw;
    unsigned long flags;
    spin_lock_irqsave(&b->lock, flags);
    b->total_bw -= p->dl.dl_bw;
    spin_unlock_irqrestore(&b->lock, flags);
    // Waits for a running handler, which takes the run-queue lock, so the caller must not hold
    // that lock. Without the cancel the timer could fire on a freed task.
    hrtimer_cancel(&p->dl.dl_timer);
}

void switched_from_dl(runqueue* rq, task_struct* p) {
    // A negative result means the handler is running and may be waiting for rq->lock; waiting for
    // it with the lock held would deadlock.
    if (hrtimer_active(&p->dl.dl_timer) && hrtimer_try_to_cancel(&p->dl.dl_timer) < 0) {
        spin_unlock(&rq->lock);
        hrtimer_cancel(&p->dl.dl_timer);
        spin_lock(&rq->lock);
    }
    __dl_clear_params(p);
    if (!task_on_rq_queued(p) || rq->dl.nr_queued) return;
    if (pull_dl_task(rq)) resched_curr(rq);
}

void switched_to_dl(runqueue* rq, task_struct* p) {
    // The timer handler will queue a throttled task and make its own preemption check.
    if (p->dl.dl_throttled) return;
    if (!task_on_rq_queued(p) || rq->curr == p) return;
    // If the push sent p itself away, there is nothing left to preempt on this CPU.
    if (p->nr_cpus_allowed > 1 && rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p)) return;
    if (dl_task(rq->curr)) check_preempt_curr_dl(rq, p, 0);
    else resched_curr(rq);
}

void prio_changed_dl(runqueue* rq, task_struct* p, int) {
    if (task_on_rq_queued(p) || rq->curr == p) {
        if (!rq->dl.overloaded) pull_dl_task(rq);
        if (rq->dl.earliest && dl_time_before(rq->dl.earliest, p->dl.deadline) && rq->curr == p)
            resched_curr(rq);
    } else {
        switched_to_dl(rq, p);
    }
}

}  // namespace

void init_dl_bandwidth(dl_bandwidth* b, u64 period, u64 runtime) {
    spin_lock_init(&b->lock);
    b->period = period;
    b->runtime = runtime;
}

void init_dl_bw(dl_bw* b) {
    spin_lock_init(&b->lock);
    spin_lock(&def_dl_bandwidth.lock);
    // A negative runtime lifts the limit. Otherwise the cap is runtime over period: 950000 of
    // 1000000 allows 95 percent, and the common factor 1000 cancels out.
    b->bw = sysctl_sched_rt_runtime < 0
                ? RUNTIME_INF
                : to_ratio(static_cast<u64>(sysctl_sched_rt_period) * 1000,
                           static_cast<u64>(sysctl_sched_rt_runtime) * 1000);
    spin_unlock(&def_dl_bandwidth.lock);
    b->total_bw = 0;
}

void init_dl_rq(dl_rq* d) {
    d->tree = rbtree_root{nullptr};
    d->leftmost = nullptr;
    d->nr_queued = 0;
    d->earliest = d->next_earliest = 0;
    d->nr_migratory = 0;
    d->overloaded = 0;
    d->pushable_tree = rbtree_root{nullptr};
    d->pushable_leftmost = nullptr;
}

void init_dl_task_timer(dl_entity* dl) {
    hrtimer_init(&dl->dl_timer, CLOCK_MONOTONIC, MODE_RELATIVE);
    dl->dl_timer.callback = dl_task_timer;
}

// The real-time class comes next and is asked when pick_next_task_dl returns null.
constinit const sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .migrate_task_rq = nullptr,
    .post_schedule = post_schedule_dl,
    .task_waking = nullptr,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
};
