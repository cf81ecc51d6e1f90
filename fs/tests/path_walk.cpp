// Path walk: a table of names resolved over one fixture tree with links,
// dot-dot, a mount and the limits.
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/fs_struct.h>
#include <ulvek/slab.h>

#include "fixture.h"

extern "C" {
long sys_wait4(int upid, int* stat_addr, int options, struct rusage* ru);
int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags);
}

namespace {

struct walk_case {
    const char* name;
    int flags;           // fstatat flags
    const char* expect;  // a name whose inode the walk must reach, or null
    int err;             // or this error
};

u64 ino_of(const char* p, int flags = 0) {
    user_stat64 st;
    return sys_fstatat64(AT_FDCWD, p, &st, flags) ? 0 : st.st_ino;
}

}  // namespace

KTEST_SUITE(path_walk_table) {
    kernel_ds_scope ds;
    scratch_fs w("w");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/w/a", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/w/a/b", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/w/a/b/c", 0755) == 0);
    KT_ASSERT(t, write_file("/w/a/b/f", "F") == 1);
    KT_EXPECT_EQ(t, sys_symlink("/w/a/b", "/w/l_abs"), 0);
    KT_EXPECT_EQ(t, sys_symlink("b/f", "/w/a/l_rel"), 0);
    KT_EXPECT_EQ(t, sys_symlink("../../a", "/w/a/b/l_up"), 0);
    KT_EXPECT_EQ(t, sys_symlink("loop2", "/w/loop1"), 0);
    KT_EXPECT_EQ(t, sys_symlink("loop1", "/w/loop2"), 0);
    KT_EXPECT_EQ(t, sys_symlink("nowhere", "/w/dangle"), 0);
    // Nested links: dK -> "d(K+1)/." ends in "a"; 8 deep is allowed, 9 is not.
    char from[32], to[32];
    for (int k = 1; k <= 9; k++) {
        snprintf(to, sizeof(to), k == 8 ? "a" : "d%d/.", k + 1);
        snprintf(from, sizeof(from), "/w/d%d", k);
        KT_EXPECT_EQ(t, sys_symlink(to, from), 0);
        snprintf(to, sizeof(to), k == 9 ? "a" : "e%d/.", k + 1);
        snprintf(from, sizeof(from), "/w/e%d", k);
        KT_EXPECT_EQ(t, sys_symlink(to, from), 0);
    }
    // Chains of trailing links: 40 are followed, 41 are not.
    for (int k = 0; k <= 40; k++) {
        if (k < 40) {
            snprintf(to, sizeof(to), "c%d", k + 1);
            snprintf(from, sizeof(from), "/w/c%d", k);
            KT_EXPECT_EQ(t, sys_symlink(to, from), 0);
        }
        snprintf(to, sizeof(to), "k%d", k + 1);
        snprintf(from, sizeof(from), "/w/k%d", k);
        KT_EXPECT_EQ(t, sys_symlink(to, from), 0);
    }
    KT_EXPECT_EQ(t, write_file("/w/c40", "end"), 3);
    KT_EXPECT_EQ(t, write_file("/w/k41", "end"), 3);
    // A second file system below the first.
    KT_ASSERT(t, sys_mkdir("/w/mnt", 0755) == 0);
    KT_ASSERT(t, sys_mount("none", "/w/mnt", "ramfs", 0, nullptr) == 0);
    KT_EXPECT_EQ(t, write_file("/w/mnt/x", "x"), 1);

    char* longname = static_cast<char*>(kmalloc(PATH_MAX + 8, GFP_KERNEL));
    KT_ASSERT(t, longname);
    strcpy(longname, "/w/");
    memset(longname + 3, 'n', 256);
    longname[3 + 256] = 0;
    char* longpath = static_cast<char*>(kmalloc(PATH_MAX + 8, GFP_KERNEL));
    KT_ASSERT(t, longpath);
    for (unsigned k = 0; k < PATH_MAX; k += 2) memcpy(longpath + k, "/.", 2);
    longpath[PATH_MAX] = 0;
    // The longest name taken (4095 characters), and one past the room a
    // name has inline in its record.
    char* max_ok = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    char* past_inline = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    KT_ASSERT(t, max_ok && past_inline);
    strcpy(max_ok, "//");
    for (int k = 0; k < 2045; k++) strcat(max_ok, "./");
    strcat(max_ok, "w/a");
    strcpy(past_inline, "/");
    for (int k = 0; k < 2038; k++) strcat(past_inline, "./");
    strcat(past_inline, "w/a");
    KT_EXPECT_EQ(t, strlen(max_ok), PATH_MAX - 1);

    const walk_case cases[] = {
        {"/w/a/b/f", 0, "/w/a/b/f", 0},
        {"/w/a/./b/../b//f", 0, "/w/a/b/f", 0},
        {"/w/l_abs/f", 0, "/w/a/b/f", 0},
        {"/w/a/l_rel", 0, "/w/a/b/f", 0},
        {"/w/a/b/l_up/b/c", 0, "/w/a/b/c", 0},
        {"/w/a/b/l_up/", AT_SYMLINK_NOFOLLOW, "/w/a", 0},  // a trailing slash follows
        {"/w/loop1", 0, nullptr, -ELOOP},
        {"/w/loop1/x", 0, nullptr, -ELOOP},
        {"/w/dangle", 0, nullptr, -ENOENT},
        {"/w/a/b/f/x", 0, nullptr, -ENOTDIR},
        {"/w/a/b/f/", 0, nullptr, -ENOTDIR},
        {"/w/none/x", 0, nullptr, -ENOENT},
        {longname, 0, nullptr, -ENAMETOOLONG},
        {longpath, 0, nullptr, -ENAMETOOLONG},
        {max_ok, 0, "/w/a", 0},
        {past_inline, 0, "/w/a", 0},
        {"/w/d1/b", 0, "/w/a/b", 0},
        {"/w/e1/b", 0, nullptr, -ELOOP},
        {"/w/c0", 0, "/w/c40", 0},
        {"/w/k0", 0, nullptr, -ELOOP},
        {"/w/mnt/x", 0, "/w/mnt/x", 0},
        {"/w/mnt/..", 0, "/w", 0},
        {"/w/../w/a", 0, "/w/a", 0},
        {"/..", 0, "/", 0},
        {"", 0, nullptr, -ENOENT},
    };
    for (const walk_case& c : cases) {
        user_stat64 st;
        long r = sys_fstatat64(AT_FDCWD, c.name, &st, c.flags);
        if (c.expect) {
            if (!KT_EXPECT_EQ(t, r, 0L)) printk("  walking %.40s\n", c.name);
            else KT_EXPECT_EQ(t, st.st_ino, ino_of(c.expect));
        } else if (!KT_EXPECT_EQ(t, r, static_cast<long>(c.err))) {
            printk("  walking %.40s\n", c.name);
        }
    }
    // Without following, the link itself is found; mounts give another device.
    user_stat64 st, st2;
    KT_EXPECT_EQ(t, sys_lstat64("/w/loop1", &st), 0);
    KT_EXPECT(t, S_ISLNK(st.st_mode));
    KT_EXPECT_EQ(t, sys_stat64("/w/mnt/x", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/w/a", &st2), 0);
    KT_EXPECT(t, st.st_dev != st2.st_dev);
    kfree(longname);
    kfree(longpath);
    kfree(max_ok);
    kfree(past_inline);
    KT_EXPECT_EQ(t, sys_umount("/w/mnt", 0), 0);
}

KTEST_SUITE(path_walk_dirfd_and_bad_pointers) {
    kernel_ds_scope ds;
    scratch_fs w("wd");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/wd/sub", 0755) == 0);
    KT_ASSERT(t, write_file("/wd/sub/f", "abc") == 3);
    long dfd = sys_openat(AT_FDCWD, "/wd/sub", O_RDONLY | O_DIRECTORY, 0);
    KT_ASSERT(t, dfd >= 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_fstatat64(dfd, "f", &st, 0), 0);
    KT_EXPECT_EQ(t, st.st_size, 3);
    // Empty names: refused unless asked for, then the descriptor itself.
    KT_EXPECT_EQ(t, sys_fstatat64(dfd, "", &st, 0), -ENOENT);
    KT_EXPECT_EQ(t, sys_fstatat64(dfd, "", &st, AT_EMPTY_PATH), 0);
    KT_EXPECT(t, S_ISDIR(st.st_mode));
    KT_EXPECT_EQ(t, sys_fstatat64(dfd, "f", &st, 0x8000), -EINVAL);
    KT_EXPECT_EQ(t, sys_fstatat64(999, "f", &st, 0), -EBADF);
    long ffd = sys_openat(dfd, "f", O_RDONLY, 0);
    KT_ASSERT(t, ffd >= 0);
    KT_EXPECT_EQ(t, sys_fstatat64(ffd, "x", &st, 0), -ENOTDIR);
    // An absolute name ignores the descriptor.
    KT_EXPECT_EQ(t, sys_fstatat64(ffd, "/wd/sub", &st, 0), 0);
    KT_EXPECT_EQ(t, sys_close(ffd), 0);
    KT_EXPECT_EQ(t, sys_close(dfd), 0);
    // The working directory is the start of relative names.
    char cwd[64];
    KT_EXPECT_EQ(t, sys_chdir("/wd/sub"), 0);
    KT_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, "f", &st, 0), 0);
    KT_EXPECT_EQ(t, sys_getcwd(cwd, sizeof(cwd)), 8);
    KT_EXPECT_STREQ(t, cwd, "/wd/sub");
    KT_EXPECT_EQ(t, sys_getcwd(cwd, 7), -ERANGE);
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
    // Kernel addresses from a user caller are refused, not followed.
    {
        mm_segment_t old = get_fs();
        set_fs(USER_DS);
        KT_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, "/wd/sub", &st, 0), -EFAULT);
        set_fs(old);
    }
}

// chroot asks for its own capability, not the permission override, and the
// new root confines "..".
KTEST_SUITE(chroot_capability_and_confinement) {
    kernel_ds_scope ds;
    scratch_fs w("cr");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/cr/jail", 0755) == 0);
    KT_ASSERT(t, write_file("/cr/jail/inside", "i") == 1);
    KT_ASSERT(t, sys_chdir("/cr") == 0);
    path saved_root;
    get_fs_root(current->fs, &saved_root);
    const struct {
        int keep;  // the one capability left
        long expect;
    } cases[] = {{CAP_DAC_OVERRIDE, -EPERM}, {CAP_SYS_CHROOT, 0}};
    for (const auto& c : cases) {
        cred* cr = prepare_creds();
        cr->cap_effective = {};
        cr->cap_effective.cap[c.keep >> 5] = 1u << (c.keep & 31);
        const cred* saved = override_creds(cr);
        put_cred(cr);
        KT_EXPECT_EQ(t, sys_chroot("/cr/jail"), c.expect);
        revert_creds(saved);
    }
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/inside", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/../../inside", &st), 0);
    KT_EXPECT_EQ(t, sys_stat64("/cr", &st), -ENOENT);
    // The working directory left outside the new root is named from the
    // top of its tree, marked as out of reach.
    char cwd[32];
    KT_EXPECT_EQ(t, sys_getcwd(cwd, sizeof(cwd)), 17);
    KT_EXPECT_STREQ(t, cwd, "(unreachable)/cr");
    set_fs_root(current->fs, &saved_root);
    path_put(&saved_root);
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
    KT_EXPECT_EQ(t, sys_stat64("/cr/jail/inside", &st), 0);
}

namespace {

// A file system whose server stopped answering: its dentries cannot be
// vouched for once `answering` is cleared.
bool answering = true;
int unanswering_revalidate(dentry*, unsigned) { return answering ? 1 : -EIO; }
const dentry_operations unanswering_ops = {.d_revalidate = unanswering_revalidate};

}  // namespace

KTEST_SUITE(umount_below_unanswering_fs) {
    kernel_ds_scope ds;
    scratch_fs w("wu");
    KT_ASSERT(t, w.ok());
    path top;
    KT_ASSERT(t, kern_path("/wu", 0, &top) == 0);
    super_block* sb = top.dentry->d_sb;
    path_put(&top);
    const dentry_operations* saved = sb->s_d_op;
    sb->s_d_op = &unanswering_ops;
    answering = true;
    KT_ASSERT(t, sys_mkdir("/wu/sub", 0755) == 0);
    KT_EXPECT_EQ(t, sys_symlink("sub", "/wu/lnk"), 0);
    // Two mounts stacked on the directory.
    KT_ASSERT(t, sys_mount("none", "/wu/sub", "ramfs", 0, nullptr) == 0);
    KT_ASSERT(t, sys_mount("none", "/wu/sub", "ramfs", 0, nullptr) == 0);
    answering = false;
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/wu/sub", &st), -EIO);
    // Unmounting takes the mounted-on directory as it stands: by its
    // name (the top mount), then through a link to it (the one below).
    KT_EXPECT_EQ(t, sys_umount("/wu/sub", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/wu/lnk", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/wu/sub", 0), -EINVAL);  // nothing left on it
    KT_EXPECT_EQ(t, sys_umount("/wu/none", 0), -ENOENT);
    answering = true;
    KT_EXPECT_EQ(t, sys_stat64("/wu/sub", &st), 0);
    sb->s_d_op = saved;
}

// The inode-level rules before any class bits: read-only super blocks
// refuse writes only to files, directories and links; an immutable inode
// refuses every write; the superuser still cannot execute what no one may.
KTEST_SUITE(inode_permission_rules) {
    static const inode_operations no_ops = {};
    struct perm_case {
        u16 mode;
        u32 iflags;
        bool ro;
        int mask;
        int err;
    } cases[] = {
        {S_IFREG | 0644, 0, true, PERM_WRITE, -EROFS},
        {S_IFDIR | 0755, 0, true, PERM_WRITE, -EROFS},
        {S_IFLNK | 0777, 0, true, PERM_WRITE, -EROFS},
        {S_IFIFO | 0666, 0, true, PERM_WRITE, 0},
        {S_IFCHR | 0666, 0, true, PERM_WRITE, 0},
        {S_IFREG | 0644, S_IMMUTABLE, false, PERM_WRITE, -EACCES},
        {S_IFREG | 0644, S_IMMUTABLE, false, PERM_READ, 0},
        {S_IFREG | 0644, 0, false, PERM_EXEC, -EACCES},
        {S_IFDIR | 0000, 0, false, PERM_EXEC, 0},
    };
    for (const perm_case& c : cases) {
        super_block sb = {};
        sb.s_flags = c.ro ? MS_RDONLY : 0;
        inode i = {};
        i.i_mode = c.mode;
        i.i_flags = c.iflags;
        i.i_sb = &sb;
        i.i_op = &no_ops;
        i.i_uid = 4321;
        i.i_gid = 4321;
        KT_EXPECT_EQ(t, inode_permission(&i, c.mask), c.err);
    }

    // Opening an append-only file: truncation is refused where there is
    // data to lose, and means nothing on a FIFO.
    kernel_ds_scope ds;
    scratch_fs fs("ap");
    KT_ASSERT(t, fs.ok());
    KT_ASSERT(t, write_file("/ap/f", "x") == 1);
    KT_ASSERT(t, sys_mknod("/ap/p", S_IFIFO | 0600, 0) == 0);
    struct open_case {
        const char* name;
        int flags;
        long err;
    } opens[] = {
        {"/ap/f", O_RDWR | O_APPEND | O_TRUNC, -EPERM},
        {"/ap/f", O_WRONLY, -EPERM},
        {"/ap/f", O_WRONLY | O_APPEND, 0},
        {"/ap/p", O_RDWR | O_APPEND | O_TRUNC, 0},
        {"/ap/p", O_RDWR, -EPERM},
    };
    for (const open_case& c : opens) {
        path pt;
        KT_ASSERT(t, kern_path(c.name, 0, &pt) == 0);
        pt.dentry->d_inode->i_flags |= S_APPEND;
        long fd = sys_openat(AT_FDCWD, c.name, c.flags, 0);
        KT_EXPECT_EQ(t, fd < 0 ? fd : 0, c.err);
        if (fd >= 0) ignore_result(sys_close(static_cast<unsigned>(fd)));
        pt.dentry->d_inode->i_flags &= ~S_APPEND;
        path_put(&pt);
    }
}

// Name copies: up to 4075 characters stay in the record, longer ones move
// to a buffer of their own, 4095 is the longest accepted; an empty name is
// refused unless asked for, and reported either way.
KTEST_SUITE(name_copy_lengths) {
    kernel_ds_scope ds;
    char* text = static_cast<char*>(kmalloc(PATH_MAX + 1, GFP_KERNEL));
    KT_ASSERT(t, text != nullptr);
    struct name_case {
        int length;
        int flags;
        long err;
        bool separate;
    } cases[] = {
        {4075, 0, 0, false}, {4076, 0, 0, true},       {4095, 0, 0, true},
        {4096, 0, -ENAMETOOLONG, false}, {0, 0, -ENOENT, false}, {0, WALK_EMPTY, 0, false},
    };
    for (const name_case& c : cases) {
        memset(text, 'n', c.length);
        text[c.length] = 0;
        int empty = 0;
        filename* user = getname_flags(text, c.flags, &empty);
        KT_EXPECT_EQ(t, IS_ERR(user) ? PTR_ERR(user) : 0, c.err);
        KT_EXPECT_EQ(t, empty, c.length == 0 ? 1 : 0);
        // A kernel name counts its NUL: one byte more than a user name.
        filename* kern = getname_kernel(text);
        KT_EXPECT_EQ(t, IS_ERR(kern) ? PTR_ERR(kern) : 0, c.length == 4096 ? -ENAMETOOLONG : 0);
        filename* copies[] = {user, kern};
        for (filename* n : copies) {
            if (IS_ERR(n)) continue;
            KT_EXPECT_EQ(t, n->separate, c.separate);
            KT_EXPECT_EQ(t, strlen(n->name), static_cast<size_t>(c.length));
            putname(n);
        }
    }
    kfree(text);
}

namespace {

constexpr int none = -1;

// Acts as user and group 1000 holding only `cap` (or no capability), until
// revert_creds of what it returns.
const cred* act_as_user(int cap) {
    cred* cr = prepare_creds();
    cr->fsuid = 1000;
    cr->fsgid = 1000;
    cr->cap_effective = {};
    if (cap != none) cr->cap_effective.cap[cap >> 5] = 1u << (cap & 31);
    const cred* saved = override_creds(cr);
    put_cred(cr);
    return saved;
}

}  // namespace

namespace {

// Children that move their working directory: within the record they share
// with the test, or after taking a private copy of it.
int chdir_shared(void*) {
    kernel_ds_scope ds;
    do_exit(sys_chdir("/sd/a") == 0 ? 0 : 1 << 8);
}

int chdir_unshared(void*) {
    kernel_ds_scope ds;
    do_exit(unshare_fs_struct() == 0 && sys_chdir("/sd/b") == 0 ? 0 : 1 << 8);
}

bool pwd_is(const char* name) {
    path want, pwd;
    if (kern_path(name, 0, &want)) return false;
    get_fs_pwd(current->fs, &pwd);
    bool same = path_equal(&want, &pwd);
    path_put(&pwd);
    path_put(&want);
    return same;
}

}  // namespace

// A thread sharing the file-system context moves the working directory for
// both, and its exit leaves the record to the test; after unshare it moves
// only its own.
KTEST_SUITE(shared_and_unshared_working_directory) {
    kernel_ds_scope ds;
    scratch_fs w("sd");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/sd/a", 0755) == 0 && sys_mkdir("/sd/b", 0755) == 0);
    path saved;
    get_fs_pwd(current->fs, &saved);
    const int users = current->fs->users;
    struct {
        int (*child)(void*);
        const char* pwd_after;
    } cases[] = {{chdir_shared, "/sd/a"}, {chdir_unshared, "/sd/a"}};
    for (const auto& c : cases) {
        int pid = kernel_thread(c.child, nullptr, SIGCHLD | CLONE_FS);
        KT_ASSERT(t, pid > 0);
        int status = -1;
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, status, 0);
        KT_EXPECT(t, pwd_is(c.pwd_after));
        KT_EXPECT_EQ(t, current->fs->users, users);
    }
    set_fs_pwd(current->fs, &saved);
    path_put(&saved);
}

// The classes are exclusive (an owner refused by its own bits is refused),
// and each override grants only what it covers: reading and searching for
// one, everything but executing what no one may execute for the other.
KTEST_SUITE(permission_classes_and_overrides) {
    static const inode_operations no_ops = {};
    constexpr int RW = PERM_READ | PERM_WRITE;
    struct perm_case {
        int cap;  // the one capability held, or none
        u16 mode;
        u32 uid, gid;
        int mask;
        int err;
    } cases[] = {
        {none, S_IFREG | 0077, 1000, 0, PERM_READ, -EACCES},  // owner
        {none, S_IFREG | 0707, 0, 1000, PERM_READ, -EACCES},  // group
        {none, S_IFREG | 0004, 0, 0, PERM_READ, 0},           // others
        {none, S_IFREG | 0640, 0, 1000, PERM_READ, 0},
        {none, S_IFREG | 0640, 0, 1000, PERM_WRITE, -EACCES},
        {CAP_DAC_READ_SEARCH, S_IFREG | 0000, 0, 0, PERM_READ, 0},
        {CAP_DAC_READ_SEARCH, S_IFREG | 0000, 0, 0, PERM_WRITE, -EACCES},
        {CAP_DAC_READ_SEARCH, S_IFREG | 0000, 0, 0, RW, -EACCES},
        {CAP_DAC_READ_SEARCH, S_IFREG | 0000, 0, 0, PERM_READ | PERM_OPEN, 0},
        {CAP_DAC_READ_SEARCH, S_IFDIR | 0000, 0, 0, PERM_EXEC, 0},
        {CAP_DAC_READ_SEARCH, S_IFDIR | 0000, 0, 0, PERM_READ | PERM_EXEC, 0},
        {CAP_DAC_READ_SEARCH, S_IFDIR | 0000, 0, 0, PERM_WRITE | PERM_EXEC, -EACCES},
        {CAP_DAC_OVERRIDE, S_IFREG | 0000, 0, 0, PERM_EXEC, -EACCES},
        {CAP_DAC_OVERRIDE, S_IFREG | 0010, 0, 0, PERM_EXEC, 0},
        {CAP_DAC_OVERRIDE, S_IFREG | 0000, 0, 0, RW, 0},
        {CAP_DAC_OVERRIDE, S_IFDIR | 0000, 0, 0, PERM_WRITE | PERM_EXEC, 0},
    };
    for (const perm_case& c : cases) {
        const cred* saved = act_as_user(c.cap);
        super_block sb = {};
        inode i = {};
        i.i_mode = c.mode;
        i.i_sb = &sb;
        i.i_op = &no_ops;
        i.i_uid = c.uid;
        i.i_gid = c.gid;
        KT_EXPECT_EQ(t, inode_permission(&i, c.mask), c.err);
        revert_creds(saved);
    }
}

// In a sticky directory another user's file is neither removed nor renamed
// away, unless the caller owns the directory or holds CAP_FOWNER.
KTEST_SUITE(sticky_directory_rule) {
    kernel_ds_scope ds;
    scratch_fs w("sk");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, sys_mkdir("/sk/d", 0777) == 0);
    path dp;
    KT_ASSERT(t, kern_path("/sk/d", 0, &dp) == 0);
    inode* dir = dp.dentry->d_inode;
    struct sticky_case {
        bool sticky;
        u32 dir_uid, file_uid;
        int cap;
        bool rename;
        int err;
    } cases[] = {
        {true, 0, 1001, none, false, -EPERM},
        {true, 0, 1001, none, true, -EPERM},
        {true, 0, 1001, CAP_FOWNER, false, 0},
        {true, 0, 1000, none, false, 0},      // the file's owner
        {true, 1000, 1001, none, true, 0},    // the directory's owner
        {false, 0, 1001, none, false, 0},
    };
    char name[16], to[16];
    int n = 0;
    for (const sticky_case& c : cases) {
        snprintf(name, sizeof name, "/sk/d/f%d", n);
        snprintf(to, sizeof to, "/sk/d/g%d", n++);
        KT_ASSERT(t, write_file(name, "x") == 1);
        path fp;
        KT_ASSERT(t, kern_path(name, 0, &fp) == 0);
        fp.dentry->d_inode->i_uid = c.file_uid;
        path_put(&fp);
        dir->i_mode = S_IFDIR | (c.sticky ? 01777 : 0777);
        dir->i_uid = c.dir_uid;
        const cred* saved = act_as_user(c.cap);
        long err = c.rename ? sys_renameat2(AT_FDCWD, name, AT_FDCWD, to, 0) : sys_unlink(name);
        revert_creds(saved);
        KT_EXPECT_EQ(t, err, c.err);
    }
    dir->i_uid = 0;
    path_put(&dp);
}
