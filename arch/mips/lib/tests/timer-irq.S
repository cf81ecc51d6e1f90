/*
 * The stub copied to the boot CPU's interrupt vector slots, and the entry
 * it jumps to: saves the frame, runs timer_irq_dispatch as ordinary kernel
 * code (IE, EXL, ERL and KSU clear, so the routines under test may save
 * and restore the interrupt state freely), then puts Status back as the
 * exception left it (EXL set) before EPC is restored and eret returns.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include "tests/kernel/test-frame.h"

	.set	noreorder
	.set	noat
	.text

	vector_stub timer_irq_stub, timer_irq_entry

	.ent	timer_irq_entry
timer_irq_entry:
	test_frame_save
	mfc0	k0, CP0_EPC
	sw	k0, TEST_FRAME_EXTRA(sp)
	mfc0	k0, CP0_STATUS
	sw	k0, TEST_FRAME_EXTRA + 4(sp)
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	mtc0	k0, CP0_STATUS
	ehb
	jal	timer_irq_dispatch
	 mfc0	a0, CP0_CAUSE
	lw	k0, TEST_FRAME_EXTRA + 4(sp)
	mtc0	k0, CP0_STATUS
	ehb
	lw	k0, TEST_FRAME_EXTRA(sp)
	mtc0	k0, CP0_EPC
	test_frame_restore
	ehb
	eret
	.end	timer_irq_entry
