// HFS+ figures in simulator instructions (twice the CP0 Count delta):
// sequential read per 4 KiB through a loop unit, lookups of names met for
// the first time in a directory of HFSPLUS_FIXTURE_BENCH_MANY names (exact
// and in another case), and listing that directory. Nothing here fails on
// speed.
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "hfs_fixture.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    fat_image img(hfsplus_image("bench").start, hfsplus_image("bench").end, "hfsbench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("hfsplus", "") == 0);
    bench_read_lookup_list(t, img, "hfsplus", HFSPLUS_FIXTURE_BENCH_MANY, "f_%06u.data", "F_%06u.DATA");
}
