// Powers of two and base-2 logarithms of 32-bit values.
#pragma once

#include <ulvek/types.h>

constexpr bool is_power_of_2(u32 n) { return n && !(n & (n - 1)); }

// Undefined for 0.
constexpr unsigned int ilog2(u32 n) { return 31 - __builtin_clz(n); }

// The smallest power of two not below n (1 for 0 and 1); 0 when that does
// not fit in 32 bits, so a size check on the result refuses it.
constexpr u32 roundup_pow_of_two(u32 n) {
    return n <= 1 ? 1 : n > (1u << 31) ? 0 : 1u << (ilog2(n - 1) + 1);
}

// The largest power of two not above n (0 for 0).
constexpr u32 rounddown_pow_of_two(u32 n) { return n ? 1u << ilog2(n) : 0; }

static_assert(roundup_pow_of_two(0) == 1 && roundup_pow_of_two(5) == 8 && roundup_pow_of_two(8) == 8);
static_assert(roundup_pow_of_two(0x80000001u) == 0 && rounddown_pow_of_two(0xffffffffu) == 0x80000000u);
