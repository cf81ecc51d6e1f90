/*
 * The stub copied to each vector slot, and the common entry it jumps to:
 * saves the caller-saved registers on the interrupted kernel stack, asks
 * fault_vector_fixup for the resume address and returns there with eret.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include "tests/kernel/test-frame.h"

	.set	noreorder
	.set	noat
	.text

	vector_stub fault_vector_stub, fault_vector_entry

	.ent	fault_vector_entry
fault_vector_entry:
	test_frame_save

	mfc0	a0, CP0_EPC
	mfc0	a1, CP0_CAUSE
	jal	fault_vector_fixup
	 mfc0	a2, CP0_BADVADDR
	mtc0	v0, CP0_EPC

	test_frame_restore
	ehb
	eret
	.end	fault_vector_entry
