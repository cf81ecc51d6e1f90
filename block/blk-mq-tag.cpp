// Multi-queue tags: bitmaps spread over cache lines, taken and freed
// without a lock; submitters that find none sleep on one of eight wait
// queues and are woken in batches; reserved tags stay apart for the
// driver's own commands, and a shared tag space is split fairly between
// the queues using it.
#include <ulvek/bitmap.h>
#include <ulvek/blk-mq.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "blk-mq-priv.h"

namespace {

constexpr int TAG_NONE = -1;

// The high bits of a tag select the word and the low bits the position in it: with 16 tags per
// word (bits_per_word 4), tag 37 is bit 5 of word 2.
unsigned tag_to_index(const blk_mq_tag_bitmap* bt, unsigned tag) { return tag >> bt->bits_per_word; }
unsigned tag_to_bit(const blk_mq_tag_bitmap* bt, unsigned tag) { return tag & ((1u << bt->bits_per_word) - 1); }

// Deals the depth out from the first word on, so after a reduction the last words may get 0 and
// searches find nothing there: 40 over four words of 16 gives 16, 16, 8, 0. Bits already set above
// the new depth stay set until their tags are freed.
void bt_update_count(blk_mq_tag_bitmap* bt, unsigned depth) {
    unsigned tags_per_word = 1u << bt->bits_per_word;
    if (depth) {
        unsigned left = depth;
        for (unsigned i = 0; i < bt->map_nr; i++) {
            bt->map[i].depth = min(left, tags_per_word);
            left -= bt->map[i].depth;
        }
    }
    unsigned wake = 8;
    // The batch is at most an eighth of the depth, but at least 1. A larger one could wait for
    // more frees than the tags in use can bring while all eight slots have sleepers. Depth 32
    // gives 4, depth 256 gives 8 and depth 5 gives 1.
    if (depth / 8 < 8) wake = max(1u, depth / 8);
    bt->wake_cnt = wake;
    bt->depth = depth;
}

int bt_alloc(blk_mq_tag_bitmap* bt, unsigned depth) {
    bt->bits_per_word = 5;
    // Small maps spread over at least four words.
    if (depth >= 4 && depth < 128) {
        // Takes the widest word, up to 16 tags, that still leaves four words: depth 64 stays at
        // shift 4 with four words of 16, while depth 10 goes down to shift 1 with five words of 2.
        unsigned shift = 4;
        while (shift && 4u * (1u << shift) > depth) shift--;
        bt->bits_per_word = shift;
    }
    unsigned tags_per_word = 1u << bt->bits_per_word;
    if (depth) {
        bt->map_nr = (depth + tags_per_word - 1) / tags_per_word;
        bt->map = static_cast<blk_mq_tag_word*>(kzalloc(bt->map_nr * sizeof(blk_mq_tag_word), GFP_KERNEL));
        if (!bt->map) return -ENOMEM;
    }
    // Allocated even for depth 0, where there is no map, so bt_free and the wake-up code need no
    // special case for a set without reserved tags.
    bt->bs = static_cast<blk_mq_tag_wait_slot*>(kzalloc(BT_WAIT_QUEUES * sizeof(blk_mq_tag_wait_slot), GFP_KERNEL));
    if (!bt->bs) {
        kfree(bt->map);
        bt->map = nullptr;
        return -ENOMEM;
    }
    bt_update_count(bt, depth);
    for (unsigned i = 0; i < BT_WAIT_QUEUES; i++) {
        init_waitqueue_head(&bt->bs[i].wait);
        atomic_set(&bt->bs[i].wait_cnt, static_cast<int>(bt->wake_cnt));
    }
    return 0;
}

void bt_free(blk_mq_tag_bitmap* bt) {
    kfree(bt->map);
    kfree(bt->bs);
}

// Whether the hardware queue may take one more tag of a shared map.
bool hctx_may_queue(blk_mq_hw_queue* hctx, blk_mq_tag_bitmap* bt) {
    if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED)) return true;
    if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) return true;
    if (bt->depth == 1) return true;
    unsigned users = static_cast<unsigned>(atomic_read(&hctx->tags->active_queues));
    if (!users) return true;
    // The share is rounded up and is at least 4: depth 32 with 3 active queues allows 11 each, and
    // depth 8 with 4 queues allows 4 each. Shares may thus add up to more than the depth; the
    // bitmap itself remains the real limit.
    unsigned depth = max((bt->depth + users - 1) / users, 4u);
    return static_cast<unsigned>(atomic_read(&hctx->nr_active)) < depth;
}

// Finds a clear bit from last onward and claims it with an atomic test-and-set; losing the bit to
// another CPU only moves the search on, so no lock is needed. nowrap stops round-robin allocation
// from going back to the word's earlier bits.
int bt_get_word(blk_mq_tag_word* w, unsigned last, bool nowrap) {
    unsigned org_last = last;
    for (;;) {
        unsigned tag = static_cast<unsigned>(find_next_zero_bit(&w->word, w->depth, last));
        if (tag >= w->depth) {
            // Start again from the beginning of the word, once.
            if (org_last && last && !nowrap) {
                last = org_last = 0;
                continue;
            }
            return TAG_NONE;
        }
        if (!test_and_set_bit(tag, &w->word)) return static_cast<int>(tag);
        last = tag + 1;
        if (last >= w->depth - 1) last = 0;
    }
}

// Goes once round the words, starting at the hint. In round-robin mode the bits below the hint in
// the first word are not tried, but a failed round resets the hint to 0, so the next call starts
// with them.
int __bt_get(blk_mq_hw_queue* hctx, blk_mq_tag_bitmap* bt, unsigned* last_tag, blk_mq_tag_map* tags) {
    if (!hctx_may_queue(hctx, bt)) return TAG_NONE;
    unsigned last = *last_tag;
    unsigned index = tag_to_index(bt, last);
    if (index >= bt->map_nr) index = 0, last = 0;
    unsigned bit = tag_to_bit(bt, last);
    bool rr = tags->alloc_policy == 1;
    for (unsigned i = 0; i < bt->map_nr; i++) {
        int got = bt_get_word(&bt->map[index], bit, rr);
        if (got != TAG_NONE) {
            unsigned tag = (index << bt->bits_per_word) | static_cast<unsigned>(got);
            // Outside round-robin mode the hint moves only if the hinted tag itself was taken. It
            // returns to 0 near the end: at depth 32, taking tag 29 sets it to 30, and taking 30
            // sets it to 0.
            if (tag == *last_tag || rr) *last_tag = (tag + 1 >= bt->depth - 1) ? 0 : tag + 1;
            return static_cast<int>(tag);
        }
        bit = 0;
        if (++index >= bt->map_nr) index = 0;
    }
    *last_tag = 0;
    return TAG_NONE;
}

// Sleepers of one hardware queue go to the slots in turn, so a batch of frees wakes only part of
// them; the compare-and-exchange gives each caller its own step. Reserved allocations pass no
// hardware queue and use slot 0, which blk_mq_tag_wakeup_all relies on.
blk_mq_tag_wait_slot* bt_wait_ptr(blk_mq_tag_bitmap* bt, blk_mq_hw_queue* hctx) {
    if (!hctx) return &bt->bs[0];
    for (;;) {
        int wait_index = atomic_read(&hctx->wait_index);
        if (atomic_cmpxchg(&hctx->wait_index, wait_index, (wait_index + 1) % BT_WAIT_QUEUES) == wait_index)
            return &bt->bs[wait_index];
    }
}

// Without __GFP_WAIT it gives up after one try. After a sleep the task may be on another CPU, so
// data->ctx and data->hctx can differ on return; callers must read them again rather than use
// copies taken before.
int bt_get(blk_mq_alloc_data* data, blk_mq_tag_bitmap* bt, blk_mq_hw_queue* hctx, unsigned* last_tag,
           blk_mq_tag_map* tags) {
    int tag = __bt_get(hctx, bt, last_tag, tags);
    if (tag != TAG_NONE) return tag;
    if (!(data->gfp & __GFP_WAIT)) return TAG_NONE;
    blk_mq_tag_wait_slot* bs = bt_wait_ptr(bt, hctx);
    DEFINE_WAIT(wait);
    for (;;) {
        // The task joins the wait queue before it searches again. A tag freed after that search
        // then finds a sleeper to wake; searching first and joining afterwards could miss the free
        // and sleep on.
        prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
        tag = __bt_get(hctx, bt, last_tag, tags);
        if (tag != TAG_NONE) break;
        // Completions the run brings may free tags.
        if (hctx) blk_mq_run_hw_queue(hctx, false);
        tag = __bt_get(hctx, bt, last_tag, tags);
        if (tag != TAG_NONE) break;
        // Preemption has been off since blk_mq_get_ctx, and a task must not sleep that way.
        blk_mq_put_ctx(data->ctx);
        io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
        data->ctx = blk_mq_get_ctx(data->q);
        data->hctx = blk_mq_ops_map(data->q, static_cast<int>(data->ctx->cpu));
        if (data->reserved) {
            bt = &data->hctx->tags->breserved_tags;
        } else {
            last_tag = &data->ctx->last_tag;
            hctx = data->hctx;
            bt = &hctx->tags->bitmap_tags;
        }
        tags = data->hctx->tags;
        // bs still names the slot the task slept on, so it must be left before a slot is picked,
        // possibly from another hardware queue's map.
        finish_wait(&bs->wait, &wait);
        bs = bt_wait_ptr(bt, hctx);
    }
    finish_wait(&bs->wait, &wait);
    return tag;
}

void bt_clear_tag(blk_mq_tag_bitmap* bt, unsigned tag) {
    clear_bit(tag_to_bit(bt, tag), &bt->map[tag_to_index(bt, tag)].word);
    // The cleared bit must be visible before the wait queues are looked at. Together with the
    // order in bt_get, either the sleeper sees the free bit or this CPU sees the sleeper.
    smp_mb();
    // The slot to wake: the first with sleepers from the wake index on.
    int wake_index = atomic_read(&bt->wake_index);
    blk_mq_tag_wait_slot* bs = nullptr;
    for (unsigned i = 0; i < BT_WAIT_QUEUES; i++) {
        blk_mq_tag_wait_slot* s = &bt->bs[wake_index];
        if (waitqueue_active(&s->wait)) {
            int cur = atomic_read(&bt->wake_index);
            if (cur != wake_index) atomic_cmpxchg(&bt->wake_index, cur, wake_index);
            bs = s;
            break;
        }
        wake_index = (wake_index + 1) % BT_WAIT_QUEUES;
    }
    if (!bs) return;
    // Counts down the frees for this slot: with wake_cnt 4, the fourth reaches 0, adds 4 back and
    // wakes the sleepers. A CPU that gets below 0 arrived between another's reaching 0 and its
    // refill, and takes its own step back.
    int left = atomic_dec_return(&bs->wait_cnt);
    if (unlikely(left < 0)) left = atomic_inc_return(&bs->wait_cnt);
    if (left == 0) {
        atomic_add(static_cast<int>(bt->wake_cnt), &bs->wait_cnt);
        int cur = atomic_read(&bt->wake_index);
        atomic_cmpxchg(&bt->wake_index, cur, (cur + 1) % BT_WAIT_QUEUES);
        wake_up(&bs->wait);
    }
}

unsigned bt_set_bits(const blk_mq_tag_bitmap* bt) {
    unsigned n = 0;
    for (unsigned i = 0; i < bt->map_nr; i++) n += hweight32(static_cast<u32>(bt->map[i].word));
    return n;
}

// off turns a bitmap position into a tag number of the whole map. Queues may share the map, so
// requests owned by another queue are passed over.
void bt_for_each(blk_mq_hw_queue* hctx, blk_mq_tag_bitmap* bt, unsigned off,
                 void (*fn)(blk_mq_hw_queue*, request*, void*, bool), void* data, bool reserved) {
    for (unsigned i = 0; i < bt->map_nr; i++) {
        blk_mq_tag_word* w = &bt->map[i];
        for (unsigned bit = static_cast<unsigned>(find_next_bit(&w->word, w->depth, 0)); bit < w->depth;
             bit = static_cast<unsigned>(find_next_bit(&w->word, w->depth, bit + 1))) {
            request* rq = blk_mq_tag_to_rq(hctx->tags, off + (i << bt->bits_per_word) + bit);
            if (rq && rq->owner_queue == hctx->queue) fn(hctx, rq, data, reserved);
        }
    }
}

}  // namespace

blk_mq_tag_map* blk_mq_init_tags(unsigned total, unsigned reserved, int, int policy) {
    if (total == BLK_MQ_TAG_FAIL) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    auto* tags = static_cast<blk_mq_tag_map*>(kzalloc(sizeof(blk_mq_tag_map), GFP_KERNEL));
    if (!tags) return nullptr;
    tags->nr_tags = total;
    tags->nr_reserved_tags = reserved;
    tags->alloc_policy = policy;
    if (bt_alloc(&tags->bitmap_tags, total - reserved)) goto fail;
    if (bt_alloc(&tags->breserved_tags, reserved)) {
        bt_free(&tags->bitmap_tags);
        goto fail;
    }
    return tags;
fail:
    kfree(tags);
    return nullptr;
}

void blk_mq_free_tags(blk_mq_tag_map* tags) {
    bt_free(&tags->bitmap_tags);
    bt_free(&tags->breserved_tags);
    kfree(tags);
}

// Reserved tags are numbered first: with 4 of them they are tags 0-3, and bit 0 of the ordinary
// bitmap is tag 4. blk_mq_put_tag takes the same offset off again.
unsigned blk_mq_get_tag(blk_mq_alloc_data* data) {
    blk_mq_tag_map* tags = data->hctx->tags;
    if (!data->reserved) {
        int tag = bt_get(data, &tags->bitmap_tags, data->hctx, &data->ctx->last_tag, tags);
        // bt_get may have moved to another hardware queue: its map counts.
        return tag >= 0 ? static_cast<unsigned>(tag) + data->hctx->tags->nr_reserved_tags : BLK_MQ_TAG_FAIL;
    }
    if (unlikely(!tags->nr_reserved_tags)) {
        WARN_ON_ONCE(1);
        return BLK_MQ_TAG_FAIL;
    }
    unsigned zero = 0;
    int tag = bt_get(data, &tags->breserved_tags, nullptr, &zero, tags);
    return tag >= 0 ? static_cast<unsigned>(tag) : BLK_MQ_TAG_FAIL;
}

void blk_mq_put_tag(blk_mq_hw_queue* hctx, unsigned tag, unsigned* last_tag) {
    blk_mq_tag_map* tags = hctx->tags;
    if (tag >= tags->nr_reserved_tags) {
        unsigned real = tag - tags->nr_reserved_tags;
        BUG_ON(real >= tags->nr_tags);
        bt_clear_tag(&tags->bitmap_tags, real);
        // The next search starts at the tag just freed, whose request may still be in this CPU's
        // cache. The value is stored without the reserved offset, the form __bt_get expects.
        if (likely(tags->alloc_policy == 0)) *last_tag = real;
    } else {
        bt_clear_tag(&tags->breserved_tags, tag);
    }
}

bool blk_mq_has_free_tags(blk_mq_tag_map* tags) {
    if (!tags) return true;
    const blk_mq_tag_bitmap* bt = &tags->bitmap_tags;
    for (unsigned i = 0; i < bt->map_nr; i++) {
        unsigned long mask = bt->map[i].depth >= 32 ? ~0ul : (1ul << bt->map[i].depth) - 1;
        if ((bt->map[i].word & mask) != mask) return true;
    }
    return false;
}

bool __blk_mq_tag_busy(blk_mq_hw_queue* hctx) {
    // The plain test avoids an atomic write when the bit is already set; the test-and-set then
    // makes sure that only one CPU counts the queue as a user.
    if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
        atomic_inc(&hctx->tags->active_queues);
    return true;
}

void blk_mq_tag_wakeup_all(blk_mq_tag_map* tags, bool include_reserved) {
    blk_mq_tag_bitmap* bt = &tags->bitmap_tags;
    int wake_index = atomic_read(&bt->wake_index);
    for (unsigned i = 0; i < BT_WAIT_QUEUES; i++) {
        blk_mq_tag_wait_slot* bs = &bt->bs[wake_index];
        if (waitqueue_active(&bs->wait)) wake_up(&bs->wait);
        wake_index = (wake_index + 1) % BT_WAIT_QUEUES;
    }
    if (include_reserved && tags->breserved_tags.bs && waitqueue_active(&tags->breserved_tags.bs[0].wait))
        wake_up(&tags->breserved_tags.bs[0].wait);
}

// With one user fewer the shares grow, so sleepers that hctx_may_queue turned away are woken to
// try again.
void __blk_mq_tag_idle(blk_mq_hw_queue* hctx) {
    if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state)) return;
    atomic_dec(&hctx->tags->active_queues);
    blk_mq_tag_wakeup_all(hctx->tags, false);
}

// tdepth includes the reserved tags, which cannot be given up. The bitmap keeps its memory and
// only the words' depths change, so tags in flight above a lower depth are still freed normally.
int blk_mq_tag_update_depth(blk_mq_tag_map* tags, unsigned tdepth) {
    if (tdepth < tags->nr_reserved_tags) return -EINVAL;
    tdepth -= tags->nr_reserved_tags;
    if (tdepth > tags->nr_tags) return -EINVAL;
    bt_update_count(&tags->bitmap_tags, tdepth);
    blk_mq_tag_wakeup_all(tags, false);
    return 0;
}

void blk_mq_tag_busy_iter(blk_mq_hw_queue* hctx, void (*fn)(blk_mq_hw_queue*, request*, void*, bool), void* data) {
    blk_mq_tag_map* tags = hctx->tags;
    if (tags->nr_reserved_tags) bt_for_each(hctx, &tags->breserved_tags, 0, fn, data, true);
    bt_for_each(hctx, &tags->bitmap_tags, tags->nr_reserved_tags, fn, data, false);
}

// Tags repeat between hardware queues, so the queue number goes into the upper 16 bits: queue 2
// with tag 5 gives 131077.
unsigned blk_mq_unique_tag(request* rq) {
    blkdev_queue* q = rq->owner_queue;
    if (!q->mq_driver_ops) return static_cast<unsigned>(rq->tag) & 0xffff;
    auto* ctx = static_cast<blk_mq_sw_queue*>(rq->mq_sw_queue);
    blk_mq_hw_queue* hctx = blk_mq_ops_map(q, static_cast<int>(ctx->cpu));
    return (hctx->queue_num << 16) | (static_cast<unsigned>(rq->tag) & 0xffff);
}

long blk_mq_tag_sysfs_show(blk_mq_tag_map* tags, char* page) {
    if (!tags) return 0;
    long n = sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
                     tags->nr_reserved_tags, tags->bitmap_tags.bits_per_word);
    n += sprintf(page + n, "nr_free=%u, nr_reserved=%u\n",
                 tags->bitmap_tags.depth - bt_set_bits(&tags->bitmap_tags),
                 tags->breserved_tags.depth - bt_set_bits(&tags->breserved_tags));
    n += sprintf(page + n, "active_queues=%u\n", static_cast<unsigned>(atomic_read(&tags->active_queues)));
    return n;
}
