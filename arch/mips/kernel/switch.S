/*
 * The register-level context switch, and the first steps of a new kernel
 * thread.
 *
 * resume(prev, next, next_ti, fp_save) stores prev's stack pointer, return
 * address and Status, and loads next's. It returns prev in v0 on next's
 * stack, at next's saved return address. It keeps no callee-saved
 * register: its one caller (switch_resume in asm/switch_to.h) tells the
 * compiler they are all clobbered, so the scheduler's own frame holds
 * them, once. A new kernel thread finds its function and argument in s0
 * and s1. This core has no FPU, so fp_save is never set and nothing is
 * saved for it.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

#define TI_CPU 12

	.set	noreorder
	.text

	.globl	resume
	.ent	resume
resume:
	mfc0	t1, CP0_STATUS
	sw	t1, THREAD_STATUS(a0)
	sw	sp, THREAD_SP(a0)
	sw	ra, THREAD_RA(a0)

	move	gp, a2
	lw	sp, THREAD_SP(a1)
	lw	ra, THREAD_RA(a1)
	lw	s0, THREAD_S0 + 0(a1)
	lw	s1, THREAD_S0 + 4(a1)

	/* kernelsp[cpu] = the new stack top less 32 bytes. */
	addiu	t0, a2, THREAD_SIZE - 32
	lw	t2, TI_CPU(a2)
	sll	t2, t2, 2
	la	t3, kernelsp
	addu	t3, t3, t2
	sw	t0, 0(t3)

	/* next's Status, but this CPU's interrupt mask and enable bits. */
	lw	t0, THREAD_STATUS(a1)
	li	t2, 0xff01
	and	t1, t1, t2
	nor	t2, zero, t2
	and	t0, t0, t2
	or	t0, t0, t1
	mtc0	t0, CP0_STATUS
	ehb
	jr	ra
	 move	v0, a0
	.end	resume
