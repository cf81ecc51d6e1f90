// File locks: POSIX ranges merging and splitting, deadlock detection,
// tests and the record limits, release on close, BSD locks, leases and
// their breaking, /proc/locks lines and grace periods.
#include <ulvek/anon_inodes.h>
#include <ulvek/delay.h>
#include <ulvek/filelock.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>

#include "fixture.h"

extern "C" {
long sys_flock(unsigned int fd, unsigned int cmd);
long sys_dup(unsigned int fd);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {

struct kflock {
    s16 l_type, l_whence;
    s32 l_start, l_len, l_sysid, l_pid, pad[4];
};
struct kflock64 {
    s16 l_type, l_whence;
    u32 pad0;
    s64 l_start, l_len;
    s32 l_pid;
    u32 pad1;
};

long setlk(int fd, unsigned cmd, s16 type, s32 start, s32 len) {
    kflock l = {type, SEEK_SET, start, len, 0, 0, {}};
    return sys_fcntl(fd, cmd, reinterpret_cast<unsigned long>(&l));
}

// Open-file-description locks: fcntl64 and its 64-bit record only.
long ofd(int fd, unsigned cmd, kflock64* l) { return sys_fcntl64(fd, cmd, reinterpret_cast<unsigned long>(l)); }

// A POSIX request for the lock core with an arbitrary owner.
void make_req(file_lock* fl, file* f, void* owner, u8 type, loff_t start, loff_t end, u32 extra = 0) {
    locks_init_lock(fl);
    fl->fl_flags = FL_POSIX | extra;
    fl->fl_owner = owner;
    fl->fl_file = f;
    fl->fl_type = type;
    fl->fl_start = start;
    fl->fl_end = end;
    fl->fl_pid = 100;
}

// The POSIX list of an inode as "type:start-end" words.
void posix_list(inode* i, char* out, size_t n) {
    out[0] = 0;
    if (!i->i_flctx) return;
    file_lock* fl;
    size_t len = 0;
    list_for_each_entry(fl, &i->i_flctx->flc_posix, fl_list) {
        len += snprintf(out + len, n - len, "%s%c:%lld-%lld", len ? " " : "", "RWU"[fl->fl_type],
                        static_cast<long long>(fl->fl_start), static_cast<long long>(fl->fl_end));
    }
}

// A file whose lock operation first does what a second thread of the
// process may do meanwhile: close a descriptor of the file (which drops
// the process's locks on it) and take a new process lock on 0..9.
int close_during_lock = -1;
int closing_lock(file* f, int cmd, file_lock* fl) {
    if (close_during_lock >= 0) {
        ignore_result(sys_close(static_cast<unsigned>(close_during_lock)));
        close_during_lock = -1;
        file_lock other;
        make_req(&other, f, current->files, F_RDLCK, 0, 9);
        ignore_result(posix_lock_file(f, &other, nullptr));
    }
    if (cmd == F_GETLK) {
        posix_test_lock(f, fl);
        return 0;
    }
    return posix_lock_file(f, fl, nullptr);
}
const file_operations closing_lock_fops = {.lock = closing_lock};

}  // namespace

// An open-file-description lock set while its descriptor is closed stays
// with the open file, and undoing it does not take the process's lock
// that was set on the range meanwhile.
KTEST_SUITE(ofd_lock_meets_a_close) {
    kernel_ds_scope ds;
    int fd = anon_inode_getfd("[lock-race]", &closing_lock_fops, nullptr, O_RDWR);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    inode* i = file_inode(f);
    int fd2 = static_cast<int>(sys_dup(static_cast<unsigned>(fd)));
    KT_ASSERT(t, fd2 >= 0);
    close_during_lock = fd2;
    kflock64 l = {F_RDLCK, SEEK_SET, 0, 0, 10, 0, 0};
    KT_EXPECT_EQ(t, ofd(fd2, F_OFD_SETLK, &l), 0);
    char got[64];
    posix_list(i, got, sizeof(got));
    KT_EXPECT_STREQ(t, got, "R:0-9 R:0-9");
    // The process's lock goes with its descriptor, the open file's with
    // the file.
    fput(f);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    posix_list(i, got, sizeof(got));
    KT_EXPECT_STREQ(t, got, "");
}

KTEST_SUITE(posix_lock_ranges) {
    kernel_ds_scope ds;
    scratch_fs fs("locks1");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "0123456789") == 10);
    int fd = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDWR, 0));
    KT_ASSERT(t, fd >= 0);
    file* f = fget(fd);
    inode* i = file_inode(f);
    void* me = current->files;
    // Steps applied in order by one owner, and the list after each.
    struct {
        u8 type;
        loff_t start, end;
        const char* after;
    } steps[] = {
        {F_RDLCK, 0, 9, "R:0-9"},
        {F_RDLCK, 10, 19, "R:0-19"},                 // adjacent: merged
        {F_WRLCK, 5, 14, "R:0-4 W:5-14 R:15-19"},    // inside: split in three
        {F_UNLCK, 5, 14, "R:0-4 R:15-19"},
        {F_UNLCK, 30, 40, "R:0-4 R:15-19"},          // nothing there: fine
        {F_WRLCK, 0, 19, "W:0-19"},                  // covers both: replaces
        {F_RDLCK, 50, OFFSET_MAX, "W:0-19 R:50-9223372036854775807"},
        {F_UNLCK, 0, OFFSET_MAX, ""},
    };
    char got[128];
    for (auto& s : steps) {
        file_lock req;
        make_req(&req, f, me, s.type, s.start, s.end);
        KT_EXPECT_EQ(t, posix_lock_file(f, &req, nullptr), 0);
        posix_list(i, got, sizeof(got));
        KT_EXPECT_STREQ(t, got, s.after);
    }
    file_lock req;
    make_req(&req, f, me, F_UNLCK, 0, 5, FL_EXISTS);
    KT_EXPECT_EQ(t, posix_lock_file(f, &req, nullptr), -ENOENT);

    // Tests: the caller's own lock is no conflict; another owner's is
    // reported with its holder; an open-file-description holder shows -1.
    KT_EXPECT_EQ(t, setlk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
    kflock q = {F_WRLCK, SEEK_SET, 0, 0, 0, 0, {}};
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GETLK, reinterpret_cast<unsigned long>(&q)), 0);
    KT_EXPECT_EQ(t, q.l_type, F_UNLCK);
    int fd2 = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDWR, 0));
    kflock64 oq = {F_RDLCK, SEEK_SET, 0, 5, 1, 0, 0};
    KT_EXPECT_EQ(t, ofd(fd2, F_OFD_GETLK, &oq), 0);
    KT_EXPECT_EQ(t, oq.l_type, F_WRLCK);
    KT_EXPECT(t, oq.l_start == 0 && oq.l_len == 10 && oq.l_pid == current->tgid);
    kflock64 want = {F_RDLCK, SEEK_SET, 0, 5, 1, 0, 0};
    KT_EXPECT_EQ(t, ofd(fd2, F_OFD_SETLK, &want), -EAGAIN);
    kflock64 bad = {F_RDLCK, SEEK_SET, 0, 20, 1, 7, 0};
    KT_EXPECT_EQ(t, ofd(fd2, F_OFD_SETLK, &bad), -EINVAL);
    // Plain fcntl knows none of the three commands.
    const unsigned ofd_cmds[] = {F_OFD_GETLK, F_OFD_SETLK, F_OFD_SETLKW};
    for (unsigned cmd : ofd_cmds)
        KT_EXPECT_EQ(t, sys_fcntl(fd2, cmd, reinterpret_cast<unsigned long>(&q)), -EINVAL);
    struct {
        s16 type, whence;
        s32 start, len;
        long result;
    } ranges[] = {{F_RDLCK, 3, 0, 1, -EINVAL}, {F_RDLCK, SEEK_SET, -1, 1, -EINVAL},
                  {5, SEEK_SET, 0, 1, -EINVAL}, {F_RDLCK, SEEK_SET, 100, -101, -EINVAL},
                  {F_RDLCK, SEEK_END, 5, 2, 0}};
    for (auto& r : ranges) {
        kflock64 l = {r.type, r.whence, 0, r.start, r.len, 0, 0};
        KT_EXPECT_EQ(t, ofd(fd2, F_OFD_SETLK, &l), r.result);
    }
    // An open-file-description lock past 2 GiB cannot be told in the small record.
    kflock64 far = {F_WRLCK, SEEK_SET, 0, 0xC0000000LL, 10, 0, 0};
    KT_EXPECT_EQ(t, sys_fcntl64(fd2, F_OFD_SETLK, reinterpret_cast<unsigned long>(&far)), 0);
    q = {F_WRLCK, SEEK_SET, 0x7ffffff0, 0, 0, 0, {}};
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GETLK, reinterpret_cast<unsigned long>(&q)), -EOVERFLOW);
    kflock64 q64 = {F_WRLCK, SEEK_SET, 0, 100, 0, 0, 0};
    KT_EXPECT_EQ(t, sys_fcntl64(fd, F_GETLK64, reinterpret_cast<unsigned long>(&q64)), 0);
    KT_EXPECT(t, q64.l_start == 0xC0000000LL && q64.l_pid == -1);
    // Write locks need a writable open.
    int rfd = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_EXPECT_EQ(t, setlk(rfd, F_SETLK, F_WRLCK, 0, 1), -EBADF);

    // Closing any descriptor drops the process's POSIX locks, not the open
    // file's own locks, which go with its last close.
    KT_EXPECT_EQ(t, sys_close(rfd), 0);
    posix_list(i, got, sizeof(got));
    KT_EXPECT_STREQ(t, got, "R:15-16 W:3221225472-3221225481");
    KT_EXPECT_EQ(t, sys_close(fd2), 0);
    posix_list(i, got, sizeof(got));
    KT_EXPECT_STREQ(t, got, "");
    fput(f);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
}

KTEST_SUITE(posix_lock_deadlock) {
    kernel_ds_scope ds;
    scratch_fs fs("locks2");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "x") == 1);
    int fd = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDWR, 0));
    file* f = fget(fd);
    // Owners 1..13 each hold byte n; owner n+1 waits for byte n: a chain.
    constexpr int N = 13;
    char owners[N + 1];
    file_lock held[N + 1], wait[N + 1];
    for (int n = 1; n <= N; n++) {
        make_req(&held[n], f, &owners[n], F_WRLCK, n, n);
        KT_EXPECT_EQ(t, posix_lock_file(f, &held[n], nullptr), 0);
    }
    for (int n = 1; n < 3; n++) {
        make_req(&wait[n + 1], f, &owners[n + 1], F_WRLCK, n, n, FL_SLEEP);
        KT_EXPECT_EQ(t, posix_lock_file(f, &wait[n + 1], nullptr), 1);  // queued
    }
    // Owner 1 asking for owner 3's byte closes the cycle 1 -> 3 -> 2 -> 1.
    file_lock req;
    make_req(&req, f, &owners[1], F_WRLCK, 3, 3, FL_SLEEP);
    file_lock conf;
    locks_init_lock(&conf);
    KT_EXPECT_EQ(t, posix_lock_file(f, &req, &conf), -EDEADLK);
    KT_EXPECT(t, conf.fl_owner == &owners[3] && conf.fl_start == 3);
    // A cycle through more owners than the check follows goes unseen.
    for (int n = 3; n < N; n++) {
        make_req(&wait[n + 1], f, &owners[n + 1], F_WRLCK, n, n, FL_SLEEP);
        KT_EXPECT_EQ(t, posix_lock_file(f, &wait[n + 1], nullptr), 1);
    }
    make_req(&req, f, &owners[1], F_WRLCK, 12, 12, FL_SLEEP);
    KT_EXPECT_EQ(t, posix_lock_file(f, &req, nullptr), -EDEADLK);
    make_req(&req, f, &owners[1], F_WRLCK, N, N, FL_SLEEP);
    KT_EXPECT_EQ(t, posix_lock_file(f, &req, nullptr), 1);
    KT_EXPECT_EQ(t, posix_unblock_lock(&req), 0);
    KT_EXPECT_EQ(t, posix_unblock_lock(&req), -ENOENT);
    // Unlocking byte 1 wakes (detaches) its waiter only.
    file_lock un;
    make_req(&un, f, &owners[1], F_UNLCK, 1, 1);
    KT_EXPECT_EQ(t, posix_lock_file(f, &un, nullptr), 0);
    KT_EXPECT(t, wait[2].fl_next == nullptr && wait[3].fl_next != nullptr);
    for (int n = 3; n <= N; n++) KT_EXPECT_EQ(t, posix_unblock_lock(&wait[n]), 0);
    for (int n = 1; n <= N; n++) {
        make_req(&un, f, &owners[n], F_UNLCK, 0, OFFSET_MAX);
        KT_EXPECT_EQ(t, posix_lock_file(f, &un, nullptr), 0);
    }
    KT_EXPECT(t, list_empty(&file_inode(f)->i_flctx->flc_posix));
    fput(f);
    ignore_result(sys_close(fd));
}

KTEST_SUITE(flock_and_proc_locks) {
    kernel_ds_scope ds;
    scratch_fs fs("locks3");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "x") == 1);
    int a = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDWR, 0));
    int b = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    int p = static_cast<int>(sys_openat(AT_FDCWD, path, O_PATH, 0));
    KT_EXPECT_EQ(t, sys_flock(p, LOCK_SH), -EBADF);
    // Open for neither reading nor writing (access mode 3): a bad
    // operation is EINVAL before the mode is looked at.
    int n = static_cast<int>(sys_openat(AT_FDCWD, path, 3, 0));
    KT_EXPECT_EQ(t, sys_flock(n, LOCK_SH), -EBADF);
    KT_EXPECT_EQ(t, sys_flock(n, 3), -EINVAL);
    KT_EXPECT_EQ(t, sys_flock(n, LOCK_UN), 0);
    ignore_result(sys_close(n));
    KT_EXPECT_EQ(t, sys_flock(a, 3), -EINVAL);
    KT_EXPECT_EQ(t, sys_flock(a, LOCK_SH), 0);
    KT_EXPECT_EQ(t, sys_flock(b, LOCK_SH | LOCK_NB), 0);
    // Converting to exclusive gives up the shared lock first, then fails.
    KT_EXPECT_EQ(t, sys_flock(a, LOCK_EX | LOCK_NB), -EAGAIN);
    KT_EXPECT_EQ(t, sys_flock(b, LOCK_EX | LOCK_NB), 0);
    KT_EXPECT_EQ(t, sys_flock(a, LOCK_SH | LOCK_NB), -EAGAIN);
    KT_EXPECT_EQ(t, setlk(a, F_SETLK, F_WRLCK, 0, 0), 0);  // the two kinds do not meet

    char* text = static_cast<char*>(kmalloc(1024, GFP_KERNEL));
    KT_ASSERT(t, text);
    ignore_result(sys_mkdir("/proclk", 0755));
    KT_ASSERT(t, sys_mount("proc", "/proclk", "proc", 0, nullptr) == 0);
    KT_EXPECT(t, read_file("/proclk/locks", text, 1024) > 0);
    ignore_result(sys_umount("/proclk", MNT_DETACH));
    ignore_result(sys_rmdir("/proclk"));
    file* fa = fget(a);
    inode* i = file_inode(fa);
    char want[160];
    dev_t dev = i->i_sb->s_dev;
    snprintf(want, sizeof(want), "FLOCK  ADVISORY  WRITE %d %02x:%02x:%ld 0 EOF\n", current->tgid,
             static_cast<unsigned>(dev >> 20), static_cast<unsigned>(dev & 0xfffff), static_cast<long>(i->i_ino));
    KT_EXPECT(t, strstr(text, want) != nullptr);
    snprintf(want, sizeof(want), "POSIX  ADVISORY  WRITE %d %02x:%02x:%ld 0 EOF\n", current->tgid,
             static_cast<unsigned>(dev >> 20), static_cast<unsigned>(dev & 0xfffff), static_cast<long>(i->i_ino));
    KT_EXPECT(t, strstr(text, want) != nullptr);
    fput(fa);
    kfree(text);
    // The last close of an open file releases its BSD lock.
    KT_EXPECT_EQ(t, sys_close(b), 0);
    KT_EXPECT_EQ(t, sys_flock(a, LOCK_EX | LOCK_NB), 0);
    KT_EXPECT_EQ(t, sys_flock(a, LOCK_UN), 0);
    ignore_result(sys_close(a));
    ignore_result(sys_close(p));
}

KTEST_SUITE(leases_and_grace) {
    kernel_ds_scope ds;
    scratch_fs fs("locks4");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "x") == 1);
    int r = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_GETLEASE, 0), F_UNLCK);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, 7), -EINVAL);
    // A write lease wants no other open; a read lease no writer.
    // (ramfs pins its dentries, so a write lease is refused here even alone.)
    int r2 = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_WRLCK), -EAGAIN);
    KT_EXPECT_EQ(t, sys_close(r2), 0);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_UNLCK), -EAGAIN);
    int w = static_cast<int>(sys_openat(AT_FDCWD, path, O_WRONLY, 0));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_RDLCK), -EAGAIN);
    KT_EXPECT_EQ(t, sys_close(w), 0);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_RDLCK), 0);

    // A writer's open breaks the lease: the holder gets SIGIO, a
    // non-blocking opener EWOULDBLOCK; readers pass.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGIO);
    ignore_result(sigprocmask(1, &mask, &old));
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, path, O_WRONLY | O_NONBLOCK, 0), -EWOULDBLOCK);
    KT_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGIO) ||
                     sigismember(&current->pending.signal, SIGIO));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_GETLEASE, 0), F_UNLCK);
    long rd = sys_openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, 0);
    KT_EXPECT(t, rd >= 0);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_UNLCK), 0);
    w = static_cast<int>(sys_openat(AT_FDCWD, path, O_WRONLY | O_NONBLOCK, 0));
    KT_EXPECT(t, w >= 0);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
    ignore_result(sys_close(static_cast<unsigned>(rd)));
    ignore_result(sys_close(w));
    ignore_result(sys_close(r));

    // Grace periods: any registered manager keeps the namespace in grace.
    grace_registration a, b, never;
    INIT_LIST_HEAD(&a.list);
    INIT_LIST_HEAD(&b.list);
    INIT_LIST_HEAD(&never.list);
    KT_EXPECT_EQ(t, locks_in_grace(nullptr), 0);
    locks_start_grace(nullptr, &a);
    locks_start_grace(nullptr, &b);
    locks_end_grace(&a);
    KT_EXPECT_EQ(t, locks_in_grace(nullptr), 1);
    locks_end_grace(&a);
    locks_end_grace(&never);
    KT_EXPECT_EQ(t, locks_in_grace(nullptr), 1);
    locks_end_grace(&b);
    KT_EXPECT_EQ(t, locks_in_grace(nullptr), 0);
}

namespace {

int truncated;  // set by the truncating thread once its call returned

int lease_truncator(void* path) {
    kernel_ds_scope ds;
    long n = sys_truncate(static_cast<const char*>(path), 0);
    write_once(truncated, 1);
    do_exit(n == 0 ? 0 : 1 << 8);
}

}  // namespace

// A lease set again through another descriptor of its open file is
// broken with that descriptor's number (what F_SETSIG's handler sees).
KTEST_SUITE(lease_names_its_latest_descriptor) {
    kernel_ds_scope ds;
    scratch_fs fs("locks6");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "x") == 1);
    int r = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_ASSERT(t, r >= 0);
    int r2 = static_cast<int>(sys_dup(static_cast<unsigned>(r)));
    KT_ASSERT(t, r2 >= 0);
    KT_ASSERT(t, sys_fcntl(r, F_SETLEASE, F_RDLCK) == 0);
    KT_ASSERT(t, sys_fcntl(r2, F_SETLEASE, F_RDLCK) == 0);
    file* f = fget(static_cast<unsigned>(r));
    file_lock_ctx* ctx = file_inode(f)->i_flctx;
    KT_ASSERT(t, ctx && !list_empty(&ctx->flc_lease));
    file_lock* lease = list_first_entry(&ctx->flc_lease, file_lock, fl_list);
    KT_EXPECT(t, lease->fl_file == f && list_is_singular(&ctx->flc_lease));
    KT_EXPECT_EQ(t, lease->fl_fasync_fd, r2);
    fput(f);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_UNLCK), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(r2)), 0);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(r)), 0);
}

// A truncation by name breaks a read lease and waits for the holder to
// let go, as an open for writing does.
KTEST_SUITE(truncate_breaks_lease) {
    kernel_ds_scope ds;
    scratch_fs fs("locks5");
    KT_ASSERT(t, fs.ok());
    static char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "xyz") == 3);
    int r = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_ASSERT(t, r >= 0);
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGIO);
    ignore_result(sigprocmask(1, &mask, &old));
    KT_ASSERT(t, sys_fcntl(r, F_SETLEASE, F_RDLCK) == 0);
    truncated = 0;
    int pid = kernel_thread(lease_truncator, path, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    msleep(20);
    KT_EXPECT_EQ(t, read_once(truncated), 0);
    KT_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGIO) ||
                     sigismember(&current->pending.signal, SIGIO));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_UNLCK), 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64(path, &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 0);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
    ignore_result(sys_close(static_cast<unsigned>(r)));
}

// An open for writing that cannot have write access (the file is being
// run) fails with ETXTBSY and leaves a read lease alone: the lease is
// broken only for an open that would go on.
KTEST_SUITE(refused_writer_keeps_lease) {
    kernel_ds_scope ds;
    scratch_fs fs("locks7");
    KT_ASSERT(t, fs.ok());
    char path[64];
    KT_ASSERT(t, write_file(fs.at("f", path, sizeof(path)), "x") == 1);
    int r = static_cast<int>(sys_openat(AT_FDCWD, path, O_RDONLY, 0));
    KT_ASSERT(t, r >= 0);
    KT_ASSERT(t, sys_fcntl(r, F_SETLEASE, F_RDLCK) == 0);
    file* f = fget(static_cast<unsigned>(r));
    KT_ASSERT(t, deny_write_access(f) == 0);
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGIO);
    ignore_result(sigprocmask(1, &mask, &old));
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, path, O_WRONLY | O_NONBLOCK, 0), -ETXTBSY);
    KT_EXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGIO) &&
                     !sigismember(&current->pending.signal, SIGIO));
    KT_EXPECT_EQ(t, sys_fcntl(r, F_GETLEASE, 0), F_RDLCK);
    allow_write_access(f);
    fput(f);
    KT_EXPECT_EQ(t, sys_fcntl(r, F_SETLEASE, F_UNLCK), 0);
    flush_signals(current);
    ignore_result(sigprocmask(3, &old, nullptr));
    ignore_result(sys_close(static_cast<unsigned>(r)));
}
