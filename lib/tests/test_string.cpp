// String routines and the Latin-1 character classes.
#include <ulvek/ctype.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

// Exercises the character classes and the string routines on small inputs whose results are worked
// out by hand. The class suite and the memchr_inv loops add up their mismatches and check the
// total once, while the other checks stand alone. Where a routine must not write too far, the
// buffer is first filled with a mark and a byte behind the expected end is examined. Return values
// are checked along with the contents, since many of these routines report a length or a position.
KTEST_SUITE(ctype_latin1_classes) {
    // Every code against the class ranges, written out independently.
    unsigned mismatches = 0;
    for (int c = 0; c < 256; ++c) {
        // Codes 215 and 247 are the multiplication and division signs, which sit among the Latin-1
        // letters and count as punctuation.
        bool upper = (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 222 && c != 215);
        bool lower = (c >= 'a' && c <= 'z') || (c >= 223 && c != 247);
        bool digit = c >= '0' && c <= '9';
        bool space = (c >= 9 && c <= 13) || c == 32 || c == 160;
        // Codes 128 to 159 are left out on purpose of this line: they belong to no class at all,
        // not even control.
        bool cntrl = c < 32 || c == 127;
        bool punct = (c > 32 && c < 127 && !upper && !lower && !digit) || (c >= 161 && c <= 191) || c == 215 || c == 247;
        bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        bool print = upper || lower || digit || punct || c == 32 || c == 160;
        if (isupper(c) != upper || islower(c) != lower || isdigit(c) != digit || isspace(c) != space ||
            iscntrl(c) != cntrl || ispunct(c) != punct || isxdigit(c) != xdigit || isprint(c) != print) {
            // Only the first four mismatches are printed, though all are counted, so a shifted
            // table does not flood the log.
            if (mismatches++ < 4) pr_err("  class mismatch at %d\n", c);
        }
        if (upper && tolower(c) != c + 32) ++mismatches;
        // 223 and 255 have no capital 32 places below. toupper subtracts 32 all the same, giving
        // 191 and 223, as the checks after the loop record.
        if (lower && c != 223 && c != 255 && toupper(c) != c - 32) ++mismatches;
    }
    KT_EXPECT_EQ(t, mismatches, 0u);
    KT_EXPECT_EQ(t, toupper(223), 191);
    KT_EXPECT_EQ(t, toupper(255), 223);
    KT_EXPECT_EQ(t, tolower(0xC0), 0xE0);
}

KTEST_SUITE(string_bounded_copies) {
    char buf[8];
    memset(buf, '#', sizeof(buf));
    // The result is the full source length, 6, not the three characters that fit; a result not
    // below the size means the copy was cut.
    KT_EXPECT_EQ(t, strlcpy(buf, "abcdef", 4), 6u);
    KT_EXPECT_STREQ(t, buf, "abc");
    KT_EXPECT_EQ(t, buf[4], '#');
    memset(buf, '#', sizeof(buf));
    KT_EXPECT_EQ(t, strlcpy(buf, "abcdef", 0), 6u);
    KT_EXPECT_EQ(t, buf[0], '#');

    strcpy(buf, "ab");
    // The size is that of the whole buffer: 2 old characters, 3 new ones and the terminator make
    // 6. The result is the length wanted, 2 + 6 = 8.
    KT_EXPECT_EQ(t, strlcat(buf, "cdefgh", 6), 8u);
    KT_EXPECT_STREQ(t, buf, "abcde");
    strcpy(buf, "ab");
    KT_EXPECT_EQ(t, strlcat(buf, "cd", sizeof(buf)), 4u);
    KT_EXPECT_STREQ(t, buf, "abcd");
    strcpy(buf, "ab");
    // Here the 3 limits the characters appended, and the terminator comes on top: 2 + 3 + 1 bytes.
    strncat(buf, "cdefgh", 3);
    KT_EXPECT_STREQ(t, buf, "abcde");
    char pad[6];
    strncpy(pad, "ab", sizeof(pad));
    KT_EXPECT(t, memcmp(pad, "ab\0\0\0\0", 6) == 0);
}

KTEST_SUITE(string_search) {
    const char* s = "hello, world";
    KT_EXPECT(t, strchr(s, 'o') == s + 4);
    KT_EXPECT(t, strchr(s, 0) == s + 12);
    KT_EXPECT(t, strchr(s, 'z') == nullptr);
    KT_EXPECT(t, strrchr(s, 'o') == s + 8);
    KT_EXPECT(t, strchrnul(s, 'z') == s + 12);
    // The o is at index 4, so a limit of 4 ends just before it and 5 reaches it.
    KT_EXPECT(t, strnchr(s, 4, 'o') == nullptr);
    KT_EXPECT(t, strnchr(s, 5, 'o') == s + 4);
    KT_EXPECT_EQ(t, strspn(s, "hel"), 4u);
    KT_EXPECT_EQ(t, strcspn(s, " ,"), 5u);
    KT_EXPECT(t, strpbrk(s, "wr") == s + 7);
    KT_EXPECT(t, strstr(s, "world") == s + 7);
    KT_EXPECT(t, strstr(s, "") == s);
    KT_EXPECT(t, strstr(s, "worlds") == nullptr);
    // "world" fills indexes 7 to 11, so all 12 characters must be in range for a match.
    KT_EXPECT(t, strnstr(s, "world", 11) == nullptr);
    KT_EXPECT(t, strnstr(s, "world", 12) == s + 7);
    KT_EXPECT(t, memchr(s, 'w', 12) == s + 7);
    KT_EXPECT(t, memchr(s, 'w', 7) == nullptr);
    char area[5] = {1, 2, 3, 4, 5};
    // A miss returns the end of the area, where memchr returns null.
    KT_EXPECT(t, memscan(area, 9, 5) == area + 5);
    KT_EXPECT(t, memscan(area, 3, 5) == area + 2);

    // An array and not a literal, because strsep writes a terminator over each comma. Adjacent
    // commas give an empty field, and the cursor becomes null after the last one.
    char text[] = "a,b,,c";
    char* cursor = text;
    const char* parts[5];
    int n = 0;
    while (char* tok = strsep(&cursor, ",")) parts[n++] = tok;
    KT_ASSERT(t, n == 4);
    KT_EXPECT_STREQ(t, parts[2], "");
    KT_EXPECT_STREQ(t, parts[3], "c");
    KT_EXPECT(t, cursor == nullptr);
}

KTEST_SUITE(string_compare) {
    // Bytes compare as unsigned; as signed chars 0xff would be -1 and sort below 0x01.
    KT_EXPECT(t, memcmp("ab\xff", "ab\x01", 3) > 0);
    KT_EXPECT_EQ(t, memcmp("abc", "abd", 3), -1);
    KT_EXPECT(t, strcmp("a\xe0", "a\x20") > 0);
    KT_EXPECT_EQ(t, strcmp("abc", "abc"), 0);
    KT_EXPECT_EQ(t, strncmp("abcx", "abcy", 3), 0);
    KT_EXPECT_EQ(t, strcasecmp("HeLLo", "hello"), 0);
    KT_EXPECT_EQ(t, strcasecmp("\xc0", "\xe0"), 0);
    KT_EXPECT(t, strcasecmp("a", "B") < 0);
    KT_EXPECT_EQ(t, strncasecmp("ABCx", "abcY", 3), 0);
    KT_EXPECT_EQ(t, strncasecmp("abc", "xyz", 0), 0);
    // One string ending first: the raw difference.
    KT_EXPECT_EQ(t, strncasecmp("ab", "abC", 5), -'C');
}

KTEST_SUITE(string_kernel_rules) {
    char s1[] = "  ab \n";
    char* r = strim(s1);
    KT_EXPECT_STREQ(t, r, "ab");
    KT_EXPECT(t, r == s1 + 2);
    // Only the first trailing blank is overwritten, so the newline behind it stays; leading blanks
    // are skipped by moving the returned pointer.
    KT_EXPECT(t, memcmp(s1, "  ab\0\n", 6) == 0);
    char s2[] = " \t\n";
    r = strim(s2);
    KT_EXPECT(t, *r == '\0');
    char s3[] = "";
    KT_EXPECT(t, strim(s3) == s3);
    KT_EXPECT_STREQ(t, skip_spaces("\xa0\t x"), "x");

    KT_EXPECT(t, sysfs_streq("abc\n", "abc"));
    KT_EXPECT(t, sysfs_streq("abc", "abc\n"));
    KT_EXPECT(t, sysfs_streq("abc", "abc"));
    // One trailing newline is forgiven on either side, not two.
    KT_EXPECT(t, !sysfs_streq("abc\n\n", "abc"));
    KT_EXPECT(t, !sysfs_streq("abc", "ab"));
    KT_EXPECT(t, !sysfs_streq("ab\n", "abc"));

    static constexpr struct {
        const char* s;
        int err;
        bool value;
    } bools[] = {{"y", 0, true}, {"Y", 0, true}, {"1", 0, true}, {"yes-please", 0, true},
                 {"n", 0, false}, {"N", 0, false}, {"0", 0, false}, {"on", -EINVAL, false}, {"", -EINVAL, false}};
    for (const auto& b : bools) {
        // Starts as the opposite of the expected value, so a routine that reports success without
        // storing fails the check.
        bool v = !b.value;
        KT_EXPECT_EQ(t, strtobool(b.s, &v), b.err);
        if (b.err == 0) KT_EXPECT_EQ(t, v, b.value);
    }

    // memchr_inv at every position and alignment, short and long areas.
    static u8 area[64];
    unsigned wrong = 0;
    for (unsigned start = 0; start < 8; ++start) {
        // Steps of 7 mix lengths that are and are not multiples of a word, for each of the eight
        // start offsets.
        for (unsigned len = 0; len + start <= sizeof(area); len += 7) {
            memset(area, 0xa5, sizeof(area));
            if (memchr_inv(area + start, 0xa5, len) != nullptr) ++wrong;
            for (unsigned pos = 0; pos < len; ++pos) {
                area[start + pos] = 0x5a;
                if (memchr_inv(area + start, 0xa5, len) != area + start + pos) ++wrong;
                // Puts the fill byte back, so each round has exactly one odd byte and the expected
                // position is unambiguous.
                area[start + pos] = 0xa5;
            }
        }
    }
    KT_EXPECT_EQ(t, wrong, 0u);
    u8 secret[4] = {1, 2, 3, 4};
    memzero_explicit(secret, sizeof(secret));
    // Null means no byte differs from 0, so the whole array was cleared.
    KT_EXPECT(t, memchr_inv(secret, 0, sizeof(secret)) == nullptr);
}
