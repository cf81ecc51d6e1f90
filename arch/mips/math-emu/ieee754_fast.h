// The common case of the IEEE routines, done directly on the bit patterns:
// operands normal, the result normal, rounding to nearest (the conversions
// to integer also toward zero). Each step either gives the result with its
// causes or says no, touching nothing; the general routines take every
// other case (zeros, but for a zero times a normal value or a zero;
// denormals, infinities, NaNs, overflow, tiny results, the directed modes,
// flushing). Both round the exact result once, so a result and its causes
// are the same bit for bit either way.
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

// Shifts right by n, ORing what falls out into the lowest bit.
static inline u32 shr_sticky(u32 m, unsigned n) {
    if (n == 0) return m;
    if (n >= 32) return m != 0;
    return (m >> n) | ((m << (32 - n)) != 0);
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

// A zero times a zero or a normal value: the zero of the product's sign,
// exact in every rounding mode, with no causes. False for anything else
// (an infinity or a NaN may raise invalid, a denormal may be flushed).
template <class F>
FAST_STEP bool zero_product(typename F::bits* r, u32* causes, typename F::bits x, typename F::bits y) {
    using bits = typename F::bits;
    bool zx = bits(x << 1) == 0, zy = bits(y << 1) == 0;
    if (!(zx || zy) || !(zx || normal_field<F>(exp_field<F>(x))) || !(zy || normal_field<F>(exp_field<F>(y))))
        return false;
    *r = (x ^ y) & F::sign_bit;
    *causes = 0;
    return true;
}

// Doubles on this 32-bit core: the significand as two words, hi holding
// the hidden bit at bit 20, and a third word ext below them for rounding,
// whose bit 0 also stands for anything lower. Kept in words, an alignment
// or normalising shift costs a few instructions where a 64-bit value with
// three extra bits costs a library-sized shift and carry chain each time.
namespace dpw {

constexpr u32 HIDDEN = 1u << 20;
constexpr u32 FRAC_HI = HIDDEN - 1;
constexpr u32 SIGN = 1u << 31;
constexpr u32 HALF = 1u << 31;  // ext: exactly half a unit in the last place

// Rounds hi:lo:ext to nearest even and packs it with biased exponent e >= 1
// (a carry out of the significand moves into the exponent field by
// itself). False when the result overflows.
FAST_STEP bool round_pack(u32 sign, int e, u32 hi, u32 lo, u32 ext, ieee754dp* r, u32* causes) {
    if (ext >= HALF && (ext != HALF || (lo & 1))) {
        lo++;
        hi += lo == 0;
    }
    u32 vh = (u32(e - 1) << 20) + hi;
    if (vh >= u32(dp::inf >> 32)) return false;
    *r = (u64(vh | sign) << 32) | lo;
    *causes = ext != 0 ? u32(IEEE754_INEXACT) : 0;
    return true;
}

// A double's exponent field from its high word.
static inline unsigned exp_field(u32 h) { return (h >> 20) & dp::exp_all_ones; }

FAST_STEP bool add(u32 fcsr, ieee754dp* r, u32* causes, ieee754dp x, ieee754dp y) {
    u32 xh = u32(x >> 32), xl = u32(x), yh = u32(y >> 32), yl = u32(y);
    // The larger magnitude first: its sign is the result's, and its
    // exponent is the larger, so one test on each exponent field finds a
    // zero, denormal, infinity or NaN among the two.
    u32 axh = xh & ~SIGN, ayh = yh & ~SIGN;
    if (axh < ayh || (axh == ayh && xl < yl)) {
        u32 t = xh;
        xh = yh;
        yh = t;
        t = xl;
        xl = yl;
        yl = t;
    }
    unsigned ex = exp_field(xh), ey = exp_field(yh);
    if ((fcsr & FPU_CSR_RM) != FPU_CSR_RN || ey == 0 || ex == unsigned(dp::exp_all_ones))
        return false;
    u32 hi = (xh & FRAC_HI) | HIDDEN, lo = xl;
    u32 yhi = (yh & FRAC_HI) | HIDDEN;
    // y aligned to x: mh:ml:ext.
    unsigned d = ex - ey;
    u32 mh, ml, ext;
    if (d == 0) {
        mh = yhi;
        ml = yl;
        ext = 0;
    } else if (d < 32) {
        ext = yl << (32 - d);
        ml = (yl >> d) | (yhi << (32 - d));
        mh = yhi >> d;
    } else if (d == 32) {
        ext = yl;
        ml = yhi;
        mh = 0;
    } else if (d < 64) {
        ext = (yl >> (d - 32)) | (yhi << (64 - d)) | ((yl << (64 - d)) != 0);
        ml = yhi >> (d - 32);
        mh = 0;
    } else {
        ext = 1;
        ml = mh = 0;
    }
    int e = int(ex);
    if (!((xh ^ yh) & SIGN)) {
        u32 s = lo + ml;
        hi += mh + (s < lo);
        lo = s;
        if (hi & (HIDDEN << 1)) {  // a carry into the next binade
            ext = (ext >> 1) | (ext & 1) | (lo << 31);
            lo = (lo >> 1) | (hi << 31);
            hi >>= 1;
            e++;
        }
    } else {
        // hi:lo:0 - mh:ml:ext. With ext's bit 0 set for any lower bits of
        // y, the difference stays odd there, so it rounds as the exact one.
        u32 borrow = ext != 0;
        ext = 0 - ext;
        u32 t = lo - ml;
        u32 b = (lo < ml) | (t < borrow);
        lo = t - borrow;
        hi = hi - mh - b;
        if (!(hi & HIDDEN)) {
            if (d >= 2) {
                // y was below half of x: one place at most, and ext still
                // carries its sticky bit.
                hi = (hi << 1) | (lo >> 31);
                lo = (lo << 1) | (ext >> 31);
                ext <<= 1;
                e--;
            } else {
                // Close exponents: exact, ext holds at most its top bit.
                u64 m = (((u64(hi) << 32) | lo) << 1) | (ext >> 31);
                if (m == 0) {  // exact cancellation: +0 when rounding to nearest
                    *r = 0;
                    *causes = 0;
                    return true;
                }
                int shift = clz(m) - (63 - dp::fbits);
                m <<= shift;
                e -= shift + 1;
                hi = u32(m >> 32);
                lo = u32(m);
                ext = 0;
            }
            if (e < 1) return false;
        }
    }
    return round_pack(xh & SIGN, e, hi, lo, ext, r, causes);
}

FAST_STEP bool mul(u32 fcsr, ieee754dp* r, u32* causes, ieee754dp x, ieee754dp y) {
    u32 xh = u32(x >> 32), xl = u32(x), yh = u32(y >> 32), yl = u32(y);
    unsigned ex = exp_field(xh), ey = exp_field(yh);
    if ((fcsr & FPU_CSR_RM) != FPU_CSR_RN || !normal_field<dp>(ex) || !normal_field<dp>(ey))
        return zero_product<dp>(r, causes, x, y);
    // The 106-bit product of the significands as words w3:w2:w1:w0 from
    // four 32-bit products. The high words are 21 bits, so the two middle
    // products add without overflow and only two carries remain.
    u32 xhi = (xh & FRAC_HI) | HIDDEN, yhi = (yh & FRAC_HI) | HIDDEN;
    u64 mid = u64(xhi) * yl + u64(xl) * yhi;
    u64 low = u64(xl) * yl;
    u64 high = u64(xhi) * yhi;
    u32 w1 = u32(low >> 32) + u32(mid);
    u32 c = (w1 < u32(mid)) + u32(mid >> 32);
    u32 w2 = u32(high) + c;
    u32 w3 = u32(high >> 32) + (w2 < c);
    // The hidden bit is product bit 104, or 105 when the product reached
    // 2: shift it to bit 20 of the top word. Below the rounding word only
    // whether anything is left matters.
    u32 top = w3 >> 9;
    unsigned sh = 12 - top;
    u32 hi = (w3 << sh) | (w2 >> (32 - sh));
    u32 lo = (w2 << sh) | (w1 >> (32 - sh));
    u32 ext = (w1 << sh) | (u32(low) != 0);
    int e = int(ex + ey) - dp::bias + int(top);
    if (e < 1) return false;
    return round_pack((xh ^ yh) & SIGN, e, hi, lo, ext, r, causes);
}

// Ordered compare of two doubles that are not NaNs: the relation from
// two words each. Flipping a negative value's bits and a positive one's
// sign makes the pairs order as unsigned numbers; the two zeros, which
// then differ, are equal.
FAST_STEP bool cmp(int* hit, u32* causes, ieee754dp x, ieee754dp y, int mask) {
    u32 xh = u32(x >> 32), xl = u32(x), yh = u32(y >> 32), yl = u32(y);
    constexpr u32 INF_HI = u32(dp::inf >> 32);
    u32 axh = xh & ~SIGN, ayh = yh & ~SIGN;
    // A NaN is above the infinity's high word once a low word's bits are
    // folded into bit 0 (no finite high word reaches it that way).
    if ((axh | (xl != 0)) > INF_HI || (ayh | (yl != 0)) > INF_HI) return false;
    int rel;
    if ((axh | xl | ayh | yl) == 0) {
        rel = IEEE754_CEQ;
    } else {
        u32 fx = u32(s32(xh) >> 31), fy = u32(s32(yh) >> 31);
        u32 kxh = xh ^ (fx | SIGN), kxl = xl ^ fx, kyh = yh ^ (fy | SIGN), kyl = yl ^ fy;
        rel = kxh != kyh ? (kxh < kyh ? IEEE754_CLT : IEEE754_CGT)
              : kxl != kyl ? (kxl < kyl ? IEEE754_CLT : IEEE754_CGT)
                           : IEEE754_CEQ;
    }
    *hit = (mask & rel) != 0;
    *causes = 0;
    return true;
}

// To a 32-bit integer, nearest or toward zero, for magnitudes from 1 up to
// below 2^30: the integer part and the bits dropped below it, left-aligned
// in one word with anything lower in its bit 0.
FAST_STEP bool to_w(u32 fcsr, s32* r, u32* causes, ieee754dp x) {
    u32 xh = u32(x >> 32), xl = u32(x);
    u32 rm = fcsr & FPU_CSR_RM;
    int e = int(exp_field(xh)) - dp::bias;
    if (unsigned(e) > 29u || (rm != FPU_CSR_RN && rm != FPU_CSR_RZ)) return false;
    u32 hi = (xh & FRAC_HI) | HIDDEN, mag, ext;
    if (e >= 20) {  // the point within the low word
        unsigned l = unsigned(e) - 20;
        mag = l ? (hi << l) | (xl >> (32 - l)) : hi;
        ext = xl << l;
    } else {  // within the high word
        unsigned s = 20 - unsigned(e);
        mag = hi >> s;
        ext = (hi << (32 - s)) | (xl >> s) | ((xl << (32 - s)) != 0);
    }
    if (rm == FPU_CSR_RN && (ext > HALF || (ext == HALF && (mag & 1)))) mag++;
    *causes = ext ? u32(IEEE754_INEXACT) : 0;
    *r = xh & SIGN ? -s32(mag) : s32(mag);
    return true;
}

}  // namespace dpw

// Add and multiply for singles, whose working significand fits a word
// (doubles specialise them below).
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
    if (!nearest_normal_pair<F>(fcsr, x, y, &ex, &ey)) return zero_product<F>(r, causes, x, y);
    bits mx = (x & F::frac_mask) | F::hidden, my = (y & F::frac_mask) | F::hidden;
    int e = int(ex + ey) - F::bias;
    bits m;
    // The product's top bit is at 2 fbits or one above; keep fbits + 4 bits
    // and a sticky bit for the rest.
    constexpr int s = F::fbits - 3;
    u64 p = u64(mx) * my;
    m = bits(p >> s) | ((u32(p) & ((1u << s) - 1)) != 0);
    if (m & (F::hidden3 << 1)) {
        m = (m >> 1) | (m & 1);
        e++;
    }
    if (e < 1) return false;
    return round_pack<F>((x ^ y) & F::sign_bit, e, m, r, causes);
}

// Doubles go through their word-wise steps.
template <>
inline __attribute__((always_inline)) bool add<dp>(u32 fcsr, ieee754dp* r, u32* causes,
                                                   ieee754dp x, ieee754dp y) {
    return dpw::add(fcsr, r, causes, x, y);
}
template <>
inline __attribute__((always_inline)) bool mul<dp>(u32 fcsr, ieee754dp* r, u32* causes,
                                                   ieee754dp x, ieee754dp y) {
    return dpw::mul(fcsr, r, causes, x, y);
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

// Doubles compare and convert through their word-wise steps too.
template <>
inline __attribute__((always_inline)) bool cmp<dp>(u32, int* hit, u32* causes, ieee754dp x,
                                                   ieee754dp y, int mask, int) {
    return dpw::cmp(hit, causes, x, y, mask);
}
template <>
inline __attribute__((always_inline)) bool to_w<dp>(u32 fcsr, s32* r, u32* causes, ieee754dp x) {
    return dpw::to_w(fcsr, r, causes, x);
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
