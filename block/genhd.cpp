// The disk registry: disks reachable by device number, each with the
// backing device its page cache writes to.
#include <ulvek/blkdev.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/kobject.h>
#include <ulvek/sysfs.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

class_ block_class = {.name = "block"};

namespace {
constinit spinlock disks_lock = {};
LIST_HEAD(disks);  // guards: disks_lock
kobject* block_depr;  // /sys/block: a link per disk

int genhd_device_init() {
    block_class.dev_kobj = sysfs_dev_block_kobj;  // /sys/dev/block/M:m
    int err = class_register(&block_class);
    if (err) return err;
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}

subsys_initcall(genhd_device_init);

// The disk in sysfs (and, through devtmpfs, in /dev), with the
// directories stacked devices link into.
int register_disk(gendisk* d) {
    device* dev = device_create(&block_class, nullptr, disk_devt(d), d, "%s", d->disk_name);
    if (IS_ERR(dev)) return PTR_ERR(dev);
    d->dev = dev;
    if (block_depr) ignore_result(sysfs_create_link(block_depr, &dev->kobj, kobject_name(&dev->kobj)));
    d->holder_dir = kobject_create_and_add("holders", &dev->kobj);
    d->slave_dir = kobject_create_and_add("slaves", &dev->kobj);
    return 0;
}

void unregister_disk(gendisk* d) {
    if (!d->dev) return;
    kobject_put(d->holder_dir);
    kobject_put(d->slave_dir);
    d->holder_dir = d->slave_dir = nullptr;
    if (block_depr) sysfs_remove_link(block_depr, kobject_name(&d->dev->kobj));
    device_unregister(d->dev);
    d->dev = nullptr;
}

}  // namespace

int add_disk(gendisk* d) {
    int err = bdi_init(&d->bdi);
    if (err) return err;
    d->bdi.name = d->disk_name;
    d->bdi.read_ahead_pages = 32;  // 128 KiB
    err = bdi_register_dev(&d->bdi, disk_devt(d));
    if (err) {
        bdi_destroy(&d->bdi);
        return err;
    }
    err = register_disk(d);
    if (err) {
        bdi_unregister(&d->bdi);
        bdi_destroy(&d->bdi);
        return err;
    }
    d->flags |= GENHD_FL_UP;
    spin_guard g(&disks_lock);
    list_add_tail(&d->disk_list, &disks);
    return 0;
}

void del_gendisk(gendisk* d) {
    {
        spin_guard g(&disks_lock);
        list_del_init(&d->disk_list);
    }
    d->flags &= ~GENHD_FL_UP;
    unregister_disk(d);
    bdi_unregister(&d->bdi);
    bdi_destroy(&d->bdi);
}

gendisk* get_gendisk(dev_t dev) {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        if (disk_devt(d) == dev) return d;
    }
    return nullptr;
}

unsigned disk_clear_events(gendisk* d, unsigned mask) {
    if (!d->fops || !d->fops->check_events) return 0;
    return d->fops->check_events(d, mask) & mask;
}

const char* bdevname(bdev* b, char* buf) {
    // Whole disks only: there are no partitions yet.
    gendisk* d = b->bd_disk ? b->bd_disk : get_gendisk(b->bd_dev);
    strlcpy(buf, d ? d->disk_name : "", BDEVNAME_SIZE);
    return buf;
}

backing_dev_info* blk_get_backing_dev_info(bdev* b) {
    return b->bd_disk ? &b->bd_disk->bdi : &noop_backing_dev_info;
}
