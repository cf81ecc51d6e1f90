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
	/* Bytes up to a word boundary. */
1:	andi	t0, v0, 3
	beqz	t0, 4f
	 nop
	beq	v0, a1, 2f
	 nop
	EX	lb, v1, 0, v0, .Lfault
	bnez	v1, 1b
	 addiu	v0, v0, 1
	b	2f
	 nop
	/*
	 * Whole words: an aligned word never straddles a page, so it faults
	 * exactly when its first byte would. A word holds a NUL when
	 * (w - 0x01010101) & ~w & 0x80808080 is not zero. Single words run up
	 * to a 16-byte boundary and after the last whole block of four; the
	 * blocks lie in one page too, and the OR of their words' tests finds a
	 * NUL in any of them.
	 */
4:	lui	t3, 0x0101
	ori	t3, t3, 0x0101
	sll	t4, t3, 7
5:	subu	t0, a1, v0
	sltiu	t1, t0, 4
	bnez	t1, 6f
	 andi	t1, v0, 15
	bnez	t1, 10f
	 sltiu	t1, t0, 16
	beqz	t1, 7f
	 nop
10:	EX	lw, t1, 0, v0, .Lfault
	subu	t2, t1, t3
	nor	t5, t1, zero
	and	t2, t2, t5
	and	t2, t2, t4
	beqz	t2, 5b
	 addiu	v0, v0, 4
	b	6f
	 addiu	v0, v0, -4
	/* t7 = the start of the last whole block. */
7:	li	t7, -16
	and	t0, t0, t7
	addu	t7, v0, t0
	addiu	t7, t7, -16
8:	EX	lw, t1, 0, v0, .Lfault
	EX	lw, t5, 4, v0, .Lfault
	EX	lw, t6, 8, v0, .Lfault
	EX	lw, t8, 12, v0, .Lfault
	subu	t0, t1, t3
	nor	t1, t1, zero
	and	t0, t0, t1
	subu	t2, t5, t3
	nor	t5, t5, zero
	and	t2, t2, t5
	or	t0, t0, t2
	subu	t2, t6, t3
	nor	t6, t6, zero
	and	t2, t2, t6
	or	t0, t0, t2
	subu	t2, t8, t3
	nor	t8, t8, zero
	and	t2, t2, t8
	or	t0, t0, t2
	and	t0, t0, t4
	/* A NUL in the block: its bytes one at a time. */
	bnez	t0, 6f
	 nop
	bne	v0, t7, 8b
	 addiu	v0, v0, 16
	/* Fewer than 16 bytes left: single words again. */
	b	5b
	 nop
	/* The tail, or the word that holds the NUL, a byte at a time. */
6:	beq	v0, a1, 2f
	 nop
	EX	lb, v1, 0, v0, .Lfault
	bnez	v1, 6b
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
