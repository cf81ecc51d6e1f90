// tmpfs throughput through the file interface, in simulator instructions
// (twice the CP0 Count delta) per 4 KiB; nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/err.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/shmem_fs.h>

#include "fs/tests/fixture.h"

// Three passes over the same 1 MiB of one file, a page at a time, are timed separately: the first
// write fills an empty file, the read and second write find its pages present, so pass order
// matters.
KTEST_SUITE(bench_tmpfs_rw) {
    constexpr unsigned long kBytes = 1UL << 20;
    // Static, so a whole page stays off the kernel stack.
    static char buf[PAGE_SIZE];
    file* f = shmem_file_setup("bench", 0, AREA_NO_RESERVE);
    KT_ASSERT(t, !IS_ERR(f));
    kernel_ds_scope ds;
    unsigned long done = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long off = 0; off < kBytes; off += PAGE_SIZE) done += kernel_write(f, buf, PAGE_SIZE, off) == PAGE_SIZE;
    // Unsigned subtraction stays right if the counter wraps once during a pass.
    u32 wr = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned long off = 0; off < kBytes; off += PAGE_SIZE) done += kernel_read(f, off, buf, PAGE_SIZE) == PAGE_SIZE;
    u32 rd = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned long off = 0; off < kBytes; off += PAGE_SIZE) done += kernel_write(f, buf, PAGE_SIZE, off) == PAGE_SIZE;
    u32 rewr = static_cast<u32>(get_cycles()) - start;
    // One tally spans all passes: 3 * 256 = 768 full-page transfers; a short or failed one is not
    // counted.
    KT_EXPECT_EQ(t, done, 3 * kBytes / PAGE_SIZE);
    fput(f);
    unsigned long pages = kBytes / PAGE_SIZE;
    // For example, a delta of 128000 gives 256000 / 256 = 1000.
    printk(KERN_INFO "bench: tmpfs write, new pages             %lu instructions/4KiB\n", wr * 2UL / pages);
    printk(KERN_INFO "bench: tmpfs read                         %lu instructions/4KiB\n", rd * 2UL / pages);
    printk(KERN_INFO "bench: tmpfs rewrite                      %lu instructions/4KiB\n", rewr * 2UL / pages);
}
