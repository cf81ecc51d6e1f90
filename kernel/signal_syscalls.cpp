// The signal system calls: sending (kill, tkill, tgkill, rt_sigqueueinfo,
// rt_tgsigqueueinfo), the caller's own masks and dispositions (also in
// their old one-word forms) and waiting for chosen signals.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktime.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

#include "signal_internal.h"

extern "C" {
long sys_kill(int pid, int sig);
long sys_tkill(int pid, int sig);
long sys_tgkill(int tgid, int pid, int sig);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo);
long sys_rt_sigprocmask(int how, sigset_t* nset, sigset_t* oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t* uset, size_t sigsetsize);
long sys_rt_sigaction(int sig, const k_sigaction* act, k_sigaction* oact, size_t sigsetsize);
long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize);
int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo* uinfo);
long sys_sigaction(int sig, const k_sigaction* act, k_sigaction* oact);
long sys_sigprocmask(int how, u32* nset, u32* oset);
long sys_sigpending(u32* uset);
long sys_sgetmask();
long sys_ssetmask(int newmask);
}

namespace {

constexpr int SIG_BLOCK = 1;
constexpr int SIG_UNBLOCK = 2;
constexpr int SIG_SETMASK = 3;

siginfo user_info(int sig, int code) {
    siginfo info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.si_pid = task_tgid_vnr(current);
    info.si_uid = current->real_cred->uid;
    return info;
}

int kill_something_info(int sig, siginfo* info, int pid) {
    if (pid > 0) {
        rcu_read_lock();
        int ret = kill_pid_info(sig, info, find_vpid(pid));
        rcu_read_unlock();
        return ret;
    }
    read_lock(&tasklist_lock);
    int ret;
    if (pid != -1) {
        ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    } else {
        int retval = 0, count = 0;
        task_struct* p;
        for_each_process(p) {
            if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
                int err = group_send_sig_info(sig, info, p);
                ++count;
                // Refusals do not count: with only refusals the call reports 0.
                if (err != -EPERM) retval = err;
            }
        }
        ret = count ? retval : -ESRCH;
    }
    read_unlock(&tasklist_lock);
    return ret;
}

int do_send_specific(int tgid, int pid, int sig, siginfo* info) {
    int error = -ESRCH;
    rcu_read_lock();
    task_struct* p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        // The permission of this signal: SIGCONT has its own rule.
        error = check_kill_permission(sig, info, p);
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, false);
            if (unlikely(error == -ESRCH)) error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

int do_tkill(int tgid, int pid, int sig) {
    siginfo info = user_info(sig, SI_TKILL);
    return do_send_specific(tgid, pid, sig, &info);
}

namespace {

// Shared signals this thread is about to block go to a sibling that can
// take them, which is woken: else they wait for this thread to unblock
// while the sibling sleeps. Siglock held.
void retarget_shared_pending(task_struct* tsk, const sigset_t* which) {
    sigset_t retarget;
    bool any = false;
    for (int i = 0; i < _NSIG_WORDS; i++) {
        retarget.sig[i] = tsk->signal->shared_pending.signal.sig[i] & which->sig[i];
        any |= retarget.sig[i] != 0;
    }
    if (!any) return;
    task_struct* t = tsk;
    while_each_thread(tsk, t) {
        if (t->flags & PF_EXITING) continue;
        bool takes = false, left = false;
        for (int i = 0; i < _NSIG_WORDS; i++) {
            takes |= (retarget.sig[i] & ~t->blocked.sig[i]) != 0;
            retarget.sig[i] &= t->blocked.sig[i];
            left |= retarget.sig[i] != 0;
        }
        if (!takes) continue;
        if (!signal_pending(t)) signal_wake_up(t, false);
        if (!left) return;
    }
}

}  // namespace

void __set_task_blocked(task_struct* tsk, const sigset_t* newset) {
    if (signal_pending(tsk) && !thread_group_empty(tsk)) {
        sigset_t newly;
        sigandnsets(&newly, newset, &tsk->blocked);
        retarget_shared_pending(tsk, &newly);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

// Takes one of the signals in `which` without running a handler, sleeping
// for it up to `timeout` (null: no limit). While the caller sleeps the
// waited-for signals are unblocked, so a sender finds someone who wants
// them; real_blocked keeps the caller's mask, so they are not taken as
// ignored meanwhile.
int do_sigtimedwait(const sigset_t* which, siginfo* info, const ktime_t* timeout) {
    task_struct* tsk = current;
    sigset_t mask;  // what stays out of the dequeue: all but `which`
    for (int i = 0; i < _NSIG_WORDS; i++) mask.sig[i] = ~which->sig[i];
    spin_lock_irq(&tsk->sighand->siglock);  // guards: the masks and queues
    int sig = dequeue_signal(tsk, &mask, info);
    bool timed_out = timeout && *timeout == 0;
    if (!sig && !timed_out) {
        tsk->real_blocked = tsk->blocked;
        sigandnsets(&tsk->blocked, &tsk->blocked, which);
        recalc_sigpending();
        spin_unlock_irq(&tsk->sighand->siglock);
        ktime_t expires = timeout ? *timeout : 0;
        __set_current_state(TASK_INTERRUPTIBLE);
        // The freezer need not wake this sleep (that would end it with
        // EINTR): it freezes after it instead.
        freezer_do_not_count();
        timed_out = schedule_hrtimeout_range(timeout ? &expires : nullptr, tsk->timer_slack_ns, MODE_RELATIVE) == 0;
        freezer_count();
        spin_lock_irq(&tsk->sighand->siglock);
        __set_task_blocked(tsk, &tsk->real_blocked);
        sigemptyset(&tsk->real_blocked);
        sig = dequeue_signal(tsk, &mask, info);
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (sig) return sig;
    return timed_out ? -EAGAIN : -EINTR;
}

}  // namespace

void set_current_blocked(sigset_t* newset) {
    sigdelsetmask(newset, SIG_KERNEL_ONLY_MASK);
    spin_lock_irq(&current->sighand->siglock);
    __set_task_blocked(current, newset);
    spin_unlock_irq(&current->sighand->siglock);
}

int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
    if (oldset) *oldset = current->blocked;
    sigset_t newset;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &current->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &current->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    set_current_blocked(&newset);
    return 0;
}

long sys_kill(int pid, int sig) {
    siginfo info = user_info(sig, SI_USER);
    return kill_something_info(sig, &info, pid);
}

long sys_tkill(int pid, int sig) {
    if (pid <= 0) return -EINVAL;
    return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig) {
    if (pid <= 0 || tgid <= 0) return -EINVAL;
    return do_tkill(tgid, pid, sig);
}

namespace {

// Towards another process a sender may claim only a negative code, and not
// tkill's: the others are the kernel's. Claiming tkill's is a caller's bug
// worth one warning per call.
int queued_code_allowed(const siginfo* info, int pid, bool* warned, int line) {
    if ((info->si_code < 0 && info->si_code != SI_TKILL) || task_pid_vnr(current) == pid) return 0;
    if (info->si_code == SI_TKILL && !*warned) {
        *warned = true;
        warn_slowpath_null("kernel/signal", line);
    }
    return -EPERM;
}

// The blocked signals among those pending for the caller.
sigset_t blocked_pending() {
    sigset_t pending;
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
    spin_unlock_irq(&current->sighand->siglock);
    for (int i = 0; i < _NSIG_WORDS; i++) pending.sig[i] &= current->blocked.sig[i];
    return pending;
}

}  // namespace

long sys_rt_sigqueueinfo(int pid, int sig, siginfo* uinfo) {
    static bool warned;
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(siginfo))) return -EFAULT;
    int err = queued_code_allowed(&info, pid, &warned, 2997);
    if (err) return err;
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo* uinfo) {
    static bool warned;
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(siginfo))) return -EFAULT;
    if (pid <= 0 || tgid <= 0) return -EINVAL;
    int err = queued_code_allowed(&info, pid, &warned, 3047);
    if (err) return err;
    info.si_signo = sig;
    return do_send_specific(tgid, pid, sig, &info);
}

long sys_rt_sigprocmask(int how, sigset_t* nset, sigset_t* oset, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
    sigset_t old_set = current->blocked;
    if (nset) {
        sigset_t new_set;
        if (copy_from_user(&new_set, nset, sizeof(sigset_t))) return -EFAULT;
        sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
        int error = sigprocmask(how, &new_set, nullptr);
        if (error) return error;
    }
    if (oset && copy_to_user(oset, &old_set, sizeof(sigset_t))) return -EFAULT;
    return 0;
}

long sys_rt_sigpending(sigset_t* uset, size_t sigsetsize) {
    if (sigsetsize > sizeof(sigset_t)) return -EINVAL;
    sigset_t pending = blocked_pending();
    return copy_to_user(uset, &pending, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(u32* uset) { return put_user(blocked_pending().sig[0], uset) ? -EFAULT : 0; }

// The one-word mask calls change only signals 1 to 32.
long sys_sigprocmask(int how, u32* nset, u32* oset) {
    u32 old = current->blocked.sig[0];
    if (nset) {
        u32 word;
        if (get_user(word, nset)) return -EFAULT;
        sigset_t newset = current->blocked;
        switch (how) {
        case SIG_BLOCK:
            newset.sig[0] |= word;
            break;
        case SIG_UNBLOCK:
            newset.sig[0] &= ~word;
            break;
        case SIG_SETMASK:
            newset.sig[0] = word;
            break;
        default:
            return -EINVAL;
        }
        set_current_blocked(&newset);
    }
    return oset && put_user(old, oset) ? -EFAULT : 0;
}

long sys_sgetmask() { return static_cast<long>(current->blocked.sig[0]); }

// The higher words are cleared: real-time signals become unblocked.
long sys_ssetmask(int newmask) {
    long old = static_cast<long>(current->blocked.sig[0]);
    sigset_t newset;
    sigemptyset(&newset);
    newset.sig[0] = static_cast<u32>(newmask);
    set_current_blocked(&newset);
    return old;
}

int do_sigaction(int sig, k_sigaction* act, k_sigaction* oact) {
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
    task_struct* p = current;
    k_sigaction* k = &p->sighand->action[sig - 1];
    spin_lock_irq(&p->sighand->siglock);
    if (oact) *oact = *k;
    if (act) {
        sigdelsetmask(&act->sa_mask, SIG_KERNEL_ONLY_MASK);
        *k = *act;
        // Setting a disposition that ignores the signal discards it now.
        if (sig_handler_ignored_pub(act->sa_handler, sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            flush_sigqueue_mask_pub(&mask, &p->signal->shared_pending);
            task_struct* t = p;
            do {
                flush_sigqueue_mask_pub(&mask, &t->pending);
            } while_each_thread(p, t);
        }
    }
    spin_unlock_irq(&p->sighand->siglock);
    return 0;
}

// The old sigaction: the same 24-byte record, of whose mask only the first
// word counts. The old action is the one this call replaced (one exchange
// under the lock), copied out after the change: a bad old-action pointer
// gives -EFAULT with the new action in place.
long sys_sigaction(int sig, const k_sigaction* act, k_sigaction* oact) {
    k_sigaction new_sa = {};
    if (act) {
        if (get_user(new_sa.sa_flags, &act->sa_flags) || get_user(new_sa.sa_handler, &act->sa_handler) ||
            get_user(new_sa.sa_mask.sig[0], &act->sa_mask.sig[0]))
            return -EFAULT;
    }
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
    k_sigaction old_sa;
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (ret || !oact) return ret;
    k_sigaction out = {};
    out.sa_flags = old_sa.sa_flags;
    out.sa_handler = old_sa.sa_handler;
    out.sa_mask.sig[0] = old_sa.sa_mask.sig[0];
    return copy_to_user(oact, &out, sizeof(out)) ? -EFAULT : 0;
}

long sys_rt_sigaction(int sig, const k_sigaction* act, k_sigaction* oact, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
    k_sigaction new_sa, old_sa;
    if (act && copy_from_user(&new_sa, act, sizeof(new_sa))) return -EFAULT;
    if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig))) return -EINVAL;
    // One exchange under the lock, so the old action reported is the one
    // replaced; it is copied out after the change.
    int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
    if (!ret && oact && copy_to_user(oact, &old_sa, sizeof(old_sa))) return -EFAULT;
    return ret;
}

long sys_rt_sigtimedwait(const sigset_t* uthese, siginfo* uinfo, const timespec* uts, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, uthese, sizeof(these))) return -EFAULT;
    sigdelsetmask(&these, sigmask(SIGKILL) | sigmask(SIGSTOP));
    ktime_t timeout = 0;
    if (uts) {
        timespec ts;
        if (copy_from_user(&ts, uts, sizeof(ts))) return -EFAULT;
        if (!timespec_valid(&ts)) return -EINVAL;
        timeout = timespec_to_ktime(ts);
    }
    siginfo info;
    int ret = do_sigtimedwait(&these, &info, uts ? &timeout : nullptr);
    if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info)) return -EFAULT;
    return ret;
}
