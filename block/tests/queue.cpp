// The request layer on the RAM disk: bios merged into requests under a
// plug and in the scheduler, the statistics they leave, the request pool's
// congestion and batching marks, the submission checks, flush sequencing,
// discard and zero-out, and the queue's sysfs attributes.
#include <ulvek/bio.h>
#include <ulvek/blkqueue.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/mm.h>
#include <ulvek/ratelimit.h>
#include <ulvek/scatterlist.h>
#include <ulvek/slab.h>
#include <ulvek/vmalloc.h>

#include "../../tests/kernel/cpu-pin.h"
#include "../../tests/kernel/log-count.h"
#include "../../tests/kernel/sysfs-files.h"
#include "../blk.h"
#include "bio_batch.h"
#include "queue_files.h"
#include "ram_disk_fixture.h"

namespace {

constexpr int MINOR_BASE = 90;

// A whole-disk block device for the node, opened for reading and writing.
bdev* open_disk(ram_disk_node& d) {
    return blkdev_get_by_dev(disk_devt(d.rd()->disk), FMODE_READ | FMODE_WRITE, nullptr);
}

// Writes n pages (page k holds byte 'a' + k) at sectors order[k] * 8, under
// a plug or not, and waits for them; the first error.
int write_pages(bdev* b, page** pages, const unsigned* order, unsigned n, bool plugged) {
    bio_batch_wait w(static_cast<int>(n));
    blk_plug plug;
    if (plugged) blk_start_plug(&plug);
    for (unsigned k = 0; k < n; k++) submit_bio(OP_WRITE, page_bio(b, order[k] * 8, pages[k], PAGE_SIZE, &w));
    if (plugged) blk_finish_plug(&plug);
    wait_for_completion(&w.done);
    return w.first_err;
}

}  // namespace

KTEST_SUITE(queue_merges_sequential_bios_into_one_request) {
    constexpr unsigned N = 16;
    page* pages[N];
    for (auto& p : pages) p = alloc_page(GFP_KERNEL);
    for (unsigned k = 0; k < N; k++) memset(page_address(pages[k]), 'a' + k, PAGE_SIZE);
    unsigned forward[N], backward[N];
    for (unsigned k = 0; k < N; k++) forward[k] = k, backward[k] = N - 1 - k;
    struct {
        const unsigned* order;
        bool plugged;
        unsigned long requests;  // what reached the driver
    } const cases[] = {
        {forward, true, 1},     // back merges on the plug
        {backward, true, 1},    // front merges on the plug
        {forward, false, N},    // each bio runs the queue at once
    };
    int minor = MINOR_BASE;
    for (const auto& c : cases) {
        ram_disk_node d("qmerge", minor++, 256);
        KT_ASSERT(t, d.ok());
        bdev* b = open_disk(d);
        KT_ASSERT(t, !IS_ERR(b));
        KT_EXPECT_EQ(t, write_pages(b, pages, c.order, N, c.plugged), 0);
        KT_EXPECT_EQ(t, d.rd()->requests, c.requests);
        KT_EXPECT_EQ(t, d.writes(), static_cast<unsigned long>(N));
        for (unsigned k = 0; k < N; k++)
            KT_EXPECT(t, !memchr_inv(d.data() + c.order[k] * PAGE_SIZE, 'a' + static_cast<int>(k), PAGE_SIZE));
        // The statistics count requests, the merges into them and sectors.
        part_io_stats s;
        part_stat_sum(&d.rd()->disk->whole_part, &s);
        KT_EXPECT_EQ(t, s.ios[1], c.requests);
        KT_EXPECT_EQ(t, s.merges[1], N - c.requests);
        KT_EXPECT_EQ(t, s.sectors[1], N * 8);
        KT_EXPECT_EQ(t, part_in_flight(&d.rd()->disk->whole_part), 0u);
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    // A plug holds at most 16 requests of one queue: the 17th sends the
    // first 16 before it is parked.
    {
        ram_disk_node d("qplug", minor++, 17 * 16);
        KT_ASSERT(t, d.ok());
        bdev* b = open_disk(d);
        KT_ASSERT(t, !IS_ERR(b));
        bio_batch_wait w(17);
        blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned k = 0; k < 16; k++) submit_bio(OP_WRITE, page_bio(b, k * 16, pages[k], PAGE_SIZE, &w));
        KT_EXPECT_EQ(t, d.rd()->requests, 0ul);
        submit_bio(OP_WRITE, page_bio(b, 16 * 16, pages[0], PAGE_SIZE, &w));
        KT_EXPECT_EQ(t, d.rd()->requests, 16ul);
        blk_finish_plug(&plug);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, 0);
        KT_EXPECT_EQ(t, d.rd()->requests, 17ul);
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    // /proc/diskstats: reads, merges, sectors and ticks, then writes.
    {
        kernel_ds_scope ds;
        ram_disk_node d("qstat", minor++, 256);
        KT_ASSERT(t, d.ok());
        bdev* b = open_disk(d);
        KT_ASSERT(t, !IS_ERR(b));
        KT_EXPECT_EQ(t, write_pages(b, pages, forward, 4, true), 0);
        KT_EXPECT_EQ(t, one_bio(b, 0, 64, pages[0], PAGE_SIZE), 0);
        sysfs_files proc("/qproc", "proc");
        KT_ASSERT(t, proc.mounted());
        static char text[2048];
        KT_ASSERT(t, proc.read("diskstats", text, sizeof(text)) > 0);
        char want[64];
        snprintf(want, sizeof(want), "   1 %7d qstat 1 0 8 ", minor - 1);
        const char* line = strstr(text, want);
        KT_EXPECT(t, line != nullptr);
        // Reads ticks, then writes: 1 request, 3 merges, 32 sectors.
        if (line) {
            line = strchr(line + strlen(want), ' ');
            KT_EXPECT(t, line && !strncmp(line, " 1 3 32 ", 8));
        }
        KT_ASSERT(t, proc.read("partitions", text, sizeof(text)) > 0);
        snprintf(want, sizeof(want), "   1  %7d        128 qstat\n", minor - 1);
        KT_EXPECT(t, strstr(text, want) != nullptr);
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    for (auto* p : pages) __free_page(p);
}

KTEST_SUITE(request_pool_congestion_and_batching) {
    ram_disk_node d("qpool", MINOR_BASE + 8, 64);
    KT_ASSERT(t, d.ok());
    blkdev_queue* q = d.rd()->queue;
    KT_EXPECT_EQ(t, q->congestion_on, 113u);
    KT_EXPECT_EQ(t, q->congestion_off, 103u);
    constexpr unsigned MAX = 200;
    static request* held[MAX];
    unsigned n = 0;
    auto congested = [&] { return test_bit(BDI_ASYNC_CONGESTED, &q->backing_info.state); };
    // Writes without the sync flag: the asynchronous direction.
    for (; n < 112; n++) held[n] = blk_get_request(q, 1, GFP_ATOMIC);
    KT_EXPECT(t, !congested());
    held[n++] = blk_get_request(q, 1, GFP_ATOMIC);
    KT_EXPECT(t, congested());
    // The allocation that reaches the bound marks the direction full and makes
    // this task a batcher: 31 more pass the bound, then none.
    while (n < MAX) {
        request* rq = blk_get_request(q, 1, GFP_ATOMIC);
        if (IS_ERR(rq)) {
            KT_EXPECT_EQ(t, PTR_ERR(rq), -ENOMEM);
            break;
        }
        held[n++] = rq;
    }
    KT_EXPECT_EQ(t, n, 128u + 31);
    KT_EXPECT(t, q->root_pool.full_bits & (1u << BLK_RW_ASYNC));
    bool all_ok = true;
    for (unsigned k = 0; k < n; k++) all_ok &= !IS_ERR(held[k]);
    KT_EXPECT(t, all_ok);
    // Freeing: full until at the bound, congested until below 103.
    while (n > 127) blk_put_request(held[--n]);
    KT_EXPECT(t, !(q->root_pool.full_bits & (1u << BLK_RW_ASYNC)));
    while (n > 103) blk_put_request(held[--n]);
    KT_EXPECT(t, congested());
    blk_put_request(held[--n]);
    KT_EXPECT(t, !congested());
    // Lowering the bound below the count marks the direction full.
    KT_EXPECT_EQ(t, blk_update_nr_requests(q, 64), 0);
    KT_EXPECT(t, q->root_pool.full_bits & (1u << BLK_RW_ASYNC));
    KT_EXPECT(t, congested());
    while (n) blk_put_request(held[--n]);
    KT_EXPECT(t, !congested());
    KT_EXPECT_EQ(t, blk_update_nr_requests(q, 128), 0);
    KT_EXPECT_EQ(t, q->root_pool.allocated[0] + q->root_pool.allocated[1], 0);
}

KTEST_SUITE(bio_vectors_chains_and_completion) {
    // Record and vector sizes: inline up to 4, then the size classes.
    struct {
        unsigned vecs;
        bio_set* set;
        bool ok;
        unsigned pool;
    } const allocs[] = {
        {4, fs_bio_set, true, BIO_POOL_NONE},
        {5, fs_bio_set, true, 2},
        {256, fs_bio_set, true, BIO_POOL_BIG},
        {257, fs_bio_set, false, 0},
        {1024, nullptr, true, BIO_POOL_NONE},
        {1025, nullptr, false, 0},
    };
    for (const auto& a : allocs) {
        bio* b = bio_alloc_bioset(GFP_KERNEL, a.vecs, a.set);
        KT_EXPECT_EQ(t, b != nullptr, a.ok);
        if (!b) continue;
        KT_EXPECT_EQ(t, bio_pool_index(b), a.pool);
        KT_EXPECT_EQ(t, b->seg_capacity, a.vecs);
        bio_put(b);
    }
    // A parent completes once, after its chained child and itself.
    static int parent_calls, parent_err;
    parent_calls = 0;
    bio* parent = bio_alloc(GFP_KERNEL, 0);
    bio* child = bio_alloc(GFP_KERNEL, 0);
    parent->on_complete = [](bio*, int err) {
        parent_calls++;
        parent_err = err;
    };
    bio_chain(child, parent);
    bio_endio(child, -EIO);
    KT_EXPECT_EQ(t, parent_calls, 0);
    bio_endio(parent, 0);
    KT_EXPECT_EQ(t, parent_calls, 1);
    KT_EXPECT_EQ(t, parent_err, -EIO);  // the child's error sticks
    bio_put(parent);
    // A segment continuing the last in the same page grows it; the cursor
    // advances through segments; a split takes the front.
    page* p = alloc_page(GFP_KERNEL);
    bio* b = bio_alloc(GFP_KERNEL, 4);
    KT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 0), 1024u);
    KT_EXPECT_EQ(t, bio_add_page(b, p, 1024, 1024), 1024u);
    KT_EXPECT_EQ(t, b->seg_count, 1);
    KT_EXPECT_EQ(t, bio_add_page(b, p, 512, 3072), 512u);
    KT_EXPECT_EQ(t, b->seg_count, 2);
    bio* front = bio_split(b, 3, GFP_KERNEL, fs_bio_set);
    KT_ASSERT(t, front);
    KT_EXPECT_EQ(t, front->cursor.remaining, 1536u);
    KT_EXPECT_EQ(t, b->cursor.sector, 3ull);
    KT_EXPECT_EQ(t, b->cursor.remaining, 1024u);
    KT_EXPECT_EQ(t, bio_segments(b), 2u);  // the rest of the first segment, then the second
    bio_segment s = bio_iter_seg(b, b->cursor);
    KT_EXPECT_EQ(t, s.offset, 1536u);
    KT_EXPECT_EQ(t, s.len, 512u);
    bio_put(front);
    bio_put(b);
    __free_page(p);
}

KTEST_SUITE(bio_submission_checks) {
    ram_disk_node d("qcheck", MINOR_BASE + 9, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = open_disk(d);
    KT_ASSERT(t, !IS_ERR(b));
    page* p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x5e, PAGE_SIZE);
    // The last sector is inside; one more is not.
    KT_EXPECT_EQ(t, one_bio(b, OP_WRITE, 63, p, 512), 0);
    bio* kept = nullptr;
    KT_EXPECT_EQ(t, one_bio(b, OP_WRITE, 63, p, 1024, &kept), -EIO);
    KT_EXPECT(t, kept && bio_flagged(kept, BIO_PAST_END));
    if (kept) bio_put(kept);
    KT_EXPECT_EQ(t, d.writes(), 1ul);
    // No discard support: refused before the driver.
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
    // No volatile cache: a flush without data ends at once, a FUA write
    // is a plain write.
    KT_EXPECT_EQ(t, one_bio(b, WRITE_FLUSH, 0, nullptr, 0), 0);
    KT_EXPECT_EQ(t, blkdev_issue_flush(b, GFP_KERNEL, nullptr), 0);
    KT_EXPECT_EQ(t, d.rd()->flushes, 0ul);
    KT_EXPECT_EQ(t, one_bio(b, WRITE_FUA, 8, p, PAGE_SIZE), 0);
    KT_EXPECT(t, !memchr_inv(d.data() + 8 * 512, 0x5e, PAGE_SIZE));
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(p);
}

KTEST_SUITE(flush_and_fua_reach_a_cached_disk) {
    ram_disk_node d("qflush", MINOR_BASE + 10, 64);
    KT_ASSERT(t, d.ok());
    bdev* b = open_disk(d);
    KT_ASSERT(t, !IS_ERR(b));
    page* p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x3c, PAGE_SIZE);
    struct {
        u32 caps;
        int rw;
        unsigned len;
        unsigned long flushes;  // flush commands the driver saw
    } const cases[] = {
        {RAM_DISK_CACHE, WRITE_FLUSH, 0, 1},                         // a flush alone
        {RAM_DISK_CACHE, WRITE_FUA, PAGE_SIZE, 1},                   // data, then a post-flush
        {RAM_DISK_CACHE | RAM_DISK_FUA, WRITE_FUA, PAGE_SIZE, 0},    // the device keeps FUA
        {RAM_DISK_CACHE, WRITE_FLUSH, PAGE_SIZE, 1},                 // a pre-flush, then data
        {RAM_DISK_CACHE, WRITE_FLUSH | OP_FUA, PAGE_SIZE, 2},        // both
    };
    for (const auto& c : cases) {
        ram_disk_set_caps(d.rd(), c.caps);
        unsigned long before = d.rd()->flushes, writes = d.writes();
        memset(d.data(), 0, PAGE_SIZE);
        KT_EXPECT_EQ(t, one_bio(b, c.rw, 0, p, c.len), 0);
        KT_EXPECT_EQ(t, d.rd()->flushes - before, c.flushes);
        KT_EXPECT_EQ(t, d.writes() - writes, c.len ? 1ul : 0ul);
        if (c.len) KT_EXPECT(t, !memchr_inv(d.data(), 0x3c, PAGE_SIZE));
    }
    ram_disk_set_caps(d.rd(), RAM_DISK_CACHE);
    KT_EXPECT_EQ(t, blkdev_issue_flush(b, GFP_KERNEL, nullptr), 0);
    ram_disk_set_caps(d.rd(), 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(p);
}

KTEST_SUITE(discard_splits_and_a_refused_discard_is_not_zeroing) {
    ram_disk_node d("qdisc", MINOR_BASE + 11, 128);
    KT_ASSERT(t, d.ok());
    bdev* b = open_disk(d);
    KT_ASSERT(t, !IS_ERR(b));
    ram_disk_set_caps(d.rd(), RAM_DISK_DISCARD);
    blkdev_queue* q = d.rd()->queue;
    // Split points stay on the granularity: [3,16), [16,32), [32,40).
    q->dev_limits.discard_granularity = 4096;
    blk_queue_max_discard_sectors(q, 20);
    memset(d.data(), 0x77, 128 * 512);
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 3, 37, GFP_KERNEL, 0), 0);
    KT_EXPECT_EQ(t, d.rd()->discards, 3ul);
    KT_EXPECT_EQ(t, d.rd()->discard_sectors, 37ul);
    KT_EXPECT(t, !memchr_inv(d.data() + 3 * 512, 0, 37 * 512));
    KT_EXPECT_EQ(t, d.data()[2 * 512], 0x77);
    KT_EXPECT_EQ(t, d.data()[40 * 512], 0x77);
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 0, 0, GFP_KERNEL, 0), 0);
    // A device that turns the discard down: the caller learns it, and a
    // zero-out that tried it writes the zeroes instead.
    d.rd()->discard_error = -EOPNOTSUPP;
    memset(d.data(), 0x77, 128 * 512);
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 64, 16, GFP_KERNEL, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, d.data()[64 * 512], 0x77);
    unsigned long writes = d.writes();
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(b, 64, 12, GFP_KERNEL, true), 0);
    KT_EXPECT(t, !memchr_inv(d.data() + 64 * 512, 0, 12 * 512));
    KT_EXPECT_EQ(t, d.data()[76 * 512], 0x77);
    KT_EXPECT_EQ(t, d.writes() - writes, 1ul);  // one bio: 8 and 4 sectors of the zero page
    // Secure discard needs its own flag.
    KT_EXPECT_EQ(t, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, 1), -EOPNOTSUPP);
    d.rd()->discard_error = 0;
    ram_disk_set_caps(d.rd(), 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(queue_attributes_in_sysfs) {
    kernel_ds_scope ds;
    ram_disk_node d("qsys", MINOR_BASE + 12, 64);
    KT_ASSERT(t, d.ok());
    queue_files qf("/qsysfs", "qsys");
    KT_ASSERT(t, qf.mounted());
    auto rd = [&](const char* f) { return qf.rd(f); };
    auto wr = [&](const char* f, const char* v) { return qf.wr(f, v); };
    KT_EXPECT_STREQ(t, rd("scheduler"), "noop [cfq] \n");
    KT_EXPECT_EQ(t, wr("scheduler", "cfq\n"), 4);
    KT_EXPECT_EQ(t, wr("scheduler", "nosuch"), -EINVAL);
    KT_EXPECT_STREQ(t, rd("scheduler"), "noop [cfq] \n");
    struct {
        const char* file;
        const char* write;
        long result;
        const char* reads;
    } const cases[] = {
        {"nr_requests", "2", 1, "4\n"},
        {"nr_requests", "x1", -EINVAL, "4\n"},
        {"nr_requests", "128\n", 4, "128\n"},
        {"read_ahead_kb", "130", 3, "128\n"},
        {"max_sectors_kb", "3", -EINVAL, "512\n"},
        {"max_sectors_kb", "513", -EINVAL, "512\n"},
        {"max_sectors_kb", "64", 2, "64\n"},
        {"rq_affinity", "2", 1, "2\n"},
        {"rq_affinity", "7", 1, "2\n"},
        {"rq_affinity", "1", 1, "1\n"},
        {"nomerges", "2", 1, "2\n"},
        {"nomerges", "1", 1, "1\n"},
        {"nomerges", "0", 1, "0\n"},
        {"rotational", "0", 1, "0\n"},
        {"rotational", "1", 1, "1\n"},
        {"max_hw_sectors_kb", nullptr, 0, "512\n"},
        {"discard_max_bytes", nullptr, 0, "2199023255040\n"},
    };
    for (const auto& c : cases) {
        if (c.write) KT_EXPECT_EQ(t, wr(c.file, c.write), c.result);
        KT_EXPECT_STREQ(t, rd(c.file), c.reads);
    }
    // A dying queue answers nothing.
    queue_flag_set_unlocked(QF_DYING, d.rd()->queue);
    KT_EXPECT_EQ(t, qf.rd_result("nr_requests"), -ENOENT);
    queue_flag_clear_unlocked(QF_DYING, d.rd()->queue);
}

KTEST_SUITE(queue_limit_setters_and_stacking) {
    ram_disk_node d("qlim", MINOR_BASE + 13, 64);
    KT_ASSERT(t, d.ok());
    blkdev_queue* q = d.rd()->queue;
    blk_limits saved = q->dev_limits;
    blk_queue_max_hw_sectors(q, 4);
    KT_EXPECT_EQ(t, q->dev_limits.max_hw_sectors, 8u);
    KT_EXPECT_EQ(t, q->dev_limits.max_sectors, 8u);
    blk_queue_segment_boundary(q, 0x7ff);
    KT_EXPECT_EQ(t, q->dev_limits.segment_boundary, 0xfffu);
    blk_queue_logical_block_size(q, 4096);
    KT_EXPECT_EQ(t, q->dev_limits.physical_block_size, 4096u);
    KT_EXPECT_EQ(t, q->dev_limits.io_min, 4096u);
    blk_queue_flush(q, OP_FUA);
    KT_EXPECT_EQ(t, q->cache_flags, 0u);
    KT_EXPECT_EQ(t, blk_queue_dma_drain(q, nullptr, nullptr, 0), 0);
    KT_EXPECT_EQ(t, q->dev_limits.max_segments, 127);
    q->dev_limits = saved;
    q->drain_needed_fn = nullptr;
    // Stacking a 4 KiB-block bottom at offset 256 onto 512-byte blocks
    // cannot line up; at 3584 it does.
    struct {
        u32 bottom_offset;
        int result;
        u32 offset;
    } const stacks[] = {{256, -1, 0}, {3584, 0, 3584}};
    for (const auto& s : stacks) {
        blk_limits top, bottom;
        blk_set_stacking_limits(&top);
        blk_set_default_limits(&bottom);
        bottom.physical_block_size = bottom.io_min = 4096;
        bottom.alignment_offset = s.bottom_offset;
        KT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 0), s.result);
        KT_EXPECT_EQ(t, top.misaligned, s.result ? 1 : 0);
        if (!s.result) KT_EXPECT_EQ(t, top.alignment_offset, s.offset);
    }
    // A 4 KiB-block disk stacked on a 4 KiB-block device one sector in
    // names both; a whole block in lines up and is quiet.
    ram_disk_node bot("qbot", MINOR_BASE + 16, 64);
    KT_ASSERT(t, bot.ok());
    bdev* bb = open_disk(bot);
    KT_ASSERT(t, !IS_ERR(bb));
    blk_limits* bl = &bot.rd()->queue->dev_limits;
    bl->physical_block_size = bl->io_min = 4096;
    const u64 offsets[] = {512, 4096};
    for (u64 offset : offsets) {
        blk_set_stacking_limits(&q->dev_limits);
        q->dev_limits.physical_block_size = q->dev_limits.io_min = 4096;
        printk(KERN_INFO "qlim mark\n");
        disk_stack_limits(d.rd()->disk, bb, offset);
        KT_EXPECT_EQ(t, log_count("qlim: Warning: Device qbot is misaligned", "qlim mark\n"), (offset == 512 ? 1 : 0));
        KT_EXPECT_EQ(t, q->dev_limits.misaligned, (offset == 512 ? 1 : 0));
    }
    q->dev_limits = saved;
    blkdev_put(bb, FMODE_READ | FMODE_WRITE);
}

KTEST_SUITE(tag_map_keeps_tags_for_synchronous_requests) {
    ram_disk_node d("qtag", MINOR_BASE + 14, 64);
    KT_ASSERT(t, d.ok());
    blkdev_queue* q = d.rd()->queue;
    KT_ASSERT(t, blk_queue_init_tags(q, 3, nullptr, 0) == 0);
    static request rqs[5];
    spin_lock_irq(q->qlock);
    for (auto& rq : rqs) {
        blk_rq_init(q, &rq);
        rq.flags = OP_WRITE;  // asynchronous
        rq.type = REQ_TYPE_FS;
        list_add_tail(&rq.queue_link, &q->dispatch_list);
    }
    // Asynchronous requests get tags 0 and 1 only.
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[0]), 0);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[1]), 0);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[2]), 1);
    rqs[2].flags |= OP_SYNC;
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[2]), 0);
    KT_EXPECT_EQ(t, rqs[2].tag, 2);
    KT_EXPECT(t, blk_queue_find_tag(q, 1) == &rqs[1]);
    rqs[3].flags |= OP_SYNC;
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[3]), 1);
    blk_queue_end_tag(q, &rqs[1]);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[3]), 0);
    KT_EXPECT_EQ(t, rqs[3].tag, 1);
    // A tagged request given back (a busy host) gives its tag back too, and
    // takes one again when it is handed out anew.
    blk_requeue_request(q, &rqs[3]);
    KT_EXPECT(t, !(rqs[3].flags & RQ_QUEUED));
    KT_EXPECT(t, blk_queue_find_tag(q, 1) == nullptr);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, &rqs[3]), 0);
    KT_EXPECT_EQ(t, rqs[3].tag, 1);
    blk_queue_end_tag(q, &rqs[0]);
    blk_queue_end_tag(q, &rqs[2]);
    blk_queue_end_tag(q, &rqs[3]);
    list_del_init(&rqs[4].queue_link);
    for (auto& rq : rqs) blk_delete_timer(&rq);
    spin_unlock_irq(q->qlock);
    __blk_queue_free_tags(q);
}

// A disk on the caller's memory: its bytes as they were, the pages that
// writes and discards reach marked (reads mark none, a write across a page
// boundary both), writes after a power cut ending well but lost, and the
// memory with the disk's bytes handed back at removal.
KTEST_SUITE(ram_disk_on_given_memory_marks_written_pages) {
    constexpr sector_t sectors = 64;  // eight pages
    char* mem = static_cast<char*>(vmalloc(sectors << 9));
    page* p = alloc_page(GFP_KERNEL);
    unsigned long written[1] = {};
    ram_disk* rd = mem && p ? ram_disk_create_on("qon", MINOR_BASE + 12, sectors, 512, mem, written) : nullptr;
    if (!KT_EXPECT(t, rd)) {
        vfree(mem);
        if (p) __free_page(p);
        return;
    }
    memset(mem, 0x5a, sectors << 9);
    bdev* b = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
    if (KT_EXPECT(t, !IS_ERR(b))) {
        auto* buf = static_cast<u8*>(page_address(p));
        KT_EXPECT_EQ(t, one_bio(b, 0, 0, p, PAGE_SIZE), 0);
        KT_EXPECT(t, !memchr_inv(buf, 0x5a, PAGE_SIZE));
        memset(buf, 0x11, PAGE_SIZE);
        KT_EXPECT_EQ(t, one_bio(b, OP_WRITE, 40, p, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, one_bio(b, OP_WRITE, 15, p, 1024), 0);  // bytes 7680-8703: pages 1 and 2
        ram_disk_set_caps(rd, RAM_DISK_DISCARD);
        KT_EXPECT_EQ(t, blkdev_issue_discard(b, 48, 8, GFP_KERNEL, 0), 0);
        KT_EXPECT_EQ(t, written[0], (1ul << 1) | (1ul << 2) | (1ul << 5) | (1ul << 6));
        KT_EXPECT_EQ(t, mem[40 * 512], 0x11);
        KT_EXPECT_EQ(t, mem[48 * 512], 0);
        rd->lose_writes = true;
        KT_EXPECT_EQ(t, one_bio(b, OP_WRITE, 56, p, PAGE_SIZE), 0);
        KT_EXPECT_EQ(t, blkdev_issue_discard(b, 0, 8, GFP_KERNEL, 0), 0);
        KT_EXPECT(t, !memchr_inv(mem + 56 * 512, 0x5a, PAGE_SIZE));
        KT_EXPECT(t, !memchr_inv(mem, 0x5a, PAGE_SIZE));
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    char* back = ram_disk_destroy_keep(rd);
    KT_EXPECT(t, back == mem);
    KT_EXPECT_EQ(t, mem[15 * 512], 0x11);
    vfree(back);
    __free_page(p);
}

namespace {
int handler_runs;
void count_runs(blkdev_queue*) { handler_runs++; }
}  // namespace

KTEST_SUITE(queue_bypass_stop_and_cleanup) {
    handler_runs = 0;
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    // Unregistered: in bypass, and a nested start does not drain.
    KT_EXPECT(t, blk_queue_bypass(q));
    blk_queue_bypass_start(q);
    KT_EXPECT_EQ(t, q->bypass_count, 2);
    blk_queue_bypass_end(q);
    KT_EXPECT(t, blk_queue_bypass(q));
    blk_queue_bypass_end(q);
    KT_EXPECT(t, !blk_queue_bypass(q));
    KT_EXPECT_EQ(t, handler_runs, 0);
    // A stopped queue ignores runs, also deferred ones; starting runs it.
    spin_lock_irq(q->qlock);
    blk_stop_queue(q);
    __blk_run_queue(q);
    blk_run_queue_async(q);
    KT_EXPECT_EQ(t, handler_runs, 0);
    blk_start_queue(q);
    KT_EXPECT_EQ(t, handler_runs, 1);
    spin_unlock_irq(q->qlock);
    // A delayed run still pending at clean-up never reaches the driver,
    // and a dying queue hands out no references.
    KT_ASSERT(t, blk_get_queue(q));
    blk_delay_queue(q, 20);
    blk_cleanup_queue(q);
    KT_EXPECT(t, blk_queue_flag(q, QF_DEAD));
    msleep(40);
    blk_run_queue(q);
    KT_EXPECT_EQ(t, handler_runs, 1);
    KT_EXPECT(t, !blk_get_queue(q));
    blk_put_queue(q);
}

namespace {
int bio_errs[2];
void note_bio_err(bio* b, int err) {
    bio_errs[b->owner_data != nullptr] = err;
    bio_put(b);
}
// A started write request of two page bios at sector 16, as a driver sees
// it after blk_fetch_request; the second bio carries non-null owner data.
request* fetched_request(blkdev_queue* q, gendisk* disk, page* p, u64 extra_flags) {
    request* rq = blk_get_request(q, 1, GFP_KERNEL);
    if (IS_ERR(rq)) return nullptr;
    bio* bs[2];
    for (int k = 0; k < 2; k++) {
        bs[k] = bio_alloc(GFP_KERNEL, 1);
        bs[k]->cursor.sector = 16 + 8 * k;
        bs[k]->op_flags = OP_WRITE;
        ignore_result(bio_add_page(bs[k], p, PAGE_SIZE, 0));
        bs[k]->on_complete = note_bio_err;
        bs[k]->owner_data = k ? bs[k] : nullptr;
    }
    init_request_from_bio(rq, bs[0]);
    rq->biotail->next = bs[1];
    rq->biotail = bs[1];
    rq->total_bytes += PAGE_SIZE;
    rq->disk = disk;
    rq->flags |= extra_flags;
    spin_lock_irq(q->qlock);
    blk_account_io_start(rq, true);
    list_add(&rq->queue_link, &q->dispatch_list);
    request* got = blk_fetch_request(q);
    spin_unlock_irq(q->qlock);
    return got;
}
}  // namespace

KTEST_SUITE(request_partial_completion_errors_and_stats) {
    ram_disk_node d("qend", MINOR_BASE + 15, 64);
    KT_ASSERT(t, d.ok());
    blkdev_queue* q = d.rd()->queue;
    page* p = alloc_page(GFP_KERNEL);
    // The first page completes only the first bio; the request moves on.
    request* rq = fetched_request(q, d.rd()->disk, p, 0);
    KT_ASSERT(t, rq);
    bio_errs[0] = bio_errs[1] = 1;
    spin_lock_irq(q->qlock);
    KT_EXPECT(t, __blk_end_request(rq, 0, PAGE_SIZE));
    KT_EXPECT_EQ(t, bio_errs[0], 0);
    KT_EXPECT_EQ(t, bio_errs[1], 1);
    KT_EXPECT_EQ(t, rq->sector, 24ull);
    KT_EXPECT_EQ(t, blk_rq_bytes(rq), PAGE_SIZE);
    KT_EXPECT(t, !__blk_end_request(rq, 0, PAGE_SIZE));
    spin_unlock_irq(q->qlock);
    KT_EXPECT_EQ(t, bio_errs[1], 0);
    // A failed file-system request names the kind of error, the disk and
    // the sector, unless it is quiet.
    struct {
        int err;
        u64 flags;
        const char* line;
    } const fails[] = {
        {-ETIMEDOUT, 0, "blk_update_request: timeout error, dev qend, sector 16"},
        {-ENODATA, 0, "blk_update_request: critical medium error, dev qend, sector 16"},
        {-EIO, 0, "blk_update_request: I/O error, dev qend, sector 16"},
        {-EIO, RQ_QUIET, nullptr},
    };
    // The line is rate-limited with every other printk_ratelimit() user.
    int interval = printk_ratelimit_state.interval;
    printk_ratelimit_state.interval = 0;
    for (const auto& f : fails) {
        rq = fetched_request(q, d.rd()->disk, p, f.flags);
        KT_ASSERT(t, rq);
        printk(KERN_INFO "qend mark\n");
        blk_end_request_all(rq, f.err);
        KT_EXPECT_EQ(t, bio_errs[0], f.err);
        KT_EXPECT_EQ(t, bio_errs[1], f.err);
        KT_EXPECT_EQ(t, log_count("error, dev qend", "qend mark\n"), f.line ? 1 : 0);
        if (f.line) KT_EXPECT_EQ(t, log_count(f.line, "qend mark\n"), 1);
    }
    printk_ratelimit_state.interval = interval;
    // Every request left the in-flight count; rounding with 3 in flight
    // adds 3 queue ticks for each busy tick.
    disk_part* whole = &d.rd()->disk->whole_part;
    KT_EXPECT_EQ(t, part_in_flight(whole), 0u);
    part_io_stats before, after;
    part_stat_sum(whole, &before);
    // Five requests, each counted once however it was completed.
    KT_EXPECT_EQ(t, before.ios[1], 5ul);
    KT_EXPECT_EQ(t, before.sectors[1], 5ul * 16);
    atomic_set(&whole->inflight[0], 3);
    unsigned long from = jiffies - 10;
    whole->stats_stamp = from;
    part_round_stats(0, whole);
    atomic_set(&whole->inflight[0], 0);
    part_stat_sum(whole, &after);
    unsigned long busy = after.io_ticks - before.io_ticks;
    KT_EXPECT_EQ(t, busy, whole->stats_stamp - from);
    KT_EXPECT(t, busy >= 10);
    KT_EXPECT_EQ(t, after.time_in_queue - before.time_in_queue, 3 * busy);
    __free_page(p);
}

namespace {
// A set-less bio of one segment, not submitted.
bio* seg_bio(page* p, u32 len, u32 offset, u32 op) {
    bio* b = bio_kmalloc(GFP_KERNEL, 1);
    b->segments[0] = {p, len, offset};
    b->seg_count = 1;
    b->cursor.remaining = len;
    b->op_flags = op;
    return b;
}
bool drain_always(request*) { return true; }
}  // namespace

KTEST_SUITE(segments_merge_limits_and_scatter_lists) {
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    page* p = alloc_pages(GFP_KERNEL, 2);
    KT_ASSERT(t, p);
    auto pg = [p](unsigned k) { return pfn_to_page(page_to_pfn(p) + k); };
    const blk_limits defaults = q->dev_limits;
    // Two bios on physically adjacent pages (or not), under changed limits.
    struct {
        const char* what;
        unsigned second;  // page of the second bio
        void (*limit)(blk_limits*, unsigned long first_pfn);
        unsigned segments;
    } const counts[] = {
        {"adjacent", 1, nullptr, 1},
        {"apart", 3, nullptr, 2},
        {"clustering off", 1, [](blk_limits* l, unsigned long) { l->clustering = 0; }, 2},
        {"segment size", 1, [](blk_limits* l, unsigned long) { l->max_segment_size = PAGE_SIZE; }, 2},
        {"boundary", 1, [](blk_limits* l, unsigned long) { l->segment_boundary = PAGE_SIZE - 1; }, 2},
        {"bounce", 1, [](blk_limits* l, unsigned long pfn) { l->bounce_limit = static_cast<u32>(pfn); }, 2},
    };
    for (const auto& c : counts) {
        q->dev_limits = defaults;
        if (c.limit) c.limit(&q->dev_limits, page_to_pfn(p));
        bio* a = seg_bio(pg(0), PAGE_SIZE, 0, OP_WRITE);
        bio* b = seg_bio(pg(c.second), PAGE_SIZE, 0, OP_WRITE);
        a->next = b;
        unsigned n = __blk_recalc_rq_segments(q, a, false);
        if (n != c.segments) pr_info("%s: %u segments\n", c.what, n);
        KT_EXPECT_EQ(t, n, c.segments);
        KT_EXPECT_EQ(t, a->front_seg_size, c.segments == 1 ? 2 * PAGE_SIZE : PAGE_SIZE);
        KT_EXPECT_EQ(t, __blk_recalc_rq_segments(q, a, true), 2u);
        bio_put(a);
        bio_put(b);
    }
    q->dev_limits = defaults;
    // The scatter list joins adjacent pages; a copied user buffer is padded
    // to the pad mask, and a drain buffer takes one more entry.
    static char drain[512];
    KT_ASSERT(t, blk_queue_dma_drain(q, drain_always, drain, sizeof(drain)) == 0);
    blk_queue_dma_pad(q, 3);
    request* rq = blk_get_request(q, 1, GFP_KERNEL);
    KT_ASSERT(t, !IS_ERR(rq));
    rq->type = REQ_TYPE_FS;
    bio* a = seg_bio(pg(0), PAGE_SIZE, 0, OP_WRITE);
    bio* b = seg_bio(pg(1), 510, 0, OP_WRITE);
    blk_rq_bio_prep(q, rq, a);
    a->next = b;
    rq->biotail = b;
    rq->total_bytes += 510;
    scatterlist sgl[4];
    sg_init_table(sgl, 4);
    q->drain_size = 0;  // no drain, no copy: the buffer as it is
    KT_EXPECT_EQ(t, blk_rq_map_sg(q, rq, sgl), 1);
    KT_EXPECT_EQ(t, sgl[0].data_len, PAGE_SIZE + 510);
    KT_EXPECT(t, sg_is_last(&sgl[0]));
    q->drain_size = sizeof(drain);
    rq->flags |= RQ_COPY_USER;
    sg_init_table(sgl, 4);
    memset(drain, 0x5a, sizeof(drain));
    KT_EXPECT_EQ(t, blk_rq_map_sg(q, rq, sgl), 2);
    KT_EXPECT_EQ(t, sgl[0].data_len, PAGE_SIZE + 512);
    KT_EXPECT_EQ(t, sgl[1].data_len, 512u);
    KT_EXPECT(t, sg_page(&sgl[1]) == virt_to_page(drain));
    KT_EXPECT(t, !sg_is_last(&sgl[0]) && sg_is_last(&sgl[1]));
    KT_EXPECT_EQ(t, rq->pad_len, 2u + 512);
    KT_EXPECT(t, !memchr_inv(drain, 0, sizeof(drain)));  // a write sends zeroes
    // Merge limits: the request's maximum sectors (chunk, discard cap) and
    // a refused back merge marking the request.
    rq->sector = 120;
    blk_queue_chunk_sectors(q, 128);
    KT_EXPECT_EQ(t, blk_rq_get_max_sectors(rq), 8u);
    q->dev_limits.chunk_sectors = 0;
    rq->flags |= OP_DISCARD;
    q->dev_limits.max_discard_sectors = 0xffffffff;
    KT_EXPECT_EQ(t, blk_rq_get_max_sectors(rq), 8388607u);
    rq->flags &= ~static_cast<u64>(OP_DISCARD);
    q->dev_limits.max_sectors = blk_rq_sectors(rq);
    bio* c = seg_bio(pg(2), 512, 0, OP_WRITE);
    KT_EXPECT_EQ(t, ll_back_merge_fn(q, rq, c), 0);
    KT_EXPECT(t, rq->flags & RQ_NOMERGE);
    bio_put(c);
    rq->bio = nullptr;
    bio_put(a);
    bio_put(b);
    blk_put_request(rq);
    __free_pages(p, 2);
    blk_cleanup_queue(q);
}

namespace {
// Requests of the flush suite note their end in the int done_data points at.
void note_end(request* rq, int err) {
    *static_cast<int*>(rq->done_data) = err ? err : 1;
    __blk_put_request(rq->owner_queue, rq);
}
// Inserts a cache flush (with a page of data for a FUA write) as a file
// system would; the queue lock is held.
request* insert_flush(blkdev_queue* q, int* ended, page* data) {
    spin_unlock_irq(q->qlock);
    request* rq = blk_get_request(q, 1, GFP_KERNEL);
    bio* b = data ? seg_bio(data, PAGE_SIZE, 0, WRITE_FUA) : nullptr;
    if (b) b->on_complete = [](bio* done, int) { bio_put(done); };
    spin_lock_irq(q->qlock);
    if (IS_ERR(rq)) return nullptr;
    rq->type = REQ_TYPE_FS;
    // Only the cache bits: the pool counts the request by the direction
    // and the sync bit it was allocated with.
    rq->flags |= data ? OP_FUA : OP_FLUSH;
    if (b) blk_rq_bio_prep(q, rq, b);
    rq->done_fn = note_end;
    rq->done_data = ended;
    *ended = 0;
    __elv_add_request(q, rq, ELEVATOR_INSERT_FLUSH);
    return rq;
}
}  // namespace

KTEST_SUITE(flushes_are_shared_and_wait_for_data_in_flight) {
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    blk_queue_flush(q, OP_FLUSH);  // a write cache without FUA
    request* flush_rq = blk_flush_request_of(q->flush_state);
    page* p = alloc_page(GFP_KERNEL);
    int a, b, c, w, e;
    spin_lock_irq(q->qlock);
    // The first flush goes out; two more arriving meanwhile share the next.
    insert_flush(q, &a, nullptr);
    KT_EXPECT(t, blk_fetch_request(q) == flush_rq);
    insert_flush(q, &b, nullptr);
    insert_flush(q, &c, nullptr);
    KT_EXPECT(t, !blk_peek_request(q));
    __blk_end_request_all(flush_rq, 0);
    KT_EXPECT_EQ(t, a, 1);
    KT_EXPECT(t, !b && !c);
    KT_EXPECT(t, blk_fetch_request(q) == flush_rq);
    __blk_end_request_all(flush_rq, 0);
    KT_EXPECT(t, b == 1 && c == 1);
    // A FUA write runs as data then a post-flush; a flush asked for while
    // its data is in flight waits for it (up to 5 seconds), and then one
    // flush serves both, its error ending both.
    request* wr = insert_flush(q, &w, p);
    KT_EXPECT(t, blk_fetch_request(q) == wr);
    insert_flush(q, &e, nullptr);
    KT_EXPECT(t, !blk_peek_request(q));
    KT_EXPECT(t, !__blk_end_request(wr, 0, PAGE_SIZE));
    KT_EXPECT(t, !w && !e);
    KT_EXPECT(t, blk_fetch_request(q) == flush_rq);
    KT_EXPECT(t, !blk_peek_request(q));
    __blk_end_request_all(flush_rq, -EIO);
    KT_EXPECT(t, w == -EIO && e == -EIO);
    KT_EXPECT(t, !blk_peek_request(q));
    spin_unlock_irq(q->qlock);
    __free_page(p);
    blk_cleanup_queue(q);
}

namespace {
int eh_verdict, eh_calls;
int timed_out_fn(request*) {
    eh_calls++;
    return eh_verdict;
}
atomic_t completions;
int completed_on;
void note_completion(request*) {
    completed_on = smp_processor_id();
    atomic_inc(&completions);
}
// A request the driver has taken, under time-out watch.
request* started_request(blkdev_queue* q, unsigned long limit) {
    request* rq = blk_get_request(q, 0, GFP_KERNEL);
    if (IS_ERR(rq)) return nullptr;
    rq->time_limit = limit;
    spin_lock_irq(q->qlock);
    list_add(&rq->queue_link, &q->dispatch_list);
    request* got = blk_fetch_request(q);
    spin_unlock_irq(q->qlock);
    return got;
}
bool wait_completions(int n) {
    for (int i = 0; i < 100 && atomic_read(&completions) < n; i++) msleep(1);
    return atomic_read(&completions) == n;
}
void end_started(blkdev_queue* q, request* rq) {
    spin_lock_irq(q->qlock);
    __blk_end_request_all(rq, 0);
    spin_unlock_irq(q->qlock);
}
}  // namespace

KTEST_SUITE(completion_claims_time_outs_and_the_completing_cpu) {
    cpu_pin pin(0);
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    blk_queue_softirq_done(q, note_completion);
    blk_queue_rq_timed_out(q, timed_out_fn);
    atomic_set(&completions, 0);
    // A 60 s time-out arms the queue's timer at most 5 s (rounded up to a
    // second) ahead.
    request* rq = started_request(q, 60 * HZ);
    KT_ASSERT(t, rq);
    KT_EXPECT(t, timer_pending(&q->timeout_timer));
    KT_EXPECT(t, time_before_eq(q->timeout_timer.expiry, jiffies + 6 * HZ));
    // The time-out claims the request first: the driver's completion is
    // ignored; a reset verdict re-arms it and makes it completable again.
    eh_calls = 0;
    eh_verdict = BLK_EH_NOT_HANDLED;
    blk_abort_request(rq);
    blk_complete_request(rq);
    KT_EXPECT_EQ(t, eh_calls, 1);
    KT_EXPECT(t, !wait_completions(1));
    end_started(q, rq);
    rq = started_request(q, 60 * HZ);
    KT_ASSERT(t, rq);
    eh_verdict = BLK_EH_RESET_TIMER;
    unsigned long before = jiffies;
    blk_abort_request(rq);
    KT_EXPECT(t, !list_empty(&rq->timed_link));
    KT_EXPECT(t, time_after_eq(rq->expires, before + 60 * HZ));
    blk_complete_request(rq);
    KT_EXPECT(t, wait_completions(1));
    end_started(q, rq);
    // A handled verdict completes it at once.
    rq = started_request(q, 0);
    KT_ASSERT(t, rq);
    eh_verdict = BLK_EH_HANDLED;
    blk_abort_request(rq);
    KT_EXPECT(t, wait_completions(2));
    end_started(q, rq);
    // Completed on the submitting CPU, or here when the two share a cache
    // and the queue does not force exactly the submitting CPU.
    if (cpu_online(1)) {
        const bool force[] = {false, true};
        for (bool f : force) {
            if (f) queue_flag_set_unlocked(QF_SAME_FORCE, q);
            rq = started_request(q, 0);
            KT_ASSERT(t, rq);
            rq->submit_cpu = 1;
            int n = atomic_read(&completions) + 1;
            blk_complete_request(rq);
            KT_EXPECT(t, wait_completions(n));
            KT_EXPECT_EQ(t, completed_on, (!f && cpus_share_cache(0, 1) ? 0 : 1));
            end_started(q, rq);
        }
    }
    blk_cleanup_queue(q);
}

KTEST_SUITE(passthrough_on_a_dying_queue_ends_its_bios) {
    handler_runs = 0;
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    auto* buf = static_cast<u8*>(kmalloc(512, GFP_KERNEL));
    request* rq = blk_get_request(q, 0, GFP_KERNEL);
    KT_ASSERT(t, buf && !IS_ERR(rq));
    blk_rq_set_block_pc(rq);
    KT_ASSERT(t, blk_rq_map_kern(q, rq, buf, 512, GFP_KERNEL) == 0);
    queue_flag_set_unlocked(QF_DYING, q);
    // The command fails without reaching the driver, and its buffer's bio
    // is ended (not left on a request about to be freed).
    KT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), -EIO);
    KT_EXPECT_EQ(t, rq->result, -ENXIO);
    KT_EXPECT(t, rq->flags & RQ_QUIET);
    KT_EXPECT(t, !rq->bio);
    KT_EXPECT(t, !rq->sense_buf && !rq->sense_valid);
    KT_EXPECT_EQ(t, handler_runs, 0);
    blk_put_request(rq);
    kfree(buf);
    queue_flag_clear_unlocked(QF_DYING, q);
    blk_cleanup_queue(q);
}

KTEST_SUITE(command_requests_from_bios_clones_and_payloads) {
    blkdev_queue* q = blk_init_queue(count_runs, nullptr);
    KT_ASSERT(t, q);
    page* p = alloc_pages(GFP_KERNEL, 2);
    KT_ASSERT(t, p);
    auto pg = [p](unsigned k) { return pfn_to_page(page_to_pfn(p) + k); };
    // A command request from a chain of three write bios, pages apart.
    bio* chain[3];
    for (unsigned k = 0; k < 3; k++) {
        chain[k] = seg_bio(pg(k == 1 ? 3 : k), PAGE_SIZE, 0, OP_WRITE);
        chain[k]->cursor.sector = 8 * k;
        if (k) chain[k - 1]->next = chain[k];
    }
    request* src = blk_make_request(q, chain[0], GFP_KERNEL);
    KT_ASSERT(t, !IS_ERR(src));
    KT_EXPECT_EQ(t, src->type, REQ_TYPE_BLOCK_PC);
    KT_EXPECT(t, rq_data_dir(src));
    KT_EXPECT_EQ(t, blk_rq_bytes(src), 3 * PAGE_SIZE);
    KT_EXPECT(t, src->bio == chain[0] && src->biotail == chain[2]);
    src->type = REQ_TYPE_FS;
    src->sector = 0;
    // Its clone: the same data through fast clones, in order, never merged.
    request* cl = blk_get_request(q, 1, GFP_KERNEL);
    KT_ASSERT(t, !IS_ERR(cl));
    KT_ASSERT(t, blk_rq_prep_clone(cl, src, nullptr, GFP_KERNEL, nullptr, nullptr) == 0);
    unsigned n = 0;
    bool same = true;
    for (bio* b = cl->bio; b; b = b->next, n++)
        same &= n < 3 && bio_flagged(b, BIO_IS_CLONE) && b->segments == chain[n]->segments &&
                b->cursor.sector == chain[n]->cursor.sector;
    KT_EXPECT_EQ(t, n, 3u);
    KT_EXPECT(t, same);
    KT_EXPECT(t, cl->flags & RQ_NOMERGE);
    KT_EXPECT_EQ(t, blk_rq_bytes(cl), 3 * PAGE_SIZE);
    // The lower queue's limits: sectors, then segments (recounted there).
    const blk_limits saved = q->dev_limits;
    cl->flags &= ~RQ_NOMERGE;  // only mergeable requests are checked
    q->dev_limits.max_sectors = 16;
    KT_EXPECT_EQ(t, blk_rq_check_limits(q, cl), -EIO);
    q->dev_limits = saved;
    q->dev_limits.max_segments = 2;
    KT_EXPECT_EQ(t, blk_rq_check_limits(q, cl), -EIO);
    q->dev_limits = saved;
    KT_EXPECT_EQ(t, blk_rq_check_limits(q, cl), 0);
    KT_EXPECT_EQ(t, cl->phys_segments, 3);
    queue_flag_set_unlocked(QF_DYING, q);
    KT_EXPECT_EQ(t, blk_insert_cloned_request(q, cl), -ENODEV);
    queue_flag_clear_unlocked(QF_DYING, q);
    blk_rq_unprep_clone(cl);
    KT_EXPECT(t, !cl->bio);
    blk_put_request(cl);
    // A discard's payload page replaces its first segment.
    src->bio->op_flags |= OP_DISCARD;
    blk_add_request_payload(src, pg(2), 24);
    KT_EXPECT(t, src->bio->segments[0].page == pg(2) && src->bio->segments[0].len == 24u);
    KT_EXPECT(t, blk_rq_bytes(src) == 24 && src->residual == 24 && src->phys_segments == 1);
    src->bio = src->biotail = nullptr;
    blk_put_request(src);
    for (bio* b : chain) bio_put(b);
    __free_pages(p, 2);
    blk_cleanup_queue(q);
}
