// Range arrays: merging, subtracting with and without a free slot, and
// compaction.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/range.h>

namespace {

bool same(const range* a, const range* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
    return true;
}

}  // namespace

KTEST_SUITE(range_add_and_merge) {
    range r[4] = {};
    int n = add_range_with_merge(r, 4, 0, 10, 20);
    n = add_range_with_merge(r, 4, n, 20, 30);  // touching: one range
    KT_EXPECT_EQ(t, n, 1);
    KT_EXPECT(t, r[0].start == 10 && r[0].end == 30);
    n = add_range_with_merge(r, 4, n, 40, 50);
    n = add_range_with_merge(r, 4, n, 25, 45);  // bridges both
    KT_EXPECT_EQ(t, n, 1);
    KT_EXPECT(t, r[0].start == 10 && r[0].end == 50);
    // Empty and inverted ranges are never stored; a full array takes nothing.
    KT_EXPECT_EQ(t, add_range(r, 4, n, 7, 7), n);
    KT_EXPECT_EQ(t, add_range_with_merge(r, 4, n, 9, 3), n);
    KT_EXPECT_EQ(t, add_range(r, 1, 1, 60, 70), 1);
}

KTEST_SUITE(range_subtract) {
    // A split with a free slot keeps both halves.
    range r[2] = {{10, 20}, {0, 0}};
    KT_EXPECT_EQ(t, subtract_range(r, 2, 12, 15), 0);
    const range split[2] = {{10, 12}, {15, 20}};
    KT_EXPECT(t, same(r, split, 2));

    // No free slot: the lower half stays, the upper is dropped (never the
    // subtracted part kept) and the caller hears of it; the other slots are
    // still trimmed.
    range full[2] = {{10, 20}, {30, 40}};
    KT_EXPECT_EQ(t, subtract_range(full, 2, 12, 35), 0);  // trims, splits nothing
    const range trimmed[2] = {{10, 12}, {35, 40}};
    KT_EXPECT(t, same(full, trimmed, 2));
    range tight[2] = {{10, 20}, {30, 40}};
    KT_EXPECT_EQ(t, subtract_range(tight, 2, 32, 35), -ENOSPC);
    const range kept[2] = {{10, 20}, {30, 32}};
    KT_EXPECT(t, same(tight, kept, 2));

    // Covering removes; outside changes nothing.
    range c[2] = {{10, 20}, {30, 40}};
    KT_EXPECT_EQ(t, subtract_range(c, 2, 0, 25), 0);
    KT_EXPECT_EQ(t, subtract_range(c, 2, 50, 60), 0);
    const range covered[2] = {{0, 0}, {30, 40}};
    KT_EXPECT(t, same(c, covered, 2));
}

KTEST_SUITE(range_clean_sort) {
    range r[4] = {{0, 0}, {50, 60}, {0, 0}, {10, 20}};
    KT_EXPECT_EQ(t, clean_sort_range(r, 4), 2);
    const range want[4] = {{10, 20}, {50, 60}, {0, 0}, {0, 0}};
    KT_EXPECT(t, same(r, want, 4));
    range none[2] = {};
    KT_EXPECT_EQ(t, clean_sort_range(none, 2), 0);
}
