// ext4 regular files and symbolic links: reading and writing through the
// page cache, syncing, and range operations.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/fiemap.h>
#include <ulvek/kdev_t.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <uapi/ulvek/falloc.h>

#include "ext4.h"
#include "inline.h"
#include "xattr.h"

namespace {

// The first open after a read-write mount records in the superblock where
// the volume is mounted (for the tools that show it).
int sample_last_mounted(super_block* sb, file* f) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if ((read_once(sbi->s_mount_flags) & MF_MNTDIR_SAMPLED) || (sb->s_flags & MS_RDONLY)) return 0;
    sbi->s_mount_flags |= MF_MNTDIR_SAMPLED;
    char buf[64] = {};
    path root = {f->f_path.mnt, f->f_path.mnt->mnt_root};
    char* name = d_path(&root, buf, sizeof(buf));
    if (IS_ERR(name)) return 0;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_MISC, 1);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (!err) {
        // Not under a write of the block (see ext4_commit_super).
        lock_buffer(sbi->s_sbh);
        strlcpy(sbi->s_es->s_last_mounted, name, sizeof(sbi->s_es->s_last_mounted));
        unlock_buffer(sbi->s_sbh);
        err = ext4_handle_dirty_super(handle, sb);
    }
    int stop = ext4_journal_stop(handle);
    return err ? err : stop;
}

int ext4_file_open(inode* i, file* f) {
    int err = sample_last_mounted(i->i_sb, f);
    return err ? err : generic_file_open(i, f);
}

// Whether a direct write of [pos, pos + len) only overwrites written
// blocks of an extent file, with nothing of it in the page cache: it then
// allocates and converts nothing and may run without the inode's lock.
// Inode lock held.
bool dio_overwrites(inode* i, loff_t pos, size_t len) {
    if (!len || !ext4_test_inode_flag(i, IFL_EXTENTS) || ext4_should_journal_data(i) || ext4_has_inline_data(i) ||
        i->i_mapping->nrpages || pos + static_cast<loff_t>(len) > i_size_read(i))
        return false;
    unsigned bits = i->i_blkbits;
    u32 block = static_cast<u32>(pos >> bits);
    u32 end = static_cast<u32>((pos + len + i->i_sb->s_blocksize - 1) >> bits);
    while (block < end) {
        struct ext4_map_blocks map;
        map.m_lblk = block;
        map.m_len = end - block;
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret <= 0 || !(map.m_flags & EXT4_MAP_MAPPED)) return false;
        block += static_cast<u32>(ret);
    }
    return true;
}

// Whether a direct write must wait for the conversions in flight: one
// that appends, or covers part of a block inside the file, zeroes the
// rest of a block it finds unwritten, which an earlier asynchronous write
// may still be filling.
bool dio_serialised(const kiocb* iocb, inode* i, const iov_iter* from) {
    if (!(iocb->ki_filp->f_flags & O_DIRECT) || !ext4_test_inode_flag(i, IFL_EXTENTS)) return false;
    if (iocb->ki_flags & IOCB_APPEND) return true;
    const unsigned long mask = i->i_sb->s_blocksize - 1;
    return iocb->ki_pos < i_size_read(i) && ((iocb->ki_pos | iov_iter_alignment(from)) & mask);
}

ssize_t ext4_file_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    // A direct overwrite, or a write into delayed or allocated blocks,
    // starts no handle of its own: the writer must still learn that a
    // volume gone read-only keeps nothing.
    if (int err = ext4_journal_check_start(i->i_sb)) return err;
    mutex* aio_mutex = nullptr;
    if (dio_serialised(iocb, i, from)) {
        aio_mutex = ext4_aio_mutex(i);
        mutex_lock(aio_mutex);
        ext4_unwritten_wait(i);
    }
    mutex_lock(&i->i_mutex);
    loff_t pos = (iocb->ki_flags & IOCB_APPEND) ? i->i_size : iocb->ki_pos;
    // A block-mapped file cannot reach past what its map addresses.
    if (!ext4_test_inode_flag(i, IFL_EXTENTS) && pos >= EXT4_SB(i->i_sb)->s_bitmap_maxbytes) {
        mutex_unlock(&i->i_mutex);
        if (aio_mutex) mutex_unlock(aio_mutex);
        return -EFBIG;
    }
    // Read by ext4_direct_IO, which lets the lock go for an overwrite.
    int overwrite = (f->f_flags & O_DIRECT) && dio_overwrites(i, pos, iov_iter_count(from));
    iocb->ki_private = &overwrite;
    ssize_t ret = __generic_file_write_iter(iocb, from);
    // A queued request is no longer ours to touch.
    if (ret != -EIOCBQUEUED) iocb->ki_private = nullptr;
    mutex_unlock(&i->i_mutex);
    if (aio_mutex) mutex_unlock(aio_mutex);
    if (ret > 0 && ((f->f_flags & O_DSYNC) || IS_SYNC(i))) {
        int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0) ret = err;
    }
    return ret;
}

// Without a journal: the metadata blocks an inode dirtied, then its record.
int sync_buffers_and_record(inode* i) {
    int ret = sync_mapping_buffers(i->i_mapping);
    if (ret) return ret;
    wb_control wbc = {};
    wbc.sync_mode = SYNC_WAIT_ALL;
    wbc.to_write = 0;
    return ext4_write_inode(i, &wbc);
}

// A name that needed a new directory block is on the disk only with that
// directory: the directories up the path that grew for their new entry
// are written too.
int sync_new_parents(inode* i) {
    int ret = 0;
    ihold(i);
    while (ext4_test_and_clear_inode_state(i, IST_NEW_ENTRY)) {
        dentry* d = d_find_any_alias(i);
        if (!d) break;
        dentry* parent = dget_parent(d);
        dput(d);
        inode* dir = parent && parent != d ? parent->d_inode : nullptr;
        if (dir) ihold(dir);
        if (parent) dput(parent);
        if (!dir) break;
        iput(i);
        i = dir;
        ret = sync_buffers_and_record(i);
        if (ret) break;
    }
    iput(i);
    return ret;
}

}  // namespace

// Without a journal: the data, then the inode's record and the metadata
// blocks it dirtied, then a flush of the disk's cache.
int ext4_sync_file(file* f, loff_t start, loff_t end, int datasync) {
    inode* i = f->f_mapping->host;
    // An aborted volume keeps nothing that was still to be written.
    if (i->i_sb->s_flags & MS_RDONLY) return EXT4_SB(i->i_sb)->s_mount_flags & MF_FS_ABORTED ? -EROFS : 0;
    int ret = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (ret) return ret;
    if (jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal) {
        // The inode's last transaction commits (for data only, the last
        // that changed its size or blocks: new times can wait); a commit
        // that does not flush the disk's cache itself leaves the flush to us.
        tid_t tid = datasync ? EXT4_I(i)->i_datasync_tid : EXT4_I(i)->i_sync_tid;
        bool flush = test_opt(i->i_sb, MNT_BARRIER) && !jbd2_trans_will_send_data_barrier(j, tid);
        ret = jbd2_complete_transaction(j, tid);
        if (!ret && flush) ret = blkdev_issue_flush(i->i_sb->s_bdev, GFP_KERNEL, nullptr);
        return ret;
    }
    ret = sync_buffers_and_record(i);
    if (!ret) ret = sync_new_parents(i);
    // The bitmaps and group descriptors that the inode's allocation changed
    // belong to no inode's list: the volume's dirty metadata goes out too,
    // or a checker finds the synced file's inode in a group's unused area.
    if (!ret) ret = sync_blockdev(i->i_sb->s_bdev);
    // Written is not yet durable while the disk's cache holds it.
    if (!ret && test_opt(i->i_sb, MNT_BARRIER)) ret = blkdev_issue_flush(i->i_sb->s_bdev, GFP_KERNEL, nullptr);
    return ret;
}

namespace {

// Whether every block of a locked page inside the file is mapped already
// (nothing to allocate for a store into it).
bool page_fully_mapped(inode* i, page* p) {
    if (!page_has_buffers(p)) return false;
    loff_t size = i_size_read(i), start = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
    unsigned len = size - start < static_cast<loff_t>(PAGE_CACHE_SIZE) ? static_cast<unsigned>(size - start)
                                                                        : PAGE_CACHE_SIZE;
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned at = 0;
    do {
        if (at < len && !buffer_mapped(bh)) return false;
        at += bh->b_size;
        bh = bh->b_page_next;
    } while (bh != head);
    return true;
}

// Immediate allocation: the page's holes get their blocks now, in a handle
// started before the page is locked (as write begin does: a commit writing
// this file's data back locks its pages). 0 with the page locked, or an
// error.
int mkwrite_allocate(vm_area_struct* area, fault_request* req) {
    page* p = req->result_page;
    inode* i = file_inode(area->vm_file);
    lock_page(p);
    loff_t size = i_size_read(i);
    if (p->mapping != i->i_mapping || static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT > size) {
        unlock_page(p);
        return -EFAULT;
    }
    if (page_fully_mapped(i, p)) {
        wait_for_stable_page(p);
        return 0;
    }
    unlock_page(p);
    // Each block's mapping takes at most what one get_block asks for.
    const int credits = static_cast<int>(PAGE_CACHE_SIZE >> i->i_blkbits) * 8;
    int retries = 0, err;
    do {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, credits);
        if (IS_ERR(handle)) return -EIO;
        err = __block_page_mkwrite(area, req, ext4_get_block_buffered);
        int stop = ext4_journal_stop(handle);
        if (!err && stop) {
            unlock_page(p);
            err = stop;
        }
    } while (err == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries));
    return err;
}

// A page written through a shared mapping reaches the disk by writeback,
// through the block map: inline content (or a file that may still become
// inline, racing with a writer) moves to a block first. The store's holes
// are provided for now, as a write() into them would be: with delayed
// allocation each reserves its cluster, otherwise it gets its block; so a
// full volume refuses the store (SIGBUS) instead of writeback dropping it.
// Journalled data keeps its allocation for writeback, which journals the
// page in one handle with its blocks.
int ext4_page_mkwrite(vm_area_struct* area, fault_request* req) {
    inode* i = file_inode(area->vm_file);
    // Delayed and journalled stores start no handle here.
    if (ext4_journal_check_start(i->i_sb)) return FAULT_RES_SIGBUS;
    if (ext4_has_inline_data(i) || ext4_test_inode_state(i, IST_MAY_INLINE)) {
        int err = ext4_convert_inline_data(i);
        if (err) return err == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
    }
    super_block* sb = i->i_sb;
    if (ext4_should_journal_data(i)) return filemap_page_mkwrite(area, req);
    sb_start_pagefault(sb);
    ignore_result(file_update_time(area->vm_file));
    int err;
    if (ext4_da_applies(i) && !ext4_nonda_switch(sb)) {
        int retries = 0;
        do {
            err = __block_page_mkwrite(area, req, ext4_da_get_block_prep);
        } while (err == -ENOSPC && ext4_should_retry_alloc(sb, &retries));
    } else {
        err = mkwrite_allocate(area, req);
    }
    sb_end_pagefault(sb);
    return block_page_mkwrite_return(err);
}

constexpr vm_operations_struct ext4_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ext4_page_mkwrite,
};

int ext4_file_mmap(file* f, void* vma) {
    int err = generic_file_mmap(f, vma);
    if (!err) static_cast<vm_area_struct*>(vma)->vm_ops = &ext4_file_vm_ops;
    return err;
}

// Credits of one preallocation step: the inode, a bitmap, a group
// descriptor and the super block, and two blocks (a new one and its
// parent) at every level the extent tree may split or grow through.
constexpr int PREALLOC_STEP_CREDITS = 4 + 2 * 6;

// Raises the in-memory and on-disk sizes to `end` where they are smaller;
// a longer file is modified now.
void fallocate_raise_size(inode* i, loff_t end) {
    if (end > i->i_size) {
        i_size_write(i, end);
        i->i_mtime = i->i_ctime;
    }
    down_write(&EXT4_I(i)->i_data_sem);
    ext4_update_i_disksize(i, end);
    up_write(&EXT4_I(i)->i_data_sem);
}

// Maps `count` blocks from `first` as unwritten runs, a run per handle.
// With a new size, the size follows each run as far as it reaches (a
// failure in the middle keeps what was allocated, and the size says so);
// without one, runs past the end mark the inode so that a truncate to the
// same size still removes them.
int ext4_alloc_file_blocks(file* f, u32 first, u32 count, loff_t new_size, int flags) {
    inode* i = file_inode(f);
    unsigned bits = i->i_blkbits;
    // One unwritten run holds up to 32767 blocks.
    if (count <= 32767) flags |= GET_BLOCKS_NO_NORMALIZE;
    int ret = 0, retries = 0;
    while (count) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, PREALLOC_STEP_CREDITS);
        if (IS_ERR(handle)) {
            ret = static_cast<int>(PTR_ERR(handle));
            break;
        }
        struct ext4_map_blocks map;
        map.m_lblk = first;
        map.m_len = count;
        ret = ext4_map_blocks(handle, i, &map, flags);
        if (ret <= 0) {
            if (ret == 0) ret = -EIO;  // a created mapping never comes back empty
            ignore_result(ext4_mark_inode_dirty(handle, i));
            ignore_result(ext4_journal_stop(handle));
            if (ret == -ENOSPC && ext4_should_retry_alloc(i->i_sb, &retries)) {
                ret = 0;
                continue;
            }
            break;
        }
        first += static_cast<u32>(ret);
        count -= static_cast<u32>(ret);
        loff_t end = static_cast<loff_t>(first) << bits;
        i->i_ctime = ext4_current_time(i);
        if (new_size) fallocate_raise_size(i, end < new_size ? end : new_size);
        else if (end > i->i_size) ext4_set_inode_flag(i, IFL_EOFBLOCKS);
        ret = ext4_mark_inode_dirty(handle, i);
        int err = ext4_journal_stop(handle);
        if (!ret) ret = err;
        if (ret) break;
    }
    return ret;
}

// Makes bytes [offset, end) read as zeroes and stay allocated: the whole
// blocks become unwritten runs (over the blocks they had, or new ones),
// the partial blocks at the edges are zeroed in place. Called with the
// inode's lock held.
int ext4_zero_range(file* f, loff_t offset, loff_t end, loff_t new_size, int flags) {
    inode* i = file_inode(f);
    // Pages a mapping dirtied are written first (journalled data passes
    // the log); then journalled data goes home and leaves the log, so that
    // the journal holds none of the pages dropped below and no replay can
    // bring their old bytes back.
    int ret = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    if (!ret && ext4_should_journal_data(i)) ret = ext4_jdata_release(i);
    if (ret) return ret;
    unsigned bits = i->i_blkbits;
    loff_t bs = static_cast<loff_t>(i->i_sb->s_blocksize);
    loff_t s = (offset + bs - 1) & ~(bs - 1), e = end & ~(bs - 1);
    u32 first = static_cast<u32>(s >> bits);
    u32 count = e > s ? static_cast<u32>((e - s) >> bits) : 0;
    // A partial block past the end of the file is allocated whole; one
    // that also holds the head of the range keeps its bytes before it.
    if (new_size && (end & (bs - 1)) && s <= e) count++;
    ext4_set_inode_state(i, IST_DIOREAD_LOCK);
    smp_mb();
    inode_dio_wait(i);
    if (count) {
        truncate_pagecache_range(i, s, (static_cast<loff_t>(first + count) << bits) - 1);
        i->i_mtime = i->i_ctime = ext4_current_time(i);
        ret = ext4_alloc_file_blocks(f, first, count, new_size, flags | GET_BLOCKS_CONVERT_UNWRITTEN);
    }
    if (!ret && ((offset & (bs - 1)) || (end & (bs - 1)))) {
        // The edges: the size (or the mark of blocks past it) first, then
        // the bytes inside the file.
        // The inode, and the edge blocks when they pass the log.
        handle_t* handle = ext4_journal_start(i, EXT4_HT_MISC, ext4_should_journal_data(i) ? 3 : 1);
        if (IS_ERR(handle)) {
            ret = static_cast<int>(PTR_ERR(handle));
            ext4_std_error(i->i_sb, ret);
        } else {
            i->i_mtime = i->i_ctime = ext4_current_time(i);
            if (new_size) fallocate_raise_size(i, new_size);
            else if (end > i->i_size) ext4_set_inode_flag(i, IFL_EOFBLOCKS);
            ret = ext4_mark_inode_dirty(handle, i);
            // The edges' zeroing commits with the size it goes with.
            loff_t zend = end < i->i_size ? end : i->i_size;
            if (!ret && offset < zend) ret = ext4_zero_partial_blocks(handle, i, offset, zend);
            if (f->f_flags & (O_DSYNC | __O_SYNC)) handle->wants_sync = 1;
            int err = ext4_journal_stop(handle);
            if (!ret) ret = err;
        }
    }
    ext4_clear_inode_state(i, IST_DIOREAD_LOCK);
    return ret;
}

// Removes bytes [offset, offset + len), whole clusters, and moves the rest
// of the file down over them; the range must end inside the file (else it
// is a truncate).
int ext4_collapse_range(inode* i, loff_t offset, loff_t len) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    loff_t cluster = static_cast<loff_t>(i->i_sb->s_blocksize) * sbi->s_cluster_ratio;
    if ((offset | len) & (cluster - 1)) return -EINVAL;
    if (!S_ISREG(i->i_mode)) return -EINVAL;
    unsigned bits = i->i_blkbits;
    u32 first = static_cast<u32>(offset >> bits), kept = static_cast<u32>((offset + len) >> bits);
    mutex_lock(&i->i_mutex);
    // Inline content has no blocks to move.
    int ret = ext4_convert_inline_data(i);
    if (!ret && offset + len >= i->i_size) ret = -EINVAL;
    else if (!ext4_test_inode_flag(i, IFL_EXTENTS)) ret = -EOPNOTSUPP;
    // Everything from the range on is written first and dropped from the
    // cache below; journalled data leaves the log too (see zero range).
    loff_t page_start = offset & ~static_cast<loff_t>(PAGE_CACHE_SIZE - 1);
    if (!ret) ret = filemap_write_and_wait_range(i->i_mapping, page_start, static_cast<loff_t>(~0ULL >> 1));
    if (!ret && ext4_should_journal_data(i)) ret = ext4_jdata_release(i);
    if (ret) {
        mutex_unlock(&i->i_mutex);
        return ret;
    }
    truncate_pagecache(i, page_start);
    ext4_set_inode_state(i, IST_DIOREAD_LOCK);
    smp_mb();
    inode_dio_wait(i);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, PREALLOC_STEP_CREDITS);
    if (IS_ERR(handle)) {
        ret = static_cast<int>(PTR_ERR(handle));
    } else {
        down_write(&EXT4_I(i)->i_data_sem);
        ret = ext4_ext_collapse(handle, i, first, kept);
        if (!ret) {
            loff_t size = i->i_size - len;
            i_size_write(i, size);
            EXT4_I(i)->i_disksize = size;
        }
        up_write(&EXT4_I(i)->i_data_sem);
        if (!ret) {
            if (IS_SYNC(i)) handle->wants_sync = 1;
            i->i_mtime = i->i_ctime = ext4_current_time(i);
            ret = ext4_mark_inode_dirty(handle, i);
        }
        int err = ext4_journal_stop(handle);
        if (!ret) ret = err;
    }
    ext4_clear_inode_state(i, IST_DIOREAD_LOCK);
    mutex_unlock(&i->i_mutex);
    return ret;
}

long ext4_fallocate(file* f, int mode, loff_t offset, loff_t len) {
    inode* i = file_inode(f);
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_COLLAPSE_RANGE))
        return -EOPNOTSUPP;
    if (offset < 0 || len <= 0) return -EINVAL;
    if (int err = ext4_journal_check_start(i->i_sb)) return err;
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        mutex_lock(&i->i_mutex);
        long ret = ext4_punch_hole(i, offset, len);
        mutex_unlock(&i->i_mutex);
        return ret;
    }
    if (mode & FALLOC_FL_COLLAPSE_RANGE) return ext4_collapse_range(i, offset, len);
    if (!S_ISREG(i->i_mode)) return mode & FALLOC_FL_ZERO_RANGE ? -EINVAL : -ENODEV;
    unsigned bits = i->i_blkbits;
    if (len > i->i_sb->s_maxbytes - offset) return -EFBIG;
    loff_t end = offset + len;
    u64 last = (static_cast<u64>(end) + i->i_sb->s_blocksize - 1) >> bits;
    if (last > EXT_MAX_BLOCKS) return -EFBIG;
    u32 first = static_cast<u32>(offset >> bits);
    u32 count = static_cast<u32>(last - first);
    int flags = GET_BLOCKS_CREATE_UNWRIT_EXT | (mode & FALLOC_FL_KEEP_SIZE ? GET_BLOCKS_KEEP_SIZE : 0);
    mutex_lock(&i->i_mutex);
    // Unwritten runs are an extent-tree matter.
    int ret = ext4_convert_inline_data(i);
    if (!ret && !ext4_test_inode_flag(i, IFL_EXTENTS)) ret = -EOPNOTSUPP;
    // Delayed blocks in the range take their reserved blocks first.
    if (!ret && EXT4_I(i)->i_reserved_data_blocks) ret = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    loff_t new_size = 0;
    if (!ret && !(mode & FALLOC_FL_KEEP_SIZE) && end > i->i_size) {
        new_size = end;
        ret = inode_newsize_ok(i, new_size);
    }
    if (!ret)
        ret = mode & FALLOC_FL_ZERO_RANGE ? ext4_zero_range(f, offset, end, new_size, flags)
                                          : ext4_alloc_file_blocks(f, first, count, new_size, flags);
    if (!ret && (f->f_flags & (O_DSYNC | __O_SYNC)) && EXT4_SB(i->i_sb)->s_journal)
        ret = jbd2_complete_transaction(EXT4_SB(i->i_sb)->s_journal, EXT4_I(i)->i_sync_tid);
    mutex_unlock(&i->i_mutex);
    return ret;
}

}  // namespace

namespace {

// Where the file's extended attributes lie: the inode's own record past
// its fixed part, or the attribute block.
int fiemap_xattr(inode* i, fiemap_info* info) {
    u64 physical = 0, length = 0;
    u32 flags = FIEMAP_EXTENT_LAST;
    if (ext4_test_inode_state(i, IST_XATTR)) {
        ext4_iloc iloc;
        int err = __ext4_get_inode_loc(i, &iloc, 0);
        if (err) return err;
        const u32 offset = EXT4_GOOD_OLD_INODE_SIZE + EXT4_I(i)->i_extra_isize;
        physical = static_cast<u64>(iloc.bh->b_blocknr) * i->i_sb->s_blocksize + iloc.offset + offset;
        length = static_cast<u64>(EXT4_SB(i->i_sb)->s_inode_size) - offset;
        flags |= FIEMAP_EXTENT_DATA_INLINE;
        brelse(iloc.bh);
    } else if (EXT4_I(i)->i_file_acl) {
        physical = EXT4_I(i)->i_file_acl * i->i_sb->s_blocksize;
        length = i->i_sb->s_blocksize;
    }
    if (!physical) return 0;
    int err = fiemap_fill_next_extent(info, 0, physical, length, flags);
    return err < 0 ? err : 0;
}

}  // namespace

// Extent reports. Files mapped block by block take the generic walk; the
// extent tree is walked here, since the generic walk sees only written
// blocks and would leave preallocated (unwritten) extents out.
int ext4_fiemap(inode* i, fiemap_info* info, u64 start, u64 len) {
    if (ext4_has_inline_data(i)) {
        int has_inline = 1;
        int err = ext4_inline_data_fiemap(i, info, &has_inline, start, len);
        if (has_inline) return err;
    }
    if (info->fi_flags & FIEMAP_FLAG_CACHE) {
        int err = ext4_ext_precache(i);
        if (err) return err;
    }
    if (!ext4_test_inode_flag(i, IFL_EXTENTS)) return generic_block_fiemap(i, info, start, len, ext4_get_block);
    int err = fiemap_check_flags(info, FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR);
    if (err) return err;
    if (info->fi_flags & FIEMAP_FLAG_XATTR) return fiemap_xattr(i, info);
    if (!len) return 0;
    const unsigned bits = i->i_blkbits;
    u64 first = start >> bits;
    u64 last = (start + len - 1 < start ? ~u64{0} : start + len - 1) >> bits;
    if (first > EXT_MAX_BLOCKS - 1) return 0;
    if (last > EXT_MAX_BLOCKS - 1) last = EXT_MAX_BLOCKS - 1;
    return ext4_fill_fiemap_extents(i, info, static_cast<u32>(first), last + 1);
}

namespace {

// Seeking for data and holes. An unwritten run reads as zeros except where
// the page cache holds what was written into it and not yet converted:
// the cached, up-to-date (or unwritten-mapped) blocks of [*pos, end) are
// data, the rest holes. True, with *pos at the first block of the kind
// wanted.
bool unwritten_run_has(inode* i, bool want_data, loff_t end, loff_t* pos) {
    loff_t at = *pos;
    while (at < end) {
        unsigned long index = static_cast<unsigned long>(at >> PAGE_CACHE_SHIFT);
        loff_t page_start = static_cast<loff_t>(index) << PAGE_CACHE_SHIFT;
        page* p = find_lock_page(i->i_mapping, index);
        if (!p) {
            if (!want_data) {
                *pos = at;
                return true;
            }
        } else if (page_has_buffers(p)) {
            buffer_head* head = page_buffers(p);
            buffer_head* bh = head;
            loff_t off = page_start;
            do {
                loff_t next = off + static_cast<loff_t>(bh->b_size);
                if (next > at && off < end && (buffer_uptodate(bh) || buffer_flag(bh, BUF_UNWRITTEN)) == want_data) {
                    *pos = off > at ? off : at;
                    unlock_page(p);
                    put_page(p);
                    return true;
                }
                off = next;
                bh = bh->b_page_next;
            } while (bh != head);
        }
        if (p) {
            unlock_page(p);
            put_page(p);
        }
        at = page_start + static_cast<loff_t>(PAGE_CACHE_SIZE);
    }
    return false;
}

// The first data (or hole) at or after offset; the end of file counts as
// a hole. Caller holds i_mutex.
loff_t seek_data_or_hole(inode* i, loff_t offset, bool want_data) {
    loff_t size = i_size_read(i);
    if (offset < 0 || offset >= size) return -ENXIO;
    // Content kept in the inode is all data.
    if (ext4_has_inline_data(i)) return want_data ? offset : size;
    unsigned bits = i->i_blkbits;
    u32 last = static_cast<u32>((size - 1) >> bits);
    loff_t pos = offset;
    for (u32 b = static_cast<u32>(offset >> bits); b <= last;) {
        if ((static_cast<loff_t>(b) << bits) > pos) pos = static_cast<loff_t>(b) << bits;
        struct ext4_map_blocks map = {};
        map.m_lblk = b;
        map.m_len = last - b + 1;
        int ret = ext4_map_blocks(nullptr, i, &map, 0);
        if (ret < 0) return ret;
        u32 len = ret > 0 ? static_cast<u32>(ret) : (map.m_len ? map.m_len : 1);
        if (ret > 0 && !(map.m_flags & EXT4_MAP_UNWRITTEN)) {
            if (want_data) return pos;
        } else if (ret > 0) {
            loff_t end = static_cast<loff_t>(b + len) << bits;
            if (unwritten_run_has(i, want_data, end, &pos)) return pos < size ? pos : size;
        } else {
            // Delayed blocks are data that is not yet on the disk.
            ext4_extent_status es;
            ext4_es_find_delayed_extent_range(i, b, b + len - 1, &es);
            if (!es.es_len) {
                if (!want_data) return pos;
            } else if (want_data) {
                loff_t at = static_cast<loff_t>(es.es_lblk) << bits;
                return at > pos ? at : pos;
            } else if (es.es_lblk > b) {
                return pos;
            } else {
                len = es.es_len - (b - es.es_lblk);
            }
        }
        if (b + len < b) break;
        b += len;
    }
    return want_data ? -ENXIO : size;
}

// Block-mapped files end where their map does.
loff_t ext4_llseek(file* f, loff_t offset, int whence) {
    inode* i = f->f_mapping->host;
    loff_t maxsize = ext4_test_inode_flag(i, IFL_EXTENTS) ? i->i_sb->s_maxbytes : EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(f, offset, whence, maxsize, i_size_read(i));
    mutex_lock(&i->i_mutex);
    loff_t pos = seek_data_or_hole(i, offset, whence == SEEK_DATA);
    mutex_unlock(&i->i_mutex);
    return pos < 0 ? pos : vfs_setpos(f, pos, maxsize);
}

}  // namespace

// A file emptied to be rewritten gets its delayed blocks allocated at its
// close. The last writer's close: space kept for the file's growth goes back,
// unless delayed blocks still wait for it.
static int ext4_release_file(inode* i, file* f) {
    if (ext4_test_and_clear_inode_state(i, IST_DA_ALLOC_CLOSE)) ignore_result(ext4_alloc_da_blocks(i));
    if ((f->f_mode & FMODE_WRITE) && atomic_read(&i->i_writecount) == 1 && !EXT4_I(i)->i_reserved_data_blocks) {
        down_write(&EXT4_I(i)->i_data_sem);
        ext4_discard_preallocations(i);
        up_write(&EXT4_I(i)->i_data_sem);
    }
    return 0;
}

const file_operations ext4_file_operations = {
    .llseek = ext4_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = ext4_file_write_iter,
    .unlocked_ioctl = ext4_ioctl,
    .mmap = ext4_file_mmap,
    .open = ext4_file_open,
    .release = ext4_release_file,
    .fsync = ext4_sync_file,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = ext4_fallocate,
};

const inode_operations ext4_file_inode_operations = {
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = ext4_fiemap,
};

// Targets of 60 bytes or more lie in a data block, read through the page
// cache; shorter ones lie in the inode's block-map area.
const inode_operations ext4_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = generic_readlink,
    .put_link = page_put_link,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};

const inode_operations ext4_fast_symlink_inode_operations = {
    .follow_link = simple_follow_link,
    .readlink = generic_readlink,
    .setattr = ext4_setattr,
    .getattr = ext4_getattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = ext4_listxattr,
    .removexattr = generic_removexattr,
};
