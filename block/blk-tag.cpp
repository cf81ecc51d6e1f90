// Tagged command queueing: a request the driver starts takes a free tag
// from the queue's map and stays on the queue's tagged list until it ends;
// a few tags stay free for synchronous requests.
#include <asm/bitops.h>
#include <ulvek/bitmap.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "blk.h"

namespace {

constexpr unsigned BITS = 8 * sizeof(unsigned long);

// Fresh arrays for depth tags; null on failure (the map is unchanged).
int init_tag_arrays(blk_queue_tag* tags, int depth) {
    auto* index = static_cast<request**>(kzalloc(depth * sizeof(request*), GFP_ATOMIC));
    auto* map = static_cast<unsigned long*>(kzalloc((depth + BITS - 1) / BITS * sizeof(unsigned long), GFP_ATOMIC));
    if (!index || !map) {
        kfree(index);
        kfree(map);
        return -ENOMEM;
    }
    tags->tag_index = index;
    tags->tag_map = map;
    tags->max_depth = tags->real_max_depth = depth;
    return 0;
}

blk_queue_tag* alloc_tag_map(int depth, int policy) {
    auto* tags = static_cast<blk_queue_tag*>(kzalloc(sizeof(blk_queue_tag), GFP_ATOMIC));
    if (!tags) return nullptr;
    if (init_tag_arrays(tags, depth)) {
        kfree(tags);
        return nullptr;
    }
    atomic_set(&tags->refcnt, 1);
    tags->alloc_policy = policy;
    tags->next_tag = 0;
    return tags;
}

int limit_depth(blkdev_queue* q, int depth) {
    if (q && depth > static_cast<int>(q->nr_requests) * 2) {
        depth = static_cast<int>(q->nr_requests) * 2;
        pr_err("%s: adjusted depth to %d\n", "init_tag_map", depth);
    }
    return depth;
}

int find_clear(const unsigned long* map, int from, int to) {
    for (int t = from; t < to; t++)
        if (!test_bit(static_cast<unsigned>(t), map)) return t;
    return -1;
}

}  // namespace

blk_queue_tag* blk_init_tags(int depth, int policy) { return alloc_tag_map(depth, policy); }

int blk_queue_init_tags(blkdev_queue* q, int depth, blk_queue_tag* tags, int policy) {
    BUG_ON(tags && q->tag_map && tags != q->tag_map);
    if (!tags && !q->tag_map) {
        tags = alloc_tag_map(limit_depth(q, depth), policy);
        if (!tags) return -ENOMEM;
    } else if (q->tag_map) {
        int rc = blk_queue_resize_tags(q, depth);
        if (rc) return rc;
        queue_flag_set(QF_TAGGED, q);
        return 0;
    } else {
        atomic_inc(&tags->refcnt);
    }
    q->tag_map = tags;
    queue_flag_set(QF_TAGGED, q);
    INIT_LIST_HEAD(&q->tagged_list);
    return 0;
}

int blk_queue_resize_tags(blkdev_queue* q, int depth) {
    blk_queue_tag* bqt = q->tag_map;
    if (!bqt) return -ENXIO;
    if (depth <= bqt->real_max_depth) {
        bqt->max_depth = depth;
        return 0;
    }
    if (atomic_read(&bqt->refcnt) != 1) return -EBUSY;
    depth = limit_depth(q, depth);
    // Lowered below what is in use: keep the arrays, change only the depth.
    if (depth <= bqt->real_max_depth) {
        bqt->max_depth = depth;
        return 0;
    }
    request** old_index = bqt->tag_index;
    unsigned long* old_map = bqt->tag_map;
    int old_depth = bqt->real_max_depth;
    if (init_tag_arrays(bqt, depth)) return -ENOMEM;
    memcpy(bqt->tag_index, old_index, old_depth * sizeof(request*));
    memcpy(bqt->tag_map, old_map, (old_depth + BITS - 1) / BITS * sizeof(unsigned long));
    kfree(old_index);
    kfree(old_map);
    return 0;
}

void blk_free_tags(blk_queue_tag* bqt) {
    if (!atomic_dec_and_test(&bqt->refcnt)) return;
    unsigned long depth = static_cast<unsigned long>(bqt->max_depth);
    BUG_ON(depth && find_first_bit(bqt->tag_map, depth) < depth);
    kfree(bqt->tag_index);
    kfree(bqt->tag_map);
    kfree(bqt);
}

void __blk_queue_free_tags(blkdev_queue* q) {
    if (!q->tag_map) return;
    blk_free_tags(q->tag_map);
    q->tag_map = nullptr;
    queue_flag_clear_unlocked(QF_TAGGED, q);
}

void blk_queue_free_tags(blkdev_queue* q) { queue_flag_clear_unlocked(QF_TAGGED, q); }

request* blk_queue_find_tag(blkdev_queue* q, int tag) {
    blk_queue_tag* bqt = q->tag_map;
    if (!bqt || tag < 0 || tag >= bqt->real_max_depth) return nullptr;
    return bqt->tag_index[tag];
}

int blk_queue_start_tag(blkdev_queue* q, request* rq) {
    blk_queue_tag* bqt = q->tag_map;
    if (unlikely(rq->flags & RQ_QUEUED)) {
        pr_err("%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", static_cast<void*>(rq),
               rq->disk ? rq->disk->name : "?", rq->tag);
        BUG();
    }
    int depth = bqt->max_depth;
    if (!rq_is_sync(rq) && depth > 1) {
        depth = depth == 2 ? 1 : depth == 3 ? 2 : depth - 2;
        if (static_cast<int>(q->dispatched[BLK_RW_ASYNC]) > depth) return 1;
    }
    int tag;
    do {
        if (bqt->alloc_policy == 0) {
            tag = find_clear(bqt->tag_map, 0, depth);
        } else {
            int start = bqt->next_tag;
            int size = min(bqt->max_depth, start + depth);
            tag = find_clear(bqt->tag_map, start, size);
            if (tag < 0 && start + size > bqt->max_depth)
                tag = find_clear(bqt->tag_map, 0, start + size - bqt->max_depth);
        }
        if (tag < 0) return 1;
    } while (test_and_set_bit_lock(static_cast<unsigned>(tag), bqt->tag_map));
    bqt->next_tag = (tag + 1) % bqt->max_depth;
    rq->flags |= RQ_QUEUED;
    rq->tag = tag;
    bqt->tag_index[tag] = rq;
    blk_start_request(rq);
    list_add(&rq->queue_link, &q->tagged_list);
    return 0;
}

void blk_queue_end_tag(blkdev_queue* q, request* rq) {
    blk_queue_tag* bqt = q->tag_map;
    int tag = rq->tag;
    BUG_ON(tag < 0 || tag >= bqt->real_max_depth);
    list_del_init(&rq->queue_link);
    rq->flags &= ~RQ_QUEUED;
    rq->tag = -1;
    if (unlikely(!bqt->tag_index[tag])) pr_err("%s: tag %d is missing\n", "blk_queue_end_tag", tag);
    bqt->tag_index[tag] = nullptr;
    if (unlikely(!test_bit(static_cast<unsigned>(tag), bqt->tag_map))) {
        pr_err("%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
        return;
    }
    clear_bit_unlock(static_cast<unsigned>(tag), bqt->tag_map);
}

void blk_queue_invalidate_tags(blkdev_queue* q) {
    request *rq, *tmp;
    list_for_each_entry_safe(rq, tmp, &q->tagged_list, queue_link) blk_requeue_request(q, rq);
}
