// Readahead windows on a block-device file, counted in pages and requests
// reaching the disk: a sequential reader gets growing windows, each read
// in one request, started at the marked page; small random reads read
// only what they ask for.
#include <ulvek/pagemap.h>
#include <ulvek/slab.h>

#include "ram_disk_fixture.h"

KTEST_SUITE(readahead_windows_sequential_and_random) {
    kernel_ds_scope ds;
    ram_disk_node d("pcra", 6, 4096);  // 2 MiB, 4 KiB blocks: one read per page
    KT_ASSERT(t, d.ok());
    static char buf[4096];
    long fd = d.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    unsigned long base = d.reads(), base_pages = d.pages_read();
    // Sequential: page 0 gets a first window of 4 (3 of them lookahead);
    // reaching the mark at page 1 reads the next 8; pages 2 and 3 are
    // cached; the mark at page 4 reads the next 16. Each window is one
    // request: its pages follow each other on the disk.
    static const struct {
        unsigned long pages, requests;
    } after_read[] = {{4, 1}, {12, 2}, {12, 2}, {12, 2}, {28, 3}};
    for (auto& want : after_read) {
        KT_EXPECT_EQ(t, sys_read(fd, buf, 4096), 4096);
        KT_EXPECT_EQ(t, d.pages_read() - base_pages, want.pages);
        KT_EXPECT_EQ(t, d.reads() - base, want.requests);
    }
    KT_EXPECT_EQ(t, memcmp(buf, d.data() + 4 * 4096, 4096), 0);
    ignore_result(sys_close(fd));

    // The last close dropped the cache: random single-page reads now read
    // one page each.
    fd = d.open(O_RDONLY);
    base = d.pages_read();
    static const unsigned pages[] = {200, 17, 90, 5, 311};
    for (unsigned pg : pages) KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, static_cast<loff_t>(pg) * 4096), 4096);
    KT_EXPECT_EQ(t, d.pages_read() - base, sizeof(pages) / sizeof(pages[0]));
    KT_EXPECT_EQ(t, memcmp(buf, d.data() + 311 * 4096, 4096), 0);
    // Reading past the end of the device gives nothing; across it, the rest.
    KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, 2 << 20), 0);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, (2 << 20) - 100), 100);
    ignore_result(sys_close(fd));
}

namespace {

unsigned invalidated;

// A cache's mark on a page it was asked to fill goes when the page is
// dropped, as a caching file system's invalidatepage does.
void drop_cache_mark(page* p, unsigned, unsigned) {
    invalidated++;
    ClearPageFlag(p, PG_private_2);
}

int fail_first_fill(void*, page* p) {
    unlock_page(p);
    return -EIO;
}

constexpr address_space_ops marked_aops = {.invalidatepage = drop_cache_mark};

}  // namespace

// A file system's readpages over a page filler: when the first fill
// fails, the pages left on the list are dropped with their private data
// invalidated, not freed still carrying it.
KTEST_SUITE(read_cache_pages_drops_the_rest_on_a_fill_error) {
    auto* m = static_cast<address_space*>(kmalloc(sizeof(address_space), GFP_KERNEL));
    KT_ASSERT(t, m);
    address_space_init_once(m);
    m->a_ops = &marked_aops;
    constexpr unsigned N = 4;
    page* pages[N] = {};
    LIST_HEAD(list);
    for (unsigned k = 0; k < N; k++) {
        pages[k] = alloc_page(GFP_KERNEL);
        KT_ASSERT(t, pages[k]);
        pages[k]->index = k;
        get_page(pages[k]);  // ours, to look at it afterwards
        if (k) SetPageFlag(pages[k], PG_private_2);
        list_add(&pages[k]->lru, &list);  // the tail is read first
    }
    invalidated = 0;
    KT_EXPECT_EQ(t, read_cache_pages(m, &list, fail_first_fill, nullptr), -EIO);
    KT_EXPECT(t, list_empty(&list));
    KT_EXPECT_EQ(t, invalidated, N - 1);
    for (unsigned k = 0; k < N; k++) {
        KT_EXPECT(t, !page_has_private(pages[k]) && !PageFlag(pages[k], PG_locked));
        ClearPageFlag(pages[k], PG_private_2);
        put_page(pages[k]);
    }
    truncate_inode_pages(m, 0);
    kfree(m);
}
