/*
 * System-call entry in the o32 convention: number in v0, arguments 1-4 in
 * a0-a3 and 5-8 on the user stack at sp + 16 ... sp + 28; result in v0 and
 * the error flag in a3.
 */
#include <asm/errno.h>
#include <asm/stackframe.h>
#include <asm/unistd.h>

	.set	noreorder
	.text

/*
 * The result convention: -1133 .. -1 is an error (v0 = the positive error,
 * a3 = 1, the number as it stands kept in gpr[0] for restarts); anything
 * else is a success (a3 = 0).
 */
	.macro	store_result
	sltiu	t0, v0, -1133
	bnez	t0, 8f
	 sw	zero, PT_R7(sp)
	lw	t1, PT_R2(sp)
	li	t0, 1
	negu	v0, v0
	sw	t1, PT_R0(sp)
	sw	t0, PT_R7(sp)
8:	sw	v0, PT_R2(sp)
	.endm

	.align	5
NESTED handle_sys, PT_SIZE
	SAVE_SOME syscall=1
	/*
	 * Kernel mode with interrupts on. The dispatch below touches only
	 * unmapped memory, so it stands in for the hazard barrier: the first
	 * mapped access (a user address) comes after it.
	 */
	lui	t1, %hi(ST0_CU0)
	or	t0, t0, t1
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	/* Every return, failures included, resumes after the syscall. */
	addiu	t0, v0, -NR_SYSCALL_BASE
	addiu	t1, v1, 4
	sltiu	t3, t0, NR_syscalls
	beqz	t3, illegal_syscall
	 sw	t1, PT_EPC(sp)
	sll	t0, t0, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t2, %lo(sys_call_table)(t1)
	beqz	t2, illegal_syscall
	 sw	a3, PT_R26(sp)

	/*
	 * Arguments 5-8, whatever the call takes, from a user stack. Both
	 * ends of the 32 bytes are checked against the address limit before
	 * the first load: a stack pointer in kernel space (a device register
	 * in the unmapped segments, or one that wraps) must never be read on
	 * the caller's behalf. t4 holds the user sp since the save.
	 */
load_args:
	lw	t3, TI_USER_LIMIT(gp)
	addiu	t0, t4, 32
	or	t0, t0, t4
	and	t0, t0, t3
	bnez	t0, bad_stack
	 lui	t1, TF_SYSCALL_ENTRY_WORK >> 16
1:	lw	t5, 16(t4)
2:	lw	t6, 20(t4)
3:	lw	t7, 24(t4)
4:	lw	t8, 28(t4)
	.section __ex_table, "a"
	.word	1b, bad_stack
	.word	2b, bad_stack
	.word	3b, bad_stack
	.word	4b, bad_stack
	.previous
	sw	t5, PT_ARG4(sp)
	sw	t6, PT_ARG5(sp)
	lw	t0, TI_FLAGS(gp)
	ori	t1, t1, TF_SYSCALL_ENTRY_WORK & 0xffff
	and	t0, t0, t1
	bnez	t0, syscall_trace_entry
	 sw	t8, PT_ARG7(sp)

	/* The traced path stores word 6 itself. */
	jalr	t2
	 sw	t7, PT_ARG6(sp)
	/* The result convention in registers; the frame gets them only if work is pending. */
	sltiu	t0, v0, -1133
	bnez	t0, syscall_exit_fast
	 move	a3, zero
	lw	t1, PT_R2(sp)
	li	a3, 1
	negu	v0, v0
	sw	t1, PT_R0(sp)

	/*
	 * The untraced exit, v0 and a3 the results. Exception level keeps
	 * interrupts off for the work test (still in kernel mode, CU0 set);
	 * the temporaries, at, hi and lo, never saved, go back to user space
	 * cleared rather than holding whatever the kernel left in them, and
	 * clearing them covers the hazard before the test.
	 */
syscall_exit_fast:
	mfc0	a1, CP0_STATUS
	ori	a1, a1, ST0_EXL
	mtc0	a1, CP0_STATUS
	.set	push
	.set	noat
	move	$1, zero
	.set	pop
	mult	zero, zero
	move	t2, zero
	move	t3, zero
	move	t4, zero
	move	t5, zero
	move	t6, zero
	move	t7, zero
	move	t8, zero
	lw	a2, TI_FLAGS(gp)
	li	t0, TF_ALL_WORK_MASK
	and	t0, a2, t0
	bnez	t0, syscall_exit_fast_work
	 move	t1, zero
	/*
	 * The frame's Status with the live interrupt mask (interrupts are
	 * off, so the user-mode bits are safe to set now). a1 holds the live
	 * Status as written above: nothing changes it with interrupts off.
	 * The merge runs in a0 and v1, which the restore reloads; t0 is
	 * already zero (the work test found no work).
	 */
	lw	v1, PT_STATUS(sp)
	xor	a0, a1, v1
	andi	a0, a0, ST0_IM
	xor	v1, v1, a0
	mtc0	v1, CP0_STATUS
	RESTORE_SOME_REGS keep_results=1
	/* The restores above cover the hazards before the eret. */
	lw	sp, PT_R29(sp)
	eret

/*
 * Work pending: out of exception level with interrupts off, and the
 * results into the frame. The frame stores that follow (here and in
 * syscall_exit_partial_work) touch only the unmapped kernel stack, so
 * they cover the hazard.
 */
syscall_exit_fast_work:
	mfc0	t0, CP0_STATUS
	xori	t0, t0, ST0_EXL
	mtc0	t0, CP0_STATUS
	sw	v0, PT_R2(sp)
	j	syscall_exit_partial_work
	 sw	a3, PT_R7(sp)

/* Tracers, audit and seccomp: the full exit path, static registers saved. */
syscall_trace_entry:
	sw	t7, PT_ARG6(sp)
	SAVE_STATIC
	CLEAR_TEMP_SLOTS
	la	t9, syscall_trace_enter
	beqz	t9, 5f
	 move	s0, t2
	lw	a1, PT_R2(sp)
	li	t0, NR_SYSCALL_BASE
	bne	a1, t0, 6f
	 move	a0, sp
	lw	a1, PT_R4(sp)
6:	jalr	t9
	 nop
	/* Negative: skipped; the tracer left the result in the frame. */
	bltz	v0, 7f
	 move	t2, s0
	lw	a0, PT_R4(sp)
	lw	a1, PT_R5(sp)
	lw	a2, PT_R6(sp)
	lw	a3, PT_R7(sp)
	RESTORE_STATIC
5:	jalr	t2
	 nop
	store_result
7:	j	syscall_exit
	 nop

/*
 * A number past the table runs as a call no service owns: a tracer still
 * sees its entry and its exit (ENOSYS), so the two never fall out of step.
 */
illegal_syscall:
	lui	t2, %hi(sys_ni_syscall)
	addiu	t2, t2, %lo(sys_ni_syscall)
	b	load_args
	 sw	a3, PT_R26(sp)
bad_stack:
	li	v0, EFAULT
	b	syscall_exit_fast
	 li	a3, 1
END handle_sys

/*
 * Call 4000, the indirect call: runs on handle_sys's frame (sp), shifts the
 * arguments down by one and jumps to the named call, whose result goes
 * straight back to handle_sys.
 */
LEAF sys_syscall
	addiu	t0, a0, -NR_SYSCALL_BASE
	sltiu	v0, t0, NR_syscalls
	beqz	v0, 1f
	 sll	t1, t0, 2
	beqz	t0, 1f
	 lui	t2, %hi(sys_call_table)
	addu	t2, t2, t1
	lw	t2, %lo(sys_call_table)(t2)
	beqz	t2, 1f
	 sw	a0, PT_R2(sp)
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, PT_ARG4(sp)
	lw	t4, PT_ARG5(sp)
	lw	t5, PT_ARG6(sp)
	lw	t6, PT_ARG7(sp)
	sw	a0, PT_R4(sp)
	sw	a1, PT_R5(sp)
	sw	a2, PT_R6(sp)
	sw	a3, PT_R7(sp)
	sw	a3, PT_R26(sp)
	sw	t4, PT_ARG4(sp)
	sw	t5, PT_ARG5(sp)
	jr	t2
	 sw	t6, PT_ARG6(sp)
1:	jr	ra
	 li	v0, -ENOSYS
END sys_syscall

/*
 * fork and clone: the child copies the caller's frame, so the static
 * registers go into it first (and the unsaved temporaries are cleared).
 */
	.macro	fork_wrapper name, target
LEAF \name
	SAVE_STATIC
	CLEAR_TEMP_SLOTS
	la	t9, \target
	beqz	t9, 1f
	 nop
	jr	t9
	 nop
1:	jr	ra
	 li	v0, -ENOSYS
END \name
	.weak	\target
	.endm

	fork_wrapper __sys_fork, sys_fork
	fork_wrapper __sys_clone, sys_clone

/* sysmips keeps the static registers for its atomic-set exit. */
LEAF sys_sysmips
	SAVE_STATIC
	j	__sys_sysmips
	 nop
END sys_sysmips

/* Leaves a system call through the full exit with the frame as it is. */
LEAF syscall_exit_from
	move	sp, a0
	ori	gp, sp, THREAD_MASK
	j	syscall_exit
	 xori	gp, gp, THREAD_MASK
END syscall_exit_from

	.weak	syscall_trace_enter
