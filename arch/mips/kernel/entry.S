/*
 * The way back from an exception, an interrupt or a system call: pending
 * work (reschedule, signals, system-call tracing) on the way to user mode,
 * then the register restore and eret. Every path expects sp at the
 * entry_regs frame and gp at the current thread_info.
 */
#include <asm/stackframe.h>

	.set	noreorder
	.text

LEAF ret_from_exception
	CLI
	b	__ret_from_irq
	 nop
END ret_from_exception

LEAF ret_from_irq
	sw	s0, TI_REGS(gp)
	FEXPORT __ret_from_irq
	FEXPORT resume_userspace_check
	/* Kernel code is never pre-empted on its way back. */
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, KSU_USER_BIT
	beqz	t0, restore_all
	 nop
	FEXPORT resume_userspace
	CLI
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, TF_WORK_MASK
	bnez	t0, work_pending
	 nop
	b	restore_all
	 nop
END ret_from_irq

/*
 * The scheduler's finishing step and the system-call tracer are referenced
 * weakly: an image without them skips the calls.
 */
	.macro	call_weak fn
	la	t9, \fn
	beqz	t9, 9f
	 nop
	jalr	t9
	 nop
9:
	.endm
	.weak	schedule_tail
	.weak	syscall_trace_leave
	.weak	schedule

LEAF ret_from_kernel_thread
	call_weak schedule_tail
	jalr	s0
	 move	a0, s1
	/* A function that returns without having become a user program
	   (exec) ends the thread here: its frame holds no user context. */
	jal	kernel_thread_return
	 move	a0, v0
	b	syscall_exit
	 nop
END ret_from_kernel_thread

LEAF ret_from_fork
	call_weak schedule_tail
	FEXPORT syscall_exit
	CLI
	lw	a2, TI_FLAGS(gp)
	li	t0, TF_ALL_WORK_MASK
	and	t0, a2, t0
	bnez	t0, syscall_exit_work
	 nop
	FEXPORT restore_all
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	FEXPORT restore_partial
	RESTORE_SOME
	RESTORE_SP_AND_RET
END ret_from_fork

/*
 * A system call's exit with work to do (handle_sys leaves its fast exit
 * here with a2 = the flags and interrupts off): signal delivery and
 * tracers see the static registers, and the unsaved temporaries' slots
 * are cleared.
 */
LEAF syscall_exit_partial_work
	SAVE_STATIC
	CLEAR_TEMP_SLOTS
	FEXPORT syscall_exit_work
	lw	t0, PT_STATUS(sp)
	andi	t0, t0, KSU_USER_BIT
	beqz	t0, restore_all
	 nop
	li	t0, TF_SYSCALL_EXIT_WORK
	and	t0, a2, t0
	beqz	t0, work_pending
	 nop
	STI
	move	a0, sp
	call_weak syscall_trace_leave
	b	resume_userspace
	 nop
END syscall_exit_partial_work

/* a2 = the thread flags, interrupts off. */
LEAF work_pending
	andi	t0, a2, 1 << TF_RESCHEDULE
	beqz	t0, work_notifysig
	 nop
	FEXPORT work_resched
	call_weak schedule
	CLI
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, TF_WORK_MASK
	beqz	t0, restore_all
	 nop
	andi	t0, a2, 1 << TF_RESCHEDULE
	bnez	t0, work_resched
	 nop
	FEXPORT work_notifysig
	move	a0, sp
	jal	do_notify_resume
	 li	a1, 0
	b	resume_userspace_check
	 nop
END work_pending
