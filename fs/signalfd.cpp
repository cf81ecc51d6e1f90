// signalfd: a signal mask behind a descriptor; reads dequeue the reader's
// pending signals in the mask, one 128-byte record each.
#include <asm/uaccess.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/signalfd.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

struct signalfd_state {
    sigset_t sigmask;  // the complement: signals this file does not take
};

int signalfd_release(inode*, file* f) {
    kfree(f->private_data);
    return 0;
}

bool has_accepted(const sigpending* p, const sigset_t* excluded) {
    for (int i = 0; i < _NSIG_WORDS; i++)
        if (p->signal.sig[i] & ~excluded->sig[i]) return true;
    return false;
}

unsigned int signalfd_poll(file* f, poll_wait_table* wait) {
    auto* ctx = static_cast<signalfd_state*>(f->private_data);
    // Joining the queue comes before the test, so a signal that arrives in between still wakes the
    // poller. The queue and both pending sets, the thread's own and the shared one, are those of
    // the polling task, not of the descriptor's creator.
    poll_wait(f, &current->sighand->signalfd_wqh, wait);
    spin_lock_irq(&current->sighand->siglock);
    unsigned events = 0;
    if (has_accepted(&current->pending, &ctx->sigmask) || has_accepted(&current->signal->shared_pending, &ctx->sigmask))
        events |= POLLIN;
    spin_unlock_irq(&current->sighand->siglock);
    return events;
}

// Sign-extends a 32-bit word into a 64-bit record field.
u64 sext(u32 v) { return static_cast<u64>(static_cast<s64>(static_cast<s32>(v))); }

// The record for one dequeued signal; which fields are filled depends on
// the kind in the code's upper half.
int signalfd_copyinfo(signalfd_siginfo* uinfo, const siginfo* kinfo) {
    signalfd_siginfo r;
    // Each kind fills few fields but the whole record goes to user space; the rest must read as 0,
    // not as old stack contents.
    memset(&r, 0, sizeof(r));
    r.ssi_signo = kinfo->si_signo;
    r.ssi_errno = kinfo->si_errno;
    r.ssi_code = static_cast<s16>(kinfo->si_code);
    switch (kinfo->si_code & static_cast<int>(0xffff0000)) {
    case __SI_KILL:
        r.ssi_pid = kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        break;
    case __SI_TIMER:
        r.ssi_tid = kinfo->si_tid;
        r.ssi_overrun = kinfo->si_overrun;
        // The word 0xfffffffe becomes 0xfffffffffffffffe in the wide field, while ssi_int takes it
        // as it is.
        r.ssi_ptr = sext(kinfo->si_value);
        r.ssi_int = kinfo->si_value;
        break;
    case __SI_POLL:
        r.ssi_band = kinfo->si_band;
        r.ssi_fd = kinfo->si_fd;
        break;
    case __SI_FAULT:
        r.ssi_addr = sext(kinfo->si_addr);
        if (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == BUS_MCEERR_AO)
            r.ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
        break;
    case __SI_CHLD:
        r.ssi_pid = kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        r.ssi_status = kinfo->si_status;
        r.ssi_utime = sext(kinfo->si_utime);
        r.ssi_stime = sext(kinfo->si_stime);
        break;
    default:  // real-time queued, message queue and anything else
        r.ssi_pid = kinfo->si_pid;
        r.ssi_uid = kinfo->si_uid;
        r.ssi_ptr = sext(kinfo->si_status);
        r.ssi_int = kinfo->si_status;
        break;
    }
    return copy_to_user(uinfo, &r, sizeof(r)) ? -EFAULT : static_cast<int>(sizeof(r));
}

ssize_t signalfd_dequeue(signalfd_state* ctx, siginfo* info, bool nonblock) {
    spin_lock_irq(&current->sighand->siglock);
    ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret != 0) {
        spin_unlock_irq(&current->sighand->siglock);
        return ret;
    }
    if (nonblock) {
        spin_unlock_irq(&current->sighand->siglock);
        return -EAGAIN;
    }
    DEFINE_WAIT_FUNC(wait, default_wake_function);
    add_wait_queue(&current->sighand->signalfd_wqh, &wait);
    for (;;) {
        // The state is set before the pending signals are checked again, so a wake-up between the
        // check and schedule makes the task runnable instead of being lost. siglock is dropped
        // just for the sleep.
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(current, &ctx->sigmask, info);
        if (ret != 0) break;
        // Signals this file accepts were tried just above, so what interrupts the wait here is
        // something else the task has to handle first.
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&current->sighand->siglock);
        schedule();
        spin_lock_irq(&current->sighand->siglock);
    }
    spin_unlock_irq(&current->sighand->siglock);
    remove_wait_queue(&current->sighand->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

ssize_t signalfd_read(file* f, char* buf, size_t count, loff_t*) {
    auto* ctx = static_cast<signalfd_state*>(f->private_data);
    auto* rec = reinterpret_cast<signalfd_siginfo*>(buf);
    // Counts whole records: a buffer of 300 bytes takes two, one of 127 gives -EINVAL.
    count /= sizeof(signalfd_siginfo);
    if (!count) return -EINVAL;
    bool nonblock = f->f_flags & O_NONBLOCK;
    ssize_t total = 0;
    ssize_t ret;
    do {
        siginfo info;
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (ret <= 0) break;
        ret = signalfd_copyinfo(rec, &info);
        if (ret < 0) break;
        rec++;
        total += ret;
        nonblock = true;  // only the first record may wait
    } while (--count);
    // An error or an empty queue after the first record is hidden behind the byte count of the
    // records delivered.
    return total ? total : ret;
}

void signalfd_show_fdinfo(seq_file* m, file* f) {
    auto* ctx = static_cast<signalfd_state*>(f->private_data);
    seq_printf(m, "sigmask:\t");
    // Highest word first, inverted back to the accepted set: a file for signal 2 alone ends in
    // 00000002.
    for (int i = _NSIG_WORDS - 1; i >= 0; i--) seq_printf(m, "%08x", ~ctx->sigmask.sig[i]);
    seq_printf(m, "\n");
}

const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_cleanup(sighand_struct* sighand) {
    waitqueue_head* wqh = &sighand->signalfd_wqh;
    if (!waitqueue_active(wqh)) return;
    // The limit of 0 wakes every waiter, exclusive or not. POLLFREE tells pollers still hooked to
    // the queue to let go of it before the memory that holds it is freed.
    __wake_up(wqh, TASK_NORMAL, 0, reinterpret_cast<void*>(static_cast<unsigned long>(POLLHUP | POLLFREE)));
}

extern "C" long sys_signalfd4(int ufd, const sigset_t* user_mask, size_t sizemask, int flags) {
    if (flags & ~(SFD_CLOEXEC | SFD_NONBLOCK)) return -EINVAL;
    if (sizemask != sizeof(sigset_t)) return -EINVAL;
    sigset_t sigmask;
    if (copy_from_user(&sigmask, user_mask, sizeof(sigmask))) return -EINVAL;
    // These two are removed before the inversion, so their bits end up set in the stored
    // complement and the file cannot take them. After the inversion the same calls would accept
    // them.
    sigdelset(&sigmask, SIGKILL);
    sigdelset(&sigmask, SIGSTOP);
    for (int i = 0; i < _NSIG_WORDS; i++) sigmask.sig[i] = ~sigmask.sig[i];
    if (ufd == -1) {
        auto* ctx = static_cast<signalfd_state*>(kmalloc(sizeof(signalfd_state), GFP_KERNEL));
        if (!ctx) return -ENOMEM;
        ctx->sigmask = sigmask;
        int fdn = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        // Without a descriptor nothing else owns ctx; once there is one, signalfd_release frees
        // it.
        if (fdn < 0) kfree(ctx);
        return fdn;
    }
    fd f = fdget(ufd);
    if (!f.f) return -EBADF;
    // The operations table identifies a signalfd. Without this test, private_data of some other
    // file would be used as a signalfd_state.
    if (f.f->f_op != &signalfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    auto* ctx = static_cast<signalfd_state*>(f.f->private_data);
    // Replaces the mask in place; flags were checked but are not applied to an existing file. The
    // lock keeps this process's own dequeue or poll from seeing half a mask, and the wake-up makes
    // sleepers look again, since a pending signal may now match.
    spin_lock_irq(&current->sighand->siglock);
    ctx->sigmask = sigmask;
    spin_unlock_irq(&current->sighand->siglock);
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

extern "C" long sys_signalfd(int ufd, const sigset_t* user_mask, size_t sizemask) {
    return sys_signalfd4(ufd, user_mask, sizemask, 0);
}
