// ext4 read figures on the RAM disk, in simulator instructions (twice the
// CP0 Count delta): a 4 KiB buffered read cold and cached, a lookup of a
// name not yet cached in the large indexed directory, and reading that
// directory. Nothing here fails on speed. The image's directory holds
// EXT4_FIXTURE_BENCH_MANY names (EXT4_BENCH_MANY=100000 at build time for
// the full-size figure).
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "ext4_fixture.h"

namespace {

void report(const char* what, u32 cycles, unsigned long count, const char* unit) {
    unsigned long long instr = cycles * 2ULL;
    printk(KERN_INFO "bench: ext4 %-40s %8llu instructions/%s\n", what, instr / (count ? count : 1), unit);
}

}  // namespace

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m("bench", "bench");
    KT_ASSERT(t, m.ok());
    char p[80];
    static char buf[4096];
    constexpr unsigned long kPages = 64;  // the 256 KiB file
    long fd = sys_openat(AT_FDCWD, m.at("/files/f_256k", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    unsigned long ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_read(fd, buf, 4096) == 4096;
    u32 cold = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, 0), 0L);
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_read(fd, buf, 4096) == 4096;
    u32 cached = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, 2 * kPages);
    report("sequential read, cold (per 4 KiB)", cold, kPages, "4KiB");
    report("sequential read, cached (per 4 KiB)", cached, kPages, "4KiB");

    // Lookups of names met for the first time: the index walk, the leaf
    // search and a new dentry each.
    constexpr unsigned kLookups = 2000;
    prandom_state rnd;
    prandom_seed_state(&rnd, 7, 8, 9, 10);
    unsigned found = 0;
    user_stat64 st;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kLookups; k++) {
        snprintf(p, sizeof(p), "%s/many/entry_%06u", m.dir(), prandom_u32_state(&rnd) % EXT4_FIXTURE_BENCH_MANY);
        found += sys_lstat64(p, &st) == 0;
    }
    u32 lookups = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT(t, found > kLookups * 9 / 10);  // a name may come twice
    report("lookup in the large directory", lookups, kLookups, "lookup");
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kLookups; k++) {
        snprintf(p, sizeof(p), "%s/many/absent_%06u", m.dir(), k);
        found += sys_lstat64(p, &st) == 0;
    }
    u32 misses = static_cast<u32>(get_cycles()) - start;
    report("lookup of an absent name", misses, kLookups, "lookup");

    bool dup;
    start = static_cast<u32>(get_cycles());
    long n = ext4_count_entries(m.at("/many", p, sizeof(p)), 32768, &dup);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(EXT4_FIXTURE_BENCH_MANY));
    report("directory reading in hash order", listing, static_cast<unsigned long>(n), "entry");
    printk(KERN_INFO "bench: ext4 directory of %d names\n", EXT4_FIXTURE_BENCH_MANY);
}
