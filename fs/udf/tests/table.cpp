// A space table that outgrows its entry: an mkudffs volume whose free
// space is an Unallocated Space Entry, fragmented by removing every other
// small file until the free extents continue into extent blocks; the
// chain read back from the image (sealed blocks, extents inside the
// partition and apart from each other) must hold exactly the free count
// the integrity descriptor records, then the volume is filled to the last
// block through that chain without harming the files kept, and emptied.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../fat/tests/fat_fixture.h"
#include "../udf.h"
#include "udf_fixtures.h"

namespace {

constexpr u32 BS = 512;
constexpr int NFILES = 240;
constexpr u32 FILE_BYTES = 600;  // past what the entry holds: a block each

u32 w32(fat_image& img, u64 at) {
    u8 b[4] = {};
    ignore_result(img.peek(at, b, 4));
    return le32(b);
}

// What the image's table says, walked as the host would.
struct table_view {
    bool ok = false;
    u32 extents = 0, aeds = 0;
    u64 free_blocks = 0;
    u32 lvid_free = 0;
};

table_view read_table(fat_image& img) {
    table_view v;
    static u8 blk[BS];
    u32 mvds = w32(img, 256 * BS + 20);
    u32 pstart = 0, plen = 0, use = 0, lvid = 0;
    for (u32 b = mvds; b < mvds + 16; b++) {
        if (!img.peek(static_cast<u64>(b) * BS, blk, BS)) return v;
        u16 id = le16(blk);
        if (id == TAG_PD) {
            pstart = le32(blk + 188);
            plen = le32(blk + 192);
            use = le32(blk + 60);
        }
        if (id == TAG_LVD) lvid = le32(blk + 436);
        if (id == TAG_TD) break;
    }
    if (!pstart || !lvid) return v;
    v.lvid_free = w32(img, static_cast<u64>(lvid) * BS + 80);
    if (!img.peek(static_cast<u64>(pstart + use) * BS, blk, BS) || le16(blk) != TAG_USE) return v;
    static u8 seen[8192 / 8];
    memset(seen, 0, sizeof(seen));
    u32 off = USE_FIXED, end = USE_FIXED + le32(blk + 36), here = use;
    while (off + 8 <= end) {
        u32 word = le32(blk + off), loc = le32(blk + off + 4);
        if (!word) break;
        off += 8;
        if ((word >> 30) == EXT_NEXT) {
            here = loc;
            if (++v.aeds > 64 || loc >= plen || !img.peek(static_cast<u64>(pstart + loc) * BS, blk, BS)) return v;
            // Sealed and naming its own block.
            if (le16(blk) != TAG_AED || le32(blk + TAG_LOCATION) != here || blk[TAG_CHECKSUM] != udf_tag_checksum(blk))
                return v;
            off = AED_HEADER;
            end = AED_HEADER + le32(blk + 20);
            if (end > BS) return v;
            continue;
        }
        u32 n = (word & EXT_LEN_MASK) / BS;
        if (loc + n > plen || loc + n > 8192) return v;
        for (u32 k = loc; k < loc + n; k++) {
            if (seen[k / 8] & (1 << (k % 8))) return v;  // listed twice
            seen[k / 8] |= static_cast<u8>(1 << (k % 8));
        }
        v.extents++;
        v.free_blocks += n;
    }
    v.ok = true;
    return v;
}

u8 pattern(int file, u32 k) { return static_cast<u8>(file * 7 + k * 13 + (k >> 5)); }

bool file_ok(const char* path, int file) {
    static u8 buf[FILE_BYTES + 8];
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return false;
    long n = sys_read(fd, reinterpret_cast<char*>(buf), sizeof(buf));
    ignore_result(sys_close(fd));
    if (n != static_cast<long>(FILE_BYTES)) return false;
    for (u32 k = 0; k < FILE_BYTES; k++)
        if (buf[k] != pattern(file, k)) return false;
    return true;
}

}  // namespace

KTEST_SUITE(udf_space_table_growth) {
    const udf_fixture_image* def = nullptr;
    for (const auto& im : udf_fixture_images)
        if (!strcmp(im.name, "table")) def = &im;
    if (!KT_EXPECT(t, def != nullptr)) return;
    fat_image img(def->start, def->end, "udftbl");
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    kernel_ds_scope ds;
    char p[80];
    static u8 data[FILE_BYTES];
    for (int f = 0; f < NFILES; f++) {
        for (u32 k = 0; k < FILE_BYTES; k++) data[k] = pattern(f, k);
        snprintf(p, sizeof(p), "%s/k%03d", img.dir(), f);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        if (!KT_EXPECT(t, fd >= 0)) return;
        KT_EXPECT_EQ(t, sys_write(fd, reinterpret_cast<const char*>(data), FILE_BYTES), static_cast<long>(FILE_BYTES));
        ignore_result(sys_close(fd));
    }
    for (int f = 0; f < NFILES; f += 2) {
        snprintf(p, sizeof(p), "%s/k%03d", img.dir(), f);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    user_statfs64 sfs;
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0);
    const u64 free_after_holes = sfs.f_bfree;
    img.umount();
    img.detach();
    table_view v = read_table(img);
    // More extents than the entry's 59 slots: the chain has extent blocks.
    if (!KT_EXPECT(t, v.ok) || !KT_EXPECT(t, v.aeds >= 1 && v.extents > (BS - USE_FIXED) / 8))
        printk("  table: ok %d, %u extents, %u extent blocks\n", v.ok, v.extents, v.aeds);
    KT_EXPECT_EQ(t, v.free_blocks, static_cast<u64>(v.lvid_free));
    KT_EXPECT_EQ(t, v.free_blocks, free_after_holes);

    // Filled through the chain to the last block, then emptied again.
    if (!KT_EXPECT_EQ(t, img.mount("udf", "", 0), 0)) return;
    snprintf(p, sizeof(p), "%s/fill", img.dir());
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    if (!KT_EXPECT(t, fd >= 0)) return;
    static u8 chunk[8 * BS];
    memset(chunk, 0x5A, sizeof(chunk));
    long w;
    u64 written = 0;
    while ((w = sys_write(fd, reinterpret_cast<const char*>(chunk), sizeof(chunk))) > 0) written += static_cast<u64>(w);
    KT_EXPECT_EQ(t, w, static_cast<long>(-ENOSPC));
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs), 0);
    KT_EXPECT(t, sfs.f_bfree < 8);
    // Nearly every free block went to the file (its extent list takes a few).
    KT_EXPECT(t, written / BS + 16 >= free_after_holes);
    bool kept = true;
    for (int f = 1; f < NFILES; f += 2) {
        snprintf(p, sizeof(p), "%s/k%03d", img.dir(), f);
        kept = kept && file_ok(p, f);
    }
    KT_EXPECT(t, kept);
    snprintf(p, sizeof(p), "%s/fill", img.dir());
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    img.umount();
    img.detach();
    v = read_table(img);
    KT_EXPECT(t, v.ok);
    KT_EXPECT_EQ(t, v.free_blocks, static_cast<u64>(v.lvid_free));
    // All back but what the root directory and the chain grew by.
    KT_EXPECT(t, v.free_blocks + 4 >= free_after_holes);
}
