// The index shrinker: clean znodes go back to memory reclaim, old subtrees
// before young ones, nothing while the tree is busy, and searches load
// what was freed again; with nothing clean left, a writable file system with
// dirty znodes is asked for a background commit.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>

#include "ubifs_mount_fixture.h"

namespace {

int subtree_size(const ubifs_znode* z) {
    int n = 1;
    if (z->level)
        for (int i = 0; i < z->child_cnt; i++)
            if (z->zbranch[i].znode) n += subtree_size(z->zbranch[i].znode);
    return n;
}

unsigned long scan(unsigned long n) {
    shrink_request sc = {};
    sc.gfp_mask = GFP_KERNEL;
    sc.scan_target = n;
    return ubifs_shrink_scan(&ubifs_shrinker_info, &sc);
}

}  // namespace

KTEST_SUITE(index_shrinker) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "shr");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    // Every name looked up: the whole index is in memory.
    char p[1200];
    user_stat64 st;
    for (const auto& e : ubifs_fixture_tree) ignore_result(sys_lstat64(m.at(e.path, p, sizeof(p)), &st));
    ubifs_znode* root = c->root_branch.znode;
    KT_ASSERT(t, root && root->level >= 1 && root->child_cnt >= 2);
    KT_ASSERT(t, root->zbranch[0].znode && root->zbranch[1].znode);
    int loaded = c->clean_zn_cnt;
    KT_EXPECT_EQ(t, loaded, subtree_size(root));
    KT_EXPECT(t, ubifs_shrink_count(&ubifs_shrinker_info, nullptr) >= static_cast<unsigned long>(loaded));

    // The tree busy: nothing is freed and reclaim is told to stop.
    mutex_lock(&c->tnc_mutex);
    KT_EXPECT_EQ(t, scan(1000), SHRINK_STOP);
    mutex_unlock(&c->tnc_mutex);
    KT_EXPECT_EQ(t, c->clean_zn_cnt, loaded);

    // The first subtree under the root made old: asked for one znode, the
    // pass over old znodes frees that whole subtree and nothing young.
    ubifs_znode* old = root->zbranch[0].znode;
    int old_size = subtree_size(old);
    // Ages count both ways (|now - access time|), and early in a boot the
    // clock may still be below 30 s.
    old->access_time = static_cast<u32>(get_seconds()) + 30;
    int global = atomic_read(&ubifs_clean_zn_cnt);
    KT_EXPECT_EQ(t, scan(1), static_cast<unsigned long>(old_size));
    KT_EXPECT(t, c->root_branch.znode == root && !root->zbranch[0].znode && root->zbranch[1].znode);
    KT_EXPECT_EQ(t, c->clean_zn_cnt, loaded - old_size);
    KT_EXPECT_EQ(t, atomic_read(&ubifs_clean_zn_cnt), global - old_size);

    // More than there is: every clean znode goes, the root too.
    KT_EXPECT_EQ(t, scan(100000), static_cast<unsigned long>(loaded - old_size));
    KT_EXPECT(t, !c->root_branch.znode);
    KT_EXPECT_EQ(t, c->clean_zn_cnt, 0);
    // Nothing clean left anywhere: nothing to do, no stop.
    if (!atomic_read(&ubifs_clean_zn_cnt)) KT_EXPECT_EQ(t, scan(10), 0ul);

    // Searches load the index again and every file still reads back.
    ubifs_check_files(t, m);
    KT_EXPECT(t, c->root_branch.znode && c->clean_zn_cnt > 0);

    // Nothing clean and dirty znodes on a writable file system: reclaim
    // asks it for a background commit and stops; while that is pending it
    // stops again without asking twice. A read-only one is never asked.
    KT_EXPECT(t, scan(100000) > 0);
    ubifs_key k;
    data_key_init(&k, 0x7FFF0000, 0);
    KT_ASSERT(t, ubifs_tnc_add(c, &k, c->main_first, 0, UBIFS_DATA_NODE_SZ) == 0);
    KT_ASSERT(t, c->dirty_zn_cnt > 0);
    // Only the dirty path to the new key is in memory.
    KT_EXPECT_EQ(t, atomic_read(&ubifs_clean_zn_cnt), 0);
    KT_EXPECT_EQ(t, scan(10), 0ul);
    KT_EXPECT_EQ(t, c->cmt_state, static_cast<int>(COMMIT_RESTING));
    c->ro_mount = 0;
    KT_EXPECT_EQ(t, scan(10), SHRINK_STOP);
    KT_EXPECT_EQ(t, c->cmt_state, static_cast<int>(COMMIT_BACKGROUND));
    KT_EXPECT_EQ(t, scan(10), SHRINK_STOP);
    KT_EXPECT_EQ(t, c->cmt_state, static_cast<int>(COMMIT_BACKGROUND));
    c->ro_mount = 1;
    c->cmt_state = COMMIT_RESTING;
    KT_EXPECT_EQ(t, ubifs_tnc_remove(c, &k), 0);
}

// A chain of index nodes as deep as the flash format allows (each in memory
// through its second branch, a cached leaf at the bottom): the level-order
// and post-order walks and the freeing of the subtree get through it on the
// kernel stack, and the freeing counts the clean nodes only.
KTEST_SUITE(deep_subtree_walked_and_freed) {
    constexpr int LEVELS = UBIFS_MAX_LEVELS;
    const size_t sz = sizeof(ubifs_znode) + 2 * sizeof(ubifs_zbranch);
    ubifs_znode* root = nullptr;
    ubifs_znode* parent = nullptr;
    long clean = 0;
    for (int level = LEVELS - 1; level >= 0; level--) {
        auto* z = static_cast<ubifs_znode*>(kzalloc(sz, GFP_KERNEL));
        KT_ASSERT(t, z);
        z->level = level;
        z->child_cnt = 2;
        if (level % 3 == 0)
            z->flags = 1UL << DIRTY_ZNODE;
        else
            clean++;
        if (parent) {
            parent->zbranch[1].znode = z;
            z->parent = parent;
            z->iip = 1;
        } else {
            root = z;
        }
        parent = z;
    }
    parent->zbranch[1].leaf = kmalloc(64, GFP_KERNEL);
    int seen = 0;
    for (ubifs_znode* z = ubifs_tnc_levelorder_next(root, nullptr); z; z = ubifs_tnc_levelorder_next(root, z)) seen++;
    KT_EXPECT_EQ(t, seen, LEVELS);
    ubifs_znode* first = ubifs_tnc_postorder_first(root);
    KT_EXPECT(t, first && first->level == 0);
    seen = 0;
    for (ubifs_znode* z = first; z; z = ubifs_tnc_postorder_next(z)) seen++;
    KT_EXPECT_EQ(t, seen, LEVELS);
    KT_EXPECT_EQ(t, ubifs_destroy_tnc_subtree(root), clean);
}

// A ragged tree (some children not in memory): level order visits every
// node in memory once, level by level from the left; the branch search
// answers below, between, on and above the keys; a lone node is freed and
// counted only when clean.
KTEST_SUITE(index_walks_and_branch_search) {
    const size_t sz = sizeof(ubifs_znode) + 3 * sizeof(ubifs_zbranch);
    ubifs_znode* z[6] = {};
    for (auto*& n : z) {
        n = static_cast<ubifs_znode*>(kzalloc(sz, GFP_KERNEL));
        KT_ASSERT(t, n);
        n->child_cnt = 3;
    }
    ubifs_znode *root = z[0], *a = z[1], *b = z[2], *a0 = z[3], *b1 = z[4], *b2 = z[5];
    auto link = [](ubifs_znode* parent, int iip, ubifs_znode* child) {
        parent->zbranch[iip].znode = child;
        child->parent = parent;
        child->iip = iip;
        child->level = parent->level - 1;
    };
    root->level = 2;
    link(root, 0, a);
    link(root, 2, b);
    link(a, 0, a0);
    link(b, 1, b1);
    link(b, 2, b2);
    ubifs_znode* const order[] = {root, a, b, a0, b1, b2};
    int i = 0;
    bool in_order = true;
    for (ubifs_znode* n = ubifs_tnc_levelorder_next(root, nullptr); n; n = ubifs_tnc_levelorder_next(root, n), i++)
        in_order &= i < 6 && n == order[i];
    KT_EXPECT(t, in_order && i == 6);

    for (int k = 0; k < 3; k++) data_key_init(&a0->zbranch[k].key, 5, 10 * (k + 1));
    struct {
        unsigned block;
        int found, n;
    } const searches[] = {{5, 0, -1}, {10, 1, 0}, {15, 0, 0}, {20, 1, 1}, {30, 1, 2}, {40, 0, 2}};
    for (const auto& q : searches) {
        ubifs_key key;
        data_key_init(&key, 5, q.block);
        int n = -2;
        int found = ubifs_search_zbranch(nullptr, a0, &key, &n);
        if (!KT_EXPECT(t, found == q.found && n == q.n)) printk("  block %u: %d, %d\n", q.block, found, n);
    }

    // Taken apart: every node alone, two of them dirty.
    for (auto* n : z) {
        for (int k = 0; k < 3; k++) n->zbranch[k].znode = nullptr;
        n->child_cnt = 0;
    }
    a->flags = b2->flags = 1UL << DIRTY_ZNODE;
    long freed = 0;
    for (auto* n : z) freed += ubifs_destroy_tnc_subtree(n);
    KT_EXPECT_EQ(t, freed, 4L);
}
