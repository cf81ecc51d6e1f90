// Block I/O requests: allocation, building from page pieces, submission
// to the disk's request function and completion.
#include <asm/bitops.h>
#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>
#include <ulvek/writeback.h>

constexpr unsigned BIO_MAX_PAGES = 256;

bio* bio_alloc(gfp_t gfp, unsigned nr_vecs) {
    if (nr_vecs > BIO_MAX_PAGES) return nullptr;
    // Masks that may sleep wait for memory rather than fail.
    bio* b;
    for (;;) {
        b = static_cast<bio*>(kzalloc(sizeof(bio) + nr_vecs * sizeof(bio_vec), gfp));
        if (b || !(gfp & __GFP_WAIT)) break;
        congestion_wait(0, 1);
    }
    if (!b) return nullptr;
    b->bi_max_vecs = nr_vecs;
    atomic_set(&b->bi_cnt, 1);
    set_bit(BIO_UPTODATE, &b->bi_flags);
    return b;
}

void bio_get(bio* b) { atomic_inc(&b->bi_cnt); }

void bio_put(bio* b) {
    if (atomic_dec_and_test(&b->bi_cnt)) kfree(b);
}

unsigned bio_add_page(bio* b, page* p, unsigned len, unsigned offset) {
    if (b->bi_vcnt) {
        bio_vec* prev = &b->bi_io_vec[b->bi_vcnt - 1];
        if (prev->page == p && prev->offset + prev->len == offset) {
            prev->len += len;
            b->bi_size += len;
            return len;
        }
    }
    if (b->bi_vcnt >= b->bi_max_vecs) return 0;
    b->bi_io_vec[b->bi_vcnt++] = {p, len, offset};
    b->bi_size += len;
    return len;
}

void bio_endio(bio* b, int err) {
    if (err)
        clear_bit(BIO_UPTODATE, &b->bi_flags);
    else if (!test_bit(BIO_UPTODATE, &b->bi_flags))
        err = -EIO;
    // The disk was just busy: laptop mode writes out while it is spun up.
    if (laptop_mode && b->bi_bdev && b->bi_bdev->bd_disk) laptop_io_completion(&b->bi_bdev->bd_disk->bdi);
    if (b->bi_end_io) b->bi_end_io(b, err);
}

void submit_bio(int rw, bio* b) {
    b->bi_rw |= rw;
    gendisk* d = b->bi_bdev ? b->bi_bdev->bd_disk : nullptr;
    if (!d || !d->make_request) {
        bio_endio(b, -EIO);
        return;
    }
    sector_t nr = b->bi_size >> 9;
    if (b->bi_sector >= d->capacity || nr > d->capacity - b->bi_sector || ((rw & REQ_WRITE) && d->ro)) {
        bio_endio(b, -EIO);
        return;
    }
    d->make_request(d, b);
}

int bio_get_nr_vecs(bdev*) { return BIO_MAX_PAGES; }

void bio_set_pages_dirty(bio* b) {
    for (unsigned k = 0; k < b->bi_vcnt; k++) {
        page* p = b->bi_io_vec[k].page;
        if (p && !PageCompound(p)) ignore_result(set_page_dirty_lock(p));
    }
}

namespace {

// Bios of finished asynchronous reads whose pages writeback cleaned while
// the read ran, chained through bi_next.
constinit spinlock bio_dirty_lock = SPINLOCK_UNLOCKED;  // guards: bio_dirty_list
constinit bio* bio_dirty_list = nullptr;

void bio_dirty_fn(work_item*) {
    bio* b;
    {
        spin_irqsave_guard g(&bio_dirty_lock);
        b = bio_dirty_list;
        bio_dirty_list = nullptr;
    }
    while (b) {
        bio* next = b->bi_next;
        bio_set_pages_dirty(b);
        for (unsigned k = 0; k < b->bi_vcnt; k++)
            if (page* p = b->bi_io_vec[k].page) put_page(p);
        bio_put(b);
        b = next;
    }
}

constinit DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

}  // namespace

void bio_check_pages_dirty(bio* b) {
    unsigned clean = 0;
    for (unsigned k = 0; k < b->bi_vcnt; k++) {
        page* p = b->bi_io_vec[k].page;
        if (PageFlag(p, PG_dirty) || PageCompound(p)) {
            put_page(p);
            b->bi_io_vec[k].page = nullptr;
        } else {
            clean++;
        }
    }
    if (!clean) {
        bio_put(b);
        return;
    }
    {
        spin_irqsave_guard g(&bio_dirty_lock);
        b->bi_next = bio_dirty_list;
        bio_dirty_list = b;
    }
    schedule_work(&bio_dirty_work);
}

void blk_start_plug(blk_plug* plug) { plug->depth = 1; }
void blk_finish_plug(blk_plug* plug) { plug->depth = 0; }
