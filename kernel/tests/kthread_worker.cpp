// kthread workers: items run in queue order on the worker's own thread, an
// item already queued is not queued twice, and the flushes wait for what
// was queued before them (and return at once for an idle item).
#include <ulvek/completion.h>
#include <ulvek/ktest.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>

namespace {

struct gated_work {
    kthread_work work;
    completion* gate;  // waited on before the item finishes (null: none)
    task_struct* ran_on;
    unsigned* order;
    unsigned seq;
};

void gated_fn(kthread_work* w) {
    auto* g = container_of(w, gated_work, work);
    if (g->gate) wait_for_completion(g->gate);
    g->ran_on = current;
    g->seq = ++*g->order;
}

}  // namespace

KTEST_SUITE(kthread_worker_order_and_flush) {
    kthread_worker worker;
    init_kthread_worker(&worker);
    task_struct* task = kthread_run(kthread_worker_fn, &worker, "ktest-kworker");
    KT_ASSERT(t, !IS_ERR(task));
    unsigned order = 0;
    completion gate;
    init_completion(&gate);
    gated_work a = {{}, &gate, nullptr, &order, 0}, b = {{}, nullptr, nullptr, &order, 0};
    init_kthread_work(&a.work, gated_fn);
    init_kthread_work(&b.work, gated_fn);
    flush_kthread_work(&b.work);  // never queued: returns at once
    KT_EXPECT(t, queue_kthread_work(&worker, &a.work));
    KT_EXPECT(t, queue_kthread_work(&worker, &b.work));
    KT_EXPECT(t, !queue_kthread_work(&worker, &b.work));
    complete(&gate);
    flush_kthread_worker(&worker);
    KT_EXPECT_EQ(t, a.seq, 1u);
    KT_EXPECT_EQ(t, b.seq, 2u);
    KT_EXPECT(t, a.ran_on == task && b.ran_on == task);
    // A flush of one item waits for it, and only once it ran.
    a.gate = nullptr;
    KT_EXPECT(t, queue_kthread_work(&worker, &a.work));
    flush_kthread_work(&a.work);
    KT_EXPECT_EQ(t, a.seq, 3u);
    KT_EXPECT_EQ(t, kthread_stop(task), 0);
    KT_EXPECT(t, worker.task == nullptr);
}
