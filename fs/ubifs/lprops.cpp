// UBIFS LEB properties: categories (three bounded heaps and four lists), the
// one function that changes a record, and the space statistics.
#include <ulvek/errno.h>
#include <ulvek/math64.h>
#include <ulvek/panic.h>

#include "ubifs.h"

// Files LEB records (free, dirty, flags) under the category their numbers earn and keeps the
// totals in c->lst in step with them. A change by LEB number passes through change_one, which
// takes lp_mutex and looks the record up, to ubifs_change_lp, which under space_lock takes the old
// values out of the totals, stores the new ones, adds them back and refiles the record. The heaps
// keep the largest key at slot 0, so a changed key must be followed by a sift. The finders rely on
// lp_mutex, while the free space calculation at the end reads the totals under space_lock.
static int heap_key(const leb_props* lp, int cat) {
    switch (cat) {
    case CAT_FREE: return lp->free;
    case CAT_DIRTY_INDEX: return lp->free + lp->dirty;
    default: return lp->dirty;
    }
}

// lp must already sit in arr[hpos]. Smaller parents move down one slot while lp climbs, and both
// hpos fields are rewritten at each swap because removal later goes straight to arr[hpos]. With
// key 50 in slot 4, 30 in slot 1 and 80 in slot 0, lp ends in slot 1.
static void move_up_lpt_heap(category_heap* heap, leb_props* lp, int hpos, int cat) {
    int val = heap_key(lp, cat);
    while (hpos) {
        int ppos = (hpos - 1) / 2;
        if (heap_key(heap->arr[ppos], cat) >= val) return;
        heap->arr[ppos]->hpos = hpos;
        heap->arr[hpos] = heap->arr[ppos];
        heap->arr[ppos] = lp;
        lp->hpos = ppos;
        hpos = ppos;
    }
}

// Restores the order after the key at hpos changed in either direction. Only one direction can be
// wrong: a record that beats its parent also beats its children, so moving it up is then enough.
static void adjust_lpt_heap(category_heap* heap, leb_props* lp, int hpos, int cat) {
    int val = heap_key(lp, cat);
    if (hpos) {
        int ppos = (hpos - 1) / 2;
        if (heap_key(heap->arr[ppos], cat) < val) {
            move_up_lpt_heap(heap, lp, hpos, cat);
            return;
        }
    }
    for (;;) {
        int cpos = hpos * 2 + 1;
        if (cpos >= heap->cnt) return;
        int val1 = heap_key(heap->arr[cpos], cat);
        // The larger child has to rise, or it would end up below its smaller sibling. Key 20 over
        // children 30 and 40 swaps with 40; key 35 over the same pair fails the first test and
        // swaps with 40 through the second.
        int target = -1;
        if (val < val1) {
            target = cpos;
            if (cpos + 1 < heap->cnt && heap_key(heap->arr[cpos + 1], cat) > val1) target = cpos + 1;
        } else if (cpos + 1 < heap->cnt && val < heap_key(heap->arr[cpos + 1], cat)) {
            target = cpos + 1;
        }
        if (target < 0) return;
        heap->arr[target]->hpos = hpos;
        heap->arr[hpos] = heap->arr[target];
        heap->arr[target] = lp;
        lp->hpos = target;
        hpos = target;
    }
}

static void dbg_check_heap(ubifs_info* c, category_heap* heap, int cat, int add_pos);

// False when the heap is full and the record does not beat the victim.
static bool add_to_lpt_heap(ubifs_info* c, leb_props* lp, int cat) {
    category_heap* heap = &c->category_heaps[cat - 1];
    if (heap->cnt >= heap->max_cnt) {
        // Bits 4 to 10 of the record's address pick a slot from 127 to 254, which avoids a search
        // for the smallest key. An address of 0x1230 gives 0x123, masked to 35, so slot 162. A
        // full heap must therefore hold more records than the slot chosen.
        int cpos = static_cast<int>(((reinterpret_cast<unsigned long>(lp) >> 4) & 127) + 127);
        ubifs_assert(cpos >= 127 && cpos < LPT_HEAP_SZ && cpos < heap->cnt);
        if (heap_key(lp, cat) <= heap_key(heap->arr[cpos], cat)) return false;
        leb_props* victim = heap->arr[cpos];
        // The victim's category bits must change together with its place, because they later
        // decide whether it is removed from a heap or from a list. in_a_category_cnt stays as it
        // is, since the victim is still filed.
        victim->flags = (victim->flags & ~LPROPS_CAT_MASK) | CAT_UNCATEGORIZED;
        list_add(&victim->list, &c->uncategorized_list);
        lp->hpos = cpos;
        heap->arr[cpos] = lp;
        // Moving up is enough: lp beats the victim, and anything below the victim was no larger
        // than the victim.
        move_up_lpt_heap(heap, lp, cpos, cat);
        dbg_check_heap(c, heap, cat, lp->hpos);
        return true;
    }
    lp->hpos = heap->cnt++;
    heap->arr[lp->hpos] = lp;
    move_up_lpt_heap(heap, lp, lp->hpos, cat);
    dbg_check_heap(c, heap, cat, lp->hpos);
    return true;
}

static void remove_from_lpt_heap(ubifs_info* c, leb_props* lp, int cat) {
    category_heap* heap = &c->category_heaps[cat - 1];
    int hpos = lp->hpos;
    ubifs_assert(hpos >= 0 && hpos < heap->cnt && heap->arr[hpos] == lp);
    heap->cnt--;
    // The last record fills the hole, unless the one removed was itself last. The filler may come
    // from another branch, so it can be too large or too small for this slot, and adjust_lpt_heap
    // handles both.
    if (hpos < heap->cnt) {
        heap->arr[hpos] = heap->arr[heap->cnt];
        heap->arr[hpos]->hpos = hpos;
        adjust_lpt_heap(heap, heap->arr[hpos], hpos, cat);
    }
    dbg_check_heap(c, heap, cat, -1);
}

// The order of the tests matters: a wholly free LEB with no dirt would also pass the free plus
// dirty test below. For a non-index LEB with leb_size 1024 and dead_wm 128, free 256 and dirty 512
// give CAT_DIRTY, free 512 and dirty 256 give CAT_FREE, and free 0 with dirty 64 gives
// CAT_UNCATEGORIZED.
int ubifs_categorize_lprops(const ubifs_info* c, const leb_props* lp) {
    // Taken LEBs stay out of the heaps and the other lists, so the fast finders do not offer them.
    if (lp->flags & LEB_TAKEN) return CAT_UNCATEGORIZED;
    if (lp->free == c->leb_size) {
        ubifs_assert(!(lp->flags & LEB_INDEX));
        return CAT_EMPTY;
    }
    if (lp->free + lp->dirty == c->leb_size) return (lp->flags & LEB_INDEX) ? CAT_FREEABLE_INDEX : CAT_FREEABLE;
    if (lp->flags & LEB_INDEX) {
        return lp->dirty + lp->free >= c->min_idx_node_sz ? CAT_DIRTY_INDEX : CAT_UNCATEGORIZED;
    }
    if (lp->dirty >= c->dead_wm && lp->dirty > lp->free) return CAT_DIRTY;
    if (lp->free > 0) return CAT_FREE;
    return CAT_UNCATEGORIZED;
}

// The record must not be on a heap or list when it comes here. The category it ends in may differ
// from the one asked for, so read it back from the flags.
void ubifs_add_to_cat(ubifs_info* c, leb_props* lp, int cat) {
    switch (cat) {
    case CAT_DIRTY:
    case CAT_DIRTY_INDEX:
    case CAT_FREE:
        // A full heap can refuse the record. It then goes on the uncategorized list, although its
        // numbers would qualify it for the heap.
        if (add_to_lpt_heap(c, lp, cat)) break;
        cat = CAT_UNCATEGORIZED;
        [[fallthrough]];
    case CAT_UNCATEGORIZED: list_add(&lp->list, &c->uncategorized_list); break;
    case CAT_EMPTY: list_add(&lp->list, &c->empty_leb_list); break;
    case CAT_FREEABLE:
        list_add(&lp->list, &c->freeable_leb_list);
        c->freeable_cnt++;
        break;
    case CAT_FREEABLE_INDEX: list_add(&lp->list, &c->freeable_index_list); break;
    default: ubifs_assert(0); return;
    }
    // Written last, when the final category is known. This is why dbg_check_heap has to exempt the
    // slot just filled.
    lp->flags = (lp->flags & ~LPROPS_CAT_MASK) | cat;
    c->in_a_category_cnt++;
    ubifs_assert(c->in_a_category_cnt <= c->main_lebs);
}

// cat must be the category the record is filed under now, not the one it should have. The flags
// keep the old bits until ubifs_add_to_cat overwrites them.
void ubifs_remove_from_cat(ubifs_info* c, leb_props* lp, int cat) {
    switch (cat) {
    case CAT_DIRTY:
    case CAT_DIRTY_INDEX:
    case CAT_FREE: remove_from_lpt_heap(c, lp, cat); break;
    case CAT_FREEABLE:
        c->freeable_cnt--;
        ubifs_assert(c->freeable_cnt >= 0);
        [[fallthrough]];
    case CAT_UNCATEGORIZED:
    case CAT_EMPTY:
    case CAT_FREEABLE_INDEX:
        list_del(&lp->list);
        break;
    default: ubifs_assert(0); return;
    }
    c->in_a_category_cnt--;
}

// Gives a record that a full heap refused or pushed out another chance. It may land on the
// uncategorized list again if the heap is still full and the record loses once more.
void ubifs_ensure_cat(ubifs_info* c, leb_props* lp) {
    if ((lp->flags & LPROPS_CAT_MASK) != CAT_UNCATEGORIZED) return;
    int cat = ubifs_categorize_lprops(c, lp);
    if (cat == CAT_UNCATEGORIZED) return;
    ubifs_remove_from_cat(c, lp, CAT_UNCATEGORIZED);
    ubifs_add_to_cat(c, lp, cat);
}

// ---- the constant-time finders: a heap top or a list head ----

leb_props* ubifs_fast_find_free(ubifs_info* c) {
    // The record is returned in place and stays filed, so the pointer must be used under lp_mutex.
    // To take the LEB, the caller changes the record, which also refiles it.
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    category_heap* heap = &c->category_heaps[CAT_FREE - 1];
    if (!heap->cnt) return nullptr;
    leb_props* lp = heap->arr[0];
    ubifs_assert(!(lp->flags & LEB_TAKEN));
    ubifs_assert(!(lp->flags & LEB_INDEX));
    return lp;
}

static leb_props* first_on(list_link* head) {
    return list_empty(head) ? nullptr : list_first_entry(head, leb_props, list);
}

leb_props* ubifs_fast_find_empty(ubifs_info* c) {
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    leb_props* lp = first_on(&c->empty_leb_list);
    if (!lp) return nullptr;
    ubifs_assert(!(lp->flags & LEB_TAKEN));
    ubifs_assert(!(lp->flags & LEB_INDEX));
    ubifs_assert(lp->free == c->leb_size);
    return lp;
}

leb_props* ubifs_fast_find_freeable(ubifs_info* c) {
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    leb_props* lp = first_on(&c->freeable_leb_list);
    if (!lp) return nullptr;
    ubifs_assert(!(lp->flags & LEB_TAKEN));
    ubifs_assert(!(lp->flags & LEB_INDEX));
    ubifs_assert(lp->free + lp->dirty == c->leb_size);
    ubifs_assert(c->freeable_cnt > 0);
    return lp;
}

leb_props* ubifs_fast_find_frdi_idx(ubifs_info* c) {
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    leb_props* lp = first_on(&c->freeable_index_list);
    if (!lp) return nullptr;
    ubifs_assert(!(lp->flags & LEB_TAKEN));
    ubifs_assert(lp->flags & LEB_INDEX);
    ubifs_assert(lp->free + lp->dirty == c->leb_size);
    return lp;
}

// Says how much of spc bytes to count as dark. With dark_wm 1024, 512 gives 512, 1032 gives 976
// and 1080 gives 1024: just above the watermark 56 bytes are left out of the dark count, and from
// 56 bytes above it the result stays at the watermark.
int ubifs_calc_dark(const ubifs_info* c, int spc) {
    ubifs_assert(!(spc & 7));
    if (spc < c->dark_wm) return spc;
    if (spc - c->dark_wm < 56) return spc - 56;
    return c->dark_wm;
}

// Must run while the record still has its old values, with put_space_in after the new ones are
// stored. Each reads the index flag for itself, so a LEB that becomes an index LEB leaves these
// totals and is not added back.
static void take_space_out(ubifs_info* c, const leb_props* lp) {
    if (lp->flags & LEB_INDEX) return;
    int spc = lp->free + lp->dirty;
    if (spc < c->dead_wm) c->lst.total_dead -= spc;
    else c->lst.total_dark -= ubifs_calc_dark(c, spc);
    c->lst.total_used -= c->leb_size - spc;
}

static void put_space_in(ubifs_info* c, const leb_props* lp) {
    if (lp->flags & LEB_INDEX) return;
    int spc = lp->free + lp->dirty;
    if (spc < c->dead_wm) c->lst.total_dead += spc;
    else c->lst.total_dark += ubifs_calc_dark(c, spc);
    c->lst.total_used += c->leb_size - spc;
}

// A record may change in place only while its pnode is dirty and not being
// written by the LPT commit; otherwise the change would not reach the flash
// or would tear what the commit writes.
static bool lprops_writable(const ubifs_info* c, const leb_props* lp) {
    // lp must point into its pnode's lprops array, not at a copy, because the pnode is found by
    // stepping back pos records. With a fanout of 4, the LEB 6 after main_first is at position 2.
    // The mask needs the fanout to be a power of two.
    int pos = (lp->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    const auto* pnode = reinterpret_cast<const ubifs_pnode*>(reinterpret_cast<const char*>(lp - pos) -
                                                             __builtin_offsetof(ubifs_pnode, lprops));
    return (pnode->flags & (1UL << DIRTY_CNODE)) && !(pnode->flags & (1UL << COW_CNODE));
}

// free, dirty and flags are new values or PROPS_UNCHANGED, while idx_gc_cnt is a difference. New
// flags must carry the record's current category bits, since the old category is read from them
// after they are stored. Go on with the returned pointer: it can differ from lp_in, and it can be
// an error.
const leb_props* ubifs_change_lp(ubifs_info* c, const leb_props* lp_in, int free, int dirty, int flags,
                                   int idx_gc_cnt) {
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    ubifs_assert(c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs);
    ubifs_assert(c->lst.taken_empty_lebs >= 0 && c->lst.taken_empty_lebs <= c->lst.empty_lebs);
    ubifs_assert(!(c->lst.total_free & 7) && !(c->lst.total_dirty & 7) && !(c->lst.total_used & 7) &&
                 !(c->lst.total_dead & 7) && !(c->lst.total_dark & 7));
    ubifs_assert(free == PROPS_UNCHANGED || free >= 0);
    ubifs_assert(dirty == PROPS_UNCHANGED || dirty >= 0);
    auto* lp = const_cast<leb_props*>(lp_in);
    if (!lprops_writable(c, lp)) {
        // Records found through the categories may sit in a clean pnode.
        lp = ubifs_lpt_lookup_dirty(c, lp->lnum);
        // Nothing has been changed yet, so the totals and categories still agree.
        if (IS_ERR(lp)) return lp;
    } else {
        ubifs_assert(lp == ubifs_lpt_lookup_dirty(c, lp->lnum));
    }
    ubifs_assert(!(lp->free & 7) && !(lp->dirty & 7));

    spin_lock(&c->space_lock);
    // Counted out by the old state and back in by the new one at the end, so taking, releasing,
    // filling or emptying a LEB needs no case of its own.
    if ((lp->flags & LEB_TAKEN) && lp->free == c->leb_size) c->lst.taken_empty_lebs--;
    take_space_out(c, lp);
    if (free != PROPS_UNCHANGED) {
        // Rounded up, so 13 becomes 16. The totals must stay multiples of 8, as asserted on entry,
        // and the differences below need the old lp->free, which is therefore stored last.
        free = ubifs_align8(free);
        c->lst.total_free += free - lp->free;
        if (free == c->leb_size && lp->free != c->leb_size) c->lst.empty_lebs++;
        else if (lp->free == c->leb_size && free != c->leb_size) c->lst.empty_lebs--;
        lp->free = free;
    }
    if (dirty != PROPS_UNCHANGED) {
        dirty = ubifs_align8(dirty);
        c->lst.total_dirty += dirty - lp->dirty;
        lp->dirty = dirty;
    }
    if (flags != PROPS_UNCHANGED) {
        if ((lp->flags & LEB_INDEX) && !(flags & LEB_INDEX)) c->lst.idx_lebs--;
        else if (!(lp->flags & LEB_INDEX) && (flags & LEB_INDEX)) c->lst.idx_lebs++;
        lp->flags = flags;
    }
    put_space_in(c, lp);
    if ((lp->flags & LEB_TAKEN) && lp->free == c->leb_size) c->lst.taken_empty_lebs++;

    int old_cat = lp->flags & LPROPS_CAT_MASK;
    int new_cat = ubifs_categorize_lprops(c, lp);
    if (old_cat == new_cat) {
        // The key may have changed even though the category did not, so a heap needs a sift; the
        // lists have no order to restore. The range test relies on the three heap categories
        // having consecutive numbers.
        if (new_cat >= CAT_DIRTY && new_cat <= CAT_FREE)
            adjust_lpt_heap(&c->category_heaps[new_cat - 1], lp, lp->hpos, new_cat);
    } else {
        ubifs_remove_from_cat(c, lp, old_cat);
        ubifs_add_to_cat(c, lp, new_cat);
    }
    c->idx_gc_cnt += idx_gc_cnt;
    spin_unlock(&c->space_lock);
    return lp;
}

// ---- self-checks of the categories ----

static bool lprops_checks_on(const ubifs_info* c) {
    return ubifs_dbg.chk_gen || c->dbg.chk_gen || ubifs_dbg.chk_lprops || c->dbg.chk_lprops;
}

// Every heap slot in use holds a distinct record of the heap's category that
// knows its slot and is the one the tree holds; add_pos is the record just
// added, whose category bits are not written yet.
static void dbg_check_heap(ubifs_info* c, category_heap* heap, int cat, int add_pos) {
    if (!lprops_checks_on(c)) return;
    int i = 0, err = 0;
    // An error ends the loop only after i has been incremented, so the message below reports slot
    // i - 1.
    for (; i < heap->cnt && !err; i++) {
        leb_props* lp = heap->arr[i];
        if (i != add_pos && static_cast<int>(lp->flags & LPROPS_CAT_MASK) != cat) err = 1;
        else if (lp->hpos != i) err = 2;
        else {
            leb_props* in_tree = ubifs_lpt_lookup(c, lp->lnum);
            if (IS_ERR(in_tree)) err = 3;
            else if (in_tree != lp) {
                ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", reinterpret_cast<size_t>(in_tree),
                          reinterpret_cast<size_t>(lp), in_tree->lnum, lp->lnum);
                err = 4;
            }
        }
        // Compares the record with all those before it, so the cost grows with the square of the
        // heap size; it runs only with the checks switched on.
        for (int j = 0; j < i && !err; j++) {
            if (heap->arr[j] == lp) err = 5;
            else if (heap->arr[j]->lnum == lp->lnum) err = 6;
        }
    }
    if (!err) return;
    ubifs_err(c, "failed cat %d hpos %d err %d", cat, i - 1, err);
    dump_stack();
    ubifs_dump_heap(c, heap, cat);
}

static bool on_list(const list_link* head, const leb_props* want) {
    const leb_props* lp;
    list_for_each_entry(lp, head, list) if (lp == want) return true;
    return false;
}

bool dbg_lprops_in_cat(const ubifs_info* c, const leb_props* lp, int cat) {
    switch (cat) {
    case CAT_DIRTY:
    case CAT_DIRTY_INDEX:
    case CAT_FREE: {
        const category_heap* heap = &c->category_heaps[cat - 1];
        // The range is tested before arr is indexed, so a stray hpos gives false instead of a read
        // outside the slots in use.
        return lp->hpos >= 0 && lp->hpos < heap->cnt && heap->arr[lp->hpos] == lp;
    }
    case CAT_UNCATEGORIZED: return on_list(&c->uncategorized_list, lp);
    case CAT_EMPTY: return on_list(&c->empty_leb_list, lp);
    case CAT_FREEABLE: return on_list(&c->freeable_leb_list, lp);
    case CAT_FREEABLE_INDEX: return on_list(&c->freeable_index_list, lp);
    }
    return false;
}

int dbg_check_lprops_cat(ubifs_info* c, const leb_props* lp) {
    int cat = lp->flags & LPROPS_CAT_MASK;
    // An uncategorized record is not compared with its numbers, because one that a full heap
    // turned away rightly sits there while qualifying for the heap.
    if (cat != CAT_UNCATEGORIZED) {
        int want = ubifs_categorize_lprops(c, lp);
        if (want != cat) {
            ubifs_err(c, "bad LEB category %d expected %d", cat, want);
            return -EINVAL;
        }
    }
    if (dbg_lprops_in_cat(c, lp, cat)) return 0;
    bool heap = cat >= CAT_DIRTY && cat <= CAT_FREE;
    ubifs_err(c, heap ? "bad LPT heap (category %d)" : "bad LPT list (category %d)", cat);
    return -EINVAL;
}

int dbg_check_cats(ubifs_info* c) {
    if (!lprops_checks_on(c)) return 0;
    struct list_rule {
        const list_link* head;
        const char* list;
        bool index;  // whether its records must be index LEBs
    };
    const list_rule lists[] = {
        {&c->empty_leb_list, "empty", false},
        {&c->freeable_leb_list, "freeable", false},
        {&c->freeable_index_list, "frdi_idx", true},
    };
    for (const list_rule& r : lists) {
        const leb_props* lp;
        list_for_each_entry(lp, r.head, list) {
            bool empty_list = r.head == &c->empty_leb_list;
            const char* bad = nullptr;
            // The first rule broken names the problem. The empty list asks for free alone to fill
            // the LEB, the other two for free and dirty together.
            if (empty_list ? lp->free != c->leb_size : lp->free + lp->dirty != c->leb_size)
                bad = empty_list ? "non-empty" : "non-freeable";
            else if (lp->flags & LEB_TAKEN) bad = "taken";
            else if (r.index && !(lp->flags & LEB_INDEX)) bad = "non-index";
            if (bad) {
                ubifs_err(c, "%s LEB %d on %s list (free %d dirty %d flags %d)", bad, lp->lnum, r.list, lp->free,
                          lp->dirty, lp->flags);
                return -EINVAL;
            }
        }
    }
    int n = 0;
    const list_link* pos;
    list_for_each(pos, &c->freeable_leb_list) n++;
    if (n != c->freeable_cnt) {
        ubifs_err(c, "freeable list count %d expected %d", n, c->freeable_cnt);
        return -EINVAL;
    }
    n = 0;
    list_for_each(pos, &c->idx_gc) n++;
    if (n != c->idx_gc_cnt) {
        ubifs_err(c, "idx_gc list count %d expected %d", n, c->idx_gc_cnt);
        return -EINVAL;
    }
    for (int cat = CAT_DIRTY; cat <= CAT_FREE; cat++) {
        const category_heap* heap = &c->category_heaps[cat - 1];
        for (int i = 0; i < heap->cnt; i++) {
            const leb_props* lp = heap->arr[i];
            // The null test comes first because the later ones read through lp.
            const char* bad = !lp                       ? "null ptr in LPT heap cat %d"
                              : lp->hpos != i           ? "bad ptr in LPT heap cat %d"
                              : (lp->flags & LEB_TAKEN) ? "taken LEB in LPT heap cat %d"
                                                        : nullptr;
            if (bad) {
                ubifs_err(c, bad, cat);
                return -EINVAL;
            }
        }
    }
    return 0;
}

namespace {

// Whether the dirty argument of change_one replaces the record's value or is added to it.
enum class dirt { set, add };

int change_one(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean, int idx_gc_cnt,
               dirt how) {
    mutex_lock(&c->lp_mutex);
    int err = 0;
    // Looking the record up as dirty first makes it writable in place, and its flags supply the
    // category bits that ubifs_change_lp needs.
    const leb_props* lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = PTR_ERR(lp);
    } else {
        // A flag given in both masks ends up cleared.
        int flags = (lp->flags | flags_set) & ~flags_clean;
        // Here dirty is a difference, so a caller that wants no change passes 0; PROPS_UNCHANGED
        // would be added as a number.
        if (how == dirt::add) dirty += lp->dirty;
        lp = ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
        if (IS_ERR(lp)) err = PTR_ERR(lp);
    }
    // Reached on success and on failure, to give back what was locked at the top.
    ubifs_release_lprops(c);
    if (err && how == dirt::set) ubifs_err(c, "cannot change properties of LEB %d, error %d", lnum, err);
    else if (err) ubifs_err(c, "cannot update properties of LEB %d, error %d", lnum, err);
    return err;
}

}  // namespace

// The log uses this to clear LEB_TAKEN on old buds after a commit, leaving free and dirty
// unchanged, which lets those LEBs be categorized by their numbers again.
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt) {
    return change_one(c, lnum, free, dirty, flags_set, flags_clean, idx_gc_cnt, dirt::set);
}

int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean) {
    return change_one(c, lnum, free, dirty, flags_set, flags_clean, 0, dirt::add);
}

int ubifs_read_one_lp(ubifs_info* c, int lnum, leb_props* lp) {
    mutex_lock(&c->lp_mutex);
    const leb_props* found = ubifs_lpt_lookup(c, lnum);
    int err = IS_ERR(found) ? PTR_ERR(found) : 0;
    // The copy is a snapshot for its numbers and flags. Its address is not the one filed in the
    // heap or list, so it must not be passed to functions that change or refile records.
    if (!err) *lp = *found;
    ubifs_release_lprops(c);
    if (err) ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
    return err;
}

void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst) {
    // The lock keeps the copied totals consistent with each other, since ubifs_change_lp updates
    // them one by one.
    spin_lock(&c->space_lock);
    *lst = c->lst;
    spin_unlock(&c->space_lock);
}

// ---- space as budgeting sees it ----

int ubifs_calc_min_idx_lebs(ubifs_info* c) {
    // Room for the index to be written anew beside the old one, and more.
    long long idx_size = (c->old_idx_sz + c->idx_growth + c->uncommitted_idx) * 3;
    // Rounds up to whole LEBs and adds one. With idx_leb_size 1000 and sizes that sum to 700,
    // idx_size is 2100, which takes 3 LEBs and gives 4. An empty index gives 1, raised to 2 below.
    int idx_lebs = static_cast<int>(div_u64(idx_size + c->idx_leb_size - 1, c->idx_leb_size)) + 1;
    return idx_lebs < 2 ? 2 : idx_lebs;
}

long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs) {
    // total_used leaves out index LEBs, so the index has to be charged for separately.
    long long available = c->main_bytes - c->lst.total_used;
    available -= static_cast<long long>(min_idx_lebs + c->jhead_cnt + 1) * c->leb_size;
    available -= c->lst.total_dead;
    available -= c->lst.total_dark;
    // total_dark also leaves out index LEBs, so those above the minimum are charged dark_wm each:
    // 10 index LEBs against a minimum of 7 cost three times dark_wm.
    if (c->lst.idx_lebs > min_idx_lebs)
        available -= static_cast<long long>(c->lst.idx_lebs - min_idx_lebs) * c->dark_wm;
    // The deductions can exceed what is left on a nearly full file system, so the result stops at
    // zero.
    return available > 0 ? available : 0;
}

long long ubifs_reported_space(const ubifs_info* c, long long free) {
    // Half the fanout but at least 2, so that f - 1 below is never zero. A fanout of 8 gives 4,
    // and the index share of the divisor is then exactly one max_idx_node_sz.
    int f = c->fanout > 3 ? c->fanout >> 1 : 2;
    int divisor = UBIFS_MAX_DATA_NODE_SZ + (c->max_idx_node_sz * 3) / (f - 1);
    // free must not be negative, as the cast would turn it into a huge number. Multiplying before
    // dividing keeps the precision.
    return static_cast<long long>(div_u64(static_cast<u64>(free) * UBIFS_BLOCK_SIZE, divisor));
}

// The caller must hold space_lock, as ubifs_get_free_space does.
long long ubifs_get_free_space_nolock(ubifs_info* c) {
    int min_idx_lebs = c->min_idx_lebs;
    // The cached minimum must be recomputed whenever the index sizes it comes from change.
    ubifs_assert(min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    long long available = ubifs_calc_available(c, min_idx_lebs);
    int rsvd = min_idx_lebs > c->lst.idx_lebs ? min_idx_lebs - c->lst.idx_lebs : 0;
    // LEBs that are or can become wholly free, less the taken empty ones and those the index may
    // still claim to reach its minimum.
    int lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs - rsvd;
    // These LEBs were charged for dark space above but are counted here as wasting only
    // leb_overhead. With dark_wm 1024 and leb_overhead 200, each gives back 824 bytes.
    available += static_cast<long long>(lebs) * (c->dark_wm - c->leb_overhead);
    long long outstanding = c->data_growth + c->dd_growth;
    // Growth already budgeted is taken off before scaling, and the comparison keeps a negative
    // difference away from the unsigned division.
    return available > outstanding ? ubifs_reported_space(c, available - outstanding) : 0;
}

long long ubifs_get_free_space(ubifs_info* c) {
    spin_lock(&c->space_lock);
    long long free = ubifs_get_free_space_nolock(c);
    spin_unlock(&c->space_lock);
    return free;
}
