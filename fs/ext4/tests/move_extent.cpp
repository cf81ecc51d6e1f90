// Online defragmentation: a fragmented file's data moves onto a donor's
// preallocated run and reads back the same, the donor keeps the old blocks
// as unwritten ranges, both unwritten ranges trade places without a copy,
// hostile requests are refused, and a writer on the other CPU loses
// nothing while its file moves.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <uapi/ulvek/fiemap.h>

#include "ext4_fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr unsigned MOVE_EXT = 0xC028660F, FLAGS_GET = 0x40046601, FLAGS_SET = 0x80046602;
constexpr u32 FL_IMMUTABLE = 0x10, FL_APPEND = 0x20;

struct move_req {
    u32 reserved;
    u32 donor_fd;
    u64 orig_start, donor_start, len, moved_len;
};

long move(long fd, long donor, u64 o, u64 d, u64 len, u64* moved = nullptr) {
    move_req r = {0, static_cast<u32>(donor), o, d, len, 0xDEAD};
    long ret = sys_ioctl(static_cast<unsigned>(fd), MOVE_EXT, reinterpret_cast<unsigned long>(&r));
    if (moved) *moved = r.moved_len;
    return ret;
}

long open_at(const char* root, const char* rel, int flags) {
    char p[96];
    snprintf(p, sizeof(p), "%s%s", root, rel);
    return sys_openat(AT_FDCWD, p, flags, 0644);
}
long open_at(ext4_image_fixture& m, const char* rel, int flags) { return open_at(m.dir(), rel, flags); }

void close_fd(long fd) { ignore_result(sys_close(static_cast<unsigned>(fd))); }

u64 free_blocks(const char* dir) {
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

long falloc(long fd, u64 len) { return sys_fallocate(static_cast<int>(fd), 0, 0, 0, static_cast<u32>(len), 0); }

// The byte a file of this suite holds at an offset: misplaced blocks show.
u8 pattern(u64 off, u8 seed) { return static_cast<u8>((off >> 9) * 31 + off * 7 + seed); }

bool write_pattern(long fd, u64 off, u32 n, u8 seed) {
    static char buf[1024];
    while (n) {
        u32 k = n < sizeof(buf) ? n : sizeof(buf);
        for (u32 j = 0; j < k; j++) buf[j] = static_cast<char>(pattern(off + j, seed));
        if (sys_pwrite64(static_cast<unsigned>(fd), buf, k, 0, static_cast<u32>(off), 0) != static_cast<long>(k))
            return false;
        off += k;
        n -= k;
    }
    return true;
}

// Bytes [off, off + n) hold the pattern (or zeroes when zero is set);
// `fill` gives a byte that replaces the pattern in [fill_at, fill_end).
bool reads_pattern(long fd, u64 off, u32 n, u8 seed, bool zero = false, u64 fill_at = 0, u64 fill_end = 0,
                   u8 fill = 0) {
    static char buf[1024];
    while (n) {
        u32 k = n < sizeof(buf) ? n : sizeof(buf);
        if (sys_pread64(static_cast<unsigned>(fd), buf, k, 0, static_cast<u32>(off), 0) != static_cast<long>(k))
            return false;
        for (u32 j = 0; j < k; j++) {
            u64 at = off + j;
            u8 want = zero ? 0 : at >= fill_at && at < fill_end ? fill : pattern(at, seed);
            if (static_cast<u8>(buf[j]) != want) return false;
        }
        off += k;
        n -= k;
    }
    return true;
}

// The file's runs as FIEMAP reports them: their count, the first one's
// device byte offset and whether it is unwritten.
struct runs {
    u32 count;
    u64 first_physical;
    bool first_unwritten;
};
runs file_runs(long fd) {
    alignas(8) static u8 buf[sizeof(fiemap) + 32 * sizeof(fiemap_extent)];
    memset(buf, 0, sizeof(buf));
    auto* req = reinterpret_cast<fiemap*>(buf);
    req->fm_length = ~0ULL;
    req->fm_flags = FIEMAP_FLAG_SYNC;
    req->fm_extent_count = 32;
    if (sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(buf)) != 0)
        return {~0u, 0, false};
    return {req->fm_mapped_extents, req->fm_extents[0].fe_physical, (req->fm_extents[0].fe_flags & 0x800) != 0};
}

// A file of `blocks` blocks plus 100 bytes written one block at a time in
// turn with a spacer file, so that its blocks lie apart (each written back
// before the next, or delayed allocation would lay both out in one run).
long fragmented(const char* root, const char* rel, u32 blocks, u32 bs, u8 seed) {
    long fd = open_at(root, rel, O_RDWR | O_CREAT | O_TRUNC);
    long sp = open_at(root, "/spacer", O_RDWR | O_CREAT | O_TRUNC);
    for (u32 b = 0; b < blocks; b++) {
        if (!write_pattern(fd, static_cast<u64>(b) * bs, bs, seed) || sys_fsync(static_cast<unsigned>(fd))) return -EIO;
        if (!write_pattern(sp, static_cast<u64>(b) * bs, bs, 0) || sys_fsync(static_cast<unsigned>(sp))) return -EIO;
    }
    if (!write_pattern(fd, static_cast<u64>(blocks) * bs, 100, seed)) return -EIO;
    close_fd(sp);
    return fd;
}

// The whole file onto a fresh donor: same bytes, one run where the donor's
// was, the donor's range unwritten; again after a remount; every block
// back once both files go.
void move_whole_file(ktest* t, const char* image) {
    ext4_image_fixture m(image, "mx", false);
    KT_ASSERT(t, m.mount(0) == 0);
    u64 free0 = free_blocks(m.dir());
    long probe = open_at(m, "/probe", O_RDWR | O_CREAT);
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(probe), &st));
    close_fd(probe);
    u32 bs = st.st_blksize;
    const u32 blocks = 24;
    u64 size = static_cast<u64>(blocks) * bs + 100;
    long fd = fragmented(m.dir(), "/src", blocks, bs, 5);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, file_runs(fd).count > 4);
    long dn = open_at(m, "/donor", O_RDWR | O_CREAT | O_TRUNC);
    KT_ASSERT(t, dn >= 0);
    KT_EXPECT_EQ(t, falloc(dn, size), 0L);
    runs donor = file_runs(dn);
    KT_EXPECT(t, donor.first_unwritten);
    // Asked past the end: cut to the file's last block.
    u64 moved = 0;
    KT_EXPECT_EQ(t, move(fd, dn, 0, 0, blocks + 50, &moved), 0L);
    KT_EXPECT_EQ(t, moved, static_cast<u64>(blocks + 1));
    KT_EXPECT(t, reads_pattern(fd, 0, static_cast<u32>(size), 5));
    runs after = file_runs(fd);
    KT_EXPECT_EQ(t, after.count, 1u);
    KT_EXPECT_EQ(t, after.first_physical, donor.first_physical);
    KT_EXPECT(t, !after.first_unwritten);
    KT_EXPECT(t, reads_pattern(dn, 0, static_cast<u32>(size), 0, true));
    KT_EXPECT(t, file_runs(dn).first_unwritten);
    close_fd(fd);
    close_fd(dn);
    m.umount();
    KT_ASSERT(t, m.mount(0) == 0);
    fd = open_at(m, "/src", O_RDONLY);
    KT_EXPECT(t, reads_pattern(fd, 0, static_cast<u32>(size), 5));
    KT_EXPECT_EQ(t, file_runs(fd).count, 1u);
    close_fd(fd);
    char p[80];
    static const char* const made[] = {"/src", "/donor", "/spacer", "/probe"};
    for (const char* rel : made) KT_EXPECT_EQ(t, sys_unlink(m.at(rel, p, sizeof(p))), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    m.umount();
}

}  // namespace

KTEST_SUITE(move_extents_data) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("ext4", "journal_1k")) {
        unsigned before = t->failures;
        move_whole_file(t, image);
        if (t->failures != before) printk("  image %s\n", image);
    }
}

// The request's rules on 1 KiB blocks (four to a page), the hole cases,
// the exchange of two unwritten ranges, and what a caller may not ask.
KTEST_SUITE(move_extents_rules) {
    kernel_ds_scope ds;
    ext4_image_fixture m("journal_1k", "mr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    long fd = fragmented(m.dir(), "/s", 16, 1024, 9);
    long dn = open_at(m, "/d", O_RDWR | O_CREAT | O_TRUNC);
    KT_ASSERT(t, fd >= 0 && dn >= 0);
    KT_EXPECT_EQ(t, falloc(dn, 32 * 1024), 0L);
    u64 moved = 0;
    // Start blocks at the same offset of their pages, and not.
    KT_EXPECT_EQ(t, move(fd, dn, 3, 6, 4, &moved), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, moved, 0ull);
    KT_EXPECT_EQ(t, move(fd, dn, 3, 7, 4, &moved), 0L);
    KT_EXPECT_EQ(t, moved, 4ull);
    KT_EXPECT(t, reads_pattern(fd, 0, 16 * 1024 + 100, 9));
    struct bad {
        u64 o, d, len;
        long err;
    };
    static const bad bads[] = {
        {0xFFFFFFFFull, 0, 1, -EINVAL},        // start at the no-block mark
        {0, 0xFFFFFFFFull, 1, -EINVAL},
        {0, 0, 0x100000000ull, -EINVAL},       // longer than any file
        {4, 4, 0xFFFFFFFCull, -EINVAL},        // start + length at the mark
        {1ull << 40, 1ull << 40, 4, -EINVAL},  // far past the 32-bit blocks
        {20, 20, 4, -EINVAL},                  // past the source's end: nothing left
        {0, 0, 0, -EINVAL},
    };
    for (const bad& b : bads) {
        KT_EXPECT_EQ(t, move(fd, dn, b.o, b.d, b.len, &moved), b.err);
        KT_EXPECT_EQ(t, moved, 0ull);
    }
    // The file with itself, bad descriptors and open modes.
    KT_EXPECT_EQ(t, move(fd, fd, 0, 8, 4), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, move(fd, 999, 0, 0, 4), static_cast<long>(-EBADF));
    long ro = open_at(m, "/d", O_RDONLY);
    KT_EXPECT_EQ(t, move(fd, ro, 0, 0, 4), static_cast<long>(-EBADF));
    long sro = open_at(m, "/s", O_RDONLY);
    KT_EXPECT_EQ(t, move(sro, dn, 0, 0, 4), static_cast<long>(-EBADF));
    long swo = open_at(m, "/s", O_WRONLY);
    KT_EXPECT_EQ(t, move(swo, dn, 0, 0, 4), static_cast<long>(-EBADF));
    close_fd(swo);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), MOVE_EXT, 0x10), static_cast<long>(-EFAULT));
    // A donor that is append-only, immutable or set-group-id; an empty one.
    static const u32 guards[] = {FL_APPEND, FL_IMMUTABLE};
    for (u32 flag : guards) {
        u32 fl = 0;
        ignore_result(sys_ioctl(static_cast<unsigned>(dn), FLAGS_GET, reinterpret_cast<unsigned long>(&fl)));
        fl |= flag;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dn), FLAGS_SET, reinterpret_cast<unsigned long>(&fl)), 0L);
        KT_EXPECT_EQ(t, move(fd, dn, 8, 8, 4), static_cast<long>(-EPERM));
        fl &= ~flag;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dn), FLAGS_SET, reinterpret_cast<unsigned long>(&fl)), 0L);
    }
    KT_EXPECT_EQ(t, sys_fchmod(static_cast<unsigned>(dn), 02644), 0L);
    KT_EXPECT_EQ(t, move(fd, dn, 8, 8, 4), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sys_fchmod(static_cast<unsigned>(dn), 0644), 0L);
    long empty = open_at(m, "/e", O_RDWR | O_CREAT | O_TRUNC);
    KT_EXPECT_EQ(t, move(fd, empty, 0, 0, 4), static_cast<long>(-EINVAL));
    // A donor on another volume.
    {
        ext4_image_fixture other("ext4", "mo", false, 201);
        KT_ASSERT(t, other.mount(0) == 0);
        long far = open_at(other, "/far", O_RDWR | O_CREAT);
        KT_EXPECT_EQ(t, falloc(far, 16 * 1024), 0L);
        KT_EXPECT_EQ(t, move(fd, far, 0, 0, 4), static_cast<long>(-EINVAL));
        close_fd(far);
        other.umount();
    }
    KT_EXPECT(t, reads_pattern(fd, 0, 16 * 1024 + 100, 9));
    // Holes: a range in a hole with a run after it moves nothing and
    // succeeds; one in the final hole has no data.
    long h = open_at(m, "/h", O_RDWR | O_CREAT | O_TRUNC);
    KT_EXPECT(t, write_pattern(h, 8 * 1024, 1024, 3));
    KT_EXPECT(t, write_pattern(h, 23 * 1024, 1024, 3));
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(h), 0, 40 * 1024, 0), 0L);
    KT_EXPECT_EQ(t, move(h, dn, 0, 0, 4, &moved), 0L);
    KT_EXPECT_EQ(t, moved, 0ull);
    KT_EXPECT_EQ(t, move(h, dn, 28, 28, 4, &moved), static_cast<long>(-ENODATA));
    // A range over a hole and a run: the run moves, the hole stays.
    KT_EXPECT_EQ(t, move(h, dn, 4, 4, 8, &moved), 0L);
    KT_EXPECT_EQ(t, moved, 8ull);
    KT_EXPECT(t, reads_pattern(h, 0, 8 * 1024, 0, true));
    KT_EXPECT(t, reads_pattern(h, 8 * 1024, 1024, 3));
    close_fd(h);
    // Both ranges unwritten: the runs change owners, nothing is read.
    long u = open_at(m, "/u", O_RDWR | O_CREAT | O_TRUNC);
    long v = open_at(m, "/v", O_RDWR | O_CREAT | O_TRUNC);
    KT_EXPECT_EQ(t, falloc(u, 8 * 1024), 0L);
    KT_EXPECT_EQ(t, falloc(v, 8 * 1024), 0L);
    runs vr = file_runs(v);
    KT_EXPECT_EQ(t, move(u, v, 0, 0, 8, &moved), 0L);
    KT_EXPECT_EQ(t, moved, 8ull);
    runs ur = file_runs(u);
    KT_EXPECT_EQ(t, ur.first_physical, vr.first_physical);
    KT_EXPECT(t, ur.first_unwritten);
    KT_EXPECT(t, reads_pattern(u, 0, 8 * 1024, 0, true));
    close_fd(u);
    close_fd(v);
    // An ordinary user: its own file against root's donor, which it cannot
    // open for writing; a read-only descriptor of it is refused.
    KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
    {
        as_user user;
        long own = open_at(m, "/own", O_RDWR | O_CREAT);
        KT_EXPECT(t, write_pattern(own, 0, 8 * 1024, 1));
        KT_EXPECT_EQ(t, open_at(m, "/d", O_RDWR), static_cast<long>(-EACCES));
        long rd = open_at(m, "/d", O_RDONLY);
        KT_EXPECT_EQ(t, move(own, rd, 0, 0, 8), static_cast<long>(-EBADF));
        close_fd(rd);
        close_fd(own);
    }
    KT_EXPECT(t, reads_pattern(sro, 0, 16 * 1024 + 100, 9));
    const long open_fds[] = {fd, dn, ro, sro, empty};
    for (long x : open_fds) close_fd(x);
    m.umount();
    // A block-mapped file has no runs to exchange.
    ext4_image_fixture e("ext2", "me", false, 201);
    KT_ASSERT(t, e.mount(0) == 0);
    long a = open_at(e, "/a", O_RDWR | O_CREAT), b = open_at(e, "/b", O_RDWR | O_CREAT);
    KT_EXPECT(t, write_pattern(a, 0, 8192, 1) && write_pattern(b, 0, 8192, 2));
    KT_EXPECT_EQ(t, move(a, b, 0, 0, 2), static_cast<long>(-EOPNOTSUPP));
    close_fd(a);
    close_fd(b);
    e.umount();
}

namespace {

// The writer on the other CPU: rewrites blocks 8-11 of the moving file
// with one byte, over and over, until told to stop.
struct rewriter {
    const char* path;
    bool stop, done;
    int errors;
    char buf[4096];
};

int rewrite_thread(void* arg) {
    auto* r = static_cast<rewriter*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, r->path, O_RDWR, 0);
    memset(r->buf, 'w', sizeof(r->buf));
    if (fd < 0) r->errors++;
    // A pause after each write lets the mover, woken as the write drops the
    // inode's lock, take it: retaken at once, the lock could keep the mover
    // waiting for many thousands of writes.
    while (fd >= 0 && !read_once(r->stop)) {
        r->errors += sys_pwrite64(static_cast<unsigned>(fd), r->buf, 4096, 0, 8 * 1024, 0) != 4096;
        udelay(20);
    }
    if (fd >= 0) close_fd(fd);
    write_once(r->done, true);
    return 0;
}

}  // namespace

// One CPU moves a file to fresh donors again and again while the other
// rewrites part of it: every byte is the writer's or the original's, in
// place, before and after a remount, and no block is lost or shared.
KTEST_SUITE(move_extents_two_cpus) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "mc", false);
    KT_ASSERT(t, m.mount(0) == 0);
    u64 free0 = free_blocks(m.dir());
    char p[80];
    m.at("/race", p, sizeof(p));
    long fd = fragmented(m.dir(), "/race", 32, 1024, 4);
    KT_ASSERT(t, fd >= 0);
    const u64 size = 32 * 1024 + 100;
    static rewriter w;
    w = {p, false, false, 0, {}};
    cpumask saved = current->cpus_allowed, cpu0;
    cpumask_clear(&cpu0);
    cpumask_set_cpu(0, &cpu0);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &cpu0) == 0);
    task_struct* k = kthread_create(rewrite_thread, &w, "move-race");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    int failed = 0;
    u64 total = 0;
    for (int round = 0; round < 6; round++) {
        long dn = open_at(m, "/rd", O_RDWR | O_CREAT | O_TRUNC);
        failed += falloc(dn, size) != 0;
        u64 moved = 0;
        failed += move(fd, dn, 0, 0, 33, &moved) != 0;
        total += moved;
        close_fd(dn);
        char q[80];
        failed += sys_unlink(m.at("/rd", q, sizeof(q))) != 0;
    }
    write_once(w.stop, true);
    while (!read_once(w.done)) schedule();
    WARN_ON(set_cpus_allowed_ptr(current, &saved));
    KT_EXPECT_EQ(t, failed, 0);
    KT_EXPECT_EQ(t, total, 6ull * 33);
    KT_EXPECT_EQ(t, w.errors, 0);
    for (int pass = 0; pass < 2; pass++) {
        KT_EXPECT(t, reads_pattern(fd, 0, static_cast<u32>(size), 4, false, 8 * 1024, 12 * 1024, 'w'));
        close_fd(fd);
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
        fd = open_at(m, "/race", O_RDONLY);
    }
    close_fd(fd);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/race", p, sizeof(p))), 0L);
    KT_EXPECT_EQ(t, sys_unlink(m.at("/spacer", p, sizeof(p))), 0L);
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    m.umount();
}

// A moved file on the volume the host checks afterwards (see
// e2fsck-after-write.sh): /moved, written in turn with a spacer, now in
// the run /moved_donor had, which keeps /moved's old blocks unwritten. A
// block-mapped volume refuses and keeps the file as written.
void ext4_moved_host_volume(ktest* t, const char* root) {
    long probe = open_at(root, "/spacer", O_RDWR | O_CREAT);
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(probe), &st));
    close_fd(probe);
    u32 bs = st.st_blksize;
    long fd = fragmented(root, "/moved", 12, bs, 6);
    long dn = open_at(root, "/moved_donor", O_RDWR | O_CREAT | O_TRUNC);
    KT_ASSERT(t, fd >= 0 && dn >= 0);
    u64 size = 12ull * bs + 100;
    bool extents = falloc(dn, size) == 0;
    if (!extents) KT_EXPECT(t, write_pattern(dn, 0, static_cast<u32>(size), 0));
    // A volume mounted with file data through the journal refuses to move.
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    bool journalled = ext4_should_journal_data(file_inode(f));
    // Nor does a volume with clusters of several blocks.
    bool clusters = EXT4_SB(file_inode(f)->i_sb)->s_cluster_ratio > 1;
    fput(f);
    KT_EXPECT_EQ(t, move(fd, dn, 0, 0, 13),
                 !extents || clusters ? static_cast<long>(-EOPNOTSUPP) : journalled ? static_cast<long>(-EINVAL) : 0L);
    KT_EXPECT(t, reads_pattern(fd, 0, static_cast<u32>(size), 6));
    if (extents && !journalled && !clusters) KT_EXPECT_EQ(t, file_runs(fd).count, 1u);
    close_fd(fd);
    close_fd(dn);
}
