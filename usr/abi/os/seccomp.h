/* System-call filters: modes, the seccomp call's operations, filter
 * results and the record a filter reads. */
#ifndef ULVEK_ABI_SECCOMP_H
#define ULVEK_ABI_SECCOMP_H

#include <@OS@/types.h>

#define SECCOMP_MODE_DISABLED 0
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2

#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_FILTER_FLAG_TSYNC 1

#define SECCOMP_RET_KILL  0x00000000U
#define SECCOMP_RET_TRAP  0x00030000U
#define SECCOMP_RET_ERRNO 0x00050000U
#define SECCOMP_RET_TRACE 0x7ff00000U
#define SECCOMP_RET_ALLOW 0x7fff0000U
#define SECCOMP_RET_ACTION 0x7fff0000U
#define SECCOMP_RET_DATA  0x0000ffffU

/* MIPS, 32-bit, little-endian. */
#define AUDIT_ARCH_MIPSEL 0x40000008U

struct seccomp_data {
	int nr;
	__u32 arch;
	__u64 instruction_pointer;
	__u64 args[6];
};

#endif
