/*
 * Exception-table rows for the user-string routines, whose fix-ups need no
 * fault address: EX insn reg off base fixup.
 */
#pragma once

	.macro	EX insn, reg, off, base, fixup
9:	\insn	\reg, \off(\base)
	.section __ex_table, "a"
	.word	9b, \fixup
	.previous
	.endm
