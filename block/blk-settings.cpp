// Queue limits and driver hooks: the setters drivers call after creating a
// queue, the DMA padding, alignment and drain settings, the cache-flush
// capability, and stacking one device's limits on another's.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bootmem.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/gcd.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

#include "blk.h"

// Fills in a queue's limits and driver hooks, largely by plain stores, and merges a lower device's
// limits into an upper one's. Several setters adjust their input or related fields, so that the
// logical block size doesn't exceed the physical one and io_min is no smaller than either.
// disk_stack_limits and bdev_stack_limits work out a start sector and pass it to blk_stack_limits,
// which does the merging. An upper device is meant to begin with blk_set_stacking_limits, whose
// wide values the lower devices then narrow. No function here takes a lock.
unsigned long blk_max_low_pfn, blk_max_pfn;

namespace {

// Zero stands for no limit, so the other operand wins; two zeros give zero.
u32 min_not_zero(u32 a, u32 b) { return !a ? b : !b ? a : min(a, b); }
u32 lcm_not_zero(u32 a, u32 b) {
    if (!a || !b) return a ? a : b;
    // Dividing first keeps the intermediate value small: 4 and 6 give 4 / 2 * 6 = 12.
    return a / gcd(a, b) * b;
}

int blk_settings_init() {
    // max_low_pfn and max_pfn lie one past the last frame, while these variables hold the last
    // frame itself. blk_queue_bounce_limit compares against the first of them.
    blk_max_low_pfn = max_low_pfn - 1;
    blk_max_pfn = max_pfn - 1;
    return 0;
}
subsys_initcall(blk_settings_init);

}  // namespace

void blk_queue_prep_rq(blkdev_queue* q, int (*fn)(blkdev_queue*, request*)) { q->prep_fn = fn; }
void blk_queue_unprep_rq(blkdev_queue* q, void (*fn)(blkdev_queue*, request*)) { q->unprep_fn = fn; }
void blk_queue_merge_bvec(blkdev_queue* q, int (*fn)(blkdev_queue*, bvec_merge_data*, bio_segment*)) {
    q->merge_limit_fn = fn;
}
void blk_queue_softirq_done(blkdev_queue* q, void (*fn)(request*)) { q->complete_fn = fn; }
void blk_queue_rq_timeout(blkdev_queue* q, unsigned long timeout) { q->default_timeout = timeout; }
void blk_queue_rq_timed_out(blkdev_queue* q, int (*fn)(request*)) { q->timeout_fn = fn; }
void blk_queue_lld_busy(blkdev_queue* q, int (*fn)(blkdev_queue*)) { q->busy_fn = fn; }
void blk_queue_dma_pad(blkdev_queue* q, unsigned mask) { q->pad_mask = mask; }
void blk_queue_dma_alignment(blkdev_queue* q, int mask) { q->dma_align_mask = static_cast<u32>(mask); }
void blk_queue_max_discard_sectors(blkdev_queue* q, unsigned n) { q->dev_limits.max_discard_sectors = n; }
void blk_queue_max_write_same_sectors(blkdev_queue* q, unsigned n) { q->dev_limits.max_write_same_sectors = n; }
void blk_limits_io_opt(blk_limits* lim, unsigned n) { lim->io_opt = n; }
void blk_queue_io_opt(blkdev_queue* q, unsigned n) { blk_limits_io_opt(&q->dev_limits, n); }

// Everything not set below stays zero, so discard and write-same are off until a driver enables
// them.
void blk_set_default_limits(blk_limits* lim) {
    *lim = {};
    lim->bounce_limit = 0xffffffff;
    lim->segment_boundary = 0xffffffff;
    lim->max_hw_sectors = lim->max_sectors = 255;
    lim->max_segment_size = 65536;
    lim->physical_block_size = lim->io_min = lim->logical_block_size = 512;
    lim->max_segments = 128;
    lim->clustering = 1;
}

void blk_set_stacking_limits(blk_limits* lim) {
    blk_set_default_limits(lim);
    lim->max_segments = 65535;
    // This flag and max_write_same_sectors have to start high: they are merged with a plain AND
    // and min, where a zero would stick.
    lim->discard_zeroes_data = 1;
    lim->max_hw_sectors = lim->max_sectors = 0xffffffff;
    lim->max_segment_size = 0xffffffff;
    lim->max_write_same_sectors = 0xffffffff;
}

void blk_limits_max_hw_sectors(blk_limits* lim, unsigned n) {
    // Sectors are 512 bytes. With 4096-byte pages, a limit of 4 sectors is only 2048 bytes and is
    // raised to 8, one full page.
    if ((n << 9) < PAGE_SIZE) {
        n = 1 << (PAGE_SHIFT - 9);
        pr_info("%s: set to minimum %d\n", "blk_limits_max_hw_sectors", n);
    }
    lim->max_hw_sectors = lim->max_sectors = n;
}

void blk_queue_max_hw_sectors(blkdev_queue* q, unsigned n) { blk_limits_max_hw_sectors(&q->dev_limits, n); }

void blk_queue_chunk_sectors(blkdev_queue* q, unsigned n) {
    // Accepts powers of two only: 128 & 127 is 0 and passes, 96 & 95 is 64 and stops here.
    BUG_ON(!n || (n & (n - 1)));
    q->dev_limits.chunk_sectors = n;
}

void blk_queue_max_segments(blkdev_queue* q, unsigned short n) {
    if (!n) {
        n = 1;
        pr_info("%s: set to minimum %d\n", "blk_queue_max_segments", n);
    }
    q->dev_limits.max_segments = n;
}

void blk_queue_max_segment_size(blkdev_queue* q, unsigned n) {
    if (n < PAGE_SIZE) {
        n = PAGE_SIZE;
        pr_info("%s: set to minimum %d\n", "blk_queue_max_segment_size", n);
    }
    q->dev_limits.max_segment_size = n;
}

void blk_queue_segment_boundary(blkdev_queue* q, unsigned long mask) {
    // The mask is the boundary minus one, so this minimum keeps a boundary from falling inside a
    // page.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        pr_info("%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
    }
    q->dev_limits.segment_boundary = static_cast<u32>(mask);
}

void blk_queue_logical_block_size(blkdev_queue* q, unsigned short size) {
    blk_limits* l = &q->dev_limits;
    l->logical_block_size = size;
    // The physical size is settled before io_min, which is compared with it. Starting from the
    // 512-byte defaults, a size of 4096 lifts all three; a smaller size later lowers only the
    // logical one.
    if (l->physical_block_size < size) l->physical_block_size = size;
    if (l->io_min < l->physical_block_size) l->io_min = l->physical_block_size;
}

void blk_queue_physical_block_size(blkdev_queue* q, unsigned size) {
    blk_limits* l = &q->dev_limits;
    l->physical_block_size = max<u32>(size, l->logical_block_size);
    if (l->io_min < l->physical_block_size) l->io_min = l->physical_block_size;
}

void blk_queue_alignment_offset(blkdev_queue* q, unsigned offset) {
    // The mask needs a power-of-two physical block size, which should be set first because a later
    // change doesn't recompute the offset. With 4096-byte blocks, an offset of 4608 becomes 512.
    q->dev_limits.alignment_offset = offset & (q->dev_limits.physical_block_size - 1);
    q->dev_limits.misaligned = 0;
}

void blk_limits_io_min(blk_limits* lim, unsigned n) {
    lim->io_min = max<u32>(max<u32>(n, lim->logical_block_size), lim->physical_block_size);
}

void blk_queue_io_min(blkdev_queue* q, unsigned n) { blk_limits_io_min(&q->dev_limits, n); }

// Only ever widens the mask, whereas blk_queue_dma_pad overwrites it.
void blk_queue_update_dma_pad(blkdev_queue* q, unsigned mask) {
    if (mask > q->pad_mask) q->pad_mask = mask;
}

void blk_queue_update_dma_alignment(blkdev_queue* q, int mask) {
    BUG_ON(mask > static_cast<int>(PAGE_SIZE));
    if (static_cast<u32>(mask) > q->dma_align_mask) q->dma_align_mask = static_cast<u32>(mask);
}

int blk_queue_dma_drain(blkdev_queue* q, bool (*fn)(request*), void* buf, unsigned size) {
    // One segment is reserved, so two are needed to leave one for data. Each successful call takes
    // another segment, and a later blk_queue_max_segments overwrites the reduced count.
    if (queue_max_segments(q) < 2) return -EINVAL;
    // One element stays free for the drain buffer.
    blk_queue_max_segments(q, static_cast<unsigned short>(queue_max_segments(q) - 1));
    q->drain_needed_fn = fn;
    q->drain_buffer = buf;
    q->drain_size = size;
    return 0;
}

void blk_queue_flush(blkdev_queue* q, unsigned flags) {
    WARN_ON_ONCE(flags & ~(OP_FLUSH | OP_FUA));
    // FUA is dropped unless flush is declared with it.
    if (WARN_ON_ONCE(!(flags & OP_FLUSH) && (flags & OP_FUA))) flags &= ~OP_FUA;
    q->cache_flags = flags & (OP_FLUSH | OP_FUA);
}

void blk_queue_flush_queueable(blkdev_queue* q, bool queueable) { q->flush_serial = !queueable; }

void blk_queue_bounce_limit(blkdev_queue* q, u64 max_addr) {
    // Turns a byte address into a page frame number: with 4096-byte pages, 0xffffffff becomes
    // 0xfffff. An all-ones 64-bit address is cut to 0xffffffff, the same value as the default
    // limit.
    u32 frame = static_cast<u32>(max_addr >> PAGE_SHIFT);
    q->bounce_alloc_flags = __GFP_WAIT;
    if (frame < blk_max_low_pfn) q->bounce_alloc_flags |= gfp_zone_dma;
    q->dev_limits.bounce_limit = frame;
}

// Updates t in place and completes the merge even when it returns -1 for a misalignment. A flag
// inherited from b, or a discard mismatch, is recorded in t without changing the result.
int blk_stack_limits(blk_limits* t, blk_limits* b, sector_t start) {
    int ret = 0;
    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->bounce_limit = min_not_zero(t->bounce_limit, b->bounce_limit);
    t->segment_boundary = min_not_zero(t->segment_boundary, b->segment_boundary);
    t->max_segments = static_cast<u16>(min_not_zero(t->max_segments, b->max_segments));
    t->max_integrity_segments = static_cast<u16>(min_not_zero(t->max_integrity_segments, b->max_integrity_segments));
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    // A plain min, because zero means unsupported here: one lower device without write-same turns
    // it off for the stack.
    t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
    t->misaligned |= b->misaligned;

    u32 g = max(b->physical_block_size, b->io_min);
    u32 alignment = 0;
    if (g && g / 512) {
        // Finds how far start lies into a block of the lower device, then the distance to the next
        // aligned position. With 4096-byte blocks, no offset and start 63, rem is 7 * 512 = 3584
        // and alignment is 512.
        u32 rem = static_cast<u32>(start % (g / 512)) * 512;
        alignment = (g + b->alignment_offset - rem) % g;
    }
    if (t->alignment_offset != alignment) {
        u32 top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        u32 bottom = g + alignment;
        // Differing offsets are still compatible if the larger sum is a multiple of the smaller.
        // For the 4096-byte case above under a 512-byte top without offset, 4608 % 512 is 0.
        if (max(top, bottom) % min(top, bottom)) {
            t->misaligned = 1;
            ret = -1;
        }
    }
    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    t->io_opt = lcm_not_zero(t->io_opt, b->io_opt);
    t->clustering &= b->clustering;
    t->discard_zeroes_data &= b->discard_zeroes_data;
    // The checks run from physical size to io_min to io_opt because each relies on the value
    // settled before it. The masks assume powers of two.
    if (t->physical_block_size & (t->logical_block_size - 1)) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min & (t->physical_block_size - 1)) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_opt & (t->physical_block_size - 1)) {
        // Zero means no preferred size, so an unusable hint is withdrawn rather than rounded.
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    t->partial_stripe_costly = max(t->partial_stripe_costly, b->partial_stripe_costly);
    t->alignment_offset = lcm_not_zero(t->alignment_offset, alignment) % max(t->physical_block_size, t->io_min);
    if (t->alignment_offset & (t->logical_block_size - 1)) {
        t->misaligned = 1;
        ret = -1;
    }
    if (b->discard_granularity) {
        u32 dalign = 0;
        if (b->max_discard_sectors && b->discard_granularity >= 512) {
            u32 gs = b->discard_granularity >> 9;
            // The same calculation in sectors: a granularity of 2048 sectors, no offset and start
            // 63 give 1985 sectors, shifted back to bytes.
            dalign = static_cast<u32>(((b->discard_alignment >> 9) + gs - start % gs) % gs) << 9;
        }
        if (t->discard_granularity && t->discard_alignment != dalign) {
            u32 top = t->discard_granularity + t->discard_alignment;
            u32 bottom = b->discard_granularity + dalign;
            if (max(top, bottom) % min(top, bottom)) t->discard_misalign = 1;
        }
        t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
        // Has to come before the modulo below: b's granularity is nonzero in this branch, so the
        // divisor is too.
        t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
        t->discard_alignment = lcm_not_zero(t->discard_alignment, dalign) % t->discard_granularity;
    }
    return ret;
}

// Treats the lower queue as starting at sector 0 and drops the result, so a misalignment shows
// only in t's flags.
void blk_queue_stack_limits(blkdev_queue* t, blkdev_queue* b) { blk_stack_limits(&t->dev_limits, &b->dev_limits, 0); }

// Stacks a block device at start sectors into the top device; a partition
// starts where it lies on its disk.
int bdev_stack_limits(blk_limits* t, bdev* b, sector_t start) {
    if (b->bd_part) start += b->bd_part->start_sector;
    return blk_stack_limits(t, &bdev_get_queue(b)->dev_limits, start);
}

void disk_stack_limits(gendisk* disk, bdev* b, u64 offset) {
    // The offset is in bytes and is converted to sectors. Misalignment only logs a notice; the
    // merged limits stay in effect.
    if (bdev_stack_limits(&disk->io_queue->dev_limits, b, offset >> 9) < 0) {
        char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", disk_name(disk, 0, top), bdevname(b, bottom));
    }
}
