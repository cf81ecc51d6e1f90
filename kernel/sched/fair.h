// The fair class's timeline, buddies, yield and pick: inline, so that the
// switch path (core.cpp) runs them without a call through the class table.
#pragma once

#include "sched.h"

constexpr u32 NICE_0_LOAD = 1024;

// delta * weight / lw.weight, through the cached inverse.
u64 __calc_delta(u64 delta, u32 weight, load_weight* lw);

static inline u64 calc_delta_fair(u64 delta, fair_entity* se) {
    if (se->weight.weight != NICE_0_LOAD) delta = __calc_delta(delta, NICE_0_LOAD, &se->weight);
    return delta;
}

static inline bool entity_before(const fair_entity* a, const fair_entity* b) {
    return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}

// Charges the running entity's time since its stamp (clock moved).
void account_curr(cfs_rq* cfs, fair_entity* curr);

// The clock moves once a tick, so most calls find nothing to charge: that
// test is inline.
static inline void update_curr(cfs_rq* cfs) {
    fair_entity* curr = cfs->running;
    if (curr && rq_of(cfs)->clock_task != curr->stamp) account_curr(cfs, curr);
}

void timeline_insert(cfs_rq* cfs, fair_entity* se);
void timeline_remove(cfs_rq* cfs, fair_entity* se);

static inline fair_entity* __pick_first_entity(cfs_rq* cfs) {
    return cfs->leftmost ? rb_entry(cfs->leftmost, fair_entity, timeline_node) : nullptr;
}

static inline void clear_buddies(cfs_rq* cfs, fair_entity* se) {
    if (cfs->last_buddy == se) cfs->last_buddy = nullptr;
    if (cfs->next_buddy == se) cfs->next_buddy = nullptr;
    if (cfs->skip_buddy == se) cfs->skip_buddy = nullptr;
}

// 1: curr leads se by more than the wake-up granularity; -1: it does not
// lead at all; 0: in between.
static inline int preempt_verdict(fair_entity* curr, fair_entity* se) {
    s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
    if (vdiff <= 0) return -1;
    s64 gran = static_cast<s64>(calc_delta_fair(sysctl_sched_wakeup_granularity, se));
    return vdiff > gran ? 1 : 0;
}

// Whether the pick takes candidate instead of first: it does not lead
// first by more than the wake-up granularity (preempt_verdict below 1).
static inline bool buddy_acceptable(fair_entity* candidate, fair_entity* first) {
    s64 vdiff = static_cast<s64>(candidate->vruntime - first->vruntime);
    return vdiff <= static_cast<s64>(calc_delta_fair(sysctl_sched_wakeup_granularity, first));
}

// The current task gives up the rest of its turn: it stays queued as the
// skip buddy, so the next pick prefers another task close enough in
// virtual runtime.
static inline void yield_task_fair_inline(runqueue* rq) {
    if (rq->nr_running == 1) return;
    task_struct* curr = rq->curr;
    cfs_rq* cfs = &rq->cfs;
    clear_buddies(cfs, &curr->se);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs);
        rq->clock_skip_update |= 1;
    }
    cfs->skip_buddy = &curr->se;
}

// The pick when prev is a queued fair task, as if prev went back on the
// timeline first (put_prev_task_fair) and the plain pick ran; but prev
// takes the place of the entity that leaves the timeline when it would sit
// there anyway, so a switch between the first two entities costs no
// insertion and no removal, and a task that keeps the CPU never leaves it.
[[gnu::always_inline]] static inline task_struct* pick_with_prev_queued(runqueue* rq, cfs_rq* cfs,
                                                                        fair_entity* pse) {
    update_curr(cfs);
    if (load_avg_due(rq->clock_task, pse)) refresh_contrib(cfs, pse, queue_sums::updated);
    fair_entity* left = __pick_first_entity(cfs);
    // prev goes after entities of an equal key, as an insertion would.
    fair_entity* first = pse;
    if (left && !entity_before(pse, left)) first = left;
    // The entity after left on the timeline with prev put back, found
    // once (none known yet: all ones).
    fair_entity* const unknown = reinterpret_cast<fair_entity*>(~0ul);
    fair_entity* after_left = unknown;
    auto next_after_left = [&]() {
        // prev is off the timeline: with two queued, left is alone on it.
        if (after_left == unknown) {
            rbtree_node* n = cfs->nr_queued == 2 ? nullptr : rb_next(&left->timeline_node);
            after_left = n ? rb_entry(n, fair_entity, timeline_node) : nullptr;
        }
        return after_left;
    };
    fair_entity* se = first;
    if (cfs->skip_buddy == first) {
        fair_entity* second = left;
        if (first == left) {
            fair_entity* n = next_after_left();
            second = n && !entity_before(pse, n) ? n : pse;
        }
        if (second && buddy_acceptable(second, first)) se = second;
    }
    if (cfs->last_buddy && buddy_acceptable(cfs->last_buddy, first)) se = cfs->last_buddy;
    if (cfs->next_buddy && buddy_acceptable(cfs->next_buddy, first)) se = cfs->next_buddy;
    clear_buddies(cfs, se);
    if (se != pse) {
        fair_entity* n = se == left ? next_after_left() : nullptr;
        if (se == left && (!n || entity_before(pse, n))) {
            // prev sorts first once left is gone: it takes left's node.
            rb_replace_node(&left->timeline_node, &pse->timeline_node, &cfs->timeline);
            cfs->leftmost = &pse->timeline_node;
        } else {
            timeline_insert(cfs, pse);
            timeline_remove(cfs, se);
        }
    }
    se->stamp = rq->clock_task;
    cfs->running = se;
    se->runtime_at_pick = se->total_runtime;
    return task_of(se);
}
