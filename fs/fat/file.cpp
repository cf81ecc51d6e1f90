// FAT files: block mapping for the page cache, attributes and the FAT
// ioctls.
#include <ulvek/export.h>
#include <asm/uaccess.h>
#include <ulvek/backing-dev.h>
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/direct-io.h>
#include <ulvek/fsnotify.h>
#include <ulvek/mount.h>
#include <ulvek/pagemap.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/splice.h>
#include <ulvek/stat.h>
#include <ulvek/writeback.h>

#include "../internal.h"
#include "fat.h"

namespace {

int fat_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create) {
    super_block* sb = i->i_sb;
    unsigned long max_blocks = bh_result->b_size >> i->i_blkbits;
    sector_t phys;
    unsigned long mapped_blocks;
    int err = fat_bmap(i, iblock, &phys, &mapped_blocks, create);
    if (err) return err;
    if (phys) {
        set_buffer_flag(bh_result, BUF_MAPPED);
        bh_result->b_dev = sb->s_bdev;
        bh_result->b_blocknr = phys;
        bh_result->b_size = static_cast<u32>(min(max_blocks, mapped_blocks) << sb->s_blocksize_bits);
        return 0;
    }
    if (!create) return 0;
    // Only the block right after the allocated size may be allocated.
    if (iblock != static_cast<sector_t>(MSDOS_I(i)->mmu_private >> sb->s_blocksize_bits)) {
        fat_fs_error(sb, "corrupted file size (i_pos %lld, %lld)", static_cast<long long>(MSDOS_I(i)->i_pos),
                     static_cast<long long>(MSDOS_I(i)->mmu_private));
        return -EIO;
    }
    fat_fs_info* sbi = MSDOS_SB(sb);
    unsigned offset = static_cast<unsigned>(iblock & (sbi->sec_per_clus - 1));
    if (!offset) {
        // The first block of a new cluster.
        int cluster;
        err = fat_alloc_clusters(i, &cluster, 1);
        if (err) return err;
        err = fat_chain_add(i, cluster, 1);
        if (err) {
            ignore_result(fat_free_clusters(i, cluster));
            return err;
        }
    }
    unsigned long blocks = min(static_cast<unsigned long>(sbi->sec_per_clus - offset), max_blocks);
    MSDOS_I(i)->mmu_private += static_cast<loff_t>(blocks) << sb->s_blocksize_bits;
    err = fat_bmap(i, iblock, &phys, &mapped_blocks, create);
    if (err) return err;
    BUG_ON(!phys);
    BUG_ON(blocks != mapped_blocks);
    set_buffer_flag(bh_result, BUF_NEW);
    set_buffer_flag(bh_result, BUF_MAPPED);
    bh_result->b_dev = sb->s_bdev;
    bh_result->b_blocknr = phys;
    bh_result->b_size = static_cast<u32>(blocks << sb->s_blocksize_bits);
    return 0;
}

int fat_writepage(page* p, wb_control* wbc) { return block_write_full_page(p, fat_get_block, wbc); }

int fat_writepages(address_space* mapping, wb_control* wbc) { return mpage_writepages(mapping, wbc, fat_get_block); }

// A failed write leaves no page or cluster past the file's size.
void fat_write_failed(address_space* mapping, loff_t to) {
    inode* i = mapping->host;
    if (to > i->i_size) {
        truncate_pagecache(i, i->i_size);
        fat_truncate_blocks(i, i->i_size);
    }
}

int fat_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata) {
    *pagep = nullptr;
    int err = cont_write_begin(nullptr, mapping, pos, len, flags, pagep, fsdata, fat_get_block,
                               &MSDOS_I(mapping->host)->mmu_private);
    if (err < 0) fat_write_failed(mapping, pos + len);
    return err;
}

int fat_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pagep, void* fsdata) {
    inode* i = mapping->host;
    int err = generic_write_end(f, mapping, pos, len, copied, pagep, fsdata);
    if (err < static_cast<int>(len)) fat_write_failed(mapping, pos + len);
    if (!(err < 0) && !(MSDOS_I(i)->i_attrs & ATTR_ARCH)) {
        i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
        MSDOS_I(i)->i_attrs |= ATTR_ARCH;
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
    return err;
}

int fat_readpage(file*, page* p) { return mpage_readpage(p, fat_get_block); }

int fat_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, fat_get_block);
}

sector_t _fat_bmap(address_space* mapping, sector_t block) {
    inode* i = mapping->host;
    down_read(&MSDOS_I(i)->truncate_lock);
    sector_t blocknr = generic_block_bmap(mapping, block, fat_get_block);
    up_read(&MSDOS_I(i)->truncate_lock);
    return blocknr;
}

ssize_t fat_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    address_space* mapping = iocb->ki_filp->f_mapping;
    inode* i = mapping->host;
    loff_t end = offset + iov_iter_count(iter);
    // Clusters past the allocated size must be zero-filled as they are
    // added, which only the buffered path does: 0 sends the caller there.
    if (rw == WRITE && end > MSDOS_I(i)->mmu_private) return 0;
    ssize_t ret =
        __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iter, offset, fat_get_block, nullptr, nullptr, DIOF_LOCKING);
    if (ret < 0 && rw == WRITE) fat_write_failed(mapping, end);
    return ret;
}

int fat_ioctl_get_attributes(inode* i, u32* user_attr) {
    mutex_lock(&i->i_mutex);
    u32 attr = fat_make_attrs(i);
    mutex_unlock(&i->i_mutex);
    return copy_to_user(user_attr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

}  // namespace

const address_space_ops fat_aops = {
    .writepage = fat_writepage,
    .readpage = fat_readpage,
    .writepages = fat_writepages,
    .readpages = fat_readpages,
    .write_begin = fat_write_begin,
    .write_end = fat_write_end,
    .bmap = _fat_bmap,
    .direct_IO = fat_direct_IO,
};

// Appends an allocated chain to the file.
int fat_chain_add(inode* i, int new_dclus, int nr_cluster) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    int new_fclus, last = 0;
    if (MSDOS_I(i)->i_start) {
        int fclus, dclus;
        int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
        if (ret < 0) return ret;
        new_fclus = fclus + 1;
        last = dclus;
    } else {
        new_fclus = 0;
    }
    if (last) {
        fat_ent_cursor fe;
        fatent_init(&fe);
        int ret = fat_ent_read(i, &fe, last);
        if (ret >= 0) ret = fat_ent_write(i, &fe, new_dclus, fat_inode_needs_sync(i));
        fatent_brelse(&fe);
        if (ret < 0) return ret;
    } else {
        MSDOS_I(i)->i_start = new_dclus;
        MSDOS_I(i)->i_logstart = new_dclus;
        if (S_ISDIR(i->i_mode) && (i->i_flags & S_DIRSYNC)) {
            int ret = fat_sync_inode(i);
            if (ret) return ret;
        } else {
            __mark_inode_dirty(i, I_DIRTY_SYNC);
        }
    }
    if (static_cast<u64>(new_fclus) != (i->i_blocks >> (sbi->cluster_bits - 9))) {
        fat_fs_error(sb, "clusters badly computed (%d != %llu)", new_fclus,
                     static_cast<unsigned long long>(i->i_blocks >> (sbi->cluster_bits - 9)));
        fat_cache_inval_inode(i);
    }
    i->i_blocks += static_cast<u64>(nr_cluster) << (sbi->cluster_bits - 9);
    return 0;
}

namespace {

// Frees the chain beyond the first `skip` clusters.
int fat_free(inode* i, int skip) {
    super_block* sb = i->i_sb;
    int err, wait, free_start, i_start, i_logstart;
    if (MSDOS_I(i)->i_start == 0) return 0;
    fat_cache_inval_inode(i);
    wait = fat_inode_needs_sync(i);
    i_start = free_start = MSDOS_I(i)->i_start;
    i_logstart = MSDOS_I(i)->i_logstart;
    if (!skip) {
        MSDOS_I(i)->i_start = 0;
        MSDOS_I(i)->i_logstart = 0;
    }
    MSDOS_I(i)->i_attrs |= ATTR_ARCH;
    i->i_ctime = i->i_mtime = current_fs_time(sb);
    if (wait) {
        err = fat_sync_inode(i);
        if (err) {
            MSDOS_I(i)->i_start = i_start;
            MSDOS_I(i)->i_logstart = i_logstart;
            return err;
        }
    } else {
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
    if (skip) {
        fat_ent_cursor fe;
        int fclus, dclus;
        int ret = fat_get_cluster(i, skip - 1, &fclus, &dclus);
        if (ret < 0) return ret;
        if (ret == FAT_ENT_EOF) return 0;
        fatent_init(&fe);
        ret = fat_ent_read(i, &fe, dclus);
        if (ret == FAT_ENT_EOF) {
            fatent_brelse(&fe);
            return 0;
        } else if (ret == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: invalid cluster chain (i_pos %lld)", __func__, static_cast<long long>(MSDOS_I(i)->i_pos));
            ret = -EIO;
        } else if (ret > 0) {
            err = fat_ent_write(i, &fe, FAT_ENT_EOF, wait);
            if (err) ret = err;
        }
        fatent_brelse(&fe);
        if (ret < 0) return ret;
        free_start = ret;
    }
    i->i_blocks = static_cast<u64>(skip) << (MSDOS_SB(sb)->cluster_bits - 9);
    return fat_free_clusters(i, free_start);
}

}  // namespace

void fat_truncate_blocks(inode* i, loff_t offset) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    const unsigned cluster_size = sbi->cluster_size;
    // The allocated size drops with the file's size.
    if (MSDOS_I(i)->mmu_private > offset) MSDOS_I(i)->mmu_private = offset;
    int nr_clusters = static_cast<int>((offset + (cluster_size - 1)) >> sbi->cluster_bits);
    ignore_result(fat_free(i, nr_clusters));
    fat_flush_inodes(i->i_sb, i, nullptr);
}

// The data, the entry's blocks a directory holds dirty, the inode's own
// entry, the FAT's changed blocks and the free count, then the rest of the
// volume's dirty blocks (a new file's long-name slots may lie in a block of its directory
// before its entry) and the drive's write cache: a file fsync returned for
// is there, by its name, after a power cut.
int fat_file_fsync(file* f, loff_t, loff_t, int) {
    inode* i = f->f_mapping->host;
    int err = filemap_write_and_wait(f->f_mapping);
    int err2 = sync_mapping_buffers(f->f_mapping);
    if (!err) err = err2;
    err2 = sync_inode_metadata(i, 1);
    if (!err) err = err2;
    err2 = sync_mapping_buffers(MSDOS_SB(i->i_sb)->fat_inode->i_mapping);
    if (!err) err = err2;
    err2 = sync_inode_metadata(MSDOS_SB(i->i_sb)->fsinfo_inode, 1);
    if (!err) err = err2;
    err2 = sync_blockdev_and_flush(i->i_sb->s_bdev);
    return err ? err : err2;
}

// A directory's size is its chain's length in clusters.
int fat_calc_dir_size(inode* i) {
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    i->i_size = 0;
    if (MSDOS_I(i)->i_start == 0) return 0;
    int fclus, dclus;
    int ret = fat_get_cluster(i, FAT_ENT_EOF, &fclus, &dclus);
    if (ret < 0) return ret;
    i->i_size = static_cast<loff_t>(fclus + 1) << sbi->cluster_bits;
    return 0;
}

namespace {

// The DOS attributes of a file, as far as its mode and the mount allow:
// the read-only bit becomes the mode's write bits, hidden, system and
// archive are kept.
int fat_ioctl_set_attributes(file* f, const u32* user_attr) {
    inode* i = file_inode(f);
    fat_fs_info* sbi = MSDOS_SB(i->i_sb);
    bool is_dir = S_ISDIR(i->i_mode);
    u32 attr;
    if (copy_from_user(&attr, user_attr, sizeof(attr))) return -EFAULT;
    int err = mnt_want_write_file(f);
    if (err) return err;
    mutex_lock(&i->i_mutex);
    // The volume and directory bits are the entry's own.
    attr &= 0xFF & ~(ATTR_VOLUME | ATTR_DIR);
    attr |= (MSDOS_I(i)->i_attrs & ATTR_VOLUME) | (is_dir ? ATTR_DIR : 0);
    u32 oldattr = fat_make_attrs(i);
    iattr ia = {};
    ia.ia_valid = ATTR_MODE | ATTR_CTIME;
    ia.ia_ctime = current_fs_time(i->i_sb);
    ia.ia_mode = is_dir ? fat_make_mode(sbi, static_cast<u8>(attr), 0777)
                        : fat_make_mode(sbi, static_cast<u8>(attr), 0666 | (i->i_mode & 0111));
    // The root has no entry: it holds the directory bit alone.
    if (i->i_ino == MSDOS_ROOT_INO && attr != ATTR_DIR) {
        err = -EINVAL;
    } else if (sbi->options.sys_immutable && ((attr | oldattr) & ATTR_SYS) && !capable(CAP_IMMUTABLE)) {
        err = -EPERM;
    } else {
        err = fat_setattr(f->f_path.dentry, &ia);
    }
    if (!err) {
        fsnotify_change(f->f_path.dentry, ia.ia_valid);
        if (sbi->options.sys_immutable) {
            if (attr & ATTR_SYS)
                i->i_flags |= S_IMMUTABLE;
            else
                i->i_flags &= ~S_IMMUTABLE;
        }
        fat_save_attrs(i, static_cast<u8>(attr));
        __mark_inode_dirty(i, I_DIRTY_SYNC);
    }
    mutex_unlock(&i->i_mutex);
    mnt_drop_write_file(f);
    return err;
}

}  // namespace

long fat_generic_ioctl(file* f, unsigned cmd, unsigned long arg) {
    inode* i = file_inode(f);
    u32* user_attr = reinterpret_cast<u32*>(arg);
    switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: return fat_ioctl_get_attributes(i, user_attr);
    case FAT_IOCTL_SET_ATTRIBUTES: return fat_ioctl_set_attributes(f, user_attr);
    case FAT_IOCTL_GET_VOLUME_ID: {
        u32 id = MSDOS_SB(i->i_sb)->vol_id;
        return copy_to_user(user_attr, &id, sizeof(id)) ? -EFAULT : 0;
    }
    default: return -ENOTTY;
    }
}

namespace {

// Grows the file to size, the new part zero-filled; a synchronous inode
// has the new part and its entry on the device before this returns.
int fat_cont_expand(inode* i, loff_t size) {
    address_space* mapping = i->i_mapping;
    loff_t start = i->i_size, count = size - i->i_size;
    int err = generic_cont_expand_simple(i, size);
    if (err) return err;
    i->i_ctime = i->i_mtime = current_fs_time(i->i_sb);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    if (!IS_SYNC(i)) return 0;
    err = filemap_fdatawrite_range(mapping, start, start + count);
    int err2 = sync_mapping_buffers(mapping);
    if (!err) err = err2;
    err2 = write_inode_now(i, 1);
    if (!err) err = err2;
    if (!err) err = filemap_fdatawait_range(mapping, start, start + count);
    return err;
}

// Whether the caller may set times explicitly by allow_utime.
bool fat_allow_set_time(const fat_fs_info* sbi, const inode* i) {
    u16 allow_utime = sbi->options.allow_utime;
    if (current_cred()->fsuid != i->i_uid) {
        if (in_group_p(i->i_gid)) allow_utime >>= 3;
        if (allow_utime & 2) return true;
    }
    return false;
}

// A mode the attributes can hold: read and execute bits as they stand,
// write bits all or none. -EPERM for anything else.
int fat_sanitize_mode(const fat_fs_info* sbi, inode* i, u16* mode_ptr) {
    u16 mask = S_ISREG(i->i_mode) || S_ISLNK(i->i_mode) ? sbi->options.fs_fmask : sbi->options.fs_dmask;
    u16 mode = *mode_ptr & 0777;
    u16 perm = *mode_ptr & ~mask & 0777;
    // Read and execute bits cannot change.
    if ((perm & 0555) != (i->i_mode & 0555)) return -EPERM;
    if (fat_mode_can_hold_ro(i)) {
        if ((perm & 0222) && ((perm & 0222) != (0222 & ~mask))) return -EPERM;
    } else {
        if ((perm & 0222) != (0222 & ~mask)) return -EPERM;
    }
    *mode_ptr &= S_IFMT | perm;
    (void)mode;
    return 0;
}

}  // namespace

int fat_setattr(dentry* d, iattr* attr) {
    fat_fs_info* sbi = MSDOS_SB(d->d_sb);
    inode* i = d->d_inode;
    u32 ia_valid = attr->ia_valid;
    constexpr u32 TIMES_SET_FLAGS = ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET;
    // allow_utime lets group or others set times.
    if ((attr->ia_valid & TIMES_SET_FLAGS) && fat_allow_set_time(sbi, i)) attr->ia_valid &= ~TIMES_SET_FLAGS;
    int error = inode_change_ok(i, attr);
    attr->ia_valid = ia_valid;
    if (error) return sbi->options.quiet ? 0 : error;
    if (attr->ia_valid & ATTR_SIZE) {
        inode_dio_wait(i);
        if (attr->ia_size > i->i_size) {
            error = fat_cont_expand(i, attr->ia_size);
            if (error || attr->ia_valid == ATTR_SIZE) return error;
            attr->ia_valid &= ~ATTR_SIZE;
        }
    }
    if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != sbi->options.fs_uid) ||
        ((attr->ia_valid & ATTR_GID) && attr->ia_gid != sbi->options.fs_gid) ||
        ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & ~(S_IFREG | S_IFDIR | 0777))))
        return sbi->options.quiet ? 0 : -EPERM;
    // A mode the attributes cannot hold is dropped without an error.
    if (attr->ia_valid & ATTR_MODE)
        if (fat_sanitize_mode(sbi, i, &attr->ia_mode) < 0) attr->ia_valid &= ~ATTR_MODE;
    if (attr->ia_valid & ATTR_SIZE) {
        error = block_truncate_page(i->i_mapping, attr->ia_size, fat_get_block);
        if (error) return error;
        down_write(&MSDOS_I(i)->truncate_lock);
        truncate_setsize(i, attr->ia_size);
        fat_truncate_blocks(i, attr->ia_size);
        up_write(&MSDOS_I(i)->truncate_lock);
    }
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY_SYNC);
    return 0;
}
EXPORT_SYMBOL(fat_setattr);

int fat_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    generic_fillattr(i, stat);
    stat->blksize = MSDOS_SB(i->i_sb)->cluster_size;
    if (MSDOS_SB(i->i_sb)->options.nfs == 2) {
        // Stable numbers for nostale handles: the entry's position.
        spin_guard g(&MSDOS_SB(i->i_sb)->inode_hash_lock);
        stat->ino = static_cast<u64>(MSDOS_I(i)->i_pos);
    }
    return 0;
}
EXPORT_SYMBOL(fat_getattr);

namespace {

int fat_file_release(inode* i, file* f) {
    if ((f->f_mode & FMODE_WRITE) && MSDOS_SB(i->i_sb)->options.flush) {
        ignore_result(fat_flush_inodes(i->i_sb, i, nullptr));
        // The flush option is for sticks pulled out without unmounting: give
        // the writes just started a moment before the writer goes on.
        ignore_result(congestion_wait(BLK_RW_ASYNC, HZ / 10));
    }
    return 0;
}

}  // namespace

const file_operations fat_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = fat_generic_ioctl,
    .mmap = generic_file_mmap,
    .release = fat_file_release,
    .fsync = fat_file_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations fat_file_inode_operations = {
    .setattr = fat_setattr,
    .getattr = fat_getattr,
};
