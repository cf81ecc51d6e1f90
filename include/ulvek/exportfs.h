// File handles of a file system: how its super block turns a dentry into
// an opaque identifier and back (the export operations), and how a handle
// found without a path is joined to the tree of its mount again.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;

// Handle types.
constexpr int FILEID_ROOT = 0;
constexpr int FILEID_INO32_GEN = 1;         // inode number and generation, 32 bits each
constexpr int FILEID_INO32_GEN_PARENT = 2;  // the same, then the parent directory's
constexpr int FILEID_INVALID = 255;         // the buffer was too small

struct export_operations {
    // Writes the handle into fh (*max_len words of room), with the parent
    // when one is given; returns its type, or FILEID_INVALID with the words
    // needed in *max_len.
    int (*encode_fh)(inode* i, u32* fh, int* max_len, inode* parent);
    // The dentry a handle names, with a reference; null or an ERR_PTR.
    dentry* (*fh_to_dentry)(super_block* sb, u32* fh, int fh_len, int fh_type);
    // The dentry of the parent directory a handle records; null or an ERR_PTR.
    dentry* (*fh_to_parent)(super_block* sb, u32* fh, int fh_len, int fh_type);
    // The child's name in the directory (NAME_MAX + 1 bytes), or an error.
    int (*get_name)(dentry* parent, char* name, dentry* child);
    // The parent of a directory, with a reference, or an ERR_PTR.
    dentry* (*get_parent)(dentry* child);
    int (*commit_metadata)(inode* i);
};

extern "C" {
int exportfs_encode_inode_fh(inode* i, u32* fid, int* max_len, inode* parent);
// connectable: a file's handle records its parent too (directories never do).
int exportfs_encode_fh(dentry* d, u32* fid, int* max_len, int connectable);
__must_check dentry* exportfs_decode_fh(vfsmount* mnt, u32* fid, int fh_len, int fileid_type,
                                        int (*acceptable)(void*, dentry*), void* context);
// The generic decoders for handles of FILEID_INO32_GEN(_PARENT) type, with
// the file system's lookup of an inode by number and generation.
dentry* generic_fh_to_dentry(super_block* sb, u32* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(super_block* sb, u64 ino, u32 gen));
dentry* generic_fh_to_parent(super_block* sb, u32* fid, int fh_len, int fh_type,
                             inode* (*get_inode)(super_block* sb, u64 ino, u32 gen));
}
