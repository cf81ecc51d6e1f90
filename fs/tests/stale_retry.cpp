// A file system that answers ESTALE once: stat, readlink and statfs look
// the name up again with forced revalidation and then succeed.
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

inode* inode_at(const char* name) {
    path p;
    if (kern_path(name, 0, &p)) return nullptr;
    inode* i = p.dentry->d_inode;
    path_put(&p);
    return i;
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
