// B-tree file pages given back when the page cache drops them: cached
// nodes nobody holds go with their page (8 KiB nodes over two pages,
// 4 KiB nodes one each, 512-byte nodes eight to a page), a node still held
// keeps every page it lies on, and searches afterwards read the nodes in
// again.
#include <ulvek/err.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>

#include "../hfsplus.h"
#include "hfs_fixture.h"

namespace {

unsigned long drop_tree_pages(hfsplus_btree* tree) {
    address_space* m = tree->tree_inode->i_mapping;
    lru_add_drain_all();  // pages still in the add batches hold a reference
    invalidate_mapping_pages(m, 0, ~0UL);
    return m->nrpages;
}

}  // namespace

KTEST_SUITE(hfsplus_btree_page_release) {
    struct row {
        const char* image;
        bool extents;  // the extents tree (512-byte nodes on "small") instead of the catalog
        unsigned long held_pages;  // pages the held node keeps
    };
    static const row rows[] = {
        {"plain", false, 2},  // 8 KiB catalog nodes
        {"small", false, 1},  // 4 KiB catalog nodes
        {"small", true, 1},   // 512-byte extents nodes
    };
    auto* names = static_cast<char*>(kmalloc(65536, GFP_KERNEL));
    if (!KT_EXPECT(t, names != nullptr)) return;
    for (const row& r : rows) {
        fat_image img(hfsplus_image(r.image).start, hfsplus_image(r.image).end, "hfsrel");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("hfsplus", ""), 0)) continue;
        kernel_ds_scope ds;
        char p[80];
        path pt;
        if (!KT_EXPECT_EQ(t, kern_path(img.dir(), WALK_FOLLOW, &pt), 0)) continue;
        hfsplus_mount_info* sbi = HFSPLUS_SB(pt.dentry->d_sb);
        hfsplus_btree* tree = r.extents ? sbi->ext_tree : sbi->cat_tree;
        const long listed = fat_list(img.at("/many", p, sizeof(p)), names, 65536);
        KT_EXPECT(t, listed > 0);
        // Something cached to give back; the header node held meanwhile.
        hfsplus_bnode* held = hfsplus_bnode_find(tree, r.extents ? 0 : tree->root);
        if (KT_EXPECT(t, !IS_ERR(held))) {
            KT_EXPECT(t, tree->tree_inode->i_mapping->nrpages > 0);
            // The held node's page neighbours stay with it.
            int per_page = tree->node_size < PAGE_CACHE_SIZE ? static_cast<int>(PAGE_CACHE_SIZE / tree->node_size) : 1;
            if (!KT_EXPECT_EQ(t, drop_tree_pages(tree), r.held_pages) ||
                !KT_EXPECT(t, tree->node_hash_cnt >= 1 && tree->node_hash_cnt <= per_page))
                printk("  %s %s: %lu pages, %d nodes kept\n", r.image, r.extents ? "extents" : "catalog",
                       tree->tree_inode->i_mapping->nrpages, tree->node_hash_cnt);
            hfsplus_bnode_put(held);
        }
        KT_EXPECT_EQ(t, drop_tree_pages(tree), 0UL);
        KT_EXPECT_EQ(t, tree->node_hash_cnt, 0);
        // Read in again for the next listing.
        KT_EXPECT_EQ(t, fat_list(img.at("/many", p, sizeof(p)), names, 65536), listed);
        path_put(&pt);
        img.umount();
    }
    kfree(names);
}
