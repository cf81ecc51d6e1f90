// Write errors of asynchronous writeback reach the next fsync of every
// opener exactly once, whoever waited for the writeback first: the flusher,
// sync(2), or another opener's fsync.
#include <ulvek/backing-dev.h>
#include <ulvek/delay.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/writeback.h>

#include "ram_disk_fixture.h"

extern "C" long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);

namespace {

// Waits until the flusher has written everything of the device.
bool wait_written(address_space* mapping) {
    for (int k = 0; k < 2000; k++) {
        if (!mapping_tagged(mapping, PCTAG_DIRTY) && !mapping_tagged(mapping, PCTAG_WRITEBACK)) return true;
        msleep(1);
    }
    return false;
}

}  // namespace

KTEST_SUITE(write_error_reaches_each_opener_once) {
    kernel_ds_scope ds;
    ram_disk_node d("pcerr", 1, 2048);
    KT_ASSERT(t, d.ok());
    long a = d.open(), b = d.open();
    KT_ASSERT(t, a >= 0 && b >= 0);
    static char buf[4096];
    memset(buf, 0x5a, sizeof(buf));

    // Another opener's fsync waits first; each file still hears of it.
    KT_EXPECT_EQ(t, pwrite_at(a, buf, 4096, 0), 4096);
    ram_disk_fail(d.rd(), OP_WRITE, 0, 8, 1);
    KT_EXPECT_EQ(t, sys_fsync(a), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(b), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(a), 0);
    KT_EXPECT_EQ(t, sys_fdatasync(b), 0);

    // sync(2) waits for the failed write and returns 0; the files learn
    // of it at their next fsync; a file opened after it does not.
    KT_EXPECT_EQ(t, pwrite_at(b, buf, 4096, 8192), 4096);
    ram_disk_fail(d.rd(), OP_WRITE, 16, 8, 1);
    KT_EXPECT_EQ(t, sys_sync(), 0);
    long c = d.open();
    KT_EXPECT_EQ(t, sys_fdatasync(a), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(b), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(c), 0);

    // The flusher writes it in the background.
    buf[0] = 1;
    KT_EXPECT_EQ(t, pwrite_at(c, buf, 4096, 3 * 4096), 4096);
    ram_disk_fail(d.rd(), OP_WRITE, 24, 8, 1);
    wakeup_flusher_threads(0, WBR_BACKGROUND);
    bdev* bd = bdget(MKDEV(RAM_DISK_MAJOR, 1));
    KT_EXPECT(t, wait_written(bd->bd_inode->i_mapping));
    bdput(bd);
    KT_EXPECT_EQ(t, sys_fsync(c), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(a), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(b), -EIO);
    KT_EXPECT_EQ(t, sys_fsync(c), 0);

    // Written again without a fault, the data reach the disk and fsync is clean.
    KT_EXPECT_EQ(t, pwrite_at(a, buf, 4096, 3 * 4096), 4096);
    KT_EXPECT_EQ(t, sys_fsync(a), 0);
    KT_EXPECT_EQ(t, memcmp(d.data() + 3 * 4096, buf, 4096), 0);
    KT_EXPECT_EQ(t, sys_fsync(b), 0);
    long fds[] = {a, b, c};
    for (long fd : fds) ignore_result(sys_close(fd));
}

namespace {

struct dirtier_job {
    const char* path;
    int dirtied;
};

// Dirties a few pages of the disk, short of its throttling point, and exits.
int dirty_and_exit(void* arg) {
    auto* job = static_cast<dirtier_job*>(arg);
    set_fs(KERNEL_DS);
    long fd = sys_openat(AT_FDCWD, job->path, O_RDWR, 0);
    if (fd < 0) do_exit(1 << 8);
    static char buf[4 * PAGE_SIZE];
    memset(buf, 0x5a, sizeof(buf));
    if (sys_pwrite64(fd, buf, sizeof(buf), 0, 0, 0) != sizeof(buf)) do_exit(2 << 8);
    job->dirtied = current->dirtied_count;
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    do_exit(0);
}

int leaked_pages() {
    int n = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) n += per_cpu(dirty_throttle_leaks, cpu);
    return n;
}

}  // namespace

// A writer that exits before it was throttled leaves its dirtied pages to
// its CPU's next dirtier.
KTEST_SUITE(exiting_writer_leaves_dirtied_pages) {
    kernel_ds_scope ds;
    ram_disk_node disk("leakdisk", 73, 64);
    KT_ASSERT(t, disk.ok());
    dirtier_job job = {disk.path(), 0};
    int before = leaked_pages();
    int pid = kernel_thread(dirty_and_exit, &job, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT(t, job.dirtied > 0);
    KT_EXPECT_EQ(t, leaked_pages() - before, job.dirtied);
    ignore_result(sys_sync());
}
