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

// `writes` seeded writes of 4 KiB pages at random places of a preallocated
// file of RANDOM_PAGES pages (on 1 KiB blocks, from about 50 on, enough for
// a leaf block to fill and split), each page's byte its write's number;
// then fsync, and every byte checked against the model. check_only: the
// file is there, read it back.
constexpr u32 RANDOM_PAGES = 512, RANDOM_WRITES = 300, HOST_RANDOM_WRITES = 80;

void random_prealloc_writes(ktest* t, const char* path, bool check_only, u32 writes = RANDOM_WRITES) {
    static u8 model[RANDOM_PAGES];
    static char buf[4096];
    long fd = sys_openat(AT_FDCWD, path, check_only ? O_RDONLY : O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    memset(model, 0, sizeof(model));
    if (!check_only) KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, RANDOM_PAGES * 4 * KiB), 0L);
    u32 seed = 777;
    for (u32 k = 0; k < writes; k++) {
        seed = seed * 1103515245 + 12345;
        const u32 pg = (seed >> 8) % RANDOM_PAGES;
        model[pg] = static_cast<u8>(1 + k % 250);
        if (!check_only) KT_EXPECT(t, ext4_pwrite_fill(fd, pg * 4 * KiB, 4 * KiB, model[pg], buf));
    }
    if (!check_only) KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    for (u32 pg = 0; pg < RANDOM_PAGES; pg++)
        if (!KT_EXPECT(t, ext4_reads_as(fd, pg * 4 * KiB, 4 * KiB, model[pg]))) printk("  page %u\n", pg);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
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
    char p[80];
    for (int zeroing = 1; zeroing >= 0; zeroing--) {
        KT_ASSERT(t, set_max_zeroout(m, zeroing ? "32" : "0"));
        for (size_t k = 0; k < ARRAY_SIZE(zero_cases); k++) {
            snprintf(name, sizeof(name), "/z%d_%u", zeroing, static_cast<unsigned>(k));
            write_case(t, m, zero_cases[k], name);
        }
        snprintf(name, sizeof(name), "/r%d", zeroing);
        random_prealloc_writes(t, m.at(name, p, sizeof(p)), false);
    }
    // Two writes into one short run, written back together: the first
    // one's conversion must not zero the second's data, on the disk but
    // not yet complete and converted.
    KT_ASSERT(t, set_max_zeroout(m, "32"));
    long fd = sys_openat(AT_FDCWD, m.at("/two", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 24 * KiB), 0L);
    KT_EXPECT(t, stain_under(m, fd, 0, 24 * KiB));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 4 * KiB, 4 * KiB, 'D'));
    KT_EXPECT(t, ext4_pwrite_fill(fd, 16 * KiB, 4 * KiB, 'E'));
    // The disk takes each bio's data at once and completes it later.
    m.ram()->complete_delay = HZ / 20;
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    m.ram()->complete_delay = 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
    KT_ASSERT(t, m.mount(0, opts) == 0);
    for (int zeroing = 1; zeroing >= 0; zeroing--) {
        snprintf(name, sizeof(name), "/r%d", zeroing);
        random_prealloc_writes(t, m.at(name, p, sizeof(p)), true);
    }
    fd = sys_openat(AT_FDCWD, m.at("/two", p, sizeof(p)), O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 0, 4 * KiB, 0) && ext4_reads_as(fd, 8 * KiB, 8 * KiB, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 4 * KiB, 4 * KiB, 'D'));
    KT_EXPECT(t, ext4_reads_as(fd, 16 * KiB, 4 * KiB, 'E'));
    KT_EXPECT(t, ext4_reads_as(fd, 20 * KiB, 4 * KiB, 0));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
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
// 1 KiB blocks) and at the write (journalled data); and random writes
// into a larger preallocated file, its tree growing, read back.
KTEST_SUITE(unwritten_zeroout_small_runs) {
    kernel_ds_scope ds;
    static constexpr ext4_test_volume volumes[] = {
        {"ext4", nullptr}, {"ext4", "nodelalloc"}, {"csum_1k", nullptr}, {"ext4_journal", "data=journal"}};
    ext4_on_volumes(t, volumes, zero_cases_on);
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
    const long past_sync = sys_fsync(static_cast<unsigned>(past));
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
    // Either the write was converted, or its sync said it was not.
    if (ext4_reads_as(past, 300 * KiB, 4 * KiB, 'B')) KT_EXPECT_EQ(t, past_sync, 0L);
    else KT_EXPECT(t, ext4_reads_as(past, 300 * KiB, 4 * KiB, 0) && past_sync < 0);
    // The cut that failed left the run whole: no block left the file.
    KT_EXPECT_EQ(t, ext4_run_flags_at(past, 350 * KiB), static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN));
    ignore_result(sys_close(static_cast<unsigned>(past)));
    m.umount();
}

}  // namespace

KTEST_SUITE(unwritten_split_full_volume) {
    kernel_ds_scope ds;
    static constexpr ext4_test_volume volumes[] = {{"ext4", nullptr}, {"ext4_journal", nullptr}};
    ext4_on_volumes(t, volumes, full_volume_on);
}

// The cases with zeroing on, written under root for the host to check
// (e2fsck -fn): the zeroed runs as the tree holds them, and their data. A
// volume without extents refuses the preallocation and gets no file.
void ext4_zeroout_host_volume(ktest* t, const char* root) {
    char p[80];
    for (size_t k = 0; k < ARRAY_SIZE(zero_cases); k++) {
        const zero_case& c = zero_cases[k];
        snprintf(p, sizeof(p), "%s/zeroed%u", root, static_cast<unsigned>(k));
        long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        long err = ext4_falloc(fd, c.keep_size ? FALLOC_FL_KEEP_SIZE : 0, 0, c.prealloc);
        if (err) {
            KT_EXPECT_EQ(t, err, static_cast<long>(-EOPNOTSUPP));
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            KT_EXPECT_EQ(t, sys_unlink(p), 0L);
            return;
        }
        KT_EXPECT(t, ext4_pwrite_fill(fd, c.at, 4 * KiB, 'D'));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT(t, ext4_reads_as(fd, 0, c.at, 0));
        KT_EXPECT(t, ext4_reads_as(fd, c.at, 4 * KiB, 'D'));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    snprintf(p, sizeof(p), "%s/zeroed_random", root);
    random_prealloc_writes(t, p, false, HOST_RANDOM_WRITES);
}

namespace {

// One CPU's share of a preallocated file: every other page (its parity),
// written at seeded places with a sync after every few writes, so that
// each conversion's zeroing meets the other CPU's writes in flight or
// waiting for their own conversion in the pages beside it.
constexpr u32 RACE_PAGES = 96, RACE_WRITES = 160;

struct zero_racer {
    const char* path;
    u32 parity;
    int errors;
    u8 model[RACE_PAGES];
    char buf[4096];
};

int zero_race_rounds(void* arg) {
    auto* r = static_cast<zero_racer*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, r->path, O_RDWR, 0);
    if (fd < 0) return r->errors = 1;
    u32 seed = 31 + r->parity;
    for (u32 k = 0; k < RACE_WRITES; k++) {
        seed = seed * 1103515245 + 12345;
        const u32 pg = ((seed >> 8) % (RACE_PAGES / 2)) * 2 + r->parity;
        r->model[pg] = static_cast<u8>('a' + k % 26);
        if (!ext4_pwrite_fill(fd, pg * 4 * KiB, 4 * KiB, r->model[pg], r->buf)) r->errors++;
        if (k % 4 == 3 && sys_fsync(static_cast<unsigned>(fd))) r->errors++;
    }
    if (sys_fsync(static_cast<unsigned>(fd))) r->errors++;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

}  // namespace

// Both CPUs write into the same preallocated file, with zeroing on: no
// page of either is ever zeroed by the other's conversion; every byte
// reads back before and after a remount.
KTEST_SUITE(unwritten_zeroout_two_cpus) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "zr", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/race", p, sizeof(p)), O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, RACE_PAGES * 4 * KiB) == 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    static zero_racer ra, rb;
    ra = {p, 0, 0, {}, {}};
    rb = {p, 1, 0, {}, {}};
    KT_ASSERT(t, ext4_on_both_cpus(zero_race_rounds, &ra, &rb));
    KT_EXPECT_EQ(t, ra.errors, 0);
    KT_EXPECT_EQ(t, rb.errors, 0);
    for (int pass = 0; pass < 2; pass++) {
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        for (u32 pg = 0; pg < RACE_PAGES; pg++) {
            const u8 want = pg & 1 ? rb.model[pg] : ra.model[pg];
            if (!KT_EXPECT(t, ext4_reads_as(fd, pg * 4 * KiB, 4 * KiB, want))) printk("  page %u\n", pg);
        }
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
    }
    m.umount();
}
