// BMIPS4380 core specifics.
#pragma once

#define BMIPS_PRID_IMP_4380 0xa000  // PRId implementation field of the core

#ifndef __ASSEMBLER__

#include <ulvek/types.h>

extern "C" {
// Set by the platform when the chip runs both thread processors.
extern u32 bmips_smp_enabled;
// Puts an offline CPU's thread processor, parked since it went down, back
// into reset: its next start is a cold one. Does nothing to an online CPU
// or to the boot thread.
void bmips_cpu_reset(int cpu);
void bmips_forget_booted();
}

#else

// Turn on the XKS01 window (0x80000000-0xbfffffff maps physical 0-1 GiB)
// on a BMIPS4380 of revision 0x40 to 0x6f. Clobbers t0-t2.
.macro bmips_enable_xks01
	mfc0	t0, $15			/* PRId */
	andi	t1, t0, 0xff00
	li	t0, BMIPS_PRID_IMP_4380
	bne	t0, t1, 9f
	 nop
	mfc0	t0, $15
	andi	t0, t0, 0xff
	addiu	t1, t0, -0x40
	sltiu	t1, t1, 0x30		/* 0x40 <= rev <= 0x6f */
	beqz	t1, 9f
	 nop
	mfc0	t0, $22, 3
	li	t1, 0x1ff0
	li	t2, (0x120 << 4)
	nor	t1, t1, zero
	and	t0, t0, t1
	or	t0, t0, t2
	mtc0	t0, $22, 3
	ehb
9:
.endm

#endif
