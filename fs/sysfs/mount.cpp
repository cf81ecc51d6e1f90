// The "sysfs" file-system type and its start-up.
#include <ulvek/cred.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>

#include "sysfs.h"

// Creates the single kernfs tree behind sysfs at start-up and registers the file system that
// mounts it. sysfs_root_kn is the tree's top node and the parent of kobjects that have none, so
// sysfs_init() must succeed before their directories can be made. Mounting and kill_sb pair up on
// the network namespace reference that a super block holds.
constinit kernfs_node* sysfs_root_kn;

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

constinit kernfs_root* sysfs_root;

dentry* sysfs_mount(fs_type* type, int flags, const char*, void*) {
    // This system has one mount and one network namespace: a user mount
    // needs the administration capability.
    if (!(flags & MS_KERNMOUNT) && !capable(CAP_SYS_ADMIN)) return ERR_PTR<dentry>(-EPERM);
    const void* ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    bool new_sb = false;
    dentry* root = kernfs_mount_ns(type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
    // Only a new super block keeps the namespace reference; after an error or a reused super block
    // it is given back here.
    if (IS_ERR(root) || !new_sb) kobj_ns_drop(KOBJ_NS_TYPE_NET, const_cast<void*>(ns));
    return root;
}

void sysfs_kill_sb(super_block* sb) {
    // Has to be read before the teardown, since the tag is reached through the super block.
    const void* ns = kernfs_super_ns(sb);
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, const_cast<void*>(ns));
}

constinit fs_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

}  // namespace

int __init sysfs_init() {
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root)) {
        int err = static_cast<int>(PTR_ERR(sysfs_root));
        sysfs_root = nullptr;
        return err;
    }
    sysfs_root_kn = sysfs_root->kn;
    if (int err = register_filesystem(&sysfs_fs_type)) {
        kernfs_destroy_root(sysfs_root);
        sysfs_root = nullptr;
        // Null again, so that parentless kobjects get -ENOENT and not a destroyed node.
        sysfs_root_kn = nullptr;
        return err;
    }
    return 0;
}
