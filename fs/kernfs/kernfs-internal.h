// kernfs's private records and the links between its parts.
#pragma once

#include <ulvek/xattr.h>
#include <ulvek/fs.h>
#include <ulvek/kernfs.h>

// Changed attributes of a node, kept so they outlive its inode.
struct kernfs_iattrs {
    iattr ia_iattr;
    simple_xattr_head xattrs;  // the node's "trusted." attributes
};

// The private data of a mounted kernfs super block.
struct kernfs_mount_info {
    super_block* sb;
    kernfs_root* root;
    const void* ns;
    list_link node;  // in root->supers; guards: kernfs_mutex
};

static inline kernfs_mount_info* kernfs_info(super_block* sb) {
    return static_cast<kernfs_mount_info*>(sb->s_fs_info);
}

static inline kernfs_node* kernfs_dentry_node(dentry* d) { return static_cast<kernfs_node*>(d->d_fsdata); }

static inline bool kernfs_active(const kernfs_node* kn) { return atomic_read(&kn->active) >= 0; }

extern "C" {
extern kmem_cache* kernfs_node_cache;
extern spinlock kernfs_rename_lock;

// dir.cpp
extern const inode_operations kernfs_dir_iops;
extern const file_operations kernfs_dir_fops;
extern const dentry_operations kernfs_dops;
kernfs_node* __kernfs_new_node(kernfs_root* root, const char* name, u16 mode, unsigned flags);

// file.cpp
extern const file_operations kernfs_file_fops;
void kernfs_unmap_bin_file(kernfs_node* kn);

// inode.cpp
extern const super_operations kernfs_sops;
inode* kernfs_get_inode(super_block* sb, kernfs_node* kn);
kernfs_iattrs* kernfs_iattrs_get(kernfs_node* kn);
int __kernfs_setattr(kernfs_node* kn, const iattr* iattr);
int kernfs_iop_permission(inode* i, int mask);
int kernfs_iop_setattr(dentry* d, iattr* iattr);
int kernfs_iop_getattr(vfsmount* mnt, dentry* d, stat_info* stat);
int kernfs_iop_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t kernfs_iop_getxattr(dentry* d, const char* name, void* buf, size_t size);
ssize_t kernfs_iop_listxattr(dentry* d, char* buf, size_t size);
int kernfs_iop_removexattr(dentry* d, const char* name);
void kernfs_evict_inode(inode* i);

// symlink.cpp
extern const inode_operations kernfs_symlink_iops;
}
