// Reading the file allocation table: entries of the three widths through a
// cursor that keeps the FAT block(s) it last read, and the free count.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/printk.h>

#include "fat.h"
#include <ulvek/export.h>

namespace {

// Two neighbouring FAT12 entries share their middle byte, and fat12_ent_put rewrites half of it.
// Without the lock, two such updates could lose one nibble, and fat12_ent_get could see one new
// and one old byte of a pair.
constinit spinlock fat12_entry_lock = SPINLOCK_UNLOCKED;  // guards: the byte pairs FAT12 entries share

// An entry takes one and a half bytes, so its start is entry * 1.5 rounded down. Entry 341 gives
// 341 + 170 = 511: with 512-byte blocks that is the last byte of the first FAT block, and the
// entry runs on into the next one.
void fat12_ent_blocknr(super_block* sb, int entry, int* offset, sector_t* blocknr) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    int bytes = entry + (entry >> 1);
    *offset = bytes & (sb->s_blocksize - 1);
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// The FAT16 and FAT32 form: the shift turns an entry number into a byte position. FAT32 entry 1000
// is at byte 4000, which with 512-byte blocks is block 7 of the FAT, offset 416. The mask relies
// on the block size being a power of two.
void fat_ent_blocknr(super_block* sb, int entry, int* offset, sector_t* blocknr) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    int bytes = entry << sbi->fatent_shift;
    *offset = bytes & (sb->s_blocksize - 1);
    *blocknr = sbi->fat_start + (bytes >> sb->s_blocksize_bits);
}

// nr_bhs must be set before this call, as it decides where the second byte lies: next to the
// first, or at the start of bhs[1]. After that, get and put work through the two pointers and need
// not know whether the entry is split.
void fat12_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    buffer_head** bhs = fe->bhs;
    if (fe->nr_bhs == 1) {
        fe->u.ent12_p[0] = bh_data(bhs[0]) + offset;
        fe->u.ent12_p[1] = bh_data(bhs[0]) + (offset + 1);
    } else {
        fe->u.ent12_p[0] = bh_data(bhs[0]) + offset;
        fe->u.ent12_p[1] = bh_data(bhs[1]);
    }
}
void fat16_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    fe->u.ent16_p = reinterpret_cast<u16*>(bh_data(fe->bhs[0]) + offset);
}
void fat32_ent_set_ptr(fat_ent_cursor* fe, int offset) {
    fe->u.ent32_p = reinterpret_cast<u32*>(bh_data(fe->bhs[0]) + offset);
}

// On success the caller owns a reference to the buffer and must release it; on failure *bh is null
// and there is nothing to release.
int fat_read_block(super_block* sb, sector_t blocknr, buffer_head** bh) {
    *bh = __bread(sb->s_bdev, blocknr, sb->s_blocksize);
    if (*bh) return 0;
    fat_msg_ratelimit(sb, KERN_ERR, "FAT read failed (blocknr %llu)", static_cast<unsigned long long>(blocknr));
    return -EIO;
}

// Overwrites the cursor's buffer pointers without releasing them, so the caller drops the old ones
// first, as fat_ent_read does.
int fat12_ent_bread(super_block* sb, fat_ent_cursor* fe, int offset, sector_t blocknr) {
    fe->fat_inode = MSDOS_SB(sb)->fat_inode;
    if (fat_read_block(sb, blocknr, &fe->bhs[0])) return -EIO;
    fe->nr_bhs = 1;
    // The entry's second byte falls outside the block only when offset is the last byte: 511 + 1
    // >= 512. Both blocks are then held together.
    if (static_cast<unsigned long>(offset + 1) >= sb->s_blocksize) {
        if (fat_read_block(sb, blocknr + 1, &fe->bhs[1])) {
            // A half-read entry is of no use, so the first block is given back and the cursor is
            // left marked as empty.
            brelse(fe->bhs[0]);
            fe->nr_bhs = 0;
            return -EIO;
        }
        fe->nr_bhs = 2;
    }
    fat12_ent_set_ptr(fe, offset);
    return 0;
}

// One block is enough here: 2- and 4-byte entries start at multiples of their size, so they never
// cross a block boundary.
int fat_ent_bread(super_block* sb, fat_ent_cursor* fe, int offset, sector_t blocknr) {
    const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
    fe->fat_inode = MSDOS_SB(sb)->fat_inode;
    if (fat_read_block(sb, blocknr, &fe->bhs[0])) return -EIO;
    fe->nr_bhs = 1;
    ops->ent_set_ptr(fe, offset);
    return 0;
}

// For the value 0xABC an even entry may hold the bytes BC 5A, read as 0x5ABC, where the mask drops
// the neighbour's 5. An odd entry may hold C5 AB: 0xC | 0xAB0 gives 0xABC, the neighbour's 5 being
// shifted out.
int fat12_ent_get(fat_ent_cursor* fe) {
    u8** ent12_p = fe->u.ent12_p;
    int next;
    spin_lock(&fat12_entry_lock);
    if (fe->entry & 1)
        next = (*ent12_p[0] >> 4) | (*ent12_p[1] << 4);
    else
        next = (*ent12_p[1] << 8) | *ent12_p[0];
    spin_unlock(&fat12_entry_lock);
    next &= 0x0FFF;
    // The bad-cluster mark 0x0FF7 and the values above it are reported as end of chain, so callers
    // compare with FAT_ENT_EOF alone, whatever the FAT width.
    return next >= static_cast<int>(0x0FF7) ? FAT_ENT_EOF : next;
}
int fat16_ent_get(fat_ent_cursor* fe) {
    int next = *fe->u.ent16_p;
    return next >= 0xFFF7 ? FAT_ENT_EOF : next;
}
int fat32_ent_get(fat_ent_cursor* fe) {
    // The top four bits of a FAT32 entry are not part of the cluster number and are masked off;
    // this also keeps the result from being negative, which callers take for an error.
    int next = *fe->u.ent32_p & 0x0FFFFFFF;
    return next >= FAT_ENT_BAD ? FAT_ENT_EOF : next;
}

// The cursor must already point at the entry, and fe->entry must match it, because its parity
// picks the nibbles to change. Writing 0xABC to an even entry stores BC and a low nibble A; to an
// odd one, a high nibble C and then AB.
void fat12_ent_put(fat_ent_cursor* fe, int new_value) {
    u8** ent12_p = fe->u.ent12_p;
    if (new_value == FAT_ENT_EOF) new_value = 0x0FFF;
    spin_lock(&fat12_entry_lock);
    if (fe->entry & 1) {
        *ent12_p[0] = static_cast<u8>((new_value << 4) | (*ent12_p[0] & 0x0F));
        *ent12_p[1] = static_cast<u8>(new_value >> 4);
    } else {
        *ent12_p[0] = static_cast<u8>(new_value & 0xFF);
        *ent12_p[1] = static_cast<u8>((*ent12_p[1] & 0xF0) | (new_value >> 8));
    }
    spin_unlock(&fat12_entry_lock);
    // Only the in-memory buffers are changed and marked dirty here; writing them out and copying
    // them to the other FATs is left to the caller. A split entry has changed both blocks.
    mark_buffer_dirty_inode(fe->bhs[0], fe->fat_inode);
    if (fe->nr_bhs == 2) mark_buffer_dirty_inode(fe->bhs[1], fe->fat_inode);
}
void fat16_ent_put(fat_ent_cursor* fe, int new_value) {
    if (new_value == FAT_ENT_EOF) new_value = 0xFFFF;
    *fe->u.ent16_p = static_cast<u16>(new_value);
    mark_buffer_dirty_inode(fe->bhs[0], fe->fat_inode);
}
void fat32_ent_put(fat_ent_cursor* fe, int new_value) {
    WARN_ON(new_value & 0xF0000000);
    // The reserved top four bits already in the table are carried over into the new value.
    new_value |= static_cast<int>(*fe->u.ent32_p & ~0x0FFFFFFFu);
    *fe->u.ent32_p = static_cast<u32>(new_value);
    mark_buffer_dirty_inode(fe->bhs[0], fe->fat_inode);
}

// Steps to the following entry without reading from disk. Returns 1 while it lies in a held block;
// otherwise 0, with the pointers cleared but fe->entry already advanced, so that the caller can
// load the block for that number.
int fat12_ent_next(fat_ent_cursor* fe) {
    u8** ent12_p = fe->u.ent12_p;
    buffer_head** bhs = fe->bhs;
    // Uses the parity of the old entry, so it must come before the increment. From entry 0 (bytes
    // 0 and 1) nextp is byte 2, giving the pair 1, 2; from entry 1 it is byte 4, giving 3, 4.
    u8* nextp = ent12_p[1] + 1 + (fe->entry & 1);
    fe->entry++;
    if (fe->nr_bhs == 1) {
        if (nextp < bh_data(bhs[0]) + (bhs[0]->b_size - 1)) {
            ent12_p[0] = nextp - 1;
            ent12_p[1] = nextp;
            return 1;
        }
    } else {
        // The split entry was the last to need the first block. The next one lies wholly in the
        // second, which becomes bhs[0] as the reference to the old one is dropped.
        ent12_p[0] = nextp - 1;
        ent12_p[1] = nextp;
        brelse(bhs[0]);
        bhs[0] = bhs[1];
        fe->nr_bhs = 1;
        return 1;
    }
    ent12_p[0] = nullptr;
    ent12_p[1] = nullptr;
    return 0;
}
int fat16_ent_next(fat_ent_cursor* fe) {
    const buffer_head* bh = fe->bhs[0];
    fe->entry++;
    // The last entry of a 512-byte block is at offset 510, so a step is possible only from an
    // offset below that.
    if (reinterpret_cast<u8*>(fe->u.ent16_p) < bh_data(bh) + (bh->b_size - 2)) {
        fe->u.ent16_p++;
        return 1;
    }
    fe->u.ent16_p = nullptr;
    return 0;
}
int fat32_ent_next(fat_ent_cursor* fe) {
    const buffer_head* bh = fe->bhs[0];
    fe->entry++;
    if (reinterpret_cast<u8*>(fe->u.ent32_p) < bh_data(bh) + (bh->b_size - 4)) {
        fe->u.ent32_p++;
        return 1;
    }
    fe->u.ent32_p = nullptr;
    return 0;
}

constexpr fat_ent_ops fat12_ops = {fat12_ent_blocknr, fat12_ent_set_ptr, fat12_ent_bread,
                                         fat12_ent_get,     fat12_ent_put,     fat12_ent_next};
constexpr fat_ent_ops fat16_ops = {fat_ent_blocknr, fat16_ent_set_ptr, fat_ent_bread,
                                         fat16_ent_get,   fat16_ent_put,     fat16_ent_next};
constexpr fat_ent_ops fat32_ops = {fat_ent_blocknr, fat32_ent_set_ptr, fat_ent_bread,
                                         fat32_ent_get,   fat32_ent_put,     fat32_ent_next};

// Whether the cursor already holds the block(s) of this entry.
bool fat_ent_update_ptr(super_block* sb, fat_ent_cursor* fe, int offset, sector_t blocknr) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    const fat_ent_ops* ops = sbi->fatent_ops;
    buffer_head** bhs = fe->bhs;
    // bhs[0] is the block where the entry starts, so that is the one compared. On false the cursor
    // may still hold buffers, which the caller must release before ent_bread.
    if (!fe->nr_bhs || bhs[0]->b_blocknr != blocknr) return false;
    if (is_fat12(sbi)) {
        if (static_cast<unsigned long>(offset + 1) < sb->s_blocksize) {
            // The entry fits in the first block. The second is dropped because nr_bhs == 2 would
            // make fat12_ent_set_ptr place the second byte in bhs[1], and fat12_ent_put mark that
            // block dirty.
            if (fe->nr_bhs == 2) {
                brelse(bhs[1]);
                fe->nr_bhs = 1;
            }
        } else {
            if (fe->nr_bhs != 2) return false;
            if (bhs[1]->b_blocknr != blocknr + 1) return false;
        }
    }
    ops->ent_set_ptr(fe, offset);
    return true;
}

void mark_fsinfo_dirty(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    // Only FAT32 has an FSINFO sector to keep the free count in, and a read-only mount must not be
    // written.
    if ((sb->s_flags & MS_RDONLY) || !is_fat32(sbi)) return;
    __mark_inode_dirty(sbi->fsinfo_inode, I_DIRTY_SYNC);
}

// Plugged, so that the blocks reach the disk as one read, not one each.
void fat_ent_reada(super_block* sb, sector_t block, unsigned count) {
    blk_plug plug;
    blk_start_plug(&plug);
    for (unsigned k = 0; k < count; k++) __breadahead(sb->s_bdev, block + k, sb->s_blocksize);
    blk_finish_plug(&plug);
}

// Read-ahead is started in groups of 128 KiB of the FAT.
unsigned fat_reada_group(super_block* sb) {
    // 256 blocks of 512 bytes, or 32 of 4096. The result is never 0, since fat_count_free_clusters
    // advances its read-ahead mark by it.
    unsigned group = (128 * 1024) >> sb->s_blocksize_bits;
    return group ? group : 1;
}

// Starts read-ahead of a group of FAT blocks from blocknr when that block is
// not cached; with wait, waits for it. Returns false when it could not look.
bool fat_ent_reada_from(super_block* sb, sector_t blocknr, bool wait) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    const sector_t fat_end = sbi->fat_start + static_cast<sector_t>(sbi->fat_length);
    if (blocknr >= fat_end) return true;
    buffer_head* bh = __getblk(sb->s_bdev, blocknr, sb->s_blocksize);
    if (!bh) return false;
    if (!buffer_uptodate(bh)) {
        const unsigned group = fat_reada_group(sb);
        // Cut at the end of the first FAT: with a group of 256 and 100 blocks left, 100 are
        // requested.
        fat_ent_reada(sb, blocknr, blocknr + group <= fat_end ? group : static_cast<unsigned>(fat_end - blocknr));
        if (wait) wait_on_buffer(bh);
    }
    brelse(bh);
    return true;
}

// Before the cursor moves to the block of an entry it does not hold: that
// block and the group after it are read ahead when they are not cached, so
// that a walk along a chain under fat_lock reads the table in large reads.
void fat_ent_reada_for(super_block* sb, const fat_ent_cursor* fe, int entry) {
    int offset;
    sector_t blocknr;
    MSDOS_SB(sb)->fatent_ops->ent_blocknr(sb, entry, &offset, &blocknr);
    if (!fe->nr_bhs || fe->bhs[0]->b_blocknr != blocknr) ignore_result(fat_ent_reada_from(sb, blocknr, false));
}

// Before an allocation takes fat_lock: the FAT block where its scan starts
// is read now, outside the lock, and the next group is read ahead, so that
// a writer appending cluster by cluster does not wait for a FAT sector
// behind other readers of the disk while it holds the lock (one read a
// group, not one a block).
void fat_alloc_prefetch(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    // Read without the lock, so another allocation may move it meanwhile. That only makes the
    // read-ahead less useful: fat_alloc_clusters reads prev_free again under fat_lock.
    u32 entry = read_once(sbi->prev_free) + 1;
    if (entry < FAT_START_ENT || entry >= sbi->max_cluster) entry = FAT_START_ENT;
    int offset;
    sector_t blocknr;
    sbi->fatent_ops->ent_blocknr(sb, static_cast<int>(entry), &offset, &blocknr);
    // Looking half a group further on requests the following blocks while the scan still has about
    // half a group of cached ones before it.
    if (fat_ent_reada_from(sb, blocknr, true)) fat_ent_reada_from(sb, blocknr + fat_reada_group(sb) / 2, false);
}

}  // namespace

// Must run before the other functions here use the superblock: it sets up fat_lock and the
// operations table through which they reach the entries.
void fat_ent_access_init(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    mutex_init(&sbi->fat_lock);
    if (is_fat32(sbi)) {
        sbi->fatent_shift = 2;
        sbi->fatent_ops = &fat32_ops;
    } else if (is_fat16(sbi)) {
        sbi->fatent_shift = 1;
        sbi->fatent_ops = &fat16_ops;
    } else {
        // No shift can express one and a half bytes; fat12_ent_blocknr does its own arithmetic and
        // does not use this field.
        sbi->fatent_shift = -1;
        sbi->fatent_ops = &fat12_ops;
    }
}

// Returns the entry's value, FAT_ENT_EOF at the end of a chain, or a negative errno. The cursor
// stays on the entry afterwards, so ent_put can change it, and a later read from the same block
// needs no new lookup.
int fat_ent_read(inode* i, fat_ent_cursor* fe, int entry) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    const fat_ent_ops* ops = sbi->fatent_ops;
    // Chain values come from the disk, so a damaged table can lead here with a number outside the
    // volume; it is refused before a block number is computed from it.
    if (entry < static_cast<int>(FAT_START_ENT) || static_cast<u32>(entry) >= sbi->max_cluster) {
        fatent_brelse(fe);
        fat_fs_error(sb, "invalid access to FAT (entry 0x%08x)", entry);
        return -EIO;
    }
    fatent_set_entry(fe, entry);
    int offset;
    sector_t blocknr;
    ops->ent_blocknr(sb, entry, &offset, &blocknr);
    if (!fat_ent_update_ptr(sb, fe, offset, blocknr)) {
        fatent_brelse(fe);
        int err = ops->ent_bread(sb, fe, offset, blocknr);
        if (err) return err;
    }
    return ops->ent_get(fe);
}

// Counts the free entries, reading the FAT ahead in 128 KiB groups.
int fat_count_free_clusters(super_block* sb) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    const fat_ent_ops* ops = sbi->fatent_ops;
    mutex_guard g(&sbi->fat_lock);
    // Tested under the lock, so a caller that waited while another one counted finds the result
    // and does not scan again.
    if (sbi->free_clusters != 0xFFFFFFFF && sbi->free_clus_valid) return 0;
    const unsigned group = fat_reada_group(sb);
    sector_t fat_end = sbi->fat_start + static_cast<sector_t>(sbi->fat_length);
    sector_t next_ra = 0;
    u32 free = 0;
    fat_ent_cursor fe;
    fatent_init(&fe);
    int err = 0;
    for (u32 e = FAT_START_ENT; e < sbi->max_cluster; e++) {
        int offset;
        sector_t blocknr;
        ops->ent_blocknr(sb, static_cast<int>(e), &offset, &blocknr);
        // Starts at 0, so the first entry triggers a read-ahead; after that there is one each time
        // the scan enters a new group.
        if (blocknr >= next_ra) {
            unsigned count = blocknr + group <= fat_end ? group : static_cast<unsigned>(fat_end - blocknr);
            fat_ent_reada(sb, blocknr, count);
            next_ra = blocknr + group;
        }
        fatent_set_entry(&fe, static_cast<int>(e));
        if (!fat_ent_update_ptr(sb, &fe, offset, blocknr)) {
            fatent_brelse(&fe);
            err = ops->ent_bread(sb, &fe, offset, blocknr);
            if (err) break;
        }
        if (ops->ent_get(&fe) == FAT_ENT_FREE) free++;
    }
    fatent_brelse(&fe);
    // A partial count is dropped, leaving the stored count and its valid flag as they were.
    if (err) return err;
    sbi->free_clusters = free;
    sbi->free_clus_valid = 1;
    mark_fsinfo_dirty(sb);
    return 0;
}

// ---- changing the table ----

namespace {

// Every other FAT gets a copy of the changed blocks.
int fat_mirror_bhs(super_block* sb, buffer_head** bhs, int nr_bhs) {
    fat_fs_info* sbi = MSDOS_SB(sb);
    int err = 0;
    for (int copy = 1; copy < sbi->fats; copy++) {
        for (int n = 0; n < nr_bhs; n++) {
            sector_t backup = bhs[n]->b_blocknr + static_cast<sector_t>(copy) * sbi->fat_length;
            buffer_head* c_bh = __getblk(sb->s_bdev, backup, sb->s_blocksize);
            if (!c_bh) return -ENOMEM;
            lock_buffer(c_bh);
            memcpy(c_bh->b_addr, bhs[n]->b_addr, sb->s_blocksize);
            // The whole block has just been overwritten, so its contents are valid without having
            // been read from disk.
            set_buffer_flag(c_bh, BUF_UPTODATE);
            unlock_buffer(c_bh);
            mark_buffer_dirty_inode(c_bh, sbi->fat_inode);
            if (sb->s_flags & MS_SYNCHRONOUS) err = sync_dirty_buffer(c_bh);
            brelse(c_bh);
            if (err) return err;
        }
    }
    return err;
}

// Adds the cursor's buffers to a batch of at most MAX_BUFS_PER_PAGE.
void fat_collect_bhs(buffer_head** bhs, int* nr_bhs, fat_ent_cursor* fe) {
    // Callers size bhs for every buffer they may collect.
    for (int n = 0; n < fe->nr_bhs; n++) {
        bool seen = false;
        for (int k = 0; k < *nr_bhs; k++) seen |= fe->bhs[n] == bhs[k];
        if (!seen) {
            // The batch needs its own reference, since the cursor releases its buffers when it
            // moves on. Whoever owns the batch must brelse each one.
            get_bh(fe->bhs[n]);
            bhs[*nr_bhs] = fe->bhs[n];
            (*nr_bhs)++;
        }
    }
}

}  // namespace

int fat_sync_bhs(buffer_head** bhs, int nr_bhs) {
    // Starts all the writes before waiting for the first, so they can proceed together. The second
    // loop goes on after an error, so no buffer is still being written on return, and the first
    // error is kept.
    for (int i = 0; i < nr_bhs; i++) write_dirty_buffer(bhs[i], 1);
    int err = 0;
    for (int i = 0; i < nr_bhs; i++) {
        wait_on_buffer(bhs[i]);
        if (!err && !buffer_uptodate(bhs[i])) err = -EIO;
    }
    return err;
}

// The cursor must stand on the entry to change, as fat_ent_read leaves it. With wait, the first
// FAT is written out before the copies are made, and a failure there skips them.
int fat_ent_write(inode* i, fat_ent_cursor* fe, int new_value, int wait) {
    super_block* sb = i->i_sb;
    const fat_ent_ops* ops = MSDOS_SB(sb)->fatent_ops;
    ops->ent_put(fe, new_value);
    if (wait) {
        int err = fat_sync_bhs(fe->bhs, fe->nr_bhs);
        if (err) return err;
    }
    return fat_mirror_bhs(sb, fe->bhs, fe->nr_bhs);
}

// Scans onward from the last allocated cluster, marks free entries as end of chain and links them
// in order. On success cluster[] holds nr_cluster numbers; on failure, what was linked is freed
// again.
int fat_alloc_clusters(inode* i, int* cluster, int nr_cluster) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    const fat_ent_ops* ops = sbi->fatent_ops;
    // Room for both cursors' buffers of every cluster asked for.
    buffer_head* bhs[16];
    int nr_bhs = 0, idx_clus = 0, err = 0;
    // 4 clusters, two cursors and up to two buffers per cursor make 16, the size of bhs;
    // fat_collect_bhs does not check the bound itself.
    BUG_ON(nr_cluster > 4);
    fat_alloc_prefetch(sb);
    mutex_lock(&sbi->fat_lock);
    if (sbi->free_clusters != 0xFFFFFFFF && sbi->free_clus_valid && sbi->free_clusters < static_cast<u32>(nr_cluster)) {
        mutex_unlock(&sbi->fat_lock);
        return -ENOSPC;
    }
    // Two cursors, so that going back to link the previous cluster does not take the scan's block
    // away from it.
    fat_ent_cursor fe, prev_ent;
    fatent_init(&fe);
    fatent_init(&prev_ent);
    u32 entry = sbi->prev_free + 1;
    const u32 total = sbi->max_cluster - FAT_START_ENT;
    u32 visited = 0;
    // visited limits the scan to one full turn of the table, whatever entry it starts from; entry
    // wraps from the end to FAT_START_ENT.
    for (; visited < total && idx_clus < nr_cluster; visited++, entry++) {
        if (entry >= sbi->max_cluster) entry = FAT_START_ENT;
        int v = fat_ent_read(i, &fe, static_cast<int>(entry));
        if (v < 0) {
            err = v;
            goto out;
        }
        if (v != FAT_ENT_FREE) continue;
        // The new cluster becomes an end of chain before the previous one points to it, so the
        // chain being built is terminated at each step.
        ops->ent_put(&fe, FAT_ENT_EOF);
        fat_collect_bhs(bhs, &nr_bhs, &fe);
        if (idx_clus) {
            // Link the chain in order: the previous cluster points here.
            int r = fat_ent_read(i, &prev_ent, cluster[idx_clus - 1]);
            if (r < 0) {
                err = r;
                goto out;
            }
            ops->ent_put(&prev_ent, static_cast<int>(entry));
            fat_collect_bhs(bhs, &nr_bhs, &prev_ent);
        }
        cluster[idx_clus++] = static_cast<int>(entry);
        sbi->prev_free = entry;
        // 0xFFFFFFFF stands for an unknown count and must not be decremented into a number that
        // looks real.
        if (sbi->free_clusters != 0xFFFFFFFF) sbi->free_clusters--;
    }
    if (idx_clus < nr_cluster) {
        // The whole table was visited: nothing else is free.
        sbi->free_clusters = 0;
        sbi->free_clus_valid = 1;
        err = -ENOSPC;
    }
out:
    // The disk writes below run without the lock, so other allocations need not wait for them; the
    // references held in bhs keep the buffers in place.
    mutex_unlock(&sbi->fat_lock);
    mark_fsinfo_dirty(sb);
    fatent_brelse(&fe);
    fatent_brelse(&prev_ent);
    if (!err) {
        if (fat_inode_needs_sync(i)) err = fat_sync_bhs(bhs, nr_bhs);
        if (!err) err = fat_mirror_bhs(sb, bhs, nr_bhs);
    }
    for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
    // fat_free_clusters takes fat_lock itself, so this must come after the unlock. The original
    // error is returned, not the result of the cleanup.
    if (err && idx_clus) ignore_result(fat_free_clusters(i, cluster[0]));
    return err;
}

// Walks the chain from cluster to its end, freeing each entry once its successor is known. Changed
// blocks are gathered in batches, which are mirrored when full and at the end. An error stops the
// walk, and entries already freed stay free.
int fat_free_clusters(inode* i, int cluster) {
    super_block* sb = i->i_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    const fat_ent_ops* ops = sbi->fatent_ops;
    fat_ent_cursor fe;
    buffer_head* bhs[MAX_BUFS_PER_PAGE];
    int nr_bhs = 0, err = 0;
    int first_cl = cluster;
    bool dirty_fsinfo = false;
    fatent_init(&fe);
    mutex_lock(&sbi->fat_lock);
    do {
        // Removing a long recording walks thousands of FAT blocks while
        // a writer may wait for the lock.
        if (cluster >= static_cast<int>(FAT_START_ENT) && static_cast<u32>(cluster) < sbi->max_cluster)
            fat_ent_reada_for(sb, &fe, cluster);
        // From here cluster is the successor, while fe.entry is still the cluster being freed.
        cluster = fat_ent_read(i, &fe, cluster);
        if (cluster < 0) {
            err = cluster;
            goto error;
        } else if (cluster == FAT_ENT_FREE) {
            fat_fs_error(sb, "%s: deleting FAT entry beyond EOF", __func__);
            err = -EIO;
            goto error;
        }
        if (sbi->options.discard) {
            // A run of contiguous clusters is discarded at its end.
            if (cluster != fe.entry + 1) {
                // For the chain 10, 11, 12, 20 the run ends at 12, as 20 is not 13: 12 - 10 + 1 =
                // 3 clusters are discarded and the next run starts at 20. FAT_ENT_EOF ends the
                // last run in the same way.
                int nr_clus = fe.entry - first_cl + 1;
                // Block numbers are shifted into 512-byte sectors: with 4096-byte blocks the shift
                // is 3, a factor of 8. fat_lock is still held, so these clusters cannot be handed
                // out before the discard is issued.
                ignore_result(blkdev_issue_discard(sb->s_bdev, fat_clus_to_blknr(sbi, first_cl) << (sb->s_blocksize_bits - 9),
                                                   static_cast<sector_t>(nr_clus) * sbi->sec_per_clus << (sb->s_blocksize_bits - 9),
                                                   GFP_NOFS, 0));
                first_cl = cluster;
            }
        }
        ops->ent_put(&fe, FAT_ENT_FREE);
        if (sbi->free_clusters != 0xFFFFFFFF) {
            sbi->free_clusters++;
            dirty_fsinfo = true;
        }
        // Checked before the cursor's buffers are added, so the batch cannot outgrow the array. If
        // flushing fails, nr_bhs is still set and the references are dropped at the error label.
        if (nr_bhs + fe.nr_bhs > static_cast<int>(MAX_BUFS_PER_PAGE)) {
            if (sb->s_flags & MS_SYNCHRONOUS) {
                err = fat_sync_bhs(bhs, nr_bhs);
                if (err) goto error;
            }
            err = fat_mirror_bhs(sb, bhs, nr_bhs);
            if (err) goto error;
            for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
            nr_bhs = 0;
        }
        fat_collect_bhs(bhs, &nr_bhs, &fe);
    } while (cluster != FAT_ENT_EOF);
    // Writes out the last, partly filled batch, which the loop leaves behind.
    if (sb->s_flags & MS_SYNCHRONOUS) {
        err = fat_sync_bhs(bhs, nr_bhs);
        if (err) goto error;
    }
    err = fat_mirror_bhs(sb, bhs, nr_bhs);
// Reached on success too: the cursor, the remaining batch and the lock are released in one place.
error:
    fatent_brelse(&fe);
    for (int k = 0; k < nr_bhs; k++) brelse(bhs[k]);
    mutex_unlock(&sbi->fat_lock);
    if (dirty_fsinfo) mark_fsinfo_dirty(sb);
    return err;
}
EXPORT_SYMBOL(fat_free_clusters);
