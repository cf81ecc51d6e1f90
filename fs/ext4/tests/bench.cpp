// ext4 read and write figures on the RAM disk, in simulator instructions (twice the
// CP0 Count delta): a 4 KiB buffered read cold and cached, a lookup of a
// name not yet cached in the large indexed directory, and reading that
// directory. Nothing here fails on speed. The image's directory holds
// EXT4_FIXTURE_BENCH_MANY names (EXT4_BENCH_MANY=100000 at build time for
// the full-size figure).
#include <asm/timex.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/random.h>
#include <ulvek/string.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "ext4_fixture.h"

namespace {

// Mount options of the write figures' volume ("ext4_bench_opts=nodelalloc"
// gives them with blocks allocated as data is written).
char bench_opts[64];

int bench_opts_setup(char* s) {
    strlcpy(bench_opts, s, sizeof(bench_opts));
    return 1;
}

// The write figures' volume: "bench", or "bench_bigalloc" (clusters of
// four blocks) with "ext4_bench_image=bench_bigalloc".
char bench_image[24] = "bench";

int bench_image_setup(char* s) {
    strlcpy(bench_image, s, sizeof(bench_image));
    return 1;
}

}  // namespace

// The write figures' size: the sequential and the preallocated random
// file's MiB, the 4 KiB writes (16 per MiB) and the empty files (about 8
// per MiB) scale with it. 64 gives the figures; make check runs a sample of
// 4, which shows only that the run works ("ext4_bench_mib=").
unsigned bench_mib = 64;

int bench_mib_setup(char* s) {
    unsigned v = static_cast<unsigned>(simple_strtoul(s, nullptr, 0));
    if (v >= 1 && v <= 64) bench_mib = v;
    return 1;
}

__setup("ext4_bench_opts=", bench_opts_setup);
__setup("ext4_bench_mib=", bench_mib_setup);
__setup("ext4_bench_image=", bench_image_setup);

KTEST_LONG_SUITE(bench) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m("bench", "bench");
    KT_ASSERT(t, m.ok());
    char p[80];
    constexpr unsigned long kPages = 64;  // the 256 KiB file
    bench_sequential_read(t, "ext4", m.at("/files/f_256k", p, sizeof(p)), kPages);

    // Lookups of names met for the first time: the index walk, the leaf
    // search and a new dentry each.
    constexpr unsigned kLookups = 2000;
    u32 lookups;
    unsigned found = time_lookups("%s/many/entry_%06u", m.dir(), EXT4_FIXTURE_BENCH_MANY, kLookups, &lookups);
    KT_EXPECT(t, found > kLookups * 9 / 10);  // a name may come twice
    bench_report("ext4", "lookup in the large directory", lookups, kLookups, "lookup");
    user_stat64 st;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kLookups; k++) {
        snprintf(p, sizeof(p), "%s/many/absent_%06u", m.dir(), k);
        found += sys_lstat64(p, &st) == 0;
    }
    u32 misses = static_cast<u32>(get_cycles()) - start;
    bench_report("ext4", "lookup of an absent name", misses, kLookups, "lookup");

    bool dup;
    start = static_cast<u32>(get_cycles());
    long n = ext4_count_entries(m.at("/many", p, sizeof(p)), 32768, &dup);
    u32 listing = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, n, static_cast<long>(EXT4_FIXTURE_BENCH_MANY));
    bench_report("ext4", "directory reading in hash order", listing, static_cast<unsigned long>(n), "entry");
    printk(KERN_INFO "bench: ext4 directory of %d names\n", EXT4_FIXTURE_BENCH_MANY);
}

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);

namespace {

// The physically contiguous runs of a file's blocks (what filefrag counts),
// and where the first one starts.
unsigned count_runs(const char* file_path, u64* first = nullptr) {
    path p;
    if (kern_path(file_path, WALK_FOLLOW, &p)) return 0;
    inode* i = p.dentry->d_inode;
    u32 blocks = static_cast<u32>((i->i_size + i->i_sb->s_blocksize - 1) >> i->i_blkbits);
    unsigned runs = 0;
    u64 next_phys = ~0ULL;
    for (u32 lblk = 0; lblk < blocks;) {
        struct ext4_map_blocks map = {};
        map.m_lblk = lblk;
        map.m_len = blocks - lblk;
        int n = ext4_map_blocks(nullptr, i, &map, 0);
        if (n <= 0) {
            lblk += map.m_len ? map.m_len : 1;
            next_phys = ~0ULL;
            continue;
        }
        if (map.m_pblk != next_phys && !runs++ && first) *first = map.m_pblk;
        next_phys = map.m_pblk + static_cast<u32>(n);
        lblk += static_cast<u32>(n);
    }
    path_put(&p);
    return runs;
}

// True when the inode at file_path keeps its content inline.
bool inode_is_inline(const char* file_path) {
    path p;
    if (kern_path(file_path, WALK_FOLLOW, &p)) return false;
    bool is_inline = ext4_has_inline_data(p.dentry->d_inode);
    path_put(&p);
    return is_inline;
}

// Mounts the writable bench volume with the figures' options, and names
// the figures after them.
bool mount_bench(ext4_image_fixture& m, char* label, size_t n) {
    if (!m.made() || m.mount(0, bench_opts[0] ? bench_opts : nullptr)) return false;
    const char* fs = strcmp(bench_image, "bench") ? "ext4 bigalloc" : "ext4";
    if (bench_opts[0]) snprintf(label, n, "%s (%s)", fs, bench_opts);
    else snprintf(label, n, "%s", fs);
    return true;
}

}  // namespace

// Write figures on the writable bench volume: buffered 4 KiB writes (and
// their writeback at fsync), creating and unlinking empty files, and how
// many extents a 64 MiB file written sequentially gets (sizes at
// "ext4_bench_mib=64", the default).
KTEST_LONG_SUITE(bench_write) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m(bench_image, "benchw", false);
    char fs[80];
    KT_ASSERT(t, mount_bench(m, fs, sizeof(fs)));
    char p[80];
    static char buf[65536];
    memset(buf, 0x5A, sizeof(buf));
    const unsigned long kPages = 16 * bench_mib;  // 4 MiB at 64
    long fd = sys_openat(AT_FDCWD, m.at("/wfile", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    unsigned long ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_write(fd, buf, 4096) == 4096;
    u32 appends = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    u32 flush = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, 0), 0L);
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_write(fd, buf, 4096) == 4096;
    u32 overwrites = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, 2 * kPages);
    bench_report(fs, "buffered write, appending (per 4 KiB)", appends, kPages, "4KiB");
    bench_report(fs, "buffered write, overwriting (per 4 KiB)", overwrites, kPages, "4KiB");
    bench_report(fs, "writeback at fsync (per 4 KiB)", flush, kPages, "4KiB");

    // The same into preallocated (unwritten) space, converted as it is
    // written back.
    fd = sys_openat(AT_FDCWD, m.at("/pfile", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, 0, 0, kPages * 4096, 0), 0L);
    ok = 0;
    start = static_cast<u32>(get_cycles());
    for (unsigned long k = 0; k < kPages; k++) ok += sys_write(fd, buf, 4096) == 4096;
    u32 prewrites = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    u32 preflush = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, kPages);
    bench_report(fs, "buffered write into preallocated space (per 4 KiB)", prewrites, kPages, "4KiB");
    bench_report(fs, "its writeback at fsync (per 4 KiB)", preflush, kPages, "4KiB");

    const unsigned kFiles = 500 * bench_mib / 64 ? 500 * bench_mib / 64 : 1;
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/cu", p, sizeof(p)), 0755), 0L);
    unsigned made = 0, gone = 0;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/cu/file_%05u", m.dir(), k);
        long f = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (f >= 0) {
            made++;
            ignore_result(sys_close(f));
        }
    }
    u32 creates = static_cast<u32>(get_cycles()) - start;
    unsigned set = 0;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/cu/file_%05u", m.dir(), k);
        set += sys_setxattr(p, "user.bench", "8 bytes.", 8, 0) == 0;
    }
    u32 setxattrs = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/cu/file_%05u", m.dir(), k);
        gone += sys_unlink(p) == 0;
    }
    u32 unlinks = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, made, kFiles);
    KT_EXPECT_EQ(t, gone, kFiles);
    KT_EXPECT_EQ(t, set, kFiles);
    bench_report(fs, "create of an empty file", creates, kFiles, "file");
    bench_report(fs, "setxattr of 8 bytes into the inode's area", setxattrs, kFiles, "file");
    bench_report(fs, "unlink of an empty file", unlinks, kFiles, "file");

    // 64 MiB in 64 KiB writes.
    const unsigned big = 16 * bench_mib;  // 64 KiB writes
    char what[112];
    fd = sys_openat(AT_FDCWD, m.at("/seq64", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    ok = 0;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < big; k++) ok += sys_write(fd, buf, sizeof(buf)) == static_cast<long>(sizeof(buf));
    u32 big_writes = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    u32 big_flush = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, ok, static_cast<unsigned long>(big));
    snprintf(what, sizeof(what), "%u MiB file, 64 KiB writes (per 4 KiB)", bench_mib);
    bench_report(fs, what, big_writes, 16 * big, "4KiB");
    snprintf(what, sizeof(what), "%u MiB file, writeback at fsync (per 4 KiB)", bench_mib);
    bench_report(fs, what, big_flush, 16 * big, "4KiB");
    unsigned runs = count_runs(m.at("/seq64", p, sizeof(p)));
    KT_EXPECT(t, runs >= 1);
    printk(KERN_INFO "bench: %s %u MiB file written sequentially: %u extents\n", fs, bench_mib, runs);
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);

    // 2048 writes of 4 KiB at seeded random places of a preallocated
    // 64 MiB file (32 a MiB), and their writeback: with the small unwritten pieces
    // between them zeroed ("extent_max_zeroout_kb" 32) and cut instead (0).
    // The extents are counted after a remount, as the tree holds them.
    const u32 zero_kbs[] = {0, 32};
    for (u32 zero_kb : zero_kbs) {
        m.info()->s_extent_max_zeroout_kb = zero_kb;
        fd = sys_openat(AT_FDCWD, m.at("/rand64", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, static_cast<s64>(bench_mib) << 20), 0L);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        const unsigned kRandom = 32 * bench_mib;
        u32 seed = 12345;
        ok = 0;
        start = static_cast<u32>(get_cycles());
        for (unsigned k = 0; k < kRandom; k++) {
            seed = seed * 1103515245 + 12345;
            u32 blk = (seed >> 8) % (256 * bench_mib);
            ok += sys_pwrite64(static_cast<unsigned>(fd), buf, 4096, 0, blk << 12, blk >> 20) == 4096;
        }
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        u32 rand_writes = static_cast<u32>(get_cycles()) - start;
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, ok, static_cast<unsigned long>(kRandom));
        snprintf(what, sizeof(what), "random write into preallocated space + writeback, zeroout %u KiB (per 4 KiB)",
                 zero_kb);
        bench_report(fs, what, rand_writes, kRandom, "4KiB");
        m.umount();
        KT_ASSERT(t, mount_bench(m, fs, sizeof(fs)));
        fd = sys_openat(AT_FDCWD, m.at("/rand64", p, sizeof(p)), O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        printk(KERN_INFO "bench: %s %u MiB preallocated file, %u random 4 KiB writes, zeroout %u KiB: %u extents\n",
               fs, bench_mib, kRandom, zero_kb, ext4_extent_count(fd));
        ignore_result(sys_close(fd));
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    m.umount();
}

// The block allocator's search: with locality groups off every small file
// is a stream of its own, so the first block of each of 300 files of
// 8 KiB, written and synced, is searched for across the groups.
KTEST_LONG_SUITE(bench_search) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m("bench", "benchs", false);
    char fs[80];
    KT_ASSERT(t, mount_bench(m, fs, sizeof(fs)));
    m.info()->s_mb_group_prealloc = 0;
    char p[80];
    static char buf[8192];
    memset(buf, 0x3C, sizeof(buf));
    KT_EXPECT_EQ(t, sys_mkdir(m.at("/s", p, sizeof(p)), 0755), 0L);
    constexpr unsigned kFiles = 300;
    unsigned ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/s/f%04u", m.dir(), k);
        long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        if (fd < 0) continue;
        ok += sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)) == static_cast<long>(sizeof(buf)) &&
              sys_fsync(static_cast<unsigned>(fd)) == 0;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    u32 files = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, ok, kFiles);
    bench_report(fs, "8 KiB file of its own stream, synced (per file)", files, kFiles, "file");
    m.umount();
}

// Inline data's figures on the inline image: a 60-byte write to a new
// empty file (its content made in the inode), the one-byte write past
// what the inode holds that moves the content to a block, a new inline
// directory, and names created in one (three in the block-map area, two
// in the attribute value).
KTEST_LONG_SUITE(bench_inline) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    ext4_image_fixture m("inline", "benchi", false);
    KT_ASSERT(t, m.mount(0) == 0);
    constexpr unsigned kFiles = 200;
    static char buf[60];
    memset(buf, 0x3C, sizeof(buf));
    char p[80];
    static long fds[kFiles];
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/inl_%03u", m.dir(), k);
        fds[k] = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT | O_EXCL, 0644);
        KT_ASSERT(t, fds[k] >= 0);
    }
    unsigned ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (long fd : fds) ok += sys_pwrite64(static_cast<unsigned>(fd), buf, 60, 0, 0, 0) == 60;
    u32 writes = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (long fd : fds) ok += sys_pwrite64(static_cast<unsigned>(fd), buf, 1, 0, 200, 0) == 1;
    u32 converts = static_cast<u32>(get_cycles()) - start;
    for (long fd : fds) ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, ok, 2 * kFiles);
    bench_report("ext4", "60-byte write to a new inline file", writes, kFiles, "write");
    bench_report("ext4", "write moving inline content to a block", converts, kFiles, "write");

    constexpr unsigned kNames = 5;
    unsigned made = 0;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/ind_%03u", m.dir(), k);
        made += sys_mkdir(p, 0755) == 0;
    }
    u32 mkdirs = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        for (unsigned n = 0; n < kNames; n++) {
            snprintf(p, sizeof(p), "%s/ind_%03u/name%04u", m.dir(), k, n);
            long fd = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) continue;
            made++;
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
    }
    u32 creates = static_cast<u32>(get_cycles()) - start;
    KT_EXPECT_EQ(t, made, kFiles * (1 + kNames));
    snprintf(p, sizeof(p), "%s/ind_000", m.dir());
    KT_EXPECT(t, inode_is_inline(p));
    bench_report("ext4", "mkdir of an inline directory", mkdirs, kFiles, "dir");
    bench_report("ext4", "create in an inline directory", creates, kFiles * kNames, "file");
    m.umount();
}

// The journal's figures on the journalled image: a 4 KiB append followed
// by fsync (each waits for its transaction's commit), and commit
// throughput (blocks logged per virtual second of the sync or fsync that
// commits them, from the journal's totals): the creation of 300 files,
// and with file data through the journal a file of half a transaction's
// blocks. Simulator
// instructions are twice the Count delta; virtual time is one instruction
// a cycle at 400 MHz.
namespace {

// Commit throughput: the blocks the commits between two readings of the
// journal's totals logged, over the time they took.
void report_commit(const jbd2_run_totals& before, const jbd2_run_totals& after, u32 cycles, const char* what) {
    u32 logged = after.logged_blocks_sum - before.logged_blocks_sum;
    u64 us = cycles * 2ULL / 400;
    printk(KERN_INFO "bench: jbd2 commit (%s): %u blocks logged in %u commits, %llu instructions, %llu us virtual, "
           "%llu blocks per virtual second\n",
           what, logged, after.tx_count - before.tx_count, cycles * 2ULL, us, us ? logged * 1000000ULL / us : 0ULL);
}

void bench_journal_on(ktest* t, ext4_image_fixture& m) {
    char p[80];
    static char buf[4096];
    memset(buf, 0x5A, sizeof(buf));
    long fd = sys_openat(AT_FDCWD, m.at("/appended", p, sizeof(p)), O_WRONLY | O_CREAT | O_APPEND, 0644);
    KT_ASSERT(t, fd >= 0);
    constexpr unsigned kAppends = 40;
    unsigned ok = 0;
    u32 start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kAppends; k++) {
        ok += sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)) == 4096;
        ok += sys_fsync(static_cast<unsigned>(fd)) == 0;
    }
    u32 appends = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, ok, 2 * kAppends);
    bench_report("ext4", "4 KiB append + fsync (journal)", appends, kAppends, "fsync");
    printk(KERN_INFO "bench: ext4 4 KiB append + fsync (journal) %llu us virtual each\n",
           appends * 2ULL / kAppends / 400);

    jbd2_journal* j = m.info()->s_journal;
    KT_ASSERT(t, j);
    jbd2_run_totals before = j->run_totals;
    constexpr unsigned kFiles = 300;
    start = static_cast<u32>(get_cycles());
    for (unsigned k = 0; k < kFiles; k++) {
        snprintf(p, sizeof(p), "%s/c%u", m.dir(), k);
        long f = sys_openat(AT_FDCWD, p, O_WRONLY | O_CREAT, 0644);
        if (f >= 0) ignore_result(sys_close(static_cast<unsigned>(f)));
    }
    u32 creates = static_cast<u32>(get_cycles()) - start;
    start = static_cast<u32>(get_cycles());
    sys_sync();
    u32 cycles = static_cast<u32>(get_cycles()) - start;
    jbd2_run_totals after = j->run_totals;
    u32 commits = after.tx_count - before.tx_count;
    u32 logged = after.logged_blocks_sum - before.logged_blocks_sum;
    KT_EXPECT(t, commits > 0 && logged > 0);
    printk(KERN_INFO "bench: jbd2 %u creates (%llu us virtual), then sync: %u commits, %u blocks logged\n", kFiles,
           creates * 2ULL / 400, commits, logged);
    report_commit(before, after, cycles, "sync after the creates");

    // One large transaction: file data through the journal (in that mode)
    // for half of what a transaction may hold, committed by fsync.
    if ((m.info()->s_mount_opt & MNT_DATA_FLAGS) != MNT_JOURNAL_DATA) return;
    static char big[4096];
    memset(big, 0xA5, sizeof(big));
    u32 pages = static_cast<u32>(j->tx_max_blocks / 2 * j->block_size / 4096);
    fd = sys_openat(AT_FDCWD, m.at("/large", p, sizeof(p)), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    ok = 0;
    for (u32 k = 0; k < pages; k++) ok += sys_write(static_cast<unsigned>(fd), big, sizeof(big)) == 4096;
    KT_EXPECT_EQ(t, ok, pages);
    before = j->run_totals;
    start = static_cast<u32>(get_cycles());
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    cycles = static_cast<u32>(get_cycles()) - start;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    printk(KERN_INFO "bench: jbd2 %u KiB of journalled data, then fsync\n", pages * 4);
    report_commit(before, j->run_totals, cycles, "fsync of the data");
}

}  // namespace

KTEST_LONG_SUITE(bench_journal) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    // 4 KiB blocks, and 1 KiB blocks (four blocks to a page).
    // Ordered data, and file data through the journal.
    for (const char* name : values<const char*>("ext4_journal", "journal_1k")) {
        for (const char* opts : values<const char*>("data=ordered", "data=journal")) {
            ext4_image_fixture m(name, "bj", false);
            KT_ASSERT(t, m.mount(0, opts) == 0);
            printk(KERN_INFO "bench: ext4 journal figures on %s, %s\n", name, opts);
            bench_journal_on(t, m);
            m.umount();
        }
    }
}

namespace {

struct layout_writer {
    const char* paths[2];
    u32 bytes;
    int errors;
};

// Two files grown side by side, 64 KiB at a time, then synced.
int write_pair(void* arg) {
    auto* w = static_cast<layout_writer*>(arg);
    kernel_ds_scope ds;
    static char buf[2][65536];
    char* mine = buf[smp_processor_id() & 1];
    memset(mine, 0x6C, 65536);
    long fds[2];
    for (int k = 0; k < 2; k++) fds[k] = sys_openat(AT_FDCWD, w->paths[k], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (u32 off = 0; off < w->bytes; off += 65536)
        for (long fd : fds) w->errors += fd < 0 || sys_write(static_cast<unsigned>(fd), mine, 65536) != 65536;
    for (long fd : fds) {
        if (fd < 0) continue;
        w->errors += sys_fsync(static_cast<unsigned>(fd)) != 0;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    return 0;
}

}  // namespace

// Allocation quality on the writable bench volume: the extents of files
// of 4 KiB to 64 MiB written sequentially one at a time, and of four 16 MiB
// files written at once (two on each CPU, side by side).
KTEST_LONG_SUITE(bench_layout) {
    kernel_ds_scope ds;
    ext4_image_fixture m("bench", "benchl", false);
    char fs[80];
    KT_ASSERT(t, mount_bench(m, fs, sizeof(fs)));
    char p[80];
    static char buf[65536];
    memset(buf, 0x5A, sizeof(buf));
    const u32 sizes_kib[] = {4, 64, 1024, 8192, 65536};
    for (u32 kib : sizes_kib) {
        long fd = sys_openat(AT_FDCWD, m.at("/seq", p, sizeof(p)), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        u32 chunk = kib < 64 ? kib << 10 : 65536, ok = 0;
        for (u32 off = 0; off < kib << 10; off += chunk) ok += sys_write(fd, buf, chunk) == static_cast<long>(chunk);
        KT_EXPECT_EQ(t, ok, (kib << 10) / chunk);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        ignore_result(sys_close(fd));
        u64 first = 0;
        unsigned runs = count_runs(p, &first);
        printk(KERN_INFO "bench: %s %u KiB file written sequentially: %u extents (from block %llu)\n", fs, kib, runs,
               first);
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    }
    char names[4][80];
    for (int k = 0; k < 4; k++) snprintf(names[k], sizeof(names[k]), "%s/par%d", m.dir(), k);
    layout_writer a = {{names[0], names[1]}, 16u << 20, 0}, b = {{names[2], names[3]}, 16u << 20, 0};
    if (!ext4_on_both_cpus(write_pair, &a, &b)) {
        write_pair(&a);
        write_pair(&b);
    }
    KT_EXPECT_EQ(t, a.errors + b.errors, 0);
    for (auto& n : names) printk(KERN_INFO "bench: %s 16 MiB file of 4 written at once: %u extents\n", fs, count_runs(n));
    m.umount();
}
