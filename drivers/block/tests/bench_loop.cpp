// Loop figures: guest instructions for one 4 KiB write and one 4 KiB read
// of a loop unit backed by a file on tmpfs, from the bio's submission to
// its completion (the worker's turn included).
#include <ulvek/bio.h>
#include <ulvek/blkdev.h>
#include <ulvek/err.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/genhd.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <uapi/ulvek/loop.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../../../tests/kernel/instruction-count.h"

namespace {

// Sends one page as a bio of its own, sleeps until it has completed and returns its error. The
// reference from bio_alloc() is dropped after the wait, once the result has been taken.
int one_bio(bdev* b, page* p, int rw, sector_t sector) {
    bio* nb = bio_alloc(GFP_NOIO, 1);
    nb->target_bdev = b;
    nb->cursor.sector = sector;
    ignore_result(bio_add_page(nb, p, PAGE_SIZE, 0));
    int err = submit_bio_wait(rw, nb);
    bio_put(nb);
    return err;
}

}  // namespace

KTEST_SUITE(bench_loop) {
    cpu_pin pin(0);
    KT_ASSERT(t, sys_mkdir("/lbench", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/lbench", "tmpfs", 0, nullptr) == 0);
    long fd = sys_open("/lbench/img", O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    // 1 << 20 bytes are 2048 sectors of 512 bytes, the modulus the request positions below wrap
    // at.
    KT_ASSERT(t, sys_ftruncate(static_cast<unsigned>(fd), 1 << 20) == 0);
    gendisk* first = get_gendisk(MKDEV(LOOP_MAJOR, 0));
    KT_ASSERT(t, first != nullptr);
    int minors = first->minor_count;
    put_disk(first);
    // The first minor of unit 7: with 16 minors to a unit this is minor 112.
    bdev* b = blkdev_get_by_dev(MKDEV(LOOP_MAJOR, 7 * minors), FMODE_READ | FMODE_WRITE, nullptr);
    KT_ASSERT(t, !IS_ERR(b));
    KT_ASSERT(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, LOOP_SET_FD, static_cast<unsigned long>(fd)) == 0);
    page* p = alloc_page(GFP_KERNEL);
    memset(page_address(p), 0x5a, PAGE_SIZE);
    int errs = 0;
    sector_t at = 0;
    // Eight sectors are 4 KiB, so successive calls write at sectors 8, 16, 24 and so on, wrapping
    // to 0 at 2048; no request runs past the file's end.
    unsigned wr = instructions_sleeping([&] { errs += one_bio(b, p, OP_WRITE, (at += 8) % 2048) != 0; }, 16);
    // The page is cleared and the position reset, so the reads cover the sectors just written and
    // the 0x5a checked below can come from the unit alone.
    memset(page_address(p), 0, PAGE_SIZE);
    at = 0;
    unsigned rd = instructions_sleeping([&] { errs += one_bio(b, p, 0, (at += 8) % 2048) != 0; }, 16);
    KT_EXPECT_EQ(t, errs, 0);
    KT_EXPECT_EQ(t, static_cast<u8*>(page_address(p))[PAGE_SIZE - 1], 0x5a);
    printk(KERN_INFO "bench: loop 4KiB request on tmpfs: write %u, read %u instructions\n", wr, rd);
    __free_page(p);
    KT_EXPECT_EQ(t, blkdev_ioctl(b, FMODE_READ | FMODE_WRITE, LOOP_CLR_FD, 0), 0);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    KT_EXPECT_EQ(t, sys_umount("/lbench", 0), 0);
}
