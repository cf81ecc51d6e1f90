// Mount propagation between shared, slave, private and unbindable mounts,
// mount namespaces made by clone and unshare, and the release of a mount.
#include <ulvek/delay.h>
#include <ulvek/fs_struct.h>
#include <ulvek/nsproxy.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/task_work.h>

#include "../mount.h"
#include "fixture.h"

extern "C" long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
extern "C" int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
extern "C" long sys_pivot_root(const char* new_root, const char* put_old);
extern "C" long sys_chroot(const char* filename);

namespace {

bool exists(const char* p) {
    user_stat64 st;
    return sys_stat64(p, &st) == 0;
}

long mount_ramfs(const char* dir) { return sys_mount("none", dir, "ramfs", 0, nullptr); }
long set_type(const char* dir, unsigned long type) { return sys_mount(nullptr, dir, nullptr, type, nullptr); }
long bind(const char* from, const char* to) { return sys_mount(from, to, nullptr, MS_BIND, nullptr); }

// The mount whose root the path names (a reference is not kept: the
// suites hold the tree still while they look).
mount* mount_at(const char* p) {
    path pt;
    if (kern_path(p, WALK_FOLLOW, &pt)) return nullptr;
    mount* m = real_mount(pt.mnt);
    path_put(&pt);
    return m;
}

}  // namespace

KTEST_SUITE(mount_propagation) {
    kernel_ds_scope ds;
    scratch_fs fs("pg");
    KT_ASSERT(t, fs.ok());
    const char* const dirs[] = {"/pg/a", "/pg/b", "/pg/c"};
    for (const char* d : dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    // a is shared; b a peer of it; c a slave of the group.
    KT_ASSERT(t, mount_ramfs("/pg/a") == 0);
    KT_ASSERT(t, set_type("/pg/a", MS_SHARED) == 0);
    KT_ASSERT(t, bind("/pg/a", "/pg/b") == 0);
    KT_ASSERT(t, bind("/pg/a", "/pg/c") == 0);
    KT_ASSERT(t, set_type("/pg/c", MS_SLAVE) == 0);
    mount *a = mount_at("/pg/a"), *b = mount_at("/pg/b"), *c = mount_at("/pg/c");
    KT_EXPECT(t, a->mnt_group_id != 0 && b->mnt_group_id == a->mnt_group_id);
    KT_EXPECT(t, c->mnt_group_id == 0 && (c->mnt_master == a || c->mnt_master == b));

    // A mount under a reaches b (as a peer copy) and c (as a slave copy).
    const char* const below_a[] = {"/pg/a/x", "/pg/a/y", "/pg/a/z"};
    for (const char* d : below_a) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    KT_ASSERT(t, mount_ramfs("/pg/a/x") == 0);
    KT_ASSERT(t, write_file("/pg/a/x/f", "x") == 1);
    KT_EXPECT(t, exists("/pg/b/x/f"));
    KT_EXPECT(t, exists("/pg/c/x/f"));
    mount *ax = mount_at("/pg/a/x"), *bx = mount_at("/pg/b/x"), *cx = mount_at("/pg/c/x");
    KT_EXPECT(t, ax != bx && ax->mnt_group_id && ax->mnt_group_id == bx->mnt_group_id);
    KT_EXPECT(t, cx->mnt_master == ax || cx->mnt_master == bx);
    // Events of a slave do not flow back.
    KT_ASSERT(t, mount_ramfs("/pg/c/y") == 0);
    KT_ASSERT(t, write_file("/pg/c/y/g", "g") == 1);
    KT_EXPECT(t, !exists("/pg/a/y/g") && !exists("/pg/b/y/g"));
    KT_EXPECT_EQ(t, sys_umount("/pg/c/y", 0), 0);

    // An unmount reaches every receiver; a receiver's copy in use keeps it busy.
    KT_EXPECT_EQ(t, sys_umount("/pg/a/x", 0), 0);
    KT_EXPECT(t, !exists("/pg/b/x/f") && !exists("/pg/c/x/f"));
    KT_ASSERT(t, mount_ramfs("/pg/a/z") == 0);
    long fd = sys_openat(AT_FDCWD, "/pg/c/z", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_umount("/pg/a/z", 0), -EBUSY);
    sys_close(fd);
    KT_EXPECT_EQ(t, sys_umount("/pg/a/z", 0), 0);
    // A receiver's copy with a mount of its own stays behind.
    KT_ASSERT(t, mount_ramfs("/pg/a/z") == 0);
    KT_ASSERT(t, sys_mkdir("/pg/c/z/in", 0755) == 0);
    KT_ASSERT(t, mount_ramfs("/pg/c/z/in") == 0);
    KT_EXPECT_EQ(t, sys_umount("/pg/a/z", 0), 0);
    KT_EXPECT(t, !exists("/pg/b/z/in") && exists("/pg/c/z/in"));
    KT_EXPECT_EQ(t, sys_umount("/pg/c/z/in", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/pg/c/z", 0), 0);

    // Making a peer private hands its slaves to a remaining peer and stops
    // its own events.
    KT_EXPECT_EQ(t, set_type("/pg/b", MS_PRIVATE), 0);
    KT_EXPECT(t, b->mnt_group_id == 0 && !b->mnt_master && c->mnt_master == a);
    KT_ASSERT(t, mount_ramfs("/pg/a/x") == 0);
    KT_ASSERT(t, write_file("/pg/a/x/f", "x") == 1);
    KT_EXPECT(t, !exists("/pg/b/x/f") && exists("/pg/c/x/f"));
    KT_EXPECT_EQ(t, sys_umount("/pg/a/x", 0), 0);

    // A lone shared mount made a slave has no master: it is private and its
    // group id is given back.
    KT_EXPECT_EQ(t, set_type("/pg/b", MS_SHARED), 0);
    KT_EXPECT(t, b->mnt_group_id != 0);
    KT_EXPECT_EQ(t, set_type("/pg/b", MS_SLAVE), 0);
    KT_EXPECT(t, b->mnt_group_id == 0 && !b->mnt_master && !IS_MNT_SHARED(b));

    // Requests the rules refuse.
    KT_EXPECT_EQ(t, set_type("/pg/a", MS_SHARED | MS_PRIVATE), -EINVAL);
    KT_EXPECT_EQ(t, set_type("/pg/a/y", MS_SHARED), -EINVAL);  // not a mount root
    KT_EXPECT_EQ(t, set_type("/pg/b", MS_UNBINDABLE), 0);
    KT_EXPECT_EQ(t, bind("/pg/b", "/pg/a/y"), -EINVAL);
    // Moving a mount whose parent is shared, or an unbindable tree under a shared one.
    KT_ASSERT(t, mount_ramfs("/pg/a/x") == 0);
    KT_EXPECT_EQ(t, sys_mount("/pg/a/x", "/pg/b", nullptr, MS_MOVE, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_umount("/pg/a/x", 0), 0);
    KT_EXPECT_EQ(t, sys_mount("/pg/b", "/pg/a/y", nullptr, MS_MOVE, nullptr), -EINVAL);

    const char* const tops[] = {"/pg/c", "/pg/b", "/pg/a"};
    for (const char* d : tops) KT_EXPECT_EQ(t, sys_umount(d, 0), 0);
}

namespace {

// What a child in its own mount namespace saw, and the hand-over points.
struct ns_view {
    bool via_unshare;
    int step;            // the first check that failed, 0 when all held
    int child_mounted;   // set by the child
    int parent_mounted;  // set by the parent
};

// Waits up to a second of ticks for a flag the other side sets.
bool wait_flag(const int* flag) {
    for (int i = 0; i < 1000 && !read_once(*flag); i++) schedule_timeout_uninterruptible(1);
    return read_once(*flag);
}

int ns_child_checks(ns_view* v) {
    kernel_ds_scope ds;
    auto fail = [&](int step) {
        v->step = step;
        return 1;
    };
    mnt_ns* before = current->nsproxy->mnt_ns;
    if (v->via_unshare) {
        if (sys_unshare(CLONE_NEWNS) != 0) return fail(1);
        if (current->nsproxy->mnt_ns == before) return fail(2);
    }
    // The copy holds the parent's mounts, with root and cwd moved to the copies.
    if (!exists("/ns/priv/f") || !exists("/ns/sh/f")) return fail(3);
    path root;
    get_fs_root(current->fs, &root);
    bool moved = real_mount(root.mnt)->mnt_ns == current->nsproxy->mnt_ns;
    path_put(&root);
    if (!moved) return fail(4);
    // Changes here stay here.
    if (sys_umount("/ns/priv", 0) != 0 || exists("/ns/priv/f")) return fail(5);
    if (mount_ramfs("/ns/mine") != 0 || write_file("/ns/mine/g", "g") != 1) return fail(6);
    write_once(v->child_mounted, 1);
    // The copy of a shared mount is a peer: the parent's new mount below it
    // shows up here.
    if (!wait_flag(&v->parent_mounted) || !exists("/ns/sh/sub/h")) return fail(7);
    v->step = 0;
    return 0;
}

// A kernel thread's function must not return: that would enter user mode.
int ns_child(void* arg) { do_exit(ns_child_checks(static_cast<ns_view*>(arg)) << 8); }

}  // namespace

KTEST_SUITE(mount_namespaces) {
    kernel_ds_scope ds;
    scratch_fs fs("ns");
    KT_ASSERT(t, fs.ok());
    const char* const ns_dirs[] = {"/ns/priv", "/ns/sh", "/ns/mine"};
    for (const char* d : ns_dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    KT_ASSERT(t, mount_ramfs("/ns/priv") == 0);
    KT_ASSERT(t, write_file("/ns/priv/f", "f") == 1);
    KT_ASSERT(t, mount_ramfs("/ns/sh") == 0);
    KT_ASSERT(t, write_file("/ns/sh/f", "f") == 1);
    KT_ASSERT(t, sys_mkdir("/ns/sh/sub", 0755) == 0);
    KT_ASSERT(t, set_type("/ns/sh", MS_SHARED) == 0);
    super_block* sb = mount_at("/ns/priv")->mnt.mnt_sb;
    int active = atomic_read(&sb->s_active);

    KT_EXPECT_EQ(t, sys_unshare(CLONE_NEWPID), -EINVAL);
    const bool by_unshare[] = {true, false};
    for (bool via_unshare : by_unshare) {
        ns_view v = {via_unshare, -1, 0, 0};
        int pid = kernel_thread(ns_child, &v, SIGCHLD | (via_unshare ? 0 : CLONE_NEWNS));
        KT_ASSERT(t, pid > 0);
        // Mount below the shared mount once the child has its copy.
        KT_EXPECT(t, wait_flag(&v.child_mounted));
        KT_EXPECT(t, !exists("/ns/mine/g"));  // the child's mount is not here
        KT_EXPECT_EQ(t, mount_ramfs("/ns/sh/sub"), 0);
        KT_EXPECT_EQ(t, write_file("/ns/sh/sub/h", "h"), 1);
        write_once(v.parent_mounted, 1);
        int status = -1;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, v.step, 0);
        KT_EXPECT_EQ(t, status, 0);
        KT_EXPECT(t, exists("/ns/priv/f"));  // its unmount did not reach here
        KT_EXPECT_EQ(t, sys_umount("/ns/sh/sub", 0), 0);
        // The child's namespace went with it and gave its mounts back.
        KT_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
    }
    const char* const ns_tops[] = {"/ns/sh", "/ns/priv"};
    for (const char* d : ns_tops) KT_EXPECT_EQ(t, sys_umount(d, 0), 0);
}

namespace {

struct detach_view {
    int step;          // the first check that failed, 0 when all held
    int mounted;       // set by the child once its mounts are made
    int removed;       // set by the parent once the names are gone
};

unsigned own_mounts() { return current->nsproxy->mnt_ns->mounts; }

int detach_child_checks(detach_view* v) {
    kernel_ds_scope ds;
    auto fail = [&](int step) {
        v->step = step;
        return 1;
    };
    if (sys_unshare(CLONE_NEWNS) != 0) return fail(1);
    if (mount_ramfs("/dm/b") != 0 || write_file("/dm/b/x", "x") != 1) return fail(2);
    if (mount_ramfs("/dm/c") != 0) return fail(3);
    if (bind("/dm/g", "/dm/f") != 0) return fail(4);
    unsigned with = own_mounts();
    write_once(v->mounted, 1);
    if (!wait_flag(&v->removed)) return fail(5);
    // The three names the parent removed took this namespace's mounts.
    if (own_mounts() != with - 3) return fail(6);
    if (exists("/dm/b/x") || exists("/dm/f")) return fail(7);
    // The root of the namespace (a copy of the initial one) stays put.
    if (sys_umount("/", MNT_DETACH) != -EINVAL || own_mounts() != with - 3) return fail(8);
    v->step = 0;
    return 0;
}

int detach_child(void* arg) { do_exit(detach_child_checks(static_cast<detach_view*>(arg)) << 8); }

}  // namespace

// A name that only another namespace mounts on can be removed (unlink,
// rmdir, rename over it), and what is mounted on it there goes lazily; a
// name mounted on in the caller's own namespace is refused. A dentry
// invalidated with a mount below it takes that mount too.
KTEST_SUITE(deleted_names_take_their_mounts) {
    kernel_ds_scope ds;
    scratch_fs fs("dm");
    KT_ASSERT(t, fs.ok());
    const char* const dirs[] = {"/dm/a", "/dm/b", "/dm/c", "/dm/src", "/dm/d", "/dm/d/e"};
    for (const char* d : dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    KT_ASSERT(t, write_file("/dm/f", "f") == 1 && write_file("/dm/g", "g") == 1);
    KT_ASSERT(t, mount_ramfs("/dm/a") == 0);
    detach_view v = {-1, 0, 0};
    int pid = kernel_thread(detach_child, &v, SIGCHLD);
    KT_ASSERT(t, pid > 0);
    KT_EXPECT(t, wait_flag(&v.mounted));
    KT_EXPECT_EQ(t, sys_rmdir("/dm/a"), -EBUSY);
    KT_EXPECT_EQ(t, sys_unlinkat(AT_FDCWD, "/dm/a", AT_REMOVEDIR), -EBUSY);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/dm/src", AT_FDCWD, "/dm/a", 0), -EBUSY);
    KT_EXPECT_EQ(t, sys_rmdir("/dm/b"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/dm/f"), 0);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/dm/src", AT_FDCWD, "/dm/c", 0), 0);
    write_once(v.removed, 1);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, v.step, 0);
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT_EQ(t, sys_umount("/dm/a", 0), 0);

    KT_ASSERT(t, mount_ramfs("/dm/d/e") == 0);
    path d;
    KT_ASSERT(t, kern_path("/dm/d", 0, &d) == 0);
    unsigned with = own_mounts();
    d_invalidate(d.dentry);
    KT_EXPECT_EQ(t, own_mounts(), with - 1);
    KT_EXPECT(t, d_unhashed(d.dentry));
    d_rehash(d.dentry);  // ramfs keeps its names only in the cache
    path_put(&d);
    KT_EXPECT(t, exists("/dm/d/e") && mount_at("/dm/d/e") == mount_at("/dm"));
}

// ramfs options: mode sets the root's permissions, anything else is
// accepted and ignored, a bad octal value refuses the mount, and the
// options show in /proc/mounts as they were given.
KTEST_SUITE(ramfs_mount_options) {
    kernel_ds_scope ds;
    ignore_result(sys_mkdir("/rfo", 0755));
    KT_EXPECT_EQ(t, sys_mount("none", "/rfo", "ramfs", 0, "mode=9"), -EINVAL);
    KT_ASSERT(t, sys_mount("none", "/rfo", "ramfs", 0, "size=10,mode=1777") == 0);
    user_stat64 st;
    KT_EXPECT(t, sys_stat64("/rfo", &st) == 0 && (st.st_mode & 07777) == 01777);
    {
        static char mounts[4096];
        scratch_fs proc("rfoproc", "proc");
        KT_EXPECT(t, read_file("/rfoproc/mounts", mounts, sizeof(mounts)) > 0);
        KT_EXPECT(t, strstr(mounts, "none /rfo ramfs rw,relatime,size=10,mode=1777 0 0\n") != nullptr);
        // A file system that changes its options on remount publishes the new string.
        path rp;
        KT_ASSERT(t, kern_path("/rfo", 0, &rp) == 0);
        replace_mount_options(rp.dentry->d_sb, kstrdup("mode=700", GFP_KERNEL));
        path_put(&rp);
        KT_EXPECT(t, read_file("/rfoproc/mounts", mounts, sizeof(mounts)) > 0);
        KT_EXPECT(t, strstr(mounts, "none /rfo ramfs rw,relatime,mode=700 0 0\n") != nullptr);
    }
    // File pages are user pages from any zone, kept off the reclaim lists.
    path fp;
    KT_ASSERT(t, kern_path("/rfo", 0, &fp) == 0);
    address_space* m = fp.dentry->d_inode->i_mapping;
    KT_EXPECT_EQ(t, mapping_gfp_mask(m), gfp_kernel | gfp_hardwall | gfp_zone_high);
    KT_EXPECT(t, test_bit(AS_UNEVICTABLE, &m->flags));
    path_put(&fp);
    ignore_result(sys_umount("/rfo", 0));
    ignore_result(sys_rmdir("/rfo"));
}

namespace {

struct fs_thread {
    path dir;
    bool ready, release, moved, done;
};

// A thread of the caller's group with a record of its own (no CLONE_FS),
// working in the given directory until released.
int private_fs_thread(void* arg) {
    auto* s = static_cast<fs_thread*>(arg);
    set_fs_pwd(current->fs, &s->dir);
    write_once(s->ready, true);
    while (!read_once(s->release)) schedule();
    path pwd;
    get_fs_pwd(current->fs, &pwd);
    write_once(s->moved, pwd.dentry != s->dir.dentry);
    path_put(&pwd);
    write_once(s->done, true);
    do_exit(0);
}

}  // namespace

// Moving every user of an old root reaches threads that are not their
// group's leader and hold a record of their own.
KTEST_SUITE(root_move_reaches_threads) {
    kernel_ds_scope ds;
    scratch_fs fs("rm");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mkdir("/rm/old", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/rm/new", 0755) == 0);
    path old_dir, new_dir;
    KT_ASSERT(t, kern_path("/rm/old", WALK_FOLLOW, &old_dir) == 0);
    KT_ASSERT(t, kern_path("/rm/new", WALK_FOLLOW, &new_dir) == 0);
    fs_thread s = {old_dir, false, false, false, false};
    KT_ASSERT(t, kernel_thread(private_fs_thread, &s, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) > 0);
    while (!read_once(s.ready)) schedule();
    chroot_fs_refs(&old_dir, &new_dir);
    write_once(s.release, true);
    while (!read_once(s.done)) schedule();
    KT_EXPECT(t, read_once(s.moved));
    path_put(&old_dir);
    path_put(&new_dir);
}

// The mount lists: poll reports each change of the tree once and readable
// data always; a read in small pieces resumes where the last one stopped.
KTEST_SUITE(mount_list_poll_and_pieces) {
    kernel_ds_scope ds;
    scratch_fs proc("mlproc", "proc");
    KT_ASSERT(t, proc.ok());
    static char whole[4096], pieces[4096];
    long len = read_file("/mlproc/self/mountinfo", whole, sizeof(whole));
    KT_ASSERT(t, len > 0);
    long fd = sys_openat(AT_FDCWD, "/mlproc/self/mountinfo", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    long got = 0, n;
    while (got < static_cast<long>(sizeof(pieces)) - 8 && (n = sys_read(fd, pieces + got, 7)) > 0) got += n;
    pieces[got] = 0;
    ignore_result(sys_close(fd));
    KT_EXPECT_EQ(t, got, len);
    KT_EXPECT_STREQ(t, pieces, whole);

    file* f = filp_open("/mlproc/self/mountinfo", O_RDONLY, 0);
    KT_ASSERT(t, !IS_ERR(f));
    KT_ASSERT(t, f->f_op->poll != nullptr);
    constexpr unsigned readable = POLLIN | POLLRDNORM, changed = readable | POLLERR | POLLPRI;
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), readable);
    {
        scratch_fs extra("mlextra");
        KT_ASSERT(t, extra.ok());
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), changed);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), readable);
    }
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), changed);  // the unmount
    ignore_result(filp_close(f, nullptr));

    // A bind mount of a directory removed since shows its root so.
    {
        scratch_fs src("mlsrc");
        KT_ASSERT(t, src.ok());
        KT_ASSERT(t, sys_mkdir("/mlsrc/gone", 0755) == 0 && sys_mkdir("/mlsrc/at", 0755) == 0);
        KT_ASSERT(t, sys_mount("/mlsrc/gone", "/mlsrc/at", nullptr, MS_BIND, nullptr) == 0);
        KT_ASSERT(t, sys_rmdir("/mlsrc/gone") == 0);
        len = read_file("/mlproc/self/mountinfo", whole, sizeof(whole) - 1);
        KT_ASSERT(t, len > 0);
        whole[len] = 0;
        KT_EXPECT(t, strstr(whole, " /gone//deleted /mlsrc/at ") != nullptr);
        KT_EXPECT_EQ(t, sys_umount("/mlsrc/at", 0), 0);
    }
}

// pivot_root: where the new root and the old root's new place may lie, and
// a pivot that puts the old root below the new one.
KTEST_SUITE(pivot_root_rules) {
    kernel_ds_scope ds;
    scratch_fs base("pv");
    KT_ASSERT(t, base.ok());
    const char* const tops[] = {"/pv/r", "/pv/n"};
    for (const char* d : tops) {
        KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
        KT_ASSERT(t, sys_mount("none", d, "ramfs", 0, nullptr) == 0);
    }
    KT_ASSERT(t, sys_mkdir("/pv/r/old", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/pv/n/old", 0755) == 0);
    path saved_root, saved_pwd;
    get_fs_root(current->fs, &saved_root);
    get_fs_pwd(current->fs, &saved_pwd);
    // Chrooted at /pv/r, working directory /pv/n outside it.
    KT_EXPECT_EQ(t, sys_chdir("/pv/n"), 0);
    KT_EXPECT_EQ(t, sys_chroot("/pv/r"), 0);
    KT_EXPECT_EQ(t, sys_pivot_root(".", "old"), -EINVAL);  // the new root lies outside the root
    KT_EXPECT_EQ(t, sys_pivot_root("/", "/old"), -EBUSY);  // the new root is the root mount
    set_fs_root(current->fs, &saved_root);
    KT_EXPECT_EQ(t, sys_chroot("/pv"), 0);
    KT_EXPECT_EQ(t, sys_pivot_root("/n", "/r/old"), -EINVAL);  // put-old outside the new root
    KT_EXPECT_EQ(t, sys_pivot_root("/r", "/r/old"), 0);
    // The old root now hangs at /old, without the mount that became the root.
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/old/n/old", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/old/r/old", &st), -ENOENT);
    set_fs_root(current->fs, &saved_root);
    set_fs_pwd(current->fs, &saved_pwd);
    path_put(&saved_root);
    path_put(&saved_pwd);
}

// A mount propagated to a place where the receiver has one of its own stays
// hidden behind it, in a recursive copy of the receiver as well.
KTEST_SUITE(copy_keeps_hidden_mounts_hidden) {
    kernel_ds_scope ds;
    scratch_fs fs("cs");
    KT_ASSERT(t, fs.ok());
    const char* const dirs[] = {"/cs/a", "/cs/b", "/cs/c"};
    for (const char* d : dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    KT_ASSERT(t, mount_ramfs("/cs/a") == 0);
    KT_ASSERT(t, sys_mkdir("/cs/a/x", 0755) == 0);
    KT_ASSERT(t, set_type("/cs/a", MS_SHARED) == 0);
    KT_ASSERT(t, bind("/cs/a", "/cs/b") == 0);
    KT_ASSERT(t, set_type("/cs/b", MS_SLAVE) == 0);
    KT_ASSERT(t, mount_ramfs("/cs/b/x") == 0);
    KT_ASSERT(t, write_file("/cs/b/x/own", "o") == 1);
    KT_ASSERT(t, mount_ramfs("/cs/a/x") == 0);  // reaches b, behind its own mount
    KT_ASSERT(t, write_file("/cs/a/x/sent", "s") == 1);
    KT_EXPECT(t, exists("/cs/b/x/own") && !exists("/cs/b/x/sent"));
    KT_ASSERT(t, sys_mount("/cs/b", "/cs/c", nullptr, MS_BIND | MS_REC, nullptr) == 0);
    KT_EXPECT(t, exists("/cs/c/x/own"));
    KT_EXPECT(t, !exists("/cs/c/x/sent"));
    const char* const tops[] = {"/cs/c", "/cs/b", "/cs/a"};
    for (const char* d : tops) KT_EXPECT_EQ(t, sys_umount(d, MNT_DETACH), 0);
}

// The last reference to a detached mount, dropped by closing a file open on
// it: the super block is let go after the put, by the workqueue a few
// ticks later for a kernel thread, or by the task's own work on its way
// back to user mode (run here by hand, standing for that return).
KTEST_SUITE(final_mount_release_deferred) {
    kernel_ds_scope ds;
    scratch_fs fs("fr");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mkdir("/fr/m", 0755) == 0);
    const bool by_task[] = {false, true};
    for (bool task : by_task) {
        KT_ASSERT(t, mount_ramfs("/fr/m") == 0);
        super_block* sb = mount_at("/fr/m")->mnt.mnt_sb;
        // Ours keeps the super block readable once the mount lets it go.
        atomic_inc(&sb->s_active);
        const int active = atomic_read(&sb->s_active);
        long fd = sys_openat(AT_FDCWD, "/fr/m", O_RDONLY | O_DIRECTORY, 0);
        KT_ASSERT(t, fd >= 0);
        KT_EXPECT_EQ(t, sys_umount("/fr/m", MNT_DETACH), 0);
        KT_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
        if (task) current->flags &= ~PF_KTHREAD;
        KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
        KT_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
        msleep(20);
        if (task) {
            // Nothing but the task itself releases it.
            KT_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
            task_work_run();
            current->flags |= PF_KTHREAD;
        }
        if (!KT_EXPECT_EQ(t, atomic_read(&sb->s_active), active - 1)) printk("  by a %s\n", task ? "task" : "kernel thread");
        deactivate_super(sb);
    }
}
