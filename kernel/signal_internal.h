// Signal helpers shared by the files of the signal code.
#pragma once

#include <ulvek/bug.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

// A once-only warning reported at the signal code's own fixed location, the
// one its reports have always named (kept stable across edits of the files).
#define SIGNAL_WARN_ONCE_AT(cond, line)                           \
    ({                                                            \
        static bool __warned;                                     \
        bool __w = !!(cond);                                      \
        if (unlikely(__w) && !__warned) {                         \
            __warned = true;                                      \
            warn_slowpath_null("kernel/signal", line);            \
        }                                                         \
        __w;                                                      \
    })

extern "C" {
// Job-control bits (siglock held). Setting fails on a dying task; clearing
// the last pending bit ends an attaching tracer's wait.
bool task_set_jobctl_pending(task_struct* task, u32 mask);
void task_clear_jobctl_pending(task_struct* task, u32 mask);
void task_clear_jobctl_trapping(task_struct* task);
// The task stops for a group stop: true when it completed the stop.
bool task_participate_group_stop(task_struct* task);
sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags);
void unlock_task_sighand(task_struct* tsk, unsigned long* flags);
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why);
int force_sigsegv(int sig, task_struct* p);
int kill_proc_info(int sig, siginfo* info, int nr);
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
// Sets t's pending flag when something is pending for it (never clears
// it); true then. Siglock held.
bool recalc_sigpending_tsk(task_struct* t);
// A seized tracee must trap again to report a job-control change (siglock held).
void ptrace_trap_notify(task_struct* t);
// Queues sig for t (or its group); the caller holds the siglock.
int send_signal_locked(int sig, siginfo* info, task_struct* t, bool group);
void flush_sigqueue_mask_pub(const sigset_t* mask, sigpending* s);
bool sig_handler_ignored_pub(unsigned long handler, int sig);
// SIGALRM was taken: a periodic ITIMER_REAL starts again (siglock held).
void it_real_reload(signal_group* sig);
}
