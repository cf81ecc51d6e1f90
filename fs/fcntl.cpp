// fcntl: duplication, descriptor and status flags, the SIGIO owner; record
// locks and leases are passed to the lock layer.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/init.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/pid.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>
#include <ulvek/slab.h>
#include <ulvek/task_list.h>
#include <ulvek/printk.h>
#include <ulvek/fasync.h>
#include <ulvek/rcupdate.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>

#include "internal.h"

int f_dupfd(unsigned int from, file* f, unsigned flags);

namespace {

int f_setown_ex(file* filp, const f_owner_ex* uowner);
int f_getown_ex(file* filp, f_owner_ex* uowner);

constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME;

int setfl(int fdn, file* f, unsigned long arg) {
    inode* i = file_inode(f);
    // O_APPEND cannot be cleared on an append-only file.
    if (((arg ^ f->f_flags) & O_APPEND) && IS_APPEND(i)) return -EPERM;
    if ((arg & O_NOATIME) && !(f->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(i)) return -EPERM;
    if ((arg & O_DIRECT) && !(f->f_mapping && f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)) return -EINVAL;
    if (f->f_op->check_flags) {
        int error = f->f_op->check_flags(arg);
        if (error) return error;
    }
    if (((arg ^ f->f_flags) & FASYNC) && f->f_op->fasync) {
        int error = f->f_op->fasync(fdn, f, (arg & FASYNC) != 0);
        if (error < 0) return error;
        if (error > 0) error = 0;
    }
    spin_lock(&f->f_lock);
    f->f_flags = (arg & SETFL_MASK) | (f->f_flags & ~SETFL_MASK);
    spin_unlock(&f->f_lock);
    return 0;
}

long do_fcntl(int fdn, unsigned int cmd, unsigned long arg, file* filp) {
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd(arg, filp, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd(arg, filp, O_CLOEXEC);
    case F_GETFD:
        return get_close_on_exec(fdn) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec(fdn, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return filp->f_flags;
    case F_SETFL:
        return setfl(fdn, filp, arg);
    case F_GETOWN:
        // A process group comes back negated: for small group numbers that
        // is in the error range of the system-call return, as it always was.
        return f_getown(filp);
    case F_SETOWN:
        f_setown(filp, arg, 1);
        return 0;
    case F_SETOWN_EX:
        return f_setown_ex(filp, reinterpret_cast<const f_owner_ex*>(arg));
    case F_GETOWN_EX:
        return f_getown_ex(filp, reinterpret_cast<f_owner_ex*>(arg));
    case F_GETSIG:
        return filp->f_owner.signum;
    case F_SETSIG:
        if (arg > 128) return -EINVAL;
        filp->f_owner.signum = arg;
        return 0;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, arg);
    // The open-file-description locks take the 64-bit record: fcntl64 only.
    case F_GETLK:
        return fcntl_getlk(filp, cmd, reinterpret_cast<void*>(arg));
    case F_SETLK:
    case F_SETLKW:
        return fcntl_setlk(fdn, filp, cmd, reinterpret_cast<void*>(arg));
    case F_NOTIFY:
        return fcntl_dirnotify(fdn, filp, arg);
    case F_GETLEASE:
        return fcntl_getlease(filp);
    case F_SETLEASE:
        return fcntl_setlease(fdn, filp, static_cast<long>(arg));
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return shmem_fcntl(filp, cmd, arg);
    default:
        return -EINVAL;
    }
}

// fcntl64: the record-lock commands take the 64-bit record.
long do_fcntl64(int fdn, unsigned int cmd, unsigned long arg, file* filp) {
    switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK:
        return fcntl_getlk64(filp, cmd, reinterpret_cast<void*>(arg));
    case F_SETLK64:
    case F_SETLKW64:
        return fcntl_setlk64(fdn, filp, cmd == F_SETLK64 ? F_SETLK : F_SETLKW, reinterpret_cast<void*>(arg));
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return fcntl_setlk64(fdn, filp, cmd, reinterpret_cast<void*>(arg));
    default:
        return do_fcntl(fdn, cmd, arg, filp);
    }
}

bool check_fcntl_cmd(unsigned cmd) {
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

}  // namespace

extern "C" long sys_fcntl(unsigned int fdn, unsigned int cmd, unsigned long arg) {
    fd f = fdget_raw(fdn);
    if (!f.f) return -EBADF;
    long err = -EBADF;
    // An O_PATH file allows only the descriptor commands.
    if (!(f.f->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd)) err = do_fcntl(fdn, cmd, arg, f.f);
    fdput(f);
    return err;
}

extern "C" long sys_fcntl64(unsigned int fdn, unsigned int cmd, unsigned long arg) {
    fd f = fdget_raw(fdn);
    if (!f.f) return -EBADF;
    long err = -EBADF;
    if (!(f.f->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd)) err = do_fcntl64(fdn, cmd, arg, f.f);
    fdput(f);
    return err;
}

namespace {

// The si_band of each reason, POLL_IN onwards.
constexpr long band_table[] = {
    POLLIN | POLLRDNORM, POLLOUT | POLLWRNORM | POLLWRBAND, POLLIN | POLLRDNORM | POLLMSG,
    POLLERR,             POLLPRI | POLLRDBAND,              POLLHUP | POLLERR,
};

// Whoever set the owner may signal only tasks it could signal itself:
// F_SETOWN must not become a way to kill another user's processes.
bool sigio_perm(task_struct* p, const fown_struct* fown) {
    const cred* c = p->real_cred;
    return fown->euid == GLOBAL_ROOT_UID || fown->euid == c->suid || fown->euid == c->uid ||
           fown->uid == c->suid || fown->uid == c->uid;
}

// A chosen signal that cannot be queued (the queue limit) still tells the
// task something happened: plain SIGIO instead.
void send_sigio_to_task(task_struct* p, const fown_struct* fown, int sig, siginfo* info, bool group) {
    if (!sigio_perm(p, fown)) return;
    auto send = group ? group_send_sig_info : send_sig_info;
    if (send(sig, info, p) < 0 && info != SIGINFO_KERNEL) ignore_result(send(SIGIO, SIGINFO_KERNEL, p));
}

constinit DEFINE_SPINLOCK(fasync_lock);  // guards: changes of every notification list

}  // namespace

namespace {

// Sends the signal to each task of the owner its setter may signal; false
// when no owner is set.
bool signal_owner(fown_struct* fown, int sig, siginfo* pinfo) {
    unsigned long flags;
    spin_lock_irqsave(&fown->lock, flags);
    pid* p = fown->pid;
    if (p) {
        read_lock(&tasklist_lock);
        if (fown->pid_type == PIDTYPE_PGID) {
            task_struct* t;
            do_each_pid_task(p, PIDTYPE_PGID, t) { send_sigio_to_task(t, fown, sig, pinfo, true); }
            while_each_pid_task(p, PIDTYPE_PGID, t);
        } else if (task_struct* t = pid_task(p, PIDTYPE_PID)) {
            // PIDTYPE_MAX: that one thread, not its group.
            send_sigio_to_task(t, fown, sig, pinfo, fown->pid_type != PIDTYPE_MAX);
        }
        read_unlock(&tasklist_lock);
    }
    spin_unlock_irqrestore(&fown->lock, flags);
    return p;
}

}  // namespace

// Signals the file's owner (a process, a process group or one thread): its
// chosen signal with the descriptor and reason, else a plain SIGIO.
void send_sigio(fown_struct* fown, int fd, int reason) {
    int sig = fown->signum;
    siginfo info = {};
    siginfo* pinfo = SIGINFO_KERNEL;
    if (sig) {
        // Only poll-class reasons carry a band.
        BUG_ON((reason >> 16) != (POLL_IN >> 16));
        info.si_signo = sig;
        info.si_code = reason;
        unsigned index = static_cast<unsigned>(reason - POLL_IN);
        info.si_band = index < ARRAY_SIZE(band_table) ? band_table[index] : ~0L;
        info.si_fd = fd;
        pinfo = &info;
    } else {
        sig = SIGIO;
    }
    (void)signal_owner(fown, sig, pinfo);
}

// Urgent data tell the owner whether or not it asked for asynchronous
// notification.
bool send_sigurg(fown_struct* fown) { return signal_owner(fown, SIGURG, SIGINFO_KERNEL); }

void __f_setown(file* filp, pid* p, pid_type type, int force) {
    pid* old = nullptr;
    {
        spin_irqsave_guard guard(&filp->f_owner.lock);
        if (force || !filp->f_owner.pid) {
            old = filp->f_owner.pid;
            filp->f_owner.pid = get_pid(p);
            filp->f_owner.pid_type = type;
            if (p) {
                filp->f_owner.uid = current_uid();
                filp->f_owner.euid = current_euid();
            }
        }
    }
    put_pid(old);
}

// F_SETOWN's argument: a process, or a process group when negative; a
// number that names neither leaves the file without an owner.
void f_setown(file* filp, unsigned long arg, int force) {
    int who = static_cast<int>(arg);
    pid_type type = PIDTYPE_PID;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }
    rcu_read_lock();
    __f_setown(filp, who ? find_vpid(who) : nullptr, type, force);
    rcu_read_unlock();
}

void f_delown(file* filp) { __f_setown(filp, nullptr, PIDTYPE_PID, 1); }

int f_getown(file* filp) {
    spin_irqsave_guard guard(&filp->f_owner.lock);
    int nr = pid_vnr(filp->f_owner.pid);
    return filp->f_owner.pid_type == PIDTYPE_PGID ? -nr : nr;
}

namespace {

int f_setown_ex(file* filp, const f_owner_ex* uowner) {
    f_owner_ex owner;
    if (copy_from_user(&owner, uowner, sizeof(owner))) return -EFAULT;
    pid_type type;
    switch (owner.type) {
    case F_OWNER_TID: type = PIDTYPE_MAX; break;
    case F_OWNER_PID: type = PIDTYPE_PID; break;
    case F_OWNER_PGRP: type = PIDTYPE_PGID; break;
    default: return -EINVAL;
    }
    rcu_read_lock();
    pid* p = find_vpid(owner.pid);
    int ret = 0;
    if (owner.pid && !p)
        ret = -ESRCH;
    else
        __f_setown(filp, p, type, 1);
    rcu_read_unlock();
    return ret;
}

int f_getown_ex(file* filp, f_owner_ex* uowner) {
    f_owner_ex owner;
    {
        spin_irqsave_guard guard(&filp->f_owner.lock);
        owner.pid = pid_vnr(filp->f_owner.pid);
        switch (filp->f_owner.pid_type) {
        case PIDTYPE_MAX: owner.type = F_OWNER_TID; break;
        case PIDTYPE_PID: owner.type = F_OWNER_PID; break;
        case PIDTYPE_PGID: owner.type = F_OWNER_PGRP; break;
        default:
            WARN(1, "fs/fcntl: unknown owner type\n");
            return -EINVAL;
        }
    }
    return copy_to_user(uowner, &owner, sizeof(owner)) ? -EFAULT : 0;
}

}  // namespace

namespace {

kmem_cache* fasync_cache;

int fcntl_init() {
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
    return 0;
}

}  // namespace

device_initcall(fcntl_init);

fasync_struct* fasync_alloc() { return static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

void fasync_free(fasync_struct* entry) {
    if (entry) kmem_cache_free(fasync_cache, entry);
}

namespace {

void fasync_free_rcu(rcu_callback* head) { fasync_free(container_of(head, fasync_struct, fa_rcu)); }

// Lock order: the file's f_lock, fasync_lock, then the entry's fa_lock.
int fasync_remove_entry(file* filp, fasync_struct** fapp) {
    int result = 0;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fasync_struct** fp = fapp; fasync_struct* fa = *fp; fp = &fa->fa_next) {
        if (fa->fa_file != filp) continue;
        {
            // A sender that still reaches the entry sees it unused.
            spin_irqsave_guard guard(&fa->fa_lock);
            fa->fa_file = nullptr;
        }
        *fp = fa->fa_next;
        call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

// Links fresh at the head, or, when the file is listed already, gives its
// entry the new descriptor and returns that entry (fresh stays unused).
fasync_struct* fasync_insert_entry(int fd, file* filp, fasync_struct** fapp, fasync_struct* fresh) {
    fasync_struct* found = nullptr;
    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fasync_struct* fa = *fapp; fa; fa = fa->fa_next) {
        if (fa->fa_file != filp) continue;
        spin_irqsave_guard guard(&fa->fa_lock);
        fa->fa_fd = fd;
        found = fa;
        break;
    }
    if (!found) {
        spin_lock_init(&fresh->fa_lock);
        fresh->magic = FASYNC_MAGIC;
        fresh->fa_file = filp;
        fresh->fa_fd = fd;
        fresh->fa_next = *fapp;
        rcu_assign_pointer(*fapp, fresh);
        filp->f_flags |= FASYNC;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return found;
}

}  // namespace

int fasync_helper(int fd, file* filp, int on, fasync_struct** fapp) {
    if (!on) return fasync_remove_entry(filp, fapp);
    fasync_struct* fresh = fasync_alloc();
    if (!fresh) return -ENOMEM;
    if (fasync_insert_entry(fd, filp, fapp, fresh)) {
        fasync_free(fresh);
        return 0;
    }
    return 1;
}

void kill_fasync(fasync_struct** fapp, int sig, int band) {
    if (!read_once(*fapp)) return;
    rcu_read_guard rcu;
    for (fasync_struct* fa = rcu_dereference(*fapp); fa; fa = rcu_dereference(fa->fa_next)) {
        if (fa->magic != FASYNC_MAGIC) {
            printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        spin_irqsave_guard guard(&fa->fa_lock);
        // SIGURG goes only to owners that chose a signal of their own.
        if (fa->fa_file && !(sig == SIGURG && !fa->fa_file->f_owner.signum))
            send_sigio(&fa->fa_file->f_owner, fa->fa_fd, band);
    }
}
