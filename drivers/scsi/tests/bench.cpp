// The SCSI figures: guest instructions for one 4 KiB read through sd, from
// the bio's submission to its completion (the whole request path: block
// layer, command preparation, dispatch to the RAM host, the soft-interrupt
// completion), the fewest over a number of rounds.
#include <asm/timex.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "scsi_fixture.h"
#include "tests/kernel/cpu-pin.h"

KTEST_LONG_SUITE(bench_sd_read) {
    cpu_pin pin(0);
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(8192, 4 << 20));
    gendisk* d = f->disk;
    void* buf = kmalloc(4096, GFP_KERNEL);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    for (int rw = 0; rw < 2; rw++) {
        unsigned best = ~0u;
        for (int round = 0; round < 64; round++) {
            bio* io = bio_map_kern(d->io_queue, buf, 4096, GFP_KERNEL);
            io->target_bdev = b;
            io->cursor.sector = static_cast<u64>(round) * 8;
            u32 start = get_cycles();
            int err = submit_bio_wait(rw ? OP_WRITE : 0, io);
            u32 stop = get_cycles();
            bio_put(io);
            KT_EXPECT_EQ(t, err, 0);
            unsigned n = 2 * (stop - start);
            if (n < best) best = n;
        }
        printk(KERN_INFO "bench: 4KiB %s through sd: %u instructions\n", rw ? "write" : "read", best);
    }
    blkdev_put(b, FMODE_READ);
    kfree(buf);
}
