// Requests: the per-queue pool with its per-direction bound, congestion
// marks, sleeping allocators and batching, and freeing with the wake-ups
// it causes.
#include <ulvek/backing-dev.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/mempool.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

#include "blk.h"

namespace {

// Hands out requests from a queue's pool and takes them back, counting synchronous and
// asynchronous ones separately. get_request loops over __get_request, which charges the counters
// under the queue lock, then drops the lock to allocate and set up the record. When the bound is
// hit, callers that may sleep wait on their direction's wait queue until a free wakes them.
// Freeing runs through __blk_put_request and freed_request, which undo the same counters, so a
// request's flags must still tell its direction and scheduler charge at release.
constexpr unsigned long BATCH_WINDOW = HZ / 50;

// Reads count as synchronous whatever other bits are set; a write does so only with OP_SYNC.
int rw_index(u64 flags) { return (!(flags & OP_WRITE) || (flags & OP_SYNC)) ? BLK_RW_SYNC : BLK_RW_ASYNC; }

void __freed_request(request_pool* rl, int d) {
    blkdev_queue* q = rl->owner;
    if (rl == &q->root_pool && rl->allocated[d] < static_cast<int>(q->congestion_off))
        clear_bdi_congested(&q->backing_info, d);
    // Asks whether the count now sits below the bound. With nr_requests at 128, a count of 127
    // wakes a waiter and clears the full bit, while a drop from 129 to 128, possible after
    // batching, does neither.
    if (rl->allocated[d] + 1 <= static_cast<int>(q->nr_requests)) {
        if (waitqueue_active(&rl->wait[d])) wake_up(&rl->wait[d]);
        rl->full_bits &= ~(1u << d);
    }
}

// Clearing RQ_ELVPRIV keeps the later free from decrementing sched_private_count a second time.
// The guard takes the queue lock, so the caller must not hold it.
void elv_drop_private(blkdev_queue* q, request* rq) {
    rq->flags &= ~RQ_ELVPRIV;
    rq->ctx_link = nullptr;
    spin_irq_guard g(q->qlock);
    q->sched_private_count--;
}

// One attempt; the queue lock is held on entry, released on success.
request* __get_request(request_pool* rl, u32 rw_flags, bio* b, gfp_t gfp) {
    blkdev_queue* q = rl->owner;
    int d = rw_index(rw_flags);
    io_context* ioc = current->io_ctx;
    io_cq* icq = nullptr;
    iosched_type* et = q->scheduler ? q->scheduler->type : nullptr;
    request* rq;
    u64 flags = rw_flags;

    if (unlikely(blk_queue_dying(q))) return static_cast<request*>(ERR_PTR(-ENODEV));
    int may = elv_may_queue(q, rw_flags);
    if (may == ELV_MQUEUE_NO) goto starved;
    if (rl->allocated[d] + 1 >= static_cast<int>(q->congestion_on)) {
        if (rl->allocated[d] + 1 >= static_cast<int>(q->nr_requests)) {
            // The caller that finds the pool just filling sets the bit and becomes a batcher. Once
            // the bit is set, others are refused unless the scheduler insists or they are already
            // batching.
            if (!(rl->full_bits & (1u << d))) {
                ioc_set_batching(q, ioc);
                rl->full_bits |= 1u << d;
            } else if (may != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
                return static_cast<request*>(ERR_PTR(-ENOMEM));
            }
        }
        if (rl == &q->root_pool) set_bdi_congested(&q->backing_info, d);
    }
    // The hard cap, even for batchers.
    if (rl->allocated[d] >= static_cast<int>(3 * q->nr_requests / 2)) return static_cast<request*>(ERR_PTR(-ENOMEM));
    // The slot is charged before the lock is dropped, so concurrent allocators see it while
    // mempool_alloc may sleep.
    q->alloc_count[d]++;
    rl->allocated[d]++;
    rl->starving[d] = 0;
    if (!blk_queue_bypass(q) && !(b && (b->op_flags & (OP_FLUSH | OP_FUA)))) {
        flags |= RQ_ELVPRIV;
        q->sched_private_count++;
        if (et && et->icq_cache && ioc) icq = ioc_lookup_icq(ioc, q);
    }
    if (blk_queue_flag(q, QF_IO_STAT)) flags |= RQ_IO_STAT;
    spin_unlock_irq(q->qlock);

    rq = static_cast<request*>(mempool_alloc(rl->record_pool, gfp));
    if (!rq) {
        spin_lock_irq(q->qlock);
        // Undoes the charge, including the scheduler count if flags has RQ_ELVPRIV, and leaves the
        // lock held as callers expect on failure.
        freed_request(rl, flags);
        goto starved;
    }
    blk_rq_init(q, rq);
    // Must follow blk_rq_init, which zeroes the record.
    rq->flags = flags | RQ_ALLOCED;
    if (flags & RQ_ELVPRIV) {
        if (et && et->icq_cache && !icq && ioc) icq = ioc_create_icq(ioc, q, gfp);
        rq->ctx_link = icq;
        bool fail = et && et->icq_cache && !icq;
        if (!fail && elv_set_request(q, rq, b, gfp)) fail = true;
        if (fail) {
            blk_printk_ratelimited(KERN_WARNING "%s: dev %s: request aux data allocation failed, iosched may be disturbed\n",
                                "__get_request", q->backing_info.name);
            elv_drop_private(q, rq);
        } else if (icq) {
            // This reference is dropped through ctx_link in __blk_put_request.
            get_io_context(icq->link_ctx);
        }
    }
    if (ioc_batching(q, ioc)) ioc->batch_left--;
    return rq;

starved:
    // With nothing allocated in this direction, no free of its own can wake a waiter. The mark
    // makes freed_request look here when the opposite direction releases a request.
    if (!rl->allocated[d]) rl->starving[d] = 1;
    return static_cast<request*>(ERR_PTR(-ENOMEM));
}

}  // namespace

// A full, untouched batch qualifies regardless of time, so a task that wakes late still gets one
// request. After that the remainder counts only within BATCH_WINDOW of batch_start.
bool ioc_batching(blkdev_queue* q, io_context* ioc) {
    if (!ioc) return false;
    return ioc->batch_left == static_cast<int>(q->batch_size) ||
           (ioc->batch_left > 0 && time_before(jiffies, ioc->batch_start + BATCH_WINDOW));
}

void ioc_set_batching(blkdev_queue* q, io_context* ioc) {
    // A batch in progress is neither refilled nor given a longer window.
    if (!ioc || ioc_batching(q, ioc)) return;
    ioc->batch_left = static_cast<int>(q->batch_size);
    ioc->batch_start = jiffies;
}

void blk_rq_init(blkdev_queue* q, request* rq) {
    memset(rq, 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queue_link);
    INIT_LIST_HEAD(&rq->timed_link);
    rq->submit_cpu = -1;
    rq->owner_queue = q;
    rq->sector = ~0ull;
    RB_CLEAR_NODE(&rq->sort_node);
    rq->cdb = rq->cdb_buf;
    rq->cdb_len = 16;
    rq->tag = -1;
    rq->alloc_time = jiffies;
}

int blk_init_rl(request_pool* rl, blkdev_queue* q, gfp_t gfp) {
    // A repeat call succeeds without touching the counts or wait queues of a live pool.
    if (rl->record_pool) return 0;
    rl->owner = q;
    rl->allocated[0] = rl->allocated[1] = 0;
    rl->starving[0] = rl->starving[1] = 0;
    init_waitqueue_head(&rl->wait[BLK_RW_SYNC]);
    init_waitqueue_head(&rl->wait[BLK_RW_ASYNC]);
    rl->record_pool =
        mempool_create_node(4, mempool_alloc_slab, mempool_free_slab, request_cachep, gfp, q->home_node);
    return rl->record_pool ? 0 : -ENOMEM;
}

void blk_exit_rl(request_pool* rl) {
    if (rl->record_pool) mempool_destroy(rl->record_pool);
    rl->record_pool = nullptr;
}

// The gap between the thresholds keeps the congestion mark from flickering. For 128 requests, on
// is 128 - 16 + 1 = 113 and off is 128 - 16 - 8 - 1 = 103. For 4, on comes to 5 and is clamped to
// 4. Off is at least 1, since no count could fall below 0 to clear the mark.
void blk_queue_congestion_threshold(blkdev_queue* q) {
    u32 n = q->nr_requests;
    u32 on = n - n / 8 + 1;
    q->congestion_on = on > n ? n : on;
    int off = static_cast<int>(n - n / 8 - n / 16 - 1);
    q->congestion_off = off < 1 ? 1 : static_cast<u32>(off);
}

// Enter with the queue lock held. Success returns with it released, an error with it still held.
request* get_request(blkdev_queue* q, u32 rw_flags, bio* b, gfp_t gfp) {
    int d = rw_index(rw_flags);
    request_pool* rl = &q->root_pool;
    for (;;) {
        request* rq = __get_request(rl, rw_flags, b, gfp);
        if (!IS_ERR(rq)) return rq;
        if (!(gfp & __GFP_WAIT) || unlikely(blk_queue_dying(q))) return rq;
        DEFINE_WAIT(wait);
        // Joining the wait queue before dropping the lock means a free in between can't be missed.
        // Exclusive waiting lets a free wake one sleeper instead of the whole crowd.
        prepare_to_wait_exclusive(&rl->wait[d], &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(q->qlock);
        io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
        // A task that waited may take a short batch past the bound.
        ioc_set_batching(q, current->io_ctx);
        spin_lock_irq(q->qlock);
        finish_wait(&rl->wait[d], &wait);
    }
}

request* blk_get_request(blkdev_queue* q, int rw, gfp_t gfp) {
    BUG_ON(rw != 0 && rw != 1);
    if (q->mq_driver_ops) return blk_mq_alloc_request(q, rw, gfp, false);
    // Done before taking the lock because the allocation may sleep.
    create_io_context(gfp, q->home_node);
    spin_lock_irq(q->qlock);
    request* rq = get_request(q, rw ? OP_WRITE : 0, nullptr, gfp);
    if (IS_ERR(rq)) spin_unlock_irq(q->qlock);
    return rq;
}

void freed_request(request_pool* rl, u64 flags) {
    blkdev_queue* q = rl->owner;
    int d = rw_index(flags);
    q->alloc_count[d]--;
    rl->allocated[d]--;
    if (flags & RQ_ELVPRIV) q->sched_private_count--;
    __freed_request(rl, d);
    if (unlikely(rl->starving[d ^ 1])) __freed_request(rl, d ^ 1);
}

void __blk_put_request(blkdev_queue* q, request* rq) {
    if (unlikely(!q)) return;
    if (rq->flags & RQ_PM_COUNTED) {
        rq->flags &= ~RQ_PM_COUNTED;
        if (!--q->pm_pending) pm_runtime_mark_last_busy(q->pm_device);
    }
    elv_completed_request(q, rq);
    WARN_ON(rq->bio != nullptr);
    if (rq->flags & RQ_ALLOCED) {
        // Saved because the record may not be read after mempool_free, yet freed_request still
        // needs its flags.
        u64 flags = rq->flags;
        BUG_ON(!list_empty(&rq->queue_link));
        if (flags & RQ_ELVPRIV) {
            elv_put_request(q, rq);
            if (rq->ctx_link) put_io_context(rq->ctx_link->link_ctx);
        }
        mempool_free(rq, q->root_pool.record_pool);
        freed_request(&q->root_pool, flags);
    }
}

void blk_put_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (q->mq_driver_ops) {
        blk_mq_free_request(rq);
        return;
    }
    spin_irqsave_guard g(q->qlock);
    __blk_put_request(q, rq);
}

int blk_update_nr_requests(blkdev_queue* q, unsigned n) {
    spin_irq_guard g(q->qlock);
    request_pool* rl = &q->root_pool;
    q->nr_requests = n;
    blk_queue_congestion_threshold(q);
    for (int d = 0; d < 2; d++) {
        // A count between the two thresholds leaves the mark as it was.
        if (rl->allocated[d] >= static_cast<int>(q->congestion_on))
            set_bdi_congested(&q->backing_info, d);
        else if (rl->allocated[d] < static_cast<int>(q->congestion_off))
            clear_bdi_congested(&q->backing_info, d);
    }
    for (int k = 0; k < 2; k++) {
        int d = k ? BLK_RW_ASYNC : BLK_RW_SYNC;
        if (rl->allocated[d] >= static_cast<int>(q->nr_requests)) {
            rl->full_bits |= 1u << d;
        } else {
            rl->full_bits &= ~(1u << d);
            // A raised bound makes room without any request being freed, so sleepers need a
            // wake-up from here.
            wake_up(&rl->wait[d]);
        }
    }
    return 0;
}
