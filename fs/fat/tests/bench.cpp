// FAT32 figures in simulator instructions (twice the CP0 Count delta):
// sequential write and read per 4 KiB through a loop unit, and lookups of
// names met for the first time in a directory of FAT_FIXTURE_BENCH_MANY
// long names. Nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "fat_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

}  // namespace

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    fat_image img("bench", "bench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("vfat", "umask=022,utf8", 0) == 0);
    char p[80];
    static char buf[4096];
    memset(buf, 'w', sizeof(buf));
    constexpr unsigned long kPages = 256;  // a 1 MiB file
    long fd = sys_openat(AT_FDCWD, img.at("/seq.bin", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    unsigned long ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_write(fd, buf, 4096) == 4096;
    KT_EXPECT_EQ(t, sys_fsync(fd), 0L);
    u32 written = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, kPages);
    bench_report("fat", "sequential write and fsync (per 4 KiB)", written, kPages, "4KiB");
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "umask=022,utf8", 0) == 0);
    bench_sequential_read(t, "fat", img.at("/seq.bin", p, sizeof(p)), kPages);
    char head[64];
    KT_EXPECT_EQ(t, read_file(img.at("/seq.bin", p, sizeof(p)), head, sizeof(head)), 63L);
    KT_EXPECT_EQ(t, head[40], 'w');

    // Lookups of names met for the first time: a scan of the directory's
    // entries (its blocks cached after the first) and a new dentry each.
    // Each costs millions of instructions (a linear scan), and the count is
    // exact: a few dozen give the figure.
    constexpr unsigned kLookups = 30;
    u32 lookups;
    unsigned found = time_lookups("%s/big/F_%06u.DATA", img.dir(), FAT_FIXTURE_BENCH_MANY, kLookups, &lookups);
    KT_EXPECT(t, found > kLookups * 9 / 10);  // a name may come twice
    bench_report("fat", "lookup in the directory (case-insensitive)", lookups, kLookups, "lookup");
    user_stat64 st;
    start = static_cast<u32>(get_cycles());
    constexpr unsigned kMisses = 5;
    for (unsigned k = 0; k < kMisses; k++) {
        snprintf(p, sizeof(p), "%s/big/absent_%06u", img.dir(), k);
        found += sys_lstat64(p, &st) == 0;
    }
    u32 misses = static_cast<u32>(get_cycles()) - start;
    bench_report("fat", "lookup of an absent name", misses, kMisses, "lookup");
    start = static_cast<u32>(get_cycles());
    long n = fat_list(img.at("/big", p, sizeof(p)), nullptr, 0);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(FAT_FIXTURE_BENCH_MANY));
    bench_report("fat", "directory reading", listing, static_cast<unsigned long>(n > 0 ? n : 1), "entry");
    printk(KERN_INFO "bench: fat directory of %d names\n", FAT_FIXTURE_BENCH_MANY);
}
