// A disc changer on the simulator's drive (--cdrom A,B,C,changer, with the
// AHCI test port): sr finds its three slots at probe, the slot requests
// reach the mechanism (status of a slot, a load, the change bit of the slot
// loaded), and the disc of the slot selected is the one then read: its own
// capacity once the drive is opened again. The drive refuses to sleep while
// a disc is in.
#include <ulvek/async.h>
#include <ulvek/blkdev.h>
#include <ulvek/buffer_head.h>
#include <ulvek/cdrom.h>
#include <ulvek/device.h>
#include <ulvek/fs.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>

#include "tests/kernel/sysfs-files.h"

KTEST_LONG_SUITE(sr_changer) {
    async_synchronize_full();  // the port's probe
    gendisk* d = get_gendisk(MKDEV(11, 0));
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    KT_EXPECT_EQ(t, get_capacity(d), u64(1 << 20) / 512);
    KT_EXPECT(t, d->disk_flags & DISK_CD);
    auto req = [b](unsigned cmd, long arg) { return blkdev_ioctl(b, FMODE_READ, cmd, u32(arg)); };
    KT_EXPECT_EQ(t, req(CDROM_CHANGER_NSLOTS, 0), 3);
    // A reset drops what the page cache holds of the disc.
    buffer_head* bh = __bread(b, 0, 2048);
    KT_ASSERT(t, bh);
    brelse(bh);
    KT_EXPECT(t, b->bd_inode->i_mapping->nrpages > 0);
    KT_EXPECT_EQ(t, req(CDROMRESET, 0), 0);
    KT_EXPECT_EQ(t, b->bd_inode->i_mapping->nrpages, 0ul);
    KT_EXPECT(t, req(CDROM_GET_CAPABILITY, 0) & CDC_SELECT_DISC);
    KT_EXPECT_EQ(t, req(CDROM_DRIVE_STATUS, 2), CDS_DISC_OK);
    KT_EXPECT_EQ(t, req(CDROM_DRIVE_STATUS, 3), -EINVAL);
    KT_EXPECT_EQ(t, req(CDROM_SELECT_DISC, 3), -EINVAL);
    KT_EXPECT_EQ(t, req(CDROM_SELECT_DISC, 2), 2);
    KT_EXPECT_EQ(t, req(CDROM_MEDIA_CHANGED, 2), 1);  // reported once by the mechanism
    KT_EXPECT_EQ(t, req(CDROM_MEDIA_CHANGED, 2), 0);
    KT_EXPECT_EQ(t, req(CDROM_MEDIA_CHANGED, CDSL_CURRENT), 1);
    KT_EXPECT_EQ(t, req(CDROM_SELECT_DISC, CDSL_CURRENT), 2);
    blkdev_put(b, FMODE_READ);
    KT_ASSERT(t, !blkdev_get(b, FMODE_READ, nullptr));
    KT_EXPECT_EQ(t, get_capacity(d), u64(3 << 20) / 512);
    device* sdev = d->io_queue->pm_device;  // the drive, set up for runtime power management
    KT_ASSERT(t, sdev && sdev->driver && sdev->driver->pm && sdev->driver->pm->runtime_suspend);
    KT_EXPECT_EQ(t, sdev->driver->pm->runtime_suspend(sdev), -EBUSY);
    blkdev_put(b, FMODE_READ);
    put_disk(d);
    // The XA test is off by default and takes a number.
    sysfs_files sys("/srsys");
    char text[8];
    KT_EXPECT(t, sys.read("module/sr_mod/parameters/xa_test", text, sizeof(text)) > 0);
    KT_EXPECT(t, !strcmp(text, "0\n"));
}
