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
struct device;
struct kobject;
struct class_;

struct block_device_operations {
    int (*open)(bdev*, u32 mode);
    void (*release)(gendisk*, u32 mode);
    int (*rw_page)(bdev*, sector_t, page*, int rw);
    int (*revalidate_disk)(gendisk*);
    // Pending media events among those asked for (DISK_EVENT_*); the
    // driver forgets the ones it reports.
    unsigned (*check_events)(gendisk*, unsigned clearing);
    // Bytes directly addressable from the (absolute) sector on; the kernel
    // address and page frame through the out arguments.
    long (*direct_access)(bdev*, sector_t, void** addr, unsigned long* pfn, long size);
};

// Media events.
constexpr unsigned DISK_EVENT_MEDIA_CHANGE = 1;
constexpr unsigned DISK_EVENT_EJECT_REQUEST = 2;

// gendisk flags.
constexpr int GENHD_FL_UP = 0x10;
constexpr int GENHD_FL_EXT_DEVT = 0x40;
constexpr int GENHD_FL_NO_PART_SCAN = 0x200;

constexpr unsigned BDEVNAME_SIZE = 32;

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
    int minors;                    // device numbers the disk may use (partitions)
    int flags;                     // GENHD_FL_*
    u32 queue_flags;               // QUEUE_FLAG_*: what the device is and can do
    backing_dev_info bdi;          // the queue's backing device
    list_link disk_list;           // on the registry; guards: its lock
    device* dev;                   // in class "block" (/sys/block/<name>) while added
    kobject* holder_dir;           // holders/: disks stacked on this one
    kobject* slave_dir;            // slaves/: devices this disk is stacked on
};

extern class_ block_class;

// queue_flags bits.
constexpr u32 QUEUE_FLAG_NONROT = 1u << 0;   // solid-state: no seek cost
constexpr u32 QUEUE_FLAG_DISCARD = 1u << 1;  // takes discard requests (REQ_DISCARD)

static inline bool blk_queue_nonrot(const gendisk* d) { return d->queue_flags & QUEUE_FLAG_NONROT; }
static inline bool blk_queue_discard(const gendisk* d) { return d->queue_flags & QUEUE_FLAG_DISCARD; }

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
// Checks the disk for the events in mask; returns and forgets those pending.
unsigned disk_clear_events(gendisk* d, unsigned mask);
// The name of a device ("ram0"), written to buf (BDEVNAME_SIZE bytes).
const char* bdevname(bdev* b, char* buf);
// The backing device of an opened block device's disk.
backing_dev_info* blk_get_backing_dev_info(bdev* b);
}
