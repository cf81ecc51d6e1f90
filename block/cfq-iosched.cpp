// The fair-queueing scheduler, the default: each process gets its own
// queue of requests per device (asynchronous writes share one queue per
// priority), found through the process's I/O context; queues carry the
// process's I/O priority class and level; the tunables live in "iosched".
// The engine that serves the queues in time slices is cfq-dispatch.cpp.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk.h"
#include "cfq.h"

namespace {

// Ties requests to counted per-process queues and undoes that when requests, processes or devices
// go away. cfq_set_request picks the queue from the process's link, follows priority changes,
// splits or merges shared queues, and stores the result in the request, where the merge hooks and
// cfq_put_request find it again. A queue lives by its reference count: the process's link, an
// allocated request and, for an asynchronous queue, the device's priority slot each hold one.
// Queue state changes under the device's queue lock, which cfq_find_alloc_queue may drop for a
// sleeping allocation.
kmem_cache* cfq_pool;

// Start-up defaults; a zero slice_async or slice_idle is raised to 1.
unsigned cfq_slice_async = 40;
unsigned cfq_slice_idle = 1;
unsigned cfq_group_idle = 8;

// Works only while q->scheduler is set, so code that ends up here has to run before the elevator
// is detached from the queue.
cfq_device_data* cfqd_of(blkdev_queue* q) { return static_cast<cfq_device_data*>(q->scheduler->sched_data); }

// Class and level a task without a chosen I/O priority gets from its CPU policy and nice value.
void task_prio_defaults(task_struct* tsk, u16* cls, u16* level) {
    // The level follows static_prio whatever the class: 120 gives (120 - 100) / 5 = 4, and 139
    // gives 7.
    if (tsk->policy == SCHED_IDLE)
        *cls = IOPRIO_CLASS_IDLE;
    else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR)
        *cls = IOPRIO_CLASS_RT;
    else
        *cls = IOPRIO_CLASS_BE;
    *level = static_cast<u16>((tsk->static_prio - 100) / 5);
}

// Null when the task has no I/O context or no link to this device yet; the hooks below test for it
// and fall back to a neutral answer.
cfq_icq* cfq_cic_lookup(blkdev_queue* q, io_context* ioc) {
    return ioc ? icq_to_cic(ioc_lookup_icq(ioc, q)) : nullptr;
}

// Expects zeroed memory: flags are or-ed in, and the sorted tree, counters and merge pointer are
// not set here. The count starts at 0, so the caller must take the first reference.
void cfq_init_cfqq(cfq_device_data* cfqd, cfq_queue* q, int pid, bool sync) {
    RB_CLEAR_NODE(&q->st_node);
    RB_CLEAR_NODE(&q->p_node);
    INIT_LIST_HEAD(&q->fifo);
    q->ref = 0;
    q->cfqd = cfqd;
    // Makes the first cfq_init_prio_data call read the priority; without the flag that function
    // returns at once.
    cfqq_set(q, CFQQ_PRIO_CHANGED);
    if (sync) {
        cfqq_set(q, CFQQ_IDLE_WINDOW);
        cfqq_set(q, CFQQ_SYNC);
    }
    q->pid = pid;
}

// The level must already be below IOPRIO_BE_NR, since it indexes the array unchecked, and class
// "none" must already be resolved, or BUG is hit. The idle class has a single slot, so its level
// is ignored.
cfq_queue** async_slot(cfq_device_data* cfqd, u16 cls, u16 level) {
    switch (cls) {
    case IOPRIO_CLASS_RT:
        return &cfqd->async_cfqq[0][level];
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][level];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    default:
        BUG();
    }
}

// The queue in *slot (the process's synchronous slot, or the shared
// asynchronous one of its priority), or a new one; the fallback queue when
// memory is short. Queue lock held; dropped around a sleeping allocation.
cfq_queue* cfq_find_alloc_queue(cfq_device_data* cfqd, bool sync, cfq_icq* cic, cfq_queue** slot, gfp_t gfp) {
    cfq_queue* fresh = nullptr;
    for (;;) {
        cfq_queue* q = *slot;
        // The fallback queue counts as an empty slot, so a process that once got it is moved to a
        // real queue when memory allows.
        if (q && q != &cfqd->oom_cfqq) {
            // Someone else filled the slot while the lock was dropped; their queue wins and the
            // spare goes back to the pool.
            if (fresh) kmem_cache_free(cfq_pool, fresh);
            return q;
        }
        // Second pass after a sleeping allocation: the slot is still empty, so the new queue is
        // used.
        if (fresh) break;
        if (gfp & __GFP_WAIT) {
            // The allocation may sleep, which is not allowed under a spinlock. Anything read from
            // the slot before this point is stale once the lock is retaken.
            spin_unlock_irq(cfqd->queue->qlock);
            fresh = static_cast<cfq_queue*>(kmem_cache_zalloc(cfq_pool, gfp));
            spin_lock_irq(cfqd->queue->qlock);
            if (!fresh) return &cfqd->oom_cfqq;
            continue;  // look again: the slot may have been filled meanwhile
        }
        fresh = static_cast<cfq_queue*>(kmem_cache_zalloc(cfq_pool, gfp));
        if (!fresh) return &cfqd->oom_cfqq;
        break;
    }
    cfq_init_cfqq(cfqd, fresh, current->pid, sync);
    // Has to follow cfq_init_cfqq, which sets the flag that lets the class and level be filled in.
    cfq_init_prio_data(fresh, cic);
    fresh->cfqg = cfqd->root_group;
    return fresh;
}

// Returns the queue with one reference taken for the caller, who stores it in the process's link.
// The fallback queue is counted the same way, so the result is not null.
cfq_queue* cfq_get_queue(cfq_device_data* cfqd, bool sync, cfq_icq* cic, gfp_t gfp) {
    // A new synchronous queue is not stored through this slot here; cfq_set_request does that.
    cfq_queue** slot = &cic->cfqq[BLK_RW_SYNC];
    if (!sync) {
        // Uses the priority cached in the link, which check_ioprio_changed updates before it calls
        // here.
        u16 cls = IOPRIO_PRIO_CLASS(static_cast<u16>(cic->ioprio));
        u16 level = IOPRIO_PRIO_DATA(static_cast<u16>(cic->ioprio));
        if (cls == IOPRIO_CLASS_NONE) task_prio_defaults(current, &cls, &level);
        // Keeps the index inside async_cfqq: with eight levels, a level of 9 becomes 7.
        if (level >= IOPRIO_BE_NR) level = IOPRIO_BE_NR - 1;
        slot = async_slot(cfqd, cls, level);
    }
    cfq_queue* q = cfq_find_alloc_queue(cfqd, sync, cic, slot, gfp);
    // The first user of a priority publishes the queue for the others. The slot holds its own
    // reference, so a new queue goes from 0 to 1 here and to 2 below, and outlives the process
    // that made it. The fallback queue is kept out so that later calls try again for a real one.
    if (!sync && !*slot && q != &cfqd->oom_cfqq) {
        q->ref++;
        *slot = q;
    }
    q->ref++;
    return q;
}

// Drops the references lent along the merge chain.
void cfq_put_cooperator(cfq_queue* q) {
    cfq_queue* n = q->new_cfqq;
    while (n) {
        // A chain that leads back to q would make this walk endless and drop references twice, so
        // it stops with a warning.
        if (n == q) {
            WARN(1, "cfqq->new_cfqq loop detected\n");
            break;
        }
        // Read before the put, which may free n.
        cfq_queue* next = n->new_cfqq;
        cfq_put_queue(n);
        n = next;
    }
}

void cfq_exit_cfqq(cfq_device_data* cfqd, cfq_queue* q) {
    // The queue being given up may hold the current time slice. Ending the slice and scheduling a
    // dispatch lets the other queues go on.
    if (q == cfqd->active_queue) {
        __cfq_slice_expired(cfqd, q, false);
        cfq_schedule_dispatch(cfqd);
    }
    // Must come before the put of q, because the chain starts at q->new_cfqq and q may be freed by
    // that put.
    cfq_put_cooperator(q);
    cfq_put_queue(q);
}

// A priority change seen on the process's context: a new asynchronous
// queue for the new priority; the synchronous one re-reads it.
void check_ioprio_changed(cfq_icq* cic) {
    cfq_device_data* cfqd = cfqd_of(cic->icq.link_queue);
    int ioprio = cic->icq.link_ctx->io_priority;
    // The link caches the last priority seen, so the usual case costs one comparison.
    if (likely(cic->ioprio == ioprio)) return;
    cic->ioprio = ioprio;  // the new async queue is chosen by it
    if (cfq_queue* q = cic->cfqq[BLK_RW_ASYNC]) {
        // GFP_ATOMIC does not allow sleeping, so the lock stays held and the link cannot change
        // between reading the old queue and replacing it.
        cfq_queue* nq = cfq_get_queue(cfqd, false, cic, GFP_ATOMIC);
        if (nq) {
            cic->cfqq[BLK_RW_ASYNC] = nq;
            // Gives back the link's reference to the old queue, which lives on while its device
            // slot or requests still hold it.
            cfq_put_queue(q);
        }
    }
    // Only marked here; cfq_init_prio_data reads the new class and level the next time it runs for
    // this queue.
    if (cfq_queue* q = cic->cfqq[BLK_RW_SYNC]) cfqq_set(q, CFQQ_PRIO_CHANGED);
}

// Merging two processes' queues: the process moves to the shared one.
cfq_queue* cfq_merge_cfqqs(cfq_icq* cic, cfq_queue* q) {
    // No reference is taken on the shared queue: the one lent when new_cfqq was set passes to this
    // link.
    cic->cfqq[BLK_RW_SYNC] = q->new_cfqq;
    cfqq_set(q->new_cfqq, CFQQ_COOP);
    // Saved first, since the put below may free q.
    cfq_queue* n = q->new_cfqq;
    cfq_put_queue(q);
    return n;
}

// A shared queue that went seeky: a process that is not alone on it leaves.
cfq_queue* split_cfqq(cfq_icq* cic, cfq_queue* q) {
    // Each allocated request holds one reference, so what remains counts the other holders, the
    // processes. With ref 5 and 1 + 2 requests, 2 are left and this process leaves; with ref 4 and
    // the same requests, it is alone and keeps the queue as its own.
    if (q->ref - q->allocated[0] - q->allocated[1] == 1) {
        q->pid = current->pid;
        cfqq_clear(q, CFQQ_COOP);
        cfqq_clear(q, CFQQ_SPLIT_COOP);
        return q;
    }
    // The empty slot makes the loop in cfq_set_request get a fresh queue for this process.
    cic->cfqq[BLK_RW_SYNC] = nullptr;
    cfq_put_cooperator(q);
    cfq_put_queue(q);
    return nullptr;
}

// ---- The scheduler type's hooks ----

int cfq_set_request(blkdev_queue* bq, request* rq, bio*, gfp_t gfp) {
    cfq_device_data* cfqd = cfqd_of(bq);
    cfq_icq* cic = icq_to_cic(rq->ctx_link);
    bool sync = rq_is_sync(rq);
    int rw = rq_data_dir(rq);
    spin_lock_irq(bq->qlock);
    // Must run before the slot is read, because it may put a different asynchronous queue there.
    check_ioprio_changed(cic);
    cfq_queue* q;
    // Goes round again only after a split has emptied the slot, and the next pass then takes the
    // allocation branch.
    for (;;) {
        q = cic->cfqq[sync];
        if (!q || q == &cfqd->oom_cfqq) {
            q = cfq_get_queue(cfqd, sync, cic, gfp);
            cic->cfqq[sync] = q;
            break;
        }
        // A split is tried before a merge: a process leaving a shared queue must not first be
        // moved along that queue's merge chain.
        if (cfqq_flag(q, CFQQ_COOP) && cfqq_flag(q, CFQQ_SPLIT_COOP)) {
            if (!split_cfqq(cic, q)) continue;
        }
        if (q->new_cfqq) q = cfq_merge_cfqqs(cic, q);
        break;
    }
    // Counted by data direction, not by synchronicity, and paired with a reference.
    // cfq_put_request undoes both, and split_cfqq relies on the two staying in step.
    q->allocated[rw]++;
    q->ref++;
    rq->sched_data[0] = q;
    rq->sched_data[1] = q->cfqg;
    spin_unlock_irq(bq->qlock);
    return 0;
}

void cfq_put_request(request* rq) {
    cfq_queue* q = RQ_CFQQ(rq);
    // A request without a queue, or one already put, is left alone.
    if (!q) return;
    int rw = rq_data_dir(rq);
    BUG_ON(!q->allocated[rw]);
    q->allocated[rw]--;
    rq->sched_data[0] = nullptr;
    rq->sched_data[1] = nullptr;
    // Last step, as this may free the queue whose counters were just changed.
    cfq_put_queue(q);
}

int cfq_may_queue(blkdev_queue* bq, int rw) {
    cfq_icq* cic = cfq_cic_lookup(bq, current->io_ctx);
    if (!cic) return ELV_MQUEUE_MAY;
    // Reads count as synchronous, writes only with OP_SYNC.
    bool sync = !(rw & OP_WRITE) || (rw & OP_SYNC);
    cfq_queue* q = cic->cfqq[sync];
    if (!q) return ELV_MQUEUE_MAY;
    // Runs in the submitting task, whose CPU policy supplies the defaults when no I/O priority was
    // chosen.
    cfq_init_prio_data(q, cic);
    // The scheduler is waiting for this very queue to send something, so the allocation must go
    // through. The flag set here limits that to one request until it is cleared again.
    if (cfqq_flag(q, CFQQ_WAIT_REQUEST) && !cfqq_flag(q, CFQQ_MUST_ALLOC_SLICE)) {
        cfqq_set(q, CFQQ_MUST_ALLOC_SLICE);
        return ELV_MQUEUE_MUST;
    }
    return ELV_MQUEUE_MAY;
}

bool bio_is_sync(const bio* b) { return !(b->op_flags & OP_WRITE) || (b->op_flags & OP_SYNC); }

// Finds front merges only; back merges are found by the elevator's hash before this hook is
// called. The search is limited to the calling process's own queue.
int cfq_merge(blkdev_queue* bq, request** req, bio* b) {
    cfq_icq* cic = cfq_cic_lookup(bq, current->io_ctx);
    if (!cic) return ELEVATOR_NO_MERGE;
    cfq_queue* q = cic->cfqq[bio_is_sync(b)];
    if (!q) return ELEVATOR_NO_MERGE;
    // The tree is keyed by start sector, so a bio covering sectors 100 to 107 looks for a request
    // starting at 108.
    request* rq = elv_rb_find(&q->sort_list, bio_end_sector(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

int cfq_allow_merge(blkdev_queue* bq, request* rq, bio* b) {
    // A synchronous bio would otherwise have to wait with an asynchronous request.
    if (bio_is_sync(b) && !rq_is_sync(rq)) return false;
    cfq_icq* cic = cfq_cic_lookup(bq, current->io_ctx);
    if (!cic) return false;
    // Merging across queues would charge one process's I/O to another's queue.
    return cic->cfqq[bio_is_sync(b)] == RQ_CFQQ(rq);
}

void cfq_merged_request(blkdev_queue*, request* rq, int type) {
    // A back merge moves the end but not the start sector, which is the tree's key, so nothing
    // needs re-placing.
    if (type != ELEVATOR_FRONT_MERGE) return;
    // The start moved: re-place it in the sorted tree.
    cfq_del_rq_rb(rq);
    cfq_add_rq_rb(rq);
}

void cfq_merged_requests(blkdev_queue* bq, request* rq, request* next) {
    cfq_device_data* cfqd = cfqd_of(bq);
    cfq_queue* q = RQ_CFQQ(rq);
    // If next would expire first, rq takes over its place in the fifo and its deadline: with
    // expiries 1125 for rq and 1100 for next, the merged request gets 1100. Otherwise the absorbed
    // I/O would lose its earlier deadline.
    if (!list_empty(&rq->queue_link) && !list_empty(&next->queue_link) &&
        time_before(next->fifo_expiry, rq->fifo_expiry) && q == RQ_CFQQ(next)) {
        list_del_init(&rq->queue_link);
        list_add(&rq->queue_link, &next->queue_link);
        rq->fifo_expiry = next->fifo_expiry;
    }
    // next is about to leave the queue, so the cached choice must not go on pointing at it.
    if (q->next_rq == next) q->next_rq = rq;
    cfq_remove_request(next);
    cfq_queue* nq = RQ_CFQQ(next);
    // next may have been the last request of another queue. An empty queue has no business among
    // the waiting ones, unless it is the active queue, whose slice is still running.
    if (cfqq_flag(nq, CFQQ_ON_RR) && RB_EMPTY_ROOT(&nq->sort_list) && nq != cfqd->active_queue)
        cfq_del_cfqq_rr(cfqd, nq);
}

void cfq_activate_request(blkdev_queue* bq, request* rq) {
    cfq_device_data* cfqd = cfqd_of(bq);
    // Raised as a request goes to the driver; cfq_deactivate_request lowers it again when the
    // request is requeued.
    cfqd->rq_in_driver++;
    cfqd->last_position = rq_end_sector(rq);
}

void cfq_deactivate_request(blkdev_queue* bq, request*) {
    cfq_device_data* cfqd = cfqd_of(bq);
    WARN_ON(!cfqd->rq_in_driver);
    cfqd->rq_in_driver--;
}

// Starts the think-time clock now, so that the first sample is not measured from tick 0.
void cfq_init_icq(io_cq* icq) { icq_to_cic(icq)->ttime.last_end_request = jiffies; }

void cfq_exit_icq(io_cq* icq) {
    cfq_icq* cic = icq_to_cic(icq);
    cfq_device_data* cfqd = cfqd_of(icq->link_queue);
    for (int sync = 0; sync < 2; sync++) {
        if (cic->cfqq[sync]) {
            cfq_exit_cfqq(cfqd, cic->cfqq[sync]);
            cic->cfqq[sync] = nullptr;
        }
    }
}

// Runs from the workqueue without the queue lock, which __blk_run_queue needs, so it takes the
// lock itself.
void cfq_kick_queue(work_item* w) {
    cfq_device_data* cfqd = container_of(w, cfq_device_data, unplug_work);
    blkdev_queue* q = cfqd->queue;
    spin_irq_guard g(q->qlock);
    __blk_run_queue(q);
}

void init_st(cfq_service_tree* st) {
    st->rb = RB_ROOT;
    st->left = nullptr;
    st->count = 0;
    st->min_vdisktime = 0;
    st->ttime.last_end_request = jiffies;
}

// Builds the whole device record first and sets q->scheduler last, under the queue lock, so nobody
// finds a half-built scheduler. A failure leaves q->scheduler untouched.
int cfq_init_queue(blkdev_queue* q, iosched_type* t) {
    elevator* eq = elevator_alloc(q, t);
    if (!eq) return -ENOMEM;
    auto* cfqd = static_cast<cfq_device_data*>(kzalloc(sizeof(cfq_device_data), GFP_KERNEL));
    if (!cfqd) {
        // Drops the only reference, so elevator_release frees the elevator and gives back its
        // module reference.
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    auto* g = static_cast<cfq_service_group*>(kzalloc(sizeof(cfq_service_group), GFP_KERNEL));
    if (!g) {
        kfree(cfqd);
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->sched_data = cfqd;
    cfqd->queue = q;
    init_st(&cfqd->grp_service_tree);
    RB_CLEAR_NODE(&g->st_node);
    for (auto& cls : g->service_trees)
        for (auto& st : cls) init_st(&st);
    init_st(&g->service_tree_idle);
    g->ttime.last_end_request = jiffies;
    g->weight = g->leaf_weight = CFQ_WEIGHT_ROOT;
    cfqd->root_group = g;
    for (auto& r : cfqd->prio_trees) r = RB_ROOT;
    // The fallback queue: never freed, serves requests when memory is short.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    // A permanent reference: users' gets and puts move the count between 1 and higher values, so
    // cfq_put_queue does not hand this embedded record to the slab pool.
    cfqd->oom_cfqq.ref++;
    cfqd->oom_cfqq.cfqg = g;
    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, reinterpret_cast<unsigned long>(cfqd));
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
    cfqd->quantum = 8;
    // Index 0 is asynchronous and 1 synchronous, here and in slice, so synchronous requests expire
    // in half the time.
    cfqd->fifo_expire[0] = 250;
    cfqd->fifo_expire[1] = 125;
    cfqd->back_max = 16 * 1024;
    cfqd->back_penalty = 2;
    // Copied per device: changing a tunable later affects this device alone.
    cfqd->slice[0] = cfq_slice_async;
    cfqd->slice[1] = 100;
    cfqd->slice_async_rq = 2;
    cfqd->slice_idle = cfq_slice_idle;
    cfqd->group_idle = cfq_group_idle;
    cfqd->latency = 1;
    cfqd->target_latency = 300;
    cfqd->hw_tag = -1;
    cfqd->last_delayed_sync = jiffies - HZ;
    spin_irq_guard lock(q->qlock);
    q->scheduler = eq;
    return 0;
}

void cfq_exit_queue(elevator* e) {
    auto* cfqd = static_cast<cfq_device_data*>(e->sched_data);
    blkdev_queue* q = cfqd->queue;
    // Stopped before the lock is taken, because the work item takes the same lock and waiting for
    // it while holding that lock would deadlock.
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
    {
        spin_irq_guard g(q->qlock);
        if (cfqd->active_queue) __cfq_slice_expired(cfqd, cfqd->active_queue, false);
        for (auto& cls : cfqd->async_cfqq)
            for (auto& slot : cls)
                if (slot) {
                    // Gives back the slot's own reference, taken in cfq_get_queue when the queue
                    // was published.
                    cfq_put_queue(slot);
                    slot = nullptr;
                }
        if (cfqd->async_idle_cfqq) {
            cfq_put_queue(cfqd->async_idle_cfqq);
            cfqd->async_idle_cfqq = nullptr;
        }
    }
    // Ending a slice or freeing an active queue above can schedule a dispatch again. Both must be
    // stopped once more before cfqd, which contains them, is freed.
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
    kfree(cfqd->root_group);
    kfree(cfqd);
}

// ---- Tunables ----

enum class unit { plain, ms };

// Where a tunable lives and its bounds; indexed like cfq_attrs.
struct cfq_tunable {
    // A function instead of a member pointer, so a row can name one element of an array, such as
    // slice[1].
    unsigned* (*field)(cfq_device_data*);
    // Bounds are in the unit the user writes, and are applied before milliseconds become ticks.
    unsigned min;
    unsigned max;
    unit u;
};

constexpr unsigned NO_MAX = ~0u;

// Row order must match cfq_attrs, as the index is the only tie between them. Synchronous rows come
// first here although the arrays hold the asynchronous value at index 0.
constexpr cfq_tunable cfq_tunables[] = {
    {[](cfq_device_data* d) { return &d->quantum; }, 1, NO_MAX, unit::plain},
    {[](cfq_device_data* d) { return &d->fifo_expire[1]; }, 1, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->fifo_expire[0]; }, 1, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->back_max; }, 0, NO_MAX, unit::plain},
    {[](cfq_device_data* d) { return &d->back_penalty; }, 1, NO_MAX, unit::plain},
    {[](cfq_device_data* d) { return &d->slice[1]; }, 1, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->slice[0]; }, 1, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->slice_async_rq; }, 1, NO_MAX, unit::plain},
    {[](cfq_device_data* d) { return &d->slice_idle; }, 0, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->group_idle; }, 0, NO_MAX, unit::ms},
    {[](cfq_device_data* d) { return &d->latency; }, 0, 1, unit::plain},
    {[](cfq_device_data* d) { return &d->target_latency; }, 1, NO_MAX, unit::ms},
};

unsigned* tunable_ptr(cfq_device_data* cfqd, const cfq_tunable& t) { return t.field(cfqd); }

// The show and store hooks are not told which attribute was used, so the row number is compiled
// into a separate function for each.
template <unsigned I>
ssize_t cfq_tunable_show(elevator* e, char* page) {
    const cfq_tunable& t = cfq_tunables[I];
    unsigned v = *tunable_ptr(static_cast<cfq_device_data*>(e->sched_data), t);
    if (t.u == unit::ms) v = jiffies_to_msecs(v);
    return sprintf(page, "%u\n", v);
}

// The leading decimal digits are the value (none read as 0), clamped to
// the tunable's bounds; the whole write is always taken.
template <unsigned I>
ssize_t cfq_tunable_store(elevator* e, const char* page, size_t count) {
    const cfq_tunable& t = cfq_tunables[I];
    unsigned long v = simple_strtoul(page, nullptr, 10);
    if (v < t.min) v = t.min;
    // Clamped while still a long: where that has 64 bits, 5000000000 becomes 4294967295 instead of
    // wrapping to 705032704.
    if (v > t.max) v = t.max;
    unsigned stored = static_cast<unsigned>(v);
    if (t.u == unit::ms) stored = static_cast<unsigned>(msecs_to_jiffies(stored));
    *tunable_ptr(static_cast<cfq_device_data*>(e->sched_data), t) = stored;
    return static_cast<ssize_t>(count);
}

#define CFQ_ATTR(i, name) {{name, 0644}, cfq_tunable_show<i>, cfq_tunable_store<i>}

// The empty last entry ends the walk in elv_register_queue, which stops at a null name.
constinit const iosched_attr cfq_attrs[] = {
    CFQ_ATTR(0, "quantum"),
    CFQ_ATTR(1, "fifo_expire_sync"),
    CFQ_ATTR(2, "fifo_expire_async"),
    CFQ_ATTR(3, "back_seek_max"),
    CFQ_ATTR(4, "back_seek_penalty"),
    CFQ_ATTR(5, "slice_sync"),
    CFQ_ATTR(6, "slice_async"),
    CFQ_ATTR(7, "slice_async_rq"),
    CFQ_ATTR(8, "slice_idle"),
    CFQ_ATTR(9, "group_idle"),
    CFQ_ATTR(10, "low_latency"),
    CFQ_ATTR(11, "target_latency"),
    {},
};
// The extra one is the terminator. This catches a row added to one table only, but not two rows in
// a different order.
static_assert(sizeof(cfq_attrs) / sizeof(cfq_attrs[0]) == sizeof(cfq_tunables) / sizeof(cfq_tunables[0]) + 1);

}  // namespace

// ---- Queue lifetime and priority, shared with the engine ----

void cfq_put_queue(cfq_queue* q) {
    // A put without a matching get stops here instead of freeing the queue twice.
    BUG_ON(q->ref <= 0);
    if (--q->ref) return;
    cfq_device_data* cfqd = q->cfqd;
    // Requests hold references, so a queue whose count reached 0 can have none sorted or
    // allocated.
    BUG_ON(!RB_EMPTY_ROOT(&q->sort_list));
    BUG_ON(q->allocated[0] + q->allocated[1]);
    // active_queue holds a bare pointer, which has to be cleared before the memory goes.
    if (unlikely(cfqd->active_queue == q)) {
        __cfq_slice_expired(cfqd, q, false);
        cfq_schedule_dispatch(cfqd);
    }
    BUG_ON(cfqq_flag(q, CFQQ_ON_RR));
    kmem_cache_free(cfq_pool, q);
}

void cfq_init_prio_data(cfq_queue* q, cfq_icq* cic) {
    // Cheap enough to call on every submission: work is done only after a change was marked.
    if (!cfqq_flag(q, CFQQ_PRIO_CHANGED)) return;
    u16 ioprio = static_cast<u16>(cic->icq.link_ctx->io_priority);
    unsigned cls = IOPRIO_PRIO_CLASS(ioprio);
    switch (cls) {
    // An unknown class is logged and then treated as if none had been chosen.
    default:
        pr_err("cfq: bad prio %x\n", cls);
        [[fallthrough]];
    case IOPRIO_CLASS_NONE:
        // Uses the calling task's policy and nice value, so this should run in the process that
        // owns the queue.
        task_prio_defaults(current, &q->ioprio_class, &q->ioprio);
        break;
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
        q->ioprio_class = static_cast<u16>(cls);
        q->ioprio = static_cast<u16>(IOPRIO_PRIO_DATA(ioprio));
        break;
    case IOPRIO_CLASS_IDLE:
        q->ioprio_class = IOPRIO_CLASS_IDLE;
        // The idle class has no levels of its own and takes the last one. Its queue also loses the
        // idle window, so the disk is not kept waiting for it.
        q->ioprio = 7;
        cfqq_clear(q, CFQQ_IDLE_WINDOW);
        break;
    }
    // A level past the last (a class-none value with stray data) is served as the last.
    if (q->ioprio >= IOPRIO_BE_NR) q->ioprio = IOPRIO_BE_NR - 1;
    // Keeps the assigned level apart from the one in use.
    q->org_ioprio = q->ioprio;
    cfqq_clear(q, CFQQ_PRIO_CHANGED);
}

namespace {

// icq_size and icq_align make elv_register create a cache for the per-process links; a null hook
// is skipped by the elevator code.
constinit iosched_type iosched_cfq = {
    .ops =
        {
            .merge = cfq_merge,
            .merged = cfq_merged_request,
            .merge_requests = cfq_merged_requests,
            .allow_merge = cfq_allow_merge,
            .bio_merged = nullptr,
            .dispatch = cfq_dispatch_requests,
            .add_request = cfq_insert_request,
            .activate_request = cfq_activate_request,
            .deactivate_request = cfq_deactivate_request,
            .completed_request = cfq_completed_request,
            .former_request = elv_rb_former_request,
            .latter_request = elv_rb_latter_request,
            .init_icq = cfq_init_icq,
            .exit_icq = cfq_exit_icq,
            .set_request = cfq_set_request,
            .put_request = cfq_put_request,
            .may_queue = cfq_may_queue,
            .init_queue = cfq_init_queue,
            .exit_queue = cfq_exit_queue,
        },
    .icq_size = sizeof(cfq_icq),
    .icq_align = alignof(cfq_icq),
    .attrs = cfq_attrs,
    .name = "cfq",
};

int cfq_init() {
    if (!cfq_slice_async) cfq_slice_async = 1;
    if (!cfq_slice_idle) cfq_slice_idle = 1;
    // Must exist before elv_register, since a device may set up its queue as soon as the type can
    // be found.
    cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), 8, 0, nullptr);
    if (!cfq_pool) return -ENOMEM;
    // Set before registering, because cfq_init_queue copies the value into each device.
    cfq_group_idle = 0;  // no control groups: group idling stays off
    int ret = elv_register(&iosched_cfq);
    if (ret) {
        kmem_cache_destroy(cfq_pool);
        cfq_pool = nullptr;
    }
    return ret;
}
// After noop, so that noop stays first in the list, and before the drivers make their queues.
fs_initcall(cfq_init);

}  // namespace
