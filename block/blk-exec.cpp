// Passthrough requests a kernel caller builds and runs itself: the request
// carries its own command bytes and kernel buffer, is put at the head or
// tail of the queue, and the caller waits for it (or is called back).
#include <asm/irqflags.h>
#include <ulvek/bio.h>
#include <ulvek/bug.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkqueue.h>
#include <ulvek/completion.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "blk.h"

void blk_rq_set_block_pc(request* rq) {
    rq->type = REQ_TYPE_BLOCK_PC;
    rq->total_bytes = 0;
    rq->sector = ~0ull;  // a command has no place on the disk
    rq->bio = rq->biotail = nullptr;
    memset(rq->cdb_buf, 0, sizeof(rq->cdb_buf));
    rq->cdb = rq->cdb_buf;
}

void blk_execute_rq_nowait(blkdev_queue* q, gendisk* disk, request* rq, int at_head,
                           void (*done)(request*, int)) {
    WARN_ON(irqs_disabled());
    WARN_ON(blk_rq_is_fs(rq));
    rq->disk = disk;
    rq->done_fn = done;
    // A dying queue ends the command at once: its bios complete (a mapped
    // buffer is released) and the owner's callback runs.
    if (q->mq_driver_ops) {
        if (blk_queue_dying(q)) {
            rq->result = -ENXIO;
            rq->flags |= RQ_QUIET;
            blk_mq_end_request(rq, -ENXIO);
            return;
        }
        blk_mq_insert_request(rq, at_head, true, false);
        return;
    }
    spin_irq_guard g(q->qlock);
    if (blk_queue_dying(q)) {
        rq->result = -ENXIO;
        rq->flags |= RQ_QUIET;
        __blk_end_request_all(rq, -ENXIO);
        return;
    }
    __elv_add_request(q, rq, at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK);
    // A resume must reach the driver of a queue stopped for suspend.
    if (rq->type == REQ_TYPE_PM_RESUME)
        __blk_run_queue_uncond(q);
    else
        __blk_run_queue(q);
}

namespace {
void blk_end_sync_rq(request* rq, int err) {
    auto* waiting = static_cast<completion*>(rq->done_data);
    rq->done_fn = nullptr;
    rq->done_data = nullptr;
    rq->result = rq->result ? rq->result : err;
    complete(waiting);
}
}  // namespace

int blk_execute_rq(blkdev_queue* q, gendisk* disk, request* rq, int at_head) {
    u8 sense[96];
    if (!rq->sense_buf) {
        memset(sense, 0, sizeof(sense));
        rq->sense_buf = sense;
        rq->sense_valid = 0;
    }
    completion wait;
    init_completion(&wait);
    rq->done_data = &wait;
    blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
    wait_for_completion_io(&wait);
    int err = rq->result ? -EIO : 0;
    if (rq->sense_buf == sense) {
        rq->sense_buf = nullptr;
        rq->sense_valid = 0;
    }
    return err;
}
