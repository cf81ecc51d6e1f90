// The page-table walker: the calls it makes for areas, gaps between them
// and directory entries without a table, and early stops.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pagewalk.h>

#include "vm_fixture.h"

using namespace vm_test;

namespace {

constexpr unsigned long P = PAGE_SIZE;

// What a walk saw: holes as (start, end) pairs, entries and directory calls.
struct walk_log {
    unsigned long holes[8][2];
    unsigned nholes, ptes, pmds;
    unsigned long stop_at;  // on_pte returns 1 here
    int hole_result;        // what on_hole returns
};

int log_hole(unsigned long addr, unsigned long next, page_walk* w) {
    auto* l = static_cast<walk_log*>(w->priv);
    if (l->nholes < 8) {
        l->holes[l->nholes][0] = addr;
        l->holes[l->nholes][1] = next;
    }
    l->nholes++;
    return l->hole_result;
}

int log_pte(pte_t*, unsigned long addr, unsigned long, page_walk* w) {
    auto* l = static_cast<walk_log*>(w->priv);
    l->ptes++;
    return addr == l->stop_at ? 1 : 0;
}

int log_pmd(pgd_t*, unsigned long, unsigned long, page_walk* w) {
    static_cast<walk_log*>(w->priv)->pmds++;
    return 0;
}

int walk(mm_struct* mm, unsigned long start, unsigned long end, walk_log* l, unsigned long stop_at = 0) {
    *l = {};
    l->stop_at = stop_at;
    page_walk w = {.on_pmd = log_pmd, .on_pte = log_pte, .on_hole = log_hole, .mm = mm, .priv = l};
    return walk_page_range(start, end, &w);
}

}  // namespace

KTEST_SUITE(page_walk_areas_holes_and_stops) {
    user_space us;
    KT_ASSERT(t, us.mm);
    // Two touched areas with a gap of two pages, in one 4 MiB directory slot,
    // and an untouched area in a slot of its own.
    constexpr unsigned long base = 0x10000000;
    KT_ASSERT(t, map(base, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == base);
    KT_ASSERT(t, map(base + 6 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED) == base + 6 * P);
    KT_ASSERT(t, map(base + 0x800000, 4 * P, PROT_READ, MAP_PRIVATE | MAP_FIXED) == base + 0x800000);
    KT_ASSERT(t, put_u32(base, 1) && put_u32(base + 6 * P, 2));
    walk_log l;
    down_read(&us.mm->mmap_sem);

    // Between the two areas: only the hole.
    KT_EXPECT_EQ(t, walk(us.mm, base + 4 * P, base + 6 * P, &l), 0);
    KT_EXPECT_EQ(t, l.nholes, 1u);
    KT_EXPECT_EQ(t, l.ptes + l.pmds, 0u);

    // Across both: every entry of each, the gap as a hole.
    KT_EXPECT_EQ(t, walk(us.mm, base + 2 * P, base + 8 * P, &l), 0);
    KT_EXPECT_EQ(t, l.ptes, 4u);
    KT_EXPECT_EQ(t, l.pmds, 2u);
    KT_EXPECT_EQ(t, l.nholes, 1u);
    KT_EXPECT_EQ(t, l.holes[0][0], base + 4 * P);
    KT_EXPECT_EQ(t, l.holes[0][1], base + 6 * P);

    // An area whose directory slot has no table: one hole for its part.
    KT_EXPECT_EQ(t, walk(us.mm, base + 0x800000 + P, base + 0x800000 + 3 * P, &l), 0);
    KT_EXPECT_EQ(t, l.nholes, 1u);
    KT_EXPECT_EQ(t, l.holes[0][1] - l.holes[0][0], 2 * P);
    KT_EXPECT_EQ(t, l.ptes, 0u);

    // A callback's non-zero result ends the walk and is its result.
    KT_EXPECT_EQ(t, walk(us.mm, base, base + 10 * P, &l, base + 2 * P), 1);
    KT_EXPECT_EQ(t, l.ptes, 3u);
    KT_EXPECT_EQ(t, l.nholes, 0u);

    // A raw-frame area goes to on_hole whole, and its result, positive
    // too, ends the walk.
    vm_area_struct* raw = find_vma(us.mm, base + 0x800000);
    raw->vm_flags |= AREA_RAW_FRAMES;
    l = {};
    l.hole_result = 1;
    page_walk w = {.on_pmd = log_pmd, .on_pte = log_pte, .on_hole = log_hole, .mm = us.mm, .priv = &l};
    KT_EXPECT_EQ(t, walk_page_range(base + 0x800000, base + 0x800000 + 4 * P, &w), 1);
    KT_EXPECT_EQ(t, l.nholes, 1u);
    raw->vm_flags &= ~AREA_RAW_FRAMES;

    KT_EXPECT_EQ(t, walk(us.mm, base, base, &l), -EINVAL);
    up_read(&us.mm->mmap_sem);
}
