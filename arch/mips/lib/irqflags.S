/*
 * Local interrupt masking. Out of line so every caller shares one
 * hazard-safe sequence: each routine ends with the CP0 hazard barrier
 * (three ssnop and an ehb) before the new Status can be relied on.
 *
 * Masking clears Status bits 0-4 (IE, EXL, ERL and KSU) together; restoring
 * takes only IE from the flags, so it never enables what the flags had
 * disabled and always leaves EXL, ERL and KSU clear.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.macro	irq_hazard
	ssnop
	ssnop
	ssnop
	ehb
	.endm

	.set	noreorder
	.text

	.globl	arch_local_irq_disable
	.ent	arch_local_irq_disable
arch_local_irq_disable:
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	irq_hazard
	jr	ra
	 nop
	.end	arch_local_irq_disable

/* Returns the whole old Status. */
	.globl	arch_local_irq_save
	.ent	arch_local_irq_save
arch_local_irq_save:
	mfc0	v0, CP0_STATUS
	ori	t0, v0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	irq_hazard
	jr	ra
	 nop
	.end	arch_local_irq_save

	.globl	arch_local_irq_restore
	.globl	__arch_local_irq_restore
	.ent	arch_local_irq_restore
arch_local_irq_restore:
__arch_local_irq_restore:
	mfc0	t0, CP0_STATUS
	andi	a0, a0, 1
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	or	t0, t0, a0
	mtc0	t0, CP0_STATUS
	irq_hazard
	jr	ra
	 nop
	.end	arch_local_irq_restore
