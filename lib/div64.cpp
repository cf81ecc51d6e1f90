// 64-bit division: 64-by-32 as 32-bit divides (the top word, then two
// 16-bit digits of long division), the 64-by-64 cases reduced to one
// 64-by-32 division and a correction step.
#include <ulvek/export.h>
#include <ulvek/math64.h>

extern "C" {

namespace {

// n / d for a quotient that fits 32 bits ((n >> 32) < d), as two 16-bit
// digits of long division: each is estimated with the 32-bit divide from
// the divisor's top half (the divisor first shifted to set its top bit)
// and corrected down.
u32 div_fits_32(u64 n, u32 d) {
    const int sh = __builtin_clz(d);
    d <<= sh;
    n <<= sh;
    const u32 hi = static_cast<u32>(n >> 32), lo = static_cast<u32>(n);
    const u32 dh = d >> 16, dl = d & 0xffff;
    u32 q1 = hi / dh, r = hi - q1 * dh;
    while (q1 > 0xffff || static_cast<u64>(q1) * dl > (static_cast<u64>(r) << 16 | lo >> 16)) {
        q1--;
        r += dh;
        if (r > 0xffff) break;
    }
    // The partial remainder is below d, so 32 bits hold it exactly.
    const u32 mid = (hi << 16 | lo >> 16) - q1 * d;
    u32 q0 = mid / dh;
    r = mid - q0 * dh;
    while (q0 > 0xffff || static_cast<u64>(q0) * dl > (static_cast<u64>(r) << 16 | (lo & 0xffff))) {
        q0--;
        r += dh;
        if (r > 0xffff) break;
    }
    return q1 << 16 | q0;
}

}  // namespace

u32 __div64_32(u64* n, u32 base) {
    u64 rem = *n;
    u64 res = 0;
    u32 high = static_cast<u32>(rem >> 32);

    // The top word divides directly with the 32-bit divide; what is left
    // then has a quotient that fits 32 bits.
    if (high >= base) {
        high /= base;
        res = static_cast<u64>(high) << 32;
        rem -= static_cast<u64>(high * base) << 32;
    }
    const u32 q = div_fits_32(rem, base);
    *n = res + q;
    return static_cast<u32>(rem - static_cast<u64>(q) * base);
}
EXPORT_SYMBOL(__div64_32);

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder) {
    u32 ret = 0;
    while (dividend >= divisor) {
        // Keep the compiler from folding the loop into a 64-bit division.
        __asm__("" : "+r"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}
EXPORT_SYMBOL(iter_div_u64_rem);

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) {
    u64 n = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
    u32 d = divisor < 0 ? 0u - static_cast<u32>(divisor) : static_cast<u32>(divisor);
    u32 rem;
    u64 quot = div_u64_rem(n, d, &rem);
    *remainder = dividend < 0 ? -static_cast<s32>(rem) : static_cast<s32>(rem);
    // Negated while unsigned: the most negative dividend over -1 or 1 must not overflow.
    return static_cast<s64>((dividend < 0) != (divisor < 0) ? 0 - quot : quot);
}
EXPORT_SYMBOL(div_s64_rem);

u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder) {
    u32 high = static_cast<u32>(divisor >> 32);
    if (high == 0) {
        u32 rem32;
        u64 quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
        *remainder = rem32;
        return quot;
    }

    // Scale both so the divisor fits 32 bits; the estimate is then at most
    // one too large, and one subtraction-based step corrects it.
    int n = 1 + (32 - __builtin_clz(high));
    u64 quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
    if (quot != 0) quot--;
    u64 rem = dividend - quot * divisor;
    if (rem >= divisor) {
        quot++;
        rem -= divisor;
    }
    *remainder = rem;
    return quot;
}
EXPORT_SYMBOL(div64_u64_rem);

u64 div64_u64(u64 dividend, u64 divisor) {
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}
EXPORT_SYMBOL(div64_u64);

s64 div64_s64(s64 dividend, s64 divisor) {
    u64 a = dividend < 0 ? -static_cast<u64>(dividend) : static_cast<u64>(dividend);
    u64 b = divisor < 0 ? -static_cast<u64>(divisor) : static_cast<u64>(divisor);
    s64 quot = static_cast<s64>(div64_u64(a, b));
    s64 t = (dividend ^ divisor) >> 63;
    return (quot ^ t) - t;
}
EXPORT_SYMBOL(div64_s64);

}  // extern "C"
