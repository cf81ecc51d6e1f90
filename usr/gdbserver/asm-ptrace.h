/* Appended to the processor's ptrace header of strace's build for gdbserver.
 * The word numbers of the user area that PTRACE_PEEKUSR and PTRACE_POKEUSR
 * take beyond the general registers (the box's kernel's). */
#ifndef ULVEK_GDBSERVER_ASM_PTRACE_H
#define ULVEK_GDBSERVER_ASM_PTRACE_H
#define FPR_BASE 32
#define PC 64
#define CAUSE 65
#define BADVADDR 66
#define MMHI 67
#define MMLO 68
#define FPC_CSR 69
#define FPC_EIR 70
#define DSP_BASE 71
#define DSP_CONTROL 77
/* The kernel keeps no watch registers and refuses both watch-register
 * requests (EIO), so gdbserver only needs their record to compile: the C
 * library's names of the requests go, and the debugger's own declarations
 * of the requests and their record apply. (The C library's header is read
 * first, so that a later include of it does not name them again.) */
#include <sys/ptrace.h>
#undef PTRACE_GET_WATCH_REGS
#undef PTRACE_SET_WATCH_REGS
#endif
