// ext4 page I/O: writeback builds its own bios, merging blocks that follow
// each other on the disk, each bio holding a reference on the I/O-end
// record of the run it carries. A run written into unwritten extents is
// converted to written only when its last bio completed, in process
// context on the volume's conversion work queue, and its pages end their
// writeback only after that: until then the blocks read as zeroes, so a
// crash or a failed write never shows their old contents.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/writeback.h>

#include "ext4.h"

namespace {

kmem_cache* io_end_cachep;

// Waits on inodes' I/O ends, and the locks that serialise unaligned
// asynchronous direct writes: an inode uses the entries of its address.
constexpr unsigned EXT4_WQ_HASH_SZ = 37;
waitqueue_head ext4__ioend_wq[EXT4_WQ_HASH_SZ];
mutex ext4__aio_mutex[EXT4_WQ_HASH_SZ];

unsigned inode_hash(const inode* i) { return reinterpret_cast<unsigned long>(i) % EXT4_WQ_HASH_SZ; }

waitqueue_head* ioend_wq(const inode* i) { return &ext4__ioend_wq[inode_hash(i)]; }

// Ends the pages of a completed bio: a page ends its writeback once no
// buffer of it is still being written (its buffers may ride in several
// bios, completing in any order).
void ext4_finish_bio(bio* b) {
    const bool error = !bio_flagged(b, BIO_OK);
    for (unsigned k = 0; k < b->seg_count; k++) {
        const bio_segment& seg = b->segments[k];
        page* p = seg.page;
        if (!p) continue;
        if (error) {
            SetPageFlag(p, PG_error);
            if (p->mapping) mapping_set_error(static_cast<address_space*>(p->mapping), -EIO);
        }
        buffer_head* head = page_buffers(p);
        unsigned long flags;
        local_irq_save(flags);
        while (test_set_buffer_flag(head, BUF_PAGE_DONE_LOCK)) cpu_relax();
        unsigned under_io = 0, start = 0;
        buffer_head* bh = head;
        do {
            unsigned end = start + bh->b_size;
            if (end <= seg.offset || start >= seg.offset + seg.len) {
                if (buffer_flag(bh, BUF_ASYNC_WRITE)) under_io++;
            } else {
                clear_buffer_flag(bh, BUF_ASYNC_WRITE);
                if (error) {
                    set_buffer_flag(bh, BUF_WRITE_ERROR);
                    char name[32];
                    if (__printk_ratelimit(__func__))
                        printk(KERN_ERR "Buffer I/O error on device %s, logical block %llu\n",
                               bh->b_dev ? bdevname(bh->b_dev, name) : "?",
                               static_cast<unsigned long long>(bh->b_blocknr));
                }
            }
            start = end;
            bh = bh->b_page_next;
        } while (bh != head);
        clear_bit(BUF_PAGE_DONE_LOCK, &head->b_state);
        local_irq_restore(flags);
        if (!under_io) end_page_writeback(p);
    }
}

void ext4_release_io_end(ext4_io_end* io) {
    BUG_ON(!list_empty(&io->list));
    BUG_ON(io->flag & EXT4_IO_END_UNWRITTEN);
    WARN_ON(io->handle);
    inode* i = io->io_inode;
    for (bio* b = io->completed; b;) {
        bio* next = static_cast<bio*>(b->owner_data);
        ext4_finish_bio(b);
        bio_put(b);
        b = next;
    }
    kmem_cache_free(io_end_cachep, io);
    // Last: a waiter may free the inode once this count is down.
    if (atomic_dec_and_test(&EXT4_I(i)->i_ioend_count)) wake_up_all(ioend_wq(i));
}

void ext4_clear_io_unwritten_flag(ext4_io_end* io) {
    if (!(io->flag & EXT4_IO_END_UNWRITTEN)) return;
    __atomic_fetch_and(&io->flag, ~EXT4_IO_END_UNWRITTEN, __ATOMIC_SEQ_CST);
    inode* i = io->io_inode;
    if (atomic_dec_and_test(&EXT4_I(i)->i_unwritten)) wake_up_all(ioend_wq(i));
}

// After a failed bio only what the other bios wrote becomes written: the
// blocks of the failed one keep reading as zeroes, never as what they
// held before. Each page segment of a bio that succeeded is converted,
// in handles of the conversion's own.
int convert_written_parts(ext4_io_end* io) {
    if (io->handle) {
        jbd2_journal_free_reserved(io->handle);
        io->handle = nullptr;
    }
    const loff_t first = io->offset, end = io->offset + io->size;
    int ret = 0;
    for (bio* b = io->completed; b; b = static_cast<bio*>(b->owner_data)) {
        if (!bio_flagged(b, BIO_OK)) continue;
        for (unsigned k = 0; k < b->seg_count; k++) {
            const bio_segment& seg = b->segments[k];
            loff_t from = (static_cast<loff_t>(seg.page->index) << PAGE_CACHE_SHIFT) + seg.offset;
            loff_t to = from + seg.len;
            if (from < first) from = first;
            if (to > end) to = end;
            if (from >= to) continue;
            int err = ext4_convert_unwritten_extents(nullptr, io->io_inode, from, to - from);
            if (err && !ret) ret = err;
        }
    }
    return ret;
}

// Converts the run of one record; a failure leaves the run unwritten,
// reading as zeroes, and is reported (the message, and the file's next
// sync).
int end_io(ext4_io_end* io) {
    inode* i = io->io_inode;
    int ret;
    if (io->flag & EXT4_IO_END_FAILED) {
        ret = convert_written_parts(io);
    } else {
        handle_t* handle = io->handle;
        io->handle = nullptr;
        ret = ext4_convert_unwritten_extents(handle, i, io->offset, io->size);
    }
    if (ret < 0) {
        ext4_msg(i->i_sb, KERN_EMERG,
                 "failed to convert unwritten extents to written extents -- potential data loss!  "
                 "(inode %lu, offset %llu, size %ld, error %d)",
                 i->i_ino, static_cast<unsigned long long>(io->offset), static_cast<long>(io->size), ret);
        // The data is on the disk but its run still reads as zeroes: the
        // file's next sync reports it instead of success.
        mapping_set_error(i->i_mapping, ret);
    }
    ext4_clear_io_unwritten_flag(io);
    ext4_release_io_end(io);
    return ret;
}

void add_complete_io(ext4_io_end* io) {
    inode* i = io->io_inode;
    ext4_incore_inode* ei = EXT4_I(i);
    // Without a handle reserved at mapping time (writeback inside a
    // caller's handle reserves none) the conversion takes its own.
    unsigned long flags;
    spin_lock_irqsave(&ei->i_completed_io_lock, flags);
    if (list_empty(&ei->i_rsv_conversion_list))
        queue_work(EXT4_SB(i->i_sb)->rsv_conversion_wq, &ei->i_rsv_conversion_work);
    list_add_tail(&io->list, &ei->i_rsv_conversion_list);
    spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
}

void ext4_end_bio(bio* b, int err) {
    auto* io = static_cast<ext4_io_end*>(b->owner_data);
    b->on_complete = nullptr;
    if (bio_flagged(b, BIO_OK)) err = 0;
    else if (!err) err = -EIO;
    if (err) {
        inode* i = io->io_inode;
        // The cursor moved over what was done: back to where the bio began.
        u32 bytes = 0;
        for (unsigned k = 0; k < b->seg_count; k++) bytes += b->segments[k].len;
        const u64 first = b->cursor.sector - ((bytes - b->cursor.remaining) >> 9);
        ext4_warning(i->i_sb,
                     "I/O error %d writing to inode %lu (offset %llu size %ld starting block %llu)", err,
                     i->i_ino, static_cast<unsigned long long>(io->offset), static_cast<long>(io->size),
                     static_cast<unsigned long long>(first >> (i->i_blkbits - 9)));
        mapping_set_error(i->i_mapping, err);
        bio_clear_flag(b, BIO_OK);
        __atomic_fetch_or(&io->flag, EXT4_IO_END_FAILED, __ATOMIC_SEQ_CST);
    }
    if (io->flag & EXT4_IO_END_UNWRITTEN) {
        // Completions race: the chain head changes only by exchange. The
        // pages wait for the conversion.
        b->owner_data = __atomic_exchange_n(&io->completed, b, __ATOMIC_ACQ_REL);
        ext4_put_io_end_defer(io);
    } else {
        // Before the pages end: the inode may go once they have.
        ext4_put_io_end_defer(io);
        ext4_finish_bio(b);
        bio_put(b);
    }
}

}  // namespace

void ext4_end_io_rsv_work(work_item* work) {
    ext4_incore_inode* ei = container_of(work, ext4_incore_inode, i_rsv_conversion_work);
    list_link todo;
    INIT_LIST_HEAD(&todo);
    unsigned long flags;
    spin_lock_irqsave(&ei->i_completed_io_lock, flags);
    list_splice_init(&ei->i_rsv_conversion_list, &todo);
    spin_unlock_irqrestore(&ei->i_completed_io_lock, flags);
    while (!list_empty(&todo)) {
        ext4_io_end* io = list_entry(todo.next, ext4_io_end, list);
        BUG_ON(!(io->flag & EXT4_IO_END_UNWRITTEN));
        list_del_init(&io->list);
        ignore_result(end_io(io));
    }
}

ext4_io_end* ext4_init_io_end(inode* i, gfp_t gfp) {
    auto* io = static_cast<ext4_io_end*>(kmem_cache_zalloc(io_end_cachep, gfp));
    if (!io) return nullptr;
    atomic_inc(&EXT4_I(i)->i_ioend_count);
    io->io_inode = i;
    INIT_LIST_HEAD(&io->list);
    atomic_set(&io->count, 1);
    return io;
}

ext4_io_end* ext4_get_io_end(ext4_io_end* io) {
    atomic_inc(&io->count);
    return io;
}

int ext4_put_io_end(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return 0;
    if (io->flag & EXT4_IO_END_UNWRITTEN) return end_io(io);
    ext4_release_io_end(io);
    return 0;
}

void ext4_put_io_end_defer(ext4_io_end* io) {
    if (!atomic_dec_and_test(&io->count)) return;
    if (!(io->flag & EXT4_IO_END_UNWRITTEN) || !io->size) {
        if (io->handle) {
            jbd2_journal_free_reserved(io->handle);
            io->handle = nullptr;
        }
        ext4_clear_io_unwritten_flag(io);
        ext4_release_io_end(io);
        return;
    }
    add_complete_io(io);
}

void ext4_set_io_unwritten(ext4_io_end* io) {
    if (io->flag & EXT4_IO_END_UNWRITTEN) return;
    io->flag |= EXT4_IO_END_UNWRITTEN;
    atomic_inc(&EXT4_I(io->io_inode)->i_unwritten);
}

void ext4_ioend_wait(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    wait_event(*ioend_wq(i), atomic_read(&ei->i_ioend_count) == 0);
    flush_work(&ei->i_rsv_conversion_work);
}

mutex* ext4_aio_mutex(const inode* i) { return &ext4__aio_mutex[inode_hash(i)]; }

void ext4_unwritten_wait(inode* i) {
    wait_event(*ioend_wq(i), atomic_read(&EXT4_I(i)->i_unwritten) == 0);
}

void ext4_io_submit_init(struct ext4_io_submit* io, const wb_control* wbc) {
    io->io_op = wbc->sync_mode == SYNC_WAIT_ALL ? WRITE_SYNC : OP_WRITE;
    io->io_bio = nullptr;
    io->io_end = nullptr;
    io->io_next_block = 0;
}

void ext4_io_submit(struct ext4_io_submit* io) {
    bio* b = io->io_bio;
    if (!b) return;
    bio_get(b);
    submit_bio(static_cast<int>(io->io_op), b);
    bio_put(b);
    io->io_bio = nullptr;
}

namespace {

int io_submit_init_bio(struct ext4_io_submit* io, buffer_head* bh) {
    unsigned vecs = static_cast<unsigned>(bio_get_nr_vecs(bh->b_dev));
    if (!vecs || vecs > BIO_MAX_PAGES) vecs = BIO_MAX_PAGES;
    bio* b = bio_alloc(GFP_NOIO, vecs);
    if (!b) return -ENOMEM;
    b->cursor.sector = bh->b_blocknr * (bh->b_size >> 9);
    b->target_bdev = bh->b_dev;
    b->on_complete = ext4_end_bio;
    b->owner_data = ext4_get_io_end(io->io_end);
    io->io_bio = b;
    io->io_next_block = bh->b_blocknr;
    return 0;
}

int io_submit_add_bh(struct ext4_io_submit* io, page* p, buffer_head* bh) {
    if (io->io_bio && bh->b_blocknr != io->io_next_block) ext4_io_submit(io);
    for (;;) {
        if (!io->io_bio) {
            int err = io_submit_init_bio(io, bh);
            if (err) return err;
        }
        unsigned off = static_cast<unsigned>(reinterpret_cast<unsigned long>(bh->b_addr) & ~PAGE_MASK);
        if (bio_add_page(io->io_bio, p, bh->b_size, off) == bh->b_size) break;
        ext4_io_submit(io);
    }
    io->io_next_block++;
    return 0;
}

}  // namespace

int ext4_bio_write_page(struct ext4_io_submit* io, page* p, int len, wb_control* wbc, bool keep_towrite) {
    BUG_ON(!PageFlag(p, PG_locked));
    BUG_ON(PageFlag(p, PG_writeback));
    __test_set_page_writeback(p, keep_towrite);
    ClearPageFlag(p, PG_error);
    // The page straddles the end of the file: what lies past it goes out
    // as zeroes (the page may be mapped and written beyond it). Journalled
    // data keeps its tail zero through the log (a truncation's partial
    // block, a mapping's stores), and the journal may be writing those
    // blocks home right now: not a byte of them changes here.
    if (len < static_cast<int>(PAGE_CACHE_SIZE) && !ext4_should_journal_data(static_cast<address_space*>(p->mapping)->host))
        memzero_page(p, static_cast<unsigned>(len), PAGE_CACHE_SIZE - len);
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned block_start = 0;
    do {
        unsigned block_end = block_start + bh->b_size;
        if (block_start >= static_cast<unsigned>(len)) {
            clear_buffer_flag(bh, BUF_DIRTY);
            set_buffer_flag(bh, BUF_UPTODATE);
        } else if (!buffer_dirty(bh) || buffer_flag(bh, BUF_DELAYED) || !buffer_mapped(bh) ||
                   buffer_flag(bh, BUF_UNWRITTEN)) {
            // A hole between blocks: the bio so far cannot span it.
            if (!buffer_mapped(bh)) clear_buffer_flag(bh, BUF_DIRTY);
            ext4_io_submit(io);
        } else {
            if (test_clear_buffer_flag(bh, BUF_NEW)) unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
            set_buffer_flag(bh, BUF_ASYNC_WRITE);
        }
        block_start = block_end;
        bh = bh->b_page_next;
    } while (bh != head);
    int ret = 0, submitted = 0;
    bh = head;
    do {
        if (!buffer_flag(bh, BUF_ASYNC_WRITE)) continue;
        ret = io_submit_add_bh(io, p, bh);
        if (ret) {
            // Nothing is lost: the page is written again later.
            redirty_page_for_writepage(wbc, p);
            do {
                clear_buffer_flag(bh, BUF_ASYNC_WRITE);
                bh = bh->b_page_next;
            } while (bh != head);
            break;
        }
        submitted++;
        clear_buffer_flag(bh, BUF_DIRTY);
    } while ((bh = bh->b_page_next) != head);
    unlock_page(p);
    if (!submitted) end_page_writeback(p);
    return ret;
}

int ext4_init_pageio() {
    for (waitqueue_head& q : ext4__ioend_wq) init_waitqueue_head(&q);
    for (mutex& m : ext4__aio_mutex) mutex_init(&m);
    io_end_cachep = kmem_cache_create("ext4_io_end", sizeof(ext4_io_end), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    return io_end_cachep ? 0 : -ENOMEM;
}

void ext4_exit_pageio() {
    kmem_cache_destroy(io_end_cachep);
    io_end_cachep = nullptr;
}
