// Request-layer figures on the RAM disk: guest instructions for one 4 KiB
// bio through the whole stack (allocation, submission, scheduler, driver,
// completion) under each scheduler and on the multi-queue path, and how
// sequential writes merge.
#include <ulvek/bio.h>
#include <ulvek/delay.h>
#include <ulvek/blkqueue.h>
#include <ulvek/elevator.h>
#include <ulvek/err.h>
#include <ulvek/mm.h>
#include <ulvek/ktest_values.h>
#include <ulvek/printk.h>

#include "../../tests/kernel/cpu-pin.h"
#include "../../tests/kernel/instruction-count.h"
#include "ram_disk_fixture.h"

namespace {

void bench_end(bio* b, int) {
    (*static_cast<unsigned*>(b->owner_data))++;
    bio_put(b);
}

// Submits one 4 KiB bio; the RAM disk completes it before submit_bio returns.
void one_request(bdev* b, page* p, int rw, sector_t sector, unsigned* done) {
    bio* nb = bio_alloc(GFP_NOIO, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    ignore_result(bio_add_page(nb, p, PAGE_SIZE, 0));
    nb->on_complete = bench_end;
    nb->owner_data = done;
    submit_bio(rw, nb);
}

}  // namespace

KTEST_SUITE(bench_request_path) {
    cpu_pin pin(0);
    ram_disk_node d("qbench", 120, 8192);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(disk_devt(d.rd()->disk), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    page* p = alloc_page(GFP_KERNEL);
    static const char* const scheds[] = {"noop", "cfq"};
    blkdev_queue* q = d.rd()->queue;
    for (const char* name : scheds) {
        if (elevator_change(q, name)) continue;
        unsigned done = 0;
        sector_t at = 0;
        unsigned wr = instructions([&] { one_request(b, p, OP_WRITE, (at += 8) % 8192, &done); });
        unsigned rd = instructions([&] { one_request(b, p, 0, (at += 8) % 8192, &done); });
        KT_EXPECT_EQ(t, done, 128u);
        printk(KERN_INFO "bench: 4KiB request, %-4s scheduler: write %u, read %u instructions\n", name, wr, rd);
        // Sequential writes: how many requests 256 bios of 4 KiB become,
        // merged on a plug, not at all when each runs the queue at once, or
        // in the scheduler while the driver holds the queue stopped.
        enum { PLUGGED, DIRECT, HELD };
        static const char* const how[] = {"under a plug", "one by one", "queue held"};
        for (int mode : values<int>(PLUGGED, DIRECT, HELD)) {
            unsigned long before = d.rd()->requests;
            done = 0;
            blk_plug plug;
            if (mode == PLUGGED) blk_start_plug(&plug);
            if (mode == HELD) {
                spin_lock_irq(q->qlock);
                blk_stop_queue(q);
                spin_unlock_irq(q->qlock);
            }
            for (unsigned k = 0; k < 256; k++) one_request(b, p, OP_WRITE, k * 8, &done);
            if (mode == PLUGGED) blk_finish_plug(&plug);
            if (mode == HELD) {
                spin_lock_irq(q->qlock);
                blk_start_queue(q);
                spin_unlock_irq(q->qlock);
            }
            unsigned long reqs = d.rd()->requests - before;
            KT_EXPECT_EQ(t, done, 256u);
            KT_EXPECT(t, reqs > 0 && (mode == DIRECT || reqs <= 4));
            printk(KERN_INFO "bench: 256 sequential 4KiB writes, %-4s scheduler, %s: %lu requests (%lu bios per request)\n",
                   name, how[mode], reqs, reqs ? 256 / reqs : 0);
        }
    }
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    // The same disk on the multi-queue path (one hardware queue and two).
    // Its asynchronous writes run from a worker, so the figure takes
    // synchronous ones, which end before submit_bio returns like reads.
    for (unsigned hw : values<unsigned>(1u, 2u)) {
        ram_disk_node m("qbenchmq", 121, 8192, ram_disk_node::mq_shape{hw, 64});
        KT_ASSERT(t, m.ok());
        b = blkdev_get_by_dev(disk_devt(m.rd()->disk), FMODE_READ | FMODE_WRITE, nullptr);
        KT_ASSERT(t, !IS_ERR(b));
        unsigned done = 0;
        sector_t at = 0;
        unsigned wr = instructions([&] { one_request(b, p, WRITE_SYNC, (at += 8) % 8192, &done); });
        unsigned rd = instructions([&] { one_request(b, p, 0, (at += 8) % 8192, &done); });
        KT_EXPECT_EQ(t, done, 128u);
        printk(KERN_INFO "bench: 4KiB request, multi-queue (%u hw): write %u, read %u instructions\n", hw, wr, rd);
        unsigned long before = m.rd()->requests;
        done = 0;
        blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned k = 0; k < 256; k++) one_request(b, p, OP_WRITE, k * 8, &done);
        blk_finish_plug(&plug);
        for (int i = 0; i < 1000 && done < 256; i++) msleep(1);
        unsigned long reqs = m.rd()->requests - before;
        KT_EXPECT_EQ(t, done, 256u);
        printk(KERN_INFO "bench: 256 sequential 4KiB writes, multi-queue (%u hw), under a plug: %lu requests\n", hw, reqs);
        blkdev_put(b, FMODE_READ | FMODE_WRITE);
    }
    __free_page(p);
}
