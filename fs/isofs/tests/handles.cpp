// ISO 9660 file handles: made on one mount and opened on a fresh one of the
// same disc (nothing cached), files read back whole and directories joined
// to the tree again through their ".." records; handles too short, cut,
// foreign or pointing inside a block are refused.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "iso_fixtures.h"

namespace {

const iso_fixture_entry* entry(const char* path) {
    for (const auto& e : iso_fixture_tree)
        if (!strcmp(e.path, path)) return &e;
    return nullptr;
}

constexpr const char* kFiles[] = {"/README.TXT", "/big.bin", "/Sub Dir/inner file.txt", "/multi/three.bin",
                                  "/many/file_077.txt", "/a/b/c/d/e/f/g/h/i/j/deep.txt"};
constexpr const char* kDirs[] = {"/Sub Dir", "/a/b/c/d/e/f/g", "/many", "/"};

}  // namespace

KTEST_SUITE(handles_across_mounts) {
    const auto& rrj = iso_fixture_images[0];
    fat_image img(rrj.start, rrj.end, "isofh");
    KT_ASSERT(t, img.ok() && img.mount("iso9660", "") == 0);
    static fs_handle files[sizeof(kFiles) / sizeof(kFiles[0])], dirs[sizeof(kDirs) / sizeof(kDirs[0])];
    char p[300];
    for (size_t k = 0; k < sizeof(kFiles) / sizeof(kFiles[0]); k++) {
        KT_EXPECT_EQ(t, handle_of(img.at(kFiles[k], p, sizeof(p)), &files[k]), 0L);
        KT_EXPECT_EQ(t, files[k].handle_type, 1);
        KT_EXPECT_EQ(t, files[k].handle_bytes, 12u);
    }
    for (size_t k = 0; k < sizeof(kDirs) / sizeof(kDirs[0]); k++)
        KT_EXPECT_EQ(t, handle_of(img.at(kDirs[k], p, sizeof(p)), &dirs[k]), 0L);
    // Too little room: the words needed.
    fs_handle small;
    KT_EXPECT_EQ(t, handle_of(img.at("/README.TXT", p, sizeof(p)), &small, 8), static_cast<long>(-EOVERFLOW));
    KT_EXPECT_EQ(t, small.handle_bytes, 12u);

    // A fresh mount: every inode and dentry is found anew from the handle.
    img.umount();
    KT_ASSERT(t, img.mount("iso9660", "") == 0);
    kernel_ds_scope ds;
    for (size_t k = 0; k < sizeof(kFiles) / sizeof(kFiles[0]); k++) {
        long fd = open_handle(img.dir(), &files[k], O_RDONLY);
        if (!KT_EXPECT(t, fd >= 0)) {
            printk("  file: %s (%ld)\n", kFiles[k], fd);
            continue;
        }
        const iso_fixture_entry* e = entry(kFiles[k]);
        u32 crc = 0;
        long total = fd_crc(fd, &crc);
        if (KT_EXPECT(t, e != nullptr)) {
            KT_EXPECT_EQ(t, total, static_cast<long>(e->size));
            KT_EXPECT_EQ(t, crc, e->crc);
        }
    }
    for (size_t k = 0; k < sizeof(kDirs) / sizeof(kDirs[0]); k++) {
        long fd = open_handle(img.dir(), &dirs[k], O_RDONLY | O_DIRECTORY);
        if (!KT_EXPECT(t, fd >= 0)) {
            printk("  directory: %s (%ld)\n", kDirs[k], fd);
            continue;
        }
        // Joined to the tree: its path is the one it was named by.
        char got[300], want[300];
        KT_EXPECT(t, path_of_dir(fd, got, sizeof(got)) > 0);
        snprintf(want, sizeof(want), "%s%s", img.dir(), strcmp(kDirs[k], "/") ? kDirs[k] : "");
        if (!KT_EXPECT_STREQ(t, got, want)) printk("  directory: %s\n", kDirs[k]);
        ignore_result(sys_close(fd));
    }
}

// Handles that are not this file system's, cut short, or that point where
// no record can start.
KTEST_SUITE(bad_handles) {
    const auto& rrj = iso_fixture_images[0];
    fat_image img(rrj.start, rrj.end, "isofhb");
    KT_ASSERT(t, img.ok() && img.mount("iso9660", "") == 0);
    char p[300];
    fs_handle good;
    KT_ASSERT(t, handle_of(img.at("/README.TXT", p, sizeof(p)), &good) == 0);
    struct row {
        const char* what;
        int type;
        u32 bytes;
        u32 word0;   // record block; ~0: unchanged
        int offset;  // record offset; -1: unchanged
        long result;
    };
    static const row rows[] = {
        {"type 3", 3, 12, ~0u, -1, -ESTALE},
        {"two words", 1, 8, ~0u, -1, -ESTALE},
        {"block 0", 1, 12, 0, -1, -ESTALE},
        {"offset past the block", 1, 12, ~0u, 2048, -EINVAL},
        {"block past the disc", 1, 12, 0x00FFFFFF, 0, -EIO},
        {"type 2 without its parent", 2, 12, ~0u, -1, 0},
    };
    for (const auto& r : rows) {
        fs_handle h = good;
        h.handle_type = r.type;
        h.handle_bytes = r.bytes;
        if (r.word0 != ~0u) memcpy(h.f_handle, &r.word0, 4);
        if (r.offset >= 0) {
            u16 off = static_cast<u16>(r.offset);
            memcpy(h.f_handle + 4, &off, 2);
        }
        long fd = open_handle(img.dir(), &h, O_RDONLY);
        if (fd >= 0) {
            kernel_ds_scope ds;
            ignore_result(sys_close(fd));
            fd = 0;
        }
        if (!KT_EXPECT_EQ(t, fd, r.result)) printk("  handle: %s\n", r.what);
    }
}
