/* Cost of floating-point emulation, in guest instructions per emulated
 * instruction: a loop of one FP instruction between integer work (so each
 * one traps on its own), timed by the monotonic clock and turned into
 * instructions at the CPU's clock rate (one instruction a cycle), less the
 * same loop without the FP instruction. Pinned to CPU 0, which the other
 * CPU's idle leaves alone.
 *
 *   fpbench [-n ITERATIONS] [-m CPU_MHZ]
 */
#include <unistd.h>
#include "load.h"

static unsigned cpu_mhz = 400;

/* Elapsed instructions since an arbitrary start. */
static inline uint64_t cycles(void)
{
	return (uint64_t)now_ns() * cpu_mhz / 1000;
}

/* One loop per case; the FP instruction is the only difference. */
#define LOOP(name, fp)                                                                \
	static uint64_t name(unsigned n)                                               \
	{                                                                              \
		uint64_t c0 = cycles();                                                \
		for (unsigned i = 0; i < n; i++)                                       \
			__asm__ __volatile__(fp "\n\taddiu $t0, $t0, 1" ::: "$t0", "$f0", "$f1", \
					     "$f2", "$f3", "$f4", "$f5", "memory");       \
		return cycles() - c0;                                                  \
	}
LOOP(loop_none, "")
LOOP(loop_add_d, "add.d $f4, $f0, $f2")
LOOP(loop_c_lt_d, "c.lt.d $f0, $f2")
LOOP(loop_cvt_d_w, "cvt.d.w $f4, $f0")
LOOP(loop_add_s, "add.s $f4, $f0, $f2")
LOOP(loop_mul_d, "mul.d $f4, $f0, $f2")

/* The best of three runs, in instructions per iteration. */
static unsigned per_op(uint64_t (*loop)(unsigned), unsigned n)
{
	uint64_t best = ~0ull;
	for (int r = 0; r < 3; r++) {
		uint64_t c = loop(n);
		if (c < best)
			best = c;
	}
	return (unsigned)(best / n);
}

int main(int argc, char **argv)
{
	unsigned n = 2000;
	int opt;
	while ((opt = getopt(argc, argv, "n:m:")) != -1) {
		if (opt == 'n') {
			n = (unsigned)opt_num("fpbench", opt, optarg, 1, 1000000);
		} else if (opt == 'm') {
			cpu_mhz = (unsigned)opt_num("fpbench", opt, optarg, 1, 10000);
		} else {
			fprintf(stderr, "usage: fpbench [-n ITERATIONS] [-m CPU_MHZ]\n");
			return 2;
		}
	}
	if (pin_cpu(0))
		return 1;
	/* Operands that round: 1 + 2^-52 and 3. */
	uint32_t lo = 1, hi = 0x3ff00000, three = 0x40080000, zero = 0;
	__asm__ __volatile__("mtc1 %0, $f0\n\tmtc1 %1, $f1\n\tmtc1 %2, $f2\n\tmtc1 %3, $f3" : : "r"(lo), "r"(hi),
			     "r"(zero), "r"(three) : "$f0", "$f1", "$f2", "$f3");
	unsigned base = per_op(loop_none, n);
	static const struct {
		const char *name;
		uint64_t (*loop)(unsigned);
	} ops[] = {
		{ "add.d", loop_add_d }, { "c.lt.d", loop_c_lt_d }, { "cvt.d.w", loop_cvt_d_w },
		{ "add.s", loop_add_s }, { "mul.d", loop_mul_d },
	};
	for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; i++) {
		unsigned c = per_op(ops[i].loop, n);
		printf("fpbench: %s %u instructions per emulated instruction\n", ops[i].name, c > base ? c - base : 0);
	}
	printf("fpbench: 0 failed\n");
	return 0;
}
