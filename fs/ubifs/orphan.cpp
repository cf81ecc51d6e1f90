// UBIFS orphans: inodes whose last link went while they were still open.
// They are kept in memory, ordered by inode number, until the inode is
// deleted; the commit records whether any exist.
#include <ulvek/errno.h>
#include <ulvek/panic.h>
#include <ulvek/slab.h>

#include "ubifs.h"

struct ubifs_orphan {
    rbtree_node rb;
    u32 inum;
};

int ubifs_add_orphan(ubifs_info* c, u32 inum) {
    auto* orphan = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
    if (!orphan) return -ENOMEM;
    orphan->inum = inum;
    spin_lock(&c->orphan_lock);
    if (c->tot_orphans >= c->max_orphans) {
        spin_unlock(&c->orphan_lock);
        kfree(orphan);
        return -ENFILE;
    }
    rbtree_node** p = &c->orph_tree.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        const ubifs_orphan* o = rb_entry(parent, ubifs_orphan, rb);
        if (inum < o->inum) {
            p = &parent->left;
        } else if (inum > o->inum) {
            p = &parent->right;
        } else {
            ubifs_err(c, "orphaned twice");
            spin_unlock(&c->orphan_lock);
            kfree(orphan);
            return 0;
        }
    }
    c->tot_orphans++;
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orph_tree);
    spin_unlock(&c->orphan_lock);
    return 0;
}

void ubifs_delete_orphan(ubifs_info* c, u32 inum) {
    spin_lock(&c->orphan_lock);
    for (rbtree_node* p = c->orph_tree.top_node; p;) {
        ubifs_orphan* o = rb_entry(p, ubifs_orphan, rb);
        if (inum < o->inum) {
            p = p->left;
        } else if (inum > o->inum) {
            p = p->right;
        } else {
            rb_erase(&o->rb, &c->orph_tree);
            c->tot_orphans--;
            spin_unlock(&c->orphan_lock);
            kfree(o);
            return;
        }
    }
    spin_unlock(&c->orphan_lock);
    ubifs_err(c, "missing orphan ino %lu", static_cast<unsigned long>(inum));
    dump_stack();
}

int ubifs_orphan_start_commit(ubifs_info* c) {
    spin_lock(&c->orphan_lock);
    c->no_orphs = c->tot_orphans == 0;
    spin_unlock(&c->orphan_lock);
    return 0;
}

int ubifs_orphan_end_commit(ubifs_info*) { return 0; }

void ubifs_free_orphans(ubifs_info* c) {
    rbtree_node* n = rb_first_postorder(&c->orph_tree);
    while (n) {
        rbtree_node* next = rb_next_postorder(n);
        ubifs_orphan* o = rb_entry(n, ubifs_orphan, rb);
        ubifs_err(c, "orphan list not empty at unmount");
        kfree(o);
        n = next;
    }
    c->orph_tree = RB_ROOT;
    c->tot_orphans = 0;
}
