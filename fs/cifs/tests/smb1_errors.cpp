// SMB1 error answers as the client reads them: DOS-class and server-class
// codes through their tables, unknown codes and classes as I/O errors; an
// NT status through its DOS equivalent, so that both forms agree.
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

int nt_error(u32 status) {
    u8 h[40] = {0xFF, 'S', 'M', 'B', 0x2E};
    h[5] = static_cast<u8>(status);
    h[6] = static_cast<u8>(status >> 8);
    h[7] = static_cast<u8>(status >> 16);
    h[8] = static_cast<u8>(status >> 24);
    h[10] = 0x01;
    h[11] = 0x40;  // flags2 0x4000: a 32-bit NT status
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

KTEST_SUITE(smb1_nt_status_errors) {
    static const struct {
        u32 status;
        int err;
    } cases[] = {
        // DOS class
        {0xC000000F, -ENOENT},      {0xC0000034, -ENOENT},     {0xC0000033, -ENOENT},     {0x80000006, -ENOENT},
        {0xC000003A, -ENOTDIR},     {0xC0000008, -EBADF},      {0xC0000128, -EBADF},      {0xC0000022, -EACCES},
        {0xC000006D, -EACCES},      {0xC0000054, -EACCES},     {0xC0000055, -EACCES},     {0xC0000035, -EEXIST},
        {0xC0000043, -EBUSY},       {0xC000007F, -ENOSPC},     {0xC00000CC, -ENXIO},      {0xC0000101, -ENOTEMPTY},
        {0xC0000002, -EINVAL},      {0xC000000D, -EINVAL},     {0xC00000A2, -EROFS},      {0xC00000D4, -EXDEV},
        {0xC000011F, -EMFILE},      {0xC000004F, -EOPNOTSUPP}, {0xC0000148, -EOPNOTSUPP}, {0x8000002D, -EOPNOTSUPP},
        {0x007C0001, -EOPNOTSUPP},  {0xC000007E, -ENOLCK},     {0xC000002A, -ENOLCK},     {0xC0000265, -EMLINK},
        {0xC0000044, -EDQUOT},      {0xC0000017, -EREMOTEIO},  {0xC00000BB, -EOPNOTSUPP},
        // no DOS code for these
        {0xC00000BA, -EISDIR},      {0xC0000106, -ENAMETOOLONG},
        // a DOS code the DOS table does not know (general failure)
        {0xC0000001, -EIO},
        // server class
        {0xC0000071, -EKEYEXPIRED}, {0xC0000072, -EKEYEXPIRED}, {0xC0000193, -EKEYEXPIRED}, {0xC0000257, -EREMOTE},
        {0xC000006F, -EACCES},      {0xC0000070, -EACCES},
        // hardware class
        {0xC0000005, -EIO},         {0xC000009C, -EIO},        {0xC0000185, -EIO},
        // no DOS equivalent, or not a status at all
        {0x80000005, -EIO},         {0xC0000016, -EIO},        {0xC0000999, -EIO},        {0x00050001, -EIO},
        {0, 0},
    };
    for (const auto& c : cases) KT_EXPECT_EQ(t, nt_error(c.status), c.err);
    // The flag decides: the same four bytes read as a DOS error are class 1
    // code 5.
    KT_EXPECT_EQ(t, dos_error(1, 5), -EACCES);
}

// Short answers a frame check lets through: an error without word and
// byte counts, and a success cut inside its byte count, whose missing
// second byte is made 0 for the parsers after it.
KTEST_SUITE(smb1_short_frames) {
    static u8 buf[64];
    auto frame = [](u32 len, u32 status) {
        memset(buf, 0xAA, sizeof buf);
        buf[0] = 0;
        buf[1] = 0;
        buf[2] = 0;
        buf[3] = static_cast<u8>(len - 4);
        u8* h = buf + 4;
        h[0] = 0xFF, h[1] = 'S', h[2] = 'M', h[3] = 'B', h[4] = 0x2E;
        memcpy(h + 5, &status, 4);
        h[9] = 0x80;
        if (len > 36) h[32] = 0;
        if (len > 37) h[33] = 0;
    };
    frame(36, 0xC0000022);
    KT_EXPECT_EQ(t, cifs::smb1_operations.check_message(buf, 36), 0);
    frame(38, 0);
    KT_EXPECT_EQ(t, cifs::smb1_operations.check_message(buf, 38), 0);
    KT_EXPECT_EQ(t, buf[4 + 34], 0);
    frame(37, 0);
    KT_EXPECT(t, cifs::smb1_operations.check_message(buf, 37) != 0);
}
