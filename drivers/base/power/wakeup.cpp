// Wake-up sources: objects that keep the system awake while an event is
// being handled, and the event counts a sleep transition checks to abort
// when something arrived after user space decided to suspend.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/pm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>

#include "power.h"

namespace {

constinit list_link wakeup_sources = LIST_HEAD_INIT(wakeup_sources);
constinit DEFINE_SPINLOCK(events_lock);  // guards: wakeup_sources, the counts below
constinit unsigned long registered_events;  // events whose handling ended
constinit unsigned long events_in_progress;
constinit unsigned long saved_count;
constinit bool events_check_enabled;

// Caller holds ws->lock.
void wakeup_source_activate(wakeup_source* ws) {
    ws->active = true;
    ws->active_count++;
    ws->last_time = ktime_get();
    spin_lock(&events_lock);
    events_in_progress++;
    spin_unlock(&events_lock);
}

void wakeup_source_report_event(wakeup_source* ws) {
    ws->event_count++;
    if (events_check_enabled) ws->wakeup_count++;
    if (!ws->active) wakeup_source_activate(ws);
}

// Caller holds ws->lock.
void wakeup_source_deactivate(wakeup_source* ws) {
    if (!ws->active) return;
    ws->active = false;
    ws->relax_count++;
    ktime_t now = ktime_get();
    s64 duration = now - ws->last_time;
    ws->total_time += duration;
    if (duration > ws->max_time) ws->max_time = duration;
    ws->last_time = now;
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    spin_lock(&events_lock);
    events_in_progress--;
    registered_events++;
    spin_unlock(&events_lock);
}

void pm_wakeup_timer_fn(unsigned long data) {
    auto* ws = reinterpret_cast<wakeup_source*>(data);
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active && ws->timer_expires && !time_after(ws->timer_expires, jiffies)) {
        wakeup_source_deactivate(ws);
        ws->expire_count++;
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

}  // namespace

wakeup_source* wakeup_source_register(const char* name) {
    auto* ws = static_cast<wakeup_source*>(kzalloc(sizeof(wakeup_source), GFP_KERNEL));
    if (!ws) return nullptr;
    ws->name = kstrdup(name, GFP_KERNEL);
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_add_tail(&ws->entry, &wakeup_sources);
    spin_unlock_irqrestore(&events_lock, flags);
    return ws;
}

void wakeup_source_unregister(wakeup_source* ws) {
    if (!ws) return;
    __pm_relax(ws);
    del_timer_sync(&ws->timer);
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_del(&ws->entry);
    spin_unlock_irqrestore(&events_lock, flags);
    kfree(ws->name);
    kfree(ws);
}

int device_wakeup_enable(device* dev) {
    if (!dev || !dev->power.can_wakeup) return -EINVAL;
    wakeup_source* ws = wakeup_source_register(dev_name(dev));
    if (!ws) return -ENOMEM;
    spin_lock_irq(&dev->power.lock);
    bool busy = dev->power.wakeup != nullptr;
    if (!busy) dev->power.wakeup = ws;
    spin_unlock_irq(&dev->power.lock);
    if (busy) {
        wakeup_source_unregister(ws);
        return -EEXIST;
    }
    return 0;
}

int device_wakeup_disable(device* dev) {
    if (!dev || !dev->power.can_wakeup) return -EINVAL;
    spin_lock_irq(&dev->power.lock);
    wakeup_source* ws = dev->power.wakeup;
    dev->power.wakeup = nullptr;
    spin_unlock_irq(&dev->power.lock);
    wakeup_source_unregister(ws);
    return 0;
}

void device_set_wakeup_capable(device* dev, bool capable) {
    if (bool(dev->power.can_wakeup) == capable) return;
    if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
        if (capable) {
            if (wakeup_sysfs_add(dev)) return;
        } else {
            wakeup_sysfs_remove(dev);
        }
    }
    dev->power.can_wakeup = capable;
}

int device_set_wakeup_enable(device* dev, bool enable) {
    if (!dev || !dev->power.can_wakeup) return -EINVAL;
    return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

int device_init_wakeup(device* dev, bool enable) {
    if (!dev) return -EINVAL;
    if (enable) {
        device_set_wakeup_capable(dev, true);
        return device_wakeup_enable(dev);
    }
    if (dev->power.can_wakeup) ignore_result(device_wakeup_disable(dev));
    device_set_wakeup_capable(dev, false);
    return 0;
}

void __pm_stay_awake(wakeup_source* ws) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    spin_unlock_irqrestore(&ws->lock, flags);
}

void __pm_relax(wakeup_source* ws) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_deactivate(ws);
    spin_unlock_irqrestore(&ws->lock, flags);
}

void __pm_wakeup_event(wakeup_source* ws, unsigned int msec) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    if (!msec) {
        wakeup_source_deactivate(ws);
    } else {
        unsigned long expires = jiffies + msecs_to_jiffies(msec);
        if (!expires) expires = 1;
        if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
            mod_timer(&ws->timer, expires);
            ws->timer_expires = expires;
        }
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

void pm_stay_awake(device* dev) {
    if (dev) __pm_stay_awake(dev->power.wakeup);
}
void pm_relax(device* dev) {
    if (dev) __pm_relax(dev->power.wakeup);
}
void pm_wakeup_event(device* dev, unsigned int msec) {
    if (dev) __pm_wakeup_event(dev->power.wakeup, msec);
}

bool pm_get_wakeup_count(unsigned int* count) {
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    *count = registered_events;
    bool idle = events_in_progress == 0;
    spin_unlock_irqrestore(&events_lock, flags);
    return idle;
}

bool pm_save_wakeup_count(unsigned int count) {
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    events_check_enabled = count == registered_events && !events_in_progress;
    if (events_check_enabled) saved_count = count;
    bool ok = events_check_enabled;
    spin_unlock_irqrestore(&events_lock, flags);
    return ok;
}

bool pm_wakeup_pending() {
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    bool pending = false;
    if (events_check_enabled) {
        pending = registered_events != saved_count || events_in_progress;
        events_check_enabled = !pending;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    if (pending) printk(KERN_INFO "PM: Wakeup pending, aborting suspend\n");
    return pending;
}
