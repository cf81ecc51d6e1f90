// Driver binding: matching, probing, releasing, and the retry of devices
// whose probe asked to wait for something not there yet (deferred probe).
#include <ulvek/async.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include <ulvek/pm_runtime.h>

#include "base.h"

namespace {

constinit DEFINE_MUTEX(deferred_probe_mutex);  // guards: both lists and every device's deferred link
constinit list_link deferred_probe_pending_list = LIST_HEAD_INIT(deferred_probe_pending_list);
constinit list_link deferred_probe_active_list = LIST_HEAD_INIT(deferred_probe_active_list);
// Counts triggers so that really_probe can tell whether one fired while its probe was running.
constinit atomic_t deferred_trigger_count = ATOMIC_INIT(0);
// Stays false until deferred_probe_initcall; up to then deferred devices only gather on the
// pending list.
constinit bool driver_deferred_probe_enable;
// Probes now inside really_probe. A device waiting on a deferred list is not counted.
constinit atomic_t probe_count = ATOMIC_INIT(0);
constinit DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
// Retries run from the shared queue.
workqueue* deferred_wq() { return system_wq; }

void deferred_probe_work_func(work_item*);
constinit DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

void deferred_probe_work_func(work_item*) {
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private* p = list_first_entry(&deferred_probe_active_list, device_private, deferred_probe);
        // The reference keeps the device alive while the mutex is dropped below.
        device* dev = get_device(p->device);
        // Unlinking with re-initialisation leaves the link empty, which lets
        // driver_deferred_probe_add queue the device again if this retry defers too.
        list_del_init(&p->deferred_probe);
        // The probe must run without the mutex, because deferring or binding takes it again. The
        // list may change meanwhile, so the loop starts from its head each time.
        mutex_unlock(&deferred_probe_mutex);
        // Probed late: it depends on devices already there, so it suspends before them.
        device_pm_lock();
        device_pm_move_last(dev);
        device_pm_unlock();
        bus_probe_device(dev);
        mutex_lock(&deferred_probe_mutex);
        put_device(dev);
    }
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_add(device* dev) {
    mutex_guard guard(&deferred_probe_mutex);
    // A device already on either list stays where it is; adding its link twice would corrupt both
    // lists.
    if (list_empty(&dev->p->deferred_probe)) list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
}

// Announces the coming bind, then links driver and device to each other in sysfs. Needs
// dev->driver set. If the second link fails the first is taken back, so the caller finds both or
// neither.
int driver_sysfs_add(device* dev) {
    if (dev->bus) bus_notify(dev->bus, BUS_EV_BIND_DRIVER, dev);
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret) return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret) sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

void driver_sysfs_remove(device* dev) {
    device_driver* drv = dev->driver;
    if (drv) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

// A bus without a match function accepts every pairing of its drivers and devices.
bool driver_match_device(device_driver* drv, device* dev) { return !drv->bus->match || drv->bus->match(dev, drv); }

// Returns 1 when the device was bound and 0 when the probe failed, whatever the error. A zero lets
// the walk in device_attach go on to the next driver, while 1 ends it.
int really_probe(device* dev, device_driver* drv) {
    // Read before the probe starts, so that any trigger from here on shows up as a difference at
    // the deferral check.
    int local_trigger_count = atomic_read(&deferred_trigger_count);
    int ret;
    atomic_inc(&probe_count);
    // Resources left from an earlier binding would be released along with this one.
    WARN_ON(!list_empty(&dev->devres_head));
    dev->driver = drv;
    ret = driver_sysfs_add(dev);
    if (ret) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto probe_failed;
    }
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    // With no probe function on bus or driver, ret is still 0 from driver_sysfs_add and the device
    // counts as bound.
    if (ret) goto probe_failed;
    driver_bound_internal(dev);
    ret = 1;
    goto done;

probe_failed:
    // Managed resources go while dev->driver is still set; driver_sysfs_remove needs that pointer
    // too, so it is cleared only afterwards.
    devres_release_all(dev);
    driver_sysfs_remove(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    if (ret == -EPROBE_DEFER) {
        dev_info(dev, "Driver %s requests probe deferral\n", drv->name);
        driver_deferred_probe_add(dev);
        // Closes a race. Say the count was 4 at the start, and the awaited device bound during
        // this probe and raised it to 5: that trigger ran before this device was on the pending
        // list and missed it. As 4 differs from 5, another trigger is fired here.
        if (local_trigger_count != atomic_read(&deferred_trigger_count)) driver_deferred_probe_trigger();
    } else if (ret != -ENODEV && ret != -ENXIO) {
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
    }
    ret = 0;
done:
    atomic_dec(&probe_count);
    wake_up_all(&probe_waitqueue);
    return ret;
}

int __device_attach(device_driver* drv, void* data) {
    // Runs with the device lock already held by device_attach, so it takes none itself.
    device* dev = static_cast<device*>(data);
    if (!driver_match_device(drv, dev)) return 0;
    return driver_probe_device(drv, dev);
}

int __driver_attach(device* dev, void* data) {
    device_driver* drv = static_cast<device_driver*>(data);
    if (!driver_match_device(drv, dev)) return 0;
    // Parent before child, the same order as in driver_detach; mixing orders could deadlock.
    if (dev->parent) device_lock(dev->parent);
    device_lock(dev);
    // Checked under the lock, since another driver may have bound the device after the match. The
    // result is dropped so that one failed probe does not stop the walk over the remaining
    // devices.
    if (!dev->driver) ignore_result(driver_probe_device(drv, dev));
    device_unlock(dev);
    if (dev->parent) device_unlock(dev->parent);
    return 0;
}

}  // namespace

void driver_deferred_probe_trigger() {
    if (!driver_deferred_probe_enable) return;
    {
        mutex_guard guard(&deferred_probe_mutex);
        atomic_inc(&deferred_trigger_count);
        // Moves all waiting devices at once and leaves the pending list empty. Devices that defer
        // again during the retry collect there for the next trigger, so the worker does not spin
        // on them.
        list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    }
    queue_work(deferred_wq(), &deferred_probe_work);
}

void driver_deferred_probe_del(device* dev) {
    mutex_guard guard(&deferred_probe_mutex);
    // Harmless for a device on neither list, whose link is empty. A device without private data
    // has no link to remove.
    if (dev->p) list_del_init(&dev->p->deferred_probe);
}

int deferred_probe_initcall() {
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    // Waits for the retries just queued before the initcall returns.
    flush_workqueue(deferred_wq());
    return 0;
}
late_initcall(deferred_probe_initcall);

bool device_is_bound(device* dev) { return dev->p && klist_node_attached(&dev->p->knode_driver); }

void driver_bound_internal(device* dev) {
    if (klist_node_attached(&dev->p->knode_driver)) {
        printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
    // A bound device needs no retry, so it leaves the lists before the trigger can move it to the
    // active one.
    driver_deferred_probe_del(dev);
    // Each new binding may supply what a deferred device was waiting for.
    driver_deferred_probe_trigger();
    if (dev->bus) bus_notify(dev->bus, BUS_EV_BOUND_DRIVER, dev);
}

// Binds without calling any probe. The caller must have set dev->driver, and clears it again on
// failure as device_attach does.
int device_bind_driver(device* dev) {
    int ret = driver_sysfs_add(dev);
    if (!ret) driver_bound_internal(dev);
    return ret;
}

// Runtime power management settles before a probe and may idle the device
// after it.
int driver_probe_device(device_driver* drv, device* dev) {
    if (!device_is_registered(dev)) return -ENODEV;
    ignore_result(pm_runtime_barrier(dev));
    int ret = really_probe(dev, drv);
    ignore_result(pm_request_idle(dev));
    return ret;
}

// Returns 1 if the device ends up bound, 0 if no driver took it, and a negative error if it has no
// bus or is not registered.
int device_attach(device* dev) {
    if (!dev->bus) return -EINVAL;
    if (!device_is_registered(dev)) return -ENODEV;
    int ret;
    device_lock(dev);
    if (dev->driver) {
        // A driver set beforehand but not yet on the driver's list is bound directly, without a
        // probe.
        if (klist_node_attached(&dev->p->knode_driver)) {
            ret = 1;
        } else if (device_bind_driver(dev) == 0) {
            ret = 1;
        } else {
            ret = 0;
            dev->driver = nullptr;
        }
    } else {
        ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
        ignore_result(pm_request_idle(dev));
    }
    device_unlock(dev);
    return ret;
}

int driver_attach(device_driver* drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

// Expects the device lock to be held; does nothing when no driver is bound.
void __device_release_driver(device* dev) {
    device_driver* drv = dev->driver;
    if (!drv) return;
    // The driver's remove finds its device awake.
    ignore_result(pm_runtime_get_sync(dev));
    // Reads dev->driver to find the links, so it has to come before the pointer is cleared.
    driver_sysfs_remove(dev);
    if (dev->bus) bus_notify(dev->bus, BUS_EV_UNBIND_DRIVER, dev);
    ignore_result(__pm_runtime_idle(dev, RPM_GET_PUT));
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    // Only after the remove callback, which may still use the managed resources.
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
    klist_remove(&dev->p->knode_driver);
    if (dev->bus) bus_notify(dev->bus, BUS_EV_UNBOUND_DRIVER, dev);
}

void device_release_driver(device* dev) {
    device_lock(dev);
    __device_release_driver(dev);
    device_unlock(dev);
}

void driver_detach(device_driver* drv) {
    for (;;) {
        spin_lock(&drv->p->klist_devices.lock);
        if (list_empty(&drv->p->klist_devices.list)) {
            spin_unlock(&drv->p->klist_devices.lock);
            break;
        }
        // Takes the last entry, so the most recently bound device is released first. Each release
        // unlinks its node, which is what ends the loop.
        device_private* p = list_last_entry(&drv->p->klist_devices.list, device_private, knode_driver.link);
        // Taken under the spinlock so that the device cannot vanish before its own lock is held;
        // that lock may sleep and cannot be taken here.
        device* dev = get_device(p->device);
        spin_unlock(&drv->p->klist_devices.lock);
        if (dev->parent) device_lock(dev->parent);
        device_lock(dev);
        // Another path may have unbound the device, or bound it elsewhere, between dropping the
        // spinlock and getting the device lock.
        if (dev->driver == drv) __device_release_driver(dev);
        device_unlock(dev);
        if (dev->parent) device_unlock(dev->parent);
        put_device(dev);
    }
}

void wait_for_device_probe() {
    // Waits for running probes and then for asynchronous work; devices still deferred do not hold
    // it up.
    wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
    async_synchronize_full();
}

int driver_probe_done() { return atomic_read(&probe_count) ? -EBUSY : 0; }
