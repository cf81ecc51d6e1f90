/*
 * memcpy, __copy_user, __copy_user_inatomic, memmove and __rmemcpy.
 *
 * One body copies kernel and user memory alike: no address is checked per
 * access; every access that may touch user memory has an exception-table
 * row, and a fault resumes at a fix-up that reports the bytes not copied.
 *
 * In: a0 = dst, a1 = src, a2 = n. Out: a2 = bytes not copied (0 on
 * success); memcpy also returns dst in v0. Internally a3 holds the
 * destination's end, so the count left is always a3 minus the destination
 * position of the first byte not done. t6 = 1 (the in-atomic entry) keeps
 * the destination's tail as it was after a source fault instead of zeroing
 * it. Data words live in t0-t5, t7 and t8; v1 holds a loop's end; t9 is the
 * fix-ups' scratch.
 *
 * Little-endian: "lwr r, 0(p); lwl r, 3(p)" loads the word at any p;
 * swr at p stores the low 4 - (p & 3) bytes of r up to the next boundary,
 * swl at p stores the high (p & 3) + 1 bytes of r down to the boundary.
 */
#include <asm/regdef.h>
#include "uaccess-ex.h"

	.set	noreorder
	.set	noat
	.text

	.globl	memcpy
	.ent	memcpy
memcpy:
	move	v0, a0
	.globl	__copy_user
__copy_user:
	b	.Lcopy
	 move	t6, zero
	.globl	__copy_user_inatomic
__copy_user_inatomic:
	li	t6, 1
.Lcopy:
	sltiu	t9, a2, 4
	bnez	t9, .Lbytes
	 addu	a3, a0, a2

	/* Align the destination: one unaligned source word, stored partially. */
	andi	t9, a0, 3
	beqz	t9, .Ldst_aligned
	 li	t8, 4
	EX_LOAD	lwr, t0, 0, a1
	EX_LOAD	lwl, t0, 3, a1, 1
	subu	t8, t8, t9
	EX_STORE swr, t0, 0, a0
	addu	a0, a0, t8
	addu	a1, a1, t8
	subu	a2, a2, t8

.Ldst_aligned:
	andi	t9, a1, 3
	bnez	t9, .Lsrc_unaligned
	 li	t9, -32

	/*
	 * Both aligned: 64-byte blocks, each two runs of eight loads ahead of
	 * their stores. The count is left alone inside the loop (faults work
	 * from a3 and the pointers): a fault in the second run copies the
	 * first run's bytes again, which changes nothing.
	 */
	li	t9, -64
	and	v1, a2, t9
	beqz	v1, .Lcopy32
	 addu	v1, a1, v1
1:	EX_LOAD	lw, t0, 0, a1
	EX_LOAD	lw, t1, 4, a1
	EX_LOAD	lw, t2, 8, a1
	EX_LOAD	lw, t3, 12, a1
	EX_LOAD	lw, t4, 16, a1
	EX_LOAD	lw, t5, 20, a1
	EX_LOAD	lw, t7, 24, a1
	EX_LOAD	lw, t8, 28, a1
	EX_STORE sw, t0, 0, a0
	EX_STORE sw, t1, 4, a0
	EX_STORE sw, t2, 8, a0
	EX_STORE sw, t3, 12, a0
	EX_STORE sw, t4, 16, a0
	EX_STORE sw, t5, 20, a0
	EX_STORE sw, t7, 24, a0
	EX_STORE sw, t8, 28, a0
	EX_LOAD	lw, t0, 32, a1
	EX_LOAD	lw, t1, 36, a1
	EX_LOAD	lw, t2, 40, a1
	EX_LOAD	lw, t3, 44, a1
	EX_LOAD	lw, t4, 48, a1
	EX_LOAD	lw, t5, 52, a1
	EX_LOAD	lw, t7, 56, a1
	EX_LOAD	lw, t8, 60, a1
	EX_STORE sw, t0, 32, a0
	EX_STORE sw, t1, 36, a0
	EX_STORE sw, t2, 40, a0
	EX_STORE sw, t3, 44, a0
	EX_STORE sw, t4, 48, a0
	EX_STORE sw, t5, 52, a0
	EX_STORE sw, t7, 56, a0
	EX_STORE sw, t8, 60, a0
	addiu	a1, a1, 64
	bne	a1, v1, 1b
	 addiu	a0, a0, 64
	andi	a2, a2, 63

.Lcopy32:
	sltiu	t9, a2, 32
	bnez	t9, .Lcopy16
	 nop
	EX_LOAD	lw, t0, 0, a1
	EX_LOAD	lw, t1, 4, a1
	EX_LOAD	lw, t2, 8, a1
	EX_LOAD	lw, t3, 12, a1
	EX_LOAD	lw, t4, 16, a1
	EX_LOAD	lw, t5, 20, a1
	EX_LOAD	lw, t7, 24, a1
	EX_LOAD	lw, t8, 28, a1
	EX_STORE sw, t0, 0, a0
	EX_STORE sw, t1, 4, a0
	EX_STORE sw, t2, 8, a0
	EX_STORE sw, t3, 12, a0
	EX_STORE sw, t4, 16, a0
	EX_STORE sw, t5, 20, a0
	EX_STORE sw, t7, 24, a0
	EX_STORE sw, t8, 28, a0
	addiu	a1, a1, 32
	addiu	a2, a2, -32
	addiu	a0, a0, 32

.Lcopy16:
	sltiu	t9, a2, 16
	bnez	t9, .Lcopy_words
	 nop
	EX_LOAD	lw, t0, 0, a1
	EX_LOAD	lw, t1, 4, a1
	EX_LOAD	lw, t2, 8, a1
	EX_LOAD	lw, t3, 12, a1
	EX_STORE sw, t0, 0, a0
	EX_STORE sw, t1, 4, a0
	EX_STORE sw, t2, 8, a0
	EX_STORE sw, t3, 12, a0
	addiu	a1, a1, 16
	addiu	a2, a2, -16
	addiu	a0, a0, 16

.Lcopy_words:
	li	t9, -4
	and	v1, a2, t9
	beqz	v1, .Lcopy_tail
	 addu	v1, a1, v1
1:	EX_LOAD	lw, t0, 0, a1
	addiu	a1, a1, 4
	EX_STORE sw, t0, 0, a0
	bne	a1, v1, 1b
	 addiu	a0, a0, 4
	andi	a2, a2, 3

	/*
	 * The last 1-3 bytes: load their whole (aligned) source word, move the
	 * wanted bytes to the top and store just those with one swl at the
	 * last destination byte.
	 */
.Lcopy_tail:
	beqz	a2, .Ldone
	 li	t9, 4
	EX_LOAD	lw, t0, 0, a1
	subu	t9, t9, a2
	sll	t9, t9, 3
	sllv	t0, t0, t9
	EX_STORE swl, t0, -1, a3, 1
	jr	ra
	 move	a2, zero

	/* Source unaligned, destination aligned: 16-byte blocks, then words. */
.Lsrc_unaligned:
	li	t9, -16
	and	v1, a2, t9
	beqz	v1, .Lunaligned_words
	 addu	v1, a1, v1
1:	EX_LOAD	lwr, t0, 0, a1
	EX_LOAD	lwl, t0, 3, a1, 1
	EX_LOAD	lwr, t1, 4, a1
	EX_LOAD	lwl, t1, 7, a1, 1
	EX_LOAD	lwr, t2, 8, a1
	EX_LOAD	lwl, t2, 11, a1, 1
	EX_LOAD	lwr, t3, 12, a1
	EX_LOAD	lwl, t3, 15, a1, 1
	EX_STORE sw, t0, 0, a0
	EX_STORE sw, t1, 4, a0
	EX_STORE sw, t2, 8, a0
	EX_STORE sw, t3, 12, a0
	addiu	a1, a1, 16
	addiu	a2, a2, -16
	bne	a1, v1, 1b
	 addiu	a0, a0, 16

.Lunaligned_words:
	li	t9, -4
	and	v1, a2, t9
	beqz	v1, .Lbytes
	 addu	v1, a1, v1
1:	EX_LOAD	lwr, t0, 0, a1
	EX_LOAD	lwl, t0, 3, a1, 1
	addiu	a1, a1, 4
	EX_STORE sw, t0, 0, a0
	bne	a1, v1, 1b
	 addiu	a0, a0, 4
	andi	a2, a2, 3

.Lbytes:
	beqz	a2, .Ldone
	 nop
1:	EX_LOAD	lb, t0, 0, a1
	addiu	a1, a1, 1
	EX_STORE sb, t0, 0, a0
	addiu	a2, a2, -1
	bnez	a2, 1b
	 addiu	a0, a0, 1
.Ldone:
	jr	ra
	 nop
	.end	memcpy

/*
 * A load could not reach t9. The bytes before it are readable: copy them
 * (words of the current block may have been loaded but not yet stored),
 * report the rest as not copied and, unless in-atomic, zero it at the
 * destination so the caller never sees stale kernel memory.
 */
	.section .fixup, "ax"
.Lload_fault:
	beq	a1, t9, 2f
	 nop
1:	lb	t0, 0(a1)
	addiu	a1, a1, 1
	sb	t0, 0(a0)
	bne	a1, t9, 1b
	 addiu	a0, a0, 1
2:	bnez	t6, 4f
	 subu	a2, a3, a0
	beq	a0, a3, 4f
	 nop
3:	sb	zero, 0(a0)
	addiu	a0, a0, 1
	bne	a0, a3, 3b
	 nop
4:	jr	ra
	 nop

/* A store could not reach t9: everything from there on is not copied. */
.Lstore_fault:
	jr	ra
	 subu	a2, a3, t9
	.previous

/*
 * memmove: memcpy when the ranges do not overlap, otherwise __rmemcpy
 * copies byte by byte in the direction that reads each byte before it is
 * overwritten.
 */
	.text
	.globl	memmove
	.ent	memmove
memmove:
	addu	t0, a0, a2
	addu	t1, a1, a2
	sltu	t0, a1, t0
	sltu	t1, a0, t1
	and	t0, t0, t1
	beqz	t0, memcpy
	 nop
	beqz	a2, 2f
	 move	v0, a0
	.globl	__rmemcpy
__rmemcpy:
	sltu	t0, a1, a0
	beqz	t0, 1f
	 nop
	/* Source below destination: backwards. */
	addu	a0, a0, a2
	addu	a1, a1, a2
3:	lb	t1, -1(a1)
	addiu	a1, a1, -1
	addiu	a2, a2, -1
	sb	t1, -1(a0)
	bnez	a2, 3b
	 addiu	a0, a0, -1
	jr	ra
	 nop
1:	lb	t1, 0(a1)
	addiu	a1, a1, 1
	addiu	a2, a2, -1
	sb	t1, 0(a0)
	bnez	a2, 1b
	 addiu	a0, a0, 1
2:	jr	ra
	 nop
	.end	memmove
