// FAT volumes: mount options, the boot sector and geometry, FSINFO, the
// volume's dirty state, statfs, and inodes built from directory entries
// and found again by their entry's position.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/exportfs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/init.h>
#include <ulvek/pagemap.h>
#include <ulvek/parser.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/writeback.h>

#include "../internal.h"
#include "fat.h"

namespace {

// Mounts FAT volumes and keeps their inodes in step with the on-disk directory entries.
// fat_fill_super parses the options, reads the boot sector into a fat_bpb_values, derives the
// geometry kept in fat_fs_info, and then makes the FAT, FSINFO and root inodes. Other inodes come
// from a directory record through fat_fill_inode and are hashed by the entry's position, so that a
// later lookup finds the same inode and __fat_write_inode knows which record to update. The two
// hash tables have a spinlock each, and s_lock covers the FSINFO update. The dirty mark is set as
// the last step of a mount and cleared at unmount, after the volume's buffers have been flushed.
constinit char fat_default_iocharset[] = "iso8859-1";
// Null until the first mount has made the cache; fat_init_caches takes a non-null value to mean
// that everything is set up.
constinit kmem_cache* fat_inode_cachep;
int fat_init_caches();

// ---- the inode hash by entry position ----

unsigned long fat_hash(loff_t i_pos) { return (static_cast<u32>(i_pos) * 0x9E370001u) >> (32 - FAT_HASH_BITS); }

}  // namespace

// Makes the inode findable by fat_iget and, for a directory on a mount with the nfs option, by
// fat_dget. The directory bucket is computed from i_logstart, so the start cluster must be filled
// in before this is called. The two locks are taken one after the other, not nested.
void fat_attach(inode* i, loff_t i_pos) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    // The root has no directory entry, so it stays out of the position hash and keeps the i_pos
    // that fat_read_root gave it.
    if (i->i_ino != MSDOS_ROOT_INO) {
        hash_list_head* head = sbi->inode_hashtable + fat_hash(i_pos);
        spin_guard g(&sbi->inode_hash_lock);
        MSDOS_I(i)->i_pos = i_pos;
        hlist_add_head(&MSDOS_I(i)->i_fat_hash, head);
    }
    if (S_ISDIR(i->i_mode) && sbi->options.nfs) {
        hash_list_head* d_head = sbi->dir_hashtable + fat_hash(MSDOS_I(i)->i_logstart);
        spin_guard g(&sbi->dir_hash_lock);
        hlist_add_head(&MSDOS_I(i)->i_dir_hash, d_head);
    }
}
EXPORT_SYMBOL(fat_attach);

// Position 0 stands for "no entry": __fat_write_inode then returns without writing, so an inode
// whose entry is gone cannot overwrite a record that may have been reused. Calling this on an
// inode that was not attached does no harm, as hlist_del_init accepts an unhashed node.
void fat_detach(inode* i) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    {
        spin_guard g(&sbi->inode_hash_lock);
        MSDOS_I(i)->i_pos = 0;
        hlist_del_init(&MSDOS_I(i)->i_fat_hash);
    }
    if (S_ISDIR(i->i_mode) && sbi->options.nfs) {
        spin_guard g(&sbi->dir_hash_lock);
        hlist_del_init(&MSDOS_I(i)->i_dir_hash);
    }
}
EXPORT_SYMBOL(fat_detach);

// Returns the inode with a reference the caller must drop, or null. Different positions can share
// a bucket, so the full position is compared as well as the hash.
inode* fat_iget(super_block* sb, loff_t i_pos) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    hash_list_head* head = sbi->inode_hashtable + fat_hash(i_pos);
    spin_guard g(&sbi->inode_hash_lock);
    for (hash_list_link* l = head->first; l; l = l->next) {
        fat_inode_info* ei = container_of(l, fat_inode_info, i_fat_hash);
        if (ei->i_pos != i_pos) continue;
        // igrab gives null for an inode already being torn down; the search goes on, since a fresh
        // inode for the same position may be in the same bucket.
        inode* i = igrab(&ei->vfs_inode);
        if (i) return i;
    }
    return nullptr;
}

// The counterpart of fat_iget for directories, keyed by first cluster. Directories get into this
// table only when the nfs option is set, so without it the result is null. The root is hashed
// under 0, because fat_read_root leaves its i_logstart at 0.
inode* fat_dget(super_block* sb, int logstart) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    hash_list_head* head = sbi->dir_hashtable + fat_hash(logstart);
    spin_guard g(&sbi->dir_hash_lock);
    for (hash_list_link* l = head->first; l; l = l->next) {
        fat_inode_info* ei = container_of(l, fat_inode_info, i_dir_hash);
        if (ei->i_logstart != logstart) continue;
        inode* i = igrab(&ei->vfs_inode);
        if (i) return i;
    }
    return nullptr;
}

namespace {

// Looks at the first name byte alone, which in FAT marks a slot as unused or deleted.
bool is_free_entry_name(u8 first) { return first == IS_FREE_0 || first == DELETED_FLAG; }

// The extension is three bytes without a terminator, hence strncmp with 3. The list is walked
// three letters at a time: EXE, COM, BAT. The comparison is case-sensitive, so only the upper-case
// form matches.
bool is_exec(const u8* extension) {
    const char* exe_extensions = "EXECOMBAT";
    for (const char* walk = exe_extensions; *walk; walk += 3)
        if (!strncmp(reinterpret_cast<const char*>(extension), walk, 3)) return true;
    return false;
}

// Rounds the size up to whole clusters and counts them in 512-byte units. With 4096-byte clusters
// a size of 5000 becomes 8192, which is 16 units; a size of 0 gives 0. The mask works because the
// cluster size is a power of two.
u64 fat_blocks_of(const fat_fs_info* sbi, loff_t size) {
    return ((size + (sbi->cluster_size - 1)) & ~static_cast<loff_t>(sbi->cluster_size - 1)) >> 9;
}

// A first cluster from an entry: 0 (none) or one inside the data area.
bool fat_start_ok(const fat_fs_info* sbi, int start) {
    return !start || fat_valid_cluster(sbi, static_cast<u32>(start));
}

// Fills a new inode from its directory record, without hashing it: i_pos stays 0 until the caller
// attaches it. On an error the inode is left half filled and the caller has to iput it. The start
// cluster is checked first, before fat_calc_dir_size can follow a chain from it.
int fat_fill_inode(inode* i, fat_dir_record* de) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    MSDOS_I(i)->i_pos = 0;
    i->i_uid = sbi->options.fs_uid;
    i->i_gid = sbi->options.fs_gid;
    i->i_version++;
    i->i_generation = static_cast<u32>(get_seconds());
    int start = fat_get_start(sbi, de);
    if (!fat_start_ok(sbi, start)) {
        fat_fs_error_ratelimit(i->i_sb, "invalid first cluster 0x%08x in a directory entry", start);
        return -EIO;
    }
    // A record whose name marks it free is handled as a plain file even if its directory bit is
    // set, so no chain is walked for it.
    if ((de->attr & ATTR_DIR) && !is_free_entry_name(de->name[0])) {
        // The lowest bit of the generation tells the kinds apart: even for a directory, odd for a
        // file. The rest comes from the clock, so an inode number used again at another time
        // normally gets another generation.
        i->i_generation &= ~1u;
        i->i_mode = fat_make_mode(sbi, de->attr, 0777);
        i->i_op = sbi->dir_ops;
        i->i_fop = &fat_dir_operations;
        MSDOS_I(i)->i_start = start;
        MSDOS_I(i)->i_logstart = start;
        // A directory's record holds no size, so it is worked out from the length of the cluster
        // chain; a broken chain makes the whole fill fail.
        int error = fat_calc_dir_size(i);
        if (error < 0) return error;
        MSDOS_I(i)->mmu_private = i->i_size;
        set_nlink(i, fat_subdirs(i));
    } else {
        i->i_generation |= 1;
        // Without showexec a file may have all execute bits. With it, only names ending in EXE,
        // COM or BAT keep 0777 and the others start from 0666; fat_make_mode then applies the
        // attributes and masks. The extension starts at byte 8 of the 11-byte short name.
        i->i_mode = fat_make_mode(sbi, de->attr, (sbi->options.showexec && !is_exec(de->name + 8)) ? 0666 : 0777);
        MSDOS_I(i)->i_start = start;
        MSDOS_I(i)->i_logstart = start;
        i->i_size = de->size;
        i->i_op = &fat_file_inode_operations;
        i->i_fop = &fat_file_operations;
        i->i_mapping->a_ops = &fat_aops;
        // mmu_private is the size backed by clusters. fat_get_block allocates just the block that
        // follows it, so it has to start out equal to the file's size.
        MSDOS_I(i)->mmu_private = i->i_size;
    }
    if ((de->attr & ATTR_SYS) && sbi->options.sys_immutable) i->i_flags |= S_IMMUTABLE;
    fat_save_attrs(i, de->attr);
    i->i_blocks = fat_blocks_of(sbi, i->i_size);
    fat_time_fat2unix(sbi, &i->i_mtime, de->time, de->date, 0);
    if (sbi->options.isvfat) {
        fat_time_fat2unix(sbi, &i->i_ctime, de->ctime, de->cdate, de->ctime_cs);
        // The entry keeps a date but no time of day for the last access, so the time is passed as
        // 0.
        fat_time_fat2unix(sbi, &i->i_atime, 0, de->adate, 0);
    } else {
        // Without vfat the entry's creation and access fields are not used, and the modification
        // time stands in for both.
        i->i_ctime = i->i_atime = i->i_mtime;
    }
    return 0;
}

}  // namespace

namespace {

// Gives back a referenced inode or an ERR_PTR, not null. If an inode for this position is already
// in memory it wins, and the record passed in is ignored, since the inode may hold newer values
// that are not yet written.
inode* build_inode(super_block* sb, fat_dir_record* de, loff_t i_pos) {
    inode* i = fat_iget(sb, i_pos);
    if (i) return i;
    i = new_inode(sb);
    if (!i) return static_cast<inode*>(ERR_PTR(-ENOMEM));
    // Numbers up to MSDOS_ROOT_INO are reserved, so the number drawn here cannot be taken for the
    // root. It is made up in memory and differs from mount to mount.
    i->i_ino = iunique(sb, MSDOS_ROOT_INO);
    i->i_version = 1;
    int err = fat_fill_inode(i, de);
    if (err) {
        iput(i);
        return static_cast<inode*>(ERR_PTR(err));
    }
    // Attaching comes after the fill because fat_attach needs the mode and the start cluster, and
    // because other lookups can find the inode from here on.
    fat_attach(i, i_pos);
    __insert_inode_hash(i, i->i_ino);
    return i;
}

}  // namespace

inode* fat_build_inode(super_block* sb, fat_dir_record* de, loff_t i_pos) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    // In nostale mode a file handle builds an inode without the volume's
    // lock that lookups hold: two builders of one entry would each make
    // their own inode, and one's writes of the entry would undo the other's.
    if (sbi->options.nfs != 2) return build_inode(sb, de, i_pos);
    mutex_guard g(&sbi->nfs_build_inode_lock);
    return build_inode(sb, de, i_pos);
}
EXPORT_SYMBOL(fat_build_inode);

// Builds a directory inode from a record whose position is not known. It is entered in neither FAT
// hash table, so fat_iget and fat_dget do not find it. Every failure, including a record that is
// not a directory, comes back as null.
inode* fat_dir_inode_from_entry(super_block* sb, fat_dir_record* de) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_ino = iunique(sb, MSDOS_ROOT_INO);
    i->i_version = 1;
    if (fat_fill_inode(i, de) || !S_ISDIR(i->i_mode)) {
        iput(i);
        return nullptr;
    }
    MSDOS_I(i)->i_pos = -1;
    return i;
}

namespace {
int __fat_write_inode(inode* i, bool wait);
}  // namespace

// Writes the entry and waits until its block is on the device. fat_free relies on this result to
// decide whether to restore the old start cluster.
int fat_sync_inode(inode* i) { return __fat_write_inode(i, true); }
EXPORT_SYMBOL(fat_sync_inode);

// With "flush": the inodes' metadata and data, then the device, go out now.
int fat_flush_inodes(super_block* sb, inode* i1, inode* i2) {
    // A mount without the flush option does nothing here and reports success.
    if (!MSDOS_SB(sb)->options.flush) return 0;
    int ret = 0;
    // The 0 asks for the writes to be started, not waited for. A first error stops the steps after
    // it and is what the caller gets.
    if (i1) ret = write_inode_now(i1, 0);
    if (!ret && i2) ret = write_inode_now(i2, 0);
    if (!ret) ret = filemap_flush(sb->s_bdev->bd_inode->i_mapping);
    return ret;
}
EXPORT_SYMBOL(fat_flush_inodes);

namespace {

// ---- super operations ----

inode* fat_alloc_inode(super_block*) {
    // GFP_NOFS keeps memory reclaim from calling back into the filesystem, which may hold its own
    // locks while it asks for an inode.
    auto* ei = static_cast<fat_inode_info*>(kmem_cache_alloc(fat_inode_cachep, GFP_NOFS));
    if (!ei) return nullptr;
    // Only what may differ from one use of the object to the next is reset here. The list nodes
    // and the embedded inode are set up by init_once and must still be in that state when an
    // object is freed.
    init_rwsem(&ei->truncate_lock);
    ei->i_pos = 0;
    ei->i_start = ei->i_logstart = ei->i_attrs = 0;
    ei->mmu_private = 0;
    return &ei->vfs_inode;
}

// The VFS inode is embedded in fat_inode_info, so the enclosing object is what goes back to the
// cache.
void fat_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(fat_inode_cachep, MSDOS_I(i));
}

// Freeing waits for an RCU grace period, since a lockless path walk may still be looking at the
// inode.
void fat_destroy_inode(inode* i) { call_rcu(&i->i_rcu, fat_i_callback); }

// The slab constructor runs when the cache makes an object, not at each allocation. That is why
// fat_detach uses hlist_del_init: a node left linked would be handed on to the next user of the
// object.
void init_once(void* obj) {
    auto* ei = static_cast<fat_inode_info*>(obj);
    fat_cache_inode_init_once(ei);
    INIT_HLIST_NODE(&ei->i_fat_hash);
    INIT_HLIST_NODE(&ei->i_dir_hash);
    inode_init_once(&ei->vfs_inode);
}

// Copies the free count and the next-free hint into the FSINFO sector. It only marks the buffer
// dirty; getting it to the device is left to a later sync. Both callers hold s_lock. FAT12 and
// FAT16 volumes have no such sector and return at once.
int fat_clusters_flush(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    if (!is_fat32(sbi)) return 0;
    buffer_head* bh = __bread(sb->s_bdev, sbi->fsinfo_sector, sb->s_blocksize);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "bread failed in fat_clusters_flush");
        return -EIO;
    }
    auto* fsinfo = reinterpret_cast<fat_fsinfo_record*>(bh_data(bh));
    // A sector without the right signatures is not written to, as it may hold something else. That
    // is logged but still returns 0.
    if (fsinfo->signature1 != FSINFO_SIG1 || fsinfo->signature2 != FSINFO_SIG2) {
        fat_msg(sb, KERN_ERR, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", fsinfo->signature1,
                fsinfo->signature2, static_cast<unsigned long>(sbi->fsinfo_sector));
    } else {
        // 0xFFFFFFFF means "not known" in either field; the value on disk is then left as it was.
        if (sbi->free_clusters != 0xFFFFFFFF) fsinfo->free_clusters = sbi->free_clusters;
        if (sbi->prev_free != 0xFFFFFFFF) fsinfo->next_cluster = sbi->prev_free;
        mark_buffer_dirty(bh);
    }
    brelse(bh);
    return 0;
}

// Writes the inode into its short entry.
int __fat_write_inode(inode* i, bool wait) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    if (i->i_ino == MSDOS_ROOT_INO) return 0;
retry:
    loff_t i_pos;
    {
        // The position is copied under the lock, which is then dropped because __bread may sleep.
        // The check after the read makes sure the copy still holds.
        spin_guard g(&sbi->inode_hash_lock);
        i_pos = MSDOS_I(i)->i_pos;
    }
    // The inode has no entry, either because it was not attached or because fat_detach has cleared
    // the position.
    if (!i_pos) return 0;
    // A position is a record number counted from the start of the device. With 512-byte blocks and
    // 32-byte records there are 16 to a block, so position 4660 is block 291 (4660 >> 4), record 4
    // (4660 & 15).
    sector_t blocknr = static_cast<sector_t>(i_pos >> sbi->dir_per_block_bits);
    unsigned offset = static_cast<unsigned>(i_pos & (sbi->dir_per_block - 1));
    buffer_head* bh = __bread(sb->s_bdev, blocknr, sb->s_blocksize);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read inode block for updating (i_pos %lld)", static_cast<long long>(i_pos));
        return -EIO;
    }
    // Held until the record is filled in, so that the entry cannot be moved halfway and the fields
    // land in a slot that now belongs to another file.
    spin_lock(&sbi->inode_hash_lock);
    if (i_pos != MSDOS_I(i)->i_pos) {
        // A rename moved the entry meanwhile.
        spin_unlock(&sbi->inode_hash_lock);
        brelse(bh);
        goto retry;
    }
    fat_dir_record* raw = reinterpret_cast<fat_dir_record*>(bh_data(bh)) + offset;
    // FAT stores 0 as the size of a directory. A file's size fits into 32 bits because s_maxbytes
    // is set to 0xFFFFFFFF at mount.
    raw->size = S_ISDIR(i->i_mode) ? 0 : static_cast<u32>(i->i_size);
    raw->attr = fat_make_attrs(i);
    fat_set_start(raw, MSDOS_I(i)->i_logstart);
    fat_time_unix2fat(sbi, &i->i_mtime, &raw->time, &raw->date, nullptr);
    if (sbi->options.isvfat) {
        u16 atime;
        fat_time_unix2fat(sbi, &i->i_ctime, &raw->ctime, &raw->cdate, &raw->ctime_cs);
        // Only the access date has a place in the record; the time of day goes into a local and is
        // dropped.
        fat_time_unix2fat(sbi, &i->i_atime, &atime, &raw->adate, nullptr);
    }
    spin_unlock(&sbi->inode_hash_lock);
    // The buffer is dirtied and, if asked for, written after the spinlock is released, since
    // waiting for the device can sleep.
    mark_buffer_dirty(bh);
    int err = 0;
    if (wait) err = sync_dirty_buffer(bh);
    brelse(bh);
    return err;
}

// Called by writeback. The FSINFO inode has no directory entry of its own; writing it means
// updating the FSINFO sector. A null control block counts as "do not wait".
int fat_write_inode(inode* i, void* wbc) {
    auto* w = static_cast<wb_control*>(wbc);
    bool wait = w && w->sync_mode == SYNC_WAIT_ALL;
    if (i->i_ino == MSDOS_FSINFO_INO) {
        super_block* sb = i->i_sb;
        mutex_guard g(&MSDOS_SB(sb)->s_lock);
        return fat_clusters_flush(sb);
    }
    return __fat_write_inode(i, wait);
}

// The cached pages go first, so that no page is left pointing at clusters about to be freed. The
// chain is freed only when no link remains. The inode leaves the hash tables last; until then
// igrab in fat_iget is what turns lookups away.
void fat_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    if (!i->i_nlink) {
        i->i_size = 0;
        fat_truncate_blocks(i, 0);
    }
    invalidate_inode_buffers(i);
    clear_inode(i);
    fat_cache_inval_inode(i);
    fat_detach(i);
}

// Sets or clears the dirty bit in the boot sector and waits for it to be written. Errors are
// logged or ignored, so a mount or unmount does not fail because of the mark.
void fat_set_state(super_block* sb, bool set, bool force) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    // force is for the remount from read-only to writable: the superblock still carries MS_RDONLY
    // at that moment, yet the mark has to be set.
    if ((sb->s_flags & MS_RDONLY) && !force) return;
    // A volume found dirty keeps its mark: fsck is to clear it.
    if (sbi->dirty) {
        if (set) fat_msg(sb, KERN_WARNING, "Volume was not properly unmounted. Some data may be corrupt. Please run fsck.");
        return;
    }
    buffer_head* bh = __bread(sb->s_bdev, 0, sb->s_blocksize);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector to mark fs as dirty");
        return;
    }
    auto* b = reinterpret_cast<fat_boot_record*>(bh_data(bh));
    // The state byte lies at a different place in the FAT32 boot sector than in the FAT12 and
    // FAT16 one.
    u8* state = is_fat32(sbi) ? &b->fat32.state : &b->fat16.state;
    if (set)
        *state |= FAT_STATE_DIRTY;
    else
        *state &= ~FAT_STATE_DIRTY;
    mark_buffer_dirty(bh);
    ignore_result(sync_dirty_buffer(bh));
    brelse(bh);
    // Through the drive's cache: the mark must be on the medium before the
    // first change after a mount, and after the last one at unmount.
    ignore_result(blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, nullptr));
}

// Runs after an RCU-sched grace period, so code still reading the volume's data under RCU does not
// lose it.
void delayed_free(rcu_callback* p) {
    fat_fs_info* sbi = container_of(p, fat_fs_info, rcu);
    unload_nls(sbi->nls_disk);
    unload_nls(sbi->nls_io);
    // The default charset is a static array and must not go to kfree; comparing the pointers tells
    // it from a string that parse_options allocated.
    if (sbi->options.iocharset != fat_default_iocharset) kfree(sbi->options.iocharset);
    kfree(sbi);
}

// The order matters: flush the data, clear the dirty mark, drop the private inodes, and only then
// free fat_fs_info, because fat_evict_inode still takes locks in it. On a read-only mount the
// flush is skipped and fat_set_state returns without writing.
void fat_put_super(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    if (!(sb->s_flags & MS_RDONLY)) {
        // What evicting the inodes freed, and the free count, reach the
        // medium before the volume is called clean.
        {
            mutex_guard g(&sbi->s_lock);
            ignore_result(fat_clusters_flush(sb));
        }
        ignore_result(sync_blockdev_and_flush(sb->s_bdev));
    }
    fat_set_state(sb, false, false);
    iput(sbi->fsinfo_inode);
    iput(sbi->fat_inode);
    call_rcu_sched(&sbi->rcu, delayed_free);
}

// sync and unmount: the inodes are written (the FSINFO one too), so what
// is left is the volume's buffers and the drive's write cache: a sync that
// returned survives a power cut.
int fat_sync_fs(super_block* sb, int wait) {
    // The first, non-waiting pass of a sync has nothing to do here.
    if (!wait) return 0;
    return sync_blockdev_and_flush(sb->s_bdev);
}

int fat_statfs(dentry* d, kstatfs* buf) {
    super_block* sb = d->d_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    // The count is unknown, or it came from FSINFO without the usefree option vouching for it, so
    // the FAT itself is counted. A failed count fails the whole call.
    if (sbi->free_clusters == 0xFFFFFFFF || !sbi->free_clus_valid) {
        int err = fat_count_free_clusters(sb);
        if (err) return err;
    }
    buf->f_type = sb->s_magic;
    buf->f_bsize = sbi->cluster_size;
    // Cluster numbers start at FAT_START_ENT and max_cluster is one past the last, so the
    // difference is the number of data clusters.
    buf->f_blocks = sbi->max_cluster - FAT_START_ENT;
    buf->f_bfree = sbi->free_clusters;
    buf->f_bavail = sbi->free_clusters;
    buf->f_fsid[0] = static_cast<int>(new_encode_dev(sb->s_bdev ? sb->s_dev : 0));
    buf->f_fsid[1] = 0;
    // 12 is a short name with its dot, 8 + 1 + 3. The factor allows for characters that take
    // several bytes in the output charset.
    buf->f_namelen = (sbi->options.isvfat ? FAT_LFN_LEN : 12) * NLS_MAX_CHARSET_SIZE;
    return 0;
}

// Prints the options in a form that parse_options accepts again. Values that match the plain
// default, such as check=n, are mostly left out.
int fat_show_options(seq_file* m, dentry* root) {
    fat_fs_info* sbi = MSDOS_SB(root->d_sb);
    fat_options* opts = &sbi->options;
    bool isvfat = opts->isvfat;
    if (opts->fs_uid) seq_printf(m, ",uid=%u", opts->fs_uid);
    if (opts->fs_gid) seq_printf(m, ",gid=%u", opts->fs_gid);
    seq_printf(m, ",fmask=%04o", opts->fs_fmask);
    seq_printf(m, ",dmask=%04o", opts->fs_dmask);
    if (opts->allow_utime) seq_printf(m, ",allow_utime=%04o", opts->allow_utime);
    // load_nls was given a name such as "cp437"; skipping two characters leaves the number that
    // the codepage option takes.
    if (sbi->nls_disk) seq_printf(m, ",codepage=%s", &sbi->nls_disk->charset[2]);
    if (isvfat) {
        if (sbi->nls_io) seq_printf(m, ",iocharset=%s", sbi->nls_io->charset);
        // The option holds a display flag and a creation flag together, and each named setting is
        // one pair. "mixed" is the pair parse_options starts with on vfat.
        switch (opts->shortname) {
        case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=win95"); break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT: seq_puts(m, ",shortname=winnt"); break;
        case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=mixed"); break;
        case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95: seq_puts(m, ",shortname=lower"); break;
        default: seq_puts(m, ",shortname=unknown"); break;
        }
    }
    if (opts->name_check != 'n') seq_printf(m, ",check=%c", opts->name_check);
    if (opts->usefree) seq_puts(m, ",usefree");
    if (opts->quiet) seq_puts(m, ",quiet");
    if (opts->showexec) seq_puts(m, ",showexec");
    if (opts->sys_immutable) seq_puts(m, ",sys_immutable");
    if (!isvfat) {
        if (opts->dotsOK) seq_puts(m, ",dotsOK=yes");
        if (opts->nocase) seq_puts(m, ",nocase");
    } else {
        if (opts->utf8) seq_puts(m, ",utf8");
        if (opts->unicode_xlate) seq_puts(m, ",uni_xlate");
        if (!opts->numtail) seq_puts(m, ",nonumtail");
        if (opts->rodir) seq_puts(m, ",rodir");
    }
    if (opts->flush) seq_puts(m, ",flush");
    // tz_set tells "tz=UTC" from no option at all, since both leave the offset at 0.
    if (opts->tz_set) {
        if (opts->time_offset)
            seq_printf(m, ",time_offset=%d", opts->time_offset);
        else
            seq_puts(m, ",tz=UTC");
    }
    if (opts->errors == fat_errors::cont)
        seq_puts(m, ",errors=continue");
    else if (opts->errors == fat_errors::panic)
        seq_puts(m, ",errors=panic");
    else
        seq_puts(m, ",errors=remount-ro");
    if (opts->nfs == 2)
        seq_puts(m, ",nfs=nostale_ro");
    else if (opts->nfs)
        seq_puts(m, ",nfs=stale_rw");
    if (opts->discard) seq_puts(m, ",discard");
    if (opts->dos1xfloppy) seq_puts(m, ",dos1xfloppy");
    return 0;
}

// Only the change between read-only and writable has an effect; the option string is ignored, so
// other options keep their values from the first mount.
int fat_remount(super_block* sb, int* flags, char*) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    *flags |= MS_NODIRATIME | (sbi->options.isvfat ? 0 : MS_NOATIME);
    // What is dirty goes out first: a volume marked clean must hold it.
    ignore_result(sync_filesystem(sb));
    // sb->s_flags still holds the old state here, so comparing the two shows whether the mode
    // changes. That also lets the change to read-only clear the mark without force.
    bool new_rdonly = *flags & MS_RDONLY;
    if (new_rdonly != static_cast<bool>(sb->s_flags & MS_RDONLY)) {
        if (new_rdonly)
            fat_set_state(sb, false, false);
        else
            fat_set_state(sb, true, true);
    }
    return 0;
}

constexpr super_operations fat_sops = {
    .alloc_inode = fat_alloc_inode,
    .destroy_inode = fat_destroy_inode,
    .write_inode = fat_write_inode,
    .evict_inode = fat_evict_inode,
    .put_super = fat_put_super,
    .sync_fs = fat_sync_fs,
    .statfs = fat_statfs,
    .remount_fs = fat_remount,
    .show_options = fat_show_options,
};

// ---- options ----

enum {
    Opt_check_n, Opt_check_r, Opt_check_s, Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime,
    Opt_codepage, Opt_usefree, Opt_nocase, Opt_quiet, Opt_showexec, Opt_debug, Opt_immutable, Opt_dots,
    Opt_nodots, Opt_charset, Opt_shortname_lower, Opt_shortname_win95, Opt_shortname_winnt,
    Opt_shortname_mixed, Opt_utf8_no, Opt_utf8_yes, Opt_uni_xl_no, Opt_uni_xl_yes, Opt_nonumtail_no,
    Opt_nonumtail_yes, Opt_obsolete, Opt_flush, Opt_tz_utc, Opt_rodir, Opt_err_cont, Opt_err_panic, Opt_err_ro,
    Opt_discard, Opt_nfs, Opt_time_offset, Opt_nfs_stale_rw, Opt_nfs_nostale_ro, Opt_err, Opt_dos1xfloppy,
};

// Patterns common to both kinds of mount, tried first. Several spellings map to one token. The
// null pattern ends the table and supplies Opt_err when nothing matched.
constexpr option_pattern fat_tokens[] = {
    {Opt_check_r, "check=relaxed"}, {Opt_check_s, "check=strict"}, {Opt_check_n, "check=normal"},
    {Opt_check_r, "check=r"}, {Opt_check_s, "check=s"}, {Opt_check_n, "check=n"},
    {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_umask, "umask=%o"}, {Opt_dmask, "dmask=%o"},
    {Opt_fmask, "fmask=%o"}, {Opt_allow_utime, "allow_utime=%o"}, {Opt_codepage, "codepage=%u"},
    {Opt_usefree, "usefree"}, {Opt_nocase, "nocase"}, {Opt_quiet, "quiet"}, {Opt_showexec, "showexec"},
    {Opt_debug, "debug"}, {Opt_immutable, "sys_immutable"}, {Opt_flush, "flush"}, {Opt_tz_utc, "tz=UTC"},
    {Opt_time_offset, "time_offset=%d"}, {Opt_err_cont, "errors=continue"}, {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"}, {Opt_discard, "discard"}, {Opt_nfs_stale_rw, "nfs"},
    {Opt_nfs_stale_rw, "nfs=stale_rw"}, {Opt_nfs_nostale_ro, "nfs=nostale_ro"},
    {Opt_dos1xfloppy, "dos1xfloppy"}, {Opt_obsolete, "conv=binary"}, {Opt_obsolete, "conv=text"},
    {Opt_obsolete, "conv=auto"}, {Opt_obsolete, "conv=b"}, {Opt_obsolete, "conv=t"}, {Opt_obsolete, "conv=a"},
    {Opt_obsolete, "fat=%u"}, {Opt_obsolete, "blocksize=%u"}, {Opt_obsolete, "cvf_format=%20s"},
    {Opt_obsolete, "cvf_options=%100s"}, {Opt_obsolete, "posix"}, {Opt_err, nullptr},
};
// Tried after the common table on mounts without long names; the vfat table takes its place on the
// others.
constexpr option_pattern msdos_tokens[] = {
    {Opt_nodots, "nodots"}, {Opt_nodots, "dotsOK=no"}, {Opt_dots, "dots"}, {Opt_dots, "dotsOK=yes"},
    {Opt_err, nullptr},
};
constexpr option_pattern vfat_tokens[] = {
    {Opt_charset, "iocharset=%s"}, {Opt_shortname_lower, "shortname=lower"},
    {Opt_shortname_win95, "shortname=win95"}, {Opt_shortname_winnt, "shortname=winnt"},
    {Opt_shortname_mixed, "shortname=mixed"}, {Opt_utf8_no, "utf8=0"}, {Opt_utf8_no, "utf8=no"},
    {Opt_utf8_no, "utf8=false"}, {Opt_utf8_yes, "utf8=1"}, {Opt_utf8_yes, "utf8=yes"},
    {Opt_utf8_yes, "utf8=true"}, {Opt_utf8_yes, "utf8"}, {Opt_uni_xl_no, "uni_xlate=0"},
    {Opt_uni_xl_no, "uni_xlate=no"}, {Opt_uni_xl_no, "uni_xlate=false"}, {Opt_uni_xl_yes, "uni_xlate=1"},
    {Opt_uni_xl_yes, "uni_xlate=yes"}, {Opt_uni_xl_yes, "uni_xlate=true"}, {Opt_uni_xl_yes, "uni_xlate"},
    {Opt_nonumtail_no, "nonumtail=0"}, {Opt_nonumtail_no, "nonumtail=no"}, {Opt_nonumtail_no, "nonumtail=false"},
    {Opt_nonumtail_yes, "nonumtail=1"}, {Opt_nonumtail_yes, "nonumtail=yes"}, {Opt_nonumtail_yes, "nonumtail=true"},
    {Opt_nonumtail_yes, "nonumtail"}, {Opt_rodir, "rodir"}, {Opt_err, nullptr},
};

// Fills opts with defaults and then applies the string from left to right, so a later option
// overrides an earlier one. opts must come in zeroed, because the plain switches are only ever
// turned on or left alone. On an error it returns at once and leaves an allocated iocharset for
// fat_fill_super to free.
int parse_options(super_block* sb, char* options, bool is_vfat, int silent, fat_options* opts) {
    const cred* c = current_cred();
    opts->isvfat = is_vfat;
    opts->fs_uid = c->fsuid;
    opts->fs_gid = c->fsgid;
    opts->fs_fmask = opts->fs_dmask = static_cast<u16>(current_umask());
    // 0xFFFF marks "not given". The option itself is masked with 0022, so it can never produce
    // this value.
    opts->allow_utime = 0xFFFF;
    opts->codepage = 437;
    opts->iocharset = fat_default_iocharset;
    opts->shortname = is_vfat ? VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95 : 0;
    opts->name_check = 'n';
    opts->errors = fat_errors::remount_ro;
    opts->numtail = true;
    opts->rodir = !is_vfat;
    if (!options) goto out;
    {
        char* p;
        while ((p = strsep(&options, ","))) {
            // Empty pieces, as from a doubled or trailing comma, are skipped.
            if (!*p) continue;
            substring args[MAX_OPT_ARGS];
            int token = match_token(p, fat_tokens, args);
            if (token == Opt_err) token = match_token(p, is_vfat ? vfat_tokens : msdos_tokens, args);
            int option;
            switch (token) {
            case Opt_check_s: opts->name_check = 's'; break;
            case Opt_check_r: opts->name_check = 'r'; break;
            case Opt_check_n: opts->name_check = 'n'; break;
            case Opt_usefree: opts->usefree = true; break;
            case Opt_nocase:
                // For vfat this is not a switch of its own but another way to ask for the win95
                // short-name setting.
                if (!is_vfat)
                    opts->nocase = true;
                else
                    opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
                break;
            case Opt_quiet: opts->quiet = true; break;
            case Opt_showexec: opts->showexec = true; break;
            case Opt_debug: break;
            case Opt_immutable: opts->sys_immutable = true; break;
            case Opt_uid:
                // -1 is refused because as a u32 it would be 0xFFFFFFFF, the value that stands for
                // no id.
                if (match_int(&args[0], &option) || option == -1) return -EINVAL;
                opts->fs_uid = static_cast<u32>(option);
                break;
            case Opt_gid:
                if (match_int(&args[0], &option) || option == -1) return -EINVAL;
                opts->fs_gid = static_cast<u32>(option);
                break;
            case Opt_umask:
                if (match_octal(&args[0], &option)) return -EINVAL;
                opts->fs_fmask = opts->fs_dmask = static_cast<u16>(option);
                break;
            case Opt_dmask:
                if (match_octal(&args[0], &option)) return -EINVAL;
                opts->fs_dmask = static_cast<u16>(option);
                break;
            case Opt_fmask:
                if (match_octal(&args[0], &option)) return -EINVAL;
                opts->fs_fmask = static_cast<u16>(option);
                break;
            case Opt_allow_utime:
                if (match_octal(&args[0], &option)) return -EINVAL;
                opts->allow_utime = option & 0022;
                break;
            case Opt_codepage:
                if (match_int(&args[0], &option) || option < 0 || option > 0xFFFF) return -EINVAL;
                opts->codepage = static_cast<u16>(option);
                break;
            case Opt_flush: opts->flush = true; break;
            case Opt_time_offset:
                if (match_int(&args[0], &option)) return -EINVAL;
                // A time zone is at most 12 hours away from UTC, 15 minutes apart.
                if (option < -12 * 60 || option > 12 * 60) return -EINVAL;
                opts->tz_set = true;
                opts->time_offset = option;
                break;
            case Opt_tz_utc:
                opts->tz_set = true;
                opts->time_offset = 0;
                break;
            case Opt_err_cont: opts->errors = fat_errors::cont; break;
            case Opt_err_panic: opts->errors = fat_errors::panic; break;
            case Opt_err_ro: opts->errors = fat_errors::remount_ro; break;
            case Opt_nfs_stale_rw: opts->nfs = 1; break;
            case Opt_nfs_nostale_ro: opts->nfs = 2; break;
            case Opt_dos1xfloppy: opts->dos1xfloppy = true; break;
            case Opt_discard: opts->discard = true; break;
            case Opt_dots: opts->dotsOK = true; break;
            case Opt_nodots: opts->dotsOK = false; break;
            case Opt_charset: {
                // The option may be given twice, so an earlier copy is freed first. If the new
                // copy fails, the pointer goes back to the default; otherwise the clean-up in
                // fat_fill_super would free the old string again.
                if (opts->iocharset != fat_default_iocharset) kfree(opts->iocharset);
                char* iocharset = match_strdup(&args[0]);
                opts->iocharset = iocharset ? iocharset : fat_default_iocharset;
                if (!iocharset) return -ENOMEM;
                break;
            }
            case Opt_shortname_lower: opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95; break;
            case Opt_shortname_win95: opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95; break;
            case Opt_shortname_winnt: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT; break;
            case Opt_shortname_mixed: opts->shortname = VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95; break;
            case Opt_utf8_no: opts->utf8 = false; break;
            case Opt_utf8_yes: opts->utf8 = true; break;
            case Opt_uni_xl_no: opts->unicode_xlate = false; break;
            case Opt_uni_xl_yes: opts->unicode_xlate = true; break;
            // The option is worded as a negative, so "nonumtail=0" turns numtail on.
            case Opt_nonumtail_no: opts->numtail = true; break;
            case Opt_nonumtail_yes: opts->numtail = false; break;
            case Opt_rodir: opts->rodir = true; break;
            case Opt_obsolete:
                fat_msg(sb, KERN_INFO, "\"%s\" option is obsolete, not supported now", p);
                break;
            default:
                if (!silent) fat_msg(sb, KERN_ERR, "Unrecognized mount option \"%s\" or missing value", p);
                return -EINVAL;
            }
        }
    }
out:
    if (!strcmp(opts->iocharset, "utf8"))
        fat_msg(sb, KERN_WARNING, "utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!");
    // By default whoever may write to directories may also set times. A dmask of 0022 gives 0, so
    // nobody extra; 0002 gives 0020, so the group.
    if (opts->allow_utime == 0xFFFF) opts->allow_utime = ~opts->fs_dmask & 0022;
    // The two translations exclude each other, and uni_xlate wins whatever the order in the
    // string.
    if (opts->unicode_xlate) opts->utf8 = false;
    // The nostale mode forces the mount read-only. As this happens while the options are parsed,
    // fat_set_state later leaves the boot sector alone.
    if (opts->nfs == 2) sb->s_flags |= MS_RDONLY;
    return 0;
}

// ---- the boot sector ----

struct fat_bpb_values {
    // The boot sector's fields are copied out so that the buffer can be released before they are
    // used, and so that fat_read_static_bpb can supply values in the same shape.
    u16 fat_sector_size;
    u8 fat_sec_per_clus;
    u16 fat_reserved;
    u8 fat_fats;
    u16 fat_dir_entries;
    // The 16-bit sector count; 0 means that fat_total_sect holds the count instead.
    u16 fat_sectors;
    // 0 here together with a non-zero fat32_length is what makes fat_fill_super treat the volume
    // as FAT32.
    u16 fat_fat_length;
    u32 fat_total_sect;
    u8 fat16_state;
    u32 fat16_vol_id;
    u32 fat32_length;
    u32 fat32_root_cluster;
    u16 fat32_info_sector;
    u8 fat32_state;
    u32 fat32_vol_id;
};

struct floppy_default {
    // nr_sectors is the key, in 512-byte sectors; the geometry used for that disk size follows
    // from it.
    unsigned nr_sectors, sec_per_clus, dir_entries, media, fat_length;
};
constexpr floppy_default floppy_defaults[] = {
    {320, 1, 64, 0xFE, 1},
    {360, 1, 64, 0xFC, 2},
    {640, 2, 112, 0xFF, 1},
    {720, 2, 112, 0xFD, 2},
};

u16 get_unaligned_le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened before the shift, since shifting a value of 0x80 or more by 24 would run
// into the sign bit of an int. The bytes 78 56 34 12 give 0x12345678.
u32 get_unaligned_le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
// Accepts 0xF0 and 0xF8 to 0xFF; 0xF1 to 0xF7 are not valid FAT media bytes.
bool fat_valid_media(u8 media) { return media >= 0xF8 || media == 0xF0; }
// A power of two has one bit set, so 512 & 511 is 0 while 520 & 519 is not. Zero is refused
// explicitly; without that it would pass and later be used as a divisor.
bool is_power_of_2(unsigned n) { return n && !(n & (n - 1)); }

// Copies the fields and checks those that the later arithmetic depends on. The tails for FAT16 and
// FAT32 are both read, as the type is not known yet and only one of them will mean anything. A
// refusal is always -EINVAL, which lets the caller try the DOS 1.x defaults.
int fat_read_bpb(super_block* sb, const fat_boot_record* b, int silent, fat_bpb_values* bpb) {
    memset(bpb, 0, sizeof(*bpb));
    // The sector size, root entry count and 16-bit sector count sit at odd offsets in the boot
    // sector, so they are put together from bytes.
    bpb->fat_sector_size = get_unaligned_le16(b->sector_size);
    bpb->fat_sec_per_clus = b->sec_per_clus;
    bpb->fat_reserved = b->reserved;
    bpb->fat_fats = b->fats;
    bpb->fat_dir_entries = get_unaligned_le16(b->dir_entries);
    bpb->fat_sectors = get_unaligned_le16(b->sectors);
    bpb->fat_fat_length = b->fat_length;
    bpb->fat_total_sect = b->total_sect;
    bpb->fat16_state = b->fat16.state;
    bpb->fat16_vol_id = get_unaligned_le32(b->fat16.vol_id);
    bpb->fat32_length = b->fat32.length;
    bpb->fat32_root_cluster = b->fat32.root_cluster;
    bpb->fat32_info_sector = b->fat32.info_sector;
    bpb->fat32_state = b->fat32.state;
    bpb->fat32_vol_id = get_unaligned_le32(b->fat32.vol_id);
    if (!bpb->fat_reserved) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus number of reserved sectors");
        return -EINVAL;
    }
    if (!bpb->fat_fats) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus number of FAT structure");
        return -EINVAL;
    }
    if (!fat_valid_media(b->media)) {
        if (!silent) fat_msg(sb, KERN_ERR, "invalid media value (0x%02x)", b->media);
        return -EINVAL;
    }
    if (!is_power_of_2(bpb->fat_sector_size) || bpb->fat_sector_size < 512 || bpb->fat_sector_size > 4096) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus logical sector size %u", bpb->fat_sector_size);
        return -EINVAL;
    }
    if (!is_power_of_2(bpb->fat_sec_per_clus)) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus sectors per cluster %u", bpb->fat_sec_per_clus);
        return -EINVAL;
    }
    return 0;
}

// The fallback under dos1xfloppy for disks that carry no geometry. It accepts a disk only if the
// boot jump is there, the geometry fields are all zero and the device has one of the known sizes.
int fat_read_static_bpb(super_block* sb, const fat_boot_record* b, int silent, fat_bpb_values* bpb) {
    static const char notdos1x[] = "This doesn't look like a DOS 1.x volume";
    u64 bd_sects = i_size_read(sb->s_bdev->bd_inode) / 512;
    // 0xEB and 0x90 are an x86 short jump and a no-op, with the jump distance between them.
    if (b->ignored[0] != 0xEB || b->ignored[2] != 0x90) {
        if (!silent) fat_msg(sb, KERN_ERR, "%s; no bootstrapping code", notdos1x);
        return -EINVAL;
    }
    if (get_unaligned_le16(b->sector_size) || b->sec_per_clus || b->reserved || b->fats ||
        get_unaligned_le16(b->dir_entries) || get_unaligned_le16(b->sectors) || b->media || b->fat_length ||
        b->secs_track || b->heads) {
        if (!silent) fat_msg(sb, KERN_ERR, "%s; DOS 2.x BPB is non-zero", notdos1x);
        return -EINVAL;
    }
    // A device of 163840 bytes has 320 sectors and takes the first row: one sector per cluster, 64
    // root entries and one sector per FAT.
    const floppy_default* fdefaults = nullptr;
    for (const floppy_default& f : floppy_defaults)
        if (f.nr_sectors == bd_sects) {
            fdefaults = &f;
            break;
        }
    if (!fdefaults) {
        if (!silent)
            fat_msg(sb, KERN_WARNING, "This looks like a DOS 1.x volume, but isn't a recognized floppy size (%llu sectors)",
                    static_cast<unsigned long long>(bd_sects));
        return -EINVAL;
    }
    if (!silent) fat_msg(sb, KERN_INFO, "This looks like a DOS 1.x volume; assuming default BPB values");
    // What is not set below stays 0; with fat32_length at 0 the volume cannot be taken for FAT32.
    memset(bpb, 0, sizeof(*bpb));
    bpb->fat_sector_size = 512;
    bpb->fat_sec_per_clus = static_cast<u8>(fdefaults->sec_per_clus);
    bpb->fat_reserved = 1;
    bpb->fat_fats = 2;
    bpb->fat_dir_entries = static_cast<u16>(fdefaults->dir_entries);
    bpb->fat_sectors = static_cast<u16>(fdefaults->nr_sectors);
    bpb->fat_fat_length = static_cast<u16>(fdefaults->fat_length);
    return 0;
}

// The root has no directory entry, so its fields are made up here. On FAT32 it is a cluster chain
// like any directory; on FAT12 and FAT16 it is a fixed area in front of the data, shown by a start
// cluster of 0.
int fat_read_root(inode* i) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    MSDOS_I(i)->i_pos = MSDOS_ROOT_INO;
    i->i_uid = sbi->options.fs_uid;
    i->i_gid = sbi->options.fs_gid;
    i->i_version++;
    i->i_generation = 0;
    i->i_mode = fat_make_mode(sbi, ATTR_DIR, 0777);
    i->i_op = sbi->dir_ops;
    i->i_fop = &fat_dir_operations;
    if (is_fat32(sbi)) {
        MSDOS_I(i)->i_start = static_cast<int>(sbi->root_cluster);
        int error = fat_calc_dir_size(i);
        if (error < 0) return error;
    } else {
        MSDOS_I(i)->i_start = 0;
        // The fixed root has room for a set number of records: 224 of 32 bytes make 7168.
        i->i_size = sbi->dir_entries * sizeof(fat_dir_record);
    }
    i->i_blocks = fat_blocks_of(sbi, i->i_size);
    // Stays 0 even on FAT32, where i_start is a real cluster, because a ".." entry that refers to
    // the root holds 0. fat_dget can so find the root by that number.
    MSDOS_I(i)->i_logstart = 0;
    MSDOS_I(i)->mmu_private = i->i_size;
    fat_save_attrs(i, ATTR_DIR);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = 0;
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    // The root holds no "." and ".." records, so their two links are added by hand.
    set_nlink(i, fat_subdirs(i) + 2);
    return 0;
}

}  // namespace

// Builds the superblock in steps that depend on each other: options, boot sector, block size,
// geometry, hash tables, charsets, inodes. Once sbi is allocated, a failure goes through out_fail,
// which frees it; after success it belongs to the superblock until fat_put_super. setup is the
// caller's hook and runs once the options are known, before any inode is made.
int fat_fill_super(super_block* sb, void* data, int silent, bool isvfat, void (*setup)(super_block*)) {
    inode* root_inode = nullptr;
    inode* fat_inode = nullptr;
    inode* fsinfo_inode = nullptr;
    buffer_head* bh;
    fat_bpb_values bpb;
    fat_fs_info* sbi;
    u16 logical_sector_size;
    u32 total_sectors, total_clusters, fat_clusters, rootdir_sectors;
    int error;
    char buf[50];

    error = fat_init_caches();
    if (error) return error;
    // Zeroed memory matters: the options start as off, and out_fail can look at the charset
    // pointers before they are loaded.
    sbi = static_cast<fat_fs_info*>(kzalloc(sizeof(fat_fs_info), GFP_KERNEL));
    if (!sbi) return -ENOMEM;
    sb->s_fs_info = sbi;
    sb->s_flags |= MS_NODIRATIME;
    sb->s_magic = MSDOS_SUPER_MAGIC;
    sb->s_op = &fat_sops;
    mutex_init(&sbi->nfs_build_inode_lock);
    sbi->ratelimit = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    error = parse_options(sb, static_cast<char*>(data), isvfat, silent, &sbi->options);
    if (error) goto out_fail;
    sb->s_export_op = sbi->options.nfs == 2 ? &fat_export_ops_nostale : &fat_export_ops;
    setup(sb);
    error = -EIO;
    // Starts with the smallest block size the device allows, at least 512 bytes, which is enough
    // to read the boot sector.
    if (!sb_min_blocksize(sb, 512)) goto out_fail;
    bh = __bread(sb->s_bdev, 0, sb->s_blocksize);
    if (!bh) {
        fat_msg(sb, KERN_ERR, "unable to read boot sector");
        goto out_fail;
    }
    error = fat_read_bpb(sb, reinterpret_cast<fat_boot_record*>(bh_data(bh)), silent, &bpb);
    if (error == -EINVAL && sbi->options.dos1xfloppy)
        error = fat_read_static_bpb(sb, reinterpret_cast<fat_boot_record*>(bh_data(bh)), silent, &bpb);
    brelse(bh);
    if (error == -EINVAL) goto out_invalid;
    if (error) goto out_fail;

    logical_sector_size = bpb.fat_sector_size;
    sbi->sec_per_clus = bpb.fat_sec_per_clus;
    error = -EIO;
    // The device cannot address units smaller than its own sector: a volume with 512-byte sectors
    // on a device with 4096-byte ones is refused.
    if (logical_sector_size < sb->s_blocksize) {
        fat_msg(sb, KERN_ERR, "logical sector size too small for device (logical sector size = %u)", logical_sector_size);
        goto out_fail;
    }
    // Block numbers must count the volume's own sectors, so the block size is raised to match, for
    // instance from 512 to 2048. Changing it invalidates the earlier buffers, and the new read
    // proves that blocks of this size can be read.
    if (logical_sector_size > sb->s_blocksize) {
        if (!sb_set_blocksize(sb, logical_sector_size)) {
            fat_msg(sb, KERN_ERR, "unable to set blocksize %u", logical_sector_size);
            goto out_fail;
        }
        bh = __bread(sb->s_bdev, 0, sb->s_blocksize);
        if (!bh) {
            fat_msg(sb, KERN_ERR, "unable to read boot sector (logical sector size = %lu)", sb->s_blocksize);
            goto out_fail;
        }
        brelse(bh);
    }

    mutex_init(&sbi->s_lock);
    sbi->cluster_size = sb->s_blocksize * sbi->sec_per_clus;
    // The cluster size is a product of two powers of two, so the count of trailing zeros is its
    // exact logarithm: 512 * 8 is 4096, giving 12.
    sbi->cluster_bits = static_cast<u16>(__builtin_ctz(sbi->cluster_size));
    sbi->fats = bpb.fat_fats;
    sbi->fat_bits = 0;
    sbi->fat_start = bpb.fat_reserved;
    sbi->fat_length = bpb.fat_fat_length;
    sbi->root_cluster = 0;
    sbi->free_clusters = 0xFFFFFFFF;
    sbi->free_clus_valid = 0;
    sbi->prev_free = FAT_START_ENT;
    // A directory entry stores the size in 32 bits, so no file may grow past this.
    sb->s_maxbytes = 0xFFFFFFFF;

    if (!sbi->fat_length && bpb.fat32_length) {
        sbi->fat_bits = 32;
        sbi->fat_length = bpb.fat32_length;
        sbi->root_cluster = bpb.fat32_root_cluster;
        sbi->fsinfo_sector = bpb.fat32_info_sector;
        if (sbi->fsinfo_sector == 0) sbi->fsinfo_sector = 1;
        bh = __bread(sb->s_bdev, sbi->fsinfo_sector, sb->s_blocksize);
        if (!bh) {
            fat_msg(sb, KERN_ERR, "bread failed, FSINFO block (sector = %lu)", static_cast<unsigned long>(sbi->fsinfo_sector));
            goto out_fail;
        }
        auto* fsinfo = reinterpret_cast<fat_fsinfo_record*>(bh_data(bh));
        if (fsinfo->signature1 != FSINFO_SIG1 || fsinfo->signature2 != FSINFO_SIG2) {
            fat_msg(sb, KERN_WARNING, "Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)", fsinfo->signature1,
                    fsinfo->signature2, static_cast<unsigned long>(sbi->fsinfo_sector));
        } else {
            // The stored count is always taken over, but without usefree it stays marked as not
            // valid and fat_statfs counts for itself.
            if (sbi->options.usefree) sbi->free_clus_valid = 1;
            sbi->free_clusters = fsinfo->free_clusters;
            sbi->prev_free = fsinfo->next_cluster;
        }
        brelse(bh);
    }

    sbi->vol_id = is_fat32(sbi) ? bpb.fat32_vol_id : bpb.fat16_vol_id;
    sbi->dir_per_block = static_cast<int>(sb->s_blocksize / sizeof(fat_dir_record));
    sbi->dir_per_block_bits = sbi->dir_per_block ? __builtin_ctz(sbi->dir_per_block) : -1;
    // The layout is reserved sectors, FATs, fixed root, data. A floppy with 1 reserved sector, 2
    // FATs of 9 sectors and 224 root entries has its root at sector 19, 14 sectors long, and its
    // data from sector 33.
    sbi->dir_start = sbi->fat_start + sbi->fats * sbi->fat_length;
    sbi->dir_entries = bpb.fat_dir_entries;
    // The fixed root must fill whole blocks. With 16 records to a block 224 passes, while 100
    // leaves 4 over and is refused.
    if (sbi->dir_entries & (sbi->dir_per_block - 1)) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus directory-entries per block (%u)", sbi->dir_entries);
        goto out_invalid;
    }
    rootdir_sectors = sbi->dir_entries * sizeof(fat_dir_record) / sb->s_blocksize;
    sbi->data_start = sbi->dir_start + rootdir_sectors;
    total_sectors = bpb.fat_sectors;
    if (total_sectors == 0) total_sectors = bpb.fat_total_sect;
    // The FATs and the root directory must fit before the end; the
    // geometry's sums are checked in 64 bits so that no field wraps them.
    if (static_cast<u64>(sbi->fat_start) + static_cast<u64>(sbi->fats) * sbi->fat_length + rootdir_sectors >=
        total_sectors) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus FAT geometry: no room for data (total sectors %u)", total_sectors);
        goto out_invalid;
    }
    // The check above guarantees that data_start lies below total_sectors, so the subtraction
    // cannot wrap. A part of a cluster left at the end is not used. For the floppy of 2880 sectors
    // this gives 2847 clusters.
    total_clusters = (total_sectors - sbi->data_start) / sbi->sec_per_clus;
    // FAT12 and FAT16 are told apart by the number of clusters alone; the boot sector does not
    // have to say which it is.
    if (!is_fat32(sbi)) sbi->fat_bits = (total_clusters > MAX_FAT12) ? 16 : 12;
    // Read before this mount sets its own mark, so it records whether the previous user left the
    // volume unclean.
    sbi->dirty = (is_fat32(sbi) ? bpb.fat32_state : bpb.fat16_state) & FAT_STATE_DIRTY;

    // Clusters the FATs can describe.
    if (is_fat12(sbi))
        fat_clusters = static_cast<u32>(static_cast<u64>(sbi->fat_length) * sb->s_blocksize * 8 / 12);
    else
        fat_clusters = static_cast<u32>(static_cast<u64>(sb->s_blocksize * 8 / sbi->fat_bits) * sbi->fat_length);
    // The first two FAT entries describe no cluster. A FAT12 table of 9 sectors holds 9 * 512 * 8
    // / 12 = 3072 entries, so 3070 clusters.
    fat_clusters = fat_clusters >= 2 ? fat_clusters - 2 : 0;
    // The smaller number counts: a cluster without a FAT entry cannot be allocated, and an entry
    // past the end of the device has no data behind it.
    total_clusters = min(total_clusters, fat_clusters);
    if (total_clusters > (is_fat32(sbi) ? MAX_FAT32 : is_fat16(sbi) ? MAX_FAT16 : MAX_FAT12)) {
        if (!silent) fat_msg(sb, KERN_ERR, "count of clusters too big (%u)", total_clusters);
        goto out_invalid;
    }
    sbi->max_cluster = total_clusters + FAT_START_ENT;
    // A stored free count larger than the volume cannot be right, so it is treated as unknown.
    if (sbi->free_clusters != 0xFFFFFFFF && sbi->free_clusters > total_clusters) sbi->free_clusters = 0xFFFFFFFF;
    // The hint comes from disk and may be anything, 0xFFFFFFFF included. The remainder brings it
    // below max_cluster, and the next line lifts 0 and 1 to the first real cluster.
    sbi->prev_free %= sbi->max_cluster;
    if (sbi->prev_free < FAT_START_ENT) sbi->prev_free = FAT_START_ENT;
    if (is_fat32(sbi) && !fat_valid_cluster(sbi, sbi->root_cluster)) {
        if (!silent) fat_msg(sb, KERN_ERR, "bogus root directory cluster (%u)", sbi->root_cluster);
        goto out_invalid;
    }

    // Must come before the first inode is made: dropping an inode ends in fat_detach, which takes
    // inode_hash_lock.
    spin_lock_init(&sbi->inode_hash_lock);
    spin_lock_init(&sbi->dir_hash_lock);
    for (unsigned k = 0; k < FAT_HASH_SIZE; k++) {
        INIT_HLIST_HEAD(&sbi->inode_hashtable[k]);
        INIT_HLIST_HEAD(&sbi->dir_hashtable[k]);
    }
    // Comes before fat_read_root, which on FAT32 walks the root's chain through the FAT.
    fat_ent_access_init(sb);

    error = -EINVAL;
    snprintf(buf, sizeof(buf), "cp%d", sbi->options.codepage);
    sbi->nls_disk = load_nls(buf);
    if (!sbi->nls_disk) {
        fat_msg(sb, KERN_ERR, "codepage %s not found", buf);
        goto out_fail;
    }
    if (sbi->options.isvfat) {
        sbi->nls_io = load_nls(sbi->options.iocharset);
        if (!sbi->nls_io) {
            fat_msg(sb, KERN_ERR, "IO charset %s not found", sbi->options.iocharset);
            goto out_fail;
        }
        fat_check_ascii(sbi);
    }

    error = -ENOMEM;
    fat_inode = new_inode(sb);
    if (!fat_inode) goto out_fail;
    // Has no directory entry, so its position stays 0. fat_file_fsync writes out the FAT's changed
    // blocks through this inode's mapping.
    MSDOS_I(fat_inode)->i_pos = 0;
    sbi->fat_inode = fat_inode;
    fsinfo_inode = new_inode(sb);
    if (!fsinfo_inode) goto out_fail;
    // This number is how fat_write_inode recognises the inode and updates FSINFO instead of a
    // directory entry.
    fsinfo_inode->i_ino = MSDOS_FSINFO_INO;
    sbi->fsinfo_inode = fsinfo_inode;
    __insert_inode_hash(fsinfo_inode, fsinfo_inode->i_ino);

    root_inode = new_inode(sb);
    if (!root_inode) goto out_fail;
    root_inode->i_ino = MSDOS_ROOT_INO;
    root_inode->i_version = 1;
    error = fat_read_root(root_inode);
    if (error < 0) {
        iput(root_inode);
        goto out_fail;
    }
    error = -ENOMEM;
    __insert_inode_hash(root_inode, root_inode->i_ino);
    // The position given here is not used for the root; the call matters for the directory hash
    // when the nfs option is set.
    fat_attach(root_inode, 0);
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) {
        fat_msg(sb, KERN_ERR, "get root inode failed");
        goto out_fail;
    }
    if (sbi->options.discard && !blk_queue_discard(bdev_get_queue(sb->s_bdev)))
        fat_msg(sb, KERN_WARNING, "mounting with \"discard\" option, but the device does not support discard");
    // The last step, so a mount that failed earlier leaves the boot sector untouched.
    fat_set_state(sb, true, false);
    return 0;

out_invalid:
    error = -EINVAL;
    if (!silent) fat_msg(sb, KERN_INFO, "Can't find a valid FAT filesystem");
out_fail:
    // The inodes go before sbi is freed, because evicting them takes a lock inside it.
    if (fsinfo_inode) iput(fsinfo_inode);
    if (fat_inode) iput(fat_inode);
    unload_nls(sbi->nls_io);
    unload_nls(sbi->nls_disk);
    if (sbi->options.iocharset != fat_default_iocharset) kfree(sbi->options.iocharset);
    sb->s_fs_info = nullptr;
    kfree(sbi);
    return error;
}
EXPORT_SYMBOL(fat_fill_super);

namespace {

constinit mutex fat_caches_lock = MUTEX_INIT(fat_caches_lock);  // guards: making the caches

// The caches are made by the first mount rather than at start-up: each
// slab cache takes per-CPU memory, and start-up's per-CPU chunk is kept
// for what every boot needs.
int fat_init_caches() {
    // Two first mounts may run at the same time; the second waits here and then finds the caches
    // made.
    mutex_guard g(&fat_caches_lock);
    if (fat_inode_cachep) return 0;
    int err = fat_cache_init();
    if (err) return err;
    kmem_cache* c = kmem_cache_create("fat_inode_cache", sizeof(fat_inode_info), alignof(fat_inode_info),
                                      SLAB_RECLAIM_ACCOUNT, init_once);
    if (!c) {
        // Both caches exist or neither does. The pointer is set only after both succeeded, so a
        // later mount can try again from the start.
        fat_cache_destroy();
        return -ENOMEM;
    }
    fat_inode_cachep = c;
    return 0;
}

}  // namespace
