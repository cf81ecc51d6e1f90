// Mounting a file system that lives directly on a flash device (not on a
// disk, not on UBI): one super block per flash device and file-system type.
#pragma once

struct dentry;
struct fs_type;
struct super_block;

extern "C" {
// The device is named "mtd:NAME", "mtdN" (N in any base strtoul takes) or
// by the path of its mtdblock node. fill(sb, data, silent) sets the
// instance up. Returns the root with a reference, or an error.
dentry* mount_mtd(fs_type* type, int flags, const char* dev_name, void* data,
                  int (*fill_super)(super_block*, void*, int));
// Shuts the instance down and releases its flash device.
void kill_mtd_super(super_block* sb);
}
