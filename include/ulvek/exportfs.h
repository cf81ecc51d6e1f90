// File handles of a file system: how its super block turns a dentry into
// an opaque identifier and back (the export operations).
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

// Handle types.
constexpr int FILEID_ROOT = 0;
constexpr int FILEID_INO32_GEN = 1;  // inode number and generation, 32 bits each
constexpr int FILEID_INVALID = 255;  // the buffer was too small

struct export_operations {
    // Writes the handle into fh (*max_len words of room); returns its type,
    // or FILEID_INVALID with the words needed in *max_len.
    int (*encode_fh)(inode* i, u32* fh, int* max_len, inode* parent);
    // The dentry a handle names, with a reference; null or an ERR_PTR.
    dentry* (*fh_to_dentry)(super_block* sb, u32* fh, int fh_len, int fh_type);
    dentry* (*get_parent)(dentry* child);
};

extern "C" {
int exportfs_encode_fh(dentry* d, u32* fid, int* max_len, int connectable);
__must_check dentry* exportfs_decode_fh(vfsmount* mnt, u32* fid, int fh_len, int fileid_type,
                                        int (*acceptable)(void*, dentry*), void* context);
}
