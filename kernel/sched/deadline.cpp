// The deadline class, in its least form: no task can enter it yet (the
// policy calls that admit deadline tasks come with the advanced scheduling
// work), so its queue stays empty and the core passes over it.
#include "sched.h"

#include <ulvek/bug.h>

namespace {

void enqueue_task_dl(runqueue* rq, task_struct*, int) {
    rq->dl.dl_nr_running++;
    rq_count_add(rq, 1);
}
void dequeue_task_dl(runqueue* rq, task_struct*, int) {
    rq->dl.dl_nr_running--;
    rq_count_sub(rq, 1);
}
void yield_task_dl(runqueue*) {}
void check_preempt_curr_dl(runqueue*, task_struct*, int) {}
task_struct* pick_next_task_dl(runqueue* rq, task_struct*) {
    BUG_ON(rq->dl.dl_nr_running);
    return nullptr;
}
void put_prev_task_dl(runqueue*, task_struct*) {}
int select_task_rq_dl(task_struct* p, int, int, int) { return task_cpu(p); }
void set_curr_task_dl(runqueue*) {}
void task_tick_dl(runqueue*, task_struct*, int) {}
void switched_to_dl(runqueue*, task_struct*) {}
void prio_changed_dl(runqueue*, task_struct*, int) {}
void update_curr_dl(runqueue*) {}

}  // namespace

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
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
};
