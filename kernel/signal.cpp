// Signals: the pending queues, sending (with the stop/continue side
// effects and the choice of the thread to wake), parent notification,
// dequeue, and the signal system calls of the sending side and the masks.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/freezer.h>
#include <ulvek/kernel.h>
#include <ulvek/pid_namespace.h>
#include <ulvek/printk.h>
#include <ulvek/ptrace.h>
#include <ulvek/ratelimit.h>
#include <ulvek/init.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/export.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>
#include <ulvek/wait.h>

#include "signal_internal.h"

// Logs fatal signals and dropped queued signals ("print-fatal-signals=",
// kernel.print-fatal-signals).
int print_fatal_signals;

// Returning 1 marks the option as consumed, even when no number could be read from it.
static int __init setup_print_fatal_signals(char* str) {
    get_option(&str, &print_fatal_signals);
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

namespace {

constinit kmem_cache* sigqueue_cachep;

// The entries are positional: each row sits at the index of its RLIMIT_ constant, and init_signals
// copies rows 0 to 15 by number. A reordered row would silently give one resource the limits of
// another.
constexpr rlimit INIT_RLIMITS[RLIM_NLIMITS] = {
    {RLIM_INFINITY, RLIM_INFINITY},    // cpu
    {RLIM_INFINITY, RLIM_INFINITY},    // fsize
    {RLIM_INFINITY, RLIM_INFINITY},    // data
    {8 * 1024 * 1024, RLIM_INFINITY},  // stack
    {0, RLIM_INFINITY},                // core
    {1024, 4096},                      // nofile
    {RLIM_INFINITY, RLIM_INFINITY},    // as
    {RLIM_INFINITY, RLIM_INFINITY},    // rss
    {0, 0},                            // nproc (fork_init)
    {64 * 1024, 64 * 1024},            // memlock
    {RLIM_INFINITY, RLIM_INFINITY},    // locks
    {0, 0},                            // sigpending (fork_init)
    {819200, 819200},                  // msgqueue
    {0, 0},                            // nice
    {0, 0},                            // rtprio
    {RLIM_INFINITY, RLIM_INFINITY},    // rttime
};

// Charges one entry to the target's real user, not to the sender, and keeps a reference on that
// user for as long as the entry lives. Null means either the limit or the allocator said no;
// callers are not told which.
sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t flags, bool override_rlimit) {
    user_struct* user = get_uid(t->real_cred->user);
    // The count goes up before the limit is tested, so concurrent senders cannot all pass on the
    // same old value. With a limit of 5 and 5 already queued, this sender gets 6, fails the test
    // and takes its charge back below.
    int pending = atomic_inc_return(&user->sigpending);
    sigqueue* q = nullptr;
    if (override_rlimit || static_cast<unsigned long>(pending) <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur) {
        q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, flags));
    } else if (print_fatal_signals) {
        // Only the limit is reported: an allocation failure is not this.
        static constinit rate_limit_state rs = RATELIMIT_STATE_INIT(5000, 10);
        if (__ratelimit(&rs))
            pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, task_pid_vnr(current),
                    sig);
    }
    if (unlikely(!q)) {
        atomic_dec(&user->sigpending);
        free_uid(user);
        return nullptr;
    }
    // The node must start out self-linked, because an empty list is how sigqueue_free and
    // send_sigqueue recognise an entry that is not queued.
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->user = user;
    return q;
}

// A preallocated entry belongs to whoever called sigqueue_alloc, so taking or flushing its signal
// only unlinks it. It is really freed once sigqueue_free has cleared the flag.
void __sigqueue_free(sigqueue* q) {
    if (q->flags & SIGQUEUE_PREALLOC) return;
    atomic_dec(&q->user->sigpending);
    free_uid(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

// Removes the signals of mask from a pending set and frees their entries.
void flush_sigqueue_mask(const sigset_t* mask, sigpending* s) {
    sigset_t m;
    for (int i = 0; i < _NSIG_WORDS; i++) m.sig[i] = s->signal.sig[i] & mask->sig[i];
    // Most of the work is skipped when no bit of the mask is pending, so the list is not walked in
    // that case.
    if (sigisemptyset(&m)) return;
    sigandnsets(&s->signal, &s->signal, mask);
    sigqueue* q;
    sigqueue* n;
    // The safe form of the walk is needed because the current entry may be freed inside the loop.
    // Every entry of a masked number goes, not just the first, since real-time signals can be
    // queued several times.
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
}

// The special values of info are markers, not real pointers, so is_si_special must be tested
// before si_code is read. Among real records, a code of zero or below counts as sent by a user.
bool sig_user_sent(const siginfo* info) {
    return info == SIGINFO_NONE || (!is_si_special(info) && info->si_code <= 0);
}

bool sig_handler_ignored(unsigned long handler, int sig) {
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// For a SIGNAL_UNKILLABLE group a default action counts as ignoring the signal, unless the send is
// forced. That covers SIGKILL too, whose handler stays at the default.
bool sig_task_ignored(task_struct* t, int sig, bool force) {
    unsigned long handler = t->sighand->action[sig - 1].sa_handler;
    if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force) return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct* t, int sig, bool force) {
    // A blocked signal is kept even if it is ignored now, because the handler may have changed by
    // the time it is unblocked.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
    if (!sig_task_ignored(t, sig, force)) return false;
    // A traced task keeps even an ignored signal, so that its tracer still gets to see it.
    return !t->ptrace;
}

// True when the default action would end the process: the signal is neither ignored nor a stop by
// default, and no handler is set. Signals that dump core are included; complete_signal sorts those
// out itself.
bool sig_fatal(task_struct* t, int sig) {
    return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && t->sighand->action[sig - 1].sa_handler == SIG_DFL;
}

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked) {
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (signal->sig[i] & ~blocked->sig[i]) return true;
    return false;
}

// Stop/continue side effects at generation; false when the signal is dropped.
bool prepare_signal(int sig, task_struct* p, bool force) {
    // The side effects come before the test for ignored signals at the end. A SIGCONT that is
    // ignored or blocked therefore still resumes the group, and a stop signal still cancels a
    // pending SIGCONT.
    signal_group* signal = p->signal;
    task_struct* t;
    sigset_t flush;
    if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
        // While a core dump is under way, SIGKILL alone gets through. A group that is merely
        // exiting skips the stop and continue handling and goes on to the ignore test.
        if (signal->flags & SIGNAL_GROUP_COREDUMP) return sig == SIGKILL;
    } else if (sig_kernel_stop(sig)) {
        // Stop signals and SIGCONT cancel each other, so whichever is sent last wins. Both the
        // shared queue and each thread's own queue have to be cleaned, as either may hold the
        // opposite signal.
        sigemptyset(&flush);
        sigaddset(&flush, SIGCONT);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) flush_sigqueue_mask(&flush, &t->pending);
    } else if (sig == SIGCONT) {
        sigemptyset(&flush);
        sigaddsetmask(&flush, SIG_KERNEL_STOP_MASK);
        flush_sigqueue_mask(&flush, &signal->shared_pending);
        for_each_thread(p, t) {
            flush_sigqueue_mask(&flush, &t->pending);
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            // A seized tracee reports the change to its tracer by a new trap.
            if (likely(!(t->ptrace & PT_SEIZED))) wake_up_state(t, __TASK_STOPPED);
            else ptrace_trap_notify(t);
        }
        // Records which change the parent should hear about: a completed stop yields "continued",
        // while a stop that was still collecting threads yields "stopped". If three threads were
        // counted and one has not stopped yet, group_stop_count is 1 and the second case applies.
        // With no stop at all the flags stay untouched.
        u32 why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why = SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why = SIGNAL_CLD_STOPPED;
        if (why) {
            signal->flags = why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Whether p is a good thread to interrupt for sig. SIGKILL overrides a stopped or traced state,
// but not blocking or exiting. For other signals a thread already on a CPU qualifies, and so does
// one with no signal work waiting.
bool wants_signal(int sig, task_struct* p) {
    if (sigismember(&p->blocked, sig)) return false;
    if (p->flags & PF_EXITING) return false;
    if (sig == SIGKILL) return true;
    if (p->state & (__TASK_STOPPED | __TASK_TRACED)) return false;
    return task_curr(p) || !signal_pending(p);
}

void complete_signal(int sig, task_struct* p, bool group) {
    signal_group* signal = p->signal;
    task_struct* t;
    // The thread the signal was addressed to is preferred. A thread-directed signal is never
    // handed to another thread; it just stays pending if p cannot take it now.
    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        return;
    } else {
        // The search starts where the last one ended, which spreads group signals over the
        // threads. With threads A, B, C and curr_target at B, the order is B, C, A. After a full
        // circle nobody is woken, and the signal waits in the shared queue until a thread unblocks
        // it.
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target) return;
        }
        signal->curr_target = t;
    }
    // The shortcut applies only when the outcome is certain. An unkillable or already exiting
    // group is left out, as is a chosen thread that is traced (except for SIGKILL) or has the
    // signal in real_blocked. Core-dumping signals take the normal path, so that the thread which
    // dequeues them can start the dump.
    if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
        // The whole group dies: start it here rather than in each thread.
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        t = p;
        do {
            task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
            // The bit is set without a queue entry, so this step needs no memory and cannot fail.
            // Dequeuing such a signal makes up its information.
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
        } while_each_thread(p, t);
        return;
    }
    signal_wake_up(t, sig == SIGKILL);
}

// Marks sig pending in the chosen set and wakes who should take it; the
// signalfd readers first, since a blocked signal wakes no thread.
void queue_signal_bit(int sig, task_struct* t, sigpending* pending, bool group) {
    if (waitqueue_active(&t->sighand->signalfd_wqh)) wake_up_all(&t->sighand->signalfd_wqh);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
}

// Below SIGRTMIN a signal is pending once or not at all: a second SIGUSR1 sent before the first is
// taken is merged into it. Real-time signals are queued once per send.
bool legacy_queue(sigpending* signals, int sig) { return sig < SIGRTMIN && sigismember(&signals->signal, sig); }

// Caller holds the siglock of t. A return of 0 does not prove delivery, as it also covers a signal
// that was ignored or merged with one already pending. The set bit is what makes a signal pending;
// the queue entry only carries its details.
int __send_signal(int sig, siginfo* info, task_struct* t, bool group) {
    BUG_ON(!spin_is_locked(&t->sighand->siglock));
    bool force = info == SIGINFO_KERNEL || info == SIGINFO_FORCED;
    if (!prepare_signal(sig, t, force)) return 0;
    sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
    if (legacy_queue(pending, sig)) return 0;
    // A SIGINFO_FORCED send skips the entry altogether and so depends on neither memory nor the
    // limit.
    if (info != SIGINFO_FORCED) {
        // Ordinary signals from the kernel or from a plain kill may exceed the sender limit, since
        // losing their details is worse than one more entry. Real-time signals, and records with a
        // negative code, must fit within it.
        bool override_rlimit = sig < SIGRTMIN ? (is_si_special(info) || info->si_code >= 0) : false;
        sigqueue* q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            memset(&q->info, 0, sizeof q->info);
            if (info == SIGINFO_NONE) {
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                // The sender's pid is translated into the namespace of the receiver, as the number
                // the sender knows itself by may mean nothing there.
                q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
                q->info.si_uid = current->real_cred->uid;
            } else if (info == SIGINFO_KERNEL) {
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                // A negative code marks a record filled in by user space, which is copied whole.
                // For other codes the first 32 bytes are copied and the rest keeps the zeros of
                // the memset above.
                memcpy(&q->info, info, info->si_code < 0 ? sizeof(siginfo) : 32);
            }
        } else if (!is_si_special(info)) {
            // A real-time sender that counts on its details is told of the failure and nothing is
            // marked pending. In the remaining cases the signal goes on without an entry, and the
            // receiver sees a bare SI_USER record.
            if (sig >= SIGRTMIN && info->si_code != SI_USER) return -EAGAIN;
        }
    }
    queue_signal_bit(sig, t, pending, group);
    return 0;
}

constexpr long clock_ticks(u32 jiffies_time) { return static_cast<long>(jiffies_time); }

}  // namespace

// Sets the flag but never clears it: a false result leaves the decision to the caller.
// recalc_sigpending clears it for the current task; recalc_sigpending_and_wake leaves it alone.
bool recalc_sigpending_tsk(task_struct* t) {
    if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_thread_flag(t, TF_SIGNAL_PENDING);
        return true;
    }
    return false;
}

void ptrace_trap_notify(task_struct* t) {
    SIGNAL_WARN_ONCE_AT(!(t->ptrace & PT_SEIZED), 818);
    t->jobctl |= JOBCTL_TRAP_NOTIFY;
    // A listening tracee sleeps in the traced state: wake it from there too.
    signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// Whether the caller may send sig to t: same process, same user, CAP_KILL,
// or SIGCONT within its session.
int check_kill_permission(int sig, siginfo* info, task_struct* t) {
    // The number is checked before anything else, because callers later use it to index the
    // handler table. Signals made by the kernel skip the permission tests that follow.
    if (!valid_signal(sig)) return -EINVAL;
    if (!sig_user_sent(info)) return 0;
    if (same_thread_group(current, t)) return 0;
    const cred* c = current->cred;
    const cred* tc = t->real_cred;
    // Either the real or the effective uid of the sender has to match the real or the saved uid of
    // the target. The target's effective uid is not looked at, so running a program that changes
    // it does not by itself open the process to other senders.
    if (c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid) return 0;
    if (capable(CAP_KILL)) return 0;
    if (sig == SIGCONT) {
        pid* sid = task_session(t);
        if (!sid || sid == task_session(current)) return 0;
    }
    return -EPERM;
}

void flush_sigqueue_mask_pub(const sigset_t* mask, sigpending* s) { flush_sigqueue_mask(mask, s); }
bool sig_handler_ignored_pub(unsigned long handler, int sig) { return sig_handler_ignored(handler, sig); }

// The zeroed action table gives every signal the default action.
constinit sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .siglock = SPINLOCK_UNLOCKED,
    .signalfd_wqh = WAITQUEUE_HEAD_INIT(init_sighand.signalfd_wqh),
};

// Describes a group with one thread: the thread list is a ring holding just init_task, and
// curr_target points to it because complete_signal follows that pointer without a null test.
constinit signal_group init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = WAITQUEUE_HEAD_INIT(init_signals.wait_chldexit),
    .curr_target = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {}},
    .cred_guard_mutex = MUTEX_INIT(init_signals.cred_guard_mutex),
    .group_rwsem = __RWSEM_INITIALIZER(init_signals.group_rwsem),
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
                   LIST_HEAD_INIT(init_signals.cpu_timers[2])},
    .rlim = {INIT_RLIMITS[0], INIT_RLIMITS[1], INIT_RLIMITS[2], INIT_RLIMITS[3], INIT_RLIMITS[4],
             INIT_RLIMITS[5], INIT_RLIMITS[6], INIT_RLIMITS[7], INIT_RLIMITS[8], INIT_RLIMITS[9],
             INIT_RLIMITS[10], INIT_RLIMITS[11], INIT_RLIMITS[12], INIT_RLIMITS[13], INIT_RLIMITS[14],
             INIT_RLIMITS[15]},
};

// SLAB_PANIC stops the boot if the cache cannot be made, so the allocation path need not test the
// cache pointer. This has to run before the first signal is queued.
void signals_init() {
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 0, SLAB_PANIC, nullptr);
}

bool task_set_jobctl_pending(task_struct* task, u32 mask) {
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
    // A trapping mark must come with a pending stop or trap. The mark is cleared when the last
    // pending bit goes, so a mark on its own could leave a tracer waiting.
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    // A task on its way out takes part in nothing more.
    if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING))) return false;
    // The stop signal is stored as a number inside jobctl, so the old one is erased first. Or-ing
    // 20 over 19 would give 23, a different signal.
    if (mask & JOBCTL_STOP_SIGMASK) task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

void task_clear_jobctl_trapping(task_struct* task) {
    if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        // The cleared bit must be visible before wake_up_bit looks for waiters. Without the
        // barrier a waiter could still see the old bit and go to sleep after the wake-up has
        // passed.
        smp_mb();
        wake_up_bit(&task->jobctl, 21);
    }
}

void task_clear_jobctl_pending(task_struct* task, u32 mask) {
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    // The consume mark goes with the stop it was set for. Left behind, it would let this task
    // count down a later stop in which it was not counted.
    if (mask & JOBCTL_STOP_PENDING) mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    // Nothing left to trap for: an attaching tracer must not wait on.
    if (!(task->jobctl & JOBCTL_PENDING_MASK)) task_clear_jobctl_trapping(task);
}

// Caller holds the siglock. Returns true to the one task that completes the stop, which then owes
// the parent a report. With three threads counted, group_stop_count goes 3, 2, 1, 0 and the last
// one gets true.
bool task_participate_group_stop(task_struct* task) {
    signal_group* sig = task->signal;
    // Read first, because clearing the pending stop below also clears this bit.
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
    SIGNAL_WARN_ONCE_AT(!(task->jobctl & JOBCTL_STOP_PENDING), 334);
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    // Only a task counted when the stop began counts down, and only once.
    if (!consume) return false;
    // The count is left alone when it is already zero, since a decrement would wrap or go negative
    // and the stop could never complete.
    if (!SIGNAL_WARN_ONCE_AT(sig->group_stop_count == 0, 341)) sig->group_stop_count--;
    // If the group is already marked as stopped, nothing new has happened and the parent is not
    // told again.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

void signal_wake_up_state(task_struct* t, unsigned int state) {
    // The flag is set before the wake-up, so the task finds it when it runs. If no sleeper in the
    // given states was woken, the task may be running in user mode on another CPU, and the kick
    // makes it enter the kernel and notice.
    set_tsk_thread_flag(t, TF_SIGNAL_PENDING);
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE)) kick_process(t);
}

// A fatal signal also reaches sleeps that only a kill may interrupt, hence TASK_WAKEKILL.
void signal_wake_up(task_struct* t, bool fatal) { signal_wake_up_state(t, fatal ? TASK_WAKEKILL : 0); }

void recalc_sigpending() {
    // A freezing task keeps the flag: it freezes on its way to delivery.
    if (!recalc_sigpending_tsk(current) && !freezing(current)) clear_thread_flag(TF_SIGNAL_PENDING);
}

// For use after the blocked set of t has shrunk or a shared signal needs another taker: signals
// already pending may have become deliverable without a new send to wake the task.
void recalc_sigpending_and_wake(task_struct* t) {
    if (recalc_sigpending_tsk(t)) signal_wake_up(t, false);
}

void flush_sigqueue(sigpending* queue) {
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        sigqueue* q = list_first_entry(&queue->list, sigqueue, list);
        // The node is re-initialised, not just unlinked: a preallocated entry survives the free
        // below, and its owner later tests whether it is queued by looking at this node.
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

void flush_signals(task_struct* t) {
    unsigned long flags;
    // Both queues and the flag change under one hold of the lock, so no sender can slip a signal
    // in between and have its flag lost.
    spin_lock_irqsave(&t->sighand->siglock, flags);
    clear_tsk_thread_flag(t, TF_SIGNAL_PENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

namespace {
// Drops the queued signals of POSIX timers; a signal stays pending while
// another entry of its number is still queued.
void flush_timer_entries(sigpending* pending) {
    sigset_t removed = {};
    sigqueue* q;
    sigqueue* n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        if (q->info.si_code != SI_TIMER) continue;
        sigaddset(&removed, q->info.si_signo);
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
    // A second pass is needed because entries of one number can come from different sources. If
    // signal 34 has one timer entry and one from a sender, the first pass puts 34 in removed and
    // this one takes it out again, so the pending bit stays for the entry that is left.
    list_for_each_entry(q, &pending->list, list) sigdelset(&removed, q->info.si_signo);
    sigandnsets(&pending->signal, &pending->signal, &removed);
}
}  // namespace

void flush_itimer_signals() {
    task_struct* tsk = current;
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    flush_timer_entries(&tsk->pending);
    flush_timer_entries(&tsk->signal->shared_pending);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

EXPORT_SYMBOL(flush_signals);

void ignore_signals(task_struct* t) {
    // The handlers are changed before the flush, so signals queued up to then are swept away by
    // it.
    for (int i = 0; i < _NSIG; ++i) t->sighand->action[i].sa_handler = SIG_IGN;
    flush_signals(t);
}

// A kernel thread's handler for one signal. Ignoring it drops what is
// already queued, so a signal that is ignored is never found pending.
void kernel_sigaction(int sig, unsigned long handler) {
    // The number indexes the table as sig - 1, so 0 and anything above _NSIG must be turned away
    // here.
    if (sig < 1 || sig > _NSIG) return;
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa_handler = handler;
    if (handler == SIG_IGN) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, sig);
        flush_sigqueue_mask(&mask, &current->signal->shared_pending);
        flush_sigqueue_mask(&mask, &current->pending);
        // The flushed signal may have been the only reason for the pending flag, which would
        // otherwise stay set with nothing to take.
        recalc_sigpending();
    }
    spin_unlock_irq(&current->sighand->siglock);
}

// A kernel thread that wants to be told to stop by a signal lets it be
// queued (kernel threads start with every signal ignored); nothing ever
// runs a handler for it.
void allow_signal(int sig) { kernel_sigaction(sig, 2); }
EXPORT_SYMBOL(allow_signal);

// With force_default zero, ignored signals stay ignored and other handlers fall back to the
// default. Flags and masks are reset in both cases, since they belong to the handler that is gone.
void flush_signal_handlers(task_struct* t, int force_default) {
    for (auto& ka : t->sighand->action) {
        if (force_default || ka.sa_handler != SIG_IGN) ka.sa_handler = SIG_DFL;
        ka.sa_flags = 0;
        sigemptyset(&ka.sa_mask);
    }
}

// Nonzero when no handler of the program will deal with sig; an ignored signal counts as unhandled
// too. A traced task gives 0, as its tracer may still act on the signal. The number must be at
// least 1, for it is used as sig - 1.
int unhandled_signal(task_struct* tsk, int sig) {
    unsigned long handler = tsk->sighand->action[sig - 1].sa_handler;
    if (tsk->pid == 1) return 1;  // the initial process's first thread
    if (handler != SIG_IGN && handler != SIG_DFL) return 0;
    return !tsk->ptrace;
}

// Locks the signal table of a task that may be exiting or changing tables at the same moment. On
// success it returns with interrupts off and the siglock held, to be undone by unlock_task_sighand
// with the same flags. Null means the task has no table any more, and then nothing is held.
sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags) {
    for (;;) {
        *flags = arch_local_irq_save();
        rcu_read_lock();
        sighand_struct* sighand = rcu_dereference(tsk->sighand);
        if (unlikely(!sighand)) {
            rcu_read_unlock();
            arch_local_irq_restore(*flags);
            return nullptr;
        }
        spin_lock(&sighand->siglock);
        // The pointer was read before the lock was taken, so it may be stale by now. If it
        // changed, the lock held is the wrong one, and everything is released for a fresh try.
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            return sighand;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
        arch_local_irq_restore(*flags);
    }
}

void unlock_task_sighand(task_struct* tsk, unsigned long* flags) {
    spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

// For callers that already hold the siglock of t; __send_signal stops the kernel if the lock is
// not held.
int send_signal_locked(int sig, siginfo* info, task_struct* t, bool group) { return __send_signal(sig, info, t, group); }

int __group_send_sig_info(int sig, siginfo* info, task_struct* p) { return __send_signal(sig, info, p, true); }

// Takes the lock itself, so it must not be called with the siglock held. A target that has already
// given up its signal table yields -ESRCH. Neither the number nor the permission is checked here.
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group) {
    unsigned long flags;
    int ret = -ESRCH;
    if (__lock_task_sighand(p, &flags)) {
        ret = __send_signal(sig, info, p, group);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

// Checks the number but not the permission, and queues to this one thread, not to its group.
int send_sig_info(int sig, siginfo* info, task_struct* p) {
    if (!valid_signal(sig)) return -EINVAL;
    return do_send_sig_info(sig, info, p, false);
}

// A nonzero priv sends as the kernel, which also makes the send forced: a default action then gets
// through even to an unkillable group.
int send_sig(int sig, task_struct* p, int priv) { return send_sig_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p); }

// Delivers a signal that the task must not be able to hold off. If it is blocked or ignored, its
// action goes back to the default; a handler that is installed and not blocked stays and will run.
int force_sig_info(int sig, const siginfo* info, task_struct* t) {
    unsigned long flags;
    spin_lock_irqsave(&t->sighand->siglock, flags);
    k_sigaction* action = &t->sighand->action[sig - 1];
    bool ignored = action->sa_handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    if (blocked || ignored) {
        action->sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // Without this an unkillable group would drop a signal sent with a real info record, since
    // __send_signal treats only the two kernel markers as forced.
    if (action->sa_handler == SIG_DFL) t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = __send_signal(sig, const_cast<siginfo*>(info), t, false);
    spin_unlock_irqrestore(&t->sighand->siglock, flags);
    return ret;
}

void force_sig(int sig, task_struct* t) { force_sig_info(sig, SIGINFO_KERNEL, t); }

int force_sigsegv(int sig, task_struct* p) {
    // force_sig keeps a handler that is neither blocked nor ignored. When sig is SIGSEGV itself,
    // the handler is therefore removed first, so the signal sent below meets the default action
    // instead of the same handler again.
    if (sig == SIGSEGV) {
        unsigned long flags;
        spin_lock_irqsave(&p->sighand->siglock, flags);
        p->sighand->action[sig - 1].sa_handler = SIG_DFL;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    force_sig(SIGSEGV, p);
    return 0;
}

int group_send_sig_info(int sig, siginfo* info, task_struct* p) {
    rcu_read_lock();
    int ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    // Signal 0 ends here: the caller learns whether the target exists and may be signalled, and
    // nothing is sent.
    if (!ret && sig) ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

// One successful member makes the whole call succeed. Results of -EPERM, 0, -EPERM give 0; if all
// fail, the error of the last member is returned, and an empty group gives -ESRCH. The group must
// not change during the walk, for which kill_pgrp holds tasklist_lock.
int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp) {
    bool success = false;
    int retval = -ESRCH;
    task_struct* p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    }
    while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return success ? 0 : retval;
}

int kill_pid_info(int sig, siginfo* info, pid* p) {
    for (;;) {
        // The read section spans both the lookup and the send, so the task found cannot be freed
        // in between.
        rcu_read_lock();
        task_struct* t = pid_task(p, PIDTYPE_PID);
        int error = -ESRCH;
        if (t) error = group_send_sig_info(sig, info, t);
        rcu_read_unlock();
        if (likely(!t || error != -ESRCH)) return error;
        // The target lost its signal table: retry with whoever holds the pid now.
    }
}

// A send on behalf of credentials saved earlier (a completion reported
// from interrupt context long after the submitter's call): permission is
// judged by those credentials alone, never by whoever runs now, and no
// capability of theirs overrides it.
int kill_pid_info_as_cred(int sig, siginfo* info, pid* p, const cred* c, u32 secid) {
    (void)secid;
    if (!valid_signal(sig)) return -EINVAL;
    rcu_read_lock();
    task_struct* t = pid_task(p, PIDTYPE_PID);
    int ret = -ESRCH;
    if (t) {
        const cred* tc = t->real_cred;
        ret = 0;
        // Permission is refused only if all four pairings of uids differ. Records that come from
        // the kernel skip the comparison.
        if (sig_user_sent(info) && c->euid != tc->suid && c->euid != tc->uid && c->uid != tc->suid &&
            c->uid != tc->uid)
            ret = -EPERM;
        if (!ret && sig) ret = do_send_sig_info(sig, info, t, true);
    }
    rcu_read_unlock();
    return ret;
}

int kill_proc_info(int sig, siginfo* info, int nr) {
    // Keeps the pid structure valid from the lookup until the send is done; kill_pid_info nests
    // its own read section inside this one.
    rcu_read_lock();
    int error = kill_pid_info(sig, info, find_vpid(nr));
    rcu_read_unlock();
    return error;
}

int kill_pid(pid* p, int sig, int priv) { return kill_pid_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p); }

int kill_pgrp(pid* p, int sig, int priv) {
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SIGINFO_KERNEL : SIGINFO_NONE, p);
    read_unlock(&tasklist_lock);
    return ret;
}

// Kills every thread of the group except p and returns how many others there are. Threads that are
// already dead are counted as well but get no signal. Any group stop in progress is called off, as
// its members are about to die.
int zap_other_threads(task_struct* p) {
    int count = 0;
    p->signal->group_stop_count = 0;
    task_struct* t = p;
    while_each_thread(p, t) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        count++;
        if (t->exit_state) continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

// Reports an exit to the parent; true when the child is to be reaped at once.
bool do_notify_parent(task_struct* tsk, int sig) {
    BUG_ON(sig == -1);
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
    bool autoreap = false;
    // The parent has executed another program since this child was created. The custom exit signal
    // was chosen by the old program, so the new one gets the ordinary SIGCHLD.
    if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;

    siginfo info = {};
    info.si_signo = sig;
    rcu_read_lock();
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
    info.si_uid = tsk->real_cred->uid;
    rcu_read_unlock();
    info.si_utime = clock_ticks(tsk->utime + tsk->signal->utime);
    info.si_stime = clock_ticks(tsk->stime + tsk->signal->stime);
    // The low seven bits of exit_code hold the fatal signal, 0x80 tells of a core dump, and the
    // byte above holds the exit status. So 0x0300 reports CLD_EXITED with 3, 0x09 reports
    // CLD_KILLED with 9, and 0x8b reports CLD_DUMPED with 11.
    info.si_status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80)
        info.si_code = CLD_DUMPED;
    else if (tsk->exit_code & 0x7f)
        info.si_code = CLD_KILLED;
    else {
        info.si_code = CLD_EXITED;
        info.si_status = tsk->exit_code >> 8;
    }

    task_struct* parent = tsk->parent;
    sighand_struct* psig = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&psig->siglock, flags);
    // A parent that ignores SIGCHLD or sets SA_NOCLDWAIT wants no zombies, so the child can be
    // reaped at once. The two differ in the signal: SA_NOCLDWAIT still gets it, while ignoring
    // turns it into 0 and nothing is sent. A traced child is kept for its tracer.
    if (!tsk->ptrace && sig == SIGCHLD &&
        (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
        autoreap = true;
        if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN) sig = 0;
    }
    if (valid_signal(sig) && sig) __group_send_sig_info(sig, &info, parent);
    // Done even when no signal was sent, because a parent sleeping in wait has to look at its
    // children again.
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&psig->siglock, flags);
    return autoreap;
}

void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why) {
    task_struct* parent;
    // A tracer is told about the single thread, through the current parent link. The real parent
    // is told about the process as a whole, so the report is made in the name of the group leader.
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    siginfo info = {};
    info.si_signo = SIGCHLD;
    rcu_read_lock();
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    info.si_uid = tsk->real_cred->uid;
    rcu_read_unlock();
    info.si_utime = clock_ticks(tsk->utime);
    info.si_stime = clock_ticks(tsk->stime);
    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    default:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    }
    sighand_struct* sighand = parent->sighand;
    unsigned long flags;
    spin_lock_irqsave(&sighand->siglock, flags);
    // The settings of the parent suppress only the signal; the wake-up below happens regardless,
    // for a parent that is already waiting.
    if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN && !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    __wake_up_parent(tsk, parent);
    spin_unlock_irqrestore(&sighand->siglock, flags);
}

namespace {

// The mask holds the signals not to take. Returns 0 if nothing else is pending, in which case info
// is left untouched.
int __dequeue_signal_from(sigpending* pending, const sigset_t* mask, siginfo* info) {
    // Synchronous signals (faults) first, then the lowest number.
    int sig = 0;
    u32 w0 = pending->signal.sig[0] & ~mask->sig[0];
    if (w0 & SIG_SYNCHRONOUS_MASK) w0 &= SIG_SYNCHRONOUS_MASK;
    if (w0) {
        // Bit 0 stands for signal 1, hence the added 1. In the loop below, bit 1 of word 1 gives 1
        // * 32 + 1 + 1 = 34.
        sig = __builtin_ctz(w0) + 1;
    } else {
        for (int i = 1; i < _NSIG_WORDS; i++) {
            u32 w = pending->signal.sig[i] & ~mask->sig[i];
            if (w) {
                sig = i * 32 + __builtin_ctz(w) + 1;
                break;
            }
        }
    }
    if (!sig) return 0;
    sigqueue* first = nullptr;
    sigqueue* q;
    bool more = false;
    // Looks for the oldest entry of this number and stops at a second one. If there is a second,
    // the pending bit must stay set, or the remaining entry would never be found again.
    list_for_each_entry(q, &pending->list, list) {
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    if (!more) sigdelset(&pending->signal, sig);
    if (first) {
        list_del_init(&first->list);
        // The record is copied out before the entry is released, as the free may return its memory
        // to the cache.
        memcpy(info, &first->info, sizeof(siginfo));
        __sigqueue_free(first);
    } else {
        // Pending without information: a forced send or a failed allocation.
        memset(info, 0, sizeof(siginfo));
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
    return sig;
}

}  // namespace

// Caller holds the siglock. Takes the first deliverable signal: the task's
// own queue first, then the group's.
int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info) {
    int signr = __dequeue_signal_from(&tsk->pending, mask, info);
    if (!signr) {
        signr = __dequeue_signal_from(&tsk->signal->shared_pending, mask, info);
        // The interval timer's signal is the group's: one sent to this
        // thread alone does not re-arm it.
        if (unlikely(signr == SIGALRM)) it_real_reload(tsk->signal);
    }
    // Taking a signal may have emptied the queues, so the flag is worked out again. This acts on
    // the current task, and it runs even when nothing was found, which clears a flag left over
    // from a signal another thread took.
    recalc_sigpending();
    if (!signr) return 0;
    // A periodic timer's signal re-arms its timer as it is taken; the
    // timer's lock comes before the siglock.
    if (unlikely(info->si_code == SI_TIMER && siginfo_timer_stamp(info))) {
        // Only the lock is dropped here; interrupts stay off as the caller left them. Other tasks
        // can change the queues meanwhile, so a caller must not rely on what it read from them
        // before the call.
        spin_unlock(&tsk->sighand->siglock);
        do_schedule_next_timer(info);
        spin_lock(&tsk->sighand->siglock);
    }
    if (unlikely(sig_kernel_stop(signr))) current->jobctl |= JOBCTL_STOP_DEQUEUED;
    return signr;
}

// Sets an entry aside in advance, so that a later send_sigqueue needs no memory and cannot fail
// for lack of it. It is charged to the current user and must fit the limit, as no override is
// given.
sigqueue* sigqueue_alloc() {
    sigqueue* q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
    if (q) q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_free(sigqueue* q) {
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    spinlock* lock = &current->sighand->siglock;
    unsigned long flags;
    // The flag and the queued state are handled together under the lock. After the flag is gone, a
    // queued entry belongs to the queue and is freed by whoever removes it, so exactly one side
    // frees it.
    spin_lock_irqsave(lock, flags);
    q->flags &= ~SIGQUEUE_PREALLOC;
    // Still queued: it is freed when it is taken or flushed.
    bool queued = !list_empty(&q->list);
    spin_unlock_irqrestore(lock, flags);
    if (!queued) __sigqueue_free(q);
}

// Returns 0 when the signal is queued or counted as an overrun, 1 when it is ignored, and -1 when
// the target has no signal table left.
int send_sigqueue(sigqueue* q, task_struct* t, bool group) {
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    int sig = q->info.si_signo;
    unsigned long flags;
    if (!__lock_task_sighand(t, &flags)) return -1;
    int ret = 1;  // ignored
    if (prepare_signal(sig, t, false)) {
        ret = 0;
        if (!list_empty(&q->list)) {
            // Still queued: the expiry counts as an overrun of that signal.
            BUG_ON(q->info.si_code != SI_TIMER);
            // One entry can sit in only one list, so a further expiry is counted instead of
            // queued. Three expiries before the signal is taken leave one queued signal with an
            // overrun of 2.
            q->info.si_overrun++;
        } else {
            q->info.si_overrun = 0;
            sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
            list_add_tail(&q->list, &pending->list);
            queue_signal_bit(sig, t, pending, group);
        }
    }
    unlock_task_sighand(t, &flags);
    return ret;
}

void exit_signals(task_struct* tsk) {
    // A thread starts to exit only while its group is not being moved
    // between control groups: the move walks its threads unlocked.
    threadgroup_change_begin(tsk);
    // There is nobody to hand signals to, or the whole group is going anyway, so the mark can be
    // set without the siglock and the rest is skipped.
    if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT) || tsk->signal->group_exit_task) {
        tsk->flags |= PF_EXITING;
        threadgroup_change_end(tsk);
        return;
    }
    spin_lock_irq(&tsk->sighand->siglock);
    // Set under the siglock, so a sender choosing a thread in wants_signal either sees the mark
    // and passes this one over, or has finished and its signal is found below.
    tsk->flags |= PF_EXITING;
    // Group signals this thread could still take go to the others.
    sigset_t unblocked;
    sigandnsets(&unblocked, &tsk->signal->shared_pending.signal, &tsk->blocked);
    if (!sigisemptyset(&unblocked)) {
        task_struct* t = tsk;
        while_each_thread(tsk, t) {
            // A thread that already has its flag set will look at the shared queue by itself, and
            // an exiting one cannot help. The others are woken only if something is deliverable to
            // them.
            if (!signal_pending(t) && !(t->flags & PF_EXITING)) recalc_sigpending_and_wake(t);
        }
    }
    // A group stop counted this thread: its leaving may be what completes it.
    bool stopped = (tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk);
    spin_unlock_irq(&tsk->sighand->siglock);
    threadgroup_change_end(tsk);
    // The report waits until the siglock is released, since it takes tasklist_lock and then the
    // siglock of the parent.
    if (stopped) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
        read_unlock(&tasklist_lock);
    }
}
