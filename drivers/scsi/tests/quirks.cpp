// The quirk lists: built-in rows matched as prefixes in table order, entries
// from strings matched exactly and ahead of them, lists of other keys kept
// beside the global one, and a scanned unit taking its flags from them.
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "drivers/scsi/scsi_devinfo.h"
#include "drivers/scsi/scsi_priv.h"
#include "scsi_fixture.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// The whole of /proc/scsi/device_info, read a piece at a time: each read
// starts the walk again at its position.
long read_device_info(sysfs_files& proc, char* out, size_t n) {
    long total = 0;
    for (;;) {
        long r = proc.read("scsi/device_info", out + total, n - static_cast<size_t>(total), total);
        if (r < 0) return r;
        if (r == 0) return total;
        total += r;
    }
}

}  // namespace

KTEST_SUITE(quirk_list) {
    struct {
        const char* vendor;  // 8 bytes
        const char* model;   // 16 bytes
        u32 flags;
    } const cases[] = {
        {"TEXEL   ", "CD-ROM          ", 0x1},  // the earlier of two rows for it
        {"ANYBODY ", "Scanner 3000    ", 0x1},  // an empty vendor matches any
        {"Promise ", "VTrak E610f     ", 0x20000040},
        {"Promise ", "Other           ", 0x40},  // an empty model matches any
        {"  TEXEL ", "CD-ROM          ", 0x1},   // leading blanks are skipped
        {"texel   ", "CD-ROM          ", 0},     // case counts
        {"iomega  ", "jaz 1GB         ", 0x21},
        {"IOMEGA  ", "ZIP 250         ", 0x21},  // a prefix of the product
        {"SEAGATE ", "ST900MM0006     ", 0x4000000},
        {"SEAGATE ", "ST900MM000      ", 0},  // shorter than the row: no match
        {"ULVEK   ", "RAM DISK        ", 0},
    };
    for (auto& c : cases) KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, c.vendor, c.model), c.flags);

    sysfs_files proc("/quirkproc", "proc");
    KT_EXPECT_EQ(t, proc.write("scsi/device_info", "QVENDOR:QMODEL:0x400000"), 23);
    // Without its flags field an entry is refused; the write still counts.
    KT_EXPECT_EQ(t, proc.write("scsi/device_info", "ABC:DEF"), 7);
    static char text[16384];
    KT_ASSERT(t, read_device_info(proc, text, sizeof(text)) > 0);
    KT_EXPECT(t, !strncmp(text, "'QVENDOR ' 'QMODEL          ' 0x400000\n", 39));
    KT_EXPECT(t, strstr(text, "'ABC") == nullptr);
    KT_EXPECT(t, strstr(text, "'Aashima' 'IMAGERY 2400SP' 0x1\n") != nullptr);
    // A string entry is padded and matched exactly, blanks included.
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "QVENDOR ", "QMODEL          "), 0x400000u);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "QVENDOR ", "QMODEL-X        "), 0u);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, " QVENDOR", "QMODEL          "), 0u);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("QVENDOR ", "QMODEL          ", SCSI_DEVINFO_GLOBAL), 0);

    // Nothing matching: the default parameter, unless the unit has a word
    // of its own (as a host driver may set in slave_alloc).
    sysfs_files sys("/quirksys", "sysfs");
    KT_EXPECT_EQ(t, sys.write("module/scsi_mod/parameters/default_dev_flags", "4096\n"), 5);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "NOBODY  ", "NOTHING         "), 4096u);
    KT_EXPECT_EQ(t, sys.write("module/scsi_mod/parameters/default_dev_flags", "0\n"), 2);
    auto* own = static_cast<scsi_device*>(kzalloc(sizeof(scsi_device), GFP_KERNEL));
    KT_ASSERT(t, own);
    own->own_quirks = BLIST_ALL_LUNS;
    KT_EXPECT_EQ(t, scsi_get_device_flags(own, "NOBODY  ", "NOTHING         "), BLIST_ALL_LUNS);
    KT_EXPECT_EQ(t, scsi_get_device_flags(own, "TEXEL   ", "CD-ROM          "), 0x1u);
    kfree(own);
}

// A list of another key: its own entries and errors, named in
// /proc/scsi/device_info after the global list, and gone with its key.
KTEST_SUITE(quirk_keyed_lists) {
    constexpr int key = 7;
    KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(nullptr, "ACME    ", "WIDGET          ", key), -EINVAL);
    KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "ACME", "WIDGET", nullptr, 0x40, key), -EINVAL);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("ACME    ", "WIDGET          ", key), -EINVAL);
    KT_ASSERT(t, scsi_dev_info_add_list(key, "kt-quirks") == 0);
    KT_EXPECT_EQ(t, scsi_dev_info_add_list(key, "again"), -EEXIST);
    KT_EXPECT_EQ(t, scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr), -EEXIST);

    KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "ACME", "WIDGET", nullptr, 0x40, key), 0);
    KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(false, "ACME", "GADGET", "0x20", 0, key), 0);
    // The same entry twice: the later one, at the head, is found first.
    KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(false, "ACME", "GADGET", "0x80", 0, key), 0);
    struct {
        const char* vendor;
        const char* model;
        s64 flags;
    } const cases[] = {
        {"ACME    ", "WIDGET 2        ", 0x40},
        {"ACME    ", "GADGET          ", 0x80},
        {"ACME    ", "GADGET2         ", 0},  // no default for a list of its own
        {"TEXEL   ", "CD-ROM          ", 0},  // nor the global list's rows
    };
    for (auto& c : cases) KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(nullptr, c.vendor, c.model, key), c.flags);
    KT_EXPECT_EQ(t, scsi_get_device_flags(nullptr, "ACME    ", "GADGET          "), 0u);

    sysfs_files proc("/quirkkeys", "proc");
    static char text[16384];
    KT_ASSERT(t, read_device_info(proc, text, sizeof(text)) > 0);
    const char* heading = strstr(text, "[kt-quirks]:\n");
    KT_ASSERT(t, heading);
    KT_EXPECT(t, strstr(text, "'Zzyzx' 'RocketStor 2000' 0x40\n") < heading);
    KT_EXPECT(t, !strcmp(heading, "[kt-quirks]:\n'ACME    ' 'GADGET          ' 0x80\n"
                                  "'ACME    ' 'GADGET          ' 0x20\n'ACME' 'WIDGET' 0x40\n"));

    // Deleting removes one entry at a time, the first that matches.
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("ACME    ", "GADGET          ", key), 0);
    KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(nullptr, "ACME    ", "GADGET          ", key), 0x20);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("ACME    ", "GADGET          ", key), 0);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("ACME    ", "GADGET          ", key), -ENOENT);
    KT_EXPECT_EQ(t, scsi_dev_info_remove_list(key), 0);
    KT_EXPECT_EQ(t, scsi_dev_info_remove_list(key), -EINVAL);
    KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(nullptr, "ACME    ", "WIDGET 2        ", key), -EINVAL);
    KT_ASSERT(t, read_device_info(proc, text, sizeof(text)) > 0);
    KT_EXPECT(t, strstr(text, "kt-quirks") == nullptr);
}

// An entry written before a scan reaches the unit: its marks and its word.
KTEST_SUITE(quirk_reaches_scanned_unit) {
    sysfs_files proc("/quirkscan", "proc");
    const char entry[] = "QUIRKRAM:FLAGGED DISK:0x803000";
    KT_ASSERT(t, proc.write("scsi/device_info", entry) == static_cast<ssize_t>(sizeof(entry) - 1));
    scsi_ram_lun plain, flagged;
    flagged.id = 1;
    flagged.vendor = "QUIRKRAM";
    flagged.model = "FLAGGED DISK";
    scsi_ram_lun* luns[] = {&plain, &flagged};
    scsi_ram_host* rh = scsi_ram_create(luns, 2);
    KT_ASSERT(t, rh);
    scsi_device* f = ram_sdev(rh, 1, 0);
    scsi_device* p = ram_sdev(rh, 0, 0);
    KT_ASSERT(t, f && p);
    KT_EXPECT_EQ(t, f->sdev_bflags, 0x803000u);
    KT_EXPECT(t, f->no_start_on_add && f->skip_mode_page_8 && !f->skip_mode_page_3f);
    KT_EXPECT_EQ(t, queue_max_hw_sectors(f->request_queue), 512u);
    KT_EXPECT(t, queue_max_hw_sectors(p->request_queue) != 512);
    KT_EXPECT_EQ(t, p->sdev_bflags, 0u);
    KT_EXPECT(t, !p->no_start_on_add && !p->skip_mode_page_8);
    // The word a scan stored is not the unit's own: a later look-up for a
    // unit no entry matches follows the default as it is then.
    sysfs_files sys("/quirkscansys", "sysfs");
    KT_EXPECT_EQ(t, sys.write("module/scsi_mod/parameters/default_dev_flags", "4096\n"), 5);
    KT_EXPECT_EQ(t, scsi_get_device_flags(p, p->vendor, p->model), 4096u);
    p->sdev_bflags = 4096;
    KT_EXPECT_EQ(t, sys.write("module/scsi_mod/parameters/default_dev_flags", "0\n"), 2);
    KT_EXPECT_EQ(t, scsi_get_device_flags(p, p->vendor, p->model), 0u);
    scsi_ram_destroy(rh);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("QUIRKRAM", "FLAGGED DISK    ", SCSI_DEVINFO_GLOBAL), 0);
}

// A drive listed as keeping its medium locked is unlocked once it is
// found: one MODE SENSE more than a twin without the entry, and no lock.
KTEST_SUITE(quirk_unlocks_key_drive) {
    scsi_ram_lun plain, keyed;
    plain.removable = keyed.removable = true;
    keyed.id = 1;
    keyed.vendor = "INSITE";
    keyed.model = "I325VM";
    scsi_ram_lun* luns[] = {&plain, &keyed};
    scsi_ram_host* rh = scsi_ram_create(luns, 2);
    KT_ASSERT(t, rh);
    scsi_device* k = ram_sdev(rh, 1, 0);
    scsi_device* p = ram_sdev(rh, 0, 0);
    KT_ASSERT(t, k && p);
    KT_EXPECT(t, !k->lockable && p->lockable);
    KT_EXPECT_EQ(t, keyed.opcode_seen[MODE_SENSE], plain.opcode_seen[MODE_SENSE] + 1);
    scsi_ram_destroy(rh);
}
