// UBIFS log and buds: the main-area LEBs written since the last commit, in
// a tree by LEB number and on their journal heads' lists.
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "ubifs.h"

ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum) {
    spin_lock(&c->buds_lock);
    rbtree_node* p = c->buds.top_node;
    while (p) {
        ubifs_bud* bud = rb_entry(p, ubifs_bud, rb);
        if (lnum < bud->lnum) p = p->left;
        else if (lnum > bud->lnum) p = p->right;
        else {
            spin_unlock(&c->buds_lock);
            return bud;
        }
    }
    spin_unlock(&c->buds_lock);
    return nullptr;
}

ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum) {
    if (!c->jheads) return nullptr;
    spin_lock(&c->buds_lock);
    rbtree_node* p = c->buds.top_node;
    while (p) {
        ubifs_bud* bud = rb_entry(p, ubifs_bud, rb);
        if (lnum < bud->lnum) p = p->left;
        else if (lnum > bud->lnum) p = p->right;
        else {
            ubifs_wbuf* wbuf = &c->jheads[bud->jhead].wbuf;
            spin_unlock(&c->buds_lock);
            return wbuf;
        }
    }
    spin_unlock(&c->buds_lock);
    return nullptr;
}

void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud) {
    spin_lock(&c->buds_lock);
    rbtree_node** p = &c->buds.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        ubifs_bud* b = rb_entry(parent, ubifs_bud, rb);
        ubifs_assert(bud->lnum != b->lnum);
        p = bud->lnum < b->lnum ? &parent->left : &parent->right;
    }
    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &c->buds);
    if (c->jheads) list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
    else ubifs_assert(c->replaying && c->ro_mount);
    // The whole rest of the LEB counts at once, before anything is written.
    c->bud_bytes += c->leb_size - bud->start;
    spin_unlock(&c->buds_lock);
}

void ubifs_destroy_buds(ubifs_info* c) {
    ubifs_bud *bud, *n;
    rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb) kfree(bud);
    c->buds = RB_ROOT;
    if (c->jheads)
        for (int i = 0; i < c->jhead_cnt; i++) INIT_LIST_HEAD(&c->jheads[i].buds_list);
}
