// Version 4's atomic open: a name not in the cache is looked up, created
// when asked and opened by one OPEN, instead of a LOOKUP (or a create)
// followed by the OPEN of the file's own open.
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/fs_struct.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/xattr.h>

#include "fscache.h"
#include "nfs4_fs.h"

namespace nfs {

namespace {

// The file's own open already ran as OPEN: only the cache glue is left.
int do_open(inode* i, file* f) {
    nfs_fscache_open_file(i, f);
    return 0;
}

// The open mode the file will have (the access mode as the file record
// reads it, so that its release gives back the share counted here).
u32 open_mode_of(const file* f) {
    u32 mode = (f->f_flags + 1) & O_ACCMODE;
    if (f->f_flags & __FMODE_EXEC) mode |= FMODE_EXEC;
    return mode;
}

// Not a file to open here: the walk goes on from what the name is.
int lookup_no_open(inode* dir, dentry* d, file* f) {
    dentry* res = nfs_lookup(dir, d, 0);
    if (IS_ERR(res)) return static_cast<int>(PTR_ERR(res));
    return finish_no_open(f, res);
}

}  // namespace

inode* nfs4_atomic_open(inode* dir, nfs_open_context* ctx, int open_flags, iattr* attr, int* opened) {
    dentry* d = ctx->opened_dentry;
    const u32 share = fmode_to_share(ctx->open_mode & (FMODE_READ | FMODE_WRITE));
    nfs_fh* fh = nfs_alloc_fhandle();
    nfs_fattr* f = nfs_alloc_fattr();
    nfs4_state* st = nullptr;
    mds_threshold* threshold = nfs4_threshold_for_open(NFS_SERVER(dir));
    int err = -ENOMEM;
    if (fh && f) {
        if (open_flags & O_CREAT) {
            bool created = false;
            err = nfs4_create_file(dir, d, share, attr, open_flags, &st, &created);
            // Made by this OPEN: no truncation nor write check follows.
            if (!err && created) *opened |= FILE_CREATED;
            // The create's open is this one: claimed without a call.
            if (!err) err = nfs4_open_file(dir, d, share, false, 0, nullptr, &st, fh, f, nullptr, threshold);
        } else {
            err = nfs4_open_file(dir, d, share, false, 0, nullptr, &st, fh, f, nullptr, threshold);
        }
    }
    kfree(fh);
    nfs_free_fattr(f);
    if (err) {
        kfree(threshold);
        return static_cast<inode*>(ERR_PTR(err));
    }
    nfs4_threshold_to_context(NFS_SERVER(dir), ctx, threshold);
    ctx->v4_state = st;
    return d->d_inode;
}

namespace {

int nfs_atomic_open(inode* dir, dentry* d, file* f, unsigned open_flags, u16 mode, int* opened) {
    // The caller hands over only names it holds no inode for.
    if (WARN_ON(d->d_inode)) return finish_no_open(f, nullptr);
    int err = nfs_check_flags(static_cast<int>(open_flags));
    if (err) return err;
    if (open_flags & O_DIRECTORY) {
        // A negative entry the cache vouches for is missing; else only a
        // lookup can tell what the name is.
        if (!d_unhashed(d)) return -ENOENT;
        return lookup_no_open(dir, d, f);
    }
    if (d->d_name.len > NFS_SERVER(dir)->namlen) return -ENAMETOOLONG;
    iattr attr = {};
    attr.ia_valid = ATTR_OPEN;
    if (open_flags & O_CREAT) {
        attr.ia_valid |= ATTR_MODE;
        attr.ia_mode = static_cast<u16>(mode & ~current_umask());
    }
    if (open_flags & O_TRUNC) {
        attr.ia_valid |= ATTR_SIZE;
        attr.ia_size = 0;
    }
    nfs_open_context* ctx = alloc_nfs_open_context(d, open_mode_of(f));
    if (IS_ERR(ctx)) return static_cast<int>(PTR_ERR(ctx));
    nfs_block_sillyrename(dir);
    inode* i = NFS_PROTO(dir)->open_context(dir, ctx, static_cast<int>(open_flags), &attr, opened);
    nfs_unblock_sillyrename(dir);
    if (IS_ERR(i)) {
        put_nfs_open_context(ctx);
        err = static_cast<int>(PTR_ERR(i));
        switch (err) {
        case -ENOENT:
            // The server says the name is missing: the cache says so too.
            d_drop(d);
            d_add(d, nullptr);
            d->d_time = NFS_I(dir)->dir_change_counter;
            return err;
        case -ELOOP:
            if (open_flags & O_NOFOLLOW) return err;
            [[fallthrough]];
        case -EISDIR:
        case -ENOTDIR:
            return lookup_no_open(dir, d, f);
        default:
            return err;
        }
    }
    if ((open_flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) *opened |= FILE_CREATED;
    auto* st = static_cast<nfs4_state*>(ctx->v4_state);
    err = finish_open(f, ctx->opened_dentry, do_open, opened);
    if (err) {
        // No file record holds the open: it goes back to the server now.
        ctx->v4_state = nullptr;
        nfs4_close_state(st, fmode_to_share(ctx->open_mode & (FMODE_READ | FMODE_WRITE)));
    } else {
        nfs_file_set_open_context(f, ctx);
    }
    put_nfs_open_context(ctx);
    return err;
}

}  // namespace

// The directory operations of version 4: those of version 3 and the
// atomic open.
const inode_operations nfs4_dir_inode_operations = {
    .lookup = nfs_lookup,
    .permission = nfs_permission,
    .create = nfs_create,
    .link = nfs_link,
    .unlink = nfs_unlink,
    .symlink = nfs_symlink,
    .mkdir = nfs_mkdir,
    .rmdir = nfs_rmdir,
    .mknod = nfs_mknod,
    .rename2 = nfs_rename,
    .setattr = nfs_setattr,
    .getattr = nfs_getattr,
    .atomic_open = nfs_atomic_open,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = generic_listxattr,
    .removexattr = generic_removexattr,
};

}  // namespace nfs
