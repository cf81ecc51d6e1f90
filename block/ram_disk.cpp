// A disk in memory: requests are copied at once and completed in the
// submitter's context; counters and an armed failure window let tests see
// what reached the device and make writes or reads fail.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/ram_disk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

namespace {

bool should_fail(ram_disk* rd, bio* b, sector_t nr) {
    spin_guard g(&rd->lock);
    if (b->bi_rw & REQ_WRITE) {
        rd->writes++;
        rd->write_sectors += nr;
    } else {
        rd->reads++;
        rd->read_sectors += nr;
    }
    if (!rd->fail_times || (b->bi_rw & REQ_WRITE) != static_cast<u32>(rd->fail_rw)) return false;
    if (b->bi_sector >= rd->fail_first + rd->fail_count || b->bi_sector + nr <= rd->fail_first) return false;
    rd->fail_times--;
    return true;
}

void ram_disk_request(gendisk* d, bio* b) {
    auto* rd = container_of(d, ram_disk, disk);
    sector_t nr = b->bi_size >> 9;
    if (b->bi_rw & REQ_DISCARD) {
        if (!blk_queue_discard(d)) {
            bio_endio(b, -EOPNOTSUPP);
            return;
        }
        {
            spin_guard g(&rd->lock);
            rd->discards++;
            rd->discard_sectors += nr;
        }
        // A discarded range reads back as zeroes.
        memset(rd->data + (b->bi_sector << 9), 0, nr << 9);
        bio_endio(b, 0);
        return;
    }
    if (should_fail(rd, b, nr)) {
        bio_endio(b, -EIO);
        return;
    }
    char* pos = rd->data + (b->bi_sector << 9);
    for (unsigned k = 0; k < b->bi_vcnt; k++) {
        bio_vec* v = &b->bi_io_vec[k];
        char* mem = static_cast<char*>(page_address(v->page)) + v->offset;
        if (b->bi_rw & REQ_WRITE)
            memcpy(pos, mem, v->len);
        else
            memcpy(mem, pos, v->len);
        pos += v->len;
    }
    if (rd->complete_delay) {
        spin_guard g(&rd->lock);
        *rd->deferred_tail = b;  // completed in submission order
        rd->deferred_tail = &b->bi_next;
        g.unlock();
        queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &rd->complete_work, rd->complete_delay);
        return;
    }
    bio_endio(b, 0);
}

}  // namespace

void ram_disk_complete_deferred(work_item* w) {
    auto* rd = container_of(to_delayed_work(w), ram_disk, complete_work);
    bio* list;
    {
        spin_guard g(&rd->lock);
        list = rd->deferred;
        rd->deferred = nullptr;
        rd->deferred_tail = &rd->deferred;
    }
    while (list) {
        bio* n = list->bi_next;
        list->bi_next = nullptr;
        bio_endio(list, 0);
        list = n;
    }
}

ram_disk* ram_disk_create(const char* name, int minor, sector_t sectors, u32 logical_block_size) {
    auto* rd = static_cast<ram_disk*>(kzalloc(sizeof(ram_disk), GFP_KERNEL));
    if (!rd) return nullptr;
    rd->data = static_cast<char*>(vzalloc(sectors << 9));
    if (!rd->data) {
        kfree(rd);
        return nullptr;
    }
    spin_lock_init(&rd->lock);
    INIT_DELAYED_WORK(&rd->complete_work, ram_disk_complete_deferred);
    rd->deferred_tail = &rd->deferred;
    gendisk* d = &rd->disk;
    d->major = RAM_DISK_MAJOR;
    d->first_minor = minor;
    strlcpy(d->disk_name, name, sizeof(d->disk_name));
    d->make_request = ram_disk_request;
    d->capacity = sectors;
    d->logical_block_size = logical_block_size;
    INIT_LIST_HEAD(&d->disk_list);
    if (add_disk(d)) {
        vfree(rd->data);
        kfree(rd);
        return nullptr;
    }
    return rd;
}

void ram_disk_destroy(ram_disk* rd) {
    cancel_delayed_work_sync(&rd->complete_work);
    ram_disk_complete_deferred(&rd->complete_work.work);
    del_gendisk(&rd->disk);
    vfree(rd->data);
    kfree(rd);
}

void ram_disk_fail(ram_disk* rd, int rw, sector_t first, sector_t count, int times) {
    spin_guard g(&rd->lock);
    rd->fail_rw = rw;
    rd->fail_first = first;
    rd->fail_count = count;
    rd->fail_times = times;
}
