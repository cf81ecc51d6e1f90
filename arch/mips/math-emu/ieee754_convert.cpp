// Conversions between the two formats and to and from 32- and 64-bit
// integers.
#include "ieee754_fast.h"

namespace ieee754 {
namespace {

// Rounds toward an integer. Out of range (after rounding, too) and NaN or
// infinity raise V and give the largest positive integer.
template <class F, class I, class U>
I to_int(typename F::bits xb) {
    constexpr int ibits = sizeof(I) * 8;
    constexpr U imax = ~U(0) >> 1;
    clear_cause();
    value<F> x = unpack<F>(xb);
    bool sign = x.sign;
    u32 rm = rounding_mode();
    switch (x.cls) {
    case IEEE754_CLASS_ZERO:
        return 0;
    case IEEE754_CLASS_NORM:
        // Values from 0.5 up to 1 go on to the rounding below, since they may become 1. Anything
        // smaller is never nearer to 1 than to 0, so only the directed modes can move it off zero.
        if (x.exp >= -1) break;
        [[fallthrough]];
    case IEEE754_CLASS_DNORM:  // magnitude below 0.5
        raise(IEEE754_INEXACT);
        if (rm == FPU_CSR_RU && !sign) return 1;
        if (rm == FPU_CSR_RD && sign) return -1;
        return 0;
    default:
        raise(IEEE754_INVALID_OPERATION);
        return I(imax);
    }
    // Only a negative value just past the range can still round into it.
    if (x.exp > ibits - 1 || (x.exp == ibits - 1 && !sign)) {
        raise(IEEE754_INVALID_OPERATION);
        return I(imax);
    }
    U mag;
    bool inexact = false;
    if (x.exp >= F::fbits) {
        mag = U(x.mant) << (x.exp - F::fbits);
    } else {
        // The shift is at least 1, and at most fbits + 1 for an exponent of -1, where mag is 0 and
        // the hidden bit becomes the guard. As a single, 2.5 has exponent 1 and shift 22: mag 2,
        // guard set, sticky clear, so nearest keeps the even 2, while 3.5 goes to 4.
        int shift = F::fbits - x.exp;
        auto m = x.mant;
        mag = U(m >> shift);
        bool guard = (m >> (shift - 1)) & 1;
        bool sticky = (m & ((decltype(m)(1) << (shift - 1)) - 1)) != 0;
        inexact = guard || sticky;
        if ((rm == FPU_CSR_RN && guard && (sticky || (mag & 1))) ||
            (inexact && ((rm == FPU_CSR_RU && !sign) || (rm == FPU_CSR_RD && sign))))
            mag++;
    }
    // The negative side reaches one further: a magnitude of 2^31 is valid for s32 only with the
    // sign set. The double 2147483647.5 rounds to 2^31 in nearest mode and is refused here.
    if (mag > imax + sign) {
        raise(IEEE754_INVALID_OPERATION);
        return I(imax);
    }
    // Raised only after the range check, so an invalid conversion does not report inexact as well.
    if (inexact) raise(IEEE754_INEXACT);
    // Negating in the unsigned type also forms the most negative integer without signed overflow.
    return I(sign ? U(0) - mag : mag);
}

template <class F, class I>
typename F::bits from_int(I v) {
    clear_cause();
    if (v == 0) return 0;
    bool sign = v < 0;
    // Widening before the unsigned negation gives the most negative s32 or s64 its true magnitude.
    u64 mag = sign ? u64(0) - u64(s64(v)) : u64(s64(v));
    int top = 63 - clz(mag);
    constexpr int h3 = F::fbits + 3;
    // Puts the leading bit at fbits + 3, leaving three bits for rounding. For 5 as a single, top
    // is 2 and the shift is 24, which moves bit 2 to bit 26.
    u64 m = top > h3 ? shift_right_sticky(mag, top - h3) : mag << (h3 - top);
    return format<F>(sign, top, typename F::bits(m));
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

s32 general::sp_tint(ieee754sp x) { return to_int<sp, s32, u32>(x); }
s32 general::dp_tint(ieee754dp x) { return to_int<dp, s32, u32>(x); }
ieee754sp general::sp_fint(s32 x) { return from_int<sp>(x); }
ieee754dp general::dp_fint(s32 x) { return from_int<dp>(x); }

s32 ieee754sp_tint(ieee754sp x) { return fast_or<fast::to_w<sp>>(general::sp_tint, x); }
// The 64-bit conversions have no common-case step and go straight to the general template.
s64 ieee754sp_tlong(ieee754sp x) { return to_int<sp, s64, u64>(x); }
s32 ieee754dp_tint(ieee754dp x) { return fast_or<fast::to_w<dp>>(general::dp_tint, x); }
s64 ieee754dp_tlong(ieee754dp x) { return to_int<dp, s64, u64>(x); }
ieee754sp ieee754sp_fint(s32 x) { return fast_or<fast::sp_from_w>(general::sp_fint, x); }
ieee754sp ieee754sp_flong(s64 x) { return from_int<sp>(x); }
ieee754dp ieee754dp_fint(s32 x) { return fast_or<fast::dp_from_w>(general::dp_fint, x); }
ieee754dp ieee754dp_flong(s64 x) { return from_int<dp>(x); }

// Double to single: rounded by the format step. A double denormal is far
// below the single range.
ieee754sp general::sp_fdp(ieee754dp xb) {
    clear_cause();
    value<dp> x = unpack<dp>(xb);
    switch (x.cls) {
    case IEEE754_CLASS_SNAN:
        return invalid<sp>();
    case IEEE754_CLASS_QNAN: {
        // A payload held only in the low 29 bits vanishes here, and a zero fraction would encode
        // infinity, hence the default NaN.
        u32 f = u32(x.mant >> (dp::fbits - sp::fbits));
        return f ? make<sp>(x.sign, sp::inf | f) : sp::indef;
    }
    case IEEE754_CLASS_INF:
        return infinity<sp>(x.sign);
    case IEEE754_CLASS_ZERO:
        return zero<sp>(x.sign);
    case IEEE754_CLASS_DNORM: {
        raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
        u32 rm = rounding_mode();
        bool away = (rm == FPU_CSR_RU && !x.sign) || (rm == FPU_CSR_RD && x.sign);
        return make<sp>(x.sign, away ? 1 : 0);
    }
    }
    // Shifting by 26 moves the hidden bit from 52 to 26, and the sticky bit keeps a value just
    // above a tie from looking like one.
    u64 m = shift_right_sticky(x.mant, dp::fbits - sp::fbits - 3);
    return format<sp>(x.sign, x.exp, u32(m));
}

// Single to double: always exact.
ieee754dp general::dp_fsp(ieee754sp xb) {
    clear_cause();
    value<sp> x = unpack<sp>(xb);
    constexpr int widen = dp::fbits - sp::fbits;
    switch (x.cls) {
    case IEEE754_CLASS_SNAN:
        return invalid<dp>();
    case IEEE754_CLASS_QNAN:
        return make<dp>(x.sign, dp::inf | (u64(x.mant) << widen));
    case IEEE754_CLASS_INF:
        return infinity<dp>(x.sign);
    case IEEE754_CLASS_ZERO:
        return zero<dp>(x.sign);
    }
    // Single denormals become normal doubles: the smallest, 2^-149, gets biased exponent 874, so
    // nothing needs rounding.
    normalise(x);
    u64 frac = (u64(x.mant) << widen) & dp::frac_mask;
    return make<dp>(x.sign, (u64(x.exp + dp::bias) << dp::fbits) | frac);
}

ieee754sp ieee754sp_fdp(ieee754dp x) { return fast_or<fast::sp_from_dp>(general::sp_fdp, x); }
ieee754dp ieee754dp_fsp(ieee754sp x) { return fast_or<fast::dp_from_sp>(general::dp_fsp, x); }
