// The disk registry: disks reachable by device number, each with its
// request queue, its whole-disk statistics, and its lines in
// /proc/partitions and /proc/diskstats.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kobject.h>
#include <ulvek/percpu.h>
#include <ulvek/proc_fs.h>
#include <ulvek/random.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk.h"

class_ block_class = {.name = "block"};

namespace {
constinit spinlock disks_lock = {};
LIST_HEAD(disks);  // guards: disks_lock
kobject* block_depr;  // /sys/block: a link per disk

int genhd_device_init() {
    block_class.dev_kobj = sysfs_dev_block_kobj;  // /sys/dev/block/M:m
    int err = class_register(&block_class);
    if (err) return err;
    blk_dev_init();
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

gendisk* alloc_disk(int minors) {
    auto* d = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!d) return nullptr;
    d->whole_part.stats =
        static_cast<part_io_stats*>(__alloc_percpu(sizeof(part_io_stats), alignof(part_io_stats)));
    if (!d->whole_part.stats) {
        kfree(d);
        return nullptr;
    }
    d->whole_part.disk = d;
    atomic_set(&d->whole_part.refcount, 1);
    d->minors = minors;
    INIT_LIST_HEAD(&d->disk_list);
    rand_initialize_disk(d);
    return d;
}

void put_disk(gendisk* d) {
    if (!d) return;
    if (d->io_queue) blk_put_queue(d->io_queue);
    free_percpu(d->whole_part.stats);
    kfree(d->random_state);
    kfree(d);
}

int add_disk(gendisk* d) {
    blkdev_queue* q = d->io_queue;
    backing_dev_info* bdi = &q->backing_info;
    int err = bdi_register_dev(bdi, disk_devt(d));
    if (err) return err;
    err = register_disk(d);
    if (err) {
        bdi_unregister(bdi);
        return err;
    }
    d->flags |= GENHD_FL_UP;
    ignore_result(blk_register_queue(d));
    // The disk holds the queue until it is freed.
    WARN_ON_ONCE(!blk_get_queue(q));
    spin_guard g(&disks_lock);
    list_add_tail(&d->disk_list, &disks);
    return 0;
}

void del_gendisk(gendisk* d) {
    {
        spin_guard g(&disks_lock);
        list_del_init(&d->disk_list);
    }
    set_capacity(d, 0);
    d->flags &= ~GENHD_FL_UP;
    blk_unregister_queue(d);
    unregister_disk(d);
    bdi_unregister(&d->io_queue->backing_info);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) memset(per_cpu_ptr(d->whole_part.stats, cpu), 0, sizeof(part_io_stats));
    d->whole_part.stats_stamp = 0;
}

gendisk* get_gendisk(dev_t dev) {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        if (disk_devt(d) == dev) return d;
    }
    return nullptr;
}

disk_part* disk_map_sector_rcu(gendisk* d, sector_t) { return &d->whole_part; }

void disk_put_part_ref(disk_part* p) {
    // The whole disk's count never reaches zero here; partitions are torn
    // down by their own release once they exist.
    atomic_dec(&p->refcount);
}

void part_stat_sum(disk_part* p, part_io_stats* out) {
    memset(out, 0, sizeof(*out));
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        const part_io_stats* s = per_cpu_ptr(p->stats, cpu);
        for (int d = 0; d < 2; d++) {
            out->sectors[d] += s->sectors[d];
            out->ios[d] += s->ios[d];
            out->merges[d] += s->merges[d];
            out->ticks[d] += s->ticks[d];
        }
        out->io_ticks += s->io_ticks;
        out->time_in_queue += s->time_in_queue;
    }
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
    blkdev_queue* q = bdev_get_queue(b);
    return q ? &q->backing_info : &noop_backing_dev_info;
}

namespace {

// Both files walk the registry under its lock, one disk per record.
void* disk_seq_start(seq_file*, loff_t* pos) {
    spin_lock(&disks_lock);
    return seq_list_start(&disks, *pos);
}
void* disk_seq_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &disks, pos); }
void disk_seq_stop(seq_file*, void*) { spin_unlock(&disks_lock); }

int show_partition(seq_file* f, void* v) {
    gendisk* d = list_entry(static_cast<list_link*>(v), gendisk, disk_list);
    if (d->disk_list.prev == &disks) seq_puts(f, "major minor  #blocks  name\n\n");
    if (!get_capacity(d)) return 0;
    seq_printf(f, "%4d  %7d %10llu %s\n", d->major, d->first_minor,
               static_cast<unsigned long long>(get_capacity(d) >> 1), d->disk_name);
    return 0;
}

int diskstats_show(seq_file* f, void* v) {
    gendisk* d = list_entry(static_cast<list_link*>(v), gendisk, disk_list);
    disk_part* p = &d->whole_part;
    part_round_stats(0, p);
    part_io_stats s;
    part_stat_sum(p, &s);
    seq_printf(f, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", d->major, d->first_minor, d->disk_name,
               static_cast<unsigned long>(s.ios[0]), static_cast<unsigned long>(s.merges[0]),
               static_cast<unsigned long>(s.sectors[0]), jiffies_to_msecs(s.ticks[0]),
               static_cast<unsigned long>(s.ios[1]), static_cast<unsigned long>(s.merges[1]),
               static_cast<unsigned long>(s.sectors[1]), jiffies_to_msecs(s.ticks[1]), part_in_flight(p),
               jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
    return 0;
}

constexpr seq_operations partitions_op = {
    .start = disk_seq_start, .stop = disk_seq_stop, .next = disk_seq_next, .show = show_partition};
constexpr seq_operations diskstats_op = {
    .start = disk_seq_start, .stop = disk_seq_stop, .next = disk_seq_next, .show = diskstats_show};

int partitions_open(inode*, file* f) { return seq_open(f, &partitions_op); }
int diskstats_open(inode*, file* f) { return seq_open(f, &diskstats_op); }

constexpr file_operations proc_partitions_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release};
constexpr file_operations proc_diskstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release};

int proc_genhd_init() {
    proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
    proc_create("partitions", 0, nullptr, &proc_partitions_operations);
    return 0;
}

device_initcall(proc_genhd_init);

}  // namespace
