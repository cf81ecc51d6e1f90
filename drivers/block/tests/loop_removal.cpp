// A loop unit removed while an open of it is under way: the open holds the
// whole device's mutex, which the removal needs to delete the disk, so the
// open must not wait for the removal's index mutex; it finds the unit going.
#include <uapi/ulvek/loop.h>
#include <ulvek/blkdev.h>
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/kernfs.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/mutex.h>
#include <ulvek/sched.h>

#include "../../../fs/tests/fixture.h"

extern "C" {
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
dev_t blk_lookup_devt(const char* name, int partno);
}

namespace {

constexpr int kUnit = 20;

struct removal {
    long ctl;
    long result;
};

int remove_unit(void* arg) {
    kernel_ds_scope ds;
    auto* r = static_cast<removal*>(arg);
    r->result = sys_ioctl(static_cast<unsigned>(r->ctl), LOOP_CTL_REMOVE, kUnit);
    do_exit(0);
}

}  // namespace

KTEST_SUITE(loop_removed_during_an_open) {
    kernel_ds_scope ds;
    scratch_fs fs("ktlooprm");
    char path[48];
    fs.at("control", path, sizeof(path));
    KT_ASSERT(t, sys_mknod(path, S_IFCHR | 0600, new_encode_dev(MKDEV(10, LOOP_CTRL_MINOR))) == 0);
    removal r = {sys_openat(AT_FDCWD, path, O_RDWR, 0), 1};
    KT_ASSERT(t, r.ctl >= 0);
    KT_ASSERT(t, sys_ioctl(static_cast<unsigned>(r.ctl), LOOP_CTL_ADD, kUnit) == kUnit);
    const dev_t devt = blk_lookup_devt("loop20", 0);
    KT_ASSERT(t, devt != 0);
    int partno = -1;
    gendisk* d = get_gendisk_part(devt, &partno);
    bdev* b = bdget(devt);
    KT_ASSERT(t, d && b);
    // As a first open does: the whole device's mutex, then the driver.
    mutex_lock(&b->bd_mutex);
    int pid = kernel_thread(remove_unit, &r, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    msleep(50);  // the removal is waiting for the mutex by now
    KT_EXPECT_EQ(t, r.result, 1);
    b->bd_disk = d;
    KT_EXPECT_EQ(t, d->ops->open(b, FMODE_READ), -ENXIO);
    b->bd_disk = nullptr;
    mutex_unlock(&b->bd_mutex);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, r.result, kUnit);
    KT_EXPECT_EQ(t, blk_lookup_devt("loop20", 0), 0u);
    bdput(b);
    put_disk(d);
    ignore_result(sys_close(static_cast<unsigned>(r.ctl)));
}

namespace {

// The "change" uevents a loop unit sends for its disk, and how many of them
// found the unit's loop/ attribute directory already there.
const kobject* attach_watched;
int attach_changes, attach_changes_with_attrs;

void attach_seen(kobject* kobj, kobject_action action, kobj_uevent_env*) {
    if (kobj != attach_watched || action != KOBJ_CHANGE) return;
    attach_changes++;
    if (kernfs_node* kn = kernfs_find_and_get(kobj->sd, "loop")) {
        attach_changes_with_attrs++;
        kernfs_put(kn);
    }
}

}  // namespace

// User space answers an attach's "change" uevent by reading the unit's
// loop/backing_file: the attributes must exist when the uevent goes out.
KTEST_SUITE(loop_attach_uevent_after_attributes) {
    kernel_ds_scope ds;
    scratch_fs fs("ktloopev", "tmpfs");
    KT_ASSERT(t, fs.ok());
    char img[48];
    long fd = sys_openat(AT_FDCWD, fs.at("img", img, sizeof(img)), O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, sys_ftruncate(static_cast<unsigned>(fd), 1 << 16) == 0);
    gendisk* first = get_gendisk(MKDEV(LOOP_MAJOR, 0));
    KT_ASSERT(t, first != nullptr);
    const dev_t devt = MKDEV(LOOP_MAJOR, 23 * first->minor_count);
    put_disk(first);
    bdev* b = blkdev_get_by_dev(devt, FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    attach_watched = &b->bd_disk->dev->kobj;
    uevent_observer = attach_seen;
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, LOOP_SET_FD, static_cast<unsigned long>(fd)), 0);
    uevent_observer = nullptr;
    KT_EXPECT(t, attach_changes > 0);
    KT_EXPECT_EQ(t, attach_changes_with_attrs, attach_changes);
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, LOOP_CLR_FD, 0), 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}
