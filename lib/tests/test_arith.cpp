// 64-bit division, the compiler's helpers, square roots, gcd/lcm and
// reciprocal division against host-computed tables of edge and random values.
#include <ulvek/gcd.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/ktest.h>
#include <ulvek/math64.h>
#include <ulvek/reciprocal_div.h>

#include "lib-expect.h"

namespace {

// Opaque to the optimiser, so the compiler's helpers really run.
template <typename T>
T hide(T v) {
    // Emits no instructions, but the in-out operand tells the compiler that v may have changed, so
    // it can't fold the arithmetic on it.
    __asm__("" : "+r"(v));
    return v;
}

bool eq64(u64 a, u64 b) { return a == b; }

}  // namespace

KTEST_SUITE(div64_unsigned) {
    for (const udiv_case& c : udiv_cases) {
        u64 rem;
        // Each row is checked through the library function and then through the / and % operators,
        // which must agree with the same quotient and remainder.
        KT_EXPECT(t, eq64(div64_u64_rem(c.a, c.b, &rem), c.q) && eq64(rem, c.r));
        KT_EXPECT(t, eq64(hide(c.a) / hide(c.b), c.q) && eq64(hide(c.a) % hide(c.b), c.r));
        // The next two forms take a 32-bit divisor, so rows with a larger one are skipped. Both
        // replace the dividend with the quotient and return the remainder.
        if (c.b >> 32 == 0) {
            u64 n = c.a;
            u32 r32 = __div64_32(&n, static_cast<u32>(c.b));
            KT_EXPECT(t, eq64(n, c.q) && r32 == c.r);
            u64 m = c.a;
            // do_div changes m, so it has to stand left of the &&; the right side then sees the
            // quotient.
            KT_EXPECT(t, do_div(m, static_cast<u32>(c.b)) == c.r && eq64(m, c.q));
        }
    }
    u64 n = ~0ULL;
    // 2^64 - 1 ends in the digit 5, which is the remainder; the other digits are the quotient.
    KT_EXPECT_EQ(t, __div64_32(&n, 10), 5u);
    KT_EXPECT(t, n == 1844674407370955161ULL);
    // 2^64 - 1 is (2^32 - 1) * (2^32 + 1), so the division is exact with a divisor just over 32
    // bits.
    KT_EXPECT(t, div64_u64(~0ULL, (1ULL << 32) + 1) == 4294967295ULL);
    u64 r;
    KT_EXPECT_EQ(t, iter_div_u64_rem(3000000005ULL, 1000000000u, &r), 3u);
    KT_EXPECT(t, r == 5);
}

KTEST_SUITE(div64_signed) {
    for (const sdiv_case& c : sdiv_cases) {
        KT_EXPECT(t, div64_s64(c.a, c.b) == c.q);
        KT_EXPECT(t, hide(c.a) / hide(c.b) == c.q && hide(c.a) % hide(c.b) == c.r);
        // Only divisors that survive the cast to s32 can be passed on; the most negative s32 is
        // left out as well.
        if (c.b == static_cast<s32>(c.b) && c.b != -0x80000000LL) {
            s32 rem;
            KT_EXPECT(t, div_s64_rem(c.a, static_cast<s32>(c.b), &rem) == c.q && rem == c.r);
        }
    }
    s32 rem;
    // Division truncates toward zero and the remainder takes the sign of the dividend: -7 = 2 * -3
    // - 1, and 7 = -2 * -3 + 1.
    KT_EXPECT(t, div_s64_rem(-7, 2, &rem) == -3 && rem == -1);
    KT_EXPECT(t, div_s64_rem(7, -2, &rem) == -3 && rem == 1);
    // The true quotient, 2^63, does not fit in s64; the expected result is the dividend itself
    // with remainder 0.
    KT_EXPECT(t, div_s64_rem(static_cast<s64>(1ULL << 63), -1, &rem) == static_cast<s64>(1ULL << 63) && rem == 0);
    KT_EXPECT(t, div64_s64(-9, 4) == -2);
}

KTEST_SUITE(bit_helpers) {
    struct {
        u32 x;
        int clz, ctz, pop;
    } const bits[] = {{1, 31, 0, 1}, {0x80000000u, 0, 31, 1}, {0xFFFFFFFFu, 0, 0, 32}, {0x00F0F000u, 8, 12, 8},
                      {0x12345678u, 3, 3, 13}};
    for (auto b : bits) {
        KT_EXPECT_EQ(t, __builtin_clz(hide(b.x)), b.clz);
        KT_EXPECT_EQ(t, __builtin_ctz(hide(b.x)), b.ctz);
        KT_EXPECT_EQ(t, __builtin_popcount(hide(b.x)), b.pop);
        KT_EXPECT_EQ(t, __builtin_parity(hide(b.x)), b.pop & 1);
        // The shift spreads the bits across both 32-bit halves, so positions grow by 20. ffs
        // counts from 1, hence 21, and the OR below sets a bit the shift left clear, hence pop +
        // 1.
        u64 wide = static_cast<u64>(b.x) << 20;
        KT_EXPECT_EQ(t, __builtin_ctzll(hide(wide)), b.ctz + 20);
        KT_EXPECT_EQ(t, __builtin_popcountll(hide(wide) | 1), b.pop + 1);
        KT_EXPECT_EQ(t, __builtin_ffsll(hide(wide)), b.ctz + 21);
    }
    KT_EXPECT_EQ(t, __builtin_bswap32(hide(0x11223344u)), 0x44332211u);
    KT_EXPECT(t, __builtin_bswap64(hide(0x1122334455667788ULL)) == 0x8877665544332211ULL);
    // Steps of 7 give shift counts on both sides of 32, from 0 to 63.
    for (int s = 0; s < 64; s += 7) {
        u64 v = hide(0x8123456789ABCDEFULL);
        int sh = hide(s);
        KT_EXPECT(t, (v << sh) == (s ? 0x8123456789ABCDEFULL * (1ULL << s) : v));
        // v is negative as s64, so the shift must fill with ones. The expected value uses only an
        // unsigned shift: ~x equals -(x + 1), with x = ~v >> s.
        KT_EXPECT(t, static_cast<s64>(v) >> sh == (s ? -static_cast<s64>((~v >> s) + 1) : static_cast<s64>(v)));
    }
}

KTEST_SUITE(int_sqrt_gcd_lcm) {
    for (const sqrt_case& c : sqrt_cases) KT_EXPECT_EQ(t, int_sqrt(c.x), c.root);
    for (const gcd_case& c : gcd_cases) {
        KT_EXPECT_EQ(t, gcd(c.a, c.b), c.gcd);
        KT_EXPECT_EQ(t, lcm(c.a, c.b), c.lcm);
    }
    // A zero argument gives back the other one, and two zeros give 0.
    KT_EXPECT_EQ(t, lcm_not_zero(0, 5), 5ul);
    KT_EXPECT_EQ(t, lcm_not_zero(4, 0), 4ul);
    KT_EXPECT_EQ(t, lcm_not_zero(0, 0), 0ul);
}

// The multiplier and shifts must divide every dividend exactly.
KTEST_SUITE(reciprocal_division) {
    auto r7 = reciprocal_value(7);
    // 613566757 is 2^32 / 7 rounded up. For 8 the multiplier is just 1 and the shifts add up to 3,
    // as 8 is 2^3.
    KT_EXPECT(t, r7.m == 613566757u && r7.sh1 == 1 && r7.sh2 == 2);
    auto r8 = reciprocal_value(8);
    KT_EXPECT(t, r8.m == 1 && r8.sh1 == 1 && r8.sh2 == 2);
    const u32 dividends[] = {0, 1, 2, 6, 7, 8, 99, 100, 1000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (u32 d : recip_divisors) {
        auto r = reciprocal_value(d);
        for (u32 a : dividends) KT_EXPECT_EQ(t, reciprocal_divide(a, r), a / d);
        // Tests a multiple of d and the number just below it, where the quotient steps and a
        // slightly wrong multiplier would show first. If a wraps to 0, a - 1 becomes 0xFFFFFFFF,
        // which is still valid.
        for (u32 k = 1; k < 4; k++) {
            u32 a = d * k;  // wraps for large d: still a valid dividend
            KT_EXPECT_EQ(t, reciprocal_divide(a, r), a / d);
            KT_EXPECT_EQ(t, reciprocal_divide(a - 1, r), (a - 1) / d);
        }
    }
}
