// Signals.
//
// Until signal delivery exists, a forced signal is kept as the one pending
// fault signal of its task and marked in the thread flags; the return to
// user mode hands it to do_notify_resume, which ends the task's user run.
#include <asm/thread_info.h>
#include <ulvek/cpumask.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_standin.h>

namespace {
// guards: one record per CPU, written and read by the current task only.
constinit pending_fault_signal pending[NR_CPUS];
}  // namespace

void signals_init() {}

void force_sig_info(int sig, const siginfo* info, task_struct* t) {
    auto* ti = static_cast<thread_info*>(t->stack);
    pending_fault_signal& p = pending[ti->cpu];
    p.task = t;
    p.info = info ? *info : siginfo{sig, 0, 0, 0};
    p.info.si_signo = sig;
    set_ti_flag(ti, TF_SIGNAL_PENDING);
}

void force_sig(int sig, task_struct* t) { force_sig_info(sig, nullptr, t); }

bool take_pending_fault_signal(siginfo* out) {
    pending_fault_signal& p = pending[current_thread_info()->cpu];
    if (p.task != current) return false;
    *out = p.info;
    p.task = nullptr;
    return true;
}
