// Opening and closing files, and the calls that change a file's size,
// mode, owner, or the caller's directories.
#include <asm/uaccess.h>
#include <ulvek/fsnotify.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mount.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/security.h>
#include <ulvek/pagemap.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>

#include "internal.h"

// Opens and closes files and carries out the calls that change size, space, mode, owner and the
// caller's directories. An open turns its flags into an open_flags with build_open_flags; the file
// record becomes usable in do_dentry_open, which takes the path, write access and mount hold and
// undoes them on failure. The inode's i_writecount is shared: above zero it counts writers, below
// zero those who forbid writing, so 0 to 1 succeeds here but -1 gives -ETXTBSY. Size, mode and
// owner changes end in notify_change under i_mutex, with the mount held for writing.
int get_write_access(inode* i) {
    for (;;) {
        int v = atomic_read(&i->i_writecount);
        if (v < 0) return -ETXTBSY;
        if (atomic_cmpxchg(&i->i_writecount, v, v + 1) == v) return 0;
    }
}

void put_write_access(inode* i) { atomic_dec(&i->i_writecount); }

// The mirror of get_write_access: from 0 the count goes to -1, a second caller makes it -2, and a
// writer's presence refuses it. The compare-and-swap retries when the count moved in between. A
// success needs one allow_write_access later.
int deny_write_access(file* f) {
    inode* i = file_inode(f);
    for (;;) {
        int v = atomic_read(&i->i_writecount);
        if (v > 0) return -ETXTBSY;
        if (atomic_cmpxchg(&i->i_writecount, v, v - 1) == v) return 0;
    }
}

void allow_write_access(file* f) {
    if (f) atomic_inc(&file_inode(f)->i_writecount);
}

int build_open_flags(int flags, u16 mode, open_flags* op) {
    int lookup_flags = 0;
    int acc_mode;
    static constexpr int acc_table[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE};
    op->mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode & S_IALLUGO) | S_IFREG : 0;
    // O_CLOEXEC belongs to the descriptor, and do_sys_open takes it from its own copy of the
    // flags. FMODE_NONOTIFY must not come in this way, because do_dentry_open copies that bit into
    // f_mode; dentry_open, which skips this function, can still pass it.
    flags &= ~(O_CLOEXEC | FMODE_NONOTIFY);
    if (flags & __O_SYNC) flags |= O_DSYNC;
    if (flags & __O_TMPFILE) {
        // O_TMPFILE is more than one bit, and all of them must be there. A temporary file that
        // could not be written is refused just below.
        if ((flags & O_TMPFILE) != O_TMPFILE || (flags & O_CREAT)) return -EINVAL;
        acc_mode = PERM_OPEN | acc_table[flags & O_ACCMODE];
        if (!(acc_mode & PERM_WRITE)) return -EINVAL;
    } else if (flags & O_PATH) {
        // Dropping the other flags here also switches off the O_TRUNC, O_APPEND and O_CREAT steps
        // below, and no access to the file itself is asked for.
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    } else {
        acc_mode = PERM_OPEN | acc_table[flags & O_ACCMODE];
    }
    op->open_flag = flags;
    // Truncating changes the file, so O_RDONLY | O_TRUNC still needs write permission.
    if (flags & O_TRUNC) acc_mode |= PERM_WRITE;
    if (flags & O_APPEND) acc_mode |= PERM_APPEND;
    op->acc_mode = acc_mode;
    op->intent = (flags & O_PATH) ? 0 : WALK_OPEN;
    if (flags & O_CREAT) {
        op->intent |= WALK_CREATE;
        if (flags & O_EXCL) op->intent |= WALK_EXCL;
    }
    if (flags & O_DIRECTORY) lookup_flags |= WALK_DIRECTORY;
    if (!(flags & O_NOFOLLOW)) lookup_flags |= WALK_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

namespace {

// Makes a file record usable for the path already stored in it. On success the record owns a path
// reference and, when opened for writing on anything but a special file, write access to inode and
// mount. On failure these are given back and f_path is empty, so the caller has only the record to
// free.
int do_dentry_open(file* f, int (*open)(inode*, file*)) {
    static const file_operations empty = {};
    // Adding 1 turns the access mode into read and write bits: 0 becomes 1 (read), 1 becomes 2
    // (write), 2 becomes 3 (both), and 3 wraps to 0, neither.
    f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FMODE_NONOTIFY) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    path_get(&f->f_path);
    inode* i = f->f_path.dentry->d_inode;
    f->f_inode = i;
    f->f_mapping = i->i_mapping;
    f->f_wb_err = i->i_mapping->wb_err_seq;  // errors from now on are this file's to see
    int error;
    // Such a file only names a place: it gets no write access, no lease break and an empty
    // operations table, and filp_close skips the dnotify and lock steps for it.
    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FMODE_PATH;
        f->f_op = &empty;
        return 0;
    }
    if ((f->f_mode & FMODE_WRITE) && !special_file(i->i_mode)) {
        error = get_write_access(i);
        if (error) goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (error) {
            put_write_access(i);
            goto cleanup_file;
        }
        // Remembers that both holds were taken, so the cleanup gives them back only then.
        f->f_mode |= FMODE_WRITER;
    }
    if (S_ISREG(i->i_mode)) f->f_mode |= FMODE_ATOMIC_POS;
    f->f_op = i->i_fop;
    if (!f->f_op) {
        pr_warn("fs/open: no file operations for inode %lu\n", i->i_ino);
        error = -ENODEV;
        goto cleanup_all;
    }
    // The operations' module stays loaded while the file is open.
    f->f_op = fops_get(f->f_op);
    if (!f->f_op) {
        error = -ENODEV;
        goto cleanup_all;
    }
    // Leases are broken once the open holds its write access, so that no
    // new read lease is granted while the holder lets the old one go, and
    // an open refused for other reasons breaks nothing.
    error = break_lease(i, f->f_flags);
    if (error) goto cleanup_all;
    if (!open) open = f->f_op->open;
    if (open) {
        error = open(i, f);
        if (error) goto cleanup_all;
    }
    file_set_can_rw(f);
    // An open may replace the mapping (block devices).
    f->f_wb_err = f->f_mapping->wb_err_seq;
    file_ra_state_init(&f->f_ra, f->f_mapping);
    // These matter only while opening; what stays in f_flags describes the open file.
    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    return 0;
// A failure before FMODE_WRITER is set goes to cleanup_file instead. The mount hold must be
// dropped here, while f_path still names the mount and its reference is held.
cleanup_all:
    fops_put(f->f_op);
    f->f_op = nullptr;
    if (f->f_mode & FMODE_WRITER) {
        put_write_access(i);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path = {};
    f->f_inode = nullptr;
    return error;
}

}  // namespace

int vfs_open(const path* p, file* f) {
    // Copied without a reference; do_dentry_open takes one, so the caller keeps its own.
    f->f_path = *p;
    return do_dentry_open(f, nullptr);
}

// For a file system's atomic_open: opens the record on d (the caller set
// the mount); the word says it is open from then on.
int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened) {
    BUG_ON(*opened & FILE_OPENED);
    f->f_path.dentry = d;
    int error = do_dentry_open(f, open);
    if (!error) *opened |= FILE_OPENED;
    return error;
}

// For an atomic_open that found the name but left the opening to the
// caller: d (a reference handed over, or null for the caller's own dentry)
// is what the open goes on with.
int finish_no_open(file* f, dentry* d) {
    f->f_path.dentry = d;
    // Neither 0 nor a negative error, so it cannot be taken for an opened file or a failure.
    return 1;
}

int open_check_o_direct(file* f) {
    // Only a mapping that can move data past the page cache takes O_DIRECT.
    if ((f->f_flags & O_DIRECT) && !(f->f_mapping->a_ops && f->f_mapping->a_ops->direct_IO)) return -EINVAL;
    return 0;
}

file* dentry_open(const path* p, int flags) {
    BUG_ON(!p->mnt);
    file* f = get_empty_filp();
    if (IS_ERR(f)) return f;
    f->f_flags = flags;
    int error = vfs_open(p, f);
    if (error) {
        // vfs_open left nothing in the record, so it is just freed. Further down the file is fully
        // open and needs fput to undo that.
        file_free(f);
        return static_cast<file*>(ERR_PTR(error));
    }
    error = open_check_o_direct(f);
    if (error) {
        fput(f);
        return static_cast<file*>(ERR_PTR(error));
    }
    return f;
}

file* filp_open(const char* filename, int flags, u16 mode) {
    open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err) return static_cast<file*>(ERR_PTR(err));
    ::filename* name = getname_kernel(filename);
    if (IS_ERR(name)) return static_cast<file*>(static_cast<void*>(name));
    file* f = do_filp_open(AT_FDCWD, name, &op);
    putname(name);
    return f;
}

file* file_open_root(dentry* d, vfsmount* mnt, const char* name, int flags, u16 mode) {
    open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err) return static_cast<file*>(ERR_PTR(err));
    // Opened from a known dentry: nothing is created there.
    if (flags & O_CREAT) return static_cast<file*>(ERR_PTR(-EINVAL));
    // With an empty name the open is of d itself, and an inode without lookup cannot serve as a
    // directory.
    if (!*name && (flags & O_DIRECTORY) && !d->d_inode->i_op->lookup) return static_cast<file*>(ERR_PTR(-ENOTDIR));
    return do_file_open_root(d, mnt, name, &op);
}

// fd doubles as the error. The descriptor number is reserved before the open, so running out of
// numbers cannot leave a created or truncated file behind; it is given back if the open fails.
long do_sys_open(int dfd, const char* user_name, int flags, u16 mode) {
    open_flags op;
    int fd = build_open_flags(flags, mode, &op);
    if (fd) return fd;
    filename* tmp = getname(user_name);
    if (IS_ERR(tmp)) return PTR_ERR(tmp);
    fd = get_unused_fd_flags(flags);
    if (fd >= 0) {
        file* f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            fd = PTR_ERR(f);
        } else {
            fsnotify_open(f);
            // Comes last, because from here other threads can use or even close the file; f must
            // not be touched afterwards.
            fd_install(fd, f);
        }
    }
    putname(tmp);
    return fd;
}

// On this 32-bit system a caller that can handle files of 2 GiB and more
// says so with O_LARGEFILE; open adds nothing.
long sys_open(const char* filename, int flags, int mode) {
    return do_sys_open(AT_FDCWD, filename, flags, static_cast<u16>(mode));
}

extern "C" long sys_openat(int dfd, const char* filename, int flags, int mode) {
    return do_sys_open(dfd, filename, flags, static_cast<u16>(mode));
}

extern "C" long sys_creat(const char* pathname, int mode) { return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// The flush result is returned, but an error does not stop the close: locks and the reference go
// regardless. The flush comes first, while the caller's reference still holds the file.
int filp_close(file* f, void* id) {
    if (!atomic_read(&f->f_count)) {
        pr_err("VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (f->f_op && f->f_op->flush) retval = f->f_op->flush(f, id);
    if (!(f->f_mode & FMODE_PATH)) {
        dnotify_flush(f, id);
        locks_remove_posix(f, id);
    }
    fput(f);
    return retval;
}

extern "C" long sys_close(unsigned int fd) {
    // The number may be reused at once, so restarting the call could close another file; restart
    // codes therefore become -EINTR.
    int retval = __close_fd(current->files, fd);
    // An interrupted close has still closed the descriptor.
    if (retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
        retval == -ERESTART_RESTARTBLOCK)
        retval = -EINTR;
    return retval;
}

int generic_file_open(inode*, file* f) {
    if (!(f->f_flags & O_LARGEFILE) && i_size_read(file_inode(f)) > MAX_NON_LFS) return -EOVERFLOW;
    return 0;
}

int nonseekable_open(inode*, file* f) {
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

// ---- sizes ----

int do_truncate(dentry* d, loff_t length, unsigned int time_attrs, file* filp) {
    if (length < 0) return -EINVAL;
    iattr newattrs = {};
    newattrs.ia_size = length;
    newattrs.ia_valid = ATTR_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= ATTR_FILE;
    }
    // Truncating drops set-id bits as a write does.
    inode* i = d->d_inode;
    // The result is already in attribute bits, ready to be merged. ATTR_FORCE lets the change
    // through for a writer who could not change the mode himself.
    if (int kill = should_remove_suid(d)) newattrs.ia_valid |= static_cast<u32>(kill) | ATTR_FORCE;
    mutex_lock(&i->i_mutex);
    int ret = notify_change(d, &newattrs, nullptr);
    mutex_unlock(&i->i_mutex);
    return ret;
}

long vfs_truncate(const path* p, loff_t length) {
    inode* i = p->dentry->d_inode;
    if (S_ISDIR(i->i_mode)) return -EISDIR;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    // From here on a step runs only if those before it passed, so the mount hold is dropped once
    // at the end and write access only where it was taken.
    long error = mnt_want_write(p->mnt);
    if (error) return error;
    error = inode_permission(i, PERM_WRITE);
    if (!error) error = IS_APPEND(i) ? -EPERM : 0;
    // Fails with -ETXTBSY while deny_write_access is in force, and keeps new denials out until the
    // size has changed.
    if (!error) error = get_write_access(i);
    if (!error) {
        // A lease holder is told first and given its time to let go.
        error = break_lease(i, O_WRONLY);
        if (!error) error = locks_verify_truncate(i, nullptr, length);
        if (!error) error = do_truncate(p->dentry, length, 0, nullptr);
        put_write_access(i);
    }
    mnt_drop_write(p->mnt);
    return error;
}

namespace {

long do_sys_truncate(const char* pathname, loff_t length) {
    if (length < 0) return -EINVAL;
    return on_user_path(AT_FDCWD, pathname, WALK_FOLLOW,
                        [&](const path* p) { return static_cast<int>(vfs_truncate(p, length)); });
}

// small marks the 32-bit call, whose sizes stop at MAX_NON_LFS unless the descriptor was opened
// with O_LARGEFILE. Permission was settled at open, so FMODE_WRITE is asked about here and not the
// inode's mode.
long do_sys_ftruncate(unsigned int fdn, loff_t length, bool small) {
    if (length < 0) return -EINVAL;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long error = -EINVAL;
    // A large-file descriptor takes any size the file system allows.
    if (f.f->f_flags & O_LARGEFILE) small = false;
    // Not opened for writing: EINVAL, as for non-regular files.
    if (!(f.f->f_mode & FMODE_WRITE)) goto out;
    {
        dentry* d = f.f->f_path.dentry;
        inode* i = d->d_inode;
        if (!S_ISREG(i->i_mode)) goto out;
        if (small && length > MAX_NON_LFS) goto out;
        error = -EPERM;
        if (IS_APPEND(i)) goto out;
        error = mnt_want_write_file(f.f);
        if (!error) {
            error = locks_verify_truncate(i, f.f, length);
            if (!error) error = do_truncate(d, length, ATTR_MTIME | ATTR_CTIME, f.f);
            mnt_drop_write_file(f.f);
        }
    }
out:
    fdput(f);
    return error;
}

// a is the low half and b the high: merge64(0, 1) is 4 GiB. Widening b first keeps its bits
// through the shift, and a set top bit gives a negative value, which the callees refuse.
loff_t merge64(u32 a, u32 b) { return static_cast<loff_t>((static_cast<u64>(b) << 32) | a); }

}  // namespace

extern "C" long sys_truncate(const char* path, long length) { return do_sys_truncate(path, length); }
// The 32-bit length is unsigned: 4 GiB - 1 is a size, not -1.
extern "C" long sys_ftruncate(unsigned int fd, unsigned long length) {
    return do_sys_ftruncate(fd, static_cast<loff_t>(length), true);
}
// o32 passes the 64-bit length in an aligned register pair after a pad.
extern "C" long sys_truncate64(const char* path, long, u32 a2, u32 a3) { return do_sys_truncate(path, merge64(a2, a3)); }
extern "C" long sys_ftruncate64(unsigned int fd, long, u32 a2, u32 a3) { return do_sys_ftruncate(fd, merge64(a2, a3), false); }

// ---- preallocation ----

long vfs_fallocate(file* f, int mode, loff_t offset, loff_t len) {
    inode* i = file_inode(f);
    if (offset < 0 || len <= 0) return -EINVAL;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    // Punching a hole needs the size kept, and excludes zeroing; a
    // collapse goes alone.
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && (mode & FALLOC_FL_ZERO_RANGE)) return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE)) return -EINVAL;
    if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
    // An append-only file only grows.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(i)) return -EPERM;
    if (IS_IMMUTABLE(i)) return -EPERM;
    if (IS_SWAPFILE(i)) return -ETXTBSY;
    if (S_ISFIFO(i->i_mode)) return -ESPIPE;
    // Whether a directory can be preallocated is its file system's call.
    if (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode)) return -ENODEV;
    // The end may touch the limit but not pass it: with a limit of 100 and offset 60, length 40
    // goes through and 41 does not.
    if (offset + len > i->i_sb->s_maxbytes || offset + len < 0) return -EFBIG;
    if (!f->f_op->fallocate) return -EOPNOTSUPP;
    // Held across the call and its notification, so that a file system freeze waits for both.
    sb_start_write(i->i_sb);
    long ret = f->f_op->fallocate(f, mode, offset, len);
    if (!ret) fsnotify_modify(f);
    sb_end_write(i->i_sb);
    return ret;
}

extern "C" long sys_fallocate(int fdn, int mode, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long err = vfs_fallocate(f.f, mode, merge64(off_lo, off_hi), merge64(len_lo, len_hi));
    fdput(f);
    return err;
}

// ---- access ----

namespace {
long do_faccessat(int dfd, const char* filename, int mode, unsigned flags) {
    path p;
    int res = user_path_at(dfd, filename, flags, &p);
    if (res) return res;
    inode* i = p.dentry->d_inode;
    // F_OK is 0, so it asks for no permission beyond what the lookup needed.
    int perm = (mode & R_OK ? PERM_READ : 0) | (mode & W_OK ? PERM_WRITE : 0) | (mode & X_OK ? PERM_EXEC : 0);
    // On a directory X_OK means search, which a noexec mount does not affect.
    if ((mode & X_OK) && S_ISREG(i->i_mode)) {
        res = -EACCES;
        if (p.mnt->mnt_flags & MNT_NOEXEC) goto out;
    }
    res = inode_permission(i, perm | PERM_ACCESS);
    // A read-only mount refuses writes to what could be written elsewhere.
    if (!res && (mode & W_OK) && !special_file(i->i_mode) && __mnt_is_readonly(p.mnt)) res = -EROFS;
out:
    path_put(&p);
    return res;
}
}  // namespace

// access() answers for the real ids: "may the user who ran this set-uid
// program read the file?" The question is asked with credentials whose
// file-system ids are the real ones and whose capabilities are root's only
// for a real root.
extern "C" long sys_faccessat(int dfd, const char* filename, int mode) {
    if (mode & ~(F_OK | R_OK | W_OK | X_OK)) return -EINVAL;
    cred* override = prepare_creds();
    if (!override) return -ENOMEM;
    override->fsuid = override->uid;
    override->fsgid = override->gid;
    if (!issecure(override, SECURE_NO_SETUID_FIXUP)) {
        if (override->uid != GLOBAL_ROOT_UID) override->cap_effective = {};
        else override->cap_effective = override->cap_permitted;
    }
    const cred* old = override_creds(override);
    // The path walk runs under the override too, so directories on the way are judged by the real
    // ids. do_faccessat puts its path before returning and can be run again after a stale handle.
    long res = retry_estale(WALK_FOLLOW, [&](unsigned flags) { return do_faccessat(dfd, filename, mode, flags); });
    revert_creds(old);
    put_cred(override);
    return res;
}

long sys_access(const char* filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// ---- directories ----

extern "C" long sys_chdir(const char* filename) {
    return on_user_path(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, [](const path* p) {
        int error = inode_permission(p->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
        if (!error) set_fs_pwd(current->fs, p);
        return error;
    });
}

extern "C" long sys_fchdir(unsigned int fdn) {
    // The raw form also accepts O_PATH descriptors, which are enough to name a directory.
    fd f = fdget_raw(fdn);
    if (!f.f) return -EBADF;
    int error = -ENOTDIR;
    if (d_can_lookup(f.f->f_path.dentry)) {
        error = inode_permission(file_inode(f.f), PERM_EXEC | PERM_CHDIR);
        if (!error) set_fs_pwd(current->fs, &f.f->f_path);
    }
    fdput(f);
    return error;
}

extern "C" long sys_chroot(const char* filename) {
    return on_user_path(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, [](const path* p) {
        int error = inode_permission(p->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
        // The capability is asked for after the search permission, so a directory the caller may
        // not enter gives that error and not -EPERM.
        if (!error && !capable(CAP_SYS_CHROOT)) error = -EPERM;
        if (!error) set_fs_root(current->fs, p);
        return error;
    });
}

// ---- mode and owner ----

namespace {

int chmod_common(const path* p, u16 mode) {
    inode* i = p->dentry->d_inode;
    int error = mnt_want_write(p->mnt);
    if (error) return error;
    mutex_lock(&i->i_mutex);
    iattr newattrs = {};
    // Only the permission, set-id and sticky bits come from the caller; the type stays. 0600 on a
    // regular 0100644 file gives 0100600.
    newattrs.ia_mode = (mode & S_IALLUGO) | (i->i_mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
    error = notify_change(p->dentry, &newattrs, nullptr);
    mutex_unlock(&i->i_mutex);
    mnt_drop_write(p->mnt);
    return error;
}

// Unlike chmod_common, this expects the caller to hold write access to the mount. An id of -1
// means leave it alone, and its ATTR bit stays unset so that notify_change ignores the field.
int chown_common(const path* p, u32 user, u32 group) {
    inode* i = p->dentry->d_inode;
    iattr newattrs = {};
    newattrs.ia_valid = ATTR_CTIME;
    if (user != static_cast<u32>(-1)) {
        newattrs.ia_valid |= ATTR_UID;
        newattrs.ia_uid = user;
    }
    if (group != static_cast<u32>(-1)) {
        newattrs.ia_valid |= ATTR_GID;
        newattrs.ia_gid = group;
    }
    // Set-id bits and file privileges would otherwise pass to the new owner; on a directory the
    // bits mean something else and stay.
    if (!S_ISDIR(i->i_mode)) newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
    mutex_lock(&i->i_mutex);
    int error = notify_change(p->dentry, &newattrs, nullptr);
    mutex_unlock(&i->i_mutex);
    return error;
}

}  // namespace

extern "C" long sys_fchmod(unsigned int fdn, u16 mode) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    int err = chmod_common(&f.f->f_path, mode);
    fdput(f);
    return err;
}

extern "C" long sys_fchmodat(int dfd, const char* filename, u16 mode) {
    return on_user_path(dfd, filename, WALK_FOLLOW, [&](const path* p) { return chmod_common(p, mode); });
}

extern "C" long sys_chmod(const char* filename, u16 mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

extern "C" long sys_fchownat(int dfd, const char* filename, u32 user, u32 group, int flag) {
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0) return -EINVAL;
    unsigned lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
    if (flag & AT_EMPTY_PATH) lookup_flags |= WALK_EMPTY;
    return on_user_path(dfd, filename, lookup_flags, [&](const path* p) {
        int error = mnt_want_write(p->mnt);
        if (!error) {
            error = chown_common(p, user, group);
            mnt_drop_write(p->mnt);
        }
        return error;
    });
}

extern "C" long sys_chown(const char* filename, u32 user, u32 group) { return sys_fchownat(AT_FDCWD, filename, user, group, 0); }
extern "C" long sys_lchown(const char* filename, u32 user, u32 group) {
    return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

extern "C" long sys_fchown(unsigned int fdn, u32 user, u32 group) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    // chown_common relies on this hold, which is dropped before fdput lets the file go.
    int error = mnt_want_write_file(f.f);
    if (!error) {
        error = chown_common(&f.f->f_path, user, group);
        mnt_drop_write_file(f.f);
    }
    fdput(f);
    return error;
}
