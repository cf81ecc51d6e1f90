// HFS forks: three extents in the catalog record (or the MDB), further
// ones in records of three in the extents-overflow tree; mapping file
// blocks, growing a fork by a clump, shrinking and freeing it, and the
// in-memory volume bitmap the blocks come from.
#include <asm/bitops.h>
#include <ulvek/buffer_head.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "hfs.h"

namespace {

const hfs_ext_key* ext_key(const hfsplus_btree_key* k) { return reinterpret_cast<const hfs_ext_key*>(k->raw); }
hfs_ext_key* ext_key(hfsplus_btree_key* k) { return reinterpret_cast<hfs_ext_key*>(k->raw); }

// start is the fork-relative number of the first block the record covers, not a block on the
// volume.
void ext_build_key(hfsplus_btree_key* key, u32 cnid, u16 block, u8 type) {
    hfs_ext_key* k = ext_key(key);
    k->key_len = HFS_EXT_KEYLEN;
    k->fork_type = type;
    put_be32(k->file_id, cnid);
    put_be16(k->start, block);
}

u8 fork_type(const inode* i) { return hfs_is_rsrc(i) ? HFS_FK_RSRC : HFS_FK_DATA; }

// The allocation block at fork-relative offset off of a record; false
// beyond its three extents.
bool ext_find_block(const hfs_extent* ext, u32 off, u32* block) {
    for (int k = 0; k < 3; k++) {
        // off is reduced extent by extent. With counts 3, 2 and 4, offset 4 skips the first,
        // leaving 1, and lands on the second block of the second extent.
        u32 count = be16_at(ext[k].count);
        if (off < count) {
            *block = be16_at(ext[k].block) + off;
            return true;
        }
        off -= count;
    }
    return false;
}

// Gives the block just after the last extent in use, where growth would be contiguous: block 100
// with count 5 gives 105. An empty record gives 0 when its first block is 0 too.
u16 ext_lastblock(const hfs_extent* ext) {
    int k = be16_at(ext[2].count) ? 2 : be16_at(ext[1].count) ? 1 : 0;
    return static_cast<u16>(be16_at(ext[k].block) + be16_at(ext[k].count));
}

// offset is the number of blocks the record already describes. With one extent of 4 blocks at 10,
// adding 8 at 14 stretches it to 12, while adding 8 at 30 fills the second extent. -ENOSPC means
// the third extent is in use and cannot be stretched, which hfs_extend_file takes as the sign to
// start a new record.
int add_extent(hfs_extent* ext, u16 offset, u16 start, u16 count) {
    for (int k = 0; k < 3; k++) {
        u16 n = be16_at(ext[k].count);
        if (offset == n) {
            if (start == be16_at(ext[k].block) + n) {
                put_be16(ext[k].count, static_cast<u16>(n + count));
                return 0;
            }
            if (k == 2) return -ENOSPC;
            put_be16(ext[k + 1].block, start);
            put_be16(ext[k + 1].count, count);
            return 0;
        }
        // The offset falls inside an extent, so the record and the caller's count disagree; the
        // loop ends in -EIO.
        if (offset < n) break;
        offset = static_cast<u16>(offset - n);
    }
    return -EIO;
}

// Frees the last block_nr of the record's offset blocks, working backwards. With counts 4, 3 and
// 2, offset 9 and block_nr 4, the third extent goes whole, then the second gives up its last two
// blocks and keeps one.
int free_extents(super_block* sb, hfs_extent* ext, u16 offset, u16 block_nr) {
    int k;
    for (k = 0; k < 3; k++) {
        u16 n = be16_at(ext[k].count);
        // k stops at the extent in which the fork ends; an offset that does not match an extent's
        // end is refused before anything is freed.
        if (offset == n) break;
        if (offset < n) return -EIO;
        offset = static_cast<u16>(offset - n);
    }
    if (k == 3) return -EIO;
    for (; block_nr; k--) {
        u16 start = be16_at(ext[k].block), n = be16_at(ext[k].count);
        if (n <= block_nr) {
            ignore_result(hfs_clear_vbm_bits(sb, start, n));
            put_be16(ext[k].block, 0);
            put_be16(ext[k].count, 0);
            block_nr = static_cast<u16>(block_nr - n);
        } else {
            n = static_cast<u16>(n - block_nr);
            ignore_result(hfs_clear_vbm_bits(sb, static_cast<u16>(start + n), block_nr));
            put_be16(ext[k].count, n);
            block_nr = 0;
        }
        // Stops at the first extent even if block_nr asks for more than the record holds, so k
        // cannot index below zero.
        if (!k) break;
    }
    return 0;
}

// With zero blocks the cached range matches no block, so the next ext_read_extent goes to the
// tree. The flags go too, so a changed record that is still needed must be written first.
void clear_cache(hfs_inode_private* hip) {
    hip->overflow_start = hip->overflow_blocks = 0;
    clear_bit(HFS_FLG_EXT_DIRTY, &hip->flags);
    clear_bit(HFS_FLG_EXT_NEW, &hip->flags);
}

// The caller holds extents_lock. A record marked HFS_FLG_EXT_NEW is not in the tree yet and is
// inserted; any other must be there already and is overwritten in place. The flags are cleared
// only after success.
int write_extent_locked(inode* i, hfsplus_find_cursor* fd) {
    hfs_inode_private* hip = HFS_I(i);
    ext_build_key(fd->search_key, static_cast<u32>(i->i_ino), hip->overflow_start, fork_type(i));
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (test_bit(HFS_FLG_EXT_NEW, &hip->flags)) {
        if (res != -ENOENT) return res ? res : -EEXIST;
        res = hfsplus_brec_insert(fd, hip->overflow_extents, sizeof(hfs_extent_rec));
        if (res) return res;
        clear_bit(HFS_FLG_EXT_NEW, &hip->flags);
    } else {
        if (res) return res;
        if (fd->entrylength != sizeof(hfs_extent_rec)) return -EIO;
        hfsplus_bnode_write(fd->bnode, hip->overflow_extents, fd->entryoffset, sizeof(hfs_extent_rec));
    }
    clear_bit(HFS_FLG_EXT_DIRTY, &hip->flags);
    return 0;
}

// Loads the overflow record holding fork block `block` into the cache
// (writing a changed one first). Caller holds extents_lock.
int ext_read_extent(inode* i, u16 block) {
    hfs_inode_private* hip = HFS_I(i);
    // The cache holds one record per inode: with overflow_start 100 and 8 blocks, blocks 100 to
    // 107 are answered without a search.
    if (block >= hip->overflow_start && block < hip->overflow_start + hip->overflow_blocks) return 0;
    // The extents file holds no overflow records for itself.
    if (i->i_ino == HFS_EXT_CNID) return -EIO;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFS_SB(i->i_sb)->extents_tree, &fd);
    if (res) return res;
    if (test_bit(HFS_FLG_EXT_DIRTY, &hip->flags)) {
        res = write_extent_locked(i, &fd);
        if (res) goto out;
    }
    ext_build_key(fd.search_key, static_cast<u32>(i->i_ino), block, fork_type(i));
    // Records are keyed by their first block, so -ENOENT is normal and leaves the cursor on the
    // record before the key. Zeroing the id first keeps an old key in the cursor from passing for
    // a hit if the search lands on no record.
    put_be32(ext_key(fd.key)->file_id, 0);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res && res != -ENOENT) goto out;
    // The neighbour may belong to another file or to the other fork, in which case this fork has
    // no record for the block.
    if (fd.record < 0 || be32_at(ext_key(fd.key)->file_id) != i->i_ino ||
        ext_key(fd.key)->fork_type != fork_type(i)) {
        res = -ENOENT;
        goto out;
    }
    if (fd.entrylength != sizeof(hfs_extent_rec)) {
        res = -EIO;
        goto out;
    }
    hfsplus_bnode_read(fd.bnode, hip->overflow_extents, fd.entryoffset, sizeof(hfs_extent_rec));
    hip->overflow_start = be16_at(ext_key(fd.key)->start);
    hip->overflow_blocks = hfs_ext_count(hip->overflow_extents);
    // The record found may still end before the block, so the range is checked again; a gap counts
    // as damage.
    res = block >= hip->overflow_start && block < hip->overflow_start + hip->overflow_blocks ? 0 : -EIO;
out:
    hfsplus_find_exit(&fd);
    if (res) clear_cache(hip);
    return res;
}

// Growth changes the free count, so the MDB is written again. For the low ids, below
// HFS_FIRSTUSER_CNID, the alternate MDB is flagged as well.
void mark_fork_grown(inode* i) {
    hfs_volume_info* hsb = HFS_SB(i->i_sb);
    __mark_inode_dirty(i, I_DIRTY);
    if (i->i_ino < HFS_FIRSTUSER_CNID) set_bit(HFS_FLG_ALT_MDB_DIRTY, &hsb->volume_dirty);
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
    hfs_mark_mdb_dirty(i->i_sb);
}

// Marks up to `wanted` free blocks from the first free one at or after
// offset, below size; the first block (size when none is free).
u32 find_set_zero_bits(u8* bitmap, u32 size, u32 offset, u32* wanted) {
    u32 start = offset;
    // The highest bit of a byte is its first block: block 10 is bit 0x20 of byte 1.
    while (start < size && (bitmap[start / 8] & (0x80u >> (start % 8)))) {
        // Whole used bytes at once.
        if (!(start % 8) && bitmap[start / 8] == 0xFF) start += 7;
        start++;
    }
    if (start >= size) {
        *wanted = 0;
        return size;
    }
    // Takes the first free run even if it is short: when 8 are wanted and only 3 lie together,
    // *wanted becomes 3. Larger runs further on are not looked for.
    u32 end = min(size, start + *wanted);
    u32 b = start;
    for (; b < end && !(bitmap[b / 8] & (0x80u >> (b % 8))); b++) bitmap[b / 8] |= static_cast<u8>(0x80u >> (b % 8));
    *wanted = b - start;
    return start;
}

}  // namespace

u16 hfs_ext_count(const hfs_extent* ext) {
    return static_cast<u16>(be16_at(ext[0].count) + be16_at(ext[1].count) + be16_at(ext[2].count));
}

// Orders by file, then fork, then start, so the records of one fork are neighbours in block order.
// Finding the record that covers a block by looking just before its key depends on this.
int hfs_ext_keycmp(const hfsplus_btree_key* a, const hfsplus_btree_key* b) {
    u32 i1 = be32_at(ext_key(a)->file_id), i2 = be32_at(ext_key(b)->file_id);
    if (i1 != i2) return i1 < i2 ? -1 : 1;
    if (ext_key(a)->fork_type != ext_key(b)->fork_type) return ext_key(a)->fork_type < ext_key(b)->fork_type ? -1 : 1;
    u16 s1 = be16_at(ext_key(a)->start), s2 = be16_at(ext_key(b)->start);
    return s1 == s2 ? 0 : s1 < s2 ? -1 : 1;
}

// Takes extents_lock itself, so it must not be called with the lock held. Without a pending change
// it returns 0 and leaves the tree alone.
int hfs_ext_write_extent(inode* i) {
    hfs_inode_private* hip = HFS_I(i);
    int res = 0;
    mutex_lock(&hip->extents_lock);
    if (test_bit(HFS_FLG_EXT_DIRTY, &hip->flags)) {
        hfsplus_find_cursor fd;
        res = hfsplus_find_init(HFS_SB(i->i_sb)->extents_tree, &fd);
        if (!res) {
            res = write_extent_locked(i, &fd);
            hfsplus_find_exit(&fd);
        }
    }
    mutex_unlock(&hip->extents_lock);
    return res;
}

// Maps a block of s_blocksize to the volume. Allocation blocks may span several of these: with 8
// to one, block 21 is allocation block 2, remainder 5, and if that lies at volume block 40 the
// result is alloc_start_block + 325.
int hfs_get_block(inode* i, sector_t block, buffer_head* bh, int create) {
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_inode_private* hip = HFS_I(i);
    u32 ablock = static_cast<u32>(block / hsb->blocks_per_alloc);
    // Fork block numbers are kept in 16 bits.
    if (ablock > 0xFFFF) return -EIO;
    if (block >= hip->device_blocks) {
        // A fork has no holes: it grows only by the block directly after its end.
        if (!create || block > hip->device_blocks) return -EIO;
        // An earlier clump may already cover this block; then no space is allocated and only the
        // counts at the end change.
        if (ablock >= hip->allocated_blocks) {
            int res = hfs_extend_file(i);
            if (res) return res;
        }
    } else {
        // The block exists already, so it must not be reported as new or counted again below.
        create = 0;
    }
    u32 dblock;
    // The first catalog_extent_blocks blocks are described by the catalog record, and later ones
    // through the overflow cache. That cache needs the lock, since another call may replace the
    // record in it.
    if (ablock < hip->catalog_extent_blocks) {
        if (!ext_find_block(hip->catalog_extents, ablock, &dblock)) return -EIO;
    } else {
        mutex_lock(&hip->extents_lock);
        int res = ext_read_extent(i, static_cast<u16>(ablock));
        // A record's extents count from its own start, hence the subtraction.
        bool found = !res && ext_find_block(hip->overflow_extents, ablock - hip->overflow_start, &dblock);
        mutex_unlock(&hip->extents_lock);
        if (!found) return -EIO;
    }
    // A damaged extent never reaches outside the volume's blocks.
    if (dblock >= hsb->total_blocks) return -EIO;
    set_buffer_flag(bh, BUF_MAPPED);
    bh->b_dev = sb->s_bdev;
    bh->b_blocknr = hsb->alloc_start_block + static_cast<sector_t>(dblock) * hsb->blocks_per_alloc +
                    block % hsb->blocks_per_alloc;
    bh->b_size = static_cast<u32>(sb->s_blocksize);
    if (create) {
        set_buffer_flag(bh, BUF_NEW);
        hip->physical_size += sb->s_blocksize;
        hip->device_blocks++;
        inode_add_bytes(i, static_cast<loff_t>(sb->s_blocksize));
        __mark_inode_dirty(i, I_DIRTY);
    }
    return 0;
}

// Adds up to one clump to the fork's end: finds free blocks near the last one, records them in the
// catalog or cached overflow extents, and starts a new overflow record when those are full.
// Failures after the allocation hand the blocks back.
int hfs_extend_file(inode* i) {
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_inode_private* hip = HFS_I(i);
    mutex_lock(&hip->extents_lock);
    int res = 0;
    u32 goal, len;
    u16 start;
    bool in_catalog = hip->allocated_blocks == hip->catalog_extent_blocks;
    if (in_catalog) {
        goal = ext_lastblock(hip->catalog_extents);
    } else {
        // The record holding the fork's last block.
        res = ext_read_extent(i, static_cast<u16>(hip->allocated_blocks - 1));
        if (res) goto out;
        goal = ext_lastblock(hip->overflow_extents);
    }
    // The sum is formed in 32 bits so that it cannot wrap: 65000 + 600 is refused instead of
    // becoming a small 16-bit count.
    if (hip->allocated_blocks + static_cast<u32>(hip->clump) > 0xFFFF) {
        res = -ENOSPC;
        goto out;
    }
    len = hip->clump;
    // len goes in as the clump and comes back as the length of the run taken, which may be
    // shorter. Zero is the sign of a full volume, since 0 is also a valid start.
    start = hfs_vbm_search_free(sb, goal, &len);
    if (!len) {
        res = -ENOSPC;
        goto out;
    }
    if (in_catalog) {
        if (!hip->catalog_extent_blocks) {
            put_be16(hip->catalog_extents[0].block, start);
            put_be16(hip->catalog_extents[0].count, static_cast<u16>(len));
        } else {
            res = add_extent(hip->catalog_extents, hip->allocated_blocks, start, static_cast<u16>(len));
        }
        if (!res) hip->catalog_extent_blocks = static_cast<u16>(hip->catalog_extent_blocks + len);
    } else {
        res = add_extent(hip->overflow_extents, static_cast<u16>(hip->allocated_blocks - hip->overflow_start), start,
                         static_cast<u16>(len));
        if (!res) {
            set_bit(HFS_FLG_EXT_DIRTY, &hip->flags);
            hip->overflow_blocks = static_cast<u16>(hip->overflow_blocks + len);
        }
    }
    if (res == -ENOSPC && i->i_ino == HFS_EXT_CNID) {
        // The extents file cannot describe its own overflow.
        ignore_result(hfs_clear_vbm_bits(sb, start, static_cast<u16>(len)));
        goto out;
    }
    if (res == -ENOSPC) {
        // The record is full: a new overflow record starts here.
        if (test_bit(HFS_FLG_EXT_DIRTY, &hip->flags)) {
            // The cache is about to be reused, so the full record's unsaved changes go to the tree
            // first.
            hfsplus_find_cursor fd;
            res = hfsplus_find_init(hsb->extents_tree, &fd);
            if (!res) {
                res = write_extent_locked(i, &fd);
                hfsplus_find_exit(&fd);
            }
        } else {
            res = 0;
        }
        if (res) {
            // The blocks go back rather than being lost to the volume.
            ignore_result(hfs_clear_vbm_bits(sb, start, static_cast<u16>(len)));
            goto out;
        }
        clear_cache(hip);
        memset(hip->overflow_extents, 0, sizeof(hfs_extent_rec));
        put_be16(hip->overflow_extents[0].block, start);
        put_be16(hip->overflow_extents[0].count, static_cast<u16>(len));
        // The new record exists only in memory until write_extent_locked inserts it; both flags
        // are needed for that, and they must be set after clear_cache, which drops them.
        set_bit(HFS_FLG_EXT_DIRTY, &hip->flags);
        set_bit(HFS_FLG_EXT_NEW, &hip->flags);
        // Uses the count from before the growth: with 100 blocks and a run of 8 the record starts
        // at 100, and only then does allocated_blocks become 108.
        hip->overflow_start = hip->allocated_blocks;
        hip->overflow_blocks = static_cast<u16>(len);
    } else if (res) {
        ignore_result(hfs_clear_vbm_bits(sb, start, static_cast<u16>(len)));
        res = -EIO;
        goto out;
    }
    hip->allocated_blocks = static_cast<u16>(hip->allocated_blocks + len);
    mark_fork_grown(i);
out:
    mutex_unlock(&hip->extents_lock);
    return res;
}

// Brings the fork in line with i_size, which the caller has already set. physical_size still holds
// the old size, and comparing the two tells growth from shrinking.
void hfs_file_truncate(inode* i) {
    super_block* sb = i->i_sb;
    hfs_volume_info* hsb = HFS_SB(sb);
    hfs_inode_private* hip = HFS_I(i);
    if (i->i_size > hip->physical_size) {
        address_space* mapping = i->i_mapping;
        page* p;
        void* fsdata = nullptr;
        loff_t size = i->i_size;
        // An empty write at the new size makes the page cache code extend the fork. If that fails,
        // i_size returns to what the fork really holds.
        int res = pagecache_write_begin(nullptr, mapping, size, 0, 0, &p, &fsdata);
        if (!res) res = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
        if (res < 0) i->i_size = hip->physical_size;
        return;
    }
    if (i->i_size == hip->physical_size) return;
    // Rounds up, so a partly used block is kept: 5000 bytes in blocks of 4096 need 2.
    u32 blk_cnt = static_cast<u32>((i->i_size + hsb->alloc_block_size - 1) / hsb->alloc_block_size);
    mutex_lock(&hip->extents_lock);
    u32 alloc_cnt = hip->allocated_blocks;
    if (blk_cnt != alloc_cnt) {
        for (;;) {
            // Works from the end of the fork towards its start. With 10 catalog blocks and
            // overflow records at 10 and 20, cutting 25 blocks to 12 frees 5 and drops the record
            // at 20, then frees 8 of the record at 10 and keeps 2.
            if (alloc_cnt == hip->catalog_extent_blocks) {
                ignore_result(free_extents(sb, hip->catalog_extents, static_cast<u16>(alloc_cnt),
                                           static_cast<u16>(alloc_cnt - blk_cnt)));
                hip->catalog_extent_blocks = static_cast<u16>(blk_cnt);
                break;
            }
            if (ext_read_extent(i, static_cast<u16>(alloc_cnt - 1))) break;
            ignore_result(free_extents(sb, hip->overflow_extents, static_cast<u16>(alloc_cnt - hip->overflow_start),
                                       static_cast<u16>(alloc_cnt - max<u32>(blk_cnt, hip->overflow_start))));
            if (blk_cnt > hip->overflow_start) {
                hip->overflow_blocks = static_cast<u16>(blk_cnt - hip->overflow_start);
                set_bit(HFS_FLG_EXT_DIRTY, &hip->flags);
                break;
            }
            alloc_cnt = hip->overflow_start;
            // Read before clear_cache drops the flag. A record that was never inserted has nothing
            // to remove from the tree.
            bool in_tree = !test_bit(HFS_FLG_EXT_NEW, &hip->flags);
            clear_cache(hip);
            if (in_tree) {
                hfsplus_find_cursor fd;
                if (hfsplus_find_init(hsb->extents_tree, &fd)) break;
                ext_build_key(fd.search_key, static_cast<u32>(i->i_ino), static_cast<u16>(alloc_cnt), fork_type(i));
                int res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
                if (!res) res = hfsplus_brec_remove(&fd);
                hfsplus_find_exit(&fd);
                if (res) break;
            }
            // The cut fell exactly on a record's start, so the earlier records stay whole.
            if (alloc_cnt <= blk_cnt) break;
        }
        hip->allocated_blocks = static_cast<u16>(blk_cnt);
    }
    mutex_unlock(&hip->extents_lock);
    hip->physical_size = i->i_size;
    // Counted in s_blocksize units and rounded up: 1300 bytes in blocks of 512 make 3.
    hip->device_blocks = static_cast<sector_t>((i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    hfsplus_set_bytes(i, static_cast<loff_t>(hip->device_blocks) << sb->s_blocksize_bits);
    __mark_inode_dirty(i, I_DIRTY);
}

// Frees a fork from its raw catalog record, without an inode. The extents in the record go first,
// then the overflow records from last to first. rec itself is not changed, as free_extents works
// on a copy.
int hfs_free_fork(super_block* sb, const u8* rec, u8 type) {
    hfs_volume_info* hsb = HFS_SB(sb);
    u32 blocks = be32_at(rec + (type == HFS_FK_DATA ? FIL_DPLEN : FIL_RPLEN)) / hsb->alloc_block_size;
    if (!blocks) return 0;
    hfs_extent_rec ext;
    memcpy(ext, rec + (type == HFS_FK_DATA ? FIL_DEXT : FIL_REXT), sizeof(ext));
    u16 count = hfs_ext_count(ext);
    int res = free_extents(sb, ext, count, count);
    if (res) return res;
    if (blocks <= count) return 0;
    u32 cnid = be32_at(rec + FIL_ID);
    hfsplus_find_cursor fd;
    res = hfsplus_find_init(hsb->extents_tree, &fd);
    if (res) return res;
    // Each pass removes the last record: a chain that does not shrink is damage.
    while (blocks > count) {
        // A key at the fork's end lies past each of its records, so the search stops on the last
        // one.
        ext_build_key(fd.search_key, cnid, static_cast<u16>(min<u32>(blocks, 0xFFFF)), type);
        put_be32(ext_key(fd.key)->file_id, 0);
        res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
        if (res && res != -ENOENT) break;
        if (fd.record < 0 || be32_at(ext_key(fd.key)->file_id) != cnid || ext_key(fd.key)->fork_type != type ||
            fd.entrylength != sizeof(ext)) {
            res = -EIO;
            break;
        }
        hfsplus_bnode_read(fd.bnode, ext, fd.entryoffset, sizeof(ext));
        u32 start = be16_at(ext_key(fd.key)->start);
        u16 n = hfs_ext_count(ext);
        // A valid record starts below the current end and not inside the catalog's part. With 10
        // catalog blocks of 25 and records at 20 and 10, blocks goes 25, 20, 10 and the loop ends.
        if (start >= blocks || start < count) {
            res = -EIO;
            break;
        }
        ignore_result(free_extents(sb, ext, n, n));
        res = hfsplus_brec_remove(&fd);
        if (res) break;
        blocks = start;
    }
    hfsplus_find_exit(&fd);
    return res;
}

// Searches from goal to the end of the volume, then from the start up to goal. The blocks found
// are marked used at once, under the lock, so two callers cannot get the same ones. Callers must
// test *count, because a return of 0 may also be a real block.
u16 hfs_vbm_search_free(super_block* sb, u32 goal, u32* count) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!*count) return 0;
    mutex_lock(&hsb->bitmap_lock);
    // The first search sets *count to 0 when it finds nothing, so the request is kept for the
    // second.
    u32 wanted = *count;
    u32 total = hsb->total_blocks;
    u32 start = find_set_zero_bits(hsb->volume_bitmap, total, min(goal, total), count);
    if (start >= total && goal) {
        *count = wanted;
        start = find_set_zero_bits(hsb->volume_bitmap, min(goal, total), 0, count);
        if (start >= min(goal, total)) *count = 0;
    }
    if (!*count) {
        mutex_unlock(&hsb->bitmap_lock);
        return 0;
    }
    // The free count follows the bitmap; a count the disk overstated
    // cannot go below zero.
    hsb->free_blocks = static_cast<u16>(hsb->free_blocks >= *count ? hsb->free_blocks - *count : 0);
    set_bit(HFS_FLG_BITMAP_DIRTY, &hsb->volume_dirty);
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
    mutex_unlock(&hsb->bitmap_lock);
    hfs_mark_mdb_dirty(sb);
    return static_cast<u16>(start);
}

int hfs_clear_vbm_bits(super_block* sb, u16 start, u16 count) {
    hfs_volume_info* hsb = HFS_SB(sb);
    if (!count) return 0;
    // Added in 32 bits: 65530 + 10 stays 65540 and is refused, where 16 bits would wrap to 4.
    // Nothing is changed in that case.
    if (static_cast<u32>(start) + count > hsb->total_blocks) return -2;
    mutex_lock(&hsb->bitmap_lock);
    u32 freed = 0;
    for (u32 b = start; b < static_cast<u32>(start) + count; b++) {
        u8 m = static_cast<u8>(0x80u >> (b % 8));
        // Only blocks in use count: freeing a free block (damage) must not
        // raise the free count past the volume.
        if (hsb->volume_bitmap[b / 8] & m) freed++;
        hsb->volume_bitmap[b / 8] &= static_cast<u8>(~m);
    }
    hsb->free_blocks = static_cast<u16>(min<u32>(hsb->free_blocks + freed, hsb->total_blocks));
    // The bitmap in memory is now newer than the disk, and the MDB holds the free count, so both
    // are flagged while the lock still covers the change.
    set_bit(HFS_FLG_BITMAP_DIRTY, &hsb->volume_dirty);
    set_bit(HFS_FLG_MDB_DIRTY, &hsb->volume_dirty);
    mutex_unlock(&hsb->bitmap_lock);
    hfs_mark_mdb_dirty(sb);
    return 0;
}
