/*
 * User programs for the signal-frame tests (run through user-mode.S's
 * user_enter; see user-mode.h).
 */
#include <asm/stackframe.h>

	.section .rodata.user_programs, "a"
	.balign	4

/*
 * kill(s0, s1) with recognisable values in t0-t2 (temporaries, which a
 * system call does not keep); a break 0x3fe if the
 * call returns normally; the closing break 0x3ff is the handler.
 */
	.globl	up_kill_self
	.globl	up_kill_self_end
up_kill_self:
	li	t0, 0x11111111
	li	t1, 0x22222222
	li	t2, 0x33333333
	li	v0, 4037
	move	a0, s0
	move	a1, s1
	syscall
	break	0x3fe
	break	0x3ff
up_kill_self_end:

/*
 * sigreturn on a frame the test built at s0 (the caller's sp); the
 * restored pc is the closing break.
 */
	.globl	up_sigreturn
	.globl	up_sigreturn_end
up_sigreturn:
	move	sp, s0
	li	v0, 4119
	syscall
	break	0x3fe
	break	0x3ff
up_sigreturn_end:
