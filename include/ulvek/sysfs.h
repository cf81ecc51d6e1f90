// sysfs: kobjects as a kernfs hierarchy mounted at /sys. A kobject's
// directory holds its attribute files (show and store of its ktype), binary
// files with their own callbacks and size, links to other kobjects, and
// groups of attributes made together, optionally in a subdirectory.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/kobject.h>
#include <ulvek/types.h>

struct file;
struct kernfs_node;
struct vm_area_struct;

// In an attribute's mode, outside the permission bits: show and store share
// one buffer kept for the open file.
constexpr u16 SYSFS_PREALLOC = 0x1000;

struct bin_attribute {
    ::attribute attr;
    size_t size;  // 0: unbounded
    void* priv;
    ssize_t (*read)(file* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count);
    ssize_t (*write)(file* f, kobject* kobj, bin_attribute* attr, char* buf, loff_t off, size_t count);
    int (*mmap)(file* f, kobject* kobj, bin_attribute* attr, vm_area_struct* area);
};
using binary_attribute = bin_attribute;

struct attribute_group {
    const char* name;
    u16 (*is_visible)(kobject* kobj, ::attribute* attr, int index);
    ::attribute** attrs;
    bin_attribute** bin_attrs;
};

extern "C" {
extern kernfs_node* sysfs_root_kn;

int sysfs_init();

__must_check int sysfs_create_dir_ns(kobject* kobj, const void* ns);
void sysfs_remove_dir(kobject* kobj);
__must_check int sysfs_rename_dir_ns(kobject* kobj, const char* new_name, const void* new_ns);
__must_check int sysfs_move_dir_ns(kobject* kobj, kobject* new_parent_kobj, const void* new_ns);

__must_check int sysfs_create_file_ns(kobject* kobj, const ::attribute* attr, const void* ns);
__must_check int sysfs_create_files(kobject* kobj, const ::attribute** attr);
__must_check int sysfs_add_file_mode_ns(kernfs_node* parent, const ::attribute* attr, bool is_bin, u16 mode,
                                        const void* ns);
__must_check int sysfs_chmod_file(kobject* kobj, const ::attribute* attr, u16 mode);
void sysfs_remove_file_ns(kobject* kobj, const ::attribute* attr, const void* ns);
bool sysfs_remove_file_self(kobject* kobj, const ::attribute* attr);
void sysfs_remove_files(kobject* kobj, const ::attribute** attr);
__must_check int sysfs_create_bin_file(kobject* kobj, const bin_attribute* attr);
void sysfs_remove_bin_file(kobject* kobj, const bin_attribute* attr);
__must_check int sysfs_add_file_to_group(kobject* kobj, const ::attribute* attr, const char* group);
void sysfs_remove_file_from_group(kobject* kobj, const ::attribute* attr, const char* group);
void sysfs_notify(kobject* kobj, const char* dir, const char* attr);

__must_check int sysfs_create_link(kobject* kobj, kobject* target, const char* name);
__must_check int sysfs_create_link_nowarn(kobject* kobj, kobject* target, const char* name);
__must_check int sysfs_create_link_sd(kernfs_node* kn, kobject* target, const char* name);
void sysfs_remove_link(kobject* kobj, const char* name);
void sysfs_delete_link(kobject* kobj, kobject* target, const char* name);
__must_check int sysfs_rename_link_ns(kobject* kobj, kobject* target, const char* old_name, const char* new_name,
                                      const void* new_ns);

__must_check int sysfs_create_group(kobject* kobj, const attribute_group* grp);
__must_check int sysfs_create_groups(kobject* kobj, const attribute_group** groups);
__must_check int sysfs_update_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_group(kobject* kobj, const attribute_group* grp);
void sysfs_remove_groups(kobject* kobj, const attribute_group** groups);
__must_check int sysfs_merge_group(kobject* kobj, const attribute_group* grp);
void sysfs_unmerge_group(kobject* kobj, const attribute_group* grp);
__must_check int sysfs_add_link_to_group(kobject* kobj, const char* group_name, kobject* target,
                                         const char* link_name);
void sysfs_remove_link_from_group(kobject* kobj, const char* group_name, const char* link_name);

void sysfs_warn_dup(kernfs_node* parent, const char* name);
}

static inline int sysfs_create_file(kobject* kobj, const ::attribute* attr) {
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
static inline void sysfs_remove_file(kobject* kobj, const ::attribute* attr) {
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
static inline int sysfs_rename_link(kobject* kobj, kobject* target, const char* old_name, const char* new_name) {
    return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}
