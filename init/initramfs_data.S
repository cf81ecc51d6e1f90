/*
 * The initramfs archive, built by usr/ into the image's start-up data:
 * unpacked into rootfs at boot, then freed with the rest of start-up.
 */
	.section .init.ramfs, "a"
	.balign	4
	.globl	__initramfs_start
__initramfs_start:
	.incbin	INITRAMFS_IMAGE
	.globl	__initramfs_end
__initramfs_end:
