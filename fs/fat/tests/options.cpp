// Mount options whose effect shows only on the device: "flush" (a closed
// file is on the device at once) and "dos1xfloppy" (a floppy without a BIOS
// parameter block mounts from its size alone).
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "fat_fixture.h"

namespace {

// Whether the image holds `n` bytes of c at off.
bool holds(fat_image& img, u64 off, char c, size_t n) {
    char buf[64];
    if (n > sizeof(buf) || !img.peek(off, buf, n)) return false;
    for (size_t k = 0; k < n; k++)
        if (buf[k] != c) return false;
    return true;
}

}  // namespace

KTEST_SUITE(flush) {
    kernel_ds_scope ds;
    for (int flush = 1; flush >= 0; flush--) {
        fat_image img("fat16", "flush", 7);
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", flush ? "utf8,flush" : "utf8", 0), 0)) continue;
        char p[100];
        KT_EXPECT_EQ(t, write_file(img.at("/ff.txt", p, sizeof(p)), "flushed! flushed!"), 17L);
        // With flush the entry and the data reach the device within moments
        // of the close; without it they wait for writeback (seconds later).
        bool seen = false;
        for (int k = 0; k < 50 && !seen; k++) {
            u32 cluster = img.root_entry("FF      TXT", nullptr);
            seen = cluster >= 2 && holds(img, img.cluster_offset(cluster), 'f', 1);
            if (!seen) msleep(10);
        }
        if (!KT_EXPECT_EQ(t, seen, flush != 0)) printk("  flush: %d\n", flush);
    }
}

KTEST_SUITE(dos1xfloppy) {
    kernel_ds_scope ds;
    fat_image img(fat_fixture_dos1x_start, fat_fixture_dos1x_end, "dos1x");
    KT_ASSERT(t, img.ok());
    KT_EXPECT_EQ(t, img.mount("vfat", "utf8"), -EINVAL);
    KT_ASSERT(t, img.mount("vfat", "utf8,dos1xfloppy", 0) == 0);
    char p[100];
    u32 crc;
    KT_EXPECT_EQ(t, file_crc(img.at("/README.TXT", p, sizeof(p)), &crc), 100L);
    KT_EXPECT_EQ(t, write_file(img.at("/new.txt", p, sizeof(p)), "written on a DOS 1.x floppy"), 27L);
    img.umount();
    KT_ASSERT(t, img.mount("msdos", "dos1xfloppy") == 0);
    static char buf[64];
    KT_EXPECT_EQ(t, read_file(img.at("/NEW.TXT", p, sizeof(p)), buf, sizeof(buf)), 27L);
    KT_EXPECT_STREQ(t, buf, "written on a DOS 1.x floppy");
    // Without the jump to boot code it is no DOS 1.x floppy.
    img.umount();
    u8 jump = 0;
    KT_EXPECT(t, img.patch(0, &jump, 1));
    img.detach();
    KT_EXPECT_EQ(t, img.mount("vfat", "dos1xfloppy"), -EINVAL);
}
