// The SCSI figures: guest instructions for one 4 KiB read through sd, from
// the bio's submission to its completion (the whole request path: block
// layer, command preparation, dispatch to the RAM host, the soft-interrupt
// completion), and for one command through sg's SG_IO (from the ioctl to
// its return), the fewest over a number of rounds.
#include <asm/timex.h>
#include <asm/uaccess.h>
#include <ulvek/fcntl.h>
#include <ulvek/kdev_t.h>
#include <ulvek/syscalls.h>
#include <uapi/scsi/sg.h>

// Times one synchronous call at a time by reading the cycle counter on either side of it, and
// keeps the smallest of 64 differences. The block half goes first, reads and then writes, and
// closes its bdev before the sg half finds the generic device and drives it through a temporary
// node. Both halves share one disk and one 4 KiB buffer. Figures are only printed; the checks
// cover errors, not speed.
extern "C" long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

#include "scsi_fixture.h"
#include "tests/kernel/cpu-pin.h"

KTEST_LONG_SUITE(bench) {
    cpu_pin pin(0);
    heap_fixture<one_disk_state> f;
    KT_ASSERT(t, f && f->start(8192, 4 << 20));
    gendisk* d = f->disk;
    void* buf = kmalloc(4096, GFP_KERNEL);
    bdev* b = bdget_disk(d, 0);
    KT_ASSERT(t, b && !blkdev_get(b, FMODE_READ, nullptr));
    for (int rw = 0; rw < 2; rw++) {
        unsigned best = ~0u;
        for (int round = 0; round < 64; round++) {
            bio* io = bio_map_kern(d->io_queue, buf, 4096, GFP_KERNEL);
            io->target_bdev = b;
            // 4096 bytes are 8 sectors, so rounds touch adjacent blocks: round 63 starts at sector
            // 504.
            io->cursor.sector = static_cast<u64>(round) * 8;
            u32 start = get_cycles();
            int err = submit_bio_wait(rw ? OP_WRITE : 0, io);
            u32 stop = get_cycles();
            bio_put(io);
            KT_EXPECT_EQ(t, err, 0);
            // The u32 subtraction survives a counter wrap: from 0xfffffff0 to 0x10 is 0x20, giving
            // n = 64.
            unsigned n = 2 * (stop - start);
            if (n < best) best = n;
        }
        printk(KERN_INFO "bench: 4KiB %s through sd: %u instructions\n", rw ? "write" : "read", best);
    }
    blkdev_put(b, FMODE_READ);

    // SG_IO on the unit's generic device, with kernel buffers.
    device* g = device_find_child(&f->sdev()->sdev_gendev, nullptr, [](device* dev, void*) {
        return dev->class_ && !strcmp(dev->class_->name, "scsi_generic") ? 1 : 0;
    });
    KT_ASSERT(t, g);
    ignore_result(sys_mknod("/tmp/sg-bench", S_IFCHR | 0600, new_encode_dev(g->devt)));
    // Drops the reference device_find_child took, once devt has been read.
    put_device(g);
    long fd = sys_open("/tmp/sg-bench", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    mm_segment_t fs = get_fs();
    // The request, command block and buffer are kernel addresses, which the ioctl's user-copy
    // checks would otherwise refuse.
    set_fs(KERNEL_DS);
    static const u8 tur[6] = {TEST_UNIT_READY}, inq[6] = {INQUIRY, 0, 0, 0, 96, 0};
    struct {
        const char* name;
        // Null selects rd10 with a length of 10; others are 6 bytes.
        const u8* cdb;
        int dir;
        u32 len;
    } const cmds[] = {{"TEST UNIT READY", tur, SG_DXFER_NONE, 0}, {"INQUIRY (96 bytes)", inq, SG_DXFER_FROM_DEV, 96},
                      {"READ(10) of 4 KiB", nullptr, SG_DXFER_FROM_DEV, 4096}};
    // Block 8, count 8: 4096 bytes, matching the table's len.
    u8 rd10[10] = {READ_10, 0, 0, 0, 0, 8, 0, 0, 8, 0};
    for (auto& c : cmds) {
        unsigned best = ~0u;
        for (int round = 0; round < 64; round++) {
            sg_io_request r = {};
            r.interface_id = 'S';
            r.direction = c.dir;
            r.cmd_len = c.cdb ? 6 : 10;
            r.cmd_ptr = static_cast<u32>(reinterpret_cast<unsigned long>(c.cdb ? c.cdb : rd10));
            r.data_len = c.len;
            r.data_ptr = static_cast<u32>(reinterpret_cast<unsigned long>(buf));
            r.timeout_ms = 5000;
            u32 start = get_cycles();
            long err = sys_ioctl(static_cast<unsigned>(fd), SG_IO, reinterpret_cast<unsigned long>(&r));
            u32 stop = get_cycles();
            KT_EXPECT_EQ(t, err, 0L);
            // The ioctl can return 0 for a command that ended with a bad SCSI status.
            KT_EXPECT_EQ(t, r.status, 0);
            unsigned n = 2 * (stop - start);
            if (n < best) best = n;
        }
        printk(KERN_INFO "bench: %s through sg: %u instructions\n", c.name, best);
    }
    set_fs(fs);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(sys_unlink("/tmp/sg-bench"));
    kfree(buf);
}
