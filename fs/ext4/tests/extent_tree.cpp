// The shape of extent trees as runs come and go: a full leaf whose next
// leaf has room passes a run on to it instead of splitting, a tree shrunk to
// one small leaf goes back into the inode at the next insertion, and tree
// blocks leaving the tree keep no reference on their cached buffers.
#include <uapi/ulvek/falloc.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "../extents.h"
#include "ext4_fixture.h"

extern "C" long sys_fsync(unsigned int fd);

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

bool write_block(long fd, u32 blk, u8 byte) {
    char buf[1024];
    memset(buf, byte, sizeof buf);
    return sys_pwrite64(static_cast<unsigned>(fd), buf, 1024, 0, blk * 1024, 0) == 1024 &&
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
