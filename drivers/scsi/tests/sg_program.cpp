// The generic device from user space: the box's sg program on a RAM unit's
// /dev/sgN, as root and as an unprivileged user.
#include <ulvek/ktest.h>

#include "scsi_fixture.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/run-program.h"
#include "tests/kernel/sysfs-files.h"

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
    // Buffers in blocks of one page: the reserve is 8 of them, larger
    // requests build their own; direct I/O allowed.
    sysfs_files sys("/tmp/sgsys");
    KT_ASSERT(t, sys.mounted());
    KT_ASSERT(t, sys.write("module/sg/parameters/scatter_elem_sz", "4096") == 4);
    KT_ASSERT(t, sys.write("module/sg/parameters/allow_dio", "1") == 1);
    const char* const argv[] = {"sg", major, minor, "page-blocks", nullptr};
    int guesses = log_count("guessing data in;");
    KT_EXPECT_EQ(t, ktest_programs::run("/usr/lib/ulvek-tests/sg", argv), ktest_programs::exited(0));
    KT_EXPECT_EQ(t, log_count("guessing data in;") - guesses, 1);
    KT_EXPECT_EQ(t, sys.write("module/sg/parameters/scatter_elem_sz", "32768"), 5);
    KT_EXPECT_EQ(t, sys.write("module/sg/parameters/allow_dio", "0"), 1);
    // Block 10 holds what the program wrote through SG_IO.
    KT_EXPECT_EQ(t, f->lun.data[10 * 512 + 7], static_cast<u8>(7 * 13));
    // Blocks 20 and 21 hold what it wrote from its mapping of the reserve.
    KT_EXPECT_EQ(t, f->lun.data[20 * 512 + 1000], static_cast<u8>(1000 * 7 + 3));
    // The one reset the program asked for as root reached the host.
    KT_EXPECT_EQ(t, f->rh->device_resets, 1u);
}

// /proc/scsi/sg/debug with one file open on the unit's generic device.
KTEST_SUITE(sg_debug_listing) {
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(2048, 1 << 20));
    device* g = device_find_child(&f->sdev()->sdev_gendev, nullptr, is_generic);
    KT_ASSERT(t, g);
    dev_t devt = g->devt;
    put_device(g);
    sysfs_files proc("/tmp/sgproc", "proc");
    KT_ASSERT(t, proc.mounted());
    ignore_result(sys_unlink("/tmp/sgnode"));
    KT_ASSERT(t, sys_mknod("/tmp/sgnode", S_IFCHR | 0600, new_encode_dev(devt)) == 0);
    long fd = sys_openat(AT_FDCWD, "/tmp/sgnode", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    static char buf[2048];
    KT_EXPECT(t, proc.read("scsi/sg/debug", buf, sizeof buf) > 0);
    char dev_line[64];
    snprintf(dev_line, sizeof dev_line, " >>> device=sg%u %u:0:0:0   em=0 ", MINOR(devt), f->rh->shost->host_no);
    KT_EXPECT(t, !strncmp(buf, "max_active_device=", 18));
    KT_EXPECT(t, strstr(buf, dev_line) != nullptr);
    KT_EXPECT(t, strstr(buf, "   FD(1): timeout=60000ms bufflen=32768 (res)sgat=1 low_dma=0\n") != nullptr);
    KT_EXPECT(t, strstr(buf, "   cmd_q=0 f_packid=0 k_orphan=0 closed=0\n     No requests active\n") != nullptr);
    if (!strstr(buf, dev_line)) pr_info("debug listing:\n%s", buf);
    // A file opened with one-page blocks lists its reserve's eight.
    sysfs_files sys("/tmp/sgsys");
    KT_ASSERT(t, sys.mounted());
    KT_EXPECT_EQ(t, sys.write("module/sg/parameters/scatter_elem_sz", "100"), 3);
    long fd2 = sys_openat(AT_FDCWD, "/tmp/sgnode", O_RDWR, 0);
    KT_ASSERT(t, fd2 >= 0);
    KT_EXPECT(t, proc.read("scsi/sg/debug", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "   FD(2): timeout=60000ms bufflen=32768 (res)sgat=8 low_dma=0\n") != nullptr);
    KT_EXPECT(t, sys.read("module/sg/parameters/scatter_elem_sz", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "4096\n");
    KT_EXPECT_EQ(t, sys.write("module/sg/parameters/scatter_elem_sz", "32768"), 5);
    // Left at -1 on the command line, the reserve size reads as the one in use.
    KT_EXPECT(t, sys.read("module/sg/parameters/def_reserved_size", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "32768\n");
    ignore_result(sys_close(static_cast<unsigned>(fd2)));
    // A size written to /proc holds for the opens after it.
    KT_EXPECT_EQ(t, proc.write("scsi/sg/def_reserved_size", "65536"), 5);
    fd2 = sys_openat(AT_FDCWD, "/tmp/sgnode", O_RDWR, 0);
    KT_ASSERT(t, fd2 >= 0);
    KT_EXPECT(t, proc.read("scsi/sg/debug", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "   FD(2): timeout=60000ms bufflen=65536 ") != nullptr);
    KT_EXPECT_EQ(t, proc.write("scsi/sg/def_reserved_size", "32768"), 5);
    ignore_result(sys_close(static_cast<unsigned>(fd2)));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // The other files: the version, the unit's line, and the reserve default
    // that new files take (refused above 1 MiB).
    KT_EXPECT(t, proc.read("scsi/sg/version", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "30536\t3.5.36 [20140603]\n");
    KT_EXPECT(t, proc.read("scsi/sg/devices", buf, sizeof buf) > 0);
    char line[64];
    snprintf(line, sizeof line, "%u\t0\t0\t0\t0\t1\t", f->rh->shost->host_no);
    KT_EXPECT(t, strstr(buf, line) != nullptr);
    KT_EXPECT(t, strstr(buf, "\t0\t1\n") != nullptr);
    KT_EXPECT(t, proc.read("scsi/sg/device_strs", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "ULVEK   \tRAM DISK        \t") != nullptr);
    KT_EXPECT_EQ(t, proc.write("scsi/sg/def_reserved_size", "2000000"), -ERANGE);
    KT_EXPECT_EQ(t, proc.write("scsi/sg/def_reserved_size", "0x10000"), 7);
    fd = sys_openat(AT_FDCWD, "/tmp/sgnode", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT(t, proc.read("scsi/sg/debug", buf, sizeof buf) > 0);
    KT_EXPECT(t, strstr(buf, "   FD(1): timeout=60000ms bufflen=65536 ") != nullptr);
    KT_EXPECT(t, strstr(buf, "def_reserved_size=65536\n") != nullptr);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, proc.write("scsi/sg/def_reserved_size", "32768"), 5);
    KT_EXPECT(t, proc.read("scsi/sg/def_reserved_size", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "32768\n");
    ignore_result(sys_unlink("/tmp/sgnode"));
}
