// Kernel errors as NFS statuses: the one conversion every part uses.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/printk.h>

#include "nfsd.h"

namespace nfsd {

namespace {

// Translates kernel error numbers into wire-order statuses by a linear search of one table.
struct errmap {
    int err;
    u32 status;
};

// Errors are stored as positive numbers. Several may share a status, but each should appear once,
// since the first match wins.
constexpr errmap nfs_errtbl[] = {
    {0, NFS_OK},
    {EPERM, NFSERR_PERM},
    {ENOENT, NFSERR_NOENT},
    {EIO, NFSERR_IO},
    {ENXIO, NFSERR_NXIO},
    {E2BIG, NFSERR_FBIG},
    {EACCES, NFSERR_ACCES},
    {EEXIST, NFSERR_EXIST},
    {EXDEV, NFSERR_XDEV},
    {EMLINK, NFSERR_MLINK},
    {ENODEV, NFSERR_NODEV},
    {ENOTDIR, NFSERR_NOTDIR},
    {EISDIR, NFSERR_ISDIR},
    {EINVAL, NFSERR_INVAL},
    {EFBIG, NFSERR_FBIG},
    {ENOSPC, NFSERR_NOSPC},
    {EROFS, NFSERR_ROFS},
    {ENAMETOOLONG, NFSERR_NAMETOOLONG},
    {ENOTEMPTY, NFSERR_NOTEMPTY},
    {EDQUOT, NFSERR_DQUOT},
    {ESTALE, NFSERR_STALE},
    {ETIMEDOUT, NFSERR_JUKEBOX},
    {ERESTARTSYS, NFSERR_JUKEBOX},
    {EAGAIN, NFSERR_JUKEBOX},
    {ENOMEM, NFSERR_JUKEBOX},
    {ETXTBSY, NFSERR_IO},
    {EOPNOTSUPP, NFSERR_NOTSUPP},
    {ETOOSMALL, NFSERR_TOOSMALL},
    {ESERVERFAULT, NFSERR_SERVERFAULT},
    {ENFILE, NFSERR_SERVERFAULT},
};

}  // namespace

// Takes zero or a negative errno: -ENOMEM is negated, matches ENOMEM and yields NFSERR_JUKEBOX,
// and 0 yields NFS_OK.
u32 nfserrno(int err) {
    for (const errmap& e : nfs_errtbl)
        if (e.err == -err) return nfs_status(e.status);
    // An error missing from the table, or one passed as a positive number, ends here and reaches
    // the client as an I/O error.
    WARN(1, "nfsd: non-standard errno: %d\n", err);
    return nfs_status(NFSERR_IO);
}

}  // namespace nfsd
