// Flush and FUA sequencing: each request that asks for a cache flush or
// forced unit access runs as the steps the device needs (pre-flush, data,
// post-flush); one pre-allocated flush request serves every request
// waiting for a flush at the same time. A multi-queue device runs one such
// machine per hardware queue, so that the flush request borrows tags of
// its own hardware queue only.
#include <ulvek/blk-mq.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/slab.h>

#include "blk-mq-priv.h"
#include "blk.h"

enum : unsigned {
    FSEQ_PREFLUSH = 1u << 0,
    FSEQ_DATA = 1u << 1,
    FSEQ_POSTFLUSH = 1u << 2,
    FSEQ_DONE = 1u << 3,
    FSEQ_ACTIONS = FSEQ_PREFLUSH | FSEQ_DATA | FSEQ_POSTFLUSH,
};

constexpr unsigned long FLUSH_PENDING_TIMEOUT = 5 * HZ;
constexpr u64 FLUSH_RQ_FLAGS = OP_WRITE | OP_SYNC | OP_NOIDLE | OP_FLUSH | RQ_FLUSH_SEQ;  // 0x10002411

struct flush_machine {
    bool held_queue;
    unsigned pending_side;
    unsigned running_side;
    unsigned long pending_start;
    list_link flush_lists[2];
    list_link data_running;
    request* flush_request;
};

namespace {

unsigned flush_policy(u32 fflags, const request* rq) {
    unsigned policy = 0;
    if (blk_rq_sectors(rq)) policy |= FSEQ_DATA;
    if (fflags & OP_FLUSH) {
        if (rq->flags & OP_FLUSH) policy |= FSEQ_PREFLUSH;
        if (!(fflags & OP_FUA) && (rq->flags & OP_FUA)) policy |= FSEQ_POSTFLUSH;
    }
    return policy;
}

// The machine a request's sequence runs on: its hardware queue's on a
// multi-queue device, the queue's own otherwise.
flush_machine* machine_of(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (!q->mq_driver_ops) return q->flush_state;
    auto* ctx = static_cast<blk_mq_sw_queue*>(rq->mq_sw_queue);
    return blk_mq_ops_map(q, static_cast<int>(ctx->cpu))->fq;
}

bool machine_pending(const flush_machine* fm) {
    return fm && (!list_empty(&fm->flush_lists[0]) || !list_empty(&fm->flush_lists[1]));
}

unsigned blk_flush_cur_seq(unsigned steps) { return 1u << __builtin_ctz(~steps); }

void flush_restore_request(request* rq) {
    rq->bio = rq->biotail;
    rq->flags &= ~RQ_FLUSH_SEQ;
    rq->done_fn = rq->flush_saved_done;
    INIT_LIST_HEAD(&rq->flush_link);
}

bool blk_kick_flush(blkdev_queue* q, flush_machine* fm);

bool blk_flush_complete_seq(request* rq, flush_machine* fm, unsigned seq, int err) {
    blkdev_queue* q = rq->owner_queue;
    list_link* pending = &fm->flush_lists[fm->pending_side];
    bool queued = false;
    BUG_ON(rq->flush_steps & seq);
    rq->flush_steps |= seq;
    if (likely(!err))
        seq = blk_flush_cur_seq(rq->flush_steps);
    else
        seq = FSEQ_DONE;
    switch (seq) {
    case FSEQ_PREFLUSH:
    case FSEQ_POSTFLUSH:
        if (list_empty(pending)) fm->pending_start = jiffies;
        list_move_tail(&rq->flush_link, pending);
        break;
    case FSEQ_DATA:
        list_move_tail(&rq->flush_link, &fm->data_running);
        if (q->mq_driver_ops)
            blk_mq_add_to_requeue_list(rq, true);
        else
            list_add(&rq->queue_link, &q->dispatch_list);
        queued = true;
        break;
    case FSEQ_DONE:
        BUG_ON(!list_empty(&rq->queue_link));
        list_del_init(&rq->flush_link);
        flush_restore_request(rq);
        if (q->mq_driver_ops)
            blk_mq_end_request(rq, err);
        else
            __blk_end_request_all(rq, err);
        break;
    default:
        BUG();
    }
    bool kicked = blk_kick_flush(q, fm);
    return kicked || queued;
}

void flush_end_io(request* flush_rq, int err) {
    blkdev_queue* q = flush_rq->owner_queue;
    flush_machine* fm = machine_of(flush_rq);
    // A multi-queue driver ends the flush without the queue lock, which
    // guards the flush lists here too.
    unsigned long flags = 0;
    bool mq = q->mq_driver_ops != nullptr;
    if (mq) {
        spin_lock_irqsave(q->qlock, flags);
        // Give the borrowed tag back: its owner's data step may be looked
        // up by that tag (time-outs) and must not find the flush.
        flush_rq->tag = -1;
    }
    BUG_ON(fm->running_side == fm->pending_side);
    list_link* running = &fm->flush_lists[fm->running_side];
    fm->running_side ^= 1;
    elv_completed_request(q, flush_rq);
    bool queued = false;
    request *rq, *n;
    list_for_each_entry_safe(rq, n, running, flush_link) {
        unsigned seq = blk_flush_cur_seq(rq->flush_steps);
        BUG_ON(seq != FSEQ_PREFLUSH && seq != FSEQ_POSTFLUSH);
        queued |= blk_flush_complete_seq(rq, fm, seq, err);
    }
    if (mq) {
        spin_unlock_irqrestore(q->qlock, flags);
        if (queued) blk_mq_kick_requeue_list(q);
        return;
    }
    if (queued || fm->held_queue) {
        blk_run_queue_async(q);
    }
    fm->held_queue = false;
}

bool blk_kick_flush(blkdev_queue* q, flush_machine* fm) {
    list_link* pending = &fm->flush_lists[fm->pending_side];
    if (fm->pending_side != fm->running_side || list_empty(pending)) return false;
    // Hold the flush back while data of earlier sequences runs, within reason.
    if (!list_empty(&fm->data_running) && time_before(jiffies, fm->pending_start + FLUSH_PENDING_TIMEOUT))
        return false;
    request* first = list_first_entry(pending, request, flush_link);
    fm->pending_side ^= 1;
    request* frq = fm->flush_request;
    blk_rq_init(q, frq);
    frq->type = REQ_TYPE_FS;
    frq->flags = FLUSH_RQ_FLAGS;
    frq->disk = first->disk;
    frq->done_fn = flush_end_io;
    if (q->mq_driver_ops) {
        // The flush borrows the tag of the first request it serves.
        frq->mq_sw_queue = first->mq_sw_queue;
        frq->tag = first->tag;
        blk_mq_add_to_requeue_list(frq, false);
        return true;
    }
    list_add_tail(&frq->queue_link, &q->dispatch_list);
    return true;
}

void flush_data_end_io(request* rq, int err) {
    blkdev_queue* q = rq->owner_queue;
    if (q->mq_driver_ops) {
        bool queued;
        {
            spin_irqsave_guard g(q->qlock);
            queued = blk_flush_complete_seq(rq, machine_of(rq), FSEQ_DATA, err);
        }
        if (queued) blk_mq_kick_requeue_list(q);
        return;
    }
    if (blk_flush_complete_seq(rq, machine_of(rq), FSEQ_DATA, err)) blk_run_queue_async(q);
}

}  // namespace

flush_machine* blk_alloc_flush_queue(blkdev_queue*, int, int cmd_size) {
    auto* fm = static_cast<flush_machine*>(kzalloc(sizeof(flush_machine), GFP_KERNEL));
    if (!fm) return nullptr;
    size_t rq_sz = sizeof(request);
    if (cmd_size) rq_sz = (rq_sz + cmd_size + 63) & ~size_t(63);
    fm->flush_request = static_cast<request*>(kzalloc(rq_sz, GFP_KERNEL));
    if (!fm->flush_request) {
        kfree(fm);
        return nullptr;
    }
    INIT_LIST_HEAD(&fm->flush_lists[0]);
    INIT_LIST_HEAD(&fm->flush_lists[1]);
    INIT_LIST_HEAD(&fm->data_running);
    return fm;
}

void blk_free_flush_queue(flush_machine* fm) {
    if (!fm) return;
    kfree(fm->flush_request);
    kfree(fm);
}

request* blk_flush_request_of(const flush_machine* fm) { return fm ? fm->flush_request : nullptr; }

bool blk_flush_pending(blkdev_queue* q) {
    if (!q->mq_driver_ops) return machine_pending(q->flush_state);
    blk_mq_hw_queue* hctx;
    unsigned i;
    queue_for_each_hw_ctx(q, hctx, i) if (machine_pending(hctx->fq)) return true;
    return false;
}

bool blk_flush_hold_queue(blkdev_queue* q) {
    flush_machine* fm = q->flush_state;
    if (!fm || !q->flush_serial) return false;
    if (fm->pending_side != fm->running_side && !list_empty(&fm->flush_lists[fm->pending_side])) {
        fm->held_queue = true;
        return true;
    }
    return false;
}

void blk_insert_flush(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    bool mq = q->mq_driver_ops != nullptr;
    u32 fflags = q->cache_flags;
    unsigned policy = flush_policy(fflags, rq);
    flush_machine* fm = machine_of(rq);
    rq->flags &= ~static_cast<u64>(OP_FLUSH);
    if (!(fflags & OP_FUA)) rq->flags &= ~static_cast<u64>(OP_FUA);
    if (!policy) {
        if (mq)
            blk_mq_end_request(rq, 0);
        else
            __blk_end_bidi_request(rq, 0, 0, 0);
        return;
    }
    BUG_ON(rq->bio != rq->biotail);
    if ((policy & FSEQ_ACTIONS) == FSEQ_DATA) {
        if (mq)
            blk_mq_insert_request(rq, false, true, true);
        else
            list_add_tail(&rq->queue_link, &q->dispatch_list);
        return;
    }
    rq->flush_steps = 0;
    INIT_LIST_HEAD(&rq->flush_link);
    rq->flags |= RQ_FLUSH_SEQ;
    rq->flush_saved_done = rq->done_fn;
    rq->done_fn = flush_data_end_io;
    if (!mq) {
        // The single-queue caller holds the queue lock.
        blk_flush_complete_seq(rq, fm, FSEQ_ACTIONS & ~policy, 0);
        return;
    }
    {
        spin_irqsave_guard g(q->qlock);
        blk_flush_complete_seq(rq, fm, FSEQ_ACTIONS & ~policy, 0);
    }
    blk_mq_kick_requeue_list(q);
}

int blkdev_issue_flush(bdev* b, gfp_t gfp, sector_t* error_sector) {
    if (!b->bd_disk) return -ENXIO;
    blkdev_queue* q = bdev_get_queue(b);
    if (!q || !q->submit_fn) return -ENXIO;
    bio* fb = bio_alloc(gfp, 0);
    if (!fb) return -ENOMEM;
    fb->target_bdev = b;
    int ret = submit_bio_wait(WRITE_FLUSH, fb);
    if (error_sector) *error_sector = fb->cursor.sector;
    bio_put(fb);
    return ret;
}
