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
// "h" was relocated (its parent on the disc is rr_moved); "i" lies below it.
constexpr const char* kDirs[] = {"/Sub Dir", "/a/b/c/d/e/f/g", "/a/b/c/d/e/f/g/h", "/a/b/c/d/e/f/g/h/i", "/many", "/"};

}  // namespace

KTEST_SUITE(handles_across_mounts) {
    const auto& rrj = iso_fixture_images[0];
    fat_image img(rrj.start, rrj.end, "isofh");
    KT_ASSERT(t, img.ok() && img.mount("iso9660", "") == 0);
    check_handles_across_mounts(t, img, "iso9660", 1, kFiles, kDirs, entry);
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
