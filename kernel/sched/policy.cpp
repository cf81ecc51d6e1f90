// Changing how a task is scheduled: its effective priority under
// priority inheritance.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/rtmutex.h>

void check_class_changed(runqueue* rq, task_struct* p, const sched_class* prev_class, int oldprio) {
    if (prev_class != p->sclass) {
        if (prev_class->switched_from) prev_class->switched_from(rq, p);
        p->sclass->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_prio(p->prio)) {
        p->sclass->prio_changed(rq, p, oldprio);
    }
}

// The caller holds p->pi_lock.
void rt_mutex_setprio(task_struct* p, int prio) {
    BUG_ON(prio > MAX_PRIO);
    runqueue* rq = lock_task_rq_held(p);
    if (p == rq->idle) {
        WARN_ON(p != rq->curr);
        WARN_ON(p->pi_blocked_waiter);
        spin_unlock(&rq->lock);
        return;
    }
    int oldprio = p->prio;
    const sched_class* prev_class = p->sclass;
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    if (queued) dequeue_task(rq, p, 0);
    if (running) prev_class->put_prev_task(rq, p);

    int enqueue_flag = 0;
    if (dl_prio(prio)) {
        task_struct* top = rt_mutex_get_top_task(p);
        if (!dl_prio(p->normal_prio) || (top && static_cast<s64>(top->dl.deadline - p->dl.deadline) < 0)) {
            p->dl.dl_boosted = 1;
            p->dl.dl_throttled = 0;
            enqueue_flag = ENQUEUE_REPLENISH;
        } else {
            p->dl.dl_boosted = 0;
        }
        p->sclass = &dl_sched_class;
    } else if (rt_prio(prio)) {
        if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
        if (oldprio < prio) enqueue_flag = ENQUEUE_HEAD;
        p->sclass = &rt_sched_class;
    } else {
        if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
        if (rt_prio(oldprio)) p->rt.timeout = 0;
        p->sclass = &fair_sched_class;
    }
    p->prio = prio;
    if (running) p->sclass->set_curr_task(rq);
    if (queued) enqueue_task(rq, p, enqueue_flag);
    check_class_changed(rq, p, prev_class, oldprio);
    spin_unlock(&rq->lock);
}
