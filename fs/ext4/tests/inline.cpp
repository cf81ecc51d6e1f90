// ext4 inline data on a host-made image: files, a symbolic link and
// directories whose content lies in their inodes (the whole tree is
// checked by images_read_back); here a directory with names, read in
// small and large pieces, looked up, and damaged; then written.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>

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
