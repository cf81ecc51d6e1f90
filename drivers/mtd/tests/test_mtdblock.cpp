// Flash devices as disks below their flash devices: mtdblock's erase-block
// cache (sector writes only change memory until a flush or the close, which
// erase and write the block once), a failed erase that leaves the block
// unwritten and reaches the flush, uncorrectable reads, a flash device
// removed under its open disk, and the capacity of a flash device of 4 GiB
// and more.
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/genhd.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/mtd/blktrans.h>
#include <ulvek/mtd/mtd.h>

#include "drivers/mtd/tests/ram_flash.h"

namespace {

constexpr unsigned BLKFLSBUF = 0x20001261;

int sector_io(bdev* b, int rw, sector_t sector, page* p) {
    bio* nb = bio_alloc(GFP_KERNEL, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    ignore_result(bio_add_page(nb, p, 512, 0));
    int err = submit_bio_wait(rw, nb);
    bio_put(nb);
    return err;
}

bdev* open_disk(mtd_device* mtd) {
    return blkdev_get_by_dev(MKDEV(MTD_BLOCK_MAJOR, mtd->index), FMODE_READ | FMODE_WRITE, nullptr);
}

}  // namespace

// 16 blocks of 128 KiB (64 pages of 2 KiB).
KTEST_SUITE(mtdblock_cache_writes_a_block_once) {
    ram_flash f("kt-mtdblock", 16, 64, 2048, 64);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    gendisk* d = get_gendisk(MKDEV(MTD_BLOCK_MAJOR, f.mtd.index));
    KT_ASSERT(t, d != nullptr);
    char name[32];
    snprintf(name, sizeof(name), "mtdblock%d", f.mtd.index);
    KT_EXPECT(t, strcmp(d->name, name) == 0);
    // In sysfs the disk hangs below its flash device.
    KT_EXPECT(t, d->dev && d->dev->parent == &f.mtd.device);
    KT_EXPECT_EQ(t, get_capacity(d), 4096ull);
    KT_EXPECT_EQ(t, d->whole_part.read_only, 0);
    put_disk(d);
    bdev* b = open_disk(&f.mtd);
    KT_ASSERT(t, !IS_ERR(b));
    page* p = alloc_page(GFP_KERNEL);
    auto* buf = static_cast<u8*>(page_address(p));

    // Two sectors of block 0: the block is read once, nothing erased yet.
    unsigned erases = f.erases, writes = f.writes;
    memset(buf, 0xa1, 512);
    KT_EXPECT_EQ(t, sector_io(b, OP_WRITE, 0, p), 0);
    memset(buf, 0xa2, 512);
    KT_EXPECT_EQ(t, sector_io(b, OP_WRITE, 1, p), 0);
    KT_EXPECT_EQ(t, f.erases, erases);
    KT_EXPECT_EQ(t, f.writes, writes);
    // Reads come from the cache.
    memset(buf, 0, 512);
    KT_EXPECT_EQ(t, sector_io(b, 0, 1, p), 0);
    KT_EXPECT(t, buf[0] == 0xa2 && buf[511] == 0xa2);
    // The buffer-flush command erases and writes the block once.
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, BLKFLSBUF, 0), 0);
    KT_EXPECT_EQ(t, f.erases, erases + 1);
    KT_EXPECT(t, f.page_data(0)[0] == 0xa1 && f.page_data(0)[512] == 0xa2 && f.page_data(0)[1024] == 0xff);

    // A failed erase: the block is not programmed and the flush says so.
    memset(buf, 0xb1, 512);
    KT_EXPECT_EQ(t, sector_io(b, OP_WRITE, 256, p), 0);  // block 1
    f.fail_erase(1);
    writes = f.writes;
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, BLKFLSBUF, 0), -EIO);
    KT_EXPECT_EQ(t, f.writes, writes);
    KT_EXPECT(t, f.page_data(64)[0] == 0xff);
    // A sector of a block that cannot be corrected fails.
    f.make_uncorrectable(128);  // block 2
    KT_EXPECT_EQ(t, sector_io(b, 0, 512, p), -EIO);

    __free_page(p);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    f.remove();
    KT_EXPECT(t, get_gendisk(MKDEV(MTD_BLOCK_MAJOR, f.mtd.index)) == nullptr);
}

// The flash device goes while its disk is open: later I/O fails, the
// buffer-flush command finds no device, and the close still works.
KTEST_SUITE(mtdblock_device_removed_while_open) {
    ram_flash f("kt-mtdblock-gone", 8, 64, 2048, 64);
    KT_ASSERT(t, f.ok() && f.add() == 0);
    bdev* b = open_disk(&f.mtd);
    KT_ASSERT(t, !IS_ERR(b));
    page* p = alloc_page(GFP_KERNEL);
    KT_EXPECT_EQ(t, sector_io(b, 0, 0, p), 0);
    KT_EXPECT_EQ(t, f.remove(), 0);
    KT_EXPECT(t, get_gendisk(MKDEV(MTD_BLOCK_MAJOR, f.mtd.index)) == nullptr);
    KT_EXPECT(t, sector_io(b, 0, 0, p) != 0);
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ, BLKFLSBUF, 0), -ENXIO);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    __free_page(p);
}

namespace {
int refuse_read(mtd_device*, loff_t, size_t, size_t* retlen, u8*) {
    *retlen = 0;
    return -EIO;
}
}  // namespace

// 8 GiB of read-only flash: the capacity is formed in 64 bits.
KTEST_SUITE(mtdblock_capacity_past_4gib) {
    mtd_device m = {};
    m.type = MTD_TYPE_NAND;
    m.flags = 0;
    m.size = 8ull << 30;
    m.erasesize = 128 * 1024;
    m.writesize = 2048;
    m.oobsize = 64;
    m.name = "kt-mtdblock-8g";
    m.read = refuse_read;
    KT_ASSERT(t, add_mtd_device(&m) == 0);
    gendisk* d = get_gendisk(MKDEV(MTD_BLOCK_MAJOR, m.index));
    KT_ASSERT(t, d != nullptr);
    KT_EXPECT_EQ(t, get_capacity(d), 16ull << 20);
    KT_EXPECT_EQ(t, d->whole_part.read_only, 1);
    put_disk(d);
    KT_EXPECT_EQ(t, del_mtd_device(&m), 0);
}
