/*
 * memset and __bzero.
 *
 * __bzero: a0 = dst, a1 = a word of the fill byte (0 for the user-clear
 * operation), a2 = n; returns in a2 the bytes not set. memset replicates
 * its byte and falls into it, returning dst in v0. Every store has an
 * exception-table row; a3 holds the end, so a fault reports a3 minus the
 * first byte the faulting store could not reach.
 */
#include <asm/regdef.h>
#include "uaccess-ex.h"

	.set	noreorder
	.set	noat
	.text

	.globl	memset
	.ent	memset
memset:
	move	v0, a0
	andi	a1, a1, 0xff
	beqz	a1, __bzero
	 sll	t1, a1, 8
	or	a1, a1, t1
	sll	t1, a1, 16
	or	a1, a1, t1

	.globl	__bzero
__bzero:
	sltiu	t0, a2, 4
	bnez	t0, .Lset_bytes
	 addu	a3, a0, a2

	/* Up to the next word boundary with one partial store. */
	andi	t0, a0, 3
	beqz	t0, .Laligned
	 li	t1, 4
	EX_STORE swr, a1, 0, a0
	subu	t0, t1, t0
	addu	a0, a0, t0
	subu	a2, a2, t0

.Laligned:
	/* 64-byte blocks. */
	li	t0, -64
	and	v1, a2, t0
	beqz	v1, .Lwords
	 addu	v1, a0, v1
1:	.irp	off, 0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
	EX_STORE sw, a1, \off, a0
	.endr
	addiu	a0, a0, 64
	bne	a0, v1, 1b
	 nop

	/*
	 * The 0-15 remaining words: jump into the tail of an unrolled run of
	 * sixteen stores, each addressed back from the advanced pointer.
	 */
.Lwords:
	andi	t0, a2, 0x3c
	la	t1, 2f
	subu	t1, t1, t0
	jr	t1
	 addu	a0, a0, t0
	.irp	off, -64, -60, -56, -52, -48, -44, -40, -36, -32, -28, -24, -20, -16, -12, -8, -4
	EX_STORE sw, a1, \off, a0
	.endr
2:	/* The last 1-3 bytes: one swl at the last byte. */
	andi	a2, a2, 3
	beqz	a2, 3f
	 nop
	EX_STORE swl, a1, -1, a3, 1
3:	jr	ra
	 move	a2, zero

.Lset_bytes:
	beqz	a2, 3b
	 nop
1:	EX_STORE sb, a1, 0, a0
	addiu	a2, a2, -1
	bnez	a2, 1b
	 addiu	a0, a0, 1
	jr	ra
	 nop
	.end	memset

	.section .fixup, "ax"
.Lstore_fault:
	jr	ra
	 subu	a2, a3, t9
	.previous

