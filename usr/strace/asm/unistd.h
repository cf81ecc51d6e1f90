/* o32 system call numbers start at 4000; the C library has the numbers. */
#ifndef ULVEK_ASM_UNISTD_H
#define ULVEK_ASM_UNISTD_H
#include <sys/syscall.h>
#ifndef __NR_Linux
#define __NR_Linux 4000
#endif
#endif
