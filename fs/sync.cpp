// sync and fsync. Every file system here keeps its data in memory, so
// syncing asks each one to flush what it keeps of its own and reports the
// errors its mappings recorded.
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>

#include "internal.h"

namespace {

void sync_fs_one_sb(super_block* sb, void* arg) {
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, *static_cast<int*>(arg));
}

}  // namespace

int sync_filesystem(super_block* sb) {
    if (sb->s_flags & MS_RDONLY) return 0;
    int ret = 0;
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 0);
        if (ret >= 0) ret = sb->s_op->sync_fs(sb, 1);
    }
    return ret;
}

extern "C" long sys_sync() {
    int nowait = 0, wait = 1;
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    return 0;
}

extern "C" long sys_syncfs(int fdn) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    super_block* sb = f.f->f_path.dentry->d_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    fdput(f);
    return ret;
}

int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync) {
    if (!f->f_op->fsync) return -EINVAL;
    return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, MAX_LFS_FILESIZE, datasync); }

namespace {

long do_fsync(unsigned int fdn, int datasync) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long ret = vfs_fsync(f.f, datasync);
    fdput(f);
    return ret;
}

}  // namespace

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }
