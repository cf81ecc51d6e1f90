// Error handling on the SATA port (--disk, with the AHCI test port): an
// abort of a link with nothing in flight still runs the error handler; a
// disk put to sleep is woken by a reset before the next command instead of
// leaving that command to time out; commands the disk never answers are
// drained for one interval and then failed, so that recovery starts long
// before the SCSI time-out; internal commands over a scatter list; and the
// error handler of a port the controller lacks.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/bitmap.h>
#include <ulvek/delay.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>
#include <ulvek/jiffies.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#include "drivers/ata/tests/internal-timeout.h"
#include "tests/kernel/bio-batch.h"

namespace {
// The test port's register leaving port 0's next N commands unanswered.
constexpr phys_addr_t kSwallowPort0 = 0x10190004;

// `n` reads of 4 KiB, 32 KiB apart from sector `first` on, queued at once
// into `buf`; `bt` counts them down.
bool submit_reads(gendisk* d, bdev* b, u8* buf, unsigned n, u64 first, bio_batch* bt) {
    atomic_set(&bt->left, int(n));
    atomic_set(&bt->errors, 0);
    init_completion(&bt->done);
    for (unsigned i = 0; i < n; i++) {
        bio* io = bio_map_kern(d->io_queue, buf + i * 4096, 4096, GFP_KERNEL);
        if (!io) return false;
        io->target_bdev = b;
        io->cursor.sector = first + i * 64;  // apart: no two merge
        io->on_complete = bio_batch_end_io;
        io->owner_data = bt;
        submit_bio(0, io);
    }
    return true;
}

// A 4 KiB read and how long it took (ms); its error in *err.
unsigned timed_read(gendisk* d, bdev* b, void* buf, u64 sector, int* err) {
    bio* io = bio_map_kern(d->io_queue, buf, 4096, GFP_KERNEL);
    if (!io) {
        *err = -ENOMEM;
        return 0;
    }
    io->target_bdev = b;
    io->cursor.sector = sector;
    unsigned long start = jiffies;
    *err = submit_bio_wait(0, io);
    bio_put(io);
    return jiffies_to_msecs(jiffies - start);
}

// READ DMA EXT of `count` sectors at `lba` as an internal command.
void read_dma_tf(ata_device* dev, ata_tf* tf, u32 lba, u8 count) {
    ata_tf_init(dev, tf);
    tf->command = ATA_CMD_READ_EXT;
    tf->protocol = prot_dma;
    tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
    tf->device = ATA_LBA;
    tf->lbal = u8(lba);
    tf->lbam = u8(lba >> 8);
    tf->lbah = u8(lba >> 16);
    tf->nsect = count;
}
}  // namespace

KTEST_LONG_SUITE(ahci_eh) {
    async_synchronize_full();  // the port's probe
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    ata_device* dev = &ap->link.device[0];
    KT_ASSERT(t, dev->class_ == class_ata && dev->sdev);
    auto* swallow = static_cast<volatile u32*>(ioremap_nocache(kSwallowPort0, 4));
    KT_ASSERT(t, swallow);
    gendisk* d = get_gendisk(MKDEV(8, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    u8* buf = static_cast<u8*>(kmalloc(4 * 4096, GFP_KERNEL));
    KT_ASSERT(t, buf);
    int err = 0;

    // Nothing in flight: the abort fails nothing and asks for the error
    // handler all the same, which leaves the port working.
    {
        spin_irqsave_guard g(ap->lock);
        KT_EXPECT_EQ(t, ata_link_abort(&ap->link), 0);
        KT_EXPECT(t, ap->pflags & ATA_PFLAG_EH_PENDING);
    }
    ata_port_wait_eh(ap);
    KT_EXPECT(t, !(ap->pflags & (ATA_PFLAG_FROZEN | ATA_PFLAG_EH_PENDING)));
    timed_read(d, b, buf, 0, &err);
    KT_EXPECT_EQ(t, err, 0);

    // SLEEP through pass-through: the disk answers nothing more until a
    // reset. The next read is not sent to it: the link is reset first
    // and the read goes through at once, not after its 30 s time-out.
    const u8 sleep_cdb[16] = {0x85, 3 << 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, ATA_CMD_SLEEP};
    u8 sense[96];
    KT_EXPECT_EQ(t, scsi_execute(dev->sdev, sleep_cdb, DMA_NONE, nullptr, 0, sense, 30 * HZ, 0, 0, nullptr) & 0xff,
                 0);
    KT_EXPECT(t, dev->flags & ATA_DFLAG_SLEEPING);
    int woken = log_count("waking up from sleep");
    unsigned ms = timed_read(d, b, buf, 8, &err);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, ms < 5000);
    KT_EXPECT_EQ(t, log_count("waking up from sleep"), woken + 1);
    KT_EXPECT(t, !(dev->flags & ATA_DFLAG_SLEEPING));

    // Four reads the disk never answers, and the error handler asked for:
    // it waits one drain interval for them, then they time out, the port
    // is frozen and reset, and they are retried; long before the SCSI
    // time-out (30 s).
    bio_batch bt;
    *swallow = 4;
    KT_ASSERT(t, submit_reads(d, b, buf, 4, 4096, &bt));
    msleep(50);  // all four at the disk
    unsigned long start = jiffies;
    {
        spin_irqsave_guard g(ap->lock);
        KT_EXPECT_EQ(t, hweight32(ap->qc_active), 4u);
        ata_port_schedule_eh(ap);
        KT_EXPECT(t, timer_pending(&ap->fastdrain_timer));
        KT_EXPECT_EQ(t, ap->fastdrain_cnt, 4);
    }
    wait_for_completion(&bt.done);
    ms = jiffies_to_msecs(jiffies - start);
    KT_EXPECT_EQ(t, atomic_read(&bt.errors), 0);
    KT_EXPECT(t, ms >= ATA_EH_FASTDRAIN_INTERVAL && ms < 10000);
    ata_port_wait_eh(ap);
    KT_EXPECT(t, !timer_pending(&ap->fastdrain_timer));
    KT_EXPECT(t, !(ap->pflags & ATA_PFLAG_FROZEN));

    // An internal command over three pieces of memory reads what was
    // written from one buffer, each piece its own part and no more.
    u8* piece[3];
    for (u8*& p : piece) p = static_cast<u8*>(kmalloc(1024, GFP_KERNEL));
    KT_ASSERT(t, piece[0] && piece[1] && piece[2]);
    const unsigned len[3] = {512, 1024, 512};
    scatterlist sgl[3];
    sg_init_table(sgl, 3);
    for (int i = 0; i < 3; i++) {
        memset(piece[i], 0x5a, 1024);
        sg_set_page(&sgl[i], virt_to_page(piece[i]), len[i], reinterpret_cast<unsigned long>(piece[i]) & (PAGE_SIZE - 1));
    }
    for (unsigned i = 0; i < 2048; i++) buf[i] = u8(i * 7 + i / 512);
    ata_tf tf;
    read_dma_tf(dev, &tf, 64, 4);
    tf.command = ATA_CMD_WRITE_EXT;
    tf.flags |= ATA_TFLAG_WRITE;
    KT_EXPECT_EQ(t, ata_exec_internal(dev, &tf, nullptr, DMA_TO_DEVICE, buf, 2048, 0), 0u);
    read_dma_tf(dev, &tf, 64, 4);
    KT_EXPECT_EQ(t, ata_exec_internal_sg(dev, &tf, nullptr, DMA_FROM_DEVICE, sgl, 3, 0), 0u);
    KT_EXPECT(t, !memcmp(piece[0], buf, 512) && !memcmp(piece[1], buf + 512, 1024) &&
                     !memcmp(piece[2], buf + 1536, 512));
    KT_EXPECT(t, piece[0][512] == 0x5a && piece[2][512] == 0x5a);
    // A data command without its buffer is refused before the device sees it.
    read_dma_tf(dev, &tf, 64, 1);
    KT_EXPECT_EQ(t, ata_exec_internal(dev, &tf, nullptr, DMA_FROM_DEVICE, nullptr, 512, 0), u32(AC_ERR_SYSTEM));
    KT_EXPECT(t, !(ap->pflags & ATA_PFLAG_FROZEN));
    for (u8* p : piece) kfree(p);

    kfree(buf);
    blkdev_put(b, FMODE_READ);
    put_disk(d);
}

// A port the controller does not implement runs the dummy operations; the
// error handler its boot probe and detach ask for has nothing to do, and
// the run ends cleanly. The empty second port stands in for one.
KTEST_SUITE(ahci_dummy_port_eh) {
    async_synchronize_full();
    scsi_host* h = scsi_host_lookup(1);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    KT_ASSERT(t, !ata_dev_enabled(&ap->link.device[0]));
    const ata_port_ops* ops = ap->ops;
    {
        spin_irqsave_guard g(ap->lock);
        ap->ops = &ata_dummy_port_ops;
        ata_port_schedule_eh(ap);
    }
    ata_port_wait_eh(ap);
    KT_EXPECT(t, !(ap->pflags & (ATA_PFLAG_EH_PENDING | ATA_PFLAG_EH_IN_PROGRESS)));
    {
        spin_irqsave_guard g(ap->lock);
        ap->ops = ops;
    }
    scsi_host_put(h);
}

// The queue depth of an NCQ disk: 1 turns NCQ off, a larger depth turns
// it back on within what the host and the disk queue; an unchanged depth
// is answered with the current one. NCQ turned off by the error handler
// makes the disk's transfers unproven.
KTEST_LONG_SUITE(ahci_queue_depth) {
    async_synchronize_full();  // the port's probe
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    ata_device* dev = &ap->link.device[0];
    KT_ASSERT(t, dev->class_ == class_ata && dev->sdev);
    KT_ASSERT(t, dev->flags & ATA_DFLAG_NCQ);
    scsi_device* sdev = dev->sdev;
    int full = min(min(h->can_queue, int(ATA_MAX_QUEUE) - 1), int(ata_id_queue_depth(dev->id)));
    KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 1), 1);
    KT_EXPECT(t, dev->flags & ATA_DFLAG_NCQ_OFF);
    KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 1), 1);
    KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 64), full);
    KT_EXPECT(t, !(dev->flags & ATA_DFLAG_NCQ_OFF));
    KT_EXPECT_EQ(t, __ata_change_queue_depth(ap, sdev, 0), full);
    int geom[3];
    KT_EXPECT_EQ(t, ata_std_bios_param(sdev, nullptr, 16065 * 10 + 5, geom), 0);
    KT_EXPECT(t, geom[0] == 255 && geom[1] == 63 && geom[2] == 10);

    // NCQ turned off during a pass (as the speed-down logic does in the
    // analysis), with the modes programmed again later in the same pass:
    // the disk's transfers count as unproven, its mode being the same.
    struct mid_pass {
        static void error_handler(ata_port* p) {
            p->link.device[0].flags |= ATA_DFLAG_NCQ_OFF;
            ata_std_error_handler(p);
        }
    };
    const ata_port_ops* ops = ap->ops;
    ata_port_ops turning_off = *ops;
    turning_off.error_handler = mid_pass::error_handler;
    const u8 mode = dev->xfer_mode;
    {
        spin_irqsave_guard g(ap->lock);
        dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
        ap->ops = &turning_off;
        ap->link.eh_info.flags |= ehi_setmode;
        ap->link.eh_info.action |= act_reset;
        ata_port_schedule_eh(ap);
    }
    ata_port_wait_eh(ap);
    {
        spin_irqsave_guard g(ap->lock);
        ap->ops = ops;
    }
    KT_EXPECT_EQ(t, dev->xfer_mode, mode);
    KT_EXPECT(t, dev->flags & ATA_DFLAG_DUBIOUS_XFER);
    dev->flags &= ~ATA_DFLAG_NCQ_OFF;
    scsi_host_put(h);
}
