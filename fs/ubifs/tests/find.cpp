// Space search on a mounted image's LEB properties: garbage collection
// prefers a dirty index LEB over a data LEB with as much to reclaim, but not
// one less than half reclaimable; while the index's reserve needs every LEB
// that could be made empty, neither garbage collection nor a journal head
// gets an empty LEB; a chosen LEB is taken and not offered again.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "ubifs_mount_fixture.h"

namespace {

int set_lp(ubifs_info* c, int lnum, int free, int dirty) {
    return ubifs_change_one_lp(c, lnum, free, dirty, 0, LEB_TAKEN, 0);
}

int flags_of(ubifs_info* c, int lnum) {
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = ubifs_lpt_lookup(c, lnum);
    int flags = IS_ERR(lp) ? -1 : lp->flags;
    mutex_unlock(&c->lp_mutex);
    return flags;
}

// An index LEB and a data LEB that is neither empty nor the index's, with
// every other LEB made clean and full, so that only these two compete.
bool two_competitors(ubifs_info* c, int* idx, int* data) {
    *idx = *data = -1;
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        int f = flags_of(c, lnum);
        if (f < 0) continue;
        if ((f & LEB_INDEX) && *idx < 0) *idx = lnum;
        else if (!(f & LEB_INDEX) && *data < 0 && lnum != c->gc_lnum) *data = lnum;
    }
    if (*idx < 0 || *data < 0) return false;
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        int f = flags_of(c, lnum);
        if (lnum != *idx && lnum != *data && f >= 0 && (f & LPROPS_CAT_MASK) != CAT_EMPTY &&
            set_lp(c, lnum, 0, 0))
            return false;
    }
    return true;
}

}  // namespace

KTEST_SUITE(space_search) {
    ubifs_mount_fixture m("lzo", "find");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    int idx, data;
    KT_ASSERT(t, two_competitors(c, &idx, &data));
    int saved_min_idx = c->min_idx_lebs;
    c->min_idx_lebs = 0;  // index LEBs may be collected

    // A tie in reclaimable space: the index LEB wins, and comes back taken.
    int half = c->leb_size / 2;
    KT_ASSERT(t, set_lp(c, idx, 8192, half) == 0);
    KT_ASSERT(t, set_lp(c, data, 8192, half) == 0);
    leb_props lp;
    KT_EXPECT_EQ(t, ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    KT_EXPECT_EQ(t, lp.lnum, idx);
    KT_EXPECT(t, flags_of(c, idx) & LEB_TAKEN);
    // Taken, it is not offered again: the data LEB comes next.
    KT_EXPECT_EQ(t, ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    KT_EXPECT_EQ(t, lp.lnum, data);
    KT_EXPECT_EQ(t, ubifs_find_dirty_leb(c, &lp, 0, 0), -ENOSPC);

    // Under half a LEB to reclaim, the index LEB is passed over for a data
    // LEB with less.
    KT_ASSERT(t, set_lp(c, idx, 0, half - 64) == 0);
    KT_ASSERT(t, set_lp(c, data, 0, half - 2048) == 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    KT_EXPECT_EQ(t, lp.lnum, data);
    KT_ASSERT(t, set_lp(c, data, 0, half - 2048) == 0);

    // The index's reserve needs every LEB that could be made empty: no
    // empty LEB goes to garbage collection or to a journal head.
    c->min_idx_lebs = c->main_lebs;
    KT_ASSERT(t, set_lp(c, data, 4096, c->dead_wm) == 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_leb(c, &lp, 0, 1), 0);
    KT_EXPECT(t, lp.free + lp.dirty < c->leb_size);
    KT_ASSERT(t, set_lp(c, lp.lnum, lp.free, lp.dirty) == 0);
    int offs = -1;
    int lnum = ubifs_find_free_space(c, 2048, &offs, 0);
    KT_EXPECT_EQ(t, lnum, data);
    KT_EXPECT_EQ(t, offs, c->leb_size - 4096);
    KT_EXPECT(t, flags_of(c, data) & LEB_TAKEN);
    // Nothing else has room: no empty LEB is handed out instead.
    KT_EXPECT_EQ(t, ubifs_find_free_space(c, 2048, &offs, 0), -ENOSPC);
    KT_EXPECT_EQ(t, c->lst.taken_empty_lebs, 0);
    c->min_idx_lebs = saved_min_idx;
}

// The index commit fills the gaps of the dirty index LEBs saved at the last
// commit start, most space first as it was then, and skips those taken
// since.
KTEST_SUITE(saved_dirty_index_lebs) {
    ubifs_mount_fixture m("lzo", "find");
    KT_ASSERT(t, m.ok());
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    int a, b;
    KT_ASSERT(t, two_competitors(c, &a, &b));
    int half = c->leb_size / 2;
    KT_ASSERT(t, set_lp(c, a, 0, half) == 0);
    KT_ASSERT(t, ubifs_change_one_lp(c, b, 0, half - 4096, LEB_INDEX, LEB_TAKEN, 0) == 0);
    KT_EXPECT_EQ(t, ubifs_save_dirty_idx_lnums(c), 0);
    KT_EXPECT_EQ(t, c->dirty_idx.cnt, 2);

    // b now has more room than a, but a had more when the list was saved.
    KT_ASSERT(t, set_lp(c, b, 0, half + 4096) == 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), a);
    KT_EXPECT(t, flags_of(c, a) & LEB_TAKEN);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), b);
    KT_EXPECT_EQ(t, c->dirty_idx.cnt, 0);

    // Saved again; a taken meanwhile is passed over.
    KT_ASSERT(t, set_lp(c, a, 0, half) == 0);
    KT_ASSERT(t, set_lp(c, b, 0, half - 4096) == 0);
    KT_EXPECT_EQ(t, ubifs_save_dirty_idx_lnums(c), 0);
    KT_ASSERT(t, ubifs_change_one_lp(c, a, PROPS_UNCHANGED, PROPS_UNCHANGED, LEB_TAKEN, 0, 0) == 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), b);
    KT_ASSERT(t, ubifs_change_one_lp(c, b, 0, 0, 0, LEB_TAKEN | LEB_INDEX, 0) == 0);
    KT_ASSERT(t, set_lp(c, a, 0, half) == 0);
}

// A record found without dirtying its pnode (as the categories hand them
// out) changes through a dirtied pnode: the next LPT commit writes it.
KTEST_SUITE(lprops_change_dirties_pnode) {
    ubifs_mount_fixture m("lzo", "lpd", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    KT_ASSERT(t, ubifs_run_commit(c) == 0);
    int lnum = -1;
    for (int l = c->main_first; l < c->leb_cnt && lnum < 0; l++)
        if (flags_of(c, l) >= 0 && !(flags_of(c, l) & LEB_TAKEN) && l != c->gc_lnum) lnum = l;
    KT_ASSERT(t, lnum >= 0);
    mutex_lock(&c->lp_mutex);
    int dirty_before = c->dirty_pn_cnt;
    const leb_props* lp = ubifs_lpt_lookup(c, lnum);
    const leb_props* changed =
        IS_ERR(lp) ? lp : ubifs_change_lp(c, lp, PROPS_UNCHANGED, PROPS_UNCHANGED, lp->flags, 0);
    int dirty_after = c->dirty_pn_cnt;
    const leb_props* now = ubifs_lpt_lookup(c, lnum);
    mutex_unlock(&c->lp_mutex);
    KT_ASSERT(t, !IS_ERR(lp) && !IS_ERR(changed));
    KT_EXPECT(t, dirty_after > dirty_before);
    KT_EXPECT(t, changed == now);
    m.umount();
}

// A journal head given an empty LEB starts it at offset 0 on erased flash:
// the search unmaps what the LEB held before handing it out.
KTEST_SUITE(free_space_search_unmaps_empty_leb) {
    ubifs_mount_fixture m("lzo", "fsu", false);
    KT_ASSERT(t, m.mount(nullptr, 0) == 0);
    ubifs_info* c = m.info();
    KT_ASSERT(t, c);
    // Every empty LEB mapped, as one left with stale contents would be.
    int mapped = 0;
    for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        leb_props lp;
        if (ubifs_read_one_lp(c, lnum, &lp) || lp.free != c->leb_size || (lp.flags & LEB_TAKEN)) continue;
        if (lnum == c->gc_lnum) continue;
        if (!KT_EXPECT_EQ(t, ubifs_leb_map(c, lnum), 0)) break;
        mapped++;
    }
    KT_ASSERT(t, mapped > 0);
    int offs = -1;
    int lnum = ubifs_find_free_space(c, c->leb_size, &offs, 0);
    KT_ASSERT(t, lnum >= 0);
    KT_EXPECT_EQ(t, offs, 0);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, lnum), 0);
    KT_EXPECT(t, flags_of(c, lnum) & LEB_TAKEN);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN, 0), 0);
    m.umount();
}
