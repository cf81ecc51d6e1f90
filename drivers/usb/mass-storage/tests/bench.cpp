// The USB stick's throughput (--usb-disk): sequential writes and reads of
// 32 MiB in 120 KiB requests (the most one storage command carries) kept
// queued, in virtual MB/s. The instructions per sector come from
// usb-bench.sh (the simulator's count of retired instructions).
#include <ulvek/blkdev.h>
#include <ulvek/delay.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "tests/kernel/bio-batch.h"
#include "tests/kernel/cpu-pin.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    gendisk* d = nullptr;
    for (int i = 0; i < 100 && !(d = get_gendisk(MKDEV(8, 0))); ++i) msleep(100);  // the delayed scan
    KT_ASSERT(t, d);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ | FMODE_WRITE, nullptr));

    // 120 KiB: the most one storage command carries (240 sectors).
    constexpr unsigned kReqs = 273, kLen = 122880;
    void* data = kmalloc(kLen, GFP_KERNEL);
    KT_ASSERT(t, data);
    for (int rw = 1; rw >= 0; rw--)
        KT_EXPECT_EQ(t, bio_batch_sequential(d, b, data, kReqs, kLen, 0, rw, "USB stick sequential"), 0);
    kfree(data);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    put_disk(d);
}
