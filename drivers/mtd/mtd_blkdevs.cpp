// The flash translation core: one disk per flash device for every
// registered layer, requests fed to the layer sector by sector from the
// disk's worker, and reference counting that lets a flash device go while
// its disk is still open.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/module.h>
#include <ulvek/mtd/blktrans.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

namespace {

LIST_HEAD(blktrans_majors);  // layers, newest first; guards: mtd_table_mutex
DEFINE_MUTEX(blktrans_ref_mutex);  // guards: every disk's references and the layers' disk lists
bool notifier_registered;

constexpr unsigned BLKFLSBUF = 0x20001261;

void blktrans_dev_release(kref* k) {
    auto* dev = container_of(k, mtd_blktrans_dev, references);
    dev->disk->owner_data = nullptr;
    blk_cleanup_queue(dev->queue);
    put_disk(dev->disk);  // with the queue reference the disk took at add_disk
    list_del(&dev->list);
    kfree(dev);
}

// The record of a disk for one operation, or null once it is gone.
mtd_blktrans_dev* blktrans_dev_get(gendisk* disk) {
    mutex_guard g(&blktrans_ref_mutex);
    auto* dev = static_cast<mtd_blktrans_dev*>(disk->owner_data);
    if (dev) kref_get(&dev->references);
    return dev;
}

void blktrans_dev_put(mtd_blktrans_dev* dev) {
    mutex_guard g(&blktrans_ref_mutex);
    kref_put(&dev->references, blktrans_dev_release);
}

int do_blktrans_request(mtd_blktrans_ops* tr, mtd_blktrans_dev* dev, request* req) {
    unsigned long block = static_cast<unsigned long>((blk_rq_pos(req) << 9) >> tr->block_shift);
    unsigned long nsect = blk_rq_cur_bytes(req) >> tr->block_shift;
    if (!blk_rq_is_fs(req)) return -EIO;
    if (req->flags & OP_FLUSH) return tr->flush ? tr->flush(dev) : 0;
    if (blk_rq_pos(req) + blk_rq_cur_sectors(req) > get_capacity(req->disk ? req->disk : dev->disk)) return -EIO;
    if (req->flags & OP_DISCARD) return tr->discard ? tr->discard(dev, block, static_cast<unsigned>(nsect)) : -EIO;
    bio_segment seg = bio_iter_seg(req->bio, req->bio->cursor);
    char* buf = static_cast<char*>(page_address(seg.page)) + seg.offset;
    if (!(req->flags & OP_WRITE)) {
        for (; nsect > 0; nsect--, block++, buf += tr->block_size)
            if (tr->readsect(dev, block, buf)) return -EIO;
        rq_flush_dcache_pages(req);
        return 0;
    }
    if (!tr->writesect) return -EIO;
    rq_flush_dcache_pages(req);
    for (; nsect > 0; nsect--, block++, buf += tr->block_size)
        if (tr->writesect(dev, block, buf)) return -EIO;
    return 0;
}

void mtd_blktrans_work(work_item* w) {
    auto* dev = container_of(w, mtd_blktrans_dev, work);
    mtd_blktrans_ops* tr = dev->layer;
    blkdev_queue* q = dev->queue;
    request* req = nullptr;
    bool background_done = false;
    spin_lock_irq(q->qlock);
    for (;;) {
        dev->stop_background = false;
        if (!req && !(req = blk_fetch_request(q))) {
            if (tr->background && !background_done) {
                spin_unlock_irq(q->qlock);
                mutex_lock(&dev->lock);
                tr->background(dev);
                mutex_unlock(&dev->lock);
                spin_lock_irq(q->qlock);
                background_done = !dev->stop_background;
                continue;
            }
            break;
        }
        spin_unlock_irq(q->qlock);
        mutex_lock(&dev->lock);
        int res = do_blktrans_request(tr, dev, req);
        mutex_unlock(&dev->lock);
        spin_lock_irq(q->qlock);
        bool more = blk_rq_bytes(req) ? __blk_end_request_cur(req, res) : (__blk_end_request_all(req, res), false);
        if (!more) {
            req = nullptr;
            background_done = false;
        }
    }
    spin_unlock_irq(q->qlock);
}

// Called with the queue lock held.
void mtd_blktrans_request(blkdev_queue* q) {
    auto* dev = static_cast<mtd_blktrans_dev*>(q->driver_data);
    if (!dev) {
        while (request* req = blk_fetch_request(q)) __blk_end_request_all(req, -ENODEV);
        return;
    }
    // A layer's background pass (mtd_blktrans_cease_background) gives way.
    dev->stop_background = true;
    queue_work(dev->workqueue, &dev->work);
}

int blktrans_open(bdev* b, u32 mode) {
    mtd_blktrans_dev* dev = blktrans_dev_get(b->bd_disk);
    if (!dev) return -ERESTARTSYS;  // the disk went: look it up again
    int ret = 0;
    mutex_lock(&dev->lock);
    if (dev->open_count) {
        dev->open_count++;
        goto unlock;
    }
    kref_get(&dev->references);
    ignore_result(try_module_get(dev->layer->owner_module));
    if (!dev->device) {
        dev->open_count++;
        goto unlock;
    }
    if (dev->layer->open && (ret = dev->layer->open(dev))) goto error_put;
    if ((ret = __get_mtd_device(dev->device))) goto error_release;
    dev->open_mode = mode;
    dev->open_count++;
    goto unlock;
error_release:
    if (dev->layer->release) dev->layer->release(dev);
error_put:
    module_put(dev->layer->owner_module);
    {
        mutex_guard g(&blktrans_ref_mutex);
        kref_put(&dev->references, blktrans_dev_release);
    }
unlock:
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

void blktrans_release(gendisk* disk, u32) {
    mtd_blktrans_dev* dev = blktrans_dev_get(disk);
    if (!dev) return;
    mutex_lock(&dev->lock);
    if (--dev->open_count == 0) {
        {
            mutex_guard g(&blktrans_ref_mutex);
            kref_put(&dev->references, blktrans_dev_release);
        }
        module_put(dev->layer->owner_module);
        if (dev->device) {
            if (dev->layer->release) dev->layer->release(dev);
            __put_mtd_device(dev->device);
        }
    }
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
}

int blktrans_getgeo(bdev* b, hd_geometry* geo) {
    mtd_blktrans_dev* dev = blktrans_dev_get(b->bd_disk);
    if (!dev) return -ENXIO;
    int ret = -ENXIO;
    mutex_lock(&dev->lock);
    if (dev->device) ret = dev->layer->getgeo ? dev->layer->getgeo(dev, geo) : 0;
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

int blktrans_ioctl(bdev* b, u32, unsigned cmd, unsigned long) {
    mtd_blktrans_dev* dev = blktrans_dev_get(b->bd_disk);
    if (!dev) return -ENXIO;
    int ret = -ENXIO;
    mutex_lock(&dev->lock);
    if (dev->device) {
        if (cmd == BLKFLSBUF)
            ret = dev->layer->flush ? dev->layer->flush(dev) : 0;
        else
            ret = -ENOTTY;
    }
    mutex_unlock(&dev->lock);
    blktrans_dev_put(dev);
    return ret;
}

const bdev_ops mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .getgeo = blktrans_getgeo,
};

void blktrans_notify_add(mtd_device* mtd) {
    if (mtd->type == MTD_TYPE_ABSENT) return;
    mtd_blktrans_ops* tr;
    list_for_each_entry(tr, &blktrans_majors, list) tr->add_mtd(tr, mtd);
}

void blktrans_notify_remove(mtd_device* mtd) {
    mtd_blktrans_ops* tr;
    list_for_each_entry(tr, &blktrans_majors, list) {
        mtd_blktrans_dev *dev, *next;
        list_for_each_entry_safe(dev, next, &tr->disks, list) if (dev->device == mtd)
            tr->remove_dev(dev);
    }
}

mtd_user blktrans_notifier = {.add = blktrans_notify_add, .remove = blktrans_notify_remove};

// Puts the record into the layer's sorted list under its number; -EBUSY
// when the number is taken or out of range.
int insert_dev(mtd_blktrans_ops* tr, mtd_blktrans_dev* new_dev) {
    int last = -1;
    mtd_blktrans_dev* d;
    list_for_each_entry(d, &tr->disks, list) {
        if (new_dev->number == -1) {
            // The first gap takes it.
            if (d->number != last + 1) {
                new_dev->number = last + 1;
                list_add_tail(&new_dev->list, &d->list);
                return 0;
            }
        } else if (d->number == new_dev->number) {
            return -EBUSY;
        } else if (d->number > new_dev->number) {
            list_add_tail(&new_dev->list, &d->list);
            return 0;
        }
        last = d->number;
    }
    if (new_dev->number == -1) new_dev->number = last + 1;
    // Two-letter names end at 27 * 26 disks.
    if (new_dev->number > (0xfffff >> tr->partition_bits) ||
        (tr->partition_bits && new_dev->number >= 27 * 26))
        return -EBUSY;
    list_add_tail(&new_dev->list, &tr->disks);
    return 0;
}

}  // namespace

int add_mtd_blktrans_dev(mtd_blktrans_dev* new_dev) {
    mtd_blktrans_ops* tr = new_dev->layer;
    {
        mutex_guard g(&blktrans_ref_mutex);
        if (int err = insert_dev(tr, new_dev)) return err;
    }
    mutex_init(&new_dev->lock);
    kref_init(&new_dev->references);
    if (!tr->writesect) new_dev->read_only = 1;
    int ret = -ENOMEM;
    gendisk* gd = alloc_disk(1 << tr->partition_bits);
    if (!gd) goto error1;
    new_dev->disk = gd;
    gd->owner_data = new_dev;
    gd->major_number = tr->major;
    gd->minor_base = new_dev->number << tr->partition_bits;
    gd->ops = &mtd_block_ops;
    if (tr->partition_bits) {
        if (new_dev->number < 26)
            snprintf(gd->name, sizeof(gd->name), "%s%c", tr->name, 'a' + new_dev->number);
        else
            snprintf(gd->name, sizeof(gd->name), "%s%c%c", tr->name, 'a' - 1 + new_dev->number / 26,
                     'a' + new_dev->number % 26);
    } else {
        snprintf(gd->name, sizeof(gd->name), "%s%d", tr->name, new_dev->number);
    }
    // In 64 bits: flash of 4 GiB and more keeps its whole size.
    set_capacity(gd, (new_dev->size * static_cast<u64>(tr->block_size)) >> 9);
    spin_lock_init(&new_dev->queue_lock);
    new_dev->queue = blk_init_queue(mtd_blktrans_request, &new_dev->queue_lock);
    if (!new_dev->queue) goto error2;
    if (tr->flush) blk_queue_flush(new_dev->queue, OP_FLUSH);
    new_dev->queue->driver_data = new_dev;
    blk_queue_logical_block_size(new_dev->queue, static_cast<unsigned short>(tr->block_size));
    queue_flag_set_unlocked(QF_NONROT, new_dev->queue);
    queue_flag_clear_unlocked(QF_ADD_RANDOM, new_dev->queue);
    if (tr->discard) {
        queue_flag_set_unlocked(QF_DISCARD, new_dev->queue);
        blk_queue_max_discard_sectors(new_dev->queue, 0xffffffffu);
    }
    gd->io_queue = new_dev->queue;
    new_dev->workqueue = alloc_workqueue("%s%d", 0, 0, tr->name, new_dev->device->index);
    if (!new_dev->workqueue) goto error3;
    INIT_WORK(&new_dev->work, mtd_blktrans_work);
    gd->parent_device = &new_dev->device->device;
    if (new_dev->read_only) set_disk_ro(gd, 1);
    if ((ret = add_disk(gd))) goto error4;
    if (new_dev->disk_attributes && sysfs_create_group(&gd->dev->kobj, new_dev->disk_attributes))
        printk(KERN_WARNING "%s: could not add the disk's attributes\n", gd->name);
    return 0;
error4:
    destroy_workqueue(new_dev->workqueue);
error3:
    blk_cleanup_queue(new_dev->queue);
    gd->io_queue = nullptr;
error2:
    put_disk(gd);
error1:
    {
        mutex_guard g(&blktrans_ref_mutex);
        list_del(&new_dev->list);
    }
    return ret;
}

int del_mtd_blktrans_dev(mtd_blktrans_dev* old) {
    if (old->disk_attributes && old->disk->dev) sysfs_remove_group(&old->disk->dev->kobj, old->disk_attributes);
    del_gendisk(old->disk);
    destroy_workqueue(old->workqueue);
    {
        // Whatever is still queued fails from now on.
        spin_irqsave_guard g(&old->queue_lock);
        old->queue->driver_data = nullptr;
        __blk_run_queue(old->queue);
    }
    mutex_lock(&old->lock);
    if (old->open_count) {
        if (old->layer->release) old->layer->release(old);
        __put_mtd_device(old->device);
    }
    old->device = nullptr;
    mutex_unlock(&old->lock);
    blktrans_dev_put(old);
    return 0;
}

bool mtd_blktrans_cease_background(mtd_blktrans_dev* dev) { return dev->stop_background; }

int register_mtd_blktrans(mtd_blktrans_ops* tr) {
    if (!notifier_registered) {
        notifier_registered = true;
        register_mtd_user(&blktrans_notifier);
    }
    mutex_guard g(&mtd_table_mutex);
    int ret = register_blkdev(static_cast<unsigned>(max(tr->major, 0)), tr->name);
    if (ret < 0) {
        printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
        return ret;
    }
    if (ret) tr->major = ret;
    tr->block_shift = static_cast<int>(ilog2(static_cast<u32>(tr->block_size)));
    INIT_LIST_HEAD(&tr->disks);
    list_add(&tr->list, &blktrans_majors);
    for (mtd_device* mtd = __mtd_next_device(0); mtd; mtd = __mtd_next_device(mtd->index + 1))
        if (mtd->type != MTD_TYPE_ABSENT) tr->add_mtd(tr, mtd);
    return 0;
}

int deregister_mtd_blktrans(mtd_blktrans_ops* tr) {
    mutex_guard g(&mtd_table_mutex);
    list_del(&tr->list);
    mtd_blktrans_dev *dev, *next;
    list_for_each_entry_safe(dev, next, &tr->disks, list) tr->remove_dev(dev);
    unregister_blkdev(static_cast<unsigned>(tr->major), tr->name);
    return 0;
}
