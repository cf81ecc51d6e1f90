// Request clones for drivers that stack one request-based device on
// another: the clone shares the source's data through fast-cloned bios and
// is checked against the lower queue's limits before it is inserted there.
#include <ulvek/bio.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>

#include "blk.h"

// Builds a request that mirrors another and hands it to a lower queue. blk_rq_prep_clone
// fast-clones the source's bios one by one and copies size, position and priority;
// blk_insert_cloned_request passes the result to the multi-queue code or, under the queue lock, to
// the elevator. blk_rq_unprep_clone drops the cloned bios, also after a failed preparation. The
// source's bios must stay until the clone is done, since the segments are shared.
void blk_rq_unprep_clone(request* rq) {
    while (bio* b = rq->bio) {
        rq->bio = b->next;
        bio_put(b);
    }
    rq->biotail = nullptr;
}

// rq->bio must start out null, as clones are appended behind it. A nonzero return from bio_ctr
// undoes the clones made so far and is reported as -ENOMEM.
int blk_rq_prep_clone(request* rq, request* src, bio_set* bs, gfp_t gfp, int (*bio_ctr)(bio*, bio*, void*),
                      void* data) {
    if (!bs) bs = fs_bio_set;
    for (bio* from = src->bio; from; from = from->next) {
        bio* b = bio_clone_fast(from, gfp, bs);
        if (b && bio_ctr && bio_ctr(b, from, data)) {
            bio_put(b);
            b = nullptr;
        }
        if (!b) {
            blk_rq_unprep_clone(rq);
            return -ENOMEM;
        }
        if (rq->bio)
            rq->biotail->next = b;
        else
            rq->bio = b;
        rq->biotail = b;
    }
    rq->submit_cpu = src->submit_cpu;
    rq->flags |= (src->flags & OP_COMMON_MASK) | RQ_NOMERGE;
    rq->type = src->type;
    rq->sector = src->sector;
    rq->total_bytes = src->total_bytes;
    rq->phys_segments = src->phys_segments;
    rq->priority = src->priority;
    rq->pad_len = src->pad_len;
    return 0;
}

int blk_rq_check_limits(blkdev_queue* q, request* rq) {
    if (!rq_mergeable(rq)) return 0;
    const blk_limits& l = q->dev_limits;
    // The operation picks its own limit, counted in sectors.
    u32 max = (rq->flags & OP_DISCARD)      ? min<u32>(l.max_discard_sectors, 8388607u)
              : (rq->flags & OP_WRITE_SAME) ? l.max_write_same_sectors
                                            : l.max_sectors;
    if (blk_rq_sectors(rq) > max) {
        pr_err("%s: over max size limit.\n", "blk_rq_check_limits");
        return -EIO;
    }
    // Counted by the queue it goes to, whose limits may differ from the
    // queue the source was built for.
    rq->phys_segments = static_cast<u16>(__blk_recalc_rq_segments(q, rq->bio, blk_queue_flag(q, QF_NO_SG_MERGE)));
    if (rq->phys_segments > queue_max_segments(q)) {
        pr_err("%s: over max segments limit.\n", "blk_rq_check_limits");
        return -EIO;
    }
    return 0;
}

int blk_insert_cloned_request(blkdev_queue* q, request* rq) {
    if (blk_rq_check_limits(q, rq)) return -EIO;
    if (q->mq_driver_ops) {
        if (blk_queue_flag(q, QF_IO_STAT)) blk_account_io_start(rq, true);
        blk_mq_insert_request(rq, false, true, false);
        return 0;
    }
    spin_irqsave_guard g(q->qlock);
    // Nothing has been queued at this point, so the caller still has the clone to deal with.
    if (unlikely(blk_queue_dying(q))) return -ENODEV;
    BUG_ON(!list_empty(&rq->queue_link));
    blk_account_io_start(rq, true);
    if (rq->flags & (OP_FLUSH | OP_FUA)) {
        __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
        // A flush or FUA request is started at once; others wait for the queue's next run.
        __blk_run_queue(q);
    } else {
        __elv_add_request(q, rq, ELEVATOR_INSERT_BACK);
    }
    return 0;
}
