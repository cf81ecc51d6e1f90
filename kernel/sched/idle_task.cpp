// The idle class: the CPU's idle task, picked when no other class has a
// task; it is never queued.
#include "sched.h"

#include <ulvek/bug.h>
#include <ulvek/panic.h>
#include <ulvek/printk.h>

namespace {

// Runs when the idle task itself is being taken off the CPU as if it slept. The caller holds the
// run-queue lock with interrupts off; both are released for the slow report and taken again before
// returning, so the run queue may have changed meanwhile. Nothing is unlinked, as the idle task is
// on no queue.
void dequeue_task_idle(runqueue* rq, task_struct*, int) {
    spin_unlock_irq(&rq->lock);
    pr_err("bad: scheduling from the idle thread!\n");
    dump_stack();
    spin_lock_irq(&rq->lock);
}

// No priority test is needed: whatever arrives outranks the idle task, and the idle loop leaves
// its wait once it sees the resched flag.
void check_preempt_curr_idle(runqueue* rq, task_struct*, int) { resched_curr(rq); }

// Never returns null, so a search that reaches this class ends here. prev is put first through its
// own class; when the idle task follows itself, that is put_prev_task_idle below.
task_struct* pick_next_task_idle(runqueue* rq, task_struct* prev) {
    prev->sclass->put_prev_task(rq, prev);
    return rq->idle;
}

void put_prev_task_idle(runqueue* rq, task_struct*) { idle_exit_fair(rq); }
// The idle task stays on its own CPU, whatever placement is asked for.
int select_task_rq_idle(task_struct* p, int, int, int) { return task_cpu(p); }
void set_curr_task_idle(runqueue*) {}
void task_tick_idle(runqueue*, task_struct*, int) {}
void update_curr_idle(runqueue*) {}
// No task may join this class at run time, nor may the idle task's priority change.
void switched_to_idle(runqueue*, task_struct*) { BUG(); }
void prio_changed_idle(runqueue*, task_struct*, int) { BUG(); }
unsigned int get_rr_interval_idle(runqueue*, task_struct*) { return 0; }

}  // namespace

// The null next ends the class chain. Hooks left null must be tested before a call, as
// do_set_cpus_allowed does.
constinit const sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .migrate_task_rq = nullptr,
    .post_schedule = nullptr,
    .task_waking = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = nullptr,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
};

// The class of the placeholder previous task when a dying CPU is emptied.
namespace {
// migrate_tasks passes its placeholder as prev to each pick, and a pick may put prev; the
// placeholder is on no queue, so there is nothing to put back.
void put_prev_task_fake(runqueue*, task_struct*) {}
}  // namespace

constinit const sched_class fake_sched_class = {
    .next = nullptr, .enqueue_task = nullptr, .dequeue_task = nullptr, .yield_task = nullptr,
    .yield_to_task = nullptr, .check_preempt_curr = nullptr, .pick_next_task = nullptr,
    .put_prev_task = put_prev_task_fake, .select_task_rq = nullptr, .migrate_task_rq = nullptr,
    .post_schedule = nullptr, .task_waking = nullptr, .task_woken = nullptr,
    .set_cpus_allowed = nullptr, .rq_online = nullptr, .rq_offline = nullptr,
    .set_curr_task = nullptr, .task_tick = nullptr, .task_fork = nullptr, .task_dead = nullptr,
    .switched_from = nullptr, .switched_to = nullptr, .prio_changed = nullptr,
    .get_rr_interval = nullptr, .update_curr = nullptr,
};
