// Disk media events: the polling interval (per disk and the module
// parameter), the attribute files, "change" uevents for new events only,
// clearing, a flush during a clear, blocking by an exclusive writer, and a
// removable SCSI unit whose medium goes and comes back.
#include <ulvek/blkdev.h>
#include <ulvek/delay.h>
#include <ulvek/genhd.h>
#include <ulvek/kobject.h>
#include <ulvek/ram_disk.h>

#include "../../drivers/scsi/tests/scsi_fixture.h"
#include "../../tests/kernel/sysfs-files.h"

namespace {

// A driver whose check reports what the suite arms, once.
struct event_driver {
    unsigned report;    // events the next check reports
    unsigned checks;    // checks made
    bool flush_in_check;  // a flush arrives while the next check runs
    gendisk* disk;
} drv;

unsigned ev_check(gendisk* d, unsigned) {
    drv.checks++;
    if (drv.flush_in_check) {
        drv.flush_in_check = false;
        disk_flush_events(d, DISK_EVENT_EJECT_REQUEST);
    }
    unsigned e = drv.report;
    drv.report = 0;
    return e;
}

constexpr bdev_ops ev_ops = {.check_events = ev_check};

void end_all(blkdev_queue*, bio* b) { bio_endio(b, 0); }

// The uevents sent for one kobject, as "VAR VAR ..." lines without the
// standard variables.
constexpr int MAX_SEEN = 8;
char seen[MAX_SEEN][96];
int nseen;
const kobject* watched;
void record(kobject* kobj, kobject_action action, kobj_uevent_env* env) {
    if (kobj != watched || action != KOBJ_CHANGE || nseen >= MAX_SEEN) return;
    char* s = seen[nseen++];
    s[0] = 0;
    int n = 0;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "DISK_", 5)) n += scnprintf(s + n, sizeof(seen[0]) - n, "%s%s", n ? " " : "", env->envp[i]);
}

template <typename Cond>
bool wait_until(Cond cond) {
    for (int i = 0; i < 500 && !cond(); i++) msleep(5);
    return cond();
}

}  // namespace

KTEST_SUITE(disk_events_polling_and_uevents) {
    drv = {};
    gendisk* d = alloc_disk(1);
    KT_ASSERT(t, d);
    d->major_number = RAM_DISK_MAJOR;
    d->minor_base = 232;
    strlcpy(d->name, "evdisk", sizeof(d->name));
    d->ops = &ev_ops;
    d->supported_events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    d->io_queue = blk_alloc_queue(GFP_KERNEL);
    KT_ASSERT(t, d->io_queue);
    blk_queue_make_request(d->io_queue, end_all);
    set_capacity(d, 8);
    drv.disk = d;
    KT_ASSERT(t, add_disk(d) == 0);
    sysfs_files sys("/evsys");
    KT_ASSERT(t, sys.mounted());
    static char text[128];

    // The disk is checked once when added; with the default of 0 and its
    // own interval -1 it is not polled.
    KT_EXPECT(t, wait_until([] { return drv.checks == 1; }));
    KT_EXPECT(t, sys.read("block/evdisk/events", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "media_change eject_request\n");
    KT_EXPECT_EQ(t, sys.read("block/evdisk/events_async", text, sizeof(text)), 0);
    KT_EXPECT(t, sys.read("block/evdisk/events_poll_msecs", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "-1\n");
    msleep(400);
    KT_EXPECT_EQ(t, drv.checks, 1u);

    // Its own interval: a check at once, then one every 100 ms (the timer
    // may fire up to a quarter of it late).
    KT_EXPECT_EQ(t, sys.write("block/evdisk/events_poll_msecs", "100"), 3);
    KT_EXPECT(t, wait_until([] { return drv.checks == 2; }));
    msleep(350);
    KT_EXPECT(t, drv.checks >= 4 && drv.checks <= 5);
    static const char* const bad[] = {"-2", "x", "-9999"};
    for (const char* v : bad) KT_EXPECT_EQ(t, sys.write("block/evdisk/events_poll_msecs", v), -EINVAL);
    unsigned now = drv.checks;
    KT_EXPECT_EQ(t, sys.write("block/evdisk/events_poll_msecs", "-1"), 2);
    msleep(300);
    KT_EXPECT_EQ(t, drv.checks, now + 1);  // the check the write asked for

    // The system-wide default reaches every disk at once.
    now = drv.checks;
    KT_EXPECT_EQ(t, sys.write("module/block/parameters/events_dfl_poll_msecs", "100"), 3);
    KT_EXPECT(t, wait_until([&] { return drv.checks == now + 1; }));
    msleep(250);
    KT_EXPECT(t, drv.checks >= now + 2 && drv.checks <= now + 3);
    KT_EXPECT_EQ(t, sys.write("module/block/parameters/events_dfl_poll_msecs", "0"), 1);

    // New events become one uevent; one already pending is not reported
    // again until cleared.
    watched = &d->dev->kobj;
    nseen = 0;
    uevent_observer = record;
    drv.report = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
    disk_flush_events(d, 0);
    KT_EXPECT(t, wait_until([] { return nseen == 1; }));
    KT_EXPECT_STREQ(t, seen[0], "DISK_MEDIA_CHANGE=1 DISK_EJECT_REQUEST=1");
    drv.report = DISK_EVENT_MEDIA_CHANGE;
    disk_flush_events(d, 0);
    msleep(50);
    KT_EXPECT_EQ(t, nseen, 1);
    KT_EXPECT_EQ(t, disk_clear_events(d, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
    drv.report = DISK_EVENT_MEDIA_CHANGE;
    disk_flush_events(d, 0);
    KT_EXPECT(t, wait_until([] { return nseen == 2; }));
    KT_EXPECT_STREQ(t, seen[1], "DISK_MEDIA_CHANGE=1");
    // Events the disk does not report to user space are kept all the same.
    d->supported_events = DISK_EVENT_MEDIA_CHANGE;
    KT_EXPECT_EQ(t, disk_clear_events(d, DISK_EVENT_EJECT_REQUEST), DISK_EVENT_EJECT_REQUEST);
    drv.report = DISK_EVENT_EJECT_REQUEST;
    now = drv.checks;
    disk_flush_events(d, 0);
    KT_EXPECT(t, wait_until([&] { return drv.checks == now + 1; }));
    msleep(50);
    KT_EXPECT_EQ(t, nseen, 2);
    KT_EXPECT_EQ(t, disk_clear_events(d, DISK_EVENT_EJECT_REQUEST | DISK_EVENT_MEDIA_CHANGE),
                 DISK_EVENT_EJECT_REQUEST | DISK_EVENT_MEDIA_CHANGE);
    uevent_observer = nullptr;

    // A flush during a clear's check: the next check runs at once, although
    // nothing polls the disk.
    drv.flush_in_check = true;
    now = drv.checks;
    KT_EXPECT_EQ(t, disk_clear_events(d, DISK_EVENT_MEDIA_CHANGE), 0u);
    KT_EXPECT(t, wait_until([&] { return drv.checks == now + 2; }));

    // An exclusive writer holds polling off while it has the disk.
    d->disk_flags |= GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE;
    KT_EXPECT_EQ(t, sys.write("block/evdisk/events_poll_msecs", "100"), 3);
    static int holder;
    bdev* b = blkdev_get_by_dev(disk_devt(d), FMODE_READ | FMODE_WRITE | FMODE_EXCL, &holder);
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT(t, b->bd_write_holder);
    msleep(20);
    now = drv.checks;
    msleep(300);
    KT_EXPECT_EQ(t, drv.checks, now);
    blkdev_put(b, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    KT_EXPECT(t, wait_until([&] { return drv.checks >= now + 3; }));
    // A reader holding it exclusively does not.
    b = blkdev_get_by_dev(disk_devt(d), FMODE_READ | FMODE_EXCL, &holder);
    KT_ASSERT(t, !IS_ERR(b));
    now = drv.checks;
    KT_EXPECT(t, wait_until([&] { return drv.checks >= now + 3; }));
    blkdev_put(b, FMODE_READ | FMODE_EXCL);

    del_gendisk(d);
    blk_cleanup_queue(d->io_queue);
    put_disk(d);
}

namespace {
struct removable_unit : heap_fixture<one_disk_state> {
    removable_unit() {
        if (p && !p->start(2048, 4096, true)) {
            p->~one_disk_state();
            kfree(p);
            p = nullptr;
        }
    }
};
}  // namespace

KTEST_SUITE(disk_events_removable_scsi_unit) {
    removable_unit u;
    KT_ASSERT(t, u && u->disk);
    gendisk* d = u->disk;
    sysfs_files sys("/evsys");
    KT_ASSERT(t, sys.mounted());
    static char path[64], text[64];
    snprintf(path, sizeof(path), "block/%s/events", d->name);
    KT_EXPECT(t, sys.read(path, text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, "media_change\n");
    // Take the medium out and put it back: the polls see it and user space
    // hears of the change.
    disk_clear_events(d, DISK_EVENT_MEDIA_CHANGE);
    watched = &d->dev->kobj;
    nseen = 0;
    uevent_observer = record;
    snprintf(path, sizeof(path), "block/%s/events_poll_msecs", d->name);
    KT_EXPECT_EQ(t, sys.write(path, "50"), 2);
    u32 turs = u->lun.turs;
    KT_EXPECT(t, wait_until([&] { return u->lun.turs > turs + 2; }));
    KT_EXPECT_EQ(t, nseen, 0);
    u->lun.medium = false;
    KT_EXPECT(t, wait_until([] { return nseen == 1; }));
    // Reported once until the block-device layer takes it.
    msleep(150);
    KT_EXPECT_EQ(t, nseen, 1);
    KT_EXPECT_EQ(t, disk_clear_events(d, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
    u->lun.medium = true;
    KT_EXPECT(t, wait_until([] { return nseen == 2; }));
    uevent_observer = nullptr;
    KT_EXPECT_STREQ(t, seen[0], "DISK_MEDIA_CHANGE=1");
    KT_EXPECT_STREQ(t, seen[1], "DISK_MEDIA_CHANGE=1");
    KT_EXPECT_EQ(t, sys.write(path, "-1"), 2);
}
