// kernfs mounts: one super block per (hierarchy, namespace tag), shared by
// every mount of the pair, and the super-block operations.
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>

#include "kernfs-internal.h"
#include "../libfs.h"

namespace {

// Mounting offers a fresh kernfs_mount_info to sget, which either finds a super block with the
// same root and tag or installs the record as s_fs_info of a new one. A new super block is filled,
// then linked into root->supers, where kernfs_pin_sb searches. kernfs_kill_sb undoes this: it
// unlinks the record, shuts the super block down, and frees the record and the root node
// reference. kernfs_mutex guards the list.
int kernfs_sop_remount_fs(super_block* sb, int* flags, char* data) {
    kernfs_root* root = kernfs_info(sb)->root;
    if (root->syscall_ops && root->syscall_ops->remount_fs) return root->syscall_ops->remount_fs(root, flags, data);
    return 0;
}

int kernfs_sop_show_options(seq_file* sf, dentry* d) {
    kernfs_root* root = kernfs_root_of(kernfs_dentry_node(d));
    if (root->syscall_ops && root->syscall_ops->show_options) return root->syscall_ops->show_options(sf, root);
    return 0;
}

int kernfs_test_super(super_block* sb, void* data) {
    kernfs_mount_info* a = kernfs_info(sb);
    auto* b = static_cast<kernfs_mount_info*>(data);
    return a->root == b->root && a->ns == b->ns;
}

int kernfs_set_super(super_block* sb, void* data) {
    int error = set_anon_super(sb, data);
    // The record changes owner only on success; after an error kernfs_mount_ns still has to free
    // it.
    if (!error) sb->s_fs_info = data;
    return error;
}

int kernfs_fill_super(super_block* sb, unsigned long magic) {
    kernfs_mount_info* info = kernfs_info(sb);
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = magic;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;
    inode* i;
    {
        // kernfs_get_inode may read the node's attributes, which needs this mutex.
        mutex_guard guard(&kernfs_mutex);
        i = kernfs_get_inode(sb, info->root->kn);
    }
    if (!i) return -ENOMEM;
    dentry* root = d_make_root(i);
    // d_make_root releases the inode itself on failure, so no iput is needed here.
    if (!root) return -ENOMEM;
    // This reference is for the root dentry's d_fsdata and is separate from the inode's own.
    // kernfs_kill_sb drops it.
    kernfs_get(info->root->kn);
    root->d_fsdata = info->root->kn;
    sb->s_root = root;
    // Only dentries made from now on get the kernfs operations.
    sb->s_d_op = &kernfs_dops;
    return 0;
}

}  // namespace

const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
};

const void* kernfs_super_ns(super_block* sb) { return kernfs_info(sb)->ns; }

kernfs_root* kernfs_root_from_sb(super_block* sb) {
    // The operations table identifies a kernfs super block; for other file systems s_fs_info has
    // another type and must not be cast.
    if (sb->s_op == &kernfs_sops) return kernfs_info(sb)->root;
    return nullptr;
}

// The super block mounted for the tag, with an active reference the caller
// drops (deactivate_super); null when none is, EINVAL while one goes away.
super_block* kernfs_pin_sb(kernfs_root* root, const void* ns) {
    mutex_guard guard(&kernfs_mutex);
    kernfs_mount_info* info;
    list_for_each_entry(info, &root->supers, node) {
        if (info->ns != ns) continue;
        // A super block stays listed until kernfs_kill_sb unlinks it, so its active count may
        // already be zero here and must not be raised again.
        if (!atomic_inc_not_zero(&info->sb->s_active)) return ERR_PTR<super_block>(-EINVAL);
        return info->sb;
    }
    return nullptr;
}

dentry* kernfs_mount_ns(fs_type* type, int flags, kernfs_root* root, unsigned long magic, bool* new_sb_created,
                        const void* ns) {
    auto* info = static_cast<kernfs_mount_info*>(kzalloc(sizeof(kernfs_mount_info), GFP_KERNEL));
    if (!info) return ERR_PTR<dentry>(-ENOMEM);
    info->root = root;
    info->ns = ns;
    INIT_LIST_HEAD(&info->node);
    super_block* sb = sget(type, kernfs_test_super, kernfs_set_super, flags, info);
    // If sget returned an existing super block, that one has its own record and this one is
    // surplus. A new super block keeps it until kernfs_kill_sb.
    if (IS_ERR(sb) || sb->s_fs_info != info) kfree(info);
    if (IS_ERR(sb)) return ERR_PTR<dentry>(PTR_ERR(sb));
    if (new_sb_created) *new_sb_created = !sb->s_root;
    // No root yet means that sget has just made this super block, so it must be filled.
    if (!sb->s_root) {
        kernfs_mount_info* own = kernfs_info(sb);
        own->sb = sb;
        if (kernfs_fill_super(sb, magic)) {
            deactivate_locked_super(sb);
            return ERR_PTR<dentry>(-ENOMEM);
        }
        sb->s_flags |= MS_ACTIVE;
        mutex_guard guard(&kernfs_mutex);
        list_add(&own->node, &root->supers);
    }
    return dget(sb->s_root);
}

void kernfs_kill_sb(super_block* sb) {
    kernfs_mount_info* info = kernfs_info(sb);
    // Read before the shutdown below, which releases the root dentry. It is null if filling failed
    // before the node reference was taken.
    kernfs_node* root_kn = sb->s_root ? info->root->kn : nullptr;
    {
        mutex_guard guard(&kernfs_mutex);
        // A mount that failed to fill was never linked; its node still points to itself from
        // INIT_LIST_HEAD and counts as empty.
        if (!list_empty(&info->node)) list_del(&info->node);
    }
    kill_anon_super(sb);
    // Freed after the shutdown, since kernfs_test_super can read it through s_fs_info while the
    // super block can still be found.
    kfree(info);
    kernfs_put(root_kn);
}
