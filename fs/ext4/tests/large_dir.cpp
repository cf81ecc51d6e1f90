// A host-made directory of 100,000 names (large-dir.py makes the volume the
// box's SATA disk): listed whole and looked up name by name
// through its hashed index, then changed by removals, new names and
// renames, and read back after a remount; the host checks what is left.
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/string.h>
#include <ulvek/vmalloc.h>

#include "ext4_fixture.h"

extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);

namespace {

constexpr u32 kMany = 100000, kNew = 1000;
constexpr const char* kDir = "/ext4_flash/many";

// kDir/prefix and n in `digits` decimal digits, as "%s/prefix%0*u" would
// print it (n < 10^digits); formatting cost more than many of the lookups.
const char* numbered(char* buf, const char* prefix, u32 n, int digits) {
    char* q = buf;
    for (const char* s = kDir; *s;) *q++ = *s++;
    *q++ = '/';
    for (const char* s = prefix; *s;) *q++ = *s++;
    q[digits] = 0;
    for (int i = digits - 1; i >= 0; i--, n /= 10) q[i] = static_cast<char>('0' + n % 10);
    return buf;
}

// Which names the directory holds after the changes below.
bool entry_removed(u32 n) { return n % 7 == 0; }
bool entry_renamed(u32 n) { return n % 7 == 1 && n < 7000; }

// The seen-bits of one listing: entry_N at N, new_K at kMany + K, moved_N
// at kMany + kNew + N.
constexpr u32 kBits = kMany * 2 + kNew;

// Lists the directory with reads of buf_size bytes and marks every name;
// counts names that are unknown or come twice in *bad.
long list_names(unsigned long* seen, size_t buf_size, u32* bad) {
    long fd = sys_openat(AT_FDCWD, kDir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return fd;
    char* buf = static_cast<char*>(vmalloc(buf_size));
    long count = 0, len = -ENOMEM;
    while (buf && (len = sys_getdents64(static_cast<unsigned>(fd), buf, static_cast<unsigned>(buf_size))) > 0) {
        for (long off = 0; off < len;) {
            u16 reclen;
            memcpy(&reclen, buf + off + 16, 2);
            const char* name = buf + off + 19;
            off += reclen;
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            count++;
            u32 bit = kBits;
            char* end;
            if (!strncmp(name, "entry_", 6)) bit = static_cast<u32>(simple_strtoul(name + 6, &end, 10));
            else if (!strncmp(name, "new_", 4)) bit = kMany + static_cast<u32>(simple_strtoul(name + 4, &end, 10));
            else if (!strncmp(name, "moved_", 6))
                bit = kMany + kNew + static_cast<u32>(simple_strtoul(name + 6, &end, 10));
            if (bit >= kBits || *end || test_and_set_bit(bit, seen)) ++*bad;
        }
    }
    vfree(buf);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return len < 0 ? len : count;
}

// Whether bit b of a listing should be set; changed: after the changes.
bool expected(u32 b, bool changed) {
    if (b < kMany) return !changed || (!entry_removed(b) && !entry_renamed(b));
    if (b < kMany + kNew) return changed;
    return changed && entry_renamed(b - kMany - kNew);
}

// The directory listed twice (every position a resume point with the
// small buffer), each time exactly the names expected.
void check_listing(ktest* t, unsigned long* seen, bool changed) {
    u32 want = 0;
    for (u32 b = 0; b < kBits; b++) want += expected(b, changed);
    for (size_t buf_size : values<size_t>(512, 65536)) {
        memset(seen, 0, BITS_TO_LONGS(kBits) * sizeof(long));
        u32 bad = 0;
        KT_EXPECT_EQ(t, list_names(seen, buf_size, &bad), static_cast<long>(want));
        KT_EXPECT_EQ(t, bad, 0u);
        u32 wrong = 0;
        for (u32 b = 0; b < kBits; b++) wrong += test_bit(b, seen) != expected(b, changed);
        if (!KT_EXPECT_EQ(t, wrong, 0u)) printk("  listing with %zu-byte reads\n", buf_size);
    }
}

// Every name looked up: its inode is /files/tK (K = N mod 4).
void check_lookups(ktest* t, const u64* ino, bool changed) {
    char p[64];
    user_stat64 st;
    u32 wrong = 0;
    for (u32 n = 0; n < kMany; n++) {
        bool there = expected(n, changed);
        long r = sys_lstat64(numbered(p, "entry_", n, 6), &st);
        if (there ? r != 0 || st.st_ino != ino[n % 4] : r != -ENOENT) wrong++;
        if (changed && entry_renamed(n)) {
            if (sys_lstat64(numbered(p, "moved_", n, 6), &st) != 0 || st.st_ino != ino[n % 4]) wrong++;
        }
    }
    for (u32 k = 0; changed && k < kNew; k++) {
        if (sys_lstat64(numbered(p, "new_", k, 4), &st) != 0 || st.st_ino != ino[k % 4]) wrong++;
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    for (const char* absent : values<const char*>("entry_", "entry_1000000", "entry_0000001", "new_1000", "moved_000002")) {
        snprintf(p, sizeof(p), "%s/%s", kDir, absent);
        KT_EXPECT_EQ(t, sys_lstat64(p, &st), static_cast<long>(-ENOENT));
    }
}

// The four files' inodes, contents and link counts.
void check_files(ktest* t, u64* ino, bool changed) {
    for (u32 k = 0; k < 4; k++) {
        char p[48], want[4], got[8] = {};
        snprintf(p, sizeof(p), "/ext4_flash/files/t%u", k);
        snprintf(want, sizeof(want), "%u\n", k);
        user_stat64 st;
        if (!KT_EXPECT_EQ(t, sys_lstat64(p, &st), 0L)) continue;
        ino[k] = st.st_ino;
        u32 links = 1;  // its own name in /files
        for (u32 n = k; n < kMany; n += 4) links += !(changed && entry_removed(n));
        for (u32 j = k; changed && j < kNew; j += 4) links++;
        KT_EXPECT_EQ(t, st.st_nlink, links);
        long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        if (!KT_EXPECT(t, fd >= 0)) continue;
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), got, sizeof(got)), 2L);
        KT_EXPECT(t, !memcmp(got, want, 3));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
}

long mount_flash(unsigned long flags) {
    return sys_mount("/ext4_flash_dev", "/ext4_flash", "ext4", flags, nullptr);
}

}  // namespace

KTEST_LONG_SUITE(large_directory) {
    kernel_ds_scope ds;
    KT_ASSERT(t, ext4_flash_node());
    auto* seen = static_cast<unsigned long*>(vmalloc(BITS_TO_LONGS(kBits) * sizeof(long)));
    KT_ASSERT(t, seen != nullptr);
    u64 ino[4] = {};
    KT_ASSERT(t, mount_flash(MS_RDONLY) == 0);
    check_files(t, ino, false);
    // The listing reads every block of the directory: then lookups of names
    // met for the first time, as the bench times them, cost no disk reads.
    check_listing(t, seen, false);
    u32 spent;
    unsigned found = time_lookups("%s/entry_%06u", kDir, kMany, 2000, &spent);
    KT_EXPECT(t, found == 2000);
    user_statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64("/ext4_flash", sizeof(sf), &sf), 0L);
    char label[48];
    snprintf(label, sizeof(label), "ext4 (%u-byte blocks)", static_cast<unsigned>(sf.f_bsize));
    bench_report(label, "lookup in a 100,000-entry directory", spent, 2000, "lookup");
    check_lookups(t, ino, false);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);

    // Removals, new names and renames inside the directory.
    KT_ASSERT(t, mount_flash(0) == 0);
    char a[64], b[64];
    u32 failed = 0;
    for (u32 n = 0; n < kMany; n++) {
        if (entry_removed(n)) failed += sys_unlink(numbered(a, "entry_", n, 6)) != 0;
        if (entry_renamed(n)) failed += sys_rename(numbered(a, "entry_", n, 6), numbered(b, "moved_", n, 6)) != 0;
    }
    for (u32 k = 0; k < kNew; k++) {
        snprintf(a, sizeof(a), "/ext4_flash/files/t%u", k % 4);
        failed += sys_link(a, numbered(b, "new_", k, 4)) != 0;
    }
    KT_EXPECT_EQ(t, failed, 0u);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);

    KT_ASSERT(t, mount_flash(MS_RDONLY) == 0);
    check_files(t, ino, true);
    check_listing(t, seen, true);
    check_lookups(t, ino, true);
    KT_EXPECT_EQ(t, sys_umount("/ext4_flash", 0), 0L);
    vfree(seen);
    ignore_result(sys_unlink("/ext4_flash_dev"));
}
