// The shape of extent trees as runs come and go: a full leaf whose next
// leaf has room passes a run on to it instead of splitting, a tree shrunk to
// one small leaf goes back into the inode at the next insertion, and tree
// blocks leaving the tree keep no reference on their cached buffers.
#include <uapi/ulvek/falloc.h>
#include <uapi/ulvek/fiemap.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../../internal.h"
#include "../extents.h"
#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

ext4_extent_hdr* root_of(inode* ino) { return reinterpret_cast<ext4_extent_hdr*>(EXT4_I(ino)->i_data); }

// The block the root's index entry k points to (a tree of depth 1 or more).
u64 child_of(inode* ino, unsigned k) {
    auto* ix = reinterpret_cast<ext4_extent_index_rec*>(root_of(ino) + 1) + k;
    return ix->ei_child_lo | static_cast<u64>(ix->ei_child_hi) << 32;
}

// References on the cached buffer of block blk of the mounted volume, the
// lookup's own and the CPUs' recent-buffer lists' but; -1 when none is
// cached.
int buffer_refs(inode* ino, u64 blk) {
    invalidate_bh_lrus();
    buffer_head* bh = __find_get_block(ino->i_sb->s_bdev, blk, static_cast<unsigned>(ino->i_sb->s_blocksize));
    if (!bh) return -1;
    invalidate_bh_lrus();
    int refs = atomic_read(&bh->b_refs) - 1;
    brelse(bh);
    return refs;
}

// One-block runs at blocks 0, 2, ..., 2 * (n - 1) of a new file: written
// and synced one by one, or preallocated. The open file, or -1.
long file_of_runs(const char* path, u32 n, bool prealloc) {
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    static char blk[1024];
    memset(blk, 0x5a, sizeof blk);
    for (u32 k = 0; k < n; k++) {
        const u64 off = static_cast<u64>(2 * k) * 1024;
        bool ok = prealloc ? ext4_falloc(fd, 0, static_cast<s64>(off), 1024) == 0
                           : sys_pwrite64(static_cast<unsigned>(fd), blk, 1024, 0, static_cast<u32>(off), 0) == 1024 &&
                                 sys_fsync(static_cast<unsigned>(fd)) == 0;
        if (!ok) {
            sys_close(static_cast<unsigned>(fd));
            return -1;
        }
    }
    return fd;
}

// Writes block blk (of bs bytes) all `byte` and syncs it.
bool write_block(long fd, u32 blk, u8 byte, u32 bs = 1024) {
    static char buf[4096];
    memset(buf, byte, bs);
    return sys_pwrite64(static_cast<unsigned>(fd), buf, bs, 0, blk * bs, 0) == static_cast<long>(bs) &&
           sys_fsync(static_cast<unsigned>(fd)) == 0;
}

}  // namespace

// A first leaf filled by runs appended one after the other (84 to a 1 KiB
// block with its checksum tail) and a second one begun: a run written into
// the hole after the first leaf's last run goes to the front of the second
// leaf, whose key follows it, and no tree block is added.
KTEST_SUITE(extent_insert_into_next_leaf) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "nextleaf", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/next_leaf", path, sizeof path);
    long fd = file_of_runs(path, 90, true);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    ext4_extent_hdr* root = root_of(ino);
    KT_ASSERT(t, root->eh_depth == 1 && root->eh_entries == 2);
    auto* ix = reinterpret_cast<ext4_extent_index_rec*>(root + 1);
    const u32 second = ix[1].ei_block;
    KT_ASSERT(t, second >= 4 && second % 2 == 0);
    const u64 free_before = ext4_free_blocks_at(m.dir());
    KT_ASSERT(t, write_block(fd, second - 1, 0x33));
    KT_EXPECT_EQ(t, root->eh_depth, 1);
    KT_EXPECT_EQ(t, root->eh_entries, 2);
    KT_EXPECT_EQ(t, ix[1].ei_block, second - 1);
    // The written block only: no block for a new leaf.
    KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free_before - 1);
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(second - 1) * 1024, 1024, 0x33));
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(second) * 1024, 1024, 0));
    sys_close(static_cast<unsigned>(fd));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(second - 1) * 1024, 1024, 0x33));
    KT_EXPECT_EQ(t, ext4_extent_count(fd), 91u);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

// Six runs make a tree of depth 1. Cut to three, it keeps its leaf; the
// next run inserted leaves four, which the root holds: the tree goes back
// into the inode and the leaf block is freed, its cached buffer let go.
// A truncate to nothing frees a leaf through the emptied-node path, which
// lets its buffer go too.
KTEST_SUITE(extent_tree_shrinks_into_inode) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "shrink", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/shrink", path, sizeof path);
    long fd = file_of_runs(path, 6, false);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    ext4_extent_hdr* root = root_of(ino);
    KT_ASSERT(t, root->eh_depth == 1 && root->eh_entries == 1);
    const u64 leaf = child_of(ino, 0);
    KT_ASSERT(t, buffer_refs(ino, leaf) == 0);
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 6 * 1024, 6 * 1024) == 0);
    KT_EXPECT_EQ(t, root->eh_depth, 1);
    const u64 free_before = ext4_free_blocks_at(m.dir());
    KT_ASSERT(t, write_block(fd, 7, 0x44));
    KT_EXPECT_EQ(t, root->eh_depth, 0);
    KT_EXPECT_EQ(t, root->eh_entries, 4);
    KT_EXPECT_EQ(t, root->eh_max, 4);
    // One block written, the leaf given back.
    KT_EXPECT_EQ(t, ext4_free_blocks_at(m.dir()), free_before);
    KT_EXPECT(t, buffer_refs(ino, leaf) <= 0);
    for (u32 b = 0; b < 6; b += 2) KT_EXPECT(t, ext4_reads_as(fd, b * 1024, 1024, 0x5a));
    KT_EXPECT(t, ext4_reads_as(fd, 7 * 1024, 1024, 0x44));
    KT_EXPECT(t, ext4_reads_as(fd, 6 * 1024, 1024, 0));
    sys_close(static_cast<unsigned>(fd));

    m.at("/emptied", path, sizeof path);
    fd = file_of_runs(path, 6, false);
    KT_ASSERT(t, fd >= 0);
    ino = ext4_inode_of(path);
    KT_ASSERT(t, ino && root_of(ino)->eh_depth == 1);
    const u64 leaf2 = child_of(ino, 0);
    KT_ASSERT(t, buffer_refs(ino, leaf2) == 0);
    KT_ASSERT(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 0, 0) == 0);
    KT_EXPECT_EQ(t, root_of(ino)->eh_depth, 0);
    KT_EXPECT_EQ(t, root_of(ino)->eh_entries, 0);
    KT_EXPECT(t, buffer_refs(ino, leaf2) <= 0);
    sys_close(static_cast<unsigned>(fd));
    m.umount();

    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    m.at("/shrink", path, sizeof path);
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, ext4_reads_as(fd, 7 * 1024, 1024, 0x44));
    KT_EXPECT_EQ(t, ext4_extent_count(fd), 4u);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

namespace {

// The status-cache entry holding block lblk of the file: its status, or 0
// with none cached; its start and length in *start and *len.
unsigned cached_at(inode* ino, u32 lblk, u32* start, u32* len) {
    ext4_extent_status es;
    if (!ext4_es_lookup_extent(ino, lblk, &es)) return 0;
    *start = es.es_lblk;
    *len = es.es_len;
    return ext4_es_status(&es);
}

}  // namespace

// A read of a hole caches the whole hole: in an empty file all of the
// address space, after the last run everything from its end, before the
// first run everything up to it. Delayed data at the hole's start keeps it
// out of the cache; delayed data further on ends it there.
KTEST_SUITE(extent_hole_cached_whole) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "holes", false);
    KT_ASSERT(t, m.mount(0) == 0);
    struct {
        const char* name;
        int written;  // a run written and synced at this block, or -1
        int delayed;  // a block written and left delayed, or -1
        u32 read;     // the block read
        unsigned want_status;
        u32 want_start, want_len;
    } const cases[] = {
        {"/h_empty", -1, -1, 40, EXTENT_STATUS_HOLE, 0, EXT_MAX_BLOCKS},
        {"/h_after", 3, -1, 40, EXTENT_STATUS_HOLE, 4, EXT_MAX_BLOCKS - 4},
        {"/h_before", 100, -1, 40, EXTENT_STATUS_HOLE, 40, 60},
        {"/h_delay_at_0", -1, 0, 40, 0, 0, 0},
        {"/h_delay_later", 3, 200, 40, EXTENT_STATUS_HOLE, 4, 196},
    };
    for (const auto& c : cases) {
        const unsigned before = t->failures;
        char path[80];
        m.at(c.name, path, sizeof path);
        long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        KT_ASSERT(t, fd >= 0);
        KT_ASSERT(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 1u << 20, 0) == 0);
        if (c.written >= 0) KT_ASSERT(t, write_block(fd, static_cast<u32>(c.written), 0x11));
        if (c.delayed >= 0) {
            char buf[1024];
            memset(buf, 0x22, sizeof buf);
            KT_ASSERT(t, sys_pwrite64(static_cast<unsigned>(fd), buf, 1024, 0, static_cast<u32>(c.delayed) * 1024, 0) == 1024);
        }
        inode* ino = ext4_inode_of(path);
        KT_ASSERT(t, ino);
        // Only what the read finds (the delayed block stays: the cache is
        // its only record).
        const u32 keep = c.delayed >= 0 ? static_cast<u32>(c.delayed) : EXT_MAX_BLOCKS;
        KT_ASSERT(t, ext4_es_remove_extent(ino, 0, keep) == 0);
        if (keep != EXT_MAX_BLOCKS) KT_ASSERT(t, ext4_es_remove_extent(ino, keep + 1, EXT_MAX_BLOCKS - keep - 1) == 0);
        KT_EXPECT(t, ext4_reads_as(fd, static_cast<u64>(c.read) * 1024, 1024, 0));
        u32 start = 0, len = 0;
        // A block far from the read: cached only as part of the whole
        // hole (the next block where nothing is).
        const u32 probe = c.want_status ? c.want_start + c.want_len - 1 : 1;
        const unsigned st = cached_at(ino, probe, &start, &len) & (EXTENT_STATUS_HOLE | EXTENT_STATUS_DELAYED);
        if (c.want_status) {
            KT_EXPECT_EQ(t, st, c.want_status);
            KT_EXPECT_EQ(t, start, c.want_start);
            KT_EXPECT_EQ(t, len, c.want_len);
        } else {
            KT_EXPECT_EQ(t, st, 0u);
        }
        if (t->failures != before) printk("  case %s\n", c.name);
        sys_close(static_cast<unsigned>(fd));
    }
    m.umount();
}

namespace {

// Leaves the tree's leaves as if just read from the disk (not yet
// checked) and the status cache empty; the file's data is on the disk.
void forget_leaves(inode* ino) {
    ignore_result(ext4_es_remove_extent(ino, 0, EXT_MAX_BLOCKS));
    for (unsigned k = 0; k < root_of(ino)->eh_entries; k++) {
        const unsigned bs = static_cast<unsigned>(ino->i_sb->s_blocksize);
        buffer_head* bh = __find_get_block(ino->i_sb->s_bdev, child_of(ino, k), bs);
        if (!bh) continue;
        clear_buffer_flag(bh, BUF_VERIFIED);
        brelse(bh);
    }
}

}  // namespace

// A leaf read and checked for the first time puts all its runs, and the
// holes between them, into the status cache. A removal's lookups leave
// them out: a leaf read midway would cache runs whose blocks it frees, and
// reads would then find the old blocks.
KTEST_SUITE(extent_leaf_read_fills_cache) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "leafcache", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/leaf_cache", path, sizeof path);
    // Runs at blocks 0, 2, ..., 198: two leaves below the root.
    long fd = file_of_runs(path, 100, false);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino && root_of(ino)->eh_depth == 1 && root_of(ino)->eh_entries == 2);
    const u32 second = (reinterpret_cast<ext4_extent_index_rec*>(root_of(ino) + 1) + 1)->ei_block;
    KT_ASSERT(t, second > 102);
    constexpr unsigned KIND = EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_HOLE;
    u32 start = 0, len = 0;
    forget_leaves(ino);
    struct ext4_map_blocks map = {};
    map.m_lblk = 0;
    map.m_len = 1;
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, ino, &map, 0), 1);
    KT_EXPECT_EQ(t, cached_at(ino, 100, &start, &len) & KIND, static_cast<unsigned>(EXTENT_STATUS_WRITTEN));
    KT_EXPECT(t, start == 100 && len == 1);
    KT_EXPECT_EQ(t, cached_at(ino, 101, &start, &len) & KIND, static_cast<unsigned>(EXTENT_STATUS_HOLE));
    KT_EXPECT(t, start == 101 && len == 1);
    KT_EXPECT_EQ(t, cached_at(ino, second, &start, &len), 0u);  // the other leaf was not read
    // A checked leaf is not fed again.
    KT_ASSERT(t, ext4_es_remove_extent(ino, 0, EXT_MAX_BLOCKS) == 0);
    KT_EXPECT_EQ(t, ext4_map_blocks(nullptr, ino, &map, 0), 1);
    KT_EXPECT_EQ(t, cached_at(ino, 100, &start, &len), 0u);
    // A punch whose lookups are the first reads of the leaf.
    forget_leaves(ino);
    KT_EXPECT_EQ(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 20 * 1024, 40 * 1024), 0L);
    KT_EXPECT_EQ(t, cached_at(ino, 40, &start, &len) & EXTENT_STATUS_WRITTEN, 0u);
    KT_EXPECT(t, ext4_reads_as(fd, 40 * 1024, 1024, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 58 * 1024, 1024, 0));
    KT_EXPECT(t, ext4_reads_as(fd, 60 * 1024, 1024, 0x5a));
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

// A swap whose lookups are the first reads of a leaf: the status cache
// must not keep the runs as they were before the exchange.
KTEST_SUITE(extent_swap_through_an_unread_leaf) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "swapleaf", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p1[80], p2[80];
    m.at("/swap_leaf_one", p1, sizeof p1);
    m.at("/swap_leaf_two", p2, sizeof p2);
    long f1 = file_of_runs(p1, 100, false);
    long f2 = sys_openat(AT_FDCWD, p2, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, f1 >= 0 && f2 >= 0);
    KT_ASSERT(t, write_block(f2, 0, 0x77));
    inode* i1 = ext4_inode_of(p1);
    inode* i2 = ext4_inode_of(p2);
    KT_ASSERT(t, i1 && i2 && root_of(i1)->eh_depth == 1);
    auto block_of = [&](inode* ino, u32 lblk) {
        struct ext4_map_blocks map = {};
        map.m_lblk = lblk;
        map.m_len = 1;
        return ext4_map_blocks(nullptr, ino, &map, 0) == 1 ? map.m_pblk : 0;
    };
    const u64 phys1 = block_of(i1, 0), phys2 = block_of(i2, 0), phys_other = block_of(i1, 2);
    KT_ASSERT(t, phys1 && phys2 && phys_other);
    forget_leaves(i1);
    handle_t* handle = ext4_journal_start(i1, EXT4_HT_MOVE_EXTENTS, 64);
    KT_ASSERT(t, !IS_ERR(handle));
    lock_two_nondirectories(i1, i2);
    ext4_double_down_write_data_sem(i1, i2);
    int err = 0;
    const u32 done = ext4_swap_extents(handle, i1, i2, 0, 0, 1, 0, &err);
    ext4_double_up_write_data_sem(i1, i2);
    unlock_two_nondirectories(i1, i2);
    KT_EXPECT_EQ(t, ext4_journal_stop(handle), 0);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, done, 1u);
    KT_EXPECT_EQ(t, block_of(i1, 0), phys2);
    KT_EXPECT_EQ(t, block_of(i2, 0), phys1);
    KT_EXPECT_EQ(t, block_of(i1, 2), phys_other);
    sys_close(static_cast<unsigned>(f1));
    sys_close(static_cast<unsigned>(f2));
    m.umount();
}

// A leaf below the root that holds no run is a damaged tree, not a hole: a
// read there fails with EIO and the error is reported.
KTEST_SUITE(extent_empty_leaf_refused) {
    kernel_ds_scope ds;
    ext4_image_fixture m("uninit_bg", "emptyleaf", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/empty_leaf", path, sizeof path);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    const u32 bs = static_cast<u32>(ino->i_sb->s_blocksize);
    for (u32 k = 0; k < 6; k++) KT_ASSERT(t, write_block(fd, 2 * k, 0x5a, bs));
    sys_close(static_cast<unsigned>(fd));
    KT_ASSERT(t, root_of(ino)->eh_depth == 1);
    const u64 leaf = child_of(ino, 0);
    m.umount();
    KT_ASSERT(t, m.replug());
    auto* eh = reinterpret_cast<ext4_extent_hdr*>(m.disk() + leaf * bs);
    KT_ASSERT(t, eh->eh_signature == 0xF30A && eh->eh_entries == 6);
    eh->eh_entries = 0;
    KT_ASSERT(t, m.mount(0, "errors=continue") == 0);
    fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    printk(KERN_INFO "extent_empty_leaf_refused: damaged\n");
    char buf[64];
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, sizeof buf, 0, 3 * bs, 0), static_cast<long>(-EIO));
    KT_EXPECT(t, log_count("bad extent address lblock: ", "extent_empty_leaf_refused: damaged") >= 1);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

namespace {

// Preallocated one-block runs at every other block of a new file until
// its root reaches depth and holds `entries` entries; the open file, or -1.
long grow_to(const char* path, u16 depth, u16 entries) {
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    inode* ino = ext4_inode_of(path);
    for (u32 k = 0; ino && k < 20000; k++) {
        if (ext4_falloc(fd, 0, static_cast<s64>(2 * k) * 1024, 1024)) break;
        if (root_of(ino)->eh_depth == depth && root_of(ino)->eh_entries == entries) return fd;
    }
    sys_close(static_cast<unsigned>(fd));
    return -1;
}

}  // namespace

// A tree two index levels deep: punching out every run of the first leaf
// under the second index block takes that leaf's entry out of the index
// block, whose new first key goes up into the root. A run then allocated
// just before that key is found where the keys say, not refused as a
// damaged tree.
KTEST_SUITE(extent_removed_leaf_key_goes_up) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "rmidx", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/rm_idx", path, sizeof path);
    long fd = grow_to(path, 2, 2);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    buffer_head* bh = __bread(ino->i_sb->s_bdev, child_of(ino, 1), static_cast<unsigned>(ino->i_sb->s_blocksize));
    KT_ASSERT(t, bh);
    auto* ieh = reinterpret_cast<ext4_extent_hdr*>(bh->b_addr);
    auto* iix = reinterpret_cast<ext4_extent_index_rec*>(ieh + 1);
    // More runs, until the second index block has a second leaf.
    u64 next = static_cast<u64>(i_size_read(ino)) / 1024 + 1;
    for (u32 k = 0; ieh->eh_entries < 2 && k < 200; k++, next += 2)
        KT_ASSERT(t, ext4_falloc(fd, 0, static_cast<s64>(next) * 1024, 1024) == 0);
    KT_ASSERT(t, ieh->eh_entries == 2);
    const u32 first = iix[0].ei_block, second = iix[1].ei_block;
    brelse(bh);
    auto* rix = reinterpret_cast<ext4_extent_index_rec*>(root_of(ino) + 1);
    KT_ASSERT(t, rix[1].ei_block == first && second > first + 2);
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<s64>(first) * 1024,
                             static_cast<s64>(second - first) * 1024) == 0);
    KT_EXPECT_EQ(t, rix[1].ei_block, second);
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, static_cast<s64>(second - 1) * 1024, 1024), 0L);
    KT_EXPECT_EQ(t, ext4_run_flags_at(fd, static_cast<u64>(second - 1) * 1024), static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN));
    KT_EXPECT_EQ(t, ext4_run_flags_at(fd, static_cast<u64>(second - 2) * 1024), ~0u);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

namespace {

// The records FIEMAP gives for bytes [start, start + len) of the open file,
// at most n of them into out; their count, or -1.
int fiemap_records(long fd, u64 start, u64 len, fiemap_extent* out, unsigned n) {
    kernel_ds_scope ds;
    static u8 req[sizeof(fiemap) + 8 * sizeof(fiemap_extent)];
    if (n > 8) return -1;
    auto* fm = reinterpret_cast<fiemap*>(req);
    memset(req, 0, sizeof(req));
    fm->fm_start = start;
    fm->fm_length = len;
    fm->fm_extent_count = n;
    if (sys_ioctl(static_cast<unsigned>(fd), FS_IOC_FIEMAP, reinterpret_cast<unsigned long>(fm))) return -1;
    memcpy(out, fm->fm_extents, sizeof(fiemap_extent) * fm->fm_mapped_extents);
    return static_cast<int>(fm->fm_mapped_extents);
}

}  // namespace

// FIEMAP reports each run of the tree whole, from its own start, however
// the status cache holds it; delayed data as a record of its own with no
// physical block; the last record marked.
KTEST_SUITE(extent_fiemap_runs_whole) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "fiemap", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/fiemap", path, sizeof path);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, ext4_pwrite_fill(fd, 0, 10 * 1024, 0x61));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(fd)) == 0);
    KT_ASSERT(t, ext4_falloc(fd, FALLOC_FL_KEEP_SIZE, 20 * 1024, 10 * 1024) == 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    // The written run known in two pieces.
    KT_ASSERT(t, ext4_es_remove_extent(ino, 4, 1) == 0);
    fiemap_extent e[8];
    KT_ASSERT(t, fiemap_records(fd, 0, ~0ULL, e, 8) == 2);
    KT_EXPECT_EQ(t, e[0].fe_logical, 0ULL);
    KT_EXPECT_EQ(t, e[0].fe_length, 10 * 1024ULL);
    KT_EXPECT_EQ(t, e[0].fe_flags, 0u);
    KT_EXPECT_EQ(t, e[1].fe_logical, 20 * 1024ULL);
    KT_EXPECT_EQ(t, e[1].fe_length, 10 * 1024ULL);
    KT_EXPECT_EQ(t, e[1].fe_flags, static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_LAST));
    // A request inside a run gets the run from its start.
    KT_ASSERT(t, fiemap_records(fd, 6 * 1024, 1024, e, 8) == 1);
    KT_EXPECT_EQ(t, e[0].fe_logical, 0ULL);
    KT_EXPECT_EQ(t, e[0].fe_length, 10 * 1024ULL);
    // Delayed blocks 10-14 between them.
    KT_ASSERT(t, ext4_pwrite_fill(fd, 10 * 1024, 5 * 1024, 0x62));
    KT_ASSERT(t, fiemap_records(fd, 0, ~0ULL, e, 8) == 3);
    KT_EXPECT_EQ(t, e[1].fe_logical, 10 * 1024ULL);
    KT_EXPECT_EQ(t, e[1].fe_length, 5 * 1024ULL);
    KT_EXPECT_EQ(t, e[1].fe_physical, 0ULL);
    KT_EXPECT_EQ(t, e[1].fe_flags, static_cast<u32>(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
    KT_EXPECT_EQ(t, e[2].fe_flags, static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN | FIEMAP_EXTENT_LAST));
    // Delayed blocks after the last run carry the mark themselves.
    KT_ASSERT(t, ext4_pwrite_fill(fd, 40 * 1024, 1024, 0x63));
    KT_ASSERT(t, fiemap_records(fd, 0, ~0ULL, e, 8) == 4);
    KT_EXPECT_EQ(t, e[2].fe_flags, static_cast<u32>(FIEMAP_EXTENT_UNWRITTEN));
    KT_EXPECT_EQ(t, e[3].fe_logical, 40 * 1024ULL);
    KT_EXPECT_EQ(t, e[3].fe_flags, static_cast<u32>(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_LAST));
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

// Swapping 10 blocks of a file with one 20-block run against a file with
// two 5-block runs: the long run is cut and the blocks go over in two
// rounds of 5; each file then reads the other's bytes, and every block
// stays in exactly one of them.
KTEST_SUITE(extent_swap_cuts_runs) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "swap", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char p1[80], p2[80];
    m.at("/swap_one", p1, sizeof p1);
    m.at("/swap_two", p2, sizeof p2);
    long f1 = sys_openat(AT_FDCWD, p1, O_RDWR | O_CREAT | O_TRUNC, 0644);
    long f2 = sys_openat(AT_FDCWD, p2, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, f1 >= 0 && f2 >= 0);
    KT_ASSERT(t, ext4_pwrite_fill(f1, 0, 20 * 1024, 0x31));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(f1)) == 0);
    // Two runs apart on the disk: the second half written first.
    KT_ASSERT(t, ext4_pwrite_fill(f2, 5 * 1024, 5 * 1024, 0x33));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(f2)) == 0);
    KT_ASSERT(t, ext4_pwrite_fill(f2, 0, 5 * 1024, 0x32));
    KT_ASSERT(t, sys_fsync(static_cast<unsigned>(f2)) == 0);
    inode* i1 = ext4_inode_of(p1);
    inode* i2 = ext4_inode_of(p2);
    KT_ASSERT(t, i1 && i2);
    KT_ASSERT(t, ext4_extent_count(f1) == 1 && ext4_extent_count(f2) == 2);
    const u64 phys1 = ext4_disk_byte_of(f1, 5 * 1024), phys2 = ext4_disk_byte_of(f2, 0);
    handle_t* handle = ext4_journal_start(i1, EXT4_HT_MOVE_EXTENTS, 64);
    KT_ASSERT(t, !IS_ERR(handle));
    lock_two_nondirectories(i1, i2);
    ext4_double_down_write_data_sem(i1, i2);
    int err = 0;
    const u32 done = ext4_swap_extents(handle, i1, i2, 5, 0, 10, 0, &err);
    ext4_double_up_write_data_sem(i1, i2);
    unlock_two_nondirectories(i1, i2);
    KT_EXPECT_EQ(t, ext4_journal_stop(handle), 0);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, done, 10u);
    KT_EXPECT_EQ(t, ext4_disk_byte_of(f1, 5 * 1024), phys2);
    KT_EXPECT_EQ(t, ext4_disk_byte_of(f2, 0), phys1);
    // The cached pages are the old files' bytes: read from the disk.
    sys_close(static_cast<unsigned>(f1));
    sys_close(static_cast<unsigned>(f2));
    m.umount();
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    f1 = sys_openat(AT_FDCWD, p1, O_RDONLY, 0);
    f2 = sys_openat(AT_FDCWD, p2, O_RDONLY, 0);
    KT_ASSERT(t, f1 >= 0 && f2 >= 0);
    KT_EXPECT(t, ext4_reads_as(f1, 0, 5 * 1024, 0x31));
    KT_EXPECT(t, ext4_reads_as(f1, 5 * 1024, 5 * 1024, 0x32));
    KT_EXPECT(t, ext4_reads_as(f1, 10 * 1024, 5 * 1024, 0x33));
    KT_EXPECT(t, ext4_reads_as(f1, 15 * 1024, 5 * 1024, 0x31));
    KT_EXPECT(t, ext4_reads_as(f2, 0, 10 * 1024, 0x31));
    // inode 1 keeps its pieces as cut (they meet no neighbour on the disk);
    // inode 2's range was one run of inode 1, and merges into one again.
    KT_EXPECT_EQ(t, ext4_extent_count(f1), 4u);
    KT_EXPECT_EQ(t, ext4_extent_count(f2), 1u);
    sys_close(static_cast<unsigned>(f1));
    sys_close(static_cast<unsigned>(f2));
    m.umount();
}

// Unwritten runs that continue each other on the disk are one entry, but
// not while the file has unwritten conversions pending (direct I/O into
// them): those runs were cut for their conversions. Once none is pending,
// the next insertion beside them merges them again.
KTEST_SUITE(extent_unwritten_merge_waits_for_conversions) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "uwmerge", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/uw_merge", path, sizeof path);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    KT_ASSERT(t, ext4_falloc(fd, 0, 0, 4 * 1024) == 0);
    ext4_set_inode_state(ino, IST_DIO_UNWRITTEN);
    KT_ASSERT(t, ext4_falloc(fd, 0, 4 * 1024, 4 * 1024) == 0);
    // Only a run that continues the first one on the disk tells anything.
    KT_ASSERT(t, ext4_disk_byte_of(fd, 4 * 1024) == ext4_disk_byte_of(fd, 0) + 4 * 1024);
    KT_EXPECT_EQ(t, root_of(ino)->eh_entries, 2);
    ext4_clear_inode_state(ino, IST_DIO_UNWRITTEN);
    KT_ASSERT(t, ext4_falloc(fd, 0, 8 * 1024, 4 * 1024) == 0);
    KT_ASSERT(t, ext4_disk_byte_of(fd, 8 * 1024) == ext4_disk_byte_of(fd, 0) + 8 * 1024);
    // With nothing pending the next insertion merges around it: one run.
    KT_EXPECT_EQ(t, root_of(ino)->eh_entries, 1);
    KT_EXPECT_EQ(t, ext4_extent_count(fd), 1u);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}
