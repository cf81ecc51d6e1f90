// Block devices: the record of an opened device with its page cache in
// the "bdev" pseudo file system, opening and claiming, block sizes, and
// the file operations of device nodes.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/blkqueue.h>
#include <ulvek/genhd.h>
#include <ulvek/mutex.h>

struct bdev {
    dev_t bd_dev;
    int bd_openers;            // guards: bd_mutex
    inode* bd_inode;
    super_block* bd_super;
    mutex bd_mutex;            // guards: open state, size updates
    list_link bd_inodes;       // device-node inodes on this record; guards: bdev_lock
    void* bd_claiming;         // holder setting up a claim; others wait on its bit 0; guards: bdev_lock
    void* bd_holder;           // exclusive holder; guards: bdev_lock
    int bd_holders;            // guards: bdev_lock
    bool bd_write_holder;      // an exclusive writer blocks the disk's media-event polling; guards: bd_mutex
    list_link bd_holder_disks; // holder_disk records of disks stacked on this device; guards: bd_mutex
    bdev* bd_contains;
    unsigned bd_block_size;
    int bd_invalidated;
    gendisk* bd_disk;          // while open
    blkdev_queue* bd_queue;    // the disk's queue, from the first open
    disk_part* bd_part;        // while open: the partition (the whole disk's own for a whole device)
    int bd_part_count;         // opened partitions of this whole disk; guards: bd_mutex
    list_link bd_list;         // on all_bdevs; guards: bdev_lock
    unsigned long bd_private;  // the holder's own word
    int bd_fsfreeze_count;     // guards: bd_fsfreeze_mutex
    mutex bd_fsfreeze_mutex;
};

extern const file_operations def_blk_fops;
extern const address_space_ops def_blk_aops;

bdev* I_BDEV(inode* i);
bool sb_is_blkdev_sb(super_block* sb);

extern "C" {
bdev* bdget(dev_t dev);
bdev* bdgrab(bdev* b);
void bdput(bdev* b);
bdev* bd_acquire(inode* i);
void bd_forget(inode* i);
__must_check int blkdev_get(bdev* b, u32 mode, void* holder);
bdev* blkdev_get_by_dev(dev_t dev, u32 mode, void* holder);
// The record of the block device a path names, with a reference; or an
// encoded error (-EINVAL, -ENOTBLK, -EACCES, -ENOMEM, the walk's).
bdev* lookup_bdev(const char* pathname);
bdev* blkdev_get_by_path(const char* path, u32 mode, void* holder);
bool bd_may_claim(bdev* b, bdev* whole, void* holder);
// A disk stacked on a device its holder claimed exclusively: links
// holders/<disk> on the device and slaves/<device> on the disk (counted).
__must_check int bd_link_disk_holder(bdev* b, gendisk* disk);
void bd_unlink_disk_holder(bdev* b, gendisk* disk);
void blkdev_put(bdev* b, u32 mode);
void bdev_cache_init();
unsigned long nr_blockdev_pages();
void iterate_bdevs(void (*fn)(bdev*, void*), void* arg);

unsigned bdev_logical_block_size(bdev* b);
static inline unsigned block_size(bdev* b) { return b->bd_block_size; }
bool bdev_read_only(bdev* b);
void bd_set_size(bdev* b, loff_t size);
__must_check int set_blocksize(bdev* b, int size);
int sb_set_blocksize(super_block* sb, int size);
int sb_min_blocksize(super_block* sb, int size);
void kill_bdev(bdev* b);
void invalidate_bdev(bdev* b);
__must_check int sync_blockdev(bdev* b);
__must_check int __sync_blockdev(bdev* b, int wait);
__must_check int fsync_bdev(bdev* b);
// What a file system's sync, fsync or unmount ends with: the device's dirty
// buffers written and waited on, then the drive asked to flush its write
// cache, so that everything written before is on the medium. 0 or the
// first error (a queue that takes no flush has no cache to lose).
__must_check int sync_blockdev_and_flush(bdev* b);
super_block* freeze_bdev(bdev* b);
__must_check int thaw_bdev(bdev* b, super_block* sb);
__must_check int bdev_read_page(bdev* b, sector_t sector, page* p);
// Bytes of the device directly addressable at sector (page-aligned), at
// most size; -EOPNOTSUPP without the driver's help, -ERANGE past the end.
long bdev_direct_access(bdev* b, sector_t sector, void** addr, unsigned long* pfn, long size);
// Tells the device that nr_sects sectors from sector hold nothing worth
// keeping; waits for it. 0, -EOPNOTSUPP (the device takes no discards),
// -ENOMEM or the device's error.
__must_check int blkdev_issue_discard(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, unsigned long flags);
// Fills the range with copies of the page's first logical block.
__must_check int blkdev_issue_write_same(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, page* p);
// Zeroes the range: by discard when asked and it reads back as zeroes, by
// write-same, else by writing zeroes. 0, -ENOMEM or -EIO.
__must_check int blkdev_issue_zeroout(bdev* b, sector_t sector, sector_t nr_sects, gfp_t gfp, bool discard);
__must_check int bdev_write_page(bdev* b, sector_t sector, page* p, wb_control* wbc);
int blkdev_get_block(inode* i, sector_t block, buffer_head* bh, int create);

// The generic ioctls of a block device node (the driver's after them).
int blkdev_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(bdev* b, u32 mode, unsigned cmd, unsigned long arg);

// Media changes and resizes.
int __invalidate_device(bdev* b, bool kill_dirty);
void check_disk_size_change(gendisk* d, bdev* b);
int revalidate_disk(gendisk* d);
// 1 if the disk's medium changed (the device's caches were dropped), else 0.
int check_disk_change(bdev* b);
}
