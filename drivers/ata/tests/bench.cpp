// The SATA figures, on the simulator's disk (--disk, with the AHCI test
// port): guest instructions for one 4 KiB and one 128 KiB read and write,
// from the bio's submission through the block layer, sd, the SCSI-to-ATA
// translation and the AHCI command slot to the port interrupt's completion
// (the disk answers at once for these, so that only the processor's own
// work counts), the fewest over a number of rounds; then sequential reads
// and writes of 32 MiB in 128 KiB requests kept queued at the disk's real
// speed, in virtual MB/s.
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

#include "drivers/ata/tests/instant-answers.h"
#include "tests/kernel/bio-batch.h"
#include "tests/kernel/cpu-pin.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    async_synchronize_full();  // the port's probe
    gendisk* d = get_gendisk(MKDEV(8, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr));
    const unsigned sizes[] = {4096, 131072};
    void* buf = kmalloc(131072, GFP_KERNEL);
    KT_ASSERT(t, buf);
    {
        ahci_instant_answers instant;
        KT_ASSERT(t, instant.on());
        for (unsigned len : sizes) {
            for (int rw = 0; rw < 2; rw++) {
                int errors = 0;
                unsigned best = bio_fewest_instructions(d, b, buf, len, rw, 32, &errors);
                KT_EXPECT_EQ(t, errors, 0);
                printk(KERN_INFO
                       "bench: %u KiB %s, block layer to AHCI completion: %u instructions\n",
                       len / 1024, rw ? "write" : "read", best);
            }
        }
    }

    // Sequential: 256 requests of 128 KiB submitted at once; the disk
    // serves them from its queue at its media rate.
    constexpr unsigned kReqs = 256, kLen = 131072;
    void* data = kmalloc(kLen, GFP_KERNEL);
    for (int rw = 1; rw >= 0; rw--)
        KT_EXPECT_EQ(t, bio_batch_sequential(d, b, data, kReqs, kLen, 65536, rw, "sequential"), 0);
    kfree(data);
    kfree(buf);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    put_disk(d);
}
