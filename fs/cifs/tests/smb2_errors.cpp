// SMB2 error answers: every status that has an error of its own gives it,
// the rest (a mislabelled pipe status among them, and unknown codes) EIO.
#include <ulvek/errno.h>
#include <ulvek/string.h>

#include "../../tests/fixture.h"
#include "../cifsglob.h"

// Calls the status mapping and the frame check directly, with no server or mount behind them. The
// first suite walks a table of status and error pairs through cifs_map_nt_status. The second
// builds bare frames in one static buffer, a four-byte length prefix followed by the SMB2 header,
// and passes them to smb2_check_message. Its last check edits the frame that the loop left behind,
// so it has to come after the loop.
KTEST_SUITE(smb2_status_errors) {
    // Static, so the long table stays off the kernel stack. Expectations differ from the SMB1
    // suite for some codes: 0x80000006 is -ENODATA here but -ENOENT there, so rows can't be copied
    // between the two.
    static const struct {
        u32 status;
        // Negative errno, or 0 for status 0 alone; other codes without the error bits, such as
        // 0x00000102, still expect an error.
        int err;
    } cases[] = {
        {0x00000102, -ETIMEDOUT}, {0x00000202, -EROFS}, {0x4000000C, -ETIMEDOUT}, {0x40000027, -ENOSYS},
        {0x80000006, -ENODATA}, {0x80000011, -EBUSY}, {0x80000013, -EINVAL}, {0x80000015, -EINVAL},
        {0x8000002D, -EOPNOTSUPP}, {0x801C0001, -ENOBUFS}, {0xC0000002, -ENOSYS}, {0xC0000005, -EACCES},
        {0xC0000006, -EFAULT}, {0xC0000007, -EDQUOT}, {0xC0000008, -EBADF}, {0xC000000D, -EINVAL},
        {0xC000000E, -ENODEV}, {0xC000000F, -ENOENT}, {0xC0000010, -EOPNOTSUPP}, {0xC0000011, -ENODATA},
        {0xC0000017, -EREMOTEIO}, {0xC0000018, -EADDRINUSE}, {0xC0000022, -EACCES}, {0xC0000030, -EINVAL},
        {0xC0000033, -ENOENT}, {0xC0000034, -ENOENT}, {0xC0000035, -EEXIST}, {0xC0000039, -ENOTDIR},
        {0xC000003A, -ENOENT}, {0xC0000041, -ECONNREFUSED}, {0xC0000043, -EBUSY}, {0xC0000044, -EDQUOT},
        {0xC000004F, -EOPNOTSUPP}, {0xC0000052, -ENODATA}, {0xC0000054, -EACCES}, {0xC0000055, -EACCES},
        {0xC0000056, -ENOENT}, {0xC0000057, -ENOSYS}, {0xC000006A, -EACCES}, {0xC000006B, -EINVAL},
        {0xC000006C, -EACCES}, {0xC000006D, -EACCES}, {0xC000006E, -EACCES}, {0xC000006F, -EACCES},
        {0xC0000070, -EACCES}, {0xC0000071, -EKEYEXPIRED}, {0xC0000072, -EKEYREVOKED}, {0xC000007F, -ENOSPC},
        {0xC000009A, -EREMOTEIO}, {0xC00000A0, -EFAULT}, {0xC00000A2, -EROFS}, {0xC00000AE, -EBUSY},
        {0xC00000B0, -EPIPE}, {0xC00000B5, -ETIMEDOUT}, {0xC00000BA, -EISDIR}, {0xC00000BB, -EOPNOTSUPP},
        {0xC00000BC, -EHOSTDOWN}, {0xC00000BD, -ENOTUNIQ}, {0xC00000BE, -EINVAL}, {0xC00000BF, -EBUSY},
        {0xC00000C0, -ENODEV}, {0xC00000CA, -EACCES}, {0xC00000CC, -ENOENT}, {0xC00000D4, -EXDEV},
        {0xC00000EF, -EINVAL}, {0xC00000F0, -EINVAL}, {0xC00000F1, -EINVAL}, {0xC00000F2, -EINVAL},
        {0xC00000F3, -EINVAL}, {0xC00000F4, -EINVAL}, {0xC00000F5, -EINVAL}, {0xC00000F6, -EINVAL},
        {0xC00000F7, -EINVAL}, {0xC00000F8, -EINVAL}, {0xC00000F9, -EINVAL}, {0xC00000FA, -EINVAL},
        {0xC0000101, -ENOTEMPTY}, {0xC0000103, -ENOTDIR}, {0xC0000106, -ENAMETOOLONG}, {0xC000011F, -EMFILE},
        {0xC0000121, -EACCES}, {0xC0000128, -EBADF}, {0xC000012C, -EDQUOT}, {0xC0000135, -ENOENT},
        {0xC000013C, -ESHUTDOWN}, {0xC000013E, -EXDEV}, {0xC000013F, -ETIMEDOUT}, {0xC000014B, -EPIPE},
        {0xC000016C, -EBUSY}, {0xC0000193, -EKEYEXPIRED}, {0xC000020A, -EADDRINUSE}, {0xC000020C, -ECONNABORTED},
        {0xC000020D, -ENETRESET}, {0xC0000225, -ENOENT}, {0xC000022D, -EAGAIN}, {0xC000023C, -ENETUNREACH},
        {0xC000023D, -EHOSTDOWN}, {0xC000023E, -ENETUNREACH}, {0xC000023F, -ENETUNREACH}, {0xC0000241, -ECONNABORTED},
        {0xC0000247, -EACCES}, {0xC0000248, -EACCES}, {0xC0000256, -EDQUOT}, {0xC0000257, -EREMOTE},
        {0xC0000259, -EACCES}, {0xC0000265, -EMLINK}, {0xC0000279, -EOPNOTSUPP}, {0xC00002A5, -EBUSY},
        {0xC00002C6, -EROFS}, {0xC00002DD, -EOPNOTSUPP}, {0xC00002E7, -EDQUOT}, {0xC0000300, -EOPNOTSUPP},
        {0xC0000361, -EACCES}, {0xC0000362, -EACCES}, {0xC0000363, -EACCES}, {0xC0000364, -EACCES},
        {0xC0000372, -EACCES}, {0xC0000401, -EDQUOT}, {0xC0000402, -EDQUOT}, {0xC0000403, -EDQUOT},
        {0xC0000410, -EDQUOT}, {0xC0000802, -EDQUOT}, {0xC000A013, -EOPNOTSUPP}, {0xC0020004, -EOPNOTSUPP},
        {0xC002000A, -EINVAL}, {0xC002000B, -ENOENT}, {0xC0020018, -EBUSY}, {0xC0020029, -ENOTUNIQ},
        {0xC0020041, -EOPNOTSUPP}, {0xC0020064, -EACCES}, {0xC00A000B, -ETIMEDOUT}, {0xC00A000E, -EBUSY},
        {0xC00A0017, -EBUSY}, {0xC00A002B, -EACCES}, {0xC019005A, -EOPNOTSUPP}, {0xC01E0102, -EBUSY},
        {0xC0220012, -ETIMEDOUT}, {0xC0220032, -EOPNOTSUPP}, {0xC0230016, -ENOBUFS}, {0xC02300BB, -ENOSYS},
        {0x00000000, 0},           {0x00000001, -EIO},        {0xC0000001, -EIO},        {0xC00000AB, -EIO},
        {0xC0000016, -EIO},        {0xC0000236, -EIO},        {0xC0360007, -EIO},        {0xDEADBEEF, -EIO},
    };
    for (const auto& c : cases) {
        const int err = cifs::cifs_map_nt_status(c.status, false);
        // Many rows share one errno, so the two compared values would not tell which row failed;
        // the status does. The loop then goes on to the remaining rows.
        if (!KT_EXPECT_EQ(t, err, c.err)) pr_err("smb2_status_errors: status 0x%08x\n", c.status);
    }
}

// An error answer cut after its status (no body): accepted, with the body
// size the parsers after it read made 0, not what the buffer held before.
KTEST_SUITE(smb2_short_error_frames) {
    static u8 buf[128];
    // 68 is the 4-byte prefix plus the 64-byte header, with no body at all; 69 adds one byte, half
    // of the two-byte body size.
    static constexpr u32 lens[] = {68, 69};
    for (u32 len : lens) {
        // Refilled on each pass: the check zeroes the body size, and without fresh 0xAA bytes the
        // second pass could succeed on zeros left by the first.
        memset(buf, 0xAA, sizeof buf);
        // The prefix counts what follows it, 64 or 65 here, so its last byte is enough.
        buf[0] = 0, buf[1] = 0, buf[2] = 0, buf[3] = static_cast<u8>(len - 4);
        u8* h = buf + 4;
        // Bytes 8 to 11 hold the status in little-endian order, 0xC0000022; header bytes from 12
        // on keep the 0xAA fill.
        const u8 head[] = {0xFE, 'S', 'M', 'B', 64, 0, 0, 0, 0x22, 0, 0, 0xC0};
        memcpy(h, head, sizeof head);
        KT_EXPECT_EQ(t, cifs::smb2_check_message(buf, len), 0);
        // At length 69, h[64] is the last byte received and h[65] lies one past it; at 68 both lie
        // past the end. The check writes there, so the buffer must be larger than the frame.
        KT_EXPECT(t, h[64] == 0 && h[65] == 0);
    }
    // These are h[8] to h[11], the status field. The prefix still says 65 from the last pass,
    // which matches the 69 passed below, so only the status differs from the frame accepted
    // before.
    buf[4 + 8] = buf[4 + 9] = buf[4 + 10] = buf[4 + 11] = 0;  // no status: too short
    KT_EXPECT_EQ(t, cifs::smb2_check_message(buf, 69), 1);
}
