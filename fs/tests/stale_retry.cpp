// A file system that answers ESTALE once: stat, readlink, statfs and the
// calls that change directories look the name up again with forced
// revalidation and then succeed.
#include <ulvek/dcache.h>

#include "fixture.h"

extern "C" long sys_statfs64(const char* pathname, size_t sz, user_statfs64* buf);

namespace {

constinit int stale_left;     // answers still to be ESTALE
constinit inode_operations file_ops, link_ops;
constinit super_operations sb_ops;
const inode_operations* saved_file_ops;
const inode_operations* saved_link_ops;
const super_operations* saved_sb_ops;

bool stale_now() {
    if (stale_left <= 0) return false;
    stale_left--;
    return true;
}

int stale_getattr(vfsmount*, dentry* d, stat_info* st) {
    if (stale_now()) return -ESTALE;
    generic_fillattr(d->d_inode, st);
    return 0;
}
int stale_readlink(dentry* d, char* buf, int len) {
    if (stale_now()) return -ESTALE;
    return saved_link_ops->readlink(d, buf, len);
}
int stale_statfs(dentry* d, kstatfs* st) {
    if (stale_now()) return -ESTALE;
    return saved_sb_ops->statfs(d, st);
}

}  // namespace

KTEST_SUITE(stale_answers_retried) {
    kernel_ds_scope ds;
    scratch_fs w("sr");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/sr/f", "abc") == 3);
    KT_ASSERT(t, sys_symlink("f", "/sr/l") == 0);
    inode* f = inode_at("/sr/f");
    inode* l = inode_at("/sr/l");
    KT_ASSERT(t, f && l && l->i_op->readlink);
    saved_file_ops = f->i_op;
    file_ops = *f->i_op;
    file_ops.getattr = stale_getattr;
    f->i_op = &file_ops;
    saved_link_ops = l->i_op;
    link_ops = *l->i_op;
    link_ops.readlink = stale_readlink;
    l->i_op = &link_ops;
    super_block* sb = f->i_sb;
    saved_sb_ops = sb->s_op;
    sb_ops = *sb->s_op;
    sb_ops.statfs = stale_statfs;
    sb->s_op = &sb_ops;

    user_stat64 st;
    char body[8] = {};
    user_statfs64 sfs;
    // One stale answer is retried; two are given to the caller.
    stale_left = 1;
    KT_EXPECT_EQ(t, sys_stat64("/sr/f", &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 3);
    stale_left = 2;
    KT_EXPECT_EQ(t, sys_stat64("/sr/f", &st), -ESTALE);
    stale_left = 1;
    KT_EXPECT_EQ(t, sys_readlink("/sr/l", body, sizeof(body)), 1);
    KT_EXPECT_STREQ(t, body, "f");
    stale_left = 2;
    KT_EXPECT_EQ(t, sys_readlink("/sr/l", body, sizeof(body)), -ESTALE);
    stale_left = 1;
    KT_EXPECT_EQ(t, sys_statfs64("/sr/f", sizeof(sfs), &sfs), 0);
    stale_left = 2;
    KT_EXPECT_EQ(t, sys_statfs64("/sr/f", sizeof(sfs), &sfs), -ESTALE);
    stale_left = 0;

    sb->s_op = saved_sb_ops;
    l->i_op = saved_link_ops;
    f->i_op = saved_file_ops;
}

namespace {

// A directory whose operations answer ESTALE while stale_left lasts.
constinit inode_operations dir_ops;
const inode_operations* saved_dir_ops;

int stale_create(inode* d, dentry* e, u16 m, bool x) { return stale_now() ? -ESTALE : saved_dir_ops->create(d, e, m, x); }
int stale_link(dentry* o, inode* d, dentry* e) { return stale_now() ? -ESTALE : saved_dir_ops->link(o, d, e); }
int stale_unlink(inode* d, dentry* e) { return stale_now() ? -ESTALE : saved_dir_ops->unlink(d, e); }
int stale_symlink(inode* d, dentry* e, const char* s) { return stale_now() ? -ESTALE : saved_dir_ops->symlink(d, e, s); }
int stale_mkdir(inode* d, dentry* e, u16 m) { return stale_now() ? -ESTALE : saved_dir_ops->mkdir(d, e, m); }
int stale_rmdir(inode* d, dentry* e) { return stale_now() ? -ESTALE : saved_dir_ops->rmdir(d, e); }
int stale_mknod(inode* d, dentry* e, u16 m, dev_t v) { return stale_now() ? -ESTALE : saved_dir_ops->mknod(d, e, m, v); }
int stale_rename2(inode* od, dentry* o, inode* nd, dentry* n, unsigned f) {
    return stale_now() ? -ESTALE : saved_dir_ops->rename2(od, o, nd, n, f);
}

long do_mknod_reg() { return sys_mknod("/sd/r", S_IFREG | 0644, 0); }
long do_mknod_fifo() { return sys_mknod("/sd/p", S_IFIFO | 0644, 0); }
long do_mkdir() { return sys_mkdir("/sd/d", 0755); }
long do_symlink() { return sys_symlink("r", "/sd/s"); }
long do_link() { return sys_link("/sd/r", "/sd/h"); }
long do_rename() { return sys_renameat2(AT_FDCWD, "/sd/h", AT_FDCWD, "/sd/h2", 0); }
long do_unlink() { return sys_unlink("/sd/h2"); }
long do_rmdir() { return sys_rmdir("/sd/d"); }

}  // namespace

// Every call that changes a directory asks once more, with forced
// revalidation, when the file system answers ESTALE; a second such answer
// reaches the caller.
KTEST_SUITE(directory_changes_retry_stale_answers) {
    kernel_ds_scope ds;
    scratch_fs w("sd");
    KT_ASSERT(t, w.ok());
    inode* dir = inode_at("/sd");
    KT_ASSERT(t, dir && dir->i_op->rename2 && dir->i_op->link);
    saved_dir_ops = dir->i_op;
    dir_ops = *dir->i_op;
    dir_ops.create = stale_create;
    dir_ops.link = stale_link;
    dir_ops.unlink = stale_unlink;
    dir_ops.symlink = stale_symlink;
    dir_ops.mkdir = stale_mkdir;
    dir_ops.rmdir = stale_rmdir;
    dir_ops.mknod = stale_mknod;
    dir_ops.rename2 = stale_rename2;
    dir->i_op = &dir_ops;
    const struct {
        const char* what;
        long (*call)();
    } calls[] = {{"mknod", do_mknod_reg}, {"mknod fifo", do_mknod_fifo}, {"mkdir", do_mkdir}, {"symlink", do_symlink},
                 {"link", do_link},       {"rename", do_rename},         {"unlink", do_unlink}, {"rmdir", do_rmdir}};
    for (const auto& c : calls) {
        stale_left = 1;
        long r = c.call();
        if (!KT_EXPECT_EQ(t, r, 0)) printk(KERN_ERR "%s: %ld\n", c.what, r);
        KT_EXPECT_EQ(t, stale_left, 0);
    }
    stale_left = 2;
    KT_EXPECT_EQ(t, sys_mkdir("/sd/e", 0755), -ESTALE);
    stale_left = 0;
    user_stat64 st;
    KT_EXPECT_EQ(t, sys_stat64("/sd/e", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_stat64("/sd/h2", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_stat64("/sd/s", &st), 0);
    dir->i_op = saved_dir_ops;
}

namespace {

// A mount root whose weak revalidation answers 0 (stale) stale_left times,
// then weak_answer.
constinit dentry_operations weak_ops;
constinit int weak_calls, weak_answer;

int count_weak(dentry*, unsigned) {
    weak_calls++;
    return stale_now() ? 0 : weak_answer;
}

long stat_name(const char* name) {
    user_stat64 st;
    return sys_stat64(name, &st);
}

long open_name(const char* name) {
    long fd = sys_openat(AT_FDCWD, name, O_RDONLY, 0);
    if (fd >= 0) ignore_result(sys_close(fd));
    return fd < 0 ? fd : 0;
}

}  // namespace

// A result the walk jumped to (a mount crossed, ".", "..") is revalidated
// weakly before it is handed out: a stale answer is retried once with
// forced revalidation, an error is given to the caller, and a result
// reached by an ordinary name is not asked. (stat asks once more itself
// after a stale lookup, so it gives up only after four stale answers.)
KTEST_SUITE(jumped_results_weakly_revalidated) {
    kernel_ds_scope ds;
    scratch_fs w("wr");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/wr/f", "abc") == 3);
    path root;
    KT_ASSERT(t, kern_path("/wr", 0, &root) == 0);
    dentry* d = root.dentry;
    const dentry_operations* saved_op = d->d_op;
    const u32 saved_weak = d->d_flags & DCACHE_OP_WEAK_REVALIDATE;
    if (saved_op) weak_ops = *saved_op;
    weak_ops.d_weak_revalidate = count_weak;
    d->d_op = &weak_ops;
    d->d_flags |= DCACHE_OP_WEAK_REVALIDATE;

    const struct {
        const char* name;
        long (*call)(const char*);
        int stale, answer;
        long expect;
        int calls;
    } cases[] = {
        {"/wr", stat_name, 0, 1, 0, 1},          {"/wr/.", stat_name, 0, 1, 0, 1},
        {"/wr/../wr", stat_name, 0, 1, 0, 1},    {"/wr/f", stat_name, 0, 1, 0, 0},
        {"/wr", stat_name, 1, 1, 0, 2},          {"/wr", stat_name, 4, 1, -ESTALE, 4},
        {"/wr", stat_name, 0, -EIO, -EIO, 1},    {"/wr", open_name, 0, 1, 0, 1},
        {"/wr/.", open_name, 1, 1, 0, 2},        {"/wr", open_name, 2, 1, -ESTALE, 2},
        {"/wr/f", open_name, 0, -EIO, 0, 0},     {"/wr", open_name, 0, -EIO, -EIO, 1},
    };
    for (const auto& c : cases) {
        stale_left = c.stale;
        weak_answer = c.answer;
        weak_calls = 0;
        long r = c.call(c.name);
        if (!KT_EXPECT_EQ(t, r, c.expect) || !KT_EXPECT_EQ(t, weak_calls, c.calls))
            printk(KERN_ERR "%s (%s, %d stale): %ld, %d calls\n", c.name, c.call == stat_name ? "stat" : "open",
                   c.stale, r, weak_calls);
    }
    stale_left = 0;
    d->d_op = saved_op;
    d->d_flags = (d->d_flags & ~DCACHE_OP_WEAK_REVALIDATE) | saved_weak;
    path_put(&root);
}

namespace {

// A file whose open finds its dentry stale while stale_left lasts.
constinit file_operations stale_fops;
const file_operations* saved_fops;

int stale_open(inode* i, file* f) {
    if (stale_now()) return -EOPENSTALE;
    return saved_fops->open ? saved_fops->open(i, f) : 0;
}

}  // namespace

// An open that the file system finds stale looks the name up again from
// the directory once within the attempt, and the later attempts do the
// same; the internal code never reaches the caller.
KTEST_SUITE(open_of_stale_dentry_looked_up_again) {
    kernel_ds_scope ds;
    scratch_fs w("so");
    KT_ASSERT(t, w.ok());
    KT_ASSERT(t, write_file("/so/f", "abc") == 3);
    inode* f = inode_at("/so/f");
    KT_ASSERT(t, f);
    saved_fops = f->i_fop;
    stale_fops = *f->i_fop;
    stale_fops.open = stale_open;
    f->i_fop = &stale_fops;
    // Each attempt opens twice at most: the RCU attempt, the reference
    // one and the forced-revalidation one.
    const struct {
        int stale;
        long expect;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {5, 0}, {6, -ESTALE}};
    for (const auto& c : cases) {
        stale_left = c.stale;
        long fd = sys_openat(AT_FDCWD, "/so/f", O_RDONLY, 0);
        if (fd >= 0) ignore_result(sys_close(fd));
        if (!KT_EXPECT_EQ(t, fd < 0 ? fd : 0, c.expect) || !KT_EXPECT_EQ(t, stale_left, 0))
            printk(KERN_ERR "%d stale opens: %ld, %d left\n", c.stale, fd, stale_left);
    }
    stale_left = 0;
    f->i_fop = saved_fops;
}
