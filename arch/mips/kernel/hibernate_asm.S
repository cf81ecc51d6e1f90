/*
 * Hibernation's register-level steps. swsusp_arch_suspend keeps the
 * caller's callee-saved registers and makes the copy; swsusp_arch_resume
 * moves every page loaded away from its home frame back home, using
 * registers only (the stack and data it would use may be overwritten),
 * then takes the saved registers of the image's kernel and returns from
 * its swsusp_arch_suspend a second time, through hibernate_restored.
 * Kernel text is never part of an image, so the loop is never copied over.
 */
#include <asm/regdef.h>

	.set	noreorder
	.text

	.globl	swsusp_arch_suspend
	.ent	swsusp_arch_suspend
swsusp_arch_suspend:
	la	t0, hibernate_regs
	sw	ra, 0(t0)
	sw	s0, 4(t0)
	sw	s1, 8(t0)
	sw	s2, 12(t0)
	sw	s3, 16(t0)
	sw	s4, 20(t0)
	sw	s5, 24(t0)
	sw	s6, 28(t0)
	sw	s7, 32(t0)
	sw	gp, 36(t0)
	sw	sp, 40(t0)
	sw	fp, 44(t0)
	j	swsusp_save
	 nop
	.end	swsusp_arch_suspend

	.globl	swsusp_arch_resume
	.ent	swsusp_arch_resume
swsusp_arch_resume:
	la	t0, restore_pblist
	lw	t0, 0(t0)
1:	beqz	t0, 3f
	 nop
	lw	t1, 0(t0)		/* where the page was loaded */
	lw	t2, 4(t0)		/* its home frame */
	addiu	t3, t1, 4096
2:	lw	t4, 0(t1)
	lw	t5, 4(t1)
	lw	t6, 8(t1)
	lw	t7, 12(t1)
	sw	t4, 0(t2)
	sw	t5, 4(t2)
	sw	t6, 8(t2)
	sw	t7, 12(t2)
	addiu	t1, t1, 16
	bne	t1, t3, 2b
	 addiu	t2, t2, 16
	b	1b
	 lw	t0, 8(t0)
3:	la	t0, hibernate_regs
	lw	ra, 0(t0)
	lw	s0, 4(t0)
	lw	s1, 8(t0)
	lw	s2, 12(t0)
	lw	s3, 16(t0)
	lw	s4, 20(t0)
	lw	s5, 24(t0)
	lw	s6, 28(t0)
	lw	s7, 32(t0)
	lw	gp, 36(t0)
	lw	sp, 40(t0)
	lw	fp, 44(t0)
	j	hibernate_restored
	 nop
	.end	swsusp_arch_resume
