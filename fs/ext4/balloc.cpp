// Block-group bitmaps and free-space accounting: group arithmetic, reading,
// initialising and validating block bitmaps, bitmap checksums, the fixed
// metadata of a group, the free-space test and the goal of an inode.
#include <ulvek/cpumask.h>
#include <ulvek/cred.h>
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "ext4.h"

u32 ext4_get_group_number(super_block* sb, u64 block) {
    u32 group;
    ext4_get_group_no_and_offset(sb, block, &group, nullptr);
    return group;
}

void ext4_get_group_no_and_offset(super_block* sb, u64 block, u32* group, u32* offset) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 rem;
    u64 g = div_u64_rem(block - sbi->s_es->s_first_data_block, sbi->s_blocks_per_group, &rem);
    if (group) *group = static_cast<u32>(g);
    if (offset) *offset = rem >> sbi->s_cluster_bits;
}

// ---- descriptor fields ----

namespace {

bool wide(super_block* sb) { return EXT4_SB(sb)->s_desc_size >= EXT4_DESC_SIZE_64; }

bool block_in_group(super_block* sb, u64 block, u32 group) { return ext4_get_group_number(sb, block) == group; }

// Clusters in a group: a full group, or what the last one holds.
u32 num_clusters_in_group(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 blocks;
    if (group == sbi->s_groups_count - 1) {
        // While groups are added the count of blocks runs ahead of the
        // count of groups, and the old last group is full by then.
        u64 left = ext4_blocks_count(sbi->s_es) - ext4_group_first_block_no(sb, group);
        blocks = static_cast<u32>(min<u64>(left, sbi->s_blocks_per_group));
    } else {
        blocks = sbi->s_blocks_per_group;
    }
    return (blocks + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

u32 num_base_meta_clusters(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 num = ext4_bg_has_super(sb, group) ? 1 : 0;
    if (!ext4_has_incompat(sb, INCOMPAT_META_BG) ||
        group < sbi->s_es->s_first_meta_bg * sbi->s_desc_per_block) {
        if (num) num += ext4_bg_num_gdb(sb, group) + sbi->s_es->s_reserved_gdt_blocks;
    } else {
        num += ext4_bg_num_gdb(sb, group);
    }
    return (num + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

}  // namespace

void ext4_block_bitmap_set(super_block* sb, ext4_group_desc* bg, u64 blk) {
    bg->bg_block_bitmap_lo = static_cast<u32>(blk);
    if (wide(sb)) bg->bg_block_bitmap_hi = static_cast<u32>(blk >> 32);
}
void ext4_inode_bitmap_set(super_block* sb, ext4_group_desc* bg, u64 blk) {
    bg->bg_inode_bitmap_lo = static_cast<u32>(blk);
    if (wide(sb)) bg->bg_inode_bitmap_hi = static_cast<u32>(blk >> 32);
}
void ext4_inode_table_set(super_block* sb, ext4_group_desc* bg, u64 blk) {
    bg->bg_inode_table_lo = static_cast<u32>(blk);
    if (wide(sb)) bg->bg_inode_table_hi = static_cast<u32>(blk >> 32);
}
void ext4_free_group_clusters_set(super_block* sb, ext4_group_desc* bg, u32 count) {
    bg->bg_free_blocks_count_lo = static_cast<u16>(count);
    if (wide(sb)) bg->bg_free_blocks_count_hi = static_cast<u16>(count >> 16);
}
void ext4_free_inodes_set(super_block* sb, ext4_group_desc* bg, u32 count) {
    bg->bg_free_inodes_count_lo = static_cast<u16>(count);
    if (wide(sb)) bg->bg_free_inodes_count_hi = static_cast<u16>(count >> 16);
}
void ext4_used_dirs_set(super_block* sb, ext4_group_desc* bg, u32 count) {
    bg->bg_used_dirs_count_lo = static_cast<u16>(count);
    if (wide(sb)) bg->bg_used_dirs_count_hi = static_cast<u16>(count >> 16);
}
void ext4_itable_unused_set(super_block* sb, ext4_group_desc* bg, u32 count) {
    bg->bg_itable_unused_lo = static_cast<u16>(count);
    if (wide(sb)) bg->bg_itable_unused_hi = static_cast<u16>(count >> 16);
}

void ext4_group_desc_csum_set(super_block* sb, u32 group, ext4_group_desc* gdp) {
    if (!ext4_has_metadata_csum(sb) && !ext4_has_ro_compat(sb, RO_COMPAT_UNINIT_BG)) return;
    gdp->bg_checksum = ext4_group_desc_csum(sb, group, gdp);
}

// ---- backups and fixed metadata ----

u32 ext4_bg_num_gdb(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 metagroup = group / sbi->s_desc_per_block;
    if (ext4_has_incompat(sb, INCOMPAT_META_BG) && metagroup >= sbi->s_es->s_first_meta_bg) {
        u32 first = metagroup * sbi->s_desc_per_block;
        u32 last = first + sbi->s_desc_per_block - 1;
        return group == first || group == first + 1 || group == last ? 1 : 0;
    }
    if (!ext4_bg_has_super(sb, group)) return 0;
    return ext4_has_incompat(sb, INCOMPAT_META_BG) ? sbi->s_es->s_first_meta_bg : sbi->s_gdb_count;
}

u32 ext4_free_clusters_after_init(super_block* sb, u32 group, ext4_group_desc* gdp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 n = num_base_meta_clusters(sb, group);
    u64 start = ext4_group_first_block_no(sb, group);
    u32 bitmaps[2] = {~0u, ~0u};
    u64 blocks[2] = {ext4_block_bitmap(sb, gdp), ext4_inode_bitmap(sb, gdp)};
    for (int k = 0; k < 2; k++) {
        if (!block_in_group(sb, blocks[k], group)) continue;
        u32 c = static_cast<u32>((blocks[k] - start) >> sbi->s_cluster_bits);
        if (c < n) continue;
        if (c == n) n++;
        else bitmaps[k] = c;
    }
    u32 itbl_cluster = ~0u;
    u64 table = ext4_inode_table(sb, gdp);
    for (u32 k = 0; k < sbi->s_itb_per_group; k++) {
        if (!block_in_group(sb, table + k, group)) continue;
        u32 c = static_cast<u32>((table + k - start) >> sbi->s_cluster_bits);
        if (c < n || c == bitmaps[0] || c == bitmaps[1] || c == itbl_cluster) continue;
        if (c == n) {
            n++;
        } else {
            n++;
            itbl_cluster = c;
        }
    }
    if (bitmaps[0] != ~0u) n++;
    if (bitmaps[1] != ~0u) n++;
    return num_clusters_in_group(sb, group) - n;
}

void ext4_mark_bitmap_end(int start_bit, int end_bit, char* bitmap) {
    if (start_bit >= end_bit) return;
    int k;
    for (k = start_bit; k < ((start_bit + 7) & ~7) && k < end_bit; k++) set_bit(k, reinterpret_cast<unsigned long*>(bitmap));
    if (k < end_bit) memset(bitmap + (k >> 3), 0xFF, (end_bit - k) >> 3);
}

u32 ext4_count_free(const char* bitmap, unsigned numchars) {
    u32 used = 0;
    for (unsigned k = 0; k < numchars; k++) used += __builtin_popcount(static_cast<u8>(bitmap[k]));
    return numchars * 8 - used;
}

// ---- checksums ----

namespace {

u32 bitmap_csum(super_block* sb, const void* data, unsigned size) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    return ext4_chksum(sbi, sbi->s_csum_seed, data, size);
}

constexpr u32 BG_BLOCK_BITMAP_CSUM_HI_END = 0x3A, BG_INODE_BITMAP_CSUM_HI_END = 0x3C;

}  // namespace

void ext4_block_bitmap_csum_set(super_block* sb, u32, ext4_group_desc* gdp, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return;
    u32 c = bitmap_csum(sb, bh->b_addr, EXT4_SB(sb)->s_clusters_per_group / 8);
    gdp->bg_block_bitmap_csum_lo = static_cast<u16>(c);
    if (EXT4_SB(sb)->s_desc_size >= BG_BLOCK_BITMAP_CSUM_HI_END) gdp->bg_block_bitmap_csum_hi = static_cast<u16>(c >> 16);
}

bool ext4_block_bitmap_csum_verify(super_block* sb, u32, ext4_group_desc* gdp, buffer_head* bh) {
    if (!ext4_has_metadata_csum(sb)) return true;
    u32 provided = gdp->bg_block_bitmap_csum_lo;
    u32 c = bitmap_csum(sb, bh->b_addr, EXT4_SB(sb)->s_clusters_per_group / 8);
    if (EXT4_SB(sb)->s_desc_size >= BG_BLOCK_BITMAP_CSUM_HI_END)
        provided |= static_cast<u32>(gdp->bg_block_bitmap_csum_hi) << 16;
    else
        c &= 0xFFFF;
    return provided == c;
}

void ext4_inode_bitmap_csum_set(super_block* sb, u32, ext4_group_desc* gdp, buffer_head* bh, unsigned sz) {
    if (!ext4_has_metadata_csum(sb)) return;
    u32 c = bitmap_csum(sb, bh->b_addr, sz);
    gdp->bg_inode_bitmap_csum_lo = static_cast<u16>(c);
    if (EXT4_SB(sb)->s_desc_size >= BG_INODE_BITMAP_CSUM_HI_END) gdp->bg_inode_bitmap_csum_hi = static_cast<u16>(c >> 16);
}

bool ext4_inode_bitmap_csum_verify(super_block* sb, u32, ext4_group_desc* gdp, buffer_head* bh, unsigned sz) {
    if (!ext4_has_metadata_csum(sb)) return true;
    u32 provided = gdp->bg_inode_bitmap_csum_lo;
    u32 c = bitmap_csum(sb, bh->b_addr, sz);
    if (EXT4_SB(sb)->s_desc_size >= BG_INODE_BITMAP_CSUM_HI_END)
        provided |= static_cast<u32>(gdp->bg_inode_bitmap_csum_hi) << 16;
    else
        c &= 0xFFFF;
    return provided == c;
}

// ---- reading block bitmaps ----

bool ext4_bitmap_lock_for_fill(buffer_head* bh) {
    if (buffer_uptodate(bh) && buffer_flag(bh, BUF_BITMAP_VALID)) return false;
    lock_buffer(bh);
    if (buffer_flag(bh, BUF_BITMAP_VALID)) {
        unlock_buffer(bh);
        return false;
    }
    return true;
}

bool ext4_bitmap_read_locked(buffer_head* bh) {
    if (!buffer_uptodate(bh)) {
        get_bh(bh);
        bh->b_done = end_buffer_read_sync;
        ignore_result(submit_bh(OP_META | OP_PRIO, bh));
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh)) return false;
    } else {
        unlock_buffer(bh);
    }
    set_buffer_flag(bh, BUF_BITMAP_VALID);
    return true;
}

void ext4_mark_bbitmap_corrupt(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!sbi->s_group_info) return;
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    if (!test_and_set_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state))
        percpu_counter_add(&sbi->s_freeclusters_counter, -static_cast<s64>(grp->bb_free));
}

namespace {

// Builds the bitmap of a group whose bitmap was never written.
int init_block_bitmap(super_block* sb, buffer_head* bh, u32 group, ext4_group_desc* gdp) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    // A descriptor that fails its checksum vouches for neither bitmap.
    if (!ext4_group_desc_csum_verify(sb, group, gdp)) {
        ext4_mark_bbitmap_corrupt(sb, group);
        ext4_mark_ibitmap_corrupt(sb, group, gdp);
        return -EIO;
    }
    memset(bh->b_addr, 0, sb->s_blocksize);
    u32 n = num_base_meta_clusters(sb, group);
    for (u32 k = 0; k < n; k++) set_bit(k, reinterpret_cast<unsigned long*>(bh->b_addr));
    u64 start = ext4_group_first_block_no(sb, group);
    bool flex = ext4_has_incompat(sb, INCOMPAT_FLEX_BG);
    auto mark = [&](u64 b) {
        if (flex && !block_in_group(sb, b, group)) return;
        set_bit(static_cast<unsigned>((b - start) >> sbi->s_cluster_bits), reinterpret_cast<unsigned long*>(bh->b_addr));
    };
    mark(ext4_block_bitmap(sb, gdp));
    mark(ext4_inode_bitmap(sb, gdp));
    u64 table = ext4_inode_table(sb, gdp);
    for (u32 k = 0; k < sbi->s_itb_per_group; k++) mark(table + k);
    ext4_mark_bitmap_end(static_cast<int>(num_clusters_in_group(sb, group)), static_cast<int>(sb->s_blocksize * 8),
                         bh->b_addr);
    ext4_block_bitmap_csum_set(sb, group, gdp, bh);
    ext4_group_desc_csum_set(sb, group, gdp);
    return 0;
}

// The structure check and checksum of a read bitmap; true when usable.
bool validate_block_bitmap(super_block* sb, ext4_group_desc* gdp, u32 group, buffer_head* bh) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (buffer_flag(bh, BUF_VERIFIED)) return true;
    ext4_group_lock(sb, group);
    u64 bad = 0;
    if (!ext4_has_incompat(sb, INCOMPAT_FLEX_BG)) {
        u64 start = ext4_group_first_block_no(sb, group);
        auto* map = reinterpret_cast<const unsigned long*>(bh->b_addr);
        u64 b = ext4_block_bitmap(sb, gdp);
        u64 ib = ext4_inode_bitmap(sb, gdp);
        u64 t = ext4_inode_table(sb, gdp);
        u32 toff = static_cast<u32>((t - start) >> sbi->s_cluster_bits);
        u32 tend = static_cast<u32>((t - start + sbi->s_itb_per_group) >> sbi->s_cluster_bits);
        if (!test_bit(static_cast<unsigned>((b - start) >> sbi->s_cluster_bits), map)) bad = b;
        else if (!test_bit(static_cast<unsigned>((ib - start) >> sbi->s_cluster_bits), map)) bad = ib;
        else if (find_next_zero_bit(map, tend, toff) < tend) bad = t;
    }
    if (bad) {
        ext4_group_unlock(sb, group);
        ext4_error(sb, "bg %u: block %llu: invalid block bitmap", group, bad);
        ext4_mark_bbitmap_corrupt(sb, group);
        return false;
    }
    if (!ext4_block_bitmap_csum_verify(sb, group, gdp, bh)) {
        ext4_group_unlock(sb, group);
        ext4_error(sb, "bg %u: bad block bitmap checksum", group);
        ext4_mark_bbitmap_corrupt(sb, group);
        return false;
    }
    set_buffer_flag(bh, BUF_VERIFIED);
    ext4_group_unlock(sb, group);
    return true;
}

}  // namespace

buffer_head* ext4_read_block_bitmap(super_block* sb, u32 group) {
    buffer_head* gd_bh;
    ext4_group_desc* gdp = ext4_get_group_desc(sb, group, &gd_bh);
    if (!gdp) return nullptr;
    u64 bitmap_blk = ext4_block_bitmap(sb, gdp);
    if (!ext4_block_in_volume(EXT4_SB(sb), bitmap_blk, 1)) {
        ext4_error(sb, "Invalid block bitmap block %llu in block_group %u", bitmap_blk, group);
        return nullptr;
    }
    buffer_head* bh = __getblk(sb->s_bdev, bitmap_blk, static_cast<unsigned>(sb->s_blocksize));
    if (!bh) {
        ext4_error(sb, "Cannot get buffer for block bitmap - block_group = %u, block_bitmap = %llu", group, bitmap_blk);
        return nullptr;
    }
    if (!ext4_bitmap_lock_for_fill(bh)) goto verify;
    if (read_once(gdp->bg_flags) & BG_BLOCK_UNINIT) {
        int err;
        {
            // Building the bitmap sets its checksum in the descriptor.
            ext4_meta_change desc_change(sb, gd_bh);
            ext4_group_lock(sb, group);
            err = init_block_bitmap(sb, bh, group, gdp);
            set_buffer_flag(bh, BUF_BITMAP_VALID);
            set_buffer_flag(bh, BUF_UPTODATE);
            ext4_group_unlock(sb, group);
        }
        unlock_buffer(bh);
        if (err) {
            ext4_error(sb, "Checksum bad for grp %u", group);
            brelse(bh);
            return nullptr;
        }
        set_buffer_flag(bh, BUF_VERIFIED);
        return bh;
    }
    if (!ext4_bitmap_read_locked(bh)) {
        ext4_error(sb, "Cannot read block bitmap - block_group = %u, block_bitmap = %llu", group, bitmap_blk);
        brelse(bh);
        return nullptr;
    }
verify:
    if (!validate_block_bitmap(sb, gdp, group, bh)) {
        brelse(bh);
        return nullptr;
    }
    return bh;
}

// ---- counting and the free-space test ----

namespace {

// The sum of a descriptor count over the groups, leaving out those skip()
// names.
template <typename Count, typename Skip>
u64 sum_over_groups(super_block* sb, Count count, Skip skip) {
    u64 n = 0;
    for (u32 g = 0; g < EXT4_SB(sb)->s_groups_count; g++) {
        ext4_group_desc* gdp = ext4_get_group_desc(sb, g, nullptr);
        if (gdp && !skip(g)) n += count(sb, gdp);
    }
    return n;
}

}  // namespace

u64 ext4_count_free_clusters(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    return sum_over_groups(sb, ext4_free_group_clusters, [sb, sbi](u32 g) {
        return sbi->s_group_info && test_bit(GROUPINFO_BBITMAP_CORRUPT, &ext4_get_group_info(sb, g)->bb_state);
    });
}

u64 ext4_count_free_inodes(super_block* sb) {
    return sum_over_groups(sb, ext4_free_inodes_count, [](u32) { return false; });
}

// Clusters promised to delayed writes (the dirty count) are spoken for.
bool ext4_has_free_clusters(ext4_volume_info* sbi, s64 nclusters, unsigned flags) {
    s64 free = percpu_counter_read_positive(&sbi->s_freeclusters_counter);
    // The pool held back for allocations that must not fail, then the
    // root-reserved blocks on top.
    s64 resv = atomic64_read(&sbi->s_resv_clusters);
    s64 dirty = percpu_counter_read_positive(&sbi->s_dirtyclusters_counter);
    s64 rsv = static_cast<s64>(ext4_r_blocks_count(sbi->s_es) >> sbi->s_cluster_bits) + resv;
    if (free - (nclusters + rsv + dirty) < 4 * static_cast<s64>(percpu_counter_batch) * num_possible_cpus()) {
        free = percpu_counter_sum(&sbi->s_freeclusters_counter);
        dirty = percpu_counter_sum(&sbi->s_dirtyclusters_counter);
        if (free < 0) free = 0;
        if (dirty < 0) dirty = 0;
    }
    nclusters += dirty;
    if (free >= rsv + nclusters) return true;
    const cred* c = current->cred;
    bool in_resgid = sbi->s_resgid != 0 && (c->fsgid == sbi->s_resgid || groups_search(c->group_info, sbi->s_resgid));
    // The root-reserved blocks for their owner; the pool, on top, for
    // allocations that may use it, whoever makes them (a tree block of a
    // root writer's delayed run among them).
    if ((c->fsuid == sbi->s_resuid || in_resgid || capable(CAP_SYS_RESOURCE) || (flags & ALLOC_USE_ROOT_BLOCKS)) &&
        free >= nclusters + resv)
        return true;
    return (flags & ALLOC_USE_RESERVED) && free >= nclusters;
}

int ext4_claim_free_clusters(ext4_volume_info* sbi, s64 nclusters, unsigned flags) {
    if (!ext4_has_free_clusters(sbi, nclusters, flags)) return -ENOSPC;
    percpu_counter_add(&sbi->s_dirtyclusters_counter, nclusters);
    return 0;
}

// Without a journal nothing that was freed can become free later.
// Blocks freed by the running or committing transaction come free at its
// commit: worth forcing it and trying again, up to four times, when the
// volume has free clusters at all and a commit did happen.
int ext4_should_retry_alloc(super_block* sb, int* retries) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    if (!ext4_has_free_clusters(sbi, 1, 0) || (*retries)++ >= 4 || !sbi->s_journal) return 0;
    jbd2_journal* j = sbi->s_journal;
    if (jbd2_journal_force_commit_nested(j)) return 1;
    // A commit that is done but still handing its freed blocks back counts
    // as one: they are free once it has finished.
    const tid_t done = read_once(j->done_tid);
    if (!tid_gt(done, read_once(j->notified_tid))) return 0;
    return jbd2_log_wait_commit(j, done) == 0;
}

u64 ext4_inode_to_goal_block(inode* i) {
    ext4_incore_inode* ei = EXT4_I(i);
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    u32 group = ei->i_block_group;
    u32 flex_size = 1u << sbi->s_log_groups_per_flex;
    if (ext4_has_incompat(i->i_sb, INCOMPAT_FLEX_BG) && flex_size >= 4) {
        group &= ~(flex_size - 1);
        if (S_ISREG(i->i_mode)) group++;
        if (group >= sbi->s_groups_count) group = ei->i_block_group;
    }
    u64 bg_start = ext4_group_first_block_no(i->i_sb, group);
    // Delayed allocation gathers a writer's blocks itself: no colour.
    if (test_opt(i->i_sb, MNT_DELALLOC)) return bg_start;
    u64 last_block = ext4_blocks_count(sbi->s_es) - 1;
    u32 colour = static_cast<u32>(current->pid % 16);
    if (bg_start + sbi->s_blocks_per_group <= last_block)
        return bg_start + colour * (sbi->s_blocks_per_group / 16);
    return bg_start + colour * ((last_block - bg_start) / 16);
}

u64 ext4_new_meta_blocks(handle_t* handle, inode* i, u64 goal, unsigned flags, unsigned* count, int* errp) {
    ext4_alloc_request ar = {};
    ar.owner = i;
    ar.goal = goal;
    ar.len = count ? *count : 1;
    ar.flags = flags;
    u64 ret = ext4_mb_new_blocks(handle, &ar, errp);
    if (count) *count = ar.len;
    return ret;
}
