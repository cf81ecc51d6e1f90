// The multi-queue request path: a request is a tag's preallocated record,
// made from a bio on the submitting CPU, merged into or queued on that
// CPU's software queue (or parked on the task's plug), handed to the
// driver when its hardware queue runs, and completed, requeued or timed
// out.
#include <ulvek/bio.h>
#include <ulvek/blk-mq.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/list_sort.h>
#include <ulvek/log2.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "blk-mq-priv.h"
#include "blk.h"

namespace {

// Limits how many queued requests one bio is compared with, since the search runs under the
// software queue's lock.
constexpr unsigned MQ_MERGE_LOOKBACK = 8;

// Reads, and writes that ask for it: the submitter waits for them.
bool bio_is_sync(const bio* b) { return !(b->op_flags & OP_WRITE) || (b->op_flags & OP_SYNC); }

const blk_mq_ops* ops_of(blkdev_queue* q) { return static_cast<const blk_mq_ops*>(q->mq_driver_ops); }
blk_mq_sw_queue* ctx_of(request* rq) { return static_cast<blk_mq_sw_queue*>(rq->mq_sw_queue); }
// Maps from the software queue recorded at allocation, not from the CPU running now, so a request
// that waits or completes elsewhere still gives its tag back to the hardware queue it came from.
blk_mq_hw_queue* hctx_of(request* rq) { return blk_mq_ops_map(rq->owner_queue, static_cast<int>(ctx_of(rq)->cpu)); }

// Resets a recycled record for its next use. Only the in-flight mark is carried across
// blk_rq_init; if it were lost, the free path would skip its decrement and nr_active would stay
// too high.
void blk_mq_rq_ctx_init(blkdev_queue* q, blk_mq_sw_queue* ctx, request* rq, unsigned tag, u64 rw_flags) {
    u64 keep = rq->flags & RQ_MQ_INFLIGHT;
    blk_rq_init(q, rq);
    rq->tag = static_cast<int>(tag);
    rq->flags = keep | rw_flags;
    if (blk_queue_flag(q, QF_IO_STAT)) rq->flags |= RQ_IO_STAT;
    rq->mq_sw_queue = ctx;
    // Counted by direction class: slot 1 for sync, slot 0 for async. The flags must already be
    // set, because rq_is_sync looks at the request.
    ctx->rq_dispatched[rq_is_sync(rq) ? 1 : 0]++;
}

// Gets a tag first, then uses the record preallocated at that index, so no memory is allocated
// here. Returns null when no tag is had; the caller still holds its queue reference and its
// software queue then.
request* __blk_mq_alloc_request(blk_mq_alloc_data* data, u64 rw_flags) {
    unsigned tag = blk_mq_get_tag(data);
    if (tag == BLK_MQ_TAG_FAIL) return nullptr;
    request* rq = data->hctx->tags->rqs[tag];
    rq->flags = 0;
    // When blk_mq_tag_busy says so, the request is counted in nr_active and marked, so that
    // freeing undoes exactly the counts that were made.
    if (blk_mq_tag_busy(data->hctx)) {
        rq->flags = RQ_MQ_INFLIGHT;
        atomic_inc(&data->hctx->nr_active);
    }
    blk_mq_rq_ctx_init(data->q, data->ctx, rq, tag, rw_flags);
    return rq;
}

// Undoes an allocation: the active count, the tag and the reference from blk_mq_queue_enter. The
// flags and the started bit are cleared before the tag goes back, because another CPU may take the
// same record as soon as the tag is free. The queue reference is dropped last, as the steps before
// it still use the queue's structures.
void __blk_mq_free_request(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx, request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (rq->flags & RQ_MQ_INFLIGHT) atomic_dec(&hctx->nr_active);
    rq->flags = 0;
    clear_bit(REQ_ATOM_STARTED, &rq->atomic_bits);
    blk_mq_put_tag(hctx, static_cast<unsigned>(rq->tag), &ctx->last_tag);
    blk_mq_queue_exit(q);
}

void __blk_mq_end_request(request* rq, int err) {
    blk_account_io_done(rq);
    // A request with a done_fn is handed to that callback and not freed here, so the callback's
    // side takes over the job of releasing it. Without one, the request and its bidi peer are
    // freed at once.
    if (rq->done_fn) {
        rq->done_fn(rq, err);
        return;
    }
    if (unlikely(rq->bidi_peer)) blk_mq_free_request(rq->bidi_peer);
    blk_mq_free_request(rq);
}

void __blk_mq_complete_request_remote(void* data) {
    auto* rq = static_cast<request*>(data);
    rq->owner_queue->complete_fn(rq);
}

// Runs the completion on a suitable CPU. The caller must already own the REQ_ATOM_COMPLETE bit,
// since nothing here guards against a second completion.
void __blk_mq_complete_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (!q->complete_fn) {
        blk_mq_end_request(rq, rq->result);
        return;
    }
    if (!blk_queue_flag(q, QF_SAME_COMP)) {
        q->complete_fn(rq);
        return;
    }
    blk_mq_sw_queue* ctx = ctx_of(rq);
    // get_cpu keeps the task on this CPU, so the comparison with the submitting CPU stays true
    // until the completion is run or sent.
    int cpu = static_cast<int>(get_cpu());
    bool shared = false;
    // With QF_SAME_FORCE, shared stays false and the completion goes to the exact submitting CPU.
    // Otherwise a CPU sharing its cache is near enough and the interrupt is saved. If the
    // submitting CPU is offline the completion runs here.
    if (!blk_queue_flag(q, QF_SAME_FORCE)) shared = cpus_share_cache(cpu, static_cast<int>(ctx->cpu));
    if (cpu != static_cast<int>(ctx->cpu) && !shared && cpu_online(ctx->cpu)) {
        rq->ipi_call.func = __blk_mq_complete_request_remote;
        rq->ipi_call.info = rq;
        rq->ipi_call.flags = 0;
        // The call is asynchronous and uses the ipi_call inside the request, so the request must
        // stay allocated until the remote CPU has run it.
        smp_call_function_single_async(static_cast<int>(ctx->cpu), &rq->ipi_call);
    } else {
        q->complete_fn(rq);
    }
    put_cpu();
}

// Arms the queue's timer for the request's deadline.
void blk_mq_add_timer(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (rq->flags & RQ_NO_TIMEOUT) return;
    // A time limit set earlier on the request is kept; zero means the queue's default. With
    // jiffies at 1000 and a limit of 300, the deadline becomes 1300.
    if (!rq->time_limit) rq->time_limit = q->default_timeout;
    rq->expires = jiffies + rq->time_limit;
    blk_arm_queue_timer(q, rq->expires);
}


// Result of one timer scan over the hardware queues: the earliest deadline still ahead. The
// separate flag is needed because zero is a valid jiffies value and can't stand for "none".
struct timeout_scan {
    unsigned long next;
    bool next_set;
};

// Called for busy tags by the timer's scan. It times out a started request whose deadline has
// passed, and otherwise folds the deadline into the scan's minimum.
void blk_mq_check_expired(blk_mq_hw_queue* hctx, request* rq, void* priv, bool reserved) {
    auto* data = static_cast<timeout_scan*>(priv);
    if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_bits)) {
        // Never handed over and the queue is going: nobody else will end it.
        if (unlikely(blk_queue_dying(rq->owner_queue))) {
            rq->result = -EIO;
            blk_mq_complete_request(rq);
        }
        return;
    }
    if (rq->flags & RQ_NO_TIMEOUT) return;
    if (time_after_eq(jiffies, rq->expires)) {
        // Setting the complete bit decides the race with a normal completion: whoever sets it
        // first owns the request, and the loser leaves it alone.
        if (!test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_bits)) blk_mq_rq_timed_out(rq, reserved);
    } else if (!data->next_set || time_after(data->next, rq->expires)) {
        data->next = rq->expires;
        data->next_set = true;
    }
    (void)hctx;
}

// Groups plugged requests by software queue, then by rising sector. The pointer order has no
// meaning beyond bringing equal queues together, which lets the plug flush insert each group under
// one lock.
int plug_ctx_cmp(void*, list_link* a, list_link* b) {
    request* ra = container_of(a, request, queue_link);
    request* rb = container_of(b, request, queue_link);
    if (ra->mq_sw_queue != rb->mq_sw_queue) return ra->mq_sw_queue < rb->mq_sw_queue ? -1 : 1;
    return ra->sector < rb->sector ? -1 : ra->sector > rb->sector ? 1 : 0;
}

// Moves a whole batch to one software queue and leaves the caller's list empty, ready for the next
// batch. If the batch's CPU is offline, the current CPU's queue takes it, so that a live CPU's
// hardware queue gets run.
void blk_mq_insert_requests(blkdev_queue* q, blk_mq_sw_queue* ctx, list_link* list, bool from_schedule) {
    blk_mq_sw_queue* here = blk_mq_get_ctx(q);
    if (!cpu_online(ctx->cpu)) ctx = here;
    blk_mq_hw_queue* hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
    {
        spin_irqsave_guard g(&ctx->lock);
        // A request keeps its own software queue (and so the hardware
        // queue whose tag it holds) when it waits on another CPU's.
        list_splice_tail_init(list, &ctx->rq_list);
        blk_mq_hctx_mark_pending(hctx, ctx);
    }
    blk_mq_run_hw_queue(hctx, from_schedule);
    blk_mq_put_ctx(here);
}

// The CPU whose work queue runs the hardware queue next: its CPUs in turn,
// eight runs each.
int blk_mq_hctx_next_cpu(blk_mq_hw_queue* hctx) {
    // With a single hardware queue there is no CPU to prefer, so the work may run anywhere.
    if (hctx->queue->hw_queue_count == 1) return WORK_CPU_UNBOUND;
    // The run that switches CPU counts as the first of its eight: the batch is set to 8, seven
    // more calls bring it down to 1, and the next one reaches 0 and moves on. Past the last CPU in
    // the mask it wraps to the first.
    if (--hctx->next_cpu_batch <= 0) {
        unsigned next = cpumask_next(hctx->next_cpu, &hctx->cpus);
        if (next >= nr_cpu_ids) next = cpumask_first(&hctx->cpus);
        hctx->next_cpu = static_cast<int>(next);
        hctx->next_cpu_batch = 8;
    }
    int cpu = hctx->next_cpu;
    return cpu >= 0 && static_cast<unsigned>(cpu) < nr_cpu_ids && cpu_online(static_cast<unsigned>(cpu))
               ? cpu
               : WORK_CPU_UNBOUND;
}

// Looks for a neighbour from the newest request backwards, as sequential I/O most likely continues
// what was just queued. The caller must hold the software queue's lock. Incompatible requests also
// use up the lookback.
bool blk_mq_attempt_merge(blkdev_queue* q, blk_mq_sw_queue* ctx, bio* b) {
    unsigned checked = MQ_MERGE_LOOKBACK;
    request* rq;
    list_for_each_entry_reverse(rq, &ctx->rq_list, queue_link) {
        if (!checked--) break;
        if (!blk_rq_merge_ok(rq, b)) continue;
        int how = blk_try_merge(rq, b);
        if (how == ELEVATOR_BACK_MERGE) {
            if (bio_attempt_back_merge(q, rq, b)) {
                ctx->rq_merged++;
                return true;
            }
            // The bio adjoins this request but the merge was refused, so the search ends and the
            // bio gets a request of its own.
            break;
        }
        if (how == ELEVATOR_FRONT_MERGE) {
            if (bio_attempt_front_merge(q, rq, b)) {
                ctx->rq_merged++;
                return true;
            }
            break;
        }
    }
    return false;
}

void blk_mq_bio_to_request(request* rq, bio* b) {
    init_request_from_bio(rq, b);
    blk_account_io_start(rq, true);
}

// Merges the bio into a queued request (the new one is then not needed) or
// queues the new request; true when merged.
bool blk_mq_merge_queue_io(blk_mq_alloc_data* data, request* rq, bio* b) {
    blkdev_queue* q = data->q;
    blk_mq_sw_queue* ctx = data->ctx;
    bool merges = (data->hctx->flags & BLK_MQ_F_SHOULD_MERGE) && !blk_queue_flag(q, QF_NOMERGES);
    {
        // Searching and inserting happen under one hold of the lock, so no run can take the
        // candidate request away while the bio is being added to it.
        spin_irqsave_guard g(&ctx->lock);
        if (!merges || !blk_mq_attempt_merge(q, ctx, b)) {
            blk_mq_bio_to_request(rq, b);
            __blk_mq_insert_request(data->hctx, rq, false);
            return false;
        }
    }
    // The spare request was never filled from the bio or accounted, so only its tag and references
    // are returned, without the completion counters.
    __blk_mq_free_request(data->hctx, ctx, rq);
    return true;
}

// Enters the queue and takes a request for the bio on this CPU's queues;
// returns with the software queue held (blk_mq_put_ctx), or null with the
// bio ended.
request* blk_mq_map_request(blkdev_queue* q, bio* b, blk_mq_alloc_data* data) {
    if (unlikely(blk_mq_queue_enter(q, GFP_KERNEL))) {
        bio_endio(b, -EIO);
        return nullptr;
    }
    u64 rw = b->op_flags & OP_WRITE;
    if (bio_is_sync(b)) rw |= OP_SYNC;
    blk_mq_sw_queue* ctx = blk_mq_get_ctx(q);
    blk_mq_hw_queue* hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
    *data = {q, GFP_ATOMIC, false, ctx, hctx};
    request* rq = __blk_mq_alloc_request(data, rw);
    if (unlikely(!rq)) {
        // No tag was free. Running the hardware queue pushes waiting requests to the driver, which
        // may let tags come back; then the second try uses a mask that allows waiting. The CPU may
        // have changed after the put, so both queues are looked up again.
        __blk_mq_run_hw_queue(hctx);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
        *data = {q, GFP_NOIO, false, ctx, hctx};
        rq = __blk_mq_alloc_request(data, rw);
    }
    // Goes through data rather than the local pointer, so the count lands on the hardware queue
    // that the allocation left there.
    data->hctx->queued++;
    return rq;
}

// A flush or forced-unit-access bio goes through the flush sequence.
void flush_request_from_bio(blk_mq_alloc_data* data, request* rq, bio* b) {
    blk_mq_bio_to_request(rq, b);
    // The software queue is released before the flush code is entered; the run that follows is
    // asynchronous, so the submitter doesn't dispatch it itself.
    blk_mq_put_ctx(data->ctx);
    blk_insert_flush(rq);
    blk_mq_run_hw_queue(data->hctx, true);
}

}  // namespace

// Sets the software queue's bit in a map that uses eight bits per word: index 13 is word 1, bit 5.
// Testing first avoids an atomic write to a shared cache line when the bit is already set.
void blk_mq_hctx_mark_pending(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx) {
    unsigned long* word = &hctx->ctx_map[ctx->index_hw / 8].word;
    if (!test_bit(ctx->index_hw % 8, word)) set_bit(ctx->index_hw % 8, word);
}

void blk_mq_hctx_clear_pending(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx) {
    clear_bit(ctx->index_hw % 8, &hctx->ctx_map[ctx->index_hw / 8].word);
}

void __blk_mq_insert_request(blk_mq_hw_queue* hctx, request* rq, bool at_head) {
    __blk_mq_insert_req_list(hctx, ctx_of(rq), rq, at_head);
}

// The caller holds ctx->lock. ctx may differ from the request's own software queue when that one's
// CPU is offline. The bit is set after the request is linked, so a run that sees it will find the
// request.
void __blk_mq_insert_req_list(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx, request* rq, bool at_head) {
    if (at_head)
        list_add(&rq->queue_link, &ctx->rq_list);
    else
        list_add_tail(&rq->queue_link, &ctx->rq_list);
    blk_mq_hctx_mark_pending(hctx, ctx);
}

// Allocates a request without a bio. Failure is an ERR_PTR, not null: the error from entering the
// queue, or -EAGAIN when no tag was had. On success the queue reference stays with the request
// until it is freed.
request* blk_mq_alloc_request(blkdev_queue* q, int rw, gfp_t gfp, bool reserved) {
    int ret = blk_mq_queue_enter(q, gfp);
    if (ret) return static_cast<request*>(ERR_PTR(ret));
    blk_mq_sw_queue* ctx = blk_mq_get_ctx(q);
    blk_mq_hw_queue* hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
    // The first attempt has the wait flag removed even if the caller allows waiting, so that the
    // hardware queue can be run before anything sleeps.
    blk_mq_alloc_data data = {q, gfp & ~__GFP_WAIT, reserved, ctx, hctx};
    u64 flags = rw ? OP_WRITE : 0;
    request* rq = __blk_mq_alloc_request(&data, flags);
    if (!rq && (gfp & __GFP_WAIT)) {
        __blk_mq_run_hw_queue(hctx);
        blk_mq_put_ctx(ctx);
        ctx = blk_mq_get_ctx(q);
        hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
        data = {q, gfp, reserved, ctx, hctx};
        rq = __blk_mq_alloc_request(&data, flags);
        // The allocation works on data, so the software queue to release is read back from there.
        ctx = data.ctx;
    }
    blk_mq_put_ctx(ctx);
    if (!rq) {
        blk_mq_queue_exit(q);
        return static_cast<request*>(ERR_PTR(-EAGAIN));
    }
    return rq;
}

void blk_mq_free_hctx_request(blk_mq_hw_queue* hctx, request* rq) {
    blk_mq_sw_queue* ctx = ctx_of(rq);
    // Counted before the free, which zeroes the flags that tell sync from async.
    ctx->rq_completed[rq_is_sync(rq) ? 1 : 0]++;
    __blk_mq_free_request(hctx, ctx, rq);
}

void blk_mq_free_request(request* rq) { blk_mq_free_hctx_request(hctx_of(rq), rq); }

bool blk_mq_can_queue(blk_mq_hw_queue* hctx) { return blk_mq_has_free_tags(hctx->tags); }

// A flush request can be running under the tag of the request it serves. While both are in the
// flush sequence and the tags match, the driver's tag means the flush request, so that one is
// returned.
request* blk_mq_tag_to_rq(blk_mq_tag_map* tags, unsigned tag) {
    request* rq = tags->rqs[tag];
    if (rq && (rq->flags & RQ_FLUSH_SEQ)) {
        request* frq = blk_flush_request_of(hctx_of(rq)->fq);
        if (frq && frq->tag == static_cast<int>(tag) && (frq->flags & RQ_FLUSH_SEQ)) return frq;
    }
    return rq;
}

void blk_mq_end_request(request* rq, int err) {
    // The whole byte count is completed at once, so any remainder reported would be an accounting
    // error and stops the kernel.
    BUG_ON(blk_update_request(rq, err, blk_rq_bytes(rq)));
    __blk_mq_end_request(rq, err);
}

void blk_mq_complete_request(request* rq) {
    // The bit makes completion happen once: if the timeout or an earlier completion has claimed
    // the request, this call does nothing.
    if (test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_bits)) return;
    __blk_mq_complete_request(rq);
}

// Called when a request is handed to the hardware. It arms the deadline, then publishes the
// request as started, and only then reopens it for completion.
void blk_mq_start_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    rq->residual = blk_rq_bytes(rq);
    if (rq->bidi_peer) rq->bidi_peer->residual = blk_rq_bytes(rq->bidi_peer);
    blk_mq_add_timer(rq);
    // The deadline is seen before the started bit by the timer's scan.
    smp_mb();
    if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_bits)) set_bit(REQ_ATOM_STARTED, &rq->atomic_bits);
    // A record may still carry the bit from an earlier use or from a timeout that raced with a
    // requeue. Left set, it would make blk_mq_complete_request ignore the real completion.
    if (test_bit(REQ_ATOM_COMPLETE, &rq->atomic_bits)) clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_bits);
    // Reserves one more segment for the drain buffer. __blk_mq_requeue_request takes it back, so
    // repeated starts don't add up.
    if (q->drain_size && blk_rq_bytes(rq)) rq->phys_segments++;
}

bool blk_mq_request_started(request* rq) { return test_bit(REQ_ATOM_STARTED, &rq->atomic_bits); }

namespace {
void __blk_mq_requeue_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    // Undoes the start only if there was one, so a driver that reports busy before starting the
    // request doesn't lose a segment.
    if (test_and_clear_bit(REQ_ATOM_STARTED, &rq->atomic_bits)) {
        if (q->drain_size && blk_rq_bytes(rq)) rq->phys_segments--;
    }
}
}  // namespace

void blk_mq_requeue_request(request* rq) {
    __blk_mq_requeue_request(rq);
    // The request must be off every list by now, because its one queue_link is about to join the
    // requeue list.
    BUG_ON(!list_empty(&rq->queue_link));
    blk_mq_add_to_requeue_list(rq, true);
}

void blk_mq_add_to_requeue_list(request* rq, bool at_head) {
    blkdev_queue* q = rq->owner_queue;
    BUG_ON(rq->flags & RQ_SOFTBARRIER);
    spin_irqsave_guard g(&q->mq_requeue_lock);
    if (at_head) {
        // While the request is on the requeue list, this flag records that it wants to go to the
        // head; the requeue work reads and clears it.
        rq->flags |= RQ_SOFTBARRIER;
        list_add(&rq->queue_link, &q->mq_requeue_list);
    } else {
        list_add_tail(&rq->queue_link, &q->mq_requeue_list);
    }
}

void blk_mq_requeue_work(work_item* w) {
    blkdev_queue* q = container_of(w, blkdev_queue, mq_requeue_work);
    LIST_HEAD(list);
    {
        // The list is taken over in one step, so the inserts below run without the requeue lock
        // and new arrivals wait for the next round.
        spin_irqsave_guard g(&q->mq_requeue_lock);
        list_splice_init(&q->mq_requeue_list, &list);
    }
    request *rq, *next;
    // Head requests go first. Each was added at the front and is now inserted at the front again,
    // which restores their order: A then B requeued gives the list B, A, and inserting B and then
    // A leaves A ahead of B on a shared software queue. The remaining ones are then added at the
    // tail.
    list_for_each_entry_safe(rq, next, &list, queue_link) {
        if (!(rq->flags & RQ_SOFTBARRIER)) continue;
        rq->flags &= ~RQ_SOFTBARRIER;
        list_del_init(&rq->queue_link);
        blk_mq_insert_request(rq, true, false, false);
    }
    while (!list_empty(&list)) {
        rq = list_first_entry(&list, request, queue_link);
        list_del_init(&rq->queue_link);
        blk_mq_insert_request(rq, false, false, false);
    }
    // Also restarts queues the driver stopped while it was busy.
    blk_mq_start_hw_queues(q);
}

void blk_mq_kick_requeue_list(blkdev_queue* q) { kblockd_schedule_work(&q->mq_requeue_work); }
void blk_mq_cancel_requeue_work(blkdev_queue* q) { cancel_work_sync(&q->mq_requeue_work); }

// Fails everything waiting for requeue with -EIO. Requests are ended outside the lock, since
// ending one can call its done_fn.
void blk_mq_abort_requeue_list(blkdev_queue* q) {
    LIST_HEAD(list);
    {
        spin_irqsave_guard g(&q->mq_requeue_lock);
        list_splice_init(&q->mq_requeue_list, &list);
    }
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, request, queue_link);
        list_del_init(&rq->queue_link);
        rq->result = -EIO;
        blk_mq_end_request(rq, -EIO);
    }
}

void blk_mq_insert_request(request* rq, bool at_head, bool run, bool async) {
    blkdev_queue* q = rq->owner_queue;
    blk_mq_sw_queue* ctx = ctx_of(rq);
    blk_mq_sw_queue* here = blk_mq_get_ctx(q);
    // An offline CPU's request waits on this CPU's queue.
    if (!cpu_online(ctx->cpu)) ctx = here;
    blk_mq_hw_queue* hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
    {
        spin_irqsave_guard g(&ctx->lock);
        __blk_mq_insert_req_list(hctx, ctx, rq, at_head);
    }
    if (run) blk_mq_run_hw_queue(hctx, async);
    blk_mq_put_ctx(here);
}

void blk_mq_flush_plug_list(blk_plug* plug, bool from_schedule) {
    LIST_HEAD(list);
    list_splice_init(&plug->mq_requests, &list);
    // After sorting, each software queue's requests form one run. With queues in the order X, Y,
    // X, the list becomes X, X, Y and needs two inserts instead of three.
    list_sort(nullptr, &list, plug_ctx_cmp);
    LIST_HEAD(run);
    blk_mq_sw_queue* this_ctx = nullptr;
    blkdev_queue* this_q = nullptr;
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, request, queue_link);
        list_del_init(&rq->queue_link);
        if (rq->mq_sw_queue != this_ctx) {
            // A change of software queue closes the batch, and the last batch is inserted after
            // the loop. The owner queue is remembered along with it, since a plug can hold
            // requests for several devices.
            if (this_ctx) blk_mq_insert_requests(this_q, this_ctx, &run, from_schedule);
            this_ctx = ctx_of(rq);
            this_q = rq->owner_queue;
        }
        list_add_tail(&rq->queue_link, &run);
    }
    if (this_ctx) blk_mq_insert_requests(this_q, this_ctx, &run, from_schedule);
}

// Dispatches in the calling context: gathers the waiting requests, offers them to the driver one
// by one and keeps what it can't take. A stopped queue is left untouched, with its pending bits
// still set.
void __blk_mq_run_hw_queue(blk_mq_hw_queue* hctx) {
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state))) return;
    blkdev_queue* q = hctx->queue;
    const blk_mq_ops* ops = ops_of(q);
    hctx->run++;
    LIST_HEAD(rq_list);
    // Collect every software queue that has requests.
    for (unsigned w = 0; w < hctx->ctx_map_words; w++) {
        blk_mq_tag_word* bm = &hctx->ctx_map[w];
        if (!bm->word) continue;
        for (unsigned bit = 0; bit < bm->depth; bit++) {
            // The bit is cleared before the list is emptied. A request inserted after the splice
            // sets it again and is found by a later run; clearing afterwards could wipe that mark
            // and strand the request.
            if (!test_and_clear_bit(bit, &bm->word)) continue;
            unsigned idx = w * 8 + bit;
            if (idx >= hctx->nr_ctx) continue;
            blk_mq_sw_queue* ctx = hctx->ctxs[idx];
            spin_irqsave_guard g(&ctx->lock);
            list_splice_tail_init(&ctx->rq_list, &rq_list);
        }
    }
    {
        spin_irqsave_guard g(&hctx->lock);
        // Leftovers from an earlier busy run are put in front of the newly gathered requests, so
        // they are offered first.
        if (!list_empty(&hctx->dispatch)) list_splice_init(&hctx->dispatch, &rq_list);
    }
    unsigned queued = 0;
    LIST_HEAD(driver_list);
    list_link* dptr = nullptr;
    while (!list_empty(&rq_list)) {
        request* rq = list_first_entry(&rq_list, request, queue_link);
        list_del_init(&rq->queue_link);
        // The last field is true when nothing follows this request in the batch. It is worked out
        // after the request has been unlinked.
        blk_mq_dispatch_data bd = {rq, dptr, list_empty(&rq_list)};
        int ret = ops->queue_rq(hctx, &bd);
        if (ret == BLK_MQ_RQ_QUEUE_OK) {
            queued++;
            continue;
        }
        if (ret == BLK_MQ_RQ_QUEUE_BUSY) {
            // Busy means not accepted: the request returns to the front, its start is undone and
            // the loop ends, so the rest of the batch waits behind it.
            list_add(&rq->queue_link, &rq_list);
            __blk_mq_requeue_request(rq);
            break;
        }
        if (ret != BLK_MQ_RQ_QUEUE_ERROR) pr_err("blk-mq: bad return on queue: %d\n", ret);
        rq->result = -EIO;
        blk_mq_end_request(rq, -EIO);
        // From the first failure on the driver sees a list pointer.
        if (!dptr && rq_list.next != rq_list.prev) dptr = &driver_list;
    }
    // A histogram of batch sizes by power of two: slot 0 for nothing queued, slot 1 for 1, slot 2
    // for 2 to 3, slot 3 for 4 to 7. Five requests give ilog2 2 and so slot 3. Batches of 512 or
    // more are not counted.
    if (!queued)
        hctx->dispatched[0]++;
    else if (queued < 512)
        hctx->dispatched[1 + ilog2(queued)]++;
    if (!list_empty(&rq_list)) {
        spin_irqsave_guard g(&hctx->lock);
        list_splice(&rq_list, &hctx->dispatch);
    }
}

void blk_mq_run_hw_queue(blk_mq_hw_queue* hctx, bool async) {
    if (unlikely(test_bit(BLK_MQ_S_STOPPED, &hctx->state) || !blk_mq_hw_queue_mapped(hctx))) return;
    if (!async) {
        unsigned cpu = get_cpu();
        // A direct run is allowed only on a CPU that belongs to this hardware queue. Elsewhere,
        // even a synchronous request for a run is passed to the work queue.
        if (cpumask_test_cpu(cpu, &hctx->cpus)) {
            __blk_mq_run_hw_queue(hctx);
            put_cpu();
            return;
        }
        put_cpu();
    }
    kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->run_work, 0);
}

void blk_mq_run_hw_queues(blkdev_queue* q, bool async) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        // Skips stopped queues, and schedules nothing for a queue with neither a pending bit nor
        // leftovers in its dispatch list.
        if (!blk_mq_hw_queue_mapped(hctx) || test_bit(BLK_MQ_S_STOPPED, &hctx->state)) continue;
        bool pending = false;
        for (unsigned w = 0; w < hctx->ctx_map_words; w++) pending |= hctx->ctx_map[w].word != 0;
        {
            spin_irqsave_guard g(&hctx->lock);
            pending |= !list_empty(&hctx->dispatch);
        }
        if (pending) blk_mq_run_hw_queue(hctx, async);
    }
}

void blk_mq_run_work_fn(work_item* w) {
    auto* hctx = container_of(to_delayed_work(w), blk_mq_hw_queue, run_work);
    __blk_mq_run_hw_queue(hctx);
}

void blk_mq_delay_work_fn(work_item* w) {
    auto* hctx = container_of(to_delayed_work(w), blk_mq_hw_queue, delay_work);
    // Acts only if the queue is still stopped, and takes the mark away in the same step. If the
    // queue was restarted meanwhile, there is nothing left to do.
    if (test_and_clear_bit(BLK_MQ_S_STOPPED, &hctx->state)) __blk_mq_run_hw_queue(hctx);
}

// This doesn't stop the queue itself, and the delayed work runs only a stopped one. Since stopping
// cancels the delayed work, a driver has to stop first and then ask for the delay.
void blk_mq_delay_queue(blk_mq_hw_queue* hctx, unsigned long msecs) {
    if (unlikely(!blk_mq_hw_queue_mapped(hctx))) return;
    kblockd_schedule_delayed_work_on(blk_mq_hctx_next_cpu(hctx), &hctx->delay_work, msecs_to_jiffies(msecs));
}

void blk_mq_stop_hw_queue(blk_mq_hw_queue* hctx) {
    // Cancelling removes queued work but doesn't wait for work already running, so a dispatch that
    // has passed its stopped check can still go on after this returns.
    cancel_delayed_work(&hctx->run_work);
    cancel_delayed_work(&hctx->delay_work);
    set_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

void blk_mq_stop_hw_queues(blkdev_queue* q) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_stop_hw_queue(hctx);
}

void blk_mq_start_hw_queue(blk_mq_hw_queue* hctx) {
    // The mark must go before the run, which would otherwise return at once.
    clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
    blk_mq_run_hw_queue(hctx, false);
}

void blk_mq_start_hw_queues(blkdev_queue* q) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_start_hw_queue(hctx);
}

void blk_mq_start_stopped_hw_queues(blkdev_queue* q, bool async) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state)) continue;
        clear_bit(BLK_MQ_S_STOPPED, &hctx->state);
        blk_mq_run_hw_queue(hctx, async);
    }
}

// One timer serves the whole queue. The scan expires what is overdue and finds the next deadline;
// if there is one the timer is armed again, rounded up so that wakeups can be shared.
void blk_mq_rq_timer(unsigned long data) {
    auto* q = reinterpret_cast<blkdev_queue*>(data);
    timeout_scan scan = {0, false};
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hw_queue_mapped(hctx)) blk_mq_tag_busy_iter(hctx, blk_mq_check_expired, &scan);
    }
    if (scan.next_set) {
        mod_timer(&q->timeout_timer, blk_rq_timeout(round_jiffies_up(scan.next)));
        return;
    }
    // No request has a deadline ahead, so the hardware queues are told their tags are idle. The
    // timer isn't armed here; the next started request with a timeout does that.
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hw_queue_mapped(hctx)) blk_mq_tag_idle(hctx);
    }
}

// Submission path that issues sync bios directly to the driver and sends the others through
// merging and the software queue.
void blk_mq_make_request(blkdev_queue* q, bio* b) {
    bool is_sync = bio_is_sync(b);
    blk_mq_alloc_data data;
    request* rq = blk_mq_map_request(q, b, &data);
    if (unlikely(!rq)) return;
    if (unlikely(b->op_flags & (OP_FLUSH | OP_FUA))) {
        flush_request_from_bio(&data, rq, b);
        return;
    }
    if (is_sync && !(data.hctx->flags & BLK_MQ_F_DEFER_ISSUE)) {
        // Issue at once: the submitter waits for it anyway.
        blk_mq_bio_to_request(rq, b);
        blk_mq_dispatch_data bd = {rq, nullptr, true};
        int ret = ops_of(q)->queue_rq(data.hctx, &bd);
        if (ret == BLK_MQ_RQ_QUEUE_OK) {
            blk_mq_put_ctx(data.ctx);
            return;
        }
        // The driver didn't take it, so a possible start is undone before the request is failed or
        // queued. On any result other than an error it joins the software queue and that queue is
        // run.
        __blk_mq_requeue_request(rq);
        if (ret == BLK_MQ_RQ_QUEUE_ERROR) {
            rq->result = -EIO;
            blk_mq_end_request(rq, -EIO);
            blk_mq_put_ctx(data.ctx);
            return;
        }
        {
            spin_irqsave_guard g(&data.ctx->lock);
            __blk_mq_insert_request(data.hctx, rq, false);
        }
        blk_mq_run_hw_queue(data.hctx, false);
        blk_mq_put_ctx(data.ctx);
        return;
    }
    if (!blk_mq_merge_queue_io(&data, rq, b)) blk_mq_run_hw_queue(data.hctx, !is_sync);
    blk_mq_put_ctx(data.ctx);
}

// Submission path that holds async writes back on the task's plug, if it has one, so that they can
// be merged and inserted in batches.
void blk_sq_make_request(blkdev_queue* q, bio* b) {
    bool is_sync = bio_is_sync(b);
    bool is_flush_fua = b->op_flags & (OP_FLUSH | OP_FUA);
    bool use_plug = !is_flush_fua && !is_sync;
    unsigned request_count = 0;
    // Tried before a tag is taken: a bio merged into a plugged request needs no request of its
    // own. The call also counts plugged requests for the limit below.
    if (use_plug && !blk_queue_flag(q, QF_NOMERGES) && blk_attempt_plug_merge(q, b, &request_count)) return;
    blk_mq_alloc_data data;
    request* rq = blk_mq_map_request(q, b, &data);
    if (unlikely(!rq)) return;
    if (unlikely(is_flush_fua)) {
        flush_request_from_bio(&data, rq, b);
        return;
    }
    blk_plug* plug = current->active_plug;
    if (use_plug && plug) {
        blk_mq_bio_to_request(rq, b);
        // Released first, because flushing the plug takes software queues itself. The flush comes
        // before the new request is added, so the plug then holds at least this one.
        blk_mq_put_ctx(data.ctx);
        if (!list_empty(&plug->mq_requests) && request_count >= BLK_PLUG_MAX_RQ) blk_flush_plug_list(plug, false);
        list_add_tail(&rq->queue_link, &plug->mq_requests);
        return;
    }
    if (!blk_mq_merge_queue_io(&data, rq, b)) blk_mq_run_hw_queue(data.hctx, !is_sync);
    blk_mq_put_ctx(data.ctx);
}

// The driver's verdict on a started request whose time ran out (or that
// was aborted).
void blk_mq_rq_timed_out(request* rq, bool reserved) {
    if (!test_bit(REQ_ATOM_STARTED, &rq->atomic_bits)) return;
    const blk_mq_ops* ops = ops_of(rq->owner_queue);
    // A driver without a timeout handler gets its timer reset.
    int ret = ops->timeout ? ops->timeout(rq, reserved) : BLK_EH_RESET_TIMER;
    // Passes the inner completion function: the timer's scan has already set the complete bit, so
    // blk_mq_complete_request would see it as taken and return without completing anything.
    blk_rq_apply_timeout_verdict(rq, ret, __blk_mq_complete_request, blk_mq_add_timer);
}
