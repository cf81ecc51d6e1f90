// stat, readlink and statfs: attributes in the user records of o32.
#include <asm/uaccess.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/mount.h>
#include <ulvek/string.h>

#include "internal.h"

namespace {

// Major and minor must each fit in 8 bits: 255 passes, 256 does not. old_encode_dev relies on this
// check having been made first.
bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
// Major 8, minor 1 becomes 0x0801. A minor above 255 would spill into the major's bits.
u16 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
// The low 8 bits of the minor stay at the bottom, the major starts at bit 8, and the rest of the
// minor moves up to bit 20. Major 8, minor 0x123 gives 0x23 | 0x800 | 0x100000 = 0x100823.
u32 new_encode_dev(dev_t dev) {
    unsigned major = MAJOR(dev), minor = MINOR(dev);
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

}  // namespace

// Fills the record from the in-memory inode alone. It takes no i_lock, so fields changed meanwhile
// may come from different moments.
void generic_fillattr(inode* i, stat_info* stat) {
    stat->dev = i->i_sb->s_dev;
    stat->ino = i->i_ino;
    stat->mode = i->i_mode;
    stat->nlink = i->i_nlink;
    stat->uid = i->i_uid;
    stat->gid = i->i_gid;
    stat->rdev = i->i_rdev;
    stat->size = i_size_read(i);
    stat->atime = i->i_atime;
    stat->mtime = i->i_mtime;
    stat->ctime = i->i_ctime;
    // The inode keeps the block size as a power of two: i_blkbits of 12 is reported as 4096.
    stat->blksize = 1u << i->i_blkbits;
    stat->blocks = i->i_blocks;
}

// A filesystem's own getattr replaces the generic fill entirely, so it must set every field the
// copy-out functions read.
int vfs_getattr(const path* p, stat_info* stat) {
    inode* i = p->dentry->d_inode;
    if (i->i_op->getattr) return i->i_op->getattr(p->mnt, p->dentry, stat);
    generic_fillattr(i, stat);
    return 0;
}

namespace {

int vfs_fstat(unsigned int fdn, stat_info* stat) {
    fd f = fdget_raw(fdn);
    if (!f.f) return -EBADF;
    int error = vfs_getattr(&f.f->f_path, stat);
    // The file is held until here because vfs_getattr works on the path stored inside it.
    fdput(f);
    return error;
}

// Converts to the narrow record. A value that does not fit yields -EOVERFLOW before anything
// reaches user memory, so the caller never sees a truncated size, inode or device number.
int cp_new_stat(const stat_info* stat, user_stat* statbuf) {
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
    if (stat->size > MAX_NON_LFS) return -EOVERFLOW;
    user_stat tmp;
    // The whole struct goes to user space, so padding and unassigned members must be zeroed or
    // they would carry old kernel stack bytes.
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    // Comparing after the store detects narrowing whatever the field's width: in a 32-bit field,
    // inode 0x100000001 would become 1 and be refused.
    if (tmp.st_ino != stat->ino) return -EOVERFLOW;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = shown_id(stat->uid);
    tmp.st_gid = shown_gid(stat->gid);
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_atime = stat->atime.tv_sec;
    tmp.st_atime_nsec = stat->atime.tv_nsec;
    tmp.st_mtime = stat->mtime.tv_sec;
    tmp.st_mtime_nsec = stat->mtime.tv_nsec;
    tmp.st_ctime = stat->ctime.tv_sec;
    tmp.st_ctime_nsec = stat->ctime.tv_nsec;
    tmp.st_blocks = stat->blocks;
    tmp.st_blksize = stat->blksize;
    // copy_to_user returns the number of bytes left uncopied, so any nonzero result becomes
    // -EFAULT.
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Unlike cp_new_stat this makes no range checks, and devices use the wider encoding, which keeps
// minors above 255.
int cp_new_stat64(const stat_info* stat, user_stat64* statbuf) {
    user_stat64 tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.st_dev = new_encode_dev(stat->dev);
    tmp.st_ino = stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = shown_id(stat->uid);
    tmp.st_gid = shown_gid(stat->gid);
    tmp.st_rdev = new_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_atime = stat->atime.tv_sec;
    tmp.st_atime_nsec = stat->atime.tv_nsec;
    tmp.st_mtime = stat->mtime.tv_sec;
    tmp.st_mtime_nsec = stat->mtime.tv_nsec;
    tmp.st_ctime = stat->ctime.tv_sec;
    tmp.st_ctime_nsec = stat->ctime.tv_nsec;
    tmp.st_blocks = stat->blocks;
    tmp.st_blksize = stat->blksize;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

}  // namespace

int vfs_fstatat(int dfd, const char* filename, stat_info* stat, int flag) {
    // Unknown flag bits are refused before any lookup, so a caller can tell that a flag is
    // unsupported.
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) != 0) return -EINVAL;
    unsigned lookup_flags = 0;
    // A stat looks at an automount trigger without firing it (a listing of
    // a directory of triggers must not mount them all); AT_NO_AUTOMOUNT is
    // accepted for callers that say so.
    if (!(flag & AT_SYMLINK_NOFOLLOW)) lookup_flags |= WALK_FOLLOW;
    // Without this bit an empty filename is not requested as a way to name dfd itself.
    if (flag & AT_EMPTY_PATH) lookup_flags |= WALK_EMPTY;
    return on_user_path(dfd, filename, lookup_flags, [&](const path* p) { return vfs_getattr(p, stat); });
}

extern "C" long sys_newstat(const char* filename, user_stat* statbuf) {
    stat_info stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, 0);
    // stat is filled only on success, so the error test must come before the copy reads it.
    return error ? error : cp_new_stat(&stat, statbuf);
}

extern "C" long sys_newlstat(const char* filename, user_stat* statbuf) {
    stat_info stat;
    // With AT_SYMLINK_NOFOLLOW a final symlink is described itself instead of its target.
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, AT_SYMLINK_NOFOLLOW);
    return error ? error : cp_new_stat(&stat, statbuf);
}

extern "C" long sys_newfstat(unsigned int fd, user_stat* statbuf) {
    stat_info stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat(&stat, statbuf);
}

extern "C" long sys_stat64(const char* filename, user_stat64* statbuf) {
    stat_info stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, 0);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

extern "C" long sys_lstat64(const char* filename, user_stat64* statbuf) {
    stat_info stat;
    int error = vfs_fstatat(AT_FDCWD, filename, &stat, AT_SYMLINK_NOFOLLOW);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

extern "C" long sys_fstat64(unsigned long fd, user_stat64* statbuf) {
    stat_info stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

extern "C" long sys_fstatat64(int dfd, const char* filename, user_stat64* statbuf, int flag) {
    stat_info stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_new_stat64(&stat, statbuf);
}

extern "C" long sys_readlinkat(int dfd, const char* pathname, char* buf, int bufsiz) {
    // bufsiz is signed, so this rejects negative lengths as well as zero before the filesystem
    // sees them.
    if (bufsiz <= 0) return -EINVAL;
    // WALK_FOLLOW is left out so that the walk ends on the link itself. The lambda may run again
    // on a stale handle, so path, empty and error are local to each attempt.
    return retry_estale(WALK_EMPTY, [&](unsigned flags) {
        path p;
        int empty = 0;
        int error = user_path_at_empty(dfd, pathname, flags, &p, &empty);
        if (error) return error;
        inode* i = p.dentry->d_inode;
        // This result stands when the inode has no readlink operation: -ENOENT if the pathname was
        // empty, -EINVAL if it named something that is not a link.
        error = empty ? -ENOENT : -EINVAL;
        if (i->i_op->readlink) {
            touch_atime(&p);
            error = i->i_op->readlink(p.dentry, buf, bufsiz);
        }
        // Reached with or without a readlink operation, and only after the last use of p.dentry.
        path_put(&p);
        return error;
    });
}

extern "C" long sys_readlink(const char* path, char* buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

// ---- statfs ----

namespace {

int do_statfs_native(const kstatfs* st, user_statfs* p) {
    user_statfs buf;
    memset(&buf, 0, sizeof(buf));
    // ORing the values tests them all at once: a bit above the low 32 in any of them survives.
    // 0xffffffff passes, 0x100000000 gives -EOVERFLOW.
    if ((st->f_blocks | st->f_bfree | st->f_bavail | st->f_bsize | st->f_frsize) & 0xffffffff00000000ULL)
        return -EOVERFLOW;
    // All ones is let through as a special value, since its low 32 bits are still all ones. Other
    // counts must fit in 32 bits.
    if (st->f_files != static_cast<u64>(-1) && (st->f_files & 0xffffffff00000000ULL)) return -EOVERFLOW;
    if (st->f_ffree != static_cast<u64>(-1) && (st->f_ffree & 0xffffffff00000000ULL)) return -EOVERFLOW;
    buf.f_type = st->f_type;
    buf.f_bsize = st->f_bsize;
    buf.f_frsize = st->f_frsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_bavail = st->f_bavail;
    buf.f_fsid[0] = st->f_fsid[0];
    buf.f_fsid[1] = st->f_fsid[1];
    buf.f_namelen = st->f_namelen;
    buf.f_flags = st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

// Takes the same fields as do_statfs_native but without its overflow checks.
int do_statfs64(const kstatfs* st, user_statfs64* p) {
    user_statfs64 buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = st->f_type;
    buf.f_bsize = st->f_bsize;
    buf.f_frsize = st->f_frsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_bavail = st->f_bavail;
    buf.f_fsid[0] = st->f_fsid[0];
    buf.f_fsid[1] = st->f_fsid[1];
    buf.f_namelen = st->f_namelen;
    buf.f_flags = st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

int user_statfs_at(const char* pathname, kstatfs* st) {
    // Unlike stat, this walk asks for automounting, so a trigger is mounted and the figures
    // describe the filesystem behind it.
    return retry_estale(WALK_FOLLOW | WALK_AUTOMOUNT, [&](unsigned flags) {
        path p;
        int error = user_path_at(AT_FDCWD, pathname, flags, &p);
        if (!error) {
            error = vfs_statfs(&p, st);
            // Only a successful lookup leaves a path to release; the release happens even if
            // vfs_statfs failed.
            path_put(&p);
        }
        return error;
    });
}

int fd_statfs(int fdn, kstatfs* st) {
    fd f = fdget_raw(fdn);
    if (!f.f) return -EBADF;
    int error = vfs_statfs(&f.f->f_path, st);
    fdput(f);
    return error;
}

}  // namespace

// The old per-device query: free blocks and inodes of what is mounted there.
struct user_ustat {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
// 4 + 4 + 6 + 6 = 20 bytes, with no padding. The struct is copied whole to user space, so its
// layout must not change.
static_assert(sizeof(user_ustat) == 20);

extern "C" long sys_ustat(unsigned dev, user_ustat* ubuf) {
    super_block* sb = user_get_super(new_decode_dev(dev));
    if (!sb) return -EINVAL;
    kstatfs st;
    // Stays the result when the filesystem has no statfs operation.
    int err = -ENOSYS;
    if (sb->s_op->statfs) {
        // Members the operation leaves unset then read as zero instead of stack contents.
        memset(&st, 0, sizeof st);
        err = sb->s_op->statfs(sb->s_root, &st);
    }
    // Every path after a successful lookup passes here. The figures are already in st, so the
    // superblock is not held during the user copy.
    drop_super(sb);
    if (err) return err;
    // f_fname and f_fpack are never assigned, so they reach the caller as zeros.
    user_ustat tmp = {};
    tmp.f_tfree = static_cast<u32>(st.f_bfree);
    tmp.f_tinode = static_cast<u32>(st.f_ffree);
    return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

extern "C" long sys_statfs(const char* pathname, user_statfs* buf) {
    kstatfs st;
    int error = user_statfs_at(pathname, &st);
    return error ? error : do_statfs_native(&st, buf);
}

extern "C" long sys_statfs64(const char* pathname, size_t sz, user_statfs64* buf) {
    // The caller states its record size, and anything but an exact match is refused before the
    // lookup, so the copy cannot overrun a smaller layout.
    if (sz != sizeof(*buf)) return -EINVAL;
    kstatfs st;
    int error = user_statfs_at(pathname, &st);
    return error ? error : do_statfs64(&st, buf);
}

extern "C" long sys_fstatfs(unsigned int fd, user_statfs* buf) {
    kstatfs st;
    int error = fd_statfs(fd, &st);
    return error ? error : do_statfs_native(&st, buf);
}

extern "C" long sys_fstatfs64(unsigned int fd, size_t sz, user_statfs64* buf) {
    if (sz != sizeof(*buf)) return -EINVAL;
    kstatfs st;
    int error = fd_statfs(fd, &st);
    return error ? error : do_statfs64(&st, buf);
}
