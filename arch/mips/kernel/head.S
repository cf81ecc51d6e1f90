/*
 * The image's first bytes and the boot entry.
 *
 * The firmware enters at kernel_entry (the ELF entry) with its handle in a0,
 * its call entry in a2 and its seal in a3. A loader that starts at the load
 * address instead slides through the reserved kilobyte of zero words (each a
 * no-op) into the jump at offset 0x400.
 */
#include <asm/regdef.h>
#include <asm/bmips.h>
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>

	.set	noreorder

	.section .head.text, "ax"
	.globl	_stext
_stext:
	.fill	0x400 / 4, 4, 0

	.globl	__kernel_entry
__kernel_entry:
	j	kernel_entry
	 nop
	nop
	nop

	.text
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	/* 1. Keep the firmware's arguments before anything touches them. */
	la	t0, cfe_handle
	sw	a0, 0(t0)
	la	t0, cfe_entry
	sw	a2, 0(t0)
	la	t0, cfe_seal
	sw	a3, 0(t0)

	/* 2. Reach all low memory through the XKS01 window. */
	bmips_enable_xks01

	/* 3. Kernel mode, interrupts and exception levels off, CP0 usable. */
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	mtc0	t0, CP0_STATUS
	ehb

	/* 4. Continue at the link address, whatever alias we entered through. */
	la	t0, 0f
	jr	t0
	 nop
0:
	/*
	 * 5. Clear the uninitialised data word by word: eight words a round
	 * while whole rounds remain (the test images carry megabytes of it),
	 * then one at a time.
	 */
	la	t0, __bss_start
	la	t1, __bss_stop
	subu	t2, t1, t0
	srl	t2, t2, 5
	sll	t2, t2, 5
	beqz	t2, 2f
	 addu	t2, t0, t2
1:	sw	zero, 0(t0)
	sw	zero, 4(t0)
	sw	zero, 8(t0)
	sw	zero, 12(t0)
	sw	zero, 16(t0)
	sw	zero, 20(t0)
	sw	zero, 24(t0)
	addiu	t0, t0, 32
	bne	t0, t2, 1b
	 sw	zero, -4(t0)
2:	beq	t0, t1, 4f
	 nop
3:	sw	zero, 0(t0)
	addiu	t0, t0, 4
	bne	t0, t1, 3b
	 nop
4:
	/* 6. CPU number 0 in Context. */
	mtc0	zero, CP0_CONTEXT
	ehb

	/*
	 * 7. gp = the initial task's thread_info; kernelsp = the top of its
	 * stack less 32 bytes, and sp below the user frame that lies there.
	 */
	la	gp, init_thread_union
	addiu	t2, gp, THREAD_SIZE - 32
	addiu	sp, t2, -ENTRY_REGS_SIZE
	la	t0, kernelsp
	mfc0	t1, CP0_CONTEXT
	srl	t1, t1, 23
	addu	t0, t0, t1
	sw	t2, 0(t0)

	/* 8. The o32 argument area, then C. */
	addiu	sp, sp, -16
	j	start_kernel
	 nop
	.end	kernel_entry
