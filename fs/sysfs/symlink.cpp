// sysfs links from one kobject's directory to another's.
#include <ulvek/bug.h>
#include <ulvek/errno.h>

#include "sysfs.h"

namespace {

// Makes, deletes and renames symlinks between kobject directories. Creation ends in
// sysfs_do_create_link_sd(), which takes its reference to the target's directory under the lock
// that sysfs_remove_dir() holds while clearing it. dup_warning decides only whether an existing
// name is logged; the caller gets -EEXIST either way. Deleting and renaming can also need the
// target, because in a namespaced directory its tag is part of the lookup.
enum class dup_warning { warn, quiet };

int sysfs_do_create_link_sd(kernfs_node* parent, kobject* target_kobj, const char* name, dup_warning warn) {
    if (WARN_ON(!name || !parent)) return -EINVAL;
    kernfs_node* target;
    {
        // The target's directory may be going away under another owner.
        spin_guard guard(&sysfs_symlink_target_lock);
        target = target_kobj->sd;
        // Once counted, the node stays allocated after the lock is dropped, even if the target's
        // directory is removed meanwhile.
        if (target) kernfs_get(target);
    }
    if (!target) return -ENOENT;
    kernfs_node* kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn)) return 0;
    if (warn == dup_warning::warn && PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(parent, name);
    return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(kobject* kobj, kobject* target, const char* name, dup_warning warn) {
    kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
    // -EFAULT means that the link's owner has no directory; a target without one gives -ENOENT
    // from the call below.
    if (!parent) return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

}  // namespace

int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name) {
    return sysfs_do_create_link_sd(kn, target, name, dup_warning::warn);
}

int sysfs_create_link(kobject* kobj, kobject* target, const char* name) {
    return sysfs_do_create_link(kobj, target, name, dup_warning::warn);
}

int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name) {
    return sysfs_do_create_link(kobj, target, name, dup_warning::quiet);
}

void sysfs_delete_link(kobject* kobj, kobject* target, const char* name) {
    const void* ns = nullptr;
    {
        // Keeps sysfs_remove_dir() from clearing target->sd between the test and the read of its
        // tag.
        spin_guard guard(&sysfs_symlink_target_lock);
        if (kobj->sd && kernfs_ns_enabled(kobj->sd) && target->sd) ns = target->sd->ns;
    }
    ignore_result(kernfs_remove_by_name_ns(kobj->sd, name, ns));
}

void sysfs_remove_link(kobject* kobj, const char* name) {
    kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
    ignore_result(kernfs_remove_by_name(parent, name));
}

int sysfs_rename_link_ns(kobject* kobj, kobject* targ, const char* old, const char* new_name, const void* new_ns) {
    kernfs_node* parent = kobj ? kobj->sd : sysfs_root_kn;
    const void* old_ns = nullptr;
    if (kernfs_ns_enabled(parent)) old_ns = targ->sd->ns;
    kernfs_node* kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn) return -ENOENT;
    int result = -EINVAL;
    // A directory's priv is its kobject, so a name that is not a link, or that links to a kobject
    // other than targ, is refused with -EINVAL.
    if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
        result = kernfs_rename_ns(kn, parent, new_name, new_ns);
    kernfs_put(kn);
    return result;
}
