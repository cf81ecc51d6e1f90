// Asynchronous I/O through a process's own address space: the ring as the
// user sees it, reads and writes completed into it, the free-slot bound,
// requests that complete later (cancel, time-outs), the system-wide limit,
// a moved ring, and contexts left for the address space's end.
#include <ulvek/aio.h>
#include <ulvek/anon_inodes.h>
#include <ulvek/eventfd.h>
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/fdtable.h>
#include <ulvek/kthread.h>
#include <ulvek/slab.h>
#include <ulvek/uio.h>

#include "../../mm/tests/vm_fixture.h"
#include "aio_records.h"
#include "fixture.h"

extern "C" long sys_eventfd2(unsigned int count, int flags);

namespace {

using namespace aio_test;

// A file whose reads complete only when the test says so.
kiocb* pending;
int cancels;
int fake_cancel(kiocb*) {
    cancels++;
    return 0;
}
ssize_t fake_read_iter(kiocb* k, iov_iter*) {
    if (!is_aio_kiocb(k)) return -EINVAL;
    pending = k;
    kiocb_set_cancel_fn(k, fake_cancel);
    return -EIOCBQUEUED;
}
const file_operations fake_fops = {.read_iter = fake_read_iter};

// A file that takes a write's segments whole, as the sound devices do.
ssize_t whole_write(kiocb*, const iovec* iov, unsigned long nr_segs, loff_t) {
    ssize_t n = 0;
    for (unsigned long i = 0; i < nr_segs; i++) n += static_cast<ssize_t>(iov[i].iov_len);
    return n;
}
const file_operations vec_fops = {.aio_write = whole_write};

}  // namespace

KTEST_SUITE(aio_contexts) {
    kernel_ds_scope ds;
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    unsigned long base_nr = aio_nr;
    unsigned long ctx = 0;
    KT_EXPECT_EQ(t, sys_io_setup(0, &ctx), -EINVAL);
    KT_EXPECT_EQ(t, sys_io_setup(0x492492, &ctx), -EINVAL);  // doubled past the limit
    KT_ASSERT(t, sys_io_setup(1, &ctx) == 0);
    KT_EXPECT_EQ(t, sys_io_setup(1, &ctx), -EINVAL);  // the slot must hold 0
    // One page of ring, 127 slots, a doubled limit of 16 charged.
    auto* ring = reinterpret_cast<ring_rec*>(ctx);
    KT_EXPECT_EQ(t, ring->nr, 127u);
    KT_EXPECT_EQ(t, ring->id, 0u);
    KT_EXPECT_EQ(t, ring->magic, 0xa10a10a1u);
    KT_EXPECT_EQ(t, ring->compat, 1u);
    KT_EXPECT_EQ(t, ring->header_length, 32u);
    KT_EXPECT_EQ(t, aio_nr - base_nr, 16ul);
    // The system-wide bound counts twice aio-max-nr.
    unsigned long saved_max = aio_max_nr;
    aio_max_nr = (aio_nr + 16) / 2;
    unsigned long c2 = 0, c3 = 0;
    KT_EXPECT_EQ(t, sys_io_setup(1, &c2), 0);
    KT_EXPECT_EQ(t, sys_io_setup(1, &c3), -EAGAIN);
    aio_max_nr = saved_max;
    KT_EXPECT(t, c2 != ctx && reinterpret_cast<ring_rec*>(c2)->id == 1);
    KT_EXPECT_EQ(t, sys_io_destroy(c2), 0);
    KT_EXPECT_EQ(t, sys_io_destroy(c2), -EINVAL);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx + 4096), -EINVAL);  // not a ring
    // A moved ring answers to its new address only.
    unsigned long to = ctx + 0x200000;
    KT_ASSERT(t, static_cast<unsigned long>(sys_mremap(ctx, 4096, 4096, REMAP_MAY_MOVE | REMAP_AT_ADDRESS, to)) == to);
    event_rec ev[2];
    KT_EXPECT_EQ(t, take(ctx, ev, 2), -EINVAL);
    KT_EXPECT_EQ(t, take(to, ev, 2), 0);
    // A fork's copy of the ring names no context of the child's: moving it
    // is refused and leaves the parent's context where it was.
    mm_struct* child = dup_mm(current);
    KT_ASSERT(t, child);
    vm_test::user_space::enter(child);
    KT_EXPECT_EQ(t, sys_mremap(to, 4096, 4096, REMAP_MAY_MOVE | REMAP_AT_ADDRESS, ctx), -EINVAL);
    vm_test::user_space::enter(us.mm);
    mmput(child);
    KT_EXPECT_EQ(t, take(to, ev, 2), 0);
    KT_EXPECT_EQ(t, sys_io_destroy(to), 0);
    KT_EXPECT_EQ(t, aio_nr, base_nr);
    // Contexts still live go with their address space, whose end waits for them.
    {
        vm_test::user_space other;
        KT_ASSERT(t, other.mm);
        for (int k = 0; k < 5; k++) {
            unsigned long c = 0;
            KT_EXPECT_EQ(t, sys_io_setup(8, &c), 0);  // the table grows past four slots
        }
        KT_EXPECT_EQ(t, aio_nr - base_nr, 5 * 16ul);
    }
    KT_EXPECT_EQ(t, aio_nr, base_nr);
}

KTEST_SUITE(aio_requests) {
    kernel_ds_scope ds;
    scratch_fs fs("aio1");
    KT_ASSERT(t, fs.ok());
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    char p[64];
    KT_ASSERT(t, write_file(fs.at("f", p, sizeof(p)), "hello world") == 11);
    int fd = static_cast<int>(sys_openat(AT_FDCWD, p, O_RDWR, 0));
    int ro = static_cast<int>(sys_openat(AT_FDCWD, p, O_RDONLY, 0));
    KT_ASSERT(t, fd >= 0 && ro >= 0);
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(4, &ctx) == 0);
    auto* ring = reinterpret_cast<ring_rec*>(ctx);
    event_rec ev[4];

    // A read and a write, each one event carrying its data word and record.
    char buf[16] = {};
    iocb_rec rd = request(0, ro, buf, 5, 6, 0x1122334455667788ull);
    rd.key = 7;
    KT_EXPECT_EQ(t, submit(ctx, &rd), 1);
    KT_EXPECT_EQ(t, rd.key, 0u);
    iocb_rec wr = request(1, fd, const_cast<char*>("HELLO"), 5, 0, 2);
    KT_EXPECT_EQ(t, submit(ctx, &wr), 1);
    KT_EXPECT_EQ(t, ring->tail, 2u);
    KT_ASSERT(t, take(ctx, ev, 4) == 2);
    KT_EXPECT_EQ(t, ring->head, 2u);
    KT_EXPECT_EQ(t, ev[0].data, 0x1122334455667788ull);
    KT_EXPECT_EQ(t, ev[0].obj, static_cast<u64>(reinterpret_cast<unsigned long>(&rd)));
    KT_EXPECT_EQ(t, ev[0].res, 5);
    KT_EXPECT(t, memcmp(buf, "world", 5) == 0);
    KT_EXPECT_EQ(t, ev[1].res, 5);
    // Vectored read of two pieces, with the eventfd told of the completion.
    char a[3], b[8];
    iovec pieces[2] = {{a, 3}, {b, 8}};
    int efd = static_cast<int>(sys_eventfd2(0, 0));
    iocb_rec rv = request(7, ro, pieces, 2, 0, 3);
    rv.flags = 1;
    rv.resfd = static_cast<u32>(efd);
    KT_EXPECT_EQ(t, submit(ctx, &rv), 1);
    KT_ASSERT(t, take(ctx, ev, 4) == 1);
    KT_EXPECT_EQ(t, ev[0].res, 11);
    KT_EXPECT(t, memcmp(a, "HEL", 3) == 0 && memcmp(b, "LO world", 8) == 0);
    u64 count = 0;
    KT_EXPECT_EQ(t, sys_read(efd, reinterpret_cast<char*>(&count), 8), 8);
    KT_EXPECT_EQ(t, count, 1ull);
    // Accepted, then completed with an error: a negative offset.
    iocb_rec neg = request(0, ro, buf, 1, -1, 4);
    KT_EXPECT_EQ(t, submit(ctx, &neg), 1);
    KT_ASSERT(t, take(ctx, ev, 4) == 1);
    KT_EXPECT_EQ(t, ev[0].res, -EINVAL);
    // Refused at submission: the first bad record ends the batch.
    const struct {
        iocb_rec r;
        long want;
    } bad[] = {
        {request(6, ro, buf, 1, 0, 0), -EINVAL},         // no-operation opcode
        {request(2, fd, nullptr, 0, 0, 0), -EINVAL},     // no file has an asynchronous sync
        {request(1, ro, buf, 1, 0, 0), -EBADF},          // write on a read-only descriptor
        {request(0, 99, buf, 1, 0, 0), -EBADF},
        {request(0, ro, buf, 0x80000000ull, 0, 0), -EINVAL},  // negative as a 32-bit count
        {request(0, efd, buf, 8, 0, 0), -EINVAL},        // no iterator operation
    };
    for (auto& c : bad) {
        iocb_rec r = c.r;
        KT_EXPECT_EQ(t, submit(ctx, &r), c.want);
    }
    iocb_rec reserved = request(0, ro, buf, 1, 0, 0);
    reserved.reserved2 = 1;
    void* batch[] = {&rd, &reserved, &rd};
    KT_EXPECT_EQ(t, sys_io_submit(ctx, 3, batch), 1);
    KT_EXPECT_EQ(t, take(ctx, ev, 4), 1);
    KT_EXPECT_EQ(t, sys_io_submit(ctx, -1, batch), -EINVAL);
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 2, 1, ev, nullptr), -EINVAL);
    ignore_result(sys_close(efd));

    // Requests that complete later: a time-out with nothing ready, cancel
    // (once), and the event arriving when the file completes it.
    file* f = anon_inode_getfile("aio-test", &fake_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    int slow = get_unused_fd_flags(0);
    fd_install(slow, f);
    iocb_rec q = request(0, slow, buf, 4, 0, 9);
    KT_EXPECT_EQ(t, submit(ctx, &q), 1);
    timespec tenms = {0, 10000000};
    KT_EXPECT_EQ(t, sys_io_getevents(ctx, 1, 4, ev, &tenms), 0);
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, &q, nullptr), -EINPROGRESS);
    KT_EXPECT_EQ(t, sys_io_cancel(ctx, &q, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, cancels, 1);
    aio_complete(pending, -EINTR, 0);
    KT_ASSERT(t, sys_io_getevents(ctx, 1, 4, ev, nullptr) == 1);
    KT_EXPECT_EQ(t, ev[0].data, 9ull);
    KT_EXPECT_EQ(t, ev[0].res, -EINTR);
    ignore_result(sys_close(slow));

    // A write to a file with a whole-vector write method but no iterator.
    file* vf = anon_inode_getfile("aio-vec", &vec_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(vf));
    int vec = get_unused_fd_flags(0);
    fd_install(vec, vf);
    iovec two[2] = {{a, 3}, {b, 8}};
    iocb_rec wv = request(8, vec, two, 2, 0, 10);
    KT_EXPECT_EQ(t, submit(ctx, &wv), 1);
    KT_EXPECT_EQ(t, take(ctx, ev, 4), 1);
    KT_EXPECT_EQ(t, ev[0].res, 11);
    // Plain write(2) reaches the same operation: the table can write.
    KT_EXPECT_EQ(t, sys_write(vec, a, 3), 3);
    ignore_result(sys_close(vec));
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);

    // Free slots: io_setup(1) has 126, handed out in per-CPU batches of 15;
    // once they are gone submission fails until the user consumes events.
    KT_ASSERT(t, sys_io_setup(1, &(ctx = 0)) == 0);
    constexpr int N = 140;
    auto** many = static_cast<void**>(kmalloc(N * sizeof(void*), GFP_KERNEL));
    auto* evs = static_cast<event_rec*>(kmalloc(N * sizeof(event_rec), GFP_KERNEL));
    KT_ASSERT(t, many && evs);
    iocb_rec small = request(0, ro, buf, 1, 0, 0);
    for (int k = 0; k < N; k++) many[k] = &small;
    long accepted = sys_io_submit(ctx, N, many);
    // Up to a batch per CPU may sit unused on the other CPU's counter.
    KT_EXPECT(t, accepted >= 126 - 2 * 15 && accepted <= 126);
    KT_EXPECT_EQ(t, submit(ctx, &small), -EAGAIN);
    KT_EXPECT_EQ(t, take(ctx, evs, N), accepted);
    KT_EXPECT_EQ(t, submit(ctx, &small), 1);
    kfree(many);
    kfree(evs);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    ignore_result(sys_close(fd));
    ignore_result(sys_close(ro));
}

namespace {

// Thaws the file system once a writer waits for it, noting the file's size
// at that moment; thaws it anyway after half a second.
struct thaw_job {
    super_block* sb;
    const char* path;
    bool saw_waiter;
    long size_then;
    completion done;
};

int thaw_when_waited(void* arg) {
    auto* j = static_cast<thaw_job*>(arg);
    kernel_ds_scope ds;
    for (int i = 0; i < 500 && !j->saw_waiter; i++) {
        j->saw_waiter = waitqueue_active(&j->sb->s_writers.wait_unfrozen);
        if (!j->saw_waiter) msleep(1);
    }
    long fd = sys_openat(AT_FDCWD, j->path, O_RDONLY, 0);
    j->size_then = fd >= 0 ? sys_lseek(static_cast<unsigned>(fd), 0, SEEK_END) : fd;
    if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
    ignore_result(thaw_super(j->sb));
    complete(&j->done);
    return 0;
}

}  // namespace

// A write submitted to a frozen file system waits for the thaw.
KTEST_SUITE(aio_frozen_write) {
    kernel_ds_scope ds;
    scratch_fs fs("aio2");
    KT_ASSERT(t, fs.ok());
    vm_test::user_space us;
    KT_ASSERT(t, us.mm);
    char p[64];
    KT_ASSERT(t, write_file(fs.at("f", p, sizeof(p)), "") == 0);
    int fd = static_cast<int>(sys_openat(AT_FDCWD, p, O_WRONLY, 0));
    KT_ASSERT(t, fd >= 0);
    unsigned long ctx = 0;
    KT_ASSERT(t, sys_io_setup(1, &ctx) == 0);
    vfsmount* m = vfsmount_at(fs.dir());
    KT_ASSERT(t, m);
    thaw_job j = {m->mnt_sb, p, false, -1, {}};
    init_completion(&j.done);
    KT_ASSERT(t, freeze_super(j.sb) == 0);
    task_struct* helper = kthread_run(thaw_when_waited, &j, "aio-thaw");
    KT_ASSERT(t, !IS_ERR(helper));
    iocb_rec wr = request(1, fd, const_cast<char*>("frozen"), 6, 0, 1);
    KT_EXPECT_EQ(t, submit(ctx, &wr), 1);
    wait_for_completion(&j.done);
    KT_EXPECT(t, j.saw_waiter);
    KT_EXPECT_EQ(t, j.size_then, 0);
    event_rec ev[1];
    KT_ASSERT(t, take(ctx, ev, 1) == 1);
    KT_EXPECT_EQ(t, ev[0].res, 6);
    KT_EXPECT_EQ(t, sys_io_destroy(ctx), 0);
    ignore_result(sys_close(fd));
}

namespace {

// Completes a synchronous request once its caller sleeps on it.
struct sync_job {
    kiocb* k;
    task_struct* waiter;
    bool saw_sleep;
};
int complete_when_asleep(void* arg) {
    auto* j = static_cast<sync_job*>(arg);
    for (int i = 0; i < 500 && !j->saw_sleep; i++) {
        j->saw_sleep = __atomic_load_n(&j->k->ki_waiter, __ATOMIC_ACQUIRE) == j->waiter &&
                       j->waiter->state == TASK_UNINTERRUPTIBLE;
        if (!j->saw_sleep) msleep(1);
    }
    aio_complete(j->k, 42, 0);
    return 0;
}

}  // namespace

// A file may queue a synchronous request too: its caller sleeps until the
// completion and gets its result; a completion that came first is kept.
KTEST_SUITE(aio_sync_kiocb) {
    file* f = anon_inode_getfile("[sync]", &fake_fops, nullptr, O_RDWR);
    KT_ASSERT(t, !IS_ERR(f));
    kiocb k;
    init_sync_kiocb(&k, f);
    aio_complete(&k, -EIO, 0);
    KT_EXPECT_EQ(t, wait_on_sync_kiocb(&k), -EIO);
    init_sync_kiocb(&k, f);
    sync_job j = {&k, current, false};
    task_struct* helper = kthread_run(complete_when_asleep, &j, "aio-sync");
    KT_ASSERT(t, !IS_ERR(helper));
    KT_EXPECT_EQ(t, wait_on_sync_kiocb(&k), 42);
    KT_EXPECT(t, j.saw_sleep);
    fput(f);
}
