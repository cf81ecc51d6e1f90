// HFS+ B-tree records: record geometry, insertion with node splits, new
// roots and parent-key updates, and removal with empty-node unlinking.
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "hfsplus.h"

namespace {

bool fixed_index_keys(const hfsplus_btree* tree) {
    return !(tree->attributes & HFS_TREE_VARIDXKEYS) && tree->cnid != HFSPLUS_ATTR_CNID;
}

void write_desc(hfsplus_bnode* node) {
    u8 desc[HFSPLUS_NODE_DESC_SIZE];
    put_be32(desc, node->next);
    put_be32(desc + 4, node->prev);
    desc[8] = static_cast<u8>(node->type);
    desc[9] = node->height;
    put_be16(desc + 10, node->num_recs);
    put_be16(desc + 12, 0);
    hfsplus_bnode_write(node, desc, 0, sizeof(desc));
}

void write_u32(hfsplus_bnode* node, int off, u32 v) {
    u8 b[4];
    put_be32(b, v);
    hfsplus_bnode_write(node, b, off, 4);
}

// Key size of key (with its length field) as an index record stores it.
int index_key_size(hfsplus_btree* tree, hfsplus_btree_key* key) {
    if (!fixed_index_keys(tree)) return static_cast<int>(btree_key_bytes(tree, key->raw));
    btree_set_key_len(tree, key->raw, tree->max_key_len);
    return static_cast<int>(btree_max_key_bytes(tree));
}

// The child number of index record r, or 0 for a bad record.
u32 index_child(hfsplus_bnode* b, u16 r) {
    u16 off;
    u16 len = hfsplus_brec_lenoff(b, r, &off);
    u16 keylen = hfsplus_brec_keylen(b, r);
    if (!keylen || keylen + 4 > len) return 0;
    u8 child[4];
    hfsplus_bnode_read(b, child, off + keylen, 4);
    return be32_at(child);
}

// Whether index node n has an entry that names child.
bool names_child(hfsplus_btree* tree, u32 n, u32 child) {
    hfsplus_bnode* b = hfsplus_bnode_find(tree, n);
    if (IS_ERR(b)) return false;
    bool found = false;
    for (u16 r = 0; b->type == HFS_NODE_INDEX && r < b->num_recs && !found; r++) found = index_child(b, r) == child;
    hfsplus_bnode_put(b);
    return found;
}

// The index node whose entry names node, in *parent (0 for the root). The
// descent that found a node records its parent, but a node the cache
// dropped and read again (an idle one goes once the cache is full, as when
// a split allocates) knows none, and a split above it may have moved its
// entry since: then the level above is searched, down the first entries
// from the root and along the level's links, for the entry that names it.
// -EIO when none does.
int node_parent(hfsplus_btree* tree, hfsplus_bnode* node, u32* parent) {
    if (node->this_ == tree->root) {
        *parent = 0;
        return 0;
    }
    if (node->parent && names_child(tree, node->parent, node->this_)) {
        *parent = node->parent;
        return 0;
    }
    const unsigned above = node->height + 1u;
    u32 n = tree->root;
    for (u32 hops = 0; n && hops <= tree->node_count; hops++) {
        hfsplus_bnode* b = hfsplus_bnode_find(tree, n);
        if (IS_ERR(b)) return static_cast<int>(PTR_ERR(b));
        if (b->type != HFS_NODE_INDEX || b->height < above || !b->num_recs) {
            hfsplus_bnode_put(b);
            return -EIO;
        }
        // Still going down: the first child; at the level: the next node.
        u32 next = b->height > above ? index_child(b, 0) : b->next;
        bool found = false;
        for (u16 r = 0; b->height == above && r < b->num_recs && !found; r++) found = index_child(b, r) == node->this_;
        hfsplus_bnode_put(b);
        if (found) {
            *parent = node->parent = n;
            return 0;
        }
        n = next;
    }
    return -EIO;
}

// Adds a level above the root (or makes the first, empty leaf).
int hfs_btree_inc_height(hfsplus_btree* tree) {
    hfsplus_bnode* node = nullptr;
    if (tree->root) {
        node = hfsplus_bnode_find(tree, tree->root);
        if (IS_ERR(node)) return static_cast<int>(PTR_ERR(node));
    }
    hfsplus_bnode* new_node = hfsplus_bmap_alloc(tree);
    if (IS_ERR(new_node)) {
        hfsplus_bnode_put(node);
        return static_cast<int>(PTR_ERR(new_node));
    }
    tree->root = new_node->this_;
    if (!tree->depth) {
        tree->leaf_head = tree->leaf_tail = new_node->this_;
        new_node->type = HFS_NODE_LEAF;
        new_node->num_recs = 0;
    } else {
        new_node->type = HFS_NODE_INDEX;
        new_node->num_recs = 1;
    }
    new_node->parent = 0;
    new_node->next = 0;
    new_node->prev = 0;
    new_node->height = static_cast<u8>(++tree->depth);
    write_desc(new_node);
    int rec = static_cast<int>(tree->node_size) - 2;
    hfsplus_bnode_write_u16(new_node, rec, HFSPLUS_NODE_DESC_SIZE);
    if (node) {
        node->parent = tree->root;
        int key_size;
        if (node->type == HFS_NODE_LEAF || !fixed_index_keys(tree))
            key_size = static_cast<int>(hfsplus_bnode_key_bytes(node, HFSPLUS_NODE_DESC_SIZE));
        else
            key_size = static_cast<int>(btree_max_key_bytes(tree));
        key_size = min(key_size, static_cast<int>(btree_max_key_bytes(tree)));
        hfsplus_bnode_copy(new_node, HFSPLUS_NODE_DESC_SIZE, node, HFSPLUS_NODE_DESC_SIZE, key_size);
        if (fixed_index_keys(tree)) {
            key_size = static_cast<int>(btree_max_key_bytes(tree));
            u8 len[2];
            btree_set_key_len(tree, len, tree->max_key_len);
            hfsplus_bnode_write(new_node, len, HFSPLUS_NODE_DESC_SIZE, tree->key_len_bytes);
        }
        write_u32(new_node, HFSPLUS_NODE_DESC_SIZE + key_size, node->this_);
        rec -= 2;
        hfsplus_bnode_write_u16(new_node, rec, static_cast<u16>(HFSPLUS_NODE_DESC_SIZE + key_size + 4));
        hfsplus_bnode_put(node);
    }
    hfsplus_bnode_put(new_node);
    mark_inode_dirty(tree->tree_inode);
    return 0;
}

// Splits the cursor's node near the middle by bytes; the cursor follows
// its record into whichever half holds it. The new node, referenced.
hfsplus_bnode* hfs_bnode_split(hfsplus_find_cursor* fd) {
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode* node = fd->bnode;
    // The new node's index entry goes into the same parent (none: a root
    // splits and the tree grows a level).
    u32 parent;
    int err = node_parent(tree, node, &parent);
    if (err) return static_cast<hfsplus_bnode*>(ERR_PTR(err));
    hfsplus_bnode* new_node = hfsplus_bmap_alloc(tree);
    if (IS_ERR(new_node)) return new_node;
    hfsplus_bnode_get(node);
    new_node->next = node->next;
    new_node->prev = node->this_;
    new_node->parent = parent;
    new_node->type = node->type;
    new_node->height = node->height;
    hfsplus_bnode* next_node = nullptr;
    if (node->next) {
        next_node = hfsplus_bnode_find(tree, node->next);
        if (IS_ERR(next_node)) {
            hfsplus_bnode_put(node);
            hfsplus_bnode_put(new_node);
            return next_node;
        }
    }
    int size = static_cast<int>(tree->node_size) / 2 - node->num_recs * 2 - HFSPLUS_NODE_DESC_SIZE;
    int old_rec_off = static_cast<int>(tree->node_size) - 4;
    int num_recs = 1;
    int data_start;
    for (;;) {
        data_start = hfsplus_bnode_read_u16(node, old_rec_off);
        if (data_start > size) break;
        old_rec_off -= 2;
        if (++num_recs < node->num_recs) continue;
        hfsplus_bnode_put(node);
        hfsplus_bnode_put(next_node);
        hfsplus_bnode_put(new_node);
        return static_cast<hfsplus_bnode*>(ERR_PTR(-ENOSPC));
    }
    if (fd->record + 1 < num_recs) {
        // The new record stays here: one more record moves to make room.
        old_rec_off += 2;
        num_recs--;
        data_start = hfsplus_bnode_read_u16(node, old_rec_off);
    } else {
        hfsplus_bnode_put(node);
        hfsplus_bnode_get(new_node);
        fd->bnode = new_node;
        fd->record -= num_recs;
        fd->keyoffset -= data_start - HFSPLUS_NODE_DESC_SIZE;
        fd->entryoffset -= data_start - HFSPLUS_NODE_DESC_SIZE;
    }
    new_node->num_recs = static_cast<u16>(node->num_recs - num_recs);
    node->num_recs = static_cast<u16>(num_recs);

    int new_rec_off = static_cast<int>(tree->node_size) - 2;
    int new_off = HFSPLUS_NODE_DESC_SIZE;
    int size_moved = data_start - new_off;
    int data_end = data_start;
    for (int k = 0; k < new_node->num_recs; k++) {
        hfsplus_bnode_write_u16(new_node, new_rec_off, static_cast<u16>(new_off));
        old_rec_off -= 2;
        new_rec_off -= 2;
        data_end = hfsplus_bnode_read_u16(node, old_rec_off);
        new_off = data_end - size_moved;
    }
    hfsplus_bnode_write_u16(new_node, new_rec_off, static_cast<u16>(new_off));
    hfsplus_bnode_copy(new_node, HFSPLUS_NODE_DESC_SIZE, node, data_start, data_end - data_start);

    write_desc(new_node);
    node->next = new_node->this_;
    write_desc(node);
    if (next_node) {
        next_node->prev = new_node->this_;
        write_u32(next_node, 4, next_node->prev);
        hfsplus_bnode_put(next_node);
    } else if (new_node->type == HFS_NODE_LEAF) {
        tree->leaf_tail = new_node->this_;
        mark_inode_dirty(tree->tree_inode);
    }
    hfsplus_bnode_put(node);
    return new_node;
}

int brec_insert(hfsplus_find_cursor* fd, const void* entry, int entry_len);

// Inserts an index record for new_node into its parent (adding a level
// when it has none); fd->bnode is put first.
int insert_index_for(hfsplus_find_cursor* fd, hfsplus_bnode* new_node) {
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode_put(fd->bnode);
    fd->bnode = nullptr;
    if (!new_node->parent) {
        int res = hfs_btree_inc_height(tree);
        if (res) return res;
        new_node->parent = tree->root;
    }
    hfsplus_bnode* parent = hfsplus_bnode_find(tree, new_node->parent);
    if (IS_ERR(parent)) return static_cast<int>(PTR_ERR(parent));
    fd->bnode = parent;
    hfsplus_bnode_read_key(new_node, fd->search_key, HFSPLUS_NODE_DESC_SIZE);
    int res = __hfsplus_brec_find(parent, fd, hfs_find_rec_by_key);
    if (res && res != -ENOENT) return res;
    ignore_result(index_key_size(tree, fd->search_key));
    u8 cnid[4];
    put_be32(cnid, new_node->this_);
    return brec_insert(fd, cnid, 4);
}

// Stands the cursor on the parent's entry that names child: the search
// by key finds it, except when the child's new first key sorts before
// every entry (then the entry is found by its child number).
int locate_entry(hfsplus_bnode* parent, hfsplus_find_cursor* fd, u32 child) {
    int res = __hfsplus_brec_find(parent, fd, hfs_find_rec_by_key);
    if (res && res != -ENOENT) return res;
    auto names_child = [&]() {
        u8 b[4];
        if (fd->record < 0 || fd->entrylength < 4) return false;
        hfsplus_bnode_read(parent, b, fd->entryoffset, 4);
        return be32_at(b) == child;
    };
    if (names_child()) return 0;
    for (int r = 0; r < parent->num_recs; r++) {
        u16 off;
        u16 len = hfsplus_brec_lenoff(parent, static_cast<u16>(r), &off);
        u16 keylen = hfsplus_brec_keylen(parent, static_cast<u16>(r));
        if (!keylen || keylen + 4 > len) return -EIO;
        fd->record = r;
        fd->keyoffset = off;
        fd->keylength = keylen;
        fd->entryoffset = off + keylen;
        fd->entrylength = len - keylen;
        if (names_child()) return 0;
    }
    return -ENOENT;
}

// The first key of fd->bnode changed: rewrite the entries above it that
// name it, level by level while each is the first entry of its node.
int hfs_brec_update_parent(hfsplus_find_cursor* fd) {
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode* node = fd->bnode;
    for (unsigned level = 0;; level++) {
        u32 above;
        int err = node_parent(tree, node, &above);
        if (err) return err;
        if (!above) break;
        if (level > tree->depth) return -EIO;
        hfsplus_bnode* parent = hfsplus_bnode_find(tree, above);
        if (IS_ERR(parent)) return static_cast<int>(PTR_ERR(parent));
        int res = locate_entry(parent, fd, node->this_);
        if (res) {
            hfsplus_bnode_put(parent);
            return res;
        }
        int newkeylen;
        if (!fixed_index_keys(tree)) {
            newkeylen = min<int>(static_cast<int>(hfsplus_bnode_key_bytes(node, HFSPLUS_NODE_DESC_SIZE)),
                                 static_cast<int>(btree_max_key_bytes(tree)));
        } else {
            fd->keylength = newkeylen = static_cast<int>(btree_max_key_bytes(tree));
        }
        int diff = newkeylen - fd->keylength;
        hfsplus_bnode* new_node = nullptr;
        int rec = fd->record;
        fd->bnode = parent;
        if (diff > 0) {
            int end_rec_off = static_cast<int>(tree->node_size) - (parent->num_recs + 1) * 2;
            int end_off = hfsplus_bnode_read_u16(parent, end_rec_off);
            if (end_rec_off - end_off < diff) {
                // The split places a record that goes in after the
                // cursor's; here the cursor's entry itself grows. When the
                // split falls right after the entry, the entry stays the
                // old node's last record while the split's cursor says
                // "before the new node's first": it is found again there.
                hfsplus_bnode* old = parent;
                hfsplus_bnode_get(old);
                new_node = hfs_bnode_split(fd);
                if (IS_ERR(new_node)) {
                    hfsplus_bnode_put(old);
                    hfsplus_bnode_put(node);
                    return static_cast<int>(PTR_ERR(new_node));
                }
                if (fd->record < 0) {
                    hfsplus_bnode_put(fd->bnode);
                    fd->bnode = old;
                    res = locate_entry(old, fd, node->this_);
                } else {
                    hfsplus_bnode_put(old);
                }
                parent = fd->bnode;
                rec = fd->record;
                end_rec_off = static_cast<int>(tree->node_size) - (parent->num_recs + 1) * 2;
                // One split must make room; damage or a tiny node otherwise.
                if (!res && end_rec_off - hfsplus_bnode_read_u16(parent, end_rec_off) < diff) res = -ENOSPC;
                if (res) {
                    hfsplus_bnode_put(new_node);
                    hfsplus_bnode_put(node);
                    return res;
                }
            }
        }
        if (diff) {
            int end_rec_off = static_cast<int>(tree->node_size) - (parent->num_recs + 1) * 2;
            int end_off = hfsplus_bnode_read_u16(parent, end_rec_off);
            int rec_off = static_cast<int>(tree->node_size) - (rec + 2) * 2;
            int start = hfsplus_bnode_read_u16(parent, rec_off) - 4;  // the entry's child number moves too
            for (int r = rec_off; r >= end_rec_off; r -= 2)
                hfsplus_bnode_write_u16(parent, r, static_cast<u16>(hfsplus_bnode_read_u16(parent, r) + diff));
            hfsplus_bnode_move(parent, start + diff, start, end_off - start);
        }
        hfsplus_bnode_copy(parent, fd->keyoffset, node, HFSPLUS_NODE_DESC_SIZE, newkeylen);
        if (fixed_index_keys(tree)) {
            u8 len[2];
            btree_set_key_len(tree, len, static_cast<unsigned>(newkeylen) - tree->key_len_bytes);
            hfsplus_bnode_write(parent, len, fd->keyoffset, tree->key_len_bytes);
        }
        hfsplus_bnode_put(node);
        node = parent;
        if (new_node) {
            hfsplus_bnode_get(node);
            res = insert_index_for(fd, new_node);
            hfsplus_bnode_put(fd->bnode);
            fd->bnode = nullptr;
            bool done = !rec && new_node == node;
            hfsplus_bnode_put(new_node);
            if (res) {
                hfsplus_bnode_put(node);
                return res;
            }
            if (done) break;
            if (!rec) hfsplus_bnode_read_key(node, fd->search_key, HFSPLUS_NODE_DESC_SIZE);
        }
        fd->bnode = node;
        if (rec) break;
    }
    fd->bnode = node;
    return 0;
}

int brec_insert(hfsplus_find_cursor* fd, const void* entry, int entry_len) {
    hfsplus_btree* tree = fd->tree;
    if (!fd->bnode) {
        if (!tree->root) {
            int res = hfs_btree_inc_height(tree);
            if (res) return res;
        }
        // Before every key: the first leaf, by a descent rather than the
        // header's pointer, since a split or a new first key there needs
        // the parents, and a cached node's parent may never have been set.
        int res = hfsplus_brec_find_leftmost(fd, hfs_find_rec_by_key);
        if (res != -ENOENT) return res ? res : -EEXIST;
    }
    hfsplus_bnode* new_node = nullptr;
    int key_len = static_cast<int>(btree_key_bytes(tree, fd->search_key->raw));
    for (;;) {
        hfsplus_bnode* node = fd->bnode;
        int rec = fd->record + 1;
        int size = key_len + entry_len;
        int end_rec_off = static_cast<int>(tree->node_size) - (node->num_recs + 1) * 2;
        int end_off = hfsplus_bnode_read_u16(node, end_rec_off);
        end_rec_off -= 2;
        if (size > end_rec_off - end_off) {
            if (new_node) {
                // One split must make room; damage or a tiny node otherwise.
                hfsplus_bnode_put(new_node);
                return -ENOSPC;
            }
            new_node = hfs_bnode_split(fd);
            if (IS_ERR(new_node)) return static_cast<int>(PTR_ERR(new_node));
            continue;
        }
        if (node->type == HFS_NODE_LEAF) {
            tree->leaf_count++;
            mark_inode_dirty(tree->tree_inode);
        }
        node->num_recs++;
        hfsplus_bnode_write_u16(node, 10, node->num_recs);
        hfsplus_bnode_write_u16(node, end_rec_off, static_cast<u16>(end_off + size));
        int data_off = end_off;
        int data_rec_off = end_rec_off + 2;
        int idx_rec_off = static_cast<int>(tree->node_size) - (rec + 1) * 2;
        if (idx_rec_off != data_rec_off) {
            do {
                data_off = hfsplus_bnode_read_u16(node, data_rec_off + 2);
                hfsplus_bnode_write_u16(node, data_rec_off, static_cast<u16>(data_off + size));
                data_rec_off += 2;
            } while (data_rec_off < idx_rec_off);
            hfsplus_bnode_move(node, data_off + size, data_off, end_off - data_off);
        }
        hfsplus_bnode_write(node, fd->search_key, data_off, key_len);
        hfsplus_bnode_write(node, entry, data_off + key_len, entry_len);
        if (!rec && new_node != node) {
            hfsplus_bnode_read_key(node, fd->search_key, HFSPLUS_NODE_DESC_SIZE);
            int res = hfs_brec_update_parent(fd);
            if (res) {
                hfsplus_bnode_put(new_node);
                return res;
            }
        }
        if (!new_node) return 0;
        int res = insert_index_for(fd, new_node);
        hfsplus_bnode_put(new_node);
        return res;
    }
}

}  // namespace

u16 hfsplus_brec_lenoff(hfsplus_bnode* node, u16 rec, u16* off) {
    u8 b[4];
    int at = static_cast<int>(node->tree->node_size) - (rec + 2) * 2;
    hfsplus_bnode_read(node, b, at, 4);
    *off = be16_at(b + 2);
    u16 next = be16_at(b);
    return next > *off ? static_cast<u16>(next - *off) : 0;
}

u16 hfsplus_brec_keylen(hfsplus_bnode* node, u16 rec) {
    if (node->type != HFS_NODE_INDEX && node->type != HFS_NODE_LEAF) return 0;
    hfsplus_btree* tree = node->tree;
    if (node->type == HFS_NODE_INDEX && fixed_index_keys(tree)) return static_cast<u16>(btree_max_key_bytes(tree));
    u16 recoff = hfsplus_bnode_read_u16(node, static_cast<int>(tree->node_size) - (rec + 1) * 2);
    if (!recoff) return 0;
    if (recoff > tree->node_size - 2) {
        printk(KERN_ERR "%s: recoff %d too large\n", btree_fs_name(tree), recoff);
        return 0;
    }
    unsigned retval = hfsplus_bnode_key_bytes(node, recoff);
    if (retval > btree_max_key_bytes(tree)) {
        printk(KERN_ERR "%s: keylen %d too large\n", btree_fs_name(tree), retval);
        return 0;
    }
    return static_cast<u16>(retval);
}

int hfsplus_brec_insert(hfsplus_find_cursor* fd, const void* entry, int entry_len) {
    return brec_insert(fd, entry, entry_len);
}

int hfsplus_brec_remove(hfsplus_find_cursor* fd) {
    hfsplus_btree* tree = fd->tree;
    hfsplus_bnode* node = fd->bnode;
    for (unsigned level = 0;; level++) {
        if (fd->record < 0 || fd->record >= node->num_recs || level > tree->depth) return -EIO;
        int rec_off = static_cast<int>(tree->node_size) - (fd->record + 2) * 2;
        int end_off = static_cast<int>(tree->node_size) - (node->num_recs + 1) * 2;
        if (node->type == HFS_NODE_LEAF) {
            tree->leaf_count--;
            mark_inode_dirty(tree->tree_inode);
        }
        node->num_recs--;
        if (!node->num_recs) {
            // Found while the node is still linked into its level.
            u32 above;
            int err = node_parent(tree, node, &above);
            if (err) return err;
            hfsplus_bnode_unlink(node);
            if (!above) return 0;
            hfsplus_bnode* parent = hfsplus_bnode_find(tree, above);
            if (IS_ERR(parent)) return static_cast<int>(PTR_ERR(parent));
            u32 child = node->this_;
            hfsplus_bnode_put(node);
            node = fd->bnode = parent;
            int res = locate_entry(node, fd, child);
            if (res) return res;
            continue;
        }
        hfsplus_bnode_write_u16(node, 10, node->num_recs);
        if (rec_off != end_off) {
            int size = fd->keylength + fd->entrylength;
            int data_off;
            do {
                data_off = hfsplus_bnode_read_u16(node, rec_off);
                hfsplus_bnode_write_u16(node, rec_off + 2, static_cast<u16>(data_off - size));
                rec_off -= 2;
            } while (rec_off >= end_off);
            hfsplus_bnode_move(node, fd->keyoffset, fd->keyoffset + size, data_off - fd->keyoffset - size);
        }
        if (!fd->record) return hfs_brec_update_parent(fd);
        return 0;
    }
}
