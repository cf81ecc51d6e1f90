// Freezing a file system: writers wait at their level until the thaw.
#include <ulvek/cred.h>
#include <ulvek/delay.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/workqueue.h>

#include "fixture.h"
#include "tests/kernel/log-count.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_pipe2(int* fds, int flags);
long sys_splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned int flags);
long sys_sendfile64(int out_fd, int in_fd, loff_t* offset, size_t count);
long sys_writev(unsigned long fd, const iovec* vec, unsigned long vlen);
}

namespace {

constexpr unsigned FIFREEZE = 0xc0045877;
constexpr unsigned FITHAW = 0xc0045878;

int wrote;  // set by the writer once its write returned

int frozen_writer(void*) {
    kernel_ds_scope ds;
    long n = write_file("/fz/late", "x");
    write_once(wrote, 1);
    do_exit(n == 1 ? 0 : 1 << 8);
}

// A splice from a pipe into a file is a write like any other.
int frozen_splicer(void*) {
    kernel_ds_scope ds;
    int fds[2];
    long out = sys_openat(AT_FDCWD, "/fz/spliced", O_WRONLY, 0);
    long n = -1;
    if (out >= 0 && sys_pipe2(fds, 0) == 0 && sys_write(fds[1], "y", 1) == 1)
        n = sys_splice(fds[0], nullptr, static_cast<int>(out), nullptr, 1, 0);
    write_once(wrote, 1);
    do_exit(n == 1 ? 0 : 1 << 8);
}

// And so is sendfile into one.
int frozen_sender(void*) {
    kernel_ds_scope ds;
    long in = sys_openat(AT_FDCWD, "/fz/early", O_RDONLY, 0);
    long out = sys_openat(AT_FDCWD, "/fz/spliced", O_WRONLY, 0);
    long n = in >= 0 && out >= 0 ? sys_sendfile64(static_cast<int>(out), static_cast<int>(in), nullptr, 1) : -1;
    write_once(wrote, 1);
    do_exit(n == 1 ? 0 : 1 << 8);
}

// A vectored write that transfers nothing, or whose vector is refused,
// does not wait for the thaw.
int frozen_empty_writev(void*) {
    kernel_ds_scope ds;
    long out = sys_openat(AT_FDCWD, "/fz/spliced", O_WRONLY, 0);
    iovec bad = {const_cast<char*>("q"), static_cast<size_t>(-1)};
    bool ok = out >= 0 && sys_writev(static_cast<unsigned long>(out), nullptr, 0) == 0 &&
              sys_writev(static_cast<unsigned long>(out), &bad, 1) == -EINVAL;
    write_once(wrote, 1);
    do_exit(ok ? 0 : 1 << 8);
}

}  // namespace

KTEST_SUITE(freeze_levels) {
    kernel_ds_scope ds;
    scratch_fs fs("fz");
    KT_ASSERT(t, fs.ok());
    super_block* sb = sb_of("/fz");
    KT_ASSERT(t, sb != nullptr);
    KT_ASSERT(t, write_file("/fz/early", "x") == 1);

    KT_EXPECT_EQ(t, freeze_super(sb), 0);
    KT_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    // A non-waiting writer is turned away and leaves no count behind.
    KT_EXPECT(t, !sb_start_write_trylock(sb));
    KT_EXPECT_EQ(t, percpu_counter_sum(&sb->s_writers.counter[SB_FREEZE_WRITE - 1]), 0);
    KT_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/fz", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), -EBUSY);
    // A writer waits for the thaw, not less.
    wrote = 0;
    int pid = kernel_thread(frozen_writer, nullptr, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    msleep(20);
    KT_EXPECT_EQ(t, read_once(wrote), 0);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT_EQ(t, read_once(wrote), 1);
    KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    // So does a splice into a file (made before the freeze).
    KT_ASSERT(t, write_file("/fz/spliced", "s") == 1);
    const struct {
        int (*fn)(void*);
        int done_while_frozen;
    } writers[] = {{frozen_splicer, 0}, {frozen_sender, 0}, {frozen_empty_writev, 1}};
    for (auto& w : writers) {
        KT_EXPECT_EQ(t, freeze_super(sb), 0);
        wrote = 0;
        pid = kernel_thread(w.fn, nullptr, SIGCHLD);
        KT_ASSERT(t, pid > 0);
        msleep(20);
        KT_EXPECT_EQ(t, read_once(wrote), w.done_while_frozen);
        KT_EXPECT_EQ(t, thaw_super(sb), 0);
        status = -1;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, status, 0);
        KT_EXPECT_EQ(t, read_once(wrote), 1);
    }

    // A read of a frozen file system leaves the access time (nothing may be
    // dirtied there), as does a super block that keeps no access times.
    {
        file* f = filp_open("/fz/early", O_RDONLY, 0);
        KT_ASSERT(t, !IS_ERR(f));
        inode* i = file_inode(f);
        char c[4];
        // Older than a day: due for an update under relatime.
        constexpr s32 old = -100000;
        i->i_atime = {old, 0};
        KT_EXPECT_EQ(t, freeze_super(sb), 0);
        KT_EXPECT_EQ(t, read_file("/fz/early", c, sizeof(c)), 1L);
        KT_EXPECT_EQ(t, i->i_atime.tv_sec, old);
        KT_EXPECT_EQ(t, thaw_super(sb), 0);
        sb->s_flags |= MS_NOATIME;
        KT_EXPECT_EQ(t, read_file("/fz/early", c, sizeof(c)), 1L);
        KT_EXPECT_EQ(t, i->i_atime.tv_sec, old);
        sb->s_flags &= ~MS_NOATIME;
        KT_EXPECT_EQ(t, read_file("/fz/early", c, sizeof(c)), 1L);
        KT_EXPECT(t, i->i_atime.tv_sec > old);
        ignore_result(filp_close(f, nullptr));
    }

    // A FIFO on the frozen file system still passes data, but its times
    // are left alone until the thaw.
    KT_ASSERT(t, sys_mknod("/fz/fifo", S_IFIFO | 0600, 0) == 0);
    long ff = sys_openat(AT_FDCWD, "/fz/fifo", O_RDWR, 0);
    KT_ASSERT(t, ff >= 0);
    user_stat64 before, after;
    KT_ASSERT(t, sys_stat64("/fz/fifo", &before) == 0);
    KT_EXPECT_EQ(t, freeze_super(sb), 0);
    msleep(20);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(ff), "z", 1), 1);
    KT_ASSERT(t, sys_stat64("/fz/fifo", &after) == 0);
    KT_EXPECT(t, after.st_mtime == before.st_mtime && after.st_mtime_nsec == before.st_mtime_nsec);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    ignore_result(sys_close(static_cast<unsigned>(ff)));

    // Read-only: frozen at once.
    KT_ASSERT(t, sys_mkdir("/fz/ro", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/fz/ro", "ramfs", MS_RDONLY, nullptr) == 0);
    super_block* ro = sb_of("/fz/ro");
    KT_EXPECT_EQ(t, freeze_super(ro), 0);
    KT_EXPECT_EQ(t, ro->s_writers.frozen, SB_FREEZE_COMPLETE);
    KT_EXPECT_EQ(t, thaw_super(ro), 0);
    KT_EXPECT_EQ(t, sys_umount("/fz/ro", 0), 0);

    // The ioctls: ramfs has nothing to freeze; only the administrator asks.
    long fd = sys_openat(AT_FDCWD, "/fz/early", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, FIFREEZE, 0), -EOPNOTSUPP);
    {
        cred* c = prepare_creds();
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        KT_EXPECT_EQ(t, sys_ioctl(fd, FIFREEZE, 0), -EPERM);
        KT_EXPECT_EQ(t, sys_ioctl(fd, FITHAW, 0), -EPERM);
        revert_creds(saved);
    }
    // A file system with its own freeze and thaw gets them, not the
    // generic ones.
    {
        const super_operations* kept = sb->s_op;
        static super_operations own;
        own = *kept;
        own.freeze_super = [](super_block*) { return 7; };
        own.thaw_super = [](super_block*) { return 8; };
        sb->s_op = &own;
        KT_EXPECT_EQ(t, sys_ioctl(fd, FIFREEZE, 0), 7);
        KT_EXPECT_EQ(t, sys_ioctl(fd, FITHAW, 0), 8);
        sb->s_op = kept;
    }
    ignore_result(sys_close(fd));
}

// An emergency sync only queues its work; the worker writes everything
// back, twice, and says so.
KTEST_SUITE(emergency_sync_runs_from_a_worker) {
    printk("emergency-sync-mark\n");
    emergency_sync();
    flush_scheduled_work();
    KT_EXPECT_EQ(t, log_count("Emergency Sync complete", "emergency-sync-mark"), 1);
}
