// Wake-up sources: objects that keep the system awake while an event is
// being handled. One combined counter holds the events in progress and the
// completed ones, so that a sleep transition can abort when anything
// happened after user space read the count, and debugfs lists every source.
#include <ulvek/bug.h>
#include <ulvek/debugfs.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktime.h>
#include <ulvek/pm.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>

#include "power.h"

// Set while a saved wakeup count arms the abort check; the suspend core
// clears it after each sleep.
constinit bool events_check_enabled;

namespace {

constexpr s64 NSEC_PER_MSEC_ = 1000000;
// The low half counts events in progress, the high half completed ones: a
// deactivation adds 0xFFFF, taking one from the first and carrying one into
// the second in one atomic step.
constexpr unsigned IN_PROGRESS_BITS = 16;
// With 16 bits the mask is 0xFFFF, so up to 65535 activations can be in progress before the low
// half would spill into the completed count.
constexpr unsigned IN_PROGRESS_MASK = (1u << IN_PROGRESS_BITS) - 1;
// With five completed and two in progress the counter is 0x00050002; adding 0xFFFF gives
// 0x00060001, six completed and one in progress.
constexpr unsigned DEACTIVATE_STEP = IN_PROGRESS_MASK;

constinit list_link wakeup_sources = LIST_HEAD_INIT(wakeup_sources);  // newest first
constinit DEFINE_SPINLOCK(events_lock);  // guards: wakeup_sources, saved_count
// Not under events_lock: it is changed with atomic adds while a source's own lock is held, so two
// sources can change it at once.
constinit unsigned combined_event_count;
// Meaningful while events_check_enabled is true; pm_save_wakeup_count writes it just before arming
// the check.
constinit unsigned saved_count;
// Independent of the counts: once set it makes pm_wakeup_pending answer yes on each call until
// pm_wakeup_clear.
constinit bool pm_abort_suspend;
constinit waitqueue_head wakeup_count_wait_queue = WAITQUEUE_HEAD_INIT(wakeup_count_wait_queue);

void split_counters(unsigned* cnt, unsigned* inpr) {
    // A single load yields both halves from the same moment. Two loads could straddle a
    // deactivation and show the event neither in progress nor completed.
    unsigned comb = __atomic_load_n(&combined_event_count, __ATOMIC_SEQ_CST);
    *cnt = comb >> IN_PROGRESS_BITS;
    *inpr = comb & IN_PROGRESS_MASK;
}

// Caller holds ws->lock.
void wakeup_source_activate(wakeup_source* ws) {
    // An active source must end a suspend-to-idle wait.
    freeze_wake();
    ws->active = true;
    ws->active_count++;
    // While the source is active this is the start of the activation, from which the duration is
    // worked out; deactivation overwrites it with the end time.
    ws->last_time = ktime_get();
    __atomic_add_fetch(&combined_event_count, 1u, __ATOMIC_SEQ_CST);
}

// Caller holds ws->lock. An event on an already active source raises event_count but starts no new
// activation: three overlapping timed events leave active_count at 1 and event_count at 3, and add
// one completed event to the combined counter.
void wakeup_source_report_event(wakeup_source* ws) {
    ws->event_count++;
    // Approximate on purpose: read without the events lock.
    if (__atomic_load_n(&events_check_enabled, __ATOMIC_RELAXED)) ws->wakeup_count++;
    if (!ws->active) wakeup_source_activate(ws);
}

// Caller holds ws->lock.
void wakeup_source_deactivate(wakeup_source* ws) {
    // A relax that began before a new activation must not end it.
    if (++ws->relax_count != ws->active_count) {
        ws->relax_count--;
        return;
    }
    ws->active = false;
    ktime_t now = ktime_get();
    s64 duration = now - ws->last_time;
    ws->total_time += duration;
    if (duration > ws->max_time) ws->max_time = duration;
    ws->last_time = now;
    // The plain del_timer does not wait for a running handler. Waiting here would deadlock,
    // because the handler takes ws->lock, which the caller holds, and also calls this function
    // itself.
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    unsigned comb = __atomic_add_fetch(&combined_event_count, DEACTIVATE_STEP, __ATOMIC_SEQ_CST);
    // The low half covers all sources, so blocked readers are woken when the last activation
    // anywhere ends, not whenever one source relaxes.
    if ((comb & IN_PROGRESS_MASK) == 0) wake_up(&wakeup_count_wait_queue);
}

void pm_wakeup_timer_fn(unsigned long data) {
    auto* ws = reinterpret_cast<wakeup_source*>(data);
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    // The handler may have been waiting for the lock while another caller relaxed the source,
    // cleared the expiry or moved it later. Rechecking all three under the lock keeps a stale
    // firing from ending an activation that should go on.
    if (ws->active && ws->timer_expires && !time_before(jiffies, ws->timer_expires)) {
        wakeup_source_deactivate(ws);
        ws->expire_count++;
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}

// Division drops the remainder: 1,999,999 ns is shown as 1 ms.
long long to_ms(ktime_t t) { return static_cast<long long>(__ktime_divns(t, NSEC_PER_MSEC_)); }

// Runs with events_lock held and takes ws->lock inside it, so code holding a source's lock must
// not take events_lock.
void print_wakeup_source_stats(seq_file* m, wakeup_source* ws) {
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    ktime_t total = ws->total_time, max = ws->max_time, active_time = 0;
    // The running activation is added to local copies, leaving the stored totals for deactivation
    // to update. With 30 ms stored in total, a 15 ms maximum and 20 ms active so far, the line
    // shows 20, 50 and 20.
    if (ws->active) {
        active_time = ktime_get() - ws->last_time;
        total += active_time;
        if (active_time > max) max = active_time;
    }
    seq_printf(m, "%-12s\t%lu\t\t%lu\t\t%lu\t\t%lu\t\t%lld\t\t%lld\t\t%lld\t\t%lld\t\t%lld\n", ws->name,
               ws->active_count, ws->event_count, ws->wakeup_count, ws->expire_count, to_ms(active_time),
               to_ms(total), to_ms(max), to_ms(ws->last_time), to_ms(ws->prevent_sleep_time));
    spin_unlock_irqrestore(&ws->lock, flags);
}

int wakeup_sources_stats_show(seq_file* m, void*) {
    seq_puts(m,
             "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\tmax_time\t"
             "last_change\tprevent_suspend_time\n");
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    wakeup_source* ws;
    list_for_each_entry(ws, &wakeup_sources, entry) print_wakeup_source_stats(m, ws);
    spin_unlock_irqrestore(&events_lock, flags);
    return 0;
}

int wakeup_sources_stats_open(inode*, file* f) { return single_open(f, wakeup_sources_stats_show, nullptr); }

constexpr file_operations wakeup_sources_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = wakeup_sources_stats_open,
    .release = single_release,
};

int wakeup_sources_debugfs_init() {
    // A missing file only loses the statistics.
    debugfs_create_file("wakeup_sources", 0444, nullptr, nullptr, &wakeup_sources_stats_fops);
    return 0;
}
postcore_initcall(wakeup_sources_debugfs_init);

}  // namespace

void wakeup_source_prepare(wakeup_source* ws, const char* name) {
    if (!ws) return;
    // Wipes the lock, timer and list link too, so it must not be run on a source that is already
    // listed. The zeroed counters matter, since wakeup_source_add does not reset them.
    memset(ws, 0, sizeof *ws);
    // Keeps the pointer itself. A source that will go to wakeup_source_destroy needs a name that
    // kfree accepts, which includes null.
    ws->name = name;
}
EXPORT_SYMBOL(wakeup_source_prepare);

wakeup_source* wakeup_source_create(const char* name) {
    auto* ws = static_cast<wakeup_source*>(kmalloc(sizeof(wakeup_source), gfp_kernel));
    if (!ws) return nullptr;
    char* copy = nullptr;
    if (name) {
        // The source owns its copy, so the caller's string may go away after the call;
        // wakeup_source_destroy frees it.
        copy = kstrdup(name, gfp_kernel);
        if (!copy) {
            kfree(ws);
            return nullptr;
        }
    }
    wakeup_source_prepare(ws, copy);
    return ws;
}
EXPORT_SYMBOL(wakeup_source_create);

void wakeup_source_add(wakeup_source* ws) {
    if (WARN_ON(!ws)) return;
    spin_lock_init(&ws->lock);
    setup_timer(&ws->timer, pm_wakeup_timer_fn, reinterpret_cast<unsigned long>(ws));
    ws->active = false;
    ws->last_time = ktime_get();
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    // Linked last, after the lock and timer are set up, because a statistics reader may take
    // ws->lock as soon as the source is on the list.
    list_add(&ws->entry, &wakeup_sources);
    spin_unlock_irqrestore(&events_lock, flags);
}
EXPORT_SYMBOL(wakeup_source_add);

// Readers walk the list under events_lock, so unlinking under it is enough.
void wakeup_source_remove(wakeup_source* ws) {
    if (WARN_ON(!ws)) return;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    list_del(&ws->entry);
    spin_unlock_irqrestore(&events_lock, flags);
}
EXPORT_SYMBOL(wakeup_source_remove);

void wakeup_source_drop(wakeup_source* ws) {
    if (!ws) return;
    // Waits for a running handler, so the caller must not hold ws->lock, which that handler needs.
    del_timer_sync(&ws->timer);
    // Ends an activation still in progress. Otherwise its share of the low half would outlive the
    // source, and blocking count readers would go on waiting for it.
    __pm_relax(ws);
}
EXPORT_SYMBOL(wakeup_source_drop);

void wakeup_source_destroy(wakeup_source* ws) {
    if (!ws) return;
    wakeup_source_drop(ws);
    kfree(ws->name);
    kfree(ws);
}
EXPORT_SYMBOL(wakeup_source_destroy);

wakeup_source* wakeup_source_register(const char* name) {
    wakeup_source* ws = wakeup_source_create(name);
    if (ws) wakeup_source_add(ws);
    return ws;
}
EXPORT_SYMBOL(wakeup_source_register);

void wakeup_source_unregister(wakeup_source* ws) {
    if (!ws) return;
    // Unlinked before it is freed, so a list walk under events_lock cannot reach released memory.
    // An activation still running is completed by the destroy step and counts as an event.
    wakeup_source_remove(ws);
    wakeup_source_destroy(ws);
}
EXPORT_SYMBOL(wakeup_source_unregister);

int device_wakeup_enable(device* dev) {
    if (!dev || !dev->power.can_wakeup) return -EINVAL;
    // Registered before the power lock is taken, because a gfp_kernel allocation may sleep and
    // must not happen under a spinlock.
    wakeup_source* ws = wakeup_source_register(dev_name(dev));
    if (!ws) return -ENOMEM;
    spin_lock_irq(&dev->power.lock);
    bool busy = dev->power.wakeup != nullptr;
    if (!busy) dev->power.wakeup = ws;
    spin_unlock_irq(&dev->power.lock);
    // The device already had a source, which stays in place. The spare one is dropped after
    // unlocking and was never visible through the device.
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
    // Detached under the lock that pm_stay_awake, pm_relax and pm_wakeup_event hold for their
    // whole call, so none of them can still be using the source when it is unregistered. Later
    // calls find null and do nothing; disabling twice also returns 0.
    dev->power.wakeup = nullptr;
    spin_unlock_irq(&dev->power.lock);
    wakeup_source_unregister(ws);
    return 0;
}

void device_set_wakeup_capable(device* dev, bool capable) {
    // Leaving early when nothing changes keeps the wake-up files from being added or removed
    // twice.
    if (bool(dev->power.can_wakeup) == capable) return;
    if (device_is_registered(dev) && !list_empty(&dev->power.entry)) {
        if (capable) {
            // If the files cannot be added the capability stays off, and a following
            // device_wakeup_enable returns -EINVAL.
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
    // Must come before the capability is cleared, because device_wakeup_disable refuses a device
    // that cannot wake and the source would stay attached.
    if (dev->power.can_wakeup) ignore_result(device_wakeup_disable(dev));
    device_set_wakeup_capable(dev, false);
    return 0;
}

void __pm_stay_awake(wakeup_source* ws) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    // An open-ended hold replaces any pending timeout: after a 20 ms event and then this call, the
    // source stays active until it is relaxed.
    del_timer(&ws->timer);
    ws->timer_expires = 0;
    spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL(__pm_stay_awake);

void __pm_relax(wakeup_source* ws) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    if (ws->active) wakeup_source_deactivate(ws);
    spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL(__pm_relax);

void __pm_wakeup_event(wakeup_source* ws, unsigned int msec) {
    if (!ws) return;
    unsigned long flags;
    spin_lock_irqsave(&ws->lock, flags);
    wakeup_source_report_event(ws);
    if (!msec) {
        // With no timeout the event is completed at once. This also ends an activation that was
        // already running, along with its timer.
        wakeup_source_deactivate(ws);
    } else {
        unsigned long expires = jiffies + msecs_to_jiffies(msec);
        // Zero in timer_expires means no timeout, so an expiry that wraps to exactly 0 is moved
        // one tick later.
        if (!expires) expires = 1;
        // The latest expiry wins: 500 ms followed by 100 ms keeps the first, and a following 1000
        // ms extends it. time_after keeps the comparison right across a jiffies wrap.
        if (!ws->timer_expires || time_after(expires, ws->timer_expires)) {
            mod_timer(&ws->timer, expires);
            ws->timer_expires = expires;
        }
    }
    spin_unlock_irqrestore(&ws->lock, flags);
}
EXPORT_SYMBOL(__pm_wakeup_event);

// The device's own source, under its power lock.
#define WITH_DEVICE_SOURCE(dev, call)                   \
    do {                                                \
        if (!(dev)) return;                             \
        unsigned long flags;                            \
        spin_lock_irqsave(&(dev)->power.lock, flags);   \
        call;                                           \
        spin_unlock_irqrestore(&(dev)->power.lock, flags); \
    } while (0)

// Takes the power lock and then the source's lock inside it; code holding a source's lock must not
// take the power lock.
void pm_stay_awake(device* dev) { WITH_DEVICE_SOURCE(dev, __pm_stay_awake(dev->power.wakeup)); }
void pm_relax(device* dev) { WITH_DEVICE_SOURCE(dev, __pm_relax(dev->power.wakeup)); }
void pm_wakeup_event(device* dev, unsigned int msec) {
    WITH_DEVICE_SOURCE(dev, __pm_wakeup_event(dev->power.wakeup, msec));
}
#undef WITH_DEVICE_SOURCE

// Stores the completed count even when it returns false, which means events are still in progress.
// A blocking call can also return false, after a signal.
bool pm_get_wakeup_count(unsigned int* count, bool block) {
    unsigned cnt, inpr;
    if (block) {
        for (;;) {
            DEFINE_WAIT(wait);
            // Queued before the counters are read. If the last event ended between a read and a
            // later queueing, its wake-up would be missed and the task could sleep on.
            prepare_to_wait(&wakeup_count_wait_queue, &wait, TASK_INTERRUPTIBLE);
            split_counters(&cnt, &inpr);
            if (inpr == 0 || signal_pending(current)) {
                finish_wait(&wakeup_count_wait_queue, &wait);
                break;
            }
            schedule();
            finish_wait(&wakeup_count_wait_queue, &wait);
        }
    }
    split_counters(&cnt, &inpr);
    *count = cnt;
    return !inpr;
}

bool pm_save_wakeup_count(unsigned int count) {
    // Disarmed first, so a failed save also cancels an earlier successful one.
    __atomic_store_n(&events_check_enabled, false, __ATOMIC_SEQ_CST);
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    unsigned cnt, inpr;
    split_counters(&cnt, &inpr);
    // Arms the check if nothing completed since the caller read the count and nothing is in
    // progress. With 7 read and 8 completed by now, the save fails and user space has to read
    // again.
    if (cnt == count && inpr == 0) {
        saved_count = count;
        __atomic_store_n(&events_check_enabled, true, __ATOMIC_SEQ_CST);
    }
    bool ok = events_check_enabled;
    spin_unlock_irqrestore(&events_lock, flags);
    return ok;
}

void pm_print_active_wakeup_sources() {
    wakeup_source* last = nullptr;
    bool any_active = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    wakeup_source* ws;
    list_for_each_entry(ws, &wakeup_sources, entry) {
        if (ws->active) {
            pr_info("active wakeup source: %s\n", ws->name);
            any_active = true;
        } else if (!any_active && (!last || ws->last_time > last->last_time)) {
            last = ws;
        }
    }
    if (!any_active && last) pr_info("last active wakeup source: %s\n", last->name);
    spin_unlock_irqrestore(&events_lock, flags);
}

bool pm_wakeup_pending() {
    bool pending = false;
    unsigned long flags;
    spin_lock_irqsave(&events_lock, flags);
    if (events_check_enabled) {
        unsigned cnt, inpr;
        split_counters(&cnt, &inpr);
        // With 7 saved, a completed event makes the count 8, and one still running leaves it at 7
        // with a nonzero low half. Either one means abort.
        pending = cnt != saved_count || inpr > 0;
        // A yes disarms the check, so the next call returns false unless pm_abort_suspend is set
        // or a new count has been saved.
        events_check_enabled = !pending;
    }
    spin_unlock_irqrestore(&events_lock, flags);
    // Printed after unlocking because pm_print_active_wakeup_sources takes events_lock itself.
    if (pending) {
        pr_info("PM: Wakeup pending, aborting suspend\n");
        pm_print_active_wakeup_sources();
    }
    return pending || __atomic_load_n(&pm_abort_suspend, __ATOMIC_SEQ_CST);
}

// There is no suspend-to-idle wait on this board to end as well.
void pm_system_wakeup() {
    __atomic_store_n(&pm_abort_suspend, true, __ATOMIC_SEQ_CST);
    freeze_wake();
}
// Leaves an armed count check as it is; just the explicit abort request is withdrawn.
void pm_wakeup_clear() { __atomic_store_n(&pm_abort_suspend, false, __ATOMIC_SEQ_CST); }
