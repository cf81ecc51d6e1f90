// A (mount, name) pair.
#pragma once

struct vfsmount;
struct dentry;

struct path {
    vfsmount* mnt;
    struct dentry* dentry;
};
