// ext4 writes into preallocated space that leave small unwritten pieces:
// the pieces are zeroed on the disk and the run turns written whole (one
// extent instead of up to three) when they lie inside the file, unless
// "extent_max_zeroout_kb" is 0; and a conversion whose cut finds no block
// for the tree on a full volume zeroes the run instead of failing.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>

#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr u32 KiB = 1024;

// One file: preallocated [0, prealloc) (past the size when keep_size),
// 4 KiB of 'D' written at `at` and written back; what the file's runs
// look like afterwards with zeroing on and off, as FIEMAP reports them
// (the cut into three runs or fewer) and whether it stays written.
struct zero_case {
    const char* what;
    u32 prealloc, at;
    bool keep_size;
    u32 extents_zeroing, extents_split;
    // With zeroing: the written bytes [written_from, written_to).
    u32 written_from, written_to;
};

constexpr zero_case zero_cases[] = {
    {"short run, zeroed whole", 24 * KiB, 8 * KiB, false, 1, 3, 0, 24 * KiB},
    {"head short, zeroed", 400 * KiB, 8 * KiB, false, 2, 3, 0, 12 * KiB},
    {"tail short, zeroed", 400 * KiB, 384 * KiB, false, 2, 3, 384 * KiB, 400 * KiB},
    {"both pieces long, cut", 400 * KiB, 200 * KiB, false, 3, 3, 200 * KiB, 204 * KiB},
    {"run past the size, cut", 24 * KiB, 8 * KiB, true, 3, 3, 8 * KiB, 12 * KiB},
};

// Puts another file's old bytes ('S') into the disk blocks under file
// bytes [off, off + len): an unwritten block turned written without being
// zeroed shows them.
bool stain_under(ext4_image_fixture& m, long fd, u32 off, u32 len) {
    for (u32 k = 0; k < len; k += 4 * KiB) {
        for (u32 b = 0; b < 4 * KiB; b += 1024) {
            u64 at = ext4_disk_byte_of(fd, off + k + b);
            if (!at || at + 1024 > m.disk_bytes()) return false;
            memset(m.disk() + at, 'S', 1024);
        }
    }
    return true;
}

// Sets the volume's zeroing threshold through its sysfs file.
bool set_max_zeroout(ext4_image_fixture& m, const char* kib) {
    scratch_fs sys{"e4zsys", "sysfs"};
    if (!sys.ok()) return false;
    char p[96];
    snprintf(p, sizeof(p), "/e4zsys/fs/ext4/%s/extent_max_zeroout_kb", m.info()->s_sb->s_id);
    return write_file(p, kib, O_WRONLY) == static_cast<long>(strlen(kib));
}

void write_case(ktest* t, ext4_image_fixture& m, const zero_case& c, const char* name) {
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at(name, p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, ext4_falloc(fd, c.keep_size ? FALLOC_FL_KEEP_SIZE : 0, 0, c.prealloc), 0L);
    KT_EXPECT(t, stain_under(m, fd, 0, c.prealloc));
    KT_EXPECT(t, ext4_pwrite_fill(fd, c.at, 4 * KiB, 'D'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// After a remount (the runs as the tree holds them): the extent count,
// the data, zeroes around it, and which bytes are written.
void check_case(ktest* t, ext4_image_fixture& m, const zero_case& c, const char* name, bool zeroing) {
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at(name, p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    const u32 size = c.keep_size ? c.at + 4 * KiB : c.prealloc;
    KT_EXPECT_EQ(t, ext4_extent_count(fd), zeroing ? c.extents_zeroing : c.extents_split);
    KT_EXPECT(t, ext4_reads_as(fd, 0, c.at, 0));
    KT_EXPECT(t, ext4_reads_as(fd, c.at, 4 * KiB, 'D'));
    KT_EXPECT(t, ext4_reads_as(fd, c.at + 4 * KiB, size - c.at - 4 * KiB, 0));
    const u32 from = zeroing ? c.written_from : c.at, to = zeroing ? c.written_to : c.at + 4 * KiB;
    for (u32 off = 0; off < c.prealloc; off += 4 * KiB) {
        const bool written = off >= from && off < to;
        if (!KT_EXPECT_EQ(t, ext4_run_flags_at(fd, off), written ? 0u : static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN)))
            printk("  %s: byte %u\n", c.what, off);
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

void zero_cases_on(ktest* t, const char* image, const char* opts) {
    ext4_image_fixture m(image, "zo", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    KT_EXPECT_EQ(t, m.info()->s_extent_max_zeroout_kb, 32u);
    char name[16];
    for (int zeroing = 1; zeroing >= 0; zeroing--) {
        KT_ASSERT(t, set_max_zeroout(m, zeroing ? "32" : "0"));
        for (size_t k = 0; k < ARRAY_SIZE(zero_cases); k++) {
            snprintf(name, sizeof(name), "/z%d_%u", zeroing, static_cast<unsigned>(k));
            write_case(t, m, zero_cases[k], name);
        }
    }
    m.umount();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    for (int zeroing = 1; zeroing >= 0; zeroing--) {
        for (size_t k = 0; k < ARRAY_SIZE(zero_cases); k++) {
            unsigned before = t->failures;
            snprintf(name, sizeof(name), "/z%d_%u", zeroing, static_cast<unsigned>(k));
            check_case(t, m, zero_cases[k], name, zeroing);
            if (t->failures != before) printk("  %s, zeroing %s\n", zero_cases[k].what, zeroing ? "on" : "off");
        }
    }
    m.umount();
}

}  // namespace

// Converted at I/O end (delayed allocation and without it, 4 KiB and
// 1 KiB blocks) and at the write (journalled data).
KTEST_SUITE(unwritten_zeroout_small_runs) {
    kernel_ds_scope ds;
    static constexpr struct {
        const char* image;
        const char* opts;
    } volumes[] = {{"ext4", nullptr}, {"ext4", "nodelalloc"}, {"csum_1k", nullptr}, {"ext4_journal", "data=journal"}};
    for (const auto& v : volumes) {
        unsigned before = t->failures;
        zero_cases_on(t, v.image, v.opts);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts ? v.opts : "");
    }
}

namespace {

// Takes every block the volume has left, the reserved pool as well.
void fill_volume(ktest* t, ext4_image_fixture& m) {
    atomic64_set(&m.info()->s_resv_clusters, 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/filler", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    s64 off = 0;
    for (s64 step = 64 << 20; step >= 4096; step /= 4) {
        while (ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, off, step) == 0) off += step;
        off += step;
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), 0ULL);
}

// A file whose extent root in the inode is full (written, unwritten,
// written, unwritten), written in the middle of an unwritten run once the
// volume is full: the cut needs a tree block there is none of. Inside the
// file the run is zeroed and turns written, the data reaching the disk;
// past the size nothing may be zeroed and the write cannot be converted,
// but the run never shows the disk's old bytes.
void full_volume_on(ktest* t, const char* image, const char* opts) {
    ext4_image_fixture m(image, "zf", false);
    KT_ASSERT(t, m.mount(0, opts) == 0);
    KT_ASSERT(t, set_max_zeroout(m, "0"));
    char p[80], q[80];
    long fd = sys_openat(AT_FDCWD, m.at("/full", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    long past = sys_openat(AT_FDCWD, m.at("/past", q, sizeof(q)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, past >= 0);
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, 400 * KiB) == 0);
    KT_ASSERT(t, ext4_falloc(past, FALLOC_FL_KEEP_SIZE, 0, 400 * KiB) == 0);
    const long files[] = {fd, past};
    for (long f : files) {
        KT_EXPECT(t, ext4_pwrite_fill(f, 0, 4 * KiB, 'A'));
        KT_EXPECT(t, ext4_pwrite_fill(f, 200 * KiB, 4 * KiB, 'C'));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(f)), 0L);
        KT_EXPECT_EQ(t, ext4_extent_count(f), 4u);
    }
    fill_volume(t, m);
    KT_EXPECT(t, stain_under(m, fd, 4 * KiB, 196 * KiB) && stain_under(m, past, 204 * KiB, 196 * KiB));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 100 * KiB, 4 * KiB, 'B'));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    // The size reaches the write, the run goes past it.
    KT_EXPECT(t, ext4_pwrite_fill(past, 300 * KiB, 4 * KiB, 'B'));
    ignore_result(sys_fsync(static_cast<unsigned>(past)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_close(static_cast<unsigned>(past)));
    m.umount();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 0, 4 * KiB, 'A'));
    KT_EXPECT(t, ext4_reads_as(fd, 4 * KiB, 96 * KiB, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 100 * KiB, 4 * KiB, 'B'));
    KT_EXPECT(t, ext4_reads_as(fd, 104 * KiB, 96 * KiB, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 200 * KiB, 4 * KiB, 'C'));
    KT_EXPECT(t, ext4_reads_as(fd, 204 * KiB, 196 * KiB, 0));
    // Blocks 0 .. 203 KiB are one written run now.
    KT_EXPECT_EQ(t, ext4_run_flags_at(fd, 50 * KiB), 0u);
    KT_EXPECT_EQ(t, ext4_extent_count(fd), 2u);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    past = sys_openat(AT_FDCWD, q, O_RDONLY, 0);
    KT_ASSERT(t, past >= 0);
    KT_EXPECT(t, ext4_reads_as(past, 200 * KiB, 4 * KiB, 'C'));
    KT_EXPECT(t, ext4_reads_as(past, 204 * KiB, 96 * KiB, 0));
    KT_EXPECT(t, ext4_reads_as(past, 300 * KiB, 4 * KiB, 'B') || ext4_reads_as(past, 300 * KiB, 4 * KiB, 0));
    ignore_result(sys_close(static_cast<unsigned>(past)));
    m.umount();
}

}  // namespace

KTEST_SUITE(unwritten_split_full_volume) {
    kernel_ds_scope ds;
    static constexpr struct {
        const char* image;
        const char* opts;
    } volumes[] = {{"ext4", nullptr}, {"ext4_journal", nullptr}};
    for (const auto& v : volumes) {
        unsigned before = t->failures;
        full_volume_on(t, v.image, v.opts);
        if (t->failures != before) printk("  image %s %s\n", v.image, v.opts ? v.opts : "");
    }
}
