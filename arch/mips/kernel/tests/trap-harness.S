/*
 * Test fixtures for the exception road.
 *
 * trap_jmp_save/trap_jmp_resume: a saved kernel context (callee-saved
 * registers, sp, gp, ra) that a test returns to after a fault it caused on
 * purpose ended in die() or in a fatal user signal.
 *
 * The faulting instructions each carry a global label, so the tests know
 * the exact epc the oops or the fix-up must show.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.text

	.globl	trap_jmp_save
	.ent	trap_jmp_save
trap_jmp_save:
	sw	s0, 0(a0)
	sw	s1, 4(a0)
	sw	s2, 8(a0)
	sw	s3, 12(a0)
	sw	s4, 16(a0)
	sw	s5, 20(a0)
	sw	s6, 24(a0)
	sw	s7, 28(a0)
	sw	s8, 32(a0)
	sw	sp, 36(a0)
	sw	gp, 40(a0)
	sw	ra, 44(a0)
	jr	ra
	 move	v0, zero
	.end	trap_jmp_save

	.globl	trap_jmp_resume
	.ent	trap_jmp_resume
trap_jmp_resume:
	lw	s0, 0(a0)
	lw	s1, 4(a0)
	lw	s2, 8(a0)
	lw	s3, 12(a0)
	lw	s4, 16(a0)
	lw	s5, 20(a0)
	lw	s6, 24(a0)
	lw	s7, 28(a0)
	lw	s8, 32(a0)
	lw	sp, 36(a0)
	lw	gp, 40(a0)
	lw	ra, 44(a0)
	jr	ra
	 move	v0, a1
	.end	trap_jmp_resume

/* Each fixture: the faulting instruction at its label, then return. */
	.macro	fixture name, insn:vararg
	.globl	\name
	.globl	\name\()_at
	.ent	\name
\name:
	.set	noat
\name\()_at:
	\insn
	.set	at
	jr	ra
	 nop
	.end	\name
	.endm

	fixture	fx_break7, break 7
	fixture	fx_break_bug, break 12
	fixture	fx_break_hi, break 13, 0
	fixture	fx_teq, teq zero, zero, 7
	fixture	fx_teqi, teqi zero, 0
	fixture	fx_overflow, add v0, a0, a0
	fixture	fx_reserved, .word 0xfc000000
	fixture	fx_load, lw v0, 0(a0)
	fixture	fx_store, sw a1, 0(a0)

/* A load whose fault resumes at a fix-up that returns -14. */
	.globl	fx_load_fixup
	.globl	fx_load_fixup_at
	.ent	fx_load_fixup
fx_load_fixup:
fx_load_fixup_at:
	lw	v0, 0(a0)
	jr	ra
	 nop
	.end	fx_load_fixup
	.section .fixup, "ax"
1:	jr	ra
	 li	v0, -14
	.previous
	.section __ex_table, "a"
	.word	fx_load_fixup_at, 1b
	.previous

/* A load whose bus error resumes through the bus-error table. */
	.globl	fx_dbe_fixup
	.globl	fx_dbe_fixup_at
	.ent	fx_dbe_fixup
fx_dbe_fixup:
fx_dbe_fixup_at:
	lw	v0, 0(a0)
	jr	ra
	 nop
	.end	fx_dbe_fixup
	.section .fixup, "ax"
2:	jr	ra
	 li	v0, -5
	.previous
	.section __dbe_table, "a"
	.word	fx_dbe_fixup_at, 2b
	.previous

/*
 * Unaligned accesses in each delay-slot position: plain, in the slot of a
 * taken branch, in the slot of a branch not taken. v0 = the loaded value,
 * v1 = 1 when the fall-through path ran.
 */
	.macro	ua_slot name, pos, branch, insn:vararg
	.globl	ua_\name\()_\pos
	.ent	ua_\name\()_\pos
ua_\name\()_\pos:
	move	v1, zero
	\branch	zero, zero, 1f
	 \insn
	li	v1, 1
1:	jr	ra
	 nop
	.end	ua_\name\()_\pos
	.endm

	.macro	ua_fixtures name, insn:vararg
	.globl	ua_\name\()_plain
	.ent	ua_\name\()_plain
ua_\name\()_plain:
	move	v1, zero
	\insn
	jr	ra
	 nop
	.end	ua_\name\()_plain

	ua_slot	\name, taken, beq, \insn
	ua_slot	\name, fallthrough, bne, \insn
	.endm

	ua_fixtures lh, lh v0, 0(a0)
	ua_fixtures lhu, lhu v0, 0(a0)
	ua_fixtures lw, lw v0, 0(a0)
	ua_fixtures sh, sh a1, 0(a0)
	ua_fixtures sw, sw a1, 0(a0)

/*
 * run_branch_buf(buf, rs, rt, t2): runs the branch at buf with t0 = rs,
 * t1 = rt and t2 (ra = 0x1234 before it); the code at buf reports in v0 which
 * path it took (1 fall-through, 2 target) and in v1 what ra held there.
 */
	.globl	run_branch_buf
	.ent	run_branch_buf
run_branch_buf:
	addiu	sp, sp, -16
	sw	ra, 12(sp)
	sw	s0, 8(sp)
	la	s0, 1f
	move	t0, a1
	move	t1, a2
	move	t2, a3
	li	ra, 0x1234
	jr	a0
	 move	v0, zero
1:	lw	ra, 12(sp)
	lw	s0, 8(sp)
	jr	ra
	 addiu	sp, sp, 16
	.end	run_branch_buf
