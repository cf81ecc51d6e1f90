// UBIFS garbage collection: a LEB whose free and dirty space together are
// worth reclaiming has the nodes the index still refers to copied into the
// GC head, the index pointed at the copies, and is then free again. One
// LEB is always kept unmapped for this (the GC LEB), so that collection
// can go on when no other LEB is free: the GC head moves into it, and the
// first LEB emptied becomes the next GC LEB. Index LEBs are not copied:
// their live index nodes are marked dirty so that the next commit writes
// them elsewhere, and the LEB is usable only after that commit.
#include <ulvek/errno.h>
#include <ulvek/list_sort.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "ubifs.h"

// How collecting one LEB ended.
enum : int { LEB_FREED = 0, LEB_FREED_IDX = 1, LEB_RETAINED = 2 };

// Past this many LEBs collected without freeing one, a commit that would
// free index LEBs is asked for; past the hard limit collection gives up.
constexpr int SOFT_LEBS_LIMIT = 4;
constexpr int HARD_LEBS_LIMIT = 32;

struct ubifs_gced_idx_leb {
    list_link list;
    int lnum;
    int unmap;
};

namespace {

// The GC head moves into the GC LEB, which the log records as a bud.
int switch_gc_head(ubifs_info* c) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int gc_lnum = c->gc_lnum;
    ubifs_assert(gc_lnum != -1);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err) err = ubifs_leb_unmap(c, gc_lnum);
    if (!err) err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err) err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
    if (err) return err;
    c->gc_lnum = -1;
    return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

ubifs_scan_node* snod_of(list_link* l) { return container_of(l, ubifs_scan_node, list); }

// Data nodes by inode, then block: a file's blocks stay together and in
// order for reading ahead.
int data_nodes_cmp(void*, list_link* a, list_link* b) {
    cond_resched();
    if (a == b) return 0;
    const ubifs_scan_node* sa = snod_of(a);
    const ubifs_scan_node* sb = snod_of(b);
    ubifs_assert(key_type(&sa->key) == UBIFS_DATA_KEY && key_type(&sb->key) == UBIFS_DATA_KEY);
    ubifs_assert(sa->type == UBIFS_DATA_NODE && sb->type == UBIFS_DATA_NODE);
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib) return ia > ib ? 1 : -1;
    return key_block(&sa->key) > key_block(&sb->key) ? 1 : -1;
}

// Inode nodes first, longest first; then entries by directory and hash.
int nondata_nodes_cmp(void*, list_link* a, list_link* b) {
    cond_resched();
    if (a == b) return 0;
    const ubifs_scan_node* sa = snod_of(a);
    const ubifs_scan_node* sb = snod_of(b);
    ubifs_assert(key_type(&sa->key) != UBIFS_DATA_KEY && key_type(&sb->key) != UBIFS_DATA_KEY);
    ubifs_assert(sa->type != UBIFS_DATA_NODE && sb->type != UBIFS_DATA_NODE);
    bool ino_a = sa->type == UBIFS_INO_NODE, ino_b = sb->type == UBIFS_INO_NODE;
    if (ino_a && ino_b) return sb->len - sa->len;
    if (ino_a) return -1;
    if (ino_b) return 1;
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib) return ia > ib ? 1 : -1;
    return key_hash(&sa->key) > key_hash(&sb->key) ? 1 : -1;
}

void drop_snod(ubifs_scan_node* snod) {
    list_del(&snod->list);
    kfree(snod);
}

// Keeps the nodes the index still refers to: data nodes in the scan's
// list, the others in nondata, each list in its order.
int sort_nodes(ubifs_info* c, ubifs_scan_leb* sleb, list_link* nondata, int* min) {
    *min = c->leb_size;
    ubifs_scan_node *snod, *tmp;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
        ubifs_assert(snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                     snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                     snod->type == UBIFS_TRUN_NODE);
        if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE && snod->type != UBIFS_DENT_NODE &&
            snod->type != UBIFS_XENT_NODE) {
            // Truncation nodes only matter to replay.
            drop_snod(snod);
            continue;
        }
        ubifs_assert(key_type(&snod->key) == UBIFS_DATA_KEY || key_type(&snod->key) == UBIFS_INO_KEY ||
                     key_type(&snod->key) == UBIFS_DENT_KEY || key_type(&snod->key) == UBIFS_XENT_KEY);
        int err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
        if (err < 0) return err;
        if (!err) {
            drop_snod(snod);
            continue;
        }
        if (snod->len < *min) *min = snod->len;
        if (key_type(&snod->key) != UBIFS_DATA_KEY) list_move_tail(&snod->list, nondata);
    }
    list_sort(nullptr, &sleb->nodes, data_nodes_cmp);
    list_sort(nullptr, nondata, nondata_nodes_cmp);
    int err = dbg_check_data_nodes_order(c, &sleb->nodes);
    if (!err) err = dbg_check_nondata_nodes_order(c, nondata);
    return err;
}

int move_node(ubifs_info* c, ubifs_scan_leb* sleb, ubifs_scan_node* snod, ubifs_wbuf* wbuf) {
    cond_resched();
    int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
    if (err) return err;
    err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
    drop_snod(snod);
    return err;
}

int move_nodes(ubifs_info* c, ubifs_scan_leb* sleb) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int err, min;
    list_link nondata;
    INIT_LIST_HEAD(&nondata);
    if (wbuf->lnum == -1) {
        // The first collection since the mount.
        err = switch_gc_head(c);
        if (err) return err;
    }
    err = sort_nodes(c, sleb, &nondata, &min);
    if (err) goto out;
    for (;;) {
        int avail;
        ubifs_scan_node *snod, *tmp;
        // Data nodes in order, never skipping one.
        list_for_each_entry_safe(snod, tmp, &sleb->nodes, list) {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            if (snod->len > avail) break;
            err = move_node(c, sleb, snod, wbuf);
            if (err) goto out;
        }
        // The others first-fit, but an inode without data or an entry that
        // does not fit ends the pass: the smaller ones are as big.
        list_for_each_entry_safe(snod, tmp, &nondata, list) {
            avail = c->leb_size - wbuf->offs - wbuf->used;
            if (avail < min) break;
            if (snod->len > avail) {
                if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ) break;
                continue;
            }
            err = move_node(c, sleb, snod, wbuf);
            if (err) goto out;
        }
        if (list_empty(&sleb->nodes) && list_empty(&nondata)) break;
        // The rest of the GC head's LEB is wasted.
        err = switch_gc_head(c);
        if (err) goto out;
    }
    return 0;
out:
    list_splice_tail(&nondata, &sleb->nodes);
    return err;
}

// Every head but the GC head: one of them may hold the node that made the
// last live node of the LEB obsolete, and it must reach the flash first.
int sync_other_wbufs(ubifs_info* c) {
    for (int i = 0; i < c->jhead_cnt; i++) {
        if (i == GCHD) continue;
        int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err) return err;
    }
    return 0;
}

// Readers that read a node without tnc_mutex compare the sequence before
// and after: the LEB is published first.
void publish_gced(ubifs_info* c, int lnum) {
    c->gced_lnum = lnum;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    c->gc_seq++;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// A sorted list whose neighbours the comparator would swap: reported
// with both nodes.
int check_order(ubifs_info* c, list_link* head, int (*cmp)(void*, list_link*, list_link*), const char* what) {
    if (!ubifs_dbg.chk_gen && !c->dbg.chk_gen) return 0;
    for (list_link* a = head->next; a != head && a->next != head; a = a->next) {
        if (cmp(nullptr, a, a->next) <= 0) continue;
        const ubifs_scan_node* sa = snod_of(a);
        const ubifs_scan_node* sb = snod_of(a->next);
        ubifs_err(c, "%s nodes out of order: inode %u at %d before inode %u at %d", what, key_inum(&sa->key),
                  sa->offs, key_inum(&sb->key), sb->offs);
        ubifs_dump_node(c, sa->node);
        ubifs_dump_node(c, sb->node);
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int dbg_check_data_nodes_order(ubifs_info* c, list_link* head) { return check_order(c, head, data_nodes_cmp, "data"); }

int dbg_check_nondata_nodes_order(ubifs_info* c, list_link* head) {
    return check_order(c, head, nondata_nodes_cmp, "non-data");
}

int ubifs_garbage_collect_leb(ubifs_info* c, leb_props* lp) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    int lnum = lp->lnum;
    int err = 0;
    ubifs_assert(c->gc_lnum != -1 || wbuf->offs + wbuf->used == 0 || c->need_recovery);
    ubifs_assert(c->gc_lnum != lnum && wbuf->lnum != lnum);

    if (lp->free + lp->dirty == c->leb_size) {
        // Nothing in it is needed.
        ubifs_assert(!(lp->flags & LEB_INDEX));
        if (lp->free != c->leb_size) {
            err = sync_other_wbufs(c);
            if (err) return err;
            err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
            if (err) return err;
        }
        err = ubifs_leb_unmap(c, lnum);
        if (err) return err;
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            return LEB_RETAINED;
        }
        return LEB_FREED;
    }

    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb)) return PTR_ERR(sleb);
    ubifs_assert(!list_empty(&sleb->nodes));
    ubifs_scan_node* snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);

    if (snod->type == UBIFS_IDX_NODE) {
        // The next commit writes the live index nodes elsewhere; the LEB
        // is free once that commit no longer needs the old index.
        list_for_each_entry(snod, &sleb->nodes, list) {
            auto* idx = static_cast<ubifs_idx_node*>(snod->node);
            int level = idx->level;
            ubifs_assert(snod->type == UBIFS_IDX_NODE);
            ubifs_key key;
            key_read(reinterpret_cast<ubifs_branch*>(idx->branches)->key, &key);
            err = ubifs_dirty_idx_node(c, &key, level, lnum, snod->offs);
            if (err) goto out;
        }
        {
            auto* idx_gc = static_cast<ubifs_gced_idx_leb*>(kmalloc(sizeof(ubifs_gced_idx_leb), GFP_NOFS));
            if (!idx_gc) {
                err = -ENOMEM;
                goto out;
            }
            idx_gc->lnum = lnum;
            idx_gc->unmap = 0;
            list_add(&idx_gc->list, &c->idx_gc);
        }
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LEB_INDEX, 1);
        if (err) goto out;
        err = LEB_FREED_IDX;
    } else {
        err = move_nodes(c, sleb);
        if (!err) err = sync_other_wbufs(c);
        if (!err) err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
        // Some nodes may have moved even when this failed.
        publish_gced(c, lnum);
        if (err) goto out;
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            err = LEB_RETAINED;
        } else {
            err = ubifs_wbuf_sync_nolock(wbuf);
            if (!err) err = ubifs_leb_unmap(c, lnum);
            if (!err) err = LEB_FREED;
        }
    }
out:
    ubifs_scan_destroy(sleb);
    return err;
}

int ubifs_garbage_collect(ubifs_info* c, int even_if_free) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    leb_props lp;
    lp.lnum = -1;  // no LEB of ours to give back
    int ret = 0;
    if (!rwsem_is_locked(&c->commit_sem)) {
        printk(KERN_CRIT "commit lock is not locked!\n");
        ubifs_assert(0);
    }
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (ubifs_gc_should_commit(c)) return -EAGAIN;

    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        mutex_unlock(&wbuf->io_mutex);
        return -EROFS;
    }
    ubifs_assert(!wbuf->used);

    int min_space = c->dead_wm;
    for (int i = 0;; i++) {
        cond_resched();
        if (ubifs_gc_should_commit(c)) {
            ret = -EAGAIN;
            break;
        }
        if (i > SOFT_LEBS_LIMIT && !list_empty(&c->idx_gc)) {
            // A commit would free the index LEBs collected so far.
            ubifs_commit_required(c);
            ret = -EAGAIN;
            break;
        }
        if (i > HARD_LEBS_LIMIT) {
            ret = -ENOSPC;
            break;
        }
        ret = ubifs_find_dirty_leb(c, &lp, min_space, even_if_free ? 0 : 1);
        if (ret) break;
        int space_before = wbuf->lnum == -1 ? 0 : c->leb_size - wbuf->offs - wbuf->used;
        ret = ubifs_garbage_collect_leb(c, &lp);
        if (ret < 0) {
            if (ret == -EAGAIN) {
                // The log is full: give the LEB back and commit.
                int err = ubifs_change_one_lp(c, lp.lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
                if (err) ret = err;
                break;
            }
            goto out;
        }
        if (ret == LEB_FREED) {
            ret = lp.lnum;
            break;
        }
        // Kept taken by the index-GC list, or the GC LEB now: not ours.
        lp.lnum = -1;
        if (ret == LEB_FREED_IDX) continue;
        // LEB_RETAINED: a LEB was emptied into the GC head. When that left
        // more room in the head, ask for less next time; otherwise more.
        int space_after = c->leb_size - wbuf->offs - wbuf->used;
        if (space_after > space_before) {
            min_space >>= 1;
            if (min_space < c->dead_wm) min_space = c->dead_wm;
            continue;
        }
        if (i < SOFT_LEBS_LIMIT) continue;
        if (min_space < c->dark_wm) {
            min_space <<= 1;
            if (min_space > c->dark_wm) min_space = c->dark_wm;
        }
    }
    if (ret == -ENOSPC && !list_empty(&c->idx_gc)) {
        ubifs_commit_required(c);
        ret = -EAGAIN;
    }
    {
        int err = ubifs_wbuf_sync_nolock(wbuf);
        if (!err) err = ubifs_leb_unmap(c, c->gc_lnum);
        if (err) {
            ret = err;
            goto out;
        }
    }
    mutex_unlock(&wbuf->io_mutex);
    return ret;

out:
    ubifs_assert(ret < 0 && ret != -ENOSPC && ret != -EAGAIN);
    ignore_result(ubifs_wbuf_sync_nolock(wbuf));
    ubifs_ro_mode(c, ret);
    mutex_unlock(&wbuf->io_mutex);
    if (lp.lnum != -1)
        ignore_result(ubifs_change_one_lp(c, lp.lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0));
    return ret;
}

int ubifs_gc_start_commit(ubifs_info* c) {
    int err = 0;
    mutex_lock(&c->lp_mutex);
    // Data LEBs: the write-buffers were flushed by the commit, so nothing
    // still refers to their contents.
    while (const leb_props* lp = ubifs_fast_find_freeable(c)) {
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
    while (const leb_props* lp = ubifs_fast_find_frdi_idx(c)) {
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
        int flags = (lp->flags | LEB_TAKEN) & ~LEB_INDEX;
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
    ubifs_release_lprops(c);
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
        if (!err) err = ubifs_change_one_lp(c, idx->lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, -1);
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

int ubifs_get_idx_gc_leb(ubifs_info* c) {
    if (list_empty(&c->idx_gc)) return -ENOSPC;
    ubifs_gced_idx_leb* idx = list_first_entry(&c->idx_gc, ubifs_gced_idx_leb, list);
    int lnum = idx->lnum;
    list_del(&idx->list);
    kfree(idx);
    return lnum;
}
