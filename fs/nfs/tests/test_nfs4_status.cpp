// Version-4 statuses as the calls see them, and what a call that gives
// up on one returns.
#include <ulvek/errno.h>
#include <ulvek/ktest.h>

#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

KTEST_SUITE(nfs4_status_errno) {
    static const struct {
        u32 status;
        int err;
    } cases[] = {
        {0, 0},          {1, -EPERM},          {63, -ENAMETOOLONG}, {66, -ENOTEMPTY}, {69, -EDQUOT},
        {70, -ESTALE},   {3, -EREMOTEIO},      {19, -EREMOTEIO},    {71, -EREMOTEIO}, {10001, -EBADHANDLE},
        {10004, -ENOTSUPP}, {10006, -EREMOTEIO}, {10008, -10008},   {10010, -10010},  {10012, -EAGAIN},
        {10013, -10013}, {10029, -ELOOP},      {10044, -EOPNOTSUPP}, {10045, -EDEADLK}, {10052, -10052},
        {10100, -10100}, {10101, -EREMOTEIO},  {0x80000000u, -EREMOTEIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nfs4_status_errno(c.status), c.err);
}

KTEST_SUITE(nfs4_stat_to_errno) {
    static const struct {
        int status;
        int err;
    } cases[] = {
        {0, 0},         {-ENOMEM, -ENOMEM}, {-EBADHANDLE, -EBADHANDLE}, {-10082, -EPERM}, {-10016, -EPERM},
        {-10061, -EREMOTEIO}, {-10058, -EREMOTEIO}, {-10018, -EREMOTEIO}, {-10046, -EBUSY}, {-10041, -EINVAL},
        {-10039, -EINVAL}, {-10021, -EPROTONOSUPPORT}, {-10015, -EACCES}, {-10038, -EIO}, {-10010, -EIO},
        {-10008, -EIO}, {-10005, -EIO}, {-10043, -EIO}, {-10019, -EIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nfs4_stat_to_errno(c.status), c.err);
}
