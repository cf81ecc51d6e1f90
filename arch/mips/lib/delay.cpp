// Busy-wait delays.
//
// The unit of every count is one iteration of a two-instruction loop: a
// branch back to itself while the counter is not zero, with the decrement
// in its delay slot. Each loop starts on an 8-byte boundary so that both
// instructions are fetched together, as during calibration. The scaling
// uses multiplications only, so a short wait costs a few instructions.
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <ulvek/export.h>

namespace {

__always_inline void delay_loop(unsigned long loops) {
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "	.align	3\n"
        "1:	bnez	%0, 1b\n"
        "	 subu	%0, 1\n"
        "	.set	pop\n"
        : "=r"(loops)
        : "0"(loops));
}

// (n * lpj * factor) >> 32: the product n * lpj is exact in 64 bits; only
// bits 32-63 of the scaled value (modulo 2^64) are the count.
__always_inline unsigned long scaled_loops(unsigned long n, u32 factor) {
    u64 product = static_cast<u64>(n) * current_cpu_data().delay_loops;
    return static_cast<unsigned long>((product * factor) >> 32);
}

}  // namespace

void __delay(unsigned long loops) { delay_loop(loops); }
EXPORT_SYMBOL(__delay);

// 0x10c7 = 2^32 / 10^6 rounded up, times the tick rate 1000.
void __udelay(unsigned long us) { delay_loop(scaled_loops(us, 0x10c7 * 1000)); }
EXPORT_SYMBOL(__udelay);

// 5 = 2^32 / 10^9 rounded up, times the tick rate 1000.
void __ndelay(unsigned long ns) { delay_loop(scaled_loops(ns, 5 * 1000)); }
EXPORT_SYMBOL(__ndelay);
