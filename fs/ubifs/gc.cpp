// UBIFS garbage collection's part in the commit: LEBs that hold only dirt
// become free at each commit start; wholly dirty index LEBs are kept taken
// until the commit has written the new index, then unmapped.
#include <ulvek/errno.h>
#include <ulvek/slab.h>

#include "ubifs.h"

struct ubifs_gced_idx_leb {
    list_link list;
    int lnum;
    int unmap;
};

int ubifs_gc_start_commit(ubifs_info* c) {
    int err = 0;
    mutex_lock(&c->lp_mutex);
    // Data LEBs: the write-buffers were flushed by the commit, so nothing
    // still refers to their contents.
    while (!list_empty(&c->freeable_list)) {
        const ubifs_lprops* lp = list_first_entry(&c->freeable_list, ubifs_lprops, list);
        ubifs_assert(!(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
        int lnum = lp->lnum;
        err = ubifs_leb_unmap(c, lnum);
        if (err) goto out;
        lp = ubifs_lpt_lookup_dirty(c, lnum);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
        if (IS_ERR(lp)) {
            err = PTR_ERR(lp);
            goto out;
        }
    }
    {
        ubifs_gced_idx_leb* idx;
        list_for_each_entry(idx, &c->idx_gc, list) idx->unmap = 1;
    }
    // Index LEBs: the old index may still be needed until the commit ends.
    while (!list_empty(&c->frdi_idx_list)) {
        const ubifs_lprops* lp = list_first_entry(&c->frdi_idx_list, ubifs_lprops, list);
        ubifs_assert(!(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX));
        auto* idx = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
        if (!idx) {
            err = -ENOMEM;
            goto out;
        }
        int lnum = lp->lnum;
        lp = ubifs_lpt_lookup_dirty(c, lnum);
        if (IS_ERR(lp)) {
            kfree(idx);
            err = PTR_ERR(lp);
            goto out;
        }
        int flags = (lp->flags | LPROPS_TAKEN) & ~LPROPS_INDEX;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            kfree(idx);
            err = PTR_ERR(lp);
            goto out;
        }
        idx->lnum = lnum;
        idx->unmap = 1;
        list_add(&idx->list, &c->idx_gc);
    }
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_gc_end_commit(ubifs_info* c) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int err = 0;
    mutex_lock(&wbuf->io_mutex);
    ubifs_gced_idx_leb* idx;
    ubifs_gced_idx_leb* tmp;
    list_for_each_entry_safe(idx, tmp, &c->idx_gc, list) {
        if (!idx->unmap) continue;
        err = ubifs_leb_unmap(c, idx->lnum);
        if (!err) err = ubifs_change_one_lp(c, idx->lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LPROPS_TAKEN, -1);
        if (err) break;
        list_del(&idx->list);
        kfree(idx);
    }
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

void ubifs_destroy_idx_gc(ubifs_info* c) {
    while (!list_empty(&c->idx_gc)) {
        ubifs_gced_idx_leb* idx = list_first_entry(&c->idx_gc, ubifs_gced_idx_leb, list);
        c->idx_gc_cnt--;
        list_del(&idx->list);
        kfree(idx);
    }
}
