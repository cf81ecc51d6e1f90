// fcntl: duplication, descriptor and status flags, the SIGIO owner; record
// locks and leases are passed to the lock layer.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/filelock.h>
#include <ulvek/fsnotify.h>
#include <ulvek/pid.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/shmem_fs.h>

#include "internal.h"

int f_dupfd(unsigned int from, file* f, unsigned flags);

namespace {

constexpr u32 SETFL_MASK = O_APPEND | O_NONBLOCK | O_NDELAY | O_DIRECT | O_NOATIME;

int setfl(int fdn, file* f, unsigned long arg) {
    inode* i = file_inode(f);
    // O_APPEND cannot be cleared on an append-only file.
    if (((arg ^ f->f_flags) & O_APPEND) && IS_APPEND(i)) return -EPERM;
    if ((arg & O_NOATIME) && !(f->f_flags & O_NOATIME))
        if (current_fsuid() != i->i_uid && !capable_wrt_inode(i)) return -EPERM;
    if ((arg & O_DIRECT) && !(f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)) return -EINVAL;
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
        return filp->f_owner.pid;
    case F_SETOWN:
        filp->f_owner.pid = static_cast<int>(arg);
        filp->f_owner.uid = filp->f_owner.euid = current_fsuid();
        return 0;
    case F_GETSIG:
        return filp->f_owner.signum;
    case F_SETSIG:
        if (arg > 128) return -EINVAL;
        filp->f_owner.signum = arg;
        return 0;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        return pipe_fcntl(filp, cmd, arg);
    case F_GETLK:
    case F_OFD_GETLK:
        return fcntl_getlk(filp, cmd, reinterpret_cast<void*>(arg));
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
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

// Signals the file's owner (a process, or a process group when negative):
// its chosen signal with the descriptor and reason, else a plain SIGIO.
void send_sigio(fown_struct* fown, int fd, int reason) {
    int owner = fown->pid;
    if (!owner) return;
    int sig = fown->signum;
    siginfo info = {};
    siginfo* pinfo = SIGINFO_KERNEL;
    if (sig) {
        info.si_signo = sig;
        info.si_code = reason;
        info.si_band = POLLIN | POLLRDNORM | POLLMSG;
        info.si_fd = fd;
        pinfo = &info;
    } else {
        sig = SIGIO;
    }
    rcu_read_lock();
    if (owner > 0) {
        if (pid* p = find_vpid(owner)) ignore_result(kill_pid_info(sig, pinfo, p));
    } else if (pid* p = find_vpid(-owner)) {
        ignore_result(__kill_pgrp_info(sig, pinfo, p));
    }
    rcu_read_unlock();
}
