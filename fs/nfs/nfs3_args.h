// Argument and result records of the version-3 procedures, shared by the
// wire coders and the operations that fill them.
#pragma once

#include "internal.h"

namespace nfs {

enum nfs3_proc : u32 {
    NFS3PROC_NULL = 0, NFS3PROC_GETATTR = 1, NFS3PROC_SETATTR = 2, NFS3PROC_LOOKUP = 3, NFS3PROC_ACCESS = 4,
    NFS3PROC_READLINK = 5, NFS3PROC_READ = 6, NFS3PROC_WRITE = 7, NFS3PROC_CREATE = 8, NFS3PROC_MKDIR = 9,
    NFS3PROC_SYMLINK = 10, NFS3PROC_MKNOD = 11, NFS3PROC_REMOVE = 12, NFS3PROC_RMDIR = 13, NFS3PROC_RENAME = 14,
    NFS3PROC_LINK = 15, NFS3PROC_READDIR = 16, NFS3PROC_READDIRPLUS = 17, NFS3PROC_FSSTAT = 18,
    NFS3PROC_FSINFO = 19, NFS3PROC_PATHCONF = 20, NFS3PROC_COMMIT = 21,
};

struct nfs3_sattrargs {
    nfs_fh* fh;
    iattr* sattr;
};
struct nfs3_diropargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
};
struct nfs3_diropres {
    nfs_fattr* dir_attr;
    nfs_fh* fh;
    nfs_fattr* fattr;
};
struct nfs3_accessargs {
    nfs_fh* fh;
    u32 access;
};
struct nfs3_accessres {
    nfs_fattr* fattr;
    u32 access;
};
struct nfs3_readlinkargs {
    nfs_fh* fh;
    u32 pgbase;
    u32 pglen;
    page** pages;
};
struct nfs3_createargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
    iattr* sattr;
    u32 createmode;
    u32 verifier[2];
};
struct nfs3_mkdirargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
    iattr* sattr;
};
struct nfs3_symlinkargs {
    nfs_fh* fromfh;
    const char* fromname;
    u32 fromlen;
    page** pages;
    u32 pathlen;
    iattr* sattr;
};
struct nfs3_mknodargs {
    nfs_fh* fh;
    const char* name;
    u32 len;
    u32 type;
    iattr* sattr;
    dev_t rdev;
};
struct nfs3_renameargs {
    nfs_fh* old_dir;
    const char* old_name;
    u32 old_len;
    nfs_fh* new_dir;
    const char* new_name;
    u32 new_len;
};
struct nfs3_renameres {
    nfs_fattr* old_fattr;
    nfs_fattr* new_fattr;
};
struct nfs3_linkargs {
    nfs_fh* fromfh;
    nfs_fh* tofh;
    const char* toname;
    u32 tolen;
};
struct nfs3_linkres {
    nfs_fattr* dir_attr;
    nfs_fattr* fattr;
};
struct nfs3_readdirargs {
    nfs_fh* fh;
    u64 cookie;
    u32 verf[2];
    bool plus;
    u32 count;
    page** pages;
};
struct nfs3_readdirres {
    nfs_fattr* dir_attr;
    u32* verf;
};

extern rpc_proc_entry nfs3_procedures[22];

}  // namespace nfs
