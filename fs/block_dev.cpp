// Block devices: one record per device number in the "bdev" pseudo file
// system, whose inode holds the device's page cache; opening, claiming and
// closing; block sizes; syncing and freezing; and the file and page
// operations of device nodes.
#include <ulvek/splice.h>
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/device.h>
#include <ulvek/kobject.h>
#include <ulvek/sysfs.h>
#include <ulvek/direct-io.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/path.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/wait.h>
#include <ulvek/writeback.h>
#include <ulvek/pagemap.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <uapi/ulvek/stat.h>

#include "internal.h"
#include <ulvek/export.h>

int sync_filesystem(super_block* sb);

namespace {

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

// One allocation holds the record and its inode.
struct bdev_inode {
    bdev record;
    inode vfs_inode;
};

constinit spinlock bdev_lock = {};
LIST_HEAD(all_bdevs);  // guards: bdev_lock
kmem_cache* bdev_cachep;
super_block* blockdev_superblock;

bdev_inode* BDEV_I(inode* i) { return container_of(i, bdev_inode, vfs_inode); }

void bdev_init_once(void* p) {
    auto* bi = static_cast<bdev_inode*>(p);
    memset(&bi->record, 0, sizeof(bi->record));
    mutex_init(&bi->record.bd_mutex);
    mutex_init(&bi->record.bd_fsfreeze_mutex);
    INIT_LIST_HEAD(&bi->record.bd_inodes);
    INIT_LIST_HEAD(&bi->record.bd_list);
    INIT_LIST_HEAD(&bi->record.bd_holder_disks);
    inode_init_once(&bi->vfs_inode);
}

inode* bdev_alloc_inode(super_block*) {
    auto* bi = static_cast<bdev_inode*>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    return bi ? &bi->vfs_inode : nullptr;
}

// Lookups that found the inode under RCU may still be looking at it.
void bdev_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(bdev_cachep, BDEV_I(i));
}

void bdev_destroy_inode(inode* i) { call_rcu(&i->i_rcu, bdev_i_callback); }

// Unhooks a device-node inode from its record; bdev_lock held.
void bd_detach(inode* i) {
    list_del_init(&i->i_devices);
    i->i_bdev = nullptr;
    i->i_mapping = &i->i_data;
}

void bdev_evict_inode(inode* i) {
    bdev* b = &BDEV_I(i)->record;
    truncate_inode_pages_final(&i->i_data);
    invalidate_inode_buffers(i);
    clear_inode(i);
    spin_guard g(&bdev_lock);
    while (!list_empty(&b->bd_inodes)) bd_detach(list_first_entry(&b->bd_inodes, inode, i_devices));
    list_del_init(&b->bd_list);
}

const super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
};

int bd_fill(super_block* sb, void*, int) {
    return pseudo_fill_super(sb, BDEVFS_MAGIC, &bdev_sops, nullptr, "bdev:", S_IRUSR);
}

dentry* bd_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags | MS_NOUSER, data, bd_fill);
}

fs_type bd_type = {
    .name = "bdev",
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
};

}  // namespace

bdev* I_BDEV(inode* i) { return &BDEV_I(i)->record; }

bool sb_is_blkdev_sb(super_block* sb) { return sb && sb == blockdev_superblock; }

void bdev_cache_init() {
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, bdev_init_once);
    if (register_filesystem(&bd_type)) panic("Cannot register bdev pseudo-fs");
    vfsmount* m = kern_mount(&bd_type);
    if (IS_ERR(m)) panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = m->mnt_sb;
}

namespace {

unsigned long bdev_hash(dev_t dev) { return (dev >> MINORBITS) + (dev & MINORMASK); }

int bdev_test(inode* i, void* data) { return I_BDEV(i)->bd_dev == *static_cast<dev_t*>(data); }

int bdev_set(inode* i, void* data) {
    I_BDEV(i)->bd_dev = *static_cast<dev_t*>(data);
    return 0;
}

}  // namespace

bdev* bdget(dev_t dev) {
    inode* i = iget5_locked(blockdev_superblock, bdev_hash(dev), bdev_test, bdev_set, &dev);
    if (!i) return nullptr;
    bdev* b = I_BDEV(i);
    if (i->i_state & I_NEW) {
        // The slab keeps a freed record's fields: a new one starts closed.
        b->bd_contains = nullptr;
        b->bd_super = nullptr;
        b->bd_inode = i;
        b->bd_block_size = 1u << i->i_blkbits;
        b->bd_part_count = 0;
        b->bd_invalidated = 0;
        i->i_mode = S_IFBLK;
        i->i_rdev = dev;
        i->i_bdev = b;
        i->i_data.a_ops = &def_blk_aops;
        // User pages' allocation mask; the state bits above it stay.
        i->i_data.flags = (i->i_data.flags & ~MAPPING_GFP_MASK) | gfp_kernel | gfp_hardwall;
        {
            spin_guard g(&bdev_lock);
            list_add(&b->bd_list, &all_bdevs);
        }
        unlock_new_inode(i);
    }
    return b;
}

bdev* bdgrab(bdev* b) {
    ihold(b->bd_inode);
    return b;
}

void bdput(bdev* b) { iput(b->bd_inode); }

bdev* bd_acquire(inode* i) {
    {
        spin_guard g(&bdev_lock);
        if (bdev* b = i->i_bdev) return bdgrab(b);
    }
    bdev* b = bdget(i->i_rdev);
    if (!b) return nullptr;
    spin_guard g(&bdev_lock);
    if (!i->i_bdev) {
        // The node keeps a reference of its own until bd_forget; every node
        // of the device shares the record's page cache.
        bdgrab(b);
        i->i_bdev = b;
        i->i_mapping = b->bd_inode->i_mapping;
        list_add(&i->i_devices, &b->bd_inodes);
    }
    return b;
}

void bd_forget(inode* i) {
    bdev* b = nullptr;
    {
        spin_guard g(&bdev_lock);
        if (!sb_is_blkdev_sb(i->i_sb)) b = i->i_bdev;
        bd_detach(i);
    }
    if (b) bdput(b);
}

bdev* lookup_bdev(const char* pathname) {
    if (!pathname || !*pathname) return static_cast<bdev*>(ERR_PTR(-EINVAL));
    path p;
    int err = kern_path(pathname, WALK_FOLLOW, &p);
    if (err) return static_cast<bdev*>(ERR_PTR(err));
    inode* i = p.dentry->d_inode;
    bdev* b;
    if (!S_ISBLK(i->i_mode))
        b = static_cast<bdev*>(ERR_PTR(-ENOTBLK));
    else if (p.mnt->mnt_flags & MNT_NODEV)
        b = static_cast<bdev*>(ERR_PTR(-EACCES));
    else if (!(b = bd_acquire(i)))
        b = static_cast<bdev*>(ERR_PTR(-ENOMEM));
    path_put(&p);
    return b;
}

unsigned long nr_blockdev_pages() {
    unsigned long n = 0;
    spin_guard g(&bdev_lock);
    bdev* b;
    list_for_each_entry(b, &all_bdevs, bd_list) n += b->bd_inode->i_mapping->nrpages;
    return n;
}

void iterate_bdevs(void (*fn)(bdev*, void*), void* arg) {
    bdev* old = nullptr;
    spin_lock(&bdev_lock);
    bdev* b;
    list_for_each_entry(b, &all_bdevs, bd_list) {
        if (!b->bd_inode->i_mapping->nrpages || !igrab(b->bd_inode)) continue;
        spin_unlock(&bdev_lock);
        if (old) bdput(old);
        old = b;
        fn(b, arg);
        spin_lock(&bdev_lock);
    }
    spin_unlock(&bdev_lock);
    if (old) bdput(old);
}

unsigned bdev_logical_block_size(bdev* b) { return queue_logical_block_size(bdev_get_queue(b)); }

bool bdev_read_only(bdev* b) { return b && b->bd_disk && b->bd_disk->whole_part.read_only; }

void bd_set_size(bdev* b, loff_t size) {
    unsigned bsize = bdev_logical_block_size(b);
    mutex_lock(&b->bd_inode->i_mutex);
    i_size_write(b->bd_inode, size);
    mutex_unlock(&b->bd_inode->i_mutex);
    while (bsize < PAGE_CACHE_SIZE) {
        if (size & bsize) break;
        bsize <<= 1;
    }
    b->bd_block_size = bsize;
    b->bd_inode->i_blkbits = ilog2(bsize);
}

int set_blocksize(bdev* b, int size) {
    if (size > static_cast<int>(PAGE_CACHE_SIZE) || size < 512 || (size & (size - 1))) return -EINVAL;
    if (static_cast<unsigned>(size) < bdev_logical_block_size(b)) return -EINVAL;
    if (b->bd_block_size != static_cast<unsigned>(size)) {
        ignore_result(sync_blockdev(b));
        b->bd_block_size = size;
        b->bd_inode->i_blkbits = ilog2(size);
        kill_bdev(b);
    }
    return 0;
}

int sb_set_blocksize(super_block* sb, int size) {
    if (set_blocksize(sb->s_bdev, size)) return 0;
    sb->s_blocksize = size;
    sb->s_blocksize_bits = ilog2(size);
    return size;
}

int sb_min_blocksize(super_block* sb, int size) {
    int minsize = bdev_logical_block_size(sb->s_bdev);
    if (size < minsize) size = minsize;
    return sb_set_blocksize(sb, size);
}

void kill_bdev(bdev* b) {
    address_space* mapping = b->bd_inode->i_mapping;
    if (!mapping->nrpages && !mapping->nrshadows) return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(bdev* b) {
    address_space* mapping = b->bd_inode->i_mapping;
    if (!mapping->nrpages) return;
    invalidate_bh_lrus();
    lru_add_drain_all();
    invalidate_mapping_pages(mapping, 0, ~0UL);
}

int __sync_blockdev(bdev* b, int wait) {
    if (!b) return 0;
    if (!wait) return filemap_flush(b->bd_inode->i_mapping);
    return filemap_write_and_wait(b->bd_inode->i_mapping);
}

int sync_blockdev(bdev* b) { return __sync_blockdev(b, 1); }

int fsync_bdev(bdev* b) {
    if (super_block* sb = get_super(b)) {
        int err = sync_filesystem(sb);
        drop_super(sb);
        return err;
    }
    return sync_blockdev(b);
}

super_block* freeze_bdev(bdev* b) {
    mutex_guard g(&b->bd_fsfreeze_mutex);
    if (++b->bd_fsfreeze_count > 1) {
        // Already frozen: the first freeze holds the instance.
        super_block* sb = get_super(b);
        if (sb) drop_super(sb);
        return sb;
    }
    super_block* sb = get_active_super(b);
    if (sb) {
        int err = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
        // The frozen instance keeps its own reference until the thaw.
        deactivate_super(sb);
        if (err) {
            b->bd_fsfreeze_count--;
            return static_cast<super_block*>(ERR_PTR(err));
        }
    }
    ignore_result(sync_blockdev(b));
    return sb;
}
EXPORT_SYMBOL(freeze_bdev);

int thaw_bdev(bdev* b, super_block* sb) {
    mutex_guard g(&b->bd_fsfreeze_mutex);
    if (!b->bd_fsfreeze_count) return 0;
    if (--b->bd_fsfreeze_count > 0 || !sb) return 0;
    int err = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
    if (err) b->bd_fsfreeze_count++;
    return err;
}

// ---- media changes and resizes ----

int __invalidate_device(bdev* b, bool kill_dirty) {
    int busy = 0;
    if (super_block* sb = get_super(b)) {
        shrink_dcache_sb(sb);
        busy = invalidate_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    invalidate_bdev(b);
    return busy;
}

namespace {

void flush_disk(bdev* b, bool kill_dirty) {
    if (__invalidate_device(b, kill_dirty)) {
        char name[BDEVNAME_SIZE] = "";
        if (b->bd_disk) strlcpy(name, b->bd_disk->name, sizeof(name));
        pr_warn("VFS: busy inodes on changed media or resized disk %s\n", name);
    }
    gendisk* d = b->bd_disk;
    if (d && (d->minor_count > 1 || (d->disk_flags & DISK_EXT_NUMBERS)) && !(d->disk_flags & DISK_NO_PART_SCAN))
        b->bd_invalidated = 1;
}

}  // namespace

void check_disk_size_change(gendisk* d, bdev* b) {
    loff_t disk_size = static_cast<loff_t>(get_capacity(d)) << 9;
    loff_t bdev_size = i_size_read(b->bd_inode);
    if (disk_size == bdev_size) return;
    pr_info("%s: detected capacity change from %lld to %lld\n", d->name, static_cast<long long>(bdev_size),
            static_cast<long long>(disk_size));
    i_size_write(b->bd_inode, disk_size);
    flush_disk(b, false);
}

int revalidate_disk(gendisk* d) {
    int ret = 0;
    if (d->ops && d->ops->revalidate_disk) ret = d->ops->revalidate_disk(d);
    bdev* b = bdget(disk_devt(d));
    if (!b) return ret;
    mutex_lock(&b->bd_mutex);
    check_disk_size_change(d, b);
    b->bd_invalidated = 0;
    mutex_unlock(&b->bd_mutex);
    bdput(b);
    return ret;
}

int check_disk_change(bdev* b) {
    gendisk* d = b->bd_disk;
    if (!d) return 0;
    unsigned events = disk_clear_events(d, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    if (!(events & DISK_EVENT_MEDIA_CHANGE)) return 0;
    flush_disk(b, true);
    if (d->ops && d->ops->revalidate_disk) ignore_result(d->ops->revalidate_disk(d));
    return 1;
}

namespace {

// Where a sector of an open device lies on its disk.
sector_t bd_disk_sector(bdev* b, sector_t sector) { return sector + (b->bd_part ? b->bd_part->start_sector : 0); }

}  // namespace

int bdev_read_page(bdev* b, sector_t sector, page* p) {
    if (!b->bd_disk || !b->bd_disk->ops || !b->bd_disk->ops->rw_page) return -EOPNOTSUPP;
    return b->bd_disk->ops->rw_page(b, bd_disk_sector(b, sector), p, 0);
}

long bdev_direct_access(bdev* b, sector_t sector, void** addr, unsigned long* pfn, long size) {
    if (size < 0) return size;
    gendisk* d = b->bd_disk;
    if (!d || !d->ops || !d->ops->direct_access) return -EOPNOTSUPP;
    if (sector + (static_cast<sector_t>(size) + 511) / 512 > static_cast<sector_t>(i_size_read(b->bd_inode) >> 9))
        return -ERANGE;
    sector = bd_disk_sector(b, sector);
    if (sector % (PAGE_SIZE / 512)) return -EINVAL;
    long avail = d->ops->direct_access(b, sector, addr, pfn, size);
    if (!avail) return -ERANGE;
    return avail < size ? avail : size;
}
EXPORT_SYMBOL(bdev_direct_access);

int bdev_write_page(bdev* b, sector_t sector, page* p, wb_control* wbc) {
    if (!b->bd_disk || !b->bd_disk->ops || !b->bd_disk->ops->rw_page) return -EOPNOTSUPP;
    __test_set_page_writeback(p, false);
    int rw = wbc->sync_mode == SYNC_WAIT_ALL ? WRITE_SYNC : OP_WRITE;
    int err = b->bd_disk->ops->rw_page(b, bd_disk_sector(b, sector), p, rw);
    if (err)
        end_page_writeback(p);
    else
        unlock_page(p);
    return err;
}

// ---- opening ----

bool bd_may_claim(bdev* b, bdev* whole, void* holder) {
    if (b->bd_holder == holder) return true;
    if (b->bd_holder) return false;
    if (b->bd_contains == b) return true;
    if (whole->bd_holder == reinterpret_cast<void*>(bd_may_claim)) return true;
    if (whole->bd_holder) return false;
    return true;
}

namespace {

// Starts an exclusive claim: waits while another holder is setting one up;
// 0 with whole's bd_claiming = holder, or -EBUSY.
int bd_prepare_to_claim(bdev* b, bdev* whole, void* holder) {
    spin_lock(&bdev_lock);
    for (;;) {
        if (!bd_may_claim(b, whole, holder)) {
            spin_unlock(&bdev_lock);
            return -EBUSY;
        }
        if (!whole->bd_claiming) break;
        waitqueue_head* wq = bit_waitqueue(&whole->bd_claiming, 0);
        waitqueue_entry w;
        init_waitqueue_entry(&w, current);
        prepare_to_wait(wq, &w, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_lock);
        schedule();
        finish_wait(wq, &w);
        spin_lock(&bdev_lock);
    }
    whole->bd_claiming = holder;
    spin_unlock(&bdev_lock);
    return 0;
}

// Re-reads the partition table after an open, or drops the partitions when
// the medium is gone.
void bd_check_invalidated(bdev* b, int open_err) {
    if (!b->bd_invalidated) return;
    if (!open_err)
        ignore_result(rescan_partitions(b->bd_disk, b));
    else if (open_err == -ENOMEDIUM)
        ignore_result(invalidate_partitions(b->bd_disk, b));
}

void bd_forget_disk(bdev* b) {
    b->bd_disk = nullptr;
    b->bd_queue = nullptr;
    b->bd_contains = nullptr;
    b->bd_part = nullptr;
}

int __blkdev_get(bdev* b, u32 mode, bool for_part);

// A partition opens its whole disk first; the partition must exist.
int open_partition(bdev* b, gendisk* d, int partno, u32 mode) {
    bdev* whole = bdget(disk_devt(d));
    if (!whole) return -ENOMEM;
    int err = __blkdev_get(whole, mode, true);
    if (err) {
        bdput(whole);
        return err;
    }
    disk_part* part = disk_get_part(d, partno);
    if (!part || !part_nr_sects_read(part)) {
        disk_put_part(part);
        mutex_lock(&whole->bd_mutex);
        whole->bd_part_count--;
        mutex_unlock(&whole->bd_mutex);
        blkdev_put(whole, mode);
        return -ENXIO;
    }
    b->bd_contains = whole;
    b->bd_part = part;
    bd_set_size(b, static_cast<loff_t>(part_nr_sects_read(part)) << 9);
    return 0;
}

// The first open keeps the reference the lookup took on the disk until the
// last close (blkdev_put), so a disk removed while open is not freed under
// bd_disk; later opens drop theirs.
int __blkdev_get(bdev* b, u32 mode, bool for_part) {
restart:
    int partno = 0;
    gendisk* d = get_gendisk_part(b->bd_dev, &partno);
    if (!d) return -ENXIO;
    // No media check runs while the driver opens the disk.
    disk_block_events(d);
    mutex_lock(&b->bd_mutex);
    int err = 0;
    bool first = !b->bd_openers;
    if (first) {
        b->bd_disk = d;
        b->bd_queue = d->io_queue;
        // Removed since the lookup, or its driver is being unloaded.
        if (!(d->disk_flags & DISK_UP) || !disk_pin_driver(d)) {
            err = -ENXIO;
        } else if (!partno) {
            b->bd_contains = b;
            b->bd_part = &d->whole_part;
            if (d->ops && d->ops->open) err = d->ops->open(b, mode);
            if (err == -ERESTARTSYS) {
                // The driver asks for the disk to be looked up again.
                bd_forget_disk(b);
                mutex_unlock(&b->bd_mutex);
                disk_unblock_events(d);
                disk_unpin_driver(d);
                put_disk(d);
                goto restart;
            }
            if (!err) bd_set_size(b, static_cast<loff_t>(get_capacity(d)) << 9);
            bd_check_invalidated(b, err);
            if (err) disk_unpin_driver(d);
        } else {
            err = open_partition(b, d, partno, mode);
            if (err) disk_unpin_driver(d);
        }
        if (err) bd_forget_disk(b);
    } else if (b->bd_disk != d) {
        // The number now names another disk while users of the removed
        // one still hold this device: it is theirs until they close it.
        err = -EBUSY;
    } else if (!(d->disk_flags & DISK_UP)) {
        // Removed while open: the driver and the partitions are gone.
        err = -ENXIO;
    } else if (b->bd_contains == b) {
        // The driver sees every open of a whole disk.
        if (d->ops && d->ops->open) err = d->ops->open(b, mode);
        bd_check_invalidated(b, err);
    }
    if (!err) {
        b->bd_openers++;
        if (for_part) b->bd_part_count++;
    }
    mutex_unlock(&b->bd_mutex);
    disk_unblock_events(d);
    if (err || !first) put_disk(d);
    return err;
}

}  // namespace

int blkdev_get(bdev* b, u32 mode, void* holder) {
    if (WARN_ON_ONCE_AT((mode & FMODE_EXCL) && !holder, "fs/block_dev", 1309)) mode &= ~FMODE_EXCL;
    if (!(mode & FMODE_EXCL)) {
        int err = __blkdev_get(b, mode, false);
        if (err) bdput(b);
        return err;
    }
    // A claim is set up on the whole disk, so that claims of the disk and
    // of its partitions see each other.
    int partno = 0;
    gendisk* d = get_gendisk_part(b->bd_dev, &partno);
    if (!d) {
        bdput(b);
        return -ENXIO;
    }
    bdev* whole = partno ? bdget(disk_devt(d)) : bdgrab(b);
    put_disk(d);
    if (!whole) {
        bdput(b);
        return -ENOMEM;
    }
    if (int err = bd_prepare_to_claim(b, whole, holder)) {
        bdput(whole);
        bdput(b);
        return err;
    }
    int res = __blkdev_get(b, mode, false);
    {
        mutex_guard m(&b->bd_mutex);
        spin_guard g(&bdev_lock);
        if (!res) {
            BUG_ON(!bd_may_claim(b, whole, holder));
            whole->bd_holders++;
            whole->bd_holder = reinterpret_cast<void*>(bd_may_claim);
            b->bd_holders++;
            b->bd_holder = holder;
        }
        BUG_ON(whole->bd_claiming != holder);
        whole->bd_claiming = nullptr;
        wake_up_bit(&whole->bd_claiming, 0);
    }
    // An exclusive writer (a disc being written) must not see polls.
    if (!res && (mode & FMODE_WRITE)) {
        mutex_guard m(&b->bd_mutex);
        if (!b->bd_write_holder && (b->bd_disk->disk_flags & DISK_BLOCK_EVENTS_ON_EXCL_WRITE)) {
            b->bd_write_holder = true;
            disk_block_events(b->bd_disk);
        }
    }
    bdput(whole);
    if (res) bdput(b);
    return res;
}

bdev* blkdev_get_by_path(const char* path, u32 mode, void* holder) {
    bdev* b = lookup_bdev(path);
    if (IS_ERR(b)) return b;
    int err = blkdev_get(b, mode, holder);
    if (err) return static_cast<bdev*>(ERR_PTR(err));
    if ((mode & FMODE_WRITE) && bdev_read_only(b)) {
        blkdev_put(b, mode);
        return static_cast<bdev*>(ERR_PTR(-EACCES));
    }
    return b;
}

bdev* blkdev_get_by_dev(dev_t dev, u32 mode, void* holder) {
    bdev* b = bdget(dev);
    if (!b) return static_cast<bdev*>(ERR_PTR(-ENOMEM));
    int err = blkdev_get(b, mode, holder);
    return err ? static_cast<bdev*>(ERR_PTR(err)) : b;
}

void blkdev_put(bdev* b, u32 mode) {
    mutex_lock(&b->bd_mutex);
    if (mode & FMODE_EXCL) {
        // The claim counts on the device and on its whole disk (twice on
        // a whole disk); each holder goes with its last claim.
        bool unclaimed;
        {
            spin_guard g(&bdev_lock);
            bdev* whole = b->bd_contains ? b->bd_contains : b;
            b->bd_holders--;
            if (WARN_ON_ONCE_AT(b->bd_holders < 0, "fs/block_dev", 1533)) b->bd_holders = 0;
            whole->bd_holders--;
            if (WARN_ON_ONCE_AT(whole->bd_holders < 0, "fs/block_dev", 1534)) whole->bd_holders = 0;
            if (!b->bd_holders) b->bd_holder = nullptr;
            if (!whole->bd_holders) whole->bd_holder = nullptr;
            unclaimed = !b->bd_holders;
        }
        if (unclaimed && b->bd_write_holder) {
            disk_unblock_events(b->bd_disk);
            b->bd_write_holder = false;
        }
    }
    gendisk* d = b->bd_disk;
    // A medium may have gone with the close (an eject): check soon.
    if (d) disk_flush_events(d, DISK_EVENT_MEDIA_CHANGE);
    bool last = !--b->bd_openers;
    if (last) {
        WARN_ON_ONCE_AT(b->bd_holders, "fs/block_dev", 1487);
        // Last close: the data reaches the disk and the cache goes.
        ignore_result(sync_blockdev(b));
        kill_bdev(b);
        // The inode leaves the writeback lists of the disk's queue, which
        // may go with the disk while a device node keeps the inode: its
        // eviction would then unlink it from freed memory. Nothing of the
        // inode itself is kept, so time-only dirt is dropped with it.
        inode* bi = b->bd_inode;
        WARN_ON_ONCE_AT(write_inode_now(bi, 1), "fs/block_dev", 57);
        inode_wb_list_del(bi);
        spin_lock(&bi->i_lock);
        bi->i_state &= ~(I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED);
        spin_unlock(&bi->i_lock);
    }
    bdev* whole = b->bd_contains;
    if (whole == b) {
        // The driver sees every close of a whole disk.
        if (d && d->ops && d->ops->release) d->ops->release(d, mode);
    }
    bool put_whole = last && whole && whole != b;
    if (last) {
        if (put_whole) disk_put_part(b->bd_part);
        bd_forget_disk(b);
    }
    mutex_unlock(&b->bd_mutex);
    // A partition's first open held its whole disk until its last close.
    if (put_whole) {
        mutex_lock(&whole->bd_mutex);
        whole->bd_part_count--;
        mutex_unlock(&whole->bd_mutex);
        blkdev_put(whole, mode & ~FMODE_EXCL);
    }
    // The first open's references: a removed disk goes with them.
    if (last) {
        disk_unpin_driver(d);
        put_disk(d);
    }
    bdput(b);
}

// ---- holder links ----

namespace {

// A disk stacked on a device, counted per link request.
struct holder_disk {
    list_link list;  // on the device's bd_holder_disks; guards: bd_mutex
    gendisk* disk;
    int refcnt;
};

// The sysfs device and holders directory of an open device: its
// partition's, or the disk's own.
bool bd_is_partition(bdev* b) { return b->bd_part && b->bd_disk && b->bd_part != &b->bd_disk->whole_part; }
kobject* bd_dev_kobj(bdev* b) { return bd_is_partition(b) ? &b->bd_part->dev.kobj : &b->bd_disk->dev->kobj; }
kobject* bd_holders_dir(bdev* b) {
    if (!b->bd_disk) return nullptr;
    return bd_is_partition(b) ? b->bd_part->holders_dir : b->bd_disk->holder_dir;
}

holder_disk* find_holder_disk(bdev* b, gendisk* disk) {
    holder_disk* h;
    list_for_each_entry(h, &b->bd_holder_disks, list) {
        if (h->disk == disk) return h;
    }
    return nullptr;
}

}  // namespace

int bd_link_disk_holder(bdev* b, gendisk* disk) {
    mutex_guard g(&b->bd_mutex);
    WARN_ON_ONCE(!b->bd_holder);
    kobject* holders = bd_holders_dir(b);
    if (WARN_ON(!disk->slaves_dir || !holders)) return 0;
    if (holder_disk* h = find_holder_disk(b, disk)) {
        h->refcnt++;
        return 0;
    }
    auto* h = static_cast<holder_disk*>(kzalloc(sizeof(holder_disk), GFP_KERNEL));
    if (!h) return -ENOMEM;
    INIT_LIST_HEAD(&h->list);
    h->disk = disk;
    h->refcnt = 1;
    kobject* dev_kobj = bd_dev_kobj(b);
    int ret = sysfs_create_link(disk->slaves_dir, dev_kobj, kobject_name(dev_kobj));
    if (!ret) {
        ret = sysfs_create_link(holders, &disk->dev->kobj, kobject_name(&disk->dev->kobj));
        if (ret) sysfs_remove_link(disk->slaves_dir, kobject_name(dev_kobj));
    }
    if (ret) {
        kfree(h);
        return ret;
    }
    kobject_get(holders);
    list_add(&h->list, &b->bd_holder_disks);
    return 0;
}
EXPORT_SYMBOL(bd_link_disk_holder);

void bd_unlink_disk_holder(bdev* b, gendisk* disk) {
    mutex_guard g(&b->bd_mutex);
    holder_disk* h = find_holder_disk(b, disk);
    if (WARN_ON_ONCE(!h)) return;
    if (--h->refcnt) return;
    kobject* holders = bd_holders_dir(b);
    kobject* dev_kobj = bd_dev_kobj(b);
    sysfs_remove_link(disk->slaves_dir, kobject_name(dev_kobj));
    sysfs_remove_link(holders, kobject_name(&disk->dev->kobj));
    kobject_put(holders);
    list_del_init(&h->list);
    kfree(h);
}
EXPORT_SYMBOL(bd_unlink_disk_holder);

// ---- device-node files ----

namespace {

int blkdev_open(inode* i, file* f) {
    f->f_flags |= O_LARGEFILE;
    if (f->f_flags & O_NDELAY) f->f_mode |= FMODE_NDELAY;
    if (f->f_flags & O_EXCL) f->f_mode |= FMODE_EXCL;
    if ((f->f_flags & O_ACCMODE) == 3) f->f_mode |= FMODE_WRITE_IOCTL;
    bdev* b = bd_acquire(i);
    if (!b) return -ENOMEM;
    f->f_mapping = b->bd_inode->i_mapping;
    return blkdev_get(b, f->f_mode, f);
}

long block_ioctl(file* f, unsigned cmd, unsigned long arg) {
    bdev* b = I_BDEV(f->f_mapping->host);
    u32 mode = f->f_mode;
    // O_NDELAY can be altered with fcntl: follow the file's flags now.
    if (f->f_flags & O_NDELAY)
        mode |= FMODE_NDELAY;
    else
        mode &= ~FMODE_NDELAY;
    return blkdev_ioctl(b, mode, cmd, arg);
}

int blkdev_close(inode*, file* f) {
    blkdev_put(I_BDEV(f->f_mapping->host), f->f_mode);
    return 0;
}

loff_t block_llseek(file* f, loff_t offset, int whence) {
    inode* bd = f->f_mapping->host;
    mutex_guard g(&bd->i_mutex);
    loff_t size = i_size_read(bd);
    return generic_file_llseek_size(f, offset, whence, size, size);
}

ssize_t blkdev_read_iter(kiocb* iocb, iov_iter* to) {
    inode* bd = iocb->ki_filp->f_mapping->host;
    loff_t size = i_size_read(bd);
    loff_t pos = iocb->ki_pos;
    if (pos >= size) return 0;
    size -= pos;
    if (static_cast<loff_t>(iov_iter_count(to)) > size) to->bytes_left = size;
    return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    blk_plug plug;
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_write_iter(iocb, from);
    if (ret > 0 && ((f->f_flags & O_DSYNC) || IS_SYNC(f->f_mapping->host))) {
        int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0) ret = err;
    }
    blk_finish_plug(&plug);
    return ret;
}

int blkdev_fsync(file* f, loff_t start, loff_t end, int) {
    int err = filemap_write_and_wait_range(f->f_mapping, start, end);
    if (err) return err;
    // Written is not yet durable on a disk with a volatile write cache: ask
    // it to flush (a queue without a cache completes the flush at once).
    err = blkdev_issue_flush(I_BDEV(f->f_mapping->host), GFP_KERNEL, nullptr);
    return err == -EOPNOTSUPP ? 0 : err;
}

int blkdev_writepage(page* p, wb_control* wbc) { return block_write_full_page(p, blkdev_get_block, wbc); }

int blkdev_readpage(file*, page* p) { return block_read_full_page(p, blkdev_get_block); }

int blkdev_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void**) {
    return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

int blkdev_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                     void* fsdata) {
    int ret = block_write_end(f, mapping, pos, len, copied, p, fsdata);
    unlock_page(p);
    put_page(p);
    return ret;
}

int blkdev_releasepage(page* p, gfp_t gfp) {
    // A file system mounted on the device may still hold the buffers.
    super_block* sb = I_BDEV(static_cast<address_space*>(p->mapping)->host)->bd_super;
    if (sb && sb->s_op->bdev_try_to_free_page) return sb->s_op->bdev_try_to_free_page(sb, p, gfp);
    return try_to_free_buffers(p);
}

int blkdev_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, blkdev_get_block);
}

ssize_t blkdev_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    return __blockdev_direct_IO(rw, iocb, i, I_BDEV(i), iter, offset, blkdev_get_block, nullptr, nullptr, 0);
}

}  // namespace

int blkdev_get_block(inode* i, sector_t block, buffer_head* bh, int) {
    bh->b_dev = I_BDEV(i);
    bh->b_blocknr = block;
    set_buffer_flag(bh, BUF_MAPPED);
    return 0;
}

const file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const address_space_ops def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .readpages = blkdev_readpages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};
