// kernfs inodes: made on demand from nodes, refreshed from the node and its
// attribute record (which keeps changed modes, owners and times across
// evictions), attribute changes and the permission check.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>

#include "kernfs-internal.h"
#include "../libfs.h"

namespace {

// Ties a node to the inode that shows it. kernfs_get_inode finds or makes the inode by number, and
// a new one takes a node reference that kernfs_evict_inode gives back. Getattr and permission
// first copy the node's mode, owner, times and link count into the inode under kernfs_mutex, so
// the inode is a cache of the node. Changes go through __kernfs_setattr into the record, then into
// the inode. The setattr path takes iattr_mutex inside kernfs_mutex, so taking them in the reverse
// order could deadlock.
constinit DEFINE_MUTEX(iattr_mutex);  // guards: creation of a node's attribute record

const address_space_ops kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

void set_times_to(inode* i, const timespec& t) { i->i_atime = i->i_mtime = i->i_ctime = t; }

// Called with kernfs_mutex held.
void kernfs_refresh_inode(kernfs_node* kn, inode* i) {
    i->i_mode = kn->mode;
    // Without a record the inode keeps the owner and times it already has. The mode comes from the
    // node in both cases.
    if (kn->iattr) {
        const iattr& a = kn->iattr->ia_iattr;
        i->i_uid = a.ia_uid;
        i->i_gid = a.ia_gid;
        i->i_atime = a.ia_atime;
        i->i_mtime = a.ia_mtime;
        i->i_ctime = a.ia_ctime;
    }
    // Two links of its own plus one for the ".." of each subdirectory: 3 subdirectories give 5.
    if (kernfs_type(kn) == KERNFS_DIR) set_nlink(i, static_cast<unsigned>(kn->dir.subdirs + 2));
}

void kernfs_init_inode(kernfs_node* kn, inode* i) {
    kernfs_get(kn);
    i->i_private = kn;
    i->i_mapping->a_ops = &kernfs_aops;
    // Regular files keep this table; directories and links replace it in the switch below.
    i->i_op = &kernfs_iops;
    // The current time is a default that the refresh replaces with recorded times, so swapping the
    // two calls would lose those.
    set_times_to(i, current_kernel_time());
    kernfs_refresh_inode(kn, i);
    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        i->i_op = &kernfs_dir_iops;
        i->i_fop = &kernfs_dir_fops;
        break;
    case KERNFS_FILE:
        i->i_size = kn->attr.size;
        i->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        i->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    // Must come last: lookups of the same inode number wait for this and would otherwise get a
    // half-built inode.
    unlock_new_inode(i);
}

}  // namespace

kernfs_iattrs* kernfs_iattrs_get(kernfs_node* kn) {
    mutex_guard guard(&iattr_mutex);
    if (kn->iattr) return kn->iattr;
    auto* attrs = static_cast<kernfs_iattrs*>(kzalloc(sizeof(kernfs_iattrs), GFP_KERNEL));
    if (!attrs) return nullptr;
    iattr& a = attrs->ia_iattr;
    a.ia_mode = kn->mode;
    a.ia_uid = 0;
    a.ia_gid = 0;
    a.ia_atime = a.ia_mtime = a.ia_ctime = current_kernel_time();
    simple_xattrs_init(&attrs->xattrs);
    // Set once the record is filled in, because kernfs_refresh_inode tests this pointer under
    // kernfs_mutex, not iattr_mutex.
    kn->iattr = attrs;
    return attrs;
}

// Only "trusted." attributes are kept: there is no security module to
// hold "security." ones, and other kinds have no place on these nodes.
int kernfs_iop_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) return -EOPNOTSUPP;
    // strncmp gives non-zero on a mismatch, so "user.a" ends here, while "trusted.a" goes on and
    // is stored under its full name.
    if (strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) return -EINVAL;
    kernfs_iattrs* attrs = kernfs_iattrs_get(static_cast<kernfs_node*>(d->d_inode->i_private));
    if (!attrs) return -ENOMEM;
    return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
}

ssize_t kernfs_iop_getxattr(dentry* d, const char* name, void* buf, size_t size) {
    // Even a read makes the record when there is none, so it can fail with ENOMEM, and from then
    // on refreshes take the owner and times set at that creation.
    kernfs_iattrs* attrs = kernfs_iattrs_get(static_cast<kernfs_node*>(d->d_inode->i_private));
    if (!attrs) return -ENOMEM;
    return simple_xattr_get(&attrs->xattrs, name, buf, size);
}

ssize_t kernfs_iop_listxattr(dentry* d, char* buf, size_t size) {
    kernfs_iattrs* attrs = kernfs_iattrs_get(static_cast<kernfs_node*>(d->d_inode->i_private));
    if (!attrs) return -ENOMEM;
    return simple_xattr_list(&attrs->xattrs, buf, size);
}

int kernfs_iop_removexattr(dentry* d, const char* name) {
    kernfs_iattrs* attrs = kernfs_iattrs_get(static_cast<kernfs_node*>(d->d_inode->i_private));
    if (!attrs) return -ENOMEM;
    return simple_xattr_remove(&attrs->xattrs, name);
}

int __kernfs_setattr(kernfs_node* kn, const iattr* ia) {
    // Runs with kernfs_mutex held by the caller; kernfs_setattr is the variant that takes it.
    // Fields not flagged in ia_valid keep their recorded values.
    kernfs_iattrs* attrs = kernfs_iattrs_get(kn);
    if (!attrs) return -ENOMEM;
    iattr& a = attrs->ia_iattr;
    u32 valid = ia->ia_valid;
    if (valid & ATTR_UID) a.ia_uid = ia->ia_uid;
    if (valid & ATTR_GID) a.ia_gid = ia->ia_gid;
    if (valid & ATTR_ATIME) a.ia_atime = ia->ia_atime;
    if (valid & ATTR_MTIME) a.ia_mtime = ia->ia_mtime;
    if (valid & ATTR_CTIME) a.ia_ctime = ia->ia_ctime;
    // The mode is kept twice; kn->mode is the copy that refreshes read.
    if (valid & ATTR_MODE) a.ia_mode = kn->mode = ia->ia_mode;
    return 0;
}

int kernfs_setattr(kernfs_node* kn, const iattr* ia) {
    mutex_guard guard(&kernfs_mutex);
    return __kernfs_setattr(kn, ia);
}

int kernfs_iop_setattr(dentry* d, iattr* ia) {
    inode* i = d->d_inode;
    kernfs_node* kn = kernfs_dentry_node(d);
    if (!kn) return -EINVAL;
    mutex_guard guard(&kernfs_mutex);
    int error = inode_change_ok(i, ia);
    if (error) return error;
    // The record is updated before the inode, so a failed allocation leaves both unchanged.
    error = __kernfs_setattr(kn, ia);
    if (error) return error;
    iattr copy = *ia;
    // A size change is accepted but has no effect. The flag is cleared in a copy so that the
    // caller's request stays as it was.
    copy.ia_valid &= ~ATTR_SIZE;
    setattr_copy(i, &copy);
    return 0;
}

int kernfs_iop_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    kernfs_node* kn = static_cast<kernfs_node*>(i->i_private);
    {
        mutex_guard guard(&kernfs_mutex);
        kernfs_refresh_inode(kn, i);
    }
    generic_fillattr(i, stat);
    return 0;
}

int kernfs_iop_permission(inode* i, int mask) {
    // The mutex below may sleep, which this mode forbids; ECHILD makes the path walk try again in
    // blocking mode.
    if (mask & PERM_NOT_BLOCK) return -ECHILD;
    kernfs_node* kn = static_cast<kernfs_node*>(i->i_private);
    {
        mutex_guard guard(&kernfs_mutex);
        kernfs_refresh_inode(kn, i);
    }
    return generic_permission(i, mask);
}

// Called with kernfs_mutex held (lookup) or at mount.
inode* kernfs_get_inode(super_block* sb, kernfs_node* kn) {
    inode* i = iget_locked(sb, kn->ino);
    if (i && (i->i_state & I_NEW)) kernfs_init_inode(kn, i);
    return i;
}

void kernfs_evict_inode(inode* i) {
    kernfs_node* kn = static_cast<kernfs_node*>(i->i_private);
    // The pages must be gone before clear_inode, and the node reference from kernfs_init_inode is
    // dropped last.
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    kernfs_put(kn);
}
