// Block devices: the record of an opened device with its page cache in
// the "bdev" pseudo file system, opening and claiming, block sizes, and
// the file operations of device nodes.
#pragma once

#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/mutex.h>

struct bdev {
    dev_t bd_dev;
    int bd_openers;            // guards: bd_mutex
    inode* bd_inode;
    super_block* bd_super;
    mutex bd_mutex;            // guards: open state, size updates
    list_link bd_inodes;       // device-node inodes on this record; guards: bdev_lock
    void* bd_holder;           // exclusive holder; guards: bdev_lock
    int bd_holders;            // guards: bdev_lock
    bdev* bd_contains;
    unsigned bd_block_size;
    int bd_invalidated;
    gendisk* bd_disk;          // while open
    list_link bd_list;         // on all_bdevs; guards: bdev_lock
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
void blkdev_put(bdev* b, u32 mode);
void bdev_cache_init();
unsigned long nr_blockdev_pages();
void iterate_bdevs(void (*fn)(bdev*, void*), void* arg);

unsigned bdev_logical_block_size(bdev* b);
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
super_block* freeze_bdev(bdev* b);
__must_check int thaw_bdev(bdev* b, super_block* sb);
__must_check int bdev_read_page(bdev* b, sector_t sector, page* p);
__must_check int bdev_write_page(bdev* b, sector_t sector, page* p, wb_control* wbc);
int blkdev_get_block(inode* i, sector_t block, buffer_head* bh, int create);
}
