// The generic device from user space: the box's sg program on a RAM unit's
// /dev/sgN, as root and as an unprivileged user.
#include <ulvek/ktest.h>

#include "scsi_fixture.h"
#include "tests/kernel/run-program.h"

namespace {
int is_generic(device* dev, void*) { return dev->class_ && !strcmp(dev->class_->name, "scsi_generic"); }
}  // namespace

KTEST_SUITE(sg_program) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 1 << 20));
    device* g = device_find_child(&f->sdev()->sdev_gendev, nullptr, is_generic);
    KT_ASSERT(t, g);
    char major[8], minor[8];
    snprintf(major, sizeof(major), "%u", MAJOR(g->devt));
    snprintf(minor, sizeof(minor), "%u", MINOR(g->devt));
    put_device(g);
    const char* const argv[] = {"sg", major, minor, nullptr};
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/sg", argv), ktest_programs::exited(0));
    // Block 10 holds what the program wrote through SG_IO.
    KT_EXPECT_EQ(t, f->lun.data[10 * 512 + 7], static_cast<u8>(7 * 13));
    // Blocks 20 and 21 hold what it wrote from its mapping of the reserve.
    KT_EXPECT_EQ(t, f->lun.data[20 * 512 + 1000], static_cast<u8>(1000 * 7 + 3));
    // The one reset the program asked for as root reached the host.
    KT_EXPECT_EQ(t, f->rh->device_resets, 1u);
}
