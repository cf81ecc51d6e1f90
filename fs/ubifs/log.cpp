// UBIFS log and buds: the main-area LEBs written since the last commit, in
// a tree by LEB number and on their journal heads' lists.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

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
    // Buds a commit took out of the tree and has not released yet.
    while (!list_empty(&c->old_buds)) {
        ubifs_bud* old = list_first_entry(&c->old_buds, ubifs_bud, list);
        list_del(&old->list);
        kfree(old);
    }
    if (c->jheads)
        for (int i = 0; i < c->jhead_cnt; i++) INIT_LIST_HEAD(&c->jheads[i].buds_list);
}

static int next_log_lnum(const ubifs_info* c, int lnum) { return lnum >= c->log_last ? UBIFS_LOG_LNUM : lnum + 1; }

static long long empty_log_bytes(const ubifs_info* c) {
    long long h = static_cast<long long>(c->lhead_lnum) * c->leb_size + c->lhead_offs;
    long long t = static_cast<long long>(c->ltail_lnum) * c->leb_size;
    if (h > t) return c->log_bytes - h + t;
    if (h < t) return t - h;
    return c->lhead_lnum == c->ltail_lnum ? c->log_bytes : 0;
}

int dbg_check_bud_bytes(ubifs_info* c) {
    if (!ubifs_dbg.chk_gen && !c->dbg.chk_gen) return 0;
    long long bud_bytes = 0;
    int err = 0;
    spin_lock(&c->buds_lock);
    for (int i = 0; i < c->jhead_cnt; i++)
        for (ubifs_bud* bud : list_entries<&ubifs_bud::list>(&c->jheads[i].buds_list))
            bud_bytes += c->leb_size - bud->start;
    if (c->bud_bytes != bud_bytes) {
        ubifs_err(c, "bad bud_bytes %lld, calculated %lld", c->bud_bytes, bud_bytes);
        err = -EINVAL;
    }
    spin_unlock(&c->buds_lock);
    return err;
}

int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs) {
    auto* bud = static_cast<ubifs_bud*>(kmalloc(sizeof(ubifs_bud), GFP_NOFS));
    if (!bud) return -ENOMEM;
    auto* ref = static_cast<ubifs_ref_node*>(kzalloc(c->ref_node_alsz, GFP_NOFS));
    if (!ref) {
        kfree(bud);
        return -ENOMEM;
    }
    int err = 0;
    mutex_lock(&c->log_mutex);
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error) {
        err = -EROFS;
        goto out_unlock;
    }
    // A full log or journal: the commit must run first.
    if (empty_log_bytes(c) - c->ref_node_alsz < c->min_log_bytes ||
        c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
        ubifs_commit_required(c);
        err = -EAGAIN;
        goto out_unlock;
    }
    if (c->bud_bytes >= c->bg_bud_bytes && c->cmt_state == COMMIT_RESTING) ubifs_request_bg_commit(c);

    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ref->ch.node_type = UBIFS_REF_NODE;
    ref->lnum = lnum;
    ref->offs = offs;
    ref->jhead = jhead;

    if (c->lhead_offs > c->leb_size - c->ref_node_alsz) {
        c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
        ubifs_assert(c->lhead_lnum != c->ltail_lnum);
        c->lhead_offs = 0;
    }
    if (c->lhead_offs == 0) {
        // The LEB may still hold an old log.
        err = ubifs_leb_unmap(c, c->lhead_lnum);
        if (err) goto out_unlock;
    }
    if (offs == 0) {
        // The reference must never point at an unmapped LEB.
        err = ubifs_leb_map(c, lnum);
        if (err) goto out_unlock;
    }
    err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs);
    if (err) goto out_unlock;
    c->lhead_offs += c->ref_node_alsz;
    ubifs_add_bud(c, bud);
    mutex_unlock(&c->log_mutex);
    kfree(ref);
    return 0;

out_unlock:
    mutex_unlock(&c->log_mutex);
    kfree(ref);
    kfree(bud);
    return err;
}

// The buds of the commit: those no head writes to any more become old, the
// others now start where their head is.
static void remove_buds(ubifs_info* c) {
    ubifs_assert(list_empty(&c->old_buds));
    c->cmt_bud_bytes = 0;
    spin_lock(&c->buds_lock);
    rbtree_node* p = rb_first(&c->buds);
    while (p) {
        rbtree_node* next = rb_next(p);
        ubifs_bud* bud = rb_entry(p, ubifs_bud, rb);
        ubifs_wbuf* wbuf = &c->jheads[bud->jhead].wbuf;
        if (wbuf->lnum == bud->lnum) {
            c->cmt_bud_bytes += wbuf->offs - bud->start;
            bud->start = wbuf->offs;
        } else {
            c->cmt_bud_bytes += c->leb_size - bud->start;
            rb_erase(p, &c->buds);
            list_move_tail(&bud->list, &c->old_buds);
        }
        p = next;
    }
    spin_unlock(&c->buds_lock);
}

int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum) {
    int err = dbg_check_bud_bytes(c);
    if (err) return err;
    int max_len = UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ;
    max_len = (max_len + c->min_io_size - 1) & ~(c->min_io_size - 1);
    auto* buf = static_cast<u8*>(kmalloc(max_len, GFP_NOFS));
    if (!buf) return -ENOMEM;
    auto* cs = reinterpret_cast<ubifs_cs_node*>(buf);
    memset(cs, 0, UBIFS_CS_NODE_SZ);
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = c->cmt_no;
    ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);
    int len = UBIFS_CS_NODE_SZ;
    // Where each head goes on: replay starts reading the journal there.
    for (int i = 0; i < c->jhead_cnt; i++) {
        const ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        if (wbuf->lnum == -1 || wbuf->offs == c->leb_size) continue;
        auto* ref = reinterpret_cast<ubifs_ref_node*>(buf + len);
        memset(ref, 0, UBIFS_REF_NODE_SZ);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = wbuf->lnum;
        ref->offs = wbuf->offs;
        ref->jhead = i;
        ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
        len += UBIFS_REF_NODE_SZ;
    }
    int padded = (len + c->min_io_size - 1) & ~(c->min_io_size - 1);
    ubifs_pad(c, buf + len, padded - len);
    if (c->lhead_offs) {
        c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
        ubifs_assert(c->lhead_lnum != c->ltail_lnum);
        c->lhead_offs = 0;
    }
    err = ubifs_leb_unmap(c, c->lhead_lnum);
    if (!err) err = ubifs_leb_write(c, c->lhead_lnum, buf, 0, padded);
    if (!err) {
        *ltail_lnum = c->lhead_lnum;
        c->lhead_offs += padded;
        if (c->lhead_offs == c->leb_size) {
            c->lhead_lnum = next_log_lnum(c, c->lhead_lnum);
            c->lhead_offs = 0;
        }
        remove_buds(c);
        c->min_log_bytes = 0;
    }
    kfree(buf);
    return err;
}

int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum) {
    mutex_lock(&c->log_mutex);
    c->ltail_lnum = ltail_lnum;
    // From now on a commit always has room for its start node.
    c->min_log_bytes = c->leb_size;
    spin_lock(&c->buds_lock);
    c->bud_bytes -= c->cmt_bud_bytes;
    spin_unlock(&c->buds_lock);
    int err = dbg_check_bud_bytes(c);
    if (!err) err = ubifs_write_master(c);
    mutex_unlock(&c->log_mutex);
    return err;
}

int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum) {
    while (!list_empty(&c->old_buds)) {
        ubifs_bud* bud = list_first_entry(&c->old_buds, ubifs_bud, list);
        int err = ubifs_change_one_lp(c, bud->lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
        if (err) return err;
        list_del(&bud->list);
        kfree(bud);
    }
    mutex_lock(&c->log_mutex);
    int err = 0;
    for (int lnum = old_ltail_lnum; lnum != c->ltail_lnum; lnum = next_log_lnum(c, lnum)) {
        err = ubifs_leb_unmap(c, lnum);
        if (err) break;
    }
    mutex_unlock(&c->log_mutex);
    return err;
}

namespace {

// The log being rewritten compactly into buf, one LEB at a time from the
// tail on.
struct log_rewrite {
    ubifs_info* c;
    u8* buf;
    int lnum;  // the LEB buf replaces
    int offs;  // where the next node goes in buf
};

// Replaces the write LEB with what buf holds, padded to the I/O unit.
int flush_rewrite(log_rewrite* w) {
    ubifs_info* c = w->c;
    int len = ubifs_align(w->offs, c->min_io_size);
    ubifs_pad(c, w->buf + w->offs, len - w->offs);
    w->offs = len;
    return ubifs_leb_change(c, w->lnum, w->buf, len);
}

int copy_log_node(log_rewrite* w, const void* node, int len) {
    ubifs_info* c = w->c;
    if (w->offs + len > c->leb_size) {
        int err = flush_rewrite(w);
        if (err) return err;
        w->lnum = next_log_lnum(c, w->lnum);
        w->offs = 0;
    }
    memcpy(w->buf + w->offs, node, len);
    w->offs += ubifs_align8(len);
    return 0;
}

}  // namespace

bool ubifs_log_full(const ubifs_info* c) { return next_log_lnum(c, c->lhead_lnum) == c->ltail_lnum; }

// A log that reached its tail (commits that never ended each left a
// commit start and references to buds already referred to) is rewritten
// with each bud referred to once and the first commit start node only,
// from the tail on, and the LEBs it no longer needs are unmapped.
int ubifs_consolidate_log(ubifs_info* c) {
    log_rewrite w = {c, static_cast<u8*>(vmalloc(c->leb_size)), c->ltail_lnum, 0};
    // The bud LEBs already referred to.
    auto* seen = static_cast<u8*>(kzalloc((c->leb_cnt + 7) / 8, GFP_KERNEL));
    int err = -ENOMEM;
    if (!w.buf || !seen) goto out;
    {
        bool cs_copied = false;
        int lnum = c->ltail_lnum;
        for (;;) {
            ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
            if (IS_ERR(sleb)) {
                err = PTR_ERR(sleb);
                goto out;
            }
            for (ubifs_scan_node* snod : list_entries<&ubifs_scan_node::list>(&sleb->nodes)) {
                bool keep = false;
                if (snod->type == UBIFS_REF_NODE) {
                    int bud = static_cast<const ubifs_ref_node*>(snod->node)->lnum;
                    if (bud < 0 || bud >= c->leb_cnt) {
                        keep = true;  // left for replay to refuse
                    } else if (!(seen[bud / 8] & (1 << (bud % 8)))) {
                        seen[bud / 8] |= static_cast<u8>(1 << (bud % 8));
                        keep = true;
                    }
                } else if (snod->type == UBIFS_CS_NODE && !cs_copied) {
                    cs_copied = keep = true;
                }
                if (keep) {
                    err = copy_log_node(&w, snod->node, snod->len);
                    if (err) {
                        ubifs_scan_destroy(sleb);
                        goto out;
                    }
                }
            }
            ubifs_scan_destroy(sleb);
            if (lnum == c->lhead_lnum) break;
            lnum = next_log_lnum(c, lnum);
        }
        if (w.offs) {
            err = flush_rewrite(&w);
            if (err) goto out;
        }
        if (w.lnum == c->lhead_lnum) {
            ubifs_err(c, "log is too full");
            err = -EINVAL;
            goto out;
        }
        // Everything after the new head up to the old one is out of date.
        int lnum2 = w.lnum;
        do {
            lnum2 = next_log_lnum(c, lnum2);
            err = ubifs_leb_unmap(c, lnum2);
            if (err) goto out;
        } while (lnum2 != c->lhead_lnum);
        c->lhead_lnum = w.lnum;
        c->lhead_offs = w.offs;
        err = 0;
    }
out:
    kfree(seen);
    vfree(w.buf);
    return err;
}
