// Multi-queue block devices on the in-memory disk: tag maps and their
// sharing, the request path (plug, software-queue merging, busy drivers,
// stopped and delayed queues), the "mq" directories, time-outs, requeueing,
// flushes, tag exhaustion and CPU 1 going offline and back during I/O.
#include <ulvek/bio.h>
#include <ulvek/blk-mq.h>
#include <ulvek/blkqueue.h>
#include <ulvek/cpu.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/mm.h>

#include "../../kernel/sched/tests/kthread_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "../../tests/kernel/sysfs-files.h"
#include "bio_batch.h"
#include "ram_disk_fixture.h"

namespace {

constexpr int MQ_MINOR = 220;

bdev* open_mq(ram_disk_node& d) {
    return blkdev_get_by_dev(disk_devt(d.rd()->disk), FMODE_READ | FMODE_WRITE, nullptr);
}

// Submits writes of `len` bytes from the page at the given sectors, plugged
// or not; returns without waiting.
void submit_writes(bdev* b, page* p, unsigned len, const sector_t* sectors, unsigned n, bio_batch_wait* w,
                   blk_plug* plug = nullptr) {
    if (plug) blk_start_plug(plug);
    for (unsigned k = 0; k < n; k++) submit_bio(OP_WRITE, page_bio(b, sectors[k], p, len, w));
}

unsigned count_lines(const char* s) {
    unsigned n = 0;
    for (; *s; s++) n += *s == '\n';
    return n;
}

// The minimal driver of the tag-set checks: it never sees a request.
int refuse_rq(blk_mq_hw_queue*, const blk_mq_dispatch_data*) { return BLK_MQ_RQ_QUEUE_ERROR; }
constexpr blk_mq_ops bare_ops = {.queue_rq = refuse_rq, .map_queue = blk_mq_map_queue};

}  // namespace

KTEST_SUITE(mq_tag_maps_and_shared_sets) {
    // Words per map and wake batches by depth.
    struct {
        unsigned depth, shift, words, wake;
    } const shapes[] = {
        {64, 4, 4, 8}, {8, 1, 4, 1}, {3, 5, 1, 1}, {20, 2, 5, 2}, {0, 5, 0, 1}, {200, 5, 7, 8},
    };
    for (const auto& c : shapes) {
        blk_mq_tag_map* tags = blk_mq_init_tags(c.depth, 0, 0, 0);
        KT_ASSERT(t, tags);
        KT_EXPECT_EQ(t, tags->bitmap_tags.bits_per_word, c.shift);
        KT_EXPECT_EQ(t, tags->bitmap_tags.map_nr, c.words);
        KT_EXPECT_EQ(t, tags->bitmap_tags.wake_cnt, c.wake);
        if (c.depth == 3) KT_EXPECT_EQ(t, tags->bitmap_tags.map[0].depth, 3u);
        blk_mq_free_tags(tags);
    }
    KT_EXPECT(t, !blk_mq_init_tags(0xffffffffu, 0, 0, 0));
    {
        blk_mq_tag_map* tags = blk_mq_init_tags(128, 2, 0, 0);
        KT_ASSERT(t, tags);
        static char text[256];
        blk_mq_tag_sysfs_show(tags, text);
        KT_EXPECT_STREQ(t, text,
                        "nr_tags=128, reserved_tags=2, bits_per_word=4\nnr_free=126, nr_reserved=2\nactive_queues=0\n");
        blk_mq_free_tags(tags);
    }

    // Tag sets: refused shapes, and a depth above the limit cut to it.
    struct {
        unsigned hw, depth, reserved;
        const blk_mq_ops* ops;
        int err;
        unsigned depth_after;
    } const sets[] = {
        {1, 4, 4, &bare_ops, -EINVAL, 0}, {0, 4, 0, &bare_ops, -EINVAL, 0}, {1, 0, 0, &bare_ops, -EINVAL, 0},
        {1, 4, 0, nullptr, -EINVAL, 0},   {1, 20000, 0, &bare_ops, 0, 10240},
    };
    for (const auto& c : sets) {
        blk_mq_tag_set set = {};
        set.ops = c.ops;
        set.nr_hw_queues = c.hw;
        set.queue_depth = c.depth;
        set.reserved_tags = c.reserved;
        KT_EXPECT_EQ(t, blk_mq_alloc_tag_set(&set), c.err);
        if (!c.err) {
            KT_EXPECT_EQ(t, set.queue_depth, c.depth_after);
            blk_mq_free_tag_set(&set);
        }
    }

    // Two queues on one set of 64 tags share it fairly: once both are
    // active, each may hold 32; the flag goes when one queue goes.
    blk_mq_tag_set set = {};
    set.ops = &bare_ops;
    set.nr_hw_queues = 1;
    set.queue_depth = 64;
    KT_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
    blkdev_queue* q1 = blk_mq_init_queue(&set);
    blkdev_queue* q2 = blk_mq_init_queue(&set);
    KT_ASSERT(t, !IS_ERR(q1) && !IS_ERR(q2));
    KT_EXPECT(t, q1->hw_queues[0]->flags & BLK_MQ_F_TAG_SHARED);
    KT_EXPECT(t, q2->hw_queues[0]->flags & BLK_MQ_F_TAG_SHARED);
    request* first = blk_mq_alloc_request(q2, 0, GFP_KERNEL, false);
    KT_ASSERT(t, !IS_ERR(first));
    static request* held[64];
    unsigned n = 0;
    while (n < 64) {
        request* rq = blk_mq_alloc_request(q1, 0, GFP_ATOMIC, false);
        if (IS_ERR(rq)) {
            KT_EXPECT_EQ(t, PTR_ERR(rq), -EAGAIN);
            break;
        }
        held[n++] = rq;
    }
    KT_EXPECT_EQ(t, n, 32u);
    KT_EXPECT_EQ(t, atomic_read(&set.tags[0]->active_queues), 2);
    for (unsigned k = 0; k < n; k++) blk_mq_free_request(held[k]);
    blk_mq_free_request(first);
    // A depth above the set's is refused; a lower one shrinks what may be taken.
    KT_EXPECT_EQ(t, blk_mq_update_nr_requests(q1, 65), -EINVAL);
    blk_cleanup_queue(q2);
    KT_EXPECT(t, !(q1->hw_queues[0]->flags & BLK_MQ_F_TAG_SHARED));
    KT_EXPECT_EQ(t, blk_mq_update_nr_requests(q1, 8), 0);
    for (n = 0; n < 64; n++) {
        request* rq = blk_mq_alloc_request(q1, 0, GFP_ATOMIC, false);
        if (IS_ERR(rq)) break;
        held[n] = rq;
    }
    KT_EXPECT_EQ(t, n, 8u);
    for (unsigned k = 0; k < n; k++) blk_mq_free_request(held[k]);
    // Freezing twice needs two unfreezes before requests may enter again.
    blk_mq_freeze_queue(q1);
    blk_mq_freeze_queue(q1);
    blk_mq_unfreeze_queue(q1);
    KT_EXPECT(t, !percpu_ref_tryget_live(&q1->mq_usage));
    blk_mq_unfreeze_queue(q1);
    KT_EXPECT(t, percpu_ref_tryget_live(&q1->mq_usage));
    blk_mq_queue_exit(q1);
    blk_cleanup_queue(q1);
    blk_mq_free_tag_set(&set);
}

namespace {

// Keeps the suite's thread on one CPU (all its requests in one software
// queue) until it ends.
struct pin_to_cpu0 {
    pin_to_cpu0() {
        cpumask m;
        cpumask_clear(&m);
        cpumask_set_cpu(0, &m);
        ignore_result(set_cpus_allowed_ptr(current, &m));
    }
    ~pin_to_cpu0() { ignore_result(set_cpus_allowed_ptr(current, cpu_possible_mask)); }
};

// Polls for up to two virtual seconds.
template <typename Cond>
bool wait_until(Cond cond) {
    for (int i = 0; i < 1000 && !cond(); i++) msleep(2);
    return cond();
}

unsigned long total_merged(blkdev_queue* q) {
    unsigned long n = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu) n += q->sw_queues[cpu].rq_merged;
    return n;
}

}  // namespace

KTEST_SUITE(mq_request_path_and_directories) {
    pin_to_cpu0 pin;
    ram_disk_node d("mqa", MQ_MINOR, 4096, {1, 512});
    KT_ASSERT(t, d.ok());
    bdev* b = open_mq(d);
    KT_ASSERT(t, !IS_ERR(b));
    ram_disk* rd = d.rd();
    blkdev_queue* q = rd->queue;
    blk_mq_hw_queue* hctx = q->hw_queues[0];
    page* p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 'm', PAGE_SIZE);
    sysfs_files sys("/mqsys");
    KT_ASSERT(t, sys.mounted());
    static char text[8192];

    // One hardware queue serves both CPUs; there is no second directory.
    KT_EXPECT(t, sys.read("block/mqa/mq/0/cpu_list", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "0, 1\n");
    KT_EXPECT_EQ(t, sys.read("block/mqa/mq/1/cpu_list", text, sizeof(text)), -ENOENT);

    // Sixteen sequential writes under a plug become one request.
    {
        sector_t seq[16];
        for (unsigned k = 0; k < 16; k++) seq[k] = k * 8;
        bio_batch_wait w(16);
        blk_plug plug;
        submit_writes(b, p, PAGE_SIZE, seq, 16, &w, &plug);
        blk_finish_plug(&plug);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, 0);
        KT_EXPECT_EQ(t, rd->requests, 1ul);
        KT_EXPECT(t, !memchr_inv(d.data(), 'm', 16 * PAGE_SIZE));
    }
    // Seventeen scattered ones: the seventeenth sends the sixteen before it.
    {
        sector_t gaps[17];
        for (unsigned k = 0; k < 17; k++) gaps[k] = 256 + k * 16;
        unsigned long before = rd->requests;
        bio_batch_wait w(17);
        blk_plug plug;
        submit_writes(b, p, 512, gaps, 17, &w, &plug);
        KT_EXPECT_EQ(t, rd->requests - before, 16ul);
        blk_finish_plug(&plug);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, rd->requests - before, 17ul);
    }
    // A stopped queue keeps its requests; a bio that merges into one of them
    // runs nothing; the delay restarts the queue and one run hands five
    // requests over (histogram slot 3).
    {
        blk_mq_stop_hw_queues(q);
        unsigned long before = rd->requests, runs = hctx->run, slot3 = hctx->dispatched[3], merged = total_merged(q);
        const sector_t six[6] = {512, 520, 600, 700, 800, 900};
        bio_batch_wait w(6);
        submit_writes(b, p, PAGE_SIZE, six, 6, &w);
        KT_EXPECT_EQ(t, rd->requests, before);
        KT_EXPECT_EQ(t, hctx->run, runs);
        KT_EXPECT_EQ(t, total_merged(q) - merged, 1ul);
        KT_EXPECT(t, sys.read("block/mqa/mq/0/cpu0/rq_list", text, sizeof(text)) > 0);
        KT_EXPECT_EQ(t, count_lines(text), 6u);
        blk_mq_delay_queue(hctx, 10);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, 0);
        KT_EXPECT_EQ(t, rd->requests - before, 5ul);
        KT_EXPECT_EQ(t, hctx->dispatched[3] - slot3, 1ul);
    }
    // The driver refuses the second of three as busy: it and the third wait
    // in order at the front of the dispatch list, the second not started.
    {
        blk_mq_stop_hw_queues(q);
        const sector_t three[3] = {1024, 1100, 1200};
        bio_batch_wait w(3);
        submit_writes(b, p, 512, three, 3, &w);
        unsigned long before = rd->requests;
        rd->mq_busy_at = 2;
        blk_mq_start_hw_queues(q);
        KT_EXPECT_EQ(t, rd->requests - before, 1ul);
        KT_EXPECT(t, sys.read("block/mqa/mq/0/pending", text, sizeof(text)) > 0);
        KT_EXPECT_EQ(t, count_lines(text), 3u);
        KT_EXPECT(t, !strncmp(text, "HCTX pending:\n", 14));
        request* second = list_first_entry(&hctx->dispatch, request, queue_link);
        KT_EXPECT_EQ(t, second->sector, 1100ull);
        KT_EXPECT(t, !blk_mq_request_started(second));
        KT_EXPECT_EQ(t, list_entry(second->queue_link.next, request, queue_link)->sector, 1200ull);
        blk_mq_run_hw_queues(q, false);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, rd->requests - before, 3ul);
    }
    // The request lists stay within their page however long they grow.
    {
        blk_mq_stop_hw_queues(q);
        constexpr unsigned N = 480;
        static sector_t many[N];
        for (unsigned k = 0; k < N; k++) many[k] = 2048 + k * 2;
        bio_batch_wait w(N);
        submit_writes(b, p, 512, many, N, &w);
        long len = sys.read("block/mqa/mq/0/cpu0/rq_list", text, sizeof(text));
        KT_EXPECT(t, len > 3000 && len < static_cast<long>(PAGE_SIZE));
        KT_EXPECT(t, len > 0 && text[len - 1] == '\n');
        KT_EXPECT(t, count_lines(text) < N);
        KT_EXPECT(t, sys.read("block/mqa/mq/0/active", text, sizeof(text)) > 0);
        blk_mq_start_hw_queues(q);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, 0);
    }
    KT_EXPECT(t, sys.read("block/mqa/mq/0/cpu0/dispatched", text, sizeof(text)) > 0);
    KT_EXPECT(t, sys.read("block/mqa/mq/0/dispatched", text, sizeof(text)) > 0);
    KT_EXPECT_EQ(t, count_lines(text), 10u);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(p);
}

namespace {
struct exhaust_job {
    bdev* b;
    page* p;
};
int exhaust_writer(void* arg) {
    auto* job = static_cast<exhaust_job*>(arg);
    sector_t six[6];
    for (unsigned k = 0; k < 6; k++) six[k] = 100 + k * 8;
    bio_batch_wait w(6);
    submit_writes(job->b, job->p, 512, six, 6, &w);
    wait_for_completion(&w.done);
    return w.first_err;
}
}  // namespace

KTEST_SUITE(mq_timeouts_requeue_exhaustion_and_flushes) {
    ram_disk_node d("mqt", MQ_MINOR + 1, 512, {1, 4});
    KT_ASSERT(t, d.ok());
    bdev* b = open_mq(d);
    KT_ASSERT(t, !IS_ERR(b));
    ram_disk* rd = d.rd();
    blkdev_queue* q = rd->queue;
    page* p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 't', PAGE_SIZE);
    rd->mq_hold = true;
    blk_queue_rq_timeout(q, HZ / 10);

    // A request the disk never answers times out and ends once, with EIO,
    // although the disk's own answer arrives with the time-out.
    {
        bio_batch_wait w(1);
        submit_bio(0, page_bio(b, 0, p, 512, &w));
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, -EIO);
        KT_EXPECT_EQ(t, rd->mq_timeouts, 1ul);
        KT_EXPECT_EQ(t, rd->mq_completions, 1ul);
    }
    // A flush borrows the tag of the write it serves; once the flush is
    // done, the write's data step under that tag is its own again, so the
    // time-out finds it (and not the finished flush).
    {
        ram_disk_set_caps(rd, RAM_DISK_CACHE);
        bio_batch_wait w(1);
        unsigned long before = rd->requests, flushes = rd->flushes, timeouts = rd->mq_timeouts;
        submit_bio(WRITE_FLUSH, page_bio(b, 8, p, 512, &w));
        KT_ASSERT(t, wait_until([&] { return rd->requests == before + 1; }));  // the pre-flush
        KT_EXPECT_EQ(t, ram_disk_mq_release(rd), 1u);
        KT_EXPECT_EQ(t, rd->flushes, flushes + 1);
        KT_ASSERT(t, wait_until([&] { return rd->requests == before + 2; }));  // the data
        KT_EXPECT(t, wait_until([&] { return rd->mq_timeouts == timeouts + 1; }));
        if (rd->mq_timeouts == timeouts) ignore_result(ram_disk_mq_release(rd));
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, -EIO);
        ram_disk_set_caps(rd, 0);
    }
    blk_queue_rq_timeout(q, 30 * HZ);
    // An aborted request gets the driver's time-out verdict at once.
    {
        bio_batch_wait w(1);
        unsigned long before = rd->requests, timeouts = rd->mq_timeouts;
        submit_bio(OP_WRITE, page_bio(b, 8, p, 512, &w));
        KT_ASSERT(t, wait_until([&] { return rd->requests == before + 1; }));
        request* rq;
        {
            spin_irqsave_guard g(&rd->lock);
            rq = list_first_entry(&rd->deferred, request, done_link);
        }
        blk_abort_request(rq);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, -EIO);
        KT_EXPECT_EQ(t, rd->mq_timeouts, timeouts + 1);
    }
    // The driver puts a request back: it is handed over again, then completes.
    {
        bio_batch_wait w(1);
        unsigned long before = rd->requests;
        submit_bio(OP_WRITE, page_bio(b, 8, p, 512, &w));
        KT_ASSERT(t, wait_until([&] { return rd->requests == before + 1; }));
        request* rq;
        {
            spin_irqsave_guard g(&rd->lock);
            rq = list_first_entry(&rd->deferred, request, done_link);
            list_del_init(&rq->done_link);
        }
        blk_mq_requeue_request(rq);
        blk_mq_kick_requeue_list(q);
        KT_EXPECT(t, wait_until([&] { return rd->requests == before + 2; }));
        KT_EXPECT_EQ(t, ram_disk_mq_release(rd), 1u);
        wait_for_completion(&w.done);
        KT_EXPECT_EQ(t, w.first_err, 0);
        KT_EXPECT(t, !memchr_inv(d.data() + 8 * 512, 't', 512));
    }
    // Four tags: a fifth writer sleeps until held requests end.
    {
        unsigned long before = rd->requests;
        exhaust_job job = {b, p};
        task_struct* k = ktest_threads::start(exhaust_writer, &job, "mqexhaust");
        KT_ASSERT(t, k);
        KT_EXPECT(t, wait_until([&] { return rd->requests == before + 4; }));
        msleep(20);
        KT_EXPECT_EQ(t, rd->requests, before + 4);
        KT_EXPECT_EQ(t, ram_disk_mq_release(rd), 4u);
        KT_EXPECT(t, wait_until([&] { return rd->requests == before + 6; }));
        KT_EXPECT_EQ(t, ram_disk_mq_release(rd), 2u);
        KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    }
    // Flushes on a disk with a write cache: before the data and, without
    // forced unit access, after it too.
    rd->mq_hold = false;
    struct {
        u32 caps;
        unsigned long flushes;
    } const caches[] = {{RAM_DISK_CACHE | RAM_DISK_FUA, 1}, {RAM_DISK_CACHE, 2}, {0, 0}};
    for (const auto& c : caches) {
        ram_disk_set_caps(rd, c.caps);
        unsigned long before = rd->flushes;
        memset(page_address(p), 'f' + static_cast<int>(c.flushes), 512);
        KT_EXPECT_EQ(t, one_bio(b, WRITE_FLUSH | OP_FUA, 16, p, 512), 0);
        KT_EXPECT_EQ(t, rd->flushes - before, c.flushes);
        KT_EXPECT(t, !memchr_inv(d.data() + 16 * 512, 'f' + static_cast<int>(c.flushes), 512));
    }
    ram_disk_set_caps(rd, RAM_DISK_CACHE);
    unsigned long before = rd->flushes;
    KT_EXPECT_EQ(t, blkdev_issue_flush(b, GFP_KERNEL, nullptr), 0);
    KT_EXPECT_EQ(t, rd->flushes - before, 1ul);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(p);
}

namespace {
struct hotplug_job {
    bdev* b;
    unsigned id;
    int errors;
    const bool* stop;
};
// Writes pages under a plug and reads them back, round after round, until told to stop.
int hotplug_worker(void* arg) {
    auto* job = static_cast<hotplug_job*>(arg);
    page* w = alloc_page(GFP_KERNEL);
    page* r = alloc_page(GFP_KERNEL);
    for (unsigned round = 0; round < 2000 && !read_once(*job->stop); round++) {
        sector_t at[4];
        for (unsigned k = 0; k < 4; k++) at[k] = job->id * 512 + ((round + k * 2) % 8) * 8;
        memset(page_address(w), static_cast<int>('A' + job->id * 8 + round % 8), PAGE_SIZE);
        bio_batch_wait bw(4);
        blk_plug plug;
        submit_writes(job->b, w, PAGE_SIZE, at, 4, &bw, &plug);
        blk_finish_plug(&plug);
        wait_for_completion(&bw.done);
        if (bw.first_err) job->errors++;
        for (unsigned k = 0; k < 4; k++) {
            if (one_bio(job->b, 0, at[k], r, PAGE_SIZE)) job->errors++;
            if (memcmp(page_address(r), page_address(w), PAGE_SIZE)) job->errors++;
        }
    }
    __free_page(w);
    __free_page(r);
    return 0;
}
}  // namespace

namespace {
// Reads a queue's CPU list over and over: hot-plug must not wait for it.
struct list_reader_job {
    const bool* stop;
    unsigned reads;
};
int cpu_list_reader(void* arg) {
    auto* job = static_cast<list_reader_job*>(arg);
    static char buf[64];
    while (!read_once(*job->stop)) {
        kernel_ds_scope ds;
        long fd = sys_openat(AT_FDCWD, "/mqsys/block/mqc/mq/0/cpu_list", O_RDONLY, 0);
        if (fd >= 0) {
            if (sys_read(static_cast<unsigned>(fd), buf, sizeof(buf)) > 0) job->reads++;
            ignore_result(sys_close(static_cast<unsigned>(fd)));
        }
        msleep(1);
    }
    return 0;
}
}  // namespace

KTEST_SUITE(mq_cpu_offline_and_back_during_io) {
    ram_disk_node d("mqc", MQ_MINOR + 2, 2048, {2, 32});
    KT_ASSERT(t, d.ok());
    bdev* b = open_mq(d);
    KT_ASSERT(t, !IS_ERR(b));
    ram_disk* rd = d.rd();
    sysfs_files sys("/mqsys");
    KT_ASSERT(t, sys.mounted());
    static char text[256];
    // Two hardware queues, one per CPU.
    KT_EXPECT(t, sys.read("block/mqc/mq/0/cpu_list", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "0\n");
    KT_EXPECT(t, sys.read("block/mqc/mq/1/cpu_list", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "1\n");

    bool stop = false;
    hotplug_job jobs[2] = {{b, 0, 0, &stop}, {b, 1, 0, &stop}};
    task_struct* k0 = ktest_threads::start(hotplug_worker, &jobs[0], "mqhp0");
    task_struct* k1 = ktest_threads::start(hotplug_worker, &jobs[1], "mqhp1");
    KT_ASSERT(t, k0 && k1);
    list_reader_job lr = {&stop, 0};
    task_struct* kr = ktest_threads::start(cpu_list_reader, &lr, "mqlist");
    KT_ASSERT(t, kr);
    KT_EXPECT(t, wait_until([&] { return rd->mq_by_cpu[1] > 0 && rd->mq_by_queue[1] > 0 && lr.reads > 2; }));
    KT_ASSERT(t, cpu_down(1) == 0);
    // CPU 1's queue is gone while it is offline; CPU 0's serves alone.
    unsigned long cpu1 = rd->mq_by_cpu[1], queue1 = rd->mq_by_queue[1];
    KT_EXPECT_EQ(t, sys.read("block/mqc/mq/1/cpu_list", text, sizeof(text)), -ENOENT);
    KT_EXPECT(t, sys.read("block/mqc/mq/0/cpu_list", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "0\n");
    KT_EXPECT(t, !rd->queue->hw_queues[1]->tags);
    unsigned long q0 = rd->mq_by_queue[0];
    KT_EXPECT(t, wait_until([&] { return rd->mq_by_queue[0] > q0 + 8; }));
    KT_EXPECT_EQ(t, rd->mq_by_cpu[1], cpu1);
    KT_EXPECT_EQ(t, rd->mq_by_queue[1], queue1);
    KT_ASSERT(t, cpu_up(1) == 0);
    KT_EXPECT(t, sys.read("block/mqc/mq/1/cpu_list", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "1\n");
    // Both queues serve again.
    unsigned long q1 = rd->mq_by_queue[1];
    KT_EXPECT(t, wait_until([&] { return rd->mq_by_queue[1] > q1 + 8; }));
    write_once(stop, true);
    KT_EXPECT_EQ(t, ktest_threads::finish(k0), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(k1), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(kr), 0);
    KT_EXPECT_EQ(t, jobs[0].errors, 0);
    KT_EXPECT_EQ(t, jobs[1].errors, 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}

namespace {

// What the driver was told of the requests past the tags: the flush
// requests, one per hardware queue.
struct flush_rq_log {
    request* init[4];
    unsigned index[4];
    request* exited[4];
    int inits, exits;
};
constinit flush_rq_log flog = {};
constexpr unsigned LOG_DEPTH = 4;

int log_init(void*, request* rq, unsigned hw, unsigned idx, unsigned) {
    if (idx >= LOG_DEPTH && hw < 4) {
        flog.init[hw] = rq;
        flog.index[hw] = idx;
        flog.inits++;
    }
    return 0;
}
void log_exit(void*, request* rq, unsigned hw, unsigned idx) {
    if (idx >= LOG_DEPTH && hw < 4) {
        flog.exited[hw] = rq;
        flog.exits++;
    }
}
constexpr blk_mq_ops logging_ops = {
    .queue_rq = refuse_rq, .map_queue = blk_mq_map_queue, .init_request = log_init, .exit_request = log_exit};

struct flush_writer {
    bdev* b;
    page* p;
    unsigned cpu;
};

// Eight flushed writes with forced unit access from one CPU, each of its
// own byte; how many failed.
int flushed_writes(void* arg) {
    auto* w = static_cast<flush_writer*>(arg);
    cpu_pin pin(w->cpu);
    int bad = 0;
    for (unsigned k = 0; k < 8; k++) {
        sector_t s = 64 * w->cpu + k;
        memset(page_address(w->p), int('a' + s % 26), 512);
        bad += one_bio(w->b, WRITE_FLUSH | OP_FUA, s, w->p, 512) != 0;
    }
    return bad;
}

}  // namespace

// Each hardware queue sequences its own flushes with a flush request of
// its own, which the driver prepares and releases once, numbered after the
// tags; flushed writes from both CPUs (one hardware queue each) at once
// all land.
KTEST_SUITE(mq_flush_per_hardware_queue) {
    flog = {};
    blk_mq_tag_set set = {};
    set.ops = &logging_ops;
    set.nr_hw_queues = 2;
    set.queue_depth = LOG_DEPTH;
    KT_ASSERT(t, blk_mq_alloc_tag_set(&set) == 0);
    blkdev_queue* q = blk_mq_init_queue(&set);
    KT_ASSERT(t, !IS_ERR(q));
    KT_EXPECT_EQ(t, flog.inits, 2);
    KT_EXPECT(t, flog.init[0] && flog.init[1] && flog.init[0] != flog.init[1]);
    KT_EXPECT_EQ(t, flog.index[0], LOG_DEPTH);
    KT_EXPECT_EQ(t, flog.index[1], LOG_DEPTH + 1);
    KT_EXPECT(t, q->hw_queues[0]->fq && q->hw_queues[0]->fq != q->hw_queues[1]->fq);
    blk_cleanup_queue(q);
    KT_EXPECT_EQ(t, flog.exits, 2);
    KT_EXPECT(t, flog.exited[0] == flog.init[0] && flog.exited[1] == flog.init[1]);
    blk_mq_free_tag_set(&set);

    ram_disk_node d("mqf", MQ_MINOR + 3, 512, {2, 4});
    KT_ASSERT(t, d.ok());
    bdev* b = open_mq(d);
    KT_ASSERT(t, !IS_ERR(b));
    ram_disk_set_caps(d.rd(), RAM_DISK_CACHE);  // flushes before and after the data
    flush_writer w[2] = {{b, alloc_page(GFP_KERNEL), 0}, {b, alloc_page(GFP_KERNEL), 1}};
    KT_ASSERT(t, w[0].p && w[1].p);
    unsigned long before = d.rd()->flushes;
    task_struct* k0 = ktest_threads::start(flushed_writes, &w[0], "mq-flush0");
    task_struct* k1 = ktest_threads::start(flushed_writes, &w[1], "mq-flush1");
    KT_ASSERT(t, k0 && k1);
    KT_EXPECT_EQ(t, ktest_threads::finish(k0), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(k1), 0);
    KT_EXPECT(t, d.rd()->flushes - before >= 2);
    for (unsigned cpu = 0; cpu < 2; cpu++)
        for (unsigned k = 0; k < 8; k++) {
            sector_t s = 64 * cpu + k;
            KT_EXPECT(t, !memchr_inv(d.data() + s * 512, int('a' + s % 26), 512));
        }
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(w[0].p);
    __free_page(w[1].p);
}

// Removing a multi-queue disk lets go of its "mq" directories' objects
// (their names among them), not only of the directories.
KTEST_SUITE(mq_directories_released_with_their_disk) {
    ram_disk* rd = ram_disk_create_mq("mqr", MQ_MINOR + 4, 64, 2, 4);
    KT_ASSERT(t, rd);
    blkdev_queue* q = rd->queue;
    KT_ASSERT(t, blk_get_queue(q));  // keeps the records for the look after
    // The objects of the directories the disk shows: "mq", each hardware
    // queue in use and its CPUs' software queues.
    kobject* objs[1 + 2 * (1 + NR_CPUS)];
    unsigned n = 0;
    objs[n++] = &q->mq_sysfs_obj;
    blk_mq_hw_queue* hctx;
    unsigned i;
    queue_for_each_hw_ctx(q, hctx, i) {
        if (!hctx->nr_ctx) continue;
        objs[n++] = &hctx->kobj;
        blk_mq_sw_queue* ctx;
        unsigned j;
        hctx_for_each_ctx(hctx, ctx, j) objs[n++] = &ctx->kobj;
    }
    KT_EXPECT(t, n >= 3);
    ram_disk_destroy(rd);
    unsigned held = 0;
    for (unsigned k = 0; k < n; k++) held += atomic_read(&objs[k]->kref.refcount) != 0;
    KT_EXPECT_EQ(t, held, 0u);
    blk_put_queue(q);
}
