// System sleep of devices: every registered device is carried through the
// prepare, suspend, late and noirq phases and back, children before parents
// on the way down and parents first on the way up, with roll-back of a
// failing late or noirq phase. Devices with async-suspend set (while
// pm_async_enabled) run on the asynchronous-call threads, ordered only by
// their completions.
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/kallsyms.h>
#include <ulvek/mutex.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "power.h"
#include <ulvek/export.h>

// Carries devices from list to list, so that the lists themselves record how far a transition got
// and what has to be undone. On the way down dpm_suspend_phase takes devices from the tail of one
// list to the head of the next; on the way up dpm_resume_phase takes from the head and appends at
// the tail, which keeps the order unchanged. The public functions hand these two loops a small
// description of lists, step function and counter. A step's error or a pending wakeup ends a
// downward phase, and dpm_complete returns the devices to dpm_list.
struct suspend_stats suspend_stats;
int pm_async_enabled = 1;

namespace {

constinit list_link dpm_list = LIST_HEAD_INIT(dpm_list);
constinit list_link dpm_prepared_list = LIST_HEAD_INIT(dpm_prepared_list);
constinit list_link dpm_suspended_list = LIST_HEAD_INIT(dpm_suspended_list);
constinit list_link dpm_late_early_list = LIST_HEAD_INIT(dpm_late_early_list);
constinit list_link dpm_noirq_list = LIST_HEAD_INIT(dpm_noirq_list);
constinit DEFINE_MUTEX(dpm_list_mtx);  // guards: the five lists and every power.entry
// Event of the running phase, kept here because a worker receives just the device pointer.
constinit int pm_transition;
// Set by a failing suspend step or a pending wakeup. Suspend steps that find it non-zero skip
// their callback. It is cleared at the start of each downward phase and before the main resume.
constinit int async_error;

device* to_device(list_link* entry) { return container_of(entry, device, power.entry); }

using pm_callback_t = int (*)(device*);

enum class phase { main, late_early, noirq };

// The slot of the table for an event and phase (offsets into dev_pm_ops).
pm_callback_t pm_slot(const dev_pm_ops* ops, int event, phase ph) {
    if (!ops) return nullptr;
    switch (event) {
    case PM_EVENT_SUSPEND:
        return ph == phase::main ? ops->suspend : ph == phase::late_early ? ops->suspend_late : ops->suspend_noirq;
    case PM_EVENT_RESUME:
        return ph == phase::main ? ops->resume : ph == phase::late_early ? ops->resume_early : ops->resume_noirq;
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE:
        return ph == phase::main ? ops->freeze : ph == phase::late_early ? ops->freeze_late : ops->freeze_noirq;
    case PM_EVENT_THAW:
    case PM_EVENT_RECOVER:
        return ph == phase::main ? ops->thaw : ph == phase::late_early ? ops->thaw_early : ops->thaw_noirq;
    case PM_EVENT_HIBERNATE:
        return ph == phase::main ? ops->poweroff : ph == phase::late_early ? ops->poweroff_late : ops->poweroff_noirq;
    case PM_EVENT_RESTORE:
        return ph == phase::main ? ops->restore : ph == phase::late_early ? ops->restore_early : ops->restore_noirq;
    default:
        return nullptr;
    }
}

const dev_pm_ops* driver_ops(device* dev) { return dev->driver ? dev->driver->pm : nullptr; }

// An empty slot of the provider falls back to the driver's slot for the same event and phase. If
// both are empty the result is null, which dpm_run_callback counts as success.
pm_callback_t choose(device* dev, int event, phase ph) {
    pm_callback_t cb = pm_slot(pm_provider_ops(dev), event, ph);
    if (!cb) cb = pm_slot(driver_ops(dev), event, ph);
    return cb;
}

// Gives the event that undoes a failed sleep event. A failed freeze becomes recover, which pm_slot
// maps to the thaw callbacks; a failed hibernate runs the restore ones. Other events become
// PM_EVENT_ON, for which pm_slot has no callback.
int resume_event(int sleep_event) {
    switch (sleep_event) {
    case PM_EVENT_SUSPEND:
        return PM_EVENT_RESUME;
    case PM_EVENT_FREEZE:
    case PM_EVENT_QUIESCE:
        return PM_EVENT_RECOVER;
    case PM_EVENT_HIBERNATE:
        return PM_EVENT_RESTORE;
    default:
        return PM_EVENT_ON;
    }
}

int dpm_run_callback(pm_callback_t cb, device* dev) {
    if (!cb) return 0;
    int error = cb(dev);
    __suspend_report_result("dpm_run_callback", reinterpret_cast<void*>(cb), error);
    return error;
}

// Runs a main-phase callback, legacy members included.
int run_main(device* dev, int event, bool suspending) {
    const dev_pm_ops* ops = nullptr;
    if (dev->pm_domain)
        ops = &dev->pm_domain->ops;
    else if (dev->type && dev->type->pm)
        ops = dev->type->pm;
    else {
        // A class decides before the bus, by its table or its legacy member.
        struct legacy {
            const dev_pm_ops* pm;
            int (*suspend)(device*, pm_message_t);
            int (*resume)(device*);
        } providers[2] = {};
        int n = 0;
        if (dev->class_) providers[n++] = {dev->class_->pm, dev->class_->suspend, dev->class_->resume};
        if (dev->bus) providers[n++] = {dev->bus->pm, dev->bus->suspend, dev->bus->resume};
        // The first provider with a table ends the search even if the wanted slot is empty, and
        // the driver's slot is tried below. A legacy member is final instead: its result is
        // returned and the driver is not asked.
        for (int i = 0; i < n; i++) {
            if (providers[i].pm) {
                ops = providers[i].pm;
                break;
            }
            if (suspending && providers[i].suspend) {
                int error = providers[i].suspend(dev, pm_message{event});
                __suspend_report_result("legacy_suspend", reinterpret_cast<void*>(providers[i].suspend), error);
                return error;
            }
            if (!suspending && providers[i].resume) return dpm_run_callback(providers[i].resume, dev);
        }
    }
    pm_callback_t cb = pm_slot(ops, event, phase::main);
    if (!cb) cb = pm_slot(driver_ops(dev), event, phase::main);
    return dpm_run_callback(cb, dev);
}

void pm_dev_err(device* dev, int event, const char* info, int error) {
    printk(KERN_ERR "PM: Device %s failed to %s%s: error %d\n", dev_name(dev), pm_verb(event), info, error);
}

// Fills a ring: at index REC_FAILED_NUM - 1 the name goes into the last slot and the index returns
// to 0, so the next name overwrites the oldest. A long name is cut to the slot's size.
void dpm_save_failed_dev(const char* name) {
    strlcpy(suspend_stats.failed_devs[suspend_stats.last_failed_dev], name, sizeof(suspend_stats.failed_devs[0]));
    suspend_stats.last_failed_dev = (suspend_stats.last_failed_dev + 1) % REC_FAILED_NUM;
}

void dpm_show_time(ktime_t start, int event, const char* info) {
    // Nanoseconds become whole microseconds: 1234567 gives 1234 and prints as 1.234 msecs. Less
    // than 1000 ns gives 0, which is raised to 1 and prints as 0.001.
    u64 usecs64 = static_cast<u64>(ktime_get() - start) / 1000;
    long usecs = static_cast<long>(static_cast<u32>(usecs64));
    if (usecs == 0) usecs = 1;
    printk(KERN_INFO "PM: %s%s%s of devices complete after %ld.%03ld msecs\n", info ? info : "",
           info ? " " : "", pm_verb(event), usecs / 1000, usecs % 1000);
}

bool is_async(device* dev) { return dev->power.async_suspend && pm_async_enabled; }

// Waits if either the caller or dev is asynchronous. When both are synchronous, the list order has
// already dealt with dev. A null dev, such as the parent of a root device, needs no wait.
void dpm_wait(device* dev, bool async) {
    if (!dev) return;
    if (async || is_async(dev)) wait_for_completion(&dev->power.completion);
}

// The 0 makes device_for_each_child go on to the next child; another value would end the walk
// early.
int dpm_wait_fn(device* dev, void* async) {
    dpm_wait(dev, *static_cast<bool*>(async));
    return 0;
}

void dpm_wait_for_children(device* dev, bool async) { device_for_each_child(dev, &async, dpm_wait_fn); }

void complete_all_power(device* dev) { complete_all(&dev->power.completion); }

// ---- suspend side ----

int device_prepare(device* dev, pm_message_t state) {
    if (dev->power.syscore) return 0;
    // This reference lasts until dpm_complete puts it, or until the failure branch below. Syscore
    // devices return before taking one, and dpm_complete leaves them out by the same test, so the
    // count balances.
    pm_runtime_get_noresume(dev);
    device_lock(dev);
    dev->power.wakeup_path = device_may_wakeup(dev);
    const dev_pm_ops* ops = pm_provider_ops(dev);
    int (*cb)(device*) = ops ? ops->prepare : nullptr;
    if (!cb && driver_ops(dev)) cb = driver_ops(dev)->prepare;
    int ret = cb ? cb(dev) : 0;
    device_unlock(dev);
    if (ret < 0) {
        __suspend_report_result("device_prepare", reinterpret_cast<void*>(cb), ret);
        pm_runtime_put(dev);
        return ret;
    }
    spin_lock_irq(&dev->power.lock);
    // A positive return from prepare allows a runtime-suspended device to be left as it is, but
    // for PM_EVENT_SUSPEND alone: a return of 1 gives 1 there and 0 under PM_EVENT_FREEZE.
    // __device_suspend may still withdraw it.
    dev->power.direct_complete = ret > 0 && state.event == PM_EVENT_SUSPEND;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

// Every path ends in complete_all_power, because a parent waiting for this child would otherwise
// hang. A pending wakeup leaves error at 0 and stops the phase through async_error, so no single
// device is reported as failing.
int __device_suspend(device* dev, pm_message_t state, bool async) {
    int error = 0;
    dpm_wait_for_children(dev, async);
    if (async_error) goto aborted;
    // Has to come before the pending check, so that a wakeup event raised here is seen by it.
    if (pm_runtime_barrier(dev) && device_may_wakeup(dev)) pm_wakeup_event(dev, 0);
    if (pm_wakeup_pending()) {
        async_error = -EBUSY;
        goto aborted;
    }
    if (dev->power.syscore) goto complete;
    if (dev->power.direct_complete) {
        if (dev->power.runtime_status == RPM_SUSPENDED) {
            pm_runtime_disable(dev);
            // The status is read again with runtime PM off, as it may have changed before the
            // disable took effect. A depth of 1 means this disable is the only one. The jump
            // leaves it in force until device_resume; otherwise it is undone at once and the
            // device takes the full path.
            if (dev->power.runtime_status == RPM_SUSPENDED && dev->power.disable_depth == 1) goto complete;
            pm_runtime_enable(dev);
        }
        dev->power.direct_complete = 0;
    }
    device_lock(dev);
    error = run_main(dev, state.event, true);
    if (!error) {
        dev->power.is_suspended = 1;
        // A parent cannot stay runtime-suspended through the sleep once a child has taken the full
        // path, so it loses direct_complete. It reads the flag later, since it waits for its
        // children or follows them in the loop. The wakeup path climbs one level per device in the
        // same way.
        if (device* parent = dev->parent) {
            spin_lock_irq(&parent->power.lock);
            parent->power.direct_complete = 0;
            if (dev->power.wakeup_path && !parent->power.ignore_children) parent->power.wakeup_path = 1;
            spin_unlock_irq(&parent->power.lock);
        }
    }
    device_unlock(dev);
    goto complete;
aborted:
    // Runtime PM was not disabled for it, so its resume must not enable it.
    dev->power.direct_complete = 0;
complete:
    complete_all_power(dev);
    if (error) async_error = error;
    return error;
}

// The late and noirq steps of one device; the late one has runtime PM off first.
int suspend_late_or_noirq(device* dev, pm_message_t state, bool async, phase ph) {
    int error = 0;
    // Done ahead of the checks, for syscore and direct_complete devices too, because
    // device_resume_early enables runtime PM whatever the flags say. Below the checks, the two
    // would no longer balance.
    if (ph == phase::late_early) __pm_runtime_disable(dev, false);
    if (async_error) goto complete;
    if (pm_wakeup_pending()) {
        async_error = -EBUSY;
        goto complete;
    }
    if (dev->power.syscore || dev->power.direct_complete) goto complete;
    dpm_wait_for_children(dev, async);
    error = dpm_run_callback(choose(dev, state.event, ph), dev);
    // The flag is also set when there was no callback to run. The matching resume step runs its
    // own callback only if it finds the flag.
    if (!error) {
        if (ph == phase::late_early)
            dev->power.is_late_suspended = 1;
        else
            dev->power.is_noirq_suspended = 1;
    } else {
        async_error = error;
        // A device failing its late step in the phase's own loop stays on
        // the suspended list and gets no early resume: give back the disable
        // taken above, or its runtime PM would stay off for good. One run
        // asynchronously was moved on when it was queued, and the roll-back's
        // early resume gives it back.
        if (ph == phase::late_early && !async) pm_runtime_enable(dev);
    }
complete:
    complete_all_power(dev);
    return error;
}

int __device_suspend_late(device* dev, pm_message_t state, bool async) {
    return suspend_late_or_noirq(dev, state, async, phase::late_early);
}
int __device_suspend_noirq(device* dev, pm_message_t state, bool async) {
    return suspend_late_or_noirq(dev, state, async, phase::noirq);
}

// Describes one downward phase to dpm_suspend_phase. The last argument of fn is true on a worker
// thread and false in the loop itself. The failed counter and step are recorded once per failed
// phase, not per device.
struct suspend_phase {
    list_link* from;
    list_link* to;
    int (*fn)(device*, pm_message_t, bool);
    const char* info;  // for messages: "" (main), " late", " noirq"
    const char* name;  // for the time report
    int* failed;
    suspend_stat_step step;
};

// The phase whose devices the asynchronous workers handle: phases never
// overlap (each ends waiting for all of them), so one of each suffices.
constinit const suspend_phase* async_suspend_phase;

// Reports its own failure, as the loop that queued it has moved on; fn has already stored the
// error in async_error. The final put drops the reference taken for the worker.
void async_suspend(void* data, async_seq) {
    auto* dev = static_cast<device*>(data);
    int error = async_suspend_phase->fn(dev, pm_message{pm_transition}, true);
    if (error) {
        dpm_save_failed_dev(dev_name(dev));
        pm_dev_err(dev, pm_transition, " async", error);
    }
    put_device(dev);
}

int dpm_suspend_phase(const suspend_phase& ph, pm_message_t state) {
    ktime_t start = ktime_get();
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    pm_transition = state.event;
    async_error = 0;
    async_suspend_phase = &ph;
    while (!list_empty(ph.from)) {
        // The last device goes first: from A, B, C the loop moves C to the head of the next list,
        // then B, then A, and that list again reads A, B, C.
        device* dev = to_device(ph.from->prev);
        // Keeps dev alive while the mutex is dropped, since the device may be removed during its
        // callback.
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        // Reset before the step starts, so that a parent waits for this run and is not let through
        // by the completion of an earlier phase.
        reinit_completion(&dev->power.completion);
        if (is_async(dev)) {
            get_device(dev);  // the worker's
            async_schedule(async_suspend, dev);
        } else {
            error = ph.fn(dev, state, false);
        }
        mutex_lock(&dpm_list_mtx);
        // Only a synchronous step sets error. Its device stays on the from list, so undoing this
        // phase passes it by.
        if (error) {
            pm_dev_err(dev, state.event, ph.info, error);
            dpm_save_failed_dev(dev_name(dev));
            put_device(dev);
            break;
        }
        // A device removed during its step has an empty entry and must not be linked again. An
        // asynchronous one moves as soon as it is queued, so it can fail when already on the next
        // list; the resume steps tell by its flags.
        if (!list_empty(&dev->power.entry)) list_move(&dev->power.entry, ph.to);
        put_device(dev);
        if (async_error) break;
    }
    mutex_unlock(&dpm_list_mtx);
    // Collects errors of workers still running, and also keeps ph valid for them: it is a local of
    // the caller, reached through async_suspend_phase.
    async_synchronize_full();
    if (!error) error = async_error;
    if (error) {
        (*ph.failed)++;
        dpm_save_failed_step(ph.step);
    } else {
        dpm_show_time(start, state.event, ph.name);
    }
    return error;
}

// ---- resume side ----

void device_resume_noirq(device* dev, pm_message_t state, bool async, int* result) {
    int error = 0;
    // The flag matters in a roll-back, where a device can be on this list although its noirq step
    // failed or was skipped. It then gets no callback and is just completed.
    if (!dev->power.syscore && !dev->power.direct_complete && dev->power.is_noirq_suspended) {
        dpm_wait(dev->parent, async);
        error = dpm_run_callback(choose(dev, state.event, phase::noirq), dev);
        dev->power.is_noirq_suspended = 0;
    }
    complete_all_power(dev);
    *result = error;
}

void device_resume_early(device* dev, pm_message_t state, bool async, int* result) {
    int error = 0;
    if (!dev->power.syscore && !dev->power.direct_complete && dev->power.is_late_suspended) {
        dpm_wait(dev->parent, async);
        error = dpm_run_callback(choose(dev, state.event, phase::late_early), dev);
        dev->power.is_late_suspended = 0;
    }
    // Stands outside the branch because the late step disabled runtime PM for each device that
    // reaches this list, with or without a callback.
    pm_runtime_enable(dev);
    complete_all_power(dev);
    *result = error;
}

void device_resume(device* dev, pm_message_t state, bool async, int* result) {
    int error = 0;
    if (dev->power.syscore) goto complete;
    // Runtime PM has been off since __device_suspend left this device alone, and this enable pairs
    // with that disable. No callback runs, so the parent is not waited for.
    if (dev->power.direct_complete) {
        pm_runtime_enable(dev);
        goto complete;
    }
    dpm_wait(dev->parent, async);
    device_lock(dev);
    dev->power.is_prepared = 0;  // children may be registered again
    if (dev->power.is_suspended) {
        error = run_main(dev, state.event, false);
        dev->power.is_suspended = 0;
    }
    device_unlock(dev);
complete:
    complete_all_power(dev);
    *result = error;
}

struct resume_phase {
    list_link* from;
    list_link* to;
    void (*fn)(device*, pm_message_t, bool, int*);
    // True moves the device before its step runs, false after it. In the second case the device
    // may have been removed by then, so the loop checks its entry first.
    bool move_first;
    const char* info;
    const char* name;
    int* failed;
    suspend_stat_step step;
};

constinit const resume_phase* async_resume_phase;

// Failures of asynchronous resumes are logged, not counted.
void async_resume(void* data, async_seq) {
    auto* dev = static_cast<device*>(data);
    int error;
    async_resume_phase->fn(dev, pm_message{pm_transition}, true, &error);
    if (error) pm_dev_err(dev, pm_transition, " async", error);
    put_device(dev);
}

void dpm_resume_phase(const resume_phase& ph, pm_message_t state) {
    ktime_t start = ktime_get();
    mutex_lock(&dpm_list_mtx);
    pm_transition = state.event;
    async_resume_phase = &ph;
    // One answer per device for the whole phase: queued here, or run below.
    const bool async_on = pm_async_enabled;
    list_link* pos;
    // All asynchronous devices are queued before the first synchronous one runs, so their place in
    // the list does not hold them up. Parents come first, so a parent's completion is reset before
    // its child is queued; otherwise the child could find it still complete and resume too early.
    list_for_each(pos, ph.from) {
        device* dev = to_device(pos);
        reinit_completion(&dev->power.completion);
        if (async_on && dev->power.async_suspend) {
            get_device(dev);
            async_schedule(async_resume, dev);
        }
    }
    while (!list_empty(ph.from)) {
        device* dev = to_device(ph.from->next);
        get_device(dev);
        // Appending also restores the order after a partial suspend: with A, B still on the target
        // list and C, D on this one, the result is A, B, C, D.
        if (ph.move_first) list_move_tail(&dev->power.entry, ph.to);
        mutex_unlock(&dpm_list_mtx);
        int error = 0;
        // Devices queued above are merely moved along here, and their workers may still be
        // running.
        if (!(async_on && dev->power.async_suspend)) ph.fn(dev, state, false, &error);
        // An error is counted for this device but does not stop the loop, so the remaining devices
        // still resume.
        if (error) {
            (*ph.failed)++;
            dpm_save_failed_step(ph.step);
            dpm_save_failed_dev(dev_name(dev));
            pm_dev_err(dev, state.event, ph.info, error);
        }
        mutex_lock(&dpm_list_mtx);
        if (!ph.move_first && !list_empty(&dev->power.entry)) list_move_tail(&dev->power.entry, ph.to);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    async_synchronize_full();
    dpm_show_time(start, state.event, ph.name);
}

}  // namespace

void dpm_save_failed_step(suspend_stat_step step) {
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = step;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
}

void dpm_save_failed_errno(int err) {
    suspend_stats.errno_[suspend_stats.last_failed_errno] = err;
    suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
}

// The first match wins: domain, type, class, bus. A domain's table is returned even if its slots
// are empty, and hides the other three. Falling back to the driver is left to the callers.
const dev_pm_ops* pm_provider_ops(device* dev) {
    if (dev->pm_domain) return &dev->pm_domain->ops;
    if (dev->type && dev->type->pm) return dev->type->pm;
    if (dev->class_ && dev->class_->pm) return dev->class_->pm;
    if (dev->bus && dev->bus->pm) return dev->bus->pm;
    return nullptr;
}

const char* pm_verb(int event) {
    switch (event) {
    case PM_EVENT_SUSPEND:
        return "suspend";
    case PM_EVENT_RESUME:
        return "resume";
    case PM_EVENT_FREEZE:
        return "freeze";
    case PM_EVENT_QUIESCE:
        return "quiesce";
    case PM_EVENT_HIBERNATE:
        return "hibernate";
    case PM_EVENT_THAW:
        return "thaw";
    case PM_EVENT_RESTORE:
        return "restore";
    case PM_EVENT_RECOVER:
        return "recover";
    default:
        return "(unknown PM event)";
    }
}

void __suspend_report_result(const char* function, void* fn, int ret) {
    if (ret) printk(KERN_ERR "%s(): %pF returns %d\n", function, fn, ret);
}
EXPORT_SYMBOL(__suspend_report_result);

void device_pm_sleep_init(device* dev) {
    dev->power.is_prepared = 0;
    dev->power.is_suspended = 0;
    dev->power.is_noirq_suspended = 0;
    dev->power.is_late_suspended = 0;
    init_completion(&dev->power.completion);
    // Starts out completed, so that waiting for a device no phase has handled yet returns at once.
    complete_all(&dev->power.completion);
    dev->power.wakeup = nullptr;
    INIT_LIST_HEAD(&dev->power.entry);
}

// Appending places a device behind a parent that was added earlier, and the phases depend on that
// order. A parent already prepared causes a warning, but the device is added all the same.
void device_pm_add(device* dev) {
    mutex_guard guard(&dpm_list_mtx);
    if (dev->parent && dev->parent->power.is_prepared)
        dev_warn(dev, "parent %s should not be sleeping\n", dev_name(dev->parent));
    list_add_tail(&dev->power.entry, &dpm_list);
}

void device_pm_remove(device* dev) {
    // Lets go whoever is waiting for this device, since no later phase will find it on a list and
    // complete it.
    complete_all(&dev->power.completion);
    mutex_lock(&dpm_list_mtx);
    // The entry is left empty and not just unlinked, because the phase loops test it with
    // list_empty after taking the mutex again.
    list_del_init(&dev->power.entry);
    mutex_unlock(&dpm_list_mtx);
    ignore_result(device_wakeup_disable(dev));
    pm_runtime_remove(dev);
}

void device_pm_lock() { mutex_lock(&dpm_list_mtx); }
void device_pm_unlock() { mutex_unlock(&dpm_list_mtx); }
// The three move functions take no lock themselves; the caller holds dpm_list_mtx through
// device_pm_lock.
void device_pm_move_before(device* deva, device* devb) { list_move_tail(&deva->power.entry, &devb->power.entry); }
void device_pm_move_after(device* deva, device* devb) { list_move(&deva->power.entry, &devb->power.entry); }
void device_pm_move_last(device* dev) {
    if (!list_empty(&dev->power.entry)) list_move_tail(&dev->power.entry, &dpm_list);  // not if removed meanwhile
}

// The mutex is held while fn runs, so fn must not add or remove devices through this code. Devices
// that a transition has moved to other lists are not visited.
void dpm_for_each_dev(void* data, void (*fn)(device* dev, void* data)) {
    if (!fn) return;
    mutex_guard guard(&dpm_list_mtx);
    list_link* pos;
    list_for_each(pos, &dpm_list) fn(to_device(pos), data);
}

// Lets sub wait for a device it is not related to in the tree. The result is the shared error, so
// it can stem from a device other than dev.
int device_pm_wait_for_dev(device* sub, device* dev) {
    dpm_wait(dev, sub->power.async_suspend);
    return async_error;
}

int dpm_prepare(pm_message_t state) {
    int error = 0;
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_list)) {
        // Takes the head afresh each round, as the list may change while the mutex is dropped.
        // Parents are thus prepared before their children.
        device* dev = to_device(dpm_list.next);
        get_device(dev);
        mutex_unlock(&dpm_list_mtx);
        error = device_prepare(dev, state);
        mutex_lock(&dpm_list_mtx);
        if (error) {
            // The device keeps its place at the head and is tried again in the next round, unless
            // it was removed meanwhile. Clearing error keeps the function from returning -EAGAIN
            // if the list is then empty.
            if (error == -EAGAIN) {
                put_device(dev);
                error = 0;
                continue;
            }
            printk(KERN_INFO "PM: Device %s not prepared for power transition: code %d\n", dev_name(dev), error);
            put_device(dev);
            break;
        }
        dev->power.is_prepared = 1;
        if (!list_empty(&dev->power.entry)) list_move_tail(&dev->power.entry, &dpm_prepared_list);
        put_device(dev);
    }
    mutex_unlock(&dpm_list_mtx);
    return error;
}

int dpm_suspend(pm_message_t state) {
    const suspend_phase ph = {&dpm_prepared_list, &dpm_suspended_list, __device_suspend, "", nullptr,
                              &suspend_stats.failed_suspend, SUSPEND_SUSPEND};
    return dpm_suspend_phase(ph, state);
}

// A failure is not rolled back here: devices stay on the prepared and suspended lists until
// dpm_resume and dpm_complete bring them back.
int dpm_suspend_start(pm_message_t state) {
    int error = dpm_prepare(state);
    if (error) {
        suspend_stats.failed_prepare++;
        dpm_save_failed_step(SUSPEND_PREPARE);
        return error;
    }
    return dpm_suspend(state);
}

int dpm_suspend_late(pm_message_t state) {
    const suspend_phase ph = {&dpm_suspended_list, &dpm_late_early_list, __device_suspend_late, " late", "late",
                              &suspend_stats.failed_suspend_late, SUSPEND_SUSPEND_LATE};
    int error = dpm_suspend_phase(ph, state);
    // Takes the devices already moved back to the suspended list, which leaves the caller just the
    // main phase to undo.
    if (error) dpm_resume_early(pm_message{resume_event(state.event)});
    return error;
}

int dpm_suspend_noirq(pm_message_t state) {
    // Device interrupts go off before the first noirq callback. dpm_resume_noirq turns them on
    // again, on the failure path below as well as in a normal resume.
    suspend_device_irqs();
    const suspend_phase ph = {&dpm_late_early_list, &dpm_noirq_list, __device_suspend_noirq, " noirq", "noirq",
                              &suspend_stats.failed_suspend_noirq, SUSPEND_SUSPEND_NOIRQ};
    int error = dpm_suspend_phase(ph, state);
    if (error) dpm_resume_noirq(pm_message{resume_event(state.event)});
    return error;
}

int dpm_suspend_end(pm_message_t state) {
    int error = dpm_suspend_late(state);
    if (error) return error;
    error = dpm_suspend_noirq(state);
    // The noirq phase has undone itself, but the late phase had succeeded and is undone here. A
    // late failure returns above because it has already been rolled back.
    if (error) dpm_resume_early(pm_message{resume_event(state.event)});
    return error;
}

void dpm_resume_noirq(pm_message_t state) {
    const resume_phase ph = {&dpm_noirq_list, &dpm_late_early_list, device_resume_noirq, true, " noirq", "noirq",
                             &suspend_stats.failed_resume_noirq, SUSPEND_RESUME_NOIRQ};
    dpm_resume_phase(ph, state);
    resume_device_irqs();
}

void dpm_resume_early(pm_message_t state) {
    const resume_phase ph = {&dpm_late_early_list, &dpm_suspended_list, device_resume_early, true, " early", "early",
                             &suspend_stats.failed_resume_early, SUSPEND_RESUME_EARLY};
    dpm_resume_phase(ph, state);
}

void dpm_resume_start(pm_message_t state) {
    dpm_resume_noirq(state);
    dpm_resume_early(state);
}

void dpm_resume(pm_message_t state) {
    // Without this, device_pm_wait_for_dev would go on returning the error of a failed suspend
    // during the resume.
    async_error = 0;
    const resume_phase ph = {&dpm_suspended_list, &dpm_prepared_list, device_resume, false, "", nullptr,
                             &suspend_stats.failed_resume, SUSPEND_RESUME};
    dpm_resume_phase(ph, state);
}

void dpm_complete(pm_message_t) {
    list_link done = LIST_HEAD_INIT(done);
    mutex_lock(&dpm_list_mtx);
    while (!list_empty(&dpm_prepared_list)) {
        // Taken from the tail and put at the head of done, A, B, C keep their order. The splice at
        // the end sets them before any D still on dpm_list, such as a device that was never
        // prepared.
        device* dev = to_device(dpm_prepared_list.prev);
        get_device(dev);
        dev->power.is_prepared = 0;
        list_move(&dev->power.entry, &done);
        mutex_unlock(&dpm_list_mtx);
        if (!dev->power.syscore) {
            device_lock(dev);
            const dev_pm_ops* ops = pm_provider_ops(dev);
            void (*cb)(device*) = ops ? ops->complete : nullptr;
            if (!cb && driver_ops(dev)) cb = driver_ops(dev)->complete;
            if (cb) cb(dev);
            device_unlock(dev);
            // Gives back the reference taken in device_prepare.
            pm_runtime_put(dev);
        }
        mutex_lock(&dpm_list_mtx);
        put_device(dev);
    }
    list_splice(&done, &dpm_list);
    mutex_unlock(&dpm_list_mtx);
}

void dpm_resume_end(pm_message_t state) {
    dpm_resume(state);
    dpm_complete(state);
}
