// Disk media events: disks whose driver can tell that a medium changed or
// that the eject button was pressed are polled; events seen are kept until
// the block-device layer clears them, and new ones reach user space as
// "change" uevents. Polling stops while a disk is blocked (opened, held by
// an exclusive writer, going away).
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/guard.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "blk.h"

struct disk_events {
    list_link node;  // on disk_events_list; guards: disk_events_mutex
    gendisk* disk;
    spinlock lock;       // guards: block, pending, clearing and whether a poll is queued
    mutex block_mutex;   // once disk_block_events returns, no check runs or waits
    int block;           // polling runs only at 0
    unsigned pending;    // seen and not yet cleared
    unsigned clearing;   // asked to be cleared, not yet passed to the driver
    long poll_msecs;     // -1: the default
    delayed_work dwork;
};

namespace {

constinit DEFINE_MUTEX(disk_events_mutex);
constinit LIST_HEAD(disk_events_list);  // disk_events::node
// Milliseconds between polls of disks that cannot signal their events; 0: none.
constinit unsigned long disk_events_dfl_poll_msecs;

constexpr const char* disk_event_names[] = {"media_change", "eject_request"};
constexpr const char* disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};

unsigned long disk_events_poll_jiffies(gendisk* d) {
    disk_events* ev = d->ev;
    unsigned long msecs = 0;
    if (ev->poll_msecs >= 0)
        msecs = static_cast<unsigned long>(ev->poll_msecs);
    else if (d->supported_events & ~d->async_capable_events)
        msecs = disk_events_dfl_poll_msecs;
    return msecs_to_jiffies(static_cast<unsigned>(msecs));
}

void __disk_unblock_events(gendisk* d, bool check_now) {
    disk_events* ev = d->ev;
    spin_irqsave_guard g(&ev->lock);
    if (WARN_ON(ev->block <= 0)) return;
    if (--ev->block) return;
    unsigned long intv = disk_events_poll_jiffies(d);
    set_timer_slack(&ev->dwork.timer, static_cast<int>(intv / 4));
    if (check_now)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

// Asks the driver, keeps what it reports and tells user space of new
// events the disk reports.
void disk_check_events(disk_events* ev, unsigned* clearing_ptr) {
    gendisk* d = ev->disk;
    unsigned clearing = *clearing_ptr;
    unsigned events = d->ops->check_events(d, clearing);
    {
        spin_irq_guard g(&ev->lock);
        events &= ~ev->pending;
        ev->pending |= events;
        // A flush that came meanwhile keeps its bits for the next check.
        *clearing_ptr &= ~clearing;
        unsigned long intv = disk_events_poll_jiffies(d);
        if (!ev->block && intv) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
    char* envp[3];
    int n = 0;
    for (unsigned i = 0; i < 2; i++)
        if (events & d->supported_events & (1u << i)) envp[n++] = const_cast<char*>(disk_uevents[i]);
    envp[n] = nullptr;
    if (n) ignore_result(kobject_uevent_env(&d->dev->kobj, KOBJ_CHANGE, envp));
}

void disk_events_workfn(work_item* w) {
    disk_events* ev = container_of(to_delayed_work(w), disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

long events_print(unsigned events, char* buf) {
    long n = 0;
    for (unsigned i = 0; i < 2; i++)
        if (events & (1u << i)) n += sprintf(buf + n, "%s ", disk_event_names[i]);
    if (n) buf[n - 1] = '\n';
    return n;
}

gendisk* dev_disk(device* dev) { return static_cast<gendisk*>(dev_get_drvdata(dev)); }

long disk_events_show(device* dev, device_attr*, char* buf) { return events_print(dev_disk(dev)->supported_events, buf); }
long disk_events_async_show(device* dev, device_attr*, char* buf) {
    return events_print(dev_disk(dev)->async_capable_events, buf);
}
long disk_events_poll_msecs_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%ld\n", dev_disk(dev)->ev->poll_msecs);
}
long disk_events_poll_msecs_store(device* dev, device_attr*, const char* buf, size_t count) {
    gendisk* d = dev_disk(dev);
    long intv;
    if (!count || sscanf(buf, "%ld", &intv) != 1) return -EINVAL;
    if (intv < 0 && intv != -1) return -EINVAL;
    disk_block_events(d);
    d->ev->poll_msecs = intv;
    __disk_unblock_events(d, true);
    return static_cast<long>(count);
}

constinit device_attr events_attrs[] = {
    {{"events", 0444}, disk_events_show, nullptr},
    {{"events_async", 0444}, disk_events_async_show, nullptr},
    {{"events_poll_msecs", 0644}, disk_events_poll_msecs_show, disk_events_poll_msecs_store},
};

int disk_events_set_dfl_poll_msecs(const char* val, const kernel_param* kp) {
    if (int ret = param_set_ulong(val, kp)) return ret;
    mutex_guard g(&disk_events_mutex);
    disk_events* ev;
    list_for_each_entry(ev, &disk_events_list, node) disk_flush_events(ev->disk, 0);
    return 0;
}

constexpr param_ops disk_events_dfl_poll_msecs_ops = {0, disk_events_set_dfl_poll_msecs, param_get_ulong,
                                                             nullptr};
[[gnu::used, gnu::section("__param"), gnu::aligned(sizeof(void*))]] const kernel_param
    __param_block_events_dfl_poll_msecs = {"block.events_dfl_poll_msecs", &disk_events_dfl_poll_msecs_ops, 0644, -1,
                                           0, &disk_events_dfl_poll_msecs};

}  // namespace

void disk_block_events(gendisk* d) {
    disk_events* ev = d->ev;
    if (!ev) return;
    mutex_guard m(&ev->block_mutex);
    bool cancel;
    {
        spin_irqsave_guard g(&ev->lock);
        cancel = !ev->block++;
    }
    // Waits for a running check; polling starts again only at unblock.
    if (cancel) cancel_delayed_work_sync(&ev->dwork);
}

void disk_unblock_events(gendisk* d) {
    if (d->ev) __disk_unblock_events(d, false);
}

void disk_flush_events(gendisk* d, unsigned mask) {
    disk_events* ev = d->ev;
    if (!ev) return;
    spin_irq_guard g(&ev->lock);
    ev->clearing |= mask;
    if (!ev->block) mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

unsigned disk_clear_events(gendisk* d, unsigned mask) {
    disk_events* ev = d->ev;
    // A driver given its operations after the disk was added: ask it directly.
    if (!ev) return d->ops && d->ops->check_events ? d->ops->check_events(d, mask) & mask : 0;
    disk_block_events(d);
    unsigned clearing;
    {
        spin_irq_guard g(&ev->lock);
        clearing = mask | ev->clearing;
        ev->clearing = 0;
    }
    disk_check_events(ev, &clearing);
    // A flush during the check: the next one runs at once.
    __disk_unblock_events(d, read_once(ev->clearing) != 0);
    unsigned pending;
    {
        spin_irq_guard g(&ev->lock);
        pending = ev->pending & mask;
        ev->pending &= ~mask;
    }
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

void disk_alloc_events(gendisk* d) {
    if (!d->ops || !d->ops->check_events) return;
    auto* ev = static_cast<disk_events*>(kzalloc(sizeof(disk_events), GFP_KERNEL));
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", d->name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = d;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    d->ev = ev;
}

void disk_add_events(gendisk* d) {
    if (!d->ev) return;
    for (const device_attr& a : events_attrs) {
        if (device_create_file(d->dev, &a)) {
            pr_warn("%s: failed to create sysfs files for events\n", d->name);
            break;
        }
    }
    {
        mutex_guard g(&disk_events_mutex);
        list_add_tail(&d->ev->node, &disk_events_list);
    }
    __disk_unblock_events(d, true);
}

void disk_del_events(gendisk* d) {
    if (!d->ev) return;
    disk_block_events(d);
    {
        mutex_guard g(&disk_events_mutex);
        list_del_init(&d->ev->node);
    }
    for (const device_attr& a : events_attrs) device_remove_file(d->dev, &a);
}

void disk_release_events(gendisk* d) {
    if (!d->ev) return;
    WARN_ON_ONCE(d->ev->block != 1);
    kfree(d->ev);
    d->ev = nullptr;
}
