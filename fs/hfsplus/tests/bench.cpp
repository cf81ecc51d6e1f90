// HFS+ figures in simulator instructions (twice the CP0 Count delta):
// sequential read per 4 KiB through a loop unit, lookups of names met for
// the first time in a directory of HFSPLUS_FIXTURE_BENCH_MANY names (exact
// and in another case), and listing that directory. Nothing here fails on
// speed.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "hfs_fixture.h"

namespace {

void lookups(ktest* t, fat_image& img, const char* how, const char* fmt) {
    constexpr unsigned kLookups = 30;
    char path_fmt[48];
    snprintf(path_fmt, sizeof(path_fmt), "%%s/big/%s", fmt);
    u32 spent;
    unsigned found = time_lookups(path_fmt, img.dir(), HFSPLUS_FIXTURE_BENCH_MANY, kLookups, &spent);
    KT_EXPECT_EQ(t, found, kLookups);
    char what[64];
    snprintf(what, sizeof(what), "lookup in the directory (%s)", how);
    bench_report("hfsplus", what, spent, kLookups, "lookup");
}

}  // namespace

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    fat_image img(hfsplus_image("bench").start, hfsplus_image("bench").end, "hfsbench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "") == 0);
    char p[80];
    constexpr unsigned long kPages = 256;  // the 1 MiB file
    bench_sequential_read(t, "hfsplus", img.at("/seq.bin", p, sizeof(p)), kPages);
    lookups(t, img, "exact", "f_%06u.data");
    lookups(t, img, "other case", "F_%06u.DATA");
    u32 start = static_cast<u32>(get_cycles());
    long n = fat_list(img.at("/big", p, sizeof(p)), nullptr, 0);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(HFSPLUS_FIXTURE_BENCH_MANY));
    bench_report("hfsplus", "directory reading", listing, static_cast<unsigned long>(n > 0 ? n : 1), "entry");
    printk(KERN_INFO "bench: hfsplus directory of %d names\n", HFSPLUS_FIXTURE_BENCH_MANY);
}
