// UDF figures in simulator instructions (twice the CP0 Count delta),
// beside the ISO 9660 and FAT ones: sequential read per 4 KiB through a
// loop unit, lookups of names met for the first time in a directory of
// UDF_FIXTURE_BENCH_MANY names, and reading that directory. Nothing here
// fails on speed.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../../fat/tests/fat_fixture.h"
#include "udf_fixtures.h"

namespace {

const udf_fixture_image& bench_image() {
    for (const auto& img : udf_fixture_images)
        if (!strcmp(img.name, "bench")) return img;
    return udf_fixture_images[0];
}

}  // namespace

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    fat_image img(bench_image().start, bench_image().end, "udfbench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("udf", "") == 0);
    char p[80];
    constexpr unsigned long kPages = 256;  // the 1 MiB file
    bench_sequential_read(t, "udf", img.at("/seq.bin", p, sizeof(p)), kPages);

    constexpr unsigned kLookups = 30;
    u32 spent;
    unsigned found = time_lookups("%s/big/f_%06u.data", img.dir(), UDF_FIXTURE_BENCH_MANY, kLookups, &spent);
    KT_EXPECT(t, found > kLookups * 9 / 10);  // a name may come twice
    bench_report("udf", "lookup in the directory", spent, kLookups, "lookup");

    u32 start = static_cast<u32>(get_cycles());
    long n = fat_list(img.at("/big", p, sizeof(p)), nullptr, 0);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(UDF_FIXTURE_BENCH_MANY));
    bench_report("udf", "directory reading", listing, static_cast<unsigned long>(n > 0 ? n : 1), "entry");
    printk(KERN_INFO "bench: udf directory of %d names\n", UDF_FIXTURE_BENCH_MANY);
}
