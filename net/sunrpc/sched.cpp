// RPC tasks and their scheduler: wait queues with priority levels and
// per-owner batches, one time-out timer per queue, the execute loop, task
// release, and the pools for tasks and call buffers.
#include <asm/barrier.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/freezer.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/mempool.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/timekeeping.h>
#include <ulvek/wait.h>

workqueue* rpciod_workqueue;

namespace {

constexpr unsigned RPC_BUFFER_MAXSIZE = 2048;
constexpr int RPC_BUFFER_POOLSIZE = 8;
constexpr int RPC_TASK_POOLSIZE = 8;

kmem_cache* rpc_task_slabp;
kmem_cache* rpc_buffer_slabp;
mempool* rpc_task_mempool;
mempool* rpc_buffer_mempool;
rpc_wait_queue delay_queue;

void rpc_async_schedule(work_item* work);
void rpc_async_release(work_item* work);

// Timed sleepers: the queue timer is set to the earliest expiry.
void set_queue_timer(rpc_wait_queue* q, unsigned long expires) {
    q->timer_expires = expires;
    mod_timer(&q->queue_timer, expires);
}

void add_timer_task(rpc_wait_queue* q, rpc_task* task) {
    if (!task->sleep_timeout) return;
    task->q.expires = jiffies + task->sleep_timeout;
    if (list_empty(&q->timed_tasks) || time_before(task->q.expires, q->timer_expires))
        set_queue_timer(q, task->q.expires);
    list_add(&task->q.timer_link, &q->timed_tasks);
}

void delete_timer_task(rpc_wait_queue* q, rpc_task* task) {
    if (!task->sleep_timeout) return;
    task->sleep_timeout = 0;
    list_del(&task->q.timer_link);
    if (list_empty(&q->timed_tasks)) del_timer(&q->queue_timer);
}

rpc_task* level_first(rpc_wait_queue* q, unsigned level) {
    return list_empty(&q->levels[level]) ? nullptr
                                          : list_first_entry(&q->levels[level], rpc_task, q.queue_link);
}

// Moves the current owner's task at the head of the level being served to
// the end, so another owner gets the next turn.
void rpc_rotate_queue_owner(rpc_wait_queue* q) {
    list_link* head = &q->levels[q->cur_priority];
    rpc_task* first = level_first(q, q->cur_priority);
    if (first && first->owner == q->owner) list_move_tail(&first->q.queue_link, head);
}

void set_waitqueue_priority(rpc_wait_queue* q, unsigned level) {
    if (q->cur_priority != level) {
        rpc_rotate_queue_owner(q);
        q->cur_priority = static_cast<u8>(level);
    }
}

void set_waitqueue_owner(rpc_wait_queue* q, s32 owner) {
    q->owner = owner;
    q->batch_left = RPC_BATCH_COUNT;
}

void reset_waitqueue_priority(rpc_wait_queue* q) {
    set_waitqueue_priority(q, q->max_priority);
    set_waitqueue_owner(q, 0);
}

void enqueue_priority(rpc_wait_queue* q, rpc_task* task, unsigned level) {
    INIT_LIST_HEAD(&task->q.owner_group);
    if (level > q->max_priority) level = q->max_priority;
    if (level > q->cur_priority) set_waitqueue_priority(q, level);
    rpc_task* t;
    list_for_each_entry(t, &q->levels[level], q.queue_link) {
        if (t->owner == task->owner) {
            list_add_tail(&task->q.queue_link, &t->q.owner_group);
            return;
        }
    }
    list_add_tail(&task->q.queue_link, &q->levels[level]);
}

void __rpc_sleep_on_priority(rpc_wait_queue* q, rpc_task* task, rpc_action action, unsigned level) {
    if (WARN_ON_ONCE(rpc_is_queued(task))) return;
    if (q->max_priority)
        enqueue_priority(q, task, level);
    else if (rpc_is_swapper(task))
        list_add(&task->q.queue_link, &q->levels[0]);
    else
        list_add_tail(&task->q.queue_link, &q->levels[0]);
    task->wait_queue = q;
    q->queue_len++;
    smp_wmb();
    set_bit(RS_QUEUED, &task->run_state);
    WARN_ON_ONCE(task->wake_action != nullptr);
    task->wake_action = action;
    add_timer_task(q, task);
}

void rpc_make_runnable(rpc_task* task) {
    const bool was_running = test_and_set_bit(RS_RUNNING, &task->run_state);
    clear_bit(RS_QUEUED, &task->run_state);
    if (was_running) return;
    if (rpc_is_async(task)) {
        INIT_WORK(&task->run_work, rpc_async_schedule);
        queue_work(rpciod_workqueue, &task->run_work);
    } else {
        smp_mb__after_atomic();
        wake_up_bit(&task->run_state, RS_QUEUED);
    }
}

// Takes a task off its queue and makes it runnable (queue lock held).
void __rpc_do_wake_up_task(rpc_wait_queue* q, rpc_task* task) {
    if (!rpc_is_activated(task)) {
        pr_err("RPC: Inactive task (%p) being woken up!\n", task);
        return;
    }
    delete_timer_task(q, task);
    if (q->max_priority && !list_empty(&task->q.owner_group)) {
        rpc_task* next = list_first_entry(&task->q.owner_group, rpc_task, q.queue_link);
        list_move(&next->q.queue_link, &task->q.queue_link);
        list_splice_init(&task->q.owner_group, &next->q.owner_group);
    }
    list_del(&task->q.queue_link);
    q->queue_len--;
    rpc_make_runnable(task);
}

void wake_up_queued_locked(rpc_wait_queue* q, rpc_task* task) {
    if (rpc_is_queued(task)) {
        smp_rmb();
        if (task->wait_queue == q) __rpc_do_wake_up_task(q, task);
    }
}

rpc_task* priority_next(rpc_wait_queue* q) {
    rpc_task* task = level_first(q, q->cur_priority);
    if (task) {
        if (q->owner == task->owner) {
            if (--q->batch_left) return task;
            // The batch is used up: the owner's tasks go behind the others
            // and whoever is first now starts a batch.
            list_move_tail(&task->q.queue_link, &q->levels[q->cur_priority]);
            task = level_first(q, q->cur_priority);
        }
        set_waitqueue_owner(q, task->owner);
        return task;
    }
    // Levels below the current one, wrapping from 0 to the top.
    unsigned level = q->cur_priority;
    for (unsigned i = 0; i < q->max_priority; i++) {
        level = level ? level - 1 : q->max_priority;
        task = level_first(q, level);
        if (task) {
            set_waitqueue_priority(q, level);
            set_waitqueue_owner(q, task->owner);
            return task;
        }
    }
    reset_waitqueue_priority(q);
    return nullptr;
}

rpc_task* next_in_order(rpc_wait_queue* q) {
    if (q->max_priority) return priority_next(q);
    return level_first(q, 0);
}

void __rpc_queue_timer_fn(unsigned long data) {
    auto* q = reinterpret_cast<rpc_wait_queue*>(data);
    spin_bh_guard g(&q->lock);
    unsigned long now = jiffies;
    unsigned long earliest = 0;
    bool any = false;
    rpc_task *task, *n;
    list_for_each_entry_safe(task, n, &q->timed_tasks, q.timer_link) {
        if (time_after_eq(now, task->q.expires)) {
            task->status = -ETIMEDOUT;
            __rpc_do_wake_up_task(q, task);
            continue;
        }
        if (!any || time_before(task->q.expires, earliest)) earliest = task->q.expires;
        any = true;
    }
    if (any) set_queue_timer(q, earliest);
}

void __rpc_init_priority_wait_queue(rpc_wait_queue* q, unsigned levels) {
    spin_lock_init(&q->lock);
    for (auto& l : q->levels) INIT_LIST_HEAD(&l);
    q->max_priority = static_cast<u8>(levels - 1);
    q->cur_priority = q->max_priority;
    set_waitqueue_owner(q, 0);
    q->queue_len = 0;
    setup_timer(&q->queue_timer, __rpc_queue_timer_fn, reinterpret_cast<unsigned long>(q));
    INIT_LIST_HEAD(&q->timed_tasks);
}

void __rpc_atrun(rpc_task* task) {
    if (task->status == -ETIMEDOUT) task->status = 0;
}

int rpc_wait_bit_killable(bit_wait_key*) {
    if (fatal_signal_pending(current)) return -ERESTARTSYS;
    freezable_schedule();
    return 0;
}

void free_task(rpc_task* task) {
    const bool pooled = task->flags & TF_POOLED;
    rpc_release_calldata(task->call_ops, task->call_data);
    if (pooled) mempool_free(task, rpc_task_mempool);
}

void rpc_async_release(work_item* work) {
    free_task(container_of(work, rpc_task, run_work));
}

void release_resources(rpc_task* task) {
    xprt_release(task);
    if (task->msg.credential) {
        put_rpccred(task->msg.credential);
        task->msg.credential = nullptr;
    }
    rpc_task_release_client(task);
}

void final_put(rpc_task* task, workqueue* q) {
    if (q) {
        INIT_WORK(&task->run_work, rpc_async_release);
        queue_work(q, &task->run_work);
    } else {
        free_task(task);
    }
}

void do_put_task(rpc_task* task, workqueue* q) {
    if (atomic_dec_and_test(&task->ref_count)) {
        release_resources(task);
        final_put(task, q);
    }
}

// After the last action: other holders of a reference learn that the task
// is done through RS_ACTIVE.
void release_task(rpc_task* task) {
    WARN_ON_ONCE(rpc_is_queued(task));
    release_resources(task);
    if (atomic_read(&task->ref_count) > (rpc_is_async(task) ? 1 : 2)) {
        // Someone else holds the task: tell waiters it is done before our
        // reference goes, so their drop cannot be the last one under us.
        clear_bit(RS_ACTIVE, &task->run_state);
        smp_mb__after_atomic();
        wake_up_bit(&task->run_state, RS_ACTIVE);
    }
    if (atomic_dec_and_test(&task->ref_count)) final_put(task, task->release_wq);
}

void __rpc_execute(rpc_task* task) {
    const bool async = rpc_is_async(task);
    if (WARN_ON_ONCE(rpc_is_queued(task))) return;
    for (;;) {
        rpc_action action = task->wake_action;
        if (action) {
            task->wake_action = nullptr;
        } else {
            action = task->next_action;
            if (!action) break;
        }
        action(task);
        if (!rpc_is_queued(task)) continue;
        rpc_wait_queue* q = task->wait_queue;
        spin_lock_bh(&q->lock);
        if (!rpc_is_queued(task)) {
            spin_unlock_bh(&q->lock);
            continue;
        }
        clear_bit(RS_RUNNING, &task->run_state);
        spin_unlock_bh(&q->lock);
        if (async) return;
        // Woken by rpc_make_runnable, or by a fatal signal.
        int status = out_of_line_wait_on_bit(&task->run_state, RS_QUEUED, rpc_wait_bit_killable,
                                             TASK_KILLABLE);
        if (status < 0) {
            task->flags |= TF_KILLED;
            rpc_exit(task, -ERESTARTSYS);
        }
    }
    release_task(task);
}

void rpc_async_schedule(work_item* work) {
    __rpc_execute(container_of(work, rpc_task, run_work));
}

}  // namespace

extern "C" {

void rpc_init_priority_wait_queue(rpc_wait_queue* q, const char*) { __rpc_init_priority_wait_queue(q, RPC_NR_PRIORITY); }
EXPORT_SYMBOL(rpc_init_priority_wait_queue);

void rpc_init_wait_queue(rpc_wait_queue* q, const char*) { __rpc_init_priority_wait_queue(q, 1); }
EXPORT_SYMBOL(rpc_init_wait_queue);

void rpc_destroy_wait_queue(rpc_wait_queue* q) { del_timer_sync(&q->queue_timer); }
EXPORT_SYMBOL(rpc_destroy_wait_queue);

void rpc_sleep_on_priority(rpc_wait_queue* q, rpc_task* task, rpc_action action, int priority) {
    if (!rpc_is_activated(task)) {
        WARN_ON_ONCE(1);
        task->status = -EIO;
        rpc_put_task_async(task);
        return;
    }
    spin_bh_guard g(&q->lock);
    __rpc_sleep_on_priority(q, task, action, static_cast<unsigned>(priority + 1));
}
EXPORT_SYMBOL(rpc_sleep_on_priority);

void rpc_sleep_on(rpc_wait_queue* q, rpc_task* task, rpc_action action) {
    rpc_sleep_on_priority(q, task, action, static_cast<int>(task->priority) - 1);
}
EXPORT_SYMBOL(rpc_sleep_on);

void rpc_wake_up_queued_task(rpc_wait_queue* q, rpc_task* task) {
    spin_bh_guard g(&q->lock);
    wake_up_queued_locked(q, task);
}
EXPORT_SYMBOL(rpc_wake_up_queued_task);

rpc_task* rpc_wake_up_first(rpc_wait_queue* q, bool (*filter)(rpc_task*, void*), void* data) {
    spin_bh_guard g(&q->lock);
    rpc_task* task = next_in_order(q);
    if (task) {
        if (filter(task, data))
            __rpc_do_wake_up_task(q, task);
        else
            task = nullptr;
    }
    return task;
}
EXPORT_SYMBOL(rpc_wake_up_first);

rpc_task* rpc_wake_up_next(rpc_wait_queue* q) {
    return rpc_wake_up_first(q, [](rpc_task*, void*) { return true; }, nullptr);
}
EXPORT_SYMBOL(rpc_wake_up_next);

void rpc_wake_up_status(rpc_wait_queue* q, int status) {
    spin_bh_guard g(&q->lock);
    for (int level = q->max_priority; level >= 0; level--) {
        while (!list_empty(&q->levels[level])) {
            rpc_task* task = level_first(q, level);
            task->status = status;
            __rpc_do_wake_up_task(q, task);
        }
    }
}
EXPORT_SYMBOL(rpc_wake_up_status);

void rpc_wake_up(rpc_wait_queue* q) {
    spin_bh_guard g(&q->lock);
    for (int level = q->max_priority; level >= 0; level--)
        while (!list_empty(&q->levels[level])) __rpc_do_wake_up_task(q, level_first(q, level));
}
EXPORT_SYMBOL(rpc_wake_up);

void rpc_delay(rpc_task* task, unsigned long delay) {
    task->sleep_timeout = delay;
    rpc_sleep_on(&delay_queue, task, __rpc_atrun);
}
EXPORT_SYMBOL(rpc_delay);

void rpc_prepare_task(rpc_task* task) { task->call_ops->prepare(task, task->call_data); }

void rpc_exit_task(rpc_task* task) {
    task->next_action = nullptr;
    if (task->call_ops->call_done) {
        task->call_ops->call_done(task, task->call_data);
        if (task->next_action) {
            // The callback restarted the call.
            WARN_ON_ONCE(task->flags & TF_KILLED);
            xprt_release(task);
            task->major_timeouts = 0;
            task->flags &= ~(TF_MAJOR_SEEN | TF_KILLED | TF_SENT);
            task->garbage_retries = task->cred_retries = task->rebind_retries = 2;
            task->start_time = ktime_get();
        }
    }
}
EXPORT_SYMBOL(rpc_exit_task);

void rpc_exit(rpc_task* task, int status) {
    task->status = status;
    task->next_action = rpc_exit_task;
    if (rpc_is_queued(task)) rpc_wake_up_queued_task(task->wait_queue, task);
}
EXPORT_SYMBOL(rpc_exit);

void rpc_release_calldata(const rpc_call_ops* ops, void* data) {
    if (ops && ops->release) ops->release(data);
}

void rpc_execute(rpc_task* task) {
    const bool async = rpc_is_async(task);
    set_bit(RS_ACTIVE, &task->run_state);
    rpc_make_runnable(task);
    if (!async) __rpc_execute(task);
}
EXPORT_SYMBOL(rpc_execute);

rpc_task* rpc_new_task(const rpc_task_params* p) {
    rpc_task* task = p->task;
    u16 extra = 0;
    if (!task) {
        task = static_cast<rpc_task*>(mempool_alloc(rpc_task_mempool, GFP_NOIO));
        if (!task) {
            rpc_release_calldata(p->call_ops, p->call_data);
            return static_cast<rpc_task*>(ERR_PTR(-ENOMEM));
        }
        extra = TF_POOLED;
    }
    memset(task, 0, sizeof(*task));
    atomic_set(&task->ref_count, 1);
    INIT_LIST_HEAD(&task->client_link);
    task->flags = p->flags | extra;
    task->call_ops = p->call_ops;
    task->call_data = p->call_data;
    task->release_wq = p->release_wq;
    task->priority = static_cast<u8>(p->priority + 1);
    task->owner = current->tgid;
    task->garbage_retries = task->cred_retries = task->rebind_retries = 2;
    task->start_time = ktime_get();
    if (task->call_ops && task->call_ops->prepare) task->next_action = rpc_prepare_task;
    return task;
}
EXPORT_SYMBOL(rpc_new_task);

void rpc_put_task(rpc_task* task) { do_put_task(task, nullptr); }
EXPORT_SYMBOL(rpc_put_task);

void rpc_put_task_async(rpc_task* task) { do_put_task(task, task->release_wq); }
EXPORT_SYMBOL(rpc_put_task_async);

// A caller's own sleep action replaces the killable one.
int __rpc_wait_for_completion_task(rpc_task* task, wait_bit_action_f action) {
    return out_of_line_wait_on_bit(&task->run_state, RS_ACTIVE, action ? action : rpc_wait_bit_killable,
                                   TASK_KILLABLE);
}
EXPORT_SYMBOL(__rpc_wait_for_completion_task);

void* rpc_malloc(rpc_task* task, size_t size) {
    const size_t total = size + sizeof(u32);
    const gfp_t gfp = rpc_is_swapper(task) ? GFP_ATOMIC : (GFP_NOIO | __GFP_NOWARN);
    u32* buf = static_cast<u32*>(total <= RPC_BUFFER_MAXSIZE ? mempool_alloc(rpc_buffer_mempool, gfp)
                                                             : kmalloc(total, gfp));
    if (!buf) return nullptr;
    buf[0] = static_cast<u32>(total);
    return buf + 1;
}
EXPORT_SYMBOL(rpc_malloc);

void rpc_free(void* buffer) {
    if (!buffer) return;
    u32* buf = static_cast<u32*>(buffer) - 1;
    if (buf[0] <= RPC_BUFFER_MAXSIZE)
        mempool_free(buf, rpc_buffer_mempool);
    else
        kfree(buf);
}
EXPORT_SYMBOL(rpc_free);

int rpciod_up() { return 0; }
EXPORT_SYMBOL(rpciod_up);
void rpciod_down() {}
EXPORT_SYMBOL(rpciod_down);

void rpc_destroy_mempool() {
    if (rpciod_workqueue) destroy_workqueue(rpciod_workqueue);
    rpciod_workqueue = nullptr;
    if (rpc_buffer_mempool) mempool_destroy(rpc_buffer_mempool);
    if (rpc_task_mempool) mempool_destroy(rpc_task_mempool);
    if (rpc_task_slabp) kmem_cache_destroy(rpc_task_slabp);
    if (rpc_buffer_slabp) kmem_cache_destroy(rpc_buffer_slabp);
    rpc_buffer_mempool = rpc_task_mempool = nullptr;
    rpc_task_slabp = rpc_buffer_slabp = nullptr;
    rpc_destroy_wait_queue(&delay_queue);
}

int rpc_init_mempool() {
    rpc_init_wait_queue(&delay_queue, "delayq");
    rpciod_workqueue = alloc_workqueue("rpciod", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
    if (!rpciod_workqueue) goto fail;
    rpc_task_slabp = kmem_cache_create("rpc_tasks", sizeof(rpc_task), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!rpc_task_slabp) goto fail;
    rpc_buffer_slabp = kmem_cache_create("rpc_buffers", RPC_BUFFER_MAXSIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!rpc_buffer_slabp) goto fail;
    rpc_task_mempool = mempool_create(RPC_TASK_POOLSIZE, mempool_alloc_slab, mempool_free_slab, rpc_task_slabp);
    if (!rpc_task_mempool) goto fail;
    rpc_buffer_mempool =
        mempool_create(RPC_BUFFER_POOLSIZE, mempool_alloc_slab, mempool_free_slab, rpc_buffer_slabp);
    if (!rpc_buffer_mempool) goto fail;
    return 0;
fail:
    rpc_destroy_mempool();
    return -ENOMEM;
}

}  // extern "C"
