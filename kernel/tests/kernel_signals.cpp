// Signals in kernel threads: ignoring a signal drops it from both pending
// sets, a group signal blocked by the thread chosen for it moves on, and
// the queue-with-information calls refuse a claimed kernel or tkill code,
// and the user record gets only the fields of its code's class.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"

extern "C" {
long sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo* uinfo);
long sys_restart_syscall();
}

namespace {
constexpr int SIG_BLOCK = 1, SIG_SETMASK = 3;  // sigprocmask's how (MIPS)

// One signal blocked and allowed to queue in this kernel thread (which
// ignores every signal otherwise); its handler and the mask come back at
// the end of the scope.
struct queued_signal_scope {
    int sig;
    unsigned long saved_handler;
    sigset_t old;
    bool blocked;
    explicit queued_signal_scope(int s) : sig(s), saved_handler(current->sighand->action[s - 1].sa_handler) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, s);
        blocked = sigprocmask(SIG_BLOCK, &set, &old) == 0;
        allow_signal(s);
    }
    ~queued_signal_scope() {
        sighand_struct* sh = current->sighand;
        spin_lock_irq(&sh->siglock);
        sh->action[sig - 1].sa_handler = saved_handler;
        spin_unlock_irq(&sh->siglock);
        ignore_result(sigprocmask(SIG_SETMASK, &old, nullptr));
    }
};
}  // namespace

KTEST_SUITE(kernel_sigaction_ignore_drops_pending) {
    queued_signal_scope usr1(SIGUSR1);
    KT_ASSERT(t, usr1.blocked);
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);                 // private set
    KT_EXPECT_EQ(t, kill_pid(task_tgid(current), SIGUSR1, 1), 0);      // shared set
    KT_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
    KT_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGUSR1));

    kernel_sigaction(SIGUSR1, SIG_IGN);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
    KT_EXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGUSR1));
    KT_EXPECT(t, !signal_pending(current));
    KT_EXPECT_EQ(t, current->sighand->action[SIGUSR1 - 1].sa_handler, SIG_IGN);
}

namespace {

struct sibling {
    bool ready, woken, done;
};

// A thread of the caller's group that takes SIGUSR1 and sleeps until a
// signal is pending for it (or two seconds pass).
int sleeping_sibling(void* arg) {
    auto* s = static_cast<sibling*>(arg);
    write_once(s->ready, true);
    unsigned long until = jiffies + 2 * HZ;
    while (!signal_pending(current) && time_before(jiffies, until)) schedule_timeout_interruptible(HZ / 10 + 1);
    write_once(s->woken, signal_pending(current));
    write_once(s->done, true);
    do_exit(0);
}

}  // namespace

// A group signal this thread was chosen for, blocked before it was taken,
// goes to a sibling that can take it: the sibling is woken at once.
KTEST_SUITE(blocked_group_signal_retargeted) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sighand_struct* sh = current->sighand;
    const unsigned long saved = sh->action[SIGUSR1 - 1].sa_handler;
    allow_signal(SIGUSR1);
    sibling s = {};
    KT_ASSERT(t, kernel_thread(sleeping_sibling, &s, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) > 0);
    while (!read_once(s.ready)) schedule();
    schedule_timeout_uninterruptible(HZ / 50 + 1);  // the sibling is asleep
    unsigned long sent = jiffies;
    KT_EXPECT_EQ(t, kill_pid(task_tgid(current), SIGUSR1, 1), 0);
    KT_EXPECT(t, signal_pending(current));  // chosen: it runs and takes it
    KT_ASSERT(t, sigprocmask(SIG_BLOCK, &set, &old) == 0);
    while (!read_once(s.done)) schedule();
    KT_EXPECT(t, read_once(s.woken));
    KT_EXPECT(t, time_before(jiffies, sent + HZ / 2));
    kernel_sigaction(SIGUSR1, SIG_IGN);  // drops it again
    spin_lock_irq(&sh->siglock);
    sh->action[SIGUSR1 - 1].sa_handler = saved;
    spin_unlock_irq(&sh->siglock);
    ignore_result(sigprocmask(SIG_SETMASK, &old, nullptr));
}

// Towards another process only a negative code other than tkill's may be
// claimed; claiming tkill's is warned of once per call. The record is read
// before the ids are judged. A run of its own: the warnings are its point.
KTEST_LONG_SUITE(queued_info_code_rule) {
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    const int other = task_pid_vnr(current) + 100000;  // no send is made to it
    const char* warn_q = "at kernel/signal:2997 ";
    const char* warn_tg = "at kernel/signal:3047 ";
    const int q0 = log_count(warn_q), tg0 = log_count(warn_tg);
    struct row {
        bool tg;
        int code;
        long want;
    };
    const row rows[] = {
        {false, SI_USER, -EPERM}, {false, SI_KERNEL, -EPERM}, {false, SI_TKILL, -EPERM}, {false, SI_TKILL, -EPERM},
        {true, SI_USER, -EPERM},  {true, SI_TKILL, -EPERM},   {true, SI_TKILL, -EPERM},  {false, SI_QUEUE, -ESRCH},
        {true, SI_QUEUE, -ESRCH},
    };
    for (const row& r : rows) {
        siginfo info = {};
        info.si_code = r.code;
        long got = r.tg ? sys_rt_tgsigqueueinfo(other, other, SIGUSR1, &info)
                        : sys_rt_sigqueueinfo(other, SIGUSR1, &info);
        KT_EXPECT_EQ(t, got, r.want);
    }
    KT_EXPECT_EQ(t, log_count(warn_q) - q0, q0 ? 0 : 1);
    KT_EXPECT_EQ(t, log_count(warn_tg) - tg0, tg0 ? 0 : 1);
    KT_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(0, other, SIGUSR1, reinterpret_cast<siginfo*>(8)), -EFAULT);
    set_fs(fs);
}

// The user record: the code's low half, sign-extended, and only the words
// of its class; a fault record's address-bit count only for a machine-check
// bus code.
KTEST_SUITE(siginfo_user_record) {
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    struct row {
        int signo, code;
        int user_code;
        bool written[5];  // the words at 12, 16, 20, 24, 28
    };
    const row rows[] = {
        {SIGSEGV, SEGV_MAPERR, 1, {true, false, true, true, false}},
        {SIGBUS, BUS_MCEERR_AR, 4, {true, true, true, true, false}},
        {SIGBUS, BUS_MCEERR_AO, 5, {true, true, true, true, false}},
        {SIGALRM, SI_TIMER, -3, {true, true, true, false, false}},     // 24 holds the kernel's stamp
        {SIGCHLD, CLD_EXITED, 1, {true, true, true, true, true}},
    };
    for (const row& r : rows) {
        siginfo k;
        memset(&k, 0x11, sizeof(k));
        k.si_signo = r.signo;
        k.si_code = r.code;
        k.si_errno = 0;
        u8 out[sizeof(siginfo)];
        memset(out, 0xaa, sizeof(out));
        KT_EXPECT_EQ(t, copy_siginfo_to_user(reinterpret_cast<siginfo*>(out), &k), 0);
        int code;
        memcpy(&code, out + 4, 4);
        KT_EXPECT_EQ(t, code, r.user_code);
        for (int w = 0; w < 5; w++) {
            // A 16-bit field fills only its half of the word.
            bool changed = out[12 + 4 * w] != 0xaa;
            KT_EXPECT_EQ(t, changed, r.written[w]);
        }
        bool rest_untouched = true;
        for (unsigned i = 32; i < sizeof(out); i++) rest_untouched &= out[i] == 0xaa;
        KT_EXPECT(t, rest_untouched);
    }
    set_fs(fs);
}

// A periodic real-time interval timer is re-armed when its own SIGALRM,
// the group's, is taken; a SIGALRM sent to the thread alone leaves the
// timer waiting.
KTEST_SUITE(alarm_reload_on_group_signal_only) {
    signal_group* sig = current->signal;
    sighand_struct* sh = current->sighand;
    KT_ASSERT(t, sig->alarm_timer.callback);
    queued_signal_scope alrm(SIGALRM);
    KT_ASSERT(t, alrm.blocked);
    const struct {
        bool group;
        bool rearmed;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        KT_ASSERT(t, !hrtimer_is_queued(&sig->alarm_timer));
        sig->alarm_interval = 100 * NSEC_PER_MSEC;
        if (c.group) KT_EXPECT_EQ(t, kill_pid(task_tgid(current), SIGALRM, 1), 0);
        else KT_EXPECT_EQ(t, send_sig(SIGALRM, current, 1), 0);
        siginfo info;
        spin_lock_irq(&sh->siglock);
        int got = dequeue_signal(current, &alrm.old, &info);
        sig->alarm_interval = 0;
        spin_unlock_irq(&sh->siglock);
        KT_EXPECT_EQ(t, got, SIGALRM);
        KT_EXPECT_EQ(t, hrtimer_is_queued(&sig->alarm_timer), c.rearmed);
        hrtimer_cancel(&sig->alarm_timer);
    }
}

// restart_syscall with nothing to restart (no interrupted call set one
// up) is refused with -EINTR; every task starts so, inheriting the boot
// task's record.
KTEST_SUITE(restart_syscall_without_restart) {
    restart_block saved = current->restart;
    current->restart = init_task.restart;
    KT_EXPECT_EQ(t, sys_restart_syscall(), -EINTR);
    current->restart = saved;
}
