/* User programs of the fault suites: one store, then the closing break. */
	.set	noreorder
	.section .rodata.user_programs, "a"
	.balign	4

	.globl	up_vm_store_a0
	.globl	up_vm_store_a0_end
up_vm_store_a0:
	sw	$5, 0($4)
	break	0x3ff
up_vm_store_a0_end:
