// The indirect block map of files without extents: twelve direct blocks,
// then one single, one double and one triple indirect block. This is the
// reading half; allocation through it comes with the writer.
#include <ulvek/errno.h>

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
    *boundary = final - 1 - (offsets[n - 1] & (final - 1));
    return n;
}

}  // namespace

int ext4_ind_check_inode(inode* i) {
    ext4_volume_info* sbi = EXT4_SB(i->i_sb);
    const u32* bref = EXT4_I(i)->i_data;
    for (unsigned k = 0; k < EXT4_N_BLOCKS; k++) {
        if (bref[k] && !ext4_data_block_valid(sbi, bref[k], 1)) {
            EXT4_ERROR_INODE_BLOCK(i, bref[k], "invalid block reference");
            return -EIO;
        }
    }
    return 0;
}

int ext4_ind_map_blocks(void*, inode* i, struct ext4_map_blocks* map, int flags) {
    if (flags) return -EROFS;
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
