// Allocation failures end in a report and an empty result, never a crash:
// the order limit, and a large order once the zone has none left.
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>

#include "tests/kernel/log-count.h"

KTEST_SUITE(allocation_failures) {
    KT_EXPECT(t, alloc_pages(gfp_kernel | gfp_no_warn, MAX_ORDER) == nullptr);
    KT_EXPECT(t, alloc_pages(gfp_atomic | gfp_no_warn, MAX_ORDER + 3) == nullptr);
    // Take every 4 MiB block; the next request fails (costly orders do not
    // retry), single frames are still served, and everything comes back.
    static page* held[256];
    unsigned n = 0;
    while (n < 256 && (held[n] = alloc_pages(gfp_kernel | gfp_no_warn, MAX_ORDER - 1))) ++n;
    // Start-up work still running (a disk probe) may free a block meanwhile:
    // such blocks are taken too, until a request without retries fails
    // (reported once).
    page* more = nullptr;
    while (n < 256 && (more = alloc_pages(gfp_kernel | gfp_no_retry, MAX_ORDER - 1))) held[n++] = more;
    KT_EXPECT(t, n > 0 && n < 256);
    KT_EXPECT(t, more == nullptr);
    page* one = alloc_pages(gfp_kernel, 0);
    KT_EXPECT(t, one != nullptr);
    if (one) __free_pages(one, 0);
    while (n) __free_pages(held[--n], MAX_ORDER - 1);
    page* again = alloc_pages(gfp_kernel | gfp_no_warn, MAX_ORDER - 1);
    KT_EXPECT(t, again != nullptr);
    if (again) __free_pages(again, MAX_ORDER - 1);
}

// Above the largest order the request fails at once; without no-warn the
// first such caller is reported, at the place the limit is known by.
KTEST_SUITE(allocation_above_largest_order_reported_once) {
    printk(KERN_INFO "mm: order limit mark\n");
    KT_EXPECT(t, alloc_pages(gfp_kernel, MAX_ORDER) == nullptr);
    KT_EXPECT(t, alloc_pages(gfp_kernel, MAX_ORDER + 1) == nullptr);
    KT_EXPECT_EQ(t, log_count(" at mm/page_alloc:2621 ", "mm: order limit mark"), 1);
}
