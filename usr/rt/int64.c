/* 64-bit integer helpers the compiler calls on a 32-bit core. */
#include "rt.h"

ds __ashldi3(ds a, int n)
{
	return (ds)shl64((du)a, (unsigned)n);
}

du __lshrdi3(du a, int n)
{
	return shr64(a, (unsigned)n);
}

ds __ashrdi3(ds a, int n)
{
	union dw x = { (du)a };
	ss hi = (ss)x.s.hi;
	if (n == 0)
		return a;
	if (n >= 32)
		return (ds)dw_make((su)(hi >> 31), (su)(hi >> (n - 32)));
	return (ds)dw_make((su)(hi >> n), x.s.lo >> n | x.s.hi << (32 - n));
}

/* One 16-bit digit of (*rem:next) / d for a normalised d (top bit set) and
 * *rem < d; *rem becomes the new remainder. The estimate from d's top half
 * is at most two too large. */
static su div_digit(su *rem, su next, su d)
{
	su dh = d >> 16, dl = d & 0xffff;
	su q = *rem / dh, r = *rem - q * dh;

	while (q > 0xffff || q * dl > (r << 16 | next)) {
		q--;
		r += dh;
		if (r > 0xffff)
			break;
	}
	*rem = (*rem << 16 | next) - q * d;
	return q;
}

/* (n1:n0) / d where n1 < d, so the quotient fits in 32 bits: long division
 * on 16-bit digits after shifting d until its top bit is set. */
static su div64by32(su n1, su n0, su d, su *rem)
{
	int s = clz32(d);
	d <<= s;
	if (s) {
		n1 = n1 << s | n0 >> (32 - s);
		n0 <<= s;
	}
	su q1 = div_digit(&n1, n0 >> 16, d);
	su q0 = div_digit(&n1, n0 & 0xffff, d);
	*rem = n1 >> s;
	return q1 << 16 | q0;
}

du __udivmoddi4(du n, du d, du *rem)
{
	union dw N = { n }, D = { d };
	du q;
	su r32;

	if (D.s.hi == 0) {
		if (D.s.lo == 0) {
			/* Divide by zero traps the same way a 32-bit division does. */
			volatile su zero = 0;
			q = N.s.lo / zero;
			if (rem)
				*rem = n;
			return q;
		}
		if (N.s.hi < D.s.lo) {
			q = div64by32(N.s.hi, N.s.lo, D.s.lo, &r32);
		} else {
			su qh = N.s.hi / D.s.lo;
			su rh = N.s.hi - qh * D.s.lo;
			q = dw_make(qh, div64by32(rh, N.s.lo, D.s.lo, &r32));
		}
		if (rem)
			*rem = r32;
		return q;
	}

	/* Divisor of 33 bits or more: the quotient fits in 32 bits and takes
	 * at most 32 shift-and-subtract steps. */
	q = 0;
	if (n >= d) {
		int steps = clz64(d) - clz64(n);
		du dd = shl64(d, (unsigned)steps);
		for (int i = 0; i <= steps; i++) {
			q = q + q;
			if (n >= dd) {
				n -= dd;
				q |= 1;
			}
			dd = shr64(dd, 1);
		}
	}
	if (rem)
		*rem = n;
	return q;
}

du __udivdi3(du n, du d)
{
	return __udivmoddi4(n, d, 0);
}

du __umoddi3(du n, du d)
{
	du r;
	__udivmoddi4(n, d, &r);
	return r;
}

static du mag(ds a)
{
	return a < 0 ? 0 - (du)a : (du)a;
}

/* Quotients truncate toward zero; the remainder takes the dividend's sign. */
ds __divmoddi4(ds a, ds b, ds *rem)
{
	du r;
	du q = __udivmoddi4(mag(a), mag(b), &r);
	if (rem)
		*rem = a < 0 ? -(ds)r : (ds)r;
	return (a < 0) != (b < 0) ? -(ds)q : (ds)q;
}

ds __divdi3(ds a, ds b)
{
	return __divmoddi4(a, b, 0);
}

ds __moddi3(ds a, ds b)
{
	ds r;
	__divmoddi4(a, b, &r);
	return r;
}

/* Three-way compares: 0 below, 1 equal, 2 above. */
int __cmpdi2(ds a, ds b)
{
	return a < b ? 0 : a == b ? 1 : 2;
}

int __ucmpdi2(du a, du b)
{
	return a < b ? 0 : a == b ? 1 : 2;
}
