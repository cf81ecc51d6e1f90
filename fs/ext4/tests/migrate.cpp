// Switching files between extents and the indirect block map through the
// flags request and the migrate request: the data stays where it is, the
// old map's blocks are given back, and files the indirect map cannot hold
// (or hostile maps) are refused with the file unchanged.
#include <asm/timex.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/namei.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "ext4_fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);

namespace {

constexpr unsigned FLAGS_GET = 0x40046601, FLAGS_SET = 0x80046602, MIGRATE = 0x20006609;
constexpr u32 FL_NODUMP = 0x40, FL_EXTENTS = 0x80000;
constexpr u32 BS = 2048;  // the journal_2k image's blocks

u8 byte_of(u32 block, u32 k) { return static_cast<u8>(block * 31 + k + 1); }

// Blocks [first, first + n) of the file (of `unit` bytes) written with
// their pattern, and synced unless `delayed` (left to delayed allocation).
bool put_blocks(long fd, u32 first, u32 n, u32 unit = BS, bool delayed = false) {
    static char buf[BS];
    for (u32 b = first; b < first + n; b++) {
        for (u32 k = 0; k < unit; k++) buf[k] = static_cast<char>(byte_of(b, k));
        if (sys_pwrite64(static_cast<unsigned>(fd), buf, unit, 0, b * unit, 0) != static_cast<long>(unit))
            return false;
    }
    return delayed || sys_fsync(static_cast<unsigned>(fd)) == 0;
}

// The file's blocks below `end`: those of the two written ranges hold
// their pattern, all others zeros.
bool holds(long fd, u32 end, u32 a, u32 na, u32 b2 = 0, u32 nb = 0, u32 unit = BS) {
    static char buf[BS];
    for (u32 b = 0; b < end; b++) {
        bool written = (b >= a && b < a + na) || (b >= b2 && b < b2 + nb);
        if (sys_pread64(static_cast<unsigned>(fd), buf, unit, 0, b * unit, 0) != static_cast<long>(unit)) return false;
        for (u32 k = 0; k < unit; k++)
            if (static_cast<u8>(buf[k]) != (written ? byte_of(b, k) : 0)) return false;
    }
    return true;
}

u32 flags_of(long fd) {
    u32 f = 0;
    ignore_result(sys_ioctl(static_cast<unsigned>(fd), FLAGS_GET, reinterpret_cast<unsigned long>(&f)));
    return f;
}

long set_flags(long fd, u32 f) { return sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, reinterpret_cast<unsigned long>(&f)); }

u64 free_blocks(const char* dir) {
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

u64 sectors(long fd) {
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(fd), &st));
    return st.st_blocks;
}

long open_at(ext4_image_fixture& m, const char* rel, int flags) {
    char p[80];
    return sys_openat(AT_FDCWD, m.at(rel, p, sizeof(p)), flags, 0644);
}

void close_fd(long fd) { ignore_result(sys_close(static_cast<unsigned>(fd))); }

}  // namespace

// A file of one 12-block run goes to the indirect map, grows there through
// the single and double indirect blocks with a hole, and comes back to
// extents: every block reads as written, the three indirect blocks are
// free again, and all of it holds after a remount. Runs the indirect map
// cannot take are refused (the request's other flags still apply).
KTEST_SUITE(migrate_block_map) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "migr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    long fd = open_at(m, "/m", O_RDWR | O_CREAT);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, put_blocks(fd, 0, 12));
    u32 fl = flags_of(fd);
    KT_EXPECT(t, fl & FL_EXTENTS);
    KT_EXPECT_EQ(t, set_flags(fd, fl & ~FL_EXTENTS), 0L);
    KT_EXPECT_EQ(t, flags_of(fd) & FL_EXTENTS, 0u);
    KT_EXPECT(t, holds(fd, 12, 0, 12));
    // Blocks 12-529 fill the single indirect block and start the double one
    // (512 numbers a block); block 700 lies past a hole.
    KT_ASSERT(t, put_blocks(fd, 12, 518) && put_blocks(fd, 700, 1));
    KT_EXPECT_EQ(t, sectors(fd), 4ULL * (531 + 3));
    u64 before = free_blocks(m.dir());
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), MIGRATE, 0), 0L);
    KT_EXPECT(t, flags_of(fd) & FL_EXTENTS);
    KT_EXPECT(t, holds(fd, 701, 0, 530, 700, 1));
    // The indirect blocks are free; any extent block the tree needed is
    // counted in the file.
    u64 index = sectors(fd) / 4 - 531;
    KT_EXPECT(t, index <= 1);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), before + 3 - index);
    // Converted again: refused (already extents); back: refused (two runs),
    // the no-dump flag of the same request applied.
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), MIGRATE, 0), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, set_flags(fd, (flags_of(fd) | FL_NODUMP) & ~FL_EXTENTS), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, flags_of(fd) & (FL_NODUMP | FL_EXTENTS), FL_NODUMP | FL_EXTENTS);
    close_fd(fd);

    // One run not at block 0 keeps its place in the direct slots; 13
    // blocks, or an unwritten run, do not fit them.
    long s = open_at(m, "/s", O_RDWR | O_CREAT);
    long l = open_at(m, "/l", O_RDWR | O_CREAT);
    long u = open_at(m, "/u", O_RDWR | O_CREAT);
    KT_ASSERT(t, s >= 0 && l >= 0 && u >= 0);
    KT_ASSERT(t, put_blocks(s, 5, 3) && put_blocks(l, 0, 13));
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(u), 0, 0, 0, 4 * BS, 0), 0L);
    KT_EXPECT_EQ(t, set_flags(s, flags_of(s) & ~FL_EXTENTS), 0L);
    KT_EXPECT(t, holds(s, 8, 5, 3));
    KT_EXPECT_EQ(t, set_flags(l, flags_of(l) & ~FL_EXTENTS), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, set_flags(u, flags_of(u) & ~FL_EXTENTS), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT(t, (flags_of(l) & flags_of(u) & FL_EXTENTS) && holds(l, 13, 0, 13));
    // Not the owner: refused both ways.
    KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
    {
        as_user user;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(s), MIGRATE, 0), static_cast<long>(-EACCES));
        KT_EXPECT_EQ(t, set_flags(l, flags_of(l) & ~FL_EXTENTS), static_cast<long>(-EACCES));
    }
    // Blocks still delayed (written, no block yet) get theirs before the
    // file leaves the tree, so the direct slots name them.
    long dl = open_at(m, "/dl", O_RDWR | O_CREAT);
    KT_ASSERT(t, dl >= 0 && put_blocks(dl, 2, 4, BS, true));
    KT_EXPECT_EQ(t, set_flags(dl, flags_of(dl) & ~FL_EXTENTS), 0L);
    KT_EXPECT_EQ(t, flags_of(dl) & FL_EXTENTS, 0u);
    KT_EXPECT_EQ(t, sectors(dl), 4ULL * 4);
    // Delayed blocks count like written ones: a file whose 20 blocks are
    // all still delayed is more than the direct slots hold.
    long dm = open_at(m, "/dm", O_RDWR | O_CREAT);
    KT_ASSERT(t, dm >= 0 && put_blocks(dm, 0, 20, BS, true));
    KT_EXPECT_EQ(t, set_flags(dm, flags_of(dm) & ~FL_EXTENTS), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT(t, (flags_of(dm) & FL_EXTENTS) && holds(dm, 20, 0, 20));
    const long fds[] = {s, l, u, dl, dm};
    for (long x : fds) close_fd(x);

    m.umount();
    KT_ASSERT(t, m.mount(0) == 0);
    fd = open_at(m, "/m", O_RDONLY);
    s = open_at(m, "/s", O_RDWR);
    dl = open_at(m, "/dl", O_RDONLY);
    KT_EXPECT(t, (flags_of(fd) & FL_EXTENTS) && holds(fd, 701, 0, 530, 700, 1));
    KT_EXPECT(t, !(flags_of(s) & FL_EXTENTS) && holds(s, 8, 5, 3));
    KT_EXPECT(t, !(flags_of(dl) & FL_EXTENTS) && holds(dl, 6, 2, 4));
    close_fd(fd);
    close_fd(dl);

    // A block number outside the volume in an indirect block (the inode's
    // own slots are checked when it is read): the conversion fails with EIO
    // and leaves the map as it was.
    KT_ASSERT(t, put_blocks(s, 12, 3));
    path pt;
    char p[80];
    KT_ASSERT(t, kern_path(m.at("/s", p, sizeof(p)), 0, &pt) == 0);
    u32 ind = EXT4_I(pt.dentry->d_inode)->i_data[12];
    path_put(&pt);
    close_fd(s);
    m.umount();
    KT_ASSERT(t, ind != 0);
    u32 bogus = 0x7FFFFFF0;
    memcpy(m.disk() + ind * BS + 4, &bogus, 4);
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    s = open_at(m, "/s", O_RDWR);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(s), MIGRATE, 0), static_cast<long>(-EIO));
    KT_EXPECT_EQ(t, flags_of(s) & FL_EXTENTS, 0u);
    KT_EXPECT(t, holds(s, 8, 5, 3));
    close_fd(s);
    m.umount();
}

// On a volume the host checks afterwards (e2fsck, and FIEMAP of /mig_ext
// against its debugfs): /mig_ext goes to the indirect map, grows there past
// a hole and comes back to extents; /mig_ind stays indirect. Nothing on a
// volume without extents.
void ext4_migrated_host_volume(ktest* t, const char* root) {
    constexpr u32 KIB = 1024;
    char p[80];
    snprintf(p, sizeof(p), "%s/mig_ext", root);
    long e = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644);
    snprintf(p, sizeof(p), "%s/mig_ind", root);
    long d = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, e >= 0 && d >= 0);
    file* f = fget(static_cast<unsigned>(e));
    KT_ASSERT(t, f);
    bool clusters = EXT4_SB(file_inode(f)->i_sb)->s_cluster_ratio > 1;
    fput(f);
    if (clusters) {
        // Clusters of several blocks have no block-map form.
        KT_EXPECT(t, put_blocks(e, 0, 8, KIB));
        KT_EXPECT_EQ(t, set_flags(e, flags_of(e) & ~FL_EXTENTS), static_cast<long>(-EOPNOTSUPP));
        KT_EXPECT(t, holds(e, 8, 0, 8, 0, 0, KIB));
    } else if (flags_of(e) & FL_EXTENTS) {
        // 8 KiB: one run of at most 12 blocks at any block size.
        // /mig_ind's blocks still delayed when it leaves the tree.
        KT_EXPECT(t, put_blocks(e, 0, 8, KIB) && put_blocks(d, 0, 8, KIB, true));
        KT_EXPECT_EQ(t, set_flags(e, flags_of(e) & ~FL_EXTENTS), 0L);
        KT_EXPECT_EQ(t, set_flags(d, flags_of(d) & ~FL_EXTENTS), 0L);
        KT_EXPECT(t, put_blocks(e, 8, 400, KIB) && put_blocks(e, 1000, 4, KIB) && put_blocks(d, 8, 40, KIB));
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(e), MIGRATE, 0), 0L);
        KT_EXPECT(t, (flags_of(e) & FL_EXTENTS) && !(flags_of(d) & FL_EXTENTS));
        KT_EXPECT(t, holds(e, 1004, 0, 408, 1000, 4, KIB) && holds(d, 48, 0, 48, 0, 0, KIB));
    }
    close_fd(e);
    close_fd(d);
}

// Blocks allocated in the indirect map up to the end of the direct slots
// carry the boundary mark, as a lookup of them would; blocks that stop
// short of the end of their array do not.
KTEST_SUITE(block_map_allocation_boundary) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_2k", "bound", false);
    KT_ASSERT(t, m.mount(0) == 0);
    long fd = open_at(m, "/b", O_RDWR | O_CREAT);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, set_flags(fd, flags_of(fd) & ~FL_EXTENTS) == 0);
    char p[80];
    inode* i = ext4_inode_of(m.at("/b", p, sizeof(p)));
    KT_ASSERT(t, i != nullptr);
    struct {
        u32 lblk, len;
        int mapped;
        bool boundary;
    } const cases[] = {
        {10, 8, 2, true},    // slots 10 and 11: the last two direct slots
        {12, 3, 3, false},   // the first slots of a new single indirect block
        {15, 600, 509, true},  // the rest of that block (512 numbers)
    };
    for (const auto& c : cases) {
        handle_t* h = ext4_journal_start(i, EXT4_HT_MAP_BLOCKS, 8);
        KT_ASSERT(t, !IS_ERR(h));
        struct ext4_map_blocks map = {};
        map.m_lblk = c.lblk;
        map.m_len = c.len;
        KT_EXPECT_EQ(t, ext4_map_blocks(h, i, &map, GET_BLOCKS_CREATE), c.mapped);
        KT_EXPECT(t, map.m_flags & EXT4_MAP_NEW);
        KT_EXPECT_EQ(t, !!(map.m_flags & EXT4_MAP_BOUNDARY), c.boundary);
        KT_EXPECT_EQ(t, ext4_journal_stop(h), 0);
    }
    // Handed back by truncation (the size first covers them).
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 624 * BS, 0), 0L);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 0, 0), 0L);
    KT_EXPECT_EQ(t, sectors(fd), 0ULL);
    close_fd(fd);
}

// Figures (simulator instructions, twice the Count delta): converting a
// 531-block file with single and double indirect blocks to extents, a
// 12-block file back, and a record's growth by 32 bytes (the attributes
// shifted in the inode), against the same change of a record that needs
// no growth.
KTEST_LONG_SUITE(bench_block_map_switch) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m("journal_2k", "migb", false);
    KT_ASSERT(t, m.mount(0) == 0);
    constexpr unsigned kFiles = 8;
    long fds[kFiles];
    u32 to_extents = 0, to_indirect = 0;
    for (unsigned f = 0; f < kFiles; f++) {
        char p[32];
        snprintf(p, sizeof(p), "/b%u", f);
        fds[f] = open_at(m, p, O_RDWR | O_CREAT);
        KT_ASSERT(t, fds[f] >= 0 && put_blocks(fds[f], 0, 12));
        u32 start = static_cast<u32>(get_cycles());
        KT_EXPECT_EQ(t, set_flags(fds[f], flags_of(fds[f]) & ~FL_EXTENTS), 0L);
        to_indirect += static_cast<u32>(get_cycles()) - start;
        KT_ASSERT(t, put_blocks(fds[f], 12, 519));
        start = static_cast<u32>(get_cycles());
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fds[f]), MIGRATE, 0), 0L);
        to_extents += static_cast<u32>(get_cycles()) - start;
        close_fd(fds[f]);
    }
    bench_report("ext4", "531-block file to extents", to_extents, kFiles, "file");
    bench_report("ext4", "12-block file to the indirect map", to_indirect, kFiles, "file");
    m.umount();

    // Records of 28 extra bytes (as an older kernel wrote them) with one
    // small attribute: raising the wanted size to 60 makes the next change
    // shift the table by 32 bytes.
    ext4_image_fixture g("ext4_journal", "migg", false, 202);
    KT_ASSERT(t, g.mount(0) == 0);
    constexpr unsigned kRecords = 40;
    char paths[kRecords][40];
    g.info()->s_want_extra_isize = 28;
    for (unsigned k = 0; k < kRecords; k++) {
        snprintf(paths[k], sizeof(paths[k]), "%s/r%u", g.dir(), k);
        long f = sys_openat(AT_FDCWD, paths[k], O_WRONLY | O_CREAT, 0644);
        close_fd(f);
        KT_EXPECT_EQ(t, sys_setxattr(paths[k], "user.a", "v", 1, 0), 0L);
    }
    u32 start = static_cast<u32>(get_cycles());
    for (auto& p : paths) ignore_result(sys_chmod(p, 0640));
    u32 plain = static_cast<u32>(get_cycles()) - start;
    g.info()->s_want_extra_isize = 60;
    start = static_cast<u32>(get_cycles());
    for (auto& p : paths) ignore_result(sys_chmod(p, 0644));
    u32 grown = static_cast<u32>(get_cycles()) - start;
    path pt;
    KT_ASSERT(t, kern_path(paths[0], 0, &pt) == 0);
    KT_EXPECT_EQ(t, static_cast<long>(EXT4_I(pt.dentry->d_inode)->i_extra_isize), 60L);
    path_put(&pt);
    bench_report("ext4", "chmod, record as it is", plain, kRecords, "chmod");
    bench_report("ext4", "chmod, record grown by 32 bytes", grown, kRecords, "chmod");
    g.umount();
}
