// The log on a real UBI volume: a new bud's reference node lands at the
// log head (its LEB mapped first), a full journal asks for a commit and
// refuses the bud, the head moves on and wraps around the log's LEBs, and
// a commit start writes the commit start node with a reference for each
// head still writing, keeping the buds heads still use; a log full up to
// its tail is consolidated.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ubifs_mount_fixture.h"

namespace {

// The nodes of a log LEB: their types in order, and the reference nodes.
int scan_log(ubifs_info* c, int lnum, void* sbuf, int* types, ubifs_ref_node* refs, int max) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, sbuf, 0);
    if (IS_ERR(sleb)) return PTR_ERR(sleb);
    int n = 0;
    for (ubifs_scan_node* snod : list_entries<&ubifs_scan_node::list>(&sleb->nodes)) {
        if (n == max) break;
        types[n] = snod->type;
        if (snod->type == UBIFS_REF_NODE) memcpy(&refs[n], snod->node, sizeof(ubifs_ref_node));
        n++;
    }
    ubifs_scan_destroy(sleb);
    return n;
}

}  // namespace

KTEST_SUITE(log_buds) {
    ubifs_mount_fixture m("lzo", "ulog", false, 12);
    KT_ASSERT(t, m.volume());
    ubi_volume_handle* h = ubi_open_volume(m.ubi_num(), m.vol_id(), UBI_MODE_READWRITE);
    KT_ASSERT(t, !IS_ERR(h));
    ubifs_info* c = ubifs_bare_info(h);
    KT_ASSERT(t, c);
    void* sbuf = vmalloc(c->leb_size);
    KT_ASSERT(t, sbuf);
    // Two log LEBs, 3 and 4; three heads; a journal of at most 10 LEBs.
    c->log_lebs = 2;
    c->log_last = UBIFS_LOG_LNUM + 1;
    c->log_bytes = 2LL * c->leb_size;
    c->lhead_lnum = c->ltail_lnum = UBIFS_LOG_LNUM;
    c->ref_node_alsz = c->min_io_size;  // nodes go out in whole units
    c->max_bud_bytes = 10LL * c->leb_size;
    c->bg_bud_bytes = c->max_bud_bytes;
    c->jhead_cnt = 3;
    ubifs_jhead heads[3] = {};
    c->jheads = heads;
    for (auto& jh : heads) {
        INIT_LIST_HEAD(&jh.buds_list);
        KT_ASSERT(t, ubifs_wbuf_init(c, &jh.wbuf) == 0);
        jh.wbuf.no_timer = 1;
    }
    int types[8];
    ubifs_ref_node refs[8];

    // A bud at offset 0: mapped, referenced at the log head, counted whole.
    KT_EXPECT_EQ(t, ubi_is_mapped(h, 5), 0);
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 2, 5, 0), 0);
    KT_EXPECT_EQ(t, ubi_is_mapped(h, 5), 1);
    KT_EXPECT(t, c->lhead_lnum == 3 && c->lhead_offs == c->ref_node_alsz);
    KT_EXPECT_EQ(t, c->bud_bytes, static_cast<long long>(c->leb_size));
    KT_EXPECT(t, ubifs_search_bud(c, 5) && ubifs_get_wbuf(c, 5) == &heads[2].wbuf);
    KT_EXPECT_EQ(t, scan_log(c, 3, sbuf, types, refs, 8), 1);
    KT_EXPECT(t, types[0] == UBIFS_REF_NODE && refs[0].lnum == 5 && refs[0].offs == 0 && refs[0].jhead == 2);

    // 9.5 LEBs of journal: a whole new LEB would pass 10 and asks for a
    // commit; half a LEB fits.
    long long real = c->bud_bytes;
    c->bud_bytes = 9LL * c->leb_size + c->leb_size / 2;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 1, 6, 0), -EAGAIN);
    KT_EXPECT_EQ(t, c->cmt_state, static_cast<int>(COMMIT_REQUIRED));
    KT_EXPECT_EQ(t, ubi_is_mapped(h, 6), 0);
    c->cmt_state = COMMIT_RESTING;
    int half = (c->leb_size / 2 + c->min_io_size - 1) / c->min_io_size * c->min_io_size;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 1, 6, half), 0);
    c->bud_bytes = real + c->leb_size - half;

    // A full log LEB: the head moves to LEB 4,
    // and past the last log LEB it wraps to LEB 3.
    c->lhead_offs = c->leb_size;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 1, 7, 0), 0);
    KT_EXPECT(t, c->lhead_lnum == 4 && c->lhead_offs == c->ref_node_alsz);
    c->ltail_lnum = 4;
    c->lhead_offs = c->leb_size;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, 2, 8, 0), 0);
    KT_EXPECT(t, c->lhead_lnum == 3 && c->lhead_offs == c->ref_node_alsz);
    // LEB 3 was unmapped before the head came back: only the new node.
    KT_EXPECT_EQ(t, scan_log(c, 3, sbuf, types, refs, 8), 1);
    KT_EXPECT(t, refs[0].lnum == 8);

    // Commit start. Head 2 writes in LEB 8 at 2048, head 1 sits at the end
    // of LEB 7, head 0 was never positioned.
    mutex_lock(&heads[2].wbuf.io_mutex);
    ubifs_wbuf_seek_nolock(&heads[2].wbuf, 8, 2048);
    mutex_unlock(&heads[2].wbuf.io_mutex);
    mutex_lock(&heads[1].wbuf.io_mutex);
    ubifs_wbuf_seek_nolock(&heads[1].wbuf, 7, c->leb_size);
    mutex_unlock(&heads[1].wbuf.io_mutex);
    c->ltail_lnum = 3;  // the commit start goes to LEB 4
    c->cmt_no = 41;
    int ltail = -1;
    KT_EXPECT_EQ(t, ubifs_log_start_commit(c, &ltail), 0);
    KT_EXPECT(t, ltail == 4 && c->lhead_lnum == 4 && c->lhead_offs == c->min_io_size);
    int n = scan_log(c, 4, sbuf, types, refs, 8);
    // The start node, one reference (head 1 at its LEB's end has none).
    KT_EXPECT_EQ(t, n, 2);
    KT_EXPECT(t, types[0] == UBIFS_CS_NODE && types[1] == UBIFS_REF_NODE);
    KT_EXPECT(t, refs[1].lnum == 8 && refs[1].offs == 2048 && refs[1].jhead == 2);
    // Buds 7 and 8 stay, starting where their heads are; 5 and 6 are old.
    KT_EXPECT(t, ubifs_search_bud(c, 8) && ubifs_search_bud(c, 8)->start == 2048);
    KT_EXPECT(t, ubifs_search_bud(c, 7) && ubifs_search_bud(c, 7)->start == c->leb_size);
    KT_EXPECT(t, !ubifs_search_bud(c, 5) && !ubifs_search_bud(c, 6));
    int old = 0;
    for (ubifs_bud* b : list_entries<&ubifs_bud::list>(&c->old_buds)) old += b->lnum == 5 || b->lnum == 6;
    KT_EXPECT_EQ(t, old, 2);
    KT_EXPECT_EQ(t, c->cmt_bud_bytes, 2LL * c->leb_size + (c->leb_size - half) + 2048);
    KT_EXPECT_EQ(t, c->min_log_bytes, 0);

    // Commits that never ended filled the log up to its tail with
    // references to buds already referred to: consolidation keeps the
    // commit start and one reference per bud, from the tail on.
    c->ltail_lnum = 4;
    c->sbuf = sbuf;
    auto* unit = static_cast<u8*>(kzalloc(c->min_io_size, GFP_KERNEL));
    KT_ASSERT(t, unit);
    int written = 0;
    auto put_ref = [&](int bud) {
        if (c->lhead_offs + c->ref_node_alsz > c->leb_size) {
            c->lhead_lnum = c->lhead_lnum == c->log_last ? UBIFS_LOG_LNUM : c->lhead_lnum + 1;
            c->lhead_offs = 0;
            KT_EXPECT_EQ(t, ubifs_leb_unmap(c, c->lhead_lnum), 0);
        }
        auto* ref = reinterpret_cast<ubifs_ref_node*>(unit);
        memset(unit, 0, c->min_io_size);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = bud;
        ref->jhead = 1;
        KT_EXPECT_EQ(t, ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->lhead_lnum, c->lhead_offs), 0);
        c->lhead_offs += c->ref_node_alsz;
        written++;
    };
    // The rest of LEB 4 (8 once more, then 9 again and again), and LEB 3 up to its
    // last unit: the next log LEB after the head is the tail.
    put_ref(8);
    while (c->lhead_lnum == 4) put_ref(9);
    put_ref(10);
    while (c->lhead_offs + c->ref_node_alsz < c->leb_size) put_ref(written % 2 ? 9 : 10);
    KT_EXPECT(t, c->lhead_lnum == 3 && ubifs_log_full(c));
    KT_EXPECT_EQ(t, ubifs_consolidate_log(c), 0);
    KT_EXPECT(t, c->lhead_lnum == 4 && c->lhead_offs == c->min_io_size && !ubifs_log_full(c));
    KT_EXPECT_EQ(t, ubi_is_mapped(h, 3), 0);
    n = scan_log(c, 4, sbuf, types, refs, 8);
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT(t, types[0] == UBIFS_CS_NODE && refs[1].lnum == 8 && refs[1].offs == 2048 && refs[2].lnum == 9 &&
                     refs[3].lnum == 10);
    kfree(unit);

    ubifs_destroy_buds(c);
    for (auto& jh : heads) {
        kfree(jh.wbuf.buf);
        kfree(jh.wbuf.inodes);
    }
    kfree(c);
    vfree(sbuf);
    ubi_close_volume(h);
}
