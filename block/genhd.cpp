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
#include <ulvek/idr.h>
#include <ulvek/kobject.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/percpu.h>
#include <ulvek/pm_runtime.h>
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
// The registered block majors, for /proc/devices: bucket major mod 255.
struct major_name_entry {
    major_name_entry* next;
    unsigned major;
    char name[16];
};
constexpr unsigned kMajorBuckets = 255;
constinit DEFINE_MUTEX(block_class_lock);
constinit major_name_entry* major_names[kMajorBuckets];  // guards: block_class_lock

// Numbers of major 259 for partitions beyond their disk's reserved minors.
// A partition gives its number back when its last reference goes, which is
// often in the RCU callback of its deletion (a soft interrupt), so every
// holder of the lock keeps soft interrupts off.
constexpr int kExtDevts = 1 << MINORBITS;
constinit spinlock ext_devt_lock = {};
constinit DEFINE_IDR(ext_devt_idr);  // the partitions; guards: ext_devt_lock

constinit spinlock disks_lock = {};
LIST_HEAD(disks);  // guards: disks_lock

// Ranges of device numbers whose driver makes a disk on the first open.
struct blk_region {
    list_link link;
    dev_t first;
    unsigned long count;
    void (*probe)(dev_t dev, void* data);
    void* data;
};
LIST_HEAD(regions);  // the latest registered first; guards: block_class_lock

// A disk already registered for the number, with a reference; never sleeps.
gendisk* find_listed_disk(dev_t dev, int* partno) {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        unsigned first = MINOR(disk_devt(d));
        if (MAJOR(dev) == static_cast<unsigned>(d->major_number) && MINOR(dev) >= first &&
            MINOR(dev) < first + static_cast<unsigned>(d->minor_count > 0 ? d->minor_count : 1)) {
            // Listed disks hold their driver's reference.
            get_disk(d);
            *partno = static_cast<int>(MINOR(dev) - first);
            return d;
        }
    }
    return nullptr;
}

bool region_has(const blk_region* r, dev_t dev) { return dev >= r->first && dev - r->first < r->count; }

kobject* block_depr;  // /sys/block: a link per disk

int genhd_device_init() {
    block_class.dev_kobj = sysfs_dev_block_kobj;  // /sys/dev/block/M:m
    int err = class_register(&block_class);
    if (err) return err;
    ignore_result(register_blkdev(BLOCK_EXT_MAJOR, "blkext"));
    blk_dev_init();
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}

subsys_initcall(genhd_device_init);

gendisk* dev_to_disk(device* dev) { return static_cast<gendisk*>(dev_get_drvdata(dev)); }

long disk_range_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minor_count);
}
long disk_ext_range_show(device* dev, device_attr*, char* buf) {
    gendisk* d = dev_to_disk(dev);
    return sprintf(buf, "%d\n", (d->disk_flags & DISK_EXT_NUMBERS) ? DISK_MAX_PARTS : d->minor_count);
}
long disk_removable_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", dev_to_disk(dev)->disk_flags & DISK_REMOVABLE ? 1 : 0);
}
long disk_ro_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", dev_to_disk(dev)->whole_part.read_only ? 1 : 0);
}
long disk_size_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(get_capacity(dev_to_disk(dev))));
}
long disk_alignment_offset_show(device* dev, device_attr*, char* buf) {
    const blk_limits& l = dev_to_disk(dev)->io_queue->dev_limits;
    return sprintf(buf, "%d\n", l.misaligned ? -1 : static_cast<int>(l.alignment_offset));
}
long disk_discard_alignment_show(device* dev, device_attr*, char* buf) {
    const blk_limits& l = dev_to_disk(dev)->io_queue->dev_limits;
    return sprintf(buf, "%d\n", l.discard_misalign ? -1 : static_cast<int>(l.discard_alignment));
}
long disk_capability_show(device* dev, device_attr*, char* buf) { return sprintf(buf, "%x\n", dev_to_disk(dev)->disk_flags); }
long disk_stat_show(device* dev, device_attr*, char* buf) { return part_stat_print(&dev_to_disk(dev)->whole_part, buf); }
long disk_inflight_show(device* dev, device_attr*, char* buf) {
    return part_inflight_print(&dev_to_disk(dev)->whole_part, buf);
}

constinit device_attr disk_attrs[] = {
    {{"range", 0444}, disk_range_show, nullptr},
    {{"ext_range", 0444}, disk_ext_range_show, nullptr},
    {{"removable", 0444}, disk_removable_show, nullptr},
    {{"ro", 0444}, disk_ro_show, nullptr},
    {{"size", 0444}, disk_size_show, nullptr},
    {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr},
    {{"discard_alignment", 0444}, disk_discard_alignment_show, nullptr},
    {{"capability", 0444}, disk_capability_show, nullptr},
    {{"stat", 0444}, disk_stat_show, nullptr},
    {{"inflight", 0444}, disk_inflight_show, nullptr},
};
constinit attribute* disk_attr_list[] = {
    &disk_attrs[0].attr, &disk_attrs[1].attr, &disk_attrs[2].attr, &disk_attrs[3].attr, &disk_attrs[4].attr,
    &disk_attrs[5].attr, &disk_attrs[6].attr, &disk_attrs[7].attr, &disk_attrs[8].attr, &disk_attrs[9].attr,
    nullptr,
};
constinit attribute_group disk_attr_group = {.attrs = disk_attr_list};

constinit const attribute_group* disk_attr_groups[] = {&disk_attr_group, nullptr};

// The disk's node under /dev: what its driver names, else its own name.
char* block_devnode(device* dev, u16* mode, u32*, u32*) {
    gendisk* d = dev_to_disk(dev);
    return d->devnode_hook ? d->devnode_hook(d, mode) : nullptr;
}

void disk_dev_release(device* dev) { kfree(dev); }

constexpr device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_dev_release,
};

// The disk in sysfs below its driver's device (and, through devtmpfs, in
// /dev), with its attributes and the directories stacked devices link into.
int register_disk(gendisk* d) {
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) return -ENOMEM;
    device_initialize(dev);
    dev->devt = disk_devt(d);
    dev->class_ = &block_class;
    dev->type = &disk_type;
    dev->parent = d->parent_device;
    dev->release = disk_dev_release;
    dev_set_drvdata(dev, d);
    int err = dev_set_name(dev, "%s", d->name);
    if (!err) err = device_add(dev);
    if (err) {
        put_device(dev);
        return err;
    }
    d->dev = dev;
    if (block_depr) ignore_result(sysfs_create_link(block_depr, &dev->kobj, kobject_name(&dev->kobj)));
    // Reclaim while the disk's device, or one it hangs under, resumes must
    // not wait for I/O to this disk.
    pm_runtime_set_memalloc_noio(dev, true);
    d->holder_dir = kobject_create_and_add("holders", &dev->kobj);
    d->slaves_dir = kobject_create_and_add("slaves", &dev->kobj);
    return 0;
}

void unregister_disk(gendisk* d) {
    if (!d->dev) return;
    pm_runtime_set_memalloc_noio(d->dev, false);
    kobject_put(d->holder_dir);
    kobject_put(d->slaves_dir);
    d->holder_dir = d->slaves_dir = nullptr;
    if (block_depr) sysfs_remove_link(block_depr, kobject_name(&d->dev->kobj));
    device_unregister(d->dev);
    d->dev = nullptr;
}

}  // namespace

gendisk* alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

// The box has one memory node: the node is only recorded.
gendisk* alloc_disk_node(int minors, int node) {
    auto* d = static_cast<gendisk*>(kzalloc(sizeof(gendisk), GFP_KERNEL));
    if (!d) return nullptr;
    d->whole_part.stats =
        static_cast<part_io_stats*>(__alloc_percpu(sizeof(part_io_stats), alignof(part_io_stats)));
    d->partition_slots = static_cast<part_slots*>(kzalloc(sizeof(part_slots) + sizeof(disk_part*), GFP_KERNEL));
    if (!d->whole_part.stats || !d->partition_slots) {
        free_percpu(d->whole_part.stats);
        kfree(d->partition_slots);
        kfree(d);
        return nullptr;
    }
    d->partition_slots->len = 1;
    d->partition_slots->part[0] = &d->whole_part;
    d->whole_part.disk = d;
    atomic_set(&d->whole_part.refcount, 1);
    atomic_set(&d->refs, 1);
    d->minor_count = minors;
    d->numa_node = node;
    INIT_LIST_HEAD(&d->disk_list);
    rand_initialize_disk(d);
    return d;
}

gendisk* get_disk(gendisk* d) {
    atomic_inc(&d->refs);
    return d;
}

void put_disk(gendisk* d) {
    if (!d || !atomic_dec_and_test(&d->refs)) return;
    // Only a removed (or never added) disk can lose its last reference:
    // a listed one is leaked rather than freed under the registry.
    if (WARN_ON_ONCE(d->disk_flags & DISK_UP)) return;
    disk_release_events(d);
    if (d->io_queue) blk_put_queue(d->io_queue);
    blk_free_devt(disk_devt(d));
    free_percpu(d->whole_part.stats);
    kfree(d->random_state);
    kfree(d->partition_slots);
    kfree(d);
}

int add_disk(gendisk* d) {
    blkdev_queue* q = d->io_queue;
    backing_dev_info* bdi = &q->backing_info;
    WARN_ON(d->minor_count && !(d->major_number || d->minor_base));
    WARN_ON(!d->minor_count && !(d->disk_flags & DISK_EXT_NUMBERS));
    if (!d->minor_count) {
        // No reserved minors: the disk itself takes a number of major 259.
        dev_t devt;
        int err = blk_alloc_devt(&d->whole_part, &devt);
        if (err) {
            WARN_ON(1);
            return err;
        }
        d->major_number = static_cast<int>(MAJOR(devt));
        d->minor_base = static_cast<int>(MINOR(devt));
    }
    if (!d->ev) disk_alloc_events(d);
    int err = bdi_register_dev(bdi, disk_devt(d));
    if (err) return err;
    err = register_disk(d);
    if (err) {
        bdi_unregister(bdi);
        return err;
    }
    d->disk_flags |= DISK_UP;
    ignore_result(blk_register_queue(d));
    // The disk holds the queue until it is freed.
    WARN_ON_ONCE(!blk_get_queue(q));
    if (bdi->dev) WARN_ON(sysfs_create_link(&d->dev->kobj, &bdi->dev->kobj, "bdi"));
    {
        spin_guard g(&disks_lock);
        list_add_tail(&d->disk_list, &disks);
    }
    // Partitions are read by opening the whole disk once; the open finds
    // the disk by its number, so it is on the list by now.
    if (disk_part_scan_enabled(d) && get_capacity(d)) {
        if (bdev* b = bdget(disk_devt(d))) {
            b->bd_invalidated = 1;
            if (!blkdev_get(b, FMODE_READ, nullptr)) blkdev_put(b, FMODE_READ);
        }
    }
    disk_add_events(d);
    return 0;
}

void del_gendisk(gendisk* d) {
    disk_del_events(d);
    // An open re-reads (and drops) the partitions under the whole disk's
    // mutex, and calls the driver there: the removal takes it too, so the
    // two never delete the same partition, and once it is released no open
    // reaches the driver or the partitions of this disk again.
    bdev* whole = bdget_disk(d, 0);
    if (whole) mutex_lock(&whole->bd_mutex);
    disk_part_iter it;
    disk_part_iter_init(&it, d, ITER_INCL_EMPTY | ITER_REVERSE);
    while (disk_part* p = disk_part_iter_next(&it)) {
        ignore_result(invalidate_partition(d, p->part_number));
        delete_partition(d, p->part_number);
    }
    disk_part_iter_exit(&it);
    ignore_result(invalidate_partition(d, 0));
    {
        // Lookups stop finding the disk: new opens fail with ENXIO, while
        // those already open keep it until their last close.
        spin_guard g(&disks_lock);
        spin_bh_guard e(&ext_devt_lock);
        list_del_init(&d->disk_list);
        d->disk_flags &= ~DISK_UP;
    }
    if (whole) {
        mutex_unlock(&whole->bd_mutex);
        bdput(whole);
    }
    set_capacity(d, 0);
    if (d->dev) sysfs_remove_link(&d->dev->kobj, "bdi");
    blk_unregister_queue(d);
    unregister_disk(d);
    d->parent_device = nullptr;
    bdi_unregister(&d->io_queue->backing_info);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) memset(per_cpu_ptr(d->whole_part.stats, cpu), 0, sizeof(part_io_stats));
    d->whole_part.stats_stamp = 0;
}

gendisk* get_gendisk(dev_t dev) {
    int partno;
    gendisk* d = get_gendisk_part(dev, &partno);
    if (d && partno) {
        put_disk(d);
        return nullptr;
    }
    return d;
}

disk_part* disk_map_sector_rcu(gendisk* d, sector_t sector) {
    part_slots* slots = rcu_dereference(d->partition_slots);
    auto in = [sector](disk_part* p) { return p && sector >= p->start_sector && sector < p->start_sector + part_nr_sects_read(p); };
    disk_part* p = rcu_dereference(slots->last_lookup);
    if (in(p)) return p;
    for (int i = 1; i < slots->len; i++) {
        p = rcu_dereference(slots->part[i]);
        if (in(p)) {
            rcu_assign_pointer(slots->last_lookup, p);
            return p;
        }
    }
    return &d->whole_part;
}

int disk_max_parts(const gendisk* d) { return (d->disk_flags & DISK_EXT_NUMBERS) ? DISK_MAX_PARTS : d->minor_count; }

bool disk_part_scan_enabled(const gendisk* d) { return disk_max_parts(d) > 1 && !(d->disk_flags & DISK_NO_PART_SCAN); }

int disk_expand_part_tbl(gendisk* d, int partno) {
    part_slots* old = d->partition_slots;
    int target = partno + 1;
    if (target < 0) return -EINVAL;
    if (disk_max_parts(d) && target > disk_max_parts(d)) return -EINVAL;
    if (target <= old->len) return 0;
    auto* n = static_cast<part_slots*>(kzalloc(sizeof(part_slots) + target * sizeof(disk_part*), GFP_KERNEL));
    if (!n) return -ENOMEM;
    n->len = target;
    memcpy(n->part, old->part, old->len * sizeof(disk_part*));
    rcu_assign_pointer(d->partition_slots, n);
    old->last_lookup = nullptr;
    kfree_rcu(old, rcu);
    return 0;
}

disk_part* disk_get_part(gendisk* d, int partno) {
    if (partno < 0) return nullptr;
    rcu_read_lock();
    part_slots* slots = rcu_dereference(d->partition_slots);
    disk_part* p = partno < slots->len ? rcu_dereference(slots->part[partno]) : nullptr;
    if (p && partno) get_device(&p->dev);
    rcu_read_unlock();
    return p;
}

gendisk* get_gendisk_part(dev_t dev, int* partno) {
    if (MAJOR(dev) == BLOCK_EXT_MAJOR) {
        // Mapped partitions are in their disk's table, and del_gendisk
        // deletes them before the driver drops the disk.
        spin_bh_guard g(&ext_devt_lock);
        auto* p = static_cast<disk_part*>(idr_find(&ext_devt_idr, static_cast<int>(MINOR(dev))));
        if (!p || !(p->disk->disk_flags & DISK_UP)) return nullptr;
        get_disk(p->disk);
        *partno = p->part_number;
        return p->disk;
    }
    gendisk* d = find_listed_disk(dev, partno);
    if (d) return d;
    // No disk yet: the driver of the number's range may make one.
    void (*probe)(dev_t, void*) = nullptr;
    void* data = nullptr;
    {
        mutex_guard g(&block_class_lock);
        blk_region* r;
        list_for_each_entry(r, &regions, link) {
            if (region_has(r, dev)) {
                probe = r->probe;
                data = r->data;
                break;
            }
        }
    }
    if (!probe) return nullptr;
    probe(dev, data);
    return find_listed_disk(dev, partno);
}

int blk_register_region(dev_t first, unsigned long count, void (*probe)(dev_t, void*), void* data) {
    auto* r = static_cast<blk_region*>(kzalloc(sizeof(blk_region), GFP_KERNEL));
    if (!r) return -ENOMEM;
    r->first = first;
    r->count = count;
    r->probe = probe;
    r->data = data;
    mutex_guard g(&block_class_lock);
    list_add(&r->link, &regions);
    return 0;
}

void blk_unregister_region(dev_t first, unsigned long count) {
    mutex_guard g(&block_class_lock);
    blk_region* r;
    list_for_each_entry(r, &regions, link) {
        if (r->first == first && r->count == count) {
            list_del(&r->link);
            kfree(r);
            return;
        }
    }
}

bdev* bdget_disk(gendisk* d, int partno) {
    if (partno < 0 || partno >= d->partition_slots->len || !d->partition_slots->part[partno]) return nullptr;
    return bdget(part_devt(d->partition_slots->part[partno]));
}

void set_device_ro(bdev* b, int flag) { b->bd_part->read_only = flag; }

void set_disk_ro(gendisk* d, int flag) {
    if (d->whole_part.read_only != flag && d->dev) {
        char event[] = "DISK_RO=1";
        char* envp[] = {event, nullptr};
        if (!flag) event[8] = '0';
        kobject_uevent_env(&d->dev->kobj, KOBJ_CHANGE, envp);
    }
    d->whole_part.read_only = flag;
    disk_part_iter it;
    disk_part_iter_init(&it, d, ITER_INCL_EMPTY);
    while (disk_part* p = disk_part_iter_next(&it)) p->read_only = flag;
    disk_part_iter_exit(&it);
}

void disk_part_iter_init(disk_part_iter* it, gendisk* d, unsigned flags) {
    it->disk = d;
    it->part = nullptr;
    it->flags = flags;
    if (flags & ITER_REVERSE) {
        rcu_read_lock();
        it->idx = rcu_dereference(d->partition_slots)->len - 1;
        rcu_read_unlock();
    } else {
        it->idx = (flags & (ITER_INCL_WHOLE | ITER_INCL_EMPTY_WHOLE)) ? 0 : 1;
    }
}

namespace {
// The whole disk's record lives as long as the disk: only partitions carry
// device references.
void iter_put(disk_part* p) {
    if (p && p->part_number) put_device(&p->dev);
}
}  // namespace

disk_part* disk_part_iter_next(disk_part_iter* it) {
    iter_put(it->part);
    it->part = nullptr;
    rcu_read_lock();
    part_slots* slots = rcu_dereference(it->disk->partition_slots);
    int end, step;
    if (it->flags & ITER_REVERSE) {
        step = -1;
        end = (it->flags & (ITER_INCL_WHOLE | ITER_INCL_EMPTY_WHOLE)) ? -1 : 0;
    } else {
        step = 1;
        end = slots->len;
    }
    for (; it->idx != end; it->idx += step) {
        if (it->idx < 0 || it->idx >= slots->len) continue;  // the table shrank under a reverse walk
        disk_part* p = rcu_dereference(slots->part[it->idx]);
        if (!p) continue;
        if (!part_nr_sects_read(p) && !(it->flags & ITER_INCL_EMPTY) &&
            !(it->idx == 0 && (it->flags & ITER_INCL_EMPTY_WHOLE)))
            continue;
        if (p->part_number) get_device(&p->dev);
        it->part = p;
        it->idx += step;
        break;
    }
    rcu_read_unlock();
    return it->part;
}

void disk_part_iter_exit(disk_part_iter* it) {
    iter_put(it->part);
    it->part = nullptr;
}

int invalidate_partition(gendisk* d, int partno) {
    bdev* b = bdget_disk(d, partno);
    if (!b) return 0;
    ignore_result(fsync_bdev(b));
    int res = __invalidate_device(b, true);
    bdput(b);
    return res;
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

char* disk_name(const gendisk* d, int partno, char* buf) {
    if (!partno) {
        snprintf(buf, BDEVNAME_SIZE, "%s", d->name);
    } else {
        size_t n = strlen(d->name);
        bool digit = n && d->name[n - 1] >= '0' && d->name[n - 1] <= '9';
        snprintf(buf, BDEVNAME_SIZE, digit ? "%sp%d" : "%s%d", d->name, partno);
    }
    return buf;
}

const char* bdevname(bdev* b, char* buf) {
    int partno = 0;
    if (b->bd_disk) {
        if (b->bd_part) partno = b->bd_part->part_number;
        return disk_name(b->bd_disk, partno, buf);
    }
    // Without probing: this may run where sleeping is not allowed.
    gendisk* d = find_listed_disk(b->bd_dev, &partno);
    if (!d) {
        return __bdevname(b->bd_dev, buf);
    }
    disk_name(d, partno, buf);
    put_disk(d);
    return buf;
}

const char* __bdevname(dev_t dev, char* buf) {
    snprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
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

// Each partition of the disk the flags select, in slot order.
template <typename Fn>
void for_each_part(gendisk* d, unsigned flags, Fn fn) {
    disk_part_iter it;
    disk_part_iter_init(&it, d, flags);
    while (disk_part* p = disk_part_iter_next(&it)) fn(p);
    disk_part_iter_exit(&it);
}

int show_partition(seq_file* f, void* v) {
    gendisk* d = list_entry(static_cast<list_link*>(v), gendisk, disk_list);
    if (d->disk_list.prev == &disks) seq_puts(f, "major minor  #blocks  name\n\n");
    // A removable disk that can have no partitions is left out.
    if (!get_capacity(d) || ((d->disk_flags & DISK_REMOVABLE) && !disk_max_parts(d)) ||
        (d->disk_flags & DISK_HIDE_PARTITION_INFO))
        return 0;
    for_each_part(d, ITER_INCL_WHOLE, [&](disk_part* p) {
        char name[BDEVNAME_SIZE];
        dev_t devt = part_devt(p);
        seq_printf(f, "%4u  %7u %10llu %s\n", MAJOR(devt), MINOR(devt),
                   static_cast<unsigned long long>(part_nr_sects_read(p) >> 1), disk_name(d, p->part_number, name));
    });
    return 0;
}

int diskstats_show(seq_file* f, void* v) {
    gendisk* d = list_entry(static_cast<list_link*>(v), gendisk, disk_list);
    for_each_part(d, ITER_INCL_EMPTY_WHOLE, [&](disk_part* p) {
        char name[BDEVNAME_SIZE];
        part_round_stats(0, p);
        part_io_stats s;
        part_stat_sum(p, &s);
        dev_t devt = part_devt(p);
        seq_printf(f, "%4u %7u %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(devt), MINOR(devt),
                   disk_name(d, p->part_number, name),
                   static_cast<unsigned long>(s.ios[0]), static_cast<unsigned long>(s.merges[0]),
                   static_cast<unsigned long>(s.sectors[0]), jiffies_to_msecs(s.ticks[0]),
                   static_cast<unsigned long>(s.ios[1]), static_cast<unsigned long>(s.merges[1]),
                   static_cast<unsigned long>(s.sectors[1]), jiffies_to_msecs(s.ticks[1]), part_in_flight(p),
                   jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
    });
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


// Start-up's names for the device to mount or resume from: a disk by its
// name, or one of its partitions by number (0 is the disk itself).
extern "C" dev_t blk_lookup_devt(const char* name, int partno) {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        if (strcmp(d->name, name)) continue;
        // A reserved minor names its partition before the partition exists.
        if (partno >= 0 && partno < d->minor_count) return MKDEV(d->major_number, d->minor_base + partno);
        dev_t devt = 0;
        for_each_part(d, ITER_INCL_EMPTY | ITER_INCL_WHOLE, [&](disk_part* p) {
            if (p->part_number == partno) devt = part_devt(p);
        });
        if (devt) return devt;
    }
    return 0;
}

namespace {
// Whether the partition table gave p a UUID that starts with the given
// text, in any case.
bool match_dev_by_uuid(const disk_part* p, const char* uuid, u32 len) {
    return p->meta_info && strncasecmp(p->meta_info->uuid, uuid, len) == 0;
}
}  // namespace

// The root named by its partition's UUID: the first partition, in disk
// order, whose UUID starts with uuid; with an offset, the partition that
// many numbers away from it on the same disk, if there is one.
extern "C" dev_t blk_lookup_partuuid(const char* uuid, u32 len, int offset) {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        disk_part_iter it;
        disk_part_iter_init(&it, d, ITER_INCL_EMPTY);
        disk_part* p;
        while ((p = disk_part_iter_next(&it)) && !match_dev_by_uuid(p, uuid, len)) {
        }
        dev_t devt = 0;
        if (p && !offset) {
            devt = part_devt(p);
        } else if (p) {
            if (disk_part* q = disk_get_part(d, p->part_number + offset)) {
                devt = part_devt(q);
                disk_put_part(q);
            }
        }
        disk_part_iter_exit(&it);
        if (p) return devt;
    }
    return 0;
}

namespace {
// A device number as the boot listing shows it: "0801" for small numbers,
// "103:00010" past them, in nine columns.
void format_devt(dev_t devt, char (&buf)[10]) {
    if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
        char tmp[10];
        snprintf(tmp, sizeof(tmp), "%02x%02x", MAJOR(devt), MINOR(devt));
        snprintf(buf, sizeof(buf), "%-9s", tmp);
    } else {
        snprintf(buf, sizeof(buf), "%03x:%05x", MAJOR(devt), MINOR(devt));
    }
}
}  // namespace

void printk_all_partitions() {
    spin_guard g(&disks_lock);
    gendisk* d;
    list_for_each_entry(d, &disks, disk_list) {
        if (!get_capacity(d) || (d->disk_flags & DISK_HIDE_PARTITION_INFO)) continue;
        for_each_part(d, ITER_INCL_WHOLE, [&](disk_part* p) {
            char num[10], name[BDEVNAME_SIZE];
            format_devt(part_devt(p), num);
            // The whole disk's line names the driver of the device it hangs under.
            const char* tail = "";
            const char* driver = "";
            if (!p->part_number) {
                device_driver* drv = d->parent_device ? d->parent_device->driver : nullptr;
                tail = drv ? " driver: " : " (driver?)";
                driver = drv ? drv->name : "";
            }
            printk("%s%s %10llu %s %s%s%s\n", p->part_number ? "  " : "", num,
                   static_cast<unsigned long long>(part_nr_sects_read(p) >> 1), disk_name(d, p->part_number, name),
                   p->meta_info ? p->meta_info->uuid : "", tail, driver);
        });
    }
}

int register_blkdev(unsigned major, const char* name) {
    mutex_guard g(&block_class_lock);
    unsigned result = 0;
    if (major == 0) {
        // A free major: the highest empty bucket below 255.
        for (unsigned i = kMajorBuckets - 1; i > 0; i--) {
            if (!major_names[i]) {
                major = i;
                break;
            }
        }
        if (major == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            return -EBUSY;
        }
        result = major;
    }
    major_name_entry** link = &major_names[major % kMajorBuckets];
    for (; *link; link = &(*link)->next) {
        if ((*link)->major == major) {
            printk("register_blkdev: cannot get major %u for %s\n", major, name);
            return -EBUSY;
        }
    }
    auto* e = static_cast<major_name_entry*>(kzalloc(sizeof(major_name_entry), GFP_KERNEL));
    if (!e) return -ENOMEM;
    e->major = major;
    strlcpy(e->name, name, sizeof(e->name));
    *link = e;
    return static_cast<int>(result);
}

void unregister_blkdev(unsigned major, const char* name) {
    mutex_guard g(&block_class_lock);
    major_name_entry** link = &major_names[major % kMajorBuckets];
    while (*link && (*link)->major != major) link = &(*link)->next;
    if (!*link || strcmp((*link)->name, name) != 0) {
        WARN(true, "unregister_blkdev: major %u is not registered as %s\n", major, name);
        return;
    }
    major_name_entry* e = *link;
    *link = e->next;
    kfree(e);
}

void blkdev_show(seq_file* f, long offset) {
    if (offset < 0 || offset >= static_cast<long>(kMajorBuckets)) return;
    mutex_guard g(&block_class_lock);
    for (major_name_entry* e = major_names[offset]; e; e = e->next) seq_printf(f, "%3u %s\n", e->major, e->name);
}

int blk_alloc_devt(disk_part* p, dev_t* devt) {
    gendisk* d = p->disk;
    if (p->part_number < d->minor_count) {
        *devt = MKDEV(d->major_number, d->minor_base + p->part_number);
        return 0;
    }
    idr_preload(GFP_KERNEL);
    int id;
    {
        spin_bh_guard g(&ext_devt_lock);
        id = idr_alloc(&ext_devt_idr, p, 0, kExtDevts, GFP_ATOMIC);
    }
    idr_preload_done();
    if (id < 0) return id == -ENOSPC ? -EBUSY : id;
    *devt = MKDEV(BLOCK_EXT_MAJOR, static_cast<unsigned>(id));
    return 0;
}

bool disk_pin_driver(gendisk* d) {
    module* owner = d->ops ? d->ops->owner : nullptr;
    return !owner || try_module_get(owner);
}

void disk_unpin_driver(gendisk* d) {
    if (module* owner = d->ops ? d->ops->owner : nullptr) module_put(owner);
}

void blk_unmap_devt(dev_t devt) {
    if (MAJOR(devt) != BLOCK_EXT_MAJOR) return;
    spin_bh_guard g(&ext_devt_lock);
    idr_replace(&ext_devt_idr, nullptr, static_cast<int>(MINOR(devt)));
}

void blk_free_devt(dev_t devt) {
    if (devt == 0 || MAJOR(devt) != BLOCK_EXT_MAJOR) return;
    spin_bh_guard g(&ext_devt_lock);
    idr_remove(&ext_devt_idr, static_cast<int>(MINOR(devt)));
}
