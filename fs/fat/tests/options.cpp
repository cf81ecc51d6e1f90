// Mount options whose effect shows only on the device: "flush" (a closed
// file is on the device at once), "discard" (freed clusters are given back
// to the device) and "dos1xfloppy" (a floppy without a BIOS parameter block
// mounts from its size alone).
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>
#include <uapi/ulvek/loop.h>

#include "fat_fixture.h"
#include "tests/kernel/log-count.h"

namespace {

// Whether the image holds `n` bytes of c at off.
bool holds(fat_image& img, u64 off, char c, size_t n) {
    char buf[64];
    if (n > sizeof(buf) || !img.peek(off, buf, n)) return false;
    for (size_t k = 0; k < n; k++)
        if (buf[k] != c) return false;
    return true;
}

// KiB the image file takes on its scratch file system (tmpfs, which
// punches holes where the loop device is told to discard).
u64 image_kib(const fat_image& img) {
    user_stat64 st;
    return sys_lstat64(img.image(), &st) ? 0 : st.st_blocks / 2;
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

KTEST_SUITE(discard) {
    kernel_ds_scope ds;
    constexpr u32 SIZE = 512 * 1024;
    {
        // A loop unit whose status was never set offers no discard: the
        // mount goes on, with a warning.
        static const char warning[] = "mounting with \"discard\" option, but the device does not support discard";
        fat_image img("fat16", "nodiscard", 7);
        if (KT_EXPECT(t, img.ok()) && KT_EXPECT(t, img.attach())) {
            printk(KERN_INFO "fat: discard on a plain loop unit\n");
            KT_EXPECT_EQ(t, img.mount("vfat", "utf8,discard", 0), 0);
            KT_EXPECT_EQ(t, log_count(warning, "fat: discard on a plain loop unit"), 1);
        }
    }
    for (int discard = 1; discard >= 0; discard--) {
        fat_image img("fat32", "discard", 7, "tmpfs");
        if (!KT_EXPECT(t, img.ok() && img.attach())) continue;
        // The loop unit offers discard once its status is set, as losetup does.
        long fd = sys_openat(AT_FDCWD, img.dev(), O_RDWR, 0);
        loop_status64 info;
        KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&info)), 0L);
        KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&info)), 0L);
        ignore_result(sys_close(fd));
        if (!KT_EXPECT_EQ(t, img.mount("vfat", discard ? "utf8,discard" : "utf8", 0), 0)) continue;
        char p[100];
        KT_EXPECT_EQ(t, put_seeded(img.at("/big.bin", p, sizeof(p)), 7, 0, SIZE, O_WRONLY | O_CREAT), 0L);
        sys_sync();
        u64 written = image_kib(img);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        sys_sync();
        u64 freed = image_kib(img);
        // With discard the file's clusters leave the image file (but for
        // the pages that runs of clusters share with their neighbours);
        // without it they stay where they were written.
        bool gone = written >= SIZE / 1024 && freed + SIZE / 1024 * 3 / 4 <= written;
        if (!KT_EXPECT_EQ(t, gone, discard != 0)) printk("  discard %d: %llu KiB, then %llu\n", discard, written, freed);
        img.umount();
        KT_EXPECT_EQ(t, img.mount("vfat", "utf8", 0), 0);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), static_cast<long>(-ENOENT));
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

// A remount writes back what is dirty before it changes the volume's
// state: going read-only marks the volume clean, and that mark must not
// reach the device ahead of the data.
KTEST_SUITE(remount_syncs) {
    kernel_ds_scope ds;
    fat_image img("fat16", "remount", 7);
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", "utf8", 0), 0)) return;
    char p[100];
    KT_EXPECT_EQ(t, write_file(img.at("/rm.txt", p, sizeof(p)), "remounted"), 9L);
    KT_ASSERT(t, sys_mount(img.dev(), img.dir(), "vfat", MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    u32 cluster = img.root_entry("RM      TXT", nullptr);
    KT_EXPECT(t, cluster >= 2 && holds(img, img.cluster_offset(cluster), 'r', 1));
    u8 state = 0xFF;
    KT_EXPECT(t, img.peek(37, &state, 1));  // the FAT16 boot sector's state byte
    KT_EXPECT_EQ(t, state & 1, 0);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, p, O_WRONLY, 0), static_cast<long>(-EROFS));
}
