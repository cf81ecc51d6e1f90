// 64-bit division by restoring binary division, with the 64-by-64 cases
// reduced to one 64-by-32 division and a correction step.
#include <ulvek/math64.h>

extern "C" {

u32 __div64_32(u64* n, u32 base) {
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = static_cast<u32>(rem >> 32);

    // The top word divides directly with the 32-bit divide.
    if (high >= base) {
        high /= base;
        res = static_cast<u64>(high) << 32;
        rem -= static_cast<u64>(high * base) << 32;
    }

    while (static_cast<s64>(b) > 0 && b < rem) {
        b += b;
        d += d;
    }

    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return static_cast<u32>(rem);
}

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

s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder) {
    u64 n = dividend < 0 ? 0 - static_cast<u64>(dividend) : static_cast<u64>(dividend);
    u32 d = divisor < 0 ? 0u - static_cast<u32>(divisor) : static_cast<u32>(divisor);
    u32 rem;
    u64 quot = div_u64_rem(n, d, &rem);
    *remainder = dividend < 0 ? -static_cast<s32>(rem) : static_cast<s32>(rem);
    // Negated while unsigned: the most negative dividend over -1 or 1 must not overflow.
    return static_cast<s64>((dividend < 0) != (divisor < 0) ? 0 - quot : quot);
}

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

u64 div64_u64(u64 dividend, u64 divisor) {
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor) {
    u64 a = dividend < 0 ? -static_cast<u64>(dividend) : static_cast<u64>(dividend);
    u64 b = divisor < 0 ? -static_cast<u64>(divisor) : static_cast<u64>(divisor);
    s64 quot = static_cast<s64>(div64_u64(a, b));
    s64 t = (dividend ^ divisor) >> 63;
    return (quot ^ t) - t;
}

}  // extern "C"
