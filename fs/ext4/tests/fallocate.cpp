// ext4 preallocation: unwritten runs that read as zeroes until written,
// the size rules with and without keeping the size, refusals of hostile
// requests, running out of space part-way, and both CPUs at once.
#include <ulvek/crc32.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>

#include "ext4_fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_inotify_init1(int flags);
extern "C" long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);

namespace {

constexpr unsigned FLAGS_GET = 0x40046601, FLAGS_SET = 0x80046602;
constexpr u32 FL_IMMUTABLE = 0x10, FL_EXTENTS = 0x80000, FL_EOFBLOCKS = 0x400000;

u32 file_flags(long fd) {
    u32 flags = 0;
    ignore_result(sys_ioctl(static_cast<unsigned>(fd), FLAGS_GET, reinterpret_cast<unsigned long>(&flags)));
    return flags;
}

user_stat64 fd_stat(long fd) {
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(fd), &st));
    return st;
}

u64 free_blocks(const char* dir) {
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

// Whether the block holding byte `off` is an unwritten run, as FIEMAP
// reports it (false for a hole or an error too).
bool unwritten_at(long fd, u64 off) {
    static u8 req[sizeof(fiemap) + sizeof(fiemap_extent)];
    auto* fm = reinterpret_cast<fiemap*>(req);
    memset(req, 0, sizeof(req));
    fm->fm_start = off;
    fm->fm_length = 1;
    fm->fm_extent_count = 1;
    return sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(fm)) == 0 &&
           fm->fm_mapped_extents == 1 && (fm->fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN);
}

// Whether the journal still holds a buffer of the file's cached pages
// in [from, to): after a call that dropped those pages, none may stay in
// the log, or a replay could bring their old bytes back.
bool journal_holds(long fd, loff_t from, loff_t to) {
    if (from >= to) return false;
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return false;
    bool held = false;
    for (auto idx = static_cast<unsigned long>(from >> PAGE_CACHE_SHIFT);
         idx <= static_cast<unsigned long>((to - 1) >> PAGE_CACHE_SHIFT); idx++) {
        page* p = find_get_page(f->f_mapping, idx);
        if (!p) continue;
        lock_page(p);
        if (page_has_buffers(p)) {
            buffer_head* head = page_buffers(p);
            buffer_head* bh = head;
            loff_t start = static_cast<loff_t>(idx) << PAGE_CACHE_SHIFT;
            do {
                loff_t end = start + bh->b_size;
                if (end > from && start < to && buffer_jbd(bh)) held = true;
                start = end;
                bh = bh->b_page_next;
            } while (bh != head);
        }
        unlock_page(p);
        put_page(p);
    }
    fput(f);
    return held;
}


// The size rules and the contents on one volume: a preallocation over
// written data keeps it and reads as zeroes elsewhere; blocks past the end
// kept by KEEP_SIZE count in the file's blocks and go at a truncate to the
// same size; writes into unwritten runs read back after a remount.
void prealloc_on(ktest* t, const char* image, const char* opts) {
    ext4_image_fixture m(image, "fa", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    char p[80];
    u64 free0 = free_blocks(m.dir());
    long fd = sys_openat(AT_FDCWD, m.at("/pa", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    u32 bs = fd_stat(fd).st_blksize;
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 100, 'd'));
    // 1 MiB from 3072: the blocks from the one holding byte 3072 to the
    // one holding the last byte (and block 0, written), the size to the end.
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 3072, 1 << 20), 0L);
    user_stat64 st = fd_stat(fd);
    KT_EXPECT_EQ(t, st.st_size, 3072LL + (1 << 20));
    u64 want_blocks = (3072ULL + (1 << 20) + bs - 1) / bs - 3072 / bs + (3072 / bs ? 1 : 0);
    KT_EXPECT(t, static_cast<u64>(st.st_blocks) * 512 >= want_blocks * bs);
    KT_EXPECT(t, free0 - free_blocks(m.dir()) >= want_blocks);
    KT_EXPECT(t, ext4_reads_as(fd, 0, 100, 'd'));
    KT_EXPECT(t, ext4_reads_as(fd, 100, 3072 + (1 << 20) - 100, 0));
    KT_EXPECT(t, !(file_flags(fd) & FL_EOFBLOCKS));
    // Again over the same range: nothing more is taken.
    u64 free1 = free_blocks(m.dir());
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 3072, 1 << 20), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free1);
    // Written in the middle of an unwritten run, across block edges.
    KT_EXPECT(t, ext4_pwrite_fill(fd, 200000, 5000, 'w'));
    // Past the end with the size kept.
    loff_t size = fd_stat(fd).st_size;
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, size + 10 * bs, 64 * bs), 0L);
    st = fd_stat(fd);
    KT_EXPECT_EQ(t, st.st_size, size);
    KT_EXPECT(t, file_flags(fd) & FL_EOFBLOCKS);
    KT_EXPECT(t, free1 - free_blocks(m.dir()) >= 64);
    // Inside the file with the size kept: the size stays.
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 4096, 8192), 0L);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, size);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    for (int pass = 0; pass < 2; pass++) {
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, fd_stat(fd).st_size, size);
        KT_EXPECT(t, ext4_reads_as(fd, 0, 100, 'd'));
        KT_EXPECT(t, ext4_reads_as(fd, 100, 200000 - 100, 0));
        KT_EXPECT(t, ext4_reads_as(fd, 200000, 5000, 'w'));
        KT_EXPECT(t, ext4_reads_as(fd, 205000, static_cast<u32>(size - 205000), 0));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0, opts) == 0);
    }
    // A truncate to the same size drops the blocks past the end.
    fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    u64 before = free_blocks(m.dir());
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, static_cast<u32>(size), 0), 0L);
    KT_EXPECT(t, free_blocks(m.dir()) - before >= 64);
    KT_EXPECT(t, !(file_flags(fd) & FL_EOFBLOCKS));
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, size);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    // Zeroing written bytes 100 .. 8291 keeps their blocks: the whole ones
    // become unwritten, the edges are zeroed in place. Zeroing past the
    // end grows the file unless the size is kept.
    fd = sys_openat(AT_FDCWD, m.at("/z", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 16384, 'y'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    u64 free2 = free_blocks(m.dir());
    // Each zeroing drops the cached whole blocks of its range, and the log
    // keeps none of them (the edges one call zeroes through the log are
    // whole blocks of the next).
    auto zero = [&](int mode, s64 off, s64 len) {
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_ZERO_RANGE | mode, off, len), 0L);
        loff_t mask = ~static_cast<loff_t>(bs - 1);
        KT_EXPECT(t, !journal_holds(fd, (off + bs - 1) & mask, (off + len) & mask));
    };
    zero(0, 100, 8192);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free2);
    KT_EXPECT(t, !unwritten_at(fd, 0));
    KT_EXPECT(t, unwritten_at(fd, bs) && unwritten_at(fd, 8192 - bs));
    KT_EXPECT(t, !unwritten_at(fd, 8292));
    zero(FALLOC_FL_KEEP_SIZE, 16000, 10000);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, 16384LL);
    zero(0, 15000, 11000);
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096),
                 static_cast<long>(-EOPNOTSUPP));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    for (int pass = 0; pass < 2; pass++) {
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, fd_stat(fd).st_size, 26000LL);
        KT_EXPECT(t, unwritten_at(fd, 4096));
        KT_EXPECT(t, ext4_reads_as(fd, 0, 100, 'y'));
        KT_EXPECT(t, ext4_reads_as(fd, 100, 8192, 0));
        KT_EXPECT(t, ext4_reads_as(fd, 8292, 15000 - 8292, 'y'));
        KT_EXPECT(t, ext4_reads_as(fd, 15000, 11000, 0));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0, opts) == 0);
    }
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    m.umount();
}

}  // namespace

KTEST_SUITE(fallocate_prealloc) {
    kernel_ds_scope ds;
    static constexpr ext4_test_volume volumes[] = {
        {"ext4", nullptr}, {"journal_1k", nullptr}, {"journal_1k", "data=journal"}, {"inline", nullptr}};
    ext4_on_volumes(t, volumes, prealloc_on);
}

// Requests a caller may not make or the volume cannot hold: unknown modes,
// negative or overflowing ranges, files opened without write access, an
// ordinary user on another's file, an immutable file, a block-mapped file.
// A request larger than the free space fails with the size covering only
// what was allocated, and gives every block back when the file goes.
KTEST_SUITE(fallocate_refusals) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "fr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80], q[80];
    long fd = sys_openat(AT_FDCWD, m.at("/r", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, file_flags(fd) & FL_EXTENTS);
    struct bad {
        int mode;
        s64 off, len;
        long err;
    };
    static const bad bads[] = {
        {0x04, 0, 4096, -EOPNOTSUPP},
        {0x20, 0, 4096, -EOPNOTSUPP},
        {FALLOC_FL_PUNCH_HOLE, 0, 4096, -EOPNOTSUPP},  // punching keeps the size
        {0, -1, 4096, -EINVAL},
        {0, 0, 0, -EINVAL},
        {0, 0, -4096, -EINVAL},
        {0, 0x7FFFFFFFFFFFF000LL, 0x2000, -EFBIG},      // the end wraps
        {FALLOC_FL_KEEP_SIZE, 1LL << 42, 4096, -EFBIG},  // past the largest file
    };
    for (const bad& b : bads) KT_EXPECT_EQ(t, ext4_falloc(fd, b.mode, b.off, b.len), b.err);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, 0LL);
    // A request that was made is a change a watcher hears of; a refused one is not.
    {
        long in = sys_inotify_init1(O_NONBLOCK);
        KT_ASSERT(t, in >= 0);
        long w = sys_openat(AT_FDCWD, m.at("/watched", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, w >= 0 && sys_inotify_add_watch(static_cast<int>(in), q, 0x2) > 0);
        KT_EXPECT_EQ(t, ext4_falloc(w, 0x04, 0, 4096), static_cast<long>(-EOPNOTSUPP));
        KT_EXPECT_EQ(t, ext4_falloc(w, FALLOC_FL_KEEP_SIZE, 0, 4096), 0L);
        u32 ev[4] = {};
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(in), reinterpret_cast<char*>(ev), sizeof(ev)), 16L);
        KT_EXPECT_EQ(t, ev[1], 0x2u);
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(in), reinterpret_cast<char*>(ev), sizeof(ev)), -EAGAIN);
        ignore_result(sys_close(static_cast<unsigned>(w)));
        ignore_result(sys_close(static_cast<unsigned>(in)));
    }
    KT_EXPECT_EQ(t, fd_stat(fd).st_blocks, 0LL);
    // A read-only descriptor; a file made immutable under a writable one.
    long ro = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_EXPECT_EQ(t, ext4_falloc(ro, 0, 0, 4096), static_cast<long>(-EBADF));
    ignore_result(sys_close(static_cast<unsigned>(ro)));
    u32 fl = file_flags(fd) | FL_IMMUTABLE;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, reinterpret_cast<unsigned long>(&fl)), 0L);
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 4096), static_cast<long>(-EPERM));
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 0, 4096), static_cast<long>(-EPERM));
    fl &= ~FL_IMMUTABLE;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FLAGS_SET, reinterpret_cast<unsigned long>(&fl)), 0L);
    KT_EXPECT_EQ(t, fd_stat(fd).st_blocks, 0LL);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // An ordinary user on root's file, and on its own in a directory open to it.
    KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
    {
        as_user u;
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, p, O_RDWR, 0), static_cast<long>(-EACCES));
        long r = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT_EQ(t, ext4_falloc(r, 0, 0, 4096), static_cast<long>(-EBADF));
        ignore_result(sys_close(static_cast<unsigned>(r)));
        long own = sys_openat(AT_FDCWD, m.at("/own", q, sizeof(q)), O_RDWR | O_CREAT, 0600);
        KT_EXPECT_EQ(t, ext4_falloc(own, 0, 0, 8192), 0L);
        KT_EXPECT_EQ(t, fd_stat(own).st_size, 8192LL);
        ignore_result(sys_close(static_cast<unsigned>(own)));
        KT_EXPECT_EQ(t, sys_unlink(q), 0L);
    }
    fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, fd_stat(fd).st_blocks, 0LL);
    // More than the volume holds: the blocks it had are in the file, the
    // size ends at the last of them, and all come back at the unlink.
    u64 free0 = free_blocks(m.dir());
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 64LL << 20), static_cast<long>(-ENOSPC));
    user_stat64 st = fd_stat(fd);
    KT_EXPECT(t, st.st_size > 0 && st.st_size < (64LL << 20));
    KT_EXPECT(t, static_cast<u64>(st.st_size) <= static_cast<u64>(st.st_blocks) * 512);
    KT_EXPECT(t, ext4_allocatable_blocks(m) < 64);
    // A write over the preallocation still lands (its blocks are there).
    KT_EXPECT(t, ext4_pwrite_fill(fd, 1 << 20, 4096, 'z'));
    KT_EXPECT(t, ext4_reads_as(fd, 1 << 20, 4096, 'z'));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    m.umount();
    // A block-mapped file has no unwritten runs.
    ext4_image_fixture e("ext2", "fe", false, 201);
    KT_ASSERT(t, e.mount(0) == 0);
    fd = sys_openat(AT_FDCWD, e.at("/b", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 4096), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 16384, 'b'));
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, 0, 4096), static_cast<long>(-EOPNOTSUPP));
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, 16384LL);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    e.umount();
}

namespace {

// A file of `blocks` blocks, block k holding the byte k + seed; the
// blocks in `holes` (a bit each) are left unwritten holes.
bool write_numbered(const char* path, u32 bs, u32 blocks, u8 seed, const u8* holes, char* buf) {
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = sys_ftruncate64(static_cast<unsigned>(fd), 0, blocks * bs, 0) == 0;
    for (u32 k = 0; ok && k < blocks; k++)
        if (!holes || !(holes[k / 8] & (1 << (k % 8)))) ok = ext4_pwrite_fill(fd, static_cast<u64>(k) * bs, bs, static_cast<u8>(k + seed), buf);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

// Whether block k of the file holds what block map[k] was written with
// (0xFFFF: a hole, zeroes).
bool holds_numbered(long fd, u32 bs, const u16* map, u32 blocks, u8 seed, const u8* holes) {
    for (u32 k = 0; k < blocks; k++) {
        bool hole = holes && (holes[map[k] / 8] & (1 << (map[k] % 8)));
        if (!ext4_reads_as(fd, static_cast<u64>(k) * bs, bs, hole ? 0 : static_cast<u8>(map[k] + seed))) return false;
    }
    return true;
}

// Removes entries [from, from + n) of the model of the file's blocks.
void collapse_model(u16* map, u32* blocks, u32 from, u32 n) {
    memmove(map + from, map + from + n, (*blocks - from - n) * sizeof(u16));
    *blocks -= n;
}

void collapse_on(ktest* t, const char* image, const char* opts) {
    ext4_image_fixture m(image, "fc", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    char p[80];
    m.at("/c", p, sizeof(p));
    static char buf[4096];
    static u16 map[200];
    u64 free0 = free_blocks(m.dir());
    // A 100-block file without blocks 10 .. 19: 90 blocks, the former 20 ..
    // 99 at 10 .. 89, ten blocks fewer in use.
    u32 bs = 0;
    {
        long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        bs = static_cast<u32>(fd_stat(fd).st_blksize);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    u32 blocks = 100;
    for (u32 k = 0; k < blocks; k++) map[k] = static_cast<u16>(k);
    KT_ASSERT(t, write_numbered(p, bs, blocks, 1, nullptr, buf));
    long fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    u64 free1 = free_blocks(m.dir());
    // Refused: not whole blocks, reaching the end, with another mode bit.
    struct bad {
        int mode;
        s64 off, len;
        long err;
    };
    const bad bads[] = {
        {FALLOC_FL_COLLAPSE_RANGE, bs / 2, bs, -EINVAL},
        {FALLOC_FL_COLLAPSE_RANGE, bs, bs + 512, -EINVAL},
        {FALLOC_FL_COLLAPSE_RANGE, 90LL * bs, 10LL * bs, -EINVAL},  // to the end: a truncate
        {FALLOC_FL_COLLAPSE_RANGE, 95LL * bs, 10LL * bs, -EINVAL},
        {FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, bs, bs, -EINVAL},
        {0x20, bs, bs, -EOPNOTSUPP},
    };
    for (const bad& b : bads) KT_EXPECT_EQ(t, ext4_falloc(fd, b.mode, b.off, b.len), b.err);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, 100LL * bs);
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, 10LL * bs, 10LL * bs), 0L);
    collapse_model(map, &blocks, 10, 10);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, 90LL * bs);
    KT_EXPECT(t, holds_numbered(fd, bs, map, blocks, 1, nullptr));
    KT_EXPECT_EQ(t, free_blocks(m.dir()) - free1, 10ULL);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A file of 200 blocks with every other one a hole: a hundred runs,
    // more than one tree block holds on 1 KiB volumes. Collapses at the
    // start, across holes and runs, and near the end move every run after
    // them and the keys above.
    static u8 holes[25];
    memset(holes, 0, sizeof(holes));
    for (u32 k = 1; k < 200; k += 2) holes[k / 8] |= static_cast<u8>(1 << (k % 8));
    blocks = 200;
    for (u32 k = 0; k < blocks; k++) map[k] = static_cast<u16>(k);
    KT_ASSERT(t, write_numbered(p, bs, blocks, 7, holes, buf));
    fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    const u32 cuts[][2] = {{0, 1}, {40, 5}, {100, 3}, {170, 20}};
    for (const auto& c : cuts) {
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, static_cast<s64>(c[0]) * bs, static_cast<s64>(c[1]) * bs), 0L);
        collapse_model(map, &blocks, c[0], c[1]);
    }
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, static_cast<s64>(blocks) * bs);
    KT_EXPECT(t, holds_numbered(fd, bs, map, blocks, 7, holes));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, static_cast<s64>(blocks) * bs);
    KT_EXPECT(t, holds_numbered(fd, bs, map, blocks, 7, holes));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    m.umount();
}

}  // namespace

// Collapse range: refusals and moves on 4 KiB and 1 KiB volumes and with
// journalled data, before and after a remount; every block comes back
// when the file goes.
KTEST_SUITE(collapse_range) {
    kernel_ds_scope ds;
    static constexpr ext4_test_volume volumes[] = {{"ext4", nullptr}, {"journal_1k", nullptr}, {"journal_1k", "data=journal"}};
    ext4_on_volumes(t, volumes, collapse_on);
}

namespace {

// One CPU's half of a shared file: it preallocates its own 16 KiB chunks
// (even or odd, with and without keeping the size) and fills their middles.
struct prealloc_racer {
    const char* path;
    u32 parity;
    int errors;
    char buf[4096];
};

constexpr u32 RACE_CHUNK = 16384, RACE_CHUNKS = 24;

int prealloc_rounds(void* arg) {
    auto* r = static_cast<prealloc_racer*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, r->path, O_RDWR, 0);
    if (fd < 0) {
        r->errors++;
        return 0;
    }
    for (u32 c = r->parity; c < RACE_CHUNKS; c += 2) {
        u64 off = static_cast<u64>(c) * RACE_CHUNK;
        r->errors += ext4_falloc(fd, c % 4 < 2 ? 0 : FALLOC_FL_KEEP_SIZE, static_cast<s64>(off), RACE_CHUNK) != 0;
        r->errors += !ext4_pwrite_fill(fd, off + 1000, RACE_CHUNK - 2000, static_cast<u8>('a' + c), r->buf);
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

}  // namespace

// Both CPUs preallocate and write interleaved chunks of one file: every
// chunk holds its bytes between zeroes, before and after a remount.
KTEST_SUITE(fallocate_two_cpus) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "fx", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/race", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    static prealloc_racer ra, rb;
    ra = {p, 0, 0, {}};
    rb = {p, 1, 0, {}};
    KT_ASSERT(t, ext4_on_both_cpus(prealloc_rounds, &ra, &rb));
    KT_EXPECT_EQ(t, ra.errors, 0);
    KT_EXPECT_EQ(t, rb.errors, 0);
    for (int pass = 0; pass < 2; pass++) {
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, fd_stat(fd).st_size, static_cast<s64>(RACE_CHUNK) * RACE_CHUNKS - 1000);
        for (u32 c = 0; c < RACE_CHUNKS; c++) {
            u64 off = static_cast<u64>(c) * RACE_CHUNK;
            bool last = c == RACE_CHUNKS - 1;
            KT_EXPECT(t, ext4_reads_as(fd, off, 1000, 0));
            KT_EXPECT(t, ext4_reads_as(fd, off + 1000, RACE_CHUNK - 2000, static_cast<u8>('a' + c)));
            if (!last) KT_EXPECT(t, ext4_reads_as(fd, off + RACE_CHUNK - 1000, 1000, 0));
        }
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    }
    m.umount();
}

// A preallocated file on the volume the host checks afterwards (see
// e2fsck-after-write.sh): 3000 written bytes, preallocated to 256 KiB with
// 4 KiB written inside, and 64 KiB more past the end with the size kept;
// bytes 50 .. 2049 zeroed.
// The host finds its unwritten runs with debugfs. A block-mapped volume
// refuses it and keeps the file as written.
void ext4_prealloc_host_volume(ktest* t, const char* root) {
    char p[80];
    snprintf(p, sizeof(p), "%s/prealloc", root);
    long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 3000, 'p'));
    long want = (file_flags(fd) & FL_EXTENTS) ? 0 : -EOPNOTSUPP;
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 256 << 10), want);
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 256 << 10, 64 << 10), want);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 100000, 4096, 'q'));
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_ZERO_RANGE, 50, 2000), want);
    KT_EXPECT_EQ(t, fd_stat(fd).st_size, want ? 104096LL : 262144LL);
    u32 bs = static_cast<u32>(fd_stat(fd).st_blksize);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // A file of 60 blocks with every third one a hole, collapsed three
    // times: the host checks the moved runs and the keys above them.
    static char buf[4096];
    static u8 holes[8];
    static u16 map[60];
    memset(holes, 0, sizeof(holes));
    for (u32 k = 2; k < 60; k += 3) holes[k / 8] |= static_cast<u8>(1 << (k % 8));
    u32 blocks = 60;
    for (u32 k = 0; k < blocks; k++) map[k] = static_cast<u16>(k);
    snprintf(p, sizeof(p), "%s/collapsed", root);
    KT_ASSERT(t, write_numbered(p, bs, blocks, 40, holes, buf));
    fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    // With clusters of several blocks only whole clusters collapse: the
    // first cut is refused there, and a cut of one cluster taken instead.
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    const u32 ratio = EXT4_SB(file_inode(f)->i_sb)->s_cluster_ratio;
    fput(f);
    const u32 cuts[][2] = {{0, 2}, {20, 4}, {40, 1}};
    for (const auto& c : cuts) {
        bool refused = !want && ratio > 1;
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, static_cast<s64>(c[0]) * bs, static_cast<s64>(c[1]) * bs),
                     refused ? static_cast<long>(-EINVAL) : want);
        if (!want && !refused) collapse_model(map, &blocks, c[0], c[1]);
        if (refused) break;
    }
    if (!want && ratio > 1) {
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, static_cast<s64>(ratio) * bs, static_cast<s64>(ratio) * bs), 0L);
        collapse_model(map, &blocks, ratio, ratio);
    }
    KT_EXPECT(t, holds_numbered(fd, bs, map, blocks, 40, holes));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

namespace {

// One CPU's file for the collapse race: rewritten, collapsed at a place
// that moves with the round, and synced, while the other CPU does the same
// to its own (both allocating, freeing and journalling at once).
struct collapse_racer {
    const char* path;
    u8 seed;
    int errors;
    u32 blocks;
    u16 map[64];
    char buf[4096];
};

int collapse_rounds(void* arg) {
    auto* r = static_cast<collapse_racer*>(arg);
    kernel_ds_scope ds;
    constexpr u32 bs = 1024;
    for (u32 round = 0; round < 12; round++) {
        r->blocks = 64;
        for (u32 k = 0; k < r->blocks; k++) r->map[k] = static_cast<u16>(k);
        r->errors += !write_numbered(r->path, bs, r->blocks, r->seed, nullptr, r->buf);
        long fd = sys_openat(AT_FDCWD, r->path, O_RDWR, 0);
        if (fd < 0) {
            r->errors++;
            continue;
        }
        u32 at = (round * 7) % 40, n = 1 + round % 9;
        r->errors += ext4_falloc(fd, FALLOC_FL_COLLAPSE_RANGE, static_cast<s64>(at) * bs, static_cast<s64>(n) * bs) != 0;
        collapse_model(r->map, &r->blocks, at, n);
        r->errors += sys_fsync(static_cast<unsigned>(fd)) != 0;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    return 0;
}

}  // namespace

// Both CPUs collapse their own files at once: each holds its own model,
// before and after a remount.
KTEST_SUITE(collapse_two_cpus) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "fy", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char a[80], b[80];
    static collapse_racer ra, rb;
    ra = {m.at("/a", a, sizeof(a)), 3, 0, 0, {}, {}};
    rb = {m.at("/b", b, sizeof(b)), 5, 0, 0, {}, {}};
    KT_ASSERT(t, ext4_on_both_cpus(collapse_rounds, &ra, &rb));
    KT_EXPECT_EQ(t, ra.errors, 0);
    KT_EXPECT_EQ(t, rb.errors, 0);
    for (int pass = 0; pass < 2; pass++) {
        collapse_racer* racers[] = {&ra, &rb};
        for (collapse_racer* r : racers) {
            long fd = sys_openat(AT_FDCWD, r->path, O_RDONLY, 0);
            KT_ASSERT(t, fd >= 0);
            KT_EXPECT_EQ(t, fd_stat(fd).st_size, static_cast<s64>(r->blocks) * 1024);
            KT_EXPECT(t, holds_numbered(fd, 1024, r->map, r->blocks, r->seed, nullptr));
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    }
    m.umount();
}

// Seeking for data and holes over every kind of block: written, a hole,
// an unwritten run with one block written into it (cached, not yet on
// the disk), delayed blocks, and a hole before the end of the file; on a
// block-mapped file, a hole then written data.
KTEST_SUITE(seek_data_and_holes) {
    kernel_ds_scope ds;
    constexpr int DATA = 3, HOLE = 4;
    constexpr long K4 = 4096;
    for (const char* name : values<const char*>("ext4", "ext2")) {
        ext4_image_fixture m(name, "seek", false);
        KT_ASSERT(t, m.mount(0) == 0);
        bool extents = !strcmp(name, "ext4");
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/sparse", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        unsigned u = static_cast<unsigned>(fd);
        static char buf[4096];
        memset(buf, 'd', sizeof(buf));
        auto put = [&](long blk) {
            return sys_pwrite64(u, buf, sizeof(buf), 0, static_cast<u32>(blk * K4), 0) == K4;
        };
        KT_EXPECT(t, put(0) && put(2));
        KT_EXPECT_EQ(t, sys_fsync(u), 0L);
        if (extents) {
            KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, static_cast<u32>(4 * K4), 0, static_cast<u32>(4 * K4), 0), 0L);
            KT_EXPECT(t, put(5));
            KT_EXPECT(t, put(10));
            KT_EXPECT_EQ(t, sys_ftruncate64(u, 0, static_cast<u32>(16 * K4), 0), 0L);
        }
        struct row {
            long from;
            int whence;
            long want;
        };
        const row ext_rows[] = {
            {0, DATA, 0},           {0, HOLE, K4},          {100, DATA, 100},        {K4, DATA, 2 * K4},
            {3 * K4, DATA, 5 * K4}, {5 * K4, HOLE, 6 * K4}, {6 * K4, DATA, 10 * K4}, {10 * K4, HOLE, 11 * K4},
            {11 * K4, DATA, -ENXIO}, {11 * K4, HOLE, 11 * K4}, {16 * K4, DATA, -ENXIO}, {16 * K4, HOLE, -ENXIO},
        };
        const row ind_rows[] = {
            {0, HOLE, K4}, {K4, DATA, 2 * K4}, {2 * K4, HOLE, 3 * K4}, {3 * K4, DATA, -ENXIO},
        };
        const row* rows = extents ? ext_rows : ind_rows;
        size_t n = extents ? sizeof(ext_rows) / sizeof(ext_rows[0]) : sizeof(ind_rows) / sizeof(ind_rows[0]);
        for (size_t k = 0; k < n; k++) {
            long got = sys_lseek(u, rows[k].from, static_cast<unsigned>(rows[k].whence));
            if (!KT_EXPECT_EQ(t, got, rows[k].want))
                printk("  %s: from %ld whence %d\n", name, rows[k].from, rows[k].whence);
        }
        ignore_result(sys_close(u));
        m.umount();
    }
}

namespace {

// A step on a file, checked against a model of its bytes.
struct zr_step {
    // 'w' writes byte over [off, off + len), 'z' zeroes the range, 'k' zeroes
    // it keeping the size, 's' syncs the file, 'c' commits the journal.
    char op;
    u32 off, len;
    u8 byte;
};

struct zr_case {
    const char* name;
    zr_step steps[6];
};

constexpr u32 ZR_MAX = 32768;

bool zr_matches(long fd, const u8* model, u32 size) {
    static u8 got[ZR_MAX];
    if (fd_stat(fd).st_size != size) return false;
    if (sys_pread64(static_cast<unsigned>(fd), reinterpret_cast<char*>(got), size, 0, 0, 0) != static_cast<long>(size))
        return false;
    return !memcmp(got, model, size);
}

void zr_on(ktest* t, const char* image, const char* opts) {
    static const zr_case cases[] = {
        {"unsynced write, whole blocks zeroed", {{'w', 0, 16384, 'a'}, {'z', 4096, 8192, 0}}},
        {"unsynced write, edges zeroed", {{'w', 0, 16384, 'a'}, {'z', 1000, 9000, 0}}},
        {"zeroed then written", {{'w', 0, 16384, 'a'}, {'s'}, {'z', 2048, 8192, 0}, {'w', 3000, 5000, 'b'}}},
        {"zeroed, written, zeroed",
         {{'w', 0, 16384, 'a'}, {'z', 0, 16384, 0}, {'w', 5000, 100, 'b'}, {'z', 5050, 10, 0}}},
        {"zeroed past the end", {{'w', 0, 10000, 'a'}, {'z', 9000, 7000, 0}, {'w', 15000, 2000, 'c'}}},
        {"zeroed past the end, size kept", {{'w', 0, 10000, 'a'}, {'k', 6000, 20000, 0}, {'w', 9500, 1000, 'd'}}},
        {"commit between",
         {{'w', 0, 20000, 'a'}, {'c'}, {'w', 4096, 4096, 'e'}, {'z', 100, 12000, 0}, {'w', 0, 200, 'f'}}},
    };
    kernel_ds_scope ds;
    static u8 model[ZR_MAX];
    for (const zr_case& c : cases) {
        unsigned before = t->failures;
        ext4_image_fixture m(image, "zr", false);
        KT_ASSERT(t, m.mount(0, opts) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/f", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        u32 size = 0;
        memset(model, 0, sizeof(model));
        for (const zr_step& s : c.steps) {
            if (!s.op) break;
            if (s.op == 'w') {
                KT_EXPECT(t, ext4_pwrite_fill(fd, s.off, s.len, s.byte));
                memset(model + s.off, s.byte, s.len);
                if (s.off + s.len > size) size = s.off + s.len;
            } else if (s.op == 'z' || s.op == 'k') {
                int mode = FALLOC_FL_ZERO_RANGE | (s.op == 'k' ? FALLOC_FL_KEEP_SIZE : 0);
                KT_EXPECT_EQ(t, ext4_falloc(fd, mode, s.off, s.len), 0L);
                u32 end = s.off + s.len;
                u32 zend = s.op == 'k' && end > size ? size : end;
                if (zend > s.off) memset(model + s.off, 0, zend - s.off);
                if (s.op == 'z' && end > size) size = end;
            } else if (s.op == 's') {
                KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
            } else {
                file* f = fget(static_cast<unsigned>(fd));
                KT_ASSERT(t, f);
                KT_EXPECT_EQ(t, ext4_force_commit(file_inode(f)->i_sb), 0);
                fput(f);
            }
        }
        KT_EXPECT(t, zr_matches(fd, model, size));
        // Synced, then a crash: the replay gives the same bytes.
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.cut_power();
        m.umount();
        KT_ASSERT(t, m.replug());
        KT_ASSERT(t, m.mount(0, opts) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, zr_matches(fd, model, size));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, zr_matches(fd, model, size));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  case: %s\n", c.name);
    }
}

}  // namespace

// Zeroed ranges of a file whose data passes the journal (and one whose
// data does not), with writes before and after, unsynced or committed: the
// bytes as the model says, then after a sync and a crash, then after an
// unmount.
KTEST_SUITE(zero_range_journalled) {
    static constexpr ext4_test_volume volumes[] = {
        {"journal_1k", "data=journal"}, {"ext4_journal", "data=journal"}, {"ext4_journal", nullptr}};
    ext4_on_volumes(t, volumes, zr_on);
}

// Blocks kept past the end (fallocate keeping the size) carry the
// end-of-file-blocks mark until writes reach the end of the last run:
// a write short of it keeps the mark, the one that gets there clears it.
KTEST_SUITE(eofblocks_cleared_by_writing_to_the_end) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "eofb", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    char p[64];
    long fd = sys_openat(AT_FDCWD, m.at("/e", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const u32 bs = fd_stat(fd).st_blksize;
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 0, 16 * bs), 0L);
    KT_EXPECT(t, file_flags(fd) & FL_EOFBLOCKS);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 8 * bs, 'a'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, file_flags(fd) & FL_EOFBLOCKS);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 8 * bs, 8 * bs, 'b'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, !(file_flags(fd) & FL_EOFBLOCKS));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}
