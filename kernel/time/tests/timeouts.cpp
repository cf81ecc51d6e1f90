// The jiffies sleeps at their edges: a negative timeout refused at once,
// the unlimited one woken only by its waker, msleep's extra jiffy, and an
// interruptible sleep that a pending signal ends before it starts.
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/timer.h>

#include "tests/kernel/log-count.h"

namespace {
void wake_task(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }
}  // namespace

KTEST_SUITE(sleep_timeout_edges) {
    const char mark[] = "ktest: wrong timeout follows\n";
    printk(KERN_INFO "%s", mark);
    set_current_state(TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, schedule_timeout(-1), 0l);
    KT_EXPECT_EQ(t, current->state, static_cast<long>(TASK_RUNNING));
    KT_EXPECT_EQ(t, log_count("schedule_timeout: wrong timeout value ffffffff\n", mark), 1);

    static timer_list waker;
    setup_timer(&waker, wake_task, reinterpret_cast<unsigned long>(current));
    set_current_state(TASK_UNINTERRUPTIBLE);
    mod_timer(&waker, jiffies + 2);
    KT_EXPECT_EQ(t, schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
    del_timer_sync(&waker);

    unsigned long j0 = jiffies;
    msleep(0);
    KT_EXPECT(t, time_after(jiffies, j0));

    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    unsigned long left = msleep_interruptible(5);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, left, 6ul);
}
