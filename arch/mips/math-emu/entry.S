/*
 * The emulator's entries for C callers. cp1emu.cpp is built with s0-s7
 * call-clobbered: the CpU trap's light path keeps the task's s-registers
 * in its frame and reloads them on the way out anyway, so the emulator's
 * own saves of them would be paid twice on every trap (and the registers
 * are worth more to its loop than the saves). Everyone else comes in here,
 * where they are kept.
 */
#include <asm/regdef.h>

	.set	noreorder
	.text

	.macro	keep_statics name, body
	.globl	\name
	.ent	\name
\name:
	/* the argument area below, the statics and ra above it */
	addiu	sp, sp, -56
	sw	ra, 52(sp)
	sw	s0, 16(sp)
	sw	s1, 20(sp)
	sw	s2, 24(sp)
	sw	s3, 28(sp)
	sw	s4, 32(sp)
	sw	s5, 36(sp)
	sw	s6, 40(sp)
	sw	s7, 44(sp)
	jal	\body
	 nop
	lw	ra, 52(sp)
	lw	s0, 16(sp)
	lw	s1, 20(sp)
	lw	s2, 24(sp)
	lw	s3, 28(sp)
	lw	s4, 32(sp)
	lw	s5, 36(sp)
	lw	s6, 40(sp)
	lw	s7, 44(sp)
	jr	ra
	 addiu	sp, sp, 56
	.end	\name
	.endm

	keep_statics fpu_emulator_cop1Handler, cp1emu_full
	keep_statics fpu_emulator_light, cp1emu_light
