// The commit state machine on a mounted volume: what each request does in
// each state, a commit with nothing dirty (no commit number, the index
// head and size as they were), and a broken commit's refusals.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

namespace {

void set_state(ubifs_info* c, int state) {
    spin_lock(&c->cs_lock);
    c->cmt_state = state;
    spin_unlock(&c->cs_lock);
}

int state_of(ubifs_info* c) {
    spin_lock(&c->cs_lock);
    int state = c->cmt_state;
    spin_unlock(&c->cs_lock);
    return state;
}

}  // namespace

KTEST_SUITE(commit_states) {
    ubifs_mount_fixture m("lzo", "cst", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    KT_EXPECT_EQ(t, state_of(c), static_cast<int>(COMMIT_RESTING));

    // Nothing dirty: no commit number is used and the state rests.
    KT_ASSERT(t, ubifs_run_commit(c) == 0);
    u64 cmt_no = c->cmt_no;
    const int ihead_lnum = c->ihead_lnum, ihead_offs = c->ihead_offs;
    const long long idx_sz = c->old_idx_sz;
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, c->cmt_no, cmt_no);
    KT_EXPECT(t, c->ihead_lnum == ihead_lnum && c->ihead_offs == ihead_offs && c->old_idx_sz == idx_sz);
    KT_EXPECT_EQ(t, state_of(c), static_cast<int>(COMMIT_RESTING));

    struct {
        void (*request)(ubifs_info*);
        int from, to;
    } const moves[] = {
        {ubifs_commit_required, COMMIT_RESTING, COMMIT_REQUIRED},
        {ubifs_commit_required, COMMIT_BACKGROUND, COMMIT_REQUIRED},
        {ubifs_commit_required, COMMIT_REQUIRED, COMMIT_REQUIRED},
        {ubifs_commit_required, COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_REQUIRED},
        {ubifs_commit_required, COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED},
        {ubifs_commit_required, COMMIT_BROKEN, COMMIT_BROKEN},
        {ubifs_request_bg_commit, COMMIT_REQUIRED, COMMIT_REQUIRED},
        {ubifs_request_bg_commit, COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_BACKGROUND},
        {ubifs_request_bg_commit, COMMIT_BROKEN, COMMIT_BROKEN},
    };
    for (const auto& mv : moves) {
        set_state(c, mv.from);
        mv.request(c);
        if (!KT_EXPECT_EQ(t, state_of(c), mv.to)) printk("  from %d\n", mv.from);
    }
    set_state(c, COMMIT_RESTING);
    KT_EXPECT_EQ(t, ubifs_gc_should_commit(c), 0);
    set_state(c, COMMIT_BACKGROUND);
    KT_EXPECT_EQ(t, ubifs_gc_should_commit(c), 1);
    KT_EXPECT_EQ(t, state_of(c), static_cast<int>(COMMIT_REQUIRED));
    set_state(c, COMMIT_RESTING);

    struct {
        int state;
        const char* text;
    } const names[] = {{0, "commit resting"},
                       {1, "background commit requested"},
                       {2, "commit required"},
                       {3, "BACKGROUND commit running"},
                       {4, "commit running and required"},
                       {5, "broken commit"},
                       {6, "unknown commit state"},
                       {-1, "unknown commit state"}};
    for (const auto& n : names) KT_EXPECT(t, !strcmp(dbg_cstate(n.state), n.text));

    // Broken: every later commit is refused at once, and the switch to
    // read-only is reported once.
    static constexpr char mark[] = "ubifs test: breaking the commit\n";
    printk("%s", mark);
    set_state(c, COMMIT_BROKEN);
    ubifs_ro_mode(c, -EIO);
    ubifs_ro_mode(c, -EIO);
    KT_EXPECT_EQ(t, ubifs_run_commit(c), -EROFS);
    KT_EXPECT_EQ(t, ubifs_run_commit(c), -EROFS);
    KT_EXPECT_EQ(t, log_count("switched to read-only mode", mark), 1);
    m.umount();
}

// A clean read-write unmount leaves a master node without the dirty flag,
// with the no-orphans flag and the GC LEB; one after an error leaves the
// dirty flag, so the next mount recovers.
KTEST_SUITE(unmount_master_state) {
    ubifs_mount_fixture m("lzo", "ums", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    int gc_lnum = m.info()->gc_lnum;
    KT_EXPECT(t, gc_lnum >= m.info()->main_first);
    m.umount();
    KT_ASSERT(t, m.mount() == 0);
    u32 flags = m.info()->mst_node->flags;
    KT_EXPECT(t, !(flags & UBIFS_MST_DIRTY) && (flags & UBIFS_MST_NO_ORPHS));
    KT_EXPECT_EQ(t, static_cast<int>(m.info()->mst_node->gc_lnum), gc_lnum);
    KT_EXPECT(t, !m.info()->need_recovery);
    m.umount();

    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_ro_mode(m.info(), -EIO);
    m.umount();
    KT_ASSERT(t, m.mount() == 0);
    KT_EXPECT(t, m.info()->mst_node->flags & UBIFS_MST_DIRTY);
    KT_EXPECT(t, m.info()->need_recovery);
    m.umount();
}

// Orphans in memory: the maximum is half the area's capacity, an inode made
// an orphan twice is one orphan, and past the maximum adding fails with
// ENFILE.
KTEST_SUITE(orphan_records) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "orr", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    KT_EXPECT_EQ(t, c->max_orphans, c->orph_lebs * ((c->leb_size - UBIFS_ORPH_NODE_SZ) / 8) / 2);
    const int before = c->tot_orphans;
    static constexpr char mark[] = "ubifs test: orphans twice\n";
    printk("%s", mark);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 900001), 0);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 900001), 0);
    KT_EXPECT_EQ(t, c->tot_orphans, before + 1);
    KT_EXPECT_EQ(t, log_count("orphaned twice", mark), 1);
    const int max = c->max_orphans;
    c->max_orphans = c->tot_orphans;
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 900002), -ENFILE);
    c->max_orphans = max;
    KT_EXPECT_EQ(t, c->tot_orphans, before + 1);
    ubifs_delete_orphan(c, 900001);
    KT_EXPECT_EQ(t, c->tot_orphans, before);
    KT_EXPECT_EQ(t, c->new_orphans, 0);
    m.umount();
}

namespace {

// The orphan nodes in the head LEB of the area: each node's inode count,
// and whether the last one carries the last-node flag of commit cmt_no;
// the node count, or a negative error.
int orphan_nodes(ubifs_info* c, int lnum, u64 cmt_no, int* counts, int max, bool* last_flagged) {
    ubifs_scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb)) return static_cast<int>(PTR_ERR(sleb));
    int n = 0;
    ubifs_scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        auto* orph = static_cast<const ubifs_orph_node*>(snod->node);
        if (snod->type != UBIFS_ORPH_NODE || (orph->cmt_no & ~(1ULL << 63)) != cmt_no) {
            n = -EINVAL;
            break;
        }
        if (n < max) counts[n] = (snod->len - UBIFS_ORPH_NODE_SZ) / 8;
        *last_flagged = orph->cmt_no >> 63;
        n++;
    }
    ubifs_scan_destroy(sleb);
    return n;
}

// The orphan hooks of one commit, as the commit runs them.
int orphan_commit(ubifs_info* c) {
    down_write(&c->commit_sem);
    int err = ubifs_orphan_start_commit(c);
    up_write(&c->commit_sem);
    return err ? err : ubifs_orphan_end_commit(c);
}

}  // namespace

// The orphan area as commits write it: the new orphans appended at the
// head, the last node flagged; an orphan deleted while the commit holds it
// goes when that commit ends; when the rest of the area is too small every
// orphan is rewritten from the area's start by one atomic change, and with
// more orphans than the maximum the commit fails.
KTEST_SUITE(orphan_area_writes) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "ora", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c && c->ohead_lnum == c->orph_first && c->ohead_offs == 0);
    const int before = c->tot_orphans;
    for (u32 i = 0; i < 3; i++) KT_ASSERT(t, ubifs_add_orphan(c, 910000 + i) == 0);

    down_write(&c->commit_sem);
    KT_EXPECT_EQ(t, ubifs_orphan_start_commit(c), 0);
    up_write(&c->commit_sem);
    KT_EXPECT(t, !c->no_orphs && c->cmt_orphans == 3 && c->new_orphans == 0);
    static constexpr char mark[] = "ubifs test: orphan deleted in a commit\n";
    printk("%s", mark);
    ubifs_delete_orphan(c, 910001);
    ubifs_delete_orphan(c, 910001);
    KT_EXPECT_EQ(t, c->tot_orphans, before + 3);  // the commit still holds it
    KT_EXPECT_EQ(t, ubifs_orphan_end_commit(c), 0);
    KT_EXPECT_EQ(t, c->tot_orphans, before + 2);
    KT_EXPECT_EQ(t, log_count("missing orphan", mark), 0);
    int counts[4] = {};
    bool flagged = false;
    KT_EXPECT_EQ(t, orphan_nodes(c, c->orph_first, c->cmt_no, counts, 4, &flagged), 1);
    KT_EXPECT(t, counts[0] == 3 && flagged);
    KT_EXPECT_EQ(t, c->ohead_offs, c->min_io_size);

    // One number's room left at the head: two new ones do not fit, and all
    // four go again into the area's first LEB, changed at once.
    KT_ASSERT(t, ubifs_add_orphan(c, 910010) == 0 && ubifs_add_orphan(c, 910011) == 0);
    c->ohead_offs = c->leb_size - UBIFS_ORPH_NODE_SZ - 8;
    KT_EXPECT_EQ(t, orphan_commit(c), 0);
    KT_EXPECT_EQ(t, orphan_nodes(c, c->orph_first, c->cmt_no, counts, 4, &flagged), 1);
    KT_EXPECT(t, counts[0] == 4 && flagged);
    KT_EXPECT(t, c->ohead_lnum == c->orph_first && c->ohead_offs == c->min_io_size);

    // More orphans than the area is meant to hold: "out of space".
    KT_ASSERT(t, ubifs_add_orphan(c, 910020) == 0 && ubifs_add_orphan(c, 910021) == 0);
    c->ohead_offs = c->leb_size - UBIFS_ORPH_NODE_SZ - 8;
    const int max = c->max_orphans;
    c->max_orphans = 2;
    static constexpr char full[] = "ubifs test: orphan area full\n";
    printk("%s", full);
    KT_EXPECT_EQ(t, orphan_commit(c), -EINVAL);
    KT_EXPECT_EQ(t, log_count("out of space in orphan area", full), 1);
    c->max_orphans = max;

    // The failed commit still holds its two new orphans: they go at the
    // end of the next.
    static constexpr u32 left[] = {910000, 910002, 910010, 910011, 910020, 910021};
    for (u32 inum : left) ubifs_delete_orphan(c, inum);
    KT_EXPECT_EQ(t, c->tot_orphans, before + 2);
    KT_EXPECT_EQ(t, orphan_commit(c), 0);
    KT_EXPECT_EQ(t, c->tot_orphans, before);
    KT_EXPECT_EQ(t, ubifs_clear_orphans(c), 0);
    m.umount();
}

// A mount after an unclean stop reads the orphan nodes of the area in
// commit order: a node whose commit number is below that of a commit's
// last node before it in the same LEB cannot be out of date, and the
// mount fails on it with its text.
KTEST_SUITE(orphan_area_out_of_order) {
    kernel_ds_scope ds;
    ubifs_mount_fixture m("lzo", "oro", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    char p[160];
    KT_EXPECT_EQ(t, write_file(m.at("/dirt", p, sizeof(p)), 5, 3000), 3000);
    KT_ASSERT(t, ubifs_add_orphan(c, 920000) == 0);
    KT_ASSERT(t, ubifs_run_commit(c) == 0);  // the master node now says there are orphans
    KT_EXPECT(t, c->ohead_lnum == c->orph_first && c->ohead_offs == c->min_io_size);
    const u64 cmt_no = c->cmt_no;
    c->cmt_no = cmt_no - 1;
    KT_ASSERT(t, ubifs_add_orphan(c, 920001) == 0);
    KT_EXPECT_EQ(t, orphan_commit(c), 0);
    c->cmt_no = cmt_no;

    ubifs_mount_fixture cut("lzo", "orocut", false, 0, 0, -1);
    KT_EXPECT(t, copy_volume(m, cut));
    static constexpr char mark[] = "ubifs test: orphan nodes out of order\n";
    printk("%s", mark);
    KT_EXPECT_EQ(t, cut.mount(), -EINVAL);
    KT_EXPECT_EQ(t, log_count("out of order commit number", mark), 1);

    ubifs_delete_orphan(c, 920000);
    ubifs_delete_orphan(c, 920001);
    KT_EXPECT_EQ(t, ubifs_clear_orphans(c), 0);
    m.umount();
}
