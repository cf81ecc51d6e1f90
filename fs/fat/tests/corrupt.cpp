// Damaged FAT volumes: a table per structure (boot sector, FSINFO, the
// FAT's chains, directory entries and long-name slots). Each either fails
// to mount with an error or mounts and answers with errors where the
// damage lies; a walk of the whole tree then ends, without a crash.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "fat_fixture.h"

namespace {

enum class where : u8 { boot, fsinfo, fat_of, entry_of, slot_of };

struct damage {
    const char* what;
    const char* image;
    where at;
    const char* name;  // the root entry (stored 8.3 form) the damage follows
    u32 offset;        // bytes from `at`
    u32 value;
    u8 width;          // bytes written, little-endian
    int mount_result;
    const char* path;  // then this path...
    long read_result;  // ...reads whole to this (size, or an error)
};

constexpr u32 SELF = 0xFFFFFFFF;  // the entry's own cluster

constexpr damage table[] = {
    {"no reserved sectors", "fat16", where::boot, nullptr, 14, 0, 2, -EINVAL, nullptr, 0},
    {"no FATs", "fat16", where::boot, nullptr, 16, 0, 1, -EINVAL, nullptr, 0},
    {"media byte 0xF1", "fat16", where::boot, nullptr, 21, 0xF1, 1, -EINVAL, nullptr, 0},
    {"media byte 0xF0", "fat16", where::boot, nullptr, 21, 0xF0, 1, 0, "/README.TXT", 100},
    {"sector size 1000", "fat16", where::boot, nullptr, 11, 1000, 2, -EINVAL, nullptr, 0},
    {"sector size 8192", "fat16", where::boot, nullptr, 11, 8192, 2, -EINVAL, nullptr, 0},
    {"3 sectors per cluster", "fat16", where::boot, nullptr, 13, 3, 1, -EINVAL, nullptr, 0},
    {"0 sectors per cluster", "fat16", where::boot, nullptr, 13, 0, 1, -EINVAL, nullptr, 0},
    {"root entries not whole sectors", "fat16", where::boot, nullptr, 17, 17, 2, -EINVAL, nullptr, 0},
    {"volume smaller than its FATs", "fat16", where::boot, nullptr, 19, 16, 2, -EINVAL, nullptr, 0},
    {"FAT longer than the volume", "fat32", where::boot, nullptr, 36, 0x7FFFFFFF, 4, -EINVAL, nullptr, 0},
    {"FAT32 root cluster past the end", "fat32", where::boot, nullptr, 44, 0x0FFFFFF0, 4, -EINVAL, nullptr, 0},
    {"FAT32 root cluster 1", "fat32", where::boot, nullptr, 44, 1, 4, -EINVAL, nullptr, 0},
    {"FAT of one sector", "fat16", where::boot, nullptr, 22, 1, 2, 0, nullptr, 0},
    {"FSINFO signature", "fat32", where::fsinfo, nullptr, 0, 0x12345678, 4, 0, "/big.bin", 300000},
    {"FSINFO free count above the clusters", "fat32", where::fsinfo, nullptr, 488, 0x7FFFFFF0, 4, 0, "/big.bin", 300000},
    // Chains: the entry of a file's first cluster. A loop within the file's
    // size reads (wrong data) to the end; long_loop_ends walks one further.
    {"chain loops on itself", "fat16", where::fat_of, "CLUSTERSBIN", 0, SELF, 2, 0, "/clusters.bin", 70000},
    {"chain loops (FAT32)", "fat32", where::fat_of, "CLUSTERSBIN", 0, SELF, 4, 0, "/clusters.bin", 70000},
    {"chain leaves the volume", "fat16", where::fat_of, "CLUSTERSBIN", 0, 0xFFF0, 2, 0, "/clusters.bin", -EIO},
    {"chain leaves the volume (FAT32)", "fat32", where::fat_of, "BIG     BIN", 0, 0x0FFFFFF0, 4, 0, "/big.bin", -EIO},
    {"chain runs into a free cluster", "fat16", where::fat_of, "BIG     BIN", 0, 0, 2, 0, "/big.bin", -EIO},
    {"chain points at cluster 1", "fat32", where::fat_of, "BIG     BIN", 0, 1, 4, 0, "/big.bin", -EIO},
    {"bad-cluster mark ends the chain", "fat16", where::fat_of, "BIG     BIN", 0, 0xFFF7, 2, 0, "/big.bin", -EIO},
    {"directory chain loops", "fat16", where::fat_of, "MANY       ", 0, SELF, 2, 0, "/many/file_000.txt", -EIO},
    {"directory chain loops (FAT32)", "fat32", where::fat_of, "DEEP       ", 0, SELF, 4, 0, "/deep/level1", -EIO},
    {"FAT12 chain loops", "fat12", where::fat_of, "BIG     BIN", 0, SELF, 2, 0, "/big.bin", 300000},
    {"FAT12 chain leaves the volume", "fat12", where::fat_of, "BIG     BIN", 0, 0xFF0, 2, 0, "/big.bin", -EIO},
    // Directory entries.
    {"first cluster past the end", "fat16", where::entry_of, "README  TXT", 26, 0xFFF0, 2, 0, "/README.TXT", -EIO},
    {"first cluster 1", "fat16", where::entry_of, "README  TXT", 26, 1, 2, 0, "/README.TXT", -EIO},
    {"FAT32 high cluster bits", "fat32", where::entry_of, "README  TXT", 20, 0x0FFF, 2, 0, "/README.TXT", -EIO},
    {"size beyond the chain", "fat16", where::entry_of, "README  TXT", 28, 5000000, 4, 0, "/README.TXT", -EIO},
    {"directory with a free first cluster", "fat16", where::entry_of, "DEEP       ", 26, 0, 2, 0, "/deep/level1", -ENOENT},
    // Long-name slots just before an entry: the short name stands alone.
    {"slot checksum", "fat16", where::slot_of, "MIXEDC~1TEX", 13, 0x00, 1, 0, "/MIXEDC~1.TEX", 300},
    {"slot sequence 0x7F", "fat16", where::slot_of, "MIXEDC~1TEX", 0, 0x7F, 1, 0, "/MIXEDC~1.TEX", 300},
    {"slot sequence 0x40", "fat16", where::slot_of, "MIXEDC~1TEX", 0, 0x40, 1, 0, "/MIXEDC~1.TEX", 300},
};

// Reads a whole file: its length, or the first error.
long read_all(const char* path) {
    u32 crc;
    return file_crc(path, &crc);
}

bool apply(ktest* t, fat_image& img, const damage& d) {
    u8 bytes[4];
    for (int k = 0; k < 4; k++) bytes[k] = static_cast<u8>(d.value >> (8 * k));
    u64 off = 0;
    switch (d.at) {
    case where::boot: off = d.offset; break;
    case where::fsinfo: off = img.sector_size() + d.offset; break;
    case where::fat_of:
    case where::entry_of:
    case where::slot_of: {
        u64 entry = 0;
        u32 cluster = img.root_entry(d.name, &entry);
        if (!KT_EXPECT(t, cluster != 0 || d.at != where::fat_of)) return false;
        if (d.at == where::entry_of) {
            off = entry + d.offset;
        } else if (d.at == where::slot_of) {
            off = entry - 32 + d.offset;
        } else {
            if (d.value == SELF)
                for (int k = 0; k < 4; k++) bytes[k] = static_cast<u8>(cluster >> (8 * k));
            if (img.fat_bits() == 12) {
                // Twelve bits at n + n/2, sharing a byte with the neighbour.
                u64 at = img.fat_offset() + cluster + cluster / 2;
                u8 pair[2];
                if (!img.peek(at, pair, 2)) return false;
                u32 v = d.value == SELF ? cluster : d.value;
                if (cluster & 1) {
                    pair[0] = static_cast<u8>((pair[0] & 0x0F) | (v << 4));
                    pair[1] = static_cast<u8>(v >> 4);
                } else {
                    pair[0] = static_cast<u8>(v);
                    pair[1] = static_cast<u8>((pair[1] & 0xF0) | ((v >> 8) & 0x0F));
                }
                return img.patch(at, pair, 2);
            }
            off = img.fat_entry_offset(cluster) + d.offset;
        }
        break;
    }
    }
    return img.patch(off, bytes, d.width);
}

}  // namespace

KTEST_SUITE(corrupt_images) {
    char p[200];
    for (const damage& d : table) {
        fat_image img(d.image, "bad");
        if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT(t, apply(t, img, d))) continue;
        int err = img.mount("vfat", "umask=022,errors=continue");
        if (!KT_EXPECT_EQ(t, err, d.mount_result)) {
            printk("  case: %s\n", d.what);
            continue;
        }
        if (err) continue;
        if (d.path && !KT_EXPECT_EQ(t, read_all(img.at(d.path, p, sizeof(p))), d.read_result))
            printk("  case: %s\n", d.what);
        KT_EXPECT(t, fat_walk_all(img.dir(), 0) > 0);
        img.umount();
        // The same volume under msdos: the walk ends too.
        if (img.mount("msdos", "umask=022") == 0) KT_EXPECT(t, fat_walk_all(img.dir(), 0) > 0);
    }
}

// A chain that loops through every cluster of the volume is given up after
// the volume's cluster count, not after 4 GiB worth of links.
KTEST_SUITE(long_loop_ends) {
    fat_image img("fat32", "loop");
    if (!KT_EXPECT(t, img.ok())) return;
    u64 entry = 0;
    u32 first = img.root_entry("BIG     BIN", &entry);
    if (!KT_EXPECT(t, first != 0)) return;
    // The last cluster of big.bin points back at its first.
    u32 cluster = first, next = 0;
    for (int k = 0; k < 1000; k++) {
        if (!img.peek(img.fat_entry_offset(cluster), &next, 4)) break;
        next &= 0x0FFFFFFF;
        if (next >= 0x0FFFFFF8) break;
        cluster = next;
    }
    KT_EXPECT(t, img.patch(img.fat_entry_offset(cluster), &first, 4));
    // A size beyond the chain makes the reader walk the loop.
    u32 size = 0xFFFFFFF0;
    KT_EXPECT(t, img.patch(entry + 28, &size, 4));
    if (!KT_EXPECT_EQ(t, img.mount("vfat", "umask=022"), 0)) return;
    char p[200];
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, img.at("/big.bin", p, sizeof(p)), O_RDONLY, 0);
    if (!KT_EXPECT(t, fd >= 0)) return;
    static char buf[512];
    loff_t off = 0xFFFFF000;
    KT_EXPECT_EQ(t, sys_pread64(fd, buf, sizeof(buf), 0, static_cast<u32>(off), 0), -EIO);
    ignore_result(sys_close(fd));
}

// errors=: an error found on a read-write mount makes it read-only under
// remount-ro (the default) and leaves it writable under continue.
KTEST_SUITE(error_policy) {
    struct row {
        const char* opts;
        long create_result;
    };
    static const row rows[] = {{"umask=022", -EROFS}, {"umask=022,errors=remount-ro", -EROFS}, {"umask=022,errors=continue", 0}};
    char p[200];
    for (const row& r : rows) {
        fat_image img("fat16", "errs");
        if (!KT_EXPECT(t, img.ok())) continue;
        u64 entry = 0;
        u32 cluster = img.root_entry("BIG     BIN", &entry);
        u16 bad = 0xFFF0;
        if (!KT_EXPECT(t, cluster != 0) || !KT_EXPECT(t, img.patch(img.fat_entry_offset(cluster), &bad, 2))) continue;
        if (!KT_EXPECT_EQ(t, img.mount("vfat", r.opts, 0), 0)) continue;
        KT_EXPECT_EQ(t, read_all(img.at("/big.bin", p, sizeof(p))), -EIO);
        kernel_ds_scope ds;
        long fd = sys_openat(AT_FDCWD, img.at("/after", p, sizeof(p)), O_CREAT | O_WRONLY, 0644);
        if (!KT_EXPECT_EQ(t, fd < 0 ? fd : 0, r.create_result)) printk("  options %s\n", r.opts);
        if (fd >= 0) ignore_result(sys_close(fd));
    }
}

// An FSINFO free count marked unknown is counted on the first statfs, and
// the count reaches the sector with the next sync.
KTEST_SUITE(fsinfo_count_written) {
    kernel_ds_scope ds;
    fat_image img("fat32", "fsinfo");
    u32 unknown = 0xFFFFFFFF;
    if (!KT_EXPECT(t, img.ok()) || !KT_EXPECT(t, img.patch(img.sector_size() + 488, &unknown, 4))) return;
    if (!KT_EXPECT_EQ(t, img.mount("vfat", "utf8", 0), 0)) return;
    user_statfs64 sfs;
    KT_ASSERT(t, sys_statfs64(img.dir(), sizeof(sfs), &sfs) == 0);
    sys_sync();
    u32 stored = 0;
    KT_EXPECT(t, img.peek(img.sector_size() + 488, &stored, 4));
    KT_EXPECT_EQ(t, static_cast<u64>(stored), static_cast<u64>(sfs.f_bfree));
    KT_EXPECT(t, sfs.f_bfree > 0 && sfs.f_bfree < sfs.f_blocks);
}
