/* The register record PTRACE_GETREGS fills: 38 64-bit slots (the 32
 * general registers, lo, hi, and the EPC, BadVAddr, Status and Cause). */
#ifndef ULVEK_ASM_PTRACE_H
#define ULVEK_ASM_PTRACE_H
#include <stdint.h>
struct pt_regs {
	uint64_t regs[32];
	uint64_t lo;
	uint64_t hi;
	uint64_t cp0_epc;
	uint64_t cp0_badvaddr;
	uint64_t cp0_status;
	uint64_t cp0_cause;
} __attribute__((aligned(8)));
#endif
