// Addition, subtraction, multiplication and division, for both formats.
#include "ieee754_fast.h"

namespace ieee754 {
namespace {

template <class F>
typename F::bits add(typename F::bits xb, typename F::bits yb, typename F::bits ynan) {
    using bits = typename F::bits;
    clear_cause();
    bool flush = flushing();
    value<F> x = unpack<F>(xb, flush), y = unpack<F>(yb, flush);
    bits r;
    // NaN handling sees a subtrahend with its own sign.
    if (nan_operands<F>(x, xb, y, ynan, &r)) return r;
    if (x.cls == IEEE754_CLASS_INF || y.cls == IEEE754_CLASS_INF) {
        if (x.cls == IEEE754_CLASS_INF && y.cls == IEEE754_CLASS_INF && x.sign != y.sign)
            return invalid<F>();
        return infinity<F>(x.cls == IEEE754_CLASS_INF ? x.sign : y.sign);
    }
    if (x.cls == IEEE754_CLASS_ZERO && y.cls == IEEE754_CLASS_ZERO)
        return zero<F>(x.sign == y.sign ? x.sign : rounding_mode() == FPU_CSR_RD);
    if (x.cls == IEEE754_CLASS_ZERO) return yb;
    if (y.cls == IEEE754_CLASS_ZERO) return xb;

    normalise(x);
    normalise(y);
    x.mant <<= 3;
    y.mant <<= 3;
    if (x.exp < y.exp) {
        value<F> t = x;
        x = y;
        y = t;
    }
    y.mant = shift_right_sticky(y.mant, x.exp - y.exp);
    int e = x.exp;
    bits m;
    bool sign = x.sign;
    if (x.sign == y.sign) {
        m = x.mant + y.mant;
        if (m & (F::hidden3 << 1)) {
            m = shift_right_sticky(m, 1);
            e++;
        }
    } else {
        if (x.mant >= y.mant) {
            m = x.mant - y.mant;
        } else {
            m = y.mant - x.mant;
            sign = y.sign;
        }
        if (m == 0) return zero<F>(rounding_mode() == FPU_CSR_RD);
        int shift = clz(m) - (F::width - 4 - F::fbits);
        m <<= shift;
        e -= shift;
    }
    return format<F>(sign, e, m);
}

// The operands of a multiplication or division, split and classified.
template <class F>
struct product_operands {
    value<F> x, y;
    bool sign, xinf, yinf, xzero, yzero;
};

// Clears the causes and splits the operands; true with *r set when a NaN
// operand decides the result.
template <class F>
bool split_operands(typename F::bits xb, typename F::bits yb, product_operands<F>* o,
                    typename F::bits* r) {
    clear_cause();
    bool flush = flushing();
    o->x = unpack<F>(xb, flush);
    o->y = unpack<F>(yb, flush);
    if (nan_operands<F>(o->x, xb, o->y, yb, r)) return true;
    o->sign = o->x.sign != o->y.sign;
    o->xinf = o->x.cls == IEEE754_CLASS_INF;
    o->yinf = o->y.cls == IEEE754_CLASS_INF;
    o->xzero = o->x.cls == IEEE754_CLASS_ZERO;
    o->yzero = o->y.cls == IEEE754_CLASS_ZERO;
    return false;
}

template <class F>
typename F::bits mul(typename F::bits xb, typename F::bits yb) {
    using bits = typename F::bits;
    product_operands<F> o;
    bits r;
    if (split_operands<F>(xb, yb, &o, &r)) return r;
    auto& [x, y, sign, xinf, yinf, xzero, yzero] = o;
    if ((xinf && yzero) || (xzero && yinf)) return invalid<F>();
    if (xinf || yinf) return infinity<F>(sign);
    if (xzero || yzero) return zero<F>(sign);

    normalise(x);
    normalise(y);
    int e = x.exp + y.exp;
    // The product of two significands with the hidden bit at fbits has its
    // top bit at 2*fbits or 2*fbits + 1; keep fbits + 4 bits with sticky.
    bits m;
    if constexpr (sizeof(bits) == 4) {
        u64 p = u64(x.mant) * y.mant;
        m = bits(shift_right_sticky(p, F::fbits - 3));
    } else {
        u64 hi, lo;
        mul_64x64(x.mant, y.mant, &hi, &lo);
        // Shift the 128-bit product right by fbits - 3 (49).
        constexpr int s = F::fbits - 3;
        m = (hi << (64 - s)) | (lo >> s) | ((lo & ((u64(1) << s) - 1)) != 0);
    }
    if (m & (F::hidden3 << 1)) {
        m = shift_right_sticky(m, 1);
        e++;
    }
    return format<F>(sign, e, m);
}

template <class F>
typename F::bits div(typename F::bits xb, typename F::bits yb) {
    using bits = typename F::bits;
    product_operands<F> o;
    bits r;
    if (split_operands<F>(xb, yb, &o, &r)) return r;
    auto& [x, y, sign, xinf, yinf, xzero, yzero] = o;
    if ((xinf && yinf) || (xzero && yzero)) return invalid<F>();
    if (xinf) return infinity<F>(sign);
    if (yinf || xzero) return zero<F>(sign);
    if (yzero) {
        raise(IEEE754_ZERO_DIVIDE);
        return infinity<F>(sign);
    }

    normalise(x);
    normalise(y);
    int e = x.exp - y.exp;
    bits rem = x.mant, d = y.mant;
    if (rem < d) {
        rem <<= 1;
        e--;
    }
    // Long division, up to eight quotient bits a step: a 32-bit division of
    // the leading bits by the divisor's leading bits plus one estimates the
    // digit (never above it, at most two below), the exact remainder
    // corrects it.
    constexpr int lead = F::fbits - 22;  // the divisor's leading 23 bits
    const u32 dlead = u32(d >> lead) + 1;
    bits q = 1;  // the hidden bit: rem lies in [d, 2d)
    rem -= d;
    for (int left = F::fbits + 3; left;) {
        int k = left < 8 ? left : 8;
        u64 r = u64(rem) << k;
        u32 digit = u32(r >> lead) / dlead;
        r -= u64(digit) * d;
        while (r >= d) {
            r -= d;
            digit++;
        }
        q = (q << k) | digit;
        rem = bits(r);
        left -= k;
    }
    return format<F>(sign, e, q | (rem != 0));
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

ieee754sp general::sp_add(ieee754sp x, ieee754sp y) { return add<sp>(x, y, y); }
ieee754sp general::sp_sub(ieee754sp x, ieee754sp y) { return add<sp>(x, y ^ sp::sign_bit, y); }
ieee754sp general::sp_mul(ieee754sp x, ieee754sp y) { return mul<sp>(x, y); }
ieee754dp general::dp_add(ieee754dp x, ieee754dp y) { return add<dp>(x, y, y); }
ieee754dp general::dp_sub(ieee754dp x, ieee754dp y) { return add<dp>(x, y ^ dp::sign_bit, y); }
ieee754dp general::dp_mul(ieee754dp x, ieee754dp y) { return mul<dp>(x, y); }

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) {
    return fast_or<fast::add<sp>>(general::sp_add, x, y);
}
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) {
    return fast_or<fast::sub<sp>>(general::sp_sub, x, y);
}
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) {
    return fast_or<fast::mul<sp>>(general::sp_mul, x, y);
}
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return div<sp>(x, y); }
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) {
    return fast_or<fast::add<dp>>(general::dp_add, x, y);
}
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) {
    return fast_or<fast::sub<dp>>(general::dp_sub, x, y);
}
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) {
    return fast_or<fast::mul<dp>>(general::dp_mul, x, y);
}
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return div<dp>(x, y); }
