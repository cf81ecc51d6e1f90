/*
 * The Internet checksum: csum_partial over a buffer, and the checksumming
 * copies csum_partial_copy_nocheck (kernel buffers) and
 * __csum_partial_copy_kernel / _from_user / _to_user (one body, with
 * exception-table rows on every access that may touch user memory).
 *
 * The result is the 32-bit partial sum with end-around carry, not folded.
 * Words are summed as they lie in memory, so each byte lands in the half
 * of a 16-bit lane that its address parity gives; when the buffer (the
 * destination, for the copies) starts at an odd address every byte sits in
 * the other half from where its position in the buffer puts it, and the
 * bytes of both lanes are swapped once at the end. The caller's sum is
 * added last. A length of zero or less sums nothing.
 *
 * Little-endian: "lwr r, 0(p); lwl r, 3(p)" loads the word at any p;
 * swr at p stores the low 4 - (p & 3) bytes of r up to the next boundary,
 * swl at p stores the high (p & 3) + 1 bytes of r down to the boundary.
 */
#include <asm/regdef.h>
#include <asm/errno.h>
#include "uaccess-ex.h"
#include "user-ex.h"

	.set	noreorder
	.set	noat

	/* sum += reg with end-around carry; tmp is clobbered. */
	.macro	ADDC sum, reg, tmp
	addu	\sum, \sum, \reg
	sltu	\tmp, \sum, \reg
	addu	\sum, \sum, \tmp
	.endm

	/* Swap the two bytes of each 16-bit half of reg; clobbers t0, t9. */
	.macro	SWAP_LANES reg
	lui	t9, 0x00ff
	ori	t9, t9, 0x00ff
	and	t0, \reg, t9
	sll	t0, t0, 8
	srl	\reg, \reg, 8
	and	\reg, \reg, t9
	or	\reg, \reg, t0
	.endm

	/* Store a loaded word of the copy and add it to the sum. */
	.macro	STORE_SUM reg, off
	EX_STORE sw, \reg, \off, a1
	ADDC	v0, \reg, a3
	.endm

	/* 8, 16 and 32 aligned bytes at off(a0) into v0; t9 the carry. */
	.macro	CSUM_8 off
	lw	t0, \off + 0(a0)
	lw	t1, \off + 4(a0)
	ADDC	v0, t0, t9
	ADDC	v0, t1, t9
	.endm

	.macro	CSUM_16 off
	lw	t0, \off + 0(a0)
	lw	t1, \off + 4(a0)
	lw	t2, \off + 8(a0)
	lw	t3, \off + 12(a0)
	ADDC	v0, t0, t9
	ADDC	v0, t1, t9
	ADDC	v0, t2, t9
	ADDC	v0, t3, t9
	.endm

	.macro	CSUM_32 off
	CSUM_16	\off
	CSUM_16	\off + 16
	.endm

	.text

/*
 * csum_partial(buf = a0, len = a1, sum = a2). Kernel memory only: no
 * access reaches past the buffer, and none has a fix-up. t7 = the start's
 * parity, t8 scratch, t9 the carry, data in t0-t3.
 */
	.globl	csum_partial
	.ent	csum_partial
csum_partial:
	move	v0, zero
	blez	a1, .Lsum_done
	 andi	t7, a0, 1
	sltiu	t8, a1, 8
	bnez	t8, .Lsmall
	 nop

	/* An odd start: its byte is the high half of a lane. */
	beqz	t7, 1f
	 nop
	lbu	t0, 0(a0)
	addiu	a0, a0, 1
	addiu	a1, a1, -1
	sll	v0, t0, 8
1:	andi	t8, a0, 2
	beqz	t8, 1f
	 nop
	lhu	t0, 0(a0)
	addiu	a0, a0, 2
	addiu	a1, a1, -2
	ADDC	v0, t0, t9

	/* Word aligned, at least 5 bytes left. Long buffers step up to a
	 * 32-byte boundary, then take 128 bytes per pass. */
1:	sltiu	t8, a1, 56
	bnez	t8, .Lsum_tail
	 andi	t8, a0, 4
	beqz	t8, 1f
	 nop
	lw	t0, 0(a0)
	addiu	a0, a0, 4
	addiu	a1, a1, -4
	ADDC	v0, t0, t9
1:	andi	t8, a0, 8
	beqz	t8, 1f
	 nop
	CSUM_8	0
	addiu	a0, a0, 8
	addiu	a1, a1, -8
1:	andi	t8, a0, 16
	beqz	t8, 1f
	 nop
	CSUM_16	0
	addiu	a0, a0, 16
	addiu	a1, a1, -16
1:	srl	t8, a1, 7
	beqz	t8, .Lsum_tail
	 nop
2:	CSUM_32	0
	CSUM_32	32
	CSUM_32	64
	CSUM_32	96
	addiu	t8, t8, -1
	addiu	a1, a1, -128
	bnez	t8, 2b
	 addiu	a0, a0, 128

	/* Fewer than 128 bytes from an aligned a0: the bits of the length
	 * pick the pieces, largest first. */
.Lsum_tail:
	andi	t8, a1, 64
	beqz	t8, 1f
	 nop
	CSUM_32	0
	CSUM_32	32
	addiu	a0, a0, 64
1:	andi	t8, a1, 32
	beqz	t8, 1f
	 nop
	CSUM_32	0
	addiu	a0, a0, 32
1:	andi	t8, a1, 16
	beqz	t8, 1f
	 nop
	CSUM_16	0
	addiu	a0, a0, 16
1:	andi	t8, a1, 8
	beqz	t8, 1f
	 nop
	CSUM_8	0
	addiu	a0, a0, 8
1:	andi	t8, a1, 4
	beqz	t8, 1f
	 nop
	lw	t0, 0(a0)
	addiu	a0, a0, 4
	ADDC	v0, t0, t9
1:	andi	t8, a1, 2
	beqz	t8, 1f
	 nop
	lhu	t0, 0(a0)
	addiu	a0, a0, 2
	sll	t0, t0, 16
	ADDC	v0, t0, t9
1:	andi	t8, a1, 1
	beqz	t8, .Lsum_done
	 nop
	lbu	t0, 0(a0)
	ADDC	v0, t0, t9
	b	.Lsum_done
	 nop

	/* Under 8 bytes at any alignment: byte by byte, each in the lane
	 * half of its address. */
.Lsmall:
1:	lbu	t0, 0(a0)
	andi	t8, a0, 1
	sll	t8, t8, 3
	sllv	t0, t0, t8
	ADDC	v0, t0, t9
	addiu	a1, a1, -1
	bnez	a1, 1b
	 addiu	a0, a0, 1

.Lsum_done:
	beqz	t7, 1f
	 nop
	SWAP_LANES v0
1:	ADDC	v0, a2, t9
	jr	ra
	 nop
	.end	csum_partial

/*
 * The checksumming copies: src = a0, dst = a1, len = a2, sum = a3, and for
 * the checked entry an error pointer as the fifth argument, which receives
 * -EFAULT when an access faults. The copy moves data as __copy_user does:
 * the destination is aligned first, then 32-byte blocks (or 16-byte blocks
 * of an unaligned source), words, and a tail.
 *
 * Every word is summed only after all loads of its block have succeeded,
 * so at a load fault v0 holds exactly the bytes before a0 and the fix-up
 * can carry on from there byte by byte.
 *
 * Registers: a0/a1 advance, a2 counts down, AT = source end, t6 =
 * destination end, v0 the sum, v1 a loop's end, a3 the carry (the
 * caller's sum waits in its argument slot), data in t0-t5, t7, t8; t9 is
 * scratch and, after a fault, the first source byte that could not be
 * read (see uaccess-ex.h). The callee's argument slots hold: 4(sp) the
 * destination's parity, 8(sp) the error pointer (0 for nocheck), 12(sp)
 * the caller's sum.
 */
	.globl	__csum_partial_copy_kernel
	.globl	__csum_partial_copy_from_user
	.globl	__csum_partial_copy_to_user
	.ent	__csum_partial_copy_kernel
__csum_partial_copy_kernel:
__csum_partial_copy_from_user:
__csum_partial_copy_to_user:
	lw	t7, 16(sp)
	b	.Lcopy
	 sw	t7, 8(sp)
	.end	__csum_partial_copy_kernel

	.globl	csum_partial_copy_nocheck
	.ent	csum_partial_copy_nocheck
csum_partial_copy_nocheck:
	sw	zero, 8(sp)
.Lcopy:
	sw	a3, 12(sp)
	andi	t9, a1, 1
	sw	t9, 4(sp)
	move	v0, zero
	blez	a2, .Lcopy_done
	 addu	AT, a0, a2
	addu	t6, a1, a2
	sltiu	t9, a2, 4
	bnez	t9, .Lcopy_bytes
	 andi	t9, a1, 3

	/* Align the destination: one unaligned source word, stored partially
	 * and summed with its stored bytes at their destination places. */
	beqz	t9, .Ldst_aligned
	 li	t8, 4
	EX_LOAD	lwr, t0, 0, a0
	EX_LOAD	lwl, t0, 3, a0, 1
	subu	t8, t8, t9
	EX_STORE swr, t0, 0, a1
	sll	t9, t9, 3
	sllv	t0, t0, t9
	ADDC	v0, t0, a3
	addu	a0, a0, t8
	addu	a1, a1, t8
	subu	a2, a2, t8

.Ldst_aligned:
	andi	t9, a0, 3
	bnez	t9, .Lsrc_unaligned
	 li	t9, -32

	/* Both aligned: 32-byte blocks, loads grouped ahead of stores. */
	and	v1, a2, t9
	beqz	v1, .Lcopy16
	 addu	v1, a0, v1
1:	EX_LOAD	lw, t0, 0, a0
	EX_LOAD	lw, t1, 4, a0
	EX_LOAD	lw, t2, 8, a0
	EX_LOAD	lw, t3, 12, a0
	EX_LOAD	lw, t4, 16, a0
	EX_LOAD	lw, t5, 20, a0
	EX_LOAD	lw, t7, 24, a0
	EX_LOAD	lw, t8, 28, a0
	STORE_SUM t0, 0
	STORE_SUM t1, 4
	STORE_SUM t2, 8
	STORE_SUM t3, 12
	STORE_SUM t4, 16
	STORE_SUM t5, 20
	STORE_SUM t7, 24
	STORE_SUM t8, 28
	addiu	a0, a0, 32
	addiu	a2, a2, -32
	bne	a0, v1, 1b
	 addiu	a1, a1, 32

.Lcopy16:
	sltiu	t9, a2, 16
	bnez	t9, .Lcopy_words
	 nop
	EX_LOAD	lw, t0, 0, a0
	EX_LOAD	lw, t1, 4, a0
	EX_LOAD	lw, t2, 8, a0
	EX_LOAD	lw, t3, 12, a0
	STORE_SUM t0, 0
	STORE_SUM t1, 4
	STORE_SUM t2, 8
	STORE_SUM t3, 12
	addiu	a0, a0, 16
	addiu	a2, a2, -16
	addiu	a1, a1, 16

.Lcopy_words:
	li	t9, -4
	and	v1, a2, t9
	beqz	v1, .Lcopy_tail
	 addu	v1, a0, v1
1:	EX_LOAD	lw, t0, 0, a0
	addiu	a0, a0, 4
	STORE_SUM t0, 0
	bne	a0, v1, 1b
	 addiu	a1, a1, 4
	andi	a2, a2, 3

	/*
	 * The last 1-3 bytes: their whole aligned source word, the wanted
	 * bytes moved to the top for one swl at the last destination byte,
	 * then back down to their places for the sum.
	 */
.Lcopy_tail:
	beqz	a2, .Lcopy_done
	 li	t9, 4
	EX_LOAD	lw, t0, 0, a0
	subu	t9, t9, a2
	sll	t9, t9, 3
	sllv	t0, t0, t9
	EX_STORE swl, t0, -1, t6, 1
	srlv	t0, t0, t9
	ADDC	v0, t0, a3
	b	.Lcopy_done
	 nop

	/* Source unaligned, destination aligned: 16-byte blocks, then words. */
.Lsrc_unaligned:
	li	t9, -16
	and	v1, a2, t9
	beqz	v1, .Lunaligned_words
	 addu	v1, a0, v1
1:	EX_LOAD	lwr, t0, 0, a0
	EX_LOAD	lwl, t0, 3, a0, 1
	EX_LOAD	lwr, t1, 4, a0
	EX_LOAD	lwl, t1, 7, a0, 1
	EX_LOAD	lwr, t2, 8, a0
	EX_LOAD	lwl, t2, 11, a0, 1
	EX_LOAD	lwr, t3, 12, a0
	EX_LOAD	lwl, t3, 15, a0, 1
	STORE_SUM t0, 0
	STORE_SUM t1, 4
	STORE_SUM t2, 8
	STORE_SUM t3, 12
	addiu	a0, a0, 16
	addiu	a2, a2, -16
	bne	a0, v1, 1b
	 addiu	a1, a1, 16

.Lunaligned_words:
	li	t9, -4
	and	v1, a2, t9
	beqz	v1, .Lcopy_bytes
	 addu	v1, a0, v1
1:	EX_LOAD	lwr, t0, 0, a0
	EX_LOAD	lwl, t0, 3, a0, 1
	addiu	a0, a0, 4
	STORE_SUM t0, 0
	bne	a0, v1, 1b
	 addiu	a1, a1, 4
	andi	a2, a2, 3

	/* Single bytes, each summed in the lane half of its destination. */
.Lcopy_bytes:
	beqz	a2, .Lcopy_done
	 nop
1:	EX_LOAD	lbu, t0, 0, a0
	addiu	a0, a0, 1
	EX_STORE sb, t0, 0, a1
	andi	t9, a1, 1
	sll	t9, t9, 3
	sllv	t0, t0, t9
	ADDC	v0, t0, a3
	addiu	a2, a2, -1
	bnez	a2, 1b
	 addiu	a1, a1, 1

.Lcopy_done:
	lw	t9, 4(sp)
	beqz	t9, 1f
	 nop
	SWAP_LANES v0
1:	lw	a3, 12(sp)
	ADDC	v0, a3, t9
	jr	ra
	 nop
	.end	csum_partial_copy_nocheck

/*
 * A load could not reach t9. The bytes from a0 up to it are readable
 * (loaded words of the current block were neither stored nor summed yet):
 * copy and sum them, zero the rest of the destination so that no stale
 * kernel memory is left behind, report -EFAULT and finish the sum over
 * what was copied. The destination stores here have rows of their own
 * (plain rows: a stub would land in the middle of this code), so a
 * destination that faults as well still ends at the store fix-up.
 */
	.section .fixup, "ax"
.Lload_fault:
	beq	a0, t9, 2f
	 nop
1:	lbu	t0, 0(a0)
	addiu	a0, a0, 1
	EX	sb, t0, 0, a1, .Lstore_fault
	andi	t8, a1, 1
	sll	t8, t8, 3
	sllv	t0, t0, t8
	ADDC	v0, t0, a3
	bne	a0, t9, 1b
	 addiu	a1, a1, 1
2:	beq	a1, t6, 3f
	 nop
4:	EX	sb, zero, 0, a1, .Lstore_fault
	addiu	a1, a1, 1
	bne	a1, t6, 4b
	 nop
3:	lw	t8, 8(sp)
	sltu	t9, t9, AT
	beqz	t9, 5f
	 nop
	beqz	t8, 5f
	 li	t9, -EFAULT
	sw	t9, 0(t8)
5:	j	.Lcopy_done
	 nop

/* A store failed: -EFAULT, and -1 as the sum at once. */
.Lstore_fault:
	lw	t8, 8(sp)
	beqz	t8, 1f
	 li	t9, -EFAULT
	sw	t9, 0(t8)
1:	jr	ra
	 li	v0, -1
	.previous
