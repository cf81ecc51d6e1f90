// debugfs through a mount: typed files' texts and access rules, bool and
// array files, duplicate names, recursive removal and the mount options.
#include <ulvek/debugfs.h>
#include <ulvek/dcache.h>
#include <ulvek/fsnotify_backend.h>
#include <ulvek/mount.h>
#include <ulvek/nsproxy.h>
#include <ulvek/sched.h>

#include "../../tests/fixture.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
long sys_inotify_init1(int flags);
long sys_inotify_add_watch(int fd, const char* pathname, u32 mask);
}

namespace {

constexpr const char* kMount = "/dbgt";

struct debugfs_mount_scope {
    bool ok;
    explicit debugfs_mount_scope(const char* options = nullptr) {
        ignore_result(sys_mkdir(kMount, 0755));
        ok = sys_mount("debugfs", kMount, "debugfs", 0, options) == 0;
    }
    ~debugfs_mount_scope() {
        if (ok) ignore_result(sys_umount(kMount, MNT_DETACH));
        ignore_result(sys_rmdir(kMount));
    }
};

long put(const char* path, const char* text) {
    long fd = sys_openat(AT_FDCWD, path, O_WRONLY, 0);
    if (fd < 0) return fd;
    long r = sys_write(static_cast<unsigned>(fd), text, strlen(text));
    ignore_result(sys_close(static_cast<unsigned>(fd)));
    return r;
}

}  // namespace

KTEST_SUITE(debugfs_typed_files) {
    kernel_ds_scope ds;
    debugfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    static u8 v8 = 0;
    static u16 v16 = 0xab;
    static u32 v32 = 0xffffffff, flag = 0;
    static atomic_t va = ATOMIC_INIT(-1);
    static u32 arr[] = {1, 22, 333};
    dentry* dir = debugfs_create_dir("kt", nullptr);
    KT_ASSERT(t, dir != nullptr);
    KT_EXPECT(t, debugfs_create_u8("u8", 0644, dir, &v8) != nullptr);
    KT_EXPECT(t, debugfs_create_u8("u8ro", 0444, dir, &v8) != nullptr);
    KT_EXPECT(t, debugfs_create_u8("u8wo", 0200, dir, &v8) != nullptr);
    KT_EXPECT(t, debugfs_create_x16("x16", 0644, dir, &v16) != nullptr);
    KT_EXPECT(t, debugfs_create_u32("u32", 0644, dir, &v32) != nullptr);
    KT_EXPECT(t, debugfs_create_atomic_t("atomic", 0644, dir, &va) != nullptr);
    KT_EXPECT(t, debugfs_create_bool("bool", 0644, dir, &flag) != nullptr);
    KT_EXPECT(t, debugfs_create_u32_array("array", 0444, dir, arr, 3) != nullptr);
    // A name that exists is refused.
    KT_EXPECT(t, debugfs_create_u8("u8", 0644, dir, &v8) == nullptr);

    char buf[64];
    KT_EXPECT_EQ(t, put("/dbgt/kt/u8", "0x1ff"), 5);
    KT_EXPECT_EQ(t, v8, 0xff);
    KT_EXPECT_EQ(t, read_file("/dbgt/kt/u8", buf, sizeof(buf)), 4);
    KT_EXPECT_STREQ(t, buf, "255\n");
    KT_EXPECT_EQ(t, put("/dbgt/kt/u8ro", "1"), -EACCES);
    KT_EXPECT_EQ(t, read_file("/dbgt/kt/u8wo", buf, sizeof(buf)), -EACCES);
    struct {
        const char* path;
        const char* text;
    } reads[] = {
        {"/dbgt/kt/x16", "0x00ab\n"},
        {"/dbgt/kt/u32", "4294967295\n"},
        {"/dbgt/kt/atomic", "-1\n"},
        {"/dbgt/kt/array", "1 22 333\n"},
        {"/dbgt/kt/bool", "N\n"},
    };
    for (auto& r : reads) {
        KT_EXPECT(t, read_file(r.path, buf, sizeof(buf)) > 0);
        if (!KT_EXPECT_STREQ(t, buf, r.text)) printk("  %s\n", r.path);
    }
    KT_EXPECT_EQ(t, put("/dbgt/kt/bool", "yes"), 3);
    KT_EXPECT_EQ(t, flag, 1u);
    KT_EXPECT_EQ(t, put("/dbgt/kt/bool", "maybe"), 5);
    KT_EXPECT_EQ(t, flag, 1u);
    debugfs_remove_recursive(dir);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/dbgt/kt", &st), -ENOENT);
}

KTEST_SUITE(debugfs_tree_and_mount) {
    kernel_ds_scope ds;
    // Entries exist before any user mount: the internal one holds them.
    dentry* a = debugfs_create_dir("kta", nullptr);
    dentry* b = debugfs_create_dir("b", a);
    dentry* c = debugfs_create_dir("c", b);
    KT_ASSERT(t, a && b && c);
    KT_EXPECT(t, debugfs_create_file("leaf", 0444, c, nullptr, nullptr) != nullptr);
    KT_EXPECT(t, debugfs_create_symlink("link", a, "b/c") != nullptr);
    debugfs_mount_scope m("mode=755");
    KT_ASSERT(t, m.ok);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/dbgt/kta/link/leaf", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/dbgt", &st), 0);
    KT_EXPECT_EQ(t, st.st_mode, static_cast<u32>(S_IFDIR | 0755));
    {
        // Watchers of a directory hear of entries made and renamed in it.
        int in = static_cast<int>(sys_inotify_init1(O_NONBLOCK));
        KT_ASSERT(t, in >= 0);
        KT_EXPECT(t, sys_inotify_add_watch(in, "/dbgt/kta", FS_CREATE | FS_MOVED_FROM | FS_MOVED_TO) > 0);
        dentry* n = debugfs_create_file("new", 0444, a, nullptr, nullptr);
        KT_EXPECT(t, debugfs_create_dir("sub", a) != nullptr);
        KT_EXPECT(t, n && debugfs_rename(a, n, a, "renamed") == n);
        struct {
            u32 mask;
            const char* name;
        } const want[] = {{FS_CREATE, "new"}, {FS_CREATE | FS_ISDIR, "sub"}, {FS_MOVED_FROM, "new"},
                          {FS_MOVED_TO, "renamed"}};
        alignas(4) char buf[256];
        long got = sys_read(static_cast<unsigned>(in), buf, sizeof buf);
        long at = 0;
        u32 cookie = 0;
        for (const auto& w : want) {
            if (!KT_EXPECT(t, at + 16 <= got)) break;
            const u32* rec = reinterpret_cast<const u32*>(buf + at);
            KT_EXPECT_EQ(t, rec[1], w.mask);
            KT_EXPECT(t, strcmp(buf + at + 16, w.name) == 0);
            if (w.mask & (FS_MOVED_FROM | FS_MOVED_TO)) {
                KT_EXPECT(t, rec[2] != 0 && (!cookie || rec[2] == cookie));
                cookie = rec[2];
            }
            at += 16 + static_cast<long>(rec[3]);
        }
        KT_EXPECT_EQ(t, at, got);
        ignore_result(sys_close(static_cast<unsigned>(in)));
    }
    // debugfs_remove refuses a non-empty directory; the recursive form takes
    // the whole tree.
    debugfs_remove(a);
    KT_EXPECT_EQ(t, sys_stat64("/dbgt/kta", &st), 0);
    debugfs_remove_recursive(a);
    KT_EXPECT_EQ(t, sys_stat64("/dbgt/kta", &st), -ENOENT);
    KT_EXPECT(t, debugfs_initialized());
}

// Its mount point is there in sysfs from start-up, and takes the mount.
KTEST_SUITE(debugfs_mount_point) {
    kernel_ds_scope ds;
    scratch_fs sys("ktdbgsys", "sysfs");
    KT_ASSERT(t, sys.ok());
    char p[48], leaf[64];
    user_stat64 st;
    KT_ASSERT(t, sys_stat64(sys.at("kernel/debug", p, sizeof(p)), &st) == 0);
    KT_EXPECT(t, S_ISDIR(st.st_mode));
    dentry* d = debugfs_create_dir("ktmp", nullptr);
    KT_ASSERT(t, d);
    KT_ASSERT(t, sys_mount("debugfs", p, "debugfs", 0, nullptr) == 0);
    snprintf(leaf, sizeof(leaf), "%s/ktmp", p);
    KT_EXPECT_EQ(t, sys_stat64(leaf, &st), 0);
    KT_EXPECT_EQ(t, sys_umount(p, 0), 0);
    debugfs_remove(d);
}

namespace {

vfsmount* refuse_mount(void* calls) {
    ++*static_cast<int*>(calls);
    return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
}

vfsmount* decline_mount(void* calls) {
    ++*static_cast<int*>(calls);
    return static_cast<vfsmount*>(ERR_PTR(-EISDIR));
}

}  // namespace

// A trigger that declines to mount (EISDIR) leaves the walk on itself: a
// name below it is out of reach (EREMOTE), for a lookup and for the parent
// of a new name alike.
KTEST_SUITE(debugfs_automount_that_declines) {
    kernel_ds_scope ds;
    int calls = 0;
    dentry* am = debugfs_create_automount("ktad", nullptr, decline_mount, &calls);
    KT_ASSERT(t, am);
    debugfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    user_stat64 st;
    char below[48];
    snprintf(below, sizeof(below), "%s/ktad/x", kMount);
    KT_EXPECT_EQ(t, sys_stat64(below, &st), -EREMOTE);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_EQ(t, sys_mkdir(below, 0755), -EREMOTE);
    KT_EXPECT_EQ(t, calls, 2);
    debugfs_remove(am);
}

// A stat of the trigger itself looks at the trigger: only a walk that goes
// into it (a name below, or a trailing "/.") mounts.
KTEST_SUITE(debugfs_automount_not_by_stat) {
    kernel_ds_scope ds;
    int calls = 0;
    dentry* am = debugfs_create_automount("ktas", nullptr, refuse_mount, &calls);
    KT_ASSERT(t, am);
    debugfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    user_stat64 st;
    char name[48];
    snprintf(name, sizeof(name), "%s/ktas", kMount);
    KT_EXPECT_EQ(t, sys_stat64(name, &st), 0);
    KT_EXPECT_EQ(t, sys_lstat64(name, &st), 0);
    KT_EXPECT_EQ(t, calls, 0);
    snprintf(name, sizeof(name), "%s/ktas/.", kMount);
    KT_EXPECT_EQ(t, sys_stat64(name, &st), -ENODEV);
    KT_EXPECT_EQ(t, calls, 1);
    debugfs_remove(am);
}

// An automount counts with the links followed against the walk's limit of
// 40: behind 38 links the trigger is asked, behind 39 the walk gives up.
KTEST_SUITE(debugfs_automount_link_limit) {
    kernel_ds_scope ds;
    int calls = 0;
    dentry* am = debugfs_create_automount("ktam", nullptr, refuse_mount, &calls);
    KT_ASSERT(t, am);
    debugfs_mount_scope m;
    scratch_fs w("dbl");
    KT_ASSERT(t, m.ok && w.ok());
    const struct {
        char chain;
        int links;
        long expect;
        int calls;  // the trigger's count after the walk
    } cases[] = {{'a', 38, -ENODEV, 1}, {'b', 39, -ELOOP, 1}};
    for (const auto& c : cases) {
        char from[32], to[32];
        for (int k = 0; k < c.links; k++) {
            snprintf(from, sizeof(from), "/dbl/%c%d", c.chain, k);
            if (k + 1 < c.links) snprintf(to, sizeof(to), "%c%d", c.chain, k + 1);
            else snprintf(to, sizeof(to), "%s/ktam/.", kMount);
            KT_ASSERT(t, sys_symlink(to, from) == 0);
        }
        user_stat64 st;
        snprintf(from, sizeof(from), "/dbl/%c0", c.chain);
        KT_EXPECT_EQ(t, sys_stat64(from, &st), c.expect);
        KT_EXPECT_EQ(t, calls, c.calls);
    }
    debugfs_remove(am);
}

namespace {

// A ramfs mounted by the trigger, with the walk's and the expiry's references.
vfsmount* ramfs_on_demand(void* calls) {
    ++*static_cast<int*>(calls);
    fs_type* type = get_fs_type("ramfs");
    if (!type) return static_cast<vfsmount*>(ERR_PTR(-ENODEV));
    vfsmount* m = vfs_kern_mount(type, 0, "none", nullptr);
    put_filesystem(type);
    if (!IS_ERR(m)) mntget(m);
    return m;
}

struct other_ns_walk {
    int dirfd;
    long result;
};

// From a namespace of its own, through a descriptor of the first one.
int walk_from_other_namespace(void* arg) {
    kernel_ds_scope ds;
    auto* w = static_cast<other_ns_walk*>(arg);
    user_stat64 st;
    w->result = sys_unshare(CLONE_NEWNS);
    if (!w->result) w->result = sys_fstatat64(w->dirfd, "ktns/.", &st, 0);
    do_exit(0);
}

}  // namespace

// A trigger reached by a walk from another mount namespace mounts in the
// namespace it belongs to: the automount is not refused for being outside
// the walker's own.
KTEST_SUITE(debugfs_automount_from_another_namespace) {
    kernel_ds_scope ds;
    int calls = 0;
    dentry* am = debugfs_create_automount("ktns", nullptr, ramfs_on_demand, &calls);
    KT_ASSERT(t, am);
    debugfs_mount_scope m;
    KT_ASSERT(t, m.ok);
    long dirfd = sys_openat(AT_FDCWD, kMount, O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, dirfd >= 0);
    other_ns_walk w = {static_cast<int>(dirfd), -1};
    int pid = kernel_thread(walk_from_other_namespace, &w, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, w.result, 0);
    KT_EXPECT_EQ(t, calls, 1);
    // The new mount is in the first namespace, on the trigger.
    char at[32];
    snprintf(at, sizeof(at), "%s/ktns", kMount);
    vfsmount* got = vfsmount_at(at);
    KT_EXPECT(t, got && got->mnt_sb->s_magic == 0x858458F6 /* ramfs */);
    ignore_result(sys_umount(at, MNT_DETACH));
    ignore_result(sys_close(static_cast<unsigned>(dirfd)));
    debugfs_remove(am);
}
