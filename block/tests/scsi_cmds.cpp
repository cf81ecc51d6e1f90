// SCSI commands from user space through a disk's block node: the box's
// scsi_cmds program on a RAM unit as root and as an unprivileged user, and
// again on a queue whose transfer limit is below the send-command buffer.
#include <ulvek/ktest.h>

#include "../../drivers/scsi/tests/scsi_fixture.h"
#include "../../tests/kernel/run-program.h"

KTEST_SUITE(scsi_cmds_program) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 1 << 20));
    char major[8], minor[8];
    snprintf(major, sizeof(major), "%d", f->disk->major_number);
    snprintf(minor, sizeof(minor), "%d", f->disk->minor_base);
    const char* const argv[] = {"scsi_cmds", major, minor, nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/scsi_cmds", argv), ktest_programs::exited(0));
    // What the programs wrote reached the medium: block 10 by SG_IO (as
    // root), 11 by the send-command ioctl, 12 and 13 by the user's
    // writable open.
    KT_EXPECT_EQ(t, f->lun.data[10 * 512 + 7], static_cast<u8>(7 * 13));
    KT_EXPECT_EQ(t, f->lun.data[11 * 512 + 5], 15);
    KT_EXPECT_EQ(t, f->lun.data[12 * 512], 0x5a);
    KT_EXPECT_EQ(t, f->lun.data[13 * 512 + 5], 15);

    blk_limits& lim = f->disk->io_queue->dev_limits;
    u32 saved = lim.max_hw_sectors;
    lim.max_hw_sectors = 4;
    const char* const small[] = {"scsi_cmds", major, minor, "small", nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/scsi_cmds", small), ktest_programs::exited(0));
    lim.max_hw_sectors = saved;
}

namespace {
int is_bsg(device* dev, void*) { return dev->class_ && !strcmp(dev->class_->name, "bsg"); }
}  // namespace

// The unit's /dev/bsg node from user space: the bsg program.
KTEST_SUITE(bsg_program) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 1 << 20));
    device* g = device_find_child(&f->sdev()->sdev_gendev, nullptr, is_bsg);
    KT_ASSERT(t, g);
    char major[8], minor[8];
    snprintf(major, sizeof(major), "%u", MAJOR(g->devt));
    snprintf(minor, sizeof(minor), "%u", MINOR(g->devt));
    put_device(g);
    const char* const argv[] = {"bsg", major, minor, nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/bsg", argv), ktest_programs::exited(0));
}
