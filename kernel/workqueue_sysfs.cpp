// /sys/bus/workqueue/devices/<name>: the workqueues created for user space
// to see and tune: whether they are per-CPU, their limit of active items and,
// for unbound ones, their pools, nice level, CPU mask and NUMA switch.
#include <asm/page.h>
#include <ulvek/bitmap.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/workqueue.h>

#include "workqueue_internal.h"

// Publishes a workqueue as a device whose small text files let user space read and tune it.
// wq_sysfs_init registers the bus at boot; from then on workqueue_sysfs_register allocates a
// wq_device per queue, and the file callbacks find the queue from the embedded device through
// dev_to_wq. The files in wq_group come with the bus, those for unbound queues are added one by
// one once the device exists. The device only borrows the queue, so the queue must outlive the
// call to workqueue_sysfs_unregister.
struct wq_device {
    workqueue* wq;
    device dev;
};

namespace {

workqueue* dev_to_wq(device* dev) { return container_of(dev, wq_device, dev)->wq; }

long per_cpu_show(device* dev, device_attr*, char* buf) {
    // The negation gives 1 for a per-CPU queue and 0 for an unbound one.
    return snprintf(buf, PAGE_SIZE, "%d\n", !(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

long max_active_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", workqueue_max_active(dev_to_wq(dev)));
}

long max_active_store(device* dev, device_attr*, const char* buf, size_t count) {
    int v;
    // A limit must be positive: "0" or "-3" gives -EINVAL, as does text that is no number, and the
    // old limit stays.
    if (kstrtoint(buf, 10, &v) || v <= 0) return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), v);
    return static_cast<long>(count);
}

long pool_ids_show(device* dev, device_attr*, char* buf) {
    workqueue* wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    // Entry 0 is the only one read, so the output is a single pair such as "0:12", or "0:-1" if
    // that entry is empty.
    pool_workqueue* pwq = wq->numa_pwq_tbl[0];
    return snprintf(buf, PAGE_SIZE, "0:%d\n", pwq ? pwq->pool->id : -1);
}

long nice_show(device* dev, device_attr*, char* buf) {
    workqueue* wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    return snprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

long cpumask_show(device* dev, device_attr*, char* buf) {
    workqueue* wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    // %*pb takes the number of bits as its field width, which has to be an int, hence the cast.
    return snprintf(buf, PAGE_SIZE, "%*pb\n", static_cast<int>(nr_cpu_ids), wq->unbound_attrs->mask.bits);
}

long numa_show(device* dev, device_attr*, char* buf) {
    workqueue* wq = dev_to_wq(dev);
    mutex_guard g(&wq->mutex);
    return snprintf(buf, PAGE_SIZE, "%d\n", !wq->unbound_attrs->no_numa);
}

// A write changes a copy of the current attributes and applies it whole.
template <int (*Change)(workqueue_attrs*, const char*, size_t)>
long attrs_store(device* dev, device_attr*, const char* buf, size_t count) {
    workqueue* wq = dev_to_wq(dev);
    workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!attrs) return -ENOMEM;
    mutex_lock(&wq->mutex);
    *attrs = *wq->unbound_attrs;
    mutex_unlock(&wq->mutex);
    // The parser works on the copy alone, so bad text ends in an error with the queue's own
    // attributes untouched.
    int err = Change(attrs, buf, count);
    if (!err) err = apply_workqueue_attrs(wq, attrs);
    free_workqueue_attrs(attrs);
    return err ? err : static_cast<long>(count);
}

int change_nice(workqueue_attrs* a, const char* buf, size_t) {
    int v;
    if (kstrtoint(buf, 10, &v) || v < -20 || v > 19) return -EINVAL;
    a->nice = v;
    return 0;
}

int change_cpumask(workqueue_attrs* a, const char* buf, size_t count) {
    return bitmap_parse(buf, static_cast<unsigned int>(count), a->mask.bits, nr_cpu_ids);
}

int change_numa(workqueue_attrs* a, const char* buf, size_t) {
    int v;
    if (kstrtoint(buf, 10, &v)) return -EINVAL;
    // The file says whether NUMA is on, the field whether it is off: "1" stores false, "0" stores
    // true, and other non-zero numbers count as on.
    a->no_numa = !v;
    return 0;
}

device_attr wq_attrs[] = {
    {{"per_cpu", 0444}, per_cpu_show, nullptr},
    {{"max_active", 0644}, max_active_show, max_active_store},
};

// Kept out of wq_group because per-CPU queues share the same bus and must not show these files.
device_attr wq_unbound_attrs[] = {
    {{"pool_ids", 0444}, pool_ids_show, nullptr},
    {{"nice", 0644}, nice_show, attrs_store<change_nice>},
    {{"cpumask", 0644}, cpumask_show, attrs_store<change_cpumask>},
    {{"numa", 0644}, numa_show, attrs_store<change_numa>},
};

// A new entry in wq_attrs shows up only if it is listed here too, before the closing null.
attribute* wq_attr_list[] = {&wq_attrs[0].attr, &wq_attrs[1].attr, nullptr};
const attribute_group wq_group = {.name = nullptr, .is_visible = nullptr, .attrs = wq_attr_list, .bin_attrs = nullptr};
const attribute_group* wq_groups[] = {&wq_group, nullptr};

bus_type wq_subsys = {.name = "workqueue", .dev_groups = wq_groups};
bool wq_subsys_registered;

// Runs when the last reference to the device goes, which can be later than device_unregister if
// someone still holds one. So wq_device must not be freed directly.
void wq_device_release(device* dev) { kfree(container_of(dev, wq_device, dev)); }

int __init wq_sysfs_init() {
    int err = subsys_virtual_register(&wq_subsys, nullptr);
    wq_subsys_registered = !err;
    return err;
}

}  // namespace

core_initcall(wq_sysfs_init);

int workqueue_sysfs_register(workqueue* wq) {
    if (WARN_ON(wq->flags & __WQ_ORDERED)) return -EINVAL;
    // Without the bus this reports success and makes no device, so a queue does not fail for want
    // of sysfs.
    if (!wq_subsys_registered) return 0;
    auto* wq_dev = static_cast<wq_device*>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev) return -ENOMEM;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    int err = dev_set_name(&wq_dev->dev, "%s", wq->name);
    // Announce the device only once its files are all there.
    wq_dev->dev.kobj.uevent_suppress = true;
    if (!err) err = device_register(&wq_dev->dev);
    if (err) {
        put_device(&wq_dev->dev);
        return err;
    }
    wq->wq_dev = wq_dev;
    if (wq->flags & WQ_UNBOUND) {
        for (const device_attr& a : wq_unbound_attrs) {
            err = device_create_file(&wq_dev->dev, &a);
            if (err) {
                // This also removes the files made in earlier rounds and may free wq_dev, which
                // must not be used afterwards.
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return err;
            }
        }
    }
    wq_dev->dev.kobj.uevent_suppress = false;
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

void workqueue_sysfs_unregister(workqueue* wq) {
    wq_device* wq_dev = wq->wq_dev;
    if (!wq_dev) return;
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}
