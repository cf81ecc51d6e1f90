// Direct I/O on a block-device file: data go between the user's buffer and
// the disk without the cache, aligned to the logical block size, and the
// cache stays coherent with what direct writes put on the disk. On a file
// system: bios the file system submits itself, completions it needs in
// process context, and user buffers that fail part-way.
#include <asm/mman.h>
#include <ulvek/aio.h>
#include <ulvek/preempt.h>
#include <ulvek/timer.h>
#include <ulvek/workqueue.h>

#include "../../fs/tests/aio_records.h"
#include "../../mm/tests/vm_fixture.h"
#include "../../tests/kernel/cpu-pin.h"
#include "block_fs_fixture.h"
#include "ram_disk_fixture.h"

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length);

KTEST_SUITE(direct_io_on_a_block_device) {
    kernel_ds_scope ds;
    ram_disk_node d("pcdio", 12, 256);  // 128 KiB, 4 KiB blocks, 512-byte sectors
    KT_ASSERT(t, d.ok());
    alignas(4096) static char buf[3 * 4096];
    alignas(4096) static char back[3 * 4096];
    for (unsigned k = 0; k < sizeof(buf); k++) buf[k] = static_cast<char>(k * 13 + 1);
    long fd = d.open(O_RDWR | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    // Every reference taken on the buffer's pages is given back.
    page* first = virt_to_page(buf);
    int refs = atomic_read(&first->_count);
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
    KT_EXPECT_EQ(t, pread_at(fd, buf, 3 * 4096, 0), 3 * 4096);
    KT_EXPECT_EQ(t, atomic_read(&first->_count), refs);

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

namespace {

using blkt::all_bytes;
using blkt::inode_of;

// A file system that submits its direct bios itself and completes them
// from a timer (interrupt context), as a device's completion chain would.
struct own_submission {
    static constexpr unsigned MAX = 16;
    struct seen {
        loff_t file_offset;
        sector_t sector;
        u32 size;
    } bios[MAX];
    unsigned nr_bios;
    bio* done;  // guards: irqs off
    timer_list timer;
    // end_io: how it was called.
    unsigned end_ios;
    bool end_io_in_interrupt;
    void* end_io_private;
    ssize_t end_io_bytes;
};
own_submission own;

void own_timer(unsigned long) {
    unsigned long flags;
    local_irq_save(flags);
    bio* b = own.done;
    own.done = nullptr;
    local_irq_restore(flags);
    while (b) {
        bio* next = b->next;
        dio_end_io(b, bio_flagged(b, BIO_OK) ? 0 : -EIO);
        b = next;
    }
}

void own_bio_done(bio* b, int) {
    unsigned long flags;
    local_irq_save(flags);
    b->next = own.done;
    own.done = b;
    local_irq_restore(flags);
    mod_timer(&own.timer, jiffies + 2);  // after the submitter has let go
}

void own_submit(int rw, bio* b, inode*, loff_t file_offset) {
    if (own.nr_bios < own_submission::MAX) own.bios[own.nr_bios] = {file_offset, b->cursor.sector, b->cursor.remaining};
    own.nr_bios++;
    b->on_complete = own_bio_done;
    submit_bio(rw, b);
}

void own_end_io(kiocb*, loff_t, ssize_t bytes, void* priv) {
    own.end_ios++;
    own.end_io_in_interrupt = in_interrupt();
    own.end_io_private = priv;
    own.end_io_bytes = bytes;
}

// Every bio the hook saw went to the disk blocks that hold its file range.
bool bios_match_map(inode* i) {
    for (unsigned k = 0; k < own.nr_bios && k < own_submission::MAX; k++) {
        const auto& s = own.bios[k];
        for (u32 off = 0; off < s.size; off += 4096) {
            sector_t blk = blkt::II(i)->map[(s.file_offset + off) >> 12];
            if (!blk || blk * 8 != s.sector + off / 512) return false;
        }
    }
    return true;
}

using namespace aio_test;
constexpr u16 IOCB_CMD_PWRITE = 1;

// Anonymous memory in the suite's user address space, or null.
char* user_pages(unsigned n) {
    unsigned long a = vm_test::map_anon(n * 4096);
    return IS_ERR_VALUE(a) ? nullptr : reinterpret_cast<char*>(a);
}

}  // namespace

KTEST_SUITE(direct_io_through_the_file_systems_own_submission) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcdsub", 20, 512);
    KT_ASSERT(t, m.ok());
    memset(&own, 0, sizeof(own));
    setup_timer(&own.timer, own_timer, 0);
    blkt::sb_info* s = blkt::SBI(m.sb());
    s->dio_submit = own_submit;
    s->dio_end_io = own_end_io;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    char* u = user_pages(4);
    KT_ASSERT(t, u);
    // Another file takes a block between this one's: two bios, each
    // handed over with the file offset of its first byte.
    long fd = m.open("f", O_RDWR | O_CREAT | O_DIRECT), gd = m.open("g", O_RDWR | O_CREAT | O_DIRECT);
    KT_ASSERT(t, fd >= 0 && gd >= 0);
    memset(u, 'a', 4 * 4096);
    KT_EXPECT_EQ(t, pwrite_at(fd, u, 4096, 0), 4096);
    KT_EXPECT_EQ(t, pwrite_at(gd, u, 4096, 0), 4096);
    for (unsigned k = 0; k < 4; k++) memset(u + k * 4096, 'p' + k, 4096);
    own.nr_bios = 0;
    KT_EXPECT_EQ(t, pwrite_at(fd, u, 3 * 4096, 4096), 3 * 4096);
    inode* i = inode_of(fd);
    KT_EXPECT_EQ(t, own.nr_bios, 1u);
    KT_EXPECT_EQ(t, own.bios[0].file_offset, 4096);
    KT_EXPECT_EQ(t, own.bios[0].size, 3u * 4096);
    own.nr_bios = 0;
    KT_EXPECT_EQ(t, pwrite_at(fd, u, 4 * 4096, 0), 4 * 4096);
    KT_EXPECT_EQ(t, own.nr_bios, 2u);
    KT_EXPECT(t, bios_match_map(i));
    KT_EXPECT_EQ(t, own.end_ios, 4u);
    KT_EXPECT(t, own.end_io_in_interrupt == false);  // the submitter completes synchronous requests
    for (unsigned k = 0; k < 4; k++)
        KT_EXPECT(t, all_bytes(m.disk().data() + blkt::II(i)->map[k] * 4096, 4096, static_cast<char>('p' + k)));
    // Reads go the same way and complete from the timer.
    memset(u, 0, 4 * 4096);
    own.nr_bios = 0;
    KT_EXPECT_EQ(t, pread_at(fd, u, 4 * 4096, 0), 4 * 4096);
    KT_EXPECT_EQ(t, own.nr_bios, 2u);
    KT_EXPECT(t, bios_match_map(i));
    KT_EXPECT(t, all_bytes(u, 4096, 'p') && all_bytes(u + 3 * 4096, 4096, 's'));

    // Asynchronous writes complete from the bio completion, in interrupt
    // context, unless the mapping asks for process context (new blocks
    // the file system must convert): then through the "dio" queue.
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    event_rec ev = {};
    iocb_rec r = aio_test::request(IOCB_CMD_PWRITE, static_cast<int>(fd), u, 4096, 4096, 5);
    KT_EXPECT_EQ(t, aio_test::submit(ctx, &r), 1);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, &ev, nullptr), 1);
    KT_EXPECT_EQ(t, ev.res, 4096);
    KT_EXPECT(t, own.end_io_in_interrupt);
    KT_EXPECT(t, m.sb()->s_dio_done_wq == nullptr);
    static int unwritten_marker;
    s->defer_new = &unwritten_marker;
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 8 * 4096), 0);
    r = aio_test::request(IOCB_CMD_PWRITE, static_cast<int>(fd), u, 4096, 6 * 4096, 6);
    unsigned ends = own.end_ios;
    KT_EXPECT_EQ(t, aio_test::submit(ctx, &r), 1);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 1, &ev, nullptr), 1);
    KT_EXPECT_EQ(t, ev.res, 4096);
    KT_EXPECT_EQ(t, ev.data, 6u);
    KT_EXPECT_EQ(t, own.end_ios, ends + 1);
    KT_EXPECT(t, !own.end_io_in_interrupt);
    KT_EXPECT(t, own.end_io_private == &unwritten_marker);
    KT_EXPECT_EQ(t, own.end_io_bytes, 4096);
    KT_EXPECT(t, m.sb()->s_dio_done_wq != nullptr);
    KT_EXPECT(t, all_bytes(m.disk().data() + blkt::II(i)->map[6] * 4096, 4096, 'p'));
    s->defer_new = nullptr;
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    del_timer_sync(&own.timer);
    s->dio_submit = nullptr;
    s->dio_end_io = nullptr;
    ignore_result(sys_close(gd));
    ignore_result(sys_close(fd));
}

// A user buffer that ends part-way: blocks the file system already
// allocated for the write are filled with zeros rather than left holding
// what the disk had, and the write fails; a read fails cleanly.
KTEST_SUITE(direct_io_with_a_buffer_that_ends_part_way) {
    kernel_ds_scope ds;
    blkt::mounted m("pcdfault", 21, 512);
    KT_ASSERT(t, m.ok());
    memset(m.disk().data(), 0xee, 512 * 512);
    blkt::SBI(m.sb())->alloc_runs = true;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    char* u = user_pages(4);
    KT_ASSERT(t, u);
    memset(u, 'w', 2 * 4096);
    KT_ASSERT(t, vm_munmap(reinterpret_cast<unsigned long>(u) + 2 * 4096, 2 * 4096) == 0);
    long fd = m.open("f", O_RDWR | O_CREAT | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, pwrite_at(fd, u, 4 * 4096, 0), -EFAULT);
    inode* i = inode_of(fd);
    const blkt::inode_info* ii = blkt::II(i);
    KT_ASSERT(t, ii->map[0] && ii->map[3]);  // one mapping allocated all four
    KT_EXPECT(t, all_bytes(m.disk().data() + ii->map[0] * 4096, 2 * 4096, 'w'));
    KT_EXPECT(t, all_bytes(m.disk().data() + ii->map[2] * 4096, 2 * 4096, 0));
    // Grown over those blocks, the file reads zeros there, not old disk data.
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 4 * 4096), 0);
    long bfd = m.open("f", O_RDONLY);
    KT_ASSERT(t, bfd >= 0);
    static char back[4096];
    KT_EXPECT_EQ(t, pread_at(bfd, back, 4096, 3 * 4096), 4096);
    KT_EXPECT(t, all_bytes(back, 4096, 0));
    ignore_result(sys_close(bfd));
    // Reading into the same buffer: the mapped half is filled, then EFAULT.
    memset(u, 0, 2 * 4096);
    KT_EXPECT_EQ(t, pread_at(fd, u, 4 * 4096, 0), -EFAULT);
    KT_EXPECT(t, all_bytes(u, 2 * 4096, 'w'));
    ignore_result(sys_close(fd));
}

// Truncation waits for direct I/O in flight on the file: its blocks may be
// given up and reused only after the request is done with them. Pages an
// asynchronous read fills stay dirty even if something cleaned them.
KTEST_SUITE(direct_io_in_flight) {
    kernel_ds_scope ds;
    cpu_pin pin(0);
    blkt::mounted m("pcdwait", 22, 256);
    KT_ASSERT(t, m.ok());
    long fd = m.open("f", O_RDWR | O_CREAT | O_DIRECT);
    KT_ASSERT(t, fd >= 0);
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    char* u = user_pages(2);
    KT_ASSERT(t, u);
    memset(u, 'z', 2 * 4096);
    KT_EXPECT_EQ(t, pwrite_at(fd, u, 2 * 4096, 0), 2 * 4096);
    inode* i = inode_of(fd);
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    m.disk().rd()->complete_delay = 20;
    constexpr u16 IOCB_CMD_PREAD = 0;
    event_rec ev = {};
    iocb_rec r = aio_test::request(IOCB_CMD_PREAD, static_cast<int>(fd), u, 2 * 4096, 0, 1);
    // Waiting by itself, then through a truncation.
    KT_EXPECT_EQ(t, aio_test::submit(ctx, &r), 1);
    KT_EXPECT_EQ(t, atomic_read(&i->i_dio_count), 1);
    // A page the read goes into is cleaned meanwhile (as writeback of a
    // shared mapping would): it is dirtied again once the data is in.
    page* dest = pfn_to_page(pte_pfn(vm_test::pte_of(us.mm, reinterpret_cast<unsigned long>(u))));
    KT_EXPECT(t, PageFlag(dest, PG_dirty));
    ClearPageFlag(dest, PG_dirty);
    inode_dio_wait(i);
    KT_EXPECT_EQ(t, atomic_read(&i->i_dio_count), 0);
    KT_EXPECT_EQ(t, take(ctx, &ev, 1), 1);
    KT_EXPECT_EQ(t, ev.res, 2 * 4096);
    flush_scheduled_work();
    KT_EXPECT(t, PageFlag(dest, PG_dirty));
    KT_EXPECT_EQ(t, aio_test::submit(ctx, &r), 1);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 4096), 0);
    KT_EXPECT_EQ(t, take(ctx, &ev, 1), 1);
    KT_EXPECT_EQ(t, ev.res, 2 * 4096);
    m.disk().rd()->complete_delay = 0;
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    ignore_result(sys_close(fd));
}
