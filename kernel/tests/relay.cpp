// Relay channels through their debugfs files: reading what was written,
// files made after the channel, refusal of records that cannot fit, a full
// buffer stopping and resuming, an overrun reader skipping ahead, splicing
// whole sub-buffers, the mmap length rule and poll after close, and a
// process reading a buffer it mapped.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/poll.h>
#include <ulvek/relay.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/syslog.h>
#include <ulvek/vmalloc.h>

#include "fs/tests/fixture.h"
#include "mm/tests/vm_fixture.h"
#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

constexpr size_t SUB = 64;  // three 20-byte records and 4 bytes of padding
constexpr size_t NSUB = 4;
constexpr size_t REC = 20;

dentry* create_file(const char* name, dentry* parent, u16 mode, relay_buffer* buf, int*) {
    return debugfs_create_file(name, mode, parent, buf, &relay_file_operations);
}
int remove_file(dentry* d) {
    debugfs_remove(d);
    return 0;
}
constexpr relay_callbacks debugfs_files = {.create_buf_file = create_file, .remove_buf_file = remove_file};

// Refuses the file of the second CPU, so opening fails half-way.
int removed_files;
dentry* create_first_only(const char* name, dentry* parent, u16 mode, relay_buffer* buf, int* g) {
    return name[strlen(name) - 1] == '1' ? nullptr : create_file(name, parent, mode, buf, g);
}
int count_removed(dentry* d) {
    removed_files++;
    return remove_file(d);
}
constexpr relay_callbacks second_file_fails = {.create_buf_file = create_first_only, .remove_buf_file = count_removed};

// Overwrites the oldest sub-buffer instead of stopping.
int always_continue(relay_buffer*, void*, void*, size_t) { return 1; }
constexpr relay_callbacks overwriting = {
    .subbuf_start = always_continue, .create_buf_file = create_file, .remove_buf_file = remove_file};

// Writes record number n: REC bytes of 'a' + n % 26. Returns the CPU.
unsigned write_record(relay_channel* chan, int n) {
    char rec[REC];
    memset(rec, 'a' + n % 26, REC);
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = static_cast<unsigned>(smp_processor_id());
    relay_write(chan, rec, REC);
    local_irq_restore(flags);
    return cpu;
}

// Opens the buffer file of cpu under the debugfs mount.
long open_buf(const char* mnt, const char* base, unsigned cpu) {
    char path[96];
    snprintf(path, sizeof path, "%s/%s%u", mnt, base, cpu);
    return sys_openat(AT_FDCWD, path, O_RDONLY, 0);
}

}  // namespace

KTEST_SUITE(relay_read_and_limits) {
    KT_EXPECT(t, relay_open("x", nullptr, 0, 4, nullptr, nullptr) == nullptr);
    KT_EXPECT(t, relay_open("x", nullptr, 0x10000, 0x10000, nullptr, nullptr) == nullptr);  // 2^32 bytes

    sysfs_files dbg("/ktrelay", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    relay_channel* chan = relay_open("chan", nullptr, SUB, NSUB, &debugfs_files, nullptr);
    KT_ASSERT(t, chan != nullptr);
    KT_EXPECT_EQ(t, chan->alloc_size, 4096u);
    KT_EXPECT(t, chan->buf[0] && chan->buf[1] && chan->buf[0] != chan->buf[1]);

    unsigned cpu = write_record(chan, 0);
    write_record(chan, 1);
    // Too big for any sub-buffer: dropped, remembered for the close report.
    char big[SUB + 1] = {};
    unsigned long flags;
    local_irq_save(flags);
    relay_write(chan, big, sizeof big);
    cpu = static_cast<unsigned>(smp_processor_id());
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, chan->last_toobig, SUB + 1);

    long fd = open_buf("/ktrelay", "chan", cpu);
    KT_ASSERT(t, fd >= 0);
    char out[256] = {};
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), out, sizeof out), static_cast<long>(2 * REC));
    KT_EXPECT(t, out[0] == 'a' && out[REC] == 'b');
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), out, sizeof out), 0L);  // nothing new

    // A record that does not fit the rest of the sub-buffer starts the next
    // one; the reader skips the padding.
    write_record(chan, 2);
    write_record(chan, 3);  // 80 > 64: second sub-buffer
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), out, sizeof out), static_cast<long>(2 * REC));
    KT_EXPECT(t, out[0] == 'c' && out[REC] == 'd');
    ignore_result(sys_close(static_cast<unsigned>(fd)));

    // Files made later for a channel opened without a name: the size
    // covers what finished before.
    relay_channel* late = relay_open(nullptr, nullptr, SUB, NSUB, &debugfs_files, nullptr);
    KT_ASSERT(t, late != nullptr);
    unsigned late_cpu = 0;
    for (int i = 0; i < 4; i++) late_cpu = write_record(late, i);
    KT_EXPECT_EQ(t, relay_late_setup_files(nullptr, "late", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, relay_late_setup_files(late, "late", nullptr), 0);
    KT_EXPECT_EQ(t, relay_late_setup_files(late, "late", nullptr), -EEXIST);
    KT_EXPECT_EQ(t, i_size_read(late->buf[late_cpu]->file_dentry->d_inode), static_cast<loff_t>(3 * REC));
    long lfd = open_buf("/ktrelay", "late", late_cpu);
    KT_EXPECT(t, lfd >= 0);
    if (lfd >= 0) ignore_result(sys_close(static_cast<unsigned>(lfd)));
    relay_close(late);

    // An open that fails on the second CPU's file takes the first CPU's
    // buffer and file down with it.
    if (num_online_cpus() > 1) {
        removed_files = 0;
        KT_EXPECT(t, relay_open("half", nullptr, SUB, NSUB, &second_file_fails, nullptr) == nullptr);
        KT_EXPECT_EQ(t, removed_files, 1);
        user_stat64 st;
        KT_EXPECT_EQ(t, sys_stat64("/ktrelay/half0", &st), -ENOENT);
    }

    int before = log_count("relay: one or more items not logged [item size (65) > sub-buffer size (64)]");
    relay_close(chan);
    KT_EXPECT_EQ(t, log_count("relay: one or more items not logged [item size (65) > sub-buffer size (64)]"),
                 before + 1);
}

KTEST_SUITE(relay_full_and_overrun) {
    sysfs_files dbg("/ktrelay", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    // The default: a full buffer stops writing until a reader consumes.
    relay_channel* chan = relay_open("stop", nullptr, SUB, NSUB, &debugfs_files, nullptr);
    KT_ASSERT(t, chan != nullptr);
    unsigned long flags;
    local_irq_save(flags);
    unsigned cpu = static_cast<unsigned>(smp_processor_id());
    relay_buffer* buf = chan->buf[cpu];
    char rec[REC];
    for (int i = 0; i < 13; i++) {  // 12 fill the four sub-buffers, the 13th finds it full
        memset(rec, 'a' + i, REC);
        relay_write(chan, rec, REC);
    }
    bool stopped = buf->offset == SUB + 1 && relay_buf_full(buf);
    relay_subbufs_consumed(chan, cpu, 1);
    relay_write(chan, rec, REC);
    bool resumed = buf->offset == REC && !relay_buf_full(buf);
    local_irq_restore(flags);
    KT_EXPECT(t, stopped);
    KT_EXPECT(t, resumed);  // into the sub-buffer the reader gave back
    KT_EXPECT_EQ(t, buf->subbufs_produced, 4u);
    // Consumed never passes produced.
    relay_subbufs_consumed(chan, cpu, NSUB);
    KT_EXPECT_EQ(t, buf->subbufs_consumed, buf->subbufs_produced);
    relay_subbufs_consumed(chan, 7, 1);  // no such CPU: ignored
    relay_close(chan);

    // Overwriting: a reader a whole buffer behind starts at the oldest
    // sub-buffer that survived.
    chan = relay_open("ovr", nullptr, SUB, NSUB, &overwriting, nullptr);
    KT_ASSERT(t, chan != nullptr);
    local_irq_save(flags);
    cpu = static_cast<unsigned>(smp_processor_id());
    for (int i = 0; i < 18; i++) {  // six sub-buffers' worth
        memset(rec, 'a' + i, REC);
        relay_write(chan, rec, REC);
    }
    local_irq_restore(flags);
    long fd = open_buf("/ktrelay", "ovr", cpu);
    KT_ASSERT(t, fd >= 0);
    char out[64 * 4] = {};
    long n = sys_read(static_cast<unsigned>(fd), out, sizeof out);
    // Produced 5, so sub-buffers 2..4 are readable whole, then the open one.
    KT_EXPECT_EQ(t, n, static_cast<long>(4 * 3 * REC));
    KT_EXPECT_EQ(t, out[0], 'a' + 6);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    relay_close(chan);
}

KTEST_SUITE(relay_splice_mmap_poll) {
    sysfs_files dbg("/ktrelay", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    relay_channel* chan = relay_open("sp", nullptr, SUB, NSUB, &debugfs_files, nullptr);
    KT_ASSERT(t, chan != nullptr);
    unsigned cpu = write_record(chan, 0);
    // Nothing finished yet: a non-blocking splice has nothing to take.
    long fd = open_buf("/ktrelay", "sp", cpu);
    KT_ASSERT(t, fd >= 0);
    int p[2];
    KT_ASSERT(t, sys_pipe2(p, 0) == 0);
    KT_EXPECT_EQ(t, sys_splice(static_cast<int>(fd), nullptr, p[1], nullptr, 4096, SPLICE_F_NONBLOCK), -EAGAIN);
    unsigned long flags;
    local_irq_save(flags);
    char rec[REC];
    for (int i = 1; i < 4; i++) {  // the fourth record closes the first sub-buffer
        memset(rec, 'a' + i, REC);
        relay_write(chan, rec, REC);
    }
    local_irq_restore(flags);
    relay_buffer* buf = chan->buf[cpu];
    // One finished sub-buffer: its 60 bytes go in, the position passes the padding.
    KT_EXPECT_EQ(t, sys_splice(static_cast<int>(fd), nullptr, p[1], nullptr, 4096, SPLICE_F_NONBLOCK),
                 static_cast<long>(3 * REC));
    char out[128] = {};
    KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(p[0]), out, sizeof out), static_cast<long>(3 * REC));
    KT_EXPECT(t, out[0] == 'a' && out[2 * REC] == 'c');
    // Releasing the pipe's page consumed the whole sub-buffer.
    KT_EXPECT_EQ(t, buf->subbufs_consumed, 1u);
    ignore_result(sys_close(static_cast<unsigned>(p[0])));
    ignore_result(sys_close(static_cast<unsigned>(p[1])));

    // mmap takes exactly the whole buffer.
    file* f = fget(static_cast<unsigned>(fd));
    vm_area_struct area = {};
    area.area_start = 0x10000000;
    area.area_end = area.area_start + 2 * 4096;
    KT_EXPECT_EQ(t, f->f_op->mmap(f, &area), -EINVAL);
    area.area_end = area.area_start + chan->alloc_size;
    KT_EXPECT_EQ(t, f->f_op->mmap(f, &area), 0);
    KT_EXPECT(t, area.owner_data == buf && (area.vm_flags & AREA_NO_EXPAND));
    fault_request req = {};
    req.file_page = 1;  // past the single page
    KT_EXPECT_EQ(t, area.vm_ops->fault(&area, &req), FAULT_RES_SIGBUS);
    req.file_page = 0;
    KT_EXPECT_EQ(t, area.vm_ops->fault(&area, &req), 0);
    KT_EXPECT(t, req.result_page == buf->page_array[0]);
    put_page(req.result_page);

    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0u);  // the finished sub-buffer was consumed
    relay_close(chan);
    // The open file keeps the buffer; it now reports the close.
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLERR);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// Writes n bytes of c to the channel (this CPU's buffer).
void write_bytes(relay_channel* chan, char c, size_t n) {
    char rec[2048];
    memset(rec, c, n);
    unsigned long flags;
    local_irq_save(flags);
    relay_write(chan, rec, n);
    local_irq_restore(flags);
}

// A process that maps a buffer reads what the kernel writes there without
// any flush: the buffer's kernel address gives each page the cache colour
// of its offset, as the process's mapping does. Several channels, with
// vmalloc areas of other sizes between them, so that an address of another
// colour shows.
KTEST_SUITE(relay_mapped_by_a_process) {
    sysfs_files dbg("/ktrelay", "debugfs");
    KT_ASSERT(t, dbg.mounted());
    // The buffer written is this CPU's: stay on it.
    cpumask saved = current->cpus_allowed, here;
    cpumask_clear(&here);
    cpumask_set_cpu(smp_processor_id(), &here);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &here) == 0);
    unsigned cpu = static_cast<unsigned>(smp_processor_id());
    constexpr size_t BIG = 2048, NBIG = 4;  // two pages
    for (unsigned round = 0; round < 3; round++) {
        void* spacer = vmalloc(PAGE_SIZE * (round + 1));
        KT_ASSERT(t, spacer != nullptr);
        relay_channel* chan = relay_open("map", nullptr, BIG, NBIG, &debugfs_files, nullptr);
        KT_ASSERT(t, chan != nullptr);
        KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(chan->buf[cpu]->start) & shm_align_mask, 0ul);
        write_bytes(chan, 'a', REC);
        long fd = open_buf("/ktrelay", "map", cpu);
        KT_ASSERT(t, fd >= 0);
        file* f = fget(static_cast<unsigned>(fd));
        {
            vm_test::user_space us;
            KT_ASSERT(t, us.mm);
            unsigned long a = vm_mmap(f, 0, chan->alloc_size, PROT_READ, MAP_SHARED, 0);
            KT_ASSERT(t, !IS_ERR_VALUE(a));
            // Read before the next records: the process's lines are cached.
            u32 v = 0;
            KT_EXPECT(t, vm_test::get_u32(a, &v) && v == 0x61616161u);
            KT_EXPECT(t, vm_test::get_u32(a + REC, &v) && v == 0);
            KT_EXPECT(t, vm_test::get_u32(a + PAGE_SIZE + 100, &v) && v == 0);
            write_bytes(chan, 'x', REC);
            write_bytes(chan, 'y', BIG);  // the second sub-buffer
            write_bytes(chan, 'z', BIG);  // the third: the second page
            KT_EXPECT(t, vm_test::get_u32(a + REC, &v) && v == 0x78787878u);
            KT_EXPECT(t, vm_test::get_u32(a + PAGE_SIZE + 100, &v) && v == 0x7a7a7a7au);
            KT_EXPECT_EQ(t, vm_munmap(a, chan->alloc_size), 0);
        }
        fput(f);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        relay_close(chan);
        vfree(spacer);
    }
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &saved), 0);
}
