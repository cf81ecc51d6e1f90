// Mount expiry, the old ustat and sysfs queries, the module requests for
// unknown file-system types and unclaimed character-device numbers, and
// file handles.
#include <ulvek/kmod.h>
#include <ulvek/cred.h>
#include <ulvek/kdev_t.h>
#include <ulvek/module.h>
#include <ulvek/mtd/map.h>

#include "../mount.h"
#include "fixture.h"
#include "tests/kernel/run-program.h"

extern "C" {
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);
}

namespace {

bool exists(const char* p) {
    user_stat64 st;
    return sys_stat64(p, &st) == 0;
}

struct user_ustat {
    u32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
extern "C" long sys_ustat(unsigned dev, user_ustat* ubuf);
extern "C" long sys_statfs64(const char* pathname, size_t sz, user_statfs64* buf);

vfsmount* mount_at(const char* p) { return vfsmount_at(p); }

}  // namespace

KTEST_SUITE(mount_expiry) {
    kernel_ds_scope ds;
    scratch_fs fs("me");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mkdir("/me/m", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/me/m", "ramfs", 0, nullptr) == 0);
    // The first request marks, a second with no use in between unmounts;
    // a use in between (a lookup inside) clears the mark.
    KT_EXPECT_EQ(t, sys_umount("/me/m", MNT_EXPIRE), -EAGAIN);
    KT_ASSERT(t, write_file("/me/m/f", "x") == 1);
    KT_EXPECT_EQ(t, sys_umount("/me/m", MNT_EXPIRE), -EAGAIN);
    KT_EXPECT(t, exists("/me/m/f"));
    // In use (an open file): busy.
    long fd = sys_openat(AT_FDCWD, "/me/m/f", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_umount("/me/m", MNT_EXPIRE), -EBUSY);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_umount("/me/m", MNT_EXPIRE), -EAGAIN);
    KT_EXPECT_EQ(t, sys_umount("/me/m", MNT_EXPIRE), 0);
    KT_EXPECT(t, !exists("/me/m/f"));
    KT_EXPECT_EQ(t, sys_umount("/me", MNT_EXPIRE | MNT_DETACH), -EINVAL);
    KT_EXPECT_EQ(t, sys_umount("/me", MNT_EXPIRE | MNT_FORCE), -EINVAL);

    // Expiry lists (automounts): two passes without use unmount.
    LIST_HEAD(expiring);
    KT_ASSERT(t, sys_mount("none", "/me/m", "ramfs", 0, nullptr) == 0);
    mnt_set_expiry(mount_at("/me/m"), &expiring);
    mark_mounts_for_expiry(&expiring);
    KT_ASSERT(t, write_file("/me/m/g", "x") == 1);  // a use between passes
    mark_mounts_for_expiry(&expiring);
    KT_EXPECT(t, !list_empty(&expiring));  // still there (looking would be a use)
    mark_mounts_for_expiry(&expiring);
    KT_EXPECT(t, !exists("/me/m/g"));
    KT_EXPECT(t, list_empty(&expiring));

    // Unmounting a parent takes its unused shrinkable submounts along.
    KT_ASSERT(t, sys_mount("none", "/me/m", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(t, sys_mkdir("/me/m/s", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/me/m/s", "ramfs", 0, nullptr) == 0);
    mount* sub = real_mount(mount_at("/me/m/s"));
    KT_EXPECT_EQ(t, sys_umount("/me/m", 0), -EBUSY);
    sub->mnt.mnt_flags |= MNT_SHRINKABLE;
    KT_EXPECT_EQ(t, sys_umount("/me/m", 0), 0);
    KT_EXPECT(t, !exists("/me/m/s"));
}

KTEST_SUITE(ustat_and_fs_types) {
    kernel_ds_scope ds;
    scratch_fs fs("us");
    KT_ASSERT(t, fs.ok());
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/us", &st) == 0);
    user_ustat u;
    memset(&u, 0x55, sizeof u);
    auto dev = static_cast<unsigned>(st.st_dev);  // stat64 gives the new encoding
    KT_EXPECT_EQ(t, sys_ustat(dev, &u), 0);
    static const char zeros[6] = {};
    KT_EXPECT(t, !memcmp(u.f_fname, zeros, 6) && !memcmp(u.f_fpack, zeros, 6));
    KT_EXPECT_EQ(t, sys_ustat(new_encode_dev(MKDEV(250, 250)), &u), -EINVAL);
    KT_EXPECT_EQ(t, sys_ustat(dev, reinterpret_cast<user_ustat*>(0x7ffff000)), -EFAULT);

    // sysfs(2): name to position and back, the count, and the refusals.
    long count = sys_sysfs(3, 0, 0);
    KT_EXPECT(t, count > 2);
    long ramfs_index = sys_sysfs(1, reinterpret_cast<unsigned long>("ramfs"), 0);
    KT_EXPECT(t, ramfs_index >= 0 && ramfs_index < count);
    char name[32] = {};
    KT_EXPECT_EQ(t, sys_sysfs(2, ramfs_index, reinterpret_cast<unsigned long>(name)), 0);
    KT_EXPECT_STREQ(t, name, "ramfs");
    KT_EXPECT_EQ(t, sys_sysfs(2, count, reinterpret_cast<unsigned long>(name)), -EINVAL);
    KT_EXPECT_EQ(t, sys_sysfs(1, reinterpret_cast<unsigned long>("nosuchfs"), 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_sysfs(4, 0, 0), -EINVAL);

    // A type whose module is going away is not named, and naming one
    // leaves no pin on its module.
    static module owner;
    static fs_type going = {.name = "ktgoingfs", .owner = &owner};
    atomic_set(&owner.ref_count, 1);
    owner.load_state = MODULE_STATE_GOING;
    KT_ASSERT(t, register_filesystem(&going) == 0);
    const long going_index = sys_sysfs(1, reinterpret_cast<unsigned long>("ktgoingfs"), 0);
    KT_EXPECT_EQ(t, going_index, count);
    KT_EXPECT_EQ(t, sys_sysfs(2, going_index, reinterpret_cast<unsigned long>(name)), -EINVAL);
    owner.load_state = MODULE_STATE_LIVE;
    KT_EXPECT_EQ(t, sys_sysfs(2, going_index, reinterpret_cast<unsigned long>(name)), 0);
    KT_EXPECT_STREQ(t, name, "ktgoingfs");
    KT_EXPECT_EQ(t, module_refcount(&owner), 0ul);
    KT_EXPECT_EQ(t, unregister_filesystem(&going), 0);
}

// The mount flags statfs reports, from the mount and from its super block.
KTEST_SUITE(statfs_mount_flags) {
    kernel_ds_scope ds;
    static constexpr struct {
        unsigned long mount_flags;
        u32 reported;
    } cases[] = {
        {MS_RDONLY, 0x1},      {MS_NOSUID, 0x2},      {MS_NODEV, 0x4},          {MS_NOEXEC, 0x8},
        {MS_SYNCHRONOUS, 0x10}, {MS_MANDLOCK, 0x40},   {MS_NOATIME, 0x400},      {MS_NODIRATIME, 0x800},
    };
    ignore_result(sys_mkdir("/sfl", 0755));
    for (const auto& c : cases) {
        if (!KT_EXPECT_EQ(t, sys_mount("none", "/sfl", "ramfs", c.mount_flags, nullptr), 0)) continue;
        user_statfs64 st = {};
        KT_EXPECT_EQ(t, sys_statfs64("/sfl", sizeof(st), &st), 0);
        KT_EXPECT_EQ(t, st.f_flags & (c.reported | 0x20), c.reported | 0x20);
        KT_EXPECT_EQ(t, sys_umount("/sfl", 0), 0);
    }
    ignore_result(sys_rmdir("/sfl"));
}

namespace {

constexpr char kProbe[] =
    "#!/bin/sh\n"
    "echo \"$*\" >> /kmr/asked\n"
    "exit 1\n";

}  // namespace

KTEST_SUITE(module_requests) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/kmr", 0755));
    KT_ASSERT(t, write_file("/kmr/probe", kProbe) > 0);
    KT_ASSERT(t, sys_fchmodat(AT_FDCWD, "/kmr/probe", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/kmr/m", 0755) == 0);
    char saved[KMOD_PATH_LEN];
    strlcpy(saved, modprobe_path, sizeof saved);
    strlcpy(modprobe_path, "/kmr/probe", sizeof modprobe_path);
    // An unknown type asks for "fs-<type>"; an unclaimed character number
    // asks for its major and minor, then (the loader failed) its major.
    KT_EXPECT_EQ(t, sys_mount("none", "/kmr/m", "nosuchfs", 0, nullptr), -ENODEV);
    KT_ASSERT(t, sys_mknod("/kmr/c", S_IFCHR | 0600, new_encode_dev(MKDEV(250, 9))) == 0);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/kmr/c", O_RDONLY, 0), -ENXIO);
    // A misc minor nobody registered asks for its driver, then gives ENODEV.
    KT_ASSERT(t, sys_mknod("/kmr/misc", S_IFCHR | 0600, new_encode_dev(MKDEV(10, 200))) == 0);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/kmr/misc", O_RDONLY, 0), -ENODEV);
    // A binary no format knows asks for "binfmt-" and bytes 2-3 of its
    // header, once; a header of printable text asks for nothing.
    KT_ASSERT(t, write_file("/kmr/blob", "\x7f\x01YZ and then some bytes of no known format") > 0);
    KT_ASSERT(t, write_file("/kmr/text", "plain text, no format") > 0);
    const char* const unknown[] = {"/kmr/blob", "/kmr/text"};
    for (const char* f : unknown) {
        KT_ASSERT(t, sys_fchmodat(AT_FDCWD, f, 0755) == 0);
        KT_EXPECT_EQ(t, ktest_programs::run(f, nullptr), ENOEXEC << 8);
    }
    // A flash window asks for a chip driver nobody registered by its name.
    flash_map window = {};
    KT_EXPECT(t, do_map_probe("kt-nochip", &window) == nullptr);
    strlcpy(modprobe_path, saved, sizeof modprobe_path);
    char asked[160] = {};
    KT_EXPECT(t, read_file("/kmr/asked", asked, sizeof asked) > 0);
    KT_EXPECT_STREQ(t, asked, "-q -- fs-nosuchfs\n-q -- char-major-250-9\n-q -- char-major-250\n-q -- char-major-10-200\n"
                    "-q -- binfmt-5a59\n-q -- kt-nochip\n");
    const char* const files[] = {"/kmr/asked", "/kmr/probe", "/kmr/c", "/kmr/misc", "/kmr/blob", "/kmr/text"};
    for (const char* f : files) ignore_result(sys_unlink(f));
    ignore_result(sys_rmdir("/kmr/m"));
    ignore_result(sys_rmdir("/kmr"));
}

namespace {

struct handle_buf {
    u32 handle_bytes;
    int handle_type;
    unsigned char f_handle[128];
};

extern "C" {
long sys_name_to_handle_at(int dfd, const char* name, handle_buf* handle, int* mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, handle_buf* handle, int flags);
}

}  // namespace

KTEST_SUITE(file_handles) {
    kernel_ds_scope ds;
    scratch_fs fs("fh", "tmpfs");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/fh/f", "handle") == 6);
    handle_buf h = {};
    int mnt_id = -1;
    // No room: the header says what is needed; then it fits.
    KT_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "/fh/f", &h, &mnt_id, 0), -EOVERFLOW);
    KT_EXPECT_EQ(t, h.handle_bytes, 12u);
    KT_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "/fh/f", &h, &mnt_id, 0), 0);
    KT_EXPECT_EQ(t, mnt_id, real_mount(mount_at("/fh"))->mnt_id);
    handle_buf bad = h;
    bad.handle_bytes = 129;
    KT_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "/fh/f", &bad, &mnt_id, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "/fh/f", &h, &mnt_id, 0x100), -EINVAL);

    // Back to an open file through the mount, by any descriptor on it.
    long dirfd = sys_openat(AT_FDCWD, "/fh", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, dirfd >= 0);
    long fd = sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_RDONLY);
    KT_ASSERT(t, fd >= 0);
    char buf[16] = {};
    KT_EXPECT_EQ(t, sys_read(fd, buf, sizeof buf), 6);
    KT_EXPECT_STREQ(t, buf, "handle");
    ignore_result(sys_close(fd));
    fd = sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_PATH);
    KT_EXPECT(t, fd >= 0);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_RDWR | O_CREAT), -EINVAL);
    KT_EXPECT_EQ(t, sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_RDONLY | O_DIRECTORY), -ENOTDIR);
    bad = h;
    bad.handle_bytes = 0;
    KT_EXPECT_EQ(t, sys_open_by_handle_at(static_cast<int>(dirfd), &bad, O_RDONLY), -EINVAL);
    {
        // Opening by handle skips every directory's permission: privileged only.
        cred* c = prepare_creds();
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        KT_EXPECT_EQ(t, sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_RDONLY), -EPERM);
        revert_creds(saved);
    }
    // Once the file is gone the handle is stale.
    KT_EXPECT_EQ(t, sys_unlink("/fh/f"), 0);
    KT_EXPECT_EQ(t, sys_open_by_handle_at(static_cast<int>(dirfd), &h, O_RDONLY), -ESTALE);
    ignore_result(sys_close(dirfd));

    // ramfs gives no handles.
    scratch_fs rfs("fr");
    KT_ASSERT(t, rfs.ok() && write_file("/fr/f", "x") == 1);
    h.handle_bytes = sizeof h.f_handle;
    KT_EXPECT_EQ(t, sys_name_to_handle_at(AT_FDCWD, "/fr/f", &h, &mnt_id, 0), -EOPNOTSUPP);
}
