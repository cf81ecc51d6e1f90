// HFS figures in simulator instructions (twice the CP0 Count delta):
// sequential read per 4 KiB through a loop unit, lookups of names met for
// the first time in a directory of HFS_FIXTURE_BENCH_MANY names (exact
// and in another case), and listing that directory. Nothing here fails on
// speed.
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "hfs_fixture.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    fat_image img(hfs_image("bench").start, hfs_image("bench").end, "hfscbench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfs", "") == 0);
    bench_read_lookup_list(t, img, "hfs", HFS_FIXTURE_BENCH_MANY, "f-%06u.data", "F-%06u.DATA");
}
