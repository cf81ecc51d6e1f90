/*
 * Exception-table rows for the copy and fill routines.
 *
 * EX_LOAD/EX_STORE emit one access (exactly one instruction in .text, so
 * computed jumps into unrolled runs stay valid), a fix-up stub that puts the
 * first byte the access could not reach in t9, and the table row. The stub
 * derives that byte from the instruction itself: the faulting word of a
 * partial-word access is the one the access touches, so no fault address
 * needs to be handed over by the fault handler.
 *
 *   EX_LOAD/EX_STORE  insn reg off base [left]
 *   "left" marks lwl/swl, whose bytes start at the aligned word below
 *   off(base); every other access starts at off(base).
 */
#pragma once

	.macro	__ex_row insn, reg, off, base, target, left=0
9:	\insn	\reg, \off(\base)
	.section .fixup, "ax"
10:	addiu	t9, \base, \off
	.if	\left
	srl	t9, t9, 2
	sll	t9, t9, 2
	.endif
	j	\target
	 nop
	.previous
	.section __ex_table, "a"
	.word	9b, 10b
	.previous
	.endm

	.macro	EX_LOAD insn, reg, off, base, left=0
	__ex_row \insn, \reg, \off, \base, .Lload_fault, \left
	.endm

	.macro	EX_STORE insn, reg, off, base, left=0
	__ex_row \insn, \reg, \off, \base, .Lstore_fault, \left
	.endm
