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
#include "tests/kernel/log-count.h"

namespace {

// How a mounted volume is questioned: read gives file_crc's return value, list the number of
// entries, stat the result of lstat. Rows whose mount must fail use none.
enum class probe : u8 { none, read, list, stat };

// All ones, because 0 would be a possible offset in the image.
constexpr u64 NO_RETAG = ~0ULL;

struct patch {
    u64 offset;
    u64 value;
    // A width of 0 marks an unused slot, which is what the slots a row leaves out become; value
    // holds at most 8 bytes.
    u8 width;  // bytes written, little-endian
};

struct damage {
    const char* what;
    patch patches[3];
    // Resealing lets the damage get past the checksum and CRC to the check behind them. Rows that
    // damage the tag or CRC itself use NO_RETAG, or the damage would be hidden.
    u64 retag;  // a descriptor whose tag is made valid again after the patches
    const char* opts;
    // Compared exactly; after any nonzero result the suite goes on to the next row without a
    // probe.
    int mount_result;
    probe kind;
    const char* path;
    long result;  // of the probe: a size, a count, 0, or an error
};

// The top two bits hold the extent type, 3 for a continuation of the descriptors, and the low 30
// bits the length, here one 2048-byte block.
constexpr u32 AED_LOOP = 0xC0000000u | 2048;

// Each row is applied to a fresh image, so rows are independent and their order is free. In the
// continuation loop, README's data block gets a descriptor length of 8 at +20 and, at +24 and +28,
// one descriptor of type 3 naming that same block. The first descriptor of big.bin is then pointed
// at it, so following the chain never reaches data.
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
    // Static to keep 2 KiB off the kernel stack; calls must therefore not overlap.
    static u8 d[2048];
    if (!img.peek(at, d, sizeof(d))) return false;
    unsigned len = le16(d + TAG_CRC_LEN);
    // The length comes from the image, so it is checked before the CRC runs over the buffer. With
    // a 16-byte tag, at most 2032 bytes can be covered.
    if (len + UDF_TAG_SIZE > sizeof(d)) return false;
    udf_update_tag(d, len + UDF_TAG_SIZE);
    // Only the tag goes back, since the body in the image already carries the patches.
    return img.patch(at, d, UDF_TAG_SIZE);
}

long run_probe(fat_image& img, probe kind, const char* rel) {
    char p[200];
    img.at(rel, p, sizeof(p));
    // The system calls below are handed kernel buffers, which the user address check would
    // otherwise refuse.
    kernel_ds_scope ds;
    switch (kind) {
    case probe::read: {
        u32 crc;
        // The checksum is dropped; a row expects only the size, such as 100 for README.TXT, or an
        // error.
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
    // Keeps the reference valid when no image has the name.
    return udf_fixture_images[0];
}

}  // namespace

KTEST_SUITE(damaged_volumes) {
    for (const auto& d : table) {
        // Built anew for each row, so one row's damage cannot leak into the next.
        fat_image img(g102().start, g102().end, "udfbad");
        if (!KT_EXPECT(t, img.ok())) return;
        for (const auto& pt : d.patches) {
            if (!pt.width) continue;
            u8 v[8];
            // Lowest byte first: 0x0300 with width 2 is written as 00 03.
            for (unsigned k = 0; k < pt.width; k++) v[k] = static_cast<u8>(pt.value >> (8 * k));
            KT_EXPECT(t, img.patch(pt.offset, v, pt.width));
        }
        // Has to follow the patches, as the new CRC covers the patched bytes, and come before the
        // mount that reads them.
        if (d.retag != NO_RETAG) KT_EXPECT(t, retag(img, d.retag));
        int r = img.mount("udf", d.opts);
        // The label tells which row failed, as all rows share this one expectation.
        if (!KT_EXPECT_EQ(t, r, d.mount_result)) printk("  damage: %s\n", d.what);
        if (r) continue;
        if (d.kind != probe::none) {
            long got = run_probe(img, d.kind, d.path);
            if (!KT_EXPECT_EQ(t, got, d.result)) printk("  damage: %s\n", d.what);
        }
        // Everything else still answers, whatever the damage.
        char p[80];
        // The walk may meet errors in the damaged part, so its result is ignored; what counts is
        // that it returns.
        ignore_result(fat_walk_all(img.at("/", p, sizeof(p)), 12));
    }
}

namespace {

// Puts an indirect entry in the block after README's entry (the start of
// big.bin's, which this test gives up), naming the entry at `target`, and
// turns README's entry to strategy 4096.
bool chain_readme_to(fat_image& img, u64 target) {
    // The 52 bytes of ie are a 16-byte tag, a 20-byte ICB tag and a 16-byte long allocation
    // descriptor.
    u8 fe[64], ie[52] = {}, fid[32];
    if (!img.peek(UDF_OFF_README_FE, fe, sizeof(fe)) || !img.peek(target, ie, UDF_TAG_SIZE) ||
        !img.peek(UDF_OFF_README_FID, fid, sizeof(fid)))
        return false;
    // The target's tag records its own block number, the form a descriptor needs, unlike the byte
    // offset in target. It must be taken before ie is cleared for the new entry.
    const u32 target_lb = le32(ie + TAG_LOCATION);
    memset(ie, 0, sizeof(ie));
    put16(ie + TAG_IDENT, TAG_IE);
    put16(ie + TAG_VERSION, le16(fe + TAG_VERSION));
    // A tag must name the block it lies in, and this one is written to the block after README's
    // entry.
    put32(ie + TAG_LOCATION, le32(fe + TAG_LOCATION) + 1);
    put16(ie + 20, 4096);
    // The descriptor naming the target starts here: length, block, then partition, which is copied
    // from README's identifier.
    put32(ie + 36, 2048);
    put32(ie + 40, target_lb);
    memcpy(ie + 44, fid + 28, 2);  // README's partition
    udf_update_tag(ie, sizeof(ie));
    // 0x1000, which is 4096, in little-endian order.
    u8 strategy[2] = {0x00, 0x10};
    // The indirect entry was sealed above, but README's entry changes only here, so its tag is
    // redone last.
    return img.patch(UDF_OFF_BIG_FE, ie, sizeof(ie)) && img.patch(UDF_OFF_README_FE + 20, strategy, 2) &&
           retag(img, UDF_OFF_README_FE);
}

}  // namespace

// An entry of strategy 4096 is read from the entry its indirect entry
// names, under the first entry's number; a chain that loops ends after
// 1024 steps.
KTEST_SUITE(indirect_entries) {
    kernel_ds_scope ds;
    char p[80];
    user_stat64 before, st;
    {
        fat_image img(g102().start, g102().end, "udfie");
        KT_ASSERT(t, img.ok());
        KT_ASSERT(t, img.mount("udf", "") == 0);
        // Taken from an undamaged volume, to give the inode number that the redirected entry must
        // keep.
        KT_ASSERT(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &before) == 0);
        img.umount();
    }
    {
        fat_image img(g102().start, g102().end, "udfie");
        KT_ASSERT(t, img.ok());
        // The target is a directory, so README.TXT showing up as one proves that the indirect
        // entry was followed.
        KT_ASSERT(t, chain_readme_to(img, UDF_OFF_MANY_FE));
        KT_ASSERT(t, img.mount("udf", "") == 0);
        KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), 0);
        KT_EXPECT(t, S_ISDIR(st.st_mode));
        KT_EXPECT_EQ(t, st.st_ino, before.st_ino);
        img.umount();
    }
    fat_image img(g102().start, g102().end, "udfie");
    KT_ASSERT(t, img.ok());
    // README's entry now leads to the indirect entry and that one back to README's, a loop of two.
    KT_ASSERT(t, chain_readme_to(img, UDF_OFF_README_FE));
    KT_ASSERT(t, img.mount("udf", "") == 0);
    // Printed before the lookup, because log_count is given this text along with the message it
    // counts.
    printk(KERN_INFO "indirect_entries loop mark\n");
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), static_cast<long>(-EIO));
    // Exactly one message shows that the step limit ended the chain, since -EIO alone could have
    // other causes.
    KT_EXPECT_EQ(t, log_count("too many ICBs in ICB hierarchy (max 1024 supported)", "indirect_entries loop mark"), 1);
    img.umount();
}
