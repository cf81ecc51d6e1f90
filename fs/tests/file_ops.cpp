// Open flags, reading and writing through the page cache, descriptors,
// directory records and stat on ramfs.
#include <ulvek/cred.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_stack.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>

#include "fixture.h"

extern "C" long sys_fsync(unsigned int fd);
extern "C" long sys_fdatasync(unsigned int fd);
extern "C" long sys_pipe2(int* fds, int flags);

KTEST_SUITE(open_flags_table) {
    kernel_ds_scope ds;
    scratch_fs w("o");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/o/f", "hello") == 5);
    KT_ASSERT(t, sys_mkdir("/o/d", 0755) == 0);
    KT_ASSERT(t, sys_symlink("f", "/o/l") == 0);
    KT_ASSERT(t, sys_mknod("/o/s", S_IFSOCK | 0600, 0) == 0);
    struct {
        const char* name;
        int flags;
        long err;  // 0: the open succeeds
    } cases[] = {
        {"/o/f", O_RDONLY, 0},
        {"/o/new", O_RDONLY, -ENOENT},
        {"/o/new1", O_WRONLY | O_CREAT, 0},
        {"/o/f", O_WRONLY | O_CREAT | O_EXCL, -EEXIST},
        {"/o/l", O_RDONLY | O_CREAT | O_EXCL, -EEXIST},
        {"/o/d", O_WRONLY, -EISDIR},
        {"/o/d", O_RDONLY | O_CREAT, -EISDIR},
        {"/o/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
        {"/o/l", O_RDONLY | O_NOFOLLOW, -ELOOP},
        {"/o/l", O_PATH | O_NOFOLLOW, 0},
        {"/o/d", O_PATH, 0},
        {"/o/x/", O_WRONLY | O_CREAT, -EISDIR},
        {"/o/f/", O_RDONLY, -ENOTDIR},
        {"/o/f", O_TMPFILE | O_RDONLY, -EINVAL},
        {"/o/s", O_RDONLY, -ENXIO},  // a socket is reached by connect, not open
        {"/o/s", O_PATH, 0},
    };
    for (auto& c : cases) {
        long fd = sys_openat(AT_FDCWD, c.name, c.flags, 0644);
        if (c.err) {
            if (!KT_EXPECT_EQ(t, fd, c.err)) printk("  open %s %x\n", c.name, c.flags);
        } else if (KT_EXPECT(t, fd >= 0)) {
            ignore_result(sys_close(fd));
        } else {
            printk("  open %s %x: %ld\n", c.name, c.flags, fd);
        }
    }
    // An unnamed file is opened like a named one: O_DIRECT is refused
    // where the file system cannot move data past the page cache.
    {
        scratch_fs tw("ot", "tmpfs");
        KT_ASSERT(t, tw.ok());
        KT_EXPECT_EQ(t, write_file("/ot/f", ""), 0);
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/ot/f", O_RDWR | O_DIRECT, 0), -EINVAL);
        KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/ot", O_TMPFILE | O_RDWR | O_DIRECT, 0600), -EINVAL);
        long tfd = sys_openat(AT_FDCWD, "/ot", O_TMPFILE | O_RDWR, 0600);
        KT_EXPECT(t, tfd >= 0);
        if (tfd >= 0) ignore_result(sys_close(tfd));
    }
    // O_PATH files do no I/O; O_TRUNC empties; O_APPEND writes at the end.
    char buf[32];
    long fd = sys_openat(AT_FDCWD, "/o/f", O_PATH, 0);
    KT_EXPECT_EQ(t, sys_read(fd, buf, 4), -EBADF);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, write_file("/o/f", "++", O_WRONLY | O_APPEND), 2);
    KT_EXPECT_EQ(t, read_file("/o/f", buf, sizeof(buf)), 7);
    KT_EXPECT_STREQ(t, buf, "hello++");
    KT_EXPECT_EQ(t, write_file("/o/f", "x", O_WRONLY | O_TRUNC), 1);
    KT_EXPECT_EQ(t, read_file("/o/f", buf, sizeof(buf)), 1);
    // The creation mode goes through the umask.
    int old = sys_umask(027);
    KT_EXPECT_EQ(t, write_file("/o/m", "", O_WRONLY | O_CREAT), 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/o/m", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, S_IFREG | 0640u);
    ignore_result(sys_umask(old));
    // Write on a read-only open, read on a write-only open.
    fd = sys_openat(AT_FDCWD, "/o/f", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "a", 1), -EBADF);
    ignore_result(sys_close(fd));
    fd = sys_openat(AT_FDCWD, "/o/f", O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_read(fd, buf, 1), -EBADF);
    ignore_result(sys_close(fd));
}

// Growing a file past the task's file-size limit raises SIGXFSZ and fails
// with EFBIG; shrinking, or growing up to the limit, does not.
KTEST_SUITE(truncate_file_size_limit) {
    kernel_ds_scope ds;
    scratch_fs w("fz");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/fz/f", "0123456789") == 10);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    KT_ASSERT(t, sigprocmask(1 /* SIG_BLOCK */, &set, &old) == 0);
    allow_signal(SIGXFSZ);
    rlimit* lim = &current->signal->rlim[RLIMIT_FSIZE];
    const unsigned long saved = lim->rlim_cur;
    lim->rlim_cur = 4096;
    const struct {
        long len;
        long expect;
        bool signalled;
    } cases[] = {{5, 0, false}, {4096, 0, false}, {4097, -EFBIG, true}, {100, 0, false}};
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, sys_truncate("/fz/f", c.len), c.expect);
        spin_lock_irq(&current->sighand->siglock);
        const bool got = sigismember(&current->pending.signal, SIGXFSZ);
        sigdelset(&current->pending.signal, SIGXFSZ);
        recalc_sigpending();
        spin_unlock_irq(&current->sighand->siglock);
        if (!KT_EXPECT_EQ(t, got, c.signalled)) printk("  truncate to %ld\n", c.len);
    }
    lim->rlim_cur = saved;
    kernel_sigaction(SIGXFSZ, SIG_DFL);
    ignore_result(sigprocmask(3 /* SIG_SETMASK */, &old, nullptr));
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/fz/f", &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 100);
}

KTEST_SUITE(read_write_seek_page_cache) {
    kernel_ds_scope ds;
    scratch_fs w("rw");
    KT_ASSERT(t, w.ok());
    // Three pages and a bit, written across page boundaries.
    constexpr size_t n = 3 * 4096 + 100;
    auto* data = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    auto* back = static_cast<char*>(kmalloc(n, GFP_KERNEL));
    KT_ASSERT(t, data && back);
    for (size_t k = 0; k < n; k++) data[k] = static_cast<char>(k * 7 + 3);
    long fd = sys_openat(AT_FDCWD, "/rw/f", O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, data, 5000), 5000);
    KT_EXPECT_EQ(t, sys_write(fd, data + 5000, n - 5000), static_cast<long>(n - 5000));
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), static_cast<long>(n));
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
    KT_EXPECT_EQ(t, sys_read(fd, back, n + 50), static_cast<long>(n));
    KT_EXPECT_EQ(t, memcmp(data, back, n), 0);
    KT_EXPECT_EQ(t, sys_read(fd, back, 10), 0);  // end of file
    // Positional reads leave the position alone.
    KT_EXPECT_EQ(t, sys_pread64(fd, back, 10, 0, 4090, 0), 10);
    KT_EXPECT_EQ(t, memcmp(back, data + 4090, 10), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), static_cast<long>(n));
    // A hole reads as zeros; seeking past the end and writing extends.
    KT_EXPECT_EQ(t, sys_lseek(fd, 20000, SEEK_SET), 20000);
    KT_EXPECT_EQ(t, sys_write(fd, "Z", 1), 1);
    KT_EXPECT_EQ(t, sys_pread64(fd, back, 8, 0, 19990, 0), 8);
    const char zeros[8] = {};
    KT_EXPECT_EQ(t, memcmp(back, zeros, 8), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, -1, SEEK_SET), -EINVAL);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, 7), -EINVAL);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), 20001);
    // Truncation drops the tail and zeroes the rest of the last page.
    KT_EXPECT_EQ(t, sys_truncate("/rw/f", 4100), 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(fd, &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 4100);
    KT_EXPECT_EQ(t, sys_truncate("/rw/f", 8192), 0);
    KT_EXPECT_EQ(t, sys_pread64(fd, back, 8, 0, 4100, 0), 8);
    KT_EXPECT_EQ(t, memcmp(back, zeros, 8), 0);
    KT_EXPECT_EQ(t, sys_truncate("/rw/f", -1), -EINVAL);
    KT_EXPECT_EQ(t, sys_truncate("/rw", 0), -EISDIR);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    KT_EXPECT_EQ(t, sys_close(fd), -EBADF);
    kfree(data);
    kfree(back);
}

KTEST_SUITE(descriptor_table) {
    kernel_ds_scope ds;
    scratch_fs w("dt");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/dt/f", "0123456789") == 10);
    long a = sys_openat(AT_FDCWD, "/dt/f", O_RDONLY, 0);
    KT_ASSERT(t, a >= 0);
    // Duplicates share the position; the lowest free number is taken.
    long b = sys_dup(a);
    KT_EXPECT(t, b > a);
    char c;
    KT_EXPECT_EQ(t, sys_read(a, &c, 1), 1);
    KT_EXPECT_EQ(t, sys_read(b, &c, 1), 1);
    KT_EXPECT_EQ(t, c, '1');
    KT_EXPECT_EQ(t, sys_dup2(a, 60), 60);  // beyond the first table: it grows
    KT_EXPECT_EQ(t, sys_read(60, &c, 1), 1);
    KT_EXPECT_EQ(t, c, '2');
    KT_EXPECT_EQ(t, sys_dup2(a, a), a);
    KT_EXPECT_EQ(t, sys_dup2(77, 78), -EBADF);
    KT_EXPECT_EQ(t, sys_dup3(a, a, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_dup3(a, 61, 1), -EINVAL);
    KT_EXPECT_EQ(t, sys_dup3(a, 61, O_CLOEXEC), 61);
    KT_EXPECT_EQ(t, sys_fcntl(61, F_GETFD, 0), FD_CLOEXEC);
    KT_EXPECT_EQ(t, sys_fcntl(60, F_GETFD, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_DUPFD, 40), 40);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_DUPFD_CLOEXEC, 40), 41);
    KT_EXPECT_EQ(t, sys_fcntl(41, F_GETFD, 0), FD_CLOEXEC);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_SETFL, O_NONBLOCK | O_APPEND), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_GETFL, 0) & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_NONBLOCK | O_APPEND);
    // The SIGIO owner: a process that exists; a number that names no
    // process group leaves the file without an owner.
    const int me = task_tgid_vnr(current);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_SETOWN, static_cast<unsigned long>(me)), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_GETOWN, 0), me);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_SETOWN, static_cast<unsigned long>(-1234)), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_GETOWN, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_SETSIG, 129), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_SETSIG, 128), 0);
    // Close-on-exec descriptors go at exec; the rest stay.
    do_close_on_exec(current->files);
    KT_EXPECT_EQ(t, sys_fcntl(61, F_GETFD, 0), -EBADF);
    KT_EXPECT_EQ(t, sys_fcntl(41, F_GETFD, 0), -EBADF);
    KT_EXPECT_EQ(t, sys_fcntl(40, F_GETFD, 0), 0);
    const long open_fds[] = {a, b, 40, 60};
    for (long fd : open_fds) KT_EXPECT_EQ(t, sys_close(fd), 0);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_GETFD, 0), -EBADF);
}

// nr_open bounds only the growth of a table: descriptors of a table grown
// to its rounded-up capacity stay usable below the open-files limit.
KTEST_SUITE(descriptor_table_nr_open) {
    kernel_ds_scope ds;
    scratch_fs w("dn");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/dn/f", "x") == 1);
    long a = sys_openat(AT_FDCWD, "/dn/f", O_RDONLY, 0);
    KT_ASSERT(t, a >= 0);
    const unsigned saved_nr_open = sysctl_nr_open;
    rlimit& lim = current->signal->rlim[RLIMIT_NOFILE];
    const rlimit saved_lim = lim;
    lim.rlim_cur = 2048;
    sysctl_nr_open = 1000;
    const bool small = current->files->fdt->max_fds < 1000;
    if (small) KT_EXPECT_EQ(t, sys_dup2(a, 1000), -EBADF);  // growth past nr_open
    KT_EXPECT_EQ(t, sys_dup2(a, 999), 999);
    KT_EXPECT_EQ(t, current->files->fdt->max_fds, 1024u);
    KT_EXPECT_EQ(t, sys_dup2(a, 1000), 1000);
    KT_EXPECT_EQ(t, sys_fcntl(a, F_DUPFD, 1000), 1001);
    KT_EXPECT_EQ(t, sys_dup2(a, 1024), -EBADF);
    // A fork copies the table up to its last open descriptor: with nr_open
    // lowered below that it fails, and once the high descriptors are closed
    // the copy is a small table again.
    sysctl_nr_open = 100;
    int err = 0;
    KT_EXPECT(t, dup_fd(current->files, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EMFILE);
    const long high[] = {999, 1000, 1001};
    for (long fd : high) KT_EXPECT_EQ(t, sys_close(fd), 0);
    files_struct* copy = dup_fd(current->files, &err);
    KT_EXPECT_EQ(t, err, 0);
    if (copy) {
        KT_EXPECT(t, copy->fdt->max_fds <= 128);
        KT_EXPECT(t, fcheck_files(copy, static_cast<unsigned>(a)) == fcheck_files(current->files, static_cast<unsigned>(a)));
        put_files_struct(copy);
    }
    sysctl_nr_open = saved_nr_open;
    lim = saved_lim;
    KT_EXPECT_EQ(t, sys_close(a), 0);
}

namespace {

// Walks getdents64 records: counts them and checks their layout.
int count_dirents64(ktest* t, const char* buf, long len, bool* saw) {
    int n = 0;
    for (long off = 0; off < len;) {
        u16 reclen;
        memcpy(&reclen, buf + off + 16, 2);
        const char* name = buf + off + 19;
        KT_EXPECT_EQ(t, reclen % 8, 0);
        KT_EXPECT_EQ(t, static_cast<u16>((strlen(name) + 27) & ~7u), reclen);
        if (!strcmp(name, "a")) {
            KT_EXPECT_EQ(t, reclen, 24);
            KT_EXPECT_EQ(t, buf[off + 18], static_cast<char>(DT_REG));
            *saw = true;
        }
        off += reclen;
        n++;
    }
    return n;
}

}  // namespace

KTEST_SUITE(directory_records) {
    kernel_ds_scope ds;
    scratch_fs w("gd");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/gd/a", "") == 0);
    KT_ASSERT(t, sys_mkdir("/gd/eightchr", 0755) == 0);
    char buf[512];
    long fd = sys_openat(AT_FDCWD, "/gd", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    long len = sys_getdents64(fd, buf, sizeof(buf));
    bool saw = false;
    KT_EXPECT_EQ(t, count_dirents64(t, buf, len, &saw), 4);  // ".", "..", "a", "eightchr"
    KT_EXPECT(t, saw);
    KT_EXPECT_EQ(t, sys_getdents64(fd, buf, sizeof(buf)), 0);
    // Entries removed or added after the start are seen from a rewind.
    KT_EXPECT_EQ(t, sys_unlink("/gd/a"), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
    len = sys_getdents64(fd, buf, sizeof(buf));
    saw = false;
    KT_EXPECT_EQ(t, count_dirents64(t, buf, len, &saw), 3);
    KT_EXPECT(t, !saw);
    // The 32-bit record: a buffer too small for the first one is EINVAL.
    KT_EXPECT_EQ(t, sys_lseek(fd, 2, SEEK_SET), 2);
    KT_EXPECT_EQ(t, sys_getdents(fd, buf, 16), -EINVAL);
    KT_EXPECT_EQ(t, sys_getdents(fd, buf, 20), 20);
    KT_EXPECT_STREQ(t, buf + 10, "eightchr");
    KT_EXPECT_EQ(t, buf[19], static_cast<char>(DT_DIR));
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    fd = sys_openat(AT_FDCWD, "/gd/eightchr/../eightchr", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_getdents64(fd, nullptr, 0), -EINVAL);
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, sys_getdents64(999, buf, sizeof(buf)), -EBADF);
}

KTEST_SUITE(stat_records) {
    kernel_ds_scope ds;
    scratch_fs w("st");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/st/f", "12345") == 5);
    KT_ASSERT(t, sys_mknod("/st/c", S_IFCHR | 0600, (4 << 8) | 64) == 0);
    user_stat s32;
    user_stat64 s64;
    KT_EXPECT_EQ(t, sys_newstat("/st/f", &s32), 0);
    KT_EXPECT_EQ(t, s32.st_size, 5u);
    KT_EXPECT_EQ(t, s32.st_nlink, 1u);
    KT_EXPECT_EQ(t, s32.st_mode, S_IFREG | 0644u);
    KT_EXPECT_EQ(t, sys_newstat("/st/c", &s32), 0);
    KT_EXPECT_EQ(t, s32.st_rdev, (4u << 8) | 64u);
    KT_EXPECT_EQ(t, sys_stat64("/st/c", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_rdev, (4u << 8) | 64u);
    // A major above 255 does not fit the old record.
    KT_ASSERT(t, sys_mknod("/st/big", S_IFCHR | 0600, (300 << 8) | 1) == 0);
    KT_EXPECT_EQ(t, sys_newstat("/st/big", &s32), -EOVERFLOW);
    KT_EXPECT_EQ(t, sys_stat64("/st/big", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_rdev, (300u << 8) | 1u);
    KT_EXPECT_EQ(t, sys_mknod("/st/d", S_IFDIR | 0600, 0), -EPERM);
    KT_EXPECT_EQ(t, sys_mknod("/st/x", 0170000, 0), -EINVAL);
    // Directories count their subdirectories' "..".
    KT_ASSERT(t, sys_mkdir("/st/sub", 0755) == 0);
    KT_EXPECT_EQ(t, sys_stat64("/st", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_nlink, 3u);
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, "/st/f", 0600), 0);
    KT_EXPECT_EQ(t, sys_stat64("/st/f", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_mode, S_IFREG | 0600u);
    KT_EXPECT_EQ(t, sys_stat64("/st/f", reinterpret_cast<user_stat64*>(0x7ffff000)), -EFAULT);
    // Explicit times; an omitted one stays; a bad nanosecond count is refused.
    timespec times[2] = {{1000, 5}, {2000, 7}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), 0);
    KT_EXPECT_EQ(t, sys_stat64("/st/f", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_atime, 1000);
    KT_EXPECT_EQ(t, s64.st_mtime_nsec, 7);
    times[0] = {3000, (1 << 30) - 2};
    times[1] = {4000, 0};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), 0);
    KT_EXPECT_EQ(t, sys_stat64("/st/f", &s64), 0);
    KT_EXPECT_EQ(t, s64.st_atime, 1000);
    KT_EXPECT_EQ(t, s64.st_mtime, 4000);
    times[1].tv_nsec = 1000000000;
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), -EINVAL);
    // No name is the descriptor's own file, but not the working directory.
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, nullptr, nullptr, 0), -EFAULT);
    // "Now" on an immutable file is refused as a permission matter, also
    // when both times say "now".
    file* f = filp_open("/st/f", O_RDONLY, 0);
    KT_ASSERT(t, !IS_ERR(f));
    file_inode(f)->i_flags |= S_IMMUTABLE;
    times[0] = times[1] = {0, (1 << 30) - 1};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", nullptr, 0), -EACCES);
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), -EACCES);
    file_inode(f)->i_flags &= ~S_IMMUTABLE;
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), 0);
    ignore_result(filp_close(f, nullptr));
    // Someone who may write the file but does not own it may set both
    // times to "now", and no other times: one "now" beside an omitted one
    // is a choice of times, as explicit ones are.
    KT_ASSERT(t, sys_fchmodat(AT_FDCWD, "/st/f", 0666) == 0);
    {
        cred* c = prepare_creds();
        c->fsuid = c->euid = 4242;
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        const struct {
            long nsec0, nsec1;
            long err;
        } rows[] = {
            {(1 << 30) - 1, (1 << 30) - 1, 0},        // both now
            {(1 << 30) - 1, (1 << 30) - 2, -EPERM},   // now and omit
            {(1 << 30) - 2, (1 << 30) - 1, -EPERM},   // omit and now
            {5, (1 << 30) - 2, -EPERM},               // a time and omit
        };
        for (const auto& r : rows) {
            times[0] = {0, r.nsec0};
            times[1] = {0, r.nsec1};
            KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", times, 0), r.err);
        }
        KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/st/f", nullptr, 0), 0);
        revert_creds(saved);
    }
}

// Seeks for data and holes (the only hole is at the end), seeks within a
// fixed size, vectors cut to a total, and iterator reads that move the
// position only when they transfer something.
KTEST_SUITE(seek_kinds_and_vector_helpers) {
    kernel_ds_scope ds;
    scratch_fs w("sk");
    KT_ASSERT(t, w.ok());
    long fd = sys_openat(AT_FDCWD, "/sk/f", O_RDWR | O_CREAT, 0600);
    KT_ASSERT(t, fd >= 0);
    KT_ASSERT(t, sys_lseek(fd, 8191, SEEK_SET) == 8191 && sys_write(fd, "e", 1) == 1);
    static const struct {
        long offset;
        unsigned whence;
        long result;
    } seeks[] = {
        {100, SEEK_DATA, 100},     {8191, SEEK_DATA, 8191}, {8192, SEEK_DATA, -ENXIO},
        {-1, SEEK_DATA, -EINVAL},  {100, SEEK_HOLE, 8192},  {8192, SEEK_HOLE, -ENXIO},
        {-5, SEEK_HOLE, 8192},     {0, 5, -EINVAL},
    };
    for (const auto& s : seeks)
        if (!KT_EXPECT_EQ(t, sys_lseek(fd, s.offset, s.whence), s.result))
            printk("  lseek(%ld, %u)\n", s.offset, s.whence);

    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f != nullptr);
    static const struct {
        loff_t offset;
        int whence;
        loff_t result;
    } fixed[] = {
        {10, SEEK_SET, 10}, {5, SEEK_CUR, 15}, {-1, SEEK_END, 99}, {1, SEEK_END, -EINVAL},
        {-1, SEEK_SET, -EINVAL}, {0, SEEK_DATA, -EINVAL}, {0, SEEK_HOLE, -EINVAL},
    };
    for (const auto& s : fixed)
        if (!KT_EXPECT_EQ(t, fixed_size_llseek(f, s.offset, s.whence, 100), s.result))
            printk("  fixed_size_llseek(%lld, %d)\n", s.offset, s.whence);

    // Iterator reads: at the end of file the position stays.
    char buf[8] = {};
    iovec one = {buf, sizeof(buf)};
    iov_iter it;
    loff_t pos = 8188;
    iov_iter_init(&it, READ, &one, 1, sizeof(buf));
    KT_EXPECT_EQ(t, vfs_iter_read(f, &it, &pos), 4);
    KT_EXPECT_EQ(t, pos, 8192);
    KT_EXPECT_EQ(t, buf[3], 'e');
    pos = 9000;
    iov_iter_init(&it, READ, &one, 1, sizeof(buf));
    KT_EXPECT_EQ(t, vfs_iter_read(f, &it, &pos), 0);
    KT_EXPECT_EQ(t, pos, 9000);
    fput(f);
    ignore_result(sys_close(fd));

    static const struct {
        size_t to;
        unsigned long kept;
        size_t last_len;
    } cuts[] = {{0, 1, 0}, {3, 1, 3}, {10, 2, 6}, {14, 2, 10}, {15, 3, 1}, {100, 3, 20}};
    for (const auto& c : cuts) {
        iovec v[3] = {{nullptr, 4}, {nullptr, 10}, {nullptr, 20}};
        unsigned long kept = iov_shorten(v, 3, c.to);
        if (!KT_EXPECT_EQ(t, kept, c.kept) || !KT_EXPECT_EQ(t, v[kept - 1].iov_len, c.last_len))
            printk("  iov_shorten to %zu\n", c.to);
    }
}

namespace {

loff_t fsync_end_seen;
int record_fsync(file*, loff_t, loff_t end, int) {
    fsync_end_seen = end;
    return 0;
}

}  // namespace

// fsync asks the file system for the whole of the file, to the largest
// position; without an fsync operation (a pipe) it is refused.
KTEST_SUITE(fsync_whole_file) {
    kernel_ds_scope ds;
    scratch_fs w("fy");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/fy/f", "x") == 1);
    long fd = sys_openat(AT_FDCWD, "/fy/f", O_RDWR, 0);
    KT_ASSERT(t, fd >= 0);
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f != nullptr);
    static file_operations recording;
    recording = *f->f_op;
    recording.fsync = record_fsync;
    const file_operations* saved = f->f_op;
    f->f_op = &recording;
    fsync_end_seen = 0;
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
    KT_EXPECT_EQ(t, fsync_end_seen, static_cast<loff_t>(0x7fffffffffffffffLL));
    // Times kept lazily are written by fsync, not by fdatasync. The inode
    // is on no writeback list (unhashed), so the test may clear the mark.
    inode* i = file_inode(f);
    KT_ASSERT(t, hlist_unhashed(&i->i_hash));
    const u32 dirty_bits = I_DIRTY_TIME | I_DIRTY_SYNC;
    struct {
        long (*call)(unsigned int);
        u32 state_after;
    } syncs[] = {{sys_fdatasync, I_DIRTY_TIME}, {sys_fsync, I_DIRTY_SYNC}};
    spin_lock(&i->i_lock);
    i->i_state = (i->i_state & ~dirty_bits) | I_DIRTY_TIME;
    spin_unlock(&i->i_lock);
    for (const auto& c : syncs) {
        KT_EXPECT_EQ(t, c.call(static_cast<unsigned>(fd)), 0);
        KT_EXPECT_EQ(t, i->i_state & dirty_bits, c.state_after);
    }
    spin_lock(&i->i_lock);
    i->i_state &= ~dirty_bits;
    spin_unlock(&i->i_lock);
    f->f_op = saved;
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    int fds[2];
    KT_ASSERT(t, sys_pipe2(fds, 0) == 0);
    KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fds[0])), -EINVAL);
    ignore_result(sys_close(static_cast<unsigned>(fds[0])));
    ignore_result(sys_close(static_cast<unsigned>(fds[1])));
}

extern "C" long sys_sync_file_range(int fd, long, u32 off_lo, u32 off_hi, u32 len_lo, u32 len_hi, unsigned flags);

namespace {

long sync_range(int fd, s64 offset, s64 length, unsigned flags) {
    auto off = static_cast<u64>(offset), len = static_cast<u64>(length);
    return sys_sync_file_range(fd, 0, static_cast<u32>(off), static_cast<u32>(off >> 32), static_cast<u32>(len),
                               static_cast<u32>(len >> 32), flags);
}

}  // namespace

// sync_file_range: the flags and the range are checked before the
// descriptor, a range the page cache cannot reach is done at once, and only
// files with a page cache of their own are written.
KTEST_SUITE(sync_file_range_checks) {
    kernel_ds_scope ds;
    scratch_fs w("sr");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/sr/f", "data") == 4);
    int f = static_cast<int>(sys_openat(AT_FDCWD, "/sr/f", O_RDWR, 0));
    KT_ASSERT(t, f >= 0);
    int fds[2];
    KT_ASSERT(t, sys_pipe2(fds, 0) == 0);
    constexpr s64 max = 0x7fffffffffffffffLL;
    constexpr int bad = 999;
    struct {
        int fd;
        s64 offset, length;
        unsigned flags;
        long want;
    } cases[] = {
        {f, 0, 0, 8, -EINVAL},               // an unknown flag
        {f, -1, 10, 2, -EINVAL},             // negative offset
        {f, 0, -10, 2, -EINVAL},             // end below the offset
        {f, 1, max, 2, -EINVAL},             // the end overflows
        {f, max, 1, 2, -EINVAL},
        {bad, 1LL << 44, 10, 7, 0},          // beyond the page cache: done before the lookup
        {bad, 0, 10, 0, -EBADF},
        {fds[0], 0, 0, 7, -ESPIPE},
        {f, 0, 0, 0, 0},                     // no flags: nothing to do
        {f, 0, 0, 7, 0},                     // to the end of the file
        {f, 4096, (1LL << 44), 7, 0},        // an end beyond the page cache: to the end
    };
    for (auto& c : cases) KT_EXPECT_EQ(t, sync_range(c.fd, c.offset, c.length, c.flags), c.want);
    ignore_result(sys_close(static_cast<unsigned>(f)));
    ignore_result(sys_close(static_cast<unsigned>(fds[0])));
    ignore_result(sys_close(static_cast<unsigned>(fds[1])));
}

// A stacked inode takes the lower one's size, blocks and attributes.
KTEST_SUITE(stacked_inode_copies) {
    kernel_ds_scope ds;
    scratch_fs w("sc");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/sc/lower", "0123456789") == 10);
    KT_ASSERT(t, write_file("/sc/upper", "") == 0);
    KT_ASSERT(t, sys_link("/sc/lower", "/sc/lower2") == 0);
    file* lo = filp_open("/sc/lower", O_RDONLY, 0);
    file* up = filp_open("/sc/upper", O_RDONLY, 0);
    KT_ASSERT(t, !IS_ERR(lo) && !IS_ERR(up));
    inode* src = file_inode(lo);
    inode* dst = file_inode(up);
    src->i_mode = S_IFREG | 04751;
    src->i_uid = 1234;
    src->i_gid = 5678;
    src->i_mtime = {111, 5};
    src->i_blocks = 3;
    src->i_flags |= S_APPEND;
    fsstack_copy_inode_size(dst, src);
    fsstack_copy_attr_all(dst, src);
    src->i_flags &= ~S_APPEND;
    KT_EXPECT_EQ(t, dst->i_flags & S_APPEND, static_cast<u32>(S_APPEND));
    dst->i_flags &= ~S_APPEND;
    user_stat64 st;
    KT_ASSERT(t, sys_stat64("/sc/upper", &st) == 0);
    KT_EXPECT_EQ(t, st.st_size, 10);
    KT_EXPECT_EQ(t, dst->i_blocks, 3u);  // stat here counts cached pages
    KT_EXPECT_EQ(t, st.st_mode, S_IFREG | 04751u);
    KT_EXPECT(t, st.st_uid == 1234 && st.st_gid == 5678);
    KT_EXPECT(t, st.st_mtime == 111 && st.st_mtime_nsec == 5);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    set_nlink(dst, 1);
    ignore_result(filp_close(lo, nullptr));
    ignore_result(filp_close(up, nullptr));
}

namespace {

inode* inode_of_path(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return nullptr;
    inode* i = p.dentry->d_inode;
    path_put(&p);
    return i;
}

// Appends one byte, as a writer without CAP_FSETID when asked.
long append_byte(const char* name, bool privileged) {
    const cred* saved = nullptr;
    if (!privileged) {
        cred* c = prepare_creds();
        c->cap_effective = {};
        saved = override_creds(c);
        put_cred(c);
    }
    long r = write_file(name, "x", O_WRONLY | O_APPEND);
    if (saved) revert_creds(saved);
    return r;
}

}  // namespace

// A write drops set-user-ID, and set-group-ID with group execute, unless
// the writer may keep them. On a super block without security attributes
// to check, an inode found clean skips the test on later writes until a
// mode change brings a set-ID bit back; one whose bit a privileged writer
// kept is never marked. A super block keeping change counters counts every
// write.
KTEST_SUITE(writes_drop_set_id_bits) {
    kernel_ds_scope ds;
    scratch_fs w("ws");
    KT_ASSERT(t, w.ok());
    const struct {
        const char* name;
        u16 mode, after;
    } modes[] = {{"/ws/both", 06755, 0755}, {"/ws/gid-noexec", 02745, 02745}, {"/ws/uid", 04700, 0700}};
    for (const auto& c : modes) {
        KT_ASSERT(t, write_file(c.name, "a") == 1 && sys_fchmodat(AT_FDCWD, c.name, c.mode) == 0);
        KT_EXPECT_EQ(t, append_byte(c.name, false), 1);
        inode* i = inode_of_path(c.name);
        KT_EXPECT(t, i && (i->i_mode & 07777) == c.after);
    }

    KT_ASSERT(t, write_file("/ws/plain", "a") == 1 && write_file("/ws/kept", "a") == 1);
    KT_ASSERT(t, sys_fchmodat(AT_FDCWD, "/ws/kept", 04755) == 0);
    inode* plain = inode_of_path("/ws/plain");
    inode* kept = inode_of_path("/ws/kept");
    KT_ASSERT(t, plain && kept);
    super_block* sb = plain->i_sb;
    const unsigned long saved_flags = sb->s_flags;
    sb->s_flags |= MS_NOSEC | MS_I_VERSION;
    KT_EXPECT_EQ(t, append_byte("/ws/plain", false), 1);
    KT_EXPECT(t, plain->i_flags & S_NOSEC);
    KT_EXPECT_EQ(t, append_byte("/ws/kept", true), 1);
    KT_EXPECT(t, (kept->i_mode & S_ISUID) && !(kept->i_flags & S_NOSEC));
    KT_EXPECT_EQ(t, append_byte("/ws/kept", false), 1);
    KT_EXPECT(t, !(kept->i_mode & S_ISUID));
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, "/ws/plain", 04755), 0);
    KT_EXPECT(t, !(plain->i_flags & S_NOSEC));
    KT_EXPECT_EQ(t, append_byte("/ws/plain", false), 1);
    KT_EXPECT(t, !(plain->i_mode & S_ISUID));
    u64 version = plain->i_version;
    KT_EXPECT_EQ(t, append_byte("/ws/plain", true), 1);
    KT_EXPECT(t, plain->i_version > version);
    sb->s_flags = saved_flags;
}

// Under relatime a read updates the access time only when the file changed
// since it was last read (times compared whole, not by the second) or the
// access time is a day old.
KTEST_SUITE(relatime_compares_whole_times) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/rt", 0755));
    KT_ASSERT(t, sys_mount("none", "/rt", "ramfs", MS_RELATIME, nullptr) == 0);
    KT_ASSERT(t, write_file("/rt/f", "abc") == 3);
    inode* i = inode_of_path("/rt/f");
    KT_ASSERT(t, i);
    timespec now = current_fs_time(i->i_sb);
    const struct {
        long atime_back;        // seconds before now
        long atime_ns, mtime_ns;  // within that second; ctime as mtime
        bool updated;
    } cases[] = {
        {10, 500, 100, false},   // changed earlier in the same second: not since
        {10, 100, 500, true},    // changed after the last read
        {86400, 500, 100, true}, // a day old
    };
    for (const auto& c : cases) {
        timespec a = {now.tv_sec - c.atime_back, c.atime_ns};
        i->i_atime = a;
        i->i_mtime = i->i_ctime = {a.tv_sec, c.mtime_ns};
        char buf[4];
        long fd = sys_openat(AT_FDCWD, "/rt/f", O_RDONLY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, sizeof(buf)), 3);
        ignore_result(sys_close(static_cast<unsigned>(fd)));
        bool moved = i->i_atime.tv_sec != a.tv_sec || i->i_atime.tv_nsec != a.tv_nsec;
        KT_EXPECT_EQ(t, moved, c.updated);
    }
    KT_EXPECT_EQ(t, sys_umount("/rt", 0), 0);
    ignore_result(sys_rmdir("/rt"));
}
