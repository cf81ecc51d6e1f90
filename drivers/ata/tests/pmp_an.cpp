// Notifications behind a port multiplier (--pmp-disk, --pmp-cdrom, the AHCI
// test port, "libata.atapi_an=1"). With the controller's SNotification
// register, the optical drive on fan-out port 1 is asked to notify, and a
// disc put in or taken out reaches user space at once as its SCSI device's
// media-change uevent, the register naming the fan-out port it came from;
// the multiplier's own notification (a PHY event on a fan-out port) starts
// the error handler, which resets that link alone. Without the register
// (--sata-no-sntf) the drive is not asked (the host could not tell which
// port spoke), and the multiplier's notification, known by the FIS's N bit,
// still brings the error handler.
#include <asm/ioremap.h>
#include <ulvek/async.h>
#include <ulvek/delay.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#include "drivers/ata/tests/internal-timeout.h"

namespace {
// The test port's registers of port 0: a fan-out link dropped, and the
// medium request for the drive behind the multiplier.
constexpr phys_addr_t kDropPort0 = 0x10190000;
constexpr phys_addr_t kMediumPort0 = 0x10190008;
constexpr int kDiskFan = 0, kDriveFan = 1;
constexpr u32 fan_out(int fan) { return u32(fan + 1) << 8; }

const kobject* watched;
int media_changes;
void record(kobject* kobj, kobject_action action, kobj_uevent_env* env) {
    if (kobj != watched || action != KOBJ_CHANGE) return;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strcmp(env->envp[i], "SDEV_MEDIA_CHANGE=1")) media_changes++;
}

int wait_for_changes(int n) {
    for (int i = 0; i < 100 && media_changes < n; i++) msleep(5);
    return media_changes;
}

struct rig {
    ata_port* ap;
    ata_device* drive;
    volatile u32* drop;
    volatile u32* medium;
};

bool setup(ktest* t, rig* r) {
    async_synchronize_full();
    scsi_host* h = scsi_host_lookup(0);
    if (!KT_EXPECT(t, h)) return false;
    r->ap = ata_shost_port(h);
    if (!KT_EXPECT(t, sata_pmp_attached(r->ap) && r->ap->nr_pmp_links > kDriveFan)) return false;
    r->drive = &r->ap->pmp_link[kDriveFan].device[0];
    if (!KT_EXPECT(t, r->drive->class_ == class_atapi && r->drive->sdev)) return false;
    r->drop = static_cast<volatile u32*>(ioremap_nocache(kDropPort0, 4));
    r->medium = static_cast<volatile u32*>(ioremap_nocache(kMediumPort0, 4));
    if (!KT_EXPECT(t, r->drop && r->medium)) return false;
    watched = &r->drive->sdev->sdev_gendev.kobj;
    media_changes = 0;
    uevent_observer = record;
    return true;
}

// A PHY event on the disk's fan-out port: only the multiplier tells of
// it; the error handler resets that link and the disk goes on.
void drop_disk_link(ktest* t, rig* r) {
    const char* m = "pmp_an: drop";
    printk(KERN_INFO "%s\n", m);
    *r->drop = fan_out(kDiskFan) | 1;
    for (int i = 0; i < 100 && log_count("ata1.00: hard resetting link", m) < 1; i++) msleep(5);
    ata_port_wait_eh(r->ap);
    KT_EXPECT_EQ(t, log_count("ata1.00: hard resetting link", m), 1);
    KT_EXPECT_EQ(t, log_count("ata1.01: hard resetting link", m), 0);
    KT_EXPECT(t, ata_dev_enabled(&r->ap->pmp_link[kDiskFan].device[0]));
}

void teardown() {
    uevent_observer = nullptr;
    watched = nullptr;
}
}  // namespace

KTEST_LONG_SUITE(pmp_an) {
    rig r;
    if (!setup(t, &r)) return;
    u32 sntf;
    KT_EXPECT_EQ(t, sata_scr_read(&r.ap->link, SCR_NOTIFICATION, &sntf), 0);
    KT_EXPECT(t, r.ap->link.device[0].flags & ATA_DFLAG_AN);
    KT_EXPECT(t, r.drive->flags & ATA_DFLAG_AN);
    KT_EXPECT(t, test_bit(SDEV_EVT_MEDIA_CHANGE, &r.drive->sdev->supported_events));

    *r.medium = fan_out(kDriveFan) | 0;  // the tray opens
    KT_EXPECT_EQ(t, wait_for_changes(1), 1);
    *r.medium = fan_out(kDriveFan) | 1;  // the disc goes back in
    KT_EXPECT_EQ(t, wait_for_changes(2), 2);
    // A notification names its port: the disk's makes no change event.
    drop_disk_link(t, &r);
    msleep(100);
    KT_EXPECT_EQ(t, media_changes, 2);
    // The multiplier's recovery leaves the drive notifying.
    *r.medium = fan_out(kDriveFan) | 0;
    KT_EXPECT_EQ(t, wait_for_changes(3), 3);
    teardown();
}

KTEST_LONG_SUITE(pmp_an_no_sntf) {
    rig r;
    if (!setup(t, &r)) return;
    u32 sntf;
    KT_EXPECT_EQ(t, sata_scr_read(&r.ap->link, SCR_NOTIFICATION, &sntf), -EINVAL);
    KT_EXPECT(t, !(r.drive->flags & ATA_DFLAG_AN));
    KT_EXPECT(t, !test_bit(SDEV_EVT_MEDIA_CHANGE, &r.drive->sdev->supported_events));
    *r.medium = fan_out(kDriveFan) | 0;
    msleep(100);
    KT_EXPECT_EQ(t, media_changes, 0);
    drop_disk_link(t, &r);
    teardown();
}
