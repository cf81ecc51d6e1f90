/*
 * Kernel-text space for the routines generated at start-up: the TLB fault
 * handlers and the page-directory set-up routine, and the page clear and
 * copy routines. The routines that callers reach by jump hold a jump to
 * themselves until they are generated, so an early call hangs visibly
 * instead of running zeros.
 */
#include <asm/regdef.h>

	.text
	.set	push
	.set	noreorder

	.align	5
	.globl	tlbmiss_handler_setup_pgd
	.globl	tlbmiss_handler_setup_pgd_start
	.globl	tlbmiss_handler_setup_pgd_end
tlbmiss_handler_setup_pgd_start:
tlbmiss_handler_setup_pgd:
1:	j	1b
	 nop
	.fill	16, 4, 0
tlbmiss_handler_setup_pgd_end:

	.align	5
	.globl	handle_tlbm
	.globl	handle_tlbm_end
handle_tlbm:
	.fill	128, 4, 0
handle_tlbm_end:

	.align	5
	.globl	handle_tlbs
	.globl	handle_tlbs_end
handle_tlbs:
	.fill	128, 4, 0
handle_tlbs_end:

	.align	5
	.globl	handle_tlbl
	.globl	handle_tlbl_end
handle_tlbl:
	.fill	128, 4, 0
handle_tlbl_end:

	.align	5
	.globl	clear_page
	.globl	__clear_page_start
	.globl	__clear_page_end
__clear_page_start:
clear_page:
1:	j	1b
	 nop
	.fill	72, 4, 0
__clear_page_end:

	.align	5
	.globl	copy_page
	.globl	__copy_page_start
	.globl	__copy_page_end
__copy_page_start:
copy_page:
1:	j	1b
	 nop
	.fill	336, 4, 0
__copy_page_end:

	.set	pop
