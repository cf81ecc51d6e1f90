// UBIFS master node: two copies in LEBs 1 and 2, appended one after another
// at the same offsets; the last node of LEB 1 is the current one.
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ubifs.h"

// Loads the master node at mount, checks it and writes new versions of it. ubifs_read_master takes
// the node from the two LEBs, or has it recovered when they disagree, unpacks it into ubifs_info,
// adjusts the numbers for a grown volume and hands over to ubifs_validate_master. The validator
// mostly looks at the unpacked fields, not at the raw node, so it has to run after the unpacking.
// ubifs_write_master appends mst_node one slot after mst_offs, first in LEB 1 and then in LEB 2.
// Both copies must stay at equal offsets, because read_both_copies takes a difference for an
// interrupted write.
int ubifs_validate_master(const ubifs_info* c) {
    const ubifs_mst_node* m = c->mst_node;
    long long main_sz = static_cast<long long>(c->main_lebs) * c->leb_size;
    // Each check names what it found wrong.
    const char* const func = __func__;
    auto bad = [c, m, func](int err, const char* why) {
        ubifs_msg_err(c, func, "bad master node at offset %d error %d", c->mst_offs, err);
        ubifs_msg_err(c, func, "master node LEB %d: %s", UBIFS_MST_LNUM, why);
        ubifs_dump_node(c, m);
        return -EINVAL;
    };
    // leb_cnt is an exclusive bound, since the main area runs to the end of the volume, while
    // lpt_last still belongs to the LPT area.
    auto in_main = [c](long long lnum) { return lnum >= c->main_first && lnum < c->leb_cnt; };
    auto in_lpt = [c](long long lnum) { return lnum >= c->lpt_first && lnum <= c->lpt_last; };

    // Leaves 0x1000000 (16,777,216) numbers below the 64-bit limit, so the counter cannot wrap
    // soon after the mount.
    if (c->max_sqnum >= 0xFFFFFFFFFF000000ULL)
        return bad(1, "sequence number too high");
    if (c->cmt_no >= c->max_sqnum)
        return bad(2, "commit number not below the sequence number");
    // Keys hold inode numbers in 32 bits; the limit keeps the top 256 values free.
    if (c->highest_inum >= 0xFFFFFF00ULL)
        return bad(3, "highest inode number too high");
    // The mask tests alignment and needs a power-of-two min_io_size: with 2048, offset 4096 passes
    // and 4100 leaves 4. The master node stores no log head offset, so lhead_offs is not among the
    // fields ubifs_read_master sets.
    if (c->lhead_lnum < UBIFS_LOG_LNUM || c->lhead_lnum >= UBIFS_LOG_LNUM + c->log_lebs || c->lhead_offs < 0 ||
        c->lhead_offs >= c->leb_size || (c->lhead_offs & (c->min_io_size - 1)))
        return bad(4, "log head outside the log");
    if (!in_main(c->root_branch.lnum) || c->root_branch.offs >= c->leb_size || c->root_branch.offs < 0 || (c->root_branch.offs & 7))
        return bad(5, "index root outside the main area");
    if (c->root_branch.len < c->ranges_min[UBIFS_IDX_NODE] || c->root_branch.len > c->ranges_max[UBIFS_IDX_NODE])
        return bad(6, "index root length out of range");
    if (!in_main(c->gc_lnum))
        return bad(7, "GC LEB outside the main area");
    // Unlike the log head, this offset may equal leb_size: the head then stands at the end of a
    // full LEB. The LPT head below has the same allowance.
    if (!in_main(c->ihead_lnum) || c->ihead_offs % c->min_io_size || c->ihead_offs < 0 ||
        c->ihead_offs > c->leb_size || (c->ihead_offs & 7))
        return bad(8, "index head outside the main area");
    if ((c->old_idx_sz & 7) || c->old_idx_sz >= main_sz)
        return bad(9, "index size out of range");
    if (!in_lpt(c->lpt_lnum) || c->lpt_offs < 0 || c->lpt_offs + c->nnode_sz > c->leb_size)
        return bad(10, "LPT root outside the LPT area");
    if (!in_lpt(c->nhead_lnum) || c->nhead_offs < 0 || c->nhead_offs % c->min_io_size ||
        c->nhead_offs > c->leb_size)
        return bad(11, "LPT head outside the LPT area");
    if (!in_lpt(c->ltab_lnum) || c->ltab_offs < 0 || c->ltab_offs + c->ltab_sz > c->leb_size)
        return bad(12, "LPT table outside the LPT area");
    // Without the big LPT model there is no save table, so its position is not looked at.
    if (c->big_lpt &&
        (!in_lpt(c->lsave_lnum) || c->lsave_offs < 0 || c->lsave_offs + c->lsave_sz > c->leb_size))
        return bad(13, "LPT save table outside the LPT area");
    if (!in_main(c->lscan_lnum))
        return bad(14, "LPT scan LEB outside the main area");
    // With 9 main LEBs this allows at most 7 empty ones, and the next check at most 8 index ones.
    if (c->lst.empty_lebs < 0 || c->lst.empty_lebs > c->main_lebs - 2)
        return bad(15, "empty LEB count out of range");
    if (c->lst.idx_lebs < 0 || c->lst.idx_lebs > c->main_lebs - 1)
        return bad(16, "index LEB count out of range");
    if (c->lst.total_free < 0 || c->lst.total_free > main_sz || (c->lst.total_free & 7))
        return bad(17, "free space out of range");
    if (c->lst.total_dirty < 0 || (c->lst.total_dirty & 7))
        return bad(18, "dirty space out of range");
    if (c->lst.total_used < 0 || (c->lst.total_used & 7))
        return bad(19, "used space out of range");
    // Catches totals that pass one by one but do not fit together: in a main area of 1,179,648
    // bytes, 800,000 free, 300,000 dirty and 200,000 used make 1,300,000.
    if (c->lst.total_free + c->lst.total_dirty + c->lst.total_used > main_sz)
        return bad(20, "free, dirty and used space exceed the main area");
    if (c->lst.total_dead + c->lst.total_dark + c->lst.total_used + c->old_idx_sz > main_sz)
        return bad(21, "dead, dark, used and index space exceed the main area");
    // Dead and dark space are parts of free plus dirty space. That sum therefore bounds each of
    // them, and neither is added in check 20.
    if (c->lst.total_dead < 0 || c->lst.total_dead > c->lst.total_free + c->lst.total_dirty ||
        (c->lst.total_dead & 7))
        return bad(22, "dead space out of range");
    if (c->lst.total_dark < 0 || c->lst.total_dark > c->lst.total_free + c->lst.total_dirty ||
        (c->lst.total_dark & 7))
        return bad(23, "dark space out of range");
    return 0;
}

// The last node of one master LEB, which must be a master node: 0 with
// the scan result, or an error.
static int scan_master_leb(ubifs_info* c, int lnum, ubifs_scan_leb** out) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
    if (IS_ERR(sleb)) return PTR_ERR(sleb);
    // An empty LEB is no error here: the caller gets a result with nodes_cnt 0. On success the
    // caller owns the result and must destroy it.
    if (sleb->nodes_cnt) {
        auto* snod = list_entry(sleb->nodes.prev, ubifs_scan_node, list);
        if (snod->type != UBIFS_MST_NODE) {
            ubifs_err(c, "unexpected node type %d master LEB %d:%d", snod->type, lnum, snod->offs);
            ubifs_scan_destroy(sleb);
            return -EINVAL;
        }
    }
    *out = sleb;
    return 0;
}

// Needs nodes_cnt above 0; on an empty list prev is the list head itself, which is not part of any
// node.
static ubifs_scan_node* last_snod(ubifs_scan_leb* sleb) {
    return list_entry(sleb->nodes.prev, ubifs_scan_node, list);
}

// Reads both copies; 0 when they agree (the current one in mst_node), 1
// when they do not or one is damaged, or another error. They agree only
// with as many nodes in each LEB, the last at the same offset, and equal
// past the common header.
static int read_both_copies(ubifs_info* c) {
    ubifs_scan_leb *s1, *s2;
    int err = scan_master_leb(c, UBIFS_MST_LNUM, &s1);
    // -EUCLEAN means damage that recovery may repair, so it becomes 1; other errors go up
    // unchanged and end the mount.
    if (err) return err == -EUCLEAN ? 1 : err;
    int cnt = s1->nodes_cnt, offs = -1;
    if (cnt) {
        ubifs_scan_node* n1 = last_snod(s1);
        memcpy(c->mst_node, n1->node, n1->len);
        offs = n1->offs;
    }
    ubifs_scan_destroy(s1);

    // LEB 2 is scanned into the same buffer: the copy is already saved.
    err = scan_master_leb(c, UBIFS_MST_LNUM + 1, &s2);
    if (err) return err == -EUCLEAN ? 1 : err;
    int agree = 0;
    // With cnt 0 agree stays 0, so two empty LEBs also go to recovery.
    if (cnt && s2->nodes_cnt == cnt) {
        ubifs_scan_node* n2 = last_snod(s2);
        agree = n2->offs == offs &&
                !memcmp(reinterpret_cast<u8*>(c->mst_node) + UBIFS_CH_SZ,
                        static_cast<u8*>(n2->node) + UBIFS_CH_SZ, UBIFS_MST_NODE_SZ - UBIFS_CH_SZ);
    }
    ubifs_scan_destroy(s2);
    if (!agree) return 1;
    c->mst_offs = offs;
    return 0;
}

int ubifs_read_master(ubifs_info* c) {
    // Stays attached to c on the error returns below; nothing here frees it.
    c->mst_node = static_cast<ubifs_mst_node*>(kzalloc(c->mst_node_alsz, GFP_KERNEL));
    if (!c->mst_node) return -ENOMEM;

    int err = read_both_copies(c);
    // Two copies that disagree, or a damaged one: a write of the master
    // node was cut short.
    if (err == 1) err = ubifs_recover_master_node(c);
    if (err) return err;

    ubifs_mst_node* m = c->mst_node;
    // Cleared in memory only; flash keeps the flag until ubifs_write_master stores the node again.
    m->flags &= ~UBIFS_MST_RCVRY;
    c->max_sqnum = m->ch.sqnum;
    c->highest_inum = m->highest_inum;
    c->cmt_no = m->cmt_no;
    c->root_branch.lnum = m->root_lnum;
    c->root_branch.offs = m->root_offs;
    c->root_branch.len = m->root_len;
    c->lhead_lnum = m->log_lnum;
    c->gc_lnum = m->gc_lnum;
    c->ihead_lnum = m->ihead_lnum;
    c->ihead_offs = m->ihead_offs;
    c->old_idx_sz = static_cast<long long>(m->index_size);
    c->lpt_lnum = m->lpt_lnum;
    c->lpt_offs = m->lpt_offs;
    c->nhead_lnum = m->nhead_lnum;
    c->nhead_offs = m->nhead_offs;
    c->ltab_lnum = m->ltab_lnum;
    c->ltab_offs = m->ltab_offs;
    c->lsave_lnum = m->lsave_lnum;
    c->lsave_offs = m->lsave_offs;
    c->lscan_lnum = m->lscan_lnum;
    c->lst.empty_lebs = m->empty_lebs;
    c->lst.idx_lebs = m->idx_lebs;
    c->lst.total_free = static_cast<long long>(m->total_free);
    c->lst.total_dirty = static_cast<long long>(m->total_dirty);
    c->lst.total_used = static_cast<long long>(m->total_used);
    c->lst.total_dead = static_cast<long long>(m->total_dead);
    c->lst.total_dark = static_cast<long long>(m->total_dark);
    c->calc_idx_sz = c->old_idx_sz;
    // Makes kill_orphans skip the scan of the orphan area.
    if (m->flags & UBIFS_MST_NO_ORPHS) c->no_orphs = 1;

    if (static_cast<int>(m->leb_cnt) != c->leb_cnt) {
        // The superblock grew: the new LEBs are empty.
        int growth = c->leb_cnt - static_cast<int>(m->leb_cnt);
        // A smaller volume is refused, since LEBs the master node counts would no longer exist.
        if (c->leb_cnt < static_cast<int>(m->leb_cnt) || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_err(c, "bad leb_cnt on master node");
            ubifs_dump_node(c, m);
            return -EINVAL;
        }
        // Going from 100 to 120 LEBs adds 20 empty LEBs, 20 * leb_size free bytes and 20 * dark_wm
        // dark bytes. The sums are copied back into the node so that the next write stores totals
        // matching the new leb_cnt.
        c->lst.empty_lebs += growth;
        c->lst.total_free += static_cast<long long>(growth) * c->leb_size;
        c->lst.total_dark += static_cast<long long>(growth) * c->dark_wm;
        m->leb_cnt = c->leb_cnt;
        m->empty_lebs = c->lst.empty_lebs;
        m->total_free = c->lst.total_free;
        m->total_dark = c->lst.total_dark;
    }
    // Comes after the resize, so that the checks see the totals that will be used and written.
    err = ubifs_validate_master(c);
    if (!err) err = dbg_old_index_check_init(c, &c->root_branch);
    return err;
}

// LEB 2 is not touched until LEB 1 has the new node. Whenever the power fails, one of the two LEBs
// still holds a complete node: the old one in LEB 2 during the first half, the new one in LEB 1
// during the second.
int ubifs_write_master(ubifs_info* c) {
    ubifs_assert(!c->ro_media && !c->ro_mount);
    if (c->ro_error) return -EROFS;
    int offs = c->mst_offs + c->mst_node_alsz;
    int len = UBIFS_MST_NODE_SZ;
    int lnum = UBIFS_MST_LNUM;
    int err;
    // With 131072-byte LEBs and a step of 2048 there are 64 slots. After the one at 129024 the
    // next would start at 131072, so writing begins again at 0 in an unmapped LEB.
    if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
        err = ubifs_leb_unmap(c, lnum);
        if (err) return err;
        offs = 0;
    }
    c->mst_offs = offs;
    c->mst_node->highest_inum = c->highest_inum;
    err = ubifs_write_node(c, c->mst_node, len, lnum, offs);
    if (err) return err;
    lnum++;
    // LEB 2 is still full of older versions at this point and must be unmapped before offset 0 can
    // be written.
    if (offs == 0) {
        err = ubifs_leb_unmap(c, lnum);
        if (err) return err;
    }
    return ubifs_write_node(c, c->mst_node, len, lnum, offs);
}
