// Deferred work without worker threads: items run at drain points.
#include <ulvek/bug.h>
#include <ulvek/preempt.h>
#include <ulvek/rcupdate.h>
#include <ulvek/workqueue.h>

namespace {
constinit workqueue system_queue = {"events", SPINLOCK_UNLOCKED, LIST_HEAD_INIT(system_queue.items)};

// Takes the first pending item off wq, clearing its pending mark, or null.
work_item* take_first(workqueue* wq) {
    spin_irqsave_guard guard(&wq->lock);
    if (list_empty(&wq->items)) return nullptr;
    work_item* w = list_first_entry(&wq->items, work_item, entry);
    list_del_init(&w->entry);
    w->pending = 0;
    return w;
}

// The queue an item sits on: the only one, until more queues are created.
workqueue* queue_of(work_item*) { return &system_queue; }
}  // namespace

workqueue* const system_wq = &system_queue;

bool queue_work_on(int, workqueue* wq, work_item* work) {
    spin_irqsave_guard guard(&wq->lock);
    if (work->pending) return false;
    work->pending = 1;
    list_add_tail(&work->entry, &wq->items);
    return true;
}

bool cancel_work_sync(work_item* work) {
    workqueue* wq = queue_of(work);
    spin_irqsave_guard guard(&wq->lock);
    if (!work->pending) return false;
    list_del_init(&work->entry);
    work->pending = 0;
    return true;
}

bool flush_work(work_item* work) {
    if (!cancel_work_sync(work)) return false;
    work->func(work);
    return true;
}

void flush_workqueue(workqueue* wq) {
    WARN_ON_ONCE(in_interrupt());
    while (work_item* w = take_first(wq)) w->func(w);
}

void run_pending_work() {
    flush_workqueue(&system_queue);
    rcu_barrier_sched();
}
