// The multi-queue core: tag sets and their preallocated requests, creating
// and tearing down a multi-queue queue, mapping CPUs' software queues onto
// hardware queues, sharing a tag set between queues, freezing, and
// following CPUs as they go offline and come back.
#include <ulvek/blk-mq.h>
#include <ulvek/bug.h>
#include <ulvek/cpu.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "blk-mq-priv.h"
#include "blk.h"

// Where both are held, this is taken before a set's tag_list_lock, as in blk_mq_init_queue; the
// reverse order could deadlock with it.
constinit DEFINE_MUTEX(all_q_mutex);  // guards: all_q_list, CPU maps and masks while re-mapping
namespace {
constinit LIST_HEAD(all_q_list);  // blkdev_queue::all_queues_link

constexpr unsigned RQ_MAP_MAX_ORDER = 4;

// A slot holds the request and the driver's cmd_size bytes, rounded up to a multiple of 64 so that
// neighbours do not share a 64-byte line: 300 bytes become 320.
size_t rq_size(const blk_mq_tag_set* set) { return (sizeof(request) + set->cmd_size + 63) & ~size_t(63); }

// Runs when the killed counter's last reference is gone, and makes blk_mq_freeze_queue_wait test
// again.
void blk_mq_usage_counter_release(percpu_ref* ref) {
    blkdev_queue* q = container_of(ref, blkdev_queue, mq_usage);
    wake_up_all(&q->mq_freeze_wq);
}

// Builds the maps for every hardware queue, halving the depth while they
// do not fit in memory.
int blk_mq_alloc_rq_maps(blk_mq_tag_set* set) {
    unsigned depth = set->queue_depth;
    for (;;) {
        unsigned i;
        for (i = 0; i < set->nr_hw_queues; i++) {
            set->tags[i] = blk_mq_init_rq_map(set, i);
            if (!set->tags[i]) break;
        }
        if (i == set->nr_hw_queues) break;
        // Gives back the maps built in this round, since the next one starts over and gives every
        // hardware queue the same depth. i stands at the map that failed, so it is stepped down
        // before use.
        while (i--) {
            blk_mq_free_rq_map(set, set->tags[i], i);
            set->tags[i] = nullptr;
        }
        set->queue_depth >>= 1;
        // At least one ordinary tag must remain beside the reserved ones: with 4 reserved, depth 9
        // halves to 4, which is below 5, and the attempt ends.
        if (set->queue_depth < set->reserved_tags + 1 || !set->queue_depth) {
            pr_err("blk-mq: failed to allocate request map\n");
            return -ENOMEM;
        }
    }
    if (depth != set->queue_depth) pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
    return 0;
}

// A queue's hardware queues lose or gain the shared-tag flag (the queue frozen).
void queue_set_hctx_shared(blkdev_queue* q, bool shared) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (shared)
            hctx->flags |= BLK_MQ_F_TAG_SHARED;
        else
            hctx->flags &= ~BLK_MQ_F_TAG_SHARED;
    }
}

void blk_mq_update_tag_set_depth(blk_mq_tag_set* set) {
    // True for two queues or more: with a single one, the link after the first entry leads back to
    // the head. The caller holds tag_list_lock, which keeps the list stable.
    bool shared = !list_empty(&set->tag_list) && set->tag_list.next->next != &set->tag_list;
    blkdev_queue* q;
    list_for_each_entry(q, &set->tag_list, tag_set_link) {
        // Freezing waits until the queue is no longer in use, so the flag does not change under a
        // running submission.
        blk_mq_freeze_queue(q);
        queue_set_hctx_shared(q, shared);
        blk_mq_unfreeze_queue(q);
    }
}

// Undoes blk_mq_init_hctx for the first count hardware queues, but leaves the records themselves
// to be freed later. The queue stops counting as a tag user first, while its tags are still
// attached, and the driver lets go of the flush request before its memory is freed.
void blk_mq_exit_hw_queues(blkdev_queue* q, blk_mq_tag_set* set, unsigned count) {
    const auto* ops = set->ops;
    for (unsigned i = 0; i < q->hw_queue_count && i < count; i++) {
        blk_mq_hw_queue* hctx = q->hw_queues[i];
        if (hctx->tags) blk_mq_tag_idle(hctx);
        // The flush request lies outside the tag map and has the number queue_depth + i, the same
        // as at set-up: with depth 64, hardware queue 1 uses 65.
        if (ops->exit_request && hctx->fq)
            ops->exit_request(set->driver_data, blk_flush_request_of(hctx->fq), i, set->queue_depth + i);
        blk_free_flush_queue(hctx->fq);
        hctx->fq = nullptr;
        if (ops->exit_hw_queue) ops->exit_hw_queue(hctx, i);
        blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
        kfree(hctx->ctxs);
        hctx->ctxs = nullptr;
        kfree(hctx->ctx_map);
        hctx->ctx_map = nullptr;
    }
}

// On failure it frees what it set up itself, so blk_mq_init_queue tears down only the hardware
// queues before this one. Refusals by the driver are reported as -ENOMEM too.
int blk_mq_init_hctx(blkdev_queue* q, blk_mq_tag_set* set, blk_mq_hw_queue* hctx, unsigned i) {
    INIT_DELAYED_WORK(&hctx->run_work, blk_mq_run_work_fn);
    INIT_DELAYED_WORK(&hctx->delay_work, blk_mq_delay_work_fn);
    spin_lock_init(&hctx->lock);
    INIT_LIST_HEAD(&hctx->dispatch);
    hctx->queue = q;
    hctx->queue_num = i;
    // Whether tags are shared depends on how many queues use the set, so the flag starts cleared
    // and queue_set_hctx_shared sets it once the queue has joined the set's list.
    hctx->flags = set->flags & ~BLK_MQ_F_TAG_SHARED;
    blk_mq_init_cpu_notifier(&hctx->cpu_notifier, blk_mq_hctx_notify, hctx);
    blk_mq_register_cpu_notifier(&hctx->cpu_notifier);
    hctx->tags = set->tags[i];
    hctx->ctxs = static_cast<blk_mq_sw_queue**>(kzalloc(nr_cpu_ids * sizeof(void*), GFP_KERNEL));
    // Eight software queues go to a word, rounded up: 10 CPUs need 2 words, with depths 8 and 2.
    hctx->ctx_map_words = (nr_cpu_ids + 7) / 8;
    hctx->ctx_map = static_cast<blk_mq_tag_word*>(kzalloc(hctx->ctx_map_words * sizeof(blk_mq_tag_word), GFP_KERNEL));
    if (!hctx->ctxs || !hctx->ctx_map) goto fail;
    for (unsigned w = 0; w < hctx->ctx_map_words; w++) hctx->ctx_map[w].depth = min(8u, nr_cpu_ids - w * 8);
    hctx->nr_ctx = 0;
    if (set->ops->init_hw_queue && set->ops->init_hw_queue(hctx, set->driver_data, i)) goto fail;
    // Each hardware queue sequences its own flushes.
    hctx->fq = blk_alloc_flush_queue(q, hctx->numa_node, static_cast<int>(set->cmd_size));
    if (!hctx->fq ||
        (set->ops->init_request && set->ops->init_request(set->driver_data, blk_flush_request_of(hctx->fq), i,
                                                          set->queue_depth + i, hctx->numa_node))) {
        // init_hw_queue, if there is one, has succeeded by now and needs its counterpart; the
        // earlier failures jump past this.
        if (set->ops->exit_hw_queue) set->ops->exit_hw_queue(hctx, i);
        goto fail;
    }
    return 0;
fail:
    blk_free_flush_queue(hctx->fq);
    hctx->fq = nullptr;
    blk_mq_unregister_cpu_notifier(&hctx->cpu_notifier);
    kfree(hctx->ctxs);
    kfree(hctx->ctx_map);
    hctx->ctxs = nullptr;
    hctx->ctx_map = nullptr;
    return -ENOMEM;
}

// After a failed allocation the remaining entries are still null from kzalloc, and kfree ignores
// null.
void free_hctxs(blk_mq_hw_queue** hctxs, unsigned n) {
    if (!hctxs) return;
    for (unsigned i = 0; i < n; i++) kfree(hctxs[i]);
    kfree(hctxs);
}

}  // namespace

// Builds one hardware queue's tags and carves its requests out of page blocks, stored in rqs by
// tag number. The memory is taken in advance, so submitting needs a tag but no allocation of a
// request.
blk_mq_tag_map* blk_mq_init_rq_map(blk_mq_tag_set* set, unsigned index) {
    blk_mq_tag_map* tags =
        blk_mq_init_tags(set->queue_depth, set->reserved_tags, set->numa_node, (set->flags & BLK_MQ_F_ALLOC_RR) ? 1 : 0);
    if (!tags) return nullptr;
    INIT_LIST_HEAD(&tags->page_list);
    tags->rqs = static_cast<request**>(kzalloc(set->queue_depth * sizeof(request*), GFP_KERNEL));
    if (!tags->rqs) {
        blk_mq_free_tags(tags);
        return nullptr;
    }
    size_t size = rq_size(set);
    // Bytes still needed. The block size is halved only while half of it would hold them all: 64
    // requests of 320 bytes need 20480, so with 4 KiB pages the 64 KiB block becomes 32 KiB and no
    // smaller. That block could hold 102, and fit is cut to the 64 wanted.
    size_t left = size * set->queue_depth;
    unsigned order = RQ_MAP_MAX_ORDER;
    for (unsigned i = 0; i < set->queue_depth;) {
        while (left < (PAGE_SIZE << order) / 2 && order) order--;
        page* p;
        for (;;) {
            // A large block may well be refused and a smaller one is tried next, hence no warning
            // and no hard retrying. The pages come zeroed, so the driver's part of each request
            // starts as zeros.
            p = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_NORETRY | __GFP_NOWARN, order);
            if (p) break;
            if (!order--) goto fail;
            if ((PAGE_SIZE << order) < size) goto fail;
        }
        // Kept in the page because __free_pages must be given the same order.
        p->private_ = order;
        list_add_tail(&p->lru, &tags->page_list);
        char* mem = static_cast<char*>(page_address(p));
        unsigned fit = min(static_cast<unsigned>((PAGE_SIZE << order) / size), set->queue_depth - i);
        left -= fit * size;
        for (unsigned j = 0; j < fit; j++, i++) {
            tags->rqs[i] = reinterpret_cast<request*>(mem);
            if (set->ops->init_request &&
                set->ops->init_request(set->driver_data, tags->rqs[i], index, i, static_cast<unsigned>(set->numa_node))) {
                // The driver did not accept this request, so blk_mq_free_rq_map must not hand it
                // to exit_request.
                tags->rqs[i] = nullptr;
                goto fail;
            }
            mem += size;
        }
    }
    return tags;
fail:
    blk_mq_free_rq_map(set, tags, index);
    return nullptr;
}

// Also clears up a map that was only partly built, skipping null requests. exit_request has to run
// before the pages go, since the requests live in them.
void blk_mq_free_rq_map(blk_mq_tag_set* set, blk_mq_tag_map* tags, unsigned index) {
    if (tags->rqs && set->ops->exit_request) {
        for (unsigned i = 0; i < tags->nr_tags; i++)
            if (tags->rqs[i]) set->ops->exit_request(set->driver_data, tags->rqs[i], index, i);
    }
    while (!list_empty(&tags->page_list)) {
        page* p = list_first_entry(&tags->page_list, page, lru);
        list_del_init(&p->lru);
        unsigned order = static_cast<unsigned>(p->private_);
        p->private_ = 0;
        __free_pages(p, order);
    }
    kfree(tags->rqs);
    blk_mq_free_tags(tags);
}

int blk_mq_alloc_tag_set(blk_mq_tag_set* set) {
    if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1) return -EINVAL;
    if (!set->ops || !set->ops->queue_rq || !set->ops->map_queue) return -EINVAL;
    if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
        pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
        set->queue_depth = BLK_MQ_MAX_DEPTH;
    }
    set->tags = static_cast<blk_mq_tag_map**>(kzalloc(set->nr_hw_queues * sizeof(blk_mq_tag_map*), GFP_KERNEL));
    if (!set->tags) return -ENOMEM;
    if (blk_mq_alloc_rq_maps(set)) {
        kfree(set->tags);
        set->tags = nullptr;
        return -ENOMEM;
    }
    mutex_init(&set->tag_list_lock);
    INIT_LIST_HEAD(&set->tag_list);
    return 0;
}

// An entry may be null, because blk_mq_map_swqueue frees the map of a hardware queue that has no
// CPU.
void blk_mq_free_tag_set(blk_mq_tag_set* set) {
    for (unsigned i = 0; i < set->nr_hw_queues; i++)
        if (set->tags[i]) blk_mq_free_rq_map(set, set->tags[i], i);
    kfree(set->tags);
    set->tags = nullptr;
}

blk_mq_hw_queue* blk_mq_map_queue(blkdev_queue* q, int cpu) { return q->hw_queues[q->cpu_hw_map[cpu]]; }

// Does the work that can fail before the queue joins all_q_list and the set's list. Failure comes
// back as an ERR_PTR, so callers must test with IS_ERR and not for null. The queue keeps using the
// set, which must outlive it.
blkdev_queue* blk_mq_init_queue(blk_mq_tag_set* set) {
    auto* ctxs = static_cast<blk_mq_sw_queue*>(kzalloc(nr_cpu_ids * sizeof(blk_mq_sw_queue), GFP_KERNEL));
    auto* hctxs = static_cast<blk_mq_hw_queue**>(kzalloc(set->nr_hw_queues * sizeof(void*), GFP_KERNEL));
    unsigned* map = blk_mq_make_queue_map(set);
    blkdev_queue* q = nullptr;
    unsigned i, built = 0;
    if (!ctxs || !hctxs || !map) goto fail;
    for (i = 0; i < set->nr_hw_queues; i++) {
        int node = blk_mq_hw_queue_to_node(map, i);
        hctxs[i] = static_cast<blk_mq_hw_queue*>(kzalloc(sizeof(blk_mq_hw_queue), GFP_KERNEL));
        if (!hctxs[i]) goto fail;
        hctxs[i]->numa_node = static_cast<unsigned>(node < 0 ? set->numa_node : node);
        hctxs[i]->queue_num = i;
        atomic_set(&hctxs[i]->nr_active, 0);
    }
    q = blk_alloc_queue_node(GFP_KERNEL, set->numa_node);
    if (!q) goto fail;
    if (percpu_ref_init(&q->mq_usage, blk_mq_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL)) {
        blk_put_queue(q);
        q = nullptr;
        goto fail;
    }
    setup_timer(&q->timeout_timer, blk_mq_rq_timer, reinterpret_cast<unsigned long>(q));
    blk_queue_rq_timeout(q, BLK_MQ_DEFAULT_TIMEOUT);
    q->sw_queues = ctxs;
    q->hw_queues = hctxs;
    q->hw_queue_count = set->nr_hw_queues;
    q->cpu_hw_map = map;
    q->sw_queue_count = nr_cpu_ids;
    q->mq_driver_ops = set->ops;
    q->mq_tag_set = set;
    q->qflags |= (1ul << QF_IO_STAT) | (1ul << QF_STACKABLE) | (1ul << QF_SAME_COMP);
    if (!(set->flags & BLK_MQ_F_SG_MERGE)) q->qflags |= 1ul << QF_NO_SG_MERGE;
    q->sg_reserve_size = 0x7fffffff;
    INIT_LIST_HEAD(&q->mq_requeue_list);
    spin_lock_init(&q->mq_requeue_lock);
    INIT_WORK(&q->mq_requeue_work, blk_mq_requeue_work);
    init_waitqueue_head(&q->mq_freeze_wq);
    INIT_LIST_HEAD(&q->tag_set_link);
    INIT_LIST_HEAD(&q->all_queues_link);
    blk_queue_make_request(q, set->nr_hw_queues > 1 ? blk_mq_make_request : blk_sq_make_request);
    if (set->timeout) blk_queue_rq_timeout(q, set->timeout);
    q->nr_requests = set->queue_depth;
    if (set->ops->complete) blk_queue_softirq_done(q, set->ops->complete);
    // Software queues of offline CPUs are prepared as well, so blk_mq_map_swqueue can take one in
    // when its CPU comes up.
    for_each_possible_cpu(i) {
        blk_mq_sw_queue* ctx = &ctxs[i];
        spin_lock_init(&ctx->lock);
        INIT_LIST_HEAD(&ctx->rq_list);
        ctx->cpu = i;
        ctx->queue = q;
    }
    for (i = 0; i < set->nr_hw_queues; i++, built++)
        if (blk_mq_init_hctx(q, set, hctxs[i], i)) goto fail_hctx;
    {
        // Held from joining the list until the mapping is done, so that blk_mq_queue_reinit_notify
        // cannot re-map the queue halfway.
        mutex_guard g(&all_q_mutex);
        list_add_tail(&q->all_queues_link, &all_q_list);
        {
            mutex_guard t(&set->tag_list_lock);
            list_add_tail(&q->tag_set_link, &set->tag_list);
            // The new queue is not in use yet: flag it without freezing.
            if (set->tag_list.next->next != &set->tag_list) {
                blkdev_queue* other;
                list_for_each_entry(other, &set->tag_list, tag_set_link) {
                    if (other == q) continue;
                    // The other queues may be in use already, so each is drained before its flag
                    // changes.
                    blk_mq_freeze_queue(other);
                    queue_set_hctx_shared(other, true);
                    blk_mq_unfreeze_queue(other);
                }
                queue_set_hctx_shared(q, true);
            }
        }
        blk_mq_map_swqueue(q);
    }
    return q;
fail_hctx:
    blk_mq_exit_hw_queues(q, set, built);
    // Torn down as a plain queue: the contexts are freed below.
    percpu_ref_exit(&q->mq_usage);
    q->mq_driver_ops = nullptr;
    q->hw_queues = nullptr;
    q->sw_queues = nullptr;
    q->cpu_hw_map = nullptr;
    blk_cleanup_queue(q);
fail:
    free_hctxs(hctxs, set->nr_hw_queues);
    kfree(ctxs);
    kfree(map);
    return static_cast<blkdev_queue*>(ERR_PTR(-ENOMEM));
}

// Rebuilds the lists of software queues per hardware queue from the CPU map. It takes no lock on
// the hardware queues, so the queue must be frozen or not in use yet; both callers hold
// all_q_mutex.
void blk_mq_map_swqueue(blkdev_queue* q) {
    blk_mq_tag_set* set = q->mq_tag_set;
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        cpumask_clear(&hctx->cpus);
        hctx->nr_ctx = 0;
    }
    for_each_online_cpu(i) {
        blk_mq_sw_queue* ctx = &q->sw_queues[i];
        hctx = blk_mq_ops_map(q, static_cast<int>(i));
        cpumask_set_cpu(i, &hctx->cpus);
        // The position in ctxs is also the software queue's number within its hardware queue: if
        // CPUs 2 and 5 share one, they get 0 and 1.
        ctx->index_hw = hctx->nr_ctx;
        hctx->ctxs[hctx->nr_ctx++] = ctx;
    }
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->nr_ctx) {
            // No CPU sends it requests: its requests' memory goes back.
            if (set->tags[i]) {
                blk_mq_free_rq_map(set, set->tags[i], i);
                set->tags[i] = nullptr;
            }
            // With null tags blk_mq_hw_queue_mapped is false, and walks such as
            // blk_mq_wake_waiters pass over this hardware queue.
            hctx->tags = nullptr;
            continue;
        }
        // A map freed while no CPU used it (this runs in process context,
        // outside any spinlock, so it may sleep for memory).
        if (!set->tags[i]) set->tags[i] = blk_mq_init_rq_map(set, i);
        hctx->tags = set->tags[i];
        hctx->next_cpu = static_cast<int>(cpumask_first(&hctx->cpus));
        hctx->next_cpu_batch = 8;
    }
}

void blk_mq_free_queue(blkdev_queue* q) {
    blk_mq_tag_set* set = q->mq_tag_set;
    {
        mutex_guard g(&set->tag_list_lock);
        // The queue leaves the list before the flags are worked out: if two shared the set, the
        // one left then loses the shared flag and its limit on tags.
        list_del_init(&q->tag_set_link);
        blk_mq_update_tag_set_depth(set);
    }
    blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
    percpu_ref_exit(&q->mq_usage);
    kfree(q->cpu_hw_map);
    // blk_mq_release frees this pointer too; cleared, it makes that second kfree do nothing.
    q->cpu_hw_map = nullptr;
    mutex_guard g(&all_q_mutex);
    list_del_init(&q->all_queues_link);
}

void blk_mq_release(blkdev_queue* q) {
    free_hctxs(q->hw_queues, q->hw_queue_count);
    q->hw_queues = nullptr;
    kfree(q->sw_queues);
    q->sw_queues = nullptr;
    kfree(q->cpu_hw_map);
    q->cpu_hw_map = nullptr;
}

// Takes a usage reference that blk_mq_queue_exit drops, waiting while the queue is frozen. It
// loops because another freeze may begin between the wake-up and the next try. Dying is tested
// before the wait's result, so a dying queue gives -ENODEV even if a signal ended the wait.
int blk_mq_queue_enter(blkdev_queue* q, gfp_t) {
    for (;;) {
        if (percpu_ref_tryget_live(&q->mq_usage)) return 0;
        int ret = wait_event_interruptible(q->mq_freeze_wq, !read_once(q->freeze_count) || blk_queue_dying(q));
        if (blk_queue_dying(q)) return -ENODEV;
        if (ret) return ret;
    }
}

void blk_mq_queue_exit(blkdev_queue* q) { percpu_ref_put(&q->mq_usage); }

// Freezes nest through freeze_count, and only the step from 0 to 1 kills the counter, after which
// blk_mq_queue_enter no longer gets a reference. It does not wait for the queue to drain.
void blk_mq_freeze_queue_start(blkdev_queue* q) {
    bool first;
    {
        spin_irq_guard g(q->qlock);
        first = ++q->freeze_count == 1;
    }
    if (first) {
        percpu_ref_kill(&q->mq_usage);
        // Requests already queued must get to the driver before the usage count can fall to zero.
        blk_mq_run_hw_queues(q, false);
    }
}

void blk_mq_freeze_queue_wait(blkdev_queue* q) { wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->mq_usage)); }

void blk_mq_freeze_queue(blkdev_queue* q) {
    blk_mq_freeze_queue_start(q);
    blk_mq_freeze_queue_wait(q);
}

void blk_mq_unfreeze_queue(blkdev_queue* q) {
    bool wake;
    {
        spin_irq_guard g(q->qlock);
        wake = !--q->freeze_count;
        WARN_ON_ONCE(q->freeze_count < 0);
    }
    if (wake) {
        // The counter is revived before the wake-up, because a woken task goes straight back to
        // percpu_ref_tryget_live, which fails until then.
        percpu_ref_reinit(&q->mq_usage);
        wake_up_all(&q->mq_freeze_wq);
    }
}

// Wakes sleepers waiting for a tag, reserved ones included, and those waiting for the end of a
// freeze, so that they test again; the latter leave with -ENODEV if the queue is dying.
void blk_mq_wake_waiters(blkdev_queue* q) {
    unsigned i;
    blk_mq_hw_queue* hctx;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (blk_mq_hw_queue_mapped(hctx)) blk_mq_tag_wakeup_all(hctx->tags, true);
    }
    wake_up_all(&q->mq_freeze_wq);
}

int blk_mq_update_nr_requests(blkdev_queue* q, unsigned nr) {
    blk_mq_tag_set* set = q->mq_tag_set;
    if (!set || nr > set->queue_depth) return -EINVAL;
    unsigned i;
    blk_mq_hw_queue* hctx;
    // The maps belong to the set, so a new depth also affects other queues sharing it. Hardware
    // queues without a map are skipped.
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->tags) continue;
        if (int ret = blk_mq_tag_update_depth(hctx->tags, nr)) return ret;
    }
    q->nr_requests = nr;
    return 0;
}

// While this is held, blk_mq_queue_reinit_notify waits and the CPU maps stay as they are. The
// holder must not call blk_mq_init_queue or blk_mq_free_queue, which take the same mutex.
void blk_mq_disable_hotplug() { mutex_lock(&all_q_mutex); }
void blk_mq_enable_hotplug() { mutex_unlock(&all_q_mutex); }

// A dead CPU's queued requests move to this CPU's software queue; an
// online CPU's hardware queue gets its requests back if they were freed.
int blk_mq_hctx_notify(void* data, unsigned long action, unsigned cpu) {
    auto* hctx = static_cast<blk_mq_hw_queue*>(data);
    blkdev_queue* q = hctx->queue;
    // Events during suspend and resume carry this extra bit; without it they match the ordinary
    // actions below.
    action &= ~static_cast<unsigned long>(CPU_TASKS_FROZEN);
    if (action == CPU_DEAD) {
        blk_mq_sw_queue* ctx = __blk_mq_get_ctx(q, cpu);
        // Each hardware queue has this callback registered, so only the one that served the dead
        // CPU moves its requests.
        if (blk_mq_ops_map(q, static_cast<int>(cpu)) != hctx) return NOTIFY_OK;
        // Passing the requests through a private list means the two software queues' locks are not
        // held together, so they need no order between them.
        LIST_HEAD(tmp);
        {
            spin_guard g(&ctx->lock);
            if (!list_empty(&ctx->rq_list)) {
                list_splice_init(&ctx->rq_list, &tmp);
                blk_mq_hctx_clear_pending(hctx, ctx);
            }
        }
        if (list_empty(&tmp)) return NOTIFY_OK;
        blk_mq_sw_queue* here = blk_mq_get_ctx(q);
        blk_mq_hw_queue* dest = blk_mq_ops_map(q, static_cast<int>(here->cpu));
        {
            spin_guard g(&here->lock);
            // The requests keep their own software queue: it names the
            // hardware queue whose tags they hold until they are freed.
            list_splice_tail_init(&tmp, &here->rq_list);
            blk_mq_hctx_mark_pending(dest, here);
        }
        blk_mq_put_ctx(here);
        blk_mq_run_hw_queue(dest, true);
        return NOTIFY_OK;
    }
    if (action == CPU_ONLINE) {
        // The chain runs under a mutex: the map may be allocated here.
        blk_mq_tag_set* set = q->mq_tag_set;
        unsigned i = hctx->queue_num;
        // Only the set's entry is filled here. blk_mq_map_swqueue later attaches it to the
        // hardware queue, or frees it again if no CPU maps there.
        if (!set->tags[i]) {
            set->tags[i] = blk_mq_init_rq_map(set, i);
            if (!set->tags[i]) return NOTIFY_STOP;
        }
    }
    return NOTIFY_OK;
}

namespace {

int blk_mq_queue_reinit_notify(notifier*, unsigned long action, void*) {
    action &= ~static_cast<unsigned long>(CPU_TASKS_FROZEN);
    if (action != CPU_DEAD && action != CPU_ONLINE) return NOTIFY_OK;
    mutex_guard g(&all_q_mutex);
    blkdev_queue* q;
    // Freezing starts on every queue before the first wait, so they drain side by side and the
    // wait is about that of the slowest, not the sum.
    list_for_each_entry(q, &all_q_list, all_queues_link) blk_mq_freeze_queue_start(q);
    list_for_each_entry(q, &all_q_list, all_queues_link) blk_mq_freeze_queue_wait(q);
    list_for_each_entry(q, &all_q_list, all_queues_link) {
        WARN_ON_ONCE(!percpu_ref_is_zero(&q->mq_usage));
        // The directories follow the ctxs lists, so they are removed by the old lists and put back
        // by the new ones.
        blk_mq_sysfs_unregister(q);
        // Rewritten in place, which needs the queue frozen: no submitter may be using the map
        // meanwhile.
        blk_mq_update_queue_map(q->cpu_hw_map, q->hw_queue_count, cpu_online_mask);
        blk_mq_map_swqueue(q);
        if (blk_mq_sysfs_register(q)) pr_warn("blk-mq: queue %d lost its mq directories\n", q->queue_id);
    }
    list_for_each_entry(q, &all_q_list, all_queues_link) blk_mq_unfreeze_queue(q);
    return NOTIFY_OK;
}

// Higher priorities run first, so at -10 this follows blk_mq_main_cpu_notify_nb at 0: a dead CPU's
// requests are moved by the old map before the queues are frozen and mapped anew.
constinit notifier blk_mq_reinit_nb = {.notifier_call = blk_mq_queue_reinit_notify, .next = nullptr,
                                             .priority = -10};

int __init blk_mq_init() {
    blk_mq_cpu_init();
    return register_cpu_notifier(&blk_mq_reinit_nb);
}
subsys_initcall(blk_mq_init);

}  // namespace
