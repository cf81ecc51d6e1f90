// Requests on ranges of a device's sectors: discarding them, filling them
// with copies of one block, and zeroing them. Each call splits the range
// into bios within the device's limits and waits for the whole batch.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>

#include "blk.h"

namespace {

// Splits a sector range into bios, submits them as one batch and sleeps until the last has
// completed. A batch_run on the caller's stack counts the bios in flight and gathers their errors
// in two independent flags, which become the return value. Zeroing tries a discard that is known
// to zero, then write-same, then plain writes of the zero page.
enum : u32 {
    BATCH_OK = 1u << 0,
    // A device that turned an operation down: not an I/O error, but the
    // operation did not happen, which a caller relying on it must learn.
    BATCH_UNSUPPORTED = 1u << 1,
};

// Shared by the submitter and the completions, which may run on several CPUs at once; hence the
// atomic updates.
struct bio_batch {
    atomic_t outstanding;
    u32 batch_flags;
    completion* waiter;
};

void bio_batch_end_io(bio* b, int err) {
    auto* bb = static_cast<bio_batch*>(b->owner_data);
    if (err == -EOPNOTSUPP)
        __atomic_fetch_or(&bb->batch_flags, BATCH_UNSUPPORTED, __ATOMIC_RELAXED);
    else if (err)
        __atomic_fetch_and(&bb->batch_flags, ~BATCH_OK, __ATOMIC_RELAXED);
    // The batch lives on the submitter's stack and may vanish once the waiter wakes, so nothing in
    // it is touched after this.
    if (atomic_dec_and_test(&bb->outstanding)) complete(bb->waiter);
    bio_put(b);
}

struct batch_run {
    completion wait;
    bio_batch bb;
    batch_run() {
        init_completion(&wait);
        // The submitter's own count keeps early completions from ending the batch while more bios
        // are still being added. Three bios make 4; finish() takes the last one off.
        atomic_set(&bb.outstanding, 1);
        bb.batch_flags = BATCH_OK;
        bb.waiter = &wait;
    }
    void submit(int rw, bio* b) {
        b->on_complete = bio_batch_end_io;
        b->owner_data = &bb;
        // Counted before submission, because the bio may complete inside submit_bio.
        atomic_inc(&bb.outstanding);
        submit_bio(rw, b);
    }
    void finish() {
        // Must run before the batch_run goes out of scope. If the bios are already done, there is
        // nothing to wait for.
        if (!atomic_dec_and_test(&bb.outstanding)) wait_for_completion_io(&wait);
    }
};

int write_zeroes(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp) {
    batch_run run;
    int ret = 0;
    while (nr_sects) {
        // A page holds at least one sector, so nr_sects pages are enough. With 4096-byte pages, 20
        // sectors fill three segments of 8, 8 and 4.
        bio* zb = bio_alloc(gfp, static_cast<unsigned>(min<sector_t>(nr_sects, BIO_MAX_PAGES)));
        if (!zb) {
            ret = -ENOMEM;
            break;
        }
        zb->cursor.sector = sector;
        zb->target_bdev = b;
        while (nr_sects) {
            unsigned sz = static_cast<unsigned>(min<sector_t>(PAGE_SIZE >> 9, nr_sects));
            unsigned added = bio_add_page(zb, zero_page, sz << 9, 0);
            nr_sects -= added >> 9;
            sector += added >> 9;
            // The bio took less than offered, so it is full; the outer loop goes on with a new
            // one.
            if (added < (sz << 9)) break;
        }
        run.submit(OP_WRITE, zb);
    }
    run.finish();
    if (!(run.bb.batch_flags & BATCH_OK) || (run.bb.batch_flags & BATCH_UNSUPPORTED)) return -EIO;
    return ret;
}

}  // namespace

int blkdev_issue_discard(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags) {
    blkdev_queue* q = bdev_get_queue(b);
    if (!q) return -ENXIO;
    if (!blk_queue_discard(q)) return -EOPNOTSUPP;
    u32 granularity = max<u32>(q->dev_limits.discard_granularity >> 9, 1);
    u32 dev_align = b->bd_part && b->bd_part->part_number ? b->bd_part->discard_alignment
                                                          : q->dev_limits.discard_alignment;
    u32 alignment = (dev_align >> 9) % granularity;
    // The cap keeps the byte count in 32 bits: 8388607 << 9 is 4294966784, while one sector more
    // would wrap to 0.
    u32 max_discard = min<u32>(q->dev_limits.max_discard_sectors, 8388607u);
    max_discard -= max_discard % granularity;
    // Rounding gives 0 when the granularity exceeds the device's maximum, and the loop below could
    // then make no progress.
    if (unlikely(!max_discard)) return -EOPNOTSUPP;
    int rw = OP_WRITE | OP_DISCARD;
    if (flags & 1) {
        if (!blk_queue_flag(q, QF_SECDISCARD)) return -EOPNOTSUPP;
        rw |= OP_SECURE;
    }
    batch_run run;
    int ret = 0;
    blk_plug plug;
    blk_start_plug(&plug);
    while (nr_sects) {
        bio* db = bio_alloc(gfp, 1);
        if (!db) {
            ret = -ENOMEM;
            break;
        }
        sector_t req = min<sector_t>(nr_sects, max_discard);
        sector_t end = sector + req;
        if (req < nr_sects && end % granularity != alignment) {
            // Ends all but the last bio on a granule boundary. With granularity 8, alignment 3, a
            // maximum of 16 and start 0, end 16 becomes 11; the next bio covers 11 to 27. Less
            // than one granule is cut, so req stays above 0.
            end = (end - alignment) / granularity * granularity + alignment;
            req = end - sector;
        }
        db->cursor.sector = sector;
        db->target_bdev = b;
        db->cursor.remaining = static_cast<u32>(req << 9);
        nr_sects -= req;
        sector = end;
        run.submit(rw, db);
        cond_resched();
    }
    // Held-back requests must go out before the wait for them.
    blk_finish_plug(&plug);
    run.finish();
    if (!(run.bb.batch_flags & BATCH_OK)) return -EIO;
    // The device turned the discard down after all: the range was not discarded.
    if (run.bb.batch_flags & BATCH_UNSUPPORTED) return -EOPNOTSUPP;
    return ret;
}

int blkdev_issue_write_same(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, page* p) {
    blkdev_queue* q = bdev_get_queue(b);
    if (!q) return -ENXIO;
    u32 max_ws = q->dev_limits.max_write_same_sectors;
    if (!max_ws) return -EOPNOTSUPP;
    batch_run run;
    int ret = 0;
    while (nr_sects) {
        bio* wb = bio_alloc(gfp, 1);
        if (!wb) {
            ret = -ENOMEM;
            break;
        }
        wb->cursor.sector = sector;
        wb->target_bdev = b;
        // The payload is a single logical block, while cursor.remaining spans the whole range the
        // device is to fill with it.
        wb->segments[0] = {p, queue_logical_block_size(q), 0};
        wb->seg_count = 1;
        sector_t n = min<sector_t>(nr_sects, max_ws);
        wb->cursor.remaining = static_cast<u32>(n << 9);
        nr_sects -= n;
        sector += n;
        run.submit(OP_WRITE | OP_WRITE_SAME, wb);
    }
    run.finish();
    // An I/O error and a refusal both end up as this one code.
    if (run.bb.batch_flags != BATCH_OK) return -ENOTSUPP;
    return ret;
}

int blkdev_issue_zeroout(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard) {
    blkdev_queue* q = bdev_get_queue(b);
    if (discard && blk_queue_discard(q) && q->dev_limits.discard_zeroes_data &&
        !blkdev_issue_discard(b, sector, nr_sects, gfp, 0))
        return 0;
    // Each fallback starts over on the full range, so a partly done earlier attempt does not
    // matter.
    if (q && q->dev_limits.max_write_same_sectors && !blkdev_issue_write_same(b, sector, nr_sects, gfp, zero_page))
        return 0;
    return write_zeroes(b, sector, nr_sects, gfp);
}
