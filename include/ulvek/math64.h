// 64-bit division: the processor has no 64-bit divide, so quotients go
// through these routines (the compiler's own helpers are built on them).
#pragma once

#include <ulvek/types.h>

extern "C" {
// n /= base in place; returns the remainder.
u32 __div64_32(u64* n, u32 base);
// For quotients known to be small: repeated subtraction.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64* remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32* remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64* remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
}

// A plain 32-bit divide when the dividend's high word is clear.
static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32* remainder) {
    if ((dividend >> 32) == 0) {
        u32 n = static_cast<u32>(dividend);
        *remainder = n % divisor;
        return n / divisor;
    }
    *remainder = __div64_32(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor) {
    u32 rem;
    return div_u64_rem(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor) {
    s32 rem;
    return div_s64_rem(dividend, divisor, &rem);
}

// Divides the 64-bit lvalue n in place by a 32-bit base; yields the remainder.
#define do_div(n, base)                                                    \
    ({                                                                     \
        static_assert(sizeof(n) == 8, "do_div needs a 64-bit lvalue");    \
        u32 __rem;                                                         \
        (n) = div_u64_rem((n), (base), &__rem);                            \
        __rem;                                                             \
    })
