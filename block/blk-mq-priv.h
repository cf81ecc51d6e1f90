// The multi-queue core's private declarations: what tag allocation needs
// to know of the submitter, and the helpers the core's files share.
#pragma once

#include <ulvek/blk-mq.h>
#include <ulvek/smp.h>

// Who asks for a tag: both queue contexts are taken again when the task
// sleeps and wakes on another CPU.
struct blk_mq_alloc_data {
    blkdev_queue* q;
    gfp_t gfp;
    bool reserved;
    blk_mq_sw_queue* ctx;
    blk_mq_hw_queue* hctx;
};

extern mutex all_q_mutex;

static inline blk_mq_sw_queue* __blk_mq_get_ctx(blkdev_queue* q, unsigned cpu) { return &q->sw_queues[cpu]; }
// The current CPU's software queue, with preemption off until blk_mq_put_ctx.
static inline blk_mq_sw_queue* blk_mq_get_ctx(blkdev_queue* q) { return __blk_mq_get_ctx(q, get_cpu()); }
static inline void blk_mq_put_ctx(blk_mq_sw_queue*) { put_cpu(); }
static inline bool blk_mq_hw_queue_mapped(blk_mq_hw_queue* hctx) { return hctx->nr_ctx && hctx->tags; }

unsigned blk_mq_get_tag(blk_mq_alloc_data* data);
void blk_mq_put_tag(blk_mq_hw_queue* hctx, unsigned tag, unsigned* last_tag);
bool __blk_mq_tag_busy(blk_mq_hw_queue* hctx);
void __blk_mq_tag_idle(blk_mq_hw_queue* hctx);
void blk_mq_tag_wakeup_all(blk_mq_tag_map* tags, bool include_reserved);
static inline bool blk_mq_tag_busy(blk_mq_hw_queue* hctx) {
    return (hctx->flags & BLK_MQ_F_TAG_SHARED) ? __blk_mq_tag_busy(hctx) : false;
}
static inline void blk_mq_tag_idle(blk_mq_hw_queue* hctx) {
    if (hctx->flags & BLK_MQ_F_TAG_SHARED) __blk_mq_tag_idle(hctx);
}

blk_mq_tag_map* blk_mq_init_rq_map(blk_mq_tag_set* set, unsigned index);
void blk_mq_free_rq_map(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index);
void blk_mq_map_swqueue(blkdev_queue* q);
void blk_mq_cpu_init();
// Marks the software queue as having requests (its lock held).
void blk_mq_hctx_mark_pending(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx);
void blk_mq_hctx_clear_pending(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx);
void __blk_mq_insert_request(blk_mq_hw_queue* hctx, request* rq, bool at_head);
// Queues the request on ctx, which may be another CPU's than its own.
void __blk_mq_insert_req_list(blk_mq_hw_queue* hctx, blk_mq_sw_queue* ctx, request* rq, bool at_head);
void __blk_mq_run_hw_queue(blk_mq_hw_queue* hctx);
void blk_mq_run_work_fn(work_item* w);
void blk_mq_delay_work_fn(work_item* w);
void blk_mq_requeue_work(work_item* w);
void blk_mq_rq_timer(unsigned long data);
void blk_mq_make_request(blkdev_queue* q, bio* b);
void blk_sq_make_request(blkdev_queue* q, bio* b);
int blk_mq_hctx_notify(void* data, unsigned long action, unsigned cpu);
