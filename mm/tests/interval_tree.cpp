// The interval trees of the reverse map (a file's areas, an anchor's
// chains) against a brute-force search over random intervals.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/rmap.h>

#include "lib/tests/test_rng.h"

namespace {

// Must stay even: the insert-after suite fills one half with parents and the other with copies,
// then expects exactly N nodes.
constexpr unsigned N = 160;
constexpr unsigned long SPAN = 600;  // page offsets drawn from [0, SPAN)

// One interval held in both trees at once: area links into the file tree, and chain into the anon
// tree through its chain_vma pointer. present records whether the two are linked.
struct entry {
    vm_area_struct area;
    anon_vma_chain chain;
    bool present;
};

// Shared by both suites, so each must end with every present flag false; a stale flag would make
// the random suite remove an entry from a tree it is not in.
entry items[N];

unsigned long first_of(const vm_area_struct* a) { return a->file_page; }
// Inclusive: 5 pages from offset 10 end at 14.
unsigned long last_of(const vm_area_struct* a) { return a->file_page + vma_pages(a) - 1; }

// Checks each node's subtree value and the colour rules; returns the
// black height (-1 after a report), counting the nodes.
int check_areas(ktest* t, rbtree_node* n, unsigned* count, unsigned long* sub) {
    *sub = 0;
    // An empty subtree counts as black height 1, so a valid tree never returns 0 and callers can
    // test for > 0.
    if (!n) return 1;
    (*count)++;
    vm_area_struct* a = container_of(n, vm_area_struct, file_node.rb);
    unsigned long ls, rs;
    int l = check_areas(t, n->left, count, &ls), r = check_areas(t, n->right, count, &rs);
    // A failure below passes up as -1 without a second report; otherwise both sides must have
    // equal black heights.
    if (l < 0 || r < 0 || !KT_EXPECT_EQ(t, l, r)) return -1;
    if (rb_is_red(n) && !KT_EXPECT(t, (!n->left || rb_is_black(n->left)) && (!n->right || rb_is_black(n->right))))
        return -1;
    *sub = max(last_of(a), max(n->left ? ls : 0, n->right ? rs : 0));
    // The stored value must be the largest last page in the whole subtree: a node covering 10-14
    // whose children reach 30 and 12 stores 30. Searches use it to skip branches, so a stale one
    // can hide matches.
    if (!KT_EXPECT_EQ(t, a->file_node.file_subtree_last, *sub)) return -1;
    return l + rb_is_black(n);
}

// Same walk as check_areas, but the interval is read through chain_vma, so an area must not change
// while its chain is linked.
int check_chains(ktest* t, rbtree_node* n, unsigned* count, unsigned long* sub) {
    *sub = 0;
    if (!n) return 1;
    (*count)++;
    anon_vma_chain* c = container_of(n, anon_vma_chain, tree_node);
    unsigned long ls, rs;
    int l = check_chains(t, n->left, count, &ls), r = check_chains(t, n->right, count, &rs);
    if (l < 0 || r < 0 || !KT_EXPECT_EQ(t, l, r)) return -1;
    *sub = max(last_of(c->chain_vma), max(n->left ? ls : 0, n->right ? rs : 0));
    if (!KT_EXPECT_EQ(t, c->tree_subtree_last, *sub)) return -1;
    return l + rb_is_black(n);
}

// Both ends are inclusive, so sharing one page is enough: 10-14 and 14-20 overlap, 10-13 and 14-20
// do not.
bool overlaps(const vm_area_struct* a, unsigned long first, unsigned long last) {
    return first_of(a) <= last && first <= last_of(a);
}

// Both trees give exactly the present items overlapping [first, last],
// each once, in order of their first page.
void check_query(ktest* t, rbtree_root* areas, rbtree_root* chains, unsigned long first, unsigned long last) {
    // Static, so the flags outlive a call and have to be cleared in the loop below.
    static bool seen[N];
    unsigned want = 0;
    for (unsigned i = 0; i < N; i++) {
        seen[i] = false;
        want += items[i].present && overlaps(&items[i].area, first, last);
    }
    unsigned got = 0;
    unsigned long prev_first = 0;
    vm_area_struct* a;
    vma_interval_tree_foreach(a, areas, first, last) {
        entry* e = container_of(a, entry, area);
        unsigned i = static_cast<unsigned>(e - items);
        if (!KT_EXPECT(t, e->present && overlaps(a, first, last) && !seen[i] && first_of(a) >= prev_first)) return;
        seen[i] = true;
        prev_first = first_of(a);
        got++;
    }
    // Each area returned was present, overlapping and new, so an equal count also proves that none
    // was missed.
    KT_EXPECT_EQ(t, got, want);
    got = 0;
    anon_vma_chain* c;
    anon_vma_interval_tree_foreach(c, chains, first, last) {
        if (!KT_EXPECT(t, overlaps(c->chain_vma, first, last))) return;
        got++;
    }
    KT_EXPECT_EQ(t, got, want);
}

// Call only while the entry is in neither tree, as this rewrites the sort key. The addresses serve
// to give vma_pages its length: first 20 with 3 pages ends at page 22.
void set_interval(entry* e, unsigned long first, unsigned long pages) {
    e->area.file_page = first;
    e->area.area_start = first * PAGE_SIZE;
    e->area.area_end = (first + pages) * PAGE_SIZE;
    e->chain.chain_vma = &e->area;
}

}  // namespace

KTEST_SUITE(interval_tree_random) {
    constexpr u32 seed = 0x5eed0717;
    seed_reporter rep(t, "interval_tree_random", seed);
    test_rng r(seed);
    rbtree_root areas = RB_ROOT, chains = RB_ROOT;
    unsigned present = 0;
    for (unsigned step = 0; step < 4000; step++) {
        // Each step toggles one random entry, so the population drifts around half of N and both
        // insertion and removal stay busy.
        entry* e = &items[r.below(N)];
        if (e->present) {
            vma_interval_tree_remove(&e->area, &areas);
            anon_vma_interval_tree_remove(&e->chain, &chains);
            e->present = false;
            present--;
        } else {
            // Mostly short intervals, some long, many sharing a start.
            unsigned long pages = r.below(8) ? 1 + r.below(12) : 1 + r.below(SPAN / 2);
            // One start in four is a multiple of 10, which produces the shared starts. Intervals
            // may run past SPAN: 599 with 300 pages ends at 898.
            set_interval(e, r.below(4) ? r.below(SPAN) : 10 * r.below(SPAN / 10), pages);
            vma_interval_tree_insert(&e->area, &areas);
            anon_vma_interval_tree_insert(&e->chain, &chains);
            e->present = true;
            present++;
        }
        // Queries may start up to 39 pages past SPAN, where only the tails of long intervals
        // reach. Two in three cover 1 to 4 pages.
        unsigned long first = r.below(SPAN + 40), last = first + (r.below(3) ? r.below(4) : r.below(SPAN));
        check_query(t, &areas, &chains, first, last);
        if (step % 61 == 0) {
            unsigned count = 0;
            unsigned long sub;
            KT_ASSERT(t, check_areas(t, areas.top_node, &count, &sub) > 0);
            KT_ASSERT(t, count == present);
            // The walk adds to count and never resets it, unlike sub.
            count = 0;
            KT_ASSERT(t, check_chains(t, chains.top_node, &count, &sub) > 0);
            KT_ASSERT(t, count == present);
        }
    }
    // A stab at every offset, then the trees emptied.
    for (unsigned long o = 0; o < SPAN + 40; o++) check_query(t, &areas, &chains, o, o);
    for (entry& e : items) {
        if (!e.present) continue;
        vma_interval_tree_remove(&e.area, &areas);
        anon_vma_interval_tree_remove(&e.chain, &chains);
        e.present = false;
    }
    KT_EXPECT(t, RB_EMPTY_ROOT(&areas) && RB_EMPTY_ROOT(&chains));
}

// A fork's copy goes right after its parent among areas of one start, and
// the subtree values stay right.
KTEST_SUITE(interval_tree_insert_after) {
    constexpr u32 seed = 0x5eed0718;
    seed_reporter rep(t, "interval_tree_insert_after", seed);
    test_rng r(seed);
    rbtree_root areas = RB_ROOT, chains = RB_ROOT;
    constexpr unsigned PARENTS = N / 2;
    for (unsigned i = 0; i < PARENTS; i++) {
        // Only six starts (0, 20 to 100) for 80 parents, so long runs of equal keys are certain.
        // The furthest last page is 129, inside the 140 offsets queried at the end.
        set_interval(&items[i], r.below(6) * 20, 1 + r.below(30));
        vma_interval_tree_insert(&items[i].area, &areas);
        anon_vma_interval_tree_insert(&items[i].chain, &chains);
        items[i].present = true;
    }
    for (unsigned i = 0; i < PARENTS; i++) {
        // A parent may be drawn again; its newest copy must then come directly behind it, ahead of
        // earlier copies.
        entry* parent = &items[r.below(PARENTS)];
        entry* copy = &items[PARENTS + i];
        set_interval(copy, parent->area.file_page, vma_pages(&parent->area));
        vma_interval_tree_insert_after(&copy->area, &parent->area, &areas);
        anon_vma_interval_tree_insert(&copy->chain, &chains);
        copy->present = true;
        rbtree_node* next = rb_next(&parent->area.file_node.rb);
        KT_EXPECT(t, next == &copy->area.file_node.rb);
    }
    unsigned count = 0;
    unsigned long sub;
    KT_ASSERT(t, check_areas(t, areas.top_node, &count, &sub) > 0);
    KT_EXPECT_EQ(t, count, N);
    for (unsigned long o = 0; o < 140; o++) check_query(t, &areas, &chains, o, o + r.below(3));
    // The roots are local, so nothing is unlinked; clearing the flags alone frees the entries for
    // another suite.
    for (entry& e : items) e.present = false;
}
