/*
 * The build configuration, gzip-compressed, between markers that let tools
 * find it in an image file; /proc/config.gz serves the stream between them.
 */
	.section .rodata, "a"
	.globl	kernel_config_data
kernel_config_data:
	.ascii	"IKCFG_ST"
	.globl	kernel_config_gz
kernel_config_gz:
	.incbin	IKCONFIG_GZ
	.globl	kernel_config_gz_end
kernel_config_gz_end:
	.ascii	"IKCFG_ED"
	.byte	0
