// The taskfile library on the simulator's legacy controller (--sff-disk):
// the disk found by signature and identified by PIO; an internal command
// the device never answers, ended once with its time-out; PIO single-sector and
// multiple-sector reads and writes through 16- and 32-bit data transfers,
// checked against DMA reads of the same sectors; then the state machine's
// error paths, each from a device that lies (no DRQ, DRQ with ERR, a status
// of 0x7F, BSY after DMA, no answer, BSY for ever), each ending in the
// error mask it should and a port the error handler brings back; and
// interrupts nobody asked for, cleared on an idle port and counted on a
// busy one.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/delay.h>
#include <ulvek/ktest.h>
#include <ulvek/libata-sff.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <scsi/scsi_device.h>

#include "drivers/ata/libata.h"
#include "drivers/ata/tests/internal-timeout.h"
#include "drivers/ata/tests/pata-testhost.h"
#include "tests/kernel/bio-batch.h"
#include "tests/kernel/run-program.h"

namespace {

using ata_tests::recover;

constexpr unsigned kMaxSectors = 64;

struct sff_fixture {
    ata_port* ap;
    ata_device* dev;
    u8* regs;
    u8* buf;
    u8* check;
};

u32 test_reg(sff_fixture* f, unsigned reg) { return readl(f->regs + reg); }
void set_test_reg(sff_fixture* f, unsigned reg, u32 v) { writel(v, f->regs + reg); }

bool dma_cmd(u8 cmd) { return cmd == ATA_CMD_READ || cmd == ATA_CMD_WRITE; }

u32 rw_sectors(sff_fixture* f, u8 cmd, u32 lba, unsigned n, void* buf, unsigned long timeout_ms = 0) {
    bool write = cmd == ATA_CMD_PIO_WRITE || cmd == ATA_CMD_WRITE_MULTI || cmd == ATA_CMD_WRITE;
    ata_tf tf;
    ata_tf_init(f->dev, &tf);
    tf.command = cmd;
    tf.protocol = dma_cmd(cmd) ? prot_dma : prot_pio;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA | (write ? u32(ATA_TFLAG_WRITE) : 0u);
    tf.nsect = u8(n);
    tf.lbal = u8(lba);
    tf.lbam = u8(lba >> 8);
    tf.lbah = u8(lba >> 16);
    tf.device |= ATA_LBA;
    return ata_exec_internal(f->dev, &tf, nullptr, write ? int(DMA_TO_DEVICE) : int(DMA_FROM_DEVICE), buf, n * ATA_SECT_SIZE,
                             timeout_ms);
}

void fill(u8* p, unsigned n, u32 seed) {
    for (unsigned i = 0; i < n; i++) p[i] = u8((i * 7 + seed * 131 + (i >> 9)) ^ (seed >> 3));
}

bool setup(ktest* t, sff_fixture* f) {
    async_synchronize_full();  // the port's probe
    KT_EXPECT(t, pata_testhost);
    if (!pata_testhost) return false;
    f->ap = pata_testhost->ports[0];
    f->dev = &f->ap->link.device[0];
    f->regs = static_cast<u8*>(ioremap_nocache(TESTHOST_PHYS, TESTHOST_SIZE));
    f->buf = static_cast<u8*>(kmalloc(kMaxSectors * ATA_SECT_SIZE, GFP_KERNEL));
    f->check = static_cast<u8*>(kmalloc(kMaxSectors * ATA_SECT_SIZE, GFP_KERNEL));
    return KT_EXPECT(t, f->regs && f->buf && f->check);
}

void teardown(sff_fixture* f) {
    kfree(f->buf);
    kfree(f->check);
    if (f->regs) iounmap(f->regs);
}

}  // namespace

KTEST_LONG_SUITE(sff) {
    sff_fixture fx = {};
    sff_fixture* f = &fx;
    if (!setup(t, f)) return teardown(f);

    // Found by signature, identified by PIO, configured for DMA.
    KT_EXPECT_EQ(t, f->dev->class_, class_ata);
    char model[41];
    ata_id_c_string(f->dev->id, reinterpret_cast<unsigned char*>(model), 27, sizeof(model));
    KT_EXPECT_STREQ(t, model, "Ulvek SATA Disk");
    KT_EXPECT_EQ(t, f->dev->multi_count, 16u);
    KT_EXPECT_EQ(t, f->dev->xfer_shift, ATA_SHIFT_UDMA);
    KT_EXPECT(t, f->ap->bmdma_prd);

    // First of the boot's time-outs: an internal command never answered.
    ata_tests::internal_command_timeout(t, f->ap, f->dev, [f] { set_test_reg(f, TESTHOST_FAULT, TESTHOST_FAULT_SWALLOW); });

    // Each write by PIO is read back by DMA and by the same kind of PIO
    // read; 40 sectors by MULTIPLE are three DRQ blocks (16, 16, 8).
    struct {
        const char* what;
        u8 wcmd, rcmd;
        unsigned n;
        bool pio32;
    } const rw_cases[] = {
        {"one sector, 16-bit", ATA_CMD_PIO_WRITE, ATA_CMD_PIO_READ, 1, false},
        {"8 single sectors, 32-bit", ATA_CMD_PIO_WRITE, ATA_CMD_PIO_READ, 8, true},
        {"multiple, 40 sectors, 16-bit", ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI, 40, false},
        {"multiple, 64 sectors, 32-bit", ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI, 64, true},
        {"DMA", ATA_CMD_WRITE, ATA_CMD_READ, 64, true},
    };
    u32 lba = 1000;
    for (const auto& c : rw_cases) {
        if (c.pio32) f->ap->pflags |= ATA_PFLAG_PIO32;
        else f->ap->pflags &= ~ATA_PFLAG_PIO32;
        unsigned bytes = c.n * ATA_SECT_SIZE;
        fill(f->buf, bytes, lba);
        u32 before = test_reg(f, TESTHOST_COMMANDS);
        KT_EXPECT_EQ(t, rw_sectors(f, c.wcmd, lba, c.n, f->buf), 0u);
        KT_EXPECT_EQ(t, test_reg(f, TESTHOST_LAST_COMMAND), u32(c.wcmd));
        memset(f->check, 0, bytes);
        KT_EXPECT_EQ(t, rw_sectors(f, ATA_CMD_READ, lba, c.n, f->check), 0u);
        if (!KT_EXPECT(t, !memcmp(f->buf, f->check, bytes))) printk(KERN_ERR "sff: %s: DMA read differs\n", c.what);
        memset(f->check, 0, bytes);
        KT_EXPECT_EQ(t, rw_sectors(f, c.rcmd, lba, c.n, f->check), 0u);
        if (!KT_EXPECT(t, !memcmp(f->buf, f->check, bytes))) printk(KERN_ERR "sff: %s: read differs\n", c.what);
        KT_EXPECT_EQ(t, test_reg(f, TESTHOST_COMMANDS) - before, 3u);
        lba += kMaxSectors;
    }
    f->ap->pflags |= ATA_PFLAG_PIO32;

    // Devices that break the protocol: each command ends with the mask
    // given, the port frozen, and the error handler's reset brings it back.
    struct {
        const char* what;
        u32 fault;
        u8 cmd;
        u32 must, must_not;
    } const hsm_cases[] = {
        {"no DRQ for a read", TESTHOST_FAULT_NO_DRQ, ATA_CMD_PIO_READ, AC_ERR_HSM | AC_ERR_NODEV_HINT, AC_ERR_DEV},
        {"DRQ with ERR that stays", TESTHOST_FAULT_DRQ_ERR, ATA_CMD_PIO_READ, AC_ERR_DEV | AC_ERR_HSM,
         AC_ERR_NODEV_HINT},
        {"status 0x7F", TESTHOST_FAULT_STATUS_7F, ATA_CMD_READ_MULTI, AC_ERR_DEV | AC_ERR_HSM | AC_ERR_NODEV_HINT, 0},
        {"BSY after DMA", TESTHOST_FAULT_BUSY_AFTER_DMA, ATA_CMD_READ, AC_ERR_HSM, AC_ERR_HOST_BUS},
        {"no answer", TESTHOST_FAULT_SWALLOW, ATA_CMD_PIO_READ, AC_ERR_TIMEOUT, 0},
    };
    for (const auto& c : hsm_cases) {
        set_test_reg(f, TESTHOST_FAULT, c.fault);
        u32 err = rw_sectors(f, c.cmd, 2000, 4, f->check, 500);
        printk(KERN_INFO "sff: %s: err_mask 0x%x\n", c.what, err);
        KT_EXPECT_EQ(t, err & c.must, c.must);
        KT_EXPECT_EQ(t, err & c.must_not, 0u);
        KT_EXPECT(t, f->ap->pflags & ATA_PFLAG_FROZEN);
        KT_EXPECT_EQ(t, f->ap->hsm_task_state, HSM_ST_IDLE);
        recover(f->ap);
        KT_EXPECT(t, !(f->ap->pflags & ATA_PFLAG_FROZEN));
        // The sector the first write case left.
        KT_EXPECT_EQ(t, rw_sectors(f, ATA_CMD_READ_MULTI, 1000, 1, f->check), 0u);
        fill(f->buf, ATA_SECT_SIZE, 1000);
        KT_EXPECT(t, !memcmp(f->buf, f->check, ATA_SECT_SIZE));
    }

    // Taskfiles that do not fit their buffers (as a hostile pass-through
    // might ask): a length that is no whole number of sectors is refused,
    // and a device offering more than the buffer holds breaks the protocol
    // without a byte written past the buffer.
    {
        ata_tf tf;
        ata_tf_init(f->dev, &tf);
        tf.command = ATA_CMD_PIO_READ;
        tf.protocol = prot_pio;
        tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA;
        tf.nsect = 2;
        tf.device |= ATA_LBA;
        KT_EXPECT_EQ(t, ata_exec_internal(f->dev, &tf, nullptr, DMA_FROM_DEVICE, f->check, 700, 500), AC_ERR_SYSTEM);
        memset(f->check, 0x5a, 4 * ATA_SECT_SIZE);
        ata_tf_init(f->dev, &tf);
        tf.command = ATA_CMD_PIO_READ;
        tf.protocol = prot_pio;
        tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA;
        tf.nsect = 4;
        tf.lbal = u8(1000 & 0xff);
        tf.lbam = u8(1000 >> 8);
        tf.device |= ATA_LBA;
        u32 err = ata_exec_internal(f->dev, &tf, nullptr, DMA_FROM_DEVICE, f->check, ATA_SECT_SIZE, 500);
        KT_EXPECT_EQ(t, err & AC_ERR_HSM, AC_ERR_HSM);
        bool guard = true;
        for (unsigned i = ATA_SECT_SIZE; i < 4 * ATA_SECT_SIZE; i++) guard = guard && f->check[i] == 0x5a;
        KT_EXPECT(t, guard);
        recover(f->ap);
    }

    // Interrupts nobody asked for: on an idle port the controller's pending
    // bit is cleared once and nothing is counted; while a read waits on a
    // busy device it is counted in idle_irq and not handled.
    unsigned idle = f->ap->idle_irq;
    set_test_reg(f, TESTHOST_SPURIOUS, 1);
    msleep(5);
    KT_EXPECT_EQ(t, f->ap->idle_irq, idle);
    KT_EXPECT_EQ(t, readb(f->regs + TESTHOST_BMDMA + ATA_DMA_STATUS) & ATA_DMA_INTR, 0);
    set_test_reg(f, TESTHOST_FAULT, TESTHOST_FAULT_BUSY_IRQ);
    KT_EXPECT_EQ(t, rw_sectors(f, ATA_CMD_PIO_READ, 0, 1, f->check, 200) & AC_ERR_TIMEOUT, AC_ERR_TIMEOUT);
    KT_EXPECT_EQ(t, f->ap->idle_irq, idle + 1);
    recover(f->ap);

    // A device that never leaves BSY: every wait is bounded, the resets
    // give up and the device is disabled; once it answers again a probe
    // finds it.
    // The prereset waits up to 10 s for the device before the first soft
    // reset; each reset attempt has its own time (10, 10, 35 and 5 s); one
    // that used it all is followed at once by the next.
    set_test_reg(f, TESTHOST_FAULT, TESTHOST_FAULT_STUCK_BUSY);
    KT_EXPECT_EQ(t, rw_sectors(f, ATA_CMD_PIO_READ, 0, 1, f->check, 500) & AC_ERR_TIMEOUT, AC_ERR_TIMEOUT);
    const int retries = log_count("reset failed (errno=-16), retrying");
    unsigned long start = jiffies;
    recover(f->ap);
    unsigned ms = jiffies_to_msecs(jiffies - start);
    KT_EXPECT(t, ms >= 70000 && ms < 75000);
    KT_EXPECT_EQ(t, log_count("reset failed (errno=-16), retrying"), retries);
    KT_EXPECT(t, !ata_dev_enabled(f->dev));
    // The SCSI side's removal of the disk and, after the probe, its scan
    // send commands of their own: the test's go only once those are done.
    flush_delayed_work(&f->ap->hotplug_task);
    set_test_reg(f, TESTHOST_FAULT, TESTHOST_FAULT_NONE);
    recover(f->ap, 1);
    KT_EXPECT(t, ata_dev_enabled(f->dev));
    flush_delayed_work(&f->ap->hotplug_task);
    async_synchronize_full();
    KT_EXPECT_EQ(t, rw_sectors(f, ATA_CMD_READ, 1000, 1, f->check), 0u);
    KT_EXPECT(t, !memcmp(f->buf, f->check, ATA_SECT_SIZE));
    teardown(f);
}

// Through the block layer: 4 MiB at 1 MiB (random data the host wrote)
// copied to 6 MiB by DMA, then 1 MiB of it to 10 MiB by PIO (READ/WRITE
// MULTIPLE), in 64 KiB requests; the host compares the copies. Then the
// figures: guest instructions per 4 KiB request from the bio to its
// completion, by DMA and by PIO, with the device answering at once.
KTEST_LONG_SUITE(sff_copy) {
    sff_fixture fx = {};
    sff_fixture* f = &fx;
    if (!setup(t, f)) return teardown(f);
    gendisk* d = get_gendisk(MKDEV(8, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr));
    constexpr unsigned kChunk = 65536;
    void* data = kmalloc(kChunk, GFP_KERNEL);
    KT_ASSERT(t, data);
    struct {
        bool pio;
        u64 from, to;
        unsigned chunks;
    } const copies[] = {{false, 2048, 12288, 64}, {true, 2048, 20480, 16}};
    for (const auto& c : copies) {
        if (c.pio) f->dev->flags |= ATA_DFLAG_PIO;
        u32 before = test_reg(f, TESTHOST_COMMANDS);
        for (unsigned i = 0; i < c.chunks; i++) {
            u64 at = u64(i) * (kChunk / 512);
            KT_EXPECT_EQ(t, bio_batch_sequential(d, b, data, 1, kChunk, c.from + at, false, "copy"), 0);
            KT_EXPECT_EQ(t, bio_batch_sequential(d, b, data, 1, kChunk, c.to + at, true, "copy"), 0);
        }
        KT_EXPECT(t, test_reg(f, TESTHOST_COMMANDS) - before >= 2 * c.chunks);
        u32 last = test_reg(f, TESTHOST_LAST_COMMAND);
        KT_EXPECT(t, c.pio ? last == ATA_CMD_WRITE_MULTI : (last == ATA_CMD_WRITE || last == ATA_CMD_WRITE_EXT));
        f->dev->flags &= ~ATA_DFLAG_PIO;
    }
    set_test_reg(f, TESTHOST_INSTANT, 1);
    for (int pio = 0; pio < 2; pio++) {
        if (pio) f->dev->flags |= ATA_DFLAG_PIO;
        for (int rw = 0; rw < 2; rw++) {
            int errors = 0;
            unsigned best = bio_fewest_instructions(d, b, data, 4096, rw, 16, &errors);
            KT_EXPECT_EQ(t, errors, 0);
            printk(KERN_INFO "bench: 4 KiB %s by %s, bio to completion: %u instructions\n", rw ? "write" : "read",
                   pio ? "PIO" : "DMA", best);
        }
        f->dev->flags &= ~ATA_DFLAG_PIO;
    }
    set_test_reg(f, TESTHOST_INSTANT, 0);
    kfree(data);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    put_disk(d);
    teardown(f);
}

// A CD-ROM drive on the controller (--sff-cdrom): found by its packet
// signature, identified by PIO, and the disc's volume descriptor read
// through sr0 by packet commands.
KTEST_LONG_SUITE(sff_cdrom) {
    async_synchronize_full();
    KT_ASSERT(t, pata_testhost);
    KT_EXPECT_EQ(t, pata_testhost->ports[0]->link.device[0].class_, class_atapi);
    gendisk* d = get_gendisk(MKDEV(11, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    char* data = static_cast<char*>(kmalloc(2048, GFP_KERNEL));
    KT_ASSERT(t, data);
    KT_EXPECT_EQ(t, bio_batch_sequential(d, b, data, 1, 2048, 16 * 4, false, "cdrom"), 0);
    KT_EXPECT(t, !memcmp(data + 1, "CD001", 5));
    kfree(data);
    blkdev_put(b, FMODE_READ);
    put_disk(d);
}

namespace {
int is_generic(device* dev, void*) { return dev->class_ && !strcmp(dev->class_->name, "scsi_generic"); }
}  // namespace

// ATA pass-through from user space on this controller: the box's ata
// program (its identity and data checks, its table of hostile taskfiles
// and the unprivileged user) on nodes for the disk and its generic device.
KTEST_LONG_SUITE(sff_passthrough) {
    async_synchronize_full();
    KT_ASSERT(t, pata_testhost);
    ata_device* dev = &pata_testhost->ports[0]->link.device[0];
    KT_ASSERT(t, dev->class_ == class_ata && dev->sdev);
    device* g = device_find_child(&dev->sdev->sdev_gendev, nullptr, is_generic);
    KT_ASSERT(t, g);
    const dev_t sg = g->devt;
    put_device(g);
    KT_ASSERT(t, sys_mknod("/sff-sg", S_IFCHR | 0600, new_encode_dev(sg)) == 0);
    KT_ASSERT(t, sys_mknod("/sff-disk", S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0))) == 0);
    const char* const argv[] = {"ata", "/sff-sg", "/sff-disk", nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/ata", argv), ktest_programs::exited(0));
    KT_EXPECT_EQ(t, sys_unlink("/sff-sg"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/sff-disk"), 0);
    // The port is whole: not frozen, and the disk reads by DMA.
    KT_EXPECT(t, !(pata_testhost->ports[0]->pflags & ATA_PFLAG_FROZEN));
    KT_EXPECT(t, ata_dev_enabled(dev));
}
