// UDF regular files: block mapping for the page cache (reading and
// writing), the page operations of block-mapped files and of files whose
// data is held in their entry (with the move out to a block when a write
// no longer fits), size changes, attributes, fsync and the ioctls.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/direct-io.h>
#include <ulvek/namei.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

#include "../libfs.h"
#include "udf.h"

int udf_get_block(inode* i, sector_t iblock, buffer_head* bh, int create) {
    if (!create) return udf_get_block_read(i, iblock, bh);
    udf_inode* ui = UDF_I(i);
    down_write(&ui->i_data_sem);
    int err;
    bool created;
    u32 pb = udf_getblk_create(i, iblock, &err, &created);
    up_write(&ui->i_data_sem);
    if (!pb) return err ? err : -EIO;
    if (created) {
        set_buffer_flag(bh, BUF_NEW);
        i->i_ctime = current_fs_time(i->i_sb);
        udf_dirty(i);
    }
    set_buffer_flag(bh, BUF_MAPPED);
    bh->b_dev = i->i_sb->s_bdev;
    // Written where reads of the block will look for it.
    bh->b_blocknr = udf_device_block(i->i_sb, pb);
    bh->b_size = static_cast<u32>(i->i_sb->s_blocksize);
    return 0;
}

namespace {

// ---- block-mapped files ----

int udf_writepage(page* p, wb_control* wbc) { return block_write_full_page(p, udf_get_block, wbc); }
int udf_writepages(address_space* mapping, wb_control* wbc) { return mpage_writepages(mapping, wbc, udf_get_block); }
int udf_readpage(file*, page* p) { return mpage_readpage(p, udf_get_block); }
int udf_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, udf_get_block);
}
sector_t udf_bmap(address_space* mapping, sector_t block) { return generic_block_bmap(mapping, block, udf_get_block); }

// A failed write leaves no page or block past the file's size.
void udf_write_failed(address_space* mapping, loff_t to) {
    inode* i = mapping->host;
    if (to <= i->i_size) return;
    truncate_pagecache(i, i->i_size);
    udf_inode* ui = UDF_I(i);
    down_write(&ui->i_data_sem);
    udf_clear_extent_cache(i);
    ignore_result(udf_extents_to_size(i, static_cast<u64>(i->i_size)));
    up_write(&ui->i_data_sem);
}

int udf_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**) {
    int err = block_write_begin(mapping, pos, len, flags, pagep, udf_get_block);
    if (err) udf_write_failed(mapping, pos + len);
    return err;
}

// ---- files held in their entry ----

void fill_from_entry(inode* i, page* p) {
    udf_inode* ui = UDF_I(i);
    u8* addr = static_cast<u8*>(page_address(p));
    down_read(&ui->i_data_sem);
    size_t n = p->index ? 0 : static_cast<size_t>(min<loff_t>(i_size_read(i), ui->ad_len));
    memcpy(addr, ui->ext_area + ui->ea_len, n);
    up_read(&ui->i_data_sem);
    memset(addr + n, 0, PAGE_SIZE - n);
    flush_dcache_page(p);
    SetPageFlag(p, PG_uptodate);
}

int udf_adinicb_readpage(file*, page* p) {
    fill_from_entry(static_cast<address_space*>(p->mapping)->host, p);
    unlock_page(p);
    return 0;
}

int udf_adinicb_writepage(page* p, wb_control*) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    udf_inode* ui = UDF_I(i);
    down_write(&ui->i_data_sem);
    if (ui->alloc_kind == AD_IN_ICB && !p->index) {
        size_t n = static_cast<size_t>(min<loff_t>(i_size_read(i), i->i_sb->s_blocksize - udf_data_start(ui)));
        memcpy(ui->ext_area + ui->ea_len, page_address(p), n);
        ui->ad_len = static_cast<u32>(n);
    }
    up_write(&ui->i_data_sem);
    udf_dirty(i);
    SetPageFlag(p, PG_uptodate);
    unlock_page(p);
    return 0;
}

int udf_adinicb_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                            void**) {
    if (WARN_ON_ONCE_AT(pos >= static_cast<loff_t>(PAGE_SIZE), "fs/udf/file", 91)) return -EIO;
    page* p = grab_cache_page_write_begin(mapping, 0, flags);
    if (!p) return -ENOMEM;
    *pagep = p;
    if (!PageFlag(p, PG_uptodate) && len != PAGE_SIZE) fill_from_entry(mapping->host, p);
    return 0;
}

// The entry follows every write at once, so that it never holds a size
// its data does not match.
int udf_adinicb_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                          void* fsdata) {
    inode* i = mapping->host;
    udf_inode* ui = UDF_I(i);
    int ret = simple_write_end(f, mapping, pos, len, copied, p, fsdata);
    down_write(&ui->i_data_sem);
    if (ui->alloc_kind == AD_IN_ICB) {
        u64 room = i->i_sb->s_blocksize - udf_data_start(ui);
        u64 n = min<u64>(static_cast<u64>(i_size_read(i)), room);
        page* pg = find_get_page(mapping, 0);
        if (pg) {
            memcpy(ui->ext_area + ui->ea_len, page_address(pg), n);
            page_cache_release(pg);
        }
        ui->ad_len = static_cast<u32>(n);
    }
    up_write(&ui->i_data_sem);
    udf_dirty(i);
    return ret;
}

ssize_t udf_adinicb_direct_IO(int, kiocb*, iov_iter*, loff_t) { return 0; }

// Holes inside the size end the direct part (the rest goes buffered);
// blocks past the size are allocated as they are written.
ssize_t udf_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset) {
    address_space* mapping = iocb->ki_filp->f_mapping;
    inode* i = mapping->host;
    loff_t end = offset + static_cast<loff_t>(iov_iter_count(iter));
    ssize_t ret = __blockdev_direct_IO(rw, iocb, i, i->i_sb->s_bdev, iter, offset, udf_get_block, nullptr, nullptr,
                                       DIOF_LOCKING | DIOF_SKIP_HOLES);
    if (ret < 0 && rw == WRITE) udf_write_failed(mapping, end);
    return ret;
}

}  // namespace

const address_space_ops udf_aops = {
    .writepage = udf_writepage,
    .readpage = udf_readpage,
    .writepages = udf_writepages,
    .readpages = udf_readpages,
    .write_begin = udf_write_begin,
    .write_end = generic_write_end,
    .bmap = udf_bmap,
    .direct_IO = udf_direct_IO,
};

const address_space_ops udf_adinicb_aops = {
    .writepage = udf_adinicb_writepage,
    .readpage = udf_adinicb_readpage,
    .write_begin = udf_adinicb_write_begin,
    .write_end = udf_adinicb_write_end,
    .direct_IO = udf_adinicb_direct_IO,
};

namespace {

// Moves an in-entry file's data out to the extents: the data goes into
// page 0, which is written at once through the block-mapped page
// operations, so its blocks are allocated and mapped before any further
// write (a later partial write would otherwise zero the parts of a new
// block it does not cover). On failure the data goes back into the entry.
// Caller holds i_mutex.
int expand_file(inode* i) {
    udf_inode* ui = UDF_I(i);
    int err = filemap_write_and_wait(i->i_mapping);
    if (err) return err;
    page* p = find_or_create_page(i->i_mapping, 0, GFP_NOFS);
    if (!p) return -ENOMEM;
    if (!PageFlag(p, PG_uptodate)) fill_from_entry(i, p);
    u8 kind = udf_flag(i->i_sb, uflag_short_ad) ? AD_SHORT : AD_LONG;
    down_write(&ui->i_data_sem);
    bool moved = ui->alloc_kind == AD_IN_ICB;
    if (moved) {
        memset(ui->ext_area + ui->ea_len, 0, ui->ad_len);
        ui->ad_len = 0;
        ui->extents_len = 0;
        ui->alloc_kind = kind;
        i->i_data.a_ops = &udf_aops;
    }
    up_write(&ui->i_data_sem);
    if (moved && i_size_read(i)) {
        set_page_dirty(p);
        err = write_one_page(p, 1);
    } else {
        unlock_page(p);
    }
    if (err) {
        lock_page(p);
        down_write(&ui->i_data_sem);
        udf_clear_extent_cache(i);
        ignore_result(udf_extents_to_size(i, 0));
        u32 n = static_cast<u32>(min<loff_t>(i_size_read(i), i->i_sb->s_blocksize - udf_data_start(ui)));
        memcpy(ui->ext_area + ui->ea_len, page_address(p), n);
        ui->ad_len = n;
        ui->alloc_kind = AD_IN_ICB;
        i->i_data.a_ops = &udf_adinicb_aops;
        up_write(&ui->i_data_sem);
        unlock_page(p);
    }
    page_cache_release(p);
    udf_dirty(i);
    return err;
}

ssize_t udf_file_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    udf_inode* ui = UDF_I(i);
    mutex_lock(&i->i_mutex);
    if (ui->alloc_kind == AD_IN_ICB) {
        loff_t end = ((f->f_flags & O_APPEND) ? i_size_read(i) : iocb->ki_pos) + iov_iter_count(from);
        if (static_cast<u64>(udf_data_start(ui)) + end > i->i_sb->s_blocksize) {
            int err = expand_file(i);
            if (err) {
                mutex_unlock(&i->i_mutex);
                return err;
            }
        }
    }
    ssize_t ret = __generic_file_write_iter(iocb, from);
    mutex_unlock(&i->i_mutex);
    if (ret > 0) {
        udf_dirty(i);
        if ((f->f_flags & O_DSYNC) || IS_SYNC(i)) {
            int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0) ret = err;
        }
    }
    return ret;
}

int udf_release_file(inode* i, file* f) {
    if (!(f->f_mode & FMODE_WRITE) || atomic_read(&i->i_writecount) > 1) return 0;
    udf_inode* ui = UDF_I(i);
    mutex_lock(&i->i_mutex);
    down_write(&ui->i_data_sem);
    // Only what a block-mapped file's size covers stays: the last extent
    // ends at the size, also when writes into its last block (already
    // mapped, so no new block) moved the size past where it ended.
    if (ui->alloc_kind != AD_IN_ICB && i->i_nlink && static_cast<u64>(i->i_size) != ui->extents_len)
        ignore_result(udf_extents_to_size(i, static_cast<u64>(i->i_size), true));
    up_write(&ui->i_data_sem);
    mutex_unlock(&i->i_mutex);
    return 0;
}

int udf_fsync(file* f, loff_t start, loff_t end, int) {
    inode* i = f->f_mapping->host;
    int err = filemap_write_and_wait_range(f->f_mapping, start, end);
    if (!err) err = sync_inode_metadata(i, 1);
    int err2 = sync_mapping_buffers(f->f_mapping);
    if (!err) err = err2;
    // The directory's own entry: its size, and a small directory's
    // identifiers, live there.
    if (!S_ISDIR(i->i_mode)) {
        dentry* parent = dget_parent(f->f_path.dentry);
        err2 = sync_inode_metadata(parent->d_inode, 1);
        dput(parent);
        if (!err) err = err2;
    }
    // The rest of the volume's blocks (the file's identifier in its
    // directory, the bitmaps, the integrity descriptor) and the drive's
    // write cache: a file fsync returned for is there after a power cut.
    err2 = udf_sync_fs(i->i_sb, 1);
    return err ? err : err2;
}

// ---- ioctls ----

constexpr unsigned UDF_GETEASIZE = 0x40046C40, UDF_GETEABLOCK = 0x40046C41, UDF_GETVOLIDENT = 0x40046C42,
                   UDF_RELOCATE_BLOCKS = 0xC0046C43;

long udf_ioctl(file* f, unsigned cmd, unsigned long arg) {
    inode* i = file_inode(f);
    if (inode_permission(i, PERM_READ)) return -EPERM;
    if (!arg) return -EINVAL;
    void* user = reinterpret_cast<void*>(arg);
    switch (cmd) {
    case UDF_GETVOLIDENT:
        return copy_to_user(user, UDF_SB(i->i_sb)->vol_id, 32) ? -EFAULT : 0;
    case UDF_RELOCATE_BLOCKS: {
        if (!capable(CAP_SYS_ADMIN)) return -EPERM;
        u32 old;
        if (copy_from_user(&old, user, 4)) return -EFAULT;
        u32 moved;
        // Nothing to move to (not a sparable partition, no table, no spare left).
        if (udf_relocate_blocks(i->i_sb, old, &moved)) return -EINVAL;
        return copy_to_user(user, &moved, 4) ? -EFAULT : 0;
    }
    case UDF_GETEASIZE: {
        u32 n = UDF_I(i)->ea_len;
        return copy_to_user(user, &n, 4) ? -EFAULT : 0;
    }
    case UDF_GETEABLOCK:
        return copy_to_user(user, UDF_I(i)->ext_area, UDF_I(i)->ea_len) ? -EFAULT : 0;
    default: return -EINVAL;
    }
}

int udf_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    int err = inode_change_ok(i, attr);
    if (err) return err;
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != i_size_read(i)) {
        err = udf_setsize(i, attr->ia_size);
        if (err) return err;
    }
    setattr_copy(i, attr);
    udf_dirty(i);
    return 0;
}

}  // namespace

int udf_setsize(inode* i, loff_t size) {
    if (!(S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode))) return -EINVAL;
    if (IS_APPEND(i) || IS_IMMUTABLE(i)) return -EPERM;
    udf_inode* ui = UDF_I(i);
    super_block* sb = i->i_sb;
    int err = 0;
    if (size > i->i_size) {
        if (ui->alloc_kind == AD_IN_ICB) {
            if (udf_data_start(ui) + static_cast<u64>(size) <= sb->s_blocksize) {
                down_write(&ui->i_data_sem);
                ui->ad_len = static_cast<u32>(size);
                truncate_setsize(i, size);
                up_write(&ui->i_data_sem);
                goto done;
            }
            err = expand_file(i);
            if (err) return err;
        }
        down_write(&ui->i_data_sem);
        udf_clear_extent_cache(i);
        err = udf_extents_to_size(i, static_cast<u64>(size));
        if (!err) truncate_setsize(i, size);
        up_write(&ui->i_data_sem);
        if (err) return err;
    } else if (ui->alloc_kind == AD_IN_ICB) {
        down_write(&ui->i_data_sem);
        udf_clear_extent_cache(i);
        unsigned area = static_cast<unsigned>(sb->s_blocksize) - udf_fixed(ui);
        memset(ui->ext_area + ui->ea_len + size, 0, area - ui->ea_len - static_cast<unsigned>(size));
        ui->ad_len = static_cast<u32>(size);
        truncate_setsize(i, size);
        up_write(&ui->i_data_sem);
    } else {
        // Only a regular file's last partial block has a page to zero.
        if (S_ISREG(i->i_mode) && (size & (sb->s_blocksize - 1))) {
            err = block_truncate_page(i->i_mapping, size, udf_get_block);
            if (err) return err;
        }
        down_write(&ui->i_data_sem);
        udf_clear_extent_cache(i);
        truncate_setsize(i, size);
        err = udf_extents_to_size(i, static_cast<u64>(size));
        up_write(&ui->i_data_sem);
        if (err) return err;
    }
done:
    i->i_mtime = i->i_ctime = current_fs_time(sb);
    if (IS_SYNC(i)) return udf_update_inode(i, true);
    udf_dirty(i);
    return 0;
}

const file_operations udf_file_operations = {
    .llseek = generic_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = generic_file_read_iter,
    .write_iter = udf_file_write_iter,
    .unlocked_ioctl = udf_ioctl,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
    .release = udf_release_file,
    .fsync = udf_fsync,
    .splice_read = generic_file_splice_read,
};

const inode_operations udf_file_inode_operations = {
    .setattr = udf_setattr,
};

long udf_dir_ioctl(file* f, unsigned cmd, unsigned long arg) { return udf_ioctl(f, cmd, arg); }

int udf_dir_fsync(file* f, loff_t start, loff_t end, int datasync) { return udf_fsync(f, start, end, datasync); }
