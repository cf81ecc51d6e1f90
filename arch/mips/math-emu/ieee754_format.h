// The library's internals, written once for both formats: a value split
// into sign, unbiased exponent and significand, and the round-and-pack step
// that every arithmetic result passes through.
#pragma once

#include "ieee754.h"

namespace ieee754 {

struct sp_format {
    using bits = u32;  // the raw value and the working significand
    using sbits = s32;
    static constexpr int fbits = 23;
    static constexpr int emax = 127;
    static constexpr int emin = -126;
    static constexpr int bias = 127;
    static constexpr bits indef = IEEE754_INDEF_SP;
};

struct dp_format {
    using bits = u64;
    using sbits = s64;
    static constexpr int fbits = 52;
    static constexpr int emax = 1023;
    static constexpr int emin = -1022;
    static constexpr int bias = 1023;
    static constexpr bits indef = IEEE754_INDEF_DP;
};

template <class F>
struct fmt : F {
    using typename F::bits;
    using typename F::sbits;
    using F::fbits, F::emax, F::emin, F::bias;
    static constexpr int width = sizeof(bits) * 8;
    static constexpr bits sign_bit = bits(1) << (width - 1);
    static constexpr bits hidden = bits(1) << fbits;
    static constexpr bits frac_mask = hidden - 1;
    static constexpr bits quiet_bit = hidden >> 1;  // set: signalling (legacy MIPS)
    static constexpr int exp_all_ones = 2 * emax + 1;
    static constexpr bits inf = bits(exp_all_ones) << fbits;
    static constexpr bits max_finite = inf - 1;
    static constexpr bits min_normal = hidden;
    // Working significands carry three extra low bits (guard, round, sticky)
    // and the hidden bit at hidden3.
    static constexpr bits hidden3 = hidden << 3;
};

using sp = fmt<sp_format>;
using dp = fmt<dp_format>;

// The raise and clear helpers work on the running task's FCSR.
static inline void clear_cause() { ieee754_csr() &= ~FPU_CSR_CAUSES; }
static inline void raise(u32 x) {
    ieee754_csr() |= (x << FPU_CSR_CAUSE_SHIFT) | (x << FPU_CSR_FLAG_SHIFT);
}
static inline u32 rounding_mode() { return ieee754_csr() & FPU_CSR_RM; }
static inline bool flushing() { return ieee754_csr() & FPU_CSR_FS; }

template <class T>
static inline T shift_right_sticky(T m, int n) {
    if (n <= 0) return m;
    if (n >= int(sizeof(T) * 8)) return m != 0;
    return (m >> n) | ((m & ((T(1) << n) - 1)) != 0);
}

template <class T>
static inline int clz(T x) {
    if constexpr (sizeof(T) == 8)
        return __builtin_clzll(x);
    else
        return __builtin_clz(x);
}

template <class F>
struct value {
    using bits = typename F::bits;
    bool sign;
    int exp;    // unbiased; emin for denormals
    bits mant;  // hidden bit explicit for normal values
    int cls;
};

// Splits x; with flushing on, a denormal operand becomes zero (raising I).
template <class F>
static inline value<F> unpack(typename F::bits x, bool flush = false) {
    value<F> v;
    v.sign = x >> (F::width - 1);
    int e = int(x >> F::fbits) & F::exp_all_ones;
    v.mant = x & F::frac_mask;
    if (e == F::exp_all_ones) {
        v.exp = F::emax + 1;
        v.cls = v.mant == 0 ? IEEE754_CLASS_INF
                : (v.mant & F::quiet_bit) ? IEEE754_CLASS_SNAN
                                          : IEEE754_CLASS_QNAN;
    } else if (e == 0) {
        v.exp = F::emin;
        v.cls = v.mant == 0 ? IEEE754_CLASS_ZERO : IEEE754_CLASS_DNORM;
        if (v.cls == IEEE754_CLASS_DNORM && flush) {
            raise(IEEE754_INEXACT);
            v.mant = 0;
            v.cls = IEEE754_CLASS_ZERO;
        }
    } else {
        v.exp = e - F::bias;
        v.mant |= F::hidden;
        v.cls = IEEE754_CLASS_NORM;
    }
    return v;
}

// Shifts a denormal significand up until its hidden bit is in place.
template <class F>
static inline void normalise(value<F>& v) {
    if (v.cls != IEEE754_CLASS_DNORM) return;
    int shift = clz(v.mant) - (F::width - 1 - F::fbits);
    v.mant <<= shift;
    v.exp -= shift;
}

template <class F>
static inline typename F::bits make(bool sign, typename F::bits magnitude) {
    return magnitude | (sign ? F::sign_bit : 0);
}

template <class F>
static inline typename F::bits zero(bool sign) { return make<F>(sign, 0); }
template <class F>
static inline typename F::bits infinity(bool sign) { return make<F>(sign, F::inf); }

// Raises V and gives the default NaN.
template <class F>
static inline typename F::bits invalid() {
    raise(IEEE754_INVALID_OPERATION);
    return F::indef;
}

// The NaN rules every arithmetic operation shares: a signalling operand
// gives the default NaN with V, else the first quiet NaN is returned as is.
template <class F>
static inline bool nan_operands(const value<F>& x, typename F::bits xb, const value<F>& y,
                                typename F::bits yb, typename F::bits* r) {
    if (x.cls == IEEE754_CLASS_SNAN || y.cls == IEEE754_CLASS_SNAN) {
        *r = invalid<F>();
        return true;
    }
    if (x.cls == IEEE754_CLASS_QNAN) {
        *r = xb;
        return true;
    }
    if (y.cls == IEEE754_CLASS_QNAN) {
        *r = yb;
        return true;
    }
    return false;
}

// The increment that rounds a significand with three extra bits.
template <class F>
static inline typename F::bits round_increment(bool sign, typename F::bits m) {
    if ((m & 7) == 0) return 0;
    switch (rounding_mode()) {
    case FPU_CSR_RN:
        return 3 + ((m >> 3) & 1);
    case FPU_CSR_RU:
        return sign ? 0 : 7;
    case FPU_CSR_RD:
        return sign ? 7 : 0;
    default:
        return 0;
    }
}

// Tiny result with flushing on: zero, or the smallest normal when the mode
// rounds away from zero in the result's direction.
template <class F>
static inline typename F::bits flush_result(bool sign) {
    raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
    u32 rm = rounding_mode();
    if ((rm == FPU_CSR_RU && !sign) || (rm == FPU_CSR_RD && sign))
        return make<F>(sign, F::min_normal);
    return zero<F>(sign);
}

template <class F>
static inline typename F::bits overflow_result(bool sign) {
    raise(IEEE754_OVERFLOW | IEEE754_INEXACT);
    switch (rounding_mode()) {
    case FPU_CSR_RZ:
        return make<F>(sign, F::max_finite);
    case FPU_CSR_RU:
        return sign ? make<F>(sign, F::max_finite) : infinity<F>(sign);
    case FPU_CSR_RD:
        return sign ? infinity<F>(sign) : make<F>(sign, F::max_finite);
    default:
        return infinity<F>(sign);
    }
}

// Round and pack. m holds the hidden bit at hidden3 (or below it for a
// denormal at emin, or for a value below the normal range at any exponent)
// and three extra bits.
template <class F>
typename F::bits format(bool sign, int e, typename F::bits m) {
    using bits = typename F::bits;
    if (e < F::emin) {
        if (flushing()) return flush_result<F>(sign);
        // Just below the normal range, a value that rounds up at full
        // precision reaches the smallest normal and is not tiny.
        if (e == F::emin - 1 && ((m + round_increment<F>(sign, m)) & (F::hidden3 << 1))) {
            raise(IEEE754_INEXACT);
            return make<F>(sign, F::min_normal);
        }
        m = shift_right_sticky(m, F::emin - e);
        e = F::emin;
        if (m & 7) raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
    } else if (m & 7) {
        raise(IEEE754_INEXACT);
        if (!(m & F::hidden3)) raise(IEEE754_UNDERFLOW);
    }
    bool inexact = m & 7;
    m += round_increment<F>(sign, m);
    if (m & (F::hidden3 << 1)) {
        m >>= 1;
        e++;
    }
    if (e > F::emax) return overflow_result<F>(sign);
    m >>= 3;
    if (!(m & F::hidden)) {  // denormal (or zero after rounding)
        if (!inexact && m && (ieee754_csr() & (IEEE754_UNDERFLOW << FPU_CSR_ENABLE_SHIFT)))
            raise(IEEE754_UNDERFLOW);
        return make<F>(sign, m);
    }
    return make<F>(sign, (bits(e + F::bias) << F::fbits) | (m & F::frac_mask));
}

}  // namespace ieee754
