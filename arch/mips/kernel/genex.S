/*
 * The exception vectors and the per-exception-code entries.
 *
 * The vector bodies are copied to the exception base by trap_init; they
 * touch only k0 and k1 and jump through exception_handlers. Each entry
 * saves the frame, sets the interrupt state and jumps to its C handler
 * with a0 = the frame and ra = ret_from_exception.
 */
#include <asm/stackframe.h>

	.set	noreorder
	.text

/* The general exception vector: Cause & 0x7c is the byte index. */
	.align	5
NESTED except_vec3_generic, 0
	.set	push
	.set	noat
	mfc0	k1, CP0_CAUSE
	andi	k1, k1, 0x7c
	lui	k0, %hi(exception_handlers)
	addu	k0, k0, k1
	lw	k0, %lo(exception_handlers)(k0)
	jr	k0
	 nop
	.set	pop
	.globl	except_vec3_generic_end
except_vec3_generic_end:
END except_vec3_generic

/* Dedicated interrupt vector until trap_init writes its jump. */
NESTED except_vec4, 0
1:	b	1b
	 nop
END except_vec4

NESTED except_vec_ejtag_debug, 0
	j	ejtag_debug_handler
	 nop
END except_vec_ejtag_debug

NESTED except_vec_nmi, 0
	j	nmi_handler
	 nop
END except_vec_nmi

/*
 * The idle wait. __r4k_wait is one 32-byte block ending in the wait: an
 * interrupt whose EPC falls inside it resumes at the flag test (see
 * rollback_handle_int), so a wake-up between the test and the wait is
 * never slept through.
 */
LEAF r4k_wait
	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	status_hazard
	b	__r4k_wait
	 nop
	.align	5
	FEXPORT __r4k_wait
	lw	t0, TI_FLAGS(gp)
	nop
	andi	t0, t0, 1 << TF_RESCHEDULE
	bnez	t0, 1f
	 nop
	nop
	nop
	wait
1:	jr	ra
	 nop
END r4k_wait

LEAF r4k_wait_irqoff
	lw	t0, TI_FLAGS(gp)
	andi	t0, t0, 1 << TF_RESCHEDULE
	bnez	t0, 1f
	 nop
	wait
1:	mfc0	t0, CP0_STATUS
	ori	t0, t0, 0x1f
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	status_hazard
	jr	ra
	 nop
END r4k_wait_irqoff

/*
 * Interrupts: roll an EPC inside __r4k_wait back to its start first. The
 * idle CPU's interrupts (its tick, every millisecond) come from there or
 * from just past the wait, so they take a light frame: r4k_wait is a leaf
 * the idle loop calls, needing no temporary past the wait nor when
 * restarted at its flag test, so at, v0-v1, a0-a3, t0-t9, hi and lo are
 * dead there, and the handlers keep s1-s8 as calls do. The frame holds sp,
 * gp, ra, s0 (ret_from_idle_irq's previous irq_regs), Status, Cause and
 * EPC: what the handlers read of it, and a register dump's place and caller.
 */
	.align	5
NESTED rollback_handle_int, PT_SIZE
	.set	push
	.set	noat
	mfc0	k0, CP0_EPC
	lui	k1, %hi(__r4k_wait)
	addiu	k1, k1, %lo(__r4k_wait)
	subu	k0, k0, k1
	sltiu	k0, k0, 0x21
	beqz	k0, handle_int
	 mfc0	k0, CP0_EPC
	/* Past the wait (the usual case) it goes on there; before it, back
	   to the test. */
	addiu	k1, k1, 0x20
	beq	k0, k1, 1f
	 nop
	addiu	k0, k1, -0x20
	mtc0	k0, CP0_EPC
1:	move	k1, sp
	addiu	sp, sp, -PT_SIZE
	sw	k1, PT_R29(sp)
	mfc0	k1, CP0_STATUS
	sw	k0, PT_EPC(sp)
	sw	k1, PT_STATUS(sp)
	mfc0	k1, CP0_CAUSE
	sw	zero, PT_R0(sp)
	sw	k1, PT_CAUSE(sp)
	sw	gp, PT_R28(sp)
	sw	ra, PT_R31(sp)
	sw	s0, PT_R16(sp)
	.set	pop
	CLI
	lw	s0, TI_REGS(gp)
	sw	sp, TI_REGS(gp)
	la	ra, ret_from_idle_irq
	j	plat_irq_dispatch
	 move	a0, sp
END rollback_handle_int

/*
 * Back to the idle wait from the light frame: kernel code is never
 * pre-empted on its way back, so straight to the restore of what was
 * saved.
 */
LEAF ret_from_idle_irq
	.set	push
	.set	noat
	.set	noreorder
	sw	s0, TI_REGS(gp)
	RESTORE_STATUS
	lw	v1, PT_EPC(sp)
	lw	s0, PT_R16(sp)
	mtc0	v1, CP0_EPC
	lw	ra, PT_R31(sp)
	.set	pop
	RESTORE_SP_AND_RET
END ret_from_idle_irq

	.align	5
NESTED handle_int, PT_SIZE
	SAVE_ALL
	CLI
	/* Nesting: s0 keeps the previous irq_regs for ret_from_irq. */
	lw	s0, TI_REGS(gp)
	sw	sp, TI_REGS(gp)
	la	ra, ret_from_irq
	j	plat_irq_dispatch
	 move	a0, sp
END handle_int

/* The interrupt-state settings of the entries. */
	.macro	__build_clear_none
	.endm
	.macro	__build_clear_sti
	STI
	.endm
	.macro	__build_clear_cli
	CLI
	.endm
	.macro	__build_clear_kmode
	KMODE
	.endm
	.macro	__build_clear_ade
	mfc0	t0, CP0_BADVADDR
	sw	t0, PT_BVADDR(sp)
	KMODE
	.endm
	/*
	 * The FPU's status would be read (and its cause bits cleared) here; the
	 * build carries no FPU instructions (the processor has no FPU, and
	 * code 15 is installed only with one), so a1 is 0.
	 */
	.macro	__build_clear_fpe
	move	a1, zero
	STI
	.endm

	.macro	__build_quiet exception
	.endm
	.macro	__build_verbose exception
	la	a0, 9f
	lw	a1, PT_EPC(sp)
	jal	printk
	 nop
	.section .rodata.str1.4, "aMS", @progbits, 1
9:	.asciz	"Got \exception at %08lx\n"
	.previous
	.endm

	.macro	BUILD_HANDLER exception, handler, clear, verbose
	.align	5
NESTED handle_\exception, PT_SIZE
	SAVE_ALL
	FEXPORT handle_\exception\()_int
	__build_clear_\clear
	__build_\verbose \exception
	la	ra, ret_from_exception
	j	do_\handler
	 move	a0, sp
END handle_\exception
	.endm

	BUILD_HANDLER adel, ade, ade, quiet
	BUILD_HANDLER ades, ade, ade, quiet
	BUILD_HANDLER ibe, be, cli, quiet
	BUILD_HANDLER dbe, be, cli, quiet
	BUILD_HANDLER bp, bp, sti, quiet
	BUILD_HANDLER ri, ri, sti, quiet

/*
 * Coprocessor unusable from user mode (in a delay slot or not): the light
 * entry saves the registers an FP word may name and lets the emulator run
 * the common words, returning straight to the task; the full path takes
 * over when it asks for it (any other word, with the PC where it stopped)
 * or when work is pending on the way back. Loads, stores and moves name
 * callee-saved registers as often as others, so those are in the frame too.
 * The trap's coprocessor is not tested here: a coprocessor 0, 2 or 3 word
 * is no FP word, which the emulator hands to the full path untouched.
 *
 * A trap costs this path more than most FP words cost the emulator, so it
 * is the frame save and restore written out rather than the shared macros:
 * the frame is known to go below kernelsp (user mode), Cause and EPC are in
 * the frame before interrupts come on, and the stores and loads that follow
 * each Status change stand in for the hazard's padding. The emulator may
 * clobber s0-s7 (see math-emu/entry.S): RESTORE_STATIC puts them back.
 */
	.align	5
NESTED handle_cpu, PT_SIZE
	.set	push
	.set	noat
	mfc0	k0, CP0_STATUS
	andi	k0, k0, KSU_USER_BIT
	beqz	k0, handle_cpu_full
	 mfc0	k1, CP0_CONTEXT
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k1, k1, k0
	lw	k1, %lo(kernelsp)(k1)
	move	k0, sp
	addiu	sp, k1, -PT_SIZE
	sw	k0, PT_R29(sp)
	sw	v1, PT_R3(sp)
	mfc0	v1, CP0_STATUS
	sw	zero, PT_R0(sp)
	sw	v0, PT_R2(sp)
	mfc0	v0, CP0_CAUSE
	sw	v1, PT_STATUS(sp)
	sw	v0, PT_CAUSE(sp)
	mfc0	v0, CP0_EPC
	sw	t0, PT_R8(sp)
	sw	v0, PT_EPC(sp)
	sw	t1, PT_R9(sp)
	/* Kernel mode with CU0, interrupts on (STI from the saved Status). */
	li	t1, ST0_CU0 | 0x1f
	or	t0, v1, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	sw	a0, PT_R4(sp)
	sw	a1, PT_R5(sp)
	sw	a2, PT_R6(sp)
	sw	a3, PT_R7(sp)
	sw	t9, PT_R25(sp)
	sw	gp, PT_R28(sp)
	sw	ra, PT_R31(sp)
	ori	gp, sp, THREAD_MASK
	xori	gp, gp, THREAD_MASK
	sw	$1, PT_R1(sp)
	mfhi	v1
	sw	t2, PT_R10(sp)
	sw	v1, PT_HI(sp)
	mflo	v1
	sw	t3, PT_R11(sp)
	sw	v1, PT_LO(sp)
	sw	t4, PT_R12(sp)
	sw	t5, PT_R13(sp)
	sw	t6, PT_R14(sp)
	sw	t7, PT_R15(sp)
	sw	t8, PT_R24(sp)
	SAVE_STATIC
	FEXPORT handle_cpu_int
	jal	cp1emu_light
	 move	a0, sp
	bnez	v0, 1f
	 mfc0	t0, CP0_STATUS
	/* Interrupts off (CLI: kernel mode is already set). */
	ori	t0, t0, 1
	xori	t0, t0, 1
	mtc0	t0, CP0_STATUS
	RESTORE_STATIC
	lw	t1, TI_FLAGS(gp)
	andi	t1, t1, TF_WORK_MASK
	bnez	t1, 2f
	 andi	a0, t0, ST0_IM
	RESTORE_TEMP
	RESTORE_AT
	/* The frame's Status (exception level) with the live interrupt mask. */
	lw	v0, PT_STATUS(sp)
	ori	v0, v0, ST0_IM
	xori	v0, v0, ST0_IM
	or	v0, v0, a0
	mtc0	v0, CP0_STATUS
	RESTORE_SOME_REGS
	/*
	 * No barrier before the return: the loads since the writes of Status
	 * and EPC are their padding (on this core the barrier is a no-op).
	 */
	lw	sp, PT_R29(sp)
	eret
1:	la	ra, ret_from_exception
	j	do_cpu
	 move	a0, sp
2:	j	ret_from_exception
	 nop
	.set	pop
END handle_cpu

NESTED handle_cpu_full, PT_SIZE
	SAVE_ALL
	STI
	la	ra, ret_from_exception
	j	do_cpu
	 move	a0, sp
END handle_cpu_full
	BUILD_HANDLER ov, ov, sti, quiet
	BUILD_HANDLER tr, tr, sti, quiet
	BUILD_HANDLER msa_fpe, msa_fpe, sti, quiet
	BUILD_HANDLER fpe, fpe, fpe, quiet
	BUILD_HANDLER ftlb, ftlb, none, quiet
	BUILD_HANDLER msa, msa, sti, quiet
	BUILD_HANDLER mdmx, mdmx, sti, quiet
	BUILD_HANDLER watch, watch, sti, verbose
	BUILD_HANDLER mcheck, mcheck, cli, verbose
	BUILD_HANDLER mt, mt, sti, quiet
	BUILD_HANDLER dsp, dsp, sti, quiet
	BUILD_HANDLER reserved, reserved, sti, verbose

/*
 * The thread-pointer read, answered without a frame: only the exact word
 * RDHWR v1, $29 at EPC qualifies; anything else (another target, a delay
 * slot, 16-bit code) takes the full reserved-instruction path.
 */
	.align	5
LEAF handle_ri_rdhwr
	.set	push
	.set	noat
	mfc0	k1, CP0_EPC
	andi	k0, k1, 1
	bnez	k0, handle_ri
	 lui	k0, 0x7c03
	lw	k1, 0(k1)
	ori	k0, k0, 0xe83b
	bne	k0, k1, handle_ri
	 mfc0	k1, CP0_CONTEXT
	srl	k1, k1, 23
	lui	k0, %hi(kernelsp)
	addu	k0, k0, k1
	lw	k1, %lo(kernelsp)(k0)
	ori	k1, k1, THREAD_MASK
	xori	k1, k1, THREAD_MASK
	lw	v1, TI_TLS(k1)
	mfc0	k0, CP0_EPC
	addiu	k0, k0, 4
	mtc0	k0, CP0_EPC
	ehb
	eret
	.set	pop
END handle_ri_rdhwr

/* Non-maskable interrupt: back to exception level, then a full frame. */
	.align	5
NESTED nmi_handler, PT_SIZE
	.set	push
	.set	noat
	mfc0	k0, CP0_STATUS
	ori	k0, k0, ST0_EXL
	li	k1, ~(ST0_BEV | ST0_ERL)
	and	k0, k0, k1
	mtc0	k0, CP0_STATUS
	ehb
	.set	pop
	SAVE_ALL
	/* Out of exception level, interrupts off: the report may end the task. */
	CLI
	la	ra, ret_from_exception
	j	nmi_exception_handler
	 move	a0, sp
END nmi_handler

/*
 * EJTAG debug exception: only a software breakpoint (Debug bit 1) is
 * reported; k0 lives in DESAVE and k1 in ejtag_debug_buffer meanwhile.
 */
	.align	5
NESTED ejtag_debug_handler, PT_SIZE
	.set	push
	.set	noat
	mtc0	k0, $31
	mfc0	k0, $23
	sll	k0, k0, 30
	bgez	k0, 8f
	 nop
	la	k0, ejtag_debug_buffer
	sw	k1, 0(k0)
	SAVE_ALL
	jal	ejtag_exception_handler
	 move	a0, sp
	RESTORE_TEMP
	RESTORE_STATIC
	RESTORE_AT
	RESTORE_SOME
	lw	sp, PT_R29(sp)
	la	k0, ejtag_debug_buffer
	lw	k1, 0(k0)
8:	mfc0	k0, $31
	.set	mips32
	deret
	.set	pop
END ejtag_debug_handler

	.data
	.align	2
	.globl	ejtag_debug_buffer
ejtag_debug_buffer:
	.word	0
