// Names between the mount's character set and UTF-16: the reserved
// characters of both remap styles in both directions, the fall-back of a
// bad UTF-8 name, a full target, and the upper case that names fold by.
#include <ulvek/ktest.h>
#include <ulvek/nls.h>
#include <ulvek/string.h>

#include "../cifsglob.h"

namespace {

struct remap_row {
    char local;
    u16 mapposix, mapchars;
};
constexpr remap_row remapped[] = {
    {'*', 0xF021, 0xF02A}, {':', 0xF022, 0xF03A}, {'<', 0xF023, 0xF03C}, {'>', 0xF024, 0xF03E},
    {'?', 0xF025, 0xF03F}, {'|', 0xF027, 0xF07C},
};

}  // namespace

KTEST_SUITE(cifs_remapped_names) {
    const nls_charset* cp = load_nls_default();
    for (const remap_row& r : remapped) {
        for (int style = 1; style <= 2; style++) {
            const u16 unit = style == 1 ? r.mapposix : r.mapchars;
            const char name[] = {'a', r.local, 'b', 0};
            u16 out[8] = {};
            KT_EXPECT_EQ(t, cifs::cifsConvertToUTF16(out, name, 3, cp, style), 3);
            KT_EXPECT(t, out[0] == 'a' && out[1] == unit && out[2] == 'b' && out[3] == 0);
            const u16 wire[] = {'x', unit, 'y'};
            char back[16];
            KT_EXPECT_EQ(t, cifs::cifs_from_utf16(back, wire, sizeof(back), sizeof(wire), cp, style), 4);
            KT_EXPECT(t, back[0] == 'x' && back[1] == r.local && back[2] == 'y' && back[3] == 0);
        }
        // Without a style the character goes as it is.
        const char name[] = {r.local, 0};
        u16 out[4] = {};
        KT_EXPECT_EQ(t, cifs::cifsConvertToUTF16(out, name, 1, cp, 0), 1);
        KT_EXPECT_EQ(t, out[0], static_cast<u16>(r.local));
    }
    // Backslash: never remapped towards the server; from it, 0xF026 is a
    // backslash only in mapposix style, and mapchars leaves it to UTF-8.
    u16 out[4] = {};
    KT_EXPECT_EQ(t, cifs::cifsConvertToUTF16(out, "\\", 1, cp, 1), 1);
    KT_EXPECT_EQ(t, out[0], 0x5C);
    const u16 wire[] = {'x', 0xF026, 'y'};
    char back[16];
    KT_EXPECT_EQ(t, cifs::cifs_from_utf16(back, wire, sizeof(back), sizeof(wire), cp, 1), 4);
    KT_EXPECT_STREQ(t, back, "x\\y");
    KT_EXPECT_EQ(t, cifs::cifs_from_utf16(back, wire, sizeof(back), sizeof(wire), cp, 2), 6);
    KT_EXPECT_STREQ(t, back, "x\xEF\x80\xA6y");
}

KTEST_SUITE(cifs_utf16_conversions) {
    const nls_charset* cp = load_nls_default();
    // A bad UTF-8 byte: the name is converted character by character and
    // that byte alone becomes '?'.
    u16 out[8] = {};
    KT_EXPECT_EQ(t, cifs::cifs_strtoUTF16(out, "a\xFF\xC3\xA9", 4, cp), 3);
    KT_EXPECT(t, out[0] == 'a' && out[1] == '?' && out[2] == 0xE9 && out[3] == 0);
    // A supplementary character is a surrogate pair.
    KT_EXPECT_EQ(t, cifs::cifs_strtoUTF16(out, "\xF0\x9F\x98\x80", 4, cp), 2);
    KT_EXPECT(t, out[0] == 0xD83D && out[1] == 0xDE00 && out[2] == 0);
    // A target of 8 bytes takes 7 characters and the terminator.
    u16 longname[20];
    for (u16& u : longname) u = 'n';
    char to[12];
    memset(to, 'X', sizeof(to));
    KT_EXPECT_EQ(t, cifs::cifs_from_utf16(to, longname, 8, sizeof(longname), cp, 0), 8);
    KT_EXPECT(t, !memcmp(to, "nnnnnnn\0XXXX", 12));
    // A character of two bytes that would leave no room for the
    // terminator is not cut in half.
    const u16 accented[] = {'a', 'b', 'c', 'd', 'e', 'f', 0xE9};
    KT_EXPECT_EQ(t, cifs::cifs_from_utf16(to, accented, 8, sizeof(accented), cp, 0), 7);
    KT_EXPECT_STREQ(t, to, "abcdef");
}

KTEST_SUITE(cifs_upper_case) {
    struct row {
        u16 c, names, user;
    };
    // The upper case that names fold by, and the one of the NTLMv2 user
    // name (only within its ranges, and by a difference of a signed byte).
    constexpr row rows[] = {
        {0x0061, 0x0041, 0x0041}, {0x00E9, 0x00C9, 0x00C9}, {0x00FF, 0x0178, 0x0178}, {0x00C9, 0x00C9, 0x00C9},
        {0x0131, 0x0131, 0x0131}, {0x00DF, 0x00DF, 0x00DF}, {0x017F, 0x017F, 0x017F}, {0x3041, 0x3041, 0x3041},
        {0x0101, 0x0100, 0x0100}, {0x0100, 0x0100, 0x0100}, {0x0142, 0x0141, 0x0141}, {0x017E, 0x017D, 0x017D},
        {0x01C6, 0x01C4, 0x01C4}, {0x0180, 0x0243, 0x0180}, {0x03C2, 0x03A3, 0x03A3}, {0x03AC, 0x0386, 0x0386},
        {0x0430, 0x0410, 0x0410}, {0x0451, 0x0401, 0x0401}, {0x0491, 0x0490, 0x0490}, {0x0561, 0x0531, 0x0561},
        {0x1E01, 0x1E00, 0x1E00}, {0x1F00, 0x1F08, 0x1F08}, {0x1F78, 0x1FF8, 0x1F78}, {0x2170, 0x2160, 0x2170},
        {0x24D0, 0x24B6, 0x24D0}, {0x2C30, 0x2C00, 0x2C30}, {0x2D00, 0x10A0, 0x2D00}, {0xA641, 0xA640, 0xA641},
        {0xA723, 0xA722, 0xA723}, {0xFF41, 0xFF21, 0xFF21}, {0xFF5A, 0xFF3A, 0xFF3A}, {0xFF5B, 0xFF5B, 0xFF5B},
    };
    for (const row& r : rows) {
        KT_EXPECT_EQ(t, cifs::cifs_toupper(r.c), r.names);
        KT_EXPECT_EQ(t, cifs::cifs_uni_toupper(r.c), r.user);
    }
    // Every upper-case letter of those pages stays as it is.
    int changed = 0;
    for (u32 c = 0; c < 0x10000; c++) {
        const u16 u = cifs::cifs_toupper(static_cast<u16>(c));
        if (u != c && cifs::cifs_toupper(u) != u) changed++;
    }
    KT_EXPECT_EQ(t, changed, 0);
}
