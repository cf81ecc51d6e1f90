// Direct I/O on block-mapped files: the user's pages go to the device in
// bios built from the file system's block mappings, bypassing the page
// cache. Holes read as zeros; a write that meets a hole stops there and the
// caller writes the rest through the cache.
#include <asm/page.h>
#include <asm/uaccess.h>
#include <ulvek/aio.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bug.h>
#include <ulvek/direct-io.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

namespace {

constexpr unsigned DIO_PAGES = 64;    // user pages pinned at a time
constexpr unsigned DIO_REAP_EVERY = 64;

// One request in flight.
struct dio {
    int rw;
    unsigned blkbits;        // the unit of this request (file or device block)
    unsigned blkfactor;      // i_blkbits - blkbits
    inode* owner;
    bdev* dev;
    get_block_t get_block;
    loff_t i_size;           // sampled at submission
    sector_t block_in_file;  // current block, in blkbits units
    sector_t final_block;
    // The mapping being consumed.
    buffer_head map_bh;
    unsigned blocks_available;
    sector_t next_block_for_io;
    // The bio being filled.
    bio* cur;
    sector_t bio_next_block;
    unsigned bios_started;
    // Completion.
    spinlock lock;           // guards: refs, io_error, waiter
    int refs;
    int io_error;
    task_struct* waiter;
    ssize_t result;
    bool start_zero_done;    // the head of a new partial block was zeroed
    int flags;               // DIOF_*
    bool is_async;           // completes to the request's AIO context
    bool defer_completion;   // ... from the super block's workqueue
    kiocb* iocb;
    dio_iodone_t end_io;
    work_item complete_work;
};

ssize_t dio_complete(dio* d, loff_t offset, ssize_t ret, bool is_async);

void dio_aio_complete_work(work_item* w) {
    dio* d = container_of(w, dio, complete_work);
    ignore_result(dio_complete(d, d->iocb->ki_pos, 0, true));
}

void dio_inode_done(inode* i) {
    if (atomic_dec_and_test(&i->i_dio_count)) wake_up_bit(&i->i_dio_count, 0);
}

void dio_bio_end_io(bio* b, int err) {
    auto* d = static_cast<dio*>(b->bi_private);
    // Pages read into are dirtied: the user's memory changed behind the
    // page tables' back.
    for (unsigned k = 0; k < b->bi_vcnt; k++) {
        page* p = b->bi_io_vec[k].page;
        if (!(d->rw & REQ_WRITE) && !err && !PageCompound(p)) set_page_dirty(p);
        put_page(p);
    }
    bio_put(b);
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    if (err) d->io_error = -EIO;
    int left = --d->refs;
    bool wake = left == 1 && d->waiter;
    task_struct* w = d->waiter;
    spin_unlock_irqrestore(&d->lock, flags);
    if (wake) wake_up_process(w);
    if (left) return;
    // The last bio of an asynchronous request whose submitter has returned.
    if (d->result && d->defer_completion) {
        INIT_WORK(&d->complete_work, dio_aio_complete_work);
        queue_work(d->owner->i_sb->s_dio_done_wq, &d->complete_work);
    } else {
        ignore_result(dio_complete(d, d->iocb->ki_pos, 0, true));
    }
}

void dio_submit(dio* d) {
    bio* b = d->cur;
    if (!b) return;
    d->cur = nullptr;
    b->bi_private = d;
    b->bi_end_io = dio_bio_end_io;
    {
        spin_irqsave_guard g(&d->lock);
        d->refs++;
    }
    submit_bio(d->rw, b);
}

void dio_wait_all(dio* d) {
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        {
            spin_irqsave_guard g(&d->lock);
            if (d->refs == 1) {
                d->waiter = nullptr;
                break;
            }
            d->waiter = current;
        }
        io_schedule_timeout(TIMEOUT_FOREVER);
    }
    __set_current_state(TASK_RUNNING);
}

// Adds a piece (a run of blocks in one page) to the request's bio.
void dio_add_piece(dio* d, page* p, unsigned offset, unsigned len, sector_t block) {
    if (d->cur && block != d->bio_next_block) dio_submit(d);
    for (;;) {
        if (!d->cur) {
            if (++d->bios_started >= DIO_REAP_EVERY) {
                dio_wait_all(d);
                d->bios_started = 0;
            }
            d->cur = bio_alloc(GFP_KERNEL, DIO_PAGES);
            d->cur->bi_bdev = d->dev;
            d->cur->bi_sector = block << (d->blkbits - 9);
        }
        if (bio_add_page(d->cur, p, len, offset) == len) break;
        dio_submit(d);
    }
    get_page(p);
    d->bio_next_block = block + (len >> d->blkbits);
}

// Maps the next run of the request; 0, or a get_block error.
int dio_map(dio* d) {
    buffer_head* bh = &d->map_bh;
    sector_t fs_start = d->block_in_file >> d->blkfactor;
    sector_t fs_end = (d->final_block - 1) >> d->blkfactor;
    bh->b_state = 0;
    bh->b_size = static_cast<u32>((fs_end - fs_start + 1) << d->owner->i_blkbits);
    // With DIOF_SKIP_HOLES a write inside the file allocates nothing: a
    // hole ends the direct part and the caller writes the rest buffered.
    int create = d->rw & REQ_WRITE;
    if (create && (d->flags & DIOF_SKIP_HOLES) && static_cast<loff_t>(fs_start) < (d->i_size >> d->owner->i_blkbits))
        create = 0;
    int err = d->get_block(d->owner, fs_start, bh, create);
    if (err) return err;
    if (!buffer_mapped(bh)) {
        d->blocks_available = 0;
        return 0;
    }
    d->blocks_available = bh->b_size >> d->blkbits;
    d->next_block_for_io = bh->b_blocknr << d->blkfactor;
    if (buffer_new(bh)) unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
    if (d->blkfactor) {
        // Starting inside a file-system block: a new one is written from its
        // start (the part before the request is zeroed), an old one from here.
        unsigned within = d->block_in_file & ((1u << d->blkfactor) - 1);
        d->blocks_available -= within;
        if (!buffer_new(bh)) d->next_block_for_io += within;
    }
    return 0;
}

// A write that starts (at_end false) or ends (true) inside a newly
// allocated file-system block writes zeros over the rest of that block, so
// that no stale disk contents become part of the file.
void dio_zero_block(dio* d, bool at_end) {
    d->start_zero_done = true;
    if (!d->blkfactor || !buffer_new(&d->map_bh)) return;
    unsigned per_fs_block = 1u << d->blkfactor;
    unsigned n = d->block_in_file & (per_fs_block - 1);
    if (!n) return;
    if (at_end) n = per_fs_block - n;
    dio_add_piece(d, zero_page, 0, n << d->blkbits, d->next_block_for_io);
    d->next_block_for_io += n;
}

// Pins up to DIO_PAGES pages of the iterator's current segment; returns
// the bytes covered (from *offset in the first page) or an error.
long pin_segment(iov_iter* it, page** pages, unsigned* offset, int write_to_pages) {
    if (!iov_iter_count(it)) return 0;
    if (it->mode & ITER_BVEC) {
        const bio_segment* s = it->bvec;
        pages[0] = s->page;
        get_page(s->page);
        *offset = s->offset + it->skip;
        return s->len - it->skip;
    }
    const iovec* v = it->iov;  // kvec has the same layout
    unsigned long addr = reinterpret_cast<unsigned long>(v->iov_base) + it->skip;
    unsigned long len = v->iov_len - it->skip;
    if (len > it->bytes_left) len = it->bytes_left;
    *offset = addr & ~PAGE_MASK;
    unsigned n = (*offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (n > DIO_PAGES) {
        n = DIO_PAGES;
        len = (n << PAGE_SHIFT) - *offset;
    }
    // Kernel vectors may still name user memory (a kernel caller passing a
    // process's buffer): only direct-mapped addresses are kernel pages.
    bool kernel = ((it->mode & ITER_KVEC) || get_fs().seg == KERNEL_DS.seg) &&
                  __virt_addr_valid(reinterpret_cast<void*>(addr));
    if (kernel) {
        for (unsigned k = 0; k < n; k++) {
            pages[k] = virt_to_page(reinterpret_cast<void*>((addr & PAGE_MASK) + (k << PAGE_SHIFT)));
            get_page(pages[k]);
        }
        return len;
    }
    int got = get_user_pages_fast(addr, n, write_to_pages, pages);
    if (got <= 0) return got ? got : -EFAULT;
    if (static_cast<unsigned>(got) < n) len = (static_cast<unsigned long>(got) << PAGE_SHIFT) - *offset;
    return len;
}

// Finishes a request and frees it; the final result.
ssize_t dio_complete(dio* d, loff_t offset, ssize_t ret, bool is_async) {
    if (ret == -EIOCBQUEUED) ret = 0;
    ssize_t transferred = d->result;
    if (!(d->rw & REQ_WRITE)) {
        if (offset >= d->i_size)
            transferred = 0;
        else if (offset + transferred > d->i_size)
            transferred = d->i_size - offset;
    }
    if (!ret) ret = d->io_error ? d->io_error : transferred;
    if (transferred > 0 && d->end_io) d->end_io(d->iocb, offset, transferred, nullptr);
    dio_inode_done(d->owner);
    if (is_async) {
        file* f = d->iocb->ki_filp;
        if (ret > 0 && (d->rw & REQ_WRITE) && ((f->f_flags & O_DSYNC) || IS_SYNC(d->owner))) {
            int err = vfs_fsync_range(f, offset, offset + ret - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0) ret = err;
        }
        aio_complete(d->iocb, ret, 0);
    }
    kfree(d);
    return ret;
}

bool needs_sync_completion(file* f, inode* i) { return (f->f_flags & O_DSYNC) || IS_SYNC(i); }

}  // namespace

int sb_init_dio_done_wq(super_block* sb) {
    workqueue* wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq) return -ENOMEM;
    // Another request may have made one meanwhile: the first stays.
    workqueue* old = nullptr;
    if (!__atomic_compare_exchange_n(&sb->s_dio_done_wq, &old, wq, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        destroy_workqueue(wq);
    return 0;
}

namespace {

// Drops the submitter's reference; the references left.
int dio_drop_submitter(dio* d) {
    spin_irqsave_guard g(&d->lock);
    return --d->refs;
}

}  // namespace

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* i, bdev* b, iov_iter* iter, loff_t offset,
                             get_block_t get_block, dio_iodone_t end_io, int flags) {
    unsigned i_blkbits = i->i_blkbits;
    unsigned blkbits = i_blkbits;
    size_t count = iov_iter_count(iter);
    loff_t end = offset + count;
    unsigned long align = offset | iov_iter_alignment(iter);
    if (align & ((1u << blkbits) - 1)) {
        if (!b) return -EINVAL;
        blkbits = ilog2(bdev_logical_block_size(b));
        if (align & ((1u << blkbits) - 1)) return -EINVAL;
    }
    if (!(rw & REQ_WRITE) && !count) return 0;
    auto* d = static_cast<dio*>(kzalloc(sizeof(dio), GFP_KERNEL));
    if (!d) return -ENOMEM;
    d->rw = (rw & REQ_WRITE) ? WRITE_SYNC : 0;
    d->iocb = iocb;
    d->end_io = end_io;
    d->flags = flags;
    d->owner = i;
    bool locking = (flags & DIOF_LOCKING) && !(rw & REQ_WRITE);
    if (locking) {
        mutex_lock(&i->i_mutex);
        int err = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
        if (err) {
            mutex_unlock(&i->i_mutex);
            kfree(d);
            return err;
        }
    }
    // Asynchronous unless a write grows the file (its new size is set by
    // the caller after we return, so the data must be there by then).
    d->is_async = is_aio_kiocb(iocb) &&
                  !((rw & REQ_WRITE) && end > i_size_read(i) && !(flags & DIOF_ASYNC_EXTEND));
    if (d->is_async && (rw & REQ_WRITE) && needs_sync_completion(iocb->ki_filp, i)) {
        d->defer_completion = true;
        if (!i->i_sb->s_dio_done_wq) {
            int err = sb_init_dio_done_wq(i->i_sb);
            if (err) {
                if (locking) mutex_unlock(&i->i_mutex);
                kfree(d);
                return err;
            }
        }
    }
    atomic_inc(&i->i_dio_count);
    d->blkbits = blkbits;
    d->blkfactor = i_blkbits - blkbits;
    d->dev = b;
    d->get_block = get_block;
    d->i_size = i_size_read(i);
    d->block_in_file = offset >> blkbits;
    d->final_block = end >> blkbits;
    d->refs = 1;
    spin_lock_init(&d->lock);
    const unsigned blocksize = 1u << blkbits;
    int err = 0;
    page* pages[DIO_PAGES];
    while (d->block_in_file < d->final_block && !err) {
        unsigned first_offset;
        long bytes = pin_segment(iter, pages, &first_offset, !(rw & REQ_WRITE));
        if (bytes <= 0) {
            err = bytes ? bytes : -EFAULT;
            break;
        }
        unsigned npages = (first_offset + bytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
        long done = 0;
        for (unsigned k = 0; k < npages && !err; k++) {
            unsigned from = k ? 0 : first_offset;
            unsigned to = min<unsigned long>(PAGE_SIZE, first_offset + bytes - (static_cast<unsigned long>(k) << PAGE_SHIFT));
            while (from < to && d->block_in_file < d->final_block) {
                if (!d->blocks_available) {
                    err = dio_map(d);
                    if (err) break;
                }
                if (!d->blocks_available) {
                    // A hole.
                    if (rw & REQ_WRITE) {
                        err = -ENOTBLK;
                        break;
                    }
                    if (static_cast<loff_t>(d->block_in_file << blkbits) >= ((d->i_size + blocksize - 1) & ~static_cast<loff_t>(blocksize - 1))) {
                        d->final_block = d->block_in_file;  // reads end at the end of file
                        break;
                    }
                    memzero_page(pages[k], from, blocksize);
                    d->block_in_file++;
                    from += blocksize;
                    done += blocksize;
                    continue;
                }
                if (!d->start_zero_done) dio_zero_block(d, false);
                unsigned chunk = min<unsigned long>(d->blocks_available, (to - from) >> blkbits);
                chunk = min<unsigned long>(chunk, d->final_block - d->block_in_file);
                BUG_ON(!chunk);
                dio_add_piece(d, pages[k], from, chunk << blkbits, d->next_block_for_io);
                if (chunk == d->blocks_available && buffer_flag(&d->map_bh, BUF_BOUNDARY)) dio_submit(d);
                d->next_block_for_io += chunk;
                d->block_in_file += chunk;
                d->blocks_available -= chunk;
                from += chunk << blkbits;
                done += chunk << blkbits;
            }
        }
        for (unsigned k = 0; k < npages; k++) put_page(pages[k]);
        iov_iter_advance(iter, done);
        d->result += done;
        if (done < bytes) break;
    }
    if (err == -ENOTBLK) err = 0;  // a short direct write: the rest goes buffered
    dio_zero_block(d, true);
    dio_submit(d);
    if (locking) mutex_unlock(&i->i_mutex);
    ssize_t ret = err;
    // A queued asynchronous request is finished by its last bio; anything
    // else is waited for here.
    if (d->is_async && !ret && d->result && (!(rw & REQ_WRITE) || static_cast<size_t>(d->result) == count))
        ret = -EIOCBQUEUED;
    else
        dio_wait_all(d);
    if (dio_drop_submitter(d) == 0) return dio_complete(d, offset, ret, false);
    BUG_ON(ret != -EIOCBQUEUED);
    return ret;
}
