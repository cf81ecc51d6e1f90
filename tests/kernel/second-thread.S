/*
 * Thread processor 1's way into a test job: the stubs copied to its reset
 * and boot-time trap vectors, the entry that runs the job, and the trap
 * recorder. Offsets are those of second_thread_job.
 */
#include <asm/regdef.h>
#include <asm/mipsregs.h>
#include <asm/bmips.h>
#include "test-frame.h"

#define JOB_FN 0
#define JOB_ARG 4
#define JOB_STACK 8
#define JOB_STATE 12
#define JOB_CAUSE 16
#define JOB_EPC 20
#define JOB_BADVADDR 24
#define JOB_TI 28
#define TP1_RUNNING 1
#define TP1_DONE 2
#define TP1_TRAPPED 3

	.set	noreorder
	.text

	vector_stub tp1_reset_stub, tp1_entry

	vector_stub tp1_trap_stub, tp1_trap

	.ent	tp1_entry
tp1_entry:
	/* Out of reset with ERL set: become plain kernel code with every
	 * interrupt line masked. BEV stays, so a trap reaches tp1_trap_stub. */
	li	t0, ST0_CU0 | ST0_BEV
	mtc0	t0, CP0_STATUS
	ehb
	mfc0	t0, CP0_CONFIG
	li	t1, ~7
	and	t0, t0, t1
	ori	t0, t0, 3		/* kseg0 cacheable, as TP0 has it */
	mtc0	t0, CP0_CONFIG
	ehb
	/* Memory above 512 MiB through the window, as TP0 reaches it: the
	 * allocators hand out pages from there. */
	bmips_enable_xks01
	lui	s0, %hi(tp1_job)
	lw	s0, %lo(tp1_job)(s0)
	lw	sp, JOB_STACK(s0)
	lw	gp, JOB_TI(s0)		/* CPU 1's thread_info (no task) */
	li	t0, TP1_RUNNING
	sw	t0, JOB_STATE(s0)
	sync
	lw	t9, JOB_FN(s0)
	jalr	t9
	 lw	a0, JOB_ARG(s0)
	sync
	li	t0, TP1_DONE
	sw	t0, JOB_STATE(s0)
	sync
tp1_park:
	wait
	b	tp1_park
	 nop
	.end	tp1_entry

	.ent	tp1_trap
tp1_trap:
	lui	k1, %hi(tp1_job)
	lw	k1, %lo(tp1_job)(k1)
	mfc0	k0, CP0_CAUSE
	sw	k0, JOB_CAUSE(k1)
	mfc0	k0, CP0_EPC
	sw	k0, JOB_EPC(k1)
	mfc0	k0, CP0_BADVADDR
	sw	k0, JOB_BADVADDR(k1)
	li	k0, TP1_TRAPPED
	sw	k0, JOB_STATE(k1)
	sync
	b	tp1_park
	 nop
	.end	tp1_trap
