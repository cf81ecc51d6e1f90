// Pipes and FIFOs, the character-device registry, record files and the
// simple-file-system helpers whose old behaviour lost data.
#include <ulvek/cdev.h>
#include <ulvek/module.h>
#include <ulvek/delay.h>
#include <ulvek/fasync.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "../libfs.h"
#include "fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/sigio-child.h"

extern "C" long sys_poll(void* ufds, unsigned int nfds, int timeout_msecs);
extern "C" long sys_readv(unsigned long fd, const iovec* vec, unsigned long vlen);
extern "C" long sys_fstatfs(unsigned int fd, user_statfs* buf);

namespace {

struct kt_pollfd {
    int fd;
    s16 events, revents;
};

}  // namespace

KTEST_SUITE(pipe_sizes_and_ends) {
    kernel_ds_scope ds;
    int fds[2];
    KT_ASSERT(t, sys_pipe2(fds, O_NONBLOCK) == 0);
    // Readiness: nothing to read yet, room to write; a closed number is POLLNVAL.
    kt_pollfd pfd[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLOUT, 0}, {90, POLLIN, 0}};
    KT_EXPECT_EQ(t, sys_poll(pfd, 1, 0), 0);
    KT_EXPECT_EQ(t, sys_poll(pfd, 1, 20), 0);  // times out
    KT_EXPECT_EQ(t, sys_poll(pfd, 3, 0), 2);
    KT_EXPECT_EQ(t, pfd[1].revents, static_cast<s16>(POLLOUT));
    KT_EXPECT_EQ(t, pfd[2].revents, static_cast<s16>(POLLNVAL));
    KT_EXPECT_EQ(t, sys_write(fds[1], "z", 1), 1);
    KT_EXPECT_EQ(t, sys_poll(pfd, 1, -1), 1);
    KT_EXPECT_EQ(t, pfd[0].revents, static_cast<s16>(POLLIN));
    char z;
    KT_EXPECT_EQ(t, sys_read(fds[0], &z, 1), 1);
    char* buf = static_cast<char*>(kmalloc(8192, GFP_KERNEL));
    KT_ASSERT(t, buf);
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 1), -EAGAIN);
    KT_EXPECT_EQ(t, sys_write(fds[1], "abc", 3), 3);
    KT_EXPECT_EQ(t, sys_write(fds[1], "de", 2), 2);  // merged into the same page
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 8192), 5);
    KT_EXPECT_EQ(t, memcmp(buf, "abcde", 5), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fds[0], F_GETPIPE_SZ, 0), 65536);
    // A pipe's file system answers statfs with its magic.
    user_statfs sfs = {};
    KT_EXPECT_EQ(t, sys_fstatfs(fds[0], &sfs), 0);
    KT_EXPECT_EQ(t, sfs.f_type, 0x50495045);
    struct {
        unsigned long arg;
        long result;
    } sizes[] = {{5000, 8192}, {1, 4096}, {0, -EINVAL}, {0x80000001UL, -EINVAL}, {8192, 8192}};
    for (auto& s : sizes) KT_EXPECT_EQ(t, sys_fcntl(fds[1], F_SETPIPE_SZ, s.arg), s.result);
    // Two slots: two pages fill the pipe, then it refuses to shrink or take more.
    memset(buf, 'x', 8192);
    KT_EXPECT_EQ(t, sys_write(fds[1], buf, 8192), 8192);
    KT_EXPECT_EQ(t, sys_write(fds[1], buf, 1), -EAGAIN);
    KT_EXPECT_EQ(t, sys_fcntl(fds[1], F_SETPIPE_SZ, 4096), -EBUSY);
    KT_EXPECT_EQ(t, sys_fcntl(fds[1], F_SETPIPE_SZ, 16384), 16384);
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 5000), 5000);
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 5000), 3192);
    long regular = sys_openat(AT_FDCWD, "/", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_fcntl(regular, F_GETPIPE_SZ, 0), -EBADF);
    ignore_result(sys_close(regular));
    // No writers: end of file. No readers: EPIPE.
    KT_EXPECT_EQ(t, sys_close(fds[1]), 0);
    KT_EXPECT_EQ(t, sys_read(fds[0], buf, 1), 0);
    KT_ASSERT(t, sys_pipe2(fds + 0, 0) == 0);
    KT_EXPECT_EQ(t, sys_close(fds[0]), 0);
    KT_EXPECT_EQ(t, sys_write(fds[1], "a", 1), -EPIPE);
    KT_EXPECT_EQ(t, sys_close(fds[1]), 0);
    KT_EXPECT_EQ(t, sys_pipe2(fds, O_TRUNC), -EINVAL);
    kfree(buf);
}

namespace {

struct pipe_async_results {
    bool read_end, write_end, off, closed;
};

long set_async(int fd) {
    ignore_result(sys_fcntl(static_cast<unsigned>(fd), F_SETOWN, static_cast<unsigned long>(current->tgid)));
    long fl = sys_fcntl(static_cast<unsigned>(fd), F_GETFL, 0);
    return sys_fcntl(static_cast<unsigned>(fd), F_SETFL, static_cast<unsigned long>(fl | FASYNC));
}

int pipe_async_child(void* arg) {
    sigio_child_start();
    auto* r = static_cast<pipe_async_results*>(arg);
    int fds[2];
    if (sys_pipe2(fds, O_NONBLOCK) != 0) do_exit(1 << 8);
    ignore_result(set_async(fds[0]));
    ignore_result(set_async(fds[1]));
    char c = 'x';
    // Data for the reader, room for the writer.
    flush_signals(current);
    ignore_result(sys_write(static_cast<unsigned>(fds[1]), &c, 1));
    r->read_end = sigio_pending();
    flush_signals(current);
    ignore_result(sys_read(static_cast<unsigned>(fds[0]), &c, 1));
    r->write_end = sigio_pending();
    // Off again, and a closed listener: nobody is told.
    long fl = sys_fcntl(static_cast<unsigned>(fds[0]), F_GETFL, 0);
    ignore_result(sys_fcntl(static_cast<unsigned>(fds[0]), F_SETFL, static_cast<unsigned long>(fl & ~FASYNC)));
    flush_signals(current);
    ignore_result(sys_write(static_cast<unsigned>(fds[1]), &c, 1));
    r->off = sigio_pending();
    ignore_result(sys_close(static_cast<unsigned>(fds[1])));
    flush_signals(current);
    ignore_result(sys_read(static_cast<unsigned>(fds[0]), &c, 1));
    r->closed = sigio_pending();
    ignore_result(sys_close(static_cast<unsigned>(fds[0])));
    flush_signals(current);
    do_exit(0);
}

}  // namespace

// A pipe end with O_ASYNC signals its owner with SIGIO: the read end when
// data arrives, the write end when room is made.
KTEST_SUITE(pipe_async_notification) {
    kernel_ds_scope ds;
    static pipe_async_results r;
    r = {};
    int child = kernel_thread(pipe_async_child, &r, SIGCHLD);
    KT_ASSERT(t, child > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(child, &status, 0, nullptr), child);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT(t, r.read_end);
    KT_EXPECT(t, r.write_end);
    KT_EXPECT(t, !r.off);
    KT_EXPECT(t, !r.closed);
}

extern "C" long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags);

namespace {

struct queued_sigio_results {
    long band;
    int fd, code, queued_fd;
    bool queued, fell_back, spliced;
};

// The queued siginfo of `sig` pending for the process, or null.
const siginfo* pending_info(int sig) {
    sigqueue* q;
    list_for_each_entry(q, &current->signal->shared_pending.list, list) {
        if (q->info.si_signo == sig) return &q->info;
    }
    return nullptr;
}

int queued_sigio_child(void* arg) {
    sigio_child_start();
    constexpr int sig = SIGRTMIN + 2;
    sigset_t blocked = current->blocked;
    sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
    auto* r = static_cast<queued_sigio_results*>(arg);
    int fds[2];
    if (sys_pipe2(fds, O_NONBLOCK) != 0) do_exit(1 << 8);
    ignore_result(set_async(fds[0]));
    ignore_result(sys_fcntl(static_cast<unsigned>(fds[0]), F_SETSIG, sig));
    r->queued_fd = fds[0];
    char c = 'x';
    flush_signals(current);
    ignore_result(sys_write(static_cast<unsigned>(fds[1]), &c, 1));
    if (const siginfo* info = pending_info(sig)) {
        r->queued = true;
        r->band = info->si_band;
        r->fd = info->si_fd;
        r->code = info->si_code;
    }
    ignore_result(sys_read(static_cast<unsigned>(fds[0]), &c, 1));
    // Data spliced in from another pipe is announced as written data is.
    int from[2];
    if (sys_pipe2(from, O_NONBLOCK) != 0) do_exit(2 << 8);
    ignore_result(sys_write(static_cast<unsigned>(from[1]), &c, 1));
    flush_signals(current);
    r->spliced = sys_splice(from[0], nullptr, fds[1], nullptr, 1, 0) == 1 && pending_info(sig);
    ignore_result(sys_close(static_cast<unsigned>(from[0])));
    ignore_result(sys_close(static_cast<unsigned>(from[1])));
    // With no room left in the queue the reader still hears of the data.
    ignore_result(sys_read(static_cast<unsigned>(fds[0]), &c, 1));
    flush_signals(current);
    current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    ignore_result(sys_write(static_cast<unsigned>(fds[1]), &c, 1));
    r->fell_back = sigio_pending() && !pending_info(sig);
    flush_signals(current);
    ignore_result(sys_close(static_cast<unsigned>(fds[0])));
    ignore_result(sys_close(static_cast<unsigned>(fds[1])));
    do_exit(0);
}

}  // namespace

// A signal chosen with F_SETSIG is queued with the reason, its band and the
// descriptor; when it cannot be queued, plain SIGIO goes instead.
KTEST_SUITE(queued_sigio_band_and_fallback) {
    kernel_ds_scope ds;
    static queued_sigio_results r;
    r = {};
    int child = kernel_thread(queued_sigio_child, &r, SIGCHLD);
    KT_ASSERT(t, child > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(child, &status, 0, nullptr), child);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT(t, r.queued);
    KT_EXPECT_EQ(t, r.band, static_cast<long>(POLLIN | POLLRDNORM));
    KT_EXPECT_EQ(t, r.fd, r.queued_fd);
    KT_EXPECT_EQ(t, r.code, POLL_IN);
    KT_EXPECT(t, r.fell_back);
    KT_EXPECT(t, r.spliced);
}

namespace {

struct list_churn {
    file* f;
    fasync_struct* list;
    int done;
};

int churn_fasync_list(void* arg) {
    auto* c = static_cast<list_churn*>(arg);
    for (int k = 0; k < 200; k++) {
        ignore_result(fasync_helper(3, c->f, 1, &c->list));
        ignore_result(fasync_helper(3, c->f, 0, &c->list));
    }
    write_once(c->done, 1);
    return 0;
}

}  // namespace

// A notification sent while the file's f_lock is held (an interrupt that
// arrives inside a seek) while the other CPU adds and removes the file on
// that list: the sender must not wait for the list's changers.
KTEST_SUITE(fasync_signal_while_list_changes) {
    kernel_ds_scope ds;
    int fds[2];
    KT_ASSERT(t, sys_pipe2(fds, 0) == 0);
    static list_churn c;
    c = {fget(fds[0]), nullptr, 0};
    KT_ASSERT(t, c.f);
    cpu_pin pin(0);
    task_struct* k = kthread_create(churn_fasync_list, &c, "kt-fachurn");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    int sends = 0;
    while (!read_once(c.done)) {
        spin_lock(&c.f->f_lock);
        kill_fasync(&c.list, SIGIO, POLL_IN);
        spin_unlock(&c.f->f_lock);
        sends++;
        udelay(2);
    }
    KT_EXPECT(t, sends > 0);
    KT_EXPECT(t, !c.list);
    KT_EXPECT(t, !(c.f->f_flags & FASYNC));
    fput(c.f);
    ignore_result(sys_close(fds[0]));
    ignore_result(sys_close(fds[1]));
}

KTEST_SUITE(fifo_opens) {
    kernel_ds_scope ds;
    scratch_fs w("ff");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mknod("/ff/p", S_IFIFO | 0600, 0) == 0);
    // A writer without a reader is refused when it may not wait.
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/ff/p", O_WRONLY | O_NONBLOCK, 0), -ENXIO);
    long r = sys_openat(AT_FDCWD, "/ff/p", O_RDONLY | O_NONBLOCK, 0);
    KT_ASSERT(t, r >= 0);
    long wfd = sys_openat(AT_FDCWD, "/ff/p", O_WRONLY | O_NONBLOCK, 0);
    KT_ASSERT(t, wfd >= 0);
    char buf[8];
    KT_EXPECT_EQ(t, sys_write(wfd, "hi", 2), 2);
    KT_EXPECT_EQ(t, sys_read(r, buf, sizeof(buf)), 2);
    KT_EXPECT_EQ(t, sys_lseek(r, 0, SEEK_SET), -ESPIPE);
    KT_EXPECT_EQ(t, sys_close(wfd), 0);
    KT_EXPECT_EQ(t, sys_read(r, buf, sizeof(buf)), 0);
    KT_EXPECT_EQ(t, sys_close(r), 0);
    long rw = sys_openat(AT_FDCWD, "/ff/p", O_RDWR, 0);
    KT_EXPECT(t, rw >= 0);
    ignore_result(sys_close(rw));
    // Writing into a FIFO of a read-only mount moves data, not the node's
    // times: nothing may dirty an inode there.
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    KT_ASSERT(t, sys_utimensat(AT_FDCWD, "/ff/p", old_times, 0) == 0);
    KT_ASSERT(t, sys_mount("none", "/ff", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0);
    rw = sys_openat(AT_FDCWD, "/ff/p", O_RDWR, 0);
    KT_ASSERT(t, rw >= 0);
    KT_EXPECT_EQ(t, sys_write(rw, "ro", 2), 2);
    KT_EXPECT_EQ(t, sys_read(rw, buf, sizeof(buf)), 2);
    ignore_result(sys_close(rw));
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/ff/p", &st) == 0);
    KT_EXPECT_EQ(t, st.st_mtime, 1000);
    KT_EXPECT_EQ(t, sys_mount("none", "/ff", nullptr, MS_REMOUNT, nullptr), 0);
}

namespace {

int opens_seen;
int kt_cdev_open(inode*, file*) {
    opens_seen++;
    return 0;
}
ssize_t kt_cdev_read(file*, char* buf, size_t n, loff_t*) {
    if (n && copy_to_user(buf, "K", 1)) return -EFAULT;
    return n ? 1 : 0;
}
const file_operations kt_cdev_fops = {.read = kt_cdev_read, .open = kt_cdev_open};

// A provider with only the iterator read: a vectored read must reach it
// once, whole (per-entry calls would block between entries on a stream).
int iter_calls;
ssize_t kt_cdev_read_iter(kiocb*, iov_iter* to) {
    iter_calls++;
    static const char fill[16] = "IIIIIIIIIIIIIII";
    u32 n = iov_iter_count(to) < 15 ? iov_iter_count(to) : 15;
    return copy_to_iter(fill, n, to);
}
const file_operations kt_cdev_iter_fops = {.read = new_sync_read, .read_iter = kt_cdev_read_iter};

}  // namespace

KTEST_SUITE(character_device_numbers) {
    kernel_ds_scope ds;
    scratch_fs w("cd");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, register_chrdev_region(MKDEV(200, 0), 4, "kt") == 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(200, 3), 2, "kt2"), -EBUSY);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(200, 4), 2, "kt3"), 0);
    // A range that holds a claimed one whole overlaps it too.
    KT_ASSERT(t, register_chrdev_region(MKDEV(202, 5), 5, "kt4") == 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(202, 0), 15, "kt5"), -EBUSY);
    unregister_chrdev_region(MKDEV(202, 5), 5);
    dev_t dyn;
    KT_ASSERT(t, alloc_chrdev_region(&dyn, 0, 1, "ktdyn") == 0);
    KT_EXPECT(t, MAJOR(dyn) > 0 && MAJOR(dyn) < CHRDEV_MAJOR_HASH_SIZE);
    cdev c;
    cdev_init(&c, &kt_cdev_fops);
    KT_ASSERT(t, cdev_add(&c, MKDEV(200, 0), 4) == 0);
    KT_ASSERT(t, sys_mknod("/cd/n1", S_IFCHR | 0600, (200 << 8) | 1) == 0);
    KT_ASSERT(t, sys_mknod("/cd/n9", S_IFCHR | 0600, (201 << 8) | 0) == 0);
    long fd = sys_openat(AT_FDCWD, "/cd/n1", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char ch = 0;
    KT_EXPECT_EQ(t, sys_read(fd, &ch, 1), 1);
    KT_EXPECT_EQ(t, ch, 'K');
    KT_EXPECT_EQ(t, opens_seen, 1);
    // A location-only file of the device took no device reference, so its
    // close must drop none (the open file above keeps the inode's device).
    int refs = atomic_read(&c.kobj.kref.refcount);
    long pfd = sys_openat(AT_FDCWD, "/cd/n1", O_PATH, 0);
    KT_ASSERT(t, pfd >= 0);
    KT_EXPECT_EQ(t, sys_close(pfd), 0);
    KT_EXPECT_EQ(t, atomic_read(&c.kobj.kref.refcount), refs);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    cdev ci;
    cdev_init(&ci, &kt_cdev_iter_fops);
    KT_ASSERT(t, cdev_add(&ci, MKDEV(200, 4), 1) == 0);
    KT_ASSERT(t, sys_mknod("/cd/ni", S_IFCHR | 0600, (200 << 8) | 4) == 0);
    // An inode still bound to a device whose module is going opens
    // nothing, and stays bound to it, though its number maps elsewhere.
    {
        static module going;
        atomic_set(&going.ref_count, 1);
        going.load_state = MODULE_STATE_GOING;
        static cdev gone;
        cdev_init(&gone, &kt_cdev_fops);
        gone.owner = &going;
        inode* ni = inode_at("/cd/ni");
        KT_ASSERT(t, ni && !ni->i_cdev);
        ni->i_cdev = &gone;
        list_add(&ni->i_devices, &gone.list);
        long r = sys_openat(AT_FDCWD, "/cd/ni", O_RDONLY, 0);
        if (r >= 0) ignore_result(sys_close(static_cast<unsigned>(r)));
        KT_EXPECT_EQ(t, r, -ENXIO);
        KT_EXPECT(t, ni->i_cdev == &gone);
        cd_forget(ni);
    }
    fd = sys_openat(AT_FDCWD, "/cd/ni", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char a[4] = {}, b[4] = {}, c3[4] = {};
    iovec vec[3] = {{a, 4}, {b, 4}, {c3, 4}};
    KT_EXPECT_EQ(t, sys_readv(fd, vec, 3), 12);
    KT_EXPECT_EQ(t, iter_calls, 1);
    KT_EXPECT(t, a[0] == 'I' && b[3] == 'I' && c3[3] == 'I');
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    cdev_del(&ci);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/cd/n9", O_RDONLY, 0), -ENXIO);
    // After the device goes, its number opens nothing.
    cdev_del(&c);
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/cd/n1", O_RDONLY, 0), -ENXIO);
    unregister_chrdev_region(MKDEV(200, 0), 4);
    unregister_chrdev_region(MKDEV(200, 4), 2);
    unregister_chrdev_region(dyn, 1);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(200, 3), 2, "kt2"), 0);
    unregister_chrdev_region(MKDEV(200, 3), 2);
}

namespace {

void* lines_start(seq_file*, loff_t* pos) { return *pos < 300 ? reinterpret_cast<void*>(*pos + 1) : nullptr; }
void* lines_next(seq_file*, void*, loff_t* pos) {
    ++*pos;
    return *pos < 300 ? reinterpret_cast<void*>(*pos + 1) : nullptr;
}
void lines_stop(seq_file*, void*) {}
int lines_show(seq_file* m, void* v) {
    seq_printf(m, "line %lu\n", reinterpret_cast<unsigned long>(v) - 1);
    return 0;
}
const seq_operations lines_ops = {lines_start, lines_stop, lines_next, lines_show};

// A record that never fits, however large the buffer.
int runaway_show(seq_file* m, void*) {
    m->count = m->size;
    return 0;
}
const seq_operations runaway_ops = {lines_start, lines_stop, lines_next, runaway_show};

}  // namespace

KTEST_SUITE(record_file_reads) {
    kernel_ds_scope ds;
    file f = {};
    KT_ASSERT(t, seq_open(&f, &lines_ops) == 0);
    // Small reads reassemble the whole text; a seek lands mid-record.
    char* text = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
    KT_ASSERT(t, text);
    loff_t pos = 0;
    size_t total = 0;
    for (;;) {
        ssize_t n = seq_read(&f, text + total, 7, &pos);
        KT_ASSERT(t, n >= 0);
        if (!n) break;
        total += n;
    }
    KT_EXPECT_EQ(t, total, 10u * 7 + 90u * 8 + 200u * 9);
    KT_EXPECT(t, !memcmp(text, "line 0\nline 1\n", 14));
    KT_EXPECT(t, !memcmp(text + total - 9, "line 299\n", 9));
    char buf[16] = {};
    f.f_pos = 0;
    KT_EXPECT_EQ(t, seq_lseek(&f, 9, SEEK_SET), 9);
    pos = 9;
    KT_EXPECT_EQ(t, seq_read(&f, buf, 5, &pos), 5);
    KT_EXPECT(t, !memcmp(buf, "ne 1\n", 5));
    ignore_result(seq_release(nullptr, &f));
    kfree(text);
    // The buffer grows to a bound, then the read fails.
    file g = {};
    KT_ASSERT(t, seq_open(&g, &runaway_ops) == 0);
    pos = 0;
    KT_EXPECT_EQ(t, seq_read(&g, buf, sizeof(buf), &pos), -ENOMEM);
    ignore_result(seq_release(nullptr, &g));
}

namespace {

u64 attr_value = 7;
int attr_get(void*, u64* v) {
    *v = attr_value;
    return 0;
}
int attr_set(void*, u64 v) {
    attr_value = v;
    return 0;
}

}  // namespace

KTEST_SUITE(simple_helpers_keep_data) {
    kernel_ds_scope ds;
    scratch_fs w("lf");
    KT_ASSERT(t, w.ok());
    // A short copy into a cached page must leave the file's bytes alone.
    char* page_text = static_cast<char*>(kmalloc(2 * 4096, GFP_KERNEL));
    KT_ASSERT(t, page_text);
    char* back = page_text + 4096;
    for (int k = 0; k < 4096; k++) page_text[k] = 'a' + k % 26;
    long fd = sys_openat(AT_FDCWD, "/lf/f", O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, sys_write(fd, page_text, 4096) == 4096);
    file* f = filp_open("/lf/f", O_RDWR, 0);
    KT_ASSERT(t, !IS_ERR(f));
    page* p;
    void* fsdata = nullptr;
    KT_ASSERT(t, simple_write_begin(f, f->f_mapping, 100, 200, 0, &p, &fsdata) == 0);
    memcpy(static_cast<char*>(page_address(p)) + 100, "XYZ", 3);
    KT_EXPECT_EQ(t, simple_write_end(f, f->f_mapping, 100, 200, 3, p, fsdata), 3);
    KT_EXPECT_EQ(t, sys_pread64(fd, back, 4096, 0, 0, 0), 4096);
    KT_EXPECT(t, !memcmp(back + 100, "XYZ", 3));
    KT_EXPECT(t, !memcmp(back + 103, page_text + 103, 197));  // the rest of the range kept
    fput(f);
    ignore_result(sys_close(fd));
    kfree(page_text);
    // Attribute files take one number; text that is not one is refused.
    inode node = {};
    file af = {};
    KT_ASSERT(t, simple_attr_open(&node, &af, attr_get, attr_set, "%llu\n") == 0);
    loff_t pos = 0;
    struct {
        const char* text;
        long result;
        u64 value;
    } writes[] = {{"abc", -EINVAL, 7}, {"12abc", -EINVAL, 7}, {"0x10\n", 5, 16}, {"-1", 2, ~0ULL}, {"017", 3, 15}};
    for (auto& wcase : writes) {
        KT_EXPECT_EQ(t, simple_attr_write(&af, wcase.text, strlen(wcase.text), &pos), wcase.result);
        KT_EXPECT_EQ(t, attr_value, wcase.value);
    }
    char out[32] = {};
    pos = 0;
    KT_EXPECT_EQ(t, simple_attr_read(&af, out, sizeof(out), &pos), 3);
    KT_EXPECT_STREQ(t, out, "15\n");
    ignore_result(simple_attr_release(&node, &af));
}

namespace {

struct rec {
    list_link link;
    hash_list_link hlink;
};

}  // namespace

// The output helpers' fitting rules, escapes, path names relative to a
// root, and the list iterators.
KTEST_SUITE(record_file_helpers) {
    char buf[16];
    seq_file m;
    // Decimal numbers: a delimiter, one digit written directly, a sign,
    // and the overflow rule (a value may not reach the buffer's last byte).
    const struct {
        size_t size, used;
        char delim;
        long long n;
        int ret;
        const char* text;
    } nums[] = {{16, 0, ' ', 7, 0, " 7"},        {16, 0, 0, 1234567, 0, "1234567"}, {16, 0, ' ', -42, 0, " -42"},
                {16, 14, ' ', 7, -1, nullptr},   {16, 13, ' ', 7, 0, " 7"},         {7, 0, 0, 1234567, -1, nullptr},
                {16, 12, ' ', -5, 0, " -5"},     {16, 13, ' ', -5, -1, nullptr}};
    for (const auto& c : nums) {
        seq_init(&m, buf, c.size);
        m.count = c.used;
        int r = c.n < 0 ? seq_put_decimal_ll(&m, c.delim, c.n) : seq_put_decimal_ull(&m, c.delim, c.n);
        KT_EXPECT_EQ(t, r, c.ret);
        if (c.text) KT_EXPECT(t, m.count == c.used + strlen(c.text) && !memcmp(buf + c.used, c.text, strlen(c.text)));
        else KT_EXPECT_EQ(t, m.count, c.size);
    }
    // Text fits while one byte of the buffer stays free after it, whether
    // formatted or copied.
    const struct {
        size_t used;
        const char* text;
        bool fits;
    } texts[] = {{0, "abcdefghijklmno", true}, {1, "abcdefghijklmno", false}, {14, "z", true}, {15, "z", false}};
    for (const auto& c : texts) {
        for (int how = 0; how < 2; how++) {
            seq_init(&m, buf, sizeof buf);
            m.count = c.used;
            if (how) seq_puts(&m, c.text);
            else seq_printf(&m, "%s", c.text);
            KT_EXPECT_EQ(t, m.count, c.fits ? c.used + strlen(c.text) : sizeof buf);
        }
    }
    // Escapes: three octal digits; one that does not fit overflows.
    seq_init(&m, buf, sizeof buf);
    KT_EXPECT_EQ(t, seq_escape(&m, "a b\\", " \t\n\\"), 0);
    KT_EXPECT_EQ(t, m.count, 10u);
    KT_EXPECT(t, !memcmp(buf, "a\\040b\\134", 10));
    seq_init(&m, buf, 5);
    KT_EXPECT_EQ(t, seq_escape(&m, "ab c", " "), -1);
    KT_EXPECT_EQ(t, m.count, 5u);
    // In place: the escapes may not overtake the text not yet read.
    char place[16] = "xxxxxxa b";
    char* end = mangle_path(place, place + 6, " ");
    KT_EXPECT(t, end == place + 6 && !memcmp(place, "a\\040b", 6));
    memcpy(place, "xa b", 5);
    KT_EXPECT(t, mangle_path(place, place + 1, " ") == nullptr);

    // Paths relative to a root; outside it the record is skipped.
    {
        kernel_ds_scope ds;
        scratch_fs fs("sq");
        KT_ASSERT(t, fs.ok());
        KT_ASSERT(t, sys_mkdir("/sq/in dir", 0755) == 0);
        path in, top, sq;
        KT_ASSERT(t, kern_path("/sq/in dir", 0, &in) == 0);
        KT_ASSERT(t, kern_path("/sq", 0, &sq) == 0);
        get_fs_root(current->fs, &top);
        char big[64];
        seq_init(&m, big, sizeof big);
        KT_EXPECT_EQ(t, seq_path_root(&m, &in, &top, " "), 0);
        KT_EXPECT(t, m.count == 13 && !memcmp(big, "/sq/in\\040dir", 13));
        seq_init(&m, big, sizeof big);
        KT_EXPECT_EQ(t, seq_path_root(&m, &in, &sq, " "), 0);
        KT_EXPECT(t, m.count == 10 && !memcmp(big, "/in\\040dir", 10));
        seq_init(&m, big, sizeof big);
        KT_EXPECT_EQ(t, seq_path_root(&m, &sq, &in, " "), SEQ_RECORD_SKIP);
        KT_EXPECT_EQ(t, m.count, 0u);
        seq_init(&m, big, 8);
        KT_EXPECT_EQ(t, seq_path(&m, &in, " "), -1);
        KT_EXPECT_EQ(t, m.count, 8u);
        path_put(&in);
        path_put(&sq);
        path_put(&top);
    }

    // Iterators: the element at a position, the head first, the end.
    rec r[3];
    LIST_HEAD(list);
    hash_list_head chain = HLIST_HEAD_INIT;
    for (int k = 2; k >= 0; k--) {
        list_add(&r[k].link, &list);
        hlist_add_head(&r[k].hlink, &chain);
    }
    KT_EXPECT(t, seq_list_start(&list, 0) == &r[0].link && seq_list_start(&list, 2) == &r[2].link);
    KT_EXPECT(t, seq_list_start(&list, 3) == nullptr);
    KT_EXPECT(t, seq_list_start_head(&list, 0) == &list && seq_list_start_head(&list, 1) == &r[0].link);
    loff_t pos = 2;
    KT_EXPECT(t, seq_list_next(&r[2].link, &list, &pos) == nullptr && pos == 3);
    KT_EXPECT(t, seq_hlist_start(&chain, 1) == &r[1].hlink && seq_hlist_start(&chain, 3) == nullptr);
    KT_EXPECT(t, seq_hlist_start_head(&chain, 0) == SEQ_HEAD_TOKEN);
    pos = 0;
    KT_EXPECT(t, seq_hlist_next(SEQ_HEAD_TOKEN, &chain, &pos) == &r[0].hlink && pos == 1);
    KT_EXPECT(t, seq_hlist_next(&r[2].hlink, &chain, &pos) == nullptr);
}

namespace {

struct late_writer {
    int fd;
};

int write_after_a_while(void* arg) {
    msleep(50);
    ignore_result(sys_write(static_cast<late_writer*>(arg)->fd, "x", 1));
    do_exit(0);
}

}  // namespace

// A poll waiting on several files wakes when any of them becomes ready,
// whatever the events asked of the file polled last.
KTEST_SUITE(poll_wakes_for_any_file) {
    kernel_ds_scope ds;
    int a[2], b[2];
    KT_ASSERT(t, sys_pipe2(a, O_NONBLOCK) == 0);
    KT_ASSERT(t, sys_pipe2(b, O_NONBLOCK) == 0);
    // b's write end full: nothing to report for it.
    KT_ASSERT(t, sys_fcntl(b[1], F_SETPIPE_SZ, 4096) == 4096);
    static char page[4096];
    KT_ASSERT(t, sys_write(b[1], page, sizeof(page)) == 4096);
    kt_pollfd pfd[2] = {{a[0], POLLIN, 0}, {b[1], POLLOUT, 0}};
    static late_writer w;
    w.fd = a[1];
    int child = kernel_thread(write_after_a_while, &w, CLONE_FILES | SIGCHLD);
    KT_ASSERT(t, child > 0);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, sys_poll(pfd, 2, 3000), 1);
    KT_EXPECT(t, time_before(jiffies, start + HZ));
    KT_EXPECT_EQ(t, pfd[0].revents, static_cast<s16>(POLLIN));
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(child, &status, 0, nullptr), child);
    const int all[] = {a[0], a[1], b[0], b[1]};
    for (int fd : all) ignore_result(sys_close(fd));
}

namespace {

// A files table with unused slots, as callers number their files by slot.
const file_operations table_fops = {};
const simple_file_entry table_files[] = {
    {nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"two", &table_fops, 0644}, {nullptr, nullptr, 0},
    {"four", &table_fops, 0600}, {"", nullptr, 0}, {"past-end", &table_fops, 0600}};

int table_fill(super_block* sb, void*, int) { return simple_fill_super(sb, 0x4b55, table_files); }
dentry* table_mount(fs_type* type, int flags, const char*, void* data) {
    return mount_nodev(type, flags, data, table_fill);
}
fs_type table_fs = {.name = "kttable", .mount = table_mount, .kill_sb = kill_litter_super};

}  // namespace

// A table of files: empty slots are skipped, each file's inode number is
// its slot, and the empty name ends the table.
KTEST_SUITE(simple_fill_super_table) {
    kernel_ds_scope ds;
    static bool registered;
    if (!registered) registered = register_filesystem(&table_fs) == 0;
    KT_ASSERT(t, registered);
    KT_ASSERT(t, sys_mkdir("/sft", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/sft", "kttable", 0, nullptr) == 0);
    user_stat64 st = {};
    KT_EXPECT(t, sys_stat64("/sft/two", &st) == 0 && st.st_ino == 2 && st.st_mode == (S_IFREG | 0644));
    KT_EXPECT(t, sys_stat64("/sft/four", &st) == 0 && st.st_ino == 4 && st.st_mode == (S_IFREG | 0600));
    KT_EXPECT_EQ(t, sys_stat64("/sft/past-end", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_umount("/sft", 0), 0);
    ignore_result(sys_rmdir("/sft"));
}
