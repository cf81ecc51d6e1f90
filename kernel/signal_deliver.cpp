// Taking signals: the dequeue loop on the way back to user mode, the
// default actions (ignore, stop the group, end the group) and group stops.
#include <asm/entry_regs.h>
#include <asm/uaccess.h>
#include <ulvek/coredump.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/mm_types.h>
#include <ulvek/ptrace.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/signal.h>
#include <ulvek/task_list.h>

#include <asm/processor.h>
#include <asm/traps.h>
#include <ulvek/printk.h>

#include "signal_internal.h"

extern "C" {
void task_work_run();
int do_sigaltstack(const stack_t* uss, stack_t* uoss, unsigned long sp);
long sys_sigaltstack(const stack_t* uss, stack_t* uoss);
long sys_restart_syscall();
long sigsuspend(sigset_t* set);
long sys_rt_sigsuspend(sigset_t* unewset, size_t sigsetsize);
long sys_sigsuspend(sigset_t* unewset);
long sys_pause();
}

namespace {
// The user stack pointer of the running system call.
unsigned long current_user_sp() {
    auto base = reinterpret_cast<unsigned long>(current_thread_info());
    return reinterpret_cast<entry_regs*>(base + THREAD_SIZE - 32 - sizeof(entry_regs))->gpr[29];
}
}  // namespace

namespace {

// Stops the current thread for a group stop begun by signr, or joins the
// one under way; the thread that completes it tells the parent. Caller
// holds the siglock. True when the thread stopped (the siglock released);
// a traced thread only gets its trap set and reports the stop to the
// tracer (false, siglock still held).
bool do_signal_stop(int signr) {
    signal_group* sig = current->signal;
    if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
        SIGNAL_WARN_ONCE_AT(static_cast<u32>(signr) & ~JOBCTL_STOP_SIGMASK, 2007);
        if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task)
            return false;
        // A group already stopped keeps the signal that stopped it.
        if (!(sig->flags & SIGNAL_STOP_STOPPED)) sig->group_exit_code = signr;
        sig->group_stop_count = 0;
        // Every thread keeps the stop's signal: a tracer that seizes one
        // later is told which signal stopped it. Each thread set here is
        // counted and counts itself down once.
        const u32 stop = (static_cast<u32>(signr) & JOBCTL_STOP_SIGMASK) | JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        if (task_set_jobctl_pending(current, stop)) sig->group_stop_count++;
        task_struct* t = current;
        while_each_thread(current, t) {
            if (!(t->state & __TASK_STOPPED) && task_set_jobctl_pending(t, stop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PT_SEIZED))) signal_wake_up(t, false);
                else ptrace_trap_notify(t);
            }
        }
    }
    if (unlikely(current->ptrace)) {
        // Counted when the thread stops for its tracer.
        task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
        return false;
    }
    bool notify = task_participate_group_stop(current);
    // Stopped, but a fatal signal still wakes it to die.
    __set_current_state(__TASK_STOPPED | TASK_WAKEKILL);
    spin_unlock_irq(&current->sighand->siglock);
    if (notify) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
    freezable_schedule();
    return true;
}

// Stops for the tracer with exit_code as the report (siglock held on entry
// and on return). A tracer that has gone lets the task run on.
void ptrace_stop(int exit_code, int why, bool clear_code, siginfo* info) {
    set_current_state(TASK_TRACED);
    current->last_siginfo = info;
    current->exit_code = exit_code;
    // A group stop under way counts this thread once it stops for the tracer.
    bool gstop_done = false;
    if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);
    task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
    if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP) task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
    // The attaching tracer waits for this bit to clear.
    task_clear_jobctl_trapping(current);
    spin_unlock_irq(&current->sighand->siglock);
    read_lock(&tasklist_lock);
    // A tracer dumping core with this address space would wait on us.
    bool tracer_dumps = current->mm && current->mm->core_state && current->parent->mm == current->mm;
    if (current->ptrace && !tracer_dumps) {
        do_notify_parent_cldstop(current, true, why);
        // The real parent hears of a completed group stop too.
        if (gstop_done && ptrace_reparented(current)) do_notify_parent_cldstop(current, false, why);
        read_unlock(&tasklist_lock);
        freezable_schedule();
    } else {
        if (gstop_done) do_notify_parent_cldstop(current, false, why);
        __set_current_state(TASK_RUNNING);
        if (clear_code) current->exit_code = 0;
        read_unlock(&tasklist_lock);
    }
    spin_lock_irq(&current->sighand->siglock);
    current->last_siginfo = nullptr;
    current->jobctl &= ~JOBCTL_LISTENING;
    // Signals that came while the task slept raise the flag; nothing here
    // clears it (the caller's path may still need it).
    ignore_result(recalc_sigpending_tsk(current));
}

void ptrace_do_notify(int signr, int exit_code, int why) {
    siginfo info = {};
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = task_pid_vnr(current);
    info.si_uid = current->real_cred->uid;
    ptrace_stop(exit_code, why, true, &info);
}

// A dequeued signal of a traced task goes to the tracer first; its answer
// (0 cancels) is the signal to act on. Siglock held.
int ptrace_signal(int signr, siginfo* info) {
    current->jobctl |= JOBCTL_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED, false, info);
    signr = current->exit_code;
    if (!signr) return 0;
    current->exit_code = 0;
    if (signr != info->si_signo) {
        *info = {};
        info->si_signo = signr;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = task_pid_vnr(current->parent);
        info->si_uid = current->parent->real_cred->uid;
        rcu_read_unlock();
    }
    if (sigismember(&current->blocked, signr)) {
        ignore_result(send_signal_locked(signr, info, current, false));
        return 0;
    }
    return signr;
}

// A pending trap of a traced task: a STOP event for a seized tracee, a
// plain stop report otherwise. Siglock held.
void do_jobctl_trap() {
    int signr = current->jobctl & JOBCTL_STOP_SIGMASK;
    if (current->ptrace & PT_SEIZED) {
        if (!(current->signal->group_stop_count || (current->signal->flags & SIGNAL_STOP_STOPPED))) signr = SIGTRAP;
        SIGNAL_WARN_ONCE_AT(!signr, 2123);
        ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
    } else {
        SIGNAL_WARN_ONCE_AT(!signr, 2127);
        ptrace_stop(signr, CLD_STOPPED, false, nullptr);
        current->exit_code = 0;
    }
}

bool is_orphaned_stop(int signr) {
    return signr != SIGSTOP && is_current_pgrp_orphaned();
}

}  // namespace

// Returns the number of a signal with a user handler (its disposition in
// *ka, information in *info), or 0; default actions are carried out here.
int get_signal(siginfo* info, k_sigaction* ka) {
    sighand_struct* sighand = current->sighand;
    signal_group* signal = current->signal;
    if (unlikely(current->task_works)) task_work_run();

relock:
    // The freezer's kick arrives as a pending flag without a signal.
    try_to_freeze();
    spin_lock_irq(&sighand->siglock);
    // A stop or continue since the last look: tell the parent first.
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock_irq(&sighand->siglock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        // A tracer outside the parent's process is told as well.
        if (ptrace_reparented(current->group_leader)) do_notify_parent_cldstop(current->group_leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }
    for (;;) {
        if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0)) goto relock;
        if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
            do_jobctl_trap();
            spin_unlock_irq(&sighand->siglock);
            goto relock;
        }
        int signr = dequeue_signal(current, &current->blocked, info);
        if (!signr) break;
        if (unlikely(current->ptrace) && signr != SIGKILL) {
            signr = ptrace_signal(signr, info);
            if (!signr) continue;
        }
        k_sigaction* act = &sighand->action[signr - 1];
        if (act->sa_handler == SIG_IGN) continue;
        if (act->sa_handler != SIG_DFL) {
            *ka = *act;
            if (ka->sa_flags & SA_RESETHAND) act->sa_handler = SIG_DFL;
            spin_unlock_irq(&sighand->siglock);
            return signr;
        }
        if (sig_kernel_ignore(signr)) continue;
        // The first process takes only the signals it cannot refuse.
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr)) continue;
        if (sig_kernel_stop(signr)) {
            if (signr != SIGSTOP) {
                spin_unlock_irq(&sighand->siglock);
                // An orphaned group has no one to continue it: drop the
                // signal and look again from the top.
                if (is_orphaned_stop(signr)) goto relock;
                spin_lock_irq(&sighand->siglock);
            }
            if (do_signal_stop(info->si_signo)) goto relock;
            continue;
        }
        spin_unlock_irq(&sighand->siglock);
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals) {
                pr_info("potentially unexpected fatal signal %d.\n", info->si_signo);
                show_regs(task_entry_regs(current));
            }
            do_coredump(info);
        }
        do_group_exit(info->si_signo);
    }
    spin_unlock_irq(&sighand->siglock);
    return 0;
}

// A trap for the tracer at an event or a traced system call: exit_code is
// SIGTRAP with the event number in bits 8-15 (or 0x80 for system calls).
void ptrace_notify(int exit_code) {
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    if (unlikely(current->task_works)) task_work_run();
    spin_lock_irq(&current->sighand->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
    spin_unlock_irq(&current->sighand->siglock);
}

// ---- Delivery helpers for the architecture's frame code ----

namespace {
bool on_sig_stack(unsigned long sp) {
    return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}
int sas_ss_flags(unsigned long sp) {
    if (!current->sas_ss_size) return SS_DISABLE;
    return on_sig_stack(sp) ? SS_ONSTACK : 0;
}
}  // namespace

unsigned long sigsp(unsigned long sp, const ksignal* ksig) {
    if ((ksig->ka.sa_flags & SA_ONSTACK) && !sas_ss_flags(sp)) return current->sas_ss_sp + current->sas_ss_size;
    return sp;
}

sigset_t* sigmask_to_save() {
    if (test_thread_flag(TF_RESTORE_SIGMASK)) return &current->saved_sigmask;
    return &current->blocked;
}

void restore_saved_sigmask() {
    if (test_thread_flag(TF_RESTORE_SIGMASK)) {
        clear_thread_flag(TF_RESTORE_SIGMASK);
        set_current_blocked(&current->saved_sigmask);
    }
}

// A frame that could not be written ends the task with SIGSEGV; otherwise
// the handler runs with its mask (and its own signal unless SA_NODEFER).
void signal_setup_done(int failed, ksignal* ksig, int stepping) {
    if (failed) {
        force_sigsegv(ksig->sig, current);
        return;
    }
    clear_thread_flag(TF_RESTORE_SIGMASK);
    sigset_t blocked;
    sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
    if (!(ksig->ka.sa_flags & SA_NODEFER)) sigaddset(&blocked, ksig->sig);
    set_current_blocked(&blocked);
    if (stepping) ptrace_notify(SIGTRAP);
}

int __save_altstack(stack_t* uss, unsigned long sp) {
    int err = __put_user(current->sas_ss_sp, &uss->ss_sp);
    err |= __put_user(sas_ss_flags(sp), &uss->ss_flags);
    err |= __put_user(current->sas_ss_size, &uss->ss_size);
    return err;
}

int do_sigaltstack(const stack_t* uss, stack_t* uoss, unsigned long sp) {
    stack_t oss;
    oss.ss_sp = current->sas_ss_sp;
    oss.ss_size = current->sas_ss_size;
    oss.ss_flags = sas_ss_flags(sp);
    if (uss) {
        stack_t ss;
        if (copy_from_user(&ss, uss, sizeof(ss))) return -EFAULT;
        if (on_sig_stack(sp)) return -EPERM;
        if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0) return -EINVAL;
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_size = 0;
            ss.ss_sp = 0;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        current->sas_ss_sp = ss.ss_sp;
        current->sas_ss_size = ss.ss_size;
    }
    if (uoss && copy_to_user(uoss, &oss, sizeof(oss))) return -EFAULT;
    return 0;
}

int restore_altstack(const stack_t* uss) {
    int err = do_sigaltstack(uss, nullptr, current_user_sp());
    return err == -EFAULT ? err : 0;
}

long sys_sigaltstack(const stack_t* uss, stack_t* uoss) { return do_sigaltstack(uss, uoss, current_user_sp()); }

// The o32 record: user space sees the low 16 bits of the code, and only the
// union member the code names.
int copy_siginfo_to_user(siginfo* to, const siginfo* from) {
    if (!access_ok(to, sizeof(siginfo))) return -EFAULT;
    if (from->si_code < 0) return __copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;
    int err = __put_user(from->si_signo, &to->si_signo);
    err |= __put_user(from->si_errno, &to->si_errno);
    err |= __put_user(static_cast<int>(static_cast<short>(from->si_code)), &to->si_code);
    switch (from->si_code & (0xffff << 16)) {
    case __SI_FAULT:
        err |= __put_user(from->si_addr, &to->si_addr);
        if (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO)
            err |= __put_user(from->si_addr_lsb, &to->si_addr_lsb);
        err |= __put_user(from->si_lower, &to->si_lower);
        err |= __put_user(from->si_upper, &to->si_upper);
        break;
    case __SI_CHLD:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        err |= __put_user(from->si_status, &to->si_status);
        err |= __put_user(from->si_utime, &to->si_utime);
        err |= __put_user(from->si_stime, &to->si_stime);
        break;
    case __SI_TIMER:
        err |= __put_user(from->si_tid, &to->si_tid);
        err |= __put_user(from->si_overrun, &to->si_overrun);
        err |= __put_user(from->si_value, &to->si_value);
        break;
    case __SI_POLL:
        err |= __put_user(from->si_band, &to->si_band);
        err |= __put_user(from->si_fd, &to->si_fd);
        break;
    case __SI_SYS:
        err |= __put_user(from->si_call_addr, &to->si_call_addr);
        err |= __put_user(from->si_syscall, &to->si_syscall);
        err |= __put_user(from->si_arch, &to->si_arch);
        break;
    case __SI_RT:
    case __SI_MESGQ:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        err |= __put_user(from->si_value, &to->si_value);
        break;
    default:
        err |= __put_user(from->si_pid, &to->si_pid);
        err |= __put_user(from->si_uid, &to->si_uid);
        break;
    }
    return err ? -EFAULT : 0;
}

long do_no_restart_syscall(restart_block*) { return -EINTR; }

long sys_restart_syscall() {
    restart_block* restart = &current->restart;
    return restart->fn(restart);
}

// Sleeps with the given mask until a handled signal arrives; the old mask
// comes back after the handler (TF_RESTORE_SIGMASK).
long sigsuspend(sigset_t* set) {
    current->saved_sigmask = current->blocked;
    set_current_blocked(set);
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    set_thread_flag(TF_RESTORE_SIGMASK);
    return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t* unewset, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
    sigset_t newset;
    if (copy_from_user(&newset, unewset, sizeof(newset))) return -EFAULT;
    return sigsuspend(&newset);
}

long sys_sigsuspend(sigset_t* unewset) { return sys_rt_sigsuspend(unewset, sizeof(sigset_t)); }

long sys_pause() {
    while (!signal_pending(current)) {
        __set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
    return -ERESTARTNOHAND;
}
