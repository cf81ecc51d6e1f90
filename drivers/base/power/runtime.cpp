// Runtime power management: a four-state machine per device driven by idle,
// suspend and resume requests, carried out at once or on the workqueue,
// with autosuspend delays, parent/child counting and time accounting.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/jiffies.h>
#include <ulvek/pm_qos.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>
#include <asm/processor.h>

#include <ulvek/suspend.h>

#include "power.h"

namespace {

// Requests made before the "pm" queue exists wait in the shared one.
workqueue* pm_queue() { return ::pm_wq ? ::pm_wq : system_wq; }

int rpm_resume(device* dev, int rpmflags);
int rpm_suspend(device* dev, int rpmflags);

void __update_runtime_status(device* dev, int status) {
    // Must come before the new status is stored, since the time elapsed so far is charged to the
    // old one.
    update_pm_runtime_accounting(dev);
    dev->power.runtime_status = status;
}

// A timer_expires of 0 means that no timer is set. del_timer() does not wait for a handler already
// running, but that handler takes the lock, finds 0 and does nothing.
void pm_runtime_deactivate_timer(device* dev) {
    if (dev->power.timer_expires > 0) {
        del_timer(&dev->power.suspend_timer);
        dev->power.timer_expires = 0;
    }
}

void pm_runtime_cancel_pending(device* dev) {
    pm_runtime_deactivate_timer(dev);
    // request_pending stays set if the work item is still queued. pm_runtime_work() then runs,
    // finds RPM_REQ_NONE and just clears the flag.
    dev->power.request = RPM_REQ_NONE;
}

// The lock is dropped across callbacks; irq-safe devices keep interrupts off.
void power_lock(device* dev) {
    if (dev->power.irq_safe)
        spin_lock(&dev->power.lock);
    else
        spin_lock_irq(&dev->power.lock);
}
void power_unlock(device* dev) {
    if (dev->power.irq_safe)
        spin_unlock(&dev->power.lock);
    else
        spin_unlock_irq(&dev->power.lock);
}

// Caller holds the lock. Negative means that suspending is refused, 1 that the device is already
// suspended, and 0 that it may go ahead. The order matters to callers: a disabled device that is
// also in use reports -EACCES, not -EAGAIN.
int rpm_check_suspend_allowed(device* dev) {
    if (dev->power.runtime_error) return -EINVAL;
    if (dev->power.disable_depth > 0) return -EACCES;
    if (atomic_read(&dev->power.usage_count) > 0) return -EAGAIN;
    if (!dev->power.ignore_children && atomic_read(&dev->power.child_count)) return -EBUSY;
    // A resume that is already asked for wins over a new suspend, whether it waits for a running
    // suspend to end or sits in the work item.
    if ((dev->power.deferred_resume && dev->power.runtime_status == RPM_SUSPENDING) ||
        (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME))
        return -EAGAIN;
    if (__dev_pm_qos_read_value(dev) < 0) return -EPERM;
    if (dev->power.runtime_status == RPM_SUSPENDED) return 1;
    return 0;
}

using rpm_cb = int (*)(device*);

// The first provider present decides; the driver fills a null slot.
rpm_cb __rpm_get_callback(device* dev, rpm_cb dev_pm_ops::*slot) {
    const dev_pm_ops* ops = pm_provider_ops(dev);
    rpm_cb cb = ops ? ops->*slot : nullptr;
    // The fallback is decided for each callback separately. If a bus supplies runtime_suspend but
    // not runtime_resume, the driver is asked for the resume callback alone.
    if (!cb && dev->driver && dev->driver->pm) cb = dev->driver->pm->*slot;
    return cb;
}
#define RPM_CALLBACK(dev, name) __rpm_get_callback((dev), &dev_pm_ops::name)

// Other threads can take the lock while the callback runs. Callers therefore mark the device
// first, with a transitional status or idle_notification, and must not rely on other state read
// before the call.
int __rpm_callback(rpm_cb cb, device* dev) {
    power_unlock(dev);
    int retval = cb(dev);
    power_lock(dev);
    return retval;
}

void wake_all(device* dev) { wake_up_all(&dev->power.wait_queue); }

int rpm_callback(rpm_cb cb, device* dev) {
    if (!cb) return -ENOSYS;
    // A device on the way to a block device must not have its callback
    // wait for I/O through that very device.
    const unsigned noio = current->flags & PF_MEMALLOC_NOIO;
    if (dev->power.memalloc_noio) current->flags |= PF_MEMALLOC_NOIO;
    int retval = __rpm_callback(cb, dev);
    // Restores this one bit to what it was, so a caller that had already set it keeps it, and
    // other flags changed during the callback survive.
    current->flags = (current->flags & ~PF_MEMALLOC_NOIO) | noio;
    // A failure sticks: later suspends and resumes get -EINVAL until the error is cleared.
    // rpm_suspend() clears it for -EAGAIN and -EBUSY, and __pm_runtime_set_status() clears it too.
    dev->power.runtime_error = retval;
    // -EACCES is how the callers report disabled runtime PM, so a callback's own -EACCES is passed
    // on as -EIO.
    return retval != -EACCES ? retval : -EIO;
}

void queue_request(device* dev, int request) {
    // A device has one work item and one request field. A newer request overwrites the older, and
    // the work is queued again only if none is pending.
    dev->power.request = request;
    if (!dev->power.request_pending) {
        dev->power.request_pending = 1;
        queue_work(pm_queue(), &dev->power.work);
    }
}

// Sleeps until cond is false, dropping the lock meanwhile; irq-safe devices spin.
template <typename C>
void wait_while(device* dev, C cond) {
    if (dev->power.irq_safe) {
        while (cond()) {
            spin_unlock(&dev->power.lock);
            cpu_relax();
            spin_lock(&dev->power.lock);
        }
        return;
    }
    DEFINE_WAIT(wait);
    for (;;) {
        // Joining the queue before testing the condition ensures that a wake-up between the test
        // and schedule() is not lost.
        prepare_to_wait(&dev->power.wait_queue, &wait, TASK_UNINTERRUPTIBLE);
        if (!cond()) break;
        spin_unlock_irq(&dev->power.lock);
        schedule();
        spin_lock_irq(&dev->power.lock);
    }
    finish_wait(&dev->power.wait_queue, &wait);
}

// Caller holds the lock. Asks the idle callback whether the device may stop, and goes on to
// rpm_suspend() if the answer is 0. With RPM_ASYNC, a device that has callbacks just gets the
// request queued.
int rpm_idle(device* dev, int rpmflags) {
    int retval = rpm_check_suspend_allowed(dev);
    if (retval < 0) return retval;
    if (dev->power.runtime_status != RPM_ACTIVE) return -EAGAIN;
    // Relies on the order of the request values: those above RPM_REQ_IDLE are suspends and
    // resumes, which an idle check must not displace.
    if (dev->power.request_pending && dev->power.request > RPM_REQ_IDLE) return -EAGAIN;
    if (dev->power.idle_notification) return -EINPROGRESS;
    dev->power.request = RPM_REQ_NONE;
    if (!dev->power.no_callbacks) {
        if (rpmflags & RPM_ASYNC) {
            queue_request(dev, RPM_REQ_IDLE);
            return 0;
        }
        dev->power.idle_notification = 1;
        rpm_cb cb = RPM_CALLBACK(dev, runtime_idle);
        // retval is 0 here, because the status is RPM_ACTIVE. A missing callback therefore leads
        // to the suspend, and a nonzero result from the callback prevents it.
        if (cb) retval = __rpm_callback(cb, dev);
        dev->power.idle_notification = 0;
        // __pm_runtime_barrier() may be waiting for idle_notification to clear.
        wake_all(dev);
        if (retval) return retval;
    }
    // RPM_AUTO makes the suspend respect the autosuspend delay if the device uses one.
    return rpm_suspend(dev, rpmflags | RPM_AUTO);
}

// Caller holds the lock, which may be dropped and retaken on the way. A result of 0 does not prove
// that the device is suspended: it is also returned when a timer was set or the request was
// queued.
int rpm_suspend(device* dev, int rpmflags) {
    int retval;
repeat:
    retval = rpm_check_suspend_allowed(dev);
    if (retval < 0) return retval;
    if (retval) return retval;
    if (dev->power.runtime_status == RPM_RESUMING && !(rpmflags & RPM_ASYNC)) return -EAGAIN;

    if ((rpmflags & RPM_AUTO) && dev->power.runtime_status != RPM_SUSPENDING) {
        unsigned long expires = pm_runtime_autosuspend_expiration(dev);
        if (expires != 0) {
            dev->power.request = RPM_REQ_NONE;
            // An earlier timer is left as it is. If it is set for 1050 and the new expiry is 1080,
            // it fires at 1050, comes back here through the work item and is set to 1080. Frequent
            // activity thus doesn't cost a timer change each time.
            if (!(dev->power.timer_expires && time_before_eq(dev->power.timer_expires, expires))) {
                dev->power.timer_expires = expires;
                mod_timer(&dev->power.suspend_timer, expires);
            }
            dev->power.timer_autosuspends = 1;
            return 0;
        }
    }
    // This suspend takes the place of a waiting timer or request, which would otherwise act on the
    // device again later.
    pm_runtime_cancel_pending(dev);

    if (dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) return -EINPROGRESS;
        wait_while(dev, [dev] { return dev->power.runtime_status == RPM_SUSPENDING; });
        // The lock was dropped while waiting, so the other suspend may have failed or the device
        // been resumed. All checks start again.
        goto repeat;
    }

    if (!dev->power.no_callbacks) {
        if (rpmflags & RPM_ASYNC) {
            queue_request(dev, (rpmflags & RPM_AUTO) ? RPM_REQ_AUTOSUSPEND : RPM_REQ_SUSPEND);
            return 0;
        }
        // From here until the callback returns, others see RPM_SUSPENDING and wait, give up or
        // leave a deferred resume.
        __update_runtime_status(dev, RPM_SUSPENDING);
        retval = rpm_callback(RPM_CALLBACK(dev, runtime_suspend), dev);
        if (retval) {
            __update_runtime_status(dev, RPM_ACTIVE);
            dev->power.deferred_resume = 0;
            wake_all(dev);
            if (retval == -EAGAIN || retval == -EBUSY) {
                // These two codes mean busy, not broken, so the error is cleared and a later
                // attempt is allowed. Others keep runtime_error set.
                dev->power.runtime_error = 0;
                // The device got busy meanwhile: try again when it expires.
                if ((rpmflags & RPM_AUTO) && pm_runtime_autosuspend_expiration(dev) != 0) goto repeat;
            } else {
                pm_runtime_cancel_pending(dev);
            }
            return retval;
        }
    }

    __update_runtime_status(dev, RPM_SUSPENDED);
    pm_runtime_deactivate_timer(dev);
    device* parent = dev->parent;
    // Lowers the parent's count of active children but stops at 0, so it can't turn negative.
    if (parent) atomic_add_unless(&parent->power.child_count, -1, 0);
    wake_all(dev);

    // An asynchronous resume that arrived during the callback could only leave this mark. It is
    // carried out now, and -EAGAIN tells the caller that the device did not stay suspended.
    if (dev->power.deferred_resume) {
        dev->power.deferred_resume = 0;
        rpm_resume(dev, 0);
        return -EAGAIN;
    }
    if (parent && !parent->power.ignore_children && !dev->power.irq_safe) {
        // The parent may now be idle. The device's own lock is released before the parent's is
        // taken, while interrupts stay off. An irq-safe device is left out because
        // pm_runtime_irq_safe() holds a reference on its parent.
        spin_unlock(&dev->power.lock);
        spin_lock(&parent->power.lock);
        rpm_idle(parent, RPM_ASYNC);
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
    }
    return 0;
}

// Caller holds the lock. Returns 1 if the device was already active, 0 if it was resumed or the
// resume was queued or deferred, and a negative code on failure. The local parent stays null until
// a reference to it is taken, or until an irq-safe device skips that step.
int rpm_resume(device* dev, int rpmflags) {
    device* parent = nullptr;
    int retval = 0;
repeat:
    if (dev->power.runtime_error) {
        retval = -EINVAL;
    } else if (dev->power.disable_depth == 1 && dev->power.is_suspended &&
               dev->power.runtime_status == RPM_ACTIVE) {
        // One level of disabling during system suspend does not make an active device unusable, so
        // this counts as already active.
        retval = 1;
    } else if (dev->power.disable_depth > 0) {
        retval = -EACCES;
    }
    if (retval) goto out;

    dev->power.request = RPM_REQ_NONE;
    // An autosuspend timer may keep running, since on firing it works out the expiry again. A
    // timer from pm_schedule_suspend() has no such check and must be stopped.
    if (!dev->power.timer_autosuspends) pm_runtime_deactivate_timer(dev);

    if (dev->power.runtime_status == RPM_ACTIVE) {
        retval = 1;
        goto out;
    }

    if (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING) {
        if (rpmflags & (RPM_ASYNC | RPM_NOWAIT)) {
            // A running suspend can't be interrupted, so the wish is recorded and rpm_suspend()
            // acts on it when its callback is done. If a resume is already running, there is
            // nothing to add.
            if (dev->power.runtime_status == RPM_SUSPENDING)
                dev->power.deferred_resume = 1;
            else
                retval = -EINPROGRESS;
            goto out;
        }
        wait_while(dev, [dev] {
            return dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING;
        });
        goto repeat;
    }

    // A device without callbacks under an active parent needs nothing done.
    if (dev->power.no_callbacks && !parent && dev->parent) {
        spin_lock(&dev->parent->power.lock);
        if (dev->parent->power.disable_depth > 0 || dev->parent->power.ignore_children ||
            dev->parent->power.runtime_status == RPM_ACTIVE) {
            // Counted here, under the parent's lock, so that the parent can't suspend in between.
            // The local parent is still null, so the code at no_callback does not count the child
            // twice.
            atomic_inc(&dev->parent->power.child_count);
            spin_unlock(&dev->parent->power.lock);
            retval = 1;
            goto no_callback;
        }
        spin_unlock(&dev->parent->power.lock);
    }

    if (rpmflags & RPM_ASYNC) {
        queue_request(dev, RPM_REQ_RESUME);
        retval = 0;
        goto out;
    }

    if (!parent && dev->parent) {
        parent = dev->parent;
        // The parent of an irq-safe device is kept resumed by a lasting reference, so there is no
        // need to drop the lock for it.
        if (dev->power.irq_safe) goto skip_parent;
        spin_unlock(&dev->power.lock);
        // The reference keeps the parent from suspending again before the child is counted. It is
        // given back at out, on success and failure alike.
        pm_runtime_get_noresume(parent);
        spin_lock(&parent->power.lock);
        if (!parent->power.disable_depth && !parent->power.ignore_children) {
            rpm_resume(parent, 0);
            if (parent->power.runtime_status != RPM_ACTIVE) retval = -EBUSY;
        }
        spin_unlock(&parent->power.lock);
        spin_lock(&dev->power.lock);
        if (retval) goto out;
        // The device's lock was dropped, so its state is checked anew. parent is now set, so the
        // second pass doesn't come through this block.
        goto repeat;
    }
skip_parent:
    if (dev->power.no_callbacks) goto no_callback;

    __update_runtime_status(dev, RPM_RESUMING);
    retval = rpm_callback(RPM_CALLBACK(dev, runtime_resume), dev);
    if (retval) {
        // A failed resume leaves the device suspended, and the waiters are woken so that they can
        // see the error.
        __update_runtime_status(dev, RPM_SUSPENDED);
        pm_runtime_cancel_pending(dev);
        wake_all(dev);
        goto out;
    }
no_callback:
    __update_runtime_status(dev, RPM_ACTIVE);
    if (parent) atomic_inc(&parent->power.child_count);
    wake_all(dev);
    // Nobody may be using the device now that it is up, so an idle check is queued to let it
    // suspend again. A retval of 1 from the shortcut above qualifies too.
    if (retval >= 0) rpm_idle(dev, RPM_ASYNC);
out:
    if (parent && !dev->power.irq_safe) {
        // The put may take the parent's lock, so the device's own is released first.
        spin_unlock_irq(&dev->power.lock);
        pm_runtime_put(parent);
        spin_lock_irq(&dev->power.lock);
    }
    return retval;
}

void pm_runtime_work(work_item* work) {
    device* dev = container_of(work, device, power.work);
    spin_lock_irq(&dev->power.lock);
    if (dev->power.request_pending) {
        int req = dev->power.request;
        // Both fields are cleared before acting. The handlers drop the lock around callbacks, and
        // a request made meanwhile must be able to queue the work again.
        dev->power.request = RPM_REQ_NONE;
        dev->power.request_pending = 0;
        switch (req) {
        case RPM_REQ_IDLE:
            // RPM_NOWAIT keeps the shared worker from sleeping until another thread's transition
            // ends.
            rpm_idle(dev, RPM_NOWAIT);
            break;
        case RPM_REQ_SUSPEND:
            rpm_suspend(dev, RPM_NOWAIT);
            break;
        case RPM_REQ_AUTOSUSPEND:
            rpm_suspend(dev, RPM_NOWAIT | RPM_AUTO);
            break;
        case RPM_REQ_RESUME:
            rpm_resume(dev, RPM_NOWAIT);
            break;
        default:
            break;
        }
    }
    spin_unlock_irq(&dev->power.lock);
}

void pm_suspend_timer_fn(unsigned long data) {
    auto* dev = reinterpret_cast<device*>(data);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    unsigned long expires = dev->power.timer_expires;
    // The timer may have been cancelled or moved while this handler waited for the lock. An expiry
    // of 0 or one still in the future means that there is nothing to do.
    if (expires > 0 && !time_after(expires, jiffies)) {
        dev->power.timer_expires = 0;
        // A timer handler must not sleep, so the suspend is passed on to the work item.
        rpm_suspend(dev, dev->power.timer_autosuspends ? (RPM_ASYNC | RPM_AUTO) : RPM_ASYNC);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

// Caller holds the lock.
void __pm_runtime_barrier(device* dev) {
    pm_runtime_deactivate_timer(dev);
    if (dev->power.request_pending) {
        dev->power.request = RPM_REQ_NONE;
        // pm_runtime_work() takes this lock, so waiting for it with the lock held would deadlock.
        spin_unlock_irq(&dev->power.lock);
        cancel_work_sync(&dev->power.work);
        spin_lock_irq(&dev->power.lock);
        dev->power.request_pending = 0;
    }
    if (dev->power.runtime_status == RPM_SUSPENDING || dev->power.runtime_status == RPM_RESUMING ||
        dev->power.idle_notification) {
        // Once the work is gone, a transition or idle callback started by another thread may still
        // be running.
        wait_while(dev, [dev] {
            return dev->power.runtime_status == RPM_SUSPENDING || dev->power.runtime_status == RPM_RESUMING ||
                   dev->power.idle_notification;
        });
    }
}

// Caller holds the lock; old_delay/old_use are the settings before the change.
void update_autosuspend(device* dev, int old_delay, int old_use) {
    int delay = dev->power.autosuspend_delay;
    bool prevented_before = old_use && old_delay < 0;
    if (dev->power.use_autosuspend && delay < 0) {
        // A negative delay in use holds one usage count, taken on entering that state and dropped
        // on leaving it. Going from 100 to -1 takes the count and resumes the device, -1 to -5
        // changes nothing, and -5 to 100 gives it back and checks for idle.
        if (!prevented_before) {
            atomic_inc(&dev->power.usage_count);
            rpm_resume(dev, 0);
        }
    } else {
        if (prevented_before) atomic_dec(&dev->power.usage_count);
        rpm_idle(dev, RPM_AUTO);
    }
}

}  // namespace

void update_pm_runtime_accounting(device* dev) {
    unsigned long now = jiffies;
    unsigned long delta = now - dev->power.accounting_timestamp;
    // Advanced even if runtime PM is disabled, so an interval that ends while disabled is charged
    // to neither total. Unsigned subtraction keeps delta right when jiffies wraps.
    dev->power.accounting_timestamp = now;
    if (dev->power.disable_depth > 0) return;
    if (dev->power.runtime_status == RPM_SUSPENDED)
        dev->power.suspended_jiffies += delta;
    else
        dev->power.active_jiffies += delta;
}

namespace {
// A put (with get-put) that leaves users behind does nothing more.
int put_and_request(device* dev, int rpmflags, int (*request)(device*, int)) {
    // The count is lowered without the lock. With a count of 2, the first put returns here and
    // only the second goes on to make the request.
    if ((rpmflags & RPM_GET_PUT) && !atomic_dec_and_test(&dev->power.usage_count)) return 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = request(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}
}  // namespace

int __pm_runtime_idle(device* dev, int rpmflags) { return put_and_request(dev, rpmflags, rpm_idle); }
EXPORT_SYMBOL(__pm_runtime_idle);
int __pm_runtime_suspend(device* dev, int rpmflags) { return put_and_request(dev, rpmflags, rpm_suspend); }
EXPORT_SYMBOL(__pm_runtime_suspend);

int __pm_runtime_resume(device* dev, int rpmflags) {
    // Raised before the lock is taken, so a suspend check that follows already sees the user. It
    // stays raised if the resume fails, and the caller still owes a put.
    if (rpmflags & RPM_GET_PUT) atomic_inc(&dev->power.usage_count);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_resume(dev, rpmflags);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}
EXPORT_SYMBOL(__pm_runtime_resume);

int pm_schedule_suspend(device* dev, unsigned int delay) {
    // Without a delay there is nothing to time, so the suspend is requested right away.
    if (!delay) return __pm_runtime_suspend(dev, RPM_ASYNC);
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    int retval = rpm_check_suspend_allowed(dev);
    if (!retval) {
        pm_runtime_cancel_pending(dev);
        unsigned long expires = jiffies + msecs_to_jiffies(delay);
        // 0 stands for no timer, so an expiry that happens to wrap to exactly 0 is moved to 1.
        dev->power.timer_expires = expires ? expires : 1;
        // Marks this as a plain delayed suspend. The handler then ignores the autosuspend delay,
        // and a resume cancels the timer.
        dev->power.timer_autosuspends = 0;
        mod_timer(&dev->power.suspend_timer, dev->power.timer_expires);
    }
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return retval;
}
EXPORT_SYMBOL(pm_schedule_suspend);

int pm_runtime_barrier(device* dev) {
    int retval = 0;
    // Keeps the device from being suspended while the pending work is flushed. It is dropped
    // without an idle check, so the barrier starts nothing new itself.
    pm_runtime_get_noresume(dev);
    spin_lock_irq(&dev->power.lock);
    // A waiting resume is carried out rather than thrown away, and the result of 1 tells the
    // caller so.
    if (dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        rpm_resume(dev, 0);
        retval = 1;
    }
    __pm_runtime_barrier(dev);
    spin_unlock_irq(&dev->power.lock);
    pm_runtime_put_noidle(dev);
    return retval;
}
EXPORT_SYMBOL(pm_runtime_barrier);

void __pm_runtime_disable(device* dev, bool check_resume) {
    spin_lock_irq(&dev->power.lock);
    if (dev->power.disable_depth > 0) {
        // A wrapped count would silently enable runtime PM again: saturate.
        if (dev->power.disable_depth == RPM_MAX_DISABLE_DEPTH)
            dev_warn(dev, "runtime PM disabled more than %u times\n", RPM_MAX_DISABLE_DEPTH);
        else
            dev->power.disable_depth++;
        spin_unlock_irq(&dev->power.lock);
        return;
    }
    if (check_resume && dev->power.request_pending && dev->power.request == RPM_REQ_RESUME) {
        // The device has I/O to finish before it may stop.
        pm_runtime_get_noresume(dev);
        rpm_resume(dev, 0);
        pm_runtime_put_noidle(dev);
    }
    // The count is raised before the barrier, which may drop the lock, so new requests are already
    // refused while the old ones finish.
    if (!dev->power.disable_depth++) __pm_runtime_barrier(dev);
    spin_unlock_irq(&dev->power.lock);
}

// Undoes one disable. With a depth of 2, the first call leaves runtime PM off and the second turns
// it on. It doesn't check for idle, so the device keeps its state until the next request.
void pm_runtime_enable(device* dev) {
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    if (dev->power.disable_depth > 0)
        dev->power.disable_depth--;
    else
        dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
    spin_unlock_irqrestore(&dev->power.lock, flags);
}

void pm_runtime_forbid(device* dev) {
    spin_lock_irq(&dev->power.lock);
    // runtime_auto records whether the count is held, so repeated calls take one count and one
    // allow gives it back.
    if (dev->power.runtime_auto) {
        dev->power.runtime_auto = 0;
        atomic_inc(&dev->power.usage_count);
        rpm_resume(dev, 0);
    }
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL(pm_runtime_forbid);

void pm_runtime_allow(device* dev) {
    spin_lock_irq(&dev->power.lock);
    if (!dev->power.runtime_auto) {
        dev->power.runtime_auto = 1;
        if (atomic_dec_and_test(&dev->power.usage_count)) rpm_idle(dev, RPM_AUTO);
    }
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL(pm_runtime_allow);

void pm_runtime_no_callbacks(device* dev) {
    spin_lock_irq(&dev->power.lock);
    dev->power.no_callbacks = 1;
    spin_unlock_irq(&dev->power.lock);
    if (device_is_registered(dev)) rpm_sysfs_remove(dev);
}
EXPORT_SYMBOL(pm_runtime_no_callbacks);

void pm_runtime_irq_safe(device* dev) {
    // The reference is held until pm_runtime_remove(). It is taken before the flag is set, so the
    // parent has been asked to resume by the time rpm_resume() begins to skip it.
    if (dev->parent) pm_runtime_get_sync(dev->parent);
    spin_lock_irq(&dev->power.lock);
    dev->power.irq_safe = 1;
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL(pm_runtime_irq_safe);

void pm_runtime_set_autosuspend_delay(device* dev, int delay) {
    spin_lock_irq(&dev->power.lock);
    // The old settings are read under the same lock as the change, since update_autosuspend()
    // compares them to decide whether a usage count is already held.
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.autosuspend_delay = delay;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL(pm_runtime_set_autosuspend_delay);

void __pm_runtime_use_autosuspend(device* dev, bool use) {
    spin_lock_irq(&dev->power.lock);
    int old_delay = dev->power.autosuspend_delay;
    int old_use = dev->power.use_autosuspend;
    dev->power.use_autosuspend = use;
    update_autosuspend(dev, old_delay, old_use);
    spin_unlock_irq(&dev->power.lock);
}
EXPORT_SYMBOL(__pm_runtime_use_autosuspend);

// Returns 0 if the device may suspend now, otherwise the time to wait for. With last_busy 1000 and
// a delay of 50 jiffies, the answer is 1050 at time 1030 and 0 from 1050 on.
unsigned long pm_runtime_autosuspend_expiration(device* dev) {
    if (!dev->power.use_autosuspend) return 0;
    int delay = read_once(dev->power.autosuspend_delay);
    if (delay < 0) return 0;
    unsigned long last_busy = read_once(dev->power.last_busy);
    long elapsed = static_cast<long>(jiffies - last_busy);
    if (elapsed < 0) return 0;  // the counter wrapped
    unsigned long expires = last_busy + msecs_to_jiffies(delay);
    // Long delays are rounded to whole seconds, so that the timers of many devices fire together
    // and wake the processor less often.
    if (delay >= 1000) expires = round_jiffies(expires);
    if (expires == 0) expires = 1;
    if (elapsed >= static_cast<long>(expires - last_busy)) return 0;
    return expires;
}
EXPORT_SYMBOL(pm_runtime_autosuspend_expiration);

int __pm_runtime_set_status(device* dev, unsigned int status) {
    if (status != RPM_ACTIVE && status != RPM_SUSPENDED) return -EINVAL;
    device* parent = dev->parent;
    bool notify_parent = false;
    int error = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    // The status may be set by hand only while runtime PM can't change it itself, that is when it
    // is disabled or blocked by an error.
    if (!dev->power.runtime_error && !dev->power.disable_depth) {
        error = -EAGAIN;
        goto out;
    }
    // With the status unchanged, the parent's child count must not move, but the error is still
    // cleared below.
    if (dev->power.runtime_status == static_cast<int>(status)) goto out_set;
    if (status == RPM_SUSPENDED) {
        if (parent) {
            atomic_add_unless(&parent->power.child_count, -1, 0);
            notify_parent = !parent->power.ignore_children;
        }
        goto out_set;
    }
    if (parent) {
        spin_lock(&parent->power.lock);
        // A child can't be declared active under a parent that counts its children, has runtime PM
        // enabled and isn't active itself. If allowed, the child is counted under the parent's
        // lock, so the parent can't suspend in between.
        if (!parent->power.disable_depth && !parent->power.ignore_children &&
            parent->power.runtime_status != RPM_ACTIVE)
            error = -EBUSY;
        else if (dev->power.runtime_status == RPM_SUSPENDED)
            atomic_inc(&parent->power.child_count);
        spin_unlock(&parent->power.lock);
        if (error) goto out;
    }
out_set:
    __update_runtime_status(dev, status);
    dev->power.runtime_error = 0;
out:
    spin_unlock_irqrestore(&dev->power.lock, flags);
    // Done after the lock is released, because the request takes the parent's lock.
    if (notify_parent) pm_request_idle(parent);
    return error;
}

int pm_runtime_force_suspend(device* dev) {
    // On success, including the case of a device already suspended, runtime PM stays disabled
    // until pm_runtime_force_resume() enables it. On failure it is enabled again here. The
    // callback is run directly, since rpm_suspend() refuses a disabled device.
    pm_runtime_disable(dev);
    if (dev->power.runtime_status == RPM_SUSPENDED) return 0;
    rpm_cb cb = RPM_CALLBACK(dev, runtime_suspend);
    if (!cb) {
        pm_runtime_enable(dev);
        return -ENOSYS;
    }
    int ret = cb(dev);
    if (ret) {
        pm_runtime_enable(dev);
        return ret;
    }
    pm_runtime_set_suspended(dev);
    return 0;
}
EXPORT_SYMBOL(pm_runtime_force_suspend);

int pm_runtime_force_resume(device* dev) {
    rpm_cb cb = RPM_CALLBACK(dev, runtime_resume);
    int ret = cb ? cb(dev) : -ENOSYS;
    if (!ret) {
        // The status is set while runtime PM is still disabled, because __pm_runtime_set_status()
        // refuses it otherwise.
        ignore_result(pm_runtime_set_active(dev));
        pm_runtime_mark_last_busy(dev);
    }
    pm_runtime_enable(dev);
    return ret;
}
EXPORT_SYMBOL(pm_runtime_force_resume);

namespace {
// Whether a child still asks for allocations without I/O.
int dev_memalloc_noio(device* dev, void*) { return dev->power.memalloc_noio ? 1 : 0; }
}  // namespace

void pm_runtime_set_memalloc_noio(device* dev, bool enable) {
    static constinit DEFINE_MUTEX(dev_hotplug_mutex);  // guards: the marks along one ancestry walk
    mutex_guard guard(&dev_hotplug_mutex);
    for (;;) {
        spin_lock_irq(&dev->power.lock);
        bool enabled = dev->power.memalloc_noio;
        dev->power.memalloc_noio = enable;
        spin_unlock_irq(&dev->power.lock);
        // A device already marked has had its ancestors marked by an earlier walk, so this one can
        // stop.
        if (enabled && enable) break;
        dev = dev->parent;
        if (!dev) break;
        if (!enable) {
            // When clearing, an ancestor keeps its mark as long as one of its children still has
            // it. If disk A and disk B share a controller, clearing A leaves the controller marked
            // for B.
            if (device_for_each_child(dev, nullptr, dev_memalloc_noio)) break;
        }
    }
}
EXPORT_SYMBOL(pm_runtime_set_memalloc_noio);

void pm_runtime_init(device* dev) {
    dev->power.runtime_status = RPM_SUSPENDED;
    dev->power.idle_notification = 0;
    // Devices start out disabled and suspended. A driver must call pm_runtime_enable() before
    // requests take effect, and may set the real status before that.
    dev->power.disable_depth = 1;
    atomic_set(&dev->power.usage_count, 0);
    dev->power.runtime_error = 0;
    atomic_set(&dev->power.child_count, 0);
    dev->power.ignore_children = 0;
    dev->power.runtime_auto = 1;
    dev->power.request_pending = 0;
    dev->power.request = RPM_REQ_NONE;
    dev->power.deferred_resume = 0;
    dev->power.accounting_timestamp = jiffies;
    INIT_WORK(&dev->power.work, pm_runtime_work);
    dev->power.timer_expires = 0;
    setup_timer(&dev->power.suspend_timer, pm_suspend_timer_fn, reinterpret_cast<unsigned long>(dev));
    __init_waitqueue_head(&dev->power.wait_queue, "&dev->power.wait_queue", nullptr);
}

void pm_runtime_remove(device* dev) {
    // Pending resumes are cancelled rather than carried out, since the device is going away.
    // Disabling also allows the status to be set below.
    __pm_runtime_disable(dev, false);
    // Marking the device suspended takes it out of its parent's count of active children, which
    // would otherwise keep the parent awake.
    if (dev->power.runtime_status == RPM_ACTIVE) pm_runtime_set_suspended(dev);
    // Returns the reference that pm_runtime_irq_safe() took on the parent.
    if (dev->power.irq_safe && dev->parent) pm_runtime_put(dev->parent);
}
