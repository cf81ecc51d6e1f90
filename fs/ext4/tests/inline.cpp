// ext4 inline data on a host-made image: files, a symbolic link and
// directories whose content lies in their inodes (the whole tree is
// checked by images_read_back); here a directory with names, read in
// small and large pieces, looked up, and damaged; then written; then
// attributes that need the inode's room, and writes through a mapping
// racing a writer on the other CPU.
#include <ulvek/errno.h>
#include <ulvek/file.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/slab.h>
#include <uapi/ulvek/falloc.h>

#include "../../../mm/tests/vm_fixture.h"
#include "../inline.h"
#include "ext4_fixture.h"

KTEST_SUITE(inline_directories) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "in", false);
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    char p[80];
    bool dup = false;
    const long names = EXT4_FIXTURE_INLINE_NAMES;
    for (size_t buf : values<size_t>(40, 4096)) {
        KT_EXPECT_EQ(t, ext4_count_entries(m.at("/inl", p, sizeof(p)), buf, &dup), names);
        KT_EXPECT(t, !dup);
    }
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/empty", p, sizeof(p)), 4096, &dup), 0L);
    user_stat64 st;
    for (long k = 0; k < names; k++) {
        char n[80];
        snprintf(n, sizeof(n), "%s/inl/name_%ld", m.dir(), k);
        KT_EXPECT_EQ(t, sys_lstat64(n, &st), 0L);
    }
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/inl/name_9", p, sizeof(p)), &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/inl/..", p, sizeof(p)), &st), 0L);
    KT_EXPECT_EQ(t, st.st_ino, 2ULL);
    // The names lie in the block-map area; the value is empty.
    path pt;
    KT_ASSERT(t, kern_path(m.at("/inl", p, sizeof(p)), 0, &pt) == 0);
    inode* dir = pt.dentry->d_inode;
    KT_EXPECT(t, ext4_has_inline_data(dir));
    KT_EXPECT_EQ(t, EXT4_I(dir)->i_inline_size, 60u);
    KT_EXPECT_EQ(t, dir->i_size, static_cast<loff_t>(EXT4_I(dir)->i_inline_size));
    ext4_iloc iloc;
    KT_ASSERT(t, __ext4_get_inode_loc(dir, &iloc, 0) == 0);
    u64 at = iloc.bh->b_blocknr * 4096 + iloc.offset;
    brelse(iloc.bh);
    path_put(&pt);
    m.umount();

    // Damaged entries end a listing and fail a lookup; nothing reads past
    // the content.
    for (u16 rec_len : values<u16>(0, 6, 0xFFFC)) {
        auto* raw = reinterpret_cast<ext4_disk_inode*>(m.disk() + at);
        u16 saved;
        u8* first = reinterpret_cast<u8*>(raw->i_block) + 4;  // after the parent's number
        memcpy(&saved, first + 4, 2);
        memcpy(first + 4, &rec_len, 2);
        KT_ASSERT(t, m.mount(0) == 0);
        long got = ext4_count_entries(m.at("/inl", p, sizeof(p)), 4096, &dup);
        KT_EXPECT(t, got < names);
        KT_EXPECT(t, sys_lstat64(m.at("/inl/name_0", p, sizeof(p)), &st) < 0);
        // Nothing is added to (or moved into a block from) a damaged chain.
        KT_EXPECT(t, sys_mkdir(m.at("/inl/new", p, sizeof(p)), 0755) < 0);
        KT_EXPECT(t, sys_lstat64(p, &st) < 0);
        m.umount();
        memcpy(first + 4, &saved, 2);
    }
}

// A listing continued after a name went: the old position may lie in
// the merged entry now, and the listing must resume without handing out
// a name twice or losing one.
KTEST_SUITE(inline_directory_listing_resumes_after_change) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "ir", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char d[80], p[96];
    m.at("/resume", d, sizeof(d));
    KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    static const char* const names[] = {"a", "b", "c"};
    for (const char* n : names) {
        snprintf(p, sizeof(p), "%s/%s", d, n);
        KT_ASSERT(t, sys_mkdir(p, 0755) == 0);
    }
    path pt;
    KT_ASSERT(t, kern_path(d, 0, &pt) == 0);
    KT_EXPECT(t, ext4_has_inline_data(pt.dentry->d_inode));
    path_put(&pt);
    long fd = sys_openat(AT_FDCWD, d, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    // Room for three of the five names (24 bytes each); then one of the
    // names not yet handed out goes, and the listing gives the last one.
    char buf[72];
    KT_EXPECT_EQ(t, sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf)), 72L);
    auto listed = [&](const char* name) {
        for (unsigned k = 0; k < 3; k++)
            if (!strcmp(buf + 24 * k + 19, name)) return true;
        return false;
    };
    const char* left[2];
    unsigned nleft = 0;
    static const char* const all[] = {".", "..", "a", "b", "c"};
    for (const char* name : all)
        if (!listed(name) && nleft < 2) left[nleft++] = name;
    KT_ASSERT(t, nleft == 2);
    // "." and ".." cannot go: the gone one is a name, the other is kept.
    unsigned gone = strcmp(left[0], ".") && strcmp(left[0], "..") ? 0 : 1;
    snprintf(p, sizeof(p), "%s/%s", d, left[gone]);
    KT_EXPECT_EQ(t, sys_rmdir(p), 0L);
    // The kept name comes once, no name listed before comes again; the
    // gone one may still come (it may have been fetched already).
    char rest[256];
    long n = sys_getdents64(static_cast<unsigned>(fd), rest, sizeof(rest));
    KT_EXPECT(t, n == 24 || n == 48);
    unsigned kept = 0;
    for (long off = 0; off + 24 <= n; off += 24) {
        const char* name = rest + off + 19;
        KT_EXPECT(t, !listed(name));
        KT_EXPECT(t, !strcmp(name, left[0]) || !strcmp(name, left[1]));
        if (!strcmp(name, left[1 - gone])) kept++;
    }
    KT_EXPECT_EQ(t, kept, 1u);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

// A listing of a small directory that names added meanwhile move to a
// block: the block is read on from where the listing stood, so no name
// is handed out twice and none that was there all along is lost.
KTEST_SUITE(inline_directory_listing_across_conversion) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "ic", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char d[80], p[96];
    m.at("/grow", d, sizeof(d));
    KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    static const char* const before[] = {"n0", "n1", "n2", "n3"};
    for (const char* n : before) {
        snprintf(p, sizeof(p), "%s/%s", d, n);
        KT_ASSERT(t, sys_mkdir(p, 0755) == 0);
    }
    long fd = sys_openat(AT_FDCWD, d, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    // Names of up to four bytes take 24 bytes each: three of them.
    char buf[1024];
    long n = sys_getdents64(static_cast<unsigned>(fd), buf, 72);
    KT_EXPECT_EQ(t, n, 72L);
    long total = n > 0 ? n : 0;
    for (int k = 0; k < 24; k++) {
        snprintf(p, sizeof(p), "%s/m%02d", d, k);
        KT_ASSERT(t, sys_mkdir(p, 0755) == 0);
    }
    path pt;
    KT_ASSERT(t, kern_path(d, 0, &pt) == 0);
    KT_EXPECT(t, !ext4_has_inline_data(pt.dentry->d_inode));
    path_put(&pt);
    while ((n = sys_getdents64(static_cast<unsigned>(fd), buf + total, sizeof(buf) - total)) > 0) total += n;
    KT_EXPECT_EQ(t, n, 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // Each name at most once; ".", ".." and the first four exactly once.
    const char* seen[40];
    unsigned count = 0;
    bool twice = false;
    for (long off = 0; off < total && count < 40;) {
        u16 reclen;
        memcpy(&reclen, buf + off + 16, 2);
        const char* name = buf + off + 19;
        for (unsigned k = 0; k < count; k++)
            if (!strcmp(seen[k], name)) twice = true;
        seen[count++] = name;
        off += reclen ? reclen : total;
    }
    KT_EXPECT(t, !twice);
    static const char* const kept[] = {".", "..", "n0", "n1", "n2", "n3"};
    for (const char* name : kept) {
        bool found = false;
        for (unsigned k = 0; k < count; k++)
            if (!strcmp(seen[k], name)) found = true;
        KT_EXPECT(t, found);
    }
    m.umount();
}

namespace {

inode* inode_at(const char* p, path* pt) {
    if (kern_path(p, 0, pt)) return nullptr;
    return pt->dentry->d_inode;
}

long write_at(const char* p, const void* buf, size_t n, u32 off) {
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return fd;
    long r = sys_pwrite64(static_cast<unsigned>(fd), static_cast<const char*>(buf), n, 0, off, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

long read_all(const char* p, u8* buf, size_t n) {
    long fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    if (fd < 0) return fd;
    long r = sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), n, 0, 0, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

long set_size(const char* p, u32 size) {
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_ftruncate64(static_cast<unsigned>(fd), 0, size, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

// The inline state of the file at p: inline bytes, or -1 when it is
// block-mapped.
long inline_bytes(const char* p) {
    path pt;
    inode* i = inode_at(p, &pt);
    if (!i) return -2;
    long n = ext4_has_inline_data(i) ? static_cast<long>(EXT4_I(i)->i_inline_size) : -1;
    path_put(&pt);
    return n;
}

}  // namespace

// Files, directories and links written into their inodes (256-byte records
// with the 32 bytes of extra fields the volume wants: 68 bytes of attribute
// value at most, so 128 bytes inline), growing out to a block when they no longer fit, and
// all of it again after a remount.
KTEST_SUITE(inline_writes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "iw", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[96], q[96];
    static u8 buf[8192], back[8192];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = static_cast<u8>(k * 7 + 1);

    // Growing byte by byte across the block-map area, then out of the inode.
    const char* f = m.at("/grow", p, sizeof(p));
    KT_EXPECT_EQ(t, write_at(f, buf, 60, 0), 60L);
    KT_EXPECT_EQ(t, inline_bytes(f), 60L);
    KT_EXPECT_EQ(t, write_at(f, buf + 60, 1, 60), 1L);
    KT_EXPECT_EQ(t, inline_bytes(f), 61L);
    KT_EXPECT_EQ(t, write_at(f, buf + 61, 67, 61), 67L);
    KT_EXPECT_EQ(t, inline_bytes(f), 128L);
    // Content in the record counts as the file's blocks (an archiver
    // takes a file of size > 0 and no blocks for a hole).
    user_stat64 fst;
    KT_EXPECT_EQ(t, sys_lstat64(f, &fst), 0L);
    KT_EXPECT_EQ(t, fst.st_blocks, 1ll);
    // And it is all data to a seek.
    long sfd = sys_openat(AT_FDCWD, f, O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(sfd), 5, 3), 5L);
    KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(sfd), 5, 4), 128L);
    ignore_result(sys_close(static_cast<unsigned>(sfd)));
    KT_EXPECT_EQ(t, read_all(f, back, sizeof(back)), 128L);
    KT_EXPECT(t, !memcmp(back, buf, 128));
    KT_EXPECT_EQ(t, write_at(f, buf + 128, 1, 128), 1L);
    KT_EXPECT_EQ(t, inline_bytes(f), -1L);
    KT_EXPECT_EQ(t, read_all(f, back, sizeof(back)), 129L);
    KT_EXPECT(t, !memcmp(back, buf, 129));
    // Once out, never back.
    KT_EXPECT_EQ(t, set_size(f, 0), 0L);
    KT_EXPECT_EQ(t, write_at(f, buf, 10, 0), 10L);
    KT_EXPECT_EQ(t, inline_bytes(f), -1L);

    // A write far past the inode's room goes to blocks at once; cutting an
    // inline file leaves zeros behind its end, seen when it grows again.
    const char* g = m.at("/far", q, sizeof(q));
    KT_EXPECT_EQ(t, write_at(g, buf, 5, 5000), 5L);
    KT_EXPECT_EQ(t, inline_bytes(g), -1L);
    const char* c = m.at("/cut", p, sizeof(p));
    KT_EXPECT_EQ(t, write_at(c, buf, 100, 0), 100L);
    KT_EXPECT_EQ(t, set_size(c, 10), 0L);
    KT_EXPECT_EQ(t, inline_bytes(c), 60L);
    KT_EXPECT_EQ(t, set_size(c, 120), 0L);
    KT_EXPECT_EQ(t, inline_bytes(c), 120L);
    memset(back, 0xAA, sizeof(back));
    KT_EXPECT_EQ(t, read_all(c, back, sizeof(back)), 120L);
    KT_EXPECT(t, !memcmp(back, buf, 10));
    KT_EXPECT_EQ(t, static_cast<long>(memchr_inv(back + 10, 0, 110) == nullptr), 1L);
    KT_EXPECT_EQ(t, set_size(c, 3000), 0L);  // past the room: to a block
    KT_EXPECT_EQ(t, inline_bytes(c), -1L);
    KT_EXPECT_EQ(t, read_all(c, back, sizeof(back)), 3000L);
    KT_EXPECT(t, !memcmp(back, buf, 10) && !memchr_inv(back + 10, 0, 2990));
    // A hole punched in inline content is a block-map matter.
    const char* h = m.at("/punch", q, sizeof(q));
    KT_EXPECT_EQ(t, write_at(h, buf, 50, 0), 50L);
    long fd = sys_openat(AT_FDCWD, h, O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10, 0, 20, 0), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, read_all(h, back, sizeof(back)), 50L);
    KT_EXPECT(t, !memcmp(back, buf, 10) && !memchr_inv(back + 10, 0, 20) && !memcmp(back + 30, buf + 30, 20));

    // A symbolic link longer than the block-map area lives in the value.
    char target[101];
    memset(target, 'l', 100);
    target[100] = 0;
    KT_EXPECT_EQ(t, sys_symlink(target, m.at("/link", p, sizeof(p))), 0L);
    KT_EXPECT(t, inline_bytes(p) > 60);

    // A directory: the block-map area, then the value, then one block.
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/d", p, sizeof(p)), 0755), 0L);
    KT_EXPECT_EQ(t, inline_bytes(p), 60L);
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/d/sub", p, sizeof(p)), 0755), 0L);
    long sizes[12];
    for (int k = 0; k < 12; k++) {
        char n[96];
        snprintf(n, sizeof(n), "%s/d/n%d", m.dir(), k);
        KT_EXPECT_EQ(t, write_at(n, buf, 0, 0), 0L);
        sizes[k] = inline_bytes(m.at("/d", p, sizeof(p)));
    }
    // "sub" and n0-n2 fill the 56 bytes, n3-n7 the value, n8 needs a block.
    KT_EXPECT_EQ(t, sizes[2], 60L);
    KT_EXPECT_EQ(t, sizes[3], 128L);
    KT_EXPECT_EQ(t, sizes[7], 128L);
    KT_EXPECT_EQ(t, sizes[8], -1L);
    bool dup = false;
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/d", p, sizeof(p)), 4096, &dup), 13L);
    // Renaming an inline directory to another parent rewrites its parent.
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/e", q, sizeof(q)), 0755), 0L);
    KT_EXPECT_EQ(t, sys_rename(m.at("/d/sub", p, sizeof(p)), m.at("/e/sub", q, sizeof(q))), 0L);
    user_stat64 st, est;
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/e/sub/..", p, sizeof(p)), &st), 0L);
    KT_EXPECT_EQ(t, sys_lstat64(m.at("/e", q, sizeof(q)), &est), 0L);
    KT_EXPECT_EQ(t, st.st_ino, est.st_ino);
    // A small directory: not empty while it holds a name, then removable.
    KT_EXPECT_EQ(t, write_at(m.at("/e/sub/x", p, sizeof(p)), buf, 3, 0), 3L);
    KT_EXPECT_EQ(t, sys_rmdir(m.at("/e/sub", p, sizeof(p))), -ENOTEMPTY);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/e/sub/x", p, sizeof(p))), 0L);
    KT_EXPECT_EQ(t, sys_rmdir(m.at("/e/sub", p, sizeof(p))), 0L);
    KT_EXPECT_EQ(t, sys_rename(m.at("/grow", p, sizeof(p)), m.at("/e/g", q, sizeof(q))), 0L);
    // Where /tiny's "data" entry lies on the disk, to damage below.
    KT_EXPECT_EQ(t, write_at(m.at("/tiny", p, sizeof(p)), buf, 100, 0), 100L);
    path pt;
    inode* si = inode_at(p, &pt);
    KT_ASSERT(t, si && ext4_has_inline_data(si));
    ext4_iloc iloc;
    KT_ASSERT(t, __ext4_get_inode_loc(si, &iloc, 0) == 0);
    u64 entry = iloc.bh->b_blocknr * 4096 + iloc.offset + EXT4_I(si)->i_inline_off;
    brelse(iloc.bh);
    path_put(&pt);
    m.umount();

    // All of it read back from the disk.
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    KT_EXPECT_EQ(t, read_all(m.at("/e/g", p, sizeof(p)), back, sizeof(back)), 10L);
    KT_EXPECT(t, !memcmp(back, buf, 10));
    KT_EXPECT_EQ(t, read_all(m.at("/punch", p, sizeof(p)), back, sizeof(back)), 50L);
    KT_EXPECT(t, !memcmp(back, buf, 10) && !memchr_inv(back + 10, 0, 20) && !memcmp(back + 30, buf + 30, 20));
    char got[128] = {};
    KT_EXPECT_EQ(t, sys_readlink(m.at("/link", p, sizeof(p)), got, sizeof(got)), 100L);
    KT_EXPECT(t, !memcmp(got, target, 100));
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/d", p, sizeof(p)), 4096, &dup), 12L);
    KT_EXPECT_EQ(t, ext4_count_entries(m.at("/e", p, sizeof(p)), 40, &dup), 1L);
    KT_EXPECT(t, !dup);
    KT_EXPECT_EQ(t, read_all(m.at("/tiny", p, sizeof(p)), back, sizeof(back)), 100L);
    KT_EXPECT(t, !memcmp(back, buf, 100));
    m.umount();

    // A "data" entry whose value leaves the record: the file cannot be
    // opened, written or cut, and the rest of the volume goes on.
    struct {
        unsigned off;  // in the entry
        u32 value;
    } damage[] = {{8, 0xFFFFFF00u}, {8, 200}, {2, 0xFFFC}};
    for (auto& d : damage) {
        u8* at = m.disk() + entry + d.off;
        u8 saved[4];
        memcpy(saved, at, 4);
        memcpy(at, &d.value, d.off == 2 ? 2 : 4);
        KT_ASSERT(t, m.mount(0) == 0);
        KT_EXPECT(t, sys_openat(AT_FDCWD, m.at("/tiny", p, sizeof(p)), O_RDWR, 0) < 0);
        KT_EXPECT(t, write_at(p, buf, 10, 120) < 0);
        KT_EXPECT(t, set_size(p, 1) < 0);
        KT_EXPECT_EQ(t, write_at(m.at("/other", p, sizeof(p)), buf, 20, 0), 20L);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        m.umount();
        memcpy(at, saved, 4);
    }
}

// ---- room for attributes, and writes through a mapping ----

extern "C" {
long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
long sys_getxattr(const char* path, const char* name, void* value, size_t size);
long sys_fsync(unsigned int fd);
long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
}

namespace {

constexpr unsigned kRaceRounds = 4;
constexpr u32 kRaceBytes = 300;  // well past what an inode holds
// The writer's first byte: the stored words and the written bytes lie in
// cache lines of their own (a line written through the mapping and through
// the kernel's address at once would be two copies under two page colours).
constexpr u32 kRaceFrom = 64;

// What the scenarios left, for the check after a remount.
struct inline_expect {
    bool ran;
    bool raced;  // the /in_race files were written (a volume with inline data)
    unsigned full_size;  // /in_full: inline content of that many bytes
    u32 small_value;     // /in_evict's attribute
    // /in_dir and /in_link, moved out of their inodes for an attribute
    u32 dir_value, link_value;
    long dir_names;
    char link_target[256];
    u8 mapped[50];  // /in_mapped
    u32 words[kRaceRounds][4];
} expect;

u8 pattern_byte(unsigned k, unsigned round) { return static_cast<u8>(k * 13 + round * 7 + 1); }

long open_rw(const char* p) { return sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644); }

// A file at p holding as much content inline as its inode can take; that
// size, or 0 when the volume keeps nothing inline.
unsigned fill_inline(const char* p) {
    if (write_at(p, "", 0, 0) < 0) return 0;
    path pt;
    inode* i = inode_at(p, &pt);
    if (!i) return 0;
    unsigned n = ext4_test_inode_state(i, IST_MAY_INLINE) ? ext4_get_max_inline_size(i) : 0;
    path_put(&pt);
    static u8 buf[512];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = pattern_byte(k, 9);
    if (n && (n > sizeof(buf) || write_at(p, buf, n, 0) != static_cast<long>(n))) return 0;
    return n;
}

bool holds_pattern(const char* p, unsigned n, unsigned round) {
    static u8 back[512];
    if (n > sizeof(back) || read_all(p, back, sizeof(back)) != static_cast<long>(n)) return false;
    for (unsigned k = 0; k < n; k++)
        if (back[k] != pattern_byte(k, round)) return false;
    return true;
}

// A value that, alone in an attribute block, leaves it 20 bytes free: no
// room for another entry with a value. Freed by the caller.
u8* block_filling_value(const char* root, u8 byte, size_t* len) {
    user_statfs64 sf;
    if (sys_statfs64(root, sizeof(sf), &sf)) return nullptr;
    *len = sf.f_bsize - 32 - 4 - 20 - 20;
    auto* v = static_cast<u8*>(kmalloc(*len, GFP_KERNEL));
    if (v) memset(v, byte, *len);
    return v;
}

// An attribute finds no room in the area nor in a block filled by another:
// a full inline file's content moves to a block when its entry frees
// enough, and the attribute goes into the inode; when it would not free
// enough, nothing changes and the set fails with ENOSPC.
void attribute_room(ktest* t, const char* root) {
    char p[96], q[96];
    snprintf(p, sizeof(p), "%s/in_full", root);
    snprintf(q, sizeof(q), "%s/in_evict", root);
    unsigned n = fill_inline(p);
    // Nothing to move on a volume without inline data, nor enough for a
    // value when the inode holds no more than its block-map area.
    if (n < EXT4_INLINE_AREA + 8 || fill_inline(q) != n) return;
    expect.full_size = n;
    size_t big;
    u8* value = block_filling_value(root, 0x5B, &big);
    KT_ASSERT(t, value);
    unsigned frees = 20 + ((n - 60 + 3) & ~3u);  // the "data" entry
    for (const char* f : values<const char*>(p, q))
        KT_EXPECT_EQ(t, sys_setxattr(f, "user.big", value, big, 0), 0L);
    // One value byte more than the entry frees: refused, still inline.
    KT_EXPECT_EQ(t, sys_setxattr(p, "user.t", value, frees - 20 + 1, 0), static_cast<long>(-ENOSPC));
    KT_EXPECT_EQ(t, inline_bytes(p), static_cast<long>(n));
    KT_EXPECT(t, holds_pattern(p, n, 9));
    // Exactly what it frees: the content goes to a block.
    expect.small_value = frees - 20;
    KT_EXPECT_EQ(t, sys_setxattr(q, "user.s", value, expect.small_value, 0), 0L);
    KT_EXPECT_EQ(t, inline_bytes(q), -1L);
    KT_EXPECT(t, holds_pattern(q, n, 9));
    kfree(value);
}

extern "C" long sys_lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);
extern "C" long sys_lgetxattr(const char* path, const char* name, void* value, size_t size);

// The value of an attribute named by one letter that needs exactly the
// room the inline content's "data" entry of the object at p frees (0 when
// it is not inline).
u32 value_freed_by(const char* p) {
    long n = inline_bytes(p);
    return n > 0 ? (static_cast<u32>(n) - 60 + 3) & ~3u : 0;
}

// /in_dir and /in_link out of their inodes, with all their names, their
// target and both attributes.
void dir_and_link_hold(ktest* t, const char* d, const char* l) {
    bool dup = false;
    KT_EXPECT_EQ(t, inline_bytes(d), -1L);
    KT_EXPECT_EQ(t, inline_bytes(l), -1L);
    KT_EXPECT_EQ(t, ext4_count_entries(d, 4096, &dup), expect.dir_names);
    KT_EXPECT(t, !dup);
    char e[128];
    user_stat64 st;
    for (long k = 0; k < expect.dir_names; k++) {
        snprintf(e, sizeof(e), "%s/n%ld", d, k);
        KT_EXPECT_EQ(t, sys_lstat64(e, &st), 0L);
    }
    char got[sizeof(expect.link_target) + 1] = {};
    KT_EXPECT_EQ(t, sys_readlink(l, got, sizeof(got)), static_cast<long>(strlen(expect.link_target)));
    KT_EXPECT_STREQ(t, got, expect.link_target);
    KT_EXPECT_EQ(t, sys_lgetxattr(d, "user.s", nullptr, 0), static_cast<long>(expect.dir_value));
    KT_EXPECT_EQ(t, sys_lgetxattr(l, "trusted.s", nullptr, 0), static_cast<long>(expect.link_value));
    KT_EXPECT(t, sys_lgetxattr(d, "trusted.big", nullptr, 0) > 0 && sys_lgetxattr(l, "trusted.big", nullptr, 0) > 0);
}

// The same for a directory and a long link whose content fills their
// inodes: the entries move to a block of the directory's own ("." and ".."
// first), the target to the link's block, and the attribute goes into the
// inode.
void attribute_room_dir_and_link(ktest* t, const char* root) {
    char d[96], l[96], probe[96];
    snprintf(d, sizeof(d), "%s/in_dir", root);
    snprintf(l, sizeof(l), "%s/in_link", root);
    snprintf(probe, sizeof(probe), "%s/in_probe", root);
    unsigned n = fill_inline(probe);
    ignore_result(sys_unlink(probe));
    if (n < EXT4_INLINE_AREA + 8 || n >= sizeof(expect.link_target)) return;
    // Names until the value region is open (it opens with all the room).
    KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    long names = 0;
    while (inline_bytes(d) == static_cast<long>(EXT4_INLINE_AREA) && names < 20) {
        char e[128];
        snprintf(e, sizeof(e), "%s/n%ld", d, names++);
        KT_ASSERT(t, write_at(e, "", 0, 0) == 0);
    }
    KT_ASSERT(t, inline_bytes(d) == static_cast<long>(n));
    memset(expect.link_target, 0, sizeof(expect.link_target));
    memset(expect.link_target, 'k', n);  // the content is the target without its end
    KT_ASSERT(t, sys_symlink(expect.link_target, l) == 0);
    KT_ASSERT(t, inline_bytes(l) == static_cast<long>(n));
    size_t big;
    u8* value = block_filling_value(root, 0x6C, &big);
    KT_ASSERT(t, value);
    for (const char* f : values<const char*>(d, l))
        KT_EXPECT_EQ(t, sys_lsetxattr(f, "trusted.big", value, big, 0), 0L);
    expect.dir_value = value_freed_by(d);
    expect.link_value = value_freed_by(l);
    KT_EXPECT_EQ(t, sys_lsetxattr(d, "user.s", value, expect.dir_value, 0), 0L);
    KT_EXPECT_EQ(t, sys_lsetxattr(l, "trusted.s", value, expect.link_value, 0), 0L);
    kfree(value);
    expect.dir_names = names;
    dir_and_link_hold(t, d, l);
}

struct race_arg {
    bool storer;
    unsigned round;
    const char* path;
    long fd;  // (storer)
    unsigned long addr;  // of the mapping (storer)
    u32* words;          // the last word stored at each of bytes 0..15
    int* writer_done;
};

// The writer appends 4 bytes at a time from kRaceFrom to past what the
// inode holds; the storer stores words into the first 16 bytes through the
// mapping and syncs now and then, so writeback meets the file while it may
// still be inline.
int race_side(void* v) {
    kernel_ds_scope ds;
    auto* a = static_cast<race_arg*>(v);
    if (!a->storer) {
        // A thread of its own: it opens the file itself.
        long fd = sys_openat(AT_FDCWD, a->path, O_WRONLY, 0);
        u8 chunk[4];
        for (u32 off = kRaceFrom; fd >= 0 && off < kRaceBytes; off += 4) {
            for (unsigned k = 0; k < 4; k++) chunk[k] = pattern_byte(off + k, a->round);
            if (sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(chunk), 4, 0, off, 0) != 4) break;
        }
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        write_once(*a->writer_done, 1);
        return 0;
    }
    file* f = fget(static_cast<unsigned>(a->fd));
    inode* i = file_inode(f);
    u32 v2 = 0xA0000000u | a->round << 16;
    for (unsigned n = 0;; n++) {
        bool last = read_once(*a->writer_done);
        if (i_size_read(i) >= 16) {
            for (unsigned w = 0; w < 4; w++, v2++)
                if (vm_test::put_u32(a->addr + 4 * w, v2)) a->words[w] = v2;
            if (n % 8 == 0) ignore_result(sys_fsync(static_cast<unsigned>(a->fd)));
        }
        if (last) break;
        cpu_relax();
    }
    fput(f);
    return 0;
}

void holds_mapped(ktest* t, const char* p) {
    static u8 back[64];
    KT_EXPECT_EQ(t, read_all(p, back, sizeof(back)), static_cast<long>(sizeof(expect.mapped)));
    KT_EXPECT(t, !memcmp(back, expect.mapped, sizeof(expect.mapped)));
}

bool holds_race(ktest* t, const char* p, unsigned round) {
    static u8 back[kRaceBytes + 1];
    if (!KT_EXPECT_EQ(t, read_all(p, back, sizeof(back)), static_cast<long>(kRaceBytes))) return false;
    bool ok = !memcmp(back, expect.words[round], 16) && !memchr_inv(back + 16, 0, kRaceFrom - 16);
    for (unsigned k = kRaceFrom; k < kRaceBytes; k++) ok &= back[k] == pattern_byte(k, round);
    return KT_EXPECT(t, ok);
}

// Words stored through a shared mapping of a file that becomes inline
// after the mapping was made: the first store moves the content to a
// block, and writeback writes it there (first on one CPU, then racing a
// writer on the other).
void mapped_writes(ktest* t, const char* root) {
    char p[96];
    snprintf(p, sizeof(p), "%s/in_mapped", root);
    long fd = open_rw(p);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    static u8 buf[64];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = pattern_byte(k, 0);
    bool inline_volume = false;
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), 50, 0, 0, 0), 50L);
        inline_volume = inline_bytes(p) > 0;
        u32 w = 0x5A5A0000u;
        KT_EXPECT(t, vm_test::put_u32(a + 8, w));
        memcpy(buf + 8, &w, 4);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        if (inline_volume) KT_EXPECT_EQ(t, inline_bytes(p), -1L);
        KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    }
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    memcpy(expect.mapped, buf, sizeof(expect.mapped));
    holds_mapped(t, p);

    expect.raced = inline_volume;
    for (unsigned r = 0; expect.raced && r < kRaceRounds; r++) {
        snprintf(p, sizeof(p), "%s/in_race%u", root, r);
        fd = open_rw(p);
        KT_ASSERT(t, fd >= 0);
        f = fget(static_cast<unsigned>(fd));
        int done = 0;
        {
            vm_test::user_space us;
            KT_ASSERT(t, us.mm);
            unsigned long a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
            KT_ASSERT(t, !IS_ERR_VALUE(a));
            // Made inline after the mapping was.
            KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<char*>(buf), 16, 0, 0, 0), 16L);
            race_arg storer = {true, r, p, fd, a, expect.words[r], &done};
            race_arg writer = {false, r, p, -1, 0, nullptr, &done};
            KT_ASSERT(t, ext4_on_both_cpus(race_side, &storer, &writer));
            KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
        }
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        fput(f);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        holds_race(t, p, r);
    }
}

}  // namespace

void ext4_inline_host_volume(ktest* t, const char* root) {
    expect = {};
    expect.ran = true;
    attribute_room(t, root);
    attribute_room_dir_and_link(t, root);
    mapped_writes(t, root);
}

void ext4_inline_host_check(ktest* t, const char* root) {
    if (!expect.ran) return;
    char p[96];
    if (unsigned n = expect.full_size) {
        snprintf(p, sizeof(p), "%s/in_full", root);
        KT_EXPECT_EQ(t, inline_bytes(p), static_cast<long>(n));
        KT_EXPECT(t, holds_pattern(p, n, 9));
        KT_EXPECT_EQ(t, sys_getxattr(p, "user.t", nullptr, 0), static_cast<long>(-ENODATA));
        snprintf(p, sizeof(p), "%s/in_evict", root);
        KT_EXPECT_EQ(t, inline_bytes(p), -1L);
        KT_EXPECT(t, holds_pattern(p, n, 9));
        KT_EXPECT_EQ(t, sys_getxattr(p, "user.s", nullptr, 0), static_cast<long>(expect.small_value));
        KT_EXPECT(t, sys_getxattr(p, "user.big", nullptr, 0) > 0);
    }
    if (expect.dir_names) {
        char l[96];
        snprintf(p, sizeof(p), "%s/in_dir", root);
        snprintf(l, sizeof(l), "%s/in_link", root);
        dir_and_link_hold(t, p, l);
    }
    snprintf(p, sizeof(p), "%s/in_mapped", root);
    holds_mapped(t, p);
    for (unsigned r = 0; expect.raced && r < kRaceRounds; r++) {
        snprintf(p, sizeof(p), "%s/in_race%u", root, r);
        holds_race(t, p, r);
    }
}

KTEST_SUITE(inline_attribute_room_and_mapped_writes) {
    kernel_ds_scope ds;
    ext4_image_fixture m("inline", "im", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_inline_host_volume(t, m.dir());
    KT_EXPECT(t, expect.full_size > 0);  // the volume keeps content inline
    KT_EXPECT(t, expect.dir_names > 0);
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    ext4_inline_host_check(t, m.dir());
    m.umount();
}
