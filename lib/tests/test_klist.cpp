// klist: iteration across removal, reference counts and the callbacks.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/klist.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>
#include <ulvek/ktest.h>

#include "tests/kernel/cpu-pin.h"

namespace {
int gets, puts;
void on_get(klist_node*) { gets++; }
void on_put(klist_node*) { puts++; }
}  // namespace

KTEST_SUITE(klist) {
    klist k;
    klist_init(&k, on_get, on_put);
    klist_node n[4];
    gets = puts = 0;
    klist_add_tail(&n[1], &k);
    klist_add_head(&n[0], &k);
    klist_add_behind(&n[3], &n[1]);
    klist_add_before(&n[2], &n[3]);
    KT_EXPECT_EQ(t, gets, 4);

    klist_iter it;
    klist_iter_init(&k, &it);
    int order = 0;
    klist_node* cur;
    while ((cur = klist_next(&it))) {
        KT_EXPECT(t, cur == &n[order]);
        order++;
        if (cur == &n[1]) {
            // Another user deletes the node this iterator stands on and the
            // one after it: the first stays linked (dead) until we move on.
            klist_del(&n[1]);
            klist_del(&n[2]);
            KT_EXPECT(t, klist_node_attached(&n[1]) && !klist_node_attached(&n[2]));
            KT_EXPECT_EQ(t, puts, 1);
            order = 3;  // n[2] is gone; the walk goes on at n[3]
        }
    }
    klist_iter_exit(&it);
    KT_EXPECT_EQ(t, order, 4);
    KT_EXPECT(t, !klist_node_attached(&n[1]));
    KT_EXPECT_EQ(t, puts, 2);

    // Starting at a node, exiting early drops its reference.
    klist_iter_init_node(&k, &it, &n[3]);
    KT_EXPECT_EQ(t, atomic_read(&n[3].refs.refcount), 2);
    klist_iter_exit(&it);
    KT_EXPECT_EQ(t, atomic_read(&n[3].refs.refcount), 1);
    klist_iter_exit(&it);  // nothing to drop

    // Removing a node nobody iterates returns at once.
    klist_remove(&n[0]);
    KT_EXPECT(t, !klist_node_attached(&n[0]));
    klist_del(&n[3]);
    KT_EXPECT(t, list_empty(&k.list));
    KT_EXPECT_EQ(t, puts, 4);
}

namespace {
struct remover_job {
    klist_node* node;
    completion done;
};
int remove_node(void* arg) {
    auto* job = static_cast<remover_job*>(arg);
    klist_remove(job->node);
    complete(&job->done);
    return 0;
}
}  // namespace

// A remover waits for the last iterator by sleeping: here both run on one
// CPU, and the kernel does not pre-empt kernel code, so a remover that
// spun would keep the iterator from ever moving on.
KTEST_SUITE(klist_remove_sleeps) {
    cpu_pin pin(0);
    klist k;
    klist_init(&k, nullptr, nullptr);
    klist_node n;
    klist_add_tail(&n, &k);
    klist_iter it;
    klist_iter_init_node(&k, &it, &n);
    remover_job job = {&n, {}};
    init_completion(&job.done);
    task_struct* r = kthread_create(remove_node, &job, "ktest-klist-rm");
    KT_ASSERT(t, !IS_ERR(r));
    kthread_bind(r, 0);
    wake_up_process(r);
    msleep(10);  // the remover runs, finds our reference and waits
    KT_EXPECT(t, klist_node_attached(&n));
    klist_iter_exit(&it);
    KT_EXPECT(t, wait_for_completion_timeout(&job.done, msecs_to_jiffies(1000)) != 0);
    KT_EXPECT(t, !klist_node_attached(&n));
}
