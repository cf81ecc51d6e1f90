// The quirk list: built-in rows matched as prefixes in table order, entries
// written to /proc/scsi/device_info matched exactly and ahead of them.
#include <ulvek/ktest.h>

#include "drivers/scsi/scsi_priv.h"
#include "tests/kernel/sysfs-files.h"

KTEST_SUITE(quirk_list) {
    struct {
        const char* vendor;  // 8 bytes
        const char* model;   // 16 bytes
        u32 flags;
    } const cases[] = {
        {"TEXEL   ", "CD-ROM          ", 0x1},
        {"ANYBODY ", "Scanner 3000    ", 0x1},
        {"Promise ", "VTrak E610f     ", 0x20000040},
        {"Promise ", "Other           ", 0x40},
        {"ULVEK   ", "RAM DISK        ", 0},
    };
    for (auto& c : cases) KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, c.vendor, c.model), c.flags);

    sysfs_files proc("/quirkproc", "proc");
    KT_EXPECT_EQ(t, proc.write("scsi/device_info", "QVENDOR:QMODEL:0x400000"), 23);
    // Without its flags field an entry is refused; the write still counts.
    KT_EXPECT_EQ(t, proc.write("scsi/device_info", "ABC:DEF"), 7);
    static char text[16384];
    KT_ASSERT(t, proc.read("scsi/device_info", text, sizeof(text)) > 0);
    KT_EXPECT(t, !strncmp(text, "'QVENDOR ' 'QMODEL          ' 0x400000\n", 39));
    KT_EXPECT(t, strstr(text, "'ABC") == nullptr);
    KT_EXPECT(t, strstr(text, "'Aashima' 'IMAGERY 2400SP' 0x1\n") != nullptr);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "QVENDOR ", "QMODEL          "), 0x400000u);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "QVENDOR ", "QMODEL-X        "), 0u);
}
