// The stop class: the CPU's stopper task, above every other class, never
// preempted and never migrated.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/posix-timers.h>

namespace {

void enqueue_task_stop(runqueue* rq, task_struct*, int) { rq_count_add(rq, 1); }
void dequeue_task_stop(runqueue* rq, task_struct*, int) { rq_count_sub(rq, 1); }
void yield_task_stop(runqueue*) { BUG(); }
void check_preempt_curr_stop(runqueue*, task_struct*, int) {}

task_struct* pick_next_task_stop(runqueue* rq, task_struct* prev) {
    task_struct* stop = rq->stop;
    if (!stop || !task_on_rq_queued(stop)) return nullptr;
    prev->sclass->put_prev_task(rq, prev);
    stop->se.stamp = rq->clock_task;
    return stop;
}

void put_prev_task_stop(runqueue* rq, task_struct* p) {
    s64 delta = static_cast<s64>(rq->clock_task - p->se.stamp);
    if (delta < 0) delta = 0;
    p->se.total_runtime += delta;
    account_group_exec_runtime(p, static_cast<u64>(delta));
    p->se.stamp = rq->clock_task;
}

int select_task_rq_stop(task_struct* p, int, int, int) { return task_cpu(p); }
void set_curr_task_stop(runqueue* rq) { rq->stop->se.stamp = rq->clock_task; }
void task_tick_stop(runqueue*, task_struct*, int) {}
void update_curr_stop(runqueue*) {}
void switched_to_stop(runqueue*, task_struct*) { BUG(); }
void prio_changed_stop(runqueue*, task_struct*, int) { BUG(); }
unsigned int get_rr_interval_stop(runqueue*, task_struct*) { return 0; }

}  // namespace

constinit const sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
    .update_curr = update_curr_stop,
};
