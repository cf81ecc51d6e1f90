// Setting access and modification times.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/mount.h>
#include <ulvek/syscalls.h>

#include "internal.h"

namespace {

constexpr long UTIME_NOW = (1L << 30) - 1;
constexpr long UTIME_OMIT = (1L << 30) - 2;

bool nsec_valid(long nsec) { return nsec == UTIME_OMIT || nsec == UTIME_NOW || (nsec >= 0 && nsec <= 999999999); }

int utimes_common(const path* p, const timespec* times) {
    inode* i = p->dentry->d_inode;
    int error = mnt_want_write(p->mnt);
    if (error) return error;
    // Both "now": the same as no times at all.
    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) newattrs.ia_valid &= ~ATTR_ATIME;
        else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= ATTR_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) newattrs.ia_valid &= ~ATTR_MTIME;
        else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= ATTR_MTIME_SET;
        }
        // A choice of times (anything but "now" for both, handled as no
        // times above) is the owner's to make.
        newattrs.ia_valid |= ATTR_TIMES_SET;
    } else if (IS_IMMUTABLE(i)) {
        error = -EACCES;
    } else if (!inode_owner_or_capable(i)) {
        error = inode_permission(i, PERM_WRITE);
    }
    if (!error) {
        mutex_lock(&i->i_mutex);
        error = notify_change(p->dentry, &newattrs, nullptr);
        mutex_unlock(&i->i_mutex);
    }
    mnt_drop_write(p->mnt);
    return error;
}

long do_utimes(int dfd, const char* filename, const timespec* times, int flags) {
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;
    if (!filename && dfd != AT_FDCWD) {
        if (flags) return -EINVAL;
        fd f = fdget(dfd);
        if (!f.f) return -EBADF;
        int error = utimes_common(&f.f->f_path, times);
        fdput(f);
        return error;
    }
    return on_user_path(dfd, filename, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW,
                        [&](const path* p) { return utimes_common(p, times); });
}

long do_futimesat(int dfd, const char* filename, const timeval* utimes) {
    if (!utimes) return do_utimes(dfd, filename, nullptr, 0);
    timeval times[2];
    if (copy_from_user(times, utimes, sizeof(times))) return -EFAULT;
    if (times[0].tv_usec < 0 || times[0].tv_usec >= 1000000 || times[1].tv_usec < 0 || times[1].tv_usec >= 1000000)
        return -EINVAL;
    timespec ts[2] = {{times[0].tv_sec, times[0].tv_usec * 1000}, {times[1].tv_sec, times[1].tv_usec * 1000}};
    return do_utimes(dfd, filename, ts, 0);
}

}  // namespace

long sys_utimensat(int dfd, const char* filename, const timespec* utimes, int flags) {
    timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(tstimes, utimes, sizeof(tstimes))) return -EFAULT;
        // Both omitted: nothing to do.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

extern "C" long sys_futimesat(int dfd, const char* filename, const timeval* utimes) {
    return do_futimesat(dfd, filename, utimes);
}

extern "C" long sys_utimes(const char* filename, const timeval* utimes) { return do_futimesat(AT_FDCWD, filename, utimes); }

struct utimbuf {
    s32 actime;
    s32 modtime;
};

extern "C" long sys_utime(const char* filename, const utimbuf* times) {
    if (!times) return do_utimes(AT_FDCWD, filename, nullptr, 0);
    utimbuf tb;
    if (copy_from_user(&tb, times, sizeof(tb))) return -EFAULT;
    timespec ts[2] = {{tb.actime, 0}, {tb.modtime, 0}};
    return do_utimes(AT_FDCWD, filename, ts, 0);
}
