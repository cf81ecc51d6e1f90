/* The runtime helpers that replace the cross toolchain's libgcc: 64-bit
 * division, shifts and bit operations, called the way compiled code calls
 * them. Integer only, so it runs on a core without FPU. */
#include <stdint.h>
#include "check.h"

static const struct udiv { unsigned long long n, d, q, r; } udivs[] = {
	{ 0x0ULL, 0x1ULL, 0x0ULL, 0x0ULL },
	{ 0x1ULL, 0x1ULL, 0x1ULL, 0x0ULL },
	{ 0x1b69b4ba630f34eULL, 0x3e8ULL, 0x7048860ddf79ULL, 0x2a6ULL },
	{ 0xffffffffffffffffULL, 0x1ULL, 0xffffffffffffffffULL, 0x0ULL },
	{ 0xffffffffffffffffULL, 0xffffffffffffffffULL, 0x1ULL, 0x0ULL },
	{ 0xffffffffffffffffULL, 0x3ULL, 0x5555555555555555ULL, 0x0ULL },
	{ 0x8000000000000000ULL, 0x7ULL, 0x1249249249249249ULL, 0x1ULL },
	{ 0xffffffffULL, 0x10000ULL, 0xffffULL, 0xffffULL },
	{ 0x100000000ULL, 0xffffffffULL, 0x1ULL, 0x1ULL },
	{ 0x123456789abcdef0ULL, 0x12345678ULL, 0x100000008ULL, 0x91a2b30ULL },
	{ 0x123456789abcdef0ULL, 0x123456789ULL, 0x10000000ULL, 0xabcdef0ULL },
	{ 0xfffffffffffffffeULL, 0xffffffffULL, 0x100000000ULL, 0xfffffffeULL },
	{ 0x8000000000000000ULL, 0x80000000ULL, 0x100000000ULL, 0x0ULL },
	{ 0x8000000000000001ULL, 0x8000000000000000ULL, 0x1ULL, 0x1ULL },
	{ 0x8ac7230489e80000ULL, 0x3b9aca07ULL, 0x2540be3baULL, 0x1eaULL },
	{ 0xffff0000ffff0000ULL, 0xffff0001ULL, 0xffffffffULL, 0xfffe0001ULL },
	{ 0x3039ULL, 0x10932ULL, 0x0ULL, 0x3039ULL },
	{ 0xdfb6e47b2c6b4bc8ULL, 0xcbULL, 0x11a1f643b7d6037ULL, 0x2bULL },
	{ 0x655ac7ce82fb8a09ULL, 0xfeea5e7c9b1ULL, 0x65c92ULL, 0xaa5de28e717ULL },
	{ 0xe57911649663057bULL, 0xefc525c32817ULL, 0xf501ULL, 0x747bab41da64ULL },
	{ 0x85eed91edab04148ULL, 0x5250505881efULL, 0x1a089ULL, 0x4994082e5861ULL },
	{ 0x6bca252c611a996eULL, 0x50b9456051f872bULL, 0x15ULL, 0x1d6fa1df58482e7ULL },
	{ 0x1bc4113c3143c3e7ULL, 0x27e99b4a8b61ef23ULL, 0x0ULL, 0x1bc4113c3143c3e7ULL },
};

#define MIN64 (-0x7fffffffffffffffLL - 1)

static const struct sdiv { long long n, d, q, r; } sdivs[] = {
	{ -7, 2, -3, -1 },
	{ 7, -2, -3, 1 },
	{ -7, -2, 3, -1 },
	{ MIN64, 1, MIN64, 0 },
	{ MIN64, 3, -3074457345618258602LL, -2 },
	{ 9223372036854775807LL, -10, -922337203685477580LL, 7 },
	{ -1000000000000LL, 999999, -1000001, -1 },
};

/* Values come through volatiles so that the compiler calls the helpers
 * instead of folding constants. */
static void division(void)
{
	for (unsigned i = 0; i < sizeof udivs / sizeof udivs[0]; i++) {
		volatile unsigned long long n = udivs[i].n, d = udivs[i].d;
		unsigned long long q = n / d, r = n % d;
		CHECK(q == udivs[i].q && r == udivs[i].r, "%#llx / %#llx = %#llx rem %#llx",
		      udivs[i].n, udivs[i].d, q, r);
	}
	for (unsigned i = 0; i < sizeof sdivs / sizeof sdivs[0]; i++) {
		volatile long long n = sdivs[i].n, d = sdivs[i].d;
		long long q = n / d, r = n % d;
		CHECK(q == sdivs[i].q && r == sdivs[i].r, "%lld / %lld = %lld rem %lld",
		      sdivs[i].n, sdivs[i].d, q, r);
	}

	/* Many more pairs, checked by n == q*d + r with r < d. */
	uint64_t x = 0x9e3779b97f4a7c15ULL;
	int bad = 0;
	for (int i = 0; i < 20000; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		volatile uint64_t n = x, d = x >> (x % 61);
		if (d == 0)
			continue;
		uint64_t q = n / d, r = n % d;
		if (r >= d || q * d + r != n) {
			if (bad++ < 5)
				CHECK(0, "%#llx / %#llx gave %#llx rem %#llx", (unsigned long long)n,
				      (unsigned long long)d, (unsigned long long)q,
				      (unsigned long long)r);
		}
	}
	CHECK(bad == 0, "%d random divisions wrong", bad);
}

static void shifts(void)
{
	volatile unsigned long long u = 0x8123456789abcdefULL;
	volatile long long s = (long long)0x8123456789abcdefULL;
	static const struct { int n; unsigned long long shl, lshr, ashr; } t[] = {
		{ 0, 0x8123456789abcdefULL, 0x8123456789abcdefULL, 0x8123456789abcdefULL },
		{ 1, 0x02468acf13579bdeULL, 0x4091a2b3c4d5e6f7ULL, 0xc091a2b3c4d5e6f7ULL },
		{ 31, 0xc4d5e6f780000000ULL, 0x0000000102468acfULL, 0xffffffff02468acfULL },
		{ 32, 0x89abcdef00000000ULL, 0x0000000081234567ULL, 0xffffffff81234567ULL },
		{ 33, 0x13579bde00000000ULL, 0x000000004091a2b3ULL, 0xffffffffc091a2b3ULL },
		{ 63, 0x8000000000000000ULL, 0x0000000000000001ULL, 0xffffffffffffffffULL },
	};
	for (unsigned i = 0; i < sizeof t / sizeof t[0]; i++) {
		volatile int n = t[i].n;
		unsigned long long a = u << n, b = u >> n, c = (unsigned long long)(s >> n);
		CHECK(a == t[i].shl && b == t[i].lshr && c == t[i].ashr,
		      "shift %d: %#llx %#llx %#llx", t[i].n, a, b, c);
	}
}

static void bits(void)
{
	volatile unsigned v = 0x00f00100u;
	volatile unsigned long long w = 0x0000100000000000ULL;

	CHECK(__builtin_popcount(v) == 5 && __builtin_popcountll(w | 7) == 4, "popcount");
	CHECK(__builtin_parity(v) == 1 && __builtin_parityll(w) == 1, "parity");
	CHECK(__builtin_clz(v) == 8 && __builtin_clzll(w) == 19, "clz");
	CHECK(__builtin_ctz(v) == 8 && __builtin_ctzll(w) == 44, "ctz");
	CHECK(__builtin_ffs(v) == 9 && __builtin_ffsll(w) == 45 && __builtin_ffs(0) == 0, "ffs");
	CHECK(__builtin_bswap32(0x11223344u + v - v) == 0x44332211u, "bswap32");
	CHECK(__builtin_bswap64(0x1122334455667788ULL + w - w) == 0x8877665544332211ULL,
	      "bswap64");
	CHECK(__builtin_bswap16((unsigned short)(0xa1b2 + v - v)) == 0xb2a1, "bswap16");
}

int main(void)
{
	division();
	shifts();
	bits();
	return finish("runtime");
}
