// The group primitives every allocator shares: which groups keep a copy
// of the super block, the retry policy after a failed allocation, and the
// goal block of a new file's first allocation.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>

#include "../mballoc.h"
#include "ext4_fixture.h"

// With sparse backups, copies in groups 0, 1 and the powers of 3, 5 and 7.
KTEST_SUITE(group_super_copies) {
    ext4_image_fixture m("ext4", "sparse", false);
    KT_ASSERT(t, m.mount(MS_RDONLY) == 0);
    super_block* sb = m.info()->s_sb;
    struct {
        u32 group;
        bool copy;
    } const rows[] = {{0, true},  {1, true},  {3, true},  {5, true},  {7, true},   {9, true},  {25, true},
                      {27, true}, {49, true}, {2, false}, {4, false}, {6, false},  {8, false}, {15, false},
                      {21, false}, {45, false}, {81, true}, {125, true}, {343, true}, {35, false}};
    for (const auto& r : rows) {
        if (ext4_bg_has_super(sb, r.group) != r.copy) printk("  group %u\n", r.group);
        KT_EXPECT_EQ(t, ext4_bg_has_super(sb, r.group), r.copy);
    }
    m.umount();
}

// A failed allocation is retried after a commit that happened, four times
// at most; without a journal never.
KTEST_SUITE(group_alloc_retry_policy) {
    kernel_ds_scope ds;
    {
        ext4_image_fixture m("csum_1k", "noretry", false);
        KT_ASSERT(t, m.mount(0) == 0);
        int retries = 0;
        KT_EXPECT_EQ(t, ext4_should_retry_alloc(m.info()->s_sb, &retries), 0);
        m.umount();
    }
    ext4_image_fixture m("ext4_journal", "retry", false);
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    char path[80];
    int retries = 0;
    for (int round = 0; round < 5; round++) {
        // Something in the running transaction for the commit to carry.
        snprintf(path, sizeof path, "%s/retry%d", m.dir(), round);
        long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        sys_close(static_cast<unsigned>(fd));
        KT_EXPECT_EQ(t, ext4_should_retry_alloc(sb, &retries), round < 4 ? 1 : 0);
    }
    KT_EXPECT_EQ(t, retries, 5);
    m.umount();
}

// A regular file's first allocation starts at the first block of its
// group (the second of its flexible group) with delayed allocation, and
// one sixteenth of the group further for each step of the writer's process
// id without it (the image's one group is short: sixteenths of what it
// holds).
KTEST_SUITE(group_goal_of_new_file) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4", "goal", false);
    const char* const options[] = {nullptr, "nodelalloc"};
    for (const char* opts : options) {
        KT_ASSERT(t, m.mount(0, opts) == 0);
        char path[80];
        m.at("/goal", path, sizeof path);
        long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        inode* ino = ext4_inode_of(path);
        KT_ASSERT(t, ino);
        const ext4_volume_info* sbi = m.info();
        const u64 goal = ext4_inode_to_goal_block(ino);
        const u64 first = sbi->s_es->s_first_data_block;
        const u32 group = static_cast<u32>((goal - first) / sbi->s_blocks_per_group);
        const u64 start = ext4_group_first_block_no(ino->i_sb, group);
        const u64 last = ext4_blocks_count(sbi->s_es) - 1;
        // A short last group is sliced by what it holds.
        const u64 slice = start + sbi->s_blocks_per_group <= last ? sbi->s_blocks_per_group / 16 : (last - start) / 16;
        KT_EXPECT_EQ(t, goal - start, opts ? (current->pid % 16) * slice : 0ULL);
        sys_close(static_cast<unsigned>(fd));
        m.umount();
    }
}

// A request holds its clusters in the dirty count only while it runs:
// after a preallocation that succeeds, and after one that finds no room,
// the count is what it was.
KTEST_SUITE(group_alloc_claim_released) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "claim", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_volume_info* sbi = m.info();
    char path[80];
    m.at("/claim", path, sizeof path);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    const s64 dirty = percpu_counter_sum(&sbi->s_dirtyclusters_counter);
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 0, 256 * 1024), 0L);
    KT_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_dirtyclusters_counter), dirty);
    // More than the volume holds.
    KT_EXPECT_EQ(t, ext4_falloc(fd, 0, 1 << 20, 64 << 20), static_cast<long>(-ENOSPC));
    KT_EXPECT_EQ(t, percpu_counter_sum(&sbi->s_dirtyclusters_counter), dirty);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}

namespace {

// The pending (freed, not yet committed) runs of a group.
unsigned pending_runs(super_block* sb, u32 group, u32* len) {
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    unsigned n = 0;
    *len = 0;
    ext4_group_lock(sb, group);
    for (list_link* p = grp->bb_busy.next; p != &grp->bb_busy; p = p->next) {
        n++;
        *len += container_of(p, ext4_free_data, group_link)->len;
    }
    ext4_group_unlock(sb, group);
    return n;
}

}  // namespace

// Metadata blocks side by side freed in one transaction wait for its
// commit as one run, whichever order they go in; after the commit nothing
// is pending.
KTEST_SUITE(group_pending_frees_join) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "pending", false);
    KT_ASSERT(t, m.mount(0) == 0);
    char path[80];
    m.at("/pending", path, sizeof path);
    long fd = sys_openat(AT_FDCWD, path, O_RDWR | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    inode* ino = ext4_inode_of(path);
    KT_ASSERT(t, ino);
    super_block* sb = ino->i_sb;
    handle_t* handle = ext4_journal_start(ino, EXT4_HT_MISC, 16);
    KT_ASSERT(t, !IS_ERR(handle));
    unsigned count = 4;
    int err = 0;
    const u64 blk = ext4_new_meta_blocks(handle, ino, ext4_inode_to_goal_block(ino), ALLOC_HINT_METADATA, &count, &err);
    KT_ASSERT(t, blk && !err && count == 4);
    const u32 group = ext4_get_group_number(sb, blk);
    u32 before_len;
    const unsigned before = pending_runs(sb, group, &before_len);
    ext4_free_blocks(handle, ino, nullptr, blk, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    ext4_free_blocks(handle, ino, nullptr, blk + 1, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    u32 len;
    KT_EXPECT_EQ(t, pending_runs(sb, group, &len), before + 1);
    KT_EXPECT_EQ(t, len, before_len + 2);
    // A free that closes the gap between two pending runs joins both.
    ext4_free_blocks(handle, ino, nullptr, blk + 3, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    KT_EXPECT_EQ(t, pending_runs(sb, group, &len), before + 2);
    ext4_free_blocks(handle, ino, nullptr, blk + 2, 1, FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET);
    KT_EXPECT_EQ(t, pending_runs(sb, group, &len), before + 1);
    KT_EXPECT_EQ(t, len, before_len + 4);
    KT_EXPECT_EQ(t, ext4_journal_stop(handle), 0);
    KT_EXPECT_EQ(t, jbd2_journal_force_commit(m.info()->s_journal), 0);
    KT_EXPECT_EQ(t, pending_runs(sb, group, &len), 0u);
    sys_close(static_cast<unsigned>(fd));
    m.umount();
}
