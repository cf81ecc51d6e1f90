// Mounting a file system by flash device: the three ways of naming a RAM
// flash device, one shared instance per device holding one use of it, and
// the names that lead nowhere.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <ulvek/mtd/super.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "fs/libfs.h"
#include "fs/tests/fixture.h"
#include "tests/kernel/log-count.h"

namespace {

int fills;  // fill_super calls, so that a shared instance shows

int kt_fill(super_block* sb, void*, int) {
    fills++;
    return simple_fill_super(sb, 0x4d54, nullptr);
}

dentry* kt_mount(fs_type* type, int flags, const char* dev, void* data) {
    return mount_mtd(type, flags, dev, data, kt_fill);
}

fs_type kt_mtd_fs = {.name = "ktmtdfs", .mount = kt_mount, .kill_sb = kill_mtd_super};

bool kt_registered() {
    static bool done;
    if (!done) done = register_filesystem(&kt_mtd_fs) == 0;
    return done;
}

}  // namespace

KTEST_SUITE(mtd_mount_by_device) {
    kernel_ds_scope ds;
    KT_ASSERT(t, kt_registered());
    ram_flash f("kt-mnt", 8, 16, 2048, 64);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    scratch_fs dir("ktmtdmnt");
    KT_ASSERT(t, dir.ok());
    ignore_result(sys_mkdir("/ktmtdmnt/a", 0755));
    ignore_result(sys_mkdir("/ktmtdmnt/b", 0755));
    char name[32], node[48];

    // By name, then the same device by number (decimal and hexadecimal):
    // one instance, filled once, holding one use of the device.
    fills = 0;
    int uses = f.mtd.use_count;
    KT_EXPECT_EQ(t, sys_mount("mtd:kt-mnt", "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), 0L);
    snprintf(name, sizeof name, "mtd0x%x", f.mtd.index);
    KT_EXPECT_EQ(t, sys_mount(name, "/ktmtdmnt/b", "ktmtdfs", 0, nullptr), 0L);
    KT_EXPECT_EQ(t, fills, 1);
    KT_EXPECT_EQ(t, f.mtd.use_count, uses + 1);
    vfsmount* a = vfsmount_at("/ktmtdmnt/a");
    vfsmount* b = vfsmount_at("/ktmtdmnt/b");
    KT_ASSERT(t, a && b);
    KT_EXPECT(t, a->mnt_sb == b->mnt_sb);
    KT_EXPECT(t, a->mnt_sb->s_mtd == &f.mtd);
    KT_EXPECT_EQ(t, a->mnt_sb->s_dev, MKDEV(31, static_cast<unsigned>(f.mtd.index)));
    KT_EXPECT_EQ(t, sys_umount("/ktmtdmnt/b", 0), 0L);
    KT_EXPECT_EQ(t, sys_umount("/ktmtdmnt/a", 0), 0L);
    KT_EXPECT_EQ(t, f.mtd.use_count, uses);  // the last unmount released it

    // By the path of an mtdblock node (major 31, minor = device number),
    // without a disk behind it.
    snprintf(node, sizeof node, "/ktmtdmnt/mtdblock%d", f.mtd.index);
    KT_ASSERT(t, sys_mknod(node, S_IFBLK | 0600, new_encode_dev(MKDEV(31, static_cast<unsigned>(f.mtd.index)))) == 0);
    snprintf(name, sizeof name, "mtd%d", f.mtd.index);
    KT_EXPECT_EQ(t, sys_mount(name, "/ktmtdmnt/a", "ktmtdfs", MS_RDONLY, nullptr), 0L);
    KT_EXPECT_EQ(t, sys_umount("/ktmtdmnt/a", 0), 0L);

    // Names that lead nowhere.
    KT_EXPECT_EQ(t, sys_mount("mtd:kt-none", "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), static_cast<long>(-ENOENT));
    KT_EXPECT(t, log_count("MTD: MTD device with name \"kt-none\" not found.") > 0);
    KT_EXPECT_EQ(t, sys_mount("mtd4000", "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), static_cast<long>(-ENODEV));
    snprintf(name, sizeof name, "mtd%da", f.mtd.index);  // not a number: a path
    KT_EXPECT_EQ(t, sys_mount(name, "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, sys_mount("/ktmtdmnt", "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), static_cast<long>(-ENOTBLK));
    KT_ASSERT(t, sys_mknod("/ktmtdmnt/ram", S_IFBLK | 0600, new_encode_dev(MKDEV(1, 0))) == 0);
    KT_EXPECT_EQ(t, sys_mount("/ktmtdmnt/ram", "/ktmtdmnt/a", "ktmtdfs", 0, nullptr), static_cast<long>(-EINVAL));
    KT_EXPECT(t, log_count("MTD: Attempt to mount non-MTD device \"/ktmtdmnt/ram\"") > 0);
    KT_EXPECT_EQ(t, f.mtd.use_count, uses);
    KT_EXPECT_EQ(t, f.remove(), 0);
}
