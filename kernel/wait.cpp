// Waiting for children: wait4, waitpid and waitid. A waiter scans its
// group's children and tracees, reports one that exited, stopped or
// continued, and reaps an exited one; otherwise it sleeps on its group's
// child-exit queue until a matching child changes state.
#include <asm/uaccess.h>
#include <ulvek/cputime.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ptrace.h>
#include <ulvek/sched.h>
#include <ulvek/seqlock.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>

#include "wait_types.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);
long sys_waitpid(int upid, int* stat_addr, int options);
long sys_waitid(int which, int upid, siginfo* infop, int options, rusage* ru);
int getrusage(task_struct* p, int who, rusage* ru);
}

namespace {

// The values also serve as indexes into a task's pids[] and a pid's tasks[], so WT_PGID has to
// agree with PIDTYPE_PGID, which sys_wait4 uses to look up the caller's group. WT_ALL is no index;
// do_wait tests for values below it before indexing.
enum wait_type { WT_PID = 0, WT_PGID = 1, WT_ALL = 3 };

// The state of one wait call, on the caller's stack. The queue entry is embedded so that
// child_wait_callback can get from it back to the filters; do_wait must therefore unlink it before
// returning. A null wo_info, wo_stat or wo_rusage means that result is not wanted.
struct wait_opts {
    wait_type wo_type;
    int wo_flags;
    pid* wo_pid;
    siginfo* wo_info;
    int* wo_stat;
    rusage* wo_rusage;
    waitqueue_entry child_wait;
    // What to return when a scan reports nothing: -ECHILD if no candidate was found, 0 if one
    // exists that may still change state, in which case do_wait sleeps or, under WNOHANG, returns
    // 0.
    int notask_error;
};

constexpr int RUSAGE_BOTH = -2;

pid* task_pid_type(task_struct* task, wait_type type) {
    // The process group is looked up through the group leader, while a plain pid is the task's
    // own.
    if (type != WT_PID) task = task->group_leader;
    return task->pids[type].pid;
}

bool eligible_pid(wait_opts* wo, task_struct* p) {
    return wo->wo_type == WT_ALL || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

// Without __WCLONE, children whose exit signal is SIGCHLD qualify; with it, just those with
// another signal do. __WALL accepts both kinds.
bool eligible_child(wait_opts* wo, task_struct* p) {
    if (!eligible_pid(wo, p)) return false;
    // Children with another exit signal are "clone" children.
    if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) && !(wo->wo_flags & __WALL)) return false;
    return true;
}

// getrusage copies out itself: handed a kernel buffer, its user copy
// failed and every wait reported zeros.
int fill_rusage(wait_opts* wo, task_struct* p) {
    if (!wo->wo_rusage) return 0;
    return getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
}

// Stops at the first store that faults and returns its error; fields written before it stay
// written.
int put_siginfo_fields(siginfo* infop, int code, int pid_nr, u32 uid, int status) {
    int retval = put_user(SIGCHLD, &infop->si_signo);
    if (!retval) retval = put_user(0, &infop->si_errno);
    if (!retval) retval = put_user(static_cast<int>(static_cast<short>(code)), &infop->si_code);
    if (!retval) retval = put_user(pid_nr, &infop->si_pid);
    if (!retval) retval = put_user(uid, &infop->si_uid);
    if (!retval) retval = put_user(status, &infop->si_status);
    return retval;
}

// Finishes a report that does not reap. The caller has dropped tasklist_lock, since user copies
// may sleep, and passes in a reference on p, which is released here once the usage has been read.
int wait_noreap_copyout(wait_opts* wo, task_struct* p, int pid_nr, u32 uid, int why, int status) {
    int retval = fill_rusage(wo, p);
    put_task_struct(p);
    if (!retval && wo->wo_info) retval = put_siginfo_fields(wo->wo_info, why, pid_nr, uid, status);
    return retval ? retval : pid_nr;
}

// A reaped group's usage joins the reaper's children totals. Its times
// are the adjusted split, so that the children totals agree with what
// the child itself reported; they are read before the siglock is taken
// (the group walk takes tasklist_lock, which nests outside it).
void fold_child_usage(task_struct* p) {
    signal_group* psig = current->signal;
    signal_group* sig = p->signal;
    u32 utime, stime;
    thread_group_cputime_adjusted(p, &utime, &stime);
    spin_lock_irq(&current->sighand->siglock);
    write_seqlock(&psig->stats_lock);
    // The child's own children totals are added as well, so usage climbs the tree one reaped
    // generation at a time.
    psig->cutime += utime + sig->cutime;
    psig->cstime += stime + sig->cstime;
    psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
    psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
    psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
    psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
    psig->cinblock += sig->inblock + sig->cinblock;
    psig->coublock += sig->oublock + sig->coublock;
    // Peak memory is a maximum and not a sum: the larger of the child's own peak and that of its
    // children replaces the stored value if it is higher.
    unsigned long maxrss = max(sig->maxrss, sig->cmaxrss);
    if (psig->cmaxrss < maxrss) psig->cmaxrss = maxrss;
    write_sequnlock(&psig->stats_lock);
    spin_unlock_irq(&current->sighand->siglock);
}

// Caller holds tasklist_lock for reading; every path that reports drops it.
int wait_task_zombie(wait_opts* wo, task_struct* p) {
    int pid_nr = task_pid_vnr(p);
    u32 uid = p->real_cred->uid;
    // Matters for waitid alone, since sys_wait4 always sets WEXITED. A return of 0, here and at
    // the lost claim below, leaves tasklist_lock held so that the scan can go on.
    if (!(wo->wo_flags & WEXITED)) return 0;

    if (unlikely(wo->wo_flags & WNOWAIT)) {
        int exit_code = p->exit_code;
        // Nothing is claimed on this path, so the zombie stays waitable and another waiter may
        // reap it at any time; the reference keeps the task structure valid after the unlock.
        get_task_struct(p);
        read_unlock(&tasklist_lock);
        int why, status;
        // The low seven bits hold the fatal signal, 0x80 marks a core dump and the next byte is
        // the exit status. 0x0300 decodes to CLD_EXITED with 3, 0x8b to CLD_DUMPED with signal 11.
        if ((exit_code & 0x7f) == 0) {
            why = CLD_EXITED;
            status = exit_code >> 8;
        } else {
            why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
            status = exit_code & 0x7f;
        }
        return wait_noreap_copyout(wo, p, pid_nr, uid, why, status);
    }

    // A tracer that is not the real parent gets a group leader only for the time being: EXIT_TRACE
    // marks it as busy until it is handed back below. In other cases the task is finished for
    // good.
    int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
    // Several waiters can scan at once, as the lock is held for reading. The exchange lets one of
    // them win; the others see a different state and move on.
    if (cmpxchg(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE) return 0;
    // The claim keeps p alive; the copies happen without the lock.
    read_unlock(&tasklist_lock);

    // Skipped for a tracer's temporary claim, so the usage goes to the real parent when that one
    // reaps.
    if (state == EXIT_DEAD && thread_group_leader(p)) fold_child_usage(p);

    // Claimed means reaped: a fault in the copy-out below loses the status
    // but not the release, so a bad pointer cannot pin zombies.
    int retval = fill_rusage(wo, p);
    // When the whole group was made to exit, the group's code takes precedence over the leader's
    // own.
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    if (!retval && wo->wo_stat) retval = put_user(status, wo->wo_stat);
    if (!retval && wo->wo_info) {
        int why, st;
        if ((status & 0x7f) == 0) {
            why = CLD_EXITED;
            st = status >> 8;
        } else {
            why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
            st = status & 0x7f;
        }
        retval = put_siginfo_fields(wo->wo_info, why, pid_nr, uid, st);
    }
    if (!retval) retval = pid_nr;

    if (state == EXIT_TRACE) {
        write_lock_irq(&tasklist_lock);
        // The tracer reaped it: the real parent is told in turn.
        __ptrace_unlink(p);
        state = EXIT_ZOMBIE;
        // A true result means the parent does not want to wait for this child, so the task is
        // released here. Otherwise it becomes a zombie again for the real parent to collect.
        if (do_notify_parent(p, p->exit_signal)) state = EXIT_DEAD;
        p->exit_state = state;
        write_unlock_irq(&tasklist_lock);
    }
    if (state == EXIT_DEAD) release_task(p);
    return retval;
}

// Returns the place of the stop code rather than its value, so that wait_task_stopped can also
// clear it. A tracee's stop is its own and sits in the task; a job-control stop belongs to the
// whole group. Null means not stopped, or, for a tracee, listening.
int* task_stopped_code(task_struct* p, bool ptrace) {
    if (ptrace) {
        if ((p->state & (__TASK_STOPPED | __TASK_TRACED)) && !(p->jobctl & JOBCTL_LISTENING)) return &p->exit_code;
    } else {
        if (p->signal->flags & SIGNAL_STOP_STOPPED) return &p->signal->group_exit_code;
    }
    return nullptr;
}

int wait_task_stopped(wait_opts* wo, bool ptrace, task_struct* p) {
    if (!ptrace && !(wo->wo_flags & WUNTRACED)) return 0;
    // A cheap look without the siglock; the answer can change, so it is asked again under the
    // lock.
    if (!task_stopped_code(p, ptrace)) return 0;
    int exit_code = 0;
    spin_lock_irq(&p->sighand->siglock);
    int* p_code = task_stopped_code(p, ptrace);
    if (p_code) {
        exit_code = *p_code;
        // Clearing the code makes a stop reportable once: later waiters read 0 and return below.
        // WNOWAIT leaves it for them.
        if (exit_code && !(wo->wo_flags & WNOWAIT)) *p_code = 0;
    }
    u32 uid = p->real_cred->uid;
    spin_unlock_irq(&p->sighand->siglock);
    if (!exit_code) return 0;

    // The reference must be taken before tasklist_lock is dropped, as a running task could
    // otherwise exit and be released during the user copies.
    get_task_struct(p);
    int pid_nr = task_pid_vnr(p);
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    read_unlock(&tasklist_lock);
    if (unlikely(wo->wo_flags & WNOWAIT)) return wait_noreap_copyout(wo, p, pid_nr, uid, why, exit_code);

    int retval = fill_rusage(wo, p);
    // The stopped form of the status word: the signal in the second byte, 0x7f in the low one.
    // Signal 20 gives 0x147f.
    if (!retval && wo->wo_stat) retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);
    if (!retval && wo->wo_info) retval = put_siginfo_fields(wo->wo_info, why, pid_nr, uid, exit_code);
    if (!retval) retval = pid_nr;
    put_task_struct(p);
    return retval;
}

int wait_task_continued(wait_opts* wo, task_struct* p) {
    if (!(wo->wo_flags & WCONTINUED)) return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
    spin_lock_irq(&p->sighand->siglock);
    // Another waiter may have consumed the event between the unlocked test and taking the siglock.
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
        spin_unlock_irq(&p->sighand->siglock);
        return 0;
    }
    if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
    u32 uid = p->real_cred->uid;
    spin_unlock_irq(&p->sighand->siglock);

    int pid_nr = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    if (wo->wo_info) return wait_noreap_copyout(wo, p, pid_nr, uid, CLD_CONTINUED, SIGCONT);
    int retval = fill_rusage(wo, p);
    put_task_struct(p);
    // 0xffff is the status word that WIFCONTINUED recognizes.
    if (!retval && wo->wo_stat) retval = put_user(0xffff, wo->wo_stat);
    return retval ? retval : pid_nr;
}

// Judges one candidate. Called with tasklist_lock held for reading: 0 means nothing to report and
// the lock still held, nonzero is the final result with the lock already dropped. A candidate that
// may report later clears notask_error, which keeps the caller waiting instead of failing with
// -ECHILD.
int wait_consider_task(wait_opts* wo, bool ptrace, task_struct* p) {
    // Read once, because another waiter can claim the task during these tests; the decisive check
    // is the exchange in wait_task_zombie.
    int exit_state = read_once(p->exit_state);
    if (unlikely(exit_state == EXIT_DEAD)) return 0;
    if (!eligible_child(wo, p)) return 0;
    if (unlikely(exit_state == EXIT_TRACE)) {
        // A tracer is collecting this child at the moment. The real parent keeps waiting, since
        // the child may yet be handed back to it.
        if (!ptrace) wo->notask_error = 0;
        return 0;
    }
    if (likely(!ptrace) && unlikely(p->ptrace)) {
        // The tracer is the parent's own group, so the child is treated as a tracee even when
        // found on the children list.
        if (!ptrace_reparented(p)) ptrace = true;
    }
    if (exit_state == EXIT_ZOMBIE) {
        // A leader that exited before its other threads cannot be reaped yet; the wait goes on
        // until the group is gone.
        if (!delay_group_leader(p)) {
            // A zombie traced by someone else is left to its tracer first; the real parent falls
            // through and keeps waiting.
            if (unlikely(ptrace) || likely(!p->ptrace)) return wait_task_zombie(wo, p);
        }
        if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
    } else {
        if (likely(!ptrace) && unlikely(p->ptrace) && !ptrace_reparented(p)) return 0;
        wo->notask_error = 0;
    }
    int ret = wait_task_stopped(wo, ptrace, p);
    if (ret) return ret;
    return wait_task_continued(wo, p);
}

int do_wait_thread(wait_opts* wo, task_struct* tsk) {
    task_struct* p;
    list_for_each_entry(p, &tsk->children, sibling) {
        int ret = wait_consider_task(wo, false, p);
        if (ret) return ret;
    }
    return 0;
}

int ptrace_do_wait(wait_opts* wo, task_struct* tsk) {
    task_struct* p;
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        int ret = wait_consider_task(wo, true, p);
        if (ret) return ret;
    }
    return 0;
}

// Runs at the waker's side with the changed task as key. Returning 0 leaves the waiter asleep. The
// exit signal is not checked here, so a wakeup may prove useless; the loop in do_wait then scans
// again and goes back to sleep.
int child_wait_callback(waitqueue_entry* wait, unsigned mode, int sync, void* key) {
    wait_opts* wo = container_of(wait, wait_opts, child_wait);
    auto* p = static_cast<task_struct*>(key);
    if (!eligible_pid(wo, p)) return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->task != p->parent) return 0;
    return default_wake_function(wait, mode, sync, key);
}

long do_wait(wait_opts* wo) {
    init_waitqueue_entry(&wo->child_wait, current);
    wo->child_wait.wake_fn = child_wait_callback;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    long retval;
    for (;;) {
        // Reset for each round, since the children seen last time may be gone by now.
        wo->notask_error = -ECHILD;
        // An unknown pid, or one with no task left under it, cannot match: skip the scan and
        // return -ECHILD.
        if (wo->wo_type < WT_ALL && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) goto notask;
        // Must precede the scan. A child that changes state after being looked at then sets this
        // task running again, and schedule() returns instead of sleeping through the event.
        set_current_state(TASK_INTERRUPTIBLE);
        read_lock(&tasklist_lock);
        {
            task_struct* tsk = current;
            // Children hang on the thread that created them, so the lists of every thread in the
            // group are searched, unless __WNOTHREAD limits the search to the caller.
            do {
                retval = do_wait_thread(wo, tsk);
                // Jumps past the unlock: a nonzero result means the reporting function has dropped
                // tasklist_lock already.
                if (retval) goto end;
                retval = ptrace_do_wait(wo, tsk);
                if (retval) goto end;
                if (wo->wo_flags & __WNOTHREAD) break;
                tsk = next_thread(tsk);
            } while (tsk != current);
        }
        read_unlock(&tasklist_lock);
    notask:
        retval = wo->notask_error;
        if (!retval && !(wo->wo_flags & WNOHANG)) {
            retval = -ERESTARTSYS;
            if (!signal_pending(current)) {
                schedule();
                continue;
            }
        }
        break;
    }
end:
    // The scan may have ended with the state still TASK_INTERRUPTIBLE.
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

}  // namespace

long sys_wait4(int upid, int* stat_addr, int options, rusage* ru) {
    // WNOWAIT is not accepted here, so an exited child reported through wait4 has been reaped.
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
    wait_opts wo = {};
    pid* p = nullptr;
    // -1 waits for any child, -5 for process group 5, 0 for the caller's present group and 5 for
    // the child with pid 5. The group for 0 is looked up once, before the wait.
    if (upid == -1) {
        wo.wo_type = WT_ALL;
    } else if (upid < 0) {
        wo.wo_type = WT_PGID;
        p = find_get_pid(-upid);
    } else if (upid == 0) {
        wo.wo_type = WT_PGID;
        p = get_task_pid(current, PIDTYPE_PGID);
    } else {
        wo.wo_type = WT_PID;
        p = find_get_pid(upid);
    }
    wo.wo_pid = p;
    wo.wo_flags = options | WEXITED;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    // Drops the reference from find_get_pid or get_task_pid, held until now because do_wait
    // compares against this pid on each scan and wakeup.
    put_pid(p);
    return ret;
}

long sys_waitpid(int upid, int* stat_addr, int options) { return sys_wait4(upid, stat_addr, options, nullptr); }

long sys_waitid(int which, int upid, siginfo* infop, int options, rusage* ru) {
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED)) return -EINVAL;
    // At least one kind of event must be asked for; otherwise no child could ever satisfy the
    // wait.
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
    wait_opts wo = {};
    pid* p = nullptr;
    switch (which) {
    case P_ALL:
        wo.wo_type = WT_ALL;
        break;
    case P_PID:
        // The argument errors return before a pid reference is taken, so there is nothing to drop.
        if (upid <= 0) return -EINVAL;
        wo.wo_type = WT_PID;
        p = find_get_pid(upid);
        break;
    case P_PGID:
        if (upid <= 0) return -EINVAL;
        wo.wo_type = WT_PGID;
        p = find_get_pid(upid);
        break;
    default:
        return -EINVAL;
    }
    wo.wo_pid = p;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    // do_wait returns the child's pid; waitid reports success as 0 and leaves the pid to the
    // si_pid field.
    if (ret > 0) {
        ret = 0;
    } else if (ret == 0 && infop) {
        // Nothing ready under WNOHANG: the caller sees an empty record.
        ret = put_user(0, &infop->si_signo);
        if (!ret) ret = put_user(0, &infop->si_errno);
        if (!ret) ret = put_user(0, &infop->si_code);
        if (!ret) ret = put_user(0, &infop->si_pid);
        if (!ret) ret = put_user(0u, &infop->si_uid);
        if (!ret) ret = put_user(0, &infop->si_status);
    }
    put_pid(p);
    return ret;
}
