// Readahead windows on a block-device file, counted in pages and requests
// reaching the disk: a sequential reader gets growing windows, each read
// in one request, started at the marked page; small random reads read
// only what they ask for.
#include <ulvek/pagemap.h>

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
