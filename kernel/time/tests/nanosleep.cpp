// The nanosleep call: argument checks, a sleep that lasts its time, and an
// interrupted sleep that reports what is left and resumes to the same end.
#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/hrtimer.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>

#include "tick-running.h"

extern "C" long sys_nanosleep(const timespec* rqtp, timespec* rmtp);

namespace {
struct kernel_ds {
    mm_segment_t old = get_fs();
    kernel_ds() { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};
}  // namespace

KTEST_SUITE(nanosleep_arguments) {
    kernel_ds ds;
    struct {
        timespec req;
        long ret;
    } const cases[] = {
        {{0, 1000000000}, -EINVAL},
        {{0, -1}, -EINVAL},
        {{-1, 0}, -EINVAL},
        {{0, 0}, 0},  // due at once
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, sys_nanosleep(&c.req, nullptr), c.ret);
    KT_EXPECT_EQ(t, sys_nanosleep(reinterpret_cast<const timespec*>(8), nullptr), -EFAULT);
}

KTEST_SUITE(nanosleep_sleeps_and_restarts) {
    if (!tick_running(t)) return;
    kernel_ds ds;
    const timespec two_ms = {0, 2000000};
    ktime_t t0 = ktime_get();
    KT_EXPECT_EQ(t, sys_nanosleep(&two_ms, nullptr), 0);
    KT_EXPECT(t, ktime_get() - t0 >= 2000000);

    // A signal already pending interrupts at once: the time left goes to
    // the caller and the restart sleeps to the first call's end.
    const timespec ten_ms = {0, 10000000};
    timespec left = {-1, -1};
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    t0 = ktime_get();
    long r = sys_nanosleep(&ten_ms, &left);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -ERESTART_RESTARTBLOCK);
    // What is left runs to the hard end: the request plus the task's slack.
    KT_EXPECT(t, left.tv_sec == 0 && left.tv_nsec > 9000000 &&
                     left.tv_nsec <= 10000000 + static_cast<long>(current->timer_slack_ns));
    KT_ASSERT(t, current->restart.fn == hrtimer_nanosleep_restart);
    restart_block saved = current->restart;
    const timespec five_ms = {0, 5000000};
    KT_EXPECT_EQ(t, sys_nanosleep(&five_ms, nullptr), 0);  // the signal's handler runs meanwhile
    KT_EXPECT_EQ(t, saved.fn(&saved), 0);
    const ktime_t slept = ktime_get() - t0;
    KT_EXPECT(t, slept >= 10000000 && slept < 12000000);

    // An absolute sleep interrupted restarts only without a handler and
    // writes nothing back.
    timespec until = ns_to_timespec(ktime_get() + 10000000);
    left = {-1, -1};
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    r = hrtimer_nanosleep(&until, &left, MODE_ABSOLUTE, CLOCK_MONOTONIC);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -ERESTARTNOHAND);
    KT_EXPECT(t, left.tv_sec == -1 && left.tv_nsec == -1);

    // Where the time left cannot be written, the caller hears of it.
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    r = sys_nanosleep(&ten_ms, reinterpret_cast<timespec*>(8));
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -EFAULT);
}

namespace {
int sleep_50ms(void*) {
    const timespec req = {0, 50000000};
    return static_cast<int>(hrtimer_nanosleep(&req, nullptr, MODE_RELATIVE, CLOCK_MONOTONIC));
}
}  // namespace

// A task in nanosleep is one the freezer need not wait for or wake.
KTEST_SUITE(nanosleep_skipped_by_freezer) {
    if (!tick_running(t)) return;
    task_struct* k = kthread_create(sleep_50ms, nullptr, "kt-nanosleep");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    wake_up_process(k);
    const ktime_t end = ktime_get() + 30000000;
    while (read_once(k->state) != TASK_INTERRUPTIBLE && ktime_get() < end) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, read_once(k->state) == TASK_INTERRUPTIBLE && freezer_should_skip(k));
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    put_task_struct(k);
}
