/* Floating point as the kernel's emulator provides it: IEEE double and
 * single arithmetic, rounding modes and exception flags in the FCSR,
 * conversions (including the 64-bit ones done by our runtime helpers),
 * the math library, formatting and parsing, and complex multiplication. */
#include <complex.h>
#include <fenv.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include "check.h"

static uint64_t bits_of(double d)
{
	uint64_t u;
	memcpy(&u, &d, sizeof u);
	return u;
}

/* Within n units in the last place. */
static int near(double got, double want, int n)
{
	int64_t a = (int64_t)bits_of(got), b = (int64_t)bits_of(want);
	return (a < b ? b - a : a - b) <= n;
}

static void arithmetic(void)
{
	volatile double a = 0.1, b = 0.2, two = 2.0;
	volatile float f = 1.0f / 3.0f;

	CHECK(bits_of(a + b) == 0x3fd3333333333334ULL, "0.1 + 0.2 = %a", a + b);
	CHECK(bits_of(sqrt(two)) == 0x3ff6a09e667f3bcdULL, "sqrt(2) = %a", sqrt(two));
	CHECK(bits_of(a * 3 - b / 7) == bits_of(0.1 * 3 - 0.2 / 7), "mixed arithmetic");
	CHECK(f == 0x1.555556p-2f && (double)f == 0x1.555556p-2, "1/3 in single: %a", (double)f);
	CHECK(-a < 0 && fabs(-a) == a && copysign(1.0, -0.0) == -1.0, "sign operations");
	volatile double zero = 0.0;
	CHECK(isinf(1 / zero) && isnan(zero / zero) && !(zero / zero == zero / zero), "inf, NaN");
	CHECK(a < b && !(b < a) && a != b && isless(a, b), "comparisons");
}

static void conversions(void)
{
	volatile double d = -2.5, big = 9007199254740993.0; /* 2^53 + 1 rounds to 2^53 */
	volatile long long ll = 9007199254740993LL, neg = -9223372036854775807LL - 1;
	volatile unsigned long long ull = 18446744073709549568ULL; /* 2^64 - 2048 */

	CHECK((int)d == -2 && (int)-d == 2 && (unsigned)(2.0 * -d) == 5u, "to int");
	CHECK(lrint(d) == -2 && lrint(-3.5) == -4 && lround(d) == -3, "lrint/lround");
	CHECK(big == 9007199254740992.0, "2^53 + 1 as double");
	CHECK((double)ll == 9007199254740992.0, "long long to double: %.17g", (double)ll);
	CHECK((double)neg == -0x1p63 && (long long)(double)neg == neg, "-2^63 round trip");
	CHECK((long long)-1e18 == -1000000000000000000LL && (long long)d == -2, "double to long long");
	CHECK((unsigned long long)(double)ull == ull, "2^64 - 2048 round trip");
	CHECK((unsigned long long)1.8446744073709550e19 == 18446744073709549568ULL,
	      "double to unsigned long long");
	/* 2^53 + 2^29 + 1 lies just above the midpoint of two floats: going
	 * through double naively would round it down. */
	CHECK((float)ll == 0x1p53f && (float)(ll + 0x20000000LL) == 0x1.000002p53f,
	      "long long to float: %a", (double)(float)(ll + 0x20000000LL));
	CHECK((long long)(float)-3.75f == -3, "float to long long");
}

static void rounding_and_flags(void)
{
	volatile double one = 1.0, three = 3.0, zero = 0.0, m1 = -1.0;
	double down, up;

	CHECK(fesetround(FE_DOWNWARD) == 0, "FE_DOWNWARD");
	down = one / three;
	CHECK(fesetround(FE_UPWARD) == 0, "FE_UPWARD");
	up = one / three;
	CHECK(lrint(2.5) == 3 && (long)(2.5 + zero) == 2, "upward lrint, truncating cast");
	fesetround(FE_TONEAREST);
	CHECK(fegetround() == FE_TONEAREST, "mode restored");
	CHECK(bits_of(up) - bits_of(down) == 1, "1/3 rounds to %a and %a", down, up);
	CHECK(lrint(2.5) == 2 && lrint(3.5) == 4, "ties to even");

	feclearexcept(FE_ALL_EXCEPT);
	volatile double r = one / zero;
	CHECK(isinf(r) && fetestexcept(FE_DIVBYZERO) && !fetestexcept(FE_INVALID), "divide by zero flag");
	feclearexcept(FE_ALL_EXCEPT);
	r = sqrt(m1);
	CHECK(isnan(r) && fetestexcept(FE_INVALID), "invalid flag");
	feclearexcept(FE_ALL_EXCEPT);
	r = one / three;
	CHECK(fetestexcept(FE_INEXACT) && !fetestexcept(FE_OVERFLOW), "inexact flag");
	feclearexcept(FE_ALL_EXCEPT);
	r = 0x1p1000 * 0x1p1000 * one;
	CHECK(isinf(r) && fetestexcept(FE_OVERFLOW), "overflow flag");
	feclearexcept(FE_ALL_EXCEPT);
}

static void library(void)
{
	CHECK(near(sin(M_PI / 6), 0.5, 1), "sin(pi/6) = %.17g", sin(M_PI / 6));
	CHECK(near(exp(1.0), M_E, 1), "exp(1) = %.17g", exp(1.0));
	CHECK(near(log(10.0), M_LN10, 1), "log(10) = %.17g", log(10.0));
	CHECK(pow(2.0, 10.0) == 1024.0 && near(pow(2.0, 0.5), M_SQRT2, 1), "pow");
	CHECK(floor(-2.5) == -3.0 && ceil(-2.5) == -2.0 && trunc(-2.5) == -2.0 &&
	      round(-2.5) == -3.0, "floor/ceil/trunc/round");
	CHECK(fmod(10.5, 3.0) == 1.5 && ldexp(1.5, 4) == 24.0, "fmod/ldexp");
	CHECK(near(atan2(1.0, 1.0), M_PI / 4, 1) && near(sinf(0.5f), 0.479425538604203, 1 << 30),
	      "atan2, sinf");
}

static void text(void)
{
	char buf[64];

	snprintf(buf, sizeof buf, "%.3f %e %g %.17g", 3.14159, 1234.5, 0.0001, 0.1);
	CHECK(!strcmp(buf, "3.142 1.234500e+03 0.0001 0.10000000000000001"), "'%s'", buf);
	snprintf(buf, sizeof buf, "%a %.0f %5.1f", 1.0, 2.5, -0.25);
	CHECK(!strcmp(buf, "0x1p+0 2  -0.2"), "'%s'", buf);
	CHECK(strtod("6.02214076e23", NULL) == 6.02214076e23 && atof("-0x1.8p1") == -3.0, "strtod");
	CHECK(bits_of(strtod("2.2250738585072011e-308", NULL)) == 0x000fffffffffffffULL,
	      "subnormal parse");
}

static void complex_numbers(void)
{
	volatile double re = 1, im = 2;
	double complex a = re + im * I, b = 3 + 4 * I;
	double complex p = a * b, q = p / b;
	CHECK(creal(p) == -5 && cimag(p) == 10, "(1+2i)(3+4i) = %g%+gi", creal(p), cimag(p));
	CHECK(near(creal(q), 1, 1) && near(cimag(q), 2, 1), "division: %g%+gi", creal(q), cimag(q));
	volatile double inf = INFINITY, nan_ = NAN;
	double complex z = CMPLX(inf, nan_) * CMPLX(re, 0.0);
	CHECK(isinf(creal(z)) || isinf(cimag(z)), "infinite times finite is infinite");
	float complex fz = (1.0f + 2.0f * I) * (3.0f + 4.0f * I + (float)(re - 1));
	CHECK(crealf(fz) == -5 && cimagf(fz) == 10, "single precision product");
}

/* FP words in the delay slots of integer branches: taken and not, with a
 * link, a move, an add and a store in the slot, and FP words at the
 * target; integer words between FP words. Then, as uid 1000, a slot load
 * from a kernel address, a jump to one with a load in its slot and a load
 * from one between two moves: a signal for the program, nothing for the
 * kernel. */
static void delay_slots(void)
{
	volatile double one = 1.0;
	double sum, stored = 0, two = 2.0;
	uint32_t moved, link, here;
	__asm__ __volatile__(
		".set push\n\t.set noreorder\n\t"
		"bal 1f\n\t"
		" mtc1 %[x], $f4\n\t"          /* slot of a taken branch with a link */
		"1: move %[link], $ra\n\t"
		"la %[here], 1b\n\t"
		"mfc1 %[moved], $f4\n\t"
		"beq $0, $sp, 2f\n\t"          /* not taken */
		" add.d %[sum], %[a], %[a]\n\t"
		"bne $0, $sp, 2f\n\t"          /* taken, a store in the slot */
		" sdc1 %[sum], 0(%[p])\n\t"
		"nop\n"
		"2: add.d %[sum], %[sum], %[b]\n\t"
		".set pop"
		: [sum] "=&f"(sum), [moved] "=&r"(moved), [link] "=&r"(link), [here] "=&r"(here)
		: [x] "r"(0x5a5aa5a5u), [a] "f"(one), [b] "f"(two), [p] "r"(&stored)
		: "$ra", "$f4", "$f5", "memory");
	CHECK(moved == 0x5a5aa5a5u, "mtc1 in a bal slot: %#x", (unsigned)moved);
	CHECK(link == here, "bal's link %#x, its target %#x", (unsigned)link, (unsigned)here);
	CHECK(stored == 2.0, "sdc1 in a taken bne slot: %g", stored);
	CHECK(sum == 4.0, "add.d in a not-taken slot, then at the target: %g", sum);

	/* Integer words between FP words (the kernel may run them in the
	 * same trap): a load and an add, then a store, between moves. */
	uint32_t word = 0x3ff00000, out = 0, got;
	__asm__ __volatile__(
		".set push\n\t.set noreorder\n\t"
		"mtc1 $0, $f6\n\t"
		"lw %[got], 0(%[in])\n\t"
		"addiu %[got], %[got], 1\n\t"
		"mtc1 %[got], $f7\n\t"
		"sw %[got], 0(%[out])\n\t"
		"mfc1 %[got], $f6\n\t"
		".set pop"
		: [got] "=&r"(got)
		: [in] "r"(&word), [out] "r"(&out)
		: "$f6", "$f7", "memory");
	CHECK(out == 0x3ff00001 && got == 0, "load, add, store between moves: %#x %#x", (unsigned)out,
	      (unsigned)got);

	static const uintptr_t kernel = 0x80001000;
	for (int k = 0; k < 4; k++) {
		pid_t pid = fork();
		if (pid == 0) {
			if (getuid() == 0 && setuid(1000) != 0) _exit(2);
			double d = 0;
			if (k == 0)
				__asm__ __volatile__(".set push\n\t.set noreorder\n\tbeq $0, $0, 1f\n\t"
						     " ldc1 %0, 0(%1)\n1:\n\t.set pop"
						     : "=f"(d) : "r"(kernel));
			else if (k == 1)
				__asm__ __volatile__(".set push\n\t.set noreorder\n\tjalr %1\n\t"
						     " ldc1 %0, 0(%2)\n\t.set pop"
						     : "=f"(d) : "r"(kernel), "r"(&stored) : "$ra");
			else if (k == 3)
				/* A jump to an odd address with a move in its slot. */
				__asm__ __volatile__(".set push\n\t.set noreorder\n\tjr %0\n\t"
						     " mtc1 $0, $f10\n\t.set pop"
						     : : "r"((uintptr_t)&stored + 1) : "$f10");
			else {
				/* A load of kernel memory between two moves. */
				uint32_t v = 0;
				__asm__ __volatile__(".set push\n\t.set noreorder\n\tmtc1 $0, $f8\n\t"
						     "lw %0, 0(%1)\n\tmtc1 %0, $f9\n\t.set pop"
						     : "+r"(v) : "r"(kernel) : "$f8", "$f9");
				_exit(v == 0 ? 5 : 6);
			}
			_exit(d == 0 ? 3 : 4);
		}
		int st = 0;
		waitpid(pid, &st, 0);
		CHECK(WIFSIGNALED(st) && (WTERMSIG(st) == SIGSEGV || WTERMSIG(st) == SIGBUS),
		      "%s as uid 1000: status %#x",
		      k == 0 ? "slot load from a kernel address" : k == 1 ? "jump to a kernel address" :
		      k == 2 ? "load from a kernel address between moves" : "jump to an odd address",
		      (unsigned)st);
	}
}

/* The program's first FP instruction: on the box's kernel, whose emulator
   stands in for an FPU, every register half holds a signalling NaN's
   upper word and the control word is zero (a model with an FPU starts
   from what its FPU holds). */
static void first_use(void)
{
	uint32_t lo, hi, csr;
	__asm__ volatile(".set push\n\t.set hardfloat\n\tmfc1 %0, $f2\n\tmfc1 %1, $f3\n\tcfc1 %2, $31\n\t.set pop"
			 : "=r"(lo), "=r"(hi), "=r"(csr));
	struct utsname u;
	if (uname(&u) || strcmp(u.sysname, "Ulvek")) return;
	CHECK(lo == 0x7FF80000 && hi == 0x7FF80000 && csr == 0, "first use: %#x %#x, fcsr %#x", lo, hi, csr);
}

int main(void)
{
	first_use();
	arithmetic();
	conversions();
	rounding_and_flags();
	library();
	text();
	complex_numbers();
	delay_slots();
	return finish("float");
}
