// Lenient number conversion and formatted input scanning.
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/string.h>

#include "format_cases.h"

// Checks number parsing and sscanf by three results: the value, the count of stored fields and the
// place where reading stopped. The first suite runs a shared table of cases through the signed or
// unsigned converter, the second pins down single rules by hand, and the last two do the same for
// sscanf. Variables are reused within a suite, so a value left from an earlier line can show that
// a failed conversion stored nothing.
KTEST_SUITE(simple_strtox_host) {
    for (const host_strtox_case& c : host_strtox_cases) {
        char* end;
        // Signed results are cast to unsigned so that one value column serves both converters; -1
        // is compared as the all-ones pattern.
        unsigned long long v = c.is_signed ? static_cast<unsigned long long>(simple_strtoll(c.text, &end, c.base))
                                           : simple_strtoull(c.text, &end, c.base);
        if (!KT_EXPECT(t, v == c.value && end == c.text + c.used))
            pr_err("  \"%s\" base %u: got %llu used %d, want %llu used %u\n", c.text, c.base, v,
                   static_cast<int>(end - c.text), c.value, c.used);
    }
}

KTEST_SUITE(simple_strtox_rules) {
    char* end;
    const char* s = "0xg";
    // With base 16 the "0x" is skipped whatever follows, so reading stops at the g. With base 0
    // the prefix needs a hex digit behind it; here only the "0" is read and the end is one
    // character in.
    KT_EXPECT_EQ(t, simple_strtoul(s, &end, 16), 0ul);
    KT_EXPECT(t, end == s + 2);
    KT_EXPECT_EQ(t, simple_strtoul(s, &end, 0), 0ul);
    KT_EXPECT(t, end == s + 1);
    // No blanks, no "+", and wrapping instead of overflow.
    s = " 5";
    KT_EXPECT_EQ(t, simple_strtoul(s, &end, 10), 0ul);
    KT_EXPECT(t, end == s);
    KT_EXPECT_EQ(t, simple_strtol("+5", nullptr, 10), 0l);
    s = "18446744073709551617x";
    // The text is 2^64 + 1, which wraps to 1, and all 20 digits are still consumed.
    KT_EXPECT_EQ(t, simple_strtoull(s, &end, 10), 1ull);
    KT_EXPECT(t, end == s + 20);
    KT_EXPECT_EQ(t, simple_strtoul("4294967297", nullptr, 10), 1ul);
    KT_EXPECT_EQ(t, simple_strtol("-0x10", nullptr, 0), -16l);
    KT_EXPECT_EQ(t, simple_strtoll("-9223372036854775808", nullptr, 10), static_cast<long long>(1ULL << 63));
    // Written as a subtraction because 2147483648 does not fit a 32-bit long.
    KT_EXPECT_EQ(t, simple_strtol("-2147483648", nullptr, 10), -2147483647l - 1);
}

KTEST_SUITE(sscanf_conversions) {
    int a = -1, b = -1, n = -1;
    unsigned u = 7;
    char word[16];
    KT_EXPECT_EQ(t, sscanf("12 abc", "%d %s", &a, word), 2);
    KT_EXPECT_EQ(t, a, 12);
    KT_EXPECT_STREQ(t, word, "abc");
    KT_EXPECT_EQ(t, sscanf("abc", "%d", &a), 0);
    KT_EXPECT_EQ(t, sscanf("+5", "%d", &a), 0);
    KT_EXPECT_EQ(t, sscanf("-5", "%d", &a), 1);
    KT_EXPECT_EQ(t, a, -5);
    // A minus sign does not match %u, so nothing is stored and u keeps its 7.
    KT_EXPECT_EQ(t, sscanf("-5", "%u", &u), 0);
    KT_EXPECT_EQ(t, u, 7u);
    KT_EXPECT_EQ(t, sscanf("0x1f", "%x", &a), 1);
    KT_EXPECT_EQ(t, a, 31);
    KT_EXPECT_EQ(t, sscanf("010", "%i", &a), 1);
    KT_EXPECT_EQ(t, a, 8);
    // %i takes only the "0" of "0x", which %n confirms with 1; %n itself is not counted in the
    // result.
    KT_EXPECT_EQ(t, sscanf("0x", "%i%n", &a, &n), 1);
    KT_EXPECT_EQ(t, a, 0);
    KT_EXPECT_EQ(t, n, 1);

    // %3c stores the two characters there are and adds no terminator, so the third mark survives.
    char c3[4] = "###";
    KT_EXPECT_EQ(t, sscanf("ab", "%3c", c3), 1);
    KT_EXPECT_STREQ(t, c3, "ab#");

    KT_EXPECT_EQ(t, sscanf("4294967296", "%d", &a), 1);
    KT_EXPECT_EQ(t, a, 0);
    long long ll = 0;
    KT_EXPECT_EQ(t, sscanf("4294967296", "%lld", &ll), 1);
    KT_EXPECT_EQ(t, ll, 4294967296LL);
    KT_EXPECT_EQ(t, sscanf("42", "%d%n", &a, &n), 1);
    KT_EXPECT_EQ(t, n, 2);

    // A field width keeps the leading digits and leaves the rest.
    KT_EXPECT_EQ(t, sscanf("12345", "%2d%d", &a, &b), 2);
    KT_EXPECT_EQ(t, a, 12);
    KT_EXPECT_EQ(t, b, 345);
    // The sign counts towards the width, leaving two digits; in "%4i" below the "0x" counts too.
    KT_EXPECT_EQ(t, sscanf("-12345", "%3d", &a), 1);
    KT_EXPECT_EQ(t, a, -12);
    KT_EXPECT_EQ(t, sscanf("0x1234", "%4i", &a), 1);
    KT_EXPECT_EQ(t, a, 0x12);
    KT_EXPECT_EQ(t, sscanf("abcdef", "%3s%s", word, word + 8), 2);
    KT_EXPECT_STREQ(t, word, "abc");
    KT_EXPECT_STREQ(t, word + 8, "def");

    // Qualifiers choose the stored width.
    unsigned char hh[2] = {0, 0x5a};
    unsigned short h[2] = {0, 0x5a5a};
    // Values are cut to the stored width: 300 - 256 = 44 and 70000 - 65536 = 4464. The second
    // element of each array shows whether a store was too wide.
    KT_EXPECT_EQ(t, sscanf("300 70000", "%hhu %hu", hh, h), 2);
    KT_EXPECT_EQ(t, hh[0], 44);
    KT_EXPECT_EQ(t, hh[1], 0x5a);
    KT_EXPECT_EQ(t, h[0], 4464);
    KT_EXPECT_EQ(t, h[1], 0x5a5a);
}

KTEST_SUITE(sscanf_matching) {
    int a = 0, b = 0, n = 0;
    // White space matches any amount, the no-break space included.
    KT_EXPECT_EQ(t, sscanf("\xa0 7,\t8", " %d ,%d", &a, &b), 2);
    KT_EXPECT_EQ(t, b, 8);
    KT_EXPECT_EQ(t, sscanf("7;8", "%d,%d", &a, &b), 1);
    KT_EXPECT_EQ(t, sscanf("50%", "%d%%", &a), 1);
    // The starred conversion reads 1 but neither stores nor counts it, so the result is 1 and a
    // receives 2.
    KT_EXPECT_EQ(t, sscanf("x=1 y=2", "x=%*d y=%d", &a), 1);
    KT_EXPECT_EQ(t, a, 2);
    // Formats the compiler would refuse: a zero width, an unknown conversion.
    const char* volatile zero_width = "%0d";
    const char* volatile unknown = "%q";
    KT_EXPECT_EQ(t, sscanf("5", zero_width, &a), 0);
    KT_EXPECT_EQ(t, sscanf("5", unknown, &a), 0);
    KT_EXPECT_EQ(t, sscanf("", "%d", &a), 0);
    KT_EXPECT_EQ(t, sscanf("", "%n", &n), 0);
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT_EQ(t, sscanf("12", "%o", &a), 1);
    KT_EXPECT_EQ(t, a, 10);
    KT_EXPECT_EQ(t, sscanf("9", "%o", &a), 0);
}
