// Sleepable RCU: an idle domain's grace period, a sleeping reader holding
// one back across the flip and leaving on the other CPU, callback batches
// of ten, cleanup refused under a reader.
#include <ulvek/completion.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/srcu.h>

#include "tests/kernel/cpu-pin.h"

namespace {
struct sync_arg {
    srcu_struct* sp;
    completion done;
};
int sync_thread(void* arg) {
    auto* a = static_cast<sync_arg*>(arg);
    synchronize_srcu(a->sp);
    complete(&a->done);
    return 0;
}

constinit int cb_runs;
constinit unsigned long cb_jiffies[25];
void count_cb(rcu_callback*) { cb_jiffies[cb_runs++] = jiffies; }
}  // namespace

KTEST_SUITE(srcu_grace_periods) {
    static srcu_struct s;
    KT_ASSERT(t, init_srcu_struct(&s) == 0);

    // Idle, no readers: done at once by the caller itself (both ranks).
    unsigned long flips = srcu_batches_completed(&s);
    unsigned long j = jiffies;
    synchronize_srcu(&s);
    KT_EXPECT_EQ(t, srcu_batches_completed(&s), flips + 1);
    KT_EXPECT(t, time_before(jiffies, j + 2));

    // A reader that sleeps holds the grace period back until it leaves,
    // here on the other CPU: it entered before the flip, so the second
    // check waits for it.
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    unsigned long before_reader = srcu_batches_completed(&s);
    int idx = srcu_read_lock(&s);
    sync_arg a = {&s, {}};
    init_completion(&a.done);
    wake_up_process(kthread_create(sync_thread, &a, "kt-srcu"));
    schedule_timeout_uninterruptible(5);
    KT_EXPECT(t, !completion_done(&a.done));

    // Cleanup with a reader inside warns and keeps the counters.
    cleanup_srcu_struct(&s);
    KT_EXPECT(t, s.reader_counts != nullptr);

    KT_EXPECT_EQ(t, srcu_batches_completed(&s), before_reader + 1);  // flipped, waiting on the reader's rank
    KT_ASSERT(t, pin.pin(1));
    srcu_read_unlock(&s, idx);
    pin.unpin();
    KT_EXPECT(t, wait_for_completion_timeout(&a.done, HZ) != 0);

    // 25 callbacks run at most ten per pass, a jiffy apart.
    static rcu_callback cbs[25];
    cb_runs = 0;
    for (auto& c : cbs) call_srcu(&s, &c, count_cb);
    unsigned long end = jiffies + HZ;
    while (read_once(cb_runs) < 25 && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, cb_runs, 25);
    // Passes a jiffy apart: at most ten callbacks share a jiffy.
    int same = 1, most = 1;
    for (int i = 1; i < 25; i++) {
        same = cb_jiffies[i] == cb_jiffies[i - 1] ? same + 1 : 1;
        if (same > most) most = same;
    }
    KT_EXPECT_EQ(t, most, 10);
    srcu_barrier(&s);
    flush_delayed_work(&s.drain_work);
    cleanup_srcu_struct(&s);
    KT_EXPECT(t, s.reader_counts == nullptr);
}
