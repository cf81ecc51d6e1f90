// ext4 inodes: where a record lies in the inode tables, reading it with
// every check, block mapping for the page cache, and the inode's life.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/math64.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

bool ext4_valid_inum(super_block* sb, unsigned long ino) {
    return ino == EXT4_ROOT_INO || ino == 3 || ino == 4 || ino == EXT4_BOOT_LOADER_INO || ino == 7 || ino == 8 ||
           (ino >= static_cast<unsigned long>(EXT4_SB(sb)->s_first_ino) &&
            ino <= EXT4_SB(sb)->s_es->s_inodes_count);
}

u32 ext4_inode_csum(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    unsigned inode_size = static_cast<unsigned>(sbi->s_inode_size);
    u16 dummy = 0;
    const unsigned lo_off = __builtin_offsetof(ext4_disk_inode, i_checksum_lo);
    u32 csum = ext4_chksum(sbi, ei->i_csum_seed, raw, lo_off);
    csum = ext4_chksum(sbi, csum, &dummy, 2);
    unsigned offset = lo_off + 2;
    if (inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        csum = ext4_chksum(sbi, csum, reinterpret_cast<u8*>(raw) + offset, EXT4_GOOD_OLD_INODE_SIZE - offset);
        offset = EXT4_GOOD_OLD_INODE_SIZE;
        if (ei->i_extra_isize >= 4) {
            csum = ext4_chksum(sbi, csum, reinterpret_cast<u8*>(raw) + offset, 2);
            csum = ext4_chksum(sbi, csum, &dummy, 2);
            offset += 4;
        }
    }
    return ext4_chksum(sbi, csum, reinterpret_cast<u8*>(raw) + offset, inode_size - offset);
}

bool ext4_inode_csum_verify(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei) {
    if (EXT4_SB(i->i_sb)->s_es->s_creator_os != 0 || !ext4_has_metadata_csum(i->i_sb)) return true;
    u32 provided = raw->i_checksum_lo;
    u32 calculated = ext4_inode_csum(i, raw, ei);
    if (EXT4_SB(i->i_sb)->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) && ei->i_extra_isize >= 4)
        provided |= static_cast<u32>(raw->i_checksum_hi) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

u64 ext4_inode_blocks(ext4_disk_inode* raw, ext4_incore_inode* ei) {
    inode* i = &ei->vfs_inode;
    u64 blocks = raw->i_blocks_lo;
    if (!ext4_has_ro_compat(i->i_sb, RO_COMPAT_HUGE_FILES)) return blocks;
    blocks |= static_cast<u64>(raw->i_blocks_high) << 32;
    if (ei->i_flags & IFL_HUGE_FILE) return blocks << (i->i_blkbits - 9);
    return blocks;
}

// Seconds from the base word; nanoseconds (and two more seconds bits,
// ignored) from the extra word when the record has it.
void decode_time(timespec* ts, u32 base, const ext4_disk_inode* raw, const ext4_incore_inode* ei, unsigned off) {
    ts->tv_sec = static_cast<s32>(base);
    ts->tv_nsec = 0;
    if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize >= off + 4 &&
        EXT4_SB(ei->vfs_inode.i_sb)->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE)) {
        u32 extra;
        memcpy(&extra, reinterpret_cast<const u8*>(raw) + off, 4);
        ts->tv_nsec = static_cast<long>(extra >> 2);
        if (ts->tv_nsec >= 1000000000) ts->tv_nsec = 0;
    }
}

}  // namespace

int __ext4_get_inode_loc(inode* i, ext4_iloc* iloc, int) {
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    iloc->bh = nullptr;
    if (!ext4_valid_inum(sb, i->i_ino)) return -EIO;
    iloc->block_group = static_cast<u32>((i->i_ino - 1) / sbi->s_inodes_per_group);
    ext4_group_desc* gdp = ext4_get_group_desc(sb, iloc->block_group, nullptr);
    if (!gdp) return -EIO;
    u32 index = static_cast<u32>((i->i_ino - 1) % sbi->s_inodes_per_group);
    u64 block = ext4_inode_table(sb, gdp) + index / sbi->s_inodes_per_block;
    iloc->offset = (index % sbi->s_inodes_per_block) * static_cast<u32>(sbi->s_inode_size);
    buffer_head* bh = __getblk(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (buffer_flag(bh, BUF_WRITE_ERROR) && !buffer_uptodate(bh)) set_buffer_flag(bh, BUF_UPTODATE);
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
        } else {
            // Read ahead the neighbouring table blocks that hold used inodes.
            u32 ra = sbi->s_inode_readahead_blks;
            if (ra) {
                u64 table = ext4_inode_table(sb, gdp);
                u64 b = block & ~static_cast<u64>(ra - 1);
                if (b < table) b = table;
                u32 num = sbi->s_inodes_per_group;
                if (ext4_has_metadata_csum(sb) || ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG)) {
                    u32 unused = ext4_itable_unused_count(sb, gdp);
                    num = unused < num ? num - unused : 0;
                }
                u64 end = b + ra;
                u64 limit = table + num / sbi->s_inodes_per_block;
                if (end > limit) end = limit;
                for (; b <= end; b++)
                    if (b != block) __breadahead(sb->s_bdev, b, static_cast<unsigned>(sb->s_blocksize));
            }
            get_bh(bh);
            bh->b_done = end_buffer_read_sync;
            ignore_result(submit_bh((OP_META | OP_PRIO), bh));
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh)) {
                EXT4_ERROR_INODE_BLOCK(i, block, "unable to read itable block");
                brelse(bh);
                return -EIO;
            }
        }
    }
    iloc->bh = bh;
    return 0;
}

bool ext4_inode_is_fast_symlink(inode* i) {
    if (ext4_has_inline_data(i) || !S_ISLNK(i->i_mode)) return false;
    u64 ea_blocks = EXT4_I(i)->i_file_acl ? i->i_sb->s_blocksize >> 9 : 0;
    return i->i_blocks - ea_blocks == 0;
}

inode* ext4_iget(super_block* sb, unsigned long ino) {
    inode* i = iget_locked(sb, ino);
    if (!i) return ERR_PTR<inode>(-ENOMEM);
    if (!(i->i_state & I_NEW)) return i;
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_iloc iloc;
    long ret = __ext4_get_inode_loc(i, &iloc, 0);
    ext4_disk_inode* raw;
    u64 acl;
    if (ret < 0) goto bad_inode;
    raw = ext4_raw_inode(&iloc);

    if (sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE)) {
        ei->i_extra_isize = raw->i_extra_isize;
        if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize > static_cast<unsigned>(sbi->s_inode_size)) {
            EXT4_ERROR_INODE(i, "bad extra_isize (%u != %u)", EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize,
                             sbi->s_inode_size);
            ret = -EIO;
            goto bad_inode;
        }
    } else {
        ei->i_extra_isize = 0;
    }
    if (ext4_has_metadata_csum(sb)) {
        u32 inum = static_cast<u32>(ino);
        u32 gen = raw->i_generation;
        ei->i_csum_seed = ext4_chksum(sbi, sbi->s_csum_seed, &inum, 4);
        ei->i_csum_seed = ext4_chksum(sbi, ei->i_csum_seed, &gen, 4);
    }
    if (!ext4_inode_csum_verify(i, raw, ei)) {
        EXT4_ERROR_INODE(i, "checksum invalid");
        ret = -EIO;
        goto bad_inode;
    }

    i->i_mode = raw->i_mode;
    i->i_uid = raw->i_uid;
    i->i_gid = raw->i_gid;
    if (!test_opt(sb, MNT_NOUID32)) {
        i->i_uid |= static_cast<u32>(raw->i_uid_high) << 16;
        i->i_gid |= static_cast<u32>(raw->i_gid_high) << 16;
    }
    set_nlink(i, raw->i_links_count);
    ei->i_state_flags = 0;
    ei->i_inline_off = 0;
    ei->i_dir_start_lookup = 0;
    ei->i_dtime = raw->i_dtime;
    if (i->i_nlink == 0 && ino != EXT4_BOOT_LOADER_INO &&
        !(i->i_mode && (sbi->s_mount_state & STATE_ORPHAN))) {
        // A deleted inode: the name that led here is stale.
        ret = -ESTALE;
        goto bad_inode;
    }
    ei->i_flags = raw->i_flags;
    i->i_blocks = ext4_inode_blocks(raw, ei);
    acl = raw->i_file_acl_lo;
    if (ext4_has_incompat(sb, INCOMPAT_64BIT)) acl |= static_cast<u64>(raw->i_file_acl_high) << 32;
    ei->i_file_acl = acl;
    ei->i_disksize = raw->i_size_lo;
    if (S_ISREG(i->i_mode)) ei->i_disksize |= static_cast<loff_t>(raw->i_size_high) << 32;
    i_size_write(i, ei->i_disksize);
    i->i_generation = raw->i_generation;
    ei->i_block_group = iloc.block_group;
    ei->i_last_alloc_group = ~0u;
    memcpy(ei->i_data, raw->i_block, sizeof(ei->i_data));
    INIT_LIST_HEAD(&ei->i_orphan);

    if (sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE)) {
        if (ei->i_extra_isize == 0) {
            ei->i_extra_isize = sizeof(ext4_disk_inode) - EXT4_GOOD_OLD_INODE_SIZE;
        } else {
            u32 magic;
            memcpy(&magic, reinterpret_cast<u8*>(raw) + EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize, 4);
            if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize + 4 <= static_cast<unsigned>(sbi->s_inode_size) &&
                magic == 0xEA020000)
                ext4_set_inode_state(i, IST_XATTR);
        }
    }
    decode_time(&i->i_ctime, raw->i_ctime, raw, ei, __builtin_offsetof(ext4_disk_inode, i_ctime_extra));
    decode_time(&i->i_mtime, raw->i_mtime, raw, ei, __builtin_offsetof(ext4_disk_inode, i_mtime_extra));
    decode_time(&i->i_atime, raw->i_atime, raw, ei, __builtin_offsetof(ext4_disk_inode, i_atime_extra));
    if (EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize >= __builtin_offsetof(ext4_disk_inode, i_crtime) + 4 &&
        sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE))
        decode_time(&ei->i_crtime, raw->i_crtime, raw, ei, __builtin_offsetof(ext4_disk_inode, i_crtime_extra));
    else
        ei->i_crtime = {};
    if (!(sbi->s_mount_opt2 & MNT2_HURD_COMPAT)) {
        i->i_version = raw->i_version_lo;
        if (sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) && ei->i_extra_isize >= 28)
            i->i_version |= static_cast<u64>(raw->i_version_hi) << 32;
    }

    if (ei->i_file_acl && !ext4_data_block_valid(sbi, ei->i_file_acl, 1)) {
        EXT4_ERROR_INODE(i, "bad extended attribute block %llu", ei->i_file_acl);
        ret = -EIO;
        goto bad_inode;
    }
    if (ext4_test_inode_flag(i, IFL_INLINE_DATA)) {
        // Data kept inside the record needs the inline-data layer.
        EXT4_ERROR_INODE(i, "inline data is not supported yet");
        ret = -EOPNOTSUPP;
        goto bad_inode_quiet;
    }
    if (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || (S_ISLNK(i->i_mode) && !ext4_inode_is_fast_symlink(i))) {
        ret = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_check_inode(i) : ext4_ind_check_inode(i);
        if (ret) goto bad_inode;
    }

    if (S_ISREG(i->i_mode)) {
        i->i_op = &ext4_file_inode_operations;
        i->i_fop = &ext4_file_operations;
        ext4_set_aops(i);
    } else if (S_ISDIR(i->i_mode)) {
        i->i_op = &ext4_dir_inode_operations;
        i->i_fop = &ext4_dir_operations;
    } else if (S_ISLNK(i->i_mode)) {
        if (ext4_inode_is_fast_symlink(i)) {
            i->i_op = &ext4_fast_symlink_inode_operations;
            i->i_link = reinterpret_cast<char*>(ei->i_data);
            loff_t n = i->i_size < 59 ? i->i_size : 59;
            i->i_link[n] = 0;
        } else {
            i->i_op = &ext4_symlink_inode_operations;
            ext4_set_aops(i);
        }
    } else if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode) || S_ISFIFO(i->i_mode) || S_ISSOCK(i->i_mode)) {
        i->i_op = &ext4_special_inode_operations;
        u32 w0 = raw->i_block[0], w1 = raw->i_block[1];
        dev_t dev = w0 ? MKDEV((w0 >> 8) & 0xFF, w0 & 0xFF) : new_decode_dev(w1);
        init_special_inode(i, i->i_mode, dev);
    } else if (ino == EXT4_BOOT_LOADER_INO) {
        make_bad_inode(i);
    } else {
        EXT4_ERROR_INODE(i, "bogus i_mode (%o)", i->i_mode);
        ret = -EIO;
        goto bad_inode;
    }
    brelse(iloc.bh);
    i->i_flags &= ~(S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC);
    if (ei->i_flags & IFL_SYNC) i->i_flags |= S_SYNC;
    if (ei->i_flags & IFL_APPEND) i->i_flags |= S_APPEND;
    if (ei->i_flags & IFL_IMMUTABLE) i->i_flags |= S_IMMUTABLE;
    if (ei->i_flags & IFL_NOATIME) i->i_flags |= S_NOATIME;
    if (ei->i_flags & IFL_DIRSYNC) i->i_flags |= S_DIRSYNC;
    unlock_new_inode(i);
    return i;

bad_inode_quiet:
bad_inode:
    brelse(iloc.bh);
    iget_failed(i);
    return ERR_PTR<inode>(ret);
}

inode* ext4_iget_normal(super_block* sb, unsigned long ino) {
    if (ino < static_cast<unsigned long>(EXT4_SB(sb)->s_first_ino) && ino != EXT4_ROOT_INO) return ERR_PTR<inode>(-EIO);
    return ext4_iget(sb, ino);
}

// ---- block mapping ----

int ext4_map_blocks(void* handle, inode* i, struct ext4_map_blocks* map, int flags) {
    map->m_flags = 0;
    if (map->m_len > 0x7FFFFFFF) map->m_len = 0x7FFFFFFF;
    if (map->m_len == 0) return 0;
    ext4_incore_inode* ei = EXT4_I(i);
    down_read(&ei->i_data_sem);
    int ret = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_map_blocks(handle, i, map, flags)
                                                   : ext4_ind_map_blocks(handle, i, map, flags);
    up_read(&ei->i_data_sem);
    return ret;
}

int ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int create) {
    if (create) return -EROFS;
    if (iblock > 0xFFFFFFFEULL) return 0;
    struct ext4_map_blocks map;
    map.m_lblk = static_cast<u32>(iblock);
    map.m_len = bh->b_size >> i->i_blkbits;
    int ret = ext4_map_blocks(nullptr, i, &map, 0);
    if (ret > 0) {
        bh->b_dev = i->i_sb->s_bdev;
        bh->b_blocknr = map.m_pblk;
        bh->b_state = (bh->b_state & ~static_cast<unsigned long>(EXT4_MAP_NEW | EXT4_MAP_MAPPED |
                                                                  EXT4_MAP_UNWRITTEN | EXT4_MAP_BOUNDARY)) |
                      map.m_flags;
        bh->b_size = static_cast<u32>(i->i_sb->s_blocksize * map.m_len);
        ret = 0;
    }
    return ret;
}

buffer_head* ext4_getblk(void* handle, inode* i, u32 block, int map_flags) {
    struct ext4_map_blocks map;
    map.m_lblk = block;
    map.m_len = 1;
    int err = ext4_map_blocks(handle, i, &map, map_flags);
    if (err == 0) return nullptr;
    if (err < 0) return ERR_PTR<buffer_head>(err);
    if (map.m_flags & EXT4_MAP_UNWRITTEN) return nullptr;
    buffer_head* bh = __getblk(i->i_sb->s_bdev, map.m_pblk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) return ERR_PTR<buffer_head>(-ENOMEM);
    return bh;
}

buffer_head* ext4_bread(void* handle, inode* i, u32 block, int map_flags) {
    buffer_head* bh = ext4_getblk(handle, i, block, map_flags);
    if (IS_ERR_OR_NULL(bh)) return bh;
    if (buffer_uptodate(bh)) return bh;
    ll_rw_block((OP_META | OP_PRIO), 1, &bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh)) return bh;
    brelse(bh);
    return ERR_PTR<buffer_head>(-EIO);
}

// ---- address-space operations ----

namespace {

int ext4_readpage(file*, page* p) { return mpage_readpage(p, ext4_get_block); }

int ext4_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    return mpage_readpages(mapping, pages, nr_pages, ext4_get_block);
}

sector_t ext4_bmap(address_space* mapping, sector_t block) {
    return generic_block_bmap(mapping, block, ext4_get_block);
}

const address_space_ops ext4_aops = {
    .writepage = nullptr,
    .readpage = ext4_readpage,
    .writepages = nullptr,
    .set_page_dirty = nullptr,
    .readpages = ext4_readpages,
    .write_begin = nullptr,
    .write_end = nullptr,
    .bmap = ext4_bmap,
    .invalidatepage = block_invalidatepage,
    .releasepage = nullptr,
    .freepage = nullptr,
    .direct_IO = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
};

}  // namespace

void ext4_set_aops(inode* i) { i->i_mapping->a_ops = &ext4_aops; }

int ext4_getattr(vfsmount*, dentry* d, stat_info* st) {
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    return 0;
}

void ext4_evict_inode(inode* i) {
    truncate_inode_pages_final(&i->i_data);
    invalidate_inode_buffers(i);
    clear_inode(i);
}

int ext4_write_inode(inode*, void*) { return 0; }
