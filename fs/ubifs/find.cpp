// UBIFS space search: the LEB a journal head writes to next, the LEB the
// garbage collector reclaims, and the empty LEB the index commit fills.
// The category heaps and lists answer first; only when they hold nothing
// suitable are the LEB properties walked from where the last walk stopped.
// A chosen LEB is marked taken so that it is offered once; LEBs the index
// budget reserves stay away from the other users.
#include <ulvek/errno.h>
#include <ulvek/sort.h>

#include "ubifs.h"

namespace {

enum class wanted { dirty, free, idx, dirty_idx };

struct search {
    wanted what;
    int needed_space;
    bool allow_empty;
    bool skip_index;
};

// LEBs the index may still need, and LEBs that could be made empty.
void reserve_counts(ubifs_info* c, int* rsvd, int* avail) {
    spin_lock(&c->space_lock);
    *rsvd = c->min_idx_lebs > c->lst.idx_lebs ? c->min_idx_lebs - c->lst.idx_lebs : 0;
    *avail = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
    spin_unlock(&c->space_lock);
}

category_heap* heap_of(ubifs_info* c, int cat) { return &c->category_heaps[cat - 1]; }

leb_props* heap_top(ubifs_info* c, int cat) {
    category_heap* heap = heap_of(c, cat);
    return heap->cnt ? heap->arr[0] : nullptr;
}

bool accepts(const ubifs_info* c, const leb_props* lp, const search& s) {
    if (lp->flags & LEB_TAKEN) return false;
    int space = lp->free + lp->dirty;
    switch (s.what) {
    case wanted::dirty:
        if (space < s.needed_space) return false;
        if (s.skip_index && (lp->flags & LEB_INDEX)) return false;
        if (space == c->leb_size) return s.allow_empty;
        return lp->dirty >= c->dead_wm;
    case wanted::free:
        if (lp->flags & LEB_INDEX) return false;
        if (lp->free < s.needed_space) return false;
        if (lp->free == c->leb_size && !s.allow_empty) return false;
        return !(space == c->leb_size && lp->dirty > 0);
    case wanted::idx: return !(lp->flags & LEB_INDEX) && space == c->leb_size;
    case wanted::dirty_idx: return (lp->flags & LEB_INDEX) && space >= s.needed_space;
    }
    return false;
}

bool all_pnodes_loaded(const ubifs_info* c) { return c->pnodes_have >= c->pnode_cnt; }

// Every main-area LEB once, from the one after the last walk's find,
// wrapping round. The LEB found is looked up for writing.
leb_props* walk_lprops(ubifs_info* c, const search& s) {
    int start = c->lscan_lnum + 1;
    if (start < c->main_first || start >= c->leb_cnt) start = c->main_first;
    int lnum = start;
    do {
        leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp)) return lp;
        // A record the full heaps turned away gets another chance.
        ubifs_ensure_cat(c, lp);
        if (accepts(c, lp, s)) {
            c->lscan_lnum = lnum;
            return ubifs_lpt_lookup_dirty(c, lnum);
        }
        if (++lnum >= c->leb_cnt) lnum = c->main_first;
    } while (lnum != start);
    return static_cast<leb_props*>(ERR_PTR(-ENOSPC));
}

leb_props* find_dirty(ubifs_info* c, int min_space, int pick_free, bool exclude_index) {
    leb_props* idx_lp = exclude_index ? nullptr : heap_top(c, CAT_DIRTY_INDEX);
    if (idx_lp && (idx_lp->free + idx_lp->dirty < min_space || idx_lp->free + idx_lp->dirty < c->leb_size / 2))
        idx_lp = nullptr;
    leb_props* dirty_lp = heap_top(c, CAT_DIRTY);
    if (dirty_lp && dirty_lp->free + dirty_lp->dirty < min_space) dirty_lp = nullptr;
    leb_props* lp = dirty_lp;
    // An index LEB wins a tie: reclaiming it also shrinks the index.
    if (idx_lp && (!dirty_lp || idx_lp->free + idx_lp->dirty >= dirty_lp->free + dirty_lp->dirty)) lp = idx_lp;
    if (lp) {
        ubifs_assert(lp->free + lp->dirty >= c->dead_wm);
        return lp;
    }
    category_heap* free_heap = heap_of(c, CAT_FREE);
    for (int i = 0; i < free_heap->cnt; i++) {
        lp = free_heap->arr[i];
        if (lp->free + lp->dirty >= min_space && lp->dirty >= c->dead_wm) return lp;
    }
    for (leb_props* u : list_entries<&leb_props::list>(&c->uncategorized_list)) {
        if (u->flags & LEB_TAKEN) continue;
        if (u->free + u->dirty < min_space) continue;
        if (exclude_index && (u->flags & LEB_INDEX)) continue;
        if (u->dirty < c->dead_wm) continue;
        return u;
    }
    if (all_pnodes_loaded(c)) return static_cast<leb_props*>(ERR_PTR(-ENOSPC));
    return walk_lprops(c, {wanted::dirty, min_space, pick_free != 0, exclude_index});
}

leb_props* find_free(ubifs_info* c, int min_space, bool pick_free, bool squeeze) {
    leb_props* lp = ubifs_fast_find_free(c);
    if (squeeze && lp && lp->free >= min_space) return lp;
    if (pick_free) {
        leb_props* empty = ubifs_fast_find_empty(c);
        if (empty) return empty;
    }
    if (!squeeze && lp && lp->free >= min_space) return lp;
    category_heap* dirty_heap = heap_of(c, CAT_DIRTY);
    for (int i = 0; i < dirty_heap->cnt; i++) {
        lp = dirty_heap->arr[i];
        if (lp->free >= min_space) return lp;
    }
    for (leb_props* u : list_entries<&leb_props::list>(&c->uncategorized_list)) {
        if (u->flags & (LEB_TAKEN | LEB_INDEX)) continue;
        if (u->free >= min_space) return u;
    }
    if (all_pnodes_loaded(c)) return static_cast<leb_props*>(ERR_PTR(-ENOSPC));
    return walk_lprops(c, {wanted::free, min_space, pick_free, false});
}

const leb_props* take(ubifs_info* c, const leb_props* lp) {
    return ubifs_change_lp(c, lp, PROPS_UNCHANGED, PROPS_UNCHANGED, lp->flags | LEB_TAKEN, 0);
}

}  // namespace

int ubifs_find_dirty_leb(ubifs_info* c, leb_props* ret_lp, int min_space, int pick_free) {
    int rsvd, avail;
    bool exclude_index;
    leb_props* lp = nullptr;
    mutex_lock(&c->lp_mutex);
    reserve_counts(c, &rsvd, &avail);
    spin_lock(&c->space_lock);
    exclude_index = c->min_idx_lebs >= c->lst.idx_lebs;
    spin_unlock(&c->space_lock);
    if (pick_free) {
        if (pick_free == 2) exclude_index = true;
        if (rsvd < avail) {
            lp = ubifs_fast_find_empty(c);
            if (!lp) lp = ubifs_fast_find_freeable(c);
        } else {
            pick_free = 0;
        }
    }
    if (!lp) lp = find_dirty(c, min_space, pick_free, exclude_index);
    int err = 0;
    const leb_props* taken = IS_ERR(lp) ? lp : take(c, lp);
    if (IS_ERR(taken)) err = PTR_ERR(taken);
    else *ret_lp = *taken;
    ubifs_release_lprops(c);
    return err;
}

int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze) {
    int rsvd, avail;
    bool pick_free = false;
    reserve_counts(c, &rsvd, &avail);
    spin_lock(&c->space_lock);
    // An empty LEB may go to the journal only beyond the index's reserve;
    // the reservation holds it until the LEB itself counts as taken.
    if (rsvd < avail && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
        pick_free = true;
        c->lst.taken_empty_lebs++;
    }
    spin_unlock(&c->space_lock);

    mutex_lock(&c->lp_mutex);
    const leb_props* lp = find_free(c, min_space, pick_free, squeeze);
    int lnum = 0;
    if (!IS_ERR(lp)) lp = take(c, lp);
    if (!IS_ERR(lp)) {
        lnum = lp->lnum;
        *offs = c->leb_size - lp->free;
    }
    if (pick_free) {
        spin_lock(&c->space_lock);
        c->lst.taken_empty_lebs--;
        spin_unlock(&c->space_lock);
    }
    ubifs_release_lprops(c);
    if (IS_ERR(lp)) return PTR_ERR(lp);
    ubifs_assert(*offs <= c->leb_size - min_space);
    if (*offs == 0) {
        // The LEB may hold old data that it is not worth keeping.
        int err = ubifs_leb_unmap(c, lnum);
        if (err) return err;
    }
    return lnum;
}

int ubifs_find_free_leb_for_idx(ubifs_info* c) {
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = ubifs_fast_find_empty(c);
    if (!lp) lp = ubifs_fast_find_freeable(c);
    if (!lp) {
        spin_lock(&c->space_lock);
        bool none = c->in_a_category_cnt == c->main_lebs && c->lst.empty_lebs - c->lst.taken_empty_lebs <= 0;
        spin_unlock(&c->space_lock);
        if (none) {
            ubifs_release_lprops(c);
            return -ENOSPC;
        }
        ubifs_assert(c->freeable_cnt == 0);
        lp = walk_lprops(c, {wanted::idx, 0, true, false});
        if (IS_ERR(lp)) {
            ubifs_release_lprops(c);
            return PTR_ERR(lp);
        }
    }
    int lnum = lp->lnum;
    lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags | LEB_TAKEN | LEB_INDEX, 0);
    ubifs_release_lprops(c);
    int err = ubifs_leb_unmap(c, lnum);
    if (err) {
        ignore_result(ubifs_change_one_lp(c, lnum, PROPS_UNCHANGED, PROPS_UNCHANGED, 0, LEB_TAKEN | LEB_INDEX, 0));
        return err;
    }
    return lnum;
}

namespace {

int cmp_dirty_idx(const void* a, const void* b) {
    auto* x = *static_cast<leb_props* const*>(a);
    auto* y = *static_cast<leb_props* const*>(b);
    return (x->free + x->dirty) - (y->free + y->dirty);
}

void swap_dirty_idx(void* a, void* b, int) {
    auto* x = static_cast<leb_props**>(a);
    auto* y = static_cast<leb_props**>(b);
    leb_props* t = *x;
    *x = *y;
    *y = t;
}

// The saved LEB numbers are kept in the heap's pointer slots.
int saved_lnum(leb_props* slot) { return static_cast<int>(reinterpret_cast<uintptr_t>(slot)); }

}  // namespace

// At commit start: the dirty index LEBs of this moment, most space last, for
// the gaps of the next commit's index.
int ubifs_save_dirty_idx_lnums(ubifs_info* c) {
    if (!c->dirty_idx.arr) return 0;  // read-only: no commit fills gaps
    mutex_lock(&c->lp_mutex);
    category_heap* heap = heap_of(c, CAT_DIRTY_INDEX);
    int cnt = min(heap->cnt, c->dirty_idx.max_cnt);
    memcpy(c->dirty_idx.arr, heap->arr, sizeof(leb_props*) * cnt);
    sort(c->dirty_idx.arr, cnt, sizeof(leb_props*), cmp_dirty_idx, swap_dirty_idx);
    for (int i = 0; i < cnt; i++)
        c->dirty_idx.arr[i] = reinterpret_cast<leb_props*>(static_cast<uintptr_t>(c->dirty_idx.arr[i]->lnum));
    c->dirty_idx.cnt = cnt;
    ubifs_release_lprops(c);
    return 0;
}

namespace {

// The saved LEBs, most space first, that are still untaken index LEBs.
leb_props* first_saved_dirty_idx(ubifs_info* c) {
    while (c->dirty_idx.cnt) {
        int lnum = saved_lnum(c->dirty_idx.arr[--c->dirty_idx.cnt]);
        leb_props* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp)) return lp;
        if ((lp->flags & LEB_TAKEN) || !(lp->flags & LEB_INDEX)) continue;
        return lp;
    }
    return nullptr;
}

leb_props* first_dirty_idx(ubifs_info* c) {
    if (leb_props* lp = first_saved_dirty_idx(c)) return lp;
    auto fits = [c](const leb_props* lp) {
        return (lp->flags & LEB_INDEX) && !(lp->flags & LEB_TAKEN) &&
               lp->free + lp->dirty >= c->min_idx_node_sz;
    };
    category_heap* heap = heap_of(c, CAT_DIRTY_INDEX);
    for (int i = 0; i < heap->cnt; i++)
        if (fits(heap->arr[i])) return heap->arr[i];
    for (leb_props* lp : list_entries<&leb_props::list>(&c->freeable_index_list))
        if (fits(lp)) return lp;
    for (leb_props* lp : list_entries<&leb_props::list>(&c->uncategorized_list))
        if (fits(lp)) return lp;
    if (all_pnodes_loaded(c)) return static_cast<leb_props*>(ERR_PTR(-ENOSPC));
    return walk_lprops(c, {wanted::dirty_idx, c->min_idx_node_sz, false, false});
}

}  // namespace

int ubifs_find_dirty_idx_leb(ubifs_info* c) {
    mutex_lock(&c->lp_mutex);
    const leb_props* lp = first_dirty_idx(c);
    int idx_gc_cnt = 0;
    if (lp == ERR_PTR(-ENOSPC)) {
        // An index LEB the garbage collector freed: its old nodes are
        // still there and stay until the gaps are filled.
        int lnum = ubifs_get_idx_gc_leb(c);
        lp = lnum < 0 ? static_cast<leb_props*>(ERR_PTR(lnum)) : ubifs_lpt_lookup_dirty(c, lnum);
        idx_gc_cnt = -1;
    } else if (!IS_ERR(lp)) {
        lp = ubifs_lpt_lookup_dirty(c, lp->lnum);
    }
    int ret;
    if (IS_ERR(lp)) {
        ret = PTR_ERR(lp);
    } else {
        ret = lp->lnum;
        lp = ubifs_change_lp(c, lp, PROPS_UNCHANGED, PROPS_UNCHANGED, lp->flags | LEB_TAKEN | LEB_INDEX,
                             idx_gc_cnt);
        if (IS_ERR(lp)) ret = PTR_ERR(lp);
    }
    ubifs_release_lprops(c);
    return ret;
}
