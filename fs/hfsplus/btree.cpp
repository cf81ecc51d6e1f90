// HFS+ B-tree files: opening a tree from its header node, writing the
// header back, the node bitmap (allocation and freeing of nodes, map
// nodes) and the default clump size of a new tree.
#include <asm/bitops.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/log2.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "hfsplus.h"

namespace {

// MiB per volume size row; columns attributes, catalog, extents.
constexpr u32 clumptbl[15][3] = {
    {4, 4, 4},       {6, 6, 4},       {8, 8, 4},       {11, 11, 5},     {64, 32, 5},
    {84, 49, 6},     {111, 74, 7},    {147, 111, 8},   {194, 169, 9},   {256, 256, 11},
    {294, 294, 14},  {338, 338, 16},  {388, 388, 20},  {446, 446, 25},  {512, 512, 32},
};

}  // namespace

u32 hfsplus_calc_btree_clump_size(u32 block_size, u32 node_size, sector_t sectors, int cnid) {
    int column = cnid == HFSPLUS_ATTR_CNID ? 0 : cnid == HFSPLUS_CAT_CNID ? 1 : 2;
    u32 mod = max(node_size, block_size);
    u32 clump;
    if (sectors < 0x200000) {
        clump = static_cast<u32>(sectors << 2);
        if (clump < 8 * node_size) clump = 8 * node_size;
    } else {
        int row = 0;
        for (sector_t i = sectors >> 22; i && row < 14; i >>= 1) row++;
        clump = clumptbl[row][column] * 1024 * 1024;
    }
    clump /= mod;
    clump *= mod;
    if (!clump) clump = mod;
    return clump;
}

void hfsplus_btree_read_header(hfsplus_btree* tree, const u8* head) {
    tree->root = be32_at(head + BTH_ROOT);
    tree->leaf_count = be32_at(head + BTH_LEAF_COUNT);
    tree->leaf_head = be32_at(head + BTH_LEAF_HEAD);
    tree->leaf_tail = be32_at(head + BTH_LEAF_TAIL);
    tree->node_count = be32_at(head + BTH_NODE_COUNT);
    tree->free_nodes = be32_at(head + BTH_FREE_NODES);
    tree->attributes = be32_at(head + BTH_ATTRIBUTES);
    tree->node_size = be16_at(head + BTH_NODE_SIZE);
    tree->max_key_len = be16_at(head + BTH_MAX_KEY_LEN);
    tree->depth = be16_at(head + BTH_DEPTH);
}

hfsplus_btree* hfsplus_btree_open(super_block* sb, u32 id) {
    auto* tree = static_cast<hfsplus_btree*>(kzalloc(sizeof(hfsplus_btree), GFP_KERNEL));
    if (!tree) return nullptr;
    mutex_init(&tree->tree_lock);
    spin_lock_init(&tree->hash_lock);
    tree->sb = sb;
    tree->cnid = id;
    tree->key_len_bytes = 2;
    tree->grow = hfsplus_grow_tree_file;
    inode* i = hfsplus_iget(sb, id);
    if (IS_ERR(i)) {
        kfree(tree);
        return nullptr;
    }
    tree->tree_inode = i;
    const u8* head;
    page* p = nullptr;
    if (!HFSPLUS_I(i)->first_blocks) {
        printk(KERN_ERR "hfsplus: invalid btree extent records (0 size)\n");
        goto free_inode;
    }
    p = read_mapping_page(i->i_mapping, 0, nullptr);
    if (IS_ERR(p)) {
        p = nullptr;
        goto free_inode;
    }
    head = static_cast<const u8*>(page_address(p));
    hfsplus_btree_read_header(tree, head);
    switch (id) {
    case HFSPLUS_EXT_CNID:
        if (tree->max_key_len != HFSPLUS_EXT_KEYLEN) {
            printk(KERN_ERR "hfsplus: invalid extent max_key_len %d\n", tree->max_key_len);
            goto fail_page;
        }
        if (tree->attributes & HFS_TREE_VARIDXKEYS) {
            printk(KERN_ERR "hfsplus: invalid extent btree flag\n");
            goto fail_page;
        }
        tree->keycmp = hfsplus_ext_cmp_key;
        break;
    case HFSPLUS_CAT_CNID:
        if (tree->max_key_len != HFSPLUS_CAT_KEYLEN) {
            printk(KERN_ERR "hfsplus: invalid catalog max_key_len %d\n", tree->max_key_len);
            goto fail_page;
        }
        if (!(tree->attributes & HFS_TREE_VARIDXKEYS)) {
            printk(KERN_ERR "hfsplus: invalid catalog btree flag\n");
            goto fail_page;
        }
        if (test_bit(HFSPLUS_SB_HFSX, &HFSPLUS_SB(sb)->flags) && head[BTH_KEY_TYPE] == HFSPLUS_KEY_BINARY) {
            tree->keycmp = hfsplus_cat_bin_cmp_key;
        } else {
            tree->keycmp = hfsplus_cat_case_cmp_key;
            set_bit(HFSPLUS_SB_CASEFOLD, &HFSPLUS_SB(sb)->flags);
        }
        break;
    case HFSPLUS_ATTR_CNID:
        if (tree->max_key_len != HFSPLUS_ATTR_KEYLEN) {
            printk(KERN_ERR "hfsplus: invalid attributes max_key_len %d\n", tree->max_key_len);
            goto fail_page;
        }
        tree->keycmp = hfsplus_attr_bin_cmp_key;
        break;
    default:
        printk(KERN_ERR "hfsplus: unknown B*Tree requested\n");
        goto fail_page;
    }
    if (!(tree->attributes & HFS_TREE_BIGKEYS)) {
        printk(KERN_ERR "hfsplus: invalid btree flag\n");
        goto fail_page;
    }
    // Node sizes of the format: 512 to 32768 bytes, a power of two, at
    // least holding a descriptor, a header record and a map.
    if (tree->node_size < 512 || tree->node_size > 32768 || !is_power_of_2(tree->node_size)) goto fail_page;
    if (!tree->node_count) goto fail_page;
    // A tree may not claim more nodes than its file holds, nor a root or
    // a depth beyond them.
    if (static_cast<u64>(tree->node_count) * tree->node_size > static_cast<u64>(i->i_size) ||
        tree->root >= tree->node_count || tree->depth > 16 || (tree->root && !tree->depth))
        goto fail_page;
    tree->zero_freed = id == HFSPLUS_CAT_CNID && (be32_at(HFSPLUS_SB(sb)->s_vhdr->attributes) & HFSPLUS_VOL_UNUSED_NODE_FIX);
    tree->node_size_shift = ilog2(tree->node_size);
    tree->pages_per_bnode = (tree->node_size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    put_page(p);
    return tree;

fail_page:
    put_page(p);
free_inode:
    i->i_mapping->a_ops = &hfsplus_aops;
    iput(i);
    kfree(tree);
    return nullptr;
}

void hfsplus_btree_close(hfsplus_btree* tree) {
    if (!tree) return;
    hfsplus_bnode_drop_all(tree);
    iput(tree->tree_inode);
    kfree(tree);
}

int hfsplus_btree_write(hfsplus_btree* tree) {
    hfsplus_bnode* node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node)) return -EIO;
    u8 b[4];
    auto put32 = [&](unsigned off, u32 v) {
        put_be32(b, v);
        hfsplus_bnode_write(node, b, static_cast<int>(off), 4);
    };
    put32(BTH_ROOT, tree->root);
    put32(BTH_LEAF_COUNT, tree->leaf_count);
    put32(BTH_LEAF_HEAD, tree->leaf_head);
    put32(BTH_LEAF_TAIL, tree->leaf_tail);
    put32(BTH_NODE_COUNT, tree->node_count);
    put32(BTH_FREE_NODES, tree->free_nodes);
    put32(BTH_ATTRIBUTES, tree->attributes);
    hfsplus_bnode_write_u16(node, BTH_DEPTH, static_cast<u16>(tree->depth));
    hfsplus_bnode_put(node);
    return 0;
}

namespace {

// A new map node at number idx, linked after prev.
hfsplus_bnode* bmap_new_bmap(hfsplus_bnode* prev, u32 idx) {
    hfsplus_btree* tree = prev->tree;
    hfsplus_bnode* node = hfsplus_bnode_create(tree, idx);
    if (IS_ERR(node)) return node;
    tree->free_nodes--;
    prev->next = idx;
    u8 b[4];
    put_be32(b, idx);
    hfsplus_bnode_write(prev, b, 0, 4);
    node->type = HFS_NODE_MAP;
    node->num_recs = 1;
    hfsplus_bnode_clear(node, 0, static_cast<int>(tree->node_size));
    u8 desc[HFSPLUS_NODE_DESC_SIZE] = {};
    desc[8] = static_cast<u8>(HFS_NODE_MAP);
    put_be16(desc + 10, 1);
    hfsplus_bnode_write(node, desc, 0, sizeof(desc));
    hfsplus_bnode_write_u16(node, HFSPLUS_NODE_DESC_SIZE, 0x8000);
    hfsplus_bnode_write_u16(node, static_cast<int>(tree->node_size - 2), HFSPLUS_NODE_DESC_SIZE);
    hfsplus_bnode_write_u16(node, static_cast<int>(tree->node_size - 4), static_cast<u16>(tree->node_size - 6));
    return node;
}

// Record 2 of the header node, or record 0 of a map node: where its
// bitmap bytes start and how many there are.
u16 map_record(hfsplus_bnode* node, u16* off) {
    u16 len = hfsplus_brec_lenoff(node, node->this_ ? 0 : 2, off);
    return len;
}

}  // namespace

// Grows the tree file by a clump until it has free nodes.
int hfsplus_grow_tree_file(hfsplus_btree* tree) {
    inode* i = tree->tree_inode;
    hfsplus_inode_state* hip = HFSPLUS_I(i);
    while (!tree->free_nodes) {
        int res = hfsplus_file_extend(i, hfs_bnode_need_zeroout(tree));
        if (res) return res;
        hfsplus_mount_info* sbi = HFSPLUS_SB(tree->sb);
        hip->phys_size = i->i_size = static_cast<loff_t>(hip->alloc_blocks) << sbi->alloc_blksz_shift;
        hip->fs_blocks = static_cast<sector_t>(hip->alloc_blocks) << sbi->fs_shift;
        hfsplus_set_bytes(i, i->i_size);
        u32 count = static_cast<u32>(i->i_size >> tree->node_size_shift);
        tree->free_nodes = count - tree->node_count;
        tree->node_count = count;
    }
    return 0;
}

hfsplus_bnode* hfsplus_bmap_alloc(hfsplus_btree* tree) {
    int res = tree->free_nodes ? 0 : tree->grow(tree);
    if (res) return static_cast<hfsplus_bnode*>(ERR_PTR(res));
    hfsplus_bnode* node = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(node)) return node;
    u32 nidx = 0;
    u32 idx = 0;
    for (unsigned hops = 0;; hops++) {
        u16 off;
        u16 len = map_record(node, &off);
        for (u16 k = 0; k < len; k++, idx += 8) {
            u8 byte = hfsplus_bnode_read_u8(node, off + k);
            if (byte == 0xFF) continue;
            for (int m = 7; m >= 0; m--) {
                if (byte & (1u << m)) continue;
                u32 found = idx + static_cast<u32>(7 - m);
                if (found >= tree->node_count) break;
                byte |= static_cast<u8>(1u << m);
                hfsplus_bnode_write(node, &byte, off + k, 1);
                hfsplus_bnode_put(node);
                tree->free_nodes--;
                mark_inode_dirty(tree->tree_inode);
                return hfsplus_bnode_create(tree, found);
            }
        }
        nidx = node->next;
        if (!nidx || hops > tree->node_count) {
            if (idx >= tree->node_count || hops > tree->node_count) {
                // The map covers every node and none is free: damage.
                hfsplus_bnode_put(node);
                return static_cast<hfsplus_bnode*>(ERR_PTR(-ENOSPC));
            }
            if (tree->sb->s_magic == HFSP_WRAP_SIG) printk(KERN_DEBUG "create new bmap node...\n");
            hfsplus_bnode* next = bmap_new_bmap(node, idx);
            hfsplus_bnode_put(node);
            if (IS_ERR(next)) return next;
            node = next;
            continue;
        }
        hfsplus_bnode_put(node);
        node = hfsplus_bnode_find(tree, nidx);
        if (IS_ERR(node)) return node;
        if (node->type != HFS_NODE_MAP) {
            hfsplus_bnode_put(node);
            return static_cast<hfsplus_bnode*>(ERR_PTR(-EIO));
        }
    }
}

void hfsplus_bmap_free(hfsplus_bnode* node) {
    hfsplus_btree* tree = node->tree;
    u32 nidx = node->this_;
    if (!nidx) return;
    hfsplus_bnode* map = hfsplus_bnode_find(tree, 0);
    if (IS_ERR(map)) return;
    u16 off;
    u16 len = map_record(map, &off);
    for (unsigned hops = 0; nidx >= static_cast<u32>(len) * 8; hops++) {
        nidx -= static_cast<u32>(len) * 8;
        u32 i = map->next;
        if (!i || hops > tree->node_count) {
            // HFS names the node it could not free, HFS+ the last map node it reached.
            printk(KERN_CRIT "%s: unable to free bnode %u. bmap not found!\n", btree_fs_name(tree),
                   tree->sb->s_magic == HFSP_WRAP_SIG ? node->this_ : map->this_);
            hfsplus_bnode_put(map);
            return;
        }
        hfsplus_bnode_put(map);
        map = hfsplus_bnode_find(tree, i);
        if (IS_ERR(map)) return;
        if (map->type != HFS_NODE_MAP) {
            printk(KERN_CRIT "%s: invalid bmap found! (%u,%d)\n", btree_fs_name(tree), map->this_, map->type);
            hfsplus_bnode_put(map);
            return;
        }
        len = map_record(map, &off);
    }
    int at = off + static_cast<int>(nidx / 8);
    u8 m = static_cast<u8>(1u << (~nidx & 7));
    u8 byte = hfsplus_bnode_read_u8(map, at);
    if (!(byte & m)) {
        // HFS names the node being freed, HFS+ the map node holding its bit.
        const hfsplus_bnode* named = tree->sb->s_magic == HFSP_WRAP_SIG ? node : map;
        printk(KERN_CRIT "%s: trying to free free bnode %u(%d)\n", btree_fs_name(tree), named->this_, named->type);
        hfsplus_bnode_put(map);
        return;
    }
    byte &= static_cast<u8>(~m);
    hfsplus_bnode_write(map, &byte, at, 1);
    hfsplus_bnode_put(map);
    tree->free_nodes++;
    mark_inode_dirty(tree->tree_inode);
}
