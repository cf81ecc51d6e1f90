// The extent-map request: the ioctl's checks, filling the user's extent
// slots, and the generic answer for files mapped block by block.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/fiemap.h>
#include <ulvek/fs.h>
#include <ulvek/sched.h>

int fiemap_check_flags(fiemap_info* info, u32 fs_flags) {
    u32 incompat = info->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat) {
        info->fi_flags = incompat;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 physical, u64 len, u32 flags) {
    if (!info->fi_extents_max) {
        // Only counting.
        info->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
    if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    fiemap_extent e = {};
    e.fe_logical = logical;
    e.fe_physical = physical;
    e.fe_length = len;
    e.fe_flags = flags;
    if (copy_to_user(info->fi_extents_start + info->fi_extents_mapped, &e, sizeof e)) return -EFAULT;
    info->fi_extents_mapped++;
    if (info->fi_extents_mapped == info->fi_extents_max) return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int __generic_block_fiemap(inode* i, fiemap_info* info, loff_t start, loff_t len, get_block_t get_block) {
    int ret = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
    if (ret) return ret;
    const unsigned bits = i->i_blkbits;
    loff_t isize = i_size_read(i);
    bool whole_file = false;
    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    if ((len >> bits) == 0) len = loff_t{1} << bits;
    u64 block = static_cast<u64>(start) >> bits;
    u64 last_block = static_cast<u64>(start + len - 1) >> bits;
    // The run found last, emitted when the next one (or a hole) shows it ended.
    u64 logical = 0, physical = 0, size = 0;
    u32 flags = 0;
    bool past_eof = false;
    for (;;) {
        buffer_head bh = {};
        bh.b_size = static_cast<u32>(len);
        ret = get_block(i, block, &bh, 0);
        if (ret) break;
        if (!buffer_mapped(&bh)) {
            block++;
            if (!past_eof && static_cast<loff_t>(block << bits) >= isize) past_eof = true;
            if (past_eof && size) {
                ret = fiemap_fill_next_extent(info, logical, physical, size, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);
            } else if (size) {
                ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
                size = 0;
            }
            if (block > last_block || past_eof || ret) break;
        } else {
            if (block > last_block && !whole_file) {
                ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(info, logical, physical, size, flags);
                if (ret) break;
            }
            logical = block << bits;
            physical = bh.b_blocknr << bits;
            size = bh.b_size;
            flags = FIEMAP_EXTENT_MERGED;
            block += size >> bits;
            if (!past_eof && static_cast<loff_t>(logical + size) >= isize) past_eof = true;
        }
        cond_resched();
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
    }
    // A full slot array is no error.
    return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(inode* i, fiemap_info* info, u64 start, u64 len, get_block_t get_block) {
    mutex_lock(&i->i_mutex);
    int ret = __generic_block_fiemap(i, info, start, len, get_block);
    mutex_unlock(&i->i_mutex);
    return ret;
}

long ioctl_fiemap(file* f, unsigned long arg) {
    inode* i = file_inode(f);
    auto* user = reinterpret_cast<fiemap*>(arg);
    if (!i->i_op->fiemap) return -EOPNOTSUPP;
    fiemap fm;
    if (copy_from_user(&fm, user, sizeof fm)) return -EFAULT;
    if (fm.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
    u64 len = fm.fm_length;
    u64 maxbytes = static_cast<u64>(i->i_sb->s_maxbytes);
    if (!len) return -EINVAL;
    if (fm.fm_start > maxbytes) return -EFBIG;
    // A range reaching past the largest file is cut there.
    if (len > maxbytes || maxbytes - len < fm.fm_start) len = maxbytes - fm.fm_start;
    fiemap_info info = {fm.fm_flags, 0, fm.fm_extent_count, user->fm_extents};
    if (info.fi_extents_max && !access_ok(info.fi_extents_start, info.fi_extents_max * sizeof(fiemap_extent)))
        return -EFAULT;
    if (info.fi_flags & FIEMAP_FLAG_SYNC) ignore_result(filemap_write_and_wait(i->i_mapping));
    long error = i->i_op->fiemap(i, &info, fm.fm_start, len);
    fm.fm_flags = info.fi_flags;
    fm.fm_mapped_extents = info.fi_extents_mapped;
    if (copy_to_user(user, &fm, sizeof fm)) error = -EFAULT;
    return error;
}
