// Comparison, negation and absolute value for both formats.
#include "ieee754_fast.h"

namespace ieee754 {
namespace {

template <class F>
int cmp(typename F::bits xb, typename F::bits yb, int mask, int sig) {
    clear_cause();
    value<F> x = unpack<F>(xb), y = unpack<F>(yb);
    bool xnan = x.cls >= IEEE754_CLASS_SNAN, ynan = y.cls >= IEEE754_CLASS_SNAN;
    if (xnan || ynan) {
        if (sig || x.cls == IEEE754_CLASS_SNAN || y.cls == IEEE754_CLASS_SNAN)
            raise(IEEE754_INVALID_OPERATION);
        return (mask & IEEE754_CUN) != 0;
    }
    // Sign-magnitude to a monotonic integer order; both zeros meet at 0.
    using SB = typename F::sbits;
    SB xv = SB(xb & ~F::sign_bit), yv = SB(yb & ~F::sign_bit);
    if (x.sign) xv = -xv;
    if (y.sign) yv = -yv;
    int rel = xv < yv ? IEEE754_CLT : xv == yv ? IEEE754_CEQ : IEEE754_CGT;
    return (mask & rel) != 0;
}

// Negation and absolute value change only the sign, except that a
// signalling NaN gives the default NaN with V (and the new sign).
template <class F>
typename F::bits set_sign(typename F::bits xb, bool sign) {
    clear_cause();
    value<F> x = unpack<F>(xb);
    if (x.cls == IEEE754_CLASS_SNAN) xb = invalid<F>();
    return (xb & ~F::sign_bit) | (sign ? F::sign_bit : 0);
}

}  // namespace
}  // namespace ieee754

using namespace ieee754;

int general::sp_cmp(ieee754sp x, ieee754sp y, int mask, int sig) {
    return cmp<sp>(x, y, mask, sig);
}
int general::dp_cmp(ieee754dp x, ieee754dp y, int mask, int sig) {
    return cmp<dp>(x, y, mask, sig);
}
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int mask, int sig) {
    return fast_or<fast::cmp<sp>>(general::sp_cmp, x, y, mask, sig);
}
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int mask, int sig) {
    return fast_or<fast::cmp<dp>>(general::dp_cmp, x, y, mask, sig);
}
ieee754sp ieee754sp_neg(ieee754sp x) { return set_sign<sp>(x, !(x & sp::sign_bit)); }
ieee754sp ieee754sp_abs(ieee754sp x) { return set_sign<sp>(x, false); }
ieee754dp ieee754dp_neg(ieee754dp x) { return set_sign<dp>(x, !(x & dp::sign_bit)); }
ieee754dp ieee754dp_abs(ieee754dp x) { return set_sign<dp>(x, false); }
