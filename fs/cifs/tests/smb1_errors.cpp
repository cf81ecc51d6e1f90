// SMB1 error answers as the client reads them: DOS-class and server-class
// codes through their tables, unknown codes and classes as I/O errors.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../tests/fixture.h"
#include "../cifsglob.h"

namespace {

int dos_error(u8 cls, u16 code) {
    u8 h[40] = {0xFF, 'S', 'M', 'B', 0x2E};
    h[5] = cls;
    h[7] = static_cast<u8>(code);
    h[8] = static_cast<u8>(code >> 8);
    h[10] = 0x01;  // long names only: a DOS error
    return cifs::smb1_operations.status_to_errno(h, false);
}

}  // namespace

KTEST_SUITE(smb1_dos_errors) {
    static const struct {
        u8 cls;
        u16 code;
        int err;
    } cases[] = {
        {1, 0x0001, -EINVAL},    {1, 0x0003, -ENOTDIR},     {1, 0x0011, -EXDEV},     {1, 0x0020, -EBUSY},
        {1, 0x0070, -ENOSPC},    {1, 0x00B7, -EEXIST},      {1, 0xFFFE, -EMLINK},    {1, 0x0014, -EIO},
        {2, 0x0003, -EREMOTE},   {2, 0x0046, -ESRCH},       {2, 0x08BF, -EKEYEXPIRED}, {2, 0xFFFF, -EINVAL},
        {2, 0x0008, -EIO},       {3, 0x0001, -EIO},         {0, 0x0001, -EIO},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, dos_error(c.cls, c.code), c.err);
}
