// Busy-wait delays.
#include <asm/setup.h>
#include <ulvek/reboot.h>

// One iteration: a branch back to itself with the decrement in its delay slot.
void __delay(unsigned long loops) {
    __asm__ __volatile__(
        "	.set	noreorder\n"
        "1:	bnez	%0, 1b\n"
        "	 subu	%0, 1\n"
        "	.set	reorder\n"
        : "=r"(loops)
        : "0"(loops));
}

// loops = us * loops_per_jiffy * HZ / 10^6 = us * loops_per_jiffy / 1000 at
// HZ 1000, in 32.32 fixed point so no 64-bit division is needed.
void __udelay(unsigned long us) {
    unsigned long long scaled = static_cast<unsigned long long>(us) * 4294968ULL;  // 2^32 / 1000
    __delay(static_cast<unsigned long>((scaled * loops_per_jiffy) >> 32) + 1);
}
