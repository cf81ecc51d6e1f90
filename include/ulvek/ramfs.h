// ramfs: the in-memory file system other single-instance file systems are made of.
#pragma once

struct super_block;

extern "C" {
int ramfs_fill_super(super_block* sb, void* data, int silent);
}

// Registers rootfs and ramfs at start-up, before the first mount.
int init_rootfs();
