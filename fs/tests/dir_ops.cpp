// Directory-changing calls: rename rules, links, removal of busy and
// non-empty directories.
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/pagemap.h>

#include "fixture.h"

namespace {

struct rename_case {
    const char* from;
    const char* to;
    unsigned flags;
    long err;
};

bool exists(const char* p) {
    user_stat64 st;
    return sys_lstat64(p, &st) == 0;
}

}  // namespace

KTEST_SUITE(rename_rules) {
    kernel_ds_scope ds;
    scratch_fs w("rn");
    KT_ASSERT(t, w.ok());
    scratch_fs other("rn2");
    KT_ASSERT(t, other.ok());
    KT_ASSERT(t, sys_mkdir("/rn/d", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/rn/d/sub", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/rn/full", 0755) == 0);
    KT_ASSERT(t, write_file("/rn/full/x", "x") == 1);
    KT_ASSERT(t, sys_mkdir("/rn/empty", 0755) == 0);
    KT_ASSERT(t, write_file("/rn/f", "f") == 1);
    KT_ASSERT(t, write_file("/rn/g", "g") == 1);
    // Refusals first: each leaves the tree as it was.
    const rename_case refused[] = {
        {"/rn/d", "/rn/d/sub/in", 0, -EINVAL},       // into its own subtree
        {"/rn/d", "/rn/d/sub", 0, -EINVAL},          // onto its own descendant
        {"/rn/d/sub", "/rn/d", 0, -ENOTEMPTY},       // onto its own ancestor
        {"/rn/f", "/rn2/f", 0, -EXDEV},              // across mounts
        {"/rn/none", "/rn/x", 0, -ENOENT},
        {"/rn/f", "/rn/g", RENAME_NOREPLACE, -EEXIST},
        {"/rn/f", "/rn/none", RENAME_EXCHANGE, -ENOENT},
        {"/rn/f", "/rn/g", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
        {"/rn/f", "/rn/g", 0x80, -EINVAL},
        {"/rn/f", "/rn/d", 0, -EISDIR},
        {"/rn/d", "/rn/f", 0, -ENOTDIR},
        {"/rn/empty", "/rn/full", 0, -ENOTEMPTY},
        {"/rn/f/", "/rn/h", 0, -ENOTDIR},
        {"/rn/.", "/rn/h", 0, -EBUSY},
    };
    for (const rename_case& c : refused) {
        if (!KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, c.from, AT_FDCWD, c.to, c.flags), c.err))
            printk("  rename %s -> %s\n", c.from, c.to);
    }
    KT_EXPECT(t, exists("/rn/d/sub") && exists("/rn/f") && exists("/rn/g") && exists("/rn/full/x"));
    // Plain rename replaces; the old name is gone, the data moved.
    char buf[8];
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/rn/f", AT_FDCWD, "/rn/g", 0), 0);
    KT_EXPECT(t, !exists("/rn/f"));
    KT_EXPECT_EQ(t, read_file("/rn/g", buf, sizeof(buf)), 1);
    KT_EXPECT_STREQ(t, buf, "f");
    // Exchange swaps a file and a directory, moving the directory's "..".
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/rn/g", AT_FDCWD, "/rn/d/sub", RENAME_EXCHANGE), 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/rn/g", &st), 0);
    KT_EXPECT(t, S_ISDIR(st.st_mode));
    KT_EXPECT_EQ(t, read_file("/rn/d/sub", buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(t, sys_stat64("/rn/d", &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    KT_EXPECT_EQ(t, sys_stat64("/rn", &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 6u);  // ".", "..", d, full, empty, g
    // A directory replaces an empty one.
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/rn/g", AT_FDCWD, "/rn/empty", 0), 0);
    KT_EXPECT(t, exists("/rn/empty") && !exists("/rn/g"));
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/rn/full", AT_FDCWD, "/rn/full", 0), 0);
}

KTEST_SUITE(link_unlink_rmdir) {
    kernel_ds_scope ds;
    scratch_fs w("lk");
    KT_ASSERT(t, w.ok());
    scratch_fs other("lk2");
    KT_ASSERT(t, other.ok());
    KT_ASSERT(t, write_file("/lk/f", "data") == 4);
    KT_ASSERT(t, sys_mkdir("/lk/d", 0755) == 0);
    KT_ASSERT(t, sys_symlink("f", "/lk/s") == 0);
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_link("/lk/f", "/lk/h"), 0);
    KT_EXPECT_EQ(t, sys_stat64("/lk/f", &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 2u);
    KT_EXPECT_EQ(t, sys_link("/lk/f", "/lk2/x"), -EXDEV);
    KT_EXPECT_EQ(t, sys_link("/lk/d", "/lk/d2"), -EPERM);
    KT_EXPECT_EQ(t, sys_link("/lk/f", "/lk/h"), -EEXIST);
    // linkat follows a link only when asked.
    KT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, "/lk/s", AT_FDCWD, "/lk/s2", 0), 0);
    KT_EXPECT_EQ(t, sys_lstat64("/lk/s2", &st), 0);
    KT_EXPECT(t, S_ISLNK(st.st_mode));
    KT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, "/lk/s", AT_FDCWD, "/lk/s3", AT_SYMLINK_FOLLOW), 0);
    KT_EXPECT_EQ(t, sys_lstat64("/lk/s3", &st), 0);
    KT_EXPECT(t, S_ISREG(st.st_mode));
    char buf[16];
    KT_EXPECT_EQ(t, sys_readlink("/lk/s", buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(t, sys_readlink("/lk/f", buf, sizeof(buf)), -EINVAL);
    KT_EXPECT_EQ(t, sys_readlink("/lk/s", buf, 0), -EINVAL);
    // An open file outlives its last name.
    long fd = sys_openat(AT_FDCWD, "/lk/f", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_unlink("/lk/f"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/lk/h"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/lk/s3"), 0);
    KT_EXPECT_EQ(t, sys_fstat64(fd, &st), 0);
    KT_EXPECT_EQ(t, st.st_nlink, 0u);
    KT_EXPECT_EQ(t, sys_read(fd, buf, sizeof(buf)), 4);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    // Removal errors.
    KT_EXPECT_EQ(t, sys_unlink("/lk/f"), -ENOENT);
    KT_EXPECT_EQ(t, sys_unlink("/lk/d"), -EISDIR);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/s"), -ENOTDIR);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/d/."), -EINVAL);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/d/.."), -ENOTEMPTY);
    KT_ASSERT(t, write_file("/lk/d/in", "") == 0);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/d"), -ENOTEMPTY);
    KT_EXPECT_EQ(t, sys_unlinkat(AT_FDCWD, "/lk/d/in", AT_REMOVEDIR), -ENOTDIR);
    KT_EXPECT_EQ(t, sys_unlinkat(AT_FDCWD, "/lk/d/in", 0), 0);
    // A mount point is busy; a removed working directory has no name.
    KT_ASSERT(t, sys_mount("none", "/lk/d", "ramfs", 0, nullptr) == 0);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/d"), -EBUSY);
    KT_EXPECT_EQ(t, sys_umount("/lk/d", 0), 0);
    KT_EXPECT_EQ(t, sys_chdir("/lk/d"), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/lk/d"), 0);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, write_file("x", ""), -ENOENT);  // nothing is created in a dead directory
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
}

// Giving an open file a name by its descriptor alone takes the right to
// reach files by handle; a name a network file system moved aside is busy.
KTEST_SUITE(link_by_descriptor_and_moved_aside_names) {
    kernel_ds_scope ds;
    scratch_fs w("le");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/le/f", "data") == 4);
    long fd = sys_openat(AT_FDCWD, "/le/f", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    {
        cred* c = prepare_creds();
        KT_ASSERT(t, c != nullptr);
        c->cap_effective = {};
        const cred* saved = override_creds(c);
        put_cred(c);
        KT_EXPECT_EQ(t, sys_linkat(static_cast<int>(fd), "", AT_FDCWD, "/le/g", AT_EMPTY_PATH), -ENOENT);
        revert_creds(saved);
    }
    KT_EXPECT_EQ(t, sys_linkat(static_cast<int>(fd), "", AT_FDCWD, "/le/g", AT_EMPTY_PATH), 0);
    KT_EXPECT(t, exists("/le/g"));
    file* f = fget(static_cast<unsigned>(fd));
    KT_ASSERT(t, f != nullptr);
    dentry* d = f->f_path.dentry;
    d->d_flags |= DCACHE_NFSFS_RENAMED;
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/le/f", AT_FDCWD, "/le/h", 0), -EBUSY);
    d->d_flags &= ~DCACHE_NFSFS_RENAMED;
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/le/f", AT_FDCWD, "/le/h", 0), 0);
    fput(f);
    ignore_result(sys_close(static_cast<unsigned>(fd)));
}

// A read-only remount waits only for unlinked files that are still open:
// once the last one is closed and gone, it goes through.
KTEST_SUITE(read_only_remount_after_unlink) {
    kernel_ds_scope ds;
    scratch_fs w("ro");
    KT_ASSERT(t, w.ok());
    constexpr unsigned long kReadOnly = MS_REMOUNT | MS_RDONLY;
    KT_ASSERT(t, write_file("/ro/gone", "x") == 1);
    KT_EXPECT_EQ(t, sys_unlink("/ro/gone"), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ro", "ramfs", kReadOnly, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ro", "ramfs", MS_REMOUNT, nullptr), 0);
    KT_ASSERT(t, write_file("/ro/open", "x") == 1);
    long fd = sys_openat(AT_FDCWD, "/ro/open", O_RDONLY, 0);
    KT_ASSERT(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_unlink("/ro/open"), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ro", "ramfs", kReadOnly, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
    flush_delayed_fput();
    KT_EXPECT_EQ(t, sys_mount("none", "/ro", "ramfs", kReadOnly, nullptr), 0);
}

// A super block's link limit: no directory gets one more subdirectory, no
// file one more name, no directory moves into a full one.
KTEST_SUITE(link_count_limit) {
    kernel_ds_scope ds;
    scratch_fs w("ml");
    KT_ASSERT(t, w.ok());
    super_block* sb = sb_of("/ml");
    KT_ASSERT(t, sb);
    KT_ASSERT(t, sys_mkdir("/ml/a", 0755) == 0 && sys_mkdir("/ml/b", 0755) == 0);
    KT_ASSERT(t, sys_mkdir("/ml/a/sub", 0755) == 0 && write_file("/ml/f", "x") == 1);
    sb->s_max_links = 3;  // "/ml/a" (2 + 1 subdirectory) is full
    KT_EXPECT_EQ(t, sys_mkdir("/ml/a/two", 0755), -EMLINK);
    KT_EXPECT_EQ(t, sys_mkdir("/ml/b/one", 0755), 0);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ml/b/one", AT_FDCWD, "/ml/a/one", 0), -EMLINK);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ml/b/one", AT_FDCWD, "/ml/b/moved", 0), 0);
    KT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, "/ml/f", AT_FDCWD, "/ml/f2", 0), 0);
    KT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, "/ml/f", AT_FDCWD, "/ml/f3", 0), 0);
    KT_EXPECT_EQ(t, sys_linkat(AT_FDCWD, "/ml/f", AT_FDCWD, "/ml/f4", 0), -EMLINK);
    sb->s_max_links = 0;
    KT_EXPECT_EQ(t, sys_mkdir("/ml/a/two", 0755), 0);
}

namespace {

const address_space_ops* real_aops;
int write_ends;

// The first write_end takes nothing, as one whose page was not ready.
int short_once_write_end(file* f, address_space* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata) {
    return real_aops->write_end(f, m, pos, len, write_ends++ ? copied : 0, p, fsdata);
}

}  // namespace

// A link body whose page-cache write comes back short is written again.
KTEST_SUITE(link_body_write_retried) {
    kernel_ds_scope ds;
    scratch_fs w("lb");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/lb/f", "") == 0);
    inode* i = inode_at("/lb/f");
    KT_ASSERT(t, i);
    real_aops = i->i_mapping->a_ops;
    static address_space_ops aops;
    aops = *real_aops;
    aops.write_end = short_once_write_end;
    i->i_mapping->a_ops = &aops;
    write_ends = 0;
    KT_EXPECT_EQ(t, page_symlink(i, "body", 5), 0);
    i->i_mapping->a_ops = real_aops;
    KT_EXPECT_EQ(t, write_ends, 2);
    KT_EXPECT_EQ(t, i_size_read(i), 4);
    char buf[8] = {};
    KT_EXPECT_EQ(t, read_file("/lb/f", buf, sizeof(buf)), 4L);
    KT_EXPECT_STREQ(t, buf, "body");
}

namespace {

// A directory whose unlink moves the name aside, as a network file system
// does with a file that is still open, instead of removing it.
constinit inode_operations aside_dir_ops;

int move_aside(inode*, dentry* d) {
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_NFSFS_RENAMED;
    spin_unlock(&d->d_lock);
    return 0;
}

}  // namespace

// A name moved aside by its file system's unlink still exists: it stays in
// the cache, so removing it again finds it busy.
KTEST_SUITE(unlink_moved_aside_name_stays) {
    kernel_ds_scope ds;
    scratch_fs w("ma");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/ma/f", "data") == 4);
    inode* dir = inode_at("/ma");
    KT_ASSERT(t, dir);
    const inode_operations* saved = dir->i_op;
    aside_dir_ops = *saved;
    aside_dir_ops.unlink = move_aside;
    dir->i_op = &aside_dir_ops;
    KT_EXPECT_EQ(t, sys_unlink("/ma/f"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ma/f"), -EBUSY);
    dir->i_op = saved;
    path p;
    KT_ASSERT(t, kern_path("/ma/f", 0, &p) == 0);
    p.dentry->d_flags &= ~DCACHE_NFSFS_RENAMED;
    path_put(&p);
    KT_EXPECT_EQ(t, sys_unlink("/ma/f"), 0);
}
