// Fault and fork costs, in simulator instructions (twice the CP0 Count
// delta). Nothing here fails on speed; the checks only make sure the
// measured work was done.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "vm_fixture.h"

using namespace vm_test;

namespace {
constexpr unsigned long kPages = 64;
u32 per_page(u32 delta) { return delta * 2 / kPages; }
}  // namespace

KTEST_SUITE(bench_vm_faults) {
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(kPages * PAGE_SIZE);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    u32 ok = 0;
    // Each store takes a fault from the kernel copy routine: the figure
    // includes the exception road and the copy of four bytes.
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long i = 0; i < kPages; i++) ok += put_u32(a + i * PAGE_SIZE, i);
    u32 first_touch = static_cast<u32>(get_cycles()) - start;

    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    start = static_cast<u32>(get_cycles());
    for (unsigned long i = 0; i < kPages; i++) ok += put_u32(a + i * PAGE_SIZE, ~i);
    u32 cow = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    mmput(child);
    u32 teardown = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    ok += vm_munmap(a, kPages * PAGE_SIZE) == 0;
    u32 unmap = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, ok, 2 * kPages + 1);
    printk(KERN_INFO "bench: anonymous first-touch write fault  %u instructions/page\n", per_page(first_touch));
    printk(KERN_INFO "bench: copy-on-write fault after fork     %u instructions/page\n", per_page(cow));
    printk(KERN_INFO "bench: child teardown (%lu shared pages)   %u instructions/page\n", kPages, per_page(teardown));
    printk(KERN_INFO "bench: munmap of %lu private pages        %u instructions/page\n", kPages, per_page(unmap));
}

// Fork of a 16 MiB dirty heap: the page-table copy and the write-protection.
KTEST_SUITE(bench_vm_fork_16m) {
    constexpr unsigned long len = 16UL << 20;
    // The heap and the child's claim on it are committed twice over: a
    // board whose media reservation leaves less than 48 MiB to the kernel
    // (256 MB with the default region) cannot lend that much.
    if ((totalram_pages << PAGE_SHIFT) < 3 * len) {
        printk(KERN_INFO "bench: fork of a 16 MiB dirty heap        not run (%lu KiB of memory)\n",
               totalram_pages << (PAGE_SHIFT - 10));
        return;
    }
    user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long a = map_anon(len);
    KT_ASSERT(t, !IS_ERR_VALUE(a));
    unsigned long ok = 0;
    for (unsigned long off = 0; off < len; off += PAGE_SIZE) ok += put_u32(a + off, 1);
    KT_EXPECT_EQ(t, ok, len / PAGE_SIZE);
    u32 start = static_cast<u32>(get_cycles());
    mm_struct* child = dup_mm(current);
    u32 fork = static_cast<u32>(get_cycles()) - start;
    KT_ASSERT(t, child);
    KT_EXPECT_EQ(t, rss(child, RSS_ANON), static_cast<long>(len / PAGE_SIZE));
    mmput(child);
    printk(KERN_INFO "bench: fork of a 16 MiB dirty heap        %u instructions\n", fork * 2);
}
