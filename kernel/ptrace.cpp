// Process tracing: the permission rule shared with /proc and the other
// inspection paths, attaching and detaching, the tracee list of a tracer
// and the requests every architecture shares.
#include "signal_internal.h"

#include <asm/regset.h>
#include <asm/uaccess.h>
#include <ulvek/binfmts.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/mutex.h>
#include <ulvek/pid.h>
#include <ulvek/ptrace.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwlock.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>

namespace {

// Without audit logging when asked: both forms test the same bit here.
bool ptrace_has_cap(unsigned) { return capable(CAP_SYS_PTRACE); }

}  // namespace

int __ptrace_may_access(task_struct* task, unsigned mode) {
    if (same_thread_group(task, current)) return 0;
    const cred* c = current_cred();
    bool same_ids;
    {
        rcu_read_guard rcu;
        const cred* tc = task->real_cred;
        same_ids = c->uid == tc->euid && c->uid == tc->suid && c->uid == tc->uid && c->gid == tc->egid &&
                   c->gid == tc->sgid && c->gid == tc->gid;
    }
    if (!same_ids && !ptrace_has_cap(mode)) return -EPERM;
    // A set-id image (or a task without an address space to judge) needs
    // the capability even from a caller with the same ids.
    mm_struct* mm = task->mm;
    if ((!mm || get_dumpable(mm) != SUID_DUMP_USER) && !ptrace_has_cap(mode)) return -EPERM;
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct* task, unsigned mode) {
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

// ---- Attaching, detaching and the tracee list ----

namespace {

constexpr long PTRACE_TRACEME = 0;
constexpr long PTRACE_PEEKTEXT = 1;
constexpr long PTRACE_PEEKDATA = 2;
constexpr long PTRACE_POKETEXT = 4;
constexpr long PTRACE_POKEDATA = 5;
constexpr long PTRACE_CONT = 7;
constexpr long PTRACE_KILL = 8;
constexpr long PTRACE_SINGLESTEP = 9;
constexpr long PTRACE_ATTACH = 16;
constexpr long PTRACE_DETACH = 17;
constexpr long PTRACE_OLDSETOPTIONS = 21;
constexpr long PTRACE_SYSCALL = 24;
constexpr long PTRACE_SETOPTIONS = 0x4200;
constexpr long PTRACE_GETEVENTMSG = 0x4201;
constexpr long PTRACE_GETSIGINFO = 0x4202;
constexpr long PTRACE_SETSIGINFO = 0x4203;
constexpr long PTRACE_SEIZE = 0x4206;
constexpr long PTRACE_INTERRUPT = 0x4207;
constexpr long PTRACE_LISTEN = 0x4208;
constexpr long PTRACE_GETREGSET = 0x4204;
constexpr long PTRACE_SETREGSET = 0x4205;
constexpr long PTRACE_PEEKSIGINFO = 0x4209;
constexpr u32 PTRACE_PEEKSIGINFO_SHARED = 1;
constexpr long PTRACE_GETSIGMASK = 0x420A;
constexpr long PTRACE_SETSIGMASK = 0x420B;
constexpr int PTRACE_EVENT_STOP = 128;

bool task_is_traced(const task_struct* t) { return t->state & __TASK_TRACED; }
bool task_is_stopped(const task_struct* t) { return t->state & __TASK_STOPPED; }

void ptrace_signal_wake_up(task_struct* t, bool resume) { signal_wake_up_state(t, resume ? __TASK_TRACED : 0); }

int ptrace_traceme() {
    int ret = -EPERM;
    write_lock_irq(&tasklist_lock);
    if (!current->ptrace) {
        ret = cap_ptrace_traceme(current->real_parent);
        // A parent on its way out traces nobody: success without tracing.
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PT_PTRACED;
            __ptrace_link(current, current->real_parent);
        }
    }
    write_unlock_irq(&tasklist_lock);
    return ret;
}

int ptrace_attach(task_struct* task, long request, unsigned long addr, unsigned long flags) {
    bool seize = request == PTRACE_SEIZE;
    if (seize) {
        if (addr != 0 || (flags & ~static_cast<unsigned long>(PTRACE_O_MASK))) return -EIO;
        flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
    } else {
        flags = PT_PTRACED;
    }
    if (task->flags & PF_KTHREAD) return -EPERM;
    if (same_thread_group(task, current)) return -EPERM;
    // Against exec computing new credentials for the target meanwhile.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
    task_lock(task);
    int ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
    task_unlock(task);
    if (!ret) {
        write_lock_irq(&tasklist_lock);
        if (task->exit_state || task->ptrace) {
            ret = -EPERM;
        } else {
            if (capable(CAP_SYS_PTRACE)) flags |= PT_PTRACE_CAP;
            task->ptrace = static_cast<u32>(flags);
            __ptrace_link(task, current);
            if (!seize) ignore_result(send_sig_info(SIGSTOP, SIGINFO_FORCED, task));
            spin_lock(&task->sighand->siglock);
            // A stopped target moves to the traced state; the attach
            // returns once it got there.
            if (task_is_stopped(task) && !__fatal_signal_pending(task)) {
                task->jobctl |= JOBCTL_TRAP_STOP | JOBCTL_TRAPPING;
                signal_wake_up_state(task, __TASK_STOPPED);
            }
            spin_unlock(&task->sighand->siglock);
        }
        write_unlock_irq(&tasklist_lock);
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    if (!ret) {
        while (read_once(task->jobctl) & JOBCTL_TRAPPING) schedule_timeout_uninterruptible(1);
    }
    return ret;
}

// Holds a traced, stopped tracee in the bare traced state (no wake-up by
// fatal signals) for the length of one request.
bool ptrace_freeze_traced(task_struct* task) {
    if (task->jobctl & JOBCTL_LISTENING) return false;
    bool ret = false;
    spin_lock(&task->sighand->siglock);
    if (task_is_traced(task) && !__fatal_signal_pending(task)) {
        // Only this tracer freezes it, one request at a time.
        if (task->state == __TASK_TRACED) warn_slowpath_null("kernel/ptrace", 185);
        task->state = __TASK_TRACED;
        ret = true;
    }
    spin_unlock(&task->sighand->siglock);
    return ret;
}

void ptrace_unfreeze_traced(task_struct* task) {
    if (task->state != __TASK_TRACED) return;
    spin_lock_irq(&task->sighand->siglock);
    if (task->state == __TASK_TRACED) {
        if (!task->ptrace || task->parent != current) warn_slowpath_null("kernel/ptrace", 145);
        // A kill that arrived meanwhile must not be held off.
        if (__fatal_signal_pending(task)) wake_up_state(task, __TASK_TRACED);
        else task->state = TASK_TRACED;
    }
    spin_unlock_irq(&task->sighand->siglock);
}

int ptrace_check_attach(task_struct* child, bool ignore_state) {
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    if (child->ptrace && child->parent == current) {
        if (ignore_state || ptrace_freeze_traced(child)) ret = 0;
    }
    read_unlock(&tasklist_lock);
    if (!ret && !ignore_state && !wait_task_inactive(child, __TASK_TRACED)) {
        if (child->state == __TASK_TRACED) warn_slowpath_null("kernel/ptrace", 202);
        ret = -ESRCH;
    }
    return ret;
}

bool ignoring_children(sighand_struct* sigh) {
    spin_lock(&sigh->siglock);
    bool ret = sigh->action[SIGCHLD - 1].sa_handler == SIG_IGN || (sigh->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT);
    spin_unlock(&sigh->siglock);
    return ret;
}

// True when p is now dead and the caller must release it.
bool __ptrace_detach(task_struct* tracer, task_struct* p) {
    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE) return false;
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        if (!same_thread_group(p->real_parent, tracer)) {
            dead = do_notify_parent(p, p->exit_signal);
        } else if (ignoring_children(tracer->sighand)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead) p->exit_state = EXIT_DEAD;
    return dead;
}

int ptrace_detach(task_struct* child, unsigned long data) {
    if (!valid_signal(data)) return -EIO;
    ptrace_disable(child);
    clear_tsk_thread_flag(child, TF_SYSCALL_TRACE);
    bool dead = false;
    write_lock_irq(&tasklist_lock);
    if (child->ptrace) {
        child->exit_code = static_cast<int>(data);
        dead = __ptrace_detach(current, child);
    }
    write_unlock_irq(&tasklist_lock);
    if (dead) release_task(child);
    return 0;
}

int ptrace_resume(task_struct* child, long request, unsigned long data) {
    if (!valid_signal(data)) return -EIO;
    if (request == PTRACE_SYSCALL) set_tsk_thread_flag(child, TF_SYSCALL_TRACE);
    else clear_tsk_thread_flag(child, TF_SYSCALL_TRACE);
    // This processor has no single-step support.
    if (request == PTRACE_SINGLESTEP) return -EIO;
    child->exit_code = static_cast<int>(data);
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

int ptrace_setoptions(task_struct* child, unsigned long data) {
    if (data & ~static_cast<unsigned long>(PTRACE_O_MASK)) return -EINVAL;
    constexpr u32 option_field = PTRACE_O_MASK << PT_OPT_FLAG_SHIFT;
    child->ptrace = (child->ptrace & ~option_field) | static_cast<u32>(data << PT_OPT_FLAG_SHIFT);
    return 0;
}

enum class siginfo_copy { get, set };

// The current trap's signal information, read or replaced under the
// siglock.
int ptrace_siginfo(task_struct* child, siginfo* info, siginfo_copy dir) {
    unsigned long flags;
    if (!__lock_task_sighand(child, &flags)) return -ESRCH;
    int error = -EINVAL;
    if (child->last_siginfo) {
        if (dir == siginfo_copy::get) *info = *child->last_siginfo;
        else *child->last_siginfo = *info;
        error = 0;
    }
    unlock_task_sighand(child, &flags);
    return error;
}

int ptrace_interrupt(task_struct* child) {
    unsigned long flags;
    if (!(child->ptrace & PT_SEIZED) || !__lock_task_sighand(child, &flags)) return -EIO;
    // A task being killed or exiting takes no new trap.
    if (!(child->flags & PF_EXITING) && !__fatal_signal_pending(child)) {
        child->jobctl |= JOBCTL_TRAP_STOP;
        ptrace_signal_wake_up(child, child->jobctl & JOBCTL_LISTENING);
    }
    unlock_task_sighand(child, &flags);
    return 0;
}

int ptrace_listen(task_struct* child) {
    unsigned long flags;
    if (!(child->ptrace & PT_SEIZED) || !__lock_task_sighand(child, &flags)) return -EIO;
    int ret = -EIO;
    const siginfo* si = child->last_siginfo;
    if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
        child->jobctl |= JOBCTL_LISTENING;
        if (child->jobctl & JOBCTL_TRAP_NOTIFY) ptrace_signal_wake_up(child, true);
        ret = 0;
    }
    unlock_task_sighand(child, &flags);
    return ret;
}

// A register set through the user's {base, length} record: the set whose
// note type is `type`, as much of it as the length holds.
int ptrace_regset(task_struct* child, long request, unsigned long type, void* datap) {
    struct {
        u32 base, len;
    } kiov;
    static_assert(sizeof(kiov) == 8);
    if (copy_from_user(&kiov, datap, sizeof(kiov))) return -EFAULT;
    const user_regset_view* view = task_user_regset_view(child);
    const user_regset* rs = nullptr;
    for (unsigned i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type) rs = &view->regsets[i];
    if (!rs || kiov.len % rs->size) return -EINVAL;
    u32 full = rs->n * rs->size;
    if (kiov.len > full) kiov.len = full;
    const bool write = request == PTRACE_SETREGSET;
    if (write ? !rs->set : !rs->get) return -EOPNOTSUPP;
    void* user = reinterpret_cast<void*>(static_cast<unsigned long>(kiov.base));
    if (!access_ok(user, kiov.len)) return -EFAULT;
    void* kbuf = kmalloc(full, GFP_KERNEL);
    if (!kbuf) return -ENOMEM;
    int ret;
    if (write)
        ret = copy_from_user(kbuf, user, kiov.len) ? -EFAULT : rs->set(child, 0, kiov.len, kbuf);
    else if (!(ret = rs->get(child, 0, kiov.len, kbuf)) && copy_to_user(user, kbuf, kiov.len))
        ret = -EFAULT;
    kfree(kbuf);
    if (!ret) ret = put_user(kiov.len, &static_cast<u32*>(datap)[1]);
    return ret;
}

// Copies queued signal information of the tracee without taking it: count
// records from position `off` of its private (or shared) queue.
int ptrace_peek_siginfo(task_struct* child, void* argp, void* datap) {
    struct {
        u64 off;
        u32 flags;
        s32 nr;
    } arg;
    static_assert(sizeof(arg) == 16);
    if (copy_from_user(&arg, argp, sizeof(arg))) return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED) return -EINVAL;
    if (arg.nr < 0) return -EINVAL;
    sigpending* pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
    auto* out = static_cast<siginfo*>(datap);
    int i, ret = 0;
    for (i = 0; i < arg.nr;) {
        siginfo info;
        u32 want = static_cast<u32>(arg.off) + static_cast<u32>(i);
        bool found = false;
        spin_lock_irq(&child->sighand->siglock);
        u32 n = 0;
        sigqueue* q;
        list_for_each_entry(q, &pending->list, list) {
            if (n++ == want) {
                info = q->info;
                found = true;
                break;
            }
        }
        spin_unlock_irq(&child->sighand->siglock);
        if (!found) break;
        ret = copy_siginfo_to_user(out, &info);
        // The whole code, not the 16 bits the signal frame shows.
        if (!ret) ret = put_user(info.si_code, &out->si_code);
        if (ret) break;
        out++;
        i++;
        if (signal_pending(current)) break;
        cond_resched();
    }
    return i > 0 ? i : ret;
}

}  // namespace

void __ptrace_link(task_struct* child, task_struct* new_parent) {
    list_add(&child->ptrace_entry, &new_parent->ptraced);
    child->parent = new_parent;
}

void __ptrace_unlink(task_struct* child) {
    BUG_ON(!child->ptrace);
    child->ptrace = 0;
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    spin_lock(&child->sighand->siglock);
    task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
    child->jobctl &= ~(JOBCTL_TRAPPING | JOBCTL_LISTENING);
    // A stop of the group under way or done: the untraced task joins it.
    if (!(child->flags & PF_EXITING) &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK)) child->jobctl |= SIGSTOP;
    }
    if ((child->jobctl & JOBCTL_STOP_PENDING) || task_is_traced(child)) ptrace_signal_wake_up(child, true);
    spin_unlock(&child->sighand->siglock);
}

void exit_ptrace(task_struct* tracer, list_link* dead) {
    task_struct* p;
    task_struct* n;
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (unlikely(p->ptrace & PT_EXITKILL)) ignore_result(send_sig_info(SIGKILL, SIGINFO_FORCED, p));
        if (__ptrace_detach(tracer, p)) list_add(&p->ptrace_entry, dead);
    }
}

int generic_ptrace_peekdata(task_struct* tsk, unsigned long addr, unsigned long data) {
    u32 word;
    if (access_process_vm(tsk, addr, &word, sizeof(word), 0) != sizeof(word)) return -EIO;
    return put_user(word, reinterpret_cast<u32*>(data));
}

int generic_ptrace_pokedata(task_struct* tsk, unsigned long addr, unsigned long data) {
    u32 word = static_cast<u32>(data);
    return access_process_vm(tsk, addr, &word, sizeof(word), 1) == sizeof(word) ? 0 : -EIO;
}

int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data) {
    void* datap = reinterpret_cast<void*>(data);
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(static_cast<u32>(child->ptrace_message), static_cast<u32*>(datap));
    case PTRACE_GETSIGINFO: {
        siginfo info;
        int ret = ptrace_siginfo(child, &info, siginfo_copy::get);
        return ret ? ret : copy_siginfo_to_user(static_cast<siginfo*>(datap), &info);
    }
    case PTRACE_SETSIGINFO: {
        siginfo info;
        if (copy_from_user(&info, datap, sizeof(info))) return -EFAULT;
        return ptrace_siginfo(child, &info, siginfo_copy::set);
    }
    case PTRACE_GETSIGMASK:
        if (addr != sizeof(sigset_t)) return -EINVAL;
        return copy_to_user(datap, &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t)) return -EINVAL;
        sigset_t mask;
        if (copy_from_user(&mask, datap, sizeof(mask))) return -EFAULT;
        sigdelset(&mask, SIGKILL);
        sigdelset(&mask, SIGSTOP);
        spin_lock_irq(&child->sighand->siglock);
        child->blocked = mask;
        spin_unlock_irq(&child->sighand->siglock);
        return 0;
    }
    case PTRACE_INTERRUPT:
        return ptrace_interrupt(child);
    case PTRACE_LISTEN:
        return ptrace_listen(child);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
        return ptrace_regset(child, request, addr, datap);
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, reinterpret_cast<void*>(addr), datap);
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        if (child->exit_state) return 0;
        return ptrace_resume(child, request, SIGKILL);
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data) {
    if (request == PTRACE_TRACEME) return ptrace_traceme();
    task_struct* child;
    {
        rcu_read_guard rcu;
        child = find_task_by_vpid(static_cast<int>(pid));
        if (child) get_task_struct(child);
    }
    if (!child) return -ESRCH;
    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            if (ret || request != PTRACE_DETACH) ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

bool ptrace_event_enabled(task_struct* task, int event) {
    return (task->ptrace & PT_PTRACED) && (task->ptrace & pt_event_flag(event));
}

void ptrace_event(int event, unsigned long message) {
    if (unlikely(ptrace_event_enabled(current, event))) {
        current->ptrace_message = message;
        ptrace_notify((event << 8) | SIGTRAP);
    } else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
        ignore_result(send_sig(SIGTRAP, current, 0));
    }
}

void ptrace_init_task(task_struct* child) {
    child->ptrace = current->ptrace;
    __ptrace_link(child, current->parent);
    // A seized tracee starts in a trap stop, an attached one with SIGSTOP.
    if (child->ptrace & PT_SEIZED)
        child->jobctl |= JOBCTL_TRAP_STOP;
    else
        sigaddset(&child->pending.signal, SIGSTOP);
    set_tsk_thread_flag(child, TF_SIGNAL_PENDING);
}
