// sysfs attribute groups: attributes made and removed together, in the
// kobject's directory or in a named subdirectory.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>
#include <ulvek/stat.h>

#include "sysfs.h"

namespace {

// Turns an attribute_group into files in the kobject's directory or, if the group has a name, in a
// subdirectory. Creating and updating share internal_create_group(), which settles the directory
// and lets create_files() fill it; a failure there removes the group's files again. Merging adds
// text attributes to a named group that already exists, and the link calls do the same for a
// single symlink.
enum class group_op { create, update };

// Goes by name and ignores names that are not there, so it can clear a half-made group, or one
// with hidden attributes, as well as a complete one.
void remove_files(kernfs_node* parent, const attribute_group* grp) {
    if (grp->attrs)
        for (attribute* const* attr = grp->attrs; *attr; ++attr) ignore_result(kernfs_remove_by_name(parent, (*attr)->name));
    if (grp->bin_attrs)
        for (bin_attribute* const* battr = grp->bin_attrs; *battr; ++battr)
            ignore_result(kernfs_remove_by_name(parent, (*battr)->attr.name));
}

int create_files(kernfs_node* parent, kobject* kobj, const attribute_group* grp, group_op op) {
    int error = 0;
    if (grp->attrs) {
        int i = 0;
        for (attribute* const* attr = grp->attrs; *attr && !error; ++i, ++attr) {
            u16 mode = (*attr)->mode;
            // An update re-creates every file: visibility may have changed.
            if (op == group_op::update) ignore_result(kernfs_remove_by_name(parent, (*attr)->name));
            // i is the attribute's position in attrs and advances past hidden entries too. A
            // result of 0 hides the file, and as an update has already removed it, skipping it
            // here makes it disappear. Any other result is ORed into the declared mode, so it can
            // add bits but not take them away: 0444 with 0200 gives 0644.
            if (grp->is_visible) {
                u16 visible = grp->is_visible(kobj, *attr, i);
                if (!visible) continue;
                mode = static_cast<u16>(mode | visible);
            }
            error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
            if (error) break;
        }
        if (error) {
            remove_files(parent, grp);
            return error;
        }
    }
    if (grp->bin_attrs) {
        for (bin_attribute* const* battr = grp->bin_attrs; *battr; ++battr) {
            if (op == group_op::update) ignore_result(kernfs_remove_by_name(parent, (*battr)->attr.name));
            error = sysfs_add_file_mode_ns(parent, &(*battr)->attr, true, (*battr)->attr.mode, nullptr);
            if (error) break;
        }
        // The text files made above go too, as remove_files() covers both lists.
        if (error) remove_files(parent, grp);
    }
    return error;
}

int internal_create_group(kobject* kobj, group_op op, const attribute_group* grp) {
    if (op == group_op::update && !kobj->sd) return -EINVAL;
    BUG_ON(!kobj || !kobj->sd);
    if (!grp->attrs && !grp->bin_attrs) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    kernfs_node* kn;
    if (grp->name && op == group_op::update) {
        kn = kernfs_find_and_get(kobj->sd, grp->name);
        if (!kn) {
            WARN(1, KERN_WARNING "attr group %s not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return -EINVAL;
        }
        kernfs_put(kn);  // the tree keeps it; the reference below is the walk's
    } else if (grp->name) {
        kn = kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
        if (IS_ERR(kn)) {
            if (PTR_ERR(kn) == -EEXIST) sysfs_warn_dup(kobj->sd, grp->name);
            return static_cast<int>(PTR_ERR(kn));
        }
    } else {
        kn = kobj->sd;
    }
    // Keeps kn usable until the put below, even after the failure path has removed the directory.
    kernfs_get(kn);
    int error = create_files(kn, kobj, grp, op);
    // Only a directory made by this call is removed. An updated group's directory and the
    // kobject's own stay, already cleared of the group's files by create_files().
    if (error && grp->name && op == group_op::create) kernfs_remove(kn);
    kernfs_put(kn);
    return error;
}

// The group's directory with a reference, or null (warned) when a named one is missing.
kernfs_node* find_group_dir(kobject* kobj, const attribute_group* grp, bool warn) {
    if (!grp->name) {
        kernfs_get(kobj->sd);
        return kobj->sd;
    }
    kernfs_node* kn = kernfs_find_and_get(kobj->sd, grp->name);
    if (!kn && warn)
        WARN(1, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", static_cast<const void*>(grp),
             kobject_name(kobj));
    return kn;
}

}  // namespace

int sysfs_create_group(kobject* kobj, const attribute_group* grp) {
    return internal_create_group(kobj, group_op::create, grp);
}

int sysfs_update_group(kobject* kobj, const attribute_group* grp) {
    return internal_create_group(kobj, group_op::update, grp);
}

int sysfs_create_groups(kobject* kobj, const attribute_group** groups) {
    if (!groups) return 0;
    for (int i = 0; groups[i]; ++i) {
        int error = sysfs_create_group(kobj, groups[i]);
        // The failing group has cleaned up after itself, so the rollback starts with the one
        // before it: if groups[2] fails, groups[1] and then groups[0] are removed.
        if (error) {
            while (--i >= 0) sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

void sysfs_remove_group(kobject* kobj, const attribute_group* grp) {
    kernfs_node* kn = find_group_dir(kobj, grp, true);
    if (!kn) return;
    remove_files(kn, grp);
    // An unnamed group lives in the kobject's own directory, which has to stay.
    if (grp->name) kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject* kobj, const attribute_group** groups) {
    if (!groups) return;
    for (int i = 0; groups[i]; ++i) sysfs_remove_group(kobj, groups[i]);
}

// Needs a group with a name and an attrs list, whose directory exists already. is_visible and
// bin_attrs are not consulted, so each text attribute is added with its declared mode.
int sysfs_merge_group(kobject* kobj, const attribute_group* grp) {
    kernfs_node* parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent) return -ENOENT;
    int error = 0;
    attribute* const* attr;
    for (attr = grp->attrs; *attr && !error; ++attr)
        error = sysfs_add_file_mode_ns(parent, *attr, false, (*attr)->mode, nullptr);
    if (error)
        while (--attr >= grp->attrs) ignore_result(kernfs_remove_by_name(parent, (*attr)->name));
    kernfs_put(parent);
    return error;
}

// A missing directory is no error, so this may also run after the named group itself is gone.
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp) {
    kernfs_node* parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent) return;
    for (attribute* const* attr = grp->attrs; *attr; ++attr) ignore_result(kernfs_remove_by_name(parent, (*attr)->name));
    kernfs_put(parent);
}

int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target, const char* link_name) {
    kernfs_node* parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent) return -ENOENT;
    // -ENOENT can also come from here, when the target has no directory.
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name) {
    kernfs_node* parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        ignore_result(kernfs_remove_by_name(parent, link_name));
        kernfs_put(parent);
    }
}
