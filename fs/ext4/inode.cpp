// ext4 inodes: where a record lies in the inode tables, reading it with
// every check, block mapping for the page cache, and the inode's life.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/math64.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/panic.h>
#include <ulvek/string.h>

#include "ext4.h"
#include "inline.h"
#include "xattr.h"

bool ext4_valid_inum(super_block* sb, unsigned long ino) {
    return ino == EXT4_ROOT_INO || ino == 3 || ino == 4 || ino == EXT4_BOOT_LOADER_INO || ino == 7 || ino == 8 ||
           (ino >= static_cast<unsigned long>(EXT4_SB(sb)->s_first_ino) &&
            ino <= EXT4_SB(sb)->s_es->s_inodes_count);
}

namespace {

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

namespace {

// Whether no inode of the table block but `index` is in use, as the
// group's inode bitmap in the cache says (none cached: not known).
bool only_inode_of_block(super_block* sb, ext4_group_desc* gdp, u32 index) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    buffer_head* bitmap = __find_get_block(sb->s_bdev, ext4_inode_bitmap(sb, gdp), static_cast<unsigned>(sb->s_blocksize));
    if (!bitmap) return false;
    bool alone = buffer_uptodate(bitmap);
    const u32 first = index & ~(sbi->s_inodes_per_block - 1);
    auto* map = reinterpret_cast<const unsigned long*>(bitmap->b_addr);
    for (u32 k = first; alone && k < first + sbi->s_inodes_per_block; k++)
        if (k != index && test_bit(k, map)) alone = false;
    brelse(bitmap);
    return alone;
}

}  // namespace

int __ext4_get_inode_loc(inode* i, ext4_iloc* iloc, int in_mem) {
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
        } else if (in_mem && only_inode_of_block(sb, gdp, index)) {
            // Everything the block holds is in memory: no read.
            memset(bh->b_addr, 0, bh->b_size);
            set_buffer_flag(bh, BUF_UPTODATE);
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
    // The attribute block is charged as the cluster it takes.
    u64 ea_blocks = EXT4_I(i)->i_file_acl ? (static_cast<u64>(EXT4_SB(i->i_sb)->s_cluster_ratio) << i->i_blkbits) >> 9 : 0;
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
    // The record may have been changed by a transaction not yet committed
    // (the inode was evicted meanwhile): a sync waits for the newest.
    if (jbd2_journal* j = sbi->s_journal) {
        read_lock(&j->state_rwlock);
        tid_t tid = j->j_running_transaction ? j->j_running_transaction->seq
                    : j->committing_tx       ? j->committing_tx->seq
                                             : j->done_tid;
        read_unlock(&j->state_rwlock);
        ei->i_sync_tid = ei->i_datasync_tid = tid;
    }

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
    ret = ext4_find_inline_data_nolock(i);
    if (ret) goto bad_inode;
    if (ext4_test_inode_flag(i, IFL_INLINE_DATA) &&
        (!ext4_has_incompat(sb, INCOMPAT_INLINE_DATA) || !ei->i_inline_off ||
         (!S_ISREG(i->i_mode) && !S_ISDIR(i->i_mode) && !S_ISLNK(i->i_mode)))) {
        EXT4_ERROR_INODE(i, "bad inline data");
        ret = -EIO;
        goto bad_inode;
    }
    if (!ext4_has_inline_data(i) &&
        (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || (S_ISLNK(i->i_mode) && !ext4_inode_is_fast_symlink(i)))) {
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
    ext4_set_inode_flags(i);
    unlock_new_inode(i);
    return i;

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

namespace {

// What a walk of the map found, for the next lookup (i_data_sem held, so
// that nothing changes the map meanwhile). Only the extent walk cuts a
// hole's length to the hole.
void es_record(inode* i, const struct ext4_map_blocks* map, int ret) {
    // A mapper says the same length twice; the one it stored is cached.
    if (ret > 0 && static_cast<u32>(ret) != map->m_len) {
        ext4_warning(i->i_sb, "ES len assertion failed for inode %lu: retval %d != map->m_len %d", i->i_ino, ret,
                     static_cast<int>(map->m_len));
        WARN_ON(1);
        ret = static_cast<int>(map->m_len);
    }
    // A lookup answers an unwritten run with 0 and its length in the map:
    // it is a run all the same, not a hole.
    if (ret > 0 || (ret == 0 && (map->m_flags & EXT4_MAP_UNWRITTEN))) {
        unsigned st = map->m_flags & EXT4_MAP_UNWRITTEN ? EXTENT_STATUS_UNWRITTEN : EXTENT_STATUS_WRITTEN;
        u32 len = ret > 0 ? static_cast<u32>(ret) : map->m_len;
        ignore_result(ext4_es_insert_extent(i, map->m_lblk, len, map->m_pblk, st));
    } else if (ret == 0 && ext4_test_inode_flag(i, IFL_EXTENTS)) {
        ext4_es_cache_extent(i, map->m_lblk, map->m_len, 0, EXTENT_STATUS_HOLE);
    }
}

}  // namespace

int ext4_meta_trans_blocks(inode* i, int blocks, int runs) {
    const ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    int idx = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_index_trans_blocks(i, runs)
                                                   : ext4_ind_trans_blocks(i, blocks);
    // Each run and each index block may lie in a group of its own.
    int g = idx + runs;
    int groups = g < static_cast<int>(sbi->s_groups_count) ? g : static_cast<int>(sbi->s_groups_count);
    int descriptors = static_cast<int>(sbi->s_gdb_count) < groups ? static_cast<int>(sbi->s_gdb_count) : g;
    // The super block, the inode and its attribute block.
    return idx + groups + descriptors + 6;
}

int ext4_chunk_trans_blocks(inode* i, int blocks) { return ext4_meta_trans_blocks(i, blocks, 1); }

int ext4_writepage_trans_blocks(inode* i) {
    const int per_page = EXT4_SB(i->i_sb)->s_journal ? jbd2_journal_blocks_per_page(i) : 0;
    int credits = ext4_meta_trans_blocks(i, per_page, per_page);
    // Journalled data logs the page's blocks themselves too.
    if (ext4_should_journal_data(i)) credits += per_page;
    return credits;
}

namespace {

// A written run must lie in the volume's data blocks: one pointing into
// metadata or past the end is a corrupt map, never to be read or written.
int check_block_validity(inode* i, const struct ext4_map_blocks* map) {
    if (ext4_data_block_valid(EXT4_SB(i->i_sb), map->m_pblk, map->m_len)) return 0;
    ext4_error_inode(i, "check_block_validity", __LINE__, map->m_pblk, "lblock %lu mapped to illegal pblock (length %d)",
                     static_cast<unsigned long>(map->m_lblk), static_cast<int>(map->m_len));
    return -EIO;
}

}  // namespace

int ext4_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags) {
    map->m_flags = 0;
    if (map->m_len > 0x7FFFFFFF) map->m_len = 0x7FFFFFFF;
    // The last logical block number is no block of any file.
    if (map->m_lblk == 0xFFFFFFFF) return -EIO;
    if (map->m_len == 0) return 0;
    // Inline content has no blocks: its block-map area holds data.
    if (ext4_has_inline_data(i)) return flags & GET_BLOCKS_CREATE ? -EIO : 0;
    ext4_incore_inode* ei = EXT4_I(i);
    bool create = flags & GET_BLOCKS_CREATE;
    // Turning written runs unwritten needs the map itself.
    bool convert = create && (flags & GET_BLOCKS_CONVERT_UNWRITTEN);
    ext4_extent_status es;
    if (!convert && ext4_es_lookup_extent(i, map->m_lblk, &es)) {
        // Known already: written and unwritten runs answer a lookup (and a
        // written one a create); a hole answers a lookup.
        u32 left = es.es_len - (map->m_lblk - es.es_lblk);
        unsigned st = ext4_es_status(&es);
        if (st & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN) && (!create || st & EXTENT_STATUS_WRITTEN)) {
            map->m_pblk = ext4_es_pblock(&es) + (map->m_lblk - es.es_lblk);
            if (map->m_len > left) map->m_len = left;
            map->m_flags = st & EXTENT_STATUS_WRITTEN ? EXT4_MAP_MAPPED : EXT4_MAP_UNWRITTEN;
            if (map->m_flags & EXT4_MAP_MAPPED) {
                if (int err = check_block_validity(i, map)) return err;
            }
            return static_cast<int>(map->m_len);
        }
        // Nothing on the disk yet: a lookup needs no walk of the map.
        if (st & (EXTENT_STATUS_HOLE | EXTENT_STATUS_DELAYED) && !create) {
            if (map->m_len > left) map->m_len = left;
            return 0;
        }
    }
    struct ext4_map_blocks orig = *map;
    // Only a lookup may run under the caller's hold of the semaphore.
    bool lock = !(flags & GET_BLOCKS_NO_LOCK) || create;
    if (lock) down_read(&ei->i_data_sem);
    int ret = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_map_blocks(handle, i, map, 0)
                                                   : ext4_ind_map_blocks(handle, i, map, 0);
    es_record(i, map, ret);
    if (lock) up_read(&ei->i_data_sem);
    if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        if (int err = check_block_validity(i, map)) return err;
    }
    if (ret < 0 || !create || (ret > 0 && !convert)) return ret;
    // A hole (or unwritten run) to fill, or a written run to turn
    // unwritten: look again under the write lock, another writer may have
    // filled it meanwhile.
    *map = orig;
    map->m_flags = 0;
    down_write(&ei->i_data_sem);
    ret = ext4_test_inode_flag(i, IFL_EXTENTS) ? ext4_ext_map_blocks(handle, i, map, flags)
                                               : ext4_ind_map_blocks(handle, i, map, flags);
    es_record(i, map, ret);
    // A conversion of the map in progress built its copy without this block.
    if (ret > 0 && (map->m_flags & EXT4_MAP_NEW)) ext4_clear_inode_state(i, IST_EXT_MIGRATE);
    // The map changed in this transaction; a data-only sync waits for it
    // too unless the run reads as zeroes either way.
    if (ret > 0 && ext4_handle_valid(handle) && handle->tx) {
        ei->i_sync_tid = handle->tx->seq;
        if (!(map->m_flags & EXT4_MAP_UNWRITTEN) || convert) ei->i_datasync_tid = handle->tx->seq;
    }
    up_write(&ei->i_data_sem);
    if (ret > 0 && (map->m_flags & EXT4_MAP_NEW)) {
        // Any cached copy of a block's former use must not be written over it.
        for (unsigned k = 0; k < map->m_len; k++) unmap_underlying_metadata(i->i_sb->s_bdev, map->m_pblk + k);
        // The block count changed.
        int err = ext4_mark_inode_dirty(handle, i);
        if (!err) err = ext4_jbd2_file_inode(handle, i);
        if (err) return err;
    }
    if (ret > 0 && (map->m_flags & EXT4_MAP_MAPPED)) {
        if (int err = check_block_validity(i, map)) return err;
    }
    return ret;
}

namespace {

// A direct write's handle is sized for this many blocks at most.
constexpr u32 DIO_MAX_BLOCKS = 4096;

// The common body of the get-block callbacks: maps what bh's size asks
// for from iblock, and gives the buffer the mapping and its result flags.
int _ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int flags) {
    bool create = flags & GET_BLOCKS_CREATE;
    if (iblock > 0xFFFFFFFEULL) return create ? -EFBIG : 0;
    struct ext4_map_blocks map;
    map.m_lblk = static_cast<u32>(iblock);
    map.m_len = bh->b_size >> i->i_blkbits;
    handle_t* handle = nullptr;
    if (create) {
        // Without a handle of the caller's this is a direct write: its
        // handle must hold what allocating the whole run may change.
        int credits = 8;
        if (!current->journal_info) {
            if (map.m_len > DIO_MAX_BLOCKS) map.m_len = DIO_MAX_BLOCKS;
            credits = ext4_chunk_trans_blocks(i, static_cast<int>(map.m_len));
        }
        handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, credits);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    }
    int ret = ext4_map_blocks(handle, i, &map, flags);
    if (handle) {
        int err = ext4_journal_stop(handle);
        if (!ret) ret = err;
    }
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

}  // namespace

int ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int create) {
    return _ext4_get_block(i, iblock, bh, create ? GET_BLOCKS_CREATE : 0);
}

int ext4_get_block_write(inode* i, sector_t iblock, buffer_head* bh, int) {
    if (ext4_has_inline_data(i)) return -ERANGE;
    int ret = _ext4_get_block(i, iblock, bh, GET_BLOCKS_CREATE_UNWRIT_EXT | GET_BLOCKS_PRE_IO);
    if (ret || !buffer_flag(bh, BUF_UNWRITTEN)) return ret;
    // Unwritten blocks (new, or preallocated) take the data as they are:
    // the request writes them, zeroing the rest of a block it covers
    // partly (they read as zeros so far), and converts them afterwards.
    set_buffer_flag(bh, BUF_MAPPED);
    set_buffer_flag(bh, BUF_NEW);
    // An asynchronous request converts at its completion, which must then
    // run in process context; a synchronous one converts before it returns.
    if (auto* io = static_cast<ext4_io_end*>(i->i_private)) {
        ext4_set_io_unwritten(io);
        set_buffer_flag(bh, BUF_DEFER_COMPLETION);
    } else {
        ext4_set_inode_state(i, IST_DIO_UNWRITTEN);
    }
    return 0;
}

int ext4_get_block_write_nolock(inode* i, sector_t iblock, buffer_head* bh, int) {
    if (ext4_has_inline_data(i)) return -ERANGE;
    return _ext4_get_block(i, iblock, bh, GET_BLOCKS_NO_LOCK);
}

buffer_head* ext4_getblk(handle_t* handle, inode* i, u32 block, int map_flags) {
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

buffer_head* ext4_bread(handle_t* handle, inode* i, u32 block, int map_flags) {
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

int ext4_readpage(file*, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (ext4_has_inline_data(i)) {
        int ret = ext4_readpage_inline(i, p);
        if (ret != -EAGAIN) return ret;
    }
    return mpage_readpage(p, ext4_get_block);
}

int ext4_readpages(file*, address_space* mapping, list_link* pages, unsigned nr_pages) {
    // Inline content is read page by page.
    if (ext4_has_inline_data(mapping->host)) return 0;
    return mpage_readpages(mapping, pages, nr_pages, ext4_get_block);
}

sector_t ext4_bmap(address_space* mapping, sector_t block) {
    if (ext4_has_inline_data(mapping->host)) return 0;
    // Blocks of journalled data may still lie only in the log: a caller
    // reading the disk at the answer must find them home.
    if (ext4_jdata_release(mapping->host)) return 0;
    // Delayed blocks have no place on the disk until they are written.
    if (EXT4_I(mapping->host)->i_reserved_data_blocks && filemap_write_and_wait(mapping)) return 0;
    return generic_block_bmap(mapping, block, ext4_get_block);
}

// Extent-mapped files go through the page-I/O layer, which converts
// unwritten runs after their data is written.
static int ext4_writepage(page* p, wb_control* wbc) {
    if (ext4_test_inode_flag(static_cast<address_space*>(p->mapping)->host, IFL_EXTENTS))
        return ext4_writepage_io(p, wbc);
    return block_write_full_page(p, ext4_get_block, wbc);
}

static int ext4_writepages(address_space* mapping, wb_control* wbc) {
    // A stopped volume takes no more data.
    if (EXT4_SB(mapping->host->i_sb)->s_mount_flags & MF_FS_ABORTED) return -EROFS;
    if (ext4_test_inode_flag(mapping->host, IFL_EXTENTS)) return ext4_writepages_io(mapping, wbc);
    return mpage_writepages(mapping, wbc, ext4_get_block);
}

// Write-begin's (and a store fault's) mapping for ordered and write-back
// data: a block of an unwritten run stays unwritten until writeback's I/O
// end converts it, and with unlocked direct reads a hole gets an unwritten
// block too.
int ext4_get_block_buffered(inode* i, sector_t iblock, buffer_head* bh, int create) {
    if (!ext4_test_inode_flag(i, IFL_EXTENTS) || iblock > 0xFFFFFFFEULL)
        return ext4_get_block(i, iblock, bh, create);
    struct ext4_map_blocks map;
    map.m_lblk = static_cast<u32>(iblock);
    map.m_len = 1;
    int ret = ext4_map_blocks(nullptr, i, &map, 0);
    if (ret < 0) return ret;
    if (!(map.m_flags & EXT4_MAP_UNWRITTEN)) {
        if (ret > 0 || !ext4_should_dioread_nolock(i)) return ext4_get_block(i, iblock, bh, create);
        handle_t* handle = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, 8);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        map.m_lblk = static_cast<u32>(iblock);
        map.m_len = 1;
        ret = ext4_map_blocks(handle, i, &map, GET_BLOCKS_CREATE_UNWRIT_EXT);
        int err = ext4_journal_stop(handle);
        if (ret < 0) return ret;
        if (err) return err;
        if (!(map.m_flags & EXT4_MAP_UNWRITTEN)) return ext4_get_block(i, iblock, bh, create);
    }
    ext4_map_unwritten_buffer(i, bh, map.m_pblk);
    return 0;
}

// Blocks a failed write allocated past the end of the file go again.
void ext4_truncate_failed_write(inode* i) {
    truncate_inode_pages(i->i_mapping, i->i_size);
    ignore_result(ext4_truncate(i));
}

// Marks an inline write for write-end.
static char inline_write_mark;

// A write that content kept in the inode takes: 1 when it did (the page
// prepared and marked for write-end), 0 when the write goes to blocks.
static int write_begin_inline(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                              void** fsdata) {
    inode* i = mapping->host;
    *fsdata = nullptr;
    if (!ext4_has_inline_data(i) && !ext4_test_inode_state(i, IST_MAY_INLINE)) return 0;
    int ret = ext4_try_to_write_inline_data(mapping, i, pos, len, flags, pagep);
    if (ret == 1) *fsdata = &inline_write_mark;
    return ret < 0 ? ret : ret == 1;
}

// ---- journalled data ----

namespace {

// A page dirtied through a mapping of a journalled-data file: its buffers
// still have to pass through the journal.
constexpr unsigned PG_checked = PG_owner_priv_1;

using buffer_fn = int (*)(handle_t*, buffer_head*);

// Calls fn for each buffer of the page overlapping [from, to); partial
// (when given) learns whether a buffer outside the range is not up to date.
int ext4_walk_page_buffers(handle_t* handle, page* p, unsigned from, unsigned to, bool* partial, buffer_fn fn) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned start = 0;
    int ret = 0;
    do {
        unsigned end = start + bh->b_size;
        buffer_head* next = bh->b_page_next;
        if (end <= from || start >= to) {
            if (partial && !buffer_uptodate(bh)) *partial = true;
        } else if (!ret) {
            ret = fn(handle, bh);
        }
        start = end;
        bh = next;
    } while (bh != head);
    return ret;
}

bool journal_skips(const buffer_head* bh) { return !buffer_mapped(bh) || buffer_jbit(bh, BUF_FREED_IN_TX); }

int do_journal_get_write_access(handle_t* handle, buffer_head* bh) {
    if (journal_skips(bh)) return 0;
    // A dirty buffer would be written home behind the journal's back.
    bool dirty = test_clear_buffer_flag(bh, BUF_DIRTY);
    int ret = ext4_journal_get_write_access(handle, bh);
    if (!ret && dirty) ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
    return ret;
}

int write_end_fn(handle_t* handle, buffer_head* bh) {
    if (journal_skips(bh)) return 0;
    set_buffer_flag(bh, BUF_UPTODATE);
    int ret = ext4_handle_dirty_metadata(handle, nullptr, bh);
    clear_buffer_flag(bh, BUF_META);
    clear_buffer_flag(bh, BUF_PRIO);
    return ret;
}

// The data of the handle's transaction is the inode's: fsync commits it.
void note_jdata(handle_t* handle, inode* i) {
    ext4_set_inode_state(i, IST_JDATA);
    if (ext4_handle_valid(handle) && handle->tx) EXT4_I(i)->i_sync_tid = EXT4_I(i)->i_datasync_tid = handle->tx->seq;
}

// Prepares a page for a buffered write (all data modes). The handle opened
// here stays open until write end. The page is taken before the handle
// starts and locked only after: a commit writing this file's data back
// locks its pages, so a page lock held while waiting for the journal
// would stop both.
int write_begin(address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
                bool journalled) {
    inode* i = mapping->host;
    if (int ret = write_begin_inline(mapping, pos, len, flags, pagep, fsdata)) return ret < 0 ? ret : 0;
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_CACHE_SHIFT);
    unsigned from = pos & (PAGE_CACHE_SIZE - 1), to = from + len;
    int retries = 0;
    page* p = nullptr;
    for (;;) {
        if (!p) {
            p = grab_cache_page_write_begin(mapping, index, flags);
            if (!p) return -ENOMEM;
            unlock_page(p);
        }
        handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, ext4_writepage_trans_blocks(i) + 1);
        if (IS_ERR(handle)) {
            put_page(p);
            return static_cast<int>(PTR_ERR(handle));
        }
        lock_page(p);
        if (p->mapping != mapping) {
            // Truncated meanwhile.
            unlock_page(p);
            put_page(p);
            p = nullptr;
            ignore_result(ext4_journal_stop(handle));
            continue;
        }
        wait_for_stable_page(p);
        int ret = __block_write_begin(p, pos, len, journalled ? ext4_get_block : ext4_get_block_buffered);
        if (!ret && journalled) ret = ext4_walk_page_buffers(handle, p, from, to, nullptr, do_journal_get_write_access);
        if (!ret) {
            *pagep = p;
            return 0;
        }
        unlock_page(p);
        bool past_end = pos + len > i->i_size;
        if (past_end) ignore_result(ext4_orphan_add(handle, i));
        ignore_result(ext4_journal_stop(handle));
        if (past_end) {
            // The failed write may have mapped blocks beyond the end.
            ext4_truncate_failed_write(i);
            if (i->i_nlink) ignore_result(ext4_orphan_del(nullptr, i));
        }
        if (ret != -ENOSPC || !ext4_should_retry_alloc(i->i_sb, &retries)) {
            put_page(p);
            return ret;
        }
    }
}

}  // namespace

int ext4_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata) {
    return write_begin(mapping, pos, len, flags, pagep, fsdata, false);
}

namespace {

int ext4_journalled_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                                page** pagep, void** fsdata) {
    return write_begin(mapping, pos, len, flags, pagep, fsdata, true);
}

// Raises the size and the on-disk size to a write's new end (the page
// still locked); true when either changed.
bool extend_sizes(inode* i, loff_t new_end) {
    bool changed = false;
    if (new_end > i->i_size) {
        i_size_write(i, new_end);
        changed = true;
    }
    if (new_end > EXT4_I(i)->i_disksize) {
        // A file's writers are serialised by its mutex: without it two
        // could raise the on-disk size out of order.
        if (S_ISREG(i->i_mode)) WARN_ON_ONCE(!mutex_is_locked(&i->i_mutex));
        down_write(&EXT4_I(i)->i_data_sem);
        if (new_end > EXT4_I(i)->i_disksize) EXT4_I(i)->i_disksize = new_end;
        up_write(&EXT4_I(i)->i_data_sem);
        changed = true;
    }
    return changed;
}

// The end of every write end: blocks prepared past what was copied go
// again (the inode on the orphan list meanwhile), and the handle of write
// begin stops. Returns the first error, else the count copied.
int finish_write(handle_t* handle, inode* i, loff_t pos, unsigned len, unsigned copied, int ret) {
    bool short_past_end = pos + len > i->i_size;
    if (short_past_end) ignore_result(ext4_orphan_add(handle, i));
    int err = ext4_journal_stop(handle);
    if (!ret) ret = err;
    if (short_past_end) {
        ext4_truncate_failed_write(i);
        if (i->i_nlink) ignore_result(ext4_orphan_del(nullptr, i));
    }
    return ret ? ret : static_cast<int>(copied);
}

}  // namespace

// Write end of the ordered and write-back modes.
int ext4_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata) {
    inode* i = mapping->host;
    if (fsdata == &inline_write_mark) return ext4_write_inline_data_end(i, pos, len, copied, p);
    handle_t* handle = static_cast<handle_t*>(current->journal_info);
    // The commit of this handle's transaction writes the file's data first.
    int ret = ext4_jbd2_file_inode(handle, i);
    if (ret) {
        unlock_page(p);
        put_page(p);
        return finish_write(handle, i, pos, len, copied, ret);
    }
    loff_t old_size = i->i_size;
    copied = static_cast<unsigned>(block_write_end(f, mapping, pos, len, copied, p, fsdata));
    bool size_changed = extend_sizes(i, pos + copied);
    unlock_page(p);
    put_page(p);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    if (size_changed) ret = ext4_mark_inode_dirty(handle, i);
    return finish_write(handle, i, pos, len, copied, ret);
}

namespace {

// The new buffers of [from, to) a short copy did not fill: zeroed (unless
// the page holds their data already) and put in the journal, never left
// dirty at home. They hold blocks the transaction gives the file: a crash
// must find zeros in them, not what the disk held before.
int journalled_zero_new_buffers(handle_t* handle, page* p, unsigned from, unsigned to) {
    buffer_head* head = page_buffers(p);
    buffer_head* bh = head;
    unsigned start = 0;
    int ret = 0;
    do {
        unsigned end = start + bh->b_size;
        if (buffer_new(bh) && end > from && start < to) {
            if (!PageFlag(p, PG_uptodate)) {
                unsigned a = max(from, start), b = min(to, end);
                memzero_page(p, a, b - a);
                int err = write_end_fn(handle, bh);
                if (!ret) ret = err;
            }
            clear_buffer_flag(bh, BUF_NEW);
        }
        start = end;
        bh = bh->b_page_next;
    } while (bh != head);
    return ret;
}

int ext4_journalled_write_end(file*, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                              void* fsdata) {
    inode* i = mapping->host;
    if (fsdata == &inline_write_mark) return ext4_write_inline_data_end(i, pos, len, copied, p);
    handle_t* handle = static_cast<handle_t*>(current->journal_info);
    BUG_ON(!ext4_handle_valid(handle));
    unsigned from = pos & (PAGE_CACHE_SIZE - 1), to = from + len;
    int ret = 0;
    if (copied < len && !PageFlag(p, PG_uptodate)) {
        copied = 0;
        ret = journalled_zero_new_buffers(handle, p, from, to);
    } else {
        if (copied < len) ret = journalled_zero_new_buffers(handle, p, from + copied, to);
        bool partial = false;
        int err = ext4_walk_page_buffers(handle, p, from, from + copied, &partial, write_end_fn);
        if (!ret) ret = err;
        if (!partial) SetPageFlag(p, PG_uptodate);
    }
    flush_dcache_page(p);
    loff_t old_size = i->i_size;
    bool size_changed = extend_sizes(i, pos + copied);
    note_jdata(handle, i);
    unlock_page(p);
    put_page(p);
    if (old_size < pos) pagecache_isize_extended(i, old_size, pos);
    if (size_changed) {
        int err = ext4_mark_inode_dirty(handle, i);
        if (!ret) ret = err;
    }
    return finish_write(handle, i, pos, len, copied, ret);
}

// A page written through a mapping goes through the journal; anything
// else (blocks the log holds, going home) is written as other modes write
// theirs. Not through the buffer layer's page writer: it invalidates a page
// wholly past the end, which a truncation may leave to this writer while
// the journal still holds its buffers.
int ext4_journalled_writepage(page* p, wb_control* wbc) {
    if (!test_and_clear_bit(PG_checked, &p->flags)) return ext4_writepage_io(p, wbc);
    auto* mapping = static_cast<address_space*>(p->mapping);
    inode* i = mapping->host;
    if (ext4_has_inline_data(i)) {
        // A mapping moves the content to a block before it dirties a page
        // (ext4_page_mkwrite); nothing else dirties one here.
        unlock_page(p);
        return 0;
    }
    get_page(p);
    unlock_page(p);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_WRITE_PAGE, ext4_writepage_trans_blocks(i));
    if (IS_ERR(handle)) {
        // Keep the page's content for a later try.
        lock_page(p);
        SetPageFlag(p, PG_checked);
        redirty_page_for_writepage(wbc, p);
        unlock_page(p);
        put_page(p);
        return static_cast<int>(PTR_ERR(handle));
    }
    lock_page(p);
    int ret = 0;
    loff_t size = i_size_read(i);
    loff_t start = static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT;
    if (p->mapping == mapping && start < size) {
        unsigned len = size - start < static_cast<loff_t>(PAGE_CACHE_SIZE) ? static_cast<unsigned>(size - start)
                                                                            : PAGE_CACHE_SIZE;
        // Holes the mapping wrote into get their blocks here.
        ret = __block_write_begin(p, 0, len, ext4_get_block);
        if (!ret) ret = ext4_walk_page_buffers(handle, p, 0, len, nullptr, do_journal_get_write_access);
        if (!ret) ret = ext4_walk_page_buffers(handle, p, 0, len, nullptr, write_end_fn);
        if (!ret) note_jdata(handle, i);
    }
    unlock_page(p);
    put_page(p);
    int err = ext4_journal_stop(handle);
    return ret ? ret : err;
}

int ext4_journalled_set_page_dirty(page* p) {
    SetPageFlag(p, PG_checked);
    return __set_page_dirty_nobuffers(p);
}

}  // namespace

// A page dirtied through a mapping of a journalled-data file still has to
// pass through the journal: its (clean) buffers must stay, or the page
// would read as clean and its data be dropped. Buffers the journal still
// holds keep their references and are not freed either.
int ext4_releasepage(page* p, gfp_t gfp) {
    if (PageFlag(p, PG_checked)) return 0;
    inode* i = static_cast<address_space*>(p->mapping)->host;
    if (jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal) return jbd2_journal_try_to_free_buffers(j, p, gfp);
    return try_to_free_buffers(p);
}

// Files of the ordered and write-back tables keep no data in the journal: a journalled buffer
// here would be dropped behind the journal's back.
void ext4_invalidatepage(page* p, unsigned offset, unsigned length) {
    WARN_ON(page_has_buffers(p) && buffer_jbd(page_buffers(p)));
    block_invalidatepage(p, offset, length);
}

namespace {

int ext4_journalled_writepages(address_space* mapping, wb_control* wbc) { return generic_writepages(mapping, wbc); }

void ext4_journalled_invalidatepage(page* p, unsigned offset, unsigned length) {
    if (offset == 0 && length == PAGE_CACHE_SIZE) ClearPageFlag(p, PG_checked);
    inode* i = static_cast<address_space*>(p->mapping)->host;
    // Buffers the journal still holds keep their place; only the journal
    // may let them go (see ext4_jdata_release).
    if (jbd2_journal_invalidatepage(EXT4_SB(i->i_sb)->s_journal, p, offset, length))
        WARN_ON_ONCE(1);
}

const address_space_ops ext4_journalled_aops = {
    .writepage = ext4_journalled_writepage,
    .readpage = ext4_readpage,
    .writepages = ext4_journalled_writepages,
    .set_page_dirty = ext4_journalled_set_page_dirty,
    .readpages = ext4_readpages,
    .write_begin = ext4_journalled_write_begin,
    .write_end = ext4_journalled_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_journalled_invalidatepage,
    .releasepage = ext4_releasepage,
    .direct_IO = ext4_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

const address_space_ops ext4_aops = {
    .writepage = ext4_writepage,
    .readpage = ext4_readpage,
    .writepages = ext4_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = ext4_readpages,
    .write_begin = ext4_write_begin,
    .write_end = ext4_write_end,
    .bmap = ext4_bmap,
    .invalidatepage = ext4_invalidatepage,
    .releasepage = ext4_releasepage,
    .freepage = nullptr,
    .direct_IO = ext4_direct_IO,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = generic_error_remove_page,
};

}  // namespace

void ext4_set_aops(inode* i) {
    // Slow symbolic links keep the plain table: their one block is written
    // once, when the link is made.
    bool journalled = S_ISREG(i->i_mode) && ext4_should_journal_data(i);
    i->i_mapping->a_ops = journalled ? &ext4_journalled_aops : ext4_da_applies(i) ? &ext4_da_aops : &ext4_aops;
}

int ext4_jdata_release(inode* i) {
    if (!ext4_test_inode_state(i, IST_JDATA)) return 0;
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    // Inside a handle the commit would wait for that handle: the journal
    // then keeps the buffers it holds (the invalidation leaves them be).
    if (!j || current->journal_info) return 0;
    ext4_clear_inode_state(i, IST_JDATA);
    // Commit, then write everything the log holds home: afterwards no
    // buffer of the inode belongs to the journal, and no later replay can
    // bring its old data back over blocks it frees. No handle may run
    // meanwhile: a transaction committed while the log is being emptied
    // would be marked gone with it (lost at the next replay), and its
    // commit would wait for the checkpoint that waits for it.
    jbd2_journal_lock_updates(j);
    int err = jbd2_journal_flush(j);
    jbd2_journal_unlock_updates(j);
    if (err) ext4_set_inode_state(i, IST_JDATA);
    return err;
}

int ext4_change_inode_journal_flag(inode* i, bool on) {
    jbd2_journal* j = EXT4_SB(i->i_sb)->s_journal;
    if (!j) return 0;
    if (is_journal_aborted(j)) return -EROFS;
    // Pages a mapping dirtied are written under the old mode first.
    int err = filemap_write_and_wait(i->i_mapping);
    if (err) return err;
    // Direct I/O in flight finishes under the mode it started in.
    hold_off_dio(i);
    jbd2_journal_lock_updates(j);
    if (on) {
        ext4_set_inode_flag(i, IFL_JOURNAL_DATA);
    } else {
        // Nothing of the file may stay in the log once its writes go home
        // directly.
        err = jbd2_journal_flush(j);
        if (err) {
            jbd2_journal_unlock_updates(j);
            ext4_clear_inode_state(i, IST_DIOREAD_LOCK);
            return err;
        }
        ext4_clear_inode_state(i, IST_JDATA);
        ext4_clear_inode_flag(i, IFL_JOURNAL_DATA);
    }
    ext4_set_aops(i);
    jbd2_journal_unlock_updates(j);
    ext4_clear_inode_state(i, IST_DIOREAD_LOCK);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 1);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    err = ext4_mark_inode_dirty(handle, i);
    handle->wants_sync = 1;
    int stop = ext4_journal_stop(handle);
    if (err) ext4_std_error(i->i_sb, err);
    return err ? err : stop;
}

int ext4_getattr(vfsmount*, dentry* d, stat_info* st) {
    inode* i = d->d_inode;
    generic_fillattr(i, st);
    // Content kept in the record still takes room: a file of nonzero size
    // and no blocks reads to archivers as one all-hole file.
    if (ext4_has_inline_data(i)) st->blocks += (st->size + 511) >> 9;
    // Clusters reserved for delayed writes count as the file's already.
    spin_lock(&EXT4_I(i)->i_block_reservation_lock);
    u64 reserved = EXT4_I(i)->i_reserved_data_blocks;
    spin_unlock(&EXT4_I(i)->i_block_reservation_lock);
    st->blocks += reserved << (EXT4_SB(i->i_sb)->s_cluster_bits + i->i_blkbits - 9);
    return 0;
}

void ext4_evict_inode(inode* i) {
    // Journalled data the log still holds goes home before the pages go.
    if (int err = ext4_jdata_release(i)) ext4_std_error(i->i_sb, err);
    if (EXT4_I(i)->jinode) {
        // Data the commit still writes must be done before the inode goes.
        ignore_result(filemap_write_and_wait(i->i_mapping));
        ext4_release_jinode(i);
    }
    ext4_discard_preallocations(i);
    // Whatever happens to the record, its cached mappings go, after the
    // pages: a dropped delayed block's cluster keeps its reservation while
    // the cache still shows other delayed blocks in it.
    truncate_inode_pages_final(&i->i_data);
    // Conversions of runs written back are done before the inode goes.
    ext4_ioend_wait(i);
    ignore_result(ext4_es_remove_extent(i, 0, EXT_MAX_BLOCKS));
    if (i->i_nlink || is_bad_inode(i) || !i->i_ino || (i->i_sb->s_flags & MS_RDONLY)) {
        invalidate_inode_buffers(i);
        clear_inode(i);
        return;
    }
    // The last reference to an unlinked inode: its blocks and its number go.
    // Credits: the inode, superblock and orphan neighbour, a tree path, and
    // a share of the blocks the truncate frees.
    super_block* sb = i->i_sb;
    u64 fs_blocks = i->i_blocks >> (sb->s_blocksize_bits - 9);
    int credits = 3 + (ext4_has_incompat(sb, INCOMPAT_EXTENTS) ? 24 : 12) +
                  static_cast<int>(min<u64>(max<u64>(fs_blocks, 2), 64));
    // A frozen volume stays as the freeze left it: the freeing waits.
    sb_start_intwrite(sb);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, credits);
    if (IS_ERR(handle)) {
        ext4_std_error(sb, static_cast<int>(PTR_ERR(handle)));
        ext4_orphan_forget(i);
        sb_end_intwrite(sb);
        invalidate_inode_buffers(i);
        clear_inode(i);
        return;
    }
    if (IS_SYNC(i) && ext4_handle_valid(handle)) handle->wants_sync = 1;
    i->i_size = 0;
    EXT4_I(i)->i_disksize = 0;
    // A record being freed never grows: growing could move its attributes
    // into a block after the attribute block was let go.
    ext4_set_inode_state(i, IST_NO_EXPAND);
    int err = ext4_mark_inode_dirty(handle, i);
    if (err) {
        // The record stays on the disk's orphan chain: the next mount
        // finishes it.
        ext4_warning(sb, "couldn't mark inode dirty (err %d)", err);
        goto stop;
    }
    if (i->i_blocks && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) ||
                        (S_ISLNK(i->i_mode) && !ext4_inode_is_fast_symlink(i))))
        ignore_result(ext4_truncate(i));
    // The truncate may have used the handle up: the rest needs a few.
    if (ext4_handle_valid(handle) && handle->credits < 3) {
        err = jbd2_journal_extend(handle, 3);
        if (err > 0) err = jbd2_journal_restart(handle, 3);
        if (err) {
            ext4_warning(sb, "couldn't extend journal (err %d)", err);
            goto stop;
        }
    }
    ignore_result(ext4_orphan_del(handle, i));
    ext4_xattr_delete_inode(handle, i);
    // A deletion time of 0 would read as "not deleted": a clock still at
    // the epoch (a box without its time yet) gives 1.
    {
        u32 now = static_cast<u32>(get_seconds());
        EXT4_I(i)->i_dtime = now ? now : 1;
    }
    if (int derr = ext4_mark_inode_dirty(handle, i)) {
        ext4_warning(i->i_sb, "couldn't mark inode dirty (err %d)", derr);
    } else {
        invalidate_inode_buffers(i);
        ext4_free_inode(handle, i);
    }
    ignore_result(ext4_journal_stop(handle));
    sb_end_intwrite(sb);
    invalidate_inode_buffers(i);
    clear_inode(i);
    return;
stop:
    ignore_result(ext4_journal_stop(handle));
    ext4_orphan_forget(i);
    sb_end_intwrite(sb);
    invalidate_inode_buffers(i);
    clear_inode(i);
}

// Without a journal the record went into its table block when the inode
// was dirtied; a waiting write sends that block to the disk.
int ext4_write_inode(inode* i, void* wbc_arg) {
    auto* wbc = static_cast<wb_control*>(wbc_arg);
    // Reclaim may not wait on the journal or the disk from here.
    if (WARN_ON_ONCE(current->flags & PF_MEMALLOC)) return 0;
    // With a journal the record is in the log once its transaction commits.
    if (EXT4_SB(i->i_sb)->s_journal) {
        // Waiting for a commit from inside a change would wait for ever.
        if (current->journal_info) {
            dump_stack();
            return -EIO;
        }
        // A whole-system sync commits once for everybody.
        if (!wbc || wbc->sync_mode != SYNC_WAIT_ALL || (wbc->flags & WBC_FROM_SYNC)) return 0;
        return ext4_force_commit(i->i_sb);
    }
    if (!wbc || wbc->sync_mode != SYNC_WAIT_ALL || (wbc->flags & WBC_FROM_SYNC)) return 0;
    ext4_iloc iloc;
    int err = __ext4_get_inode_loc(i, &iloc, 0);
    if (err) return err;
    err = sync_dirty_buffer(iloc.bh);
    if (!err && buffer_flag(iloc.bh, BUF_WRITE_ERROR)) {
        EXT4_ERROR_INODE_BLOCK(i, iloc.bh->b_blocknr, "IO error syncing inode");
        err = -EIO;
    }
    brelse(iloc.bh);
    return err;
}

// ---- writing the inode record ----

void ext4_set_inode_flags(inode* i) {
    u32 f = EXT4_I(i)->i_flags;
    u32 n = 0;
    if (f & IFL_SYNC) n |= S_SYNC;
    if (f & IFL_APPEND) n |= S_APPEND;
    if (f & IFL_IMMUTABLE) n |= S_IMMUTABLE;
    if (f & IFL_NOATIME) n |= S_NOATIME;
    if (f & IFL_DIRSYNC) n |= S_DIRSYNC;
    inode_set_flags(i, n, S_SYNC | S_APPEND | S_IMMUTABLE | S_NOATIME | S_DIRSYNC);
}

namespace {

// The seconds word and, when the record has room, the extra word
// (nanoseconds and two more bits of seconds).
void encode_time(ext4_disk_inode* raw, unsigned base_off, unsigned extra_off, const timespec& ts, bool has_extra) {
    u32 base = static_cast<u32>(ts.tv_sec);
    memcpy(reinterpret_cast<u8*>(raw) + base_off, &base, 4);
    if (!has_extra) return;
    u32 extra = static_cast<u32>((static_cast<u64>(ts.tv_sec) >> 32) & 3) | static_cast<u32>(ts.tv_nsec) << 2;
    memcpy(reinterpret_cast<u8*>(raw) + extra_off, &extra, 4);
}

bool fits_in_inode(const ext4_incore_inode* ei, unsigned field_end) {
    return EXT4_SB(ei->vfs_inode.i_sb)->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) &&
           EXT4_GOOD_OLD_INODE_SIZE + ei->i_extra_isize >= field_end;
}

}  // namespace

void ext4_inode_csum_set(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei) {
    if (EXT4_SB(i->i_sb)->s_es->s_creator_os != 0 || !ext4_has_metadata_csum(i->i_sb)) return;
    u32 csum = ext4_inode_csum(i, raw, ei);
    raw->i_checksum_lo = static_cast<u16>(csum);
    if (EXT4_SB(i->i_sb)->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE) && ei->i_extra_isize >= 4)
        raw->i_checksum_hi = static_cast<u16>(csum >> 16);
}

int ext4_inode_blocks_set(handle_t*, ext4_disk_inode* raw, ext4_incore_inode* ei) {
    inode* i = &ei->vfs_inode;
    super_block* sb = i->i_sb;
    u64 blocks = i->i_blocks;
    if (blocks <= 0xFFFFFFFFULL) {
        raw->i_blocks_lo = static_cast<u32>(blocks);
        raw->i_blocks_high = 0;
        ext4_clear_inode_flag(i, IFL_HUGE_FILE);
        return 0;
    }
    if (!ext4_has_ro_compat(sb, RO_COMPAT_HUGE_FILES)) return -EFBIG;
    if (blocks <= 0xFFFFFFFFFFFFULL) {
        raw->i_blocks_lo = static_cast<u32>(blocks);
        raw->i_blocks_high = static_cast<u16>(blocks >> 32);
        ext4_clear_inode_flag(i, IFL_HUGE_FILE);
    } else {
        ext4_set_inode_flag(i, IFL_HUGE_FILE);
        blocks >>= i->i_blkbits - 9;
        raw->i_blocks_lo = static_cast<u32>(blocks);
        raw->i_blocks_high = static_cast<u16>(blocks >> 32);
    }
    return 0;
}

ext4_record_change::~ext4_record_change() {
    if (EXT4_SB(i_->i_sb)->s_journal) return;
    ext4_incore_inode* ei = EXT4_I(i_);
    spin_lock(&ei->i_raw_lock);
    ext4_inode_csum_set(i_, ext4_raw_inode(iloc_), ei);
    spin_unlock(&ei->i_raw_lock);
}

namespace {

// The change, modification and access times into the record, with the
// extra words the inode's extra size holds.
void encode_times(ext4_disk_inode* raw, inode* i, bool extra) {
    const ext4_incore_inode* ei = EXT4_I(i);
    encode_time(raw, __builtin_offsetof(ext4_disk_inode, i_ctime), __builtin_offsetof(ext4_disk_inode, i_ctime_extra), i->i_ctime,
                extra && fits_in_inode(ei, __builtin_offsetof(ext4_disk_inode, i_ctime_extra) + 4));
    encode_time(raw, __builtin_offsetof(ext4_disk_inode, i_mtime), __builtin_offsetof(ext4_disk_inode, i_mtime_extra), i->i_mtime,
                extra && fits_in_inode(ei, __builtin_offsetof(ext4_disk_inode, i_mtime_extra) + 4));
    encode_time(raw, __builtin_offsetof(ext4_disk_inode, i_atime), __builtin_offsetof(ext4_disk_inode, i_atime_extra), i->i_atime,
                extra && fits_in_inode(ei, __builtin_offsetof(ext4_disk_inode, i_atime_extra) + 4));
}

struct other_inode {
    unsigned long ino;
    ext4_disk_inode* raw;
};

// Writes the lazily kept times of a neighbour whose times alone are dirty
// into its slot of the table block on its way to the disk.
int other_inode_match(inode* i, unsigned long ino, void* data) {
    auto* oi = static_cast<other_inode*>(data);
    if (i->i_ino != ino) return 0;
    constexpr u32 busy = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_NEW | I_WILL_FREE | I_FREEING;
    if ((i->i_state & busy) || !(i->i_state & I_DIRTY_TIME)) return 1;
    spin_lock(&i->i_lock);
    if (!(i->i_state & busy) && (i->i_state & I_DIRTY_TIME)) {
        ext4_incore_inode* ei = EXT4_I(i);
        ext4_disk_inode* raw = oi->raw;
        i->i_state &= ~(I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED);
        spin_unlock(&i->i_lock);
        const bool extra = EXT4_SB(i->i_sb)->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE);
        spin_lock(&ei->i_raw_lock);
        encode_times(raw, i, extra);
        ext4_inode_csum_set(i, raw, ei);
        spin_unlock(&ei->i_raw_lock);
        return 1;
    }
    spin_unlock(&i->i_lock);
    return 1;
}

// With lazy time updates, the other inodes of inode ino's table block
// (buf) whose times alone are dirty get them written along.
void update_other_inodes_time(super_block* sb, unsigned long ino, char* buf) {
    const unsigned size = static_cast<unsigned>(EXT4_SB(sb)->s_inode_size);
    const unsigned per_block = static_cast<unsigned>(sb->s_blocksize) / size;
    const unsigned long first = ((ino - 1) & ~static_cast<unsigned long>(per_block - 1)) + 1;
    for (unsigned k = 0; k < per_block; k++) {
        if (first + k == ino) continue;
        other_inode oi = {first + k, reinterpret_cast<ext4_disk_inode*>(buf + k * size)};
        find_inode_nowait(sb, first + k, other_inode_match, &oi);
    }
}

int ext4_do_update_inode(handle_t* handle, inode* i, ext4_iloc* iloc) {
    ext4_disk_inode* raw = ext4_raw_inode(iloc);
    ext4_incore_inode* ei = EXT4_I(i);
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    bool need_large_file = false;
    // Without a journal the record's block may be on its way to the disk
    // (another inode's record in it written back): the write is waited out.
    int err;
    {
        ext4_meta_change record_change(sb, iloc->bh);
        spin_lock(&ei->i_raw_lock);
        // A new inode's record starts clean: no stale bytes of an older owner.
        if (ext4_test_inode_state(i, IST_NEW)) memset(raw, 0, sbi->s_inode_size);
        raw->i_mode = i->i_mode;
        raw->i_uid = static_cast<u16>(i->i_uid);
        raw->i_gid = static_cast<u16>(i->i_gid);
        if (!test_opt(sb, MNT_NOUID32)) {
            // A deleted inode keeps only the low halves.
            const bool live = !ei->i_dtime;
            raw->i_uid_high = live ? static_cast<u16>(i->i_uid >> 16) : 0;
            raw->i_gid_high = live ? static_cast<u16>(i->i_gid >> 16) : 0;
        } else {
            // Only 16 bits: a larger id is stored as the overflow id, never
            // cut to another owner's.
            if (i->i_uid > 0xFFFF) raw->i_uid = static_cast<u16>(fs_overflowuid);
            if (i->i_gid > 0xFFFF) raw->i_gid = static_cast<u16>(fs_overflowgid);
            raw->i_uid_high = raw->i_gid_high = 0;
        }
        raw->i_links_count = static_cast<u16>(i->i_nlink);
        bool extra = sbi->s_inode_size > static_cast<int>(EXT4_GOOD_OLD_INODE_SIZE);
        encode_times(raw, i, extra);
        if (extra && fits_in_inode(ei, __builtin_offsetof(ext4_disk_inode, i_crtime_extra) + 4))
            encode_time(raw, __builtin_offsetof(ext4_disk_inode, i_crtime), __builtin_offsetof(ext4_disk_inode, i_crtime_extra),
                        ei->i_crtime, true);
        err = ext4_inode_blocks_set(handle, raw, ei);
        if (err) {
            spin_unlock(&ei->i_raw_lock);
            return err;
        }
        raw->i_dtime = ei->i_dtime;
        raw->i_flags = ei->i_flags;
        raw->i_file_acl_lo = static_cast<u32>(ei->i_file_acl);
        if (!(sbi->s_mount_opt2 & MNT2_HURD_COMPAT)) raw->i_file_acl_high = static_cast<u16>(ei->i_file_acl >> 32);
        // A new size is something a data-only sync waits for.
        if ((raw->i_size_lo | static_cast<u64>(raw->i_size_high) << 32) != static_cast<u64>(ei->i_disksize) &&
            ext4_handle_valid(handle) && handle->tx)
            ei->i_datasync_tid = handle->tx->seq;
        raw->i_size_lo = static_cast<u32>(ei->i_disksize);
        raw->i_size_high = static_cast<u32>(static_cast<u64>(ei->i_disksize) >> 32);
        if (ei->i_disksize > 0x7FFFFFFFLL &&
            (!ext4_has_ro_compat(sb, RO_COMPAT_LARGE_FILES) || !sbi->s_es->s_rev_level))
            need_large_file = true;
        raw->i_generation = i->i_generation;
        if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) {
            u32 maj = MAJOR(i->i_rdev), min = MINOR(i->i_rdev);
            if (maj < 256 && min < 256) {
                raw->i_block[0] = maj << 8 | min;
                raw->i_block[1] = 0;
            } else {
                raw->i_block[0] = 0;
                raw->i_block[1] = new_encode_dev(i->i_rdev);
                raw->i_block[2] = 0;
            }
        } else {
            memcpy(raw->i_block, ei->i_data, sizeof(raw->i_block));
        }
        if (!(sbi->s_mount_opt2 & MNT2_HURD_COMPAT)) {
            raw->i_version_lo = static_cast<u32>(i->i_version);
            if (fits_in_inode(ei, __builtin_offsetof(ext4_disk_inode, i_version_hi) + 4))
                raw->i_version_hi = static_cast<u32>(i->i_version >> 32);
        }
        if (extra) raw->i_extra_isize = ei->i_extra_isize;
        ext4_inode_csum_set(i, raw, ei);
        spin_unlock(&ei->i_raw_lock);
        if (sb->s_flags & MS_LAZYTIME) update_other_inodes_time(sb, i->i_ino, iloc->bh->b_addr);
    }
    ext4_clear_inode_state(i, IST_NEW);
    err = ext4_handle_dirty_metadata(handle, nullptr, iloc->bh);
    if (!err && need_large_file) err = ext4_journal_get_write_access(handle, EXT4_SB(sb)->s_sbh);
    if (!err && need_large_file) {
        ext4_set_ro_compat(sb, RO_COMPAT_LARGE_FILES);
        // The feature reaches the disk with the size that needs it.
        if (ext4_handle_valid(handle)) handle->wants_sync = 1;
        err = ext4_handle_dirty_super(handle, sb);
    }
    return err;
}

}  // namespace

int ext4_reserve_inode_write(handle_t* handle, inode* i, ext4_iloc* iloc) {
    // The record is written whole from memory, unless attributes share it.
    int err = __ext4_get_inode_loc(i, iloc, !ext4_test_inode_state(i, IST_XATTR));
    if (!err) {
        err = ext4_journal_get_write_access(handle, iloc->bh);
        if (err) {
            brelse(iloc->bh);
            iloc->bh = nullptr;
        }
    }
    if (err) ext4_std_error(i->i_sb, err);
    return err;
}

int ext4_mark_iloc_dirty(handle_t* handle, inode* i, ext4_iloc* iloc) {
    if (i->i_sb->s_flags & MS_I_VERSION) {
        spin_lock(&i->i_lock);
        i->i_version++;
        spin_unlock(&i->i_lock);
    }
    if (ext4_handle_valid(handle) && handle->tx) EXT4_I(i)->i_sync_tid = handle->tx->seq;
    int err = ext4_do_update_inode(handle, i, iloc);
    brelse(iloc->bh);
    if (err) ext4_std_error(i->i_sb, err);
    return err;
}

namespace {

// Brings the record's extra part up to the size the volume wants; an
// inode whose attributes cannot make room is left as it is until its
// attributes change.
void expand_extra_isize(handle_t* handle, inode* i, ext4_iloc* iloc) {
    super_block* sb = i->i_sb;
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (jbd2_journal_extend(handle, ext4_has_incompat(sb, INCOMPAT_EXTENTS) ? 24 : 12)) return;
    int err = ext4_expand_extra_isize_ea(i, sbi->s_want_extra_isize, iloc, handle);
    if (err < 0) {
        ext4_set_inode_state(i, IST_NO_EXPAND);
        u16 mark = static_cast<u16>(sbi->s_es->s_mnt_count + 1);
        if (sbi->s_expand_warned != mark) {
            sbi->s_expand_warned = mark;
            ext4_warning(sb, "Unable to expand inode %lu. Delete some EAs or run e2fsck.", i->i_ino);
        }
    }
}

}  // namespace

int ext4_mark_inode_dirty(handle_t* handle, inode* i) {
    ext4_iloc iloc;
    int err = ext4_reserve_inode_write(handle, i, &iloc);
    if (err) return err;
    if (EXT4_I(i)->i_extra_isize < EXT4_SB(i->i_sb)->s_want_extra_isize && ext4_handle_valid(handle) &&
        !ext4_test_inode_state(i, IST_NO_EXPAND))
        expand_extra_isize(handle, i, &iloc);
    return ext4_mark_iloc_dirty(handle, i, &iloc);
}

void ext4_dirty_inode(inode* i, int flags) {
    // Times alone wait for the next write of the record.
    if (flags == static_cast<int>(I_DIRTY_TIME)) return;
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle)) return;
    ignore_result(ext4_mark_inode_dirty(handle, i));
    ignore_result(ext4_journal_stop(handle));
}

// ---- truncate, hole punching and attributes ----

// A fast link's block-map area holds its text, not block numbers.
bool ext4_can_truncate(inode* i) {
    if (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode)) return true;
    return S_ISLNK(i->i_mode) && !ext4_inode_is_fast_symlink(i);
}

namespace {

// Zeroes bytes [from, to) of one block of the file, inside the caller's
// handle: the zeroed bytes must reach the disk no later than the
// transaction that cut or punched the file, or a crash brings the old
// bytes back past the end. Journalled data passes through the log (a
// write in place would be undone by the replay of an older copy);
// ordered data is filed with the transaction so its commit writes the
// block first. Holes and blocks the journal freed need nothing.
int zero_partial_block(handle_t* handle, inode* i, loff_t from, loff_t to) {
    if (from >= to) return 0;
    address_space* mapping = i->i_mapping;
    page* p = pagecache_get_page(mapping, static_cast<unsigned long>(from >> PAGE_CACHE_SHIFT),
                                 PCGET_LOCK | PCGET_ACCESSED | PCGET_CREATE, mapping_alloc_mask(mapping) & ~__GFP_FS);
    if (!p) return -ENOMEM;
    unsigned off = static_cast<unsigned>(from & (PAGE_CACHE_SIZE - 1));
    buffer_head* bh;
    bool journalled = ext4_should_journal_data(i);
    int err = block_partial_buffer(p, off, ext4_get_block, &bh);
    if (err <= 0) goto unlock;
    err = 0;
    if (buffer_jbit(bh, BUF_FREED_IN_TX)) goto unlock;
    if (journalled) {
        err = do_journal_get_write_access(handle, bh);
        if (err) goto unlock;
    }
    memzero_page(p, off, static_cast<unsigned>(to - from));
    if (journalled) {
        // The log now holds the block: a later drop of the page must find
        // the inode marked, so that it sends the log home first.
        err = write_end_fn(handle, bh);
        if (!err) note_jdata(handle, i);
    } else {
        mark_buffer_dirty(bh);
        err = ext4_jbd2_file_inode(handle, i);
    }
unlock:
    unlock_page(p);
    put_page(p);
    return err;
}

}  // namespace

int ext4_zero_partial_blocks(handle_t* handle, inode* i, loff_t from, loff_t to) {
    unsigned bs = static_cast<unsigned>(i->i_sb->s_blocksize);
    loff_t first_full = (from + bs - 1) & ~static_cast<loff_t>(bs - 1);
    loff_t last_full = to & ~static_cast<loff_t>(bs - 1);
    if (first_full > last_full) return zero_partial_block(handle, i, from, to);
    int ret = zero_partial_block(handle, i, from, first_full);
    if (!ret && to > last_full) ret = zero_partial_block(handle, i, last_full, to);
    return ret;
}

int ext4_blocks_for_truncate(inode* i) {
    u64 needed = i->i_blocks >> (i->i_blkbits - 9);
    if (needed < 2) needed = 2;
    if (needed > 64) needed = 64;
    return static_cast<int>(needed) + (ext4_has_incompat(i->i_sb, INCOMPAT_EXTENTS) ? 24 : 12);
}

int ext4_truncate_restart_trans(handle_t* handle, inode* i, int credits) {
    if (!ext4_handle_valid(handle)) return 0;
    // The record's block count goes with the blocks freed so far.
    int err = ext4_mark_inode_dirty(handle, i);
    up_write(&EXT4_I(i)->i_data_sem);
    int ret = jbd2_journal_restart(handle, credits);
    down_write(&EXT4_I(i)->i_data_sem);
    ext4_discard_preallocations(i);
    return err ? err : ret;
}

int ext4_truncate(inode* i) {
    // Size changes and block removal are serialised by the inode mutex;
    // only an inode nobody else can reach yet, or any more, goes without.
    if (!(i->i_state & (I_NEW | I_FREEING))) WARN_ON_ONCE(!mutex_is_locked(&i->i_mutex));
    if (!ext4_can_truncate(i)) return 0;
    // A file emptied to be written anew gets its new blocks at its close.
    if (!i->i_size && !test_opt(i->i_sb, MNT_NOAUTO_DA_ALLOC)) ext4_set_inode_state(i, IST_DA_ALLOC_CLOSE);
    // Inline content was cut to the size already (ext4_inline_data_resize).
    if (ext4_has_inline_data(i)) return 0;
    loff_t bs = static_cast<loff_t>(i->i_sb->s_blocksize);
    bool partial = i->i_size & (bs - 1);
    bool extents = ext4_test_inode_flag(i, IFL_EXTENTS);
    handle_t* handle = nullptr;
    if (partial || !extents) {
        // The block map's removal and the zeroed tail share this handle;
        // the removal restarts it when it runs low.
        handle = ext4_journal_start(i, EXT4_HT_TRUNCATE,
                                    extents ? ext4_writepage_trans_blocks(i) : ext4_blocks_for_truncate(i));
        if (IS_ERR(handle)) {
            int err = static_cast<int>(PTR_ERR(handle));
            ext4_std_error(i->i_sb, err);
            return err;
        }
    }
    // Every failure is reported here (or where it happened) and answered:
    // the blocks past the size may still be allocated.
    int err = 0;
    if (partial) {
        err = zero_partial_block(handle, i, i->i_size, (i->i_size | (bs - 1)) + 1);
        if (err) ext4_std_error(i->i_sb, err);
    }
    if (extents) {
        // The extent removal runs its own handles, which must not nest
        // in this one.
        int stop = handle ? ext4_journal_stop(handle) : 0;
        // Everything past the size goes, preallocated runs with the rest.
        int removed = ext4_ext_truncate(nullptr, i);
        if (!removed) EXT4_I(i)->i_flags &= ~IFL_EOFBLOCKS;
        return err ? err : stop ? stop : removed;
    }
    down_write(&EXT4_I(i)->i_data_sem);
    // The block map's removal reports its failures where they happen.
    int removed = ext4_ind_truncate(handle, i);
    up_write(&EXT4_I(i)->i_data_sem);
    ext4_handle_sync_for(handle, i);
    int stop = ext4_journal_stop(handle);
    return err ? err : removed ? removed : stop;
}

int ext4_punch_hole(inode* i, loff_t offset, loff_t length) {
    if (!S_ISREG(i->i_mode)) return -EOPNOTSUPP;
    if (offset >= i->i_size) return 0;
    // A hole is a block-map matter.
    int ret = ext4_convert_inline_data(i);
    if (ret) return ret;
    // Reaching past the end, the hole takes the page holding the end of
    // file whole: its blocks past the size go too.
    if (offset + length > i->i_size)
        length = (i->i_size & ~static_cast<loff_t>(PAGE_CACHE_SIZE - 1)) + PAGE_CACHE_SIZE - offset;
    loff_t end = offset + length;  // exclusive
    ret = filemap_write_and_wait_range(i->i_mapping, offset, end - 1);
    if (ret) return ret;
    unsigned bs = static_cast<unsigned>(i->i_sb->s_blocksize);
    loff_t first_full = (offset + bs - 1) & ~static_cast<loff_t>(bs - 1);
    loff_t last_full = end & ~static_cast<loff_t>(bs - 1);
    // Inside one block, nothing more. The edges' zeroing is journalled
    // (or ordered) with a handle of its own, two blocks at most.
    handle_t* zh = ext4_journal_start(i, EXT4_HT_TRUNCATE, 3);
    if (IS_ERR(zh)) return static_cast<int>(PTR_ERR(zh));
    ret = ext4_zero_partial_blocks(zh, i, offset, end);
    int zerr = ext4_journal_stop(zh);
    if (!ret) ret = zerr;
    if (ret || first_full > last_full) return ret;
    ret = ext4_jdata_release(i);
    if (ret) return ret;
    if (last_full > first_full) {
        truncate_pagecache_range(i, first_full, last_full - 1);
        // A direct write in flight must not land in blocks freed under it.
        hold_off_dio(i);
        u32 first = static_cast<u32>(first_full >> i->i_blkbits);
        u32 last = static_cast<u32>((last_full >> i->i_blkbits) - 1);
        if (ext4_test_inode_flag(i, IFL_EXTENTS)) {
            ret = ext4_ext_remove_space(i, first, last);
        } else {
            handle_t* handle = ext4_journal_start(i, EXT4_HT_TRUNCATE, 8);
            if (IS_ERR(handle)) {
                ret = static_cast<int>(PTR_ERR(handle));
            } else {
                down_write(&EXT4_I(i)->i_data_sem);
                ret = ext4_ind_remove_space(handle, i, first, last);
                up_write(&EXT4_I(i)->i_data_sem);
                ext4_handle_sync_for(handle, i);
                int err = ext4_journal_stop(handle);
                if (!ret) ret = err;
            }
        }
        // A read or a fault may have brought pages of the range back in
        // meanwhile, their buffers still mapped to the freed blocks: a
        // write through them would land in a block given to another file.
        truncate_pagecache_range(i, first_full, last_full - 1);
        ext4_clear_inode_state(i, IST_DIOREAD_LOCK);
    }
    i->i_mtime = i->i_ctime = ext4_current_time(i);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int err = ext4_mark_inode_dirty(handle, i);
    ignore_result(ext4_journal_stop(handle));
    return ret ? ret : err;
}

int ext4_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    int err = inode_change_ok(i, attr);
    if (err) return err;
    // An empty file truncated to 0 is being rewritten as well (ext4_truncate
    // marks the others).
    if ((attr->ia_valid & ATTR_SIZE) && !attr->ia_size && !i->i_size && S_ISREG(i->i_mode) &&
        !test_opt(i->i_sb, MNT_NOAUTO_DA_ALLOC))
        ext4_set_inode_state(i, IST_DA_ALLOC_CLOSE);
    int truncate_err = 0;
    // Runs preallocated past the end go at a truncate to the same size too.
    if ((attr->ia_valid & ATTR_SIZE) &&
        (attr->ia_size != i->i_size || ext4_test_inode_flag(i, IFL_EOFBLOCKS))) {
        if (!S_ISREG(i->i_mode)) return -EINVAL;
        loff_t limit = ext4_test_inode_flag(i, IFL_EXTENTS) ? i->i_sb->s_maxbytes : EXT4_SB(i->i_sb)->s_bitmap_maxbytes;
        if (attr->ia_size > limit) return -EFBIG;
        inode_dio_wait(i);
        if (ext4_has_inline_data(i) || ext4_test_inode_state(i, IST_MAY_INLINE)) {
            int has_inline = 1;
            err = ext4_inline_data_resize(i, attr->ia_size, &has_inline);
            if (err) return err;
            if (has_inline) {
                // Page 0 holds the whole content: its bytes past the new
                // end must read as zeros if the file grows again.
                if (page* p = find_lock_page(i->i_mapping, 0)) {
                    if (attr->ia_size < static_cast<loff_t>(PAGE_SIZE))
                        memset(static_cast<u8*>(page_address(p)) + attr->ia_size, 0,
                               PAGE_SIZE - static_cast<size_t>(attr->ia_size));
                    flush_dcache_page(p);
                    unlock_page(p);
                    put_page(p);
                }
            }
        }
        loff_t oldsize = i->i_size;
        // Ordered data: pages past the new size whose blocks the
        // committing transaction maps go to the disk before they are
        // dropped, or a crash after that commit shows the blocks' old
        // contents in the file.
        if (attr->ia_size < oldsize && EXT4_I(i)->jinode) {
            err = jbd2_journal_begin_ordered_truncate(EXT4_SB(i->i_sb)->s_journal, EXT4_I(i)->jinode, attr->ia_size);
            if (err) {
                ext4_std_error(i->i_sb, err);
                return err;
            }
        }
        handle_t* handle = ext4_journal_start(i, EXT4_HT_INODE, 3);
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        bool shrink = attr->ia_size < oldsize || ext4_test_inode_flag(i, IFL_EOFBLOCKS);
        // Without its orphan record a truncate cut short by a crash would
        // leave blocks past the size: nothing changes then.
        err = shrink ? ext4_orphan_add(handle, i) : 0;
        if (err) {
            ignore_result(ext4_journal_stop(handle));
            ext4_std_error(i->i_sb, err);
            return err;
        }
        EXT4_I(i)->i_disksize = attr->ia_size;
        i->i_mtime = i->i_ctime = ext4_current_time(i);
        i_size_write(i, attr->ia_size);
        err = ext4_mark_inode_dirty(handle, i);
        ignore_result(ext4_journal_stop(handle));
        if (!err && shrink) err = ext4_jdata_release(i);
        if (err) return err;
        // A writable mapping of the old last page must fault again for
        // its blocks past the old size, or their stores find none.
        if (attr->ia_size > oldsize) pagecache_isize_extended(i, oldsize, attr->ia_size);
        truncate_pagecache(i, attr->ia_size);
        if (shrink) {
            // The size has changed whatever happens to the blocks; a
            // failure to free them is the caller's to know.
            truncate_err = ext4_truncate(i);
            // An unlinked file stays on the chain until its last close.
            if (i->i_nlink) ignore_result(ext4_orphan_del(nullptr, i));
        }
    }
    // A new owner or group is journalled as an ownership change.
    const bool owner = ((attr->ia_valid & ATTR_UID) && attr->ia_uid != i->i_uid) ||
                       ((attr->ia_valid & ATTR_GID) && attr->ia_gid != i->i_gid);
    setattr_copy(i, attr);
    handle_t* handle = owner ? ext4_journal_start(i, EXT4_HT_QUOTA, 3) : ext4_journal_start(i, EXT4_HT_INODE, 2);
    if (IS_ERR(handle)) return truncate_err ? truncate_err : static_cast<int>(PTR_ERR(handle));
    err = ext4_mark_inode_dirty(handle, i);
    ignore_result(ext4_journal_stop(handle));
    return truncate_err ? truncate_err : err;
}
