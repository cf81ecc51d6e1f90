// Futex wait and wake between threads of the runner's group (with the
// cost of waking a thread asleep on the other CPU), interval timers and
// alarm.
#include <asm/timex.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/ktest.h>
#include <ulvek/pid.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>

#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

extern "C" {
long sys_futex(u32* uaddr, int op, u32 val, const timespec* utime, u32* uaddr2, u32 val3);
long sys_alarm(unsigned int seconds);
long sys_getitimer(int which, itimerval* value);
long sys_setitimer(int which, itimerval* value, itimerval* ovalue);
}

namespace {

constexpr int FUTEX_WAIT = 0;
constexpr int FUTEX_WAKE = 1;
constexpr int FUTEX_CMP_REQUEUE = 4;
constexpr int FUTEX_PRIVATE = 128;

struct futex_pair {
    u32 word;
    u32 other;
    long result;
    bool done;
};

int waiter(void* arg) {
    auto* f = static_cast<futex_pair*>(arg);
    f->result = sys_futex(&f->word, FUTEX_WAIT | FUTEX_PRIVATE, 0, nullptr, nullptr, 0);
    write_once(f->done, true);
    do_exit(0);
}

// Wakes one waiter on word once one is queued there.
long wake_when_queued(futex_pair* f, u32* word) {
    for (int tries = 0; tries < 100000; tries++) {
        long n = sys_futex(word, FUTEX_WAKE | FUTEX_PRIVATE, 1, nullptr, nullptr, 0);
        if (n) return n;
        schedule();
    }
    (void)f;
    return 0;
}

void wait_done(futex_pair* f) {
    while (!read_once(f->done)) schedule();
}

constexpr unsigned long kThread = CLONE_VM | CLONE_SIGHAND | CLONE_THREAD;

// A waiter the freezer treats as a user task.
int user_like_waiter(void* arg) {
    auto* f = static_cast<futex_pair*>(arg);
    current->flags &= ~(PF_KTHREAD | PF_NOFREEZE);
    f->result = sys_futex(&f->word, FUTEX_WAIT | FUTEX_PRIVATE, 0, nullptr, nullptr, 0);
    current->flags |= PF_KTHREAD;
    write_once(f->done, true);
    do_exit(0);
}

}  // namespace

// A futex sleeper is one the freezer need not wait for: a freeze neither
// waits on it nor breaks its wait, and it is woken normally after the thaw.
KTEST_SUITE(futex_wait_through_a_freeze) {
    futex_pair f = {};
    KT_ASSERT(t, kernel_thread(user_like_waiter, &f, kThread) > 0);
    msleep(5);  // queued by now
    KT_ASSERT(t, freeze_processes() == 0);
    msleep(5);
    KT_EXPECT(t, !read_once(f.done));
    thaw_processes();
    KT_EXPECT_EQ(t, wake_when_queued(&f, &f.word), 1);
    wait_done(&f);
    KT_EXPECT_EQ(t, f.result, 0);
}

KTEST_SUITE(futex_wait_wake) {
    futex_pair f = {};
    KT_EXPECT_EQ(t, sys_futex(&f.word, FUTEX_WAIT, 1, nullptr, nullptr, 0), -EAGAIN);  // value changed
    KT_EXPECT_EQ(t, sys_futex(reinterpret_cast<u32*>(reinterpret_cast<char*>(&f.word) + 1), FUTEX_WAKE, 1,
                              nullptr, nullptr, 0),
                 -EINVAL);
    KT_EXPECT_EQ(t, sys_futex(&f.word, 99, 0, nullptr, nullptr, 0), -ENOSYS);
    timespec ts = {0, 5000000};
    KT_EXPECT_EQ(t, sys_futex(&f.word, FUTEX_WAIT, 0, &ts, nullptr, 0), -ETIMEDOUT);

    KT_ASSERT(t, kernel_thread(waiter, &f, kThread) > 0);
    KT_EXPECT_EQ(t, wake_when_queued(&f, &f.word), 1);
    wait_done(&f);
    KT_EXPECT_EQ(t, f.result, 0);

    // Requeue: the waiter moves to the other word and is woken there.
    f = {};
    KT_ASSERT(t, kernel_thread(waiter, &f, kThread) > 0);
    long moved = 0;
    for (int tries = 0; tries < 100000 && !moved; tries++) {
        moved = sys_futex(&f.word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 0, reinterpret_cast<timespec*>(1),
                          &f.other, 0);
        if (!moved) schedule();
    }
    KT_EXPECT_EQ(t, moved, 1);
    KT_EXPECT_EQ(t, sys_futex(&f.word, FUTEX_WAKE | FUTEX_PRIVATE, 1, nullptr, nullptr, 0), 0);
    KT_EXPECT_EQ(t, wake_when_queued(&f, &f.other), 1);
    wait_done(&f);
    KT_EXPECT_EQ(t, f.result, 0);
}

namespace {

constexpr int kWakeRounds = 20;

struct cross_wake {
    u32 word;
    int ready;
    int woke;
};

// Sleeps on CPU 1 once per round until woken, and says so.
int cross_cpu_waiter(void* arg) {
    auto* w = static_cast<cross_wake*>(arg);
    cpu_pin on_second(1);
    for (int i = 1; i <= kWakeRounds; i++) {
        write_once(w->ready, i);
        while (sys_futex(&w->word, FUTEX_WAIT | FUTEX_PRIVATE, 0, nullptr, nullptr, 0) != 0) {
        }
        write_once(w->woke, i);
    }
    do_exit(0);
}

}  // namespace

// Figure: from FUTEX_WAKE on CPU 0 to the woken thread running on CPU 1,
// timed by CPU 0's Count (instructions / 2) while it waits for the sign.
// Rounds where the waiter was not asleep on CPU 1, or the sign took so
// long that the runner had to yield, are not counted.
KTEST_SUITE(futex_cross_cpu_wake_figure) {
    cpu_pin on_first(0);
    cross_wake w = {};
    int pid = kernel_thread(cross_cpu_waiter, &w, kThread);
    KT_ASSERT(t, pid > 0);
    task_struct* p;
    {
        rcu_read_guard rcu;
        p = find_task_by_vpid(pid);
        if (p) get_task_struct(p);
    }
    KT_ASSERT(t, p);
    u32 total = 0;
    int counted = 0;
    for (int i = 1; i <= kWakeRounds; i++) {
        // Asleep in the wait, off its CPU (yielding meanwhile).
        for (int tries = 0; tries < 100000; tries++) {
            if (read_once(w.ready) == i && read_once(p->state) == TASK_INTERRUPTIBLE && !read_once(p->on_cpu)) break;
            schedule();
        }
        bool on_second = task_cpu(p) == 1;
        cycles_t c0 = get_cycles();
        long n = sys_futex(&w.word, FUTEX_WAKE | FUTEX_PRIVATE, 1, nullptr, nullptr, 0);
        bool yielded = false;
        for (long spins = 0; read_once(w.woke) != i; spins++) {
            if (spins < 2000000) {
                cpu_relax();
                continue;
            }
            // Not woken, or not running: wake again and let it run.
            yielded = true;
            ignore_result(sys_futex(&w.word, FUTEX_WAKE | FUTEX_PRIVATE, 1, nullptr, nullptr, 0));
            schedule();
        }
        u32 c = static_cast<u32>(get_cycles() - c0);
        if (n == 1 && on_second && !yielded) {
            total += c;
            counted++;
        }
    }
    put_task_struct(p);
    KT_EXPECT(t, counted > 0);
    if (counted)
        pr_info("figure: futex wake of a thread asleep on the other CPU, to it running: %u guest instructions "
                "(%d rounds)\n",
                total * 2 / static_cast<u32>(counted), counted);
}

KTEST_SUITE(interval_timer) {
    KT_EXPECT_EQ(t, sys_alarm(10), 0);
    KT_EXPECT_EQ(t, sys_alarm(0), 10);  // rounded to the nearest second
    itimerval v = {{0, 0}, {0, 2000000}};
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, nullptr), -EINVAL);  // usec out of range
    KT_EXPECT_EQ(t, sys_setitimer(5, &v, nullptr), -EINVAL);

    // A periodic timer sends SIGALRM to the group; process 1 ignores it by
    // default, so it is seen through a blocked, pending signal.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    ignore_result(sigprocmask(1, &block, &old));
    v = {{0, 2000}, {0, 1000}};
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, nullptr), 0);
    for (int i = 0; i < 1000000 && !sigismember(&current->signal->shared_pending.signal, SIGALRM); i++) schedule();
    KT_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGALRM));
    itimerval cur;
    KT_EXPECT_EQ(t, sys_getitimer(0, &cur), 0);
    KT_EXPECT_EQ(t, cur.it_interval.tv_usec, 2000);
    // It starts again only when the signal is taken.
    KT_EXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0);
    sigset_t all_but_alarm;
    sigfillset(&all_but_alarm);
    sigdelset(&all_but_alarm, SIGALRM);
    siginfo info;
    spin_lock_irq(&current->sighand->siglock);
    int taken = dequeue_signal(current, &all_but_alarm, &info);
    spin_unlock_irq(&current->sighand->siglock);
    KT_EXPECT_EQ(t, taken, SIGALRM);
    KT_EXPECT_EQ(t, sys_getitimer(0, &cur), 0);
    KT_EXPECT(t, cur.it_value.tv_usec > 0 && cur.it_value.tv_usec <= 2000);
    v = {};
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, nullptr), 0);
    KT_EXPECT_EQ(t, sys_getitimer(0, &cur), 0);
    KT_EXPECT_EQ(t, cur.it_value.tv_usec, 0);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
}

// Disarming hands back what was left and clears the interval; a refused
// call changes nothing; alarm's rounding and its cap; a null new value
// disarms, with a warning.
KTEST_SUITE(interval_timer_edges) {
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    ignore_result(sigprocmask(1, &block, &old_mask));
    itimerval v = {{1, 0}, {5, 0}}, old, cur;
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, nullptr), 0);
    itimerval bad = {{0, 0}, {1, 1000000}};
    KT_EXPECT_EQ(t, sys_setitimer(0, &bad, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_setitimer(3, &v, nullptr), -EINVAL);
    v = {};
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, &old), 0);
    KT_EXPECT(t, old.it_value.tv_sec == 4 && old.it_interval.tv_sec == 1 && old.it_interval.tv_usec == 0);
    KT_EXPECT_EQ(t, sys_getitimer(0, &cur), 0);
    KT_EXPECT(t, !cur.it_value.tv_sec && !cur.it_value.tv_usec && !cur.it_interval.tv_sec && !cur.it_interval.tv_usec);

    // Less than a second left reads as 1; the largest request is capped.
    v = {{0, 0}, {0, 300000}};
    KT_EXPECT_EQ(t, sys_setitimer(0, &v, nullptr), 0);
    KT_EXPECT_EQ(t, sys_alarm(0), 1);
    KT_EXPECT_EQ(t, sys_alarm(4294967295u), 0);
    KT_EXPECT_EQ(t, sys_alarm(0), 2147483647);

    KT_EXPECT_EQ(t, sys_alarm(7), 0);
    KT_EXPECT_EQ(t, sys_setitimer(0, nullptr, &old), 0);
    KT_EXPECT_EQ(t, old.it_value.tv_sec, 6);
    KT_EXPECT_EQ(t, sys_getitimer(0, &cur), 0);
    KT_EXPECT(t, !cur.it_value.tv_sec && !cur.it_value.tv_usec);
    // Printed once a boot: here, unless an earlier call already did.
    KT_EXPECT(t, log_count("calls setitimer() with new_value NULL pointer. Misfeature support will be removed") >= 1);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old_mask, nullptr));
}
