// HFS+ B-tree nodes: the node cache (a hash of nodes whose bytes stay in
// the tree file's page cache), byte access inside nodes that may span
// pages, node validation, creation, unlinking and release.
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/swap.h>
#include <ulvek/writeback.h>

#include "hfsplus.h"

namespace {

// Every access stays inside the node: a damaged offset from the disk reads
// zeroes and writes nothing rather than touching a neighbour.
bool in_node(const hfsplus_bnode* node, int off, int len) {
    return off >= 0 && len >= 0 && static_cast<unsigned>(off) + static_cast<unsigned>(len) <= node->tree->node_size;
}

u8* node_byte(hfsplus_bnode* node, unsigned off, unsigned* room) {
    off += node->page_offset;
    page* p = node->pages[off >> PAGE_CACHE_SHIFT];
    unsigned in_page = off & (PAGE_CACHE_SIZE - 1);
    *room = static_cast<unsigned>(PAGE_CACHE_SIZE) - in_page;
    return static_cast<u8*>(page_address(p)) + in_page;
}

void dirty_range(hfsplus_bnode* node, unsigned off, unsigned len) {
    if (!len) return;
    unsigned first = (node->page_offset + off) >> PAGE_CACHE_SHIFT;
    unsigned last = (node->page_offset + off + len - 1) >> PAGE_CACHE_SHIFT;
    for (unsigned k = first; k <= last; k++) ignore_result(set_page_dirty(node->pages[k]));
}

unsigned bnode_hash(u32 num) {
    num = (num >> 16) + num;
    num += num >> 8;
    return num & 0xFF;
}

hfsplus_bnode* bnode_findhash(hfsplus_btree* tree, u32 cnid) {
    for (hfsplus_bnode* node = tree->node_hash[bnode_hash(cnid)]; node; node = node->next_hash)
        if (node->this_ == cnid) return node;
    return nullptr;
}

void bnode_unhash(hfsplus_bnode* node) {
    hfsplus_bnode** p = &node->tree->node_hash[bnode_hash(node->this_)];
    while (*p && *p != node) p = &(*p)->next_hash;
    if (*p) {
        *p = node->next_hash;
        node->tree->node_hash_cnt--;
    }
}

void bnode_free(hfsplus_bnode* node) {
    for (unsigned k = 0; k < node->tree->pages_per_bnode; k++)
        if (node->pages[k]) put_page(node->pages[k]);
    kfree(node);
}

// Takes every node nobody holds out of the table (caller holds hash_lock)
// and returns them chained through next_hash, to be freed outside the lock.
hfsplus_bnode* bnode_unhash_idle(hfsplus_btree* tree) {
    hfsplus_bnode* idle = nullptr;
    for (auto& head : tree->node_hash) {
        hfsplus_bnode** p = &head;
        while (hfsplus_bnode* node = *p) {
            if (atomic_read(&node->refcnt)) {
                p = &node->next_hash;
                continue;
            }
            *p = node->next_hash;
            tree->node_hash_cnt--;
            node->next_hash = idle;
            idle = node;
        }
    }
    return idle;
}

void free_chain(hfsplus_bnode* node) {
    while (node) {
        hfsplus_bnode* next = node->next_hash;
        bnode_free(node);
        node = next;
    }
}

// Makes the node's record and reads its pages; another task's record for
// the same number wins. Null on a number beyond the tree or no memory.
hfsplus_bnode* bnode_create_cached(hfsplus_btree* tree, u32 cnid) {
    if (cnid >= tree->node_count) {
        printk(KERN_ERR "%s: request for non-existent node %d in B*Tree\n", btree_fs_name(tree), cnid);
        return nullptr;
    }
    size_t size = sizeof(hfsplus_bnode) + tree->pages_per_bnode * sizeof(page*);
    auto* node = static_cast<hfsplus_bnode*>(kzalloc(size, GFP_KERNEL));
    if (!node) return nullptr;
    node->tree = tree;
    node->this_ = cnid;
    set_bit(HFS_BNODE_NEW, &node->flags);
    atomic_set(&node->refcnt, 1);
    init_waitqueue_head(&node->lock_wq);
    spin_lock(&tree->hash_lock);
    hfsplus_bnode* other = bnode_findhash(tree, cnid);
    if (!other) {
        hfsplus_bnode* idle = tree->node_hash_cnt >= HFSPLUS_BNODE_CACHE_MAX ? bnode_unhash_idle(tree) : nullptr;
        unsigned h = bnode_hash(cnid);
        node->next_hash = tree->node_hash[h];
        tree->node_hash[h] = node;
        tree->node_hash_cnt++;
        spin_unlock(&tree->hash_lock);
        free_chain(idle);
    } else {
        atomic_inc(&other->refcnt);
        spin_unlock(&tree->hash_lock);
        kfree(node);
        wait_event(other->lock_wq, !test_bit(HFS_BNODE_NEW, &other->flags));
        return other;
    }

    address_space* mapping = tree->tree_inode->i_mapping;
    loff_t off = static_cast<loff_t>(cnid) << tree->node_size_shift;
    unsigned long block = static_cast<unsigned long>(off >> PAGE_CACHE_SHIFT);
    node->page_offset = static_cast<unsigned>(off & (PAGE_CACHE_SIZE - 1));
    for (unsigned k = 0; k < tree->pages_per_bnode; k++) {
        page* p = read_mapping_page(mapping, block + k, nullptr);
        if (IS_ERR(p)) {
            set_bit(HFS_BNODE_ERROR, &node->flags);
            break;
        }
        node->pages[k] = p;
    }
    return node;
}

// Checks a freshly read node's descriptor and record offsets.
bool bnode_valid(hfsplus_bnode* node) {
    hfsplus_btree* tree = node->tree;
    u8 desc[HFSPLUS_NODE_DESC_SIZE];
    hfsplus_bnode_read(node, desc, 0, sizeof(desc));
    node->next = be32_at(desc);
    node->prev = be32_at(desc + 4);
    node->type = static_cast<s8>(desc[8]);
    node->height = desc[9];
    node->num_recs = be16_at(desc + 10);
    switch (node->type) {
    case HFS_NODE_HEADER:
    case HFS_NODE_MAP:
        if (node->height != 0) return false;
        break;
    case HFS_NODE_LEAF:
        if (node->height != 1) return false;
        break;
    case HFS_NODE_INDEX:
        if (node->height <= 1 || node->height > tree->depth) return false;
        break;
    default:
        return false;
    }
    // The offset table and the records may not meet.
    if (2u * (node->num_recs + 1) + HFSPLUS_NODE_DESC_SIZE > tree->node_size) return false;
    unsigned rec_off = tree->node_size - 2;
    unsigned off = hfsplus_bnode_read_u16(node, static_cast<int>(rec_off));
    if (off != HFSPLUS_NODE_DESC_SIZE) return false;
    for (unsigned i = 1; i <= node->num_recs; off = hfsplus_bnode_read_u16(node, static_cast<int>(rec_off)), i++) {
        rec_off -= 2;
        unsigned next_off = hfsplus_bnode_read_u16(node, static_cast<int>(rec_off));
        if (next_off <= off || next_off > tree->node_size || (next_off & 1)) return false;
        // The free space may not reach into the offset table.
        if (i == node->num_recs && next_off > rec_off) return false;
        if (node->type != HFS_NODE_INDEX && node->type != HFS_NODE_LEAF) continue;
        unsigned key_size = hfsplus_bnode_key_bytes(node, static_cast<int>(off));
        if (key_size >= next_off - off || (key_size & 1)) return false;
    }
    return true;
}

}  // namespace

bool hfs_bnode_need_zeroout(hfsplus_btree* tree) { return tree->zero_freed; }

unsigned hfsplus_bnode_key_bytes(hfsplus_bnode* node, int off) {
    u8 len[2];
    hfsplus_bnode_read(node, len, off, node->tree->key_len_bytes);
    return btree_key_bytes(node->tree, len);
}

void hfsplus_bnode_read(hfsplus_bnode* node, void* buf, int off, int len) {
    auto* out = static_cast<u8*>(buf);
    if (!in_node(node, off, len)) {
        memset(buf, 0, len > 0 ? static_cast<size_t>(len) : 0);
        return;
    }
    while (len > 0) {
        unsigned room;
        const u8* src = node_byte(node, static_cast<unsigned>(off), &room);
        unsigned n = min<unsigned>(room, static_cast<unsigned>(len));
        memcpy(out, src, n);
        out += n;
        off += static_cast<int>(n);
        len -= static_cast<int>(n);
    }
}

u16 hfsplus_bnode_read_u16(hfsplus_bnode* node, int off) {
    u8 b[2];
    hfsplus_bnode_read(node, b, off, 2);
    return be16_at(b);
}

u8 hfsplus_bnode_read_u8(hfsplus_bnode* node, int off) {
    u8 b;
    hfsplus_bnode_read(node, &b, off, 1);
    return b;
}

// One key: its length field says how long it is, except in the index
// nodes of trees with fixed-size index keys. The caller's buffer holds the
// largest key of the tree.
void hfsplus_bnode_read_key(hfsplus_bnode* node, void* key, int off) {
    hfsplus_btree* tree = node->tree;
    unsigned key_len;
    if (node->type == HFS_NODE_LEAF || (tree->attributes & HFS_TREE_VARIDXKEYS) || tree->cnid == HFSPLUS_ATTR_CNID)
        key_len = hfsplus_bnode_key_bytes(node, off);
    else
        key_len = btree_max_key_bytes(tree);
    key_len = min<unsigned>(key_len, btree_max_key_bytes(tree));
    hfsplus_bnode_read(node, key, off, static_cast<int>(key_len));
}

void hfsplus_bnode_write(hfsplus_bnode* node, const void* buf, int off, int len) {
    if (!in_node(node, off, len) || !len) return;
    auto* in = static_cast<const u8*>(buf);
    dirty_range(node, static_cast<unsigned>(off), static_cast<unsigned>(len));
    while (len > 0) {
        unsigned room;
        u8* dst = node_byte(node, static_cast<unsigned>(off), &room);
        unsigned n = min<unsigned>(room, static_cast<unsigned>(len));
        memcpy(dst, in, n);
        in += n;
        off += static_cast<int>(n);
        len -= static_cast<int>(n);
    }
}

void hfsplus_bnode_write_u16(hfsplus_bnode* node, int off, u16 data) {
    u8 b[2];
    put_be16(b, data);
    hfsplus_bnode_write(node, b, off, 2);
}

void hfsplus_bnode_clear(hfsplus_bnode* node, int off, int len) {
    if (!in_node(node, off, len) || !len) return;
    dirty_range(node, static_cast<unsigned>(off), static_cast<unsigned>(len));
    while (len > 0) {
        unsigned room;
        u8* dst = node_byte(node, static_cast<unsigned>(off), &room);
        unsigned n = min<unsigned>(room, static_cast<unsigned>(len));
        memset(dst, 0, n);
        off += static_cast<int>(n);
        len -= static_cast<int>(n);
    }
}

void hfsplus_bnode_copy(hfsplus_bnode* dst_node, int dst, hfsplus_bnode* src_node, int src, int len) {
    if (!len || !in_node(src_node, src, len) || !in_node(dst_node, dst, len)) return;
    u8 buf[256];
    while (len > 0) {
        int n = min(len, static_cast<int>(sizeof(buf)));
        hfsplus_bnode_read(src_node, buf, src, n);
        hfsplus_bnode_write(dst_node, buf, dst, n);
        src += n;
        dst += n;
        len -= n;
    }
}

// Overlapping moves inside one node: from the end when moving up.
void hfsplus_bnode_move(hfsplus_bnode* node, int dst, int src, int len) {
    if (!len || !in_node(node, src, len) || !in_node(node, dst, len)) return;
    u8 buf[256];
    if (dst > src) {
        while (len > 0) {
            int n = min(len, static_cast<int>(sizeof(buf)));
            hfsplus_bnode_read(node, buf, src + len - n, n);
            hfsplus_bnode_write(node, buf, dst + len - n, n);
            len -= n;
        }
    } else {
        while (len > 0) {
            int n = min(len, static_cast<int>(sizeof(buf)));
            hfsplus_bnode_read(node, buf, src, n);
            hfsplus_bnode_write(node, buf, dst, n);
            src += n;
            dst += n;
            len -= n;
        }
    }
}

void hfsplus_bnode_unlink(hfsplus_bnode* node) {
    hfsplus_btree* tree = node->tree;
    u8 b[4];
    if (node->prev) {
        hfsplus_bnode* tmp = hfsplus_bnode_find(tree, node->prev);
        if (IS_ERR(tmp)) return;
        tmp->next = node->next;
        put_be32(b, tmp->next);
        hfsplus_bnode_write(tmp, b, 0, 4);
        hfsplus_bnode_put(tmp);
    } else if (node->type == HFS_NODE_LEAF) {
        tree->leaf_head = node->next;
    }
    if (node->next) {
        hfsplus_bnode* tmp = hfsplus_bnode_find(tree, node->next);
        if (IS_ERR(tmp)) return;
        tmp->prev = node->prev;
        put_be32(b, tmp->prev);
        hfsplus_bnode_write(tmp, b, 4, 4);
        hfsplus_bnode_put(tmp);
    } else if (node->type == HFS_NODE_LEAF) {
        tree->leaf_tail = node->prev;
    }
    if (!node->prev && !node->next && tree->sb->s_magic == HFSP_WRAP_SIG) printk(KERN_DEBUG "hfs_btree_del_level\n");
    if (node->this_ == tree->root) {
        tree->root = 0;
        tree->depth = 0;
    }
    set_bit(HFS_BNODE_DELETED, &node->flags);
}

hfsplus_bnode* hfsplus_bnode_find(hfsplus_btree* tree, u32 num) {
    spin_lock(&tree->hash_lock);
    hfsplus_bnode* node = bnode_findhash(tree, num);
    if (node) {
        hfsplus_bnode_get(node);
        spin_unlock(&tree->hash_lock);
        wait_event(node->lock_wq, !test_bit(HFS_BNODE_NEW, &node->flags));
        if (test_bit(HFS_BNODE_ERROR, &node->flags)) {
            hfsplus_bnode_put(node);
            return static_cast<hfsplus_bnode*>(ERR_PTR(-EIO));
        }
        return node;
    }
    spin_unlock(&tree->hash_lock);
    node = bnode_create_cached(tree, num);
    if (!node) return static_cast<hfsplus_bnode*>(ERR_PTR(-ENOMEM));
    if (test_bit(HFS_BNODE_ERROR, &node->flags)) goto node_error;
    if (!test_bit(HFS_BNODE_NEW, &node->flags)) return node;
    if (!bnode_valid(node)) goto node_error;
    clear_bit(HFS_BNODE_NEW, &node->flags);
    wake_up_all(&node->lock_wq);
    return node;

node_error:
    set_bit(HFS_BNODE_ERROR, &node->flags);
    clear_bit(HFS_BNODE_NEW, &node->flags);
    wake_up_all(&node->lock_wq);
    hfsplus_bnode_put(node);
    return static_cast<hfsplus_bnode*>(ERR_PTR(-EIO));
}

hfsplus_bnode* hfsplus_bnode_create(hfsplus_btree* tree, u32 num) {
    spin_lock(&tree->hash_lock);
    hfsplus_bnode* node = bnode_findhash(tree, num);
    spin_unlock(&tree->hash_lock);
    if (node) {
        printk(KERN_CRIT "%s: new node %u already hashed?\n", btree_fs_name(tree), num);
        WARN_ON(1);
        hfsplus_bnode_get(node);
        return node;
    }
    node = bnode_create_cached(tree, num);
    if (!node) return static_cast<hfsplus_bnode*>(ERR_PTR(-ENOMEM));
    if (test_bit(HFS_BNODE_ERROR, &node->flags)) {
        clear_bit(HFS_BNODE_NEW, &node->flags);
        wake_up_all(&node->lock_wq);
        hfsplus_bnode_put(node);
        return static_cast<hfsplus_bnode*>(ERR_PTR(-EIO));
    }
    hfsplus_bnode_clear(node, 0, static_cast<int>(tree->node_size));
    clear_bit(HFS_BNODE_NEW, &node->flags);
    wake_up_all(&node->lock_wq);
    return node;
}

void hfsplus_bnode_get(hfsplus_bnode* node) {
    if (node) atomic_inc(&node->refcnt);
}

// A node nobody holds stays in the table, checked and with its pages, so
// that the next search through it costs a hash lookup (the table is
// trimmed when it grows past its bound); a deleted node is freed at its
// last reference and gives its bit back to the node bitmap.
void hfsplus_bnode_put(hfsplus_bnode* node) {
    if (!node) return;
    hfsplus_btree* tree = node->tree;
    // The last user's pages count as used again, so that reclaim keeps the
    // nodes searches go through. Done while the reference still holds the
    // node, outside the hash lock; a race only costs a hint.
    if (atomic_read(&node->refcnt) == 1)
        for (unsigned k = 0; k < tree->pages_per_bnode; k++)
            if (node->pages[k]) mark_page_accessed(node->pages[k]);
    spin_lock(&tree->hash_lock);
    if (!atomic_dec_and_test(&node->refcnt)) {
        spin_unlock(&tree->hash_lock);
        return;
    }
    if (!test_bit(HFS_BNODE_DELETED, &node->flags)) {
        spin_unlock(&tree->hash_lock);
        return;
    }
    bnode_unhash(node);
    spin_unlock(&tree->hash_lock);
    if (test_bit(HFS_BNODE_DELETED, &node->flags)) {
        if (hfs_bnode_need_zeroout(tree)) hfsplus_bnode_clear(node, 0, static_cast<int>(tree->node_size));
        hfsplus_bmap_free(node);
    }
    bnode_free(node);
}

// The page cache wants to drop a page of the tree file: the cached nodes
// on it that nobody holds go (and with them their page references); one
// in use keeps the page. 1 when the page may go.
int hfsplus_bnode_release_page(hfsplus_btree* tree, page* p) {
    u32 first, count;
    if (tree->node_size_shift >= PAGE_CACHE_SHIFT) {
        first = static_cast<u32>(p->index >> (tree->node_size_shift - PAGE_CACHE_SHIFT));
        count = 1;
    } else {
        first = static_cast<u32>(p->index << (PAGE_CACHE_SHIFT - tree->node_size_shift));
        count = 1u << (PAGE_CACHE_SHIFT - tree->node_size_shift);
    }
    hfsplus_bnode* idle = nullptr;
    spin_lock(&tree->hash_lock);
    for (u32 n = first; n < first + count && n < tree->node_count; n++) {
        hfsplus_bnode* node = bnode_findhash(tree, n);
        if (node && atomic_read(&node->refcnt)) {
            spin_unlock(&tree->hash_lock);
            return 0;
        }
    }
    for (u32 n = first; n < first + count && n < tree->node_count; n++) {
        hfsplus_bnode* node = bnode_findhash(tree, n);
        if (!node) continue;
        bnode_unhash(node);
        node->next_hash = idle;
        idle = node;
    }
    spin_unlock(&tree->hash_lock);
    free_chain(idle);
    return try_to_free_buffers(p);
}

// Drops every node still cached when the tree closes.
void hfsplus_bnode_drop_all(hfsplus_btree* tree) {
    for (auto& head : tree->node_hash) {
        while (hfsplus_bnode* node = head) {
            head = node->next_hash;
            tree->node_hash_cnt--;
            // HFS reports this as an error, HFS+ as critical.
            if (atomic_read(&node->refcnt))
                printk("%s%s: node %d:%d still has %d user(s)!\n", tree->sb->s_magic == HFSP_WRAP_SIG ? KERN_ERR : KERN_CRIT,
                       btree_fs_name(tree), tree->cnid, node->this_, atomic_read(&node->refcnt));
            bnode_free(node);
        }
    }
}
