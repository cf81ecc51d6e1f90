// Namespaces as files: /proc/<pid>/ns/mnt links into the namespace file
// system, and setns moving a task between mount namespaces.
#include <ulvek/file.h>
#include <ulvek/fs_struct.h>
#include <ulvek/nsproxy.h>
#include <ulvek/proc_ns.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

#include "../mount.h"
#include "fixture.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {

bool exists(const char* p) {
    user_stat64 st;
    return sys_stat64(p, &st) == 0;
}

// "mnt:[<inode number>]" of the caller's mount namespace.
void ns_text(char* buf, size_t n) { snprintf(buf, n, "mnt:[%u]", current->nsproxy->mnt_ns->ns.inum); }

long link_text(const char* p, char* buf, int n) {
    long len = sys_readlink(p, buf, n - 1);
    buf[len > 0 ? len : 0] = 0;
    return len;
}

struct ns_trip {
    int step;  // the first check that failed, 0 when all held
    long orig_fd;
};

int setns_from_shared_fs(void* arg) {
    auto* trip = static_cast<ns_trip*>(arg);
    do_exit(sys_setns(static_cast<int>(trip->orig_fd), 0) == -EINVAL ? 0 : 1 << 8);
}

// In a child with its own fs_struct: leave the namespace and come back.
int ns_trip_checks(ns_trip* v) {
    kernel_ds_scope ds;
    auto fail = [&](int step) {
        v->step = step;
        return 1;
    };
    char want[32], got[32];
    ns_text(want, sizeof want);
    v->orig_fd = sys_openat(AT_FDCWD, "/nsp/self/ns/mnt", O_RDONLY, 0);
    if (v->orig_fd < 0) return fail(1);
    mnt_ns* orig = current->nsproxy->mnt_ns;
    // A task sharing its root and working directory may not move.
    int pid = kernel_thread(setns_from_shared_fs, v, SIGCHLD | CLONE_FS);
    int status = -1;
    if (pid <= 0 || sys_wait4(pid, &status, 0, nullptr) != pid || status != 0) return fail(2);
    if (sys_unshare(CLONE_NEWNS) != 0 || current->nsproxy->mnt_ns == orig) return fail(3);
    if (link_text("/nsp/self/ns/mnt", got, sizeof got) <= 0 || !strcmp(got, want)) return fail(4);
    if (sys_mount("none", "/nsx/m", "ramfs", 0, nullptr) != 0 || write_file("/nsx/m/here", "x") != 1) return fail(5);
    // A namespace's file bound into that namespace itself would keep it
    // alive for good: refused.
    long new_fd = sys_openat(AT_FDCWD, "/nsp/self/ns/mnt", O_RDONLY, 0);
    if (new_fd < 0 || write_file("/nsx/t", "t") != 1) return fail(10);
    if (sys_mount("/nsp/self/ns/mnt", "/nsx/t", nullptr, MS_BIND, nullptr) != -EINVAL) return fail(11);
    // Back: the mount made in the copy is not in the original.
    if (sys_setns(static_cast<int>(v->orig_fd), CLONE_NEWNS) != 0) return fail(6);
    if (current->nsproxy->mnt_ns != orig || exists("/nsx/m/here")) return fail(7);
    if (link_text("/nsp/self/ns/mnt", got, sizeof got) <= 0 || strcmp(got, want)) return fail(8);
    path root;
    get_fs_root(current->fs, &root);
    bool in_orig = real_mount(root.mnt)->mnt_ns == orig;
    path_put(&root);
    if (!in_orig) return fail(9);
    // The newer namespace's file may be bound into the older one (what
    // keeps a namespace with no task in it), and unmounted again.
    char src[32];
    snprintf(src, sizeof src, "/nsp/self/fd/%ld", new_fd);
    if (sys_mount(src, "/nsx/t", nullptr, MS_BIND, nullptr) != 0) return fail(12);
    if (sys_umount("/nsx/t", 0) != 0) return fail(13);
    ignore_result(sys_close(static_cast<unsigned>(new_fd)));
    ignore_result(sys_unlink("/nsx/t"));
    ignore_result(sys_close(static_cast<unsigned>(v->orig_fd)));
    v->step = 0;
    return 0;
}

int ns_trip_child(void* arg) { do_exit(ns_trip_checks(static_cast<ns_trip*>(arg)) << 8); }

}  // namespace

KTEST_SUITE(namespace_files) {
    kernel_ds_scope ds;
    KT_ASSERT(t, sys_mkdir("/nsp", 0755) == 0);
    KT_ASSERT(t, sys_mount("proc", "/nsp", "proc", 0, nullptr) == 0);
    KT_ASSERT(t, sys_mkdir("/nsx", 0755) == 0 && sys_mkdir("/nsx/m", 0755) == 0);

    // The link names the namespace by kind and inode number, the same for
    // every task in it; the file behind it is that inode.
    char want[32], got[64];
    ns_text(want, sizeof want);
    KT_EXPECT_EQ(t, link_text("/nsp/self/ns/mnt", got, sizeof got), static_cast<long>(strlen(want)));
    KT_EXPECT_STREQ(t, got, want);
    KT_EXPECT_EQ(t, link_text("/nsp/2/ns/mnt", got, sizeof got), static_cast<long>(strlen(want)));
    KT_EXPECT_STREQ(t, got, want);
    long a = sys_openat(AT_FDCWD, "/nsp/self/ns/mnt", O_RDONLY, 0);
    long b = sys_openat(AT_FDCWD, "/nsp/2/ns/mnt", O_RDONLY, 0);
    KT_ASSERT(t, a >= 0 && b >= 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstat64(a, &st), 0);
    KT_EXPECT_EQ(t, st.st_ino, static_cast<u64>(current->nsproxy->mnt_ns->ns.inum));
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFREG | 0444));
    {
        fd fa = fdget(a), fb = fdget(b);
        KT_EXPECT(t, fa.f->f_path.dentry == fb.f->f_path.dentry);  // one dentry per namespace
        fdput(fa);
        fdput(fb);
    }

    // The directory holds mnt alone.
    bool saw_mnt = false;
    long names = for_each_name("/nsp/self/ns", [&](const char* name) { saw_mnt |= !strcmp(name, "mnt"); });
    KT_EXPECT(t, names == 1 && saw_mnt);
    KT_EXPECT_EQ(t, sys_readlink("/nsp/self/ns/net", got, sizeof got), -ENOENT);

    // setns refuses descriptors that are no namespace, closed ones and a wrong kind.
    KT_ASSERT(t, write_file("/nsx/plain", "x") == 1);
    long plain = sys_openat(AT_FDCWD, "/nsx/plain", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_setns(static_cast<int>(plain), 0), -EINVAL);
    ignore_result(sys_close(plain));
    KT_EXPECT_EQ(t, sys_setns(static_cast<int>(plain), 0), -EBADF);
    KT_EXPECT_EQ(t, sys_setns(static_cast<int>(a), CLONE_NEWPID), -EINVAL);

    // Out into a copy and back again, in a child with its own root.
    ns_trip v = {-1, -1};
    int pid = kernel_thread(ns_trip_child, &v, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, v.step, 0);
    KT_EXPECT_EQ(t, status, 0);

    ignore_result(sys_close(a));
    ignore_result(sys_close(b));
    KT_EXPECT_EQ(t, sys_umount("/nsp", 0), 0);
    ignore_result(sys_unlink("/nsx/plain"));
    ignore_result(sys_rmdir("/nsx/m"));
    ignore_result(sys_rmdir("/nsx"));
    ignore_result(sys_rmdir("/nsp"));
}
