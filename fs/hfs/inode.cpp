// HFS inodes: the inode cache, inodes from catalog records and back, new
// and dropped items, the page-cache and file operations, the resource
// fork seen as "rsrc" under a file, and the Finder type and creator as
// extended attributes.
#include <asm/bitops.h>
#include <ulvek/blkdev.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/writeback.h>
#include <ulvek/xattr.h>

#include "hfs.h"

namespace {

// Shared by all mounts. hfs_init_inode_cache must have filled it before the first hfs_alloc_inode.
constinit kmem_cache* hfs_inode_cachep;

// The slab cache runs this once for each object as its slab is set up, not on each allocation.
// Whatever inode_init_once prepares therefore has to survive a free and reuse, and hfs_alloc_inode
// resets the other fields itself.
void hfs_init_once(void* obj) { inode_init_once(&static_cast<hfs_inode_private*>(obj)->vfs_inode); }

// Runs after the RCU grace period that hfs_destroy_inode asked for. The record embeds the inode,
// so HFS_I turns the inode back into the address the cache handed out.
void hfs_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(hfs_inode_cachep, HFS_I(i));
}

// The page-cache entry points differ only in the generic helper they call. hfs_get_block does the
// fork's block mapping for them all.
int hfs_readpage(file*, page* p) { return block_read_full_page(p, hfs_get_block); }

int hfs_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, hfs_get_block);
}

sector_t hfs_bmap(address_space* mapping, sector_t block) { return generic_block_bmap(mapping, block, hfs_get_block); }

int hfs_writepage(page* p, wb_control* wbc) { return block_write_full_page(p, hfs_get_block, wbc); }

int hfs_writepages(address_space* mapping, wb_control* wbc) { return mpage_writepages(mapping, wbc, hfs_get_block); }

// A failed write leaves no page or block past the size.
void hfs_write_failed(address_space* mapping, loff_t to) {
    inode* i = mapping->host;
    // The write may have allocated blocks up to its end before it failed. Pages go first, then the
    // blocks under them, so no cached page is left mapped to a freed block. A write that ended
    // inside the old size needs no trimming.
    if (to > i->i_size) {
        truncate_pagecache(i, i->i_size);
        hfs_file_truncate(i);
    }
}

int hfs_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                    void** fsdata) {
    *pagep = nullptr;
    // HFS has no holes, so a write past the end must fill the gap. cont_write_begin zeroes from
    // physical_size up to pos: with 1000 bytes initialised and a write at 5000, bytes 1000 to 4999
    // are zeroed first.
    int ret = cont_write_begin(nullptr, mapping, pos, len, flags, pagep, fsdata, hfs_get_block,
                               &HFS_I(mapping->host)->physical_size);
    if (ret < 0) hfs_write_failed(mapping, pos + len);
    return ret;
}

ssize_t hfs_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    inode* i = iocb->ki_filp->f_mapping->host;
    // hfs_write_failed is passed along so that a failed direct write can be trimmed in the same
    // way as a buffered one.
    return hfs_fork_direct_IO(rw, iocb, iter, offset, HFS_I(i)->physical_size, hfs_get_block, hfs_write_failed);
}

// Both forks count their opens on the data fork.
inode* data_fork(inode* i) { return hfs_is_rsrc(i) ? HFS_I(i)->fork_partner : i; }

int hfs_file_open(inode* i, file* f) {
    // A caller without O_LARGEFILE has 32-bit offsets and is refused a file it could not address
    // to the end. The test comes before the count, since a failed open gets no release to take it
    // back.
    if (!(f->f_flags & O_LARGEFILE) && i_size_read(i) > MAX_NON_LFS) return -EOVERFLOW;
    atomic_inc(&HFS_I(data_fork(i))->open_count);
    return 0;
}

// The last close gives back the blocks a clump allocated ahead.
int hfs_file_release(inode* i, file*) {
    i = data_fork(i);
    if (atomic_dec_and_test(&HFS_I(i)->open_count)) {
        // The truncation works from i_size, so i_mutex keeps writers from moving the size
        // meanwhile.
        mutex_lock(&i->i_mutex);
        hfs_file_truncate(i);
        mutex_unlock(&i->i_mutex);
    }
    return 0;
}

int hfs_file_fsync(file* f, loff_t start, loff_t end, int) {
    inode* i = f->f_mapping->host;
    super_block* sb = i->i_sb;
    // Data goes first because writing it can allocate blocks, which changes the extents that the
    // inode write below stores. If it fails, no metadata is written here.
    int error = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (error) return error;
    mutex_lock(&i->i_mutex);
    error = sync_inode_metadata(i, 1);
    // A resource fork's record lives with its data fork.
    if (hfs_is_rsrc(i) && HFS_I(i)->fork_partner) {
        int e = sync_inode_metadata(HFS_I(i)->fork_partner, 1);
        // The first error is the one returned, but the later steps still run so that as much as
        // possible reaches the disk.
        if (!error) error = e;
    }
    // The trees, the MDB and bitmap, the whole device and its cache: the
    // data may be written, yet only in the drive's cache.
    int e = hfs_sync_volume(sb);
    if (!error) error = e;
    mutex_unlock(&i->i_mutex);
    return error;
}

// The resource fork: a file answers the one name "rsrc".
dentry* hfs_file_lookup(inode* dir, dentry* d, unsigned) {
    inode* i = nullptr;
    // Any other name, or any name below a resource fork, leaves i null and ends as a negative
    // dentry rather than an error.
    if (hfs_is_rsrc(dir) || d->d_name.len != 4 || memcmp(d->d_name.name, "rsrc", 4)) goto out;
    i = HFS_I(dir)->fork_partner;
    // The resource inode is already in memory: the new dentry needs a reference of its own, which
    // ihold takes and d_add hands over.
    if (i) {
        ihold(i);
        goto out;
    }
    {
        i = new_inode(dir->i_sb);
        if (!i) return static_cast<dentry*>(ERR_PTR(-ENOMEM));
        hfsplus_find_cursor fd;
        int res = hfsplus_find_init(HFS_SB(dir->i_sb)->catalog_tree, &fd);
        if (res) {
            // The resource flag and partner are not set yet, so evicting this inode leaves dir and
            // its reference count alone.
            iput(i);
            return static_cast<dentry*>(ERR_PTR(res));
        }
        u8 rec[HFS_FILE_REC];
        // Both forks are described by one catalog record, so the data fork's key finds the
        // resource fork too.
        memcpy(fd.search_key->raw, &HFS_I(dir)->catalog_key, sizeof(hfs_cat_key));
        res = hfsplus_brec_read(&fd, rec, sizeof(rec));
        // The length is checked as well as the type, since a shorter record would leave the tail
        // of rec, where the resource extents lie, unset.
        if (!res && (fd.entrylength != static_cast<int>(HFS_FILE_REC) || rec[0] != HFS_CDR_FIL)) res = -EIO;
        hfsplus_find_exit(&fd);
        if (res) {
            iput(i);
            return static_cast<dentry*>(ERR_PTR(res));
        }
        hfs_inode_private* hip = HFS_I(i);
        // The two forks share an inode number and a catalog key. Only HFS_FLG_RSRC tells them
        // apart, and hfs_write_inode uses it to choose which half of the record to update.
        i->i_ino = dir->i_ino;
        set_bit(HFS_FLG_RSRC, &hip->flags);
        memcpy(&hip->catalog_key, &HFS_I(dir)->catalog_key, sizeof(hfs_cat_key));
        hfs_volume_info* hsb = HFS_SB(dir->i_sb);
        i->i_uid = hsb->uid;
        i->i_gid = hsb->gid;
        set_nlink(i, 1);
        hip->tz_offset = 60 * sys_tz.tz_minuteswest;
        hfs_inode_read_fork(i, reinterpret_cast<const hfs_extent*>(rec + FIL_REXT), be32_at(rec + FIL_RLEN),
                            be32_at(rec + FIL_RPLEN), be16_at(rec + FIL_CLPSIZE));
        u16 mode = S_IRUGO | S_IXUGO;
        // The lock bit takes away all write permission before the umask applies. With a umask of
        // 022 an unlocked file gets 0755 and a locked one 0555.
        if (!(rec[FIL_FLAGS] & HFS_FIL_LOCK)) mode |= S_IWUGO;
        i->i_mode = static_cast<u16>(S_IFREG | (mode & ~hsb->file_umask));
        i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = hfs_m_to_utime(be32_at(rec + FIL_MDDATE));
        i->i_op = &hfs_file_inode_operations;
        i->i_fop = &hfs_file_operations;
        i->i_mapping->a_ops = &hfs_aops;
        // The link runs both ways, but only the resource fork holds a reference, the ihold on dir.
        // If each held the other, neither could ever be evicted. hfs_evict_inode drops the
        // reference and clears both pointers.
        hip->fork_partner = dir;
        HFS_I(dir)->fork_partner = i;
        ihold(dir);
        // Hashed for the inode core, but out of the table: a search by id
        // finds the data fork.
        i->i_hash.pprev = &i->i_hash.next;
        __mark_inode_dirty(i, I_DIRTY);
    }
out:
    d_add(d, i);
    return nullptr;
}

// Turns an attribute name into the offset of its four bytes in the file record. off is left unset
// when the result is false.
bool finder_name(const char* name, unsigned* off) {
    if (!strcmp(name, "hfs.type")) *off = FIL_TYPE;
    else if (!strcmp(name, "hfs.creator")) *off = FIL_CREATOR;
    else return false;
    return true;
}

// The catalog record of a regular data-fork inode, read into rec.
int read_file_record(inode* i, hfsplus_find_cursor* fd, u8* rec) {
    memcpy(fd->search_key->raw, &HFS_I(i)->catalog_key, sizeof(hfs_cat_key));
    // On success the cursor still holds the node, so entryoffset stays good until
    // hfsplus_find_exit. hfs_setxattr relies on this to write the record back in place.
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (res) return res;
    if (fd->entrylength != static_cast<int>(HFS_FILE_REC)) return -EIO;
    hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, HFS_FILE_REC);
    return rec[0] == HFS_CDR_FIL ? 0 : -EIO;
}

ssize_t hfs_getxattr(dentry* d, const char* name, void* buffer, size_t size) {
    inode* i = d->d_inode;
    if (!S_ISREG(i->i_mode) || hfs_is_rsrc(i)) return -EOPNOTSUPP;
    unsigned off;
    if (!finder_name(name, &off)) return -ENODATA;
    // A size of zero only asks how much room is needed, which is a fixed four bytes, so the tree
    // is not searched.
    if (!size) return 4;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(i->i_sb)->catalog_tree, &fd);
    if (res) return res;
    u8 rec[HFS_FILE_REC];
    res = read_file_record(i, &fd, rec);
    hfsplus_find_exit(&fd);
    if (res) return res;
    if (size < 4) return -ERANGE;
    memcpy(buffer, rec + off, 4);
    return 4;
}

int hfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int) {
    inode* i = d->d_inode;
    if (!S_ISREG(i->i_mode) || hfs_is_rsrc(i)) return -EOPNOTSUPP;
    unsigned off;
    // An unknown name is -EOPNOTSUPP here but -ENODATA when read. A null value is turned away too,
    // before the memcpy could read it.
    if (!finder_name(name, &off) || !value) return -EOPNOTSUPP;
    if (size != 4) return -ERANGE;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(i->i_sb)->catalog_tree, &fd);
    if (res) return res;
    u8 rec[HFS_FILE_REC];
    res = read_file_record(i, &fd, rec);
    if (!res) {
        // Only four bytes of the copy change. The whole record is then written over itself at the
        // same length, so nothing in the node has to move.
        memcpy(rec + off, value, 4);
        hfsplus_bnode_write(fd.bnode, rec, fd.entryoffset, HFS_FILE_REC);
    }
    hfsplus_find_exit(&fd);
    return res;
}

}  // namespace

ssize_t hfs_listxattr(dentry* d, char* buffer, size_t size) {
    inode* i = d->d_inode;
    if (!S_ISREG(i->i_mode) || hfs_is_rsrc(i)) return -EOPNOTSUPP;
    static constexpr char names[] = "hfs.type\0hfs.creator";
    // The list is the two names with their terminating nulls, 9 + 12 = 21 bytes; sizeof counts the
    // last null. A call without a buffer gets that length.
    if (!buffer || !size) return sizeof(names);
    if (size < sizeof(names)) return -ERANGE;
    memcpy(buffer, names, sizeof(names));
    return sizeof(names);
}

inode* hfs_alloc_inode(super_block*) {
    auto* hip = static_cast<hfs_inode_private*>(kmem_cache_alloc(hfs_inode_cachep, GFP_KERNEL));
    if (!hip) return nullptr;
    // The object may be a reused one that still carries an earlier inode's values, and the
    // constructor does not run again. A stale flag or fork_partner would make hfs_evict_inode drop
    // a reference it never took.
    hip->flags = 0;
    hip->fork_partner = nullptr;
    atomic_set(&hip->open_count, 0);
    INIT_LIST_HEAD(&hip->readers);
    mutex_init(&hip->extents_lock);
    hip->allocated_blocks = hip->clump = hip->catalog_extent_blocks = 0;
    hip->overflow_start = hip->overflow_blocks = 0;
    hip->device_blocks = 0;
    hip->physical_size = 0;
    memset(hip->catalog_extents, 0, sizeof(hfs_extent_rec));
    memset(hip->overflow_extents, 0, sizeof(hfs_extent_rec));
    memset(&hip->catalog_key, 0, sizeof(hip->catalog_key));
    return &hip->vfs_inode;
}

// The free waits for a grace period because a lockless path walk may still be reading the inode.
void hfs_destroy_inode(inode* i) { call_rcu_sched(&i->i_rcu, hfs_i_callback); }

int hfs_init_inode_cache() {
    hfs_inode_cachep = kmem_cache_create("hfs_inode_cache", sizeof(hfs_inode_private), alignof(hfs_inode_private),
                                         SLAB_HWCACHE_ALIGN, hfs_init_once);
    return hfs_inode_cachep ? 0 : -ENOMEM;
}

// Loads a fork's state from its part of a catalog record. alloc_block_size must be nonzero, as it
// divides twice here.
void hfs_inode_read_fork(inode* i, const hfs_extent* ext, u32 logical, u32 physical, u32 clump_bytes) {
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_inode_private* hip = HFS_I(i);
    memcpy(hip->catalog_extents, ext, sizeof(hfs_extent_rec));
    hip->catalog_extent_blocks = hfs_ext_count(ext);
    // Only the first three extents come from the catalog record. A count of zero marks the cached
    // overflow record as empty.
    hip->overflow_start = hip->overflow_blocks = 0;
    u32 blocks = physical / hsb->alloc_block_size;
    // allocated_blocks has 16 bits. Without the cap, 65536 blocks would be stored as 0.
    if (blocks > 0xFFFF) blocks = 0xFFFF;
    hip->allocated_blocks = static_cast<u16>(blocks);
    // A size beyond the fork's blocks is damage: only the blocks are served.
    loff_t held = static_cast<loff_t>(blocks) * hsb->alloc_block_size;
    loff_t size = logical;
    // For example, a physical length of 10240 with 4096-byte blocks gives 2 blocks, or 8192 bytes,
    // so a logical length of 9000 is cut to 8192.
    if (size > held) size = held;
    hip->physical_size = i->i_size = size;
    // Rounded up to whole device blocks: 1000 bytes in 512-byte blocks take 2.
    hip->device_blocks = static_cast<sector_t>((size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    hfsplus_set_bytes(i, static_cast<loff_t>(hip->device_blocks) << sb->s_blocksize_bits);
    u32 clump = clump_bytes / hsb->alloc_block_size;
    // A clump smaller than one allocation block divides down to 0 and falls back to the volume's
    // default: 2048 / 4096 gives 0, while 8192 / 4096 gives 2.
    hip->clump = static_cast<u16>(clump ? min<u32>(clump, 0xFFFF) : hsb->default_clump);
}

// The reverse of hfs_inode_read_fork, writing into the caller's copy of the record. Either length
// pointer may be null to leave that field out. The physical length comes from the block count: 3
// blocks of 4096 store 12288 even if the logical size is 9000.
void hfs_inode_write_fork(inode* i, hfs_extent* ext, u8* logical, u8* physical) {
    hfs_inode_private* hip = HFS_I(i);
    memcpy(ext, hip->catalog_extents, sizeof(hfs_extent_rec));
    if (logical) put_be32(logical, static_cast<u32>(i->i_size));
    if (physical) put_be32(physical, static_cast<u32>(hip->allocated_blocks) * HFS_SB(i->i_sb)->alloc_block_size);
}

namespace {

// What hfs_iget passes through iget5_locked to its two callbacks. The pointers are borrowed for
// that call only, so hfs_read_inode copies what it keeps.
struct iget_args {
    const hfs_cat_key* key;
    const u8* rec;
};

int hfs_test_inode(inode* i, void* data) {
    const u8* rec = static_cast<iget_args*>(data)->rec;
    // Folders and files keep their id at different offsets, so the record type has to be read
    // first.
    return i->i_ino == be32_at(rec + (rec[0] == HFS_CDR_DIR ? DIR_ID : FIL_ID));
}

void set_times(inode* i, u32 mtime) {
    // One stored date, the modification date, serves for all three times. It counts whole seconds,
    // hence the zero nanoseconds.
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = hfs_m_to_utime(mtime);
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
}

// Fills an inode that iget5_locked has just created. It must set i_ino, because hfs_test_inode
// compares it in later lookups.
int hfs_read_inode(inode* i, void* data) {
    auto* args = static_cast<iget_args*>(data);
    hfs_inode_private* hip = HFS_I(i);
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    const u8* rec = args->rec;
    hip->flags = 0;
    hip->fork_partner = nullptr;
    i->i_uid = hsb->uid;
    i->i_gid = hsb->gid;
    set_nlink(i, 1);
    // A null key marks the inode as a resource fork and leaves catalog_key zeroed.
    if (args->key) memcpy(&hip->catalog_key, args->key, sizeof(hfs_cat_key));
    else set_bit(HFS_FLG_RSRC, &hip->flags);
    hip->tz_offset = 60 * sys_tz.tz_minuteswest;
    if (rec[0] == HFS_CDR_FIL) {
        hfs_inode_read_fork(i, reinterpret_cast<const hfs_extent*>(rec + FIL_DEXT), be32_at(rec + FIL_DLEN),
                            be32_at(rec + FIL_DPLEN), be16_at(rec + FIL_CLPSIZE));
        i->i_ino = be32_at(rec + FIL_ID);
        u16 mode = S_IRUGO | S_IXUGO;
        if (!(rec[FIL_FLAGS] & HFS_FIL_LOCK)) mode |= S_IWUGO;
        i->i_mode = static_cast<u16>(S_IFREG | (mode & ~hsb->file_umask));
        set_times(i, be32_at(rec + FIL_MDDATE));
        i->i_op = &hfs_file_inode_operations;
        i->i_fop = &hfs_file_operations;
        i->i_mapping->a_ops = &hfs_aops;
    } else {
        i->i_ino = be32_at(rec + DIR_ID);
        // A folder's size is its entry count plus 2, so 3 entries give 5. hfs_write_inode takes
        // the 2 off again, and a new folder starts at 2.
        i->i_size = be16_at(rec + DIR_VALENCE) + 2;
        hip->device_blocks = 0;
        i->i_mode = static_cast<u16>(S_IFDIR | (S_IRWXUGO & ~hsb->dir_umask));
        set_times(i, be32_at(rec + DIR_MDDATE));
        i->i_op = &hfs_dir_inode_operations;
        i->i_fop = &hfs_dir_operations;
    }
    return 0;
}

}  // namespace

inode* hfs_iget(super_block* sb, const hfs_cat_key* key, const u8* rec) {
    // Thread records carry no item of their own and yield null, so callers must allow for a null
    // result.
    if (rec[0] != HFS_CDR_DIR && rec[0] != HFS_CDR_FIL) return nullptr;
    iget_args args = {key, rec};
    u32 cnid = be32_at(rec + (rec[0] == HFS_CDR_DIR ? DIR_ID : FIL_ID));
    // Ids below 16 other than the root's belong to the volume's own files.
    if (cnid < HFS_FIRSTUSER_CNID && cnid != HFS_ROOT_CNID) return nullptr;
    // If the inode is already cached it is returned as it stands and rec is not applied, so
    // changes not yet written back are kept. Only a fresh inode has I_NEW set and needs unlocking.
    inode* i = iget5_locked(sb, cnid, hfs_test_inode, hfs_read_inode, &args);
    if (i && (i->i_state & I_NEW)) unlock_new_inode(i);
    return i;
}

inode* hfs_new_inode(inode* dir, const qstr* name, u16 mode) {
    super_block* sb = dir->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    hfs_inode_private* hip = HFS_I(i);
    // The key is built from the folder's id and the name, and hfs_write_inode later searches by
    // it. No catalog record is made here.
    hfs_cat_build_key(sb, reinterpret_cast<hfsplus_btree_key*>(&hip->catalog_key), static_cast<u32>(dir->i_ino), name);
    bool in_root = dir->i_ino == HFS_ROOT_CNID;
    spin_lock(&hsb->counts_lock);
    u32 cnid = hsb->next_cnid;
    // Ids below 16 are reserved, and stopping at 0xFFFFFFFF keeps next_cnid from wrapping to 0.
    // The last id handed out is 0xFFFFFFFE.
    bool ids_left = cnid >= HFS_FIRSTUSER_CNID && cnid != 0xFFFFFFFF;
    if (ids_left) {
        // The id and the counts change under one lock, so two creates in different folders cannot
        // get the same id or lose a count.
        hsb->next_cnid++;
        if (S_ISDIR(mode)) {
            hsb->volume_folder_count++;
            if (in_root) hsb->root_folder_count++;
        } else {
            hsb->volume_file_count++;
            if (in_root) hsb->root_file_count++;
        }
    }
    spin_unlock(&hsb->counts_lock);
    if (!ids_left) {
        // Done after the lock is dropped, since iput can sleep. No count or id has been taken at
        // this point.
        iput(i);
        return nullptr;
    }
    i->i_ino = cnid;
    i->i_mode = mode;
    i->i_uid = current_cred()->fsuid;
    i->i_gid = current_cred()->fsgid;
    set_nlink(i, 1);
    i->i_mtime.tv_sec = i->i_atime.tv_sec = i->i_ctime.tv_sec = static_cast<long>(get_seconds());
    i->i_mtime.tv_nsec = i->i_atime.tv_nsec = i->i_ctime.tv_nsec = 0;
    hip->tz_offset = 60 * sys_tz.tz_minuteswest;
    if (S_ISDIR(mode)) {
        i->i_size = 2;
        i->i_op = &hfs_dir_inode_operations;
        i->i_fop = &hfs_dir_operations;
        i->i_mode = static_cast<u16>(S_IFDIR | (S_IRWXUGO & ~hsb->dir_umask));
    } else {
        hip->clump = static_cast<u16>(hsb->default_clump);
        i->i_op = &hfs_file_inode_operations;
        i->i_fop = &hfs_file_operations;
        i->i_mapping->a_ops = &hfs_aops;
        u16 perm = S_IRUGO | S_IXUGO;
        // The disk has one lock bit, so only the owner's write bit matters. With a umask of 022, a
        // mode of 0644 becomes 0755 and 0444 becomes 0555.
        if (mode & S_IWUSR) perm |= S_IWUGO;
        i->i_mode = static_cast<u16>(S_IFREG | (perm & ~hsb->file_umask));
    }
    // Hashing under the new id lets a later hfs_iget find this inode instead of building a second
    // one.
    __insert_inode_hash(i, i->i_ino);
    __mark_inode_dirty(i, I_DIRTY);
    // The bit is set before the call, so whatever writes the MDB afterwards finds it set.
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
    hfs_mark_mdb_dirty(sb);
    return i;
}

void hfs_delete_inode(inode* i) {
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    // The parent id in the key says whether the root counts change too, so the key must still name
    // the folder the item was in.
    bool in_root = be32_at(HFS_I(i)->catalog_key.parent) == HFS_ROOT_CNID;
    spin_lock(&hsb->counts_lock);
    if (S_ISDIR(i->i_mode)) {
        hsb->volume_folder_count--;
        if (in_root) hsb->root_folder_count--;
    } else {
        hsb->volume_file_count--;
        if (in_root) hsb->root_file_count--;
    }
    spin_unlock(&hsb->counts_lock);
    if (!S_ISDIR(i->i_mode)) {
        if (!i->i_nlink) {
            // hfs_file_truncate frees the blocks past i_size, so a size of zero gives up the whole
            // data fork. A file that still has links keeps its blocks.
            i->i_size = 0;
            hfs_file_truncate(i);
        }
    }
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
    hfs_mark_mdb_dirty(sb);
}

int hfs_write_inode(inode* i, void*) {
    // Pending overflow extents go out first, and a failure here returns before the catalog record
    // is touched.
    int res = hfs_ext_write_extent(i);
    if (res) return res;
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    if (i->i_ino < HFS_FIRSTUSER_CNID) {
        switch (i->i_ino) {
        // The root has a reserved id but an ordinary folder record, so it goes on below. For the
        // two trees, writing the inode means writing the tree's header.
        case HFS_ROOT_CNID: break;
        case HFS_EXT_CNID: return hfsplus_btree_write(hsb->extents_tree) ? -EIO : 0;
        case HFS_CAT_CNID: return hfsplus_btree_write(hsb->catalog_tree) ? -EIO : 0;
        default: return -EIO;
        }
    }
    inode* main = i;
    // A resource fork is found through its data fork's key and link count. With no links left
    // there is no record to bring up to date.
    if (hfs_is_rsrc(i)) main = HFS_I(i)->fork_partner;
    if (!main || !main->i_nlink) return 0;
    hfsplus_find_cursor fd;
    if (hfsplus_find_init(hsb->catalog_tree, &fd)) return -EIO;
    u8 rec[HFS_MAX_CAT_REC];
    memcpy(fd.search_key->raw, &HFS_I(main)->catalog_key, sizeof(hfs_cat_key));
    if (hfsplus_brec_find(&fd, hfs_find_rec_by_key)) goto out;
    if (S_ISDIR(main->i_mode)) {
        if (fd.entrylength < static_cast<int>(HFS_DIR_REC)) goto out;
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFS_DIR_REC);
        if (rec[0] != HFS_CDR_DIR) goto out;
        put_be32(rec + DIR_MDDATE, hfs_u_to_mtime(i->i_mtime.tv_sec));
        // Takes off the 2 that hfs_read_inode and hfs_new_inode add: a size of 5 stores a valence
        // of 3.
        put_be16(rec + DIR_VALENCE, static_cast<u16>(i->i_size - 2));
        hfsplus_bnode_write(fd.bnode, rec, fd.entryoffset, HFS_DIR_REC);
    } else {
        if (fd.entrylength < static_cast<int>(HFS_FILE_REC)) goto out;
        hfsplus_bnode_read(fd.bnode, rec, fd.entryoffset, HFS_FILE_REC);
        if (rec[0] != HFS_CDR_FIL) goto out;
        if (hfs_is_rsrc(i)) {
            // Only the resource extents and lengths are replaced. The lock bit and the date are
            // written from the data fork's inode alone.
            hfs_inode_write_fork(i, reinterpret_cast<hfs_extent*>(rec + FIL_REXT), rec + FIL_RLEN, rec + FIL_RPLEN);
        } else {
            // The inverse of the mode built on reading: no owner write permission sets the lock
            // bit.
            if (i->i_mode & S_IWUSR) rec[FIL_FLAGS] &= static_cast<u8>(~HFS_FIL_LOCK);
            else rec[FIL_FLAGS] |= HFS_FIL_LOCK;
            hfs_inode_write_fork(i, reinterpret_cast<hfs_extent*>(rec + FIL_DEXT), rec + FIL_DLEN, rec + FIL_DPLEN);
            put_be32(rec + FIL_MDDATE, hfs_u_to_mtime(i->i_mtime.tv_sec));
        }
        hfsplus_bnode_write(fd.bnode, rec, fd.entryoffset, HFS_FILE_REC);
    }
out:
    hfsplus_find_exit(&fd);
    return 0;
}

void hfs_evict_inode(inode* i) {
    // Pages must be gone before clear_inode, which expects an empty mapping.
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    if (hfs_is_rsrc(i) && HFS_I(i)->fork_partner) {
        inode* main = HFS_I(i)->fork_partner;
        // Both pointers are cleared before the iput, which may free main. Otherwise a later lookup
        // of "rsrc" would find the evicted inode through it.
        HFS_I(main)->fork_partner = nullptr;
        HFS_I(i)->fork_partner = nullptr;
        iput(main);
    }
}

const address_space_ops hfs_aops = {
    .writepage = hfs_writepage,
    .readpage = hfs_readpage,
    .writepages = hfs_writepages,
    .readpages = hfs_readpages,
    .write_begin = hfs_write_begin,
    .write_end = generic_write_end,
    .bmap = hfs_bmap,
    .direct_IO = hfs_direct_IO,
};

namespace {

// Cached nodes nobody holds give their pages back to the page cache.
int hfs_btree_releasepage(page* p, gfp_t) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    // This table serves only the tree inodes, told apart by their reserved ids. With no tree to
    // ask, the 0 returned means the page is kept.
    hfsplus_btree* tree = i->i_ino == HFS_EXT_CNID ? hsb->extents_tree : i->i_ino == HFS_CAT_CNID ? hsb->catalog_tree : nullptr;
    return tree ? hfsplus_bnode_release_page(tree, p) : 0;
}

}  // namespace

// The trees lie in forks like any file, so they share the same block mapping and write path.
const address_space_ops hfs_btree_aops = {
    .writepage = hfs_writepage,
    .readpage = hfs_readpage,
    .write_begin = hfs_write_begin,
    .write_end = generic_write_end,
    .bmap = hfs_bmap,
    .releasepage = hfs_btree_releasepage,
};

// A lookup operation on a regular file is what lets a path continue below it to "rsrc". Both forks
// use this table, so the handlers check hfs_is_rsrc themselves.
const inode_operations hfs_file_inode_operations = {
    .lookup = hfs_file_lookup,
    .setattr = hfs_inode_setattr,
    .setxattr = hfs_setxattr,
    .getxattr = hfs_getxattr,
    .listxattr = hfs_listxattr,
};

// Also used by both forks. Open and release must stay paired, as they count on the data fork's
// open_count.
const file_operations hfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .open = hfs_file_open,
    .release = hfs_file_release,
    .fsync = hfs_file_fsync,
    .splice_read = generic_file_splice_read,
};
