/* Bit-counting and byte-swapping helpers: release 1 has CLZ but neither
 * WSBH nor a population count. */
#include "rt.h"

/* The 64-bit helpers work on the two 32-bit halves of a value, and the zero counts rest on clz32,
   which gives 32 for zero. */
int __clzsi2(su a)
{
	return clz32(a);
}

int __clzdi2(du a)
{
	return clz64(a);
}

int __ctzsi2(su a)
{
	/* a & -a keeps only the lowest set bit: 8 has 28 leading zeros, so 31 - 28 = 3. */
	return 31 - clz32(a & -a);
}

int __ctzdi2(du a)
{
	union dw x = { a };
	return x.s.lo ? __ctzsi2(x.s.lo) : 32 + __ctzsi2(x.s.hi);
}

int __ffssi2(su a)
{
	return a ? __ctzsi2(a) + 1 : 0;
}

int __ffsdi2(du a)
{
	return a ? __ctzdi2(a) + 1 : 0;
}

int __popcountsi2(su a)
{
	a = a - (a >> 1 & 0x55555555);
	a = (a & 0x33333333) + (a >> 2 & 0x33333333);
	a = (a + (a >> 4)) & 0x0f0f0f0f;
	return (int)((a * 0x01010101) >> 24);
}

int __popcountdi2(du a)
{
	union dw x = { a };
	return __popcountsi2(x.s.lo) + __popcountsi2(x.s.hi);
}

int __paritysi2(su a)
{
	a ^= a >> 16;
	a ^= a >> 8;
	a ^= a >> 4;
	/* Bit n of 0x6996 is the parity of n: bit 7 is 1, as 7 has three ones. */
	return (0x6996 >> (a & 0xf)) & 1;
}

int __paritydi2(du a)
{
	union dw x = { a };
	return __paritysi2(x.s.lo ^ x.s.hi);
}

su __bswapsi2(su a)
{
	return a >> 24 | (a >> 8 & 0xff00) | (a << 8 & 0xff0000) | a << 24;
}

du __bswapdi2(du a)
{
	union dw x = { a };
	return dw_make(__bswapsi2(x.s.lo), __bswapsi2(x.s.hi));
}
