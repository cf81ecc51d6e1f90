// Fences: signalling, callbacks, software signalling and the default wait.
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fence.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/timekeeping.h>

namespace {

constinit unsigned fence_context_counter;

// Caller holds the fence's lock.
void run_callbacks(fence* f) {
    while (!list_empty(&f->cb_list)) {
        fence_cb* cb = list_first_entry(&f->cb_list, fence_cb, node);
        list_del_init(&cb->node);
        cb->func(f, cb);
    }
}

void stamp(fence* f) {
    if (!f->timestamp) {
        f->timestamp = ktime_get();
        smp_mb();  // the time before the signalled bit
    }
}

struct default_wait_cb {
    fence_cb base;
    task_struct* task;
};

void fence_default_wait_cb(fence*, fence_cb* cb) {
    wake_up_state(container_of(cb, default_wait_cb, base)->task, TASK_NORMAL);
}

void fence_free_rcu(rcu_callback* rcu) { kfree(container_of(rcu, fence, rcu)); }

}  // namespace

void fence_init(fence* f, const fence_ops* ops, spinlock* lock, unsigned context, unsigned seqno) {
    BUG_ON(!lock || !ops || !ops->wait || !ops->enable_signaling || !ops->get_driver_name ||
           !ops->get_timeline_name);
    kref_init(&f->refcount);
    f->ops = ops;
    INIT_LIST_HEAD(&f->cb_list);
    f->lock = lock;
    f->context = context;
    f->seqno = seqno;
    f->flags = 0;
    f->timestamp = 0;
    f->status = 0;
}
EXPORT_SYMBOL(fence_init);

unsigned fence_context_alloc(unsigned num) {
    BUG_ON(!num);
    return __atomic_fetch_add(&fence_context_counter, num, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL(fence_context_alloc);

int fence_signal_locked(fence* f) {
    if (WARN(!f, "drivers/dma-buf/fence: signalling a null fence\n")) return -EINVAL;
    stamp(f);
    int ret = 0;
    if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) ret = -EINVAL;
    run_callbacks(f);
    return ret;
}
EXPORT_SYMBOL(fence_signal_locked);

int fence_signal(fence* f) {
    if (!f) return -EINVAL;
    stamp(f);
    if (test_and_set_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) return -EINVAL;
    if (test_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &f->flags)) {
        unsigned long flags;
        spin_lock_irqsave(f->lock, flags);
        run_callbacks(f);
        spin_unlock_irqrestore(f->lock, flags);
    }
    return 0;
}
EXPORT_SYMBOL(fence_signal);

void fence_enable_sw_signaling(fence* f) {
    if (!test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &f->flags) && !test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) {
        unsigned long flags;
        spin_lock_irqsave(f->lock, flags);
        if (!f->ops->enable_signaling(f)) ignore_result(fence_signal_locked(f));
        spin_unlock_irqrestore(f->lock, flags);
    }
}
EXPORT_SYMBOL(fence_enable_sw_signaling);

int fence_add_callback(fence* f, fence_cb* cb, fence_func_t func) {
    if (WARN_ON(!f || !func)) return -EINVAL;
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) {
        INIT_LIST_HEAD(&cb->node);
        return -ENOENT;
    }
    unsigned long flags;
    spin_lock_irqsave(f->lock, flags);
    int ret = 0;
    bool was_set = test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &f->flags);
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) {
        ret = -ENOENT;
    } else if (!was_set && !f->ops->enable_signaling(f)) {
        ignore_result(fence_signal_locked(f));
        ret = -ENOENT;
    }
    if (!ret) {
        cb->func = func;
        list_add_tail(&cb->node, &f->cb_list);
    } else {
        INIT_LIST_HEAD(&cb->node);
    }
    spin_unlock_irqrestore(f->lock, flags);
    return ret;
}
EXPORT_SYMBOL(fence_add_callback);

bool fence_remove_callback(fence* f, fence_cb* cb) {
    unsigned long flags;
    spin_lock_irqsave(f->lock, flags);
    bool queued = !list_empty(&cb->node);
    if (queued) list_del_init(&cb->node);
    spin_unlock_irqrestore(f->lock, flags);
    return queued;
}
EXPORT_SYMBOL(fence_remove_callback);

long fence_wait_timeout(fence* f, bool intr, long timeout) {
    if (WARN_ON(timeout < 0)) return -EINVAL;
    if (timeout == 0) return fence_is_signaled(f);
    return f->ops->wait(f, intr, timeout);
}
EXPORT_SYMBOL(fence_wait_timeout);

long fence_default_wait(fence* f, bool intr, long timeout) {
    if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) return timeout;
    unsigned long flags;
    spin_lock_irqsave(f->lock, flags);
    long ret = timeout;
    if (intr && signal_pending(current)) {
        ret = -ERESTARTSYS;
        goto out;
    }
    {
        bool was_set = test_and_set_bit(FENCE_FLAG_ENABLE_SIGNAL_BIT, &f->flags);
        if (test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags)) goto out;
        if (!was_set && !f->ops->enable_signaling(f)) {
            ignore_result(fence_signal_locked(f));
            goto out;
        }
    }
    {
        default_wait_cb cb;
        cb.base.func = fence_default_wait_cb;
        cb.task = current;
        list_add(&cb.base.node, &f->cb_list);
        while (!test_bit(FENCE_FLAG_SIGNALED_BIT, &f->flags) && ret > 0) {
            set_current_state(intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
            spin_unlock_irqrestore(f->lock, flags);
            ret = schedule_timeout(ret);
            spin_lock_irqsave(f->lock, flags);
            if (ret > 0 && intr && signal_pending(current)) ret = -ERESTARTSYS;
        }
        if (!list_empty(&cb.base.node)) list_del(&cb.base.node);
        __set_current_state(TASK_RUNNING);
    }
out:
    spin_unlock_irqrestore(f->lock, flags);
    return ret;
}
EXPORT_SYMBOL(fence_default_wait);

void fence_release(kref* kref) {
    fence* f = container_of(kref, fence, refcount);
    BUG_ON(!list_empty(&f->cb_list));
    if (f->ops->release)
        f->ops->release(f);
    else
        fence_free(f);
}
EXPORT_SYMBOL(fence_release);

void fence_free(fence* f) { call_rcu(&f->rcu, fence_free_rcu); }
EXPORT_SYMBOL(fence_free);
