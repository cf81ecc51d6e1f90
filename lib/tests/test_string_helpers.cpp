// Size strings, escaping and unescaping, hexadecimal conversion and dumps.
#include <ulvek/errno.h>
#include <ulvek/hexdump.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>
#include <ulvek/string_helpers.h>

// Feeds tables and single calls to the string helpers and compares both the text and the returned
// number with fixed expectations. The round trip joins two halves: what string_escape_mem writes,
// string_unescape must turn back into the same bytes. Some checks near a full buffer fill it with
// # first, so that a byte the helper left alone can be told from one it wrote.
KTEST_SUITE(string_get_size_units) {
    static constexpr struct {
        u64 size;
        string_size_units units;
        const char* text;
    } cases[] = {
        {0, STRING_UNITS_10, "0 B"},
        {999, STRING_UNITS_10, "999 B"},
        {1000, STRING_UNITS_10, "1.00 kB"},
        {1024, STRING_UNITS_10, "1.02 kB"},
        {1536, STRING_UNITS_2, "1.50 KiB"},
        {1048576, STRING_UNITS_2, "1.00 MiB"},
        {123456789, STRING_UNITS_10, "123 MB"},
        {12345678, STRING_UNITS_10, "12.3 MB"},
        {1023, STRING_UNITS_2, "1023 B"},
        {1048575, STRING_UNITS_2, "1023 KiB"},
        {~0ULL, STRING_UNITS_10, "18.4 EB"},
        {~0ULL, STRING_UNITS_2, "15.9 EiB"},
        {500107862016ULL, STRING_UNITS_10, "500 GB"},
        {500107862016ULL, STRING_UNITS_2, "465 GiB"},
    };
    char buf[16];
    // Surplus digits are cut, not rounded: ~0ULL is just under 16 EiB and reads 15.9 EiB, and
    // 1048575 stays 1023 KiB.
    for (const auto& c : cases) {
        KT_EXPECT_EQ(t, string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
        KT_EXPECT_STREQ(t, buf, c.text);
    }
    // A short buffer cuts the text but stays terminated.
    string_get_size(1536, STRING_UNITS_2, buf, 4);
    // Four bytes hold three characters and the NUL, so "1.50 KiB" ends after "1.5".
    KT_EXPECT_STREQ(t, buf, "1.5");
}

KTEST_SUITE(string_unescape_classes) {
    static constexpr struct {
        const char* src;
        // An escape outside the enabled classes is copied as it stands: \n under UNESCAPE_OCTAL
        // stays two characters.
        unsigned flags;
        // Room for the output with its NUL: 4 leaves three characters, so abcdef gives abc.
        size_t size;
        // An octal escape stops before it exceeds a byte: \400 would be 256, so \40 gives a space
        // and the last 0 stays text.
        const char* out;
    } cases[] = {
        {"a\\tb\\x41\\101\\q", UNESCAPE_ANY, 64, "a\tbAA\\q"},
        {"\\400", UNESCAPE_OCTAL, 64, " 0"},
        {"\\x4g\\x", UNESCAPE_HEX, 64, "\x04g\\x"},
        {"\\n\\t", UNESCAPE_OCTAL, 64, "\\n\\t"},
        {"\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, 64, "\"\\\a\033"},
        {"abcdef", UNESCAPE_ANY, 4, "abc"},
        {"ab\\ncd", UNESCAPE_ANY, 4, "ab\\"},
        {"a\\", UNESCAPE_ANY, 64, "a\\"},
    };
    for (const auto& c : cases) {
        char src[32], dst[32];
        strlcpy(src, c.src, sizeof(src));
        int n = string_unescape(src, dst, c.size, c.flags);
        // The result counts the decoded bytes without the NUL, also when the room ran out.
        KT_EXPECT_EQ(t, n, static_cast<int>(strlen(c.out)));
        KT_EXPECT_STREQ(t, dst, c.out);
    }
    // Works within one array because an escape is longer than the byte it becomes.
    char inplace[] = "x\\ty";
    KT_EXPECT_EQ(t, string_unescape_inplace(inplace, UNESCAPE_SPACE), 3);
    KT_EXPECT_STREQ(t, inplace, "x\ty");
}

KTEST_SUITE(string_escape_round_trip) {
    // Escaping every byte value, then unescaping, gives the bytes back.
    static const unsigned flag_sets[] = {ESCAPE_OCTAL, ESCAPE_HEX, ESCAPE_ANY, ESCAPE_SPACE | ESCAPE_OCTAL};
    for (unsigned flags : flag_sets) {
        // An octal or hexadecimal escape takes four characters, so 255 bytes need up to 1020 of
        // these 1024.
        static char src[256], esc[1024], back[1024];
        for (int i = 0; i < 255; ++i) src[i] = static_cast<char>(i + 1);  // no NUL inside: unescape stops there
        char* p = esc;
        // p goes in as the write position and comes back just after the last written byte. No NUL
        // is added, so the caller must end the text before it can be unescaped.
        int n = string_escape_mem(src, 255, &p, sizeof(esc) - 1, flags, nullptr);
        KT_ASSERT(t, n > 0 && p == esc + n);
        *p = '\0';
        int m = string_unescape(esc, back, sizeof(back), UNESCAPE_ANY);
        KT_EXPECT_EQ(t, m, 255);
        KT_EXPECT(t, memcmp(back, src, 255) == 0);
    }
}

KTEST_SUITE(string_escape_rules) {
    char out[16];
    // Returns the helper's own result. The position is compared only on success; after a failure
    // just the code and the bytes in out count.
    auto esc = [&](const char* src, size_t len, size_t room, unsigned flags, const char* only = nullptr) {
        memset(out, '#', sizeof(out));
        char* p = out;
        int n = string_escape_mem(src, len, &p, room, flags, only);
        if (n >= 0) KT_EXPECT(t, p == out + n);
        return n;
    };
    KT_EXPECT_EQ(t, esc("\n", 1, 16, ESCAPE_OCTAL), 4);
    KT_EXPECT(t, memcmp(out, "\\012", 4) == 0);
    KT_EXPECT_EQ(t, esc("\n", 1, 16, ESCAPE_SPACE), 2);
    KT_EXPECT(t, memcmp(out, "\\n", 2) == 0);
    // Every white-space escape, there and back.
    KT_EXPECT_EQ(t, esc("\n\r\t\v\f", 5, 16, ESCAPE_SPACE), 10);
    KT_EXPECT(t, memcmp(out, "\\n\\r\\t\\v\\f", 10) == 0);
    out[10] = '\0';
    // Source and destination are the same array, and a size of 0 sets no limit: all five bytes are
    // decoded.
    KT_EXPECT_EQ(t, string_unescape(out, out, 0, UNESCAPE_SPACE), 5);
    KT_EXPECT_STREQ(t, out, "\n\r\t\v\f");
    KT_EXPECT_EQ(t, esc("\n", 1, 16, ESCAPE_HEX), 4);
    KT_EXPECT(t, memcmp(out, "\\x0a", 4) == 0);
    // The length is passed, so the NUL inside the source is a byte like the others: three bytes
    // become two characters each.
    KT_EXPECT_EQ(t, esc("\0\\\a", 3, 16, ESCAPE_NULL | ESCAPE_SPECIAL), 6);
    KT_EXPECT(t, memcmp(out, "\\0\\\\\\a", 6) == 0);
    // Space before octal: the first class that takes a byte wins.
    KT_EXPECT_EQ(t, esc("\tA", 2, 16, ESCAPE_SPACE | ESCAPE_OCTAL), 6);
    KT_EXPECT(t, memcmp(out, "\\t\\101", 6) == 0);
    // ESCAPE_ANY_NP leaves the printable A alone: 2 + 1 = 3.
    KT_EXPECT_EQ(t, esc("\tA", 2, 16, ESCAPE_ANY_NP), 3);
    KT_EXPECT(t, memcmp(out, "\\tA", 3) == 0);
    // Only the bytes of the dictionary are escaped.
    KT_EXPECT_EQ(t, esc("a\nb", 3, 16, ESCAPE_OCTAL, "b"), 6);
    KT_EXPECT(t, memcmp(out, "a\n\\142", 6) == 0);
    // A NUL is in no dictionary: it passes through unchanged.
    KT_EXPECT_EQ(t, esc("\0\n", 2, 16, ESCAPE_NULL | ESCAPE_SPACE, "\n"), 3);
    KT_EXPECT(t, memcmp(out, "\0\\n", 3) == 0);
    // Room: a class needs its whole escape before it looks at the byte.
    KT_EXPECT_EQ(t, esc("a", 1, 1, ESCAPE_SPACE), -ENOMEM);
    // With ESCAPE_NP the printable byte passes as itself, so one byte of room is enough.
    KT_EXPECT_EQ(t, esc("a", 1, 1, ESCAPE_SPACE | ESCAPE_NP), 1);
    // The first escape takes four of the five bytes and the second does not fit. The call fails,
    // yet the first one stays written and the fifth byte is untouched.
    KT_EXPECT_EQ(t, esc("ab", 2, 5, ESCAPE_OCTAL), -ENOMEM);
    KT_EXPECT(t, memcmp(out, "\\141#", 5) == 0);
    KT_EXPECT_EQ(t, esc("", 0, 0, ESCAPE_OCTAL), 0);
}

KTEST_SUITE(hex_conversions) {
    static constexpr struct {
        char c;
        // -1 marks a character that is no hexadecimal digit. The signs listed are the direct
        // neighbours of the digit and letter ranges, where a wrong bound would show.
        int v;
    } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
    for (const auto& d : digits) KT_EXPECT_EQ(t, hex_to_bin(d.c), d.v);
    u8 bytes[4] = {};
    // The count is in output bytes: 3 reads six digits, in either case.
    KT_EXPECT_EQ(t, hex2bin(bytes, "0aFf10", 3), 0);
    KT_EXPECT(t, bytes[0] == 0x0a && bytes[1] == 0xff && bytes[2] == 0x10);
    KT_EXPECT_EQ(t, hex2bin(bytes, "0g", 1), -1);
    KT_EXPECT_EQ(t, hex2bin(bytes, "12\0", 2), -1);  // stops at the NUL, never reads past it
    // Bytes converted before the bad digit stay in the destination.
    KT_EXPECT_EQ(t, bytes[0], 0x12);
    char hex[9] = {};
    static const u8 src[4] = {0xde, 0xad, 0x01, 0xef};
    // Returns the position after the eighth digit; the zeroed ninth byte ends the text for the
    // comparison.
    KT_EXPECT(t, bin2hex(hex, src, 4) == hex + 8);
    KT_EXPECT_STREQ(t, hex, "dead01ef");
}

KTEST_SUITE(hex_dump_lines) {
    static const u8 src[33] = {1, 2, 3, 4, 'A', 'b', ' ', 0x7f, 0x80, 0xff, 10, 11, 12, 13, 14, 15,
                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    char line[160];
    static constexpr struct {
        size_t len;
        // A row size of 7 counts as 16, so the 40-byte case prints 16 bytes. A group size of 3, or
        // one that does not divide the length, falls back to single bytes.
        int rowsize, groupsize;
        bool ascii;
        // Groups print as little-endian numbers: bytes 1, 2, 3, 4 read 04030201.
        const char* text;
    } cases[] = {
        {4, 16, 4, false, "04030201"},
        {4, 16, 3, false, "01 02 03 04"},
        {4, 16, 2, false, "0201 0403"},
        {8, 16, 8, false, "7f20624104030201"},
        {6, 16, 4, false, "01 02 03 04 41 62"},  // 6 is no multiple of 4
        {8, 16, 1, true, "01 02 03 04 41 62 20 7f                          ....Ab ."},
        {10, 16, 2, true, "0201 0403 6241 7f20 ff80                 ....Ab ..."},
        {40, 7, 1, false, "01 02 03 04 41 62 20 7f 80 ff 0a 0b 0c 0d 0e 0f"},
        {0, 16, 1, true, ""},
    };
    for (const auto& c : cases) {
        int n = hex_dump_to_buffer(src, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
        KT_EXPECT_STREQ(t, line, c.text);
        KT_EXPECT_EQ(t, n, static_cast<int>(strlen(c.text)));
    }
    int n = hex_dump_to_buffer(src, 32, 32, 1, line, sizeof(line), true);
    // Three columns a byte, one blank more, then one text character a byte.
    KT_EXPECT_EQ(t, n, 32 * 3 + 1 + 32);
    // Too small: cut and terminated, but the full length is reported.
    KT_EXPECT_EQ(t, hex_dump_to_buffer(src, 4, 16, 1, line, 7, false), 11);
    KT_EXPECT_STREQ(t, line, "01 02 ");
    // ... also when the bytes so far fill it exactly: the end stays inside.
    memset(line, '#', sizeof(line));
    // Five characters and the NUL use all six bytes, so line[6] must keep its #.
    KT_EXPECT_EQ(t, hex_dump_to_buffer(src, 4, 16, 1, line, 6, false), 11);
    KT_EXPECT_STREQ(t, line, "01 02");
    KT_EXPECT_EQ(t, line[6], '#');
    // Size 0 still reports the full length: the text column starts at 16 * 3 + 1 = 49.
    KT_EXPECT_EQ(t, hex_dump_to_buffer(src, 4, 16, 1, line, 0, true), 49 + 4);
    KT_EXPECT_EQ(t, hex_dump_to_buffer(src, 8, 16, 4, line, 12, false), 17);
    // Only has to run, as its lines are not compared: 33 bytes make two full rows and one of a
    // single byte.
    print_hex_dump(KERN_INFO, "dump: ", DUMP_PREFIX_OFFSET, 16, 1, src, sizeof(src), true);
}
