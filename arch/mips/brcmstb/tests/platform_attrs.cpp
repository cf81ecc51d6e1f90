// The "brcmstb" platform device's attributes read and written through
// sysfs: chip and processor facts, one bmem.N per reserved region, the
// knobs' parsing rules, the SATA power callback and the memory timeout.
#include <asm/bmem.h>
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>

#include "tests/kernel/sysfs-files.h"

namespace {

// The checks below use its low 17 bits: bits 0 to 15 hold the count and bit 16 turns self-refresh
// on.
constexpr u32 MEMC_DDR_SELF_REFRESH = 0x3B2020;

int sata_events[4];
int sata_calls;
int sata_result;
// Only the first four events are stored but every call is counted, so a surplus call shows in the
// count without running over the array. A null cookie gives success and any other gives
// sata_result, which lets one function serve both registrations below.
int record_sata(int event, void* cookie) {
    if (sata_calls < 4) sata_events[sata_calls] = event;
    sata_calls++;
    return cookie ? sata_result : 0;
}

}  // namespace

KTEST_SUITE(platform_attributes) {
    sysfs_files sys("/ktbrcm");
    KT_ASSERT(t, sys.mounted());
    char buf[512];
    // These are start-up values compared as whole strings, newline included, so this table has to
    // be read before the knobs further down are written.
    struct {
        const char* file;
        const char* want;
    } facts[] = {
        {"chip_id", "7362\n"},
        {"cpu_name", "Broadcom BMIPS4380\n"},
        {"cache_max_writeback", "64\n"},
        {"cache_max_writethrough", "256\n"},
        {"cache_prefetch_enabled", "1\n"},
        {"halt_mode", "1\n"},
        {"standby_flags", "0x0\n"},
        {"ddr_timeout", "0\n"},
        {"time_at_wakeup", "0x0 0x0\n"},
    };
    for (auto& f : facts) {
        snprintf(buf, sizeof buf, "devices/platform/brcmstb/%s", f.file);
        // The value needs its own buffer because buf holds the path during the read.
        char text[64];
        KT_EXPECT(t, sys.read(buf, text, sizeof text) > 0);
        KT_EXPECT_STREQ(t, text, f.want);
    }
    // The length is 165 bytes, fifteen fields of eleven characters, so the final newline sits at
    // index 164.
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/bmips4380_core_regs", buf, sizeof buf) == 15 * 11);
    KT_EXPECT_EQ(t, buf[15 * 11 - 1], '\n');
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/cp0_brcm_regs", buf, sizeof buf) == 8 * 11);

    // One bmem.N per reserved region, and none past them.
    unsigned long start, size;
    // n outlives the loop: it ends as the first number without a region, which is the name that
    // must be absent. With no regions at all that is bmem.0.
    int n = 0;
    for (; bmem_region_info(n, &start, &size) == 0; n++) {
        char path[64], want[32], got[32];
        snprintf(path, sizeof path, "devices/platform/brcmstb/bmem.%d", n);
        snprintf(want, sizeof want, "0x%08lx 0x%08lx\n", start, size);
        KT_EXPECT(t, sys.read(path, got, sizeof got) > 0);
        KT_EXPECT_STREQ(t, got, want);
    }
    snprintf(buf, sizeof buf, "devices/platform/brcmstb/bmem.%d", n);
    char none[32];
    KT_EXPECT_EQ(t, sys.read(buf, none, sizeof none), static_cast<long>(-ENOENT));

    // Knobs: parsing and the stored forms.
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/halt_mode", "5"), 1L);
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/halt_mode", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    // The digits are taken as hexadecimal without a prefix, and a successful write returns the
    // length it was given, here 2.
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/standby_flags", "1f"), 2L);
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/standby_flags", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0x1f\n");
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/standby_flags", "0"), 1L);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/standby_timeout", "x"), static_cast<long>(-EINVAL));

    // SATA power: refused without a callback, else the callback's word.
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/sata_power", "1"), static_cast<long>(-EINVAL));
    KT_ASSERT(t, brcm_pm_register_cb("sata", record_sata, nullptr) == 0);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/sata_power", "1"), 1L);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/sata_power", "0"), 1L);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/sata_power", "on"), static_cast<long>(-EINVAL));
    // Writing 1 arrived as event 16 and writing 0 as event 2, in that order. A count of 2 also
    // shows that "on" was turned down before reaching the callback.
    KT_EXPECT(t, sata_calls == 2 && sata_events[0] == 16 && sata_events[1] == 2);
    KT_EXPECT_EQ(t, brcm_pm_unregister_cb("sata"), 0);
    // Only the address matters: being non-null, it makes record_sata return the error set next,
    // which must come back as the result of the write.
    static int cookie;
    sata_result = -EBUSY;
    KT_ASSERT(t, brcm_pm_register_cb("sata", record_sata, &cookie) == 0);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/sata_power", "1"), static_cast<long>(-EBUSY));
    KT_EXPECT_EQ(t, brcm_pm_unregister_cb("sata"), 0);
    // Called directly with no callback registered, this still changes what the attribute reads, so
    // it is set back to 0 afterwards.
    brcm_pm_sata3(1);
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/sata_power", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    brcm_pm_sata3(0);

    // Start-up programmed the memory timeout with its initial 0: every
    // count bit set, self-refresh off.
    KT_EXPECT(t, brcm_pm_enabled);
    KT_EXPECT_EQ(t, BDEV_RD(MEMC_DDR_SELF_REFRESH) & 0x1ffff, 0xffffu);
    // The memory timeout: any non-zero value programs the one count.
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/ddr_timeout", "7"), 1L);
    // 0x10dff is bit 16 plus a count of 0xdff; the 7 written appears nowhere in it.
    KT_EXPECT_EQ(t, BDEV_RD(MEMC_DDR_SELF_REFRESH) & 0x1ffff, 0x10dffu);
    KT_EXPECT_EQ(t, sys.write("devices/platform/brcmstb/ddr_timeout", "0"), 1L);
    KT_EXPECT_EQ(t, BDEV_RD(MEMC_DDR_SELF_REFRESH) & 0x10000, 0u);
    KT_EXPECT(t, sys.read("devices/platform/brcmstb/ddr_timeout", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
}
