// Kernel errors as the NFS statuses the server answers with.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "fs/nfsd/nfsd.h"

using namespace nfsd;

// Checks nfserrno against a table of kernel errors and the statuses expected for them. Several
// errors may share one status: those that a client should simply retry, such as -EAGAIN and
// -ENOMEM, become NFSERR_JUKEBOX. The static assertions pin some statuses to their numbers, since
// comparing names alone would not notice a changed constant.
KTEST_SUITE(nfsd_nfserrno) {
    static const struct {
        int err;
        u32 status;
    } cases[] = {
        {0, NFS_OK},
        {-EPERM, NFSERR_PERM},
        {-ENOENT, NFSERR_NOENT},
        {-EIO, NFSERR_IO},
        {-ENXIO, NFSERR_NXIO},
        {-E2BIG, NFSERR_FBIG},
        {-EACCES, NFSERR_ACCES},
        {-EEXIST, NFSERR_EXIST},
        {-EXDEV, NFSERR_XDEV},
        {-EMLINK, NFSERR_MLINK},
        {-ENODEV, NFSERR_NODEV},
        {-ENOTDIR, NFSERR_NOTDIR},
        {-EISDIR, NFSERR_ISDIR},
        {-EINVAL, NFSERR_INVAL},
        {-EFBIG, NFSERR_FBIG},
        {-ENOSPC, NFSERR_NOSPC},
        {-EROFS, NFSERR_ROFS},
        {-ENAMETOOLONG, NFSERR_NAMETOOLONG},
        {-ENOTEMPTY, NFSERR_NOTEMPTY},
        {-EDQUOT, NFSERR_DQUOT},
        {-ESTALE, NFSERR_STALE},
        {-ETIMEDOUT, NFSERR_JUKEBOX},
        {-ERESTARTSYS, NFSERR_JUKEBOX},
        {-EAGAIN, NFSERR_JUKEBOX},
        {-ENOMEM, NFSERR_JUKEBOX},
        {-ETXTBSY, NFSERR_IO},
        {-EOPNOTSUPP, NFSERR_NOTSUPP},
        {-ETOOSMALL, NFSERR_TOOSMALL},
        {-ESERVERFAULT, NFSERR_SERVERFAULT},
        {-ENFILE, NFSERR_SERVERFAULT},
    };
    // The numbers the wire carries, whatever the names say.
    static_assert(NFSERR_NAMETOOLONG == 63 && NFSERR_NOTEMPTY == 66 && NFSERR_DQUOT == 69 && NFSERR_STALE == 70);
    static_assert(NFSERR_NOTSUPP == 10004 && NFSERR_TOOSMALL == 10005 && NFSERR_SERVERFAULT == 10006 &&
                  NFSERR_JUKEBOX == 10008);
    // A mismatch does not end the loop. The extra line names the errno of the failing row, which
    // the compared statuses alone would not show.
    for (const auto& c : cases)
        if (!KT_EXPECT_EQ(t, nfserrno(c.err), nfs_status(c.status))) printk("  errno %d\n", c.err);
}
