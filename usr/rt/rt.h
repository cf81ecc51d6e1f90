/* Shared types of the runtime helpers. The box is little-endian: the low
 * word of a 64-bit value comes first in memory. */
#ifndef ULVEK_RT_H
#define ULVEK_RT_H

typedef unsigned int su;
typedef int ss;
typedef unsigned long long du;
typedef long long ds;

union dw {
	du all;
	struct { su lo, hi; } s;
};

static inline du dw_make(su hi, su lo)
{
	union dw r;
	r.s.hi = hi;
	r.s.lo = lo;
	return r.all;
}

/* 64-bit shifts from 32-bit operations: the helpers must never call
 * themselves through a shift the compiler turned into a library call. */
static inline du shl64(du a, unsigned n)
{
	union dw x = { a };
	if (n == 0)
		return a;
	if (n >= 32)
		return dw_make(x.s.lo << (n - 32), 0);
	return dw_make(x.s.hi << n | x.s.lo >> (32 - n), x.s.lo << n);
}

static inline du shr64(du a, unsigned n)
{
	union dw x = { a };
	if (n == 0)
		return a;
	if (n >= 32)
		return dw_make(0, x.s.hi >> (n - 32));
	return dw_make(x.s.hi >> n, x.s.lo >> n | x.s.hi << (32 - n));
}

static inline int clz32(su a)
{
	return a ? __builtin_clz(a) : 32;
}

static inline int clz64(du a)
{
	union dw x = { a };
	return x.s.hi ? clz32(x.s.hi) : 32 + clz32(x.s.lo);
}

du __udivmoddi4(du n, du d, du *rem);

#endif
