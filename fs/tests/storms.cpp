// Renames on one CPU against lookups on the other, then the final tree is
// checked: every name where it belongs, the data intact, nothing extra.
#include <ulvek/bug.h>
#include <ulvek/cpumask.h>
#include <ulvek/kthread.h>
#include <ulvek/sched.h>

#include "fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

constexpr int kRounds = 300;

struct storm {
    int done;
    int rename_errors;
};

int renamer(void* arg) {
    auto* s = static_cast<storm*>(arg);
    kernel_ds_scope ds;
    for (int k = 0; k < kRounds; k++) {
        // A file between directories, and a directory (with a file below)
        // within its parent, each there and back.
        s->rename_errors += sys_renameat2(AT_FDCWD, "/rs/a/f", AT_FDCWD, "/rs/b/f", 0) != 0;
        s->rename_errors += sys_renameat2(AT_FDCWD, "/rs/d1", AT_FDCWD, "/rs/d2", 0) != 0;
        s->rename_errors += sys_renameat2(AT_FDCWD, "/rs/b/f", AT_FDCWD, "/rs/a/f", 0) != 0;
        s->rename_errors += sys_renameat2(AT_FDCWD, "/rs/d2", AT_FDCWD, "/rs/d1", RENAME_NOREPLACE) != 0;
    }
    write_once(s->done, 1);
    return 0;
}

// A lookup may find the name or not, but nothing else.
bool sane(long r) { return r == 0 || r == -ENOENT; }

// Found, it is the expected file.
bool sane_ino(long r, const user_stat64& st, u64 ino) { return r == -ENOENT || (r == 0 && st.st_ino == ino); }

u64 ino_of(const char* name) {
    user_stat64 st;
    return sys_stat64(name, &st) ? 0 : st.st_ino;
}

}  // namespace

KTEST_SUITE(rename_lookup_storm) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;  // needs both CPUs
    scratch_fs fs("rs");
    KT_ASSERT(t, fs.ok());
    const char* const dirs[] = {"/rs/a", "/rs/b", "/rs/d1", "/rs/d1/sub"};
    for (const char* d : dirs) KT_ASSERT(t, sys_mkdir(d, 0755) == 0);
    KT_ASSERT(t, write_file("/rs/a/f", "payload") == 7);
    KT_ASSERT(t, write_file("/rs/d1/sub/g", "deep") == 4);
    u64 f_ino = ino_of("/rs/a/f"), g_ino = ino_of("/rs/d1/sub/g");
    KT_ASSERT(t, f_ino && g_ino && f_ino != g_ino);

    cpumask saved = current->cpus_allowed, cpu0;
    cpumask_clear(&cpu0);
    cpumask_set_cpu(0, &cpu0);
    KT_ASSERT(t, set_cpus_allowed_ptr(current, &cpu0) == 0);
    storm s = {0, 0};
    task_struct* k = kthread_create(renamer, &s, "rename-storm");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    int odd = 0;
    unsigned long lookups = 0;
    char buf[16];
    user_stat64 st;
    // Names through the moving directory, ".." across it included: a walk
    // that meets a rename may give up, but never lands on another file.
    const struct {
        const char* name;
        u64 ino;
    } files[] = {{"/rs/a/f", f_ino},
                 {"/rs/b/f", f_ino},
                 {"/rs/d1/sub/g", g_ino},
                 {"/rs/d2/sub/g", g_ino},
                 {"/rs/d1/sub/../sub/g", g_ino},
                 {"/rs/d2/sub/../../a/../d2/sub/g", g_ino}};
    while (!read_once(s.done)) {
        for (const auto& f : files) {
            long r = sys_stat64(f.name, &st);
            odd += !sane_ino(r, st, f.ino);
        }
        const char* const names[] = {"/rs/d1/sub", "/rs/d2"};
        for (const char* n : names) odd += !sane(sys_stat64(n, &st));
        // A file found open reads whole.
        long r = read_file("/rs/a/f", buf, sizeof buf);
        odd += !(r == -ENOENT || (r == 7 && !strcmp(buf, "payload")));
        r = read_file("/rs/d1/sub/g", buf, sizeof buf);
        odd += !(r == -ENOENT || (r == 4 && !strcmp(buf, "deep")));
        lookups += 10;
    }
    WARN_ON(set_cpus_allowed_ptr(current, &saved));
    KT_EXPECT_EQ(t, s.rename_errors, 0);
    KT_EXPECT_EQ(t, odd, 0);
    KT_EXPECT(t, lookups > 0);

    // The final tree: the names where the last renames put them, nothing else.
    KT_EXPECT_EQ(t, read_file("/rs/a/f", buf, sizeof buf), 7);
    KT_EXPECT_EQ(t, read_file("/rs/d1/sub/g", buf, sizeof buf), 4);
    KT_EXPECT_EQ(t, sys_stat64("/rs/b/f", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_stat64("/rs/d2", &st), -ENOENT);
    long names = for_each_name("/rs", [&](const char* name) {
        KT_EXPECT(t, !strcmp(name, "a") || !strcmp(name, "b") || !strcmp(name, "d1"));
    });
    KT_EXPECT_EQ(t, names, 3);
    // The dentry of the moved directory names its real parent.
    path p;
    KT_ASSERT(t, kern_path("/rs/d1/sub", 0, &p) == 0);
    KT_EXPECT(t, !strcmp(reinterpret_cast<const char*>(p.dentry->d_parent->d_name.name), "d1"));
    KT_EXPECT(t, IS_ROOT(p.dentry->d_parent->d_parent));
    path_put(&p);
    const char* const rm[] = {"/rs/d1/sub/g", "/rs/a/f"};
    for (const char* n : rm) KT_EXPECT_EQ(t, sys_unlink(n), 0);
    const char* const rmd[] = {"/rs/d1/sub", "/rs/d1", "/rs/a", "/rs/b"};
    for (const char* n : rmd) KT_EXPECT_EQ(t, sys_rmdir(n), 0);
}

namespace {

struct mount_storm {
    int done;
    int errors;
};

// Mounts a fresh ramfs with one file and unmounts it again, alternating
// plain unmounts (retried while a walker briefly holds the mount) and
// detaching ones.
int remounter(void* arg) {
    auto* s = static_cast<mount_storm*>(arg);
    kernel_ds_scope ds;
    for (int k = 0; k < kRounds / 2; k++) {
        if (sys_mount("none", "/ms/m", "ramfs", 0, nullptr)) {
            s->errors++;
            continue;
        }
        s->errors += write_file("/ms/m/in", "x") != 1;
        long r;
        if (k & 1) {
            r = sys_umount("/ms/m", MNT_DETACH);
        } else {
            while ((r = sys_umount("/ms/m", 0)) == -EBUSY) schedule_timeout_uninterruptible(1);
        }
        s->errors += r != 0;
    }
    write_once(s->done, 1);
    return 0;
}

void count_ramfs(super_block* sb, void* arg) {
    if (!strcmp(sb->s_type->name, "ramfs")) ++*static_cast<int*>(arg);
}

int ramfs_supers() {
    int n = 0;
    iterate_supers(count_ramfs, &n);
    return n;
}

}  // namespace

// Walks into and out of a mount that comes and goes on the other CPU: each
// lands in the mounted file system or in the directory below it, and every
// unmounted instance is released in the end.
KTEST_SUITE(mount_lookup_storm) {
    kernel_ds_scope ds;
    if (num_online_cpus() < 2) return;
    scratch_fs fs("ms");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, sys_mkdir("/ms/m", 0755) == 0);
    user_stat64 st, below, top;
    KT_ASSERT(t, sys_stat64("/ms/m", &below) == 0 && sys_stat64("/ms", &top) == 0);
    int before = ramfs_supers();

    cpu_pin pin(0);
    mount_storm s = {0, 0};
    task_struct* k = kthread_create(remounter, &s, "mount-storm");
    KT_ASSERT(t, !IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    int odd = 0;
    while (!read_once(s.done)) {
        // Unmounts wait for a grace period, which needs this CPU's turn.
        cond_resched();
        long r = sys_stat64("/ms/m/in", &st);
        odd += !(r == -ENOENT || (r == 0 && st.st_dev != below.st_dev));
        r = sys_stat64("/ms/m", &st);
        odd += !(r == 0 && (st.st_dev != below.st_dev || st.st_ino == below.st_ino));
        // A walk standing in the mount when it is detached stays in it.
        r = sys_stat64("/ms/m/../m/..", &st);
        odd += !(r == -ENOENT || (r == 0 && st.st_ino == top.st_ino && st.st_dev == top.st_dev));
    }
    pin.unpin();
    KT_EXPECT_EQ(t, s.errors, 0);
    KT_EXPECT_EQ(t, odd, 0);
    KT_EXPECT_EQ(t, sys_stat64("/ms/m/in", &st), -ENOENT);
    KT_EXPECT_EQ(t, ramfs_supers(), before);
}
