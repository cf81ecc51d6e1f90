// Media changes told by the optical drive itself (--cdrom with two discs,
// the AHCI test port, "libata.atapi_an=1"): the drive's asynchronous
// notification is switched on when it is configured, and a disc put in or
// taken out at the drive reaches user space at once as its SCSI device's
// media-change uevent, one for each change, also after a reset (which
// switches the drive's notification off until it is configured again).
// The unit attention a reset raises at the drive never reaches the caller.
// ATA pass-through to the drive runs as an ATA command.
#include <asm/io.h>
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <asm/bitops.h>
#include <ulvek/delay.h>
#include <ulvek/kobject.h>
#include <ulvek/blkqueue.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#include "drivers/ata/tests/internal-timeout.h"

namespace {
// The test port's medium request for port 1 (the drive): N puts disc N
// in, 0 presses the eject button.
constexpr phys_addr_t kMediumPort1 = 0x10190018;

// The change uevents of one kobject: how many, and whether each said a
// medium changed.
const kobject* watched;
int changes, media_changes;
void record(kobject* kobj, kobject_action action, kobj_uevent_env* env) {
    if (kobj != watched || action != KOBJ_CHANGE) return;
    changes++;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strcmp(env->envp[i], "SDEV_MEDIA_CHANGE=1")) media_changes++;
}

bool wait_for_changes(int n) {
    for (int i = 0; i < 200 && changes < n; i++) msleep(5);
    return changes == n;
}
}  // namespace

KTEST_LONG_SUITE(atapi_an) {
    async_synchronize_full();
    scsi_host* h = scsi_host_lookup(1);
    KT_ASSERT(t, h);
    ata_port* ap = ata_shost_port(h);
    ata_device* dev = &ap->link.device[0];
    KT_ASSERT(t, dev->class_ == class_atapi && dev->sdev);
    KT_EXPECT(t, dev->flags & ATA_DFLAG_AN);
    KT_EXPECT(t, test_bit(SDEV_EVT_MEDIA_CHANGE, &dev->sdev->supported_events));
    auto* medium = static_cast<volatile u32*>(ioremap_nocache(kMediumPort1, 4));
    KT_ASSERT(t, medium);
    watched = &dev->sdev->sdev_gendev.kobj;
    uevent_observer = record;

    *medium = 2;  // the second disc
    KT_EXPECT(t, wait_for_changes(1));
    *medium = 0;  // the tray opens
    KT_EXPECT(t, wait_for_changes(2));
    // After a reset the drive is told again to notify.
    ata_tests::recover(ap);
    KT_EXPECT(t, dev->flags & ATA_DFLAG_AN);
    *medium = 1;
    KT_EXPECT(t, wait_for_changes(3));
    msleep(100);
    KT_EXPECT_EQ(t, changes, 3);
    KT_EXPECT_EQ(t, media_changes, 3);

    uevent_observer = nullptr;
    watched = nullptr;

    // The drive reports the reset as a unit attention on its next packet
    // command; the error handler takes it, so the first command from above
    // after a reset goes through.
    ata_tests::recover(ap);
    const u8 tur[6] = {TEST_UNIT_READY};
    scsi_sense_hdr sshdr = {};
    KT_EXPECT_EQ(t, scsi_execute_req(dev->sdev, tur, DMA_NONE, nullptr, 0, &sshdr, 10 * HZ, 0, nullptr), 0);
    KT_EXPECT_EQ(t, sshdr.sense_key, 0);
}

// ATA PASS-THROUGH(16) to the drive (a 12-byte packet device) runs as an
// ATA command: IDENTIFY PACKET DEVICE by PIO comes back with the identity
// the drive was configured from.
KTEST_LONG_SUITE(atapi_passthru16) {
    async_synchronize_full();
    scsi_host* h = scsi_host_lookup(1);
    KT_ASSERT(t, h);
    ata_device* dev = &ata_shost_port(h)->link.device[0];
    KT_ASSERT(t, dev->class_ == class_atapi && dev->sdev);
    // PIO in, the count in blocks in the sector-count register.
    const u8 cdb[16] = {0x85, 4 << 1, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, ATA_CMD_ID_ATAPI};
    auto* buf = static_cast<u8*>(kzalloc(ATA_SECT_SIZE, GFP_KERNEL));
    KT_ASSERT(t, buf);
    u8 sense[96];
    int res = scsi_execute(dev->sdev, cdb, DMA_FROM_DEVICE, buf, ATA_SECT_SIZE, sense, 10 * HZ, 0, 0, nullptr);
    KT_EXPECT_EQ(t, res & 0xff, 0);
    KT_EXPECT_EQ(t, buf[1] >> 6, 2);  // word 0: a packet device
    KT_EXPECT(t, !memcmp(buf + 27 * 2, &dev->id[27], 40));  // its model
    // The drive's queue pads to 32-bit words and keeps room for a drive
    // that sends more than asked; a packet read of a kind the layer cannot
    // size still comes back whole.
    blkdev_queue* q = dev->sdev->request_queue;
    KT_EXPECT(t, q->drain_size == 16384 && q->drain_buffer && q->pad_mask == 3);
    const u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    memset(buf, 0, ATA_SECT_SIZE);
    res = scsi_execute(dev->sdev, inquiry, DMA_FROM_DEVICE, buf, 36, sense, 10 * HZ, 0, 0, nullptr);
    KT_EXPECT_EQ(t, res & 0xff, 0);
    KT_EXPECT_EQ(t, buf[0] & 0x1f, 5);  // a CD/DVD drive
    kfree(buf);
    scsi_host_put(h);
}
