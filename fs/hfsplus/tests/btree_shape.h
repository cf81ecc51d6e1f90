// A B-tree walked from its root as a checker would: each node at its
// height and kind, each index key equal to its child's first key, leaf
// keys in order and the leaves linked in that order, the header's leaf
// count, first and last leaf. A hook sees every leaf record.
#pragma once

#include <ulvek/err.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "../hfsplus.h"

struct btree_shape {
    static constexpr unsigned MAX_DEPTH = 8;
    hfsplus_btree* tree;
    const char* what;
    // Called for each leaf record in key order: its key, data offset and length.
    void (*leaf)(btree_shape& s, hfsplus_bnode* node, const hfsplus_btree_key& k, u16 data, u16 len) = nullptr;
    void* ctx = nullptr;
    u32 leaf_records = 0, first_leaf = 0, last_leaf = 0, expect_next = 0;
    bool have_prev = false, ok = true;
    // Key buffers, one of each kind per level: too big for the stack.
    hfsplus_btree_key *prev = nullptr, *key = nullptr, *first = nullptr;

    btree_shape(hfsplus_btree* tr, const char* name) : tree(tr), what(name) {}

    void fail(const char* why, u32 node) {
        if (ok) printk("  %s: %s (node %u)\n", what, why, node);
        ok = false;
    }

    void leaf_record(hfsplus_bnode* node, const hfsplus_btree_key& k, u16 data, u16 len) {
        if (have_prev && tree->keycmp(prev, &k) >= 0) fail("leaf keys out of order", node->this_);
        *prev = k;
        have_prev = true;
        leaf_records++;
        if (leaf) leaf(*this, node, k, data, len);
    }

    void walk(u32 n, unsigned height) {
        hfsplus_bnode* node = hfsplus_bnode_find(tree, n);
        if (IS_ERR(node)) return fail("unreadable node", n);
        bool is_leaf = height == 1;
        if (height > MAX_DEPTH || node->height != height ||
            node->type != (is_leaf ? HFS_NODE_LEAF : HFS_NODE_INDEX) || !node->num_recs) {
            printk("  node %u: height %u kind %d records %u, expected height %u\n", n, node->height, node->type,
                   node->num_recs, height);
            fail("node out of place", n);
        }
        for (u16 r = 0; ok && r < node->num_recs; r++) {
            u16 off;
            u16 len = hfsplus_brec_lenoff(node, r, &off);
            u16 klen = hfsplus_brec_keylen(node, r);
            if (!klen || klen > len) {
                fail("bad record", n);
                break;
            }
            hfsplus_btree_key& k = key[height];
            hfsplus_bnode_read_key(node, &k, off);
            if (!r) first[height] = k;
            if (is_leaf) {
                leaf_record(node, k, static_cast<u16>(off + klen), static_cast<u16>(len - klen));
                continue;
            }
            u8 child[4];
            hfsplus_bnode_read(node, child, off + klen, 4);
            walk(be32_at(child), height - 1);
            if (ok && tree->keycmp(&first[height - 1], &key[height]))
                fail("index key differs from its child's first key", n);
        }
        if (is_leaf) {
            if (!first_leaf) first_leaf = n;
            if (node->prev != last_leaf || (last_leaf && expect_next != n)) fail("leaf chain out of order", n);
            last_leaf = n;
            expect_next = node->next;
        }
        hfsplus_bnode_put(node);
    }

    bool check() {
        constexpr unsigned levels = MAX_DEPTH + 1;
        prev = static_cast<hfsplus_btree_key*>(kmalloc((2 * levels + 1) * sizeof(hfsplus_btree_key), GFP_KERNEL));
        if (!prev) return false;
        key = prev + 1;
        first = key + levels;
        hfsplus_find_cursor fd;  // holds the tree still while it is walked
        if (hfsplus_find_init(tree, &fd)) {
            kfree(prev);
            return false;
        }
        if (tree->root) walk(tree->root, tree->depth);
        if (ok && (leaf_records != tree->leaf_count || first_leaf != tree->leaf_head ||
                   last_leaf != tree->leaf_tail || expect_next))
            fail("header disagrees with the leaves", 0);
        hfsplus_find_exit(&fd);
        kfree(prev);
        return ok;
    }
};
