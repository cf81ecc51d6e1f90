/*
 * Running a few instructions in user mode from the test image.
 *
 * user_enter(frame) leaves the kernel through the exception return with
 * the frame the caller built (a user-mode Status and epc); the program
 * comes back into the kernel through its exceptions and system calls.
 *
 * The programs live in read-only data: they are copied to a user page and
 * never run from kernel text. Each ends in a break, whose SIGTRAP brings
 * the test back (see user-mode.cpp).
 */
#include <asm/stackframe.h>

	.set	noreorder
	.text

LEAF user_enter
	move	sp, a0
	ori	gp, sp, THREAD_MASK
	j	restore_all
	 xori	gp, gp, THREAD_MASK
END user_enter

	.section .rodata.user_programs, "a"
	.balign	4

	.macro	program name
	.globl	up_\name
	.globl	up_\name\()_end
up_\name:
	.endm
	.macro	end_program name
	break	0x3ff
up_\name\()_end:
	.endm

/* One system call with the registers as given. */
	program	syscall
	syscall
	end_program syscall

/* s0 system calls of number s1 with argument s2; then s0 = 0. */
	program	syscall_loop
1:	beqz	s0, 2f
	 move	v0, s1
	move	a0, s2
	syscall
	b	1b
	 addiu	s0, s0, -1
2:	end_program syscall_loop

/* The same loop without the system call. */
	program	empty_loop
1:	beqz	s0, 2f
	 move	v0, s1
	move	a0, s2
	nop
	b	1b
	 addiu	s0, s0, -1
2:	end_program empty_loop

/* The empty loop with a trapping FP move each time, to a callee-saved register and to a temporary. */
	.set	push
	.set	hardfloat
	program	fp_move_s_loop
1:	beqz	s0, 2f
	 move	v0, s1
	mfc1	s2, $f0
	b	1b
	 addiu	s0, s0, -1
2:	end_program fp_move_s_loop

	program	fp_move_t_loop
1:	beqz	s0, 2f
	 move	v0, s1
	mfc1	a0, $f0
	b	1b
	 addiu	s0, s0, -1
2:	end_program fp_move_t_loop
	.set	pop

/* Jump to a0. */
	program	jump
	jr	a0
	 nop
	end_program jump

/* Load the word at a0 + 1 into v1 (misaligned when a0 is). */
	program	load_a0
	lw	v1, 1(a0)
	end_program load_a0

	program	reserved
	.word	0xfc000000
	end_program reserved

	program	cp0
	mfc0	v1, $12
	end_program cp0

/* A coprocessor-2 move (mfc2 v1, $0): no such unit on this processor. */
	program	cop2
	.word	0x48030000
	end_program cop2

	program	fpu
	.set	push
	.set	hardfloat
	mtc1	zero, $f0
	.set	pop
	end_program fpu

	program	trap
	teq	zero, zero, 3
	end_program trap

/*
 * One trap's run of FP words mixing those whose integer register the light
 * entry keeps in its frame (t0, v1) with those it hands to the full path
 * (s0, s1): 3 + 5 converted, added and converted back into both s1 and v1.
 */
	program	fp_mixed
	.set	push
	.set	hardfloat
	li	t0, 3
	li	s0, 5
	mtc1	t0, $f0
	mtc1	s0, $f2
	cvt.d.w	$f4, $f0
	cvt.d.w	$f6, $f2
	add.d	$f8, $f4, $f6
	cvt.w.d	$f10, $f8
	mfc1	s1, $f10
	mfc1	v1, $f10
	/* The branch ends the light run: the full path takes it. */
	c.eq.d	$f8, $f8
	bc1t	1f
	 nop
	li	v1, 0
1:	.set	pop
	end_program fp_mixed

/* An enabled overflow in a run: SIGFPE at the multiply (word 8). */
	program	fp_overflow
	.set	push
	.set	hardfloat
	li	t0, 0x200
	ctc1	t0, $31
	li	t0, 0x8800759c
	li	t1, 0x7e37e43c
	mtc1	t0, $f0
	mtc1	t1, $f1
	mul.d	$f2, $f0, $f0
	.set	pop
	end_program fp_overflow

	program	divzero
	break	7
	end_program divzero

	.set	push
	.set	mips32r2
/* The thread pointer: fast path, from a delay slot, another register. */
	program	rdhwr_fast
	rdhwr	v1, $29
	end_program rdhwr_fast

	program	rdhwr_slot
	b	1f
	 rdhwr	v1, $29
	li	v1, 0
1:	end_program rdhwr_slot

	program	rdhwr_other
	rdhwr	v1, $5
	end_program rdhwr_other
	.set	pop

/* sysmips(7, 1): fix up this task's misaligned accesses, then lw at a0+1. */
	program	fixade_load
	li	v0, 4149
	move	s1, a0
	li	a0, 7
	li	a1, 1
	syscall
	lw	v1, 1(s1)
	end_program fixade_load
