// ext4 direct I/O: reads and writes between user memory and the disk,
// past the page cache, through the generic direct-I/O engine.
#include <ulvek/aio.h>
#include <ulvek/bug.h>
#include <ulvek/direct-io.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/uio.h>

#include "ext4.h"
#include "inline.h"

namespace {

// Reads of every file, and writes of block-mapped files or writes that
// end past the size. A write inside the size allocates nothing (a hole
// ends the direct part; the caller writes the rest through the page
// cache); one ending past it allocates written blocks beyond the on-disk
// size with the inode on the orphan list, so that a crash before the size
// is raised leaves no block past it.
ssize_t ext4_ind_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    ext4_incore_inode* ei = EXT4_I(i);
    size_t count = iov_iter_count(iter);
    bool orphan = false;
    if (rw == WRITE && offset + static_cast<loff_t>(count) > ei->i_disksize) {
        handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
        if (IS_ERR(handle)) return PTR_ERR(handle);
        int err = ext4_orphan_add(handle, i);
        int stop = ext4_journal_stop(handle);
        if (err) return err;
        orphan = true;
        if (stop) {
            ignore_result(ext4_orphan_del(nullptr, i));
            return stop;
        }
    }
    // The sizes are raised and the orphan removed below, after the data:
    // such a request is never left queued (the engine queues one that
    // stays inside the in-memory size, which may lie past the disk's).
    kiocb sync;
    init_sync_kiocb(&sync, iocb->ki_filp);
    sync.ki_pos = iocb->ki_pos;
    const iov_iter start = *iter;
    int retries = 0;
    ssize_t ret;
    for (;;) {
        ret = __blockdev_direct_IO(rw, orphan ? &sync : iocb, i, i->i_sb->s_bdev, iter, offset, ext4_get_block,
                                   nullptr, nullptr, DIOF_LOCKING | DIOF_SKIP_HOLES);
        if (ret != -ENOSPC || !ext4_should_retry_alloc(i->i_sb, &retries)) break;
        *iter = start;
    }
    if (!orphan) return ret;
    if (ret > 0) {
        // The written bytes count from now on.
        loff_t end = offset + ret;
        handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
        if (IS_ERR(handle)) {
            ret = PTR_ERR(handle);
        } else {
            if (end > i_size_read(i)) i_size_write(i, end);
            down_write(&ei->i_data_sem);
            ext4_update_i_disksize(i, end);
            up_write(&ei->i_data_sem);
            int err = ext4_mark_inode_dirty(handle, i);
            int stop = ext4_journal_stop(handle);
            if (err) ret = err;
            else if (stop) ret = stop;
        }
    }
    // Blocks mapped past what was written and counted go again, still
    // under the orphan list's cover.
    if (ret < static_cast<ssize_t>(count)) ext4_truncate_failed_write(i);
    if (i->i_nlink) ignore_result(ext4_orphan_del(nullptr, i));
    return ret;
}

// The engine's completion of a request: an asynchronous write's I/O end
// learns what reached the disk and is let go; the last reference converts
// that range (the engine's completion then runs in process context), so
// the request completes only once its blocks read as written. A failed
// request converts nothing: its blocks keep reading as zeroes.
void ext4_end_io_dio(kiocb* iocb, loff_t offset, ssize_t bytes, void*) {
    auto* io = static_cast<ext4_io_end*>(iocb->ki_private);
    if (!io) return;
    iocb->ki_private = nullptr;
    io->offset = offset;
    io->size = bytes > 0 ? bytes : 0;
    ignore_result(ext4_put_io_end(io));
}

// A write inside the size of an extent file: holes and preallocated runs
// take the data as unwritten blocks, which become written only once the
// data is on the disk, so a crash between never exposes old disk contents
// and a reader in between sees zeros. An overwrite of written blocks
// (found by the caller under the inode's lock) lets the lock go and holds
// off truncation with i_data_sem instead.
ssize_t ext4_ext_direct_IO(kiocb* iocb, iov_iter* iter, loff_t offset) {
    file* f = iocb->ki_filp;
    inode* i = f->f_mapping->host;
    ext4_incore_inode* ei = EXT4_I(i);
    bool overwrite = iocb->ki_private && *static_cast<int*>(iocb->ki_private);
    iocb->ki_private = nullptr;
    atomic_inc(&i->i_dio_count);
    ext4_io_end* io = nullptr;
    if (overwrite) {
        down_read(&ei->i_data_sem);
        mutex_unlock(&i->i_mutex);
    } else {
        // The inode's conversion state belongs to the holder of its lock
        // (overwrites, which run without it, leave it alone).
        ext4_clear_inode_state(i, IST_DIO_UNWRITTEN);
        // An asynchronous write carries an I/O end, whose one reference
        // the request holds: the completion drops it, so the conversion
        // always comes before the request's event, however early the bios
        // end.
        if (is_aio_kiocb(iocb)) {
            io = ext4_init_io_end(i, GFP_NOFS);
            if (!io) {
                inode_dio_done(i);
                return -ENOMEM;
            }
            iocb->ki_private = io;
        }
        i->i_private = io;
    }
    ssize_t ret = __blockdev_direct_IO(WRITE, iocb, i, i->i_sb->s_bdev, iter, offset,
                                       overwrite ? ext4_get_block_write_nolock : ext4_get_block_write,
                                       ext4_end_io_dio, nullptr, 0);
    if (io) {
        i->i_private = nullptr;
        // Nothing was submitted (the completion never ran): the request's
        // reference goes here; what was mapped stays unwritten.
        if (ret != -EIOCBQUEUED && iocb->ki_private) {
            WARN_ON(iocb->ki_private != io);
            iocb->ki_private = nullptr;
            ignore_result(ext4_put_io_end(io));
        }
    } else if (!overwrite && ext4_test_and_clear_inode_state(i, IST_DIO_UNWRITTEN) && ret > 0) {
        int err = ext4_convert_unwritten_extents(nullptr, i, offset, ret);
        if (err) ret = err;
    }
    inode_dio_done(i);
    if (overwrite) {
        up_read(&ei->i_data_sem);
        mutex_lock(&i->i_mutex);
    }
    return ret;
}

}  // namespace

ssize_t ext4_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    // Journalled data and content kept in the inode go through the page
    // cache.
    if (ext4_should_journal_data(i) || ext4_has_inline_data(i)) return 0;
    if (rw == WRITE && ext4_test_inode_state(i, IST_MAY_INLINE)) {
        // The file is settling on blocks: it must not turn inline later.
        int err = ext4_convert_inline_data(i);
        if (err) return err;
        if (ext4_has_inline_data(i)) return 0;
    }
    // Nothing to read at or past the end (the block map may not even
    // reach that far).
    if (rw == READ && offset >= i_size_read(i)) return 0;
    if (rw == READ || !ext4_test_inode_flag(i, IFL_EXTENTS) ||
        offset + static_cast<loff_t>(iov_iter_count(iter)) > i_size_read(i))
        return ext4_ind_direct_IO(rw, iocb, iter, offset);
    return ext4_ext_direct_IO(iocb, iter, offset);
}
