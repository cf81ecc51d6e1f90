// HFS+ fork extents: the first eight extents of a fork, the cached
// overflow record from the extents B-tree, and the mapping of file blocks
// to device blocks.
#include <ulvek/blkdev.h>
#include <ulvek/errno.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "hfsplus.h"

int hfsplus_ext_cmp_key(const hfsplus_btree_key* k1, const hfsplus_btree_key* k2) {
    u32 c1 = be32_at(k1->ext.cnid), c2 = be32_at(k2->ext.cnid);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (k1->ext.fork_type != k2->ext.fork_type) return k1->ext.fork_type < k2->ext.fork_type ? -1 : 1;
    u32 s1 = be32_at(k1->ext.start_block), s2 = be32_at(k2->ext.start_block);
    if (s1 == s2) return 0;
    return s1 < s2 ? -1 : 1;
}

namespace {

void ext_build_key(hfsplus_btree_key* key, u32 cnid, u32 block, u8 type) {
    put_be16(key->ext.key_len, HFSPLUS_EXT_KEYLEN);
    key->ext.fork_type = type;
    key->ext.pad = 0;
    put_be32(key->ext.cnid, cnid);
    put_be32(key->ext.start_block, block);
}

// The allocation block holding fork block off of the eight extents, or 0.
u32 ext_find_block(const hfsplus_extent* ext, u32 off) {
    for (int i = 0; i < 8; i++) {
        u32 count = be32_at(ext[i].block_count);
        if (off < count) return be32_at(ext[i].start_block) + off;
        off -= count;
    }
    return 0;
}

u32 ext_block_count(const hfsplus_extent* ext) {
    u32 count = 0;
    for (int i = 0; i < 8; i++) count += be32_at(ext[i].block_count);
    return count;
}

u8 fork_type(inode*) { return HFSPLUS_TYPE_DATA; }

// Writes the cached overflow record to the tree (inserted when new).
int write_extent_locked(inode* i, hfsplus_find_cursor* fd) {
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    ext_build_key(fd->search_key, static_cast<u32>(i->i_ino), hip->cached_start, fork_type(i));
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (hip->extent_state & HFSPLUS_EXT_NEW) {
        if (res != -ENOENT) return res ? res : -EEXIST;
        res = hfsplus_brec_insert(fd, hip->cached_extents, sizeof(hfsplus_extent_rec));
        if (res) return res;
        hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
    } else {
        if (res) return res;
        hfsplus_bnode_write(fd->bnode, hip->cached_extents, fd->entryoffset, fd->entrylength);
        hip->extent_state &= ~HFSPLUS_EXT_DIRTY;
    }
    set_bit(HFSPLUS_I_EXT_DIRTY, &hip->flags);
    return 0;
}

// Adds the run (start, count) at fork-relative offset `offset` of a record.
int add_extent(hfsplus_extent* ext, u32 offset, u32 alloc_block, u32 block_count) {
    for (int i = 0; i < 8; ext++, i++) {
        u32 count = be32_at(ext->block_count);
        if (offset == count) {
            u32 start = be32_at(ext->start_block);
            if (alloc_block != start + count) {
                if (++i >= 8) return -ENOSPC;
                ext++;
                put_be32(ext->start_block, alloc_block);
                put_be32(ext->block_count, block_count);
            } else {
                put_be32(ext->block_count, count + block_count);
            }
            return 0;
        }
        if (offset < count) break;
        offset -= count;
    }
    return -EIO;
}

// Frees the last block_nr blocks of a record whose blocks end at offset.
int free_extents(super_block* sb, hfsplus_extent* extent, u32 offset, u32 block_nr) {
    int i;
    for (i = 0; i < 8; extent++, i++) {
        u32 count = be32_at(extent->block_count);
        if (offset == count) break;
        if (offset < count) return -EIO;
        offset -= count;
    }
    if (i >= 8) return -EIO;
    int err = 0;
    for (;;) {
        u32 start = be32_at(extent->start_block);
        u32 count = be32_at(extent->block_count);
        if (count <= block_nr) {
            int res = hfsplus_block_free(sb, start, count);
            if (res) {
                printk(KERN_ERR "hfsplus: can't free extent\n");
                err = res;
            }
            put_be32(extent->start_block, 0);
            put_be32(extent->block_count, 0);
            block_nr -= count;
        } else {
            count -= block_nr;
            int res = hfsplus_block_free(sb, start + count, block_nr);
            if (res) {
                printk(KERN_ERR "hfsplus: can't free extent\n");
                err = res;
            }
            put_be32(extent->block_count, count);
            block_nr = 0;
        }
        if (!block_nr || !i) break;
        i--;
        extent--;
    }
    return err;
}

void clear_cache(hfsplus_inode_state* hip) {
    hip->cached_start = hip->cached_blocks = 0;
    hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
}

// Makes the cached overflow record the one covering fork block `block`
// (a dirty one is written first).
int ext_read_extent(inode* i, u32 block) {
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    if (block >= hip->cached_start && block < hip->cached_start + hip->cached_blocks) return 0;
    hfsplus_find_cursor fd;
    int res = hfsplus_find_init(HFSPLUS_SB(i->i_sb)->ext_tree, &fd);
    if (res) return res;
    if (hip->extent_state & HFSPLUS_EXT_DIRTY) {
        res = write_extent_locked(i, &fd);
        if (res) goto out;
    }
    ext_build_key(fd.search_key, static_cast<u32>(i->i_ino), block, fork_type(i));
    put_be32(fd.key->ext.cnid, 0);
    res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
    if (res && res != -ENOENT) goto out;
    if (fd.record < 0 || be32_at(fd.key->ext.cnid) != i->i_ino || fd.key->ext.fork_type != fork_type(i)) {
        res = -ENOENT;
        goto out;
    }
    if (fd.entrylength != sizeof(hfsplus_extent_rec)) {
        res = -EIO;
        goto out;
    }
    hfsplus_bnode_read(fd.bnode, hip->cached_extents, fd.entryoffset, sizeof(hfsplus_extent_rec));
    hip->cached_start = be32_at(fd.key->ext.start_block);
    hip->cached_blocks = ext_block_count(hip->cached_extents);
    // A record must cover the block asked for and stay inside the fork.
    if (block < hip->cached_start || block >= hip->cached_start + hip->cached_blocks) res = -EIO;
    else res = 0;
out:
    hfsplus_find_exit(&fd);
    if (res) clear_cache(hip);
    return res;
}

}  // namespace

void hfsplus_inode_read_fork(inode* i, const hfsplus_fork_raw* fork) {
    hfsplus_mount_info* sbi = HFSPLUS_SB(i->i_sb);
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    memcpy(hip->first_extents, fork->extents, sizeof(hfsplus_extent_rec));
    hip->first_blocks = ext_block_count(fork->extents);
    memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
    clear_cache(hip);
    hip->alloc_blocks = be32_at(fork->total_blocks);
    loff_t size = static_cast<loff_t>(be64_at(fork->total_size));
    // A size beyond what the fork's blocks hold is damage: only the blocks
    // are served.
    loff_t held = static_cast<loff_t>(hip->alloc_blocks) << sbi->alloc_blksz_shift;
    if (size > held || size < 0) size = held;
    hip->phys_size = i->i_size = size;
    hip->fs_blocks = static_cast<sector_t>((size + i->i_sb->s_blocksize - 1) >> i->i_sb->s_blocksize_bits);
    hfsplus_set_bytes(i, static_cast<loff_t>(hip->fs_blocks) << i->i_sb->s_blocksize_bits);
    hip->clump_blocks = be32_at(fork->clump_size) >> sbi->alloc_blksz_shift;
    if (!hip->clump_blocks) hip->clump_blocks = sbi->data_clump_blocks;
}

void hfsplus_inode_write_fork(inode* i, hfsplus_fork_raw* fork) {
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    memcpy(fork->extents, hip->first_extents, sizeof(hfsplus_extent_rec));
    put_be64(fork->total_size, static_cast<u64>(i->i_size));
    put_be32(fork->total_blocks, hip->alloc_blocks);
}

int hfsplus_get_block(inode* i, sector_t iblock, buffer_head* bh_result, int create) {
    super_block* sb = i->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    u32 ablock = static_cast<u32>(iblock >> sbi->fs_shift);
    u32 dblock;
    bool was_dirty = false;
    if (iblock >= hip->fs_blocks) {
        if (!create || iblock > hip->fs_blocks) return -EIO;
        if (ablock >= hip->alloc_blocks) {
            int res = hfsplus_file_extend(i, false);
            if (res) return res;
        }
    } else {
        create = 0;
    }
    if (ablock < hip->first_blocks) {
        dblock = ext_find_block(hip->first_extents, ablock);
    } else {
        if (i->i_ino == HFSPLUS_EXT_CNID) return -EIO;
        mutex_lock(&hip->extents_lock);
        was_dirty = hip->extent_state & HFSPLUS_EXT_DIRTY;
        int res = ext_read_extent(i, ablock);
        if (!res) dblock = ext_find_block(hip->cached_extents, ablock - hip->cached_start);
        mutex_unlock(&hip->extents_lock);
        if (res) return -EIO;
    }
    // Blocks outside the volume (a damaged extent) are never read.
    // Block 0 (the boot blocks and header) is no file's.
    if (!dblock || dblock >= sbi->total_blocks) return -EIO;
    sector_t phys = (static_cast<sector_t>(dblock) << sbi->fs_shift) + sbi->blockoffset +
                    (iblock & ((1u << sbi->fs_shift) - 1));
    set_buffer_flag(bh_result, BUF_MAPPED);
    bh_result->b_dev = sb->s_bdev;
    bh_result->b_blocknr = phys;
    bh_result->b_size = static_cast<u32>(sb->s_blocksize);
    if (create) {
        set_buffer_flag(bh_result, BUF_NEW);
        hip->phys_size += sb->s_blocksize;
        hip->fs_blocks++;
        inode_add_bytes(i, static_cast<loff_t>(sb->s_blocksize));
    }
    if (create || was_dirty) mark_inode_dirty(i);
    return 0;
}

int hfsplus_ext_write_extent(inode* i) {
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    int res = 0;
    mutex_lock(&hip->extents_lock);
    if (hip->extent_state & HFSPLUS_EXT_DIRTY) {
        hfsplus_find_cursor fd;
        res = hfsplus_find_init(HFSPLUS_SB(i->i_sb)->ext_tree, &fd);
        if (!res) {
            res = write_extent_locked(i, &fd);
            hfsplus_find_exit(&fd);
        }
    }
    mutex_unlock(&hip->extents_lock);
    return res;
}

int hfsplus_free_fork(super_block* sb, u32 cnid, const hfsplus_fork_raw* fork, int type) {
    u32 total_blocks = be32_at(fork->total_blocks);
    if (!total_blocks) return 0;
    hfsplus_extent_rec ext;
    memcpy(ext, fork->extents, sizeof(ext));
    u32 blocks = ext_block_count(ext);
    int res = free_extents(sb, ext, blocks, blocks);
    if (res) return res;
    if (total_blocks <= blocks) return 0;
    hfsplus_find_cursor fd;
    res = hfsplus_find_init(HFSPLUS_SB(sb)->ext_tree, &fd);
    if (res) return res;
    for (unsigned records = 0; total_blocks > blocks && records < (1u << 20); records++) {
        ext_build_key(fd.search_key, cnid, total_blocks, static_cast<u8>(type));
        put_be32(fd.key->ext.cnid, 0);
        res = hfsplus_brec_find(&fd, hfs_find_rec_by_key);
        if (res && res != -ENOENT) break;
        if (fd.record < 0 || be32_at(fd.key->ext.cnid) != cnid || fd.key->ext.fork_type != type ||
            fd.entrylength != sizeof(hfsplus_extent_rec)) {
            res = -EIO;
            break;
        }
        hfsplus_bnode_read(fd.bnode, ext, fd.entryoffset, sizeof(ext));
        u32 start = be32_at(fd.key->ext.start_block);
        u32 count = ext_block_count(ext);
        if (start >= total_blocks || start + count < total_blocks) {
            res = -EIO;
            break;
        }
        ignore_result(free_extents(sb, ext, total_blocks - start, total_blocks - start));
        res = hfsplus_brec_remove(&fd);
        if (res) break;
        total_blocks = start;
    }
    hfsplus_find_exit(&fd);
    return res;
}

int hfsplus_file_extend(inode* i, bool zeroout) {
    super_block* sb = i->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    if (static_cast<u64>(sbi->alloc_file->i_size) * 8 < static_cast<u64>(sbi->total_blocks) - sbi->free_blocks + 8) {
        printk(KERN_ERR "hfsplus: extend alloc file! (%llu,%u,%u)\n",
               static_cast<unsigned long long>(sbi->alloc_file->i_size) * 8, sbi->total_blocks, sbi->free_blocks);
        return -ENOSPC;
    }
    mutex_lock(&hip->extents_lock);
    u32 goal;
    int res = 0;
    if (hip->alloc_blocks == hip->first_blocks) {
        goal = 0;
        for (int k = 7; k >= 0; k--)
            if (be32_at(hip->first_extents[k].block_count)) {
                goal = be32_at(hip->first_extents[k].start_block) + be32_at(hip->first_extents[k].block_count);
                break;
            }
    } else {
        res = ext_read_extent(i, hip->alloc_blocks - 1);
        if (res) goto out;
        goal = 0;
        for (int k = 7; k >= 0; k--)
            if (be32_at(hip->cached_extents[k].block_count)) {
                goal = be32_at(hip->cached_extents[k].start_block) + be32_at(hip->cached_extents[k].block_count);
                break;
            }
    }
    {
        u32 len = hip->clump_blocks;
        u32 start = hfsplus_block_allocate(sb, sbi->total_blocks, goal, &len);
        if (start >= sbi->total_blocks) {
            len = hip->clump_blocks;
            start = hfsplus_block_allocate(sb, goal, 0, &len);
            if (start >= goal) {
                res = -ENOSPC;
                goto out;
            }
        }
        if (zeroout) {
            res = blkdev_issue_zeroout(sb->s_bdev,
                                       ((static_cast<sector_t>(start) << sbi->fs_shift) + sbi->blockoffset)
                                           << (sb->s_blocksize_bits - 9),
                                       static_cast<sector_t>(len) << (sbi->alloc_blksz_shift - 9), GFP_NOFS, false);
            if (res) goto out;
        }
        if (hip->alloc_blocks <= hip->first_blocks) {
            if (!hip->first_blocks) {
                put_be32(hip->first_extents[0].start_block, start);
                put_be32(hip->first_extents[0].block_count, len);
                res = 0;
            } else {
                res = add_extent(hip->first_extents, hip->alloc_blocks, start, len);
            }
            if (!res) hip->first_blocks += len;
        } else {
            res = add_extent(hip->cached_extents, hip->alloc_blocks - hip->cached_start, start, len);
            if (!res) {
                hip->extent_state |= HFSPLUS_EXT_DIRTY;
                hip->cached_blocks += len;
            }
        }
        if (res == -ENOSPC) {
            // The record is full: a new overflow record starts here.
            if (hip->extent_state & HFSPLUS_EXT_DIRTY) {
                hfsplus_find_cursor fd;
                res = hfsplus_find_init(sbi->ext_tree, &fd);
                if (!res) {
                    res = write_extent_locked(i, &fd);
                    hfsplus_find_exit(&fd);
                }
                if (res) goto out;
            }
            memset(hip->cached_extents, 0, sizeof(hfsplus_extent_rec));
            put_be32(hip->cached_extents[0].start_block, start);
            put_be32(hip->cached_extents[0].block_count, len);
            hip->extent_state |= HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW;
            hip->cached_start = hip->alloc_blocks;
            hip->cached_blocks = len;
            res = 0;
        } else if (res) {
            res = -EIO;
            goto out;
        }
        hip->alloc_blocks += len;
    }
out:
    mutex_unlock(&hip->extents_lock);
    if (!res) {
        set_bit(HFSPLUS_I_ALLOC_DIRTY, &hip->flags);
        mark_inode_dirty(i);
    }
    return res;
}

void hfsplus_file_truncate(inode* i) {
    super_block* sb = i->i_sb;
    hfsplus_mount_info* sbi = HFSPLUS_SB(sb);
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    if (i->i_size > hip->phys_size) {
        address_space* mapping = i->i_mapping;
        page* p;
        void* fsdata = nullptr;
        loff_t size = i->i_size;
        if (pagecache_write_begin(nullptr, mapping, size, 0, 0, &p, &fsdata)) return;
        int res = pagecache_write_end(nullptr, mapping, size, 0, 0, p, fsdata);
        if (res < 0) return;
        mark_inode_dirty(i);
        return;
    }
    if (i->i_size == hip->phys_size) return;
    u32 blk_cnt = static_cast<u32>((i->i_size + sbi->alloc_blksz - 1) >> sbi->alloc_blksz_shift);
    mutex_lock(&hip->extents_lock);
    u32 alloc_cnt = hip->alloc_blocks;
    if (blk_cnt != alloc_cnt) {
        hfsplus_find_cursor fd;
        if (hfsplus_find_init(sbi->ext_tree, &fd)) {
            mutex_unlock(&hip->extents_lock);
            return;
        }
        for (;;) {
            if (alloc_cnt == hip->first_blocks) {
                ignore_result(free_extents(sb, hip->first_extents, alloc_cnt, alloc_cnt - blk_cnt));
                hip->first_blocks = blk_cnt;
                break;
            }
            // The record holding the fork's last blocks.
            mutex_unlock(&fd.tree->tree_lock);
            int res = ext_read_extent(i, alloc_cnt - 1);
            mutex_lock(&fd.tree->tree_lock);
            if (res) break;
            ignore_result(free_extents(sb, hip->cached_extents, alloc_cnt - hip->cached_start, alloc_cnt - blk_cnt));
            if (blk_cnt > hip->cached_start) {
                hip->extent_state |= HFSPLUS_EXT_DIRTY;
                break;
            }
            alloc_cnt = hip->cached_start;
            bool in_tree = !(hip->extent_state & HFSPLUS_EXT_NEW);
            hip->cached_start = hip->cached_blocks = 0;
            hip->extent_state &= ~(HFSPLUS_EXT_DIRTY | HFSPLUS_EXT_NEW);
            ext_build_key(fd.search_key, static_cast<u32>(i->i_ino), alloc_cnt, fork_type(i));
            if (in_tree && (hfsplus_brec_find(&fd, hfs_find_rec_by_key) || hfsplus_brec_remove(&fd))) break;
            if (alloc_cnt <= blk_cnt) break;
        }
        hfsplus_find_exit(&fd);
        hip->alloc_blocks = blk_cnt;
    }
    mutex_unlock(&hip->extents_lock);
    hip->phys_size = i->i_size;
    hip->fs_blocks = static_cast<sector_t>((i->i_size + sb->s_blocksize - 1) >> sb->s_blocksize_bits);
    hfsplus_set_bytes(i, static_cast<loff_t>(hip->fs_blocks) << sb->s_blocksize_bits);
    set_bit(HFSPLUS_I_ALLOC_DIRTY, &hip->flags);
    mark_inode_dirty(i);
}
