// ext4's files in sysfs: /sys/fs/ext4/features, which tools read to learn
// what the kernel can do before they ask for it (resize2fs grows a volume
// past its reserve of descriptor blocks only when meta_bg_resize is there).
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/sysfs.h>

#include "ext4.h"

namespace {

long supported_show(kobject*, kobj_attribute*, char* buf) { return sprintf(buf, "supported\n"); }

constinit kobj_attribute batched_discard_attr = {{"batched_discard", 0444}, supported_show, nullptr};
constinit kobj_attribute meta_bg_resize_attr = {{"meta_bg_resize", 0444}, supported_show, nullptr};
constinit attribute* feature_attrs[] = {&batched_discard_attr.attr, &meta_bg_resize_attr.attr, nullptr};
constinit attribute_group feature_group = {nullptr, nullptr, feature_attrs, nullptr};

}  // namespace

void ext4_init_sysfs() {
    kobject* ext4_kobj = fs_kobj ? kobject_create_and_add("ext4", fs_kobj) : nullptr;
    kobject* features = ext4_kobj ? kobject_create_and_add("features", ext4_kobj) : nullptr;
    if (!features || sysfs_create_group(features, &feature_group))
        printk(KERN_ERR "EXT4-fs: could not make /sys/fs/ext4/features\n");
}
