// Disks: the record a block driver fills and registers, its partitions
// with their statistics, and the registry by device number.
#pragma once

#include <ulvek/backing-dev.h>
#include <ulvek/bio.h>
#include <ulvek/device.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seqlock.h>
#include <ulvek/kdev_t.h>
#include <ulvek/types.h>

struct gendisk;
struct module;
struct device;
struct kobject;
struct class_;

struct bdev_ops {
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
    // The driver's own ioctls (the generic ones come first, see blkdev_ioctl).
    int (*ioctl)(bdev*, u32 mode, unsigned cmd, unsigned long arg);
    // Lets a disk that hides sectors past its reported end expose them.
    void (*unlock_native_capacity)(gendisk*);
    int (*getgeo)(bdev*, struct hd_geometry*);
    // The module providing the driver: held while the disk is open.
    module* owner;
};

// The legacy geometry record (8 bytes, user ABI).
struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start;
};
static_assert(sizeof(hd_geometry) == 8);

// Media events.
constexpr unsigned DISK_EVENT_MEDIA_CHANGE = 1;
constexpr unsigned DISK_EVENT_EJECT_REQUEST = 2;

// gendisk flags.
constexpr int DISK_REMOVABLE = 0x1;
constexpr int DISK_CD = 0x8;  // shown in "capability"
constexpr int DISK_UP = 0x10;
constexpr int DISK_HIDE_PARTITION_INFO = 0x20;
constexpr int DISK_EXT_NUMBERS = 0x40;
// Partitions a disk with extended numbers may have.
constexpr int DISK_MAX_PARTS = 256;
constexpr int DISK_NATIVE_CAPACITY = 0x80;
// Media events are not polled while an exclusive writer holds the disk.
constexpr int DISK_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100;
constexpr int DISK_NO_PART_SCAN = 0x200;

constexpr unsigned BDEVNAME_SIZE = 32;

// I/O statistics of a partition, per CPU; readers sum all CPUs.
struct part_io_stats {
    u32 sectors[2];  // read, written
    u32 ios[2];      // completed
    u32 merges[2];
    u32 ticks[2];    // jiffies spent on completed requests
    u32 io_ticks;    // jiffies with at least one request in flight
    u32 time_in_queue;  // in-flight count times jiffies
};

// What a partition table says of a partition beyond its place.
struct part_meta {
    char uuid[37];  // text: a GUID, or the MS-DOS "%08x-%02x" form
    u8 volname[64];
};
static_assert(sizeof(part_meta) == 101);

// A partition, or the whole disk (part_number 0).
struct disk_part {
    u64 start_sector;
    // 64 bits on a 32-bit processor, so a plain load can tear against a
    // resize: read and write it only through part_nr_sects_read/_write.
    u64 sector_count;
    seqcount nr_sects_seq;
    u64 alignment_offset;
    u32 discard_alignment;
    int read_only;
    int part_number;
    unsigned long stats_stamp;  // jiffies of the last rounding
    atomic_t inflight[2];
    part_io_stats* stats;       // per CPU
    atomic_t refcount;
    gendisk* disk;
    device dev;                 // partitions: class "block", type "partition", under the disk
    kobject* holders_dir;
    part_meta* meta_info;
    rcu_callback rcu;
};

// The disk's partitions by number, replaced under RCU when it grows.
struct part_slots {
    rcu_callback rcu;
    int len;
    disk_part* last_lookup;
    disk_part* part[];
};

struct disk_rand_state;
struct blkdev_queue;
struct disk_events;

struct gendisk {
    int major_number;
    int minor_base;
    char name[32];
    const bdev_ops* ops;
    void* owner_data;
    int minor_count;               // device numbers the disk may use (partitions)
    int disk_flags;                // DISK_*
    disk_part whole_part;          // the whole disk: capacity, statistics
    part_slots* partition_slots;   // slot 0 is whole_part; read under RCU
    blkdev_queue* io_queue;        // with a reference from add_disk until the disk goes
    disk_rand_state* random_state;
    list_link disk_list;           // on the registry; guards: its lock
    device* dev;                   // in class "block" (/sys/block/<name>) while added
    kobject* holder_dir;           // holders/: disks stacked on this one
    kobject* slaves_dir;           // slaves/: devices this disk is stacked on
    unsigned supported_events;     // DISK_EVENT_* reported to user space
    unsigned async_capable_events; // ... that the driver signals without being polled
    disk_events* ev;               // with a check_events operation: polling and pending events
    device* parent_device;         // the driver's device the disk hangs under, or null
    // The /dev name of the disk (kmalloc'd), or null for its own name.
    char* (*devnode_hook)(gendisk* d, u16* mode);
    atomic_t sync_io_count;        // for drivers: the block layer leaves it alone
    int numa_node;                 // memory node given at allocation (-1: any)
    // The driver's reference from alloc_disk, one per opened block device
    // and per partition, and lookups in flight: the last put frees the
    // disk, so a disk removed while open stays until its last close.
    atomic_t refs;
};

extern class_ block_class;
// The device type of every partition.
extern const device_type part_type;

static inline dev_t disk_devt(const gendisk* d) { return MKDEV(d->major_number, d->minor_base); }
// A partition's size in sectors, retried while a writer is changing it.
static inline sector_t part_nr_sects_read(const disk_part* p) {
    sector_t n;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&p->nr_sects_seq);
        n = p->sector_count;
    } while (read_seqcount_retry(&p->nr_sects_seq, seq));
    return n;
}
// Writers of one partition's size are serialised by their caller (the
// whole disk's bdev mutex, or the driver that owns the disk).
static inline void part_nr_sects_write(disk_part* p, sector_t size) {
    write_seqcount_begin(&p->nr_sects_seq);
    p->sector_count = size;
    write_seqcount_end(&p->nr_sects_seq);
}
static inline sector_t get_capacity(const gendisk* d) { return part_nr_sects_read(&d->whole_part); }
static inline void set_capacity(gendisk* d, sector_t sectors) { part_nr_sects_write(&d->whole_part, sectors); }
static inline gendisk* part_to_disk(disk_part* p) { return p->disk; }
static inline dev_t part_devt(const disk_part* p) {
    return p->part_number ? p->dev.devt : disk_devt(p->disk);
}
static inline unsigned part_in_flight(disk_part* p) {
    return static_cast<unsigned>(atomic_read(&p->inflight[0]) + atomic_read(&p->inflight[1]));
}

struct seq_file;
// Partitions beyond a disk's reserved minors take numbers of this major.
constexpr unsigned BLOCK_EXT_MAJOR = 259;

// A walk over a disk's partitions (on the caller's stack). Without flags
// it gives the non-empty partitions from 1 up.
constexpr unsigned ITER_REVERSE = 0x1;
constexpr unsigned ITER_INCL_EMPTY = 0x2;        // partitions of size 0 too
constexpr unsigned ITER_INCL_WHOLE = 0x4;        // the whole disk too
constexpr unsigned ITER_INCL_EMPTY_WHOLE = 0x8;  // the whole disk even when its size is 0
struct disk_part_iter {
    gendisk* disk;
    disk_part* part;  // the last one returned, referenced
    int idx;          // the next slot to look at
    unsigned flags;
};

extern "C" {
// A zeroed disk with its statistics; minors reserved for partitions (0:
// the disk and all its partitions take numbers of major 259).
gendisk* alloc_disk(int minors);
gendisk* alloc_disk_node(int minors, int node);
void disk_part_iter_init(disk_part_iter* it, gendisk* d, unsigned flags);
// The next partition, with a device reference the following call (or
// disk_part_iter_exit) drops; null at the end.
disk_part* disk_part_iter_next(disk_part_iter* it);
void disk_part_iter_exit(disk_part_iter* it);
// Lists every disk and its partitions on the console, for a root device
// that was not found.
void printk_all_partitions();
// The number of a disk by name, or of its partition partno (0 when there
// is none): start-up's names for the root device.
dev_t blk_lookup_devt(const char* name, int partno);
// The partition whose UUID starts with uuid (len characters, any case), or
// the one offset numbers from it on its disk; 0 when there is none.
dev_t blk_lookup_partuuid(const char* uuid, u32 len, int offset);
// Takes a reference on the disk; returns it.
gendisk* get_disk(gendisk* d);
// Holds the driver's module (where it is one) while the disk is open:
// false when the module is going away.
bool disk_pin_driver(gendisk* d);
void disk_unpin_driver(gendisk* d);
// Drops a reference; the last frees the disk. Drivers drop theirs after
// del_gendisk (or when add_disk never took the disk).
void put_disk(gendisk* d);
// The partition holding the sector (the whole disk when none does).
disk_part* disk_map_sector_rcu(gendisk* d, sector_t sector);
// The partition of that number with a device reference, or null.
disk_part* disk_get_part(gendisk* d, int partno);
static inline void disk_put_part(disk_part* p) {
    if (p) put_device(&p->dev);
}
// The live disk of a device number with a reference (put_disk), and the
// partition number; null when none is registered or it is being removed.
// A number in a registered region without a disk asks the region's probe
// first, which may sleep.
gendisk* get_gendisk_part(dev_t dev, int* partno);
// Ranges of numbers whose driver makes disks on demand: the probe is
// called (without locks held) for a number that has no disk yet.
__must_check int blk_register_region(dev_t first, unsigned long count, void (*probe)(dev_t dev, void* data),
                                     void* data);
void blk_unregister_region(dev_t first, unsigned long count);
__must_check int disk_expand_part_tbl(gendisk* d, int partno);
// A table entry that covers the whole disk: its partition gets "whole_disk".
constexpr int PART_FLAG_WHOLEDISK = 0x2;
// A partition from a table: the new record or an error pointer.
disk_part* add_partition(gendisk* d, int partno, sector_t start, sector_t len, int flags, const part_meta* meta);
void delete_partition(gendisk* d, int partno);
// Drops the partitions and reads the table again; the caller holds the
// whole disk's bd_mutex. 0, -EBUSY with a partition open, -EIO.
int rescan_partitions(gendisk* d, bdev* b);
int invalidate_partitions(gendisk* d, bdev* b);
int invalidate_partition(gendisk* d, int partno);
// The name of partition partno of the disk ("sda1", "mmcblk0p1").
char* disk_name(const gendisk* d, int partno, char* buf);
// One sector through the device's page cache; the page stays referenced
// in *handle until put_dev_sector.
u8* read_dev_sector(bdev* b, sector_t n, page** handle);
void put_dev_sector(page* handle);
bdev* bdget_disk(gendisk* d, int partno);
void set_device_ro(bdev* b, int flag);
void set_disk_ro(gendisk* d, int flag);
int disk_max_parts(const gendisk* d);
bool disk_part_scan_enabled(const gendisk* d);
// Drops a reference on a partition taken by the statistics.
void disk_put_part_ref(disk_part* p);
// Sums a partition's per-CPU statistics.
void part_stat_sum(disk_part* p, part_io_stats* out);
// Makes the disk reachable by its device number and registers its
// backing device; the caller filled the record.
__must_check int add_disk(gendisk* d);
void del_gendisk(gendisk* d);
// The live disk of a device number with a reference (put_disk), or null.
gendisk* get_gendisk(dev_t dev);
// Checks the disk for the events in mask; returns and forgets those pending.
unsigned disk_clear_events(gendisk* d, unsigned mask);
// Nesting stops and restarts of a disk's media-event polling.
void disk_block_events(gendisk* d);
void disk_unblock_events(gendisk* d);
// Asks for a check at once; the events in mask are cleared by it.
void disk_flush_events(gendisk* d, unsigned mask);
// The registry of block majors (/proc/devices): major 0 asks for a free
// one, which is returned; a fixed major gives 0. -EBUSY when taken.
__must_check int register_blkdev(unsigned major, const char* name);
void unregister_blkdev(unsigned major, const char* name);
// The majors of /proc/devices' bucket offset (0-254).
void blkdev_show(seq_file* f, long offset);
// A partition's device number: within its disk's reserved minors, else one
// of major 259. -EBUSY when those run out.
__must_check int blk_alloc_devt(disk_part* p, dev_t* devt);
void blk_free_devt(dev_t devt);
// Stops lookups finding a deleted partition's number; it stays taken.
void blk_unmap_devt(dev_t devt);
// The name of a device ("ram0"), written to buf (BDEVNAME_SIZE bytes).
const char* bdevname(bdev* b, char* buf);
// The name of a device known only by its number: "unknown-block(M,m)".
const char* __bdevname(dev_t dev, char* buf);
// The backing device of an opened block device's disk.
backing_dev_info* blk_get_backing_dev_info(bdev* b);
}
