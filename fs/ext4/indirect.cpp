// The indirect block map of files without extents: twelve direct blocks,
// then one single, one double and one triple indirect block: mapping,
// allocation along a branch, and freeing ranges of it.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

constexpr int EXT4_NDIR_BLOCKS = 12, EXT4_IND_BLOCK = 12, EXT4_DIND_BLOCK = 13, EXT4_TIND_BLOCK = 14;

// The path of slot offsets from the inode to the block; its depth
// (1 to 4), or 0 when the block lies beyond the map. *boundary receives
// how many further slots of the last level follow.
int ext4_block_to_path(inode* i, u32 block, u32 offsets[4], u32* boundary) {
    int ptrs_bits = EXT4_SB(i->i_sb)->s_addr_per_block_bits;
    u32 ptrs = 1u << ptrs_bits;
    u32 direct = EXT4_NDIR_BLOCKS, indirect = ptrs;
    u64 dbl = static_cast<u64>(ptrs) << ptrs_bits;
    u64 b = block;
    int n = 0;
    u32 final = 0;
    if (b < direct) {
        offsets[n++] = static_cast<u32>(b);
        final = direct;
    } else if ((b -= direct) < indirect) {
        offsets[n++] = EXT4_IND_BLOCK;
        offsets[n++] = static_cast<u32>(b);
        final = ptrs;
    } else if ((b -= indirect) < dbl) {
        offsets[n++] = EXT4_DIND_BLOCK;
        offsets[n++] = static_cast<u32>(b >> ptrs_bits);
        offsets[n++] = static_cast<u32>(b & (ptrs - 1));
        final = ptrs;
    } else if (((b -= dbl) >> (2 * ptrs_bits)) < ptrs) {
        offsets[n++] = EXT4_TIND_BLOCK;
        offsets[n++] = static_cast<u32>(b >> (2 * ptrs_bits));
        offsets[n++] = static_cast<u32>((b >> ptrs_bits) & (ptrs - 1));
        offsets[n++] = static_cast<u32>(b & (ptrs - 1));
        final = ptrs;
    } else {
        ext4_warning(i->i_sb, "block %lu > max in inode %lu", static_cast<unsigned long>(block), i->i_ino);
        return 0;
    }
    // Slots left after this one in its array (twelve direct slots are not
    // a power of two: a mask would let a run reach the indirect slots).
    *boundary = final - 1 - offsets[n - 1] % final;
    return n;
}

}  // namespace

int ext4_ind_check_inode(inode* i) { return ext4_check_blockref(i, EXT4_I(i)->i_data, EXT4_N_BLOCKS); }

namespace {

// A zeroed indirect block at blk, written through the handle.
int init_indirect_block(handle_t* handle, inode* i, u64 blk) {
    buffer_head* bh = __getblk(i->i_sb->s_bdev, blk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) return -ENOMEM;
    lock_buffer(bh);
    int err = ext4_journal_get_create_access(handle, bh);
    if (!err) {
        memset(bh->b_addr, 0, i->i_sb->s_blocksize);
        set_buffer_flag(bh, BUF_UPTODATE);
    }
    unlock_buffer(bh);
    if (!err) err = ext4_handle_dirty_metadata(handle, i, bh);
    brelse(bh);
    return err;
}

// Allocates the missing levels of a branch and n data blocks at its end
// (n empty slots follow in the last level). Slot references are updated
// as each level exists, so a failure leaves a consistent map. lblk: the
// first data block's place in the file; flags: the mapping request's.
int alloc_branch(handle_t* handle, inode* i, const u32* offsets, int depth, u32 lblk, unsigned n, int flags,
                 u64* first) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    ext4_incore_inode* ei = EXT4_I(i);
    u32* slots = ei->i_data;
    buffer_head* bh = nullptr;
    u64 goal = ext4_inode_to_goal_block(i);
    int err = 0;
    for (int level = 0; level < depth; level++) {
        u32* slot = slots + offsets[level];
        // Prefer the block after the previous slot's.
        for (u32 k = offsets[level]; k-- > 0;)
            if (slots[k]) {
                goal = slots[k] + 1;
                break;
            }
        if (level < depth - 1) {
            if (!*slot) {
                // Writeback of delayed blocks may take the reserved pool:
                // their data has its clusters, not the map's blocks.
                unsigned meta = ALLOC_HINT_METADATA | (flags & GET_BLOCKS_METADATA_NOFAIL ? ALLOC_USE_RESERVED : 0);
                u64 blk = ext4_new_meta_blocks(handle, i, goal, meta, nullptr, &err);
                if (!blk) break;
                err = init_indirect_block(handle, i, blk);
                if (err) {
                    ext4_free_blocks(handle, i, nullptr, blk, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
                    break;
                }
                *slot = static_cast<u32>(blk);
                err = bh ? ext4_handle_dirty_metadata(handle, i, bh) : ext4_mark_inode_dirty(handle, i);
                if (err) break;
            } else if (!ext4_data_block_valid(sbi, *slot, 1)) {
                EXT4_ERROR_INODE_BLOCK(i, *slot, "invalid indirect block");
                err = -EFSCORRUPTED;
                break;
            }
            goal = *slot + 1;
            u64 next = *slot;
            brelse(bh);
            bh = __bread(i->i_sb->s_bdev, next, static_cast<unsigned>(i->i_sb->s_blocksize));
            if (!bh) {
                err = -EIO;
                break;
            }
            err = ext4_journal_get_write_access(handle, bh);
            if (err) break;
            slots = reinterpret_cast<u32*>(bh->b_addr);
            continue;
        }
        ext4_alloc_request ar = {};
        ar.owner = i;
        ar.goal = goal;
        ar.logical = lblk;
        ar.len = n;
        ar.flags = ALLOC_HINT_DATA | (flags & GET_BLOCKS_DELALLOC_RESERVE ? ALLOC_DELALLOC_RESERVED : 0);
        u64 blk = ext4_mb_new_blocks(handle, &ar, &err);
        if (!blk) break;
        // Block maps hold 32-bit numbers.
        if (blk + ar.len - 1 > 0xFFFFFFFFULL) {
            ext4_free_blocks(handle, i, nullptr, blk, ar.len, 0);
            // The blocks stay delayed: their reservations come back.
            if (flags & GET_BLOCKS_DELALLOC_RESERVE) ext4_da_restore_reserve_space(i, static_cast<int>(ar.len));
            err = -ENOSPC;
            break;
        }
        for (unsigned k = 0; k < ar.len; k++) slot[k] = static_cast<u32>(blk + k);
        err = bh ? ext4_handle_dirty_metadata(handle, i, bh) : ext4_mark_inode_dirty(handle, i);
        *first = blk;
        if (!err) err = static_cast<int>(ar.len);
    }
    brelse(bh);
    return err;
}

}  // namespace

int ext4_ind_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags) {
    u32 offsets[4], boundary = 0;
    int depth = ext4_block_to_path(i, map->m_lblk, offsets, &boundary);
    if (depth == 0) return -EIO;
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    const u32* slots = EXT4_I(i)->i_data;
    buffer_head* bh = nullptr;
    u32 key = slots[offsets[0]];
    int level = 1;
    for (; level < depth && key; level++) {
        if (!ext4_data_block_valid(sbi, key, 1)) {
            EXT4_ERROR_INODE_BLOCK(i, key, "invalid indirect block");
            brelse(bh);
            return -EIO;
        }
        brelse(bh);
        bh = __bread(i->i_sb->s_bdev, key, static_cast<unsigned>(i->i_sb->s_blocksize));
        if (!bh) return -EIO;
        slots = reinterpret_cast<const u32*>(bh->b_addr);
        key = slots[offsets[level]];
    }
    int ret = 0;
    if (!key) {
        // A hole: count the empty slots that follow in the same block.
        unsigned n = 1;
        if (level == depth) {
            const u32* p = slots + offsets[depth - 1] + 1;
            while (n < map->m_len && n <= boundary && !*p) {
                n++;
                p++;
            }
        }
        if (map->m_len > n) map->m_len = n;
        brelse(bh);
        if (!(flags & GET_BLOCKS_CREATE)) return 0;
        if (level < depth) map->m_len = 1;
        if (map->m_lblk + static_cast<u64>(map->m_len) > (static_cast<u64>(sbi->s_bitmap_maxbytes) >> i->i_blkbits))
            return -EFBIG;
        u64 first = 0;
        ret = alloc_branch(handle, i, offsets, depth, map->m_lblk, map->m_len, flags, &first);
        if (ret > 0) {
            map->m_len = static_cast<unsigned>(ret);
            map->m_pblk = first;
            map->m_flags |= EXT4_MAP_MAPPED | EXT4_MAP_NEW;
        }
        return ret;
    } else if (!ext4_data_block_valid(sbi, key, 1)) {
        EXT4_ERROR_INODE_BLOCK(i, key, "invalid data block");
        ret = -EIO;
    } else {
        // Contiguous runs within one slot array are mapped at once.
        unsigned n = 1;
        const u32* p = slots + offsets[depth - 1];
        while (n < map->m_len && n <= boundary && p[n] == key + n) n++;
        map->m_len = n;
        map->m_pblk = key;
        map->m_flags |= EXT4_MAP_MAPPED;
        if (n > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
        ret = static_cast<int>(n);
    }
    brelse(bh);
    return ret;
}

namespace {

// Frees what the reference *ref (a block at `level` levels above the data,
// 0 = a data block) maps inside logical blocks start..end, the reference
// covering base..base+span-1. Clears *ref when all it covered went; true
// when the holder changed.
bool free_branch(handle_t* handle, inode* i, u32* ref, int level, u64 base, u64 span, u64 start, u64 end) {
    if (!*ref || base > end || base + span - 1 < start) return false;
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    u32 blk = *ref;
    if (!ext4_data_block_valid(sbi, blk, 1)) {
        EXT4_ERROR_INODE_BLOCK(i, blk, "invalid block reference, not freed");
        *ref = 0;
        return true;
    }
    bool whole = base >= start && base + span - 1 <= end;
    if (level == 0) {
        ext4_free_blocks(handle, i, nullptr, blk, 1, ext4_data_free_flags(i));
        *ref = 0;
        return true;
    }
    buffer_head* bh = __bread(i->i_sb->s_bdev, blk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) {
        EXT4_ERROR_INODE_BLOCK(i, blk, "cannot read indirect block");
        return false;
    }
    ignore_result(ext4_journal_get_write_access(handle, bh));
    u32 ptrs = 1u << sbi->s_addr_per_block_bits;
    u64 child_span = span / ptrs;
    auto* slots = reinterpret_cast<u32*>(bh->b_addr);
    bool changed = false, empty = true;
    for (u32 k = 0; k < ptrs; k++) {
        if (free_branch(handle, i, &slots[k], level - 1, base + k * child_span, child_span, start, end))
            changed = true;
        if (slots[k]) empty = false;
    }
    if (whole || empty) {
        brelse(bh);
        ext4_free_blocks(handle, i, nullptr, blk, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
        *ref = 0;
        return true;
    }
    if (changed) ignore_result(ext4_handle_dirty_metadata(handle, i, bh));
    brelse(bh);
    return false;
}

}  // namespace

int ext4_ind_remove_space(handle_t* handle, inode* i, u32 start, u32 end) {
    ext4_discard_preallocations(i);
    if (int err = ext4_es_remove_extent(i, start, end - start + 1)) return err;
    u32* d = EXT4_I(i)->i_data;
    u64 ptrs = 1ULL << EXT4_SB(i->i_sb)->s_addr_per_block_bits;
    for (u32 k = 0; k < EXT4_NDIR_BLOCKS; k++) free_branch(handle, i, &d[k], 0, k, 1, start, end);
    u64 base = EXT4_NDIR_BLOCKS;
    free_branch(handle, i, &d[EXT4_IND_BLOCK], 1, base, ptrs, start, end);
    base += ptrs;
    free_branch(handle, i, &d[EXT4_DIND_BLOCK], 2, base, ptrs * ptrs, start, end);
    base += ptrs * ptrs;
    free_branch(handle, i, &d[EXT4_TIND_BLOCK], 3, base, ptrs * ptrs * ptrs, start, end);
    // The block count changes even when only deeper levels did.
    return ext4_mark_inode_dirty(handle, i);
}

int ext4_ind_truncate(handle_t* handle, inode* i) {
    u64 last = (static_cast<u64>(i->i_size) + i->i_sb->s_blocksize - 1) >> i->i_blkbits;
    if (last > 0xFFFFFFFFULL) return 0;
    return ext4_ind_remove_space(handle, i, static_cast<u32>(last), 0xFFFFFFFF);
}
