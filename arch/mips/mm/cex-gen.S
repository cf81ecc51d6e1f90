/*
 * The cache-error vector, copied to 0x100 above the exception base and
 * run from there with Status.ERL set. The caches themselves may be what
 * failed, so the first step is to stop using them for kernel segment 0;
 * then the report, which panics.
 */
#include <asm/mipsregs.h>
#include <asm/stackframe.h>

/* Config: the kernel segment 0 cache attribute (bits 0-2). */
#define CONF_CM_CMASK 7
#define CONF_CM_UNCACHED 2

	.set	noreorder
	.text

NESTED except_vec2_generic, 0
	.set	push
	.set	noat
	mfc0	k0, CP0_CONFIG
	li	k1, ~CONF_CM_CMASK
	and	k0, k0, k1
	ori	k0, k0, CONF_CM_UNCACHED
	mtc0	k0, CP0_CONFIG
	/* Let the new attribute take effect before anything is fetched. */
	ssnop
	ssnop
	ssnop
	j	cache_parity_error
	 nop
	.set	pop
	.globl	except_vec2_generic_end
except_vec2_generic_end:
END except_vec2_generic
