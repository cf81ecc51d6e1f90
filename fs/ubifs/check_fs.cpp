// UBIFS whole-index self-checks: a walk that loads the entire index, and
// the file-system check run at mount when asked for, which recounts every
// inode's links, directory size and extended-attribute totals from the
// entries that point at it and compares them with what the inode records.
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/panic.h>
#include <ulvek/rbtree.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>

#include "ubifs.h"

namespace {

int walk_znode(ubifs_info* c, ubifs_znode* znode, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb,
               void* priv) {
    if (znode->level > 0) {
        for (int i = 0; i < znode->child_cnt; i++) {
            ubifs_znode* child = ubifs_tnc_get_child(c, znode, i);
            if (IS_ERR(child)) return PTR_ERR(child);
            int err = walk_znode(c, child, leaf_cb, znode_cb, priv);
            if (err) return err;
        }
    } else if (leaf_cb) {
        for (int i = 0; i < znode->child_cnt; i++) {
            ubifs_zbranch* zbr = &znode->zbranch[i];
            int err = leaf_cb(c, zbr, priv);
            if (err) {
                ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err, zbr->lnum,
                          zbr->offs);
                const ubifs_zbranch* at = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->root_branch;
                ubifs_err(c, "dump of znode at LEB %d:%d", at->lnum, at->offs);
                ubifs_dump_znode(c, znode);
                return err;
            }
        }
    }
    if (znode_cb) {
        int err = znode_cb(c, znode, priv);
        if (err) {
            ubifs_err(c, "znode checking function returned error %d", err);
            ubifs_dump_znode(c, znode);
            return err;
        }
    }
    return 0;
}

}  // namespace

int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv) {
    mutex_lock(&c->tnc_mutex);
    int err = 0;
    ubifs_znode* root = c->root_branch.znode;
    if (!root) {
        root = ubifs_load_znode(c, &c->root_branch, nullptr, 0);
        if (IS_ERR(root)) err = PTR_ERR(root);
    }
    if (!err) err = walk_znode(c, root, leaf_cb, znode_cb, priv);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

namespace {

// What one inode records, and what the index says it should.
struct fsck_inode {
    rbtree_node rb;
    u32 inum;
    u32 mode;
    u32 nlink;
    u32 xattr_cnt;
    u32 xattr_sz;
    u32 xattr_nms;
    long long size;
    int references;  // entries that point at the inode
    int calc_cnt;
    long long calc_sz;
    long long calc_xcnt;
    long long calc_xsz;
    long long calc_xnms;
};

struct fsck_data {
    rbtree_root inodes;
};

fsck_inode* find_inode(fsck_data* fsck, u32 inum) {
    rbtree_node* n = fsck->inodes.top_node;
    while (n) {
        auto* f = container_of(n, fsck_inode, rb);
        if (inum == f->inum) return f;
        n = inum < f->inum ? n->left : n->right;
    }
    return nullptr;
}

// An entry's share of its directory's size, and an attribute's of its
// host's attribute size.
long long dent_size(int nlen) { return ubifs_align8(UBIFS_DENT_NODE_SZ + nlen + 1); }
long long xattr_bytes(long long data_len) { return ubifs_align8(UBIFS_INO_NODE_SZ + data_len + 1); }

fsck_inode* add_inode(ubifs_info* c, fsck_data* fsck, const ubifs_ino_node* ino) {
    ubifs_key key;
    key_read(ino->key, &key);
    u32 inum = key_inum(&key);
    // Already met through an entry that points at it.
    if (fsck_inode* f = find_inode(fsck, inum)) return f;
    if (inum > c->highest_inum) {
        ubifs_err(c, "too high inode number, max. is %lu", static_cast<unsigned long>(c->highest_inum));
        return static_cast<fsck_inode*>(ERR_PTR(-EINVAL));
    }
    auto* f = static_cast<fsck_inode*>(kzalloc(sizeof(fsck_inode), GFP_NOFS));
    if (!f) return static_cast<fsck_inode*>(ERR_PTR(-ENOMEM));
    f->inum = inum;
    // The inode in memory may be newer than its node on flash.
    inode* i = ilookup(c->vfs_sb, inum);
    if (i) {
        const ubifs_inode* ui = ubifs_inode_of(i);
        f->mode = i->i_mode;
        f->nlink = i->i_nlink;
        f->size = ui->ui_size;
        f->xattr_cnt = ui->xattr_cnt;
        f->xattr_sz = ui->xattr_size;
        f->xattr_nms = ui->xattr_names;
        iput(i);
    } else {
        f->mode = ino->mode;
        f->nlink = ino->nlink;
        f->size = static_cast<long long>(ino->size);
        f->xattr_cnt = ino->xattr_cnt;
        f->xattr_sz = ino->xattr_size;
        f->xattr_nms = ino->xattr_names;
    }
    if (S_ISDIR(f->mode)) {
        f->calc_sz = UBIFS_INO_NODE_SZ;
        f->calc_cnt = 2;
    }
    rbtree_node** p = &fsck->inodes.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        p = inum < container_of(parent, fsck_inode, rb)->inum ? &parent->left : &parent->right;
    }
    rb_link_node(&f->rb, parent, p);
    rb_insert_color(&f->rb, &fsck->inodes);
    return f;
}

// The record of an inode met through an entry or a data node: found, or
// read from the index (the caller holds tnc_mutex).
fsck_inode* read_add_inode(ubifs_info* c, fsck_data* fsck, u32 inum) {
    fsck_inode* f = find_inode(fsck, inum);
    if (f) return f;
    ubifs_key key;
    ino_key_init(&key, inum);
    ubifs_znode* znode;
    int n;
    int found = ubifs_lookup_level0(c, &key, &znode, &n);
    if (found <= 0) {
        if (!found) ubifs_err(c, "inode %lu not found in index", static_cast<unsigned long>(inum));
        return static_cast<fsck_inode*>(ERR_PTR(found ? found : -ENOENT));
    }
    ubifs_zbranch* zbr = &znode->zbranch[n];
    if (zbr->len < UBIFS_INO_NODE_SZ) {
        ubifs_err(c, "bad node %lu node length %d", static_cast<unsigned long>(inum), zbr->len);
        return static_cast<fsck_inode*>(ERR_PTR(-EINVAL));
    }
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(zbr->len, GFP_NOFS));
    if (!ino) return static_cast<fsck_inode*>(ERR_PTR(-ENOMEM));
    int err = ubifs_tnc_read_node(c, zbr, ino);
    if (err) {
        ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(ino);
        return static_cast<fsck_inode*>(ERR_PTR(err));
    }
    f = add_inode(c, fsck, ino);
    kfree(ino);
    return f;
}

// A data node on flash is read up to its payload only: the check needs its
// size, and reading and summing every block of the volume at each mount
// would cost more than all the rest. Other leaves, and nodes still in a
// write-buffer, are read whole and verified.
int read_leaf(ubifs_info* c, ubifs_zbranch* zbr, void* node) {
    if (key_type(&zbr->key) != UBIFS_DATA_KEY || ubifs_get_wbuf(c, zbr->lnum))
        return ubifs_tnc_read_node(c, zbr, node);
    int err = ubifs_leb_read(c, zbr->lnum, node, zbr->offs, UBIFS_DATA_NODE_SZ, 0);
    if (err) return err;
    const auto* ch = static_cast<const ubifs_node_header*>(node);
    ubifs_key key;
    key_read(static_cast<u8*>(node) + UBIFS_CH_SZ, &key);
    if (ch->magic != UBIFS_NODE_MAGIC || ch->node_type != UBIFS_DATA_NODE || static_cast<int>(ch->len) != zbr->len ||
        !keys_eq(&zbr->key, &key)) {
        ubifs_err(c, "bad data node header at LEB %d:%d", zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    return 0;
}

int check_leaf(ubifs_info* c, ubifs_zbranch* zbr, void* priv) {
    auto* fsck = static_cast<fsck_data*>(priv);
    if (zbr->len < UBIFS_CH_SZ) {
        ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    // Zeroed: a dump of a data node read in part shows no stale memory.
    void* node = kzalloc(zbr->len, GFP_NOFS);
    if (!node) return -ENOMEM;
    int err = read_leaf(c, zbr, node);
    if (err) {
        ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(node);
        return err;
    }
    int type = key_type(&zbr->key);
    fsck_inode* f = nullptr;
    if (type == UBIFS_INO_KEY) {
        f = add_inode(c, fsck, static_cast<const ubifs_ino_node*>(node));
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            goto out_dump;
        }
        goto out;
    }
    if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
        err = -EINVAL;
        goto out_dump;
    }
    if (static_cast<const ubifs_node_header*>(node)->sqnum > c->max_sqnum) {
        ubifs_err(c, "too high sequence number, max. is %llu", static_cast<unsigned long long>(c->max_sqnum));
        err = -EINVAL;
        goto out_dump;
    }
    if (type == UBIFS_DATA_KEY) {
        const auto* dn = static_cast<const ubifs_data_node*>(node);
        f = read_add_inode(c, fsck, key_inum(&zbr->key));
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            goto out_dump;
        }
        long long end = static_cast<long long>(key_block(&zbr->key)) * UBIFS_BLOCK_SIZE + dn->size;
        if (end > f->size) {
            ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs, f->size);
            err = -EINVAL;
            goto out_dump;
        }
    } else {
        const auto* dent = static_cast<const ubifs_dent_node*>(node);
        err = ubifs_validate_entry(c, dent);
        if (err) goto out_dump;
        fsck_inode* target = read_add_inode(c, fsck, static_cast<u32>(dent->inum));
        if (IS_ERR(target)) {
            err = PTR_ERR(target);
            goto out_dump;
        }
        target->references++;
        f = read_add_inode(c, fsck, key_inum(&zbr->key));
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            goto out_dump;
        }
        if (type == UBIFS_XENT_KEY) {
            f->calc_xcnt++;
            f->calc_xsz += dent_size(dent->nlen) + xattr_bytes(target->size);
            f->calc_xnms += dent->nlen;
        } else {
            f->calc_sz += dent_size(dent->nlen);
            if (dent->type == UBIFS_ITYPE_DIR) f->calc_cnt++;
        }
    }
out:
    kfree(node);
    return 0;

out_dump:
    ubifs_err(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, node);
    kfree(node);
    return err;
}

// The first inode whose records disagree, reported; 0 when none does.
int check_inodes(ubifs_info* c, fsck_data* fsck) {
    for (rbtree_node* n = rb_first(&fsck->inodes); n; n = rb_next(n)) {
        const fsck_inode* f = container_of(n, fsck_inode, rb);
        unsigned long inum = f->inum;
        bool bad = true;
        if (S_ISDIR(f->mode)) {
            if (inum != UBIFS_ROOT_INO && f->references != 1)
                ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1", inum,
                          f->references);
            else if (inum == UBIFS_ROOT_INO && f->references != 0)
                ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", inum, f->references);
            else if (f->calc_sz != f->size)
                ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", inum, f->size,
                          f->calc_sz);
            else if (static_cast<int>(f->nlink) != f->calc_cnt)
                ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", inum,
                          static_cast<int>(f->nlink), f->calc_cnt);
            else
                bad = false;
        } else if (static_cast<int>(f->nlink) != f->references) {
            ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", inum, static_cast<int>(f->nlink),
                      f->references);
        } else {
            bad = false;
        }
        if (!bad) {
            if (f->xattr_sz != f->calc_xsz)
                ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", inum, f->xattr_sz,
                          f->calc_xsz);
            else if (f->xattr_cnt != f->calc_xcnt)
                ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", inum, f->xattr_cnt,
                          f->calc_xcnt);
            else if (f->xattr_nms != f->calc_xnms)
                ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", inum,
                          f->xattr_nms, f->calc_xnms);
            else
                continue;
        }
        ubifs_key key;
        ino_key_init(&key, f->inum);
        auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
        int lnum, offs;
        if (ino && !ubifs_tnc_locate(c, &key, ino, &lnum, &offs)) {
            ubifs_err(c, "dump of the inode %lu sitting in LEB %d:%d", inum, lnum, offs);
            ubifs_dump_node(c, ino);
        }
        kfree(ino);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int dbg_check_filesystem(ubifs_info* c) {
    if (!ubifs_dbg.chk_fs && !c->dbg.chk_fs) return 0;
    fsck_data fsck = {RB_ROOT};
    int err = dbg_walk_index(c, check_leaf, nullptr, &fsck);
    if (!err) err = check_inodes(c, &fsck);
    while (!RB_EMPTY_ROOT(&fsck.inodes)) {
        auto* f = container_of(fsck.inodes.top_node, fsck_inode, rb);
        rb_erase(&f->rb, &fsck.inodes);
        kfree(f);
    }
    if (err) {
        ubifs_err(c, "file-system check failed with error %d", err);
        dump_stack();
    }
    return err;
}
