// UBIFS recovery after an unclean stop. UBIFS writes in a log-structured
// way, so a power cut leaves at most the last write of each kind half done:
// a master node written to one LEB of the two, the last LEB of each journal
// head or of the log ending in a torn node or garbage, and data past the
// index and LEB-properties heads. Recovery makes the volume look as if the
// interrupted write had never started: it picks the surviving master node,
// cuts each damaged LEB back to its last good node (one atomic LEB change,
// so a cut during recovery leaves the old or the repaired LEB), erases
// what lies past the heads and finds a new GC LEB. A read-only mount only
// reads around the damage; it is repaired by the next read-write mount.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs.h"

namespace {

bool is_empty(const void* buf, int len) {
    const u8* p = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF) return false;
    return true;
}

int first_non_ff(const void* buf, int len) {
    const u8* p = static_cast<const u8*>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF) return i;
    return -1;
}

int master_slot(const ubifs_info* c) { return c->mst_node_alsz; }

// The master node of one master LEB, read whole into buf: *mst points at it
// in buf (null when the LEB has none), *cor at the slot after it when that
// slot is not erased (the trace of an interrupted write), else null.
int get_master_node(const ubifs_info* c, int lnum, u8* buf, ubifs_mst_node** mst, u8** cor) {
    const int sz = master_slot(c);
    *mst = nullptr;
    *cor = nullptr;
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG) return err;

    // The slots start with the node magic up to the last node written.
    int offs = 0;
    u8* p = buf;
    while (offs + UBIFS_MST_NODE_SZ <= c->leb_size) {
        const auto* ch = reinterpret_cast<const ubifs_node_header*>(p);
        if (ch->magic != UBIFS_NODE_MAGIC) break;
        offs += sz;
        p += sz;
    }
    const char* why;
    if (offs) {
        // The last slot with the magic, or (one interrupted write) the one
        // before it.
        offs -= sz;
        p -= sz;
        int ret = ubifs_scan_a_node(c, p, c->leb_size - offs, lnum, offs, 1);
        if (ret != SCANNED_A_NODE && offs) {
            offs -= sz;
            p -= sz;
            ret = ubifs_scan_a_node(c, p, c->leb_size - offs, lnum, offs, 1);
        }
        if (ret != SCANNED_A_NODE) {
            // Said again aloud: what is wrong with the node.
            ignore_result(ubifs_check_node(c, p, lnum, offs, 0, 1));
            why = "its last node is damaged";
            goto out_err;
        }
        if (reinterpret_cast<const ubifs_node_header*>(p)->node_type != UBIFS_MST_NODE) {
            why = "its last node is not a master node";
            goto out_err;
        }
        *mst = reinterpret_cast<ubifs_mst_node*>(p);
        offs += sz;
        p += sz;
    }
    // The slot after it may hold anything; everything after that slot
    // must be erased.
    if (offs < c->leb_size) {
        int n = c->leb_size - offs < sz ? c->leb_size - offs : sz;
        if (!is_empty(p, n)) *cor = p;
        offs += sz;
        p += sz;
    }
    if (offs < c->leb_size && !is_empty(p, c->leb_size - offs)) {
        why = "data past its master nodes";
        goto out_err;
    }
    return 0;

out_err:
    ubifs_err(c, "master LEB %d unusable at offset %d: %s", lnum, offs, why);
    *mst = nullptr;
    return -EINVAL;
}

// Writes the master node to both master LEBs, each replaced atomically
// with the node alone, marked as written by recovery.
int write_rcvrd_mst_node(ubifs_info* c, ubifs_mst_node* mst) {
    u32 save_flags = mst->flags;
    mst->flags |= UBIFS_MST_RCVRY;
    ubifs_prepare_node(c, mst, UBIFS_MST_NODE_SZ, 1);
    int err = ubifs_leb_change(c, UBIFS_MST_LNUM, mst, c->mst_node_alsz);
    if (!err) err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, mst, c->mst_node_alsz);
    mst->flags = save_flags;
    return err;
}

// A LEB a read-only mount found torn: end is where its last good node
// ends, what the repair keeps.
struct unclean_leb {
    list_link list;
    int lnum;
    int endpt;
};

int slot_offs(const u8* buf, const void* p) { return static_cast<int>(static_cast<const u8*>(p) - buf); }

}  // namespace

int ubifs_recover_master_node(ubifs_info* c) {
    const int sz = master_slot(c);
    u8* buf1 = static_cast<u8*>(vmalloc(c->leb_size));
    u8* buf2 = static_cast<u8*>(vmalloc(c->leb_size));
    ubifs_mst_node *mst1 = nullptr, *mst2 = nullptr, *mst = nullptr;
    u8 *cor1 = nullptr, *cor2 = nullptr;
    int err = -ENOMEM;
    if (!buf1 || !buf2) goto out_free;

    err = get_master_node(c, UBIFS_MST_LNUM, buf1, &mst1, &cor1);
    if (err) goto out_free;
    err = get_master_node(c, UBIFS_MST_LNUM + 1, buf2, &mst2, &cor2);
    if (err) goto out_free;
    err = -EINVAL;
    if (mst1) {
        int offs1 = slot_offs(buf1, mst1);
        if ((mst1->flags & UBIFS_MST_RCVRY) && offs1 == 0 && !cor1) {
            // Written by an earlier recovery.
            mst = mst1;
        } else if (mst2) {
            int offs2 = slot_offs(buf2, mst2);
            if (offs1 == offs2) {
                if (!memcmp(reinterpret_cast<u8*>(mst1) + UBIFS_CH_SZ, reinterpret_cast<u8*>(mst2) + UBIFS_CH_SZ,
                            UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
                    mst = mst1;
            } else if (offs2 + sz == offs1) {
                // LEB 1 was written, LEB 2 not yet.
                if (!cor1) mst = mst1;
            } else if (offs1 == 0 && c->leb_size - offs2 - sz < sz) {
                // LEB 1 was unmapped and written anew, LEB 2 not yet.
                if (!cor1) mst = mst1;
            }
        } else if (offs1 == 0 && !cor1) {
            // LEB 2 was unmapped and not yet written.
            mst = mst1;
        }
    } else if (mst2) {
        // LEB 1 was unmapped and not yet written.
        int offs2 = slot_offs(buf2, mst2);
        if (offs2 + 2 * sz > c->leb_size) mst = mst2;
    }
    if (!mst) goto out_err;

    ubifs_msg(c, "recovered master node from LEB %d", mst == mst1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
    memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
    if (c->ro_mount) {
        // Recovery is needed even when the chosen node was clean; a copy
        // waits for the first read-write re-mount to write it.
        c->rcvrd_mst_node = static_cast<ubifs_mst_node*>(kmalloc(c->mst_node_alsz, GFP_KERNEL));
        err = -ENOMEM;
        if (!c->rcvrd_mst_node) goto out_free;
        memcpy(c->rcvrd_mst_node, c->mst_node, UBIFS_MST_NODE_SZ);
        c->mst_offs = 0;
        c->mst_node->flags |= UBIFS_MST_DIRTY;
    } else {
        c->max_sqnum = mst->ch.sqnum - 1;
        err = write_rcvrd_mst_node(c, c->mst_node);
        if (err) goto out_free;
        c->mst_offs = 0;
    }
    vfree(buf2);
    vfree(buf1);
    return 0;

out_err:
    err = -EINVAL;
    ubifs_err(c, "failed to recover master node");
    if (mst1) {
        ubifs_err(c, "dumping first master node");
        ubifs_dump_node(c, mst1);
    }
    if (mst2) {
        ubifs_err(c, "dumping second master node");
        ubifs_dump_node(c, mst2);
    }
out_free:
    vfree(buf2);
    vfree(buf1);
    return err;
}

namespace {

// Whether the damage at offs can be the last write: everything from the
// next maximum-write unit on is erased.
bool is_last_write(const ubifs_info* c, const u8* buf, int offs) {
    int empty_offs = ubifs_align(offs + 1, c->max_write_size);
    return is_empty(buf + empty_offs - offs, c->leb_size - empty_offs);
}

// A corrupt node at offs is the last write when the flash is erased from
// the unit after its header on, or, with its header intact (only the CRC
// is wrong), from the unit after its whole length on.
bool no_more_nodes(const ubifs_info* c, const u8* buf, int len, int lnum, int offs) {
    int skip = ubifs_align(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
    if (skip >= len || is_empty(buf + skip, len - skip)) return true;
    if (ubifs_check_node(c, buf, lnum, offs, 1, 0) != -EUCLEAN) return false;
    int dlen = static_cast<int>(reinterpret_cast<const ubifs_node_header*>(buf)->len);
    skip = ubifs_align(offs + dlen, c->max_write_size) - offs;
    return skip >= len || is_empty(buf + skip, len - skip);
}

void drop_last_node(ubifs_scan_leb* sleb, int* offs) {
    ubifs_scan_node* snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
    *offs = snod->offs;
    list_del(&snod->list);
    kfree(snod);
    sleb->nodes_cnt--;
}

// A group whose last node never reached the flash is dropped whole.
void drop_incomplete_group(ubifs_scan_leb* sleb, int* offs) {
    while (!list_empty(&sleb->nodes)) {
        ubifs_scan_node* snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        if (static_cast<const ubifs_node_header*>(snod->node)->group_type != UBIFS_IN_NODE_GROUP) break;
        drop_last_node(sleb, offs);
    }
}

// Rewrites the LEB with what was kept: up to the end of its last node,
// padded to the I/O unit. A read-only mount leaves the flash alone.
int fix_unclean_leb(ubifs_info* c, ubifs_scan_leb* sleb, int start) {
    int lnum = sleb->lnum, endpt = start;
    if (!list_empty(&sleb->nodes)) {
        ubifs_scan_node* snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        endpt = snod->offs + snod->len;
    }
    if (c->ro_mount && !c->remounting_rw) {
        // Left as it is until a read-write re-mount.
        auto* ucleb = static_cast<unclean_leb*>(kzalloc(sizeof(unclean_leb), GFP_NOFS));
        if (!ucleb) return -ENOMEM;
        ucleb->lnum = lnum;
        ucleb->endpt = endpt;
        list_add_tail(&ucleb->list, &c->unclean_leb_list);
        return 0;
    }
    if (endpt == 0) return ubifs_leb_unmap(c, lnum);
    int len = ubifs_align(endpt, c->min_io_size);
    u8* buf = static_cast<u8*>(sleb->buf);
    if (start) {
        // The part before the scan was not read.
        int err = ubifs_leb_read(c, lnum, buf, 0, start, 1);
        if (err && err != -EBADMSG) return err;
    }
    if (len > endpt) ubifs_pad(c, buf + ubifs_align8(endpt), len - ubifs_align8(endpt));
    return ubifs_leb_change(c, lnum, buf, len);
}

}  // namespace

ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead) {
    int len = c->leb_size - offs, start = offs, ret = SCANNED_EMPTY_SPACE, err;
    bool grouped = jhead != -1 && c->jheads[jhead].grouped;
    ubifs_assert(len >= 8);
    ubifs_scan_leb* sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    if (IS_ERR(sleb)) return sleb;
    u8* buf = static_cast<u8*>(sbuf) + offs;

    while (len >= 8) {
        cond_resched();
        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret == SCANNED_A_NODE) {
            err = ubifs_add_snod(c, sleb, buf, offs);
            if (err) goto error;
            int node_len = ubifs_align8(static_cast<int>(reinterpret_cast<const ubifs_node_header*>(buf)->len));
            offs += node_len;
            buf += node_len;
            len -= node_len;
        } else if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
        } else if (ret == SCANNED_EMPTY_SPACE || ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE ||
                   ret == SCANNED_A_CORRUPT_NODE) {
            break;
        } else {
            ubifs_err(c, "unexpected return value %d", ret);
            err = -EINVAL;
            goto error;
        }
    }

    // Only the last write may be torn.
    if (ret == SCANNED_GARBAGE || ret == SCANNED_A_BAD_PAD_NODE) {
        if (!is_last_write(c, buf, offs)) goto corrupted_rescan;
    } else if (ret == SCANNED_A_CORRUPT_NODE) {
        if (!no_more_nodes(c, buf, len, lnum, offs)) goto corrupted_rescan;
    } else if (len > 0 && !is_empty(buf, len)) {
        if (!is_last_write(c, buf, offs)) {
            int corruption = first_non_ff(buf, len);
            ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
            offs += corruption;
            buf += corruption;
            goto corrupted;
        }
    }

    {
        int min_io_unit = offs & ~(c->min_io_size - 1);
        if (grouped) drop_incomplete_group(sleb, &offs);
        if (jhead == GCHD) {
            // The garbage collector must find the whole unit empty.
            while (offs > min_io_unit && !list_empty(&sleb->nodes)) drop_last_node(sleb, &offs);
        }
    }
    ubifs_assert(!(offs & 7));
    {
        buf = static_cast<u8*>(sbuf) + offs;
        int pad = ubifs_align(offs, c->min_io_size) - offs;
        ubifs_pad(c, buf, pad);
        offs += pad;
        memset(buf + pad, 0xFF, c->leb_size - offs);
    }
    ubifs_end_scan(c, sleb, lnum, offs);
    err = fix_unclean_leb(c, sleb, start);
    if (err) goto error;
    return sleb;

corrupted_rescan:
    ubifs_err(c, "corruption %d", ret);
    ignore_result(ubifs_scan_a_node(c, buf, len, lnum, offs, 0));
corrupted:
    ubifs_scanned_corruption(c, lnum, offs, buf);
    err = -EUCLEAN;
error:
    ubifs_err(c, "LEB %d scanning failed", lnum);
    ubifs_scan_destroy(sleb);
    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
}

namespace {

// The sequence number of the commit-start node at the log's start.
int get_cs_sqnum(ubifs_info* c, int lnum, int offs, u64* cs_sqnum) {
    if (c->leb_size - offs < UBIFS_CS_NODE_SZ) goto out_err;
    {
        auto* cs = static_cast<ubifs_cs_node*>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
        if (!cs) return -ENOMEM;
        int err = ubifs_leb_read(c, lnum, cs, offs, UBIFS_CS_NODE_SZ, 0);
        if (err && err != -EBADMSG) {
            kfree(cs);
            return err;
        }
        err = ubifs_scan_a_node(c, cs, UBIFS_CS_NODE_SZ, lnum, offs, 0);
        if (err != SCANNED_A_NODE) {
            ubifs_err(c, "Not a valid node");
        } else if (cs->ch.node_type != UBIFS_CS_NODE) {
            ubifs_err(c, "Node a CS node, type is %d", cs->ch.node_type);
        } else if (cs->cmt_no != c->cmt_no) {
            ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu", static_cast<unsigned long long>(cs->cmt_no),
                      static_cast<unsigned long long>(c->cmt_no));
        } else {
            *cs_sqnum = cs->ch.sqnum;
            kfree(cs);
            return 0;
        }
        kfree(cs);
    }
out_err:
    ubifs_err(c, "failed to get CS sqnum");
    return -EINVAL;
}

}  // namespace

ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf) {
    // Damage can only be repaired at the end of the log: the next log LEB
    // must hold nothing newer than this commit.
    int next_lnum = lnum + 1;
    if (next_lnum > c->log_last) next_lnum = UBIFS_LOG_LNUM;
    if (next_lnum != c->ltail_lnum) {
        ubifs_scan_leb* sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
        if (IS_ERR(sleb)) return sleb;
        if (sleb->nodes_cnt) {
            ubifs_scan_node* snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
            u64 cs_sqnum = c->cs_sqnum;
            if (cs_sqnum == 0) {
                int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
                if (err) {
                    ubifs_scan_destroy(sleb);
                    return static_cast<ubifs_scan_leb*>(ERR_PTR(err));
                }
            }
            if (snod->sqnum > cs_sqnum) {
                ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
                ubifs_scan_destroy(sleb);
                return static_cast<ubifs_scan_leb*>(ERR_PTR(-EUCLEAN));
            }
        }
        ubifs_scan_destroy(sleb);
    }
    return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

namespace {

// What a commit wrote past a head before the cut is erased: the LEB is
// rewritten with what lies before the head.
int recover_head(ubifs_info* c, int lnum, int offs, void* sbuf) {
    int len = c->max_write_size;
    if (offs + len > c->leb_size) len = c->leb_size - offs;
    if (!len) return 0;
    int err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
    if (!err && is_empty(sbuf, len)) return 0;
    if (offs == 0) return ubifs_leb_unmap(c, lnum);
    err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
    if (err && err != -EBADMSG) return err;
    return ubifs_leb_change(c, lnum, sbuf, offs);
}

}  // namespace

int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf) {
    ubifs_assert(!c->ro_mount || c->remounting_rw);
    int err = recover_head(c, c->ihead_lnum, c->ihead_offs, sbuf);
    if (err) return err;
    return recover_head(c, c->nhead_lnum, c->nhead_offs, sbuf);
}

namespace {

// An empty LEB as the GC LEB. It is looked for before the commit runs,
// which would otherwise take the only empty LEB (the GC LEB of before the
// cut) for the index.
int grab_empty_leb(ubifs_info* c) {
    int lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0) {
        ubifs_err(c, "could not find an empty LEB");
        ubifs_dump_lprops(c);
        ubifs_dump_budg(c);
        return lnum;
    }
    int err = ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_INDEX, 0);
    if (err) return err;
    c->gc_lnum = lnum;
    return ubifs_run_commit(c);
}

}  // namespace

int ubifs_rcvry_gc_commit(ubifs_info* c) {
    ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
    c->gc_lnum = -1;
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size) return grab_empty_leb(c);

    // A LEB whose live nodes fit in the rest of the GC head's LEB is
    // collected into it and becomes the GC LEB.
    leb_props lp;
    int err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
    if (err == -ENOSPC) return grab_empty_leb(c);
    if (err) return err;
    ubifs_assert(!(lp.flags & LEB_INDEX));
    ubifs_assert(lp.free + lp.dirty >= wbuf->offs);

    // The commit runs first, so that a later mount sees the collection
    // and the deletion of orphans in the same order.
    err = ubifs_run_commit(c);
    if (err) return err;
    mutex_lock(&wbuf->io_mutex);
    err = ubifs_garbage_collect_leb(c, &lp);
    if (err >= 0) {
        int err2 = ubifs_wbuf_sync_nolock(wbuf);
        if (err2) err = err2;
    }
    mutex_unlock(&wbuf->io_mutex);
    if (err < 0) {
        ubifs_err(c, "GC failed, error %d", err);
        return err == -EAGAIN ? -EINVAL : err;
    }
    if (err != 2) {
        ubifs_assert(0);
        return -EINVAL;
    }
    return ubifs_leb_unmap(c, c->gc_lnum);
}

int ubifs_write_rcvrd_mst_node(ubifs_info* c) {
    if (!c->rcvrd_mst_node) return 0;
    ubifs_msg(c, "writing recovered master node");
    c->rcvrd_mst_node->flags |= UBIFS_MST_DIRTY;
    c->mst_node->flags |= UBIFS_MST_DIRTY;
    int err = write_rcvrd_mst_node(c, c->rcvrd_mst_node);
    if (err) return err;
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
    return 0;
}

namespace {

// Cuts one LEB back to what the read-only mount kept of it. The nodes
// kept are checked again: the flash may have changed since that mount
// only through this file system, which did not write while read-only.
int clean_an_unclean_leb(ubifs_info* c, const unclean_leb* ucleb, void* sbuf) {
    int lnum = ucleb->lnum, len = ucleb->endpt;
    if (len == 0) return ubifs_leb_unmap(c, lnum);
    u8* buf = static_cast<u8*>(sbuf);
    int err = ubifs_leb_read(c, lnum, buf, 0, len, 0);
    if (err && err != -EBADMSG) return err;
    u8* p = buf;
    int offs = 0, left = len;
    while (left >= 8) {
        cond_resched();
        int ret = ubifs_scan_a_node(c, p, left, lnum, offs, 1);
        if (ret == SCANNED_A_NODE) {
            int node_len = ubifs_align8(static_cast<int>(reinterpret_cast<const ubifs_node_header*>(p)->len));
            offs += node_len;
            p += node_len;
            left -= node_len;
            continue;
        }
        if (ret > 0) {
            offs += ret;
            p += ret;
            left -= ret;
            continue;
        }
        if (ret == SCANNED_EMPTY_SPACE) {
            ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
            return -EUCLEAN;
        }
        // Scanned again for its messages.
        ignore_result(ubifs_scan_a_node(c, p, left, lnum, offs, 0));
        ubifs_scanned_corruption(c, lnum, offs, p);
        return -EUCLEAN;
    }
    int new_len = ubifs_align(len, c->min_io_size);
    int pad_from = ubifs_align8(len);
    if (new_len > pad_from) ubifs_pad(c, buf + pad_from, new_len - pad_from);
    return ubifs_leb_change(c, lnum, buf, new_len);
}

}  // namespace

int ubifs_clean_lebs(ubifs_info* c, void* sbuf) {
    while (!list_empty(&c->unclean_leb_list)) {
        unclean_leb* ucleb = list_first_entry(&c->unclean_leb_list, unclean_leb, list);
        int err = clean_an_unclean_leb(c, ucleb, sbuf);
        if (err) return err;
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    return 0;
}

void ubifs_destroy_unclean_lebs(ubifs_info* c) {
    while (!list_empty(&c->unclean_leb_list)) {
        unclean_leb* ucleb = list_first_entry(&c->unclean_leb_list, unclean_leb, list);
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    kfree(c->rcvrd_mst_node);
    c->rcvrd_mst_node = nullptr;
}

// ---- inode sizes ----

// The journal can hold data that ends beyond the size the newest inode
// node records (the data head reached flash, the base head did not):
// replay notes both per inode, and the size is raised to the data's end.
struct size_entry {
    rbtree_node rb;
    u32 inum;
    long long i_size;  // from the newest inode node
    long long d_size;  // the end of the data seen
    bool exists;       // an inode node was seen
    inode* pinned;     // read-only: the in-memory inode holding the size
};

static size_entry* find_size(ubifs_info* c, u32 inum) {
    rbtree_node* n = c->size_tree.top_node;
    while (n) {
        auto* e = container_of(n, size_entry, rb);
        if (inum == e->inum) return e;
        n = inum < e->inum ? n->left : n->right;
    }
    return nullptr;
}

static int add_size(ubifs_info* c, u32 inum, long long i_size, long long d_size, bool exists) {
    rbtree_node** p = &c->size_tree.top_node;
    rbtree_node* parent = nullptr;
    while (*p) {
        parent = *p;
        p = inum < container_of(parent, size_entry, rb)->inum ? &parent->left : &parent->right;
    }
    auto* e = static_cast<size_entry*>(kzalloc(sizeof(size_entry), GFP_KERNEL));
    if (!e) return -ENOMEM;
    e->inum = inum;
    e->i_size = i_size;
    e->d_size = d_size;
    e->exists = exists;
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &c->size_tree);
    return 0;
}

static void remove_size(ubifs_info* c, size_entry* e) {
    rb_erase(&e->rb, &c->size_tree);
    if (e->pinned) iput(e->pinned);
    kfree(e);
}

int ubifs_recover_size_accum(ubifs_info* c, const ubifs_key* key, int deletion, long long new_size) {
    u32 inum = key_inum(key);
    size_entry* e = find_size(c, inum);
    switch (key_type(key)) {
    case UBIFS_INO_KEY:
        if (deletion) {
            if (e) remove_size(c, e);
        } else if (e) {
            e->i_size = new_size;
            e->exists = true;
        } else {
            return add_size(c, inum, new_size, 0, true);
        }
        break;
    case UBIFS_DATA_KEY:
        if (!e) return add_size(c, inum, 0, new_size, false);
        if (new_size > e->d_size) e->d_size = new_size;
        break;
    case UBIFS_TRUN_KEY:
        if (e) e->d_size = new_size;
        break;
    default: break;
    }
    return 0;
}

// Rewrites the inode node with the data's end as its size: the LEB is
// replaced atomically with everything it holds.
static int fix_size_in_place(ubifs_info* c, size_entry* e) {
    auto* ino = static_cast<ubifs_ino_node*>(c->sbuf);
    ubifs_key key;
    ino_key_init(&key, e->inum);
    int lnum, offs;
    int err = ubifs_tnc_locate(c, &key, ino, &lnum, &offs);
    if (err) goto out;
    if (static_cast<long long>(ino->size) >= e->d_size) return 0;
    err = ubifs_leb_read(c, lnum, c->sbuf, 0, c->leb_size, 1);
    if (err) goto out;
    {
        ino = reinterpret_cast<ubifs_ino_node*>(static_cast<u8*>(c->sbuf) + offs);
        ino->size = static_cast<u64>(e->d_size);
        ino->ch.crc = crc32_le(0xFFFFFFFF, reinterpret_cast<const u8*>(ino) + 8, ino->ch.len - 8);
        const u8* p = static_cast<const u8*>(c->sbuf);
        int len = c->leb_size;
        while (len > 0 && p[len - 1] == 0xFF) len--;
        len = ubifs_align(len, c->min_io_size);
        err = ubifs_leb_change(c, lnum, c->sbuf, len);
    }
out:
    if (err)
        ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", static_cast<unsigned long>(e->inum),
                   e->i_size, e->d_size, err);
    return err;
}

int ubifs_recover_size(ubifs_info* c) {
    rbtree_node* n = rb_first(&c->size_tree);
    while (n) {
        auto* e = container_of(n, size_entry, rb);
        n = rb_next(n);
        if (!e->exists) {
            ubifs_key key;
            ino_key_init(&key, e->inum);
            int err = ubifs_tnc_locate(c, &key, c->sbuf, nullptr, nullptr);
            if (err == -ENOENT) {
                // Data of an inode that was never written: it goes.
                err = ubifs_tnc_remove_ino(c, e->inum);
                if (err) return err;
                remove_size(c, e);
                continue;
            }
            if (err) return err;
            e->exists = true;
            e->i_size = static_cast<long long>(static_cast<ubifs_ino_node*>(c->sbuf)->size);
        }
        if (e->i_size >= e->d_size) {
            remove_size(c, e);
            continue;
        }
        if (c->ro_mount) {
            // Only in memory, until a writable mount fixes it on flash.
            ubifs_assert(!e->pinned);
            if (e->pinned) continue;
            inode* i = ubifs_iget(c->vfs_sb, e->inum);
            if (IS_ERR(i)) return PTR_ERR(i);
            if (i->i_size >= e->d_size) {
                iput(i);
                remove_size(c, e);
                continue;
            }
            ubifs_inode* ui = ubifs_inode_of(i);
            i->i_size = ui->ui_size = ui->synced_i_size = e->d_size;
            e->pinned = i;
        } else {
            int err = fix_size_in_place(c, e);
            if (err) return err;
            remove_size(c, e);
        }
    }
    return 0;
}

void ubifs_destroy_size_tree(ubifs_info* c) {
    while (!RB_EMPTY_ROOT(&c->size_tree)) remove_size(c, container_of(c->size_tree.top_node, size_entry, rb));
}
