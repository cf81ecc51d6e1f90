// The groups' buddies: counts, fragments and chunk maps against a model
// that cuts a bitmap's free runs into aligned chunks, after a build and
// after every allocation and free of a seeded sequence; every group of a
// volume in step with its disk bitmap, preallocations and uncommitted
// frees while both CPUs allocate, free and trim and reclaim takes idle
// groups' buddies away; the mb_groups file of a
// writable volume; and a double free fencing its group off.
#include <ulvek/blkqueue.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/namei.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "../mballoc.h"
#include "ext4_fixture.h"
#include "tests/kernel/log-count.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

bool bit(const u8* map, u32 k) { return map[k >> 3] & (1u << (k & 7)); }

// What a buddy must say of a bitmap: each maximal free run below `max`
// cut from its start into the largest chunks aligned on their size, up to
// 2^top clusters.
struct model {
    u32 free, frags;
    int first;
    int counters[EXT4_MAX_BUDDY_ORDERS];
    u8* chunk_start[EXT4_MAX_BUDDY_ORDERS];  // per order k: bit i when a chunk begins at cluster i << k
};

void model_of(const u8* map, u32 max, int top, model* m) {
    m->free = m->frags = 0;
    m->first = static_cast<int>(max);
    memset(m->counters, 0, sizeof(m->counters));
    for (int k = 0; k <= top; k++) memset(m->chunk_start[k], 0, max / 8 + 1);
    for (u32 c = 0; c < max;) {
        // Whole bytes of used or free clusters at once.
        if (!(c & 7) && c + 8 <= max && map[c >> 3] == 0xFF) {
            c += 8;
            continue;
        }
        if (bit(map, c)) {
            c++;
            continue;
        }
        u32 e = c;
        while (e < max && !bit(map, e)) e += !(e & 7) && e + 8 <= max && !map[e >> 3] ? 8 : 1;
        if (!m->frags++) m->first = static_cast<int>(c);
        m->free += e - c;
        while (c < e) {
            int k = top;
            while (k > 0 && ((c & ((1u << k) - 1)) || c + (1u << k) > e)) k--;
            m->counters[k]++;
            u32 i = c >> k;
            m->chunk_start[k][i >> 3] = static_cast<u8>(m->chunk_start[k][i >> 3] | (1u << (i & 7)));
            c += 1u << k;
        }
    }
}

// The first difference between a group view and the model, or none.
const char* differs(const ext4_mb_buddy& e4b, const model& m, int top) {
    const ext4_groupinfo* g = e4b.bd_info;
    if (g->bb_free != m.free) return "free";
    if (static_cast<u32>(g->bb_fragments) != m.frags) return "fragments";
    if (g->bb_first_free > m.first) return "first free";  // a hint: never past the first free
    int largest = -1;
    for (int k = 0; k <= top; k++) {
        if (g->bb_counters[k] != m.counters[k]) return "order counts";
        if (m.counters[k]) largest = k;
    }
    if (g->bb_largest_free_order != largest) return "largest order";
    // A buddy bit is clear exactly where a chunk of its order begins (none
    // past the group's clusters): compared a byte at a time, then bit by bit.
    for (int k = 1; k <= top; k++) {
        u32 bits;
        const u8* map = mb_find_buddy(&e4b, k, &bits);
        const u8* chunk = m.chunk_start[k];
        u32 in_group = (8u << e4b.bd_blkbits) >> k;
        u32 n = bits < in_group ? bits : in_group;
        u32 i = 0;
        for (; i + 8 <= n; i += 8)
            if (static_cast<u8>(map[i >> 3] ^ chunk[i >> 3]) != 0xFF) return "chunk map";
        for (; i < bits; i++) {
            bool starts = i < n && bit(chunk, i);
            if (bit(map, i) == starts) return "chunk map";
        }
    }
    return nullptr;
}

struct layout {
    const char* name;
    struct run {
        u32 start, len;
    } used[4];
};

}  // namespace

// A table of group layouts built into a buddy, each then changed by 200
// seeded allocations and frees of whole runs, parts of runs and single
// clusters: after every step the counts, fragments and maps equal what
// the model reads from the in-core bitmap.
KTEST_SUITE(buddy_against_model) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "bmod", false);
    KT_ASSERT(t, m.made() && m.mount(0) == 0);
    super_block* sb = m.info()->s_sb;
    const u32 max = m.info()->s_clusters_per_group, bs = static_cast<u32>(sb->s_blocksize);
    const int top = ext4_mb_max_order(sb);
    KT_ASSERT(t, max == 8 * bs);
    u8* pair = static_cast<u8*>(kmalloc(2 * bs, GFP_KERNEL));
    model md;
    for (int k = 0; k <= top; k++) md.chunk_start[k] = static_cast<u8*>(kzalloc(max / 8 + 1, GFP_KERNEL));
    const layout layouts[] = {
        {"all free", {}},
        {"a run of 6 at 2", {{0, 2}, {8, max - 8}}},
        {"the group's end at 5000", {{5000, max - 5000}}},
        {"odd pieces", {{1, 1}, {3, 4}, {100, 1000}, {4097, 3}}},
        {"full but the last cluster", {{0, max - 1}}},
    };
    ext4_groupinfo grp = {};
    ext4_mb_buddy e4b = {pair + bs, pair, &grp, sb, static_cast<u16>(sb->s_blocksize_bits), 0};
    u32 seed = 53;
    for (const layout& l : layouts) {
        memset(pair, 0, bs);
        for (const auto& r : l.used)
            for (u32 c = r.start; c < r.start + r.len; c++) pair[c >> 3] = static_cast<u8>(pair[c >> 3] | (1u << (c & 7)));
        memset(pair + bs, 0xFF, bs);
        memset(grp.bb_counters, 0, sizeof(grp.bb_counters));
        grp.bb_free = ext4_mb_generate_buddy(sb, pair + bs, pair, &grp);
        model_of(pair, max, top, &md);
        const char* d = differs(e4b, md, top);
        if (!KT_EXPECT(t, !d)) printk("  %s after the build: %s\n", l.name, d);
        if (l.used[0].start == 0 && l.used[0].len == 2) {
            // The run 2..7: one chunk of 2 at 2 and one of 4 at 4.
            KT_EXPECT_EQ(t, grp.bb_counters[1], 1);
            KT_EXPECT_EQ(t, grp.bb_counters[2], 1);
        }
        if (!l.used[0].len) KT_EXPECT_EQ(t, grp.bb_counters[top], static_cast<int>(max >> top));
        for (int step = 0; step < 200 && !d; step++) {
            seed = seed * 1103515245 + 12345;
            u32 c = (seed >> 8) % max;
            u32 want = 1 + ((seed >> 3) % 64);
            const char* what;
            if (step & 1) {
                // An allocation: the free extent at or after c, cut to want.
                u32 s = mb_find_next_zero(pair, max, c);
                if (s >= max) s = mb_find_next_zero(pair, max, 0);
                if (s >= max) continue;
                ext4_mb_extent ex;
                mb_find_extent(&e4b, s, static_cast<int>(want), &ex);
                if (ex.fe_len > static_cast<int>(want)) ex.fe_len = static_cast<int>(want);
                mb_mark_used(&e4b, &ex);
                what = "allocation";
            } else {
                // A free: up to want used clusters from c (a whole used run
                // when c lands on its start).
                while (c < max && !bit(pair, c)) c++;
                u32 e = c;
                while (e < max && e - c < want && bit(pair, e)) e++;
                if (e == c) continue;
                mb_free_blocks(nullptr, &e4b, c, e - c);
                what = "free";
            }
            model_of(pair, max, top, &md);
            d = differs(e4b, md, top);
            if (!KT_EXPECT(t, !d)) printk("  %s, step %d (%s): %s\n", l.name, step, what, d);
        }
    }
    KT_EXPECT(t, !test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp.bb_state));
    for (int k = 0; k <= top; k++) kfree(md.chunk_start[k]);
    kfree(pair);
    m.umount();
}

namespace {

// Whether every group's in-core bitmap is its disk bitmap plus its
// preallocated space and uncommitted frees, and its buddy what a build of
// that bitmap gives. Counts the groups that differ (naming them).
int groups_out_of_step(super_block* sb) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    u32 bs = static_cast<u32>(sb->s_blocksize);
    u8* want = static_cast<u8*>(kmalloc(2 * bs, GFP_KERNEL));
    if (!want) return -1;
    int bad = 0;
    for (u32 g = 0; g < sbi->s_groups_count; g++) {
        ext4_mb_buddy e4b;
        buffer_head* bh = ext4_read_block_bitmap(sb, g);
        if (!bh || ext4_mb_load_buddy(sb, g, &e4b)) {
            if (bh) ext4_mb_drop_buddy(&e4b);
            brelse(bh);
            bad++;
            continue;
        }
        u64 base = ext4_group_first_block_no(sb, g);
        ext4_groupinfo copy = {};
        ext4_group_lock(sb, g);
        memcpy(want, bh->b_addr, bs);
        auto* map = reinterpret_cast<unsigned long*>(want);
        for (u32 c = sbi->s_clusters_per_group; c < 8 * bs; c++) set_bit(c, map);
        ext4_groupinfo* grp = e4b.bd_info;
        for (list_link* p = grp->bb_prealloc_list.next; p != &grp->bb_prealloc_list; p = p->next) {
            auto* pa = container_of(p, ext4_prealloc_space, pa_group_list);
            u32 s = static_cast<u32>((pa->pa_pstart - base) >> sbi->s_cluster_bits);
            for (int k = 0; k < pa->pa_len; k++) set_bit(s + static_cast<u32>(k), map);
        }
        for (list_link* p = grp->bb_busy.next; p != &grp->bb_busy; p = p->next) {
            auto* b = container_of(p, ext4_free_data, group_link);
            for (u32 k = 0; k < b->len; k++) set_bit(b->start + k, map);
        }
        memset(want + bs, 0xFF, bs);
        u32 free = ext4_mb_generate_buddy(sb, want + bs, want, &copy);
        const char* d = nullptr;
        if (memcmp(want, e4b.bd_bitmap, bs)) d = "in-core bitmap";
        else if (memcmp(want + bs, e4b.bd_buddy, bs)) d = "buddy maps";
        else if (free != grp->bb_free || copy.bb_fragments != grp->bb_fragments) d = "free or fragments";
        else if (memcmp(copy.bb_counters, grp->bb_counters, (ext4_mb_max_order(sb) + 1) * sizeof(int))) d = "order counts";
        else if (test_bit(GROUPINFO_BBITMAP_CORRUPT, &grp->bb_state)) d = "marked corrupt";
        ext4_group_unlock(sb, g);
        ext4_mb_drop_buddy(&e4b);
        brelse(bh);
        if (d) {
            printk("  group %u: %s\n", g, d);
            bad++;
        }
    }
    kfree(want);
    return bad;
}

struct churn {
    const char* dir;
    char tag;
    int errors;
    super_block* reclaim;  // takes every idle group's buddy back after each file
};

// Files of 1 KiB to 600 KiB written a block or 64 KiB at a time (small
// ones from the CPU's locality group, large ones with their own
// preallocated space), every third truncated and every other unlinked.
int churn_files(void* arg) {
    auto* c = static_cast<churn*>(arg);
    kernel_ds_scope ds;
    static char bufs[2][65536];
    char* buf = bufs[c->tag == 'b'];
    memset(buf, c->tag, 65536);
    char p[96];
    for (int k = 0; k < 24; k++) {
        snprintf(p, sizeof(p), "%s/%c%02d", c->dir, c->tag, k);
        long fd = sys_openat(AT_FDCWD, p, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            c->errors++;
            continue;
        }
        u32 size = 1024u << (k % 10), chunk = k % 2 ? 1024 : 65536;
        for (u32 off = 0; off < size; off += chunk) {
            u32 n = min(chunk, size - off);
            c->errors += sys_write(static_cast<unsigned>(fd), buf, n) != static_cast<long>(n);
        }
        if (k % 3 == 0) c->errors += sys_ftruncate64(static_cast<unsigned>(fd), 0, size / 3, 0) != 0;
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        if (k % 2 == 0) c->errors += sys_unlink(p) != 0;
        if (c->reclaim) ext4_mb_reclaim_buddies(c->reclaim, ~0UL);
    }
    return 0;
}

constexpr unsigned FITRIM = 0xC0185879;

}  // namespace

void ext4_buddy_two_cpus_volume(ktest* t, const char* root) {
    char da[64], db[64];
    snprintf(da, sizeof(da), "%s/buddy_a", root);
    snprintf(db, sizeof(db), "%s/buddy_b", root);
    KT_EXPECT_EQ(t, sys_mkdir(da, 0755), 0L);
    KT_EXPECT_EQ(t, sys_mkdir(db, 0755), 0L);
    path p;
    KT_ASSERT(t, kern_path(root, WALK_FOLLOW, &p) == 0);
    super_block* sb = p.dentry->d_sb;
    path_put(&p);
    // One side also takes back the buddies of groups nobody holds while
    // the other allocates: they come back from the disk as they were.
    static churn a, b;
    a = {da, 'a', 0, nullptr};
    b = {db, 'b', 0, sb};
    if (!ext4_on_both_cpus(churn_files, &a, &b)) {
        churn_files(&a);
        churn_files(&b);
    }
    KT_EXPECT_EQ(t, a.errors + b.errors, 0);
    // Frees not yet committed, then committed, then after a trim.
    KT_EXPECT_EQ(t, groups_out_of_step(sb), 0);
    sys_sync();
    KT_EXPECT_EQ(t, groups_out_of_step(sb), 0);
    long fd = sys_openat(AT_FDCWD, root, O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    // Only a disk that discards is trimmed (the flash's block disk is not).
    fstrim_range r = {0, ~0ULL, 0};
    long want = blk_queue_discard(bdev_get_queue(sb->s_bdev)) ? 0 : -EOPNOTSUPP;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), FITRIM, reinterpret_cast<unsigned long>(&r)), want);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, groups_out_of_step(sb), 0);
}

// Both CPUs allocating, truncating and freeing on journalled and
// unjournalled volumes with and without delayed allocation: every group
// stays in step with its disk bitmap, before and after the frees commit and
// after a trim, and every file reads back.
KTEST_SUITE(buddy_in_step_two_cpus) {
    kernel_ds_scope ds;
    struct row {
        const char* image;
        const char* opts;
    };
    for (const row& r : values<row>(row{"journal_1k", "nodelalloc"}, row{"journal_1k", nullptr},
                                    row{"csum_1k", "nodelalloc"}, row{"ext4", nullptr})) {
        ext4_image_fixture m(r.image, "bstep", false);
        if (!KT_EXPECT(t, m.made() && m.mount(0, r.opts) == 0)) continue;
        ram_disk_set_caps(m.ram(), RAM_DISK_DISCARD);
        ext4_buddy_two_cpus_volume(t, m.dir());
        m.umount();
        // What the volume holds comes back the same from the disk.
        KT_ASSERT(t, m.mount(0, r.opts) == 0);
        KT_EXPECT_EQ(t, groups_out_of_step(m.info()->s_sb), 0);
        m.umount();
    }
}

// A writable volume's mb_groups reads its buddy: as the host's dumpe2fs
// sees the volume at first, and the same again once a file was written
// with preallocated space left over, deleted, and its transaction committed.
KTEST_SUITE(mb_groups_writable) {
    kernel_ds_scope ds;
    scratch_fs proc("e4mbw", "proc");
    KT_ASSERT(t, proc.ok());
    static char text[4096];
    const ext4_fixture_text* want = nullptr;
    for (const auto& w : ext4_fixture_mb_groups)
        if (!strcmp(w.name, "csum_1k")) want = &w;
    KT_ASSERT(t, want);
    ext4_image_fixture m("csum_1k", "mbw", false);
    KT_ASSERT(t, m.made() && m.mount(0, "nodelalloc") == 0);
    char path_buf[96], f[80];
    snprintf(path_buf, sizeof(path_buf), "/e4mbw/fs/ext4/%s/mb_groups", m.info()->s_sb->s_id);
    for (int round = 0; round < 2; round++) {
        if (round) {
            long fd = sys_openat(AT_FDCWD, m.at("/gone", f, sizeof(f)), O_WRONLY | O_CREAT, 0644);
            KT_ASSERT(t, fd >= 0);
            // Large from the start: its own preallocated space, not the
            // locality group's, which would outlive it.
            KT_EXPECT_EQ(t, sys_ftruncate64(static_cast<unsigned>(fd), 0, 1u << 20, 0), 0L);
            static char buf[3000];
            memset(buf, 7, sizeof(buf));
            for (int k = 0; k < 40; k++) KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), 3000L);
            ignore_result(sys_close(static_cast<unsigned>(fd)));
            KT_EXPECT_EQ(t, sys_unlink(f), 0L);
            sys_sync();
        }
        long fd = sys_openat(AT_FDCWD, path_buf, O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        long len = 0, n;
        while ((n = sys_read(fd, text + len, sizeof(text) - 1 - len)) > 0) len += n;
        ignore_result(sys_close(fd));
        text[len > 0 ? len : 0] = 0;
        if (!KT_EXPECT_STREQ(t, text, want->text)) printk("  round %d\n", round);
    }
    m.umount();
}

// A cluster freed while free marks its group corrupt: its free space leaves the
// volume's count once, and later allocations go to other groups.
KTEST_SUITE(buddy_double_free) {
    kernel_ds_scope ds;
    ext4_image_fixture m("csum_1k", "bdbl", false);
    KT_ASSERT(t, m.made() && m.mount(0, "errors=continue,nodelalloc") == 0);
    super_block* sb = m.info()->s_sb;
    KT_ASSERT(t, m.info()->s_groups_count >= 2);
    ext4_mb_buddy e4b;
    KT_ASSERT(t, ext4_mb_load_buddy(sb, 0, &e4b) == 0);
    s64 before = percpu_counter_sum(&m.info()->s_freeclusters_counter);
    ext4_group_lock(sb, 0);
    u32 free0 = e4b.bd_info->bb_free;
    u32 c = mb_find_next_zero(e4b.bd_bitmap, m.info()->s_clusters_per_group, 0);
    printk(KERN_INFO "ext4: freeing a free cluster\n");
    mb_free_blocks(nullptr, &e4b, c, 1);
    ext4_group_unlock(sb, 0);
    ext4_mb_drop_buddy(&e4b);
    KT_EXPECT(t, test_bit(GROUPINFO_BBITMAP_CORRUPT, &e4b.bd_info->bb_state));
    // Reported against its group and block, and the block recorded.
    u64 block = ext4_group_first_block_no(sb, 0) + c;
    char line[64];
    snprintf(line, sizeof(line), ": group 0, block %llu:freeing already freed block", block);
    KT_EXPECT_EQ(t, log_count(line, "ext4: freeing a free cluster"), 1);
    KT_EXPECT_EQ(t, m.info()->s_es->s_last_error_block, block);
    KT_EXPECT_EQ(t, percpu_counter_sum(&m.info()->s_freeclusters_counter), before - static_cast<s64>(free0));
    char f[80];
    long fd = sys_openat(AT_FDCWD, m.at("/after", f, sizeof(f)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    static char buf[8192];
    memset(buf, 1, sizeof(buf));
    KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), 8192L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    u32 group;
    int b = 0;
    fd = sys_openat(AT_FDCWD, f, O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0x20000001, reinterpret_cast<unsigned long>(&b)), 0L);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ext4_get_group_no_and_offset(sb, static_cast<u64>(b), &group, nullptr);
    KT_EXPECT(t, b > 0 && group != 0);
    m.umount();
}

// A block freed twice by one transaction: the second free finds it
// waiting for the commit, is reported, and files nothing more.
KTEST_SUITE(pending_free_freed_again) {
    kernel_ds_scope ds;
    ext4_image_fixture m("ext4_journal", "bpnd", false);
    KT_ASSERT(t, m.made() && m.mount(0, "errors=continue") == 0);
    super_block* sb = m.info()->s_sb;
    char f[80];
    long fd = sys_openat(AT_FDCWD, m.at("/twice", f, sizeof(f)), O_WRONLY | O_CREAT, 0644);
    KT_ASSERT(t, fd >= 0);
    static char buf[4096];
    memset(buf, 7, sizeof(buf));
    KT_EXPECT_EQ(t, sys_write(fd, buf, sizeof(buf)), 4096L);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0L);
    const u64 block = ext4_disk_byte_of(fd, 0) >> sb->s_blocksize_bits;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_ASSERT(t, block);
    inode* i = ext4_inode_of(f);
    KT_ASSERT(t, i);
    u32 group;
    ext4_get_group_no_and_offset(sb, block, &group, nullptr);
    ext4_groupinfo* grp = ext4_get_group_info(sb, group);
    auto runs = [&] {
        int n = 0;
        ext4_group_lock(sb, group);
        for (list_link* p = grp->bb_busy.next; p != &grp->bb_busy; p = p->next) n++;
        ext4_group_unlock(sb, group);
        return n;
    };
    printk(KERN_INFO "ext4: freeing a block twice\n");
    handle_t* h = ext4_journal_start(i, EXT4_HT_MISC, 16);
    KT_ASSERT(t, !IS_ERR(h));
    const int runs0 = runs();
    ext4_free_blocks(h, i, nullptr, block, 1, FREE_BLOCKS_VALIDATED | FREE_BLOCKS_NO_QUOT_UPDATE);
    KT_EXPECT_EQ(t, runs(), runs0 + 1);
    ext4_free_blocks(h, i, nullptr, block, 1, FREE_BLOCKS_VALIDATED | FREE_BLOCKS_NO_QUOT_UPDATE);
    KT_EXPECT_EQ(t, runs(), runs0 + 1);
    ignore_result(ext4_journal_stop(h));
    KT_EXPECT_EQ(t, log_count("Block already on to-be-freed list", "ext4: freeing a block twice"), 1);
    KT_EXPECT_EQ(t, log_count("double-free", "ext4: freeing a block twice"), 0);
    m.umount();
}
