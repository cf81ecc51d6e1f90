/* Stand-in: the interface's fixed-width types, and the ones the sound
   library's interface header also takes from this header. */
#include_next <@OS@/types.h>
#ifndef ULVEK_ALSA_TYPES_H
#define ULVEK_ALSA_TYPES_H
#ifndef __bitwise
#define __bitwise
#endif
typedef long __kernel_off_t;
typedef int __kernel_pid_t;
#endif
