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
    check_handles_across_mounts(t, img, "udf", FH_UDF, kFiles, kDirs, entry);

    // Handles of another kind, cut short, or naming no entry.
    char p[300];
    fs_handle good;
    KT_ASSERT(t, handle_of(img.at(kFiles[0], p, sizeof(p)), &good) == 0);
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
        fs_handle h = good;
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
