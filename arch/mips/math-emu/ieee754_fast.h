// The common case of the IEEE routines, done directly on the bit patterns:
// operands normal, the result normal, rounding to nearest (the conversions
// to integer also toward zero). Each step either gives the result with its
// causes or says no, touching nothing; the general routines take every
// other case (zeros, denormals, infinities, NaNs, overflow, tiny results,
// the directed modes, flushing). The steps follow the general routines'
// arithmetic exactly, so a result is the same bit for bit either way.
#pragma once

#include "ieee754_format.h"

namespace ieee754 {

// The high and low halves of a 64 x 64-bit product, from 32-bit pieces.
static inline void mul_64x64(u64 a, u64 b, u64* hi, u64* lo) {
    u64 al = u32(a), ah = a >> 32, bl = u32(b), bh = b >> 32;
    u64 ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    u64 mid = (ll >> 32) + u32(lh) + u32(hl);
    *lo = (mid << 32) | u32(ll);
    *hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

// Replaces the cause field of fcsr with c and adds c to the flags.
static inline u32 with_causes(u32 fcsr, u32 c) {
    return (fcsr & ~FPU_CSR_CAUSES) | (c << FPU_CSR_CAUSE_SHIFT) | (c << FPU_CSR_FLAG_SHIFT);
}

namespace fast {

#define FAST_STEP static inline __attribute__((always_inline))

// The biased exponent field of a normal value: 1 to exp_all_ones - 1.
template <class F>
static inline bool normal_field(unsigned e) {
    return e - 1 < unsigned(F::exp_all_ones - 1);
}

template <class F>
static inline unsigned exp_field(typename F::bits x) {
    return unsigned(x >> F::fbits) & F::exp_all_ones;
}

// The significand with its hidden bit at hidden3 (three extra bits below).
template <class F>
static inline typename F::bits significand3(typename F::bits x) {
    return ((x & F::frac_mask) | F::hidden) << 3;
}

// Shifts right by n, ORing what falls out into the lowest bit. The 64-bit
// case works on the two halves: the generic shift for a variable count
// costs several times more on this 32-bit core.
static inline u32 shr_sticky(u32 m, unsigned n) {
    if (n == 0) return m;
    if (n >= 32) return m != 0;
    return (m >> n) | ((m << (32 - n)) != 0);
}
static inline u64 shr_sticky(u64 m, unsigned n) {
    u32 hi = u32(m >> 32), lo = u32(m);
    if (n == 0) return m;
    if (n < 32) {
        u32 out = lo << (32 - n);
        lo = (lo >> n) | (hi << (32 - n)) | (out != 0);
        hi >>= n;
    } else if (n < 64) {
        u32 out = lo | (n > 32 ? hi << (64 - n) : 0);
        lo = (hi >> (n - 32)) | (out != 0);
        hi = 0;
    } else {
        return m != 0;
    }
    return (u64(hi) << 32) | lo;
}

// Rounds m (hidden bit at hidden3, or one above it before the carry) to
// nearest even and packs it with biased exponent e >= 1. False when the
// result overflows.
template <class F>
FAST_STEP bool round_pack(typename F::bits sign, int e, typename F::bits m,
                           typename F::bits* r, u32* causes) {
    using bits = typename F::bits;
    u32 inexact = (m & 7) != 0;
    // Adding 3 plus the last kept bit carries exactly when the dropped bits
    // are above half, or half with the kept value odd. A carry out of the
    // significand moves into the exponent field by itself.
    m += 3 + ((m >> 3) & 1);
    bits v = (bits(e - 1) << F::fbits) + (m >> 3);
    if ((v >> F::fbits) >= unsigned(F::exp_all_ones)) return false;
    *r = v | sign;
    *causes = inexact ? u32(IEEE754_INEXACT) : 0;
    return true;
}

// Both operands normal and rounding to nearest: the two exponent fields.
template <class F>
FAST_STEP bool nearest_normal_pair(u32 fcsr, typename F::bits x, typename F::bits y, unsigned* ex,
                                   unsigned* ey) {
    *ex = exp_field<F>(x);
    *ey = exp_field<F>(y);
    return (fcsr & FPU_CSR_RM) == FPU_CSR_RN && normal_field<F>(*ex) && normal_field<F>(*ey);
}

template <class F>
FAST_STEP bool add(u32 fcsr, typename F::bits* r, u32* causes, typename F::bits x,
                    typename F::bits y) {
    using bits = typename F::bits;
    // The larger magnitude first: its sign is the result's. Ordering the
    // operands before taking them apart keeps fewer values live.
    if ((x & ~F::sign_bit) < (y & ~F::sign_bit)) {
        bits t = x;
        x = y;
        y = t;
    }
    unsigned ex, ey;
    if (!nearest_normal_pair<F>(fcsr, x, y, &ex, &ey)) return false;
    bool subtract = (x ^ y) & F::sign_bit;
    bits mx = significand3<F>(x), my = shr_sticky(significand3<F>(y), ex - ey);
    int e = int(ex);
    bits m;
    if (!subtract) {
        m = mx + my;
        if (m & (F::hidden3 << 1)) {
            m = (m >> 1) | (m & 1);
            e++;
        }
    } else {
        m = mx - my;
        if (m == 0) {  // exact cancellation: +0 when rounding to nearest
            *r = 0;
            *causes = 0;
            return true;
        }
        int shift = clz(m) - (F::width - 4 - F::fbits);
        m <<= shift;
        e -= shift;
        if (e < 1) return false;
    }
    return round_pack<F>(x & F::sign_bit, e, m, r, causes);
}

template <class F>
FAST_STEP bool sub(u32 fcsr, typename F::bits* r, u32* causes, typename F::bits x,
                    typename F::bits y) {
    return add<F>(fcsr, r, causes, x, y ^ F::sign_bit);
}

template <class F>
FAST_STEP bool mul(u32 fcsr, typename F::bits* r, u32* causes, typename F::bits x,
                    typename F::bits y) {
    using bits = typename F::bits;
    unsigned ex, ey;
    if (!nearest_normal_pair<F>(fcsr, x, y, &ex, &ey)) return false;
    bits mx = (x & F::frac_mask) | F::hidden, my = (y & F::frac_mask) | F::hidden;
    int e = int(ex + ey) - F::bias;
    bits m;
    // The product's top bit is at 2 fbits or one above; keep fbits + 4 bits
    // and a sticky bit for the rest.
    constexpr int s = F::fbits - 3;
    if constexpr (sizeof(bits) == 4) {
        u64 p = u64(mx) * my;
        m = bits(p >> s) | ((u32(p) & ((1u << s) - 1)) != 0);
    } else {
        u64 hi, lo;
        mul_64x64(mx, my, &hi, &lo);
        m = (hi << (64 - s)) | (lo >> s) | ((lo & ((u64(1) << s) - 1)) != 0);
    }
    if (m & (F::hidden3 << 1)) {
        m = (m >> 1) | (m & 1);
        e++;
    }
    if (e < 1) return false;
    return round_pack<F>((x ^ y) & F::sign_bit, e, m, r, causes);
}

// Ordered compare of two values that are not NaNs (zeros, denormals and
// infinities included): no causes. False for a NaN operand.
template <class F>
FAST_STEP bool cmp(u32, int* hit, u32* causes, typename F::bits x, typename F::bits y,
                    int mask, int) {
    using bits = typename F::bits;
    using SB = typename F::sbits;
    bits ax = x & ~F::sign_bit, ay = y & ~F::sign_bit;
    if (ax > F::inf || ay > F::inf) return false;
    SB xv = x & F::sign_bit ? -SB(ax) : SB(ax), yv = y & F::sign_bit ? -SB(ay) : SB(ay);
    int rel = xv < yv ? IEEE754_CLT : xv == yv ? IEEE754_CEQ : IEEE754_CGT;
    *hit = (mask & rel) != 0;
    *causes = 0;
    return true;
}

// Integer to double: always exact.
FAST_STEP bool dp_from_w(u32, ieee754dp* r, u32* causes, s32 v) {
    *causes = 0;
    if (v == 0) {
        *r = 0;
        return true;
    }
    u32 mag = v < 0 ? 0u - u32(v) : u32(v);
    int top = 31 - clz(mag);
    u64 frac = (u64(mag) << (dp::fbits - top)) & dp::frac_mask;
    *r = (u64(v < 0) << 63) | (u64(top + dp::bias) << dp::fbits) | frac;
    return true;
}

// Integer to single: nearest only (above 24 bits it may round).
FAST_STEP bool sp_from_w(u32 fcsr, ieee754sp* r, u32* causes, s32 v) {
    if ((fcsr & FPU_CSR_RM) != FPU_CSR_RN) return false;
    if (v == 0) {
        *r = 0;
        *causes = 0;
        return true;
    }
    u32 mag = v < 0 ? 0u - u32(v) : u32(v);
    int top = 31 - clz(mag);
    constexpr int h3 = sp::fbits + 3;
    u32 m = top > h3 ? shift_right_sticky(mag, top - h3) : mag << (h3 - top);
    return round_pack<sp>(v < 0 ? sp::sign_bit : 0, top + sp::bias, m, r, causes);
}

// Single to double, for a normal single: exact.
FAST_STEP bool dp_from_sp(u32, ieee754dp* r, u32* causes, ieee754sp x) {
    unsigned e = exp_field<sp>(x);
    if (!normal_field<sp>(e)) return false;
    *causes = 0;
    *r = (u64(x & sp::sign_bit) << 32) | (u64(e - sp::bias + dp::bias) << dp::fbits) |
         (u64(x & sp::frac_mask) << (dp::fbits - sp::fbits));
    return true;
}

// Double to single, nearest, when the result is a normal single.
FAST_STEP bool sp_from_dp(u32 fcsr, ieee754sp* r, u32* causes, ieee754dp x) {
    int e = int(exp_field<dp>(x)) - dp::bias + sp::bias;
    if ((fcsr & FPU_CSR_RM) != FPU_CSR_RN || e < 1 || e >= sp::exp_all_ones) return false;
    u64 m = (x & dp::frac_mask) | dp::hidden;
    constexpr int s = dp::fbits - sp::fbits - 3;
    u32 m3 = u32(m >> s) | ((u32(m) & ((1u << s) - 1)) != 0);
    return round_pack<sp>(u32(x >> 32) & sp::sign_bit, e, m3, r, causes);
}

// To a 32-bit integer, nearest or toward zero, for magnitudes from 1 up to
// below 2^30 (no rounding can leave the range there).
template <class F>
FAST_STEP bool to_w(u32 fcsr, s32* r, u32* causes, typename F::bits x) {
    using bits = typename F::bits;
    // Up to 2^23 for a single, which is whole above that.
    constexpr int top = F::fbits - 1 < 29 ? F::fbits - 1 : 29;
    u32 rm = fcsr & FPU_CSR_RM;
    int e = int(exp_field<F>(x)) - F::bias;
    if (unsigned(e) > unsigned(top) || (rm != FPU_CSR_RN && rm != FPU_CSR_RZ)) return false;
    bits m = (x & F::frac_mask) | F::hidden;
    int shift = F::fbits - e;
    u32 mag = u32(m >> shift);
    bits rest = m & ((bits(1) << shift) - 1), half = bits(1) << (shift - 1);
    if (rm == FPU_CSR_RN && (rest > half || (rest == half && (mag & 1)))) mag++;
    *causes = rest ? u32(IEEE754_INEXACT) : 0;
    *r = x & F::sign_bit ? -s32(mag) : s32(mag);
    return true;
}

#undef FAST_STEP

}  // namespace fast

// The general routines, for every case (the public ones try the common
// case first).
namespace general {
ieee754sp sp_add(ieee754sp x, ieee754sp y);
ieee754sp sp_sub(ieee754sp x, ieee754sp y);
ieee754sp sp_mul(ieee754sp x, ieee754sp y);
ieee754dp dp_add(ieee754dp x, ieee754dp y);
ieee754dp dp_sub(ieee754dp x, ieee754dp y);
ieee754dp dp_mul(ieee754dp x, ieee754dp y);
int sp_cmp(ieee754sp x, ieee754sp y, int mask, int sig);
int dp_cmp(ieee754dp x, ieee754dp y, int mask, int sig);
s32 sp_tint(ieee754sp x);
s32 dp_tint(ieee754dp x);
ieee754sp sp_fint(s32 x);
ieee754dp dp_fint(s32 x);
ieee754sp sp_fdp(ieee754dp x);
ieee754dp dp_fsp(ieee754sp x);
}  // namespace general

// The common-case step Fast on the running task's FCSR, else the general
// routine.
template <auto Fast, class R, class... A>
static inline R fast_or(R (*general)(A...), A... a) {
    u32& csr = ieee754_csr();
    R r;
    u32 c;
    if (Fast(csr, &r, &c, a...)) {
        csr = with_causes(csr, c);
        return r;
    }
    return general(a...);
}

}  // namespace ieee754
