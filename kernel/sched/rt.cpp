// The real-time class, in its least form: one first-in first-out list per
// priority, the most urgent non-empty list runs; round-robin tasks rotate
// within their list every time slice. Push/pull between CPUs, bandwidth
// throttling and the priority map come with the advanced scheduling work.
#include "sched.h"

namespace {

constexpr u32 RR_TIMESLICE = 100 * HZ / 1000;

void enqueue_task_rt(runqueue* rq, task_struct* p, int flags) {
    list_link* q = &rq->rt.queue[p->prio];
    if (flags & ENQUEUE_HEAD) list_add(&p->rt.run_list, q);
    else list_add_tail(&p->rt.run_list, q);
    rq->rt.rt_nr_running++;
    rq_count_add(rq, 1);
}

void dequeue_task_rt(runqueue* rq, task_struct* p, int) {
    list_del_init(&p->rt.run_list);
    rq->rt.rt_nr_running--;
    rq_count_sub(rq, 1);
}

void requeue_task_rt(runqueue* rq, task_struct* p) {
    list_move_tail(&p->rt.run_list, &rq->rt.queue[p->prio]);
}

void yield_task_rt(runqueue* rq) { requeue_task_rt(rq, rq->curr); }

void check_preempt_curr_rt(runqueue* rq, task_struct* p, int) {
    if (p->prio < rq->curr->prio) resched_curr(rq);
}

void update_curr_rt(runqueue* rq) {
    task_struct* curr = rq->curr;
    if (curr->sclass != &rt_sched_class) return;
    s64 delta = static_cast<s64>(rq->clock_task - curr->se.stamp);
    if (delta <= 0) return;
    curr->se.total_runtime += delta;
    curr->se.stamp = rq->clock_task;
    rq->rt_avg += delta;
}

task_struct* pick_next_task_rt(runqueue* rq, task_struct* prev) {
    if (!rq->rt.rt_nr_running) return nullptr;
    prev->sclass->put_prev_task(rq, prev);
    for (int prio = 0; prio < MAX_RT_PRIO; prio++) {
        if (list_empty(&rq->rt.queue[prio])) continue;
        task_struct* p = list_first_entry(&rq->rt.queue[prio], task_struct, rt.run_list);
        p->se.stamp = rq->clock_task;
        return p;
    }
    return nullptr;
}

void put_prev_task_rt(runqueue* rq, task_struct*) { update_curr_rt(rq); }
int select_task_rq_rt(task_struct* p, int, int, int) { return task_cpu(p); }
void set_curr_task_rt(runqueue* rq) { rq->curr->se.stamp = rq->clock_task; }

void task_tick_rt(runqueue* rq, task_struct* p, int) {
    update_curr_rt(rq);
    if (p->policy != SCHED_RR) return;
    if (--p->rt.time_slice) return;
    p->rt.time_slice = RR_TIMESLICE;
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p);
        resched_curr(rq);
    }
}

void switched_to_rt(runqueue* rq, task_struct* p) {
    if (task_on_rq_queued(p) && rq->curr != p) check_preempt_curr(rq, p, 0);
}

void prio_changed_rt(runqueue* rq, task_struct* p, int oldprio) {
    if (!task_on_rq_queued(p)) return;
    if (rq->curr == p) {
        if (p->prio > oldprio) resched_curr(rq);
    } else {
        check_preempt_curr_rt(rq, p, 0);
    }
}

unsigned int get_rr_interval_rt(runqueue*, task_struct* p) {
    return p->policy == SCHED_RR ? RR_TIMESLICE : 0;
}

}  // namespace

void init_rt_rq(rt_rq* rt) {
    for (auto& q : rt->queue) INIT_LIST_HEAD(&q);
    rt->rt_nr_running = 0;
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
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};
