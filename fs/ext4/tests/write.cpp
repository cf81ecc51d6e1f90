// ext4 writing on mke2fs images of every writable feature set: the fixed
// workload, its result before and after a remount, and the untouched part
// of each image as the host made it.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

namespace {

bool writable(const char* name) {
    return strcmp(name, "ext4_journal") != 0 && strcmp(name, "bigalloc") != 0;
}

}  // namespace

KTEST_LONG_SUITE(workload_and_remount) {
    kernel_ds_scope ds;
    for (const auto& img : ext4_fixture_images) {
        if (!writable(img.name)) continue;
        ext4_image_fixture m(img.name, "wr", false);
        if (!KT_EXPECT_EQ(t, m.mount(0), 0)) {
            printk("  image %s\n", img.name);
            continue;
        }
        unsigned before = t->failures;
        ext4_rw_workload(t, m.dir(), true);
        ext4_rw_check(t, m.dir(), true, img.many);
        m.umount();
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        ext4_rw_check(t, m.dir(), true, img.many);
        char p[80];
        u32 crc;
        KT_EXPECT_EQ(t, file_crc(m.at("/files/f_50000", p, sizeof(p)), &crc), 50000L);
        m.umount();
        if (t->failures != before) printk("  image %s\n", img.name);
    }
}

KTEST_SUITE(refusals) {
    kernel_ds_scope ds;
    // Volumes the writer does not handle yet stay read-only.
    for (const char* name : values<const char*>("ext4_journal", "bigalloc")) {
        ext4_image_fixture m(name, "ro", false);
        KT_ASSERT(t, m.disk());
        KT_EXPECT_EQ(t, m.mount(0), -EROFS);
        KT_EXPECT_EQ(t, m.mount(MS_RDONLY), 0);
        KT_EXPECT_EQ(t, sys_mount(m.dev(), m.dir(), "ext4", MS_REMOUNT, nullptr), -EROFS);
        m.umount();
    }
}

// The workload on a volume the host made and checks afterwards: the image
// lies in the flash's "rootfs" partition, reached as its mtdblock disk (see
// e2fsck-after-write.sh). The host's tree holds /many with 600 names.
KTEST_LONG_SUITE(flash_volume) {
    kernel_ds_scope ds;
    mtd_device* mtd = get_mtd_device_nm("rootfs");
    KT_ASSERT(t, !IS_ERR(mtd));
    int index = mtd->index;
    put_mtd_device(mtd);
    ignore_result(sys_mkdir("/ext4_flash", 0755));
    KT_ASSERT(t, sys_mknod("/ext4_flash_dev", S_IFBLK | 0600, new_encode_dev(MKDEV(31, index))) == 0);
    if (!KT_EXPECT_EQ(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", 0, nullptr), 0L)) return;
    ext4_rw_workload(t, "/ext4_flash", true);
    ext4_rw_check(t, "/ext4_flash", true, 600);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    KT_EXPECT_EQ(t, sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", MS_RDONLY, nullptr), 0L);
    ext4_rw_check(t, "/ext4_flash", true, 600);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    ignore_result(sys_unlink("/ext4_flash_dev"));
    // What reaches the flash is written when the disk closes.
    printk(KERN_INFO "ext4 flash volume: done\n");
}
