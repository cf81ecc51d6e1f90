// Bio submission: the checks against the device, partition remapping, the
// loop that keeps stacked drivers from recursing, the request-based entry
// point with its merges into plugged and scheduled requests, and plugging.
#include <ulvek/blkdev.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/ioprio.h>
#include <ulvek/kernel.h>
#include <ulvek/list_sort.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/smp.h>
#include <ulvek/vmstat.h>
#include <ulvek/writeback.h>

#include "blk.h"

namespace {

void handle_bad_sector(bio* b, sector_t maxsector) {
    char name[BDEVNAME_SIZE];
    pr_info("attempt to access beyond end of device\n");
    pr_info("%s: rw=%ld, want=%llu, limit=%llu\n", bdevname(b->target_bdev, name), static_cast<long>(b->op_flags),
            static_cast<unsigned long long>(bio_end_sector(b)), static_cast<unsigned long long>(maxsector));
    bio_set_flag(b, BIO_PAST_END);
}

// True if the bio lies past the end of its device (after logging it).
bool bio_check_eod(bio* b, unsigned nr_sectors) {
    if (!nr_sectors) return false;
    sector_t maxsector = static_cast<sector_t>(i_size_read(b->target_bdev->bd_inode)) >> 9;
    if (!maxsector) return false;
    if (maxsector < nr_sectors || maxsector - nr_sectors < b->cursor.sector) {
        handle_bad_sector(b, maxsector);
        return true;
    }
    return false;
}

// Moves a partition's bio onto its whole disk.
void blk_partition_remap(bio* b) {
    bdev* bd = b->target_bdev;
    if (bio_sectors(b) && bd != bd->bd_contains && bd->bd_part) {
        b->cursor.sector += bd->bd_part->start_sector;
        b->target_bdev = bd->bd_contains;
    }
}

bool generic_make_request_checks(bio* b) {
    unsigned nr = bio_sectors(b);
    int err = -EIO;
    char name[BDEVNAME_SIZE];
    blkdev_queue* q;
    if (bio_check_eod(b, nr)) goto end_io;
    q = bdev_get_queue(b->target_bdev);
    if (unlikely(!q)) {
        pr_err("generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
               bdevname(b->target_bdev, name), static_cast<unsigned long long>(b->cursor.sector));
        goto end_io;
    }
    if (likely(bio_has_data(b)) && !(b->op_flags & (OP_DISCARD | OP_WRITE_SAME)) && nr > queue_max_hw_sectors(q)) {
        pr_err("bio too big device %s (%u > %u)\n", bdevname(b->target_bdev, name), nr, queue_max_hw_sectors(q));
        goto end_io;
    }
    blk_partition_remap(b);
    if (bio_check_eod(b, nr)) goto end_io;
    // A device without a volatile cache needs no flush and keeps no data back.
    if ((b->op_flags & (OP_FLUSH | OP_FUA)) && !q->cache_flags) {
        b->op_flags &= ~(OP_FLUSH | OP_FUA);
        if (!nr) {
            err = 0;
            goto end_io;
        }
    }
    if (((b->op_flags & OP_DISCARD) && !blk_queue_discard(q)) ||
        ((b->op_flags & OP_SECURE) && !blk_queue_flag(q, QF_SECDISCARD))) {
        err = -EOPNOTSUPP;
        goto end_io;
    }
    if ((b->op_flags & OP_WRITE_SAME) && !q->dev_limits.max_write_same_sectors) {
        err = -EOPNOTSUPP;
        goto end_io;
    }
    create_io_context(GFP_ATOMIC, q->home_node);
    return true;
end_io:
    bio_endio(b, err);
    return false;
}

int plug_rq_cmp(void*, list_link* a, list_link* b) {
    request* ra = list_entry(a, request, queue_link);
    request* rb = list_entry(b, request, queue_link);
    return !(ra->owner_queue < rb->owner_queue ||
             (ra->owner_queue == rb->owner_queue && ra->sector < rb->sector));
}

void queue_unplugged(blkdev_queue* q, bool from_schedule) {
    if (from_schedule)
        blk_run_queue_async(q);
    else
        __blk_run_queue(q);
    spin_unlock(q->qlock);
}

void flush_plug_callbacks(blk_plug* plug, bool from_schedule) {
    LIST_HEAD(callbacks);
    while (!list_empty(&plug->callbacks)) {
        list_splice_init(&plug->callbacks, &callbacks);
        while (!list_empty(&callbacks)) {
            plug_callback* cb = list_first_entry(&callbacks, plug_callback, link);
            list_del(&cb->link);
            cb->fn(cb, from_schedule);
        }
    }
}

}  // namespace

void submit_bio(int rw, bio* b) {
    b->op_flags |= static_cast<u32>(rw);
    if (bio_has_data(b)) {
        unsigned count;
        if (b->op_flags & OP_WRITE_SAME)
            count = queue_logical_block_size(bdev_get_queue(b->target_bdev)) >> 9;
        else
            count = bio_sectors(b);
        if (b->op_flags & OP_WRITE)
            __count_vm_events(PGPGOUT, count);
        else
            __count_vm_events(PGPGIN, count);
        if (unlikely(block_dump)) {
            char name[BDEVNAME_SIZE];
            printk(KERN_DEBUG "%s(%d): %s block %llu on %s (%u sectors)\n", current->comm, task_pid_vnr(current),
                   (b->op_flags & OP_WRITE) ? "WRITE" : "READ", static_cast<unsigned long long>(b->cursor.sector),
                   bdevname(b->target_bdev, name), count);
        }
    }
    generic_make_request(b);
}

void generic_make_request(bio* b) {
    if (!generic_make_request_checks(b)) return;
    // Inside an entry point: queue it; the outermost loop below submits it.
    if (current->pending_bios) {
        bio** tail = current->pending_bios;
        while (*tail) tail = &(*tail)->next;
        *tail = b;
        return;
    }
    BUG_ON(b->next);
    bio* list = nullptr;
    current->pending_bios = &list;
    do {
        blkdev_queue* q = bdev_get_queue(b->target_bdev);
        q->submit_fn(q, b);
        b = list;
        if (b) {
            list = b->next;
            b->next = nullptr;
        }
    } while (b);
    current->pending_bios = nullptr;
}

void blk_rq_bio_prep(blkdev_queue* q, request* rq, bio* b) {
    rq->flags |= b->op_flags & OP_WRITE;
    if (bio_has_data(b)) rq->phys_segments = static_cast<u16>(bio_phys_segments(q, b));
    rq->total_bytes = b->cursor.remaining;
    rq->bio = rq->biotail = b;
    if (b->target_bdev) rq->disk = b->target_bdev->bd_disk;
}

void init_request_from_bio(request* rq, bio* b) {
    rq->type = REQ_TYPE_FS;
    rq->flags |= b->op_flags & OP_COMMON_MASK;
    if (b->op_flags & OP_READAHEAD) rq->flags |= OP_FAILFAST_MASK;
    rq->result = 0;
    rq->sector = b->cursor.sector;
    rq->priority = bio_prio(b);
    blk_rq_bio_prep(rq->owner_queue, rq, b);
}

namespace {
// What both merge directions do once the bio is linked in.
void bio_merged_into(request* rq, bio* b) {
    rq->total_bytes += b->cursor.remaining;
    rq->priority = ioprio_best(rq->priority, bio_prio(b));
    blk_account_io_start(rq, false);
}
void mark_mixed_if_needed(request* rq, bio* b) {
    if ((rq->flags & OP_FAILFAST_MASK) != (b->op_flags & OP_FAILFAST_MASK)) blk_rq_set_mixed_merge(rq);
}
}  // namespace

bool bio_attempt_back_merge(blkdev_queue* q, request* rq, bio* b) {
    if (!ll_back_merge_fn(q, rq, b)) return false;
    mark_mixed_if_needed(rq, b);
    rq->biotail->next = b;
    rq->biotail = b;
    bio_merged_into(rq, b);
    return true;
}

bool bio_attempt_front_merge(blkdev_queue* q, request* rq, bio* b) {
    if (!ll_front_merge_fn(q, rq, b)) return false;
    mark_mixed_if_needed(rq, b);
    b->next = rq->bio;
    rq->bio = b;
    rq->sector = b->cursor.sector;
    bio_merged_into(rq, b);
    return true;
}

bool blk_attempt_plug_merge(blkdev_queue* q, bio* b, unsigned* count) {
    blk_plug* plug = current->active_plug;
    *count = 0;
    if (!plug) return false;
    list_link* head = q->mq_driver_ops ? &plug->mq_requests : &plug->requests;
    request* rq;
    list_for_each_entry_reverse(rq, head, queue_link) {
        if (rq->owner_queue != q) continue;
        (*count)++;
        if (!blk_rq_merge_ok(rq, b)) continue;
        int how = blk_try_merge(rq, b);
        if (how == ELEVATOR_BACK_MERGE && bio_attempt_back_merge(q, rq, b)) return true;
        if (how == ELEVATOR_FRONT_MERGE && bio_attempt_front_merge(q, rq, b)) return true;
    }
    return false;
}

void blk_queue_bio(blkdev_queue* q, bio* b) {
    int where = ELEVATOR_INSERT_SORT;
    unsigned plugged = 0;
    request* rq;
    blk_plug* plug;
    u32 rw_flags;

    if (b->op_flags & (OP_FLUSH | OP_FUA)) {
        spin_lock_irq(q->qlock);
        where = ELEVATOR_INSERT_FLUSH;
        goto get_rq;
    }
    if (!blk_queue_flag(q, QF_NOMERGES) && blk_attempt_plug_merge(q, b, &plugged)) return;
    spin_lock_irq(q->qlock);
    {
        int el_ret = elv_merge(q, &rq, b);
        if (el_ret == ELEVATOR_BACK_MERGE && bio_attempt_back_merge(q, rq, b)) {
            elv_bio_merged(q, rq, b);
            if (!attempt_back_merge(q, rq)) elv_merged_request(q, rq, el_ret);
            spin_unlock_irq(q->qlock);
            return;
        }
        if (el_ret == ELEVATOR_FRONT_MERGE && bio_attempt_front_merge(q, rq, b)) {
            elv_bio_merged(q, rq, b);
            if (!attempt_front_merge(q, rq)) elv_merged_request(q, rq, el_ret);
            spin_unlock_irq(q->qlock);
            return;
        }
    }
get_rq:
    rw_flags = b->op_flags & (OP_WRITE | OP_SYNC);
    rq = get_request(q, rw_flags, b, GFP_NOIO);
    if (IS_ERR(rq)) {
        spin_unlock_irq(q->qlock);
        bio_endio(b, static_cast<int>(PTR_ERR(rq)));
        return;
    }
    init_request_from_bio(rq, b);
    if (blk_queue_flag(q, QF_SAME_COMP)) rq->submit_cpu = smp_processor_id();
    plug = current->active_plug;
    if (plug) {
        if (plugged >= BLK_PLUG_MAX_RQ) blk_flush_plug_list(plug, false);
        list_add_tail(&rq->queue_link, &plug->requests);
        blk_account_io_start(rq, true);
    } else {
        spin_lock_irq(q->qlock);
        blk_account_io_start(rq, true);
        __elv_add_request(q, rq, where);
        __blk_run_queue(q);
        spin_unlock_irq(q->qlock);
    }
}

void blk_start_plug(blk_plug* plug) {
    INIT_LIST_HEAD(&plug->requests);
    INIT_LIST_HEAD(&plug->mq_requests);
    INIT_LIST_HEAD(&plug->callbacks);
    // A nested plug is sent only by its own finish.
    if (!current->active_plug) current->active_plug = plug;
}

void blk_finish_plug(blk_plug* plug) {
    blk_flush_plug_list(plug, false);
    if (plug == current->active_plug) current->active_plug = nullptr;
}

void blk_flush_plug_list(blk_plug* plug, bool from_schedule) {
    flush_plug_callbacks(plug, from_schedule);
    if (!list_empty(&plug->mq_requests)) blk_mq_flush_plug_list(plug, from_schedule);
    if (list_empty(&plug->requests)) return;
    LIST_HEAD(list);
    list_splice_init(&plug->requests, &list);
    list_sort(nullptr, &list, plug_rq_cmp);
    blkdev_queue* q = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, request, queue_link);
        list_del_init(&rq->queue_link);
        BUG_ON(!rq->owner_queue);
        if (rq->owner_queue != q) {
            if (q) queue_unplugged(q, from_schedule);
            q = rq->owner_queue;
            spin_lock(q->qlock);
        }
        if (unlikely(blk_queue_dying(q))) {
            BUG_ON(__blk_end_bidi_request(rq, -ENODEV, blk_rq_bytes(rq),
                                          rq->bidi_peer ? blk_rq_bytes(rq->bidi_peer) : 0));
            continue;
        }
        if (rq->flags & (OP_FLUSH | OP_FUA))
            __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
        else
            __elv_add_request(q, rq, ELEVATOR_INSERT_SORT_MERGE);
    }
    if (q) queue_unplugged(q, from_schedule);
    local_irq_restore(flags);
}

void blk_schedule_flush_plug(task_struct* t) {
    blk_plug* plug = t->active_plug;
    if (plug) blk_flush_plug_list(plug, true);
}

plug_callback* blk_check_plugged(plug_cb_fn fn, void* data, unsigned size) {
    blk_plug* plug = current->active_plug;
    if (!plug) return nullptr;
    plug_callback* cb;
    list_for_each_entry(cb, &plug->callbacks, link) {
        if (cb->fn == fn && cb->cb_data == data) return cb;
    }
    BUG_ON(size < sizeof(plug_callback));
    cb = static_cast<plug_callback*>(kzalloc(size, GFP_ATOMIC));
    if (!cb) return nullptr;
    cb->cb_data = data;
    cb->fn = fn;
    list_add(&cb->link, &plug->callbacks);
    return cb;
}
