// LEB properties: the category rules, the dark-space rule, and what a change
// of one record does to the record, its category and the space statistics,
// on a mounted image's own records; and a full heap taking a record only
// when it beats the one it would push out.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "tests/kernel/log-count.h"
#include "ubifs_mount_fixture.h"

namespace {

// A main-area LEB that no journal head or the garbage collector holds.
int spare_leb(ubifs_info* c) {
    for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
        leb_props lp;
        if (ubifs_read_one_lp(c, lnum, &lp)) continue;
        if (!(lp.flags & (LEB_TAKEN | LEB_INDEX)) && lnum != c->gc_lnum) return lnum;
    }
    return -1;
}

}  // namespace

KTEST_SUITE(lprops_categories_and_statistics) {
    ubifs_mount_fixture m("lzo", "lpc");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    const int L = c->leb_size, dead = c->dead_wm, idx_min = c->min_idx_node_sz;

    struct {
        int free, dirty, flags, cat;
    } const cats[] = {
        {L, 0, LEB_TAKEN, CAT_UNCATEGORIZED},
        {L, 0, 0, CAT_EMPTY},
        {L - 4096, 4096, 0, CAT_FREEABLE},
        {L - 4096, 4096, LEB_INDEX, CAT_FREEABLE_INDEX},
        {0, idx_min, LEB_INDEX, CAT_DIRTY_INDEX},
        {0, idx_min - 8, LEB_INDEX, CAT_UNCATEGORIZED},
        {dead, dead + 8, 0, CAT_DIRTY},
        {dead, dead, 0, CAT_FREE},  // dirty must exceed free
        {8, 0, 0, CAT_FREE},
        {0, dead - 8, 0, CAT_UNCATEGORIZED},
        {0, 0, 0, CAT_UNCATEGORIZED},
    };
    for (const auto& k : cats) {
        leb_props lp = {};
        lp.free = k.free;
        lp.dirty = k.dirty;
        lp.flags = k.flags;
        KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), k.cat);
    }

    // 4256 rounded up to the 2048-byte unit.
    KT_EXPECT_EQ(t, c->dark_wm, 6144);
    struct {
        int space, dark;
    } const darks[] = {{4000, 4000}, {6144, 6088}, {6152, 6096}, {6200, 6144}, {L, 6144}};
    for (const auto& d : darks) KT_EXPECT_EQ(t, ubifs_calc_dark(c, d.space), d.dark);

    int lnum = spare_leb(c);
    KT_ASSERT(t, lnum >= 0);
    leb_props was;
    KT_ASSERT(t, ubifs_read_one_lp(c, lnum, &was) == 0);
    ubifs_lp_stats before, after;
    ubifs_get_lp_stats(c, &before);

    // Sizes round up to 8; the totals move by the rounded differences.
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, 4093, 4093, 0, 0, 0) == 0);
    leb_props lp;
    KT_ASSERT(t, ubifs_read_one_lp(c, lnum, &lp) == 0);
    KT_EXPECT_EQ(t, lp.free, 4096);
    KT_EXPECT_EQ(t, lp.dirty, 4096);
    KT_EXPECT_EQ(t, static_cast<int>(lp.flags & LPROPS_CAT_MASK), CAT_FREE);
    ubifs_get_lp_stats(c, &after);
    KT_EXPECT_EQ(t, after.total_free - before.total_free, 4096LL - was.free);
    KT_EXPECT_EQ(t, after.total_dirty - before.total_dirty, 4096LL - was.dirty);
    KT_EXPECT_EQ(t, after.total_used, before.total_used + (was.free + was.dirty) - 8192);

    // Emptied while taken: counted empty and taken-empty, in no list but
    // the uncategorised one; released, it joins the empty list.
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, L, 0, LEB_TAKEN, 0, 0) == 0);
    ubifs_get_lp_stats(c, &after);
    int empty_before = before.empty_lebs - (was.free == L);
    KT_EXPECT_EQ(t, after.empty_lebs, empty_before + 1);
    KT_EXPECT_EQ(t, after.taken_empty_lebs, before.taken_empty_lebs + 1);
    KT_ASSERT(t, ubifs_read_one_lp(c, lnum, &lp) == 0);
    KT_EXPECT_EQ(t, static_cast<int>(lp.flags & LPROPS_CAT_MASK), CAT_UNCATEGORIZED);
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0) == 0);
    ubifs_get_lp_stats(c, &after);
    KT_EXPECT_EQ(t, after.taken_empty_lebs, before.taken_empty_lebs);
    KT_ASSERT(t, ubifs_read_one_lp(c, lnum, &lp) == 0);
    KT_EXPECT_EQ(t, static_cast<int>(lp.flags & LPROPS_CAT_MASK), CAT_EMPTY);

    // Nothing given: only the idx_gc count moves, and the totals stay.
    int idx_gc = c->idx_gc_cnt;
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, 0, 3) == 0);
    KT_EXPECT_EQ(t, c->idx_gc_cnt, idx_gc + 3);
    ubifs_lp_stats same;
    ubifs_get_lp_stats(c, &same);
    KT_EXPECT(t, same.total_free == after.total_free && same.total_dirty == after.total_dirty &&
                     same.total_dark == after.total_dark && same.empty_lebs == after.empty_lebs);
    c->idx_gc_cnt = idx_gc;

    // A record left uncategorised goes to its category when asked again.
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, 8192, 0, 0, 0, 0) == 0);
    mutex_lock(&c->lp_mutex);
    leb_props* rec = ubifs_lpt_lookup(c, lnum);
    KT_ASSERT(t, !IS_ERR(rec));
    ubifs_remove_from_cat(c, rec, rec->flags & LPROPS_CAT_MASK);
    ubifs_add_to_cat(c, rec, CAT_UNCATEGORIZED);
    ubifs_ensure_cat(c, rec);
    KT_EXPECT_EQ(t, static_cast<int>(rec->flags & LPROPS_CAT_MASK), CAT_FREE);
    KT_EXPECT_EQ(t, dbg_check_lprops_cat(c, rec), 0);
    ubifs_release_lprops(c);

    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, was.free, was.dirty, 0, LEB_TAKEN, 0) == 0);
    ubifs_get_lp_stats(c, &after);
    KT_EXPECT(t, after.total_free == before.total_free && after.total_dirty == before.total_dirty &&
                     after.total_used == before.total_used && after.total_dead == before.total_dead &&
                     after.total_dark == before.total_dark && after.empty_lebs == before.empty_lebs);
}

namespace {

leb_props full_heap_records[LPT_HEAP_SZ];
leb_props* full_heap_slots[LPT_HEAP_SZ];

}  // namespace

// A full free heap: a record with as much free space as the one it would
// push out is turned away to the uncategorised list; one with more takes
// that slot, rises to the top, and the pushed-out record is uncategorised.
KTEST_SUITE(lprops_full_heap_victim) {
    ubifs_mount_fixture m("lzo", "lph");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    mutex_lock(&c->lp_mutex);
    category_heap* heap = &c->category_heaps[CAT_FREE - 1];
    category_heap saved = *heap;
    int saved_count = c->in_a_category_cnt;
    int saved_main = c->main_lebs;
    c->main_lebs = 2 * LPT_HEAP_SZ;  // room for the made-up records in the count
    heap->arr = full_heap_slots;
    heap->cnt = heap->max_cnt = LPT_HEAP_SZ;
    for (int i = 0; i < LPT_HEAP_SZ; i++) {
        full_heap_records[i] = {};
        full_heap_records[i].free = 4096;
        full_heap_records[i].flags = CAT_FREE;
        full_heap_records[i].lnum = 1000 + i;
        full_heap_records[i].hpos = i;
        full_heap_slots[i] = &full_heap_records[i];
    }
    leb_props same = {}, more = {};
    same.free = 4096;
    more.free = 8192;
    ubifs_add_to_cat(c, &same, CAT_FREE);
    KT_EXPECT_EQ(t, static_cast<int>(same.flags & LPROPS_CAT_MASK), CAT_UNCATEGORIZED);
    KT_EXPECT_EQ(t, heap->cnt, LPT_HEAP_SZ);
    bool in_heap = false;
    for (int i = 0; i < LPT_HEAP_SZ; i++) in_heap |= full_heap_slots[i] == &same;
    KT_EXPECT(t, !in_heap);

    ubifs_add_to_cat(c, &more, CAT_FREE);
    KT_EXPECT_EQ(t, static_cast<int>(more.flags & LPROPS_CAT_MASK), CAT_FREE);
    KT_EXPECT(t, full_heap_slots[0] == &more && more.hpos == 0);
    int pushed_out = 0;
    for (const auto& r : full_heap_records) {
        if ((r.flags & LPROPS_CAT_MASK) != CAT_UNCATEGORIZED) continue;
        pushed_out++;
        for (int i = 0; i < LPT_HEAP_SZ; i++) KT_EXPECT(t, full_heap_slots[i] != &r);
    }
    KT_EXPECT_EQ(t, pushed_out, 1);
    KT_EXPECT_EQ(t, c->in_a_category_cnt, saved_count + 2);

    // Off the shared list again before the real heap comes back.
    list_del(&same.list);
    for (auto& r : full_heap_records)
        if ((r.flags & LPROPS_CAT_MASK) == CAT_UNCATEGORIZED) list_del(&r.list);
    *heap = saved;
    c->in_a_category_cnt = saved_count;
    c->main_lebs = saved_main;
    ubifs_release_lprops(c);
}

namespace {

struct planted_node_fault {
    const char* text;  // what the check reports
    void (*plant)(ubifs_info* c, leb_props* lp, ubifs_pnode* pnode);
};

ubifs_pnode* pnode_of(ubifs_info* c, leb_props* lp) {
    int slot = (lp->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    return reinterpret_cast<ubifs_pnode*>(reinterpret_cast<char*>(lp - slot) - __builtin_offsetof(ubifs_pnode, lprops));
}

const planted_node_fault node_faults[] = {
    {"nnode num ", [](ubifs_info* c, leb_props*, ubifs_pnode*) { c->nroot->num += 4; }},
    {"pnode num ", [](ubifs_info*, leb_props*, ubifs_pnode* pn) { pn->num += 1; }},
    {"bad LEB number ", [](ubifs_info*, leb_props* lp, ubifs_pnode*) { lp->lnum += 1; }},
    {" taken but not uncat ", [](ubifs_info*, leb_props* lp, ubifs_pnode*) { lp->flags |= LEB_TAKEN; }},
    {" not index but cat ",
     [](ubifs_info*, leb_props* lp, ubifs_pnode*) { lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | CAT_FREEABLE_INDEX; }},
    {" index but cat ", [](ubifs_info*, leb_props* lp, ubifs_pnode*) { lp->flags |= LEB_INDEX; }},
    {" not found in cat heap/list", [](ubifs_info*, leb_props* lp, ubifs_pnode*) {
         lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | CAT_FREEABLE;
     }},
};

}  // namespace

// The check of the LPT nodes in memory holds on a mounted volume's tree and
// finds each kind of planted fault in its numbering and its records.
KTEST_SUITE(lpt_nodes_self_check) {
    kernel_ds_scope ds;
    ubifs_debug_switches saved = ubifs_dbg;
    ubifs_mount_fixture m("lzo", "lpn");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    // An empty LEB: on the empty list, neither index nor taken.
    int lnum = -1;
    for (int l = c->leb_cnt - 1; l >= c->main_first && lnum < 0; l--) {
        leb_props lp;
        if (!ubifs_read_one_lp(c, l, &lp) && (lp.flags & LPROPS_CAT_MASK) == CAT_EMPTY) lnum = l;
    }
    KT_ASSERT(t, lnum >= 0);
    mutex_lock(&c->lp_mutex);
    leb_props* lp = ubifs_lpt_lookup(c, lnum);
    KT_ASSERT(t, !IS_ERR(lp));
    ubifs_pnode* pn = pnode_of(c, lp);
    auto* root = reinterpret_cast<ubifs_cnode*>(c->nroot);
    ubifs_dbg = {};
    KT_EXPECT_EQ(t, dbg_check_lpt_nodes(c, root, 0, 0), 0);
    ubifs_dbg.chk_lprops = 1;
    KT_EXPECT_EQ(t, dbg_check_lpt_nodes(c, root, 0, 0), 0);
    for (const auto& f : node_faults) {
        const int root_num = c->nroot->num, pnode_num = pn->num, lp_lnum = lp->lnum, lp_flags = lp->flags;
        static constexpr char mark[] = "ubifs test: planted LPT node fault\n";
        printk("%s", mark);
        f.plant(c, lp, pn);
        if (!KT_EXPECT_EQ(t, dbg_check_lpt_nodes(c, root, 0, 0), -EINVAL) || !KT_EXPECT_EQ(t, log_count(f.text, mark), 1))
            printk("  fault: %s\n", f.text);
        c->nroot->num = root_num;
        pn->num = pnode_num;
        lp->lnum = lp_lnum;
        lp->flags = lp_flags;
    }
    KT_EXPECT_EQ(t, dbg_check_lpt_nodes(c, root, 0, 0), 0);
    ubifs_dbg = saved;
    ubifs_release_lprops(c);
}

// A commit that fails after the LPT commit started (the volume then turns
// read-only) leaves the nodes it packed for writing; freeing the tree's
// write side drops them too.
KTEST_SUITE(lpt_failed_commit_frees_packed_nodes) {
    ubifs_mount_fixture m("lzo", "lpf", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    int lnum = spare_leb(c);
    KT_ASSERT(t, lnum >= 0);
    KT_ASSERT(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, 0, 0) == 0);
    down_write(&c->commit_sem);
    int err = ubifs_lpt_start_commit(c);
    bool packed = c->lpt_cmt_chunks && c->lpt_cmt_nchunks > 0;
    ubifs_ro_mode(c, -EIO);  // what the failing commit does next
    up_write(&c->commit_sem);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, packed);
    ubifs_lpt_free(c, 1);
    KT_EXPECT(t, !c->lpt_cmt_chunks && c->lpt_cmt_nchunks == 0);
    m.umount();
}
