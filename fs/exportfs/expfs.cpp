// Encoding and decoding of file handles through a super block's export
// operations.
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/exportfs.h>
#include <ulvek/fs.h>
#include <ulvek/mount.h>

namespace {

// Inode number and generation, for file systems without their own encoder.
int export_encode_fh(inode* i, u32* fid, int* max_len) {
    constexpr int words = 2;
    if (*max_len < words) {
        *max_len = words;
        return FILEID_INVALID;
    }
    fid[0] = static_cast<u32>(i->i_ino);
    fid[1] = i->i_generation;
    *max_len = words;
    return FILEID_INO32_GEN;
}

}  // namespace

extern "C" int exportfs_encode_fh(dentry* d, u32* fid, int* max_len, int) {
    inode* i = d->d_inode;
    const export_operations* nop = d->d_sb->s_export_op;
    if (nop && nop->encode_fh) return nop->encode_fh(i, fid, max_len, nullptr);
    return export_encode_fh(i, fid, max_len);
}

extern "C" dentry* exportfs_decode_fh(vfsmount* mnt, u32* fid, int fh_len, int fileid_type,
                                      int (*acceptable)(void*, dentry*), void* context) {
    const export_operations* nop = mnt->mnt_sb->s_export_op;
    if (!nop || !nop->fh_to_dentry) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    dentry* result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (!result) return static_cast<dentry*>(ERR_PTR(-ESTALE));
    if (IS_ERR(result)) return result;
    // Handles here name files, not connected paths: the caller's test is
    // all that is asked of the dentry found.
    if (!acceptable(context, result)) {
        dput(result);
        return static_cast<dentry*>(ERR_PTR(-EACCES));
    }
    return result;
}
