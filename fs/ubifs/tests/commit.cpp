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
