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
        set_buffer_flag(bh, BUF_VERIFIED);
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
int ext4_alloc_branch(handle_t* handle, inode* i, const u32* offsets, int depth, u32 lblk, unsigned n, int flags,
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

namespace {

// An indirect block of the map, its entries checked once after each read
// from the disk: a map that points into the volume's own structures is
// never followed.
buffer_head* read_indirect(inode* i, u32 blk, int* err) {
    buffer_head* bh = __bread(i->i_sb->s_bdev, blk, static_cast<unsigned>(i->i_sb->s_blocksize));
    if (!bh) {
        *err = -EIO;
        return nullptr;
    }
    if (!buffer_flag(bh, BUF_VERIFIED)) {
        if (ext4_check_blockref(i, reinterpret_cast<const u32*>(bh->b_addr), 1u << EXT4_SB(i->i_sb)->s_addr_per_block_bits)) {
            brelse(bh);
            *err = -EIO;
            return nullptr;
        }
        set_buffer_flag(bh, BUF_VERIFIED);
    }
    *err = 0;
    return bh;
}

// Whether blk is one of the map's own blocks on the way to a slot: the
// inode's three tree roots or the n indirect blocks walked. A block both
// map and data would let the file's writer rewrite its own map.
bool map_block_on_path(inode* i, const u32* walked, int n, u64 blk) {
    const u32* d = EXT4_I(i)->i_data;
    for (int k = EXT4_IND_BLOCK; k <= EXT4_TIND_BLOCK; k++)
        if (d[k] == blk) return true;
    for (int k = 0; k < n; k++)
        if (walked[k] == blk) return true;
    return false;
}

// Whether another of the inode's tree roots than slot k names blk.
bool other_root(inode* i, u32 k, u32 blk) {
    const u32* d = EXT4_I(i)->i_data;
    for (u32 j = EXT4_IND_BLOCK; j <= EXT4_TIND_BLOCK; j++)
        if (j != k && d[j] == blk) return true;
    return false;
}

}  // namespace

namespace {

// Where a walk of the map down a path stopped: the last key read (0 at a
// hole), the slots holding it and their buffer (none for the inode's own),
// how many levels were read, and the indirect blocks passed on the way.
struct ind_branch {
    const u32* slots;
    buffer_head* bh = nullptr;
    u32 key;
    int level = 1;
    u32 walked[3];
};

// Walks the path of `depth` offsets as far as its keys go: 0, or -EIO for
// a key outside the volume, an indirect block met twice or one that
// cannot be read (the branch's buffer is released then).
int ext4_get_branch(inode* i, const u32* offsets, int depth, ind_branch* b) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    b->slots = EXT4_I(i)->i_data;
    b->key = b->slots[offsets[0]];
    for (; b->level < depth && b->key; b->level++) {
        u32 key = b->key;
        bool seen = false;
        for (int k = 0; k < b->level - 1; k++) seen |= b->walked[k] == key;
        if (!ext4_data_block_valid(sbi, key, 1)) EXT4_ERROR_INODE_BLOCK(i, key, "invalid indirect block");
        else if (seen) EXT4_ERROR_INODE_BLOCK(i, key, "circular indirect block detected at block %u", key);
        if (seen || !ext4_data_block_valid(sbi, key, 1)) {
            brelse(b->bh);
            b->bh = nullptr;
            return -EIO;
        }
        b->walked[b->level - 1] = key;
        brelse(b->bh);
        int err;
        b->bh = read_indirect(i, key, &err);
        if (!b->bh) return err;
        b->slots = reinterpret_cast<const u32*>(b->bh->b_addr);
        b->key = b->slots[offsets[b->level]];
    }
    return 0;
}

}  // namespace

int ext4_ind_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags) {
    u32 offsets[4], boundary = 0;
    int depth = ext4_block_to_path(i, map->m_lblk, offsets, &boundary);
    if (depth == 0) return -EIO;
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    ind_branch branch;
    if (int err = ext4_get_branch(i, offsets, depth, &branch)) return err;
    const u32* slots = branch.slots;
    buffer_head* bh = branch.bh;
    u32 key = branch.key;
    int level = branch.level;
    const u32* walked = branch.walked;
    int ret = 0;
    if (!key) {
        // A hole: count the empty slots that follow in the same block. A
        // missing indirect block leaves every slot of its last level empty.
        unsigned n = 1;
        if (level < depth) {
            n = boundary + 1 < map->m_len ? boundary + 1 : map->m_len;
        } else {
            const u32* p = slots + offsets[depth - 1] + 1;
            while (n < map->m_len && n <= boundary && !*p) {
                n++;
                p++;
            }
        }
        if (map->m_len > n) map->m_len = n;
        brelse(bh);
        if (!(flags & GET_BLOCKS_CREATE)) return 0;
        // A block map holds blocks, not clusters: a cluster's other
        // blocks would be handed to other files.
        if (ext4_has_ro_compat(i->i_sb, RO_COMPAT_BIGALLOC)) {
            EXT4_ERROR_INODE(i, "Can't allocate blocks for non-extent mapped inodes with bigalloc");
            return -ENOSPC;
        }
        if (map->m_lblk + static_cast<u64>(map->m_len) > (static_cast<u64>(sbi->s_bitmap_maxbytes) >> i->i_blkbits))
            return -EFBIG;
        u64 first = 0;
        ret = ext4_alloc_branch(handle, i, offsets, depth, map->m_lblk, map->m_len, flags, &first);
        if (ret > 0) {
            map->m_len = static_cast<unsigned>(ret);
            map->m_pblk = first;
            map->m_flags |= EXT4_MAP_MAPPED | EXT4_MAP_NEW;
            // New blocks that fill their array up are a boundary too.
            if (map->m_len > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
        }
        return ret;
    } else if (!ext4_data_block_valid(sbi, key, 1)) {
        EXT4_ERROR_INODE_BLOCK(i, key, "invalid data block");
        ret = -EIO;
    } else if (map_block_on_path(i, walked, depth - 1, key)) {
        EXT4_ERROR_INODE_BLOCK(i, key, "circular indirect block detected at block %u", key);
        ret = -EIO;
    } else {
        // Contiguous runs within one slot array are mapped at once.
        unsigned n = 1;
        const u32* p = slots + offsets[depth - 1];
        while (n < map->m_len && n <= boundary && p[n] == key + n && !map_block_on_path(i, walked, depth - 1, key + n))
            n++;
        map->m_len = n;
        map->m_pblk = key;
        map->m_flags |= EXT4_MAP_MAPPED;
        if (n > boundary) map->m_flags |= EXT4_MAP_BOUNDARY;
        ret = static_cast<int>(n);
    }
    brelse(bh);
    return ret;
}

int ext4_ind_trans_blocks(inode* i, int blocks) {
    const int per = 1 << EXT4_SB(i->i_sb)->s_addr_per_block_bits;
    // One indirect block per `per` data blocks, and up to two double- and
    // one triple-indirect blocks above them.
    return (blocks + per - 1) / per + 4;
}

namespace {

// The extent-status cache forgets start..end (inclusive), which may be
// every block a map can hold: 2^32 blocks do not fit a 32-bit count.
int forget_cached_range(inode* i, u32 start, u32 end) {
    u64 len = static_cast<u64>(end) - start + 1;
    return ext4_es_remove_extent(i, start, len > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<u32>(len));
}

// One removal's walk: the range of logical blocks it frees (inclusive),
// the indirect blocks from the inode down to the level being freed,
// whether the walk must end (a dead handle, a failed restart), and the
// first failure it went on past (an indirect block it could not read or
// trust: what that block maps stays allocated).
struct ind_removal {
    handle_t* handle;
    inode* i;
    u64 start, end;
    u32 walked[3];
    int depth;
    bool stop;
    int err;
};

// True when the handle runs low and the journal cannot give it more: the
// caller must commit what it did and go on in a new transaction.
bool try_to_extend_transaction(handle_t* handle, inode* i) {
    if (!ext4_handle_valid(handle) || handle->credits > 12) return false;
    return jbd2_journal_extend(handle, ext4_blocks_for_truncate(i)) != 0;
}

// Room in the handle for freeing one more run or block. The parent's
// slots zeroed so far go with the transaction they were zeroed in.
int extend_or_restart(ind_removal& r, buffer_head* parent) {
    if (!try_to_extend_transaction(r.handle, r.i)) return 0;
    int err = parent ? ext4_handle_dirty_metadata(r.handle, r.i, parent) : 0;
    if (!err) err = ext4_truncate_restart_trans(r.handle, r.i, ext4_blocks_for_truncate(r.i));
    // The map was open to lookups meanwhile.
    if (!err) err = forget_cached_range(r.i, static_cast<u32>(r.start), static_cast<u32>(r.end));
    if (!err && parent) err = ext4_journal_get_write_access(r.handle, parent);
    if (err) {
        ext4_std_error(r.i->i_sb, err);
        r.stop = true;
    }
    return err;
}

// Frees count blocks from blk, which slots [from, to) of the level map;
// 1 when the run is refused and left as it is.
int ext4_clear_blocks(ind_removal& r, buffer_head* parent, u32* slots, u32 from, u32 to, u32 blk, u32 count) {
    if (!ext4_data_block_valid(EXT4_SB(r.i->i_sb), blk, count)) {
        EXT4_ERROR_INODE(r.i, "attempt to clear invalid blocks %llu len %lu", static_cast<unsigned long long>(blk),
                         static_cast<unsigned long>(count));
        return 1;
    }
    if (int err = extend_or_restart(r, parent)) return err;
    for (u32 k = from; k < to; k++) slots[k] = 0;
    ext4_free_blocks(r.handle, r.i, nullptr, blk, count, FREE_BLOCKS_VALIDATED | ext4_data_free_flags(r.i));
    return 0;
}

// Frees the data blocks of slots [first, last) of one level (parent: its
// indirect block, none for the inode's own slots), in runs of consecutive
// blocks. A slot holding one of the map's own blocks is a loop in the
// tree: it is reported and kept, and the walk goes on past it.
void ext4_free_data(ind_removal& r, buffer_head* parent, u32* slots, u32 first, u32 last) {
    if (parent && ext4_journal_get_write_access(r.handle, parent)) return;
    u32 run = 0, len = 0, from = 0;
    for (u32 k = first; k < last && !r.stop; k++) {
        u32 nr = slots[k];
        if (!nr) continue;
        bool looped = map_block_on_path(r.i, r.walked, r.depth, nr);
        if (len && !looped && nr == run + len) {
            len++;
            continue;
        }
        if (len && ext4_clear_blocks(r, parent, slots, from, k, run, len) < 0) return;
        len = 0;
        if (looped) {
            EXT4_ERROR_INODE(r.i, "circular indirect block detected at block %llu", static_cast<unsigned long long>(nr));
            continue;
        }
        run = nr;
        len = 1;
        from = k;
    }
    if (len && !r.stop && ext4_clear_blocks(r, parent, slots, from, last, run, len) < 0) return;
    if (parent && !r.stop) ignore_result(ext4_handle_dirty_metadata(r.handle, r.i, parent));
}

// Frees what slots [first, last) of one level map inside the removal's
// range, `depth` levels above the data, slot k covering span logical
// blocks from base + (k - first) * span. An indirect block goes once nothing it
// mapped is left; its slot is cleared only after it was freed.
void ext4_free_branches(ind_removal& r, buffer_head* parent, u32* slots, u32 first, u32 last, int depth, u64 base,
                        u64 span) {
    if (depth == 0) {
        // One block a slot: the slots inside the range, as one stretch.
        if (r.end < base || r.start > base + (last - first) - 1) return;
        u64 lo = first + (r.start > base ? r.start - base : 0);
        u64 hi = first + (r.end - base) + 1;
        if (hi > last) hi = last;
        ext4_free_data(r, parent, slots, static_cast<u32>(lo), static_cast<u32>(hi));
        return;
    }
    ext4_volume_info* sbi = EXT4_SB(r.i->i_sb);
    u32 ptrs = 1u << sbi->s_addr_per_block_bits;
    for (u32 k = last; k-- > first;) {
        if (r.stop || (ext4_handle_valid(r.handle) && is_handle_aborted(r.handle))) return;
        u32 nr = slots[k];
        u64 lo = base + (k - first) * span, hi = lo + span - 1;
        if (!nr || lo > r.end || hi < r.start) continue;
        if (!ext4_data_block_valid(sbi, nr, 1)) {
            EXT4_ERROR_INODE(r.i, "invalid indirect mapped block %lu (level %d)", static_cast<unsigned long>(nr),
                             depth - 1);
            if (!r.err) r.err = -EIO;
            return;
        }
        if (parent ? map_block_on_path(r.i, r.walked, r.depth, nr) : other_root(r.i, k, nr)) {
            EXT4_ERROR_INODE(r.i, "circular indirect block detected at block %llu", static_cast<unsigned long long>(nr));
            continue;
        }
        int err;
        buffer_head* bh = read_indirect(r.i, nr, &err);
        if (!bh) {
            EXT4_ERROR_INODE_BLOCK(r.i, nr, "Read failure");
            if (!r.err) r.err = err;
            continue;
        }
        r.walked[r.depth++] = nr;
        auto* child = reinterpret_cast<u32*>(bh->b_addr);
        ext4_free_branches(r, bh, child, 0, ptrs, depth - 1, lo, span / ptrs);
        r.depth--;
        bool empty = true;
        for (u32 c = 0; c < ptrs && empty; c++) empty = !child[c];
        brelse(bh);
        if (r.stop || !(empty || (lo >= r.start && hi <= r.end))) continue;
        if (extend_or_restart(r, parent)) return;
        ext4_free_blocks(r.handle, r.i, nullptr, nr, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
        if (!parent) {
            slots[k] = 0;
        } else if (!ext4_journal_get_write_access(r.handle, parent)) {
            slots[k] = 0;
            ignore_result(ext4_handle_dirty_metadata(r.handle, r.i, parent));
        }
    }
}

}  // namespace

// Frees logical blocks start..end (inclusive) of the map. The inode's
// own slots are written with the record: each restart of the handle marks
// it dirty, and so does the end.
int ext4_ind_remove_space(handle_t* handle, inode* i, u32 start, u32 end) {
    ext4_discard_preallocations(i);
    if (int err = forget_cached_range(i, start, end)) return err;
    ind_removal r = {handle, i, start, end, {}, 0, false, 0};
    u32* d = EXT4_I(i)->i_data;
    u64 ptrs = 1ULL << EXT4_SB(i->i_sb)->s_addr_per_block_bits;
    // The direct blocks first: a direct slot that names one of the trees'
    // blocks is found while that tree is still there.
    ext4_free_branches(r, nullptr, d, 0, EXT4_NDIR_BLOCKS, 0, 0, 1);
    u64 base = EXT4_NDIR_BLOCKS;
    ext4_free_branches(r, nullptr, d, EXT4_IND_BLOCK, EXT4_IND_BLOCK + 1, 1, base, ptrs);
    base += ptrs;
    ext4_free_branches(r, nullptr, d, EXT4_DIND_BLOCK, EXT4_DIND_BLOCK + 1, 2, base, ptrs * ptrs);
    base += ptrs * ptrs;
    ext4_free_branches(r, nullptr, d, EXT4_TIND_BLOCK, EXT4_TIND_BLOCK + 1, 3, base, ptrs * ptrs * ptrs);
    // The block count changes even when only deeper levels did.
    int err = ext4_mark_inode_dirty(handle, i);
    return r.err ? r.err : err;
}

int ext4_ind_truncate(handle_t* handle, inode* i) {
    u64 last = (static_cast<u64>(i->i_size) + i->i_sb->s_blocksize - 1) >> i->i_blkbits;
    if (last > 0xFFFFFFFFULL) return 0;
    return ext4_ind_remove_space(handle, i, static_cast<u32>(last), 0xFFFFFFFF);
}
