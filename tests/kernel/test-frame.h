/*
 * The pieces of the test-only exception entries.
 *
 * vector_stub emits name .. name_end: four words, copied over a vector
 * slot, that jump to target (through k0, which the interrupted kernel code
 * never holds).
 *
 * The register frame: every register a
 * C call may change (AT, v0-v1, a0-a3, t0-t9, ra, hi, lo) saved below the
 * interrupted kernel stack, above the callee's 16-byte argument area.
 * TEST_FRAME_SIZE leaves two words (TEST_FRAME_EXTRA) for the entry's own
 * use. Clobbers t0 (saved first, restored last).
 */
#pragma once

#define TEST_FRAME_SIZE 104
#define TEST_FRAME_EXTRA 96

	.macro	vector_stub name, target
	.globl	\name
	.globl	\name\()_end
\name:
	lui	k0, %hi(\target)
	addiu	k0, k0, %lo(\target)
	jr	k0
	 nop
\name\()_end:
	.endm

	.macro	test_frame_save
	addiu	sp, sp, -TEST_FRAME_SIZE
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
	.endm

	.macro	test_frame_restore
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
	addiu	sp, sp, TEST_FRAME_SIZE
	.endm
