// Nice values by selection, POSIX clock ids, the CPU-time interval timers
// and the CPU-time limit, and the futex wake-op.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/posix-timers.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "../sched/tests/kthread_fixture.h"
#include "../posix_timers_internal.h"
#include "../signal_internal.h"

extern "C" {
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_clock_gettime(int which, timespec* tp);
long sys_clock_settime(int which, const timespec* tp);
long sys_clock_getres(int which, timespec* tp);
long sys_clock_nanosleep(int which, int flags, const timespec* rqtp, timespec* rmtp);
long sys_getitimer(int which, itimerval* value);
long sys_setitimer(int which, itimerval* value, itimerval* ovalue);
long sys_getrlimit(unsigned int resource, rlimit* rlim);
long sys_setrlimit(unsigned int resource, rlimit* rlim);
long sys_futex(u32* uaddr, int op, u32 val, const timespec* utime, u32* uaddr2, u32 val3);
}

namespace {

constexpr int ITIMER_VIRTUAL = 1;
constexpr int ITIMER_PROF = 2;
constexpr int SIG_BLOCK = 1;
constexpr int SIG_SETMASK = 3;

s64 ts_ns(const timespec& ts) { return static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec; }

s64 clock_ns(int which) {
    timespec ts = {};
    if (sys_clock_gettime(which, &ts)) return -1;
    return ts_ns(ts);
}

bool group_pending(int sig) { return sigismember(&current->signal->shared_pending.signal, sig); }

// Burns CPU time in kernel mode (charged as system time) until sig is
// pending on the group or limit_ms of CPU time passed.
void spin_until_pending(int sig, s64 limit_ms) {
    s64 start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    while (!group_pending(sig) && clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start < limit_ms * NSEC_PER_MSEC) cpu_relax();
}

struct wake_op_waiter {
    u32 word;
    long result;
    bool done;
};

int wait_on_word(void* arg) {
    auto* w = static_cast<wake_op_waiter*>(arg);
    w->result = sys_futex(&w->word, 0, 0, nullptr, nullptr, 0);
    write_once(w->done, true);
    do_exit(0);
}

struct blocked_signals {
    sigset_t old;
    explicit blocked_signals(int a, int b = 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, a);
        if (b) sigaddset(&set, b);
        ignore_result(sigprocmask(SIG_BLOCK, &set, &old));
    }
    ~blocked_signals() {
        flush_signals(current);
        ignore_result(sigprocmask(SIG_SETMASK, &old, nullptr));
    }
};

}  // namespace

namespace {
int own_uid_priority(void*) {
    cred* c = prepare_creds();
    if (!c) return -1;
    c->uid = c->euid = c->suid = c->fsuid = 4343;
    commit_creds(c);
    if (sys_setpriority(2, 0, 7)) return -2;
    return task_nice(current) == 7 ? 0 : -3;
}
}  // namespace

KTEST_SUITE(priorities) {
    int saved = task_nice(current);
    KT_EXPECT_EQ(t, sys_getpriority(0, 0), 20 - saved);
    KT_EXPECT_EQ(t, sys_setpriority(0, 0, -100), 0);  // clamped to -20
    KT_EXPECT_EQ(t, task_nice(current), -20);
    KT_EXPECT_EQ(t, sys_getpriority(0, 0), 40);
    KT_EXPECT_EQ(t, sys_setpriority(0, 0, 100), 0);  // clamped to 19
    KT_EXPECT_EQ(t, sys_getpriority(0, current->pid), 1);
    struct {
        int which, who;
        long want;
    } const cases[] = {
        {3, 0, -EINVAL}, {-1, 0, -EINVAL}, {0, 29999, -ESRCH}, {1, 29999, -ESRCH}, {2, 4242, -ESRCH},
    };
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, sys_getpriority(c.which, c.who), c.want);
        KT_EXPECT_EQ(t, sys_setpriority(c.which, c.who, 0), c.want);
    }
    KT_EXPECT_EQ(t, sys_setpriority(0, 0, saved), 0);
    KT_EXPECT_EQ(t, task_nice(current), saved);
    // The caller's own uid selects at least the caller: in a thread of a
    // uid of its own, so that every other task keeps its priority (uid 0
    // would reset the high-priority workers too).
    task_struct* k = ktest_threads::start(own_uid_priority, nullptr, "prio-user");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
}

KTEST_SUITE(posix_clocks) {
    // -6 is the calling process's scheduler clock, -2 the calling thread's.
    s64 a = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    s64 b = clock_ns(make_process_cpuclock(0, CPUCLOCK_SCHED));
    s64 c = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    KT_EXPECT(t, a > 0 && a <= b && b <= c);
    KT_EXPECT(t, clock_ns(CLOCK_THREAD_CPUTIME_ID) > 0);
    KT_EXPECT(t, clock_ns(make_process_cpuclock(current->tgid, CPUCLOCK_PROF)) >= 0);
    timespec ts;
    KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_PROCESS_CPUTIME_ID, &ts), 0);
    KT_EXPECT(t, ts.tv_sec == 0 && ts.tv_nsec == 1);
    KT_EXPECT_EQ(t, sys_clock_getres(make_process_cpuclock(0, CPUCLOCK_VIRT), &ts), 0);
    KT_EXPECT(t, ts.tv_sec == 0 && ts.tv_nsec == 1000000);
    KT_EXPECT_EQ(t, sys_clock_getres(CLOCK_MONOTONIC, nullptr), 0);

    const int bad_ids[] = {8, 9, 10, 12, 16, -1 /* kind 3 */, make_process_cpuclock(29999, CPUCLOCK_SCHED)};
    for (int id : bad_ids) {
        KT_EXPECT_EQ(t, sys_clock_gettime(id, &ts), -EINVAL);
        KT_EXPECT_EQ(t, sys_clock_getres(id, &ts), -EINVAL);
    }
    ts = {1, 0};
    KT_EXPECT_EQ(t, sys_clock_settime(CLOCK_MONOTONIC, &ts), -EINVAL);
    KT_EXPECT_EQ(t, sys_clock_settime(make_process_cpuclock(0, CPUCLOCK_SCHED), &ts), -EPERM);

    // Sleeps: relative on the monotonic clock; none on the thread CPU clock.
    timespec req = {0, 3000000}, rem = {7, 7};
    s64 before = clock_ns(CLOCK_MONOTONIC);
    KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem), 0);
    KT_EXPECT(t, clock_ns(CLOCK_MONOTONIC) - before >= 3000000);
    KT_EXPECT_EQ(t, rem.tv_sec, 7);  // untouched on a full sleep
    KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &req, nullptr), -EOPNOTSUPP);
    req = {0, 1000000000};
    KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &req, nullptr), -EINVAL);
}

KTEST_SUITE(cpu_interval_timers) {
    blocked_signals blocked(SIGPROF, SIGVTALRM);
    // A 1 us value is rounded up to a jiffy plus the one the tick needs.
    itimerval v = {{0, 0}, {0, 1}}, cur;
    KT_EXPECT_EQ(t, sys_setitimer(ITIMER_PROF, &v, nullptr), 0);
    KT_EXPECT_EQ(t, current->signal->cpu_itimers[CPU_ITIMER_PROF].expiry_error, 999000u);
    KT_EXPECT_EQ(t, sys_getitimer(ITIMER_PROF, &cur), 0);
    KT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_usec <= 2000);

    // Periodic profiling timer: fires on CPU time, reads back its interval.
    v = {{0, 10000}, {0, 20000}};
    KT_EXPECT_EQ(t, sys_setitimer(ITIMER_PROF, &v, nullptr), 0);
    KT_EXPECT_EQ(t, sys_getitimer(ITIMER_PROF, &cur), 0);
    KT_EXPECT(t, cur.it_value.tv_usec > 0 && cur.it_value.tv_usec <= 21000);
    s64 start = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    spin_until_pending(SIGPROF, 500);
    KT_EXPECT(t, group_pending(SIGPROF));
    KT_EXPECT(t, clock_ns(CLOCK_PROCESS_CPUTIME_ID) - start >= 19 * NSEC_PER_MSEC);
    KT_EXPECT_EQ(t, sys_getitimer(ITIMER_PROF, &cur), 0);
    KT_EXPECT_EQ(t, cur.it_interval.tv_usec, 10000);

    // The virtual timer counts user time only: kernel spinning never fires it.
    v = {{0, 0}, {0, 5000}};
    KT_EXPECT_EQ(t, sys_setitimer(ITIMER_VIRTUAL, &v, nullptr), 0);
    spin_until_pending(SIGVTALRM, 30);
    KT_EXPECT(t, !group_pending(SIGVTALRM));

    // Disarming returns the old setting and reads back zero.
    v = {};
    KT_EXPECT_EQ(t, sys_setitimer(ITIMER_PROF, &v, &cur), 0);
    KT_EXPECT_EQ(t, cur.it_interval.tv_usec, 10000);
    KT_EXPECT_EQ(t, sys_setitimer(ITIMER_VIRTUAL, &v, &cur), 0);
    KT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_usec > 0);
    KT_EXPECT_EQ(t, sys_getitimer(ITIMER_PROF, &cur), 0);
    KT_EXPECT(t, cur.it_value.tv_usec == 0 && cur.it_interval.tv_usec == 0);
    KT_EXPECT_EQ(t, sys_getitimer(3, &cur), -EINVAL);
    KT_EXPECT_EQ(t, sys_getitimer(ITIMER_PROF, nullptr), -EFAULT);
}

// SIGXCPU when the group's CPU time reaches the soft limit, and the soft
// limit moves one second on so the signal repeats.
KTEST_SUITE(cpu_time_limit) {
    blocked_signals blocked(SIGXCPU);
    rlimit saved;
    KT_ASSERT(t, sys_getrlimit(RLIMIT_CPU, &saved) == 0);
    unsigned long used = static_cast<unsigned long>(clock_ns(make_process_cpuclock(0, CPUCLOCK_PROF)) / NSEC_PER_SEC);
    rlimit r = {used + 1, used + 3};
    KT_ASSERT(t, sys_setrlimit(RLIMIT_CPU, &r) == 0);
    spin_until_pending(SIGXCPU, 1500);
    KT_EXPECT(t, group_pending(SIGXCPU));
    KT_EXPECT(t, clock_ns(make_process_cpuclock(0, CPUCLOCK_PROF)) >= static_cast<s64>(used + 1) * NSEC_PER_SEC);
    KT_EXPECT_EQ(t, current->signal->rlim[RLIMIT_CPU].rlim_cur, used + 2);
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, &saved), 0);
}

// A real-time task that runs past RLIMIT_RTTIME (microseconds without
// sleeping) gets SIGXCPU with the watchdog line, and the soft limit moves
// one second on; a fair task is never counted.
KTEST_SUITE(real_time_running_limit) {
    blocked_signals blocked(SIGXCPU);
    rlimit saved;
    KT_ASSERT(t, sys_getrlimit(RLIMIT_RTTIME, &saved) == 0);
    auto clear_xcpu = [] {
        sigset_t xcpu;
        sigemptyset(&xcpu);
        sigaddset(&xcpu, SIGXCPU);
        spin_lock_irq(&current->sighand->siglock);
        flush_sigqueue_mask_pub(&xcpu, &current->signal->shared_pending);
        spin_unlock_irq(&current->sighand->siglock);
    };
    clear_xcpu();
    rlimit r = {5000, 50000};
    KT_ASSERT(t, sys_setrlimit(RLIMIT_RTTIME, &r) == 0);
    spin_until_pending(SIGXCPU, 20);
    KT_EXPECT(t, !group_pending(SIGXCPU));  // fair policy: no watchdog

    KT_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, 1) == 0);
    spin_until_pending(SIGXCPU, 40);
    bool fired = group_pending(SIGXCPU);
    unsigned long soft = current->signal->rlim[RLIMIT_RTTIME].rlim_cur;
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_NORMAL, 0), 0);
    KT_EXPECT(t, fired);
    KT_EXPECT_EQ(t, soft, 5000ul + 1000000);
    clear_xcpu();
    KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_RTTIME, &saved), 0);
}

namespace {
struct spinner {
    bool stop;
};
int spin_until_stopped(void* arg) {
    auto* s = static_cast<spinner*>(arg);
    while (!read_once(s->stop)) cond_resched();
    return 0;
}
}  // namespace

// A sleep on another process's CPU clock that a signal interrupts: the
// time left goes to the caller, and the restart sleeps to the first call's
// end on that clock; an absolute one restarts as it is.
KTEST_SUITE(cpu_clock_sleep_restarts) {
    spinner s = {};
    task_struct* k = ktest_threads::start(spin_until_stopped, &s, "kt-cpu-spin");
    KT_ASSERT(t, k);
    const int clock = make_process_cpuclock(k->pid, CPUCLOCK_SCHED);
    const timespec ten_ms = {0, 10000000};
    timespec left = {-1, -1};
    const s64 start = clock_ns(clock);
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    long r = sys_clock_nanosleep(clock, 0, &ten_ms, &left);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -ERESTART_RESTARTBLOCK);
    KT_EXPECT(t, left.tv_sec == 0 && left.tv_nsec > 0 && left.tv_nsec <= 10000000);
    restart_block saved = current->restart;

    // Interrupted again on the way: the time left is written where the
    // first call was told to, and is no more than before.
    const timespec first_left = left;
    left = {-1, -1};
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    r = saved.fn(&saved);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -ERESTART_RESTARTBLOCK);
    KT_EXPECT(t, left.tv_sec == 0 && left.tv_nsec > 0 && left.tv_nsec <= first_left.tv_nsec);
    KT_EXPECT_EQ(t, saved.fn(&saved), 0);
    KT_EXPECT(t, clock_ns(clock) - start >= 10000000);

    timespec until = ns_to_timespec(clock_ns(clock) + 10000000);
    left = {-1, -1};
    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    r = sys_clock_nanosleep(clock, TIMER_ABSTIME, &until, &left);
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -ERESTARTNOHAND);
    KT_EXPECT(t, left.tv_sec == -1 && left.tv_nsec == -1);
    KT_EXPECT_EQ(t, sys_clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr), 0);
    KT_EXPECT(t, clock_ns(clock) >= ts_ns(until));

    set_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    r = sys_clock_nanosleep(clock, 0, &ten_ms, reinterpret_cast<timespec*>(8));
    clear_tsk_thread_flag(current, TF_SIGNAL_PENDING);
    KT_EXPECT_EQ(t, r, -EFAULT);
    write_once(s.stop, true);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
}

KTEST_SUITE(futex_wake_op) {
    constexpr int FUTEX_WAKE_OP = 5;
    auto encode = [](u32 op, u32 cmp, u32 oparg, u32 cmparg) {
        return (op << 28) | (cmp << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
    };
    struct {
        u32 before, encoded, after;
        long result;
    } const cases[] = {
        {5, encode(1, 0, 3, 5), 8, 0},             // add; old == 5: no waiters either way
        {5, encode(0, 1, 9, 5), 9, 0},             // set
        {6, encode(2, 2, 1, 7), 7, 0},             // or; old < 7
        {7, encode(3, 4, 2, 0), 5, 0},             // and-not
        {5, encode(4, 5, 0xfff, 5), ~5u, 0},       // xor with -1
        {0, (1u << 31) | encode(0, 0, 4, 0), 16, 0},  // shifted operand: 1 << 4
        {5, encode(1, 6, 1, 0), 6, -ENOSYS},       // bad comparison, after the change
        {5, encode(5, 0, 1, 0), 5, -ENOSYS},       // bad operation: unchanged
    };
    u32 word1 = 0, word2;
    for (const auto& c : cases) {
        word2 = c.before;
        KT_EXPECT_EQ(t, sys_futex(&word1, FUTEX_WAKE_OP, 1, reinterpret_cast<timespec*>(1), &word2, c.encoded),
                     c.result);
        KT_EXPECT_EQ(t, word2, c.after);
    }
    KT_EXPECT_EQ(t, sys_futex(&word1, FUTEX_WAKE_OP, 1, nullptr, reinterpret_cast<u32*>(0x1000), 0),
                 -EFAULT);

    // A waiter on the second word is woken only when the comparison holds.
    wake_op_waiter w = {};
    KT_ASSERT(t, kernel_thread(wait_on_word, &w, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) > 0);
    long woken = 0;
    for (int tries = 0; tries < 100000 && !woken; tries++) {
        KT_EXPECT_EQ(t, sys_futex(&word1, FUTEX_WAKE_OP, 1, reinterpret_cast<timespec*>(1), &w.word,
                                  encode(1, 0, 0, 1)),
                     0);  // old 0 != 1: nobody woken
        woken = sys_futex(&word1, FUTEX_WAKE_OP, 1, reinterpret_cast<timespec*>(1), &w.word, encode(1, 0, 0, 0));
        if (!woken) schedule();
    }
    KT_EXPECT_EQ(t, woken, 1);
    while (!read_once(w.done)) schedule();
    KT_EXPECT_EQ(t, w.result, 0);
}
