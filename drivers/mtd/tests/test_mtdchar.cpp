// The flash character devices on a RAM-backed device, through the file
// calls user space makes: reads and writes at the ends, ECC outcomes, the
// spare-area commands and their record fields, and every command's checks
// (argument, descriptor mode, device abilities) as a table.
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/mtd/mtd.h>
#include <uapi/ulvek/mtd-abi.h>

#include "drivers/mtd/tests/ram_flash.h"
#include "fs/tests/fixture.h"

// Creates a read-write and a read-only device node for one RAM chip in a scratch directory and
// drives both through system calls. The steps build on each other: page 1 is written, flipped,
// failed once and given spare bytes, and later checks count on what that left behind. The command
// table then runs in order, and raw mode comes last because its final check takes a driver slot
// away.
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

// Holds one descriptor for its scope. A failed open leaves the negative errno in fd, where the
// test can compare it, and the destructor then has nothing to close. Copies would close the same
// descriptor twice, so the table below holds pointers.
struct node {
    long fd;
    node(const char* path, int flags) : fd(sys_openat(AT_FDCWD, path, flags, 0)) {}
    ~node() {
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    }
    // The argument travels as a plain number, so commands that take a value instead of an address
    // get it cast to a pointer.
    long ioctl(unsigned cmd, const void* arg) {
        return sys_ioctl(static_cast<unsigned>(fd), cmd, reinterpret_cast<unsigned long>(arg));
    }
    long pread(void* buf, size_t n, loff_t at) {
        // Seek and transfer are two calls that move the descriptor's own position. The seek's
        // result is dropped, so only the transfer's outcome is seen.
        ignore_result(sys_lseek(static_cast<unsigned>(fd), static_cast<long>(at), SEEK_SET));
        return sys_read(static_cast<unsigned>(fd), static_cast<char*>(buf), n);
    }
    long pwrite(const void* buf, size_t n, loff_t at) {
        ignore_result(sys_lseek(static_cast<unsigned>(fd), static_cast<long>(at), SEEK_SET));
        return sys_write(static_cast<unsigned>(fd), static_cast<const char*>(buf), n);
    }
};

}  // namespace

KTEST_SUITE(mtdchar_files_and_commands) {
    scratch_fs dir("ktmtdchar");
    KT_ASSERT(t, dir.ok());
    // 16 blocks of 8 pages of 2 KiB: a block is 16 KiB and the chip 256 KiB.
    ram_flash f("kt-char", 16, 8, 2048, 64);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    // A single corrected bit is now enough for the -EUCLEAN expected from page 1's spare area
    // below.
    f.mtd.bitflip_threshold = 1;
    const u64 size = f.mtd.size;
    char rw_path[48], ro_path[48];
    snprintf(rw_path, sizeof rw_path, "/ktmtdchar/mtd%d", f.mtd.index);
    snprintf(ro_path, sizeof ro_path, "/ktmtdchar/mtd%dro", f.mtd.index);
    // Each flash device has two minors, the even one read-write and the odd one read-only: index 3
    // gives 6 and 7.
    KT_ASSERT(t, sys_mknod(rw_path, S_IFCHR | 0600, new_encode_dev(MKDEV(90, 2 * f.mtd.index))) == 0);
    KT_ASSERT(t, sys_mknod(ro_path, S_IFCHR | 0600, new_encode_dev(MKDEV(90, 2 * f.mtd.index + 1))) == 0);

    KT_EXPECT_EQ(t, node(ro_path, O_RDWR).fd, static_cast<long>(-EACCES));
    // Declared after f, so both descriptors are closed before f's destructor unregisters the
    // device.
    node rw(rw_path, O_RDWR), ro(ro_path, O_RDONLY);
    KT_ASSERT(t, rw.fd >= 0 && ro.fd >= 0);

    // Static because 6 KiB is a lot for a kernel stack.
    static u8 buf[4096], page[2048];
    for (u32 i = 0; i < sizeof page; i++) page[i] = static_cast<u8>(i + 3);
    KT_EXPECT_EQ(t, rw.pwrite(page, 2048, 2048), 2048L);
    KT_EXPECT_EQ(t, rw.pwrite(page, 2048, static_cast<loff_t>(size)), static_cast<long>(-ENOSPC));
    // Only 100 bytes are left before the end, so the read is cut short instead of refused.
    KT_EXPECT_EQ(t, ro.pread(buf, 4096, static_cast<loff_t>(size) - 100), 100L);
    KT_EXPECT_EQ(t, ro.pread(buf, 2048, 2048), 2048L);
    KT_EXPECT(t, memcmp(buf, page, 2048) == 0);
    // Corrected data is a full count; damaged data comes with -EBADMSG.
    f.flip(1, 9, 1);
    // Byte 9 holds 12 and is stored as 14 after the flip of bit 1; the read has to hand back 12.
    KT_EXPECT_EQ(t, ro.pread(buf, 2048, 2048), 2048L);
    KT_EXPECT(t, memcmp(buf, page, 2048) == 0);
    f.make_uncorrectable(1);
    // Cleared so that the 3 expected in buf[0] can only come from the failing read, not from the
    // one before.
    memset(buf, 0, sizeof buf);
    KT_EXPECT_EQ(t, ro.pread(buf, 2048, 2048), static_cast<long>(-EBADMSG));
    KT_EXPECT_EQ(t, buf[0], page[0]);

    // Spare areas: counts land where each record keeps them; ECC outcomes
    // of the read stay visible.
    u8 oob[64];
    for (u32 i = 0; i < 8; i++) oob[i] = static_cast<u8>(0x10 + i);
    // The start packs page and spare offset together: 0x805 is page 1 (0x800) plus byte 5, so
    // oob[0] lands in spare byte 5.
    oob_transfer32 w = {0x805, 8, reinterpret_cast<u32>(oob)};
    KT_EXPECT_EQ(t, rw.ioctl(MTDIOC_WRITE_OOB, &w), 0L);
    KT_EXPECT_EQ(t, w.length, 8u);
    KT_EXPECT_EQ(t, f.page_oob(1)[5], 0x10);
    u8 back[64];
    oob_transfer32 r = {0x800, 16, reinterpret_cast<u32>(back)};
    KT_EXPECT_EQ(t, ro.ioctl(MTDIOC_READ_OOB, &r), static_cast<long>(-EUCLEAN));  // page 1 still has its flip
    // The 32-bit read reports its count in start, while the 32-bit write and the 64-bit read
    // report it in length.
    KT_EXPECT_EQ(t, r.start, 16u);
    KT_EXPECT_EQ(t, back[5], 0x10);
    oob_transfer64 r64 = {0x1000, 0, 64, reinterpret_cast<u32>(back)};
    KT_EXPECT_EQ(t, ro.ioctl(MTDIOC_READ_OOB64, &r64), 0L);
    KT_EXPECT_EQ(t, r64.length, 64u);

    mtd_info_reply info;
    KT_EXPECT_EQ(t, ro.ioctl(MTDIOC_GET_INFO, &info), 0L);
    KT_EXPECT(t, info.type == MTD_TYPE_NAND && info.size == size && info.writesize == 2048 && info.oobsize == 64);
    mtd_ecc_stats stats;
    KT_EXPECT_EQ(t, ro.ioctl(MTDIOC_GET_ECC_STATS, &stats), 0L);
    // The one failure is the armed read of page 1; the spare-area reads leave ecc_stats alone.
    KT_EXPECT_EQ(t, stats.failed, 1u);

    // Every command's refusals.
    erase_range32 e = {0, 8 * 2048};
    // One page of an eight-page block, so the erase is misaligned.
    erase_range32 half = {0, 2048};
    erase_range64 e64 = {0, 8 * 2048};
    s64 block = 0;
    // Offset 5 plus 60 bytes ends at 65, one past the 64-byte spare area.
    oob_transfer32 too_long = {0x805, 60, reinterpret_cast<u32>(oob)};
    oob_transfer32 huge = {0, 4097, reinterpret_cast<u32>(oob)};
    region_info_request region = {0, 0, 0, 0};
    otp_region_info otp = {0, 4, 0};
    write_request wreq = {0, 2048, 0, reinterpret_cast<u32>(page), 0, OOB_PLACE, {}};
    partition_control_entry pe = {};
    partition_control_arg pa = {1, 0, 0, reinterpret_cast<u32>(&pe)};
    // Order matters at the end of the table: block 0 is erased before it is marked bad, since the
    // chip refuses to erase a bad block, and the query expects the mark just set.
    struct {
        node* n;
        unsigned cmd;
        const void* arg;
        long want;
    } cases[] = {
        {&ro, MTDIOC_ERASE, &e, -EPERM},
        {&ro, MTDIOC_ERASE64, &e64, -EPERM},
        {&ro, MTDIOC_WRITE_OOB, &w, -EPERM},
        {&ro, MTDIOC_LOCK, &e, -EPERM},
        {&ro, MTDIOC_UNLOCK, &e, -EPERM},
        {&ro, MTDIOC_SET_BAD_BLOCK, &block, -EPERM},
        {&ro, MTDIOC_WRITE, &wreq, -EPERM},
        {&ro, MTDIOC_OTP_LOCK, &otp, -EPERM},
        {&rw, MTDIOC_ERASE, &half, -EINVAL},
        {&rw, MTDIOC_WRITE_OOB, &too_long, -EINVAL},
        {&rw, MTDIOC_WRITE_OOB, &huge, -EINVAL},
        {&rw, MTDIOC_GET_REGION_INFO, &region, -EINVAL},
        {&rw, MTDIOC_LOCK, &e, -EOPNOTSUPP},
        {&rw, MTDIOC_IS_LOCKED, &e, -EOPNOTSUPP},
        {&rw, MTDIOC_GET_ECC_LAYOUT, buf, -EOPNOTSUPP},
        {&rw, MTDIOC_GET_OOB_SELECTION, buf, -EOPNOTSUPP},
        {&rw, MTDIOC_OTP_GET_REGION_COUNT, buf, -EINVAL},
        {&rw, MTDIOC_OTP_LOCK, &otp, -EINVAL},
        {&rw, MTDIOC_SET_FILE_MODE, reinterpret_cast<void*>(7), -EINVAL},
        {&rw, MTDIOC_SET_FILE_MODE, reinterpret_cast<void*>(1), -EOPNOTSUPP},
        {&rw, 0x40044DFF, buf, -ENOTTY},
        {&rw, BLK_REREAD_PARTITIONS, nullptr, 0},
        {&rw, BLK_PARTITION_CONTROL, &pa, -EINVAL},  // an entry past the device's end
        {&rw, MTDIOC_ERASE, &e, 0},
        {&rw, MTDIOC_SET_BAD_BLOCK, &block, 0},
        {&rw, MTDIOC_GET_BAD_BLOCK, &block, 1},
    };
    // pa holds the address of pe, so the entry can still be filled in here, before the loop runs.
    pe.start = static_cast<s64>(size);
    for (auto& c : cases) KT_EXPECT_EQ(t, c.n->ioctl(c.cmd, c.arg), c.want);
    KT_EXPECT_EQ(t, f.page_data(0)[0], 0xff);  // the erase went through

    // Raw mode: data without ECC, and the mode needs spare-area access.
    KT_EXPECT_EQ(t, rw.ioctl(MTDIOC_SET_FILE_MODE, reinterpret_cast<void*>(FILE_MODE_RAW)), 0L);
    // Page 9 is in block 1, away from the block just marked bad.
    KT_EXPECT_EQ(t, rw.pread(buf, 2048, 2048 * 9), 2048L);
    // Done last because the spare-area commands above need this slot.
    f.mtd.read_oob = nullptr;
    KT_EXPECT_EQ(t, rw.ioctl(MTDIOC_SET_FILE_MODE, reinterpret_cast<void*>(FILE_MODE_RAW)),
                 static_cast<long>(-EOPNOTSUPP));
}
