// Square root for both formats: a digit-by-digit integer root gives the
// significand with one extra bit, and the remainder says whether it is exact.
#include "ieee754_format.h"

namespace ieee754 {
namespace {

template <class F>
typename F::bits sqrt(typename F::bits xb) {
    using bits = typename F::bits;
    clear_cause();
    value<F> x = unpack<F>(xb, flushing());
    switch (x.cls) {
    case IEEE754_CLASS_SNAN:
        return invalid<F>();
    case IEEE754_CLASS_QNAN:
        return xb;
    case IEEE754_CLASS_ZERO:
        return zero<F>(x.sign);
    case IEEE754_CLASS_INF:
        if (x.sign) return invalid<F>();
        return xb;
    }
    if (x.sign) return invalid<F>();

    normalise(x);
    int e = x.exp;
    u64 m = x.mant;
    if (e & 1) {
        m <<= 1;
        e--;
    }
    // The radicand is m * 2^(fbits + 2), 2 * (fbits + 2) bits long; its
    // leading bits are m's, fed two at a time from the top of src. While the
    // partial root is short (below 2^29, so the shifted remainder stays
    // under 2^32) the steps run in 32-bit arithmetic.
    constexpr int root_bits = F::fbits + 2;
    constexpr int narrow_steps = root_bits < 30 ? root_bits : 30;
    u64 src = m << (64 - root_bits);
    u32 q32 = 0, r32 = 0;
    for (int i = 0; i < narrow_steps; i++) {
        r32 = (r32 << 2) | u32(src >> 62);
        src <<= 2;
        u32 t = (q32 << 2) | 1;
        q32 <<= 1;
        if (r32 >= t) {
            r32 -= t;
            q32 |= 1;
        }
    }
    u64 q = q32, r = r32;
    for (int i = narrow_steps; i < root_bits; i++) {
        r = (r << 2) | (src >> 62);
        src <<= 2;
        u64 t = (q << 2) | 1;
        q <<= 1;
        if (r >= t) {
            r -= t;
            q |= 1;
        }
    }
    // q: hidden bit, fraction and one extra bit; never exactly halfway.
    bits m3 = bits((q << 2) | (r != 0));
    return format<F>(false, e >> 1, m3);
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

ieee754sp ieee754sp_sqrt(ieee754sp x) { return ieee754::sqrt<sp>(x); }
ieee754dp ieee754dp_sqrt(ieee754dp x) { return ieee754::sqrt<dp>(x); }
