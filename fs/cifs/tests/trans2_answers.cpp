// A TRANSACTION2 answer is believed only within its own bounds: offsets
// in its first 1024 bytes, fewer than 512 parameter bytes, and
// parameters and data within the bytes it says it carries.
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "../cifsglob.h"

// Builds one SMB1 answer frame per table row, runs validate_t2 on it and compares the result with
// the row's; the limits are tested in pairs, the last value accepted and the first refused.
KTEST_SUITE(smb1_trans2_answer_bounds) {
    using namespace cifs;
    // Counts can fail by their sum: 2 + 10 = 12 bytes pass with a bcc of 16 but not with 11.
    static const struct {
        const char* name;
        u8 wct;
        u16 pc, po, dc, dof, bcc;
        int want;
    } cases[] = {
        {"plain", 10, 2, 56, 10, 60, 16, 0},
        {"511 parameter bytes", 10, 511, 56, 0, 0, 511, 0},
        {"512 parameter bytes", 10, 512, 56, 0, 0, 512, -EINVAL},
        {"data offset 1024", 10, 0, 56, 4, 1024, 4, 0},
        {"data offset 1025", 10, 0, 56, 4, 1025, 4, -EINVAL},
        {"parameter offset 1025", 10, 2, 1025, 0, 0, 2, -EINVAL},
        {"more than its bytes", 10, 2, 56, 10, 60, 11, -EINVAL},
        {"too few words", 9, 2, 56, 10, 60, 16, -EINVAL},
    };
    // The largest row needs 4 + 33 + 20 + 2 + 512 = 571 of these 659 bytes.
    static u8 frame[4 + 35 + 20 + 600];
    for (const auto& c : cases) {
        memset(frame, 0, sizeof(frame));
        u8* h = frame + 4;
        memcpy(h, "\xffSMB\x32", 5);
        h[32] = c.wct;
        u8* w = h + 33;
        put16(w + 6, c.pc);
        put16(w + 8, c.po);
        put16(w + 12, c.dc);
        put16(w + 14, c.dof);
        // The byte count follows the last word, so nine words move it to w + 18.
        put16(w + 2 * c.wct, c.bcc);
        const u32 len = 33 + 2 * c.wct + 2 + c.bcc;
        frame[1] = static_cast<u8>(len >> 16);
        frame[2] = static_cast<u8>(len >> 8);
        frame[3] = static_cast<u8>(len);
        const int got = validate_t2(frame);
        KT_EXPECT_EQ(t, got, c.want);
        if (got != c.want) pr_info("cifs: trans2 case %s\n", c.name);
    }
}
