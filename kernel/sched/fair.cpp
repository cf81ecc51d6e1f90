// The fair class: tasks ordered by virtual runtime on a red-black
// timeline; the leftmost runs. No task groups: every entity is a task.
#include "fair.h"

#include <ulvek/math64.h>
#include <ulvek/posix-timers.h>
#include <ulvek/smp.h>

// Charges running time to each task's vruntime and favours the task that is furthest behind. The
// running entity is kept off the timeline, removed by set_next_entity and returned by
// put_prev_task_fair, though the queue's weight and count still include it. min_vruntime moves
// forward with the queue; a task changing queues carries its vruntime relative to it, subtracted
// on leaving and added back in enqueue_task_fair. Ticks and wakeups decide when to reschedule, and
// the placement code near the end picks a CPU by idleness, shared cache and load.
constinit u32 sysctl_sched_latency = 6000000;
constinit u32 sysctl_sched_min_granularity = 750000;
constinit u32 sysctl_sched_wakeup_granularity = 1000000;
constinit u32 sysctl_sched_child_runs_first = 0;
// The per-factor values the three above are scaled from, and how.
constinit u32 normalized_sysctl_sched_latency = 6000000;
constinit u32 normalized_sysctl_sched_min_granularity = 750000;
constinit u32 normalized_sysctl_sched_wakeup_granularity = 1000000;
constinit u32 sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

namespace {

// Equals 6000000 / 750000, the number of tasks that fit one latency period at minimum granularity.
// Scaling multiplies both by the same factor; a change to one default alone would need a new value
// here.
constexpr u32 sched_nr_latency = 8;
// Lies 2^20 ns below the wrap, so vruntime passes zero after about a millisecond of virtual time.
// Comparisons must therefore use the signed difference.
constexpr u64 MIN_VRUNTIME_START = static_cast<u64>(-(1LL << 20));

// Feature bits tested here.
constexpr u32 FEAT_GENTLE_FAIR_SLEEPERS = 0x1;
constexpr u32 FEAT_START_DEBIT = 0x2;
constexpr u32 FEAT_LAST_BUDDY = 0x8;
constexpr u32 FEAT_WAKEUP_PREEMPTION = 0x20;

// With a = 2^64 - 10 and b = 5, b - a wraps to 15, so b is rightly the later one. This holds while
// the two are less than 2^63 apart.
inline u64 max_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) > 0 ? b : a; }
inline u64 min_vruntime(u64 a, u64 b) { return static_cast<s64>(b - a) < 0 ? b : a; }

inline cfs_rq* cfs_of(fair_entity* se) { return &task_rq(task_of(se))->cfs; }

}  // namespace

void update_sysctl() {
    unsigned n = num_online_cpus();
    if (n > 8) n = 8;
    unsigned factor = 1;
    switch (sysctl_sched_tunable_scaling) {
    case SCHED_TUNABLESCALING_NONE: break;
    case SCHED_TUNABLESCALING_LINEAR: factor = n; break;
    // With 6 CPUs, 2 and 4 fit but 8 does not, so the factor is 3 and the latency 18 ms. From 8
    // CPUs up, the cap above holds it at 4 and 24 ms.
    default:
        while ((2u << (factor - 1)) <= n) factor++;  // 1 + floor(log2 n)
        break;
    }
    // Scaling starts from the normalized values, so repeated calls do not compound the factor.
    sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
    sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
    sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

u64 __calc_delta(u64 delta, u32 weight, load_weight* lw) {
    // The inverse stays cached until a weight change zeroes it. A zero weight gets the largest
    // inverse instead of a division by zero.
    if (!lw->inv_weight) lw->inv_weight = lw->weight ? 0xffffffffu / lw->weight : 0xffffffffu;
    u64 fact = static_cast<u64>(weight) * lw->inv_weight;
    int shift = 32;
    // Low bits are dropped until the product fits 32 bits, and shift makes up for them. For delta
    // 6000000 and weight 1024 of 2048, the inverse is 2097151 and fact 2147482624, which needs no
    // halving; the result is 2999998, just under half from rounding down.
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // 64 x 32 bits with a 96-bit intermediate: (hi * 2^32 + lo) >> shift.
    u32 f = static_cast<u32>(fact);
    u64 lo = (delta & 0xffffffffu) * f;
    u64 hi = (delta >> 32) * f;
    return (hi << (32 - shift)) + (lo >> shift);
}

namespace {

u64 sched_period(u32 nr) {
    // Past eight tasks the period stretches so that slices do not shrink below the granularity on
    // average: ten tasks at the base values take 7.5 ms.
    if (nr > sched_nr_latency) return static_cast<u64>(nr) * sysctl_sched_min_granularity;
    return sysctl_sched_latency;
}

u64 sched_slice(cfs_rq* cfs, fair_entity* se) {
    // An entity not yet queued is counted in, so the slice is the one it would get after joining.
    // Two tasks of equal weight at the base values get about 3 ms each.
    u64 slice = sched_period(cfs->nr_queued + !se->queued);
    load_weight lw = cfs->weight;
    load_weight* load = &cfs->weight;
    // The joining weight goes into a copy, leaving the queue's own weight and cached inverse
    // untouched. The copy's inverse no longer matches, so it is cleared.
    if (!se->queued) {
        lw.weight += se->weight.weight;
        lw.inv_weight = 0;
        load = &lw;
    }
    return __calc_delta(slice, se->weight.weight, load);
}

u64 sched_vslice(cfs_rq* cfs, fair_entity* se) { return calc_delta_fair(sched_slice(cfs, se), se); }

void update_min_vruntime(cfs_rq* cfs) {
    u64 v = cfs->min_vruntime;
    if (cfs->running) v = cfs->running->vruntime;
    if (cfs->leftmost) {
        fair_entity* se = rb_entry(cfs->leftmost, fair_entity, timeline_node);
        v = cfs->running ? min_vruntime(v, se->vruntime) : se->vruntime;
    }
    // Follows the smaller of the running and leftmost vruntimes but never steps back, so an entity
    // placed below it leaves it unchanged.
    cfs->min_vruntime = max_vruntime(cfs->min_vruntime, v);
    // The copy is published after the value itself, and read_min_vruntime reads them in the
    // opposite order. Equal values then show that a lockless reader did not catch a half-finished
    // update.
    smp_wmb();
    cfs->min_vruntime_copy = cfs->min_vruntime;
}

u64 read_min_vruntime(cfs_rq* cfs) {
    u64 copy, v;
    do {
        copy = read_once(cfs->min_vruntime_copy);
        smp_rmb();
        v = read_once(cfs->min_vruntime);
    } while (v != copy);
    return v;
}

}  // namespace

void account_curr(cfs_rq* cfs, fair_entity* curr) {
    u64 now = rq_of(cfs)->clock_task;
    s64 delta = static_cast<s64>(now - curr->stamp);
    if (delta <= 0) return;
    curr->stamp = now;
    curr->total_runtime += delta;
    curr->vruntime += calc_delta_fair(delta, curr);
    // Comes after the charge because it takes the running entity's new vruntime into account.
    update_min_vruntime(cfs);
    account_group_exec_runtime(task_of(curr), delta);
}

void timeline_insert(cfs_rq* cfs, fair_entity* se) {
    rbtree_node** link = &cfs->timeline.top_node;
    rbtree_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        fair_entity* entry = rb_entry(parent, fair_entity, timeline_node);
        if (entity_before(se, entry)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            // One step to the right means some entity comes first. Those that do not sort before
            // an entry go behind it, so equal ones wait their turn.
            leftmost = false;
        }
    }
    if (leftmost) cfs->leftmost = &se->timeline_node;
    rb_link_node(&se->timeline_node, parent, link);
    rb_insert_color(&se->timeline_node, &cfs->timeline);
}

void timeline_remove(cfs_rq* cfs, fair_entity* se) {
    // The successor is looked up while the node's links are still valid, before the erase.
    if (cfs->leftmost == &se->timeline_node) cfs->leftmost = rb_next(&se->timeline_node);
    rb_erase(&se->timeline_node, &cfs->timeline);
}

namespace {

void place_on_timeline(cfs_rq* cfs, fair_entity* se, bool initial) {
    u64 v = cfs->min_vruntime;
    // A new task starts about one slice behind the queue, so forking does not win CPU time at
    // once.
    if (initial && (sysctl_sched_features & FEAT_START_DEBIT)) v += sched_vslice(cfs, se);
    if (!initial) {
        u64 thresh = sysctl_sched_latency;
        // Halves the sleeper's credit: 3 ms instead of 6 ms at the base latency.
        if (sysctl_sched_features & FEAT_GENTLE_FAIR_SLEEPERS) thresh >>= 1;
        v -= thresh;
    }
    // The later value wins, so a short sleep gains nothing. With min_vruntime at 100 ms and 3 ms
    // of credit, a task at 40 ms is raised to 97 ms, while one at 99 ms stays there.
    se->vruntime = max_vruntime(se->vruntime, v);
}

void set_next_buddy(fair_entity* se) {
    // A buddy may run ahead of the leftmost entity, a favour that idle-policy tasks do not get.
    if (task_of(se)->policy != SCHED_IDLE) cfs_of(se)->next_buddy = se;
}
void set_last_buddy(fair_entity* se) {
    if (task_of(se)->policy != SCHED_IDLE) cfs_of(se)->last_buddy = se;
}

void add_weight(runqueue* rq, cfs_rq* cfs, fair_entity* se) {
    cfs->weight.weight += se->weight.weight;
    // Zero marks the cached inverse as stale, and __calc_delta recomputes it on its next use.
    cfs->weight.inv_weight = 0;
    rq->load.weight += se->weight.weight;
    rq->load.inv_weight = 0;
}

void sub_weight(runqueue* rq, cfs_rq* cfs, fair_entity* se) {
    cfs->weight.weight -= se->weight.weight;
    cfs->weight.inv_weight = 0;
    rq->load.weight -= se->weight.weight;
    rq->load.inv_weight = 0;
}

void enqueue_task_fair(runqueue* rq, task_struct* p, int flags) {
    cfs_rq* cfs = &rq->cfs;
    fair_entity* se = &p->se;
    // vruntime is relative for a task that is new, moved, or passed through task_waking_fair, so
    // the queue's base is added. A plain wakeup still carries an absolute value, and adding here
    // would count the base twice.
    if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING)) se->vruntime += cfs->min_vruntime;
    update_curr(cfs);
    load_avg_enqueue(cfs, se, flags & ENQUEUE_WAKEUP);
    add_weight(rq, cfs, se);
    list_add(&se->task_link, &rq->cfs_tasks);
    cfs->nr_queued++;
    if (flags & ENQUEUE_WAKEUP) place_on_timeline(cfs, se, false);
    // The running entity stays off the timeline; put_prev_task_fair will insert it while queued is
    // set.
    if (se != cfs->running) timeline_insert(cfs, se);
    se->queued = 1;
    cfs->nr_queued_all++;
    rq_count_add(rq, 1);
}

void dequeue_task_fair(runqueue* rq, task_struct* p, int flags) {
    cfs_rq* cfs = &rq->cfs;
    fair_entity* se = &p->se;
    update_curr(cfs);
    load_avg_dequeue(cfs, se, flags & DEQUEUE_SLEEP);
    clear_buddies(cfs, se);
    if (se != cfs->running) timeline_remove(cfs, se);
    se->queued = 0;
    sub_weight(rq, cfs, se);
    list_del_init(&se->task_link);
    cfs->nr_queued--;
    // A sleeper keeps its absolute vruntime, which shows later how far the queue has moved on.
    // Otherwise the offset is carried: 105 on a queue at 100 leaves as 5 and becomes 905 on one at
    // 900.
    if (!(flags & DEQUEUE_SLEEP)) se->vruntime -= cfs->min_vruntime;
    update_min_vruntime(cfs);
    cfs->nr_queued_all--;
    rq_count_sub(rq, 1);
}

void set_next_entity(cfs_rq* cfs, fair_entity* se) {
    if (se->queued) timeline_remove(cfs, se);
    // Charging starts here; an older stamp would bill the entity for the time it spent waiting.
    se->stamp = rq_of(cfs)->clock_task;
    cfs->running = se;
    // task_tick_fair subtracts this to learn how long the current turn has lasted.
    se->runtime_at_pick = se->total_runtime;
}

void put_prev_task_fair(runqueue* rq, task_struct* p) {
    cfs_rq* cfs = &rq->cfs;
    fair_entity* se = &p->se;
    if (se->queued) {
        update_curr(cfs);
        timeline_insert(cfs, se);
        if (load_avg_due(rq->clock_task, se)) refresh_contrib(cfs, se, queue_sums::updated);
    }
    cfs->running = nullptr;
}

task_struct* pick_next_fair(runqueue* rq, task_struct* prev) {
    cfs_rq* cfs = &rq->cfs;
again:
    if (!cfs->nr_queued) {
        // A positive result means tasks arrived, so the queue is looked at again. A negative one
        // restarts the whole pick through RETRY_TASK.
        int pulled = idle_pull(rq);
        if (pulled < 0) return RETRY_TASK;
        if (pulled > 0) goto again;
        return nullptr;
    }
    if (prev->sclass == &fair_sched_class && prev->se.queued && cfs->running == &prev->se)
        return pick_with_prev_queued(rq, cfs, &prev->se);
    // Puts prev back before choosing, so that a still queued fair task competes from the timeline
    // like the others.
    prev->sclass->put_prev_task(rq, prev);

    fair_entity* left = __pick_first_entity(cfs);
    fair_entity* se = left;
    if (cfs->skip_buddy == se) {
        rbtree_node* n = rb_next(&left->timeline_node);
        if (n) {
            fair_entity* second = rb_entry(n, fair_entity, timeline_node);
            // The skipped entity is passed over only if the second is not too far ahead of it;
            // otherwise, or when it is alone, it runs anyway.
            if (preempt_verdict(second, left) < 1) se = second;
        }
    }
    if (cfs->last_buddy && preempt_verdict(cfs->last_buddy, left) < 1) se = cfs->last_buddy;
    // Tested last, so the next buddy overrides the last buddy. Either one loses to the leftmost
    // when choosing it would be too unfair.
    if (cfs->next_buddy && preempt_verdict(cfs->next_buddy, left) < 1) se = cfs->next_buddy;
    clear_buddies(cfs, se);
    set_next_entity(cfs, se);
    return task_of(se);
}

void set_curr_task_fair(runqueue* rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

void check_preempt_wakeup(runqueue* rq, task_struct* p, int) {
    task_struct* curr = rq->curr;
    fair_entity* se = &curr->se;
    fair_entity* pse = &p->se;
    if (se == pse) return;
    cfs_rq* cfs = &rq->cfs;
    bool scale = cfs->nr_queued >= sched_nr_latency;
    if (test_tsk_need_resched(curr)) return;
    if (!(curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)) {
        if (p->policy != SCHED_NORMAL || !(sysctl_sched_features & FEAT_WAKEUP_PREEMPTION)) return;
        // The running task's vruntime lags behind until charged, so it is brought up to date
        // before the comparison.
        update_curr(cfs);
        if (preempt_verdict(se, pse) != 1) return;
        set_next_buddy(pse);
    }
    resched_curr(rq);
    if (!se->queued || curr == rq->idle) return;
    // Marks the preempted task so that it can return soon while its cache is still warm. This
    // starts at eight queued tasks.
    if ((sysctl_sched_features & FEAT_LAST_BUDDY) && scale) set_last_buddy(se);
}

void task_tick_fair(runqueue* rq, task_struct* curr, int) {
    cfs_rq* cfs = &rq->cfs;
    fair_entity* se = &curr->se;
    update_curr(cfs);
    refresh_contrib(cfs, se, queue_sums::updated);
    update_cfs_rq_blocked_load(cfs, true);
    if (cfs->nr_queued <= 1) return;
    u64 ideal = sched_slice(cfs, se);
    u32 ran = static_cast<u32>(se->total_runtime - se->runtime_at_pick);
    // The turn is used up. Clearing the buddies keeps the same task from being picked again
    // through a buddy mark.
    if (ran > ideal) {
        resched_curr(rq);
        clear_buddies(cfs, se);
        return;
    }
    // Below this run time the task is left alone even if it is ahead, which limits needless
    // switching.
    if (ran < sysctl_sched_min_granularity) return;
    fair_entity* left = __pick_first_entity(cfs);
    if (!left) return;
    s64 d = static_cast<s64>(se->vruntime - left->vruntime);
    if (d < 0) return;
    // A task that still has slice left also gives way once it leads the leftmost entity by more
    // than a whole slice.
    if (static_cast<u64>(d) > ideal) resched_curr(rq);
}

void task_fork_fair(task_struct* p) {
    runqueue* rq = this_rq();
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    cfs_rq* cfs = &rq->cfs;
    fair_entity* se = &p->se;
    fair_entity* curr = cfs->running;
    set_thread_cpu(task_thread_info(p), rq->cpu);
    p->wake_cpu = rq->cpu;
    update_curr(cfs);
    if (curr) se->vruntime = curr->vruntime;
    place_on_timeline(cfs, se, true);
    // The two vruntimes are swapped rather than the child's lowered, so the child goes first
    // without the pair gaining time together.
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
        u64 t = curr->vruntime;
        curr->vruntime = se->vruntime;
        se->vruntime = t;
        resched_curr(rq);
    }
    // Made relative because the child may be queued on another CPU, where enqueue_task_fair adds
    // that queue's base.
    se->vruntime -= cfs->min_vruntime;
    spin_unlock_irqrestore(&rq->lock, flags);
}

void task_waking_fair(task_struct* p) {
    // Runs without the old queue's lock, hence the retrying read. enqueue_task_fair adds the new
    // base when it sees ENQUEUE_WAKING.
    p->se.vruntime -= read_min_vruntime(&task_rq(p)->cfs);
    task_struct* waker = current;
    // The flip count is halved after a second without decay, so it reflects recent wakeup
    // behaviour.
    if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
        waker->wakee_flips >>= 1;
        waker->wakee_flip_decay_ts = jiffies;
    }
    if (waker->last_wakee != p) {
        waker->last_wakee = p;
        waker->wakee_flips++;
    }
}

void yield_task_fair(runqueue* rq) { yield_task_fair_inline(rq); }

bool yield_to_task_fair(runqueue* rq, task_struct* p, bool) {
    if (!p->se.queued) return false;
    set_next_buddy(&p->se);
    yield_task_fair(rq);
    return true;
}

void switched_from_fair(runqueue* rq, task_struct* p) {
    fair_entity* se = &p->se;
    // The entity is off the queue by now either way; only a task that is
    // really asleep gets a sleeper's placement, not one still queued that
    // has merely set its state on the way to sleep.
    if (!task_on_rq_queued(p) && p->state != TASK_RUNNING) {
        place_on_timeline(&rq->cfs, se, false);
        // Leaves the offset relative, ready for the base to be added if the task comes back to
        // this class.
        se->vruntime -= rq->cfs.min_vruntime;
    }
    load_avg_forget_sleeper(&rq->cfs, se);
}

void switched_to_fair(runqueue* rq, task_struct* p) {
    if (!task_on_rq_queued(p)) return;
    if (rq->curr == p) resched_curr(rq);
    else check_preempt_curr(rq, p, 0);
}

void prio_changed_fair(runqueue* rq, task_struct* p, int oldprio) {
    if (!task_on_rq_queued(p)) return;
    if (rq->curr == p) {
        // A larger prio is a lower priority, so a running task that was demoted may have to give
        // way, while a promoted one runs on.
        if (p->prio > oldprio) resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

unsigned int get_rr_interval_fair(runqueue* rq, task_struct* p) {
    if (!rq->cfs.weight.weight) return 0;
    return static_cast<unsigned>(div_u64(sched_slice(&rq->cfs, &p->se), NSEC_PER_MSEC));
}

void update_curr_fair(runqueue* rq) { update_curr(&rq->cfs); }
// The number of online CPUs has changed, and the scaling factor depends on it.
void rq_online_fair(runqueue*) { update_sysctl(); }
void rq_offline_fair(runqueue*) { update_sysctl(); }

// --- Placement of waking and new tasks --------------------------------

bool affine_test(sched_domain* sd, task_struct* p, bool sync) {
    task_struct* waker = current;
    u32 f = static_cast<u32>(this_cpu(sd_llc_size));
    // A waker switching among many tasks should not draw them all to its CPU. With f = 4 and 5
    // flips for p, a waker with 21 flips exceeds 20 and the pull is refused.
    if (p->wakee_flips > f && waker->wakee_flips > f * p->wakee_flips) return false;
    int idx = sd->wake_idx;
    int this_cpu = smp_processor_id();
    int prev_cpu = task_cpu(p);
    s64 load = cpu_load_low(prev_cpu, idx);
    s64 this_load = cpu_load_high(this_cpu, idx);
    // A sync waker is about to sleep, so its own weight should not count against this CPU.
    if (sync) this_load -= waker->se.weight.weight;
    s64 this_eff = 100LL * cpu_rq(prev_cpu)->cpu_capacity;
    // An imbalance_pct of 125 gives 112. At equal capacities, 1024 here plus a task of 1024
    // compares 100 * 2048 = 204800 with 112 times the previous CPU's load, so 1900 there allows
    // the move and 1800 does not.
    s64 prev_eff = (100LL + (sd->imbalance_pct - 100) / 2) * cpu_rq(this_cpu)->cpu_capacity;
    if (this_load > 0) {
        this_eff *= this_load + p->se.weight.weight;
        prev_eff *= load;
    }
    return this_eff <= prev_eff;
}

int idle_sibling_choice(task_struct* p, int target) {
    if (idle_cpu(target)) return target;
    int i = task_cpu(p);
    if (i != target && cpus_share_cache(i, target) && idle_cpu(i)) return i;
    // A group of the cache-sharing domains whose CPUs are all idle (and
    // none of them target); none of these domains exists on this box.
    for (sched_domain* sd = read_once(per_cpu(sd_llc, target)); sd; sd = sd->child) {
        sched_group* g = sd->groups;
        do {
            // In this do-while, continue jumps to the condition, so the loop still advances to the
            // next group.
            if (!cpumask_intersects(&g->span, tsk_cpus_allowed(p))) continue;
            bool all_idle = true;
            unsigned c;
            for_each_cpu(c, &g->span) all_idle = all_idle && static_cast<int>(c) != target && idle_cpu(c);
            if (!all_idle) continue;
            for_each_cpu_and(c, &g->span, tsk_cpus_allowed(p)) return static_cast<int>(c);
        } while ((g = g->next) != sd->groups);
    }
    return target;
}

sched_group* least_loaded_group(sched_domain* sd, task_struct* p, int this_cpu) {
    u32 imbalance = 100 + (sd->imbalance_pct - 100) / 2;
    u64 min_load = ~0ULL, this_load = 0;
    sched_group* idlest = nullptr;
    sched_group* g = sd->groups;
    do {
        if (!cpumask_intersects(&g->span, tsk_cpus_allowed(p))) continue;
        bool local = cpumask_test_cpu(this_cpu, &g->span);
        u64 avg = 0;
        unsigned i;
        // Taking the low estimate for the local group and the high one for others biases the
        // choice towards staying.
        for_each_cpu(i, &g->span) avg += local ? cpu_load_low(i, sd->forkexec_idx)
                                              : cpu_load_high(i, sd->forkexec_idx);
        // Dividing by capacity lets a larger group carry more: a load of 3072 on capacity 2048
        // counts as 1536.
        avg = div_u64(avg * 1024, g->sgc->capacity);
        if (local) {
            this_load = avg;
        } else if (avg < min_load) {
            min_load = avg;
            idlest = g;
        }
    } while ((g = g->next) != sd->groups);
    // A remote group must be clearly lighter. With 112, a local load of 1100 against 1000 stays
    // (110000 < 112000), while 1200 moves.
    if (!idlest || 100 * this_load < imbalance * min_load) return nullptr;
    return idlest;
}

int least_loaded_cpu(sched_group* g, task_struct* p, int this_cpu) {
    u64 min_load = ~0ULL, best_stamp = 0;
    int idlest = -1, least = this_cpu;
    unsigned i;
    for_each_cpu_and(i, &g->span, tsk_cpus_allowed(p)) {
        runqueue* rq = cpu_rq(i);
        if (idle_cpu(i)) {
            // Among idle CPUs the one that went idle last is preferred, as its cache is likely the
            // warmest. Once an idle CPU is found, loads no longer matter.
            if (idlest < 0 || rq->idle_stamp > best_stamp) {
                best_stamp = rq->idle_stamp;
                idlest = i;
            }
        } else if (idlest < 0) {
            u64 load = cpu_load_low(i, 0);
            if (load < min_load || (load == min_load && static_cast<int>(i) == this_cpu)) {
                min_load = load;
                least = i;
            }
        }
    }
    return idlest >= 0 ? idlest : least;
}

int select_task_rq_fair(task_struct* p, int prev_cpu, int sd_flag, int wake_flags) {
    int cpu = smp_processor_id();
    int new_cpu = cpu;
    bool want_affine = (sd_flag & SD_BALANCE_WAKE) && cpumask_test_cpu(cpu, tsk_cpus_allowed(p));
    sched_domain* affine = nullptr;
    sched_domain* sd = nullptr;
    for (sched_domain* tmp = read_once(cpu_rq(cpu)->sd); tmp; tmp = tmp->parent) {
        if (!(tmp->flags & SD_LOAD_BALANCE)) continue;
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && cpumask_test_cpu(prev_cpu, &tmp->span)) {
            affine = tmp;
            break;
        }
        if (tmp->flags & sd_flag) sd = tmp;
    }
    // Picks which of the two CPUs, the previous or the waking one, idle_sibling_choice searches
    // around.
    if (affine && cpu != prev_cpu && affine_test(affine, p, wake_flags & WF_SYNC)) prev_cpu = cpu;
    if (sd_flag & SD_BALANCE_WAKE) return idle_sibling_choice(p, prev_cpu);
    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        sched_group* g = least_loaded_group(sd, p, cpu);
        if (!g) {
            sd = sd->child;
            continue;
        }
        int c = least_loaded_cpu(g, p, cpu);
        if (c == -1 || c == cpu) {
            sd = sd->child;
            continue;
        }
        cpu = new_cpu = c;
        u32 weight = sd->span_weight;
        sd = nullptr;
        // The search resumes in the new CPU's domains, limited to spans smaller than the level
        // just handled, so moves keep narrowing it until it ends.
        for (sched_domain* tmp = cpu_rq(cpu)->sd; tmp && tmp->span_weight < weight; tmp = tmp->parent)
            if (tmp->flags & sd_flag) sd = tmp;
    }
    return new_cpu;
}

}  // namespace

void init_cfs_rq(cfs_rq* cfs) {
    *cfs = {};
    cfs->min_vruntime = MIN_VRUNTIME_START;
    cfs->min_vruntime_copy = MIN_VRUNTIME_START;
    atomic64_set(&cfs->decay_counter, 1);
}

void idle_exit_fair(runqueue*) {}

void sched_init_granularity() { update_sysctl(); }

u64 sched_slice_of(runqueue* rq, task_struct* p) { return sched_slice(&rq->cfs, &p->se); }

task_struct* pick_next_task_fair(runqueue* rq, task_struct* prev) { return pick_next_fair(rq, prev); }

// The idle class follows, so a null pick here falls through to the idle task.
constinit const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .post_schedule = nullptr,
    .task_waking = task_waking_fair,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = nullptr,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};
