// Strict integer parsing: every rejection with its error number.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/ktest.h>

namespace {

// Feeds strings to the strict integer parsers and checks the return code together with the
// destination. The first three suites hold their cases in tables and pass each table, with the
// parser it belongs to, to the shared runner, which also checks that a failed parse wrote nothing.
// The last suite calls the user-copy forms directly, because they take a length and depend on the
// thread's address limit. It changes that limit on the way and puts the saved one back at its end.
constexpr int OK = 0;

// The value is ignored when err is nonzero: the runner then expects its own marker, so the 0 in a
// failing row is a filler.
template <typename T>
struct strict_case {
    const char* text;
    unsigned int base;
    int err;
    T value;
};

// Runs a table; a failed parse must leave the destination alone.
template <typename T, typename F>
void run(ktest* t, F parse, const strict_case<T>* cases, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        const strict_case<T>& c = cases[i];
        // The marker 0x5a (90) fits even the 8-bit signed type, and no success row expects 90. So
        // a parser that writes before failing shows up, and so does one that returns 0 without
        // storing.
        T value = static_cast<T>(0x5a);
        int err = parse(c.text, c.base, &value);
        bool ok = err == c.err && value == (c.err ? static_cast<T>(0x5a) : c.value);
        // The check sits on one line for all rows, so the text and base are printed to tell which
        // row failed. The loop then goes on to the next row. An unsigned value of ~0ULL prints as
        // -1 here.
        if (!KT_EXPECT(t, ok))
            pr_err("  \"%s\" base %u: err %d value %lld\n", c.text, c.base, err, static_cast<long long>(value));
    }
}

}  // namespace

KTEST_SUITE(kstrtoull_cases) {
    // Base 0 takes the base from the prefix: "017" is octal, 1 * 8 + 7 = 15, and "08" fails
    // because 8 is no octal digit. One final newline is allowed, a second is not. The longest
    // octal case is a 1 and 21 sevens, 1 + 63 = 64 bits, so the next number up no longer fits.
    static constexpr strict_case<unsigned long long> cases[] = {
        {"42", 10, OK, 42},
        {"42\n", 10, OK, 42},
        {"42\n\n", 10, -EINVAL, 0},
        {" 42", 10, -EINVAL, 0},
        {"42 ", 10, -EINVAL, 0},
        {"", 10, -EINVAL, 0},
        {"\n", 10, -EINVAL, 0},
        {"+5", 10, OK, 5},
        {"-5", 10, -EINVAL, 0},
        {"++5", 10, -EINVAL, 0},
        {"0x1F", 0, OK, 31},
        {"0x", 0, -EINVAL, 0},
        {"0x", 16, -EINVAL, 0},
        {"0X1f", 16, OK, 31},
        {"1f", 16, OK, 31},
        {"017", 0, OK, 15},
        {"08", 0, -EINVAL, 0},
        {"0", 0, OK, 0},
        {"101", 2, OK, 5},
        {"102", 2, -EINVAL, 0},
        {"18446744073709551615", 10, OK, ~0ULL},
        {"18446744073709551616", 10, -ERANGE, 0},
        {"99999999999999999999999", 10, -ERANGE, 0},
        {"0xffffffffffffffff", 0, OK, ~0ULL},
        {"0x10000000000000000", 0, -ERANGE, 0},
        {"1777777777777777777777", 8, OK, ~0ULL},
        {"2000000000000000000000", 8, -ERANGE, 0},
        // Overflow is reported before trailing junk.
        {"18446744073709551616x", 10, -ERANGE, 0},
    };
    run(t, kstrtoull, cases, ARRAY_SIZE(cases));
}

KTEST_SUITE(kstrtoll_cases) {
    // The magnitude 2^63 is accepted with a minus and out of range without one. It is written as a
    // shifted unsigned value because the positive literal does not fit long long. "-0" must give
    // -ERANGE, not zero.
    static constexpr strict_case<long long> cases[] = {
        {"-5", 10, OK, -5},
        {"+5", 10, OK, 5},
        {"-+5", 10, -EINVAL, 0},
        {"--5", 10, -EINVAL, 0},
        {"-0", 10, -ERANGE, 0},
        {"-9223372036854775808", 10, OK, static_cast<long long>(1ULL << 63)},
        {"-9223372036854775809", 10, -ERANGE, 0},
        {"9223372036854775807", 10, OK, 0x7fffffffffffffffLL},
        {"9223372036854775808", 10, -ERANGE, 0},
        {"-0x10\n", 0, OK, -16},
        {"-", 10, -EINVAL, 0},
    };
    run(t, kstrtoll, cases, ARRAY_SIZE(cases));
}

KTEST_SUITE(kstrto_narrow_types) {
    // A value too wide for the type must be refused, not truncated: 2147483648 cut to 32 bits
    // would come back as the smallest int.
    static constexpr strict_case<int> ints[] = {
        {"2147483647", 10, OK, 2147483647},   {"2147483648", 10, -ERANGE, 0},
        {"-2147483648", 10, OK, -2147483647 - 1}, {"-2147483649", 10, -ERANGE, 0},
        {"+5", 0, OK, 5},                     {"-0", 0, -ERANGE, 0},
        {"12a", 10, -EINVAL, 0},
    };
    run(t, kstrtoint, ints, ARRAY_SIZE(ints));
    // The unsigned parsers take a leading plus but treat a minus as a bad character, so "-1" is
    // -EINVAL and not -ERANGE.
    static constexpr strict_case<unsigned int> uints[] = {
        {"4294967295", 10, OK, 4294967295u}, {"4294967296", 10, -ERANGE, 0}, {"-1", 10, -EINVAL, 0},
        {"+5", 10, OK, 5},
    };
    run(t, kstrtouint, uints, ARRAY_SIZE(uints));
    // These limits hold where long has 32 bits; with a 64-bit long 2147483648 would be in range.
    static constexpr strict_case<long> longs[] = {{"-2147483648", 10, OK, -2147483647L - 1}, {"2147483648", 10, -ERANGE, 0}};
    run(t, _kstrtol, longs, ARRAY_SIZE(longs));
    static constexpr strict_case<unsigned long> ulongs[] = {{"0xffffffff", 0, OK, 0xffffffffUL}, {"0x100000000", 0, -ERANGE, 0}};
    run(t, _kstrtoul, ulongs, ARRAY_SIZE(ulongs));
    static constexpr strict_case<u16> u16s[] = {{"65535", 10, OK, 65535}, {"65536", 10, -ERANGE, 0}, {"+5", 10, OK, 5}};
    run(t, kstrtou16, u16s, ARRAY_SIZE(u16s));
    static constexpr strict_case<s16> s16s[] = {{"-32768", 10, OK, -32768}, {"32768", 10, -ERANGE, 0}, {"-32769", 10, -ERANGE, 0}};
    run(t, kstrtos16, s16s, ARRAY_SIZE(s16s));
    static constexpr strict_case<u8> u8s[] = {{"255", 10, OK, 255}, {"256", 10, -ERANGE, 0}, {"-5", 10, -EINVAL, 0}};
    run(t, kstrtou8, u8s, ARRAY_SIZE(u8s));
    static constexpr strict_case<s8> s8s[] = {{"-128", 10, OK, -128}, {"-129", 10, -ERANGE, 0}, {"127\n", 10, OK, 127}, {"+5", 10, OK, 5}, {"-0", 10, -ERANGE, 0}};
    run(t, kstrtos8, s8s, ARRAY_SIZE(s8s));
}

// The user-copy forms: a fault, and input cut to the type's buffer.
KTEST_SUITE(kstrto_from_user) {
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);  // kernel strings stand in for user memory
    int v = 7;
    // The length 4 ends the input after the newline. Read up to the terminator, "xyz" would make
    // it invalid.
    KT_EXPECT_EQ(t, kstrtoint_from_user("123\nxyz", 4, 10, &v), 0);
    KT_EXPECT_EQ(t, v, 123);
    // 40 digits reach a 32-bit parser as their first 34: still out of range.
    static const char forty[] = "0000000000000000000000000000000000000012";
    // The digits 1 and 2 stand at places 39 and 40, past the cut, so the parser sees zeros and the
    // 123 stored before is overwritten with 0.
    KT_EXPECT_EQ(t, kstrtouint_from_user(forty, 40, 10, reinterpret_cast<unsigned*>(&v)), 0);
    KT_EXPECT_EQ(t, v, 0);
    static const char digits35[] = "00000000000000000000000000000000001";  // the "1" is the 35th
    KT_EXPECT_EQ(t, kstrtoint_from_user(digits35, 35, 10, &v), 0);
    KT_EXPECT_EQ(t, v, 0);
    unsigned long long ull = 0;
    KT_EXPECT_EQ(t, kstrtoull_from_user("18446744073709551615", 20, 10, &ull), 0);
    KT_EXPECT_EQ(t, ull, ~0ULL);
    u8 b = 9;
    KT_EXPECT_EQ(t, kstrtou8_from_user("2555", 4, 10, &b), -ERANGE);
    // The fourth digit already takes the number past 255 (2555), so a cut behind it cannot turn
    // this input into a valid one.
    KT_EXPECT_EQ(t, kstrtou8_from_user("25555555555", 11, 10, &b), -ERANGE);
    KT_EXPECT_EQ(t, kstrtos8_from_user("-12", 3, 10, reinterpret_cast<s8*>(&b)), 0);
    KT_EXPECT_EQ(t, static_cast<s8>(b), -12);
    set_fs(USER_DS);
    v = 5;
    KT_EXPECT_EQ(t, kstrtoint_from_user("12", 2, 10, &v), -EFAULT);  // a kernel address from "user space"
    KT_EXPECT_EQ(t, v, 5);
    // The saved limit goes back, since the thread keeps whatever was set last.
    set_fs(old);
}
