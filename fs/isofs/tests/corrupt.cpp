// Damaged ISO 9660 volumes: descriptors, directory records, extents and
// Rock Ridge entries (continuation loops, entries past their area,
// relocations to themselves or their parent), Joliet names. Each either
// fails to mount with an error or mounts and answers with errors where the
// damage lies; a walk of the whole tree then ends, without a crash.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "iso_fixtures.h"

namespace {

// Selects the one call run_probe() makes on the mounted volume. With none, the row checks just the
// mount result and, if it mounted, the walk of the tree.
enum class probe : u8 { none, read, list, stat, readlink };

// Values computed from the image itself.
constexpr u64 CL_OWN_EXTENT = ~0ULL;    // the relocated directory's place holder
// Both markers sit at the top of the u64 range, away from the literal values in the table. apply()
// replaces them before anything is written, since the real block numbers depend on the image.
constexpr u64 CL_PARENT_EXTENT = ~1ULL;  // the directory holding the place holder

// A width of 0 marks an unused slot: a row that gives one patch leaves the second zeroed, and the
// suite skips it. The width can be at most 8, the size of the byte array in apply().
struct patch {
    u64 offset;
    u64 value;
    u8 width;  // bytes written, little-endian
};

// A null path stands for long_name. The probe's result is compared only if the mount succeeded and
// the kind is not none, so rows expecting a mount error leave it 0.
struct damage {
    const char* what;
    patch patches[2];
    const char* opts;
    int mount_result;
    probe kind;
    const char* path;
    long result;  // of the probe: a size, a count, 0, or an error
};

// Offsets count from the start of the image, and values go out low byte first. The slash rows
// write 0x00D82F00 at byte 33 of the record, where the name begins: bytes 00 2F D8 00, read as the
// big-endian units 0x002F, a slash, and 0xD800, a lone surrogate. In the cruft row, 0x01000005
// keeps its low 24 bits, which gives the expected size 5.
constexpr damage table[] = {
    {"logical block size 4096", {{ISO_OFF_PVD + 128, 0x1000, 2}}, "", -EINVAL, probe::none, nullptr, 0},
    {"logical block size 0", {{ISO_OFF_PVD + 128, 0, 2}}, "", -EINVAL, probe::none, nullptr, 0},
    {"logical block size 1000", {{ISO_OFF_PVD + 128, 1000, 2}}, "", -EINVAL, probe::none, nullptr, 0},
    {"no primary descriptor: Joliet alone", {{ISO_OFF_PVD + 1, 'X', 1}}, "", 0, probe::read, "/README.TXT", 100},
    {"no descriptor at all", {{ISO_OFF_PVD + 1, 'X', 1}, {ISO_OFF_SVD + 1, 'X', 1}}, "", -EINVAL, probe::none, nullptr, 0},
    {"High Sierra descriptor of another type", {{ISO_OFF_PVD + 8, 0x4D4F52444302ULL, 6}, {ISO_OFF_PVD + 1, 'X', 1}}, "", -EINVAL, probe::none,
     nullptr, 0},
    {"root extent past the volume", {{ISO_OFF_ROOT_REC + 2, 0x00FFFFFF, 4}}, "", -EIO, probe::none, nullptr, 0},
    {"root record of length 0", {{ISO_OFF_ROOT_DIR, 0, 1}}, "", -EIO, probe::none, nullptr, 0},
    {"volume of no blocks", {{ISO_OFF_PVD + 80, 0, 4}}, "", 0, probe::list, "/", 0},
    {"record shorter than its name", {{ISO_OFF_README_REC, 34, 1}}, "", 0, probe::list, "/", -EIO},
    {"record shorter than its name: lookup", {{ISO_OFF_README_REC, 34, 1}}, "", 0, probe::stat, "/README.TXT", -ENOENT},
    {"record running into the next ones", {{ISO_OFF_BIG_REC, 255, 1}}, "", 0, probe::none, nullptr, 0},
    {"file extent past the volume", {{ISO_OFF_BIG_REC + 2, 0x00FFFFF0, 4}}, "", 0, probe::read, "/big.bin", -EIO},
    {"file running past the volume", {{ISO_OFF_BIG_REC + 10, 0x7FFFFFF0, 4}}, "", 0, probe::read, "/big.bin", -EIO},
    {"root directory running past the volume", {{ISO_OFF_ROOT_DIR + 10, 0x7FFFFFF0, 4}}, "", 0, probe::none, nullptr, 0},
    {"continuation past its block", {{ISO_OFF_LONG_CE + 12, 2040, 4}}, "", 0, probe::stat, nullptr, -ENOENT},
    {"continuation larger than a block", {{ISO_OFF_LONG_CE + 20, 4096, 4}}, "", 0, probe::stat, nullptr, -ENOENT},
    {"continuation in no block", {{ISO_OFF_LONG_CE + 4, 0x00FFFFFF, 4}}, "", 0, probe::stat, nullptr, -ENOENT},
    {"link component past its entry", {{ISO_OFF_REL_SL + 6, 250, 1}}, "", 0, probe::readlink, "/links/rel", -EIO},
    {"link entry past its area", {{ISO_OFF_REL_SL + 2, 250, 1}}, "", 0, probe::readlink, "/links/rel", -EIO},
    {"PX entry past its area", {{ISO_OFF_OWNED_PX + 2, 250, 1}}, "", 0, probe::stat, "/perm/owned", 0},
    {"NM entry of length 2", {{ISO_OFF_LOWER_NM + 2, 2, 1}}, "", 0, probe::read, "/lower.txt", 200},
    {"NM entry of length 0 at the area's end", {{ISO_OFF_LOWER_NM + 2, 0, 1}}, "", 0, probe::read, "/lower.txt", 200},
    {"TF entry claiming four dates in none", {{ISO_OFF_LOWER_TF + 2, 5, 1}, {ISO_OFF_LOWER_TF + 4, 0x0F, 1}}, "", 0,
     probe::read, "/lower.txt", 200},
    {"relocation to itself", {{ISO_OFF_CL_ENTRY + 4, CL_OWN_EXTENT, 4}}, "", 0, probe::stat, "/a/b/c/d/e/f/g/h/i",
     -ENOENT},
    // The parent met again below itself: the lookup refuses the loop.
    {"relocation to its parent", {{ISO_OFF_CL_ENTRY + 4, CL_PARENT_EXTENT, 4}}, "", 0, probe::stat,
     "/a/b/c/d/e/f/g/h/h/h/h", -ELOOP},
    {"relocation past the volume", {{ISO_OFF_CL_ENTRY + 4, 0x00FFFFFF, 4}}, "", 0, probe::stat, "/a/b/c/d/e/f/g/h", 0},
    // Record flags and sizes the options act on.
    {"hidden record, hide", {{ISO_OFF_README_REC + 25, 0x01, 1}}, "hide", 0, probe::stat, "/README.TXT", -ENOENT},
    {"hidden record, shown", {{ISO_OFF_README_REC + 25, 0x01, 1}}, "", 0, probe::read, "/README.TXT", 100},
    {"associated record", {{ISO_OFF_README_REC + 25, 0x04, 1}}, "", 0, probe::stat, "/README.TXT", -ENOENT},
    {"associated record, unhide", {{ISO_OFF_README_REC + 25, 0x04, 1}}, "unhide", 0, probe::read, "/README.TXT", 100},
    {"interleaved file", {{ISO_OFF_BIG_REC + 27, 1, 1}}, "", 0, probe::read, "/big.bin", 0},
    {"size above 2^24, cruft", {{ISO_OFF_BIG_REC + 10, 0x01000005, 4}}, "cruft", 0, probe::read, "/big.bin", 5},
    // A slash and a lone surrogate in a Joliet name: the slash becomes '_'.
    {"Joliet name with a slash", {{ISO_OFF_JOLIET_README + 33, 0x00D82F00, 4}}, "norock", 0, probe::read, "/_?ADME.TXT",
     100},
    {"Joliet name with a slash, in UTF-8", {{ISO_OFF_JOLIET_README + 33, 0x00D82F00, 4}}, "norock,utf8", 0, probe::read,
     "/_ADME.TXT", 100},
    {"Joliet name of odd length", {{ISO_OFF_JOLIET_LOWER + 32, 3, 1}}, "norock", 0, probe::none, nullptr, 0},
    {"Joliet name through iso8859-1 with a slash", {{ISO_OFF_JOLIET_README + 33, 0x00D82F00, 4}},
     "norock,iocharset=iso8859-1", 0, probe::read, "/_?ADME.TXT", 100},
};

// Filled by each suite from the fixture tree with the path longer than 150 characters, before any
// probe uses it. The continuation rows need it because their damage lies in that record's CE
// entry.
char long_name[220];

long run_probe(fat_image& img, const damage& d) {
    char p[400];
    kernel_ds_scope ds;
    const char* rel = d.path ? d.path : long_name;
    img.at(rel, p, sizeof(p));
    user_stat64 st;
    u32 crc;
    static char target[600];
    switch (d.kind) {
    // The checksum is computed but not compared; the return value is what the table's result is
    // checked against, a size or an error.
    case probe::read: return file_crc(p, &crc);
    case probe::list: return fat_list(p, nullptr, 0);
    case probe::stat: return sys_lstat64(p, &st);
    case probe::readlink: return sys_readlink(p, target, sizeof(target));
    case probe::none: break;
    }
    return 0;
}

// The top byte is widened to u32 before its shift, because a value of 0x80 or more shifted by 24
// would not fit in an int.
u32 le32(const u8* b) { return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<u32>(b[3]) << 24); }

bool apply(fat_image& img, const patch& pt) {
    u64 v = pt.value;
    if (v == CL_OWN_EXTENT || v == CL_PARENT_EXTENT) {
        u8 rec[8];
        if (!img.peek(ISO_OFF_CL_REC, rec, sizeof(rec))) return false;
        // Bytes 2 to 5 of a directory record hold its extent, little-endian, which gives the place
        // holder's own block. The parent's block is the one the record lies in: an offset of 61540
        // would give 61540 / 2048 = 30.
        v = v == CL_OWN_EXTENT ? le32(rec + 2) : ISO_OFF_CL_REC / 2048;
    }
    u8 bytes[8];
    // All eight bytes are prepared but only the first width of them are written: 0x1000 with width
    // 2 becomes 00 10.
    for (int k = 0; k < 8; k++) bytes[k] = static_cast<u8>(v >> (8 * k));
    return img.patch(pt.offset, bytes, pt.width);
}

// The ISO_OFF_ offsets used in both suites are applied to this image, so it must be the one they
// were computed for.
const iso_fixture_image& rrj() { return iso_fixture_images[0]; }

}  // namespace

KTEST_SUITE(damaged_volumes) {
    for (const auto& e : iso_fixture_tree)
        if (strlen(e.path) > 150) snprintf(long_name, sizeof(long_name), "%s", e.path);
    for (const auto& d : table) {
        // Each row builds its own image from the fixture and patches it before mounting, so the
        // mount already reads the damaged bytes.
        fat_image img(rrj().start, rrj().end, "isobad");
        if (!KT_EXPECT(t, img.ok())) continue;
        bool ok = true;
        // Once a patch fails, the && keeps the later ones from being applied, and the row is given
        // up below.
        for (const auto& pt : d.patches)
            if (pt.width) ok = ok && apply(img, pt);
        if (!KT_EXPECT(t, ok)) continue;
        int err = img.mount("iso9660", d.opts);
        if (!KT_EXPECT_EQ(t, err, d.mount_result)) printk("  damage: %s\n", d.what);
        // Expected and unexpected mount errors both end the row here, since there is nothing
        // mounted to probe.
        if (err) continue;
        // The kind is tested first, so run_probe() is not called for none. A mismatch names the
        // row and the walk still runs.
        if (d.kind != probe::none && !KT_EXPECT_EQ(t, run_probe(img, d), d.result)) printk("  damage: %s\n", d.what);
        // No result is checked: the point is that the walk comes to an end on a damaged tree.
        fat_walk_all(img.dir(), 0);
    }
}

// A continuation area that names itself as the next one: followed 31 times,
// then the record's name fails and the record is neither listed nor found;
// the rest of the directory lists.
KTEST_SUITE(continuation_loop) {
    // Filled here as well, so this suite does not depend on the other one having run first.
    for (const auto& e : iso_fixture_tree)
        if (strlen(e.path) > 150) snprintf(long_name, sizeof(long_name), "%s", e.path);
    fat_image img(rrj().start, rrj().end, "isoloop");
    if (!KT_EXPECT(t, img.ok())) return;
    long before = 0;
    // The count from the intact volume is the baseline for the listing after the damage. The
    // volume is unmounted before patching, so the second mount starts on the changed image.
    if (KT_EXPECT_EQ(t, img.mount("iso9660", ""), 0)) before = fat_list(img.dir(), nullptr, 0);
    img.umount();
    // An NM part, then a CE entry pointing back at this same area.
    u32 block = static_cast<u32>(ISO_OFF_LONG_CONT / 2048), off = static_cast<u32>(ISO_OFF_LONG_CONT % 2048);
    // The NM entry is 9 bytes: four of header, a flags byte of 1 (the name continues) and "loop".
    // The CE entry starts at byte 9 and is 28 long, which makes 37; its three number fields are
    // still zero and are filled in below.
    u8 area[37] = {'N', 'M', 9, 1, 1, 'l', 'o', 'o', 'p', 'C', 'E', 28, 1};
    // Writes a number in both byte orders, little-endian in the first four bytes and big-endian in
    // the next four: 37 becomes 25 00 00 00 00 00 00 25 in hex.
    auto both = [&](int at, u32 v) {
        for (int k = 0; k < 4; k++) {
            area[at + k] = static_cast<u8>(v >> (8 * k));
            area[at + 7 - k] = static_cast<u8>(v >> (8 * k));
        }
    };
    // Block, offset and size sit at bytes 4, 12 and 20 of the CE entry, where take_ce() reads
    // them. The size covers the whole area, so each pass meets the same CE entry again.
    both(9 + 4, block);
    both(9 + 12, off);
    both(9 + 20, sizeof(area));
    // The record's own CE entry must give the new size too, or the first read could stop short of
    // the looping entry. Its block and offset are left alone.
    u8 size[4] = {sizeof(area), 0, 0, 0};
    KT_ASSERT(t, img.patch(ISO_OFF_LONG_CONT, area, sizeof(area)) && img.patch(ISO_OFF_LONG_CE + 20, size, 4));
    KT_ASSERT(t, img.mount("iso9660", "") == 0);
    // rock_continue() returns -EIO at the 32nd area, so this one record drops out of the listing
    // while its neighbours stay.
    KT_EXPECT_EQ(t, fat_list(img.dir(), nullptr, 0), before - 1);
    char p[400];
    user_stat64 st;
    kernel_ds_scope ds;
    // The lookup skips a record whose name comes back as an error, so the caller sees -ENOENT and
    // not -EIO.
    KT_EXPECT_EQ(t, sys_lstat64(img.at(long_name, p, sizeof(p)), &st), static_cast<long>(-ENOENT));
    // An undamaged name in the same directory must still resolve.
    KT_EXPECT_EQ(t, sys_lstat64(img.at("/README.TXT", p, sizeof(p)), &st), 0L);
}
