// Page counters: hierarchy charges that fail cleanly, limits, parsing, and
// over-uncharging stopping at zero.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/page_counter.h>
#include <ulvek/printk.h>

#include "tests/kernel/log-count.h"

KTEST_SUITE(page_counter_hierarchy) {
    page_counter root, mid, leaf;
    page_counter_init(&root, nullptr);
    page_counter_init(&mid, &root);
    page_counter_init(&leaf, &mid);
    root.limit_pages = 10;
    page_counter* failing = nullptr;
    KT_EXPECT_EQ(t, page_counter_try_charge(&leaf, 8, &failing), 0);
    // Fails at the root after passing both lower levels: nothing stays.
    KT_EXPECT_EQ(t, page_counter_try_charge(&leaf, 3, &failing), -ENOMEM);
    KT_EXPECT(t, failing == &root);
    KT_EXPECT_EQ(t, page_counter_read(&leaf), 8u);
    KT_EXPECT_EQ(t, page_counter_read(&mid), 8u);
    KT_EXPECT_EQ(t, page_counter_read(&root), 8u);
    KT_EXPECT_EQ(t, root.failcnt, 1u);
    KT_EXPECT_EQ(t, mid.failcnt + leaf.failcnt, 0u);
    KT_EXPECT_EQ(t, root.peak_usage, 8u);
    // Limits below the usage are refused; equal is fine.
    KT_EXPECT_EQ(t, page_counter_limit(&mid, 7), -EBUSY);
    KT_EXPECT_EQ(t, mid.limit_pages, PAGE_COUNT_UNLIMITED);
    KT_EXPECT_EQ(t, page_counter_limit(&mid, 8), 0);
    // Uncharging more than was charged stops at zero on every level, with
    // one warning in all.
    pr_info("mm: page counter mark\n");
    page_counter_uncharge(&leaf, 9);
    KT_EXPECT_EQ(t, log_count(" at mm/page_counter:26 ", "mm: page counter mark"), 1);
    KT_EXPECT_EQ(t, page_counter_read(&leaf), 0u);
    KT_EXPECT_EQ(t, page_counter_read(&root), 0u);
    KT_EXPECT_EQ(t, page_counter_try_charge(&leaf, 8, &failing), 0);
    KT_EXPECT_EQ(t, page_counter_read(&root), 8u);
}

KTEST_SUITE(page_counter_memparse_table) {
    struct {
        const char* text;
        const char* max;
        int err;
        u32 pages;
    } cases[] = {
        {"max", "max", 0, PAGE_COUNT_UNLIMITED},
        {"-1", "-1", 0, PAGE_COUNT_UNLIMITED},
        {"4097", "max", 0, 1},
        {"1k", "max", 0, 0},
        {"8M", "max", 0, 2048},
        {"12x", "max", -EINVAL, 0},
        {"8796093022208", "max", 0, PAGE_COUNT_UNLIMITED},
    };
    for (auto& c : cases) {
        u32 pages = 0;
        bool ok = KT_EXPECT_EQ(t, page_counter_memparse(c.text, c.max, &pages), c.err);
        if (!c.err) ok &= KT_EXPECT_EQ(t, pages, c.pages);
        if (!ok) pr_err("ktest: memparse %s\n", c.text);
    }
}
