/*
 * Local interrupt masking. Kept out of line so every caller shares one
 * hazard-safe sequence.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.text

	.globl	arch_local_irq_disable
	.ent	arch_local_irq_disable
arch_local_irq_disable:
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	ehb
	jr	ra
	 nop
	.end	arch_local_irq_disable

	.globl	arch_local_irq_save
	.ent	arch_local_irq_save
arch_local_irq_save:
	mfc0	v0, CP0_STATUS
	ori	t0, v0, 0x1f
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	ehb
	jr	ra
	 andi	v0, v0, 1
	.end	arch_local_irq_save

	.globl	arch_local_irq_restore
	.ent	arch_local_irq_restore
arch_local_irq_restore:
	mfc0	t0, CP0_STATUS
	andi	a0, a0, 1
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1f
	or	t0, t0, a0
	mtc0	t0, CP0_STATUS
	ehb
	jr	ra
	 nop
	.end	arch_local_irq_restore

	.globl	arch_local_irq_enable
	.ent	arch_local_irq_enable
arch_local_irq_enable:
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	ehb
	jr	ra
	 nop
	.end	arch_local_irq_enable
