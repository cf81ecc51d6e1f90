// HFS B-tree files: the extents-overflow and catalog trees opened from the
// MDB's forks and run by the shared B-tree engine with one-byte key
// lengths; growing a tree file by a clump when it has no free node.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/log2.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "hfs.h"

namespace {

int hfs_grow_tree_file(hfsplus_btree* tree) {
    inode* i = tree->tree_inode;
    hfs_inode_private* hip = HFS_I(i);
    hfs_volume_info* hsb = HFS_SB(tree->sb);
    while (!tree->free_nodes) {
        int res = hfs_extend_file(i);
        if (res) return res;
        hip->physical_size = i->i_size = static_cast<loff_t>(hip->allocated_blocks) * hsb->alloc_block_size;
        hip->device_blocks = static_cast<sector_t>(i->i_size >> i->i_sb->s_blocksize_bits);
        hfsplus_set_bytes(i, i->i_size);
        u32 count = static_cast<u32>(i->i_size >> tree->node_size_shift);
        tree->free_nodes = count - tree->node_count;
        tree->node_count = count;
    }
    return 0;
}

}  // namespace

hfsplus_btree* hfs_btree_open(super_block* sb, u32 id) {
    hfs_volume_info* hsb = HFS_SB(sb);
    auto* tree = static_cast<hfsplus_btree*>(kzalloc(sizeof(hfsplus_btree), GFP_KERNEL));
    if (!tree) return nullptr;
    mutex_init(&tree->tree_lock);
    spin_lock_init(&tree->hash_lock);
    tree->sb = sb;
    tree->cnid = id;
    tree->key_len_bytes = 1;
    tree->grow = hfs_grow_tree_file;
    tree->keycmp = id == HFS_EXT_CNID ? hfs_ext_keycmp : hfs_cat_keycmp;
    inode* i = iget_locked(sb, id);
    if (!i) {
        kfree(tree);
        return nullptr;
    }
    tree->tree_inode = i;
    hfs_inode_private* hip = HFS_I(i);
    hip->flags = 0;
    mutex_init(&hip->extents_lock);
    INIT_LIST_HEAD(&hip->readers);
    const u8* mdb = hsb->mdb;
    unsigned ext = id == HFS_EXT_CNID ? MDB_XTEXTREC : MDB_CTEXTREC;
    unsigned size = id == HFS_EXT_CNID ? MDB_XTFLSIZE : MDB_CTFLSIZE;
    unsigned clump = id == HFS_EXT_CNID ? MDB_XTCLPSIZE : MDB_CTCLPSIZE;
    hfs_inode_read_fork(i, reinterpret_cast<const hfs_extent*>(mdb + ext), be32_at(mdb + size), be32_at(mdb + size),
                        be32_at(mdb + clump));
    set_nlink(i, 1);
    i->i_mapping->a_ops = &hfs_btree_aops;
    const u8* head;
    page* p = nullptr;
    if (id == HFS_EXT_CNID && hip->allocated_blocks > hip->catalog_extent_blocks) {
        printk(KERN_ERR "hfs: invalid btree extent records\n");
        goto fail_inode;
    }
    if (id == HFS_CAT_CNID && !hip->catalog_extent_blocks) {
        printk(KERN_ERR "hfs: invalid btree extent records (0 size)\n");
        goto fail_inode;
    }
    unlock_new_inode(i);
    p = read_mapping_page(i->i_mapping, 0, nullptr);
    if (IS_ERR(p)) {
        p = nullptr;
        goto fail;
    }
    head = static_cast<const u8*>(page_address(p));
    hfsplus_btree_read_header(tree, head);
    // Node bytes are reached within one page: HFS uses 512-byte nodes.
    if (tree->node_size < 512 || tree->node_size > PAGE_CACHE_SIZE || !is_power_of_2(tree->node_size) ||
        !tree->node_count)
        goto fail;
    if (id == HFS_EXT_CNID && tree->max_key_len != HFS_EXT_KEYLEN) {
        printk(KERN_ERR "hfs: invalid extent max_key_len %d\n", tree->max_key_len);
        goto fail;
    }
    if (id == HFS_CAT_CNID && tree->max_key_len != HFS_CAT_KEYLEN) {
        printk(KERN_ERR "hfs: invalid catalog max_key_len %d\n", tree->max_key_len);
        goto fail;
    }
    // The engine reads one-byte lengths with fixed index keys only; a
    // header claiming more nodes than its file holds, or a root or depth
    // beyond them, is damage.
    if ((tree->attributes & (HFS_TREE_BIGKEYS | HFS_TREE_VARIDXKEYS)) ||
        static_cast<u64>(tree->node_count) * tree->node_size > static_cast<u64>(i->i_size) ||
        tree->free_nodes > tree->node_count || tree->root >= tree->node_count || tree->depth > 16 ||
        (tree->root && !tree->depth) || (!tree->root && tree->depth))
        goto fail;
    tree->node_size_shift = ilog2(tree->node_size);
    tree->pages_per_bnode = 1;
    put_page(p);
    return tree;

fail_inode:
    i->i_mapping->a_ops = &hfs_aops;
    iget_failed(i);
    kfree(tree);
    return nullptr;
fail:
    if (p) put_page(p);
    i->i_mapping->a_ops = &hfs_aops;
    iput(i);
    kfree(tree);
    return nullptr;
}
