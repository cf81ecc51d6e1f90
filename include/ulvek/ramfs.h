// ramfs: the in-memory file system other single-instance file systems are made of.
#pragma once

struct super_block;

extern "C" {
int ramfs_fill_super(super_block* sb, void* data, int silent);
}

// Registers ramfs (once; later calls succeed at once).
int init_ramfs_fs();
// Registers rootfs, and the file system it is made of, at start-up before
// the first mount.
int init_rootfs();
