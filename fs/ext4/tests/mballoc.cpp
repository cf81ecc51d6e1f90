// Where the allocator puts data: requests widened to their size class and
// clipped by the file's neighbouring runs and preallocated space; small
// files of one CPU side by side in its locality group whichever task
// writes them; large files following the stream position; the search's
// tunables steering it; and extreme tunable values written by root (and
// refused to a user) leaving a volume that still allocates and frees.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <uapi/ulvek/falloc.h>

#include "../mballoc.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);

namespace {

// The physical block of a file's logical block, 0 for a hole.
u64 phys_block(const char* file_path, u32 lblk) {
    path p;
    if (kern_path(file_path, WALK_FOLLOW, &p)) return 0;
    struct ext4_map_blocks map = {};
    map.m_lblk = lblk;
    map.m_len = 1;
    int n = ext4_map_blocks(nullptr, p.dentry->d_inode, &map, 0);
    path_put(&p);
    return n > 0 ? map.m_pblk : 0;
}

// Writes `bytes` of a pattern named by `fill` and syncs it with the file
// open (as a writer growing it would); false on any error. Writers run on
// both CPUs at once: each has its own buffer.
bool write_synced(const char* file_path, u32 bytes, u8 fill) {
    constexpr u32 CHUNK = 4096;
    char* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    long fd = buf ? sys_openat(AT_FDCWD, file_path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -ENOMEM;
    if (fd < 0) {
        kfree(buf);
        return false;
    }
    memset(buf, fill, CHUNK);
    bool ok = true;
    for (u32 off = 0; ok && off < bytes; off += CHUNK) {
        u32 n = min(CHUNK, bytes - off);
        ok = sys_write(static_cast<unsigned>(fd), buf, n) == static_cast<long>(n);
    }
    kfree(buf);
    ok = ok && sys_fsync(static_cast<unsigned>(fd)) == 0;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

bool reads_back(const char* file_path, u32 bytes, u8 fill) {
    constexpr u32 CHUNK = 4096;
    char* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    long fd = buf ? sys_openat(AT_FDCWD, file_path, O_RDONLY, 0) : -ENOMEM;
    u32 total = 0;
    bool ok = fd >= 0;
    for (long n; ok && (n = sys_read(static_cast<unsigned>(fd), buf, CHUNK)) > 0; total += static_cast<u32>(n))
        ok = !memchr_inv(buf, fill, static_cast<size_t>(n));
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    kfree(buf);
    return ok && total == bytes;
}

u64 free_blocks(const char* dir) {
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

// /sys of the suite's own, to write one volume's attributes through.
struct attrs {
    scratch_fs sys{"mbsys", "sysfs"};
    char id[40];
    explicit attrs(ext4_image_fixture& m) { snprintf(id, sizeof(id), "%s", m.info()->s_sb->s_id); }
    long set(const char* name, const char* text) const {
        char p[96];
        snprintf(p, sizeof(p), "/mbsys/fs/ext4/%s/%s", id, name);
        return write_file(p, text, O_WRONLY);
    }
};

}  // namespace

// A data request against the window it is widened to (4 KiB blocks): the
// policy (exact for the last piece of a closed file, the CPU's locality
// group for a small one, a stream otherwise), the size class and where it
// starts, the neighbours' and preallocated space's clipping with the goal
// next to a neighbour, and requests left as asked when the neighbours do
// not match the file.
KTEST_SUITE(request_normalisation) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "mbnorm", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_volume_info* sbi = m.info();
    KT_ASSERT(t, sbi->s_sb->s_blocksize_bits == 12);
    char p[80];
    m.at("/norm", p, sizeof(p));
    constexpr u32 DFL = 0xFFFFFFF0, CPG = ~0u;
    constexpr u16 STREAM = ALLOC_STREAM_ALLOC, GROUP = ALLOC_HINT_GROUP_ALLOC, EXACT = ALLOC_HINT_NOPREALLOC,
                  GOAL = ALLOC_HINT_TRY_GOAL;
    struct row {
        const char* what;
        u32 isize;  // blocks
        bool open;  // a writer holds the file
        u32 stream_req, group_prealloc;
        u32 logical, len;
        u32 lleft, pleft, lright, pright;
        u32 pa_start, pa_len;  // a preallocated window of the file (pa_len 0: none)
        u16 flags;             // which of STREAM, GROUP, EXACT and GOAL are set
        u32 g_logical, g_len, goal;
    };
    const row rows[] = {
        {"last piece of a closed file", 3, false, DFL, DFL, 0, 3, 0, 0, 0, 0, 0, 0, EXACT, 0, 3, 0},
        {"small open file", 3, true, DFL, DFL, 0, 3, 0, 0, 0, 0, 0, 0, GROUP, 0, 512, 0},
        {"mb_stream_req 0", 3, true, 0, DFL, 0, 3, 0, 0, 0, 0, 0, 0, STREAM, 0, 4, 0},
        {"mb_group_prealloc 0", 3, true, DFL, 0, 0, 3, 0, 0, 0, 0, 0, 0, STREAM, 0, 4, 0},
        {"mb_group_prealloc 64", 3, true, DFL, 64, 0, 3, 0, 0, 0, 0, 0, 0, GROUP, 0, 64, 0},
        {"mb_group_prealloc past a group", 3, true, DFL, 0xFFFFFFFF, 0, 3, 0, 0, 0, 0, 0, 0, GROUP, 0, CPG, 0},
        {"100 KiB file", 25, true, DFL, DFL, 20, 5, 0, 0, 0, 0, 0, 0, STREAM, 0, 32, 0},
        {"left neighbour", 25, true, DFL, DFL, 20, 5, 19, 1000, 0, 0, 0, 0, STREAM | GOAL, 20, 12, 1001},
        {"right neighbour", 25, true, DFL, DFL, 4, 2, 0, 0, 10, 2000, 0, 0, STREAM | GOAL, 0, 10, 1990},
        {"both neighbours", 25, true, DFL, DFL, 4, 2, 3, 1000, 10, 2000, 0, 0, STREAM | GOAL, 4, 6, 1001},
        {"left neighbour past the block", 25, true, DFL, DFL, 4, 2, 50, 1000, 0, 0, 0, 0, STREAM, 4, 2, 0},
        {"3 MiB file", 768, true, DFL, DFL, 256, 16, 0, 0, 0, 0, 0, 0, STREAM, 0, 512, 0},
        {"6 MiB file", 1536, true, DFL, DFL, 1536, 16, 0, 0, 0, 0, 0, 0, STREAM, 1024, 1024, 0},
        {"64 MiB file", 16384, true, DFL, DFL, 4096, 2048, 0, 0, 0, 0, 0, 0, STREAM, 4096, 2048, 0},
        {"preallocated after the block", 25, true, DFL, DFL, 4, 2, 0, 0, 0, 0, 16, 8, STREAM, 0, 16, 0},
        {"preallocated before the block", 25, true, DFL, DFL, 4, 2, 0, 0, 0, 0, 0, 2, STREAM, 2, 30, 0},
        {"preallocated over the block", 25, true, DFL, DFL, 4, 2, 0, 0, 0, 0, 0, 8, STREAM, 4, 2, 0},
    };
    const u32 stream0 = sbi->s_mb_stream_request, group0 = sbi->s_mb_group_prealloc;
    for (const row& r : rows) {
        sbi->s_mb_stream_request = r.stream_req == DFL ? stream0 : r.stream_req;
        sbi->s_mb_group_prealloc = r.group_prealloc == DFL ? group0 : r.group_prealloc;
        long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, r.isize << 12, 0), 0L);
        if (!r.open) ignore_result(sys_close(static_cast<unsigned>(fd)));
        path pt;
        KT_ASSERT(t, kern_path(p, WALK_FOLLOW, &pt) == 0);
        inode* i = pt.dentry->d_inode;
        ext4_prealloc_space pa = {};
        spin_lock_init(&pa.pa_lock);
        pa.pa_lstart = r.pa_start;
        pa.pa_len = static_cast<int>(r.pa_len);
        if (r.pa_len) list_add(&pa.pa_inode_list, &EXT4_I(i)->i_prealloc_list);
        ext4_alloc_request ar = {i, r.len, r.logical, r.lleft, r.lright, 0, r.pleft, r.pright, ALLOC_HINT_DATA};
        ext4_allocation_context ac;
        ext4_mb_initialize_context(&ac, &ar);
        ext4_mb_normalize_request(&ac, &ar);
        u16 flags = ac.ac_flags & (STREAM | GROUP | EXACT | GOAL);
        u32 goal = flags & GOAL ? static_cast<u32>(ext4_group_first_block_no(sbi->s_sb, ac.ac_g_ex.fe_group) +
                                                    static_cast<u32>(ac.ac_g_ex.fe_start))
                                : 0;
        bool same = flags == r.flags && ac.ac_g_ex.fe_logical == r.g_logical &&
                    ac.ac_g_ex.fe_len == static_cast<int>(r.g_len == CPG ? sbi->s_clusters_per_group : r.g_len) &&
                    goal == r.goal;
        if (!KT_EXPECT(t, same))
            printk("  %s: flags %#x window %u+%d goal %u\n", r.what, flags, ac.ac_g_ex.fe_logical, ac.ac_g_ex.fe_len,
                   goal);
        ext4_mb_release_context(&ac);
        if (r.pa_len) list_del(&pa.pa_inode_list);
        path_put(&pt);
        if (r.open) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    sbi->s_mb_stream_request = stream0;
    sbi->s_mb_group_prealloc = group0;
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    m.umount();
}

namespace {

struct small_writer {
    ext4_image_fixture* m;
    int cpu, first, count;
    int errors;
};

int write_small_files(void* arg) {
    auto* w = static_cast<small_writer*>(arg);
    kernel_ds_scope ds;
    for (int k = w->first; k < w->first + w->count; k++) {
        char rel[24], p[80];
        snprintf(rel, sizeof(rel), "/lg%d_%d", w->cpu, k);
        w->errors += !write_synced(w->m->at(rel, p, sizeof(p)), 8192, static_cast<u8>('a' + w->cpu * 8 + k));
    }
    return 0;
}

}  // namespace

// Small files written on one CPU lie one after the other in that CPU's
// locality group, also when another task of the same CPU writes the next
// ones, and apart from the other CPU's; they read back and give their
// blocks back when they go.
KTEST_SUITE(locality_groups_two_cpus) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("ext4", "mblg", false);
    KT_ASSERT(t, m.mount(0) == 0);
    u64 free0 = free_blocks(m.dir());
    constexpr int PER_ROUND = 4, ROUNDS = 2, FILES = PER_ROUND * ROUNDS;
    // Each round's CPU 1 side is a new thread.
    for (int round = 0; round < ROUNDS; round++) {
        small_writer a = {&m, 0, round * PER_ROUND, PER_ROUND, 0}, b = {&m, 1, round * PER_ROUND, PER_ROUND, 0};
        KT_ASSERT(t, ext4_on_both_cpus(write_small_files, &a, &b));
        KT_EXPECT_EQ(t, a.errors + b.errors, 0);
    }
    u64 lo[2] = {~0ULL, ~0ULL}, hi[2] = {0, 0};
    for (int cpu = 0; cpu < 2; cpu++) {
        u64 prev = 0;
        for (int k = 0; k < FILES; k++) {
            char rel[24], p[80];
            snprintf(rel, sizeof(rel), "/lg%d_%d", cpu, k);
            u64 b0 = phys_block(m.at(rel, p, sizeof(p)), 0), b1 = phys_block(p, 1);
            KT_EXPECT(t, b0 && b1 == b0 + 1);
            if (k && !KT_EXPECT_EQ(t, b0, prev + 2)) printk("  CPU %d file %d\n", cpu, k);
            KT_EXPECT(t, reads_back(p, 8192, static_cast<u8>('a' + cpu * 8 + k)));
            prev = b0;
            lo[cpu] = min(lo[cpu], b0);
            hi[cpu] = max(hi[cpu], b1);
        }
    }
    KT_EXPECT(t, hi[0] < lo[1] || hi[1] < lo[0]);
    for (int cpu = 0; cpu < 2; cpu++)
        for (int k = 0; k < FILES; k++) {
            char rel[24], p[80];
            snprintf(rel, sizeof(rel), "/lg%d_%d", cpu, k);
            KT_EXPECT_EQ(t, sys_unlink(m.at(rel, p, sizeof(p))), 0L);
        }
    KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
    m.umount();
}

// A large file goes where the last stream allocation was, not to its
// inode's groups; with mb_stream_req above its size the same file is a
// small one and goes to its locality group, near its inode's goal.
KTEST_SUITE(stream_placement) {
    kernel_ds_scope ds;
    ext4_image_fixture m("sparse_super2", "mbstream", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_volume_info* sbi = m.info();
    super_block* sb = sbi->s_sb;
    KT_ASSERT(t, sbi->s_groups_count > 13);
    attrs v(m);
    KT_ASSERT(t, v.sys.ok());
    constexpr u32 STREAM_GROUP = 12, BYTES = 256 << 10;
    sbi->s_mb_last_group = STREAM_GROUP;
    sbi->s_mb_last_start = 0;
    char p[80];
    KT_EXPECT(t, write_synced(m.at("/stream", p, sizeof(p)), BYTES, 's'));
    for (u32 k = 0; k < BYTES >> sb->s_blocksize_bits; k += 37)
        KT_EXPECT_EQ(t, ext4_get_group_number(sb, phys_block(p, k)), STREAM_GROUP);
    KT_EXPECT_EQ(t, sbi->s_mb_last_group, STREAM_GROUP);
    KT_EXPECT(t, reads_back(p, BYTES, 's'));

    KT_EXPECT_EQ(t, v.set("mb_stream_req", "100000"), 6L);
    sbi->s_mb_last_group = STREAM_GROUP;
    KT_EXPECT(t, write_synced(m.at("/grouped", p, sizeof(p)), BYTES, 'g'));
    u32 group = ext4_get_group_number(sb, phys_block(p, 0));
    KT_EXPECT(t, group != STREAM_GROUP);
    KT_EXPECT(t, reads_back(p, BYTES, 'g'));
    m.umount();
}

namespace {

// A 64 KiB file grown while open: a power-of-two window.
void power_of_two_request(ktest* t, ext4_image_fixture& m) {
    char p[80];
    KT_EXPECT(t, write_synced(m.at("/pow2", p, sizeof(p)), 64 << 10, 'p'));
}

// A file of 64 pages with every other page punched out, then a closed
// file of 6 pages: no free extent before the holes fits it exactly (the
// buddy's chunks in front of the file make 4 + 16 + 32 blocks of 1 KiB),
// so its search goes on through the 32 one-page holes.
void fragmented_request(ktest* t, ext4_image_fixture& m) {
    char p[80];
    KT_ASSERT(t, write_synced(m.at("/frag", p, sizeof(p)), 64 << 12, 'f'));
    long fd = sys_openat(AT_FDCWD, p, O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    for (u32 k = 0; k < 64; k += 2)
        KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, k << 12, 0, 4096, 0), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    static char buf[6 << 12];
    memset(buf, 'v', sizeof(buf));
    fd = sys_openat(AT_FDCWD, m.at("/five", p, sizeof(p)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), static_cast<long>(sizeof(buf)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    sys_sync();
    KT_EXPECT(t, reads_back(p, sizeof(buf), 'v'));
}

}  // namespace

// The search's tunables steer it: mb_order2_req decides whether a
// power-of-two request looks for an aligned chunk first (counted as a
// 2^N hit), mb_max_to_scan how many extents a search weighs before it
// stops with the best so far (counted as a break).
KTEST_SUITE(search_tunables) {
    kernel_ds_scope ds;
    struct row {
        const char* name;
        const char* value;
        void (*workload)(ktest*, ext4_image_fixture&);
        atomic_t ext4_volume_info::*counter;
        int delta;
    };
    const row rows[] = {
        {"mb_order2_req", "2", power_of_two_request, &ext4_volume_info::s_bal_2orders, 1},
        {"mb_order2_req", "8", power_of_two_request, &ext4_volume_info::s_bal_2orders, 0},
        {"mb_max_to_scan", "4", fragmented_request, &ext4_volume_info::s_bal_breaks, 1},
        {"mb_max_to_scan", "200", fragmented_request, &ext4_volume_info::s_bal_breaks, 0},
    };
    for (const row& r : rows) {
        // Groups past the first of their flexible group: aligned chunks
        // are looked for there.
        ext4_image_fixture m("sparse_super2", "mbtune", false);
        KT_ASSERT(t, m.mount(0) == 0);
        ext4_volume_info* sbi = m.info();
        attrs v(m);
        KT_ASSERT(t, v.sys.ok());
        KT_EXPECT_EQ(t, v.set("mb_stats", "1"), 1L);
        // Every data request a stream, so that requests get windows.
        KT_EXPECT_EQ(t, v.set("mb_stream_req", "0"), 1L);
        KT_EXPECT_EQ(t, v.set(r.name, r.value), static_cast<long>(strlen(r.value)));
        int before = atomic_read(&(sbi->*r.counter));
        r.workload(t, m);
        if (!KT_EXPECT_EQ(t, atomic_read(&(sbi->*r.counter)) - before, r.delta)) printk("  %s %s\n", r.name, r.value);
        m.umount();
    }
}

namespace {

struct mixed_writer {
    ext4_image_fixture* m;
    int side;
    int errors;
};

constexpr u32 MIXED_SIZES[] = {1024, 12 << 10, 100 << 10, 1 << 20};

int write_mixed(void* arg) {
    auto* w = static_cast<mixed_writer*>(arg);
    kernel_ds_scope ds;
    for (u32 k = 0; k < ARRAY_SIZE(MIXED_SIZES); k++) {
        char rel[24], p[80];
        snprintf(rel, sizeof(rel), "/mix%d_%u", w->side, k);
        u8 fill = static_cast<u8>('A' + w->side * 4 + k);
        w->m->at(rel, p, sizeof(p));
        w->errors += !write_synced(p, MIXED_SIZES[k], fill) || !reads_back(p, MIXED_SIZES[k], fill);
    }
    return 0;
}

}  // namespace

// The tunables are root's: a user may not write them. Root may write any
// number; with each tunable at 0, at 1 and at the largest value, files of
// 1 KiB to 1 MiB written on both CPUs read back, and give every block back
// when they go.
KTEST_SUITE(hostile_tunables) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "mbhost", false);
    KT_ASSERT(t, m.mount(0) == 0);
    attrs v(m);
    KT_ASSERT(t, v.sys.ok());
    const char* const names[] = {"mb_stats", "mb_max_to_scan", "mb_min_to_scan", "mb_order2_req", "mb_stream_req",
                                 "mb_group_prealloc"};
    {
        as_user u;
        for (const char* n : names) KT_EXPECT_EQ(t, v.set(n, "7"), -EACCES);
    }
    u64 free0 = free_blocks(m.dir());
    const char* const values[] = {"0", "1", "4294967295"};
    for (const char* value : values) {
        for (const char* n : names)
            if (!KT_EXPECT_EQ(t, v.set(n, value), static_cast<long>(strlen(value)))) printk("  %s <- %s\n", n, value);
        mixed_writer a = {&m, 0, 0}, b = {&m, 1, 0};
        if (num_online_cpus() < 2 || !ext4_on_both_cpus(write_mixed, &a, &b)) write_mixed(&a);
        if (!KT_EXPECT_EQ(t, a.errors + b.errors, 0)) printk("  tunables at %s\n", value);
        for (int side = 0; side < 2; side++)
            for (u32 k = 0; k < ARRAY_SIZE(MIXED_SIZES); k++) {
                char rel[24], p[80];
                snprintf(rel, sizeof(rel), "/mix%d_%u", side, k);
                ignore_result(sys_unlink(m.at(rel, p, sizeof(p))));
            }
        KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
        KT_EXPECT_EQ(t, percpu_counter_sum(&m.info()->s_dirtyclusters_counter), 0LL);
    }
    m.umount();
}

// Group records come from one slab cache per block size, shared by the
// volumes of that size and named for it in /proc/slabinfo; a size beyond
// the largest block is refused.
KTEST_SUITE(groupinfo_slab_caches) {
    kernel_ds_scope ds;
    struct {
        size_t blocksize;
        int err;
    } const sizes[] = {{512, 0}, {1024, 0}, {3000, 0}, {4096, 0}, {1 << 17, 0}, {(1 << 17) + 1, -EINVAL}, {1 << 18, -EINVAL}};
    for (const auto& c : sizes)
        if (!KT_EXPECT_EQ(t, ext4_groupinfo_create_slab(c.blocksize), c.err)) printk("  block size %zu\n", c.blocksize);
    for (const char* name : values<const char*>("csum_1k", "ext4")) {
        ext4_image_fixture m(name, "gi", false);
        KT_EXPECT_EQ(t, m.mount(0), 0);
        m.umount();
    }
    scratch_fs proc{"mbproc", "proc"};
    KT_ASSERT(t, proc.ok());
    static char text[16384];
    long n = read_file("/mbproc/slabinfo", text, sizeof(text) - 1);
    KT_ASSERT(t, n > 0);
    text[n] = 0;
    KT_EXPECT(t, strstr(text, "\next4_groupinfo_1k "));
    KT_EXPECT(t, strstr(text, "\next4_groupinfo_4k "));
}

// Space running short meets a group whose block bitmap cannot be read: its
// preallocated space stays as it is and nothing is counted as given back.
KTEST_SUITE(discard_group_preallocations_unreadable_bitmap) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "mbdg", false);
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    const unsigned bs = static_cast<unsigned>(sb->s_blocksize);
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/pa", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    static char buf[4096];
    memset(buf, 0x3c, sizeof(buf));
    // Past the small-file size: the file's own preallocation takes the
    // rest of its window.
    for (int k = 0; k < 20; k++) KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)), 4096L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    sys_sync();
    ext4_incore_inode* ei = EXT4_I(ext4_inode_of(p));
    KT_ASSERT(t, !list_empty(&ei->i_prealloc_list));
    auto* pa = container_of(ei->i_prealloc_list.next, ext4_prealloc_space, pa_inode_list);
    const int pa_free = pa->pa_free;
    KT_ASSERT(t, pa_free > 0);
    u32 group;
    ext4_get_group_no_and_offset(sb, pa->pa_pstart, &group, nullptr);
    const u64 bitmap_block = ext4_block_bitmap(sb, ext4_get_group_desc(sb, group, nullptr));
    // The bitmap leaves the cache, and the disk fails its next read.
    invalidate_bh_lrus();
    ignore_result(invalidate_mapping_pages(sb->s_bdev->bd_inode->i_mapping, 0, ~0UL));
    buffer_head* cached = __find_get_block(sb->s_bdev, bitmap_block, bs);
    KT_EXPECT(t, !cached);
    brelse(cached);
    m.ram()->fail_first = bitmap_block * (bs / 512);
    m.ram()->fail_count = bs / 512;
    m.ram()->fail_rw = 0;
    m.ram()->fail_times = 1;
    KT_EXPECT_EQ(t, ext4_mb_discard_group_preallocations(sb, group, 1000), 0u);
    m.ram()->fail_times = 0;
    KT_EXPECT(t, !list_empty(&ei->i_prealloc_list));
    KT_EXPECT(t, !pa->pa_deleted && pa->pa_free == pa_free);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    m.umount();
}
