// HFS+ B-tree searches: the cursor, the binary search inside a node, the
// descent from the root, stepping along the leaves and reading records.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "hfsplus.h"

// Searches a B-tree through a cursor that owns two key buffers and one node reference, and that
// holds the tree's lock from a successful init to the exit. The caller fills search_key between
// the two. A search then goes down from the root, halving the record range in each node, and
// leaves the cursor on a leaf record from which the walk can step to neighbours. If init fails
// with -ENOMEM the lock was not taken, so the exit must not be called.
int hfsplus_find_init(hfsplus_btree* tree, hfsplus_find_cursor* fd) {
    fd->tree = tree;
    fd->bnode = nullptr;
    auto* ptr = static_cast<u8*>(kzalloc(2 * sizeof(hfsplus_btree_key), GFP_KERNEL));
    if (!ptr) return -ENOMEM;
    fd->search_key = reinterpret_cast<hfsplus_btree_key*>(ptr);
    fd->key = reinterpret_cast<hfsplus_btree_key*>(ptr + sizeof(hfsplus_btree_key));
    mutex_lock(&tree->tree_lock);
    return 0;
}

// Both keys share one allocation that starts at search_key, so this kfree releases fd->key too.
void hfsplus_find_exit(hfsplus_find_cursor* fd) {
    hfsplus_bnode_put(fd->bnode);
    kfree(fd->search_key);
    mutex_unlock(&fd->tree->tree_lock);
    fd->tree = nullptr;
}

// Finds the first of several records with one id. A match only pulls the end down, and the search
// stops once the range is a single record. With ids 3, 5, 5, 7 and a search for 5, record 1
// matches (end 1), record 0 is too small (begin 1), then record 1 matches with begin equal to end.
int hfs_find_1st_rec_by_cnid(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, int* begin, int* end, int* cur_rec) {
    u32 cur_cnid, search_cnid;
    if (bnode->tree->cnid == HFSPLUS_EXT_CNID) {
        cur_cnid = be32_at(fd->key->ext.cnid);
        search_cnid = be32_at(fd->search_key->ext.cnid);
    } else if (bnode->tree->cnid == HFSPLUS_CAT_CNID) {
        cur_cnid = be32_at(fd->key->cat.parent);
        search_cnid = be32_at(fd->search_key->cat.parent);
    } else if (bnode->tree->cnid == HFSPLUS_ATTR_CNID) {
        cur_cnid = be32_at(fd->key->attr.cnid);
        search_cnid = be32_at(fd->search_key->attr.cnid);
    } else {
        BUG();
    }
    if (cur_cnid == search_cnid) {
        *end = *cur_rec;
        if (*begin == *end) return 1;
    } else if (cur_cnid < search_cnid) {
        *begin = *cur_rec + 1;
    } else {
        *end = *cur_rec - 1;
    }
    return 0;
}

int hfs_find_rec_by_key(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, int* begin, int* end, int* cur_rec) {
    int cmpval = bnode->tree->keycmp(fd->key, fd->search_key);
    if (!cmpval) {
        *end = *cur_rec;
        return 1;
    }
    if (cmpval < 0) *begin = *cur_rec + 1;
    else *end = *cur_rec - 1;
    return 0;
}

// Loads record rec's geometry and key into the cursor; false on a bad key.
static bool load_record(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, int rec) {
    u16 off;
    u16 len = hfsplus_brec_lenoff(bnode, static_cast<u16>(rec), &off);
    u16 keylen = hfsplus_brec_keylen(bnode, static_cast<u16>(rec));
    // The key must lie inside its record, or the entry length computed below would be negative.
    if (!keylen || keylen > len) return false;
    hfsplus_bnode_read_key(bnode, fd->key, off);
    fd->record = rec;
    fd->keyoffset = off;
    fd->keylength = keylen;
    fd->entryoffset = off + keylen;
    fd->entrylength = len - keylen;
    return true;
}

// Returns 0 with the cursor on the match, or -ENOENT with it on the last record below the key,
// where -1 means that the key sorts before them all. With -EINVAL the record fields of the cursor
// are left as they were.
int __hfsplus_brec_find(hfsplus_bnode* bnode, hfsplus_find_cursor* fd, search_strategy_t rec_found) {
    int b = 0;
    int e = bnode->num_recs - 1;
    int rec = -1;
    int res = -ENOENT;
    u16 off = 0, len = 0, keylen = 0;
    if (!bnode->num_recs) {
        fd->record = -1;
        fd->keyoffset = fd->keylength = fd->entryoffset = fd->entrylength = 0;
        return -ENOENT;
    }
    do {
        rec = (e + b) / 2;
        len = hfsplus_brec_lenoff(bnode, static_cast<u16>(rec), &off);
        keylen = hfsplus_brec_keylen(bnode, static_cast<u16>(rec));
        if (!keylen || keylen > len) return -EINVAL;
        hfsplus_bnode_read_key(bnode, fd->key, off);
        if (rec_found(bnode, fd, &b, &e, &rec)) {
            res = 0;
            break;
        }
    } while (b <= e);
    // The last probe may have been one past the final position. With keys 10, 20, 30 and a search
    // for 25, the loop ends having read record 2 while e is 1, so record 1 is read again for the
    // cursor to describe it.
    if (rec != e && e >= 0) {
        len = hfsplus_brec_lenoff(bnode, static_cast<u16>(e), &off);
        keylen = hfsplus_brec_keylen(bnode, static_cast<u16>(e));
        if (!keylen || keylen > len) return -EINVAL;
        hfsplus_bnode_read_key(bnode, fd->key, off);
    }
    fd->record = e;
    fd->keyoffset = off;
    fd->keylength = keylen;
    fd->entryoffset = off + keylen;
    fd->entrylength = len - keylen;
    return res;
}

// The descent from the root. A key below every entry of an index node
// ends the search there, or with `leftmost` goes on through the node's
// first child, so that it ends before the first record of the first leaf.
static int brec_descend(hfsplus_find_cursor* fd, search_strategy_t do_key_compare, bool leftmost) {
    hfsplus_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    hfsplus_btree* tree = fd->tree;
    u32 nidx = tree->root;
    if (!nidx) return -ENOENT;
    int height = static_cast<int>(tree->depth);
    u32 parent = 0;
    int res = 0;
    for (;;) {
        hfsplus_bnode* bnode = hfsplus_bnode_find(tree, nidx);
        if (IS_ERR(bnode)) return static_cast<int>(PTR_ERR(bnode));
        if (bnode->height != height) goto invalid;
        // Height falls by one per level and has to reach 0 exactly at a leaf. This also bounds the
        // loop when child pointers form a cycle.
        if (bnode->type != (--height ? HFS_NODE_INDEX : HFS_NODE_LEAF)) goto invalid;
        bnode->parent = parent;
        res = __hfsplus_brec_find(bnode, fd, do_key_compare);
        if (!height) {
            // The node reference passes to the cursor whatever the result, so a failed search can
            // still be stepped from.
            fd->bnode = bnode;
            return res;
        }
        if (res == -EINVAL) {
            hfsplus_bnode_put(bnode);
            return -EIO;
        }
        // Here fd->bnode stays null, which tells callers that no leaf was reached.
        if (fd->record < 0 && !leftmost) {
            hfsplus_bnode_put(bnode);
            return res;
        }
        u8 child[4];
        // With leftmost, record 0 stands in for the missing match. Its data must hold at least the
        // four-byte child node number.
        if ((fd->record < 0 && !load_record(bnode, fd, 0)) || fd->entrylength < 4) {
            hfsplus_bnode_put(bnode);
            return -EIO;
        }
        hfsplus_bnode_read(bnode, child, fd->entryoffset, 4);
        parent = nidx;
        nidx = be32_at(child);
        hfsplus_bnode_put(bnode);
        continue;
    invalid:
        printk(KERN_ERR "%s: inconsistency in B*Tree (%d,%d,%d,%u,%u)\n", btree_fs_name(bnode->tree), height,
               bnode->height, bnode->type, nidx, parent);
        hfsplus_bnode_put(bnode);
        return -EIO;
    }
}

int hfsplus_brec_find(hfsplus_find_cursor* fd, search_strategy_t do_key_compare) {
    return brec_descend(fd, do_key_compare, false);
}

int hfsplus_brec_find_leftmost(hfsplus_find_cursor* fd, search_strategy_t do_key_compare) {
    return brec_descend(fd, do_key_compare, true);
}

// Lands on the searched key or, if it is absent, on the next record. From position -1 in a leaf, a
// step of 1 gives record 0.
int hfsplus_brec_find_from(hfsplus_find_cursor* fd) {
    int err = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (err != -ENOENT) return err;
    // The record went away: the one after it.
    if (!fd->bnode) return -EIO;
    return hfsplus_brec_goto(fd, 1);
}

int hfsplus_brec_read(hfsplus_find_cursor* fd, void* rec, int rec_len) {
    int res = hfsplus_brec_find(fd, hfs_find_rec_by_key);
    if (res) return res;
    // rec_len is the buffer's capacity. A shorter record is accepted and leaves the rest of the
    // buffer untouched.
    if (fd->entrylength > rec_len) return -EINVAL;
    hfsplus_bnode_read(fd->bnode, rec, fd->entryoffset, fd->entrylength);
    return 0;
}

// Moves the cursor to leaf idx (a neighbour); ENOENT at either end of the
// chain, or once a walk has visited more nodes than the tree has (a chain
// that loops).
static int step_leaf(hfsplus_find_cursor* fd, u32 idx, u32* hops) {
    // Checked before the put, so at the end of the chain the cursor keeps its current node.
    if (!idx || ++*hops > fd->tree->node_count) return -ENOENT;
    hfsplus_bnode_put(fd->bnode);
    hfsplus_bnode* bnode = hfsplus_bnode_find(fd->tree, idx);
    if (IS_ERR(bnode)) {
        // The old node is already released; a stale pointer would make hfsplus_find_exit put it
        // twice.
        fd->bnode = nullptr;
        return static_cast<int>(PTR_ERR(bnode));
    }
    fd->bnode = bnode;
    return bnode->type == HFS_NODE_LEAF ? 0 : -EIO;
}

int hfsplus_brec_goto(hfsplus_find_cursor* fd, int cnt) {
    hfsplus_bnode* bnode = fd->bnode;
    if (!bnode) return -ENOENT;
    u32 hops = 0;
    if (cnt < 0) {
        cnt = -cnt;
        while (cnt > fd->record) {
            // Going back from record 1 by 3 uses up two steps to leave this node. If the previous
            // leaf has five records, the cursor enters at record 4 and the last step gives 3.
            cnt -= fd->record + 1;
            fd->record = bnode->num_recs - 1;
            int err = step_leaf(fd, bnode->prev, &hops);
            if (err) return err;
            bnode = fd->bnode;
            fd->record = bnode->num_recs - 1;
        }
        fd->record -= cnt;
    } else {
        while (cnt >= bnode->num_recs - fd->record) {
            // Going on from record 3 of 5 by 4 uses up two steps to reach record 0 of the next
            // leaf, and the other two give record 2.
            cnt -= bnode->num_recs - fd->record;
            fd->record = 0;
            int err = step_leaf(fd, bnode->next, &hops);
            if (err) return err;
            bnode = fd->bnode;
        }
        fd->record += cnt;
    }
    if (fd->record < 0 || fd->record >= bnode->num_recs) return -ENOENT;
    // The key and offsets still describe the old record until they are loaded again here.
    return load_record(bnode, fd, fd->record) ? 0 : -EINVAL;
}
