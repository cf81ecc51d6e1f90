// sysfs's private declarations.
#pragma once

#include <ulvek/kernfs.h>
#include <ulvek/sysfs.h>

extern "C" {
extern spinlock sysfs_symlink_target_lock;
}
