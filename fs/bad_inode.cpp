// The bad inode: what a file system makes of an inode it could not read.
// Every operation fails with EIO, so nothing reaches the broken record and
// its eviction gives the file system no reason to free anything on disk.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>

namespace {

template <typename... Args>
int bad_op(Args...) {
    return -EIO;
}

dentry* bad_lookup(inode*, dentry*, unsigned) { return static_cast<dentry*>(ERR_PTR(-EIO)); }
ssize_t bad_getxattr(dentry*, const char*, void*, size_t) { return -EIO; }
ssize_t bad_listxattr(dentry*, char*, size_t) { return -EIO; }

}  // namespace

constexpr inode_operations bad_inode_ops = {
    .lookup = bad_lookup,
    .follow_link = nullptr,
    .permission = bad_op<inode*, int>,
    .readlink = bad_op<dentry*, char*, int>,
    .put_link = nullptr,
    .create = bad_op<inode*, dentry*, u16, bool>,
    .link = bad_op<dentry*, inode*, dentry*>,
    .unlink = bad_op<inode*, dentry*>,
    .symlink = bad_op<inode*, dentry*, const char*>,
    .mkdir = bad_op<inode*, dentry*, u16>,
    .rmdir = bad_op<inode*, dentry*>,
    .mknod = bad_op<inode*, dentry*, u16, dev_t>,
    .rename2 = bad_op<inode*, dentry*, inode*, dentry*, unsigned int>,
    .setattr = bad_op<dentry*, iattr*>,
    .getattr = bad_op<vfsmount*, dentry*, stat_info*>,
    .tmpfile = nullptr,
    .setxattr = bad_op<dentry*, const char*, const void*, size_t, int>,
    .getxattr = bad_getxattr,
    .listxattr = bad_listxattr,
    .removexattr = bad_op<dentry*, const char*>,
    .get_acl = nullptr,
    .set_acl = nullptr,
    .fiemap = nullptr,
};

constexpr file_operations bad_file_ops = [] {
    file_operations ops = {};
    ops.open = bad_op<inode*, file*>;
    return ops;
}();

void make_bad_inode(inode* i) {
    remove_inode_hash(i);
    i->i_mode = S_IFREG;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(i->i_sb);
    i->i_op = &bad_inode_ops;
    i->i_fop = &bad_file_ops;
}

bool is_bad_inode(const inode* i) { return i->i_op == &bad_inode_ops; }
