// sysfs directories: one kernfs directory per kobject.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/fs.h>
#include <ulvek/errno.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>

#include "sysfs.h"

// Makes, removes, renames and moves the kernfs directory that stands for a kobject, with kobj->sd
// as the link between the two. Creation stores the node there and the other calls work through it.
// Removal clears it under the spinlock before the node is taken down, so link creation, which
// reads it under the same lock, finds either a node not yet removed or null.
constinit DEFINE_SPINLOCK(sysfs_symlink_target_lock);  // guards: kobj->sd against removal while linking

void sysfs_warn_dup(kernfs_node* parent, const char* name) {
    auto* buf = static_cast<char*>(kzalloc(PATH_MAX, GFP_KERNEL));
    const char* path = nullptr;
    if (buf) path = kernfs_path(parent, buf, PATH_MAX);
    WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "(null)", name);
    kfree(buf);
}

int sysfs_create_dir_ns(kobject* kobj, const void* ns) {
    if (WARN_ON(!kobj)) return -EINVAL;
    kernfs_node* parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent) return -ENOENT;
    // The kobject becomes the node's priv, which is how attribute files and link renames get from
    // a directory back to it.
    kernfs_node* kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IRWXU | S_IRUGO | S_IXUGO, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, kobject_name(kobj));
        return static_cast<int>(PTR_ERR(kn));
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(kobject* kobj) {
    kernfs_node* kn = kobj->sd;
    {
        spin_guard guard(&sysfs_symlink_target_lock);
        kobj->sd = nullptr;
    }
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns) {
    kernfs_node* parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent_kobj, const void* new_ns) {
    kernfs_node* kn = kobj->sd;
    // A null new parent, or one without a directory, sends the node to the sysfs root.
    kernfs_node* new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}
