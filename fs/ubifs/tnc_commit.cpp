// UBIFS index commit: every dirty znode becomes a new index node. The start
// phase, with the journal stopped, lists the dirty znodes children first,
// gives each a place behind the index head or in empty LEBs taken for the
// index (when there are too few, first in the gaps of index LEBs with
// obsolete space, which are rewritten at once), and writes those places
// into the parents, so the new tree is complete in memory. The end phase, with the journal running again,
// builds the nodes in the same order and writes them there; the znodes on
// the list are copy-on-write meanwhile, so what is written is what was
// laid out.
#include <ulvek/errno.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

namespace {

int idx_node_sz(const ubifs_info* c, int child_cnt) {
    return UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * child_cnt;
}

// The first dirty znode in post-order under znode, or null.
ubifs_znode* find_first_dirty(ubifs_znode* znode) {
    if (!znode) return nullptr;
    for (;;) {
        if (znode->level == 0) return ubifs_zn_dirty(znode) ? znode : nullptr;
        ubifs_znode* next = nullptr;
        for (int i = 0; i < znode->child_cnt; i++) {
            ubifs_znode* child = znode->zbranch[i].znode;
            if (child && ubifs_zn_dirty(child)) {
                next = child;
                break;
            }
        }
        if (!next) return ubifs_zn_dirty(znode) ? znode : nullptr;
        znode = next;
    }
}

ubifs_znode* find_next_dirty(ubifs_znode* znode) {
    int n = znode->iip + 1;
    znode = znode->parent;
    if (!znode) return nullptr;
    for (; n < znode->child_cnt; n++) {
        ubifs_znode* child = znode->zbranch[n].znode;
        if (child && ubifs_zn_dirty(child)) return find_first_dirty(child);
    }
    return znode;
}

// Links the dirty znodes into the circular commit list; their count.
int get_znodes_to_commit(ubifs_info* c) {
    ubifs_znode* znode = find_first_dirty(c->root_branch.znode);
    c->commit_list = znode;
    if (!znode) return 0;
    int cnt = 0;
    for (;;) {
        ubifs_assert(!ubifs_zn_cow(znode));
        __atomic_fetch_or(&znode->flags, 1UL << COW_ZNODE, __ATOMIC_SEQ_CST);
        znode->slot0_changed = 0;
        ubifs_znode* cnext = find_next_dirty(znode);
        cnt++;
        if (!cnext) {
            znode->commit_next = c->commit_list;
            break;
        }
        znode->commit_next = cnext;
        znode = cnext;
    }
    ubifs_assert(cnt == c->dirty_zn_cnt);
    return cnt;
}

int get_leb_cnt(const ubifs_info* c, int cnt) {
    cnt -= (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
    if (cnt < 0) cnt = 0;
    int per_leb = c->leb_size / c->max_idx_node_sz;
    return (cnt + per_leb - 1) / per_leb;
}

int alloc_idx_lebs(ubifs_info* c, int cnt) {
    int leb_cnt = get_leb_cnt(c, cnt);
    if (!leb_cnt) return 0;
    c->ilebs = static_cast<int*>(kmalloc_array(leb_cnt, sizeof(int), GFP_NOFS));
    if (!c->ilebs) return -ENOMEM;
    for (int i = 0; i < leb_cnt; i++) {
        int lnum = ubifs_find_free_leb_for_idx(c);
        if (lnum < 0) return lnum;
        c->ilebs[c->ileb_cnt++] = lnum;
    }
    return 0;
}

// Gives back the empty LEBs taken for the index that the layout left unused.
int free_unused_idx_lebs(ubifs_info* c) {
    int err = 0;
    for (int i = c->ileb_nxt; i < c->ileb_cnt; i++) {
        int e = ubifs_change_one_lp(c, c->ilebs[i], PROPS_UNCHANGED, PROPS_UNCHANGED, 0,
                                    LEB_INDEX | LEB_TAKEN, 0);
        if (!err) err = e;
    }
    c->ileb_cnt = c->ileb_nxt;
    return err;
}

void free_idx_lebs(ubifs_info* c) {
    ignore_result(free_unused_idx_lebs(c));
    kfree(c->ilebs);
    c->ilebs = nullptr;
    c->ileb_cnt = c->ileb_nxt = 0;
}

// Builds the index node of a znode at idx, a finished node of len bytes.
void make_idx_node(ubifs_info* c, ubifs_idx_node* idx, const ubifs_znode* znode, int len) {
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = static_cast<u16>(znode->child_cnt);
    idx->level = static_cast<u16>(znode->level);
    for (int i = 0; i < znode->child_cnt; i++) {
        auto* br = reinterpret_cast<ubifs_branch*>(idx->branches + i * (UBIFS_BRANCH_SZ + c->key_len));
        const ubifs_zbranch* zbr = &znode->zbranch[i];
        key_write_idx(&zbr->key, br->key);
        br->lnum = static_cast<u32>(zbr->lnum);
        br->offs = static_cast<u32>(zbr->offs);
        br->len = static_cast<u32>(zbr->len);
        if (!zbr->lnum || !zbr->len) {
            ubifs_err(c, "bad ref in znode");
            ubifs_dump_znode(c, znode);
            if (zbr->znode && znode->level) ubifs_dump_znode(c, zbr->znode);
        }
    }
    ubifs_prepare_node(c, idx, len, 0);
}

// The arithmetic shared by the layout and the write: index nodes go in
// write units of the largest node rounded up to the I/O unit, from the
// index head on, then through the empty LEBs taken for the index. The
// layout records each position; the write builds each node where the
// layout put it and writes the units.
enum class pass { layout, write };

int place_index(ubifs_info* c, pass what) {
    ubifs_znode* cnext = c->enext;
    if (!cnext) return 0;
    int lnum = c->ihead_lnum;
    int buf_offs = c->ihead_offs;
    int buf_len = ubifs_align(c->max_idx_node_sz, c->min_io_size);
    int used = 0;
    int avail = buf_len;
    auto* buf = static_cast<u8*>(c->commit_idx_buf);
    int next_len = idx_node_sz(c, cnext->child_cnt);
    int err;

    if (buf_offs + next_len > c->leb_size) {
        if (what == pass::write) {
            err = ubifs_update_one_lp(c, lnum, PROPS_UNCHANGED, 0, 0, LEB_TAKEN);
            if (err) return err;
        }
        lnum = -1;
    }
    for (;;) {
        cond_resched();
        ubifs_znode* znode = cnext;
        int len = idx_node_sz(c, znode->child_cnt);
        if (lnum == -1) {
            if (c->ileb_nxt >= c->ileb_cnt) {
                ubifs_err(c, "out of space");
                return -ENOSPC;
            }
            lnum = c->ilebs[c->ileb_nxt++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        int offs = buf_offs + used;
        if (what == pass::layout) {
            znode->commit_lnum = lnum;
            znode->commit_offs = offs;
            znode->commit_len = len;
            ubifs_zbranch* zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->root_branch;
            zbr->lnum = lnum;
            zbr->offs = offs;
            zbr->len = len;
            c->calc_idx_sz += ubifs_align8(len);
            c->dirty_zn_cnt--;
        } else {
            make_idx_node(c, reinterpret_cast<ubifs_idx_node*>(buf + used), znode, len);
            memset(buf + used + len, 0, ubifs_align8(len) - len);
            if (lnum != znode->commit_lnum || offs != znode->commit_offs || len != znode->commit_len) {
                ubifs_err(c, "inconsistent znode posn");
                return -EINVAL;
            }
        }
        cnext = znode->commit_next;
        next_len = cnext == c->commit_list ? 0 : idx_node_sz(c, cnext->child_cnt);
        if (what == pass::write) {
            // The znode is written: the tree may change it again (a copy
            // while it is still copy-on-write).
            ubifs_assert(ubifs_zn_dirty(znode) && ubifs_zn_cow(znode));
            __atomic_fetch_and(&znode->flags, ~(1UL << DIRTY_ZNODE), __ATOMIC_SEQ_CST);
            __atomic_fetch_and(&znode->flags, ~(1UL << COW_ZNODE), __ATOMIC_SEQ_CST);
        }

        int wlen = used + len;
        used += ubifs_align8(len);
        avail -= ubifs_align8(len);
        if (next_len && buf_offs + used + next_len <= c->leb_size && avail > 0) continue;

        // A full unit with more nodes to come, or the last unit of this LEB
        // or of the commit, padded after its last node (also when that
        // padding happens to end at the unit's size).
        bool full_unit = avail <= 0 && next_len && buf_offs + used + next_len <= c->leb_size;
        int blen = full_unit ? buf_len : ubifs_align(wlen, c->min_io_size);
        if (what == pass::write) {
            if (!full_unit) ubifs_pad(c, buf + ubifs_align8(wlen), blen - ubifs_align8(wlen));
            err = ubifs_leb_write(c, lnum, buf, buf_offs, blen);
            if (err) return err;
        }
        buf_offs += blen;
        if (next_len) {
            if (buf_offs + next_len > c->leb_size) {
                if (what == pass::layout)
                    err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
                else
                    err = ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
                if (err) return err;
                lnum = -1;
            }
            used -= blen;
            if (used < 0) used = 0;
            // A node that ran past the unit carries on in the next one.
            if (what == pass::write && used) memmove(buf, buf + blen, used);
            avail = buf_len - used;
            continue;
        }
        if (what == pass::layout) {
            err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
            if (err) return err;
            c->new_ihead_lnum = lnum;
            c->new_ihead_offs = buf_offs;
        } else {
            if (lnum != c->new_ihead_lnum || buf_offs != c->new_ihead_offs) {
                ubifs_err(c, "inconsistent ihead");
                return -EINVAL;
            }
            c->ihead_lnum = lnum;
            c->ihead_offs = buf_offs;
        }
        return 0;
    }
}

// The branch that points at znode: its parent's, or the root's.
ubifs_zbranch* branch_of(ubifs_info* c, ubifs_znode* znode) {
    return znode->parent ? &znode->parent->zbranch[znode->iip] : &c->root_branch;
}

// Places znodes of the layout cursor, built at once, in the gap from start
// to end of the LEB image in buf, and pads what is left (up to the I/O
// unit when the gap ends the LEB, where *used then ends); the padding is
// dirt. The number of nodes placed, or an error.
int fill_gap(ubifs_info* c, int lnum, u8* buf, int start, int end, int* used, int* dirt) {
    ubifs_assert(!(start & 7) && !(end & 7) && end >= start);
    int pos = start, remains = end - start, placed = 0;
    if (!remains) return 0;
    while (c->enext) {
        ubifs_znode* znode = c->enext;
        int len = idx_node_sz(c, znode->child_cnt);
        // The node itself must be shorter than the gap; its alignment to 8
        // may then take the gap's last bytes.
        if (len >= remains) break;
        int alen = ubifs_align8(len);
        make_idx_node(c, reinterpret_cast<ubifs_idx_node*>(buf + pos), znode, len);
        memset(buf + pos + len, 0, alen - len);
        // The committed index still needs the node's old place until the
        // commit ends: later gaps must not take it.
        int err = insert_old_idx_znode(c, znode);
        if (err) return err;
        znode->commit_lnum = lnum;
        znode->commit_offs = pos;
        znode->commit_len = len;
        ubifs_zbranch* zbr = branch_of(c, znode);
        zbr->lnum = lnum;
        zbr->offs = pos;
        zbr->len = len;
        c->calc_idx_sz += alen;
        c->dirty_zn_cnt--;
        ubifs_assert(ubifs_zn_dirty(znode) && ubifs_zn_cow(znode));
        __atomic_fetch_and(&znode->flags, ~(1UL << DIRTY_ZNODE), __ATOMIC_SEQ_CST);
        __atomic_fetch_and(&znode->flags, ~(1UL << COW_ZNODE), __ATOMIC_SEQ_CST);
        c->enext = znode->commit_next == c->commit_list ? nullptr : znode->commit_next;
        pos += alen;
        remains -= alen;
        placed++;
    }
    int pad;
    if (end == c->leb_size) {
        *used = ubifs_align(pos, c->min_io_size);
        pad = *used - pos;
    } else {
        pad = remains;
    }
    ubifs_pad(c, buf + pos, pad);
    *dirt += pad;
    return placed;
}

// Fills the gaps of one index LEB with obsolete space: every node the
// index (or the committed index, until this commit ends) still needs stays
// where it is, new nodes go between them, and the LEB is replaced with the
// result at once. *placed: how many nodes went in.
int layout_leb_in_gaps(ubifs_info* c, u8* buf, int* placed) {
    *placed = 0;
    int lnum = ubifs_find_dirty_idx_leb(c);
    if (lnum < 0) return lnum;
    c->gap_lebs[c->gap_cnt++] = lnum;
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) return PTR_ERR(sleb);
    int gap_start = 0, dirt = 0, used = 0, err = 0;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->type != UBIFS_IDX_NODE) {
            ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
            err = -EINVAL;
            break;
        }
        auto* idx = static_cast<ubifs_idx_node*>(snod->node);
        ubifs_key key;
        key_read(reinterpret_cast<ubifs_branch*>(idx->branches)->key, &key);
        int level = idx->level;
        int in_use = is_idx_node_in_tnc(c, &key, level, lnum, snod->offs);
        if (in_use < 0) {
            err = in_use;
            break;
        }
        if (!in_use && ubifs_in_old_idx(c, lnum, snod->offs)) in_use = 1;
        if (!in_use) continue;
        // Referenced through a dirty znode: obsolete when this commit ends.
        if (in_use == 1) dirt += ubifs_align8(snod->len);
        int n = fill_gap(c, lnum, buf, gap_start, snod->offs, &used, &dirt);
        if (n < 0) {
            err = n;
            break;
        }
        *placed += n;
        gap_start = ubifs_align8(snod->offs + snod->len);
    }
    ubifs_scan_destroy(sleb);
    if (err) return err;
    used = c->leb_size;
    int n = fill_gap(c, lnum, buf, gap_start, c->leb_size, &used, &dirt);
    if (n < 0) return n;
    *placed += n;
    if (!*placed) {
        // Nothing went in: a LEB that was wholly obsolete is free now.
        mutex_lock(&c->lp_mutex);
        const leb_props* lp = ubifs_lpt_lookup(c, lnum);
        bool free = !IS_ERR(lp) && lp->free + lp->dirty == c->leb_size;
        err = IS_ERR(lp) ? PTR_ERR(lp) : 0;
        ubifs_release_lprops(c);
        if (!err && free) err = ubifs_change_one_lp(c, lnum, c->leb_size - used, dirt, 0, 0, 0);
        return err;
    }
    err = ubifs_change_one_lp(c, lnum, c->leb_size - used, dirt, 0, 0, 0);
    if (!err) err = ubifs_leb_change(c, lnum, buf, used);
    return err;
}

// Not enough empty LEBs for the index: the gaps of index LEBs with
// obsolete space take nodes until the empty LEBs taken hold the rest.
int layout_in_gaps(ubifs_info* c, int cnt) {
    int cap = c->lst.idx_lebs + c->idx_gc_cnt + 1;
    c->gap_lebs = static_cast<int*>(kmalloc_array(cap, sizeof(int), GFP_NOFS));
    u8* buf = static_cast<u8*>(vmalloc(c->leb_size));
    int err = -ENOMEM;
    if (!c->gap_lebs || !buf) goto out;
    c->gap_cnt = 0;
    err = 0;
    while (c->gap_cnt < cap) {
        int placed;
        err = layout_leb_in_gaps(c, buf, &placed);
        if (err == -ENOSPC) {
            if (!ubifs_dbg.chk_index && !c->dbg.chk_index) {
                ubifs_warn(c, "out of space");
                ubifs_dump_budg(c);
                ubifs_dump_lprops(c);
            }
            err = 0;
            break;
        }
        if (err) break;
        cnt -= placed;
        if (get_leb_cnt(c, cnt) <= c->ileb_cnt) break;
    }
out:
    vfree(buf);
    return err;
}

void free_gap_lebs(ubifs_info* c) {
    kfree(c->gap_lebs);
    c->gap_lebs = nullptr;
    c->gap_cnt = 0;
}

}  // namespace

int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* root_branch) {
    mutex_lock(&c->tnc_mutex);
    int err = dbg_check_tnc(c, 1);
    if (err) goto out;
    {
        int cnt = get_znodes_to_commit(c);
        c->enext = c->commit_list;
        if (cnt) {
            c->ileb_cnt = c->ileb_nxt = 0;
            err = alloc_idx_lebs(c, cnt);
            // Without enough empty LEBs the index goes into the gaps of
            // partly obsolete index LEBs first; with the index checks on,
            // one commit in eight does so anyway, to be tested.
            bool gaps = err == -ENOSPC;
            if (!gaps && !err && c->ileb_cnt && (ubifs_dbg.chk_index || c->dbg.chk_index) &&
                !(get_random_int() & 7))
                gaps = true;
            if (gaps) err = layout_in_gaps(c, cnt);
            if (!err) err = place_index(c, pass::layout);
            if (err) goto out_free;
            ubifs_assert(c->dirty_zn_cnt == 0);
            err = free_unused_idx_lebs(c);
            if (err) goto out_free;
        }
    }
    destroy_old_idx(c);
    *root_branch = c->root_branch;
    // The next commit fills the gaps of these first, most space first.
    ignore_result(ubifs_save_dirty_idx_lnums(c));
    spin_lock(&c->space_lock);
    // The index now counts as committed: all the space it needs is taken.
    ubifs_assert(c->min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    c->old_idx_sz = c->calc_idx_sz;
    c->uncommitted_idx = 0;
    c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    spin_unlock(&c->space_lock);
    mutex_unlock(&c->tnc_mutex);
    return 0;

out_free:
    free_idx_lebs(c);
    free_gap_lebs(c);
out:
    mutex_unlock(&c->tnc_mutex);
    return err;
}

int ubifs_tnc_end_commit(ubifs_info* c) {
    if (!c->commit_list) return 0;
    for (int i = 0; i < c->gap_cnt; i++) {
        int err = ubifs_change_one_lp(c, c->gap_lebs[i], PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0);
        if (err) return err;
    }
    free_gap_lebs(c);
    // The write takes the index LEBs in the layout's order again.
    c->ileb_nxt = 0;
    int err = place_index(c, pass::write);
    if (err) return err;
    mutex_lock(&c->tnc_mutex);
    ubifs_znode* znode = c->commit_list;
    do {
        ubifs_znode* cnext = znode->commit_next;
        if (ubifs_zn_obsolete(znode)) {
            kfree(znode);
        } else {
            znode->commit_next = nullptr;
            c->clean_zn_cnt++;
            atomic_inc(&ubifs_clean_zn_cnt);
        }
        znode = cnext;
    } while (znode != c->commit_list);
    c->commit_list = nullptr;
    kfree(c->ilebs);
    c->ilebs = nullptr;
    c->ileb_cnt = c->ileb_nxt = 0;
    mutex_unlock(&c->tnc_mutex);
    return 0;
}
