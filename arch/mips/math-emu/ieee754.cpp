// Classification, the special values and NaN results of the IEEE library.
#include "ieee754_format.h"

using namespace ieee754;

extern "C" {
constinit const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x41200000, 0xC1200000,
    0x7F800000, 0xFF800000, IEEE754_INDEF_SP, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000,
    0x80800000, 0x00000001, 0x80000001, 0x4F000000, 0x5F000000,
};
constinit const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000,
    0x4024000000000000, 0xC024000000000000, 0x7FF0000000000000, 0xFFF0000000000000,
    IEEE754_INDEF_DP,   0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, 0x0010000000000000,
    0x8010000000000000, 0x0000000000000001, 0x8000000000000001, 0x41E0000000000000,
    0x43E0000000000000,
};
}

int ieee754sp_class(ieee754sp x) { return unpack<sp>(x).cls; }
int ieee754dp_class(ieee754dp x) { return unpack<dp>(x).cls; }
int ieee754sp_isnan(ieee754sp x) { return ieee754sp_class(x) >= IEEE754_CLASS_SNAN; }
int ieee754dp_isnan(ieee754dp x) { return ieee754dp_class(x) >= IEEE754_CLASS_SNAN; }

namespace {

// A signalling NaN result raises V; unless V traps, it is quietened, and
// becomes the default NaN if that leaves no NaN.
template <class F>
typename F::bits nanxcpt(typename F::bits r) {
    if (unpack<F>(r).cls != IEEE754_CLASS_SNAN) return r;
    raise(IEEE754_INVALID_OPERATION);
    if (ieee754_csr() & (IEEE754_INVALID_OPERATION << FPU_CSR_ENABLE_SHIFT)) return r;
    r &= ~F::quiet_bit;
    return unpack<F>(r).cls == IEEE754_CLASS_QNAN ? r : F::indef;
}

}  // namespace

ieee754sp ieee754sp_nanxcpt(ieee754sp r) { return nanxcpt<sp>(r); }
ieee754dp ieee754dp_nanxcpt(ieee754dp r) { return nanxcpt<dp>(r); }
