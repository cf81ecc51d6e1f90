// Per-process directories through a mounted /proc: the listing, the texts of
// stat, status, statm and limits for a known kernel thread, descriptors,
// ownership and hidepid across two users, and the pagemap format switch.
#include <asm/timex.h>
#include <ulvek/cred.h>
#include <ulvek/printk.h>
#include <ulvek/fdtable.h>
#include <ulvek/proc_fs.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "proc_fixture.h"

extern "C" long sys_pread64(unsigned int fd, char* buf, size_t count, u32, u32 lo, u32 hi);
extern "C" const char ulvek_banner[];

namespace {

constexpr const char* kMount = "/procp";

// The suites' own mount of /proc.
struct pid_proc_mount : proc_mount_scope {
    explicit pid_proc_mount(const char* options = nullptr) : proc_mount_scope(kMount, options) {}
};

long text_of(const char* fmt, int pid, char* buf, size_t n) {
    char path[64];
    snprintf(path, sizeof(path), fmt, kMount, pid);
    return read_file(path, buf, n);
}

// The n-th space-separated field (1-based) of a stat line, past the "(comm)".
const char* stat_field(const char* line, int n, char* out, size_t len) {
    const char* p = strrchr(line, ')');
    if (!p) return "";
    p += 2;  // the state letter is field 3
    for (int f = 3; f < n; ++f) {
        p = strchr(p, ' ');
        if (!p) return "";
        ++p;
    }
    size_t l = strcspn(p, " \n");
    if (l >= len) l = len - 1;
    memcpy(out, p, l);
    out[l] = 0;
    return out;
}

int count_fields(const char* line) {
    const char* p = strrchr(line, ')') + 1;
    int n = 2;
    for (; *p && *p != '\n'; ++p)
        if (*p == ' ') ++n;
    return n;
}

bool listed(const char* dir, const char* name) {
    long fd = sys_openat(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return false;
    char buf[1024];
    bool found = false;
    long got;
    while (!found && (got = sys_getdents64(static_cast<unsigned>(fd), buf, sizeof(buf))) > 0)
        for (long off = 0; off < got;) {
            auto* rec = reinterpret_cast<const u8*>(buf + off);
            if (!strcmp(reinterpret_cast<const char*>(rec + 19), name)) found = true;
            off += rec[16] | (rec[17] << 8);
        }
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return found;
}

}  // namespace

KTEST_SUITE(proc_pid_texts) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    task_struct* kt = find_task_by_pid_ns(2, &init_pid_ns);  // kthreadd: a known kernel thread
    KT_ASSERT(t, kt != nullptr);
    char buf[2048], f[32];
    long n = text_of("%s/%d/stat", 2, buf, sizeof(buf));
    KT_ASSERT(t, n > 0);
    KT_EXPECT_EQ(t, strncmp(buf, "2 (kthreadd) S ", 15), 0);
    KT_EXPECT_EQ(t, count_fields(buf), 52);
    KT_EXPECT_STREQ(t, stat_field(buf, 4, f, sizeof(f)), "0");  // ppid
    snprintf(buf + 1024, 32, "%d", kt->static_prio - 120);
    KT_EXPECT_STREQ(t, stat_field(buf, 19, f, sizeof(f)), buf + 1024);  // nice
    KT_EXPECT_STREQ(t, stat_field(buf, 20, f, sizeof(f)), "1");         // threads
    static constexpr int zero_fields[] = {23, 24, 26, 27, 28, 29, 30, 45, 46, 47, 48, 49, 50, 51};
    for (int field : zero_fields)
        if (!KT_EXPECT_STREQ(t, stat_field(buf, field, f, sizeof(f)), "0")) printk("  field %d\n", field);
    KT_EXPECT_EQ(t, buf[n - 1], '\n');

    n = text_of("%s/%d/status", 2, buf, sizeof(buf));
    KT_ASSERT(t, n > 0);
    KT_EXPECT(t, strstr(buf, "Name:\tkthreadd\nState:\tS (sleeping)\nTgid:\t2\nNgid:\t0\nPid:\t2\nPPid:\t0\n"
                             "TracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n") == buf);
    KT_EXPECT(t, strstr(buf, "VmSize") == nullptr);  // no address space
    KT_EXPECT(t, strstr(buf, "\nThreads:\t1\n") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nSigPnd:\t00000000000000000000000000000000\n") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nCapEff:\t") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nCpus_allowed_list:\t") != nullptr);

    KT_EXPECT_EQ(t, text_of("%s/%d/statm", 2, buf, sizeof(buf)), 14);
    KT_EXPECT_STREQ(t, buf, "0 0 0 0 0 0 0\n");
    KT_EXPECT_EQ(t, text_of("%s/%d/cmdline", 2, buf, sizeof(buf)), 0);

    n = text_of("%s/%d/limits", 2, buf, sizeof(buf));
    KT_ASSERT(t, n > 0);
    KT_EXPECT(t, strstr(buf, "Limit                     Soft Limit           Hard Limit           Units     \n") ==
                     buf);
    KT_EXPECT(t, strstr(buf, "\nMax nice priority         0                    0                    \n") != nullptr);
    KT_EXPECT(t, strstr(buf, "\nMax cpu time              unlimited            unlimited            seconds   \n") !=
                     nullptr);
    n = text_of("%s/%d/comm", 2, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "kthreadd\n");
    // A kernel thread's directory: link count 2 + the directory rows.
    user_stat64 st = {};
    char path[64];
    snprintf(path, sizeof(path), "%s/2", kMount);
    KT_EXPECT_EQ(t, sys_stat64(path, &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0555));
    snprintf(path, sizeof(path), "%s/2/task", kMount);
    KT_EXPECT(t, listed(path, "2"));
    KT_EXPECT_EQ(t, sys_stat64(path, &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 3u);  // 2 + one thread
    snprintf(path, sizeof(path), "%s/2/task/1", kMount);  // a thread of another process
    KT_EXPECT_EQ(t, sys_stat64(path, &st), -ENOENT);
    // chmod of any per-process file is refused.
    snprintf(path, sizeof(path), "%s/2/status", kMount);
    KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, path, 0600), -EPERM);
    // The root lists self and thread-self, then the processes.
    KT_EXPECT(t, listed(kMount, "self"));
    KT_EXPECT(t, listed(kMount, "thread-self"));
    KT_EXPECT(t, listed(kMount, "1"));
    KT_EXPECT(t, listed(kMount, "2"));
}

KTEST_SUITE(proc_pid_fds) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    long fd = sys_openat(AT_FDCWD, "/procp/self/limits", O_RDONLY | O_CLOEXEC, 0);
    KT_ASSERT(t, fd >= 0);
    char path[64], buf[256];
    snprintf(path, sizeof(path), "/procp/self/fd/%ld", fd);
    long n = sys_readlink(path, buf, sizeof(buf) - 1);
    KT_ASSERT(t, n > 0);
    buf[n] = 0;
    KT_EXPECT_STREQ(t, buf, "/procp/1/limits");
    user_stat64 st = {};
    KT_EXPECT_EQ(t, sys_lstat64(path, &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFLNK | 0500));
    snprintf(path, sizeof(path), "/procp/self/fdinfo/%ld", fd);
    KT_EXPECT(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT(t, strstr(buf, "pos:\t0\nflags:\t02") == buf);
    KT_EXPECT(t, strstr(buf, "\nmnt_id:\t") != nullptr);
    // Leading zeros are not descriptor names; a closed descriptor goes away.
    snprintf(path, sizeof(path), "/procp/self/fd/0%ld", fd);
    KT_EXPECT_EQ(t, sys_lstat64(path, &st), -ENOENT);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    snprintf(path, sizeof(path), "/procp/self/fd/%ld", fd);
    KT_EXPECT_EQ(t, sys_lstat64(path, &st), -ENOENT);
    // The mount list names this very mount.
    KT_EXPECT(t, read_file("/procp/self/mounts", buf, sizeof(buf)) > 0);
    KT_EXPECT(t, strstr(buf, "proc /procp proc rw") != nullptr);
}

KTEST_SUITE(proc_pid_hidepid) {
    kernel_ds_scope ds;
    user_stat64 st = {};
    // Mounts read as user 1000 (no capabilities) looking at kthreadd. The
    // exempt group is matched against the file-system gid, as file access is.
    struct {
        const char* options;
        u32 fsgid;
        bool listed;
        long stat_result;
        long status_result;
    } cases[] = {
        {"hidepid=0", 1000, true, 0, 0},
        {"hidepid=1", 1000, true, 0, -EPERM},
        {"hidepid=2", 1000, false, -ENOENT, -ENOENT},
        {"hidepid=2,gid=1000", 1000, true, 0, 0},
        {"hidepid=2,gid=1001", 1001, true, 0, 0},
        {"hidepid=2,gid=1000", 1001, false, -ENOENT, -ENOENT},
    };
    for (auto& c : cases) {
        pid_proc_mount m(c.options);
        KT_ASSERT(t, m.ok);
        user_scope as_user(1000, c.fsgid);
        char buf[64];
        if (!KT_EXPECT_EQ(t, listed(kMount, "2"), c.listed)) printk("  %s fsgid %u\n", c.options, c.fsgid);
        KT_EXPECT_EQ(t, sys_stat64("/procp/2", &st), c.stat_result);
        long got = read_file("/procp/2/status", buf, sizeof(buf));
        KT_EXPECT_EQ(t, got > 0 ? 0 : got, c.status_result);
        // A task without address space is not dumpable: its files are root's
        // and its links are closed to other users.
        KT_EXPECT_EQ(t, sys_readlink("/procp/2/cwd", buf, sizeof(buf)), c.status_result ? c.status_result : -EACCES);
    }
    // The same links are open to root; the options go back to their defaults.
    pid_proc_mount m("hidepid=0,gid=0");
    char buf[64];
    KT_EXPECT_EQ(t, sys_readlink("/procp/2/root", buf, sizeof(buf)), 1);
}

KTEST_SUITE(proc_pagemap_format) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    // pagemap refuses misaligned reads and is closed to unprivileged openers.
    long fd = sys_openat(AT_FDCWD, "/procp/self/pagemap", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    char buf[16];
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, 8, 0, 12, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), buf, 0, 0, 0, 0), 0);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    // clear_refs: the values outside 1..5 are refused.
    long cfd = sys_openat(AT_FDCWD, "/procp/self/clear_refs", O_WRONLY, 0);
    KT_ASSERT(t, cfd >= 0);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(cfd), "6", 1), -EINVAL);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(cfd), "0", 1), -EINVAL);
    KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(cfd), "5\n", 2), 2);
    ignore_result(sys_close(static_cast<unsigned>(cfd)));
    user_scope as_user(0);  // root's ids, no capabilities
    KT_EXPECT_EQ(t, sys_openat(AT_FDCWD, "/procp/self/pagemap", O_RDONLY, 0), -EPERM);
}

// Figure: one open, read and close of /proc/self/stat.
KTEST_SUITE(proc_self_stat_cost) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    char buf[512];
    KT_ASSERT(t, read_file("/procp/self/stat", buf, sizeof(buf)) > 0);  // warm the caches
    constexpr unsigned kRounds = 20;
    cycles_t start = get_cycles();
    for (unsigned i = 0; i < kRounds; ++i) ignore_result(read_file("/procp/self/stat", buf, sizeof(buf)));
    u32 counts = static_cast<u32>(get_cycles() - start);
    pr_info("figure: open+read+close of /proc/self/stat: %u guest instructions\n", counts * 2 / kRounds);
}

KTEST_SUITE(proc_version_text) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    char buf[256];
    long n = read_file("/procp/version", buf, sizeof(buf));
    KT_ASSERT(t, n > 0);
    KT_EXPECT(t, strncmp(buf, "Ulvek version 4.0.1 (", 21) == 0);
    KT_EXPECT(t, strstr(buf, ") (gcc version ") != nullptr);
    // One build stamp: the file reads as the start-up banner did.
    KT_EXPECT_STREQ(t, buf, ulvek_banner);
}

namespace {

struct parked {
    bool go;
};

int park_then_exit(void* arg) {
    auto* p = static_cast<parked*>(arg);
    while (!read_once(p->go)) schedule_timeout_uninterruptible(1);
    do_exit(0);
}

bool tid_alive(int tid) {
    rcu_read_guard rcu;
    return find_task_by_pid_ns(tid, &init_pid_ns) != nullptr;
}

// Whether the dentry cache still holds the path's last component below the
// mount's root (components separated by '/', looked up without building).
bool cached(const char* rel) {
    path root;
    if (kern_path(kMount, WALK_FOLLOW, &root)) return false;
    dentry* d = dget(root.dentry);
    path_put(&root);
    char part[16];
    while (d && *rel) {
        size_t n = strcspn(rel, "/");
        memcpy(part, rel, n);
        part[n] = 0;
        rel += n + (rel[n] == '/');
        qstr q = QSTR_INIT(part, static_cast<u32>(n));
        dentry* next = d_hash_and_lookup(d, &q);
        dput(d);
        d = IS_ERR(next) ? nullptr : next;
    }
    if (d) dput(d);
    return d != nullptr;
}

}  // namespace

// Reaping a process or a thread drops its cached directories at once.
KTEST_SUITE(proc_reaped_dentries) {
    kernel_ds_scope ds;
    pid_proc_mount m;
    KT_ASSERT(t, m.ok);
    user_stat64 st = {};
    char rel[48];

    parked child = {};
    int pid = kernel_thread(park_then_exit, &child, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    snprintf(rel, sizeof(rel), "%s/%d", kMount, pid);
    KT_EXPECT_EQ(t, sys_stat64(rel, &st), 0);
    snprintf(rel, sizeof(rel), "%d", pid);
    KT_EXPECT(t, cached(rel));
    write_once(child.go, true);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), static_cast<long>(pid));
    KT_EXPECT(t, !cached(rel));

    parked thread = {};
    int tid = kernel_thread(park_then_exit, &thread, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD);
    KT_ASSERT(t, tid > 0);
    int tgid = task_tgid_vnr(current);
    snprintf(rel, sizeof(rel), "%s/%d/task/%d", kMount, tgid, tid);
    KT_EXPECT_EQ(t, sys_stat64(rel, &st), 0);
    snprintf(rel, sizeof(rel), "%d/task/%d", tgid, tid);
    KT_EXPECT(t, cached(rel));
    write_once(thread.go, true);
    // A thread is reaped by its own exit; its pid goes with it.
    for (int i = 0; i < 1000 && tid_alive(tid); i++) schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, !cached(rel));
}
