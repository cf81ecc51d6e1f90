// FAT file handles: by inode number (valid while the inode is cached) by
// default, and by directory-entry position with "nfs=nostale_ro", where a
// handle made on one mount opens on the next (directories joined to the
// tree again through their ".." entries), and a deleted file's handle is
// stale.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/kthread.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>

#include "../fat.h"
#include "fat_fixture.h"

namespace {

const fat_fixture_entry* entry(const char* path) {
    for (const auto& e : fat_fixture_tree)
        if (!strcmp(e.path, path)) return &e;
    return nullptr;
}

// Reads what a handle opens whole: its length or an error, and its CRC.
long read_handle(const char* dir, fs_handle* h, u32* crc) {
    long fd = open_handle(dir, h, O_RDONLY);
    return fd < 0 ? fd : fd_crc(fd, crc);
}

constexpr const char* kFiles[] = {"/big.bin", "/Sub Dir/inner file.txt", "/deep/level1/level2/level3/level4/leaf.txt",
                                  "/many/file_033.txt"};
constexpr const char* kDirs[] = {"/deep/level1/level2/level3", "/Sub Dir", "/many", "/"};
constexpr size_t kNumFiles = sizeof(kFiles) / sizeof(kFiles[0]);
constexpr size_t kNumDirs = sizeof(kDirs) / sizeof(kDirs[0]);

}  // namespace

KTEST_SUITE(nostale_handles) {
    static const char* const images[] = {"fat12", "fat16_2k", "fat32"};
    for (const char* name : images) {
        fat_image img(name, "fh");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("vfat", "utf8,nfs=nostale_ro"), 0)) continue;
        static fs_handle files[kNumFiles], dirs[kNumDirs];
        char p[300];
        for (size_t k = 0; k < kNumFiles; k++) {
            KT_EXPECT_EQ(t, handle_of(img.at(kFiles[k], p, sizeof(p)), &files[k]), 0L);
            KT_EXPECT_EQ(t, files[k].handle_type, 0x71);
            KT_EXPECT_EQ(t, files[k].handle_bytes, 12u);
        }
        for (size_t k = 0; k < kNumDirs; k++) KT_EXPECT_EQ(t, handle_of(img.at(kDirs[k], p, sizeof(p)), &dirs[k]), 0L);
        fs_handle small;
        KT_EXPECT_EQ(t, handle_of(img.at("/big.bin", p, sizeof(p)), &small, 8), static_cast<long>(-EOVERFLOW));
        KT_EXPECT_EQ(t, small.handle_bytes, 12u);

        // A fresh mount: the inodes are built again from their entries.
        img.umount();
        if (!KT_EXPECT_EQ(t, img.mount("vfat", "utf8,nfs=nostale_ro"), 0)) continue;
        for (size_t k = 0; k < kNumFiles; k++) {
            const fat_fixture_entry* e = entry(kFiles[k]);
            u32 crc = 0;
            long n = read_handle(img.dir(), &files[k], &crc);
            if (!KT_EXPECT(t, e != nullptr) || !KT_EXPECT_EQ(t, n, static_cast<long>(e->size)) ||
                !KT_EXPECT_EQ(t, crc, e->crc))
                printk("  image %s, file %s\n", name, kFiles[k]);
        }
        for (size_t k = 0; k < kNumDirs; k++) {
            long fd = open_handle(img.dir(), &dirs[k], O_RDONLY | O_DIRECTORY);
            if (!KT_EXPECT(t, fd >= 0)) {
                printk("  image %s, directory %s (%ld)\n", name, kDirs[k], fd);
                continue;
            }
            char got[300], want[300];
            KT_EXPECT(t, path_of_dir(fd, got, sizeof(got)) > 0);
            snprintf(want, sizeof(want), "%s%s", img.dir(), strcmp(kDirs[k], "/") ? kDirs[k] : "");
            if (!KT_EXPECT_STREQ(t, got, want)) printk("  image %s, directory %s\n", name, kDirs[k]);
            kernel_ds_scope ds;
            ignore_result(sys_close(fd));
        }
        // A handle pointing into the boot sector or the FATs names nothing;
        // one of the wrong type or cut short is not this mode's.
        fs_handle bad = files[0];
        u32 low = 3;
        memcpy(bad.f_handle + 4, &low, 4);
        KT_EXPECT_EQ(t, open_handle(img.dir(), &bad, O_RDONLY), static_cast<long>(-ESTALE));
        bad = files[0];
        bad.handle_type = 0x72;
        KT_EXPECT_EQ(t, open_handle(img.dir(), &bad, O_RDONLY), static_cast<long>(-ESTALE));
        bad = files[0];
        bad.handle_bytes = 8;
        KT_EXPECT_EQ(t, open_handle(img.dir(), &bad, O_RDONLY), static_cast<long>(-ESTALE));

        // Deleted on a writable mount: the handle is stale.
        img.umount();
        if (!KT_EXPECT_EQ(t, img.mount("vfat", "utf8", 0), 0)) continue;
        {
            kernel_ds_scope ds;
            KT_EXPECT_EQ(t, sys_unlink(img.at(kFiles[1], p, sizeof(p))), 0L);
        }
        img.umount();
        if (!KT_EXPECT_EQ(t, img.mount("vfat", "utf8,nfs=nostale_ro"), 0)) continue;
        u32 crc;
        KT_EXPECT_EQ(t, read_handle(img.dir(), &files[1], &crc), static_cast<long>(-ESTALE));
        KT_EXPECT_EQ(t, read_handle(img.dir(), &files[0], &crc), 300000L);
    }
}

// Default handles: inode number and generation, good while the inode is
// cached, stale once the mount is gone.
KTEST_SUITE(stale_handles) {
    fat_image img("fat16", "fhs");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8", 0) == 0);
    char p[300];
    fs_handle h, d;
    KT_ASSERT(t, handle_of(img.at("/big.bin", p, sizeof(p)), &h) == 0);
    KT_EXPECT_EQ(t, h.handle_type, 1);
    KT_EXPECT_EQ(t, h.handle_bytes, 8u);
    KT_ASSERT(t, handle_of(img.at("/deep/level1/level2", p, sizeof(p)), &d) == 0);
    u32 crc;
    KT_EXPECT_EQ(t, read_handle(img.dir(), &h, &crc), 300000L);
    long fd = open_handle(img.dir(), &d, O_RDONLY | O_DIRECTORY);
    if (KT_EXPECT(t, fd >= 0)) {
        kernel_ds_scope ds;
        ignore_result(sys_close(fd));
    }
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "utf8", 0) == 0);
    KT_EXPECT_EQ(t, read_handle(img.dir(), &h, &crc), static_cast<long>(-ESTALE));
}

namespace {

struct handle_build {
    super_block* sb;
    fs_handle* h;
    dentry* got;
    bool done;
};

int build_from_handle(void* arg) {
    auto* b = static_cast<handle_build*>(arg);
    b->got = b->sb->s_export_op->fh_to_dentry(b->sb, reinterpret_cast<u32*>(b->h->f_handle),
                                              static_cast<int>(b->h->handle_bytes / 4), b->h->handle_type);
    write_once(b->done, true);
    return 0;
}

}  // namespace

// In nostale mode a handle builds its inode without the lock that lookups
// hold: building is kept to one at a time, so that a lookup of the same
// entry finds the inode the handle made rather than making a second.
KTEST_SUITE(nostale_builds_one_at_a_time) {
    fat_image img("fat16", "fhb");
    KT_ASSERT(t, img.ok() && img.mount("vfat", "utf8,nfs=nostale_ro") == 0);
    char p[300];
    static fs_handle h;
    KT_ASSERT(t, handle_of(img.at("/Sub Dir/inner file.txt", p, sizeof(p)), &h) == 0);
    img.umount();
    KT_ASSERT(t, img.mount("vfat", "utf8,nfs=nostale_ro") == 0);
    path root;
    KT_ASSERT(t, kern_path(img.dir(), WALK_FOLLOW, &root) == 0);
    super_block* sb = root.dentry->d_sb;
    fat_fs_info* sbi = MSDOS_SB(sb);
    static handle_build b;
    b = {sb, &h, nullptr, false};
    mutex_lock(&sbi->nfs_build_inode_lock);
    task_struct* k = kthread_run(build_from_handle, &b, "fat-fhb");
    bool started = !IS_ERR(k);
    if (started) msleep(30);
    KT_EXPECT(t, started && !read_once(b.done));
    mutex_unlock(&sbi->nfs_build_inode_lock);
    while (started && !read_once(b.done)) msleep(1);
    if (KT_EXPECT(t, started && !IS_ERR_OR_NULL(b.got) && b.got->d_inode)) {
        path file;
        if (KT_EXPECT(t, kern_path(img.at("/Sub Dir/inner file.txt", p, sizeof(p)), 0, &file) == 0)) {
            KT_EXPECT(t, file.dentry->d_inode == b.got->d_inode);
            path_put(&file);
        }
        dput(b.got);
    }
    path_put(&root);
}
