// The disk registry: disks reachable by device number, each with the
// backing device its page cache writes to.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/spinlock.h>

namespace {
constinit spinlock disks_lock = {};
LIST_HEAD(disks);  // guards: disks_lock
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
    spin_guard g(&disks_lock);
    list_add_tail(&d->disk_list, &disks);
    return 0;
}

void del_gendisk(gendisk* d) {
    {
        spin_guard g(&disks_lock);
        list_del_init(&d->disk_list);
    }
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
