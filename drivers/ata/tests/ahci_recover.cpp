// Recovery's tries on the SATA port (--disk, with the AHCI test port): a
// disk that keeps failing its revalidation costs a try each time, its link
// is reset again (5 s apart at least) before the next, and after the last
// it is disabled, probed afresh and found again under a SCSI device of its
// own; an unplugged disk is given up after its tries, and probes that keep
// finding nothing slow the link to 1.5 Gbps, at which the disk plugged
// again comes up.
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/delay.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/blkdev.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/printk.h>

#include <scsi/scsi_host.h>

#include "drivers/ata/tests/internal-timeout.h"

namespace {
// The test port's registers of port 0: commands left unanswered, and
// whether the disk is plugged.
constexpr phys_addr_t kSwallowPort0 = 0x10190004;
constexpr phys_addr_t kPresentPort0 = 0x1019000c;

// Counts of a log text since the suite's last mark.
const char* mark(const char* text) {
    printk(KERN_INFO "%s\n", text);
    return text;
}
}  // namespace

KTEST_LONG_SUITE(ahci_recover) {
    async_synchronize_full();  // the port's probe
    scsi_host* h = scsi_host_lookup(0);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    ata_link* link = &ap->link;
    ata_device* dev = &link->device[0];
    KT_ASSERT(t, dev->class_ == class_ata && dev->sdev);
    auto* swallow = static_cast<volatile u32*>(ioremap_nocache(kSwallowPort0, 4));
    auto* present = static_cast<volatile u32*>(ioremap_nocache(kPresentPort0, 4));
    KT_ASSERT(t, swallow && present);

    // A reset with a probe allowed, and three revalidations whose IDENTIFY
    // is never answered (it waits 5, 10 and 30 s): three tries, each after
    // a reset of its own; then the disk is disabled and probed afresh. The
    // probe's IDENTIFY starts from the first time-out again (5 s, not 30);
    // left unanswered too, it costs the probe a try, and after one more
    // reset the disk is found. Its old SCSI device makes way for a new one.
    const char* m = mark("ahci_recover: revalidation");
    *swallow = 4;
    unsigned long start = jiffies;
    ata_tests::recover(ap, 1);
    unsigned ms = jiffies_to_msecs(jiffies - start);
    KT_EXPECT_EQ(t, log_count("revalidation failed", m), 3);
    KT_EXPECT_EQ(t, log_count("ata1: hard resetting link", m), 5);
    KT_EXPECT_EQ(t, log_count("ata1.00: disabled", m), 1);
    KT_EXPECT(t, ms >= 50000 && ms < 70000);
    KT_EXPECT(t, ata_dev_enabled(dev));
    for (int i = 0; i < 200 && log_count("detaching (SCSI 0:0:0:0)", m) < 1; i++) msleep(10);
    KT_EXPECT_EQ(t, log_count("detaching (SCSI 0:0:0:0)", m), 1);
    for (int i = 0; i < 200 && !dev->sdev; i++) msleep(10);
    KT_EXPECT(t, dev->sdev);

    // Unplugged: the link is reset three times, 5 s apart, before the disk
    // is given up and detached.
    m = mark("ahci_recover: unplug");
    *present = 0;
    start = jiffies;
    msleep(50);  // the PHY event reaches the error handler
    ata_port_wait_eh(ap);
    ms = jiffies_to_msecs(jiffies - start);
    KT_EXPECT(t, !ata_dev_enabled(dev));
    KT_EXPECT_EQ(t, log_count("ata1: hard resetting link", m), 3);
    KT_EXPECT_EQ(t, log_count("ata1.00: disabled", m), 1);
    KT_EXPECT(t, ms >= 10000);
    // A first pass shows no count of passes left in its report.
    KT_EXPECT_EQ(t, log_count("action 0xe frozen\n", m), 1);

    // That failure was the disk's first probe trial; two more probes within
    // the minute find nothing either, and the third slows the link down.
    m = mark("ahci_recover: probes");
    ata_tests::recover(ap, 1);
    KT_EXPECT_EQ(t, log_count("limiting SATA link speed", m), 0);
    ata_tests::recover(ap, 1);
    KT_EXPECT_EQ(t, log_count("limiting SATA link speed to 1.5 Gbps", m), 1);
    KT_EXPECT_EQ(t, link->sata_spd_limit, 1u);

    // Plugged again, the disk comes up at that speed.
    m = mark("ahci_recover: plug");
    *present = 1;
    msleep(50);
    ata_port_wait_eh(ap);
    KT_EXPECT(t, ata_dev_enabled(dev));
    KT_EXPECT_EQ(t, log_count("ata1: SATA link up 1.5 Gbps", m), 1);
    KT_EXPECT_EQ(t, link->sata_spd, 1u);
}

// A cache flush the disk never answers: the error handler resets the link
// and flushes again itself before the command is retried, and the flush
// succeeds.
KTEST_LONG_SUITE(ahci_flush) {
    async_synchronize_full();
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
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr));
    const char* m = mark("ahci_flush");
    *swallow = 1;
    KT_EXPECT_EQ(t, blkdev_issue_flush(b, GFP_KERNEL, nullptr), 0);
    KT_EXPECT_EQ(t, log_count("ata1.00: retrying FLUSH 0xe7 Emask 0x4", m), 1);
    KT_EXPECT_EQ(t, log_count("FLUSH failed", m), 0);
    KT_EXPECT(t, ata_dev_enabled(dev));
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
}
