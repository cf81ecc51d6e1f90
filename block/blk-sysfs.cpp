// The "queue" directory of a disk: the queue's limits and the settings an
// administrator may change, and the release of the queue record when its
// last reference goes.
#include <ulvek/blk-mq.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/elevator.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/idr.h>
#include <ulvek/kstrtox.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "blk.h"

extern ida blk_queue_ida;

namespace {

struct queue_sysfs_attr {
    attribute attr;
    long (*show)(blkdev_queue*, char*);
    long (*store)(blkdev_queue*, const char*, size_t);
};

long show_ul(char* page, unsigned long v) { return sprintf(page, "%lu\n", v); }

// An unsigned decimal number, a trailing newline allowed; EINVAL otherwise.
int parse_ul(const char* page, unsigned long* v) { return _kstrtoul(page, 10, v) ? -EINVAL : 0; }

template <unsigned Bit>
long flag_show(blkdev_queue* q, char* page) {
    return show_ul(page, blk_queue_flag(q, Bit) ? 1 : 0);
}

// Sets the flag for a non-zero value (or, inverted, for zero).
template <unsigned Bit, bool Inverted>
long flag_store(blkdev_queue* q, const char* page, size_t count) {
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    spin_irq_guard g(q->qlock);
    if ((v != 0) != Inverted)
        queue_flag_set(Bit, q);
    else
        queue_flag_clear(Bit, q);
    return static_cast<long>(count);
}

long nr_requests_show(blkdev_queue* q, char* page) { return show_ul(page, q->nr_requests); }
long nr_requests_store(blkdev_queue* q, const char* page, size_t count) {
    if (!q->run_fn && !q->mq_driver_ops) return -EINVAL;
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    if (v < 4) v = 4;
    int err = q->mq_driver_ops ? blk_mq_update_nr_requests(q, static_cast<unsigned>(v))
                               : blk_update_nr_requests(q, static_cast<unsigned>(v));
    return err ? err : static_cast<long>(count);
}

long ra_show(blkdev_queue* q, char* page) { return show_ul(page, q->backing_info.read_ahead_pages << (PAGE_SHIFT - 10)); }
long ra_store(blkdev_queue* q, const char* page, size_t count) {
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    q->backing_info.read_ahead_pages = v >> (PAGE_SHIFT - 10);
    return static_cast<long>(count);
}

long max_hw_kb_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.max_hw_sectors >> 1); }
long max_kb_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.max_sectors >> 1); }
long max_kb_store(blkdev_queue* q, const char* page, size_t count) {
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    if (v > (q->dev_limits.max_hw_sectors >> 1) || v < (PAGE_SIZE >> 10)) return -EINVAL;
    spin_irq_guard g(q->qlock);
    q->dev_limits.max_sectors = static_cast<u32>(v << 1);
    return static_cast<long>(count);
}

long max_segments_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.max_segments); }
long max_integrity_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.max_integrity_segments); }
long max_seg_size_show(blkdev_queue* q, char* page) {
    return show_ul(page, q->dev_limits.clustering ? q->dev_limits.max_segment_size : PAGE_SIZE);
}
long scheduler_show(blkdev_queue* q, char* page) { return elv_iosched_show(q, page); }
long scheduler_store(blkdev_queue* q, const char* page, size_t count) { return elv_iosched_store(q, page, count); }
long lbs_show(blkdev_queue* q, char* page) { return show_ul(page, queue_logical_block_size(q)); }
long pbs_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.physical_block_size); }
long io_min_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.io_min); }
long io_opt_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.io_opt); }
long discard_gran_show(blkdev_queue* q, char* page) { return show_ul(page, q->dev_limits.discard_granularity); }
long discard_max_show(blkdev_queue* q, char* page) {
    return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->dev_limits.max_discard_sectors) << 9);
}
long discard_zeroes_show(blkdev_queue* q, char* page) {
    return show_ul(page, q->dev_limits.max_discard_sectors && q->dev_limits.discard_zeroes_data == 1);
}
long write_same_show(blkdev_queue* q, char* page) {
    return sprintf(page, "%llu\n", static_cast<unsigned long long>(q->dev_limits.max_write_same_sectors) << 9);
}
long nomerges_show(blkdev_queue* q, char* page) {
    return show_ul(page, (blk_queue_flag(q, QF_NOMERGES) << 1) | blk_queue_flag(q, QF_NOXMERGES));
}
long nomerges_store(blkdev_queue* q, const char* page, size_t count) {
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    spin_irq_guard g(q->qlock);
    queue_flag_clear(QF_NOMERGES, q);
    queue_flag_clear(QF_NOXMERGES, q);
    if (v == 2)
        queue_flag_set(QF_NOMERGES, q);
    else if (v)
        queue_flag_set(QF_NOXMERGES, q);
    return static_cast<long>(count);
}
long rq_affinity_show(blkdev_queue* q, char* page) {
    return show_ul(page, static_cast<unsigned long>(blk_queue_flag(q, QF_SAME_COMP)) << blk_queue_flag(q, QF_SAME_FORCE));
}
long rq_affinity_store(blkdev_queue* q, const char* page, size_t count) {
    unsigned long v;
    if (parse_ul(page, &v)) return -EINVAL;
    spin_irq_guard g(q->qlock);
    if (v == 2) {
        queue_flag_set(QF_SAME_COMP, q);
        queue_flag_set(QF_SAME_FORCE, q);
    } else if (v == 1) {
        queue_flag_set(QF_SAME_COMP, q);
        queue_flag_clear(QF_SAME_FORCE, q);
    } else if (v == 0) {
        queue_flag_clear(QF_SAME_COMP, q);
        queue_flag_clear(QF_SAME_FORCE, q);
    }
    return static_cast<long>(count);
}
long rotational_show(blkdev_queue* q, char* page) { return show_ul(page, !blk_queue_flag(q, QF_NONROT)); }

constinit queue_sysfs_attr queue_attrs[] = {
    {{"nr_requests", 0644}, nr_requests_show, nr_requests_store},
    {{"read_ahead_kb", 0644}, ra_show, ra_store},
    {{"max_hw_sectors_kb", 0444}, max_hw_kb_show, nullptr},
    {{"max_sectors_kb", 0644}, max_kb_show, max_kb_store},
    {{"max_segments", 0444}, max_segments_show, nullptr},
    {{"max_integrity_segments", 0444}, max_integrity_show, nullptr},
    {{"max_segment_size", 0444}, max_seg_size_show, nullptr},
    {{"scheduler", 0644}, scheduler_show, scheduler_store},
    {{"hw_sector_size", 0444}, lbs_show, nullptr},
    {{"logical_block_size", 0444}, lbs_show, nullptr},
    {{"physical_block_size", 0444}, pbs_show, nullptr},
    {{"minimum_io_size", 0444}, io_min_show, nullptr},
    {{"optimal_io_size", 0444}, io_opt_show, nullptr},
    {{"discard_granularity", 0444}, discard_gran_show, nullptr},
    {{"discard_max_bytes", 0444}, discard_max_show, nullptr},
    {{"discard_zeroes_data", 0444}, discard_zeroes_show, nullptr},
    {{"write_same_max_bytes", 0444}, write_same_show, nullptr},
    {{"rotational", 0644}, rotational_show, flag_store<QF_NONROT, true>},
    {{"nomerges", 0644}, nomerges_show, nomerges_store},
    {{"rq_affinity", 0644}, rq_affinity_show, rq_affinity_store},
    {{"iostats", 0644}, flag_show<QF_IO_STAT>, flag_store<QF_IO_STAT, false>},
    {{"add_random", 0644}, flag_show<QF_ADD_RANDOM>, flag_store<QF_ADD_RANDOM, false>},
};

constinit attribute* default_attrs[] = {
    &queue_attrs[0].attr,  &queue_attrs[1].attr,  &queue_attrs[2].attr,  &queue_attrs[3].attr,
    &queue_attrs[4].attr,  &queue_attrs[5].attr,  &queue_attrs[6].attr,  &queue_attrs[7].attr,
    &queue_attrs[8].attr,  &queue_attrs[9].attr,  &queue_attrs[10].attr, &queue_attrs[11].attr,
    &queue_attrs[12].attr, &queue_attrs[13].attr, &queue_attrs[14].attr, &queue_attrs[15].attr,
    &queue_attrs[16].attr, &queue_attrs[17].attr, &queue_attrs[18].attr, &queue_attrs[19].attr,
    &queue_attrs[20].attr, &queue_attrs[21].attr, nullptr,
};
static_assert(sizeof(default_attrs) / sizeof(default_attrs[0]) == sizeof(queue_attrs) / sizeof(queue_attrs[0]) + 1);

long queue_attr_show(kobject* kobj, attribute* attr, char* page) {
    auto* entry = container_of(attr, queue_sysfs_attr, attr);
    blkdev_queue* q = container_of(kobj, blkdev_queue, sysfs_obj);
    if (!entry->show) return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_dying(q)) return -ENOENT;
    return entry->show(q, page);
}

long queue_attr_store(kobject* kobj, attribute* attr, const char* page, size_t len) {
    auto* entry = container_of(attr, queue_sysfs_attr, attr);
    blkdev_queue* q = container_of(kobj, blkdev_queue, sysfs_obj);
    if (!entry->store) return -EIO;
    mutex_guard g(&q->sysfs_lock);
    if (blk_queue_dying(q)) return -ENOENT;
    return entry->store(q, page, len);
}

// Lock-free readers (the io-context side of a queue link) may still hold
// the record; it goes only after they are done.
void blk_free_queue_rcu(rcu_callback* head) {
    kmem_cache_free(blk_requestq_cachep, container_of(head, blkdev_queue, free_rcu));
}

constexpr sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

}  // namespace

const kobj_type blk_queue_ktype = {
    .release = blk_release_queue,
    .sysfs_ops = &queue_sysfs_ops,
    .default_attrs = default_attrs,
};

void blk_release_queue(kobject* kobj) {
    blkdev_queue* q = container_of(kobj, blkdev_queue, sysfs_obj);
    blk_sync_queue(q);
    if (q->scheduler) {
        {
            spin_irq_guard g(q->qlock);
            ioc_clear_queue(q);
        }
        elevator_exit(q->scheduler);
    }
    blk_exit_rl(&q->root_pool);
    if (q->mq_driver_ops) blk_mq_release(q);
    if (q->tag_map) __blk_queue_free_tags(q);
    blk_free_flush_queue(q->flush_state);
    bdi_destroy(&q->backing_info);
    ida_simple_remove(&blk_queue_ida, static_cast<unsigned>(q->queue_id));
    call_rcu_sched(&q->free_rcu, blk_free_queue_rcu);
}

int blk_register_queue(gendisk* disk) {
    blkdev_queue* q = disk->io_queue;
    if (WARN_ON(!q)) return -ENXIO;
    if (!blk_queue_flag(q, QF_INIT_DONE)) {
        queue_flag_set_unlocked(QF_INIT_DONE, q);
        blk_queue_bypass_end(q);
        if (q->mq_driver_ops) blk_mq_finish_init(q);
    }
    kobject* dev_kobj = kobject_get(&disk->dev->kobj);
    int ret = kobject_add(&q->sysfs_obj, dev_kobj, "%s", "queue");
    if (ret < 0) {
        kobject_put(dev_kobj);
        return ret;
    }
    kobject_uevent(&q->sysfs_obj, KOBJ_ADD);
    // The "mq" directory of a multi-queue disk, the scheduler's of another.
    if (q->mq_driver_ops)
        ret = blk_mq_register_disk(disk);
    else if (q->run_fn)
        ret = elv_register_queue(q);
    if (ret) {
        kobject_uevent(&q->sysfs_obj, KOBJ_REMOVE);
        kobject_del(&q->sysfs_obj);
        kobject_put(dev_kobj);
    }
    return ret;
}

void blk_unregister_queue(gendisk* disk) {
    blkdev_queue* q = disk->io_queue;
    if (WARN_ON(!q)) return;
    if (q->mq_driver_ops) blk_mq_unregister_disk(disk);
    if (q->run_fn) elv_unregister_queue(q);
    kobject_uevent(&q->sysfs_obj, KOBJ_REMOVE);
    kobject_del(&q->sysfs_obj);
    kobject_put(&disk->dev->kobj);
}
