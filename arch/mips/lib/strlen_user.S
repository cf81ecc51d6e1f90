/*
 * __strlen_user_asm (also __strlen_kernel_asm): a0 = string. Returns the
 * length including the NUL, or 0 when the address is outside the thread's
 * limit or a byte cannot be read.
 */
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include "user-ex.h"

	.set	noreorder
	.text

	.globl	__strlen_user_asm
	.globl	__strlen_kernel_asm
	.ent	__strlen_user_asm
__strlen_user_asm:
__strlen_kernel_asm:
	lw	v0, TI_USER_LIMIT(gp)
	and	v0, a0, v0
	bnez	v0, .Lfault
	 move	v0, a0
1:	EX	lb, v1, 0, v0, .Lfault
	bnez	v1, 1b
	 addiu	v0, v0, 1
	jr	ra
	 subu	v0, v0, a0
.Lfault:
	jr	ra
	 move	v0, zero
	.end	__strlen_user_asm
