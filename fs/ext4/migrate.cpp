// Switching a file between the indirect block map and an extent tree
// without moving its data: the tree is built in a temporary inode (on the
// orphan chain, so a crash leaves only an orphan), then the maps change
// hands under i_data_sem and the old indirect blocks are freed. The way
// back takes a small file of one run of at most twelve blocks. Either way
// every logical block keeps its physical block, so the extent-status cache
// (delayed ranges included) stays true.
#include <ulvek/buffer_head.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "ext4.h"

namespace {

constexpr int NDIR_BLOCKS = 12, IND_BLOCK = 12, DIND_BLOCK = 13, TIND_BLOCK = 14;
// The longest run one written extent holds.
constexpr u32 MAX_RUN = 1u << 15;

// Keeps a handle from running dry: below 13 credits it is extended, or
// restarted when the transaction has no room left.
int top_up(handle_t* handle, int credits) {
    if (!ext4_handle_valid(handle) || handle->credits >= 13) return 0;
    if (!jbd2_journal_extend(handle, credits)) return 0;
    return jbd2_journal_restart(handle, credits);
}

// The run being gathered: logical first..last on physical first..last.
struct migrate_run {
    handle_t* handle;
    inode* orig;
    inode* tmp;
    u32 first_lblk, last_lblk, cur;
    u64 first_pblk, last_pblk;  // first_pblk 0: no run open
};

// Puts the open run into the temporary inode's tree and closes it.
int finish_range(migrate_run* r) {
    if (!r->first_pblk) return 0;
    int err = top_up(r->handle, 16);
    if (!err) {
        ext4_incore_inode* ti = EXT4_I(r->tmp);
        down_write(&ti->i_data_sem);
        err = ext4_ext_insert_run(r->handle, r->tmp, r->first_lblk, r->first_pblk,
                                  r->last_lblk - r->first_lblk + 1, false);
        up_write(&ti->i_data_sem);
    }
    r->first_pblk = 0;
    return err;
}

// A block number from the map, checked: a number outside the volume's
// data blocks would end in the tree, or be freed.
int check_map_block(migrate_run* r, u32 block) {
    if (ext4_data_block_valid(EXT4_SB(r->orig->i_sb), block, 1)) return 0;
    EXT4_ERROR_INODE(r->orig, "invalid block reference %u in the block map", block);
    return -EIO;
}

// One data block (or none: a hole) at the current logical block.
int add_block(migrate_run* r, u32 block) {
    int err = 0;
    if (block) {
        err = check_map_block(r, block);
        if (err) return err;
        if (r->first_pblk && block == r->last_pblk + 1 && r->cur == r->last_lblk + 1 &&
            r->cur - r->first_lblk < MAX_RUN) {
            r->last_pblk = block;
            r->last_lblk = r->cur;
        } else {
            err = finish_range(r);
            r->first_lblk = r->last_lblk = r->cur;
            r->first_pblk = r->last_pblk = block;
        }
    }
    r->cur++;
    return err;
}

u32 per_block(inode* i) { return static_cast<u32>(i->i_sb->s_blocksize / 4); }

buffer_head* read_map_block(inode* i, u32 block) {
    return __bread(i->i_sb->s_bdev, block, static_cast<unsigned>(i->i_sb->s_blocksize));
}

// Walks an indirect block of the given depth (1: data blocks below it).
int walk(migrate_run* r, u32 block, int depth) {
    u32 n = per_block(r->orig);
    if (!block) {
        u64 skip = n;
        for (int d = 1; d < depth; d++) skip *= n;
        r->cur = static_cast<u32>(r->cur + skip);
        return 0;
    }
    int err = check_map_block(r, block);
    if (err) return err;
    buffer_head* bh = read_map_block(r->orig, block);
    if (!bh) return -EIO;
    const u32* slot = reinterpret_cast<const u32*>(bh->b_addr);
    for (u32 k = 0; !err && k < n; k++) err = depth == 1 ? add_block(r, slot[k]) : walk(r, slot[k], depth - 1);
    brelse(bh);
    return err;
}

// Frees an indirect block of the given depth with the indirect blocks
// below it (never data blocks).
int free_branch(handle_t* handle, inode* i, u32 block, int depth) {
    if (!block) return 0;
    if (depth > 1) {
        buffer_head* bh = read_map_block(i, block);
        if (!bh) return -EIO;
        const u32* slot = reinterpret_cast<const u32*>(bh->b_addr);
        int err = 0;
        for (u32 k = 0; !err && k < per_block(i); k++) err = free_branch(handle, i, slot[k], depth - 1);
        brelse(bh);
        if (err) return err;
    }
    int err = top_up(handle, 3);
    if (!err) ext4_free_blocks(handle, i, nullptr, block, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    return err;
}

// The temporary inode lets go of its tree's index blocks; the data blocks
// still belong to the file.
int drop_tmp_tree(handle_t* handle, inode* tmp) {
    ext4_incore_inode* ti = EXT4_I(tmp);
    down_write(&ti->i_data_sem);
    int err = ext4_ext_remove_mapping(handle, tmp, 0, EXT_MAX_BLOCKS - 1);
    up_write(&ti->i_data_sem);
    return err;
}

}  // namespace

int ext4_ext_migrate(inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_has_incompat(sb, INCOMPAT_EXTENTS) || ext4_test_inode_flag(i, IFL_EXTENTS)) return -EINVAL;
    // The new map is built from the old one's blocks alone.
    ext4_discard_preallocations(i);
    // Inline content has no block map to convert.
    if (ext4_has_inline_data(i)) return -EINVAL;
    if (S_ISLNK(i->i_mode) && i->i_blocks == 0) return 0;

    handle_t* handle = ext4_journal_start(i, EXT4_HT_MIGRATE, 4);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    u32 per_group = EXT4_SB(sb)->s_inodes_per_group;
    u32 goal = static_cast<u32>((i->i_ino - 1) / per_group * per_group + 1);
    inode* tmp = ext4_new_inode(handle, sb->s_root->d_inode, S_IFREG, nullptr, goal);
    if (IS_ERR(tmp)) {
        int err = static_cast<int>(PTR_ERR(tmp));
        ignore_result(ext4_journal_stop(handle));
        return err;
    }
    tmp->i_uid = i->i_uid;
    tmp->i_gid = i->i_gid;
    tmp->i_op = &ext4_file_inode_operations;
    tmp->i_fop = &ext4_file_operations;
    ext4_set_aops(tmp);
    i_size_write(tmp, i_size_read(i));
    EXT4_I(tmp)->i_disksize = ei->i_disksize;
    clear_nlink(tmp);
    int err = ext4_ext_tree_init(handle, tmp);
    if (!err) err = ext4_orphan_add(handle, tmp);
    int stop = ext4_journal_stop(handle);
    if (!err) err = stop;
    if (err) goto out;

    // Any block allocated for the file from here on clears the mark; the
    // swap then gives up.
    down_read(&ei->i_data_sem);
    ext4_set_inode_state(i, IST_EXT_MIGRATE);
    up_read(&ei->i_data_sem);

    handle = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
    if (IS_ERR(handle)) {
        err = static_cast<int>(PTR_ERR(handle));
        ignore_result(ext4_orphan_del(nullptr, tmp));
        goto out;
    }
    {
        migrate_run r = {handle, i, tmp, 0, 0, 0, 0, 0};
        u32 map[15];
        memcpy(map, ei->i_data, sizeof(map));
        for (int k = 0; !err && k < NDIR_BLOCKS; k++) err = add_block(&r, map[k]);
        if (!err) err = walk(&r, map[IND_BLOCK], 1);
        if (!err) err = walk(&r, map[DIND_BLOCK], 2);
        if (!err) err = walk(&r, map[TIND_BLOCK], 3);
        int fin = finish_range(&r);
        if (!err) err = fin;
        if (!err) err = top_up(handle, 1);
        bool swapped = false;
        if (!err) {
            down_write(&ei->i_data_sem);
            if (!ext4_test_inode_state(i, IST_EXT_MIGRATE)) {
                err = -EAGAIN;
            } else {
                ext4_clear_inode_state(i, IST_EXT_MIGRATE);
                // The tree was built from this map: it must still be the map.
                if (memcmp(map, ei->i_data, sizeof(map))) err = -EAGAIN;
            }
            if (!err) {
                swapped = true;
                ext4_set_inode_flag(i, IFL_EXTENTS);
                memcpy(ei->i_data, EXT4_I(tmp)->i_data, sizeof(ei->i_data));
                // The tree's block checksums name their owner.
                err = ext4_ext_restamp_tree(handle, i);
                spin_lock(&i->i_lock);
                i->i_blocks += tmp->i_blocks;
                spin_unlock(&i->i_lock);
            }
            up_write(&ei->i_data_sem);
        }
        if (!swapped) {
            ignore_result(drop_tmp_tree(handle, tmp));
        } else {
            // The tree now belongs to the file; the old indirect blocks go.
            if (!err) err = free_branch(handle, i, map[IND_BLOCK], 1);
            if (!err) err = free_branch(handle, i, map[DIND_BLOCK], 2);
            if (!err) err = free_branch(handle, i, map[TIND_BLOCK], 3);
            int dirty = ext4_mark_inode_dirty(handle, i);
            if (!err) err = dirty;
        }
        ext4_clear_inode_state(i, IST_EXT_MIGRATE);
        // The temporary inode keeps nothing, so its release frees nothing
        // (whatever the journal says, the in-memory record decides that).
        i_size_write(tmp, 0);
        EXT4_I(tmp)->i_disksize = 0;
        tmp->i_blocks = 0;
        ignore_result(top_up(handle, 1));
        ignore_result(ext4_ext_tree_init(handle, tmp));
        stop = ext4_journal_stop(handle);
        if (!err) err = stop;
    }
out:
    unlock_new_inode(tmp);
    iput(tmp);
    return err;
}

int ext4_ind_migrate(inode* i) {
    super_block* sb = i->i_sb;
    ext4_incore_inode* ei = EXT4_I(i);
    if (!ext4_has_incompat(sb, INCOMPAT_EXTENTS) || !ext4_test_inode_flag(i, IFL_EXTENTS)) return -EINVAL;
    if (ext4_has_ro_compat(sb, RO_COMPAT_BIGALLOC)) return -EOPNOTSUPP;
    // Delayed blocks are not in the tree yet: they get theirs first, or
    // the direct slots would not name them and their data would be lost.
    int err = filemap_write_and_wait(i->i_mapping);
    if (err) return err;
    ext4_discard_preallocations(i);
    handle_t* handle = ext4_journal_start(i, EXT4_HT_MIGRATE, 1);
    if (IS_ERR(handle)) return static_cast<int>(PTR_ERR(handle));
    down_write(&ei->i_data_sem);
    err = ext4_ext_check_inode(i);
    if (!err) {
        // A write through a mapping delayed a block since.
        ext4_extent_status es;
        ext4_es_find_delayed_extent_range(i, 0, EXT_MAX_BLOCKS - 1, &es);
        if (es.es_len) err = -EAGAIN;
    }
    u32 lblk = 0, len = 0;
    u64 pblk = 0;
    if (!err) {
        // Only a root leaf of at most one written run on the first twelve
        // blocks fits the direct slots.
        err = ext4_ext_root_single_run(i, &lblk, &pblk, &len);
        if (!err && (ext4_blocks_count(EXT4_SB(sb)->s_es) > 0xFFFFFFFFULL || lblk + len > NDIR_BLOCKS))
            err = -EOPNOTSUPP;
    }
    if (!err) {
        ext4_clear_inode_flag(i, IFL_EXTENTS);
        memset(ei->i_data, 0, sizeof(ei->i_data));
        for (u32 k = 0; k < len; k++) ei->i_data[lblk + k] = static_cast<u32>(pblk + k);
        err = ext4_mark_inode_dirty(handle, i);
    }
    up_write(&ei->i_data_sem);
    int stop = ext4_journal_stop(handle);
    return err ? err : stop;
}
