// Request dispatch and completion: choosing and preparing the next request
// for the driver, partial completion along the bio chain, finishing and
// freeing, and the per-partition I/O statistics.
#include <asm/cacheflush.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/ioprio.h>
#include <ulvek/jiffies.h>
#include <ulvek/printk.h>
#include <ulvek/random.h>
#include <ulvek/smp.h>
#include <ulvek/writeback.h>

#include "blk.h"

namespace {

const char* error_kind(int err) {
    switch (err) {
    case -ENOLINK: return "recoverable transport";
    case -EREMOTEIO: return "critical target";
    case -EBADE: return "critical nexus";
    case -ETIMEDOUT: return "timeout";
    case -ENOSPC: return "critical space allocation";
    case -ENODATA: return "critical medium";
    default: return "I/O";
    }
}

bool blk_do_io_stat(const request* rq) {
    return rq->disk && (rq->flags & RQ_IO_STAT) && rq->type == REQ_TYPE_FS;
}

// Each change to a partition is made to the whole disk as well.
template <typename Fn>
void part_stat_update(disk_part* part, Fn fn) {
    int cpu = get_cpu();
    fn(per_cpu_ptr(part->stats, cpu));
    if (part->part_number) fn(per_cpu_ptr(part_to_disk(part)->whole_part.stats, cpu));
    put_cpu();
}

void part_inflight(disk_part* part, int rw, int delta) {
    atomic_add(delta, &part->inflight[rw]);
    if (part->part_number) atomic_add(delta, &part_to_disk(part)->whole_part.inflight[rw]);
}

void part_round_one(disk_part* part, unsigned long now) {
    if (now == part->stats_stamp) return;
    unsigned inflight = part_in_flight(part);
    if (inflight) {
        part_io_stats* s = per_cpu_ptr(part->stats, smp_processor_id());
        s->time_in_queue += inflight * (now - part->stats_stamp);
        s->io_ticks += now - part->stats_stamp;
    }
    part->stats_stamp = now;
}

}  // namespace

u32 blk_rq_cur_bytes(const request* r) {
    if (!r->bio) return 0;
    if (bio_no_data_kind(r->bio)) return r->bio->cursor.remaining;
    return bio_iter_seg(r->bio, r->bio->cursor).len;
}

void part_round_stats(int, disk_part* part) {
    unsigned long now = jiffies;
    if (part->part_number) part_round_one(&part_to_disk(part)->whole_part, now);
    part_round_one(part, now);
}

void blk_account_io_start(request* rq, bool new_io) {
    if (!blk_do_io_stat(rq)) return;
    int rw = rq_data_dir(rq);
    if (!new_io) {
        part_stat_update(rq->stat_part, [rw](part_io_stats* s) { s->merges[rw]++; });
        return;
    }
    rcu_read_lock();
    disk_part* part = disk_map_sector_rcu(rq->disk, rq->sector);
    // A partition being deleted: charge the whole disk.
    if (!atomic_inc_not_zero(&part->refcount)) {
        part = &rq->disk->whole_part;
        atomic_inc(&part->refcount);
    }
    rcu_read_unlock();
    part_round_stats(0, part);
    part_inflight(part, rw, 1);
    rq->stat_part = part;
}

void blk_account_io_completion(request* rq, unsigned bytes) {
    if (!blk_do_io_stat(rq)) return;
    int rw = rq_data_dir(rq);
    part_stat_update(rq->stat_part, [rw, bytes](part_io_stats* s) { s->sectors[rw] += bytes >> 9; });
}

void blk_account_io_done(request* rq) {
    if (!blk_do_io_stat(rq) || (rq->flags & RQ_FLUSH_SEQ)) return;
    int rw = rq_data_dir(rq);
    unsigned long duration = jiffies - rq->alloc_time;
    disk_part* part = rq->stat_part;
    part_stat_update(part, [rw, duration](part_io_stats* s) {
        s->ios[rw]++;
        s->ticks[rw] += duration;
    });
    part_round_stats(0, part);
    part_inflight(part, rw, -1);
    disk_put_part_ref(part);
}

void generic_start_io_acct(int rw, unsigned long sectors, disk_part* part) {
    part_round_stats(0, part);
    part_stat_update(part, [rw, sectors](part_io_stats* s) {
        s->ios[rw]++;
        s->sectors[rw] += sectors;
    });
    part_inflight(part, rw, 1);
}

void generic_end_io_acct(int rw, disk_part* part, unsigned long start_time) {
    unsigned long duration = jiffies - start_time;
    part_stat_update(part, [rw, duration](part_io_stats* s) { s->ticks[rw] += duration; });
    part_round_stats(0, part);
    part_inflight(part, rw, -1);
}

request* blk_peek_request(blkdev_queue* q) {
    request* rq;
    for (;;) {
        if (!list_empty(&q->dispatch_list)) {
            rq = list_first_entry(&q->dispatch_list, request, queue_link);
        } else {
            if (blk_flush_hold_queue(q)) return nullptr;
            if (blk_queue_bypass(q) || !q->scheduler || !q->scheduler->type->ops.dispatch(q, 0)) return nullptr;
            continue;
        }
        if (q->pm_device && (q->pm_status == RPM_Q_SUSPENDED ||
                             (q->pm_status != RPM_Q_ACTIVE && !(rq->flags & RQ_PM))))
            return nullptr;
        if (!(rq->flags & RQ_STARTED)) {
            if (rq->flags & RQ_SORTED) {
                elevator* e = q->scheduler;
                if (e && e->type->ops.activate_request) e->type->ops.activate_request(q, rq);
            }
            // Seen by the driver: later requests may not pass it.
            rq->flags |= RQ_STARTED;
        }
        if (!q->dispatch_boundary || q->dispatch_boundary == rq) {
            q->dispatch_end_sector = rq_end_sector(rq);
            q->dispatch_boundary = nullptr;
        }
        if (rq->flags & RQ_DONTPREP) return rq;
        if (q->drain_size && blk_rq_bytes(rq)) rq->phys_segments++;
        if (!q->prep_fn) return rq;
        int ret = q->prep_fn(q, rq);
        if (ret == BLKPREP_OK) return rq;
        if (ret == BLKPREP_DEFER) {
            if (q->drain_size && blk_rq_bytes(rq) && !(rq->flags & RQ_DONTPREP)) rq->phys_segments--;
            return nullptr;
        }
        if (ret == BLKPREP_KILL) {
            rq->flags |= RQ_QUIET;
            blk_start_request(rq);
            __blk_end_request_all(rq, -EIO);
            continue;
        }
        pr_err("%s: bad return=%d\n", "blk_peek_request", ret);
        return rq;
    }
}

void blk_dequeue_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    BUG_ON(list_empty(&rq->queue_link));
    list_del_init(&rq->queue_link);
    if ((rq->flags & RQ_STARTED) && rq->type == REQ_TYPE_FS) q->dispatched[rq_is_sync(rq)]++;
}

void blk_start_request(request* rq) {
    blk_dequeue_request(rq);
    rq->residual = blk_rq_bytes(rq);
    if (rq->bidi_peer) rq->bidi_peer->residual = blk_rq_bytes(rq->bidi_peer);
    BUG_ON(test_bit(0, &rq->atomic_bits));
    blk_add_timer(rq);
}

request* blk_fetch_request(blkdev_queue* q) {
    request* rq = blk_peek_request(q);
    if (rq) blk_start_request(rq);
    return rq;
}

void blk_requeue_request(blkdev_queue* q, request* rq) {
    blk_delete_timer(rq);
    clear_bit(0, &rq->atomic_bits);
    // A tagged request sits on the tagged list; it takes a tag anew when
    // it is handed out again.
    if (rq->flags & RQ_QUEUED) blk_queue_end_tag(q, rq);
    BUG_ON(!list_empty(&rq->queue_link));
    elv_requeue_request(q, rq);
}

void blk_unprep_request(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    rq->flags &= ~RQ_DONTPREP;
    if (q->unprep_fn) q->unprep_fn(q, rq);
}

bool blk_update_request(request* rq, int err, unsigned nr_bytes) {
    if (!rq->bio) return false;
    if (rq->type == REQ_TYPE_FS) {
        rq->result = 0;
        if (err && !(rq->flags & RQ_QUIET))
            blk_printk_ratelimited(KERN_ERR "%s: %s error, dev %s, sector %llu\n", "blk_update_request",
                                   error_kind(err), rq->disk ? rq->disk->name : "?",
                                   static_cast<unsigned long long>(rq->sector));
    }
    blk_account_io_completion(rq, nr_bytes);
    unsigned total = 0;
    while (rq->bio) {
        bio* b = rq->bio;
        unsigned n = min(b->cursor.remaining, nr_bytes);
        if (n == b->cursor.remaining) rq->bio = b->next;
        int e = err;
        if (e)
            bio_clear_flag(b, BIO_OK);
        else if (!bio_flagged(b, BIO_OK))
            e = -EIO;
        if (rq->flags & RQ_QUIET) bio_set_flag(b, BIO_SILENT);
        bio_advance(b, n);
        if (!b->cursor.remaining && !(rq->flags & RQ_FLUSH_SEQ)) bio_endio(b, e);
        total += n;
        nr_bytes -= n;
        if (!nr_bytes) break;
    }
    if (!rq->bio) {
        rq->total_bytes = 0;
        return false;
    }
    rq->total_bytes -= total;
    if (rq->type == REQ_TYPE_FS) rq->sector += total >> 9;
    if (rq->flags & RQ_MIXED_MERGE) {
        rq->flags &= ~static_cast<u64>(OP_FAILFAST_MASK);
        rq->flags |= rq->bio->op_flags & OP_FAILFAST_MASK;
    }
    if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
        blk_dump_rq_flags(rq, "request botched");
        rq->total_bytes = blk_rq_cur_bytes(rq);
    }
    blk_recalc_rq_segments(rq);
    return true;
}

bool blk_update_bidi_request(request* rq, int err, unsigned bytes, unsigned bidi_bytes) {
    if (blk_update_request(rq, err, bytes)) return true;
    if (rq->bidi_peer && blk_update_request(rq->bidi_peer, err, bidi_bytes)) return true;
    if (blk_queue_flag(rq->owner_queue, QF_ADD_RANDOM) && rq->disk) add_disk_randomness(rq->disk);
    return false;
}

void blk_finish_request(request* rq, int err) {
    blkdev_queue* q = rq->owner_queue;
    if (rq->flags & RQ_QUEUED) blk_queue_end_tag(q, rq);
    BUG_ON(!list_empty(&rq->queue_link));
    if (unlikely(laptop_mode) && rq->type == REQ_TYPE_FS) laptop_io_completion(&q->backing_info);
    blk_delete_timer(rq);
    if (rq->flags & RQ_DONTPREP) blk_unprep_request(rq);
    blk_account_io_done(rq);
    if (rq->done_fn) {
        rq->done_fn(rq, err);
        return;
    }
    if (rq->bidi_peer) __blk_put_request(rq->bidi_peer->owner_queue, rq->bidi_peer);
    __blk_put_request(q, rq);
}

bool __blk_end_bidi_request(request* rq, int err, unsigned bytes, unsigned bidi_bytes) {
    if (blk_update_bidi_request(rq, err, bytes, bidi_bytes)) return true;
    blk_finish_request(rq, err);
    return false;
}

namespace {
bool blk_end_bidi_request(request* rq, int err, unsigned bytes, unsigned bidi_bytes) {
    if (blk_update_bidi_request(rq, err, bytes, bidi_bytes)) return true;
    spin_irqsave_guard g(rq->owner_queue->qlock);
    blk_finish_request(rq, err);
    return false;
}
unsigned peer_bytes(const request* rq) { return rq->bidi_peer ? blk_rq_bytes(rq->bidi_peer) : 0; }
}  // namespace

bool blk_end_request(request* rq, int err, unsigned bytes) { return blk_end_bidi_request(rq, err, bytes, 0); }
bool __blk_end_request(request* rq, int err, unsigned bytes) { return __blk_end_bidi_request(rq, err, bytes, 0); }

void blk_end_request_all(request* rq, int err) {
    BUG_ON(blk_end_bidi_request(rq, err, blk_rq_bytes(rq), peer_bytes(rq)));
}

void __blk_end_request_all(request* rq, int err) {
    BUG_ON(__blk_end_bidi_request(rq, err, blk_rq_bytes(rq), peer_bytes(rq)));
}

bool blk_end_request_cur(request* rq, int err) { return blk_end_request(rq, err, blk_rq_cur_bytes(rq)); }
bool __blk_end_request_cur(request* rq, int err) { return __blk_end_request(rq, err, blk_rq_cur_bytes(rq)); }

bool blk_end_request_err(request* rq, int err) {
    WARN_ON(err >= 0);
    return blk_end_request(rq, err, blk_rq_err_bytes(rq));
}

bool __blk_end_request_err(request* rq, int err) {
    WARN_ON(err >= 0);
    return __blk_end_request(rq, err, blk_rq_err_bytes(rq));
}

u32 blk_rq_err_bytes(const request* rq) {
    if (!(rq->flags & RQ_MIXED_MERGE)) return blk_rq_bytes(rq);
    // Fail the leading bios that are at least as eager to fail as the request.
    u32 ff = rq->flags & OP_FAILFAST_MASK, bytes = 0;
    for (bio* b = rq->bio; b; b = b->next) {
        if ((b->op_flags & ff) != ff) break;
        bytes += b->cursor.remaining;
    }
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}

void blk_dump_rq_flags(request* rq, const char* msg) {
    pr_info("%s: dev %s: type=%x, flags=%llx\n", msg, rq->disk ? rq->disk->name : "?",
            static_cast<unsigned>(rq->type), static_cast<unsigned long long>(rq->flags));
    pr_info("  sector %llu, nr/cnr %u/%u\n", static_cast<unsigned long long>(rq->sector), blk_rq_sectors(rq),
            blk_rq_cur_sectors(rq));
    pr_info("  bio %p, biotail %p, len %u\n", static_cast<void*>(rq->bio), static_cast<void*>(rq->biotail),
            blk_rq_bytes(rq));
    if (rq->type == REQ_TYPE_BLOCK_PC) {
        printk(KERN_INFO "  cdb: ");
        for (unsigned i = 0; i < 16; i++) printk(KERN_CONT "%02x ", rq->cdb[i]);
        printk(KERN_CONT "\n");
    }
}

void rq_flush_dcache_pages(request* rq) {
    bio* b;
    __rq_for_each_bio(b, rq) bio_flush_dcache_pages(b);
}
