// A disk in memory: a request-based driver whose handler copies each
// request's bios at once and ends them in the submitter's context (or, with
// a delay set, from a worker later); counters and an armed failure window
// let tests see what reached the device and make bios fail.
#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <ulvek/bio.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/init.h>
#include <ulvek/mm.h>
#include <ulvek/ram_disk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

// Counts the bio and says whether the armed window makes it fail.
bool should_fail(ram_disk* rd, u64 flags, bio* b) {
    sector_t nr = bio_sectors(b), first = b->cursor.sector;
    spin_guard g(&rd->lock);
    bool write = flags & OP_WRITE;
    if (flags & OP_DISCARD) {
        rd->discards++;
        rd->discard_sectors += nr;
        return false;
    }
    if (!nr) return false;
    if (write) {
        rd->writes++;
        rd->write_sectors += nr;
        if (!(flags & OP_FUA) || !(rd->queue->cache_flags & OP_FUA)) rd->unflushed_writes++;
    } else {
        rd->reads++;
        rd->read_sectors += nr;
    }
    if (!rd->fail_times || write != (rd->fail_rw != 0)) return false;
    if (first >= rd->fail_first + rd->fail_count || first + nr <= rd->fail_first) return false;
    rd->fail_times--;
    return true;
}

// Moves one bio's data; its error, 0 or -EIO.
int transfer_bio(ram_disk* rd, u64 flags, bio* b) {
    if ((flags & OP_DISCARD) && rd->discard_error) return rd->discard_error;
    if (should_fail(rd, flags, b)) return -EIO;
    if ((flags & (OP_WRITE | OP_DISCARD)) && read_once(rd->lose_writes)) return 0;
    char* pos = rd->data + (b->cursor.sector << 9);
    if (rd->written && (flags & (OP_WRITE | OP_DISCARD)) && b->cursor.remaining) {
        u64 first = b->cursor.sector >> (PAGE_SHIFT - 9);
        u64 last = ((b->cursor.sector << 9) + b->cursor.remaining - 1) >> PAGE_SHIFT;
        for (u64 pg = first; pg <= last; pg++) set_bit(static_cast<unsigned long>(pg), rd->written);
    }
    if (flags & OP_DISCARD) {
        // A discarded range reads back as zeroes.
        memset(pos, 0, b->cursor.remaining);
        return 0;
    }
    bio_segment s;
    bio_for_each_segment(s, b, c) {
        char* mem = static_cast<char*>(page_address(s.page)) + s.offset;
        if (flags & OP_WRITE) {
            memcpy(pos, mem, s.len);
        } else {
            memcpy(mem, pos, s.len);
            // Written through the kernel's mapping: a user mapping of another
            // colour must not find older lines.
            flush_dcache_page(s.page);
        }
        pos += s.len;
    }
    return 0;
}

// Ends the request bio by bio, each with its own result (queue lock held
// when `locked`).
void finish_request(ram_disk* rd, request* rq, bool locked) {
    while (rq->bio) {
        bio* b = rq->bio;
        unsigned bytes = b->cursor.remaining;
        int err = transfer_bio(rd, rq->flags, b);
        bool more = locked ? __blk_end_request(rq, err, bytes) : blk_end_request(rq, err, bytes);
        if (!more) return;
    }
    // No data (a flush): nothing to move.
    if (locked)
        __blk_end_request_all(rq, 0);
    else
        blk_end_request_all(rq, 0);
}

void ram_disk_request_fn(blkdev_queue* q) {
    auto* rd = static_cast<ram_disk*>(q->driver_data);
    while (request* rq = blk_fetch_request(q)) {
        rd->requests++;
        if (rq->flags & OP_FLUSH) {
            rd->flushes++;
            rd->unflushed_writes = 0;
        }
        if (rd->complete_delay) {
            spin_lock(&rd->lock);
            list_add_tail(&rq->done_link, &rd->deferred);
            spin_unlock(&rd->lock);
            queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &rd->complete_work, rd->complete_delay);
            continue;
        }
        finish_request(rd, rq, true);
    }
}

// Multi-queue: each request handed over is moved at once (or held), then
// completed through the completion handler with its result.
void ram_disk_mq_finish(ram_disk* rd, request* rq) {
    int err = 0;
    for (bio* b = rq->bio; b; b = b->next) {
        int e = transfer_bio(rd, rq->flags, b);
        if (e && !err) err = e;
    }
    rq->result = err;
    blk_mq_complete_request(rq);
}

int ram_disk_queue_rq(blk_mq_hw_queue* hctx, const blk_mq_dispatch_data* bd) {
    auto* rd = static_cast<ram_disk*>(hctx->queue->driver_data);
    request* rq = bd->rq;
    {
        spin_irqsave_guard g(&rd->lock);
        if (rd->mq_busy_at > 0 && !--rd->mq_busy_at) return BLK_MQ_RQ_QUEUE_BUSY;
        rd->requests++;
        if (rq->flags & OP_FLUSH) {
            rd->flushes++;
            rd->unflushed_writes = 0;
        }
        rd->mq_by_queue[hctx->queue_num & 1]++;
        rd->mq_by_cpu[smp_processor_id() & 1]++;
    }
    blk_mq_start_request(rq);
    if (rd->mq_hold) {
        spin_irqsave_guard g(&rd->lock);
        list_add_tail(&rq->done_link, &rd->deferred);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    ram_disk_mq_finish(rd, rq);
    return BLK_MQ_RQ_QUEUE_OK;
}

void ram_disk_mq_complete(request* rq) {
    auto* rd = static_cast<ram_disk*>(rq->owner_queue->driver_data);
    {
        spin_irqsave_guard g(&rd->lock);
        rd->mq_completions++;
    }
    blk_mq_end_request(rq, rq->result);
}

// A held request that outlived its time: the disk's answer arrives at the
// same moment (the core must ignore it), then the handler fails it.
int ram_disk_mq_timeout(request* rq, bool) {
    auto* rd = static_cast<ram_disk*>(rq->owner_queue->driver_data);
    {
        spin_irqsave_guard g(&rd->lock);
        list_del_init(&rq->done_link);
        rd->mq_timeouts++;
    }
    blk_mq_complete_request(rq);
    rq->result = -EIO;
    return BLK_EH_HANDLED;
}

int ram_disk_init_request(void*, request* rq, unsigned, unsigned, unsigned) {
    INIT_LIST_HEAD(&rq->done_link);
    return 0;
}

constexpr blk_mq_ops ram_disk_mq_ops = {
    .queue_rq = ram_disk_queue_rq,
    .map_queue = blk_mq_map_queue,
    .timeout = ram_disk_mq_timeout,
    .complete = ram_disk_mq_complete,
    .init_hw_queue = nullptr,
    .exit_hw_queue = nullptr,
    .init_request = ram_disk_init_request,
    .exit_request = nullptr,
};

// Everything but the queue: the memory (the caller's `data`, or cleared
// memory when null), the disk and the driver's state; the disk is added with
// the queue the caller made. On failure the caller's memory is not freed.
ram_disk* ram_disk_setup(ram_disk* rd, blkdev_queue* q, const char* name, int minor, sector_t sectors,
                         u32 logical_block_size, int minors, char* data = nullptr) {
    rd->queue = q;
    rd->data = data ? data : static_cast<char*>(vzalloc(sectors << 9));
    rd->disk = alloc_disk(minors);
    if (!rd->data || !rd->disk || !rd->queue) goto fail;
    spin_lock_init(&rd->lock);
    INIT_LIST_HEAD(&rd->deferred);
    INIT_DELAYED_WORK(&rd->complete_work, ram_disk_complete_deferred);
    rd->sectors = sectors;
    rd->queue->driver_data = rd;
    blk_queue_logical_block_size(rd->queue, static_cast<unsigned short>(logical_block_size));
    blk_queue_max_hw_sectors(rd->queue, 1024);
    blk_queue_max_discard_sectors(rd->queue, 0xffffffff);
    rd->queue->dev_limits.discard_zeroes_data = 1;
    {
        gendisk* d = rd->disk;
        d->major_number = RAM_DISK_MAJOR;
        d->minor_base = minor;
        strlcpy(d->name, name, sizeof(d->name));
        d->owner_data = rd;
        d->io_queue = rd->queue;
        set_capacity(d, sectors);
        if (add_disk(d)) goto fail;
    }
    return rd;
fail:
    if (rd->queue) blk_cleanup_queue(rd->queue);
    if (rd->disk) {
        rd->disk->io_queue = nullptr;
        put_disk(rd->disk);
    }
    if (!data) vfree(rd->data);
    return nullptr;
}

}  // namespace

void ram_disk_complete_deferred(work_item* w) {
    auto* rd = container_of(to_delayed_work(w), ram_disk, complete_work);
    LIST_HEAD(list);
    {
        spin_irqsave_guard g(&rd->lock);
        list_splice_init(&rd->deferred, &list);
    }
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, request, done_link);
        list_del_init(&rq->done_link);
        finish_request(rd, rq, false);
    }
}

ram_disk* ram_disk_create(const char* name, int minor, sector_t sectors, u32 logical_block_size) {
    return ram_disk_create_parted(name, minor, sectors, logical_block_size, 1);
}

ram_disk* ram_disk_create_parted(const char* name, int minor, sector_t sectors, u32 logical_block_size, int minors) {
    auto* rd = static_cast<ram_disk*>(kzalloc(sizeof(ram_disk), GFP_KERNEL));
    if (!rd) return nullptr;
    if (ram_disk_setup(rd, blk_init_queue(ram_disk_request_fn, nullptr), name, minor, sectors, logical_block_size,
                       minors))
        return rd;
    kfree(rd);
    return nullptr;
}

ram_disk* ram_disk_create_on(const char* name, int minor, sector_t sectors, u32 logical_block_size, char* data,
                             unsigned long* written) {
    auto* rd = static_cast<ram_disk*>(kzalloc(sizeof(ram_disk), GFP_KERNEL));
    if (!rd) return nullptr;
    rd->written = written;
    if (ram_disk_setup(rd, blk_init_queue(ram_disk_request_fn, nullptr), name, minor, sectors, logical_block_size, 1,
                       data))
        return rd;
    kfree(rd);
    return nullptr;
}

ram_disk* ram_disk_create_mq(const char* name, int minor, sector_t sectors, unsigned nr_hw_queues, unsigned depth) {
    auto* rd = static_cast<ram_disk*>(kzalloc(sizeof(ram_disk), GFP_KERNEL));
    auto* set = static_cast<blk_mq_tag_set*>(kzalloc(sizeof(blk_mq_tag_set), GFP_KERNEL));
    if (!rd || !set) goto fail;
    set->ops = &ram_disk_mq_ops;
    set->nr_hw_queues = nr_hw_queues;
    set->queue_depth = depth;
    set->flags = BLK_MQ_F_SHOULD_MERGE;
    set->driver_data = rd;
    if (blk_mq_alloc_tag_set(set)) goto fail;
    {
        blkdev_queue* q = blk_mq_init_queue(set);
        rd->tag_set = set;
        if (!IS_ERR(q) && ram_disk_setup(rd, q, name, minor, sectors, 512, 1)) return rd;
    }
    blk_mq_free_tag_set(set);
fail:
    kfree(set);
    kfree(rd);
    return nullptr;
}

unsigned ram_disk_mq_release(ram_disk* rd) {
    LIST_HEAD(list);
    {
        spin_irqsave_guard g(&rd->lock);
        list_splice_init(&rd->deferred, &list);
    }
    unsigned n = 0;
    while (!list_empty(&list)) {
        request* rq = list_first_entry(&list, request, done_link);
        list_del_init(&rq->done_link);
        ram_disk_mq_finish(rd, rq);
        n++;
    }
    return n;
}

void ram_disk_destroy(ram_disk* rd) { vfree(ram_disk_destroy_keep(rd)); }

char* ram_disk_destroy_keep(ram_disk* rd) {
    cancel_delayed_work_sync(&rd->complete_work);
    if (rd->tag_set) {
        rd->mq_hold = false;
        ram_disk_mq_release(rd);
    } else {
        ram_disk_complete_deferred(&rd->complete_work.work);
    }
    del_gendisk(rd->disk);
    blk_cleanup_queue(rd->queue);
    if (rd->tag_set) {
        blk_mq_free_tag_set(rd->tag_set);
        kfree(rd->tag_set);
    }
    put_disk(rd->disk);
    char* data = rd->data;
    kfree(rd);
    return data;
}

void ram_disk_set_caps(ram_disk* rd, u32 caps) {
    if (caps & RAM_DISK_NONROT)
        queue_flag_set_unlocked(QF_NONROT, rd->queue);
    else
        queue_flag_clear_unlocked(QF_NONROT, rd->queue);
    if (caps & RAM_DISK_DISCARD)
        queue_flag_set_unlocked(QF_DISCARD, rd->queue);
    else
        queue_flag_clear_unlocked(QF_DISCARD, rd->queue);
    unsigned cache = 0;
    if (caps & RAM_DISK_CACHE) cache |= OP_FLUSH;
    if ((caps & RAM_DISK_CACHE) && (caps & RAM_DISK_FUA)) cache |= OP_FUA;
    blk_queue_flush(rd->queue, cache);
}

void ram_disk_fail(ram_disk* rd, int rw, sector_t first, sector_t count, int times) {
    spin_guard g(&rd->lock);
    rd->fail_rw = rw;
    rd->fail_first = first;
    rd->fail_count = count;
    rd->fail_times = times;
}

namespace {
int __init ram_disk_init() { return register_blkdev(RAM_DISK_MAJOR, "ramdisk"); }
device_initcall(ram_disk_init);
}  // namespace
