/*
 * __strnlen_user_asm (also __strnlen_kernel_asm): a0 = string, a1 = n.
 * Returns the index of the NUL + 1 when a NUL lies in the first n bytes,
 * else n + 1; 0 when the address is outside the thread's limit or a byte
 * cannot be read. The _nocheck forms skip the limit check.
 */
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include "user-ex.h"

	.set	noreorder
	.text

	.globl	__strnlen_user_asm
	.globl	__strnlen_kernel_asm
	.ent	__strnlen_user_asm
__strnlen_user_asm:
__strnlen_kernel_asm:
	lw	v0, TI_USER_LIMIT(gp)
	and	v0, a0, v0
	bnez	v0, .Lfault
	 nop

	.globl	__strnlen_user_nocheck_asm
	.globl	__strnlen_kernel_nocheck_asm
__strnlen_user_nocheck_asm:
__strnlen_kernel_nocheck_asm:
	move	v0, a0
	addu	a1, a0, a1
	/* A limit of 0 reads no byte: v1 must already say "no NUL seen". */
	li	v1, 1
1:	beq	v0, a1, 2f
	 nop
	EX	lb, v1, 0, v0, .Lfault
	bnez	v1, 1b
	 addiu	v0, v0, 1
2:	subu	v0, v0, a0
	/* Reaching n without a NUL answers n + 1. */
	bnez	v1, 3f
	 nop
	jr	ra
	 nop
3:	jr	ra
	 addiu	v0, v0, 1
.Lfault:
	jr	ra
	 move	v0, zero
	.end	__strnlen_user_asm
