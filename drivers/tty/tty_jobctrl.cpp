// Controlling terminals and job control: acquiring and losing a terminal,
// the foreground group, the check that stops background writers, and the
// hang-up that ends a session's use of its terminal.
//
// A task's controlling-terminal link (signal->tty) holds no reference of its
// own: the link is cleared from every task of the session at the terminal's
// last close and at hang-up, before the line can go away.
#include <asm/bitops.h>
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/pid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/task_list.h>
#include <ulvek/tty.h>

#include "tty_internal.h"

namespace {

// The null test keeps a terminal that has no session from matching anyone.
bool current_is_in_session_of(tty_struct* tty) { return tty->session && tty->session == task_session(current); }

int tiocsctty(tty_struct* tty, file*, int arg) {
    int ret = 0;
    tty_lock(tty);
    read_lock(&tasklist_lock);
    // A leader asking again for its own session's terminal succeeds with nothing changed. This
    // must precede the next test, where its existing link would give -EPERM.
    if (current->signal->leader && task_session(current) == tty->session) goto unlock;
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->session) {
        // Taking another session's terminal needs the administrator.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_tty(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    // __proc_set_tty writes current->signal without taking siglock itself, so it is held here;
    // ctrl_lock nests inside it.
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
unlock:
    read_unlock(&tasklist_lock);
    tty_unlock(tty);
    return ret;
}

int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, int* p) {
    // The ownership test applies only when both arguments are the same terminal; otherwise the
    // group is reported without it.
    if (tty == real_tty && get_current_tty_noref() != real_tty) return -ENOTTY;
    pid* pgrp = tty_get_pgrp(real_tty);
    int nr = pid_vnr(pgrp);
    put_pid(pgrp);
    return put_user(nr, p);
}

int tiocspgrp(tty_struct*, tty_struct* real_tty, int* p) {
    int retval = tty_check_change(real_tty);
    if (retval == -EIO) return -ENOTTY;
    if (retval) return retval;
    // tty_check_change also returns 0 for a terminal that is not the caller's, so ownership still
    // has to be tested here.
    if (get_current_tty_noref() != real_tty || !current_is_in_session_of(real_tty)) return -ENOTTY;
    int pgrp_nr;
    // Copying from user memory may sleep, so it is done before tasklist_lock is taken.
    if (get_user(pgrp_nr, p)) return -EFAULT;
    if (pgrp_nr < 0) return -EINVAL;
    read_lock(&tasklist_lock);
    pid* pgrp = find_vpid(pgrp_nr);
    if (!pgrp) {
        read_unlock(&tasklist_lock);
        return -ESRCH;
    }
    // The group's session: that of a member, else of the process of that number.
    pid* session = nullptr;
    task_struct* member;
    do_each_pid_task(pgrp, PIDTYPE_PGID, member) {
        session = task_session(member);
        break;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, member);
    // The group may have no members yet. If 500 names a process but no group, the session of
    // process 500 is used. If neither exists, session stays null and the comparison below gives
    // -EPERM.
    if (!session) {
        task_struct* t = pid_task(pgrp, PIDTYPE_PID);
        if (t) session = task_session(t);
    }
    if (session != task_session(current)) {
        read_unlock(&tasklist_lock);
        return -EPERM;
    }
    {
        // find_vpid returned a borrowed pointer, so the terminal takes its own reference to the
        // new group as it drops the one to the old.
        spin_irqsave_guard guard(real_tty->ctrl_lock);
        put_pid(real_tty->pgrp);
        real_tty->pgrp = get_pid(pgrp);
    }
    read_unlock(&tasklist_lock);
    return 0;
}

int tiocgsid(tty_struct* tty, tty_struct* real_tty, int* p) {
    if (tty == real_tty && get_current_tty_noref() != real_tty) return -ENOTTY;
    // The number is fetched under ctrl_lock but copied out after the guard ends, because put_user
    // may fault and sleep.
    int nr;
    {
        spin_irqsave_guard guard(real_tty->ctrl_lock);
        if (!real_tty->session) return -ENOTTY;
        nr = pid_vnr(real_tty->session);
    }
    return put_user(nr, p);
}

}  // namespace

// The result is borrowed and suits comparisons; code that goes on to use the terminal takes a
// reference through get_current_tty.
tty_struct* get_current_tty_noref() { return current->signal->tty; }

// Since the link holds no reference, siglock must cover both reading it and taking one. The caller
// gives the result back with tty_kref_put.
tty_struct* get_current_tty() {
    spin_irqsave_guard guard(&current->sighand->siglock);
    return tty_kref_get(current->signal->tty);
}

// The group comes with its own reference, so it stays valid after ctrl_lock is released even if
// the foreground changes. The caller must put_pid it.
pid* tty_get_pgrp(tty_struct* tty) {
    spin_irqsave_guard guard(tty->ctrl_lock);
    return get_pid(tty->pgrp);
}

// Ties the terminal and the caller together in both directions, with the caller's group starting
// in the foreground. The terminal owns references to both pids; siglock must already be held.
void __proc_set_tty(tty_struct* tty) {
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->pgrp = get_pid(task_pgrp(current));
        tty->session = get_pid(task_session(current));
    }
    if (current->signal->tty) printk(KERN_DEBUG "tty not NULL!!\n");
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty = tty;
    current->signal->tty_old_pgrp = nullptr;
}

void proc_clear_tty(task_struct* p) {
    spin_irqsave_guard guard(&p->sighand->siglock);
    p->signal->tty = nullptr;
}

// The caller holds tasklist_lock for the walk; proc_clear_tty takes each task's siglock in turn.
void session_clear_tty(pid* session) {
    if (!session) return;
    task_struct* p;
    do_each_pid_task(session, PIDTYPE_SID, p) { proc_clear_tty(p); }
    while_each_pid_task(session, PIDTYPE_SID, p);
}

// A blocked signal counts as ignored. Signal numbers start at 1 and the action table at 0, so
// signal 22 is looked up at index 21.
int is_ignored(int sig) {
    return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa_handler == SIG_IGN;
}

// Returns 0 if the caller may go ahead: the terminal is not its own, its group is in the
// foreground, or it ignores or blocks SIGTTOU. Otherwise the whole group is signalled and the call
// is set to restart once it continues.
int tty_check_change(tty_struct* tty) {
    if (get_current_tty_noref() != tty) return 0;
    pid* pgrp = task_pgrp(current);
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        if (!tty->pgrp) {
            printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
            return 0;
        }
        if (pgrp == tty->pgrp) return 0;
    }
    if (is_ignored(TTY_SIGTTOU)) return 0;
    // Nobody would be left to continue an orphaned group once it stopped, so it gets an error
    // instead of the signal.
    if (is_current_pgrp_orphaned()) return -EIO;
    kill_pgrp(pgrp, TTY_SIGTTOU, 1);
    // -ERESTARTSYS relies on a pending signal in this thread, while the group-wide signal may be
    // handed to another one.
    set_thread_flag(TF_SIGNAL_PENDING);
    return -ERESTARTSYS;
}

// Tests watch terminal-generated signals here.
void (*tty_signal_observer)(tty_struct* tty, int sig);

void tty_signal_pgrp(tty_struct* tty, int sig) {
    if (tty_signal_observer) tty_signal_observer(tty, sig);
    pid* pgrp = tty_get_pgrp(tty);
    if (pgrp) kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
}

// Hangs up in a fixed order: mark the files, detach and signal the session, reset the discipline,
// drop the pids, then tell the driver. A nonzero exit_session also sends SIGHUP to the foreground
// group.
void __tty_hangup(tty_struct* tty, int exit_session) {
    file* cons_filp = nullptr;
    // Both exits release this file only after tty_unlock, so a final fput does not run under the
    // tty lock.
    file* redirected = tty_take_redirect(tty);
    tty_lock(tty);
    if (test_bit(TTYST_HUNG_UP, &tty->flags)) {
        tty_unlock(tty);
        if (redirected) fput(redirected);
        return;
    }
    ignore_result(check_tty_count(tty, "tty_hangup"));
    int closecount = 0;
    {
        spin_guard guard(&tty_files_lock);
        tty_file_link* priv;
        list_for_each_entry(priv, &tty->open_files, list) {
            file* f = priv->f;
            if (tty_is_console_file(f)) cons_filp = f;
            if (!tty_is_plain_file(f)) continue;
            closecount++;
            tty_file_set_hung_up(f);
        }
    }
    pid* fg = nullptr;
    read_lock(&tasklist_lock);
    if (tty->session) {
        task_struct* p;
        do_each_pid_task(tty->session, PIDTYPE_SID, p) {
            spin_lock_irq(&p->sighand->siglock);
            if (p->signal->tty == tty) p->signal->tty = nullptr;
            // Copied under siglock because the signals go out after it is released;
            // group_send_sig_info takes that lock itself.
            bool leader = p->signal->leader;
            if (leader) {
                put_pid(p->signal->tty_old_pgrp);
                p->signal->tty_old_pgrp = nullptr;
                spin_lock(tty->ctrl_lock);
                if (tty->pgrp) {
                    if (!fg) fg = get_pid(tty->pgrp);
                    // The leader remembers the foreground group here, so that disassociate_ctty
                    // can still signal it at exit, when the terminal link is gone.
                    p->signal->tty_old_pgrp = get_pid(tty->pgrp);
                }
                spin_unlock(tty->ctrl_lock);
            }
            spin_unlock_irq(&p->sighand->siglock);
            if (leader) {
                group_send_sig_info(TTY_SIGHUP, SIGINFO_KERNEL, p);
                group_send_sig_info(TTY_SIGCONT, SIGINFO_KERNEL, p);
            }
        }
        while_each_pid_task(tty->session, PIDTYPE_SID, p);
    }
    if (fg && exit_session) __kill_pgrp_info(TTY_SIGHUP, SIGINFO_KERNEL, fg);
    read_unlock(&tasklist_lock);
    put_pid(fg);
    // This waits for readers and writers to leave, so it must come after tasklist_lock is
    // released.
    tty_ldisc_hangup(tty);
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        clear_bit(TTYST_THROTTLED, &tty->flags);
        clear_bit(TTYST_WRITE_WAKEUP, &tty->flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        tty->packet_status = 0;
    }
    // With a console file open, the driver sees one close for each plain file marked above: three
    // such files give three calls. Its hangup method is used only when there is no console file.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++) tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    // From here on a further hang-up returns early and tty_set_ldisc refuses a different
    // discipline with -EIO.
    set_bit(TTYST_HUNG_UP, &tty->flags);
    tty_unlock(tty);
    if (redirected) fput(redirected);
}

void do_tty_hangup(work_item* work) { __tty_hangup(container_of(work, tty_struct, hangup_item), 0); }

// Only queues the work, so a caller that cannot sleep may use it; tty_vhangup does the hang-up
// before returning.
void tty_hangup(tty_struct* tty) { schedule_work(&tty->hangup_item); }

void tty_vhangup(tty_struct* tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self() {
    tty_struct* tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

// Detaches a whole session from its terminal; it does nothing unless the caller is the session
// leader. on_exit tells a dying leader from one giving up its terminal.
void disassociate_ctty(int on_exit) {
    if (!current->signal->leader) return;
    tty_struct* tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTYKIND_PTY) {
            __tty_hangup(tty, 1);
        } else {
            pid* pgrp = tty_get_pgrp(tty);
            if (pgrp) {
                kill_pgrp(pgrp, TTY_SIGHUP, on_exit);
                // SIGCONT lets stopped members run and act on the SIGHUP.
                if (!on_exit) kill_pgrp(pgrp, TTY_SIGCONT, on_exit);
                put_pid(pgrp);
            }
        }
        // No terminal at exit can mean an earlier hang-up, so the group saved in tty_old_pgrp is
        // signalled instead. It is detached under siglock and signalled after the lock is dropped.
        tty_kref_put(tty);
    } else if (on_exit) {
        pid* old;
        {
            spin_irqsave_guard guard(&current->sighand->siglock);
            old = current->signal->tty_old_pgrp;
            current->signal->tty_old_pgrp = nullptr;
        }
        if (old) {
            kill_pgrp(old, TTY_SIGHUP, on_exit);
            kill_pgrp(old, TTY_SIGCONT, on_exit);
            put_pid(old);
        }
        return;
    }
    {
        spin_lock_irq(&current->sighand->siglock);
        put_pid(current->signal->tty_old_pgrp);
        current->signal->tty_old_pgrp = nullptr;
        // Read afresh because __tty_hangup may have cleared the link above, and the pids with it.
        tty = tty_kref_get(current->signal->tty);
        spin_unlock_irq(&current->sighand->siglock);
        if (tty) {
            {
                spin_irqsave_guard guard(tty->ctrl_lock);
                put_pid(tty->session);
                put_pid(tty->pgrp);
                tty->session = nullptr;
                tty->pgrp = nullptr;
            }
            tty_kref_put(tty);
        }
    }
    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

namespace {

// iterate_fd's test: the descriptor (plus one, so that 0 means none) of
// the first file that reads from this terminal.
int fd_reads_tty(const void* tty, file* f, unsigned fd) {
    return tty_read_is_tty(f) && file_tty(f) == tty ? static_cast<int>(fd) + 1 : 0;
}

}  // namespace

void __do_SAK(tty_struct* tty) {
    if (!tty) return;
    pid* session;
    {
        spin_irqsave_guard guard(tty->ctrl_lock);
        // The reference keeps the session pid valid through the flushes, which run without
        // ctrl_lock.
        session = get_pid(tty->session);
    }
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);
    read_lock(&tasklist_lock);
    task_struct* p;
    if (session) {
        do_each_pid_task(session, PIDTYPE_SID, p) {
            // Killing the first process would bring the whole box down.
            if (is_global_init(p)) continue;
            printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid,
                   p->comm);
            ignore_result(send_sig(TTY_SIGKILL, p, 1));
        }
        while_each_pid_task(session, PIDTYPE_SID, p);
    }
    task_struct* g;
    // The second pass finds tasks outside the session that still have the terminal as their own or
    // hold it open.
    for_each_process(g) {
        if (is_global_init(g)) continue;
        for_each_thread(g, p) {
            if (p->signal->tty == tty) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid,
                       p->comm);
                ignore_result(send_sig(TTY_SIGKILL, p, 1));
                continue;
            }
            // task_lock keeps p->files in place while its descriptors are searched.
            task_lock(p);
            int fd = iterate_fd(p->files, 0, fd_reads_tty, tty);
            if (fd) {
                printk(KERN_NOTICE "SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm,
                       fd - 1);
                force_sig(TTY_SIGKILL, p);
            }
            task_unlock(p);
        }
    }
    read_unlock(&tasklist_lock);
    put_pid(session);
}

void do_SAK_work(work_item* work) { __do_SAK(container_of(work, tty_struct, sak_item)); }

void do_SAK(tty_struct* tty) {
    if (tty) schedule_work(&tty->sak_item);
}

// disassociate_ctty returns at once for a non-leader, so the caller's own link is cleared
// separately; the rest of the session then keeps the terminal.
void no_tty() {
    disassociate_ctty(0);
    proc_clear_tty(current);
}

long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, file* f, unsigned cmd, unsigned long arg) {
    int* p = reinterpret_cast<int*>(arg);
    switch (cmd) {
    case TIOCNOTTY:
        if (get_current_tty_noref() != tty) return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        // Here arg is a plain number, not the user pointer that the next three commands take.
        return tiocsctty(real_tty, f, static_cast<int>(arg));
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, p);
    }
    return -ENOIOCTLCMD;
}

// vhangup(2): hangs up the caller's controlling terminal.
extern "C" long sys_vhangup() {
    constexpr int kCapSysTtyConfig = 26;
    // The capability is required even of a caller without a terminal, for whom the call then
    // succeeds and does nothing.
    if (!capable(kCapSysTtyConfig)) return -EPERM;
    tty_vhangup_self();
    return 0;
}
