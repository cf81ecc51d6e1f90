// Partitions: adding one from a table scan as a child device of its disk,
// removing it while I/O may still look it up, re-reading a disk's table,
// and reading one sector through the device's page cache for the parsers.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/pagemap.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk.h"
#include "partitions/check.h"

// Manages the life of a disk_part, which embeds its device and is freed by that device's release.
// rescan_partitions drops the old partitions, scans the table and calls add_partition for each one
// found, starting over if the driver unlocks more capacity. add_partition registers the device
// before it publishes the object in the disk's slot table. delete_partition clears the slot first,
// then unregisters the device and drops the initial reference; the last reference defers the final
// put past an RCU grace period. The rest prints sysfs attributes and reads sectors.
long part_stat_print(disk_part* p, char* buf) {
    part_round_stats(0, p);
    part_io_stats s;
    part_stat_sum(p, &s);
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", static_cast<unsigned long>(s.ios[0]),
                   static_cast<unsigned long>(s.merges[0]), static_cast<unsigned long long>(s.sectors[0]),
                   jiffies_to_msecs(s.ticks[0]), static_cast<unsigned long>(s.ios[1]),
                   static_cast<unsigned long>(s.merges[1]), static_cast<unsigned long long>(s.sectors[1]),
                   jiffies_to_msecs(s.ticks[1]), part_in_flight(p), jiffies_to_msecs(s.io_ticks),
                   jiffies_to_msecs(s.time_in_queue));
}

// The counters are read one after the other without a lock, so the pair is not an exact snapshot.
long part_inflight_print(disk_part* p, char* buf) {
    return sprintf(buf, "%8u %8u\n", atomic_read(&p->inflight[0]), atomic_read(&p->inflight[1]));
}

namespace {

// Valid only for a device embedded in a disk_part, which the show functions below rely on.
disk_part* dev_to_part(device* dev) { return container_of(dev, disk_part, dev); }

long part_partition_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", dev_to_part(dev)->part_number);
}
long part_start_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->start_sector));
}
long part_size_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(part_nr_sects_read(dev_to_part(dev))));
}
long part_ro_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", dev_to_part(dev)->read_only ? 1 : 0);
}
long part_alignment_offset_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(dev_to_part(dev)->alignment_offset));
}
long part_discard_alignment_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}
long part_stat_show(device* dev, device_attr*, char* buf) { return part_stat_print(dev_to_part(dev), buf); }
long part_inflight_show(device* dev, device_attr*, char* buf) { return part_inflight_print(dev_to_part(dev), buf); }
// Prints nothing: the presence of the file is the message, and add_partition creates it only for
// PART_FLAG_WHOLEDISK.
long whole_disk_show(device*, device_attr*, char*) { return 0; }
constinit const device_attr whole_disk_attr = {{"whole_disk", 0444}, whole_disk_show, nullptr};

constinit device_attr part_attrs[] = {
    {{"partition", 0444}, part_partition_show, nullptr},
    {{"start", 0444}, part_start_show, nullptr},
    {{"size", 0444}, part_size_show, nullptr},
    {{"ro", 0444}, part_ro_show, nullptr},
    {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr},
    {{"discard_alignment", 0444}, part_discard_alignment_show, nullptr},
    {{"stat", 0444}, part_stat_show, nullptr},
    {{"inflight", 0444}, part_inflight_show, nullptr},
};
// A new entry in part_attrs appears in sysfs only if its address is added here too, ahead of the
// null that ends the list.
constinit attribute* part_attr_list[] = {
    &part_attrs[0].attr, &part_attrs[1].attr, &part_attrs[2].attr, &part_attrs[3].attr,
    &part_attrs[4].attr, &part_attrs[5].attr, &part_attrs[6].attr, &part_attrs[7].attr, nullptr,
};
constinit attribute_group part_attr_group = {.attrs = part_attr_list};
constinit const attribute_group* part_attr_groups[] = {&part_attr_group, nullptr};

// Runs when the last reference to the device goes, which includes the failure paths of
// add_partition after device_initialize. meta_info may be null, which kfree accepts.
void part_release(device* dev) {
    disk_part* p = dev_to_part(dev);
    blk_free_devt(dev->devt);
    free_percpu(p->stats);
    kfree(p->meta_info);
    kfree(p);
}


// RCU readers that found the partition in its slot are done by now, but others may still hold the
// device. Start, size and counters are therefore cleared before the put, which frees the object
// only if it was the last.
void delete_partition_rcu_cb(rcu_callback* head) {
    disk_part* p = container_of(head, disk_part, rcu);
    p->start_sector = 0;
    part_nr_sects_write(p, 0);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) memset(per_cpu_ptr(p->stats, cpu), 0, sizeof(part_io_stats));
    put_device(&p->dev);
}

// Bytes from the start to the next aligned boundary. With g = 4096 and no offset, start 63 gives
// rem = 7 * 512 = 3584 and a result of 512, while start 2048 gives 0. A g below 512 is turned away
// because g / 512 would be a zero divisor.
u32 part_alignment(blkdev_queue* q, sector_t start) {
    u32 g = max(q->dev_limits.physical_block_size, q->dev_limits.io_min);
    if (!g || g < 512) return 0;
    u32 rem = static_cast<u32>(start % (g / 512)) * 512;
    return (g + q->dev_limits.alignment_offset - rem) % g;
}

// Works in sectors and shifts back to bytes: with a granularity of 1 MiB and no offset, start 63
// gives (2048 - 63) * 512 = 1016320. A granularity under 512 would make gs zero and the modulo
// divide by it.
u32 part_discard_alignment(blkdev_queue* q, sector_t start) {
    if (!q->dev_limits.max_discard_sectors || q->dev_limits.discard_granularity < 512) return 0;
    u32 gs = q->dev_limits.discard_granularity >> 9, as = q->dev_limits.discard_alignment >> 9;
    return static_cast<u32>((gs + as - start % gs) % gs) << 9;
}

// Lets the driver unlock more capacity once; continues the log line.
bool disk_unlock_native_capacity(gendisk* d) {
    const bdev_ops* ops = d->ops;
    // Once the flag is set this returns false, which keeps the jumps back to rescan in
    // rescan_partitions from looping forever.
    if (ops && ops->unlock_native_capacity && !(d->disk_flags & DISK_NATIVE_CAPACITY)) {
        printk(KERN_CONT "enabling native capacity\n");
        ops->unlock_native_capacity(d);
        d->disk_flags |= DISK_NATIVE_CAPACITY;
        return true;
    }
    printk(KERN_CONT "truncated\n");
    return false;
}

// A non-zero bd_part_count refuses the drop before anything is touched. The loop stops short of
// slot 0, and delete_partition passes over empty slots.
int drop_partitions(gendisk* d, bdev* b) {
    if (b->bd_part_count) return -EBUSY;
    int res = invalidate_partition(d, 0);
    if (res) return res;
    for (int p = d->partition_slots->len - 1; p > 0; p--) delete_partition(d, p);
    return 0;
}

}  // namespace

constinit const device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .release = part_release,
};

// The count starts at 1 in add_partition, and delete_partition drops that one, so a holder
// elsewhere delays the release. An object with part_number 0 is never released from here.
void disk_put_part_ref(disk_part* p) {
    if (atomic_dec_and_test(&p->refcount) && p->part_number) call_rcu_sched(&p->rcu, delete_partition_rcu_cb);
}

disk_part* add_partition(gendisk* d, int partno, sector_t start, sector_t len, int flags, const part_meta* meta) {
    // A removed disk gets no partitions again (its removal holds the same
    // mutex as the adders).
    if (!(d->disk_flags & DISK_UP)) return static_cast<disk_part*>(ERR_PTR(-ENXIO));
    int err = disk_expand_part_tbl(d, partno);
    if (err) return static_cast<disk_part*>(ERR_PTR(err));
    if (d->partition_slots->part[partno]) return static_cast<disk_part*>(ERR_PTR(-EBUSY));
    auto* p = static_cast<disk_part*>(kzalloc(sizeof(disk_part), GFP_KERNEL));
    if (!p) return static_cast<disk_part*>(ERR_PTR(-EBUSY));
    p->stats = static_cast<part_io_stats*>(__alloc_percpu(sizeof(part_io_stats), alignof(part_io_stats)));
    if (!p->stats) {
        kfree(p);
        return static_cast<disk_part*>(ERR_PTR(-ENOMEM));
    }
    p->start_sector = start;
    part_nr_sects_write(p, len);
    p->alignment_offset = part_alignment(d->io_queue, start);
    p->discard_alignment = part_discard_alignment(d->io_queue, start);
    p->part_number = partno;
    p->read_only = d->whole_part.read_only;
    p->disk = d;
    // A private copy, because rescan_partitions passes a pointer into the scan state and frees
    // that state afterwards.
    if (meta) {
        p->meta_info = static_cast<part_meta*>(kmalloc(sizeof(part_meta), GFP_KERNEL));
        if (!p->meta_info) {
            free_percpu(p->stats);
            kfree(p);
            return static_cast<disk_part*>(ERR_PTR(-ENOMEM));
        }
        memcpy(p->meta_info, meta, sizeof(part_meta));
    }
    device* pdev = &p->dev;
    // From here on the object belongs to the device's reference count: failures go through
    // put_device, which ends in part_release, and no longer through kfree.
    device_initialize(pdev);
    char name[BDEVNAME_SIZE];
    // Later steps run only while err is 0, but the type is set regardless, since put_device on the
    // failure path needs its release function.
    err = dev_set_name(pdev, "%s", disk_name(d, partno, name));
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = d->dev;
    if (!err) err = blk_alloc_devt(p, &pdev->devt);
    // User space hears of the partition only once it is whole and can be
    // looked up: its "add" goes out after the slot is published.
    pdev->kobj.uevent_suppress = 1;
    if (!err) err = device_add(pdev);
    if (err) {
        put_device(pdev);
        return static_cast<disk_part*>(ERR_PTR(err));
    }
    p->holders_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holders_dir) {
        device_del(pdev);
        put_device(pdev);
        return static_cast<disk_part*>(ERR_PTR(-ENOMEM));
    }
    pdev->kobj.uevent_suppress = 0;
    if (flags & PART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &whole_disk_attr);
        // Undone in reverse order: the holders directory, the registration, then the reference
        // that frees the object.
        if (err) {
            kobject_put(p->holders_dir);
            device_del(pdev);
            put_device(pdev);
            return static_cast<disk_part*>(ERR_PTR(err));
        }
    }
    atomic_set(&p->refcount, 1);
    // The count is set before this store, because a lookup may take a reference as soon as the
    // slot is visible.
    rcu_assign_pointer(d->partition_slots->part[partno], p);
    // While the disk's own events are suppressed, no event for the partition is sent from here
    // either.
    if (!d->dev->kobj.uevent_suppress) kobject_uevent(&pdev->kobj, KOBJ_ADD);
    return p;
}

void delete_partition(gendisk* d, int partno) {
    part_slots* slots = d->partition_slots;
    if (partno >= slots->len) return;
    disk_part* p = slots->part[partno];
    if (!p) return;
    // Both ways to the partition are cut, the slot and the cached last lookup; a stale cache would
    // keep handing it out after removal.
    rcu_assign_pointer(slots->part[partno], nullptr);
    rcu_assign_pointer(slots->last_lookup, nullptr);
    // Lookups by number no longer reach it (nor, through it, a disk that
    // may go before it), though the number stays taken until it is freed.
    blk_unmap_devt(p->dev.devt);
    kobject_put(p->holders_dir);
    p->holders_dir = nullptr;
    device_del(&p->dev);
    disk_put_part_ref(p);
}

// Drops the existing partitions first, so a busy disk fails here with its table unread. The
// capacity is checked again after revalidation, and each successful unlock repeats the whole
// sequence, because the size and the table's contents may both differ.
int rescan_partitions(gendisk* d, bdev* b) {
    if (!(d->disk_flags & DISK_UP)) return -ENXIO;
rescan:
    int res = drop_partitions(d, b);
    if (res) return res;
    if (d->ops && d->ops->revalidate_disk) ignore_result(d->ops->revalidate_disk(d));
    check_disk_size_change(d, b);
    b->bd_invalidated = 0;
    // With no capacity there is nothing to scan, and the disk is left without partitions.
    if (!get_capacity(d)) return 0;
    part_scan_state* state = check_partition(d, b);
    if (!state) return 0;
    if (IS_ERR(state)) {
        // state is an error pointer here, so there is nothing to free before the jump.
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", d->name);
            if (disk_unlock_native_capacity(d)) goto rescan;
        }
        return -EIO;
    }
    // A parser succeeded although some read went past the end. If no capacity can be unlocked, the
    // partitions it did find are still used.
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", d->name);
        if (disk_unlock_native_capacity(d)) {
            free_partitions(state);
            goto rescan;
        }
    }
    if (d->dev) kobject_uevent(&d->dev->kobj, KOBJ_CHANGE);
    // Finds the last used number so that the slot table grows once. A failure is ignored because
    // add_partition expands it again and reports its own error.
    int highest = 0;
    for (int p = 1; p < state->limit; p++)
        if (state->parts[p].size) highest = p;
    ignore_result(disk_expand_part_tbl(d, highest));
    sector_t capacity = get_capacity(d);
    for (int p = 1; p < state->limit; p++) {
        sector_t from = state->parts[p].from, size = state->parts[p].size;
        if (!size) continue;
        // A partition starting past the end is left out when nothing can be unlocked; the others
        // are still added.
        if (from >= capacity) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", d->name, p,
                   static_cast<unsigned long long>(from));
            if (disk_unlock_native_capacity(d)) {
                free_partitions(state);
                goto rescan;
            }
            continue;
        }
        if (from + size > capacity) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", d->name, p,
                   static_cast<unsigned long long>(size));
            if (disk_unlock_native_capacity(d)) {
                free_partitions(state);
                goto rescan;
            }
            // Keeps the part that exists: capacity 1000, start 900 and size 200 leave 100 sectors.
            size = capacity - from;
        }
        disk_part* part = add_partition(d, p, from, size, state->parts[p].flags, &state->parts[p].info);
        // One failed partition does not stop the rest, and the rescan still returns 0.
        if (IS_ERR(part)) printk(KERN_ERR " %s: p%d could not be added: %ld\n", d->name, p, -PTR_ERR(part));
    }
    free_partitions(state);
    return 0;
}

// Acts only when bd_invalidated is set. Partitions go before the capacity is zeroed, and if they
// are busy both the capacity and the flag stay as they were.
int invalidate_partitions(gendisk* d, bdev* b) {
    if (!b->bd_invalidated) return 0;
    int res = drop_partitions(d, b);
    if (res) return res;
    set_capacity(d, 0);
    check_disk_size_change(d, b);
    b->bd_invalidated = 0;
    if (d->dev) kobject_uevent(&d->dev->kobj, KOBJ_CHANGE);
    return 0;
}

// Finds the page holding the sector, then the sector's place in it. With 4096-byte pages, sector
// 13 is in page 1 at (13 & 7) * 512 = 2560. On success the caller owns a page reference through
// handle and must give it to put_dev_sector; the data is valid only until then.
u8* read_dev_sector(bdev* b, sector_t n, page** handle) {
    address_space* mapping = b->bd_inode->i_mapping;
    page* p = read_mapping_page(mapping, static_cast<unsigned long>(n >> (PAGE_SHIFT - 9)), nullptr);
    if (!IS_ERR(p)) {
        if (PageFlag(p, PG_error)) {
            put_page(p);
        } else {
            *handle = p;
            return static_cast<u8*>(page_address(p)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
        }
    }
    *handle = nullptr;
    return nullptr;
}

// Accepts the null handle that a failed read leaves behind.
void put_dev_sector(page* handle) {
    if (handle) put_page(handle);
}
