// The formatter: cases checked against the host C library, the kernel's own
// rules, and the division-free decimal conversion.
#include <ulvek/kernel.h>
#include <ulvek/ktest.h>
#include <ulvek/math64.h>
#include <ulvek/string.h>

#include "format_cases.h"

namespace {

// Formats values into this one static buffer and compares the text, the returned length and, for
// cut output, the bytes behind the cut. The suites share the buffer and each call overwrites it,
// so a result has to be checked before the next call. Where untouched bytes matter, the buffer is
// filled with # first. The decimal suite instead compares the formatter with a slow conversion by
// division.
char out[256];

}  // namespace

KTEST_SUITE(vsprintf_host_printf) {
    for (const host_printf_case& c : host_printf_cases) {
        memset(out, '#', sizeof(out));
        int n;
        // The argument's type must match what the format fetches: 64 bits, a pointer or 32 bits. A
        // mismatch would shift the reading of the argument list.
        switch (c.kind) {
        case HOST_LL: n = snprintf(out, c.size, c.fmt, c.value); break;
        case HOST_STR: n = snprintf(out, c.size, c.fmt, c.str); break;
        default: n = snprintf(out, c.size, c.fmt, static_cast<unsigned int>(c.value)); break;
        }
        // With size 0 nothing may be written, not even a NUL, so the fill byte is tested instead
        // of the text.
        bool ok = n == c.ret && (c.size == 0 ? out[0] == '#' : strcmp(out, c.expect) == 0);
        if (!KT_EXPECT(t, ok))
            pr_err("  format \"%s\" size %u: got %d \"%s\", want %d \"%s\"\n", c.fmt, c.size, n,
                   c.size ? out : "", c.ret, c.expect);
    }
}

KTEST_SUITE(vsprintf_integer_rules) {
    static constexpr struct {
        const char* fmt;
        // Passed as an int to every format, also to %ld and %zu, which fetch 32 bits here: -1
        // under %lu prints 4294967295.
        int value;
        // Differs from standard C in places: zero keeps its prefix under %#x, zero padding works
        // beside a precision, and an unknown conversion prints as text without its width.
        const char* expect;
    } cases[] = {
        {"%#o", 8, "010"},          {"%#o", 0, "0"},           {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},       {"%#x", 0, "0x0"},         {"%+d", 0, "+0"},
        {"% d", 7, " 7"},           {"%08.3d", -5, "-0000005"}, {"%hhd", 0x1FF, "-1"},
        {"%hu", -1, "65535"},       {"%2d", 100, "100"},       {"%.0d", 0, "0"},
        {"%-05d|", 42, "42   |"},   {"%ld", -1, "-1"},         {"%lu", -1, "4294967295"},
        {"%zd", -1, "-1"},          {"%zu", -1, "4294967295"}, {"%tx", -1, "ffffffff"},
        {"%Zu", 5, "5"},            {"%5y", 0, "%y"},          {"%y", 0, "%y"},
        {"%5%", 0, "%"},            {"%-#8x|", 10, "0xa     |"}, {"%#010x", 10, "0x0000000a"},
        {"%.3s|", 0, "(nu|"},       {"%", 0, "%"},             {"%.d", 7, "7"},
    };
    for (const auto& c : cases) {
        snprintf(out, sizeof(out), c.fmt, c.value);
        if (!KT_EXPECT_STREQ(t, out, c.expect)) pr_err("  format \"%s\"\n", c.fmt);
    }

    // 64-bit extremes, and a width taken from the arguments.
    snprintf(out, sizeof(out), "%lld", static_cast<long long>(1ULL << 63));
    KT_EXPECT_STREQ(t, out, "-9223372036854775808");
    snprintf(out, sizeof(out), "%llx|%llo", ~0ULL, 1ULL << 63);
    // 2^63 in octal is a 1 and 63 / 3 = 21 zeros.
    KT_EXPECT_STREQ(t, out, "ffffffffffffffff|1000000000000000000000");
    snprintf(out, sizeof(out), "%*d|", -4, 7);
    // A negative width from the arguments means left-justified in 4 columns.
    KT_EXPECT_STREQ(t, out, "7   |");
    snprintf(out, sizeof(out), "%.*d|%*.*d", -3, 5, 4, 2, 3);
    // A negative precision counts as 0, so the 5 still prints. Width 4 with precision 2 gives two
    // spaces and 03.
    KT_EXPECT_STREQ(t, out, "5|  03");
    // "%n" is never honoured: it prints as text (with a one-time warning).
    const char* volatile n_fmt = "a%nb";
    int dummy = 0;
    snprintf(out, sizeof(out), n_fmt, &dummy);
    KT_EXPECT_STREQ(t, out, "a%nb");
    KT_EXPECT_EQ(t, dummy, 0);
}

KTEST_SUITE(vsprintf_strings_chars) {
    // A lone dot sets no precision, so %.s prints all of abc, while %.0s prints nothing.
    snprintf(out, sizeof(out), "%.s|%.0s|%.2s", "abc", "abc", "abc");
    KT_EXPECT_STREQ(t, out, "abc||ab");
    snprintf(out, sizeof(out), "%-5c|%5c", 'x', 'x');
    KT_EXPECT_STREQ(t, out, "x    |    x");
    // Volatile keeps the compiler from seeing the null and judging the call itself.
    const char* volatile null_str = nullptr;
    // Address 8 lies in the first page and reads as null. The six characters exceed width 5, so
    // nothing is padded.
    snprintf(out, sizeof(out), "%s|%5s", null_str, reinterpret_cast<const char*>(8));
    KT_EXPECT_STREQ(t, out, "(null)|(null)");
}

KTEST_SUITE(vsprintf_truncation) {
    char small[8];
    memset(small, '#', sizeof(small));
    // The result is the full length, 5, although only 123 and the NUL fit.
    KT_EXPECT_EQ(t, snprintf(small, 4, "%d", 12345), 5);
    KT_EXPECT_STREQ(t, small, "123");
    KT_EXPECT_EQ(t, small[4], '#');
    memset(small, '#', sizeof(small));
    KT_EXPECT_EQ(t, snprintf(small, 0, "%d", 12345), 5);
    KT_EXPECT_EQ(t, small[0], '#');
    // Size 0 only measures, so the buffer may be null: eth-10 has 6 characters.
    KT_EXPECT_EQ(t, snprintf(nullptr, 0, "%s-%d", "eth", 10), 6);
    // scnprintf returns what the buffer really holds without the NUL, and 0 for size 0.
    KT_EXPECT_EQ(t, scnprintf(small, 4, "%d", 12345), 3);
    KT_EXPECT_EQ(t, scnprintf(small, 0, "%d", 12345), 0);
    KT_EXPECT_EQ(t, scnprintf(small, 8, "%d", 12345), 5);
    // A size that is negative as an int is refused without writing.
    memset(small, '#', sizeof(small));
    KT_EXPECT_EQ(t, snprintf(small, static_cast<size_t>(-1), "%d", 1), 0);
    KT_EXPECT_EQ(t, small[0], '#');
    // A width larger than 16 bits is cut to 16 bits (70000 -> 4464).
    KT_EXPECT_EQ(t, snprintf(nullptr, 0, "%*d", 70000, 1), 4464);
    KT_EXPECT_EQ(t, sprintf(out, "%s=%u", "x", 3u), 3);
    KT_EXPECT_STREQ(t, out, "x=3");
}

// The reciprocal-multiplication decimal conversion against a plain
// conversion by division, over boundaries and a spread of 64-bit values.
KTEST_SUITE(vsprintf_decimal_conversion) {
    // Collects digits from the lowest up, then reverses them. The loop runs at least once, so that
    // 0 gives one digit.
    auto reference = [](unsigned long long v, char* buf) {
        char tmp[24];
        int n = 0;
        do {
            u32 rem;
            v = div_u64_rem(v, 10, &rem);
            tmp[n++] = static_cast<char>('0' + rem);
        } while (v);
        for (int i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
        buf[n] = '\0';
    };
    char want[24];
    unsigned failures = 0;
    // Counts each mismatch but logs only the first five.
    auto check = [&](unsigned long long v) {
        snprintf(out, sizeof(out), "%llu", v);
        reference(v, want);
        if (strcmp(out, want) != 0 && failures++ < 5) pr_err("  %s != %s\n", out, want);
    };
    unsigned long long p10 = 1;
    // The last power checked is 10^19, the largest that 64 bits hold.
    for (int k = 0; k < 20; ++k, p10 *= 10) {
        check(p10 - 1);
        check(p10);
        check(p10 + 1);
    }
    for (int k = 0; k < 64; ++k) {
        check((1ULL << k) - 1);
        check(1ULL << k);
    }
    check(~0ULL);
    // Each 16-bit part at its maximum, alone and together.
    for (unsigned mask = 1; mask < 16; ++mask) {
        // put_dec works on these four parts, and full parts give the largest intermediate sums and
        // carries.
        unsigned long long v = 0;
        for (int part = 0; part < 4; ++part)
            if (mask & (1u << part)) v |= 0xffffULL << (16 * part);
        check(v);
    }
    // A fixed start value and wrapping arithmetic give the same sequence on each run.
    unsigned long long x = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 3000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Shifts of 0 to 60 bits vary the number of digits.
        check(x >> (i % 61));
    }
    KT_EXPECT_EQ(t, failures, 0u);

    // num_to_str: digits only, nothing written when they do not fit.
    char digits[24];
    memset(digits, '#', sizeof(digits));
    KT_EXPECT_EQ(t, num_to_str(digits, sizeof(digits), 0), 1);
    KT_EXPECT_EQ(t, digits[0], '0');
    KT_EXPECT_EQ(t, digits[1], '#');
    memset(digits, '#', sizeof(digits));
    // The value has 20 digits: 19 bytes get nothing, 20 are enough because no NUL is added.
    KT_EXPECT_EQ(t, num_to_str(digits, 19, ~0ULL), 0);
    KT_EXPECT_EQ(t, digits[0], '#');
    KT_EXPECT_EQ(t, num_to_str(digits, 20, ~0ULL), 20);
    digits[20] = '\0';
    KT_EXPECT_STREQ(t, digits, "18446744073709551615");
}
