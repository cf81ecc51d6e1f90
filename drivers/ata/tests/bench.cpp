// The SATA figures, on the simulator's disk (--disk, with the AHCI test
// port): guest instructions for one 4 KiB and one 128 KiB read and write,
// from the bio's submission through the block layer, sd, the SCSI-to-ATA
// translation and the AHCI command slot to the port interrupt's completion
// (the disk answers at once for these, so that only the processor's own
// work counts), the fewest over a number of rounds; then sequential reads
// and writes of 32 MiB in 128 KiB requests kept queued at the disk's real
// speed, in virtual MB/s.
#include <asm/addrspace.h>
#include <asm/io.h>
#include <asm/timex.h>
#include <ulvek/async.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/completion.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "tests/kernel/cpu-pin.h"

namespace {

constexpr unsigned long kTestInstant = 0x101900f0;

struct batch {
    atomic_t left;
    atomic_t errors;
    completion done;
};

void batch_end_io(bio* b, int err) {
    auto* bt = static_cast<batch*>(b->owner_data);
    if (err) atomic_inc(&bt->errors);
    bio_put(b);
    if (atomic_dec_and_test(&bt->left)) complete(&bt->done);
}

}  // namespace

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    async_synchronize_full();  // the port's probe
    gendisk* d = get_gendisk(MKDEV(8, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr));
    auto* instant = reinterpret_cast<volatile u32*>(CKSEG1ADDR(kTestInstant));
    const unsigned sizes[] = {4096, 131072};
    void* buf = kmalloc(131072, GFP_KERNEL);
    KT_ASSERT(t, buf);
    *instant = 1;
    for (unsigned len : sizes) {
        for (int rw = 0; rw < 2; rw++) {
            unsigned best = ~0u;
            for (int round = 0; round < 32; round++) {
                bio* io = bio_map_kern(d->io_queue, buf, len, GFP_KERNEL);
                io->target_bdev = b;
                io->cursor.sector = static_cast<u64>(round) * (len / 512);
                u32 start = get_cycles();
                int err = submit_bio_wait(rw ? OP_WRITE : 0, io);
                u32 stop = get_cycles();
                bio_put(io);
                KT_EXPECT_EQ(t, err, 0);
                unsigned n = 2 * (stop - start);
                if (n < best) best = n;
            }
            printk(KERN_INFO "bench: %u KiB %s, block layer to AHCI completion: %u instructions\n", len / 1024,
                   rw ? "write" : "read", best);
        }
    }
    *instant = 0;

    // Sequential: 256 requests of 128 KiB submitted at once; the disk
    // serves them from its queue at its media rate.
    constexpr unsigned kReqs = 256, kLen = 131072;
    void* data = kmalloc(kLen, GFP_KERNEL);
    for (int rw = 1; rw >= 0; rw--) {
        batch bt;
        atomic_set(&bt.left, kReqs);
        atomic_set(&bt.errors, 0);
        init_completion(&bt.done);
        u32 start = get_cycles();
        for (unsigned i = 0; i < kReqs; i++) {
            bio* io = bio_map_kern(d->io_queue, data, kLen, GFP_KERNEL);
            io->target_bdev = b;
            io->cursor.sector = 65536 + static_cast<u64>(i) * (kLen / 512);
            io->on_complete = batch_end_io;
            io->owner_data = &bt;
            submit_bio(rw ? OP_WRITE : 0, io);
        }
        wait_for_completion(&bt.done);
        u32 stop = get_cycles();
        KT_EXPECT_EQ(t, atomic_read(&bt.errors), 0);
        // Count runs at half the 400 MHz clock.
        u64 us = static_cast<u64>(stop - start) / 200;
        u64 kbps = static_cast<u64>(kReqs) * kLen / 1024 * 1000000 / (us ? us : 1);
        printk(KERN_INFO "bench: sequential %s of %u MiB in 128 KiB requests: %llu us, %llu.%02llu MB/s\n",
               rw ? "write" : "read", kReqs * kLen >> 20, static_cast<unsigned long long>(us),
               static_cast<unsigned long long>(kbps * 1024 / 1000000),
               static_cast<unsigned long long>(kbps * 1024 / 10000 % 100));
    }
    kfree(data);
    kfree(buf);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}
