// Dirty accounting and throttling: a writer on a device with a small dirty
// limit is held near the limit while the flusher writes, and the vm dirty
// rows refuse what they cannot use.
#include <ulvek/backing-dev.h>
#include <ulvek/jiffies.h>
#include <ulvek/pagemap.h>
#include <ulvek/vmstat.h>

#include <ulvek/delay.h>

#include "block_fs_fixture.h"
#include "ram_disk_fixture.h"

KTEST_SUITE(dirty_limit_throttles_a_writer) {
    kernel_ds_scope ds;
    ram_disk_node d("pcdirty", 7, 4096);
    KT_ASSERT(t, d.ok());
    constexpr unsigned long limit_pages = 64;
    KT_ASSERT(t, vm_dirty_sysctl_write("dirty_bytes", "262144\n", 7) == 0);
    unsigned long bg, thresh;
    global_dirty_limits(&bg, &thresh);
    KT_EXPECT_EQ(t, thresh, limit_pages);
    KT_EXPECT_EQ(t, bg, limit_pages / 2);
    long fd = d.open();
    KT_ASSERT(t, fd >= 0);
    static char buf[4096];
    long max_dirty = 0;
    unsigned long start = jiffies;
    for (unsigned k = 0; k < 512; k++) {
        buf[0] = static_cast<char>(k);
        if (!KT_EXPECT_EQ(t, sys_write(fd, buf, 4096), 4096)) break;
        long dirty = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK);
        if (dirty > max_dirty) max_dirty = dirty;
    }
    // Held near the limit (a task checks after a few pages of its quota),
    // never at the whole 2 MiB written.
    KT_EXPECT(t, max_dirty <= static_cast<long>(limit_pages + limit_pages / 2));
    KT_EXPECT(t, d.writes() > 0);  // the flusher wrote while the writer ran
    KT_EXPECT(t, time_after(jiffies, start));
    KT_EXPECT_EQ(t, sys_fsync(fd), 0);
    KT_EXPECT_EQ(t, static_cast<unsigned char>(d.data()[511 * 4096]), 511 & 0xff);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, vm_dirty_sysctl_write("dirty_ratio", "20", 2), 0);
    KT_EXPECT_EQ(t, vm_dirty_bytes, 0ul);
}

KTEST_SUITE(vm_dirty_rows_refuse_bad_input) {
    struct row_case {
        const char* row;
        const char* text;
        int result;
    };
    static const row_case cases[] = {
        {"dirty_writeback_centisecs", "abc", -EINVAL},
        {"dirty_writeback_centisecs", "-5", -EINVAL},
        {"dirty_writeback_centisecs", "12x", -EINVAL},
        {"dirty_writeback_centisecs", "", -EINVAL},
        {"dirty_writeback_centisecs", "700\n", 0},
        {"dirty_ratio", "101", -EINVAL},
        {"dirty_background_ratio", "-1", -EINVAL},
        {"dirty_bytes", "4096", -EINVAL},  // below two pages
        {"dirty_expire_centisecs", "-3", -EINVAL},
        {"no_such_row", "1", -ENOENT},
    };
    int before = dirty_writeback_interval;
    for (const row_case& c : cases) {
        int r = vm_dirty_sysctl_write(c.row, c.text, strlen(c.text));
        if (!KT_EXPECT_EQ(t, r, c.result)) printk("  row %s text '%s'\n", c.row, c.text);
        if (c.result && !strcmp(c.row, "dirty_writeback_centisecs")) KT_EXPECT_EQ(t, dirty_writeback_interval, before);
    }
    KT_EXPECT_EQ(t, dirty_writeback_interval, 700);
    char out[16];
    KT_EXPECT(t, vm_dirty_sysctl_read("dirty_writeback_centisecs", out, sizeof(out)) > 0);
    KT_EXPECT_STREQ(t, out, "700\n");
    KT_EXPECT_EQ(t, vm_dirty_sysctl_write("dirty_writeback_centisecs", "500", 3), 0);
}

KTEST_SUITE(block_sizes_and_freeze_nesting) {
    ram_disk_node d("pcbs", 8, 7, 512);
    KT_ASSERT(t, d.ok());
    bdev* b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, 8), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT_EQ(t, b->bd_block_size, 512u);  // 7 sectors: the size's lowest set bit
    static const struct {
        int size, result;
    } sizes[] = {{256, -EINVAL}, {8192, -EINVAL}, {1536, -EINVAL}, {1024, 0}, {512, 0}};
    for (auto& c : sizes) KT_EXPECT_EQ(t, set_blocksize(b, c.size), c.result);
    // Nothing mounted: freezing only syncs and nests by count.
    KT_EXPECT(t, freeze_bdev(b) == nullptr);
    KT_EXPECT(t, freeze_bdev(b) == nullptr);
    KT_EXPECT_EQ(t, b->bd_fsfreeze_count, 2);
    KT_EXPECT_EQ(t, thaw_bdev(b, nullptr), 0);
    KT_EXPECT_EQ(t, thaw_bdev(b, nullptr), 0);
    KT_EXPECT_EQ(t, thaw_bdev(b, nullptr), 0);
    KT_EXPECT_EQ(t, b->bd_fsfreeze_count, 0);
    blkdev_put(b, FMODE_READ);
    ram_disk_node big("pcbs2", 9, 2048, 2048);
    KT_ASSERT(t, big.ok());
    b = blkdev_get_by_dev(MKDEV(RAM_DISK_MAJOR, 9), FMODE_READ, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_EXPECT_EQ(t, b->bd_block_size, 4096u);
    KT_EXPECT_EQ(t, set_blocksize(b, 1024), -EINVAL);  // below the logical block size
    blkdev_put(b, FMODE_READ);
}

// A shorter expiry for time-only dirty inodes takes effect at once: the
// periodic kick is moved up rather than left to the old interval (twelve
// hours by default), and the flusher it wakes writes an inode dirtied only
// in its times that the new interval has expired.
KTEST_SUITE(dirtytime_expiry_change_applies_at_once) {
    kernel_ds_scope ds;
    blkt::mounted m("pcdtm", 12, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f");
    KT_ASSERT(t, fd >= 0);
    inode* i = blkt::inode_of(fd);
    int saved = dirtytime_expire_interval;
    __mark_inode_dirty(i, I_DIRTY_TIME);
    KT_ASSERT(t, i->i_state & I_DIRTY_TIME);
    // Past the flusher's periodic pass: the inode is not due yet, and the
    // flusher goes to sleep with nothing but it left.
    msleep(static_cast<unsigned>(dirty_writeback_interval) * 10 + 1000);
    KT_ASSERT(t, i->i_state & I_DIRTY_TIME);
    KT_EXPECT_EQ(t, vm_dirty_sysctl_write("dirtytime_expire_seconds", "1", 1), 0);
    unsigned long start = jiffies;
    while ((read_once(i->i_state) & I_DIRTY_TIME) && time_before(jiffies, start + 5 * HZ)) msleep(50);
    if (!KT_EXPECT(t, !(i->i_state & I_DIRTY_TIME))) printk(KERN_ERR "state %x\n", i->i_state);
    char text[16];
    int n = snprintf(text, sizeof(text), "%d", saved);
    KT_EXPECT_EQ(t, vm_dirty_sysctl_write("dirtytime_expire_seconds", text, n), 0);
    ignore_result(sys_close(fd));
}
