// A fixed write workload for a mounted ext4 volume and the check of what it
// leaves: files written, overwritten, appended, truncated both ways and
// punched; sparse files; directories made, filled past one block (and so
// indexed and split), thinned out and removed; fast and slow links, hard
// links, renames of files and directories across directories, device
// nodes, and a file unlinked while open.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>
#include <uapi/ulvek/falloc.h>

#include "ext4_fixture.h"

namespace {

// The byte at offset off of the file written with seed.
u8 pattern(u32 seed, u64 off) { return static_cast<u8>(off * 131 + seed * 7 + (off >> 12) + 1); }

// pattern() for [off, off + n): only the terms' low bits count, so the sum
// runs on 32 bits, 131 more each byte and set afresh at each 4 KiB.
void fill(char* buf, u32 seed, u64 off, size_t n) {
    // Each pass ends at the next 4 KiB boundary of the file offset, not of buf, because the off >>
    // 12 term changes there. With off = 65000 the first run is 4096 - 3560 = 536 bytes.
    for (size_t k = 0; k < n;) {
        u64 at = off + k;
        size_t run = 4096 - static_cast<size_t>(at & 4095);
        if (run > n - k) run = n - k;
        // Cutting the offset to 32 bits, and letting v wrap in the loop below, leaves the low byte
        // unchanged, and that byte is what gets stored.
        u32 v = static_cast<u32>(at) * 131 + seed * 7 + static_cast<u32>(at >> 12) + 1;
        for (size_t j = 0; j < run; j++, v += 131) buf[k + j] = static_cast<char>(v);
        k += run;
    }
}

// Static because two 16 KiB arrays would strain a kernel stack. They are shared by the writer, the
// checker and the workload's own read, so these helpers must not run concurrently.
char iobuf[16384];
char wantbuf[16384];

// Writes n bytes of the pattern at off.
bool write_at(long fd, u32 seed, u64 off, size_t n) {
    // Splitting into 16 KiB pieces leaves no trace in the file, since the pattern depends on the
    // absolute offset alone. A length of zero succeeds without a write.
    while (n) {
        size_t c = n < sizeof(iobuf) ? n : sizeof(iobuf);
        fill(iobuf, seed, off, c);
        // The offset travels as a low and a high half after a zero padding argument. A short write
        // counts as failure and is not resumed.
        if (sys_pwrite64(static_cast<unsigned>(fd), iobuf, c, 0, static_cast<u32>(off), static_cast<u32>(off >> 32)) !=
            static_cast<long>(c))
            return false;
        off += c;
        n -= c;
    }
    return true;
}

// One expected range of a file: the pattern of seed, or zeroes (seed 0).
struct range {
    u64 off, len;
    u32 seed;
};

// Compares the size first, then each range in pieces, and stops at the first difference. Bytes
// outside the given ranges are not compared, so callers list ranges that cover the whole file. The
// size comes from lstat, so path must name the file itself and not a symlink to it.
bool check_ranges(const char* path, u64 size, const range* r, unsigned nr) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY | O_LARGEFILE, 0);
    if (fd < 0) {
        printk("  %s: open %ld\n", path, fd);
        return false;
    }
    user_stat64 st;
    bool ok = sys_lstat64(path, &st) == 0 && static_cast<u64>(st.st_size) == size;
    if (!ok) printk("  %s: size %lld, want %llu\n", path, st.st_size, size);
    for (unsigned k = 0; ok && k < nr; k++) {
        for (u64 off = r[k].off; ok && off < r[k].off + r[k].len;) {
            size_t c = r[k].off + r[k].len - off < sizeof(iobuf) ? static_cast<size_t>(r[k].off + r[k].len - off)
                                                                : sizeof(iobuf);
            long n = sys_pread64(static_cast<unsigned>(fd), iobuf, c, 0, static_cast<u32>(off), static_cast<u32>(off >> 32));
            // A hole must also deliver its full count, as zeroes; a short read inside the expected
            // size is an error.
            if (n != static_cast<long>(c)) {
                printk("  %s: read at %llu gave %ld\n", path, off, n);
                ok = false;
                break;
            }
            if (r[k].seed)
                fill(wantbuf, r[k].seed, off, c);
            else
                memset(wantbuf, 0, c);
            if (memcmp(iobuf, wantbuf, c)) {
                // The search needs no bound: memcmp has just shown that some byte below c differs.
                size_t j = 0;
                while (iobuf[j] == wantbuf[j]) j++;
                printk("  %s: byte %llu is %02x, want %02x\n", path, off + j, static_cast<u8>(iobuf[j]),
                       static_cast<u8>(wantbuf[j]));
                ok = false;
                break;
            }
            off += c;
        }
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

// Returns the open error as it is, but any failed or short write as -EIO. An existing file is
// emptied first.
long make_file(const char* path, u32 seed, u64 len) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
    if (fd < 0) return fd;
    bool ok = write_at(fd, seed, 0, len);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok ? 0 : -EIO;
}

// Each name has 28 characters, so its ext4 entry takes 8 + 28 = 36 bytes and 300 of them about
// 10800, more than two 4 KiB blocks. Keep the count a multiple of 3: the check expects 300 - 300 /
// 3 = 200 survivors.
constexpr unsigned kManyFiles = 300;
constexpr u64 kBig = 1 << 20;

}  // namespace

// Needs a writable volume without a /w. With has_many, the image must also hold /many with the
// entries removed at the end. Sizes, seeds and link counts are repeated as constants in
// ext4_rw_check, so change both together.
void ext4_rw_workload(ktest* t, const char* root, bool has_many) {
    kernel_ds_scope ds;
    char p[160], q[160];
    // Returns the buffer it filled, so a call taking two paths needs both p and q.
    auto at = [&](char* buf, const char* rel) {
        snprintf(buf, 160, "%s%s", root, rel);
        return buf;
    };
    if (!KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w"), 0755), 0L)) return;
    KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w/sub"), 0750), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w/sub/deep"), 0700), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w/sub/empty"), 0700), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w/sub"), 0755), static_cast<long>(-EEXIST));

    KT_EXPECT_EQ(t, make_file(at(p, "/w/small"), 1, 100), 0L);
    KT_EXPECT_EQ(t, make_file(at(p, "/w/f4k"), 2, 4096), 0L);
    KT_EXPECT_EQ(t, make_file(at(p, "/w/big"), 3, kBig), 0L);
    // Overwrite inside, append to the small one.
    long fd = sys_openat(AT_FDCWD, at(p, "/w/big"), O_WRONLY, 0);
    // Bytes 100000 to 149999 now carry seed 4 between stretches of seed 3, so a lost or misplaced
    // overwrite shows.
    KT_EXPECT(t, fd >= 0 && write_at(fd, 4, 100000, 50000));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    fd = sys_openat(AT_FDCWD, at(p, "/w/small"), O_WRONLY | O_APPEND, 0);
    // Offset 100 is the current end, so the appended bytes continue the seed 1 pattern and the
    // file reads as one range of 5100.
    KT_EXPECT(t, fd >= 0 && write_at(fd, 1, 100, 5000));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A sparse file: two islands, then grown by truncate.
    fd = sys_openat(AT_FDCWD, at(p, "/w/sparse"), O_RDWR | O_CREAT, 0600);
    KT_EXPECT(t, fd >= 0 && write_at(fd, 5, 0, 4096) && write_at(fd, 6, 10 << 20, 6000));
    // Grows the file from 10 MiB + 6000 to 12 MiB; the rest of the last written block must read as
    // zeroes too.
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 12 << 20, 0), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A file starting with a hole (block maps: a run from block 4 on).
    fd = sys_openat(AT_FDCWD, at(p, "/w/holey"), O_WRONLY | O_CREAT, 0644);
    KT_EXPECT(t, fd >= 0 && write_at(fd, 10, 4096, 20000));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // Shrink the big one, then punch a hole with ragged ends.
    fd = sys_openat(AT_FDCWD, at(p, "/w/big"), O_RDWR, 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 300000, 0), 0L);
    // The hole covers 65000 to 104999. Neither end is on a block boundary, so the partial blocks
    // must be zeroed in place. It also takes the first 5000 bytes of the seed 4 stretch, leaving
    // 45000.
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 65000, 0, 40000, 0),
                 0L);
    // Punching without FALLOC_FL_KEEP_SIZE must be refused, and the first 4096 bytes must keep
    // their seed 3 data.
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE, 0, 0, 4096, 0),
                 static_cast<long>(-EOPNOTSUPP));
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    // Links of every kind, renames.
    KT_EXPECT_EQ(t, sys_symlink("small", at(p, "/w/fast")), 0L);
    // ext4 keeps targets shorter than 60 bytes in the inode; these 199 characters need a block of
    // their own.
    char target[200];
    memset(target, 'x', sizeof(target) - 1);
    target[sizeof(target) - 1] = 0;
    memcpy(target, "../w/", 5);
    KT_EXPECT_EQ(t, sys_symlink(target, at(p, "/w/slow")), 0L);
    KT_EXPECT_EQ(t, sys_link(at(p, "/w/small"), at(q, "/w/sub/small2")), 0L);
    KT_EXPECT_EQ(t, sys_rename(at(p, "/w/f4k"), at(q, "/w/sub/deep/moved")), 0L);
    // Moving a directory to another parent must also redirect its "..": /w/sub loses a link and /w
    // gains one.
    KT_EXPECT_EQ(t, sys_rename(at(p, "/w/sub/deep"), at(q, "/w/deep2")), 0L);
    KT_EXPECT_EQ(t, sys_rmdir(at(p, "/w/sub/empty")), 0L);
    // The hard link small2 is what still keeps this directory from being empty.
    KT_EXPECT_EQ(t, sys_rmdir(at(p, "/w/sub")), static_cast<long>(-ENOTEMPTY));
    KT_EXPECT_EQ(t, sys_mknod(at(p, "/w/fifo"), S_IFIFO | 0644, 0), 0L);
    // Major 300 and minor 70000 both exceed 8 bits, so the old 16-bit device encoding could not
    // hold them.
    KT_EXPECT_EQ(t, sys_mknod(at(p, "/w/chr"), S_IFCHR | 0600, new_encode_dev(MKDEV(300, 70000))), 0L);
    // Replacing rename of a file over a file.
    KT_EXPECT_EQ(t, make_file(at(p, "/w/victim"), 7, 9000), 0L);
    KT_EXPECT_EQ(t, make_file(at(p, "/w/winner"), 8, 3000), 0L);
    // The 9000-byte victim must give way entirely: the name then shows 3000 bytes of seed 8.
    KT_EXPECT_EQ(t, sys_rename(at(p, "/w/winner"), at(q, "/w/victim")), 0L);
    // Unlinked while open: the data stays readable until the close.
    fd = sys_openat(AT_FDCWD, at(p, "/w/gone"), O_RDWR | O_CREAT, 0600);
    KT_EXPECT(t, fd >= 0 && write_at(fd, 9, 0, 20000));
    KT_EXPECT_EQ(t, sys_unlink(at(p, "/w/gone")), 0L);
    // The file has no name any more, yet it must still take new blocks, growing to 30000 bytes.
    KT_EXPECT(t, write_at(fd, 9, 20000, 10000));
    // Reads the last 100 bytes, written after the unlink. The first should be 171, while iobuf
    // still holds 164 there from the preceding write.
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), iobuf, 100, 0, 29900, 0), 100L);
    KT_EXPECT_EQ(t, static_cast<u8>(iobuf[0]), pattern(9, 29900));
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    // A directory past one block: indexed, split; every third name removed.
    KT_EXPECT_EQ(t, sys_mkdir(at(p, "/w/many"), 0755), 0L);
    unsigned made = 0;
    for (unsigned k = 0; k < kManyFiles; k++) {
        snprintf(p, sizeof(p), "%s/w/many/a_fairly_long_file_name_%04u", root, k);
        long f = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (f >= 0) {
            made++;
            ignore_result(sys_close(static_cast<unsigned>(f)));
        }
    }
    KT_EXPECT_EQ(t, made, kManyFiles);
    // Removes 0, 3, ... 297, which is 100 names spread across the directory's blocks.
    for (unsigned k = 0; k < kManyFiles; k += 3) {
        snprintf(p, sizeof(p), "%s/w/many/a_fairly_long_file_name_%04u", root, k);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    // The image's own indexed directory takes names and loses some.
    if (has_many) {
        for (unsigned k = 0; k < 60; k++) {
            snprintf(p, sizeof(p), "%s/many/added_%u", root, k);
            KT_EXPECT_EQ(t, sys_mknod(p, S_IFREG | 0644, 0), 0L);
        }
        // Removes entries 0, 7, ... 273, which the image must already contain.
        for (unsigned k = 0; k < 40; k++) {
            snprintf(p, sizeof(p), "%s/many/entry_%06u", root, k * 7);
            KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        }
    }
}

// Expects exactly one finished run of ext4_rw_workload on this root and changes nothing itself.
// The many argument is the entry count of /many before that run, and is unused without has_many.
void ext4_rw_check(ktest* t, const char* root, bool has_many, long many) {
    kernel_ds_scope ds;
    char p[160];
    // All paths share p, so a result lasts until the next call.
    auto at = [&](const char* rel) {
        snprintf(p, sizeof(p), "%s%s", root, rel);
        return p;
    };
    const range small[] = {{0, 5100, 1}};
    KT_EXPECT(t, check_ranges(at("/w/small"), 5100, small, 1));
    const range moved[] = {{0, 4096, 2}};
    KT_EXPECT(t, check_ranges(at("/w/deep2/moved"), 4096, moved, 1));
    // Seed 3 from creation, the hole, what the hole left of the overwrite, then seed 3 again up to
    // the cut at 300000.
    const range big[] = {{0, 65000, 3}, {65000, 40000, 0}, {105000, 45000, 4}, {150000, 150000, 3}};
    KT_EXPECT(t, check_ranges(at("/w/big"), 300000, big, 4));
    const range sparse[] = {{0, 4096, 5}, {4096, (10 << 20) - 4096, 0}, {10 << 20, 6000, 6}, {(10 << 20) + 6000, (2 << 20) - 6000, 0}};
    KT_EXPECT(t, check_ranges(at("/w/sparse"), 12 << 20, sparse, 4));
    const range holey[] = {{0, 4096, 0}, {4096, 20000, 10}};
    KT_EXPECT(t, check_ranges(at("/w/holey"), 24096, holey, 2));
    const range victim[] = {{0, 3000, 8}};
    KT_EXPECT(t, check_ranges(at("/w/victim"), 3000, victim, 1));
    user_stat64 st;
    KT_EXPECT(t, sys_lstat64(at("/w/winner"), &st) < 0);
    KT_EXPECT(t, sys_lstat64(at("/w/gone"), &st) < 0);
    KT_EXPECT(t, sys_lstat64(at("/w/sub/deep"), &st) < 0);
    KT_EXPECT(t, sys_lstat64(at("/w/sub/empty"), &st) < 0);
    KT_EXPECT_EQ(t, sys_lstat64(at("/w/sub/small2"), &st), 0L);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    KT_EXPECT_EQ(t, st.st_size, 5100LL);
    KT_EXPECT_EQ(t, sys_lstat64(at("/w/deep2"), &st), 0L);
    KT_EXPECT_EQ(t, st.st_mode & 07777, 0700u);
    KT_EXPECT_EQ(t, sys_lstat64(at("/w/sub"), &st), 0L);
    // Back to its own "." and its entry in /w, since deep moved away and empty was removed.
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    KT_EXPECT_EQ(t, sys_lstat64(at("/w"), &st), 0L);
    KT_EXPECT_EQ(t, st.st_nlink, 5u);  // ".", its entry, sub, deep2, many
    KT_EXPECT_EQ(t, sys_lstat64(at("/w/fifo"), &st), 0L);
    KT_EXPECT(t, S_ISFIFO(st.st_mode));
    KT_EXPECT_EQ(t, sys_lstat64(at("/w/chr"), &st), 0L);
    KT_EXPECT(t, S_ISCHR(st.st_mode));
    KT_EXPECT_EQ(t, st.st_rdev, static_cast<u64>(new_encode_dev(MKDEV(300, 70000))));
    char link[256];
    KT_EXPECT_EQ(t, sys_readlink(at("/w/fast"), link, sizeof(link)), 5L);
    KT_EXPECT(t, !memcmp(link, "small", 5));
    // readlink adds no terminator, so the length and the leading bytes are compared separately.
    KT_EXPECT_EQ(t, sys_readlink(at("/w/slow"), link, sizeof(link)), 199L);
    KT_EXPECT(t, !memcmp(link, "../w/xxx", 8));
    u32 crc;
    // Opening through the fast link must reach the 5100 bytes of small; the checksum itself is not
    // compared.
    KT_EXPECT_EQ(t, file_crc(at("/w/fast"), &crc), 5100L);
    bool dup = false;
    KT_EXPECT_EQ(t, ext4_count_entries(at("/w/many"), 1024, &dup), static_cast<long>(kManyFiles - kManyFiles / 3));
    KT_EXPECT(t, !dup);
    for (unsigned k = 0; k < kManyFiles; k++) {
        snprintf(p, sizeof(p), "%s/w/many/a_fairly_long_file_name_%04u", root, k);
        // A name must be missing exactly when its number is a multiple of 3, which the count above
        // cannot tell.
        KT_EXPECT_EQ(t, sys_lstat64(p, &st) == 0, k % 3 != 0);
    }
    if (has_many) {
        KT_EXPECT_EQ(t, ext4_count_entries(at("/many"), 4096, &dup), many + 60 - 40);
        snprintf(p, sizeof(p), "%s/many/added_59", root);
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
        // Entry 7 was among the removed multiples of 7; its neighbour 8 must have survived.
        snprintf(p, sizeof(p), "%s/many/entry_%06u", root, 7u);
        KT_EXPECT(t, sys_lstat64(p, &st) < 0);
        snprintf(p, sizeof(p), "%s/many/entry_%06u", root, 8u);
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L);
    }
}
