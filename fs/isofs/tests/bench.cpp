// ISO 9660 figures in simulator instructions (twice the CP0 Count delta),
// beside the FAT ones: sequential read per 4 KiB through a loop unit, and
// lookups of names met for the first time in a directory of
// ISO_FIXTURE_BENCH_MANY names, by their Rock Ridge names and by their
// Joliet names. Nothing here fails on speed.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../../fat/tests/fat_fixture.h"
#include "iso_fixtures.h"

namespace {

const iso_fixture_image& bench_image() {
    for (const auto& img : iso_fixture_images)
        if (!strcmp(img.name, "bench")) return img;
    return iso_fixture_images[0];
}

void lookups(ktest* t, fat_image& img, const char* how, const char* fmt) {
    constexpr unsigned kLookups = 30;
    char path_fmt[48];
    snprintf(path_fmt, sizeof(path_fmt), "%%s/big/%s", fmt);
    u32 spent;
    unsigned found = time_lookups(path_fmt, img.dir(), ISO_FIXTURE_BENCH_MANY, kLookups, &spent);
    KT_EXPECT(t, found > kLookups * 9 / 10);  // a name may come twice
    char what[64];
    snprintf(what, sizeof(what), "lookup in the directory (%s)", how);
    bench_report("iso9660", what, spent, kLookups, "lookup");
}

}  // namespace

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    fat_image img(bench_image().start, bench_image().end, "isobench");
    KT_ASSERT(t, img.ok());
    KT_ASSERT(t, img.mount("iso9660", "") == 0);
    char p[80];
    constexpr unsigned long kPages = 256;  // the 1 MiB file
    bench_sequential_read(t, "iso9660", img.at("/seq.bin", p, sizeof(p)), kPages);

    lookups(t, img, "Rock Ridge, exact", "f_%06u.data");
    u32 start = static_cast<u32>(get_cycles());
    long n = fat_list(img.at("/big", p, sizeof(p)), nullptr, 0);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(ISO_FIXTURE_BENCH_MANY));
    bench_report("iso9660", "directory reading (Rock Ridge)", listing, static_cast<unsigned long>(n > 0 ? n : 1), "entry");
    img.umount();
    KT_ASSERT(t, img.mount("iso9660", "norock") == 0);
    lookups(t, img, "Joliet, case-insensitive", "F_%06u.DATA");
    printk(KERN_INFO "bench: iso9660 directory of %d names\n", ISO_FIXTURE_BENCH_MANY);
}
