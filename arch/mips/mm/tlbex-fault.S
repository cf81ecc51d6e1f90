/*
 * TLB faults that the fast handlers leave to C: a full frame, then
 * do_page_fault(frame, write, address).
 */
#include <asm/stackframe.h>

	.set	noreorder
	.text

	.macro	tlb_do_page_fault, write
	.align	5
NESTED tlb_do_page_fault_\write, PT_SIZE
	SAVE_ALL
	mfc0	a2, CP0_BADVADDR
	sw	a2, PT_BVADDR(sp)
	KMODE
	move	a0, sp
	la	ra, ret_from_exception
	j	do_page_fault
	 li	a1, \write
END tlb_do_page_fault_\write
	.endm

	tlb_do_page_fault 0
	tlb_do_page_fault 1
