// The block allocator under both CPUs: two files growing a block at a time
// side by side (each allocation racing the other CPU's for the same first
// free block) never share a block, hold their own bytes, and give every
// block back when they go; the per-group records stay put while the
// table that finds them grows.
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "ext4_fixture.h"

extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
extern "C" long sys_statfs64(const char* path, size_t sz, user_statfs64* buf);
extern "C" long sys_fsync(unsigned int fd);

namespace {

constexpr unsigned FIBMAP = 0x20000001;
constexpr u32 GROW_BLOCKS = 160, BLOCK = 1024;

struct grower {
    const char* path;
    u8 fill;
    int errors;
    char buf[BLOCK];
};

int grow(void* arg) {
    auto* g = static_cast<grower*>(arg);
    kernel_ds_scope ds;
    long fd = sys_openat(AT_FDCWD, g->path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        g->errors++;
        return 0;
    }
    memset(g->buf, g->fill, sizeof(g->buf));
    for (u32 k = 0; k < GROW_BLOCKS; k++) g->errors += sys_write(static_cast<unsigned>(fd), g->buf, BLOCK) != BLOCK;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return 0;
}

u64 free_blocks(const char* dir) {
    user_statfs64 sf = {};
    ignore_result(sys_statfs64(dir, sizeof(sf), &sf));
    return sf.f_bfree;
}

// Marks the file's blocks in `used` (one bit per block of the volume);
// false when a block is unmapped, out of range or marked already, or the
// contents are not all `fill`.
bool claim_blocks(const char* path, u8 fill, unsigned long* used, u32 nblocks) {
    long fd = sys_openat(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0) return false;
    bool ok = true;
    static char buf[BLOCK];
    for (u32 k = 0; ok && k < GROW_BLOCKS; k++) {
        int b = static_cast<int>(k);
        ok = sys_ioctl(static_cast<unsigned>(fd), FIBMAP, reinterpret_cast<unsigned long>(&b)) == 0 && b > 0 &&
             static_cast<u32>(b) < nblocks && !test_and_set_bit(static_cast<unsigned>(b), used);
        ok = ok && sys_read(static_cast<unsigned>(fd), buf, BLOCK) == BLOCK;
        ok = ok && !memchr_inv(buf, fill, BLOCK);
    }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return ok;
}

}  // namespace

KTEST_SUITE(allocation_two_cpus) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    // Without delayed allocation every write allocates its block at once;
    // with it the writes reserve, writeback allocates, and as the space
    // runs short the writes go back to allocating at once.
    for (const char* opts : values<const char*>("nodelalloc", "delalloc")) {
        ext4_image_fixture m("journal_1k", "ax", false);
        KT_ASSERT(t, m.mount(0, opts) == 0);
        char a[80], b[80];
        static grower ga, gb;
        ga = {m.at("/a", a, sizeof(a)), 'a', 0, {}};
        gb = {m.at("/b", b, sizeof(b)), 'b', 0, {}};
        u64 free0 = free_blocks(m.dir());
        // A preallocated file takes all but a little of the space, so that
        // neither writer finds room near its own goal and both take the first
        // free block they meet: the same one, unless the allocator keeps them
        // apart.
        char f[80];
        long fd = sys_openat(AT_FDCWD, m.at("/filler", f, sizeof(f)), O_RDWR | O_CREAT, 0644);
        KT_ASSERT(t, fd >= 0);
        u64 fill = (ext4_allocatable_blocks(m) - 2 * GROW_BLOCKS - 64) * BLOCK;
        KT_EXPECT_EQ(t, sys_fallocate(static_cast<int>(fd), 0, 0, 0, static_cast<u32>(fill), static_cast<u32>(fill >> 32)), 0L);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        KT_ASSERT(t, ext4_on_both_cpus(grow, &ga, &gb));
        KT_EXPECT_EQ(t, ga.errors, 0);
        KT_EXPECT_EQ(t, gb.errors, 0);
        u32 nblocks = static_cast<u32>(m.disk_bytes() / BLOCK);
        auto* used = static_cast<unsigned long*>(kzalloc(nblocks / 8, GFP_KERNEL));
        KT_ASSERT(t, used);
        for (int pass = 0; pass < 2; pass++) {
            memset(used, 0, nblocks / 8);
            KT_EXPECT(t, claim_blocks(a, 'a', used, nblocks));
            KT_EXPECT(t, claim_blocks(b, 'b', used, nblocks));
            m.umount();
            KT_ASSERT(t, m.mount(0, opts) == 0);
        }
        kfree(used);
        KT_EXPECT_EQ(t, sys_unlink(a), 0L);
        KT_EXPECT_EQ(t, sys_unlink(b), 0L);
        KT_EXPECT_EQ(t, sys_unlink(f), 0L);
        KT_EXPECT_EQ(t, free_blocks(m.dir()), free0);
        KT_EXPECT_EQ(t, percpu_counter_sum(&m.info()->s_dirtyclusters_counter), 0LL);
        m.umount();
    }
}

namespace {

// The table race: CPU 0 grows the table four times (each copy replaces
// the one the reader may be using) and adds the record of a group in a
// block of its own; CPU 1 meanwhile looks the first groups' records up
// again and again and counts answers that are not the record.
struct table_race {
    super_block* sb;
    ext4_groupinfo* want[2];
    bool stop;
    int wrong, errors;
    unsigned long looks;
};
struct table_race_side {
    table_race* race;
    bool grows;
};

int table_race_run(void* arg) {
    auto* side = static_cast<table_race_side*>(arg);
    table_race* r = side->race;
    if (side->grows) {
        ext4_volume_info* sbi = EXT4_SB(r->sb);
        for (u32 k = 1; k <= 4; k++) r->errors += ext4_mb_alloc_groupinfo(r->sb, sbi->s_desc_per_block * 8 * k) != 0;
        r->errors += ext4_mb_add_groupinfo(r->sb, sbi->s_desc_per_block * 5, ext4_get_group_desc(r->sb, 0, nullptr)) != 0;
        write_once(r->stop, true);
        return 0;
    }
    while (!read_once(r->stop)) {
        for (u32 g = 0; g < 2; g++) r->wrong += ext4_get_group_info(r->sb, g) != r->want[g];
        // Grace periods end while it reads.
        if (++r->looks % 64 == 0) cond_resched();
    }
    return 0;
}

}  // namespace

// The allocator's per-group records stay where they are when the table
// that finds them grows (as adding groups on line makes it): a reader on
// the other CPU always finds the same records, and a group added in a new
// block of records starts from its descriptor.
KTEST_SUITE(group_records_grow) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    ext4_image_fixture m("journal_1k", "ag", false);
    KT_ASSERT(t, m.mount(0) == 0);
    ext4_volume_info* sbi = m.info();
    super_block* sb = sbi->s_sb;
    static table_race race;
    race = {sb, {ext4_get_group_info(sb, 0), ext4_get_group_info(sb, 1)}, false, 0, 0, 0};
    table_race_side grower = {&race, true}, reader = {&race, false};
    u32 free0 = race.want[0]->bb_free;
    KT_ASSERT(t, ext4_on_both_cpus(table_race_run, &grower, &reader));
    KT_EXPECT_EQ(t, race.errors, 0);
    KT_EXPECT_EQ(t, race.wrong, 0);
    KT_EXPECT(t, race.looks > 0);
    KT_EXPECT(t, sbi->s_group_info_slots >= 32);
    KT_EXPECT(t, ext4_get_group_info(sb, 0) == race.want[0] && ext4_get_group_info(sb, 1) == race.want[1]);
    KT_EXPECT_EQ(t, ext4_get_group_info(sb, 0)->bb_free, free0);
    ext4_groupinfo* added = ext4_get_group_info(sb, sbi->s_desc_per_block * 5);
    KT_EXPECT_EQ(t, added->bb_free, free0);
    KT_EXPECT(t, list_empty(&added->bb_busy));
    // The volume still allocates and frees through the grown table.
    char p[80];
    long fd = sys_openat(AT_FDCWD, m.at("/after", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
    KT_EXPECT(t, fd >= 0);
    static char buf[BLOCK];
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, BLOCK), static_cast<long>(BLOCK));
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_unlink(p), 0L);
    m.umount();
}

namespace {

// One allocator change made by a thread while the test holds a buffer's
// lock, as a write of the buffer to the disk holds it.
enum class bitmap_op { alloc_blocks, free_blocks, new_inode, free_inode };
enum class held_buffer { block_bitmap, inode_bitmap, descriptor };

struct bitmap_change {
    ext4_image_fixture* m;
    bitmap_op op;
    bool done;
};

int change_bitmaps(void* arg) {
    auto* c = static_cast<bitmap_change*>(arg);
    kernel_ds_scope ds;
    char p[80];
    static char buf[2 * BLOCK];
    switch (c->op) {
    case bitmap_op::alloc_blocks: {
        long fd = sys_openat(AT_FDCWD, c->m->at("/grown", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) {
            ignore_result(sys_write(static_cast<unsigned>(fd), buf, sizeof(buf)));
            ignore_result(sys_fsync(static_cast<unsigned>(fd)));
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        break;
    }
    case bitmap_op::free_blocks: ignore_result(sys_unlink(c->m->at("/grown", p, sizeof(p)))); break;
    case bitmap_op::new_inode: {
        long fd = sys_openat(AT_FDCWD, c->m->at("/fresh", p, sizeof(p)), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        break;
    }
    case bitmap_op::free_inode: ignore_result(sys_unlink(c->m->at("/fresh", p, sizeof(p)))); break;
    }
    write_once(c->done, true);
    return 0;
}

}  // namespace

// Without a journal a bitmap or descriptor block on its way to the disk
// must not change (the disk would get a mix, its checksums over other
// bytes): the block and inode allocators wait for the buffer's lock. Each
// row holds one buffer locked while a thread allocates or frees; the
// buffer keeps its bytes until it is unlocked, then shows the change.
KTEST_SUITE(allocator_changes_wait_for_bitmap_writes) {
    kernel_ds_scope ds;
    struct row {
        bitmap_op op;
        held_buffer held;
        const char* what;
    } const rows[] = {
        {bitmap_op::alloc_blocks, held_buffer::block_bitmap, "block allocation, block bitmap"},
        {bitmap_op::free_blocks, held_buffer::block_bitmap, "block freeing, block bitmap"},
        {bitmap_op::alloc_blocks, held_buffer::descriptor, "block allocation, descriptor"},
        {bitmap_op::free_blocks, held_buffer::descriptor, "block freeing, descriptor"},
        {bitmap_op::new_inode, held_buffer::inode_bitmap, "inode allocation, inode bitmap"},
        {bitmap_op::free_inode, held_buffer::inode_bitmap, "inode freeing, inode bitmap"},
        {bitmap_op::new_inode, held_buffer::descriptor, "inode allocation, descriptor"},
        {bitmap_op::free_inode, held_buffer::descriptor, "inode freeing, descriptor"},
    };
    // One group (4 KiB blocks, 16 MiB): every change lands in group 0.
    ext4_image_fixture m("ext4", "abw", false);
    KT_ASSERT(t, m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    KT_ASSERT(t, m.info()->s_groups_count == 1);
    static u8 before[4096];
    for (const row& r : rows) {
        buffer_head* bh = nullptr;
        switch (r.held) {
        case held_buffer::block_bitmap: bh = ext4_read_block_bitmap(sb, 0); break;
        case held_buffer::inode_bitmap: bh = ext4_read_inode_bitmap(sb, 0); break;
        case held_buffer::descriptor:
            ext4_get_group_desc(sb, 0, &bh);
            if (bh) get_bh(bh);
            break;
        }
        KT_ASSERT(t, bh);
        lock_buffer(bh);
        memcpy(before, bh->b_addr, sb->s_blocksize);
        static bitmap_change c;
        c = {&m, r.op, false};
        task_struct* th = kthread_run(change_bitmaps, &c, "ext4-abw");
        KT_ASSERT(t, !IS_ERR(th));
        // Long enough for the change to be made were it not held off.
        for (int n = 0; n < 30 && !read_once(c.done); n++) schedule_timeout_uninterruptible(1);
        bool same = !memcmp(before, bh->b_addr, sb->s_blocksize);
        unlock_buffer(bh);
        while (!read_once(c.done)) schedule_timeout_uninterruptible(1);
        if (!KT_EXPECT(t, same)) printk("  %s: changed under the write\n", r.what);
        if (!KT_EXPECT(t, memcmp(before, bh->b_addr, sb->s_blocksize))) printk("  %s: no change\n", r.what);
        brelse(bh);
    }
    m.umount();
}
