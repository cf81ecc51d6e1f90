// ext4 direct I/O: reads and writes past the page cache on extent and
// block-mapped files, holes inside the size filled through unwritten
// blocks, writes that grow the file, the fall-back of journalled data,
// coherence with cached access, hostile callers, and truncation racing
// direct I/O on the other CPU.
#include <asm/mman.h>
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>

#include "../../../fs/tests/aio_records.h"
#include "../../../tests/kernel/cpu-pin.h"
#include "../../../mm/tests/vm_fixture.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

long pread_at(long fd, void* buf, size_t n, loff_t pos) {
    return sys_pread64(static_cast<unsigned>(fd), static_cast<char*>(buf), n, 0, static_cast<u32>(pos),
                       static_cast<u32>(pos >> 32));
}

long pwrite_at(long fd, const void* buf, size_t n, loff_t pos) {
    return sys_pwrite64(static_cast<unsigned>(fd), static_cast<const char*>(buf), n, 0, static_cast<u32>(pos),
                        static_cast<u32>(pos >> 32));
}

s64 file_size(long fd) {
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(fd), &st));
    return st.st_size;
}

// Every byte of [p, p + n) is v.
bool all_bytes(const void* p, size_t n, u8 v) {
    const u8* b = static_cast<const u8*>(p);
    for (size_t k = 0; k < n; k++)
        if (b[k] != v) return false;
    return true;
}

alignas(4096) char wbuf[65536];
alignas(4096) char rbuf[65536];

// The bytes seed writes at file offset off: no two blocks alike.
void fill(char* p, size_t n, u8 seed, loff_t off) {
    for (size_t k = 0; k < n; k++) {
        u64 at = static_cast<u64>(off) + k;
        p[k] = static_cast<char>(seed * 31 + at * 7 + (at >> 9));
    }
}

// The file's n bytes at off are those seed wrote there.
bool cached_reads(long bfd, loff_t off, size_t n, u8 seed) {
    static char want[65536];
    fill(want, n, seed, off);
    return pread_at(bfd, rbuf, n, off) == static_cast<long>(n) && !memcmp(rbuf, want, n);
}

// Leaves the volume's free blocks holding 0xAA bytes: a block a direct
// write takes must never show them.
void dirty_free_space(ktest* t, const char* dir) {
    char p[80];
    snprintf(p, sizeof(p), "%s/junk", dir);
    long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    memset(wbuf, 0xAA, sizeof(wbuf));
    while (sys_write(static_cast<unsigned>(fd), wbuf, sizeof(wbuf)) > 0) {
    }
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    sys_sync();
}

struct dio_volume {
    const char* image;
    const char* opts;
    bool extents;    // new files get extent trees
    bool journalled; // file data goes through the journal
};

// The direct paths on one volume: a write growing a new file, an
// overwrite (nothing allocated), a write into a hole inside the size and
// into a preallocated run (read back, no unwritten run left), pieces of
// 512 bytes inside a new block (the rest of the block reads as zeros),
// misalignment, and cached and direct access mixed on one file; then
// all of it again after a remount.
void paths_on(ktest* t, const dio_volume& v) {
    ext4_image_fixture m(v.image, "dio", false);
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    dirty_free_space(t, m.dir());
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/d", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
    long bfd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0 && bfd >= 0);
    // Grows the file from nothing.
    fill(wbuf, 65536, 1, 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 65536, 0), 65536L);
    KT_EXPECT_EQ(t, file_size(fd), 65536LL);
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, pread_at(fd, rbuf, 65536, 0), 65536L);
    KT_EXPECT(t, !memcmp(rbuf, wbuf, 65536));
    // An overwrite takes no block.
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    u64 free0 = ext4_free_blocks_at(m.dir());
    fill(wbuf, 32768, 2, 16384);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 32768, 16384), 32768L);
    KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free0);
    KT_EXPECT(t, cached_reads(bfd, 16384, 32768, 2));
    // Holes inside a size of 1 MiB: a whole-block write, and 512 bytes
    // in the middle of a block of its own.
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 1 << 20, 0), 0L);
    fill(wbuf, 8192, 3, 262144);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 8192, 262144), 8192L);
    KT_EXPECT(t, cached_reads(bfd, 262144, 8192, 3));
    fill(wbuf, 512, 4, 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 512, 524288 + 1536), 512L);
    KT_EXPECT_EQ(t, pread_at(fd, rbuf, 4096, 524288), 4096L);
    KT_EXPECT(t, all_bytes(rbuf, 1536, 0) && !memcmp(rbuf + 1536, wbuf, 512) && all_bytes(rbuf + 2048, 2048, 0));
    if (v.extents && !v.journalled) {
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 262144), 0u);
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 524288 + 1536), 0u);
        // A preallocated run: 512 bytes in its middle, the rest zeros.
        KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 786432, 65536), 0L);
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 786432), static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN));
        u64 free1 = ext4_free_blocks_at(m.dir());
        fill(wbuf, 4096, 5, 0);
        KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 512, 786432 + 4096 + 512), 512L);
        KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 4096, 786432 + 16384), 4096L);
        // No data block; at most one for the tree the splits grow.
        KT_EXPECT(t, free1 - ext4_free_blocks_at(m.dir()) <= 1);
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 786432 + 4096), 0u);
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 786432 + 16384), 0u);
        KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 786432 + 8192), static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN));
        KT_EXPECT_EQ(t, pread_at(fd, rbuf, 4096, 786432 + 4096), 4096L);
        KT_EXPECT(t, all_bytes(rbuf, 512, 0) && !memcmp(rbuf + 512, wbuf, 512) && all_bytes(rbuf + 1024, 3072, 0));
    }
    // Misaligned offsets, lengths and buffers.
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 512, 100), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 100, 0), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf + 100, 512, 0), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, pread_at(fd, rbuf + 4, 4096, 0), static_cast<long>(-EINVAL));
    // Cached and direct access to one file: a dirty cached page is what a
    // direct read sees; a direct write replaces what the cache holds.
    fill(wbuf, 4096, 6, 4096);
    KT_EXPECT_EQ(t, pwrite_at(bfd, wbuf, 4096, 4096), 4096L);
    KT_EXPECT_EQ(t, pread_at(fd, rbuf, 4096, 4096), 4096L);
    KT_EXPECT(t, !memcmp(rbuf, wbuf, 4096));
    KT_EXPECT(t, cached_reads(bfd, 8192, 4096, 1));  // now cached
    fill(wbuf, 8192, 7, 8192);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 8192, 8192), 8192L);
    KT_EXPECT(t, cached_reads(bfd, 8192, 8192, 7));
    // Reads end at the end of the file.
    KT_EXPECT_EQ(t, pread_at(fd, rbuf, 8192, (1 << 20) - 4096), 4096L);
    KT_EXPECT_EQ(t, pread_at(fd, rbuf, 4096, 1 << 20), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_close(static_cast<unsigned>(bfd)));
    for (int pass = 0; pass < 2; pass++) {
        fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_DIRECT, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, file_size(fd), 1LL << 20);
        KT_EXPECT(t, cached_reads(fd, 0, 4096, 1));
        KT_EXPECT(t, cached_reads(fd, 4096, 4096, 6));
        KT_EXPECT(t, cached_reads(fd, 8192, 8192, 7));
        KT_EXPECT(t, cached_reads(fd, 16384, 32768, 2));
        KT_EXPECT(t, cached_reads(fd, 49152, 16384, 1));
        KT_EXPECT(t, cached_reads(fd, 262144, 8192, 3));
        KT_EXPECT_EQ(t, pread_at(fd, rbuf, 8192, 253952), 8192L);
        KT_EXPECT(t, all_bytes(rbuf, 8192, 0));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0, v.opts) == 0);
    }
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    m.umount();
}

// A file whose data goes through the journal, or stays in the inode,
// takes O_DIRECT opens and moves its data through the cache.
void falls_back_on(ktest* t, const char* image, const char* opts, bool inline_data) {
    ext4_image_fixture m(image, "diofb", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    char p[80];
    size_t n = inline_data ? 100 : 8192;
    fill(wbuf, n, 8, 0);
    long fd = sys_openat(AT_FDCWD, m.at("/j", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    // Content the inode keeps.
    if (inline_data) KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 60, 0), 60L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    fd = sys_openat(AT_FDCWD, p, O_RDWR | O_DIRECT, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, n, 0), static_cast<long>(n));
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    KT_EXPECT(t, f->f_mapping->nrpages > 0);
    if (inline_data) KT_EXPECT(t, ext4_has_inline_data(file_inode(f)));
    fput(f);
    KT_EXPECT(t, cached_reads(fd, 0, n, 8));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY, opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY | O_DIRECT, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, cached_reads(fd, 0, n, 8));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

}  // namespace

KTEST_SUITE(direct_io_paths) {
    kernel_ds_scope ds;
    static constexpr dio_volume volumes[] = {
        {"ext4", nullptr, true, false},
        {"ext4_journal", nullptr, true, false},
        {"csum_1k", nullptr, true, false},
        {"journal_2k", "nodelalloc", true, false},
        {"ext2", nullptr, false, false},
        {"ext2_1k", nullptr, false, false},
    };
    for (const dio_volume& v : volumes) {
        unsigned before = t->failures;
        paths_on(t, v);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts ? v.opts : "");
    }
    falls_back_on(t, "journal_1k", "data=journal", false);
    falls_back_on(t, "inline", nullptr, true);
}

namespace {

bool on_orphan_list(long fd) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return false;
    bool on = !list_empty(&EXT4_I(file_inode(f))->i_orphan);
    fput(f);
    return on;
}

}  // namespace

// A write growing the file whose user buffer ends part-way: it fails, the
// size stays, the blocks it mapped past the size go again and the inode
// leaves the orphan list. Hostile requests of an ordinary user: buffers
// in the kernel or unmapped, reads into read-only memory, negative and
// huge offsets, a block-mapped file at its size limit.
KTEST_SUITE(direct_io_bad_requests) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    for (const char* image : values<const char*>("ext4_journal", "ext2_1k")) {
        unsigned before = t->failures;
        ext4_image_fixture m(image, "diobad", false);
        KT_ASSERT(t, m.mount(0) == 0);
        char p[80];
        KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
        {
            as_user u;
            long fd = sys_openat(AT_FDCWD, m.at("/u", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0600);
            KT_ASSERT(t, fd >= 0);
            char* ub = reinterpret_cast<char*>(vm_test::map_anon(4 * 4096));
            KT_ASSERT(t, !IS_ERR_VALUE(reinterpret_cast<unsigned long>(ub)));
            memset(ub, 'u', 2 * 4096);
            KT_EXPECT_EQ(t, pwrite_at(fd, ub, 8192, 0), 8192L);
            u64 free0 = ext4_free_blocks_at(m.dir());
            KT_ASSERT(t, vm_munmap(reinterpret_cast<unsigned long>(ub) + 2 * 4096, 2 * 4096) == 0);
            KT_EXPECT_EQ(t, pwrite_at(fd, ub, 4 * 4096, 8192), static_cast<long>(-EFAULT));
            KT_EXPECT_EQ(t, file_size(fd), 8192LL);
            KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free0);
            KT_EXPECT(t, !on_orphan_list(fd));
            KT_EXPECT_EQ(t, m.info()->s_es->s_last_orphan, 0u);
            // Reads into the half that is gone, or into read-only memory.
            KT_EXPECT_EQ(t, pread_at(fd, ub, 4 * 4096, 0), static_cast<long>(-EFAULT));
            KT_EXPECT(t, all_bytes(ub, 8192, 'u'));
            KT_EXPECT_EQ(t, pread_at(fd, ub + 2 * 4096, 4096, 0), static_cast<long>(-EFAULT));
            unsigned long ro = vm_test::map_anon(4096, PROT_READ);
            KT_EXPECT_EQ(t, pread_at(fd, reinterpret_cast<char*>(ro), 4096, 0), static_cast<long>(-EFAULT));
            // Kernel memory is not the user's to name.
            mm_segment_t old = get_fs();
            set_fs(USER_DS);
            KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 4096, 0), static_cast<long>(-EFAULT));
            KT_EXPECT_EQ(t, pread_at(fd, rbuf, 4096, 0), static_cast<long>(-EFAULT));
            KT_EXPECT_EQ(t, pread_at(fd, nullptr, 4096, 0), static_cast<long>(-EFAULT));
            set_fs(old);
            KT_EXPECT_EQ(t, pread_at(fd, ub, 4096, -4096), static_cast<long>(-EINVAL));
            KT_EXPECT_EQ(t, pwrite_at(fd, ub, 4096, -4096), static_cast<long>(-EINVAL));
            KT_EXPECT_EQ(t, pread_at(fd, ub, 4096, 1LL << 40), 0L);
            loff_t limit = strcmp(image, "ext2_1k") ? m.info()->s_sb->s_maxbytes : m.info()->s_bitmap_maxbytes;
            KT_EXPECT_EQ(t, pwrite_at(fd, ub, 4096, limit), static_cast<long>(-EFBIG));
            KT_EXPECT_EQ(t, file_size(fd), 8192LL);
            KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free0);
            KT_EXPECT_EQ(t, pread_at(fd, ub, 8192, 0), 8192L);
            KT_EXPECT(t, all_bytes(ub, 8192, 'u'));
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

namespace {

// An asynchronous request and its one event.
long aio_one(unsigned long ctx, u16 opcode, long fd, void* buf, u64 n, s64 off) {
    aio_test::iocb_rec r = aio_test::request(opcode, static_cast<int>(fd), buf, n, off, 9);
    if (aio_test::submit(ctx, &r) != 1) return -1000;
    aio_test::event_rec ev;
    if (sys_io_getevents(ctx, 1, 1, &ev, nullptr) != 1) return -1001;
    return static_cast<long>(ev.res);
}

}  // namespace

// Asynchronous direct requests on an extent file: a write into a hole
// inside the size is complete, converted, when its event arrives; an
// overwrite and a read likewise.
KTEST_SUITE(direct_io_asynchronous) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    ext4_image_fixture m("ext4_journal", "dioaio", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/a", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 1 << 20, 0), 0L);
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    constexpr u16 PREAD = 0, PWRITE = 1;
    fill(wbuf, 65536, 9, 131072);
    KT_EXPECT_EQ(t, aio_one(ctx, PWRITE, fd, wbuf, 65536, 131072), 65536L);
    KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 131072), 0u);
    KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 131072 + 61440), 0u);
    fill(wbuf, 16384, 10, 131072 + 8192);
    KT_EXPECT_EQ(t, aio_one(ctx, PWRITE, fd, wbuf, 16384, 131072 + 8192), 16384L);
    memset(rbuf, 0, sizeof(rbuf));
    KT_EXPECT_EQ(t, aio_one(ctx, PREAD, fd, rbuf, 65536, 131072), 65536L);
    static char want[65536];
    fill(want, 65536, 9, 131072);
    fill(want + 8192, 16384, 10, 131072 + 8192);
    KT_EXPECT(t, !memcmp(rbuf, want, 65536));
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, cached_reads(fd, 131072, 8192, 9));
    KT_EXPECT(t, cached_reads(fd, 131072 + 8192, 16384, 10));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}

namespace {

constexpr u16 AIO_PREAD = 0, AIO_PWRITE = 1;

// No I/O end of the file at path is left, and none waits to convert.
bool ioends_idle(const char* path) {
    inode* i = ext4_inode_of(path);
    return i && atomic_read(&EXT4_I(i)->i_ioend_count) == 0 && atomic_read(&EXT4_I(i)->i_unwritten) == 0;
}

// Waits for n events of ctx, tagged 1..n; their results in res.
bool aio_wait(unsigned long ctx, long n, long* res) {
    aio_test::event_rec ev[4];
    for (long got = 0; got < n;) {
        long k = sys_io_getevents(ctx, 1, n - got, ev, nullptr);
        if (k <= 0) return false;
        for (long e = 0; e < k; e++) {
            if (ev[e].data < 1 || ev[e].data > static_cast<u64>(n)) return false;
            res[ev[e].data - 1] = static_cast<long>(ev[e].res);
        }
        got += k;
    }
    return true;
}

// An open extent file of 1 MiB, all of it a hole, and a context for
// asynchronous requests on it.
struct aio_file {
    long fd = -1;
    unsigned long ctx = 0;
    char path[80];
    aio_file(ext4_image_fixture& m, const char* name, int flags = O_RDWR | O_CREAT | O_DIRECT) {
        fd = sys_openat(AT_FDCWD, m.at(name, path, sizeof(path)), flags, 0600);
        if (fd < 0 || sys_ftruncate64(static_cast<unsigned>(fd), 0, 1 << 20, 0) || sys_io_setup(4, &ctx)) fd = -1;
    }
    ~aio_file() {
        if (ctx) ignore_result(sys_io_destroy(ctx));
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    bool ok() const { return fd >= 0; }
    long submit(aio_test::iocb_rec* r, u16 op, void* buf, u64 n, s64 off, u64 tag) {
        *r = aio_test::request(op, static_cast<int>(fd), buf, n, off, tag);
        return aio_test::submit(ctx, r);
    }
};

}  // namespace

// An asynchronous direct write into a hole inside the size while the
// disk holds its completions back: io_submit returns with the data on its
// way, the blocks stay unwritten and read as zeros meanwhile, and the
// event comes only once they are written (the conversion runs first).
KTEST_SUITE(direct_io_async_conversion) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    for (const char* image : values<const char*>("ext4_journal", "ext4", "csum_1k")) {
        unsigned before = t->failures;
        ext4_image_fixture m(image, "dioaioc", false);
        KT_ASSERT(t, m.mount(0) == 0);
        {
            aio_file f(m, "/a");
            KT_ASSERT(t, f.ok());
            fill(wbuf, 65536, 3, 131072);
            m.ram()->complete_delay = HZ / 20;
            static aio_test::iocb_rec r;
            KT_EXPECT_EQ(t, f.submit(&r, AIO_PWRITE, wbuf, 65536, 131072, 1), 1L);
            aio_test::event_rec ev;
            KT_EXPECT_EQ(t, aio_test::take(f.ctx, &ev, 1), 0L);
            KT_EXPECT(t, ext4_run_flags_at(f.fd, 131072) & FIEMAP_EXTENT_UNWRITTEN);
            memset(rbuf, 0x55, 65536);
            KT_EXPECT_EQ(t, pread_at(f.fd, rbuf, 65536, 131072), 65536L);
            KT_EXPECT(t, all_bytes(rbuf, 65536, 0));
            long res = 0;
            KT_EXPECT(t, aio_wait(f.ctx, 1, &res));
            KT_EXPECT_EQ(t, res, 65536L);
            KT_EXPECT_EQ(t, ext4_run_flags_at(f.fd, 131072), 0u);
            KT_EXPECT_EQ(t, ext4_run_flags_at(f.fd, 131072 + 65535), 0u);
            m.ram()->complete_delay = 0;
            KT_EXPECT(t, ioends_idle(f.path));
            KT_EXPECT_EQ(t, pread_at(f.fd, rbuf, 65536, 131072), 65536L);
            KT_EXPECT(t, !memcmp(rbuf, wbuf, 65536));
        }
        // Opened for synchronous data: the event comes once the conversion
        // is committed too.
        if (jbd2_journal* j = m.info()->s_journal) {
            aio_file f(m, "/dsync", O_RDWR | O_CREAT | O_DIRECT | O_DSYNC);
            KT_ASSERT(t, f.ok());
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(f.fd)), 0L);
            static aio_test::iocb_rec r;
            KT_EXPECT_EQ(t, f.submit(&r, AIO_PWRITE, wbuf, 65536, 131072, 1), 1L);
            long res = 0;
            KT_EXPECT(t, aio_wait(f.ctx, 1, &res));
            KT_EXPECT_EQ(t, res, 65536L);
            KT_EXPECT_EQ(t, ext4_run_flags_at(f.fd, 131072), 0u);
            read_lock(&j->state_rwlock);
            tid_t done = j->done_tid;
            read_unlock(&j->state_rwlock);
            KT_EXPECT(t, static_cast<s32>(done - EXT4_I(ext4_inode_of(f.path))->i_sync_tid) >= 0);
        }
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/a", p, sizeof(p)), O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT(t, cached_reads(fd, 131072, 65536, 3));
        KT_EXPECT(t, ext4_reads_as(fd, 0, 131072, 0));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

// Two direct writes into parts of one new block while the first, an
// asynchronous one, is still on its way: each would zero the rest of the
// block it finds unwritten. The second waits for the first's conversion,
// so the block holds both (second asynchronous, then synchronous).
KTEST_SUITE(direct_io_unaligned_serialised) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    for (bool second_async : values<bool>(true, false)) {
        ext4_image_fixture m("ext4_journal", "dioser", false);
        KT_ASSERT(t, m.mount(0) == 0);
        {
            aio_file f(m, "/s");
            KT_ASSERT(t, f.ok());
            char* a = wbuf;
            char* b = wbuf + 4096;
            memset(a, 'A', 512);
            memset(b, 'B', 512);
            m.ram()->complete_delay = HZ / 20;
            static aio_test::iocb_rec r1, r2;
            KT_EXPECT_EQ(t, f.submit(&r1, AIO_PWRITE, a, 512, 8192, 1), 1L);
            long res[2] = {0, 0};
            if (second_async) {
                KT_EXPECT_EQ(t, f.submit(&r2, AIO_PWRITE, b, 512, 8192 + 2048, 2), 1L);
                KT_EXPECT(t, aio_wait(f.ctx, 2, res));
            } else {
                KT_EXPECT_EQ(t, pwrite_at(f.fd, b, 512, 8192 + 2048), 512L);
                KT_EXPECT(t, aio_wait(f.ctx, 1, res));
                res[1] = 512;
            }
            m.ram()->complete_delay = 0;
            KT_EXPECT(t, res[0] == 512 && res[1] == 512);
            KT_EXPECT(t, ioends_idle(f.path));
            static char want[4096];
            memset(want, 0, sizeof(want));
            memset(want, 'A', 512);
            memset(want + 2048, 'B', 512);
            KT_EXPECT_EQ(t, pread_at(f.fd, rbuf, 4096, 8192), 4096L);
            if (!KT_EXPECT(t, !memcmp(rbuf, want, 4096))) printk("  second %s\n", second_async ? "async" : "sync");
        }
        m.umount();
    }
}

// Truncation and hole punching wait for an asynchronous write in flight,
// its conversion included: afterwards nothing of it is left to convert
// and the blocks it took are gone or the file's.
KTEST_SUITE(direct_io_async_truncate_waits) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    for (bool punch : values<bool>(false, true)) {
        ext4_image_fixture m("ext4_journal", "dioaiot", false);
        KT_ASSERT(t, m.mount(0) == 0);
        {
            aio_file f(m, "/t");
            KT_ASSERT(t, f.ok());
            fill(wbuf, 65536, 4, 131072);
            m.ram()->complete_delay = HZ / 20;
            static aio_test::iocb_rec r;
            KT_EXPECT_EQ(t, f.submit(&r, AIO_PWRITE, wbuf, 65536, 131072, 1), 1L);
            if (punch)
                KT_EXPECT_EQ(t, ext4_falloc(f.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 131072, 65536), 0L);
            else
                KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(f.fd), 0, 131072 + 16384, 0), 0L);
            KT_EXPECT(t, ioends_idle(f.path));
            long res = 0;
            KT_EXPECT(t, aio_wait(f.ctx, 1, &res));
            KT_EXPECT_EQ(t, res, 65536L);
            m.ram()->complete_delay = 0;
            user_stat64 st = {};
            KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(f.fd), &st), 0L);
            if (punch) {
                KT_EXPECT_EQ(t, st.st_blocks, 0LL);
                KT_EXPECT_EQ(t, ext4_run_flags_at(f.fd, 131072), ~0u);
            } else {
                KT_EXPECT_EQ(t, st.st_blocks, 32LL);
                KT_EXPECT_EQ(t, st.st_size, 131072LL + 16384);
                KT_EXPECT_EQ(t, pread_at(f.fd, rbuf, 16384, 131072), 16384L);
                KT_EXPECT(t, !memcmp(rbuf, wbuf, 16384));
            }
        }
        m.umount();
    }
}

namespace {

// One asynchronous request of an ordinary user, its record and events in
// the user's memory at rec: the event's result, or io_submit's error.
long user_aio(unsigned long ctx, char* rec, u16 op, long fd, void* buf, u64 n, s64 off) {
    auto* r = reinterpret_cast<aio_test::iocb_rec*>(rec);
    auto** one = reinterpret_cast<void**>(rec + 64);
    auto* ev = reinterpret_cast<aio_test::event_rec*>(rec + 128);
    *r = aio_test::request(op, static_cast<int>(fd), buf, n, off, 7);
    *one = r;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    long ret = sys_io_submit(ctx, 1, one);
    if (ret == 1) ret = sys_io_getevents(ctx, 1, 1, ev, nullptr) == 1 ? static_cast<long>(ev->res) : -1001;
    set_fs(old);
    return ret;
}

}  // namespace

// Hostile asynchronous direct writes of an ordinary user into holes
// inside the size: buffers unmapped, half unmapped or in the kernel,
// misaligned offsets and lengths. Each fails; the blocks it may have
// taken read as zeros; no I/O end or lock is left behind (a valid
// unaligned write and an aligned one still go through).
KTEST_SUITE(direct_io_async_bad_requests) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    ext4_image_fixture m("ext4_journal", "dioaiob", false);
    KT_ASSERT(t, m.mount(0) == 0);
    KT_EXPECT_EQ(t, sys_chmod(m.dir(), 0777), 0L);
    {
        as_user u;
        aio_file f(m, "/u");
        KT_ASSERT(t, f.ok());
        char* ub = reinterpret_cast<char*>(vm_test::map_anon(5 * 4096));
        KT_ASSERT(t, !IS_ERR_VALUE(reinterpret_cast<unsigned long>(ub)));
        char* rec = ub + 4 * 4096;
        memset(ub, 'u', 2 * 4096);
        KT_ASSERT(t, vm_munmap(reinterpret_cast<unsigned long>(ub) + 2 * 4096, 2 * 4096) == 0);
        struct row {
            const char* what;
            char* buf;
            u64 n;
            s64 off;
            long want;
        };
        for (const row& r : values<row>(row{"half unmapped", ub, 16384, 65536, -EFAULT},
                                        row{"unmapped", ub + 8192, 4096, 131072, -EFAULT},
                                        row{"kernel buffer", wbuf, 4096, 196608, -EFAULT},
                                        row{"misaligned offset", ub, 4096, 262144 + 100, -EINVAL},
                                        row{"misaligned length", ub, 100, 327680, -EINVAL})) {
            unsigned before = t->failures;
            KT_EXPECT_EQ(t, user_aio(f.ctx, rec, AIO_PWRITE, f.fd, r.buf, r.n, r.off), r.want);
            KT_EXPECT(t, ioends_idle(f.path));
            s64 at = r.off & ~4095LL;
            KT_EXPECT_EQ(t, pread_at(f.fd, ub, 8192, at), 8192L);
            KT_EXPECT(t, all_bytes(ub, 8192, 0));
            memset(ub, 'u', 2 * 4096);
            if (t->failures != before) printk("  %s\n", r.what);
        }
        KT_EXPECT_EQ(t, user_aio(f.ctx, rec, AIO_PWRITE, f.fd, ub, 512, 512 * 3), 512L);
        KT_EXPECT_EQ(t, user_aio(f.ctx, rec, AIO_PWRITE, f.fd, ub, 8192, 65536), 8192L);
        KT_EXPECT(t, ioends_idle(f.path));
        KT_EXPECT_EQ(t, pread_at(f.fd, ub + 4096, 4096, 0), 4096L);
        KT_EXPECT(t, all_bytes(ub + 4096, 1536, 0) && all_bytes(ub + 4096 + 1536, 512, 'u') &&
                         all_bytes(ub + 4096 + 2048, 2048, 0));
        memset(ub, 0, 2 * 4096);
        KT_EXPECT_EQ(t, pread_at(f.fd, ub, 8192, 65536), 8192L);
        KT_EXPECT(t, all_bytes(ub, 8192, 'u'));
    }
    m.umount();
}

namespace {

constexpr loff_t RACE_SPAN = 256 * 1024;
constexpr int RACE_ROUNDS = 60;

struct race_job {
    const char* path;
    bool truncator;
    unsigned errors;
    unsigned seed;
    unsigned long ctx;  // the writer's requests go through it when set
    alignas(4096) char buf[16384];
};

// A write of the racing writer, synchronous or not.
long race_write(race_job* j, long fd, loff_t off) {
    if (!j->ctx) return pwrite_at(fd, j->buf, sizeof(j->buf), off);
    static aio_test::iocb_rec r;
    r = aio_test::request(AIO_PWRITE, static_cast<int>(fd), j->buf, sizeof(j->buf), off, 1);
    long res = -1000;
    if (aio_test::submit(j->ctx, &r) != 1 || !aio_wait(j->ctx, 1, &res)) return -1000;
    return res;
}

unsigned next_rand(unsigned* s) {
    *s = *s * 1103515245 + 12345;
    return *s >> 8;
}

// CPU 0 writes and reads 16 KiB pieces directly; CPU 1 cuts the file,
// grows it again, punches holes and preallocates. A write or read may
// fail only with ENOSPC; everything it reads is zeros or what some
// write put at that very offset.
int race_worker(void* arg) {
    auto* j = static_cast<race_job*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, j->path, O_RDWR | O_DIRECT, 0);
    if (fd < 0) {
        j->errors++;
        return 0;
    }
    for (int r = 0; r < RACE_ROUNDS; r++) {
        loff_t off = static_cast<loff_t>(next_rand(&j->seed) % (RACE_SPAN / 16384)) * 16384;
        if (j->truncator) {
            switch (r % 4) {
            case 0: j->errors += sys_ftruncate64(static_cast<unsigned>(fd), 0, static_cast<u32>(off), 0) != 0; break;
            case 1: j->errors += sys_ftruncate64(static_cast<unsigned>(fd), 0, RACE_SPAN, 0) != 0; break;
            case 2: j->errors += ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, 16384) != 0; break;
            case 3: j->errors += ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, off, 32768) != 0; break;
            }
        } else {
            u8 seed = static_cast<u8>(1 + r % 7);
            fill(j->buf, sizeof(j->buf), seed, off);
            long n = race_write(j, fd, off);
            j->errors += n != static_cast<long>(sizeof(j->buf)) && n != -ENOSPC;
            n = pread_at(fd, j->buf, sizeof(j->buf), off);
            j->errors += n < 0;
        }
        schedule();
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

// Whether the block at off (bs bytes) holds zeros or one seed's bytes.
bool block_sane(const char* b, loff_t off, u32 bs) {
    if (all_bytes(b, bs, 0)) return true;
    static char want[4096];
    for (u8 seed = 1; seed <= 7; seed++) {
        fill(want, bs, seed, off);
        if (!memcmp(b, want, bs)) return true;
    }
    return false;
}

}  // namespace

KTEST_SUITE(direct_io_racing_truncate) {
    kernel_ds_scope ds;
    vm_test::user_space us;  // the asynchronous writer's context
    KT_ASSERT(t, us.mm);
    struct row {
        const char* image;
        bool async;
    };
    for (const row& r : values<row>(row{"ext4_journal", false}, row{"csum_1k", false}, row{"ext2", false},
                                    row{"ext4_journal", true}, row{"csum_1k", true})) {
        const char* image = r.image;
        unsigned before = t->failures;
        ext4_image_fixture m(image, "diorace", false);
        KT_ASSERT(t, m.mount(0) == 0);
        char p[80];
        u64 free0 = ext4_free_blocks_at(m.dir());
        long fd = sys_openat(AT_FDCWD, m.at("/r", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, RACE_SPAN, 0), 0L);
        static race_job a, b;
        a.path = b.path = p;
        a.truncator = false;
        b.truncator = true;
        a.errors = b.errors = 0;
        a.seed = 7;
        b.seed = 11;
        a.ctx = b.ctx = 0;
        if (r.async) KT_ASSERT(t, sys_io_setup(4, &a.ctx) == 0);
        bool ext2 = !strcmp(image, "ext2");  // no preallocation on block maps
        if (!KT_EXPECT(t, ext4_on_both_cpus(race_worker, &a, &b))) break;
        if (a.ctx) KT_EXPECT_EQ(t, sys_io_destroy(a.ctx), 0L);
        KT_EXPECT_EQ(t, a.errors, 0u);
        // Block-mapped files refuse preallocation: a quarter of the rounds.
        KT_EXPECT_EQ(t, b.errors, ext2 ? static_cast<unsigned>(RACE_ROUNDS / 4) : 0u);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        u32 bs = static_cast<u32>(m.info()->s_sb->s_blocksize);
        s64 size = file_size(fd);
        KT_EXPECT(t, size <= RACE_SPAN + 16384);
        unsigned bad = 0;
        for (loff_t off = 0; off + bs <= size; off += bs) {
            if (pread_at(fd, rbuf, bs, off) != static_cast<long>(bs) || !block_sane(rbuf, off, bs)) bad++;
        }
        KT_EXPECT_EQ(t, bad, 0u);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free0);
        m.umount();
        if (t->failures != before) printk("  image %s%s\n", image, r.async ? ", asynchronous" : "");
    }
}

void ext4_dio_host_volume(ktest* t, const char* root) {
    kernel_ds_scope ds;
    char p[80];
    snprintf(p, sizeof(p), "%s/dio", root);
    long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0644);
    KT_ASSERT(t, fd >= 0);
    fill(wbuf, 65536, 11, 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 65536, 0), 65536L);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 1 << 20, 0), 0L);
    for (loff_t off = 131072; off < (1 << 20); off += 196608) {
        fill(wbuf, 32768, 12, off);
        KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 32768, off), 32768L);
    }
    // Preallocation is for extent files; elsewhere it is refused and the
    // write goes to a hole.
    long pre = ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 1 << 20, 131072);
    KT_EXPECT(t, pre == 0 || pre == -EOPNOTSUPP);
    fill(wbuf, 8192, 13, (1 << 20) + 16384);
    KT_EXPECT_EQ(t, pwrite_at(fd, wbuf, 8192, (1 << 20) + 16384), 8192L);
    KT_EXPECT_EQ(t, file_size(fd), (1LL << 20) + 24576);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT(t, cached_reads(fd, 0, 65536, 11));
    KT_EXPECT(t, cached_reads(fd, 131072, 32768, 12));
    KT_EXPECT(t, cached_reads(fd, (1 << 20) + 16384, 8192, 13));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Figures per 64 KiB, in simulator instructions: direct writes growing a
// file, overwriting it and filling holes inside its size, direct reads,
// against buffered writes (with their writeback at fsync) and buffered
// reads from the disk and from the cache. Nothing here fails on speed.
KTEST_LONG_SUITE(bench_direct_io) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    cpu_pin pin(0);
    ext4_image_fixture m("bench", "benchdio", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    constexpr unsigned kPieces = 64;  // 4 MiB
    char p[80], q[80];
    fill(wbuf, sizeof(wbuf), 14, 0);
    long d = sys_openat(AT_FDCWD, m.at("/direct", p, sizeof(p)), O_RDWR | O_CREAT | O_DIRECT, 0644);
    long b = sys_openat(AT_FDCWD, m.at("/buffered", q, sizeof(q)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, d >= 0 && b >= 0);
    unsigned long ok = 0;
    auto timed = [&](long fd, bool write, loff_t base) {
        u32 start = static_cast<u32>(get_cycles());
        for (unsigned k = 0; k < kPieces; k++) {
            loff_t off = base + static_cast<loff_t>(k) * sizeof(wbuf);
            ok += (write ? pwrite_at(fd, wbuf, sizeof(wbuf), off) : pread_at(fd, rbuf, sizeof(rbuf), off)) ==
                  static_cast<long>(sizeof(wbuf));
        }
        return static_cast<u32>(get_cycles()) - start;
    };
    u32 d_grow = timed(d, true, 0);
    u32 d_over = timed(d, true, 0);
    KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(d), 0, 12 << 20, 0), 0L);
    u32 d_hole = timed(d, true, 4 << 20);
    // The same asynchronously: each request submitted, then its event taken.
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    u32 d_async = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kPieces; k++) {
        static aio_test::iocb_rec r;
        r = aio_test::request(AIO_PWRITE, static_cast<int>(d), wbuf, sizeof(wbuf),
                              (8 << 20) + static_cast<loff_t>(k) * sizeof(wbuf), 1);
        long res = 0;
        ok += aio_test::submit(ctx, &r) == 1 && aio_wait(ctx, 1, &res) && res == static_cast<long>(sizeof(wbuf));
    }
    d_async = static_cast<u32>(get_cycles()) - d_async;
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0L);
    u32 d_read = timed(d, false, 0);
    u32 b_grow = timed(b, true, 0);
    u32 start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(b)), 0L);
    u32 b_flush = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(static_cast<unsigned>(d)));
    ignore_result(sys_close(static_cast<unsigned>(b)));
    m.umount();
    KT_ASSERT(t, m.mount(0) == 0);
    b = sys_openat(AT_FDCWD, q, O_RDONLY, 0);
    KT_ASSERT(t, b >= 0);
    u32 b_cold = timed(b, false, 0);
    u32 b_cached = timed(b, false, 0);
    ignore_result(sys_close(static_cast<unsigned>(b)));
    KT_EXPECT_EQ(t, ok, 8UL * kPieces);
    bench_report("ext4", "O_DIRECT write growing the file (per 64 KiB)", d_grow, kPieces, "64KiB");
    bench_report("ext4", "O_DIRECT overwrite (per 64 KiB)", d_over, kPieces, "64KiB");
    bench_report("ext4", "O_DIRECT write into a hole (per 64 KiB)", d_hole, kPieces, "64KiB");
    bench_report("ext4", "asynchronous O_DIRECT write into a hole (per 64 KiB)", d_async, kPieces, "64KiB");
    bench_report("ext4", "O_DIRECT read (per 64 KiB)", d_read, kPieces, "64KiB");
    bench_report("ext4", "buffered write (per 64 KiB)", b_grow, kPieces, "64KiB");
    bench_report("ext4", "buffered write's fsync (per 64 KiB)", b_flush, kPieces, "64KiB");
    bench_report("ext4", "buffered read from the disk (per 64 KiB)", b_cold, kPieces, "64KiB");
    bench_report("ext4", "buffered read, cached (per 64 KiB)", b_cached, kPieces, "64KiB");
    m.umount();
}
