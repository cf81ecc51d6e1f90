// Direct I/O on a block-device file: data go between the user's buffer and
// the disk without the cache, aligned to the logical block size, and the
// cache stays coherent with what direct writes put on the disk.
#include "ram_disk_fixture.h"

KTEST_SUITE(direct_io_on_a_block_device) {
    kernel_ds_scope ds;
    ram_disk_node d("pcdio", 12, 256);  // 128 KiB, 4 KiB blocks, 512-byte sectors
    KT_ASSERT(t, d.ok());
    alignas(4096) static char buf[3 * 4096];
    alignas(4096) static char back[3 * 4096];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = static_cast<char>(k * 13 + 1);
    long fd = d.open(O_RDWR | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    // Whole blocks, then sector-aligned pieces; a 256-byte alignment is refused.
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 8192, 4096), 8192);
    KT_EXPECT_EQ(t, memcmp(d.data() + 4096, buf, 8192), 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf + 512, 1024, 512), 1024);
    KT_EXPECT_EQ(t, memcmp(d.data() + 512, buf + 512, 1024), 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf + 256, 512, 0), -EINVAL);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 300, 0), -EINVAL);
    unsigned long r = d.reads();
    KT_EXPECT_EQ(t, pread_at(fd, back, 8192, 4096), 8192);
    KT_EXPECT_EQ(t, memcmp(back, buf, 8192), 0);
    KT_EXPECT(t, d.reads() > r);
    // At and past the end of the device.
    KT_EXPECT_EQ(t, pread_at(fd, back, 4096, 128 * 1024), 0);
    KT_EXPECT_EQ(t, pread_at(fd, back, 8192, 128 * 1024 - 4096), 4096);

    // A buffered opener's dirty page is written before a direct read, and
    // a direct write drops the stale cached copy.
    long bfd = d.open();
    KT_ASSERT(t, bfd >= 0);
    memset(back, 0x3c, 4096);
    KT_EXPECT_EQ(t, pwrite_at(bfd, back, 4096, 64 * 1024), 4096);
    KT_EXPECT_EQ(t, pread_at(fd, buf, 4096, 64 * 1024), 4096);
    KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[100]), 0x3c);
    memset(buf, 0x7e, 4096);
    KT_EXPECT_EQ(t, pwrite_at(fd, buf, 4096, 64 * 1024), 4096);
    KT_EXPECT_EQ(t, pread_at(bfd, back, 4096, 64 * 1024), 4096);
    KT_EXPECT_EQ(t, static_cast<unsigned char>(back[100]), 0x7e);
    ignore_result(sys_close(bfd));
    ignore_result(sys_close(fd));
}
