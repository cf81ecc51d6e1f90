// sync, syncfs, fsync, fdatasync and sync_file_range. Write errors found by
// sync's own waits stay recorded for the files: every fsync of a file that
// saw an error since it was opened (or since its last fsync) reports it.
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "internal.h"

namespace {

int __sync_filesystem(super_block* sb, int wait) {
    if (wait)
        sync_inodes_sb(sb);
    else
        writeback_inodes_sb(sb, WBR_SYNC);
    if (sb->s_op->sync_fs) sb->s_op->sync_fs(sb, wait);
    return __sync_blockdev(sb->s_bdev, wait);
}

void sync_inodes_one_sb(super_block* sb, void*) {
    if (!(sb->s_flags & MS_RDONLY)) sync_inodes_sb(sb);
}

void sync_fs_one_sb(super_block* sb, void* arg) {
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs) sb->s_op->sync_fs(sb, *static_cast<int*>(arg));
}

void fdatawrite_one_bdev(bdev* b, void*) { ignore_result(filemap_fdatawrite(b->bd_inode->i_mapping)); }

void fdatawait_one_bdev(bdev* b, void*) { filemap_fdatawait_keep_errors(b->bd_inode->i_mapping); }

// Requested where nothing may wait (a forced power-off, an interrupt): the
// writes start from a worker, twice, and nobody waits for the devices.
void do_sync_work(work_item* work) {
    int nowait = 0;
    for (int pass = 0; pass < 2; pass++) {
        iterate_supers(sync_inodes_one_sb, nullptr);
        iterate_supers(sync_fs_one_sb, &nowait);
        iterate_bdevs(fdatawrite_one_bdev, nullptr);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

}  // namespace

void emergency_sync() {
    auto* work = static_cast<work_item*>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work) return;
    INIT_WORK(work, do_sync_work);
    schedule_work(work);
}

int sync_filesystem(super_block* sb) {
    // Remount, freeze and unmount hold s_umount, so the instance stays
    // as it is while it is written.
    WARN(!rwsem_is_locked(&sb->s_umount), "fs/sync");
    if (sb->s_flags & MS_RDONLY) return 0;
    int ret = __sync_filesystem(sb, 0);
    if (ret < 0) return ret;
    return __sync_filesystem(sb, 1);
}

int sync_blockdev_and_flush(bdev* b) {
    int err = sync_blockdev(b);
    int err2 = blkdev_issue_flush(b, GFP_KERNEL, nullptr);
    if (err2 == -EOPNOTSUPP) err2 = 0;
    return err ? err : err2;
}

extern "C" long sys_sync() {
    int nowait = 0, wait = 1;
    wakeup_flusher_threads(0, WBR_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    iterate_bdevs(fdatawrite_one_bdev, nullptr);
    iterate_bdevs(fdatawait_one_bdev, nullptr);
    if (laptop_mode) laptop_sync_completion();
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
    inode* i = f->f_mapping->host;
    if (!datasync && (i->i_state & I_DIRTY_TIME)) {
        spin_lock(&i->i_lock);
        i->i_state &= ~I_DIRTY_TIME;
        spin_unlock(&i->i_lock);
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
    int ret = f->f_op->fsync(f, start, end, datasync);
    // Whatever the file system's own waits consumed, the file learns of an
    // error it has not seen yet, once.
    int err = file_check_and_advance_wb_err(f);
    return ret ? ret : err;
}

int vfs_fsync(file* f, int datasync) { return vfs_fsync_range(f, 0, WB_RANGE_MAX, datasync); }

namespace {

long do_fsync(unsigned int fdn, int datasync) {
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long ret = vfs_fsync(f.f, datasync);
    fdput(f);
    return ret;
}

constexpr unsigned SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned SYNC_FILE_RANGE_WAIT_AFTER = 4;
constexpr loff_t PAGE_INDEX_LIMIT = 1LL << 44;

long do_sync_file_range(int fdn, loff_t offset, loff_t nbytes, unsigned flags) {
    if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)) return -EINVAL;
    // Wrapped on purpose (the signed sum is undefined): an overflow shows as an end below the offset.
    loff_t endbyte = static_cast<loff_t>(static_cast<u64>(offset) + static_cast<u64>(nbytes));
    if (offset < 0 || endbyte < 0 || endbyte < offset) return -EINVAL;
    if (offset >= PAGE_INDEX_LIMIT) return 0;
    if (endbyte >= PAGE_INDEX_LIMIT) nbytes = 0;
    endbyte = nbytes ? endbyte - 1 : WB_RANGE_MAX;
    fd f = fdget(fdn);
    if (!f.f) return -EBADF;
    long ret = 0;
    u16 mode = file_inode(f.f)->i_mode;
    address_space* mapping = f.f->f_mapping;
    if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISBLK(mode)) {
        ret = -ESPIPE;
    } else if (!mapping) {
        ret = -EINVAL;
    } else {
        if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) ret = filemap_fdatawait_range(mapping, offset, endbyte);
        if (ret >= 0 && (flags & SYNC_FILE_RANGE_WRITE)) ret = filemap_fdatawrite_range(mapping, offset, endbyte);
        if (ret >= 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) ret = filemap_fdatawait_range(mapping, offset, endbyte);
    }
    fdput(f);
    return ret;
}

}  // namespace

extern "C" long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

// o32: the 64-bit arguments sit in aligned register pairs (a2/a3, then
// the stack), the flags last.
extern "C" long sys_sync_file_range(int fd, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, unsigned flags) {
    return do_sync_file_range(fd, static_cast<loff_t>((static_cast<u64>(off_hi) << 32) | off_lo),
                              static_cast<loff_t>((static_cast<u64>(len_hi) << 32) | len_lo), flags);
}
