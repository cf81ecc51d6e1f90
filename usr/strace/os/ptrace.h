/* Stand-in: the C library has the ptrace requests; the register record is the processor's. */
#include <sys/ptrace.h>
#include <asm/ptrace.h>
