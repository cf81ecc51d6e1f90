/*
 * The stub copied to each vector slot, and the common entry it jumps to:
 * saves the caller-saved registers on the interrupted kernel stack, asks
 * fault_vector_fixup for the resume address and returns there with eret.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.set	noat
	.text

	.globl	fault_vector_stub
	.globl	fault_vector_stub_end
fault_vector_stub:
	lui	k0, %hi(fault_vector_entry)
	addiu	k0, k0, %lo(fault_vector_entry)
	jr	k0
	 nop
fault_vector_stub_end:

	.ent	fault_vector_entry
fault_vector_entry:
	addiu	sp, sp, -96
	sw	AT, 16(sp)
	sw	v0, 20(sp)
	sw	v1, 24(sp)
	sw	a0, 28(sp)
	sw	a1, 32(sp)
	sw	a2, 36(sp)
	sw	a3, 40(sp)
	sw	t0, 44(sp)
	sw	t1, 48(sp)
	sw	t2, 52(sp)
	sw	t3, 56(sp)
	sw	t4, 60(sp)
	sw	t5, 64(sp)
	sw	t6, 68(sp)
	sw	t7, 72(sp)
	sw	t8, 76(sp)
	sw	t9, 80(sp)
	sw	ra, 84(sp)
	mfhi	t0
	sw	t0, 88(sp)
	mflo	t0
	sw	t0, 92(sp)

	mfc0	a0, CP0_EPC
	mfc0	a1, CP0_CAUSE
	jal	fault_vector_fixup
	 mfc0	a2, CP0_BADVADDR
	mtc0	v0, CP0_EPC

	lw	t0, 88(sp)
	mthi	t0
	lw	t0, 92(sp)
	mtlo	t0
	lw	AT, 16(sp)
	lw	v0, 20(sp)
	lw	v1, 24(sp)
	lw	a0, 28(sp)
	lw	a1, 32(sp)
	lw	a2, 36(sp)
	lw	a3, 40(sp)
	lw	t0, 44(sp)
	lw	t1, 48(sp)
	lw	t2, 52(sp)
	lw	t3, 56(sp)
	lw	t4, 60(sp)
	lw	t5, 64(sp)
	lw	t6, 68(sp)
	lw	t7, 72(sp)
	lw	t8, 76(sp)
	lw	t9, 80(sp)
	lw	ra, 84(sp)
	addiu	sp, sp, 96
	ehb
	eret
	.end	fault_vector_entry
