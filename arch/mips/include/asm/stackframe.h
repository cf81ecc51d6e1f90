/*
 * Saving and restoring the entry_regs frame, and the interrupt-state
 * settings of the exception entries.
 *
 * The partial set is what a system call needs: sp, v0, v1, a0-a3, t9, gp,
 * ra, Status, Cause and EPC (and gpr[0] = 0); SAVE_SOME leaves EPC in v1.
 * For a system call (syscall=1) it also leaves Status in t0 and the user
 * sp in t4, temporaries a call never saves, and does not store EPC:
 * handle_sys stores it once, already past the syscall. The full set adds at, the
 * temporaries with hi and lo, and the static registers. After the partial
 * save gp holds the current thread_info.
 */
#pragma once

#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/regdef.h>
#include <asm/thread_info.h>

/* Before a new Status may be relied on. */
	.macro	status_hazard
	ssnop
	ssnop
	ssnop
	ehb
	.endm

/*
 * CU0 tells where the exception came from: set, the kernel was running and
 * the frame goes below the current sp; clear, user mode, and the frame goes
 * below this CPU's kernelsp (Context >> 23 is the byte index of its slot).
 */
	.macro	SAVE_SOME syscall=0
	.set	push
	.set	noat
	.set	noreorder
	.if	\syscall
	mfc0	t0, CP0_STATUS
	sll	k0, t0, 3
	.else
	mfc0	k0, CP0_STATUS
	sll	k0, k0, 3
	.endif
	bltz	k0, 8f
	 move	k1, sp
	mfc0	k1, CP0_CONTEXT
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
	.if	\syscall
8:	move	t4, sp
	addiu	sp, k1, -PT_SIZE
	sw	t4, PT_R29(sp)
	.else
8:	move	k0, sp
	addiu	sp, k1, -PT_SIZE
	sw	k0, PT_R29(sp)
	.endif
	sw	v1, PT_R3(sp)
	sw	zero, PT_R0(sp)
	.if	\syscall
	sw	v0, PT_R2(sp)
	sw	t0, PT_STATUS(sp)
	.else
	mfc0	v1, CP0_STATUS
	sw	v0, PT_R2(sp)
	sw	v1, PT_STATUS(sp)
	.endif
	sw	a0, PT_R4(sp)
	mfc0	v1, CP0_CAUSE
	sw	a1, PT_R5(sp)
	sw	v1, PT_CAUSE(sp)
	sw	a2, PT_R6(sp)
	mfc0	v1, CP0_EPC
	sw	a3, PT_R7(sp)
	.if	!\syscall
	sw	v1, PT_EPC(sp)
	.endif
	sw	t9, PT_R25(sp)
	sw	gp, PT_R28(sp)
	sw	ra, PT_R31(sp)
	ori	gp, sp, THREAD_MASK
	xori	gp, gp, THREAD_MASK
	.set	pop
	.endm

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	SAVE_TEMP
	mfhi	v1
	sw	t0, PT_R8(sp)
	sw	t1, PT_R9(sp)
	sw	v1, PT_HI(sp)
	mflo	v1
	sw	t2, PT_R10(sp)
	sw	t3, PT_R11(sp)
	sw	v1, PT_LO(sp)
	sw	t4, PT_R12(sp)
	sw	t5, PT_R13(sp)
	sw	t6, PT_R14(sp)
	sw	t7, PT_R15(sp)
	sw	t8, PT_R24(sp)
	.endm

	.macro	SAVE_STATIC
	sw	s0, PT_R16(sp)
	sw	s1, PT_R17(sp)
	sw	s2, PT_R18(sp)
	sw	s3, PT_R19(sp)
	sw	s4, PT_R20(sp)
	sw	s5, PT_R21(sp)
	sw	s6, PT_R22(sp)
	sw	s7, PT_R23(sp)
	sw	s8, PT_R30(sp)
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

/*
 * A system call saves no temporaries; before a path that restores the full
 * set, their slots are cleared so no kernel value reaches user space.
 */
	.macro	CLEAR_TEMP_SLOTS
	sw	zero, PT_R1(sp)
	sw	zero, PT_HI(sp)
	sw	zero, PT_LO(sp)
	sw	zero, PT_R8(sp)
	sw	zero, PT_R9(sp)
	sw	zero, PT_R10(sp)
	sw	zero, PT_R11(sp)
	sw	zero, PT_R12(sp)
	sw	zero, PT_R13(sp)
	sw	zero, PT_R14(sp)
	sw	zero, PT_R15(sp)
	sw	zero, PT_R24(sp)
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, PT_R1(sp)
	.set	pop
	.endm

	.macro	RESTORE_TEMP
	lw	t8, PT_LO(sp)
	lw	t0, PT_R8(sp)
	lw	t1, PT_R9(sp)
	mtlo	t8
	lw	t8, PT_HI(sp)
	lw	t2, PT_R10(sp)
	lw	t3, PT_R11(sp)
	mthi	t8
	lw	t4, PT_R12(sp)
	lw	t5, PT_R13(sp)
	lw	t6, PT_R14(sp)
	lw	t7, PT_R15(sp)
	lw	t8, PT_R24(sp)
	.endm

	.macro	RESTORE_STATIC
	lw	s0, PT_R16(sp)
	lw	s1, PT_R17(sp)
	lw	s2, PT_R18(sp)
	lw	s3, PT_R19(sp)
	lw	s4, PT_R20(sp)
	lw	s5, PT_R21(sp)
	lw	s6, PT_R22(sp)
	lw	s7, PT_R23(sp)
	lw	s8, PT_R30(sp)
	.endm

/*
 * Back to exception level with the frame's Status, except that the live
 * interrupt mask (bits 8-15) survives (a0, v0 and v1 are used).
 */
	.macro	RESTORE_STATUS
	.set	push
	.set	noat
	.set	noreorder
	mfc0	a0, CP0_STATUS
	ori	a0, a0, 0x1f
	xori	a0, a0, 0x1f
	mtc0	a0, CP0_STATUS
	li	v1, ST0_IM
	and	a0, a0, v1
	lw	v0, PT_STATUS(sp)
	nor	v1, zero, v1
	and	v0, v0, v1
	or	v0, v0, a0
	mtc0	v0, CP0_STATUS
	.set	pop
	.endm

/* The frame's Status as above, then the partial set, sp last. */
	.macro	RESTORE_SOME
	RESTORE_STATUS
	RESTORE_SOME_REGS
	.endm

/*
 * EPC and the partial set but sp; with keep_results=1, v0 and a3 already
 * hold the system call's results.
 */
	.macro	RESTORE_SOME_REGS keep_results=0
	lw	v1, PT_EPC(sp)
	mtc0	v1, CP0_EPC
	lw	ra, PT_R31(sp)
	lw	gp, PT_R28(sp)
	lw	t9, PT_R25(sp)
	.if	!\keep_results
	lw	a3, PT_R7(sp)
	.endif
	lw	a2, PT_R6(sp)
	lw	a1, PT_R5(sp)
	lw	a0, PT_R4(sp)
	lw	v1, PT_R3(sp)
	.if	!\keep_results
	lw	v0, PT_R2(sp)
	.endif
	.endm

	.macro	RESTORE_SP_AND_RET
	.set	push
	.set	noreorder
	lw	sp, PT_R29(sp)
	ehb
	eret
	.set	pop
	.endm

/* Kernel mode with CU0; IE, EXL, ERL and KSU cleared (interrupts off). */
	.macro	CLI
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	status_hazard
	.endm

/* Kernel mode with CU0 and IE; EXL, ERL and KSU cleared (interrupts on). */
	.macro	STI
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	status_hazard
	.endm

/* Kernel mode with CU0; IE as it was at the exception. */
	.macro	KMODE
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1e
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	status_hazard
	.endm

/* Exported function and data labels. */
	.macro	LEAF name
	.globl	\name
	.type	\name, @function
	.ent	\name, 0
\name:
	.frame	sp, 0, ra
	.endm

	.macro	NESTED name, size
	.globl	\name
	.type	\name, @function
	.ent	\name, 0
\name:
	.frame	sp, \size, ra
	.endm

	.macro	END name
	.end	\name
	.size	\name, .-\name
	.endm

	.macro	FEXPORT name
	.globl	\name
	.type	\name, @function
\name:
	.endm
