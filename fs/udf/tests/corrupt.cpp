// Damaged UDF volumes: anchors, descriptor sequences (a pointer loop),
// partition maps, the integrity descriptor, the file set, file entries
// (checksums, CRCs, locations, versions, lengths, types, strategies),
// allocation descriptors (past the partition, a continuation loop) and
// identifier descriptors. Each either fails to mount with an error or
// mounts and answers with errors where the damage lies; a walk of the
// whole tree then ends, without a crash.
#include <ulvek/crc-itu-t.h>
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "../udf.h"
#include "udf_fixtures.h"

namespace {

enum class probe : u8 { none, read, list, stat };

constexpr u64 NO_RETAG = ~0ULL;

struct patch {
    u64 offset;
    u64 value;
    u8 width;  // bytes written, little-endian
};

struct damage {
    const char* what;
    patch patches[3];
    u64 retag;  // a descriptor whose tag is made valid again after the patches
    const char* opts;
    int mount_result;
    probe kind;
    const char* path;
    long result;  // of the probe: a size, a count, 0, or an error
};

constexpr u32 AED_LOOP = 0xC0000000u | 2048;

constexpr damage table[] = {
    {"main anchor checksum", {{UDF_OFF_AVDP + 4, 0x55, 1}}, NO_RETAG, "", 0, probe::read, "/README.TXT", 100},
    {"main anchor, the others out of reach", {{UDF_OFF_AVDP + 4, 0x55, 1}}, NO_RETAG, "lastblock=600", -EINVAL,
     probe::none, nullptr, 0},
    {"anchor naming no sequence", {{UDF_OFF_AVDP + 20, 0x00FFFFFF, 4}, {UDF_OFF_AVDP + 28, 0x00FFFFFF, 4}},
     UDF_OFF_AVDP, "", -EIO, probe::none, nullptr, 0},
    {"main primary descriptor CRC", {{UDF_OFF_MVDS_PVD + 100, 0x5A, 1}}, NO_RETAG, "", 0, probe::read, "/README.TXT", 100},
    {"sequence pointing back to its start",
     {{UDF_OFF_MVDS_USD, TAG_VDP, 2}, {UDF_OFF_MVDS_USD + 16, 99, 4}, {UDF_OFF_MVDS_USD + 24, UDF_OFF_MVDS_START, 4}},
     UDF_OFF_MVDS_USD, "", 0, probe::read, "/README.TXT", 100},
    {"partition table too long", {{UDF_OFF_LVD + 264, 4000, 4}}, UDF_OFF_LVD, "", -EIO, probe::none, nullptr, 0},
    {"65536 partition maps", {{UDF_OFF_LVD + 268, 0x10000, 4}}, UDF_OFF_LVD, "", -ENOMEM, probe::none, nullptr, 0},
    {"no partition maps", {{UDF_OFF_LVD + 268, 0, 4}}, UDF_OFF_LVD, "", -EINVAL, probe::none, nullptr, 0},
    {"file set in a partition beyond the table", {{UDF_OFF_LVD + 256, 7, 2}}, UDF_OFF_LVD, "", -EINVAL, probe::none,
     nullptr, 0},
    {"integrity descriptor with 2^30 partitions", {{UDF_OFF_LVID + 72, 0x40000000, 4}}, UDF_OFF_LVID, "", -EINVAL,
     probe::none, nullptr, 0},
    {"read revision 3.00", {{UDF_OFF_LVID + 80 + 8 + 40, 0x0300, 2}}, UDF_OFF_LVID, "", -EINVAL, probe::none, nullptr, 0},
    {"file set of another kind", {{UDF_OFF_FSD, TAG_PD, 2}}, UDF_OFF_FSD, "", -EINVAL, probe::none, nullptr, 0},
    {"root entry checksum", {{UDF_OFF_ROOT_FE + 4, 0x55, 1}}, NO_RETAG, "", -EIO, probe::none, nullptr, 0},
    {"root a regular file", {{UDF_OFF_ROOT_FE + 27, FT_REGULAR, 1}}, UDF_OFF_ROOT_FE, "", -EIO, probe::none, nullptr, 0},
    {"entry CRC", {{UDF_OFF_README_FE + 100, 0x5A, 1}}, NO_RETAG, "", 0, probe::stat, "/README.TXT", -EIO},
    {"entry at another location", {{UDF_OFF_README_FE + 12, 5, 4}}, UDF_OFF_README_FE, "", 0, probe::stat, "/README.TXT",
     -EIO},
    {"entry version 4", {{UDF_OFF_README_FE + 2, 4, 2}}, UDF_OFF_README_FE, "", 0, probe::stat, "/README.TXT", -EIO},
    {"descriptors longer than the block", {{UDF_OFF_README_FE + 172, 5000, 4}}, UDF_OFF_README_FE, "", 0, probe::stat,
     "/README.TXT", -EIO},
    {"attributes and descriptors past the block", {{UDF_OFF_README_FE + 168, 1900, 4}}, UDF_OFF_README_FE, "", 0,
     probe::stat, "/README.TXT", -EIO},
    {"unknown file type", {{UDF_OFF_README_FE + 27, 3, 1}}, UDF_OFF_README_FE, "", 0, probe::stat, "/README.TXT", -EIO},
    {"unknown strategy", {{UDF_OFF_README_FE + 20, 7, 2}}, UDF_OFF_README_FE, "", 0, probe::stat, "/README.TXT", -EIO},
    {"descriptor kind 5", {{UDF_OFF_README_FE + 34, 5, 2}}, UDF_OFF_README_FE, "", 0, probe::stat, "/README.TXT", -EIO},
    {"identifier naming partition 9", {{UDF_OFF_README_FID + 28, 9, 2}}, NO_RETAG, "", 0, probe::stat, "/README.TXT", -EIO},
    {"identifier naming a block past the partition", {{UDF_OFF_README_FID + 24, 0x00FFFFFF, 4}}, NO_RETAG, "", 0,
     probe::stat, "/README.TXT", -EIO},
    {"extent past the partition", {{UDF_OFF_BIG_AD + 4, 0x00FFFFFF, 4}}, UDF_OFF_BIG_FE, "", 0, probe::read, "/big.bin", -EIO},
    {"continuation loop: an extent block naming itself",
     {{UDF_OFF_README_DATA + 20, 8 | (static_cast<u64>(AED_LOOP) << 32), 8},
      {UDF_OFF_README_DATA + 28, UDF_OFF_README_DATA_LB, 4},
      {UDF_OFF_BIG_AD, AED_LOOP | (static_cast<u64>(UDF_OFF_README_DATA_LB) << 32), 8}},
     UDF_OFF_BIG_FE, "", 0, probe::read, "/big.bin", -EIO},
    {"identifier of another kind", {{UDF_OFF_MANY_FID_40, TAG_FE, 2}}, NO_RETAG, "", 0, probe::list, "/many", 39},
    {"identifier with a huge implementation use", {{UDF_OFF_MANY_FID_40 + 36, 0xFFFF, 2}}, NO_RETAG, "", 0, probe::list,
     "/many", 39},
    {"directory longer than its extents", {{UDF_OFF_MANY_FE + 56, 1ULL << 40, 8}}, UDF_OFF_MANY_FE, "", 0, probe::list,
     "/many", 120},
};

// Makes the tag at `at` valid again over its recorded CRC length.
bool retag(fat_image& img, u64 at) {
    static u8 d[2048];
    if (!img.peek(at, d, sizeof(d))) return false;
    unsigned len = le16(d + TAG_CRC_LEN);
    if (len + UDF_TAG_SIZE > sizeof(d)) return false;
    udf_update_tag(d, len + UDF_TAG_SIZE);
    return img.patch(at, d, UDF_TAG_SIZE);
}

long run_probe(fat_image& img, probe kind, const char* rel) {
    char p[200];
    img.at(rel, p, sizeof(p));
    kernel_ds_scope ds;
    switch (kind) {
    case probe::read: {
        u32 crc;
        return file_crc(p, &crc);
    }
    case probe::list: return fat_list(p, nullptr, 0);
    case probe::stat: {
        user_stat64 st;
        return sys_lstat64(p, &st);
    }
    default: return 0;
    }
}

const udf_fixture_image& g102() {
    for (const auto& img : udf_fixture_images)
        if (!strcmp(img.name, "g102")) return img;
    return udf_fixture_images[0];
}

}  // namespace

KTEST_SUITE(damaged_volumes) {
    for (const auto& d : table) {
        fat_image img(g102().start, g102().end, "udfbad");
        if (!KT_EXPECT(t, img.ok())) return;
        for (const auto& pt : d.patches) {
            if (!pt.width) continue;
            u8 v[8];
            for (unsigned k = 0; k < pt.width; k++) v[k] = static_cast<u8>(pt.value >> (8 * k));
            KT_EXPECT(t, img.patch(pt.offset, v, pt.width));
        }
        if (d.retag != NO_RETAG) KT_EXPECT(t, retag(img, d.retag));
        int r = img.mount("udf", d.opts);
        if (!KT_EXPECT_EQ(t, r, d.mount_result)) printk("  damage: %s\n", d.what);
        if (r) continue;
        if (d.kind != probe::none) {
            long got = run_probe(img, d.kind, d.path);
            if (!KT_EXPECT_EQ(t, got, d.result)) printk("  damage: %s\n", d.what);
        }
        // Everything else still answers, whatever the damage.
        char p[80];
        ignore_result(fat_walk_all(img.at("/", p, sizeof(p)), 12));
    }
}
