/*
 * The routines that run while memory sleeps: passive standby, which runs
 * from instruction-cache lines locked before memory enters self-refresh
 * and returns when the wake-up interrupt arrives; and S3 entry, which asks
 * the sequencer to power the chip down and is entered again at s3_reentry
 * by the boot firmware's warm boot.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.set	noat

#define REG(off)	(0x90000000 + (off))
#define UART_DATA	REG(0x406800)
#define UART_LSR	REG(0x406814)
#define LSR_THRE	0x20
#define TIMER_CTRL	REG(0x40668C)
#define TIMER_COUNT	REG(0x40669C)
#define PM_INITIATE	REG(0x408004)
#define PM_MISC_CMDS	REG(0x408010)
#define PM_HANDSHAKE1	REG(0x40808C)
#define SCRATCH0	REG(0x408200)
#define SCRATCH1	REG(0x408204)
#define WKTMR_COUNTER	REG(0x408E84)
#define WKTMR_PRESCALER	REG(0x408E90)
#define MEMC0_READY	REG(0x3B6010)

#define FLAG_LONG_DELAY	0x2
#define FLAG_VERBOSE	0x4
#define FLAG_NO_MEMC	0x20

#define CACHE_FETCH_LOCK_I	0x1c
#define CACHE_HIT_INV_I		0x10
#define CACHE_HIT_WB_INV_D	0x15

/* A progress character when the flags (kept in s0) ask for them. */
.macro putc ch
	andi	t0, s0, FLAG_VERBOSE
	li	t1, UART_LSR
	li	t2, UART_DATA
	beqz	t0, 8f
	 nop
7:	lw	t0, 0(t1)
	andi	t0, t0, LSR_THRE
	beqz	t0, 7b
	 nop
	li	t0, \ch
	sw	t0, 0(t2)
7:	lw	t0, 0(t1)
	andi	t0, t0, LSR_THRE
	beqz	t0, 7b
	 nop
8:
.endm

/* Writes a register and reads it back. */
.macro wr_rb addr, val
	li	t0, \addr
	li	t1, \val
	sw	t1, 0(t0)
	lw	t1, 0(t0)
.endm

/* Interrupts off but CPU line 2 (the wake-up controller), then wait. */
.macro wait_for_wakeup
	mfc0	t0, CP0_STATUS
	li	t1, 0xFFFF00FE
	and	t0, t0, t1
	ori	t0, t0, 0x400
	mtc0	t0, CP0_STATUS
	ori	t0, t0, ST0_IE
	mtc0	t0, CP0_STATUS
	wait
.endm

/*
 * int brcm_pm_standby_asm(int icache_line, unsigned long vector,
 *                         int vector_len, unsigned long flags)
 */
	.text
	.align	5
	.globl	brcm_pm_standby_asm
	.ent	brcm_pm_standby_asm
brcm_pm_standby_asm:
	addiu	sp, sp, -24
	sw	ra, 0(sp)
	sw	s0, 4(sp)
	sw	s1, 8(sp)
	sw	s2, 12(sp)
	sw	s3, 16(sp)
	move	s0, a3			/* flags */
	move	s1, a0			/* line size */
	mfc0	s2, CP0_STATUS
	/* The memory controller's settings need no check on this system. */

	/* Lock this routine's lines, then the interrupt vector's. */
	subu	t3, zero, s1
	la	t0, brcm_pm_standby_asm
	and	t0, t0, t3
	la	t2, brcm_pm_standby_asm_end
1:	cache	CACHE_FETCH_LOCK_I, 0(t0)
	sltu	t1, t2, t0
	beqz	t1, 1b
	 addu	t0, t0, s1
	and	t0, a1, t3
	addu	t2, a1, a2
2:	cache	CACHE_FETCH_LOCK_I, 0(t0)
	sltu	t1, t2, t0
	beqz	t1, 2b
	 addu	t0, t0, s1

	putc	's'
	sync
	andi	t0, s0, FLAG_LONG_DELAY
	beqz	t0, 3f
	 nop
	putc	'w'
	li	s3, 4
4:	li	a0, 810000000
	bal	standby_delay
	 nop
	addiu	s3, s3, -1
	bnez	s3, 4b
	 nop
	putc	'W'
3:
	wr_rb	PM_MISC_CMDS, 0xFFFF
	wr_rb	PM_INITIATE, 0
	wr_rb	PM_INITIATE, 0x0B

	wait_for_wakeup

	/* When the box woke: the wake-up timer's reading. */
	li	t0, WKTMR_COUNTER
	lw	t1, 0(t0)
	li	t0, SCRATCH0
	sw	t1, 0(t0)
	li	t0, WKTMR_PRESCALER
	lw	t1, 0(t0)
	li	t0, SCRATCH1
	sw	t1, 0(t0)

	putc	'M'
	andi	t0, s0, FLAG_NO_MEMC
	li	t1, MEMC0_READY
	bnez	t0, 5f
	 nop
6:	lw	t0, 0(t1)
	andi	t0, t0, 1
	beqz	t0, 6b
	 nop
	bal	standby_delay
	 li	a0, 27000
5:	putc	'm'

	wr_rb	PM_HANDSHAKE1, 1
	wr_rb	PM_INITIATE, 0
	sync

	putc	'S'
	/* Invalidating the locked lines also unlocks them. */
	subu	t3, zero, s1
	la	t0, brcm_pm_standby_asm
	and	t0, t0, t3
	la	t2, brcm_pm_standby_asm_end
1:	cache	CACHE_HIT_INV_I, 0(t0)
	sltu	t1, t2, t0
	beqz	t1, 1b
	 addu	t0, t0, s1
	putc	'L'
	sync
	putc	'l'
	putc	'\r'
	putc	'\n'
	mtc0	s2, CP0_STATUS
	move	v0, zero
	lw	ra, 0(sp)
	lw	s0, 4(sp)
	lw	s1, 8(sp)
	lw	s2, 12(sp)
	lw	s3, 16(sp)
	jr	ra
	 addiu	sp, sp, 24

/* Waits a0 ticks of the 27 MHz standby timer; "O" when the count cannot reach it. */
standby_delay:
	li	t2, TIMER_CTRL
	sw	zero, 0(t2)
	lw	t0, 0(t2)
	li	t0, 0xBFFFFFFF
	sw	t0, 0(t2)
	lw	t0, 0(t2)
	li	t2, TIMER_COUNT
	lw	t3, 0(t2)
	li	t0, 0x3FFFFFFF
	and	t3, t3, t0
	addu	t3, t3, a0
	sltu	t1, t0, t3
	beqz	t1, 1f
	 nop
	putc	'O'
	jr	ra
	 nop
1:	lw	t1, 0(t2)
	sltu	t1, t1, t3
	bnez	t1, 1b
	 nop
	jr	ra
	 nop
	.globl	brcm_pm_standby_asm_end
brcm_pm_standby_asm_end:
	.end	brcm_pm_standby_asm

/* Words 0-12 of s3_context: ra, s0-s7, gp, sp, fp, Status. */
#define CTX_RA		0
#define CTX_S(n)	(4 + 4 * (n))
#define CTX_GP		36
#define CTX_SP		40
#define CTX_FP		44
#define CTX_STATUS	48

/* Stores (sw) or loads (lw) the callee-saved registers at t2. */
.macro ctx_regs op
	\op	ra, CTX_RA(t2)
	\op	s0, CTX_S(0)(t2)
	\op	s1, CTX_S(1)(t2)
	\op	s2, CTX_S(2)(t2)
	\op	s3, CTX_S(3)(t2)
	\op	s4, CTX_S(4)(t2)
	\op	s5, CTX_S(5)(t2)
	\op	s6, CTX_S(6)(t2)
	\op	s7, CTX_S(7)(t2)
	\op	gp, CTX_GP(t2)
	\op	sp, CTX_SP(t2)
	\op	fp, CTX_FP(t2)
.endm

/*
 * int brcm_pm_s3_standby_asm(unsigned long flags, int dcache_line)
 * Returns 1 through s3_reentry once the chip powered up again.
 */
	.align	5
	.globl	brcm_pm_s3_standby_asm
	.ent	brcm_pm_s3_standby_asm
brcm_pm_s3_standby_asm:
	la	t2, s3_context
	ctx_regs	sw
	mfc0	t0, CP0_STATUS
	sw	t0, CTX_STATUS(t2)
	/* The context must be in memory when the caches lose it. */
	subu	t3, zero, a1
	and	t0, t2, t3
	addiu	t1, t2, 63
1:	cache	CACHE_HIT_WB_INV_D, 0(t0)
	sltu	t4, t1, t0
	beqz	t4, 1b
	 addu	t0, t0, a1
	sync

	wr_rb	PM_MISC_CMDS, 0xFFFF
	wr_rb	PM_INITIATE, 0
	wr_rb	PM_INITIATE, 0x32
	wr_rb	PM_INITIATE, 0x33

	wait_for_wakeup
	/* Should the wait end before the power goes, resume at once. */

	.globl	s3_reentry
s3_reentry:
	/* Four calls in a row clear the return-address prediction stack. */
	bal	1f
	 nop
1:	bal	1f
	 nop
1:	bal	1f
	 nop
1:	bal	1f
	 nop
1:	sync
	mfc0	t0, $22, 3
	li	t1, ~(0x1ff << 4)
	and	t0, t0, t1
	ori	t0, t0, 0x1200
	mtc0	t0, $22, 3
	sync
	mtc0	zero, CP0_WIRED
	mtc0	zero, CP0_ENTRYHI
	mtc0	zero, CP0_PAGEMASK
	li	sp, 0x80000380
	la	t0, plat_wired_tlb_setup
	jalr	t0
	 nop
	la	t2, s3_context
	ctx_regs	lw
	lw	t0, CTX_STATUS(t2)
	mtc0	t0, CP0_STATUS
	jr	ra
	 li	v0, 1
	.end	brcm_pm_s3_standby_asm
