// Power management on the scsi bus: system sleep quiesces each unit and
// calls its driver's operation (resumes run as asynchronous calls);
// runtime suspend goes through the unit's request queue; references keep
// units, targets and hosts awake while the mid-layer works on them.
#include <ulvek/async.h>
#include <ulvek/errno.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/string.h>

#include "scsi_priv.h"
#include <ulvek/export.h>

namespace {

// A unit without a driver, or whose driver has no operations table, gives null; callers then treat
// the missing callback as success.
const dev_pm_ops* driver_pm(device* dev) { return dev->driver ? dev->driver->pm : nullptr; }

// The runtime PM core answers -EACCES while runtime PM is disabled for a device; the reference is
// kept and 0 returned. For other errors the count that pm_runtime_get_sync raised is dropped here,
// so a caller that gets an error must not put.
int get_ref(device* dev) {
    int err = pm_runtime_get_sync(dev);
    if (err >= 0 || err == -EACCES) return 0;
    pm_runtime_put_sync(dev);
    return err;
}

int scsi_bus_prepare(device* dev) {
    if (scsi_is_sdev_device(dev)) async_synchronize_full_domain(&scsi_sd_probe_domain);
    if (scsi_is_host_device(dev)) ignore_result(scsi_complete_async_scans());
    return 0;
}

enum pm_kind { PM_SUSPEND, PM_FREEZE, PM_POWEROFF };

int scsi_bus_sleep(device* dev, pm_kind kind) {
    if (!scsi_is_sdev_device(dev)) return 0;
    // A unit its driver already runtime-suspended stays as it is.
    if (pm_runtime_suspended(dev)) return 0;
    // Wakes queued by scsi_bus_wake may still be running here; a late scsi_device_resume from one
    // of them would undo the quiesce below.
    async_synchronize_full_domain(&scsi_sd_pm_domain);
    scsi_device* s = to_scsi_device(dev);
    int err = scsi_device_quiesce(s);
    if (err) return err;
    const dev_pm_ops* pm = driver_pm(dev);
    int (*cb)(device*) = nullptr;
    if (pm) cb = kind == PM_SUSPEND ? pm->suspend : kind == PM_FREEZE ? pm->freeze : pm->poweroff;
    err = cb ? cb(dev) : 0;
    // The PM core does not resume a device whose own suspend failed, so the unit has to be taken
    // out of quiesce here.
    if (err) scsi_device_resume(s);
    return err;
}

int scsi_bus_suspend(device* dev) { return scsi_bus_sleep(dev, PM_SUSPEND); }
int scsi_bus_freeze(device* dev) { return scsi_bus_sleep(dev, PM_FREEZE); }
int scsi_bus_poweroff(device* dev) { return scsi_bus_sleep(dev, PM_POWEROFF); }

void set_active(device* dev) {
    // The runtime status can be set by hand only while runtime PM is disabled, hence the disable
    // and enable around it.
    pm_runtime_disable(dev);
    ignore_result(pm_runtime_set_active(dev));
    pm_runtime_enable(dev);
}

// The unit leaves quiesce after the driver's callback, so ordinary requests wait until the driver
// has brought it back. This happens even if the callback failed, or the unit would stay quiesced;
// only marking it runtime-active is skipped then.
void async_sdev_wake(device* dev, pm_kind kind) {
    const dev_pm_ops* pm = driver_pm(dev);
    int (*cb)(device*) = nullptr;
    if (pm) cb = kind == PM_SUSPEND ? pm->resume : kind == PM_FREEZE ? pm->thaw : pm->restore;
    int err = cb ? cb(dev) : 0;
    scsi_device_resume(to_scsi_device(dev));
    if (!err) set_active(dev);
}

void async_sdev_resume(void* dev, async_seq) { async_sdev_wake(static_cast<device*>(dev), PM_SUSPEND); }
void async_sdev_thaw(void* dev, async_seq) { async_sdev_wake(static_cast<device*>(dev), PM_FREEZE); }
void async_sdev_restore(void* dev, async_seq) { async_sdev_wake(static_cast<device*>(dev), PM_POWEROFF); }

// For a unit, 0 means the wake was scheduled, not that it worked: the driver's error stays inside
// async_sdev_wake.
int scsi_bus_wake(device* dev, async_func_t fn) {
    if (scsi_is_sdev_device(dev)) {
        async_schedule_domain(fn, dev, &scsi_sd_pm_domain);
        // Without asynchronous scanning units come back one after another.
        if (!scsi_scan_is_async()) async_synchronize_full_domain(&scsi_sd_pm_domain);
    } else {
        set_active(dev);
    }
    return 0;
}

int scsi_bus_resume(device* dev) { return scsi_bus_wake(dev, async_sdev_resume); }
int scsi_bus_thaw(device* dev) { return scsi_bus_wake(dev, async_sdev_thaw); }
int scsi_bus_restore(device* dev) { return scsi_bus_wake(dev, async_sdev_restore); }

int scsi_runtime_suspend(device* dev) {
    if (!scsi_is_sdev_device(dev)) return 0;
    blkdev_queue* q = to_scsi_device(dev)->request_queue;
    // An error here means the queue refuses to suspend, and the driver is not called at all.
    int err = blk_pre_runtime_suspend(q);
    if (err) return err;
    const dev_pm_ops* pm = driver_pm(dev);
    err = pm && pm->runtime_suspend ? pm->runtime_suspend(dev) : 0;
    // The queue needs the driver's result, success or failure, to settle its own state, so this
    // call must follow every accepted blk_pre_runtime_suspend.
    blk_post_runtime_suspend(q, err);
    return err;
}

int scsi_runtime_resume(device* dev) {
    if (!scsi_is_sdev_device(dev)) return 0;
    blkdev_queue* q = to_scsi_device(dev)->request_queue;
    blk_pre_runtime_resume(q);
    const dev_pm_ops* pm = driver_pm(dev);
    int err = pm && pm->runtime_resume ? pm->runtime_resume(dev) : 0;
    blk_post_runtime_resume(q, err);
    return err;
}

int scsi_runtime_idle(device* dev) {
    if (!scsi_is_sdev_device(dev)) return 0;
    pm_runtime_mark_last_busy(dev);
    ignore_result(pm_runtime_autosuspend(dev));
    // A return of 0 would let the PM core start a suspend itself; -EBUSY leaves it to the
    // autosuspend delay requested above, counted from the busy mark just set.
    return -EBUSY;
}

}  // namespace

constinit const dev_pm_ops scsi_bus_pm_ops = {
    .prepare = scsi_bus_prepare,
    .suspend = scsi_bus_suspend,
    .resume = scsi_bus_resume,
    .freeze = scsi_bus_freeze,
    .thaw = scsi_bus_thaw,
    .poweroff = scsi_bus_poweroff,
    .restore = scsi_bus_restore,
    .runtime_suspend = scsi_runtime_suspend,
    .runtime_resume = scsi_runtime_resume,
    .runtime_idle = scsi_runtime_idle,
};

int scsi_autopm_get_device(scsi_device* s) { return get_ref(&s->sdev_gendev); }
EXPORT_SYMBOL(scsi_autopm_get_device);
void scsi_autopm_put_device(scsi_device* s) { pm_runtime_put_sync(&s->sdev_gendev); }
EXPORT_SYMBOL(scsi_autopm_put_device);
// The reference is kept whatever the resume gave: the put that follows
// always drops one.
void scsi_autopm_get_target(scsi_target* t) { ignore_result(pm_runtime_get_sync(&t->dev)); }
void scsi_autopm_put_target(scsi_target* t) { pm_runtime_put_sync(&t->dev); }
int scsi_autopm_get_host(scsi_host* h) { return get_ref(&h->shost_gendev); }
void scsi_autopm_put_host(scsi_host* h) { pm_runtime_put_sync(&h->shost_gendev); }
