/* Conversions between floating point and 64-bit integers. The FPU of the
 * box's ABI (32-bit FP registers, release 1) has no 64-bit integer formats, so
 * these split values into 32-bit halves. Every result is rounded exactly once,
 * in the current rounding mode, so they agree with a hardware conversion. */
#include "rt.h"

#define TWO31 2147483648.0
#define TWO32 4294967296.0
#define TWO63 9223372036854775808.0

static double u32_to_double(su a)
{
	return (double)(ss)(a ^ 0x80000000u) + TWO31;
}

/* 0 <= a < 2^32, truncating. */
static su double_to_u32(double a)
{
	if (a < TWO31)
		return (su)(ss)a;
	return (su)(ss)(a - TWO31) ^ 0x80000000u;
}

/* hi * 2^32 and lo are both exact in a double; their sum rounds once. */
double __floatdidf(ds a)
{
	union dw x = { (du)a };
	return (double)(ss)x.s.hi * TWO32 + u32_to_double(x.s.lo);
}

double __floatundidf(du a)
{
	union dw x = { a };
	return u32_to_double(x.s.hi) * TWO32 + u32_to_double(x.s.lo);
}

/* A magnitude too wide for a double's 53 bits is cut to 53 bits with the
 * lowest kept bit set when anything nonzero was cut off. That value rounds to
 * the same float as the exact one, so going through double rounds only once. */
static double narrow_exact(du m)
{
	int cut = 11 - clz64(m);
	if (cut <= 0)
		return __floatundidf(m);
	du kept = shr64(m, (unsigned)cut);
	if (shl64(kept, (unsigned)cut) != m)
		kept |= 1;
	double scale = (double)(1u << cut);
	return __floatundidf(kept) * scale;
}

float __floatundisf(du a)
{
	return (float)narrow_exact(a);
}

float __floatdisf(ds a)
{
	/* The sign is applied before the final rounding, so directed rounding
	 * modes round the right way. */
	if (a < 0)
		return (float)-narrow_exact(0 - (du)a);
	return (float)narrow_exact((du)a);
}

/* Out of range (and NaN) gives the largest positive value, as the FPU's own
 * conversions do. */
ds __fixdfdi(double a)
{
	if (!(a > -TWO63 - 1.0) || !(a < TWO63))
		return a == -TWO63 ? (ds)(1ull << 63) : 0x7fffffffffffffffll;
	int neg = a < 0;
	double m = neg ? -a : a;
	su hi = double_to_u32(m * (1.0 / TWO32));
	su lo = double_to_u32(m - (double)hi * TWO32);
	du u = dw_make(hi, lo);
	return neg ? -(ds)u : (ds)u;
}

ds __fixsfdi(float a)
{
	return __fixdfdi(a);
}

du __fixunsdfdi(double a)
{
	if (!(a >= 0) || a >= 2 * TWO63)
		return a >= 2 * TWO63 ? ~0ull : 0;
	if (a < TWO63)
		return (du)__fixdfdi(a);
	return (du)__fixdfdi(a - TWO63) + (1ull << 63);
}

du __fixunssfdi(float a)
{
	return __fixunsdfdi(a);
}
