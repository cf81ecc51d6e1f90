// A kernel thread's own signal handlers: ignoring a signal drops it from
// both pending sets and clears the pending flag.
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>

namespace {
constexpr int SIG_BLOCK = 1, SIG_SETMASK = 3;  // sigprocmask's how (MIPS)
}  // namespace

KTEST_SUITE(kernel_sigaction_ignore_drops_pending) {
    sighand_struct* sh = current->sighand;
    const unsigned long saved = sh->action[SIGUSR1 - 1].sa_handler;
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    KT_ASSERT(t, sigprocmask(SIG_BLOCK, &set, &old) == 0);
    allow_signal(SIGUSR1);
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);                 // private set
    KT_EXPECT_EQ(t, kill_pid(task_tgid(current), SIGUSR1, 1), 0);      // shared set
    KT_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
    KT_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGUSR1));

    kernel_sigaction(SIGUSR1, SIG_IGN);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
    KT_EXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGUSR1));
    KT_EXPECT(t, !signal_pending(current));
    KT_EXPECT_EQ(t, sh->action[SIGUSR1 - 1].sa_handler, SIG_IGN);

    spin_lock_irq(&sh->siglock);
    sh->action[SIGUSR1 - 1].sa_handler = saved;
    spin_unlock_irq(&sh->siglock);
    ignore_result(sigprocmask(SIG_SETMASK, &old, nullptr));
}
