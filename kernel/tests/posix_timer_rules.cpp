// POSIX timers on the high-resolution clocks: the default notification,
// overruns counted while the signal waits, timers that notify nobody, an
// expired one-shot that reads as disarmed, a thread target outside the
// process, and the clock ids that are absent or cannot sleep.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktest.h>
#include <ulvek/posix-timers.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

#include "kernel/posix_timers_internal.h"

extern "C" {
long sys_timer_create(int which, sigevent_user* usev, int* created_id);
long sys_timer_settime(int id, int flags, const itimerspec_user* nw, itimerspec_user* old);
long sys_timer_gettime(int id, itimerspec_user* setting);
long sys_timer_getoverrun(int id);
long sys_timer_delete(int id);
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_getres(int which, timespec* tp);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
}


namespace {

// Blocks one signal for a scope and takes what was queued of it.
class blocked_signal {
public:
    explicit blocked_signal(int sig) : sig_(sig) {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, sig);
        ignore_result(sigprocmask(1, &block, &old_));
    }
    ~blocked_signal() {
        flush_signals(current);
        ignore_result(sigprocmask(3, &old_, nullptr));
    }
    bool pending() const {
        return sigismember(&current->signal->shared_pending.signal, sig_) ||
               sigismember(&current->pending.signal, sig_);
    }
    int take(siginfo* info) const {
        sigset_t others;
        sigfillset(&others);
        sigdelset(&others, sig_);
        spin_lock_irq(&current->sighand->siglock);
        int got = dequeue_signal(current, &others, info);
        spin_unlock_irq(&current->sighand->siglock);
        return got;
    }

private:
    int sig_;
    sigset_t old_;
};

itimerspec_user in_ms(long value_ms, long interval_ms) {
    itimerspec_user s{};
    s.it_value = {static_cast<s32>(value_ms / 1000), static_cast<s32>(value_ms % 1000 * 1000000)};
    s.it_interval = {static_cast<s32>(interval_ms / 1000), static_cast<s32>(interval_ms % 1000 * 1000000)};
    return s;
}

s64 ns_of(const timespec& ts) { return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }

}  // namespace

// No sigevent: SIGALRM with the timer id as its value and the timer code;
// once expired, the one-shot reads as disarmed while its signal waits.
KTEST_SUITE(posix_timer_default_signal) {
    blocked_signal alarm(SIGALRM);
    int id = -1;
    KT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, nullptr, &id) == 0);
    itimerspec_user s = in_ms(2, 0), cur;
    KT_EXPECT_EQ(t, sys_timer_settime(id, 0, &s, nullptr), 0);
    msleep(5);
    KT_EXPECT(t, alarm.pending());
    KT_EXPECT_EQ(t, sys_timer_gettime(id, &cur), 0);
    KT_EXPECT(t, !ns_of(cur.it_value) && !ns_of(cur.it_interval));
    siginfo info{};
    KT_EXPECT_EQ(t, alarm.take(&info), SIGALRM);
    KT_EXPECT_EQ(t, info.si_value, id);
    KT_EXPECT_EQ(t, info.si_code, SI_TIMER);
    KT_EXPECT_EQ(t, sys_timer_delete(id), 0);
}

// A 1 ms periodic timer whose signal stays blocked for 100 ms: one signal,
// and the overruns of the wait reported once it is taken.
KTEST_SUITE(posix_timer_overruns) {
    constexpr int sig = SIGRTMIN + 2;
    blocked_signal rt(sig);
    sigevent_user ev{};
    ev.sigev_signo = sig;
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_value = 77;
    int id = -1;
    KT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &id) == 0);
    itimerspec_user s = in_ms(1, 1);
    KT_EXPECT_EQ(t, sys_timer_settime(id, 0, &s, nullptr), 0);
    msleep(100);
    siginfo info{};
    KT_EXPECT_EQ(t, rt.take(&info), sig);
    KT_EXPECT_EQ(t, rt.take(&info), 0);  // only one was queued
    long overruns = sys_timer_getoverrun(id);
    KT_EXPECT(t, overruns >= 90 && overruns <= 101);
    KT_EXPECT_EQ(t, info.si_overrun, static_cast<int>(overruns));
    KT_EXPECT_EQ(t, info.si_value, 77);
    KT_EXPECT_EQ(t, sys_timer_delete(id), 0);
}

// A timer that notifies nobody is never started: its reading counts down
// to 0 (one-shot) or stays within (0, interval] (periodic).
KTEST_SUITE(posix_timer_notify_none) {
    sigevent_user ev{};
    ev.sigev_notify = SIGEV_NONE;
    int one = -1, periodic = -1;
    KT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &one) == 0);
    KT_ASSERT(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &periodic) == 0);
    itimerspec_user s1 = in_ms(5, 0), s2 = in_ms(3, 3), cur;
    KT_EXPECT_EQ(t, sys_timer_settime(one, 0, &s1, nullptr), 0);
    KT_EXPECT_EQ(t, sys_timer_settime(periodic, 0, &s2, nullptr), 0);
    KT_EXPECT_EQ(t, sys_timer_gettime(one, &cur), 0);
    KT_EXPECT(t, ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= 5000000);
    msleep(10);
    KT_EXPECT_EQ(t, sys_timer_gettime(one, &cur), 0);
    KT_EXPECT_EQ(t, ns_of(cur.it_value), 0);
    KT_EXPECT_EQ(t, sys_timer_gettime(periodic, &cur), 0);
    KT_EXPECT(t, ns_of(cur.it_value) > 0 && ns_of(cur.it_value) <= 3000000);
    KT_EXPECT_EQ(t, ns_of(cur.it_interval), 3000000);
    KT_EXPECT_EQ(t, sys_timer_delete(one), 0);
    KT_EXPECT_EQ(t, sys_timer_delete(periodic), 0);
}

// A thread target must be a thread of the caller's process; the absent
// clock ids and the clocks that cannot sleep.
KTEST_SUITE(posix_timer_refusals) {
    sigevent_user ev{};
    ev.sigev_signo = SIGALRM;
    ev.sigev_notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
    ev.sigev_notify_thread_id = 2;  // the kernel threads' parent: another process
    int id = -1;
    KT_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
    ev.sigev_notify_thread_id = current->pid;
    ev.sigev_notify = SIGEV_NONE | SIGEV_THREAD_ID;  // a thread id only goes with a signal
    KT_EXPECT_EQ(t, sys_timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
    timespec ts;
    KT_EXPECT_EQ(t, sys_clock_gettime(10, &ts), -EINVAL);
    KT_EXPECT_EQ(t, sys_clock_gettime(16, &ts), -EINVAL);
    KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_REALTIME_COARSE, &ts), 0);
    KT_EXPECT(t, ts.tv_sec == 0 && ts.tv_nsec == 1000000);
    KT_EXPECT_EQ(t, sys_clock_gettime(CLOCK_REALTIME_COARSE, &ts), 0);
    timespec req = {0, 1000};
    KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, &req, nullptr), -EOPNOTSUPP);
}
