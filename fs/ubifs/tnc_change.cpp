// UBIFS tree node cache changes: branches added, re-pointed and removed as
// the journal writes and replay re-reads leaf nodes. Changed znodes become
// dirty up to the root; a znode the commit is writing is copied instead of
// changed; index nodes of the last commit that leave the tree are kept in
// the old-index tree until the next commit ends, so that their place on
// flash is not reused meanwhile.
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "ubifs.h"

namespace {

struct ubifs_old_idx {
    rbtree_node rb;
    int lnum;
    int offs;
};

constexpr unsigned long ZDIRTY = 1UL << DIRTY_ZNODE;
constexpr unsigned long ZCOW = 1UL << COW_ZNODE;
constexpr unsigned long ZOBSOLETE = 1UL << OBSOLETE_ZNODE;
constexpr int BOTTOM_UP_HEIGHT = 64;

u32 now_seconds() { return static_cast<u32>(get_seconds()); }

void count_clean(ubifs_info* c, int n) {
    c->clean_zn_cnt += n;
    atomic_add(n, &ubifs_clean_zn_cnt);
}

// A leaf's cached entry goes with its branch.
void lnc_free(ubifs_zbranch* zbr) {
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
}

// An index node that is no longer referenced is dirt in its LEB, and no
// longer part of the index's size.
int add_idx_dirt(ubifs_info* c, int lnum, int dirt) {
    c->calc_idx_sz -= ubifs_align8(dirt);
    return ubifs_add_dirt(c, lnum, dirt);
}

// A znode the tree dropped: the commit frees it when it is on its list.
void retire_znode(ubifs_info* c, ubifs_znode* znode) {
    ubifs_assert(!ubifs_zn_obsolete(znode));
    ubifs_assert(ubifs_zn_dirty(znode));
    c->dirty_zn_cnt--;
    if (znode->commit_next) {
        znode->flags |= ZOBSOLETE;
        count_clean(c, 1);
    } else {
        kfree(znode);
    }
}

ubifs_znode* copy_znode(ubifs_info* c, ubifs_znode* znode) {
    auto* zn = static_cast<ubifs_znode*>(kmalloc(c->max_znode_sz, GFP_NOFS));
    if (!zn) return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
    memcpy(zn, znode, c->max_znode_sz);
    zn->commit_next = nullptr;
    zn->flags = (zn->flags | ZDIRTY) & ~ZCOW;
    ubifs_assert(!ubifs_zn_obsolete(znode));
    znode->flags |= ZOBSOLETE;
    if (znode->level)
        for (int i = 0; i < zn->child_cnt; i++)
            if (zn->zbranch[i].znode) zn->zbranch[i].znode->parent = zn;
    c->dirty_zn_cnt++;
    return zn;
}

int lookup_level0_dirty(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n) {
    return ubifs_descend_level0(c, key, zn, n, true);
}

void insert_zbranch(ubifs_znode* znode, const ubifs_zbranch* zbr, int n) {
    ubifs_assert(ubifs_zn_dirty(znode));
    for (int i = znode->child_cnt; i > n; i--) {
        znode->zbranch[i] = znode->zbranch[i - 1];
        if (znode->level && znode->zbranch[i].znode) znode->zbranch[i].znode->iip = i;
    }
    if (znode->level && zbr->znode) zbr->znode->iip = n;
    znode->zbranch[n] = *zbr;
    znode->child_cnt++;
    // The index node can no longer be found by its old first key.
    if (n == 0) znode->slot0_changed = 1;
}

// A lower first key goes up the leftmost chain of ancestors.
void correct_parent_keys(ubifs_znode* znode) {
    ubifs_assert(znode->parent && znode->iip == 0);
    ubifs_key* key = &znode->zbranch[0].key;
    ubifs_key* key1 = &znode->parent->zbranch[0].key;
    while (keys_cmp(key, key1) < 0) {
        *key1 = *key;
        znode = znode->parent;
        znode->slot0_changed = 1;
        if (!znode->parent || znode->iip) break;
        key1 = &znode->parent->zbranch[0].key;
    }
}

bool is_data_of(const ubifs_key* k, u32 inum) { return key_type(k) == UBIFS_DATA_KEY && key_inum(k) == inum; }

// A split runs up through every full ancestor and may grow a new root:
// the znodes it needs are all taken before the first branch moves, so that
// running out of memory leaves the tree as it was. They are chained
// through their parent links.
int alloc_split_znodes(ubifs_info* c, ubifs_znode* znode, ubifs_znode** spare) {
    *spare = nullptr;
    for (ubifs_znode* z = znode; z->child_cnt == c->fanout; z = z->parent) {
        for (int n = z->parent ? 1 : 2; n > 0; n--) {
            auto* zn = static_cast<ubifs_znode*>(kzalloc(c->max_znode_sz, GFP_NOFS));
            if (!zn) {
                while (*spare) {
                    ubifs_znode* next = (*spare)->parent;
                    kfree(*spare);
                    *spare = next;
                }
                return -ENOMEM;
            }
            zn->parent = *spare;
            *spare = zn;
        }
        if (!z->parent) break;
    }
    return 0;
}

ubifs_znode* take_znode(ubifs_znode** spare) {
    ubifs_znode* zn = *spare;
    ubifs_assert(zn);
    *spare = zn->parent;
    zn->parent = nullptr;
    return zn;
}

// Inserts the branch at slot n of a dirty level-0 znode, splitting full
// znodes up the tree and growing a new root when the root splits.
int tnc_insert(ubifs_info* c, ubifs_znode* znode, ubifs_zbranch* zbr, int n) {
    const ubifs_key* key = &zbr->key;
    ubifs_assert(n >= 0 && n <= c->fanout);
    ubifs_znode* spare;
    int err = alloc_split_znodes(c, znode, &spare);
    if (err) return err;
    bool appending = false;
    for (;;) {
        ubifs_znode* zp = znode->parent;
        if (znode->child_cnt < c->fanout) {
            ubifs_assert(n != c->fanout);
            insert_zbranch(znode, zbr, n);
            if (n == 0 && zp && znode->iip == 0) correct_parent_keys(znode);
            ubifs_assert(!spare);
            return 0;
        }

        // Full: split. A znode whose first key changed cannot be found by
        // key on flash any more; remember its old node now.
        if (znode->slot0_changed) {
            ubifs_zbranch* b = zp ? &zp->zbranch[znode->iip] : &c->root_branch;
            if (b->len && !insert_old_idx(c, b->lnum, b->offs)) b->lnum = b->offs = b->len = 0;
        }
        ubifs_znode* zn = take_znode(&spare);
        zn->parent = zp;
        zn->level = znode->level;
        zn->access_time = now_seconds();

        int keep, move;
        ubifs_znode* zi = nullptr;
        bool split_at_slot = false;
        bool test_split = false;
        if (znode->level == 0 && key_type(key) == UBIFS_DATA_KEY) {
            if (n == c->fanout) appending = is_data_of(&znode->zbranch[n - 1].key, key_inum(key));
            else test_split = true;
        } else if (appending && n != c->fanout) {
            appending = false;
            test_split = true;
        }
        // Keep one file's data together: the keys after it move.
        if (test_split && n >= (c->fanout + 1) / 2 && is_data_of(&znode->zbranch[0].key, key_inum(key)) &&
            !is_data_of(&znode->zbranch[n].key, key_inum(key))) {
            keep = n;
            move = c->fanout - keep;
            zi = znode;
            split_at_slot = true;
        } else if (appending) {
            keep = c->fanout;
            move = 0;
        } else {
            keep = (c->fanout + 1) / 2;
            move = c->fanout - keep;
        }
        if (!split_at_slot) {
            if (n < keep) {
                zi = znode;
                move++;
                keep--;
            } else {
                zi = zn;
                n -= keep;
                if (zn->level) zbr->znode->parent = zn;
            }
        }

        zn->flags |= ZDIRTY;
        c->dirty_zn_cnt++;
        zn->child_cnt = move;
        znode->child_cnt = keep;
        for (int i = 0; i < move; i++) {
            zn->zbranch[i] = znode->zbranch[keep + i];
            if (zn->level && zn->zbranch[i].znode) {
                zn->zbranch[i].znode->parent = zn;
                zn->zbranch[i].znode->iip = i;
            }
        }
        insert_zbranch(zi, zbr, n);

        if (zp) {
            if (n == 0 && zi == znode && znode->iip == 0) correct_parent_keys(znode);
            // The new znode goes into the parent after the old one.
            n = znode->iip + 1;
            zbr->key = zn->zbranch[0].key;
            zbr->znode = zn;
            zbr->lnum = zbr->offs = zbr->len = 0;
            znode = zp;
            continue;
        }

        // The root split: the tree grows by one level.
        ubifs_znode* root = take_znode(&spare);
        ubifs_assert(!spare);
        root->child_cnt = 2;
        root->level = znode->level + 1;
        root->access_time = now_seconds();
        root->flags |= ZDIRTY;
        c->dirty_zn_cnt++;
        root->zbranch[0].key = znode->zbranch[0].key;
        root->zbranch[0].znode = znode;
        root->zbranch[0].lnum = c->root_branch.lnum;
        root->zbranch[0].offs = c->root_branch.offs;
        root->zbranch[0].len = c->root_branch.len;
        root->zbranch[1].key = zn->zbranch[0].key;
        root->zbranch[1].znode = zn;
        c->root_branch.lnum = c->root_branch.offs = c->root_branch.len = 0;
        c->root_branch.znode = root;
        zn->parent = root;
        zn->iip = 1;
        znode->parent = root;
        znode->iip = 0;
        return 0;
    }
}

// Deletes branch n of a level-0 znode; emptied znodes go, and a root left
// with one child above level 0 is replaced by it. Underfull znodes stay.
int tnc_delete(ubifs_info* c, ubifs_znode* znode, int n) {
    ubifs_assert(znode->level == 0);
    ubifs_assert(n >= 0 && n < c->fanout);
    ubifs_zbranch* zbr = &znode->zbranch[n];
    lnc_free(zbr);
    int err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
    if (err) {
        ubifs_dump_znode(c, znode);
        return err;
    }
    for (int i = n; i < znode->child_cnt - 1; i++) znode->zbranch[i] = znode->zbranch[i + 1];
    znode->child_cnt--;
    if (znode->child_cnt > 0) return 0;

    // The root directory's inode is always there: an empty level-0 znode
    // has a parent.
    ubifs_znode* zp;
    do {
        ubifs_assert(znode->parent);
        zp = znode->parent;
        n = znode->iip;
        err = insert_old_idx_znode(c, znode);
        if (err) return err;
        retire_znode(c, znode);
        znode = zp;
    } while (znode->child_cnt == 1);

    znode->child_cnt--;
    ubifs_assert(znode->level != 0);
    for (int i = n; i < znode->child_cnt; i++) {
        znode->zbranch[i] = znode->zbranch[i + 1];
        if (znode->zbranch[i].znode) znode->zbranch[i].znode->iip = i;
    }

    if (!znode->parent) {
        while (znode->child_cnt == 1 && znode->level != 0) {
            zp = znode;
            zbr = &znode->zbranch[0];
            znode = ubifs_tnc_get_child(c, zp, 0);
            if (IS_ERR(znode)) return PTR_ERR(znode);
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode)) return PTR_ERR(znode);
            znode->parent = nullptr;
            znode->iip = 0;
            if (c->root_branch.len) {
                err = insert_old_idx(c, c->root_branch.lnum, c->root_branch.offs);
                if (err) return err;
            }
            c->root_branch.lnum = zbr->lnum;
            c->root_branch.offs = zbr->offs;
            c->root_branch.len = zbr->len;
            c->root_branch.znode = znode;
            retire_znode(c, zp);
        }
    }
    return 0;
}

bool key_in_range(const ubifs_key* key, const ubifs_key* from, const ubifs_key* to) {
    return keys_cmp(key, from) >= 0 && keys_cmp(key, to) <= 0;
}

// The znode a collision walk reported, made changeable.
ubifs_znode* make_changeable(ubifs_info* c, ubifs_znode* znode) {
    if (znode->commit_next || !ubifs_zn_dirty(znode)) return dirty_cow_bottom_up(c, znode);
    return znode;
}

void repoint(ubifs_zbranch* zbr, int lnum, int offs, int len) {
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
}

}  // namespace

// Makes the znode of a branch changeable: dirty in place, or a dirty copy
// when the commit is writing it.
ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr) {
    ubifs_znode* znode = zbr->znode;
    if (!ubifs_zn_cow(znode)) {
        if (!(__atomic_fetch_or(&znode->flags, ZDIRTY, __ATOMIC_RELAXED) & ZDIRTY)) {
            c->dirty_zn_cnt++;
            count_clean(c, -1);
            int err = add_idx_dirt(c, zbr->lnum, zbr->len);
            if (err) return static_cast<ubifs_znode*>(ERR_PTR(err));
        }
        return znode;
    }
    ubifs_znode* zn = copy_znode(c, znode);
    if (IS_ERR(zn)) return zn;
    int err = 0;
    if (zbr->len) {
        err = insert_old_idx(c, zbr->lnum, zbr->offs);
        if (err) {
            // Leave the tree as it was: the commit still owns the original.
            znode->flags &= ~ZOBSOLETE;
            if (znode->level)
                for (int i = 0; i < znode->child_cnt; i++)
                    if (znode->zbranch[i].znode) znode->zbranch[i].znode->parent = znode;
            c->dirty_zn_cnt--;
            kfree(zn);
            return static_cast<ubifs_znode*>(ERR_PTR(err));
        }
        err = add_idx_dirt(c, zbr->lnum, zbr->len);
    }
    zbr->znode = zn;
    zbr->lnum = 0;
    zbr->offs = 0;
    zbr->len = 0;
    if (err) return static_cast<ubifs_znode*>(ERR_PTR(err));
    return zn;
}

int insert_old_idx(ubifs_info* c, int lnum, int offs) {
    auto* old = static_cast<ubifs_old_idx*>(kmalloc(sizeof(ubifs_old_idx), GFP_NOFS));
    if (!old) return -ENOMEM;
    old->lnum = lnum;
    old->offs = offs;
    rbtree_node** p = &c->old_idx_tree.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        const ubifs_old_idx* o = rb_entry(parent, ubifs_old_idx, rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs)) {
            p = &parent->left;
        } else if (lnum > o->lnum || offs > o->offs) {
            p = &parent->right;
        } else {
            ubifs_err(c, "old idx added twice!");
            kfree(old);
            return 0;
        }
    }
    rb_link_node(&old->rb, parent, p);
    rb_insert_color(&old->rb, &c->old_idx_tree);
    return 0;
}

int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode) {
    const ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->root_branch;
    if (zbr->len) return insert_old_idx(c, zbr->lnum, zbr->offs);
    return 0;
}

bool ubifs_in_old_idx(ubifs_info* c, int lnum, int offs) {
    for (rbtree_node* p = c->old_idx_tree.top_node; p;) {
        const ubifs_old_idx* o = rb_entry(p, ubifs_old_idx, rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs)) p = p->left;
        else if (lnum > o->lnum || offs > o->offs) p = p->right;
        else return true;
    }
    return false;
}

void destroy_old_idx(ubifs_info* c) {
    rbtree_node* n = rb_first_postorder(&c->old_idx_tree);
    while (n) {
        rbtree_node* next = rb_next_postorder(n);
        kfree(rb_entry(n, ubifs_old_idx, rb));
        n = next;
    }
    c->old_idx_tree = RB_ROOT;
}

// Dirties the znode and every ancestor, copying those the commit is
// writing; the znode (or its copy) is returned.
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode) {
    ubifs_assert(c->root_branch.znode && znode);
    int height = c->root_branch.znode->level;
    if (height > BOTTOM_UP_HEIGHT) {
        int* path = static_cast<int*>(kmalloc(sizeof(int) * height, GFP_NOFS));
        if (!path) return static_cast<ubifs_znode*>(ERR_PTR(-ENOMEM));
        kfree(c->bottom_up_buf);
        c->bottom_up_buf = path;
    }
    int* path = c->bottom_up_buf;
    int p = 0;
    if (height) {
        while (znode->parent) {
            ubifs_znode* zp = znode->parent;
            ubifs_assert(p < height);
            path[p++] = znode->iip;
            if (!zp->commit_next && ubifs_zn_dirty(znode)) break;
            znode = zp;
        }
    }
    for (;;) {
        if (znode->parent) {
            ubifs_znode* zp = znode->parent;
            ubifs_assert(path[p - 1] >= 0 && path[p - 1] < zp->child_cnt);
            znode = dirty_cow_znode(c, &zp->zbranch[path[--p]]);
        } else {
            ubifs_assert(znode == c->root_branch.znode);
            znode = dirty_cow_znode(c, &c->root_branch);
        }
        if (IS_ERR(znode) || !p) break;
        ubifs_assert(path[p - 1] >= 0 && path[p - 1] < znode->child_cnt);
        znode = znode->zbranch[path[p - 1]].znode;
    }
    return znode;
}

int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len) {
    ubifs_znode* znode;
    int n, err;
    mutex_lock(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (!found) {
        ubifs_zbranch zbr = {};
        zbr.key = *key;
        repoint(&zbr, lnum, offs, len);
        err = tnc_insert(c, znode, &zbr, n + 1);
    } else if (found == 1) {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        lnc_free(zbr);
        err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
        repoint(zbr, lnum, offs, len);
    } else {
        err = found;
    }
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

// During replay a branch of the index may point at an entry that was
// deleted after the last commit and whose LEB has been reused since: the
// collision walk then tolerates such dangling branches, and an addition
// removes one left with its key.
int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len, const char* name,
                     int nlen) {
    ubifs_znode* znode;
    int n, err = 0;
    mutex_lock(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found == 1) {
        found = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, name, nlen, 1)
                             : resolve_collision(c, key, &znode, &n, name, nlen);
        if (found >= 0) {
            ubifs_znode* zn = make_changeable(c, znode);
            if (IS_ERR(zn)) found = PTR_ERR(zn);
            else znode = zn;
        }
        if (found == 1) {
            ubifs_zbranch* zbr = &znode->zbranch[n];
            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            repoint(zbr, lnum, offs, len);
        }
    }
    if (found < 0) {
        err = found;
    } else if (!found) {
        ubifs_zbranch zbr = {};
        zbr.key = *key;
        repoint(&zbr, lnum, offs, len);
        err = tnc_insert(c, znode, &zbr, n + 1);
        if (!err && c->replaying) {
            err = dbg_check_tnc(c, 0);
            mutex_unlock(&c->tnc_mutex);
            if (err) return err;
            // An empty name matches no entry: only a dangling branch goes.
            return ubifs_tnc_remove_nm(c, key, "", 0);
        }
    }
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs,
                      int len) {
    ubifs_znode* znode;
    int n, err = 0;
    bool found_it = false;
    ubifs_znode* zn = nullptr;
    int nn = 0;
    mutex_lock(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0) {
        err = found;
    } else if (found) {
        ubifs_zbranch* zbr = &znode->zbranch[n];
        if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
            found_it = true;
        } else if (is_hash_key(key)) {
            // Among equal hashed keys, find the branch at the old position:
            // first to the left, then to the right.
            for (int dir = 0; dir < 2 && !found_it && !err; dir++) {
                zn = znode;
                nn = n;
                for (;;) {
                    err = dir ? tnc_next(c, &zn, &nn) : tnc_prev(c, &zn, &nn);
                    if (err || keys_cmp(&zn->zbranch[nn].key, key)) break;
                    if (zn->zbranch[nn].lnum == old_lnum && zn->zbranch[nn].offs == old_offs) {
                        found_it = true;
                        break;
                    }
                }
                if (err == -ENOENT) err = 0;
            }
            if (!err && found_it) {
                ubifs_znode* z = make_changeable(c, zn);
                if (IS_ERR(z)) err = PTR_ERR(z);
                else znode = z;
                n = nn;
            }
        }
        if (!err && found_it) {
            zbr = &znode->zbranch[n];
            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            if (!err) repoint(zbr, lnum, offs, len);
        }
    }
    // Nothing points at the old place any more: the new copy is dirt.
    if (!err && !found_it) err = ubifs_add_dirt(c, lnum, len);
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key) {
    ubifs_znode* znode;
    int n, err = 0;
    mutex_lock(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0) err = found;
    else if (found == 1) err = tnc_delete(c, znode, n);
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const char* name, int nlen) {
    ubifs_znode* znode;
    int n, err = 0;
    mutex_lock(&c->tnc_mutex);
    int found = lookup_level0_dirty(c, key, &znode, &n);
    if (found == 1)
        found = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, name, nlen, 0)
                             : resolve_collision(c, key, &znode, &n, name, nlen);
    if (found < 0) {
        err = found;
    } else if (found == 1) {
        ubifs_znode* zn = make_changeable(c, znode);
        if (IS_ERR(zn)) err = PTR_ERR(zn);
        else err = tnc_delete(c, zn, n);
    }
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_remove_range(ubifs_info* c, ubifs_key* from_key, ubifs_key* to_key) {
    ubifs_znode* znode;
    int n, err = 0;
    mutex_lock(&c->tnc_mutex);
    for (;;) {
        int found = ubifs_lookup_level0(c, from_key, &znode, &n);
        if (found < 0) {
            err = found;
            break;
        }
        if (!found) {
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT) err = 0;
            if (err || !key_in_range(&znode->zbranch[n].key, from_key, to_key)) break;
        }
        ubifs_znode* zn = make_changeable(c, znode);
        if (IS_ERR(zn)) {
            err = PTR_ERR(zn);
            break;
        }
        znode = zn;
        // Every further in-range branch of this znode in one pass.
        int k = 0;
        for (int i = n + 1; i < znode->child_cnt; i++, k++) {
            ubifs_zbranch* zbr = &znode->zbranch[i];
            if (!key_in_range(&zbr->key, from_key, to_key)) break;
            lnc_free(zbr);
            err = ubifs_add_dirt(c, zbr->lnum, zbr->len);
            if (err) {
                ubifs_dump_znode(c, znode);
                break;
            }
        }
        if (err) break;
        if (k) {
            for (int i = n + 1 + k; i < znode->child_cnt; i++) znode->zbranch[i - k] = znode->zbranch[i];
            znode->child_cnt -= k;
        }
        err = tnc_delete(c, znode, n);
        if (err) break;
    }
    if (!err) err = dbg_check_tnc(c, 0);
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_remove_ino(ubifs_info* c, u32 inum) {
    ubifs_key key1, key2;
    key_make(&key1, inum, UBIFS_XENT_KEY, 0);
    ubifs_dent_node* pxent = nullptr;
    for (;;) {
        const char* pname = pxent ? reinterpret_cast<const char*>(pxent->name) : nullptr;
        auto* xent = static_cast<ubifs_dent_node*>(ubifs_tnc_next_ent(c, &key1, pname, pxent ? pxent->nlen : 0));
        if (IS_ERR(xent)) {
            int err = PTR_ERR(xent);
            if (err == -ENOENT) break;
            kfree(pxent);
            return err;
        }
        u32 xattr_inum = static_cast<u32>(xent->inum);
        // The entry is removed under its own key: the search key is only
        // where the walk started.
        key_read(xent->key, &key1);
        int err = ubifs_tnc_remove_nm(c, &key1, reinterpret_cast<const char*>(xent->name), xent->nlen);
        if (!err) {
            key_make(&key2, xattr_inum, 0, 0);
            ubifs_key to;
            to.u32_[0] = xattr_inum;
            to.u32_[1] = 0xFFFFFFFF;
            err = ubifs_tnc_remove_range(c, &key2, &to);
        }
        kfree(pxent);
        if (err) {
            kfree(xent);
            return err;
        }
        pxent = xent;
    }
    kfree(pxent);
    ubifs_key from, to;
    key_make(&from, inum, 0, 0);
    to.u32_[0] = inum;
    to.u32_[1] = 0xFFFFFFFF;
    return ubifs_tnc_remove_range(c, &from, &to);
}

void ubifs_tnc_close(ubifs_info* c) {
    // A commit list left by a broken commit: its obsolete znodes are no
    // longer in the tree.
    if (c->commit_list) {
        ubifs_assert(c->cmt_state == COMMIT_BROKEN);
        ubifs_znode* start = c->commit_list;
        ubifs_znode* znode = start;
        do {
            ubifs_znode* next = znode->commit_next;
            if (ubifs_zn_obsolete(znode)) {
                count_clean(c, -1);
                kfree(znode);
            } else {
                znode->commit_next = nullptr;
            }
            znode = next;
        } while (znode && znode != start);
        c->commit_list = nullptr;
    }
    if (c->root_branch.znode) {
        // What this file system added to the global count goes, even if a
        // broken commit left written znodes that were never counted clean.
        int clean = c->clean_zn_cnt;
        long freed = ubifs_destroy_tnc_subtree(c->root_branch.znode);
        ubifs_assert(freed == clean);
        c->clean_zn_cnt = 0;
        atomic_sub(clean, &ubifs_clean_zn_cnt);
        c->root_branch.znode = nullptr;
    }
    c->dirty_zn_cnt = 0;
    // What a broken commit left of its layout.
    kfree(c->gap_lebs);
    c->gap_lebs = nullptr;
    kfree(c->ilebs);
    c->ilebs = nullptr;
    destroy_old_idx(c);
}

int dbg_check_inode_size(ubifs_info* c, const inode* i, loff_t size) {
    if (!S_ISREG(i->i_mode) || (!ubifs_dbg.chk_gen && !c->dbg.chk_gen)) return 0;
    u32 inum = static_cast<u32>(i->i_ino);
    u32 block = static_cast<u32>((size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    ubifs_assert(block <= UBIFS_S_KEY_BLOCK_MASK);
    ubifs_key key;
    data_key_init(&key, inum, block);
    ubifs_znode* znode;
    int n;
    mutex_lock(&c->tnc_mutex);
    int err = ubifs_lookup_level0(c, &key, &znode, &n);
    if (err < 0) {
        mutex_unlock(&c->tnc_mutex);
        return err;
    }
    if (!err) {
        err = tnc_next(c, &znode, &n);
        if (err || !is_data_of(&znode->zbranch[n].key, inum)) {
            mutex_unlock(&c->tnc_mutex);
            return err == -ENOENT ? 0 : err;
        }
        key = znode->zbranch[n].key;
    }
    block = key_block(&key);
    ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", i->i_ino,
              static_cast<long long>(size), static_cast<long long>(block) << UBIFS_BLOCK_SHIFT);
    mutex_unlock(&c->tnc_mutex);
    ubifs_dump_inode(c, i);
    dump_stack();
    return -EINVAL;
}

int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs) {
    mutex_lock(&c->tnc_mutex);
    ubifs_znode* znode = lookup_znode(c, key, level, lnum, offs);
    int err = 0;
    if (IS_ERR(znode)) {
        err = PTR_ERR(znode);
    } else if (znode) {
        znode = dirty_cow_bottom_up(c, znode);
        if (IS_ERR(znode)) err = PTR_ERR(znode);
    }
    mutex_unlock(&c->tnc_mutex);
    return err;
}
