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
#include <ulvek/init.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/panic.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <ulvek/writeback.h>

namespace {

constexpr unsigned DIO_PAGES = 64;       // user pages pinned at a time
constexpr unsigned DIO_REAP_EVERY = 64;  // bios started between reapings

// One request, from submission to its completion.
struct dio {
    int flags;  // DIOF_*
    int rw;
    inode* owner;
    loff_t i_size;  // sampled at submission
    dio_iodone_t end_io;
    void* private_data;  // b_fs_data of the last mapping, for end_io
    // Taken with interrupts saved: bios complete in interrupt context.
    spinlock bio_lock;  // guards: refs, bio_list, waiter
    int page_errors;    // first failure to pin user pages
    bool is_async;      // completes to the request's AIO context
    bool defer_completion;  // ... from the super block's workqueue
    int io_error;
    unsigned refs;      // the submitter's plus one per bio in flight
    bio* bio_list;      // completed, not yet reaped (through next)
    task_struct* waiter;
    kiocb* iocb;
    ssize_t result;     // bytes submitted or zero-filled so far
    work_item complete_work;
};

kmem_cache* dio_cache;

// The submitter's state while it builds the request's bios.
struct dio_submit {
    unsigned blkbits;    // the unit of this request (file or device block)
    unsigned blkfactor;  // i_blkbits - blkbits
    bool start_zero_done;  // the head of a new partial block was zeroed
    int pages_in_io;       // estimate of pages still to be added, sizes bios
    sector_t block_in_file;  // current block, in blkbits units
    sector_t final_block;    // end of the request (exclusive)
    unsigned blocks_available;  // left of the last mapping
    unsigned reap_counter;
    bool boundary;  // the mapping ends where the disk's next block is far
    get_block_t get_block;
    dio_submit_t* submit_io;
    loff_t logical_offset_in_bio;  // file offset of the open bio's first byte
    sector_t final_block_in_bio;   // the block after the open bio's last
    sector_t next_block_for_io;
    // The piece being gathered before it goes into a bio.
    page* cur_page;
    unsigned cur_page_offset, cur_page_len;
    sector_t cur_page_block;
    loff_t cur_page_fs_offset;
    iov_iter* iter;
    // Pinned user pages not yet consumed: [head, tail), the first starting
    // at from, the last ending at to.
    unsigned head, tail, from, to;
    buffer_head map_bh;
    bio* open_bio;  // the bio being filled
    page* pages[DIO_PAGES];  // last: not cleared at the start
};

ssize_t dio_complete(dio* d, loff_t offset, ssize_t ret, bool is_async);

void dio_aio_complete_work(work_item* w) {
    dio* d = container_of(w, dio, complete_work);
    ignore_result(dio_complete(d, d->iocb->ki_pos, 0, true));
}

// Releases a completed bio and its pages; 0, or -EIO when it failed.
int dio_bio_complete(dio* d, bio* b) {
    bool uptodate = bio_flagged(b, BIO_OK);
    if (!uptodate) d->io_error = -EIO;
    bool read = !(d->rw & OP_WRITE);
    if (d->is_async && read) {
        // Interrupt context: re-dirtying may need the page lock.
        bio_check_pages_dirty(b);
        return uptodate ? 0 : -EIO;
    }
    // Pages read into are dirtied: the user's memory changed behind the
    // page tables' back. One still dirty needs no page lock: writeback
    // that cleans it later writes what the read put there.
    for (unsigned k = 0; k < b->seg_count; k++) {
        page* p = b->segments[k].page;
        if (read && uptodate && !PageCompound(p) && !PageFlag(p, PG_dirty)) ignore_result(set_page_dirty_lock(p));
        put_page(p);
    }
    bio_put(b);
    return uptodate ? 0 : -EIO;
}

// Completion of a synchronous request's bio: queued for the submitter,
// which reaps it in process context.
void dio_bio_end_io(bio* b, int) {
    auto* d = static_cast<dio*>(b->owner_data);
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    b->next = d->bio_list;
    d->bio_list = b;
    if (--d->refs == 1 && d->waiter) wake_up_process(d->waiter);
    spin_unlock_irqrestore(&d->bio_lock, flags);
}

// Completion of an asynchronous request's bio: the last one finishes the
// request, through the workqueue when that must run in process context.
void dio_bio_end_aio(bio* b, int) {
    auto* d = static_cast<dio*>(b->owner_data);
    ignore_result(dio_bio_complete(d, b));
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    unsigned left = --d->refs;
    if (left == 1 && d->waiter) wake_up_process(d->waiter);
    spin_unlock_irqrestore(&d->bio_lock, flags);
    if (left) return;
    if (d->result && d->defer_completion) {
        INIT_WORK(&d->complete_work, dio_aio_complete_work);
        queue_work(d->owner->i_sb->s_dio_done_wq, &d->complete_work);
    } else {
        ignore_result(dio_complete(d, d->iocb->ki_pos, 0, true));
    }
}

void dio_bio_submit(dio* d, dio_submit* sdio) {
    bio* b = sdio->open_bio;
    sdio->open_bio = nullptr;
    sdio->boundary = false;
    b->owner_data = d;
    {
        spin_irqsave_guard g(&d->bio_lock);
        d->refs++;
    }
    if (d->is_async && !(d->rw & OP_WRITE)) bio_set_pages_dirty(b);
    if (sdio->submit_io)
        sdio->submit_io(d->rw, b, d->owner, sdio->logical_offset_in_bio);
    else
        submit_bio(d->rw, b);
}

// Waits for one completed bio; null once no bio is left in flight.
bio* dio_await_one(dio* d) {
    unsigned long flags;
    spin_lock_irqsave(&d->bio_lock, flags);
    while (d->refs > 1 && !d->bio_list) {
        __set_current_state(TASK_UNINTERRUPTIBLE);
        d->waiter = current;
        spin_unlock_irqrestore(&d->bio_lock, flags);
        io_schedule_timeout(TIMEOUT_FOREVER);
        spin_lock_irqsave(&d->bio_lock, flags);
        d->waiter = nullptr;
    }
    bio* b = d->bio_list;
    if (b) d->bio_list = b->next;
    spin_unlock_irqrestore(&d->bio_lock, flags);
    return b;
}

void dio_await_completion(dio* d) {
    while (bio* b = dio_await_one(d)) ignore_result(dio_bio_complete(d, b));
}

// Every so many bios, releases those already completed so that a long
// request does not hold all of its pages to the end; the first error.
int dio_bio_reap(dio* d, dio_submit* sdio) {
    int ret = 0;
    if (sdio->reap_counter++ < DIO_REAP_EVERY) return 0;
    for (;;) {
        bio* b;
        {
            spin_irqsave_guard g(&d->bio_lock);
            b = d->bio_list;
            if (b) d->bio_list = b->next;
        }
        if (!b) break;
        int err = dio_bio_complete(d, b);
        if (!ret) ret = err;
    }
    sdio->reap_counter = 0;
    return ret;
}

int dio_new_bio(dio* d, dio_submit* sdio, sector_t first_block) {
    int ret = dio_bio_reap(d, sdio);
    if (ret) return ret;
    bdev* dev = sdio->map_bh.b_dev;
    int nr_vecs = min(sdio->pages_in_io, bio_get_nr_vecs(dev));
    if (nr_vecs < 1) nr_vecs = 1;  // the estimate is only a hint
    bio* b = bio_alloc(GFP_KERNEL, nr_vecs);
    b->target_bdev = dev;
    b->cursor.sector = first_block << (sdio->blkbits - 9);
    b->on_complete = d->is_async ? dio_bio_end_aio : dio_bio_end_io;
    sdio->open_bio = b;
    sdio->boundary = false;
    sdio->logical_offset_in_bio = sdio->cur_page_fs_offset;
    return 0;
}

// Adds the current piece to the open bio, which takes over the piece's page
// reference; false when it does not fit.
bool dio_bio_add_page(dio_submit* sdio) {
    bio* b = sdio->open_bio;
    unsigned vecs = b->seg_count;
    if (bio_add_page(b, sdio->cur_page, sdio->cur_page_len, sdio->cur_page_offset) != sdio->cur_page_len)
        return false;
    if (sdio->cur_page_offset + sdio->cur_page_len == PAGE_SIZE) sdio->pages_in_io--;
    // Joined to the last segment: that one already holds the page.
    if (b->seg_count == vecs) put_page(sdio->cur_page);
    sdio->final_block_in_bio = sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits);
    sdio->cur_page = nullptr;
    return true;
}

// Puts the current piece into a bio: the open one when the piece continues
// it on the disk and in the file, else a new one.
int dio_send_cur_page(dio* d, dio_submit* sdio) {
    if (sdio->open_bio && (sdio->final_block_in_bio != sdio->cur_page_block ||
                      sdio->cur_page_fs_offset != sdio->logical_offset_in_bio + sdio->open_bio->cursor.remaining))
        dio_bio_submit(d, sdio);
    if (!sdio->open_bio) {
        int ret = dio_new_bio(d, sdio, sdio->cur_page_block);
        if (ret) return ret;
    }
    if (dio_bio_add_page(sdio)) return 0;
    dio_bio_submit(d, sdio);
    int ret = dio_new_bio(d, sdio, sdio->cur_page_block);
    if (ret) return ret;
    BUG_ON(!dio_bio_add_page(sdio));  // an empty bio takes any one piece
    return 0;
}

// Drops a piece that did not reach a bio.
void dio_release_cur_page(dio_submit* sdio) {
    if (sdio->cur_page) put_page(sdio->cur_page);
    sdio->cur_page = nullptr;
}

// Gathers a run of blocks of one page; adjacent runs merge into one piece
// before they reach a bio.
int submit_page_section(dio* d, dio_submit* sdio, page* p, unsigned offset, unsigned len, sector_t blocknr,
                        loff_t fs_offset) {
    int ret = 0;
    if (sdio->cur_page == p && sdio->cur_page_offset + sdio->cur_page_len == offset &&
        sdio->cur_page_block + (sdio->cur_page_len >> sdio->blkbits) == blocknr) {
        sdio->cur_page_len += len;
    } else {
        if (sdio->cur_page) {
            ret = dio_send_cur_page(d, sdio);
            dio_release_cur_page(sdio);
            if (ret) return ret;
        }
        get_page(p);
        sdio->cur_page = p;
        sdio->cur_page_offset = offset;
        sdio->cur_page_len = len;
        sdio->cur_page_block = blocknr;
        sdio->cur_page_fs_offset = fs_offset;
    }
    // The disk's next block is elsewhere: nothing can follow this bio.
    if (sdio->boundary) {
        ret = dio_send_cur_page(d, sdio);
        if (sdio->open_bio) dio_bio_submit(d, sdio);
        dio_release_cur_page(sdio);
    }
    return ret;
}

// A write that starts (at_end false) or ends (true) inside a newly
// allocated file-system block writes zeros over the rest of that block, so
// that no stale disk contents become part of the file.
void dio_zero_block(dio* d, dio_submit* sdio, bool at_end) {
    sdio->start_zero_done = true;
    if (!sdio->blkfactor || !buffer_new(&sdio->map_bh)) return;
    unsigned per_fs_block = 1u << sdio->blkfactor;
    unsigned n = sdio->block_in_file & (per_fs_block - 1);
    if (!n) return;
    sector_t first = sdio->block_in_file - n;
    if (at_end) {
        n = per_fs_block - n;
        first = sdio->block_in_file;
    }
    if (submit_page_section(d, sdio, zero_page, 0, n << sdio->blkbits, sdio->next_block_for_io,
                            static_cast<loff_t>(first) << sdio->blkbits))
        return;
    sdio->next_block_for_io += n;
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

// Pins the next run of user pages; 0 or an error.
int dio_refill_pages(dio* d, dio_submit* sdio) {
    bool write = d->rw & OP_WRITE;
    long bytes = pin_segment(sdio->iter, sdio->pages, &sdio->from, !write);
    if (bytes <= 0) {
        int err = bytes ? static_cast<int>(bytes) : -EFAULT;
        // Blocks the file system just mapped for this write would keep
        // whatever the disk held: fill them from the zero page, and report
        // the failure once they are used up.
        if (write && sdio->blocks_available) {
            if (!d->page_errors) d->page_errors = err;
            get_page(zero_page);
            sdio->pages[0] = zero_page;
            sdio->head = 0;
            sdio->tail = 1;
            sdio->from = 0;
            sdio->to = PAGE_SIZE;
            return 0;
        }
        return err;
    }
    iov_iter_advance(sdio->iter, static_cast<u32>(bytes));
    sdio->head = 0;
    sdio->tail = (sdio->from + bytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
    sdio->to = ((sdio->from + bytes - 1) & ~PAGE_MASK) + 1;
    return 0;
}

// Maps the next run of the request; 0 or an error.
int get_more_blocks(dio* d, dio_submit* sdio) {
    // Pinning failed: the blocks already mapped were zero-filled, now stop.
    if (d->page_errors) return d->page_errors;
    buffer_head* bh = &sdio->map_bh;
    inode* i = d->owner;
    sector_t fs_start = sdio->block_in_file >> sdio->blkfactor;
    sector_t fs_end = (sdio->final_block - 1) >> sdio->blkfactor;
    bh->b_state = 0;
    bh->b_size = static_cast<u32>((fs_end - fs_start + 1) << i->i_blkbits);
    // With DIOF_SKIP_HOLES a write inside the file allocates nothing: a
    // hole ends the direct part and the caller writes the rest buffered.
    int create = d->rw & OP_WRITE;
    if (create && (d->flags & DIOF_SKIP_HOLES) && static_cast<loff_t>(fs_start) < (d->i_size >> i->i_blkbits))
        create = 0;
    int err = sdio->get_block(i, fs_start, bh, create);
    d->private_data = bh->b_fs_data;
    if (err) return err;
    // An extent the file system must convert after the write (unwritten
    // blocks, say) is finished in process context.
    if (buffer_flag(bh, BUF_DEFER_COMPLETION) && !d->defer_completion) {
        d->defer_completion = true;
        if (!i->i_sb->s_dio_done_wq) return sb_init_dio_done_wq(i->i_sb);
    }
    return 0;
}

// Takes the new mapping in: how many blocks it gives and where they are.
void dio_use_mapping(dio_submit* sdio) {
    buffer_head* bh = &sdio->map_bh;
    sdio->blocks_available = bh->b_size >> sdio->blkbits;
    sdio->next_block_for_io = bh->b_blocknr << sdio->blkfactor;
    if (buffer_new(bh)) unmap_underlying_metadata(bh->b_dev, bh->b_blocknr);
    if (sdio->blkfactor) {
        // Starting inside a file-system block: a new one is written from its
        // start (the part before the request is zeroed), an old one from here.
        unsigned within = sdio->block_in_file & ((1u << sdio->blkfactor) - 1);
        sdio->blocks_available -= within;
        if (!buffer_new(bh)) sdio->next_block_for_io += within;
    }
}

// Walks the request: pins user pages, maps file blocks and submits the
// pieces. 0, -ENOTBLK at a hole of a write, or an error.
int do_direct_IO(dio* d, dio_submit* sdio) {
    const unsigned blkbits = sdio->blkbits;
    const unsigned blocksize = 1u << blkbits;
    bool write = d->rw & OP_WRITE;
    while (sdio->block_in_file < sdio->final_block) {
        if (sdio->head == sdio->tail) {
            int err = dio_refill_pages(d, sdio);
            if (err) return err;
        }
        page* p = sdio->pages[sdio->head];
        unsigned from = sdio->head ? 0 : sdio->from;
        unsigned to = sdio->head + 1 == sdio->tail ? sdio->to : PAGE_SIZE;
        sdio->head++;
        int err = 0;
        while (from < to) {
            if (!sdio->blocks_available) {
                err = get_more_blocks(d, sdio);
                if (err) break;
                if (buffer_mapped(&sdio->map_bh)) dio_use_mapping(sdio);
            }
            if (!sdio->blocks_available) {
                // A hole.
                if (write) {
                    err = -ENOTBLK;
                    break;
                }
                loff_t aligned = (d->i_size + blocksize - 1) & ~static_cast<loff_t>(blocksize - 1);
                if (static_cast<loff_t>(sdio->block_in_file << blkbits) >= aligned) {
                    sdio->final_block = sdio->block_in_file;  // reads end at the end of file
                    break;
                }
                memzero_page(p, from, blocksize);
                sdio->block_in_file++;
                from += blocksize;
                d->result += blocksize;
            } else {
                if (!sdio->start_zero_done) dio_zero_block(d, sdio, false);
                unsigned chunk = sdio->blocks_available;
                chunk = min(chunk, (to - from) >> blkbits);
                chunk = min<sector_t>(chunk, sdio->final_block - sdio->block_in_file);
                BUG_ON(!chunk);  // alignment was checked: every piece is whole blocks
                if (chunk == sdio->blocks_available) sdio->boundary = buffer_flag(&sdio->map_bh, BUF_BOUNDARY);
                err = submit_page_section(d, sdio, p, from, chunk << blkbits, sdio->next_block_for_io,
                                          static_cast<loff_t>(sdio->block_in_file) << blkbits);
                if (err) break;
                sdio->next_block_for_io += chunk;
                sdio->block_in_file += chunk;
                sdio->blocks_available -= chunk;
                from += chunk << blkbits;
                d->result += chunk << blkbits;
            }
            if (sdio->block_in_file == sdio->final_block) break;
        }
        put_page(p);
        if (err) return err;
    }
    return 0;
}

// Finishes a request and frees it; the final result.
ssize_t dio_complete(dio* d, loff_t offset, ssize_t ret, bool is_async) {
    if (ret == -EIOCBQUEUED) ret = 0;
    ssize_t transferred = d->result;
    if (!(d->rw & OP_WRITE)) {
        if (offset >= d->i_size)
            transferred = 0;
        else if (offset + transferred > d->i_size)
            transferred = d->i_size - offset;
    }
    if (!ret) ret = d->page_errors;
    if (!ret) ret = d->io_error;
    if (!ret) ret = transferred;
    // The file system learns what reached the disk: a failed request's
    // error in place of a count.
    if (d->result && d->end_io) d->end_io(d->iocb, offset, ret, d->private_data);
    inode_dio_done(d->owner);
    if (is_async) {
        file* f = d->iocb->ki_filp;
        if (ret > 0 && (d->rw & OP_WRITE) && ((f->f_flags & O_DSYNC) || IS_SYNC(d->owner))) {
            int err = vfs_fsync_range(f, offset, offset + ret - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0) ret = err;
        }
        aio_complete(d->iocb, ret, 0);
    }
    kmem_cache_free(dio_cache, d);
    return ret;
}

bool needs_sync_completion(file* f, inode* i) { return (f->f_flags & O_DSYNC) || IS_SYNC(i); }

// Drops the submitter's reference; the references left.
unsigned dio_drop_submitter(dio* d) {
    spin_irqsave_guard g(&d->bio_lock);
    return --d->refs;
}

int dio_init() {
    dio_cache = kmem_cache_create("dio", sizeof(dio), 64, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(dio_init);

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

void dio_end_io(bio* b, int err) {
    auto* d = static_cast<dio*>(b->owner_data);
    if (d->is_async)
        dio_bio_end_aio(b, err);
    else
        dio_bio_end_io(b, err);
}

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* i, bdev* b, iov_iter* iter, loff_t offset,
                             get_block_t get_block, dio_iodone_t end_io, dio_submit_t* submit_io, int flags) {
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
    bool write = rw & OP_WRITE;
    if (!write && !count) return 0;
    auto* d = static_cast<dio*>(kmem_cache_alloc(dio_cache, GFP_KERNEL));
    if (!d) return -ENOMEM;
    memset(d, 0, sizeof(*d));
    d->flags = flags;
    bool locking = (flags & DIOF_LOCKING) && !write;
    if (locking) {
        mutex_lock(&i->i_mutex);
        int err = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
        if (err) {
            mutex_unlock(&i->i_mutex);
            kmem_cache_free(dio_cache, d);
            return err;
        }
    }
    // Asynchronous unless a write grows the file (its new size is set by
    // the caller after we return, so the data must be there by then).
    d->is_async = is_aio_kiocb(iocb) && !(write && end > i_size_read(i) && !(flags & DIOF_ASYNC_EXTEND));
    d->owner = i;
    d->rw = write ? WRITE_SYNC : 0;
    if (d->is_async && write && needs_sync_completion(iocb->ki_filp, i)) {
        d->defer_completion = true;
        if (!i->i_sb->s_dio_done_wq) {
            int err = sb_init_dio_done_wq(i->i_sb);
            if (err) {
                if (locking) mutex_unlock(&i->i_mutex);
                kmem_cache_free(dio_cache, d);
                return err;
            }
        }
    }
    atomic_inc(&i->i_dio_count);

    dio_submit sdio;
    memset(&sdio, 0, offsetof(dio_submit, pages));
    sdio.blkbits = blkbits;
    sdio.blkfactor = i_blkbits - blkbits;
    sdio.block_in_file = offset >> blkbits;
    sdio.final_block = end >> blkbits;
    sdio.get_block = get_block;
    sdio.submit_io = submit_io;
    sdio.final_block_in_bio = static_cast<sector_t>(-1);
    sdio.next_block_for_io = static_cast<sector_t>(-1);
    sdio.iter = iter;
    sdio.map_bh.b_dev = b;
    // A zero-filled block at each end of a partial file-system block.
    sdio.pages_in_io = (sdio.blkfactor ? 2 : 0) + iov_iter_npages(iter, 0x7fffffff);
    d->end_io = end_io;
    d->iocb = iocb;
    d->i_size = i_size_read(i);
    d->refs = 1;
    spin_lock_init(&d->bio_lock);

    blk_plug plug;
    blk_start_plug(&plug);
    ssize_t ret = do_direct_IO(d, &sdio);
    if (ret == -ENOTBLK) ret = 0;  // a short direct write: the rest goes buffered
    dio_zero_block(d, &sdio, true);
    if (sdio.cur_page) {
        int err = dio_send_cur_page(d, &sdio);
        if (!ret) ret = err;
        dio_release_cur_page(&sdio);
    }
    if (sdio.open_bio) dio_bio_submit(d, &sdio);
    blk_finish_plug(&plug);
    // Pages pinned but not reached (the request ended early).
    while (sdio.head < sdio.tail) put_page(sdio.pages[sdio.head++]);
    if (locking) mutex_unlock(&i->i_mutex);

    // A queued asynchronous request is finished by its last bio; anything
    // else is waited for here.
    if (d->is_async && !ret && d->result && (!write || static_cast<size_t>(d->result) == count))
        ret = -EIOCBQUEUED;
    else
        dio_await_completion(d);
    if (dio_drop_submitter(d) == 0) return dio_complete(d, offset, ret, false);
    BUG_ON(ret != -EIOCBQUEUED);
    return ret;
}
