// The resume at start-up with "resume=MAJ:MIN resumewait": a device number
// names a disk that may not be there yet (a stick still being probed), so
// the resume waits for that disk before it looks for an image on it.
#include <ulvek/blkdev.h>
#include <ulvek/blkqueue.h>
#include <ulvek/delay.h>
#include <ulvek/genhd.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>

#include "../power.h"

namespace {

// A major no driver of the image owns, so no probe makes the disk early.
constexpr unsigned kLateMajor = 240;

void end_all(blkdev_queue*, bio* b) { bio_endio(b, 0); }
constexpr bdev_ops late_ops = {};

struct resume_run {
    int result;
    bool done;
};

int run_resume(void* data) {
    auto* r = static_cast<resume_run*>(data);
    r->result = software_resume();
    write_once(r->done, true);
    return 0;
}

}  // namespace

KTEST_SUITE(resume_waits_for_numbered_disk) {
    const int old_noresume = noresume, old_wait = resume_wait;
    const dev_t old_dev = swsusp_resume_device;
    char old_file[sizeof resume_file];
    strlcpy(old_file, resume_file, sizeof old_file);

    noresume = 0;
    resume_wait = 1;
    swsusp_resume_device = 0;
    strlcpy(resume_file, "240:0", sizeof resume_file);
    resume_run run = {0, false};
    task_struct* k = kthread_run(run_resume, &run, "kt_resume");
    KT_ASSERT(t, !IS_ERR(k));
    msleep(100);
    KT_EXPECT(t, !read_once(run.done));

    // The disk appears: the resume finds no image on it and gives up.
    gendisk* d = alloc_disk_node(1, -1);
    KT_ASSERT(t, d != nullptr);
    d->major_number = kLateMajor;
    d->minor_base = 0;
    d->disk_flags = DISK_NO_PART_SCAN;
    strlcpy(d->name, "ktlate", sizeof(d->name));
    d->ops = &late_ops;
    d->io_queue = blk_alloc_queue(GFP_KERNEL);
    KT_ASSERT(t, d->io_queue != nullptr);
    blk_queue_make_request(d->io_queue, end_all);
    set_capacity(d, 64);
    KT_ASSERT(t, add_disk(d) == 0);
    for (int i = 0; i < 200 && !read_once(run.done); i++) msleep(10);
    KT_EXPECT(t, read_once(run.done));
    KT_EXPECT_EQ(t, run.result, -EINVAL);
    KT_EXPECT_EQ(t, swsusp_resume_device, MKDEV(kLateMajor, 0));

    del_gendisk(d);
    blk_cleanup_queue(d->io_queue);
    put_disk(d);
    noresume = old_noresume;
    resume_wait = old_wait;
    swsusp_resume_device = old_dev;
    strlcpy(resume_file, old_file, sizeof resume_file);
}
