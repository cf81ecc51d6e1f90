// Growing a mounted ext4 volume: the resize bracket (one resize at a time,
// only from the primary superblock of a volume without errors), extending
// the last group, the whole-volume request while its target stays within
// the last group, and the superblock's copies in the backup groups.
// Adding new groups is not built yet: a request that needs them is
// refused with EOPNOTSUPP before anything changes.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>

#include "ext4.h"

namespace {

constexpr unsigned long RESIZE_RUNNING = 0;  // bit in s_resize_flags

// The largest block count the block layer can address with 512-byte sectors.
u64 max_addressable_blocks(super_block* sb) { return ~u64{0} >> (sb->s_blocksize_bits - 9); }

// Marks blocks o..o+add-1, the new tail of the last group, free: in its
// bitmap (where they were padding), its descriptor and the counters.
int add_blocks_to_last_group(handle_t* handle, super_block* sb, u64 o, u32 add) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 group, off;
    ext4_get_group_no_and_offset(sb, o, &group, &off);
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gdp) return -EIO;
    buffer_head* bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (!bitmap_bh) return -EIO;
    int err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
    if (err) {
        brelse(bitmap_bh);
        return err;
    }
    ext4_group_lock(sb, group);
    auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
    u32 cleared = 0;
    for (u32 k = off; k < off + add; k++)
        if (test_and_clear_bit(k, map)) cleared++;
    ext4_mb_account_freed(sb, group, gdp, bitmap_bh, cleared);
    ext4_group_unlock(sb, group);
    percpu_counter_add(&sbi->s_freeclusters_counter, cleared);
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    int err2 = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    brelse(bitmap_bh);
    return err ? err : err2;
}

// Copies a superblock (not meta-group data) into every backup group, each
// copy at the same offset in its group as the primary; a failure leaves
// the volume resized but marked for a full check.
void update_backups(super_block* sb, u64 blk_off, const void* data, unsigned size) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    int err = 0;
    u32 group = 1;
    constexpr int credits = 64;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
    } else {
        int used = 0;
        for (; group < sbi->s_groups_count; group++) {
            if (!ext4_bg_has_super(sb, group)) continue;
            if (used == credits) {
                err = ext4_journal_stop(handle);
                handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, credits);
                if (!err && IS_ERR(handle)) err = static_cast<int>(PTR_ERR(handle));
                if (err) break;
                used = 0;
            }
            u64 block = static_cast<u64>(group) * sbi->s_blocks_per_group + blk_off;
            buffer_head* bh = __getblk(sb->s_bdev, block, static_cast<unsigned>(sb->s_blocksize));
            if (!bh) {
                err = -ENOMEM;
                break;
            }
            err = ext4_journal_get_write_access(handle, bh);
            if (!err) {
                lock_buffer(bh);
                memcpy(bh->b_addr, data, size);
                memset(bh->b_addr + size, 0, sb->s_blocksize - size);
                set_buffer_flag(bh, BUF_UPTODATE);
                unlock_buffer(bh);
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            }
            brelse(bh);
            used++;
            if (err) break;
        }
        if (!IS_ERR(handle)) {
            int stop = ext4_journal_stop(handle);
            if (!err) err = stop;
        }
    }
    if (err) {
        ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
        sbi->s_mount_state &= static_cast<u16>(~STATE_VALID);
        sbi->s_es->s_state &= static_cast<u16>(~STATE_VALID);
        mark_buffer_dirty(sbi->s_sbh);
    }
}

}  // namespace

int ext4_resize_begin(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!capable(CAP_SYS_RESOURCE)) return -EPERM;
    if (sbi->s_sbh->b_blocknr != sbi->s_es->s_first_data_block) {
        ext4_warning(sb, "won't resize using backup superblock at %llu",
                     static_cast<unsigned long long>(sbi->s_sbh->b_blocknr));
        return -EPERM;
    }
    if (sbi->s_mount_state & STATE_ERROR) {
        ext4_warning(sb, "There are errors in the filesystem, so online resizing is not allowed\n");
        return -EPERM;
    }
    if (test_and_set_bit_lock(RESIZE_RUNNING, &sbi->s_resize_flags)) return -EBUSY;
    return 0;
}

void ext4_resize_end(super_block* sb) { clear_bit_unlock(RESIZE_RUNNING, &EXT4_SB(sb)->s_resize_flags); }

int ext4_group_extend_no_check(super_block* sb, u64 o, u32 add) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 3);
    if (IS_ERR(handle)) {
        int err = static_cast<int>(PTR_ERR(handle));
        ext4_warning(sb, "error %d on journal start", err);
        return err;
    }
    int err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (err) {
        ext4_warning(sb, "error %d on journal write access", err);
        ignore_result(ext4_journal_stop(handle));
        return err;
    }
    // The count grows first: the group's size follows from it.
    u64 blocks = o + add, free = ext4_free_blocks_count(es) + add;
    es->s_blocks_count_lo = static_cast<u32>(blocks);
    es->s_blocks_count_hi = static_cast<u32>(blocks >> 32);
    es->s_free_blocks_count_lo = static_cast<u32>(free);
    es->s_free_blocks_count_hi = static_cast<u32>(free >> 32);
    err = add_blocks_to_last_group(handle, sb, o, add);
    if (err) {
        ignore_result(ext4_journal_stop(handle));
        return err;
    }
    ignore_result(ext4_handle_dirty_super(handle, sb));
    err = ext4_journal_stop(handle);
    if (!err) {
        ext4_superblock_csum_set(sb);
        update_backups(sb, sbi->s_sbh->b_blocknr, es, sizeof(*es));
    }
    return err;
}

int ext4_group_extend(super_block* sb, ext4_disk_super* es, u64 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u64 o = ext4_blocks_count(es);
    if (n == 0 || n == o) return 0;
    if (n > max_addressable_blocks(sb)) {
        ext4_msg(sb, KERN_ERR, "filesystem too large to resize to %llu blocks safely",
                 static_cast<unsigned long long>(n));
        return -EINVAL;
    }
    if (n < o) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        return -EINVAL;
    }
    u32 group, last;
    ext4_get_group_no_and_offset(sb, o, &group, &last);
    if (last == 0) {
        ext4_warning(sb, "need to use ext2online to resize further");
        return -EPERM;
    }
    u64 add = sbi->s_blocks_per_group - last;
    if (o + add < o) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (o + add > n) add = n - o;
    if (o + add < n)
        ext4_warning(sb, "will only finish group (%llu blocks, %u new)", static_cast<unsigned long long>(o + add),
                     static_cast<u32>(add));
    buffer_head* bh = __bread(sb->s_bdev, o + add - 1, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    return ext4_group_extend_no_check(sb, o, static_cast<u32>(add));
}

int ext4_resize_fs(super_block* sb, u64 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    if (!n || n > max_addressable_blocks(sb)) return -EINVAL;
    buffer_head* bh = __bread(sb->s_bdev, n - 1, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    u64 o = ext4_blocks_count(es);
    ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", static_cast<unsigned long long>(o),
             static_cast<unsigned long long>(n));
    if (n < o) {
        ext4_warning(sb, "can't shrink FS - resize aborted");
        return -EINVAL;
    }
    if (n == o) return 0;
    u32 o_group, o_off, n_group, n_off;
    ext4_get_group_no_and_offset(sb, o - 1, &o_group, &o_off);
    ext4_get_group_no_and_offset(sb, n - 1, &n_group, &n_off);
    if (n_group != o_group) {
        ext4_msg(sb, KERN_ERR, "online resize to %llu blocks needs new groups, which this kernel cannot add",
                 static_cast<unsigned long long>(n));
        return -EOPNOTSUPP;
    }
    int err = ext4_group_extend_no_check(sb, o, static_cast<u32>(n - o));
    if (!err) ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", static_cast<unsigned long long>(n));
    return err;
}
