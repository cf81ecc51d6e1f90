// UDF file handles: made on one mount and opened on a fresh one of the
// same volume (nothing cached), files read back whole and directories
// joined to the tree again through their parent entries; handles of
// another kind, too short, of block 0, of a partition beyond the table or
// of another generation are refused.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "udf_fixtures.h"

namespace {

const udf_fixture_entry* entry(const char* path) {
    for (const auto& e : udf_fixture_tree)
        if (!strcmp(e.path, path)) return &e;
    return nullptr;
}

constexpr const char* kFiles[] = {"/README.TXT", "/big.bin", "/Sub Dir/inner file.txt", "/many/file_077.txt",
                                  "/a/b/c/d/e/f/deep.txt"};
constexpr const char* kDirs[] = {"/Sub Dir", "/a/b/c/d/e/f", "/many", "/"};
constexpr int FH_UDF = 0x51;

}  // namespace

KTEST_SUITE(handles_across_mounts) {
    const auto& g = udf_fixture_images[0];
    fat_image img(g.start, g.end, "udffh");
    KT_ASSERT(t, img.ok() && img.mount("udf", "") == 0);
    static fs_handle files[sizeof(kFiles) / sizeof(kFiles[0])], dirs[sizeof(kDirs) / sizeof(kDirs[0])];
    char p[300];
    for (size_t k = 0; k < sizeof(kFiles) / sizeof(kFiles[0]); k++) {
        KT_EXPECT_EQ(t, handle_of(img.at(kFiles[k], p, sizeof(p)), &files[k]), 0L);
        KT_EXPECT_EQ(t, files[k].handle_type, FH_UDF);
        KT_EXPECT_EQ(t, files[k].handle_bytes, 12u);
    }
    for (size_t k = 0; k < sizeof(kDirs) / sizeof(kDirs[0]); k++)
        KT_EXPECT_EQ(t, handle_of(img.at(kDirs[k], p, sizeof(p)), &dirs[k]), 0L);
    fs_handle small;
    KT_EXPECT_EQ(t, handle_of(img.at("/README.TXT", p, sizeof(p)), &small, 8), static_cast<long>(-EOVERFLOW));
    KT_EXPECT_EQ(t, small.handle_bytes, 12u);

    img.umount();
    KT_ASSERT(t, img.mount("udf", "") == 0);
    kernel_ds_scope ds;
    for (size_t k = 0; k < sizeof(kFiles) / sizeof(kFiles[0]); k++) {
        long fd = open_handle(img.dir(), &files[k], O_RDONLY);
        if (!KT_EXPECT(t, fd >= 0)) {
            printk("  file: %s (%ld)\n", kFiles[k], fd);
            continue;
        }
        const udf_fixture_entry* e = entry(kFiles[k]);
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
        char got[300], want[300];
        KT_EXPECT(t, path_of_dir(fd, got, sizeof(got)) > 0);
        snprintf(want, sizeof(want), "%s%s", img.dir(), strcmp(kDirs[k], "/") ? kDirs[k] : "");
        if (!KT_EXPECT_STREQ(t, got, want)) printk("  directory: %s\n", kDirs[k]);
        ignore_result(sys_close(fd));
    }

    // Handles of another kind, cut short, or naming no entry.
    struct row {
        const char* what;
        int type;
        u32 bytes;
        int word;  // a word changed: 0 block, 1 partitions, 2 generation; -1 none
        u32 value;
        long result;
    };
    static const row rows[] = {
        {"type 3", 3, 12, -1, 0, -ESTALE},
        {"two words", FH_UDF, 8, -1, 0, -ESTALE},
        {"block 0", FH_UDF, 12, 0, 0, -ESTALE},
        {"partition 9", FH_UDF, 12, 1, 9, -EIO},
        {"another generation", FH_UDF, 12, 2, 0x5A5A5A5A, -ESTALE},
    };
    for (const auto& r : rows) {
        fs_handle h = files[0];
        h.handle_type = r.type;
        h.handle_bytes = r.bytes;
        if (r.word >= 0) memcpy(h.f_handle + 4 * r.word, &r.value, 4);
        long fd = open_handle(img.dir(), &h, O_RDONLY);
        if (fd >= 0) {
            ignore_result(sys_close(fd));
            fd = 0;
        }
        if (!KT_EXPECT_EQ(t, fd, r.result)) printk("  handle: %s\n", r.what);
    }
}
