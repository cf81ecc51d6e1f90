// The CD-ROM figures, on the simulator's drive (--cdrom, with the AHCI test
// port): guest instructions for one 2 KiB read of sr0, from the bio's
// submission through the block layer, sr, the packet command and the AHCI
// slot to the completion (the drive answering at once, so that only the
// processor's work counts), the fewest over a number of rounds; then a
// sequential read of 16 MiB in 64 KiB requests at the drive's own speed,
// in virtual MB/s; and the audio requests a player polls (sub-channel,
// volume, TOC header and entry), from the block device's ioctl through the
// CD-ROM layer, sr and the drive's answer.
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/cdrom.h>
#include <ulvek/async.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>

#include "drivers/ata/tests/instant-answers.h"
#include "tests/kernel/bio-batch.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/instruction-count.h"

KTEST_LONG_SUITE(sr_bench) {
    cpu_pin pin(0);
    async_synchronize_full();  // the port's probe
    gendisk* d = get_gendisk(MKDEV(11, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    KT_ASSERT(t, get_capacity(d) >= 256 * 65536 / 512);
    void* buf = kmalloc(65536, GFP_KERNEL);
    KT_ASSERT(t, buf);
    int errors = 0;
    unsigned best;
    {
        ahci_instant_answers instant;
        KT_ASSERT(t, instant.on());
        best = bio_fewest_instructions(d, b, buf, 2048, false, 32, &errors);
    }
    KT_EXPECT_EQ(t, errors, 0);
    printk(KERN_INFO "bench: 2 KiB sector read, block layer to AHCI completion: %u instructions\n",
           best);
    KT_EXPECT_EQ(t, bio_batch_sequential(d, b, buf, 256, 65536, 0, false, "sr0 sequential"), 0);
    {
        ahci_instant_answers instant;
        KT_ASSERT(t, instant.on());
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        cdrom_subchnl sub = {};
        cdrom_volctrl vol = {};
        cdrom_tochdr hdr = {};
        cdrom_tocentry entry = {};
        struct {
            const char* name;
            unsigned cmd;
            void* arg;
            u8* format;
        } const reqs[] = {
            {"CDROMSUBCHNL", CDROMSUBCHNL, &sub, &sub.cdsc_format},
            {"CDROMVOLREAD", CDROMVOLREAD, &vol, nullptr},
            {"CDROMREADTOCHDR", CDROMREADTOCHDR, &hdr, nullptr},
            {"CDROMREADTOCENTRY", CDROMREADTOCENTRY, &entry, &entry.cdte_format},
        };
        for (const auto& r : reqs) {
            int err = 0;
            unsigned n = instructions_sleeping(
                [&] {
                    if (r.format) *r.format = CDROM_MSF;
                    entry.cdte_track = 1;
                    err |= blkdev_ioctl(b, FMODE_READ, r.cmd, reinterpret_cast<unsigned long>(r.arg));
                },
                32);
            KT_EXPECT_EQ(t, err, 0);
            printk(KERN_INFO "bench: %s through sr: %u instructions\n", r.name, n);
        }
        set_fs(fs);
    }
    kfree(buf);
    blkdev_put(b, FMODE_READ);
    put_disk(d);
}
