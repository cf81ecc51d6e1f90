// ext4 page I/O and its completion: unwritten runs converted to written
// only after their data reached the disk, a failed data write leaving the
// run unwritten (reading as zeroes, never the blocks' old bytes), pages of
// a converted run ended only after the conversion, and the bio builder's
// edges (holes inside a page, the tail past the end of the file).
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/pagemap.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>

#include "../../../mm/tests/vm_fixture.h"
#include "ext4_fixture.h"
#include <ulvek/ram_disk.h>

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_fsync(unsigned int fd);

namespace {

enum class blk_state { hole, unwritten, written, error };

blk_state state_at(long fd, u64 off) {
    fiemap_extent e;
    int found = ext4_extent_at(fd, off, &e);
    if (found <= 0) return found ? blk_state::error : blk_state::hole;
    return e.fe_flags & FIEMAP_EXTENT_UNWRITTEN ? blk_state::unwritten : blk_state::written;
}

// The states of blocks 0 .. n - 1 as letters: '.' hole, 'u' unwritten,
// 'w' written, '?' error.
const char* states(long fd, unsigned bs, unsigned n) {
    static char out[65];
    for (unsigned k = 0; k < n && k < 64; k++) {
        blk_state s = state_at(fd, static_cast<u64>(k) * bs);
        out[k] = s == blk_state::hole ? '.' : s == blk_state::unwritten ? 'u' : s == blk_state::written ? 'w' : '?';
        out[k + 1] = 0;
    }
    return out;
}

unsigned block_size(long fd) {
    user_stat64 st = {};
    ignore_result(sys_fstat64(static_cast<unsigned long>(fd), &st));
    return static_cast<unsigned>(st.st_blksize);
}

// Converts bytes [off, off + len) of the open file with handles of the
// conversion's own.
int convert(long fd, loff_t off, ssize_t len) {
    file* f = fget(static_cast<unsigned>(fd));
    if (!f) return -EBADF;
    int err = ext4_convert_unwritten_extents(nullptr, f->f_mapping->host, off, len);
    fput(f);
    return err;
}

// A byte range converted on its own: only the blocks it touches become
// written (the run split around them), a hole punched inside it stays a
// hole (nothing is allocated), and the result survives a remount.
void convert_range_on(ktest* t, const char* image) {
    ext4_image_fixture m(image, "cv", false);
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    // The cut itself: no small piece is zeroed and converted with it.
    m.info()->s_extent_max_zeroout_kb = 0;
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/cv", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const unsigned bs = block_size(fd);
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, 16 * bs) == 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uuuuuuuuuuuuuuuu"), 0);
    // From inside block 1 to inside block 3.
    KT_EXPECT_EQ(t, convert(fd, bs + 100, 2 * bs + 50), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwuuuuuuuuuuuu"), 0);
    // Over a punched hole and into the written run: the hole stays.
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 8 * bs, 2 * bs) == 0);
    KT_EXPECT_EQ(t, convert(fd, 2 * bs, 9 * bs), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuu"), 0);
    // Nothing to do for an empty range; the last block alone.
    KT_EXPECT_EQ(t, convert(fd, 5 * bs, 0), 0);
    KT_EXPECT_EQ(t, convert(fd, 16 * bs - 1, 1), 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuw"), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, strcmp(states(fd, bs, 16), "uwwwwwww..wuuuuw"), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

struct test_volume {
    const char* image;
    const char* opts;
};

// Gives the file's bytes [off, off + len), which must lie in one run on
// the disk, another file's old bytes ('S') and makes the disk fail every
// write to them.
bool fail_writes_under(ext4_image_fixture& m, long fd, u64 off, u32 len) {
    u64 at = ext4_disk_byte_of(fd, off);
    if (!at || ext4_disk_byte_of(fd, off + len - 1) != at + len - 1) return false;
    memset(m.disk() + at, 'S', len);
    ram_disk_fail(m.ram(), OP_WRITE, at >> 9, len >> 9, 1000);
    return true;
}

// A write into preallocated space whose data partly never reaches the
// disk: the blocks hold another file's old bytes ('S') and the disk fails
// every write to the last 16 KiB of a 1.5 MiB run (which goes out as more
// than one bio). What failed stays unwritten and reads as zeroes after a
// remount, what the other bios wrote reads back; fsync reports the
// failure.
void failed_write_on(ktest* t, const test_volume& v) {
    ext4_image_fixture m(v.image, "fw", false);
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/fw", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const unsigned bs = block_size(fd);
    const u32 run = 1536 * 1024, bad = 16 * 1024;
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, 2 * run) == 0);
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_ASSERT(t, fail_writes_under(m, fd, run - bad, bad));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, run, 'N'));
    // A run of its own in the same pass, written.
    KT_EXPECT(t, ext4_pwrite_fill(fd, run + 2 * 4096, bs, 'K'));
    KT_EXPECT(t, sys_fsync(static_cast<unsigned>(fd)) == -EIO);
    ram_disk_fail(m.ram(), OP_WRITE, 0, 0, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, run - bad, bad, 0));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, run - bad)), static_cast<int>(blk_state::unwritten));
    KT_EXPECT(t, ext4_reads_as(fd, 0, 64 * 1024, 'N'));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, 0)), static_cast<int>(blk_state::written));
    KT_EXPECT(t, ext4_reads_as(fd, run + 2 * 4096, bs, 'K'));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, run + 2 * 4096)), static_cast<int>(blk_state::written));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

// A failed data write into an unwritten run never shows the blocks' old
// contents: without a journal and in each data mode.
KTEST_SUITE(unwritten_failed_write_reads_zeroes) {
    kernel_ds_scope ds;
    static constexpr test_volume volumes[] = {{"ext4", nullptr},
                                              {"ext4", "nodelalloc"},
                                              {"csum_1k", nullptr},
                                              {"ext4_journal", "data=writeback"},
                                              {"ext4_journal", nullptr},
                                              {"ext4_journal", "dioread_nolock"}};
    for (const test_volume& v : volumes) {
        unsigned before = t->failures;
        failed_write_on(t, v);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts ? v.opts : "");
    }
}

namespace {

// A store through a shared mapping into preallocated space, on a volume
// that allocates at the fault: the run stays unwritten until writeback's
// data is on the disk, so a failed write leaves zeroes.
void failed_mapped_store_on(ktest* t, const test_volume& v) {
    ext4_image_fixture m(v.image, "fm", false);
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/fm", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const u32 len = 4 * PAGE_SIZE;
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, len) == 0);
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_ASSERT(t, fail_writes_under(m, fd, 0, len));
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    {
        vm_test::user_space us;
        KT_ASSERT(t, us.mm);
        unsigned long a = vm_mmap(f, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_ASSERT(t, !IS_ERR_VALUE(a));
        KT_EXPECT(t, vm_test::put_u32(a + 8, 0x12345678));
        KT_EXPECT_EQ(t, vm_munmap(a, len), 0);
    }
    fput(f);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), static_cast<long>(-EIO));
    ram_disk_fail(m.ram(), OP_WRITE, 0, 0, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 0, len, 0));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, 0)), static_cast<int>(blk_state::unwritten));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

KTEST_SUITE(unwritten_failed_mapped_store_reads_zeroes) {
    kernel_ds_scope ds;
    static constexpr test_volume volumes[] = {{"ext4", "nodelalloc"}, {"ext4_journal", "data=writeback,nodelalloc"}};
    for (const test_volume& v : volumes) {
        unsigned before = t->failures;
        failed_mapped_store_on(t, v);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts);
    }
}

// Ordered data the commit fails to write: the journal goes on (no
// data_err=abort), and the error stays on the file's mapping after the
// commit's wait for the pages took it, for the file's sync to report.
KTEST_SUITE(ordered_data_error_kept_for_sync) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "oe", false);
    KT_ASSERT(t, m.mount(0, "nodelalloc") == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/oe", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, ext4_pwrite_fill(fd, 0, 4096, 'D'));
    KT_ASSERT(t, fail_writes_under(m, fd, 0, 4096));
    inode* i = ext4_inode_of(p);
    KT_ASSERT(t, i);
    jbd2_journal* j = m.info()->s_journal;
    KT_ASSERT(t, j);
    KT_EXPECT_EQ(t, jbd2_journal_force_commit(j), 0);
    KT_EXPECT(t, !is_journal_aborted(j));
    KT_EXPECT(t, test_bit(MAPPING_EIO, &i->i_mapping->flags));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), static_cast<long>(-EIO));
    ram_disk_fail(m.ram(), OP_WRITE, 0, 0, 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

KTEST_SUITE(convert_unwritten_range) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"ext4", "ext4_journal", "csum_1k"};
    for (const char* image : images) {
        unsigned before = t->failures;
        convert_range_on(t, image);
        if (t->failures != before) printk("  image %s\n", image);
    }
}

namespace {

// Written blocks of a file run: bios held back by the disk for a while
// (their completion comes later from a worker, as an interrupt would):
// while they are out the run is still unwritten, and the first page ends
// its writeback only once the whole run (several bios) is written.
void pages_after_conversion_on(ktest* t, const char* image) {
    ext4_image_fixture m(image, "pc", false);
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/pc", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    const u32 run = 2560 * 1024;
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, run + 512 * 1024) == 0);
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, run, 'A'));
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    address_space* mapping = f->f_mapping;
    ram_disk* rd = m.ram();
    unsigned long writes = rd->writes;
    rd->complete_delay = HZ / 20;
    KT_EXPECT_EQ(t, filemap_fdatawrite(mapping), 0);
    page* first = find_get_page(mapping, 0);
    KT_EXPECT(t, first && PageFlag(first, PG_writeback));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, 0)), static_cast<int>(blk_state::unwritten));
    KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, run - 1)), static_cast<int>(blk_state::unwritten));
    if (first) {
        wait_on_page_writeback(first);
        KT_EXPECT_EQ(t, strcmp(states(fd, run / 8, 10), "wwwwwwwwuu"), 0);
        put_page(first);
    }
    KT_EXPECT_EQ(t, filemap_fdatawait(mapping), 0);
    rd->complete_delay = 0;
    KT_EXPECT(t, rd->writes - writes >= 3);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 0, run, 'A'));
    KT_EXPECT(t, ext4_reads_as(fd, run, 512 * 1024, 0));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// The bios a page makes with 1 KiB blocks: a hole in its middle ends the
// bio before it (blocks 0-1 and 3 go as two bios, not one per buffer),
// and of a page holding the end of the file at byte 100 only the first
// block goes out, with everything past byte 100 zeroed.
void bio_edges(ktest* t) {
    ext4_image_fixture m("csum_1k", "be", false);
    KT_ASSERT(t, m.mount(0, nullptr) == 0);
    ram_disk* rd = m.ram();
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/hole", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 4096, 'a'));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2048, 1024) == 0);
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 2048, 'b'));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 3072, 1024, 'c'));
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    unsigned long writes = rd->writes, sectors = rd->write_sectors;
    KT_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), 0);
    KT_EXPECT_EQ(t, rd->writes - writes, 2UL);
    KT_EXPECT_EQ(t, rd->write_sectors - sectors, 6UL);
    fput(f);
    KT_EXPECT_EQ(t, strcmp(states(fd, 1024, 4), "ww.w"), 0);
    KT_EXPECT(t, memchr_inv(m.disk() + ext4_disk_byte_of(fd, 0), 'b', 2048) == nullptr);
    KT_EXPECT(t, memchr_inv(m.disk() + ext4_disk_byte_of(fd, 3072), 'c', 1024) == nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    fd = sys_openat(AT_FDCWD, m.at("/tail", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 100, 'd'));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 1, 'e'));
    f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f);
    // What a mapping of the page may have written past the end.
    page* pg = find_get_page(f->f_mapping, 0);
    KT_ASSERT(t, pg);
    memset(static_cast<char*>(page_address(pg)) + 100, 'x', 4096 - 100);
    writes = rd->writes;
    sectors = rd->write_sectors;
    KT_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), 0);
    KT_EXPECT_EQ(t, rd->writes - writes, 1UL);
    KT_EXPECT_EQ(t, rd->write_sectors - sectors, 2UL);
    KT_EXPECT(t, memchr_inv(static_cast<char*>(page_address(pg)) + 100, 0, 4096 - 100) == nullptr);
    put_page(pg);
    fput(f);
    const u8* blk = m.disk() + ext4_disk_byte_of(fd, 0);
    KT_EXPECT(t, blk[0] == 'e' && memchr_inv(blk + 1, 'd', 99) == nullptr && memchr_inv(blk + 100, 0, 924) == nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Buffered writes with "dioread_nolock": new blocks are allocated
// unwritten (at write time without delayed allocation) and written after
// their data; fsync and a remount read everything back, holes stay holes.
void dioread_on(ktest* t, const test_volume& v) {
    ext4_image_fixture m(v.image, "dr", false);
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/dr", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_pwrite_fill(fd, 0, 40960, 'd'));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 81920, 8192, 'e'));
    if (strstr(v.opts, "nodelalloc")) KT_EXPECT_EQ(t, static_cast<int>(state_at(fd, 0)), static_cast<int>(blk_state::unwritten));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    KT_EXPECT_EQ(t, strcmp(states(fd, 4096, 24), "wwwwwwwwww..........ww.."), 0);
    // Over written blocks and into the hole.
    KT_EXPECT(t, ext4_pwrite_fill(fd, 36864, 8192, 'f'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, v.opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 0, 36864, 'd'));
    KT_EXPECT(t, ext4_reads_as(fd, 36864, 8192, 'f'));
    KT_EXPECT(t, ext4_reads_as(fd, 45056, 81920 - 45056, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 81920, 8192, 'e'));
    KT_EXPECT_EQ(t, strcmp(states(fd, 4096, 24), "wwwwwwwwwww.........ww.."), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

}  // namespace

KTEST_SUITE(unwritten_pages_end_after_conversion) {
    kernel_ds_scope ds;
    static constexpr const char* images[] = {"ext4", "ext4_journal"};
    for (const char* image : images) {
        unsigned before = t->failures;
        pages_after_conversion_on(t, image);
        if (t->failures != before) printk("  image %s\n", image);
    }
}

KTEST_SUITE(page_io_bio_edges) {
    kernel_ds_scope ds;
    bio_edges(t);
}

KTEST_SUITE(dioread_nolock_writes) {
    kernel_ds_scope ds;
    static constexpr test_volume volumes[] = {{"ext4_journal", "dioread_nolock"},
                                              {"ext4_journal", "dioread_nolock,nodelalloc"},
                                              {"ext4", "dioread_nolock"}};
    for (const test_volume& v : volumes) {
        unsigned before = t->failures;
        dioread_on(t, v);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts);
    }
    // Blocks smaller than a page, and journalled data, refuse the option.
    ext4_image_fixture small("csum_1k", "dr", false);
    KT_EXPECT_EQ(t, small.mount(0, "dioread_nolock"), -EINVAL);
    ext4_image_fixture jd("ext4_journal", "dj", false, 201);
    KT_EXPECT_EQ(t, jd.mount(0, "data=journal,dioread_nolock"), -EINVAL);
    KT_EXPECT_EQ(t, jd.mount(0, "nodioread_nolock"), 0);
}
