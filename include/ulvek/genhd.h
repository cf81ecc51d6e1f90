// Disks as the page cache sees them: the least of the block layer's disk
// record and registry until the real block layer replaces it. A disk here
// is a whole device without partitions whose request function completes
// each bio itself.
#pragma once

#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/kdev_t.h>
#include <ulvek/types.h>

struct gendisk;

struct block_device_operations {
    int (*open)(bdev*, u32 mode);
    void (*release)(gendisk*, u32 mode);
    int (*rw_page)(bdev*, sector_t, page*, int rw);
    int (*revalidate_disk)(gendisk*);
};

struct gendisk {
    int major;
    int first_minor;
    char disk_name[32];
    const block_device_operations* fops;
    void (*make_request)(gendisk*, bio*);  // completes the bio (bio_endio)
    void* private_data;
    sector_t capacity;             // in 512-byte sectors
    u32 logical_block_size;        // bytes; 0 reads as 512
    int ro;                        // read-only
    backing_dev_info bdi;          // the queue's backing device
    list_link disk_list;           // on the registry; guards: its lock
};

static inline dev_t disk_devt(const gendisk* d) { return MKDEV(d->major, d->first_minor); }
static inline sector_t get_capacity(const gendisk* d) { return d->capacity; }
static inline u32 bdev_logical_block_size_of(const gendisk* d) {
    return d->logical_block_size ? d->logical_block_size : 512;
}

extern "C" {
// Makes the disk reachable by its device number and registers its
// backing device; the caller filled the record.
__must_check int add_disk(gendisk* d);
void del_gendisk(gendisk* d);
// The disk of a device number, or null.
gendisk* get_gendisk(dev_t dev);
}
