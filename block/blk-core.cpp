// Request queues: allocation with default settings, running, stopping and
// delaying, bypass mode and draining, dying and clean-up, runtime power
// management hooks, and the "kblockd" workqueue.
#include <ulvek/blk-mq.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/delay.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/idr.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mempool.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/writeback.h>

#include "blk.h"

// Takes a request queue from allocation to release. A queue starts in bypass, gets its request
// function, lock and elevator from blk_init_allocated_queue, and runs through __blk_run_queue,
// called under qlock directly or from run_work on kblockd. Flags decide what may still happen:
// stopped holds back runs, dying refuses new references, dead ends runs for good.
// blk_cleanup_queue passes through dying, draining and dead in that order before it drops its
// reference. blk_dev_init must come before the first queue, as it creates the workqueue and the
// caches.
workqueue* kblockd_workqueue;
kmem_cache* request_cachep;
kmem_cache* blk_requestq_cachep;
DEFINE_IDA(blk_queue_ida);

namespace {

void blk_delay_work(work_item* w) {
    blkdev_queue* q = container_of(to_delayed_work(w), blkdev_queue, run_work);
    spin_lock_irq(q->qlock);
    __blk_run_queue(q);
    spin_unlock_irq(q->qlock);
}

}  // namespace

void queue_flag_set_unlocked(unsigned bit, blkdev_queue* q) { set_bit(bit, &q->qflags); }
void queue_flag_clear_unlocked(unsigned bit, blkdev_queue* q) { clear_bit(bit, &q->qflags); }

// A device without a disk yields null, which callers have to expect.
blkdev_queue* bdev_get_queue(bdev* b) { return b && b->bd_disk ? b->bd_disk->io_queue : nullptr; }

blkdev_queue* blk_alloc_queue_node(gfp_t gfp, int node) {
    auto* q = static_cast<blkdev_queue*>(kmem_cache_alloc(blk_requestq_cachep, gfp | __GFP_ZERO));
    if (!q) return nullptr;
    int id = ida_simple_get(&blk_queue_ida, 0, 0, gfp);
    if (id < 0) {
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    q->queue_id = id;
    q->backing_info.read_ahead_pages = 32;
    q->backing_info.name = "block";
    // The box's devices read memory without looking into the CPU's data
    // cache: a page changed while its write-back is in flight would go out
    // as whatever part of it reached memory. Writers wait for the write-back.
    q->backing_info.caps = BDI_CAP_STABLE_WRITES;
    q->home_node = node;
    if (bdi_init(&q->backing_info)) {
        ida_simple_remove(&blk_queue_ida, id);
        kmem_cache_free(blk_requestq_cachep, q);
        return nullptr;
    }
    setup_timer(&q->timeout_timer, blk_rq_timed_out_timer, reinterpret_cast<unsigned long>(q));
    INIT_LIST_HEAD(&q->timed_list);
    INIT_LIST_HEAD(&q->ctx_links);
    INIT_LIST_HEAD(&q->dispatch_list);
    INIT_DELAYED_WORK(&q->run_work, blk_delay_work);
    kobject_init(&q->sysfs_obj, &blk_queue_ktype);
    mutex_init(&q->sysfs_lock);
    spin_lock_init(&q->own_lock);
    // Code takes the lock through this pointer, so a driver can put its own lock in place of the
    // built-in one.
    q->qlock = &q->own_lock;
    // Bypass until the disk registers the queue: nothing is scheduled
    // before the driver has finished setting it up.
    q->bypass_count = 1;
    queue_flag_set_unlocked(QF_BYPASS, q);
    return q;
}

blkdev_queue* blk_alloc_queue(gfp_t gfp) { return blk_alloc_queue_node(gfp, -1); }

// On failure q itself is not freed; that is left to the caller, as blk_init_queue_node does.
blkdev_queue* blk_init_allocated_queue(blkdev_queue* q, request_fn fn, spinlock* lock) {
    if (!q) return nullptr;
    q->flush_state = blk_alloc_flush_queue(q, -1, 0);
    if (!q->flush_state) return nullptr;
    if (blk_init_rl(&q->root_pool, q, GFP_KERNEL)) goto fail;
    q->run_fn = fn;
    q->prep_fn = nullptr;
    q->unprep_fn = nullptr;
    q->qflags |= QUEUE_FLAG_DEFAULT;
    // The lock has to be in place before the elevator is set up and requests can arrive.
    if (lock) q->qlock = lock;
    blk_queue_make_request(q, blk_queue_bio);
    q->sg_reserve_size = 2147483647;
    {
        mutex_guard g(&q->sysfs_lock);
        if (elevator_init(q, nullptr)) goto fail;
    }
    return q;
fail:
    blk_free_flush_queue(q->flush_state);
    q->flush_state = nullptr;
    return nullptr;
}

blkdev_queue* blk_init_queue_node(request_fn fn, spinlock* lock, int node) {
    blkdev_queue* q = blk_alloc_queue_node(GFP_KERNEL, node);
    if (!q) return nullptr;
    blkdev_queue* r = blk_init_allocated_queue(q, fn, lock);
    if (!r) blk_cleanup_queue(q);
    return r;
}

blkdev_queue* blk_init_queue(request_fn fn, spinlock* lock) { return blk_init_queue_node(fn, lock, -1); }

// Resets the limits to their defaults, so a driver must call this before it sets limits of its
// own.
void blk_queue_make_request(blkdev_queue* q, make_request_fn fn) {
    q->nr_requests = BLKDEV_MAX_RQ;
    q->submit_fn = fn;
    blk_queue_dma_alignment(q, 511);
    blk_queue_congestion_threshold(q);
    q->batch_size = 32;
    blk_set_default_limits(&q->dev_limits);
    // Widened before the shift, so that the byte address keeps its high bits where page numbers
    // have 32 bits.
    blk_queue_bounce_limit(q, static_cast<u64>(blk_max_low_pfn) << PAGE_SHIFT);
}

// A true result must be paired with blk_put_queue; a dying queue gives out no more references
// here.
bool blk_get_queue(blkdev_queue* q) {
    if (blk_queue_dying(q)) return false;
    kobject_get(&q->sysfs_obj);
    return true;
}

void blk_put_queue(blkdev_queue* q) { kobject_put(&q->sysfs_obj); }

void __blk_run_queue_uncond(blkdev_queue* q) {
    if (unlikely(blk_queue_flag(q, QF_DEAD))) return;
    // The handler may drop the lock: draining waits for it to return.
    q->run_fn_active++;
    q->run_fn(q);
    q->run_fn_active--;
}

void __blk_run_queue(blkdev_queue* q) {
    if (unlikely(blk_queue_flag(q, QF_STOPPED))) return;
    __blk_run_queue_uncond(q);
}

void blk_run_queue(blkdev_queue* q) {
    spin_irqsave_guard g(q->qlock);
    __blk_run_queue(q);
}

// Moves a pending delayed run forward to now, where blk_delay_queue leaves an already pending one
// at its old time.
void blk_run_queue_async(blkdev_queue* q) {
    if (likely(!blk_queue_flag(q, QF_STOPPED) && !blk_queue_flag(q, QF_DEAD)))
        mod_delayed_work_on(WORK_CPU_UNBOUND, kblockd_workqueue, &q->run_work, 0);
}

void blk_delay_queue(blkdev_queue* q, unsigned long msecs) {
    if (likely(!blk_queue_flag(q, QF_DEAD)))
        queue_delayed_work_on(WORK_CPU_UNBOUND, kblockd_workqueue, &q->run_work, msecs_to_jiffies(msecs));
}

// Does not wait for a running work item: blk_delay_work takes qlock, so waiting for it with the
// lock held would deadlock. The flag makes a late run do nothing.
void blk_stop_queue(blkdev_queue* q) {
    cancel_delayed_work(&q->run_work);
    queue_flag_set(QF_STOPPED, q);
}

// Runs the queue in the caller's context, so qlock must be held with interrupts off.
void blk_start_queue(blkdev_queue* q) {
    WARN_ON(!irqs_disabled());
    queue_flag_clear(QF_STOPPED, q);
    __blk_run_queue(q);
}

// Waits for handlers that are already running, so it must be called without qlock, which
// blk_delay_work needs to finish.
void blk_sync_queue(blkdev_queue* q) {
    del_timer_sync(&q->timeout_timer);
    if (q->mq_driver_ops) {
        unsigned i;
        blk_mq_hw_queue* hctx;
        queue_for_each_hw_ctx(q, hctx, i) {
            cancel_delayed_work_sync(&hctx->run_work);
            cancel_delayed_work_sync(&hctx->delay_work);
        }
        cancel_work_sync(&q->mq_requeue_work);
    } else {
        cancel_delayed_work_sync(&q->run_work);
    }
}

int kblockd_schedule_work(work_item* w) { return queue_work(kblockd_workqueue, w); }
int kblockd_schedule_delayed_work(delayed_work* w, unsigned long delay) {
    return queue_delayed_work_on(WORK_CPU_UNBOUND, kblockd_workqueue, w, delay);
}
int kblockd_schedule_delayed_work_on(int cpu, delayed_work* w, unsigned long delay) {
    return queue_delayed_work_on(cpu, kblockd_workqueue, w, delay);
}

int blk_lld_busy(blkdev_queue* q) { return q->busy_fn ? q->busy_fn(q) : 0; }

// Entered and left with qlock held, but drops it for each 10 ms sleep, so the state is read afresh
// every round. Without drain_all it waits for the scheduler's own requests and running handlers;
// with it, also for allocated, dispatched and flush requests.
void __blk_drain_queue(blkdev_queue* q, bool drain_all) {
    for (;;) {
        bool drain = false;
        if (q->scheduler) elv_drain_elevator(q);
        if (!list_empty(&q->dispatch_list) && q->run_fn) __blk_run_queue(q);
        drain |= q->sched_private_count || q->run_fn_active;
        if (drain_all) {
            drain |= !list_empty(&q->dispatch_list) || q->alloc_count[0] || q->alloc_count[1] ||
                     q->dispatched[0] || q->dispatched[1] || blk_flush_pending(q);
        }
        if (!drain) break;
        spin_unlock_irq(q->qlock);
        msleep(10);
        spin_lock_irq(q->qlock);
    }
    // Sleepers for requests see the dying queue and fail.
    if (q->run_fn) {
        wake_up_all(&q->root_pool.wait[0]);
        wake_up_all(&q->root_pool.wait[1]);
    }
}

// Calls nest through bypass_count. A new queue starts at 1, so a start makes 2 and the matching
// end leaves the flag set; only the drop to 0 clears it.
void blk_queue_bypass_start(blkdev_queue* q) {
    spin_lock_irq(q->qlock);
    q->bypass_count++;
    queue_flag_set(QF_BYPASS, q);
    if (blk_queue_flag(q, QF_INIT_DONE)) {
        __blk_drain_queue(q, false);
        spin_unlock_irq(q->qlock);
        // Waits out readers that may have seen the queue before the flag was set. This sleeps,
        // hence the unlock first.
        synchronize_rcu();
        return;
    }
    spin_unlock_irq(q->qlock);
}

void blk_queue_bypass_end(blkdev_queue* q) {
    spin_irq_guard g(q->qlock);
    if (!--q->bypass_count) queue_flag_clear(QF_BYPASS, q);
    WARN_ON_ONCE(q->bypass_count < 0);
}

void blk_set_queue_dying(blkdev_queue* q) {
    queue_flag_set_unlocked(QF_DYING, q);
    if (q->mq_driver_ops) {
        blk_mq_wake_waiters(q);
    } else if (q->root_pool.record_pool) {
        wake_up(&q->root_pool.wait[BLK_RW_SYNC]);
        wake_up(&q->root_pool.wait[BLK_RW_ASYNC]);
    }
}

void blk_cleanup_queue(blkdev_queue* q) {
    // Kept because qlock is switched below, and the unlock must hit the lock that was taken.
    spinlock* lock = q->qlock;
    {
        mutex_guard g(&q->sysfs_lock);
        blk_set_queue_dying(q);
        spin_lock_irq(lock);
        q->bypass_count++;
        queue_flag_set(QF_BYPASS, q);
        queue_flag_set(QF_NOMERGES, q);
        queue_flag_set(QF_NOXMERGES, q);
        queue_flag_set(QF_DYING, q);
        spin_unlock_irq(lock);
    }
    if (q->mq_driver_ops) {
        // Every request holds a usage reference: freezing waits for them.
        blk_mq_freeze_queue(q);
        spin_lock_irq(lock);
        queue_flag_set(QF_DEAD, q);
        spin_unlock_irq(lock);
    } else {
        spin_lock_irq(lock);
        __blk_drain_queue(q, true);
        // Dead comes only after draining, since __blk_run_queue_uncond refuses a dead queue and
        // the remaining requests could not be run.
        queue_flag_set(QF_DEAD, q);
        spin_unlock_irq(lock);
    }
    del_timer_sync(&q->backing_info.laptop_timer);
    blk_sync_queue(q);
    if (q->mq_driver_ops) blk_mq_free_queue(q);
    spin_lock_irq(lock);
    // The queue can outlive this call through other references, while the driver's lock may go
    // away with the driver.
    if (q->qlock != &q->own_lock) q->qlock = &q->own_lock;
    spin_unlock_irq(lock);
    blk_put_queue(q);
}

void blk_pm_runtime_init(blkdev_queue* q, device* dev) {
    {
        spin_irq_guard g(q->qlock);
        q->pm_device = dev;
        q->pm_status = RPM_Q_ACTIVE;
    }
    // A negative delay prevents autosuspend until a different value is set.
    pm_runtime_set_autosuspend_delay(dev, -1);
    pm_runtime_use_autosuspend(dev);
}

// Requests still pending veto the suspend with -EBUSY; marking the device busy restarts its idle
// time.
int blk_pre_runtime_suspend(blkdev_queue* q) {
    spin_irq_guard g(q->qlock);
    if (q->pm_pending) {
        pm_runtime_mark_last_busy(q->pm_device);
        return -EBUSY;
    }
    q->pm_status = RPM_Q_SUSPENDING;
    return 0;
}

// A failed suspend puts the queue back to active, as the device never went down.
void blk_post_runtime_suspend(blkdev_queue* q, int err) {
    spin_irq_guard g(q->qlock);
    if (!err) {
        q->pm_status = RPM_Q_SUSPENDED;
    } else {
        q->pm_status = RPM_Q_ACTIVE;
        pm_runtime_mark_last_busy(q->pm_device);
    }
}

void blk_pre_runtime_resume(blkdev_queue* q) {
    spin_irq_guard g(q->qlock);
    q->pm_status = RPM_Q_RESUMING;
}

void blk_post_runtime_resume(blkdev_queue* q, int err) {
    spin_irq_guard g(q->qlock);
    if (!err) {
        // Active is set before the run, so that the handler does not find the queue still
        // resuming.
        q->pm_status = RPM_Q_ACTIVE;
        __blk_run_queue(q);
        pm_runtime_mark_last_busy(q->pm_device);
        pm_request_autosuspend(q->pm_device);
    } else {
        q->pm_status = RPM_Q_SUSPENDED;
    }
}

// Queues cannot work without these, so failure stops the boot; SLAB_PANIC does that for the
// caches, which is why their results go unchecked.
void blk_dev_init() {
    kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!kblockd_workqueue) panic("Failed to create kblockd\n");
    request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC, nullptr);
    blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(blkdev_queue), 0, SLAB_PANIC, nullptr);
}
