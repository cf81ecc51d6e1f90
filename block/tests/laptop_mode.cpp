// Laptop mode: dirty pages wait until the disk was busy anyway, then go out
// laptop_mode jiffies after its last request; sync cancels the wait.
#include <ulvek/backing-dev.h>
#include <ulvek/delay.h>
#include <ulvek/pagemap.h>

#include "ram_disk_fixture.h"

namespace {

constexpr int DISK_MINOR = 56;

bool clean(address_space* mapping) {
    return !mapping_tagged(mapping, PCTAG_DIRTY) && !mapping_tagged(mapping, PCTAG_WRITEBACK);
}

}  // namespace

KTEST_SUITE(laptop_mode_writes_after_disk_activity) {
    kernel_ds_scope ds;
    ram_disk_node d("pclap", DISK_MINOR, 256);
    KT_ASSERT(t, d.ok());
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    bdev* b = lookup_bdev(d.path());
    KT_ASSERT(t, !IS_ERR(b));
    address_space* mapping = b->bd_inode->i_mapping;
    backing_dev_info* bdi = &d.rd()->queue->backing_info;
    int saved = laptop_mode;
    laptop_mode = 30;
    static char buf[4096];
    memset(buf, 0x4c, sizeof(buf));
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), 0), 4096);
    // No request since: nothing is written.
    msleep(60);
    KT_EXPECT(t, !clean(mapping));
    KT_EXPECT_EQ(t, d.writes(), 0ul);
    // A read spins the disk up; the dirty page follows it out.
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, pread_at(fd, buf, 512, 64 * 1024), 512);
    KT_EXPECT(t, timer_pending(&bdi->laptop_timer));
    int k = 0;
    while (!clean(mapping) && k++ < 500) msleep(1);
    KT_EXPECT(t, clean(mapping));
    KT_EXPECT(t, static_cast<long>(jiffies - start) >= 30);
    KT_EXPECT(t, d.writes() > 0);
    KT_EXPECT_EQ(t, d.data()[100], 0x4c);
    // sync has written everything: the pending write-out is cancelled.
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, sizeof(buf), 8192), 4096);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 512, 96 * 1024), 512);
    KT_EXPECT(t, timer_pending(&bdi->laptop_timer));
    KT_EXPECT_EQ(t, sys_sync(), 0);
    KT_EXPECT(t, !timer_pending(&bdi->laptop_timer));
    laptop_mode = saved;
    bdput(b);
    ignore_result(sys_close(fd));
}
