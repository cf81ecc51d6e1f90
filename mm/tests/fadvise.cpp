// File advice on a block-device file: read-ahead and dropping of cached
// pages counted in the mapping, the window and mode bits, and the errors.
#include <ulvek/backing-dev.h>
#include <ulvek/pagemap.h>

#include "../../block/tests/ram_disk_fixture.h"

extern "C" long sys_fadvise64_64(int fd, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, int advice);

namespace {

enum { NORMAL, RANDOM, SEQUENTIAL, WILLNEED, DONTNEED, NOREUSE };

long advise(long fd, loff_t off, loff_t len, int advice) {
    return sys_fadvise64_64(static_cast<int>(fd), 0, static_cast<u32>(off), static_cast<u32>(off >> 32),
                            static_cast<u32>(len), static_cast<u32>(len >> 32), advice);
}

}  // namespace

KTEST_SUITE(fadvise_cache_and_window) {
    kernel_ds_scope ds;
    ram_disk_node d("fadv", 13, 256);  // 32 pages
    KT_ASSERT(t, d.ok());
    long fd = d.open(O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    address_space* m = f->f_mapping;

    // Will-need reads the range's pages in (bytes 4096..20479: pages 1-4).
    unsigned long reads = d.pages_read();
    KT_EXPECT_EQ(t, advise(fd, 4096, 5 * 4096 - 4096, WILLNEED), 0L);
    KT_EXPECT_EQ(t, m->nrpages, 4UL);
    KT_EXPECT_EQ(t, d.pages_read() - reads, 4UL);
    // Don't-need drops only whole pages inside the range.
    KT_EXPECT_EQ(t, advise(fd, 4096 + 100, 200, DONTNEED), 0L);
    KT_EXPECT_EQ(t, m->nrpages, 4UL);
    // From the first whole page to the last byte's page: pages 2 and 3.
    KT_EXPECT_EQ(t, advise(fd, 4096 + 100, 2 * 4096, DONTNEED), 0L);
    KT_EXPECT_EQ(t, m->nrpages, 2UL);
    // Length 0 runs to the end of the file.
    KT_EXPECT_EQ(t, advise(fd, 0, 0, DONTNEED), 0L);
    KT_EXPECT_EQ(t, m->nrpages, 0UL);

    // The window and the random bit.
    unsigned long window = inode_to_bdi(m->host)->read_ahead_pages;
    KT_EXPECT_EQ(t, advise(fd, 0, 0, RANDOM), 0L);
    KT_EXPECT(t, f->f_mode & FMODE_RANDOM);
    KT_EXPECT_EQ(t, advise(fd, 0, 0, SEQUENTIAL), 0L);
    KT_EXPECT(t, !(f->f_mode & FMODE_RANDOM));
    KT_EXPECT_EQ(t, f->f_ra.max_pages, 2 * window);
    KT_EXPECT_EQ(t, advise(fd, 0, 0, NORMAL), 0L);
    KT_EXPECT_EQ(t, f->f_ra.max_pages, window);
    KT_EXPECT_EQ(t, advise(fd, 0, 0, NOREUSE), 0L);
    fput(f);

    int pipe_fds[2];
    KT_ASSERT(t, sys_pipe2(pipe_fds, 0) == 0);
    struct {
        const char* name;
        long fd;
        loff_t len;
        int advice;
        long want;
    } const cases[] = {
        {"unknown advice", fd, 0, NOREUSE + 1, -EINVAL},
        {"negative length", fd, -1, NORMAL, -EINVAL},
        {"closed descriptor", 999, 0, NORMAL, -EBADF},
        {"pipe", pipe_fds[0], 0, NORMAL, -ESPIPE},
    };
    for (auto& c : cases)
        if (!KT_EXPECT_EQ(t, advise(c.fd, 0, c.len, c.advice), c.want)) pr_err("ktest: fadvise %s\n", c.name);
    ignore_result(sys_close(pipe_fds[0]));
    ignore_result(sys_close(pipe_fds[1]));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}
