// Growing a mounted ext4 volume: the resize bracket (one resize at a time,
// only from the primary superblock of a volume without errors), extending
// the last group, adding groups a flexible group at a time (their bitmaps
// and tables written in one transaction, their descriptors and the
// superblock's counts in a second, then the copies in the backup groups),
// the descriptor blocks taken from the resize inode's reserve or, once that
// is used up, placed by the meta-group layout the volume is converted to.
#include <ulvek/blkdev.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/math64.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "ext4.h"

namespace {

constexpr unsigned long RESIZE_RUNNING = 0;  // bit in s_resize_flags
constexpr unsigned long EXT4_RESIZE_INO = 7;
constexpr unsigned RESIZE_DIND_SLOT = 13;    // the resize inode's double-indirect slot
constexpr u32 MAX_FLEX_BATCH = 0x15555555;

// A new group as the request or the layout describes it.
struct ext4_group_layout {
    u32 group;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    s32 free_blocks_count;
};

// The groups added in one go: up to a flexible group's worth.
struct ext4_group_batch {
    ext4_group_layout* groups;
    u16* bg_flags;
    u32 count;
    u32 room;
};

// The largest block count the block layer can address with 512-byte sectors.
u64 max_addressable_blocks(super_block* sb) { return ~u64{0} >> (sb->s_blocksize_bits - 9); }

bool has_desc_csum(super_block* sb) {
    return ext4_has_metadata_csum(sb) || ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG);
}

unsigned blocksize(super_block* sb) { return static_cast<unsigned>(sb->s_blocksize); }

// Blocks a group's superblock copy and descriptor copies take before its
// bitmaps and table can go.
u32 group_overhead(super_block* sb, u32 group) {
    u32 n = ext4_bg_num_gdb(sb, group);
    if (ext4_bg_has_super(sb, group)) n += 1 + EXT4_SB(sb)->s_es->s_reserved_gdt_blocks;
    return n;
}

// The descriptor block that holds a group's record (the resize bit is held:
// the table does not move under us).
buffer_head* desc_block(super_block* sb, u32 n) { return EXT4_SB(sb)->s_group_desc[n]; }

void set_bitmap_range(buffer_head* bh, u32 from, u32 to) {
    auto* map = reinterpret_cast<unsigned long*>(bh->b_addr);
    for (u32 k = from; k < to; k++) set_bit(k, map);
}

int zero_blocks(super_block* sb, u64 block, u64 count) {
    unsigned shift = sb->s_blocksize_bits - 9;
    return blkdev_issue_zeroout(sb->s_bdev, block << shift, count << shift, GFP_NOFS, false);
}

// Room for one more buffer in the handle: extended, or when the running
// transaction cannot grow, a fresh one.
int extend_or_restart_transaction(handle_t* handle, int need) {
    if (!ext4_handle_valid(handle) || handle->credits >= need) return 0;
    int err = jbd2_journal_extend(handle, 64);
    if (err <= 0) return err;
    return jbd2_journal_restart(handle, 64);
}

// A handle for one transaction of `want` credits: a handle starts with at
// most half a transaction and grows to the whole; a transaction already
// too full for that is committed first. -ENOSPC when the journal is
// smaller than the change.
handle_t* start_resize_handle(super_block* sb, int want) {
    jbd2_journal* j = EXT4_SB(sb)->s_journal;
    int first = j ? min(want, j->tx_max_blocks / 2) : want;
    if (j && want > j->tx_max_blocks) {
        ext4_warning(sb, "the journal is too small to grow this volume (%d blocks for one change)", want);
        return ERR_PTR<handle_t>(-ENOSPC);
    }
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, first);
    if (IS_ERR(handle) || first == want) return handle;
    int err = jbd2_journal_extend(handle, want - first);
    if (err > 0) {
        err = jbd2_journal_restart(handle, first);
        if (!err) err = jbd2_journal_extend(handle, want - first) ? -ENOSPC : 0;
    }
    if (err) {
        ignore_result(ext4_journal_stop(handle));
        return ERR_PTR<handle_t>(err);
    }
    return handle;
}

// A block of the new space as a zeroed, up-to-date buffer the handle owns.
buffer_head* bclean(handle_t* handle, super_block* sb, u64 block) {
    buffer_head* bh = __getblk(sb->s_bdev, block, blocksize(sb));
    if (!bh) return ERR_PTR<buffer_head>(-ENOMEM);
    int err = ext4_journal_get_write_access(handle, bh);
    if (err) {
        brelse(bh);
        return ERR_PTR<buffer_head>(err);
    }
    lock_buffer(bh);
    memset(bh->b_addr, 0, sb->s_blocksize);
    set_buffer_flag(bh, BUF_UPTODATE);
    unlock_buffer(bh);
    return bh;
}

// The groups holding superblock copies, in increasing order: 1, 3, 5, 7, 9,
// 25, 27, 49, ... (the powers of 3, 5 and 7 merged) with sparse copies,
// else every group.
struct backup_walk {
    u32 three = 1, five = 5, seven = 7;
    u32 next(super_block* sb) {
        if (!ext4_has_ro_compat(sb, RO_COMPAT_SPARSE_BACKUPS)) return three++;
        u32* min = &three;
        u32 mult = 3;
        if (five < *min) min = &five, mult = 5;
        if (seven < *min) min = &seven, mult = 7;
        u32 g = *min;
        *min = g > ~0u / mult ? ~0u : g * mult;
        return g;
    }
};

// A reserved descriptor block lists, one 32-bit entry per backup group
// below `end`, where its copies lie. The number of entries, or -EINVAL for
// a wrong one, -EFBIG when they would not fit in the block.
int verify_reserved_gdb(super_block* sb, u32 end, buffer_head* primary) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u64 blk = primary->b_blocknr;
    const auto* p = reinterpret_cast<const u32*>(primary->b_addr);
    const u32 per_block = blocksize(sb) / 4;
    int found = 0;
    backup_walk walk;
    for (u32 g = walk.next(sb); g < end; g = walk.next(sb)) {
        if (static_cast<u32>(found) >= per_block) return -EFBIG;
        u64 want = static_cast<u64>(g) * sbi->s_blocks_per_group + blk;
        if (p[found] != want) {
            ext4_warning(sb, "reserved GDT %llu missing grp %d (%llu)", static_cast<unsigned long long>(blk),
                         static_cast<int>(g), static_cast<unsigned long long>(want));
            return -EINVAL;
        }
        found++;
    }
    return found;
}

// Writes copies of a superblock or a descriptor block into the groups that
// carry them. Without `meta` the copy lies at the same offset in each
// backup group as the primary; with it, the descriptor block of a meta
// group is copied to the start of that meta group's second and last
// groups. A failure leaves the volume resized but marked for a full check.
void update_backups(super_block* sb, u64 blk_off, const void* data, unsigned size, bool meta) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 meta_first = meta ? ext4_get_group_number(sb, blk_off) : 0;
    u32 targets[2] = {meta_first + 1, meta_first + sbi->s_desc_per_block - 1};
    unsigned visited = 0;
    // The next group to write, or none.
    auto next = [&](u32 g) -> u32 {
        if (meta) {
            while (visited < 2) {
                u32 t = targets[visited++];
                if (visited == 2 && t == targets[0]) break;
                if (t < sbi->s_groups_count) return t;
            }
            return ~0u;
        }
        while (g < sbi->s_groups_count && !ext4_bg_has_super(sb, g)) g++;
        return g < sbi->s_groups_count ? g : ~0u;
    };
    int err = 0;
    u32 group = meta ? targets[0] : 1;
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
        handle = nullptr;
    }
    for (group = err ? group : next(1); !err && group != ~0u; group = next(group + 1)) {
        err = extend_or_restart_transaction(handle, 1);
        if (err) break;
        u64 block = meta ? ext4_group_first_block_no(sb, group) + (ext4_bg_has_super(sb, group) ? 1 : 0)
                         : static_cast<u64>(group) * sbi->s_blocks_per_group + blk_off;
        buffer_head* bh = __getblk(sb->s_bdev, block, blocksize(sb));
        if (!bh) {
            err = -ENOMEM;
            break;
        }
        int werr = ext4_journal_get_write_access(handle, bh);
        if (!werr) {
            lock_buffer(bh);
            memcpy(bh->b_addr, data, size);
            memset(bh->b_addr + size, 0, sb->s_blocksize - size);
            // A superblock copy gets its checksum here: the primary's may
            // be older than a change another CPU made meanwhile, and is not
            // ours to write outside a handle.
            if (data == sbi->s_es && ext4_has_metadata_csum(sb)) {
                auto* copy = reinterpret_cast<ext4_disk_super*>(bh->b_addr);
                copy->s_checksum = ext4_chksum(sbi, ~0u, copy, __builtin_offsetof(ext4_disk_super, s_checksum));
            }
            set_buffer_flag(bh, BUF_UPTODATE);
            unlock_buffer(bh);
            werr = ext4_handle_dirty_metadata(handle, nullptr, bh);
        }
        if (werr) ext4_std_error(sb, werr);
        brelse(bh);
    }
    if (handle) {
        int stop = ext4_journal_stop(handle);
        if (!err) err = stop;
    }
    if (err) {
        ext4_warning(sb, "can't update backup for group %u (err %d), forcing fsck on next reboot", group, err);
        sbi->s_mount_state &= static_cast<u16>(~STATE_VALID);
        {
            ext4_sb_change change(sb);
            sbi->s_es->s_state &= static_cast<u16>(~STATE_VALID);
        }
        mark_buffer_dirty(sbi->s_sbh);
    }
}

// Marks blocks o..o+add-1, the new tail of the last group, free: in its
// bitmap (where they were padding), its descriptor and the counters.
int ext4_group_add_blocks(handle_t* handle, super_block* sb, u64 o, u32 add) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!add) return 0;
    u32 group, off;
    ext4_get_group_no_and_offset(sb, o, &group, &off);
    if (off + add > sbi->s_blocks_per_group) {
        ext4_warning(sb, "too much blocks added to group %u\n", group);
        return -EINVAL;
    }
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gdp) return -EIO;
    // The group's own metadata is never handed out as free space.
    u64 last = o + add - 1, table = ext4_inode_table(sb, gdp);
    auto in_range = [&](u64 b) { return b >= o && b <= last; };
    auto in_table = [&](u64 b) { return b >= table && b < table + sbi->s_itb_per_group; };
    if (in_range(ext4_block_bitmap(sb, gdp)) || in_range(ext4_inode_bitmap(sb, gdp)) || in_table(o) ||
        in_table(last)) {
        ext4_error(sb, "Adding blocks in system zones - Block = %llu, count = %lu", static_cast<unsigned long long>(o),
                   static_cast<unsigned long>(add));
        return -EINVAL;
    }
    buffer_head* bitmap_bh = ext4_read_block_bitmap(sb, group);
    if (!bitmap_bh) return -EIO;
    int err = ext4_journal_get_write_access(handle, bitmap_bh);
    if (!err) err = ext4_journal_get_write_access(handle, gd_bh);
    if (err) {
        brelse(bitmap_bh);
        return err;
    }
    // The new tail was the bitmap's padding, all set: a clear bit there
    // is damage (reported outside the group lock: reports may sleep).
    {
        auto* map = reinterpret_cast<const unsigned long*>(bitmap_bh->b_addr);
        for (u32 k = off; k < off + add; k++)
            if (!test_bit(k, map))
                ext4_error(sb, "bit already cleared for block %llu", static_cast<unsigned long long>(o + (k - off)));
    }
    u32 cleared = 0;
    {
        ext4_meta_change bitmap_change(sb, bitmap_bh), desc_change(sb, gd_bh);
        ext4_group_lock(sb, group);
        auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
        for (u32 k = off; k < off + add; k++)
            if (test_and_clear_bit(k, map)) cleared++;
        ext4_mb_account_freed(sb, group, gdp, bitmap_bh, off, add, cleared);
        ext4_group_unlock(sb, group);
    }
    percpu_counter_add(&sbi->s_freeclusters_counter, cleared);
    err = ext4_handle_dirty_metadata(handle, nullptr, bitmap_bh);
    int err2 = ext4_handle_dirty_metadata(handle, nullptr, gd_bh);
    brelse(bitmap_bh);
    return err ? err : err2;
}

// ---- the descriptor-buffer table ----

// A copy of the table with room for descriptor block n (the next one).
buffer_head** grow_desc_table(super_block* sb, u32 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    auto** table = static_cast<buffer_head**>(vzalloc((n + 1) * sizeof(buffer_head*)));
    if (!table) {
        ext4_warning(sb, "not enough memory for %lu groups", static_cast<unsigned long>(n + 1));
        return nullptr;
    }
    memcpy(table, sbi->s_group_desc, sbi->s_gdb_count * sizeof(buffer_head*));
    return table;
}

// Publishes the grown table with bh as descriptor block n and gives back
// the old table, for retire_desc_table.
buffer_head** install_desc_table(super_block* sb, buffer_head** table, u32 n, buffer_head* bh) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    table[n] = bh;
    buffer_head** old = sbi->s_group_desc;
    rcu_assign_pointer(sbi->s_group_desc, table);
    sbi->s_gdb_count = n + 1;
    return old;
}

// Readers take the table under RCU: the old one goes after a grace period.
void retire_desc_table(buffer_head** old) {
    synchronize_rcu();
    vfree(old);
}

// The resize inode's double-indirect block: the list of reserved primaries.
buffer_head* read_resize_dind(super_block* sb, inode* ri) {
    u32 dind = EXT4_I(ri)->i_data[RESIZE_DIND_SLOT];
    if (!dind || dind >= ext4_blocks_count(EXT4_SB(sb)->s_es)) return nullptr;
    return __bread(sb->s_bdev, dind, blocksize(sb));
}

// Takes the reserved block after the descriptor table as descriptor block
// n, for the first group it describes: out of the resize inode's list and
// block count, zeroed, and into the table.
int add_new_gdb(handle_t* handle, super_block* sb, inode* ri, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    const u32 n = group / sbi->s_desc_per_block;
    const u32 per_block = blocksize(sb) / 4;
    const u64 gdblock = sbi->s_sbh->b_blocknr + 1 + n;
    if (test_opt(sb, MNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: ext4_add_new_gdb: adding group block %lu\n", static_cast<unsigned long>(n));
    if (!ri) return -EINVAL;
    buffer_head* gdb_bh = __bread(sb->s_bdev, gdblock, blocksize(sb));
    if (!gdb_bh) return -EIO;
    buffer_head* dind = nullptr;
    buffer_head** table = nullptr;
    ext4_iloc iloc;
    int backups = verify_reserved_gdb(sb, group, gdb_bh);
    int err = backups < 0 ? backups : 0;
    if (!err) {
        dind = read_resize_dind(sb, ri);
        if (!dind) err = -EIO;
    }
    auto* entries = dind ? reinterpret_cast<u32*>(dind->b_addr) : nullptr;
    if (!err && (gdblock > 0xFFFFFFFFull || entries[n % per_block] != gdblock)) {
        ext4_warning(sb, "new group %u GDT block %llu not reserved", group, static_cast<unsigned long long>(gdblock));
        err = -EINVAL;
    }
    if (!err) err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (!err) err = ext4_journal_get_write_access(handle, gdb_bh);
    if (!err) {
        err = ext4_journal_get_write_access(handle, dind);
        if (err) ext4_std_error(sb, err);
    }
    if (!err) err = ext4_reserve_inode_write(handle, ri, &iloc);
    if (!err) {
        table = grow_desc_table(sb, n);
        if (!table) {
            brelse(iloc.bh);
            err = -ENOMEM;
        }
    }
    if (err) {
        brelse(dind);
        brelse(gdb_bh);
        return err;
    }
    {
        ext4_meta_change change(sb, dind);
        entries[n % per_block] = 0;
    }
    err = ext4_handle_dirty_metadata(handle, nullptr, dind);
    if (err) ext4_std_error(sb, err);
    brelse(dind);
    ri->i_blocks -= static_cast<u64>(backups + 1) * (sb->s_blocksize >> 9);
    int err2 = ext4_mark_iloc_dirty(handle, ri, &iloc);
    if (err2) ext4_std_error(sb, err2);
    if (!err) err = err2;
    lock_buffer(gdb_bh);
    memset(gdb_bh->b_addr, 0, sb->s_blocksize);
    unlock_buffer(gdb_bh);
    err2 = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
    if (err2) ext4_std_error(sb, err2);
    if (!err) err = err2;
    // The table keeps the reference to the block from here on. The block
    // moves from the reserve to the table in two counts whose sum gives
    // the metadata of every backup group (a group's bitmap built meanwhile
    // reads it): the table's count first, the reserve's right after, so
    // the sum is never short of a block.
    buffer_head** old = install_desc_table(sb, table, n, gdb_bh);
    {
        ext4_sb_change change(sb);
        es->s_reserved_gdt_blocks--;
    }
    retire_desc_table(old);
    err2 = ext4_handle_dirty_super(handle, sb);
    if (err2) ext4_std_error(sb, err2);
    return err ? err : err2;
}

// Under the meta-group layout descriptor block n lies at the start of the
// first group it describes (after its superblock copy).
int add_new_gdb_meta_bg(handle_t* handle, super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 n = group / sbi->s_desc_per_block;
    u64 gdblock = ext4_group_first_block_no(sb, group) + (ext4_bg_has_super(sb, group) ? 1 : 0);
    buffer_head* gdb_bh = __bread(sb->s_bdev, gdblock, blocksize(sb));
    if (!gdb_bh) return -EIO;
    buffer_head** table = grow_desc_table(sb, n);
    if (!table) {
        brelse(gdb_bh);
        return -ENOMEM;
    }
    int err = ext4_journal_get_write_access(handle, gdb_bh);
    if (err) {
        vfree(table);
        brelse(gdb_bh);
        return err;
    }
    // Nothing else uses the block: the records of groups not added yet
    // start out blank rather than as whatever the disk held.
    lock_buffer(gdb_bh);
    memset(gdb_bh->b_addr, 0, sb->s_blocksize);
    unlock_buffer(gdb_bh);
    retire_desc_table(install_desc_table(sb, table, n, gdb_bh));
    return 0;
}

// The reserved descriptor blocks as a new backup group finds them: each
// primary read and its list of copies checked; `backups` is the number of
// copies each lists so far (the new one goes at that entry).
struct reserved_primaries {
    buffer_head** bh = nullptr;
    u32 count = 0;
    int backups = 0;
    ~reserved_primaries() {
        for (u32 k = 0; k < count; k++) brelse(bh[k]);
        kfree(bh);
    }
};

int read_reserved_primaries(super_block* sb, inode* ri, u32 group, reserved_primaries* rp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 reserved = sbi->s_es->s_reserved_gdt_blocks;
    const u32 per_block = blocksize(sb) / 4;
    if (!ri) return -EINVAL;
    rp->bh = static_cast<buffer_head**>(kzalloc(reserved * sizeof(buffer_head*), GFP_NOFS));
    if (!rp->bh) return -ENOMEM;
    buffer_head* dind = read_resize_dind(sb, ri);
    if (!dind) return -EIO;
    const auto* entries = reinterpret_cast<const u32*>(dind->b_addr);
    u64 blk = sbi->s_sbh->b_blocknr + 1 + sbi->s_gdb_count;
    u32 at = sbi->s_gdb_count % per_block;
    int err = 0;
    for (; rp->count < reserved; blk++, at = (at + 1) % per_block) {
        if (entries[at] != blk) {
            ext4_warning(sb, "reserved block %llu not at offset %ld", static_cast<unsigned long long>(blk),
                         static_cast<long>(at));
            err = -EINVAL;
            break;
        }
        buffer_head* bh = __bread(sb->s_bdev, blk, blocksize(sb));
        if (!bh) {
            err = -EIO;
            break;
        }
        rp->bh[rp->count++] = bh;
        rp->backups = verify_reserved_gdb(sb, group, bh);
        if (rp->backups < 0) {
            err = rp->backups;
            break;
        }
    }
    brelse(dind);
    return err;
}

// Records the copies in `group` of primaries [from, to) and gives them to
// the resize inode, in the handle's transaction.
int reserve_backup_range(handle_t* handle, super_block* sb, inode* ri, u32 group, reserved_primaries* rp, u32 from,
                         u32 to) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    int err = 0;
    for (u32 k = from; k < to && !err; k++) err = ext4_journal_get_write_access(handle, rp->bh[k]);
    ext4_iloc iloc;
    if (!err) err = ext4_reserve_inode_write(handle, ri, &iloc);
    if (err) return err;
    for (u32 k = from; k < to; k++) {
        auto* entries = reinterpret_cast<u32*>(rp->bh[k]->b_addr);
        {
            ext4_meta_change change(sb, rp->bh[k]);
            entries[rp->backups] =
                static_cast<u32>(static_cast<u64>(group) * sbi->s_blocks_per_group + rp->bh[k]->b_blocknr);
        }
        int e = ext4_handle_dirty_metadata(handle, nullptr, rp->bh[k]);
        if (e && !err) err = e;
    }
    ri->i_blocks += static_cast<u64>(to - from) * (sb->s_blocksize >> 9);
    if (int e = ext4_mark_iloc_dirty(handle, ri, &iloc); e && !err) err = e;
    return err;
}

// A new backup group carries copies of the reserved descriptor blocks too:
// each reserved primary gets the copy's block as its next entry, and the
// resize inode owns them.
int reserve_backup_gdb(handle_t* handle, super_block* sb, inode* ri, u32 group) {
    if (!EXT4_SB(sb)->s_es->s_reserved_gdt_blocks) return 0;
    reserved_primaries rp;
    int err = read_reserved_primaries(sb, ri, group, &rp);
    return err ? err : reserve_backup_range(handle, sb, ri, group, &rp, 0, rp.count);
}

// The same in transactions of their own, a share of the primaries each, for
// a journal whose transactions cannot hold every primary besides the
// descriptors (small volumes keep a large reserve in a small journal). It
// runs once the group is in: a crash before it ends leaves a resize inode
// the next check rebuilds; the volume itself stays whole.
int reserve_backup_gdb_apart(super_block* sb, inode* ri, u32 group) {
    if (!EXT4_SB(sb)->s_es->s_reserved_gdt_blocks) return 0;
    reserved_primaries rp;
    int err = read_reserved_primaries(sb, ri, group, &rp);
    const u32 share = max(1, EXT4_SB(sb)->s_journal->tx_max_blocks / 2 - 4);
    for (u32 from = 0; !err && from < rp.count; from += share) {
        u32 to = min(rp.count, from + share);
        handle_t* handle = start_resize_handle(sb, static_cast<int>(to - from + 2));
        if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
        err = reserve_backup_range(handle, sb, ri, group, &rp, from, to);
        int stop = ext4_journal_stop(handle);
        if (!err) err = stop;
    }
    return err;
}

// Whether a group added at a descriptor block's inside takes copies of the
// reserved blocks.
bool takes_reserved_copies(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    return group % sbi->s_desc_per_block && ext4_bg_has_super(sb, group) && sbi->s_es->s_reserved_gdt_blocks &&
           ext4_bg_num_gdb(sb, group);
}

// ---- adding a batch of groups ----

// Marks [block, block + count) in use in the block bitmaps of the batch's
// groups that hold it (a group whose bitmap is still to be built counts its
// own tables then).
int set_flexbg_block_bitmap(handle_t* handle, super_block* sb, ext4_group_batch* b, u64 block, u64 count) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 first = b->groups[0].group;
    while (count) {
        u32 group, off;
        ext4_get_group_no_and_offset(sb, block, &group, &off);
        u32 len = static_cast<u32>(min<u64>(count, sbi->s_blocks_per_group - off));
        if (group < first || group - first >= b->count) return -EINVAL;
        u32 idx = group - first;
        if (!(b->bg_flags[idx] & BG_BLOCK_UNINIT)) {
            int err = extend_or_restart_transaction(handle, 1);
            if (err) return err;
            buffer_head* bh = __getblk(sb->s_bdev, b->groups[idx].block_bitmap, blocksize(sb));
            if (!bh) return -ENOMEM;
            err = ext4_journal_get_write_access(handle, bh);
            if (!err) {
                set_bitmap_range(bh, off, off + len);
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
            }
            brelse(bh);
            if (err) return err;
        }
        block += len;
        count -= len;
    }
    return 0;
}

// The metadata of the batch's groups, in one transaction: descriptor
// copies in the backup groups, the tables zeroed where nobody will do it
// later, fresh bitmaps, and the new bitmaps and tables marked in use.
int setup_new_flex_group_blocks(super_block* sb, ext4_group_batch* b) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 reserved = sbi->s_es->s_reserved_gdt_blocks;
    const bool meta_bg = ext4_has_incompat(sb, INCOMPAT_META_BG);
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, 64);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int err = 0;
    for (u32 i = 0; i < b->count && !err; i++) {
        const ext4_group_layout& g = b->groups[i];
        const u64 start = ext4_group_first_block_no(sb, g.group);
        const u32 gdblocks = ext4_bg_num_gdb(sb, g.group);
        const bool super = ext4_bg_has_super(sb, g.group);
        bool copy = super;
        if (meta_bg) {
            u32 meta_first = g.group / sbi->s_desc_per_block * sbi->s_desc_per_block;
            copy = meta_first == g.group + 1 || meta_first == g.group + sbi->s_desc_per_block - 1;
        }
        if (copy) {
            for (u32 j = 0; j < gdblocks && !err; j++) {
                err = extend_or_restart_transaction(handle, 1);
                if (err) break;
                buffer_head* bh = __getblk(sb->s_bdev, start + (super ? 1 : 0) + j, blocksize(sb));
                if (!bh) {
                    err = -ENOMEM;
                    break;
                }
                err = ext4_journal_get_write_access(handle, bh);
                if (!err) {
                    lock_buffer(bh);
                    memcpy(bh->b_addr, desc_block(sb, j)->b_addr, sb->s_blocksize);
                    set_buffer_flag(bh, BUF_UPTODATE);
                    unlock_buffer(bh);
                    err = ext4_handle_dirty_metadata(handle, nullptr, bh);
                }
                brelse(bh);
            }
            if (!err && super && reserved) err = zero_blocks(sb, start + gdblocks + 1, reserved);
        }
        if (!err && (b->bg_flags[i] & BG_INODE_ZEROED)) err = zero_blocks(sb, g.inode_table, sbi->s_itb_per_group);
        if (!err && !(b->bg_flags[i] & BG_BLOCK_UNINIT)) {
            err = extend_or_restart_transaction(handle, 1);
            buffer_head* bh = err ? nullptr : bclean(handle, sb, g.block_bitmap);
            if (!err && IS_ERR(bh)) err = static_cast<int>(PTR_ERR(bh));
            if (!err) {
                set_bitmap_range(bh, 0, group_overhead(sb, g.group));
                ext4_mark_bitmap_end(static_cast<int>(g.blocks_count), static_cast<int>(sb->s_blocksize * 8),
                                     bh->b_addr);
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
                brelse(bh);
            }
        }
        if (!err && !(b->bg_flags[i] & BG_INODE_UNINIT)) {
            err = extend_or_restart_transaction(handle, 1);
            buffer_head* bh = err ? nullptr : bclean(handle, sb, g.inode_bitmap);
            if (!err && IS_ERR(bh)) err = static_cast<int>(PTR_ERR(bh));
            if (!err) {
                ext4_mark_bitmap_end(static_cast<int>(sbi->s_inodes_per_group), static_cast<int>(sb->s_blocksize * 8),
                                     bh->b_addr);
                err = ext4_handle_dirty_metadata(handle, nullptr, bh);
                brelse(bh);
            }
        }
    }
    // Bitmaps, then inode bitmaps, then tables, each merged into runs.
    for (int kind = 0; kind < 3 && !err; kind++) {
        auto where = [&](u32 i) {
            const ext4_group_layout& g = b->groups[i];
            return kind == 0 ? g.block_bitmap : kind == 1 ? g.inode_bitmap : g.inode_table;
        };
        const u64 len = kind == 2 ? sbi->s_itb_per_group : 1;
        u64 run = where(0), run_len = len;
        for (u32 i = 1; i < b->count && !err; i++) {
            if (where(i) == run + run_len) {
                run_len += len;
                continue;
            }
            err = set_flexbg_block_bitmap(handle, sb, b, run, run_len);
            run = where(i);
            run_len = len;
        }
        if (!err) err = set_flexbg_block_bitmap(handle, sb, b, run, run_len);
    }
    int stop = ext4_journal_stop(handle);
    return err ? err : stop;
}

// Descriptor blocks for the batch: existing ones declared to the journal
// (with the reserve's copies in a new backup group), new ones taken from
// the reserve or placed by the meta-group layout.
int add_new_descs(handle_t* handle, super_block* sb, inode* ri, ext4_group_batch* b, bool copies_done) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const bool meta_bg = ext4_has_incompat(sb, INCOMPAT_META_BG);
    int err = 0;
    for (u32 i = 0; i < b->count && !err; i++) {
        const u32 group = b->groups[i].group;
        const u32 off = group % sbi->s_desc_per_block;
        if (off) {
            err = ext4_journal_get_write_access(handle, desc_block(sb, group / sbi->s_desc_per_block));
            if (!err && !copies_done && takes_reserved_copies(sb, group))
                err = reserve_backup_gdb(handle, sb, ri, group);
        } else if (meta_bg) {
            err = add_new_gdb_meta_bg(handle, sb, group);
        } else {
            err = add_new_gdb(handle, sb, ri, group);
        }
    }
    return err;
}

void set_desc_location(super_block* sb, ext4_group_desc* gdp, const ext4_group_layout& g) {
    ext4_block_bitmap_set(sb, gdp, g.block_bitmap);
    ext4_inode_bitmap_set(sb, gdp, g.inode_bitmap);
    ext4_inode_table_set(sb, gdp, g.inode_table);
}

// The batch's descriptors, and the allocator's records of the groups.
int setup_new_descs(handle_t* handle, super_block* sb, ext4_group_batch* b) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    for (u32 i = 0; i < b->count; i++) {
        const ext4_group_layout& g = b->groups[i];
        buffer_head* gdb_bh = desc_block(sb, g.group / sbi->s_desc_per_block);
        auto* gdp = reinterpret_cast<ext4_group_desc*>(gdb_bh->b_addr +
                                                       (g.group % sbi->s_desc_per_block) * sbi->s_desc_size);
        {
            // The descriptor block holds older groups' descriptors too: it may
            // be under a write.
            ext4_meta_change change(sb, gdb_bh);
            memset(gdp, 0, sbi->s_desc_size);
            set_desc_location(sb, gdp, g);
            if (ext4_has_metadata_csum(sb)) {
                buffer_head* bb = __bread(sb->s_bdev, g.block_bitmap, blocksize(sb));
                buffer_head* ib = bb ? __bread(sb->s_bdev, g.inode_bitmap, blocksize(sb)) : nullptr;
                if (!ib) {
                    brelse(bb);
                    ext4_std_error(sb, -EIO);
                    return -EIO;
                }
                ext4_block_bitmap_csum_set(sb, g.group, gdp, bb);
                ext4_inode_bitmap_csum_set(sb, g.group, gdp, ib, sbi->s_inodes_per_group / 8);
                brelse(bb);
                brelse(ib);
            }
            ext4_free_group_clusters_set(
                sb, gdp, (static_cast<u32>(g.free_blocks_count) + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
            ext4_free_inodes_set(sb, gdp, sbi->s_inodes_per_group);
            if (has_desc_csum(sb)) ext4_itable_unused_set(sb, gdp, sbi->s_inodes_per_group);
            gdp->bg_flags = b->bg_flags[i];
            ext4_group_desc_csum_set(sb, g.group, gdp);
        }
        int err = ext4_handle_dirty_metadata(handle, nullptr, gdb_bh);
        if (err) {
            ext4_std_error(sb, err);
            return err;
        }
        err = ext4_mb_add_groupinfo(sb, g.group, gdp);
        if (err) return err;
        ext4_flex_totals_add(sb, g.group, ext4_free_group_clusters(sb, gdp),
                             static_cast<int>(ext4_free_inodes_count(sb, gdp)), 0);
    }
    return 0;
}

// The superblock's counts and the volume's counters for the batch. The
// group count goes last, after a write barrier: whoever sees a group sees
// its descriptor and allocator record.
void update_super(super_block* sb, ext4_group_batch* b) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    u64 blocks = 0;
    s64 free = 0;
    for (u32 i = 0; i < b->count; i++) {
        blocks += b->groups[i].blocks_count;
        free += b->groups[i].free_blocks_count;
    }
    const u64 old_blocks = ext4_blocks_count(es);
    const u64 reserve = div64_u64(ext4_r_blocks_count(es) * 100, old_blocks) * blocks / 100;
    const u32 inodes = sbi->s_inodes_per_group * b->count;
    ext4_sb_change change(sb);
    u64 v = old_blocks + blocks;
    es->s_blocks_count_lo = static_cast<u32>(v);
    es->s_blocks_count_hi = static_cast<u32>(v >> 32);
    v = ext4_free_blocks_count(es) + static_cast<u64>(free);
    es->s_free_blocks_count_lo = static_cast<u32>(v);
    es->s_free_blocks_count_hi = static_cast<u32>(v >> 32);
    es->s_inodes_count += inodes;
    es->s_free_inodes_count += inodes;
    smp_wmb();
    write_once(sbi->s_groups_count, sbi->s_groups_count + b->count);
    sbi->s_blockfile_groups = min(sbi->s_groups_count, 0xFFFFFFFFu / sbi->s_blocks_per_group);
    v = ext4_r_blocks_count(es) + reserve;
    es->s_r_blocks_count_lo = static_cast<u32>(v);
    es->s_r_blocks_count_hi = static_cast<u32>(v >> 32);
    percpu_counter_add(&sbi->s_freeclusters_counter, (free + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits);
    percpu_counter_add(&sbi->s_freeinodes_counter, inodes);
    // Without memory for the count the old figure stays: short by the
    // new groups' metadata, never counting it as free.
    bool counted = !ext4_calculate_overhead(sb);
    if (!counted) ext4_warning(sb, "overhead not recounted after resize");
    // A figure the superblock keeps is the next mount's: it follows, or
    // goes when it could not be counted (that mount then counts it).
    if (es->s_overhead_clusters) es->s_overhead_clusters = counted ? sbi->s_overhead : 0;
    if (test_opt(sb, MNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: added group %u:%llu blocks(%llu free %llu reserved)\n", b->count,
               static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(free),
               static_cast<unsigned long long>(reserve));
}

// Adds the batch's groups at the end of a volume that ends at a group
// boundary.
int ext4_flex_group_add(super_block* sb, inode* ri, ext4_group_batch* b) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    u32 last, off;
    ext4_get_group_no_and_offset(sb, ext4_blocks_count(es), &last, &off);
    if (!b->count || b->groups[0].group != sbi->s_groups_count || off) {
        ext4_warning(sb, "adding group %u to a volume of %u groups ending at offset %u", b->groups[0].group,
                     sbi->s_groups_count, off);
        return -EINVAL;
    }
    int err = setup_new_flex_group_blocks(sb, b);
    if (err) return err;
    const u32 first_desc = b->groups[0].group / sbi->s_desc_per_block;
    const u32 last_desc = b->groups[b->count - 1].group / sbi->s_desc_per_block;
    int credits = static_cast<int>(4 * b->count + es->s_reserved_gdt_blocks);
    // The reserved blocks' copies go after, on their own, when they would
    // not fit beside the descriptors.
    const bool copies_apart = sbi->s_journal && credits > sbi->s_journal->tx_max_blocks;
    if (copies_apart) credits = static_cast<int>(4 * b->count + 8);
    handle_t* handle = start_resize_handle(sb, credits);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (!err) err = add_new_descs(handle, sb, ri, b, copies_apart);
    if (!err) err = setup_new_descs(handle, sb, b);
    if (!err) {
        update_super(sb, b);
        err = ext4_handle_dirty_super(handle, sb);
    }
    int stop = ext4_journal_stop(handle);
    if (!err) err = stop;
    if (err) return err;
    for (u32 i = 0; copies_apart && i < b->count; i++) {
        u32 group = b->groups[i].group;
        if (!takes_reserved_copies(sb, group)) continue;
        // The groups are in: a missing list entry only costs the next
        // check a rebuild of the resize inode.
        if (int e = reserve_backup_gdb_apart(sb, ri, group)) {
            ext4_warning(sb, "can't reserve descriptor copies in group %u (err %d), forcing fsck on next reboot",
                         group, e);
            sbi->s_mount_state &= static_cast<u16>(~STATE_VALID);
            {
                ext4_sb_change change(sb);
                es->s_state &= static_cast<u16>(~STATE_VALID);
            }
            mark_buffer_dirty(sbi->s_sbh);
            break;
        }
    }
    update_backups(sb, sbi->s_sbh->b_blocknr, es, sizeof(*es), false);
    const bool meta_bg = ext4_has_incompat(sb, INCOMPAT_META_BG);
    u64 prev = 0;
    for (u32 n = first_desc; n <= last_desc; n++) {
        buffer_head* bh = desc_block(sb, n);
        if (bh->b_blocknr == prev) continue;
        // Descriptor blocks of the table before the meta-group layout keep
        // their copies where the superblock's are.
        update_backups(sb, bh->b_blocknr, bh->b_addr, blocksize(sb), meta_bg && n >= es->s_first_meta_bg);
        prev = bh->b_blocknr;
    }
    return 0;
}

// ---- resizing the whole volume ----

bool batch_alloc(ext4_group_batch* b, u32 room) {
    b->room = room;
    b->count = 0;
    b->groups = static_cast<ext4_group_layout*>(kmalloc(room * sizeof(ext4_group_layout), GFP_NOFS));
    b->bg_flags = static_cast<u16*>(kmalloc(room * sizeof(u16), GFP_NOFS));
    return b->groups && b->bg_flags;
}

void batch_free(ext4_group_batch* b) {
    kfree(b->groups);
    kfree(b->bg_flags);
    b->groups = nullptr;
    b->bg_flags = nullptr;
}

// The next batch towards n blocks: the groups from the current end up to
// the end of their flexible group or the target's last group. False when
// the volume has its size.
bool setup_next_batch(super_block* sb, ext4_group_batch* b, u64 n, u32 flex) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (ext4_blocks_count(sbi->s_es) == n) return false;
    const u32 first = sbi->s_groups_count;
    u32 n_group, n_off;
    ext4_get_group_no_and_offset(sb, n - 1, &n_group, &n_off);
    u32 last = min(first | (flex - 1), n_group);
    if (last - first + 1 > b->room) last = first + b->room - 1;
    b->count = last - first + 1;
    for (u32 i = 0; i < b->count; i++) {
        ext4_group_layout& g = b->groups[i];
        g = {};
        g.group = first + i;
        g.blocks_count = sbi->s_blocks_per_group;
        g.free_blocks_count = static_cast<s32>(sbi->s_blocks_per_group - group_overhead(sb, g.group));
        if (has_desc_csum(sb)) {
            b->bg_flags[i] = BG_BLOCK_UNINIT | BG_INODE_UNINIT;
            if (!test_opt(sb, MNT_INIT_ITABLE)) b->bg_flags[i] |= BG_INODE_ZEROED;
        } else {
            b->bg_flags[i] = BG_INODE_ZEROED;
        }
    }
    if (last == n_group) {
        // The target's last group keeps a built bitmap: its end is marked.
        if (has_desc_csum(sb)) b->bg_flags[b->count - 1] &= static_cast<u16>(~BG_BLOCK_UNINIT);
        if (n_off != sbi->s_blocks_per_group - 1) {
            ext4_group_layout& g = b->groups[b->count - 1];
            u32 cut = g.blocks_count - (n_off + 1);
            g.blocks_count = n_off + 1;
            g.free_blocks_count -= static_cast<s32>(cut);
        }
    }
    return true;
}

// Places the batch's bitmaps and inode tables in the free space after the
// first group's overhead, running on over following groups that have
// none; -ENOSPC when they do not fit.
int alloc_group_tables(super_block* sb, ext4_group_batch* b, u32 flex) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    const u32 first = b->groups[0].group, last = first + b->count - 1;
    const u16 mask = flex > 1 ? static_cast<u16>(~BG_BLOCK_UNINIT) : 0xFFFF;
    u32 src = first;
    u64 next_blk = 0, end_blk = 0;
    auto open_stretch = [&](u32 g) {
        if (g > last) return false;
        next_blk = ext4_group_first_block_no(sb, g) + group_overhead(sb, g);
        end_blk = ext4_group_first_block_no(sb, g) + b->groups[g - first].blocks_count;
        src = g;
        while (src < last && group_overhead(sb, src + 1) == 0) {
            src++;
            end_blk += b->groups[src - first].blocks_count;
        }
        return true;
    };
    // A placed run costs the groups it lies in.
    auto charge = [&](u64 blk, u64 len) {
        while (len) {
            u32 g, off;
            ext4_get_group_no_and_offset(sb, blk, &g, &off);
            u64 piece = min<u64>(len, sbi->s_blocks_per_group - off);
            b->groups[g - first].free_blocks_count -= static_cast<s32>(piece);
            b->bg_flags[g - first] &= mask;
            blk += piece;
            len -= piece;
        }
    };
    auto place = [&](u64 len, u64* where) {
        while (next_blk + len > end_blk)
            if (!open_stretch(src + 1)) return false;
        *where = next_blk;
        charge(next_blk, len);
        next_blk += len;
        return true;
    };
    if (!open_stretch(first)) return -ENOSPC;
    for (u32 i = 0; i < b->count; i++)
        if (!place(1, &b->groups[i].block_bitmap)) return -ENOSPC;
    for (u32 i = 0; i < b->count; i++)
        if (!place(1, &b->groups[i].inode_bitmap)) return -ENOSPC;
    for (u32 i = 0; i < b->count; i++)
        if (!place(sbi->s_itb_per_group, &b->groups[i].inode_table)) return -ENOSPC;
    if (test_opt(sb, MNT_DEBUG)) {
        printk(KERN_DEBUG "EXT4-fs: adding a flex group with %d groups, flexbg size is %d:\n",
               static_cast<int>(b->count), static_cast<int>(flex));
        for (u32 i = 0; i < b->count; i++)
            printk(KERN_DEBUG "adding %s group %u: %u blocks (%d free)\n",
                   ext4_bg_has_super(sb, b->groups[i].group) ? "normal" : "no-super", b->groups[i].group,
                   b->groups[i].blocks_count, b->groups[i].free_blocks_count);
    }
    return 0;
}

// Turns a volume whose reserve of descriptor blocks is used up (or that
// never had one) to the meta-group layout, where each new descriptor block
// lies in the groups it describes.
int ext4_convert_meta_bg(super_block* sb, inode* ri) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_msg(sb, KERN_INFO, "Converting file system to meta_bg");
    if (ri) {
        if (es->s_reserved_gdt_blocks) {
            ext4_error(sb, "Unexpected non-zero s_reserved_gdt_blocks");
            return -EPERM;
        }
        const u32* slots = EXT4_I(ri)->i_data;
        bool odd = ri->i_blocks != (sb->s_blocksize >> 9) || !slots[RESIZE_DIND_SLOT];
        for (unsigned k = 0; k < EXT4_N_BLOCKS; k++)
            if (k != RESIZE_DIND_SLOT && slots[k]) odd = true;
        if (odd) {
            ext4_error(sb, "corrupted/inconsistent resize inode");
            return -EINVAL;
        }
    }
    handle_t* handle = ext4_journal_start_sb(sb, EXT4_HT_RESIZE, ri ? 4 : 1);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    int err = ext4_journal_get_write_access(handle, sbi->s_sbh);
    if (!err) {
        ext4_sb_change change(sb);
        es->s_feature_compat &= ~COMPAT_RESIZE_INODE;
        es->s_feature_incompat |= INCOMPAT_META_BG;
        es->s_first_meta_bg = (sbi->s_groups_count + sbi->s_desc_per_block - 1) / sbi->s_desc_per_block;
    }
    if (!err) {
        err = ext4_handle_dirty_super(handle, sb);
        if (err) ext4_std_error(sb, err);
    }
    if (!err && ri) {
        u32 dind = EXT4_I(ri)->i_data[RESIZE_DIND_SLOT];
        ext4_free_blocks(handle, ri, nullptr, dind, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
        EXT4_I(ri)->i_data[RESIZE_DIND_SLOT] = 0;
        ri->i_blocks = 0;
        err = ext4_mark_inode_dirty(handle, ri);
        if (err) ext4_std_error(sb, err);
    }
    int stop = ext4_journal_stop(handle);
    return err ? err : stop;
}

inode* open_resize_inode(super_block* sb) {
    inode* ri = ext4_iget(sb, EXT4_RESIZE_INO);
    if (IS_ERR(ri)) ext4_warning(sb, "Error opening resize inode");
    return ri;
}

// The checks on a described group (all EINVAL): it must follow the last
// group, which must be full, and its bitmaps and table must lie inside it,
// clear of each other and of its superblock and descriptor copies.
int verify_group_input(super_block* sb, ext4_group_layout* in) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    const u64 start = ext4_blocks_count(es);
    const u64 end = start + in->blocks_count;
    const u32 group = in->group;
    const u32 overhead = group_overhead(sb, group);
    const u64 meta_end = start + overhead;
    const u64 itend = in->inode_table + sbi->s_itb_per_group;
    const u64 itlast = itend - 1;
    u32 off;
    ext4_get_group_no_and_offset(sb, start, nullptr, &off);
    in->free_blocks_count =
        static_cast<s32>(static_cast<s64>(in->blocks_count) - 2 - overhead - sbi->s_itb_per_group);
    if (test_opt(sb, MNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: adding %s group %u: %u blocks (%d free, %u reserved)\n",
               ext4_bg_has_super(sb, group) ? "normal" : "no-super", group, in->blocks_count,
               in->free_blocks_count, in->reserved_blocks);
    auto in_group = [&](u64 blk) { return blk >= start && blk < end; };
#define refuse(...)                      \
    do {                                 \
        ext4_warning(sb, __VA_ARGS__);   \
        return -EINVAL;                  \
    } while (0)
    using ull = unsigned long long;
    if (group != sbi->s_groups_count) refuse("Cannot add at group %u (only %u groups)", group, sbi->s_groups_count);
    if (off) refuse("Last group not full");
    if (in->reserved_blocks > in->blocks_count / 5) refuse("Reserved blocks too high (%u)", in->reserved_blocks);
    // A group longer than the others would overlap the next one's space.
    if (in->free_blocks_count < 0 || in->blocks_count > sbi->s_blocks_per_group)
        refuse("Bad blocks count %u", in->blocks_count);
    if (buffer_head* bh = __bread(sb->s_bdev, end - 1, blocksize(sb))) brelse(bh);
    else refuse("Cannot read last block (%llu)", static_cast<ull>(end - 1));
    if (!in_group(in->block_bitmap)) refuse("Block bitmap not in group (block %llu)", static_cast<ull>(in->block_bitmap));
    if (!in_group(in->inode_bitmap)) refuse("Inode bitmap not in group (block %llu)", static_cast<ull>(in->inode_bitmap));
    if (!in_group(in->inode_table) || !in_group(itlast) || itlast < in->inode_table)
        refuse("Inode table not in group (blocks %llu-%llu)", static_cast<ull>(in->inode_table), static_cast<ull>(itlast));
    if (in->inode_bitmap == in->block_bitmap)
        refuse("Block bitmap same as inode bitmap (%llu)", static_cast<ull>(in->block_bitmap));
    if (in->block_bitmap >= in->inode_table && in->block_bitmap < itend)
        refuse("Block bitmap (%llu) in inode table (%llu-%llu)", static_cast<ull>(in->block_bitmap),
                      static_cast<ull>(in->inode_table), static_cast<ull>(itlast));
    if (in->inode_bitmap >= in->inode_table && in->inode_bitmap < itend)
        refuse("Inode bitmap (%llu) in inode table (%llu-%llu)", static_cast<ull>(in->inode_bitmap),
                      static_cast<ull>(in->inode_table), static_cast<ull>(itlast));
    if (in->block_bitmap >= start && in->block_bitmap < meta_end)
        refuse("Block bitmap (%llu) in GDT table (%llu-%llu)", static_cast<ull>(in->block_bitmap),
                      static_cast<ull>(start), static_cast<ull>(meta_end - 1));
    if (in->inode_bitmap >= start && in->inode_bitmap < meta_end)
        refuse("Inode bitmap (%llu) in GDT table (%llu-%llu)", static_cast<ull>(in->inode_bitmap),
                      static_cast<ull>(start), static_cast<ull>(meta_end - 1));
    if ((in->inode_table >= start && in->inode_table < meta_end) || (itlast >= start && itlast < meta_end))
        refuse("Inode table (%llu-%llu) overlaps GDT table (%llu-%llu)", static_cast<ull>(in->inode_table),
                      static_cast<ull>(itlast), static_cast<ull>(start), static_cast<ull>(meta_end - 1));
#undef refuse
    return 0;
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
    {
        ext4_sb_change change(sb);
        es->s_blocks_count_lo = static_cast<u32>(blocks);
        es->s_blocks_count_hi = static_cast<u32>(blocks >> 32);
        es->s_free_blocks_count_lo = static_cast<u32>(free);
        es->s_free_blocks_count_hi = static_cast<u32>(free >> 32);
    }
    err = ext4_group_add_blocks(handle, sb, o, add);
    if (err) {
        ignore_result(ext4_journal_stop(handle));
        return err;
    }
    ignore_result(ext4_handle_dirty_super(handle, sb));
    err = ext4_journal_stop(handle);
    if (!err) {
        if (test_opt(sb, MNT_DEBUG))
            printk(KERN_DEBUG "EXT4-fs: extended group to %llu blocks\n", static_cast<unsigned long long>(blocks));
        update_backups(sb, sbi->s_sbh->b_blocknr, es, sizeof(*es), false);
    }
    return err;
}

int ext4_group_extend(super_block* sb, ext4_disk_super* es, u64 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u64 o = ext4_blocks_count(es);
    if (test_opt(sb, MNT_DEBUG))
        printk(KERN_DEBUG "EXT4-fs: extending last group from %llu to %llu blocks\n",
               static_cast<unsigned long long>(o), static_cast<unsigned long long>(n));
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
    buffer_head* bh = __bread(sb->s_bdev, o + add - 1, blocksize(sb));
    if (!bh) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    return ext4_group_extend_no_check(sb, o, static_cast<u32>(add));
}

int ext4_group_add(super_block* sb, const ext4_new_group_record* req) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    ext4_group_layout in = {req->group, req->block_bitmap, req->inode_bitmap, req->inode_table,
                            req->blocks_count, req->reserved_blocks, 0};
    const u32 reserved = ext4_bg_has_super(sb, in.group) ? es->s_reserved_gdt_blocks : 0;
    const u32 off = in.group % sbi->s_desc_per_block;
    if (off == 0 && !ext4_has_ro_compat(sb, RO_COMPAT_SPARSE_BACKUPS)) {
        ext4_warning(sb, "Can't resize non-sparse filesystem further");
        return -EPERM;
    }
    if (ext4_blocks_count(es) + in.blocks_count < ext4_blocks_count(es)) {
        ext4_warning(sb, "blocks_count overflow");
        return -EINVAL;
    }
    if (es->s_inodes_count + sbi->s_inodes_per_group < es->s_inodes_count) {
        ext4_warning(sb, "inodes_count overflow");
        return -EINVAL;
    }
    inode* ri = nullptr;
    if (reserved || off == 0) {
        if (!ext4_has_compat(sb, COMPAT_RESIZE_INODE) || !es->s_reserved_gdt_blocks) {
            ext4_warning(sb, "No reserved GDT blocks, can't resize");
            return -EPERM;
        }
        ri = open_resize_inode(sb);
        if (IS_ERR(ri)) return static_cast<int>(PTR_ERR(ri));
    }
    int err = verify_group_input(sb, &in);
    if (!err) err = ext4_alloc_flex_bg_array(sb, in.group + 1);
    if (!err) err = ext4_mb_alloc_groupinfo(sb, in.group + 1);
    if (!err) {
        u16 flags = 0;
        ext4_group_batch one = {&in, &flags, 1, 1};
        err = ext4_flex_group_add(sb, ri, &one);
    }
    if (ri) iput(ri);
    return err;
}

int ext4_resize_fs(super_block* sb, u64 n) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    ext4_disk_super* es = sbi->s_es;
    if (!n || n > max_addressable_blocks(sb)) return -EINVAL;
    buffer_head* bh = __bread(sb->s_bdev, n - 1, blocksize(sb));
    if (!bh) {
        ext4_warning(sb, "can't read last block, resize aborted");
        return -ENOSPC;
    }
    brelse(bh);
    const u32 flex = 1u << sbi->s_log_groups_per_flex;
    if (flex >= MAX_FLEX_BATCH) {
        ext4_warning(sb, "error: too many groups in a flexible group (%u)", flex);
        return -EINVAL;
    }
    u64 retry = 0;
    inode* ri = nullptr;
    ext4_group_batch batch = {};
    int err = 0;
    unsigned long last_report = 0;
    bool unchanged = false;  // asked for the size it has: nothing more to say
    for (;;) {
        const u64 o = ext4_blocks_count(es);
        ext4_msg(sb, KERN_INFO, "resizing filesystem from %llu to %llu blocks", static_cast<unsigned long long>(o),
                 static_cast<unsigned long long>(n));
        if (n < o) {
            ext4_warning(sb, "can't shrink FS - resize aborted");
            err = -EINVAL;
            break;
        }
        if (n == o) {
            unchanged = true;
            break;
        }
        u32 n_group, n_off, o_group, o_off;
        ext4_get_group_no_and_offset(sb, n - 1, &n_group, &n_off);
        if (n_group > 0xFFFFFFFFu / sbi->s_inodes_per_group) {
            ext4_warning(sb, "resize would cause inodes_count overflow");
            err = -EINVAL;
            break;
        }
        ext4_get_group_no_and_offset(sb, o - 1, &o_group, &o_off);
        const u32 dpb = sbi->s_desc_per_block;
        const u64 o_desc = (static_cast<u64>(sbi->s_groups_count) + dpb - 1) / dpb;
        u64 n_desc = (static_cast<u64>(n_group) + 1 + dpb - 1) / dpb;
        const bool has_resize_inode = ext4_has_compat(sb, COMPAT_RESIZE_INODE);
        const bool meta_bg = ext4_has_incompat(sb, INCOMPAT_META_BG);
        if (has_resize_inode) {
            if (meta_bg) {
                ext4_error(sb, "resize_inode and meta_bg enabled simultaneously");
                err = -EINVAL;
                break;
            }
            if (n_desc > o_desc + es->s_reserved_gdt_blocks) {
                // Grow as far as the reserve reaches first, the rest after
                // the switch to meta groups. The cut ends at a group's end.
                retry = n;
                n_desc = o_desc + es->s_reserved_gdt_blocks;
                n_group = static_cast<u32>(n_desc * dpb - 1);
                n = n_desc * dpb * sbi->s_blocks_per_group + es->s_first_data_block;
                n_off = sbi->s_blocks_per_group - 1;
            }
            if (!ri) {
                ri = open_resize_inode(sb);
                if (IS_ERR(ri)) {
                    err = static_cast<int>(PTR_ERR(ri));
                    ri = nullptr;
                    break;
                }
            }
        }
        if ((!has_resize_inode && !meta_bg) || n == o) {
            err = ext4_convert_meta_bg(sb, ri);
            if (ri) iput(ri);
            ri = nullptr;
            if (err) break;
            if (retry) {
                n = retry;
                retry = 0;
            }
            continue;
        }
        const u32 add = n_group == o_group ? static_cast<u32>(n - o) : sbi->s_blocks_per_group - (o_off + 1);
        if (add) {
            err = ext4_group_extend_no_check(sb, o, add);
            if (err) break;
        }
        if (ext4_blocks_count(es) != n) {
            err = ext4_alloc_flex_bg_array(sb, n_group + 1);
            if (!err) err = ext4_mb_alloc_groupinfo(sb, n_group + 1);
            if (err) break;
            if (!batch.groups && !batch_alloc(&batch, min(flex, n_group - sbi->s_groups_count + 1))) {
                err = -ENOMEM;
                break;
            }
            while (setup_next_batch(sb, &batch, n, flex)) {
                if (!last_report) {
                    last_report = jiffies;
                } else if (time_after(jiffies, last_report + 10 * HZ)) {
                    last_report = jiffies;
                    ext4_msg(sb, KERN_INFO, "resized to %llu blocks",
                             static_cast<unsigned long long>(ext4_blocks_count(es)));
                }
                // Tables that do not fit end the resize with what was added.
                if (alloc_group_tables(sb, &batch, flex)) {
                    retry = 0;
                    break;
                }
                err = ext4_flex_group_add(sb, ri, &batch);
                if (err) break;
            }
        }
        if (err || !retry) break;
        // The part the reserve allowed is done: on towards the target.
        batch_free(&batch);
        n = retry;
        retry = 0;
    }
    if (!err && !unchanged) ext4_msg(sb, KERN_INFO, "resized filesystem to %llu", static_cast<unsigned long long>(n));
    batch_free(&batch);
    if (ri) iput(ri);
    return err;
}
