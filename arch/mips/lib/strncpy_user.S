/*
 * __strncpy_from_user_asm (also __strncpy_from_kernel_asm): a0 = dst,
 * a1 = src, a2 = count (at least 1). Copies bytes, the NUL too, until a NUL
 * has been stored or count bytes have been copied; returns the bytes copied
 * before the NUL (or count). -EFAULT when the source is outside the
 * thread's limit, when a byte cannot be read, or when the bytes read cross
 * the user/kernel boundary at 0x80000000. The _nocheck forms skip only the
 * limit check.
 */
#include <asm/regdef.h>
#include <asm/uaccess.h>
#include <asm/errno.h>
#include "user-ex.h"

	.set	noreorder
	.text

	.globl	__strncpy_from_user_asm
	.globl	__strncpy_from_kernel_asm
	.ent	__strncpy_from_user_asm
__strncpy_from_user_asm:
__strncpy_from_kernel_asm:
	lw	v0, TI_USER_LIMIT(gp)
	and	v0, a1, v0
	bnez	v0, .Lfault
	 nop

	.globl	__strncpy_from_user_nocheck_asm
	.globl	__strncpy_from_kernel_nocheck_asm
__strncpy_from_user_nocheck_asm:
__strncpy_from_kernel_nocheck_asm:
	move	t0, a1
	move	v0, zero
1:	EX	lbu, v1, 0, a1, .Lfault
	sb	v1, 0(a0)
	beqz	v1, 2f
	 addiu	a1, a1, 1
	addiu	v0, v0, 1
	bne	v0, a2, 1b
	 addiu	a0, a0, 1
2:	/* Both ends of what was read must lie on the same side of 0x80000000. */
	addu	t1, t0, v0
	xor	t1, t1, t0
	bltz	t1, .Lfault
	 nop
	jr	ra
	 nop
.Lfault:
	jr	ra
	 li	v0, -EFAULT
	.end	__strncpy_from_user_asm
