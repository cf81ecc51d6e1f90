/*
 * The counting entry the fault tests put in front of the TLB and
 * address-error handlers: it records the exception in ktest_faults, using
 * only k0 and k1, and goes on to the handler it replaced.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>

	.set	noreorder
	.set	noat
	.text

	.globl	fault_count_entry
	.ent	fault_count_entry
fault_count_entry:
	la	k0, ktest_faults
	lw	k1, 0(k0)
	addiu	k1, k1, 1
	sw	k1, 0(k0)
	mfc0	k1, CP0_CAUSE
	srl	k1, k1, 2
	andi	k1, k1, 0x1f
	sw	k1, 4(k0)
	mfc0	k1, CP0_BADVADDR
	sw	k1, 8(k0)
	mfc0	k1, CP0_EPC
	sw	k1, 12(k0)
	mfc0	k1, CP0_CAUSE
	andi	k1, k1, 0x7c
	la	k0, fault_count_next
	addu	k0, k0, k1
	lw	k0, 0(k0)
	jr	k0
	 nop
	.end	fault_count_entry
