// Request merging and segment counting: physical segments of bios and
// requests under the queue's limits, bio-into-request and
// request-into-request merges, mixed fail-fast merges, and the
// scatter-gather list a driver hands to its DMA engine.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/elevator.h>
#include <ulvek/genhd.h>
#include <ulvek/ioprio.h>
#include <ulvek/scatterlist.h>
#include <ulvek/string.h>

#include "blk.h"

namespace {

// Decides whether neighbouring I/O can be joined and keeps the physical segment counts that the
// decision rests on. A bio is checked with blk_rq_merge_ok, placed by blk_try_merge and charged to
// the request by the ll_ functions; whole requests go through attempt_merge. Segment sizes at both
// ends of a bio are cached in front_seg_size and back_seg_size, so a join can be judged without
// walking the bios again. blk_rq_map_sg finally turns the chain into scatterlist entries, joining
// contiguous segments as it goes.
bool phys_mergeable(const bio_segment& a, const bio_segment& b) {
    return seg_phys(a.page, a.offset + a.len) == seg_phys(b.page, b.offset);
}

bool seg_boundary_ok(blkdev_queue* q, const bio_segment& a, const bio_segment& b) {
    // Both ends must fall in the same window of mask + 1 bytes. With mask 0xffff, 0x1f000 up to
    // 0x20000 passes, since its last byte is 0x1ffff; up to 0x21000 fails.
    u64 mask = q->dev_limits.segment_boundary;
    u64 start = seg_phys(a.page, a.offset), end = seg_phys(b.page, b.offset + b.len);
    return (start | mask) == ((end - 1) | mask);
}

bool above_bounce(blkdev_queue* q, const bio_segment& s) { return page_to_pfn(s.page) > q->dev_limits.bounce_limit; }

// The last current segment of a bio, as its cursor presents it.
bio_segment last_seg(const bio* b) {
    // A bio with nothing left yields a zeroed segment, so callers check for data first.
    bio_segment s{}, last{};
    bio_for_each_segment(s, b, c) last = s;
    return last;
}

bool bio_data_address_equal(const bio* a, const bio* b) {
    bool ha = a->cursor.remaining && a->segments, hb = b->cursor.remaining && b->segments;
    // Two bios without data count as equal, one with and one without do not. Lengths are not
    // compared.
    if (!ha || !hb) return ha == hb;
    bio_segment sa = bio_iter_seg(a, a->cursor), sb = bio_iter_seg(b, b->cursor);
    return sa.page == sb.page && sa.offset == sb.offset;
}

// No gaps: the bio's first segment starts a page and the previous ends one.
bool gap_ok(const bio* prev, const bio* next) {
    if (!next->cursor.remaining || !prev->cursor.remaining) return true;
    bio_segment first = bio_iter_seg(next, next->cursor), last = last_seg(prev);
    // With 4096-byte pages, a last segment at offset 512 of 3584 bytes ends at 4096 and passes,
    // provided the next bio starts at offset 0.
    return !first.offset && !((last.offset + last.len) & (PAGE_SIZE - 1));
}

// Whether the end of one bio and the start of the next form one physical segment.
bool bio_phys_contig(blkdev_queue* q, bio* a, bio* b) {
    if (!q->dev_limits.clustering) return false;
    // Relies on the cached end sizes, so both bios must have had their segments counted before.
    if (a->back_seg_size + b->front_seg_size > q->dev_limits.max_segment_size) return false;
    // Without data pages there are no addresses to compare, and the two count as one segment.
    if (!bio_has_data(a) || !bio_has_data(b) || bio_no_data_kind(a) || bio_no_data_kind(b)) return true;
    bio_segment end = last_seg(a), start = bio_iter_seg(b, b->cursor);
    return phys_mergeable(end, start) && seg_boundary_ok(q, end, start);
}

int ll_new_hw_segment(blkdev_queue* q, request* rq, bio* b) {
    unsigned n = bio_phys_segments(q, b);
    // Adds the bio's full count, with no credit for a segment it might share with the request. At
    // a limit of 128, 126 + 3 is refused even if two of them touch.
    if (rq->phys_segments + n > queue_max_segments(q)) {
        // A full request is barred from further merge attempts and dropped as the queue's hint.
        rq->flags |= RQ_NOMERGE;
        if (rq == q->merge_hint) q->merge_hint = nullptr;
        return 0;
    }
    rq->phys_segments = static_cast<u16>(rq->phys_segments + n);
    return 1;
}

// Absorbs next, which must start right where rq ends, into rq. A return of 1 means next has been
// released and must not be used again.
int attempt_merge(blkdev_queue* q, request* rq, request* next) {
    if (!rq_mergeable(rq) || !rq_mergeable(next)) return 0;
    if ((rq->flags & 0x380) != (next->flags & 0x380)) return 0;
    if (rq_end_sector(rq) != next->sector) return 0;
    if (rq_data_dir(rq) != rq_data_dir(next) || rq->disk != next->disk) return 0;
    bool mq = q->mq_driver_ops != nullptr;
    if (!mq && (rq->driver_special || next->driver_special)) return 0;
    if ((rq->flags & OP_WRITE_SAME) && !bio_data_address_equal(rq->bio, next->bio)) return 0;
    if (blk_queue_flag(q, QF_SG_GAPS) && !gap_ok(rq->biotail, next->bio)) return 0;
    if (blk_rq_sectors(rq) + blk_rq_sectors(next) > blk_rq_get_max_sectors(rq)) return 0;
    unsigned total = rq->phys_segments + next->phys_segments;
    if (bio_phys_contig(q, rq->biotail, next->bio)) {
        u32 joined = rq->biotail->back_seg_size + next->bio->front_seg_size;
        // A request that is one segment grows as a whole, so the size at its outer end changes
        // too. Later merges at that end would otherwise test against too small a value.
        if (rq->phys_segments == 1) rq->bio->front_seg_size = joined;
        if (next->phys_segments == 1) next->biotail->back_seg_size = joined;
        // The touching segments become one: 3 and 2 give 4, which may be just enough to fit the
        // limit.
        total--;
    }
    if (total > queue_max_segments(q)) return 0;
    rq->phys_segments = static_cast<u16>(total);
    if (((rq->flags | next->flags) & RQ_MIXED_MERGE) ||
        (rq->flags & OP_FAILFAST_MASK) != (next->flags & OP_FAILFAST_MASK)) {
        // Must come before the chains are joined, while each walk still covers just its own
        // request's bios.
        blk_rq_set_mixed_merge(rq);
        blk_rq_set_mixed_merge(next);
    }
    // The merged request keeps the older time, so merging does not make it look younger.
    if (time_after(rq->alloc_time, next->alloc_time)) rq->alloc_time = next->alloc_time;
    // Link first, then move the tail; the other way round the old tail would be lost.
    rq->biotail->next = next->bio;
    rq->biotail = next->biotail;
    rq->total_bytes += blk_rq_bytes(next);
    elv_merge_requests(q, rq, next);
    // The absorbed request leaves the statistics as if it had completed into rq.
    if (next->disk && (next->flags & RQ_IO_STAT) && next->type == REQ_TYPE_FS && next->stat_part) {
        part_round_stats(0, next->stat_part);
        atomic_dec(&next->stat_part->inflight[rq_data_dir(next)]);
        if (next->stat_part->part_number) atomic_dec(&next->disk->whole_part.inflight[rq_data_dir(next)]);
        disk_put_part_ref(next->stat_part);
    }
    rq->priority = ioprio_best(rq->priority, next->priority);
    if (next->submit_cpu != -1) rq->submit_cpu = next->submit_cpu;
    // The bios now belong to rq, so next is released without them.
    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

}  // namespace

// Counts the physical segments of a bio chain, joining across bio borders because prev survives
// from one bio to the next. Three contiguous 4096-byte pages and a separate one give 2, with a
// front size of 12288 and a back size of 4096, if clustering and the limits allow it.
unsigned __blk_recalc_rq_segments(blkdev_queue* q, bio* chain, bool no_sg_merge) {
    if (!chain) return 0;
    if (bio_no_data_kind(chain)) return 1;
    unsigned nr = 0, seg_size = 0;
    bio_segment prev{};
    bool have_prev = false;
    bio* first = chain;
    bio* last = chain;
    for (bio* b = chain; b; b = b->next) {
        last = b;
        bio_segment s;
        bio_for_each_segment(s, b, c) {
            bool merge = !no_sg_merge && have_prev && !above_bounce(q, s) && !above_bounce(q, prev) &&
                         q->dev_limits.clustering && seg_size + s.len <= q->dev_limits.max_segment_size &&
                         phys_mergeable(prev, s) && seg_boundary_ok(q, prev, s);
            if (merge) {
                seg_size += s.len;
            } else {
                // The first segment's size is final once a second one opens. Cached sizes are
                // raised here, not lowered.
                if (nr == 1 && seg_size > first->front_seg_size) first->front_seg_size = seg_size;
                nr++;
                seg_size = s.len;
            }
            prev = s;
            have_prev = true;
        }
    }
    // The chain ended within its first segment, so the loop had no chance to record it.
    if (nr == 1 && seg_size > first->front_seg_size) first->front_seg_size = seg_size;
    if (seg_size > last->back_seg_size) last->back_seg_size = seg_size;
    return nr;
}

void blk_recalc_rq_segments(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    rq->phys_segments = static_cast<u16>(__blk_recalc_rq_segments(q, rq->bio, blk_queue_flag(q, QF_NO_SG_MERGE)));
}

void blk_recount_segments(blkdev_queue* q, bio* b) {
    // A clone is counted by walking it; for other bios the table's fill count is enough.
    unsigned est = bio_flagged(b, BIO_IS_CLONE) ? bio_segments(b) : b->seg_count;
    // The unmerged count will do while it is below the limit. Otherwise segments are joined after
    // all, which may bring it down.
    if (blk_queue_flag(q, QF_NO_SG_MERGE) && est < queue_max_segments(q)) {
        b->phys_segments = est;
    } else {
        bio* next = b->next;
        // Cut off from its chain so that the count covers this bio alone; the link is restored
        // afterwards.
        b->next = nullptr;
        b->phys_segments = __blk_recalc_rq_segments(q, b, false);
        b->next = next;
    }
    bio_set_flag(b, BIO_SEGS_VALID);
}

u32 blk_rq_get_max_sectors(const request* rq) {
    blkdev_queue* q = rq->owner_queue;
    // Passthrough requests answer to the hardware limit alone, without the chunk rule below.
    if (rq->type == REQ_TYPE_BLOCK_PC) return q->dev_limits.max_hw_sectors;
    u32 m;
    if (rq->flags & OP_DISCARD)
        m = min<u32>(q->dev_limits.max_discard_sectors, 8388607u);
    else if (rq->flags & OP_WRITE_SAME)
        m = q->dev_limits.max_write_same_sectors;
    else
        m = q->dev_limits.max_sectors;
    // Stops a request at the next chunk border. With chunks of 256 sectors, sector 300 lies 44
    // into its chunk, leaving 212. The mask needs a power of two.
    if (u32 c = q->dev_limits.chunk_sectors) m = min<u32>(m, c - static_cast<u32>(rq->sector & (c - 1)));
    return m;
}

namespace {
// A bio joining the request next to its neighbouring bio (the request's
// last for a back merge, its first for a front merge).
int ll_merge_fn(blkdev_queue* q, request* rq, bio* b, bio* neighbour) {
    // Reaching the limit exactly is allowed: 1016 + 8 passes at 1024.
    if (blk_rq_sectors(rq) + bio_sectors(b) > blk_rq_get_max_sectors(rq)) {
        rq->flags |= RQ_NOMERGE;
        if (rq == q->merge_hint) q->merge_hint = nullptr;
        return 0;
    }
    // Brings the counts and end sizes up to date before they are used.
    if (!bio_flagged(neighbour, BIO_SEGS_VALID)) blk_recount_segments(q, neighbour);
    if (!bio_flagged(b, BIO_SEGS_VALID)) blk_recount_segments(q, b);
    return ll_new_hw_segment(q, rq, b);
}
}  // namespace

// Success has already raised rq->phys_segments, so the caller must then link the bio, as
// blk_rq_append_bio does.
int ll_back_merge_fn(blkdev_queue* q, request* rq, bio* b) { return ll_merge_fn(q, rq, b, rq->biotail); }
int ll_front_merge_fn(blkdev_queue* q, request* rq, bio* b) { return ll_merge_fn(q, rq, b, rq->bio); }

// Checks compatibility only. Position is left to blk_try_merge, and size and segment limits to the
// ll_ functions.
bool blk_rq_merge_ok(request* rq, bio* b) {
    if (!rq_mergeable(rq) || !bio_mergeable(b)) return false;
    if ((rq->flags & 0x381) != (b->op_flags & 0x381)) return false;
    if (!b->target_bdev || rq->disk != b->target_bdev->bd_disk) return false;
    blkdev_queue* q = rq->owner_queue;
    if (rq->driver_special && !q->mq_driver_ops) return false;
    if ((rq->flags & OP_WRITE_SAME) && !bio_data_address_equal(rq->bio, b)) return false;
    if (blk_queue_flag(q, QF_SG_GAPS) && !gap_ok(rq->biotail, b)) return false;
    return true;
}

int blk_try_merge(request* rq, bio* b) {
    // For a request on sectors 100 to 107, a bio at 108 goes behind it, and one of 8 sectors at 92
    // goes in front, as 100 - 8 is 92.
    if (rq_end_sector(rq) == b->cursor.sector) return ELEVATOR_BACK_MERGE;
    if (rq->sector - bio_sectors(b) == b->cursor.sector) return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

int attempt_back_merge(blkdev_queue* q, request* rq) {
    request* next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : 0;
}

int attempt_front_merge(blkdev_queue* q, request* rq) {
    request* prev = elv_former_request(q, rq);
    // The earlier request absorbs rq, so after a return of 1 it is rq that is gone.
    return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(blkdev_queue* q, request* rq, request* next) { return attempt_merge(q, rq, next); }

void blk_rq_set_mixed_merge(request* rq) {
    if (rq->flags & RQ_MIXED_MERGE) return;
    u32 ff = rq->flags & OP_FAILFAST_MASK;
    for (bio* b = rq->bio; b; b = b->next) {
        WARN_ON_ONCE((b->op_flags & OP_FAILFAST_MASK) && (b->op_flags & OP_FAILFAST_MASK) != ff);
        // Each bio gets the request's fail-fast bits, so they stay known per bio once bios with
        // different bits share a request. The flag makes later calls return early.
        b->op_flags |= ff;
    }
    rq->flags |= RQ_MIXED_MERGE;
}

// Fills sglist, which needs room for every segment plus one entry if a drain buffer applies. The
// result can be below rq->phys_segments, because bios are charged on merging without credit for
// joins.
int blk_rq_map_sg(blkdev_queue* q, request* rq, scatterlist* sglist) {
    scatterlist* sg = nullptr;
    int nsegs = 0;
    if (!rq->bio) return 0;
    if (bio_no_data_kind(rq->bio)) {
        // A discard without a payload moves no data and needs no entry; blk_add_request_payload
        // gives it one.
        if ((rq->bio->op_flags & OP_DISCARD) && !rq->bio->seg_count) return 0;
        // Taken straight from the table: cursor.remaining can describe far more bytes than this
        // one block holds.
        bio_segment s = rq->bio->segments[0];
        sg = sglist;
        sg_set_page(sg, s.page, s.len, s.offset);
        nsegs = 1;
    } else {
        bio_segment prev{};
        bool have_prev = false;
        for (bio* b = rq->bio; b; b = b->next) {
            bio_segment s;
            bio_for_each_segment(s, b, c) {
                if (sg && have_prev && q->dev_limits.clustering &&
                    sg->data_len + s.len <= q->dev_limits.max_segment_size && phys_mergeable(prev, s) &&
                    seg_boundary_ok(q, prev, s)) {
                    sg->data_len += s.len;
                } else {
                    if (!sg) {
                        sg = sglist;
                    } else {
                        // A reused table may carry an end mark from a shorter mapping, at which
                        // sg_next would stop.
                        sg->page_word &= ~SG_END;
                        sg = sg_next(sg);
                    }
                    sg_set_page(sg, s.page, s.len, s.offset);
                    nsegs++;
                }
                prev = s;
                have_prev = true;
            }
        }
    }
    if ((rq->flags & RQ_COPY_USER) && (blk_rq_bytes(rq) & q->pad_mask)) {
        // Rounds the transfer up to the padding unit. With pad_mask 3 and 510 bytes, ~510 & 3 is
        // 1, so pad is 2 and the total 512. The extra is recorded in pad_len, not in the request's
        // byte count.
        u32 pad = (q->pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->data_len += pad;
        rq->pad_len += pad;
    }
    if (q->drain_size && q->drain_needed_fn && q->drain_needed_fn(rq)) {
        // Cleared before a write so that leftovers of an earlier drain are not sent to the device.
        if (rq->flags & OP_WRITE) memset(q->drain_buffer, 0, q->drain_size);
        sg->page_word &= ~SG_END;
        sg = sg_next(sg);
        sg_set_page(sg, virt_to_page(q->drain_buffer), q->drain_size,
                    reinterpret_cast<unsigned long>(q->drain_buffer) & ~PAGE_MASK);
        nsegs++;
        rq->pad_len += q->drain_size;
    }
    // Marked last, since the drain step may have moved sg on by one entry.
    if (sg) sg_mark_end(sg);
    return nsegs;
}
