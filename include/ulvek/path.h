// A (mount, name) pair.
#pragma once

struct vfsmount;
struct dentry;

struct path {
    vfsmount* mnt;
    struct dentry* dentry;
};

extern "C" {
void path_get(const path* p);
void path_put(const path* p);
}

// Compares pointers only, so one dentry reached through two different mounts gives unequal paths.
static inline bool path_equal(const path* a, const path* b) {
    return a->mnt == b->mnt && a->dentry == b->dentry;
}
