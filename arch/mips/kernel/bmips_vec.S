/*
 * Low-memory code of the second thread processor: the reset/NMI vector it
 * starts from (copied to 0x80000000) and the warm-restart interrupt vector
 * that ends its parking wait (copied to 0x80000380).
 */
#include <asm/regdef.h>
#include <asm/bmips.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.text

/* Copied: only absolute jumps leave it. */
	.globl	bmips_reset_nmi_vec
	.ent	bmips_reset_nmi_vec
bmips_reset_nmi_vec:
	mfc0	k0, CP0_STATUS
	li	k1, ST0_NMI
	and	k1, k1, k0
	bnez	k1, bmips_nmi
	 nop
	/* Reset: CP0 and CP1 usable, interrupts off, boot vectors off. */
	li	k0, 0x30000000
	mtc0	k0, CP0_STATUS
	ehb
	/* kseg0 cacheable, write-back. */
	mfc0	k0, CP0_CONFIG
	li	k1, ~7
	and	k0, k0, k1
	ori	k0, k0, 3
	mtc0	k0, CP0_CONFIG
	ehb
	la	k0, bmips_reset_cached
	jr	k0
	 nop
bmips_nmi:
	/*
	 * An NMI: Status.NMI only tells this entry from a reset, so it is
	 * cleared; the common handler leaves the boot vectors and ERL, saves
	 * the whole frame (on this CPU's kernel stack when user mode ran) and
	 * reports it.
	 */
	li	k1, ~(ST0_NMI | ST0_IE)
	and	k0, k0, k1
	mtc0	k0, CP0_STATUS
	ehb
	la	k0, nmi_handler
	jr	k0
	 nop
	.globl	bmips_reset_nmi_vec_end
bmips_reset_nmi_vec_end:
	.end	bmips_reset_nmi_vec

/*
 * The TLB is shared with the first thread, which has set it up (wired
 * entries included), so nothing of it is touched here.
 */
	.ent	bmips_reset_cached
bmips_reset_cached:
	bmips_enable_xks01
	.globl	bmips_secondary_reentry
bmips_secondary_reentry:
	la	k0, bmips_smp_boot_sp
	lw	sp, 0(k0)
	la	k0, bmips_smp_boot_gp
	lw	gp, 0(k0)
	j	start_secondary
	 nop
	.end	bmips_reset_cached

/* Warm restart: an interrupt with BEV set ends the parking wait. */
	.globl	bmips_smp_int_vec
	.ent	bmips_smp_int_vec
bmips_smp_int_vec:
	mfc0	k0, CP0_STATUS
	ori	k0, k0, ST0_IE
	xori	k0, k0, ST0_IE
	mtc0	k0, CP0_STATUS
	ehb
	eret
	.globl	bmips_smp_int_vec_end
bmips_smp_int_vec_end:
	.end	bmips_smp_int_vec

/*
 * Parks an offline thread: wait with boot vectors on; the wake-up IPI goes
 * through the warm-restart vector, and the thread starts again with the
 * stack and thread_info of its new idle task.
 */
	.globl	bmips_park_wait
	.ent	bmips_park_wait
bmips_park_wait:
	wait
	j	bmips_secondary_reentry
	 nop
	.end	bmips_park_wait
