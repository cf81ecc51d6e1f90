// Volumes with clusters of several blocks: one reservation per cluster of
// delayed blocks, blocks placed in a cluster the file already has, clusters
// freed only when no block of the file is left in them, and the free and
// reserved counts back where they started after sync and after deletion.
#include <ulvek/errno.h>
#include <uapi/ulvek/falloc.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/panic.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>

#include "ext4_fixture.h"

extern "C" {
long sys_fsync(unsigned int fd);
long sys_lsetxattr(const char* pathname, const char* name, const void* value, size_t size, int flags);
long sys_readlink(const char* path, char* buf, int bufsiz);
}

namespace {

struct counts {
    s64 free, dirty;
};

counts counters(ext4_volume_info* sbi) {
    return {percpu_counter_sum(&sbi->s_freeclusters_counter), percpu_counter_sum(&sbi->s_dirtyclusters_counter)};
}

// The physical block behind lblk, 0 for a hole.
u64 phys(inode* i, u32 lblk) {
    struct ext4_map_blocks map;
    map.m_lblk = lblk;
    map.m_len = 1;
    return ext4_map_blocks(nullptr, i, &map, 0) > 0 ? map.m_pblk : 0;
}

// Each block of the file filled with its own byte, so that a block put in
// another's place shows.
char fill_of(u32 blk) { return static_cast<char>('a' + blk % 23); }

bool put_blocks(long fd, u32 bs, u32 first, u32 n) {
    char buf[1024];  // both CPUs write at once
    for (u32 b = first; b < first + n; b++) {
        memset(buf, fill_of(b), sizeof(buf));
        for (u32 o = 0; o < bs; o += sizeof(buf))
            if (sys_pwrite64(static_cast<unsigned>(fd), buf, sizeof(buf), 0, b * bs + o, 0) != sizeof(buf))
                return false;
    }
    return true;
}

// Blocks [first, first + n) hold their fill.
bool blocks_hold(long fd, u32 bs, u32 first, u32 n) {
    static char buf[1024];
    for (u32 b = first; b < first + n; b++) {
        char want = fill_of(b);
        for (u32 o = 0; o < bs; o += sizeof(buf)) {
            if (sys_pread64(static_cast<unsigned>(fd), buf, sizeof(buf), 0, b * bs + o, 0) != sizeof(buf))
                return false;
            if (memchr_inv(buf, want, sizeof(buf))) return false;
        }
    }
    return true;
}

long punch(long fd, u64 off, u64 len) {
    return sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<u32>(off),
                         static_cast<u32>(off >> 32), static_cast<u32>(len), static_cast<u32>(len >> 32));
}

}  // namespace

// Reservations and placement, on 4 KiB blocks in clusters of 4 without a
// journal and on 1 KiB blocks in clusters of 16 (four pages) with one.
// Each file keeps to a few runs, so that no tree block takes a cluster.
KTEST_SUITE(bigalloc_delayed_clusters) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("bigalloc", "bigalloc_1k")) {
        ext4_image_fixture m(image, "bc", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        ext4_volume_info* sbi = m.info();
        const u32 bs = static_cast<u32>(sbi->s_sb->s_blocksize), R = sbi->s_cluster_ratio;
        KT_ASSERT(t, R > 1);
        const counts start = counters(sbi);
        const bool warned = test_taint(TAINT_WARN);
        const u64 cluster_sectors = static_cast<u64>(R) * bs / 512;
        char pa[80], pb[80], pc[80];
        long fa = sys_openat(AT_FDCWD, m.at("/bc_a", pa, sizeof(pa)), O_RDWR | O_CREAT, 0644);
        long fb = sys_openat(AT_FDCWD, m.at("/bc_b", pb, sizeof(pb)), O_RDWR | O_CREAT, 0644);
        long fc = sys_openat(AT_FDCWD, m.at("/bc_c", pc, sizeof(pc)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fa >= 0 && fb >= 0 && fc >= 0);
        inode* a = ext4_inode_of(pa);
        inode* b = ext4_inode_of(pb);
        inode* c = ext4_inode_of(pc);
        KT_ASSERT(t, a && b && c);

        // Blocks 1 and 2 share a cluster and one reservation; block R
        // starts the next. stat counts whole clusters.
        KT_EXPECT(t, put_blocks(fa, bs, 1, 2));
        KT_EXPECT_EQ(t, EXT4_I(a)->i_reserved_data_blocks, 1u);
        KT_EXPECT(t, put_blocks(fa, bs, R, 1));
        KT_EXPECT_EQ(t, EXT4_I(a)->i_reserved_data_blocks, 2u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty + 2);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_fstat64(static_cast<unsigned long>(fa), &st), 0L);
        KT_EXPECT_EQ(t, static_cast<u64>(st.st_blocks), 2 * cluster_sectors);
        // Writeback takes two clusters, each block at its own offset in
        // its cluster, and uses up both reservations.
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fa)), 0L);
        KT_EXPECT_EQ(t, EXT4_I(a)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 2);
        KT_EXPECT_EQ(t, a->i_blocks, 2 * cluster_sectors);
        const u64 c0 = phys(a, 1) - 1, c1 = phys(a, R);
        KT_EXPECT(t, phys(a, 1) && c0 % R == 0 && c1 % R == 0 && c0 != c1);
        KT_EXPECT_EQ(t, phys(a, 2), c0 + 2);
        KT_EXPECT_EQ(t, phys(a, 0), 0ULL);

        // Holes of clusters the file has: block 3 after a run, block 0
        // before one, and the rest of the second cluster after block R.
        // Each write reserves until writeback finds the cluster there and
        // gives the reservation back; only the third cluster is new.
        KT_EXPECT(t, put_blocks(fa, bs, 3, 1) && put_blocks(fa, bs, 0, 1));
        KT_EXPECT(t, put_blocks(fa, bs, R + 1, 2 * R - 1));
        KT_EXPECT_EQ(t, EXT4_I(a)->i_reserved_data_blocks, 3u);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fa)), 0L);
        KT_EXPECT_EQ(t, phys(a, 3), c0 + 3);
        KT_EXPECT_EQ(t, phys(a, 0), c0);
        KT_EXPECT_EQ(t, phys(a, R + 1), c1 + 1);
        KT_EXPECT_EQ(t, EXT4_I(a)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 3);
        KT_EXPECT_EQ(t, a->i_blocks, 3 * cluster_sectors);
        KT_EXPECT(t, blocks_hold(fa, bs, 0, 4) && blocks_hold(fa, bs, R, 2 * R));

        // Holes punched inside clusters free only clusters left empty:
        // blocks 1..R+1 leave block 0 in the first cluster and R+2.. in
        // the second; then block 0 goes, and its cluster with it.
        KT_EXPECT_EQ(t, punch(fa, bs, static_cast<u64>(R + 1) * bs), 0L);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 3);
        KT_EXPECT_EQ(t, phys(a, 0), c0);
        KT_EXPECT_EQ(t, phys(a, R + 2), c1 + 2);
        KT_EXPECT_EQ(t, punch(fa, 0, bs), 0L);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 2);
        KT_EXPECT_EQ(t, a->i_blocks, 2 * cluster_sectors);
        // Written again, block 2 of the freed cluster gets a cluster of its
        // own; block R+1 goes back into the second, still the file's.
        KT_EXPECT(t, put_blocks(fa, bs, 2, 1) && put_blocks(fa, bs, R + 1, 1));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fa)), 0L);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 3);
        KT_EXPECT_EQ(t, phys(a, R + 1), c1 + 1);
        KT_EXPECT_EQ(t, phys(a, 2) % R, 2ULL);
        // A truncate inside the second cluster keeps it and frees the
        // third.
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fa), 0, (R + 2) * bs, 0), 0L);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 2);
        KT_EXPECT_EQ(t, a->i_blocks, 2 * cluster_sectors);

        // Two delayed blocks of one cluster with a hole between them go out
        // in two runs that share the cluster; a range written back up to
        // the middle of a cluster leaves its other delayed blocks their
        // reservation, and the next pass gives it back.
        KT_EXPECT(t, put_blocks(fb, bs, 0, 1) && put_blocks(fb, bs, 2, 1));
        KT_EXPECT(t, put_blocks(fb, bs, R, R + 2));
        KT_EXPECT_EQ(t, EXT4_I(b)->i_reserved_data_blocks, 3u);
        KT_EXPECT_EQ(t, filemap_write_and_wait_range(b->i_mapping, 0, static_cast<loff_t>(R + 2) * bs - 1), 0);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty + EXT4_I(b)->i_reserved_data_blocks);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fb)), 0L);
        KT_EXPECT_EQ(t, EXT4_I(b)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 5);
        KT_EXPECT_EQ(t, phys(b, 2), phys(b, 0) + 2);
        KT_EXPECT_EQ(t, phys(b, R + 1) % R, 1ULL);
        KT_EXPECT_EQ(t, phys(b, 2 * R + 1), phys(b, 2 * R) + 1);
        KT_EXPECT_EQ(t, b->i_blocks, 3 * cluster_sectors);

        // Delayed blocks cut off by truncates: one reservation for their
        // cluster, kept while any of them is left (on 1 KiB blocks the cut
        // falls inside a page).
        const u32 n = R < 6 ? R : 6;
        KT_EXPECT(t, put_blocks(fc, bs, 0, n));
        KT_EXPECT_EQ(t, EXT4_I(c)->i_reserved_data_blocks, 1u);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fc), 0, 2 * bs, 0), 0L);
        KT_EXPECT_EQ(t, EXT4_I(c)->i_reserved_data_blocks, 1u);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fc), 0, 0, 0), 0L);
        KT_EXPECT_EQ(t, EXT4_I(c)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        // A file deleted with its delayed blocks (two clusters over several
        // pages) gives back each cluster's reservation once.
        char pd[80];
        long fdd = sys_openat(AT_FDCWD, m.at("/bc_d", pd, sizeof(pd)), O_RDWR | O_CREAT, 0644);
        KT_EXPECT(t, fdd >= 0 && put_blocks(fdd, bs, 0, R + 2));
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty + 2);
        ignore_result(sys_close(static_cast<unsigned>(fdd)));
        KT_EXPECT_EQ(t, sys_unlink(pd), 0L);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        // Every count above agreed without a warning.
        if (!warned) KT_EXPECT(t, !test_taint(TAINT_WARN));

        // What is left reads back after a remount, and deleting the files
        // brings both counts back to their start.
        for (long fd : values<long>(fa, fb, fc)) ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(0) == 0);
        sbi = m.info();
        KT_EXPECT_EQ(t, counters(sbi).free, start.free - 5);
        fa = sys_openat(AT_FDCWD, pa, O_RDONLY, 0);
        fb = sys_openat(AT_FDCWD, pb, O_RDONLY, 0);
        KT_EXPECT(t, fa >= 0 && fb >= 0);
        KT_EXPECT(t, blocks_hold(fa, bs, 2, 1) && blocks_hold(fa, bs, R + 1, 1));
        KT_EXPECT(t, blocks_hold(fb, bs, 0, 1) && blocks_hold(fb, bs, 2, 1) && blocks_hold(fb, bs, R, R + 2));
        for (long fd : values<long>(fa, fb)) ignore_result(sys_close(static_cast<unsigned>(fd)));
        for (const char* p : values<const char*>(pa, pb, pc)) KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        sys_sync();
        KT_EXPECT_EQ(t, counters(sbi).free, start.free);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        KT_EXPECT_EQ(t, static_cast<u64>(counters(sbi).free), ext4_count_free_clusters(sbi->s_sb));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

namespace {

struct neighbour_writer {
    const char* path;
    u32 bs, ratio, clusters, parity;
    bool ok;
};

// Writes its half of every cluster's blocks (even or odd), a cluster at a
// time, and writes the file back now and then while the other CPU writes.
int write_half_clusters(void* arg) {
    auto* w = static_cast<neighbour_writer*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, w->path, O_RDWR, 0);
    w->ok = fd >= 0;
    for (u32 c = 0; c < w->clusters && w->ok; c++) {
        for (u32 k = w->parity; k < w->ratio; k += 2) w->ok = w->ok && put_blocks(fd, w->bs, c * w->ratio + k, 1);
        if (c % 3 == w->parity) w->ok = w->ok && sys_fsync(static_cast<unsigned>(fd)) == 0;
    }
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

}  // namespace

// Both CPUs write neighbouring blocks of the same clusters of one file
// while each writes it back now and then: every cluster is reserved and
// taken once, and the counts come back to their start.
KTEST_SUITE(bigalloc_two_cpus_one_cluster) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("bigalloc", "bigalloc_1k")) {
        ext4_image_fixture m(image, "b2", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        ext4_volume_info* sbi = m.info();
        const u32 bs = static_cast<u32>(sbi->s_sb->s_blocksize), R = sbi->s_cluster_ratio;
        const counts start = counters(sbi);
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/two", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        const u32 clusters = 48;
        neighbour_writer a = {p, bs, R, clusters, 0, false}, b = {p, bs, R, clusters, 1, false};
        if (!ext4_on_both_cpus(write_half_clusters, &a, &b)) {
            write_half_clusters(&a);
            write_half_clusters(&b);
        }
        KT_EXPECT(t, a.ok && b.ok);
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        // Data clusters and any tree blocks, each counted once.
        const u64 cluster_sectors = static_cast<u64>(R) * bs / 512;
        KT_EXPECT_EQ(t, i->i_blocks % cluster_sectors, 0ULL);
        KT_EXPECT(t, i->i_blocks / cluster_sectors >= clusters && i->i_blocks / cluster_sectors <= clusters + 2);
        KT_EXPECT_EQ(t, static_cast<u64>(start.free - counters(sbi).free), i->i_blocks / cluster_sectors);
        bool same_cluster = true;
        for (u32 c = 0; c < clusters; c++)
            for (u32 k = 1; k < R; k++) same_cluster = same_cluster && phys(i, c * R + k) == phys(i, c * R) + k;
        KT_EXPECT(t, same_cluster);
        KT_EXPECT(t, blocks_hold(fd, bs, 0, clusters * R));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, sys_unlink(p), 0L);
        sys_sync();
        KT_EXPECT_EQ(t, counters(sbi).free, start.free);
        KT_EXPECT_EQ(t, counters(sbi).dirty, start.dirty);
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

// A volume with no cluster left for the writer (the pool held back for
// allocations that must not fail raised to every free cluster): a write
// needing a new cluster is refused, but a write into a hole of a cluster
// the file holds needs no space and goes in, into that cluster.
KTEST_SUITE(bigalloc_full_volume_own_cluster) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("bigalloc", "bigalloc_1k")) {
        ext4_image_fixture m(image, "bf", false);
        KT_ASSERT(t, m.mount(0) == 0);
        unsigned before = t->failures;
        ext4_volume_info* sbi = m.info();
        const u32 bs = static_cast<u32>(sbi->s_sb->s_blocksize), R = sbi->s_cluster_ratio;
        char p[80];
        long fd = sys_openat(AT_FDCWD, m.at("/own", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        KT_EXPECT(t, put_blocks(fd, bs, 0, 1));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        const u64 c0 = phys(i, 0);
        const s64 resv = atomic64_read(&sbi->s_resv_clusters);
        const counts full = counters(sbi);
        atomic64_set(&sbi->s_resv_clusters, full.free);
        // Block R needs a cluster; block 1 (and, on 1 KiB blocks, block 5 in
        // the cluster's second page) does not.
        KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), "x", 1, 0, R * bs, 0), static_cast<long>(-ENOSPC));
        KT_EXPECT(t, put_blocks(fd, bs, 1, 1));
        if (R > 5) KT_EXPECT(t, put_blocks(fd, bs, 5, 1));
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
        KT_EXPECT_EQ(t, phys(i, 1), c0 + 1);
        if (R > 5) KT_EXPECT_EQ(t, phys(i, 5), c0 + 5);
        KT_EXPECT_EQ(t, EXT4_I(i)->i_reserved_data_blocks, 0u);
        KT_EXPECT_EQ(t, counters(sbi).dirty, full.dirty);
        KT_EXPECT_EQ(t, counters(sbi).free, full.free);
        atomic64_set(&sbi->s_resv_clusters, resv);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        fd = sys_openat(AT_FDCWD, p, O_RDONLY, 0);
        KT_EXPECT(t, fd >= 0 && blocks_hold(fd, bs, 0, 2));
        if (R > 5) KT_EXPECT(t, blocks_hold(fd, bs, 5, 1));
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_EXPECT_EQ(t, static_cast<u64>(counters(m.info()).free), ext4_count_free_clusters(m.info()->s_sb));
        m.umount();
        if (t->failures != before) printk("  image %s\n", image);
    }
}

void ext4_full_cluster_host_volume(ktest* t, const char* root) {
    path pt;
    if (kern_path(root, 0, &pt)) return;
    ext4_volume_info* sbi = EXT4_SB(pt.dentry->d_inode->i_sb);
    path_put(&pt);
    const u32 R = sbi->s_cluster_ratio, bs = static_cast<u32>(sbi->s_sb->s_blocksize);
    if (R == 1) return;
    char p[96];
    snprintf(p, sizeof(p), "%s/own_cluster", root);
    long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT, 0644);
    if (!KT_EXPECT(t, fd >= 0)) return;
    KT_EXPECT(t, put_blocks(fd, bs, 0, 1));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    // Nothing left to reserve: the hole of the file's own cluster still
    // takes its block.
    const s64 resv = atomic64_read(&sbi->s_resv_clusters);
    atomic64_set(&sbi->s_resv_clusters, percpu_counter_sum(&sbi->s_freeclusters_counter));
    KT_EXPECT(t, put_blocks(fd, bs, R - 1, 1));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    atomic64_set(&sbi->s_resv_clusters, resv);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// A fast symbolic link with an attribute block: the block counts one
// cluster, and the link stays fast (its text in the inode) when read again.
KTEST_SUITE(bigalloc_fast_symlink_with_attribute_block) {
    kernel_ds_scope ds;
    for (const char* image : values<const char*>("bigalloc", "bigalloc_1k")) {
        ext4_image_fixture m(image, "bsl", false);
        KT_ASSERT(t, m.mount(0) == 0);
        char p[80];
        m.at("/fast_link", p, sizeof(p));
        static char value[512];
        memset(value, 'v', sizeof(value));
        KT_EXPECT_EQ(t, sys_lsetxattr(p, "trusted.big", value, sizeof(value), 0), 0L);
        m.umount();
        KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
        inode* i = ext4_inode_of(p);
        KT_ASSERT(t, i);
        KT_EXPECT(t, EXT4_I(i)->i_file_acl != 0);
        KT_EXPECT(t, ext4_inode_is_fast_symlink(i));
        char target[64] = {};
        KT_EXPECT_EQ(t, sys_readlink(p, target, sizeof(target) - 1), 11L);
        KT_EXPECT_STREQ(t, target, "files/f_100");
        m.umount();
        if (t->failures) printk("  image %s\n", image);
    }
}
